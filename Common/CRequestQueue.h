// The single-thread job queue every module's logger owns: jobs pushed from any thread
// run one after another, in push order, on the queue's own thread.
//
// A caller may rely on: Push never waits for a running job (the lock guards only the
// list); Stop ends the thread before anything the thread uses is released; jobs still
// queued at Stop are run for at most kDrainMilliseconds and only what is left after
// that is deleted unrun. The thread takes what is queued in batches and is woken only
// when it waits; the log lines of a batch are written together when the queue runs
// empty (CFileLogWorkerThread).
#pragma once

#include "Common/IRequest.h"

#include "platform/base/WinTypes.h"

#include <atomic>
#include <condition_variable>
#include <deque>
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
    IRequest* Pop();
    void Stop();
    bool IsStarted() const { return m_started.load(); }

    static DWORD WINAPI ThreadProc(LPVOID queue);

private:
    void RunQueued();
    // Waits until jobs are queued or a stop asks the thread to end; false for the end.
    bool WaitForWork();

    std::deque<IRequest*> m_jobs;
    std::mutex m_lock;
    std::condition_variable m_work;
    std::atomic<size_t> m_queued; // read without the lock by the thread before it sleeps
    bool m_waiting;               // the thread sleeps on m_work (under m_lock)
    bool m_stopSignal;            // the thread is to end once it has drained (under m_lock)
    HANDLE m_thread;
    DWORD m_threadId;
    std::atomic<bool> m_started;
    std::atomic<bool> m_stopping;
    std::atomic<DWORD> m_stopTick;
};
