// The manager side of the service API: each call is one request to the daemon.
#include "platform/base/LastError.h"
#include "platform/base/Text.h"
#include "platform/service/ScmProtocol.h"
#include "platform/service/Service.h"

#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <chrono>

using platform::service::detail::Call;
using platform::service::detail::Message;

// One struct serves both kinds of handle. A manager handle has an empty name; a service handle
// holds the name that goes into its requests.
struct SC_HANDLE__ {
    uint32_t magic;
    bool manager;
    DWORD access;
    std::string name;
};

namespace {

constexpr uint32_t kMagic = 0x53434844; // "SCHD"

// Returns the handle only when its tag and its kind both match, so a service handle given where a
// manager handle is needed yields null just like a null handle. Callers turn that null into
// ERROR_INVALID_HANDLE.
SC_HANDLE__* Valid(SC_HANDLE h, bool manager) {
    return h && h->magic == kMagic && h->manager == manager ? h : nullptr;
}

// A null string becomes an empty one, so an optional argument still fills its place among the
// positional fields of a request.
std::string U8(LPCWSTR s) {
    return s ? platform::ToUtf8(s) : std::string();
}
std::wstring W(const std::string& s) {
    return platform::FromUtf8(s);
}

// Sends a request; on success returns true with the answer's fields after the code.
bool Request(const Message& request, Message* rest = nullptr) {
    Message answer;
    unsigned long error = 0;
    // When the exchange itself fails there is no answer to read, so the transport's error is
    // passed on and rest stays as the caller left it.
    if (!Call(request, &answer, &error))
        return platform::FailWith((DWORD)error);
    // The first field of an answer is a decimal error code, with 0 for success.
    DWORD code = (DWORD)std::strtoul(answer[0].c_str(), nullptr, 10);
    // The fields are handed over before the code is judged, so a refused request can still deliver
    // data. ControlService relies on this order to fill in the status after a failure.
    if (rest)
        rest->assign(answer.begin() + 1, answer.end());
    if (code != 0)
        return platform::FailWith(code);
    return true;
}

std::string Num(DWORD v) {
    return std::to_string(v);
}
// Text that does not start with a number reads as 0, so a malformed field does not raise an error
// here.
DWORD ToNum(const std::string& s) {
    return (DWORD)std::strtoul(s.c_str(), nullptr, 10);
}

// Double-zero-terminated wide list to wire list.
std::string DependenciesToWire(LPCWSTR deps) {
    // Steps over each string and its terminator until it meets an empty string. For "A\0BC\0\0"
    // the pointer moves 2 characters to "BC", then 3 to the closing zero, giving two items. A null
    // pointer gives an empty list.
    std::vector<std::string> items;
    if (deps)
        for (LPCWSTR p = deps; *p; p += wcslen(p) + 1)
            items.push_back(platform::ToUtf8(p));
    return platform::service::detail::JoinList(items);
}

// Reads up to nine fields starting at index at, in the member order of SERVICE_STATUS_PROCESS.
// Fields beyond the end of the message stay 0, so a short answer gives a partly zero status.
void FillStatus(const Message& f, size_t at, SERVICE_STATUS_PROCESS* s) {
    DWORD v[9] = {0};
    for (size_t i = 0; i < 9 && at + i < f.size(); ++i)
        v[i] = ToNum(f[at + i]);
    *s = {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]};
}

// Keeps the seven members both structures share and drops the process id and the service flags.
void CopyStatus(const SERVICE_STATUS_PROCESS& p, LPSERVICE_STATUS s) {
    *s = {p.dwServiceType,
          p.dwCurrentState,
          p.dwControlsAccepted,
          p.dwWin32ExitCode,
          p.dwServiceSpecificExitCode,
          p.dwCheckPoint,
          p.dwWaitHint};
}

// The caller owns the new handle and gives it back through CloseServiceHandle.
SC_HANDLE NewHandle(bool manager, DWORD access, const std::string& name) {
    return new SC_HANDLE__{kMagic, manager, access, name};
}

// SERVICE_FAILURE_ACTIONSW with its action array after it; no reboot message or
// command.
BOOL QueryFailureActions(const std::string& name, LPBYTE buffer, DWORD bufSize, LPDWORD bytesNeeded) {
    Message f;
    if (!Request({"qfailure", name}, &f))
        return FALSE;
    // Two fields are needed: the reset period and the list of actions.
    if (f.size() < 2)
        return platform::FailWith(RPC_S_CALL_FAILED);
    std::vector<SC_ACTION> actions;
    // An item has the form type/delay: "1/5000" gives type 1 and delay 5000. Without a slash the
    // whole item is the type and the delay is 0.
    for (const auto& item : platform::service::detail::SplitList(f[1])) {
        size_t slash = item.find('/');
        actions.push_back({(SC_ACTION_TYPE)ToNum(item.substr(0, slash)),
                           slash == std::string::npos ? 0 : ToNum(item.substr(slash + 1))});
    }
    // The size is worked out and stored before the buffer is looked at, so a caller can pass a
    // null buffer first to learn how much to allocate.
    DWORD need = (DWORD)(sizeof(SERVICE_FAILURE_ACTIONSW) + actions.size() * sizeof(SC_ACTION));
    *bytesNeeded = need;
    if (!buffer || bufSize < need)
        return platform::FailWith(ERROR_INSUFFICIENT_BUFFER);
    auto* out = reinterpret_cast<LPSERVICE_FAILURE_ACTIONSW>(buffer);
    // With an empty action list the period is reported as 0, whatever the daemon sent for it.
    out->dwResetPeriod = actions.empty() ? 0 : ToNum(f[0]);
    out->lpRebootMsg = nullptr;
    out->lpCommand = nullptr;
    out->cActions = (DWORD)actions.size();
    // The array lies directly behind the structure in the caller's buffer. It lives as long as
    // that buffer and must not be freed separately.
    out->lpsaActions = actions.empty() ? nullptr : reinterpret_cast<SC_ACTION*>(buffer + sizeof *out);
    if (!actions.empty())
        std::memcpy(out->lpsaActions, actions.data(), actions.size() * sizeof(SC_ACTION));
    return TRUE;
}

} // namespace

// Opens a handle for the local machine; a null or empty machine name is accepted, another is
// refused. The handle holds no connection, so it stays a plain local object between requests.
SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess) {
    if (machineName && *machineName) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return nullptr;
    }
    // Null stands for the active database. A given name must match it exactly, including case.
    if (databaseName && std::wstring(databaseName) != SERVICES_ACTIVE_DATABASEW) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    unsigned long error = 0;
    // This connection carries no request: it only establishes that the daemon can be reached
    // before a handle is given out, and is closed right after.
    int fd = platform::service::detail::ConnectManager(true, &error);
    if (fd < 0) {
        SetLastError((DWORD)error);
        return nullptr;
    }
    close(fd);
    return NewHandle(true, desiredAccess, "");
}

// Registers a service and returns a handle to it. The name and the binary path are required; the
// other strings may be null. On failure the result is null and the last error holds the reason.
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                         LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies,
                         LPCWSTR serviceStartName, LPCWSTR password) {
    (void)password; // not stored: the daemon switches users without one
    if (!Valid(manager, true)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!serviceName || !binaryPathName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Tags are not used here, so the output is set to 0 before the request and stays so even if
    // the request fails.
    if (tagId)
        *tagId = 0;
    Message rest;
    // A missing display name falls back to the service name, while a missing group, dependency
    // list or account is sent as an empty field.
    if (!Request({"create", U8(serviceName), U8(displayName ? displayName : serviceName), Num(serviceType),
                  Num(startType), Num(errorControl), U8(binaryPathName), U8(loadOrderGroup),
                  DependenciesToWire(dependencies), U8(serviceStartName)},
                 &rest))
        return nullptr;
    // The name in the answer is preferred over the caller's spelling, so later requests through
    // this handle use the daemon's form of it.
    return NewHandle(false, desiredAccess, rest.empty() ? U8(serviceName) : rest[0]);
}

// Asks the daemon whether the service exists before making a handle, so an unknown name fails here
// with the daemon's code and not at the first use.
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess) {
    if (!Valid(manager, true)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!serviceName) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return nullptr;
    }
    Message rest;
    if (!Request({"exists", U8(serviceName)}, &rest))
        return nullptr;
    return NewHandle(false, desiredAccess, rest.empty() ? U8(serviceName) : rest[0]);
}

// Accepts both kinds of handle, so it refuses one only when both checks fail. Nothing is sent to
// the daemon: closing ends the local object and leaves the service as it is.
BOOL CloseServiceHandle(SC_HANDLE handle) {
    if (!Valid(handle, true) && !Valid(handle, false))
        return platform::FailWith(ERROR_INVALID_HANDLE);
    handle->magic = 0;
    delete handle;
    return TRUE;
}

// Asks the daemon to remove the service. The handle itself stays allocated, and the caller still
// has to close it.
BOOL DeleteService(SC_HANDLE service) {
    auto* h = Valid(service, false);
    if (!h)
        return platform::FailWith(ERROR_INVALID_HANDLE);
    return Request({"delete", h->name});
}

// Each setting travels as a pair: a flag that says whether to change it, then the value. A call
// that changes only the start type to 2 sends "1", "2" for it and "0" as the flag of the others.
BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          LPCWSTR binaryPathName, LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies,
                          LPCWSTR serviceStartName, LPCWSTR password, LPCWSTR displayName) {
    (void)password;
    auto* h = Valid(service, false);
    if (!h)
        return platform::FailWith(ERROR_INVALID_HANDLE);
    if (tagId)
        *tagId = 0;
    auto num = [](DWORD v) { return v == SERVICE_NO_CHANGE ? std::string("0") : std::string("1"); };
    // The flag keeps null apart from an empty string: both have an empty value on the wire, but
    // null is sent with "0" for no change and the empty string with "1".
    auto str = [](LPCWSTR s) { return s ? std::string("1") : std::string("0"); };
    return Request({"config", h->name, num(serviceType), Num(serviceType), num(startType), Num(startType),
                    num(errorControl), Num(errorControl), str(binaryPathName), U8(binaryPathName),
                    str(loadOrderGroup), U8(loadOrderGroup), str(dependencies),
                    DependenciesToWire(dependencies), str(serviceStartName), U8(serviceStartName),
                    str(displayName), U8(displayName)});
}

BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPVOID info) {
    auto* h = Valid(service, false);
    if (!h)
        return platform::FailWith(ERROR_INVALID_HANDLE);
    // The level is checked before info is cast, because it decides which structure info points to.
    if (infoLevel != SERVICE_CONFIG_DESCRIPTION && infoLevel != SERVICE_CONFIG_FAILURE_ACTIONS)
        return platform::FailWith(ERROR_INVALID_LEVEL);
    if (!info)
        return platform::FailWith(ERROR_INVALID_ADDRESS);
    if (infoLevel == SERVICE_CONFIG_FAILURE_ACTIONS) {
        auto* f = static_cast<LPSERVICE_FAILURE_ACTIONSW>(info);
        // A reboot message or a command with text in it is refused before anything is sent, so no
        // part of the settings is applied. Null and empty strings pass.
        if ((f->lpRebootMsg && *f->lpRebootMsg) || (f->lpCommand && *f->lpCommand))
            return platform::FailWith(ERROR_NOT_SUPPORTED);
        // Without an action array the reset period and the actions stay as they are.
        std::vector<std::string> actions;
        if (f->lpsaActions)
            for (DWORD i = 0; i < f->cActions; ++i)
                actions.push_back(Num((DWORD)f->lpsaActions[i].Type) + "/" + Num(f->lpsaActions[i].Delay));
        // The flag separates a missing array from an array with no actions, since both produce the
        // same empty list.
        return Request({"failure", h->name, Num(f->dwResetPeriod), f->lpsaActions ? "1" : "0",
                        platform::service::detail::JoinList(actions)});
    }
    auto* d = static_cast<LPSERVICE_DESCRIPTIONW>(info);
    // A null description leaves it unchanged, an empty one removes it.
    if (!d->lpDescription)
        return TRUE;
    return Request({"describe", h->name, U8(d->lpDescription)});
}

// Fetches the configuration and packs it into one caller buffer: the fixed structure first, then
// the strings it points to. A buffer that is null or too small fails with
// ERROR_INSUFFICIENT_BUFFER after the needed size is stored.
BOOL QueryServiceConfigW(SC_HANDLE service, LPQUERY_SERVICE_CONFIGW config, DWORD bufSize,
                         LPDWORD bytesNeeded) {
    auto* h = Valid(service, false);
    if (!h)
        return platform::FailWith(ERROR_INVALID_HANDLE);
    if (!bytesNeeded)
        return platform::FailWith(ERROR_INVALID_ADDRESS);
    Message f;
    if (!Request({"qc", h->name}, &f))
        return FALSE;
    // Eight fields are indexed below, from the service type at 0 to the display name at 7.
    if (f.size() < 8)
        return platform::FailWith(RPC_S_CALL_FAILED);
    std::wstring image = W(f[3]), group = W(f[4]), account = W(f[6]), display = W(f[7]);
    std::wstring deps;
    for (const auto& d : platform::service::detail::SplitList(f[5]))
        deps += W(d) + L'\0';
    // Ends the list with an extra zero: the items "A" and "B" become A, 0, B, 0, 0.
    deps += L'\0';
    // An empty list has just one zero at this point; the second keeps the double ending that
    // readers of such a list expect.
    if (deps.size() == 1)
        deps += L'\0';
    // The dependency text already contains its zeros, so it alone gets no extra 1. With a path of
    // 4 characters, no group, no dependencies, an account of 3 and a display name of 2, the sum is
    // 5 + 1 + 2 + 4 + 3 = 15.
    size_t chars =
        image.size() + 1 + group.size() + 1 + deps.size() + account.size() + 1 + display.size() + 1;
    DWORD need = (DWORD)(sizeof(QUERY_SERVICE_CONFIGW) + chars * sizeof(WCHAR));
    *bytesNeeded = need;
    if (!config || bufSize < need)
        return platform::FailWith(ERROR_INSUFFICIENT_BUFFER);
    auto* p = reinterpret_cast<WCHAR*>(reinterpret_cast<BYTE*>(config) + sizeof(QUERY_SERVICE_CONFIGW));
    // Copies a string to the cursor, moves the cursor past it and returns where the string begins.
    // The calls below must write exactly what the size sum counted, so a new string has to be
    // added in both places.
    auto put = [&p](const std::wstring& s, bool terminate = true) {
        WCHAR* at = p;
        std::wmemcpy(p, s.data(), s.size());
        p += s.size();
        if (terminate)
            *p++ = L'\0';
        return at;
    };
    config->dwServiceType = ToNum(f[0]);
    config->dwStartType = ToNum(f[1]);
    config->dwErrorControl = ToNum(f[2]);
    config->dwTagId = 0;
    config->lpBinaryPathName = put(image);
    config->lpLoadOrderGroup = put(group);
    config->lpDependencies = put(deps, false);
    config->lpServiceStartName = put(account);
    config->lpDisplayName = put(display);
    return TRUE;
}

// Reads the description or the failure actions. Both take the size first and the data second, with
// bytesNeeded set once the daemon has answered.
BOOL QueryServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPBYTE buffer, DWORD bufSize,
                          LPDWORD bytesNeeded) {
    auto* h = Valid(service, false);
    if (!h)
        return platform::FailWith(ERROR_INVALID_HANDLE);
    if (infoLevel != SERVICE_CONFIG_DESCRIPTION && infoLevel != SERVICE_CONFIG_FAILURE_ACTIONS)
        return platform::FailWith(ERROR_INVALID_LEVEL);
    if (!bytesNeeded)
        return platform::FailWith(ERROR_INVALID_ADDRESS);
    if (infoLevel == SERVICE_CONFIG_FAILURE_ACTIONS)
        return QueryFailureActions(h->name, buffer, bufSize, bytesNeeded);
    Message f;
    if (!Request({"qc2", h->name}, &f))
        return FALSE;
    std::wstring text = f.empty() ? L"" : W(f[0]);
    // An empty description needs no text space at all, not even a terminator. "Web" needs the
    // structure plus 4 characters.
    DWORD need =
        (DWORD)(sizeof(SERVICE_DESCRIPTIONW) + (text.empty() ? 0 : (text.size() + 1) * sizeof(WCHAR)));
    *bytesNeeded = need;
    if (!buffer || bufSize < need)
        return platform::FailWith(ERROR_INSUFFICIENT_BUFFER);
    auto* d = reinterpret_cast<LPSERVICE_DESCRIPTIONW>(buffer);
    // A service without a description is reported with a null pointer, not an empty string.
    if (text.empty()) {
        d->lpDescription = nullptr;
    } else {
        d->lpDescription = reinterpret_cast<WCHAR*>(buffer + sizeof(SERVICE_DESCRIPTIONW));
        std::wmemcpy(d->lpDescription, text.c_str(), text.size() + 1);
    }
    return TRUE;
}

BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv) {
    auto* h = Valid(service, false);
    if (!h)
        return platform::FailWith(ERROR_INVALID_HANDLE);
    Message request = {"start", h->name};
    // A null argv ends the loop at once, so a count without an array starts the service with no
    // arguments.
    for (DWORD i = 0; i < argc && argv; ++i)
        request.push_back(U8(argv[i]));
    return Request(request);
}

// Sends a control code and fills in the status that comes back with the answer, also when the
// control was refused.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
    auto* h = Valid(service, false);
    if (!h)
        return platform::FailWith(ERROR_INVALID_HANDLE);
    if (!status)
        return platform::FailWith(ERROR_INVALID_ADDRESS);
    Message f;
    BOOL ok = Request({"control", h->name, Num(control)}, &f);
    // The error is saved before the status is unpacked and set again at the end, so that nothing
    // in between can replace the reason the caller sees.
    DWORD error = GetLastError();
    // An answer with fewer than nine fields carries no full status, and the caller's structure is
    // then left untouched.
    if (f.size() >= 9) {
        SERVICE_STATUS_PROCESS p;
        FillStatus(f, 0, &p);
        CopyStatus(p, status);
    }
    if (!ok)
        SetLastError(error);
    return ok;
}

BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE infoLevel, LPBYTE buffer, DWORD bufSize,
                          LPDWORD bytesNeeded) {
    auto* h = Valid(service, false);
    if (!h)
        return platform::FailWith(ERROR_INVALID_HANDLE);
    // This is the one level served, so the size needed is fixed and is stored without asking the
    // daemon.
    if (infoLevel != SC_STATUS_PROCESS_INFO)
        return platform::FailWith(ERROR_INVALID_LEVEL);
    if (!bytesNeeded)
        return platform::FailWith(ERROR_INVALID_ADDRESS);
    *bytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
    if (!buffer || bufSize < sizeof(SERVICE_STATUS_PROCESS))
        return platform::FailWith(ERROR_INSUFFICIENT_BUFFER);
    Message f;
    if (!Request({"status", h->name}, &f))
        return FALSE;
    SERVICE_STATUS_PROCESS p;
    FillStatus(f, 0, &p);
    // A byte copy puts no alignment demand on the caller's buffer.
    std::memcpy(buffer, &p, sizeof p);
    return TRUE;
}

// Goes through QueryServiceStatusEx with a buffer of exactly the right size, which also leaves the
// handle check to that function, and then drops the two extra members.
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
    if (!status)
        return platform::FailWith(ERROR_INVALID_ADDRESS);
    SERVICE_STATUS_PROCESS p;
    DWORD need;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&p), sizeof p, &need))
        return FALSE;
    CopyStatus(p, status);
    return TRUE;
}

// Fetches the whole list on each call, filters it here and returns the part that fits. The resume
// handle is an index into the filtered list, so a continued listing must repeat the same type and
// state filters.
BOOL EnumServicesStatusW(SC_HANDLE manager, DWORD serviceType, DWORD serviceState,
                         LPENUM_SERVICE_STATUSW services, DWORD bufSize, LPDWORD bytesNeeded,
                         LPDWORD servicesReturned, LPDWORD resumeHandle) {
    if (!Valid(manager, true))
        return platform::FailWith(ERROR_INVALID_HANDLE);
    if (!bytesNeeded || !servicesReturned)
        return platform::FailWith(ERROR_INVALID_ADDRESS);
    Message f;
    if (!Request({"enum"}, &f))
        return FALSE;
    struct Entry {
        std::wstring name, display;
        SERVICE_STATUS_PROCESS status;
    };
    std::vector<Entry> all;
    // A service takes eleven fields: its name, its display name and nine status numbers. An
    // incomplete record at the end is skipped by the bound.
    for (size_t i = 0; i + 11 <= f.size(); i += 11) {
        Entry e{W(f[i]), W(f[i + 1]), {}};
        FillStatus(f, i + 2, &e.status);
        // Whatever is not stopped counts as active, including the pending and paused states.
        bool active = e.status.dwCurrentState != SERVICE_STOPPED;
        if (!(serviceType & e.status.dwServiceType))
            continue;
        if ((active && !(serviceState & SERVICE_ACTIVE)) || (!active && !(serviceState & SERVICE_INACTIVE)))
            continue;
        all.push_back(e);
    }
    DWORD start = resumeHandle ? *resumeHandle : 0;
    DWORD used = 0, count = 0, need = 0;
    std::vector<size_t> fit;
    for (size_t i = start; i < all.size(); ++i) {
        DWORD size = (DWORD)(sizeof(ENUM_SERVICE_STATUSW) +
                             (all[i].name.size() + all[i].display.size() + 2) * sizeof(WCHAR));
        // The second condition stops the filling at the first entry that does not fit, so the
        // returned entries have no gap and start + count is the place to resume. With sizes 100,
        // 300 and 50 and a buffer of 200, the first is taken; the third would fit but is left out
        // too, and need becomes 350.
        if (used + size <= bufSize && fit.size() == i - start) {
            fit.push_back(i);
            used += size;
        } else {
            need += size;
        }
    }
    // Entries first, texts from the end of the buffer.
    BYTE* textEnd = reinterpret_cast<BYTE*>(services) + bufSize;
    // Structures grow up from the start while texts grow down from the end. They cannot meet,
    // because the sizes added to used cover both and stay within bufSize.
    for (size_t k = 0; k < fit.size(); ++k) {
        const auto& e = all[fit[k]];
        auto put = [&textEnd](const std::wstring& s) {
            textEnd -= (s.size() + 1) * sizeof(WCHAR);
            std::wmemcpy(reinterpret_cast<WCHAR*>(textEnd), s.c_str(), s.size() + 1);
            return reinterpret_cast<WCHAR*>(textEnd);
        };
        services[k].lpServiceName = put(e.name);
        services[k].lpDisplayName = put(e.display);
        CopyStatus(e.status, &services[k].ServiceStatus);
        ++count;
    }
    *servicesReturned = count;
    *bytesNeeded = need;
    // A partial result is still usable: the entries and counts are filled in although the call
    // fails with ERROR_MORE_DATA, and the resume handle moves past the entries returned.
    if (start + count < all.size()) {
        if (resumeHandle)
            *resumeHandle = start + count;
        return platform::FailWith(ERROR_MORE_DATA);
    }
    // The listing is complete, so the next call with this variable starts from the beginning.
    if (resumeHandle)
        *resumeHandle = 0;
    return TRUE;
}

// The token excludes nobody. It is a heap object that UnlockServiceDatabase frees, so each token
// is given back exactly once.
SC_LOCK LockServiceDatabase(SC_HANDLE manager) {
    if (!Valid(manager, true)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The database needs no lock here; the lock is a token the caller gives back.
    return new int(1);
}

BOOL UnlockServiceDatabase(SC_LOCK lock) {
    if (!lock)
        return platform::FailWith(ERROR_INVALID_SERVICE_LOCK);
    delete static_cast<int*>(lock);
    return TRUE;
}

namespace platform::service {

// Starts a service by name without needing a handle. A service that already runs counts as
// success, because the caller wants it running and not necessarily started by this call.
DWORD StartServiceForActivation(const std::wstring& name) {
    Message rest;
    if (Request({"start", ToUtf8(name)}, &rest))
        return 0;
    DWORD error = GetLastError();
    return error == ERROR_SERVICE_ALREADY_RUNNING ? 0 : error;
}

// Leaves the waiting to the daemon: the state and the time limit go out in one request, and the
// result is 0 or the error that came back.
DWORD WaitForServiceState(const std::wstring& name, DWORD state, DWORD milliseconds) {
    Message rest;
    if (Request({"wait", ToUtf8(name), std::to_string(state), std::to_string(milliseconds)}, &rest))
        return 0;
    return GetLastError();
}

// Makes the same trial connection as OpenSCManagerW, but returns the error directly and creates no
// handle.
DWORD EnsureServiceManager() {
    unsigned long error = 0;
    int fd = detail::ConnectManager(true, &error);
    if (fd < 0)
        return (DWORD)error;
    close(fd);
    return 0;
}

bool ServiceManagerRunning() {
    int fd = open(detail::LockPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The daemon holds this lock while it lives, so a refused shared lock means it is running. If
    // the lock is granted, closing the descriptor gives it up again.
    bool held = flock(fd, LOCK_SH | LOCK_NB) != 0;
    close(fd);
    return held;
}

DWORD StopServiceManager() {
    unsigned long error = 0;
    int fd = detail::ConnectManager(false, &error);
    // No connection is taken to mean that nothing is left to stop, which is a success.
    if (fd < 0)
        return 0;
    Message answer;
    detail::SendMessage(fd, {"shutdown"});
    // The answer is not examined. It only gives the daemon a bounded time to respond; whether it
    // has really ended is judged by its lock.
    detail::ReceiveMessageWithin(fd, &answer, 10000);
    close(fd);
    // The daemon holds its lock until it has finished; wait for that.
    int lock = open(detail::LockPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (lock < 0)
        return 0;
    // Polls the lock every 20 milliseconds until it is granted or the time is up. The steady clock
    // keeps a change of the system time from stretching or cutting the wait.
    auto released = [lock](std::chrono::seconds within) {
        auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            if (flock(lock, LOCK_SH | LOCK_NB) == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    DWORD result = 0;
    if (!released(std::chrono::seconds(60))) {
        // A daemon that does not finish its own stop is ended: a stop always ends.
        char text[32] = {0};
        // The lock file is read as the daemon's process id in decimal. One byte of the zeroed
        // buffer stays unused so that the text is terminated for strtol.
        ssize_t n = pread(lock, text, sizeof text - 1, 0);
        long pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
        // For kill, 0 and negative numbers address process groups and 1 is the init process, so an
        // empty or odd file must not lead to a signal.
        if (pid > 1)
            kill((pid_t)pid, SIGKILL);
        // The kernel drops the lock when the killed process is gone, which can take a moment; if
        // that does not happen in 5 seconds, the caller gets ERROR_TIMEOUT.
        result = released(std::chrono::seconds(5)) ? 0 : ERROR_TIMEOUT;
    }
    // Closing also gives up the shared lock taken by the polling, which would otherwise stand in
    // the way of a new daemon.
    close(lock);
    return result;
}

} // namespace platform::service
