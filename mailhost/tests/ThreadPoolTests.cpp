// CThreadPoolEx: where a job runs (system work item, own queue, inline), order on the
// own queue, shutdown with queued jobs, refused work items, and the marker a
// watchdog probes.
#include "mailhost/ThreadPoolEx.h"

#include "platform/base/Text.h"
#include "platform/base/Time.h"
#include "platform/kernel/Process.h"
#include "platform/kernel/Thread.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

// Kernel objects of this process live in the machine that was current when the first
// of them was made: the logger makes one during static initialisation, before the
// test machine replaces the process's machine. A peer that must see them is pointed
// at that machine.
const std::string g_objectsMachine =
    std::getenv("STRATA_MACHINE") ? std::getenv("STRATA_MACHINE") : "/var/lib/strata";

// A manual-reset gate jobs wait on.
struct Gate {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~Gate() { CloseHandle(event); }
    void Open() { SetEvent(event); }
    void Wait() { WaitForSingleObject(event, INFINITE); }
};

struct Record {
    std::atomic<int> executed{0};
    std::atomic<int> deleted{0};
    std::mutex lock;
    std::vector<int> order;
    std::vector<DWORD> threads;
};

class Job : public IRequest {
public:
    Job(Record& record, int id, std::function<void()> body = {}) : m_record(record), m_id(id), m_body(body) {}
    ~Job() override { ++m_record.deleted; }
    void Execute() override {
        {
            std::lock_guard<std::mutex> guard(m_record.lock);
            m_record.order.push_back(m_id);
            m_record.threads.push_back(GetCurrentThreadId());
        }
        if (m_body)
            m_body();
        ++m_record.executed;
    }

private:
    Record& m_record;
    int m_id;
    std::function<void()> m_body;
};

bool WaitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 3000; ++i) {
        if (condition())
            return true;
        Sleep(10);
    }
    return false;
}

// Four jobs on system work items that wait at the gate: the pool is busy then.
void MakeBusy(CThreadPoolEx& pool, Record& record, Gate& gate) {
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(CThreadPoolEx::kAccepted,
                  pool.Enqueue(new Job(record, 100 + i, [&] { gate.Wait(); }), false));
    ASSERT_TRUE(WaitFor([&] { return pool.RunningCount() == 4 && record.order.size() == 4; }));
    ASSERT_TRUE(pool.IsBusy());
}

TEST(ThreadPool, JobsGoToWorkItemsWhileFewRun) {
    CThreadPoolEx pool;
    pool.Start();
    Record record;
    Gate gate;
    EXPECT_FALSE(pool.IsBusy());
    ASSERT_EQ(CThreadPoolEx::kAccepted,
              pool.Enqueue(new Job(record, 1, [&] { gate.Wait(); }), pool.IsBusy()));
    ASSERT_TRUE(WaitFor([&] { return record.order.size() == 1; }));
    EXPECT_NE(GetCurrentThreadId(), record.threads[0]);
    EXPECT_EQ(1, pool.RunningCount());
    gate.Open();
    ASSERT_TRUE(WaitFor([&] { return record.deleted == 1 && pool.RunningCount() == 0; }));
    pool.Shutdown();
}

TEST(ThreadPool, BusyPoolQueuesOnItsOwnThreadsInArrivalOrder) {
    CThreadPoolEx pool;
    pool.Start();
    Record busy, queued;
    Gate gate, hold;
    MakeBusy(pool, busy, gate);
    // Five jobs queued together: the first four take the four own threads, the fifth
    // waits for one of them.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(CThreadPoolEx::kAccepted,
                  pool.Enqueue(new Job(queued, i, [&] { hold.Wait(); }), pool.IsBusy()));
    ASSERT_TRUE(WaitFor([&] { return queued.order.size() == 4; }));
    {
        std::lock_guard<std::mutex> guard(queued.lock);
        std::vector<int> started = queued.order;
        std::sort(started.begin(), started.end());
        EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), started);
    }
    EXPECT_EQ(4, pool.RunningCount()); // none of them went to a work item
    hold.Open();
    ASSERT_TRUE(WaitFor([&] { return queued.deleted == 5; }));
    EXPECT_EQ(4, queued.order.back());
    gate.Open();
    ASSERT_TRUE(WaitFor([&] { return busy.deleted == 4; }));
    pool.Shutdown();
}

TEST(ThreadPool, BusyPoolRunsANotQueuedJobInline) {
    CThreadPoolEx pool; // not started: work items and the inline road need no start
    Record busy, inlined;
    Gate gate;
    MakeBusy(pool, busy, gate);
    ASSERT_EQ(CThreadPoolEx::kAccepted, pool.Enqueue(new Job(inlined, 1), false));
    ASSERT_EQ(1u, inlined.threads.size());
    EXPECT_EQ(GetCurrentThreadId(), inlined.threads[0]);
    EXPECT_EQ(1, inlined.deleted);
    gate.Open();
    ASSERT_TRUE(WaitFor([&] { return busy.deleted == 4; }));
    pool.Shutdown(); // never started: nothing to do
}

TEST(ThreadPool, ShutdownDeletesQueuedJobsUnrun) {
    CThreadPoolEx pool;
    pool.Start();
    Record running, waiting;
    Gate gate;
    for (int i = 0; i < CThreadPoolEx::kThreads; ++i)
        pool.Enqueue(new Job(running, i, [&] { gate.Wait(); }), true);
    ASSERT_TRUE(WaitFor([&] { return running.order.size() == CThreadPoolEx::kThreads; }));
    pool.Enqueue(new Job(waiting, 9), true);
    std::thread stopper([&] { pool.Shutdown(); });
    ASSERT_TRUE(WaitFor([&] { return waiting.deleted == 1; }));
    EXPECT_EQ(0, waiting.executed);
    gate.Open(); // the running jobs finish before the threads end
    stopper.join();
    EXPECT_EQ(CThreadPoolEx::kThreads, running.executed);
    EXPECT_EQ(CThreadPoolEx::kThreads, running.deleted);
}

TEST(ThreadPool, RefusedWorkItem) {
    struct Case {
        bool started;
        unsigned result;
        int executed;
    } cases[] = {
        {true, CThreadPoolEx::kAccepted, 1}, // runs on the pool's own threads instead
        {false, CThreadPoolEx::kRefused, 0}, // no own threads: deleted unrun
    };
    for (const Case& c : cases) {
        CThreadPoolEx pool;
        if (c.started)
            pool.Start();
        Record record;
        platform::RefuseWorkItems(1);
        EXPECT_EQ(c.result, pool.Enqueue(new Job(record, 1), false));
        ASSERT_TRUE(WaitFor([&] { return record.deleted == 1; }));
        EXPECT_EQ(c.executed, record.executed);
        EXPECT_EQ(0, pool.RunningCount());
        pool.Shutdown();
    }
}

TEST(ThreadPool, WatchdogSeesTheMarkerDrainWhenJobsEnd) {
    CThreadPoolEx pool;
    pool.Start();
    Record record;
    Gate gate;
    pool.Enqueue(new Job(record, 1, [&] { gate.Wait(); }), false);
    pool.Enqueue(new Job(record, 2, [&] { gate.Wait(); }), true);
    ASSERT_TRUE(WaitFor([&] { return record.order.size() == 2; }));
    // A watchdog-like process waits until no job holds the marker.
    std::string peer = testsupport::BinPath("mailhost_testpeer");
    std::string machine = g_objectsMachine;
    char* argv[] = {peer.data(), (char*)"drain", machine.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(0, posix_spawn(&pid, peer.c_str(), nullptr, nullptr, argv, environ));
    // It is still waiting while the jobs run (it probes every 100 ms).
    Sleep(500);
    int status = 0;
    EXPECT_EQ(0, waitpid(pid, &status, WNOHANG));
    gate.Open();
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    pool.Shutdown();
}

} // namespace
