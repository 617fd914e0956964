#include "platform/base/Machine.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

std::mutex g_lock;
std::string* g_root = nullptr;
std::atomic<uint64_t> g_rootGeneration{0};

void MakeTree(const std::string& path, mode_t mode) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (!partial.empty())
            ::mkdir(partial.c_str(), mode);
    }
}

std::string Normalise(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (!path.empty() && path[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd))
            path = std::string(cwd) + "/" + path;
    }
    return path;
}

void CreateLayout(const std::string& root) {
    // The root and run/ stay passable: other accounts reach the service manager's
    // socket there, which checks who they are.
    // A umask would take the others' bits from these two; they need them.
    bool made = ::access(root.c_str(), F_OK) != 0;
    MakeTree(root, 0755);
    if (made)
        ::chmod(root.c_str(), 0755);
    if (::mkdir((root + "/run").c_str(), 0755) == 0)
        ::chmod((root + "/run").c_str(), 0755);
    // The drive holds the system's data (databases, quarantine, temporary files).
    ::mkdir((root + "/drive_c").c_str(), kPrivateFolderMode);
    for (const char* sub : {"eventlog", "keys"})
        ::mkdir((root + "/" + sub).c_str(), 0700);
    ::chmod((root + "/keys").c_str(), 0700); // a folder of an older layout
}

} // namespace

const std::string& MachineRoot() {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_root) {
        const char* env = std::getenv("STRATA_MACHINE");
        g_root = new std::string(Normalise(env && *env ? env : "/var/lib/strata"));
        CreateLayout(*g_root);
    }
    return *g_root;
}

void SetMachineRoot(const std::string& path) {
    std::lock_guard<std::mutex> g(g_lock);
    std::string root = Normalise(path);
    ::setenv("STRATA_MACHINE", root.c_str(), 1);
    if (g_root)
        *g_root = root;
    else
        g_root = new std::string(root);
    g_rootGeneration.fetch_add(1, std::memory_order_release);
    CreateLayout(*g_root);
}

uint64_t MachineRootGeneration() {
    return g_rootGeneration.load(std::memory_order_acquire);
}

std::string MachinePath(const std::string& relative) {
    return MachineRoot() + "/" + relative;
}

std::string EnsureMachineFolder(const std::string& relative) {
    std::string path = MachinePath(relative);
    MakeTree(path, kPrivateFolderMode);
    return path;
}

bool CreatePrivateFile(const std::string& path, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return errno == EEXIST;
    // The umask may have taken bits the caller grants; it never adds any.
    bool ok = ::fchmod(fd, mode) == 0;
    int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

std::string InstallFolder() {
    const char* env = std::getenv("STRATA_BIN_DIR");
    if (env && *env)
        return Normalise(env);
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    std::string exe(buf, static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/'));
}

} // namespace platform
