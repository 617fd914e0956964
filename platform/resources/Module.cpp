/*
 * Answers module queries from the ELF program headers of the running process. Each call walks the
 * loaded objects anew through dl_iterate_phdr, so objects loaded since the last call are seen and
 * no state is kept between calls. Collect turns one object into an address range and a path; the
 * public functions then search that list by address, by handle or by name. The handle is the
 * page-aligned start of the range, and the first entry stands for the main program.
 */
#include "platform/resources/Module.h"

#include "platform/base/LastError.h"
#include "platform/base/StringApi.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <cwchar>
#include <link.h>
#include <unistd.h>
#include <vector>

namespace {

struct LoadedModule {
    uintptr_t begin = 0;
    uintptr_t end = 0;
    std::string path;
};

std::string ExecutablePath() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    // readlink does not end the text with a NUL, so the string takes its length from n.
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

int Collect(dl_phdr_info* info, size_t, void* data) {
    auto* modules = static_cast<std::vector<LoadedModule>*>(data);
    LoadedModule module;
    bool any = false;
    uintptr_t low = UINTPTR_MAX, high = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD)
            continue;
        any = true;
        low = std::min<uintptr_t>(low, info->dlpi_addr + ph.p_vaddr);
        high = std::max<uintptr_t>(high, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
    }
    // Returning 0 goes on to the next object; another value would stop the walk.
    if (!any)
        return 0;
    long page = sysconf(_SC_PAGESIZE);
    // Rounds down to the page where the mapping starts: with 4096-byte pages 0x401040 becomes
    // 0x401000. ModulePath compares handles with this exact value, so it must come out the same at
    // each walk.
    module.begin = low & ~static_cast<uintptr_t>(page - 1);
    module.end = high;
    // The first object is the program itself and has no name.
    module.path = modules->empty() && (!info->dlpi_name || !*info->dlpi_name)
                      ? ExecutablePath()
                      : std::string(info->dlpi_name ? info->dlpi_name : "");
    if (module.path.empty())
        return 0; // the vDSO and the like have no file
    modules->push_back(module);
    return 0;
}

std::vector<LoadedModule> Modules() {
    std::vector<LoadedModule> modules;
    dl_iterate_phdr(Collect, &modules);
    return modules;
}

// Lower-cased base name without a .dll, .exe or .so extension.
std::wstring Stem(std::wstring name) {
    size_t slash = name.find_last_of(L"\\/");
    if (slash != std::wstring::npos)
        name = name.substr(slash + 1);
    for (wchar_t& c : name)
        c = platform::ToLowerChar(c);
    for (const wchar_t* ext : {L".dll", L".exe", L".so"}) {
        size_t n = std::wcslen(ext);
        // The lower-casing above must come first, as the extensions here are lower case. One
        // extension goes at most, so a.dll.so becomes a.dll, and a name that is just .dll stays.
        if (name.size() > n && name.compare(name.size() - n, n, ext) == 0) {
            name.resize(name.size() - n);
            break;
        }
    }
    return name;
}

} // namespace

namespace platform {

HMODULE ModuleOfAddress(const void* address) {
    auto at = reinterpret_cast<uintptr_t>(address);
    for (const LoadedModule& module : Modules())
        if (at >= module.begin && at < module.end)
            return reinterpret_cast<HMODULE>(module.begin);
    return nullptr;
}

std::string ModulePath(HMODULE module) {
    std::vector<LoadedModule> modules = Modules();
    if (!module)
        return modules.empty() ? ExecutablePath() : modules.front().path;
    for (const LoadedModule& m : modules)
        if (reinterpret_cast<uintptr_t>(module) == m.begin)
            return m.path;
    return std::string();
}

} // namespace platform

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
    std::vector<LoadedModule> modules = Modules();
    if (!moduleName)
        return modules.empty() ? nullptr : reinterpret_cast<HMODULE>(modules.front().begin);
    std::wstring wanted = Stem(moduleName);
    for (const LoadedModule& m : modules)
        if (Stem(platform::FromUtf8(m.path)) == wanted)
            return reinterpret_cast<HMODULE>(m.begin);
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
    std::string path = platform::ModulePath(module);
    if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (!fileName || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::wstring wide = platform::FromUtf8(path);
    // The >= keeps room for the NUL: a path of 10 characters needs a size of 11. With size 10 the
    // caller gets 9 characters and the NUL, and 10 back.
    if (wide.size() >= size) {
        std::wmemcpy(fileName, wide.c_str(), size - 1);
        fileName[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::wmemcpy(fileName, wide.c_str(), wide.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(wide.size());
}
