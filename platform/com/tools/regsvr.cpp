// regsvr: registers or unregisters an in-process server module.
//
//   regsvr [-u] [-s] <module.so>
//
// Loads the module and calls DllRegisterServer (or DllUnregisterServer with -u).
// Exit status 0 on success; otherwise the low byte of the failing HRESULT, or 1 when
// that byte is 0, with a message on standard error. A name without a folder that
// does not exist in the current folder is looked up in the installation folder.
#include "platform/base/Machine.h"
#include "platform/com/Com.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int ExitCode(HRESULT hr) {
    if (SUCCEEDED(hr))
        return 0;
    int low = int(DWORD(hr) & 0xFF);
    return low ? low : 1;
}

bool IsSwitch(const char* arg, const char* name) {
    return (arg[0] == '-' || arg[0] == '/') && strcasecmp(arg + 1, name) == 0;
}

} // namespace

int main(int argc, char** argv) {
    bool unregister = false, silent = false;
    std::string module;
    for (int i = 1; i < argc; ++i) {
        if (IsSwitch(argv[i], "u"))
            unregister = true;
        else if (IsSwitch(argv[i], "s"))
            silent = true;
        else if (argv[i][0] == '-') {
            std::fprintf(stderr, "regsvr: unknown switch %s\n", argv[i]);
            return 1;
        } else if (module.empty())
            module = argv[i];
        else {
            std::fprintf(stderr, "regsvr: more than one module given\n");
            return 1;
        }
    }
    if (module.empty()) {
        std::fprintf(stderr, "usage: regsvr [-u] [-s] <module.so>\n");
        return 1;
    }
    std::string path = module;
    if (module.find('/') == std::string::npos && access(module.c_str(), F_OK) != 0)
        path = platform::InstallFolder() + "/" + module;
    else if (module[0] != '/')
        path = "./" + module; // dlopen searches the library path for bare names

    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        HRESULT hr = HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
        std::fprintf(stderr, "regsvr: cannot load %s: %s (0x%08X)\n", module.c_str(), dlerror(),
                     unsigned(hr));
        return ExitCode(hr);
    }
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    auto fn = reinterpret_cast<HRESULT (*)()>(dlsym(handle, entry));
    if (!fn) {
        HRESULT hr = HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
        std::fprintf(stderr, "regsvr: %s has no %s (0x%08X)\n", module.c_str(), entry, unsigned(hr));
        return ExitCode(hr);
    }
    HRESULT hr = fn();
    if (FAILED(hr)) {
        std::fprintf(stderr, "regsvr: %s in %s failed: 0x%08X\n", entry, module.c_str(), unsigned(hr));
        return ExitCode(hr);
    }
    if (!silent)
        std::printf("%s in %s succeeded.\n", entry, module.c_str());
    CoUninitialize();
    return 0;
}
