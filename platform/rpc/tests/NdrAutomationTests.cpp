// BSTR, VARIANT and SAFEARRAY through stub data: exact round trips, nesting, interface
// pointers through the installed marshaller, and hostile bytes refused.
#include "platform/automation/AtlTypes.h"
#include "platform/rpc/NdrAutomation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

using namespace platform::rpc;

namespace {

// Checks the encoding of automation values by sending them through an NdrEncoder and back through
// an NdrDecoder in memory, with no connection. Most round trips go through EncodeVariant and
// compare bytes; separate tests look at the decoded fields, since equal bytes cannot show a value
// lost the same way on both passes. Interface pointers pass through a fake marshaller that
// recognises one object, g_object. The installed marshaller is state shared by the process, so the
// tests that set it take it out again at their end.
std::vector<uint8_t> EncodeVariant(const VARIANT& v) {
    NdrEncoder enc;
    PutVariant(enc, v);
    return enc.Bytes();
}

// Decodes and compares by re-encoding: equal bytes mean equal values, byte for byte.
void ExpectVariantRoundTrip(const VARIANT& v) {
    std::vector<uint8_t> bytes = EncodeVariant(v);
    NdrDecoder dec(bytes);
    CComVariant back;
    GetVariant(dec, &back);
    // Re-encoding would not reveal bytes that the decoder left unread, so this is checked on its
    // own.
    EXPECT_TRUE(dec.AtEnd());
    EXPECT_EQ(EncodeVariant(back), bytes);
    // A by-reference value arrives as a plain one, so the flag is masked out of the expected type.
    EXPECT_EQ(back.vt, v.vt & ~VT_BYREF);
}

// A counted object standing in for what the object layer would marshal.
class Counted final : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
            *ppv = this;
            // The pointer handed out carries its own reference, which the receiver must release.
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Never deletes: the object lives on a test's stack, and the count exists only to be compared.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    // Starts at 1 for the test that declares the object, so matched calls bring it back to 1 and
    // not to 0.
    std::atomic<ULONG> refs{1};
};

// The single address that FakeUnmarshal accepts; null outside the test that sets it.
Counted* g_object = nullptr;

// References are the object's address: enough to show where the bytes go.
HRESULT FakeMarshal(IUnknown* unk, REFIID, std::vector<uint8_t>* ref) {
    // Takes no reference on the object: the bytes hold its address but do not keep it alive.
    ref->resize(sizeof unk);
    std::memcpy(ref->data(), &unk, sizeof unk);
    return S_OK;
}
HRESULT FakeUnmarshal(const std::vector<uint8_t>& ref, REFIID iid, IUnknown** out) {
    // The size is checked before the copy, so a shorter reference cannot cause a read past its
    // end.
    if (ref.size() != sizeof(IUnknown*))
        return E_INVALIDARG;
    IUnknown* unk;
    std::memcpy(&unk, ref.data(), sizeof unk);
    // The pointer is compared before it is used. Made-up bytes thus give an error and not a call
    // through a wild address.
    if (unk != g_object)
        return CO_E_OBJNOTCONNECTED;
    // QueryInterface adds the reference that the decoded value will own, which is the one extra
    // count the marshaller test expects.
    return unk->QueryInterface(iid, reinterpret_cast<void**>(out));
}
const InterfaceMarshaller kFake{FakeMarshal, FakeUnmarshal};

SAFEARRAY* MakeVector(VARTYPE vt, ULONG n, LONG lbound = 0) {
    return SafeArrayCreateVector(vt, lbound, n);
}

} // namespace

TEST(NdrAutomation, BstrKeepsItsExactByteLength) {
    // Lengths are given explicitly because the fourth case begins with zero bytes, where strlen
    // would stop at once. Lengths 1, 3 and 5 are not whole numbers of wide characters, so rounding
    // to characters would show.
    struct Case {
        const char* bytes;
        UINT len;
    } cases[] = {{"", 0}, {"a", 1}, {"abc", 3}, {"\0\0\xff\x01\x02", 5}, {"12345678", 8}};
    for (const auto& c : cases) {
        BSTR b = SysAllocStringByteLen(c.bytes, c.len);
        NdrEncoder enc;
        PutBstr(enc, b);
        NdrDecoder dec(enc.Bytes());
        BSTR back = GetBstr(dec);
        // The case of length 0 matters here: an empty string must come back as an empty BSTR, not
        // as null.
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(SysStringByteLen(back), c.len);
        EXPECT_EQ(std::memcmp(back, c.bytes, c.len), 0);
        SysFreeString(back);
        SysFreeString(b);
    }
    // The counterpart of the empty string: null must stay null, so the encoding has to tell the
    // two apart.
    NdrEncoder enc;
    PutBstr(enc, nullptr);
    NdrDecoder dec(enc.Bytes());
    EXPECT_EQ(GetBstr(dec), nullptr);
}

TEST(NdrAutomation, ScalarVariantsRoundTrip) {
    // Each entry fills a fresh VARIANT instead of holding one, so that the CComVariant in the loop
    // owns the value and frees any string.
    std::vector<std::function<void(VARIANT&)>> makers = {
        [](VARIANT& v) { v.vt = VT_EMPTY; },
        [](VARIANT& v) { v.vt = VT_NULL; },
        [](VARIANT& v) {
            v.vt = VT_I1;
            v.cVal = -5;
        },
        [](VARIANT& v) {
            v.vt = VT_UI1;
            v.bVal = 250;
        },
        [](VARIANT& v) {
            v.vt = VT_I2;
            v.iVal = -12345;
        },
        [](VARIANT& v) {
            v.vt = VT_BOOL;
            v.boolVal = VARIANT_TRUE;
        },
        [](VARIANT& v) {
            v.vt = VT_I4;
            v.lVal = -7;
        },
        [](VARIANT& v) {
            v.vt = VT_UI4;
            v.ulVal = 0xFEDCBA98u;
        },
        [](VARIANT& v) {
            v.vt = VT_ERROR;
            v.scode = E_FAIL;
        },
        [](VARIANT& v) {
            v.vt = VT_R4;
            v.fltVal = 1.5f;
        },
        [](VARIANT& v) {
            v.vt = VT_R8;
            v.dblVal = -2.25e300;
        },
        [](VARIANT& v) {
            v.vt = VT_DATE;
            v.date = 45000.5;
        },
        [](VARIANT& v) {
            v.vt = VT_CY;
            v.cyVal.int64 = 123456789012LL;
        },
        [](VARIANT& v) {
            v.vt = VT_I8;
            // This and UINT64_MAX below use the full 64 bits, so a pass through a narrower type
            // would lose data.
            v.llVal = INT64_MIN;
        },
        [](VARIANT& v) {
            v.vt = VT_UI8;
            v.ullVal = UINT64_MAX;
        },
        [](VARIANT& v) {
            v.vt = VT_BSTR;
            v.bstrVal = SysAllocString(L"h\u00e9llo w\u00f6rld");
        },
        [](VARIANT& v) {
            v.vt = VT_BSTR;
            v.bstrVal = nullptr;
        },
    };
    for (size_t i = 0; i < makers.size(); ++i) {
        // Failures are reported from inside the shared helper; the index tells which maker was
        // running.
        SCOPED_TRACE(i);
        CComVariant v;
        makers[i](v);
        ExpectVariantRoundTrip(v);
    }
}

TEST(NdrAutomation, ValuesAreDecodedExactly) {
    // Compares the field itself: a codec that wrote zero for every double would pass the byte
    // comparison but not this one.
    CComVariant d(3.75);
    std::vector<uint8_t> bytes = EncodeVariant(d);
    NdrDecoder dec(bytes);
    CComVariant back;
    GetVariant(dec, &back);
    EXPECT_EQ(back.vt, VT_R8);
    EXPECT_EQ(back.dblVal, 3.75);

    CComVariant s(L"text");
    bytes = EncodeVariant(s);
    NdrDecoder dec2(bytes);
    CComVariant back2;
    GetVariant(dec2, &back2);
    ASSERT_EQ(back2.vt, VT_BSTR);
    EXPECT_STREQ(back2.bstrVal, L"text");
}

TEST(NdrAutomation, ByrefTravelsAsItsValue) {
    LONG n = 42;
    // A plain VARIANT, because it only borrows the address of n and has nothing to free.
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4 | VT_BYREF;
    v.plVal = &n;
    std::vector<uint8_t> bytes = EncodeVariant(v);
    NdrDecoder dec(bytes);
    CComVariant back;
    GetVariant(dec, &back);
    EXPECT_EQ(back.vt, VT_I4);
    EXPECT_EQ(back.lVal, 42);

    CComVariant inner(L"inner");
    VARIANT outer;
    VariantInit(&outer);
    // A reference to a whole VARIANT is followed to its content, so the result has the inner type,
    // VT_BSTR, and no wrapper around it.
    outer.vt = VT_VARIANT | VT_BYREF;
    outer.pvarVal = &inner;
    bytes = EncodeVariant(outer);
    NdrDecoder dec2(bytes);
    CComVariant back2;
    GetVariant(dec2, &back2);
    ASSERT_EQ(back2.vt, VT_BSTR);
    EXPECT_STREQ(back2.bstrVal, L"inner");
}

TEST(NdrAutomation, NestedArraysRoundTrip) {
    // A 2x3 array of VARIANTs holding strings, numbers and a nested array of BSTRs:
    // the shape property arrays have.
    SAFEARRAYBOUND bounds[2] = {{2, 1}, {3, -1}};
    // Each bound is a count followed by a lowest index. The first dimension runs from 1 to 2 and
    // the second from -1 to 1, which makes 2 * 3 = 6 cells.
    SAFEARRAY* outer = SafeArrayCreate(VT_VARIANT, 2, bounds);
    ASSERT_NE(outer, nullptr);
    VARIANT* cells = nullptr;
    ASSERT_EQ(SafeArrayAccessData(outer, reinterpret_cast<void**>(&cells)), S_OK);
    // The remainder picks the kind: cells 0 and 3 hold the strings "0" and "3", cells 1 and 4 the
    // numbers 100 and 400, cells 2 and 5 a nested array.
    for (int i = 0; i < 6; ++i) {
        if (i % 3 == 0) {
            cells[i].vt = VT_BSTR;
            cells[i].bstrVal = SysAllocString(std::to_wstring(i).c_str());
        } else if (i % 3 == 1) {
            cells[i].vt = VT_I4;
            cells[i].lVal = i * 100;
        } else {
            // The nested array starts at index 5, so its own lower bound has to travel too.
            SAFEARRAY* names = MakeVector(VT_BSTR, 2, 5);
            BSTR* n = static_cast<BSTR*>(names->pvData);
            n[0] = SysAllocString(L"alpha");
            // A null element inside an array is part of the test, next to a filled one.
            n[1] = nullptr;
            cells[i].vt = VT_ARRAY | VT_BSTR;
            cells[i].parray = names;
        }
    }
    // The lock must be dropped, since a locked SAFEARRAY cannot be destroyed when v is cleared.
    SafeArrayUnaccessData(outer);
    CComVariant v;
    v.vt = VT_ARRAY | VT_VARIANT;
    // From here v owns the array, and clearing it also frees the strings and nested arrays in the
    // cells.
    v.parray = outer;
    ExpectVariantRoundTrip(v);

    std::vector<uint8_t> bytes = EncodeVariant(v);
    NdrDecoder dec(bytes);
    CComVariant back;
    GetVariant(dec, &back);
    ASSERT_EQ(back.vt, VT_ARRAY | VT_VARIANT);
    ASSERT_EQ(SafeArrayGetDim(back.parray), 2u);
    // SafeArray calls number the dimensions from 1. The two dimensions differ in count and lower
    // bound, so an exchange of the two would fail these checks.
    LONG lb = 0, ub = 0;
    SafeArrayGetLBound(back.parray, 1, &lb);
    SafeArrayGetUBound(back.parray, 1, &ub);
    EXPECT_EQ(lb, 1);
    EXPECT_EQ(ub, 2);
    SafeArrayGetLBound(back.parray, 2, &lb);
    SafeArrayGetUBound(back.parray, 2, &ub);
    EXPECT_EQ(lb, -1);
    EXPECT_EQ(ub, 1);

    NdrEncoder enc;
    PutSafeArray(enc, nullptr);
    NdrDecoder dec2(enc.Bytes());
    EXPECT_EQ(GetSafeArray(dec2), nullptr);
}

TEST(NdrAutomation, InterfacePointersGoThroughTheMarshaller) {
    // Declared before v and a, so it is destroyed after them; their destructors still call Release
    // on it.
    Counted obj;
    g_object = &obj;
    CComVariant v;
    v.vt = VT_UNKNOWN;
    v.punkVal = &obj;
    // Storing the raw pointer takes no reference, yet v will release one when it is destroyed.
    obj.AddRef();

    SetInterfaceMarshaller(nullptr);
    NdrEncoder none;
    // Caught by hand instead of with EXPECT_THROW because the status inside the exception is
    // checked as well.
    try {
        PutVariant(none, v);
        ADD_FAILURE() << "encoded without a marshaller";
    } catch (const RpcException& e) {
        EXPECT_EQ(e.Status(), E_NOTIMPL);
    }

    SetInterfaceMarshaller(&kFake);
    SAFEARRAY* arr = MakeVector(VT_UNKNOWN, 2);
    // Only the first of the two slots is filled, so a null interface pointer travels next to a
    // real one and must add no reference.
    static_cast<IUnknown**>(arr->pvData)[0] = &obj;
    obj.AddRef();
    CComVariant a;
    a.vt = VT_ARRAY | VT_UNKNOWN;
    a.parray = arr;
    for (const VARIANT* value : {static_cast<const VARIANT*>(&v), static_cast<const VARIANT*>(&a)}) {
        // The count is 3 in both rounds: one from the start, one for v and one for the array. It
        // is 4 while back exists and 3 again afterwards.
        ULONG before = obj.refs;
        std::vector<uint8_t> bytes = EncodeVariant(*value);
        {
            // The inner scope destroys back before the last check, which proves that its reference
            // is given up.
            NdrDecoder dec(bytes);
            CComVariant back;
            GetVariant(dec, &back);
            EXPECT_EQ(obj.refs, before + 1); // the decoded value holds its own reference
        }
        EXPECT_EQ(obj.refs, before);
    }
    SetInterfaceMarshaller(nullptr);
    // obj is about to go out of scope, and the global must not keep its address.
    g_object = nullptr;
}

TEST(NdrAutomation, HostileBytesAreRefused) {
    // Installed so that the "unknown object" row is judged by FakeUnmarshal and not refused merely
    // because there is no marshaller.
    SetInterfaceMarshaller(&kFake);
    // Every prefix of valid encodings must be refused as bad stub data, and so must
    // mutated headers; the sanitizers show any leak or overrun on the way.
    SAFEARRAY* names = MakeVector(VT_BSTR, 3);
    for (int i = 0; i < 3; ++i)
        static_cast<BSTR*>(names->pvData)[i] = SysAllocString(L"name");
    CComVariant inner;
    inner.vt = VT_ARRAY | VT_BSTR;
    inner.parray = names;
    SAFEARRAY* outer = MakeVector(VT_VARIANT, 2);
    // VariantCopy duplicates the array with its strings, so inner and outer each free their own.
    VariantCopy(&static_cast<VARIANT*>(outer->pvData)[0], &inner);
    static_cast<VARIANT*>(outer->pvData)[1].vt = VT_R8;
    CComVariant v;
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = outer;
    std::vector<uint8_t> good = EncodeVariant(v);
    // Stops one byte short of the full length, because the complete encoding is valid and would
    // not throw.
    for (size_t n = 0; n < good.size(); ++n) {
        NdrDecoder dec(good.data(), n);
        // Never cleared by the test, so whatever the decoder allocated before it threw must be
        // freed by the decoder itself.
        VARIANT out;
        EXPECT_THROW(GetVariant(dec, &out), RpcException) << "prefix " << n;
    }

    struct Case {
        // Printed on failure, since all rows run through the same loop and would otherwise look
        // alike.
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"unknown vt", {0x7f, 0, 0, 0}},
        {"vt above 16 bits", {3, 0, 1, 0, 0, 0, 0, 0}},
        {"byref from the wire", {3, 0x40, 0, 0, 1, 0, 0, 0}},
        {"decimal", {14, 0, 0, 0}},
        {"array of no dimensions", {8, 0x20, 0, 0, 0, 0, 2, 0, 0, 0, 3, 0, 4, 0, 0, 0}},
        {"element size lies",
         {3, 0x20, 0, 0, 0, 0, 2, 0, 1, 0, 3, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
        {"huge count",
         {3, 0x20, 0, 0, 0, 0, 2, 0, 1, 0, 3, 0, 4, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}},
        {"array vt differs from variant vt",
         {8, 0x20, 0, 0, 0, 0, 2, 0, 1, 0, 3, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0}},
        {"bstr longer than the data", {8, 0, 0, 0, 0, 0, 2, 0, 0xff, 0xff, 0, 0, 'a'}},
        {"unknown object", {13, 0, 0, 0, 0, 0, 2, 0, 8, 0, 0, 0, 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"upper bound beyond a LONG", {3, 0x20, 0, 0, 0,    0,    2,    0,    1, 0, 3, 0, 4, 0, 0, 0,
                                       2, 0,    0, 0, 0xff, 0xff, 0xff, 0x7f, 1, 0, 0, 0, 2, 0, 0, 0}},
        {"empty array at the lowest bound",
         {3, 0x20, 0, 0, 0, 0, 2, 0, 1, 0, 3, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}},
    };
    for (const auto& c : cases) {
        // A new decoder for each row, so that no reading position is carried over from a refused
        // one.
        NdrDecoder dec(c.bytes);
        VARIANT out;
        EXPECT_THROW(GetVariant(dec, &out), RpcException) << c.what;
    }

    // Nesting deeper than the limit: VT_VARIANT|VT_BYREF repeated.
    std::vector<uint8_t> deep;
    for (unsigned i = 0; i < kMaxAutomationDepth + 2; ++i)
        deep.insert(deep.end(), {12, 0x40, 0, 0});
    deep.insert(deep.end(), {0, 0, 0, 0});
    NdrDecoder dec(deep);
    VARIANT out;
    EXPECT_THROW(GetVariant(dec, &out), RpcException);
    // Leaves the process without a marshaller, so a later test does not depend on this one having
    // run.
    SetInterfaceMarshaller(nullptr);
}
