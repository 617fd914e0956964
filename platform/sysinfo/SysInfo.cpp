/*
 * Answers the Windows version and system-information calls on Linux from a settings text and from
 * sysconf. ReadSettings turns the text into a map from name to value, Number and Text look a name
 * up there with a default, and GetVersionExW and Fill copy the results into the caller's
 * structure. A file that cannot be opened gives an empty map, so the defaults apply. No settings
 * are kept between calls, so two calls may see different ones.
 */
#include "platform/sysinfo/SysInfo.h"

#include "platform/base/LastError.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"

#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

namespace {

using Settings = std::map<std::string, std::string>;

std::string Trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r");
    // Text of blanks alone has no first character to keep; returning here keeps npos out of the
    // substr arithmetic.
    if (begin == std::string::npos)
        return std::string();
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

Settings ReadSettings() {
    Settings settings;
    std::ifstream in(platform::WindowsSettingsPath());
    std::string line;
    while (std::getline(in, line)) {
        std::string trimmed = Trim(line);
        if (trimmed.empty() || trimmed[0] == '#')
            continue;
        // The first '=' splits the line, so "A=b=c" has the name "A" and the value "b=c".
        size_t eq = trimmed.find('=');
        if (eq == std::string::npos)
            continue;
        // Values stay as written (a service-pack text may start with a blank); only the
        // line end goes. Numbers are trimmed where they are read.
        std::string value = line.substr(line.find('=') + 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
            value.pop_back();
        // The name is trimmed but the value is not: "MinorVersion = 2" stores " 2" under
        // "MinorVersion". A name given twice keeps its last value.
        settings[Trim(trimmed.substr(0, eq))] = value;
    }
    return settings;
}

DWORD NativeArchitecture() {
#if defined(__x86_64__)
    return PROCESSOR_ARCHITECTURE_AMD64;
#elif defined(__aarch64__)
    return PROCESSOR_ARCHITECTURE_ARM64;
#elif defined(__i386__)
    return PROCESSOR_ARCHITECTURE_INTEL;
#else
    return PROCESSOR_ARCHITECTURE_UNKNOWN;
#endif
}

// A number of the settings, or the default when missing or not a number.
DWORD Number(const Settings& settings, const char* name, DWORD fallback) {
    auto found = settings.find(name);
    std::string text = found == settings.end() ? std::string() : Trim(found->second);
    if (text.empty())
        return fallback;
    char* end = nullptr;
    // Base 0 lets the prefix choose: "0x110" is 272, "7601" is decimal and a leading 0 means
    // octal.
    unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    // Leftover characters, as in "6x", give the default. So does "-1", which wraps to a huge
    // value, and an overflow, which strtoull reports as its largest number.
    if (!end || *end != 0 || value > 0xFFFFFFFFull)
        return fallback;
    return static_cast<DWORD>(value);
}

// Unlike Number, a name that is present but empty counts: "CSDVersion=" gives an empty text, not
// the default.
std::string Text(const Settings& settings, const char* name, const char* fallback) {
    auto found = settings.find(name);
    return found == settings.end() ? fallback : found->second;
}

void Fill(LPSYSTEM_INFO info) {
    Settings settings = ReadSettings();
    *info = SYSTEM_INFO{};
    info->wProcessorArchitecture =
        static_cast<WORD>(Number(settings, "ProcessorArchitecture", NativeArchitecture()));
    // sysconf gives -1 on failure, so a value that is not positive is replaced before the cast to
    // unsigned.
    long page = sysconf(_SC_PAGESIZE);
    info->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096;
    info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
    info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x7FFFFFFEFFFFull);
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    info->dwNumberOfProcessors = processors > 0 ? static_cast<DWORD>(processors) : 1;
    // One bit per processor: 4 give (1 << 4) - 1 = 15. A shift by 64 is undefined for a 64-bit
    // type, hence the separate case.
    info->dwActiveProcessorMask =
        info->dwNumberOfProcessors >= 64 ? ~DWORD_PTR(0) : ((DWORD_PTR(1) << info->dwNumberOfProcessors) - 1);
    // Follows the architecture chosen above, so a settings override changes this field too.
    info->dwProcessorType = info->wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ? 8664 : 0;
    info->dwAllocationGranularity = 65536;
    info->wProcessorLevel = 6;
}

} // namespace

namespace platform {
std::string WindowsSettingsPath() {
    return MachinePath("system/windows.conf");
}
} // namespace platform

BOOL GetVersionExW(LPOSVERSIONINFOW versionInfo) {
    if (!versionInfo)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    // The size field tells which structure the caller holds. Both begin with the same members, so
    // the basic pointer serves for the common part.
    bool extended = versionInfo->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW);
    if (!extended && versionInfo->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW))
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    Settings settings = ReadSettings();
    std::string accepted = Text(settings, "VersionInfo", "extended");
    if (accepted == "none" || (extended && accepted == "basic"))
        return platform::FailWith(ERROR_INVALID_PARAMETER);

    versionInfo->dwMajorVersion = Number(settings, "MajorVersion", 6);
    versionInfo->dwMinorVersion = Number(settings, "MinorVersion", 1);
    versionInfo->dwBuildNumber = Number(settings, "BuildNumber", 7601);
    versionInfo->dwPlatformId = Number(settings, "PlatformId", VER_PLATFORM_WIN32_NT);
    std::wstring csd = platform::FromUtf8(Text(settings, "CSDVersion", "Service Pack 1"));
    // Leaves room for the terminating zero in the 128 characters.
    if (csd.size() > 127)
        csd.resize(127);
    // Clearing the whole array first removes the caller's old text and terminates the new one.
    std::wmemset(versionInfo->szCSDVersion, 0, 128);
    std::wmemcpy(versionInfo->szCSDVersion, csd.c_str(), csd.size());
    // These members lie beyond the basic structure; writing them for a caller of the smaller size
    // would overrun its memory.
    if (extended) {
        auto* ex = reinterpret_cast<LPOSVERSIONINFOEXW>(versionInfo);
        ex->wServicePackMajor = static_cast<WORD>(Number(settings, "ServicePackMajor", 1));
        ex->wServicePackMinor = static_cast<WORD>(Number(settings, "ServicePackMinor", 0));
        ex->wSuiteMask =
            static_cast<WORD>(Number(settings, "SuiteMask", VER_SUITE_TERMINAL | VER_SUITE_SINGLEUSERTS));
        ex->wProductType = static_cast<BYTE>(Number(settings, "ProductType", VER_NT_SERVER));
        ex->wReserved = 0;
    }
    return TRUE;
}

void GetSystemInfo(LPSYSTEM_INFO systemInfo) {
    if (systemInfo)
        Fill(systemInfo);
}

void GetNativeSystemInfo(LPSYSTEM_INFO systemInfo) {
    if (systemInfo)
        Fill(systemInfo);
}

int GetSystemMetrics(int index) {
    if (index == SM_SERVERR2)
        return static_cast<int>(Number(ReadSettings(), "ServerR2", 0));
    return 0;
}

BOOL IsWow64Process(HANDLE, PBOOL wow64Process) {
    if (!wow64Process)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    *wow64Process = FALSE;
    return TRUE;
}
