/*
 * Decides whether a local engine endpoint may be called by comparing the owner of its socket file
 * with the engine's account. check_engine_endpoint turns protocol and endpoint into a path, reads
 * the file's owner and passes the uid to engine_account_allowed, which takes the account name from
 * the service's registry entry and resolves it. Resolved uids go through a one-entry cache that
 * threads share under a mutex.
 */
#include "scanbridge/engineclient/engine_endpoint.h"

#include "platform/base/Machine.h"
#include "platform/registry/Registry.h"
#include "platform/security/Security.h"

#include <cctype>
#include <chrono>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kyrix {

namespace {

std::string Lower(std::string s) {
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The engine service's account; false when no such service is registered.
bool EngineServiceAccount(std::wstring* account) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\kvengine", 0, KEY_READ,
                      &key) != ERROR_SUCCESS)
        return false;
    DWORD type = 0, size = 0;
    LSTATUS s = RegQueryValueExW(key, L"ObjectName", nullptr, &type, nullptr, &size);
    std::wstring value;
    if (s == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) && size >= sizeof(WCHAR)) {
        // The extra zeroed element ends the text even when the stored value has no terminator.
        std::vector<WCHAR> buffer(size / sizeof(WCHAR) + 1);
        if (RegQueryValueExW(key, L"ObjectName", nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                             &size) == ERROR_SUCCESS)
            value.assign(buffer.data());
    }
    RegCloseKey(key);
    *account = value;
    // An entry without a readable ObjectName still counts as registered and yields an empty
    // account name.
    return true;
}

} // namespace

std::string engine_endpoint_path(const char* protseq, const char* endpoint) {
    if (!protseq || !endpoint)
        return std::string();
    std::string ep = endpoint;
    if (strcasecmp(protseq, "ncalrpc") == 0) {
        // The endpoint becomes a single file name, so a slash or ".." is refused. "KvEngine" gives
        // run/rpc/lrpc/kvengine, whatever case the caller used.
        if (ep.empty() || ep.find('/') != std::string::npos || ep.find("..") != std::string::npos)
            return std::string();
        return platform::MachinePath("run/rpc/lrpc/" + Lower(ep));
    }
    if (strcasecmp(protseq, "ncacn_np") == 0) {
        static const std::string prefix = "\\pipe\\";
        // The prefix is matched without regard to case and needs a name after it: "\PIPE\Foo"
        // gives run/rpc/np/foo, "\pipe\" alone an empty path.
        if (ep.size() <= prefix.size() || Lower(ep.substr(0, prefix.size())) != prefix)
            return std::string();
        std::string name = ep.substr(prefix.size());
        if (name.find('/') != std::string::npos || name.find("..") != std::string::npos)
            return std::string();
        return platform::MachinePath("run/rpc/np/" + Lower(name));
    }
    return std::string();
}

namespace {

// The uid of the engine's account, looked up again after a while: the account database
// is asked through the name service (a socket round trip per question), and every try
// of every engine call asks.
constexpr auto kAccountLookupLifetime = std::chrono::seconds(10);

bool AccountUid(const std::wstring& account, uid_t* uid) {
    struct Cached {
        std::wstring account;
        bool found = false;
        uid_t uid = 0;
        std::chrono::steady_clock::time_point expires;
    };
    static std::mutex lock;
    static Cached cached;
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> guard(lock);
        // Failed lookups are kept too, so an unknown account is not asked for again until the
        // entry expires. A changed account name misses at once.
        if (cached.expires > now && cached.account == account) {
            *uid = cached.uid;
            return cached.found;
        }
    }
    // The lookup runs without the lock, so a slow name service does not hold up threads the cache
    // can serve. Two threads may both look up; the later store stays.
    Cached fresh;
    fresh.account = account;
    fresh.found = platform::security::UidForAccountName(account, &fresh.uid);
    fresh.expires = now + kAccountLookupLifetime;
    std::lock_guard<std::mutex> guard(lock);
    cached = fresh;
    *uid = fresh.uid;
    return fresh.found;
}

} // namespace

bool engine_account_allowed(uid_t uid) {
    std::wstring account;
    if (EngineServiceAccount(&account)) {
        uid_t expected = 0;
        // With a service entry only its account counts: root is refused when the entry names
        // another account, and an unresolved account admits nobody.
        return AccountUid(account, &expected) && uid == expected;
    }
    return uid == 0 || uid == ::geteuid();
}

RPC_STATUS check_engine_endpoint(const char* protseq, const char* endpoint) {
    std::string path = engine_endpoint_path(protseq, endpoint);
    if (path.empty())
        return RPC_S_OK;
    struct stat st {};
    // lstat does not follow a symbolic link, so a link fails the socket test below even when it
    // points at a socket.
    if (::lstat(path.c_str(), &st) != 0)
        return RPC_S_OK; // nobody listens: the call itself reports it
    if (!S_ISSOCK(st.st_mode) || !engine_account_allowed(st.st_uid))
        return ERROR_ACCESS_DENIED;
    return RPC_S_OK;
}

} // namespace kyrix
