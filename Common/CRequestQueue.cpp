#include "Common/CRequestQueue.h"

#include "platform/base/Handle.h"
#include "platform/base/Time.h"
#include "platform/base/WinError.h"
#include "platform/kernel/Thread.h"

CRequestQueue::CRequestQueue()
    : m_workEvent(nullptr), m_stopEvent(nullptr), m_thread(nullptr), m_threadId(0), m_started(false),
      m_stopping(false), m_stopTick(0) {
    // The lock lives as long as the queue, so a push racing with a stop never meets a
    // released lock.
    InitializeCriticalSection(&m_lock);
}

CRequestQueue::~CRequestQueue() {
    Stop();
    DeleteCriticalSection(&m_lock);
}

void CRequestQueue::Start() {
    EnterCriticalSection(&m_lock);
    if (m_started.load()) {
        LeaveCriticalSection(&m_lock);
        return;
    }
    m_workEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_stopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (m_workEvent && m_stopEvent)
        m_thread = CreateThread(nullptr, 0, &CRequestQueue::ThreadProc, this, 0, &m_threadId);
    if (!m_thread) {
        if (m_workEvent)
            CloseHandle(m_workEvent);
        if (m_stopEvent)
            CloseHandle(m_stopEvent);
        m_workEvent = m_stopEvent = nullptr;
        LeaveCriticalSection(&m_lock);
        return;
    }
    m_started = true;
    LeaveCriticalSection(&m_lock);
}

bool CRequestQueue::Push(IRequest* job) {
    if (!job)
        return false;
    EnterCriticalSection(&m_lock);
    if (!m_started.load()) {
        LeaveCriticalSection(&m_lock);
        delete job;
        return false;
    }
    m_jobs.push_back(job);
    // Always set: probing the auto-reset event with a wait would consume a wake-up
    // that is still pending, and the job would sit unrun until the next push or stop.
    SetEvent(m_workEvent);
    LeaveCriticalSection(&m_lock);
    return true;
}

IRequest* CRequestQueue::Pop() {
    IRequest* job = nullptr;
    EnterCriticalSection(&m_lock);
    if (!m_jobs.empty()) {
        job = m_jobs.front();
        m_jobs.pop_front();
    }
    LeaveCriticalSection(&m_lock);
    return job;
}

void CRequestQueue::RunQueued() {
    // After a stop the queue still writes what was queued before it, within a bound
    // counted from the stop; what is left after that is deleted unrun. A job that
    // logs while draining (an error line) is refused by the stopped queue.
    while (IRequest* job = Pop()) {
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
    HANDLE events[2] = {queue->m_workEvent, queue->m_stopEvent};
    for (;;) {
        DWORD result = WaitForMultipleObjects(2, events, FALSE, INFINITE);
        if (result == WAIT_OBJECT_0) {
            queue->RunQueued();
        } else if (result == WAIT_OBJECT_0 + 1) {
            queue->RunQueued();
            return 0;
        } else if (result == WAIT_FAILED) {
            // Waiting again would spin; the stop still finds the jobs and deletes them.
            return 1;
        }
    }
}

void CRequestQueue::Stop() {
    EnterCriticalSection(&m_lock);
    if (!m_started.load()) {
        LeaveCriticalSection(&m_lock);
        return;
    }
    // From here on pushes are refused; the thread drains what is queued.
    m_started = false;
    m_stopTick = GetTickCount();
    m_stopping = true;
    LeaveCriticalSection(&m_lock);

    SetEvent(m_stopEvent);
    // The drain bounds itself, so joining is bounded too; the thread must be gone
    // before its events and the jobs' objects are released. A stop from a job of the
    // queue itself cannot wait for its own thread.
    if (GetCurrentThreadId() != m_threadId)
        WaitForSingleObject(m_thread, INFINITE);

    EnterCriticalSection(&m_lock);
    while (!m_jobs.empty()) {
        delete m_jobs.front();
        m_jobs.pop_front();
    }
    LeaveCriticalSection(&m_lock);
    CloseHandle(m_workEvent);
    CloseHandle(m_stopEvent);
    CloseHandle(m_thread);
    m_workEvent = m_stopEvent = m_thread = nullptr;
    m_threadId = 0;
    m_stopping = false;
}
