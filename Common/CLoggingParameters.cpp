/*
 * Keeps the log level and logs folder in memory and refreshes them from the registry on a watcher
 * thread. Start creates the thread and blocks until its first read succeeds or fails; after that
 * the thread sleeps until the key changes or the destructor sets the stop event. Readers take the
 * level from an atomic and the folder as a copy made under its own lock, so they never wait for
 * the registry.
 */
#include "Common/CLoggingParameters.h"

#include "Common/LogSettings.h"

#include "platform/base/Handle.h"
#include "platform/base/WinError.h"
#include "platform/kernel/Thread.h"
#include "platform/registry/Registry.h"

CLoggingParameters::CLoggingParameters() : m_level(0), m_pathVersion(0), m_watcher(nullptr) {
    InitializeCriticalSection(&m_pathLock);
    InitializeCriticalSection(&m_startLock);
    // Ready and stop are manual-reset and stay set once signalled; changed is auto-reset, so each
    // wake of the watcher consumes it.
    m_readyEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_changedEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

CLoggingParameters::~CLoggingParameters() {
    if (m_stopEvent)
        SetEvent(m_stopEvent);
    // The watcher only waits and reads the registry, so it ends promptly; it must be
    // gone before its events and locks are released.
    if (m_watcher) {
        WaitForSingleObject(m_watcher, INFINITE);
        CloseHandle(m_watcher);
    }
    if (m_readyEvent)
        CloseHandle(m_readyEvent);
    if (m_changedEvent)
        CloseHandle(m_changedEvent);
    if (m_stopEvent)
        CloseHandle(m_stopEvent);
    DeleteCriticalSection(&m_startLock);
    DeleteCriticalSection(&m_pathLock);
}

// The start lock is held through the wait, so a second caller returns only after the first read is
// settled.
void CLoggingParameters::Start() {
    EnterCriticalSection(&m_startLock);
    // A watcher that got past its first read keeps its handle even after it ends, so it is not
    // started again.
    if (m_watcher || !m_readyEvent || !m_changedEvent || !m_stopEvent) {
        LeaveCriticalSection(&m_startLock);
        return;
    }
    // A watcher that ended in its first read left the stop event set.
    ResetEvent(m_stopEvent);
    m_watcher = CreateThread(nullptr, 0, &CLoggingParameters::WatchThread, this, 0, nullptr);
    if (m_watcher) {
        HANDLE events[3] = {m_readyEvent, m_stopEvent, m_watcher};
        // The thread's own handle is waited on too, because a watcher that ends by an exception
        // sets neither event. If several are signalled the lowest index wins, so ready counts
        // first.
        DWORD result = WaitForMultipleObjects(3, events, FALSE, INFINITE);
        if (result != WAIT_OBJECT_0) {
            // The watcher has ended or is ending: a later Start tries again.
            WaitForSingleObject(m_watcher, INFINITE);
            CloseHandle(m_watcher);
            m_watcher = nullptr;
        }
    }
    LeaveCriticalSection(&m_startLock);
}

void CLoggingParameters::SetLevel(int level) {
    m_level.store(level, std::memory_order_relaxed);
}

std::wstring CLoggingParameters::GetLogsPath() {
    EnterCriticalSection(&m_pathLock);
    std::wstring path = m_logsPath;
    LeaveCriticalSection(&m_pathLock);
    return path;
}

void CLoggingParameters::SetLogsPath(const std::wstring& path) {
    EnterCriticalSection(&m_pathLock);
    // An unchanged folder keeps its version, so paths that callers built from it stay valid.
    if (m_logsPath != path) {
        m_logsPath = path;
        m_pathVersion.fetch_add(1, std::memory_order_acq_rel);
    }
    LeaveCriticalSection(&m_pathLock);
}

bool CLoggingParameters::IsWatching() {
    EnterCriticalSection(&m_startLock);
    // A zero timeout only polls: a thread handle is signalled once its thread has ended, so a
    // timeout means it still runs.
    bool watching = m_watcher && WaitForSingleObject(m_watcher, 0) == WAIT_TIMEOUT;
    LeaveCriticalSection(&m_startLock);
    return watching;
}

bool CLoggingParameters::ReadParameters(HKEY key, HANDLE changedEvent) {
    DWORD type = REG_NONE;
    DWORD level = 0;
    DWORD size = sizeof level;
    if (RegQueryValueExW(key, L"DumpToLog", nullptr, &type, reinterpret_cast<LPBYTE>(&level), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD)
        return false;
    // In force at once, even if the path read below fails. A value such as 0xFFFFFFFF becomes -1,
    // which is below every level in use.
    SetLevel(static_cast<int>(level));

    std::wstring path;
    DWORD pathType = REG_NONE;
    if (!LogSettings::ReadStringValue(key, L"DebugLogsPath", &path, &pathType))
        return false;
    // The logger joins folder and file name by plain concatenation, so the separator must already
    // be there.
    if (!path.empty())
        AppendPathSeparator(path);
    SetLogsPath(path);

    // A registration signals only once, so every read has to end by arming the next one. Subkeys
    // are not watched.
    return RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_NAME,
                                   changedEvent, TRUE) == ERROR_SUCCESS;
}

DWORD WINAPI CLoggingParameters::WatchThread(LPVOID parameter) {
    CLoggingParameters* self = static_cast<CLoggingParameters*>(parameter);
    HKEY key = nullptr;
    try {
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kLoggingKeyPath, 0, KEY_READ | LogSettings::RegistryView(),
                          &key) != ERROR_SUCCESS) {
            SetEvent(self->m_stopEvent);
            return 1;
        }
        if (!self->ReadParameters(key, self->m_changedEvent)) {
            RegCloseKey(key);
            SetEvent(self->m_stopEvent);
            return 1;
        }
        SetEvent(self->m_readyEvent);
        HANDLE events[2] = {self->m_changedEvent, self->m_stopEvent};
        for (;;) {
            DWORD result = WaitForMultipleObjects(2, events, FALSE, INFINITE);
            // Stop or a failed wait ends the loop. When both events are set, the change is read
            // first and the next pass sees the stop.
            if (result != WAIT_OBJECT_0)
                break;
            if (!self->ReadParameters(key, self->m_changedEvent)) {
                RegCloseKey(key);
                return 1;
            }
        }
        RegCloseKey(key);
        return 0;
    } catch (...) {
        if (key)
            RegCloseKey(key);
        return 1;
    }
}
