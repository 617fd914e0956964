/*
 * Runs a service body either under the service manager or directly in a console. ServiceCommand
 * keeps the body and a stop event in globals and hands ServiceMain to the dispatcher. ServiceMain
 * registers the handler, starts the body, waits for the event and stops the body, while the
 * handler merely reports and sets the event. ConsoleCommand calls start and stop itself, waiting
 * in between for a byte that a signal handler writes to a pipe.
 */
#include "platform/service/Service.h"

#include "platform/base/LastError.h"
#include "platform/kernel/Sync.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace platform::service {

namespace {

// ServiceMain and the control handler get no context of ours: the one body of the
// process lives here.
const ServiceBody* g_body = nullptr;
SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
HANDLE g_stopEvent = nullptr;
SERVICE_STATUS g_status{};

// Stop and shutdown are accepted only in the running state, and the body's wait hint is sent only
// for pending states.
void Report(DWORD state, DWORD exitCode = 0) {
    g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_status.dwCurrentState = state;
    g_status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    g_status.dwWin32ExitCode = exitCode;
    g_status.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : g_body->pendingWaitHint;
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
    g_statusHandle = RegisterServiceCtrlHandlerExW(g_body->name, Handler, nullptr);
    if (!g_statusHandle)
        return;
    Report(SERVICE_START_PENDING);
    DWORD started = g_body->start();
    if (started != 0) {
        // A failed start reports its code with STOPPED, and the body's stop is not called.
        Report(SERVICE_STOPPED, started);
        return;
    }
    Report(SERVICE_RUNNING);
    WaitForSingleObject(g_stopEvent, INFINITE);
    g_body->stop();
    Report(SERVICE_STOPPED);
}

int g_stopPipe[2] = {-1, -1};

// Only writes a byte, because write is among the few calls allowed in a signal handler.
void OnStopSignal(int) {
    char b = 1;
    (void)!::write(g_stopPipe[1], &b, 1);
}

} // namespace

int ServiceCommand(const ServiceBody& body) {
    g_body = &body;
    // A manual-reset event stays set, so a stop that arrives before ServiceMain waits is not lost.
    g_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::wstring name = body.name;
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        DWORD error = GetLastError();
        std::fprintf(stderr, "%s: not started by the service manager (%lu); use -console to run it here\n",
                     body.program, (unsigned long)error);
        return ExitStatus(error);
    }
    return 0;
}

int ConsoleCommand(const ServiceBody& body) {
    // A handler, not a blocked mask: threads that libraries started before main must
    // not take the default action of the signal.
    if (::pipe(g_stopPipe) != 0)
        return 1;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    DWORD started = body.start();
    if (started != 0)
        return ExitStatus(started);
    std::printf("%s: serving\n", body.program);
    std::fflush(stdout);
    char b = 0;
    // The signal itself may interrupt the read; the retry then picks up the byte.
    while (::read(g_stopPipe[0], &b, 1) < 0 && errno == EINTR) {
    }
    body.stop();
    return 0;
}

} // namespace platform::service
