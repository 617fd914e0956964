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

// Items are laid out one after another in blocks of this size (a bigger item gets a
// block of its own); a few emptied blocks are kept for the next lines.
constexpr size_t kBlockBytes = 65536;
constexpr unsigned kSpareBlocks = 8;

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

CRequestQueue::CRequestQueue()
    : m_first(nullptr), m_last(nullptr), m_spare(nullptr), m_spareCount(0), m_waiting(false),
      m_stopSignal(false), m_started(false), m_queued(false), m_wake(false), m_thread(nullptr), m_threadId(0),
      m_stopping(false), m_stopTick(0) {}

CRequestQueue::~CRequestQueue() {
    Stop();
    DropItems(m_first);
    for (Block* block = m_first; block;) {
        Block* next = block->next;
        Block::Free(block);
        block = next;
    }
    for (Block* block = m_spare; block;) {
        Block* next = block->next;
        Block::Free(block);
        block = next;
    }
}

void CRequestQueue::Start() {
    std::lock_guard<std::mutex> control(m_control);
    if (m_started.load())
        return;
    {
        std::lock_guard<PushLock> guard(m_lock);
        m_stopSignal = false;
    }
    {
        std::lock_guard<std::mutex> sleep(m_sleepLock);
        m_wake = false;
    }
    m_thread = CreateThread(nullptr, 0, &CRequestQueue::ThreadProc, this, 0, &m_threadId);
    if (!m_thread)
        return;
    std::lock_guard<PushLock> guard(m_lock);
    m_started = true;
}

bool CRequestQueue::Append(unsigned kind, const void* bytes, size_t size) {
    size_t itemSize = ItemSize(size);
    if (itemSize > UINT32_MAX)
        return false;
    Block* fresh = nullptr; // made outside the lock when no block had room
    for (;;) {
        bool placed = false, wake = false;
        {
            std::lock_guard<PushLock> guard(m_lock);
            if (!m_started.load(std::memory_order_relaxed))
                break;
            Block* block = m_last;
            if (!block || block->capacity - block->used < itemSize) {
                block = nullptr;
                if (fresh) {
                    block = fresh;
                    fresh = nullptr;
                } else if (m_spare && itemSize <= kBlockBytes) {
                    block = m_spare;
                    m_spare = block->next;
                    --m_spareCount;
                    block->next = nullptr;
                    block->begin = block->used = 0;
                }
                if (block) {
                    (m_last ? m_last->next : m_first) = block;
                    m_last = block;
                }
            }
            if (block) {
                char* at = block->Data() + block->used;
                ItemHeader header{static_cast<uint32_t>(itemSize), kind};
                std::memcpy(at, &header, sizeof header);
                std::memcpy(at + sizeof header, bytes, size);
                block->used += itemSize;
                if (!m_queued.load(std::memory_order_relaxed))
                    m_queued.store(true, std::memory_order_relaxed);
                // Only a sleeping thread needs waking; a busy one takes the item with
                // everything else queued.
                wake = m_waiting;
                m_waiting = false;
                placed = true;
            }
        }
        if (placed) {
            if (fresh)
                Block::Free(fresh);
            if (wake)
                WakeThread();
            return true;
        }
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
        std::lock_guard<PushLock> guard(m_lock);
        Block* block = m_first;
        while (block && block->begin == block->used && block != m_last) {
            m_first = block->next;
            Block::Free(block);
            block = m_first;
        }
        if (!block || block->begin == block->used)
            return nullptr;
        char* at = block->Data() + block->begin;
        ItemHeader header;
        std::memcpy(&header, at, sizeof header);
        if (header.kind == kJobItem)
            std::memcpy(&job, at + sizeof header, sizeof job);
        else
            record.assign(at + sizeof header, header.size - sizeof header);
        block->begin += header.size;
        if (block->begin == block->used && block == m_last) {
            block->begin = block->used = 0;
            m_queued.store(false, std::memory_order_relaxed);
        }
    }
    return job ? job : CFileLogWorkerThread::FromRecord(record.data(), record.size());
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
    if (m_queued.load(std::memory_order_relaxed)) {
        // A small batch means the loggers are slower than this thread: taking the lock
        // for every line or two would pull its cache line away from them each time,
        // so the lines gather for a moment first.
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
        {
            std::lock_guard<PushLock> guard(m_lock);
            if (m_queued.load(std::memory_order_relaxed))
                return true;
            if (m_stopSignal)
                return false;
        }
        // Nothing came: the file is let go before the thread sleeps.
        CFileLogWorkerThread::FlushLines();
        {
            std::lock_guard<PushLock> guard(m_lock);
            if (m_queued.load(std::memory_order_relaxed))
                return true;
            if (m_stopSignal)
                return false;
            m_waiting = true;
        }
        std::unique_lock<std::mutex> sleep(m_sleepLock);
        m_work.wait(sleep, [this] { return m_wake; });
        m_wake = false;
    }
}

size_t CRequestQueue::RunQueued() {
    // Everything queued is taken at once, so the lock is taken once per batch.
    Block* blocks = nullptr;
    {
        std::lock_guard<PushLock> guard(m_lock);
        blocks = m_first;
        m_first = m_last = nullptr;
        m_queued.store(false, std::memory_order_relaxed);
    }
    size_t bytes = 0;
    for (Block* block = blocks; block; block = block->next)
        bytes += block->used - block->begin;
    RunBlocks(blocks);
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
    ReleaseBlocks(blocks);
}

void CRequestQueue::ReleaseBlocks(Block* blocks) {
    Block* unkept = nullptr;
    {
        std::lock_guard<PushLock> guard(m_lock);
        while (blocks) {
            Block* next = blocks->next;
            if (m_spareCount < kSpareBlocks && blocks->capacity == kBlockBytes) {
                blocks->next = m_spare;
                m_spare = blocks;
                ++m_spareCount;
            } else {
                blocks->next = unkept;
                unkept = blocks;
            }
            blocks = next;
        }
    }
    while (unkept) {
        Block* next = unkept->next;
        Block::Free(unkept);
        unkept = next;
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
        std::lock_guard<PushLock> guard(m_lock);
        if (!m_started.load())
            return;
        // From here on pushes are refused; the thread drains what is queued.
        m_started = false;
        m_stopTick = GetTickCount();
        m_stopping = true;
        m_stopSignal = true;
        m_waiting = false;
    }
    WakeThread();
    // The drain bounds itself, so joining is bounded too; the thread must be gone
    // before the jobs' objects are released. A stop from a job of the queue itself
    // cannot wait for its own thread.
    HANDLE thread = m_thread;
    if (!ownThread)
        WaitForSingleObject(thread, INFINITE);

    Block* left = nullptr;
    {
        std::lock_guard<PushLock> guard(m_lock);
        left = m_first;
        m_first = m_last = nullptr;
        m_queued.store(false, std::memory_order_relaxed);
    }
    DropItems(left);
    ReleaseBlocks(left);
    CloseHandle(thread);
    m_thread = nullptr;
    m_threadId = 0;
    m_stopping = false;
}
