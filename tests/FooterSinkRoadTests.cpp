// The disclaimer road end to end: the transport host loads FooterSink.so by class,
// hands it messages on its inbound and outbound command events, and the sink reads
// the sender's profile from the installed main service's settings component. Also the
// sink called through its dispatch interface from another process, before and after
// the main service restarts.
#include "Common/HRX.h"
#include "Common/Helpers/ComponentIds.h"
#include "Common/Helpers/ComponentLookup.h"
#include "Common/Settings/SettingNames.h"
#include "Common/Settings/SettingsHelpers.h"
#include "platform/automation/ObjIdl.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/com/Atl.h"
#include "platform/smtp/CMailMsg.h"
#include "tests/RoadSupport.h"
#include "testsupport/InstallMachine.h"
#include "platform/service/Service.h"
#include "testsupport/TestMachine.h"
#include "testsupport/ParsedMail.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Drives an installed machine from outside and judges it by the mail that comes back. The suite
// fixture installs and starts the services once, and each test writes the default profile's
// disclaimer through the settings component before any message is signed. One test runs a
// command-line host on files in a directory of its own per run and parses the resulting mail. The
// other starts a peer process, unmarshals the sink from the reference file that process leaves,
// and calls it by dispatch ID. Both compare parsed bodies and attachments with those of the
// message that went in.
extern char** environ;

STRATA_EXE_MODULE(_AtlModule)

namespace fs = std::filesystem;

namespace {

using roadtest::kServices;
const std::wstring kDefault = std::wstring(SettingNames::AppRoot) + L"$Default";

// Gives an empty string when the file can't be opened. The wait for the peer relies on that, since
// it polls a file that may not exist yet. Binary mode keeps the CRLF line ends for the byte
// comparisons.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is flushed and closed at the end of the statement, so a process started
// afterwards reads the whole file.
void WriteFile(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

using testsupport::Crlf;

// Kept with bare line feeds because Crlf converts the finished message. It must be defined before
// kMixed and kLatin1, which are built from it during static initialization.
const std::string kHead =
    "From: Ann Sender <ann@example.test>\nTo: bob@example.test\nSubject: Quarterly report\n"
    "Message-ID: <road-1@example.test>\nMIME-Version: 1.0\n";
// The two bodies sit one level down, in an alternative part beside the attachments, so the sink
// has to find them inside nested multiparts and leave the PDF and PNG parts as they were.
const std::string kMixed = Crlf(
    kHead + "Content-Type: multipart/mixed; boundary=\"mix\"\n\n"
            "--mix\nContent-Type: multipart/alternative; boundary=\"alt\"\n\n"
            "--alt\nContent-Type: text/plain; charset=utf-8\n\nHello Bob\n"
            "--alt\nContent-Type: text/html; charset=utf-8\n\n<p>Hello Bob</p>\n--alt--\n"
            "--mix\nContent-Type: application/pdf; name=\"report.pdf\"\n"
            "Content-Disposition: attachment; filename=\"report.pdf\"\nContent-Transfer-Encoding: base64\n\n"
            "JVBERi0xLjQKJcfsj6IKNSAwIG9iago8PC9MZW5ndGggNiAwIFI+PgpzdHJlYW0K\n"
            "--mix\nContent-Type: image/png; name=\"logo.png\"\n"
            "Content-Disposition: attachment; filename=\"logo.png\"\nContent-Transfer-Encoding: base64\n\n"
            "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAE\n--mix--\n");
// The body bytes FC, DF and F6 are ü, ß and ö in ISO-8859-1. They are not valid UTF-8 here, so the
// expected text appears only if the charset is honoured when the disclaimer is added.
const std::string kLatin1 =
    Crlf(kHead + "Content-Type: text/plain; charset=iso-8859-1\n"
                 "Content-Transfer-Encoding: quoted-printable\n\nGr=FC=DFe aus K=F6ln\n");

using Reading = testsupport::MailReading;

// The services run for the whole suite: one machine, one start.
class FooterSinkRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(platform::service::EnsureServiceManager(), 0u);
        std::string out;
        ASSERT_TRUE(testsupport::InstallMachine(&out)) << out;
        // The main service asks the engine as it starts; the watchdog keeps the restart gate.
        for (const char* step : {"kvengine -install", "Keeper -Service", "MailHost -Service"})
            ASSERT_EQ(Run(step, &out), 0) << step << ": " << out;
        // Each service must report RUNNING, within 60 seconds, before the next is started, which
        // keeps the start order of kServices.
        for (const char* name : kServices) {
            ASSERT_EQ(0, Run(std::string("sc start \"") + name + "\"", &out)) << out;
            ASSERT_EQ(0, Run(std::string("sc wait \"") + name + "\" RUNNING 60000", &out)) << name << out;
        }
    }
    static void TearDownTestSuite() {
        // Stops in reverse start order, index 2 down to 0. The index is a signed int because an
        // unsigned one would never fall below zero and end the loop. Results are ignored so that
        // one failed stop doesn't keep the others running.
        for (int i = int(std::size(kServices)) - 1; i >= 0; --i) {
            Run(std::string("sc stop \"") + kServices[i] + "\"");
            Run(std::string("sc wait \"") + kServices[i] + "\" STOPPED 30000");
        }
        EXPECT_EQ(platform::service::StopServiceManager(), 0u);
    }
    void SetUp() override {
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        try {
            // The lookup reports failure by throwing. Catching it here turns it into a test
            // failure that shows the HRESULT in hex.
            ServiceUtils::GetInterface<IConfStore>(CID_SETTINGS, settings);
        } catch (const HRXEx& e) {
            FAIL() << "settings lookup failed: " << std::hex << unsigned(e.GetHr());
        }
        ASSERT_TRUE(settings);
    }
    void TearDown() override {
        // The pointer must go before COM is uninitialized. Left to the fixture's destructor, it
        // would be released after CoUninitialize.
        settings.Release();
        CoUninitialize();
    }
    // The command goes through a shell, which expands PATH and merges stderr into the output, so
    // callers must quote service names that contain spaces. Without an out argument the output is
    // dropped and only the exit code is returned.
    static int Run(const std::string& command, std::string* out = nullptr) {
        std::string ignored;
        return testsupport::RunCommand("PATH=" + testsupport::BinDir() + ":$PATH " + command + " 2>&1",
                                       out ? out : &ignored);
    }
    // The main service's settings, written through its own component.
    void Disclaimer(LONG enabled, const std::wstring& text, const std::wstring& html) {
        // All three values are written on each call, so nothing from an earlier case or test
        // carries over into the next.
        SettingsHelpers::SetSetting(kDefault, SettingNames::DisclaimerEnabled, CComVariant(enabled),
                                    settings);
        SettingsHelpers::SetSetting(kDefault, SettingNames::DisclaimerText, CComVariant(text.c_str()),
                                    settings);
        SettingsHelpers::SetSetting(kDefault, SettingNames::DisclaimerHTML, CComVariant(html.c_str()),
                                    settings);
    }
    struct Result {
        std::string message, record;
    };
    // One message through the transport host with the sink bound to the given events.
    Result Transport(const std::string& message, const std::vector<std::string>& events) {
        // The counter is shared by all calls, giving road/1, road/2 and so on. A run that produces
        // no output therefore can't pass by reading an earlier run's files.
        static int n = 0;
        std::string dir = platform::MachinePath("road/" + std::to_string(++n));
        std::string bindings;
        for (const std::string& e : events)
            bindings += e + " FooterSink.AddDisclaimer\n";
        WriteFile(dir + "/bindings", bindings);
        WriteFile(dir + "/in.eml", message);
        WriteFile(dir + "/envelope", "sender ann@example.test\nrecipient bob@example.test\n");
        std::string out;
        // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
        // returns a value. After a failed run the files may be missing and the result strings
        // empty.
        EXPECT_EQ(0, Run("smtptransport --bindings '" + dir + "/bindings' --eml '" + dir +
                             "/in.eml' --envelope '" + dir + "/envelope' --out '" + dir + "/out'",
                         &out))
            << out;
        return {ReadFile(dir + "/out/final.eml"), ReadFile(dir + "/out/record.txt")};
    }

    CComPtr<IConfStore> settings;
};

TEST_F(FooterSinkRoad, TheTransportsMessagesGetTheProfilesDisclaimerOnceAndKeepEverythingElse) {
    struct Case {
        const char* name;
        std::string message;
        LONG enabled;
        std::wstring text, html;
        std::string textAfter, htmlAfter;
        bool changed;
    } cases[] = {
        {"BothBodiesUtf8Disclaimers", kMixed, 1, L"Vertraulich \u2013 nur f\u00fcr Bob \u20ac",
         L"<p><i>Vertraulich \u2013 \u00e4</i></p>",
         "Hello Bob\nVertraulich \u2013 nur f\u00fcr Bob \u20ac\n",
         "<p>Hello Bob</p>\n<p><i>Vertraulich \u2013 \u00e4</i></p>\n", true},
        {"DisclaimerInTheMessagesOwnCharset", kLatin1, 1, L"Sch\u00f6ne Gr\u00fc\u00dfe", L"",
         "Gr\u00fc\u00dfe aus K\u00f6ln\n\nSch\u00f6ne Gr\u00fc\u00dfe\n", "<none>", true},
        {"ProfileWithTheDisclaimerOff", kMixed, 0, L"Bye", L"<i>Bye</i>", "Hello Bob", "<p>Hello Bob</p>",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Disclaimer(c.enabled, c.text, c.html);
        Result once = Transport(c.message, {"OnSmtpOutCommand"});
        // The untouched input is parsed as well, so attachments are compared as read from both
        // messages rather than with a fixed list.
        Reading read(once.message), before(c.message);
        EXPECT_EQ(c.textAfter, read.text) << once.message;
        EXPECT_EQ(c.htmlAfter, read.html) << once.message;
        EXPECT_EQ(before.attachments, read.attachments);
        // Position 0 means that the original header lines still open the message, in the same
        // order and with nothing put before them.
        EXPECT_EQ(0u, once.message.find(Crlf(kHead))) << once.message;
        EXPECT_NE(std::string::npos, once.record.find("delivery: delivered")) << once.record;
        // Checks both directions: the property must be there when the message was changed and
        // absent when it wasn't. Hex B7C7 is decimal 47047, the same property the dispatch test
        // reads back.
        EXPECT_EQ(c.changed, once.record.find("property: 0x0000B7C7 dword=47047") != std::string::npos)
            << once.record;
        if (!c.changed) {
            // With the disclaimer off, the message must come back byte for byte, not merely with
            // equal bodies, and without a commit.
            EXPECT_EQ(c.message, once.message);
            EXPECT_NE(std::string::npos, once.record.find("commits: 0")) << once.record;
            continue;
        }
        // The inbound and then the outbound event: the second pass changes nothing.
        Result twice = Transport(c.message, {"OnSmtpInCommand", "OnSmtpOutCommand"});
        EXPECT_EQ(Reading(twice.message).text, read.text);
        EXPECT_EQ(Reading(twice.message).html, read.html);
        // Two events but one commit shows that the second pass didn't write the message again,
        // which equal bodies alone wouldn't prove.
        EXPECT_NE(std::string::npos, twice.record.find("commits: 1")) << twice.record;
    }
}

TEST_F(FooterSinkRoad, AnotherProcessSignsAMessageThroughTheSinksDispatchInterface) {
    Disclaimer(1, L"Bye", L"");
    std::string reference = platform::MachinePath("sink.ref");
    std::string peer = testsupport::BinPath("footersink_testpeer");
    std::string output = platform::MachinePath("peer.out");
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // Sends the peer's standard output to a file, where the loop below looks for the word "ready".
    posix_spawn_file_actions_addopen(&files, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char* argv[] = {const_cast<char*>(peer.c_str()), const_cast<char*>(reference.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(0, posix_spawn(&pid, peer.c_str(), &files, nullptr, argv, environ));
    posix_spawn_file_actions_destroy(&files);
    // A failed ASSERT returns from the test early, so the peer is ended by a destructor. Waiting
    // for it also reaps the child, which would otherwise stay a zombie.
    struct Stop {
        pid_t pid;
        ~Stop() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } stop{pid};
    // Polls up to 400 times at 50 ms, about 20 seconds. The reference file is read only after
    // "ready" has been seen.
    for (int i = 0; i < 400 && ReadFile(output).find("ready") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(std::string::npos, ReadFile(output).find("ready"));

    std::string bytes = ReadFile(reference);
    CComPtr<IStream> stream;
    ASSERT_EQ(S_OK, CreateStreamOnHGlobal(nullptr, TRUE, &stream.p));
    ULONG written = 0;
    stream->Write(bytes.data(), ULONG(bytes.size()), &written);
    // Writing leaves the stream position at the end, and unmarshalling reads from the current
    // position, so it has to be set back to the start.
    LARGE_INTEGER start = {};
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    CComPtr<IDispatch> sink;
    ASSERT_EQ(S_OK, CoUnmarshalInterface(stream, IID_IDispatch, reinterpret_cast<void**>(&sink.p)));

    platform::smtp::MailEnvelope envelope;
    envelope.sender = "ann@example.test";
    envelope.recipients = {"bob@example.test"};
    LPOLESTR name = const_cast<LPOLESTR>(L"SignMailMessage");
    DISPID id = 0;
    ASSERT_EQ(S_OK, sink->GetIDsOfNames(IID_NULL, &name, 1, 0, &id));
    EXPECT_EQ(DISPID(0x60020000), id);
    // A failed ASSERT in here leaves only the lambda, not the test. Each call makes a fresh
    // message, so the marker and text it checks come from that call alone.
    auto sign = [&](const char* step) {
        SCOPED_TRACE(step);
        CComPtr<IMailMsgProperties> message;
        ASSERT_EQ(S_OK, platform::smtp::CreateMailMsg(envelope, kMixed, &message.p));
        CComVariant arg(static_cast<IUnknown*>(message.p));
        // One positional argument and no named ones.
        DISPPARAMS params = {&arg, nullptr, 1, 0};
        CComVariant result;
        ASSERT_EQ(S_OK, sink->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr));
        std::string after = platform::smtp::MailMsgOf(message)->CommittedContent();
        EXPECT_EQ("Hello Bob\nBye\n", Reading(after).text) << after;
        EXPECT_EQ(Reading(kMixed).attachments, Reading(after).attachments);
        DWORD marker = 0;
        EXPECT_EQ(S_OK, message->GetDWORD(47047, &marker));
        EXPECT_EQ(47047u, marker);
    };
    sign("first message");
    // The main service restarts: the sink's kept settings component is gone, and the
    // next message binds the new one.
    std::string out;
    // Only the main service is restarted. The peer keeps running, so the second call uses the same
    // proxy and dispatch ID. Disclaimer isn't called again, so the "Bye" set at the start must
    // also outlive the restart. Waiting for STOPPED keeps the start from overlapping the stop.
    ASSERT_EQ(0, Run("sc stop \"Kyrix Strata Suite\"", &out)) << out;
    ASSERT_EQ(0, Run("sc wait \"Kyrix Strata Suite\" STOPPED 30000", &out)) << out;
    ASSERT_EQ(0, Run("sc start \"Kyrix Strata Suite\"", &out)) << out;
    ASSERT_EQ(0, Run("sc wait \"Kyrix Strata Suite\" RUNNING 60000", &out)) << out;
    sign("after the main service restarted");
}

} // namespace
