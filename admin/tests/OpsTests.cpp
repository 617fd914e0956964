// The administration operations beyond settings, in process: the settings component of
// an installed test machine, the registry of that machine, and doubles for the
// statistics store, the directory lookup and the configuration transfer.
#include "admin/AdminGate/ops/OpsCore.h"

#include "Common/Helpers/ComponentIds.h"
#include "Common/Helpers/ServiceUtils.h"
#include "Common/Impersonation.h"
#include "Common/Settings/SettingNames.h"
#include "Common/Settings/SettingsHelpers.h"
#include "directorylink/DirectoryLink.h"
#include "sharedtypes/SharedTypes.h"
#include "platform/base/Guid.h"
#include "platform/base/Machine.h"
#include "platform/base/StringApi.h"
#include "platform/base/Text.h"
#include "platform/com/Atl.h"
#include "platform/file/File.h"
#include "platform/registry/Registry.h"
#include "platform/tasks/Tasks.h"
#include "settings/ConfPorter/ConfPorter.h"
#include "statsstore/StatsStore.h"
#include "testsupport/ComponentTable.h"
#include "testsupport/InstallMachine.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <functional>
#include <iterator>
#include <set>
#include <sys/stat.h>
#include <thread>

STRATA_EXE_MODULE(_AtlModule)

namespace {

const std::wstring kApp = SettingNames::AppRoot;
const std::wstring kSuite = SettingNames::SuiteRoot;

using testsupport::g_components;
using testsupport::HostGetInterface;

std::vector<std::wstring> Strings(SAFEARRAY* array) {
    std::vector<std::wstring> out;
    if (!array)
        return out;
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(array, 1, &lower);
    SafeArrayGetUBound(array, 1, &upper);
    for (LONG i = lower; i <= upper; ++i) {
        BSTR text = nullptr;
        SafeArrayGetElement(array, &i, &text);
        out.emplace_back(text ? text : L"");
        SysFreeString(text);
    }
    return out;
}

HRESULT Failure(const std::function<void()>& work) {
    try {
        work();
    } catch (const HRXEx& error) {
        return error.GetHr();
    }
    return S_OK;
}

// The statistics store as the administration sees it: records what reaches it.
class RecordingStore : public CComObjectRootEx<CComMultiThreadModel>, public IDispatchImpl<IStatsStore> {
public:
    BEGIN_COM_MAP(RecordingStore)
    COM_INTERFACE_ENTRY(IStatsStore)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    HRESULT answer = S_OK;
    std::vector<std::wstring> calls;
    std::vector<std::wstring> ids;
    CComVariant time;
    CComBSTR item;

    HRESULT STDMETHODCALLTYPE UpdateStat(BSTR, BSTR, INT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IncrementParam(BSTR, BSTR, INT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetStat(BSTR profile, SAFEARRAY** result) override {
        calls.push_back(L"GetStat " + std::wstring(profile));
        *result = nullptr;
        return answer;
    }
    HRESULT STDMETHODCALLTYPE AddIncident(BSTR, SAFEARRAY*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIncidents(LONG position, LONG count, SAFEARRAY* mask, SAFEARRAY**,
                                           LONG* newPosition) override {
        calls.push_back(L"GetIncidents " + std::to_wstring(position) + L" " + std::to_wstring(count) +
                        (mask ? L" mask" : L" all"));
        *newPosition = position + count;
        return answer;
    }
    HRESULT STDMETHODCALLTYPE ClearIncidents(VARIANT* value, INT priority) override {
        calls.push_back(L"ClearIncidents " + std::to_wstring(priority));
        time = *value;
        return answer;
    }
    HRESULT STDMETHODCALLTYPE ClearStat(BSTR profile) override {
        calls.push_back(L"ClearStat " + std::wstring(profile));
        return answer;
    }
    HRESULT STDMETHODCALLTYPE Test() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE StoreToQuarantine(BSTR, BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetQuarantineItems(BSTR profile, LONG position, LONG count, SAFEARRAY**,
                                                 LONG* newPosition) override {
        calls.push_back(L"GetQuarantineItems " + std::wstring(profile) + L" " + std::to_wstring(position) +
                        L" " + std::to_wstring(count));
        *newPosition = 7;
        return answer;
    }
    HRESULT STDMETHODCALLTYPE DeleteQuarantineItems(BSTR profile, SAFEARRAY* list) override {
        calls.push_back(L"DeleteQuarantineItems " + std::wstring(profile));
        ids = Strings(list);
        return answer;
    }
    HRESULT STDMETHODCALLTYPE ScaningQuarantineItems(BSTR profile, SAFEARRAY* list) override {
        calls.push_back(L"ScaningQuarantineItems " + std::wstring(profile));
        ids = Strings(list);
        return answer;
    }
    HRESULT STDMETHODCALLTYPE PurgeQuarantineItems(BSTR profile, LONG age) override {
        calls.push_back(L"PurgeQuarantineItems " + std::wstring(profile) + L" " + std::to_wstring(age));
        return answer;
    }
    HRESULT STDMETHODCALLTYPE GetQuarantineItem(BSTR profile, BSTR id, BSTR* result) override {
        calls.push_back(L"GetQuarantineItem " + std::wstring(profile) + L" " + std::wstring(id));
        *result = item.Copy();
        return answer;
    }
};

// The directory lookup: resolves the names it is given, and records what it was asked
// with which service account in force.
class FakeDirectory : public CComObjectRootEx<CComMultiThreadModel>,
                      public IDispatchImpl<IDirectoryLink>,
                      public IDirectoryLinkAccountCheck {
public:
    BEGIN_COM_MAP(FakeDirectory)
    COM_INTERFACE_ENTRY(IDirectoryLink)
    COM_INTERFACE_ENTRY(IDirectoryLinkAccountCheck)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    std::set<std::wstring> known;
    std::vector<std::wstring> accountsSeen;
    std::vector<std::wstring> storedDuringLookup;
    IConfStore* settings = nullptr;
    HRESULT storesAnswer = S_OK;

    HRESULT STDMETHODCALLTYPE GetTokenGroupsByEmail(BSTR, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSIDByGUID(BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetEmailByLEDN(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SimpleResolveObject(BSTR key, BSTR attr, BSTR* result) override {
        accountsSeen.push_back(
            SettingsHelpers::GetStringSetting(kSuite, SettingNames::ServiceAccountUser, settings));
        return SimpleResolveFor(key, attr, result);
    }
    // Bound as the account it is handed; what the settings hold meanwhile is recorded too,
    // so a test sees whether the candidate was ever stored.
    HRESULT STDMETHODCALLTYPE ResolveAsAccount(BSTR user, BSTR, BSTR key, BSTR attr, BSTR* result) override {
        accountsSeen.push_back(user);
        storedDuringLookup.push_back(
            SettingsHelpers::GetStringSetting(kSuite, SettingNames::ServiceAccountUser, settings));
        return SimpleResolveFor(key, attr, result);
    }
    HRESULT SimpleResolveFor(BSTR key, BSTR attr, BSTR* result) {
        if (std::wstring(attr) != L"sAMAccountName" || !known.count(key))
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        *result = SysAllocString(key);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetObjectGUID(BSTR, BSTR* result) override {
        *result = SysAllocString(L"{guid}");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetAttrByGUID(BSTR, BSTR, VARIANT*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE GetGroupMembers(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsObjectInGroup(BSTR, BSTR, INT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetExchangeStoreNames(SAFEARRAY* names, SAFEARRAY** full) override {
        if (FAILED(storesAnswer))
            return storesAnswer;
        std::vector<std::wstring> out;
        for (const std::wstring& name : Strings(names))
            out.push_back(L"CN=" + name);
        *full = AdminOps::StringsToSafeArray(out);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetHomeServer(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetGroupList(BSTR* groups) override {
        SysFreeString(*groups);
        *groups = SysAllocString(L"g1;g2");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetGCServerName(BSTR*) override { return E_ACCESSDENIED; }
};

// The configuration transfer: records the list files it is handed.
class FakePorter : public CComObjectRootEx<CComMultiThreadModel>, public IDispatchImpl<IConfPorterImpl> {
public:
    BEGIN_COM_MAP(FakePorter)
    COM_INTERFACE_ENTRY(IConfPorterImpl)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    HRESULT saveAnswer = S_OK;
    bool appendCalled = false, listWasNull = false;
    std::vector<std::wstring> listFiles;
    std::vector<std::wstring> paths;

    HRESULT STDMETHODCALLTYPE SaveToFile(BSTR* config, BSTR path) override {
        paths.push_back(path);
        if (SUCCEEDED(saveAnswer))
            *config = SysAllocString(L"<Config/>");
        return saveAnswer;
    }
    HRESULT STDMETHODCALLTYPE LoadFromFile(BSTR, BSTR path) override {
        paths.push_back(path);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AppendGroupsList(SAFEARRAY* files, BSTR* buffer) override {
        appendCalled = true;
        listWasNull = files == nullptr;
        listFiles = Strings(files);
        SysFreeString(*buffer);
        *buffer = SysAllocString(L"appended");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EraseGroupsList(BSTR*) override { return S_OK; }
};

// A mail notifier: records each mail with the bytes of its attachments as they were
// when it was sent.
class FakeNotifier : public CComObjectRootEx<CComMultiThreadModel>, public IDispatchImpl<IMailNotifier> {
public:
    BEGIN_COM_MAP(FakeNotifier)
    COM_INTERFACE_ENTRY(IMailNotifier)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    struct Mail {
        std::wstring to, subject, body;
        bool nullList = false;
        std::vector<std::wstring> paths;
        std::vector<std::string> contents;
    };
    std::vector<Mail> mails;
    std::wstring failFor;

    HRESULT STDMETHODCALLTYPE SendSimpleMessage(BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SendSimpleAttachMessage(BSTR to, BSTR subject, BSTR body,
                                                      SAFEARRAY* files) override {
        Mail mail{to, subject, body, files == nullptr, Strings(files), {}};
        for (const std::wstring& path : mail.paths) {
            std::ifstream in(platform::ToLinuxPath(path), std::ios::binary);
            mail.contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        mails.push_back(mail);
        return failFor == to ? E_FAIL : S_OK;
    }
};

// Hands out the one notifier for the class it is registered under.
class NotifierFactory : public IClassFactory {
public:
    explicit NotifierFactory(IUnknown* object) : object_(object) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IClassFactory)) {
            *out = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs_; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID iid, void** out) override {
        return object_->QueryInterface(iid, out);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    IUnknown* object_;
    ULONG refs_ = 1;
};

template <class T> CComPtr<CComObject<T>> Make(CComObject<T>** raw) {
    CComObject<T>::CreateInstance(raw);
    CComPtr<CComObject<T>> held(*raw);
    return held;
}

class AdminOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string output;
        ASSERT_TRUE(testsupport::InstallMachine(&output)) << output;
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        ASSERT_EQ(S_OK, SettingsHelpers::GetSettingsInterface(&settings.p));
        storeHeld = Make(&store);
        directoryHeld = Make(&directory);
        porterHeld = Make(&porter);
        directory->settings = settings;
        g_components[CID_SETTINGS] = settings;
        g_components[CID_STATS_STORE] = storeHeld;
        g_components[CID_DIRECTORY_LINK] = static_cast<IDirectoryLink*>(directoryHeld.p);
        g_components[CID_CONF_PORTER] = porterHeld;
        ServiceUtils::SetInProcessHost(&HostGetInterface, [](const wchar_t*) {});
    }
    void TearDown() override {
        ServiceUtils::SetInProcessHost(nullptr, nullptr);
        g_components.clear();
        storeHeld.Release();
        directoryHeld.Release();
        porterHeld.Release();
        settings.Release();
        CoUninitialize();
    }

    // Registry helpers on HKLM.
    static void SetDword(const std::wstring& key, const wchar_t* name, DWORD value) {
        HKEY h = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, &h, nullptr));
        RegSetValueExW(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
        RegCloseKey(h);
    }
    static void SetText(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
        HKEY h = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, &h, nullptr));
        RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       DWORD((value.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(h);
    }
    static std::wstring GetText(const std::wstring& key, const wchar_t* name) {
        wchar_t buffer[1024] = {};
        DWORD size = sizeof buffer - sizeof(wchar_t);
        if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &size) !=
            ERROR_SUCCESS)
            return L"<missing>";
        return buffer;
    }
    static LONG GetDword(const std::wstring& key, const wchar_t* name) {
        DWORD value = 0, size = sizeof value;
        if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
            ERROR_SUCCESS)
            return -1;
        return LONG(value);
    }
    static bool KeyExists(const std::wstring& key) {
        HKEY h = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
            return false;
        RegCloseKey(h);
        return true;
    }
    void Reload() { SettingsHelpers::ReloadInternalCache(settings); }

    // Profiles besides Default with the given priorities.
    void MakeProfiles(const std::vector<std::pair<std::wstring, DWORD>>& profiles) {
        for (const auto& [name, priority] : profiles)
            SetDword(kApp + L"\\Profiles\\" + name, L"Priority", priority);
        Reload();
    }
    std::map<std::wstring, LONG> Priorities() {
        std::map<std::wstring, LONG> out;
        SAFEARRAY* list = nullptr;
        AdminOps::GetProfilesList(CComBSTR(kApp.c_str()), &list);
        for (const std::wstring& name : Strings(list))
            out[name] = GetDword(kApp + L"\\Profiles\\" + name, L"Priority");
        SafeArrayDestroy(list);
        return out;
    }

    CComPtr<IConfStore> settings;
    CComObject<RecordingStore>* store = nullptr;
    CComObject<FakeDirectory>* directory = nullptr;
    CComObject<FakePorter>* porter = nullptr;
    CComPtr<CComObject<RecordingStore>> storeHeld;
    CComPtr<CComObject<FakeDirectory>> directoryHeld;
    CComPtr<CComObject<FakePorter>> porterHeld;
};

// ---- Statistics, incidents and quarantine

TEST_F(AdminOpsTest, StoreCallsReceiveTheCallersArgumentsAndTheirFailuresComeBack) {
    CComBSTR profile(L"P1");
    SAFEARRAY* result = nullptr;
    LONG position = 0;
    AdminOps::GetStat(profile, &result);
    AdminOps::ClearStat(profile);
    AdminOps::GetItems(profile, 3, 4, &result, &position);
    EXPECT_EQ(7, position);
    AdminOps::Purge(profile, 30);
    AdminOps::GetIncidents(10, 5, nullptr, &result, &position);
    EXPECT_EQ(15, position);
    SAFEARRAY* ids = AdminOps::StringsToSafeArray({L"e1", L"e2", L"e3"});
    AdminOps::DeleteItems(profile, ids);
    EXPECT_EQ((std::vector<std::wstring>{L"e1", L"e2", L"e3"}), store->ids);
    AdminOps::ScaningItems(profile, ids);
    SafeArrayDestroy(ids);
    EXPECT_EQ((std::vector<std::wstring>{L"GetStat P1", L"ClearStat P1", L"GetQuarantineItems P1 3 4",
                                         L"PurgeQuarantineItems P1 30", L"GetIncidents 10 5 all",
                                         L"DeleteQuarantineItems P1", L"ScaningQuarantineItems P1"}),
              store->calls);

    store->answer = E_ACCESSDENIED;
    EXPECT_EQ(E_ACCESSDENIED, Failure([&] { AdminOps::GetStat(profile, &result); }));
    EXPECT_EQ(E_ACCESSDENIED, Failure([&] { AdminOps::Purge(profile, 1); }));
    g_components.erase(CID_STATS_STORE);
    EXPECT_EQ(REGDB_E_CLASSNOTREG, Failure([&] { AdminOps::ClearStat(profile); }));
}

TEST_F(AdminOpsTest, ClearIncidentsHandsOnTheTimeAsTheCallerHoldsIt) {
    VARIANT date{};
    date.vt = VT_DATE;
    date.date = 45000.25;
    CComVariant number(LONG(12));
    AdminOps::ClearIncidents(date, 2);
    EXPECT_EQ(VT_DATE, store->time.vt);
    EXPECT_EQ(45000.25, store->time.date);
    AdminOps::ClearIncidents(number, 0);
    EXPECT_EQ(VT_I4, store->time.vt);
    EXPECT_EQ(12, store->time.lVal);
    EXPECT_EQ((std::vector<std::wstring>{L"ClearIncidents 2", L"ClearIncidents 0"}), store->calls);
}

TEST_F(AdminOpsTest, GetItem2ReturnsTheStoredBytesOfTheItemText) {
    struct Case {
        std::string bytes;
    } cases[] = {{std::string("a\0b\0c\0", 6)}, {"odd"}, {""}, {std::string("\xff\0\x01", 3)}};
    for (const Case& c : cases) {
        store->item.Attach(SysAllocStringByteLen(c.bytes.data(), UINT(c.bytes.size())));
        SAFEARRAY* bytes = nullptr;
        AdminOps::GetItem2(CComBSTR(L"P"), CComBSTR(L"id"), &bytes);
        ASSERT_NE(nullptr, bytes);
        VARTYPE type = VT_EMPTY;
        SafeArrayGetVartype(bytes, &type);
        EXPECT_EQ(VT_UI1, type);
        LONG lower = -1, upper = -2;
        SafeArrayGetLBound(bytes, 1, &lower);
        SafeArrayGetUBound(bytes, 1, &upper);
        EXPECT_EQ(0, lower);
        ASSERT_EQ(LONG(c.bytes.size()) - 1, upper);
        void* data = nullptr;
        SafeArrayAccessData(bytes, &data);
        EXPECT_EQ(c.bytes, std::string(static_cast<const char*>(data), c.bytes.size()));
        SafeArrayUnaccessData(bytes);
        SafeArrayDestroy(bytes);
        store->item.Empty();
    }
}

// ---- Profiles, groups and rules

TEST_F(AdminOpsTest, ListsAreNullWhenEmptyAndFailForAMissingKey) {
    SetDword(kApp + L"\\Bare\\Profiles", L"x", 1);
    SAFEARRAY* list = reinterpret_cast<SAFEARRAY*>(1);
    AdminOps::GetProfilesList(CComBSTR((kApp + L"\\Bare").c_str()), &list);
    EXPECT_EQ(nullptr, list);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
              Failure([&] { AdminOps::GetRulesList(CComBSTR((kApp + L"\\Bare").c_str()), &list); }));
    EXPECT_EQ(E_INVALIDARG, Failure([&] { AdminOps::GetGroupsList(CComBSTR(L""), &list); }));
    for (const wchar_t* foreign :
         {L"SYSTEM\\CurrentControlSet", L"SOFTWARE\\Norvane\\Strata Suite\\..\\..\\Other"})
        EXPECT_EQ(E_ACCESSDENIED, Failure([&] { AdminOps::GetProfilesList(CComBSTR(foreign), &list); }))
            << platform::ToUtf8(foreign);

    SetDword(kApp + L"\\Profiles\\Default\\Filtering\\Rules\\r1", L"x", 1);
    SetDword(kApp + L"\\Profiles\\Default\\Filtering\\Rules\\r2", L"x", 1);
    std::wstring holder = kApp + L"\\Profiles\\Default\\Filtering\\";
    SAFEARRAY* rules = nullptr;
    SAFEARRAY* same = nullptr;
    AdminOps::GetRulesList(CComBSTR(holder.c_str()), &rules);
    AdminOps::GetRule(CComBSTR(holder.c_str()), &same);
    EXPECT_EQ((std::vector<std::wstring>{L"r1", L"r2"}), Strings(rules));
    EXPECT_EQ(Strings(rules), Strings(same));
    SafeArrayDestroy(rules);
    SafeArrayDestroy(same);
}

TEST_F(AdminOpsTest, ANewProfileTakesTheFirstPlaceAndTheOthersMoveUp) {
    SetText(kApp + L"\\Profiles\\Default\\Scanner", L"Marker", L"from default");
    MakeProfiles({{L"A", 1}, {L"B", 2}});
    LONG defaultPriority = GetDword(kApp + L"\\Profiles\\Default", L"Priority");
    AdminOps::CreateNewProfile(CComBSTR(L"X"));
    EXPECT_EQ((std::map<std::wstring, LONG>{{L"A", 2}, {L"B", 3}, {L"Default", defaultPriority}, {L"X", 1}}),
              Priorities());
    EXPECT_EQ(L"from default", GetText(kApp + L"\\Profiles\\X\\Scanner", L"Marker"));
    EXPECT_EQ(1, GetDword(kApp + L"\\Settings", L"UseMultiplyProfiles"));

    // Creating it again copies Default over it and renumbers.
    SetText(kApp + L"\\Profiles\\X\\Scanner", L"Marker", L"changed");
    AdminOps::CreateNewProfile(CComBSTR(L"X"));
    EXPECT_EQ(L"from default", GetText(kApp + L"\\Profiles\\X\\Scanner", L"Marker"));
    EXPECT_EQ((std::map<std::wstring, LONG>{{L"A", 2}, {L"B", 3}, {L"Default", defaultPriority}, {L"X", 1}}),
              Priorities());
}

TEST_F(AdminOpsTest, RenumberingClosesGapsAndKeepsTheOrder) {
    MakeProfiles({{L"P", 5}, {L"Q", 5}, {L"R", 9}});
    AdminOps::RenumberProfilePriorities();
    auto priorities = Priorities();
    EXPECT_EQ(3, priorities[L"R"]);
    EXPECT_EQ((std::set<LONG>{1, 2}), (std::set<LONG>{priorities[L"P"], priorities[L"Q"]}));
}

TEST_F(AdminOpsTest, DeletingTheLastProfileSendsItsGroupsToDefault) {
    MakeProfiles({{L"Only", 1}});
    SetText(kApp + L"\\Groups\\G1", L"Profile", L"Only");
    SetText(kApp + L"\\Groups\\G2", L"Profile", L"Other");
    AdminOps::UpdateUseMultiplyProfiles();
    EXPECT_EQ(1, GetDword(kApp + L"\\Settings", L"UseMultiplyProfiles"));
    AdminOps::DeleteProfile(CComBSTR(L"Only"));
    EXPECT_FALSE(KeyExists(kApp + L"\\Profiles\\Only"));
    EXPECT_EQ(L"Default", GetText(kApp + L"\\Groups\\G1", L"Profile"));
    EXPECT_EQ(L"Other", GetText(kApp + L"\\Groups\\G2", L"Profile"));
    EXPECT_EQ(0, GetDword(kApp + L"\\Settings", L"UseMultiplyProfiles"));
    // A profile that does not exist is no failure.
    EXPECT_EQ(S_OK, Failure([] { AdminOps::DeleteProfile(CComBSTR(L"Nobody")); }));
}

TEST_F(AdminOpsTest, RenamingAProfileRewritesExactlyTheGroupsThatNameIt) {
    MakeProfiles({{L"Old", 1}, {L"Keep", 2}});
    SetText(kApp + L"\\Profiles\\Old\\Scanner", L"Marker", L"old's");
    SetText(kApp + L"\\Groups\\Same", L"Profile", L"Old");
    SetText(kApp + L"\\Groups\\Cased", L"Profile", L"old");
    AdminOps::RenameProfile(CComBSTR(L"Old"), CComBSTR(L"New"));
    EXPECT_FALSE(KeyExists(kApp + L"\\Profiles\\Old"));
    EXPECT_EQ(L"old's", GetText(kApp + L"\\Profiles\\New\\Scanner", L"Marker"));
    EXPECT_EQ(L"New", GetText(kApp + L"\\Groups\\Same", L"Profile"));
    EXPECT_EQ(L"old", GetText(kApp + L"\\Groups\\Cased", L"Profile"));
    auto priorities = Priorities();
    EXPECT_EQ(1, priorities[L"New"]);
    EXPECT_EQ(2, priorities[L"Keep"]);
}

TEST_F(AdminOpsTest, NamesThatCouldAddressOtherKeysAreRefused) {
    MakeProfiles({{L"A", 1}});
    struct Case {
        std::function<void()> call;
    } cases[] = {
        {[] { AdminOps::CreateNewProfile(CComBSTR(L"")); }},
        {[] { AdminOps::CreateNewProfile(CComBSTR(L"..\\..\\Settings")); }},
        {[] { AdminOps::CreateNewProfile(CComBSTR(L"a/b")); }},
        {[] { AdminOps::DeleteProfile(CComBSTR(L"")); }},
        {[] { AdminOps::DeleteProfile(CComBSTR(L"Default")); }},
        {[] { AdminOps::RenameProfile(CComBSTR(L"Default"), CComBSTR(L"Z")); }},
        {[] { AdminOps::RenameProfile(CComBSTR(L"A"), CComBSTR(L"A")); }},
        {[] { AdminOps::CreateNewGroup(CComBSTR(L"x\\y")); }},
        {[] { AdminOps::RenameGroup(CComBSTR(L"G"), CComBSTR(L"g")); }},
        {[] { AdminOps::DeleteGroup(CComBSTR(L"."), true); }},
        // What the console refuses in new names, the server refuses as well.
        {[] { AdminOps::CreateNewProfile(CComBSTR(L"PR$x")); }},
        {[] { AdminOps::CreateNewProfile(CComBSTR(L"a:b")); }},
        {[] { AdminOps::RenameProfile(CComBSTR(L"A"), CComBSTR(L"A$B")); }},
        {[] { AdminOps::RenameProfile(CComBSTR(L"A"), CComBSTR(L"A|B")); }},
        {[] { AdminOps::CreateNewGroup(CComBSTR(L"g*")); }},
        {[] { AdminOps::CreateNewGroup(CComBSTR(L"<g>")); }},
        {[] { AdminOps::RenameGroup(CComBSTR(L"G"), CComBSTR(L"H?")); }},
        {[] { AdminOps::RenameGroup(CComBSTR(L"G"), CComBSTR(L"\"H\"")); }},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(E_INVALIDARG, Failure(cases[i].call)) << i;
    EXPECT_FALSE(KeyExists(kApp + L"\\Profiles\\PR$x"));
    EXPECT_TRUE(KeyExists(kApp + L"\\Profiles\\A"));
    EXPECT_TRUE(KeyExists(kApp + L"\\Profiles\\Default"));
}

TEST_F(AdminOpsTest, GroupListFilesAreDeletedOnlyInsideTheFilesFolder) {
    std::wstring install = GetText(kApp, L"InstallPath");
    std::filesystem::path files = std::filesystem::path(platform::ToLinuxPath(install)) / "Files";
    std::filesystem::create_directories(files);
    std::filesystem::path inside = files / "g-inside.lst";
    std::filesystem::path outside = std::filesystem::path(platform::MachinePath("outside.lst"));
    std::ofstream(inside) << "a@b";
    std::ofstream(outside) << "a@b";
    std::filesystem::path escaping = files / ".." / "outside-escape.lst";
    std::ofstream(escaping) << "a@b";

    AdminOps::CreateNewGroup(CComBSTR(L"In"));
    SetText(kApp + L"\\Groups\\In", L"List", platform::FromUtf8(inside.string()));
    AdminOps::CreateNewGroup(CComBSTR(L"Out"));
    SetText(kApp + L"\\Groups\\Out", L"List", platform::FromUtf8(outside.string()));
    AdminOps::CreateNewGroup(CComBSTR(L"Esc"));
    SetText(kApp + L"\\Groups\\Esc", L"List", platform::FromUtf8(escaping.string()));
    AdminOps::CreateNewGroup(CComBSTR(L"Empty"));
    SetText(kApp + L"\\Groups\\Empty", L"List", L"");
    Reload();

    // A rename keeps the list file and the value that names it.
    AdminOps::RenameGroup(CComBSTR(L"In"), CComBSTR(L"Renamed"));
    EXPECT_TRUE(std::filesystem::exists(inside));
    EXPECT_FALSE(KeyExists(kApp + L"\\Groups\\In"));
    EXPECT_EQ(platform::FromUtf8(inside.string()), GetText(kApp + L"\\Groups\\Renamed", L"List"));

    for (const wchar_t* group : {L"Renamed", L"Out", L"Esc", L"Empty"}) {
        AdminOps::DeleteGroup(CComBSTR(group), true);
        EXPECT_FALSE(KeyExists(kApp + L"\\Groups\\" + group)) << platform::ToUtf8(group);
    }
    EXPECT_FALSE(std::filesystem::exists(inside));
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_TRUE(std::filesystem::exists(escaping));
}

TEST_F(AdminOpsTest, RulesAreDeletedOnlyInsideTheProductRoots) {
    std::wstring rule = kApp + L"\\Profiles\\Default\\Filtering\\Rules\\r9";
    SetDword(rule, L"x", 1);
    SetDword(L"SOFTWARE\\Other\\Rules\\r1", L"x", 1);
    struct Case {
        std::wstring key;
        HRESULT expected;
    } cases[] = {
        {L"SOFTWARE\\Other\\Rules\\r1", E_ACCESSDENIED},
        {kApp + L"\\..\\..\\Other\\Rules\\r1", E_ACCESSDENIED},
        {L"SOFTWARE\\Norvane\\Kyrix for Exchange2\\Rules", E_ACCESSDENIED},
        {rule, S_OK},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, Failure([&] { AdminOps::DeleteRule(CComBSTR(c.key.c_str())); }))
            << platform::ToUtf8(c.key);
    EXPECT_TRUE(KeyExists(L"SOFTWARE\\Other\\Rules\\r1"));
    EXPECT_FALSE(KeyExists(rule));
}

// ---- Configuration transfer

TEST_F(AdminOpsTest, ConfigurationTravelsOnlyForTheProductRoots) {
    CComBSTR config;
    AdminOps::SaveConfig(&config, CComBSTR(kApp.c_str()));
    EXPECT_EQ(std::wstring(L"<Config/>"), std::wstring(config));
    EXPECT_EQ(E_ACCESSDENIED, Failure([&] { AdminOps::SaveConfig(&config, CComBSTR(L"SOFTWARE\\Other")); }));
    EXPECT_EQ(E_ACCESSDENIED, Failure([&] {
                  AdminOps::LoadConfig(CComBSTR(L"<Config/>"), CComBSTR(L"SYSTEM\\CurrentControlSet"));
              }));
    porter->saveAnswer = E_FAIL;
    EXPECT_EQ(E_FAIL, Failure([&] { AdminOps::SaveConfig(&config, CComBSTR(kApp.c_str())); }));
    EXPECT_EQ((std::vector<std::wstring>{kApp, kApp}), porter->paths);
}

TEST_F(AdminOpsTest, GroupListsTravelOnlyFromTheFilesFolder) {
    std::wstring root = kApp + L"\\Copy";
    SetDword(root + L"\\Groups", L"x", 1);
    CComBSTR buffer(L"<Config/>");
    AdminOps::AppendGroupsInfo(CComBSTR(root.c_str()), &buffer.m_str);
    EXPECT_TRUE(porter->appendCalled);
    EXPECT_TRUE(porter->listWasNull); // no groups, the component is still asked
    EXPECT_EQ(std::wstring(L"appended"), std::wstring(buffer));

    std::wstring install = GetText(kApp, L"InstallPath");
    std::filesystem::path inside = std::filesystem::path(platform::ToLinuxPath(install)) / "Files" / "a.lst";
    SetText(kApp + L"\\Groups\\A", L"List", platform::FromUtf8(inside.string()));
    SetText(kApp + L"\\Groups\\B", L"List", L"/etc/shadow");
    Reload();
    AdminOps::AppendGroupsInfo(CComBSTR(kApp.c_str()), &buffer.m_str);
    EXPECT_EQ((std::vector<std::wstring>{platform::FromUtf8(inside.string()), L""}), porter->listFiles);
}

// ---- Notifiers

const wchar_t* const kRelayAlert = L"{BD43C14F-BB17-4ACE-8DD7-86E180E3BD41}";
const std::wstring kNotifierSetting = std::wstring(L"Components\\") + CID_MAIL_NOTIFIER + L"\\CLSID";
std::vector<std::wstring> g_reloads;

class NotifierTest : public AdminOpsTest {
protected:
    void SetUp() override {
        AdminOpsTest::SetUp();
        notifierHeld = Make(&notifier);
        g_components[CID_MAIL_NOTIFIER] = notifierHeld;
        g_reloads.clear();
        ServiceUtils::SetInProcessHost(&HostGetInterface, [](const wchar_t* id) { g_reloads.push_back(id); });
        CLSID relay{};
        CLSIDFromString(kRelayAlert, &relay);
        factory = std::make_unique<NotifierFactory>(notifierHeld);
        ASSERT_EQ(S_OK, CoRegisterClassObject(relay, factory.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                              &cookie));
    }
    void TearDown() override {
        CoRevokeClassObject(cookie);
        notifierHeld.Release();
        AdminOpsTest::TearDown();
    }
    static SAFEARRAY* Pairs(const std::vector<std::pair<std::wstring, CComVariant>>& pairs,
                            CVariantArray& holder) {
        PropertyMap map;
        for (const auto& [name, value] : pairs)
            map.emplace(name, value);
        return ServiceUtils::Map2SafeArray(map, holder);
    }

    CComObject<FakeNotifier>* notifier = nullptr;
    CComPtr<FakeNotifier> notifierHeld;
    std::unique_ptr<NotifierFactory> factory;
    DWORD cookie = 0;
};

TEST_F(NotifierTest, OnlyTheTwoNotifierClassesCanBeChosen) {
    SettingsHelpers::SetSetting(kSuite, kNotifierSetting,
                                CComVariant(L"{BC2115FB-C424-465F-B0B1-9C8A556DA4A2}"), settings);
    Reload();
    for (const wchar_t* refused : {L"{00000000-0000-0000-0000-000000000001}", L"not a class", L""}) {
        EXPECT_EQ(E_INVALIDARG, Failure([&] { AdminOps::SetSelectedNotificator(CComBSTR(refused)); }));
    }
    EXPECT_TRUE(g_reloads.empty());
    CComBSTR chosen;
    AdminOps::GetSelectedNotificator(&chosen.m_str);
    EXPECT_EQ(std::wstring(L"{BC2115FB-C424-465F-B0B1-9C8A556DA4A2}"), std::wstring(chosen));

    // Letter case does not matter; the host drops its notifier so the next alert makes the new one.
    AdminOps::SetSelectedNotificator(CComBSTR(L"{bd43c14f-bb17-4ace-8dd7-86e180e3bd41}"));
    EXPECT_EQ((std::vector<std::wstring>{CID_MAIL_NOTIFIER}), g_reloads);
    EXPECT_EQ(
        0, _wcsicmp(kRelayAlert, GetText(kSuite + L"\\Components\\" + CID_MAIL_NOTIFIER, L"CLSID").c_str()));
    Reload();
    chosen.Empty();
    AdminOps::GetSelectedNotificator(&chosen.m_str);
    EXPECT_EQ(0, _wcsicmp(kRelayAlert, chosen));
}

TEST_F(NotifierTest, ATestMailGoesToEveryRecipientWithItsAttachmentsWhichAreRemovedAfterwards) {
    CVariantArray parameters, attachments;
    SAFEARRAY* params = Pairs({{L"NotificationProtocol\\Test\\To", CComVariant(L"a;b;;c")},
                               {L"NotificationProtocol\\Test\\Subject", CComVariant(L"Subj")},
                               {L"NotificationProtocol\\Test\\Message", CComVariant(L"Body")}},
                              parameters);
    CComVariant bytes;
    {
        SAFEARRAYBOUND bound{3, 0};
        SAFEARRAY* array = SafeArrayCreate(VT_UI1, 1, &bound);
        void* data = nullptr;
        SafeArrayAccessData(array, &data);
        std::memcpy(data, "\x01\x00\x02", 3);
        SafeArrayUnaccessData(array);
        bytes.vt = VT_ARRAY | VT_UI1;
        bytes.parray = array;
    }
    CComBSTR text;
    text.Attach(SysAllocStringByteLen("odd", 3));
    SAFEARRAY* files = Pairs({{L"C:\\reports\\a.bin", bytes},
                              {L"..\\../b.txt", CComVariant(text)},
                              {L"skipped", CComVariant(LONG(5))},
                              {L"..", CComVariant(L"never written")}},
                             attachments);
    AdminOps::SendTestMessage(CComBSTR(kRelayAlert), params, files);

    ASSERT_EQ(3u, notifier->mails.size());
    std::vector<std::wstring> recipients;
    for (const auto& mail : notifier->mails) {
        recipients.push_back(mail.to);
        EXPECT_EQ(L"Subj", mail.subject);
        EXPECT_EQ(L"Body", mail.body);
        ASSERT_EQ(2u, mail.paths.size());
        // in the ascending order of the attachment names
        EXPECT_EQ(L"b.txt", std::filesystem::path(mail.paths[0]).filename().wstring());
        EXPECT_EQ(L"a.bin", std::filesystem::path(mail.paths[1]).filename().wstring());
        EXPECT_EQ(std::filesystem::path(mail.paths[0]).parent_path(),
                  std::filesystem::path(mail.paths[1]).parent_path());
        EXPECT_EQ("odd", mail.contents[0]);
        EXPECT_EQ(std::string("\x01\x00\x02", 3), mail.contents[1]);
    }
    EXPECT_EQ((std::vector<std::wstring>{L"a", L"b", L"c"}), recipients);
    for (const std::wstring& path : notifier->mails[0].paths)
        EXPECT_FALSE(std::filesystem::exists(platform::ToLinuxPath(path))) << platform::ToUtf8(path);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(notifier->mails[0].paths[0]).parent_path()));
}

TEST_F(NotifierTest, ATestMailStopsAtTheFirstFailingRecipientAndStillRemovesItsFiles) {
    notifier->failFor = L"b";
    CVariantArray parameters, attachments;
    SAFEARRAY* params = Pairs({{L"NotificationProtocol\\Test\\To", CComVariant(L"a;b;c")}}, parameters);
    SAFEARRAY* files = Pairs({{L"x.txt", CComVariant(L"x")}}, attachments);
    EXPECT_EQ(E_FAIL, Failure([&] { AdminOps::SendTestMessage(CComBSTR(kRelayAlert), params, files); }));
    ASSERT_EQ(2u, notifier->mails.size());
    EXPECT_EQ(L"", notifier->mails[0].subject); // a missing name gives an empty text
    EXPECT_FALSE(std::filesystem::exists(platform::ToLinuxPath(notifier->mails[0].paths[0])));

    // Without attachments the list is null; a refused class creates nothing.
    notifier->mails.clear();
    notifier->failFor.clear();
    AdminOps::SendTestMessage(CComBSTR(kRelayAlert), params, nullptr);
    ASSERT_EQ(3u, notifier->mails.size());
    EXPECT_TRUE(notifier->mails[0].nullList);
    notifier->mails.clear();
    EXPECT_EQ(E_INVALIDARG, Failure([&] {
                  AdminOps::SendTestMessage(CComBSTR(L"{00000000-0000-0000-0000-000000000001}"), params,
                                            nullptr);
              }));
    EXPECT_TRUE(notifier->mails.empty());
}

TEST_F(NotifierTest, OnlyReportFilesOfTheInstallationCanBeMailed) {
    std::wstring install = SettingsHelpers::GetStringSetting(kSuite, L"InstallPath", settings);
    std::filesystem::path reports = std::filesystem::path(platform::ToLinuxPath(install)) / "Reports";
    std::filesystem::create_directories(reports);
    std::filesystem::path report = reports / "weekly.html";
    std::ofstream(report) << "<html/>";
    std::filesystem::path secret = platform::MachinePath("secret.txt");
    std::ofstream(secret) << "secret";
    struct Case {
        std::wstring path;
        HRESULT expected;
        size_t mails;
    } cases[] = {
        {platform::FromUtf8(report.string()), S_OK, 1},
        {platform::FromUtf8(secret.string()), E_ACCESSDENIED, 0},
        {platform::FromUtf8((reports / ".." / ".." / "secret.txt").string()), E_ACCESSDENIED, 0},
        {platform::FromUtf8((reports / "missing.html").string()), E_ACCESSDENIED, 0},
    };
    for (const Case& c : cases) {
        notifier->mails.clear();
        EXPECT_EQ(c.expected, Failure([&] {
                      AdminOps::SendSimpleAttachMessage(CComBSTR(L"x@y"), CComBSTR(L"s"), CComBSTR(L"b"),
                                                        CComBSTR(c.path.c_str()));
                  }))
            << platform::ToUtf8(c.path);
        ASSERT_EQ(c.mails, notifier->mails.size());
        if (c.mails) {
            EXPECT_EQ((std::vector<std::wstring>{c.path}), notifier->mails[0].paths);
            EXPECT_EQ("<html/>", notifier->mails[0].contents[0]);
        }
    }
}

// ---- Report tasks

class ReportTest : public AdminOpsTest {
protected:
    void SetUp() override {
        AdminOpsTest::SetUp();
        // The report program: records each start with its arguments.
        folder = platform::EnsureMachineFolder("reportinstall");
        runs = folder + "/runs.txt";
        std::ofstream(folder + "/DigestTool")
            << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << runs << "'\n";
        ::chmod((folder + "/DigestTool").c_str(), 0755);
        SetText(kSuite, L"InstallPath", platform::FromUtf8(folder) + L"\\");
        SetText(kSuite + L"\\Reports\\Weekly", L"XMLPath", L"/reports/weekly settings.xml");
    }
    static CComVariant TriggerArray(const std::vector<LONG>& numbers) {
        SAFEARRAYBOUND bound{ULONG(numbers.size()), 0};
        CComVariant holder;
        holder.vt = VT_ARRAY | VT_VARIANT;
        holder.parray = SafeArrayCreate(VT_VARIANT, 1, &bound);
        for (LONG i = 0; i < LONG(numbers.size()); ++i) {
            CComVariant number(numbers[size_t(i)]);
            SafeArrayPutElement(holder.parray, &i, &number);
        }
        return holder;
    }
    // The report structure: name, enabled and, when given, the trigger list.
    static SAFEARRAY* Structure(const wchar_t* name, CComVariant enabled,
                                const std::vector<std::vector<LONG>>* triggers) {
        SAFEARRAYBOUND bound{triggers ? 3u : 2u, 0};
        SAFEARRAY* structure = SafeArrayCreate(VT_VARIANT, 1, &bound);
        LONG i = 0;
        CComVariant text(name);
        SafeArrayPutElement(structure, &i, &text);
        i = 1;
        SafeArrayPutElement(structure, &i, &enabled);
        if (triggers) {
            SAFEARRAYBOUND count{ULONG(triggers->size()), 0};
            CComVariant list;
            list.vt = VT_ARRAY | VT_VARIANT;
            list.parray = SafeArrayCreate(VT_VARIANT, 1, &count);
            for (LONG j = 0; j < LONG(triggers->size()); ++j) {
                CComVariant one = TriggerArray((*triggers)[size_t(j)]);
                SafeArrayPutElement(list.parray, &j, &one);
            }
            i = 2;
            SafeArrayPutElement(structure, &i, &list);
        }
        return structure;
    }
    std::vector<std::vector<LONG>> ReadTriggers(const wchar_t* name,
                                                std::vector<std::wstring>* texts = nullptr) {
        SAFEARRAY* structs = nullptr;
        SAFEARRAY* strings = nullptr;
        AdminOps::GetReportTriggers(CComBSTR(name), &structs, &strings);
        std::vector<std::vector<LONG>> out;
        if (texts)
            *texts = Strings(strings);
        if (structs) {
            LONG upper = -1;
            SafeArrayGetUBound(structs, 1, &upper);
            for (LONG i = 0; i <= upper; ++i) {
                CComVariant element;
                SafeArrayGetElement(structs, &i, &element);
                EXPECT_EQ(VT_ARRAY | VT_I4, element.vt);
                LONG last = -1;
                SafeArrayGetUBound(element.parray, 1, &last);
                std::vector<LONG> numbers;
                for (LONG j = 0; j <= last; ++j) {
                    LONG n = 0;
                    SafeArrayGetElement(element.parray, &j, &n);
                    numbers.push_back(n);
                }
                out.push_back(numbers);
            }
            SafeArrayDestroy(structs);
        }
        if (strings)
            SafeArrayDestroy(strings);
        return out;
    }
    std::unique_ptr<platform::tasks::Task> Stored(const wchar_t* name) {
        std::unique_ptr<platform::tasks::Task> task;
        EXPECT_EQ(S_OK, platform::tasks::TaskScheduler().Activate(name, &task));
        return task;
    }
    size_t RunsWhenThere(size_t expected) {
        size_t lines = 0;
        for (int i = 0; i < 200; ++i) {
            std::ifstream in(runs);
            std::string line;
            lines = 0;
            while (std::getline(in, line))
                ++lines;
            if (lines >= expected)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return lines;
    }

    std::string folder, runs;
    // weekly at 07:05 on Monday and Friday, every 15 minutes for an hour, from 2026-12-21
    const std::vector<LONG> weekly{60, 15, 0, 2, 0x22, 0, 1, 21, 12, 2026, 0, 0, 0, 0, 7, 5};
    const std::vector<LONG> daily{0, 0, 1, 1, 0, 0, 3, 1, 1, 2027, 31, 12, 2027, 10, 23, 59};
};

TEST_F(ReportTest, ATaskIsMadeWithTheProgramItsSettingsFileAndTheGivenTriggers) {
    std::vector<std::vector<LONG>> triggers{weekly, daily};
    SAFEARRAY* structure = Structure(L"Weekly", CComVariant(true), &triggers);
    AdminOps::SetReport(structure);
    SafeArrayDestroy(structure);
    auto task = Stored(L"Weekly");
    EXPECT_EQ(platform::FromUtf8(folder) + L"\\DigestTool.exe", task->GetApplicationName());
    EXPECT_EQ(L"\"/reports/weekly settings.xml\"", task->GetParameters());
    DWORD flags = 99;
    task->GetFlags(&flags);
    EXPECT_EQ(0u, flags);
    std::vector<std::wstring> texts;
    EXPECT_EQ(triggers, ReadTriggers(L"Weekly", &texts));
    ASSERT_EQ(2u, texts.size());
    EXPECT_EQ(L"at 07:05 every 1 week(s) on Monday, Friday, every 15 minute(s) for 60 minute(s), starting "
              L"2026-12-21",
              texts[0]);
    TASK_TRIGGER stored{};
    task->GetTrigger(0, &stored);
    EXPECT_EQ(48, stored.cbTriggerSize);

    // What comes back, sent again, gives the same triggers.
    std::vector<std::vector<LONG>> again = ReadTriggers(L"Weekly");
    structure = Structure(L"Weekly", CComVariant(LONG(1)), &again);
    AdminOps::SetReport(structure);
    SafeArrayDestroy(structure);
    TASK_TRIGGER resent{};
    Stored(L"Weekly")->GetTrigger(0, &resent);
    EXPECT_EQ(0, std::memcmp(&stored, &resent, sizeof stored));
}

TEST_F(ReportTest, AnUpdateReplacesTheTriggersAndKeepsTheOtherFlagBits) {
    std::vector<std::vector<LONG>> triggers{weekly, daily};
    SAFEARRAY* structure = Structure(L"Weekly", CComVariant(true), &triggers);
    AdminOps::SetReport(structure);
    SafeArrayDestroy(structure);
    auto task = Stored(L"Weekly");
    task->SetFlags(0x100);
    task->Save();

    std::vector<std::vector<LONG>> one{daily};
    structure = Structure(L"Weekly", CComVariant(false), &one);
    AdminOps::SetReport(structure);
    SafeArrayDestroy(structure);
    EXPECT_EQ(one, ReadTriggers(L"Weekly"));
    DWORD flags = 0;
    Stored(L"Weekly")->GetFlags(&flags);
    EXPECT_EQ(DWORD(0x100 | TASK_FLAG_DISABLED), flags);
    LONG enabled = 7;
    AdminOps::GetTaskEnabled(CComBSTR(L"Weekly"), &enabled);
    EXPECT_EQ(0, enabled);

    // Two elements: no triggers at all.
    structure = Structure(L"Weekly", CComVariant(true), nullptr);
    AdminOps::SetReport(structure);
    SafeArrayDestroy(structure);
    EXPECT_TRUE(ReadTriggers(L"Weekly").empty());
    AdminOps::GetTaskEnabled(CComBSTR(L"Weekly"), &enabled);
    EXPECT_EQ(1, enabled);
}

TEST_F(ReportTest, ReportsThatCannotMakeASafeTaskChangeNothing) {
    SetText(kSuite + L"\\Reports\\Quoted", L"XMLPath", L"/r/a.xml\" --other \"x");
    SetText(kSuite + L"\\Reports\\NoPath", L"XMLPath", L"");
    std::vector<std::vector<LONG>> triggers{weekly};
    for (const wchar_t* name : {L"Quoted", L"NoPath", L"Missing", L"..\\Weekly"}) {
        SAFEARRAY* structure = Structure(name, CComVariant(true), &triggers);
        EXPECT_NE(S_OK, Failure([&] { AdminOps::SetReport(structure); })) << platform::ToUtf8(name);
        SafeArrayDestroy(structure);
    }
    std::unique_ptr<platform::tasks::Task> task;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
              platform::tasks::TaskScheduler().Activate(L"Quoted", &task));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
              platform::tasks::TaskScheduler().Activate(L"NoPath", &task));
    // A report without a task reads as one without triggers.
    SAFEARRAY* structs = nullptr;
    SAFEARRAY* strings = nullptr;
    EXPECT_EQ(S_OK, Failure([&] { AdminOps::GetReportTriggers(CComBSTR(L"Missing"), &structs, &strings); }));
    EXPECT_EQ(nullptr, structs);
    EXPECT_EQ(nullptr, strings);
    LONG enabled = 0;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
              Failure([&] { AdminOps::GetTaskEnabled(CComBSTR(L"Missing"), &enabled); }));
}

TEST_F(ReportTest, RunningNowStartsTheProgramOnceAndKeepsADisabledTaskDisabled) {
    std::vector<std::vector<LONG>> triggers{weekly};
    SAFEARRAY* structure = Structure(L"Weekly", CComVariant(false), &triggers);
    AdminOps::SetReport(structure);
    SafeArrayDestroy(structure);
    AdminOps::ForceTaskExecution(CComBSTR(L"Weekly"));
    EXPECT_EQ(1u, RunsWhenThere(1));
    LONG enabled = 7;
    AdminOps::GetTaskEnabled(CComBSTR(L"Weekly"), &enabled);
    EXPECT_EQ(0, enabled);

    AdminOps::SetTaskEnabled(CComBSTR(L"Weekly"), 1);
    AdminOps::GetTaskEnabled(CComBSTR(L"Weekly"), &enabled);
    EXPECT_EQ(1, enabled);
    AdminOps::ForceTaskExecution(CComBSTR(L"Weekly"));
    EXPECT_EQ(2u, RunsWhenThere(2));
    AdminOps::GetTaskEnabled(CComBSTR(L"Weekly"), &enabled);
    EXPECT_EQ(1, enabled);
    std::ifstream in(runs);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ("1|/reports/weekly settings.xml", line);
}

TEST_F(ReportTest, ReportListIsTheReportsKeys) {
    SetText(kSuite + L"\\Reports\\Daily", L"XMLPath", L"/r/d.xml");
    SAFEARRAY* list = nullptr;
    AdminOps::GetReportsList(CComBSTR(kSuite.c_str()), &list);
    std::vector<std::wstring> names = Strings(list);
    SafeArrayDestroy(list);
    // The installation's own incidents report besides the two of this test.
    EXPECT_EQ((std::set<std::wstring>{L"Daily", L"Incidents", L"Weekly"}),
              std::set<std::wstring>(names.begin(), names.end()));
}

// ---- Directory and accounts

TEST_F(AdminOpsTest, DirectoryQuestionsAreForwarded) {
    CComBSTR groups, guid, gc;
    AdminOps::GetADGroupList(&groups.m_str);
    EXPECT_EQ(std::wstring(L"g1;g2"), std::wstring(groups));
    AdminOps::GetObjectGUID(CComBSTR(L"x"), &guid.m_str);
    EXPECT_EQ(std::wstring(L"{guid}"), std::wstring(guid));
    EXPECT_EQ(E_ACCESSDENIED, Failure([&] { AdminOps::GetADGCServerName(&gc.m_str); }));
}

TEST_F(AdminOpsTest, StoreListIsReturnedEvenWhenTheDirectoryCannotNameThem) {
    std::wstring key = kApp + L"\\Stores";
    SetDword(key + L"\\S1", L"x", 1);
    SetDword(key + L"\\S2", L"x", 1);
    SAFEARRAY* stores = nullptr;
    SAFEARRAY* names = nullptr;
    AdminOps::GetExchStoresList(CComBSTR(key.c_str()), &stores, &names);
    EXPECT_EQ((std::vector<std::wstring>{L"S1", L"S2"}), Strings(stores));
    EXPECT_EQ((std::vector<std::wstring>{L"CN=S1", L"CN=S2"}), Strings(names));
    SafeArrayDestroy(stores);
    SafeArrayDestroy(names);
    directory->storesAnswer = E_FAIL;
    stores = names = nullptr;
    AdminOps::GetExchStoresList(CComBSTR(key.c_str()), &stores, &names);
    EXPECT_EQ((std::vector<std::wstring>{L"S1", L"S2"}), Strings(stores));
    EXPECT_EQ(nullptr, names);
    SafeArrayDestroy(stores);
}

TEST(ExchangeVersion, TagsOfTheMailServerFlags) {
    struct Case {
        int flags;
        const wchar_t* tag;
    } cases[] = {{2, L"E2000"},  {4, L"E2003"},        {8, L"E2007"}, {8 + 64, L"E2007"}, {8 + 32, L"E2007"},
                 {16, L"E2010"}, {16 + 128, L"E2010"}, {1, nullptr},  {0, nullptr},       {2 + 64, nullptr}};
    for (const Case& c : cases) {
        const wchar_t* tag = AdminOps::ExchangeVersionTag(c.flags);
        EXPECT_EQ(std::wstring(c.tag ? c.tag : L"<none>"), std::wstring(tag ? tag : L"<none>")) << c.flags;
    }
}

TEST_F(AdminOpsTest, ServerNameIsTheComputerName) {
    CComBSTR name(L"old");
    AdminOps::GetServerName(&name.m_str);
    char host[261] = {};
    gethostname(host, 260);
    std::string expected(host);
    expected = expected.substr(0, expected.find('.'));
    EXPECT_EQ(expected, platform::ToUtf8(std::wstring(name)));
}

// The service account as the login check and the account check read it.
class AccountTest : public AdminOpsTest {
protected:
    void SetUp() override {
        AdminOpsTest::SetUp();
        // Every name with a password passes the logon, so the directory part decides.
        std::string folder = platform::EnsureMachineFolder("pam");
        std::ofstream(folder + "/strata-ops")
            << "auth sufficient pam_permit.so\naccount sufficient pam_permit.so\n";
        SetLogonPamService("strata-ops", folder);
    }
    void StoreAccount(const std::wstring& user, const std::wstring& password) {
        SettingsHelpers::SetSetting(kSuite, SettingNames::ServiceAccountUser, CComVariant(user.c_str()),
                                    settings);
        SettingsHelpers::PutProtectedText(kSuite, SettingNames::ServiceAccountPassword, password, settings);
        Reload();
    }
    LONG Login(const std::wstring& user, const std::wstring& password) {
        LONG valid = 77;
        AdminOps::CheckLoginParameters(CComBSTR(user.c_str()), CComBSTR(password.c_str()), &valid);
        return valid;
    }
    std::vector<BYTE> RawPassword() {
        std::vector<BYTE> data(4096);
        DWORD size = DWORD(data.size()), type = 0;
        HKEY h = nullptr;
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kSuite + L"\\ServiceAccount").c_str(), 0, KEY_READ, &h);
        if (RegQueryValueExW(h, L"Password", nullptr, &type, data.data(), &size) != ERROR_SUCCESS)
            size = 0;
        RegCloseKey(h);
        data.resize(size);
        return data;
    }
};

TEST_F(AccountTest, LoginMatchesTheServiceAccountInItsAcceptedForms) {
    StoreAccount(L"Admin@corp", L"Secret1");
    struct Case {
        const wchar_t* user;
        const wchar_t* password;
        LONG valid;
    } cases[] = {
        {L"Admin@corp", L"Secret1", 1},  {L"ADMIN@CORP", L"Secret1", 1}, {L"admin", L"Secret1", 1},
        {L"corp\\admin", L"Secret1", 0}, {L"Admin@corp", L"secret1", 0}, {L"Admin@corp", L"Secret", 0},
        {L"a\\b\\c", L"Secret1", 0},     {L"other", L"Secret1", 0},      {L"Admin@corp", L"", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.valid, Login(c.user, c.password)) << platform::ToUtf8(c.user);
        EXPECT_EQ(1, Login(L"Admin@corp", L"Secret1")); // a right login ends a run of wrong ones
    }

    StoreAccount(L"admin@corp.com", L"Secret1");
    EXPECT_EQ(1, Login(L"corp\\admin", L"Secret1"));
    EXPECT_EQ(1, Login(L"admin", L"Secret1"));

    StoreAccount(L"admin", L"Secret1");
    EXPECT_EQ(0, Login(L"admin", L"Secret1")); // the stored user has no domain to complete with
}

TEST_F(AccountTest, ARunOfWrongLoginsLocksTheLoginOut) {
    StoreAccount(L"Admin@corp", L"Secret1");
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(0, Login(L"Admin@corp", L"guess" + std::to_wstring(i)));
    EXPECT_EQ(1, Login(L"Admin@corp", L"Secret1")); // four are not yet a run
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(0, Login(L"Admin@corp", L"guess" + std::to_wstring(i)));
    EXPECT_EQ(0, Login(L"Admin@corp", L"Secret1"));
}

TEST_F(AccountTest, OneCallersWrongLoginsLockOutNoOtherCaller) {
    StoreAccount(L"Admin@corp", L"Secret1");
    auto login = [](const wchar_t* caller, const wchar_t* password) {
        LONG valid = 77;
        AdminOps::CheckLoginParameters(CComBSTR(L"Admin@corp"), CComBSTR(password), &valid, caller);
        return valid;
    };
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(0, login(L"guesser", L"guess"));
    EXPECT_EQ(0, login(L"guesser", L"Secret1")); // locked out
    EXPECT_EQ(1, login(L"console", L"Secret1")); // another console is not
}

TEST_F(AccountTest, AccountCheckResults) {
    StoreAccount(L"svc@corp", L"StoredPw");
    directory->known = {L"good@corp"};
    struct Case {
        const wchar_t* user;
        DWORD directoryOn;
        LONG result;
    } cases[] = {
        {L"noat", 1, 1326},          {L"a@b@c", 1, 1326},      {L"good@corp", 1, 0},
        {L"stranger@corp", 1, 1326}, {L"stranger@corp", 0, 0}, {L"good@@corp", 0, 0},
    };
    for (const Case& c : cases) {
        SettingsHelpers::SetSetting(kSuite, SettingNames::SettingsADAccessibility,
                                    CComVariant(LONG(c.directoryOn)), settings);
        Reload();
        std::vector<BYTE> before = RawPassword();
        directory->accountsSeen.clear();
        directory->storedDuringLookup.clear();
        LONG result = 77;
        AdminOps::CheckAccountExistence(CComBSTR(c.user), CComBSTR(L"pw"), &result);
        EXPECT_EQ(c.result, result) << platform::ToUtf8(c.user);
        // The directory worked as the candidate, which was never the stored account.
        if (!directory->accountsSeen.empty()) {
            EXPECT_EQ(std::wstring(c.user), directory->accountsSeen[0]);
            EXPECT_EQ(std::wstring(L"svc@corp"), directory->storedDuringLookup[0]);
        }
        EXPECT_EQ(before, RawPassword());
        EXPECT_EQ(L"svc@corp",
                  SettingsHelpers::GetStringSetting(kSuite, SettingNames::ServiceAccountUser, settings));
        EXPECT_EQ(L"StoredPw",
                  SettingsHelpers::GetProtectedText(kSuite, SettingNames::ServiceAccountPassword, settings));
    }
}

} // namespace
