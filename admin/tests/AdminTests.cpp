// The administration interface end to end: the main service of a test machine runs
// AdminGate on a free loopback port, and the client object AdminLink calls it.
#include "admin/AdminGate/AdminGate.h"
#include "admin/AdminLink/AdminLink.h"

#include "Common/Helpers/ServiceUtils.h"
#include "mailhost/tests/HostTestSupport.h"
#include "platform/base/Text.h"
#include "platform/crypt/Crypt.h"
#include "platform/file/File.h"
#include "platform/com/Atl.h"
#include "platform/com/Com.h"
#include "platform/registry/Registry.h"
#include "platform/rpc/NdrAutomation.h"
#include "platform/rpc/Rpc.h"
#include "standins/engine/tests/EngineProcess.h"
#include "testsupport/LocalAccount.h"
#include "testsupport/ServiceManagerFixture.h"
#include "testsupport/SmtpSinkFixture.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

using hosttest::SetDword;
using hosttest::SetString;

namespace {

using testsupport::FreePort;

// Key below HKEY_LOCAL_MACHINE that serves two roles: the tests build registry paths from it, and
// they pass it as the profile name, under which a setting is addressed by a relative name such as
// Settings\AdminTestValue.
const wchar_t kApp[] = L"SOFTWARE\\Norvane\\Kyrix for Exchange";

// A local account with its own group, which the test makes the administrators group.
struct Account : testsupport::LocalAccount {
    Account() : LocalAccount("adm") {}
    // Writes the client's credentials file and points the client at it.
    void UseAsClient(const std::string& secret) const {
        // The old file is removed first because ofstream would only truncate it and keep its owner
        // and mode. The client takes credentials only from a file that belongs to the caller and
        // that nobody else can read.
        std::string path = platform::MachinePath("admin-credentials");
        ::unlink(path.c_str());
        // The temporary stream is destroyed at the end of this statement, so the two lines are on
        // disk and the file is closed before its mode is narrowed and a client can read it.
        std::ofstream(path) << user << "\n" << secret << "\n";
        ::chmod(path.c_str(), 0600);
        ::setenv("STRATA_ADMIN_CREDENTIALS", path.c_str(), 1);
    }
};

// Expects an empty pointer: the new object is written straight into link.p, past the smart
// pointer's own release, so an interface already held there would lose its reference.
HRESULT CreateLink(CComPtr<IKRXExchAdminLink>& link) {
    return CoCreateInstance(CLSID_KRXExchAdminLink, nullptr, CLSCTX_INPROC_SERVER, IID_IKRXExchAdminLink,
                            reinterpret_cast<void**>(&link.p));
}

// Builds a one-dimensional, zero-based array of texts, the form in which the interface takes
// setting names. The caller owns the result and destroys it with SafeArrayDestroy.
SAFEARRAY* Names(std::initializer_list<const wchar_t*> names) {
    SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, 0, ULONG(names.size()));
    LONG i = 0;
    for (const wchar_t* n : names) {
        BSTR b = SysAllocString(n);
        // SafeArrayPutElement stores a copy of the text, so the local one is freed right after it,
        // and destroying the array later frees only the copies.
        SafeArrayPutElement(a, &i, b);
        SysFreeString(b);
        ++i;
    }
    return a;
}

// Gives each test a fresh machine with a running main service and a client that may log on to it.
// A derived fixture changes installation values through Configure, and a test calls Connect when
// it wants link_ ready for use. Client and server meet through the same port and the same account,
// both chosen in SetUp.
class AdminService : public testsupport::ServiceManagerFixture {
protected:
    // The order counts: the account must exist before its name is stored as the administrators
    // group, and every registry value is written before the service starts. A failed ASSERT here
    // makes gtest skip the test body but still run TearDown, so TearDown has to cope with a
    // half-built machine.
    void SetUp() override {
        testsupport::ServiceManagerFixture::SetUp();
        ASSERT_TRUE(account_.Make()) << "needs root for a test account";
        std::string out;
        ASSERT_TRUE(hosttest::InstallWithDoubles(&out)) << out;
        // The host tests' installation starts nothing of its own; the administration
        // server is started as installed.
        hosttest::AddStartup(L"AdminGate", L"{D0EEF3E4-DA0E-4fc4-B46D-E3B64C33FE3D}",
                             L"SOFTWARE\\Norvane\\Kyrix for Exchange");
        // The start sequence asks the engine once; without one it waits out its limit.
        ASSERT_TRUE(engine_.Start(&out)) << out;
        // One free port goes to both sides: to the server as its Endpoint value and to the client
        // through STRATA_ADMIN_ENDPOINT, which replaces the client's default endpoint.
        port_ = FreePort();
        SetString(std::wstring(kApp) + L"\\AdminGate\\RPC", L"Endpoint", std::to_wstring(port_));
        SetString(std::wstring(kApp) + L"\\AdminGate\\RPC", L"AdministratorsGroup",
                  platform::FromUtf8(account_.user));
        ::setenv("STRATA_ADMIN_ENDPOINT", std::to_string(port_).c_str(), 1);
        // The default client is an administrator with the right password. Tests about refused
        // logons overwrite this file later, and the next link they connect uses the new content.
        account_.UseAsClient(account_.password);
        // Called after the defaults and just before the start, so an override can replace values
        // set above and the service still sees them from its first moment.
        Configure();
        ASSERT_TRUE(hosttest::StartMailHostService(&out)) << out;
        // Set only after the start has succeeded, so that TearDown does not try to stop a service
        // that never ran.
        started_ = true;
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    }
    // Installation values a test needs before the service starts.
    virtual void Configure() {}
    void TearDown() override {
        // The link goes first, while the server still runs: its last release ends a call that is
        // still parked and joins the connection thread, and for that the server has to answer.
        link_.Release();
        if (started_)
            hosttest::StopMailHostService();
        engine_.Stop();
        testsupport::ServiceManagerFixture::TearDown();
    }
    // The text of one setting as the interface reads it ("" when it cannot be read).
    std::wstring ReadText(const std::wstring& profile, const wchar_t* name) {
        // Asks for a single name, so the reply holds at most one pair. Both arrays belong to this
        // method: the names are freed right after the call, the values once they have been copied
        // into the map.
        SAFEARRAY* names = Names({name});
        SAFEARRAY* values = nullptr;
        HRESULT hr = link_->GetSettings(CComBSTR(profile.c_str()), names, &values);
        SafeArrayDestroy(names);
        PropertyMap out;
        if (SUCCEEDED(hr))
            ServiceUtils::SafeArrayPtr2Map(values, out);
        // Also reached after a failed read, when values is still null; SafeArrayDestroy accepts
        // null.
        SafeArrayDestroy(values);
        auto found = out.find(name);
        // A value of another type and a null text both become the empty text, so a caller that
        // waits with Shows treats them like a setting that is not there yet.
        return found != out.end() && found->second.vt == VT_BSTR && found->second.bstrVal
                   ? found->second.bstrVal
                   : L"";
    }
    // The settings component refreshes its cache after a write in the background, so a
    // read after a write waits until the new value shows.
    bool Shows(const std::wstring& profile, const wchar_t* name,
               const std::function<bool(const std::wstring&)>& ok) {
        // Reads afresh on every turn, so ok sees the current value each time. The result is false
        // when the condition does not hold within WaitFor's limit.
        return hosttest::WaitFor([&] { return ok(ReadText(profile, name)); });
    }
    // Stores one text under the application's profile and returns only when a read shows it, so
    // the lines after a Write can rely on the new value and need no wait of their own.
    void Write(const wchar_t* name, const wchar_t* text) {
        PropertyMap in;
        in[name] = CComVariant(text);
        CVariantArray pairs;
        ASSERT_EQ(S_OK, link_->SetSettings(CComBSTR(kApp), ServiceUtils::Map2SafeArray(in, pairs)));
        ASSERT_TRUE(Shows(kApp, name, [&](const std::wstring& v) { return v == text; }));
    }
    // Meant to be called once per test, since CreateLink needs link_ to be empty. CheckConnection
    // after Connect shows that the binding made by the connection thread also serves calls from
    // the test's thread.
    void Connect() {
        ASSERT_EQ(S_OK, CreateLink(link_));
        ASSERT_EQ(S_OK, link_->Connect(CComBSTR(L"localhost")));
        ASSERT_EQ(S_OK, link_->CheckConnection());
    }

    Account account_;
    enginetest::EngineProcess engine_;
    int port_ = 0;
    bool started_ = false;
    CComPtr<IKRXExchAdminLink> link_;
};

TEST_F(AdminService, SettingsTravelBothWaysAndRawReadsComeSorted) {
    Connect();
    // A setting written through the interface reads back through it.
    Write(L"Settings\\AdminTestValue", L"hello");
    PropertyMap out;
    SAFEARRAY* names = nullptr;
    SAFEARRAY* values = nullptr;

    // Raw read: names in ascending order, DWORD as VT_UI4, texts up to 259 characters,
    // longer texts and missing names give no pair.
    std::wstring raw = std::wstring(kApp) + L"\\AdminRaw";
    // The values are written straight into the registry, so the raw read is tested apart from the
    // settings component. The two long texts sit on either side of the limit: 259 characters are
    // returned, 260 are not.
    SetDword(raw, L"b", 7);
    SetString(raw, L"a", L"text");
    SetString(raw, L"long", std::wstring(260, L'x'));
    SetString(raw, L"edge", std::wstring(259, L'y'));
    names = Names({L"b", L"a", L"long", L"edge", L"missing"});
    values = nullptr;
    // The suffix $RawRegKey$ on the profile name switches GetSettings to reading the named key
    // directly; the names are then value names in that key.
    ASSERT_EQ(S_OK, link_->GetSettings(CComBSTR((raw + L"$RawRegKey$").c_str()), names, &values));
    out.clear();
    ServiceUtils::SafeArrayPtr2Map(values, out);
    SafeArrayDestroy(values);
    SafeArrayDestroy(names);
    // Five names were asked for and three come back: a, b and edge. The 260-character text and the
    // missing name are left out without failing the call.
    ASSERT_EQ(3u, out.size());
    EXPECT_EQ(VT_BSTR, out[L"a"].vt);
    EXPECT_EQ(VT_UI4, out[L"b"].vt);
    EXPECT_EQ(7u, out[L"b"].ulVal);
    EXPECT_EQ(259u, SysStringLen(out[L"edge"].bstrVal));

    // A text stored with its terminator reaches the console as the text alone.
    SetString(std::wstring(kApp) + L"\\Settings", L"AdminTerminated", L"plain");
    EXPECT_TRUE(hosttest::WaitFor([&] {
        SAFEARRAY* one = Names({L"Settings\\AdminTerminated"});
        SAFEARRAY* got = nullptr;
        // Emptied on each turn so that a pair from an earlier read cannot satisfy the condition.
        // The map lives outside the lambda because the length check after the wait uses what the
        // last turn read.
        out.clear();
        if (SUCCEEDED(link_->GetSettings(CComBSTR(kApp), one, &got)))
            ServiceUtils::SafeArrayPtr2Map(got, out);
        SafeArrayDestroy(got);
        SafeArrayDestroy(one);
        return out.count(L"Settings\\AdminTerminated") && out[L"Settings\\AdminTerminated"].vt == VT_BSTR;
    }));
    // The word plain has five characters; a terminator carried along would make the length six.
    EXPECT_EQ(5u, SysStringLen(out[L"Settings\\AdminTerminated"].bstrVal));
}

TEST_F(AdminService, RegistryChangesStayInsideTheProductRoots) {
    Connect();
    // The product's own root key is refused just like a foreign key; only keys below it may be
    // deleted. A key below it that does not exist passes that check and gives 0x80070002, the
    // HRESULT form of Win32 error 2, file not found.
    struct Case {
        const wchar_t* key;
        HRESULT expected;
    } cases[] = {
        {L"SOFTWARE\\Microsoft", HRESULT(E_ACCESSDENIED)},
        {L"SOFTWARE\\Norvane\\Kyrix for Exchange", HRESULT(E_ACCESSDENIED)},
        {L"SOFTWARE\\Norvane\\Kyrix for Exchange\\NoSuchKey", HRESULT(0x80070002)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, link_->DeleteRegKey(CComBSTR(c.key))) << platform::ToUtf8(c.key);
    // Deleting a value that is not there counts as success, unlike deleting a missing key above.
    EXPECT_EQ(S_OK, link_->DeleteRegValue(CComBSTR(L"SOFTWARE\\Norvane\\Kyrix for Exchange\\Settings"),
                                          CComBSTR(L"NoSuchValue")));
    EXPECT_EQ(HRESULT(E_ACCESSDENIED),
              link_->DeleteRegValue(CComBSTR(L"SOFTWARE\\Microsoft"), CComBSTR(L"Anything")));

    // A merge copy: other values of the target stay, equal names are overwritten.
    std::wstring source = std::wstring(kApp) + L"\\CopySource", target = std::wstring(kApp) + L"\\CopyTarget";
    // Traced through the copy: same is 1 in the source and 9 in the target and ends as 1; other
    // exists only in the target and stays 5; Sub\deep arrives as 3, which shows that subkeys are
    // copied too.
    SetDword(source, L"same", 1);
    SetDword(source + L"\\Sub", L"deep", 3);
    SetDword(target, L"same", 9);
    SetDword(target, L"other", 5);
    ASSERT_EQ(S_OK, link_->CopyRegKey(CComBSTR(source.c_str()), CComBSTR(target.c_str())));
    LONG value = 0;
    // GetDirectRegDWORDValue takes one path whose last part is the value's name, so this reads the
    // value same in the key CopyTarget.
    ASSERT_EQ(S_OK, link_->GetDirectRegDWORDValue(CComBSTR((target + L"\\same").c_str()), &value));
    EXPECT_EQ(1, value);
    ASSERT_EQ(S_OK, link_->GetDirectRegDWORDValue(CComBSTR((target + L"\\other").c_str()), &value));
    EXPECT_EQ(5, value);
    ASSERT_EQ(S_OK, link_->GetDirectRegDWORDValue(CComBSTR((target + L"\\Sub\\deep").c_str()), &value));
    EXPECT_EQ(3, value);
    // A copy into itself would never end.
    EXPECT_EQ(HRESULT(E_INVALIDARG),
              link_->CopyRegKey(CComBSTR(source.c_str()), CComBSTR((source + L"\\Sub\\Inner").c_str())));
    // A text value is not a number.
    SetString(target, L"text", L"12");
    // 0x8007000D is the HRESULT form of Win32 error 13, invalid data: the stored type decides, and
    // digits in a text value are not converted.
    EXPECT_EQ(HRESULT(0x8007000D),
              link_->GetDirectRegDWORDValue(CComBSTR((target + L"\\text").c_str()), &value));
    // Installation-owned settings cannot be written through the interface.
    PropertyMap owned;
    owned[L"AdminGate\\RPC\\DisableSecurity"] = CComVariant(LONG(1));
    CVariantArray pairs;
    EXPECT_EQ(HRESULT(E_ACCESSDENIED),
              link_->SetSettings(CComBSTR(kApp), ServiceUtils::Map2SafeArray(owned, pairs)));
}

TEST_F(AdminService, SettingFilesStayInTheFilesFolder) {
    Connect();
    std::wstring profile = kApp;
    // Gives the setting a known starting text. SetFileAsSetting later replaces it with the stored
    // file's path, and the wait below recognises the change by the value no longer being none.
    Write(L"Settings\\AdminTestList", L"none");
    // The content travels as raw bytes inside a BSTR. Three bytes are no whole number of
    // characters, so its length must be taken with SysStringByteLen and its bytes compared with
    // memcmp.
    BSTR content = SysAllocStringByteLen("abc", 3);
    EXPECT_EQ(HRESULT(E_INVALIDARG),
              link_->SetFileAsSetting(CComBSTR(profile.c_str()), CComBSTR(L"Settings\\AdminTestList"),
                                      CComBSTR(L"..\\evil"), content));
    ASSERT_EQ(S_OK, link_->SetFileAsSetting(CComBSTR(profile.c_str()), CComBSTR(L"Settings\\AdminTestList"),
                                            CComBSTR(L"list.txt"), content));
    SysFreeString(content);
    ASSERT_TRUE(Shows(kApp, L"Settings\\AdminTestList", [](const std::wstring& v) { return v != L"none"; }));
    // The path is taken from the setting because the server decides where the file goes; the
    // client passed only the bare name list.txt.
    CComBSTR path(ReadText(kApp, L"Settings\\AdminTestList").c_str());
    BSTR back = nullptr;
    ASSERT_EQ(S_OK, link_->GetFileAsSetting(path, &back));
    EXPECT_EQ(3u, SysStringByteLen(back));
    EXPECT_EQ(0, std::memcmp(back, "abc", 3));
    SysFreeString(back);
    // Files outside the folder are neither read nor written.
    back = nullptr;
    EXPECT_EQ(HRESULT(E_ACCESSDENIED), link_->GetFileAsSetting(CComBSTR(L"/etc/passwd"), &back));
    EXPECT_EQ(nullptr, back);
    EXPECT_EQ(HRESULT(E_ACCESSDENIED),
              link_->WriteFileContents(CComBSTR(L"/tmp/admin-evil"), CComBSTR(L"x")));
}

// After the parked call has been released, the link has no binding left, and a call reports
// 0x800106A6: 0x80010000 OR 0x6A6, the transport status 1702 for an invalid binding.
TEST_F(AdminService, DisConnectEndsOnlyTheCallersWaitAndCallsAfterItFail) {
    Connect();
    EXPECT_EQ(S_OK, link_->DisConnect());
    // The connection thread frees its binding once its parked call returns.
    EXPECT_TRUE(hosttest::WaitFor([&] { return link_->CheckConnection() == HRESULT(0x800106A6); }));
}

TEST_F(AdminService, ConnectAndDisConnectInQuickSuccessionLeaveNoCallParked) {
    // Connect returns once the check has answered, before the parked call has reached
    // the server; a DisConnect right after it must still end that call.
    for (int round = 0; round < 5; ++round) {
        // A new object for each round, so no round starts with state left by the one before, and
        // its release at the end of the loop body joins whatever thread it still had.
        CComPtr<IKRXExchAdminLink> link;
        ASSERT_EQ(S_OK, CreateLink(link));
        ASSERT_EQ(S_OK, link->Connect(CComBSTR(L"localhost"))) << round;
        EXPECT_EQ(S_OK, link->DisConnect()) << round;
        // Checked at once, without waiting: DisConnect keeps asking the server to release the call
        // until the connection thread has ended, so on success the binding is already gone.
        EXPECT_EQ(HRESULT(0x800106A6), link->CheckConnection())
            << "the connection thread has ended, " << round;
    }
}

// Refused logons delay the next ones only for a moment here, so one test can try
// several credentials in a row.
class AdminServiceLogon : public AdminService {
protected:
    void Configure() override { SetDword(std::wstring(kApp) + L"\\AdminGate\\RPC", L"LogonDelay", 1); }
};

// Credentials handed in by a logon dialog take the place of the credentials file; an
// empty user name gives the file back its say.
TEST_F(AdminServiceLogon, HandedInCredentialsComeBeforeTheFile) {
    // In the first four cases the file and the handed-in credentials would give opposite results,
    // so the result of Connect tells which of them was used. The last case shows that the file
    // still counts when nothing is handed in.
    struct Case {
        const char* what;
        std::string filePassword;
        const wchar_t* user; // null: nothing handed in; "=": the account's own name
        std::string handedPassword;
        HRESULT expected;
    } cases[] = {
        {"right ones handed in, wrong file", "wrong-file", L"=", account_.password, S_OK},
        {"wrong ones handed in, right file", account_.password, L"=", "wrong-handed", HRESULT(0x80010005)},
        {"an unknown user handed in", account_.password, L"nosuchadmin", account_.password,
         HRESULT(0x80010005)},
        {"an empty user forgets them", account_.password, L"", "wrong-handed", S_OK},
        {"nothing handed in", account_.password, nullptr, "", S_OK},
    };
    for (const Case& c : cases) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // past the refusal's delay
        account_.UseAsClient(c.filePassword);
        CComPtr<IKRXExchAdminLink> link;
        ASSERT_EQ(S_OK, CreateLink(link));
        CComPtr<IKRXExchAdminLinkLogon> logon;
        ASSERT_EQ(S_OK, link.QueryInterface(&logon.p)) << c.what;
        if (c.user) {
            std::wstring user = std::wstring(c.user) == L"=" ? platform::FromUtf8(account_.user) : c.user;
            // The empty user name can only forget something that was stored, so credentials with a
            // wrong password are stored first. If the second call did not wipe them, Connect would
            // use them and be refused instead of reading the correct file.
            if (std::wstring(c.user).empty()) {
                ASSERT_EQ(S_OK, logon->SetLogonCredentials(
                                    CComBSTR(platform::FromUtf8(account_.user).c_str()), CComBSTR(L"stale")));
            }
            ASSERT_EQ(S_OK,
                      logon->SetLogonCredentials(CComBSTR(user.c_str()),
                                                 CComBSTR(platform::FromUtf8(c.handedPassword).c_str())));
        }
        EXPECT_EQ(c.expected, link->Connect(CComBSTR(L"localhost"))) << c.what;
        // Called for refused links as well, so its result is not checked; what counts is that no
        // connection of this case stays open into the next one.
        link->DisConnect();
    }
}

TEST_F(AdminServiceLogon, AConnectRefusedForItsCredentialsCanBeRetriedWithOthers) {
    // The file stays wrong for the whole test, so the successful second Connect can only have used
    // the credentials handed in after the refusal.
    account_.UseAsClient("wrong-password");
    CComPtr<IKRXExchAdminLink> link;
    ASSERT_EQ(S_OK, CreateLink(link));
    CComPtr<IKRXExchAdminLinkLogon> logon;
    ASSERT_EQ(S_OK, link.QueryInterface(&logon.p));
    ASSERT_EQ(S_OK, logon->SetLogonCredentials(CComBSTR(platform::FromUtf8(account_.user).c_str()),
                                               CComBSTR(L"wrong-too")));
    ASSERT_EQ(HRESULT(0x80010005), link->Connect(CComBSTR(L"localhost")));
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // past the refusal's delay
    // The refused attempt's thread has ended: the second Connect really connects.
    ASSERT_EQ(S_OK, logon->SetLogonCredentials(CComBSTR(platform::FromUtf8(account_.user).c_str()),
                                               CComBSTR(platform::FromUtf8(account_.password).c_str())));
    EXPECT_EQ(S_OK, link->Connect(CComBSTR(L"localhost")));
    EXPECT_EQ(S_OK, link->CheckConnection());
    EXPECT_EQ(S_OK, link->DisConnect());
}

TEST_F(AdminService, ACallerOutsideTheAdministratorsGroupOrWithAWrongPasswordIsRefused) {
    account_.UseAsClient("wrong-password");
    CComPtr<IKRXExchAdminLink> link;
    ASSERT_EQ(S_OK, CreateLink(link));
    EXPECT_EQ(HRESULT(0x80010005), link->Connect(CComBSTR(L"localhost")));
    // The right password, but not an administrator any more.
    account_.UseAsClient(account_.password);
    // The group's name is changed while the service runs and no restart follows, so the new name
    // has to take effect for logons to a server that is already up.
    SetString(std::wstring(kApp) + L"\\AdminGate\\RPC", L"AdministratorsGroup", L"nogroup-admin-test");
    CComPtr<IKRXExchAdminLink> second;
    ASSERT_EQ(S_OK, CreateLink(second));
    EXPECT_EQ(HRESULT(0x80010005), second->Connect(CComBSTR(L"localhost")));
}

TEST_F(AdminService, NameArraysThatAreNullEmptyOrNotTextsAndMissingKeys) {
    Connect();
    std::wstring raw = std::wstring(kApp) + L"\\NoSuchKey$RawRegKey$";
    for (const std::wstring& profile : {std::wstring(kApp), raw}) {
        // The out pointer starts as a non-null value that is never dereferenced, so finding null
        // afterwards proves that the call itself set it.
        SAFEARRAY* values = reinterpret_cast<SAFEARRAY*>(1);
        EXPECT_EQ(S_OK, link_->GetSettings(CComBSTR(profile.c_str()), nullptr, &values))
            << platform::ToUtf8(profile);
        EXPECT_EQ(nullptr, values);
        SAFEARRAY* empty = SafeArrayCreateVector(VT_BSTR, 0, 0);
        values = reinterpret_cast<SAFEARRAY*>(1);
        EXPECT_EQ(S_OK, link_->GetSettings(CComBSTR(profile.c_str()), empty, &values));
        EXPECT_EQ(nullptr, values);
        SafeArrayDestroy(empty);
    }
    // A missing key and names outside the product roots read as missing, not as errors.
    SAFEARRAY* names = Names({L"a", L"b"});
    SAFEARRAY* values = nullptr;
    EXPECT_EQ(S_OK, link_->GetSettings(CComBSTR(raw.c_str()), names, &values));
    EXPECT_EQ(nullptr, values);
    // Reading outside the product roots gives success with no values, whereas deleting or writing
    // there gives E_ACCESSDENIED; a caller cannot tell a foreign key from a missing one this way.
    EXPECT_EQ(S_OK, link_->GetSettings(CComBSTR(L"SYSTEM\\CurrentControlSet$RawRegKey$"), names, &values));
    EXPECT_EQ(nullptr, values);
    SafeArrayDestroy(names);
    // An element that is not a text fails the whole read.
    SAFEARRAY* numbers = SafeArrayCreateVector(VT_I4, 0, 1);
    EXPECT_EQ(HRESULT(E_INVALIDARG), link_->GetSettings(CComBSTR(kApp), numbers, &values));
    SafeArrayDestroy(numbers);
    // A failing server operation arrives as its own HRESULT.
    LONG number = 0;
    EXPECT_EQ(HRESULT(0x80070002),
              link_->GetDirectRegDWORDValue(CComBSTR(L"SOFTWARE\\Norvane\\Kyrix for Exchange\\NoSuchKey\\v"),
                                            &number));
}

TEST_F(AdminService, ProtectedTextsRoundTripAndBadNamesAreSkipped) {
    Connect();
    PropertyMap in;
    // One text and one number are sent together. The call succeeds although only the text is
    // stored, so a caller does not learn from the result that an entry was skipped.
    in[L"ServiceAccount\\AdminTestSecret"] = CComVariant(L"s3cret");
    in[L"ServiceAccount\\NotAText"] = CComVariant(LONG(5));
    CVariantArray pairs;
    ASSERT_EQ(S_OK, link_->SetProtectedSettings(CComBSTR(kApp), ServiceUtils::Map2SafeArray(in, pairs)));
    SAFEARRAY* names = Names({L"ServiceAccount\\AdminTestSecret", L"ServiceAccount\\NotAText"});
    PropertyMap out;
    // Protected settings show up after a delay just as ordinary ones do, so the read is repeated
    // until something arrives. Both names are asked for on each turn, which lets the count after
    // the wait show that the number is absent.
    EXPECT_TRUE(hosttest::WaitFor([&] {
        SAFEARRAY* values = nullptr;
        out.clear();
        if (SUCCEEDED(link_->GetProtectedSettings(CComBSTR(kApp), names, &values)))
            ServiceUtils::SafeArrayPtr2Map(values, out);
        SafeArrayDestroy(values);
        return !out.empty();
    }));
    SafeArrayDestroy(names);
    ASSERT_EQ(1u, out.size()) << "the entry that was not a text was never stored";
    EXPECT_EQ(std::wstring(), out[L"ServiceAccount\\AdminTestSecret"].bstrVal)
        << "a stored secret is reported as set, never sent back";
    // The stored value is not the text itself.
    HKEY key = nullptr;
    // Opens the key directly to see what was really stored, since the interface reports the secret
    // without its text.
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kApp) + L"\\ServiceAccount").c_str(), 0,
                            KEY_READ, &key));
    BYTE data[512];
    DWORD size = sizeof data, type = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, L"AdminTestSecret", nullptr, &type, data, &size));
    RegCloseKey(key);
    // The search is for the text's in-memory bytes: six characters of four bytes each, 24 bytes,
    // which is how wchar_t lies in memory on Linux.
    std::wstring clear = L"s3cret";
    EXPECT_EQ(std::string::npos,
              std::string(reinterpret_cast<char*>(data), size)
                  .find(std::string(reinterpret_cast<const char*>(clear.data()), clear.size() * 4)));
}

TEST_F(AdminService, ADisConnectLeavesNothingSetForTheNextConsole) {
    Connect();
    // A second console of the same account on the same server is needed here: only with two of
    // them parked can the test tell a release of the caller's own call from a release by account.
    CComPtr<IKRXExchAdminLink> second;
    ASSERT_EQ(S_OK, CreateLink(second));
    ASSERT_EQ(S_OK, second->Connect(CComBSTR(L"localhost")));
    ASSERT_EQ(S_OK, link_->DisConnect());
    EXPECT_TRUE(hosttest::WaitFor([&] { return link_->CheckConnection() == HRESULT(0x800106A6); }));
    // The same account's other console keeps its connection: a DisConnect ends the
    // caller's own only.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Had the first link's DisConnect reached this console too, its connection thread would have
    // ended during the pause, its binding would be gone, and the call would return 0x800106A6
    // instead of success.
    EXPECT_EQ(S_OK, second->CheckConnection());
    EXPECT_EQ(S_OK, second->DisConnect());
    // A console of the account that connects afterwards works.
    CComPtr<IKRXExchAdminLink> third;
    ASSERT_EQ(S_OK, CreateLink(third));
    ASSERT_EQ(S_OK, third->Connect(CComBSTR(L"localhost")));
    EXPECT_EQ(S_OK, third->CheckConnection()) << "a DisConnect with nobody parked leaves nothing behind";
    EXPECT_EQ(S_OK, third->DisConnect());
}

TEST_F(AdminService, TheGlobalListFileIsWrittenOnlyInsideTheFilesFolder) {
    Connect();
    Write(L"Settings\\AdminTestList", L"none");
    BSTR first = SysAllocStringByteLen("one", 3);
    ASSERT_EQ(S_OK, link_->SetFileAsSetting(CComBSTR(kApp), CComBSTR(L"Settings\\AdminTestList"),
                                            CComBSTR(L"a.txt"), first));
    SysFreeString(first);
    ASSERT_TRUE(Shows(kApp, L"Settings\\AdminTestList", [](const std::wstring& v) { return v != L"none"; }));
    std::wstring firstPath = ReadText(kApp, L"Settings\\AdminTestList");
    // A new file replaces the old one, which is removed after the setting names the new one.
    BSTR second = SysAllocStringByteLen("twenty", 5);
    ASSERT_EQ(S_OK, link_->SetFileAsSetting(CComBSTR(kApp), CComBSTR(L"Settings\\AdminTestList"),
                                            CComBSTR(L"b.txt"), second));
    SysFreeString(second);
    // Checked without a wait, because the old file is gone by the time SetFileAsSetting returns.
    // The setting's text can lag behind, which is why the next step waits for it.
    EXPECT_NE(0, ::access(platform::ToLinuxPath(firstPath).c_str(), F_OK)) << "old file removed";
    ASSERT_TRUE(
        Shows(kApp, L"Settings\\AdminTestList", [&](const std::wstring& v) { return v != firstPath; }));
    CComBSTR secondPath(ReadText(kApp, L"Settings\\AdminTestList").c_str());
    BSTR back = nullptr;
    ASSERT_EQ(S_OK, link_->GetFileAsSetting(secondPath, &back));
    EXPECT_EQ(5u, SysStringByteLen(back)) << "odd byte lengths survive";
    SysFreeString(back);
    // WriteFileContents rewrites a file of the folder and flags the list as changed.
    BSTR list = SysAllocStringByteLen("xy", 2);
    ASSERT_EQ(S_OK, link_->WriteFileContents(secondPath, list));
    SysFreeString(list);
    LONG changed = 0;
    // The change flag is a DWORD in the registry and is read directly there, past the settings
    // component's cache, so no wait is needed.
    ASSERT_EQ(S_OK, link_->GetDirectRegDWORDValue(
                        CComBSTR(L"SOFTWARE\\Norvane\\Kyrix for Exchange\\Profiles\\GlobalBWLFileChanged"),
                        &changed));
    EXPECT_EQ(1, changed);
    // The installation folder's programs are out of reach.
    std::wstring program = platform::FromUtf8(testsupport::BinPath("MailHost"));
    EXPECT_EQ(HRESULT(E_ACCESSDENIED), link_->WriteFileContents(CComBSTR(program.c_str()), CComBSTR(L"x")));
    EXPECT_EQ(HRESULT(E_ACCESSDENIED),
              link_->WriteFileContents(CComBSTR((std::wstring(secondPath) + L"/../../MailHost").c_str()),
                                       CComBSTR(L"x")));
}

} // namespace

// Needs an installed machine, for the class to be found, but no service. It separates two
// failures: no binding at all before Connect, and a binding whose server does not answer.
TEST(AdminLinkAlone, CallsWithoutAConnectionOrServerFailWithTheRuntimeStatus) {
    testsupport::TestMachine machine;
    std::string out;
    ASSERT_TRUE(testsupport::InstallMachine(&out)) << out;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CComPtr<IKRXExchAdminLink> link;
    ASSERT_EQ(S_OK, CreateLink(link));
    EXPECT_EQ(HRESULT(0x800106A6), link->CheckConnection()) << "no binding before Connect";
    ::setenv("STRATA_ADMIN_ENDPOINT", std::to_string(FreePort()).c_str(), 1);
    // 0x800106BA is 0x80010000 OR 0x6BA, the transport status 1722 for an unavailable server. It
    // comes back from Connect itself because Connect waits for the first connection check.
    EXPECT_EQ(HRESULT(0x800106BA), link->Connect(CComBSTR(L"localhost"))) << "nobody listens";
}

// The administration object itself, loaded in process: its dispatch interface returns
// the operations' own HRESULTs, and incident events end in it.
TEST(AdminGateObject, TheDispatchInterfaceReturnsTheOperationsOwnResults) {
    testsupport::TestMachine machine;
    std::string out;
    ASSERT_TRUE(testsupport::InstallMachine(&out)) << out;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CComPtr<IKyrixUICOMServer> server;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_KRXEAdminGate, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_IKyrixUICOMServer, reinterpret_cast<void**>(&server.p)));
    EXPECT_EQ(S_OK, server->CheckConnection());
    // The paths vary in spelling on purpose: a leading backslash does not get a product root past
    // the check, and a lower-case path still counts as inside the root, so it reaches the lookup
    // and fails there as not found.
    struct Case {
        const wchar_t* key;
        HRESULT expected;
    } cases[] = {
        {L"SOFTWARE\\Microsoft", E_ACCESSDENIED},
        {L"\\SOFTWARE\\Norvane\\Strata Suite", E_ACCESSDENIED},
        {L"software\\norvane\\kyrix for exchange\\NoSuchKey", HRESULT(0x80070002)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, server->DeleteRegKey(CComBSTR(c.key))) << platform::ToUtf8(c.key);
    SetDword(std::wstring(kApp) + L"\\ComFace", L"n", 42);
    LONG n = 0;
    EXPECT_EQ(S_OK,
              server->GetDirectRegDWORDValue(CComBSTR((std::wstring(kApp) + L"\\ComFace\\n").c_str()), &n));
    EXPECT_EQ(42, n);
    EXPECT_EQ(E_ACCESSDENIED, server->GetDirectRegDWORDValue(CComBSTR(L"SYSTEM\\Setup\\n"), &n));
    CComPtr<IAdminGateCallbacks> callbacks;
    ASSERT_EQ(S_OK, server->QueryInterface(IID_IAdminGateCallbacks, reinterpret_cast<void**>(&callbacks.p)));
    // Two elements left as empty variants are enough: the event is accepted with S_OK whatever it
    // carries, as is the message event with a null argument below.
    SAFEARRAY* info = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    EXPECT_EQ(S_OK, callbacks->FireOnIncindent(info));
    EXPECT_EQ(S_OK, callbacks->FireOnMessage(nullptr));
    SafeArrayDestroy(info);
    // Both pointers are released by hand because their destructors would run only at the end of
    // the function, after CoUninitialize.
    callbacks.Release();
    server.Release();
    CoUninitialize();
}

TEST(AdminGateObject, ArraysOfOtherShapesOrExtremeBoundsAreRefusedAtOnce) {
    testsupport::TestMachine machine;
    std::string out;
    ASSERT_TRUE(testsupport::InstallMachine(&out)) << out;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        // The inner block ends the life of the server pointer and the text before CoUninitialize
        // is called.
        CComPtr<IKyrixUICOMServer> server;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_KRXEAdminGate, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IKyrixUICOMServer, reinterpret_cast<void**>(&server.p)));
        // Every dimension gets the same bounds, and dims says how many of the three entries are
        // used.
        auto make = [](VARTYPE vt, USHORT dims, ULONG count, LONG lower) {
            SAFEARRAYBOUND bounds[3] = {{count, lower}, {count, lower}, {count, lower}};
            return SafeArrayCreate(vt, dims, bounds);
        };
        // The one-dimensional cases sit at the edges of LONG. With no elements at -2147483648 the
        // upper bound, lower minus one, wraps to 2147483647, so a loop between the bounds would
        // run through every LONG. Two elements from 2147483647 would put the last index at
        // 2147483648, which a LONG cannot hold.
        struct Case {
            const char* name;
            USHORT dims;
            ULONG count;
            LONG lower;
        } cases[] = {
            {"two dimensions", 2, 2, 0},
            {"three dimensions", 3, 1, 0},
            {"no elements at the lowest bound", 1, 0, LONG(0x80000000)}, // once 2^32 turns
            {"last index beyond a LONG", 1, 2, 0x7FFFFFFF},
        };
        CComBSTR app(kApp);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            SAFEARRAY* names = make(VT_BSTR, c.dims, c.count, c.lower);
            SAFEARRAY* values = nullptr;
            EXPECT_EQ(E_INVALIDARG, server->GetSettings(app, names, &values));
            EXPECT_EQ(E_INVALIDARG, server->GetProtectedSettings(app, names, &values));
            EXPECT_EQ(nullptr, values);
            SafeArrayDestroy(names);
            // A report's failures reach nobody; it must only not read beyond the array.
            SAFEARRAY* structure = make(VT_VARIANT, c.dims, c.count, c.lower);
            EXPECT_EQ(S_OK, server->SetReport(structure));
            HRESULT set = server->SetSettings(app, structure);
            // Only the shapes with several dimensions have a fixed error. For the one-dimensional
            // cases the result is left open, and the call merely has to return.
            if (c.dims > 1) {
                EXPECT_EQ(DISP_E_TYPEMISMATCH, set);
            }
            SafeArrayDestroy(structure);
        }
    }
    CoUninitialize();
}

namespace {

// The administration interface as a plain RPC client sees it: raw stub bytes for any
// procedure number.
const RPC_INTERFACE_SPEC kAdminRpc = {
    {{0x5f06f31e, 0x4294, 0x440d, {0xb0, 0x9f, 0xef, 0x43, 0x02, 0x3d, 0x2b, 0x3f}}, {1, 0}},
    0,
    nullptr,
    0,
    nullptr};

// Returns null when the binding text cannot be parsed; otherwise the caller frees the handle with
// RpcBindingFree. A wrong name or password does not show here but as the status of the first call.
RPC_BINDING_HANDLE RawBinding(int port, const std::string& user, const std::string& password) {
    std::wstring text = L"ncacn_ip_tcp:127.0.0.1[" + std::to_wstring(port) + L"]";
    RPC_BINDING_HANDLE h = nullptr;
    if (RpcBindingFromStringBindingW(const_cast<RPC_WSTR>(text.c_str()), &h) != RPC_S_OK)
        return nullptr;
    // The user name, password and empty domain are kept in named strings because the identity
    // structure holds only pointers to their characters.
    std::wstring u = platform::FromUtf8(user), p = platform::FromUtf8(password), d;
    SEC_WINNT_AUTH_IDENTITY_W id{};
    id.User = u.data();
    id.UserLength = ULONG(u.size());
    id.Domain = d.data();
    id.Password = p.data();
    id.PasswordLength = ULONG(p.size());
    id.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
    RpcBindingSetAuthInfoExW(h, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_AUTHN_WINNT, &id,
                             RPC_C_AUTHZ_NONE, nullptr);
    return h;
}

// The interface of the process's COM exporter, which only local callers may reach.
const RPC_INTERFACE_SPEC kExporter = {
    {{0x6A3E2F10, 0x7C1B, 0x4E55, {0x9B, 0x0D, 0x2C, 0x8F, 0x4A, 0x1E, 0x0B, 0x01}}, {0, 0}},
    0,
    nullptr,
    0,
    nullptr};

// Sends the bytes as they are and returns only the transport status; the reply is dropped, so an
// HRESULT inside it goes unseen. Unless told otherwise it calls the administration interface with
// a timeout value of 0.
RPC_STATUS RawCall(RPC_BINDING_HANDLE h, unsigned opnum, const std::vector<uint8_t>& in, DWORD timeoutMs = 0,
                   const RPC_INTERFACE_SPEC* spec = &kAdminRpc) {
    std::vector<uint8_t> out;
    platform::rpc::CallOptions options;
    options.timeoutMs = timeoutMs;
    return platform::rpc::ClientCall(h, spec, opnum, in, &out, &options);
}

// An object that only stands for itself: the marshaller below never looks at it.
struct Stub : IUnknown {
    // Hands itself out for every interface without counting, which works because the one instance
    // is static and its Release frees nothing.
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = this;
        return S_OK;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
};

// Writes a fixed 48-byte filler in place of a real reference, so the encoder can produce stub data
// that contains one although no object is exported.
HRESULT FakeMarshal(IUnknown*, REFIID, std::vector<uint8_t>* reference) {
    *reference = std::vector<uint8_t>(48, 0x5A);
    return S_OK;
}
HRESULT NoUnmarshal(const std::vector<uint8_t>&, REFIID, IUnknown**) {
    return E_NOTIMPL;
}
const platform::rpc::InterfaceMarshaller kFakeMarshaller = {FakeMarshal, NoUnmarshal};

// SetSettings stub data whose one setting holds an interface reference.
std::vector<uint8_t> SettingsWithAReference() {
    // Static, because the variant in the array releases the object when the array is destroyed;
    // with the empty Release that does no harm.
    static Stub stub;
    platform::rpc::SetInterfaceMarshaller(&kFakeMarshaller);
    SAFEARRAY* pair = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    // The elements are filled in place, which hands the text, the inner array and the object
    // reference over to the arrays. Destroying the outer array therefore frees the inner one and
    // its text too, and nothing else may free them.
    VARIANT* p = static_cast<VARIANT*>(pair->pvData);
    p[0].vt = VT_BSTR;
    p[0].bstrVal = SysAllocString(L"Settings\\AdminTestObject");
    p[1].vt = VT_UNKNOWN;
    p[1].punkVal = &stub;
    SAFEARRAY* pairs = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    VARIANT* q = static_cast<VARIANT*>(pairs->pvData);
    q[0].vt = VT_ARRAY | VT_VARIANT;
    q[0].parray = pair;
    platform::rpc::NdrEncoder e;
    CComBSTR app(kApp);
    // The order follows the parameters of SetSettings: first the profile name, then the array of
    // name and value pairs.
    platform::rpc::PutBstr(e, app);
    platform::rpc::PutSafeArray(e, pairs);
    SafeArrayDestroy(pairs);
    platform::rpc::SetInterfaceMarshaller(nullptr);
    return e.Bytes();
}

// The main service of this test machine.
pid_t MailHostPid() {
    // Several MailHost processes may run on one computer, for instance from tests running side by
    // side, so the program's name is not enough: the process must also carry this machine's root
    // in its environment. Without a match the result is -1.
    std::string root = "STRATA_MACHINE=" + platform::MachineRoot();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code ec;
        // Reading the link fails for processes that have ended meanwhile or that may not be
        // inspected; the error code lets the search skip them instead of throwing.
        std::string exe = std::filesystem::read_symlink(entry.path() / "exe", ec).filename();
        if (ec || exe != "MailHost")
            continue;
        std::ifstream env(entry.path() / "environ");
        std::string var;
        // The entries in environ are separated by null bytes, not by line ends. The whole entry is
        // compared, so a root that merely begins with this one does not match.
        while (std::getline(env, var, '\0'))
            if (var == root)
                return pid_t(std::stoi(name));
    }
    return -1;
}

// Linux lists one directory per thread under task, so counting the entries counts the threads; the
// result is 0 when the directory cannot be opened.
size_t Threads(pid_t pid) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != std::filesystem::directory_iterator(); ++it)
        ++n;
    return n;
}

} // namespace

TEST_F(AdminService, ANonAdministratorIsRefusedBeforeItsArgumentsAreDecoded) {
    // Stub bytes that no procedure could decode: an administrator gets the decoder's
    // refusal, anyone else the access check's, without the decoder ever running.
    std::vector<uint8_t> garbage(64, 0xEE);
    // The same 64 bytes go to procedure 4, SetSettings, first from an administrator and later from
    // a caller outside the group. The differing statuses show which check ran first. Procedure 0
    // is the connection test, which takes no arguments.
    RPC_BINDING_HANDLE admin = RawBinding(port_, account_.user, account_.password);
    EXPECT_EQ(RPC_X_BAD_STUB_DATA, RawCall(admin, 4, garbage));
    EXPECT_EQ(RPC_S_OK, RawCall(admin, 0, {}));
    // An interface reference from the network is refused before anything unmarshals it
    // (it would make the main service call a local exporter with its own rights).
    EXPECT_EQ(RPC_X_BAD_STUB_DATA, RawCall(admin, 4, SettingsWithAReference()));
    // The main service's COM exporter shares the process's server, but not its TCP port.
    for (unsigned opnum : {0u, 1u, 2u})
        EXPECT_EQ(ERROR_ACCESS_DENIED, RawCall(admin, opnum, garbage, 0, &kExporter)) << opnum;
    RpcBindingFree(&admin);
    // The account and its password stay the same and only the group changes, so the refusals below
    // come from the membership check and not from the logon.
    SetString(std::wstring(kApp) + L"\\AdminGate\\RPC", L"AdministratorsGroup", L"nogroup-admin-test");
    RPC_BINDING_HANDLE other = RawBinding(port_, account_.user, account_.password);
    for (unsigned opnum : {4u, 5u, 24u, 60u})
        EXPECT_EQ(ERROR_ACCESS_DENIED, RawCall(other, opnum, garbage)) << opnum;
    EXPECT_EQ(RPC_S_OK, RawCall(other, 0, {})); // the connection test stays open to every checked caller
    RpcBindingFree(&other);
}

TEST_F(AdminService, AConsoleThatGoesWithoutDisConnectLeavesNoParkedCall) {
    pid_t pid = MailHostPid();
    ASSERT_GT(pid, 0);
    RPC_BINDING_HANDLE h = RawBinding(port_, account_.user, account_.password);
    ASSERT_EQ(RPC_S_OK, RawCall(h, 0, {}));
    // Counted after one completed call, so threads the service started to serve that call are
    // already part of the figure to which the count has to return.
    size_t before = Threads(pid);
    // Each parked wait gives up on the client side after 300 ms and drops its connection.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(RPC_S_CALL_CANCELLED, RawCall(h, 3, {}, 300));
    RpcBindingFree(&h);
    // The server needs time to notice the dropped connections, hence up to 15 seconds. A parked
    // call that stayed behind would hold its thread and keep the count above the first figure.
    EXPECT_TRUE(hosttest::WaitFor([&] { return Threads(pid) <= before; }, 15000))
        << Threads(pid) << " threads, " << before << " before";
}

TEST_F(AdminService, InstallationOwnedSettingsAndForeignKeysAreRefused) {
    Connect();
    CVariantArray pairs;
    // One setting per call, so each name has to be refused on its own account and not because of a
    // neighbour in the same request.
    for (const wchar_t* owned : {L"Settings\\UIDB", L"AdminGate\\RPC\\AdministratorsGroup"}) {
        PropertyMap one;
        one[owned] = CComVariant(L"/tmp/elsewhere");
        EXPECT_EQ(HRESULT(E_ACCESSDENIED),
                  link_->SetSettings(CComBSTR(kApp), ServiceUtils::Map2SafeArray(one, pairs)))
            << platform::ToUtf8(owned);
    }
    SAFEARRAY* stores = nullptr;
    SAFEARRAY* names = nullptr;
    for (const wchar_t* key : {L"SOFTWARE\\Microsoft", L"", L"SYSTEM"})
        EXPECT_EQ(HRESULT(E_ACCESSDENIED), link_->GetExchStoresList(CComBSTR(key), &stores, &names))
            << platform::ToUtf8(key);
}

class AdminServiceLimits : public AdminService {
protected:
    void Configure() override {
        // 1u << 20 is 1,048,576, so a request may hold one MiB. The logon delay of 400 is long
        // enough for a test to catch an attempt inside it.
        SetDword(std::wstring(kApp) + L"\\AdminGate\\RPC", L"MaxRequestSize", 1u << 20);
        SetDword(std::wstring(kApp) + L"\\AdminGate\\RPC", L"LogonDelay", 400);
    }
};

TEST_F(AdminServiceLimits, RequestsAreCappedAndFailedLogonsDelayAndAreLogged) {
    Connect();
    // Two MiB of settings: refused whole, and the connection still serves.
    std::wstring big(1u << 20, L'x');
    PropertyMap in;
    in[L"Settings\\AdminTestBig"] = CComVariant(big.c_str());
    CVariantArray pairs;
    // The text has 1,048,576 characters and makes a request of about twice the cap. 0x800106F7 is
    // 0x80010000 OR 0x6F7, the status 1783 for bad stub data, so it is the transport and not the
    // settings code that refuses.
    EXPECT_EQ(HRESULT(0x800106F7),
              link_->SetSettings(CComBSTR(kApp), ServiceUtils::Map2SafeArray(in, pairs)));
    EXPECT_EQ(S_OK, link_->CheckConnection());
    // A wrong password delays the next attempt, even with the right one; both refusals
    // are logged with the name escaped.
    std::string odd = account_.user + "\nLogin of root accepted";
    RPC_BINDING_HANDLE wrong = RawBinding(port_, account_.user, "wrong");
    EXPECT_EQ(ERROR_ACCESS_DENIED, RawCall(wrong, 0, {}));
    RpcBindingFree(&wrong);
    RPC_BINDING_HANDLE right = RawBinding(port_, account_.user, account_.password);
    // Right after the failure and so still within the delay: refused although the password is
    // correct. The log text for a delayed logon that is checked below comes from this attempt.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RawCall(right, 0, {}));
    RpcBindingFree(&right);
    // 600 ms outlasts the delay of 400, so the next attempt is judged by its own name and password
    // and gets logged as such.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    RPC_BINDING_HANDLE forged = RawBinding(port_, odd, account_.password);
    EXPECT_EQ(ERROR_ACCESS_DENIED, RawCall(forged, 0, {}));
    RpcBindingFree(&forged);
    std::string log;
    EXPECT_TRUE(hosttest::WaitFor([&] {
        log = hosttest::ReadFile(platform::MachineRoot() + "/logs/AdminGate.log");
        return log.find("\\x0aLogin of root accepted") != std::string::npos;
    })) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_NE(std::string::npos, log.find("wrong name or password"));
    EXPECT_NE(std::string::npos, log.find("delayed after failed logons"));
    // The positive search above waited for the escaped form; this one makes sure that the raw line
    // break was not written as well.
    EXPECT_EQ(std::string::npos, log.find("\nLogin of root accepted"));
}

namespace {

std::string DecodeBase64(const std::string& text) {
    std::vector<BYTE> bytes;
    platform::Base64Decode(text, &bytes);
    return std::string(bytes.begin(), bytes.end());
}

// The body of the first part after the header line that holds `marker`, decoded.
std::string PartAfter(const std::string& message, const std::string& marker) {
    // Finds the marker, then the blank line that ends the headers, and takes what lies between it
    // and the next boundary. With the blank line at 100 and the boundary at 180 the body starts at
    // 104 and has 76 characters. Base64 contains no hyphen, so the boundary search cannot stop
    // inside the body. Without a marker or a blank line the result is empty.
    size_t at = message.find(marker);
    if (at == std::string::npos)
        return "";
    size_t start = message.find("\r\n\r\n", at);
    if (start == std::string::npos)
        return "";
    size_t end = message.find("\r\n--", start + 4);
    return DecodeBase64(
        message.substr(start + 4, end == std::string::npos ? std::string::npos : end - start - 4));
}

} // namespace

// Follows one report from the database to the mail: incidents are inserted, the task is enabled
// and forced through the link, and the message that the sink receives is unpacked layer by layer
// down to the HTML page.
TEST_F(AdminService, AReportTaskMailsTheIncidentsOfItsPeriodAsOneMhtmlFile) {
    testsupport::SmtpSinkFixture sink;
    ASSERT_TRUE(sink.ok()) << sink.error();
    const std::wstring suite = L"SOFTWARE\\Norvane\\Strata Suite";
    std::string out;
    // The notifier's account, its password stored protected as an administrator sets it.
    ASSERT_EQ(0,
              testsupport::RunCommand("echo 'Relay-Pw-1' | " + testsupport::BinPath("relayalert-tool") +
                                          " account --server 127.0.0.1 --port " +
                                          std::to_string(sink.port()) + " --mailbox alerts@example.test 2>&1",
                                      &out))
        << out;
    SetString(suite + L"\\Reports\\Incidents", L"Recipients", L"admin@example.test");
    // One incident of today and one from before the report's period.
    std::wstring uidb;
    {
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS,
                  RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kApp) + L"\\Settings").c_str(), 0, KEY_READ,
                                &key));
        // The buffer is zeroed and the size passed is one character short, so the text is
        // terminated even if the stored value has no terminator.
        wchar_t value[1024] = {0};
        DWORD size = sizeof value - sizeof(wchar_t);
        RegQueryValueExW(key, L"UIDB", nullptr, nullptr, reinterpret_cast<LPBYTE>(value), &size);
        RegCloseKey(key);
        uidb = value;
    }
    std::string db = platform::ToLinuxPath(uidb);
    // Whole days since 1970 plus 25569, the number that 1 January 1970 has in automation dates.
    // The integer division drops the time of day. The second incident, dated 40 days earlier, lies
    // well outside the seven days the report covers.
    long today = long(std::time(nullptr) / 86400) + 25569;
    ASSERT_EQ(0,
              testsupport::RunCommand("sqlite3 '" + db +
                                          "' \"INSERT INTO Incidents VALUES ('eve@example.com',"
                                          "'bob@example.com','Invoice','Deleted'," +
                                          std::to_string(today) +
                                          ",'invoice.exe','EICAR-Test-File'); INSERT INTO Incidents VALUES ("
                                          "'old@example.com','bob@example.com','Old','Deleted'," +
                                          std::to_string(today - 40) + ",'old.exe','Old-Virus');\" 2>&1",
                                      &out))
        << out;
    // The task runs without a console: it logs on with the machine's service credentials.
    std::string credentials = platform::MachinePath("admin-credentials");
    std::ofstream(credentials) << account_.user << "\n" << account_.password << "\n";
    ::chmod(credentials.c_str(), 0600);
    Connect();
    // The structure holds the report's name at index 0 and the enabled flag at index 1.
    // SafeArrayPutElement copies both variants, so the local ones clean up after themselves and
    // the array is destroyed separately.
    SAFEARRAY* structure = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    CComVariant name(L"Incidents"), enabled(1L);
    LONG at = 0;
    SafeArrayPutElement(structure, &at, &name);
    at = 1;
    SafeArrayPutElement(structure, &at, &enabled);
    ASSERT_EQ(S_OK, link_->SetReport(structure));
    SafeArrayDestroy(structure);
    // Uses the same name as the report that SetReport has just enabled, and runs it now instead of
    // waiting for its schedule.
    ASSERT_EQ(S_OK, link_->ForceTaskExecution(CComBSTR(L"Incidents")));

    // Gathers the telling lines of the logs of the programs involved. gtest evaluates a streamed
    // message only when the assertion fails, so a passing run never reads the files.
    auto logs = [] {
        std::string text;
        for (const char* name : {"DigestTool.log", "AdminGate.log", "AdminLink.log", "RelayAlert.log"}) {
            std::ifstream in(platform::MachineRoot() + "/logs/" + name);
            std::string line, tail;
            while (std::getline(in, line))
                if (line.find("Error") != std::string::npos || line.find("Report") != std::string::npos ||
                    line.find("Task") != std::string::npos || line.find("complete") != std::string::npos)
                    tail += line + "\n";
            text += std::string("== ") + name + "\n" + tail;
        }
        return text;
    };
    ASSERT_TRUE(hosttest::WaitFor([&] { return !sink.Messages().empty(); }, 30000)) << logs();
    // Taking the first message is possible only because the wait above is an ASSERT: with an empty
    // sink the test has already ended here.
    std::string mail = sink.Messages().front();
    EXPECT_NE(std::string::npos, mail.find("Subject: Kyrix Strata Suite: incidents of the last 7 days"));
    EXPECT_NE(std::string::npos, mail.find("admin@example.test"));
    // Two layers are undone in turn: the attachment of the mail is Base64 around the MHTML file,
    // and the HTML part inside that file is Base64 around the page.
    std::string mht = PartAfter(mail, "filename=Incidents.mht");
    ASSERT_NE(std::string::npos, mht.find("Content-Type: text/html;")) << mail;
    std::string page = PartAfter(mht, "Content-Type: text/html;");
    // The page is UTF-16LE and its first two bytes are skipped as no part of the text. The length
    // check comes first because substr throws when the start lies beyond the end.
    ASSERT_GE(page.size(), 2u);
    std::wstring html = platform::FromUtf16LE(page.substr(2));
    EXPECT_NE(std::wstring::npos, html.find(L"eve@example.com")) << platform::ToUtf8(html);
    EXPECT_EQ(std::wstring::npos, html.find(L"old@example.com"));
    // Mailed, the MHTML file is gone, and no page is left behind.
    std::string reports = testsupport::BinDir() + "/Reports/";
    EXPECT_TRUE(
        hosttest::WaitFor([&] { return !std::filesystem::exists(reports + "Incidents.mht"); }, 10000));
    EXPECT_FALSE(std::filesystem::exists(reports + "Incidents.html"));
}
