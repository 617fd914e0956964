// The filter between a private Postfix and the running system: the machine's main
// service and the stand-in engine run, Postfix on a free loopback port hands every
// message to strata-milter and relays what it accepts to smtpsink; the test sends
// through Postfix with a small SMTP client and looks at what was delivered, what the
// client was answered and what the statistics database recorded.
#include "mailhost/tests/HostTestSupport.h"

#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/crypt/Crypt.h"
#include "platform/file/File.h"

#include "standins/engine/tests/EngineProcess.h"
#include "testsupport/InstallMachine.h"
#include "testsupport/PostfixFixture.h"
#include "testsupport/ServiceManagerFixture.h"
#include "testsupport/SmtpSinkFixture.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

// Declared at global scope so that it names the C library's variable; MilterProcess hands it to
// posix_spawn, which gives the child the test's own environment.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// The standard antivirus test string, 68 bytes long; the doubled backslash is one character in the
// text. Tests attach it as a file and then check that neither it nor its Base64 form reaches the
// sink.
const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const std::wstring kApp = L"SOFTWARE\\Norvane\\Kyrix for Exchange";
// Keys for profile settings such as Registrator, Quarantine, Disclaimer and Spam hang under this
// one, while the filter's own values (Socket, ScanTimeout, OnFailure) go to kMilter.
const std::wstring kDefault = kApp + L"\\Profiles\\Default";
const std::wstring kMilter = std::wstring(hosttest::kSuite) + L"\\Milter";

// Cuts the encoded text into CRLF-ended lines of at most 76 characters, the MIME limit. The 68
// bytes of kEicar become 92 characters and so two lines, of 76 and 16. Searches for Base64(kEicar)
// in a delivered message therefore match this exact wrapping, line break included.
std::string Base64(const std::string& bytes) {
    std::string text = platform::Base64Encode(bytes.data(), bytes.size()), out;
    for (size_t at = 0; at < text.size(); at += 76)
        out += text.substr(at, 76) + "\r\n";
    return out;
}

// The tests find a message again by its subject, so id and subject are normally the same string
// and must differ between the messages of one test. An empty attachmentName gives a plain text
// message and the attachment argument is then ignored.
std::string Message(const std::string& id, const std::string& subject, const std::string& text,
                    const std::string& attachmentName = std::string(),
                    const std::string& attachment = std::string()) {
    std::string m = "Message-ID: <" + id +
                    "@milter.test>\r\nFrom: Alice <alice@sender.test>\r\nTo: bob@rcpt.test\r\n"
                    "Subject: " +
                    subject + "\r\nDate: Sun, 27 Dec 2026 07:00:00 +0000\r\nMIME-Version: 1.0\r\n";
    if (attachmentName.empty())
        return m + "Content-Type: text/plain\r\n\r\n" + text + "\r\n";
    // Base64() already ends its last line with CRLF, so the closing --b1-- starts on a line of its
    // own without another line break here.
    return m +
           "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\n" +
           text + "\r\n--b1\r\nContent-Type: application/octet-stream; name=\"" + attachmentName +
           "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" +
           attachmentName + "\"\r\n\r\n" + Base64(attachment) + "--b1--\r\n";
}

// Packs one file with the zip command and returns the bytes of the archive. The name goes into a
// shell command between single quotes, so it must not contain one.
std::string Zip(const std::string& name, const std::string& content) {
    std::string folder = platform::EnsureMachineFolder("zips");
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // zip reads it.
    std::ofstream(folder + "/" + name, std::ios::binary) << content;
    std::string out;
    // The old a.zip is removed first because zip adds to an existing archive, which would carry
    // over the files of an earlier call.
    testsupport::RunCommand("cd '" + folder + "' && rm -f a.zip && zip -q a.zip '" + name + "'", &out);
    return hosttest::ReadFile(folder + "/a.zip");
}

// The main service's settings component hears of a change through its notification
// and reloads: a test that changes a setting the service reads waits this long first.
void SettleSettings() {
    // A fixed pause, since the test has no signal that the reload is done. It has to come after
    // the registry writes and before the message that depends on them.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
}

// Only builds the command line; callers join several with && or ; and run them through
// RunInstalled.
std::string Sc(const std::string& arguments) {
    return testsupport::BinPath("sc") + " " + arguments;
}

// Polls every 50 ms and returns false once the time is up. The condition is tested before the
// clock, so it runs at least once, and a condition that already holds costs no sleep. The limit
// doesn't interrupt a running condition: one that itself waits for Postfix's queue can go well
// past ms.
bool WaitFor(const std::function<bool()>& condition, int ms = 60000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// strata-milter -console as a child of the test, its output in a file of the machine.
class MilterProcess {
public:
    // Ends the child even when a failed assertion leaves the fixture half built; after an earlier
    // Stop() it does nothing.
    ~MilterProcess() { Stop(); }
    // Returns true only when the child is alive and its socket exists with the expected mode;
    // otherwise why receives a reason, with the child's output if it was spawned.
    bool Start(const std::string& socket, std::string* why) {
        std::string program = testsupport::BinPath("strata-milter");
        // posix_spawn wants an array of mutable char pointers ended by null; program must stay
        // alive until the call returns.
        char* argv[] = {program.data(), const_cast<char*>("-console"), nullptr};
        std::string log = platform::MachinePath("strata-milter.out");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The actions run in the order they are added: descriptor 1 is opened on the log first,
        // then 2 is made a copy of it, so both streams land in one file. O_APPEND keeps the output
        // of an earlier start.
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns an error number instead of setting errno. pid_ has no dependable
        // value after a failure, so it is reset before Stop() can use it.
        if (spawned != 0) {
            pid_ = -1;
            *why = "strata-milter does not start";
            return false;
        }
        // Two things end the wait early: the socket is ready, or the child has exited. The second
        // also returns true, to avoid sitting out the 20 seconds, and is told apart below by pid_
        // being -1.
        bool listening = WaitFor(
            [&] {
                struct stat st {};
                int status = 0;
                // WNOHANG makes this a poll. When it returns the pid, the child has been reaped
                // and the number may be reused, so it must not be signalled or waited for again.
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    return true;
                }
                // The mode is part of the condition: a socket that exists with any permissions
                // other than 0660 doesn't count as ready yet.
                return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
                       (st.st_mode & 0777) == 0660;
            },
            20000);
        // On a timeout the child still runs and pid_ keeps its number, so Stop() or the destructor
        // can end it.
        if (!listening || pid_ < 0) {
            *why = "strata-milter is not listening: " + hosttest::ReadFile(log);
            return false;
        }
        return true;
    }
    // Sends SIGTERM and blocks, with no time limit, until the child has exited and is reaped. It
    // may be called repeatedly.
    void Stop() {
        // Without this guard a pid of -1 would make kill() signal every process the test may
        // signal, and 0 its whole process group.
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    // -1 while there is no child to signal or reap.
    pid_t pid_ = -1;
};

// Builds the whole mail path for each test: the test's client, Postfix, the filter, the main
// service and the engine, with the sink at the end for both relayed mail and administrator
// notices. Tests change settings on the running system, send through postfix and then look at the
// sink and the statistics database.
class MilterRoad : public testsupport::ServiceManagerFixture {
protected:
    // The order matters: settings are written before the processes that read them start, the sink
    // comes before anything that needs its port, and the filter listens before Postfix is pointed
    // at its socket. A failed ASSERT leaves SetUp at once; the test body is then skipped, but
    // TearDown still runs.
    void SetUp() override {
        testsupport::ServiceManagerFixture::SetUp();
        std::string out;
        ASSERT_TRUE(testsupport::InstallMachine(&out)) << out;
        hosttest::SetDword(std::wstring(hosttest::kSuite) + L"\\Logging", L"DumpToLog", 2);
        hosttest::SetString(std::wstring(hosttest::kSuite) + L"\\Logging", L"DebugLogsPath",
                            platform::FromUtf8(platform::MachineRoot() + "/logs"));
        // Infected objects go to the database quarantine; the administrator is mailed
        // through the SMTP notifier at the same sink that receives Postfix's mail.
        hosttest::SetDword(kDefault + L"\\Quarantine", L"Type", 2);
        const std::wstring admin = kDefault + L"\\Notifications\\Infected\\Admin";
        hosttest::SetDword(admin, L"Enabled", 1);
        hosttest::SetString(admin, L"Recipients", L"admin@strata.test");
        hosttest::SetString(admin, L"Subject", L"Infected object found");
        hosttest::SetString(admin, L"Body", L"%FileName% from %MessageSender%: %State%, %Viruses%");
        // Created before the notifier account and Postfix are configured, because both are given
        // its port.
        sink = std::make_unique<testsupport::SmtpSinkFixture>();
        ASSERT_TRUE(sink->ok()) << sink->error();
        ASSERT_EQ(0,
                  hosttest::RunInstalled("echo unused | " + testsupport::BinPath("relayalert-tool") +
                                             " account --server 127.0.0.1 --port " +
                                             std::to_string(sink->port()) + " --mailbox alerts@strata.test",
                                         &out))
            << out;
        hosttest::SetString(std::wstring(hosttest::kSuite) + L"\\Notificators\\SMTP", L"RelayAlert",
                            L"{BD43C14F-BB17-4ACE-8DD7-86E180E3BD41}");
        // A scan waits this long for an engine that is gone.
        hosttest::SetDword(std::wstring(hosttest::kSuite) + L"\\Settings", L"EngineWaitTimeout", 1000);
        std::string why;
        ASSERT_TRUE(engine.Start(&why)) << why;
        ASSERT_TRUE(hosttest::StartMailHostService(&out)) << out;

        // One path used in three places that must agree: the filter's Socket setting and Postfix's
        // milter option take it with the unix: prefix, while milter.Start() checks the bare path
        // in the file system.
        socket = platform::MachinePath("run/milter/milter.sock");
        hosttest::SetString(kMilter, L"Socket", platform::FromUtf8("unix:" + socket));
        // A generous limit for the ordinary tests; those that need a quick failure write a smaller
        // value later.
        hosttest::SetDword(kMilter, L"ScanTimeout", 60000);
        ASSERT_TRUE(milter.Start(socket, &why)) << why;
        testsupport::PostfixFixture::Options options;
        options.relayPort = sink->port();
        options.milter = "unix:" + socket;
        postfix = std::make_unique<testsupport::PostfixFixture>(options);
        ASSERT_TRUE(postfix->ok()) << postfix->error();
    }
    // Stops the parts from the client side inwards, so that Postfix is gone before the filter it
    // talks to, and the filter before the main service and the engine. The sink lives on until the
    // fixture is destroyed.
    void TearDown() override {
        // Harmless when SetUp failed before Postfix was created, since resetting an empty pointer
        // does nothing.
        postfix.reset();
        milter.Stop();
        std::string out;
        hosttest::StopMailHostService(&out);
        engine.Stop();
        testsupport::ServiceManagerFixture::TearDown();
    }

    // The delivered messages to a recipient, after Postfix's queue has emptied. Each
    // is found by the file its journal line names: a delivery the sink could not store
    // (refused with 451 and retried) names none.
    std::vector<std::string> DeliveredTo(const std::string& rcpt) {
        // The result is not checked: if the queue is still not empty after a minute, the list
        // holds what has arrived so far.
        postfix->WaitForEmptyQueue(60000);
        std::vector<std::string> out;
        for (const std::string& e : sink->Events()) {
            if (e.rfind("message ", 0) != 0)
                continue;
            size_t nameEnd = e.find(' ', 8), to = e.find(" to ");
            // The recipient is looked for from " to " onwards, so the same text earlier in the
            // line, for instance in a sender, doesn't count as a match.
            if (nameEnd == 8 || nameEnd == std::string::npos || to == std::string::npos ||
                e.find(rcpt, to) == std::string::npos)
                continue;
            out.push_back(hosttest::ReadFile(sink->folder() + "/mail/" + e.substr(8, nameEnd - 8)));
        }
        return out;
    }
    // The one delivered message that holds the marker, once it is there.
    std::string Delivered(const std::string& marker, const std::string& rcpt = "bob@rcpt.test") {
        // Stays empty when no match turns up within WaitFor's default minute, so callers check the
        // result for being empty. If several messages match, the first in journal order is
        // returned.
        std::string found;
        WaitFor([&] {
            for (const std::string& m : DeliveredTo(rcpt))
                if (m.find(marker) != std::string::npos) {
                    found = m;
                    return true;
                }
            return false;
        });
        return found;
    }
    // Counts over all recipients, unlike DeliveredTo(). The marker is a plain substring, so
    // "Subject: session-" counts every message of that test. The wait for an empty queue comes
    // first, as a count of 0 would otherwise only mean that Postfix had not delivered yet.
    size_t CountDelivered(const std::string& marker) {
        postfix->WaitForEmptyQueue(60000);
        size_t n = 0;
        for (const std::string& m : sink->Messages())
            n += m.find(marker) != std::string::npos;
        return n;
    }
    // Returns the output as printed, so a count of one is "1\n" with its line break. The statement
    // sits in double quotes on a shell command line: write SQL strings with single quotes and
    // avoid double quotes, dollar signs and backquotes.
    std::string Query(const std::string& sql) {
        std::string out;
        std::string db = platform::ToLinuxPath(L"C:\\Kyrix\\Database\\KyrixStats.db");
        // The timeout lets sqlite3 wait up to ten seconds for a lock held by another process,
        // where it would otherwise fail at once with a busy error.
        testsupport::RunCommand("sqlite3 -bail -cmd '.timeout 10000' '" + db + "' \"" + sql + "\"", &out);
        return out;
    }
    // The process of the running main service, 0 when the manager names none.
    int MainServicePid() {
        std::string out;
        hosttest::RunInstalled(testsupport::BinPath("sc") + " queryex \"Kyrix Strata Suite\"", &out);
        size_t at = out.find("PID");
        // Takes the number after the first colon that follows "PID": from "PID : 4711" atoi skips
        // the blank and gives 4711. Callers must check for a value above 0 before using it with
        // kill(), where 0 means the test's own process group.
        return at == std::string::npos ? 0 : std::atoi(out.substr(out.find(':', at) + 1).c_str());
    }
    // The EICAR message with this subject was delivered once, its attachment replaced,
    // and registered once.
    void ExpectDeliveredScannedAndRegisteredOnce(const std::string& id) {
        // The ASSERT below leaves only this helper, not the calling test.
        std::string delivered = Delivered("Subject: " + id);
        ASSERT_FALSE(delivered.empty()) << Diagnostics();
        EXPECT_EQ(delivered.find(Base64(kEicar)), std::string::npos) << delivered;
        EXPECT_NE(delivered.find("filename=eicar.com.txt"), std::string::npos) << delivered;
        // Delivered() stops at the first match, so a duplicate delivery shows only in this count.
        EXPECT_EQ(CountDelivered("Subject: " + id), 1u);
        std::string sql = "SELECT COUNT(*) FROM Incidents WHERE Subject = '" + id + "'";
        EXPECT_TRUE(WaitFor([&] { return Query(sql) == "1\n"; }, 30000)) << Query(sql);
        // The wait above ends as soon as one record is there. The extra second gives a second
        // registration of the same message time to appear before the count is checked again.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_EQ(Query(sql), "1\n");
    }
    // Streamed into assertions, where it is evaluated only on failure, so passing checks don't
    // read the logs. It uses postfix and so works only after SetUp has created it.
    std::string Diagnostics() {
        return "\n--- postfix log\n" + postfix->Log() + "\n--- milter\n" +
               hosttest::ReadFile(platform::MachinePath("strata-milter.out")) + "\n--- milter log\n" +
               hosttest::ReadFile(platform::MachinePath("logs/strata-milter.log"));
    }

    // Members are destroyed in reverse order, so what is left of Postfix and the filter goes
    // before the sink and the engine they depend on.
    enginetest::EngineProcess engine;
    std::unique_ptr<testsupport::SmtpSinkFixture> sink;
    MilterProcess milter;
    std::unique_ptr<testsupport::PostfixFixture> postfix;
    std::string socket;
};

struct RoadCase {
    const char* what;
    std::string id; // Message-ID left part, also the subject
    std::string message;
    DWORD uncurableAction; // the default profile's
    int code;              // the client's answer to DATA
    bool delivered;
    // Independent of delivered: a blocked or deleted message is still expected in the incident
    // table.
    bool infected;
    // Looked at only for an infected message that is delivered, so it is empty in the other cases.
    std::string replacedName;
};

// The cases separate the client's answer from the delivery. With action 0 an infected message is
// answered 250 and delivered with its attachment replaced, with 3 it is refused with 550, and with
// 2 it is answered 250 but never arrives.
TEST_F(MilterRoad, MessagesThroughPostfixAreScannedAndTheVerdictApplied) {
    const RoadCase cases[] = {
        {"clean", "clean-1", Message("clean-1", "clean-1", "Lunch at noon?"), 0, 250, true, false, ""},
        {"EICAR attachment", "eicar-1", Message("eicar-1", "eicar-1", "see attached", "eicar.com", kEicar), 0,
         250, true, true, "eicar.com.txt"},
        {"EICAR in a zip", "zip-1", Message("zip-1", "zip-1", "zipped", "a.zip", Zip("eicar.com", kEicar)), 0,
         250, true, true, "a.zip.txt"},
        {"EICAR, the profile blocks", "block-1", Message("block-1", "block-1", "x", "eicar.com", kEicar), 3,
         550, false, true, ""},
        {"EICAR, the profile deletes", "delete-1", Message("delete-1", "delete-1", "x", "eicar.com", kEicar),
         2, 250, false, true, ""},
    };
    // Holds the value last written to the registry, so the two-second wait is paid only when a
    // case needs another one. With the table as it stands that is three waits: for 0, 3 and 2.
    DWORD action = 0;
    hosttest::SetDword(kDefault + L"\\Registrator", L"UncurableAction", action);
    SettleSettings();
    for (const RoadCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.uncurableAction != action) {
            hosttest::SetDword(kDefault + L"\\Registrator", L"UncurableAction", c.uncurableAction);
            action = c.uncurableAction;
            SettleSettings();
        }
        testsupport::PostfixFixture::Reply reply =
            postfix->Send("alice@sender.test", {"bob@rcpt.test"}, c.message);
        EXPECT_EQ(reply.code, c.code) << reply.text << Diagnostics();
        if (c.delivered) {
            std::string delivered = Delivered("Subject: " + c.id);
            ASSERT_FALSE(delivered.empty()) << Diagnostics();
            // The raw string is checked as well as the Base64 form, in case the part was written
            // back in another encoding.
            EXPECT_EQ(delivered.find(kEicar), std::string::npos);
            EXPECT_EQ(delivered.find(Base64(kEicar)), std::string::npos);
            if (!c.infected)
                EXPECT_NE(delivered.find("Lunch at noon?"), std::string::npos) << delivered;
            else
                EXPECT_NE(delivered.find("filename=" + c.replacedName), std::string::npos)
                    << "the attachment is replaced:\n"
                    << delivered;
        } else {
            // For the deleted message this is the check that matters, since its client got the
            // same 250 as for a delivered one.
            EXPECT_EQ(CountDelivered("Subject: " + c.id), 0u);
        }
        if (c.infected) {
            // The comparison makes SQL print 1 for one or more records. How many records a single
            // message leaves is not checked here.
            std::string sql = "SELECT COUNT(*) > 0 FROM Incidents WHERE Subject = '" + c.id + "'";
            EXPECT_TRUE(WaitFor([&] { return Query(sql) == "1\n"; }, 30000)) << Query(sql);
        }
    }
    // The cured messages were quarantined and the administrator mailed about each.
    EXPECT_TRUE(WaitFor([&] { return Query("SELECT COUNT(*) FROM Quarantine") == "2\n"; }, 30000))
        << Query("SELECT COUNT(*) FROM Quarantine");
    // Four of the cases are infected: the attachment, the zip, the blocked and the deleted one.
    // The quarantine above holds only the first two.
    EXPECT_TRUE(WaitFor([&] { return DeliveredTo("admin@strata.test").size() >= 4; }, 30000))
        << DeliveredTo("admin@strata.test").size();
}

// A relay keeps its session for many messages: Postfix then hands them to the filter
// over one connection, and each is checked on its own, with its own recipients,
// headers and body, whatever the one before it was answered.
TEST_F(MilterRoad, MessagesOfOneSessionAreEachCheckedOnTheirOwn) {
    struct Step {
        const char* what;
        std::string id, to;
        bool infected;
        DWORD uncurableAction;
        int code;
    };
    // The last step keeps action 3 from the one before it, so the clean message has to pass while
    // the profile still blocks infected ones. carol and dave each get one message, which lets it
    // be found by recipient alone.
    const Step steps[] = {
        {"EICAR, replaced", "session-1", "bob@rcpt.test", true, 0, 250},
        {"clean after a replaced one", "session-2", "carol@rcpt.test", false, 0, 250},
        {"EICAR, the profile blocks", "session-3", "bob@rcpt.test", true, 3, 550},
        {"clean after a refused one", "session-4", "dave@rcpt.test", false, 3, 250},
    };
    // Sends all steps over one connection, where postfix->Send() is used for single messages
    // elsewhere.
    testsupport::PostfixFixture::Session session(*postfix);
    DWORD action = 0;
    hosttest::SetDword(kDefault + L"\\Registrator", L"UncurableAction", action);
    SettleSettings();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.uncurableAction != action) {
            action = step.uncurableAction;
            hosttest::SetDword(kDefault + L"\\Registrator", L"UncurableAction", action);
            SettleSettings();
        }
        std::string message = step.infected ? Message(step.id, step.id, "see attached", "eicar.com", kEicar)
                                            : Message(step.id, step.id, "Lunch at noon?");
        testsupport::PostfixFixture::Reply reply = session.Send("alice@sender.test", {step.to}, message);
        EXPECT_EQ(reply.code, step.code) << reply.text << Diagnostics();
    }
    // Without this the test could pass over several connections and show nothing about state
    // carried from one message to the next.
    EXPECT_EQ(session.connections(), 1u) << "the session was not kept";

    std::string first = Delivered("Subject: session-1");
    EXPECT_NE(first.find("filename=eicar.com.txt"), std::string::npos) << first;
    for (const char* rcpt : {"carol@rcpt.test", "dave@rcpt.test"}) {
        std::vector<std::string> clean = DeliveredTo(rcpt);
        ASSERT_EQ(clean.size(), 1u) << rcpt << Diagnostics();
        EXPECT_NE(clean[0].find("Lunch at noon?"), std::string::npos) << clean[0];
        // The infected messages name their attachment eicar.com and the clean ones don't contain
        // the word, so finding it means that parts were mixed up.
        EXPECT_EQ(clean[0].find("eicar"), std::string::npos) << "a part of the message before:\n" << clean[0];
        // The header must be there exactly once: the second search starts one character after the
        // first hit and must find nothing.
        size_t seal = clean[0].find("X-Kyrix-VirusScanned:");
        ASSERT_NE(seal, std::string::npos) << clean[0];
        EXPECT_EQ(clean[0].find("X-Kyrix-VirusScanned:", seal + 1), std::string::npos) << clean[0];
    }
    for (const std::string& m : DeliveredTo("bob@rcpt.test"))
        EXPECT_EQ(m.find("Subject: session-3"), std::string::npos) << "the blocked message was delivered";
    // Messages 1, 2 and 4 arrive; 3 was refused.
    EXPECT_EQ(CountDelivered("Subject: session-"), 3u);
    // Each infected message is registered under its own subject.
    for (const std::string id : {"session-1", "session-3"}) {
        std::string sql = "SELECT COUNT(*) FROM Incidents WHERE Subject = '" + id + "'";
        EXPECT_TRUE(WaitFor([&] { return Query(sql) == "1\n"; }, 30000)) << id << ": " << Query(sql);
    }
}

// With the engine gone no verdict comes in time: the client is told to come back later
// (451) and nothing is delivered, unless OnFailure says to accept; once the engine is
// back the same message goes through scanned.
TEST_F(MilterRoad, AMessageThatCannotBeCheckedIsDeferredUnlessTheSettingAcceptsIt) {
    engine.Stop();
    // Lowered so that the filter gives up after a short wait and the client gets its 451 soon.
    // SetUp left 60000.
    hosttest::SetDword(kMilter, L"ScanTimeout", 3000);
    const std::string message = Message("down-1", "down-1", "while the engine is away");
    testsupport::PostfixFixture::Reply reply = postfix->Send("alice@sender.test", {"bob@rcpt.test"}, message);
    EXPECT_EQ(reply.code, 451) << reply.text << Diagnostics();

    hosttest::SetDword(kMilter, L"OnFailure", 1);
    reply = postfix->Send("alice@sender.test", {"bob@rcpt.test"},
                          Message("down-2", "down-2", "passes unchecked"));
    EXPECT_EQ(reply.code, 250) << reply.text << Diagnostics();
    EXPECT_FALSE(Delivered("Subject: down-2").empty()) << Diagnostics();
    // The log entry is what tells an unchecked message from a scanned one here, as the client sees
    // 250 either way.
    EXPECT_NE(hosttest::ReadFile(platform::MachinePath("logs/strata-milter.log")).find("passed unchecked"),
              std::string::npos);

    // Both values go back before the engine starts, so the resend can only be accepted with a
    // verdict, not through the accept-on-failure setting.
    hosttest::SetDword(kMilter, L"OnFailure", 0);
    hosttest::SetDword(kMilter, L"ScanTimeout", 60000);
    std::string why;
    ASSERT_TRUE(engine.Start(&why)) << why;
    reply = postfix->Send("alice@sender.test", {"bob@rcpt.test"}, message);
    EXPECT_EQ(reply.code, 250) << reply.text << Diagnostics();
    // The deferred first attempt and the accepted second one carry the same message; a count of
    // one shows that the deferral left no copy behind.
    EXPECT_EQ(CountDelivered("Subject: down-1"), 1u);
}

// The main service killed between messages: an infected message is deferred or
// scanned by the service that activation brings back, never delivered unscanned;
// once delivered it is registered once.
TEST_F(MilterRoad, AMessageWhileTheMainServiceIsKilledIsDeliveredScannedOnceItIsBack) {
    std::string out;
    int pid = MainServicePid();
    // Has to be checked before the kill: a pid of 0 would send SIGKILL to the test's own process
    // group.
    ASSERT_GT(pid, 0);
    ASSERT_EQ(0, ::kill(pid, SIGKILL));
    // Signal 0 only asks whether the process exists. It still succeeds for a process that has
    // exited but has not been reaped, so this waits until the pid is really gone.
    ASSERT_TRUE(WaitFor([&] { return ::kill(pid, 0) != 0; }, 10000));

    const std::string message = Message("killed-1", "killed-1", "see attached", "eicar.com", kEicar);
    std::vector<int> answers;
    // Up to ten attempts, ended by the first 250. Any other answer must be 451, so a permanent
    // refusal is recorded as a failure in whichever round it comes.
    for (int attempt = 0; attempt < 10; ++attempt) {
        testsupport::PostfixFixture::Reply reply =
            postfix->Send("alice@sender.test", {"bob@rcpt.test"}, message);
        answers.push_back(reply.code);
        if (reply.code == 250)
            break;
        EXPECT_EQ(reply.code, 451) << reply.text << Diagnostics();
        // The explicit start comes only after the first deferral, which leaves activation the
        // chance to bring the service back by itself. Its result is not checked because the final
        // answer decides the test.
        if (attempt == 0)
            hosttest::StartMailHostService(&out);
    }
    // The loop runs at least once, so answers is never empty here.
    ASSERT_EQ(answers.back(), 250) << Diagnostics();
    ExpectDeliveredScannedAndRegisteredOnce("killed-1");
}

// The main service killed while the filter waits for its verdict (the engine answers
// slowly): the client is told to come back later, nothing is delivered meanwhile, and
// the message sent again once the service is back is delivered scanned and registered
// once.
TEST_F(MilterRoad, AMessageWhoseScanLosesTheMainServiceIsDeferredAndLaterDeliveredScanned) {
    const std::wstring engineKey = L"SYSTEM\\CurrentControlSet\\Services\\kvengine\\Parameters";
    const std::string calls = platform::MachinePath("engine-calls.txt");
    hosttest::SetDword(kMilter, L"ScanTimeout", 20000);
    // The engine's call log is how the test learns that a scan has begun; the kill has to fall
    // into the delay that follows.
    hosttest::SetString(engineKey, L"ParamsLog", platform::FromUtf8(calls));
    hosttest::SetDword(engineKey, L"FaultDelayMs", 3000);
    hosttest::SetString(engineKey, L"Fault", L"delay");
    std::string out;
    int pid = MainServicePid();
    ASSERT_GT(pid, 0);

    const std::string message = Message("midscan-1", "midscan-1", "see attached", "eicar.com", kEicar);
    testsupport::PostfixFixture::Reply first;
    // Send() blocks until the client is answered, so it runs on its own thread while this one
    // kills the service. The thread writes first, which may therefore be read only after join().
    std::thread sender([&] { first = postfix->Send("alice@sender.test", {"bob@rcpt.test"}, message); });
    // No ASSERT may stand between the start of the thread and join(): returning with a joinable
    // std::thread ends the whole program. The outcome is kept in scanning and asserted afterwards.
    bool scanning = WaitFor([&] { return !hosttest::ReadFile(calls).empty(); }, 30000);
    if (scanning)
        ::kill(pid, SIGKILL);
    sender.join();
    ASSERT_TRUE(scanning) << "the main service never reached the engine" << Diagnostics();
    EXPECT_EQ(first.code, 451) << first.text << Diagnostics();
    EXPECT_EQ(CountDelivered("Subject: midscan-1"), 0u);

    hosttest::SetString(engineKey, L"Fault", L"");
    // The old process must be gone before the start, or the manager might still take it for the
    // running service.
    ASSERT_TRUE(WaitFor([&] { return ::kill(pid, 0) != 0; }, 10000));
    ASSERT_TRUE(hosttest::StartMailHostService(&out)) << out;
    testsupport::PostfixFixture::Reply again = postfix->Send("alice@sender.test", {"bob@rcpt.test"}, message);
    EXPECT_EQ(again.code, 250) << again.text << Diagnostics();
    ExpectDeliveredScannedAndRegisteredOnce("midscan-1");
}

// The filter as a service of the machine's service manager: it starts, serves and
// stops through sc; a stopped filter leaves Postfix deferring, not passing, mail.
TEST_F(MilterRoad, TheFilterRunsAsAServiceAndItsStopDefersMail) {
    // The service uses the same socket path as the console process, so that one has to end first.
    milter.Stop();
    std::string out;
    ASSERT_EQ(0, hosttest::RunInstalled(testsupport::BinPath("strata-milter") + " -install", &out)) << out;
    // With && the exit code is 0 only if the start was accepted and the RUNNING state was reached
    // within 30 seconds.
    ASSERT_EQ(0, hosttest::RunInstalled(
                     Sc("start strata-milter") + " && " + Sc("wait strata-milter RUNNING 30000"), &out))
        << out;
    struct stat st {};
    // Waits again because RUNNING alone doesn't show that the socket is there with its final mode.
    ASSERT_TRUE(
        WaitFor([&] { return ::stat(socket.c_str(), &st) == 0 && (st.st_mode & 0777) == 0660; }, 10000));
    struct stat folder {};
    ASSERT_EQ(0, ::stat(fs::path(socket).parent_path().c_str(), &folder));
    // 0750 on the folder lets its group pass through and 0660 on the socket lets its group
    // connect. Both groups must be the same, as a client in the group needs both rights.
    EXPECT_EQ(folder.st_mode & 0777, 0750u);
    EXPECT_EQ(folder.st_gid, st.st_gid);
    EXPECT_EQ(st.st_uid, 0u);

    testsupport::PostfixFixture::Reply reply = postfix->Send(
        "alice@sender.test", {"bob@rcpt.test"}, Message("service-1", "service-1", "via the service"));
    EXPECT_EQ(reply.code, 250) << reply.text << Diagnostics();
    EXPECT_FALSE(Delivered("Subject: service-1").empty()) << Diagnostics();

    // Joined with ; instead of &&, so the exit code is that of the wait: what counts is that the
    // service ends up STOPPED.
    ASSERT_EQ(0, hosttest::RunInstalled(
                     Sc("stop strata-milter") + "; " + Sc("wait strata-milter STOPPED 30000"), &out))
        << out;
    reply =
        postfix->Send("alice@sender.test", {"bob@rcpt.test"}, Message("service-2", "service-2", "no filter"));
    EXPECT_EQ(reply.code, 451) << reply.text;
    EXPECT_EQ(CountDelivered("Subject: service-2"), 0u);

    // A file in the socket's place that is not a socket is left alone: the start fails.
    ::unlink(socket.c_str());
    // The stream closes at the end of the statement, so the file is complete before the service is
    // started.
    std::ofstream(socket) << "not a socket";
    EXPECT_NE(0, hosttest::RunInstalled(
                     Sc("start strata-milter") + " && " + Sc("wait strata-milter RUNNING 10000"), &out));
    // Lets the failed start come to rest before the file is read and the service is uninstalled.
    hosttest::RunInstalled(Sc("wait strata-milter STOPPED 10000"), &out);
    EXPECT_EQ(hosttest::ReadFile(socket), "not a socket");
    EXPECT_EQ(0, hosttest::RunInstalled(testsupport::BinPath("strata-milter") + " -uninstall", &out)) << out;
}

// Hostile messages through Postfix, each carrying EICAR: every one is scanned (the
// virus replaced) or refused with a clear answer, never delivered unscanned, and the
// filter keeps serving after each, a session cut in the middle of DATA included.
class MilterHostile : public MilterRoad {
protected:
    // Like Message(), but with a fixed infected attachment e.com and room for raw headers.
    // extraHeaders must be empty or end with CRLF, or it would run into MIME-Version. The text may
    // contain NUL bytes, since the strings are joined by length.
    std::string WithVirus(const std::string& id, const std::string& extraHeaders, const std::string& text) {
        return "Message-ID: <" + id +
               "@milter.test>\r\nFrom: x@sender.test\r\nTo: bob@rcpt.test\r\nSubject: " + id + "\r\n" +
               extraHeaders +
               "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
               "--b1\r\nContent-Type: text/plain\r\n\r\n" +
               text +
               "\r\n--b1\r\nContent-Type: application/octet-stream; name=\"e.com\"\r\n"
               "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; "
               "filename=\"e.com\"\r\n\r\n" +
               Base64(kEicar) + "--b1--\r\n";
    }
    struct Case {
        const char* what;
        std::string id;
        std::string message;
        // Must not be empty, as Expect() looks for the delivery to the first entry.
        std::vector<std::string> to;
    };
    void Expect(const Case& c) {
        SCOPED_TRACE(c.what);
        testsupport::PostfixFixture::Reply reply = postfix->Send("x@sender.test", c.to, c.message);
        // Deferral is not accepted here: a 4xx answer fails, because the message would come back
        // again and again without a decision.
        ASSERT_TRUE(reply.code == 250 || (reply.code >= 500 && reply.code < 600))
            << reply.code << " " << reply.text << Diagnostics();
        if (reply.code == 250) {
            std::string delivered = Delivered("Subject: " + c.id, c.to.front());
            ASSERT_FALSE(delivered.empty()) << Diagnostics();
            EXPECT_EQ(delivered.find(Base64(kEicar)), std::string::npos);
            EXPECT_NE(delivered.find("filename=e.com.txt"), std::string::npos);
        }
        // Runs whatever the answer was, over the messages of all recipients, so a refused message
        // that slipped through is caught too, as is a copy that differs from the one checked
        // above.
        for (const std::string& m : sink->Messages()) {
            if (m.find("Subject: " + c.id) != std::string::npos) {
                ASSERT_EQ(m.find(Base64(kEicar)), std::string::npos) << "delivered unscanned";
            }
        }
    }
};

TEST_F(MilterHostile, LongHeadersNulBytesAndManyRecipientsAreScannedAndACutSessionDeliversNothing) {
    std::vector<std::string> many;
    for (int i = 0; i < 1000; ++i)
        many.push_back("r" + std::to_string(i) + "@rcpt.test");
    // The NUL case gives its length of 6 explicitly; built from the literal alone, the string
    // would end at the first NUL and hold just "a".
    const Case cases[] = {
        {"a header of 100 000 bytes",
         "long-header",
         WithVirus("long-header", "X-Long: " + std::string(100000, 'a') + "\r\n", "long"),
         {"bob@rcpt.test"}},
        {"NUL bytes in the body",
         "nul-body",
         WithVirus("nul-body", "", std::string("a\0b\0\0c", 6)),
         {"bob@rcpt.test"}},
        {"1000 recipients", "many-rcpts", WithVirus("many-rcpts", "", "to all"), many},
    };
    for (const Case& c : cases)
        Expect(c);
    // A session cut in the middle of DATA delivers nothing, and the next one is served.
    postfix->SendAndDrop("x@sender.test", {"bob@rcpt.test"}, WithVirus("cut-1", "", "cut"), 300);
    testsupport::PostfixFixture::Reply reply = postfix->Send("alice@sender.test", {"bob@rcpt.test"},
                                                             Message("after-cut", "after-cut", "still here"));
    EXPECT_EQ(reply.code, 250) << reply.text << Diagnostics();
    EXPECT_FALSE(Delivered("Subject: after-cut").empty());
    // Comes after the next message has been delivered, so the cut one has had time to show up if
    // it had been taken.
    EXPECT_EQ(CountDelivered("Subject: cut-1"), 0u);
}

TEST_F(MilterHostile, AFiftyMegabyteMessageIsScanned) {
    std::string big;
    // Stops once 49,000,000 bytes are reached. A line is about 70 bytes, so this makes some
    // 700,000 of them, and the total passes the limit by less than one line. The attachment and
    // headers come on top.
    for (size_t i = 0; big.size() < 49u * 1000 * 1000; ++i)
        big += "line " + std::to_string(i) + " of a very large message body, to make it fifty megabytes\r\n";
    Expect({"a 50 MB message", "fifty-mb", WithVirus("fifty-mb", "", big), {"bob@rcpt.test"}});
}

// The transport's sinks on the messages Postfix hands over: the disclaimer sink adds
// the sender profile's disclaimer once; the anti-spam sink writes its headers and
// carries out the spam actions of the profile's categories (the stand-in engine scores
// each body below), and Postfix answers the client or delivers as they decide.
TEST_F(MilterRoad, TheSinksDecisionsReachPostfixAndTheClient) {
    const std::wstring disclaimer = kDefault + L"\\Disclaimer";
    hosttest::SetDword(disclaimer, L"Enabled", 1);
    hosttest::SetString(disclaimer, L"Text", L"-- Checked by the Strata disclaimer line --");
    hosttest::SetString(disclaimer, L"HTML", L"");
    SettleSettings();
    testsupport::PostfixFixture::Reply reply = postfix->Send(
        "alice@sender.test", {"bob@rcpt.test"}, Message("footer-1", "footer-1", "with a footer"));
    EXPECT_EQ(reply.code, 250) << reply.text << Diagnostics();
    std::string signed1 = Delivered("Subject: footer-1");
    size_t first = signed1.find("-- Checked by the Strata disclaimer line --");
    EXPECT_NE(first, std::string::npos) << signed1;
    // If the text was not found at all, first + 1 wraps to 0 and the search simply covers the
    // whole message again.
    EXPECT_EQ(signed1.find("-- Checked by the Strata disclaimer line --", first + 1), std::string::npos)
        << "appended once:\n"
        << signed1;
    // Switched off before the spam cases; the SettleSettings() further down covers this change as
    // well.
    hosttest::SetDword(disclaimer, L"Enabled", 0);

    // The disclaimer part above has already run by then; the skip leaves out only the spam cases.
    if (!fs::exists(testsupport::BinPath("GatewaySink.so")))
        GTEST_SKIP() << "the anti-spam sink is not built";
    const std::wstring spam = kDefault + L"\\Spam";
    hosttest::SetDword(spam, L"Enabled", 1);
    hosttest::SetDword(spam, L"WriteHeader", 1);
    hosttest::SetString(spam, L"RedirectionAddress", L"spam@quarantine.test");
    // Each row gives a score range and the action for it, written to the keys Categories\1 to
    // Categories\7. Scores between the rows, such as 51 to 54, belong to no category.
    struct Category {
        DWORD min, max, action;
    } categories[] = {{0, 49, 4},  {50, 50, 1},  {55, 55, 16},   {60, 60, 8},
                      {65, 65, 2}, {70, 70, 32}, {1000, 1000, 4}};
    for (size_t i = 0; i < std::size(categories); ++i) {
        std::wstring key = spam + L"\\Categories\\" + std::to_wstring(i + 1);
        hosttest::SetDword(key, L"ScoreMin", categories[i].min);
        hosttest::SetDword(key, L"ScoreMax", categories[i].max);
        hosttest::SetDword(key, L"Action", categories[i].action);
    }
    SettleSettings();
    // The standard test string for spam filters, the counterpart of EICAR.
    const std::string gtube = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";
    struct Case {
        const char* what;
        std::string id, body;
        int code;
        std::string replyText;   // part of the answer to DATA
        std::string deliveredTo; // "" when nothing is delivered
        std::string inDelivered;
    } cases[] = {
        {"clean", "spam-clean", "Lunch at noon?", 250, "", "bob@rcpt.test", "X-Kyrix-SpamState: No"},
        {"GTUBE", "spam-gtube", gtube, 250, "", "bob@rcpt.test", "X-Kyrix-SpamState: Yes"},
        {"subject", "spam-subject", "100% free click here", 250, "", "bob@rcpt.test",
         "Subject: [SPAM] spam-subject\r\n"},
        {"junk", "spam-junk", "cheap meds click here", 250, "", "bob@rcpt.test", "X-Kyrix-SpamState: Yes"},
        {"delete", "spam-delete", "limited time offer 100% free", 550, "deleted", "", ""},
        {"reject", "spam-reject", "winner cheap meds", 550, "rejected", "", ""},
        {"redirect", "spam-redirect", "act now cheap meds", 250, "", "spam@quarantine.test",
         "X-Kyrix-RedirectTo: spam@quarantine.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reply = postfix->Send("alice@sender.test", {"bob@rcpt.test"}, Message(c.id, c.id, c.body));
        EXPECT_EQ(reply.code, c.code) << reply.text << Diagnostics();
        // An empty replyText is found at position 0 of any answer, so the cases without one always
        // pass this line.
        EXPECT_NE(reply.text.find(c.replyText), std::string::npos) << reply.text;
        if (c.deliveredTo.empty()) {
            EXPECT_EQ(CountDelivered("Subject: " + c.id), 0u);
            continue;
        }
        // Searches for the id alone, not "Subject: " plus id: the subject case arrives as "[SPAM]
        // spam-subject", which the longer marker would miss. The id also stands in the Message-ID
        // header.
        std::string delivered = Delivered(c.id, c.deliveredTo);
        EXPECT_NE(delivered.find(c.inDelivered), std::string::npos) << delivered;
        EXPECT_NE(delivered.find("X-AntiVirus: Checked by Kyrix"), std::string::npos) << delivered;
        if (c.deliveredTo != "bob@rcpt.test") {
            // The count covers all recipients, so one copy at the new address means that bob got
            // none.
            EXPECT_EQ(CountDelivered("Subject: " + c.id), 1u) << "delivered to the new recipient only";
        }
    }

    // A delete whose reply text cannot be read drops the connection: Postfix answers 421
    // and hangs up, and the message is not delivered.
    hosttest::SetString(kApp + L"\\Locale", L"Name", L"Nowhere");
    SettleSettings();
    // The body is that of the delete case, which was answered 550 above; only the locale name
    // differs.
    reply = postfix->Send("alice@sender.test", {"bob@rcpt.test"},
                          Message("spam-drop", "spam-drop", "limited time offer 100% free"));
    EXPECT_EQ(reply.code, 421) << reply.text << Diagnostics();
    EXPECT_TRUE(reply.closed);
    // Put back before the last check, so that the name no longer points to a missing locale while
    // the fixture shuts down.
    hosttest::SetString(kApp + L"\\Locale", L"Name", L"English");
    EXPECT_EQ(CountDelivered("Subject: spam-drop"), 0u);
}

} // namespace
