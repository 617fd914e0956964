// The settings component as its clients see it: created by CLSID after the machine's
// installation data is applied and the modules are registered.
#include "Common/Settings/SettingNames.h"
#include "directorylink/DirectoryLink.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/com/Atl.h"
#include "platform/registry/Registry.h"
#include "settings/ConfMirror/ConfMirror.h"
#include "settings/ConfStore/ConfStore.h"
#include "testsupport/RegistryValues.h"
#include "testsupport/InstallMachine.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

STRATA_EXE_MODULE(_AtlModule)

namespace {

const std::wstring kApp = SettingNames::AppRoot;
const std::wstring kSuite = SettingNames::SuiteRoot;
const std::wstring kCode = SettingNames::ProtectedAccessCode;

using testsupport::Eventually;
using testsupport::SetNumber;
using testsupport::SetRaw;
using testsupport::SetText;

// Gives a visible marker for another type or a null text, so a wrong result shows up as a failed
// comparison instead of a null dereference.
std::wstring Text(const VARIANT& v) {
    return v.vt == VT_BSTR && v.bstrVal ? std::wstring(v.bstrVal) : std::wstring(L"<not a text>");
}

// A directory of a few groups, served under CID_DIRECTORY_LINK.
// {0D7A1C55-3E4B-4F60-8A19-6C2B5E7D9F01}
STRATA_DEFINE_GUID(CLSID_TestDirectory, 0x0D7A1C55, 0x3E4B, 0x4F60, 0x8A, 0x19, 0x6C, 0x2B, 0x5E, 0x7D, 0x9F,
                   0x01);

// The contents of the fake directory, held in one global because COM creates the objects that read
// it. A test fills it before the component asks. Nothing here resets it, so entries stay for later
// tests in the same process.
struct Directory {
    // group GUID -> attribute -> value
    std::map<std::wstring, std::map<std::wstring, CComVariant>> objects;
    // (address, group distinguished name) pairs that are members
    std::set<std::pair<std::wstring, std::wstring>> members;
    // Raised by GetAttrByGUID and IsObjectInGroup, the two lookups that have an answer. Comparing
    // it before and after a call shows whether the directory was asked.
    int calls = 0;
};
Directory g_directory;

class CTestDirectory : public CComObjectRootEx<CComMultiThreadModel>,
                       public CComCoClass<CTestDirectory, &CLSID_TestDirectory>,
                       public IDispatchImpl<IDirectoryLink> {
public:
    BEGIN_COM_MAP(CTestDirectory)
    COM_INTERFACE_ENTRY(IDirectoryLink)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    HRESULT STDMETHODCALLTYPE GetAttrByGUID(BSTR guid, BSTR attr, VARIANT* out) override {
        // The two failures differ: an unknown GUID gives 0x80072030, a known object without the
        // attribute gives 0x8000500D. Both keys are compared with their letter case.
        ++g_directory.calls;
        auto o = g_directory.objects.find(guid);
        if (o == g_directory.objects.end())
            return HRESULT(0x80072030); // no such object
        auto a = o->second.find(attr);
        if (a == o->second.end())
            return E_ADS_PROPERTY_NOT_FOUND_ERROR;
        // VariantCopy duplicates texts and arrays, so the caller may clear its result without
        // damaging the stored attribute.
        return VariantCopy(out, &a->second);
    }
    // Membership is reported in *result; the HRESULT is S_OK either way. The pair must equal a
    // stored one exactly, letter case included, so the address has to arrive spelled as the test
    // inserted it.
    HRESULT STDMETHODCALLTYPE IsObjectInGroup(BSTR value, BSTR groupDn, INT* result) override {
        ++g_directory.calls;
        *result = g_directory.members.count({value, groupDn}) ? 1 : 0;
        return S_OK;
    }
    // This and the remaining lookups fail without touching their outputs; the group tests here
    // pass without them.
    HRESULT STDMETHODCALLTYPE GetTokenGroupsByEmail(BSTR, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSIDByGUID(BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetEmailByLEDN(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SimpleResolveObject(BSTR, BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetObjectGUID(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetGroupMembers(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetExchangeStoreNames(SAFEARRAY*, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetHomeServer(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetGroupList(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetGCServerName(BSTR*) override { return E_NOTIMPL; }

    static const HRESULT E_ADS_PROPERTY_NOT_FOUND_ERROR = HRESULT(0x8000500D);
};

// Has the signature CComClassFactory::Make expects of a creator, which lets the test register the
// class at run time.
HRESULT CreateTestDirectory(void* outer, REFIID riid, void** ppv) {
    return CComCreator<CComObject<CTestDirectory>>::CreateInstance(outer, riid, ppv);
}

// Every test starts from a freshly applied installation with COM running, but without a store. The
// tests call Create themselves, so they can first write registry values that the component should
// find when it starts.
class ConfStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        std::string out;
        ASSERT_TRUE(testsupport::InstallMachine(&out)) << out;
    }
    // The store has to go before CoUninitialize. Left to the member's destructor, it would be
    // released only after COM was shut down.
    void TearDown() override {
        store.Release();
        CoUninitialize();
    }
    void Create() { ASSERT_EQ(S_OK, store.CoCreateInstance(CLSID_ConfStore, nullptr, CLSCTX_INPROC_SERVER)); }
    HRESULT Get(const std::wstring& profile, const std::wstring& name, CComVariant* v) {
        return store->GetSetting(CComBSTR(profile), CComBSTR(name), v);
    }
    // The value is taken by copy because SetSetting needs an address; temporaries can then be
    // passed, and the variant's type reaches the component unchanged.
    HRESULT Set(const std::wstring& profile, const std::wstring& name, CComVariant v) {
        return store->SetSetting(CComBSTR(profile), CComBSTR(name), &v);
    }
    // -12345 stands for a failed read or a type other than VT_I4. A missing value therefore cannot
    // pass for a stored 0, which several tests expect.
    LONG Number(const std::wstring& profile, const std::wstring& name) {
        CComVariant v;
        return Get(profile, name, &v) == S_OK && v.vt == VT_I4 ? v.lVal : -12345;
    }
    // The priority starts at 77, a value no test expects, so a call that succeeds without setting
    // it is noticed. EXPECT is used because a fatal ASSERT cannot return from a function with a
    // result.
    std::pair<std::wstring, ULONG> Resolve(const std::wstring& email, const std::wstring& app = kApp) {
        CComBSTR profile;
        ULONG priority = 77;
        HRESULT hr = store->ResolveEmailToProfile(CComBSTR(app), CComBSTR(email), &profile, &priority);
        EXPECT_EQ(S_OK, hr);
        return {profile.m_str ? std::wstring(profile.m_str) : L"<null>", priority};
    }
    // Writes one group key straight to the registry, so the component needs a reload to see it.
    // The type decides which value name carries the condition: "Filter" for 1, "List" for 2 and 4,
    // "ObjectGUID" for 3.
    void Group(const std::wstring& name, DWORD type, const std::wstring& key, const std::wstring& value,
               const std::wstring& profile) {
        std::wstring k = kApp + L"\\Groups\\" + name;
        SetNumber(k, L"Type", type);
        SetText(k, key, value);
        SetText(k, L"Profile", profile);
    }
    // The priority belongs to the profile, not to the group, so it is stored under Profiles, and
    // groups naming the same profile share it.
    void Priority(const std::wstring& profile, DWORD priority) {
        SetNumber(kApp + L"\\Profiles\\" + profile, L"Priority", priority);
    }
    CComPtr<IConfStore> store;
};

TEST_F(ConfStoreTest, CreatedByClassAndProgIdAfterRegistration) {
    Create();
    CLSID clsid;
    ASSERT_EQ(S_OK, CLSIDFromProgID(L"ConfStore.ConfStoreObj", &clsid));
    EXPECT_TRUE(IsEqualGUID(clsid, CLSID_ConfStore));
    CComPtr<ISupportErrorInfo> info;
    ASSERT_EQ(S_OK, store.QueryInterface(&info.p));
    EXPECT_EQ(S_OK, info->InterfaceSupportsErrorInfo(IID_IConfStore));
    // The object implements ILocalizeSupport, as the query below shows, but declares rich error
    // information only for IConfStore.
    EXPECT_EQ(S_FALSE, info->InterfaceSupportsErrorInfo(IID_ILocalizeSupport));
    CComPtr<ILocalizeSupport> localize;
    EXPECT_EQ(S_OK, store.QueryInterface(&localize.p));
    CComPtr<IDispatch> dispatch;
    ASSERT_EQ(S_OK, store.QueryInterface(&dispatch.p));
    // The order is part of the check: the index is added to 0x60020000, so GetSetting must be
    // 0x60020000 and ReloadInternalCache 0x60020008. Scripts and late-bound clients depend on
    // these numbers, so new methods must not shift them.
    const wchar_t* names[] = {L"GetSetting",
                              L"SetSetting",
                              L"EnumValues",
                              L"LoadSettings",
                              L"ResolveEmailToProfile",
                              L"DeleteSettings",
                              L"PutProtectedText",
                              L"GetProtectedText",
                              L"ReloadInternalCache"};
    for (int i = 0; i < 9; ++i) {
        DISPID id = 0;
        // GetIDsOfNames takes an array of non-const names, hence the cast.
        LPOLESTR name = const_cast<LPOLESTR>(names[i]);
        ASSERT_EQ(S_OK, dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0, &id)) << names[i];
        EXPECT_EQ(0x60020000 + i, id) << names[i];
    }
    // The mirror is a separate class; creating it here checks that its registration was applied
    // too.
    CComPtr<IConfMirror> mirror;
    ASSERT_EQ(S_OK, mirror.CoCreateInstance(CLSID_ConfMirrorObj, nullptr, CLSCTX_INPROC_SERVER));
    CComVariant v;
    EXPECT_EQ(S_OK, mirror->GetValue(CComBSTR(kApp + L"\\Locale\\Name"), &v));
}

TEST_F(ConfStoreTest, ReadsComeFromTheCacheWithoutDefaultFallBack) {
    Create();
    // The setting name splits at its last backslash, so this reads value "File" in the key
    // Profiles\Default\Scanner\Actions below the application root.
    EXPECT_EQ(1, Number(kApp + L"$Default", L"Scanner\\Actions\\File"));
    CComVariant v;
    // Sales has no such value. Default does, as the line above shows, yet the read fails instead
    // of borrowing it.
    EXPECT_EQ(E_INVALIDARG, Get(kApp + L"$Sales", L"Scanner\\Actions\\File", &v));
    EXPECT_EQ(E_INVALIDARG, Get(kApp + L"$Default", L"scanner\\actions\\file", &v))
        << "the cache is case-sensitive";
    // An empty profile key addresses the suite root, where the component table lives.
    ASSERT_EQ(S_OK, Get(L"", std::wstring(L"Components\\{7E6B2FF8-E0E5-497c-88B2-85EABE54DC91}\\CLSID"), &v));
    EXPECT_EQ(L"{D3B0444E-8368-4B96-BE15-3AB9F873747E}", Text(v));
    // A key without "$" is used as the path itself, so this reads below the application root and
    // not below a profile.
    EXPECT_EQ(0, Number(kApp, L"Settings\\UseMultiplyProfiles"));
    EXPECT_EQ(E_POINTER,
              store->GetSetting(CComBSTR(kApp), CComBSTR(L"Settings\\UseMultiplyProfiles"), nullptr));
    // A NULL BSTR is an empty text: the suite root.
    v.Clear();
    EXPECT_EQ(S_OK, store->GetSetting(nullptr, CComBSTR(L"Settings\\WaitBeforeResolveAllProfiles"), &v));
}

TEST_F(ConfStoreTest, WritesReachReadersAfterTheReload) {
    Create();
    const std::wstring profile = kApp + L"$Default";
    ASSERT_EQ(S_OK, Set(profile, L"Spam\\Enabled", CComVariant(LONG(1))));
    // SetSetting returns before the cache is rebuilt, so the new value has to be polled for; an
    // immediate read could still see the old one.
    EXPECT_TRUE(Eventually([&] { return Number(profile, L"Spam\\Enabled") == 1; })) << "asynchronous reload";
    ASSERT_EQ(S_OK, Set(profile, L"Spam\\Enabled", CComVariant(LONG(0))));
    ASSERT_EQ(S_OK, store->ReloadInternalCache());
    EXPECT_EQ(0, Number(profile, L"Spam\\Enabled")) << "ReloadInternalCache rebuilds before it returns";

    // An unsigned number is stored as REG_DWORD and comes back as VT_I4. Number accepts only
    // VT_I4, so the 9 read below checks the conversion as well.
    CComVariant unsignedValue;
    unsignedValue.vt = VT_UI4;
    unsignedValue.ulVal = 9;
    ASSERT_EQ(S_OK, Set(profile, L"Spam\\Flags", unsignedValue));
    CComVariant real;
    real.vt = VT_R8;
    real.dblVal = 1.5;
    // A double has no registry form here and is refused. The later read of 9 shows that the
    // refused write left the earlier value in place.
    EXPECT_EQ(HRESULT(0x8007065E), Set(profile, L"Spam\\Flags", real));
    ASSERT_EQ(S_OK, store->ReloadInternalCache());
    EXPECT_EQ(9, Number(profile, L"Spam\\Flags"));

    // Raw keys for writes only, and only inside the settings roots.
    ASSERT_EQ(S_OK, Set(L"$RawRegKey$", kApp + L"\\Profiles\\GlobalBWLEnabled", CComVariant(LONG(1))));
    EXPECT_EQ(E_ACCESSDENIED, Set(L"$RAWREGKEY$", L"SOFTWARE\\Other\\Value", CComVariant(LONG(1))));
    ASSERT_EQ(S_OK, store->ReloadInternalCache());
    // The raw path was split at its last backslash, so the value written there is reachable
    // through an ordinary key: path Profiles, name GlobalBWLEnabled.
    EXPECT_EQ(1, Number(kApp + L"\\Profiles", L"GlobalBWLEnabled"));
}

TEST_F(ConfStoreTest, ChangesByAnotherProcessAreServed) {
    Create();
    // The change is made by a separate program, and no reload is requested. It can reach readers
    // only if the component notices registry changes itself.
    std::string command = testsupport::BinPath("reg") + " add \"HKLM\\" + platform::ToUtf8(kApp) +
                          "\\Profiles\\Default\\Spam\" /v Enabled /t REG_DWORD /d 5 /f";
    std::string out;
    ASSERT_EQ(0, testsupport::RunCommand(command, &out)) << out;
    EXPECT_TRUE(Eventually([&] { return Number(kApp + L"$Default", L"Spam\\Enabled") == 5; }));
    // An import re-creates the application root; the cache keeps watching it.
    ASSERT_EQ(0,
              testsupport::RunCommand(
                  testsupport::BinPath("reg") + " delete \"HKLM\\" + platform::ToUtf8(kApp) + "\" /f", &out))
        << out;
    ASSERT_TRUE(testsupport::InstallMachine(&out)) << out;
    // The fresh installation brings the value back from 5 to 0, so seeing 0 means the cache has
    // followed the deletion and re-creation.
    EXPECT_TRUE(Eventually([&] { return Number(kApp + L"$Default", L"Spam\\Enabled") == 0; }));
    // Repeating the outside change checks that the re-created key is watched as well, not just
    // read once.
    ASSERT_EQ(0, testsupport::RunCommand(command, &out)) << out;
    EXPECT_TRUE(Eventually([&] { return Number(kApp + L"$Default", L"Spam\\Enabled") == 5; }));
}

TEST_F(ConfStoreTest, EnumValuesLoadSettingsAndDeleteSettings) {
    Create();
    SAFEARRAY* list = nullptr;
    ASSERT_EQ(S_OK, store->EnumValues(CComBSTR(kApp + L"$Default"), CComBSTR(L"Scanner\\Actions"), &list));
    LONG hi = -1;
    // The arrays count from 0, so the upper bound is one less than the number of entries: 6 means
    // seven actions. Starting at -1 makes a failed query differ from a one-entry array.
    SafeArrayGetUBound(list, 1, &hi);
    EXPECT_EQ(6, hi);
    // The caller owns the returned array. The pointer is cleared afterwards so that the next call
    // does not start with a destroyed array.
    SafeArrayDestroy(list);
    list = nullptr;
    ASSERT_EQ(S_OK, store->LoadSettings(CComBSTR(kApp + L"$Default"), CComBSTR(L"Spam\\Categories"), &list));
    SafeArrayGetUBound(list, 1, &hi);
    EXPECT_EQ(2, hi); // the three categories the console edits
    SafeArrayDestroy(list);
    list = nullptr;
    EXPECT_EQ(E_INVALIDARG, store->EnumValues(CComBSTR(kApp + L"$Sales"), CComBSTR(L"Scanner"), &list));

    EXPECT_EQ(S_OK, store->DeleteSettings(CComBSTR(kApp + L"\\Profiles\\Default\\Spam\\Categories")));
    // Deleting a key that does not exist still gives S_OK, because registry failures are only
    // logged; only a path outside the roots is reported to the caller.
    EXPECT_EQ(S_OK, store->DeleteSettings(CComBSTR(kApp + L"\\NoSuchKey")));
    EXPECT_EQ(E_ACCESSDENIED, store->DeleteSettings(CComBSTR(L"SOFTWARE\\Classes")));
    // Reads are served from the cache, so the deletion has to be loaded before the missing key can
    // show as E_INVALIDARG.
    ASSERT_EQ(S_OK, store->ReloadInternalCache());
    EXPECT_EQ(E_INVALIDARG,
              store->LoadSettings(CComBSTR(kApp + L"$Default"), CComBSTR(L"Spam\\Categories"), &list));
}

TEST_F(ConfStoreTest, ProtectedTextsRoundTripOnlyWithTheCodeAndTheMachineKey) {
    Create();
    const std::wstring profile = kApp;
    struct Case {
        std::wstring text, expected;
    };
    // The third text is built with an explicit length of 12 (6 + 1 + 5) to keep its embedded null;
    // what comes back ends before that null. The 3000 letters must stay last, because the check of
    // the stored bytes below looks for them.
    const Case cases[] = {
        {L"s3cret", L"s3cret"},
        {L"", L""},
        {std::wstring(L"before\0after", 12), L"before"},
        {std::wstring(3000, L'p'), std::wstring(3000, L'p')},
    };
    // Each round overwrites the same value and reloads before reading, so a text left over from
    // the previous round would be caught.
    for (const Case& c : cases) {
        CComBSTR text(c.text);
        ASSERT_EQ(S_OK, store->PutProtectedText(CComBSTR(profile), CComBSTR(L"ServiceAccount\\Password"),
                                                CComBSTR(kCode), text));
        ASSERT_EQ(S_OK, store->ReloadInternalCache());
        CComBSTR back;
        ASSERT_EQ(S_OK, store->GetProtectedText(CComBSTR(profile), CComBSTR(L"ServiceAccount\\Password"),
                                                CComBSTR(kCode), &back));
        // The length is taken from the BSTR, so extra characters after a null would fail the
        // comparison. A null result counts as an empty text.
        EXPECT_EQ(c.expected, std::wstring(back.m_str ? back.m_str : L"", back.Length()));
    }
    // Stored binary, not in clear.
    HKEY k = nullptr;
    // Reads through the plain registry functions, past the component, to see the form in which the
    // last text was really stored.
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kApp + L"\\ServiceAccount").c_str(), 0, KEY_READ, &k));
    DWORD type = 0, size = 0;
    // The first query passes no buffer and only obtains the size; the second one fills the data.
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(k, L"Password", nullptr, &type, nullptr, &size));
    std::vector<BYTE> data(size);
    RegQueryValueExW(k, L"Password", nullptr, &type, data.data(), &size);
    RegCloseKey(k);
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), type);
    std::string raw(data.begin(), data.end());
    EXPECT_EQ(std::string::npos, raw.find("pppp"));
    // The search above covers one-byte characters, this one UTF-16LE. The length 4 is needed
    // because the string would otherwise end at its first zero byte.
    EXPECT_EQ(std::string::npos, raw.find(std::string("p\0p\0", 4)));

    // The code is compared whole and with its letter case.
    std::wstring lower = kCode;
    // This makes a different code only because the real one contains capital letters; with a code
    // in small letters alone, the refusal expected below would not come.
    for (wchar_t& c : lower)
        c = static_cast<wchar_t>(towlower(c));
    // Filled beforehand so that a failing call which writes its output is noticed. The same
    // variable serves all the failing calls below.
    CComBSTR untouched(L"unchanged");
    EXPECT_EQ(E_ACCESSDENIED,
              store->GetProtectedText(CComBSTR(profile), CComBSTR(L"ServiceAccount\\Password"),
                                      CComBSTR(lower), &untouched));
    EXPECT_EQ(L"unchanged", std::wstring(untouched.m_str));
    EXPECT_EQ(E_ACCESSDENIED, store->PutProtectedText(CComBSTR(profile), CComBSTR(L"ServiceAccount\\Other"),
                                                      nullptr, CComBSTR(L"x")));
    // With the right code but nothing stored, the answer is E_INVALIDARG, which keeps a missing
    // value distinct from a refused code.
    EXPECT_EQ(E_INVALIDARG, store->GetProtectedText(CComBSTR(profile), CComBSTR(L"ServiceAccount\\Never"),
                                                    CComBSTR(kCode), &untouched));
    // A text value where a protected text belongs fails without touching the output.
    EXPECT_NE(S_OK, store->GetProtectedText(CComBSTR(profile), CComBSTR(L"ServiceAccount\\User"),
                                            CComBSTR(kCode), &untouched));
    EXPECT_EQ(L"unchanged", std::wstring(untouched.m_str));

    // Another machine's key cannot read the blob.
    std::string keyFile = platform::MachinePath("keys/machine.key");
    // The temporary stream closes at the end of the statement, so the new key is on disk before
    // the next call. The same store object must then fail with 0x8007000D, without being
    // re-created or reloaded.
    std::ofstream(keyFile, std::ios::binary | std::ios::trunc) << std::string(32, 'K');
    EXPECT_EQ(HRESULT(0x8007000D),
              store->GetProtectedText(CComBSTR(profile), CComBSTR(L"ServiceAccount\\Password"),
                                      CComBSTR(kCode), &untouched));
    EXPECT_EQ(L"unchanged", std::wstring(untouched.m_str));
}

TEST_F(ConfStoreTest, AddressesResolveToTheHighestPriorityMatchingProfile) {
    Create();
    // No group exists yet, so the answer is "Default" with priority 0. Asking now also puts this
    // address into the cache of answers, which the check after the reload relies on.
    EXPECT_EQ((std::pair<std::wstring, ULONG>{L"Default", 0}), Resolve(L"nobody@nowhere"));
    std::string listPath = platform::EnsureMachineFolder("drive_c/Lists") + "/staff.lst";
    {
        std::ofstream list(listPath, std::ios::binary);
        std::string bytes = platform::ToUtf16LE(L"\uFEFF  boss@corp.com\r\n*@staff.corp.com\r\n");
        list << bytes;
    }
    Group(L"Sales", 1, L"Filter", L"*@SALES.CORP.COM", L"Sales");
    Group(L"Staff", 2, L"List", L"C:\\Lists\\staff.lst", L"Staff");
    Group(L"All", 1, L"Filter", L"*", L"Everyone");
    Group(L"Broken", 2, L"List", L"C:\\Lists\\missing.lst", L"Broken");
    Priority(L"Sales", 5);
    Priority(L"Staff", 7);
    Priority(L"Everyone", 0);
    // Broken gets the highest priority on purpose: if a group whose list file is missing counted
    // as a match, it would win for every address.
    Priority(L"Broken", 100);
    ASSERT_EQ(S_OK, store->ReloadInternalCache());
    // The earlier "Default" answer is still cached until a write empties the cache.
    EXPECT_EQ((std::pair<std::wstring, ULONG>{L"Default", 0}), Resolve(L"nobody@nowhere"));
    // The value written does not matter; the write does, since it empties the cached answers. The
    // reload alone did not, as the line before shows.
    ASSERT_EQ(S_OK, Set(kApp + L"$Default", L"Spam\\Enabled", CComVariant(LONG(0))));
    ASSERT_EQ(S_OK, store->ReloadInternalCache());

    struct Case {
        const wchar_t* email;
        const wchar_t* profile;
        ULONG priority;
    };
    // Every address also matches "*", so the priority decides: joe matches Sales (5) and Everyone
    // (0) and gets Sales, while the two staff addresses get Staff with 7. The letter case differs
    // between addresses and patterns, and must not matter.
    const Case cases[] = {
        {L"joe@sales.corp.com", L"Sales", 5},
        {L"BOSS@corp.com", L"Staff", 7},
        {L"ann@staff.corp.com", L"Staff", 7},
        {L"nobody@nowhere", L"Everyone", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ((std::pair<std::wstring, ULONG>{c.profile, c.priority}), Resolve(c.email)) << c.email;

    // Equal priorities: the group whose name sorts first wins.
    Group(L"AAA", 1, L"Filter", L"*@tie.com", L"Zed");
    // The profile names sort the other way round from the group names. The answer Zed therefore
    // shows that the group name AAA breaks the tie, not the profile name.
    Group(L"BBB", 1, L"Filter", L"*@TIE.COM", L"Alpha");
    Priority(L"Zed", 3);
    Priority(L"Alpha", 3);
    ASSERT_EQ(S_OK, Set(kApp + L"$Default", L"Spam\\Enabled", CComVariant(LONG(0))));
    ASSERT_EQ(S_OK, store->ReloadInternalCache());
    EXPECT_EQ((std::pair<std::wstring, ULONG>{L"Zed", 3}), Resolve(L"x@tie.com"));
    CComBSTR profile;
    EXPECT_EQ(E_POINTER,
              store->ResolveEmailToProfile(CComBSTR(kApp), CComBSTR(L"x@tie.com"), &profile, nullptr));
}

TEST_F(ConfStoreTest, DirectoryGroupsAskTheDirectoryLookup) {
    g_directory.objects[L"{G-SEC}"][L"legacyExchangeDN"] = CComVariant(L"/o=Corp/cn=Security");
    // The proxy addresses come as an array for one group and as a single text for the other, so
    // both shapes are covered. The X400 entry must be passed over to reach the mail address behind
    // it.
    SAFEARRAY* proxies = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    CComVariant p0(L"X400:c=US"), p1(L"smtp:security@corp.com");
    LONG i = 0;
    // SafeArrayPutElement stores a copy, so p0 and p1 still own and free their own texts.
    SafeArrayPutElement(proxies, &i, &p0);
    i = 1;
    SafeArrayPutElement(proxies, &i, &p1);
    CComVariant proxyList;
    // Setting the type and pointer by hand gives the array to proxyList, which frees it; the map
    // receives its own copy.
    proxyList.vt = VT_ARRAY | VT_VARIANT;
    proxyList.parray = proxies;
    g_directory.objects[L"{G-SEC}"][L"proxyAddresses"] = proxyList;
    g_directory.objects[L"{G-SEC}"][L"distinguishedName"] = CComVariant(L"CN=Security,DC=corp");
    g_directory.objects[L"{G-LIST}"][L"legacyExchangeDN"] = CComVariant(L"/o=Corp/cn=Listed");
    g_directory.objects[L"{G-LIST}"][L"proxyAddresses"] = CComVariant(L"SMTP:listed@corp.com");
    g_directory.objects[L"{G-LIST}"][L"distinguishedName"] = CComVariant(L"CN=Listed,DC=corp");
    g_directory.members.insert({L"member@corp.com", L"CN=Security,DC=corp"});
    g_directory.members.insert({L"listmember@corp.com", L"CN=Listed,DC=corp"});

    DWORD cookie = 0;
    CComPtr<IClassFactory> factory;
    ASSERT_EQ(S_OK, CComClassFactory::Make(&CreateTestDirectory, IID_IClassFactory,
                                           reinterpret_cast<void**>(&factory.p)));
    // From here on, this process answers requests for the class itself, so the call counter can be
    // read directly by the test.
    ASSERT_EQ(S_OK, CoRegisterClassObject(CLSID_TestDirectory, factory, CLSCTX_LOCAL_SERVER,
                                          REGCLS_MULTIPLEUSE, &cookie));
    // Makes the component find the fake: its entry in the component table must name the same GUID
    // as CLSID_TestDirectory. It is written before Create so that it is there when the store
    // starts.
    SetText(kSuite + L"\\Components\\{D1E4C6DC-966B-4442-BE10-1E10D60F7AE2}", L"CLSID",
            L"{0D7A1C55-3E4B-4F60-8A19-6C2B5E7D9F01}");
    {
        std::ofstream list(platform::EnsureMachineFolder("drive_c/Lists") + "/groups.lst", std::ios::binary);
        // The unknown group comes first, so its failed lookup must not stop the search before
        // {G-LIST}.
        list << platform::ToUtf16LE(L"{G-UNKNOWN}\r\n{G-LIST}\r\n");
    }
    Group(L"Security", 3, L"ObjectGUID", L"{G-SEC}", L"Secure");
    Group(L"Listed", 4, L"List", L"C:\\Lists\\groups.lst", L"Listed");
    Priority(L"Secure", 9);
    Priority(L"Listed", 8);
    Create();
    struct Case {
        const wchar_t* email;
        const wchar_t* profile;
        ULONG priority;
    };
    // Three ways of matching are covered: membership (member, listmember), the legacy name of the
    // group, and the group's own mail address. The last two ignore letter case. The stranger
    // matches nothing and falls back to Default.
    const Case cases[] = {
        {L"member@corp.com", L"Secure", 9},   {L"/O=CORP/CN=SECURITY", L"Secure", 9},
        {L"Security@Corp.com", L"Secure", 9}, {L"listmember@corp.com", L"Listed", 8},
        {L"listed@corp.com", L"Listed", 8},   {L"stranger@corp.com", L"Default", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ((std::pair<std::wstring, ULONG>{c.profile, c.priority}), Resolve(c.email)) << c.email;
    int calls = g_directory.calls;
    Resolve(L"member@corp.com");
    EXPECT_EQ(calls, g_directory.calls) << "a cached answer asks no directory";
    // The store is released while the class is still registered, and the registration is withdrawn
    // before TearDown closes COM.
    store.Release();
    CoRevokeClassObject(cookie);
}

TEST_F(ConfStoreTest, TheRefreshThreadReEvaluatesCachedAddresses) {
    // Short waits let the refresh happen within the time Eventually polls. They are written before
    // Create so that the component starts with them.
    SetNumber(kSuite + L"\\Settings", L"WaitBeforeResolveAllProfiles", 100);
    SetNumber(kSuite + L"\\Settings", L"PauseBetweenResolvingTwoProfiles", 0);
    Group(L"G", 1, L"Filter", L"*@a.com", L"First");
    Create();
    EXPECT_EQ(L"First", Resolve(L"x@a.com").first);
    // Changed behind the component's back: no write through it empties the cache.
    SetText(kApp + L"\\Groups\\G", L"Profile", L"Second");
    ASSERT_EQ(S_OK, store->ReloadInternalCache());
    // The reload does not drop cached answers, and asking again only returns the cached one.
    // "Second" can therefore appear only once the background refresh has evaluated the address
    // anew.
    EXPECT_TRUE(Eventually([&] { return Resolve(L"x@a.com").first == L"Second"; }));
}

TEST_F(ConfStoreTest, LocalizedTextsComeFromTheFileBesideTheModule) {
    Create();
    CComPtr<ILocalizeSupport> localize;
    ASSERT_EQ(S_OK, store.QueryInterface(&localize.p));
    CComBSTR text;
    ASSERT_EQ(S_OK, localize->GetString(CComBSTR(kApp), CComBSTR(L"Cured"), &text));
    EXPECT_EQ(L"Cured", std::wstring(text.m_str));
    CComBSTR missing(L"unchanged");
    // A text missing from the file gives 0x80070002 and leaves the output alone.
    EXPECT_EQ(HRESULT(0x80070002), localize->GetString(CComBSTR(kApp), CComBSTR(L"NoSuchText"), &missing));
    EXPECT_EQ(L"unchanged", std::wstring(missing.m_str));
    // A profile key reads the locale with the fall-back to the default profile.
    CComBSTR viaProfile;
    EXPECT_EQ(S_OK, localize->GetString(CComBSTR(kApp + L"$Default"), CComBSTR(L"Clean"), &viaProfile));
    SetText(kApp + L"\\Locale", L"Name", L"Klingon");
    // A locale without a text file fails with the same code as a missing text. No reload or wait
    // stands between the write and the call, so the new locale name has to take effect at once.
    EXPECT_EQ(HRESULT(0x80070002), localize->GetString(CComBSTR(kApp), CComBSTR(L"Cured"), &missing));
    BYTE eight[8] = {};
    // A REG_DWORD must have 4 bytes; with 8 the locale name cannot be read, and that error reaches
    // the caller of GetString.
    SetRaw(kApp + L"\\Locale", L"Name", REG_DWORD, eight, 8);
    EXPECT_EQ(E_UNEXPECTED, localize->GetString(CComBSTR(kApp), CComBSTR(L"Cured"), &missing));
    // REG_MULTI_SZ is not a supported value type, so this fails with 0x8007065E and not with the
    // size error above.
    SetRaw(kApp + L"\\Locale", L"Name", REG_MULTI_SZ, L"a\0\0", 3 * sizeof(WCHAR));
    EXPECT_EQ(HRESULT(0x8007065E), localize->GetString(CComBSTR(kApp), CComBSTR(L"Cured"), &missing));
}

} // namespace
