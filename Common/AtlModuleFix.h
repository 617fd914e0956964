// KRXE::CAtlServiceModuleT: the program's service module. It decides at start
// whether the process runs as a service (the AppID names a LocalService) or as a
// plain local COM server, runs the service protocol with the service manager, keeps
// the class objects registered while its message loop runs, and carries out the
// registration switches (RegServer, UnregServer, Service [account [password]],
// Start, Stop). Every step goes to the installation log (CServiceRegisterLogger),
// service-thread events to the module log at level 3, and "Service started",
// "Service stopped", "Handler not installed" and "Bad service request" to the
// event log under the service name.
//
// The concrete module T derives from CAtlServiceModuleT<T, nServiceNameID> and
// provides:
//   static const platform::com::AppIdRegistration* GetAppIdRegistration();
//   static const platform::com::TypeLibDesc* GetTypeLib();   (may return null)
//   static const char* ModuleClassName();                    ("CKRXExchServiceModule")
//   static bool LoadModuleString(UINT id, std::wstring* text); (the string table:
//       nServiceNameID is the service name, 101 its description, 102 the
//       attendant's service name; 55306..55310 replace the fixed message texts)
// and may replace Run, OnStop and RegisterAppId (calling the frame's versions).
// The program defines the one module object with KRXE_SERVICE_MODULE and calls
// WinMain; WinMain's result is the full code (log it), and the process exit status
// is platform::ExitStatusFromCode of it.
//
// Deliberate differences from the module it stands for: a failure to initialise COM
// in ServiceMain reports SERVICE_STOPPED with the error; Uninstall waits (up to
// 120 x 500 ms) for a running service to stop before deleting it; a failed Start or
// Stop switch returns a failing HRESULT; an account without "/" stays as given; the
// password "-" is read from standard input; a failed installation removes the AppID
// entries it wrote. The exe-mode idle monitor watches the lock count (objects of the
// framework count on the module base without a hook on the last release).
#pragma once

#include "Common/CServiceControl.h"
#include "Common/CServiceRegisterLogger.h"
#include "Common/ServiceLogonRight.h"
#include "Common/Singleton.h"
#include "platform/base/Format.h"
#include "platform/base/Guid.h"
#include "platform/base/LastError.h"
#include "platform/base/Text.h"
#include "platform/base/Time.h"
#include "platform/com/Atl.h"
#include "platform/com/Com.h"
#include "platform/com/Registration.h"
#include "platform/eventlog/EventLog.h"
#include "platform/kernel/Process.h"
#include "platform/kernel/Sync.h"
#include "platform/kernel/Thread.h"
#include "platform/registry/Registry.h"
#include "platform/service/MessageQueue.h"
#include "platform/service/Service.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace KRXE {

// Sets a named event another process created; FALSE when it does not open.
BOOL SignalNamedEvent(const std::wstring& name);
// Appends the "%u" text of the value and returns the text.
std::wstring& AppendUInt(std::wstring& text, unsigned value);
// Quote-aware split at the separator (see the frame's command line).
void SplitCommandLine(const std::wstring& text, wchar_t separator, std::vector<std::wstring>& pieces);
// The index in names of the switch that comes first on the command line, or -1.
int FindFirstSwitch(const std::wstring& commandLine, const std::vector<const wchar_t*>& names);
// The full path of the running program.
std::wstring ProgramPath();
// One line of standard input without its line end.
std::wstring ReadPasswordLine();
// The install log of the process.
inline CServiceRegisterLogger& InstallLog() {
    return stdex::singleton<CServiceRegisterLogger>::Instance();
}

// The module log at level 3 (the module's CFileLogger when the program links the
// logging units, else nothing).
void ModuleLog(const char* sourceFile, int line, const std::wstring& text);
// A macro rather than a call, so that __FILE__ and __LINE__ are those of the place that logs.
#define KRXE_MODULE_LOG(text) ::KRXE::ModuleLog(__FILE__, __LINE__, text)

// "Entering <function>" now and "Exiting <function>" at the end of the scope, at
// level 3 (CFunctionTracer when the logging units are linked).
class FrameTrace {
public:
    FrameTrace(const char* function, const char* sourceFile, int line);
    ~FrameTrace();
    // The destructor deletes m_tracer, so a copy would delete the same tracer twice.
    FrameTrace(const FrameTrace&) = delete;
    FrameTrace& operator=(const FrameTrace&) = delete;

private:
    // Owned by this object. It stays null when the logging units are not linked, and the
    // destructor then has nothing to do.
    void* m_tracer;
};

// T is the derived class itself, so static_cast<T*>(this) picks T's Run, OnStop or RegisterAppId
// without virtual calls. A call made without that cast gets the version here. In service mode two
// threads work on the one object: the dispatcher's thread delivers Handler, while ServiceMain and
// the message loop run on the service thread.
template <class T, UINT nServiceNameID> class CAtlServiceModuleT : public CAtlModule {
public:
    CAtlServiceModuleT() {
        // The static callbacks _ServiceMain and _Handler receive no object pointer and find the
        // module through this global. KRXE_SERVICE_MODULE initialises it with a constant, which
        // happens before constructors of global objects run, so the value set here is not
        // overwritten later.
        _pAtlModule = this;
        // The module is meant to be a global object, so this is the program's main thread. In exe
        // mode Run works on that thread, and MonitorShutdown posts WM_QUIT to it.
        m_dwMainThreadID = GetCurrentThreadId();
        HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // A constructor cannot return the failure, so it is kept in a flag that WinMain tests
        // before doing anything else.
        if (SUCCEEDED(hr))
            m_bComInitialized = true;
        else
            m_bInitFailed = true;
        InstallLog().Open(L"C:\\Kyrix Strata Suite.LOG");
        m_bService = TRUE;
        std::wstring name;
        // LoadModuleString is static, so it can be called here although the T part of the object
        // is not constructed yet.
        T::LoadModuleString(nServiceNameID, &name);
        wcsncpy(m_szServiceName, name.c_str(), 255);
        // wcsncpy writes no terminator when the name has 255 characters or more, so the last
        // element is set by hand.
        m_szServiceName[255] = L'\0';
        InstallLog().SetSourceFile(L"AtlModuleFix");
        InstallLog().Write(std::wstring(L"CAtlServiceModuleT Service name:") + m_szServiceName);
        m_hServiceStatus = nullptr;
        // The fields left at zero are the exit codes, the checkpoint and the wait hint. The
        // accepted controls are stop and shutdown, and they stay the same in each status reported
        // later.
        m_status = {SERVICE_WIN32_OWN_PROCESS,
                    SERVICE_STOPPED,
                    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN,
                    0,
                    0,
                    0,
                    0};
    }
    ~CAtlServiceModuleT() override {
        // CoUninitialize may only balance a successful CoInitializeEx, so a failed one is not
        // undone.
        if (m_bComInitialized)
            CoUninitialize();
    }

    static T* Instance() { return static_cast<T*>(s_instance()); }

    // Returns -1 when COM failed in the constructor. Otherwise the result is that of the switch
    // carried out by ParseCommandLine, or that of Start when the line holds no switch.
    int WinMain(int nShowCmd) {
        if (m_bInitFailed) {
            InstallLog().Write(L"WinMain m_bInitFailed:1");
            return -1;
        }
        HRESULT code = S_OK;
        if (static_cast<T*>(this)->ParseCommandLine(GetCommandLineW(), &code))
            code = Start(nShowCmd);
        return code;
    }

    // Returns true when the program should go on to Start, and false when a switch was carried
    // out; *pnRetCode then holds that switch's result. The RegServer pair is looked for first, so
    // it wins over Service, Start and Stop wherever they stand on the line.
    bool ParseCommandLine(LPCWSTR commandLine, HRESULT* pnRetCode) {
        T* pT = static_cast<T*>(this);
        std::wstring line = commandLine ? commandLine : L"";
        *pnRetCode = S_OK;
        // The numbers compared below are positions in this list: 0 is UnregServer, 1 is RegServer.
        int first = FindFirstSwitch(line, {L"UnregServer", L"RegServer"});
        if (first == 0) {
            *pnRetCode = UnregisterServer(TRUE);
            if (SUCCEEDED(*pnRetCode))
                *pnRetCode = UnregisterAppId();
            return false;
        }
        if (first == 1) {
            *pnRetCode = pT->RegisterAppId(false, nullptr, nullptr);
            if (SUCCEEDED(*pnRetCode))
                *pnRetCode = RegisterServer(TRUE);
            return false;
        }
        InstallLog().SetSourceFile(L"AtlModuleFix");
        InstallLog().Write(L"ParseCommandLine ParseCommandLineW: true");
        // Again positions in the list: 0 is Service, 1 is Start, 2 is Stop, and -1 means that none
        // was given.
        int second = FindFirstSwitch(line, {L"Service", L"Start", L"Stop"});
        if (second == 1) {
            if (!StartThisService())
                *pnRetCode = FailureCode();
            return false;
        }
        if (second == 2) {
            if (!StopThisService())
                *pnRetCode = FailureCode();
            return false;
        }
        if (second != 0)
            return true;

        // The pieces are taken by position: program, switch, account, password. `prog.exe /Service
        // corp/ann -` gives params[2] "corp/ann" and params[3] "-", so the switch has to be the
        // first argument for the account to be found.
        std::vector<std::wstring> all, params;
        SplitCommandLine(line, L' ', all);
        for (const auto& p : all) {
            // Two spaces in a row make an empty piece; dropping blank ones keeps the positions
            // right.
            size_t b = p.find_first_not_of(L" \t\r\n");
            if (b != std::wstring::npos)
                params.push_back(p);
        }
        // Fills up to four entries so that params[2] and params[3] can be read when the account or
        // password was left out; they are then empty strings.
        while (params.size() < 4)
            params.push_back(L"");
        // Only the first three entries are written; the password in params[3] stays out of the
        // log.
        InstallLog().Write(L"ParseCommandLine vctParams,[0-2]: " + params[0] + L" " + params[1] + L" " +
                           params[2]);
        std::wstring password = params[3];
        if (password == L"-")
            password = ReadPasswordLine();
        *pnRetCode = pT->RegisterAppId(true, params[2].c_str(), password.c_str());
        InstallLog().SetSourceFile(L"AtlModuleFix");
        InstallLog().WriteHResult(L"ParseCommandLine RegisterAppId", *pnRetCode);
        if (SUCCEEDED(*pnRetCode)) {
            *pnRetCode = RegisterServer(TRUE);
            InstallLog().WriteHResult(L"ParseCommandLine RegisterServer", *pnRetCode);
            InstallLog().SetSourceFile(L"Install result ");
            InstallLog().Write(L"Success");
        }
        return false;
    }

    // Decides the mode from the registry and then runs in it. Both modes leave their result in
    // m_status.dwWin32ExitCode, which is also what is returned. A missing AppID key ends the start
    // with the registry's error code, so the program must have been registered before.
    int Start(int nShowCmd) {
        InstallLog().SetSourceFile(L"AtlModuleFix");
        InstallLog().Write(L"Start nShowCmd:" + std::to_wstring(nShowCmd));
        HKEY appIds = nullptr, key = nullptr;
        LSTATUS rc = RegOpenKeyExW(HKEY_CLASSES_ROOT, L"AppID", 0, KEY_READ, &appIds);
        if (rc != ERROR_SUCCESS)
            return m_status.dwWin32ExitCode = (DWORD)rc;
        InstallLog().Write(L"Start AppID:0");
        rc = RegOpenKeyExW(appIds, AppIdText().c_str(), 0, KEY_READ, &key);
        RegCloseKey(appIds);
        if (rc != ERROR_SUCCESS)
            return m_status.dwWin32ExitCode = (DWORD)rc;
        InstallLog().Write(L"Start key.Open:0");
        WCHAR value[260] = {0};
        DWORD size = sizeof value, type = 0;
        // The size is in bytes, not characters, both going in and coming back.
        rc = RegQueryValueExW(key, L"LocalService", nullptr, &type, reinterpret_cast<LPBYTE>(value), &size);
        RegCloseKey(key);
        // The mode depends on the value being present as a string, not on its text. RegisterAppId
        // writes it for the Service switch and deletes it for RegServer, which then leads to exe
        // mode.
        bool read = rc == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ);
        if (!read)
            value[0] = L'\0';
        // A registry string need not be stored with a terminator, so the buffer is closed before
        // it is used as text.
        value[259] = L'\0';
        InstallLog().Write(std::wstring(L"Start szValue:") + value);
        m_bService = read ? TRUE : FALSE;
        InstallLog().Write(std::wstring(L"Start m_bService:") + (m_bService ? L"1" : L"0"));
        if (m_bService) {
            SERVICE_TABLE_ENTRYW table[] = {{m_szServiceName, _ServiceMain}, {nullptr, nullptr}};
            // Blocks this thread until the service has stopped, delivering controls to _Handler
            // meanwhile. By the time it returns successfully, ServiceMain has put Run's result
            // into dwWin32ExitCode. It fails when the service manager did not start the process.
            if (!StartServiceCtrlDispatcherW(table)) {
                m_status.dwWin32ExitCode = GetLastError();
                InstallLog().Write(L"Start StartServiceCtrlDispatcher, m_status.dwWin32ExitCode:" +
                                   std::to_wstring(m_status.dwWin32ExitCode));
            }
            return (int)m_status.dwWin32ExitCode;
        }
        m_status.dwWin32ExitCode = (DWORD) static_cast<T*>(this)->Run(nShowCmd);
        return (int)m_status.dwWin32ExitCode;
    }

    // A plain function is needed for the service table; it passes the call on to the one module
    // object.
    static void WINAPI _ServiceMain(DWORD argc, LPWSTR* argv) {
        static const std::string name = Qualified("_ServiceMain");
        FrameTrace trace(name.c_str(), __FILE__, __LINE__);
        Instance()->ServiceMain(argc, argv);
    }

    // Runs on a thread made by the dispatcher. The order matters: the handler is registered first
    // because its handle is needed for each status report, then START_PENDING is reported, and Run
    // reports RUNNING once the class objects are open to clients.
    void ServiceMain(DWORD argc, LPWSTR* argv) {
        (void)argc;
        (void)argv;
        static const std::string name = Qualified("ServiceMain");
        FrameTrace trace(name.c_str(), __FILE__, __LINE__);
        m_status.dwCurrentState = SERVICE_START_PENDING;
        m_hServiceStatus = RegisterServiceCtrlHandlerW(m_szServiceName, _Handler);
        // Without the handle no status can be reported, so the event log is the only place left to
        // tell of the failure.
        if (!m_hServiceStatus) {
            LogEvent(L"Handler not installed");
            return;
        }
        SetServiceStatus(m_hServiceStatus, &m_status);
        m_status.dwWin32ExitCode = 0;
        m_status.dwCheckPoint = 0;
        m_status.dwWaitHint = 0;
        // This is a different thread from the one that ran the constructor, so it initialises COM
        // for itself and balances that below.
        HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        bool comInitialized = SUCCEEDED(hr);
        if (!comInitialized) {
            // Without COM nothing can run; the manager must still see the end.
            m_status.dwWin32ExitCode = (DWORD)hr;
            m_status.dwCurrentState = SERVICE_STOPPED;
            SetServiceStatus(m_hServiceStatus, &m_status);
            return;
        }
        // A service stays up without clients. Clearing this keeps PreMessageLoop from starting the
        // idle monitor, and PostMessageLoop from pausing.
        m_bDelayShutdown = false;
        KRXE_MODULE_LOG(L"Running");
        // Blocks until OnStop ends the message loop. The HRESULT becomes the exit code reported
        // with SERVICE_STOPPED.
        m_status.dwWin32ExitCode = (DWORD) static_cast<T*>(this)->Run(SW_HIDE);
        KRXE_MODULE_LOG(L"Run exited");
        if (m_bService && comInitialized)
            CoUninitialize();
        KRXE_MODULE_LOG(L"Reporting status: STOPPED");
        m_status.dwCurrentState = SERVICE_STOPPED;
        SetServiceStatus(m_hServiceStatus, &m_status);
        KRXE_MODULE_LOG(L"Logging event");
        LogEvent(L"Service stopped");
        KRXE_MODULE_LOG(L"Finished");
    }

    static void WINAPI _Handler(DWORD dwOpcode) {
        static const std::string name = Qualified("_Handler");
        FrameTrace trace(name.c_str(), __FILE__, __LINE__);
        Instance()->Handler(dwOpcode);
    }

    void Handler(DWORD dwOpcode) {
        static const std::string name = Qualified("Handler");
        FrameTrace trace(name.c_str(), __FILE__, __LINE__);
        std::wstring text = L"dwOpcode: ";
        KRXE_MODULE_LOG(AppendUInt(text, dwOpcode));
        switch (dwOpcode) {
        case SERVICE_CONTROL_STOP:
            // Goes through T, so a module's own OnStop runs here.
            static_cast<T*>(this)->OnStop();
            break;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE:
        case SERVICE_CONTROL_INTERROGATE:
            break;
        case SERVICE_CONTROL_SHUTDOWN:
            // Named with the class, so the frame's OnStop runs at system shutdown even when T
            // replaces it.
            CAtlServiceModuleT::OnStop();
            break;
        default:
            LogEvent(L"Bad service request");
        }
    }

    // PreMessageLoop, the message loop and PostMessageLoop in turn. S_FALSE from the first means
    // there are no class objects: the loop is skipped but PostMessageLoop still runs. A failure
    // skips both and is returned.
    HRESULT Run(int nShowCmd = SW_HIDE) {
        InstallLog().SetSourceFile(L"AtlModuleFix");
        InstallLog().Write(L"Run nShowCmd:" + std::to_wstring(nShowCmd));
        HRESULT hr = PreMessageLoop(nShowCmd);
        InstallLog().WriteHResult(L"Run PreMessageLoop:", hr);
        if (hr == S_OK) {
            if (m_bService) {
                LogEvent(L"Service started");
                // Reported only after PreMessageLoop has resumed the class objects, so whoever
                // waits for the running state can create objects at once.
                m_status.dwCurrentState = SERVICE_RUNNING;
                SetServiceStatus(m_hServiceStatus, &m_status);
                InstallLog().Write(L"Run SetServiceStatus:SERVICE_RUNNING");
            }
            InstallLog().Write(L"Run RunMessageLoop");
            RunMessageLoop();
        }
        if (SUCCEEDED(hr))
            hr = PostMessageLoop();
        return hr;
    }

    HRESULT PreMessageLoop(int) {
        if (m_bService) {
            // OnStop posts WM_QUIT to this thread, so the id is stored and the queue made before
            // the service is reported as running.
            m_dwThreadID = GetCurrentThreadId();
            MSG m;
            PeekMessageW(&m, nullptr, WM_USER, WM_USER, PM_NOREMOVE); // makes this thread's queue
            // COM takes its process-wide security settings once, and sets defaults itself if
            // interfaces are marshalled earlier, so this has to come before the class objects are
            // registered.
            CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                                 RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
        }
        // Registered suspended, so no client gets in while only some of the classes are known;
        // CoResumeClassObjects then opens them all together.
        HRESULT hr = RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED);
        if (FAILED(hr))
            return hr;
        // The object map is empty. There is nothing to watch, so the delay is switched off and
        // PostMessageLoop will not pause.
        if (hr == S_FALSE) {
            m_bDelayShutdown = false;
            return hr;
        }
        if (m_bDelayShutdown) {
            if (!StartMonitor()) {
                hr = E_FAIL;
            } else {
                // The monitor is started first, so that it is already counting when the first
                // client arrives.
                hr = CoResumeClassObjects();
                if (FAILED(hr)) {
                    // The monitor thread is running by now. The event makes it leave its polling
                    // loop, and with no locks held it ends; the wait for it is bounded at 2 x 5000
                    // ms.
                    SetEvent(m_hEventShutdown);
                    WaitForSingleObject(m_hMonitor, m_dwTimeOut * 2);
                }
            }
        } else {
            hr = CoResumeClassObjects();
        }
        if (FAILED(hr))
            RevokeClassObjects();
        return hr;
    }

    void RunMessageLoop() {
        MSG msg;
        // GetMessageW returns 0 for WM_QUIT and -1 for an error, so both end the loop.
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    // The class objects are revoked first, so no new client arrives during the pause. The wait on
    // the monitor has no time limit, since in exe mode it is the monitor's own WM_QUIT that
    // normally leads here.
    HRESULT PostMessageLoop() {
        HRESULT hr = RevokeClassObjects();
        if (m_bDelayShutdown)
            Sleep(m_dwPause);
        if (m_hMonitor) {
            WaitForSingleObject(m_hMonitor, INFINITE);
            CloseHandle(m_hMonitor);
            m_hMonitor = nullptr;
        }
        return hr;
    }

    // Called on the dispatcher's thread, so it does not stop anything itself. It reports
    // STOP_PENDING and posts WM_QUIT, upon which the service thread leaves its loop, cleans up and
    // reports SERVICE_STOPPED.
    void OnStop() {
        static const std::string name = Qualified("OnStop");
        FrameTrace trace(name.c_str(), __FILE__, __LINE__);
        m_status.dwCurrentState = SERVICE_STOP_PENDING;
        SetServiceStatus(m_hServiceStatus, &m_status);
        PostThreadMessageW(m_dwThreadID, WM_QUIT, 0, 0);
    }

    // Takes a printf-style format. The text is cut to 255 characters; in exe mode it also goes to
    // standard output, and then to the event log as the single insertion string of an information
    // event.
    void LogEvent(LPCWSTR format, ...) {
        va_list args;
        va_start(args, format);
        std::wstring text = platform::VFormatW(format, args);
        va_end(args);
        if (text.size() > 255)
            text.resize(255);
        if (!m_bService) {
            std::printf("%s\n", platform::ToUtf8(text).c_str());
            std::fflush(stdout);
        }
        HANDLE source = RegisterEventSourceW(nullptr, m_szServiceName);
        if (!source)
            return;
        LPCWSTR strings[1] = {text.c_str()};
        ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
        DeregisterEventSource(source);
    }

    // Registration (the switches).

    HRESULT RegisterAppId(bool bService, LPCWSTR account, LPCWSTR password) {
        InstallLog().SetSourceFile(L"AtlModuleFix");
        if (!Uninstall())
            return E_FAIL;
        InstallLog().Write(L"RegisterAppId Uninstall: true");
        const platform::com::AppIdRegistration* reg = T::GetAppIdRegistration();
        HRESULT hr = reg ? platform::com::RegisterAppIdKeys(*reg) : E_UNEXPECTED;
        if (FAILED(hr))
            return hr;
        InstallLog().Write(L"RegisterAppId UpdateRegistryAppId: 0");
        HKEY appIds = nullptr, key = nullptr;
        LSTATUS rc = RegOpenKeyExW(HKEY_CLASSES_ROOT, L"AppID", 0, KEY_WRITE, &appIds);
        if (rc != ERROR_SUCCESS)
            return HRESULT_FROM_WIN32((DWORD)rc);
        InstallLog().Write(L"RegisterAppId keyAppID.Open,AppID,Write: 0");
        rc = RegCreateKeyExW(appIds, AppIdText().c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
        RegCloseKey(appIds);
        if (rc != ERROR_SUCCESS)
            return HRESULT_FROM_WIN32((DWORD)rc);
        InstallLog().Write(L"RegisterAppId key.Create,keyAppID,GetAppIdT(),Create: 0");
        // Deleted in both cases. For RegServer this is what turns a former service registration
        // back into a plain local server; the result is ignored because the value is often absent.
        RegDeleteValueW(key, L"LocalService");
        InstallLog().Write(L"RegisterAppId key.DeleteValue 'LocalService': 0");
        if (!bService) {
            RegCloseKey(key);
            return S_OK;
        }
        InstallLog().Write(L"RegisterAppId bService: true");
        // A REG_SZ size is in bytes and includes the terminator: a name of four characters is
        // stored as 5 * sizeof(WCHAR) bytes.
        RegSetValueExW(key, L"LocalService", 0, REG_SZ, reinterpret_cast<const BYTE*>(m_szServiceName),
                       (DWORD)((wcslen(m_szServiceName) + 1) * sizeof(WCHAR)));
        RegCloseKey(key);
        InstallLog().Write(L"RegisterAppId key.SetStringValue 'LocalService': 0");
        if (Install(account, password))
            return S_OK;
        // Nothing half-installed stays behind: without the service the program must
        // not start in service mode.
        RemoveAppIdEntries();
        return E_FAIL;
    }

    // The service goes first, and nothing in the registry is touched if that fails. The
    // LocalService value is deleted separately before the keys of the AppID registration.
    HRESULT UnregisterAppId() {
        if (!Uninstall())
            return E_FAIL;
        HKEY appIds = nullptr, key = nullptr;
        LSTATUS rc = RegOpenKeyExW(HKEY_CLASSES_ROOT, L"AppID", 0, KEY_WRITE, &appIds);
        if (rc != ERROR_SUCCESS)
            return HRESULT_FROM_WIN32((DWORD)rc);
        rc = RegOpenKeyExW(appIds, AppIdText().c_str(), 0, KEY_WRITE, &key);
        RegCloseKey(appIds);
        if (rc != ERROR_SUCCESS)
            return HRESULT_FROM_WIN32((DWORD)rc);
        RegDeleteValueW(key, L"LocalService");
        RegCloseKey(key);
        const platform::com::AppIdRegistration* reg = T::GetAppIdRegistration();
        return reg ? platform::com::UnregisterAppIdKeys(*reg) : E_UNEXPECTED;
    }

    // An installed service counts as success and is left as it is; its account is not changed.
    // RegisterAppId therefore calls Uninstall beforehand.
    BOOL Install(LPCWSTR account, LPCWSTR password) {
        InstallLog().SetSourceFile(L"AtlModuleFix");
        std::wstring argument = account ? account : L"";
        InstallLog().Write(L"Install pszUserName:" + argument);
        if (IsInstalled())
            return TRUE;
        std::vector<std::wstring> pieces;
        size_t start = 0;
        // Cuts the account at each "/" and drops empty pieces. For "corp/ann" the pieces are
        // "corp" and "ann", and the name becomes "ann@corp"; "corp/" has one piece and becomes
        // "corp". An empty account leaves no pieces.
        while (start <= argument.size()) {
            size_t slash = argument.find(L'/', start);
            std::wstring piece =
                argument.substr(start, slash == std::wstring::npos ? std::wstring::npos : slash - start);
            if (!piece.empty())
                pieces.push_back(piece);
            if (slash == std::wstring::npos)
                break;
            start = slash + 1;
        }
        // domain/user becomes the user's principal name; one piece stays as given.
        std::wstring userName = pieces.size() >= 2   ? pieces.back() + L"@" + pieces.front()
                                : pieces.size() == 1 ? pieces.front()
                                                     : L"";
        InstallLog().Write(L"Install strUserName:" + userName);
        {
            // Windows starts a service under a user account only when that account may log on as a
            // service, so the right is granted before the service is created.
            CServiceLogonRight right;
            right.Grant(userName);
        }
        InstallLog().SetSourceFile(L"AtlModuleFix");
        std::wstring path = ProgramPath();
        InstallLog().Write(L"Install GetModuleFileName, szFilePath:" + path);
        if (path.empty() || path.size() >= MAX_PATH)
            return FALSE;
        // A path with spaces, unquoted, could be cut at the first space when the service is
        // started.
        std::wstring quoted = L"\"" + path + L"\"";
        InstallLog().Write(L"Install GetModuleFileName, szFilePath, Quoted:" + quoted);
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (!scm) {
            InstallLog().Write(L"Install OpenSCManager: true");
            std::wstring text = MessageText(55306, L"Could not open Service Manager");
            InstallLog().Write(L"Install AtlLoadString: false :" + text);
            MessageBoxW(nullptr, text.c_str(), m_szServiceName, MB_OK);
            return FALSE;
        }
        // The dependency list needs two terminators at its end: one is written in the literal and
        // the compiler adds the other. A null account name means LocalSystem. The service starts
        // automatically with the system.
        SC_HANDLE service = CreateServiceW(
            scm, m_szServiceName, m_szServiceName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
            SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, quoted.c_str(), nullptr, nullptr, L"RPCSS\0",
            userName.empty() ? nullptr : userName.c_str(), password ? password : L"");
        InstallLog().Write(std::wstring(L"Install CreateService, m_szServiceName:") + m_szServiceName);
        InstallLog().Write(L"Install CreateService, m_szFilePath:" + quoted);
        InstallLog().Write(L"Install CreateService, strUserName:" + userName);
        if (service) {
            wchar_t handleText[32];
            swprintf(handleText, 32, L"%lx", (unsigned long)(uintptr_t)service);
            InstallLog().Write(std::wstring(L"Install hService,:") + handleText);
            std::wstring description;
            T::LoadModuleString(101, &description);
            // The structure wants a writable pointer, so it is given the string's own buffer; for
            // an empty description that points at the terminator.
            SERVICE_DESCRIPTIONW d{&description[0]};
            BOOL described = ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &d);
            InstallLog().WriteHResult(L"Install ChangeServiceConfig2", (HRESULT)described);
            CloseServiceHandle(service);
            CloseServiceHandle(scm);
            return TRUE;
        }
        CloseServiceHandle(scm);
        std::wstring text = MessageText(55307, L"Could not start service");
        InstallLog().Write(L"Install CreateService failed, szBuf:" + text);
        MessageBoxW(nullptr, text.c_str(), m_szServiceName, MB_OK);
        return FALSE;
    }

    // TRUE means that nothing stands in the way of a new installation, so a service that is not
    // found counts as success. A stop that fails only shows a message; deleting is still tried,
    // and its outcome is the result.
    BOOL Uninstall() {
        if (!IsInstalled())
            return TRUE;
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (!scm) {
            MessageBoxW(nullptr, MessageText(55306, L"Could not open Service Manager").c_str(),
                        m_szServiceName, MB_OK);
            return FALSE;
        }
        SC_HANDLE service = OpenServiceW(scm, m_szServiceName, SERVICE_STOP | DELETE);
        if (!service) {
            CloseServiceHandle(scm);
            MessageBoxW(nullptr, MessageText(55308, L"Could not open service").c_str(), m_szServiceName,
                        MB_OK);
            return FALSE;
        }
        SERVICE_STATUS status{};
        BOOL stopped = ControlService(service, SERVICE_CONTROL_STOP, &status);
        // Read at once, before another call can change it.
        DWORD error = GetLastError();
        // No message for a service that was not running, or for one already on its way to stop:
        // ControlService fills in status along with that error, so the pending state can be told
        // from other refusals.
        if (!stopped && error != ERROR_SERVICE_NOT_ACTIVE &&
            !(error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL && status.dwCurrentState == SERVICE_STOP_PENDING))
            MessageBoxW(nullptr, MessageText(55310, L"Could not stop service").c_str(), m_szServiceName,
                        MB_OK);
        // A service deleted while it runs stays marked for deletion, and creating it
        // again would fail: wait for the stop first (as long as the Stop switch does).
        if (stopped || error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL)
            platform::service::WaitForServiceState(m_szServiceName, SERVICE_STOPPED, 120 * 500);
        BOOL deleted = DeleteService(service);
        CloseServiceHandle(service);
        CloseServiceHandle(scm);
        if (deleted)
            return TRUE;
        MessageBoxW(nullptr, MessageText(55309, L"Could not delete service").c_str(), m_szServiceName, MB_OK);
        return FALSE;
    }

    // Asks only for the right to query the configuration, as the service is opened just to see
    // whether it exists. FALSE also results when the service manager does not open.
    BOOL IsInstalled() {
        BOOL result = FALSE;
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (scm) {
            InstallLog().Write(L"IsInstalled OpenSCManager: true");
            SC_HANDLE service = OpenServiceW(scm, m_szServiceName, SERVICE_QUERY_CONFIG);
            if (service) {
                InstallLog().Write(L"IsInstalled OpenService, hService: true");
                result = TRUE;
                CloseServiceHandle(service);
            }
            CloseServiceHandle(scm);
        }
        InstallLog().Write(std::wstring(L"IsInstalled return value, bResult:") + (result ? L"1" : L"0"));
        return result;
    }

    // True when the service runs; the message box tells a person what failed.
    bool StartThisService() {
        InstallLog().SetSourceFile(L"AtlModuleFix");
        std::wstring name;
        T::LoadModuleString(nServiceNameID, &name);
        InstallLog().Write(L"StartThisService bstrServiceName:" + name);
        CServiceControl control;
        bool ok = control.Open(nullptr, name.c_str(), SERVICE_EXECUTE) &&
                  control.Start(0, nullptr, 300, 1000, nullptr);
        // Saved before the log and the message box, which may change the thread's last error;
        // FailureCode later turns it into the switch's result.
        m_lastSwitchError = ok ? 0 : GetLastError();
        if (!ok) {
            InstallLog().Write(L"StartThisService Open, Start: false");
            MessageBoxW(nullptr, L"Unable to start service", L"Kyrix Strata Suite", MB_ICONWARNING);
        }
        control.UnlockDatabase();
        control.Close();
        return ok;
    }

    // Stops the service and then the attendant. A failure of the first does not keep the second
    // from being tried, and true needs both to succeed.
    bool StopThisService() {
        InstallLog().SetSourceFile(L"AtlModuleFix");
        std::wstring name, attendant;
        T::LoadModuleString(nServiceNameID, &name);
        CServiceControl control;
        bool ok = true;
        if (!control.Open(nullptr, name.c_str(), SERVICE_EXECUTE) || !control.Stop(120, 500, nullptr)) {
            m_lastSwitchError = GetLastError();
            MessageBoxW(nullptr, L"Unable to stop service", L"Kyrix Strata Suite", MB_ICONWARNING);
            ok = false;
        }
        // A module without an attendant string has no attendant to stop.
        if (T::LoadModuleString(102, &attendant) && !attendant.empty()) {
            if (!control.Open(nullptr, attendant.c_str(), SERVICE_EXECUTE) ||
                !control.Stop(120, 500, nullptr)) {
                // The first error is the one reported; the attendant's is kept only when the
                // service itself stopped.
                if (ok)
                    m_lastSwitchError = GetLastError();
                MessageBoxW(nullptr, L"Unable to stop attendant", L"Kyrix Strata Suite", MB_ICONWARNING);
                ok = false;
            }
        }
        control.UnlockDatabase();
        control.Close();
        return ok;
    }

    // Works on the whole object map; pCLSID is accepted but does not narrow it. The type library
    // is included only when asked for.
    HRESULT RegisterServer(BOOL bRegTypeLib = FALSE, const CLSID* pCLSID = nullptr) {
        (void)pCLSID;
        std::wstring path = ProgramPath();
        return platform::com::ModuleRegisterServer(path.c_str(), platform::com::g_objectMap,
                                                   T::GetAppIdRegistration(),
                                                   bRegTypeLib ? T::GetTypeLib() : nullptr);
    }

    HRESULT UnregisterServer(BOOL bUnRegTypeLib, const CLSID* pCLSID = nullptr) {
        (void)pCLSID;
        // Passes no AppID registration, unlike RegisterServer; ParseCommandLine removes those
        // entries afterwards through UnregisterAppId.
        return platform::com::ModuleUnregisterServer(platform::com::g_objectMap, nullptr,
                                                     bUnRegTypeLib ? T::GetTypeLib() : nullptr);
    }

    // Creates and registers a class factory for each entry of the linked object map, stopping at
    // the first failure. The starting value S_FALSE survives only when the map is empty, and
    // PreMessageLoop relies on that to skip the loop.
    HRESULT RegisterClassObjects(DWORD context, DWORD flags) {
        HRESULT hr = S_FALSE;
        for (platform::com::ObjectMapEntry* e = platform::com::g_objectMap; e; e = e->next) {
            IUnknown* factory = nullptr;
            hr = e->factory(e->create, IID_IUnknown, reinterpret_cast<void**>(&factory));
            if (FAILED(hr))
                break;
            DWORD cookie = 0;
            hr = CoRegisterClassObject(*e->clsid, factory, context, flags, &cookie);
            // COM holds its own reference after registration, so ours is given up whether or not
            // the registration succeeded.
            factory->Release();
            if (FAILED(hr))
                break;
            m_cookies.push_back(cookie);
        }
        return hr;
    }

    // Goes on after a failure so that each cookie gets its try, and returns the last error seen.
    // The list is emptied, so a second call does nothing and returns S_OK.
    HRESULT RevokeClassObjects() {
        HRESULT hr = S_OK;
        for (DWORD cookie : m_cookies) {
            HRESULT r = CoRevokeClassObject(cookie);
            if (FAILED(r))
                hr = r;
        }
        m_cookies.clear();
        return hr;
    }

    bool StartMonitor() {
        // An auto-reset event, initially not set. Once the thread runs, the monitor closes it;
        // only when the thread cannot be created is it closed here.
        m_hEventShutdown = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!m_hEventShutdown)
            return false;
        m_hMonitor = CreateThread(nullptr, 0, MonitorProc, this, 0, nullptr);
        if (!m_hMonitor) {
            CloseHandle(m_hEventShutdown);
            m_hEventShutdown = nullptr;
            return false;
        }
        return true;
    }

    // Exe mode: ends the process once no client has held an object for the idle
    // time-out, after the lock count has been above zero at least once.
    void MonitorShutdown() {
        // Keeps a server that has just been started from ending before its first client has
        // connected.
        bool used = false;
        for (;;) {
            DWORD idleSince = GetTickCount();
            for (;;) {
                // The 100 ms wait is also the polling interval for the lock count. The event cuts
                // it short when PreMessageLoop gives up.
                if (WaitForSingleObject(m_hEventShutdown, 100) == WAIT_OBJECT_0)
                    break;
                if (GetLockCount() > 0) {
                    used = true;
                    // Restarts the idle time while locks are held. If the last lock is seen at
                    // tick 10000, the loop ends at the first poll from tick 15000 on. The
                    // subtraction is unsigned, so it stays right when the tick count wraps: from
                    // 0xFFFFFF00 to 0x00001288 is 5000.
                    idleSince = GetTickCount();
                } else if (used && GetTickCount() - idleSince >= m_dwTimeOut) {
                    break;
                }
            }
            if (GetLockCount() == 0) {
                // A client may come in between the test and the suspension. Suspending stops new
                // activations, so the second look at the count is the one that decides.
                CoSuspendClassObjects();
                if (GetLockCount() == 0)
                    break;
            }
        }
        CloseHandle(m_hEventShutdown);
        m_hEventShutdown = nullptr;
        // Ends RunMessageLoop on the main thread; PostMessageLoop then waits for this thread to
        // finish.
        PostThreadMessageW(m_dwMainThreadID, WM_QUIT, 0, 0);
    }

    // The AppID in its braced registry form, used as the key name below AppID. It takes 39
    // characters with the terminator, well within the buffer. Empty when the module has no
    // registration.
    std::wstring AppIdText() const {
        const platform::com::AppIdRegistration* reg = T::GetAppIdRegistration();
        WCHAR text[64] = {0};
        if (reg)
            StringFromGUID2(*reg->appId, text, 64);
        return text;
    }

    WCHAR m_szServiceName[256] = {0};
    // Null until ServiceMain has registered the handler.
    SERVICE_STATUS_HANDLE m_hServiceStatus = nullptr;
    // The last status reported to the service manager. In exe mode only dwWin32ExitCode is used,
    // to carry the result of Start.
    SERVICE_STATUS m_status{};
    // TRUE until Start has read the registry; service mode reports status, sets COM security and
    // does not print events.
    BOOL m_bService = TRUE;
    // The service thread, set by PreMessageLoop in service mode only; exe mode uses
    // m_dwMainThreadID.
    DWORD m_dwThreadID = 0;
    DWORD m_dwMainThreadID = 0;
    HANDLE m_hEventShutdown = nullptr;
    HANDLE m_hMonitor = nullptr;
    // Idle time in milliseconds before the monitor ends the process; m_dwPause is the pause after
    // revoking the class objects.
    DWORD m_dwTimeOut = 5000;
    DWORD m_dwPause = 1000;
    // True means that the idle monitor is wanted. ServiceMain clears it, so the monitor runs in
    // exe mode only.
    bool m_bDelayShutdown = true;
    bool m_bComInitialized = false;
    static inline bool m_bInitFailed = false;

protected:
    // Builds the name shown in the trace: with the class name "CMod" and the id 100, "Run" gives
    // "KRXE::CAtlServiceModuleT<class CMod,100>::Run". Callers keep it in a static, so it is built
    // once for each function.
    static std::string Qualified(const char* function) {
        return std::string("KRXE::CAtlServiceModuleT<class ") + T::ModuleClassName() + "," +
               std::to_string(nServiceNameID) + ">::" + function;
    }
    // The fallback is used when the string is missing or empty; loaded text is cut to 1023
    // characters.
    std::wstring MessageText(UINT id, const wchar_t* fallback) {
        std::wstring text;
        if (T::LoadModuleString(id, &text) && !text.empty())
            return text.substr(0, 1023);
        return fallback;
    }
    // Never a success code: error 5 becomes 0x80070005, and a failure that left no error code
    // becomes E_FAIL.
    HRESULT FailureCode() const { return m_lastSwitchError ? HRESULT_FROM_WIN32(m_lastSwitchError) : E_FAIL; }
    // Undoes what RegisterAppId wrote when Install fails. The results are ignored, since the
    // caller returns E_FAIL in any case.
    void RemoveAppIdEntries() {
        HKEY key = nullptr;
        std::wstring path = L"AppID\\" + AppIdText();
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_WRITE, &key) == ERROR_SUCCESS) {
            RegDeleteValueW(key, L"LocalService");
            RegCloseKey(key);
        }
        if (const platform::com::AppIdRegistration* reg = T::GetAppIdRegistration())
            platform::com::UnregisterAppIdKeys(*reg);
    }

private:
    static DWORD WINAPI MonitorProc(LPVOID self) {
        static_cast<CAtlServiceModuleT*>(self)->MonitorShutdown();
        return 0;
    }
    static CAtlModule* s_instance() { return _pAtlModule; }
    // One cookie for each class object registered with COM, needed to revoke it again.
    std::vector<DWORD> m_cookies;
    DWORD m_lastSwitchError = 0;
};

} // namespace KRXE

// Defines the program's one module object.
#define KRXE_SERVICE_MODULE(ModuleClass, variable)                                                           \
    CAtlModule* _pAtlModule = nullptr;                                                                       \
    ModuleClass variable;
