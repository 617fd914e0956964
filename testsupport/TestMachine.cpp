/*
 * Gives a test program a machine root of its own and holds the process and file helpers the
 * fixtures share. TestMachine makes a temporary folder, sets it as the platform's root and removes
 * it at the end unless STRATA_KEEP_MACHINE is set. StartChild, WaitUntilReady and StopChild work
 * on one pid variable of the caller, in which -1 means that no child is left to signal or reap.
 * StartDaemon joins the first two and turns a failure into a text.
 */
#include "testsupport/TestMachine.h"

#include "platform/base/Machine.h"

#include <dirent.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

TestMachine::TestMachine() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/strata-test-XXXXXX";
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    platform::SetMachineRoot(root_);
}

TestMachine::~TestMachine() {
    std::error_code ec;
    if (!std::getenv("STRATA_KEEP_MACHINE"))
        std::filesystem::remove_all(root_, ec);
}

std::string BinDir() {
    const char* env = std::getenv("STRATA_BIN_DIR");
    return env ? env : platform::InstallFolder();
}

std::string BinPath(const std::string& name) {
    return BinDir() + "/" + name;
}

std::string SourceDir() {
    const char* env = std::getenv("STRATA_SOURCE_DIR");
    return env ? env : ".";
}

int RunCommand(const std::string& command, std::string* output) {
    std::string cmd = command + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    std::string out;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int status = ::pclose(p);
    if (output)
        *output = out;
    // An exit status of 3 gives 3, and a shell ended by signal 9 gives 128 + 9 = 137. A failed
    // popen has already returned -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ShareRegistryWithGroup(unsigned group) {
    // Made now when no process opened them yet (the first writer lays them out), so
    // that they and the log files the engine makes beside them have the group.
    for (const char* made : {"registry.db", "registry.db-state"})
        platform::CreatePrivateFile(platform::MachinePath(made), 0640);
    for (const char* suffix : {"", "-wal", "-shm", "-state"}) {
        std::string path = platform::MachinePath(std::string("registry.db") + suffix);
        // A user of -1 leaves the owner unchanged. A file that does not exist is passed over, as
        // the result has no effect.
        if (::chown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(group)) != 0) {
        }
    }
}

// Allows 400 rounds of 25 ms, about ten seconds, for an orderly end before SIGKILL. The child is
// reaped either way and pid becomes -1, so a second call does nothing.
void StopChild(int& pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 400; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

// The argument pointers refer to the caller's strings and are prepared before the fork. Both
// output streams go to the one file. A program that cannot be run shows only as a child ending
// with status 127; -1 means the fork failed.
int StartChild(const std::string& program, const std::vector<std::string>& argv, const std::string& output) {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pid = ::fork();
    if (pid == 0) {
        FILE* f = std::freopen(output.c_str(), "w", stdout);
        (void)f;
        ::dup2(STDOUT_FILENO, STDERR_FILENO);
        ::execvp(program.c_str(), args.data());
        _exit(127);
    }
    return pid;
}

// False has two meanings, told apart by pid: -1 when the child ended and was reaped, unchanged
// when about ten seconds passed and it still runs. In the second case the caller has to stop it.
bool WaitUntilReady(int& pid, const std::function<bool()>& ready) {
    for (int i = 0; i < 400; ++i) {
        if (ready())
            return true;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// Returns an empty text on success. After a timeout the daemon still runs and pid stays set, so
// the caller must call StopChild. The port appears only in the message.
std::string StartDaemon(int& pid, const std::string& name, const std::string& program,
                        const std::vector<std::string>& argv, const std::string& output, int port,
                        const std::function<bool()>& ready, const std::function<std::string()>& log) {
    pid = StartChild(program, argv, output);
    if (pid < 0)
        return "fork failed";
    if (WaitUntilReady(pid, ready))
        return std::string();
    if (pid < 0)
        return name + " ended: " + ReadFile(output) + log();
    return name + " did not answer on port " + std::to_string(port) + ": " + log();
}

void RemoveFixtureFolder(const std::string& folder) {
    if (!folder.empty() && !std::getenv("STRATA_KEEP_MACHINE")) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
}

// A file that cannot be opened gives an empty text, the same as an empty file.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The kernel lists one numbered entry per thread here; the test on the dot leaves out "." and
// "..". Returns 0 when the folder cannot be opened.
size_t ThreadCount() {
    size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(dir))
            n += e->d_name[0] != '.';
        ::closedir(dir);
    }
    return n;
}

} // namespace testsupport
