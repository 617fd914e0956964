// The service control manager: the service database, starting and controlling
// services, and the service side of the protocol.
//
// One manager daemon (strata-scm) runs per machine root. The first call that needs it
// starts it, detached, when it does not run (a lock file in the root keeps it to one);
// it listens on run/scm.sock in the machine root and keeps the service database in the
// registry under SYSTEM\CurrentControlSet\Services\<name> (ImagePath, DisplayName,
// Description, Start, Type, ErrorControl, ObjectName, DependOnService).
//
// What a caller may rely on:
// - Service names are case-insensitive. Changes (create, delete, config, start,
//   control) need root or the daemon's own user; queries are open to every local
//   user (the daemon checks the peer's uid).
// - A service runs as the Linux account its ObjectName maps to (see
//   platform/security: empty and LocalSystem are root); the password given to
//   CreateServiceW/ChangeServiceConfigW is not stored: the daemon needs none to switch
//   users. An account that maps no Linux user fails CreateServiceW with
//   ERROR_INVALID_SERVICE_ACCOUNT.
// - StartServiceW returns once the process has called StartServiceCtrlDispatcherW
//   (state START_PENDING), or fails with ERROR_SERVICE_REQUEST_TIMEOUT when the
//   process ends or does not connect within 30 s. A process that ends without
//   reporting SERVICE_STOPPED leaves the service STOPPED with exit code
//   ERROR_PROCESS_ABORTED; a reported exit code is kept.
// - ControlService: STOP, PAUSE, CONTINUE, INTERROGATE and (deviation: Windows keeps it
//   for system shutdown) SHUTDOWN. ERROR_SERVICE_NOT_ACTIVE when stopped;
//   ERROR_SERVICE_CANNOT_ACCEPT_CTRL, with the status filled, while start or stop is
//   pending; ERROR_INVALID_SERVICE_CONTROL for a control the service does not accept.
//   It returns after the service's handler has run (bounded by 30 s).
// - DeleteService of a running service marks it (ERROR_SERVICE_MARKED_FOR_DELETE for a
//   second delete, for CreateServiceW of the same name and for StartServiceW); the entry
//   goes when the service stops.
// - Auto-start services start when the daemon starts, and so do the services that
//   were running when an earlier daemon ended without stopping them (killed, crashed),
//   once their old processes have gone (they stop by themselves when they lose the
//   daemon; after 20 s they are killed). When the daemon stops, running services that
//   accept SHUTDOWN get it, and every service process is waited for (then killed after
//   20 s); they do not come back at the next start unless they start automatically.
// - Failure actions (ChangeServiceConfig2W with SERVICE_CONFIG_FAILURE_ACTIONS, kept
//   in the service's FailureActions value in the Windows layout): when a service's
//   process ends without having reported SERVICE_STOPPED, its failure count grows (it
//   restarts at 1 when the last failure is more than the reset period ago) and the
//   action of that number (the last one for later failures) is taken after its delay.
//   SC_ACTION_RESTART starts the service again unless it was started, deleted or the
//   daemon stops meanwhile; the ending is reported as event 7031 (7034 without an
//   action) of the source "Service Control Manager". Deviation: SC_ACTION_REBOOT,
//   SC_ACTION_RUN_COMMAND and a reboot message or command fail with
//   ERROR_NOT_SUPPORTED.
// - Clients are bounded: a request must arrive whole within 5 s of its connection;
//   accounts other than root and the daemon's own hold at most 16 connections each
//   (128 together), and 1024 in all; beyond that a connection is answered
//   RPC_S_SERVER_TOO_BUSY. A waiting request ends when its client goes.
// - StartServiceCtrlDispatcherW fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT in a
//   process the manager did not start. The handler runs on the dispatcher's thread;
//   the dispatcher returns when the service has reported SERVICE_STOPPED and its
//   ServiceMain has returned. When the manager goes away, the dispatcher gives the
//   handler STOP (or SHUTDOWN when the service does not take STOP) and waits up to 30 s
//   for ServiceMain; it returns TRUE when ServiceMain returned, else it fails with
//   ERROR_BROKEN_PIPE.
// - SC_HANDLEs are closed with CloseServiceHandle; each call is one short request.
#pragma once

#include "platform/base/WinError.h"
#include "platform/base/WinTypes.h"

#include <functional>
#include <string>

#ifndef ERROR_INVALID_SERVICE_CONTROL
#define ERROR_INVALID_SERVICE_CONTROL 1052L
#endif
#ifndef ERROR_SERVICE_LOGON_FAILED
#define ERROR_SERVICE_LOGON_FAILED 1069L
#endif
#ifndef ERROR_INVALID_LEVEL
#define ERROR_INVALID_LEVEL 124L
#endif
#ifndef ERROR_INVALID_SERVICE_LOCK
#define ERROR_INVALID_SERVICE_LOCK 1071L
#endif
#ifndef ERROR_SERVICE_NEVER_STARTED
#define ERROR_SERVICE_NEVER_STARTED 1077L
#endif

struct SC_HANDLE__;
typedef SC_HANDLE__* SC_HANDLE;
typedef SC_HANDLE* LPSC_HANDLE;
typedef PVOID SC_LOCK;
struct SERVICE_STATUS_HANDLE__;
typedef SERVICE_STATUS_HANDLE__* SERVICE_STATUS_HANDLE;

#define SERVICES_ACTIVE_DATABASEW L"ServicesActive"

#define SC_MANAGER_CONNECT 0x0001
#define SC_MANAGER_CREATE_SERVICE 0x0002
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004
#define SC_MANAGER_LOCK 0x0008
#define SC_MANAGER_QUERY_LOCK_STATUS 0x0010
#define SC_MANAGER_MODIFY_BOOT_CONFIG 0x0020
#define SC_MANAGER_ALL_ACCESS 0xF003F

#define SERVICE_QUERY_CONFIG 0x0001
#define SERVICE_CHANGE_CONFIG 0x0002
#define SERVICE_QUERY_STATUS 0x0004
#define SERVICE_ENUMERATE_DEPENDENTS 0x0008
#define SERVICE_START 0x0010
#define SERVICE_STOP 0x0020
#define SERVICE_PAUSE_CONTINUE 0x0040
#define SERVICE_INTERROGATE 0x0080
#define SERVICE_USER_DEFINED_CONTROL 0x0100
#define SERVICE_ALL_ACCESS 0xF01FF
#ifndef DELETE
#define DELETE 0x00010000L
#endif
#define SERVICE_EXECUTE 0x20000 /* READ_CONTROL */

#define SERVICE_KERNEL_DRIVER 0x00000001
#define SERVICE_FILE_SYSTEM_DRIVER 0x00000002
#define SERVICE_WIN32_OWN_PROCESS 0x00000010
#define SERVICE_WIN32_SHARE_PROCESS 0x00000020
#define SERVICE_WIN32 (SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS)
#define SERVICE_INTERACTIVE_PROCESS 0x00000100

#define SERVICE_BOOT_START 0x00000000
#define SERVICE_SYSTEM_START 0x00000001
#define SERVICE_AUTO_START 0x00000002
#define SERVICE_DEMAND_START 0x00000003
#define SERVICE_DISABLED 0x00000004

#define SERVICE_ERROR_IGNORE 0x00000000
#define SERVICE_ERROR_NORMAL 0x00000001
#define SERVICE_ERROR_SEVERE 0x00000002
#define SERVICE_ERROR_CRITICAL 0x00000003

#define SERVICE_NO_CHANGE 0xffffffff

#define SERVICE_STOPPED 0x00000001
#define SERVICE_START_PENDING 0x00000002
#define SERVICE_STOP_PENDING 0x00000003
#define SERVICE_RUNNING 0x00000004
#define SERVICE_CONTINUE_PENDING 0x00000005
#define SERVICE_PAUSE_PENDING 0x00000006
#define SERVICE_PAUSED 0x00000007

#define SERVICE_ACCEPT_STOP 0x00000001
#define SERVICE_ACCEPT_PAUSE_CONTINUE 0x00000002
#define SERVICE_ACCEPT_SHUTDOWN 0x00000004

#define SERVICE_CONTROL_STOP 0x00000001
#define SERVICE_CONTROL_PAUSE 0x00000002
#define SERVICE_CONTROL_CONTINUE 0x00000003
#define SERVICE_CONTROL_INTERROGATE 0x00000004
#define SERVICE_CONTROL_SHUTDOWN 0x00000005

#define SERVICE_ACTIVE 0x00000001
#define SERVICE_INACTIVE 0x00000002
#define SERVICE_STATE_ALL 0x00000003

#define SERVICE_CONFIG_DESCRIPTION 1
#define SERVICE_CONFIG_FAILURE_ACTIONS 2
#define SC_STATUS_PROCESS_INFO 0
#define SERVICE_RUNS_IN_SYSTEM_PROCESS 0x00000001

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};
typedef SERVICE_STATUS* LPSERVICE_STATUS;

struct SERVICE_STATUS_PROCESS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
    DWORD dwProcessId;
    DWORD dwServiceFlags;
};
typedef SERVICE_STATUS_PROCESS* LPSERVICE_STATUS_PROCESS;
typedef int SC_STATUS_TYPE;

struct QUERY_SERVICE_CONFIGW {
    DWORD dwServiceType;
    DWORD dwStartType;
    DWORD dwErrorControl;
    LPWSTR lpBinaryPathName;
    LPWSTR lpLoadOrderGroup;
    DWORD dwTagId;
    LPWSTR lpDependencies;
    LPWSTR lpServiceStartName;
    LPWSTR lpDisplayName;
};
typedef QUERY_SERVICE_CONFIGW* LPQUERY_SERVICE_CONFIGW;

struct SERVICE_DESCRIPTIONW {
    LPWSTR lpDescription;
};
typedef SERVICE_DESCRIPTIONW* LPSERVICE_DESCRIPTIONW;

// A fixed underlying type: any 32-bit value a caller or the registry holds is valid.
typedef enum _SC_ACTION_TYPE : DWORD {
    SC_ACTION_NONE = 0,
    SC_ACTION_RESTART = 1,
    SC_ACTION_REBOOT = 2,
    SC_ACTION_RUN_COMMAND = 3
} SC_ACTION_TYPE;

struct SC_ACTION {
    SC_ACTION_TYPE Type;
    DWORD Delay; // milliseconds
};
typedef SC_ACTION* LPSC_ACTION;

struct SERVICE_FAILURE_ACTIONSW {
    DWORD dwResetPeriod; // seconds without a failure after which the count restarts; INFINITE: never
    LPWSTR lpRebootMsg;
    LPWSTR lpCommand;
    DWORD cActions;
    SC_ACTION* lpsaActions;
};
typedef SERVICE_FAILURE_ACTIONSW* LPSERVICE_FAILURE_ACTIONSW;

struct ENUM_SERVICE_STATUSW {
    LPWSTR lpServiceName;
    LPWSTR lpDisplayName;
    SERVICE_STATUS ServiceStatus;
};
typedef ENUM_SERVICE_STATUSW* LPENUM_SERVICE_STATUSW;

typedef void(WINAPI* LPSERVICE_MAIN_FUNCTIONW)(DWORD argc, LPWSTR* argv);
typedef void(WINAPI* LPHANDLER_FUNCTION)(DWORD control);
typedef DWORD(WINAPI* LPHANDLER_FUNCTION_EX)(DWORD control, DWORD eventType, LPVOID eventData,
                                             LPVOID context);

struct SERVICE_TABLE_ENTRYW {
    LPWSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};
typedef SERVICE_TABLE_ENTRYW* LPSERVICE_TABLE_ENTRYW;

// Manager side. machineName must be null or empty (the local computer).
SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess);
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                         LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies,
                         LPCWSTR serviceStartName, LPCWSTR password);
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess);
BOOL CloseServiceHandle(SC_HANDLE handle);
BOOL DeleteService(SC_HANDLE service);
BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          LPCWSTR binaryPathName, LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies,
                          LPCWSTR serviceStartName, LPCWSTR password, LPCWSTR displayName);
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPVOID info);
BOOL QueryServiceConfigW(SC_HANDLE service, LPQUERY_SERVICE_CONFIGW config, DWORD bufSize,
                         LPDWORD bytesNeeded);
BOOL QueryServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPBYTE buffer, DWORD bufSize,
                          LPDWORD bytesNeeded);
BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv);
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE infoLevel, LPBYTE buffer, DWORD bufSize,
                          LPDWORD bytesNeeded);
BOOL EnumServicesStatusW(SC_HANDLE manager, DWORD serviceType, DWORD serviceState,
                         LPENUM_SERVICE_STATUSW services, DWORD bufSize, LPDWORD bytesNeeded,
                         LPDWORD servicesReturned, LPDWORD resumeHandle);
SC_LOCK LockServiceDatabase(SC_HANDLE manager);
BOOL UnlockServiceDatabase(SC_LOCK lock);

// Service side.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR serviceName, LPHANDLER_FUNCTION handler);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR serviceName, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status);

namespace platform::service {

// Starts the named service unless it runs already (local-server activation of an
// AppID's LocalService); returns a Win32 code (0 when it runs or starts).
DWORD StartServiceForActivation(const std::wstring& name);
// Waits, without polling, until the service reaches the state or the time runs out;
// returns 0, ERROR_TIMEOUT, or the failure (ERROR_SERVICE_DOES_NOT_EXIST, ...).
DWORD WaitForServiceState(const std::wstring& name, DWORD state, DWORD milliseconds);
// Starts this machine's manager if it does not run; returns 0 or a Win32 code.
DWORD EnsureServiceManager();
// Stops this machine's manager (services get SHUTDOWN) and waits for it to end.
// Returns 0 when it ran and stopped or did not run.
DWORD StopServiceManager();
// Whether a manager runs for this machine root.
bool ServiceManagerRunning();

// The exit status of a service program for a Win32 code: 0, or the code's low byte
// (1 when that byte is 0).
int ExitStatus(DWORD code);
// The -install and -uninstall commands of a service program: the running program
// becomes (or stops being) the own-process service `name`, its command line its own
// path; an empty account is LocalSystem. They print "<program>: service installed" /
// "removed" or why not on stderr, and return the exit status.
int InstallCommand(const char* program, const wchar_t* name, const wchar_t* displayName, bool autoStart,
                   const std::wstring& account = std::wstring());
int UninstallCommand(const char* program, const wchar_t* name);

// The work of a service program, the same whether the manager or a console runs it.
struct ServiceBody {
    const char* program;   // prefix of its messages
    const wchar_t* name;   // the service it registers as
    DWORD pendingWaitHint; // milliseconds the manager allows for starting and stopping
    // 0 once serving, or the Win32 code of the failure (it says why itself).
    std::function<DWORD()> start;
    std::function<void()> stop;
};
// Runs the body as the own-process service under the manager until it is stopped, and
// returns the exit status (with why on stderr when the manager did not start it).
// One body per process.
int ServiceCommand(const ServiceBody& body);
// The -console command: runs the body in the foreground until SIGINT or SIGTERM,
// printing "<program>: serving" once started; returns the exit status.
int ConsoleCommand(const ServiceBody& body);

} // namespace platform::service
