/*
 * Runs jobs on one of three routes: the pool's own threads, the system thread pool, or the thread
 * that calls Enqueue. m_running counts jobs given to the system pool, not those of the own queue,
 * which m_section guards. Whichever thread runs a job deletes it after Execute; Shutdown deletes
 * the ones still queued without running them.
 */
#include "mailhost/ThreadPoolEx.h"

#include "Common/NamedSync.h"

#include "platform/kernel/Thread.h"

CThreadPoolEx::CThreadPoolEx() {
    InitializeCriticalSection(&m_section);
}

CThreadPoolEx::~CThreadPoolEx() {
    // Queued jobs are not deleted here: the queue's storage only.
    DeleteCriticalSection(&m_section);
}

void CThreadPoolEx::Start() {
    if (m_started)
        return;
    // Both events must exist before the threads, which copy the handles as they begin. Manual
    // reset lets one signal wake all the own threads.
    m_workEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (HANDLE& thread : m_threads)
        thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, OwnThread, this, 0, nullptr));
    m_started = true;
}

void CThreadPoolEx::Shutdown() {
    if (!m_started)
        return; // a pool that never started has nothing to stop
    {
        CCriticalSectionLock lock(m_section);
        while (!m_queue.empty()) {
            IRequest* job = m_queue.front();
            m_queue.pop_front();
            delete job;
        }
    }
    // A thread in the middle of a job finishes it before it sees this, so the wait below can last
    // as long as that job.
    SetEvent(m_stopEvent);
    for (HANDLE thread : m_threads)
        if (thread)
            WaitForSingleObject(thread, INFINITE);
    for (HANDLE& thread : m_threads) {
        if (thread)
            CloseHandle(thread);
        thread = nullptr;
    }
    CloseHandle(m_workEvent);
    CloseHandle(m_stopEvent);
    m_workEvent = m_stopEvent = nullptr;
    m_started = false;
}

bool CThreadPoolEx::IsBusy() {
    // Exchanging 0 for 0 changes nothing and serves as an atomic read: 3 running jobs give false,
    // 4 give true.
    return InterlockedCompareExchange(&m_running, 0, 0) > 3;
}

void CThreadPoolEx::AppendToOwnQueue(IRequest* job) {
    CCriticalSectionLock lock(m_section);
    m_queue.push_back(job);
    // The zero wait only tests the event and, with manual reset, does not consume it. Drain resets
    // it under the same lock, so the signal for a new job cannot be wiped.
    if (WaitForSingleObject(m_workEvent, 0) == WAIT_TIMEOUT)
        SetEvent(m_workEvent);
}

// The caller gives up the job whatever comes back: after kRefused it is already deleted. Before
// Start, own has no effect and the job takes one of the other routes.
unsigned CThreadPoolEx::Enqueue(IRequest* job, bool own) {
    if (own && m_started) {
        AppendToOwnQueue(job);
        return kAccepted;
    }
    // With 4 jobs already counted the caller runs this one itself, so Enqueue returns only when it
    // is done.
    if (InterlockedCompareExchange(&m_running, 0, 0) > 3) {
        CNamedSemaphoreLock marker(KRX_THREAD_POOL_MARKER);
        job->Execute();
        delete job;
        return kAccepted;
    }
    auto* context = new WorkItemContext{&m_running, job};
    if (!QueueUserWorkItem(WorkItem, context, WT_EXECUTELONGFUNCTION)) {
        delete context;
        // The caller expects the job to run: the own threads take it when they run;
        // without them it is refused, deleted unrun.
        if (m_started) {
            AppendToOwnQueue(job);
            return kAccepted;
        }
        delete job;
        return kRefused;
    }
    InterlockedIncrement(&m_running);
    return kAccepted;
}

DWORD WINAPI CThreadPoolEx::WorkItem(LPVOID argument) {
    auto* context = static_cast<WorkItemContext*>(argument);
    CNamedSemaphoreLock marker(KRX_THREAD_POOL_MARKER);
    context->job->Execute();
    InterlockedDecrement(context->running);
    // Deleting the job may release the last reference to the pool's owner: nothing
    // of the pool is touched after this.
    delete context->job;
    delete context;
    return 0;
}

unsigned __stdcall CThreadPoolEx::OwnThread(void* pool) {
    auto* self = static_cast<CThreadPoolEx*>(pool);
    HANDLE events[2] = {self->m_workEvent, self->m_stopEvent};
    for (;;) {
        DWORD result = WaitForMultipleObjects(2, events, FALSE, INFINITE);
        // When both events are set the lower index is reported, so the queue is drained before the
        // stop is seen.
        if (result == WAIT_OBJECT_0 + 1)
            return 0;
        if (result == WAIT_OBJECT_0)
            self->Drain();
    }
}

void CThreadPoolEx::Drain() {
    CNamedSemaphoreLock marker(KRX_THREAD_POOL_MARKER);
    for (;;) {
        IRequest* job = nullptr;
        {
            CCriticalSectionLock lock(m_section);
            if (m_queue.empty()) {
                ResetEvent(m_workEvent);
                return;
            }
            job = m_queue.front();
            m_queue.pop_front();
        }
        // Runs outside the lock, so other threads can queue and take jobs meanwhile.
        job->Execute();
        delete job;
    }
}
