#include "Common/CRequestQueue.h"

#include "Common/CFileLogWorkerThread.h"

#include "platform/base/Handle.h"
#include "platform/base/Time.h"
#include "platform/base/WinError.h"
#include "platform/kernel/Sync.h"
#include "platform/kernel/Thread.h"

#include <sched.h>

namespace {

// Before it sleeps, the thread looks for more jobs this many times, yielding between
// looks: a module that logs steadily then feeds it without a wake-up per line.
constexpr int kLooksBeforeSleep = 64;

} // namespace

CRequestQueue::CRequestQueue()
    : m_queued(0), m_waiting(false), m_stopSignal(false), m_thread(nullptr), m_threadId(0), m_started(false),
      m_stopping(false), m_stopTick(0) {}

CRequestQueue::~CRequestQueue() {
    Stop();
}

void CRequestQueue::Start() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_started.load())
        return;
    m_stopSignal = false;
    m_thread = CreateThread(nullptr, 0, &CRequestQueue::ThreadProc, this, 0, &m_threadId);
    if (!m_thread)
        return;
    m_started = true;
}

bool CRequestQueue::Push(IRequest* job) {
    if (!job)
        return false;
    std::unique_lock<std::mutex> guard(m_lock);
    if (!m_started.load()) {
        guard.unlock();
        delete job;
        return false;
    }
    m_jobs.push_back(job);
    m_queued.store(m_jobs.size(), std::memory_order_release);
    // Only a sleeping thread needs waking; a busy one takes the job with its next batch.
    if (m_waiting) {
        m_waiting = false;
        m_work.notify_one();
    }
    return true;
}

IRequest* CRequestQueue::Pop() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_jobs.empty())
        return nullptr;
    IRequest* job = m_jobs.front();
    m_jobs.pop_front();
    m_queued.store(m_jobs.size(), std::memory_order_release);
    return job;
}

bool CRequestQueue::WaitForWork() {
    // The lines collected go out as soon as nothing else waits, so a reader of the log
    // sees them at once; the file stays open in case more come right after.
    if (m_queued.load(std::memory_order_acquire) == 0)
        CFileLogWorkerThread::WriteLines();
    for (int look = 0; look < kLooksBeforeSleep && m_queued.load(std::memory_order_acquire) == 0; ++look)
        sched_yield();
    std::unique_lock<std::mutex> guard(m_lock);
    while (m_jobs.empty() && !m_stopSignal) {
        // Nothing came: the file is let go before the thread sleeps.
        guard.unlock();
        CFileLogWorkerThread::FlushLines();
        guard.lock();
        if (!m_jobs.empty() || m_stopSignal)
            break;
        m_waiting = true;
        m_work.wait(guard, [this] { return !m_waiting || m_stopSignal; });
        m_waiting = false;
    }
    return !m_jobs.empty() || !m_stopSignal;
}

void CRequestQueue::RunQueued() {
    // After a stop the queue still writes what was queued before it, within a bound
    // counted from the stop; what is left after that is deleted unrun. A job that
    // logs while draining (an error line) is refused by the stopped queue.
    // Everything queued is taken at once, so the lock is taken once per batch.
    std::deque<IRequest*> batch;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        batch.swap(m_jobs);
        m_queued.store(0, std::memory_order_release);
    }
    for (IRequest* job : batch) {
        if (m_stopping.load() && GetTickCount() - m_stopTick.load() > kDrainMilliseconds) {
            delete job;
            continue;
        }
        job->Execute();
        delete job;
    }
}

DWORD WINAPI CRequestQueue::ThreadProc(LPVOID parameter) {
    CRequestQueue* queue = static_cast<CRequestQueue*>(parameter);
    CFileLogWorkerThread::LineBatch lines;
    while (queue->WaitForWork())
        queue->RunQueued();
    CFileLogWorkerThread::FlushLines();
    return 0;
}

void CRequestQueue::Stop() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_started.load())
            return;
        // From here on pushes are refused; the thread drains what is queued.
        m_started = false;
        m_stopTick = GetTickCount();
        m_stopping = true;
        m_stopSignal = true;
        m_work.notify_one();
    }
    // The drain bounds itself, so joining is bounded too; the thread must be gone
    // before the jobs' objects are released. A stop from a job of the queue itself
    // cannot wait for its own thread.
    if (GetCurrentThreadId() != m_threadId)
        WaitForSingleObject(m_thread, INFINITE);

    std::deque<IRequest*> left;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        left.swap(m_jobs);
        m_queued.store(0, std::memory_order_release);
    }
    for (IRequest* job : left)
        delete job;
    CloseHandle(m_thread);
    m_thread = nullptr;
    m_threadId = 0;
    m_stopping = false;
}
