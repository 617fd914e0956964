/*
 * Decides whether the caller of an RPC call may administer the server, and supplies the
 * transport's limits and logon log. The security callback and AdminGateAuthorize share one check,
 * which takes the caller's identity by impersonation and tests its uid against the configured
 * group. Only AdminGateAuthorize keeps the result, in thread-local variables that the two getters
 * read, so it has to run on the call's thread before them. The group and the root setting are read
 * again at each check, so a changed setting applies to the next call.
 */
#include "admin/AdminGate/AdminGateAuth.h"
#include "admin/AdminGate/ops/OpsCore.h"

#include "admin/AdminGate/AdminGateImpl.h"

#include "Common/CFileLogger.h"
#include "platform/registry/Registry.h"
#include "Common/Singleton.h"
#include "platform/base/Text.h"
#include "platform/com/Com.h"

#include <grp.h>
#include <pwd.h>

#include <vector>

namespace {
thread_local std::wstring t_caller;
thread_local uint32_t t_connection = 0;

constexpr unsigned kDefaultMaxRequestSize = 64u * 1024 * 1024;

// An empty key, which AppName() gives until Initialize has stored a name, selects the built-in
// root. "SOFTWARE\X" becomes "SOFTWARE\X\AdminGate\RPC".
std::wstring RpcKey(const std::wstring& appKey) {
    std::wstring key = appKey.empty() ? std::wstring(L"SOFTWARE\\Norvane\\Kyrix for Exchange") : appKey;
    return key + L"\\AdminGate\\RPC";
}

// Installation settings, read straight from the registry: they are checked on every
// call and the interface can never write them.
std::wstring AdministratorsGroup() {
    wchar_t buffer[256] = {0};
    // The size is in bytes and leaves out the last element, which stays zero and ends the string.
    // A missing, empty, mistyped or overlong value falls through to the default group.
    DWORD size = sizeof buffer - sizeof(wchar_t);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, RpcKey(CAdminGateImpl::AppName()).c_str(), L"AdministratorsGroup",
                     RRF_RT_REG_SZ, nullptr, buffer, &size) == ERROR_SUCCESS &&
        buffer[0])
        return buffer;
    return L"root";
}

// The fallback covers a value that is missing or not a DWORD. A stored 0 is returned as 0, so
// callers for whom zero makes no sense must handle it.
DWORD Number(const std::wstring& appKey, const wchar_t* name, DWORD fallback) {
    DWORD value = 0, size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, RpcKey(appKey).c_str(), name, RRF_RT_REG_DWORD, nullptr, &value,
                     &size) == ERROR_SUCCESS)
        return value;
    return fallback;
}

bool RootIsAdministrator() {
    return Number(CAdminGateImpl::AppName(), L"RootIsAdministrator", 0) != 0;
}

void LogLine(int level, const std::wstring& text) {
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    if (logger.IsEnabled(level))
        logger.Write(__FILE__, __LINE__, MakeLogMessage() << text, nullptr);
}

// The caller of the current call when it may administer; logs a refusal.
bool CallerIsAdministrator(handle_t binding, platform::rpc::ClientIdentity* identity) {
    // Without an impersonated caller there is no name to log, so this refusal is silent.
    if (RpcImpersonateClient(binding) != RPC_S_OK)
        return false;
    // The identity is copied while impersonation lasts; after the revert the pointer serves only
    // as a null test.
    const platform::rpc::ClientIdentity* who = platform::rpc::CurrentClientIdentity();
    if (who)
        *identity = *who;
    // Reverts before the group lookup and the logging, so both run as the server itself, and on
    // refusals too.
    RpcRevertToSelf();
    if (who &&
        AdminGateIsAdministrator(identity->uid, identity->name, AdministratorsGroup(), RootIsAdministrator()))
        return true;
    LogLine(1, L"Access denied to " + (who ? AdminGateEscapeName(identity->name) : std::wstring(L"?")) +
                   (who && !identity->peer.empty() ? L" from " + platform::FromUtf8(identity->peer) : L""));
    return false;
}
} // namespace

std::wstring AdminGateEscapeName(const std::wstring& name) { return AdminOps::EscapedName(name); }

// Membership is decided by uid alone; the name plays no part. Any failed lookup means no.
bool AdminGateIsAdministrator(uint32_t uid, const std::wstring& name, const std::wstring& group,
                              bool rootIsAdministrator) {
    // Comes before the group lookup, so a declared root passes even when the group does not exist.
    if (uid == 0 && rootIsAdministrator)
        return true;
    std::string groupName = platform::ToUtf8(group);
    struct group gr;
    struct group* found = nullptr;
    std::vector<char> buffer(16384);
    // A zero return with a null result means "no such group", so both have to be tested.
    if (::getgrnam_r(groupName.c_str(), &gr, buffer.data(), buffer.size(), &found) != 0 || !found)
        return false;
    gid_t wanted = found->gr_gid;
    struct passwd pw;
    struct passwd* account = nullptr;
    std::vector<char> pwBuffer(16384);
    if (::getpwuid_r(uid, &pw, pwBuffer.data(), pwBuffer.size(), &account) != 0 || !account)
        return false;
    // The primary group comes from the account record, as a group's own member list often omits
    // such accounts.
    if (account->pw_gid == wanted)
        return true;
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // On a short buffer the call returns -1 and puts the needed number in count: with 100 groups,
    // count goes from 64 to 100 and the second call fits.
    if (::getgrouplist(account->pw_name, account->pw_gid, groups.data(), &count) < 0) {
        groups.resize(size_t(count));
        if (::getgrouplist(account->pw_name, account->pw_gid, groups.data(), &count) < 0)
            return false;
    }
    (void)name;
    // Bounded by count, not by the vector's size: with 3 groups in 64 slots the other 61 hold 0,
    // which is root's gid and would match a wanted group of 0.
    for (int i = 0; i < count; ++i)
        if (groups[size_t(i)] == wanted)
            return true;
    return false;
}

void AdminGateAuthorize(handle_t binding) {
    // The runtime's call threads reach the components through COM.
    thread_local bool comReady = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    (void)comReady;
    // Cleared before the check, so a refused call cannot leave the thread's previous caller in
    // place.
    t_caller.clear();
    t_connection = 0;
    platform::rpc::ClientIdentity identity;
    // Raising does not return, so the lines below run only for an administrator.
    if (!CallerIsAdministrator(binding, &identity))
        RpcRaiseException(ERROR_ACCESS_DENIED);
    t_caller = identity.name;
    t_connection = identity.association;
}

// Refuses by status instead of raising, and drops the identity: procedures that need the caller
// still depend on AdminGateAuthorize.
RPC_STATUS AdminGateSecurityCallback(RPC_IF_HANDLE, void* binding) {
    RPC_CALL_ATTRIBUTES_V2_W attributes{};
    // The version tells the runtime which structure layout to fill, so it is set before the query.
    attributes.Version = RPC_CALL_ATTRIBUTES_VERSION;
    if (RpcServerInqCallAttributesW(binding, &attributes) != RPC_S_OK)
        return ERROR_ACCESS_DENIED;
    // Procedures are numbered from 0 in interface order; putting another one first would hand it
    // this exemption.
    if (attributes.OpNum == 0) // CheckConnection proves the link to any checked caller
        return RPC_S_OK;
    platform::rpc::ClientIdentity identity;
    return CallerIsAdministrator(binding, &identity) ? RPC_S_OK : RPC_STATUS(ERROR_ACCESS_DENIED);
}

std::wstring AdminGateCurrentCaller() {
    return t_caller;
}

uint32_t AdminGateCurrentConnection() {
    return t_connection;
}

// Each default doubles as its own fallback, so a missing value leaves the limit unchanged. The
// group is read under AppName(), so appKey should name the same root.
platform::rpc::ServerLimits AdminGateServerLimits(const std::wstring& appKey) {
    platform::rpc::ServerLimits limits;
    limits.maxConnections = Number(appKey, L"MaxConnections", limits.maxConnections);
    limits.maxConnectionsPerPeer = Number(appKey, L"MaxConnectionsPerPeer", limits.maxConnectionsPerPeer);
    limits.logonTimeoutMs = Number(appKey, L"LogonTimeout", limits.logonTimeoutMs);
    limits.logonDelayBaseMs = Number(appKey, L"LogonDelay", limits.logonDelayBaseMs);
    // Root logs on only where it may administer; otherwise guessing its password over
    // the network is not even started.
    limits.rootLogon = Number(appKey, L"RootIsAdministrator", 0) != 0 ||
                       AdminGateIsAdministrator(0, L"root", AdministratorsGroup(), false);
    return limits;
}

// Zero counts as unset and gives the default of 67108864 bytes.
unsigned AdminGateMaxRequestSize(const std::wstring& appKey) {
    DWORD value = Number(appKey, L"MaxRequestSize", kDefaultMaxRequestSize);
    return value ? value : kDefaultMaxRequestSize;
}

// Refusals go out at level 1 and logons at level 2. The user name is escaped because the client
// chooses it.
void AdminGateAuditLogon(const platform::rpc::LogonEvent& event) {
    std::wstring peer = platform::FromUtf8(event.peer);
    if (event.accepted)
        LogLine(2, L"Logon of " + AdminGateEscapeName(event.user) + L" from " + peer);
    else
        LogLine(1, L"Logon refused from " + peer + L" for " + AdminGateEscapeName(event.user) + L": " +
                       platform::FromUtf8(event.reason));
}
