/*
 * Exercises a worker thread that waits out a period and then runs an action if a predicate allows
 * it, either over and over or at most once. Each test sets the period before Start and passes
 * callables, mostly lambdas that capture locals by reference, then follows progress through events
 * and atomic counters. Where a counter is used it is declared before the worker, so it is
 * destroyed after it and a late run cannot reach closed handles. Run counts are compared only once
 * the worker has been stopped or destroyed, because until then a run may still be under way.
 */
#include "Common/Helpers/DeferredAction.h"

#include "platform/base/Time.h"
#include "platform/kernel/Sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

// An owner whose action counts its runs and can be held inside a run.
struct Counter {
    // Atomic because the worker thread increments it while the test thread reads it.
    std::atomic<int> runs{0};
    // Auto-reset, so each successful wait uses up one signal and two waits in a row prove two
    // runs. Signals do not add up: three runs before a wait leave just one.
    HANDLE ran = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);    // set after each run
    // Manual-reset, so it stays set after the first run begins and a late waiter still sees it.
    HANDLE entered = ::CreateEventW(nullptr, TRUE, FALSE, nullptr); // set when a run begins
    // Created signalled, so runs pass straight through until a test resets it.
    HANDLE release = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);  // a run waits for it
    ~Counter() {
        ::CloseHandle(ran);
        ::CloseHandle(entered);
        ::CloseHandle(release);
    }
    HRESULT Run() {
        ::SetEvent(entered);
        ::WaitForSingleObject(release, INFINITE);
        // Counted before the signal, so a test woken by the event already sees this run in the
        // count.
        ++runs;
        ::SetEvent(ran);
        return S_OK;
    }
    // The long default only bounds a hang. Tests pass a short time when they expect no run, and
    // then false is the good result.
    bool WaitRun(DWORD ms = 10000) { return ::WaitForSingleObject(ran, ms) == WAIT_OBJECT_0; }
};

TEST(DeferredAction, PeriodicRunsRepeatedlyUntilStopped) {
    Counter c;
    CDeferredAction<WPSleep> worker;
    worker.period = 1;
    ASSERT_TRUE(worker.Start([] { return true; }, [&] { return c.Run(); }));
    ASSERT_TRUE(c.WaitRun());
    ASSERT_TRUE(c.WaitRun());
    worker.Stop();
    int after = c.runs;
    // A lower bound only, since more runs may fit between the second wait and Stop.
    EXPECT_GE(after, 2);
    EXPECT_FALSE(worker.Running());
    // Stopped: no more runs. A run that ended before the stop may have left its signal.
    ::ResetEvent(c.ran);
    EXPECT_FALSE(c.WaitRun(50));
    EXPECT_EQ(c.runs, after);
}

TEST(DeferredAction, SecondStartIsRefusedAndFirstActionKeepsRunning) {
    Counter first, second;
    CDeferredAction<WPSleep> worker;
    worker.period = 1;
    ASSERT_TRUE(worker.Start([] { return true; }, [&] { return first.Run(); }));
    DWORD id = worker.ThreadId();
    EXPECT_FALSE(worker.Start([] { return true; }, [&] { return second.Run(); }));
    EXPECT_EQ(worker.ThreadId(), id);
    // The first signal may stem from a run before the refused Start. The second can only be set
    // after the first was consumed, so it proves a run after the refusal.
    ASSERT_TRUE(first.WaitRun());
    ASSERT_TRUE(first.WaitRun());
    worker.Stop();
    EXPECT_EQ(second.runs, 0);
}

TEST(DeferredAction, PredicateFalseNeverRunsTheAction) {
    Counter c;
    std::atomic<int> checks{0};
    CDeferredAction<WPSleep> worker;
    worker.period = 0;
    ASSERT_TRUE(worker.Start(
        [&] {
            ++checks;
            return false;
        },
        [&] { return c.Run(); }));
    // Waiting for five checks shows that the thread really is asking, so the zero count below does
    // not merely mean it had not started yet.
    while (checks < 5)
        ::Sleep(1);
    worker.Stop();
    EXPECT_EQ(c.runs, 0);
}

TEST(DeferredAction, StopWithoutStartOrTwiceDoesNothing) {
    CDeferredAction<WPSleep> idle;
    idle.Stop();
    idle.Stop();
    EXPECT_FALSE(idle.Running());
    EXPECT_EQ(idle.ThreadId(), 0u);

    Counter c;
    CDeferredAction<WPSleep> worker;
    // With an endless period no run can slip in before Stop, which makes the zero count exact.
    worker.period = INFINITE;
    ASSERT_TRUE(worker.Start([] { return true; }, [&] { return c.Run(); }));
    worker.Stop();
    worker.Stop();
    EXPECT_EQ(c.runs, 0);
}

TEST(DeferredAction, InfinitePeriodNeverRunsAndStopsPromptly) {
    Counter c;
    {
        // The inner scope destroys the worker before the count is read.
        CDeferredAction<WPSleep> worker;
        worker.period = INFINITE;
        ASSERT_TRUE(worker.Start([] { return true; }, [&] { return c.Run(); }));
    } // destruction stops it
    EXPECT_EQ(c.runs, 0);
}

TEST(DeferredAction, StopDuringARunWaitsForItAndDoesNotRunAgain) {
    Counter c;
    ::ResetEvent(c.release);
    CDeferredAction<WPSleep> worker;
    worker.period = 0;
    ASSERT_TRUE(worker.Start([] { return true; }, [&] { return c.Run(); }));
    // From here the worker is known to be inside Run, blocked on the release event.
    ASSERT_EQ(::WaitForSingleObject(c.entered, 10000), WAIT_OBJECT_0);
    std::atomic<bool> stopped{false};
    // Stop needs its own thread: it blocks until the run ends, and this thread is the one that has
    // to let the run go.
    HANDLE stopper = reinterpret_cast<HANDLE>(::_beginthreadex(
        nullptr, 0,
        [](void* arg) -> unsigned {
            // The new thread owns the pair and deletes it. The worker and the flag it points to
            // live on the test's stack and must outlast the thread.
            auto* pair = static_cast<std::pair<CDeferredAction<WPSleep>*, std::atomic<bool>*>*>(arg);
            pair->first->Stop();
            *pair->second = true;
            delete pair;
            return 0;
        },
        new std::pair<CDeferredAction<WPSleep>*, std::atomic<bool>*>(&worker, &stopped), 0, nullptr));
    ASSERT_NE(stopper, nullptr);
    // The stopper cannot finish while the run is held.
    EXPECT_EQ(::WaitForSingleObject(stopper, 50), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_FALSE(stopped);
    ::SetEvent(c.release);
    ASSERT_EQ(::WaitForSingleObject(stopper, 10000), WAIT_OBJECT_0);
    ::CloseHandle(stopper);
    EXPECT_TRUE(stopped);
    // With a period of 0 a further run would follow at once if Stop let the loop go on.
    EXPECT_EQ(c.runs, 1);
}

TEST(DeferredAction, PeriodChangeTakesEffectAtTheNextWait) {
    Counter c;
    CDeferredAction<WPSleep> worker;
    worker.period = 0;
    // The first run lengthens the period: the wait after it never ends by itself.
    ASSERT_TRUE(worker.Start([] { return true; },
                             [&] {
                                 // Changed on the worker thread before Run signals, so the new
                                 // period is in place by the time the test's first wait returns.
                                 worker.period = INFINITE;
                                 return c.Run();
                             }));
    ASSERT_TRUE(c.WaitRun());
    EXPECT_FALSE(c.WaitRun(50));
    worker.Stop();
    EXPECT_EQ(c.runs, 1);
}

struct OnceCase {
    const char* name;
    DWORD period;
    // True stops the worker right after Start, false waits for the one run first.
    bool stopEarly;
    int expectedRuns;
};

class DeferredActionOnceTest : public ::testing::TestWithParam<OnceCase> {};

TEST_P(DeferredActionOnceTest, RunsAtMostOnce) {
    const OnceCase& tc = GetParam();
    Counter c;
    CDeferredActionOnce worker;
    worker.period = tc.period;
    ASSERT_TRUE(worker.Start([] { return true; }, [&] { return c.Run(); }));
    if (tc.stopEarly) {
        worker.Stop();
    } else {
        ASSERT_TRUE(c.WaitRun());
        // The thread ends by itself; nothing more runs.
        EXPECT_FALSE(c.WaitRun(50));
        // Stop is still valid after the thread has ended by itself.
        worker.Stop();
    }
    EXPECT_EQ(c.runs, tc.expectedRuns);
    EXPECT_FALSE(worker.Running());
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DeferredActionOnceTest,
                         ::testing::Values(OnceCase{"ShortPeriod", 1, false, 1},
                                           OnceCase{"StoppedBeforePeriod", INFINITE, true, 0},
                                           OnceCase{"ZeroPeriod", 0, false, 1}),
                         [](const ::testing::TestParamInfo<OnceCase>& info) { return info.param.name; });

// Destruction releases the bound action through its virtual destructor.
TEST(DeferredAction, DestructionReleasesTheAction) {
    struct Tracker {
        std::shared_ptr<int> token;
        HRESULT operator()() const { return S_OK; }
    };
    auto token = std::make_shared<int>(0);
    {
        CDeferredAction<WPSleep> worker;
        worker.period = INFINITE;
        ASSERT_TRUE(worker.Start([] { return true; }, Tracker{token}));
        // One owner is the local token, the other the copy inside the bound action. The temporary
        // passed to Start is gone by now.
        EXPECT_EQ(token.use_count(), 2);
    }
    EXPECT_EQ(token.use_count(), 1);
}

} // namespace
