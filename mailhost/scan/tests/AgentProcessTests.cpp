// Agents in other processes: scanagent against the stream scanner served by
// scanpipeline_testpeer over the doubles.
#include "platform/base/Machine.h"
#include "testsupport/TestMachine.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// A file that is missing or cannot be opened gives an empty string rather than an error, which
// lets WaitFor poll a log that its writer has not created yet.
std::string ReadAll(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Waits (bounded) until the file holds the text; the bound only keeps a broken
// build from hanging the suite.
bool WaitFor(const std::string& path, const std::string& text) {
    // The sleeps add up to at most 60 seconds: 1200 rounds of 50 milliseconds. The file is read
    // whole in each round, so the text is found wherever it stands.
    for (int i = 0; i < 1200; ++i) {
        if (ReadAll(path).find(text) != std::string::npos)
            return true;
        usleep(50000);
    }
    return false;
}

const char kMessage[] = "Message-ID: <m1@x.org>\r\n"
                        "From: Sam Sender <s@y.org>\r\n"
                        "To: Ann <a@x.org>, b@x.org\r\n"
                        "Subject: hello\r\n"
                        "MIME-Version: 1.0\r\n"
                        "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
                        "\r\n"
                        "--b1\r\n"
                        "Content-Type: text/plain\r\n"
                        "\r\n"
                        "Hello there.\r\n"
                        "--b1\r\n"
                        "Content-Type: application/octet-stream; name=\"eicar.com\"\r\n"
                        "Content-Disposition: attachment; filename=\"eicar.com\"\r\n"
                        "Content-Transfer-Encoding: base64\r\n"
                        "\r\n"
                        "WDVPIVAlQEFQ\r\n"
                        "--b1--\r\n";

class ScanAgentProcess : public ::testing::Test {
protected:
    // The temporary stream is closed at the end of its statement, so the message is complete on
    // disk before an agent opens it. Binary mode keeps the CRLF line ends as written. The peer is
    // not started here because each test passes it different arguments.
    void SetUp() override {
        folder = platform::EnsureMachineFolder("scanagent-test");
        message = folder + "/message.eml";
        log = folder + "/peer.log";
        std::ofstream(message, std::ios::binary) << kMessage;
    }
    // Opening for writing makes the test hold the pipe to the peer's standard input until
    // TearDown. Waiting for "ready" in the log keeps a test from running an agent before the peer
    // can answer.
    void StartPeer(const std::string& args) {
        peer = popen((testsupport::BinPath("scanpipeline_testpeer") + " " + log + " " + args).c_str(), "w");
        ASSERT_NE(peer, nullptr);
        ASSERT_TRUE(WaitFor(log, "ready")) << ReadAll(log);
    }
    // pclose closes the peer's standard input and then waits for the process to exit. The pointer
    // is still null when popen failed or no peer was started, and pclose must not get a null
    // stream.
    void TearDown() override {
        if (peer)
            pclose(peer);
    }
    std::string folder, message, log;
    FILE* peer = nullptr;
};

// Returns where the match starts, so a chain of calls checks the order of the output. On a miss it
// records a failure but returns the old position, so that the later searches of the chain still
// work and report only what they miss themselves.
size_t Find(const std::string& text, const std::string& what, size_t from = 0) {
    size_t at = text.find(what, from);
    EXPECT_NE(at, std::string::npos) << "missing \"" << what << "\" in:\n" << text;
    return at == std::string::npos ? from : at;
}

} // namespace

TEST_F(ScanAgentProcess, VirusScanAcrossProcessesWithStampOnTheSecondRound) {
    StartPeer("infected");
    std::string out;
    int rc = testsupport::RunCommand(
        testsupport::BinPath("scanagent") + " virus " + message + " --repeat 2 2>&1", &out);
    EXPECT_EQ(rc, 0) << out;
    size_t at = Find(out, "--- submission 1");
    at = Find(out, "GetMessageInfo", at);
    at = Find(out, "GetStamp -> (null)", at);
    at = Find(out, "SetMessageInfo(0", at);
    at = Find(out, "SetMessageInfo(1", at);
    at = Find(out, "SetStamp(\"", at);
    at = Find(out, "ScanCompleted(sr_block)", at);
    // This position splits the output: the checks after it concern the second submission only,
    // which must show the stamp of the first and must not set another.
    size_t second = Find(out, "--- submission 2", at);
    at = Find(out, "GetStamp -> \"", second);
    at = Find(out, "ScanCompleted(sr_clean)", at);
    EXPECT_EQ(out.find("SetStamp", second), std::string::npos) << out;
    std::string peerLog = ReadAll(log);
    // Body and attachment were each scanned once, in the first round only.
    EXPECT_NE(peerLog.find("register rt=2 viruses=found; file=eicar.com body=1"), std::string::npos)
        << peerLog;
    // Equal first and last positions mean that the text occurs no more than once, although the
    // message was submitted twice.
    EXPECT_EQ(peerLog.find("scan eicar.com"), peerLog.rfind("scan eicar.com")) << peerLog;
}

TEST_F(ScanAgentProcess, SpamCheckAcrossProcesses) {
    StartPeer("");
    std::string out;
    int rc = testsupport::RunCommand(testsupport::BinPath("scanagent") + " spam " + message + " 2>&1", &out);
    EXPECT_EQ(rc, 0) << out;
    size_t at = Find(out, "GetMimeStream");
    at = Find(out, "SetChanges(subject (null), headers {X-AntiVirus = ", at);
    at = Find(out, "X-Kyrix-SpamState = \"No\"", at);
    at = Find(out, "SetStamp(", at);
    Find(out, "verdict: sr_clean", at);
}

TEST_F(ScanAgentProcess, KilledAgentDoesNotHangTheJob) {
    std::string hold = folder + "/release";
    StartPeer("hold " + hold);
    std::string pidFile = folder + "/agent.pid";
    // The shell puts the agent in the background and writes its process id before it exits, so the
    // id file is complete when RunCommand returns while the agent still runs.
    testsupport::RunCommand("sh -c '" + testsupport::BinPath("scanagent") + " virus " + message + " > " +
                            folder + "/agent.out 2>&1 & echo $! > " + pidFile + "'");
    // The kill has to land in the middle of a scan, so the test waits until the peer logs one. The
    // peer then stays held until the release file is written after the kill.
    ASSERT_TRUE(WaitFor(log, "scan ")) << ReadAll(log);
    pid_t pid = pid_t(std::stol(ReadAll(pidFile)));
    kill(pid, SIGKILL);
    std::ofstream(hold) << "go";
    // The job goes on against the dead agent and ends; the scanner still answers.
    ASSERT_TRUE(WaitFor(log, "register")) << ReadAll(log);
    std::string out;
    // The same peer serves this second agent. The release file still exists, so nothing holds this
    // scan back.
    EXPECT_EQ(
        testsupport::RunCommand(testsupport::BinPath("scanagent") + " virus " + message + " 2>&1", &out), 0)
        << out;
    Find(out, "verdict: sr_clean");
}
