// The SMTP mail notifier in an installed test machine: the real settings component
// (reached through an in-process component lookup), the platform's message class
// through its registration, and smtpsink as the server. What holds: the mail's
// headers, body and attachments, the three logon attempts in order with their log
// lines, and the failures that end a send.
#include "Common/Settings/SettingNames.h"
#include "Common/Settings/SettingsHelpers.h"
#include "Common/HRX.h"
#include "alerts/NotifierTests.h"
#include "alerts/SettingsLookup.h"
#include "alerts/RelayAlert/RelayAlertObj.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/mail/Cdo.h"
#include "platform/registry/Registry.h"
#include "testsupport/InstallMachine.h"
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
#include <thread>
#include <unistd.h>

// The fixture creates CRelayAlertObj directly in this executable instead of loading the server, so
// the executable needs a module object of its own.
STRATA_EXE_MODULE(_AtlModule)

namespace {

namespace fs = std::filesystem;
const std::wstring kSuite = SettingNames::SuiteRoot;
const char kSecret[] = "S3cret-Pw!";
// Serves as the account's mailbox, as the expected sender and as the user name the sink accepts.
const char kMailBox[] = "alerts@example.test";

// Signed decimal codes as the log writes them.
std::string Code(HRESULT hr) {
    // Must match the int(hr) in LogError, or the searches for error lines find nothing.
    return std::to_string(int(hr));
}

using Mail = testsupport::ParsedMail;

// Gives each test a complete SMTP account except for the port, which UseSink stores once a sink is
// listening. Sends go through the IMailNotifier interface, as a COM caller's would, and results
// are read from three places: the returned HRESULT, what the sink recorded and the debug log.
class RelayAlert : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come before the notifier is created, because FinalConstruct starts the log.
        logs = alerttest::UseDebugLog();
        std::string out;
        ASSERT_TRUE(testsupport::InstallMachine(&out)) << out;
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        // The notifier fetches the settings component through this lookup on every send, so it
        // stays in place until TearDown.
        ServiceUtils::SetInProcessHost(&alerts::LookupSettings, nullptr);
        SetText(SettingNames::SMTPMailBox, platform::FromUtf8(kMailBox));
        SetText(SettingNames::SMTPServer, L"127.0.0.1");
        // Stored through the protecting helper because the notifier reads it back with
        // GetProtectedText.
        SettingsHelpers::PutProtectedText(kSuite, SettingNames::SMTPPassword, platform::FromUtf8(kSecret));
        CComObject<CRelayAlertObj>* object = nullptr;
        ASSERT_EQ(S_OK, CComObject<CRelayAlertObj>::CreateInstance(&object));
        // CreateInstance returns the object without a reference held; this assignment takes the
        // first one, and releasing it in TearDown destroys the object.
        notifier = object;
    }
    void TearDown() override {
        // The member would otherwise be released only when the fixture is destroyed, which is
        // after CoUninitialize.
        notifier.Release();
        ServiceUtils::SetInProcessHost(nullptr, nullptr);
        CoUninitialize();
    }

    void SetText(const wchar_t* name, const std::wstring& value) {
        SettingsHelpers::SetSetting(kSuite, name, CComVariant(value.c_str()));
    }
    // Stores the port as text. The sink has to outlive the sends, so each test keeps it as a local
    // variable.
    void UseSink(const testsupport::SmtpSinkFixture& sink) {
        ASSERT_TRUE(sink.ok()) << sink.error();
        SetText(SettingNames::SMTPPort, std::to_wstring(sink.port()));
    }
    HRESULT Send(const std::string& to, const std::string& subject, const std::string& body) {
        return notifier->SendSimpleMessage(CComBSTR(platform::FromUtf8(to)),
                                           CComBSTR(platform::FromUtf8(subject)),
                                           CComBSTR(platform::FromUtf8(body)));
    }
    // With nullArray set, files is ignored and a null pointer is passed, which is a different
    // input from an array of length zero.
    HRESULT SendWith(const std::vector<std::string>& files, bool nullArray = false) {
        SAFEARRAY* array = nullArray ? nullptr : alerttest::PathArray(files);
        HRESULT hr = notifier->SendSimpleAttachMessage(CComBSTR(L"admin@example.test"), CComBSTR(L"Report"),
                                                       CComBSTR(L"The report is attached."), array);
        // The array is an input argument, so it stays the caller's to destroy, whatever the result
        // of the send.
        if (array)
            SafeArrayDestroy(array);
        return hr;
    }
    std::string File(const std::string& name, const std::string& content) {
        std::string path = platform::MachinePath(name);
        // Binary mode keeps CR LF as given. The temporary stream is closed at the end of this
        // statement, so the file is complete before its path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::string LogText() const { return alerttest::LogText(logs); }
    std::string LogWith(const std::string& last) const { return alerttest::LogWith(logs, last); }
    // True when the lines occur in this order.
    static bool InOrder(const std::string& log, const std::vector<std::string>& lines) {
        // The search resumes behind each match, so a line listed twice must occur twice. Other
        // text may stand in between: "A x B" satisfies {A, B} but not {B, A}.
        size_t at = 0;
        for (const std::string& line : lines) {
            at = log.find(line, at);
            if (at == std::string::npos)
                return false;
            at += line.size();
        }
        return true;
    }

    std::string logs;
    CComPtr<IMailNotifier> notifier;
};

// These lines and the prefix below repeat the texts logged in RelayAlertObj.cpp and have to change
// together with them.
const char kNtlmLine[] = "Change authentication protocol to NTLM";
const char kBasicLine[] = "Change authentication protocol to Basic";
const std::string kInternalError = "Error in CRelayAlertObj::InternalSendSimpleMessage: ";

TEST_F(RelayAlert, AnAcceptedAnonymousSendIsOneMailWithTheUtf8TextsAndNoFallback) {
    testsupport::SmtpSinkFixture sink;
    UseSink(sink);
    // Characters outside ASCII in both texts show that subject and body survive the trip as UTF-8.
    const std::string subject = "Virus gefunden in »Rechnung« – Ärger";
    const std::string body = "Objekt: rechnung.exe\r\nVirus: EICAR-Test ☣\r\n";
    ASSERT_EQ(S_OK, Send("admin@example.test", subject, body));
    std::vector<std::string> mails = sink.Messages();
    ASSERT_EQ(mails.size(), 1u);
    Mail mail(mails[0]);
    EXPECT_EQ(mail.Subject(), subject);
    EXPECT_NE(mail.Header("From").find(kMailBox), std::string::npos) << mail.Header("From");
    EXPECT_NE(mail.Header("To").find("admin@example.test"), std::string::npos);
    ASSERT_EQ(Mail::Type(mail.Root()), "text/plain");
    EXPECT_STREQ(g_mime_object_get_content_type_parameter(mail.Root(), "charset"), "utf-8");
    EXPECT_EQ(Mail::Content(mail.Root()), body);
    std::vector<std::string> events = sink.Events();
    // A single connection means a single attempt, since each further logon attempt would open
    // another one.
    EXPECT_EQ(
        std::count_if(events.begin(), events.end(), [](const std::string& e) { return e == "connect"; }), 1);
    for (const std::string& e : events)
        EXPECT_EQ(e.find("AUTH"), std::string::npos) << e;
    // The tracer is the first local of SendSimpleMessage and so the last destroyed. Its exit line
    // follows whatever the call logs, which is why the absence checks below wait for it.
    std::string log = LogWith("Exiting CRelayAlertObj::SendSimpleMessage");
    EXPECT_NE(log.find("Log started"), std::string::npos);
    EXPECT_NE(log.find("Entering CRelayAlertObj::InternalSendSimpleMessage"), std::string::npos) << log;
    EXPECT_EQ(log.find(kNtlmLine), std::string::npos) << log;
    EXPECT_EQ(log.find("Error in"), std::string::npos) << log;
}

TEST_F(RelayAlert, SeveralAddressesInToAreHandedOnUnchanged) {
    testsupport::SmtpSinkFixture sink;
    UseSink(sink);
    // The notifier passes the whole string on without splitting it. The sink's event then shows
    // two envelope recipients, with the display name gone.
    ASSERT_EQ(S_OK, Send("one@example.test; Two <two@example.test>", "s", "b"));
    std::vector<std::string> events = sink.Events();
    EXPECT_NE(
        std::find(events.begin(), events.end(),
                  std::string("message 0001.eml from ") + kMailBox + " to one@example.test,two@example.test"),
        events.end())
        << ::testing::PrintToString(events);
}

TEST_F(RelayAlert, APortStoredAsANumberIsUsedAsItsText) {
    testsupport::SmtpSinkFixture sink;
    ASSERT_TRUE(sink.ok()) << sink.error();
    // UseSink would store text, so the port is written here directly as a LONG.
    SettingsHelpers::SetSetting(kSuite, SettingNames::SMTPPort, CComVariant(LONG(sink.port())));
    ASSERT_EQ(S_OK, Send("admin@example.test", "s", "b"));
    EXPECT_EQ(sink.Messages().size(), 1u);
}

TEST_F(RelayAlert, AttachmentsFollowInListOrderAndOnlyDotMhtBecomesMessagePartial) {
    testsupport::SmtpSinkFixture sink;
    UseSink(sink);
    // Relative paths of four characters or fewer are read from the working folder.
    ASSERT_EQ(0, chdir(platform::MachineRoot().c_str()));
    // These two must be passed as relative names: with a folder in front, ".mht" would be longer
    // than four characters and IsMhtPath would accept it.
    File("mht", "short name");
    File(".mht", "dot name");
    // The first two names differ only in case, so that the case-sensitive comparison decides
    // between them.
    std::vector<std::string> files = {File("report.mht", "MIME-Version: 1.0\r\n\r\nreport"),
                                      File("report.MHT", "upper case"), "mht", ".mht",
                                      File("stats.csv", "a;b\r\n1;2\r\n")};
    ASSERT_EQ(S_OK, SendWith(files));
    std::vector<std::string> mails = sink.Messages();
    ASSERT_EQ(mails.size(), 1u);
    Mail mail(mails[0]);
    ASSERT_EQ(Mail::Type(mail.Root()), "multipart/mixed");
    std::vector<GMimeObject*> parts = mail.Parts();
    // One text part plus the five files.
    ASSERT_EQ(parts.size(), 6u);
    EXPECT_EQ(Mail::Type(parts[0]), "text/plain");
    // There is no trailing CR LF here, because in a multipart mail the line break before a
    // boundary belongs to the boundary.
    EXPECT_EQ(Mail::Content(parts[0]), "The report is attached.");
    struct Expect {
        const char* file;
        bool partial;
        const char* content;
    } expect[] = {{"report.mht", true, "MIME-Version: 1.0\r\n\r\nreport"},
                  {"report.MHT", false, "upper case"},
                  {"mht", false, "short name"},
                  {".mht", false, "dot name"},
                  {"stats.csv", false, "a;b\r\n1;2\r\n"}};
    for (size_t i = 0; i < 5; ++i) {
        // Part 0 is the body text, so file i is found at i + 1.
        GMimeObject* part = parts[i + 1];
        EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(part)), expect[i].file) << i;
        // Comparing two bools checks both directions: "report.mht" must be message/partial and the
        // other four must not.
        EXPECT_EQ(Mail::Type(part) == "message/partial", expect[i].partial)
            << expect[i].file << " " << Mail::Type(part);
        EXPECT_EQ(Mail::Content(part), expect[i].content) << expect[i].file;
    }
}

TEST_F(RelayAlert, ANullOrEmptyAttachmentListSendsThePlainText) {
    testsupport::SmtpSinkFixture sink;
    UseSink(sink);
    // First a null pointer, then an array without elements; both must take the path that adds no
    // attachment.
    ASSERT_EQ(S_OK, SendWith({}, true));
    ASSERT_EQ(S_OK, SendWith({}));
    std::vector<std::string> mails = sink.Messages();
    ASSERT_EQ(mails.size(), 2u);
    for (const std::string& text : mails) {
        Mail mail(text);
        EXPECT_EQ(Mail::Type(mail.Root()), "text/plain");
        // The transport ends the last line of the text with its CR LF.
        EXPECT_EQ(Mail::Content(mail.Root()), "The report is attached.\r\n");
    }
}

TEST_F(RelayAlert, AnUnreadableAttachmentEndsTheSendWithoutMailOrFallback) {
    testsupport::SmtpSinkFixture sink;
    UseSink(sink);
    // The first file is readable, so the test also shows that an attachment already added does not
    // go out when a later one fails.
    HRESULT hr = SendWith({File("ok.txt", "fine"), platform::MachinePath("missing.txt")});
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(sink.Messages().empty());
    // The message is put together before the first Send, so the server is not even contacted.
    EXPECT_TRUE(sink.Journal().empty());
    std::string log = LogWith("Error in CRelayAlertObj::SendSimpleAttachMessage: " + Code(hr));
    // The internal method logs first and the public method then logs the code it got back, hence
    // this order. The NTLM line is absent because a failure outside Send is thrown instead of
    // retried.
    EXPECT_TRUE(InOrder(
        log, {kInternalError + Code(hr), "Error in CRelayAlertObj::SendSimpleAttachMessage: " + Code(hr)}))
        << log;
    EXPECT_EQ(log.find(kNtlmLine), std::string::npos);
}

// In both cases the anonymous attempt is refused at MAIL and the basic one delivers. They differ
// in the second attempt: without NTLM on offer it still connects, but no AUTH command reaches the
// sink.
TEST_F(RelayAlert, AServerRefusingAnonymousAndNtlmGetsThreeAttemptsAndTheBasicOneSucceeds) {
    struct Case {
        const char* name;
        const char* mechanisms;
        bool ntlmSent;
    } cases[] = {{"NTLM offered", "PLAIN LOGIN NTLM", true}, {"NTLM not offered", "PLAIN LOGIN", false}};
    for (const Case& c : cases) {
        // The single quotes keep the mechanisms, which are separated by spaces, together as one
        // option value.
        testsupport::SmtpSinkFixture sink(std::string("--require-auth --user ") + kMailBox + " --password '" +
                                          kSecret + "' --mechanisms '" + c.mechanisms + "'");
        UseSink(sink);
        ASSERT_EQ(S_OK, Send("admin@example.test", "s", "b")) << c.name;
        EXPECT_EQ(sink.Messages().size(), 1u) << c.name;
        std::vector<std::string> events = sink.Events();
        std::vector<std::string> auth;
        // Cuts an accepted event down to its command, so one starting "AUTH LOGIN accepted"
        // becomes "AUTH LOGIN". A refused one does not contain that word; find gives npos and
        // substr keeps the whole text.
        for (const std::string& e : events)
            if (e.rfind("MAIL refused", 0) == 0 || e.rfind("AUTH", 0) == 0)
                auth.push_back(e.substr(0, e.find(" accepted")));
        std::vector<std::string> want = {"MAIL refused 530"};
        if (c.ntlmSent)
            want.push_back("AUTH NTLM refused");
        // The extra entry is the successful basic logon: three entries in all when NTLM is
        // offered, two when it is not.
        EXPECT_EQ(auth.size(), want.size() + 1) << c.name << ::testing::PrintToString(events);
        // Bounded by both sizes because the EXPECT_EQ above does not stop the test when the counts
        // differ.
        for (size_t i = 0; i < want.size() && i < auth.size(); ++i)
            EXPECT_EQ(auth[i], want[i]) << c.name;
        // Basic may be carried out as either mechanism, so both are accepted.
        EXPECT_TRUE(!auth.empty() && (auth.back() == "AUTH LOGIN" || auth.back() == "AUTH PLAIN"))
            << c.name << ::testing::PrintToString(events);
        EXPECT_EQ(
            std::count_if(events.begin(), events.end(), [](const std::string& e) { return e == "connect"; }),
            3)
            << c.name;
    }
    std::string log = LogWith("Exiting CRelayAlertObj::SendSimpleMessage");
    EXPECT_TRUE(InOrder(log, {kInternalError + Code(CDO::CDO_E_SENDER_REJECTED), kNtlmLine,
                              kInternalError + Code(CDO::CDO_E_LOGON_FAILURE), kBasicLine}))
        << log;
    // The first two failures are logged by the internal method only. The call itself returns S_OK,
    // so the public method logs no error.
    EXPECT_EQ(log.find("Error in CRelayAlertObj::SendSimpleMessage"), std::string::npos) << log;
}

// The sink knows the user under another password, so the anonymous, NTLM and basic attempts all
// fail and the last code is returned.
TEST_F(RelayAlert, AServerRefusingEveryAttemptGetsTheThirdFailure) {
    testsupport::SmtpSinkFixture sink(std::string("--require-auth --user ") + kMailBox +
                                      " --password other --mechanisms 'PLAIN LOGIN NTLM'");
    UseSink(sink);
    HRESULT hr = Send("admin@example.test", "s", "b");
    EXPECT_EQ(hr, CDO::CDO_E_LOGON_FAILURE);
    EXPECT_TRUE(sink.Messages().empty());
    std::vector<std::string> events = sink.Events();
    EXPECT_EQ(
        std::count_if(events.begin(), events.end(), [](const std::string& e) { return e == "connect"; }), 3);
    std::string methodError = "Error in CRelayAlertObj::SendSimpleMessage: " + Code(hr);
    std::string log = LogWith(methodError);
    // The second and third attempts fail with the same code, so the same internal error line must
    // occur twice, once before and once after the Basic line. InOrder checks this because it moves
    // past each match.
    EXPECT_TRUE(InOrder(log, {kInternalError + Code(CDO::CDO_E_SENDER_REJECTED), kNtlmLine,
                              kInternalError + Code(CDO::CDO_E_LOGON_FAILURE), kBasicLine,
                              kInternalError + Code(hr), methodError}))
        << log;
}

TEST_F(RelayAlert, AMissingSettingEndsTheSendBeforeAnyConnection) {
    struct Case {
        const wchar_t* value; // removed from NotificationProtocol\SMTP
    } cases[] = {{L"MailBox"}, {L"Password"}, {L"Server"}, {L"Port"}};
    testsupport::SmtpSinkFixture sink;
    // A working server and port are in place, so the removed value is the only reason for a send
    // to fail, and an empty journal at the end really means that no connection was made.
    UseSink(sink);
    for (const Case& c : cases) {
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS,
                  RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kSuite + L"\\NotificationProtocol\\SMTP").c_str(), 0,
                                KEY_ALL_ACCESS, &key));
        // Deleted directly in the registry, past the settings component, so its cache has to be
        // reloaded below; otherwise the send could still find the old value.
        RegDeleteValueW(key, c.value);
        RegCloseKey(key);
        SettingsHelpers::ReloadInternalCache();
        EXPECT_EQ(Send("admin@example.test", "s", "b"), E_INVALIDARG) << platform::ToUtf8(c.value);
        // Put it back for the next case.
        SetText(SettingNames::SMTPMailBox, platform::FromUtf8(kMailBox));
        // All the values are written back, whichever was removed, so each case starts from a
        // complete account.
        SetText(SettingNames::SMTPServer, L"127.0.0.1");
        SetText(SettingNames::SMTPPort, std::to_wstring(sink.port()));
        SettingsHelpers::PutProtectedText(kSuite, SettingNames::SMTPPassword, platform::FromUtf8(kSecret));
    }
    EXPECT_TRUE(sink.Journal().empty()) << ::testing::PrintToString(sink.Journal());
    std::string log = LogWith("Error in CRelayAlertObj::SendSimpleMessage: " + Code(E_INVALIDARG));
    EXPECT_NE(log.find(kInternalError + Code(E_INVALIDARG)), std::string::npos) << log;
}

TEST_F(RelayAlert, AFailedComponentLookupIsTheResult) {
    // Replaces the lookup from SetUp with one that throws. No sink or port is needed, because the
    // send ends before it reads a setting.
    ServiceUtils::SetInProcessHost([](const wchar_t*, IUnknown**) { throw HRXEx(CO_E_SERVER_EXEC_FAILURE); },
                                   nullptr);
    EXPECT_EQ(Send("admin@example.test", "s", "b"), CO_E_SERVER_EXEC_FAILURE);
    std::string log = LogWith("Error in CRelayAlertObj::SendSimpleMessage");
    // GetInterface logs the failure under its own name and passes it on; the internal method then
    // logs the same code and returns it unchanged.
    EXPECT_TRUE(InOrder(log, {"Error in ServiceUtils::GetInterface: " + Code(CO_E_SERVER_EXEC_FAILURE),
                              kInternalError + Code(CO_E_SERVER_EXEC_FAILURE)}))
        << log;
}

TEST_F(RelayAlert, HeaderTextsWithLineBreaksAreRefused) {
    testsupport::SmtpSinkFixture sink;
    UseSink(sink);
    // Written into the header as it stands, the text after the line break would become a header
    // line of its own and add a recipient. Subject and To are tried separately, since each is set
    // by its own call.
    EXPECT_EQ(Send("admin@example.test", "Alert\r\nBcc: victim@example.test", "b"), E_INVALIDARG);
    EXPECT_EQ(Send("admin@example.test\r\nBcc: victim@example.test", "s", "b"), E_INVALIDARG);
    EXPECT_TRUE(sink.Messages().empty());
}

TEST_F(RelayAlert, ThePasswordIsNeverLogged) {
    // Requiring a logon and offering NTLM makes the send run through all three attempts, so the
    // password is really used while the log is being written.
    testsupport::SmtpSinkFixture sink(std::string("--require-auth --user ") + kMailBox + " --password '" +
                                      kSecret + "' --mechanisms 'PLAIN LOGIN NTLM'");
    UseSink(sink);
    ASSERT_EQ(S_OK, Send("admin@example.test", "s", "b"));
    std::string log = LogWith(kBasicLine);
    // Makes sure that the log was read and reaches the last attempt; on an empty log the check
    // below would pass without showing anything.
    EXPECT_NE(log.find(kBasicLine), std::string::npos);
    EXPECT_EQ(log.find(kSecret), std::string::npos);
}

// Works without the fixture: the class is found through its registration and loaded as a server,
// and no in-process lookup is set for the settings.
TEST(RelayAlertModule, TheRegisteredClassServesIMailNotifierWithItsDispatchIds) {
    std::string out;
    ASSERT_TRUE(testsupport::InstallMachine(&out)) << out;
    ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    {
        // The inner block releases the created object before CoUninitialize runs.
        CLSID clsid;
        ASSERT_EQ(S_OK, CLSIDFromProgID(L"RelayAlert.RelayAlert", &clsid));
        EXPECT_TRUE(IsEqualGUID(clsid, CLSID_RelayAlert));
        CComPtr<IMailNotifier> created;
        ASSERT_EQ(S_OK, created.CoCreateInstance(CLSID_RelayAlert, nullptr, CLSCTX_INPROC_SERVER));
        // The helper's own ASSERT only returns from the helper; this wrapper ends the test as
        // well.
        ASSERT_NO_FATAL_FAILURE(alerttest::ExpectMailNotifierDispatchIds(created));
        // No main service runs here: the settings component cannot be reached.
        EXPECT_TRUE(
            FAILED(created->SendSimpleMessage(CComBSTR(L"a@example.test"), CComBSTR(L"s"), CComBSTR(L"b"))));
        HKEY key = nullptr;
        // Registration writes two AppID keys, one under the GUID and one under the module's file
        // name; both come from GetAppIdRegistration.
        EXPECT_EQ(ERROR_SUCCESS,
                  RegOpenKeyExW(HKEY_CLASSES_ROOT, L"AppID\\{B70A4655-B2F3-4D61-91CC-502A55CA7898}", 0,
                                KEY_READ, &key));
        RegCloseKey(key);
        EXPECT_EQ(ERROR_SUCCESS,
                  RegOpenKeyExW(HKEY_CLASSES_ROOT, L"AppID\\RelayAlert.DLL", 0, KEY_READ, &key));
        RegCloseKey(key);
    }
    CoUninitialize();
}

TEST(RelayAlertHelpers, MhtPathsAndStringArrays) {
    // Covers the length limit, the case of the letters and a longer extension: "a.mht" with five
    // characters is the shortest match, and ".mht" with four is none.
    struct Case {
        const wchar_t* path;
        bool mht;
    } cases[] = {{L"report.mht", true}, {L"/var/r.mht", true},  {L"a.mht", true},        {L".mht", false},
                 {L"mht", false},       {L"report.MHT", false}, {L"report.mhtml", false}};
    for (const Case& c : cases)
        EXPECT_EQ(IsMhtPath(c.path), c.mht) << platform::ToUtf8(c.path);

    // Starts with an entry so that the null array is seen to empty the list rather than leave it
    // as it was.
    std::vector<std::wstring> out = {L"stale"};
    SafeArrayToStringVector(nullptr, out);
    EXPECT_TRUE(out.empty());
    SAFEARRAY* variants = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    LONG i = 0;
    // The second element is a number, and the conversion must throw instead of turning it into
    // "5".
    CComVariant a(L"a.txt"), b(LONG(5));
    SafeArrayPutElement(variants, &i, &a);
    i = 1;
    SafeArrayPutElement(variants, &i, &b);
    EXPECT_THROW(SafeArrayToStringVector(variants, out), HRXEx);
    i = 1;
    CComVariant b2(L"b.txt");
    // Replaces the number in the same array; the result must then be exactly the two strings, with
    // nothing left from the failed conversion.
    SafeArrayPutElement(variants, &i, &b2);
    SafeArrayToStringVector(variants, out);
    EXPECT_EQ(out, (std::vector<std::wstring>{L"a.txt", L"b.txt"}));
    SafeArrayDestroy(variants);
}

} // namespace
