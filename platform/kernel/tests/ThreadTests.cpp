/*
 * Checks Win32-style threads, waits and pooled work items on a POSIX system. The tests start small
 * thread functions, steer them through events or semaphores passed as the parameter, and read the
 * outcome from waits, exit codes or atomic counters. A zero time-out polls a state that must
 * already hold, while a long one only bounds a hang. The work item tests draw on one shared pool,
 * so they compare its thread count with a lower bound or an earlier reading, not a fixed number.
 */
#include "platform/base/LastError.h"
#include "platform/base/Time.h"
#include "platform/kernel/Sync.h"
#include "platform/kernel/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The parameter carries the number itself rather than an address, and the cast keeps its low 32
// bits.
DWORD WINAPI ReturnParameter(LPVOID p) {
    return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p));
}

DWORD WINAPI WaitThenReturn(LPVOID p) {
    WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
    return 7;
}

DWORD WINAPI CallsExitThread(LPVOID) {
    ExitThread(42);
}

// The code has its top bit set, so it also shows that an exit code comes back as a full unsigned
// 32-bit value.
unsigned __stdcall CallsEndThreadEx(void*) {
    _endthreadex(0xC0000005u);
}

// The target must outlive the thread, and the starter may read it only after waiting for the
// thread to end.
unsigned __stdcall ReturnsTid(void* p) {
    *static_cast<DWORD*>(p) = GetCurrentThreadId();
    return 3;
}

TEST(Threads, ExitCodesAndWaitableHandles) {
    struct Case {
        const char* what;
        // A function pointer rather than a handle, so each thread starts when its row is run and
        // not when the table is built.
        HANDLE (*start)();
        DWORD code;
    } const cases[] = {
        {"returned",
         [] { return CreateThread(nullptr, 0, ReturnParameter, (LPVOID)(uintptr_t)99, 0, nullptr); }, 99},
        {"ExitThread", [] { return CreateThread(nullptr, 0, CallsExitThread, nullptr, 0, nullptr); }, 42},
        {"_endthreadex",
         [] { return (HANDLE)_beginthreadex(nullptr, 0, CallsEndThreadEx, nullptr, 0, nullptr); },
         0xC0000005u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE t = c.start();
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(WaitForSingleObject(t, 60000), WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(t, &code));
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0) << "stays signalled";
        EXPECT_TRUE(CloseHandle(t));
    }
}

TEST(Threads, StillActiveUntilTheEndAndIdsAreKernelIds) {
    // Manual-reset and unset, so the thread stays blocked and the checks before SetEvent can't
    // race with its end.
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, WaitThenReturn, go, 0, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());
    EXPECT_EQ(GetThreadId(t), id);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(t, 60000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(t);
    CloseHandle(go);

    DWORD seen = 0;
    unsigned reported = 0;
    // The id arrives twice, from the call in reported and from the thread itself in seen; the wait
    // makes both final before they are compared.
    HANDLE b = (HANDLE)_beginthreadex(nullptr, 0, ReturnsTid, &seen, 0, &reported);
    WaitForSingleObject(b, 60000);
    EXPECT_EQ(seen, reported);
    CloseHandle(b);
    EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(gettid()));
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
}

// Each thread keeps its id once asked; a forked child runs as a new thread and must
// not report the id of the thread that forked it, nor hold a critical section under it.
TEST(Threads, AForkedChildReportsItsOwnThreadId) {
    // Asking before the fork matters: the id is then in the memory the child copies, so a child
    // that merely reused it would fail below.
    DWORD parent = GetCurrentThreadId();
    ASSERT_EQ(parent, static_cast<DWORD>(gettid()));
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    // The section is free at this moment, so the child's copy has no owner to wait for.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool ok = GetCurrentThreadId() == static_cast<DWORD>(gettid()) && GetCurrentThreadId() != parent;
        EnterCriticalSection(&section);
        ok = ok && section.OwningThread == static_cast<DWORD>(gettid());
        LeaveCriticalSection(&section);
        // The child passes its verdict as exit status, since failures recorded in its copy of the
        // test framework would not reach the parent. _exit also skips the exit handlers and
        // buffers inherited from it.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WEXITSTATUS means something only after a normal exit, so a child killed by a signal counts
    // as a failure too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(GetCurrentThreadId(), parent);
    DeleteCriticalSection(&section);
}

TEST(Threads, HandleClosedEarlyStillLetsTheThreadFinish) {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE t = CreateThread(nullptr, 0, WaitThenReturn, go, 0, nullptr);
    HANDLE dup = nullptr;
    DuplicateHandle(GetCurrentProcess(), t, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS);
    CloseHandle(t);
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(dup, 60000), WAIT_OBJECT_0);
    CloseHandle(dup);
    // A thread whose every handle is gone still ends cleanly.
    ResetEvent(go);
    CloseHandle(CreateThread(nullptr, 0, WaitThenReturn, go, 0, nullptr));
    SetEvent(go);
    CloseHandle(go);
}

TEST(Threads, SuspendedUntilResumed) {
    std::atomic<int> ran{0};
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            ++*static_cast<std::atomic<int>*>(p);
            return 0;
        },
        &ran, CREATE_SUSPENDED, nullptr);
    // The 50 ms give a thread that wrongly started at once the time to show itself.
    EXPECT_EQ(WaitForSingleObject(t, 50), WAIT_TIMEOUT);
    EXPECT_EQ(ran.load(), 0);
    // The result is the suspend count before the call: 1 drops to 0, and the thread runs.
    EXPECT_EQ(ResumeThread(t), 1u);
    EXPECT_EQ(WaitForSingleObject(t, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(ran.load(), 1);
    CloseHandle(t);
}

TEST(Threads, BadArgumentsAndPseudoHandles) {
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    DWORD code = 0;
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The handle is valid but names an event, so the kind of object has to be checked as well.
    EXPECT_FALSE(GetExitCodeThread(e, &code));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEvent(GetCurrentThread()));
    EXPECT_TRUE(GetExitCodeThread(GetCurrentThread(), &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));
    EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
    // Whether another thread was ready to run varies, so the result is not judged, only that the
    // call returns.
    EXPECT_TRUE(SwitchToThread() || true);
    CloseHandle(e);
}

TEST(Threads, WaitMixesThreadsWithEvents) {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, L"Threads.Stop");
    HANDLE t = CreateThread(nullptr, 0, WaitThenReturn, go, 0, nullptr);
    // The order fixes the results below: stop is index 0 and t is index 1, so the ended thread is
    // reported as WAIT_OBJECT_0 + 1.
    HANDLE handles[] = {stop, t};
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_TIMEOUT);
    SetEvent(go);
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 60000), WAIT_OBJECT_0 + 1);
    // Waiting for all still times out, because the thread has ended but stop is unset.
    EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 0), WAIT_TIMEOUT);
    SetEvent(stop);
    EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 0), WAIT_OBJECT_0);
    for (HANDLE h : {go, stop, t})
        CloseHandle(h);
}

TEST(Threads, MutexHeldAtThreadEndIsAbandoned) {
    // Created without an owner, so the new thread can take it with a zero time-out; it then
    // returns without releasing it.
    HANDLE m = CreateMutexW(nullptr, FALSE, L"Threads.Mutex");
    HANDLE t = CreateThread(
        nullptr, 0, [](LPVOID p) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(p), 0); }, m, 0,
        nullptr);
    // Signalled only after the mutex was given up.
    HANDLE both[] = {t, m};
    EXPECT_EQ(WaitForSingleObject(t, 60000), WAIT_OBJECT_0);
    // The mutex is index 1, hence the + 1. An abandoned wait still grants ownership, which is why
    // this thread can release it next.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_ABANDONED_0 + 1);
    ReleaseMutex(m);
    CloseHandle(t);
    CloseHandle(m);
}

// ---------------------------------------------------------------- work items

struct Job {
    HANDLE gate;
    HANDLE done;
    std::atomic<int>* count;
};

DWORD WINAPI BlockingJob(LPVOID p) {
    auto* job = static_cast<Job*>(p);
    WaitForSingleObject(job->gate, INFINITE);
    ++*job->count;
    // Released after the count goes up, so whoever has taken the semaphore once per item reads the
    // final count.
    ReleaseSemaphore(job->done, 1, nullptr);
    return 0;
}

TEST(WorkItems, PoolGrowsForLongFunctions) {
    HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateSemaphoreW(nullptr, 0, 100, nullptr);
    std::atomic<int> count{0};
    Job job{gate, done, &count};
    // Every item blocks until the last is queued: they only finish if each got a thread.
    constexpr int kItems = 12;
    for (int i = 0; i < kItems; ++i)
        ASSERT_TRUE(QueueUserWorkItem(BlockingJob, &job, i % 2 ? WT_EXECUTELONGFUNCTION : WT_EXECUTEDEFAULT));
    // A lower bound, as idle threads from earlier items may still be in the pool.
    EXPECT_GE(platform::WorkItemThreadCount(), static_cast<size_t>(kItems));
    SetEvent(gate);
    for (int i = 0; i < kItems; ++i)
        ASSERT_EQ(WaitForSingleObject(done, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(count.load(), kItems);
    CloseHandle(gate);
    CloseHandle(done);
}

// Set expected and all before queueing the first item; after that only runs changes, from many
// threads at once.
struct Tally {
    std::atomic<int> runs{0};
    int expected = 0;
    HANDLE all = nullptr;
};

DWORD WINAPI CountRun(LPVOID p) {
    auto* tally = static_cast<Tally*>(p);
    // Each increment yields a different value, so exactly one run matches expected and sets the
    // event. With 8 producers of 2000 items that is run 16000.
    if (++tally->runs == tally->expected)
        SetEvent(tally->all);
    return 0;
}

TEST(WorkItems, ItemsQueuedFromManyThreadsAtOnceEachRunOnce) {
    // Producers racing each other and the sleeping, waking and finishing workers: every
    // item must find a thread, none may run twice.
    constexpr int kProducers = 8, kEach = 2000;
    Tally tally;
    tally.expected = kProducers * kEach;
    tally.all = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> refused{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                if (!QueueUserWorkItem(CountRun, &tally, 0))
                    ++refused;
                if (i % 500 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1)); // let workers fall asleep
            }
        });
    for (std::thread& t : producers)
        t.join();
    EXPECT_EQ(refused.load(), 0);
    // Well inside the idle threads' 30 s time-out: no item waits for a thread to give up.
    EXPECT_EQ(WaitForSingleObject(tally.all, 20000), WAIT_OBJECT_0) << tally.runs.load();
    // The event fires at run 16000, so a repeated item could still be on its way; the pause lets
    // it push the count past expected.
    Sleep(50);
    EXPECT_EQ(tally.runs.load(), tally.expected);
    CloseHandle(tally.all);
}

DWORD WINAPI SignalDone(LPVOID p) {
    SetEvent(static_cast<HANDLE>(p));
    return 0;
}

TEST(WorkItems, HeldWakesQueueAtOnceAndRunOnceTheOutermostHoldEnds) {
    // Auto-reset, so the first wait uses up the signal and the later ones see only the second
    // item.
    HANDLE ran = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // An idle thread that sleeps: only a wake (or the hold's end) sends it to the item.
    ASSERT_TRUE(QueueUserWorkItem(SignalDone, ran, 0));
    ASSERT_EQ(WaitForSingleObject(ran, 60000), WAIT_OBJECT_0);
    // Lets the worker finish its item and go idle before the threads are counted.
    Sleep(200);
    size_t threads = platform::WorkItemThreadCount();
    {
        platform::HeldWorkItemWakes outer;
        {
            platform::HeldWorkItemWakes inner;
            ASSERT_TRUE(QueueUserWorkItem(SignalDone, ran, 0));
        }
        // The inner hold has ended by now, so a time-out shows that only the outermost one
        // releases the wake.
        EXPECT_EQ(WaitForSingleObject(ran, 200), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_EQ(platform::WorkItemThreadCount(), threads) << "an idle thread was there for it";
    }
    EXPECT_EQ(WaitForSingleObject(ran, 60000), WAIT_OBJECT_0);
    CloseHandle(ran);
}

TEST(WorkItems, RefusalHookAndBadArguments) {
    // Created signalled, so an accepted BlockingJob passes the gate without waiting.
    HANDLE gate = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    HANDLE done = CreateSemaphoreW(nullptr, 0, 100, nullptr);
    std::atomic<int> count{0};
    Job job{gate, done, &count};
    // The next two requests are refused and the third goes through, whichever flags they carry.
    platform::RefuseWorkItems(2);
    // Cleared first, so a non-zero value afterwards must come from the refusal.
    SetLastError(0);
    EXPECT_FALSE(QueueUserWorkItem(BlockingJob, &job, WT_EXECUTELONGFUNCTION));
    EXPECT_NE(GetLastError(), 0u);
    EXPECT_FALSE(QueueUserWorkItem(BlockingJob, &job, WT_EXECUTEDEFAULT));
    EXPECT_TRUE(QueueUserWorkItem(BlockingJob, &job, WT_EXECUTEDEFAULT));
    EXPECT_EQ(WaitForSingleObject(done, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(count.load(), 1) << "refused items never run";
    // The refusals are used up by now, so this failure is due to the null function.
    EXPECT_FALSE(QueueUserWorkItem(nullptr, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(gate);
    CloseHandle(done);
}

} // namespace
