// ConfMirror as its one client sees it: registered with regsvr, created by CLSID.
#include "Common/Settings/SettingNames.h"
#include "platform/com/Atl.h"
#include "platform/registry/Registry.h"
#include "settings/ConfMirror/ConfMirror.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

// Exercises the registered ConfMirror component from outside, with the test program acting as an
// ordinary COM client. Before each test the fixture enters the multithreaded apartment, runs
// regsvr on the built module and writes a Locale value for the lookups to find. The tests then
// compare registry entries, result codes and dispatch ids with fixed expectations. Registration
// has to come before the first CoCreateInstance, because the class is found by CLSID through the
// registry.
STRATA_EXE_MODULE(_AtlModule)

namespace {

// Gives a marker text instead of failing, so a mismatch report shows whether the key or the value
// was absent. A null value name reads the key's default value.
std::wstring ReadText(HKEY root, const std::wstring& key, const wchar_t* value) {
    wchar_t buffer[512] = {};
    // One wchar_t of the zeroed buffer is held back, so the text ends in a NUL even when the
    // stored data has none.
    DWORD size = sizeof(buffer) - sizeof(wchar_t), type = 0;
    HKEY k = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return L"<no key>";
    LONG rc = RegQueryValueExW(k, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(k);
    return rc == ERROR_SUCCESS ? std::wstring(buffer) : L"<no value>";
}

class MirrorObject : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        std::string out;
        // The tool's output is kept so that a failed registration prints its reason with the
        // assertion.
        ASSERT_EQ(0, testsupport::RunCommand(
                         testsupport::BinPath("regsvr") + " " + testsupport::BinPath("ConfMirror.so"), &out))
            << out;
        HKEY k = nullptr;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(SettingNames::AppRoot) + L"\\Locale").c_str(), 0,
                        nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
        RegSetValueExW(k, L"Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"English"), 7 * sizeof(WCHAR));
        RegCloseKey(k);
    }
    void TearDown() override { CoUninitialize(); }
};

TEST_F(MirrorObject, RegistrationWritesTheClassAppIdAndProgIds) {
    const std::wstring clsid = L"CLSID\\{F8040F72-6FE2-4775-B798-3E1F1485AD8A}";
    EXPECT_EQ(L"ConfMirrorObj Class", ReadText(HKEY_CLASSES_ROOT, clsid, nullptr));
    // A free-threaded class is created directly in the multithreaded apartment that SetUp entered,
    // so the calls need no proxy.
    EXPECT_EQ(L"Free", ReadText(HKEY_CLASSES_ROOT, clsid + L"\\InprocServer32", L"ThreadingModel"));
    EXPECT_EQ(L"{575BF26B-FC7B-4197-8538-E9C18CFCF911}",
              ReadText(HKEY_CLASSES_ROOT, clsid + L"\\TypeLib", nullptr));
    EXPECT_EQ(L"{21784EC5-B3F2-4129-A224-2227E3E16D73}", ReadText(HKEY_CLASSES_ROOT, clsid, L"AppID"));
    EXPECT_EQ(L"ConfMirror.ConfMirrorObj.1",
              ReadText(HKEY_CLASSES_ROOT, L"ConfMirror.ConfMirrorObj\\CurVer", nullptr));
    EXPECT_EQ(L"ConfMirror",
              ReadText(HKEY_CLASSES_ROOT, L"AppID\\{21784EC5-B3F2-4129-A224-2227E3E16D73}", nullptr));
    EXPECT_EQ(L"{21784EC5-B3F2-4129-A224-2227E3E16D73}",
              ReadText(HKEY_CLASSES_ROOT, L"AppID\\ConfMirror.DLL", L"AppID"));
}

TEST_F(MirrorObject, ServesLookupsWithTheInterfaceRules) {
    CComPtr<IConfMirror> mirror;
    ASSERT_EQ(S_OK, mirror.CoCreateInstance(CLSID_ConfMirrorObj, nullptr, CLSCTX_INPROC_SERVER));
    CComVariant v;
    const std::wstring path = std::wstring(SettingNames::AppRoot) + L"\\Locale\\Name";
    // One path names key and value together: the last part, Name, is the value that SetUp wrote
    // under Locale.
    ASSERT_EQ(S_OK, mirror->GetValue(CComBSTR(path), &v));
    EXPECT_EQ(L"English", std::wstring(v.bstrVal));
    EXPECT_EQ(S_OK, mirror->GetValue(CComBSTR(path), nullptr)) << "a null result hands nothing out";
    EXPECT_EQ(E_INVALIDARG, mirror->GetValue(CComBSTR(path + L"X"), &v));
    EXPECT_EQ(E_INVALIDARG, mirror->GetValue(nullptr, &v));
    SAFEARRAY* list = nullptr;
    EXPECT_EQ(E_INVALIDARG, mirror->EnumValues(nullptr, &list));
    EXPECT_EQ(E_POINTER, mirror->LoadSettings(CComBSTR(L"x"), nullptr));
    EXPECT_EQ(S_OK, mirror->ReloadCache());
    EXPECT_EQ(S_OK, mirror->ReloadCacheAsync());

    CComPtr<ISupportErrorInfo> info;
    ASSERT_EQ(S_OK, mirror.QueryInterface(&info.p));
    EXPECT_EQ(S_OK, info->InterfaceSupportsErrorInfo(IID_IConfMirror));
    // S_FALSE is a success code, so the answer has to be compared exactly; SUCCEEDED would accept
    // both answers.
    EXPECT_EQ(S_FALSE, info->InterfaceSupportsErrorInfo(IID_IDispatch));

    CComPtr<IDispatch> dispatch;
    ASSERT_EQ(S_OK, mirror.QueryInterface(&dispatch.p));
    const wchar_t* names[] = {L"GetValue", L"LoadSettings", L"EnumValues", L"ReloadCache",
                              L"ReloadCacheAsync"};
    // The ids must run on in the order of the names, from 0x60020000 for GetValue to 0x60020004
    // for ReloadCacheAsync. Clients that bound to these numbers would break if they shifted.
    for (int i = 0; i < 5; ++i) {
        DISPID id = 0;
        LPOLESTR name = const_cast<LPOLESTR>(names[i]);
        ASSERT_EQ(S_OK, dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0, &id)) << names[i];
        EXPECT_EQ(0x60020000 + i, id) << names[i];
    }
}

// Each round drops the last reference right after asking for an asynchronous reload. No result is
// compared after that, so a watcher that outlives its object would show up as a hang or a crash.
TEST_F(MirrorObject, ReleasingTheObjectEndsItsWatcher) {
    for (int i = 0; i < 5; ++i) {
        CComPtr<IConfMirror> mirror;
        ASSERT_EQ(S_OK, mirror.CoCreateInstance(CLSID_ConfMirrorObj, nullptr, CLSCTX_INPROC_SERVER));
        mirror->ReloadCacheAsync();
    }
}

} // namespace
