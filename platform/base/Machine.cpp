#include "platform/base/Machine.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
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
    MakeTree(root, 0755);
    for (const char* sub : {"drive_c", "run"})
        ::mkdir((root + "/" + sub).c_str(), 0755);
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
    MakeTree(path, 0755);
    return path;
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
