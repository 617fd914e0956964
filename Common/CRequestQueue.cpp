#include "Common/CRequestQueue.h"

#include "Common/CFileLogWorkerThread.h"

#include "platform/base/Handle.h"
#include "platform/base/Time.h"
#include "platform/base/WinError.h"
#include "platform/kernel/Sync.h"
#include "platform/kernel/Thread.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <sched.h>
#include <string>
#include <thread>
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
constexpr unsigned kSpareBlocks = 2;
// A thread looks for its slot this near its id's place.
constexpr size_t kNearSlots = 4;
// A slot found empty this long is let go.
constexpr DWORD kIdleSlotMilliseconds = 2000;

enum ItemKind : uint32_t { kJobItem = 0, kLineItem = 1 };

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

} // namespace

struct CRequestQueue::Block {
    Block* next;
    size_t begin; // the first item not yet taken
    size_t used;
    size_t capacity;

    char* Data() { return reinterpret_cast<char*>(this + 1); }

    static Block* Make(size_t capacity) {
        Block* block = static_cast<Block*>(::operator new(sizeof(Block) + capacity));
        block->next = nullptr;
        block->begin = block->used = 0;
        block->capacity = capacity;
        return block;
    }
    static void Free(Block* block) { ::operator delete(block); }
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

struct alignas(64) CRequestQueue::ThreadItems {
    PushLock lock;
    std::atomic<DWORD> thread{0}; // the owner, 0 while free (released under lock)
    Block* first = nullptr;       // (under lock)
    Block* last = nullptr;        // the block pushes fill (under lock)
    Block* spare = nullptr;       // emptied blocks for reuse (under lock)
    unsigned spareCount = 0;
    DWORD idleSince = 0; // the queue's thread's: when it last found the slot empty

    ~ThreadItems() {
        DropItems(first);
        FreeBlocks(first);
        FreeBlocks(spare);
    }
    // Gives emptied blocks back, keeping a few (under lock).
    Block* Keep(Block* blocks) {
        Block* unkept = nullptr;
        while (blocks) {
            Block* next = blocks->next;
            if (spareCount < kSpareBlocks && blocks->capacity == kBlockBytes) {
                blocks->next = spare;
                spare = blocks;
                ++spareCount;
            } else {
                blocks->next = unkept;
                unkept = blocks;
            }
            blocks = next;
        }
        return unkept;
    }
};

struct CRequestQueue::Taken {
    ThreadItems* items;
    Block* blocks;
};

CRequestQueue::CRequestQueue()
    : m_slots(new ThreadItems[kThreadSlots + 1]), m_started(false), m_stopSignal(false), m_queued(false),
      m_waiting(false), m_wake(false), m_thread(nullptr), m_threadId(0), m_stopping(false), m_stopTick(0) {
    for (std::atomic<unsigned long long>& word : m_claimed)
        word.store(0);
}

CRequestQueue::~CRequestQueue() {
    Stop();
}

void CRequestQueue::FreeBlocks(Block* blocks) {
    while (blocks) {
        Block* next = blocks->next;
        Block::Free(blocks);
        blocks = next;
    }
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

CRequestQueue::ThreadItems& CRequestQueue::ItemsOfThisThread() {
    DWORD self = GetCurrentThreadId();
    size_t home = self % kThreadSlots;
    for (size_t probe = 0; probe < kNearSlots; ++probe) {
        ThreadItems& items = m_slots[(home + probe) % kThreadSlots];
        if (items.thread.load(std::memory_order_relaxed) == self)
            return items;
    }
    std::lock_guard<std::mutex> threads(m_threadsLock);
    for (size_t probe = 0; probe < kNearSlots; ++probe) {
        size_t slot = (home + probe) % kThreadSlots;
        ThreadItems& items = m_slots[slot];
        DWORD free = 0;
        if (items.thread.load() == self || items.thread.compare_exchange_strong(free, self)) {
            MarkClaimed(slot, true);
            return items;
        }
    }
    return m_slots[kSharedSlot];
}

bool CRequestQueue::Append(unsigned kind, const void* bytes, size_t size) {
    size_t itemSize = ItemSize(size);
    if (itemSize > UINT32_MAX)
        return false;
    DWORD self = GetCurrentThreadId();
    ThreadItems* items = &ItemsOfThisThread();
    Block* fresh = nullptr; // made outside the lock when no block had room
    for (;;) {
        bool placed = false, lost = false;
        {
            std::lock_guard<PushLock> guard(items->lock);
            if (!m_started.load())
                break;
            // The queue's thread may have let an idle slot go after this thread found it.
            lost = items != &m_slots[kSharedSlot] && items->thread.load(std::memory_order_relaxed) != self;
            Block* block = lost ? nullptr : items->last;
            if (!lost && (!block || block->capacity - block->used < itemSize)) {
                block = nullptr;
                if (fresh) {
                    block = fresh;
                    fresh = nullptr;
                } else if (items->spare && itemSize <= kBlockBytes) {
                    block = items->spare;
                    items->spare = block->next;
                    --items->spareCount;
                    block->next = nullptr;
                    block->begin = block->used = 0;
                }
                if (block) {
                    (items->last ? items->last->next : items->first) = block;
                    items->last = block;
                }
            }
            if (block) {
                char* at = block->Data() + block->used;
                ItemHeader header{static_cast<uint32_t>(itemSize), kind};
                std::memcpy(at, &header, sizeof header);
                std::memcpy(at + sizeof header, bytes, size);
                block->used += itemSize;
                // Under the lock, so that a stop that has passed it sees the item queued.
                if (!m_queued.load(std::memory_order_relaxed))
                    m_queued.store(true);
                placed = true;
            }
        }
        if (placed) {
            if (fresh)
                Block::Free(fresh);
            // Only a sleeping thread needs waking; a busy one takes the item with
            // everything else queued.
            if (m_waiting.load() && m_waiting.exchange(false))
                WakeThread();
            return true;
        }
        if (lost)
            items = &ItemsOfThisThread();
        else
            fresh = Block::Make(itemSize > kBlockBytes ? itemSize : kBlockBytes);
    }
    if (fresh)
        Block::Free(fresh);
    return false;
}

bool CRequestQueue::Push(IRequest* job) {
    if (!job)
        return false;
    if (!Append(kJobItem, &job, sizeof job)) {
        delete job;
        return false;
    }
    return true;
}

bool CRequestQueue::PushLine(const void* record, size_t size) {
    return Append(kLineItem, record, size);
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
            ThreadItems& items = m_slots[i == 0 ? kSharedSlot : i - 1];
            std::lock_guard<PushLock> guard(items.lock);
            Block* block = items.first;
            while (block && block->begin == block->used && block != items.last) {
                items.first = block->next;
                Block::Free(block);
                block = items.first;
            }
            if (!block || block->begin == block->used)
                continue;
            char* at = block->Data() + block->begin;
            ItemHeader header;
            std::memcpy(&header, at, sizeof header);
            if (header.kind == kJobItem)
                std::memcpy(&job, at + sizeof header, sizeof job);
            else
                record.assign(at + sizeof header, header.size - sizeof header);
            block->begin += header.size;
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

bool CRequestQueue::WaitForWork(size_t lastBatch) {
    if (m_queued.load()) {
        // A small batch means the loggers are slower than this thread: taking their
        // locks for every line or two would pull their cache lines away from them each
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
        if (m_stopSignal.load())
            return m_queued.load(); // a push that a stop let in is in m_queued by now
        // Nothing came: the file is let go before the thread sleeps.
        CFileLogWorkerThread::FlushLines();
        m_waiting.store(true);
        if (m_queued.load() || m_stopSignal.load()) {
            m_waiting.store(false);
            continue;
        }
        std::unique_lock<std::mutex> sleep(m_sleepLock);
        m_work.wait(sleep, [this] { return m_wake; });
        m_wake = false;
    }
}

size_t CRequestQueue::RunQueued() {
    // Cleared before the threads' items are taken: whatever comes after one was taken
    // sets it again for the next batch.
    m_queued.store(false);
    m_taken.clear();
    DWORD now = GetTickCount();
    auto take = [&](size_t slot) {
        ThreadItems& items = m_slots[slot];
        std::lock_guard<PushLock> guard(items.lock);
        if (items.first) {
            m_taken.push_back(Taken{&items, items.first});
            items.first = items.last = nullptr;
            items.idleSince = 0;
        } else if (slot != kSharedSlot) {
            // A slot whose thread stopped pushing (or ended) is let go after a while,
            // with its blocks; the thread gets one again at its next push.
            if (!items.idleSince)
                items.idleSince = now ? now : 1;
            else if (now - items.idleSince > kIdleSlotMilliseconds) {
                // The mark goes first: a claim that follows the release marks it again.
                MarkClaimed(slot, false);
                items.thread.store(0);
                FreeBlocks(items.spare);
                items.spare = nullptr;
                items.spareCount = 0;
                items.idleSince = 0;
            }
        }
    };
    take(kSharedSlot);
    for (size_t word = 0; word < kThreadSlots / 64; ++word)
        for (unsigned long long bits = m_claimed[word].load(); bits; bits &= bits - 1)
            take(word * 64 + static_cast<size_t>(__builtin_ctzll(bits)));
    size_t bytes = 0;
    for (Taken& taken : m_taken) {
        for (Block* block = taken.blocks; block; block = block->next)
            bytes += block->used - block->begin;
        RunBlocks(taken.blocks);
        Block* unkept = nullptr;
        {
            std::lock_guard<PushLock> guard(taken.items->lock);
            unkept = taken.items->Keep(taken.blocks);
        }
        FreeBlocks(unkept);
    }
    m_taken.clear();
    return bytes;
}

void CRequestQueue::RunBlocks(Block* blocks) {
    // After a stop the queue still writes what was queued before it, within a bound
    // counted from the stop; what is left after that is deleted unrun. A job that
    // logs while draining (an error line) is refused by the stopped queue.
    for (Block* block = blocks; block; block = block->next) {
        for (size_t at = block->begin; at < block->used;) {
            char* item = block->Data() + at;
            ItemHeader header;
            std::memcpy(&header, item, sizeof header);
            at += header.size;
            bool drop = m_stopping.load() && GetTickCount() - m_stopTick.load() > kDrainMilliseconds;
            if (header.kind == kJobItem) {
                IRequest* job = nullptr;
                std::memcpy(&job, item + sizeof header, sizeof job);
                if (!drop)
                    job->Execute();
                delete job;
            } else if (!drop) {
                CFileLogWorkerThread::WriteRecord(item + sizeof header, header.size - sizeof header);
            }
        }
    }
}

void CRequestQueue::DropItems(Block* blocks) {
    for (Block* block = blocks; block; block = block->next) {
        for (size_t at = block->begin; at < block->used;) {
            ItemHeader header;
            std::memcpy(&header, block->Data() + at, sizeof header);
            if (header.kind == kJobItem) {
                IRequest* job = nullptr;
                std::memcpy(&job, block->Data() + at + sizeof header, sizeof job);
                delete job;
            }
            at += header.size;
        }
        block->begin = block->used;
    }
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
        // From here on pushes are refused. Passing every slot's lock once lets each
        // push under way finish first: the thread drains those too.
        m_started = false;
        for (size_t slot = 0; slot <= kThreadSlots; ++slot) {
            m_slots[slot].lock.lock();
            m_slots[slot].lock.unlock();
        }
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
            Block* left = nullptr;
            {
                std::lock_guard<PushLock> guard(items.lock);
                left = items.first;
                items.first = items.last = nullptr;
            }
            DropItems(left);
            FreeBlocks(left);
        }
        m_queued.store(false);
    }
    CloseHandle(thread);
    m_thread = nullptr;
    m_threadId = 0;
    m_stopping = false;
}
