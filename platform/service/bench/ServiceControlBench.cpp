// Service-manager round trips: a status query (one request to the daemon) and an
// interrogate control (daemon, service handler and back), against a plain Unix-socket
// connect, request and answer to an echo thread, measured in the same run.
#include "platform/base/Text.h"
#include "platform/service/Service.h"
#include "testsupport/TestMachine.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

// Client and echo server both loop this many times; the counts must match for server.join() to
// return.
constexpr int kRounds = 2000;

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The reference: one connection per request, as the manager's clients make them.
double EchoSeconds(const std::string& path) {
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // Listening starts before the server thread and the clock, so early connections queue instead
    // of failing.
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 64) != 0)
        return -1;
    std::thread server([listener] {
        for (int i = 0; i < kRounds; ++i) {
            int fd = accept(listener, nullptr, nullptr);
            char buf[64];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0 && write(fd, buf, (size_t)n) < 0) {
            }
            close(fd);
        }
    });
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // The 12 bytes sent are exactly "status Bench" without its terminator. The read then waits
        // for the echo, so each round covers connect, request and answer.
        char buf[64] = "status Bench";
        if (write(fd, buf, 12) < 0 || read(fd, buf, sizeof buf) < 0) {
        }
        close(fd);
    }
    double s = Seconds(start);
    server.join();
    close(listener);
    return s;
}

} // namespace

// Brings up a test machine with its own service manager and one running service, times the three
// kinds of round trip one after the other, then stops the manager before printing.
int main() {
    testsupport::TestMachine machine;
    if (platform::service::EnsureServiceManager() != 0)
        return 1;
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    std::wstring image = platform::FromUtf8("\"" + testsupport::BinPath("service_peer") + "\"");
    SC_HANDLE s = CreateServiceW(scm, L"Bench", L"Bench", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr,
                                 nullptr, nullptr, nullptr);
    // Interrogate needs a service that is running and connected; otherwise the manager refuses at
    // once and the loop would time refusals. The wait allows 30 seconds.
    if (!s || !StartServiceW(s, 0, nullptr) ||
        platform::service::WaitForServiceState(L"Bench", SERVICE_RUNNING, 30000) != 0) {
        platform::service::StopServiceManager();
        return 1;
    }
    SERVICE_STATUS st;
    auto start = std::chrono::steady_clock::now();
    // The same open handle serves all rounds, so opening the service is not part of the figure.
    for (int i = 0; i < kRounds; ++i)
        QueryServiceStatus(s, &st);
    double query = Seconds(start);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i)
        ControlService(s, SERVICE_CONTROL_INTERROGATE, &st);
    double interrogate = Seconds(start);
    double echo = EchoSeconds(machine.path("echo.sock"));
    CloseServiceHandle(s);
    CloseServiceHandle(scm);
    // The manager stops while the machine object still exists, since that is destroyed when main
    // returns.
    platform::service::StopServiceManager();

    // Total seconds to microseconds per round: 0.1 s over 2000 rounds is 50 us.
    auto us = [](double seconds) { return seconds * 1e6 / kRounds; };
    std::printf("Service-manager round trips (%d each)\n", kRounds);
    std::printf("%-36s %12s %12s\n", "road", "each (us)", "vs echo");
    // Totals can be divided directly because every loop runs the same number of rounds.
    std::printf("%-36s %12.1f %12.2f\n", "QueryServiceStatus", us(query), query / echo);
    std::printf("%-36s %12.1f %12.2f\n", "ControlService(INTERROGATE)", us(interrogate), interrogate / echo);
    std::printf("%-36s %12.1f %12.2f\n", "unix socket connect+echo", us(echo), 1.0);
    return 0;
}
