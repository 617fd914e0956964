// A stand-in for the main service in the restart handshake.
//
//   watchdog_peer [--memory MB]
//
// Run as a service it touches MB megabytes of private memory (default 8), reports
// RUNNING and signals the start event. On STOP it signals the stop event and, when
// that worked, waits (bounded) for the continue event, then reports STOPPED. It notes
// each step in <machine>/peer/watchdog_peer.txt ("started <pid>", "continued",
// "no watchdog", "continue missed").
#include "Common/Helpers/NamedObjects.h"
#include "platform/base/LastError.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/base/Time.h"
#include "platform/kernel/Sync.h"
#include "platform/kernel/Thread.h"
#include "platform/service/Service.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {
HANDLE g_stop = nullptr;
SERVICE_STATUS_HANDLE g_handle;
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
size_t g_memoryMb = 8;

void Note(const std::string& line) {
    std::ofstream out(platform::EnsureMachineFolder("peer") + "/watchdog_peer.txt", std::ios::app);
    out << line << "\n";
}

void Report(DWORD state) {
    g_status.dwCurrentState = state;
    g_status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    SetServiceStatus(g_handle, &g_status);
}

BOOL Signal(LPCWSTR name) {
    HANDLE event = OpenEventW(EVENT_ALL_ACCESS, FALSE, name);
    BOOL result = event ? SetEvent(event) : FALSE;
    Sleep(0);
    if (event)
        CloseHandle(event);
    return result;
}

DWORD WINAPI Handler(DWORD control, DWORD, LPVOID, LPVOID) {
    if (control == SERVICE_CONTROL_STOP) {
        Report(SERVICE_STOP_PENDING);
        SetEvent(g_stop);
    }
    return NO_ERROR;
}

void WINAPI ServiceMain(DWORD, LPWSTR* argv) {
    g_handle = RegisterServiceCtrlHandlerExW(argv[0], Handler, nullptr);
    if (!g_handle)
        return;
    std::vector<char> memory(g_memoryMb << 20, 1);
    Report(SERVICE_START_PENDING);
    Report(SERVICE_RUNNING);
    Note("started " + std::to_string(GetCurrentProcessId()));
    Signal(KRXNamedObjects::kMainServiceStartEvent);
    WaitForSingleObject(g_stop, INFINITE);
    if (Signal(KRXNamedObjects::kMainServiceStopEvent)) {
        HANDLE cont = OpenEventW(SYNCHRONIZE, FALSE, KRXNamedObjects::kContinueEvent);
        DWORD r = cont ? WaitForSingleObject(cont, 60000) : WAIT_FAILED;
        Note(r == WAIT_OBJECT_0 ? "continued" : "continue missed");
        if (cont)
            CloseHandle(cont);
    } else {
        Note("no watchdog");
    }
    Report(SERVICE_STOPPED);
}
} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (!std::strcmp(argv[i], "--memory"))
            g_memoryMb = std::strtoul(argv[++i], nullptr, 10);
    g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WCHAR name[] = L"";
    SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        std::printf("dispatcher failed %lu\n", (unsigned long)GetLastError());
        return 1;
    }
    return 0;
}
