// Arguments of a call, driven by the method's descriptor: what each parameter is,
// how it travels, who allocates and who frees.
#include "platform/automation/OleAuto.h"
#include "platform/com/TypeInfo.h"
#include "platform/comremote/RemoteInternal.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

using namespace platform::rpc;

namespace platform::com::detail {
namespace {

// The most bytes a stub allocates for one [out] array the client sizes.
constexpr size_t kMaxOutArrayBytes = 64u * 1024 * 1024;
// GUID parameters (the VARTYPE the type information gives them).
constexpr VARTYPE kVtClsid = 72;

// The shape picks the branch in PutValue, GetValue and FreeValue. Array and Skip never go through
// those three: ArgFrame deals with them itself, and PutValue and GetValue throw if given one.
enum class Shape {
    Scalar,
    Bstr,
    Variant,
    Interface,
    WideString, // wchar_t*, allocated with CoTaskMemAlloc (malloc) when it comes out
    AnsiString,
    Guid,
    Struct,
    SafeArray,
    Array, // size_is: a conformant array of scalars
    Skip,  // binding handles
    Unsupported,
};

// What Classify works out for one parameter. The shape starts as Unsupported, so an early return
// from Classify rejects the parameter unless a shape was already set.
struct ParamInfo {
    Shape shape = Shape::Unsupported;
    size_t size = 0;    // bytes of the value (of one element for arrays)
    // Counted after taking off the star that belongs to the value itself. An interface pointer is
    // a value, so IUnknown* has 0 and IUnknown** has 1; a BSTR has 0 and a BSTR* has 1.
    unsigned stars = 0; // pointer levels between the argv storage and the value
    const IID* iid = nullptr;
    // This index and the two below are -1 when the attribute is absent. Otherwise they index both
    // the method's params and argv.
    int iidIs = -1;  // parameter holding the IID (iid_is)
    int sizeIs = -1; // size_is parameter
    bool sizeDeref = false;
    int lengthIs = -1; // length_is parameter
    bool lengthDeref = false;
    const StructDesc* sd = nullptr;
    bool in = false, out = false;
};

bool IsWideChar(const char* name) {
    return name &&
           (!std::strcmp(name, "WCHAR") || !std::strcmp(name, "OLECHAR") || !std::strcmp(name, "wchar_t"));
}

// A parameter's scalars are a VARIANT's, plus the HRESULT a method may pass.
size_t ScalarSize(const TypeDescr& t) {
    // The type name decides before the VARTYPE does, so wide characters take the platform's
    // wchar_t size. A result of 0 makes Classify leave the parameter Unsupported.
    if (IsWideChar(t.name))
        return sizeof(wchar_t);
    return t.vt == VT_HRESULT ? sizeof(HRESULT) : platform::VariantScalarSize(t.vt);
}

// The name inside attr(...) in the attribute text, with a leading '*' noted.
bool AttrArg(const char* attrs, const char* attr, std::string* arg, bool* deref) {
    if (!attrs)
        return false;
    std::string text(attrs);
    std::string key = std::string(attr) + "(";
    size_t at = 0;
    // Accepts the key only as a whole word. In "max_size_is(n)" the match for "size_is(" follows
    // an underscore, so the search moves one character on and continues.
    while ((at = text.find(key, at)) != std::string::npos) {
        if (at == 0 || !(std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_'))
            break;
        ++at;
    }
    if (at == std::string::npos)
        return false;
    size_t start = at + key.size();
    size_t end = text.find(')', start);
    if (end == std::string::npos)
        return false;
    // "size_is(*pn)" gives the name "pn" with deref set. An expression such as "a + b" comes back
    // whole, matches no parameter in ParamIndex, and so ends up as Unsupported.
    std::string a = text.substr(start, end - start);
    while (!a.empty() && a.front() == ' ')
        a.erase(a.begin());
    while (!a.empty() && a.back() == ' ')
        a.pop_back();
    *deref = !a.empty() && a.front() == '*';
    if (*deref)
        a.erase(a.begin());
    *arg = a;
    return true;
}

// Names are compared exactly, case included, after each wide character is narrowed to a char.
// Returns -1 when no parameter has the name.
int ParamIndex(const MethodDesc& m, const std::string& name) {
    for (unsigned i = 0; i < m.paramCount; ++i) {
        std::wstring w(m.params[i].name);
        if (std::string(w.begin(), w.end()) == name)
            return int(i);
    }
    return -1;
}

// True only for a whole word: "string" is found in "in, string" but not in "bstring" or
// "string_x".
bool HasAttr(const char* attrs, const char* word) {
    if (!attrs)
        return false;
    std::string text(attrs);
    size_t at = 0;
    size_t n = std::strlen(word);
    while ((at = text.find(word, at)) != std::string::npos) {
        bool startOk =
            at == 0 || !(std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_');
        bool endOk = at + n >= text.size() ||
                     !(std::isalnum(static_cast<unsigned char>(text[at + n])) || text[at + n] == '_');
        if (startOk && endOk)
            return true;
        at += n;
    }
    return false;
}

// Turns a descriptor entry into a ParamInfo. The order of the tests matters: size_is and iid_is
// come first, because they change what a bare pointer type means, then the type kind, then the
// VARTYPE.
ParamInfo Classify(const MethodDesc& m, unsigned index) {
    const ParamDesc& p = m.params[index];
    const TypeDescr& t = p.type;
    ParamInfo info;
    // A parameter marked neither in nor out counts as in.
    info.in = (p.flags & PARAM_IN) != 0 || !(p.flags & PARAM_OUT);
    info.out = (p.flags & PARAM_OUT) != 0;
    // An array declarator counts as one more pointer level, so "long a[]" and "long* a" classify
    // alike.
    unsigned stars = t.pointers + (p.conformantArray ? 1 : 0);
    std::string arg;
    bool deref = false;
    bool sized = AttrArg(p.attrs, "size_is", &arg, &deref);
    if (sized) {
        info.sizeIs = ParamIndex(m, arg);
        info.sizeDeref = deref;
        // A size that can't be resolved leaves the shape Unsupported, since the array's extent
        // would be unknown.
        if (info.sizeIs < 0)
            return info;
        if (AttrArg(p.attrs, "length_is", &arg, &deref)) {
            info.lengthIs = ParamIndex(m, arg);
            info.lengthDeref = deref;
            if (info.lengthIs < 0)
                return info;
        }
    }
    // Tested before the kind because such a parameter is often a void**, which the Void case below
    // would reject. For void** the two stars become one: the interface pointer is the value and
    // one level leads to it.
    if (AttrArg(p.attrs, "iid_is", &arg, &deref)) {
        info.iidIs = ParamIndex(m, arg);
        if (info.iidIs < 0 || stars < 1)
            return info;
        info.shape = Shape::Interface;
        info.size = sizeof(void*);
        info.stars = stars - 1;
        return info;
    }
    switch (t.kind) {
    case TypeKind::Handle:
        info.shape = Shape::Skip;
        return info;
    case TypeKind::Void:
        // A sized void* is an array of bytes, so size_is counts bytes. A void* with no size stays
        // Unsupported.
        if (sized && stars >= 1) {
            info.shape = Shape::Array;
            info.size = 1;
            info.stars = stars - 1;
        }
        return info;
    case TypeKind::Interface:
        if (stars < 1)
            return info;
        info.shape = Shape::Interface;
        info.size = sizeof(void*);
        // With no IID in the type, the pointer travels as IUnknown.
        info.iid = t.iid ? t.iid : &IID_IUnknown;
        info.stars = stars - 1;
        return info;
    case TypeKind::Enum:
        info.shape = Shape::Scalar;
        info.size = 4;
        info.stars = stars;
        return info;
    case TypeKind::Struct:
        if (!t.structDesc)
            return info;
        info.shape = Shape::Struct;
        info.sd = t.structDesc;
        info.size = t.structDesc->size;
        info.stars = stars;
        return info;
    case TypeKind::SafeArray:
        info.shape = Shape::SafeArray;
        info.size = sizeof(SAFEARRAY*);
        info.stars = stars;
        return info;
    case TypeKind::Base:
        break;
    }
    // These VARTYPEs already include the string's own pointer, so every star is an extra level. In
    // the [string] case below, the type is a character and one star belongs to the string:
    // wchar_t** gives 1 there.
    if (t.vt == VT_LPWSTR || t.vt == VT_LPSTR) {
        info.shape = t.vt == VT_LPWSTR ? Shape::WideString : Shape::AnsiString;
        info.size = sizeof(void*);
        info.stars = stars;
        return info;
    }
    if (stars >= 1 && HasAttr(p.attrs, "string") && (IsWideChar(t.name) || t.vt == VT_I1 || t.vt == VT_UI1)) {
        info.shape = IsWideChar(t.name) ? Shape::WideString : Shape::AnsiString;
        info.size = sizeof(void*);
        info.stars = stars - 1;
        return info;
    }
    switch (t.vt) {
    case VT_BSTR:
        info.shape = Shape::Bstr;
        info.size = sizeof(BSTR);
        break;
    case VT_VARIANT:
        info.shape = Shape::Variant;
        info.size = sizeof(VARIANT);
        break;
    case kVtClsid:
        info.shape = Shape::Guid;
        info.size = sizeof(GUID);
        break;
    default:
        info.size = ScalarSize(t);
        // The shape is still Unsupported here, so a type with no known scalar size is rejected.
        if (!info.size)
            return info;
        info.shape = sized ? Shape::Array : Shape::Scalar;
        if (sized) {
            // A fresh ParamInfo is returned because the shape was already set to Array above;
            // returning info would let an array with no pointer through.
            if (stars < 1)
                return ParamInfo{};
            // The array's own pointer is taken off, so "long*" with size_is has 0 stars, while the
            // same type without size_is has 1.
            info.stars = stars - 1;
            return info;
        }
    }
    info.stars = stars;
    return info;
}

// An out parameter needs a pointer to write the result through, so a plain BSTR marked out is
// refused and BSTR* is accepted. Arrays may have 0 because their own pointer was already taken
// off. Two or more levels are refused in either direction, and ValueAt relies on that.
bool Valid(const ParamInfo& info) {
    if (info.shape == Shape::Unsupported)
        return false;
    if (info.shape == Shape::Skip)
        return true;
    if (info.out)
        return info.stars == 1 || (info.shape == Shape::Array && info.stars == 0);
    return info.stars <= 1;
}

// ---- values

void PutScalarBytes(NdrEncoder& out, const void* p, size_t size) {
    // Only the width matters: a float or a signed integer travels as the unsigned integer with the
    // same bits. The copies through memcpy avoid reading the storage as a type it may not be.
    switch (size) {
    case 1:
        out.PutU8(*static_cast<const uint8_t*>(p));
        return;
    case 2: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        out.PutU16(v);
        return;
    }
    case 4: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        out.PutU32(v);
        return;
    }
    case 8: {
        uint64_t v;
        std::memcpy(&v, p, 8);
        out.PutU64(v);
        return;
    }
    }
    throw RpcException(RPC_X_BAD_STUB_DATA);
}

// The mirror of PutScalarBytes. It writes exactly size bytes, so the rest of a larger slot keeps
// its contents.
void GetScalarBytes(NdrDecoder& in, void* p, size_t size) {
    switch (size) {
    case 1: {
        uint8_t v = in.GetU8();
        std::memcpy(p, &v, 1);
        return;
    }
    case 2: {
        uint16_t v = in.GetU16();
        std::memcpy(p, &v, 2);
        return;
    }
    case 4: {
        uint32_t v = in.GetU32();
        std::memcpy(p, &v, 4);
        return;
    }
    case 8: {
        uint64_t v = in.GetU64();
        std::memcpy(p, &v, 8);
        return;
    }
    }
    throw RpcException(RPC_X_BAD_STUB_DATA);
}

// Field shapes: values only (pointers to values are not carried inside structs).
ParamInfo FieldInfo(const FieldDesc& f) {
    // Wraps the field as the only parameter of a made-up method so that Classify can be reused.
    // The attribute text is empty, so size_is, iid_is and string never apply to a field. The
    // result is usable after these locals are gone, because its iid and sd pointers are copied
    // from the field's type.
    ParamDesc pd{f.name, f.type, PARAM_IN, "", false};
    MethodDesc md{L"", MethodKind::Method, 0, 0, 1, &pd, TypeDescr{}};
    ParamInfo info = Classify(md, 0);
    // A field of type IUnknown* or VT_LPWSTR has 0 stars and is kept; a long* has 1 and is
    // refused.
    if (info.stars != 0 || info.shape == Shape::Array || info.shape == Shape::Skip)
        info.shape = Shape::Unsupported;
    return info;
}

// Declared ahead because structs can nest: PutStruct calls PutValue, which calls PutStruct again,
// and likewise for reading and freeing.
void PutValue(NdrEncoder& out, const ParamInfo& info, const void* v, REFIID iid);
void GetValue(NdrDecoder& in, const ParamInfo& info, void* v, REFIID iid);
void FreeValue(const ParamInfo& info, void* v);

// Writes field by field in descriptor order, so padding bytes in the struct are not copied.
// GetStruct must walk the fields in the same order.
void PutStruct(NdrEncoder& out, const StructDesc& sd, const uint8_t* base) {
    for (unsigned i = 0; i < sd.count; ++i) {
        const FieldDesc& f = sd.fields[i];
        ParamInfo fi = FieldInfo(f);
        if (fi.shape == Shape::Unsupported)
            throw RpcException(RPC_X_BAD_STUB_DATA);
        // An arrayLength of 0 means a single value. For a field at offset 8 with length 3 and
        // 4-byte elements, the loop visits offsets 8, 12 and 16.
        unsigned n = f.arrayLength ? f.arrayLength : 1;
        for (unsigned k = 0; k < n; ++k)
            PutValue(out, fi, base + f.offset + k * fi.size, fi.iid ? *fi.iid : IID_IUnknown);
    }
}

// Expects every field to be either a live value or zero. Unsupported fields are skipped instead of
// throwing, because this also runs while another exception is being handled.
void FreeStruct(const StructDesc& sd, uint8_t* base) {
    for (unsigned i = 0; i < sd.count; ++i) {
        const FieldDesc& f = sd.fields[i];
        ParamInfo fi = FieldInfo(f);
        if (fi.shape == Shape::Unsupported)
            continue;
        unsigned n = f.arrayLength ? f.arrayLength : 1;
        for (unsigned k = 0; k < n; ++k)
            FreeValue(fi, base + f.offset + k * fi.size);
    }
}

void GetStruct(NdrDecoder& in, const StructDesc& sd, uint8_t* base) {
    // Zeroing first lets the handler below free the whole struct when only some fields were read:
    // the unread ones are null pointers or empty VARIANTs, which free as nothing.
    std::memset(base, 0, sd.size);
    try {
        for (unsigned i = 0; i < sd.count; ++i) {
            const FieldDesc& f = sd.fields[i];
            ParamInfo fi = FieldInfo(f);
            if (fi.shape == Shape::Unsupported)
                throw RpcException(RPC_X_BAD_STUB_DATA);
            unsigned n = f.arrayLength ? f.arrayLength : 1;
            for (unsigned k = 0; k < n; ++k)
                GetValue(in, fi, base + f.offset + k * fi.size, fi.iid ? *fi.iid : IID_IUnknown);
        }
    } catch (...) {
        FreeStruct(sd, base);
        // Left zeroed so that a caller freeing the same storage again releases nothing twice.
        std::memset(base, 0, sd.size);
        throw;
    }
}

// v is the address of the value, not the value: for a BSTR it is a BSTR*. Only the Interface shape
// uses iid; PutStruct passes each field's own.
void PutValue(NdrEncoder& out, const ParamInfo& info, const void* v, REFIID iid) {
    switch (info.shape) {
    case Shape::Scalar:
        PutScalarBytes(out, v, info.size);
        return;
    case Shape::Bstr:
        PutBstr(out, *static_cast<const BSTR*>(v));
        return;
    case Shape::Variant:
        PutVariant(out, *static_cast<const VARIANT*>(v));
        return;
    case Shape::Interface:
        PutInterface(out, *static_cast<IUnknown* const*>(v), iid);
        return;
    case Shape::WideString:
        out.PutUniqueWideString(*static_cast<const wchar_t* const*>(v));
        return;
    case Shape::AnsiString: {
        const char* s = *static_cast<const char* const*>(v);
        // The pointer marker goes first so that null and an empty string stay distinct; a null
        // string has nothing after the marker. GetValue reads the same two steps.
        out.PutPointer(s);
        if (s)
            out.PutAnsiString(s);
        return;
    }
    case Shape::Guid:
        out.PutGuid(*static_cast<const GUID*>(v));
        return;
    case Shape::Struct:
        PutStruct(out, *info.sd, static_cast<const uint8_t*>(v));
        return;
    case Shape::SafeArray:
        PutSafeArray(out, *static_cast<SAFEARRAY* const*>(v));
        return;
    default:
        throw RpcException(RPC_X_BAD_STUB_DATA);
    }
}

// Overwrites v without releasing what was there, so the storage must hold nothing that needs
// freeing. Whatever is allocated here belongs to the caller, who gives it back through FreeValue.
void GetValue(NdrDecoder& in, const ParamInfo& info, void* v, REFIID iid) {
    switch (info.shape) {
    case Shape::Scalar:
        GetScalarBytes(in, v, info.size);
        return;
    case Shape::Bstr:
        *static_cast<BSTR*>(v) = GetBstr(in);
        return;
    case Shape::Variant:
        GetVariant(in, static_cast<VARIANT*>(v));
        return;
    case Shape::Interface:
        *static_cast<IUnknown**>(v) = GetInterface(in, iid);
        return;
    case Shape::WideString: {
        bool isNull = false;
        std::wstring s = in.GetUniqueWideString(&isNull);
        wchar_t* copy = nullptr;
        if (!isNull) {
            // Room for the terminator is included, so an empty string still gets a one-character
            // block and only a null string yields a null pointer.
            copy = static_cast<wchar_t*>(std::malloc((s.size() + 1) * sizeof(wchar_t)));
            if (!copy)
                throw RpcException(E_OUTOFMEMORY);
            std::wmemcpy(copy, s.c_str(), s.size() + 1);
        }
        *static_cast<wchar_t**>(v) = copy;
        return;
    }
    case Shape::AnsiString: {
        char* copy = nullptr;
        if (in.GetPointer()) {
            std::string s = in.GetAnsiString();
            copy = static_cast<char*>(std::malloc(s.size() + 1));
            if (!copy)
                throw RpcException(E_OUTOFMEMORY);
            std::memcpy(copy, s.c_str(), s.size() + 1);
        }
        *static_cast<char**>(v) = copy;
        return;
    }
    case Shape::Guid:
        *static_cast<GUID*>(v) = in.GetGuid();
        return;
    case Shape::Struct:
        GetStruct(in, *info.sd, static_cast<uint8_t*>(v));
        return;
    case Shape::SafeArray:
        *static_cast<SAFEARRAY**>(v) = GetSafeArray(in);
        return;
    default:
        throw RpcException(RPC_X_BAD_STUB_DATA);
    }
}

// Releases what the value owns and leaves it null or empty, so a second call does nothing. Scalars
// and GUIDs own nothing and fall to the default.
void FreeValue(const ParamInfo& info, void* v) {
    switch (info.shape) {
    case Shape::Bstr:
        SysFreeString(*static_cast<BSTR*>(v));
        *static_cast<BSTR*>(v) = nullptr;
        return;
    case Shape::Variant:
        VariantClear(static_cast<VARIANT*>(v));
        return;
    case Shape::Interface: {
        IUnknown*& unk = *static_cast<IUnknown**>(v);
        if (unk)
            unk->Release();
        unk = nullptr;
        return;
    }
    case Shape::WideString:
    case Shape::AnsiString: {
        void*& p = *static_cast<void**>(v);
        // Matches the malloc in GetValue. A string the method stored in an out parameter is freed
        // here too, so it must come from the same allocator.
        std::free(p);
        p = nullptr;
        return;
    }
    case Shape::Struct:
        FreeStruct(*info.sd, static_cast<uint8_t*>(v));
        return;
    case Shape::SafeArray: {
        SAFEARRAY*& sa = *static_cast<SAFEARRAY**>(v);
        if (sa)
            SafeArrayDestroy(sa);
        sa = nullptr;
        return;
    }
    default:
        return;
    }
}

// storage is an argv entry, that is, the address of the argument. With deref the argument is
// itself a pointer, and a null one counts as 0.
uint64_t ReadCount(void* storage, const ParamDesc& p, bool deref) {
    // A size or length parameter: an integer, or a pointer to one when written *name.
    const void* at = storage;
    if (deref) {
        at = *static_cast<void* const*>(storage);
        if (!at)
            return 0;
    }
    // Counts are read as unsigned: -1 in a 4-byte parameter becomes 4294967295, which the callers'
    // limits have to deal with. A parameter that is not a scalar gives 0.
    switch (ScalarSize(p.type)) {
    case 1:
        return *static_cast<const uint8_t*>(at);
    case 2:
        return *static_cast<const uint16_t*>(at);
    case 4:
        return *static_cast<const uint32_t*>(at);
    case 8:
        return *static_cast<const uint64_t*>(at);
    }
    return 0;
}

// Where the value of parameter i lives, given its argv entry.
void* ValueAt(void* argvEntry, const ParamInfo& info) {
    // With 0 stars the entry points at the value itself. With 1 it points at a pointer to the
    // value, and the result may then be null.
    if (info.stars == 0)
        return argvEntry;
    return *static_cast<void**>(argvEntry);
}

} // namespace

// Storage for one parameter in a frame. DecodeIn points argv_ into it, so a slot must not move
// while the frame is in use.
struct ArgFrame::Slot {
    ParamInfo info;
    // Sized for a VARIANT and never under 16 bytes, which is what a GUID needs.
    alignas(16) uint8_t value[sizeof(VARIANT) > 16 ? sizeof(VARIANT) : 16];
    std::vector<uint8_t> big; // structs larger than value[]
    std::vector<uint8_t> array;
    void* pointer = nullptr; // argv storage when stars == 1 (and for arrays)
    // Set once the value may own something; the destructor frees only slots that have it.
    bool hasValue = false;
    void* Value() { return big.empty() ? value : big.data(); }
};

// Applies the same test as the constructor, so a caller can find out beforehand whether building a
// frame for this method would throw.
bool ArgFrame::Supported(const MethodDesc& method) {
    for (unsigned i = 0; i < method.paramCount; ++i)
        if (!Valid(Classify(method, i)))
            return false;
    return true;
}

ArgFrame::ArgFrame(const MethodDesc& method) : method_(method) {
    for (unsigned i = 0; i < method.paramCount; ++i) {
        auto s = std::make_unique<Slot>();
        s->info = Classify(method, i);
        if (!Valid(s->info))
            throw RpcException(RPC_S_PROCNUM_OUT_OF_RANGE);
        if (s->info.shape == Shape::Struct && s->info.size > sizeof s->value)
            s->big.resize(s->info.size);
        std::memset(s->value, 0, sizeof s->value);
        // Each slot is its own heap object, so growing slots_ leaves the addresses of the slots
        // unchanged.
        slots_.push_back(std::move(s));
    }
    argv_.resize(method.paramCount);
}

// Only a frame that ran DecodeIn owns values. On the client side the arguments belong to the
// caller's argv and are left alone. Arrays are held in vectors and release themselves.
ArgFrame::~ArgFrame() {
    if (!serverSide_)
        return;
    for (auto& s : slots_)
        if (s->hasValue && s->info.shape != Shape::Array)
            FreeValue(s->info, s->Value());
}

// The returned reference can point into the caller's argument, so it is valid only as long as that
// argument is. Without iid_is the declared IID is used, then IUnknown.
static const IID& IidFor(const ParamInfo& info, void** argv, const MethodDesc& m) {
    if (info.iidIs >= 0) {
        // iid_is names a REFIID-like parameter: a GUID value or a pointer to one.
        ParamInfo gi = Classify(m, unsigned(info.iidIs));
        const void* v = gi.stars ? *static_cast<void* const*>(argv[info.iidIs]) : argv[info.iidIs];
        if (gi.shape != Shape::Guid || !v)
            throw RpcException(RPC_X_BAD_STUB_DATA);
        return *static_cast<const GUID*>(v);
    }
    return info.iid ? *info.iid : IID_IUnknown;
}

// Writes the in parameters in declaration order, the order in which DecodeIn's first loop reads
// them. Parameters that are only out send nothing.
void ArgFrame::EncodeIn(NdrEncoder& out, void** argv) const {
    for (unsigned i = 0; i < method_.paramCount; ++i) {
        const ParamInfo& info = slots_[i]->info;
        if (info.shape == Shape::Skip || !info.in)
            continue;
        if (info.shape == Shape::Array) {
            const void* data = *static_cast<void* const*>(argv[i]);
            uint64_t count = ReadCount(argv[info.sizeIs], method_.params[info.sizeIs], info.sizeDeref);
            // Null is acceptable for an empty array, where only the count 0 is sent.
            if (count && !data)
                throw RpcException(RPC_X_NULL_REF_POINTER);
            // Keeps the byte length within 32 bits: 0x40000000 elements of 4 bytes make
            // 0x100000000 and are refused.
            if (count * info.size > 0xFFFFFFFFu)
                throw RpcException(RPC_X_BAD_STUB_DATA);
            out.PutConformance(uint32_t(count));
            out.PutBytes(data, size_t(count * info.size));
            continue;
        }
        if (info.stars == 1) {
            void* p = *static_cast<void**>(argv[i]);
            // A pointer parameter is preceded by a 32-bit flag, 0 for null. DecodeIn reads it
            // under the same condition, stars == 1, so the two must change together.
            out.PutU32(p ? 1 : 0);
            if (!p)
                continue;
            PutValue(out, info, p, IidFor(info, argv, method_));
        } else {
            PutValue(out, info, argv[i], IidFor(info, argv, method_));
        }
    }
}

void ArgFrame::DecodeIn(NdrDecoder& in) {
    // Set before anything is decoded, so that if a later parameter throws, the destructor still
    // frees the values already read.
    serverSide_ = true;
    // Values first, then the pointers and arrays that depend on other parameters.
    for (unsigned i = 0; i < method_.paramCount; ++i) {
        Slot& s = *slots_[i];
        const ParamInfo& info = s.info;
        argv_[i] = s.Value();
        if (info.shape == Shape::Skip || !info.in)
            continue;
        if (info.shape == Shape::Array) {
            uint32_t count = in.GetConformance(info.size);
            const uint8_t* data = in.Take(size_t(count) * info.size);
            // The bytes are copied so that the slot owns the array the method receives.
            s.array.assign(data, data + size_t(count) * info.size);
            s.pointer = s.array.data();
            argv_[i] = &s.pointer;
            continue;
        }
        if (info.stars == 1) {
            // The method sees a null pointer, and hasValue stays false because there is nothing to
            // free.
            if (in.GetU32() == 0) {
                s.pointer = nullptr;
                argv_[i] = &s.pointer;
                continue;
            }
        }
        // The IID of an iid_is pointer comes before it in every method we serve; when it
        // does not, the reference is read as IUnknown and asked for the IID afterwards.
        IID iid = IID_IUnknown;
        if (info.iidIs >= 0 && unsigned(info.iidIs) < i)
            iid = IidFor(info, argv_.data(), method_);
        else if (info.iid)
            iid = *info.iid;
        GetValue(in, info, s.Value(), iid);
        // Set after GetValue returns: if it throws, the destructor doesn't touch this slot.
        s.hasValue = true;
        if (info.stars == 1) {
            s.pointer = s.Value();
            argv_[i] = &s.pointer;
        }
    }
    // A second pass is needed because a size parameter may come after its array, as in f(p, n)
    // with size_is(n); by now all the in values are in argv_.
    for (unsigned i = 0; i < method_.paramCount; ++i) {
        Slot& s = *slots_[i];
        const ParamInfo& info = s.info;
        if (info.shape == Shape::Skip)
            continue;
        if (info.shape == Shape::Array) {
            uint64_t count = ReadCount(argv_[info.sizeIs], method_.params[info.sizeIs], info.sizeDeref);
            if (info.in) {
                // The array's length on the wire and the size argument arrive separately. The
                // method will trust the argument, so with n = 10 and only 4 elements sent it would
                // read past the end.
                if (count != s.array.size() / info.size)
                    throw RpcException(RPC_X_BAD_STUB_DATA);
            } else {
                // Of 8-byte elements, 8388608 fit exactly in the limit and one more is refused.
                if (count * info.size > kMaxOutArrayBytes)
                    throw RpcException(RPC_X_BAD_STUB_DATA);
                // Zeroed, so elements the method doesn't fill go back as zeros and not as old
                // memory contents.
                s.array.assign(size_t(count * info.size), 0);
                s.pointer = s.array.data();
                argv_[i] = &s.pointer;
            }
            continue;
        }
        // Parameters that are both in and out were set up in the first pass, where a null pointer
        // from the client stays null.
        if (info.out && !info.in) {
            s.hasValue = true; // zeroed storage; the method fills it
            s.pointer = s.Value();
            argv_[i] = &s.pointer;
        }
    }
}

// Reads the slots after the method has filled them, in declaration order to match DecodeOut.
void ArgFrame::EncodeOut(NdrEncoder& out) const {
    for (unsigned i = 0; i < method_.paramCount; ++i) {
        const Slot& s = *slots_[i];
        const ParamInfo& info = s.info;
        if (info.shape == Shape::Skip || !info.out)
            continue;
        if (info.shape == Shape::Array) {
            uint64_t size = s.array.size() / info.size;
            uint64_t length = size;
            if (info.lengthIs >= 0)
                length = ReadCount(argv_[info.lengthIs], method_.params[info.lengthIs], info.lengthDeref);
            // The method sets the length, so it is held to the allocated size: with 10 elements, a
            // length of 3 sends 3 and a length of 12 sends 10.
            if (length > size)
                length = size;
            out.PutConformance(uint32_t(length));
            out.PutBytes(s.array.data(), size_t(length * info.size));
            continue;
        }
        // Happens for an in and out pointer that the client passed as null: there is no value to
        // return, only the 0 flag.
        if (!s.pointer) {
            out.PutU32(0);
            continue;
        }
        out.PutU32(1);
        PutValue(out, info, s.pointer, IidFor(info, const_cast<void**>(argv_.data()), method_));
    }
}

void ArgFrame::DecodeOut(NdrDecoder& in, void** argv) const {
    for (unsigned i = 0; i < method_.paramCount; ++i) {
        const ParamInfo& info = slots_[i]->info;
        if (info.shape == Shape::Skip || !info.out)
            continue;
        if (info.shape == Shape::Array) {
            uint32_t count = in.GetConformance(info.size);
            const uint8_t* data = in.Take(size_t(count) * info.size);
            uint64_t room = ReadCount(argv[info.sizeIs], method_.params[info.sizeIs], info.sizeDeref);
            void* target = *static_cast<void**>(argv[i]);
            // The reply may not exceed the room the caller declared: 12 elements for a buffer of
            // 10 are refused before any copying. A shorter reply leaves the rest of the buffer as
            // it was.
            if (count > room || (count && !target))
                throw RpcException(RPC_X_BAD_STUB_DATA);
            if (count)
                std::memcpy(target, data, size_t(count) * info.size);
            continue;
        }
        bool present = in.GetU32() != 0;
        void* target = ValueAt(argv[i], info);
        // Nothing follows a 0 flag, and the caller's storage keeps its contents.
        if (!present)
            continue;
        alignas(16) uint8_t scratch[sizeof(VARIANT) > 16 ? sizeof(VARIANT) : 16];
        std::vector<uint8_t> big;
        // Decoding goes to temporary storage first, so a value that fails to decode leaves the
        // caller's variable for this parameter untouched. Parameters handled earlier have already
        // been written.
        void* tmp = scratch;
        if (info.size > sizeof scratch) {
            big.resize(info.size);
            tmp = big.data();
        }
        std::memset(tmp, 0, info.size);
        GetValue(in, info, tmp, IidFor(info, argv, method_));
        // The value has to be read even when the caller gave no place for it, or the next
        // parameter would be read from the wrong position. It is then released, since nobody
        // receives it.
        if (!target) {
            FreeValue(info, tmp);
            continue;
        }
        // An in and out variable holds a live value that would leak when overwritten. A variable
        // that is only out may be uninitialised, so freeing it would act on garbage.
        if (info.in)
            FreeValue(info, target);
        // The bytes are moved, not duplicated: ownership passes to the caller, and tmp must not be
        // freed afterwards.
        std::memcpy(target, tmp, info.size);
    }
}

// Zeroes the caller's variables that are only out, giving null pointers and empty VARIANTs,
// without freeing their old contents. In and out values still belong to the caller and are kept,
// as are array buffers.
void ArgFrame::ClearOut(void** argv) const {
    for (unsigned i = 0; i < method_.paramCount; ++i) {
        const ParamInfo& info = slots_[i]->info;
        if (info.shape == Shape::Skip || !info.out || info.in || info.shape == Shape::Array)
            continue;
        void* target = ValueAt(argv[i], info);
        if (target)
            std::memset(target, 0, info.size);
    }
}

} // namespace platform::com::detail
