// Scope-bound wrappers over kernel objects: work-in-flight markers (named semaphores a
// unit of work holds while it runs, probed by the watchdog before a stop), named
// events one side sets when it ends and the other waits for, and critical-section and
// named-mutex guards. None of them reports failures: a create or open that fails
// leaves a null handle and the object does nothing further.
#pragma once

#include "platform/kernel/Sync.h"

// Holder side of a marker: the semaphore stays open while the work runs.
class CNamedSemaphoreLock {
public:
    explicit CNamedSemaphoreLock(LPCWSTR name);
    ~CNamedSemaphoreLock();
    void Attach(HANDLE handle);
    HANDLE Detach();

private:
    CNamedSemaphoreLock(const CNamedSemaphoreLock&) = delete;
    CNamedSemaphoreLock& operator=(const CNamedSemaphoreLock&) = delete;
    void ReleaseOne();
    HANDLE m_hSemaphore;
};

// Watchdog side of a marker: waits until no holder has the marker open any more, or
// the time limit (ms, INFINITE for none) passes, looking every 100 ms.
class CNamedSemaphoreWait {
public:
    explicit CNamedSemaphoreWait(DWORD timeLimit);
    CNamedSemaphoreWait(LPCWSTR name, DWORD timeLimit);
    ~CNamedSemaphoreWait();
    void Attach(HANDLE handle);
    HANDLE Detach();

private:
    CNamedSemaphoreWait(const CNamedSemaphoreWait&) = delete;
    CNamedSemaphoreWait& operator=(const CNamedSemaphoreWait&) = delete;
    void Probe();
    HANDLE m_hSemaphore;
    DWORD m_timeLimit;
};

// Creates (or opens) a manual-reset event and sets it when the lock ends.
class CNamedEventLock {
public:
    CNamedEventLock() : m_hEvent(nullptr) {} // holds nothing until a handle is attached
    explicit CNamedEventLock(LPCWSTR name);
    ~CNamedEventLock();
    void Set();
    void Reset();
    void Attach(HANDLE handle);
    HANDLE Detach();

private:
    CNamedEventLock(const CNamedEventLock&) = delete;
    CNamedEventLock& operator=(const CNamedEventLock&) = delete;
    HANDLE m_hEvent;
};

// Opens an existing event and waits for it with a time limit.
class CNamedEventWait {
public:
    explicit CNamedEventWait(DWORD timeLimit);
    CNamedEventWait(LPCWSTR name, DWORD timeLimit);
    ~CNamedEventWait();
    void Wait();
    void Attach(HANDLE handle);
    HANDLE Detach();

private:
    CNamedEventWait(const CNamedEventWait&) = delete;
    CNamedEventWait& operator=(const CNamedEventWait&) = delete;
    HANDLE m_hEvent;
    DWORD m_timeLimit;
};

class CCriticalSectionLock {
public:
    explicit CCriticalSectionLock(CRITICAL_SECTION& section) : m_section(&section) {
        EnterCriticalSection(m_section);
    }
    explicit CCriticalSectionLock(CRITICAL_SECTION* section) : m_section(section) {
        EnterCriticalSection(m_section);
    }
    ~CCriticalSectionLock() { LeaveCriticalSection(m_section); }

private:
    CCriticalSectionLock(const CCriticalSectionLock&) = delete;
    CCriticalSectionLock& operator=(const CCriticalSectionLock&) = delete;
    CRITICAL_SECTION* m_section;
};

// Waits for a mutex (given, or opened by name) and releases it at the end.
class CNamedMutexLock {
public:
    CNamedMutexLock(HANDLE mutex, DWORD timeLimit, DWORD* result = nullptr);
    CNamedMutexLock(LPCWSTR name, DWORD timeLimit, DWORD* result = nullptr);
    ~CNamedMutexLock();

private:
    CNamedMutexLock(const CNamedMutexLock&) = delete;
    CNamedMutexLock& operator=(const CNamedMutexLock&) = delete;
    HANDLE m_hMutex;
    bool m_opened;
};
