// kvengine: the stand-in scanning engine service.
//
//   kvengine                 runs as the service (started by the service manager)
//   kvengine -install [-account NAME] [-auto]   registers the service
//   kvengine -uninstall      removes it
//   kvengine -console        serves in the foreground until SIGINT or SIGTERM
//
// Exit status: 0, or the low byte of the failing code (1 when that byte is 0).
#include "standins/engine/EngineServer.h"
#include "standins/engine/EngineSettings.h"

#include "platform/base/LastError.h"
#include "platform/base/Text.h"
#include "platform/kernel/Sync.h"
#include "platform/service/Service.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>

// The RPC runtime's connection threads keep per-thread OpenSSL random state; one that
// is still finishing a connection when the process ends is reported by the leak
// checker of sanitizer builds. That state is OpenSSL's, not ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libcrypto.so\n";
}

namespace {

SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
HANDLE g_stopEvent = nullptr;
SERVICE_STATUS g_status{};

void Report(DWORD state, DWORD exitCode = 0) {
    g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_status.dwCurrentState = state;
    g_status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    g_status.dwWin32ExitCode = exitCode;
    g_status.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 10000;
    SetServiceStatus(g_statusHandle, &g_status);
}

DWORD WINAPI Handler(DWORD control, DWORD, LPVOID, LPVOID) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        Report(SERVICE_STOP_PENDING);
        SetEvent(g_stopEvent);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
    g_statusHandle = RegisterServiceCtrlHandlerExW(kvengine::kServiceName, Handler, nullptr);
    if (!g_statusHandle)
        return;
    Report(SERVICE_START_PENDING);
    std::string error;
    long s = kvengine::StartEngine(&error);
    if (s != 0) {
        std::fprintf(stderr, "kvengine: %s\n", error.c_str());
        Report(SERVICE_STOPPED, DWORD(s));
        return;
    }
    Report(SERVICE_RUNNING);
    WaitForSingleObject(g_stopEvent, INFINITE);
    kvengine::StopEngine();
    Report(SERVICE_STOPPED);
}

int Install(const std::wstring& account, bool autoStart) {
    return platform::service::InstallCommand("kvengine", kvengine::kServiceName, L"Kyrix scanning engine",
                                             autoStart, account);
}

int Uninstall() {
    return platform::service::UninstallCommand("kvengine", kvengine::kServiceName);
}

int g_stopPipe[2] = {-1, -1};

void OnStopSignal(int) {
    char b = 1;
    (void)!::write(g_stopPipe[1], &b, 1);
}

int Console() {
    // A handler, not a blocked mask: threads that libraries started before main must
    // not take the default action of the signal.
    if (::pipe(g_stopPipe) != 0)
        return 1;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::string error;
    long s = kvengine::StartEngine(&error);
    if (s != 0) {
        std::fprintf(stderr, "kvengine: %s\n", error.c_str());
        return platform::service::ExitStatus(DWORD(s));
    }
    std::printf("kvengine: serving\n");
    std::fflush(stdout);
    char b = 0;
    while (::read(g_stopPipe[0], &b, 1) < 0 && errno == EINTR) {
    }
    kvengine::StopEngine();
    return 0;
}

int Usage() {
    std::fprintf(stderr, "usage: kvengine [-install [-account NAME] [-auto] | -uninstall | -console]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string action;
    std::wstring account;
    bool autoStart = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-install" || a == "-uninstall" || a == "-console")
            action = a;
        else if (a == "-account" && i + 1 < argc)
            account = platform::FromUtf8(argv[++i]);
        else if (a == "-auto")
            autoStart = true;
        else
            return Usage();
    }
    if (action == "-install")
        return Install(account, autoStart);
    if (action == "-uninstall")
        return Uninstall();
    if (action == "-console")
        return Console();

    g_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    static WCHAR name[] = L"kvengine";
    SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        DWORD error = GetLastError();
        std::fprintf(stderr,
                     "kvengine: not started by the service manager (%lu); use -console to run it here\n",
                     (unsigned long)error);
        return platform::service::ExitStatus(error);
    }
    return 0;
}
