/*
 * Takes a core dump of another process in one pass through Write. A Stopped object first halts the
 * target's threads with ptrace and stays alive until Write returns, so registers, /proc texts and
 * memory are read while they stand still, and its destructor lets them run again on success and
 * failure alike. Registers, process details and the list of mapped files are collected as notes;
 * the mappings become segments, with CopiedBytes deciding how much of each is stored.
 * ElfCore::Write then gets both, together with an open /proc/<pid>/mem.
 */
#include "tools/CrashSnap/CoreWriter.h"

#include "Common/ElfCore.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/procfs.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>
#include <vector>

namespace CoreWriter {

namespace {

// One line of /proc/<pid>/maps: the range from start up to but not including end, the file offset,
// permissions such as "r-xp", and a path that is empty for anonymous memory or bracketed, as in
// "[vvar]".
struct Mapping {
    uint64_t start = 0, end = 0, offset = 0;
    std::string perms, path;
};

// Larger mappings are recorded without their contents (sanitizer shadow
// reservations span terabytes).
constexpr uint64_t kLargestCopied = 256ull << 20;
constexpr uint64_t kPage = 4096;

// Reads to the end of the stream because /proc files report no useful size. A file that cannot be
// opened gives an empty string.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Empty when the task folder cannot be opened, for instance because the process is gone; Stop
// turns that into ESRCH.
std::vector<pid_t> TaskThreads(pid_t pid) {
    std::vector<pid_t> out;
    std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return out;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        long tid = std::strtol(entry->d_name, &end, 10);
        // Drops "." and "..", which parse as 0.
        if (tid > 0 && end && !*end)
            out.push_back(static_cast<pid_t>(tid));
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end());
    // The main thread first.
    auto main = std::find(out.begin(), out.end(), pid);
    // Thread ids can be lower than the process id. With process 50, the sorted 12, 50, 60 becomes
    // 50, 12, 60.
    if (main != out.end())
        std::rotate(out.begin(), main, main + 1);
    return out;
}

std::vector<Mapping> Mappings(pid_t pid) {
    std::vector<Mapping> out;
    std::istringstream lines(ReadText("/proc/" + std::to_string(pid) + "/maps"));
    std::string line;
    while (std::getline(lines, line)) {
        Mapping m;
        unsigned long long s = 0, e = 0, o = 0;
        char perms[8] = {0};
        int consumed = 0;
        // Device and inode are skipped, and %n, which the result does not count, records where the
        // inode ended. The path is cut from there instead of being scanned, so a path with spaces
        // stays whole.
        if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s%n", &s, &e, perms, &o, &consumed) < 4)
            continue;
        m.start = s;
        m.end = e;
        m.offset = o;
        m.perms = perms;
        std::string rest = line.substr(static_cast<size_t>(consumed));
        size_t first = rest.find_first_not_of(' ');
        m.path = first == std::string::npos ? std::string() : rest.substr(first);
        out.push_back(m);
    }
    return out;
}

// How many bytes of a mapping the dump holds.
uint64_t CopiedBytes(const Mapping& m, int mode) {
    uint64_t size = m.end - m.start;
    if (m.perms.empty() || m.perms[0] != 'r' || m.path == "[vvar]" || m.path == "[vsyscall]" || size > kLargestCopied)
        return 0;
    // Mode is tested as a bit, so 3 also asks for full memory.
    if (mode & kFullMemory)
        return size;
    if (m.perms.size() > 1 && m.perms[1] == 'w')
        return size;
    // The first page of a module lets a debugger match it with its file.
    if (m.offset == 0 && !m.path.empty() && m.path[0] == '/')
        return std::min(size, kPage);
    // A library's "r--p" mapping at offset 0 and 0x28000 bytes long gives 4096 in normal mode; its
    // "r-xp" mapping at offset 0x28000 ends here with 0, since the code can be read from the file.
    return 0;
}

// Holds the ptrace attachments. Destroying it detaches each seized thread, which also resumes it,
// even when Stop failed halfway.
class Stopped {
public:
    ~Stopped() {
        for (pid_t tid : m_threads)
            ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    }
    // Seizes and stops every thread, also those started meanwhile.
    int Stop(pid_t pid) {
        // A thread that is still running can start another after the folder was listed, so the
        // list is read again, up to eight times, until a pass finds nothing new.
        for (int round = 0; round < 8; ++round) {
            bool added = false;
            for (pid_t tid : TaskThreads(pid)) {
                if (m_seen.count(tid))
                    continue;
                m_seen.insert(tid);
                if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
                    // Losing a secondary thread is normal; losing the main one is reported as an
                    // error.
                    if (errno == ESRCH && tid != pid)
                        continue; // ended meanwhile
                    return errno;
                }
                // Recorded before the interrupt, so the destructor detaches this thread even if a
                // later step fails.
                m_threads.push_back(tid);
                added = true;
                // PTRACE_SEIZE attaches without stopping. The interrupt asks for the stop and
                // waitpid waits until it has happened, which the register reads in Write depend
                // on.
                if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0)
                    return errno;
                int status = 0;
                while (::waitpid(tid, &status, __WALL) < 0)
                    if (errno != EINTR)
                        return errno;
            }
            if (!added)
                return m_threads.empty() ? ESRCH : 0;
        }
        return 0;
    }
    const std::vector<pid_t>& Threads() const { return m_threads; }

private:
    std::vector<pid_t> m_threads;
    std::set<pid_t> m_seen;
};

// Overwrites the general registers in status with those of a saved context. The buffer must reach
// to the end of uc_mcontext; on processors other than x86-64 status stays as it was.
void StatusFromContext(prstatus_t& status, const unsigned char* context) {
#if defined(__x86_64__)
    gregset_t g;
    std::memcpy(&g, context + offsetof(ucontext_t, uc_mcontext) + offsetof(mcontext_t, gregs), sizeof g);
    // The register order of a core file's status note.
    const int order[] = {REG_R15, REG_R14, REG_R13, REG_R12, REG_RBP, REG_RBX, REG_R11, REG_R10, REG_R9, REG_R8,
                         REG_RAX, REG_RCX, REG_RDX, REG_RSI, REG_RDI, -1,      REG_RIP, -1,      REG_EFL, REG_RSP};
    // Slot 16, for example, takes REG_RIP. The -1 slots, 15 and 17, and those past the table keep
    // what ptrace delivered.
    for (size_t i = 0; i < sizeof order / sizeof order[0]; ++i)
        if (order[i] >= 0)
            status.pr_reg[i] = static_cast<elf_greg_t>(g[order[i]]);
#else
    (void)status;
    (void)context;
#endif
}

} // namespace

// The caller keeps ownership of request.fd, which is not closed here.
Result Write(const Request& request) {
    Stopped stopped;
    if (int e = stopped.Stop(request.pid))
        return {"failed to open process handle", e};
    std::vector<pid_t> threads = stopped.Threads();
    // Note order decides which thread a debugger shows first. With threads 100, 101, 102 and a
    // crash in 102, the order becomes 102, 100, 101.
    auto crashing = std::find(threads.begin(), threads.end(), request.thread);
    if (request.thread && crashing != threads.end())
        std::rotate(threads.begin(), crashing, crashing + 1);

    std::string proc = "/proc/" + std::to_string(request.pid);
    std::vector<unsigned char> context;
    if (request.context) {
        // Only the part up to the machine registers is needed, so the rest of ucontext_t is not
        // read.
        context.resize(offsetof(ucontext_t, uc_mcontext) + sizeof(mcontext_t));
        iovec local{context.data(), context.size()};
        iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(request.context)), context.size()};
        if (::process_vm_readv(request.pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(context.size()))
            context.clear(); // an address that is not the target's: no crash record
    }

    std::vector<char> notes;
    prpsinfo_t process{};
    process.pr_pid = request.pid;
    std::string comm = ReadText(proc + "/comm");
    while (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    std::snprintf(process.pr_fname, sizeof process.pr_fname, "%s", comm.c_str());
    std::string cmdline = ReadText(proc + "/cmdline");
    // The arguments are separated by NUL bytes, and "%s" would stop after the first one.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    std::snprintf(process.pr_psargs, sizeof process.pr_psargs, "%s", cmdline.c_str());
    ElfCore::AddNote(notes, NT_PRPSINFO, &process, sizeof process);

    // Each thread's floating-point note directly follows its status note, because readers assign
    // it to the status that came last.
    for (pid_t tid : threads) {
        prstatus_t status{};
        status.pr_pid = tid;
        user_regs_struct regs{};
        iovec vec{&regs, sizeof regs};
        if (::ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void*>(NT_PRSTATUS), &vec) == 0)
            std::memcpy(&status.pr_reg, &regs, std::min(sizeof regs, sizeof status.pr_reg));
        // Must come after the ptrace read, which supplies the registers the context does not
        // replace.
        if (tid == request.thread && !context.empty())
            StatusFromContext(status, context.data());
        ElfCore::AddNote(notes, NT_PRSTATUS, &status, sizeof status);
        elf_fpregset_t fp{};
        iovec fpvec{&fp, sizeof fp};
        if (::ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void*>(NT_FPREGSET), &fpvec) == 0)
            ElfCore::AddNote(notes, NT_FPREGSET, &fp, sizeof fp);
    }
    std::string auxv = ReadText(proc + "/auxv");
    if (!auxv.empty())
        ElfCore::AddNote(notes, NT_AUXV, auxv.data(), auxv.size());

    std::vector<Mapping> maps = Mappings(request.pid);
    {
        // The files behind the mappings, so a debugger finds the modules.
        std::vector<uint64_t> words{0, kPage};
        // NT_FILE layout: the number of files, the page size, three words per mapping, then the
        // NUL-terminated names in the same order. Two mappings give words[0] = 2 and 8 words, so
        // the names start at byte 64; an offset of 0x3000 is stored as 3.
        std::string names;
        for (const Mapping& m : maps) {
            if (m.path.empty() || m.path[0] != '/')
                continue;
            words.push_back(m.start);
            words.push_back(m.end);
            words.push_back(m.offset / kPage);
            names += m.path;
            names.push_back('\0');
            ++words[0];
        }
        std::vector<char> file(words.size() * sizeof(uint64_t) + names.size());
        std::memcpy(file.data(), words.data(), words.size() * sizeof(uint64_t));
        std::memcpy(file.data() + words.size() * sizeof(uint64_t), names.data(), names.size());
        ElfCore::AddNote(notes, NT_FILE, file.data(), file.size());
    }

    std::vector<ElfCore::Segment> segments;
    for (const Mapping& m : maps) {
        if (m.path == "[vsyscall]")
            continue;
        uint32_t flags = (m.perms[0] == 'r' ? PF_R : 0) | (m.perms[1] == 'w' ? PF_W : 0) | (m.perms[2] == 'x' ? PF_X : 0);
        // The full length is passed even when no bytes are copied, so the address range still
        // appears in the dump.
        segments.push_back({m.start, m.end - m.start, CopiedBytes(m, request.mode), flags});
    }
    // Offsets in this file are the target's own addresses.
    int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0)
        return {"failed to open process handle", errno};
    if (int e = ElfCore::Write(request.fd, notes, segments, mem)) {
        ::close(mem);
        return {"failed to write minidump", e};
    }
    ::close(mem);
    return {};
}

} // namespace CoreWriter
