// A small service for the manager's tests.
//
//   service_peer [--exit N] [--no-shutdown]
//
// It reports RUNNING (accepting stop, pause/continue and shutdown), writes what it
// sees to <machine>/peer/<service>.txt ("args ...", "uid N", "control N"), and on
// STOP or SHUTDOWN reports STOPPED with exit code N (default 0). Run by hand it
// prints the dispatcher's error and exits 1.
#include "platform/base/LastError.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/service/Service.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {
// The dispatcher runs ServiceMain, which logs its arguments and uid, reports RUNNING and then
// sleeps on g_cv until Handler sets g_stop. Both report through the shared g_status, and both log
// through Note, whose file name comes from g_name, so ServiceMain sets that first. main parses the
// options before it starts the dispatcher, because g_exit and g_shutdown are read from then on.
std::mutex g_lock;
std::condition_variable g_cv;
bool g_stop = false;
DWORD g_exit = 0;
bool g_shutdown = true;
SERVICE_STATUS_HANDLE g_handle;
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
std::string g_name;

void Note(const std::string& line) {
    std::ofstream out(platform::EnsureMachineFolder("peer") + "/" + g_name + ".txt", std::ios::app);
    out << line << "\n";
}

void Report(DWORD state) {
    g_status.dwCurrentState = state;
    // While the start is pending no control is accepted. Every other state, STOPPED included, gets
    // the same mask.
    g_status.dwControlsAccepted = state == SERVICE_START_PENDING
                                      ? 0
                                      : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE |
                                            (g_shutdown ? SERVICE_ACCEPT_SHUTDOWN : 0);
    SetServiceStatus(g_handle, &g_status);
}

DWORD WINAPI Handler(DWORD control, DWORD, LPVOID, LPVOID) {
    Note("control " + std::to_string(control));
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
        // Reported before g_stop is set, so that STOP_PENDING cannot arrive after the STOPPED that
        // ServiceMain sends once it wakes.
        Report(SERVICE_STOP_PENDING);
        std::lock_guard<std::mutex> g(g_lock);
        g_stop = true;
        g_cv.notify_all();
        break;
    }
    case SERVICE_CONTROL_PAUSE:
        Report(SERVICE_PAUSED);
        break;
    case SERVICE_CONTROL_CONTINUE:
        Report(SERVICE_RUNNING);
        break;
    default:
        break;
    }
    return NO_ERROR;
}

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
    g_name = platform::ToUtf8(argv[0]);
    std::string args = "args";
    for (DWORD i = 0; i < argc; ++i)
        args += " " + platform::ToUtf8(argv[i]);
    Note(args);
    Note("uid " + std::to_string(getuid()));
    g_handle = RegisterServiceCtrlHandlerExW(argv[0], Handler, nullptr);
    if (!g_handle)
        return;
    Report(SERVICE_START_PENDING);
    Report(SERVICE_RUNNING);
    std::unique_lock<std::mutex> g(g_lock);
    // The predicate covers a stop that arrives between reporting RUNNING and this wait: g_stop is
    // already true, so the wait returns at once.
    g_cv.wait(g, [] { return g_stop; });
    g.unlock();
    // Must precede Report, which sends g_status as it stands.
    g_status.dwWin32ExitCode = g_exit;
    Report(SERVICE_STOPPED);
    Note("stopped");
}
} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--exit") && i + 1 < argc)
            g_exit = (DWORD)std::strtoul(argv[++i], nullptr, 10);
        if (!std::strcmp(argv[i], "--no-shutdown"))
            g_shutdown = false;
    }
    WCHAR name[] = L"";
    SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        std::printf("dispatcher failed %lu\n", (unsigned long)GetLastError());
        return 1;
    }
    return 0;
}
