#include "Common/NamedSync.h"

#include <chrono>
#include <thread>

namespace {
constexpr LONG kMarkerInitialCount = 99999;
constexpr LONG kMarkerMaximumCount = 100000;
constexpr DWORD kProbeStepMs = 100;
} // namespace

// ---------------------------------------------------------------- CNamedSemaphoreLock

CNamedSemaphoreLock::CNamedSemaphoreLock(LPCWSTR name)
    : m_hSemaphore(CreateSemaphoreW(nullptr, kMarkerInitialCount, kMarkerMaximumCount, name)) {}

CNamedSemaphoreLock::~CNamedSemaphoreLock() {
    ReleaseOne();
    if (m_hSemaphore)
        CloseHandle(m_hSemaphore);
}

void CNamedSemaphoreLock::ReleaseOne() {
    // Fails harmlessly once the count is at its maximum.
    if (m_hSemaphore)
        ReleaseSemaphore(m_hSemaphore, 1, nullptr);
}

void CNamedSemaphoreLock::Attach(HANDLE handle) {
    ReleaseOne();
    if (m_hSemaphore)
        CloseHandle(m_hSemaphore);
    m_hSemaphore = handle;
}

HANDLE CNamedSemaphoreLock::Detach() {
    ReleaseOne();
    HANDLE h = m_hSemaphore;
    m_hSemaphore = nullptr;
    return h;
}

// ---------------------------------------------------------------- CNamedSemaphoreWait

CNamedSemaphoreWait::CNamedSemaphoreWait(DWORD timeLimit) : m_hSemaphore(nullptr), m_timeLimit(timeLimit) {}

CNamedSemaphoreWait::CNamedSemaphoreWait(LPCWSTR name, DWORD timeLimit)
    : m_hSemaphore(OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, TRUE, name)), m_timeLimit(timeLimit) {
    Probe();
}

CNamedSemaphoreWait::~CNamedSemaphoreWait() {
    if (m_hSemaphore)
        CloseHandle(m_hSemaphore);
}

void CNamedSemaphoreWait::Attach(HANDLE handle) {
    if (m_hSemaphore)
        CloseHandle(m_hSemaphore);
    m_hSemaphore = handle;
    Probe();
}

HANDLE CNamedSemaphoreWait::Detach() {
    HANDLE h = m_hSemaphore;
    m_hSemaphore = nullptr;
    return h;
}

void CNamedSemaphoreWait::Probe() {
    // The work in flight is the number of handles holders keep open on the marker: a
    // holder opens it when its work starts and closes it when the work ends, and the
    // handles of a holder that dies are closed with it. The probe's own handle is the
    // one left when everything has drained. (The marker's count cannot tell this:
    // nothing ever waits on it, so it says only whether some holder ended.)
    if (!m_hSemaphore)
        return;
    for (DWORD waited = 0;; waited += kProbeStepMs) {
        if (platform::KernelObjectHandleCount(m_hSemaphore) <= 1)
            return;
        if (m_timeLimit != INFINITE && waited >= m_timeLimit)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(kProbeStepMs));
    }
}

// ---------------------------------------------------------------- CNamedEventLock

CNamedEventLock::CNamedEventLock(LPCWSTR name) : m_hEvent(CreateEventW(nullptr, TRUE, FALSE, name)) {}

CNamedEventLock::~CNamedEventLock() {
    if (m_hEvent) {
        SetEvent(m_hEvent);
        CloseHandle(m_hEvent);
    }
}

void CNamedEventLock::Set() {
    if (m_hEvent)
        SetEvent(m_hEvent);
}

void CNamedEventLock::Reset() {
    if (m_hEvent)
        ResetEvent(m_hEvent);
}

void CNamedEventLock::Attach(HANDLE handle) {
    if (m_hEvent) {
        SetEvent(m_hEvent);
        CloseHandle(m_hEvent);
    }
    m_hEvent = handle;
    Reset();
}

HANDLE CNamedEventLock::Detach() {
    Set();
    HANDLE h = m_hEvent;
    m_hEvent = nullptr;
    return h;
}

// ---------------------------------------------------------------- CNamedEventWait

CNamedEventWait::CNamedEventWait(DWORD timeLimit) : m_hEvent(nullptr), m_timeLimit(timeLimit) {}

CNamedEventWait::CNamedEventWait(LPCWSTR name, DWORD timeLimit)
    : m_hEvent(OpenEventW(EVENT_ALL_ACCESS, TRUE, name)), m_timeLimit(timeLimit) {
    Wait();
}

CNamedEventWait::~CNamedEventWait() {
    if (m_hEvent)
        CloseHandle(m_hEvent);
}

void CNamedEventWait::Wait() {
    if (m_hEvent)
        WaitForSingleObject(m_hEvent, m_timeLimit);
}

void CNamedEventWait::Attach(HANDLE handle) {
    if (m_hEvent)
        CloseHandle(m_hEvent);
    m_hEvent = handle;
    Wait();
}

HANDLE CNamedEventWait::Detach() {
    HANDLE h = m_hEvent;
    m_hEvent = nullptr;
    return h;
}

// ---------------------------------------------------------------- CNamedMutexLock

CNamedMutexLock::CNamedMutexLock(HANDLE mutex, DWORD timeLimit, DWORD* result)
    : m_hMutex(mutex), m_opened(false) {
    DWORD r = WaitForSingleObject(m_hMutex, timeLimit);
    if (result)
        *result = r;
}

CNamedMutexLock::CNamedMutexLock(LPCWSTR name, DWORD timeLimit, DWORD* result)
    : m_hMutex(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name)), m_opened(true) {
    if (!m_hMutex)
        return;
    DWORD r = WaitForSingleObject(m_hMutex, timeLimit);
    if (result)
        *result = r;
}

CNamedMutexLock::~CNamedMutexLock() {
    if (!m_hMutex)
        return;
    ReleaseMutex(m_hMutex); // fails, ignored, when the wait did not take it
    if (m_opened)
        CloseHandle(m_hMutex);
}
