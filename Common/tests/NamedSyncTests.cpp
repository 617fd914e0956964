/*
 * Exercises the scoped wrappers for named semaphores, events and mutexes and for critical
 * sections, reading their effects through second handles and from other threads. A semaphore or
 * event wait blocks inside its constructor until the work has ended, the event is set or a limit
 * passes, so waits expected to block run on threads that report through an atomic flag. A named
 * object lives only while a handle to it is open, so the order in which scopes end decides what
 * the next step finds.
 */
#include "Common/NamedSync.h"
#include "platform/base/LastError.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace {

// Runs a probe on its own thread; done() tells whether it has returned.
class ProbeThread {
public:
    ProbeThread(LPCWSTR name, DWORD limit)
        : thread_([this, name, limit] {
              CNamedSemaphoreWait wait(name, limit);
              done_ = true;
          }) {}
    // Covers a test that ends before Join(); destroying a std::thread that is still joinable would
    // terminate the process.
    ~ProbeThread() {
        if (thread_.joinable())
            thread_.join();
    }
    bool done() const { return done_; }
    void Join() { thread_.join(); }

private:
    // Must stay declared before thread_: members are initialised in this order, and the thread
    // writes the flag when its wait returns.
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Gives the other thread time to reach its wait. A slow start can only let a not-yet-done check
// pass without proof, never make it fail.
void Pause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
}

// Returns the count found before adding one, -1 when no semaphore opens under that name, or 100000
// when the release is refused because the count is at its maximum. A successful call leaves the
// count one higher, so it changes what it measures.
LONG CountAfterRelease(LPCWSTR name) {
    HANDLE h = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, name);
    if (!h)
        return -1;
    LONG previous = -2;
    BOOL ok = ReleaseSemaphore(h, 1, &previous);
    CloseHandle(h);
    return ok ? previous : 100000;
}

TEST(Markers, HolderCreatesAtInitialCountAndReleasesOneAtTheEnd) {
    {
        CNamedSemaphoreLock first(L"KRXTreadPoolEx");
        {
            CNamedSemaphoreLock second(L"KRXTreadPoolEx"); // opens it, count unchanged
        }
        // The second holder's end raised 99999 to 100000; a further release fails.
        EXPECT_EQ(CountAfterRelease(L"KRXTreadPoolEx"), 100000);
    }
    EXPECT_EQ(CountAfterRelease(L"KRXTreadPoolEx"), -1) << "gone with its last handle";
    CNamedSemaphoreLock fresh(L"KRXTreadPoolEx");
    EXPECT_EQ(CountAfterRelease(L"KRXTreadPoolEx"), 99999);
}

TEST(Markers, AttachAndDetach) {
    CNamedSemaphoreLock lock(L"Markers.A");
    HANDLE h = lock.Detach(); // releases one, hands the handle back
    ASSERT_NE(h, nullptr);
    LONG previous = 0;
    EXPECT_FALSE(ReleaseSemaphore(h, 1, &previous));
    HANDLE other = CreateSemaphoreW(nullptr, 1, 3, L"Markers.B");
    lock.Attach(other); // adopts without releasing
    EXPECT_TRUE(ReleaseSemaphore(other, 1, &previous));
    // Still the 1 of its creation; a release inside Attach() would have made it 2.
    EXPECT_EQ(previous, 1);
    CloseHandle(h);
}

TEST(Markers, ProbeOfAnUnheldMarkerReturnsAtOnce) {
    // No limit at all: the probe can only return because nobody holds the marker.
    CNamedSemaphoreWait wait(L"KRXVirusScanAndCleanImpl", INFINITE);
    // Built from a limit alone it has no semaphore, so even an endless limit must not block, nor
    // may attaching null.
    CNamedSemaphoreWait empty(INFINITE);
    empty.Attach(nullptr);
    EXPECT_EQ(empty.Detach(), nullptr);
}

// After the first job's end the count is already back at 100000, as in the creation test, so the
// count alone cannot tell the probe that a second job still runs.
TEST(Markers, ProbeWaitsUntilTheWorkInFlightHasEnded) {
    auto first = std::make_unique<CNamedSemaphoreLock>(L"KRXOnMessageSubmission");
    auto second = std::make_unique<CNamedSemaphoreLock>(L"KRXOnMessageSubmission");
    first.reset(); // one job has ended, one is still in flight
    ProbeThread probe(L"KRXOnMessageSubmission", 600000);
    Pause();
    EXPECT_FALSE(probe.done()) << "a job is still in flight";
    second.reset();
    probe.Join(); // returns once the last job ended, long before its limit
    EXPECT_TRUE(probe.done());
}

TEST(Markers, ProbeGivesUpAtItsLimit) {
    CNamedSemaphoreLock job(L"KRXOnSmtpOutCommand");
    CNamedSemaphoreWait wait(L"KRXOnSmtpOutCommand", 300);
    HANDLE h = wait.Detach();
    EXPECT_NE(h, nullptr);
    CloseHandle(h);
}

// SIGKILL gives the peer no chance to release its marker, so the probe must notice without a
// release that the holder is gone.
TEST(Markers, ProbeSeesAHolderKilledOutright) {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, L"Markers.Ready");
    std::string peer = testsupport::BinPath("kernel_peer");
    char* argv[] = {peer.data(), (char*)"hold-semaphore", (char*)"KRXVirusScanAndCleanImpl",
                    (char*)"Markers.Ready", nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, peer.c_str(), nullptr, nullptr, argv, environ), 0);
    // The peer must hold the marker before the probe starts; with no holder the probe would return
    // at once.
    ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
    {
        ProbeThread probe(L"KRXVirusScanAndCleanImpl", 600000);
        Pause();
        EXPECT_FALSE(probe.done());
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        probe.Join();
    }
    CloseHandle(ready);
}

TEST(NamedEvents, LockSetsAtItsEndAndTheEventStaysSet) {
    HANDLE watcher = nullptr;
    {
        CNamedEventLock lock(L"Events.Done");
        // Keeps the event alive past the lock's scope, so that the state set at its end can still
        // be read.
        watcher = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Events.Done");
        ASSERT_NE(watcher, nullptr);
        EXPECT_EQ(WaitForSingleObject(watcher, 0), WAIT_TIMEOUT);
        lock.Set();
        EXPECT_EQ(WaitForSingleObject(watcher, 0), WAIT_OBJECT_0);
        lock.Reset();
        EXPECT_EQ(WaitForSingleObject(watcher, 0), WAIT_TIMEOUT);
    }
    EXPECT_EQ(WaitForSingleObject(watcher, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(watcher, 0), WAIT_OBJECT_0) << "manual reset";
    // Attach sets the old event and resets the adopted one.
    CNamedEventLock lock(L"Events.Old");
    HANDLE old = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Events.Old");
    HANDLE adopted = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    HANDLE adoptedView = nullptr;
    // The event has no name to open, so a duplicate handle lets the test watch it while the lock
    // owns the original.
    DuplicateHandle(nullptr, adopted, nullptr, &adoptedView, 0, FALSE, DUPLICATE_SAME_ACCESS);
    lock.Attach(adopted);
    EXPECT_EQ(WaitForSingleObject(old, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(adoptedView, 0), WAIT_TIMEOUT);
    HANDLE back = lock.Detach();
    EXPECT_EQ(back, adopted);
    EXPECT_EQ(WaitForSingleObject(adoptedView, 0), WAIT_OBJECT_0) << "detach sets";
    for (HANDLE h : {watcher, old, back, adoptedView})
        CloseHandle(h);
}

TEST(NamedEvents, WaitReturnsAtOnceWithoutAnEventAndOtherwiseWaits) {
    CNamedEventWait none(L"Events.Nobody", INFINITE); // returns: nothing to wait for
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, L"KRXContinueEvent");
    { CNamedEventWait limited(L"KRXContinueEvent", 50); } // its limit passes
    std::atomic<bool> back{false};
    std::thread waiter([&] {
        CNamedEventWait wait(L"KRXContinueEvent", 600000);
        back = true;
    });
    Pause();
    EXPECT_FALSE(back.load());
    SetEvent(e);
    waiter.join();
    EXPECT_TRUE(back.load());
    CloseHandle(e);
}

TEST(NamedMutexes, LockWaitsStoresTheResultAndReleases) {
    DWORD result = 12345;
    { CNamedMutexLock missing(L"Mutex.None", 0, &result); }
    EXPECT_EQ(result, 12345u) << "no mutex: nothing stored";

    HANDLE m = CreateMutexW(nullptr, FALSE, L"Mutex.Named");
    LONG handlesBefore = platform::KernelObjectHandleCount(m);
    {
        CNamedMutexLock byName(L"Mutex.Named", 1000, &result);
        EXPECT_EQ(result, WAIT_OBJECT_0);
        EXPECT_EQ(platform::KernelObjectHandleCount(m), handlesBefore + 1);
        // A mutex can be taken again by the thread that owns it, so only another thread can find
        // it busy.
        std::thread([&] {
            DWORD other = 0;
            CNamedMutexLock busy(m, 0, &other);
            EXPECT_EQ(other, WAIT_TIMEOUT); // its release then fails and is ignored
        }).join();
    }
    EXPECT_EQ(platform::KernelObjectHandleCount(m), handlesBefore) << "the opened handle is closed";
    std::thread([&] {
        DWORD other = 0;
        { CNamedMutexLock byHandle(m, 0, &other); }
        EXPECT_EQ(other, WAIT_OBJECT_0);
    }).join();
    // Had the ended thread kept the mutex, this wait would report WAIT_ABANDONED instead.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0) << "released, not abandoned";
    ReleaseMutex(m);
    CloseHandle(m);
}

TEST(CriticalSectionLocks, ScopedExclusion) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    {
        CCriticalSectionLock lock(cs);
        CCriticalSectionLock again(&cs); // re-entrant on one thread
        std::thread([&] { EXPECT_FALSE(TryEnterCriticalSection(&cs)); }).join();
    }
    std::thread([&] {
        EXPECT_TRUE(TryEnterCriticalSection(&cs));
        LeaveCriticalSection(&cs);
    }).join();
    DeleteCriticalSection(&cs);
}

} // namespace
