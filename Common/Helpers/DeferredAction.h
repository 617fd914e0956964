// An owner's member function run on a worker thread of its own, one period after the
// start: again and again until Stop (CDeferredAction<WPSleep>) or once
// (CDeferredActionOnce). The owner sets `period`, calls Start with a predicate and the
// bound action, and stops the worker (Stop or destruction) before its own data goes.
//
//     CDeferredAction<WPSleep> m_cull;
//     m_cull.period = 60000;
//     m_cull.Start([] { return true; }, [this] { return Cull(); });
//
// The worker takes no lock: an action that shares data guards it itself, and it must
// not let an exception escape (every action here catches, logs and returns an HRESULT).
#pragma once

#include "Common/CFileLogger.h"

#include "platform/base/Handle.h"
#include "platform/base/WinError.h"
#include "platform/base/WinTypes.h"
#include "platform/com/Com.h"
#include "platform/kernel/Sync.h"
#include "platform/kernel/Thread.h"

#include <atomic>
#include <utility>

// The wait policy: sleep on the stop event for a period.
class WPSleep {
public:
    // Milliseconds; read at every wait, so a later write counts from the next wait.
    std::atomic<DWORD> period{500};

protected:
    // True only when the whole period passed; a signal or a failed wait ends the worker.
    bool WaitOn(HANDLE stopEvent) { return ::WaitForSingleObject(stopEvent, period.load()) == WAIT_TIMEOUT; }
};

template <class WaitPolicy> class CDeferredAction;

template <> class CDeferredAction<WPSleep> : public WPSleep {
public:
    class IPredAction {
    public:
        virtual HRESULT Execute() = 0;
        virtual bool Check() = 0;
        virtual ~IPredAction() {}
    };

    template <class Pred, class Action> class CPredAction : public IPredAction {
    public:
        CPredAction(Pred pred, Action action) : m_pred(std::move(pred)), m_action(std::move(action)) {}
        HRESULT Execute() override { return static_cast<HRESULT>(m_action()); }
        bool Check() override { return static_cast<bool>(m_pred()); }

    private:
        Pred m_pred;
        Action m_action;
    };

    CDeferredAction() = default;
    CDeferredAction(const CDeferredAction&) = delete;
    CDeferredAction& operator=(const CDeferredAction&) = delete;

    virtual ~CDeferredAction() {
        if (m_action != nullptr) {
            Stop();
            delete m_action;
            m_action = nullptr;
        }
        if (m_thread != nullptr) {
            ::CloseHandle(m_thread);
            m_thread = nullptr;
        }
        if (m_stopEvent != nullptr) {
            ::CloseHandle(m_stopEvent);
            m_stopEvent = nullptr;
        }
    }

    // False, changing nothing, when an action is already bound (even one whose thread
    // could not start); otherwise binds the action and starts the thread.
    template <class Pred, class Action> bool Start(Pred pred, Action action) {
        if (m_action != nullptr)
            return false;
        m_action = new CPredAction<Pred, Action>(std::move(pred), std::move(action));
        return StartThread();
    }

    bool StartThread() {
        if (m_thread != nullptr)
            return false;
        m_stopEvent = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        unsigned threadId = 0;
        uintptr_t thread = 0;
        if (m_stopEvent != nullptr)
            thread = ::_beginthreadex(nullptr, 0, &CDeferredAction::ThreadProc, this, 0, &threadId);
        CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
        if (thread == 0) {
            if (logger.IsEnabled(1))
                logger.Write(__FILE__, __LINE__, MakeLogMessage() << "Couldn't start worker thread", nullptr);
            if (m_stopEvent != nullptr)
                ::CloseHandle(m_stopEvent);
            m_stopEvent = nullptr;
            return false;
        }
        m_thread = reinterpret_cast<HANDLE>(thread);
        m_threadId = threadId;
        if (logger.IsEnabled(2))
            logger.Write(__FILE__, __LINE__,
                         MakeLogMessage() << "Thread " << static_cast<unsigned>(m_threadId)
                                          << " is created for deferred action servicing",
                         nullptr);
        return true;
    }

    // Blocks until the current run, if any, has ended; the action stays bound.
    void Stop() {
        if (m_thread == nullptr)
            return;
        CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
        if (logger.IsEnabled(2))
            logger.Write(__FILE__, __LINE__,
                         MakeLogMessage() << "Stopping thread " << static_cast<unsigned>(m_threadId),
                         nullptr);
        ::SetEvent(m_stopEvent);
        ::WaitForSingleObject(m_thread, INFINITE);
        ::CloseHandle(m_thread);
        m_thread = nullptr;
        ::CloseHandle(m_stopEvent);
        m_stopEvent = nullptr;
        if (logger.IsEnabled(2))
            logger.Write(__FILE__, __LINE__,
                         MakeLogMessage() << "Thread " << static_cast<unsigned>(m_threadId) << " is stopped",
                         nullptr);
    }

    DWORD ThreadId() const { return m_threadId; }
    bool Running() const { return m_thread != nullptr; }

protected:
    virtual void DoWork() {
        CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
        if (logger.IsEnabled(2))
            logger.Write(__FILE__, __LINE__,
                         MakeLogMessage() << "Started DoWork thread " << static_cast<unsigned>(m_threadId),
                         nullptr);
        while (Wait())
            RunAction();
        if (logger.IsEnabled(2))
            logger.Write(__FILE__, __LINE__,
                         MakeLogMessage() << "Stopped DoWork thread " << static_cast<unsigned>(m_threadId),
                         nullptr);
    }

    virtual void RunAction() {
        if (m_action != nullptr && m_action->Check())
            m_action->Execute();
    }

    virtual bool Wait() { return WaitOn(m_stopEvent); }

private:
    static unsigned __stdcall ThreadProc(void* argument) {
        CDeferredAction* self = static_cast<CDeferredAction*>(argument);
        // The creator stores the same id, perhaps only after this thread's first line.
        self->m_threadId = ::GetCurrentThreadId();
        HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (SUCCEEDED(hr)) {
            self->DoWork();
            ::CoUninitialize();
        } else {
            CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
            if (logger.IsEnabled(3))
                logger.Write(__FILE__, __LINE__,
                             MakeLogMessage()
                                 << "Error in "
                                 << "CDeferredAction<class WPSleep>::ThreadProc"
                                 << ": "
                                 << "Unable to start the deferred action: " << static_cast<int>(hr),
                             nullptr);
        }
        return 0;
    }

    IPredAction* m_action = nullptr;
    HANDLE m_stopEvent = nullptr;
    HANDLE m_thread = nullptr;
    // Written by both the creator and the thread itself (the same value).
    std::atomic<DWORD> m_threadId{0};
};

class CDeferredActionOnce : public CDeferredAction<WPSleep> {
protected:
    void DoWork() override {
        if (Wait())
            RunAction();
    }
};
