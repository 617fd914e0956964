// CServiceControl: one service handle of the service control manager, with
// open/create/delete, start and stop that poll until a settled state, database
// lock and the configuration read.
//
// Settled states are SERVICE_STOPPED, SERVICE_RUNNING and SERVICE_PAUSED. A poll
// count of -1 means no limit; one Start or Stop makes at most polls + 2 status
// queries. Failure is false with the Win32 last error of the call that failed. Each
// object belongs to one thread.
#pragma once

#include "platform/base/WinTypes.h"
#include "platform/service/Service.h"

class CServiceControl {
public:
    CServiceControl() = default;
    ~CServiceControl();
    CServiceControl(const CServiceControl&) = delete;
    CServiceControl& operator=(const CServiceControl&) = delete;

    BOOL Create(LPCWSTR machineName, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies, LPCWSTR serviceStartName,
                LPCWSTR password);
    BOOL Open(LPCWSTR machineName, LPCWSTR serviceName, DWORD desiredAccess);
    BOOL Delete();
    BOOL Close();
    BOOL Start(DWORD argc, LPCWSTR* argv, int polls, DWORD interval, HANDLE cancelEvent);
    BOOL Stop(int polls, DWORD interval, HANDLE cancelEvent);
    BOOL LockDatabase();
    BOOL UnlockDatabase();
    BOOL WaitForState(int polls, DWORD interval, HANDLE cancelEvent, LPSERVICE_STATUS status = nullptr,
                      int* remaining = nullptr);
    BOOL QueryConfig();
    bool AllocConfig(DWORD size);
    void FreeConfig();
    BOOL SetMachineName(LPCWSTR name);

    SC_HANDLE Handle() const { return m_hService; }
    LPQUERY_SERVICE_CONFIGW Config() const { return m_pConfig; }
    DWORD ConfigSize() const { return m_cbConfig; }

private:
    BOOL QueryState(LPSERVICE_STATUS status, bool* stopped);

    SC_HANDLE m_hService = nullptr;
    SC_LOCK m_lock = nullptr;
    LPQUERY_SERVICE_CONFIGW m_pConfig = nullptr;
    DWORD m_cbConfig = 0;
    LPWSTR m_machineName = nullptr;
};
