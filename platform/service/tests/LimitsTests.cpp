// The manager's bounds on its clients: connections per account, the time a request
// may take to arrive, and waits that end with their client, so that a local user
// cannot exhaust it and its stop always finishes.
#include "platform/base/LastError.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/service/ScmProtocol.h"
#include "platform/service/Service.h"
#include "testsupport/ServiceManagerFixture.h"
#include "testsupport/TestMachine.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using platform::service::detail::Message;

// Both the group and user id of the child made in AsNobody. Switching to them needs a privileged
// process, so the tests that use it have to run as root.
constexpr uid_t kNobody = 65534;

// Returns a connected stream socket that the caller closes, or -1. A successful connect only means
// the connection is queued at the listener; whether the manager admits it shows later, in what it
// answers.
int Connect() {
    std::string path = platform::service::detail::SocketPath();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The answer that arrives within the time, or an empty message.
Message AnswerWithin(int fd, int ms) {
    Message m;
    // Any failed receive gives the same empty message, so an empty result says only that no
    // complete answer was obtained.
    if (!platform::service::detail::ReceiveMessageWithin(fd, &m, ms))
        m.clear();
    return m;
}

// True when the peer closes the connection within the time.
bool ClosedWithin(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    char c;
    // End of stream makes the socket readable with recv returning 0. If the peer sends even one
    // byte first, recv returns 1 and the result is false.
    return poll(&p, 1, ms) == 1 && recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// Reads the thread count the kernel reports for the process, or -1 when the process or the line is
// absent. The label is 8 characters long and stoi skips the blank after it, so "Threads:\t5" gives
// 5.
int Threads(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    return -1;
}

// Whether a process has ended (an orphan may stay unreaped a while).
bool Ended(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // last ')' marks its end. In "7 (svc) Z 1" that is index 6, and the state letter is at 8. An
    // unreadable file leaves the text empty, which counts as ended.
    size_t close = text.rfind(')');
    return close == std::string::npos || text.compare(close + 2, 1, "Z") == 0;
}

pid_t ManagerPid() {
    // The lock file's text begins with the manager's pid. If it cannot be read the result is 0,
    // for which Threads finds no process and returns -1.
    std::ifstream in(platform::service::detail::LockPath());
    long pid = 0;
    in >> pid;
    return (pid_t)pid;
}

// Runs body as another local user in a child process; returns its exit status, and
// what it wrote to its pipe in *report.
int AsNobody(const std::function<int(int report)>& body, std::string* report) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        // The group has to change first, since after setuid the process no longer has the right to
        // change it. Status 90 tells this failure from the body's own codes.
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
            _exit(90);
        // _exit ends the child without running the exit handlers or flushing the stdio buffers it
        // copied from the test process.
        _exit(body(pipeFds[1]));
    }
    // The parent gives up its write end before reading; otherwise the loop below would never see
    // end of file.
    close(pipeFds[1]);
    char buf[512];
    // Draining the pipe before waitpid keeps a child with a long report from blocking on a full
    // pipe.
    for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;)
        report->append(buf, (size_t)n);
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Say(int report, const std::string& text) {
    if (write(report, text.data(), text.size()) < 0) {
    }
}

class Limits : public testsupport::ServiceManagerFixture {
protected:
    void SetUp() override {
        ServiceManagerFixture::SetUp();
        // Another account must reach the manager's socket.
        chmod(platform::MachineRoot().c_str(), 0755);
        // Other accounts need search permission on each directory leading to the socket, or their
        // connect is denied.
        chmod(platform::MachinePath("run").c_str(), 0755);
    }
};

TEST_F(Limits, AnAccountHoldsABoundedNumberOfConnectionsAndRootIsStillServed) {
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::string report;
    // Fork copies only the calling thread, so this one stays in the test process and keeps its
    // root identity while the child runs as another user.
    std::thread root([&] {
        // While the other account holds all it may, root's requests are answered.
        char c;
        // Blocks until the child writes its byte. End of file instead means the child gave up
        // early, and the request is skipped.
        if (read(go[0], &c, 1) == 1) {
            SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
            EXPECT_NE(scm, nullptr) << GetLastError();
            if (scm)
                CloseServiceHandle(scm);
        }
        close(go[0]);
    });
    int rc = AsNobody(
        [&](int out) {
            std::vector<int> held;
            int admitted = 0, busy = 0;
            for (int i = 0; i < 40; ++i) {
                int fd = Connect();
                if (fd < 0)
                    return 2;
                held.push_back(fd);
            }
            // Gives the manager time to refuse the surplus, so 1 ms per socket is enough below. No
            // request has been sent, so an admitted connection stays silent and counts as
            // admitted; any answer other than "too busy" counts as neither.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            for (int fd : held) {
                Message m = AnswerWithin(fd, 1);
                if (m.empty())
                    ++admitted;
                else if (m[0] == std::to_string(RPC_S_SERVER_TOO_BUSY))
                    ++busy;
            }
            Say(out, "admitted " + std::to_string(admitted) + " busy " + std::to_string(busy) + "\n");
            if (write(go[1], "x", 1) != 1)
                return 3;
            close(go[1]);
            // Keeps the connections open while root's request is made.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            for (int fd : held)
                close(fd);
            // Once they are closed, the account is served again.
            for (int i = 0; i < 100; ++i) {
                int fd = Connect();
                Message m;
                bool ok = fd >= 0 &&
                          platform::service::detail::SendMessage(fd, {"status", "NoSuchService"}) &&
                          !(m = AnswerWithin(fd, 2000)).empty();
                close(fd);
                // This error shows that the request was really looked up, not refused as too busy.
                // Until it comes, the loop retries, because the manager may not yet have noticed
                // the closed connections.
                if (ok && m[0] == std::to_string(ERROR_SERVICE_DOES_NOT_EXIST)) {
                    Say(out, "served again\n");
                    return admitted == 16 && busy == 24 ? 0 : 4;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return 5;
        },
        &report);
    // The last write end must be closed before the join, or a child that exited without writing
    // would leave the thread blocked in read.
    close(go[1]);
    root.join();
    EXPECT_EQ(rc, 0) << report;
    EXPECT_NE(report.find("admitted 16 busy 24"), std::string::npos) << report;
    EXPECT_NE(report.find("served again"), std::string::npos) << report;
}

TEST_F(Limits, AClientThatDoesNotSendItsRequestInTimeIsCutOff) {
    struct Case {
        const char* what;
        // The explicit length keeps the zero bytes, at the first of which a plain literal would
        // end.
        std::string bytes;
    } cases[] = {{"nothing", ""}, {"half a message", std::string("\x02\x00\x00\x00\x06\x00", 6)}};
    std::vector<int> fds;
    // Both connections are opened before either is awaited, so their time limits run side by side.
    for (const auto& c : cases) {
        int fd = Connect();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), 0), (ssize_t)c.bytes.size());
        fds.push_back(fd);
    }
    for (size_t i = 0; i < fds.size(); ++i) {
        EXPECT_TRUE(ClosedWithin(fds[i], 15000)) << cases[i].what;
        close(fds[i]);
    }
}

TEST_F(Limits, WaitsEndWhenTheirClientGoesAndTheStopFinishes) {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr);
    std::wstring image = platform::FromUtf8(testsupport::BinPath("service_peer"));
    SC_HANDLE s = CreateServiceW(scm, L"Never", L"Never", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr,
                                 nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    CloseServiceHandle(s);
    CloseServiceHandle(scm);
    // Read while the manager runs, because the pid is still needed after the stop.
    pid_t manager = ManagerPid();
    int before = Threads(manager);
    ASSERT_GT(before, 0);

    // Waits with the longest time-out, from root and from another account.
    std::vector<int> fds;
    // Forty is more than the 16 connections another account may hold, so these waits also rely on
    // root not being held to that bound. The service is never started, so no state change ends
    // them.
    for (int i = 0; i < 40; ++i) {
        int fd = Connect();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(platform::service::detail::SendMessage(fd, {"wait", "Never", "4", "4294967295"}));
        fds.push_back(fd);
    }
    std::string report;
    EXPECT_EQ(AsNobody(
                  [](int) {
                      for (int i = 0; i < 10; ++i) {
                          int fd = Connect();
                          if (fd < 0 || !platform::service::detail::SendMessage(
                                            fd, {"wait", "Never", "4", "4294967295"}))
                              return 1;
                      }
                      // Lets the manager take up these waits before their client disappears.
                      std::this_thread::sleep_for(std::chrono::milliseconds(300));
                      return 0; // its connections close as it ends
                  },
                  &report),
              0);
    int during = -1;
    // Polls for up to about 5 seconds, expecting a thread for each of root's waits: from a
    // baseline of 5, the count must reach 45. The other account's child has already exited by now.
    for (int i = 0; i < 250 && (during = Threads(manager)) < before + 40; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(during, before + 40);
    for (int fd : fds)
        close(fd);
    int after = -1;
    // The count must fall back to the baseline although none of the time-outs has run out, which
    // shows that closing the client is what ends a wait.
    for (int i = 0; i < 250 && (after = Threads(manager)) > before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(after, before);

    // A wait still pending when the manager stops ends with it, and so does the manager.
    int pending = Connect();
    ASSERT_GE(pending, 0);
    ASSERT_TRUE(platform::service::detail::SendMessage(pending, {"wait", "Never", "4", "4294967295"}));
    ASSERT_EQ(platform::service::StopServiceManager(), 0u);
    // An answer sent before the manager exits stays readable in the socket. A connection closed
    // without one fails the test, since the client must be told of the shutdown.
    Message m = AnswerWithin(pending, 5000);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m[0], std::to_string(ERROR_SHUTDOWN_IN_PROGRESS));
    close(pending);
    bool gone = false;
    // The stop call may return before the process is gone, so its end is polled for, up to about
    // 10 seconds.
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = Ended(manager);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
}

} // namespace
