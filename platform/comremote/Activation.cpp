// Activation of local servers and the machine-wide table of running class objects,
// plus the access checks of the exporter.
//
// Table: run/com/classes/{CLSID} in the machine root holds "<pid> <endpoint>" of the
// process that registered and resumed the class; a file whose process is gone, or
// whose exporter does not answer, is stale and ignored.
#include "platform/base/LastError.h"
#include "platform/base/Machine.h"
#include "platform/base/Memory.h"
#include "platform/base/Text.h"
#include "platform/comremote/RemoteInternal.h"
#include "platform/kernel/Process.h"
#include "platform/registry/Registry.h"
#include "platform/security/Security.h"
#include "platform/service/Service.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace platform::com::detail {
namespace {

std::string ClassFile(REFCLSID clsid) {
    return EnsureMachineFolder("run/com/classes") + "/" + ToUtf8(GuidString(clsid));
}

bool ReadString(HKEY root, const std::wstring& subKey, const wchar_t* value, std::wstring* out) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    DWORD type = 0, size = 0;
    bool ok = false;
    if (RegQueryValueExW(key, value, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, 0);
        if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) ==
            ERROR_SUCCESS) {
            *out = buf.data();
            ok = true;
        }
    }
    RegCloseKey(key);
    return ok;
}

bool ReadBinary(HKEY root, const std::wstring& subKey, const wchar_t* value, std::vector<uint8_t>* out) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    DWORD type = 0, size = 0;
    bool ok = false;
    if (RegQueryValueExW(key, value, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_BINARY) {
        out->resize(size);
        ok = RegQueryValueExW(key, value, nullptr, &type, out->data(), &size) == ERROR_SUCCESS;
        out->resize(size);
    }
    RegCloseKey(key);
    return ok;
}

std::wstring AppIdOf(REFCLSID clsid) {
    std::wstring appid;
    ReadString(HKEY_CLASSES_ROOT, L"CLSID\\" + GuidString(clsid), L"AppID", &appid);
    return appid;
}

// The descriptor's verdict when the AppID has one, else only ourselves and root.
bool Allowed(const std::wstring& appid, const wchar_t* value, uint32_t uid) {
    std::vector<uint8_t> sd;
    if (!appid.empty() && ReadBinary(HKEY_CLASSES_ROOT, L"AppID\\" + appid, value, &sd) && !sd.empty()) {
        // A descriptor we cannot read refuses everyone rather than letting all in.
        if (sd.size() < 20 || !IsValidSecurityDescriptor(sd.data()))
            return false;
        return platform::security::UidAllowedBy(sd.data(), uid_t(uid));
    }
    return uid == 0 || uid == uint32_t(::geteuid());
}

struct Published {
    std::mutex lock;
    std::set<std::string> files;
    std::wstring appid; // of the first class this process serves
};
Published& P() {
    static Published* p = new Published;
    return *p;
}

bool ProcessAlive(pid_t pid) {
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

// The running server of clsid, if any: its endpoint.
bool RunningServer(REFCLSID clsid, std::wstring* endpoint) {
    std::ifstream f(ClassFile(clsid));
    long pid = 0;
    std::string ep;
    if (!(f >> pid >> ep))
        return false;
    if (!ProcessAlive(pid_t(pid)))
        return false;
    *endpoint = FromUtf8(ep);
    return true;
}

HRESULT TryRunning(REFCLSID clsid, REFIID riid, void** ppv) {
    std::wstring endpoint;
    if (!RunningServer(clsid, &endpoint))
        return REGDB_E_CLASSNOTREG;
    return RemoteGetClassObject(endpoint, clsid, riid, ppv);
}

bool NotThere(HRESULT hr) {
    return hr == REGDB_E_CLASSNOTREG || hr == CO_E_OBJNOTCONNECTED || hr == RPC_E_DISCONNECTED ||
           hr == HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) || hr == CO_E_CLASSSTRING;
}

bool StartService(const std::wstring& name) {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm)
        return false;
    SC_HANDLE svc = OpenServiceW(scm, name.c_str(), SERVICE_START);
    bool ok = false;
    if (svc) {
        ok = StartServiceW(svc, 0, nullptr) || GetLastError() == ERROR_SERVICE_ALREADY_RUNNING;
        CloseServiceHandle(svc);
    }
    CloseServiceHandle(scm);
    return ok;
}

// Starts the LocalServer32 command with "-Embedding"; the child's end is noted so the
// wait can stop early.
bool StartExe(const std::wstring& command, std::shared_ptr<std::atomic<bool>> ended) {
    int count = 0;
    LPWSTR* split = CommandLineToArgvW(command.c_str(), &count);
    if (!split)
        return false;
    std::vector<std::wstring> words(split, split + count);
    LocalFree(split);
    if (words.empty())
        return false;
    std::string exe = ToUtf8(words[0]);
    if (exe.empty())
        return false;
    if (exe[0] != '/')
        exe = InstallFolder() + "/" + exe;
    std::vector<std::string> args{exe};
    for (size_t i = 1; i < words.size(); ++i)
        args.push_back(ToUtf8(words[i]));
    args.push_back("-Embedding");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, exe.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return false;
    std::thread([pid, ended] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ended->store(true);
    }).detach();
    return true;
}

// One activator at a time starts a given class's server on this machine.
struct LaunchLock {
    int fd = -1;
    explicit LaunchLock(REFCLSID clsid) {
        std::string path = EnsureMachineFolder("run/com/launch") + "/" + ToUtf8(GuidString(clsid));
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0)
            while (::flock(fd, LOCK_EX) < 0 && errno == EINTR) {
            }
    }
    ~LaunchLock() {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

namespace {

// Every call is checked; a verdict for a caller is kept for a moment, so
// a call does not read the AppID's descriptor from the registry each time, and a
// changed descriptor still applies within that moment.
bool Remembered(const std::wstring& what, uint32_t uid, bool (*decide)(const std::wstring&, uint32_t)) {
    constexpr auto kKeep = std::chrono::milliseconds(1000);
    struct Verdict {
        bool allowed;
        std::chrono::steady_clock::time_point until;
    };
    static std::mutex lock;
    static auto* verdicts = new std::map<std::pair<std::wstring, uint32_t>, Verdict>;
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = verdicts->find({what, uid});
        if (it != verdicts->end() && now < it->second.until)
            return it->second.allowed;
    }
    bool allowed = decide(what, uid);
    std::lock_guard<std::mutex> g(lock);
    if (verdicts->size() > 256)
        verdicts->clear();
    (*verdicts)[{what, uid}] = Verdict{allowed, now + kKeep};
    return allowed;
}

} // namespace

// A launch is rare and an administrator's change applies to the next one at once.
bool CallerMayLaunch(REFCLSID clsid, uint32_t uid) {
    return Allowed(AppIdOf(clsid), L"LaunchPermission", uid);
}

bool CallerMayAccess(uint32_t uid) {
    std::wstring appid;
    {
        std::lock_guard<std::mutex> g(P().lock);
        appid = P().appid;
    }
    return Remembered(L"access " + appid, uid, [](const std::wstring& what, uint32_t caller) {
        return Allowed(what.substr(7), L"AccessPermission", caller);
    });
}

void PublishClassTable() {
    std::vector<CLSID> classes = RegisteredClasses();
    std::wstring endpoint;
    if (!classes.empty() && FAILED(remote::EnsureExporter(&endpoint)))
        return;
    std::lock_guard<std::mutex> g(P().lock);
    std::set<std::string> now;
    for (const CLSID& c : classes) {
        if (P().appid.empty())
            P().appid = AppIdOf(c);
        std::string path = ClassFile(c);
        now.insert(path);
        if (P().files.count(path))
            continue;
        std::string tmp = path + ".tmp" + std::to_string(::getpid());
        {
            std::ofstream f(tmp, std::ios::trunc);
            f << ::getpid() << " " << ToUtf8(endpoint) << "\n";
        }
        std::rename(tmp.c_str(), path.c_str());
    }
    for (const std::string& path : P().files) {
        if (now.count(path))
            continue;
        // Only our own entry goes: another process may have taken the class over.
        std::ifstream f(path);
        long pid = 0;
        if (f >> pid && pid == long(::getpid()))
            ::unlink(path.c_str());
    }
    P().files = now;
}

HRESULT ActivateLocalServer(REFCLSID clsid, REFIID riid, void** ppv) {
    HRESULT hr = TryRunning(clsid, riid, ppv);
    if (!NotThere(hr))
        return hr;
    std::wstring key = L"CLSID\\" + GuidString(clsid);
    std::wstring command, service;
    bool hasExe =
        ReadString(HKEY_CLASSES_ROOT, key + L"\\LocalServer32", nullptr, &command) && !command.empty();
    std::wstring appid = AppIdOf(clsid);
    bool hasService = !appid.empty() &&
                      ReadString(HKEY_CLASSES_ROOT, L"AppID\\" + appid, L"LocalService", &service) &&
                      !service.empty();
    if (!hasExe && !hasService)
        return REGDB_E_CLASSNOTREG;

    LaunchLock lock(clsid);
    hr = TryRunning(clsid, riid, ppv); // another activator may have started it meanwhile
    if (!NotThere(hr))
        return hr;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    bool started = hasService ? StartService(service) : StartExe(command, ended);
    if (!started)
        return CO_E_SERVER_EXEC_FAILURE;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kActivationWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        hr = TryRunning(clsid, riid, ppv);
        if (!NotThere(hr))
            return hr;
        if (ended->load())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    hr = TryRunning(clsid, riid, ppv);
    return NotThere(hr) ? CO_E_SERVER_EXEC_FAILURE : hr;
}

} // namespace platform::com::detail
