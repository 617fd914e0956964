/*
 * Turns a fatal signal or an uncaught exception into one dump file and then lets the process die.
 * The constructor reads the dumper setting and hooks the signals; from then on both the signal
 * filter and the terminate routine go through WriteDump to RunDumper, which starts the configured
 * program and falls back to WriteCore when that gives no good result. The flag g_dumping lets only
 * the first crash through those two routes write a dump, while m_lock keeps dumps asked for
 * directly from overlapping. The earlier signal actions are kept so that the filter can put them
 * back before it returns.
 */
#include "Common/CrashHandler.h"

#include "Common/ElfCore.h"

#include "platform/base/Text.h"
#include "platform/registry/Registry.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/procfs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/prctl.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Shares its index with kSignals: slot i holds the action that was in force for kSignals[i] before
// the constructor replaced it.
struct sigaction g_previous[sizeof kSignals / sizeof kSignals[0]];
// Set by the first crash and not cleared again, so a second crash, even one inside the dump code,
// skips the dump and goes straight to ending the process.
std::atomic<bool> g_dumping{false};
// Ten minutes, after which RunDumper kills a dumper that hangs.
constexpr DWORD kDumperLimitMs = 600000;

// Installed before any static object of the module is built.
struct EarlyInstall {
    EarlyInstall() { CCrashHandler::Instance(); }
};
// Priority 101 is the earliest one open to programs; objects without a priority are built later,
// so a crash in their constructors is already covered.
EarlyInstall g_earlyInstall __attribute__((init_priority(101)));

// The kernel's thread number, which ptrace and core files use; a pthread_t would mean nothing to
// another process.
long CurrentTid() {
    return syscall(SYS_gettid);
}

// The accepted conversions of each argument, in order.
const char* const kConversions[5][6] = {
    {"u", "d", "i", "lu", nullptr},        {"s", "ls", "S", nullptr},      {"d", "u", "i", nullptr},
    {"p", "x", "X", "lx", "llx", nullptr}, {"u", "d", "i", "lu", nullptr},
};

} // namespace

// The object is deliberately not destroyed at exit, so a crash in a late static destructor still
// finds a live handler.
CCrashHandler& CCrashHandler::Instance() {
    static CCrashHandler* handler = new CCrashHandler(); // lives until the process ends
    return *handler;
}

// Splits the text after the quote into pieces, each ending in one conversion, plus a last piece
// for the tail, so an accepted value gives exactly six. For "-p %u -f" the first piece is "-p "
// with argument 0, and " -f" opens the next. Both outputs are written only on success.
bool CCrashHandler::ParseUserDump(const std::wstring& value, std::wstring* dumperName,
                                  std::vector<Piece>* pieces) {
    if (value.empty() || value.size() >= 1024)
        return false;
    // The first quote ends the name; a quote at position 0 would mean an empty name.
    size_t quote = value.find(L'"');
    if (quote == std::wstring::npos || quote == 0)
        return false;
    std::wstring name = value.substr(0, quote);
    // Without separators or dot names the result can only name an entry directly in the module
    // folder.
    if (name.find_first_of(L"/\\") != std::wstring::npos || name == L"." || name == L"..")
        return false;
    std::string rest = platform::ToUtf8(value.substr(quote + 1));
    std::vector<Piece> out;
    Piece current;
    int argument = 0;
    for (size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        if (c != '%') {
            current.text += c;
            continue;
        }
        // Has to come before the conversion test, so that "%%" does not use up one of the five
        // arguments.
        if (i + 1 < rest.size() && rest[i + 1] == '%') {
            current.text += '%';
            ++i;
            continue;
        }
        if (argument >= 5)
            return false;
        bool matched = false;
        // Matching starts right after the percent sign, so a width or flag such as "%5u" is
        // refused, as is a lone percent sign at the end. No entry in a row begins another entry of
        // that row, hence at most one matches.
        for (const char* const* conversion = kConversions[argument]; *conversion; ++conversion) {
            size_t length = std::strlen(*conversion);
            if (rest.compare(i + 1, length, *conversion) == 0) {
                // The longest form wins: "%lx" before "%l..." never happens, but
                // "%llx" must not be read as "%l".
                current.conversion = *conversion;
                matched = true;
            }
        }
        if (!matched)
            return false;
        current.argument = argument++;
        // Moves to the conversion's last character, and the loop's own step moves past it: for
        // "%lu" at 0, i becomes 2 and then 3.
        i += current.conversion.size();
        out.push_back(current);
        current = Piece();
    }
    if (argument != 5)
        return false;
    out.push_back(current);
    *dumperName = name;
    *pieces = out;
    return true;
}

CCrashHandler::CCrashHandler() {
    SetThreadHandlers();
    Dl_info info{};
    // Asks the loader which file holds this function, so a shared module gets its own folder and
    // not that of the executable.
    if (dladdr(reinterpret_cast<void*>(&CCrashHandler::TerminateHandler), &info) && info.dli_fname) {
        char resolved[4096];
        std::string path = realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
        // Keeps the trailing slash, so names can be appended directly; a path without a slash
        // gives an empty folder, since npos + 1 is 0.
        m_moduleFolder = platform::FromUtf8(path.substr(0, path.rfind('/') + 1));
    }
    m_dumpsFolder = m_moduleFolder + L"Dumps";

    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Norvane\\Strata Suite\\Debug", 0, KEY_READ, &key) ==
        ERROR_SUCCESS) {
        DWORD type = 0, size = 0;
        // The first query only reports type and size, so that an oversized or non-text value is
        // turned away before the read.
        if (RegQueryValueExW(key, L"UserDump", nullptr, &type, nullptr, &size) == ERROR_SUCCESS && size > 0 &&
            size < 1024 * sizeof(wchar_t) && (type == REG_SZ || type == REG_EXPAND_SZ)) {
            wchar_t buffer[1024] = {0};
            // Holds back one character of the zeroed buffer, so the text is terminated even when
            // the stored value is not.
            DWORD bytes = sizeof buffer - sizeof(wchar_t);
            if (RegQueryValueExW(key, L"UserDump", nullptr, &type, reinterpret_cast<LPBYTE>(buffer),
                                 &bytes) == ERROR_SUCCESS) {
                std::wstring name;
                std::vector<Piece> pieces;
                std::wstring value(buffer);
                if (ParseUserDump(value, &name, &pieces)) {
                    std::string path = platform::ToUtf8(m_moduleFolder + name);
                    struct stat st {};
                    // The path is kept only for a regular file that this process may execute;
                    // otherwise m_dumperPath stays empty and dumps are written in process.
                    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                        access(path.c_str(), X_OK) == 0) {
                        m_dumperPath = path;
                        m_pieces = pieces;
                    }
                }
            }
        }
        RegCloseKey(key);
    }

    // Hooking the signals comes after the settings are read, because the filter calls Instance()
    // and needs a finished object with its folders and dumper path.
    struct sigaction action {};
    action.sa_sigaction = &CCrashHandler::UnhandledExceptionFilter;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // Other signals stay unblocked while the filter runs, so a SIGSEGV raised while dumping for
    // SIGABRT enters the filter again, finds g_dumping set and ends the process.
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        sigaction(kSignals[i], &action, &g_previous[i]);
}

CCrashHandler::~CCrashHandler() {
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        sigaction(kSignals[i], &g_previous[i], nullptr);
}

void CCrashHandler::SetThreadHandlers() {
    std::set_terminate(&CCrashHandler::TerminateHandler);
    // A stack for the signal handler, kept for the thread's life.
    static thread_local char* alternate = nullptr;
    // The alternate stack belongs to one thread, so each thread that should survive its own stack
    // overflow long enough to dump must call this itself. The constructor covers only the thread
    // that builds the handler; repeated calls keep the first stack.
    if (!alternate) {
        const size_t size = 256 * 1024;
        alternate = new char[size];
        stack_t stack{};
        stack.ss_sp = alternate;
        stack.ss_size = size;
        sigaltstack(&stack, nullptr);
    }
}

// Dumps once, restores the earlier action for this signal and arranges for the signal to strike
// again, so that the exit status and any earlier handler behave as if this filter were absent.
void CCrashHandler::UnhandledExceptionFilter(int signal, siginfo_t* info, void* context) {
    if (!g_dumping.exchange(true))
        Instance().WriteDump(context);
    // Then what would have happened without this handler.
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
        if (kSignals[i] != signal)
            continue;
        struct sigaction previous = g_previous[i];
        // With "ignore" put back, a signal sent by a process would be dropped and the program
        // would run on after its crash dump; the default action ends it.
        if (!(previous.sa_flags & SA_SIGINFO) && (previous.sa_handler == SIG_IGN))
            previous.sa_handler = SIG_DFL;
        sigaction(signal, &previous, nullptr);
    }
    // A signal that was sent, not caused by the instruction, is sent again.
    if (signal == SIGABRT || !info || info->si_code <= 0)
        raise(signal);
    // A fault returns to the faulting instruction, which faults again under the
    // previous handler.
}

// Passes no context, since an uncaught exception has no saved signal registers.
void CCrashHandler::TerminateHandler() {
    if (!g_dumping.exchange(true))
        Instance().WriteDump(nullptr);
    // Without this, abort() would enter the filter above before the process ends.
    signal(SIGABRT, SIG_DFL);
    abort();
}

// Builds the name from time first, then date. tm_mon counts from 0 and tm_year from 1900, so 1 and
// 125 print as 02 and 2025.
std::wstring CCrashHandler::DumpFileName() const {
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    wchar_t name[64];
    swprintf(name, 64, L"/KRXE%02d_%02d_%02d__%02d_%02d_%02d.dmp", local.tm_hour, local.tm_min, local.tm_sec,
             local.tm_mday, local.tm_mon + 1, local.tm_year + 1900);
    return m_dumpsFolder + name;
}

bool CCrashHandler::WriteDump(void* context) {
    std::wstring file = DumpFileName();
    return RunDumper(context, file);
}

// Tries the external dumper, then the built-in core writer, on the same file name. The lock is
// held throughout, up to the full dumper limit, and there is a single way out that releases it.
bool CCrashHandler::RunDumper(void* context, const std::wstring& fileName) {
    pthread_mutex_lock(&m_lock);
    std::string dumps = platform::ToUtf8(m_dumpsFolder);
    // A folder that already exists may have wider rights, so they are narrowed to the owner.
    if (::mkdir(dumps.c_str(), 0700) != 0 && errno == EEXIST)
        ::chmod(dumps.c_str(), 0700);
    std::string path = platform::ToUtf8(fileName);
    bool written = false;
    if (!m_dumperPath.empty()) {
        // The argument line with the five values, split at spaces outside quotes.
        std::string line;
        char value[64];
        for (const Piece& piece : m_pieces) {
            line += piece.text;
            switch (piece.argument) {
            case 0:
                snprintf(value, sizeof value, "%u", (unsigned)getpid());
                line += value;
                break;
            case 1:
                line += path;
                break;
            case 2:
                line += "2";
                break;
            case 3:
                // The template's conversion only selects the notation: "%p" carries the 0x prefix,
                // the others do not, and even "%x" prints the full pointer width.
                if (piece.conversion == "p")
                    snprintf(value, sizeof value, "%p", context);
                else if (piece.conversion == "X")
                    snprintf(value, sizeof value, "%lX", (unsigned long)(uintptr_t)context);
                else
                    snprintf(value, sizeof value, "%lx", (unsigned long)(uintptr_t)context);
                line += value;
                break;
            case 4:
                snprintf(value, sizeof value, "%ld", CurrentTid());
                line += value;
                break;
            default:
                break;
            }
        }
        std::vector<std::string> args{m_dumperPath};
        std::string current;
        // any records that a quote was seen, so that "" yields an empty argument instead of
        // vanishing. For example, -p 42 "/a b/x" gives three arguments: -p, 42 and /a b/x. Quotes
        // are removed, and a dump path with spaces stays whole only if the template quotes its %s.
        bool quoted = false, any = false;
        for (char c : line) {
            if (c == '"') {
                quoted = !quoted;
                any = true;
            } else if (c == ' ' && !quoted) {
                if (any || !current.empty())
                    args.push_back(current);
                current.clear();
                any = false;
            } else {
                current += c;
            }
        }
        if (any || !current.empty())
            args.push_back(current);
        // These pointers lead into the strings of args, which must not change from here until
        // execv.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        // The dumper reads this process through ptrace, which a restricted ptrace
        // scope allows only when the process says so.
        prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        // The child does nothing but execv; if that fails, _exit leaves without running this
        // process's exit handlers or flushing its buffers a second time, and 127 counts as a
        // failed dump.
        pid_t child = fork();
        if (child == 0) {
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (child > 0) {
            int status = 0;
            bool ended = false;
            // Polls instead of blocking so that the limit can apply: 60000 rounds of 10 ms. Only
            // the sleeps are counted, so the real wait is somewhat longer.
            for (DWORD waited = 0; waited < kDumperLimitMs; waited += 10) {
                pid_t r = waitpid(child, &status, WNOHANG);
                if (r == child) {
                    ended = true;
                    break;
                }
                if (r < 0 && errno != EINTR)
                    break;
                struct timespec pause = {0, 10 * 1000 * 1000};
                nanosleep(&pause, nullptr);
            }
            // SIGKILL cannot be caught, so the blocking wait that follows collects the child and
            // leaves no zombie.
            if (!ended) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
            }
            written = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
    }
    // A dumper that is absent, fails or times out ends up here; WriteCore truncates the file, so a
    // partial dump is replaced.
    if (!written)
        written = WriteCore(context, path);
    pthread_mutex_unlock(&m_lock);
    return written;
}

namespace {

struct Mapping {
    uint64_t start, end;
    bool readable;
    bool special;
};

// Mappings larger than this are recorded without their contents (the sanitizers'
// shadow reservations span terabytes).
constexpr uint64_t kLargestCopied = 256ull << 20;

} // namespace

// Writes a core with one thread's status, the process note and a segment for each mapping but the
// special ones. A context must point to a ucontext_t; with null, the register fields stay zero.
bool CCrashHandler::WriteCore(void* context, const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::fchmod(fd, 0600);
    std::vector<Mapping> maps;
    {
        int m = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
        std::string text;
        char buffer[8192];
        ssize_t n;
        // Reads the whole list before parsing, because a read may end in the middle of a line.
        while (m >= 0 && (n = ::read(m, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
        if (m >= 0)
            ::close(m);
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(at, end - at);
            at = end + 1;
            unsigned long long s = 0, e = 0;
            char perms[8] = {0};
            if (sscanf(line.c_str(), "%llx-%llx %7s", &s, &e, perms) != 3)
                continue;
            // These kernel-provided regions are not ordinary process memory and are left out of
            // the core altogether.
            bool special =
                line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos;
            maps.push_back({s, e, perms[0] == 'r', special});
        }
    }
    std::vector<char> notes;
    prstatus_t status{};
    // Debuggers take pr_pid as the thread's number, hence the thread id here and the process id in
    // the note below.
    status.pr_pid = static_cast<pid_t>(CurrentTid());
#if defined(__x86_64__)
    if (context) {
        const greg_t* g = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
        // The register order of a core file's status note.
        const int order[] = {REG_R15, REG_R14, REG_R13, REG_R12, REG_RBP, REG_RBX, REG_R11,
                             REG_R10, REG_R9,  REG_R8,  REG_RAX, REG_RCX, REG_RDX, REG_RSI,
                             REG_RDI, -1,      REG_RIP, -2,      REG_EFL, REG_RSP};
        // Negative entries mark slots the context does not supply under a single index; they are
        // written as zero but keep their place, so that REG_RIP lands in slot 16 and REG_RSP in
        // slot 19.
        for (size_t i = 0; i < sizeof order / sizeof order[0]; ++i)
            status.pr_reg[i] = order[i] >= 0 ? static_cast<elf_greg_t>(g[order[i]]) : 0;
    }
#endif
    ElfCore::AddNote(notes, NT_PRSTATUS, &status, sizeof status);
    prpsinfo_t process{};
    process.pr_pid = getpid();
    std::snprintf(process.pr_fname, sizeof process.pr_fname, "%s", program_invocation_short_name);
    ElfCore::AddNote(notes, NT_PRPSINFO, &process, sizeof process);

    std::vector<ElfCore::Segment> segments;
    for (const Mapping& m : maps) {
        if (m.special)
            continue;
        uint64_t size = m.end - m.start;
        // An unreadable or very large mapping keeps its address range with 0 bytes copied, so the
        // core still shows that it existed.
        segments.push_back({m.start, size, m.readable && size <= kLargestCopied ? size : 0, PF_R});
    }
    // If this fails, mem is negative and Write fills the segments with zeros; notes and layout are
    // still saved.
    int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    bool ok = ElfCore::Write(fd, notes, segments, mem) == 0;
    if (mem >= 0)
        ::close(mem);
    ::close(fd);
    return ok;
}

// Only the pointer is stored, so the context it leads to must still exist when the dump is
// written.
int CopyExceptionPointers(void* source, void** destination) {
    if (destination)
        *destination = source;
    return 1;
}

// Bypasses g_dumping, so a dump asked for here does not use up the one kept for a real crash. The
// result is 1 whether or not a dump was written.
LONG WriteDumpForException(void* context) {
    CCrashHandler::Instance().WriteDump(context);
    return 1;
}
