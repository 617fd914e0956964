// Builds VARIANT trees (nested safe arrays of any lower bound, texts, byte texts,
// numbers) from the fuzzer's bytes and runs the property-array decoders on them.
// Whatever the shape, the decoders must fail cleanly, and what they accept must
// convert back to an array that decodes to the same map.
#include "Common/Helpers/ServiceUtils.h"

#include "Common/HRX.h"

#include <cstdlib>

namespace {

// Hands out the fuzzer's input as a stream. Past the end it gives zeros instead of failing, so
// input of any length, even none, describes a complete tree.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
    // The first byte is the highest: 01 02 03 04 gives 0x01020304.
    uint32_t Word() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = v << 8 | Byte();
        return v;
    }
    bool Done() const { return p_ >= end_; }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

// Limits the recursion, as each array element may be an array again.
constexpr int kMaxDepth = 6;

VARIANT Decode(Reader& in, int depth);

void FillArray(Reader& in, VARIANT& v, VARTYPE elem, int depth) {
    // Gives -1, 0 or 1: a byte of 5 leaves 2 and so 1. Bounds other than 0 are wanted, because the
    // decoders have to refuse them.
    LONG lb = LONG(in.Byte() % 3) - 1;
    ULONG count = in.Byte() % 8;
    v.vt = VT_ARRAY | elem;
    v.parray = SafeArrayCreateVector(elem, lb, count);
    if (!v.parray) {
        // Without an array the value becomes empty, so that the type never promises elements which
        // are not there.
        v.vt = VT_EMPTY;
        return;
    }
    for (ULONG i = 0; i < count; ++i) {
        LONG idx = lb + LONG(i);
        if (elem == VT_VARIANT) {
            VARIANT item = Decode(in, depth + 1);
            // The array keeps a deep copy, so the decoded item is cleared here with everything
            // below it.
            SafeArrayPutElement(v.parray, &idx, &item);
            VariantClear(&item);
        } else if (elem == VT_BSTR) {
            uint8_t len = in.Byte() % 16;
            std::wstring text;
            for (uint8_t k = 0; k < len; ++k)
                text.push_back(wchar_t(L'A' + in.Byte() % 4));
            BSTR b = SysAllocStringLen(text.data(), UINT(text.size()));
            // For BSTR elements the call takes the string pointer itself, not its address as for
            // the bytes below. The array copies it, so the original is freed.
            SafeArrayPutElement(v.parray, &idx, b);
            SysFreeString(b);
        } else {
            uint8_t byte = in.Byte();
            SafeArrayPutElement(v.parray, &idx, &byte);
        }
    }
}

VARIANT Decode(Reader& in, int depth) {
    VARIANT v;
    VariantInit(&v);
    uint8_t op = in.Byte();
    if (depth >= kMaxDepth)
        op %= 6; // leaves only
    switch (op % 12) {
    case 0:
        break;
    case 1:
        v.vt = VT_I4;
        v.lVal = LONG(in.Word());
        break;
    case 2:
        v.vt = VT_UI4;
        v.ulVal = in.Word();
        break;
    case 3: { // a short name from a small alphabet, so that names repeat
        uint8_t len = in.Byte() % 6;
        std::wstring text;
        for (uint8_t k = 0; k < len; ++k)
            text.push_back(wchar_t(L'a' + in.Byte() % 3));
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocStringLen(text.data(), UINT(text.size()));
        break;
    }
    case 4: { // a byte container of any length
        uint8_t len = in.Byte() % 24;
        std::string bytes;
        for (uint8_t k = 0; k < len; ++k)
            bytes.push_back(char(in.Byte()));
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocStringByteLen(bytes.data(), UINT(bytes.size()));
        break;
    }
    case 5:
        v.vt = VT_NULL;
        break;
    case 6:
    // Three of the twelve codes lead here because this is the only kind of array that can nest and
    // hold pairs.
    case 7:
    case 8:
        FillArray(in, v, VT_VARIANT, depth);
        break;
    case 9:
        FillArray(in, v, VT_BSTR, depth);
        break;
    case 10:
        FillArray(in, v, VT_UI1, depth);
        break;
    default:
        // An array type with a null pointer, a shape that the decoders must cope with as well.
        v.vt = VT_ARRAY | VT_VARIANT;
        v.parray = nullptr;
        break;
    }
    return v;
}

// Only HRXEx counts as a clean refusal. Other exceptions escape and end the run as a finding.
template <class F> bool Try(F f) {
    try {
        f();
        return true;
    } catch (const HRXEx&) {
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    VARIANT v = Decode(in, 0);
    // Borrowed from the tree, which still owns it, so the decoders must not free it. It is null
    // when the root is no array.
    SAFEARRAY* bare = (v.vt & VT_ARRAY) ? v.parray : nullptr;

    PropertyMap map;
    if (Try([&] { ServiceUtils::SafeArray2Map(v, map); })) {
        CVariantArray back;
        bool ok = Try([&] { ServiceUtils::Map2SafeArray(map, back); });
        PropertyMap again;
        // Only the number of entries is compared, not their values. An empty map encodes to a null
        // array and decodes to an empty map again, so it passes.
        if (!ok || !Try([&] { ServiceUtils::SafeArrayPtr2Map(back.GetArray(), again); }) ||
            again.size() != map.size())
            std::abort();
    }
    PropertyMap viaPtr;
    // The result is ignored: this call is here to bring out crashes and memory errors.
    Try([&] { ServiceUtils::SafeArrayPtr2Map(bare, viaPtr); });

    VirusMap viruses;
    // Accepted virus lists must survive the way back too, including equal keys, each of which
    // counts in the size.
    if (Try([&] { ServiceUtils::SafeArray2MultiMap(bare, viruses); })) {
        CVariantArray back;
        VirusMap again;
        if (!Try([&] { ServiceUtils::MultiMap2SafeArray(viruses, back); }) ||
            !Try([&] { ServiceUtils::SafeArray2MultiMap(back.GetArray(), again); }) ||
            again.size() != viruses.size())
            std::abort();
    }
    VariantMultiMap names;
    // Runs even after a failed decode, on the entries stored until then. The field name is one
    // that the short names above can produce.
    Try([&] { ExtractMapField(viruses, names, L"a"); });
    // Comes last because the bare pointer used above points into this tree.
    VariantClear(&v);
    return 0;
}
