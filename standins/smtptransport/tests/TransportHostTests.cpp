// The transport host: which sinks run, and how their answers become the reply, the
// delivery, the delivery list, the content and the record; the program in its file
// and SMTP modes.
#include "standins/smtptransport/TransportHost.h"

#include "platform/com/Com.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

// Drives the transport host and its program with one registered COM sink class that behaves
// differently according to the subject of the message. The in-process tests parse bindings, load a
// host, run a message and compare the Outcome, the message and the record text. The program tests
// start the built binary, once on files and once as an SMTP server on a local port, and judge it
// by its replies and the files it leaves. The fixture must have registered the sink class and
// started COM before a host can load.
STRATA_EXE_MODULE(_AtlModule)

namespace {

using namespace smtptransport;

// The one class that the bindings in these tests name, in the braced form the bindings text
// accepts. The record prints the same text back, which the record test relies on.
const char kSink[] = "{75750375-52B8-4049-A886-8BEED277B4BE}";

class TransportHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Registration comes first because Load creates the sink by its class id. A failed ASSERT
        // in SetUp makes gtest skip the test body, so no test runs without the class.
        ASSERT_EQ(0, testsupport::RunCommand(testsupport::BinPath("regsvr") + " " +
                                             testsupport::BinPath("TransportSinkDoubles.so")));
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    }
    void TearDown() override { CoUninitialize(); }

    // Cases differ only in the subject, which selects the sink's behaviour. The two recipients and
    // the Message-ID are fixed because expectations quote them, for example the reply "550 Deleted
    // <1@x>".
    static CComPtr<IMailMsgProperties> Message(const std::string& subject) {
        platform::smtp::MailEnvelope env{"s@example.test", {"a@example.test", "b@example.test"}, false};
        CComPtr<IMailMsgProperties> msg;
        // EXPECT rather than ASSERT, since gtest's fatal assertions work only in functions
        // returning void.
        EXPECT_EQ(S_OK, platform::smtp::CreateMailMsg(env,
                                                      "Message-ID: <1@x>\r\nSubject: " + subject +
                                                          "\r\nFrom: s@example.test\r\n\r\nbody\r\n",
                                                      &msg.p));
        return msg;
    }
    // Writes one line per entry, in order, and keeps duplicates: naming OnSmtpInCommand twice
    // binds two in-command sinks of the same class, as the "consume" case needs.
    static std::string Bindings(const std::vector<std::string>& events) {
        std::string text = "# test bindings\n";
        for (const std::string& e : events)
            text += e + " " + kSink + "\n";
        return text;
    }
    // Reads the running count of sink calls kept as a property on the message itself, so it adds
    // up across events and retries of that message.
    static DWORD Calls(IMailMsgProperties* msg) {
        DWORD n = 0;
        msg->GetDWORD(0x9000, &n);
        return n;
    }

    // A fixture member is built before SetUp and destroyed after TearDown, so it is there for the
    // registration and for the whole test.
    testsupport::TestMachine machine_;
};

TEST_F(TransportHostTest, SinkAnswersBecomeTheOutcome) {
    const std::vector<std::string> all = {"OnSmtpInCommand", "OnMessageSubmission", "OnSmtpOutCommand"};
    // One row per sink behaviour. The call count shows which sinks ran: with all three events
    // bound, "pass" gives 3, while "reject" gives 1 because a refusal in the first event keeps the
    // message from the other two. For "consume" it is 2, one in-command sink plus the submission.
    // For "retry" with a limit of 2, both attempts requeue the message, so it ends as Queued.
    struct Case {
        std::string subject;
        std::vector<std::string> events;
        unsigned attempts;
        Delivery delivery;
        std::string reply; // "" when no sink answered the command
        bool dropSession;
        DWORD calls;
        std::vector<std::string> recipients;
        bool prepended;
    } cases[] = {
        {"pass", all, 1, Delivery::Delivered, "", false, 3, {"a@example.test", "b@example.test"}, false},
        {"reject",
         all,
         1,
         Delivery::Refused,
         "550 Rejected",
         true,
         1,
         {"a@example.test", "b@example.test"},
         false},
        {"delete",
         all,
         1,
         Delivery::Refused,
         "550 Deleted <1@x>",
         false,
         1,
         {"a@example.test", "b@example.test"},
         false},
        // The second in-command sink does not run once the first consumed the command.
        {"consume",
         {"OnSmtpInCommand", "OnSmtpInCommand", "OnMessageSubmission"},
         1,
         Delivery::Delivered,
         "",
         false,
         2,
         {"a@example.test", "b@example.test"},
         false},
        // Aborted on its way in: no later sink sees it.
        {"abort", all, 1, Delivery::Dropped, "", false, 1, {"a@example.test", "b@example.test"}, false},
        // Twice back to the queue, then through on the third attempt.
        {"retry",
         {"OnMessageSubmission"},
         3,
         Delivery::Delivered,
         "",
         false,
         3,
         {"a@example.test", "b@example.test"},
         false},
        {"retry",
         {"OnMessageSubmission"},
         2,
         Delivery::Queued,
         "",
         false,
         2,
         {"a@example.test", "b@example.test"},
         false},
        {"redirect",
         {"OnMessageSubmission"},
         1,
         Delivery::Delivered,
         "",
         false,
         1,
         {"redirect@example.test"},
         false},
        {"prepend",
         {"OnMessageSubmission"},
         1,
         Delivery::Delivered,
         "",
         false,
         1,
         {"a@example.test", "b@example.test"},
         true},
        // Writes without a commit are not delivered.
        {"scribble",
         {"OnMessageSubmission"},
         1,
         Delivery::Delivered,
         "",
         false,
         1,
         {"a@example.test", "b@example.test"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subject + " " + std::to_string(c.attempts));
        // A 5 ms interval replaces the default of one second, so the retry cases do not slow the
        // test.
        TransportHost host(ParseBindings(Bindings(c.events)), {c.attempts, std::chrono::milliseconds(5)});
        ASSERT_EQ(S_OK, host.Load());
        // Each case needs a fresh message, because the call count and any changes stay on the
        // message.
        auto msg = Message(c.subject);
        Outcome o = host.Run(msg);
        EXPECT_EQ(c.delivery, o.delivery);
        EXPECT_EQ(!c.reply.empty(), o.replied);
        EXPECT_EQ(c.reply, o.reply);
        EXPECT_EQ(c.dropSession, o.dropSession);
        EXPECT_EQ(c.calls, Calls(msg));
        EXPECT_EQ(c.recipients, o.recipients);
        // rfind with position 0 tests for a prefix. Comparing it with the flag checks both
        // directions: "prepend" must show the new header, and the other rows, "scribble" among
        // them, must not.
        EXPECT_EQ(c.prepended, o.content.rfind("X-Test: 1\r\nMessage-ID:", 0) == 0) << o.content;
        // The body must survive in every row, including refused, dropped and queued messages, so
        // the outcome carries content even without a delivery.
        EXPECT_NE(std::string::npos, o.content.find("\r\n\r\nbody\r\n"));
    }
}

TEST_F(TransportHostTest, RecordShowsRangePropertiesAndChanges) {
    TransportHost host(ParseBindings(Bindings({"OnMessageSubmission"})));
    ASSERT_EQ(S_OK, host.Load());
    Outcome o = host.Run(Message("junk"));
    // Fatal, because the next line reads element 0.
    ASSERT_EQ(1u, o.rangeValues.size());
    EXPECT_EQ(std::make_pair(DWORD(IMMPID_CP_START), DWORD(5)), o.rangeValues[0]);
    std::string record = RecordText(o);
    EXPECT_NE(std::string::npos, record.find("range-property: 0x00010000=5\n")) << record;
    EXPECT_NE(std::string::npos, record.find("delivery: delivered\n")) << record;
    EXPECT_NE(std::string::npos, record.find("event: OnMessageSubmission " + std::string(kSink) +
                                             " attempt 1 result 0x00000000\n"))
        << record;
}

// Needs no fixture: only text is parsed and no sink is created.
TEST(TransportInput, BindingsAndEnvelopeFiles) {
    // The class id is well formed here, so only the unknown event name can cause the throw. The
    // next two lines fault a missing class and a malformed id.
    EXPECT_THROW(ParseBindings("OnSomething {75750375-52B8-4049-A886-8BEED277B4BE}\n"), std::runtime_error);
    EXPECT_THROW(ParseBindings("OnSmtpInCommand\n"), std::runtime_error);
    EXPECT_THROW(ParseBindings("OnSmtpInCommand {not a guid}\n"), std::runtime_error);
    EXPECT_EQ(0u, ParseBindings("# nothing\n\n").size());
    platform::smtp::MailEnvelope env = ParseEnvelope("sender s@x\nrecipient a@x\nrecipient b@x\nlocal\n");
    EXPECT_EQ("s@x", env.sender);
    EXPECT_EQ((std::vector<std::string>{"a@x", "b@x"}), env.recipients);
    EXPECT_TRUE(env.localSubmission);
    EXPECT_THROW(ParseEnvelope("rcpt a@x\n"), std::runtime_error);
}

// Gives an empty string when the file cannot be opened, which lets the SMTP test poll a log that
// may not exist yet.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream closes at the end of the statement, so the text is on file before a program
// is started to read it.
void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST_F(TransportHostTest, ProgramRunsOneMessageFile) {
    Write(machine_.path("bindings"), Bindings({"OnMessageSubmission"}));
    Write(machine_.path("envelope"), "sender s@x\nrecipient a@example.test\n");
    Write(machine_.path("in.eml"), "Subject: prepend\r\n\r\nbody\r\n");
    std::string out;
    ASSERT_EQ(0, testsupport::RunCommand(testsupport::BinPath("smtptransport") + " --bindings " +
                                             machine_.path("bindings") + " --eml " + machine_.path("in.eml") +
                                             " --envelope " + machine_.path("envelope") + " --out " +
                                             machine_.path("out"),
                                         &out))
        << out;
    // Compares the whole file, so the added header must come first and everything after it must be
    // unchanged.
    EXPECT_EQ("X-Test: 1\r\nSubject: prepend\r\n\r\nbody\r\n", ReadAll(machine_.path("out/final.eml")));
    EXPECT_NE(std::string::npos,
              ReadAll(machine_.path("out/record.txt")).find("recipients: a@example.test\n"));
}

// A client of the program's SMTP side.
class Client {
public:
    // A failed connect does not throw; the test asks connected() before it talks.
    explicit Client(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { close(fd_); }
    bool connected() const { return connected_; }
    // Sends text (unless empty) and returns the next reply line, "" when the server closed.
    std::string Say(const std::string& text) {
        // An empty text only reads, which is how the greeting is fetched. MSG_NOSIGNAL keeps a
        // send to a closed connection from killing the test process with SIGPIPE.
        if (!text.empty())
            send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
        // A recv may bring part of a line or several lines, so complete lines are cut from the
        // buffer first and the rest waits there for the next call.
        for (;;) {
            size_t eol = buf_.find("\r\n");
            if (eol != std::string::npos) {
                std::string line = buf_.substr(0, eol);
                buf_.erase(0, eol + 2);
                // A dash after the code marks a continuation: "250-..." is skipped and "250 ..."
                // is returned, so a multi-line EHLO answer counts as one reply.
                if (line.size() > 3 && line[3] == '-')
                    continue;
                return line;
            }
            char chunk[4096];
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0)
                return "";
            buf_.append(chunk, size_t(n));
        }
    }

private:
    int fd_;
    bool connected_ = false;
    std::string buf_;
};

TEST_F(TransportHostTest, SmtpSessionsGetTheSinksReplies) {
    Write(machine_.path("bindings"), Bindings({"OnSmtpInCommand"}));
    // Port 0 lets parallel runs coexist, and "--messages 2" makes the program end by itself. Its
    // output goes to the log, so the only text the shell prints is the process id from "echo $!".
    std::string command = testsupport::BinPath("smtptransport") + " --bindings " + machine_.path("bindings") +
                          " --listen 0 --messages 2 --out " + machine_.path("out") + " > " +
                          machine_.path("listen.log") + " 2>&1 & echo $!";
    std::string pid;
    ASSERT_EQ(0, testsupport::RunCommand(command, &pid));
    int port = 0;
    // Waits up to 100 times 50 ms, about 5 seconds, for the port line; "listening on " is 13
    // characters long, hence the substr.
    for (int i = 0; i < 100 && !port; ++i) {
        usleep(50000);
        std::string log = ReadAll(machine_.path("listen.log"));
        if (log.rfind("listening on ", 0) == 0)
            port = std::stoi(log.substr(13));
    }
    ASSERT_NE(0, port);
    {
        Client c(port);
        ASSERT_TRUE(c.connected());
        EXPECT_EQ("220", c.Say("").substr(0, 3));
        EXPECT_EQ("250", c.Say("EHLO me\r\n").substr(0, 3));
        EXPECT_EQ("250", c.Say("MAIL FROM:<s@x>\r\n").substr(0, 3));
        // DATA before any recipient must be refused without losing the sender, since the RCPT that
        // follows still succeeds.
        EXPECT_EQ("503", c.Say("DATA\r\n").substr(0, 3));
        EXPECT_EQ("250", c.Say("RCPT TO:<a@example.test>\r\n").substr(0, 3));
        EXPECT_EQ("354", c.Say("DATA\r\n").substr(0, 3));
        // The doubled dot is SMTP's escape for a line starting with a dot; the delivered file
        // below must hold ".dot".
        EXPECT_EQ("250", c.Say("Subject: pass\r\n\r\n..dot\r\n.\r\n").substr(0, 3));
        EXPECT_EQ("250", c.Say("MAIL FROM:<s@x>\r\n").substr(0, 3));
        EXPECT_EQ("250", c.Say("RCPT TO:<a@example.test>\r\n").substr(0, 3));
        EXPECT_EQ("354", c.Say("DATA\r\n").substr(0, 3));
        EXPECT_EQ("550 Rejected", c.Say("Subject: reject\r\n\r\nbody\r\n.\r\n"));
        EXPECT_EQ("", c.Say("NOOP\r\n")); // the sink ended the session
    }
    std::string out;
    // "kill -0" only tests whether the process exists. The loop gives it about 5 seconds to exit
    // and then kills it, so a hanging server does not outlive the test.
    testsupport::RunCommand("for i in $(seq 100); do kill -0 " + pid +
                                " 2>/dev/null || exit 0; sleep 0.05; done; "
                                "kill " +
                                pid,
                            &out);
    EXPECT_EQ("Subject: pass\r\n\r\n.dot\r\n", ReadAll(machine_.path("out/1.eml")));
    // The refused message takes number 2 and still gets a record.
    EXPECT_NE(std::string::npos, ReadAll(machine_.path("out/2.txt")).find("delivery: refused\n"));
}

} // namespace
