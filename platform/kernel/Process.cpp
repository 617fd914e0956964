/*
 * Gives Windows process calls a Linux footing: programs start through posix_spawn, and the facts
 * about running ones are read from /proc. A process behind a handle has one shared ProcessState,
 * filled by a detached monitor thread that waits for the end, stores the exit code and then
 * signals the end objects in the shared table. CreateProcessW registers its children in
 * g_children, so OpenProcess can join the state of a child that is still monitored; for a process
 * it does not find there it starts a monitor on a pidfd. In both cases handles must be inserted
 * before the monitor starts, because the monitor gives up the table handles that NewState made.
 * Snapshots and command-line parsing stand apart from this and keep no link to the monitors.
 */
#include "platform/kernel/Process.h"

#include "platform/base/LastError.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/kernel/KernelObject.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Handed to a child when the caller of CreateProcessW passes no environment block.
extern char** environ;

namespace platform {

// Folds a 32-bit code into the 8 bits a Linux exit status keeps, without letting a failure turn
// into success: 0 stays 0, 259 (0x103) becomes 3, and 256, whose low byte is 0, becomes 1.
int ExitStatusFromCode(DWORD code) {
    if (code == 0)
        return 0;
    int low = static_cast<int>(code & 0xff);
    return low == 0 ? 1 : low;
}

// Writes an argument so that CommandLineToArgvW reads the same text back when it stands after the
// program name. An empty argument must be quoted too, or it would vanish between the blanks.
std::wstring QuoteCommandLineArgument(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return argument;
    std::wstring out = L"\"";
    // Backslashes are held back until the next character is known, since they need doubling only
    // in front of a quote.
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            // Doubles the waiting backslashes and adds one that escapes the quote itself: a\"b has
            // one backslash, so three are written before the quote.
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

} // namespace platform

namespace platform::kernel {
namespace {

// What the monitor of a process learns; shared by every handle on that process.
struct ProcessState {
    pid_t pid = 0;
    int32_t index = -1;       // the end signal in the object table
    int32_t threadIndex = -1; // the main thread's, signalled with it
    std::atomic<bool> ended{false};
    // Holds STILL_ACTIVE until Finish stores the real code.
    std::atomic<DWORD> exitCode{STILL_ACTIVE};
    // Set together with terminateCode by the first TerminateProcess made through this state;
    // Finish then reports that code instead of the one from the wait status.
    std::atomic<bool> terminated{false};
    std::atomic<DWORD> terminateCode{0};
    int cancel = -1; // eventfd that stops a monitor of a process that is not our child
    // The monitor owns a share of the state, so the eventfd cannot be closed while it is still
    // polling it.
    ~ProcessState() {
        if (cancel >= 0)
            ::close(cancel);
    }
    // The order matters: the code is stored before ended is set, and both before the signals, so a
    // thread woken by the end signal reads the final exit code and not STILL_ACTIVE. The main
    // thread's signal goes first, so whoever sees the process end finds its thread ended too.
    void Finish(DWORD code) {
        exitCode = terminated ? terminateCode.load() : code;
        ended = true;
        SignalEnd(threadIndex);
        SignalEnd(index);
    }
};

// A handle's view of a process. It serves process and main-thread handles alike: they differ in
// the table index they wait on but share one state, so process calls accept either.
class ProcessObject : public KernelObject {
public:
    ProcessObject(int32_t index, std::shared_ptr<ProcessState> state)
        : KernelObject(index), state(std::move(state)) {
        // Takes a table handle of its own, so the end signal stays valid for this object after the
        // monitor has released the one from NewState.
        AddHandle(index);
    }
    ~ProcessObject() override {
        // Monitors of children run until the child is reaped; others stop with the last handle.
        if (state.use_count() == 2 && state->cancel >= 0) {
            // An eventfd takes exactly eight bytes per write. The count of 2 stands for this
            // object and the monitor, so the write wakes a monitor that nobody else needs.
            uint64_t one = 1;
            ssize_t ignored = ::write(state->cancel, &one, sizeof(one));
            (void)ignored;
        }
    }
    // Shared with the monitor and with other handles opened on the same state.
    std::shared_ptr<ProcessState> state;
};

// Guards g_children. CreateProcessW holds it across the spawn and the registration, so a lookup
// never falls between the two.
std::mutex g_childrenLock;
// Children whose monitor has not yet removed them, by pid. The pointers are weak, so an entry
// alone does not keep a state alive.
std::map<pid_t, std::weak_ptr<ProcessState>> g_children;

// Turns a wait status into an exit code. A normal exit gives 0 to 255; death by a signal gives 128
// plus its number, as shells do, so SIGKILL (9) reads as 137.
DWORD CodeFromStatus(int status) {
    if (WIFEXITED(status))
        return static_cast<DWORD>(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return 128u + static_cast<DWORD>(WTERMSIG(status));
    return 1;
}

// Thread body for a child: blocks until the child ends, reaps it, then publishes the result. It
// takes its own share of the state, so it can finish after every handle has been closed, and the
// child does not stay a zombie.
void MonitorChild(std::shared_ptr<ProcessState> state) {
    int status = 0;
    pid_t r;
    do
        r = waitpid(state->pid, &status, 0);
    while (r < 0 && errno == EINTR);
    // When waitpid fails for another reason than a signal, the status is unknown; the end is still
    // signalled, with code 0, so that waiters do not hang.
    state->Finish(r == state->pid ? CodeFromStatus(status) : 0);
    {
        std::lock_guard<std::mutex> g(g_childrenLock);
        // From here OpenProcess no longer finds the pid here and asks the kernel, which may by
        // then have given the number to another process.
        g_children.erase(state->pid);
    }
    // Gives back the two handles NewState created. Open ProcessObjects hold their own, so their
    // end signals remain.
    ReleaseHandle(state->threadIndex);
    ReleaseHandle(state->index);
}

// Thread body for a process that is not a child of ours. waitpid cannot be used on it, so the
// pidfd, which becomes readable when the process ends, is polled beside the cancel eventfd. It
// owns the pidfd and closes it on the way out.
void MonitorOther(std::shared_ptr<ProcessState> state, int pidfd) {
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {state->cancel, POLLIN, 0}};
    for (;;) {
        int r = poll(fds, 2, -1);
        if (r < 0 && errno == EINTR)
            continue;
        // Checked before the cancel event, so an end that arrives together with it is still
        // recorded. The real exit code cannot be learned this way; Finish gets 0 and replaces it
        // only if this state terminated the process.
        if (r < 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            state->Finish(0);
            break;
        }
        // The last handle closed: leave without Finish, as the process itself still runs.
        if (fds[1].revents & POLLIN)
            break;
    }
    ::close(pidfd);
    ReleaseHandle(state->threadIndex);
    ReleaseHandle(state->index);
}

// Creates the end signals for a process and its main thread, both unnamed, and the state that
// refers to them. The caller owns one table handle on each and must pass them on to a monitor or
// release them. Returns null when either cannot be created, leaving nothing behind.
std::shared_ptr<ProcessState> NewState(pid_t pid) {
    CreateParams params{ObjectType::ProcessEnd};
    // Manual reset keeps the signal set for good, so any number of waiters, late ones included,
    // see the end.
    params.manualReset = true;
    int32_t index = CreateObject(params, std::string(), nullptr);
    if (index < 0)
        return nullptr;
    int32_t threadIndex = CreateObject(params, std::string(), nullptr);
    if (threadIndex < 0) {
        ReleaseHandle(index);
        return nullptr;
    }
    auto state = std::make_shared<ProcessState>();
    state->pid = pid;
    state->index = index;
    state->threadIndex = threadIndex;
    return state;
}

bool IsExecutable(const std::string& path) {
    struct stat st {};
    // Directories usually carry the execute bit as well, hence the test for a regular file.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Finds the program file; "name.exe" also finds "name".
bool ResolveProgram(const std::string& name, std::string* path) {
    // Forms are tried in order, each through all folders before the next: "tool.exe" anywhere on
    // the path wins over "tool" in the install folder. The suffix is matched without regard to
    // case.
    std::vector<std::string> forms{name};
    if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".exe") == 0)
        forms.push_back(name.substr(0, name.size() - 4));
    // The child changes folder before it executes the program, so a relative path would be looked
    // up in the wrong place there.
    auto absolute = [](const std::string& p) {
        if (!p.empty() && p[0] == '/')
            return p;
        char cwd[4096];
        return std::string(getcwd(cwd, sizeof(cwd)) ? cwd : ".") + "/" + p;
    };
    for (const auto& form : forms) {
        // A name with a slash is a path and is taken as it stands, without a folder search.
        if (form.find('/') != std::string::npos) {
            if (IsExecutable(form)) {
                *path = absolute(form);
                return true;
            }
            continue;
        }
        // The install folder and the current folder come before PATH.
        std::vector<std::string> folders{InstallFolder(), "."};
        if (const char* p = getenv("PATH")) {
            std::string all = p;
            for (size_t start = 0; start <= all.size();) {
                size_t end = all.find(':', start);
                if (end == std::string::npos)
                    end = all.size();
                // Empty PATH entries, as in "/bin::/usr/bin", are skipped.
                if (end > start)
                    folders.push_back(all.substr(start, end - start));
                start = end + 1;
            }
        }
        for (const auto& folder : folders) {
            std::string candidate = folder + "/" + form;
            if (IsExecutable(candidate)) {
                *path = absolute(candidate);
                return true;
            }
        }
    }
    return false;
}

// Splits a block of null-terminated strings that ends with an empty one. Stepping by length plus
// one lands on the next string or on that final null; a block that starts with null gives an empty
// list.
std::vector<std::string> EnvironmentBlock(LPVOID block, bool wide) {
    std::vector<std::string> out;
    if (wide) {
        for (auto* p = static_cast<const wchar_t*>(block); *p; p += wcslen(p) + 1)
            out.push_back(ToUtf8(p));
    } else {
        for (auto* p = static_cast<const char*>(block); *p; p += strlen(p) + 1)
            out.emplace_back(p);
    }
    return out;
}

// A process list frozen when the snapshot was taken. The entries are filled before the handle
// exists and not changed afterwards; the lock guards next, the reading position shared by all
// users of the handle.
class SnapshotObject : public HandleObject {
public:
    std::mutex lock;
    std::vector<PROCESSENTRY32W> entries;
    size_t next = 0;
};

// Returns the file name of a process's program and sets its parent pid, 0 if unknown. The name is
// empty when neither the exe link nor the stat file could be read, which callers take as a process
// that has ended.
std::string ImageName(pid_t pid, DWORD* parent) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/exe", pid);
    char target[4096];
    ssize_t n = readlink(path, target, sizeof(target) - 1);
    std::string name;
    if (n > 0) {
        // readlink writes no terminator; one byte of the buffer was kept free for it.
        target[n] = 0;
        name = target;
        // Linux appends this to the link when the program file was removed or replaced while
        // running; without the cut the name would not match.
        const std::string deleted = " (deleted)";
        if (name.size() > deleted.size() &&
            name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0)
            name.resize(name.size() - deleted.size());
        name = name.substr(name.rfind('/') + 1);
    }
    std::snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    *parent = 0;
    if (FILE* f = fopen(path, "re")) {
        char buffer[1024];
        size_t got = fread(buffer, 1, sizeof(buffer) - 1, f);
        fclose(f);
        buffer[got] = 0;
        char* open = strchr(buffer, '(');
        // The short name may itself hold blanks and parentheses, so the fields after it are
        // counted from the last one: "12 (a) b) S 7" gives the name "a) b" and parent 7.
        char* close = strrchr(buffer, ')');
        if (open && close && close > open) {
            // Processes of other users hide their executable; their short name still shows.
            if (name.empty())
                name.assign(open + 1, close);
            char state;
            int ppid = 0;
            if (sscanf(close + 1, " %c %d", &state, &ppid) == 2)
                *parent = static_cast<DWORD>(ppid);
        }
    }
    return name;
}

// Copies out the entry at the reading position and moves on. Callers must hold the snapshot's
// lock. The caller's dwSize is checked first, so a smaller structure is not written past its end;
// ERROR_NO_MORE_FILES tells an enumeration loop to stop.
BOOL FillEntry(SnapshotObject& snapshot, LPPROCESSENTRY32W entry) {
    if (!entry || entry->dwSize < sizeof(PROCESSENTRY32W))
        return FailWith(ERROR_INVALID_PARAMETER);
    if (snapshot.next >= snapshot.entries.size())
        return FailWith(ERROR_NO_MORE_FILES);
    *entry = snapshot.entries[snapshot.next++];
    return TRUE;
}

} // namespace
} // namespace platform::kernel

using namespace platform::kernel;

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL, DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW,
                    LPPROCESS_INFORMATION info) {
    if (!info || (!applicationName && (!commandLine || !*commandLine)))
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    // A given command line supplies the arguments, argv[0] included, even when applicationName
    // names the program to run.
    std::wstring line = commandLine && *commandLine ? commandLine : applicationName;
    int argc = 0;
    LPWSTR* wargv = CommandLineToArgvW(line.c_str(), &argc);
    if (!wargv)
        return FALSE;
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.push_back(platform::ToUtf8(wargv[i]));
    LocalFree(wargv);
    std::string program;
    if (!ResolveProgram(applicationName ? platform::ToUtf8(applicationName) : args[0], &program))
        return platform::FailWith(ERROR_FILE_NOT_FOUND);
    std::string folder;
    if (currentDirectory && *currentDirectory) {
        folder = platform::ToUtf8(currentDirectory);
        struct stat st {};
        // Checked here because a failed change of folder inside the spawn would come back as a
        // plain errno, indistinguishable from a missing program.
        if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return platform::FailWith(ERROR_DIRECTORY);
    }
    // argv and envp point into the strings of args and envStrings, so those vectors must stay
    // unchanged until the spawn returns.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    std::vector<char*> envp;
    if (environment) {
        envStrings = EnvironmentBlock(environment, (creationFlags & CREATE_UNICODE_ENVIRONMENT) != 0);
        for (auto& e : envStrings)
            envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    // Made before the spawn, so a full object table is noticed while there is no child yet to
    // clean up after. The pid is filled in once known.
    auto state = NewState(0);
    if (!state)
        return FALSE;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!folder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A new program would inherit blocked and ignored signals from the calling thread and process;
    // it starts with nothing blocked and default handling instead.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int r;
    {
        // Registered before the monitor can reap it, so OpenProcess finds the child.
        std::lock_guard<std::mutex> g(g_childrenLock);
        r = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(),
                        environment ? envp.data() : environ);
        if (r == 0) {
            state->pid = pid;
            g_children[pid] = state;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (r != 0) {
        // No monitor was started to release the handles from NewState, so it is done here.
        ReleaseHandle(state->threadIndex);
        ReleaseHandle(state->index);
        return platform::FailWith(r == ENOENT   ? ERROR_FILE_NOT_FOUND
                                  : r == EACCES ? ERROR_ACCESS_DENIED
                                                : platform::Win32FromErrno(r));
    }
    // The handles come first: the monitor may reap the child and drop its own handle
    // on the end signal (the one NewState made) at any moment after it starts.
    info->hProcess = platform::InsertHandle(std::make_shared<ProcessObject>(state->index, state));
    info->hThread = platform::InsertHandle(std::make_shared<ProcessObject>(state->threadIndex, state));
    std::thread(MonitorChild, state).detach();
    info->dwProcessId = static_cast<DWORD>(pid);
    // On Linux the main thread's id equals the process id.
    info->dwThreadId = static_cast<DWORD>(pid);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Reports STILL_ACTIVE until the monitor has finished. ended is read before exitCode, the reverse
// of the order in which Finish writes them, so a true ended guarantees the final code.
BOOL GetExitCodeProcess(HANDLE handle, LPDWORD exitCode) {
    if (!exitCode)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    if (handle == platform::kCurrentProcessPseudoHandle) {
        *exitCode = STILL_ACTIVE;
        return TRUE;
    }
    auto process = platform::ReferenceHandleAs<ProcessObject>(handle);
    if (!process)
        return platform::FailWith(ERROR_INVALID_HANDLE);
    *exitCode = process->state->ended ? process->state->exitCode.load() : STILL_ACTIVE;
    return TRUE;
}

BOOL TerminateProcess(HANDLE handle, UINT exitCode) {
    // Ends at once, without exit handlers or static destructors, unlike ExitProcess.
    if (handle == platform::kCurrentProcessPseudoHandle)
        _exit(platform::ExitStatusFromCode(exitCode));
    auto process = platform::ReferenceHandleAs<ProcessObject>(handle);
    if (!process)
        return platform::FailWith(ERROR_INVALID_HANDLE);
    ProcessState& state = *process->state;
    if (state.ended)
        return platform::FailWith(ERROR_ACCESS_DENIED); // as Windows answers for a process that has ended
    // Only the first caller's code is kept; later calls send the signal again but do not change
    // it.
    if (!state.terminated.exchange(true))
        state.terminateCode = exitCode;
    // ESRCH means the process is already gone, which is what the caller wanted.
    if (kill(state.pid, SIGKILL) != 0 && errno != ESRCH)
        return platform::FailWithErrno(errno);
    return TRUE;
}

HANDLE OpenProcess(DWORD, BOOL, DWORD processId) {
    if (processId == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    pid_t pid = static_cast<pid_t>(processId);
    {
        // A child of ours: share what its monitor learns (its exit code included).
        std::lock_guard<std::mutex> g(g_childrenLock);
        auto it = g_children.find(pid);
        if (it != g_children.end())
            if (auto state = it->second.lock())
                return platform::InsertHandle(std::make_shared<ProcessObject>(state->index, state));
    }
    // The pidfd is taken first and pins this very process; a later reuse of the pid cannot
    // redirect the monitor.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        SetLastError(errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Signal 0 sends nothing and only asks whether we may signal the process; a process we may not
    // signal is refused like a protected one.
    if (kill(pid, 0) != 0 && errno == EPERM) {
        ::close(pidfd);
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    auto state = NewState(pid);
    if (!state) {
        ::close(pidfd);
        return nullptr;
    }
    ReleaseHandle(state->threadIndex); // no thread handle here; its end is never asked for
    state->threadIndex = -1;
    // Must be set before the handle is inserted, since the destructor of ProcessObject uses it to
    // stop the monitor. If eventfd fails it stays negative, poll ignores it and the monitor runs
    // until the process ends.
    state->cancel = eventfd(0, EFD_CLOEXEC);
    HANDLE h = platform::InsertHandle(std::make_shared<ProcessObject>(state->index, state));
    std::thread(MonitorOther, state, pidfd).detach();
    return h;
}

DWORD GetProcessId(HANDLE handle) {
    if (handle == platform::kCurrentProcessPseudoHandle)
        return GetCurrentProcessId();
    auto process = platform::ReferenceHandleAs<ProcessObject>(handle);
    if (!process) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return static_cast<DWORD>(process->state->pid);
}

void ExitProcess(UINT exitCode) {
    // Runs exit handlers and static destructors before the process goes.
    std::exit(platform::ExitStatusFromCode(exitCode));
}

// Reads the process list once, at the call; later starts and ends do not show in it. Only process
// snapshots are offered, so a request without that flag fails.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
    if (!(flags & TH32CS_SNAPPROCESS)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto snapshot = std::make_shared<SnapshotObject>();
    DIR* proc = opendir("/proc");
    if (!proc) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    while (dirent* d = readdir(proc)) {
        char* end = nullptr;
        long pid = strtol(d->d_name, &end, 10);
        // Keeps the numeric folders, which are the processes: "self" leaves text after the number
        // and is skipped.
        if (*end || pid <= 0)
            continue;
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof(entry);
        entry.th32ProcessID = static_cast<DWORD>(pid);
        entry.cntThreads = 1;
        std::wstring name =
            platform::FromUtf8(ImageName(static_cast<pid_t>(pid), &entry.th32ParentProcessID));
        if (name.empty())
            continue; // ended while we looked
        // Callers look processes up by their Windows image name ("kvengine.exe");
        // programs here have no extension.
        if (name.find(L'.') == std::wstring::npos)
            name += L".exe";
        // The entry was zeroed, so a name cut at MAX_PATH - 1 characters still ends with a null.
        wcsncpy(entry.szExeFile, name.c_str(), MAX_PATH - 1);
        snapshot->entries.push_back(entry);
    }
    closedir(proc);
    return platform::InsertHandle(snapshot);
}

BOOL Process32FirstW(HANDLE handle, LPPROCESSENTRY32W entry) {
    auto snapshot = platform::ReferenceHandleAs<SnapshotObject>(handle);
    if (!snapshot)
        return platform::FailWith(ERROR_INVALID_HANDLE);
    std::lock_guard<std::mutex> g(snapshot->lock);
    // Rewinds, so the same snapshot can be walked again.
    snapshot->next = 0;
    return FillEntry(*snapshot, entry);
}

BOOL Process32NextW(HANDLE handle, LPPROCESSENTRY32W entry) {
    auto snapshot = platform::ReferenceHandleAs<SnapshotObject>(handle);
    if (!snapshot)
        return platform::FailWith(ERROR_INVALID_HANDLE);
    std::lock_guard<std::mutex> g(snapshot->lock);
    return FillEntry(*snapshot, entry);
}

// ---------------------------------------------------------------- command lines

LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* count) {
    if (!count) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<std::wstring> args;
    // Without a command line the result is the path of the running program alone.
    if (!commandLine || !*commandLine) {
        char path[4096];
        ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
        args.push_back(platform::FromUtf8(std::string(path, n > 0 ? n : 0)));
    } else {
        const wchar_t* p = commandLine;
        // The program name ends at the next quote when it starts with one, else at
        // white space; backslashes mean nothing in it.
        std::wstring first;
        if (*p == L'"') {
            for (++p; *p && *p != L'"'; ++p)
                first += *p;
            if (*p == L'"')
                ++p;
        } else {
            for (; *p && *p != L' ' && *p != L'\t'; ++p)
                first += *p;
        }
        args.push_back(first);
        // Each turn skips blanks and reads one argument. Quotes only switch whether blanks
        // separate, so a"b c"d is the single argument ab cd, and "" yields an empty one.
        for (;;) {
            while (*p == L' ' || *p == L'\t')
                ++p;
            if (!*p)
                break;
            std::wstring arg;
            bool quoted = false;
            while (*p && (quoted || (*p != L' ' && *p != L'\t'))) {
                if (*p == L'\\') {
                    size_t slashes = 0;
                    while (*p == L'\\') {
                        ++slashes;
                        ++p;
                    }
                    // Before a quote, each pair of backslashes gives one, and an odd one left over
                    // makes the quote literal: three and a quote give \" as text, while two give
                    // one backslash and leave the quote to open or close on the next turn.
                    if (*p == L'"') {
                        arg.append(slashes / 2, L'\\');
                        if (slashes % 2) {
                            arg += L'"';
                            ++p;
                        }
                    } else {
                        // Not before a quote, backslashes are plain text, so C:\dir\file needs no
                        // doubling.
                        arg.append(slashes, L'\\');
                    }
                    continue;
                }
                if (*p == L'"') {
                    if (quoted && p[1] == L'"') {
                        // Two quotes inside quotes give one literal quote.
                        arg += L'"';
                        p += 2;
                        continue;
                    }
                    quoted = !quoted;
                    ++p;
                    continue;
                }
                arg += *p++;
            }
            args.push_back(arg);
        }
    }
    // The pointer array and the texts share one allocation, pointers first, so a single LocalFree
    // of the result releases it all. One extra pointer holds the closing null.
    size_t pointers = (args.size() + 1) * sizeof(LPWSTR);
    size_t chars = 0;
    for (const auto& a : args)
        chars += a.size() + 1;
    auto* block = static_cast<char*>(std::malloc(pointers + chars * sizeof(wchar_t)));
    if (!block) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto** argv = reinterpret_cast<LPWSTR*>(block);
    auto* text = reinterpret_cast<wchar_t*>(block + pointers);
    for (size_t i = 0; i < args.size(); ++i) {
        argv[i] = text;
        wmemcpy(text, args[i].c_str(), args[i].size() + 1);
        text += args[i].size() + 1;
    }
    argv[args.size()] = nullptr;
    *count = static_cast<int>(args.size());
    return argv;
}

LPWSTR GetCommandLineW() {
    // Built once, on the first call, and never freed, because callers keep the returned pointer.
    // Every call gives the same buffer.
    static std::wstring* line = [] {
        auto* result = new std::wstring;
        FILE* f = fopen("/proc/self/cmdline", "re");
        if (!f)
            return result;
        std::string raw;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0)
            raw.append(buffer, n);
        fclose(f);
        size_t start = 0;
        // Arguments in /proc are each closed by a null byte. An empty one between two nulls is
        // kept and quoted as "", and the last null adds no further argument.
        while (start < raw.size()) {
            size_t end = raw.find('\0', start);
            if (end == std::string::npos)
                end = raw.size();
            if (!result->empty())
                *result += L' ';
            *result += platform::QuoteCommandLineArgument(platform::FromUtf8(raw.substr(start, end - start)));
            start = end + 1;
        }
        return result;
    }();
    return line->data();
}

// ---------------------------------------------------------------- process status

namespace {

// Resolves a handle, the current-process pseudo handle included, to a pid. Sets the last error on
// failure, so callers just return.
bool PidOfHandle(HANDLE handle, pid_t* pid) {
    if (handle == platform::kCurrentProcessPseudoHandle) {
        *pid = getpid();
        return true;
    }
    auto process = platform::ReferenceHandleAs<ProcessObject>(handle);
    if (!process) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    *pid = process->state->pid;
    return true;
}

} // namespace

BOOL EnumProcesses(DWORD* processIds, DWORD bytes, DWORD* returned) {
    if (!processIds || !returned)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    DIR* proc = opendir("/proc");
    if (!proc)
        return platform::FailWith(ERROR_ACCESS_DENIED);
    // Counts whole ids only: a buffer of 10 bytes has room for two.
    DWORD room = bytes / sizeof(DWORD), count = 0;
    while (dirent* d = readdir(proc)) {
        if (count >= room)
            break; // as on Windows: a full buffer is no error, the caller asks again
        char* end = nullptr;
        long pid = strtol(d->d_name, &end, 10);
        if (*end || pid <= 0)
            continue;
        processIds[count++] = static_cast<DWORD>(pid);
    }
    closedir(proc);
    *returned = count * sizeof(DWORD);
    return TRUE;
}

// Gives the name in the form CreateToolhelp32Snapshot lists it, with .exe added when there is no
// dot, so both can be compared. Only the main program is known, so module must be null.
DWORD GetModuleBaseNameW(HANDLE process, HMODULE module, LPWSTR baseName, DWORD size) {
    pid_t pid;
    if (!baseName || size == 0 || module) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!PidOfHandle(process, &pid))
        return 0;
    DWORD parent = 0;
    std::wstring name = platform::FromUtf8(ImageName(pid, &parent));
    if (name.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER); // the process has ended
        return 0;
    }
    if (name.find(L'.') == std::wstring::npos)
        name += L".exe";
    // Cuts the name to leave room for the null: with size 5, "tool.exe" becomes "tool" and 4 is
    // returned.
    DWORD n = static_cast<DWORD>(std::min<size_t>(name.size(), size - 1));
    wmemcpy(baseName, name.data(), n);
    baseName[n] = 0;
    return n;
}

BOOL GetProcessMemoryInfo(HANDLE process, PPROCESS_MEMORY_COUNTERS counters, DWORD bytes) {
    pid_t pid;
    if (!counters || bytes < sizeof(PROCESS_MEMORY_COUNTERS))
        return platform::FailWith(ERROR_INSUFFICIENT_BUFFER);
    if (!PidOfHandle(process, &pid))
        return FALSE;
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/status", pid);
    FILE* f = fopen(path, "re");
    if (!f)
        return platform::FailWith(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
    // Values stay 0 when their line is absent, as for kernel threads.
    unsigned long long rss = 0, hwm = 0, anon = 0, swap = 0;
    char line[256];
    while (fgets(line, sizeof(line), f)) {
        // Each line is tried against all four patterns; one that does not match leaves its
        // variable as it was.
        sscanf(line, "VmRSS: %llu", &rss);
        sscanf(line, "VmHWM: %llu", &hwm);
        sscanf(line, "RssAnon: %llu", &anon);
        sscanf(line, "VmSwap: %llu", &swap);
    }
    fclose(f);
    PROCESS_MEMORY_COUNTERS_EX out{};
    // The caller's size decides which structure is filled. The extended one starts with the same
    // fields, so copying cb bytes never passes the end of a plain one, which just lacks
    // PrivateUsage.
    out.cb = bytes >= sizeof(PROCESS_MEMORY_COUNTERS_EX) ? sizeof(PROCESS_MEMORY_COUNTERS_EX)
                                                         : sizeof(PROCESS_MEMORY_COUNTERS);
    // The kernel reports these figures in units of 1024 bytes.
    out.WorkingSetSize = static_cast<SIZE_T>(rss * 1024);
    out.PeakWorkingSetSize = static_cast<SIZE_T>(hwm * 1024);
    // Private memory is counted as resident anonymous pages plus what was swapped out; the page
    // file figures reuse it.
    out.PrivateUsage = static_cast<SIZE_T>((anon + swap) * 1024);
    out.PagefileUsage = out.PrivateUsage;
    out.PeakPagefileUsage = out.PrivateUsage;
    std::memcpy(counters, &out, out.cb);
    return TRUE;
}

BOOL SetPriorityClass(HANDLE process, DWORD priorityClass) {
    // Nice values run against priority: 19 yields the most and -20 the least. Going below the
    // current value usually needs a privilege, and its refusal comes back as ERROR_ACCESS_DENIED.
    int nice;
    switch (priorityClass) {
    case IDLE_PRIORITY_CLASS:
        nice = 19;
        break;
    case BELOW_NORMAL_PRIORITY_CLASS:
        nice = 10;
        break;
    case NORMAL_PRIORITY_CLASS:
        nice = 0;
        break;
    case ABOVE_NORMAL_PRIORITY_CLASS:
        nice = -5;
        break;
    case HIGH_PRIORITY_CLASS:
        nice = -10;
        break;
    case REALTIME_PRIORITY_CLASS:
        nice = -20;
        break;
    default:
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    }
    pid_t pid;
    if (!PidOfHandle(process, &pid))
        return FALSE;
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice) != 0)
        return platform::FailWith(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED
                                                                    : ERROR_INVALID_PARAMETER);
    return TRUE;
}
