// Automation types in stub data (see NdrAutomation.h).
#include "platform/rpc/NdrAutomation.h"

#include <atomic>
#include <memory>

namespace platform::rpc {
namespace {

// Only the pointer is kept, so the installed table has to outlive the calls that may use it.
// PutInterface and GetInterface load it once into a local, so the null test and the call after it
// see the same table.
std::atomic<const InterfaceMarshaller*> g_marshaller{nullptr};

[[noreturn]] void Bad() {
    throw RpcException(RPC_X_BAD_STUB_DATA);
}

// A result of 0 means vt is no plain scalar; callers turn that into an error.
size_t ScalarSize(VARTYPE vt) {
    return platform::VariantScalarSize(vt);
}

// Dispatches on size, not on type, so a double travels as its 64-bit pattern. memcpy keeps the
// access valid whatever type p really points at.
void PutScalar(NdrEncoder& out, VARTYPE vt, const void* p) {
    switch (ScalarSize(vt)) {
    case 1:
        out.PutU8(*static_cast<const uint8_t*>(p));
        break;
    case 2: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        out.PutU16(v);
        break;
    }
    case 4: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        out.PutU32(v);
        break;
    }
    case 8: {
        uint64_t v;
        std::memcpy(&v, p, 8);
        out.PutU64(v);
        break;
    }
    default:
        throw RpcException(RPC_X_BAD_STUB_DATA);
    }
}

void GetScalar(NdrDecoder& in, VARTYPE vt, void* p) {
    switch (ScalarSize(vt)) {
    case 1: {
        uint8_t v = in.GetU8();
        std::memcpy(p, &v, 1);
        break;
    }
    case 2: {
        uint16_t v = in.GetU16();
        std::memcpy(p, &v, 2);
        break;
    }
    case 4: {
        uint32_t v = in.GetU32();
        std::memcpy(p, &v, 4);
        break;
    }
    case 8: {
        uint64_t v = in.GetU64();
        std::memcpy(p, &v, 8);
        break;
    }
    default:
        Bad();
    }
}

const IID& InterfaceIidOf(VARTYPE vt) {
    return vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown;
}

// Variants can hold arrays and arrays can hold variants, so each Put and Get pair is mutually
// recursive. Depth grows by one at each step, whichever way it goes, which bounds the recursion.
void PutVariantAt(NdrEncoder& out, const VARIANT& v, unsigned depth);
void GetVariantAt(NdrDecoder& in, VARIANT* target, unsigned depth);
void PutSafeArrayAt(NdrEncoder& out, SAFEARRAY* sa, unsigned depth);
SAFEARRAY* GetSafeArrayAt(NdrDecoder& in, unsigned depth);

// The element type an array holds, from its features when it carries no vartype.
VARTYPE ElementType(SAFEARRAY* sa) {
    VARTYPE vt = VT_EMPTY;
    if (SUCCEEDED(SafeArrayGetVartype(sa, &vt)) && vt != VT_EMPTY)
        return vt;
    if (sa->fFeatures & FADF_BSTR)
        return VT_BSTR;
    if (sa->fFeatures & FADF_VARIANT)
        return VT_VARIANT;
    if (sa->fFeatures & FADF_DISPATCH)
        return VT_DISPATCH;
    if (sa->fFeatures & FADF_UNKNOWN)
        return VT_UNKNOWN;
    // With no vartype and no telling feature, the size alone picks an unsigned integer of that
    // width, which carries the bits unchanged: 4-byte elements go out as VT_UI4.
    switch (sa->cbElements) {
    case 1:
        return VT_UI1;
    case 2:
        return VT_UI2;
    case 4:
        return VT_UI4;
    case 8:
        return VT_UI8;
    }
    return VT_EMPTY;
}

void PutVariantAt(NdrEncoder& out, const VARIANT& v, unsigned depth) {
    // The decoder applies the same limit, so nesting that the receiver would refuse already fails
    // here. Depth starts at 0 and 32 still passes.
    if (depth > kMaxAutomationDepth)
        throw RpcException(RPC_X_BAD_STUB_DATA);
    VARTYPE vt = v.vt;
    // The one byref tag that stays on the wire. A VARIANT referring to a VT_I4 of 7 sends
    // VT_VARIANT|VT_BYREF, then 3, then 7, and GetVariantAt gives back a plain VT_I4 of 7.
    if (vt == (VT_VARIANT | VT_BYREF)) {
        if (!v.pvarVal)
            throw RpcException(RPC_X_NULL_REF_POINTER);
        out.PutU32(vt);
        PutVariantAt(out, *v.pvarVal, depth + 1);
        return;
    }
    // The value members of a VARIANT share one address, so p fits whichever member vt selects. For
    // byref it becomes the caller's address instead, and the code below dereferences p the same
    // way in both cases.
    const void* p = &v.llVal;
    if (vt & VT_BYREF) {
        // Travels as the value it points at.
        if (!v.byref)
            throw RpcException(RPC_X_NULL_REF_POINTER);
        vt &= ~VT_BYREF;
        p = v.byref;
    }
    out.PutU32(vt);
    if (vt & VT_ARRAY) {
        PutSafeArrayAt(out, *static_cast<SAFEARRAY* const*>(p), depth + 1);
        return;
    }
    switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
        return;
    case VT_BSTR:
        PutBstr(out, *static_cast<const BSTR*>(p));
        return;
    case VT_UNKNOWN:
    case VT_DISPATCH:
        PutInterface(out, *static_cast<IUnknown* const*>(p), InterfaceIidOf(vt));
        return;
    default:
        if (!ScalarSize(vt))
            throw RpcException(DISP_E_BADVARTYPE);
        PutScalar(out, vt, p);
    }
}

// Frees a partly decoded value when a nested read throws.
struct VariantOwner {
    VARIANT v;
    VariantOwner() { VariantInit(&v); }
    ~VariantOwner() { VariantClear(&v); }
};

void GetVariantAt(NdrDecoder& in, VARIANT* target, unsigned depth) {
    // Initialised before the first check, so a throw leaves target VT_EMPTY. The value is built in
    // tmp and handed over only at the end.
    VariantInit(target);
    if (depth > kMaxAutomationDepth)
        Bad();
    uint32_t vt32 = in.GetU32();
    // vt has 32 bits on the wire but 16 in memory; without this test 0x10003 would be cut to 3 and
    // pass as VT_I4.
    if (vt32 > 0xFFFF)
        Bad();
    VARTYPE vt = VARTYPE(vt32);
    VariantOwner tmp;
    if (vt == (VT_VARIANT | VT_BYREF)) {
        // The nested VARIANT arrives as a plain value: there is no storage to refer to.
        GetVariantAt(in, &tmp.v, depth + 1);
    } else if (vt & VT_BYREF) {
        // PutVariantAt strips the flag from these types before writing vt, so the format has no
        // such value.
        Bad();
    } else if (vt & VT_ARRAY) {
        if (vt & ~(VT_ARRAY | VT_TYPEMASK))
            Bad();
        SAFEARRAY* sa = GetSafeArrayAt(in, depth + 1);
        VARTYPE elem = VT_EMPTY;
        // The element type arrives twice, in the variant's tag and in the array's header, and both
        // must agree because readers of the VARIANT go by the tag. A null array has no header and
        // passes. tmp does not own sa yet, so it is destroyed by hand.
        if (sa && (FAILED(SafeArrayGetVartype(sa, &elem)) || elem != (vt & VT_TYPEMASK))) {
            SafeArrayDestroy(sa);
            Bad();
        }
        tmp.v.vt = vt;
        tmp.v.parray = sa;
    } else {
        switch (vt) {
        case VT_EMPTY:
        case VT_NULL:
            tmp.v.vt = vt;
            break;
        case VT_BSTR:
            // The value is fetched before vt is set: if GetBstr throws, tmp is still VT_EMPTY and
            // VariantClear has nothing to free. The cases below keep this order too.
            tmp.v.bstrVal = GetBstr(in);
            tmp.v.vt = VT_BSTR;
            break;
        case VT_UNKNOWN:
        case VT_DISPATCH:
            tmp.v.punkVal = GetInterface(in, InterfaceIidOf(vt));
            tmp.v.vt = vt;
            break;
        default:
            if (!ScalarSize(vt))
                Bad();
            GetScalar(in, vt, &tmp.v.llVal);
            tmp.v.vt = vt;
        }
    }
    *target = tmp.v;
    // The copy above is bitwise and hands over the string, interface or array. Emptying tmp keeps
    // its destructor from freeing what target now owns.
    tmp.v.vt = VT_EMPTY;
}

void PutSafeArrayAt(NdrEncoder& out, SAFEARRAY* sa, unsigned depth) {
    // A null array ends after its referent id, before the depth test, just as GetSafeArrayAt reads
    // it.
    out.PutPointer(sa);
    if (!sa)
        return;
    if (depth > kMaxAutomationDepth || sa->cDims == 0)
        throw RpcException(RPC_X_BAD_STUB_DATA);
    VARTYPE elem = ElementType(sa);
    out.PutU16(sa->cDims);
    out.PutU16(elem);
    out.PutU32(sa->cbElements);
    // Product of all dimensions: bounds of 2 and 3 give 6 elements. One empty dimension makes it
    // 0, and then a null pvData is accepted.
    uint64_t count = 1;
    for (unsigned d = 0; d < sa->cDims; ++d) {
        out.PutU32(sa->rgsabound[d].cElements);
        out.PutI32(sa->rgsabound[d].lLbound);
        count *= sa->rgsabound[d].cElements;
    }
    const uint8_t* data = static_cast<const uint8_t*>(sa->pvData);
    if (count && !data)
        throw RpcException(RPC_X_BAD_STUB_DATA);
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* p = data + i * sa->cbElements;
        switch (elem) {
        case VT_BSTR:
            PutBstr(out, *reinterpret_cast<const BSTR*>(p));
            break;
        case VT_VARIANT:
            PutVariantAt(out, *reinterpret_cast<const VARIANT*>(p), depth + 1);
            break;
        case VT_UNKNOWN:
        case VT_DISPATCH:
            PutInterface(out, *reinterpret_cast<IUnknown* const*>(p), InterfaceIidOf(elem));
            break;
        default:
            // PutScalar reads as many bytes as the type says, so the type's size has to equal the
            // distance between elements.
            if (ScalarSize(elem) != sa->cbElements)
                throw RpcException(DISP_E_BADVARTYPE);
            PutScalar(out, elem, p);
        }
    }
}

struct ArrayOwner {
    SAFEARRAY* sa = nullptr;
    ~ArrayOwner() {
        if (sa)
            SafeArrayDestroy(sa);
    }
};

SAFEARRAY* GetSafeArrayAt(NdrDecoder& in, unsigned depth) {
    if (!in.GetPointer())
        return nullptr;
    if (depth > kMaxAutomationDepth)
        Bad();
    uint16_t dims = in.GetU16();
    VARTYPE elem = in.GetU16();
    uint32_t cb = in.GetU32();
    // Checked before the bounds vector is sized from it.
    if (dims == 0 || dims > 64)
        Bad();
    size_t wireMin; // the fewest bytes one element takes on the wire
    size_t memSize;
    switch (elem) {
    case VT_BSTR:
        // A null BSTR is just its referent id, 4 bytes. The same minimum holds for a VT_EMPTY
        // variant, which is only its vt, and for a null interface pointer.
        wireMin = 4;
        memSize = sizeof(BSTR);
        break;
    case VT_VARIANT:
        wireMin = 4;
        memSize = sizeof(VARIANT);
        break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
        wireMin = 4;
        memSize = sizeof(IUnknown*);
        break;
    default:
        wireMin = memSize = ScalarSize(elem);
        if (!memSize)
            Bad();
    }
    // The encoder sends its in-memory element size, so arrays of pointers pass only between
    // processes with the same pointer size: 4-byte BSTR elements are refused where a BSTR takes 8.
    if (cb != memSize)
        Bad();
    std::vector<SAFEARRAYBOUND> bounds(dims);
    uint64_t count = 1;
    for (unsigned d = 0; d < dims; ++d) {
        bounds[d].cElements = in.GetU32();
        bounds[d].lLbound = in.GetI32();
        // Every index of the dimension, and its upper bound, must be a LONG: readers
        // loop from the lower to the upper bound.
        int64_t upper = int64_t(bounds[d].lLbound) + int64_t(bounds[d].cElements) - 1;
        // Lower bound 1 with 3 elements gives upper 3. An empty dimension gives lower minus 1, so
        // a lower bound of INT32_MIN with no elements fails the second test.
        if (upper > INT32_MAX || upper < INT32_MIN)
            Bad();
        // Cannot overflow: the check below keeps count at 2^28 or less after each dimension, and a
        // 32-bit factor then stays under 2^60. Testing only after the loop would lose that.
        count *= bounds[d].cElements;
        // Every element takes bytes on the wire, so the count cannot exceed what is left.
        if (count * wireMin > in.Remaining() || count > NdrDecoder::kMaxElements)
            Bad();
    }
    // Destroys the array and the elements decoded so far if a later one throws.
    ArrayOwner owner;
    // The wire carries rgsabound's order; SafeArrayCreate takes the reverse.
    std::vector<SAFEARRAYBOUND> create(bounds.rbegin(), bounds.rend());
    owner.sa = SafeArrayCreate(elem, dims, create.data());
    if (!owner.sa)
        throw RpcException(E_OUTOFMEMORY);
    uint8_t* data = static_cast<uint8_t*>(owner.sa->pvData);
    for (uint64_t i = 0; i < count; ++i) {
        uint8_t* p = data + i * memSize;
        switch (elem) {
        case VT_BSTR:
            *reinterpret_cast<BSTR*>(p) = GetBstr(in);
            break;
        case VT_VARIANT:
            GetVariantAt(in, reinterpret_cast<VARIANT*>(p), depth + 1);
            break;
        case VT_UNKNOWN:
        case VT_DISPATCH:
            *reinterpret_cast<IUnknown**>(p) = GetInterface(in, InterfaceIidOf(elem));
            break;
        default:
            GetScalar(in, elem, p);
        }
    }
    SAFEARRAY* result = owner.sa;
    owner.sa = nullptr;
    return result;
}

} // namespace

// Storing null uninstalls the layer: PutInterface then raises E_NOTIMPL for non-null pointers.
void SetInterfaceMarshaller(const InterfaceMarshaller* marshaller) {
    g_marshaller.store(marshaller);
}

void PutInterface(NdrEncoder& out, IUnknown* unk, REFIID iid) {
    if (!unk) {
        out.PutInterfaceBlob(nullptr);
        return;
    }
    const InterfaceMarshaller* m = g_marshaller.load();
    if (!m)
        throw RpcException(E_NOTIMPL);
    std::vector<uint8_t> ref;
    HRESULT hr = m->marshal(unk, iid, &ref);
    if (FAILED(hr))
        throw RpcException(hr);
    out.PutInterfaceBlob(&ref);
}

IUnknown* GetInterface(NdrDecoder& in, REFIID iid) {
    std::vector<uint8_t> ref;
    // Tested first, so a null pointer is accepted without a marshaller, and from the network too.
    if (!in.GetInterfaceBlob(&ref))
        return nullptr;
    const InterfaceMarshaller* m = g_marshaller.load();
    if (!m)
        Bad();
    // A reference names a local exporter, which this process would then call with its
    // own rights: a caller from the network never hands one in.
    if (in.FromNetwork())
        Bad();
    IUnknown* unk = nullptr;
    // unmarshalTaking is preferred when set. It may keep the bytes, so ref must not be read after
    // this call.
    HRESULT hr =
        m->unmarshalTaking ? m->unmarshalTaking(std::move(ref), iid, &unk) : m->unmarshal(ref, iid, &unk);
    if (FAILED(hr))
        throw RpcException(hr);
    return unk;
}

void PutBstr(NdrEncoder& out, BSTR value) {
    out.PutPointer(value);
    if (!value)
        return;
    // Counted in bytes, not characters, so embedded zeros and odd lengths survive. No padding
    // follows; the next value aligns itself.
    UINT bytes = SysStringByteLen(value);
    out.PutU32(bytes);
    out.PutBytes(value, bytes);
}

BSTR GetBstr(NdrDecoder& in) {
    if (!in.GetPointer())
        return nullptr;
    uint32_t bytes = in.GetU32();
    // Take checks the length against the bytes left before anything is allocated. p points into
    // the decoder's buffer, and the string is a copy.
    const uint8_t* p = in.Take(bytes);
    BSTR b = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(p), bytes);
    if (!b)
        throw RpcException(E_OUTOFMEMORY);
    return b;
}

void PutVariant(NdrEncoder& out, const VARIANT& value) {
    PutVariantAt(out, value, 0);
}
void GetVariant(NdrDecoder& in, VARIANT* target) {
    GetVariantAt(in, target, 0);
}
void PutSafeArray(NdrEncoder& out, SAFEARRAY* array) {
    PutSafeArrayAt(out, array, 0);
}
SAFEARRAY* GetSafeArray(NdrDecoder& in) {
    return GetSafeArrayAt(in, 0);
}

} // namespace platform::rpc
