// CServiceControl (see the header).
#include "Common/CServiceControl.h"

#include "platform/base/LastError.h"
#include "platform/base/Memory.h"
#include "platform/base/Time.h"
#include "platform/kernel/Sync.h"

#include <cwchar>
#include <new>

namespace {
// A state of 0, which a zeroed SERVICE_STATUS holds until a query fills it, is none of these and
// so counts as pending.
bool Settled(DWORD state) {
    return state == SERVICE_STOPPED || state == SERVICE_RUNNING || state == SERVICE_PAUSED;
}
} // namespace

// The lock is released here because Close leaves m_lock alone: an object that is closed or
// reopened while it holds the database lock goes on holding it.
CServiceControl::~CServiceControl() {
    UnlockDatabase();
    Close();
}

// Keeps a private copy, terminator included: a name of three characters takes 3 + 1 = 4 elements.
// Null leaves m_machineName null, which OpenSCManagerW takes as the local machine. The old copy
// goes first, so a failed allocation also ends with null.
BOOL CServiceControl::SetMachineName(LPCWSTR name) {
    delete[] m_machineName;
    m_machineName = nullptr;
    if (!name)
        return TRUE;
    size_t len = wcslen(name) + 1;
    m_machineName = new (std::nothrow) WCHAR[len];
    if (!m_machineName)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    wmemcpy(m_machineName, name, len);
    return TRUE;
}

// Close comes first, so after a failed Open the object no longer has the service it held before.
BOOL CServiceControl::Open(LPCWSTR machineName, LPCWSTR serviceName, DWORD desiredAccess) {
    Close();
    if (!SetMachineName(machineName))
        return FALSE;
    SC_HANDLE scm = OpenSCManagerW(m_machineName, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_CONNECT);
    if (!scm)
        return FALSE;
    m_hService = OpenServiceW(scm, serviceName, desiredAccess);
    // CloseServiceHandle may change the thread's last error, so the error of OpenServiceW is
    // carried across it. The service handle stays valid without the manager's handle.
    DWORD error = GetLastError();
    CloseServiceHandle(scm);
    SetLastError(error);
    return m_hService != nullptr;
}

BOOL CServiceControl::Create(LPCWSTR machineName, LPCWSTR serviceName, LPCWSTR displayName,
                             DWORD desiredAccess, DWORD serviceType, DWORD startType, DWORD errorControl,
                             LPCWSTR binaryPathName, LPCWSTR loadOrderGroup, LPDWORD tagId,
                             LPCWSTR dependencies, LPCWSTR serviceStartName, LPCWSTR password) {
    Close();
    if (!SetMachineName(machineName))
        return FALSE;
    SC_HANDLE scm = OpenSCManagerW(m_machineName, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_CREATE_SERVICE);
    if (!scm)
        return FALSE;
    m_hService =
        CreateServiceW(scm, serviceName, displayName, desiredAccess, serviceType, startType, errorControl,
                       binaryPathName, loadOrderGroup, tagId, dependencies, serviceStartName, password);
    DWORD error = GetLastError();
    CloseServiceHandle(scm);
    SetLastError(error);
    return m_hService != nullptr;
}

// The service control manager removes a deleted service only once its last handle is closed, so
// success also gives up m_hService. On failure the handle is kept.
BOOL CServiceControl::Delete() {
    BOOL ok = DeleteService(m_hService);
    if (ok)
        Close();
    return ok;
}

BOOL CServiceControl::Close() {
    FreeConfig();
    if (m_hService)
        CloseServiceHandle(m_hService);
    m_hService = nullptr;
    SetMachineName(nullptr);
    return TRUE;
}

// One status query; false on an error other than the two that mean "pending" and
// "stopped".
BOOL CServiceControl::QueryState(LPSERVICE_STATUS status, bool* stopped) {
    *stopped = false;
    // Needs a handle opened with SERVICE_INTERROGATE access; without it a wait fails at its first
    // query.
    if (ControlService(m_hService, SERVICE_CONTROL_INTERROGATE, status))
        return TRUE;
    DWORD error = GetLastError();
    // A service in the middle of a start or stop may refuse the control. The query still counts as
    // made, and the caller polls again while the state in status is not a settled one.
    if (error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL)
        return TRUE;
    if (error == ERROR_SERVICE_NOT_ACTIVE) {
        status->dwCurrentState = SERVICE_STOPPED;
        *stopped = true;
        return TRUE;
    }
    return FALSE;
}

// Queries once, then sleeps and queries until the state settles. With polls = 2 and a service that
// stays pending it makes three queries and two sleeps, the count going 2, 1, 0, then returns
// false. TRUE says only that the state is settled; which one it is must be read from status.
BOOL CServiceControl::WaitForState(int polls, DWORD interval, HANDLE cancelEvent, LPSERVICE_STATUS status,
                                   int* remaining) {
    SERVICE_STATUS local{};
    int localCount = 0;
    LPSERVICE_STATUS s = status ? status : &local;
    // Counting in the caller's variable lets Start and Stop hand what is left to their second
    // wait, so one budget covers both.
    int& count = remaining ? *remaining : localCount;
    count = polls;
    bool stopped = false;
    if (!QueryState(s, &stopped))
        return FALSE;
    if (stopped)
        return TRUE;
    for (;;) {
        if (Settled(s->dwCurrentState))
            return TRUE;
        if (count == 0)
            return FALSE;
        if (!cancelEvent) {
            Sleep(interval);
        } else if (WaitForSingleObject(cancelEvent, interval) != WAIT_TIMEOUT) {
            // A signalled event and a failed wait both end here; only a timeout leads to the next
            // query.
            return FALSE;
        }
        if (!QueryState(s, &stopped))
            return FALSE;
        if (stopped)
            return TRUE;
        if (count != -1)
            --count;
    }
}

// Lets a pending change settle before acting, then waits for the result. With 10 polls, three
// spent until the service is paused leave 7 for the wait after the continue request.
BOOL CServiceControl::Start(DWORD argc, LPCWSTR* argv, int polls, DWORD interval, HANDLE cancelEvent) {
    SERVICE_STATUS s{};
    int remaining = polls;
    if (!WaitForState(polls, interval, cancelEvent, &s, &remaining))
        return FALSE;
    if (s.dwCurrentState == SERVICE_RUNNING)
        return TRUE;
    if (s.dwCurrentState == SERVICE_STOPPED) {
        if (!StartServiceW(m_hService, argc, argv))
            return FALSE;
    } else if (s.dwCurrentState == SERVICE_PAUSED) {
        if (!ControlService(m_hService, SERVICE_CONTROL_CONTINUE, &s))
            return FALSE;
    }
    if (!WaitForState(remaining, interval, cancelEvent, &s))
        return FALSE;
    // The second wait also succeeds when the service settles as stopped, for instance because it
    // ended during its start, so the state itself decides.
    return s.dwCurrentState == SERVICE_RUNNING;
}

BOOL CServiceControl::Stop(int polls, DWORD interval, HANDLE cancelEvent) {
    SERVICE_STATUS s{};
    int remaining = polls;
    if (!WaitForState(polls, interval, cancelEvent, &s, &remaining))
        return FALSE;
    if (s.dwCurrentState == SERVICE_STOPPED)
        return TRUE;
    if (!ControlService(m_hService, SERVICE_CONTROL_STOP, &s))
        return FALSE;
    if (!WaitForState(remaining, interval, cancelEvent, &s))
        return FALSE;
    return s.dwCurrentState == SERVICE_STOPPED;
}

BOOL CServiceControl::LockDatabase() {
    // Locks do not nest: a second call keeps the first lock, and one UnlockDatabase releases it.
    if (m_lock)
        return TRUE;
    SC_HANDLE scm = OpenSCManagerW(m_machineName, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_LOCK);
    if (!scm)
        return FALSE;
    m_lock = LockServiceDatabase(scm);
    DWORD error = GetLastError();
    CloseServiceHandle(scm);
    SetLastError(error);
    return m_lock != nullptr;
}

BOOL CServiceControl::UnlockDatabase() {
    if (m_lock) {
        if (!UnlockServiceDatabase(m_lock))
            return FALSE;
        m_lock = nullptr;
    }
    return TRUE;
}

bool CServiceControl::AllocConfig(DWORD size) {
    // The old buffer is freed even when the allocation then fails, so a pointer taken from
    // Config() must not be kept across this call.
    FreeConfig();
    if (size == 0)
        return true;
    m_pConfig = static_cast<LPQUERY_SERVICE_CONFIGW>(LocalAlloc(LMEM_FIXED, size));
    if (!m_pConfig)
        return false;
    m_cbConfig = size;
    return true;
}

void CServiceControl::FreeConfig() {
    if (m_pConfig)
        LocalFree(m_pConfig);
    m_pConfig = nullptr;
    m_cbConfig = 0;
}

// Tries the buffer already held, if there is one, and otherwise learns the needed size from the
// failed call and asks again. A result that fits overwrites the old one in place. On failure no
// buffer is left, so Config() never shows outdated data.
BOOL CServiceControl::QueryConfig() {
    DWORD needed = 0;
    if (QueryServiceConfigW(m_hService, m_pConfig, m_cbConfig, &needed))
        return m_pConfig != nullptr;
    DWORD error = GetLastError();
    FreeConfig();
    if (error == ERROR_INSUFFICIENT_BUFFER && needed > 0) {
        if (!AllocConfig(needed))
            return FALSE;
        if (!QueryServiceConfigW(m_hService, m_pConfig, m_cbConfig, &needed)) {
            DWORD again = GetLastError();
            FreeConfig();
            SetLastError(again);
        }
    } else {
        SetLastError(error);
    }
    return m_pConfig != nullptr;
}
