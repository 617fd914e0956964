// MailHost: the main service. A service of the machine's service manager and, in the
// same process, the local server of its four classes. Once the service runs, the
// initialisation thread brings up the start-up components and the service's own
// parts; the stop takes them down in the reverse order of their dependencies.
#include "mailhost/HostImpl.h"
#include "mailhost/Maintainer.h"
#include "mailhost/StandInParts.h"
#include "mailhost/StartupLoader.h"
#include "mailhost/StopPendingReporter.h"
#include "mailhost/ThreadPoolEx.h"
#include "mailhost/productinfo/HMConnector.h"
#include "mailhost/productinfo/UpdaterWatcherImpl.h"

#include "Common/AtlModuleFix.h"
#include "Common/CFileLogger.h"
#include "Common/CSystemInfo.h"
#include "Common/CrashHandler.h"
#include "Common/GetDefaultLogFileName.h"
#include "Common/HRX.h"
#include "Common/Helpers/NamedObjects.h"
#include "Common/NamedSync.h"
#include "Common/SecurityHelpers.h"
#include "Common/Singleton.h"

#include "platform/kernel/Thread.h"

#include <cstdio>
#include <cstdlib>

STRATA_DEFINE_GUID(APPID_KRXExchService, 0x6541EC57, 0x978D, 0x41B3, 0x97, 0xBA, 0x28, 0xC6, 0xE1, 0xA2, 0x0F,
                   0x61);

namespace {

// Longer than the watchdog's probes (10 + 5 + 5 + 39 s and its half-second signal):
// a watchdog that died mid-stop must not keep the service from stopping.
constexpr DWORD kWatchDogWaitMs = 90000;
// Scans in flight finish before the parts they call go (the registrator queues its
// jobs on the shared pool); as long as the watchdog probes the pool's marker.
constexpr DWORD kScanStopWaitMs = 39000;

void Log(int level, const char* file, int line, const std::wstring& text) {
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    if (logger.IsEnabled(level))
        logger.Write(file, line, text, nullptr);
}
#define MH_LOG(level, text) Log(level, __FILE__, __LINE__, text)

} // namespace

class CKRXExchServiceModule : public KRXE::CAtlServiceModuleT<CKRXExchServiceModule, 100> {
    typedef KRXE::CAtlServiceModuleT<CKRXExchServiceModule, 100> Base;

public:
    ~CKRXExchServiceModule() override {
        if (m_hInitThread)
            CloseHandle(m_hInitThread);
    }

    static const platform::com::AppIdRegistration* GetAppIdRegistration() {
        static const platform::com::AppIdRegistration r = {&APPID_KRXExchService, L"KRXExchService",
                                                           L"KRXExchService.EXE"};
        return &r;
    }
    static const platform::com::TypeLibDesc* GetTypeLib() { return &KRXExchServiceLib_Desc(); }
    static const char* ModuleClassName() { return "CKRXExchServiceModule"; }
    static bool LoadModuleString(UINT id, std::wstring* text) {
        switch (id) {
        case 100:
            *text = L"Kyrix Strata Suite";
            return true;
        case 101:
            *text = L"Kyrix Strata Suite Core On-Access Anti-Virus Monitor";
            return true;
        case 102:
            *text = L"Kyrix Strata Suite Attendant";
            return true;
        default:
            return false;
        }
    }

    HRESULT Run(int nShowCmd = SW_HIDE) {
        m_hInitThread =
            reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, InitComponents, this, 0, nullptr));
        HRESULT hr = Base::Run(nShowCmd);
        if (FAILED(hr))
            return hr;
        MH_LOG(3, L"MTA uninitialized");
        CoUninitialize();
        MH_LOG(3, L"Exiting Run");
        // A start sequence that failed stopped the service: the manager sees why.
        return m_initFailure;
    }

    static unsigned __stdcall InitComponents(void* argument) {
        auto* self = static_cast<CKRXExchServiceModule*>(argument);
        while (self->m_status.dwCurrentState != SERVICE_RUNNING) {
            if (self->m_stopRequested)
                return 0;
            Sleep(100);
        }
        try {
            stdex::singleton<CFileLogger>::Instance().Init(GetDefaultLogFileName());
        } catch (const HRXEx&) {
        }
        MH_LOG(1, L"*************************** Log started ***************************");
        MH_LOG(3, L"MTA initialized");
        try {
            HRXEx hr;
            hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            CStartupLoader loader;
            loader.LoadStartups();
        } catch (const HRXEx& e) {
            HRESULT code = e.GetHr();
            MH_LOG(3, MakeLogMessage() << "Error in "
                                       << "CKRXExchServiceModule::InitComponents"
                                       << ": " << int(code));
            // Running on with nothing started would leave the mail modules paused
            // behind a service that looks healthy: stop with the error instead.
            MH_LOG(1, MakeLogMessage() << "Start sequence failed: " << int(code) << "; stopping the service");
            self->LogEvent(L"Start sequence failed: 0x%08X", (unsigned)code);
            self->m_initFailure = code;
            self->StopParts();
            self->Base::OnStop();
            return (unsigned)code;
        }
        KRXE::SignalNamedEvent(KRXNamedObjects::kMainServiceStartEvent);
        return 0;
    }

    void OnStop() {
        m_stopRequested = true;
        CStopPendingReporter reporter(m_hServiceStatus, &m_status);
        MH_LOG(3, L"Wait for InitThread...");
        if (m_hInitThread)
            WaitForSingleObject(m_hInitThread, INFINITE);
        MH_LOG(3, L"Wait for InitThread finished");
        if (KRXE::SignalNamedEvent(KRXNamedObjects::kMainServiceStopEvent)) {
            MH_LOG(3, L"Wait for WatchDog...");
            HANDLE cont = OpenEventW(EVENT_ALL_ACCESS, TRUE, KRXNamedObjects::kContinueEvent);
            if (cont) {
                if (WaitForSingleObject(cont, kWatchDogWaitMs) == WAIT_TIMEOUT)
                    MH_LOG(1, L"The watchdog did not answer in time; stopping without it");
                CloseHandle(cont);
            }
            MH_LOG(3, L"Wait for WatchDog finished");
        }
        MH_LOG(3, L"Shutting down");
        StopParts();
        Base::OnStop();
    }

    // Steps that take the service's parts down; each is harmless for a part that
    // never started, so the sequence may run again.
    void StopParts() {
        MH_LOG(3, L"Wait for scans...");
        if (!stdex::singleton<ScanUtils::CComponentsHost>::Instance().StopScans(kScanStopWaitMs))
            MH_LOG(1, L"Scans still running after the stop's wait; stopping without them");
        MH_LOG(3, L"Wait for scans finished");
        stdex::singleton<CThreadPoolEx>::Instance().Shutdown();
        MH_LOG(3, L"ThreadPool...");
        stdex::singleton<CHMConnector>::Instance().ShutDown();
        MH_LOG(3, L"HMConnector...");
        stdex::singleton<ScanUtils::CComponentsHost>::Instance().Release();
        MH_LOG(3, L"ComponentsHost...");
        stdex::singleton<CUpdaterWatcherImpl>::Instance().Stop();
        MH_LOG(3, L"UpdaterWatcher...");
        stdex::singleton<CMaintainerImpl>::Instance().Stop();
        MH_LOG(3, L"Maintainer...");
        stdex::singleton<CHostImpl>::Instance().ShutdownAll();
        MH_LOG(3, L"Host...");
    }

    HRESULT RegisterAppId(bool bService, LPCWSTR account, LPCWSTR password) {
        HRESULT hr = Base::RegisterAppId(bService, account, password);
        if (FAILED(hr))
            return hr;
        HKEY appIds = nullptr, key = nullptr;
        LSTATUS rc = RegOpenKeyExW(HKEY_CLASSES_ROOT, L"AppID", 0, KEY_WRITE, &appIds);
        if (rc != ERROR_SUCCESS)
            return HRXEx::FromWin32(rc);
        rc = RegOpenKeyExW(appIds, L"{6541EC57-978D-41B3-97BA-28C6E1A20F61}", 0,
                           KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, &key);
        RegCloseKey(appIds);
        if (rc != ERROR_SUCCESS)
            return HRXEx::FromWin32(rc);
        hr = SetLaunchPermission(key);
        RegCloseKey(key);
        return hr;
    }

    // The accounts that may start the service's classes, and (the same list) call
    // them: SYSTEM, and NETWORK SERVICE from operating-system code 20 on.
    static HRESULT SetLaunchPermission(HKEY key) {
        PACL acl = static_cast<PACL>(std::malloc(sizeof(ACL)));
        if (!acl)
            return E_OUTOFMEMORY;
        if (!InitializeAcl(acl, sizeof(ACL), ACL_REVISION)) {
            std::free(acl);
            return HRXEx::FromWin32(GetLastError());
        }
        DWORD rc = AddAccessAllowedAceForAccount(&acl, 1, L"NT AUTHORITY\\SYSTEM");
        if (rc == ERROR_SUCCESS && stdex::singleton<CSystemInfo>::Instance().GetOSVersion() >= 20) {
            rc = AddAccessAllowedAceForAccount(&acl, 1, L"NT AUTHORITY\\NETWORKSERVICE");
            // The account's name is written with a space on this platform.
            if (rc != ERROR_SUCCESS)
                rc = AddAccessAllowedAceForAccount(&acl, 1, L"NT AUTHORITY\\NETWORK SERVICE");
        }
        if (rc != ERROR_SUCCESS) {
            std::free(acl);
            return HRXEx::FromWin32((LONG)rc);
        }
        PSECURITY_DESCRIPTOR sd = nullptr;
        DWORD size = 0;
        HRESULT hr = BuildSelfRelativeSD(acl, &sd, &size);
        std::free(acl);
        if (FAILED(hr))
            return hr;
        LSTATUS st =
            RegSetValueExW(key, L"LaunchPermission", 0, REG_BINARY, static_cast<const BYTE*>(sd), size);
        if (st == ERROR_SUCCESS)
            st = RegSetValueExW(key, L"AccessPermission", 0, REG_BINARY, static_cast<const BYTE*>(sd), size);
        std::free(sd);
        return st == ERROR_SUCCESS ? S_OK : HRXEx::FromWin32(st);
    }

    HANDLE m_hInitThread = nullptr;
    HRESULT m_initFailure = S_OK;
    volatile bool m_stopRequested = false;
};

// The crash handler is active from load on.
static CCrashHandler& s_crashHandler = CCrashHandler::Instance();

KRXE_SERVICE_MODULE(CKRXExchServiceModule, _AtlModule)

int main() {
    int code = _AtlModule.WinMain(SW_HIDE);
    return platform::ExitStatusFromCode((DWORD)code);
}
