// CThreadPoolEx: runs queued jobs off the caller's thread. A job goes to a system
// work item while at most three of the pool's work items run, else to the pool's
// own FIFO queue served by four threads. Every job runs while it holds the marker
// "KRXTreadPoolEx", which the watchdog probes at service stop.
//
// The pool owns each job passed to Enqueue: it deletes it after Execute, or unrun
// when the job is still queued at Shutdown. A work item the system refuses is run
// on the own queue instead (the caller asked for the job to run).
#pragma once

#include "Common/Helpers/NamedObjects.h"
#include "Common/IRequest.h"

#include "platform/kernel/Sync.h"

#include <deque>

class CThreadPoolEx {
public:
    static constexpr unsigned kAccepted = 0x1111;
    static constexpr unsigned kRefused = 0x2222;
    static constexpr int kThreads = 4;

    CThreadPoolEx();
    virtual ~CThreadPoolEx();
    CThreadPoolEx(const CThreadPoolEx&) = delete;
    CThreadPoolEx& operator=(const CThreadPoolEx&) = delete;

    void Start();
    void Shutdown();
    bool IsBusy();
    unsigned Enqueue(IRequest* job, bool own);

    // The system work items handed out and not finished (for tests).
    LONG RunningCount() const { return m_running; }

private:
    struct WorkItemContext {
        volatile LONG* running;
        IRequest* job;
    };
    static DWORD WINAPI WorkItem(LPVOID context);
    static unsigned __stdcall OwnThread(void* pool);
    void AppendToOwnQueue(IRequest* job);
    void Drain();

    volatile LONG m_running = 0;
    std::deque<IRequest*> m_queue;
    CRITICAL_SECTION m_section;
    HANDLE m_workEvent = nullptr;
    HANDLE m_stopEvent = nullptr;
    HANDLE m_threads[kThreads] = {};
    bool m_started = false;
};

// The marker that every running job holds.
#define KRX_THREAD_POOL_MARKER KRXNamedObjects::kThreadPoolMarker
