// The SMTP sink road end to end: the transport host loads GatewaySink.so by its class
// and hands it messages, which go through the installed main service (settings,
// registration with its spam categories, incidents), its engine proxy and the
// stand-in engine; what the sink decides shows in the host's record and final message.
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/registry/Registry.h"
#include "platform/service/Service.h"
#include "tests/RoadSupport.h"
#include "testsupport/InstallMachine.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using roadtest::ReadFile;
using roadtest::SetDword;
using roadtest::SetString;
using roadtest::WriteFile;

using roadtest::kServices;
// Root of the default profile's settings. The helpers and tests append subkeys such as \Spam to
// it, so it has no trailing backslash.
const std::wstring kDefault = L"SOFTWARE\\Norvane\\Kyrix for Exchange\\Profiles\\Default";
// The public GTUBE test string. The tests expect it to score 1000, which only the category set up
// for 1000..1000 covers.
const char kGtube[] = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";

// A spam category of the default profile: scores min..max take the action.
void Category(int n, DWORD min, DWORD max, DWORD action) {
    // The category number becomes the name of a subkey: Category(3, 55, 55, 16) writes ScoreMin
    // 55, ScoreMax 55 and Action 16 under Spam\Categories\3.
    std::wstring key = kDefault + L"\\Spam\\Categories\\" + std::to_wstring(n);
    SetDword(key, L"ScoreMin", min);
    SetDword(key, L"ScoreMax", max);
    SetDword(key, L"Action", action);
}

std::string Message(const std::string& subject, const std::string& body) {
    return "Message-ID: <" + subject +
           "@outside.test>\r\nFrom: Sender <s@outside.test>\r\nTo: rcpt@example.test\r\n"
           "Subject: " +
           subject + "\r\n\r\n" + body + "\r\n";
}

struct Result {
    std::string record, final;
    // The newline is part of the search, so "reply: 550 Message rejected as spam" does not match
    // the longer reply that ends in "and deleted". The start is not anchored: a line that merely
    // ends with the text matches too.
    bool has(const std::string& line) const { return record.find(line + "\n") != std::string::npos; }
};

// The installed system runs once for all the cases: starting it takes most of a case's time.
class SmtpSinkRoad : public ::testing::Test {
protected:
    // The order matters: the service manager must run before the installation, and the registry
    // values are written before the services start, so that they find them at their first read.
    static void SetUpTestSuite() {
        ASSERT_EQ(platform::service::EnsureServiceManager(), 0u);
        std::string out;
        ASSERT_TRUE(testsupport::InstallMachine(&out)) << out;
        logs = platform::EnsureMachineFolder("logs");
        // The path is given with its final slash; the tests later read logs + "/GatewaySink.log"
        // from the same folder.
        SetString(L"SOFTWARE\\Norvane\\Strata Suite\\Logging", L"DebugLogsPath",
                  platform::FromUtf8(logs + "/"));
        SetDword(L"SOFTWARE\\Norvane\\Strata Suite\\Logging", L"DumpToLog", 3);
        SetDword(kDefault + L"\\Spam", L"Enabled", 1);
        // The tests recognise the verdict by the X-Kyrix fields of the final message, so writing
        // headers has to be on.
        SetDword(kDefault + L"\\Spam", L"WriteHeader", 1);
        SetString(kDefault + L"\\Spam", L"RedirectionAddress", L"spam@quarantine.test");
        // Scores of the stand-in engine's rules, one action each.
        Category(1, 0, 49, 4);
        // Categories 2 to 6 are one score wide and do not overlap, so each test phrase selects one
        // action. A phrase that scores 60 can only meet category 4 and be rejected.
        Category(2, 50, 50, 1);     // "100% free click here": subject
        Category(3, 55, 55, 16);    // "limited time offer 100% free": delete
        Category(4, 60, 60, 8);     // "winner cheap meds": reject
        Category(5, 65, 65, 2);     // "cheap meds click here": junk
        Category(6, 70, 70, 32);    // "act now cheap meds": redirect
        Category(7, 1000, 1000, 4); // GTUBE: headers only
        // These steps register the services, so they must succeed before any of them can be
        // started below.
        for (const char* step : {"kvengine -install", "Keeper -Service", "MailHost -Service"})
            ASSERT_EQ(Run(step, &out), 0) << step << ": " << out;
        for (const char* name : kServices)
            ASSERT_TRUE(Start(name));
    }
    // Stops in the reverse of the start order and waits for each service before going on to the
    // next. The results of sc are ignored, so one failed stop does not keep the others running.
    static void TearDownTestSuite() {
        // The index is signed because the loop ends at -1; an unsigned one would wrap and never
        // end.
        for (int i = int(std::size(kServices)) - 1; i >= 0; --i) {
            Run(std::string("sc stop \"") + kServices[i] + "\"");
            Run(std::string("sc wait \"") + kServices[i] + "\" STOPPED 30000");
        }
        EXPECT_EQ(platform::service::StopServiceManager(), 0u);
    }
    // The answer of "sc start" is not looked at. Only reaching RUNNING within the wait counts, so
    // a service that is already up passes as well.
    static bool Start(const std::string& name) {
        std::string out;
        Run("sc start \"" + name + "\"", &out);
        return Run("sc wait \"" + name + "\" RUNNING 60000", &out) == 0;
    }
    // PATH is exported rather than put in front of the command, so it also holds for the later
    // parts of a compound command, such as one with a background job.
    static int Run(const std::string& command, std::string* out = nullptr) {
        std::string ignored;
        return testsupport::RunCommand(
            "export PATH=" + testsupport::BinDir() + ":$PATH; " + command + " 2>&1", out ? out : &ignored);
    }
    // One message through the transport host in file mode, bound to the event.
    Result Transport(const std::string& message, const std::string& event = "OnSmtpInCommand",
                     const std::string& envelope = "sender s@outside.test\nrecipient rcpt@example.test\n",
                     const std::string& options = "") {
        // Each call gets a folder of its own, numbered by the counter, so a record left by an
        // earlier message is never read as the answer to this one.
        std::string dir = platform::MachinePath("transport/" + std::to_string(++runs));
        WriteFile(dir + "/bindings", event + " GatewaySink.KRXEIISSink\n");
        WriteFile(dir + "/envelope", envelope);
        WriteFile(dir + "/in.eml", message);
        std::string out;
        EXPECT_EQ(0, Run("smtptransport --bindings " + dir + "/bindings --eml " + dir +
                             "/in.eml --envelope " + dir + "/envelope --out " + dir + "/out " + options,
                         &out))
            << out;
        // The record tells what the host did, the final message what it would deliver. For a
        // refused or dropped message the tests expect the second to be empty.
        return {ReadFile(dir + "/out/record.txt"), ReadFile(dir + "/out/final.eml")};
    }
    static std::string Database() { return platform::MachinePath("drive_c/Kyrix/Database/KyrixStats.db"); }
    // The statement stands in double quotes on a shell command line, so it may hold single quotes
    // but no double quotes, dollar signs or backquotes.
    static std::string Query(const std::string& sql) {
        std::string out;
        testsupport::RunCommand("sqlite3 " + Database() + " \"" + sql + "\"", &out);
        return out;
    }

    static inline std::string logs;
    // Static because gtest makes a new fixture object for each test while the machine folder is
    // shared; a plain member would start again at 1 and reuse folders.
    static inline int runs = 0;
};

TEST_F(SmtpSinkRoad, GtubeIsMarkedAndRegisteredACleanMessageIsNot) {
    Result spam = Transport(Message("Offer", kGtube));
    EXPECT_TRUE(spam.has("delivery: delivered")) << spam.record;
    // rfind with position 0 matches only at the very start, so this also proves that the added
    // fields stand above the message's own.
    EXPECT_EQ(0u, spam.final.rfind("X-AntiVirus: Checked by Kyrix [", 0))
        << spam.record << ReadFile(logs + "/GatewaySink.log").substr(0, 6000);
    // One search string over several fields fixes their order and shows that nothing stands
    // between them.
    EXPECT_NE(std::string::npos, spam.final.find("]\r\nX-Kyrix-SpamRate: 1000\r\n"
                                                 "X-Kyrix-SpamReason: GTUBE test message\r\n"
                                                 "X-Kyrix-SpamState: Yes\r\n"
                                                 "X-Kyrix-SpamVersion: "))
        << spam.final;
    EXPECT_NE(std::string::npos, spam.final.find("\r\nMessage-ID: <Offer@outside.test>\r\n"));

    // The counterpart: without it a sink that marks every message as spam would pass this test.
    Result clean = Transport(Message("Lunch", "See you at noon."));
    EXPECT_NE(std::string::npos, clean.final.find("X-Kyrix-SpamState: No\r\n")) << clean.final;

    // The spam registration reaches the database as an incident.
    std::string incidents;
    // The incident is written after the host has its answer, so it is polled for up to about 10
    // seconds (100 pauses of 100 ms).
    for (int i = 0; i < 100 && incidents.find("Offer") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        incidents = Query("SELECT Subject FROM Incidents");
    }
    EXPECT_NE(std::string::npos, incidents.find("Offer")) << incidents;
    // The counters are written back when the main service stops.
    Run("sc stop \"Kyrix Strata Suite\"");
    Run("sc wait \"Kyrix Strata Suite\" STOPPED 30000");
    EXPECT_NE("", Query("SELECT ParamName FROM Statistics WHERE ParamValue > 0"))
        << Query("SELECT * FROM Statistics");
    // The installed system is shared by the suite, so the service stopped above has to run again
    // for the next test.
    ASSERT_TRUE(Start("Kyrix Strata Suite"));
}

TEST_F(SmtpSinkRoad, SpamActionsOfTheRegistrator) {
    // Example of a row: "winner cheap meds" scores 60, which is category 4 with action 8, so the
    // record shows the 550 reply and a dropped session. The two rows with the delete phrase differ
    // only in the event: at OnSmtpInCommand the client gets a reply, at OnMessageSubmission the
    // message is dropped with status 2.
    struct Case {
        const char* what;
        std::string body;
        std::string event;
        std::vector<std::string> lines; // in the record
        std::string inFinal;            // "" when nothing is delivered
    } cases[] = {
        {"subject",
         "100% free click here",
         "OnSmtpInCommand",
         {"delivery: delivered"},
         "Subject: [SPAM] subject\r\n"},
        {"delete",
         "limited time offer 100% free",
         "OnSmtpInCommand",
         {"delivery: refused", "reply: 550 Message rejected as spam and deleted", "session: kept",
          "command-status: 0x00080000"},
         ""},
        {"abort",
         "limited time offer 100% free",
         "OnMessageSubmission",
         {"delivery: dropped", "status: 2"},
         ""},
        {"reject",
         "winner cheap meds",
         "OnSmtpInCommand",
         {"delivery: refused", "reply: 550 Message rejected as spam", "session: dropped",
          "command-status: 0x00010000"},
         ""},
        {"junk",
         "cheap meds click here",
         "OnSmtpInCommand",
         {"delivery: delivered", "range-property: 0x00010000=5"},
         "X-Kyrix-SpamState: Yes"},
        {"redirect",
         "act now cheap meds",
         "OnMessageSubmission",
         {"delivery: delivered", "recipients: spam@quarantine.test", "recipients-rewritten: yes"},
         "X-Kyrix-RedirectTo: spam@quarantine.test\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = Transport(Message(c.what, c.body), c.event);
        for (const std::string& line : c.lines)
            EXPECT_TRUE(r.has(line)) << line << "\n" << r.record;
        if (c.inFinal.empty())
            EXPECT_EQ("", r.final);
        else
            EXPECT_NE(std::string::npos, r.final.find(c.inFinal)) << r.final;
    }
}

TEST_F(SmtpSinkRoad, HostileMessagesAreHandled) {
    std::string recipients = "sender s@outside.test\n";
    for (int i = 0; i < 10000; ++i)
        recipients += "recipient r" + std::to_string(i) + "@example.test\n";
    struct Case {
        const char* what;
        // A std::string and not a C string, because one of the messages holds a zero byte that
        // would end a C string early.
        std::string message;
        // Empty means the default envelope of Transport.
        std::string envelope;
        std::string expect; // in the final message
    } cases[] = {
        {"header of 100000 bytes",
         "Subject: " + std::string(100000, 'x') + "\r\nFrom: s@outside.test\r\n\r\n" + kGtube, "",
         "X-Kyrix-SpamState: Yes"},
        {"zero byte before the spam",
         "From: s@outside.test\r\nSubject: z\r\n\r\nhello" + std::string(1, '\0') + kGtube, "",
         "X-Kyrix-SpamState: Yes"},
        {"8-bit header, unknown charset",
         "From: s@outside.test\r\nSubject: caf\xE9 =?x-unknown?Q?a?=\r\n\r\nhi", "", "X-Kyrix-SpamState: No"},
        {"malformed encoded words", "From: =?utf-8?B?@@@?= <s@outside.test>\r\nTo: =?utf-8?Q?=ZZ?=\r\n\r\nhi",
         "", "X-Kyrix-SpamState: No"},
        {"10000 recipients", Message("Many", "hi"), recipients, "X-Kyrix-SpamState: No"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result r =
            c.envelope.empty() ? Transport(c.message) : Transport(c.message, "OnSmtpInCommand", c.envelope);
        EXPECT_TRUE(r.has("delivery: delivered")) << r.record;
        EXPECT_TRUE(r.has("status: 0")) << r.record;
        EXPECT_NE(std::string::npos, r.final.find(c.expect)) << r.final.substr(0, 400);
    }

    // A Message-ID with a line break: the delete reply stays one line.
    Result del =
        Transport("Message-ID: <1@x>\r\n 250 OK\r\nFrom: s@outside.test\r\n\r\nlimited time offer 100% free");
    // The phrase scores 55 and is deleted. has() wants the line to end right after "deleted", so
    // neither the id nor its second line may be carried into the reply.
    EXPECT_TRUE(del.has("reply: 550 Message rejected as spam and deleted")) << del.record;
}

// A client of the transport's SMTP side.
std::string Converse(int port, const std::vector<std::string>& lines) {
    // Sends the whole conversation without waiting for replies and collects them afterwards, so
    // the caller checks one text for the replies of the whole session.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return "no connection";
    }
    for (const std::string& l : lines) {
        size_t done = 0;
        while (done < l.size()) {
            // send may take only a part of a large buffer, hence the loop over the rest.
            // MSG_NOSIGNAL turns a connection closed by the server into an error instead of a
            // SIGPIPE that would end the test program.
            ssize_t n = send(fd, l.data() + done, l.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            done += size_t(n);
        }
    }
    // Closes only the sending side: the server sees the end of the input, while its replies can
    // still be read until it closes.
    shutdown(fd, SHUT_WR);
    std::string replies;
    char chunk[4096];
    ssize_t n;
    while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0)
        replies.append(chunk, size_t(n));
    close(fd);
    return replies;
}

TEST_F(SmtpSinkRoad, MessageOverTheSizeLimitIsRefusedOverSmtp) {
    std::string dir = platform::MachinePath("listen");
    WriteFile(dir + "/bindings", "OnSmtpInCommand GatewaySink.KRXEIISSink\n");
    std::string pid;
    // Port 0 lets the system choose a free port, which the program reports in its log. The shell
    // puts it in the background and prints its process id, which lands in pid.
    ASSERT_EQ(0, Run("smtptransport --bindings " + dir + "/bindings --listen 0 --messages 1 --out " + dir +
                         "/out > " + dir + "/log 2>&1 & echo $!",
                     &pid));
    int port = 0;
    for (int i = 0; i < 200 && !port; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string log = ReadFile(dir + "/log");
        // "listening on " is 13 characters long, so the port number begins at offset 13.
        if (log.rfind("listening on ", 0) == 0)
            port = std::stoi(log.substr(13));
    }
    ASSERT_NE(0, port);
    // 998 characters and CRLF make 1000 bytes, the longest line SMTP allows. The loop stops at
    // 52429 such lines, 52,429,000 bytes, just above 50 MiB (52,428,800), so the size alone is the
    // reason for the refusal.
    std::string line(998, 'a');
    line += "\r\n";
    std::string big;
    big.reserve(51u << 20);
    while (big.size() < (50u << 20))
        big += line;
    // The second, small message uses the same connection, which shows that a refusal leaves the
    // session usable.
    std::string replies =
        Converse(port, {"EHLO me\r\n", "MAIL FROM:<s@outside.test>\r\n", "RCPT TO:<r@example.test>\r\n",
                        "DATA\r\n", "Subject: big\r\n\r\n", big, ".\r\n", "MAIL FROM:<s@x.test>\r\n",
                        "RCPT TO:<r@example.test>\r\n", "DATA\r\n",
                        "From: s@x.test\r\nSubject: small\r\n\r\nhi\r\n.\r\n", "QUIT\r\n"});
    EXPECT_NE(std::string::npos, replies.find("552 5.3.4 Message too big")) << replies.substr(0, 2000);
    // Number 1 goes to the small message: the refused one took no number and is not the one stored
    // as 1.eml.
    EXPECT_NE(std::string::npos, replies.find("250 2.0.0 Ok: queued as 1")) << replies.substr(0, 2000);
    Run("for i in $(seq 200); do kill -0 " + pid + " || exit 0; sleep 0.05; done; kill " + pid);
    EXPECT_NE(std::string::npos, ReadFile(dir + "/out/1.eml").find("X-Kyrix-SpamState: No"));
}

// Last: the main service's settings take a moment to follow the switch back.
TEST_F(SmtpSinkRoad, SpamCheckSwitchedOffWritesTheOffValues) {
    SetDword(kDefault + L"\\Spam", L"Enabled", 0);
    // A destructor puts the value back on every way out of the test, because the registry is
    // shared by the whole suite.
    struct Restore {
        ~Restore() { SetDword(kDefault + L"\\Spam", L"Enabled", 1); }
    } restore;
    Result r;
    // The main service's settings follow the registry within moments.
    for (int i = 0; i < 20; ++i) {
        // The same message that scores 1000 with the check on; it is sent again, with pauses of
        // 250 ms, until the rate reads 0 or 20 tries are used up.
        r = Transport(Message("Offer", kGtube));
        if (r.final.find("X-Kyrix-SpamRate: 0\r\n") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // With the check off the fields are still written, with rate 0, an empty reason and state No.
    EXPECT_NE(std::string::npos, r.final.find("X-Kyrix-SpamRate: 0\r\nX-Kyrix-SpamReason: \r\n"
                                              "X-Kyrix-SpamState: No\r\n"))
        << r.final;
}

} // namespace
