// The service side: the control dispatcher, the control handler and status reports.
//
// The daemon starts a service process with STRATA_SCM_SERVICE (the name) and
// STRATA_SCM_TOKEN (a one-time secret) in its environment; the dispatcher presents
// the token on a connection that then carries controls in and status reports out.
#include "platform/base/LastError.h"
#include "platform/base/Text.h"
#include "platform/service/ScmProtocol.h"
#include "platform/service/Service.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <wctype.h>

using platform::service::detail::Message;

struct SERVICE_STATUS_HANDLE__ {
    uint32_t magic;
};

namespace {

// State of the one dispatcher in the process, shared by the thread that receives controls and the
// threads that report status. The lock also keeps acknowledgements and status reports from mixing
// on the connection. An fd of -1 means that no dispatcher is connected.
struct Dispatcher {
    std::mutex lock;
    std::condition_variable changed;
    int fd = -1;
    std::wstring name;
    LPHANDLER_FUNCTION handler = nullptr;
    LPHANDLER_FUNCTION_EX handlerEx = nullptr;
    LPVOID context = nullptr;
    bool stopped = false;
    DWORD accepted = 0; // the controls of the last status report
    bool mainReturned = false;
    // A pipe that wakes the dispatcher's poll when the service reports STOPPED, since the
    // connection itself may stay silent.
    int wake[2] = {-1, -1};
    SERVICE_STATUS_HANDLE__ handle{0x53534844};
};

Dispatcher& State() {
    static Dispatcher d;
    return d;
}

// Compares without regard to case, one character at a time.
bool SameName(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (towupper(a[i]) != towupper(b[i]))
            return false;
    return true;
}

// Copies the handler under the lock and calls it after the lock is released. A handler usually
// calls SetServiceStatus, which takes the same non-recursive mutex and would deadlock otherwise.
void RunHandler(DWORD control) {
    auto& d = State();
    LPHANDLER_FUNCTION h;
    LPHANDLER_FUNCTION_EX hx;
    LPVOID ctx;
    {
        std::lock_guard<std::mutex> g(d.lock);
        h = d.handler;
        hx = d.handlerEx;
        ctx = d.context;
    }
    if (hx)
        hx(control, 0, nullptr, ctx);
    else if (h)
        h(control);
}

} // namespace

// Connects to the daemon, runs the service's main function on its own thread and passes controls
// to the handler on the calling thread. It blocks until the service has stopped or the connection
// is lost.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
    if (!table || !table[0].lpServiceName || !table[0].lpServiceProc)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    const char* token = std::getenv("STRATA_SCM_TOKEN");
    const char* service = std::getenv("STRATA_SCM_SERVICE");
    auto& d = State();
    // Without both variables the process was not started by the daemon, and an fd already set
    // means a dispatcher is already at work.
    if (!token || !service || d.fd >= 0)
        return platform::FailWith(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    unsigned long error = 0;
    int fd = platform::service::detail::ConnectManager(false, &error);
    if (fd < 0)
        return platform::FailWith(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    Message answer;
    // The reply starts with "0" on success, followed by the start arguments.
    if (!platform::service::detail::SendMessage(fd, {"dispatch", token, service}) ||
        !platform::service::detail::ReceiveMessage(fd, &answer) || answer.empty() || answer[0] != "0") {
        close(fd);
        return platform::FailWith(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    }
    // The secret is for this process only, not for the programs it starts.
    unsetenv("STRATA_SCM_TOKEN");
    unsetenv("STRATA_SCM_SERVICE");
    if (pipe2(d.wake, O_CLOEXEC) != 0) {
        close(fd);
        return platform::FailWith(ERROR_NOT_ENOUGH_MEMORY);
    }
    {
        std::lock_guard<std::mutex> g(d.lock);
        d.fd = fd;
        d.name = platform::FromUtf8(service);
        d.stopped = false;
        d.accepted = 0;
        d.mainReturned = false;
    }
    // A process of its own runs the first entry of its table, whatever its name.
    std::vector<std::wstring> args = {d.name};
    for (size_t i = 1; i < answer.size(); ++i)
        args.push_back(platform::FromUtf8(answer[i]));
    LPSERVICE_MAIN_FUNCTIONW main = table[0].lpServiceProc;
    // The thread owns copies of the arguments. The lambda is mutable because the service's main
    // function takes pointers to writable text.
    std::thread serviceMain([main, args]() mutable {
        std::vector<LPWSTR> argv;
        for (auto& a : args)
            argv.push_back(&a[0]);
        main((DWORD)argv.size(), argv.data());
        auto& d = State();
        std::lock_guard<std::mutex> g(d.lock);
        d.mainReturned = true;
        d.changed.notify_all();
    });

    bool lost = false;
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {d.wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            lost = true;
            break;
        }
        {
            // Checked before the connection is read, so a STOPPED report ends the loop normally
            // even if the daemon closes the connection at the same moment.
            std::lock_guard<std::mutex> g(d.lock);
            if (d.stopped)
                break;
        }
        // A hang-up or an error also sets revents; the receive then fails and the connection
        // counts as lost.
        if (fds[0].revents) {
            Message m;
            if (!platform::service::detail::ReceiveMessage(fd, &m)) {
                lost = true;
                break;
            }
            if (m.size() == 2 && m[0] == "control") {
                // The handler runs to its end before the acknowledgement goes out, so a slow
                // handler delays both the answer and the next control.
                RunHandler((DWORD)std::strtoul(m[1].c_str(), nullptr, 10));
                std::lock_guard<std::mutex> g(d.lock);
                platform::service::detail::SendMessage(fd, {"ack"});
            }
        }
    }
    // ServiceMain finishes its work after reporting STOPPED (its last event, its
    // clean-up); the process ends only after that. Without the manager nobody can stop
    // the service any more, so it stops itself, with its whole ordered stop when it
    // takes one: returning with ServiceMain still at work would end the process under
    // it.
    bool finished = true;
    if (lost) {
        DWORD control = 0;
        {
            // Stop is preferred when the last report accepted both controls. With neither accepted
            // no handler is called, and only the wait below remains.
            std::lock_guard<std::mutex> g(d.lock);
            if (!d.stopped && (d.accepted & SERVICE_ACCEPT_STOP))
                control = SERVICE_CONTROL_STOP;
            else if (!d.stopped && (d.accepted & SERVICE_ACCEPT_SHUTDOWN))
                control = SERVICE_CONTROL_SHUTDOWN;
        }
        if (control)
            RunHandler(control);
        std::unique_lock<std::mutex> g(d.lock);
        // The predicate covers a main function that returned before the wait began. The limit of
        // 30 seconds applies only after a lost connection; a normal stop joins without one.
        finished = d.changed.wait_for(g, std::chrono::seconds(30), [&] { return d.mainReturned; });
    }
    // A thread object must be joined or detached before it is destroyed, or the program is
    // terminated.
    if (finished)
        serviceMain.join();
    else
        serviceMain.detach();
    {
        // Setting fd to -1 under the lock makes a late status report fail with
        // ERROR_INVALID_HANDLE and keeps it from writing to a closed descriptor.
        std::lock_guard<std::mutex> g(d.lock);
        close(d.fd);
        d.fd = -1;
        close(d.wake[0]);
        close(d.wake[1]);
        d.wake[0] = d.wake[1] = -1;
    }
    if (!finished)
        return platform::FailWith(ERROR_BROKEN_PIPE);
    return TRUE;
}

// Works only while the dispatcher is connected and only for the name the daemon gave. A later
// registration replaces the earlier handler, and the returned handle is the same one each time.
static SERVICE_STATUS_HANDLE Register(LPCWSTR serviceName, LPHANDLER_FUNCTION handler,
                                      LPHANDLER_FUNCTION_EX ex, LPVOID context) {
    auto& d = State();
    std::lock_guard<std::mutex> g(d.lock);
    if (d.fd < 0 || !serviceName || !SameName(serviceName, d.name)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    if (!handler && !ex) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    d.handler = handler;
    d.handlerEx = ex;
    d.context = context;
    return &d.handle;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR serviceName, LPHANDLER_FUNCTION handler) {
    return Register(serviceName, handler, nullptr, nullptr);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR serviceName, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context) {
    return Register(serviceName, nullptr, handler, context);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
    auto& d = State();
    // The handle is recognised by its address, as there is just one in the process.
    if (handle != &d.handle)
        return platform::FailWith(ERROR_INVALID_HANDLE);
    if (!status || status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED)
        return platform::FailWith(ERROR_INVALID_DATA);
    std::lock_guard<std::mutex> g(d.lock);
    if (d.fd < 0)
        return platform::FailWith(ERROR_INVALID_HANDLE);
    auto n = [](DWORD v) { return std::to_string(v); };
    // Remembered so that the dispatcher knows which control it may deliver itself if the manager
    // disappears.
    d.accepted = status->dwControlsAccepted;
    bool ok = platform::service::detail::SendMessage(
        d.fd, {"status", n(status->dwServiceType), n(status->dwCurrentState), n(status->dwControlsAccepted),
               n(status->dwWin32ExitCode), n(status->dwServiceSpecificExitCode), n(status->dwCheckPoint),
               n(status->dwWaitHint)});
    // Done even when the send failed, so the dispatcher's loop ends in that case too. The flag is
    // set before the byte is written, so the woken loop finds it.
    if (status->dwCurrentState == SERVICE_STOPPED) {
        d.stopped = true;
        char c = 1;
        if (write(d.wake[1], &c, 1) < 0) {
        }
    }
    return ok ? TRUE : platform::FailWith(ERROR_BROKEN_PIPE);
}
