// The single-thread job queue every module's logger owns: jobs and log lines pushed
// from any thread run one after another on the queue's own thread, each thread's in
// the order it pushed them.
//
// A caller may rely on: Push never waits for a running job (a thread's lock guards
// only the bytes it queued); Stop ends the thread before anything the thread uses is
// released; what is pushed before Stop is run, for at most kDrainMilliseconds from
// the stop, and only what is left after that is deleted unrun. A log line is not a
// job object of its own: its bytes are copied into blocks the queue keeps and reuses
// (PushLine), so that a line costs neither an allocation nor a free. Each pushing
// thread has blocks of its own, so that threads logging at the same time neither
// wait for each other nor pull one cache line between them with every line; the
// queue's thread takes everything queued at once, thread after thread, so the items
// of two threads that push at the same moment may run in either order. The log lines
// taken are written together once the queue runs empty (CFileLogWorkerThread).
#pragma once

#include "Common/IRequest.h"

#include "platform/base/WinTypes.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

class CRequestQueue {
public:
    // How long a stop keeps running queued jobs before it drops the rest.
    static constexpr DWORD kDrainMilliseconds = 2000;

    CRequestQueue();
    virtual ~CRequestQueue();
    CRequestQueue(const CRequestQueue&) = delete;
    CRequestQueue& operator=(const CRequestQueue&) = delete;

    void Start();
    // Takes ownership of the job. A queue that does not run deletes the job at once
    // and returns false.
    bool Push(IRequest* job);
    // Queues a copy of a line record (CFileLogWorkerThread's layout, at most 4 GB),
    // run by CFileLogWorkerThread::WriteRecord in its turn. False, with nothing
    // queued, when the queue does not run.
    bool PushLine(const void* record, size_t size);
    // The oldest job, removed from the queue, or null; a line record in front is
    // handed out as the job that writes it.
    IRequest* Pop();
    void Stop();
    bool IsStarted() const { return m_started.load(); }

    static DWORD WINAPI ThreadProc(LPVOID queue);

private:
    struct Block;
    // A spin lock: a push holds it only for a copy of a few hundred bytes, and only the
    // queue's thread, once per batch, ever takes it beside the pushing thread.
    class PushLock {
    public:
        void lock();
        void unlock() { m_held.store(false, std::memory_order_release); }

    private:
        std::atomic<bool> m_held{false};
    };
    struct ThreadItems;
    struct Taken;

    // Threads get slots by their id rather than through thread-local storage: every
    // module carries this code, and thread-local storage in loaded modules is what
    // leak checkers scan least reliably. A thread that finds no slot near its id's
    // place shares the last one with others in its position; that one is always taken
    // first, so a thread that later gets a slot of its own still keeps its order.
    static constexpr size_t kThreadSlots = 256;
    static constexpr size_t kSharedSlot = kThreadSlots;
    // The calling thread's slot, claimed at its first push.
    ThreadItems& ItemsOfThisThread();
    void MarkClaimed(size_t slot, bool claimed);
    // Copies one item (a job pointer or a line record) behind the thread's last one.
    bool Append(unsigned kind, const void* bytes, size_t size);
    // Runs everything queued; the bytes it took.
    size_t RunQueued();
    // Waits until something is queued or a stop asks the thread to end; false for the
    // end. The size of the batch before paces the thread.
    bool WaitForWork(size_t lastBatch);
    // Looks for work without a lock, yielding between looks, at most the given times.
    bool LookForWork(int looks) const;
    void WakeThread();
    // Runs or drops the items of the blocks from the first one's start.
    void RunBlocks(Block* blocks);
    static void DropItems(Block* blocks);
    static void FreeBlocks(Block* blocks);

    std::unique_ptr<ThreadItems[]> m_slots; // kThreadSlots + the shared one
    std::mutex m_threadsLock;               // claims of slots, and Stop's barrier
    std::atomic<unsigned long long> m_claimed[kThreadSlots / 64];
    std::vector<Taken> m_taken;     // the queue's thread's batch, kept for its capacity
    std::atomic<bool> m_started;    // pushes are taken
    std::atomic<bool> m_stopSignal; // the thread is to end once it has drained
    // Something is queued: set by a push under its thread's lock, cleared by the queue's
    // thread before it takes a batch. On a cache line of its own, as the queue's thread
    // looks at it while it waits for work; written once per batch, not per item.
    alignas(64) std::atomic<bool> m_queued;
    alignas(64) std::atomic<bool> m_waiting; // the queue's thread sleeps or is about to
    alignas(64) std::mutex m_sleepLock;      // with m_wake: the thread's sleep
    std::condition_variable m_work;
    bool m_wake;          // (under m_sleepLock)
    std::mutex m_control; // Start and Stop one at a time
    HANDLE m_thread;
    DWORD m_threadId;
    std::atomic<bool> m_stopping;
    std::atomic<DWORD> m_stopTick;
};
