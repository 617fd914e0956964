// Signal-to-wake latency across two processes: a named auto-reset event pair played
// ping-pong, against the same ping-pong over a pair of pipes, measured in one run; and
// what a process waiting on one object pays while another signals other objects.
#include "platform/kernel/ObjectTable.h"
#include "platform/kernel/Sync.h"
#include "testsupport/TestMachine.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawn so that the peers start with this process's environment.
extern char** environ;

namespace {

// Timed round trips per road. The ping-pong peers loop once more than this, 20001 times, to answer
// the untimed warm-up, so both sides make the same number of exchanges and the peer ends by
// itself.
constexpr int kRounds = 20000;

// Answers pings with pongs until the round count is used up. The events must exist before the peer
// starts, because OpenEventW does not create them. Exit code 2 means an event could not be opened,
// 3 that a wait did not end with a signal.
int EventPeer() {
    HANDLE ping = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Bench.Ping");
    HANDLE pong = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Bench.Pong");
    if (!ping || !pong)
        return 2;
    for (int i = 0; i < kRounds + 1; ++i) {
        if (WaitForSingleObject(ping, 60000) != WAIT_OBJECT_0)
            return 3;
        SetEvent(pong);
    }
    return 0;
}

// Waits on Bench.Idle; writes its wake-ups and CPU microseconds to fd 4.
int IdlePeer() {
    HANDLE idle = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Bench.Idle");
    if (!idle)
        return 2;
    // Tells the parent that the event is open. The byte has to go out before the wait, so it
    // cannot prove that the peer is asleep yet; the parent adds a short sleep for that.
    char c = 'r';
    if (write(4, &c, 1) != 1)
        return 3;
    if (WaitForSingleObject(idle, 600000) != WAIT_OBJECT_0)
        return 3;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // CPU time adds user and system time for the whole process, start-up included: 0.020 s user
    // and 0.005 s system give 25000 microseconds.
    long long figures[2] = {static_cast<long long>(platform::kernel::WaitWakeupsOfThisThread()),
                            static_cast<long long>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000 +
                                usage.ru_utime.tv_usec + usage.ru_stime.tv_usec};
    // Both figures go out in one write, small enough for a pipe to keep whole, so the parent can
    // take them with one read.
    return write(4, figures, sizeof(figures)) == sizeof(figures) ? 0 : 3;
}

// Echoes bytes from fd 3 to fd 4. The loop ends by count, not by end of file, so the parent may
// keep its write end open while it waits for the exit.
int PipePeer() {
    char c;
    for (int i = 0; i < kRounds + 1; ++i) {
        if (read(3, &c, 1) != 1 || write(4, &c, 1) != 1)
            return 3;
    }
    return 0;
}

// Starts this same program again with the mode as its one argument, which main tests before
// anything else. posix_spawn returns an error number instead of setting errno; a failure comes
// back as -1.
pid_t Spawn(const char* self, const char* mode, posix_spawn_file_actions_t* actions) {
    char* argv[] = {const_cast<char*>(self), const_cast<char*>(mode), nullptr};
    pid_t pid = 0;
    return posix_spawn(&pid, self, actions, nullptr, argv, environ) == 0 ? pid : -1;
}

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    // The peer modes return before the TestMachine is constructed, so the measuring process alone
    // makes one.
    if (argc == 2 && std::strcmp(argv[1], "event-peer") == 0)
        return EventPeer();
    if (argc == 2 && std::strcmp(argv[1], "pipe-peer") == 0)
        return PipePeer();
    if (argc == 2 && std::strcmp(argv[1], "idle-peer") == 0)
        return IdlePeer();
    testsupport::TestMachine machine;
    char self[4096];
    // readlink writes no terminating zero, so one byte is kept back for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        return 1;
    self[n] = 0;

    // Named events.
    HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, L"Bench.Ping");
    // Both events are auto-reset: the wait that takes a signal also clears it, so the loop needs
    // no ResetEvent.
    HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, L"Bench.Pong");
    pid_t peer = Spawn(self, "event-peer", nullptr);
    SetEvent(ping); // warm-up round, also waits for the peer to be ready
    WaitForSingleObject(pong, 60000);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        SetEvent(ping);
        WaitForSingleObject(pong, 60000);
    }
    double eventSeconds = Seconds(start);
    int status = 0;
    waitpid(peer, &status, 0);
    CloseHandle(ping);
    CloseHandle(pong);

    // Pipes.
    int toPeer[2], fromPeer[2];
    if (pipe(toPeer) != 0 || pipe(fromPeer) != 0)
        return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toPeer[0], 3);
    posix_spawn_file_actions_adddup2(&actions, fromPeer[1], 4);
    peer = Spawn(self, "pipe-peer", &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(toPeer[0]);
    // With our copy of the write end closed, a peer that dies makes the reads below return 0
    // instead of blocking for good.
    close(fromPeer[1]);
    char c = 'x';
    if (write(toPeer[1], &c, 1) != 1 || read(fromPeer[0], &c, 1) != 1)
        return 1;
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        if (write(toPeer[1], &c, 1) != 1 || read(fromPeer[0], &c, 1) != 1)
            return 1;
    }
    double pipeSeconds = Seconds(start);
    waitpid(peer, &status, 0);
    close(toPeer[1]);
    close(fromPeer[0]);

    // An idle waiter while this process sets and resets another event.
    constexpr int kUnrelated = 100000;
    HANDLE idle = CreateEventW(nullptr, FALSE, FALSE, L"Bench.Idle");
    HANDLE busy = CreateEventW(nullptr, TRUE, FALSE, L"Bench.Busy");
    int fromIdle[2];
    if (pipe(fromIdle) != 0)
        return 1;
    posix_spawn_file_actions_t idleActions;
    posix_spawn_file_actions_init(&idleActions);
    posix_spawn_file_actions_adddup2(&idleActions, fromIdle[1], 4);
    peer = Spawn(self, "idle-peer", &idleActions);
    posix_spawn_file_actions_destroy(&idleActions);
    close(fromIdle[1]);
    if (read(fromIdle[0], &c, 1) != 1)
        return 1;
    usleep(20000); // into its wait
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kUnrelated; ++i) {
        SetEvent(busy);
        ResetEvent(busy);
    }
    double busySeconds = Seconds(start);
    // The first signal this event gets; it ends the peer's wait and makes it report.
    SetEvent(idle);
    long long idleFigures[2] = {-1, -1};
    if (read(fromIdle[0], idleFigures, sizeof(idleFigures)) != sizeof(idleFigures))
        return 1;
    waitpid(peer, &status, 0);
    close(fromIdle[0]);
    CloseHandle(idle);
    CloseHandle(busy);

    // A round trip holds two signal-to-wake hops, hence the 2: 0.4 s for 20000 rounds is 400000 /
    // 40000 = 10 us one way.
    double eventUs = eventSeconds * 1e6 / (2.0 * kRounds);
    double pipeUs = pipeSeconds * 1e6 / (2.0 * kRounds);
    std::printf("Signal-to-wake latency across two processes (%d round trips)\n", kRounds);
    std::printf("%-28s %14s %12s\n", "road", "one-way (us)", "vs pipe");
    std::printf("%-28s %14.2f %12.2f\n", "named event set -> wait", eventUs, eventUs / pipeUs);
    std::printf("%-28s %14.2f %12.2f\n", "pipe write -> read", pipeUs, 1.0);
    std::printf("\nA process waiting on one event while another sets and resets another %d times (%.0f ms)\n",
                kUnrelated, busySeconds * 1e3);
    std::printf("%-28s %14lld\n", "its wake-ups", idleFigures[0]);
    std::printf("%-28s %14.2f\n", "its CPU time (ms)", idleFigures[1] / 1e3);
    return 0;
}
