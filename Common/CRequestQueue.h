// The single-thread job queue every module's logger owns: jobs and log lines pushed
// from any thread run one after another, in push order, on the queue's own thread.
//
// A caller may rely on: Push never waits for a running job (the lock guards only the
// queued bytes); Stop ends the thread before anything the thread uses is released;
// what is still queued at Stop is run for at most kDrainMilliseconds and only what is
// left after that is deleted unrun. A log line is not a job object of its own: its
// bytes are copied into blocks the queue keeps and reuses (PushLine), so that a line
// costs neither an allocation nor a free, and the thread takes everything queued at
// once. The log lines taken are written together once the queue runs empty
// (CFileLogWorkerThread).
#pragma once

#include "Common/IRequest.h"

#include "platform/base/WinTypes.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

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
    // A spin lock: a push holds it only for a copy of a few hundred bytes, far less
    // than a sleep and a wake-up on a contended mutex would cost.
    class PushLock {
    public:
        void lock();
        void unlock() { m_held.store(false, std::memory_order_release); }

    private:
        std::atomic<bool> m_held{false};
    };

    // Copies one item (a job pointer or a line record) behind the last one, under the lock.
    bool Append(unsigned kind, const void* bytes, size_t size);
    // Runs everything queued; the bytes it took.
    size_t RunQueued();
    // Waits until something is queued or a stop asks the thread to end; false for the
    // end. The size of the batch before paces the thread.
    bool WaitForWork(size_t lastBatch);
    // Looks for work without the lock, yielding between looks, at most the given times.
    bool LookForWork(int looks) const;
    void WakeThread();
    // Runs or drops the items of the blocks from the first one's start and gives the
    // blocks back.
    void RunBlocks(Block* blocks);
    void ReleaseBlocks(Block* blocks);
    static void DropItems(Block* blocks);

    PushLock m_lock;
    Block* m_first;              // the queued items, oldest first (under m_lock)
    Block* m_last;               // the block pushes fill (under m_lock)
    Block* m_spare;              // emptied blocks kept for reuse (under m_lock)
    unsigned m_spareCount;       // (under m_lock)
    bool m_waiting;              // the thread sleeps or is about to (under m_lock)
    bool m_stopSignal;           // the thread is to end once it has drained (under m_lock)
    std::atomic<bool> m_started; // pushes are taken (written under m_lock)
    // Something is queued. The thread looks at it without the lock while it waits for
    // work, so it has a cache line of its own, written once per batch, not per item.
    alignas(64) std::atomic<bool> m_queued;
    alignas(64) std::mutex m_sleepLock; // with m_wake: the thread's sleep
    std::condition_variable m_work;
    bool m_wake;          // (under m_sleepLock)
    std::mutex m_control; // Start and Stop one at a time
    HANDLE m_thread;
    DWORD m_threadId;
    std::atomic<bool> m_stopping;
    std::atomic<DWORD> m_stopTick;
};
