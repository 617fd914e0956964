// The log server's watchdog of the main service: a memory thread that restarts the
// main service through the service manager when its private memory passes a limit
// (raised step by step) or when the registry asks for a restart, and a control thread
// that keeps the restart handshake with the main service and the mail modules (see
// Common/Helpers/NamedObjects.h). It writes WatchDog.log and event-log warnings.
#pragma once

#include "Common/CLoggingParameters.h"
#include "Common/NamedSync.h"
#include "platform/base/WinTypes.h"

#include <memory>
#include <string>
#include <vector>

// How the watchdog runs. The defaults are the service's; tests shorten the waits.
struct WatchDogSettings {
    std::wstring processName = L"MailHost.EXE";
    std::wstring serviceName = L"Kyrix Strata Suite";
    DWORD defaultLimitMb = 500;      // the limit while none was learned
    DWORD sleepAfterPeriodMs = 1000; // after each period's wait
    DWORD markerLimitsMs[4] = {10000, 5000, 5000, 39000};
    DWORD continuePulseMs = 500;
    int serviceChecks = 60;
    DWORD serviceCheckIntervalMs = 1000;
    DWORD stopRetryMs = 1000; // between stop attempts while the process runs
    DWORD exitPollMs = 250;   // between looks for the old process's end
    DWORD exitSettleMs = 500; // after it ended
    DWORD afterStartMs = 2000;
};

// The memory limit the memory thread keeps between periods. 0 stands for the default.
class CMemoryLimit {
public:
    struct Check {
        bool restart = false;
        bool forced = false;
        const wchar_t* overloadText = nullptr; // the event-log warning, when one is due
    };

    explicit CMemoryLimit(DWORD defaultLimitMb = 500) : m_default(defaultLimitMb) {}
    // The limit in force (the default while none was learned).
    DWORD Limit() const { return m_limit ? m_limit : m_default; }
    DWORD Learned() const { return m_limit; }
    // Decides one period: a forced restart returns to the default; a restart for
    // memory raises the limit to 1.5 times the usage, capped at maxMemMb.
    Check Decide(DWORD usageMb, DWORD maxMemMb, DWORD forceRestart);

    static const wchar_t* const kOptimizeText;
    static const wchar_t* const kInsufficientText;

private:
    DWORD m_default;
    DWORD m_limit = 0;
};

class CWatchDog {
public:
    CWatchDog();
    ~CWatchDog();
    CWatchDog(const CWatchDog&) = delete;
    CWatchDog& operator=(const CWatchDog&) = delete;

    // Creates the restart gate (open), the continue, stop and start events, and starts
    // the control and memory threads. The period is in ms (5000 for the service).
    void WatchDogStart(DWORD periodMs);
    // Ends both threads and waits for them; the events stay until destruction, which
    // signals the continue event and the gate so that no waiter stays blocked.
    void WatchDogStop();

    // Adjust before WatchDogStart.
    WatchDogSettings& Settings() { return m_settings; }
    // WatchDog.log in the live logs folder (the suite's logs folder when none is set).
    std::wstring LogFilePath();

    // Processes whose image name equals the name (case ignored), in enumeration order.
    static std::vector<DWORD> FindProcessIds(const std::wstring& name);

private:
    static DWORD WINAPI WatchDogProc(LPVOID self);
    static DWORD WINAPI ControlByEventProc(LPVOID self);
    void MemoryPeriod(CMemoryLimit& limit, DWORD& reported);
    void OnStop();
    void OnStart();
    void RestartMainService();
    void ReportOverload(const wchar_t* text, DWORD usageMb);
    DWORD FindMainProcess();
    bool IsProcessRunning(DWORD pid);
    bool QuitRequested(DWORD waitMs);

    WatchDogSettings m_settings;
    CNamedEventLock m_restartGate;
    HANDLE m_memoryThread = nullptr;
    HANDLE m_quitEvent = nullptr;
    DWORD m_period = 5000;
    LONG m_restartCounter = 1;
    HANDLE m_controlThread = nullptr;
    HANDLE m_stopEvent = nullptr;
    HANDLE m_startEvent = nullptr;
    CNamedEventLock m_continueEvent;
    std::unique_ptr<CLoggingParameters> m_logging;
};
