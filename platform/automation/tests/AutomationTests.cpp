/*
 * Checks BSTR, VARIANT, SAFEARRAY, memory stream, error object and CCom owner behaviour through
 * the public calls, looking at ownership as much as at values. Counted makes reference depth
 * visible, while MakeBstr and the MakeVariant overloads build inputs that the caller must clear.
 * The conversion table runs through one parameterised test, which converts every row into a
 * separate destination and then in place. Stream tests start from a fresh, self-owned block
 * supplied by StreamFixture. Expected reference counts build up line by line within a test, so
 * moving a copy or a clear changes the numbers after it.
 */
#include "platform/automation/AtlTypes.h"
#include "platform/automation/OAIdl.h"
#include "platform/automation/ObjIdl.h"
#include "platform/automation/OleAuto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

// An object that only counts its references, to see AddRef/Release depth.
class Counted final : public IUnknown {
public:
    // Only IUnknown is offered; the object conversion test relies on the refusal of every other
    // interface.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Nothing is deleted at zero because instances live on the stack. The count starts at 1 for
    // the test itself, so a test that balances its references ends at 1 again.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    std::atomic<ULONG> refs{1};
};

// The length comes from the BSTR prefix, so embedded zeros survive. Null and empty both give an
// empty string, so a test that cares about the difference must look at the pointer.
std::wstring Text(BSTR b) {
    return b ? std::wstring(b, SysStringLen(b)) : std::wstring();
}

// Passing the size keeps embedded zeros. The VARIANT owns the new string, so the caller has to
// clear it.
VARIANT MakeBstr(const std::wstring& s) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocStringLen(s.data(), UINT(s.size()));
    return v;
}

// ---------------------------------------------------------------------------
// BSTR

TEST(Bstr, LengthsAndContentOfEveryAllocationForm) {
    const char bytes[] = {'a', '\0', 'b', 'c', 'd'};
    struct Case {
        const char* name;
        BSTR value;
        UINT byteLen;
    } cases[] = {
        {"SysAllocString", SysAllocString(L"hello"), 5 * sizeof(wchar_t)},
        {"SysAllocStringLen embedded zero", SysAllocStringLen(L"a\0b", 3), 3 * sizeof(wchar_t)},
        {"SysAllocStringLen null source", SysAllocStringLen(nullptr, 4), 4 * sizeof(wchar_t)},
        {"SysAllocStringByteLen odd", SysAllocStringByteLen(bytes, 5), 5},
        {"SysAllocStringByteLen one byte", SysAllocStringByteLen(bytes, 1), 1},
        {"SysAllocString empty", SysAllocString(L""), 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.value, nullptr);
        EXPECT_EQ(SysStringByteLen(c.value), c.byteLen);
        // Only whole units count: where wchar_t is 4 bytes, the 5-byte case has length 1 and the
        // 1-byte case has length 0.
        EXPECT_EQ(SysStringLen(c.value), c.byteLen / sizeof(wchar_t));
        // Always terminated: the wchar_t after the last whole unit is zero, and so are
        // the bytes after an odd tail.
        const BYTE* raw = reinterpret_cast<const BYTE*>(c.value);
        // Rounds the byte length up to whole units. With a 4-byte wchar_t, 5 bytes pad to 8, so
        // bytes 5 to 11 must be zero: three of padding and four of terminator. For the empty
        // string the range is just the terminator, bytes 0 to 3.
        size_t padded = (c.byteLen + sizeof(wchar_t) - 1) / sizeof(wchar_t) * sizeof(wchar_t);
        for (size_t i = c.byteLen; i < padded + sizeof(wchar_t); ++i)
            EXPECT_EQ(raw[i], 0) << i;
        SysFreeString(c.value);
    }
}

TEST(Bstr, ByteContainerKeepsOddLengthAndEmbeddedZeros) {
    const char bytes[] = {'\x01', '\0', '\xff', '\0', '\x7f'};
    BSTR b = SysAllocStringByteLen(bytes, sizeof bytes);
    ASSERT_EQ(SysStringByteLen(b), 5u);
    EXPECT_EQ(std::memcmp(b, bytes, 5), 0);
    CComBSTR owner;
    // Attach hands b over to owner, which is why the test has no SysFreeString of its own.
    owner.Attach(b);
    CComBSTR dup(owner);
    EXPECT_EQ(dup.ByteLength(), 5u);
    EXPECT_EQ(std::memcmp(dup.m_str, bytes, 5), 0);
    // Distinct pointers show that the copy constructor duplicated the bytes; a shared pointer
    // would be freed twice when both owners go out of scope.
    EXPECT_NE(dup.m_str, owner.m_str);
}

TEST(Bstr, NullReadsAsEmpty) {
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    // A null source stays null, whereas L"" below gives a real BSTR of length 0; the comparison
    // must treat the two as equal.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    SysFreeString(nullptr);
    BSTR empty = SysAllocString(L"");
    EXPECT_EQ(VarBstrCmp(nullptr, empty, LOCALE_USER_DEFAULT, 0), VARCMP_EQ);
    SysFreeString(empty);
}

TEST(Bstr, ReallocationMayReadFromTheOldString) {
    BSTR b = SysAllocString(L"abcdef");
    // The source points into the string being replaced, so the new text has to be copied before
    // the old one is freed. "abcdef" from offset 2 gives "cdef", and its first 2 units then give
    // "cd".
    ASSERT_TRUE(SysReAllocString(&b, b + 2));
    EXPECT_EQ(Text(b), L"cdef");
    ASSERT_TRUE(SysReAllocStringLen(&b, b, 2));
    EXPECT_EQ(Text(b), L"cd");
    // Unlike SysAllocString, reallocating from null leaves a real empty string rather than a null
    // BSTR.
    ASSERT_TRUE(SysReAllocString(&b, nullptr));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 0u);
    SysFreeString(b);
    EXPECT_FALSE(SysReAllocString(nullptr, L"x"));
}

TEST(Bstr, ConcatenationKeepsBytes) {
    BSTR a = SysAllocStringByteLen("abc", 3), b = SysAllocString(L"d"), r = nullptr;
    ASSERT_EQ(VarBstrCat(a, b, &r), S_OK);
    // The odd 3 bytes must be kept and the second string placed straight after them: 7 bytes where
    // wchar_t is 4. Joining by whole units would lose the "abc" tail.
    EXPECT_EQ(SysStringByteLen(r), 3 + sizeof(wchar_t));
    SysFreeString(r);
    ASSERT_EQ(VarBstrCat(nullptr, b, &r), S_OK);
    EXPECT_EQ(Text(r), L"d");
    SysFreeString(r);
    SysFreeString(a);
    SysFreeString(b);
}

// The last two rows pin the order for text beyond the 16-bit range. U+1F600 starts with the
// surrogate 0xD83D, which is below 0xFFFD and above 0xD7FF; comparing whole code points would put
// it above both.
TEST(Bstr, CompareIsOrdinalInUtf16Order) {
    struct Case {
        std::wstring left, right;
        ULONG flags;
        HRESULT expected;
    } cases[] = {
        {L"abc", L"abc", 0, VARCMP_EQ},
        {L"abc", L"abd", 0, VARCMP_LT},
        {L"abd", L"abc", 0, VARCMP_GT},
        {L"ab", L"abc", 0, VARCMP_LT},
        {L"", L"a", 0, VARCMP_LT},
        {L"B", L"a", 0, VARCMP_LT}, // ordinal, upper case first
        {L"ABC", L"abc", NORM_IGNORECASE, VARCMP_EQ},
        {L"abc", L"ABD", NORM_IGNORECASE, VARCMP_LT},
        {L"\u00e9", L"\u00c9", NORM_IGNORECASE, VARCMP_EQ},
        {std::wstring(L"a\0b", 3), std::wstring(L"a\0c", 3), 0, VARCMP_LT}, // compared past a zero
        {L"\U0001F600", L"\uFFFD", 0, VARCMP_LT},                           // surrogates sort below U+E000
        {L"\U0001F600", L"\uD7FF", 0, VARCMP_GT},
    };
    for (auto& c : cases) {
        // Narrowing each character is good enough for a trace label; the comparison itself uses
        // the wide strings.
        SCOPED_TRACE(testing::Message() << std::string(c.left.begin(), c.left.end()) << " flags " << c.flags);
        CComBSTR l(c.left), r(c.right);
        EXPECT_EQ(VarBstrCmp(l, r, LOCALE_USER_DEFAULT, c.flags), c.expected);
    }
}

// ---------------------------------------------------------------------------
// VARIANT

TEST(Variant, CopyIsDeepAndClearReleases) {
    Counted obj;
    VARIANT src, dst;
    VariantInit(&src);
    VariantInit(&dst);
    src.vt = VT_UNKNOWN;
    src.punkVal = &obj;
    // src is filled by hand, so it needs a reference of its own for VariantClear to release later.
    // The count is now 2, and the copy makes it 3.
    obj.AddRef();
    ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
    EXPECT_EQ(obj.refs, 3u);
    EXPECT_EQ(VariantClear(&dst), S_OK);
    EXPECT_EQ(dst.vt, VT_EMPTY);
    EXPECT_EQ(obj.refs, 2u);

    VARIANT text = MakeBstr(L"value");
    ASSERT_EQ(VariantCopy(&dst, &text), S_OK); // also clears nothing left in dst
    EXPECT_NE(dst.bstrVal, text.bstrVal);
    EXPECT_EQ(Text(dst.bstrVal), L"value");
    // Copying over a value frees the old one (ASan sees a leak otherwise).
    ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
    // Copying src over the text brings the count back to 3; clearing dst and then src returns it
    // to the test's own 1.
    EXPECT_EQ(obj.refs, 3u);
    VariantClear(&dst);
    VariantClear(&text);
    VariantClear(&src);
    EXPECT_EQ(obj.refs, 1u);
}

TEST(Variant, CopyKeepsByteLengthOfBstr) {
    VARIANT src, dst;
    VariantInit(&src);
    VariantInit(&dst);
    src.vt = VT_BSTR;
    // Five bytes are no whole number of wide characters, so a copy made through the character
    // length would come out shorter.
    src.bstrVal = SysAllocStringByteLen("abcde", 5);
    ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
    EXPECT_EQ(SysStringByteLen(dst.bstrVal), 5u);
    EXPECT_EQ(std::memcmp(dst.bstrVal, "abcde", 5), 0);
    VariantClear(&src);
    VariantClear(&dst);
}

// Builds an array holding an array holding a text, copies the outermost VARIANT, changes the
// innermost text of the copy and then reads the original again. A copy that shared any level would
// show "changed" in both.
TEST(Variant, CopyOfNestedArrayIsIndependent) {
    SAFEARRAY* inner = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    VARIANT text = MakeBstr(L"inner");
    LONG i = 0;
    ASSERT_EQ(SafeArrayPutElement(inner, &i, &text), S_OK);
    SAFEARRAY* outer = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    VARIANT holder;
    VariantInit(&holder);
    holder.vt = VT_ARRAY | VT_VARIANT;
    holder.parray = inner;
    ASSERT_EQ(SafeArrayPutElement(outer, &i, &holder), S_OK);
    // Clearing holder destroys inner, so from here on only the copy inside outer exists.
    VariantClear(&holder); // the array kept its own copy

    VARIANT a, b;
    VariantInit(&a);
    VariantInit(&b);
    a.vt = VT_ARRAY | VT_VARIANT;
    // a takes outer over, so the final VariantClear(&a) destroys it and no SafeArrayDestroy is
    // needed.
    a.parray = outer;
    ASSERT_EQ(VariantCopy(&b, &a), S_OK);
    ASSERT_NE(b.parray, a.parray);

    // Change the copy's innermost text; the original keeps its own.
    VARIANT elem;
    ASSERT_EQ(SafeArrayGetElement(b.parray, &i, &elem), S_OK);
    ASSERT_EQ(elem.vt, VT_ARRAY | VT_VARIANT);
    VARIANT other = MakeBstr(L"changed");
    ASSERT_EQ(SafeArrayPutElement(elem.parray, &i, &other), S_OK);
    // elem is a separate deep copy, so changing its array does not reach b until the element is
    // put back.
    ASSERT_EQ(SafeArrayPutElement(b.parray, &i, &elem), S_OK);
    VariantClear(&elem);
    VariantClear(&other);

    // elem was cleared above and can receive a new copy, this time from the original.
    ASSERT_EQ(SafeArrayGetElement(a.parray, &i, &elem), S_OK);
    VARIANT leaf;
    ASSERT_EQ(SafeArrayGetElement(elem.parray, &i, &leaf), S_OK);
    EXPECT_EQ(Text(leaf.bstrVal), L"inner");
    VariantClear(&leaf);
    VariantClear(&elem);
    VariantClear(&a);
    VariantClear(&b);
    VariantClear(&text);
}

// Each row points a by-reference VARIANT at a local value. The "variant" row expects VT_BSTR
// because the copy takes the type of the VARIANT pointed to, not VT_VARIANT.
TEST(Variant, CopyIndDereferences) {
    BSTR s = SysAllocString(L"ref");
    LONG n = 42;
    VARIANT inner = MakeBstr(L"inner");
    struct Case {
        const char* name;
        VARTYPE vt;
        void* ref;
        VARTYPE expected;
    } cases[] = {
        {"bstr", VT_BYREF | VT_BSTR, &s, VT_BSTR},
        {"i4", VT_BYREF | VT_I4, &n, VT_I4},
        {"variant", VT_BYREF | VT_VARIANT, &inner, VT_BSTR},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        VARIANT src, dst;
        VariantInit(&src);
        VariantInit(&dst);
        src.vt = c.vt;
        src.byref = c.ref;
        ASSERT_EQ(VariantCopyInd(&dst, &src), S_OK);
        EXPECT_EQ(dst.vt, c.expected);
        if (dst.vt == VT_BSTR) {
            // The copy must be a string of its own; sharing the pointer would let
            // VariantClear(&dst) free s or the text of inner while the test still uses it.
            EXPECT_NE(dst.bstrVal, c.vt == (VT_BYREF | VT_BSTR) ? s : inner.bstrVal);
        }
        if (dst.vt == VT_I4) {
            EXPECT_EQ(dst.lVal, 42);
        }
        VariantClear(&dst);
        // Clearing a by-reference value frees nothing it points to.
        EXPECT_EQ(VariantClear(&src), S_OK);
    }
    EXPECT_EQ(Text(s), L"ref");
    SysFreeString(s);
    VariantClear(&inner);
}

// The bad types are written straight into vt of an empty VARIANT, which owns nothing, so
// overwriting them without a successful clear loses nothing.
TEST(Variant, RefusesInvalidTypesAndLockedArrays) {
    VARIANT v, d;
    VariantInit(&v);
    VariantInit(&d);
    v.vt = 0x7F; // no such type
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
    EXPECT_EQ(VariantCopy(&d, &v), DISP_E_BADVARTYPE);
    v.vt = VT_VARIANT; // only by reference or in arrays
    EXPECT_EQ(VariantCopy(&d, &v), DISP_E_BADVARTYPE);
    v.vt = VT_ARRAY | VT_I4;
    v.parray = SafeArrayCreateVector(VT_I4, 0, 2);
    void* data;
    ASSERT_EQ(SafeArrayAccessData(v.parray, &data), S_OK);
    // A refused clear must leave the type and the array in place, as the test still needs v.parray
    // to unlock it and then clear again.
    EXPECT_EQ(VariantClear(&v), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(v.vt, VT_ARRAY | VT_I4);
    SafeArrayUnaccessData(v.parray);
    EXPECT_EQ(VariantClear(&v), S_OK);
}

// One row of the conversion table. text is compared only for successful VT_BSTR rows and number
// only for the other successful ones, so the unused field is just a filler.
struct ChangeCase {
    const char* name;
    // A function rather than a stored VARIANT, so each run gets a fresh value it may convert in
    // place and clear, and building the table allocates no BSTR or array.
    VARIANT (*make)();
    USHORT flags;
    VARTYPE target;
    HRESULT hr;
    std::wstring text; // expected text for VT_BSTR targets
    double number;     // expected value for numeric targets
};

VARIANT MakeVariant(VARTYPE vt) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    return v;
}

// A VARIANT of type vt whose member holds value.
template <class T> VARIANT MakeVariant(VARTYPE vt, T VARIANT::*member, std::type_identity_t<T> value) {
    // T is deduced from the member alone, because type_identity_t keeps value out of deduction. So
    // 255 passed with &VARIANT::bVal converts to BYTE instead of clashing with int.
    VARIANT v = MakeVariant(vt);
    v.*member = value;
    return v;
}

VARIANT I4(LONG v) {
    return MakeVariant(VT_I4, &VARIANT::lVal, v);
}

// Worked values: 45000.75 is 45000 days after 30 December 1899, 15 March 2023, plus three quarters
// of a day, 6 PM; 0.5 has day zero, so only the time is written. Halves go to the even neighbour:
// 2.5 gives 2, 3.5 gives 4 and -1.5 gives -2. A true boolean is -1 as a number, so the text "5"
// also turns into -1. Rows with limits, such as 2147483648 for VT_I4, sit one step outside the
// range.
const ChangeCase kChangeCases[] = {
    {"I4 to text", [] { return I4(-123); }, 0, VT_BSTR, S_OK, L"-123", 0},
    {"UI4 to text", [] { return MakeVariant(VT_UI4, &VARIANT::ulVal, 4000000000u); }, 0, VT_BSTR, S_OK,
     L"4000000000", 0},
    {"I2 to text", [] { return MakeVariant(VT_I2, &VARIANT::iVal, -5); }, 0, VT_BSTR, S_OK, L"-5", 0},
    {"UI1 to text", [] { return MakeVariant(VT_UI1, &VARIANT::bVal, 255); }, 0, VT_BSTR, S_OK, L"255", 0},
    {"I8 to text", [] { return MakeVariant(VT_I8, &VARIANT::llVal, -9000000000LL); }, 0, VT_BSTR, S_OK,
     L"-9000000000", 0},
    {"R8 to text", [] { return MakeVariant(VT_R8, &VARIANT::dblVal, 2.5); }, 0, VT_BSTR, S_OK, L"2.5", 0},
    {"R8 fraction", [] { return MakeVariant(VT_R8, &VARIANT::dblVal, 0.1); }, 0, VT_BSTR, S_OK, L"0.1", 0},
    {"R8 large", [] { return MakeVariant(VT_R8, &VARIANT::dblVal, 1e20); }, 0, VT_BSTR, S_OK, L"1E+20", 0},
    {"R4 to text", [] { return MakeVariant(VT_R4, &VARIANT::fltVal, 0.1f); }, 0, VT_BSTR, S_OK, L"0.1", 0},
    {"bool words", [] { return MakeVariant(VT_BOOL, &VARIANT::boolVal, VARIANT_TRUE); }, VARIANT_ALPHABOOL,
     VT_BSTR, S_OK, L"True", 0},
    {"bool false word", [] { return MakeVariant(VT_BOOL, &VARIANT::boolVal, VARIANT_FALSE); },
     VARIANT_ALPHABOOL, VT_BSTR, S_OK, L"False", 0},
    {"bool number", [] { return MakeVariant(VT_BOOL, &VARIANT::boolVal, VARIANT_TRUE); }, 0, VT_BSTR, S_OK,
     L"-1", 0},
    {"bool zero", [] { return MakeVariant(VT_BOOL, &VARIANT::boolVal, VARIANT_FALSE); }, 0, VT_BSTR, S_OK,
     L"0", 0},
    {"date and time", [] { return MakeVariant(VT_DATE, &VARIANT::date, 45000.75); }, 0, VT_BSTR, S_OK,
     L"3/15/2023 6:00:00 PM", 0},
    {"date alone", [] { return MakeVariant(VT_DATE, &VARIANT::date, 2.0); }, 0, VT_BSTR, S_OK, L"1/1/1900",
     0},
    {"time alone", [] { return MakeVariant(VT_DATE, &VARIANT::date, 0.5); }, 0, VT_BSTR, S_OK, L"12:00:00 PM",
     0},
    {"empty to text", [] { return MakeVariant(VT_EMPTY); }, 0, VT_BSTR, S_OK, L"", 0},
    {"null to text", [] { return MakeVariant(VT_NULL); }, 0, VT_BSTR, DISP_E_TYPEMISMATCH, L"", 0},
    {"error to text", [] { return MakeVariant(VT_ERROR, &VARIANT::scode, E_FAIL); }, 0, VT_BSTR,
     DISP_E_TYPEMISMATCH, L"", 0},
    {"array to text",
     [] {
         // The array belongs to the VARIANT; as the conversion is refused, the VariantClear at the
         // end of the test is what destroys it.
         return MakeVariant(VT_ARRAY | VT_VARIANT, &VARIANT::parray, SafeArrayCreateVector(VT_VARIANT, 0, 1));
     },
     0, VT_BSTR, DISP_E_TYPEMISMATCH, L"", 0},
    {"digits to I4", [] { return MakeBstr(L"12"); }, 0, VT_I4, S_OK, L"", 12},
    {"blanks and sign to I4", [] { return MakeBstr(L"  -7 "); }, 0, VT_I4, S_OK, L"", -7},
    {"fraction rounds to even", [] { return MakeBstr(L"2.5"); }, 0, VT_I4, S_OK, L"", 2},
    {"fraction rounds up", [] { return MakeBstr(L"3.5"); }, 0, VT_I4, S_OK, L"", 4},
    {"text overflows I4", [] { return MakeBstr(L"2147483648"); }, 0, VT_I4, DISP_E_OVERFLOW, L"", 0},
    {"text at I4 minimum", [] { return MakeBstr(L"-2147483648"); }, 0, VT_I4, S_OK, L"", -2147483648.0},
    {"letters to I4", [] { return MakeBstr(L"12a"); }, 0, VT_I4, DISP_E_TYPEMISMATCH, L"", 0},
    {"empty text to I4", [] { return MakeBstr(L""); }, 0, VT_I4, DISP_E_TYPEMISMATCH, L"", 0},
    {"UI4 max to I4", [] { return MakeVariant(VT_UI4, &VARIANT::ulVal, 0xFFFFFFFFu); }, 0, VT_I4,
     DISP_E_OVERFLOW, L"", 0},
    {"UI4 to I4", [] { return MakeVariant(VT_UI4, &VARIANT::ulVal, 7); }, 0, VT_I4, S_OK, L"", 7},
    {"bool to I4", [] { return MakeVariant(VT_BOOL, &VARIANT::boolVal, VARIANT_TRUE); }, 0, VT_I4, S_OK, L"",
     -1},
    {"R8 to I4", [] { return MakeVariant(VT_R8, &VARIANT::dblVal, -1.5); }, 0, VT_I4, S_OK, L"", -2},
    {"R8 overflows I4", [] { return MakeVariant(VT_R8, &VARIANT::dblVal, 3e9); }, 0, VT_I4, DISP_E_OVERFLOW,
     L"", 0},
    {"negative to UI4", [] { return I4(-1); }, 0, VT_UI4, DISP_E_OVERFLOW, L"", 0},
    {"text to UI4", [] { return MakeBstr(L"4294967295"); }, 0, VT_UI4, S_OK, L"", 4294967295.0},
    {"text to R8", [] { return MakeBstr(L"1.25e2"); }, 0, VT_R8, S_OK, L"", 125},
    {"I4 to R8", [] { return I4(3); }, 0, VT_R8, S_OK, L"", 3},
    {"true word to bool", [] { return MakeBstr(L"true"); }, 0, VT_BOOL, S_OK, L"", -1},
    {"False word to bool", [] { return MakeBstr(L"False"); }, 0, VT_BOOL, S_OK, L"", 0},
    {"number text to bool", [] { return MakeBstr(L"5"); }, 0, VT_BOOL, S_OK, L"", -1},
    {"garbage to bool", [] { return MakeBstr(L"yes"); }, 0, VT_BOOL, DISP_E_TYPEMISMATCH, L"", 0},
    {"I4 to bool", [] { return I4(0); }, 0, VT_BOOL, S_OK, L"", 0},
    {"I4 overflows UI1", [] { return I4(256); }, 0, VT_UI1, DISP_E_OVERFLOW, L"", 0},
    {"text to date", [] { return MakeBstr(L"3/15/2023 6:00:00 PM"); }, 0, VT_DATE, S_OK, L"", 45000.75},
    {"iso text to date", [] { return MakeBstr(L"2023-03-15"); }, 0, VT_DATE, S_OK, L"", 45000},
    {"bad date text", [] { return MakeBstr(L"2/30/2023"); }, 0, VT_DATE, DISP_E_TYPEMISMATCH, L"", 0},
    {"I4 to empty", [] { return I4(5); }, 0, VT_EMPTY, S_OK, L"", 0},
    // Every integer member, read and written with its own width and sign.
    {"I1 to text", [] { return MakeVariant(VT_I1, &VARIANT::cVal, -128); }, 0, VT_BSTR, S_OK, L"-128", 0},
    {"UI2 to text", [] { return MakeVariant(VT_UI2, &VARIANT::uiVal, 65535); }, 0, VT_BSTR, S_OK, L"65535",
     0},
    {"INT to text", [] { return MakeVariant(VT_INT, &VARIANT::intVal, -7); }, 0, VT_BSTR, S_OK, L"-7", 0},
    {"UINT to text", [] { return MakeVariant(VT_UINT, &VARIANT::uintVal, 4294967295u); }, 0, VT_BSTR, S_OK,
     L"4294967295", 0},
    {"UI8 to text", [] { return MakeVariant(VT_UI8, &VARIANT::ullVal, 18446744073709551615ull); }, 0, VT_BSTR,
     S_OK, L"18446744073709551615", 0},
    {"I1 to I4", [] { return MakeVariant(VT_I1, &VARIANT::cVal, -3); }, 0, VT_I4, S_OK, L"", -3},
    {"text at I1 minimum", [] { return MakeBstr(L"-128"); }, 0, VT_I1, S_OK, L"", -128},
    {"I4 overflows I1", [] { return I4(128); }, 0, VT_I1, DISP_E_OVERFLOW, L"", 0},
    {"I4 to I2", [] { return I4(-32768); }, 0, VT_I2, S_OK, L"", -32768},
    {"I4 overflows UI2", [] { return I4(65536); }, 0, VT_UI2, DISP_E_OVERFLOW, L"", 0},
    {"I4 to INT", [] { return I4(-2147483647); }, 0, VT_INT, S_OK, L"", -2147483647.0},
    {"negative to UINT", [] { return I4(-1); }, 0, VT_UINT, DISP_E_OVERFLOW, L"", 0},
    {"text to I8", [] { return MakeBstr(L"-9000000000"); }, 0, VT_I8, S_OK, L"", -9000000000.0},
    {"UI8 overflows I8", [] { return MakeVariant(VT_UI8, &VARIANT::ullVal, 1ull << 63); }, 0, VT_I8,
     DISP_E_OVERFLOW, L"", 0},
    {"text to UI8", [] { return MakeBstr(L"9223372036854775808"); }, 0, VT_UI8, S_OK, L"",
     9223372036854775808.0},
};

// Holds no state; it only ties the table rows to the parameterised test.
class VariantChange : public testing::TestWithParam<ChangeCase> {};

// Reads the member that matches vt, so a result stored with the wrong width or sign shows up as a
// different number. The 64-bit rows use values a double holds exactly, such as
// 9223372036854775808, which is 2 to the power 63.
double NumberOf(const VARIANT& v) {
    switch (v.vt) {
    case VT_I1:
        return v.cVal;
    case VT_I2:
        return v.iVal;
    case VT_UI2:
        return v.uiVal;
    case VT_INT:
        return v.intVal;
    case VT_UINT:
        return v.uintVal;
    case VT_I8:
        return double(v.llVal);
    case VT_UI8:
        return double(v.ullVal);
    case VT_I4:
        return v.lVal;
    case VT_UI4:
        return v.ulVal;
    case VT_UI1:
        return v.bVal;
    case VT_R8:
        return v.dblVal;
    case VT_DATE:
        return v.date;
    case VT_BOOL:
        return v.boolVal;
    // VT_EMPTY ends here, which is why the "I4 to empty" row expects 0.
    default:
        return 0;
    }
}

TEST_P(VariantChange, ConvertsAsWindowsDoes) {
    const ChangeCase& c = GetParam();
    // Into a separate destination...
    VARIANT src = c.make(), dst;
    // dst must start as VT_EMPTY: the failure branch below checks that it still is, and
    // VariantClear runs on it either way.
    VariantInit(&dst);
    EXPECT_EQ(VariantChangeType(&dst, &src, c.flags, c.target), c.hr);
    if (c.hr == S_OK) {
        EXPECT_EQ(dst.vt, c.target);
        if (c.target == VT_BSTR) {
            EXPECT_EQ(Text(dst.bstrVal), c.text);
        } else {
            EXPECT_DOUBLE_EQ(NumberOf(dst), c.number);
        }
    } else {
        EXPECT_EQ(dst.vt, VT_EMPTY); // a failure leaves the destination alone
    }
    VariantClear(&dst);
    // ...and in place, which the settings readers do.
    VARIANT before = src;
    // Source and destination are the same VARIANT, so the old value must be read before it is
    // replaced. before is a plain byte copy that shares src's string or array; only its vt is
    // looked at, and it must not be cleared as well.
    HRESULT hr = VariantChangeTypeEx(&src, &src, 1033, c.flags, c.target);
    EXPECT_EQ(hr, c.hr);
    if (FAILED(hr)) {
        EXPECT_EQ(src.vt, before.vt);
    }
    // Frees the converted value after a success and the untouched original after a failure.
    VariantClear(&src);
}

INSTANTIATE_TEST_SUITE_P(Table, VariantChange, testing::ValuesIn(kChangeCases),
                         [](const testing::TestParamInfo<ChangeCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and wants them unique. "I4 to text" becomes "I4_to_text", so
                             // two rows must not differ in punctuation alone.
                             std::string n = info.param.name;
                             for (auto& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

// The value comes from n through the pointer, so the text is "77". ref owns nothing and needs no
// clear.
TEST(Variant, ChangeTypeFollowsByReference) {
    LONG n = 77;
    VARIANT ref, dst;
    VariantInit(&ref);
    VariantInit(&dst);
    ref.vt = VT_BYREF | VT_I4;
    ref.plVal = &n;
    ASSERT_EQ(VariantChangeType(&dst, &ref, 0, VT_BSTR), S_OK);
    EXPECT_EQ(Text(dst.bstrVal), L"77");
    VariantClear(&dst);
}

TEST(Variant, ChangeTypeBetweenObjectsUsesQueryInterface) {
    Counted obj;
    VARIANT v, d;
    VariantInit(&v);
    VariantInit(&d);
    v.vt = VT_UNKNOWN;
    v.punkVal = &obj;
    obj.AddRef();
    // Counted refuses IDispatch in QueryInterface, and that refusal has to surface as a type
    // mismatch with d left empty for the next calls.
    EXPECT_EQ(VariantChangeType(&d, &v, 0, VT_DISPATCH), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(VariantChangeType(&d, &v, 0, VT_I4), DISP_E_TYPEMISMATCH);
    // The successful conversion gives d a reference of its own, so the count goes from 2 to 3, and
    // the two clears bring it back to 1.
    EXPECT_EQ(VariantChangeType(&d, &v, 0, VT_UNKNOWN), S_OK);
    VariantClear(&d);
    VariantClear(&v);
    EXPECT_EQ(obj.refs, 1u);
}

TEST(Variant, DateTextRoundTrips) {
    // 36526.25 is 1 January 2000 at 6 AM, and the third value is one second before midnight. In
    // -1.5 the fraction counts forward within day -1, so it means noon on 29 December 1899.
    // 2958465 is 31 December 9999.
    for (double d : {1.0, 36526.25, 45000.999988425926, -1.5, 2958465.0}) {
        SCOPED_TRACE(d);
        BSTR text = nullptr;
        ASSERT_EQ(VarBstrFromDate(d, LOCALE_USER_DEFAULT, 0, &text), S_OK);
        DATE back = 0;
        ASSERT_EQ(VarDateFromStr(text, LOCALE_USER_DEFAULT, 0, &back), S_OK)
            << std::string(Text(text).begin(), Text(text).end());
        // The text carries whole seconds, so the value may come back up to one second off, which
        // is 1/86400 of a day.
        EXPECT_NEAR(back, d, 1.0 / 86400);
        SysFreeString(text);
    }
}

// ---------------------------------------------------------------------------
// SAFEARRAY

TEST(SafeArray, BoundsDecideWhichIndexesExist) {
    // Lower bound 1 with 3 elements puts the upper bound at 1 + 3 - 1 = 3.
    SAFEARRAY* sa = SafeArrayCreateVector(VT_I4, 1, 3);
    ASSERT_NE(sa, nullptr);
    LONG lb = 0, ub = 0;
    EXPECT_EQ(SafeArrayGetLBound(sa, 1, &lb), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(sa, 1, &ub), S_OK);
    EXPECT_EQ(lb, 1);
    EXPECT_EQ(ub, 3);
    // Dimensions are numbered from 1, so a vector has dimension 1 and asking for 2 is refused.
    EXPECT_EQ(SafeArrayGetLBound(sa, 2, &lb), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetDim(sa), 1u);
    EXPECT_EQ(SafeArrayGetElemsize(sa), 4u);
    VARTYPE vt;
    EXPECT_EQ(SafeArrayGetVartype(sa, &vt), S_OK);
    EXPECT_EQ(vt, VT_I4);
    struct Case {
        LONG index;
        HRESULT hr;
    } cases[] = {{0, DISP_E_BADINDEX}, {1, S_OK}, {3, S_OK}, {4, DISP_E_BADINDEX}, {-1, DISP_E_BADINDEX}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.index);
        // The stored value depends on the index, 10 for index 1 and 30 for index 3, so an element
        // landing in the wrong slot would be noticed.
        LONG value = c.index * 10, out = -1;
        EXPECT_EQ(SafeArrayPutElement(sa, &c.index, &value), c.hr);
        EXPECT_EQ(SafeArrayGetElement(sa, &c.index, &out), c.hr);
        if (c.hr == S_OK) {
            EXPECT_EQ(out, value);
        }
    }
    EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
}

TEST(SafeArray, EmptyArrayHasUpperBoundBelowLower) {
    SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, 0);
    ASSERT_NE(sa, nullptr);
    LONG ub = 0, i = 0;
    EXPECT_EQ(SafeArrayGetUBound(sa, 1, &ub), S_OK);
    // The upper bound is lower + count - 1, here 0 + 0 - 1. A loop from lower to upper bound
    // therefore runs zero times.
    EXPECT_EQ(ub, -1);
    VARIANT v;
    // v is left uninitialised on purpose: the index is refused, nothing is stored in it, and so it
    // is not cleared either.
    EXPECT_EQ(SafeArrayGetElement(sa, &i, &v), DISP_E_BADINDEX);
    SafeArrayDestroy(sa);
}

TEST(SafeArray, ElementTypesRefusedAndAccepted) {
    for (VARTYPE vt : {VT_VARIANT, VT_BSTR, VT_UI1, VT_I4, VT_UI4, VT_UNKNOWN, VT_DISPATCH, VT_I1, VT_I2,
                       VT_R8, VT_BOOL}) {
        SAFEARRAY* sa = SafeArrayCreateVector(vt, 0, 2);
        EXPECT_NE(sa, nullptr) << vt;
        VARTYPE got;
        // The type has to be kept by the array itself: several of these types share an element
        // size, such as VT_I4 and VT_UI4.
        EXPECT_EQ(SafeArrayGetVartype(sa, &got), S_OK);
        EXPECT_EQ(got, vt);
        SafeArrayDestroy(sa);
    }
    // The casts give the list one element type; VT_BYREF | VT_I4 is an int and would not deduce
    // together with the enumerators.
    for (VARTYPE vt : {VARTYPE(VT_EMPTY), VARTYPE(VT_NULL), VARTYPE(VT_DECIMAL), VARTYPE(VT_RECORD),
                       VARTYPE(VT_BYREF | VT_I4)})
        EXPECT_EQ(SafeArrayCreateVector(vt, 0, 2), nullptr) << vt;
}

TEST(SafeArray, BstrElementsAreCopiedInAndOut) {
    SAFEARRAY* sa = SafeArrayCreateVector(VT_BSTR, 0, 2);
    BSTR odd = SysAllocStringByteLen("xyz", 3);
    LONG i = 1;
    ASSERT_EQ(SafeArrayPutElement(sa, &i, odd), S_OK);
    SysFreeString(odd); // the array holds its own copy
    BSTR out = nullptr;
    ASSERT_EQ(SafeArrayGetElement(sa, &i, &out), S_OK);
    // Three bytes are less than one 4-byte wchar_t, so a copy made by character length would come
    // back empty there.
    EXPECT_EQ(SysStringByteLen(out), 3u);
    EXPECT_EQ(std::memcmp(out, "xyz", 3), 0);
    SysFreeString(out);
    i = 0;
    ASSERT_EQ(SafeArrayGetElement(sa, &i, &out), S_OK);
    EXPECT_EQ(out, nullptr); // an unset element is a null BSTR
    SafeArrayDestroy(sa);
}

TEST(SafeArray, InterfaceElementsHoldReferences) {
    Counted obj;
    SAFEARRAY* sa = SafeArrayCreateVector(VT_UNKNOWN, 0, 3);
    for (LONG i = 0; i < 3; ++i)
        ASSERT_EQ(SafeArrayPutElement(sa, &i, &obj), S_OK);
    // One reference is the test's own and three belong to the elements.
    EXPECT_EQ(obj.refs, 4u);
    LONG i = 0;
    ASSERT_EQ(SafeArrayPutElement(sa, &i, nullptr), S_OK); // replaces and releases
    EXPECT_EQ(obj.refs, 3u);
    IUnknown* out = nullptr;
    i = 1;
    ASSERT_EQ(SafeArrayGetElement(sa, &i, &out), S_OK);
    // Reading an element adds a reference for the caller, which out->Release() gives back, leaving
    // 3.
    EXPECT_EQ(obj.refs, 4u);
    out->Release();
    // The bound lists the element count first and the lower bound second, so this keeps index 0
    // only. That element is already null, so dropping the other two takes the count from 3 to 1.
    SAFEARRAYBOUND smaller = {1, 0};
    ASSERT_EQ(SafeArrayRedim(sa, &smaller), S_OK); // drops element 1 and 2
    EXPECT_EQ(obj.refs, 1u);
    SAFEARRAYBOUND larger = {4, 0};
    ASSERT_EQ(SafeArrayRedim(sa, &larger), S_OK);
    // Index 3 exists only since the array grew; new elements must start as null, or destroying the
    // array would release garbage.
    i = 3;
    ASSERT_EQ(SafeArrayGetElement(sa, &i, &out), S_OK);
    EXPECT_EQ(out, nullptr);
    SafeArrayDestroy(sa);
    EXPECT_EQ(obj.refs, 1u);
}

// Locks nest: two accesses need two releases, and the array stays locked after the first. One
// release too many reports E_UNEXPECTED instead of letting the count wrap.
TEST(SafeArray, LockCountGuardsDestroyAndRedim) {
    SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, 4);
    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(sa, &data), S_OK);
    ASSERT_EQ(SafeArrayAccessData(sa, &data), S_OK);
    // Written through the raw pointer and read back below with SafeArrayGetElement, which shows
    // that the pointer addresses the array's own storage and that the refused calls left it
    // intact.
    static_cast<BYTE*>(data)[2] = 9;
    SAFEARRAYBOUND b = {8, 0};
    EXPECT_EQ(SafeArrayDestroy(sa), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayRedim(sa, &b), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayUnaccessData(sa), S_OK);
    EXPECT_EQ(SafeArrayDestroy(sa), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayUnaccessData(sa), S_OK);
    EXPECT_EQ(SafeArrayUnaccessData(sa), E_UNEXPECTED);
    LONG i = 2;
    BYTE out = 0;
    EXPECT_EQ(SafeArrayGetElement(sa, &i, &out), S_OK);
    EXPECT_EQ(out, 9);
    EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
}

TEST(SafeArray, CopyIsDeep) {
    Counted obj;
    SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 5, 3);
    VARIANT text = MakeBstr(L"t"), unk;
    VariantInit(&unk);
    unk.vt = VT_UNKNOWN;
    // unk borrows the test's reference without AddRef, so it must not be cleared. Putting it into
    // the array raises the count to 2, and copying the array makes it 3.
    unk.punkVal = &obj;
    LONG i = 5;
    SafeArrayPutElement(sa, &i, &text);
    i = 6;
    SafeArrayPutElement(sa, &i, &unk);
    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(SafeArrayCopy(sa, &copy), S_OK);
    EXPECT_EQ(obj.refs, 3u);
    LONG lb;
    SafeArrayGetLBound(copy, 1, &lb);
    EXPECT_EQ(lb, 5);
    // The source goes first, so the text read below can only come from storage the copy owns.
    // Destroying the copy as well brings the count back to 1.
    SafeArrayDestroy(sa);
    VARIANT out;
    i = 5;
    ASSERT_EQ(SafeArrayGetElement(copy, &i, &out), S_OK);
    EXPECT_EQ(Text(out.bstrVal), L"t");
    VariantClear(&out);
    SafeArrayDestroy(copy);
    EXPECT_EQ(obj.refs, 1u);
    VariantClear(&text);
    // A non-null start value proves that copying a null array really writes null to the output and
    // does not merely leave it alone.
    SAFEARRAY* none = reinterpret_cast<SAFEARRAY*>(1);
    EXPECT_EQ(SafeArrayCopy(nullptr, &none), S_OK);
    EXPECT_EQ(none, nullptr);
}

TEST(SafeArray, TwoDimensionsIndexIndependently) {
    // Count first, then lower bound: the first index runs from 0 to 1 and the second from 1 to 3.
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 1}};
    SAFEARRAY* sa = SafeArrayCreate(VT_I4, 2, bounds);
    ASSERT_NE(sa, nullptr);
    LONG lb2, ub2;
    SafeArrayGetLBound(sa, 2, &lb2);
    SafeArrayGetUBound(sa, 2, &ub2);
    EXPECT_EQ(lb2, 1);
    EXPECT_EQ(ub2, 3);
    for (LONG a = 0; a < 2; ++a)
        for (LONG b = 1; b <= 3; ++b) {
            // a * 10 + b differs for all six cells: 1, 2, 3, 11, 12 and 13. Every cell is written
            // before the first one is read, so two index pairs sharing storage would show up as a
            // wrong value.
            LONG idx[2] = {a, b}, v = a * 10 + b;
            ASSERT_EQ(SafeArrayPutElement(sa, idx, &v), S_OK);
        }
    for (LONG a = 0; a < 2; ++a)
        for (LONG b = 1; b <= 3; ++b) {
            LONG idx[2] = {a, b}, v = 0;
            ASSERT_EQ(SafeArrayGetElement(sa, idx, &v), S_OK);
            EXPECT_EQ(v, a * 10 + b);
        }
    // Only the first index is out of range, so each dimension has to be checked against its own
    // bound.
    LONG bad[2] = {2, 1};
    LONG v;
    EXPECT_EQ(SafeArrayGetElement(sa, bad, &v), DISP_E_BADINDEX);
    SafeArrayDestroy(sa);
}

// ---------------------------------------------------------------------------
// IStream on memory

struct StreamFixture : testing::Test {
    IStream* stream = nullptr;
    // With no handle given, the stream makes an empty block of its own, and TRUE lets the last
    // release free it.
    void SetUp() override { ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK); }
    // The null check matters for the clone test, which releases the stream early and clears the
    // pointer.
    void TearDown() override {
        if (stream)
            stream->Release();
    }
    ULONGLONG Seek(LONGLONG move, DWORD origin, HRESULT expected = S_OK) {
        LARGE_INTEGER li;
        li.QuadPart = move;
        ULARGE_INTEGER pos;
        // Seek writes the position only when it succeeds, so a refused move returns this all-ones
        // marker, which no real position equals.
        pos.QuadPart = ~0ull;
        EXPECT_EQ(stream->Seek(li, origin, &pos), expected);
        return pos.QuadPart;
    }
    // Goes through Stat, so measuring the size does not move the position the tests depend on.
    ULONGLONG Size() {
        STATSTG st;
        EXPECT_EQ(stream->Stat(&st, STATFLAG_DEFAULT), S_OK);
        EXPECT_EQ(st.pwcsName, nullptr);
        EXPECT_EQ(st.type, DWORD(STGTY_STREAM));
        return st.cbSize.QuadPart;
    }
};

TEST_F(StreamFixture, WriteReadSeekAndSize) {
    ULONG n = 0;
    ASSERT_EQ(stream->Write("hello world", 11, &n), S_OK);
    EXPECT_EQ(n, 11u);
    EXPECT_EQ(Size(), 11u);
    EXPECT_EQ(Seek(0, STREAM_SEEK_CUR), 11u);
    // Five back from the end of 11 bytes is 6, the start of "world", so the 32-byte read below
    // gets only 5.
    EXPECT_EQ(Seek(-5, STREAM_SEEK_END), 6u);
    char buf[32] = {};
    ASSERT_EQ(stream->Read(buf, sizeof buf, &n), S_OK); // short read is still S_OK
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(std::string(buf, n), "world");
    ASSERT_EQ(stream->Read(buf, sizeof buf, &n), S_OK);
    EXPECT_EQ(n, 0u);
    Seek(-1, STREAM_SEEK_SET, STG_E_INVALIDFUNCTION);
    EXPECT_EQ(Seek(0, STREAM_SEEK_CUR), 11u); // a failed seek does not move
    // Writing past the end grows the stream; the gap reads as zeros.
    EXPECT_EQ(Seek(20, STREAM_SEEK_SET), 20u);
    ASSERT_EQ(stream->Write("!", 1, &n), S_OK);
    // One byte written at position 20 makes 21. The gap runs from 11 to 19, the nine zero bytes
    // read next.
    EXPECT_EQ(Size(), 21u);
    Seek(11, STREAM_SEEK_SET);
    ASSERT_EQ(stream->Read(buf, 9, &n), S_OK);
    EXPECT_EQ(std::string(buf, 9), std::string(9, '\0'));
    ULARGE_INTEGER sz;
    sz.QuadPart = 5;
    ASSERT_EQ(stream->SetSize(sz), S_OK);
    EXPECT_EQ(Size(), 5u);
    ULARGE_INTEGER off{}, len{};
    EXPECT_EQ(stream->LockRegion(off, len, LOCK_WRITE), STG_E_INVALIDFUNCTION);
    EXPECT_EQ(stream->Commit(STGC_DEFAULT), S_OK);
}

// Both streams start at 2. The clone reads 'c' and writes 'Z' at 3; the original, still at 2,
// reads 'c' and then that 'Z'.
TEST_F(StreamFixture, CloneSharesBytesNotPosition) {
    stream->Write("abcdef", 6, nullptr);
    Seek(2, STREAM_SEEK_SET);
    IStream* clone = nullptr;
    ASSERT_EQ(stream->Clone(&clone), S_OK);
    char c = 0;
    ULONG n;
    ASSERT_EQ(clone->Read(&c, 1, &n), S_OK);
    EXPECT_EQ(c, 'c');
    clone->Write("Z", 1, nullptr);
    stream->Read(&c, 1, &n); // original still at 2
    EXPECT_EQ(c, 'c');
    stream->Read(&c, 1, &n);
    EXPECT_EQ(c, 'Z');
    stream->Release();
    // Keeps TearDown from releasing the same stream again.
    stream = nullptr;
    // The clone keeps the memory alive after the original goes.
    LARGE_INTEGER zero{};
    clone->Seek(zero, STREAM_SEEK_SET, nullptr);
    char all[6];
    clone->Read(all, 6, &n);
    EXPECT_EQ(std::string(all, 6), "abcZef");
    clone->Release();
}

TEST_F(StreamFixture, CopyToMovesBothPositions) {
    stream->Write("0123456789", 10, nullptr);
    Seek(3, STREAM_SEEK_SET);
    IStream* target = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &target), S_OK);
    ULARGE_INTEGER cb, read, written;
    cb.QuadPart = 4;
    ASSERT_EQ(stream->CopyTo(target, cb, &read, &written), S_OK);
    EXPECT_EQ(read.QuadPart, 4u);
    EXPECT_EQ(written.QuadPart, 4u);
    // Four bytes copied from position 3 leave the source at 7, so just 3 of the 10 bytes remain
    // for the second, larger request.
    EXPECT_EQ(Seek(0, STREAM_SEEK_CUR), 7u);
    cb.QuadPart = 100; // more than is left copies what there is
    ASSERT_EQ(stream->CopyTo(target, cb, &read, &written), S_OK);
    EXPECT_EQ(read.QuadPart, 3u);
    HGLOBAL h = nullptr;
    ASSERT_EQ(GetHGlobalFromStream(target, &h), S_OK);
    // The second copy went on where the first stopped in target, giving 4 + 3 bytes.
    EXPECT_EQ(GlobalSize(h), 7u);
    auto* bytes = static_cast<char*>(GlobalLock(h));
    EXPECT_EQ(std::string(bytes, 7), "3456789");
    GlobalUnlock(h);
    // The target owns its block, so this frees h too; the bytes have to be checked before it, and
    // h needs no GlobalFree.
    target->Release();
}

TEST(Stream, ExistingBlockIsReadAndKeptWhenNotOwned) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 3);
    std::memcpy(GlobalLock(h), "xyz", 3);
    GlobalUnlock(h);
    IStream* s = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(h, FALSE, &s), S_OK);
    char buf[3];
    ULONG n;
    ASSERT_EQ(s->Read(buf, 3, &n), S_OK);
    EXPECT_EQ(std::string(buf, n), "xyz");
    void* q = nullptr;
    EXPECT_EQ(s->QueryInterface(IID_ISequentialStream, &q), S_OK);
    // QueryInterface added a reference, so it is dropped here; otherwise the s->Release() below
    // would not be the last one.
    static_cast<IUnknown*>(q)->Release();
    EXPECT_EQ(s->QueryInterface(IID_IDispatch, &q), E_NOINTERFACE);
    s->Release();
    EXPECT_EQ(GlobalSize(h), 3u); // still ours
    // Created with FALSE, the stream left the block alone, so the test frees it; null is the
    // success result.
    EXPECT_EQ(GlobalFree(h), nullptr);
}

// ---------------------------------------------------------------------------
// Error object

TEST(ErrorObject, GetHandsOverAndClears) {
    // Starts from a non-null marker to prove that an empty slot writes null to the output. This
    // relies on no earlier test leaving an error set on this thread.
    IErrorInfo* info = reinterpret_cast<IErrorInfo*>(1);
    EXPECT_EQ(GetErrorInfo(0, &info), S_FALSE);
    EXPECT_EQ(info, nullptr);

    ICreateErrorInfo* create = nullptr;
    ASSERT_EQ(CreateErrorInfo(&create), S_OK);
    create->SetDescription(const_cast<LPOLESTR>(L"disk on fire"));
    create->SetSource(const_cast<LPOLESTR>(L"Unit"));
    create->SetHelpContext(7);
    IErrorInfo* set = nullptr;
    // The setters and the getters sit on different interfaces of the object, so the readable one
    // is asked for before the creating one is released.
    ASSERT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&set)), S_OK);
    create->Release();
    ASSERT_EQ(SetErrorInfo(0, set), S_OK);
    set->Release(); // the thread holds its own reference

    // Another thread has its own (empty) slot.
    HRESULT other = E_FAIL;
    // Joining at once makes it safe to read other afterwards. It starts as E_FAIL, so S_FALSE can
    // only have come from the new thread.
    std::thread([&] {
        IErrorInfo* p = nullptr;
        other = GetErrorInfo(0, &p);
    }).join();
    EXPECT_EQ(other, S_FALSE);

    // The slot's reference moves to info, so the caller releases it, and the second call at the
    // end finds the slot empty.
    ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
    BSTR desc = nullptr, src = nullptr;
    info->GetDescription(&desc);
    info->GetSource(&src);
    DWORD ctx = 0;
    info->GetHelpContext(&ctx);
    EXPECT_EQ(Text(desc), L"disk on fire");
    EXPECT_EQ(Text(src), L"Unit");
    EXPECT_EQ(ctx, 7u);
    SysFreeString(desc);
    SysFreeString(src);
    info->Release();
    EXPECT_EQ(GetErrorInfo(0, &info), S_FALSE);
}

TEST(ErrorObject, SetNullClears) {
    ICreateErrorInfo* create = nullptr;
    CreateErrorInfo(&create);
    IErrorInfo* info = nullptr;
    create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
    create->Release();
    SetErrorInfo(0, info);
    info->Release();
    // Setting null drops the reference the slot took two lines earlier; the test has already
    // released its own.
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(GetErrorInfo(0, &info), S_FALSE);
}

// ---------------------------------------------------------------------------
// Owners

TEST(Owners, CComVariantCopiesAndFrees) {
    Counted obj;
    {
        // a raises the count to 2 and b to 3; assigning the text to b drops its reference again.
        // The inner scope makes the destructors run before the final check for 1.
        CComVariant a(static_cast<IUnknown*>(&obj));
        CComVariant b(a);
        EXPECT_EQ(obj.refs, 3u);
        CComVariant c(L"text");
        b = c;
        EXPECT_EQ(obj.refs, 2u);
        EXPECT_EQ(Text(b.bstrVal), L"text");
        EXPECT_NE(b.bstrVal, c.bstrVal);
        CComVariant n(LONG(12));
        EXPECT_EQ(n.ChangeType(VT_BSTR), S_OK);
        EXPECT_EQ(Text(n.bstrVal), L"12");
        VARIANT out;
        VariantInit(&out);
        // Detach moves the string to out and empties n, so the test has to clear out, and n's
        // destructor has nothing left to free.
        EXPECT_EQ(n.Detach(&out), S_OK);
        EXPECT_EQ(n.vt, VT_EMPTY);
        VariantClear(&out);
    }
    EXPECT_EQ(obj.refs, 1u);
}

TEST(Owners, CComBSTRAppendAndCompare) {
    CComBSTR a(L"ab");
    a.Append(L"cd");
    EXPECT_EQ(a.ToWString(), L"abcd");
    // c is default-constructed and holds no string, yet it must order below "abcd" and test as
    // empty.
    CComBSTR b(L"abcd"), c;
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(c < a);
    EXPECT_TRUE(!c);
    BSTR out = nullptr;
    // CopyTo returns a duplicate that belongs to the caller, so it is freed here while a keeps its
    // own.
    EXPECT_EQ(a.CopyTo(&out), S_OK);
    EXPECT_EQ(Text(out), L"abcd");
    SysFreeString(out);
}

} // namespace
