#include "Common/CRequestQueue.h"

#include "Common/CFileLogWorkerThread.h"

#include "platform/base/Handle.h"
#include "platform/base/Time.h"
#include "platform/base/WinError.h"
#include "platform/kernel/Sync.h"
#include "platform/kernel/Thread.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <linux/membarrier.h>
#include <sched.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Before it writes what it collected, the thread looks for more jobs this many times,
// so that a module logging steadily fills whole batches instead of a write per line
// or two; before it sleeps, it looks this many more times, so that such a module
// feeds it without a wake-up per line.
constexpr int kLooksBeforeWrite = 8;
constexpr int kLooksBeforeSleep = 64;
// After a batch smaller than this, the thread lets the next one gather this long.
constexpr size_t kGatherBytes = 16384;
constexpr int kGatherMicroseconds = 20;

// A thread's items are laid out one after another in blocks of this size (a bigger
// item gets a block of its own); a couple of emptied blocks are kept for its next ones.
constexpr size_t kBlockBytes = 32768;
// A thread keeps this many emptied blocks for its next ones, so that a backlog's
// blocks are reused rather than freed and made again (and their pages faulted in).
constexpr unsigned kSpareBlocks = 4;
// Whether a thread of this process has the id.
bool ThreadExists(DWORD thread) {
    return syscall(SYS_tgkill, getpid(), static_cast<pid_t>(thread), 0) == 0 || errno != ESRCH;
}

// A thread looks for its slot this near its id's place.
constexpr size_t kNearSlots = 4;
// A slot found empty this long gives its spare blocks back, and is let go when its
// thread has ended.
constexpr DWORD kIdleSlotMilliseconds = 2000;

struct ItemHeader {
    uint32_t size; // the whole item, header included, a multiple of 8
    uint32_t kind;
};

size_t ItemSize(size_t bytes) {
    return (sizeof(ItemHeader) + bytes + 7) & ~size_t(7);
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The two halves of a barrier that orders a push's store before its next load against
// the queue's thread (or a stop) doing the same the other way round. Where the system
// has a process-wide barrier, a push needs only to keep the compiler from reordering,
// and the rare side pays for both.
long ProcessBarrierCall(int command) {
    return syscall(SYS_membarrier, command, 0, 0);
}

bool HasProcessBarrier() {
    static const bool registered = ProcessBarrierCall(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
    return registered;
}

inline void PushSideBarrier() {
    if (HasProcessBarrier())
        std::atomic_signal_fence(std::memory_order_seq_cst);
    else
        std::atomic_thread_fence(std::memory_order_seq_cst);
}

void WaitSideBarrier() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!HasProcessBarrier())
        return;
    if (ProcessBarrierCall(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0)
        return;
    // A forked child may have to register again.
    if (ProcessBarrierCall(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0 &&
        ProcessBarrierCall(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0)
        return;
    // Pushes still only keep their compiler order: their stores reach memory within
    // nanoseconds on their own, so a pause covers them.
    Sleep(1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

} // namespace

struct CRequestQueue::Block {
    // Set by the pushing thread once it has moved on to the next block: the bytes
    // published before it are all the block will hold.
    std::atomic<Block*> next;
    std::atomic<size_t> published; // bytes of whole items
    size_t capacity;
    Block* link; // in a list of emptied blocks

    char* Data() { return reinterpret_cast<char*>(this + 1); }

    static Block* Make(size_t capacity) {
        Block* block = static_cast<Block*>(::operator new(sizeof(Block) + capacity));
        new (&block->next) std::atomic<Block*>(nullptr);
        new (&block->published) std::atomic<size_t>(0);
        block->capacity = capacity;
        block->link = nullptr;
        return block;
    }
    static void Free(Block* block) { ::operator delete(block); }
    static void FreeList(Block* blocks) {
        while (blocks) {
            Block* next = blocks->link;
            Free(blocks);
            blocks = next;
        }
    }
};

struct alignas(64) CRequestQueue::ThreadItems {
    // The pushing thread's (the shared slot's: under sharedLock).
    std::atomic<bool> busy{false}; // a push is under way
    Block* tail = nullptr;         // the block pushes fill
    size_t used = 0;               // bytes written into it
    Block* spare = nullptr;        // emptied blocks for its next ones (through link)
    unsigned spareCount = 0;
    size_t index = 0;
    PushLock sharedLock;

    // The queue's thread's; Pop and Stop take them under consume.
    alignas(64) std::atomic<Block*> returned{nullptr}; // emptied blocks handed back (through link)
    PushLock consume;
    Block* oldest = nullptr; // the first block not yet handed back
    Block* read = nullptr;   // with readAt: the first item not yet taken
    size_t readAt = 0;
    unsigned returnedCount = 0; // handed back since the pushing thread last took them
    DWORD idleSince = 0;        // when the queue's thread first found the slot empty

    void Begin() {
        tail = oldest = read = Block::Make(kBlockBytes);
        used = readAt = 0;
        idleSince = 0;
    }
    // Frees every block (the items in them are dropped already).
    void End() {
        for (Block* block = oldest; block;) {
            Block* next = block->next.load(std::memory_order_relaxed);
            Block::Free(block);
            block = next;
        }
        Block::FreeList(returned.exchange(nullptr));
        Block::FreeList(spare);
        tail = oldest = read = spare = nullptr;
        used = readAt = 0;
        spareCount = returnedCount = 0;
        busy.store(false);
    }
    ~ThreadItems() { End(); }

    // Whether an item lies after the read position (under consume).
    bool HasUnread() const {
        if (!read)
            return false;
        Block* next = read->next.load(std::memory_order_acquire);
        return next || read->published.load(std::memory_order_acquire) != readAt;
    }
    // Moves the read position to the next item, if any, and returns it (under consume).
    char* NextItem() {
        while (read) {
            // next first: once it is set, published is final.
            Block* next = read->next.load(std::memory_order_acquire);
            if (readAt < read->published.load(std::memory_order_acquire))
                return read->Data() + readAt;
            if (!next)
                return nullptr;
            read = next;
            readAt = 0;
        }
        return nullptr;
    }
    // Hands the blocks before the read position back to the pushing thread, a few that
    // it has not taken yet at most (under consume).
    void HandBack() {
        if (!returned.load(std::memory_order_relaxed))
            returnedCount = 0;
        while (oldest != read) {
            Block* block = oldest;
            oldest = block->next.load(std::memory_order_relaxed);
            if (block->capacity != kBlockBytes || returnedCount >= kSpareBlocks) {
                Block::Free(block);
                continue;
            }
            ++returnedCount;
            block->link = returned.load(std::memory_order_relaxed);
            while (!returned.compare_exchange_weak(block->link, block, std::memory_order_release,
                                                   std::memory_order_relaxed)) {
            }
        }
    }
    // A new block for an item of the given size behind the last one (the pushing thread's).
    void Extend(size_t itemSize) {
        Block* fresh = nullptr;
        if (itemSize <= kBlockBytes) {
            if (!spare && returned.load(std::memory_order_relaxed)) {
                for (Block* block = returned.exchange(nullptr, std::memory_order_acquire); block;) {
                    Block* next = block->link;
                    if (spareCount < kSpareBlocks) {
                        block->link = spare;
                        spare = block;
                        ++spareCount;
                    } else {
                        Block::Free(block);
                    }
                    block = next;
                }
            }
            if (spare) {
                fresh = spare;
                spare = fresh->link;
                --spareCount;
                fresh->next.store(nullptr, std::memory_order_relaxed);
                fresh->published.store(0, std::memory_order_relaxed);
            }
        }
        if (!fresh)
            fresh = Block::Make(itemSize > kBlockBytes ? itemSize : kBlockBytes);
        // Published with the link: the queue's thread that sees it sees the block empty.
        tail->next.store(fresh, std::memory_order_release);
        tail = fresh;
        used = 0;
    }
};

void CRequestQueue::PushLock::lock() {
    int spins = 0;
    while (m_held.exchange(true, std::memory_order_acquire)) {
        while (m_held.load(std::memory_order_relaxed)) {
            // The holder may have lost its processor: let it run.
            if (++spins < 100)
                CpuRelax();
            else
                sched_yield();
        }
    }
}

CRequestQueue::CRequestQueue()
    : m_slots(new ThreadItems[kThreadSlots + 1]), m_started(false), m_stopSignal(false), m_queued(false),
      m_waiting(false), m_wake(false), m_thread(nullptr), m_threadId(0), m_stopping(false), m_stopTick(0) {
    for (std::atomic<unsigned long long>& word : m_claimed)
        word.store(0);
    for (std::atomic<DWORD>& owner : m_owners)
        owner.store(0);
    for (size_t slot = 0; slot <= kThreadSlots; ++slot)
        m_slots[slot].index = slot;
    m_slots[kSharedSlot].Begin();
    HasProcessBarrier();
}

CRequestQueue::~CRequestQueue() {
    Stop();
}

void CRequestQueue::Start() {
    std::lock_guard<std::mutex> control(m_control);
    if (m_started.load())
        return;
    m_stopSignal = false;
    {
        std::lock_guard<std::mutex> sleep(m_sleepLock);
        m_wake = false;
    }
    m_thread = CreateThread(nullptr, 0, &CRequestQueue::ThreadProc, this, 0, &m_threadId);
    if (!m_thread)
        return;
    std::lock_guard<std::mutex> threads(m_threadsLock);
    m_started = true;
}

void CRequestQueue::MarkClaimed(size_t slot, bool claimed) {
    unsigned long long bit = 1ull << (slot % 64);
    if (claimed)
        m_claimed[slot / 64].fetch_or(bit);
    else
        m_claimed[slot / 64].fetch_and(~bit);
}

CRequestQueue::ThreadItems& CRequestQueue::ItemsOfThread(DWORD self) {
    size_t home = self % kThreadSlots;
    // The owners sit apart from the slots, so that a thread looking past another's slot
    // does not pull that thread's cache line away from it.
    for (size_t probe = 0; probe < kNearSlots; ++probe) {
        size_t slot = (home + probe) % kThreadSlots;
        if (m_owners[slot].load(std::memory_order_relaxed) == self)
            return m_slots[slot];
    }
    return ClaimSlot(self);
}

CRequestQueue::ThreadItems& CRequestQueue::ClaimSlot(DWORD self) {
    size_t home = self % kThreadSlots;
    std::lock_guard<std::mutex> threads(m_threadsLock);
    for (size_t probe = 0; probe < kNearSlots; ++probe) {
        size_t slot = (home + probe) % kThreadSlots;
        DWORD owner = m_owners[slot].load();
        if (owner == self)
            return m_slots[slot];
        if (owner == 0) {
            m_slots[slot].Begin();
            m_owners[slot].store(self);
            // After the slot's blocks: the queue's thread that sees the mark sees them.
            MarkClaimed(slot, true);
            return m_slots[slot];
        }
    }
    return m_slots[kSharedSlot];
}

char* CRequestQueue::Reserve(unsigned kind, size_t bytes, Reservation& reservation, DWORD self) {
    size_t itemSize = ItemSize(bytes);
    if (itemSize > UINT32_MAX)
        return nullptr;
    if (!self)
        self = GetCurrentThreadId();
    ThreadItems* items = &ItemsOfThread(self);
    for (;;) {
        bool shared = items->index == kSharedSlot;
        if (shared)
            items->sharedLock.lock();
        // Marked busy before the looks below: a stop or a release that changes what they
        // read then waits for this push, or this push sees the change.
        items->busy.store(true, std::memory_order_relaxed);
        PushSideBarrier();
        if (!shared && m_owners[items->index].load(std::memory_order_relaxed) != self) {
            // The queue's thread let the idle slot go after this thread found it.
            items->busy.store(false, std::memory_order_release);
            items = &ClaimSlot(self);
            continue;
        }
        if (!m_started.load(std::memory_order_relaxed)) {
            items->busy.store(false, std::memory_order_release);
            if (shared)
                items->sharedLock.unlock();
            return nullptr;
        }
        break;
    }
    if (items->tail->capacity - items->used < itemSize)
        items->Extend(itemSize);
    reservation.items = items;
    reservation.block = items->tail;
    reservation.at = items->tail->Data() + items->used;
    // The lines ahead were last read by the queue's thread: asking for them now lets
    // their transfer overlap this item's work.
    __builtin_prefetch(reservation.at + 256, 1);
    ItemHeader header{0, kind};
    std::memcpy(reservation.at, &header, sizeof header);
    return reservation.at + sizeof(ItemHeader);
}

void CRequestQueue::Commit(Reservation& reservation, size_t bytes) {
    ThreadItems* items = reservation.items;
    uint32_t itemSize = static_cast<uint32_t>(ItemSize(bytes));
    std::memcpy(reservation.at, &itemSize, sizeof itemSize);
    items->used += itemSize;
    reservation.block->published.store(items->used, std::memory_order_release);
    if (!m_queued.load(std::memory_order_relaxed))
        m_queued.store(true, std::memory_order_relaxed);
    items->busy.store(false, std::memory_order_release);
    if (items->index == kSharedSlot)
        items->sharedLock.unlock();
    // Only a sleeping thread needs waking; a busy one takes the item with everything
    // else queued. The item is published before the look (the queue's thread makes
    // the other half of the barrier before it sleeps).
    PushSideBarrier();
    if (m_waiting.load(std::memory_order_relaxed) && m_waiting.exchange(false))
        WakeThread();
}

bool CRequestQueue::Push(IRequest* job) {
    if (!job)
        return false;
    Reservation reservation;
    char* room = Reserve(kJob, sizeof job, reservation);
    if (!room) {
        delete job;
        return false;
    }
    std::memcpy(room, &job, sizeof job);
    Commit(reservation, sizeof job);
    return true;
}

bool CRequestQueue::PushLine(const void* record, size_t size) {
    return EmplaceLine(size, [&](char* room) {
        std::memcpy(room, record, size);
        return size;
    });
}

void CRequestQueue::WakeThread() {
    {
        std::lock_guard<std::mutex> sleep(m_sleepLock);
        m_wake = true;
    }
    m_work.notify_one();
}

IRequest* CRequestQueue::Pop() {
    // The record is copied out under the lock and made into its job after it.
    std::string record;
    IRequest* job = nullptr;
    {
        std::lock_guard<std::mutex> threads(m_threadsLock);
        for (size_t i = 0; i <= kThreadSlots && !job && record.empty(); ++i) {
            // The shared slot first, as every batch takes it.
            size_t slot = i == 0 ? kSharedSlot : i - 1;
            if (slot != kSharedSlot && !(m_claimed[slot / 64].load() & (1ull << (slot % 64))))
                continue;
            ThreadItems& items = m_slots[slot];
            std::lock_guard<PushLock> guard(items.consume);
            char* at = items.NextItem();
            if (!at)
                continue;
            ItemHeader header;
            std::memcpy(&header, at, sizeof header);
            if (header.kind == kJob)
                std::memcpy(&job, at + sizeof header, sizeof job);
            else
                record.assign(at + sizeof header, header.size - sizeof header);
            items.readAt += header.size;
        }
    }
    if (job)
        return job;
    return record.empty() ? nullptr : CFileLogWorkerThread::FromRecord(record.data(), record.size());
}

bool CRequestQueue::LookForWork(int looks) const {
    for (int look = 0; look < looks; ++look) {
        if (m_queued.load(std::memory_order_relaxed))
            return true;
        sched_yield();
    }
    return m_queued.load(std::memory_order_relaxed);
}

bool CRequestQueue::AnythingPublished() {
    auto unread = [](ThreadItems& items) {
        std::lock_guard<PushLock> guard(items.consume);
        return items.HasUnread();
    };
    if (unread(m_slots[kSharedSlot]))
        return true;
    for (size_t word = 0; word < kThreadSlots / 64; ++word)
        for (unsigned long long bits = m_claimed[word].load(); bits; bits &= bits - 1)
            if (unread(m_slots[word * 64 + static_cast<size_t>(__builtin_ctzll(bits))]))
                return true;
    return false;
}

bool CRequestQueue::WaitForWork(size_t lastBatch) {
    if (m_queued.load()) {
        // A small batch means the loggers are slower than this thread: taking their
        // items for every line or two would pull their cache lines away from them each
        // time, so the lines gather for a moment first.
        if (lastBatch < kGatherBytes)
            std::this_thread::sleep_for(std::chrono::microseconds(kGatherMicroseconds));
        return true;
    }
    // The lines collected go out as soon as nothing more comes, so a reader of the log
    // sees them at once; the file stays open in case more come right after.
    if (!LookForWork(kLooksBeforeWrite)) {
        CFileLogWorkerThread::WriteLines();
        LookForWork(kLooksBeforeSleep);
    }
    for (;;) {
        if (m_queued.load())
            return true;
        // A push that a stop let in has finished before the stop's signal.
        if (m_stopSignal.load())
            return AnythingPublished();
        // Nothing came: the file is let go before the thread sleeps.
        CFileLogWorkerThread::FlushLines();
        m_waiting.store(true);
        // A push sees the flag or its item is seen here: the hint alone may be stale.
        WaitSideBarrier();
        if (AnythingPublished()) {
            m_waiting.store(false);
            return true;
        }
        if (m_stopSignal.load()) {
            m_waiting.store(false);
            continue;
        }
        std::unique_lock<std::mutex> sleep(m_sleepLock);
        m_work.wait(sleep, [this] { return m_wake; });
        m_wake = false;
    }
}

size_t CRequestQueue::RunSlot(ThreadItems& items) {
    // The items published by now are taken under the lock and run after it, so that
    // a job may take as long as it likes while Pop still reaches what follows.
    Block* block = nullptr;
    size_t at = 0;
    Block* endBlock = nullptr;
    size_t endAt = 0;
    {
        std::lock_guard<PushLock> guard(items.consume);
        if (!items.NextItem()) {
            items.HandBack();
            return 0;
        }
        block = items.read;
        at = items.readAt;
        for (;;) {
            Block* next = items.read->next.load(std::memory_order_acquire);
            if (!next)
                break;
            items.read = next;
        }
        items.readAt = items.read->published.load(std::memory_order_acquire);
        endBlock = items.read;
        endAt = items.readAt;
    }
    size_t bytes = 0;
    void* lines = CFileLogWorkerThread::CurrentBatch();
    for (;;) {
        size_t end = block == endBlock ? endAt : block->published.load(std::memory_order_relaxed);
        bytes += end - at;
        while (at < end) {
            char* item = block->Data() + at;
            ItemHeader header;
            std::memcpy(&header, item, sizeof header);
            at += header.size;
            // After a stop the queue still writes what was queued before it, within a
            // bound counted from the stop; what is left after that is deleted unrun. A
            // job that logs while draining (an error line) is refused by the stopped queue.
            bool drop = m_stopping.load(std::memory_order_relaxed) &&
                        GetTickCount() - m_stopTick.load() > kDrainMilliseconds;
            if (header.kind == kJob) {
                IRequest* job = nullptr;
                std::memcpy(&job, item + sizeof header, sizeof job);
                if (!drop)
                    job->Execute();
                delete job;
            } else if (!drop) {
                CFileLogWorkerThread::WriteRecord(item + sizeof header, header.size - sizeof header, lines);
            }
        }
        if (block == endBlock)
            break;
        block = block->next.load(std::memory_order_relaxed);
        at = 0;
    }
    std::lock_guard<PushLock> guard(items.consume);
    items.HandBack();
    return bytes;
}

size_t CRequestQueue::RunQueued() {
    // Cleared before the threads' items are taken: whatever comes after one was taken
    // sets it again for the next batch.
    m_queued.store(false);
    size_t bytes = RunSlot(m_slots[kSharedSlot]);
    DWORD now = GetTickCount();
    bool idle = false;
    for (size_t word = 0; word < kThreadSlots / 64; ++word)
        for (unsigned long long bits = m_claimed[word].load(); bits; bits &= bits - 1) {
            ThreadItems& items = m_slots[word * 64 + static_cast<size_t>(__builtin_ctzll(bits))];
            size_t ran = RunSlot(items);
            bytes += ran;
            if (ran)
                items.idleSince = 0;
            else if (!items.idleSince)
                items.idleSince = now ? now : 1;
            else if (now - items.idleSince > kIdleSlotMilliseconds)
                idle = true;
        }
    if (idle) {
        std::lock_guard<std::mutex> threads(m_threadsLock);
        for (size_t word = 0; word < kThreadSlots / 64; ++word)
            for (unsigned long long bits = m_claimed[word].load(); bits; bits &= bits - 1) {
                size_t slot = word * 64 + static_cast<size_t>(__builtin_ctzll(bits));
                if (m_slots[slot].idleSince && now - m_slots[slot].idleSince > kIdleSlotMilliseconds)
                    ReleaseIdle(slot);
            }
    }
    return bytes;
}

void CRequestQueue::ReleaseIdle(size_t slot) {
    ThreadItems& items = m_slots[slot];
    items.idleSince = 0;
    // An idle thread keeps its slot and the block it fills, not the memory of a burst.
    Block::FreeList(items.returned.exchange(nullptr, std::memory_order_acquire));
    // Only the slot of a thread that has ended is let go, with its blocks (a thread
    // that reuses the id gets one again at its next push): a live thread may be just
    // between finding its slot and marking it busy, where nothing else can see it.
    DWORD owner = m_owners[slot].load();
    if (ThreadExists(owner))
        return;
    m_owners[slot].store(0);
    // A thread that found the slot before the mark went exists now, and a later one
    // finds it gone.
    WaitSideBarrier();
    bool keep = ThreadExists(owner);
    if (!keep) {
        std::lock_guard<PushLock> guard(items.consume);
        keep = items.HasUnread();
    }
    if (keep) {
        m_owners[slot].store(owner);
        return;
    }
    MarkClaimed(slot, false);
    items.End();
}

DWORD WINAPI CRequestQueue::ThreadProc(LPVOID parameter) {
    CRequestQueue* queue = static_cast<CRequestQueue*>(parameter);
    CFileLogWorkerThread::LineBatch lines;
    size_t batch = 0;
    while (queue->WaitForWork(batch))
        batch = queue->RunQueued();
    CFileLogWorkerThread::FlushLines();
    return 0;
}

void CRequestQueue::Stop() {
    std::unique_lock<std::mutex> control(m_control, std::defer_lock);
    // A stop from a job of the queue itself may come while another thread stops it.
    bool ownThread = GetCurrentThreadId() == m_threadId;
    if (!ownThread)
        control.lock();
    {
        std::lock_guard<std::mutex> threads(m_threadsLock);
        if (!m_started.load())
            return;
        // From here on pushes are refused; each push under way finishes first, and the
        // thread drains those too.
        m_started = false;
        WaitSideBarrier();
        for (size_t slot = 0; slot <= kThreadSlots; ++slot)
            while (m_slots[slot].busy.load(std::memory_order_acquire))
                sched_yield();
        m_stopTick = GetTickCount();
        m_stopping = true;
        m_stopSignal = true;
    }
    m_waiting.store(false);
    WakeThread();
    // The drain bounds itself, so joining is bounded too; the thread must be gone
    // before the jobs' objects are released. A stop from a job of the queue itself
    // cannot wait for its own thread.
    HANDLE thread = m_thread;
    if (!ownThread)
        WaitForSingleObject(thread, INFINITE);

    {
        std::lock_guard<std::mutex> threads(m_threadsLock);
        for (size_t slot = 0; slot <= kThreadSlots; ++slot) {
            ThreadItems& items = m_slots[slot];
            std::lock_guard<PushLock> guard(items.consume);
            while (char* at = items.NextItem()) {
                ItemHeader header;
                std::memcpy(&header, at, sizeof header);
                if (header.kind == kJob) {
                    IRequest* job = nullptr;
                    std::memcpy(&job, at + sizeof header, sizeof job);
                    delete job;
                }
                items.readAt += header.size;
            }
        }
        m_queued.store(false);
    }
    CloseHandle(thread);
    m_thread = nullptr;
    m_threadId = 0;
    m_stopping = false;
}
