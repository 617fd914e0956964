/*
 * Registers the running executable as a service and removes it again, for a program that offers
 * this from its command line. Both commands follow one path: open the service manager, do one
 * operation, close the handles, and then print the outcome. The operation's error code is saved
 * before the handles are closed and becomes the process exit status through ExitStatus. Nothing is
 * shared between calls, so the commands can run in any order.
 */
#include "platform/service/Service.h"

#include "platform/base/LastError.h"
#include "platform/base/Text.h"

#include <cstdio>
#include <unistd.h>

namespace platform::service {

namespace {

// readlink does not terminate the path, so its length bounds the string; an error or empty result
// gives the caller's fallback.
std::wstring ThisProgram(const char* fallback) {
    char path[4096] = {};
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return platform::FromUtf8(n > 0 ? std::string(path, size_t(n)) : std::string(fallback));
}

} // namespace

// A process exit status keeps eight bits, so an error whose low byte is zero would look like
// success: 1073 gives 49, 1280 gives 1.
int ExitStatus(DWORD code) {
    if (code == 0)
        return 0;
    int low = int(code & 0xFF);
    return low ? low : 1;
}

int InstallCommand(const char* program, const wchar_t* name, const wchar_t* displayName, bool autoStart,
                   const std::wstring& account) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    if (!manager) {
        DWORD error = GetLastError();
        std::fprintf(stderr, "%s: cannot open the service manager (%lu)\n", program, (unsigned long)error);
        return ExitStatus(error);
    }
    // The quotes keep a path with spaces together as one argument when the stored command line is
    // split.
    std::wstring command = L"\"" + ThisProgram(program) + L"\"";
    SC_HANDLE service = CreateServiceW(
        manager, name, displayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
        autoStart ? SERVICE_AUTO_START : SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr,
        nullptr, nullptr, account.empty() ? nullptr : account.c_str(), nullptr);
    DWORD error = service ? 0 : GetLastError();
    if (service)
        CloseServiceHandle(service);
    CloseServiceHandle(manager);
    if (error) {
        std::fprintf(stderr, "%s: cannot create the service (%lu)\n", program, (unsigned long)error);
        return ExitStatus(error);
    }
    std::printf("%s: service installed\n", program);
    return 0;
}

int UninstallCommand(const char* program, const wchar_t* name) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) {
        DWORD error = GetLastError();
        std::fprintf(stderr, "%s: cannot open the service manager (%lu)\n", program, (unsigned long)error);
        return ExitStatus(error);
    }
    SC_HANDLE service = OpenServiceW(manager, name, SERVICE_ALL_ACCESS);
    DWORD error = 0;
    // When the open fails, DeleteService is skipped and the error is that of the open.
    if (!service || !DeleteService(service))
        error = GetLastError();
    if (service)
        CloseServiceHandle(service);
    CloseServiceHandle(manager);
    if (error) {
        std::fprintf(stderr, "%s: cannot delete the service (%lu)\n", program, (unsigned long)error);
        return ExitStatus(error);
    }
    std::printf("%s: service removed\n", program);
    return 0;
}

} // namespace platform::service
