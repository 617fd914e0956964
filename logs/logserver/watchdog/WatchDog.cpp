/*
 * Watches a service process from two threads that share one CWatchDog. The memory thread wakes
 * once per period, finds the service's process, measures its private bytes, lets CMemoryLimit
 * decide, and on a yes stops and starts the service itself. The control thread sleeps on named
 * events: a stop signal closes the gate, drains running work and pulses the continue event, and a
 * start signal opens the gate again. Both threads append to the same log and obey one quit event.
 * WatchDogStart fills the shared fields before it creates the threads, and the destructor joins
 * them before it closes anything.
 */
#include "logs/logserver/watchdog/WatchDog.h"

#include "Common/CServiceControl.h"
#include "Common/Helpers/NamedObjects.h"
#include "Common/LogSettings.h"
#include "platform/automation/OleAuto.h"
#include "platform/base/Text.h"
#include "platform/base/Time.h"
#include "platform/eventlog/EventLog.h"
#include "platform/file/File.h"
#include "platform/kernel/Process.h"
#include "platform/kernel/Thread.h"
#include "platform/registry/Registry.h"

#include <cwctype>

#ifndef READ_CONTROL
// Fallback for platform headers that leave this access right undefined; RestartMainService asks
// for it when it opens the service.
#define READ_CONTROL 0x00020000L
#endif

namespace {

const wchar_t kWatchDogKey[] = L"SOFTWARE\\Norvane\\Strata Suite\\WatchDog";
const wchar_t kEventSource[] = L"Kyrix Strata Suite Attendant";
const wchar_t kLogFileName[] = L"WatchDog.log";

// WatchDog.log, open for one step. Lines are 8-bit text; the file is shared freely, as
// both threads may append to it at once.
class CWatchDogLog {
public:
    explicit CWatchDogLog(const std::wstring& path) {
        // Append access without write access puts every write at the current end of the file, so
        // two open handles do not overwrite each other's lines. If the open fails, the handle
        // stays INVALID_HANDLE_VALUE and Write quietly does nothing: logging must not hold up a
        // restart.
        m_file = CreateFileW(path.c_str(), FILE_APPEND_DATA,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    ~CWatchDogLog() { Close(); }
    CWatchDogLog(const CWatchDogLog&) = delete;
    CWatchDogLog& operator=(const CWatchDogLog&) = delete;

    void Write(const std::wstring& text, bool lineBreak = true) {
        if (m_file == INVALID_HANDLE_VALUE)
            return;
        // Text and line break go out in a single WriteFile, so a line of the other thread cannot
        // fall between them. With lineBreak false the line stays open for a result such as "Ok"
        // from the next call.
        std::string bytes = platform::ToUtf8(text);
        if (lineBreak)
            bytes += "\r\n";
        DWORD written = 0;
        WriteFile(m_file, bytes.data(), DWORD(bytes.size()), &written, nullptr);
    }
    void Close() {
        if (m_file != INVALID_HANDLE_VALUE)
            CloseHandle(m_file);
        // Marks the handle as gone, so that the destructor can call Close again after OnStop has
        // closed the log itself.
        m_file = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE m_file = INVALID_HANDLE_VALUE;
};

// Goes through an OLE date to get the text in the user's default locale format. Either conversion
// failing gives an empty string, which shows in the log as an empty line.
std::wstring GetLocalTimeText() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    DATE date = 0;
    if (!SystemTimeToVariantTime(&now, &date))
        return std::wstring();
    BSTR text = nullptr;
    if (FAILED(VarBstrFromDate(date, LOCALE_USER_DEFAULT, 0, &text)) || !text)
        return std::wstring();
    std::wstring out(text, SysStringLen(text));
    SysFreeString(text);
    return out;
}

// Comparing sizes first rules out prefixes and lets the loop index b by a's length.
bool SameNameIgnoringCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towlower(a[i]) != std::towlower(b[i]))
            return false;
    return true;
}

// Empty when the process has gone or cannot be opened with these rights. Callers compare the
// result with a real image name, so empty counts as no match.
std::wstring BaseNameOf(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_TERMINATE, FALSE, pid);
    if (!process)
        return std::wstring();
    WCHAR name[MAX_PATH + 1] = {};
    DWORD n = GetModuleBaseNameW(process, nullptr, name, MAX_PATH);
    CloseHandle(process);
    return std::wstring(name, n);
}

// A value read as four bytes whatever its type; missing or unreadable reads as 0.
DWORD ReadFourBytes(HKEY key, const wchar_t* name, DWORD* type) {
    // A value longer than four bytes fails with ERROR_MORE_DATA and reads as 0 too; a shorter one
    // fills just the first bytes of the zeroed variable.
    DWORD value = 0, size = sizeof(value);
    *type = REG_NONE;
    if (RegQueryValueExW(key, name, nullptr, type, reinterpret_cast<LPBYTE>(&value), &size) != ERROR_SUCCESS)
        return 0;
    return value;
}

} // namespace

// ---------------------------------------------------------------- CMemoryLimit

const wchar_t* const CMemoryLimit::kOptimizeText =
    L" Kyrix Strata Suite is overloaded. Trying to optimize memory usage";
const wchar_t* const CMemoryLimit::kInsufficientText =
    L" Kyrix Strata Suite is overloaded: upper memory bound insufficient for curent performance. Try to "
    L"increase registry value HKLM\\SOFTWARE\\Norvane\\Strata Suite\\WatchDog\\KSMaxMem";

// The request is tested first, so it works even with maxMemMb at 0, which turns memory restarts
// off. Example with the default of 500 and a bound of 1000: usage 520 restarts and sets the limit
// to 780; usage 800 then gives 1200, which is over the bound, so the limit becomes 1000 with the
// "insufficient" text.
CMemoryLimit::Check CMemoryLimit::Decide(DWORD usageMb, DWORD maxMemMb, DWORD forceRestart) {
    Check check;
    if (forceRestart != 0) {
        check.restart = check.forced = true;
        m_limit = 0;
        return check;
    }
    // Usage is compared with the limit in force, not with the bound: a bound of 300 does nothing
    // at 400 while the default of 500 holds. Usage equal to the limit is still allowed.
    if (maxMemMb == 0 || usageMb <= Limit())
        return check;
    check.restart = true;
    // Widened to 64 bits because three times a large DWORD would wrap: 0xFFFFFFFF gives 6442450942
    // here. The cast back below loses nothing, as that branch has raised at or under maxMemMb.
    unsigned long long raised = static_cast<unsigned long long>(usageMb) * 3 / 2;
    if (raised > maxMemMb) {
        m_limit = maxMemMb;
        check.overloadText = kInsufficientText;
    } else {
        m_limit = static_cast<DWORD>(raised);
        check.overloadText = kOptimizeText;
    }
    return check;
}

// ---------------------------------------------------------------- CWatchDog

CWatchDog::CWatchDog() = default;

// The threads must end first, since they use m_logging and the handles released below. After an
// earlier WatchDogStop the second call returns at once, because the thread handles stay signalled.
CWatchDog::~CWatchDog() {
    if (m_quitEvent && (m_memoryThread || m_controlThread))
        WatchDogStop();
    m_logging.reset();
    m_continueEvent.Set(); // a main service still waiting goes on
    HANDLE last = m_continueEvent.Detach();
    if (last)
        CloseHandle(last);
    for (HANDLE h : {m_startEvent, m_stopEvent, m_controlThread, m_quitEvent, m_memoryThread})
        if (h)
            CloseHandle(h);
    // m_restartGate's destruction signals the gate: held mail items proceed.
}

// Call once, after the settings are adjusted. The threads read these fields without a lock, so
// everything they use is in place before the first CreateThread.
void CWatchDog::WatchDogStart(DWORD periodMs) {
    m_period = periodMs;
    m_logging = std::make_unique<CLoggingParameters>();
    m_logging->Start();

    HANDLE gate = KRXNamedObjects::CreateRestartGate();
    if (gate) {
        m_restartGate.Attach(gate);
        m_restartGate.Set();
    }
    // Manual reset, so one Set frees all waiters; it starts unsignalled because nothing has been
    // drained yet.
    if (HANDLE cont = CreateEventW(nullptr, TRUE, FALSE, KRXNamedObjects::kContinueEvent))
        m_continueEvent.Attach(cont);
    m_quitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Stop and start are auto-reset: a satisfied wait consumes the signal, so one signal leads to
    // one OnStop or OnStart.
    m_stopEvent = CreateEventW(nullptr, FALSE, FALSE, KRXNamedObjects::kMainServiceStopEvent);
    m_startEvent = CreateEventW(nullptr, FALSE, FALSE, KRXNamedObjects::kMainServiceStartEvent);

    // Without the quit event the threads could never be ended: run none.
    if (!m_quitEvent)
        return;
    m_controlThread = CreateThread(nullptr, 0, ControlByEventProc, this, 0, nullptr);
    m_memoryThread = CreateThread(nullptr, 0, WatchDogProc, this, 0, nullptr);
}

// The quit event is manual-reset, so one SetEvent reaches both threads. A thread inside a drain or
// a fixed Sleep finishes that first, which is how long this call can block. It must not run on
// either of the two threads, which would then wait for itself.
void CWatchDog::WatchDogStop() {
    if (m_quitEvent)
        SetEvent(m_quitEvent);
    for (HANDLE thread : {m_controlThread, m_memoryThread})
        if (thread)
            WaitForSingleObject(thread, INFINITE);
}

std::wstring CWatchDog::LogFilePath() {
    std::wstring folder = m_logging ? m_logging->GetLogsPath() : std::wstring();
    // Without a live logs path, the suite's logs folder rather than the current folder
    // of the service.
    if (folder.empty())
        folder = LogSettings::ReadLogsFolder();
    if (!folder.empty())
        AppendPathSeparator(folder);
    return folder + kLogFileName;
}

// Doubles as an interruptible sleep: it waits up to waitMs and returns true as soon as the quit
// event is set. Without a quit event it returns false at once.
bool CWatchDog::QuitRequested(DWORD waitMs) {
    return m_quitEvent && WaitForSingleObject(m_quitEvent, waitMs) == WAIT_OBJECT_0;
}

std::vector<DWORD> CWatchDog::FindProcessIds(const std::wstring& name) {
    std::vector<DWORD> ids(1024), found;
    DWORD bytes = 0;
    if (!EnumProcesses(ids.data(), DWORD(ids.size() * sizeof(DWORD)), &bytes))
        return found;
    ids.resize(bytes / sizeof(DWORD));
    // The whole name must match: a prefix would let "MailHost.EXE.old" stand in for the
    // service.
    for (DWORD pid : ids)
        if (SameNameIgnoringCase(BaseNameOf(pid), name))
            found.push_back(pid);
    return found;
}

DWORD CWatchDog::FindMainProcess() {
    // The service manager knows which process runs the service; the image name is the
    // fallback when the service cannot be asked.
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (scm) {
        SC_HANDLE service = OpenServiceW(scm, m_settings.serviceName.c_str(), SERVICE_QUERY_STATUS);
        CloseServiceHandle(scm);
        if (service) {
            SERVICE_STATUS_PROCESS status{};
            DWORD needed = 0;
            BOOL ok = QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                           sizeof(status), &needed);
            CloseServiceHandle(service);
            // An answer from the service manager is final: a stopped service gives 0, and no
            // process of the same name is looked for.
            if (ok)
                return status.dwCurrentState == SERVICE_STOPPED ? 0 : status.dwProcessId;
        }
    }
    std::vector<DWORD> ids = FindProcessIds(m_settings.processName);
    return ids.empty() ? 0 : ids.front();
}

// Checks the name as well as the id, so an id since given to a different program counts as ended.
// An id of 0 means not running.
bool CWatchDog::IsProcessRunning(DWORD pid) {
    return pid != 0 && SameNameIgnoringCase(BaseNameOf(pid), m_settings.processName);
}

// The learned limit and the last reported usage live on this thread's stack, so they survive
// service restarts but not a new WatchDogStart. One round takes m_period plus sleepAfterPeriodMs,
// 5000 + 1000 ms with the defaults. Exceptions are caught here because one leaving a thread
// procedure would end the whole process.
DWORD WINAPI CWatchDog::WatchDogProc(LPVOID parameter) {
    auto* self = static_cast<CWatchDog*>(parameter);
    CMemoryLimit limit(self->m_settings.defaultLimitMb);
    DWORD reported = 0;
    for (;;) {
        if (self->QuitRequested(self->m_period))
            return 0;
        Sleep(self->m_settings.sleepAfterPeriodMs);
        try {
            self->MemoryPeriod(limit, reported);
        } catch (...) {
            // A failed period (an enumeration that threw) is skipped; the watch goes on.
        }
    }
}

void CWatchDog::MemoryPeriod(CMemoryLimit& limit, DWORD& reported) {
    DWORD pid = FindMainProcess();
    if (!pid)
        return;
    HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
    if (!process)
        return;
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof(counters);
    if (!GetProcessMemoryInfo(process, reinterpret_cast<PPROCESS_MEMORY_COUNTERS>(&counters),
                              sizeof(counters))) {
        CloseHandle(process);
        return;
    }
    unsigned long long usage = counters.PrivateUsage;
    // Whole megabytes, rounded down: 524812288 bytes (500.5 MB) count as 500 and do not pass a
    // limit of 500.
    DWORD usageMb = static_cast<DWORD>(usage >> 20);

    DWORD maxMem = 0, force = 0, type = REG_NONE;
    HKEY key = nullptr;
    // Write access is asked for along with read access, because a request has to be cleared. If
    // the key cannot be opened this way, both values stay 0 and this period restarts nothing.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kWatchDogKey, 0,
                      KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | LogSettings::RegistryView(),
                      &key) == ERROR_SUCCESS) {
        maxMem = ReadFourBytes(key, L"KSMaxMem", &type);
        force = ReadFourBytes(key, L"KSForceRestart", &type);
        // Every request is acted on once: a value left set would restart the service
        // at every period.
        if (force != 0) {
            DWORD zero = 0;
            RegSetValueExW(key, L"KSForceRestart", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero),
                           sizeof(zero));
        }
    }

    // Level 5 exactly, not 5 and above. Unchanged usage is not reported again. The report comes
    // before Decide, so it shows the limit this usage is measured against, not the raised one.
    if (m_logging && m_logging->GetLevel() == 5 && usageMb != reported) {
        CWatchDogLog log(LogFilePath());
        log.Write(L"========= " + m_settings.processName + L" Memory usage report =========");
        log.Write(GetLocalTimeText());
        log.Write(L"Private Bytes: " + std::to_wstring(usage) + L" b; " + std::to_wstring(usageMb) + L" Mb");
        log.Write(L"Current Limit Value: " + std::to_wstring(limit.Limit()) + L" Mb");
        log.Write(L"Maximum Limit Value: " + std::to_wstring(maxMem) + L" Mb");
        log.Write(std::wstring(52, L'='));
        reported = usageMb;
    }

    CMemoryLimit::Check check = limit.Decide(usageMb, maxMem, force);
    if (check.restart) {
        if (check.overloadText)
            ReportOverload(check.overloadText, usageMb);
        SetPriorityClass(process, HIGH_PRIORITY_CLASS); // may be refused; the restart goes on
        RestartMainService();
    }
    if (key)
        RegCloseKey(key);
    CloseHandle(process);
}

void CWatchDog::ReportOverload(const wchar_t* text, DWORD usageMb) {
    HANDLE source = RegisterEventSourceW(nullptr, kEventSource);
    if (!source)
        return;
    // strings[1] points into this object, so it must live until ReportEventW returns.
    std::wstring usage = L"current memory usage: " + std::to_wstring(usageMb) + L" Mb.";
    LPCWSTR strings[2] = {text, usage.c_str()};
    ReportEventW(source, EVENTLOG_WARNING_TYPE, 0, 0, nullptr, 2, 0, strings, nullptr);
    DeregisterEventSource(source);
}

void CWatchDog::RestartMainService() {
    // Stays open for the whole restart while the control thread logs the handshake through its own
    // handle, so lines of both can alternate in the file.
    CWatchDogLog log(LogFilePath());
    log.Write(L"--------- Restart " + m_settings.processName + L" - Memory leak! ---------");
    CServiceControl service;
    if (!service.Open(nullptr, m_settings.serviceName.c_str(),
                      READ_CONTROL | SERVICE_USER_DEFINED_CONTROL | SERVICE_INTERROGATE |
                          SERVICE_PAUSE_CONTINUE | SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS))
        return;
    // Looked up before the stop command: once the service is stopped the lookup gives 0, and there
    // would be no id left to watch for the old process's end.
    DWORD pid = FindMainProcess();
    log.Write(L"Stop command wait... ");
    // Keeper's own stop ends the retries and the wait for the old process.
    while (!service.Stop(m_settings.serviceChecks, m_settings.serviceCheckIntervalMs, m_quitEvent) &&
           IsProcessRunning(pid))
        if (QuitRequested(m_settings.stopRetryMs))
            return;
    log.Write(L"Stop - Ok");
    log.Write(L"Process kill wait... ", false);
    // A service can report itself stopped while its process is still unwinding; starting now could
    // let old and new overlap. With pid 0 the loop ends at once.
    while (IsProcessRunning(pid))
        if (QuitRequested(m_settings.exitPollMs))
            return;
    Sleep(m_settings.exitSettleMs);
    log.Write(L"Kill - Ok");
    log.Write(L"Start wait... ");
    service.Start(0, nullptr, m_settings.serviceChecks, m_settings.serviceCheckIntervalMs, m_quitEvent);
    log.Write(L"Start - Ok");
    Sleep(m_settings.afterStartMs);
    log.Write(std::wstring(34, L'-'));
}

DWORD WINAPI CWatchDog::ControlByEventProc(LPVOID parameter) {
    auto* self = static_cast<CWatchDog*>(parameter);
    // When several events are signalled the wait returns the lowest index, so a pending stop or
    // start is handled before quit.
    HANDLE events[3] = {self->m_stopEvent, self->m_startEvent, self->m_quitEvent};
    if (!events[0] || !events[1]) {
        // Without the stop and start events there is no handshake to keep.
        WaitForSingleObject(self->m_quitEvent, INFINITE);
        return 0;
    }
    for (;;) {
        DWORD r = WaitForMultipleObjects(3, events, FALSE, INFINITE);
        try {
            if (r == WAIT_OBJECT_0)
                self->OnStop();
            else if (r == WAIT_OBJECT_0 + 1)
                self->OnStart();
            else if (r == WAIT_OBJECT_0 + 2)
                return 0;
            else if (r == WAIT_FAILED && self->QuitRequested(1000)) // no busy loop on a bad handle
                return 0;
        } catch (...) {
            CWatchDogLog(self->LogFilePath()).Write(L"Error in ControlByEventProc!");
        }
    }
}

void CWatchDog::OnStop() {
    CWatchDogLog log(LogFilePath());
    log.Write(L"**** OnStop ****");
    log.Write(GetLocalTimeText());
    log.Write(L"Stop check item process... ", false);
    // The gate closes before the drain; otherwise new items would keep taking markers while the
    // old ones are waited for.
    m_restartGate.Reset();
    log.Write(L"Ok");
    std::unique_ptr<CNamedSemaphoreWait> markers[4];
    for (int i = 0; i < 4; ++i) {
        const auto& drain = KRXNamedObjects::kStopDrain[i];
        log.Write(platform::FromUtf8(drain.label) + L" wait... ", false);
        // Each marker has its own limit, by default 10, 5, 5 and 39 s, so a stuck job delays the
        // stop by at most about 59 s in all.
        markers[i] = std::make_unique<CNamedSemaphoreWait>(drain.name, m_settings.markerLimitsMs[i]);
        log.Write(L"Ok");
    }
    // Held signalled for continuePulseMs so that waiters have time to wake, then reset so that the
    // next stop blocks again until its own drain is done.
    m_continueEvent.Set();
    Sleep(m_settings.continuePulseMs);
    m_continueEvent.Reset();
    log.Write(std::wstring(19, L'-'));
    log.Close();
}

void CWatchDog::OnStart() {
    CWatchDogLog log(LogFilePath());
    log.Write(L"**** OnStart ****");
    log.Write(GetLocalTimeText());
    // Logged before the increment and counted from 1, so the first start signal writes 1. Only the
    // control thread touches the counter, hence no interlocked access.
    log.Write(L"Number of restarts:" + std::to_wstring(m_restartCounter));
    ++m_restartCounter;
    m_restartGate.Set();
    log.Write(std::wstring(19, L'-'));
}
