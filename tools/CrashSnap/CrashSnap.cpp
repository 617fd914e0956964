// CrashSnap [@argfile] [-v] <pid> [out_file] [-m <value>] [-e <value>] [-t <value>]
// Writes a core file of a running process: of a crashing service when its crash
// handler names this program, or of any process by hand. -m 2 asks for every
// readable mapping; -e is the address of the crash's context in the target (decimal
// or 0x hexadecimal) and -t the crashing thread, whose registers then come from it.
#include "tools/CrashSnap/CoreWriter.h"
#include "tools/cmdline/CmdLine.h"

#include "platform/base/Text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace cmdline;


namespace {

struct CmdLineParser : StandardCommandLineParser {
    ValueArg<int> pid{L"pid", L"process id", L"value"};
    ValueArg<std::wstring> outFile{L"out_file", L"file to write minidump to", L"value"};
    ValueArg<int> mode{L"m", L"mode", L"value"};
    ValueArg<unsigned long long> exception{L"e", L"exception information", L"value"};
    ValueArg<int> thread{L"t", L"thread id", L"value"};

    CmdLineParser() : StandardCommandLineParser(true) {
        AddArgument(Positional, &pid);
        AddArgument(Positional, &outFile);
        outFile.SetDefault(L"");
        AddArgument(Switch, &mode);
        mode.SetDefault(0);
        AddArgument(Switch, &exception);
        exception.SetDefault(0);
        AddArgument(Switch, &thread);
        thread.SetDefault(0);
    }
};

struct Win32Exception {
    std::string message;
    int code;
};

// The executable's base name up to its first '.', + ".dmp".
std::string DefaultDumpName(pid_t pid) {
    char target[4096];
    ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0)
        return "CrashSnap.dmp";
    std::string path(target, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    std::string name = path.substr(path.rfind('/') + 1);
    name = name.substr(0, name.find('.'));
    return name.empty() ? "CrashSnap.dmp" : name + ".dmp";
}

bool MayDebug(pid_t pid) {
    // The ptrace capability, or the target's own account.
    std::ifstream self("/proc/self/status");
    std::string line;
    while (std::getline(self, line)) {
        if (line.rfind("CapEff:", 0) == 0) {
            unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
            if (caps & (1ull << 19))
                return true;
        }
    }
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0)
        return true; // no such process: the open step says so
    return st.st_uid == ::geteuid();
}

int Dump(const CmdLineParser& options) {
    pid_t pid = options.pid.Value();
    if (!MayDebug(pid))
        throw Win32Exception{"failed to set debug privilege", EPERM};
    if (pid <= 0 || ::kill(pid, 0) != 0)
        throw Win32Exception{"failed to open process handle", pid <= 0 ? ESRCH : errno};
    std::string path = platform::ToUtf8(options.outFile.Value());
    if (path.empty())
        path = DefaultDumpName(pid);
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        std::error_code ignored;
        std::filesystem::create_directories(path.substr(0, slash), ignored);
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw Win32Exception{"failed to create dump file", errno};
    std::printf("creating minidump <%s> ...\n", path.c_str());
    std::fflush(stdout);
    CoreWriter::Request request;
    request.pid = pid;
    request.fd = fd;
    request.mode = options.mode.Value();
    request.context = options.exception.Value();
    request.thread = options.thread.Value();
    CoreWriter::Result result;
    if (pid == ::getpid()) {
        // A process cannot stop itself: a child reads it.
        ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        pid_t child = ::fork();
        if (child == 0) {
            CoreWriter::Result r = CoreWriter::Write(request);
            if (!r.step.empty())
                std::printf("error: %s(%d)\n", r.step.c_str(), r.error);
            std::fflush(stdout);
            _exit(r.step.empty() ? 0 : (r.error & 0xFF ? r.error & 0xFF : 1));
        }
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child) {
            ::close(fd);
            throw Win32Exception{"failed to write minidump", errno};
        }
        ::close(fd);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    result = CoreWriter::Write(request);
    if (::close(fd) != 0 && result.step.empty())
        result = {"failed to write minidump", errno};
    if (!result.step.empty())
        throw Win32Exception{result.step, result.error};
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        CmdLineParser options;
        options.Parse(argc, argv);
        if (!options.HandleStandard())
            return 0;
        return Dump(options);
    } catch (const Win32Exception& e) {
        std::printf("error: %s(%d)\n", e.message.c_str(), e.code);
        return e.code & 0xFF ? e.code & 0xFF : 1;
    } catch (...) {
        std::printf("error: Unknown\n");
        return 1;
    }
}
