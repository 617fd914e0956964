// The frame of the administration server: the listener thread, the connection
// procedures, the start check and the fault rule.
#include "admin/AdminGate/AdminGateImpl.h"

#include "admin/AdminGate/AdminGateAuth.h"

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/Settings/SettingsHelpers.h"
#include "Common/Singleton.h"
#include "platform/base/LastError.h"
#include "platform/base/Text.h"
#include "platform/base/Time.h"
#include "platform/com/Com.h"
#include "platform/kernel/Sync.h"
#include "platform/kernel/Thread.h"

#include "AdminRpc_rpc.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <list>
#include <mutex>

#define ADMINGATE_LOG(level, message)                                                                        \
    do {                                                                                                     \
        CFileLogger& _logger = stdex::singleton<CFileLogger>::Instance();                                    \
        if (_logger.IsEnabled(level))                                                                        \
            _logger.Write(__FILE__, __LINE__, MakeLogMessage() << message, nullptr);                         \
    } while (0)

namespace {

std::mutex g_nameMutex;
std::wstring g_appName;

// The parked WaitForCallbacks calls. A DisConnect releases the parked calls of its
// own connection only (the caller's binding: other consoles of the same account keep
// theirs), and a shutdown releases all; nothing stays set for a later wait, so one
// console can neither end another's connection nor the next one's.
struct Parked {
    uint32_t connection = 0;
    bool released = false;
};
// How often a parked call looks whether its console is still there.
constexpr auto kParkedCheck = std::chrono::milliseconds(500);
std::mutex g_parkMutex;
std::condition_variable g_parkChanged;
std::list<Parked> g_parked;
bool g_stopping = false;
bool g_sharedListen = false;

HRESULT LastErrorHr() {
    DWORD e = GetLastError();
    return LONG(e) > 0 ? HRESULT(0x80070000u | (e & 0xFFFFu)) : HRESULT(e);
}

HRESULT RpcHr(RPC_STATUS s) {
    return HRESULT(0x80010000u | ULONG(s));
}

} // namespace

// The endpoint of the administration interface: "8765", unless the installation's
// AdminGate\RPC\Endpoint setting or STRATA_ADMIN_ENDPOINT names another port (tests
// run several servers on one machine).
static std::wstring AdminEndpoint(const std::wstring& appName) {
    try {
        std::wstring port = SettingsHelpers::GetStringSetting(appName, L"AdminGate\\RPC\\Endpoint");
        if (!port.empty())
            return port;
    } catch (const HRXEx&) {
    }
    const char* e = std::getenv("STRATA_ADMIN_ENDPOINT");
    return e && *e ? platform::FromUtf8(e) : std::wstring(L"8765");
}

CAdminGateImpl& CAdminGateImpl::Instance() {
    static CAdminGateImpl impl;
    return impl;
}

CAdminGateImpl::CAdminGateImpl() = default;

CAdminGateImpl::~CAdminGateImpl() {
    if (m_listener)
        CloseHandle(m_listener);
}

std::wstring CAdminGateImpl::AppName() {
    std::lock_guard<std::mutex> lock(g_nameMutex);
    return g_appName;
}

void WaitForThreadStart(HANDLE thread, HANDLE startEvent) {
    if (WaitForSingleObject(startEvent, INFINITE) != WAIT_OBJECT_0)
        return;
    Sleep(1000);
    DWORD code = 0;
    if (!GetExitCodeThread(thread, &code))
        throw HRXEx(LastErrorHr());
    if (code == STILL_ACTIVE)
        return;
    if (HRESULT(code) < 0)
        throw HRXEx(HRESULT(code));
}

void CAdminGateImpl::Initialize(const std::wstring& appName) {
    CFunctionTracer tracer("CAdminGateImpl::Initialize", __FILE__, __LINE__);
    {
        std::lock_guard<std::mutex> lock(g_nameMutex);
        g_appName = appName;
    }
    // A reload through the host initialises again: one listener per process.
    if (m_listener && WaitForSingleObject(m_listener, 0) == WAIT_TIMEOUT)
        return;
    if (m_listener) {
        CloseHandle(m_listener);
        m_listener = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(g_parkMutex);
        g_stopping = false;
    }
    HANDLE start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!start)
        throw HRXEx(LastErrorHr());
    uintptr_t thread = _beginthreadex(nullptr, 0, &CAdminGateImpl::ListenThreadStart, start, 0, nullptr);
    if (!thread) {
        HRESULT hr = LastErrorHr();
        CloseHandle(start);
        throw HRXEx(hr < 0 ? hr : E_FAIL);
    }
    m_listener = reinterpret_cast<HANDLE>(thread);
    try {
        WaitForThreadStart(m_listener, start);
    } catch (const HRXEx&) {
        CloseHandle(start);
        throw;
    }
    CloseHandle(start);
}

unsigned CAdminGateImpl::ListenThreadStart(void* startEvent) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    unsigned code = ListenProc(startEvent);
    CoUninitialize();
    return code;
}

unsigned CAdminGateImpl::ListenProc(void* startEvent) {
    CFunctionTracer tracer("CAdminGateImpl::ListenProc", __FILE__, __LINE__);
    HANDLE start = static_cast<HANDLE>(startEvent);
    std::wstring endpoint = AdminEndpoint(AppName());
    platform::rpc::SetServerLimits(AdminGateServerLimits(AppName()));
    platform::rpc::SetLogonAuditor(AdminGateAuditLogon);
    try {
        ADMINGATE_LOG(1, "RpcServerUseProtseqEp: "
                             << "ncacn_ip_tcp"
                             << " "
                             << "20"
                             << " " << endpoint);
        for (int attempt = 0;; ++attempt) {
            RPC_STATUS s = RpcServerUseProtseqEpW(const_cast<RPC_WSTR>(L"ncacn_ip_tcp"), 20,
                                                  const_cast<RPC_WSTR>(endpoint.c_str()), nullptr);
            if (s == RPC_S_OK)
                break;
            ADMINGATE_LOG(1, "Error: " << RpcHr(s) << " Try no: " << attempt);
            if (attempt == 9)
                throw HRXEx(RpcHr(s));
            Sleep(5000);
        }
        LONG disable = SettingsHelpers::GetDWORDSetting(AppName(), L"AdminGate\\RPC\\DisableSecurity");
        // Callers are authorised before their arguments are read in, and a request is
        // never larger than the installation allows.
        unsigned maxRequest = AdminGateMaxRequestSize(AppName());
        RPC_STATUS s;
        if (disable) {
            // Registered without the secure-only flag; the transport still serves no
            // network caller whose name and password it has not checked.
            s = RpcServerRegisterIf2(AdminGateRpc_v1_0_s_ifspec, nullptr, nullptr, 0,
                                     RPC_C_LISTEN_MAX_CALLS_DEFAULT, maxRequest, AdminGateSecurityCallback);
            if (s != RPC_S_OK)
                throw HRXEx(RpcHr(s));
        } else {
            s = RpcServerRegisterIf2(AdminGateRpc_v1_0_s_ifspec, nullptr, nullptr, RPC_IF_ALLOW_SECURE_ONLY,
                                     RPC_C_LISTEN_MAX_CALLS_DEFAULT, maxRequest, AdminGateSecurityCallback);
            if (s != RPC_S_OK)
                throw HRXEx(RpcHr(s));
            char host[1024] = {0};
            if (::gethostname(host, sizeof host - 1) != 0)
                throw HRXEx(HRXEx::FromWin32(platform::Win32FromErrno(errno)));
            std::wstring principal = L"ldap/" + platform::FromUtf8(host);
            s = RpcServerRegisterAuthInfoW(const_cast<RPC_WSTR>(principal.c_str()), RPC_C_AUTHN_WINNT,
                                           nullptr, nullptr);
            if (s != RPC_S_OK)
                throw HRXEx(RpcHr(s));
        }
        // The process has one RPC server. When other parts of the main service listen
        // already, their listening serves this endpoint too, and the thread only waits
        // for the shutdown; otherwise it listens itself until listening stops.
        bool shared = RpcMgmtIsServerListening(nullptr) == RPC_S_OK;
        {
            std::lock_guard<std::mutex> lock(g_parkMutex);
            g_sharedListen = shared;
        }
        SetEvent(start);
        if (shared) {
            std::unique_lock<std::mutex> lock(g_parkMutex);
            g_parkChanged.wait(lock, [] { return g_stopping; });
            return 0;
        }
        s = RpcServerListen(1, RPC_C_LISTEN_MAX_CALLS_DEFAULT, FALSE);
        if (s == RPC_S_ALREADY_LISTENING) {
            std::unique_lock<std::mutex> lock(g_parkMutex);
            g_sharedListen = true;
            g_parkChanged.wait(lock, [] { return g_stopping; });
            return 0;
        }
        if (s != RPC_S_OK)
            throw HRXEx(RpcHr(s));
        return 0;
    } catch (const HRXEx& e) {
        SetEvent(start);
        ADMINGATE_LOG(3, "Error in "
                             << "CAdminGateImpl::ListenProc"
                             << ": " << e.GetHr());
        RpcServerUnregisterIf(AdminGateRpc_v1_0_s_ifspec, nullptr, FALSE);
        return unsigned(e.GetHr());
    }
}

void CAdminGateImpl::Shutdown() {
    CFunctionTracer tracer("CAdminGateImpl::Shutdown", __FILE__, __LINE__);
    bool shared;
    {
        std::lock_guard<std::mutex> lock(g_parkMutex);
        shared = g_sharedListen;
    }
    // Listening that the rest of the process shares is left running; the interface
    // is withdrawn below instead.
    RPC_STATUS s = shared ? RPC_S_OK : RpcMgmtStopServerListening(nullptr);
    ADMINGATE_LOG(1, "RPC_STATUS (RpcMgmtStopServerListening): " << s);
    {
        std::lock_guard<std::mutex> lock(g_parkMutex);
        g_stopping = true;
        for (auto& p : g_parked)
            p.released = true;
    }
    g_parkChanged.notify_all();
    if (m_listener)
        WaitForSingleObject(m_listener, INFINITE);
    RpcServerUnregisterIf(AdminGateRpc_v1_0_s_ifspec, nullptr, TRUE);
    platform::rpc::SetLogonAuditor(nullptr);
}

void CAdminGateImpl::WaitForCallbacks() {
    CFunctionTracer tracer("CAdminGateImpl::WaitForCallbacks", __FILE__, __LINE__);
    std::unique_lock<std::mutex> lock(g_parkMutex);
    if (g_stopping)
        return;
    auto me = g_parked.insert(g_parked.end(), Parked{AdminGateCurrentConnection(), false});
    // A console that goes away without DisConnect must not leave its call (a thread
    // and a connection) parked for ever.
    while (!g_parkChanged.wait_for(lock, kParkedCheck, [&] { return me->released || g_stopping; }))
        if (RpcServerTestCancel(nullptr) == RPC_S_OK)
            break;
    g_parked.erase(me);
}

void CAdminGateImpl::DisConnect() {
    uint32_t connection = AdminGateCurrentConnection();
    {
        std::lock_guard<std::mutex> lock(g_parkMutex);
        for (auto& p : g_parked)
            if (p.connection == connection)
                p.released = true;
    }
    g_parkChanged.notify_all();
}

void CAdminGateImpl::CheckConnection() {
    CFunctionTracer tracer("CAdminGateImpl::CheckConnection", __FILE__, __LINE__);
}

// Incident events from the main service's notification job end here: no console is
// called back.
void CAdminGateImpl::FireOnIncindent(SAFEARRAY*) {}
void CAdminGateImpl::FireOnMessage(SAFEARRAY*) {}

void RaiseRpcFault(const HRXEx& error) {
    ADMINGATE_LOG(1, "Get an HRX: " << error.GetHr());
    // The whole HRESULT, so the console names the real failure (E_ACCESSDENIED is not
    // "call rejected by callee").
    HRESULT hr = error.GetHr();
    RpcRaiseException(RPC_STATUS(SUCCEEDED(hr) ? HRESULT(E_FAIL) : hr));
}
