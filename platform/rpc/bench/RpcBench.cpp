// Round trips of the RPC runtime: an empty call, and a call carrying a 75 KB string and a
// 20-entry property array, in process over a Unix socket, across processes over a Unix
// socket and over TLS; each against a raw socket echo of the same bytes in this run.
//   platform_rpc_bench            runs the table
//   platform_rpc_bench serve EP   (internal) the server process
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/rpc/Ndr.h"
#include "platform/rpc/Rpc.h"
#include "testsupport/TestMachine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

// Times calls through the RPC runtime and raw socket echoes with the same loop, so each printed
// ratio compares like with like. The program first becomes its own server on a Unix and a loopback
// TCP endpoint, then calls itself, then a spawned copy of itself, and last the TLS endpoint if an
// account can be made. Endpoints and interface are set up before any binding is used. The child is
// driven through two pipes: its "ready" line says that calls may start, and closing its stdin ends
// it.
extern char** environ;
using namespace platform::rpc;
using Clock = std::chrono::steady_clock;

namespace {

// Reads no arguments and writes no results, so what remains is the cost of the round trip itself.
void Empty(ServerCall&, NdrDecoder&, NdrEncoder&) {}

// Reads the payload and sends it back, as a settings call would.
void Payload(ServerCall&, NdrDecoder& in, NdrEncoder& out) {
    // The reads here must keep the order of the writes in MakePayload: the byte array, the count,
    // then a string and two integers for each entry.
    std::vector<uint8_t> blob = in.GetByteArray();
    uint32_t n = in.GetConformance(12);
    out.PutByteArray(blob.data(), uint32_t(blob.size()));
    // The count goes out before the entries, which gives the reply the same layout as the request.
    out.PutConformance(n);
    for (uint32_t i = 0; i < n; ++i) {
        std::wstring name = in.GetWideString();
        uint32_t vt = in.GetU32();
        uint32_t value = in.GetU32();
        out.PutWideString(name);
        out.PutU32(vt);
        out.PutU32(value);
    }
}

// The position in this array is the opnum: main passes 0 for Empty and 1 for Payload, so
// reordering the entries changes what is measured.
const RpcRoutine kRoutines[] = {Empty, Payload};
// Server and client use this one spec, as does the spawned copy, so both ends agree on the
// interface. The 2 is the length of kRoutines and has to change with it.
const RPC_INTERFACE_SPEC kBenchSpec = {
    {{0x6A1F0C55, 0x2B7E, 0x4C19, {0x8D, 0x33, 0x0F, 0x5E, 0x77, 0x21, 0xA4, 0x90}}, {1, 0}},
    2,
    kRoutines,
    0,
    nullptr};

std::vector<uint8_t> MakePayload() {
    NdrEncoder e;
    // 75 * 1024 is 76800 bytes, filled below with 0 to 255 over and over.
    std::vector<uint8_t> blob(75 * 1024);
    for (size_t i = 0; i < blob.size(); ++i)
        blob[i] = uint8_t(i);
    e.PutByteArray(blob.data(), uint32_t(blob.size()));
    e.PutConformance(20);
    for (int i = 0; i < 20; ++i) {
        e.PutWideString(L"Property" + std::to_wstring(i));
        e.PutU32(3); // VT_I4
        e.PutU32(uint32_t(i * 1000));
    }
    return std::move(e.Bytes());
}

// Both figures stay zero when a round trip fails, which Row prints as zeros instead of a
// misleading rate.
struct Figures {
    double perSecond = 0;
    double microseconds = 0;
};

// Runs 20 untimed trips first so that connecting and first-use costs stay out of the figures. One
// failed timed trip discards the whole measurement. As an example, 7000 trips in 0.7 s give 10000
// per second and 100 microseconds each.
Figures Measure(const std::function<bool()>& roundTrip) {
    for (int i = 0; i < 20; ++i)
        roundTrip();
    auto start = Clock::now();
    long n = 0;
    while (Clock::now() - start < std::chrono::milliseconds(700)) {
        if (!roundTrip())
            return {};
        ++n;
    }
    // The clock is read again because the last trip ends after the 700 ms mark; dividing by a flat
    // 0.7 would overstate the rate.
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {n / seconds, seconds * 1e6 / double(n)};
}

// A raw echo of length-prefixed messages on a connected socket.
void EchoServe(int fd) {
    std::vector<uint8_t> buffer;
    for (;;) {
        // The length travels in host byte order, which is enough because both ends are in this
        // process.
        uint32_t len;
        // A short count means that the peer has shut down or failed; this is how the thread comes
        // to its end.
        if (::recv(fd, &len, 4, MSG_WAITALL) != 4)
            break;
        buffer.resize(len);
        if (len && ::recv(fd, buffer.data(), len, MSG_WAITALL) != ssize_t(len))
            break;
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would end the
        // whole benchmark.
        if (::send(fd, &len, 4, MSG_NOSIGNAL) != 4 ||
            (len && ::send(fd, buffer.data(), len, MSG_NOSIGNAL) != ssize_t(len)))
            break;
    }
    ::close(fd);
}

// The caller keeps back between trips, so its storage is reused. Only the lengths are checked, not
// the echoed contents.
bool EchoRoundTrip(int fd, const std::vector<uint8_t>& bytes, std::vector<uint8_t>& back) {
    uint32_t len = uint32_t(bytes.size());
    if (::send(fd, &len, 4, MSG_NOSIGNAL) != 4 ||
        (len && ::send(fd, bytes.data(), len, MSG_NOSIGNAL) != ssize_t(len)))
        return false;
    if (::recv(fd, &len, 4, MSG_WAITALL) != 4)
        return false;
    back.resize(len);
    return !len || ::recv(fd, back.data(), len, MSG_WAITALL) == ssize_t(len);
}

Figures RawEcho(bool tcp, const std::vector<uint8_t>& bytes) {
    int pair[2];
    if (!tcp) {
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    } else {
        int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zero-initialised, so the port is 0 and the kernel picks a free one; getsockname below
        // writes it back for connect.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 1);
        socklen_t len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        // One thread can connect and then accept, because the kernel completes the connection in
        // the listen backlog.
        pair[0] = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(pair[0], reinterpret_cast<sockaddr*>(&a), sizeof a);
        pair[1] = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        // Length and body are sent separately, and Nagle's algorithm could hold the second send
        // back until an acknowledgement and spoil the baseline.
        int one = 1;
        ::setsockopt(pair[0], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(pair[1], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // The thread owns pair[1] and closes it; this function closes pair[0].
    std::thread server(EchoServe, pair[1]);
    std::vector<uint8_t> back;
    Figures f = Measure([&] { return EchoRoundTrip(pair[0], bytes, back); });
    ::shutdown(pair[0], SHUT_RDWR);
    ::close(pair[0]);
    // The shutdown above must come first: EchoServe sits in recv until it sees the end of the
    // stream.
    server.join();
    return f;
}

Figures RpcRoundTrips(RPC_BINDING_HANDLE h, unsigned opnum, const std::vector<uint8_t>& in) {
    std::vector<uint8_t> out;
    return Measure([&] { return ClientCall(h, &kBenchSpec, opnum, in, &out) == RPC_S_OK; });
}

void Row(const char* road, const char* call, const Figures& rpc, const Figures& raw) {
    // The last column is the RPC rate over the raw rate, so 0.50 means half as many trips; a
    // failed baseline prints 0.00 instead of dividing by zero.
    std::printf("%-22s %-10s %12.0f %10.1f %12.0f %10.1f %8.2f\n", road, call, rpc.perSecond,
                rpc.microseconds, raw.perSecond, raw.microseconds,
                raw.perSecond > 0 ? rpc.perSecond / raw.perSecond : 0.0);
}

// A Linux account for the TLS road (root only), checked by pam_unix.
struct Account {
    // An empty user means that Make stopped at the root check, and the destructor then has nothing
    // to delete.
    std::string user, password;
    bool Make() {
        if (::geteuid() != 0)
            return false;
        // At most eight digits follow the prefix, so the name has no more than 12 characters.
        user = "rpcb" + std::to_string(std::random_device{}() % 100000000);
        password = "Pw-" + std::to_string(std::random_device{}());
        if (testsupport::RunCommand("useradd -M -N -s /usr/sbin/nologin " + user + " 2>&1") != 0)
            return false;
        if (testsupport::RunCommand("echo '" + user + ":" + password + "' | chpasswd 2>&1") != 0)
            return false;
        std::string folder = platform::EnsureMachineFolder("pam");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // SetPamService points at it.
        std::ofstream(folder + "/strata-bench")
            << "auth required pam_unix.so nodelay\naccount required pam_unix.so\n";
        SetPamService("strata-bench", folder);
        return true;
    }
    ~Account() {
        if (!user.empty())
            testsupport::RunCommand("userdel " + user + " 2>&1");
    }
};

int Serve(const char* endpoint) {
    std::wstring ep = platform::FromUtf8(endpoint);
    if (RpcServerUseProtseqEpW(const_cast<RPC_WSTR>(L"ncalrpc"), 20, ep.data(), nullptr) != RPC_S_OK ||
        RpcServerRegisterIf(const_cast<RPC_INTERFACE_SPEC*>(&kBenchSpec), nullptr, nullptr) != RPC_S_OK ||
        RpcServerListen(1, 20, 1) != RPC_S_OK)
        return 1;
    std::printf("ready\n");
    // Stdout is a pipe here and therefore buffered; without the flush the parent would go on
    // waiting for the line.
    std::fflush(stdout);
    char c;
    // Blocks until the parent closes its end of the pipe; any bytes that arrive are ignored.
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}

// The caller gives the handle back with RpcBindingFree.
RPC_BINDING_HANDLE Bind(const std::wstring& text) {
    RPC_BINDING_HANDLE h = nullptr;
    RpcBindingFromStringBindingW(const_cast<RPC_WSTR>(text.c_str()), &h);
    return h;
}

} // namespace

int main(int argc, char** argv) {
    // Comes before all else so that the child neither builds a TestMachine nor opens the parent's
    // endpoints.
    if (argc == 3 && std::string(argv[1]) == "serve")
        return Serve(argv[2]);
    testsupport::TestMachine machine;
    std::vector<uint8_t> empty, payload = MakePayload();

    RpcServerUseProtseqEpW(const_cast<RPC_WSTR>(L"ncalrpc"), 20, const_cast<RPC_WSTR>(L"bench"), nullptr);
    RpcServerUseProtseqEpW(const_cast<RPC_WSTR>(L"ncacn_ip_tcp"), 20, const_cast<RPC_WSTR>(L"127.0.0.1:0"),
                           nullptr);
    RpcServerRegisterIf(const_cast<RPC_INTERFACE_SPEC*>(&kBenchSpec), nullptr, nullptr);
    RpcServerListen(1, 20, 1);
    std::wstring tcpPort;
    // Port 0 was requested above, so the real one is read back here; 13 is the length of the
    // prefix "ncacn_ip_tcp:".
    for (const auto& ep : ServerEndpoints())
        if (ep.rfind(L"ncacn_ip_tcp:", 0) == 0)
            tcpPort = ep.substr(13);

    std::printf("%-22s %-10s %12s %10s %12s %10s %8s\n", "road", "call", "rpc/s", "rpc us", "raw/s", "raw us",
                "ratio");
    // Measured once and used for both Unix roads, since each of them runs over a Unix socket.
    Figures rawUnixEmpty = RawEcho(false, std::vector<uint8_t>(24));
    Figures rawUnixPayload = RawEcho(false, payload);

    RPC_BINDING_HANDLE local = Bind(L"ncalrpc:[bench]");
    Row("in process, unix", "empty", RpcRoundTrips(local, 0, empty), rawUnixEmpty);
    Row("in process, unix", "payload", RpcRoundTrips(local, 1, payload), rawUnixPayload);
    RpcBindingFree(&local);

    // Across processes: this program again, serving on its own endpoint.
    int toChild[2], fromChild[2];
    if (::pipe(toChild) == 0 && ::pipe(fromChild) == 0) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        posix_spawn_file_actions_addclose(&actions, toChild[1]); // else the child never sees its stdin close
        posix_spawn_file_actions_addclose(&actions, fromChild[0]);
        char serve[] = "serve", ep[] = "benchpeer";
        char* args[] = {argv[0], serve, ep, nullptr};
        pid_t pid = -1;
        if (::posix_spawn(&pid, argv[0], &actions, nullptr, args, environ) == 0) {
            ::close(toChild[0]);
            ::close(fromChild[1]);
            char c = 0;
            std::string line;
            // Also stops at end of file if the child exits early, because the parent has closed
            // its own copy of the write end; line then differs from "ready" and the rows are left
            // out.
            while (::read(fromChild[0], &c, 1) == 1 && c != '\n')
                line += c;
            if (line == "ready") {
                RPC_BINDING_HANDLE peer = Bind(L"ncalrpc:[benchpeer]");
                Row("across processes, unix", "empty", RpcRoundTrips(peer, 0, empty), rawUnixEmpty);
                Row("across processes, unix", "payload", RpcRoundTrips(peer, 1, payload), rawUnixPayload);
                RpcBindingFree(&peer);
            }
            ::close(toChild[1]);
            ::waitpid(pid, nullptr, 0);
        }
        posix_spawn_file_actions_destroy(&actions);
    }

    // Lives until main returns, so the account is deleted only after the last TLS call.
    Account account;
    if (account.Make()) {
        RPC_BINDING_HANDLE tls = Bind(L"ncacn_ip_tcp:127.0.0.1[" + tcpPort + L"]");
        // The identity below points into these strings, so they are named variables and not
        // temporaries.
        std::wstring user = platform::FromUtf8(account.user), password = platform::FromUtf8(account.password);
        SEC_WINNT_AUTH_IDENTITY_W id{user.data(),
                                     ULONG(user.size()),
                                     nullptr,
                                     0,
                                     password.data(),
                                     ULONG(password.size()),
                                     SEC_WINNT_AUTH_IDENTITY_UNICODE};
        RpcBindingSetAuthInfoW(tls, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_AUTHN_WINNT, &id, 0);
        // The raw side is plain TCP, so this ratio includes the cost of encryption as well as that
        // of the runtime.
        Row("tls, tcp loopback", "empty", RpcRoundTrips(tls, 0, empty),
            RawEcho(true, std::vector<uint8_t>(24)));
        Row("tls, tcp loopback", "payload", RpcRoundTrips(tls, 1, payload), RawEcho(true, payload));
        RpcBindingFree(&tls);
    } else {
        std::printf("tls, tcp loopback: skipped (needs root for a test account)\n");
    }
    RpcMgmtStopServerListening(nullptr);
    return 0;
}
