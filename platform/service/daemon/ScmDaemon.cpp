// strata-scm: the machine's service manager.
//
//   strata-scm [run]    serve in the foreground (systemd, or started on demand)
//   strata-scm start    start it detached unless it runs; exit when it answers
//   strata-scm stop     stop it: running services get SHUTDOWN, then it ends
//   strata-scm status   exit 0 when it runs, 1 when not
//
// One instance per machine root: it holds run/scm.lock for its whole life and listens
// on run/scm.sock. It ends by itself when its machine root disappears (a test machine
// removed without stopping it). The protocol is described in ScmProtocol.h.
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/eventlog/EventLog.h"
#include "platform/kernel/Process.h"
#include "platform/registry/Registry.h"
#include "platform/security/Security.h"
#include "platform/service/ScmProtocol.h"
#include "platform/service/Service.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <random>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <vector>
#include <wctype.h>

using platform::service::detail::Message;
using platform::service::detail::ReceiveMessage;
using platform::service::detail::SendMessage;

namespace {

const wchar_t kServicesKey[] = L"SYSTEM\\CurrentControlSet\\Services";
// Bounds the time from fork until the service's dispatcher connects, after which StartLocked kills
// the process. It does not cover the way from START_PENDING to RUNNING.
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kControlTimeout = std::chrono::seconds(30);
// How long services get between the request to end and SIGKILL. It applies to the manager's own
// children in Shutdown and to processes left by an earlier manager in AwaitOldProcesses.
constexpr auto kShutdownTimeout = std::chrono::seconds(20);
// A request must arrive whole this soon after its connection.
constexpr int kRequestTimeoutMs = 5000;
// Connections at once: per account other than root and the manager's own, for all such
// accounts together, and in all.
constexpr int kMaxPerAccount = 16;
// Eight accounts using their full share of 16 reach this limit.
constexpr int kMaxUnprivileged = 128;
// With at most 128 taken by other accounts, at least 896 connections remain for root and the
// manager's own account.
constexpr int kMaxConnections = 1024;
// How often a waiting request looks whether its client is still there.
constexpr auto kWaitSlice = std::chrono::milliseconds(200);

// Run-time state of one service; configuration stays in the registry.
struct Runtime {
    std::string name;
    DWORD type = SERVICE_WIN32_OWN_PROCESS;
    DWORD state = SERVICE_STOPPED;
    DWORD accepted = 0;
    DWORD win32 = 0;
    DWORD specific = 0;
    DWORD checkpoint = 0;
    DWORD waithint = 0;
    // Nonzero from the fork until WatchChild has reaped the process. It can be nonzero while state
    // is already STOPPED, so a new start has to look at both.
    pid_t pid = 0;
    // Closed by the Serve thread that received it. Other threads may send on it or shut it down
    // while they hold g_lock, but must not close it; -1 means no dispatcher is connected.
    int fd = -1; // the dispatcher's connection
    // Passed to the child in its environment and required in its dispatch request. It is cleared
    // when used and when the process ends, and an empty token matches no request.
    std::string token;
    std::vector<std::string> args;
    // Tells an orderly stop from a crash when the process ends; reset by each start.
    bool reportedStopped = false;
    // The service was deleted while it was not stopped. Its key and its entry here go when the
    // process ends, and until then it can be neither started nor reconfigured.
    bool markedForDelete = false;
    // Counts the dispatcher's acknowledgements. DoControl compares the value from before its send
    // with the current one, so it needs no identifier per control.
    uint64_t acks = 0;
    uint64_t generation = 0; // one per start, so stale watchers do nothing
    DWORD failures = 0;      // since the failure count was last reset
    std::chrono::steady_clock::time_point lastFailure;
};

// Guards g_services and the Runtime objects in it. Serve holds it while handling a request, apart
// from the event verb and the dispatcher's loop; waits on g_changed release it, so state read
// before a wait must be checked again afterwards.
std::mutex g_lock;
// One condition serves every kind of change, so each waiter has its own predicate and all of them
// are woken.
std::condition_variable g_changed;
// Shared ownership matters because watcher, restart and dispatcher threads may still hold a
// Runtime after its entry has been erased.
std::map<std::string, std::shared_ptr<Runtime>> g_services; // by upper-cased name
// Set under g_lock and followed by Notify, so that a thread about to wait cannot miss it. From
// then on StartLocked refuses new starts.
std::atomic<bool> g_stopping{false};
// Set once the services are down: the requests still waiting then end.
std::atomic<bool> g_finishing{false};
int g_listen = -1;
uid_t g_selfUid = geteuid();

// Open client connections, by account.
std::mutex g_connLock;
std::condition_variable g_connChanged;
std::map<uid_t, int> g_perAccount;
int g_unprivileged = 0;
int g_connections = 0;

// Folds case on wide characters, so that the bytes of a multi-byte UTF-8 character are not changed
// one by one.
std::string Upper(const std::string& s) {
    std::wstring w = platform::FromUtf8(s);
    for (auto& c : w)
        c = (wchar_t)towupper(c);
    return platform::ToUtf8(w);
}
std::wstring W(const std::string& s) {
    return platform::FromUtf8(s);
}
std::string U8(const std::wstring& s) {
    return platform::ToUtf8(s);
}
std::string Num(DWORD v) {
    return std::to_string(v);
}
// Text that does not start with a number gives 0 and trailing text is ignored, so "5x" gives 5.
// Callers have to check the range themselves.
DWORD ToNum(const std::string& s) {
    return (DWORD)std::strtoul(s.c_str(), nullptr, 10);
}

// Needs g_lock. The first call for a name creates an entry in the STOPPED state, so pass only
// names that CanonicalName returned or that DoCreate has just stored; others would stay in the map
// as services that do not exist.
std::shared_ptr<Runtime> RuntimeOf(const std::string& name) {
    auto& r = g_services[Upper(name)];
    if (!r) {
        r = std::make_shared<Runtime>();
        r->name = name;
    }
    return r;
}

// The order is that of SERVICE_STATUS_PROCESS, with the flags fixed at 0. A stopped service shows
// process id 0 even while its old process is still finishing.
Message StatusFields(const Runtime& r) {
    return {Num(r.type),     Num(r.state),
            Num(r.accepted), Num(r.win32),
            Num(r.specific), Num(r.checkpoint),
            Num(r.waithint), Num(r.state == SERVICE_STOPPED ? 0 : (DWORD)r.pid),
            Num(0)};
}

// Registry access.

class Key {
public:
    Key() = default;
    ~Key() {
        if (h_)
            RegCloseKey(h_);
    }
    // A copy would close the same handle a second time.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    // Use an object for one Open or Create: a second call overwrites h_, and the destructor closes
    // just the last handle.
    LSTATUS Open(const std::wstring& path, REGSAM access) {
        return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &h_);
    }
    LSTATUS Create(const std::wstring& path) {
        return RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h_,
                               nullptr);
    }
    HKEY get() const { return h_; }

private:
    HKEY h_ = nullptr;
};

// The name goes into the path as it is, so it must have passed ValidName or come from the
// registry; a backslash in it would address a deeper key.
std::wstring ServicePath(const std::string& name) {
    return std::wstring(kServicesKey) + L"\\" + W(name);
}

// The fallback covers a missing value, one of another type and one longer than four bytes, for
// which the query fails.
DWORD ReadDword(HKEY k, const wchar_t* name, DWORD fallback) {
    DWORD v = 0, size = sizeof v, type = 0;
    if (RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<LPBYTE>(&v), &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
        return fallback;
    return v;
}

// Returns the stored characters with their terminators, which ReadMulti needs as separators and
// ReadString cuts off. The size is queried first; if the value has grown by the second query, that
// one fails and the result is empty.
std::wstring ReadRaw(HKEY k, const wchar_t* name) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(k, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || size == 0)
        return L"";
    // The extra character leaves room for a byte count that is not a whole number of characters:
    // with four-byte characters, 10 bytes need 3 and the division gives 2.
    std::wstring buf(size / sizeof(WCHAR) + 1, L'\0');
    if (RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<LPBYTE>(&buf[0]), &size) != ERROR_SUCCESS)
        return L"";
    buf.resize(size / sizeof(WCHAR));
    return buf;
}

std::string ReadString(HKEY k, const wchar_t* name) {
    std::wstring raw = ReadRaw(k, name);
    // Cuts at the first terminator, and also copes with a value stored without one.
    raw.resize(wcsnlen(raw.c_str(), raw.size()));
    return U8(raw);
}

// Empty items are skipped, so the double terminator at the end adds nothing: "a\0b\0\0" gives "a"
// and "b". A last item without a terminator is still taken.
std::vector<std::string> ReadMulti(HKEY k, const wchar_t* name) {
    std::wstring raw = ReadRaw(k, name);
    std::vector<std::string> out;
    for (size_t i = 0; i < raw.size();) {
        size_t end = raw.find(L'\0', i);
        if (end == std::wstring::npos)
            end = raw.size();
        if (end > i)
            out.push_back(U8(raw.substr(i, end - i)));
        i = end + 1;
    }
    return out;
}

void WriteDword(HKEY k, const wchar_t* name, DWORD v) {
    RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}
void WriteString(HKEY k, const wchar_t* name, const std::string& v, DWORD type = REG_SZ) {
    std::wstring w = W(v);
    // The stored size is in bytes and includes the terminator.
    RegSetValueExW(k, name, 0, type, reinterpret_cast<const BYTE*>(w.c_str()),
                   (DWORD)((w.size() + 1) * sizeof(WCHAR)));
}
void WriteMulti(HKEY k, const wchar_t* name, const std::vector<std::string>& items) {
    std::wstring w;
    for (const auto& i : items)
        w += W(i) + L'\0';
    // Closes the list. Two one-letter items give five characters; an empty list is stored as a
    // single terminator, which ReadMulti reads back as no items.
    w += L'\0';
    RegSetValueExW(k, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(w.data()),
                   (DWORD)(w.size() * sizeof(WCHAR)));
}

// Failure actions, kept as Windows keeps them: FailureActions (REG_BINARY) holds the
// reset period, three 32-bit placeholders and the count, then each action as type and
// delay.
struct FailureActions {
    // In seconds: a failure at least this long after the previous one starts the count again.
    // INFINITE means the count is not reset.
    DWORD reset = 0;
    std::vector<std::pair<DWORD, DWORD>> actions;
};

// Returns false when the value is missing, has another type, is longer than the buffer or does not
// add up; *out is then left as it was. The buffer holds 509 actions, more than the 256 DoFailure
// accepts.
bool ReadFailureActions(HKEY k, FailureActions* out) {
    std::vector<BYTE> blob(4096);
    DWORD type = 0, size = (DWORD)blob.size();
    if (RegQueryValueExW(k, L"FailureActions", nullptr, &type, blob.data(), &size) != ERROR_SUCCESS ||
        type != REG_BINARY || size < 20)
        return false;
    auto at = [&](size_t offset) {
        DWORD v;
        std::memcpy(&v, blob.data() + offset, 4);
        return v;
    };
    DWORD count = at(12);
    // The count must fit in what was actually read: 36 bytes leave room for (36 - 20) / 8 = 2
    // actions. Dividing the size, not multiplying the count, keeps a huge count from overflowing.
    if (count > (size - 20) / 8)
        return false;
    out->reset = at(0);
    out->actions.clear();
    for (DWORD i = 0; i < count; ++i)
        out->actions.emplace_back(at(20 + 8 * i), at(24 + 8 * i));
    return true;
}

// Without actions the value is deleted, reset period included, and ReadFailureActions then reports
// the service as not configured.
void WriteFailureActions(HKEY k, const FailureActions& f) {
    if (f.actions.empty()) {
        RegDeleteValueW(k, L"FailureActions");
        return;
    }
    // These five words are the 20-byte header: the reset period is at offset 0 and the count at
    // offset 12, where ReadFailureActions looks for them.
    std::vector<DWORD> words = {f.reset, 0, 0, (DWORD)f.actions.size(), 0};
    for (const auto& [type, delay] : f.actions) {
        words.push_back(type);
        words.push_back(delay);
    }
    RegSetValueExW(k, L"FailureActions", 0, REG_BINARY, reinterpret_cast<const BYTE*>(words.data()),
                   (DWORD)(words.size() * sizeof(DWORD)));
}

std::vector<std::string> ServiceNames() {
    std::vector<std::string> out;
    Key root;
    if (root.Open(kServicesKey, KEY_READ) != ERROR_SUCCESS)
        return out;
    WCHAR name[512];
    for (DWORD i = 0;; ++i) {
        DWORD len = 512;
        if (RegEnumKeyExW(root.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        // Only entries that look like services (the event log keeps its sources here too).
        Key k;
        if (k.Open(ServicePath(U8(name)), KEY_READ) == ERROR_SUCCESS &&
            !ReadString(k.get(), L"ImagePath").empty())
            out.push_back(U8(name));
    }
    return out;
}

// The stored spelling of a service's name, or empty when there is none.
std::string CanonicalName(const std::string& name) {
    Key root;
    if (root.Open(kServicesKey, KEY_READ) != ERROR_SUCCESS)
        return "";
    // Keys are compared in upper case, but the stored spelling is returned. Marker files, log
    // files and registry paths are built from that one spelling whatever the client typed.
    std::string up = Upper(name);
    WCHAR stored[512];
    for (DWORD i = 0;; ++i) {
        DWORD len = 512;
        if (RegEnumKeyExW(root.get(), i, stored, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        if (Upper(U8(stored)) != up)
            continue;
        Key k;
        if (k.Open(ServicePath(U8(stored)), KEY_READ) == ERROR_SUCCESS &&
            !ReadString(k.get(), L"ImagePath").empty())
            return U8(stored);
        // The matching key has no ImagePath, so it is not a service and the name counts as free.
        return "";
    }
    return "";
}

// The name becomes part of a registry path and of file names under run/services, hence no
// separators or control characters. The limit of 256 counts UTF-8 bytes, not characters.
bool ValidName(const std::string& name) {
    if (name.empty() || name.size() > 256)
        return false;
    for (char c : name)
        if (c == '/' || c == '\\' || (unsigned char)c < 32)
            return false;
    return true;
}

bool ValidAccount(const std::string& account) {
    uid_t uid;
    return platform::security::UidForAccountName(W(account), &uid);
}

// Starting a service process.

std::string NewToken() {
    std::random_device rd;
    char buf[33];
    // Four 32-bit values of eight hex digits make 32 characters, plus the terminator.
    snprintf(buf, sizeof buf, "%08x%08x%08x%08x", rd(), rd(), rd(), rd());
    return buf;
}

void Notify() {
    g_changed.notify_all();
}

void DeleteEntry(const std::string& name) {
    Key root;
    if (root.Open(kServicesKey, KEY_ALL_ACCESS) == ERROR_SUCCESS) {
        // A key that still has subkeys cannot be deleted by RegDeleteKeyW, so what lies below it
        // goes first.
        RegDeleteTreeW(root.get(), W(name).c_str());
        RegDeleteKeyW(root.get(), W(name).c_str());
    }
}

// What ran when the manager last stopped: a file per service started, removed when
// the service stops or stays down. A manager that died leaves them, and the next one
// starts those services again once their old processes have gone.
std::string MarkerPath(const std::string& name) {
    return platform::MachinePath("run/services/" + name + ".running");
}

// The start time of a process (clock ticks after boot), 0 when it does not run.
uint64_t ProcessStartTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the last one in the line marks its end. Skipping it and the space after it
    // leaves field 3 first.
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // Field 3 (the state) follows the name, the start time is field 22; a process that
    // has ended but is not yet reaped does not run.
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 3 && (field == "Z" || field == "X"))
            return 0;
        if (i == 22)
            return std::strtoull(field.c_str(), nullptr, 10);
    }
    return 0;
}

// Stores the process id with its start time, because an id alone may belong to another process by
// the time a later manager reads it. Writing to a temporary file and renaming it means a reader
// finds a whole marker; TakeMarkers passes over names ending in ".tmp".
void WriteMarker(const std::string& name, pid_t pid) {
    std::string path = MarkerPath(name), temp = path + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    std::string text = std::to_string(pid) + " " + std::to_string(ProcessStartTime(pid)) + "\n";
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    if (!ok || rename(temp.c_str(), path.c_str()) != 0)
        unlink(temp.c_str());
}

void RemoveMarker(const std::string& name) {
    unlink(MarkerPath(name).c_str());
}

// Declared early because the calls form a circle: StartLocked starts WatchChild, and a crash seen
// there can lead through TakeFailureAction to RestartLater, which calls StartLocked.
DWORD StartLocked(const std::string& canonical, const std::vector<std::string>& args,
                  std::unique_lock<std::mutex>& lock);

// Runs a failure action's restart after its delay, unless the service was started,
// deleted or the manager stops meanwhile.
void RestartLater(std::shared_ptr<Runtime> r, uint64_t generation, DWORD delay) {
    std::unique_lock<std::mutex> lock(g_lock);
    // A timeout is the normal case here: the delay has passed. The lock is released meanwhile, so
    // a start made by hand can get in; it raises the generation and ends this wait.
    g_changed.wait_for(lock, std::chrono::milliseconds(delay),
                       [&] { return g_stopping || r->generation != generation; });
    // Everything is checked again because the service may have been started or deleted during the
    // delay.
    if (g_stopping || r->generation != generation || r->markedForDelete || r->pid ||
        r->state != SERVICE_STOPPED)
        return;
    std::string name = CanonicalName(r->name);
    // A restart passes no start arguments, unlike the start request that may have preceded it.
    DWORD rc = name.empty() ? ERROR_SERVICE_DOES_NOT_EXIST : StartLocked(name, {}, lock);
    if (rc && rc != ERROR_SERVICE_ALREADY_RUNNING) {
        std::fprintf(stderr, "strata-scm: restart of %s failed: %lu\n", r->name.c_str(), (unsigned long)rc);
        // An unchanged generation means StartLocked gave up before its fork was recorded, so there
        // is no new process whose end would remove the marker.
        if (r->generation == generation)
            RemoveMarker(r->name); // nothing runs that a later manager should bring back
    }
}

// A service's process ended without reporting SERVICE_STOPPED: counts the failure and
// takes the failure action it calls for. Returns the event to report (empty for none)
// and whether a restart follows.
std::wstring TakeFailureAction(const std::shared_ptr<Runtime>& r, bool* restarts) {
    *restarts = false;
    Key k;
    // Without its key the service has neither a name to show nor actions, so nothing is reported
    // and nothing restarts.
    if (k.Open(ServicePath(r->name), KEY_READ) != ERROR_SUCCESS)
        return L"";
    std::wstring display = W(ReadString(k.get(), L"DisplayName"));
    if (display.empty())
        display = W(r->name);
    FailureActions f;
    auto now = std::chrono::steady_clock::now();
    bool configured = ReadFailureActions(k.get(), &f) && !f.actions.empty();
    // The check comes before this failure is counted, so after a long enough quiet time it counts
    // as the first again. With a period of 86400, a crash two days after the last one has number
    // 1.
    if (r->failures && configured && f.reset != INFINITE &&
        now - r->lastFailure >= std::chrono::seconds(f.reset))
        r->failures = 0;
    r->failures++;
    r->lastFailure = now;
    std::wstring text = L"The " + display + L" service terminated unexpectedly.  It has done this " +
                        std::to_wstring(r->failures) + L" time(s).";
    if (!configured)
        return text;
    // Failure n takes action n, and the last action repeats: with two actions, failure 1 takes
    // index 0, failure 2 index 1 and failure 5 again index 1.
    const auto& [type, delay] = f.actions[std::min<size_t>(r->failures, f.actions.size()) - 1];
    if (type != SC_ACTION_RESTART)
        return text;
    try {
        // The caller holds g_lock, so the new thread gets no further than its first line until
        // ProcessEnded is done. If no thread can be made, the event is reported as one without a
        // restart.
        std::thread(RestartLater, r, r->generation, delay).detach();
    } catch (const std::system_error&) {
        return text;
    }
    *restarts = true;
    return text + L"  The following corrective action will be taken in " + std::to_wstring(delay) +
           L" milliseconds: Restart the service.";
}

// Called with the lock held when a service's process has ended. Returns the event
// to report once the lock is released (empty for none) and its number: Windows' 7031
// when an action follows, 7034 when none does.
std::wstring ProcessEnded(const std::shared_ptr<Runtime>& r, DWORD* eventId) {
    // STOPPED must be reported before the process ends; an exit without that report is a crash,
    // whatever the exit status. A crash replaces the win32 code with ERROR_PROCESS_ABORTED, while
    // an orderly stop keeps the codes the service reported.
    bool crashed = !r->reportedStopped;
    if (crashed)
        r->win32 = ERROR_PROCESS_ABORTED;
    r->state = SERVICE_STOPPED;
    r->accepted = 0;
    r->checkpoint = r->waithint = 0;
    r->pid = 0;
    // Shut down but not closed: the Serve thread owns the descriptor. Its ReceiveMessage now ends,
    // and it clears r->fd and closes the descriptor itself.
    if (r->fd >= 0)
        shutdown(r->fd, SHUT_RDWR);
    r->token.clear();
    std::wstring event;
    bool restarts = false;
    // No failure is counted during a shutdown or for a deleted service, so neither of them can
    // lead to a restart.
    if (crashed && !g_stopping && !r->markedForDelete)
        event = TakeFailureAction(r, &restarts);
    *eventId = restarts ? 7031 : 7034;
    // With a restart pending the marker stays, so that a manager that dies during the delay still
    // has the service brought back by the next one.
    if (!restarts)
        RemoveMarker(r->name);
    // Completes a delete that was asked for while the service ran. The caller's shared pointer
    // keeps the Runtime alive after the erase.
    if (r->markedForDelete) {
        DeleteEntry(r->name);
        g_services.erase(Upper(r->name));
    }
    // Wakes a StartLocked waiting for the old process, a DoControl waiting for an answer, and
    // Shutdown waiting for all processes to go.
    Notify();
    return event;
}

void ReportManagerEvent(const std::wstring& text, DWORD id) {
    HANDLE source = RegisterEventSourceW(nullptr, L"Service Control Manager");
    if (!source)
        return;
    LPCWSTR strings[] = {text.c_str()};
    ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, id, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
}

// One detached thread runs this for each started process. It waits without the lock, since waitpid
// blocks for the whole life of the service, and takes it only to record the end.
void WatchChild(std::shared_ptr<Runtime> r, pid_t pid, uint64_t generation) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::wstring event;
    DWORD id = 0;
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (r->generation == generation)
            event = ProcessEnded(r, &id);
    }
    // Written after the lock is released, so that requests do not wait for the event log.
    if (!event.empty())
        ReportManagerEvent(event, id);
}

// Splits the image path the way a Windows command line splits.
std::vector<std::string> ImageArguments(const std::string& image) {
    std::vector<std::string> out;
    int count = 0;
    std::wstring w = W(image);
    // Quotes group words: "/opt/my app/svc" in quotes followed by -x gives two arguments. A failed
    // split gives an empty list, which StartLocked answers with ERROR_PATH_NOT_FOUND.
    LPWSTR* argv = CommandLineToArgvW(w.c_str(), &count);
    for (int i = 0; argv && i < count; ++i)
        out.push_back(U8(argv[i]));
    if (argv)
        LocalFree(argv);
    return out;
}

// Starts a service and returns success once its dispatcher has connected; the service may still be
// START_PENDING then, and a client uses the wait verb for RUNNING. The caller holds the lock,
// which is released during the waits here, so anything it read earlier may be out of date on
// return.
DWORD StartLocked(const std::string& canonical, const std::vector<std::string>& args,
                  std::unique_lock<std::mutex>& lock) {
    if (g_stopping)
        return ERROR_SHUTDOWN_IN_PROGRESS;
    auto r = RuntimeOf(canonical);
    if (r->markedForDelete)
        return ERROR_SERVICE_MARKED_FOR_DELETE;
    // A process that has reported STOPPED may still be finishing; give it a moment.
    if (r->state == SERVICE_STOPPED && r->pid)
        g_changed.wait_for(lock, std::chrono::seconds(10),
                           [&] { return r->pid == 0 || r->state != SERVICE_STOPPED; });
    // Also reached when the old process has not ended within the 10 seconds, or when another
    // request started the service during the wait.
    if (r->state != SERVICE_STOPPED || r->pid)
        return ERROR_SERVICE_ALREADY_RUNNING;
    Key k;
    if (k.Open(ServicePath(canonical), KEY_READ) != ERROR_SUCCESS)
        return ERROR_SERVICE_DOES_NOT_EXIST;
    if (ReadDword(k.get(), L"Start", SERVICE_DEMAND_START) == SERVICE_DISABLED)
        return ERROR_SERVICE_DISABLED;
    std::vector<std::string> argv = ImageArguments(ReadString(k.get(), L"ImagePath"));
    if (argv.empty())
        return ERROR_PATH_NOT_FOUND;
    std::string program = argv[0];
    if (program.find('/') == std::string::npos)
        program = platform::InstallFolder() + "/" + program;
    if (access(program.c_str(), X_OK) != 0)
        return ERROR_FILE_NOT_FOUND;
    uid_t uid = 0;
    if (!platform::security::UidForAccountName(W(ReadString(k.get(), L"ObjectName")), &uid))
        return ERROR_SERVICE_LOGON_FAILED;
    struct passwd* pw = getpwuid(uid);
    gid_t gid = pw ? pw->pw_gid : 0;
    std::string user = pw ? pw->pw_name : "root";
    std::string home = pw ? pw->pw_dir : "/";
    // The child may only make system calls after fork, so the groups are found here.
    std::vector<gid_t> groups(64);
    int groupCount = (int)groups.size();
    // When the account is in more than 64 groups the call fails but sets groupCount to the number
    // needed, so the second call has room for them all.
    if (getgrouplist(user.c_str(), gid, groups.data(), &groupCount) < 0) {
        groups.resize((size_t)groupCount);
        getgrouplist(user.c_str(), gid, groups.data(), &groupCount);
    }
    groups.resize((size_t)std::max(groupCount, 0));

    // The folder has to exist before the fork, because the child just opens the file.
    std::string out = platform::EnsureMachineFolder("run/services") + "/" + canonical + ".out";
    std::string token = NewToken();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        // Drops STRATA_SCM_ variables the manager itself inherited, so the child gets just the
        // token and service name added below.
        if (!strncmp(*e, "STRATA_SCM_", 11))
            continue;
        env.push_back(*e);
    }
    env.push_back("STRATA_SCM_TOKEN=" + token);
    env.push_back("STRATA_SCM_SERVICE=" + canonical);
    env.push_back("STRATA_MACHINE=" + platform::MachineRoot());
    // These arrays point into the strings of argv and env, which must not change from here on.
    // They are built before the fork because the child should not allocate memory.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv)
        cargv.push_back(&a[0]);
    cargv.push_back(nullptr);
    for (auto& e : env)
        cenv.push_back(&e[0]);
    cenv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        return ERROR_NOT_ENOUGH_MEMORY;
    if (pid == 0) {
        // A session of its own takes the service away from the manager's terminal, so an interrupt
        // typed at a foreground manager does not reach it.
        setsid();
        int null = open("/dev/null", O_RDONLY);
        // Appending keeps the output of earlier starts. The file is opened before the change of
        // account below and then handed to the service's account.
        int log = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
        if (log >= 0) {
            if (fchmod(log, 0600) != 0 || (uid != getuid() && fchown(log, uid, gid) != 0)) {
            }
        }
        dup2(null, 0);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        // Closes the originals of null and log, which were opened without O_CLOEXEC, and anything
        // else inherited below 1024.
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        // Run ignores SIGPIPE, and an ignored signal stays ignored across execve, so the default
        // is restored for the service.
        signal(SIGPIPE, SIG_DFL);
        if (uid != geteuid()) {
            // The order matters: after setuid the process no longer has the right to change its
            // groups. If any step fails the child ends, so the program does not run under the
            // wrong account.
            if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
                _exit(126);
        }
        if (chdir(home.c_str()) != 0 && chdir("/") != 0)
            _exit(126);
        execve(cargv[0], cargv.data(), cenv.data());
        // _exit leaves alone the exit handlers and unwritten output that fork copied from the
        // manager.
        _exit(127);
    }
    // The lock has been held since before the fork. The child's dispatch request needs it too, so
    // that request finds the pid and token recorded here even if the child is very quick.
    r->generation++;
    r->pid = pid;
    r->token = token;
    r->args = args;
    r->fd = -1;
    r->reportedStopped = false;
    r->state = SERVICE_START_PENDING;
    r->accepted = 0;
    r->win32 = r->specific = r->checkpoint = 0;
    r->waithint = 2000;
    uint64_t generation = r->generation;
    try {
        std::thread(WatchChild, r, pid, generation).detach();
    } catch (const std::system_error&) {
        // Without a watcher nobody would reap the process or notice its end, so it is ended and
        // reaped here and the service goes back to STOPPED.
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        r->pid = 0;
        r->state = SERVICE_STOPPED;
        r->token.clear();
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // Written before the wait, so that a service whose manager dies during the start is also
    // brought back.
    WriteMarker(canonical, pid);
    Notify();
    // Wait for the dispatcher to connect, or for the process to end.
    bool connected = g_changed.wait_for(
        lock, kStartTimeout, [&] { return r->generation != generation || r->fd >= 0 || r->pid == 0; });
    if (r->generation == generation && r->fd >= 0)
        return ERROR_SUCCESS;
    // Kills just the process of this start. WatchChild sees it end and treats it as a crash,
    // failure action included.
    if (!connected && r->generation == generation && r->pid)
        kill(r->pid, SIGKILL);
    // A process that ended before it connected gets the same answer as one that never connected in
    // time.
    return ERROR_SERVICE_REQUEST_TIMEOUT;
}

// Requests.

bool Privileged(uid_t peer) {
    return peer == 0 || peer == g_selfUid;
}

Message Code(DWORD code) {
    return {Num(code)};
}

// Checks the whole request before writing, so a refused create leaves no key behind. Needs g_lock,
// which also keeps two creates of the same name apart.
Message DoCreate(const Message& m) {
    if (m.size() != 10)
        return Code(ERROR_INVALID_PARAMETER);
    const std::string &name = m[1], &display = m[2], &image = m[6], &group = m[7], &account = m[9];
    DWORD type = ToNum(m[3]), start = ToNum(m[4]), errctl = ToNum(m[5]);
    if (!ValidName(name))
        return Code(ERROR_INVALID_NAME);
    // The interactive flag is masked out for the comparison but stored with the type.
    if ((type & ~SERVICE_INTERACTIVE_PROCESS) != SERVICE_WIN32_OWN_PROCESS &&
        (type & ~SERVICE_INTERACTIVE_PROCESS) != SERVICE_WIN32_SHARE_PROCESS)
        return Code(ERROR_INVALID_PARAMETER);
    // Start values run from automatic (2) to disabled (4); the boot and system values below them
    // are for drivers.
    if (start < SERVICE_AUTO_START || start > SERVICE_DISABLED || errctl > SERVICE_ERROR_CRITICAL)
        return Code(ERROR_INVALID_PARAMETER);
    if (image.empty())
        return Code(ERROR_INVALID_PARAMETER);
    // A deleted service that is still running keeps its name until its process has ended.
    auto it = g_services.find(Upper(name));
    if (it != g_services.end() && it->second->markedForDelete)
        return Code(ERROR_SERVICE_MARKED_FOR_DELETE);
    if (!CanonicalName(name).empty())
        return Code(ERROR_SERVICE_EXISTS);
    // A display name may match neither the display name nor the key name of another service,
    // whatever the case.
    for (const auto& other : ServiceNames()) {
        Key k;
        if (k.Open(ServicePath(other), KEY_READ) == ERROR_SUCCESS &&
            (Upper(ReadString(k.get(), L"DisplayName")) == Upper(display) || Upper(other) == Upper(display)))
            return Code(ERROR_DUPLICATE_SERVICE_NAME);
    }
    if (!account.empty() && !ValidAccount(account))
        return Code(ERROR_INVALID_SERVICE_ACCOUNT);
    Key k;
    if (LSTATUS rc = k.Create(ServicePath(name)); rc != ERROR_SUCCESS)
        return Code((DWORD)rc);
    WriteDword(k.get(), L"Type", type);
    WriteDword(k.get(), L"Start", start);
    WriteDword(k.get(), L"ErrorControl", errctl);
    WriteString(k.get(), L"ImagePath", image, REG_EXPAND_SZ);
    WriteString(k.get(), L"DisplayName", display);
    WriteString(k.get(), L"ObjectName", account.empty() ? "LocalSystem" : account);
    if (!group.empty())
        WriteString(k.get(), L"Group", group);
    auto deps = platform::service::detail::SplitList(m[8]);
    if (!deps.empty())
        WriteMulti(k.get(), L"DependOnService", deps);
    // A new Runtime assumes an own-process service, so the requested type is set here for status
    // answers given before the first start.
    auto r = RuntimeOf(name);
    r->type = type;
    return {"0", name};
}

// Changes the stored configuration only. A running process keeps what it was started with, since
// StartLocked reads these values at each start.
Message DoConfig(const Message& m, const std::string& name) {
    if (m.size() != 18)
        return Code(ERROR_INVALID_PARAMETER);
    Key k;
    if (k.Open(ServicePath(name), KEY_ALL_ACCESS) != ERROR_SUCCESS)
        return Code(ERROR_SERVICE_DOES_NOT_EXIST);
    // Eight settings follow the name as pairs of a flag and a value: setting 0 is in m[2] and
    // m[3], setting 7 in m[16] and m[17], hence the 18 fields.
    auto changes = [&](int i) { return m[2 + 2 * i] == "1"; };
    auto value = [&](int i) { return m[3 + 2 * i]; };
    if (changes(0)) {
        DWORD t = ToNum(value(0)) & ~SERVICE_INTERACTIVE_PROCESS;
        if (t != SERVICE_WIN32_OWN_PROCESS && t != SERVICE_WIN32_SHARE_PROCESS)
            return Code(ERROR_INVALID_PARAMETER);
    }
    if (changes(1) && (ToNum(value(1)) < SERVICE_AUTO_START || ToNum(value(1)) > SERVICE_DISABLED))
        return Code(ERROR_INVALID_PARAMETER);
    if (changes(2) && ToNum(value(2)) > SERVICE_ERROR_CRITICAL)
        return Code(ERROR_INVALID_PARAMETER);
    if (changes(6) && !value(6).empty() && !ValidAccount(value(6)))
        return Code(ERROR_INVALID_SERVICE_ACCOUNT);
    if (changes(3) && value(3).empty())
        return Code(ERROR_INVALID_PARAMETER);
    // The writes begin after all checks have passed, so an invalid setting leaves the others
    // unchanged too.
    if (changes(0))
        WriteDword(k.get(), L"Type", ToNum(value(0)));
    if (changes(1))
        WriteDword(k.get(), L"Start", ToNum(value(1)));
    if (changes(2))
        WriteDword(k.get(), L"ErrorControl", ToNum(value(2)));
    if (changes(3))
        WriteString(k.get(), L"ImagePath", value(3), REG_EXPAND_SZ);
    if (changes(4))
        WriteString(k.get(), L"Group", value(4));
    if (changes(5))
        WriteMulti(k.get(), L"DependOnService", platform::service::detail::SplitList(value(5)));
    if (changes(6))
        WriteString(k.get(), L"ObjectName", value(6).empty() ? "LocalSystem" : value(6));
    // An empty display name leaves the old one, whereas an empty account above means LocalSystem.
    if (changes(7) && !value(7).empty())
        WriteString(k.get(), L"DisplayName", value(7));
    return Code(0);
}

Message DoQueryConfig(const std::string& name) {
    Key k;
    if (k.Open(ServicePath(name), KEY_READ) != ERROR_SUCCESS)
        return Code(ERROR_SERVICE_DOES_NOT_EXIST);
    return {"0",
            Num(ReadDword(k.get(), L"Type", SERVICE_WIN32_OWN_PROCESS)),
            Num(ReadDword(k.get(), L"Start", SERVICE_DEMAND_START)),
            Num(ReadDword(k.get(), L"ErrorControl", SERVICE_ERROR_NORMAL)),
            ReadString(k.get(), L"ImagePath"),
            ReadString(k.get(), L"Group"),
            platform::service::detail::JoinList(ReadMulti(k.get(), L"DependOnService")),
            ReadString(k.get(), L"ObjectName"),
            ReadString(k.get(), L"DisplayName")};
}

Message WithStatus(DWORD code, const Runtime& r) {
    Message out = Code(code);
    for (auto& f : StatusFields(r))
        out.push_back(f);
    return out;
}

// Sends a control to the service's dispatcher and waits for its acknowledgement. The answer
// carries the service's status in every case, so a refused client also learns the current state.
Message DoControl(const std::string& name, DWORD control, std::unique_lock<std::mutex>& lock) {
    auto r = RuntimeOf(name);
    if (control < SERVICE_CONTROL_STOP || control > 255)
        return WithStatus(ERROR_INVALID_PARAMETER, *r);
    if (r->state == SERVICE_STOPPED || r->fd < 0)
        return WithStatus(ERROR_SERVICE_NOT_ACTIVE, *r);
    if (r->state == SERVICE_START_PENDING || r->state == SERVICE_STOP_PENDING)
        return WithStatus(ERROR_SERVICE_CANNOT_ACCEPT_CTRL, *r);
    // The accept bit the service must have reported for this control, or 0 where none applies.
    DWORD need = control == SERVICE_CONTROL_STOP ? SERVICE_ACCEPT_STOP
                 : control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE
                     ? SERVICE_ACCEPT_PAUSE_CONTINUE
                 : control == SERVICE_CONTROL_SHUTDOWN ? SERVICE_ACCEPT_SHUTDOWN
                                                       : 0;
    // Interrogate needs no accept bit. Codes above SHUTDOWN are refused, so what passes is stop,
    // pause, continue, interrogate or shutdown.
    if (control != SERVICE_CONTROL_INTERROGATE &&
        (control > SERVICE_CONTROL_SHUTDOWN || !(r->accepted & need)))
        return WithStatus(ERROR_INVALID_SERVICE_CONTROL, *r);
    // Read before the send, so that the acknowledgement counts as a change however fast it comes.
    uint64_t acks = r->acks, generation = r->generation;
    if (!SendMessage(r->fd, {"control", Num(control)}))
        return WithStatus(ERROR_SERVICE_NOT_ACTIVE, *r);
    // The wait releases the lock, which ServeDispatcher needs to count the acknowledgement. The
    // end of the process or of the connection also counts as an answer, since a service may stop
    // before it acknowledges.
    bool answered = g_changed.wait_for(lock, kControlTimeout, [&] {
        return r->acks != acks || r->generation != generation || r->pid == 0 || r->fd < 0;
    });
    if (!answered)
        return WithStatus(ERROR_SERVICE_REQUEST_TIMEOUT, *r);
    return WithStatus(0, *r);
}

// The dispatcher's connection: status reports and acknowledgements until it closes.
void ServeDispatcher(int fd, std::shared_ptr<Runtime> r, uint64_t generation) {
    Message m;
    while (ReceiveMessage(fd, &m)) {
        std::lock_guard<std::mutex> g(g_lock);
        // A later start has taken over this Runtime, so reports from the old connection must not
        // change it.
        if (r->generation != generation)
            break;
        if (m.size() == 8 && m[0] == "status") {
            r->type = ToNum(m[1]);
            r->state = ToNum(m[2]);
            r->accepted = ToNum(m[3]);
            r->win32 = ToNum(m[4]);
            r->specific = ToNum(m[5]);
            r->checkpoint = ToNum(m[6]);
            r->waithint = ToNum(m[7]);
            // Remembered apart from state, because ProcessEnded needs it later to tell a stop from
            // a crash.
            if (r->state == SERVICE_STOPPED)
                r->reportedStopped = true;
            Notify();
        } else if (m.size() == 1 && m[0] == "ack") {
            r->acks++;
            Notify();
        }
    }
    std::lock_guard<std::mutex> g(g_lock);
    // Clears the descriptor only if it is still this connection's. Once it is -1, nobody sends on
    // the number after Serve has closed it.
    if (r->generation == generation && r->fd == fd) {
        r->fd = -1;
        // A service that reported STOPPED and closed its connection is stopped even
        // while its process still finishes.
        if (r->reportedStopped) {
            r->state = SERVICE_STOPPED;
            r->accepted = 0;
        }
        Notify();
    }
}

struct StartPass;
void Shutdown();

// Whether the client of a waiting request has gone: it sends nothing after its request,
// so anything to read is its end.
bool ClientGone(int fd) {
    // A zero timeout makes this a mere look. Hang-up and error conditions are reported in revents
    // too, though they are not asked for.
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && p.revents;
}

// Waits for a service state while the client is there; false when the time runs out,
// the client goes or the manager finishes.
bool WaitForState(int fd, const std::shared_ptr<Runtime>& r, DWORD state, DWORD ms,
                  std::unique_lock<std::mutex>& lock) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (r->state == state)
            return true;
        if (g_finishing || ClientGone(fd))
            return false;
        // Waits in slices because a client that leaves does not wake g_changed. A limit of 500 ms
        // is waited as 200, 200 and 100.
        auto slice = kWaitSlice;
        if (ms != INFINITE) {
            auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero())
                return false;
            // Rounded up: with 0.4 ms left, rounding down would give a wait of zero and a busy
            // loop until the deadline.
            slice = std::min<std::chrono::milliseconds>(slice,
                                                        std::chrono::ceil<std::chrono::milliseconds>(left));
        }
        g_changed.wait_for(lock, slice, [&] { return r->state == state || g_finishing; });
    }
}

const std::vector<DWORD> kEventTypes = {EVENTLOG_SUCCESS,       EVENTLOG_ERROR_TYPE,
                                        EVENTLOG_WARNING_TYPE,  EVENTLOG_INFORMATION_TYPE,
                                        EVENTLOG_AUDIT_SUCCESS, EVENTLOG_AUDIT_FAILURE};

// An event from a process that may not write the log itself, recorded with the
// process id and account its connection shows.
Message DoEvent(const Message& m, const ucred& peer) {
    // The fields are the verb, type, category, event id and source, then up to 65535 strings. An
    // event without strings is accepted.
    if (m.size() < 5 || m.size() - 5 > 0xFFFF || m[4].empty() || m[4].size() > 256)
        return Code(ERROR_INVALID_PARAMETER);
    DWORD type = ToNum(m[1]);
    if (std::find(kEventTypes.begin(), kEventTypes.end(), type) == kEventTypes.end())
        return Code(ERROR_INVALID_PARAMETER);
    platform::eventlog::EventRecord record;
    record.type = (WORD)type;
    record.category = (WORD)ToNum(m[2]);
    record.eventId = ToNum(m[3]);
    record.source = W(m[4]);
    for (size_t i = 5; i < m.size(); ++i)
        record.strings.push_back(W(m[i]));
    // Process id and account come from the connection's credentials, not from the message, so a
    // client cannot put another process's in the log.
    platform::eventlog::StampRecord(&record, (DWORD)peer.pid, peer.uid);
    return Code(platform::eventlog::AppendRecord(platform::eventlog::LogOfSource(record.source), record));
}

Message DoFailure(const Message& m, const std::string& name) {
    // failure name reset change actions: actions is a list of "type/delay".
    if (m.size() != 5)
        return Code(ERROR_INVALID_PARAMETER);
    Key k;
    if (k.Open(ServicePath(name), KEY_ALL_ACCESS) != ERROR_SUCCESS)
        return Code(ERROR_SERVICE_DOES_NOT_EXIST);
    // Without the change flag the stored actions stay as they are, and so does the reset period.
    if (m[3] != "1")
        return Code(0);
    FailureActions f;
    f.reset = ToNum(m[2]);
    auto items = platform::service::detail::SplitList(m[4]);
    // 256 actions take 20 + 256 * 8 = 2068 bytes, well within the 4096 that ReadFailureActions can
    // read back.
    if (items.size() > 256)
        return Code(ERROR_INVALID_PARAMETER);
    for (const auto& item : items) {
        size_t slash = item.find('/');
        if (slash == std::string::npos)
            return Code(ERROR_INVALID_PARAMETER);
        // An item such as "1/60000" means a restart after one minute; the delay is in
        // milliseconds.
        DWORD type = ToNum(item.substr(0, slash)), delay = ToNum(item.substr(slash + 1));
        if (type > SC_ACTION_RUN_COMMAND)
            return Code(ERROR_INVALID_PARAMETER);
        // Rebooting the host and running commands are not offered here.
        if (type == SC_ACTION_REBOOT || type == SC_ACTION_RUN_COMMAND)
            return Code(ERROR_NOT_SUPPORTED);
        f.actions.emplace_back(type, delay);
    }
    // Reached when every item has been accepted, so a bad item leaves the earlier configuration in
    // place.
    WriteFailureActions(k.get(), f);
    return Code(0);
}

Message DoQueryFailure(const std::string& name) {
    Key k;
    if (k.Open(ServicePath(name), KEY_READ) != ERROR_SUCCESS)
        return Code(ERROR_SERVICE_DOES_NOT_EXIST);
    FailureActions f;
    // A service without usable failure actions is answered with period 0 and an empty list, not
    // with an error.
    if (!ReadFailureActions(k.get(), &f))
        f = FailureActions{};
    std::vector<std::string> items;
    for (const auto& [type, delay] : f.actions)
        items.push_back(Num(type) + "/" + Num(delay));
    return {"0", Num(f.reset), platform::service::detail::JoinList(items)};
}

// Handles one connection: one request, one answer, then close. The exception is dispatch, whose
// connection stays open for as long as the service reports on it. Each way out closes fd, and
// ServeCounted relies on that when it gives the connection's place back.
void Serve(int fd, ucred peer) {
    Message m;
    // The whole request is read before the lock is taken, so a slow client delays nobody else.
    if (!platform::service::detail::ReceiveMessageWithin(fd, &m, kRequestTimeoutMs) || m.empty()) {
        close(fd);
        return;
    }
    const std::string& verb = m[0];
    Message answer;
    std::unique_lock<std::mutex> lock(g_lock);
    // Looks up the stored spelling of the name in the request. On failure it has already set the
    // answer, so callers just skip their work.
    auto needName = [&](std::string* canonical) {
        if (m.size() < 2) {
            answer = Code(ERROR_INVALID_PARAMETER);
            return false;
        }
        *canonical = CanonicalName(m[1]);
        if (canonical->empty()) {
            answer = Code(ERROR_SERVICE_DOES_NOT_EXIST);
            return false;
        }
        return true;
    };
    // The verbs that change something are for root and the manager's own account. Interrogate is
    // left out because it only asks a service for its status.
    bool changes = verb == "create" || verb == "delete" || verb == "config" || verb == "describe" ||
                   verb == "failure" || verb == "start" || verb == "shutdown" ||
                   (verb == "control" && m.size() == 3 && ToNum(m[2]) != SERVICE_CONTROL_INTERROGATE);
    std::string name;
    if (changes && !Privileged(peer.uid)) {
        answer = Code(ERROR_ACCESS_DENIED);
    } else if (g_stopping && verb != "status" && verb != "dispatch" && verb != "event" && verb != "wait") {
        // Status, wait, dispatch and event are still served during a shutdown, so that services
        // can report while they stop and clients can follow them.
        answer = Code(ERROR_SHUTDOWN_IN_PROGRESS);
    } else if (verb == "create") {
        answer = DoCreate(m);
    } else if (verb == "exists") {
        if (needName(&name))
            answer = {"0", name};
    } else if (verb == "delete") {
        if (needName(&name)) {
            auto r = RuntimeOf(name);
            if (r->markedForDelete) {
                answer = Code(ERROR_SERVICE_MARKED_FOR_DELETE);
            } else if (r->state != SERVICE_STOPPED) {
                // The service still runs, so the key stays until ProcessEnded removes it.
                // DeleteFlag records the mark in the registry as well, where Shutdown and the next
                // manager's ChooseAutoServices find it.
                r->markedForDelete = true;
                Key k;
                if (k.Open(ServicePath(name), KEY_ALL_ACCESS) == ERROR_SUCCESS)
                    WriteDword(k.get(), L"DeleteFlag", 1);
                answer = Code(0);
            } else {
                DeleteEntry(name);
                g_services.erase(Upper(name));
                answer = Code(0);
            }
        }
    } else if (verb == "config") {
        if (needName(&name))
            answer =
                RuntimeOf(name)->markedForDelete ? Code(ERROR_SERVICE_MARKED_FOR_DELETE) : DoConfig(m, name);
    } else if (verb == "describe") {
        if (needName(&name) && m.size() == 3) {
            Key k;
            k.Open(ServicePath(name), KEY_ALL_ACCESS);
            if (m[2].empty())
                RegDeleteValueW(k.get(), L"Description");
            else
                WriteString(k.get(), L"Description", m[2]);
            answer = Code(0);
        }
    } else if (verb == "failure") {
        if (needName(&name))
            answer = DoFailure(m, name);
    } else if (verb == "qfailure") {
        if (needName(&name))
            answer = DoQueryFailure(name);
    } else if (verb == "event") {
        // Recording an event touches no service state, so the log is written without holding up
        // other requests.
        lock.unlock();
        answer = DoEvent(m, peer);
        lock.lock();
    } else if (verb == "qc") {
        if (needName(&name))
            answer = DoQueryConfig(name);
    } else if (verb == "qc2") {
        if (needName(&name)) {
            Key k;
            k.Open(ServicePath(name), KEY_READ);
            answer = {"0", ReadString(k.get(), L"Description")};
        }
    } else if (verb == "start") {
        // needName has made sure of at least two fields, so begin() + 2 is valid; without further
        // fields the service gets no arguments.
        if (needName(&name))
            answer = Code(StartLocked(name, Message(m.begin() + 2, m.end()), lock));
    } else if (verb == "control") {
        if (needName(&name) && m.size() == 3)
            answer = DoControl(name, ToNum(m[2]), lock);
    } else if (verb == "status") {
        if (needName(&name))
            answer = WithStatus(0, *RuntimeOf(name));
    } else if (verb == "wait") {
        if (needName(&name) && m.size() == 4) {
            auto r = RuntimeOf(name);
            // The lock is released during each slice of the wait, so a long wait does not block
            // other requests.
            bool ok = WaitForState(fd, r, ToNum(m[2]), ToNum(m[3]), lock);
            answer = WithStatus(ok ? 0 : g_finishing ? ERROR_SHUTDOWN_IN_PROGRESS : ERROR_TIMEOUT, *r);
        }
    } else if (verb == "enum") {
        answer = Code(0);
        for (const auto& n : ServiceNames()) {
            Key k;
            k.Open(ServicePath(n), KEY_READ);
            answer.push_back(n);
            answer.push_back(ReadString(k.get(), L"DisplayName"));
            for (auto& f : StatusFields(*RuntimeOf(n)))
                answer.push_back(f);
        }
    } else if (verb == "shutdown") {
        g_stopping = true;
        // Only wakes Run; the client gets its answer before the services have stopped.
        Notify(); // the main thread runs the shutdown
        answer = Code(0);
    } else if (verb == "dispatch") {
        std::shared_ptr<Runtime> found;
        if (m.size() == 3) {
            // A dispatcher is accepted if it presents the unused token of that service, is the
            // very process the manager started and no other connection is in place. A child
            // process that inherited the token fails on the pid.
            auto it = g_services.find(Upper(m[2]));
            if (it != g_services.end() && !it->second->token.empty() && it->second->token == m[1] &&
                it->second->pid == peer.pid && it->second->fd < 0)
                found = it->second;
        }
        if (!found) {
            answer = Code(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        } else {
            found->token.clear(); // once only
            Message ok = {"0"};
            for (auto& a : found->args)
                ok.push_back(a);
            // The start arguments go out before fd is published and the lock released, because
            // from then on DoControl and Shutdown may send on this connection.
            SendMessage(fd, ok);
            found->fd = fd;
            uint64_t generation = found->generation;
            Notify();
            // ServeDispatcher takes the lock for each message itself, so it must not be held here.
            lock.unlock();
            ServeDispatcher(fd, found, generation);
            close(fd);
            return;
        }
    } else {
        answer = Code(ERROR_INVALID_FUNCTION);
    }
    // A verb with the wrong number of fields leaves the answer empty; the client then gets
    // ERROR_INVALID_PARAMETER instead of silence.
    if (answer.empty())
        answer = Code(ERROR_INVALID_PARAMETER);
    // Released before the send, so that a client slow to read does not hold up the others.
    lock.unlock();
    SendMessage(fd, answer);
    close(fd);
}

// The services that ran when an earlier manager ended without stopping them, and
// their old processes, which may still be finishing.
struct Left {
    std::vector<std::string> names;
    // Process id with start time, so that a reused id is not taken for the old service.
    std::vector<std::pair<pid_t, uint64_t>> processes;
};

// Collects the markers and removes each one as it is read; StartLocked writes a new one when the
// service starts again.
Left TakeMarkers() {
    Left left;
    std::string folder = platform::EnsureMachineFolder("run/services");
    DIR* d = opendir(folder.c_str());
    if (!d)
        return left;
    const std::string suffix = ".running";
    while (auto* e = readdir(d)) {
        std::string file = e->d_name;
        // The length check keeps the subtraction from going below zero and also skips a file named
        // just ".running". "Spooler.running" gives "Spooler".
        if (file.size() <= suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix))
            continue;
        std::ifstream in(folder + "/" + file);
        long long pid = 0;
        unsigned long long started = 0;
        in >> pid >> started;
        // Only a process that still runs and has the recorded start time has to be waited for.
        if (pid > 0 && started && ProcessStartTime((pid_t)pid) == started)
            left.processes.emplace_back((pid_t)pid, started);
        // A service deleted since then has no stored name and is not brought back.
        std::string name = CanonicalName(file.substr(0, file.size() - suffix.size()));
        if (!name.empty())
            left.names.push_back(name);
        unlink((folder + "/" + file).c_str());
    }
    closedir(d);
    return left;
}

// Old service processes have lost their manager and stop by themselves; the ones
// that do not are ended, as a shutdown ends them.
void AwaitOldProcesses(const Left& left) {
    // These are not children of this manager, so waitpid cannot be used; the start time is polled
    // instead.
    auto alive = [&] {
        std::vector<pid_t> out;
        for (const auto& [pid, started] : left.processes)
            if (ProcessStartTime(pid) == started)
                out.push_back(pid);
        return out;
    };
    auto deadline = std::chrono::steady_clock::now() + kShutdownTimeout;
    while (!alive().empty() && std::chrono::steady_clock::now() < deadline && !g_stopping)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Reached when all have gone, after 20 seconds, or at once when the manager is asked to stop.
    // What still runs is killed and gets up to 5 seconds to disappear.
    for (pid_t pid : alive())
        kill(pid, SIGKILL);
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!alive().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The automatic services, and the services that ran when the last manager died. They
// are chosen before the manager accepts a request: a service created afterwards is
// not one the manager started with, whenever the start pass comes to run.
struct StartPass {
    Left left;
    std::vector<std::string> names;
};

StartPass ChooseAutoServices() {
    StartPass pass;
    pass.left = TakeMarkers();
    for (const auto& name : ServiceNames()) {
        Key k;
        if (k.Open(ServicePath(name), KEY_READ) != ERROR_SUCCESS)
            continue;
        // A service that ran before comes back even if it is started on demand. Both lists hold
        // the stored spelling, so a plain comparison is enough.
        bool back = std::find(pass.left.names.begin(), pass.left.names.end(), name) != pass.left.names.end();
        if (ReadDword(k.get(), L"Start", SERVICE_DEMAND_START) != SERVICE_AUTO_START && !back)
            continue;
        // The service was deleted while an earlier manager ran it; its entry waits for removal.
        if (ReadDword(k.get(), L"DeleteFlag", 0))
            continue;
        pass.names.push_back(name);
    }
    return pass;
}

void StartAutoServices(const StartPass& pass) {
    // Comes first, so that a new process does not run beside the old one of the same service.
    AwaitOldProcesses(pass.left);
    for (const auto& name : pass.names) {
        // The lock is taken anew for each service, which lets requests in between. The starts run
        // one after the other, each waiting until its dispatcher has connected.
        std::unique_lock<std::mutex> lock(g_lock);
        if (g_stopping)
            return;
        // The three codes not logged can arise when a client started or deleted the service after
        // the list was made.
        DWORD rc = StartLocked(name, {}, lock);
        if (rc && rc != ERROR_SERVICE_ALREADY_RUNNING && rc != ERROR_SERVICE_DOES_NOT_EXIST &&
            rc != ERROR_SERVICE_MARKED_FOR_DELETE)
            std::fprintf(stderr, "strata-scm: start of %s failed: %lu\n", name.c_str(), (unsigned long)rc);
    }
}

// SHUTDOWN to every running service that takes it, then wait for the processes.
void Shutdown() {
    // g_stopping is already set under this lock, so no further service can start while the list is
    // walked.
    std::unique_lock<std::mutex> lock(g_lock);
    for (auto& [key, r] : g_services) {
        // A service that has not connected or does not accept SHUTDOWN gets SIGTERM instead.
        if (r->fd >= 0 && (r->accepted & SERVICE_ACCEPT_SHUTDOWN))
            SendMessage(r->fd, {"control", Num(SERVICE_CONTROL_SHUTDOWN)});
        else if (r->pid)
            kill(r->pid, SIGTERM);
    }
    auto allGone = [] {
        for (auto& [key, r] : g_services)
            if (r->pid)
                return false;
        return true;
    };
    // The wait releases the lock so that the WatchChild threads can reap the processes and clear
    // each pid. After 20 seconds the rest are killed and get 5 more.
    if (!g_changed.wait_for(lock, kShutdownTimeout, allGone)) {
        for (auto& [key, r] : g_services)
            if (r->pid)
                kill(r->pid, SIGKILL);
        g_changed.wait_for(lock, std::chrono::seconds(5), allGone);
    }
    // Entries marked for deletion go now, as at the next boot on Windows.
    for (const auto& name : ServiceNames()) {
        bool marked = false;
        {
            // The inner scope closes this key before DeleteEntry removes it.
            Key k;
            marked =
                k.Open(ServicePath(name), KEY_READ) == ERROR_SUCCESS && ReadDword(k.get(), L"DeleteFlag", 0);
        }
        if (marked)
            DeleteEntry(name);
    }
}

// Ends the daemon when its machine root is removed.
void WatchRoot() {
    std::string root = platform::MachineRoot();
    struct stat first;
    // If the root cannot be examined at the start, there is nothing to compare with and the watch
    // ends.
    if (stat(root.c_str(), &first) != 0)
        return;
    while (!g_stopping) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        struct stat now;
        // Comparing inode numbers also catches a root that was removed and created again under the
        // same path within the second.
        if (stat(root.c_str(), &now) != 0 || now.st_ino != first.st_ino) {
            std::lock_guard<std::mutex> g(g_lock);
            g_stopping = true;
            Notify();
            return;
        }
    }
}

// Counts a client's connection against its account's share; false when it has none
// left (root and the manager's own account only count in the total).
bool AdmitConnection(uid_t uid) {
    std::lock_guard<std::mutex> g(g_connLock);
    if (g_connections >= kMaxConnections)
        return false;
    if (!Privileged(uid)) {
        // Testing the common limit first means that no map entry is made for an account refused by
        // it.
        if (g_unprivileged >= kMaxUnprivileged || g_perAccount[uid] >= kMaxPerAccount)
            return false;
        g_unprivileged++;
        g_perAccount[uid]++;
    }
    g_connections++;
    return true;
}

void ReleaseConnection(uid_t uid) {
    std::lock_guard<std::mutex> g(g_connLock);
    if (!Privileged(uid)) {
        g_unprivileged--;
        // Dropping the entry at zero keeps the map to accounts that have a connection open.
        if (--g_perAccount[uid] == 0)
            g_perAccount.erase(uid);
    }
    g_connections--;
    // Run waits on this for the last connections when the manager ends.
    g_connChanged.notify_all();
}

void ServeCounted(int fd, ucred peer) {
    Serve(fd, peer);
    ReleaseConnection(peer.uid);
}

void AcceptLoop() {
    while (!g_finishing) {
        int fd = accept4(g_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // These errors pass. When descriptors or memory run out, the short pause keeps the
            // loop from spinning while the connection is still pending. Any other error ends the
            // loop, as happens once Run has shut the socket down.
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
                errno == ENOBUFS || errno == ENOMEM) {
                if (errno != EINTR && errno != ECONNABORTED)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            break;
        }
        ucred peer{};
        socklen_t len = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
            close(fd);
            continue;
        }
        // A client that stops reading cannot hold a thread in a send.
        timeval sendTimeout{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
        if (!AdmitConnection(peer.uid)) {
            // The answer is laid out by hand as a count of 1, the length of the text and the text,
            // here "1723" with length 4. MSG_DONTWAIT keeps a client that does not read from
            // stopping the accept loop.
            std::string code = Num(RPC_S_SERVER_TOO_BUSY);
            std::string busy =
                std::string("\x01\x00\x00\x00", 4) + (char)code.size() + std::string(3, '\0') + code;
            if (send(fd, busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
            }
            close(fd);
            continue;
        }
        try {
            std::thread(ServeCounted, fd, peer).detach();
        } catch (const std::system_error&) {
            // No thread took over, so descriptor and place in the count are given back here.
            close(fd);
            ReleaseConnection(peer.uid);
        }
    }
}

// Runs the daemon from lock to unlock. The order carries the guarantees: lock before socket,
// service choice before the first request, services stopped before the socket closes, and the lock
// given up last.
int Run() {
    // A send to a peer that has gone must return an error instead of ending the manager.
    signal(SIGPIPE, SIG_IGN);
    // What the manager and its services write is the machine's data: their accounts'
    // only, whatever the umask of whoever started the manager.
    umask(077);
    std::string lockPath = platform::EnsureMachineFolder("run") + "/scm.lock";
    int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (lockFd < 0) {
        std::perror("strata-scm: lock");
        return 1;
    }
    // The kernel drops this lock when its holder ends, however it ends, so a file left by a dead
    // manager does not block the next one.
    if (flock(lockFd, LOCK_EX | LOCK_NB) != 0)
        return 0; // another one serves this machine
    std::string pidText = std::to_string(getpid()) + "\n";
    if (ftruncate(lockFd, 0) != 0 || write(lockFd, pidText.data(), pidText.size()) < 0) {
    }

    std::string path = platform::service::detail::SocketPath();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte is needed for the terminator: Linux has 108 bytes here, so the longest path is 107.
    if (path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "strata-scm: socket path too long: %s\n", path.c_str());
        return 1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Removes the socket file of a manager that died; bind would fail on it. The lock is held, so
    // it cannot belong to a live one.
    unlink(path.c_str());
    g_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (g_listen < 0 || bind(g_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(g_listen, 128) != 0) {
        std::perror("strata-scm: listen");
        return 1;
    }
    // Every local user may connect: services of every account report here, and each
    // request checks the peer's uid; connections are bounded per account.
    chmod(path.c_str(), 0666);
    std::thread(WatchRoot).detach();
    StartPass pass = ChooseAutoServices();
    std::thread acceptor(AcceptLoop);
    // Runs beside the accept loop because each start waits for the service to connect through that
    // loop, and old processes may take many seconds to go.
    std::thread([pass] { StartAutoServices(pass); }).detach();
    {
        std::unique_lock<std::mutex> lock(g_lock);
        g_changed.wait(lock, [] { return g_stopping.load(); });
    }
    // The socket stays open while the services stop: they report their events here.
    Shutdown();
    {
        std::lock_guard<std::mutex> g(g_lock);
        // Ends the wait requests still open and stops AcceptLoop from going round again.
        g_finishing = true;
        Notify();
    }
    ::shutdown(g_listen, SHUT_RDWR);
    // The shutdown above makes a blocked accept4 return, so this join comes back.
    acceptor.join();
    // Done while the lock is still held, so it cannot remove the socket of a succeeding manager.
    unlink(path.c_str());
    close(g_listen);
    // Requests still served end within their bounds; a thread still busy after that
    // must not keep the process (and its lock) alive.
    bool idle;
    {
        std::unique_lock<std::mutex> lock(g_connLock);
        idle = g_connChanged.wait_for(lock, std::chrono::seconds(10), [] { return g_connections == 0; });
    }
    close(lockFd);
    if (!idle) {
        // _exit does not flush stdio. It is used because a normal exit would destroy the global
        // maps and locks while threads still use them.
        std::fflush(nullptr);
        _exit(0);
    }
    return 0;
}

} // namespace

// Only run serves in this process; the other commands act on a manager through the client
// functions. An unknown command exits with 2, apart from the 1 that status gives when no manager
// runs.
int main(int argc, char** argv) {
    std::string command = argc > 1 ? argv[1] : "run";
    if (command == "run")
        return Run();
    if (command == "start")
        return platform::service::EnsureServiceManager() == 0 ? 0 : 1;
    if (command == "stop")
        return platform::service::StopServiceManager() == 0 ? 0 : 1;
    if (command == "status") {
        bool running = platform::service::ServiceManagerRunning();
        std::printf("%s\n", running ? "running" : "stopped");
        return running ? 0 : 1;
    }
    std::fprintf(stderr, "usage: strata-scm [run|start|stop|status]\n");
    return 2;
}
