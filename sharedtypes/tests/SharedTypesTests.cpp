// SharedTypes: registration by regsvr, creation by CLSID and ProgID, the map
// collection's behaviour through its vtable and its dispatch part, and the dual
// and custom interfaces of the shared library.
#include "platform/com/Atl.h"
#include "platform/registry/Registry.h"
#include "sharedtypes/SharedTypes.h"
#include "testsupport/TestMachine.h"
#include "platform/base/Text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The test program needs a module object of its own, because it also creates ATL objects directly
// with CComObject, outside any DLL.
STRATA_EXE_MODULE(_AtlModule)

using namespace platform::com;

namespace {

const wchar_t* const kClsid = L"{0D44F683-B373-11D2-9A7F-50F653C10000}";

bool KeyExists(const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// Reads a string value under HKEY_CLASSES_ROOT; a null name reads the key's default value.
// Failures come back as marker texts, so a failed comparison shows whether the key or the value
// was missing.
std::wstring ReadString(const std::wstring& path, const wchar_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return L"<no key>";
    wchar_t buf[1024] = {};
    // One character is held back from the size. The buffer starts zeroed, so text of up to 1023
    // characters stays terminated even if it was stored without its terminator.
    DWORD cb = sizeof buf - sizeof(wchar_t), type = 0;
    LSTATUS st = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb);
    RegCloseKey(key);
    if (st != ERROR_SUCCESS)
        return L"<no value>";
    return buf;
}

int Regsvr(const std::string& args, std::string* out = nullptr) {
    return testsupport::RunCommand(testsupport::BinPath("regsvr") + " " + args, out);
}

class SharedTypesTest : public ::testing::Test {
protected:
    // S_OK is demanded, not just success: S_FALSE would mean that the thread was still initialised
    // from an earlier test.
    void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
    void TearDown() override { CoUninitialize(); }

    // ASSERT macros need a function that returns void. A failure here ends Register itself, and
    // the message shows what regsvr printed.
    void Register() {
        std::string out;
        ASSERT_EQ(Regsvr(testsupport::BinPath("SharedTypes.so"), &out), 0) << out;
    }
    // Returns a null pointer if creation fails. EXPECT is used because an ASSERT cannot stand in a
    // function that returns a value.
    CComPtr<IKRXEMap> NewMap() {
        CComPtr<IKRXEMap> map;
        EXPECT_EQ(map.CoCreateInstance(CLSID_KRXEMap, nullptr, CLSCTX_INPROC_SERVER), S_OK);
        return map;
    }
};

// Registers the library, compares the registry with the table, then unregisters it and checks that
// the same keys are gone. A null name in a row stands for the key's default value.
TEST_F(SharedTypesTest, RegsvrWritesAndRemovesTheClassAppIdAndLibraryKeys) {
    Register();
    const std::wstring cls = std::wstring(L"CLSID\\") + kClsid;
    struct Row {
        std::wstring path;
        const wchar_t* name;
        std::wstring value;
    } rows[] = {
        {L"SharedTypes.KRXEComMap.1", nullptr, L"KRXEComMap Class"},
        {L"SharedTypes.KRXEComMap.1\\CLSID", nullptr, kClsid},
        {L"SharedTypes.KRXEComMap", nullptr, L"KRXEComMap Class"},
        {L"SharedTypes.KRXEComMap\\CLSID", nullptr, kClsid},
        {L"SharedTypes.KRXEComMap\\CurVer", nullptr, L"SharedTypes.KRXEComMap.1"},
        {cls, nullptr, L"KRXEComMap Class"},
        {cls, L"AppID", L"{E2C9DA57-942B-46E5-A4D5-C8464C273BF4}"},
        {cls + L"\\ProgID", nullptr, L"SharedTypes.KRXEComMap.1"},
        {cls + L"\\VersionIndependentProgID", nullptr, L"SharedTypes.KRXEComMap"},
        {cls + L"\\InprocServer32", L"ThreadingModel", L"Free"},
        {cls + L"\\TypeLib", nullptr, L"{1E3E6DDC-753B-4F09-BCFC-BBC77A3B08A5}"},
        {L"AppID\\{E2C9DA57-942B-46E5-A4D5-C8464C273BF4}", nullptr, L"SharedTypes"},
        {L"AppID\\SharedTypes.DLL", L"AppID", L"{E2C9DA57-942B-46E5-A4D5-C8464C273BF4}"},
        {L"TypeLib\\{1E3E6DDC-753B-4F09-BCFC-BBC77A3B08A5}\\1.0", nullptr, L"SharedTypes 1.0 Type Library"},
        {L"Interface\\{0D44F682-B373-11D2-9A7F-50F653C10000}", nullptr, L"IKRXEMap"},
        {L"Interface\\{0D44F682-B373-11D2-9A7F-50F653C10000}\\TypeLib", nullptr,
         L"{1E3E6DDC-753B-4F09-BCFC-BBC77A3B08A5}"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(ReadString(r.path, r.name), r.value) << platform::ToUtf8(r.path);
    EXPECT_TRUE(KeyExists(cls + L"\\Programmable"));
    std::wstring server = ReadString(cls + L"\\InprocServer32", nullptr);
    // Only the end of the path is checked, since the directory depends on where the tests were
    // built.
    EXPECT_NE(server.find(L"/SharedTypes.so"), std::wstring::npos);
    // The type library is carried inside the module, so its win32 path must equal the server path.
    // The key 409 is the locale in hexadecimal, the same 0x409 that LoadRegTypeLib is given below.
    EXPECT_EQ(ReadString(L"TypeLib\\{1E3E6DDC-753B-4F09-BCFC-BBC77A3B08A5}\\1.0\\409\\win32", nullptr),
              server);

    const TypeLibDesc* lib = nullptr;
    ASSERT_EQ(LoadRegTypeLib(LIBID_SharedTypesLib, 1, 0, 0x409, &lib), S_OK);
    EXPECT_EQ(lib->coclassCount, 1u);

    std::string out;
    ASSERT_EQ(Regsvr("-u " + testsupport::BinPath("SharedTypes.so"), &out), 0) << out;
    for (const Row& r : rows)
        EXPECT_FALSE(KeyExists(r.path)) << platform::ToUtf8(r.path);
    // Unregistering must take away the library's own keys but leave the roots that other classes
    // share.
    EXPECT_TRUE(KeyExists(L"CLSID"));
    EXPECT_TRUE(KeyExists(L"AppID"));
    IUnknown* unk = nullptr;
    // With its keys gone the class must not be creatable, although the same file is still on disk.
    EXPECT_EQ(CoCreateInstance(CLSID_KRXEMap, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, (void**)&unk),
              REGDB_E_CLASSNOTREG);
}

// Each kind of failure has its own exit status: 0x7E for a library that cannot be loaded, 0x7F for
// one that loads but lacks DllRegisterServer, and 1 for a call with no arguments.
TEST(Regsvr, ReportsFailuresWithTheirExitStatus) {
    std::string out;
    EXPECT_EQ(Regsvr("/nonexistent/Nothing.so", &out), 0x7E);
    EXPECT_NE(out.find("cannot load"), std::string::npos);
    EXPECT_EQ(Regsvr(testsupport::BinPath("libplatform_base.so"), &out), 0x7F);
    EXPECT_NE(out.find("DllRegisterServer"), std::string::npos);
    EXPECT_EQ(Regsvr("", &out), 1);
}

// Both ProgIDs must lead to the same CLSID, while the way back from the CLSID gives the one with
// the version number.
TEST_F(SharedTypesTest, CreatesByClsidAndByProgId) {
    Register();
    CLSID byName{}, byVersion{};
    ASSERT_EQ(CLSIDFromProgID(L"SharedTypes.KRXEComMap", &byName), S_OK);
    ASSERT_EQ(CLSIDFromProgID(L"SharedTypes.KRXEComMap.1", &byVersion), S_OK);
    EXPECT_TRUE(IsEqualCLSID(byName, CLSID_KRXEMap));
    EXPECT_TRUE(IsEqualCLSID(byVersion, CLSID_KRXEMap));
    LPOLESTR progId = nullptr;
    ASSERT_EQ(ProgIDFromCLSID(CLSID_KRXEMap, &progId), S_OK);
    EXPECT_STREQ(progId, L"SharedTypes.KRXEComMap.1");
    free(progId);
    CComPtr<IKRXEMap> map;
    EXPECT_EQ(map.CoCreateInstance(byName, nullptr, CLSCTX_ALL), S_OK);
    CComPtr<IDispatch> disp;
    // The map is a dual interface, so the object must also answer for IDispatch.
    EXPECT_EQ(map.QueryInterface(&disp.p), S_OK);
    EXPECT_EQ(CLSIDFromProgID(L"SharedTypes.Nothing", &byName), CO_E_CLASSSTRING);
}

CComVariant Str(const wchar_t* s) {
    return CComVariant(s);
}
CComVariant Int(LONG n) {
    return CComVariant(n);
}
// A VARIANT the caller owns (to be cleared), moved out of an owner.
VARIANT Take(CComVariant v) {
    // This copies the plain structure, so for a moment out and v point to the same string.
    VARIANT out = v;
    // VariantInit marks v as empty without freeing anything. Otherwise v's destructor would free
    // the string that out now owns.
    VariantInit(&v);
    return out;
}

// Follows one map through adding, reading, replacing and listing, with the error for each kind of
// bad call. The steps build on each other, so the counts depend on their order.
TEST_F(SharedTypesTest, MapKeysOrderAndErrors) {
    Register();
    CComPtr<IKRXEMap> map = NewMap();
    ASSERT_TRUE(map);
    EXPECT_EQ(map->Add(Str(L"a"), Int(1)), S_OK);
    EXPECT_EQ(map->Add(Str(L"A"), Int(2)), S_OK); // keys are case-sensitive
    EXPECT_EQ(map->Add(Str(L"a"), Int(3)), E_FAIL);
    EXPECT_EQ(map->Add(Int(5), Str(L"five")), S_OK);
    EXPECT_EQ(map->Add(Str(L"5"), Str(L"again")), E_FAIL); // 5 and "5" name one key
    LONG count = 0;
    EXPECT_EQ(map->get_Count(&count), S_OK);
    EXPECT_EQ(count, 3);

    CComVariant v;
    EXPECT_EQ(map->get_Item(Str(L"a"), &v), S_OK);
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, 1); // the first value stays
    EXPECT_EQ(map->get_Item(Str(L"missing"), &v), E_FAIL);
    EXPECT_EQ(map->get_Item(Str(L"a"), nullptr), E_POINTER);
    EXPECT_EQ(map->get_Count(nullptr), E_POINTER);

    EXPECT_EQ(map->put_Item(Str(L"a"), Int(10)), S_OK); // replaces
    EXPECT_EQ(map->put_Item(Str(L"b"), Int(20)), S_OK); // adds
    EXPECT_EQ(map->get_Count(&count), S_OK);
    // There were three keys, a, A and 5. Putting a replaced a value and putting b added a key,
    // which makes four.
    EXPECT_EQ(count, 4);

    // Entries in key order, 0-based.
    std::vector<std::wstring> keys;
    for (LONG i = 0; i < count; ++i) {
        CComVariant k, val;
        ASSERT_EQ(map->GetByIndex(i, &k, &val), S_OK);
        ASSERT_EQ(k.vt, VT_BSTR);
        keys.push_back(k.bstrVal);
    }
    // Each key must sort strictly before the next, which shows both the order and the absence of
    // duplicates. Comparing neighbours avoids writing down an order that depends on the user's
    // locale.
    for (size_t i = 1; i < keys.size(); ++i)
        EXPECT_EQ(
            VarBstrCmp(CComBSTR(keys[i - 1].c_str()), CComBSTR(keys[i].c_str()), LOCALE_USER_DEFAULT, 0),
            VARCMP_LT);
    CComVariant k, val;
    EXPECT_EQ(map->GetByIndex(count, &k, &val), E_INVALIDARG);
    EXPECT_EQ(map->GetByIndex(-1, &k, &val), E_INVALIDARG);

    // An object without a default value cannot become a key.
    CComVariant object;
    object.vt = VT_UNKNOWN;
    object.punkVal = map;
    // The variant's destructor releases the pointer it holds, so the raw assignment above needs a
    // reference of its own.
    map->AddRef();
    EXPECT_TRUE(FAILED(map->get_Item(object, &v)));
    // E_FAIL is the answer for a missing key. A failed conversion must pass on its own error, so
    // that the two can be told apart.
    EXPECT_NE(map->get_Item(object, &v), E_FAIL);
    EXPECT_TRUE(FAILED(map->put_Item(object, Int(1))));
    EXPECT_EQ(map->get_Count(&count), S_OK);
    // The failed put must not have left an entry behind.
    EXPECT_EQ(count, 4);
}

// The keys 1, 2 and 3 are strings that look like positions, so removing by the wrong rule would
// take the wrong entry or give another result. The steps run on one map, and each position counts
// in what the earlier steps left.
TEST_F(SharedTypesTest, RemoveByPositionOrByKey) {
    Register();
    CComPtr<IKRXEMap> map = NewMap();
    for (const wchar_t* key : {L"1", L"2", L"3", L"x"})
        ASSERT_EQ(map->Add(Str(key), Str(key)), S_OK);
    LONG count = 0;
    struct Step {
        CComVariant index;
        HRESULT expected;
        const wchar_t* gone; // key that must be missing afterwards
    };
    // The first three are refused: 0 lies below the first position, 5 is above the four entries,
    // and -1 turns into 4294967295. Removing "3" leaves 1, 2, x; position 3 then takes x, and
    // position 1 takes 1, so only 2 remains.
    Step steps[] = {
        {Int(0), E_INVALIDARG, nullptr},
        {Int(5), E_INVALIDARG, nullptr},
        {Int(-1), E_INVALIDARG, nullptr},
        {Str(L"3"), S_OK, L"3"}, // by key, not the third entry
        {Int(3), S_OK, L"x"},    // the last of 1, 2, x
        {Str(L"missing"), E_FAIL, nullptr},
        {Int(1), S_OK, L"1"},
    };
    for (Step& s : steps) {
        EXPECT_EQ(map->Remove(s.index), s.expected);
        // Steps that are expected to fail name no key, as nothing may have been removed.
        if (s.gone) {
            CComVariant v;
            EXPECT_EQ(map->get_Item(Str(s.gone), &v), E_FAIL);
        }
    }
    EXPECT_EQ(map->get_Count(&count), S_OK);
    EXPECT_EQ(count, 1);
    CComVariant k, v;
    EXPECT_EQ(map->Clear(), S_OK);
    // GetByIndex counts from 0, unlike Remove, so in an empty map even 0 is out of range.
    EXPECT_EQ(map->GetByIndex(0, &k, &v), E_INVALIDARG);
}

TEST_F(SharedTypesTest, EnumeratorKeepsItsSnapshot) {
    Register();
    CComPtr<IKRXEMap> map = NewMap();
    // The keys are added in reverse, so that the enumerator's key order differs from the order of
    // insertion.
    ASSERT_EQ(map->Add(Str(L"b"), Int(2)), S_OK);
    ASSERT_EQ(map->Add(Str(L"a"), Int(1)), S_OK);
    CComPtr<IUnknown> unk;
    ASSERT_EQ(map->get__NewEnum(&unk), S_OK);
    EXPECT_EQ(map->get__NewEnum(nullptr), E_POINTER);
    // The map is emptied before the first value is read; the enumerator must still give both from
    // its own copies.
    ASSERT_EQ(map->Clear(), S_OK);
    CComPtr<IEnumVARIANT> e;
    ASSERT_EQ(unk.QueryInterface(&e.p), S_OK);
    VARIANT items[3];
    ULONG fetched = 0;
    // Three are asked for and two exist, so the call succeeds with S_FALSE. The third slot is
    // never written, which is why only two are cleared below.
    EXPECT_EQ(e->Next(3, items, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(items[0].lVal, 1); // values in key order
    EXPECT_EQ(items[1].lVal, 2);
    VariantClear(&items[0]);
    VariantClear(&items[1]);
}

TEST_F(SharedTypesTest, MapAnswersThroughIDispatch) {
    Register();
    CComPtr<IKRXEMap> map = NewMap();
    CComPtr<IDispatch> disp;
    ASSERT_EQ(map.QueryInterface(&disp.p), S_OK);
    UINT n = 0;
    EXPECT_EQ(disp->GetTypeInfoCount(&n), S_OK);
    EXPECT_EQ(n, 1u);

    // The odd capitals check that names are looked up without regard to case.
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"aDD")};
    DISPID addId = 0;
    ASSERT_EQ(disp->GetIDsOfNames(IID_NULL, names, 1, 0, &addId), S_OK);
    LPOLESTR bad[] = {const_cast<LPOLESTR>(L"Nope")};
    DISPID badId = 0;
    EXPECT_EQ(disp->GetIDsOfNames(IID_NULL, bad, 1, 0, &badId), DISP_E_UNKNOWNNAME);

    VARIANT args[2];
    args[1] = Take(Str(L"k")); // arguments go last to first
    args[0] = Take(Int(7));
    DISPPARAMS dp{args, nullptr, 2, 0};
    // The same call is made three times. The first adds the key k and the next two meet a
    // duplicate: without an EXCEPINFO the method's own E_FAIL comes back, with one the result is
    // DISP_E_EXCEPTION and E_FAIL moves into scode.
    EXPECT_EQ(disp->Invoke(addId, IID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(disp->Invoke(addId, IID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr), E_FAIL);
    EXCEPINFO ei{};
    EXPECT_EQ(disp->Invoke(addId, IID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, &ei, nullptr),
              DISP_E_EXCEPTION);
    EXPECT_EQ(ei.scode, E_FAIL);
    VariantClear(&args[0]);
    VariantClear(&args[1]);

    const InterfaceDesc& desc = InterfaceInfo<IKRXEMap>::Desc();
    // The indexes follow the interface's method order, starting at 0 with get__NewEnum: 1 is
    // get_Item, 3 is get_Count, and 6, used further down, is GetByIndex.
    DISPID itemId = desc.methods[1].dispid, countId = desc.methods[3].dispid;
    CComVariant result;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(disp->Invoke(countId, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 1);

    VARIANT key = Take(Str(L"k"));
    DISPPARAMS one{&key, nullptr, 1, 0};
    result.Clear();
    EXPECT_EQ(disp->Invoke(itemId, IID_NULL, 0, DISPATCH_PROPERTYGET, &one, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(result.lVal, 7);

    // Item put: value in rgvarg[0] named DISPID_PROPERTYPUT.
    VARIANT putArgs[2];
    putArgs[0] = Take(Int(8));
    // A plain copy that shares key's string. Only key is cleared, at the end of the test, so the
    // string is freed once.
    putArgs[1] = key;
    DISPID named = DISPID_PROPERTYPUT;
    // Two arguments, one of them named. Named arguments come first in the array, so the new value
    // is in putArgs[0] and the key in putArgs[1].
    DISPPARAMS put{putArgs, &named, 2, 1};
    EXPECT_EQ(disp->Invoke(itemId, IID_NULL, 0, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr, nullptr), S_OK);
    LONG count = 0;
    CComVariant direct;
    EXPECT_EQ(map->get_Item(Str(L"k"), &direct), S_OK);
    EXPECT_EQ(direct.lVal, 8);
    EXPECT_EQ(map->get_Count(&count), S_OK);
    EXPECT_EQ(count, 1);

    // GetByIndex through dispatch writes back into byref arguments.
    CComVariant outKey, outVal;
    VARIANT gb[3];
    gb[2].vt = VT_BSTR;
    // Index is the first parameter and so the last element. Its text "0" has to be converted to a
    // LONG before the method can run.
    gb[2].bstrVal = SysAllocString(L"0"); // converted to long
    gb[1].vt = VT_BYREF | VT_VARIANT;
    gb[1].pvarVal = &outKey;
    gb[0].vt = VT_BYREF | VT_VARIANT;
    gb[0].pvarVal = &outVal;
    DISPPARAMS gbp{gb, nullptr, 3, 0};
    EXPECT_EQ(
        disp->Invoke(desc.methods[6].dispid, IID_NULL, 0, DISPATCH_METHOD, &gbp, nullptr, nullptr, nullptr),
        S_OK);
    EXPECT_EQ(std::wstring(outKey.bstrVal), L"k");
    EXPECT_EQ(outVal.lVal, 8);
    // Only this string belongs to the array. The other two elements point to outKey and outVal,
    // which free their own content.
    SysFreeString(gb[2].bstrVal);

    // Faults of the call itself.
    struct Fault {
        DISPID id;
        WORD flags;
        UINT args;
        HRESULT expected;
    } faults[] = {
        {countId, DISPATCH_PROPERTYGET, 1, DISP_E_BADPARAMCOUNT},
        {itemId, DISPATCH_PROPERTYGET, 0, DISP_E_BADPARAMCOUNT},
        {0x6002FFFF, DISPATCH_METHOD, 0, DISP_E_MEMBERNOTFOUND},
        {countId, DISPATCH_PROPERTYPUT, 1, DISP_E_MEMBERNOTFOUND},
    };
    for (const Fault& f : faults) {
        VARIANT a = Take(Str(L"k"));
        // The array always holds one variant, but f.args tells Invoke how many to look at, so 0
        // means that none is passed.
        DISPPARAMS p{&a, nullptr, f.args, 0};
        CComVariant r;
        EXPECT_EQ(disp->Invoke(f.id, IID_NULL, 0, f.flags, &p, &r, nullptr, nullptr), f.expected) << f.id;
        VariantClear(&a);
    }
    VARIANT notLong = Take(Str(L"abc"));
    VARIANT gbBad[3] = {};
    gbBad[2] = notLong;
    gbBad[1].vt = VT_BYREF | VT_VARIANT;
    gbBad[1].pvarVal = &outKey;
    gbBad[0].vt = VT_BYREF | VT_VARIANT;
    gbBad[0].pvarVal = &outVal;
    DISPPARAMS badp{gbBad, nullptr, 3, 0};
    // Starts at a value that cannot be an index here, so the check below proves that Invoke wrote
    // to it.
    UINT argErr = 99;
    EXPECT_EQ(
        disp->Invoke(desc.methods[6].dispid, IID_NULL, 0, DISPATCH_METHOD, &badp, nullptr, nullptr, &argErr),
        DISP_E_TYPEMISMATCH);
    // The error gives a place in the argument array, not in the parameter list: element 2 of three
    // is Index, the first parameter, whose "abc" is not a number.
    EXPECT_EQ(argErr, 2u);
    // gbBad[2] shares this string, so clearing notLong alone frees it.
    VariantClear(&notLong);
    VariantClear(&key);
}

// Small implementations of the library's dual interfaces, answering one call.
template <class Itf> class CDual : public CComObjectRootEx<CComMultiThreadModel>, public IDispatchImpl<Itf> {
public:
    BEGIN_COM_MAP(CDual)
    COM_INTERFACE_ENTRY(Itf)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()
    std::wstring last;
    int calls = 0;
    // Keeps the text and counts the call, so a test can see that a call arrived and what it
    // carried. A null BSTR, which stands for an empty string, is stored as empty text.
    HRESULT Record(const wchar_t* text) {
        last = text ? text : L"";
        ++calls;
        return S_OK;
    }
};

class CInit : public CDual<IKRXEInitialize> {
public:
    HRESULT STDMETHODCALLTYPE Initialize(BSTR app) override { return Record(app); }
};
class CMaint : public CDual<IKRXMaintenance> {
public:
    HRESULT STDMETHODCALLTYPE Start(BSTR app) override { return Record(app); }
};
class CShut : public CDual<IKRXEShutdown> {
public:
    HRESULT STDMETHODCALLTYPE Shutdown() override { return Record(L"shutdown"); }
};
class CWatch : public CDual<IUpdaterWatcher> {
public:
    // Gives the caller a new array of two variants, which the caller has to destroy.
    HRESULT STDMETHODCALLTYPE GetProductInfo(SAFEARRAY** psa) override {
        *psa = SafeArrayCreateVector(VT_VARIANT, 0, 2);
        return Record(L"info");
    }
};
class CHost : public CDual<IKREHost> {
public:
    // Hands out the object itself with a reference added, which the caller must release.
    HRESULT STDMETHODCALLTYPE GetInterface(BSTR id, IUnknown** pp) override {
        *pp = this->GetUnknown();
        (*pp)->AddRef();
        return Record(id);
    }
    HRESULT STDMETHODCALLTYPE ReloadComponent(BSTR id) override { return Record(id); }
};
class CNotify : public CDual<IMailNotifier> {
public:
    HRESULT STDMETHODCALLTYPE SendSimpleMessage(BSTR to, BSTR subject, BSTR body) override {
        return Record((std::wstring(to) + L"|" + subject + L"|" + body).c_str());
    }
    // No test calls this; it is here because the class could not be created with a pure virtual
    // method left over.
    HRESULT STDMETHODCALLTYPE SendSimpleAttachMessage(BSTR, BSTR, BSTR, SAFEARRAY*) override {
        return E_NOTIMPL;
    }
};

// Calls the first method through the vtable and then through Invoke with 0x60020000.
template <class C, class Call>
void SameThroughBothRoads(Call viaVtable, std::vector<CComVariant> args, const std::wstring& expectLast) {
    // CreateInstance returns the object with no references, so the AddRef below is needed before
    // QueryInterface and Release may be used on it.
    CComObject<C>* obj = nullptr;
    ASSERT_EQ(CComObject<C>::CreateInstance(&obj), S_OK);
    obj->AddRef();
    ASSERT_EQ(viaVtable(obj), S_OK);
    EXPECT_EQ(obj->calls, 1);
    EXPECT_EQ(obj->last, expectLast);
    // Invoke wants the arguments last to first. The elements are plain copies that own nothing;
    // args keeps the strings and must outlive the call.
    std::vector<VARIANT> rev(args.rbegin(), args.rend());
    DISPPARAMS dp{rev.empty() ? nullptr : rev.data(), nullptr, UINT(rev.size()), 0};
    CComVariant result;
    IDispatch* disp = nullptr;
    ASSERT_EQ(obj->QueryInterface(IID_IDispatch, (void**)&disp), S_OK);
    EXPECT_EQ(disp->Invoke(0x60020000, IID_NULL, 0, DISPATCH_METHOD, &dp, &result, nullptr, nullptr), S_OK);
    // A count of 2 shows that Invoke reached the method again; the text alone could be left from
    // the first call.
    EXPECT_EQ(obj->calls, 2);
    EXPECT_EQ(obj->last, expectLast);
    disp->Release();
    obj->Release();
}

TEST(SharedTypesLib, DualInterfacesAnswerTheSameCallThroughVtableAndDispatch) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CComBSTR app(L"Kyrix");
    SameThroughBothRoads<CInit>([&](CInit* o) { return o->Initialize(app); }, {CComVariant(L"Kyrix")},
                                L"Kyrix");
    SameThroughBothRoads<CMaint>([&](CMaint* o) { return o->Start(app); }, {CComVariant(L"Kyrix")}, L"Kyrix");
    SameThroughBothRoads<CShut>([&](CShut* o) { return o->Shutdown(); }, {}, L"shutdown");
    SAFEARRAY* info = nullptr;
    CComVariant infoRef;
    infoRef.vt = VT_BYREF | VT_ARRAY | VT_VARIANT; // an [out] that is not a retval comes byref
    infoRef.pparray = &info;
    // The direct call uses and destroys an array of its own. The call through Invoke writes its
    // array into info, by way of infoRef, and the test destroys that one afterwards.
    SameThroughBothRoads<CWatch>(
        [&](CWatch* o) {
            SAFEARRAY* psa = nullptr;
            HRESULT hr = o->GetProductInfo(&psa);
            SafeArrayDestroy(psa);
            return hr;
        },
        {infoRef}, L"info");
    ASSERT_NE(info, nullptr);
    SafeArrayDestroy(info);
    SameThroughBothRoads<CNotify>(
        [&](CNotify* o) { return o->SendSimpleMessage(CComBSTR(L"to"), CComBSTR(L"s"), CComBSTR(L"b")); },
        {CComVariant(L"to"), CComVariant(L"s"), CComVariant(L"b")}, L"to|s|b");

    // GetInterface has an [out] IUnknown** that is not a retval: through Invoke the
    // caller passes a byref.
    CComObject<CHost>* host = nullptr;
    ASSERT_EQ(CComObject<CHost>::CreateInstance(&host), S_OK);
    host->AddRef();
    CComPtr<IUnknown> got;
    VARIANT a[2];
    a[1] = Take(CComVariant(L"{cid}"));
    a[0].vt = VT_BYREF | VT_UNKNOWN;
    // The method writes a pointer that already carries a reference straight into got, which then
    // owns it.
    a[0].ppunkVal = &got.p;
    DISPPARAMS dp{a, nullptr, 2, 0};
    EXPECT_EQ(host->Invoke(0x60020000, IID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(host->last, L"{cid}");
    EXPECT_TRUE(got.p == host->GetUnknown());
    VariantClear(&a[1]);
    // Released by hand, since got's destructor would run only after CoUninitialize at the end of
    // the test.
    got.Release();
    host->Release();

    for (const InterfaceDesc* d :
         {&InterfaceInfo<IKRXEInitialize>::Desc(), &InterfaceInfo<IKRXMaintenance>::Desc(),
          &InterfaceInfo<IKRXEShutdown>::Desc(), &InterfaceInfo<IUpdaterWatcher>::Desc(),
          &InterfaceInfo<IKREHost>::Desc(), &InterfaceInfo<IMailNotifier>::Desc()}) {
        EXPECT_EQ(d->methods[0].dispid, 0x60020000);
        // Slots count from 0: IUnknown takes 0 to 2 and IDispatch 3 to 6, so the first method of a
        // dual interface is in slot 7.
        EXPECT_EQ(d->methods[0].slot, 7u);
        EXPECT_TRUE(d->flags & ITF_DUAL);
    }
    CoUninitialize();
}

// Implements a custom interface and leaves IDispatch out of its COM map, so a query for it has to
// fail.
class CScanner : public CComObjectRootEx<CComMultiThreadModel>, public IStreamScanner {
public:
    BEGIN_COM_MAP(CScanner)
    COM_INTERFACE_ENTRY(IStreamScanner)
    END_COM_MAP()
    HRESULT STDMETHODCALLTYPE BeginVirusScan(IKRXVirusScanAgent*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE BeginSpamCheck(IKRXSpamScanAgent*) override { return S_OK; }
};

TEST(SharedTypesLib, CustomInterfacesHaveNoDispatch) {
    for (const InterfaceDesc* d :
         {&InterfaceInfo<IStreamScanner>::Desc(), &InterfaceInfo<IKRXScanAgent>::Desc(),
          &InterfaceInfo<IKRXVirusScanAgent>::Desc(), &InterfaceInfo<IKRXSpamScanAgent>::Desc()}) {
        EXPECT_EQ(d->flags & (ITF_DUAL | ITF_DISPATCH_BASED), 0u);
        EXPECT_TRUE(d->flags & ITF_OLEAUTOMATION);
    }
    // IUnknown fills slots 0 to 2, so a first slot of 5 means that two inherited methods lie
    // between. The third method of the spam agent, in slot 7, fits the same start: 5 + 2.
    EXPECT_EQ(InterfaceInfo<IKRXVirusScanAgent>::Desc().firstSlot, 5u);
    EXPECT_EQ(InterfaceInfo<IKRXSpamScanAgent>::Desc().methods[2].slot, 7u);
    CComObject<CScanner>* obj = nullptr;
    // The object is built directly and not through CoCreateInstance, so this test neither
    // registers the library nor initialises COM.
    ASSERT_EQ(CComObject<CScanner>::CreateInstance(&obj), S_OK);
    obj->AddRef();
    void* p = nullptr;
    EXPECT_EQ(obj->QueryInterface(IID_IDispatch, &p), E_NOINTERFACE);
    obj->Release();
}

} // namespace
