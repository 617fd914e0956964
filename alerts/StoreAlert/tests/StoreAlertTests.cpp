// The mailbox notifier in an installed test machine: the real settings component
// (reached through an in-process component lookup), the machine's message store with
// a mailbox whose owner logs on through pam_wrapper's password-file module, and
// smtpsink behind the store's relay. What holds: one temporary profile and one logon
// per (server, mailbox), the mail as it arrives, the logon failures that end a send,
// the one new try after a kept session died, and hostile messages that fail clearly.
#include "Common/HRX.h"
#include "Common/Impersonation.h"
#include "Common/Settings/SettingNames.h"
#include "Common/Settings/SettingsHelpers.h"
#include "alerts/NotifierTests.h"
#include "alerts/SettingsLookup.h"
#include "alerts/StoreAlert/StoreAlertObj.h"
#include "platform/base/Machine.h"
#include "platform/base/StringApi.h"
#include "platform/base/Text.h"
#include "platform/mapi/MessageStore.h"
#include "platform/registry/Registry.h"
#include "testsupport/InstallMachine.h"
#include "testsupport/PamMatrix.h"
#include "testsupport/ParsedMail.h"
#include "testsupport/SmtpSinkFixture.h"
#include "testsupport/TestMachine.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <pwd.h>
#include <thread>
#include <unistd.h>

// The tests create CStoreAlertObj directly in this executable, and ATL objects need a module to be
// counted in.
STRATA_EXE_MODULE(_AtlModule)

namespace {

namespace fs = std::filesystem;
using platform::FromUtf8;
using platform::ToUtf8;

const std::wstring kSuite = SettingNames::SuiteRoot;
// The "@" matters: a mailbox written this way is opened after a logon with its password, one
// without it under the process's own identity.
const char kMailBox[] = "alerts@example.test";
const char kPassword[] = "Store-Pw-1";
// The address the store knows the server by. The settings mostly say "localhost", yet the store's
// log lines carry this form.
const char kServerAddress[] = "127.0.0.1";

// Falls back to the numeric user id as text when the account has no entry.
std::string Me() {
    struct passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : std::to_string(::geteuid());
}

using Mail = testsupport::ParsedMail;

// Sets up a complete machine for each test, so the store's log and the sink start empty and the
// tests can compare exact counts.
class StoreAlert : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before the notifier is made, because FinalConstruct opens the log.
        logs = alerttest::UseDebugLog();
        std::string out;
        ASSERT_TRUE(testsupport::InstallMachine(&out)) << out;
        ASSERT_TRUE(pam.ok()) << "needs pam_wrapper's pam_matrix module";
        // Points the logon behind CImpersonation to the password table in pam, so no real account
        // is needed.
        SetLogonPamService(pam.service(), pam.folder());
        ASSERT_TRUE(sink.ok()) << sink.error();
        ASSERT_TRUE(platform::mapi::AddServer(kServerAddress, "127.0.0.1:" + std::to_string(sink.port())));
        ASSERT_TRUE(platform::mapi::AddMailbox(kServerAddress, kMailBox, kMailBox));
        // S_OK, not S_FALSE, is expected: COM must not be initialized on this thread already,
        // which the CoUninitialize in TearDown ensures from one test to the next.
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        // From here on a send finds the settings component in this process instead of asking the
        // main service.
        ServiceUtils::SetInProcessHost(&alerts::LookupSettings, nullptr);
        Account(L"localhost", FromUtf8(kMailBox), FromUtf8(kPassword));
        notifier = NewNotifier();
    }
    void TearDown() override {
        // The notifier has to go while COM is still initialized, since its destructor releases the
        // kept sessions.
        notifier.Release();
        ServiceUtils::SetInProcessHost(nullptr, nullptr);
        CoUninitialize();
    }

    // CreateInstance hands out an object with a reference count of zero. The CComPtr takes the
    // first reference, so the object is deleted when the last pointer lets go.
    static CComPtr<IMailNotifier> NewNotifier() {
        CComObject<CStoreAlertObj>* object = nullptr;
        EXPECT_EQ(S_OK, CComObject<CStoreAlertObj>::CreateInstance(&object));
        return CComPtr<IMailNotifier>(object);
    }
    // A send reads the account afresh, so a change made here applies from the next send, with no
    // new notifier needed.
    void Account(const std::wstring& server, const std::wstring& mailBox, const std::wstring& password) {
        SettingsHelpers::SetSetting(kSuite, SettingNames::MAPIServer, CComVariant(server.c_str()));
        SettingsHelpers::SetSetting(kSuite, SettingNames::MAPIMailBox, CComVariant(mailBox.c_str()));
        SettingsHelpers::PutProtectedText(kSuite, SettingNames::MAPIPassword, password);
    }
    HRESULT Send(const std::wstring& to, const std::wstring& subject = L"Alert",
                 const std::wstring& body = L"Body") {
        return notifier->SendSimpleMessage(CComBSTR(to.c_str()), CComBSTR(subject.c_str()),
                                           CComBSTR(body.c_str()));
    }
    // nullArray passes a null SAFEARRAY pointer, which is a different input from an array without
    // elements.
    HRESULT SendWith(const std::vector<std::string>& files, bool nullArray = false) {
        SAFEARRAY* array = nullArray ? nullptr : alerttest::PathArray(files);
        HRESULT hr = notifier->SendSimpleAttachMessage(CComBSTR(L"admin@example.test"), CComBSTR(L"Report"),
                                                       CComBSTR(L"The report is attached."), array);
        // The array stays the caller's; the notifier only reads it.
        if (array)
            SafeArrayDestroy(array);
        return hr;
    }
    // Counts over the whole store log, so within a test the numbers add up from send to send.
    static size_t Count(const std::string& start) {
        std::vector<std::string> log = platform::mapi::StoreLog();
        return size_t(std::count_if(log.begin(), log.end(),
                                    [&](const std::string& l) { return l.rfind(start, 0) == 0; }));
    }
    static std::vector<std::string> Outbox(const std::string& mailbox = kMailBox) {
        return platform::mapi::FolderFiles(kServerAddress, mailbox, "Outbox");
    }
    std::string LogText() const { return alerttest::LogText(logs); }
    std::string LogWith(const std::string& last) const { return alerttest::LogWith(logs, last); }

    // Declared first, so it is constructed before the other fixtures and destroyed after them.
    testsupport::TestMachine machine;
    std::string logs;
    // The table's user is "alerts", the part of kMailBox before the "@".
    testsupport::PamMatrix pam{{{std::string("alerts"), std::string(kPassword)}}};
    testsupport::SmtpSinkFixture sink;
    CComPtr<IMailNotifier> notifier;
};

// Three sends, of which only the first may create a profile and log on. The first mail is then
// taken apart to see that text, sender and recipients came through.
TEST_F(StoreAlert, TheFirstSendOpensTheSessionLaterSendsReuseIt) {
    // Characters outside ASCII, and outside Latin-1 too, show that subject and body survive the
    // encoding on the way out.
    const std::wstring subject = L"Virus gefunden in »Rechnung« – Ärger";
    const std::wstring body = L"Objekt: rechnung.exe\r\nVirus: EICAR-Test ☣\r\n";
    ASSERT_EQ(S_OK, Send(L"admin@example.test;second@example.test", subject, body));
    ASSERT_EQ(S_OK, Send(L"admin@example.test"));
    ASSERT_EQ(S_OK, Send(L"admin@example.test"));
    EXPECT_EQ(1u, Count("CreateProfile {"));
    EXPECT_EQ(1u, Count("DeleteProfile {"));
    EXPECT_EQ(1u, Count("Logon 127.0.0.1 alerts@example.test as alerts@example.test session="));
    EXPECT_EQ(3u, Count("Submit 127.0.0.1 alerts@example.test "));
    // All three went through the session of that one logon.
    std::string session;
    // Keeps " session=..." with a space added at the end, so that a session numbered 1 would not
    // also match one numbered 10.
    for (const std::string& line : platform::mapi::StoreLog())
        if (line.rfind("Logon ", 0) == 0)
            session = line.substr(line.find(" session=")) + " ";
    // An empty string is found in every line, so without this check the count below would prove
    // nothing.
    ASSERT_FALSE(session.empty());
    size_t through = 0;
    // Each comparison adds 1 or 0, so through ends as the number of submissions made in that
    // session.
    for (const std::string& line : platform::mapi::StoreLog())
        through += line.rfind("Submit ", 0) == 0 && line.find(session) != std::string::npos;
    EXPECT_EQ(3u, through);
    EXPECT_TRUE(Outbox().empty());

    std::vector<std::string> mails = sink.Messages();
    ASSERT_EQ(3u, mails.size());
    Mail mail(mails[0]);
    EXPECT_EQ(ToUtf8(subject), mail.Subject());
    EXPECT_NE(std::string::npos, mail.Header("From").find(kMailBox));
    EXPECT_NE(std::string::npos, mail.Header("To").find("second@example.test"));
    EXPECT_EQ(ToUtf8(body), Mail::Content(mail.Parts()[0]));
    std::vector<std::string> events = sink.Events();
    EXPECT_NE(events.end(),
              std::find_if(
                  events.begin(), events.end(),
                  [](const std::string& e) {
                      // The two recipients, given with a semicolon between them, leave in one
                      // submission to both.
                      return e.find("from alerts@example.test to admin@example.test,second@example.test") !=
                             std::string::npos;
                  }))
        << ::testing::PrintToString(events);
    std::string log = LogWith("Exiting CStoreAlertObj::SendSimpleMessage");
    EXPECT_NE(std::string::npos, log.find("Log started"));
    EXPECT_NE(std::string::npos, log.find("Entering MAPI::OpenSession"));
    EXPECT_EQ(std::string::npos, log.find("Error in")) << log;
    // The password must not show up in the log, even with debug logging on.
    EXPECT_EQ(std::string::npos, log.find(kPassword));
}

// Covers a list with good and bad entries, a list with bad entries only, and no list. In all three
// cases the mail itself must still go out.
TEST_F(StoreAlert, AttachmentsArriveByteForByteInListOrderAndUnreadableFilesAreLeftOut) {
    // The length is given because the data starts with a zero byte, where a plain C string would
    // end. The ten bytes are 00, 01, FF, CR, LF, 80, a space and "end".
    std::string binary("\0\x01\xFF\r\n\x80 end", 10);
    std::string folder = platform::EnsureMachineFolder("reports");
    std::ofstream(folder + "/report.bin", std::ios::binary) << binary;
    std::ofstream(folder + "/notes.txt", std::ios::binary) << "first\r\nsecond\n";
    ASSERT_EQ(S_OK,
              SendWith({folder + "/report.bin", folder + "/missing.txt", folder, folder + "/notes.txt"}));
    ASSERT_EQ(S_OK, SendWith({folder + "/missing.txt"}));
    ASSERT_EQ(S_OK, SendWith({}, true)); // a null array: no attachment list at all
    std::vector<std::string> mails = sink.Messages();
    ASSERT_EQ(3u, mails.size());
    Mail with(mails[0]);
    std::vector<GMimeObject*> parts = with.Parts();
    ASSERT_EQ(3u, parts.size());
    EXPECT_EQ("report.bin", std::string(g_mime_part_get_filename(GMIME_PART(parts[1]))));
    EXPECT_EQ(binary, Mail::Content(parts[1]));
    EXPECT_EQ("notes.txt", std::string(g_mime_part_get_filename(GMIME_PART(parts[2]))));
    EXPECT_EQ("first\r\nsecond\n", Mail::Content(parts[2]));
    // The second and third mails consist of the body part alone.
    for (size_t i = 1; i < 3; ++i)
        EXPECT_EQ(1u, Mail(mails[i]).Parts().size()) << i;
}

// Shows that a failed logon ends the send, and that the password matters only while a session is
// being opened.
TEST_F(StoreAlert, AFailedLogonFailsTheSendAndNoSessionOpensAsTheService) {
    // The mailbox is also the service's: a send under the service's identity would pass.
    ASSERT_TRUE(platform::mapi::AddMailbox(kServerAddress, kMailBox, Me()));
    Account(L"localhost", FromUtf8(kMailBox), L"wrong");
    // 1326 is the Win32 code for a wrong user name or password. It comes through Open and the COM
    // method unchanged, wrapped as an HRESULT.
    EXPECT_EQ(HRESULT_FROM_WIN32(1326), Send(L"admin@example.test"));
    // No profile was created, so the send ended before it reached the session opening.
    EXPECT_EQ(0u, Count("CreateProfile"));
    EXPECT_TRUE(sink.Messages().empty());
    ASSERT_TRUE(platform::mapi::AddMailbox(kServerAddress, kMailBox, kMailBox));
    // The failed send kept nothing: the right password works at once.
    Account(L"localhost", FromUtf8(kMailBox), FromUtf8(kPassword));
    EXPECT_EQ(S_OK, Send(L"admin@example.test"));
    // A new password does not reach the session kept already.
    Account(L"localhost", FromUtf8(kMailBox), L"changed");
    EXPECT_EQ(S_OK, Send(L"admin@example.test"));
    // The one logon is that of the correct password: the wrong one never got that far, and the
    // changed one was not used.
    EXPECT_EQ(1u, Count("Logon "));
    EXPECT_EQ(2u, sink.Messages().size());
}

// Walks through five sends that each change the server text or the mailbox, and one that returns
// to the first pair.
TEST_F(StoreAlert, SessionsAreKeptPerServerTextAndMailbox) {
    ASSERT_TRUE(platform::mapi::AddMailbox(kServerAddress, "service", Me(), "service@example.test"));
    struct Case {
        const wchar_t* server;
        const wchar_t* mailBox;
        // A running total, not the logons of one row. The third row repeats the first row's key
        // and stays at 2, and the last repeats the second row's key and stays at 4.
        size_t logons; // after the send
    } cases[] = {
        {L"localhost", L"alerts@example.test", 1},
        {L"LOCALHOST", L"alerts@example.test", 2}, // another text, another session
        {L"localhost", L"alerts@example.test", 2},
        {L"127.0.0.1", L"alerts@example.test", 3},
        {L"localhost", L"service", 4}, // no "@": no logon, the service's own identity
        {L"LOCALHOST", L"alerts@example.test", 4},
    };
    for (const Case& c : cases) {
        Account(c.server, c.mailBox, FromUtf8(kPassword));
        EXPECT_EQ(S_OK, Send(L"admin@example.test")) << ToUtf8(c.server) << " " << ToUtf8(c.mailBox);
        EXPECT_EQ(c.logons, Count("Logon ")) << ToUtf8(c.server) << " " << ToUtf8(c.mailBox);
    }
    // The space at the end keeps a longer account name that starts with this one from matching.
    EXPECT_EQ(1u, Count("Logon 127.0.0.1 service as " + Me() + " "));
}

// Covers both outcomes of the second try: a new session that works, and one that cannot be opened.
TEST_F(StoreAlert, ADeadKeptSessionIsReplacedOnceForTheSameSend) {
    ASSERT_EQ(S_OK, Send(L"admin@example.test"));
    ASSERT_TRUE(platform::mapi::ResetSessions(kServerAddress)); // the server restarted
    EXPECT_EQ(S_OK, Send(L"admin@example.test"));
    // The first send makes logon 1. The second finds that session dead, drops it, makes logon 2
    // and submits again, so the sink holds one mail for each send and no duplicate.
    EXPECT_EQ(2u, Count("Logon "));
    EXPECT_EQ(2u, sink.Messages().size());
    std::string log = LogWith("The kept session failed");
    // The first failure is logged even though the send as a whole succeeds.
    EXPECT_NE(std::string::npos, log.find("Error in CStoreAlertImpl::SendSimpleAttachMessage: " +
                                          std::to_string(int(MAPI_E_END_OF_SESSION))))
        << log;
    // One new try only: when it fails too, the send fails with its code.
    ASSERT_TRUE(platform::mapi::ResetSessions(kServerAddress));
    Account(L"localhost", FromUtf8(kMailBox), L"wrong");
    // The kept session is dead and the new logon fails, so the caller sees the logon's code and
    // not MAPI_E_END_OF_SESSION.
    EXPECT_EQ(HRESULT_FROM_WIN32(1326), Send(L"admin@example.test"));
    EXPECT_EQ(2u, Count("Logon "));
    Account(L"localhost", FromUtf8(kMailBox), FromUtf8(kPassword));
    // The dead entry was erased before the failed logon, so this send finds nothing kept and opens
    // a session as its first step, which makes logon 3.
    EXPECT_EQ(S_OK, Send(L"admin@example.test"));
    EXPECT_EQ(3u, Count("Logon "));
}

// Each case must come back with its own code, leave the Outbox empty and keep the session in use.
TEST_F(StoreAlert, HostileMessagesFailClearlyWithoutANewSessionOrAnythingInTheOutbox) {
    std::wstring many;
    for (int i = 0; i < 10000; ++i)
        many += L"r" + std::to_wstring(i) + L"@example.test;";
    struct Case {
        const char* what;
        std::wstring to, subject;
        // E_INVALIDARG equals MAPI_E_INVALID_PARAMETER, so all the codes in this table are
        // refusals for which no new session is tried.
        HRESULT expected;
    } cases[] = {
        {"CR LF in the recipients", L"admin@example.test\r\nBcc: evil@example.test", L"s", E_INVALIDARG},
        {"10 000 recipients", many, L"s", MAPI_E_TOO_BIG},
        {"100 000 character subject", L"admin@example.test", std::wstring(100000, L'x'), MAPI_E_TOO_BIG},
        {"CR LF in the subject", L"admin@example.test", L"s\r\nBcc: evil@example.test", E_INVALIDARG},
        {"no recipient", L";;", L"s", MAPI_E_NO_RECIPIENTS},
    };
    // The kept session is what gives the cases their meaning: a send that has just opened its
    // session is never retried, whatever the error.
    ASSERT_EQ(S_OK, Send(L"admin@example.test")); // a kept session from now on
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, Send(c.to, c.subject)) << c.what;
        EXPECT_TRUE(Outbox().empty()) << c.what;
    }
    // Still the one logon from before the loop, and below only the one mail from before it, so no
    // refusal led to a retry or a partial delivery.
    EXPECT_EQ(1u, Count("Logon "));
    EXPECT_EQ(1u, sink.Messages().size());
    EXPECT_TRUE(platform::mapi::FolderFiles(kServerAddress, kMailBox, "Submitted").empty());
    // The session is still usable after the refusals.
    EXPECT_EQ(S_OK, Send(L"admin@example.test"));
}

// Takes away one of the three account settings in turn and restores them all before the next
// round.
TEST_F(StoreAlert, AMissingSettingEndsTheSendBeforeTheStoreIsTouched) {
    for (const wchar_t* value : {L"MailBox", L"Password", L"Server"}) {
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS,
                  RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kSuite + L"\\NotificationProtocol\\MAPI").c_str(), 0,
                                KEY_ALL_ACCESS, &key));
        // The value is deleted directly in the registry, past the settings component, so its cache
        // has to be reloaded before the send can notice.
        RegDeleteValueW(key, value);
        RegCloseKey(key);
        SettingsHelpers::ReloadInternalCache();
        EXPECT_EQ(E_INVALIDARG, Send(L"admin@example.test")) << ToUtf8(value);
        Account(L"localhost", FromUtf8(kMailBox), FromUtf8(kPassword));
    }
    // An empty store log after three failed sends shows that the settings are read before a
    // session is opened.
    EXPECT_TRUE(platform::mapi::StoreLog().empty());
    std::string log = LogWith("Error in CStoreAlertObj::SendSimpleMessage");
    EXPECT_NE(std::string::npos, log.find("Error in CStoreAlertImpl::SendSimpleAttachMessage: " +
                                          std::to_string(int(E_INVALIDARG))));
}

// Checks the installed registration and creates the object through it, where the other tests make
// theirs directly from the class.
TEST_F(StoreAlert, TheInstallationRegistersTheClassAndItsComponentEntry) {
    CLSID clsid;
    ASSERT_EQ(S_OK, CLSIDFromProgID(L"StoreAlert.StoreAlert", &clsid));
    EXPECT_TRUE(IsEqualGUID(clsid, CLSID_StoreAlert));
    CComPtr<IMailNotifier> created;
    ASSERT_EQ(S_OK, created.CoCreateInstance(CLSID_StoreAlert, nullptr, CLSCTX_INPROC_SERVER));
    ASSERT_NO_FATAL_FAILURE(alerttest::ExpectMailNotifierDispatchIds(created));
    struct Value {
        HKEY root;
        const wchar_t* key;
        // A null name reads the key's default value.
        const wchar_t* name;
        const wchar_t* expected;
    } values[] = {
        {HKEY_CLASSES_ROOT, L"CLSID\\{BC2115FB-C424-465F-B0B1-9C8A556DA4A2}\\InprocServer32",
         L"ThreadingModel", L"Apartment"},
        {HKEY_CLASSES_ROOT, L"CLSID\\{BC2115FB-C424-465F-B0B1-9C8A556DA4A2}", L"AppID",
         L"{CD5BCFBC-AABE-4413-8A07-40E42E19CD45}"},
        {HKEY_CLASSES_ROOT, L"AppID\\StoreAlert.DLL", L"AppID", L"{CD5BCFBC-AABE-4413-8A07-40E42E19CD45}"},
        {HKEY_CLASSES_ROOT, L"StoreAlert.StoreAlert\\CurVer", nullptr, L"StoreAlert.StoreAlert.1"},
        {HKEY_LOCAL_MACHINE,
         L"SOFTWARE\\Norvane\\Strata Suite\\Components\\{BC2115FB-C424-465F-B0B1-9C8A556DA4A2}", L"CLSID",
         L"{BC2115FB-C424-465F-B0B1-9C8A556DA4A2}"},
    };
    for (const Value& v : values) {
        wchar_t buffer[256] = {};
        // RegGetValueW takes the buffer size in bytes, not characters, and writes the size used
        // back, so it is set anew for each value.
        DWORD size = sizeof buffer;
        EXPECT_EQ(ERROR_SUCCESS, RegGetValueW(v.root, v.key, v.name, RRF_RT_REG_SZ, nullptr, buffer, &size))
            << ToUtf8(v.key);
        // Compared without regard to case, so the spelling of the hex digits in the GUIDs does not
        // matter.
        EXPECT_EQ(0, _wcsicmp(v.expected, buffer)) << ToUtf8(v.key) << ": " << ToUtf8(buffer);
    }
    DWORD singleton = 0, size = sizeof singleton;
    EXPECT_EQ(
        ERROR_SUCCESS,
        RegGetValueW(HKEY_LOCAL_MACHINE,
                     L"SOFTWARE\\Norvane\\Strata Suite\\Components\\{BC2115FB-C424-465F-B0B1-9C8A556DA4A2}",
                     L"Singleton", RRF_RT_REG_DWORD, nullptr, &singleton, &size));
    // The sessions live in the notifier object, so a new object for each send would mean a new
    // logon for each send.
    EXPECT_EQ(1u, singleton) << "one object keeps the sessions between sends";
}

} // namespace
