// The single-thread job queue every module's logger owns: jobs and log lines pushed
// from any thread run one after another on the queue's own thread, each thread's in
// the order it pushed them.
//
// A caller may rely on: Push never waits for a running job (the queue's thread runs
// items it has taken, apart from where pushes go on); Stop ends the thread before anything the thread uses is
// released; what is pushed before Stop is run, for at most kDrainMilliseconds from
// the stop, and only what is left after that is deleted unrun. A log line is not a
// job object of its own: its bytes are laid out in blocks the queue keeps and reuses
// (PushLine, EmplaceLine), so that a line costs neither an allocation nor a free. Each pushing
// thread has blocks of its own, so that threads logging at the same time neither
// wait for each other nor pull one cache line between them with every line; the
// queue's thread takes everything queued at once, thread after thread, so the items
// of two threads that push at the same moment may run in either order. The log lines
// taken are written together once the queue runs empty (CFileLogWorkerThread).
//
// A push takes no lock and makes no atomic read-modify-write (but for the threads
// that share the last slot): the thread writes its item behind its last one and moves
// its block's published end with a plain store.
// What a push must not miss (the queue's thread going to sleep, a stop, its slot
// being let go) is ordered by a barrier the other side makes across the process
// (membarrier), so that cost falls on the rare side.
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
    // Lays out a line record in place: fill(char* room) writes at most bound bytes
    // and returns how many it wrote. False, with fill not called, when the queue does
    // not run. The caller may pass its thread's id, when it has it, to save a look-up.
    template <class Fill> bool EmplaceLine(size_t bound, Fill&& fill, DWORD self = 0) {
        Reservation reservation;
        char* room = Reserve(kLine, bound, reservation, self);
        if (!room)
            return false;
        Commit(reservation, fill(room));
        return true;
    }
    // The oldest job, removed from the queue, or null; a line record in front is
    // handed out as the job that writes it.
    IRequest* Pop();
    void Stop();
    bool IsStarted() const { return m_started.load(); }

    static DWORD WINAPI ThreadProc(LPVOID queue);

private:
    struct Block;
    struct ThreadItems;
    enum Kind : unsigned { kJob = 0, kLine = 1 };
    struct Reservation {
        ThreadItems* items;
        Block* block;
        char* at;
    };
    // A spin lock for the threads that share the last slot, and for the queue's
    // thread's read position, which Pop and Stop also move.
    class PushLock {
    public:
        void lock();
        void unlock() { m_held.store(false, std::memory_order_release); }

    private:
        std::atomic<bool> m_held{false};
    };

    // Threads get slots by their id rather than through thread-local storage: every
    // module carries this code, and thread-local storage in loaded modules is what
    // leak checkers scan least reliably. A thread that finds no slot near its id's
    // place shares the last one with others in its position; that one is always taken
    // first, so a thread that later gets a slot of its own still keeps its order.
    static constexpr size_t kThreadSlots = 256;
    static constexpr size_t kSharedSlot = kThreadSlots;
    // The calling thread's slot, claimed at its first push.
    ThreadItems& ItemsOfThread(DWORD self);
    ThreadItems& ClaimSlot(DWORD self);
    void MarkClaimed(size_t slot, bool claimed);
    // Room for an item behind the thread's last one, or null when the queue does not
    // run; Commit publishes the item (its first bytes, up to the given size).
    char* Reserve(unsigned kind, size_t bytes, Reservation& reservation, DWORD self = 0);
    void Commit(Reservation& reservation, size_t bytes);
    // Runs everything queued; the bytes it ran.
    size_t RunQueued();
    size_t RunSlot(ThreadItems& items);
    // Waits until something is queued or a stop asks the thread to end; false for the
    // end. The size of the batch before paces the thread.
    bool WaitForWork(size_t lastBatch);
    // Looks for work without a lock, yielding between looks, at most the given times.
    bool LookForWork(int looks) const;
    // Whether any slot holds an item not yet taken (after a barrier, exact).
    bool AnythingPublished();
    void WakeThread();
    // Frees the spare blocks of a slot whose thread has not pushed for a while, and lets
    // the slot go once that thread has ended (under m_threadsLock).
    void ReleaseIdle(size_t slot);

    std::unique_ptr<ThreadItems[]> m_slots; // kThreadSlots + the shared one
    // Each slot's thread, 0 while free (changed under m_threadsLock), apart from the
    // slots: read by every push, written once a claim.
    std::atomic<DWORD> m_owners[kThreadSlots];
    std::mutex m_threadsLock; // claims and releases of slots, and Stop's barrier
    std::atomic<unsigned long long> m_claimed[kThreadSlots / 64];
    std::atomic<bool> m_started;    // pushes are taken
    std::atomic<bool> m_stopSignal; // the thread is to end once it has drained
    // A hint that something is queued: set by a push that finds it clear, cleared by
    // the queue's thread before it takes a batch. On a cache line of its own, as the
    // queue's thread looks at it while it waits for work; written once per batch, not
    // per item. The thread never sleeps on the hint alone.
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
