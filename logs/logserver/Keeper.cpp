// Keeper: the log server program. One executable that is both the service "Kyrix
// Strata Suite Attendant" and the local COM server of KRXELog and KRXELogManager;
// while it runs as a service it also hosts the watchdog of the main service.
#include "logs/logserver/KRXELogManager.h"
#include "logs/logserver/Log.h"
#include "logs/logserver/LogManager.h"
#include "logs/logserver/LogQueue.h"
#include "logs/logserver/ServerTrace.h"

#include "Common/AtlModuleFix.h"
#include "Common/CFileLogger.h"
#include "Common/GetDefaultLogFileName.h"
#include "Common/HRX.h"
#include "Common/LogSettings.h"
#include "Common/Singleton.h"

#include "platform/kernel/Thread.h"

#ifdef KEEPER_HAS_WATCHDOG
#include "logs/logserver/watchdog/WatchDog.h"
#endif

// {EDD3451B-0ABF-45CD-B8C9-AC24D8850963}
STRATA_DEFINE_GUID(APPID_LogServer, 0xEDD3451B, 0x0ABF, 0x45CD, 0xB8, 0xC9, 0xAC, 0x24, 0xD8, 0x85, 0x09,
                   0x63);

// Preparation and shutdown each run on a helper thread, while the calling thread stays in
// SendPending and keeps the service manager informed. The base class step follows only when the
// helper has ended.
class CLogServerModule : public KRXE::CAtlServiceModuleT<CLogServerModule, 100> {
    typedef KRXE::CAtlServiceModuleT<CLogServerModule, 100> Base;

public:
    static const platform::com::AppIdRegistration* GetAppIdRegistration() {
        static const platform::com::AppIdRegistration r = {&APPID_LogServer, L"LogServer", L"LogServer.EXE"};
        return &r;
    }
    static const platform::com::TypeLibDesc* GetTypeLib() { return &LogServerLib_Desc(); }
    static const char* ModuleClassName() { return "CLogServerModule"; }
    // An unknown id returns false and leaves the text untouched.
    static bool LoadModuleString(UINT id, std::wstring* text) {
        switch (id) {
        case 100:
            *text = L"Kyrix Strata Suite Attendant";
            return true;
        case 101:
            *text = L"Helps Kyrix Strata Suite to protect server against viruses";
            return true;
        default:
            return false;
        }
    }

    // A failed module initialisation ends with -1 before the command line is read. When
    // ParseCommandLine returns false nothing is started, and the code it left becomes the result.
    int WinMain(int nShowCmd) {
        SERVER_FUNCTION_TRACE("int __stdcall wWinMain(HINSTANCE,HINSTANCE,LPTSTR,int)");
        if (m_bInitFailed)
            return -1;
        HRESULT code = S_OK;
        if (ParseCommandLine(GetCommandLineW(), &code))
            code = Start(nShowCmd);
        return code;
    }

    // StartServiceW is waited for before Base::Start, so the folder and the file logger have been
    // set up, or have failed, before the base goes on. If the thread cannot be created, the base
    // start still happens without that preparation.
    int Start(int nShowCmd) {
        SERVER_FUNCTION_TRACE("int CLogServerModule::Start(int)");
        HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, StartServiceW, this, 0, nullptr));
        if (thread) {
            SendPending(thread, SERVICE_START_PENDING);
            CloseHandle(thread);
        }
        return Base::Start(nShowCmd);
    }

    static unsigned __stdcall StartServiceW(void*) {
        SERVER_FUNCTION_TRACE("unsigned int __stdcall CLogServerModule::StartServiceW(void *)");
        LogSettings& settings = stdex::singleton<LogSettings>::Instance();
        // Logs made in this process are written to their files, never back through us.
        settings.SetInLogServer();
        // The logs folder has to exist before the logger below opens its file in it.
        CreateDirectoryTree(settings.LogsFolder());
        try {
            // A logger that fails with HRXEx does not stop the start; the service then runs
            // without that file log.
            stdex::singleton<CFileLogger>::Instance().Init(GetDefaultLogFileName());
        } catch (const HRXEx&) {
        }
        return 0;
    }

    // Waits for the helper in slices of one second and raises the checkpoint after each. A helper
    // that takes 3.5 seconds gives checkpoints 1, 2 and 3. The hint of 4000 ms is longer than a
    // slice, so the next report comes before the manager's patience runs out. Outside a service,
    // or before ServiceMain has set the status handle, it just waits.
    void SendPending(HANDLE thread, DWORD state) {
        SERVER_FUNCTION_TRACE("void CLogServerModule::SendPending(HANDLE,DWORD)");
        m_status.dwWaitHint = 4000;
        m_status.dwCheckPoint = 0;
        while (WaitForSingleObject(thread, 1000) == WAIT_TIMEOUT) {
            ++m_status.dwCheckPoint;
            if (m_bService && m_hServiceStatus) {
                m_status.dwCurrentState = state;
                SetServiceStatus(m_hServiceStatus, &m_status);
            }
        }
    }

    // Runs the service from registration to the final stopped state. The watchdog starts before
    // COM and is stopped on both ways out, so a new early return after that point has to stop it
    // too.
    void ServiceMain(DWORD, LPWSTR*) {
        SERVER_FUNCTION_TRACE("void CLogServerModule::ServiceMain(DWORD,LPTSTR *)");
        m_status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
        m_hServiceStatus = RegisterServiceCtrlHandlerW(m_szServiceName, _Handler);
        // Without a status handle no state can be reported, so an event log entry is all that is
        // left to do.
        if (!m_hServiceStatus) {
            LogEvent(L"Handler not installed");
            return;
        }
        m_status.dwCurrentState = SERVICE_START_PENDING;
        SetServiceStatus(m_hServiceStatus, &m_status);
#ifdef KEEPER_HAS_WATCHDOG
        m_watchDog.WatchDogStart(5000);
#endif
        // Clears the checkpoint and wait hint that SendPending may have left from the start phase.
        m_status.dwWin32ExitCode = 0;
        m_status.dwCheckPoint = 0;
        m_status.dwWaitHint = 0;
        HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (FAILED(hr)) {
            // Nothing can be served without COM; the manager must still see the end.
#ifdef KEEPER_HAS_WATCHDOG
            m_watchDog.WatchDogStop();
#endif
            m_status.dwWin32ExitCode = static_cast<DWORD>(hr);
            m_status.dwCurrentState = SERVICE_STOPPED;
            SetServiceStatus(m_hServiceStatus, &m_status);
            return;
        }
        m_bDelayShutdown = false;
        // Blocks for as long as the service runs; its result becomes the exit code that the
        // manager sees.
        m_status.dwWin32ExitCode = static_cast<DWORD>(Run(SW_HIDE));
#ifdef KEEPER_HAS_WATCHDOG
        m_watchDog.WatchDogStop();
#endif
        CoUninitialize();
        // Stopped is reported last, after COM is closed, because the process may be ended once the
        // manager has seen this state.
        m_status.dwCurrentState = SERVICE_STOPPED;
        SetServiceStatus(m_hServiceStatus, &m_status);
    }

    // Pause, continue and interrogate are accepted silently and change no state; unknown codes are
    // logged.
    void Handler(DWORD code) {
        switch (code) {
        case SERVICE_CONTROL_STOP:
            OnStop();
            break;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE:
        case SERVICE_CONTROL_INTERROGATE:
            break;
        case SERVICE_CONTROL_SHUTDOWN:
            OnShutdown();
            break;
        default:
            LogEvent(L"Bad service request");
        }
    }

    void OnShutdown() {
        SERVER_FUNCTION_TRACE("void CLogServerModule::OnShutdown(void)");
        OnStop();
    }

    // The cleanup runs on its own thread so that this one can keep reporting stop-pending.
    // Base::OnStop comes afterwards, so the module is still running while StopService uses its COM
    // objects.
    void OnStop() {
        SERVER_FUNCTION_TRACE("void CLogServerModule::OnStop(void)");
        HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, StopService, this, 0, nullptr));
        if (thread) {
            SendPending(thread, SERVICE_STOP_PENDING);
            CloseHandle(thread);
        }
        Base::OnStop();
    }

    static unsigned __stdcall StopService(void*) {
        SERVER_FUNCTION_TRACE("unsigned int __stdcall CLogServerModule::StopService(void *)");
        // This is a new thread, so it needs COM initialised for itself; the matching
        // CoUninitialize is called only if this succeeded.
        HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        IKRXELogManager* manager = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_KRXELogManager, nullptr, CLSCTX_ALL, IID_IKRXELogManager,
                                      reinterpret_cast<void**>(&manager));
        // Refuses new activations during the shutdown. It comes after the manager has been
        // fetched, since that request may have to be served by this very process.
        CoSuspendClassObjects();
        if (SUCCEEDED(hr)) {
            CoDisconnectObject(manager, 0);
            manager->OnShutdown();
            manager->Release();
        }
        // The queue is shut down after the manager's OnShutdown, and also when no manager could be
        // obtained.
        LogQueue::Instance().Shutdown();
        if (SUCCEEDED(init))
            CoUninitialize();
        return 0;
    }

#ifdef KEEPER_HAS_WATCHDOG
    CWatchDog m_watchDog;
#endif
};

KRXE_SERVICE_MODULE(CLogServerModule, _AtlModule)

int main() {
    // The result can be an HRESULT or -1, so it is converted to an exit status and not returned as
    // it is.
    int code = _AtlModule.WinMain(SW_HIDE);
    return platform::ExitStatusFromCode(static_cast<DWORD>(code));
}
