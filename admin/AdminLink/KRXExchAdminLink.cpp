/*
 * Client object that carries administration calls to a server over one RPC binding. Connect starts
 * a thread that builds the binding, attaches credentials, tests the connection and signals the
 * result, then stays parked in a server call until DisConnect or the final release ends it. The
 * other remote operations use the same binding through Guard, which turns exceptions into HRESULTs
 * and holds a shared lock. The thread frees the binding under the exclusive side of that lock, so
 * Connect has to succeed before the operations are of use.
 */
#include "admin/AdminLink/KRXExchAdminLink.h"

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/GetDefaultLogFileName.h"
#include "Common/HRX.h"
#include "Common/Singleton.h"
#include "platform/base/LastError.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/base/Time.h"
#include "platform/kernel/Sync.h"
#include "platform/registry/Registry.h"
#include "platform/kernel/Thread.h"

#include "AdminRpc_rpc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

// The message is evaluated only when the level is enabled, so it must have no side effects. It is
// pasted after a stream operator, which lets callers chain further parts with <<. The do/while
// makes the macro a single statement, usable in an if without braces.
#define ADMINLINK_LOG(level, message)                                                                        \
    do {                                                                                                     \
        CFileLogger& _logger = stdex::singleton<CFileLogger>::Instance();                                    \
        if (_logger.IsEnabled(level))                                                                        \
            _logger.Write(__FILE__, __LINE__, MakeLogMessage() << message, nullptr);                         \
    } while (0)

// The client's side of the two callback procedures: the server never calls them.
void FireOnIncindent(SAFEARRAY*) {}
void FireOnMessage(SAFEARRAY*) {}

namespace {

// A server operation's failure travels as its whole HRESULT (the severity bit tells it
// apart); a transport or runtime status keeps the link's 0x8001 form.
HRESULT RpcHr(RPC_STATUS s) {
    // Values that already have the top bit set pass unchanged, so applying this twice does no
    // harm: 0x80070005 stays as it is. Status 1722 (0x6BA) becomes 0x800106BA. Zero would also
    // become a failure code, so success must be sorted out before the call, as Check does.
    if (ULONG(s) & 0x80000000u)
        return HRESULT(s);
    return HRESULT(0x80010000u | (ULONG(s) & 0xFFFFu));
}

void Check(RPC_STATUS s) {
    if (s != RPC_S_OK)
        throw HRXEx(RpcHr(s));
}

// The environment variable wins, then the registry value, then the built-in default. An empty
// variable counts as not set.
std::wstring Endpoint() {
    const char* e = std::getenv("STRATA_ADMIN_ENDPOINT");
    if (e && *e)
        return platform::FromUtf8(e);
    // A program of this machine (a report task) reaches the port the installation gave
    // the local server.
    HKEY key = nullptr;
    // Stays in force when the key is missing, or when the value is absent, empty, too long for the
    // buffer or not a REG_SZ.
    std::wstring endpoint = L"8765";
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Norvane\\Kyrix for Exchange\\AdminGate\\RPC", 0,
                      KEY_READ, &key) == ERROR_SUCCESS) {
        // RegQueryValueExW does not promise a terminated string. The zeroed buffer and the one
        // character held back from the size supply the terminator, leaving room for 63 characters.
        wchar_t value[64] = {0};
        DWORD type = 0, size = sizeof value - sizeof(wchar_t);
        if (RegQueryValueExW(key, L"Endpoint", nullptr, &type, reinterpret_cast<LPBYTE>(value), &size) ==
                ERROR_SUCCESS &&
            type == REG_SZ && value[0])
            endpoint = value;
        RegCloseKey(key);
    }
    return endpoint;
}

// The caller's credentials for the network transport; false when there are none that
// may be used (no file, or a file that others can read or that is not the caller's).
bool ReadCredentials(std::wstring* user, std::wstring* password) {
    const char* given = std::getenv("STRATA_ADMIN_CREDENTIALS");
    // Without a file of its own, a program of this machine uses the machine's service
    // credentials (the report tasks do), which only their owner may read.
    std::string machineFile = platform::MachinePath("admin-credentials");
    // The pointer may refer to the text inside machineFile, so that string has to live as long as
    // the path is used.
    const char* path = given && *given ? given : machineFile.c_str();
    struct stat st;
    // The mask 077 covers all rights of group and others: mode 0600 gives 0 and is accepted, 0640
    // leaves 040 and is refused. The owner must be the effective user, not the real one.
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077))
        return false;
    std::ifstream in(path);
    std::string u, p;
    // The first line is the user and the second the password. The second line must exist but may
    // be empty, while an empty user is refused.
    if (!std::getline(in, u) || !std::getline(in, p) || u.empty())
        return false;
    *user = platform::FromUtf8(u);
    *password = platform::FromUtf8(p);
    // Overwrites the narrow copy of the password. The wide copy handed out is the caller's to
    // wipe, which RunConnection does.
    std::fill(p.begin(), p.end(), '\0');
    return true;
}

} // namespace

// A logger that cannot be set up with an HRXEx failure does not stop the object from being
// created. The logger is shared by the whole process, so each new object initialises the same one.
HRESULT CKRXExchAdminLink::FinalConstruct() {
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    try {
        logger.Init(GetDefaultLogFileName());
    } catch (const HRXEx&) {
    }
    ADMINLINK_LOG(1, "*************************** Log started ***************************");
    return S_OK;
}

// The thread works on this object through a plain pointer and holds no reference, so it has to be
// finished before any member is released. The handles are closed and the credentials wiped only
// after that.
void CKRXExchAdminLink::FinalRelease() {
    // A zero timeout only asks whether the thread is still running. If so, EndConnection releases
    // its parked server call, without which the endless wait below would not return.
    if (m_thread && WaitForSingleObject(m_thread, 0) == WAIT_TIMEOUT) {
        EndConnection();
        WaitForSingleObject(m_thread, INFINITE);
    }
    if (m_binding)
        RpcBindingFree(&m_binding);
    m_binding = nullptr;
    SysFreeString(m_serverName);
    m_serverName = nullptr;
    if (m_startEvent)
        CloseHandle(m_startEvent);
    if (m_thread)
        CloseHandle(m_thread);
    m_startEvent = m_thread = nullptr;
    WipeCredentials();
}

// Overwrites the characters before clearing, since clear alone drops the length and may leave the
// text in memory. Takes no lock itself: SetLogonCredentials calls it with the credentials lock
// held, and FinalRelease when the thread has ended.
void CKRXExchAdminLink::WipeCredentials() {
    std::fill(m_user.begin(), m_user.end(), L'\0');
    std::fill(m_password.begin(), m_password.end(), L'\0');
    m_user.clear();
    m_password.clear();
}

// Stores credentials for the next Connect; a connection that already stands keeps those it was
// made with. An empty or null user name clears the stored pair, and the password is then ignored.
// The log tells only which of the two happened, not the values.
HRESULT CKRXExchAdminLink::SetLogonCredentials(BSTR bstrUserName, BSTR bstrPassword) {
    std::lock_guard<std::mutex> lock(m_credentialsLock);
    WipeCredentials();
    UINT userLength = SysStringLen(bstrUserName);
    if (userLength) {
        UINT passwordLength = SysStringLen(bstrPassword);
        // Stored without a terminator, because the stored sizes later become the lengths in the
        // identity structure.
        m_user.assign(bstrUserName, bstrUserName + userLength);
        m_password.assign(bstrPassword, bstrPassword + passwordLength);
    }
    ADMINLINK_LOG(3, "Logon credentials " << (userLength ? "handed in" : "cleared"));
    return S_OK;
}

// Copies the stored pair and, despite the name, leaves it in place, so a later Connect can use it
// again. With no user stored it returns false and does not touch the outputs, and RunConnection
// turns to the credentials file.
bool CKRXExchAdminLink::TakeCredentials(std::wstring* user, std::wstring* password) {
    // Not the object's lock: Connect holds that while this thread starts.
    std::lock_guard<std::mutex> lock(m_credentialsLock);
    bool have = !m_user.empty();
    if (have) {
        user->assign(m_user.begin(), m_user.end());
        password->assign(m_password.begin(), m_password.end());
    }
    return have;
}

// Runs one remote call with the binding lock held in shared mode. Many calls can run side by side,
// and DisConnect gets through while the parked call still holds its own share, which an exclusive
// lock would prevent. The calls read m_binding inside the lambda, so under the lock; reading it
// earlier could pick up a handle that the connection thread is about to free.
HRESULT CKRXExchAdminLink::Guard(const std::function<void()>& call) {
    std::shared_lock<std::shared_mutex> using_(m_bindingLock);
    try {
        call();
    } catch (const platform::rpc::RpcException& e) {
        return RpcHr(e.Status());
    } catch (const HRXEx& e) {
        // A code that Check already converted has its top bit set and passes RpcHr unchanged.
        return RpcHr(RPC_STATUS(e.GetHr()));
    } catch (...) {
        // No exception may cross the COM boundary, so anything unknown is reported as a failed
        // call: status 1726 becomes 0x800106BE.
        return RpcHr(RPC_S_CALL_FAILED);
    }
    return S_OK;
}

// Returns only after the new thread has tested the connection, so S_OK means the server answered.
// The object lock is held throughout and given back by the local Unlocker on each return path.
HRESULT CKRXExchAdminLink::Connect(BSTR bstrServerName) {
    Lock();
    struct Unlocker {
        CKRXExchAdminLink* self;
        ~Unlocker() { self->Unlock(); }
    } unlocker{this};
    // One connection per object: a connection that still stands is kept.
    if (m_thread) {
        // A thread that still runs means a standing connection. The server name passed in is then
        // not looked at, so changing servers needs a DisConnect first.
        if (WaitForSingleObject(m_thread, 0) == WAIT_TIMEOUT)
            return S_OK;
        CloseHandle(m_thread);
        m_thread = nullptr;
    }
    if (m_binding)
        RpcBindingFree(&m_binding);
    m_binding = nullptr;
    // The event resets itself when a wait is satisfied, so one signal releases one Connect and the
    // event can be reused for the next thread.
    if (!m_startEvent)
        m_startEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!m_startEvent)
        return HRESULT_FROM_WIN32(GetLastError());
    // The server name, check result and disconnect flag are all set before the thread starts,
    // because the thread reads them without taking the object lock.
    SysFreeString(m_serverName);
    m_serverName = bstrServerName ? SysAllocString(bstrServerName) : nullptr;
    ADMINLINK_LOG(3, "Server Name: " << (m_serverName ? m_serverName : L""));
    m_checkResult = S_OK;
    m_disconnecting = false;
    uintptr_t thread = _beginthreadex(nullptr, 0, &CKRXExchAdminLink::WaitForCallbacksProc, this, 0, nullptr);
    if (!thread)
        return HRESULT_FROM_WIN32(GetLastError());
    m_thread = reinterpret_cast<HANDLE>(thread);
    // The thread signals once, either after a good test or after storing its failure in
    // m_checkResult, so the result is ready to read when this wait ends.
    if (WaitForSingleObject(m_startEvent, INFINITE) != WAIT_OBJECT_0)
        return HRESULT_FROM_WIN32(GetLastError());
    if (SUCCEEDED(m_checkResult))
        return S_OK;
    // A failed check ends the thread at once; the next Connect must not take the
    // ending thread for a standing connection.
    WaitForSingleObject(m_thread, INFINITE);
    return m_checkResult;
}

// The thread start routine needs a plain function, so the object travels as the argument.
unsigned CKRXExchAdminLink::WaitForCallbacksProc(void* self) {
    return static_cast<CKRXExchAdminLink*>(self)->RunConnection();
}

// Body of the connection thread: build the binding, attach credentials, test, signal Connect, then
// wait in the server until released. Whatever the outcome, the binding is freed at the end, and
// the thread's exit code is the stored result.
unsigned CKRXExchAdminLink::RunConnection() {
    CFunctionTracer tracer("CKRXExchAdminLink::WaitForCallbacksProc", __FILE__, __LINE__);
    RPC_WSTR stringBinding = nullptr;
    std::wstring server = m_serverName ? m_serverName : L"";
    std::wstring endpoint = Endpoint();
    HRESULT result = S_OK;
    // Tells a failure before the signal from one after it. Only the first kind may signal, as
    // Connect is still waiting then; a second signal would stay set in the event and let the next
    // Connect return before its own test.
    bool started = false;
    try {
        ADMINLINK_LOG(3, "RpcStringBindingCompose: " << server << " "
                                                     << "ncacn_ip_tcp"
                                                     << " " << endpoint);
        Check(RpcStringBindingComposeW(nullptr, const_cast<RPC_WSTR>(L"ncacn_ip_tcp"),
                                       const_cast<RPC_WSTR>(server.c_str()),
                                       const_cast<RPC_WSTR>(endpoint.c_str()), nullptr, &stringBinding));
        Check(RpcBindingFromStringBindingW(stringBinding, &m_binding));
        // Trouble with the credentials is caught by this inner try and only logged. Whether the
        // connection is usable is left to the test that follows.
        try {
            std::wstring user, password;
            // Credentials set through SetLogonCredentials come first, and the file is read only
            // when there are none.
            if (!TakeCredentials(&user, &password) && !ReadCredentials(&user, &password))
                throw HRXEx(RpcHr(RPC_S_SEC_PKG_ERROR));
            // An empty server name means this machine: it gives ldap/localhost, while mail1 gives
            // ldap/mail1.
            std::wstring principal = L"ldap/" + (server.empty() ? std::wstring(L"localhost") : server);
            ADMINLINK_LOG(3, "Principal: " << principal);
            SEC_WINNT_AUTH_IDENTITY_W id{};
            // The structure only points into the two strings, so both must stay alive and
            // unchanged until the call below has returned.
            id.User = user.data();
            id.UserLength = ULONG(user.size());
            id.Password = password.data();
            id.PasswordLength = ULONG(password.size());
            id.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
            RPC_STATUS s =
                RpcBindingSetAuthInfoW(m_binding, const_cast<RPC_WSTR>(principal.c_str()),
                                       RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_AUTHN_WINNT, &id, 0xFFFFFFFFu);
            // Comes before Check because a throw there would skip it and leave the password in
            // memory.
            std::fill(password.begin(), password.end(), L'\0');
            Check(s);
        } catch (const HRXEx& e) {
            ADMINLINK_LOG(3, "Error in "
                                 << "CKRXExchAdminLink::WaitForCallbacksProc"
                                 << ": " << e.GetHr());
            // The network transport itself refuses a caller without checked credentials,
            // so nothing travels unauthenticated: the connection test below fails.
            ADMINLINK_LOG(1, "Trying to connect w/o autorization");
        }
        ADMINLINK_LOG(3, "Testing connection");
        // Guard has turned any exception into an HRESULT, so a failure is thrown again here to
        // reach the common handler that informs Connect.
        HRESULT checked = CheckConnection();
        if (FAILED(checked))
            throw HRXEx(checked);
        started = true;
        SetEvent(m_startEvent);
        // Skips the wait when the connection was ended between the signal and this point;
        // otherwise the thread could park after its release had already been sent.
        if (!m_disconnecting) {
            ADMINLINK_LOG(3, "Start waiting....");
            // Stays inside the server call for the life of the connection and holds a share of the
            // binding lock all that time. The share is given back before the exclusive lock is
            // asked for below.
            HRXEx hr = Guard([&] { ::WaitForCallbacks(m_binding); });
        }
    } catch (const HRXEx& e) {
        ADMINLINK_LOG(3, "Error in "
                             << "CKRXExchAdminLink::WaitForCallbacksProc"
                             << ": " << e.GetHr());
        result = e.GetHr();
        if (!started) {
            // A caught code that is not a failure is replaced by E_FAIL, because Connect would
            // take a success code for a working connection.
            m_checkResult = FAILED(result) ? result : E_FAIL;
            SetEvent(m_startEvent);
        }
    }
    if (stringBinding)
        RpcStringFreeW(&stringBinding);
    {
        // Calls on other threads (the one that ended the wait among them) finish first.
        std::unique_lock<std::shared_mutex> freeing(m_bindingLock);
        if (m_binding)
            RpcBindingFree(&m_binding);
        // Cleared under the same lock, so a call that starts later finds a null handle and not a
        // freed one.
        m_binding = nullptr;
    }
    return unsigned(result);
}

// The leading :: selects the global RPC procedure; without it the name would resolve to this
// member. The operations below are written the same way for that reason.
HRESULT CKRXExchAdminLink::CheckConnection() {
    CFunctionTracer tracer("CKRXExchAdminLink::CheckConnection", __FILE__, __LINE__);
    return Guard([&] { ::CheckConnection(m_binding); });
}

// The pair is sent as data for the server to judge. It neither changes the stored logon
// credentials nor affects the binding. INT and LONG are both 32 bits wide, so the cast changes
// only the type.
HRESULT CKRXExchAdminLink::CheckLoginParameters(BSTR bstrUserName, BSTR bstrPassword, INT* isValid) {
    CFunctionTracer tracer("CKRXExchAdminLink::CheckLoginParameters", __FILE__, __LINE__);
    return Guard([&] {
        ::CheckLoginParameters(m_binding, bstrUserName, bstrPassword, reinterpret_cast<LONG*>(isValid));
    });
}

// The thread handle is kept even after the thread has ended. The next Connect or the final release
// closes it.
HRESULT CKRXExchAdminLink::DisConnect() {
    CFunctionTracer tracer("CKRXExchAdminLink::DisConnect", __FILE__, __LINE__);
    return EndConnection();
}

// The flag is set before the first release call, so a thread that has not parked yet sees it and
// skips the wait. The return value is that of the first release; the repeated ones are not
// reported.
HRESULT CKRXExchAdminLink::EndConnection() {
    m_disconnecting = true;
    HRESULT hr = Guard([&] { ::DisConnect(m_binding); });
    // Connect returns before the parked call has reached the server, so a release
    // can arrive first and find nothing parked; it is asked again until the thread
    // ends (a release with nothing parked leaves nothing behind on the server).
    HANDLE thread = m_thread;
    // At most 50 rounds of 100 ms, so about 5 seconds of waiting plus the time of the calls. There
    // is no repetition when the first release failed or no thread was ever started.
    for (int round = 0; SUCCEEDED(hr) && thread && round < 50; ++round) {
        if (WaitForSingleObject(thread, 100) != WAIT_TIMEOUT)
            break;
        // The result is ignored, since the thread may end and free the binding just before this
        // call.
        Guard([&] { ::DisConnect(m_binding); });
    }
    return hr;
}

// The lambda captures the arguments by reference, which works because Guard runs it before
// returning. It must not be stored or handed to another thread.
HRESULT CKRXExchAdminLink::SetSettings(BSTR bstrProfileName, SAFEARRAY* saSettings) {
    CFunctionTracer tracer("CKRXExchAdminLink::SetSettings", __FILE__, __LINE__);
    return Guard([&] { ::SetSettings(m_binding, bstrProfileName, saSettings); });
}

// Nothing here sets the output before the call, so the caller should initialise it and check the
// HRESULT before using it.
HRESULT CKRXExchAdminLink::GetSettings(BSTR bstrProfileName, SAFEARRAY* saSettings, SAFEARRAY** psaValues) {
    CFunctionTracer tracer("CKRXExchAdminLink::GetSettings", __FILE__, __LINE__);
    return Guard([&] { ::GetSettings(m_binding, bstrProfileName, saSettings, psaValues); });
}

// The values get no encryption of their own here. On the wire they rely on the packet privacy
// level that RunConnection requests for the binding.
HRESULT CKRXExchAdminLink::SetProtectedSettings(BSTR bstrProfileName, SAFEARRAY* saInfo) {
    CFunctionTracer tracer("CKRXExchAdminLink::SetProtectedSettings", __FILE__, __LINE__);
    return Guard([&] { ::SetProtectedSettings(m_binding, bstrProfileName, saInfo); });
}

HRESULT CKRXExchAdminLink::GetProtectedSettings(BSTR bstrProfileName, SAFEARRAY* saSettings,
                                                SAFEARRAY** ppsaValues) {
    CFunctionTracer tracer("CKRXExchAdminLink::GetProtectedSettings", __FILE__, __LINE__);
    return Guard([&] { ::GetProtectedSettings(m_binding, bstrProfileName, saSettings, ppsaValues); });
}

HRESULT CKRXExchAdminLink::SimpleResolveObject(BSTR bstrKeyAttrValue, BSTR bstrRequiredAttr,
                                               BSTR* pbstrResult) {
    CFunctionTracer tracer("CKRXExchAdminLink::SimpleResolveObject", __FILE__, __LINE__);
    return Guard([&] { ::SimpleResolveObject(m_binding, bstrKeyAttrValue, bstrRequiredAttr, pbstrResult); });
}

// By COM rules the returned string belongs to the caller, who frees it with SysFreeString.
HRESULT CKRXExchAdminLink::GetObjectGUID(BSTR bstrKeyAttrValue, BSTR* pbstrResult) {
    CFunctionTracer tracer("CKRXExchAdminLink::GetObjectGUID", __FILE__, __LINE__);
    return Guard([&] { ::GetObjectGUID(m_binding, bstrKeyAttrValue, pbstrResult); });
}

HRESULT CKRXExchAdminLink::GetADGroupList(BSTR* pbstrGroupList) {
    CFunctionTracer tracer("CKRXExchAdminLink::GetADGroupList", __FILE__, __LINE__);
    return Guard([&] { ::GetADGroupList(m_binding, pbstrGroupList); });
}

// The key name is sent as given and is interpreted at the server's end, not in the registry of the
// calling machine.
HRESULT CKRXExchAdminLink::DeleteRegKey(BSTR bstrRegKey) {
    CFunctionTracer tracer("CKRXExchAdminLink::DeleteRegKey", __FILE__, __LINE__);
    return Guard([&] { ::DeleteRegKey(m_binding, bstrRegKey); });
}

// Source first, target second. Both have the same type, so a swapped pair would compile without
// complaint.
HRESULT CKRXExchAdminLink::CopyRegKey(BSTR bstrSource, BSTR bstrTarget) {
    CFunctionTracer tracer("CKRXExchAdminLink::CopyRegKey", __FILE__, __LINE__);
    return Guard([&] { ::CopyRegKey(m_binding, bstrSource, bstrTarget); });
}

// A returned array belongs to the caller, who frees it with SafeArrayDestroy.
HRESULT CKRXExchAdminLink::GetRulesList(BSTR bstrSource, SAFEARRAY** psaRules) {
    CFunctionTracer tracer("CKRXExchAdminLink::GetRulesList", __FILE__, __LINE__);
    return Guard([&] { ::GetRulesList(m_binding, bstrSource, psaRules); });
}

HRESULT CKRXExchAdminLink::GetRule(BSTR bstrSource, SAFEARRAY** psaRules) {
    CFunctionTracer tracer("CKRXExchAdminLink::GetRule", __FILE__, __LINE__);
    return Guard([&] { ::GetRule(m_binding, bstrSource, psaRules); });
}

HRESULT CKRXExchAdminLink::DeleteRule(BSTR bstrSource) {
    CFunctionTracer tracer("CKRXExchAdminLink::DeleteRule", __FILE__, __LINE__);
    return Guard([&] { ::DeleteRule(m_binding, bstrSource); });
}

// The object keeps no reading position: the caller passes one in and gets the new one back. The
// parameters follow the same order as in AdminOps::GetIncidents.
HRESULT CKRXExchAdminLink::GetIncidents(LONG lCurrentPos, LONG cFetch, SAFEARRAY* psaTablMask,
                                        SAFEARRAY** ppsaRes, LONG* pnewPos) {
    CFunctionTracer tracer("CKRXExchAdminLink::GetIncidents", __FILE__, __LINE__);
    return Guard([&] { ::GetIncidents(m_binding, lCurrentPos, cFetch, psaTablMask, ppsaRes, pnewPos); });
}

// The variant arrives by value as COM passes it, so any string or object in it still belongs to
// the caller and is not cleared here.
HRESULT CKRXExchAdminLink::ClearIncidents(VARIANT varTime, LONG Priority) {
    CFunctionTracer tracer("CKRXExchAdminLink::ClearIncidents", __FILE__, __LINE__);
    return Guard([&] { ::ClearIncidents(m_binding, varTime, Priority); });
}

HRESULT CKRXExchAdminLink::GetProfilesList(BSTR bstrProfile, SAFEARRAY** psaProfiles) {
    CFunctionTracer tracer("CKRXExchAdminLink::GetProfilesList", __FILE__, __LINE__);
    return Guard([&] { ::GetProfilesList(m_binding, bstrProfile, psaProfiles); });
}

HRESULT CKRXExchAdminLink::GetGroupsList(BSTR bstrProfile, SAFEARRAY** psaGroups) {
    CFunctionTracer tracer("CKRXExchAdminLink::GetGroupsList", __FILE__, __LINE__);
    return Guard([&] { ::GetGroupsList(m_binding, bstrProfile, psaGroups); });
}

HRESULT CKRXExchAdminLink::GetReportsList(BSTR bstrProfile, SAFEARRAY** psaReports) {
    CFunctionTracer tracer("CKRXExchAdminLink::GetReportsList", __FILE__, __LINE__);
    return Guard([&] { ::GetReportsList(m_binding, bstrProfile, psaReports); });
}

HRESULT CKRXExchAdminLink::GetExchangeVersion(BSTR* pbstrVersion) {
    CFunctionTracer tracer("CKRXExchAdminLink::GetExchangeVersion", __FILE__, __LINE__);
    return Guard([&] { ::GetExchangeVersion(m_binding, pbstrVersion); });
}

HRESULT CKRXExchAdminLink::SetFileAsSetting(BSTR bstrProfile, BSTR bstrSettingName, BSTR bstrFileName,
                                            BSTR bstrFileContent) {
    CFunctionTracer tracer("CKRXExchAdminLink::SetFileAsSetting", __FILE__, __LINE__);
    return Guard(
        [&] { ::SetFileAsSetting(m_binding, bstrProfile, bstrSettingName, bstrFileName, bstrFileContent); });
}

HRESULT CKRXExchAdminLink::GetFileAsSetting(BSTR bstrFileName, BSTR* bstrFileContent) {
    CFunctionTracer tracer("CKRXExchAdminLink::GetFileAsSetting", __FILE__, __LINE__);
    return Guard([&] { ::GetFileAsSetting(m_binding, bstrFileName, bstrFileContent); });
}

HRESULT CKRXExchAdminLink::GetAttrByGUID(BSTR bstrObjectGUID, BSTR bstrAttrName, VARIANT* pvrnRes) {
    CFunctionTracer tracer("CKRXExchAdminLink::GetAttrByGUID", __FILE__, __LINE__);
    return Guard([&] { ::GetAttrByGUID(m_binding, bstrObjectGUID, bstrAttrName, pvrnRes); });
}

HRESULT CKRXExchAdminLink::CreateNewProfile(BSTR bstrProfileName) {
    CFunctionTracer tracer("CKRXExchAdminLink::CreateNewProfile", __FILE__, __LINE__);
    return Guard([&] { ::CreateNewProfile(m_binding, bstrProfileName); });
}

// The old name comes first and the new one second, as in RenameGroup.
HRESULT CKRXExchAdminLink::RenameProfile(BSTR bstrOldProfileName, BSTR bstrNewProfileName) {
    CFunctionTracer tracer("CKRXExchAdminLink::RenameProfile", __FILE__, __LINE__);
    return Guard([&] { ::RenameProfile(m_binding, bstrOldProfileName, bstrNewProfileName); });
}

HRESULT CKRXExchAdminLink::DeleteProfile(BSTR bstrProfileName) {
    CFunctionTracer tracer("CKRXExchAdminLink::DeleteProfile", __FILE__, __LINE__);
    return Guard([&] { ::DeleteProfile(m_binding, bstrProfileName); });
}

HRESULT CKRXExchAdminLink::CreateNewGroup(BSTR bstrGroupName) {
    CFunctionTracer tracer("CKRXExchAdminLink::CreateNewGroup", __FILE__, __LINE__);
    return Guard([&] { ::CreateNewGroup(m_binding, bstrGroupName); });
}

HRESULT CKRXExchAdminLink::RenameGroup(BSTR bstrOldGroupName, BSTR bstrNewGroupName) {
    CFunctionTracer tracer("CKRXExchAdminLink::RenameGroup", __FILE__, __LINE__);
    return Guard([&] { ::RenameGroup(m_binding, bstrOldGroupName, bstrNewGroupName); });
}

HRESULT CKRXExchAdminLink::DeleteGroup(BSTR bstrGroupName) {
    CFunctionTracer tracer("CKRXExchAdminLink::DeleteGroup", __FILE__, __LINE__);
    return Guard([&] { ::DeleteGroup(m_binding, bstrGroupName); });
}

// AdminOps::SetReport reads the array as name, enabled value and optional trigger list. An error
// such as 0x80070057 for a malformed array has its top bit set, so RpcHr hands it to the caller
// unchanged.
HRESULT CKRXExchAdminLink::SetReport(SAFEARRAY* Structure) {
    CFunctionTracer tracer("CKRXExchAdminLink::SetReport", __FILE__, __LINE__);
    return Guard([&] { ::SetReport(m_binding, Structure); });
}

// AdminOps::GetTaskEnabled reports 1 or 0, so compare with zero and not with VARIANT_TRUE, which
// is -1.
HRESULT CKRXExchAdminLink::GetTaskEnabled(BSTR bstrTaskName, LONG* plEnabled) {
    CFunctionTracer tracer("CKRXExchAdminLink::GetTaskEnabled", __FILE__, __LINE__);
    return Guard([&] { ::GetTaskEnabled(m_binding, bstrTaskName, plEnabled); });
}

// AdminOps::SetTaskEnabled disables on zero and enables on any other value, so VARIANT_TRUE works
// as well as 1.
HRESULT CKRXExchAdminLink::SetTaskEnabled(BSTR bstrTaskName, LONG lEnabled) {
    CFunctionTracer tracer("CKRXExchAdminLink::SetTaskEnabled", __FILE__, __LINE__);
    return Guard([&] { ::SetTaskEnabled(m_binding, bstrTaskName, lEnabled); });
}

// For a disabled task AdminOps::ForceTaskExecution pauses for a second before disabling it again,
// so this call can block for at least that long.
HRESULT CKRXExchAdminLink::ForceTaskExecution(BSTR bstrTaskName) {
    CFunctionTracer tracer("CKRXExchAdminLink::ForceTaskExecution", __FILE__, __LINE__);
    return Guard([&] { ::ForceTaskExecution(m_binding, bstrTaskName); });
}

// AdminOps::GetReportTriggers fills both arrays in step, one entry per trigger. It leaves both
// unwritten when the report has no task or no triggers, so success does not guarantee an array.
HRESULT CKRXExchAdminLink::GetReportTriggers(BSTR bstrNameReport, SAFEARRAY** psaStructTriggers,
                                             SAFEARRAY** psaStringTriggers) {
    CFunctionTracer tracer("CKRXExchAdminLink::GetReportTriggers", __FILE__, __LINE__);
    return Guard(
        [&] { ::GetReportTriggers(m_binding, bstrNameReport, psaStructTriggers, psaStringTriggers); });
}

// Only the path of the attachment is sent, not the content of the file.
HRESULT CKRXExchAdminLink::SendSimpleAttachMessage(BSTR bstrTo, BSTR bstrSubject, BSTR bstrBody,
                                                   BSTR filePath) {
    CFunctionTracer tracer("CKRXExchAdminLink::SendSimpleAttachMessage", __FILE__, __LINE__);
    return Guard([&] { ::SendSimpleAttachMessage(m_binding, bstrTo, bstrSubject, bstrBody, filePath); });
}

// The output stands before the input here, the reverse of the order in AppendGroupsInfo.
HRESULT CKRXExchAdminLink::SaveConfig(BSTR* pbstrConfig, BSTR bstrAppPath) {
    CFunctionTracer tracer("CKRXExchAdminLink::SaveConfig", __FILE__, __LINE__);
    return Guard([&] { ::SaveConfig(m_binding, pbstrConfig, bstrAppPath); });
}

HRESULT CKRXExchAdminLink::LoadConfig(BSTR bstrConfig, BSTR bstrAppPath) {
    CFunctionTracer tracer("CKRXExchAdminLink::LoadConfig", __FILE__, __LINE__);
    return Guard([&] { ::LoadConfig(m_binding, bstrConfig, bstrAppPath); });
}

HRESULT CKRXExchAdminLink::AppendGroupsInfo(BSTR bstrAppPath, BSTR* pbstrConfigFileBuffer) {
    CFunctionTracer tracer("CKRXExchAdminLink::AppendGroupsInfo", __FILE__, __LINE__);
    return Guard([&] { ::AppendGroupsInfo(m_binding, bstrAppPath, pbstrConfigFileBuffer); });
}

HRESULT CKRXExchAdminLink::EraseGroupsInfo(BSTR* pbstrConfigFileBuffer) {
    CFunctionTracer tracer("CKRXExchAdminLink::EraseGroupsInfo", __FILE__, __LINE__);
    return Guard([&] { ::EraseGroupsInfo(m_binding, pbstrConfigFileBuffer); });
}

HRESULT CKRXExchAdminLink::GetProductInfo(SAFEARRAY** psaProductInfo) {
    CFunctionTracer tracer("CKRXExchAdminLink::GetProductInfo", __FILE__, __LINE__);
    return Guard([&] { ::GetProductInfo(m_binding, psaProductInfo); });
}

HRESULT CKRXExchAdminLink::WriteFileContents(BSTR bstrFileName, BSTR bstrFileContent) {
    CFunctionTracer tracer("CKRXExchAdminLink::WriteFileContents", __FILE__, __LINE__);
    return Guard([&] { ::WriteFileContents(m_binding, bstrFileName, bstrFileContent); });
}

HRESULT CKRXExchAdminLink::GetServerName(BSTR* bstrName) {
    CFunctionTracer tracer("CKRXExchAdminLink::GetServerName", __FILE__, __LINE__);
    return Guard([&] { ::GetServerName(m_binding, bstrName); });
}

HRESULT CKRXExchAdminLink::GetExchStoresList(BSTR bstrProfile, SAFEARRAY** psaProfiles,
                                             SAFEARRAY** psaFullNames) {
    CFunctionTracer tracer("CKRXExchAdminLink::GetExchStoresList", __FILE__, __LINE__);
    return Guard([&] { ::GetExchStoresList(m_binding, bstrProfile, psaProfiles, psaFullNames); });
}

HRESULT CKRXExchAdminLink::DeleteRegValue(BSTR bstrRegKey, BSTR bstrRegValue) {
    CFunctionTracer tracer("CKRXExchAdminLink::DeleteRegValue", __FILE__, __LINE__);
    return Guard([&] { ::DeleteRegValue(m_binding, bstrRegKey, bstrRegValue); });
}

HRESULT CKRXExchAdminLink::GetDirectRegDWORDValue(BSTR bstrRegKey, LONG* lVal) {
    CFunctionTracer tracer("CKRXExchAdminLink::GetDirectRegDWORDValue", __FILE__, __LINE__);
    return Guard([&] { ::GetDirectRegDWORDValue(m_binding, bstrRegKey, lVal); });
}

HRESULT CKRXExchAdminLink::GetADGCServerName(BSTR* pbstrADGCName) {
    CFunctionTracer tracer("CKRXExchAdminLink::GetADGCServerName", __FILE__, __LINE__);
    return Guard([&] { ::GetADGCServerName(m_binding, pbstrADGCName); });
}

// The cast changes only the signedness: ULONG and LONG have the same size, so the caller reads the
// bits the server wrote.
HRESULT CKRXExchAdminLink::CheckAccountExistence(BSTR bstrUPNUser, BSTR bstrPassword, ULONG* pdwCheckRes) {
    CFunctionTracer tracer("CKRXExchAdminLink::CheckAccountExistence", __FILE__, __LINE__);
    return Guard([&] {
        ::CheckAccountExistence(m_binding, bstrUPNUser, bstrPassword, reinterpret_cast<LONG*>(pdwCheckRes));
    });
}

HRESULT CKRXExchAdminLink::GetSelectedNotificator(BSTR* pbstrNotifierCLSID) {
    CFunctionTracer tracer("CKRXExchAdminLink::GetSelectedNotificator", __FILE__, __LINE__);
    return Guard([&] { ::GetSelectedNotificator(m_binding, pbstrNotifierCLSID); });
}

HRESULT CKRXExchAdminLink::SetSelectedNotificator(BSTR bstrNotifierCLSID) {
    CFunctionTracer tracer("CKRXExchAdminLink::SetSelectedNotificator", __FILE__, __LINE__);
    return Guard([&] { ::SetSelectedNotificator(m_binding, bstrNotifierCLSID); });
}

HRESULT CKRXExchAdminLink::SendTestMessage(BSTR bstrNotifierCLSID, SAFEARRAY* psaParameters,
                                           SAFEARRAY* psaAttachments) {
    CFunctionTracer tracer("CKRXExchAdminLink::SendTestMessage", __FILE__, __LINE__);
    return Guard([&] { ::SendTestMessage(m_binding, bstrNotifierCLSID, psaParameters, psaAttachments); });
}

HRESULT CKRXExchAdminLink::GetStat(BSTR bstrProfileName, SAFEARRAY** ppsaRes) {
    CFunctionTracer tracer("CKRXExchAdminLink::GetStat", __FILE__, __LINE__);
    return Guard([&] { ::GetStat(m_binding, bstrProfileName, ppsaRes); });
}

// Takes a start position and hands back a new one, like GetIncidents, so the caller has to carry
// the position from one call to the next.
HRESULT CKRXExchAdminLink::GetItems(BSTR bstrProfile, LONG lCurrentPos, LONG cFetch, SAFEARRAY** ppsaRes,
                                    LONG* plNewPos) {
    CFunctionTracer tracer("CKRXExchAdminLink::GetItems", __FILE__, __LINE__);
    return Guard([&] { ::GetItems(m_binding, bstrProfile, lCurrentPos, cFetch, ppsaRes, plNewPos); });
}

HRESULT CKRXExchAdminLink::DeleteItems(BSTR bstrProfileName, SAFEARRAY* psaEIDs) {
    CFunctionTracer tracer("CKRXExchAdminLink::DeleteItems", __FILE__, __LINE__);
    return Guard([&] { ::DeleteItems(m_binding, bstrProfileName, psaEIDs); });
}

HRESULT CKRXExchAdminLink::ScaningItems(BSTR bstrProfileName, SAFEARRAY* psaEIDs) {
    CFunctionTracer tracer("CKRXExchAdminLink::ScaningItems", __FILE__, __LINE__);
    return Guard([&] { ::ScaningItems(m_binding, bstrProfileName, psaEIDs); });
}

// The string may carry raw bytes, so its length should be taken with SysStringByteLen, as
// AdminOps::GetItem2 does.
HRESULT CKRXExchAdminLink::GetItem(BSTR bstrProfile, BSTR bstrEID, BSTR* pbstrRes) {
    CFunctionTracer tracer("CKRXExchAdminLink::GetItem", __FILE__, __LINE__);
    return Guard([&] { ::GetItem(m_binding, bstrProfile, bstrEID, pbstrRes); });
}

// Gives the bytes of the same item as an array, which spares the caller from treating a string as
// binary data.
HRESULT CKRXExchAdminLink::GetItem2(BSTR bstrProfile, BSTR bstrEID, SAFEARRAY** ppsaRes) {
    CFunctionTracer tracer("CKRXExchAdminLink::GetItem2", __FILE__, __LINE__);
    return Guard([&] { ::GetItem2(m_binding, bstrProfile, bstrEID, ppsaRes); });
}

// The age goes through this call and through AdminOps::Purge without conversion or range check, so
// the caller must use the store's unit.
HRESULT CKRXExchAdminLink::Purge(BSTR bstrProfile, LONG lMaxAge) {
    CFunctionTracer tracer("CKRXExchAdminLink::Purge", __FILE__, __LINE__);
    return Guard([&] { ::Purge(m_binding, bstrProfile, lMaxAge); });
}

HRESULT CKRXExchAdminLink::ClearStat(BSTR bstrProfile) {
    CFunctionTracer tracer("CKRXExchAdminLink::ClearStat", __FILE__, __LINE__);
    return Guard([&] { ::ClearStat(m_binding, bstrProfile); });
}
