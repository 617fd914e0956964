/*
 * Checks the waitable objects (events, semaphores, mutexes), waits on several of them, critical
 * sections and interlocked operations, within one process and between processes. Many checks read
 * an object's state with a zero-time wait; such a probe takes what it finds, be it an auto-reset
 * signal, a semaphore count or a mutex, so the order of the probes matters. The other side is a
 * thread or a Peer process that reports through its exit status. Wake-up tests first make sure
 * that the waiter sleeps and signal afterwards. Named objects go away with their last handle,
 * which lets later steps create them afresh.
 */
#include "platform/base/LastError.h"
#include "platform/kernel/KernelObject.h"
#include "platform/kernel/ObjectTable.h"
#include "platform/kernel/Sync.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// A peer process running kernel_peer with the given arguments.
class Peer {
public:
    // The path goes in front before the pointers are collected, because inserting moves the
    // strings and would leave the pointers dangling. The array needs a closing null, and the
    // strings have to live until posix_spawn returns.
    explicit Peer(std::vector<std::string> args) {
        std::string path = testsupport::BinPath("kernel_peer");
        args.insert(args.begin(), path);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
    }
    // Ends and reaps a peer that nobody joined, so that a test leaving early through an ASSERT
    // leaves neither a running process nor a zombie.
    ~Peer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Join();
        }
    }
    pid_t pid() const { return pid_; }
    // Meant for a started peer that has not been joined, while pid_ is still a real process id. It
    // just sends the signal; Join waits for the end and reaps.
    void Kill() { kill(pid_, SIGKILL); }
    // Returns the exit status, or the negated signal number if a signal ended the peer, so SIGKILL
    // gives -9. Setting pid_ to -1 after reaping keeps the destructor from signalling an id the
    // system may have given to another process.
    int Join() {
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_)
            pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
};

// Waits until the thread (or process) sleeps, so that what follows happens during its wait.
void UntilAsleep(const std::string& statPath) {
    // Up to 20000 tries with a millisecond between them, so at least 20 seconds before the test is
    // marked as failed. The caller carries on after that failure.
    for (int i = 0; i < 20000; ++i) {
        std::ifstream in(statPath);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The state letter follows the name in parentheses, which may itself hold spaces or a
        // closing parenthesis, so the last one is searched for. In "12 (a) b) S 1" the letter
        // stands two characters after it.
        size_t p = all.rfind(')');
        if (p != std::string::npos && p + 2 < all.size() && all[p + 2] == 'S')
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << statPath << " never slept";
}

void UntilThreadAsleep(pid_t tid) {
    UntilAsleep("/proc/self/task/" + std::to_string(tid) + "/stat");
}

// Cuts wide characters down to char, which is right for plain ASCII names like those used here.
std::string Narrow(const std::wstring& w) {
    return std::string(w.begin(), w.end());
}

struct Closer {
    HANDLE h;
    ~Closer() {
        if (h)
            CloseHandle(h);
    }
};

// ---------------------------------------------------------------- events

struct EventCase {
    // One kind of event with the results expected from two probes in a row. They differ just for
    // the auto-reset event that starts set, as the first probe clears it.
    const char* what;
    BOOL manual;
    BOOL initial;
    DWORD first;  // first zero-time wait
    DWORD second; // second zero-time wait, without a reset in between
};

TEST(Events, ResetKindsAndInitialState) {
    const EventCase cases[] = {
        {"manual set", TRUE, TRUE, WAIT_OBJECT_0, WAIT_OBJECT_0},
        {"manual clear", TRUE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
        {"auto set", FALSE, TRUE, WAIT_OBJECT_0, WAIT_TIMEOUT},
        {"auto clear", FALSE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
    };
    for (const auto& c : cases) {
        for (LPCWSTR name : {(LPCWSTR) nullptr, L"Events.Kinds"}) {
            SCOPED_TRACE(std::string(c.what) + (name ? " named" : " unnamed"));
            HANDLE e = CreateEventW(nullptr, c.manual, c.initial, name);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(WaitForSingleObject(e, 0), c.first);
            EXPECT_EQ(WaitForSingleObject(e, 0), c.second);
            EXPECT_TRUE(SetEvent(e));
            EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
            // The same pair of probes after an explicit set: the manual-reset event still answers,
            // the auto-reset one was used up by the line before.
            EXPECT_EQ(WaitForSingleObject(e, 0), c.manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
            EXPECT_TRUE(ResetEvent(e));
            EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
            // The named event must be gone before the next case, or CreateEventW would open the
            // old one and ignore the new parameters.
            EXPECT_TRUE(CloseHandle(e));
        }
    }
}

TEST(Events, CreateOnExistingNameOpensItUnchanged) {
    HANDLE a = CreateEventW(nullptr, TRUE, TRUE, L"Events.Existing");
    ASSERT_NE(a, nullptr);
    // A successful create also sets the last error, since that is how a caller tells a new object
    // from one that already existed.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // Other parameters are ignored: it stays a signalled manual-reset event.
    HANDLE b = CreateEventW(nullptr, FALSE, FALSE, L"Events.Existing");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_NE(a, b);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
    // A second success proves manual reset, and the first that the event is still set: both come
    // from the first create, not from the FALSE, FALSE given later.
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
    // Reset through one handle and seen through the other: two handles, one object.
    ResetEvent(b);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
    CloseHandle(a);
    CloseHandle(b);
}

TEST(Events, NamesAreCaseSensitiveAndShareOneNamespace) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, L"Events.Space");
    ASSERT_NE(e, nullptr);
    SetLastError(0);
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, L"events.space"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A name taken by another type of object gives ERROR_INVALID_HANDLE, unlike the unknown name
    // above, which gives ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(CreateSemaphoreW(nullptr, 1, 1, L"Events.Space"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, L"Events.Space"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(e);
}

TEST(Events, NamedObjectLivesWhileAHandleIsOpen) {
    HANDLE a = CreateEventW(nullptr, TRUE, TRUE, L"Events.Life");
    HANDLE b = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Events.Life");
    ASSERT_NE(b, nullptr);
    HANDLE dup = nullptr;
    // Duplicated from b, so that closing both a and b leaves this handle as the only thing keeping
    // the event alive.
    ASSERT_TRUE(DuplicateHandle(platform::kCurrentProcessPseudoHandle, b, nullptr, &dup, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    CloseHandle(a);
    CloseHandle(b);
    HANDLE c = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Events.Life");
    ASSERT_NE(c, nullptr) << "the duplicate keeps the object";
    EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_OBJECT_0) << "state kept while the object lives";
    CloseHandle(c);
    CloseHandle(dup);
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Events.Life"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Created afresh with the new parameters.
    HANDLE d = CreateEventW(nullptr, TRUE, FALSE, L"Events.Life");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(d, 0), WAIT_TIMEOUT);
    CloseHandle(d);
}

TEST(Events, BadHandlesFail) {
    HANDLE s = CreateSemaphoreW(nullptr, 0, 1, nullptr);
    // A null handle, a number that is no open handle, and an open handle on the wrong type of
    // object all have to fail in the same way.
    for (HANDLE h : {(HANDLE) nullptr, (HANDLE)(uintptr_t)0x7777770, s}) {
        SetLastError(0);
        EXPECT_FALSE(SetEvent(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(WaitForSingleObject((HANDLE)(uintptr_t)0x7777770, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(s);
}

TEST(Events, SetOnBehalfOfAHolderOnlyWhileItHoldsTheEvent) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    int32_t index = platform::kernel::ReferenceKernelObject(e)->index();
    const int32_t self = getpid();
    // Process ids are reused, so a holder is identified by its id together with its start time.
    const uint64_t start = platform::kernel::ProcessStartTime(self);
    // Another process with our pid, or a process that holds no handle on it.
    pid_t other = fork();
    // The child leaves with _exit, which runs none of the exit handlers it inherited. Once reaped,
    // its id stands for a process that holds nothing.
    if (other == 0)
        _exit(0);
    ASSERT_GT(other, 0);
    waitpid(other, nullptr, 0);
    // The first pair has the right id but a start time that is one off, the second the id of the
    // ended child. Both are refused, and the probe in the loop shows that the event stayed clear.
    for (auto [pid, startTime] : {std::pair<int32_t, uint64_t>{self, start + 1}, {other, start}}) {
        SetLastError(0);
        EXPECT_FALSE(platform::kernel::SetEventHeldBy(index, pid, startTime));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    }
    EXPECT_TRUE(platform::kernel::SetEventHeldBy(index, self, start));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    CloseHandle(e);
}

TEST(Events, AutoResetReleasesOneWaiterPerSet) {
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE done = CreateSemaphoreW(nullptr, 0, 10, nullptr);
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            if (WaitForSingleObject(e, INFINITE) == WAIT_OBJECT_0)
                ++woken;
            ReleaseSemaphore(done, 1, nullptr);
        });
    for (int i = 1; i <= 3; ++i) {
        // The next set must wait until a thread has reported through the semaphore: setting an
        // event that is already set adds nothing, so two quick sets could release one thread
        // instead of two.
        SetEvent(e);
        ASSERT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
        EXPECT_EQ(woken.load(), i);
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT) << "each set consumed by exactly one waiter";
    CloseHandle(e);
    CloseHandle(done);
}

TEST(Events, PulseReleasesWaitersAndLeavesTheEventReset) {
    for (BOOL manual : {TRUE, FALSE}) {
        SCOPED_TRACE(manual ? "manual" : "auto");
        HANDLE e = CreateEventW(nullptr, manual, FALSE, nullptr);
        EXPECT_TRUE(PulseEvent(e)); // nobody waits: nothing to see
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
        std::atomic<bool> started{false};
        DWORD result = WAIT_FAILED;
        std::thread waiter([&] {
            started = true;
            result = WaitForSingleObject(e, 20000);
        });
        while (!started)
            std::this_thread::yield();
        // Pulse until the waiter got one; a pulse before it sleeps is missed, as on Windows.
        while (true) {
            PulseEvent(e);
            if (result != WAIT_FAILED)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        waiter.join();
        EXPECT_EQ(result, WAIT_OBJECT_0);
        // Clear for the manual-reset kind as well, because a pulse ends with a reset.
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
        CloseHandle(e);
    }
}

// ---------------------------------------------------------------- semaphores

TEST(Semaphores, ReleaseReportsPreviousCountAndRespectsMaximum) {
    // One below the maximum, so the first release fills the semaphore and the second goes over.
    HANDLE s = CreateSemaphoreW(nullptr, 99999, 100000, L"Semaphores.Marker");
    ASSERT_NE(s, nullptr);
    // A value no count can have, which shows whether the call wrote to it.
    LONG previous = -7;
    EXPECT_TRUE(ReleaseSemaphore(s, 1, &previous));
    EXPECT_EQ(previous, 99999);
    previous = -7;
    SetLastError(0);
    EXPECT_FALSE(ReleaseSemaphore(s, 1, &previous));
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
    EXPECT_EQ(previous, -7) << "a failed release writes nothing";
    // Count still 100000: take two, release two.
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    // A release is all or nothing: 99998 + 3 is above 100000, so none of the three is added, and
    // the release of two that follows still reports 99998.
    EXPECT_FALSE(ReleaseSemaphore(s, 3, &previous));
    EXPECT_EQ(previous, -7);
    EXPECT_TRUE(ReleaseSemaphore(s, 2, &previous));
    EXPECT_EQ(previous, 99998);
    // Opening by name leaves the count alone.
    HANDLE again = CreateSemaphoreW(nullptr, 1, 5, L"Semaphores.Marker");
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // Fails because the count is already at 100000. The 1 and 5 given with this handle played no
    // part, since the existing semaphore was opened.
    EXPECT_FALSE(ReleaseSemaphore(again, 1, nullptr));
    CloseHandle(again);
    CloseHandle(s);
    EXPECT_EQ(OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, TRUE, L"Semaphores.Marker"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Semaphores, InvalidParametersFail) {
    // The maximum must be at least 1 and the initial count between 0 and the maximum; these cases
    // break one limit or the other.
    struct {
        LONG initial, maximum;
    } const cases[] = {{0, 0}, {-1, 5}, {6, 5}, {0, -1}};
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(CreateSemaphoreW(nullptr, c.initial, c.maximum, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    HANDLE s = CreateSemaphoreW(nullptr, 0, 5, nullptr);
    EXPECT_FALSE(ReleaseSemaphore(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(s);
}

TEST(Semaphores, CountsAreConsumedByWaits) {
    HANDLE s = CreateSemaphoreW(nullptr, 2, 2, nullptr);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    // The release may come before or after the main thread starts to wait. Both orders work,
    // because a count stays until it is taken.
    std::thread t([&] { ReleaseSemaphore(s, 1, nullptr); });
    EXPECT_EQ(WaitForSingleObject(s, 20000), WAIT_OBJECT_0);
    t.join();
    CloseHandle(s);
}

// ---------------------------------------------------------------- mutexes

TEST(Mutexes, RecursiveOwnershipAndNotOwner) {
    // Created as owned, so the wait below is a second acquisition and two releases are needed
    // before another thread can have the mutex.
    HANDLE m = CreateMutexW(nullptr, TRUE, L"Mutexes.Rec");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    // Ownership belongs to a thread, not to the process, so the same handle used on another thread
    // can neither take nor release the mutex.
    std::thread([&] {
        EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
        SetLastError(0);
        EXPECT_FALSE(ReleaseMutex(m));
        EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    }).join();
    EXPECT_TRUE(ReleaseMutex(m));
    std::thread([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT) << "still owned once"; }).join();
    EXPECT_TRUE(ReleaseMutex(m));
    // A third release goes beyond the two acquisitions and is refused, even for the former owner.
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    std::thread([&] {
        EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(m));
    }).join();
    CloseHandle(m);
}

TEST(Mutexes, AbandonedWhenTheOwnerThreadEnds) {
    HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
    // The thread ends while it owns the mutex, and join makes sure that it has ended before the
    // next wait.
    std::thread([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); }).join();
    // WAIT_ABANDONED still hands over ownership, which is why a release must follow. The state is
    // reported once; the next wait gives WAIT_OBJECT_0.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED);
    // The new owner holds it normally afterwards.
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(m);
}

TEST(Mutexes, OpenMissingFails) {
    EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, L"Mutexes.None"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A missing name is a wrong parameter, not an object that could not be found.
    EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// ---------------------------------------------------------------- waits on several objects

TEST(MultipleWaits, AnyReturnsTheLowestSignalledIndex) {
    HANDLE work = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, L"MultipleWaits.Stop");
    HANDLE sem = CreateSemaphoreW(nullptr, 0, 5, L"MultipleWaits.Sem");
    HANDLE handles[] = {work, stop, sem};
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_TIMEOUT);
    SetEvent(stop);
    SetEvent(work);
    ReleaseSemaphore(sem, 1, nullptr);
    // All three are signalled, and the lowest index wins. Just that object is consumed, so the
    // next wait finds index 1, and index 2 once the manual-reset event is cleared.
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0) << "work wins over stop";
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 1);
    ResetEvent(stop);
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_TIMEOUT);
    // A signal from another thread wakes the waiter.
    std::thread t([&] { SetEvent(stop); });
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 20000), WAIT_OBJECT_0 + 1);
    t.join();
    for (HANDLE h : handles)
        CloseHandle(h);
}

TEST(MultipleWaits, AllAcquiresAtomically) {
    HANDLE a = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    HANDLE b = CreateSemaphoreW(nullptr, 0, 1, L"MultipleWaits.AllSem");
    HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
    HANDLE handles[] = {a, b, m};
    // The event is set and the mutex is free, but the semaphore is at 0, so the wait for all fails
    // as a whole.
    EXPECT_EQ(WaitForMultipleObjects(3, handles, TRUE, 0), WAIT_TIMEOUT);
    // Nothing was consumed by the failed wait-all.
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    // The probe above used up the signal, so it is set again for the wait that should succeed.
    SetEvent(a);
    // Checked from another thread, since this one could take the mutex again even if the failed
    // wait had kept it.
    std::thread([&] {
        EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(m));
    }).join();
    // Supplies the one missing part; the wait then takes all three objects together, as the probes
    // after it show.
    std::thread t([&] { ReleaseSemaphore(b, 1, nullptr); });
    EXPECT_EQ(WaitForMultipleObjects(3, handles, TRUE, 20000), WAIT_OBJECT_0);
    t.join();
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(m)) << "wait-all took the mutex";
    for (HANDLE h : handles)
        CloseHandle(h);
}

TEST(MultipleWaits, CountLimitsAndBadHandles) {
    std::vector<HANDLE> events;
    for (int i = 0; i < 65; ++i)
        events.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // Index 63 is the last place a wait can cover, so the limit of 64 handles is used in full
    // before 65 are tried.
    SetEvent(events[63]);
    EXPECT_EQ(WaitForMultipleObjects(64, events.data(), FALSE, 0), WAIT_OBJECT_0 + 63);
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(65, events.data(), FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForMultipleObjects(0, events.data(), FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The same object twice is refused when waiting for all.
    HANDLE twice[] = {events[0], events[0]};
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    HANDLE bad[] = {events[0], (HANDLE)(uintptr_t)0x7777770};
    EXPECT_EQ(WaitForMultipleObjects(2, bad, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    for (HANDLE h : events)
        CloseHandle(h);
    // With the events closed the count must be back at zero, so the failed waits left no handle
    // open.
    EXPECT_EQ(platform::OpenHandleCount(), 0u);
}

// ---------------------------------------------------------------- who wakes

// Signals, releases and waits on other objects, many times over.
void UnrelatedTraffic(HANDLE manual, HANDLE sem, HANDLE mutex) {
    for (int i = 0; i < 500; ++i) {
        SetEvent(manual);
        ResetEvent(manual);
        ReleaseSemaphore(sem, 1, nullptr);
        WaitForSingleObject(sem, 0);
        WaitForSingleObject(mutex, 0);
        ReleaseMutex(mutex);
    }
}

TEST(Wakeups, OnlyTheObjectsWaitedOnWakeAWaiter) {
    HANDLE target = CreateEventW(nullptr, FALSE, FALSE, L"Wakeups.Target");
    HANDLE other = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, L"Wakeups.Manual");
    HANDLE sem = CreateSemaphoreW(nullptr, 0, 5, L"Wakeups.Sem");
    HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
    struct Case {
        const char* what;
        DWORD count;
        BOOL all;
        DWORD timeout;
    } const cases[] = {
        {"one object", 1, FALSE, INFINITE},
        {"one object, time-out", 1, FALSE, 60000},
        {"any of two", 2, FALSE, INFINITE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<pid_t> tid{0};
        uint64_t wakeups = 0;
        DWORD result = WAIT_FAILED;
        std::thread waiter([&] {
            // The path under /proc needs the kernel's thread id. Storing it also tells the main
            // thread that the waiter is running.
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            HANDLE handles[] = {target, other};
            // The counter belongs to the thread and keeps growing, so the difference around the
            // wait is what counts.
            uint64_t before = platform::kernel::WaitWakeupsOfThisThread();
            // With a count of 1 just the target is passed. The second event is never signalled, so
            // index 0 is the sole right result.
            result = WaitForMultipleObjects(c.count, handles, c.all, c.timeout);
            wakeups = platform::kernel::WaitWakeupsOfThisThread() - before;
        });
        while (!tid)
            std::this_thread::yield();
        // Traffic that came before the waiter slept would prove nothing about needless wake-ups.
        UntilThreadAsleep(tid);
        UnrelatedTraffic(manual, sem, mutex);
        SetEvent(target);
        waiter.join();
        EXPECT_EQ(result, WAIT_OBJECT_0);
        // The set of the target may wake the thread once. Waking for any of the 500 rounds of
        // traffic would push the count above that.
        EXPECT_LE(wakeups, 1u) << "woken by objects it does not wait on";
    }
    // A process waiting on one object sleeps through another process's traffic.
    Peer idle({"count-wakeups", "Wakeups.Target"});
    UntilAsleep("/proc/" + std::to_string(idle.pid()) + "/stat");
    UnrelatedTraffic(manual, sem, mutex);
    SetEvent(target);
    // Here the peer's exit status carries the number of wake-ups it counted, under the same limit
    // of one.
    EXPECT_LE(idle.Join(), 1);
    for (HANDLE h : {target, other, manual, sem, mutex})
        CloseHandle(h);
}

TEST(Wakeups, AutoResetSetWakesExactlyOneWaiter) {
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    constexpr int kWaiters = 4;
    std::atomic<pid_t> tids[kWaiters] = {};
    std::atomic<uint64_t> wakeups{0};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i)
        threads.emplace_back([&, i] {
            tids[i] = static_cast<pid_t>(syscall(SYS_gettid));
            uint64_t before = platform::kernel::WaitWakeupsOfThisThread();
            EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
            // Added before done goes up, so when the main thread sees done reach i, the wake-ups
            // of i waiters are in the sum.
            wakeups += platform::kernel::WaitWakeupsOfThisThread() - before;
            ++done;
        });
    for (auto& t : tids) {
        while (!t)
            std::this_thread::yield();
        // All four have to sleep before the first set; a late thread could take the signal without
        // sleeping and the sum would come out too low.
        UntilThreadAsleep(t);
    }
    for (int i = 1; i <= kWaiters; ++i) {
        SetEvent(e);
        while (done < i)
            std::this_thread::yield();
        // After the second set, for example, the sum must be 2. A waiter woken in vain by an
        // earlier set would bring its extra wake-up into the sum when it finishes.
        EXPECT_EQ(wakeups.load(), static_cast<uint64_t>(i)) << "one wake per set, none for the others";
    }
    for (auto& t : threads)
        t.join();
    CloseHandle(e);
}

TEST(Wakeups, AWaiterKilledInItsWaitTakesNoSignalWithIt) {
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, L"Wakeups.Dying");
    Peer dying({"wait-event", "Wakeups.Dying", "600000"});
    UntilAsleep("/proc/" + std::to_string(dying.pid()) + "/stat");
    dying.Kill();
    // Dead but not reaped: a zombie still has its pid.
    siginfo_t info{};
    // WNOWAIT waits for the death but leaves the process unreaped, so the set below happens while
    // the dead waiter's id still exists.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(dying.pid()), &info, WEXITED | WNOWAIT), 0);
    SetEvent(e);
    // An auto-reset signal goes to one waiter. Had the set handed it to the dead process, this
    // wait would time out.
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    dying.Join();
    CloseHandle(e);
}

// ---------------------------------------------------------------- critical sections and interlocked

TEST(CriticalSections, RecursiveAndExclusive) {
    CRITICAL_SECTION cs;
    InitializeCriticalSectionAndSpinCount(&cs, 4000);
    EnterCriticalSection(&cs);
    // The owner may enter again and the recursion count goes to 2, so it takes two leaves before
    // another thread gets in.
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    EXPECT_EQ(cs.RecursionCount, 2);
    std::thread([&] { EXPECT_FALSE(TryEnterCriticalSection(&cs)); }).join();
    LeaveCriticalSection(&cs);
    std::thread([&] { EXPECT_FALSE(TryEnterCriticalSection(&cs)); }).join();
    LeaveCriticalSection(&cs);
    // An owner of 0 means free.
    EXPECT_EQ(cs.OwningThread, 0u);
    long total = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 10000; ++k) {
                EnterCriticalSection(&cs);
                // A plain long without atomics: lost updates would leave it below 4 * 10000 =
                // 40000 if two threads were ever inside together.
                ++total;
                LeaveCriticalSection(&cs);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(total, 40000);
    DeleteCriticalSection(&cs);
}

// Increment and decrement return the new value, while the exchange forms return the old one. The
// compare forms take the new value before the expected one, and the result tells the caller
// whether the swap took place.
TEST(Interlocked, ReturnValues) {
    LONG v = 5;
    EXPECT_EQ(InterlockedIncrement(&v), 6);
    EXPECT_EQ(InterlockedDecrement(&v), 5);
    EXPECT_EQ(InterlockedExchange(&v, 9), 5);
    EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 9);
    EXPECT_EQ(v, 12);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 11), 12) << "no exchange on mismatch";
    EXPECT_EQ(v, 12);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 12), 12);
    EXPECT_EQ(v, 1);
    // Too large for 32 bits, so an operation that cut the value short would show. Adding the same
    // again gives 1LL << 41.
    LONGLONG w = 1LL << 40;
    EXPECT_EQ(InterlockedIncrement64(&w), (1LL << 40) + 1);
    EXPECT_EQ(InterlockedDecrement64(&w), 1LL << 40);
    EXPECT_EQ(InterlockedExchangeAdd64(&w, 1LL << 40), 1LL << 40);
    EXPECT_EQ(InterlockedExchange64(&w, 3), 1LL << 41);
    EXPECT_EQ(InterlockedCompareExchange64(&w, 4, 3), 3);
    EXPECT_EQ(w, 4);
    int x = 0, y = 0;
    PVOID p = &x;
    EXPECT_EQ(InterlockedExchangePointer(&p, &y), &x);
    // The pointer holds &y while &x is expected, so nothing is stored and the current value comes
    // back.
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, &x, &x), &y);
    EXPECT_EQ(p, &y);
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, &x, &y), &y);
    EXPECT_EQ(p, &x);
}

// ---------------------------------------------------------------- across processes

TEST(CrossProcess, ManualResetEventSeenByAnotherProcess) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, L"Cross.Manual");
    Peer timeout({"wait-event", "Cross.Manual", "50"});
    // The peer gives up after 50 ms and reports the time-out as 2. It is joined before the event
    // is set, so it cannot see the signal.
    EXPECT_EQ(timeout.Join(), 2);
    Peer a({"wait-event", "Cross.Manual", "60000"});
    Peer b({"wait-event", "Cross.Manual", "60000"});
    // One set serves both peers, whether they already wait or are still starting, because the
    // event stays set.
    SetEvent(e);
    EXPECT_EQ(a.Join(), 0);
    EXPECT_EQ(b.Join(), 0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0) << "manual reset stays set";
    CloseHandle(e);
}

TEST(CrossProcess, AutoResetEventReleasesOneProcessPerSet) {
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, L"Cross.Auto");
    // Set from another process, consumed here.
    Peer setter({"set-event", "Cross.Auto"});
    EXPECT_EQ(setter.Join(), 0);
    // The setter has already ended, but the signal is kept in the event, which our handle holds
    // open, until a wait takes it.
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    // Set here, consumed by the waiting process only.
    Peer waiter({"wait-event", "Cross.Auto", "60000"});
    // The peer may not have reached its wait yet; the signal then stays until it does. Nothing may
    // probe the event before the join, or the signal could be taken here.
    SetEvent(e);
    EXPECT_EQ(waiter.Join(), 0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    CloseHandle(e);
}

TEST(CrossProcess, KilledHolderLeavesNoSemaphoreBehind) {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, L"Cross.Ready");
    Peer holder({"hold-semaphore", "Cross.Marker", "Cross.Ready"});
    ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
    HANDLE s = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, TRUE, L"Cross.Marker");
    ASSERT_NE(s, nullptr);
    // One handle is the holder's and one is ours. Ours is closed next, so that the holder's death
    // removes the last one.
    EXPECT_EQ(platform::KernelObjectHandleCount(s), 2);
    CloseHandle(s);
    holder.Kill();
    // The kill is just a request; joining makes sure that the process is gone before the name is
    // looked up.
    holder.Join();
    SetLastError(0);
    EXPECT_EQ(OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, TRUE, L"Cross.Marker"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The next holder starts afresh.
    HANDLE fresh = CreateSemaphoreW(nullptr, 99999, 100000, L"Cross.Marker");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    LONG previous = 0;
    EXPECT_TRUE(ReleaseSemaphore(fresh, 1, &previous));
    // The count given to this create, not one left over from the killed holder.
    EXPECT_EQ(previous, 99999);
    CloseHandle(fresh);
    CloseHandle(ready);
}

TEST(CrossProcess, MutexOfADeadProcessIsAbandoned) {
    for (const char* mode : {"sleep", "exit"}) {
        SCOPED_TRACE(mode);
        // A name for each mode, so the second pass cannot meet the mutex of the first.
        std::wstring name = std::wstring(L"Cross.Mutex.") + (mode[0] == 's' ? L"s" : L"e");
        HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, L"Cross.MutexReady");
        ResetEvent(ready);
        // Our handle keeps the mutex alive when the owner dies with the only other one.
        HANDLE m = CreateMutexW(nullptr, FALSE, name.c_str());
        ASSERT_NE(m, nullptr);
        Peer owner({"own-mutex", Narrow(name), "Cross.MutexReady", mode});
        ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
        // The sleeping owner is known to be alive, so the mutex can be seen as taken before the
        // kill. In the other mode the owner ends by itself, perhaps already, so its ownership
        // cannot be checked reliably.
        if (mode[0] == 's') {
            EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
            EXPECT_FALSE(ReleaseMutex(m));
            EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
            owner.Kill();
        }
        // The waiter sees the owner's death without anybody signalling.
        EXPECT_EQ(WaitForSingleObject(m, 60000), WAIT_ABANDONED);
        // Joined after the wait on purpose: the mutex has to count as abandoned even while the
        // dead owner is not yet reaped.
        owner.Join();
        EXPECT_TRUE(ReleaseMutex(m));
        CloseHandle(m);
        CloseHandle(ready);
    }
}

} // namespace
