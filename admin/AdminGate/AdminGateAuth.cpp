#include "admin/AdminGate/AdminGateAuth.h"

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

// An installation setting, read straight from the registry: it is checked on every
// call and the interface can never write it.
std::wstring AdministratorsGroup() {
    std::wstring key = CAdminGateImpl::AppName();
    if (key.empty())
        key = L"SOFTWARE\\Norvane\\Kyrix for Exchange";
    key += L"\\AdminGate\\RPC";
    wchar_t buffer[256] = {0};
    DWORD size = sizeof buffer - sizeof(wchar_t);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"AdministratorsGroup", RRF_RT_REG_SZ, nullptr, buffer,
                     &size) == ERROR_SUCCESS &&
        buffer[0])
        return buffer;
    return L"root";
}
} // namespace

bool AdminGateIsAdministrator(uint32_t uid, const std::wstring& name, const std::wstring& group) {
    if (uid == 0)
        return true;
    std::string groupName = platform::ToUtf8(group);
    struct group gr;
    struct group* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getgrnam_r(groupName.c_str(), &gr, buffer.data(), buffer.size(), &found) != 0 || !found)
        return false;
    gid_t wanted = found->gr_gid;
    struct passwd pw;
    struct passwd* account = nullptr;
    std::vector<char> pwBuffer(16384);
    if (::getpwuid_r(uid, &pw, pwBuffer.data(), pwBuffer.size(), &account) != 0 || !account)
        return false;
    if (account->pw_gid == wanted)
        return true;
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (::getgrouplist(account->pw_name, account->pw_gid, groups.data(), &count) < 0) {
        groups.resize(size_t(count));
        if (::getgrouplist(account->pw_name, account->pw_gid, groups.data(), &count) < 0)
            return false;
    }
    (void)name;
    for (int i = 0; i < count; ++i)
        if (groups[size_t(i)] == wanted)
            return true;
    return false;
}

void AdminGateAuthorize(handle_t binding) {
    // The runtime's call threads reach the components through COM.
    thread_local bool comReady = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    (void)comReady;
    t_caller.clear();
    if (RpcImpersonateClient(binding) != RPC_S_OK)
        RpcRaiseException(ERROR_ACCESS_DENIED);
    const platform::rpc::ClientIdentity* who = platform::rpc::CurrentClientIdentity();
    platform::rpc::ClientIdentity identity = who ? *who : platform::rpc::ClientIdentity{};
    RpcRevertToSelf();
    if (!who || !AdminGateIsAdministrator(identity.uid, identity.name, AdministratorsGroup())) {
        CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
        if (logger.IsEnabled(1))
            logger.Write(__FILE__, __LINE__,
                         MakeLogMessage()
                             << "Access denied to " << (who ? identity.name : std::wstring(L"?")),
                         nullptr);
        RpcRaiseException(ERROR_ACCESS_DENIED);
    }
    t_caller = identity.name;
}

std::wstring AdminGateCurrentCaller() {
    return t_caller;
}
