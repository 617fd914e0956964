// The runtime end to end: the test interface served in this process or by rpc_testpeer,
// called over the three protocol sequences.
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/rpc/LogonThrottle.h"
#include "platform/rpc/Ndr.h"
#include "platform/rpc/Pdu.h"
#include "platform/rpc/Rpc.h"
#include "platform/rpc/RpcInternal.h"
#include "platform/rpc/tests/TestInterface.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cwctype>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

// Handed to posix_spawn in Peer::Start, so the peer process runs with this process's environment.
extern char** environ;

// A TCP connection thread still finishing when the test process ends holds OpenSSL's
// per-thread state, which the leak checker reports although it is OpenSSL's own.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libcrypto.so\n";
}

using namespace std::chrono_literals;

namespace {

// The handle type is a pointer to a non-const specification, while the test interface's one is
// const; the cast bridges the two.
RPC_IF_HANDLE Spec() {
    return const_cast<RPC_INTERFACE_SPEC*>(&rpctest::kTestSpec);
}

// Leaves the port at 0 so that the kernel picks one, then asks getsockname which it was. The
// socket is closed before returning so that the server under test can bind the port itself. Other
// tests use the number as a port where nothing listens.
uint16_t FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

std::wstring Unique(const wchar_t* stem) {
    // Seeded once per process from the system, so that test processes running side by side are
    // unlikely to pick the same endpoint names.
    static std::mt19937 rng(std::random_device{}());
    return stem + std::to_wstring(rng() % 1000000);
}

// Making a binding does not contact a server, so this succeeds even where nothing listens. The
// caller owns the handle and frees it with RpcBindingFree.
RPC_BINDING_HANDLE Bind(const std::wstring& text) {
    RPC_BINDING_HANDLE h = nullptr;
    EXPECT_EQ(RpcBindingFromStringBindingW(const_cast<RPC_WSTR>(text.c_str()), &h), RPC_S_OK) << text;
    return h;
}

struct Transport {
    const char* name;
    std::wstring protseq;
    std::wstring serverEndpoint;
    std::wstring binding;
};

// One in-process server listening on all three protocol sequences (TCP on loopback).
class Served : public ::testing::Test {
protected:
    // Endpoints and the interface are registered before listening starts, so a client that
    // connects afterwards finds both. Each call picks new names and a new port, and the members
    // keep them for the tests to build bindings from.
    void Serve(unsigned flags = 0, unsigned maxCalls = RPC_C_LISTEN_MAX_CALLS_DEFAULT,
               RPC_IF_CALLBACK_FN* callback = nullptr) {
        lrpc_ = Unique(L"Test");
        pipe_ = L"\\pipe\\" + Unique(L"Test");
        port_ = FreePort();
        tcp_ = std::to_wstring(port_);
        ASSERT_EQ(RpcServerUseProtseqEpW(const_cast<RPC_WSTR>(L"ncalrpc"), 20, lrpc_.data(), nullptr),
                  RPC_S_OK);
        ASSERT_EQ(RpcServerUseProtseqEpW(const_cast<RPC_WSTR>(L"ncacn_np"), 20, pipe_.data(), nullptr),
                  RPC_S_OK);
        std::wstring where = L"127.0.0.1:" + tcp_;
        ASSERT_EQ(RpcServerUseProtseqEpW(const_cast<RPC_WSTR>(L"ncacn_ip_tcp"), 20, where.data(), nullptr),
                  RPC_S_OK);
        ASSERT_EQ(RpcServerRegisterIfEx(Spec(), nullptr, nullptr, flags, maxCalls, callback), RPC_S_OK);
        // The last argument tells RpcServerListen to return at once and not block until the server
        // stops.
        ASSERT_EQ(RpcServerListen(1, RPC_C_LISTEN_MAX_CALLS_DEFAULT, 1), RPC_S_OK);
    }
    void TearDown() override {
        // The gate opens first, so that a call still parked in Wait can finish and does not hold
        // up the stop. The stop's status is ignored because a test may have stopped the server
        // already.
        rpctest::OpenGate();
        RpcMgmtStopServerListening(nullptr);
    }
    // Local transports need no credentials; TCP is covered by the authentication group.
    std::vector<Transport> Local() const {
        // Index 0 is ncalrpc and index 1 is ncacn_np, and tests that need one transport rely on
        // that order. An lrpc_ of Test42 gives the binding ncalrpc:[Test42].
        return {{"ncalrpc", L"ncalrpc", lrpc_, L"ncalrpc:[" + lrpc_ + L"]"},
                {"ncacn_np", L"ncacn_np", pipe_, L"ncacn_np:[" + pipe_ + L"]"}};
    }
    std::wstring lrpc_, pipe_, tcp_;
    uint16_t port_ = 0;
};

// A Linux account for the TCP tests, checked by pam_unix through a PAM service file
// kept in the test machine.
class TcpAccount {
public:
    // Returns false when the process is not root or an account command keeps failing; the fixture
    // then skips the test. Both the name and the password are drawn anew each time.
    bool Make() {
        if (::geteuid() != 0)
            return false;
        user_ = "rpct" + std::to_string(std::random_device{}() % 100000000);
        password_ = "Pw-" + std::to_string(std::random_device{}()) + "-x";
        for (int attempt = 0; attempt < 20; ++attempt) { // useradd refuses while another holds the lock
            if (testsupport::RunCommand("useradd -M -N -s /usr/sbin/nologin " + user_ + " 2>&1") == 0) {
                // Set as soon as the account exists, before the password step, so that the
                // destructor removes the account even when chpasswd fails.
                made_ = true;
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
        if (!made_)
            return false;
        bool ok = false;
        for (int attempt = 0; attempt < 20 && !ok; ++attempt) {
            ok = testsupport::RunCommand("echo '" + user_ + ":" + password_ + "' | chpasswd 2>&1") == 0;
            if (!ok)
                std::this_thread::sleep_for(100ms);
        }
        std::string folder = platform::EnsureMachineFolder("pam");
        // The stream is a temporary that closes at the end of this statement, so the service file
        // is complete on disk before SetPamService points the runtime at it.
        std::ofstream(folder + "/strata-test") << "auth required pam_unix.so nodelay\n"
                                                  "account required pam_unix.so\n";
        platform::rpc::SetPamService("strata-test", folder);
        return ok;
    }
    ~TcpAccount() {
        // Does nothing when no account was made. Otherwise it tries for up to about 2 seconds, 20
        // attempts 100 ms apart, as userdel can fail for a while like useradd.
        for (int attempt = 0; made_ && attempt < 20; ++attempt) {
            if (testsupport::RunCommand("userdel " + user_ + " 2>&1") == 0)
                break;
            std::this_thread::sleep_for(100ms);
        }
    }
    std::wstring user() const { return platform::FromUtf8(user_); }
    std::wstring password() const { return platform::FromUtf8(password_); }

private:
    std::string user_, password_;
    bool made_ = false;
};

// Takes the strings by value because the identity structure needs pointers to non-const text.
// Those pointers refer to the parameters and are valid until this function returns.
RPC_STATUS SetIdentity(RPC_BINDING_HANDLE h, std::wstring user, std::wstring domain, std::wstring password,
                       ULONG level = RPC_C_AUTHN_LEVEL_PKT_PRIVACY) {
    SEC_WINNT_AUTH_IDENTITY_W id{};
    id.User = user.data();
    // The lengths count characters without a terminator. A name with an embedded NUL is therefore
    // passed on whole, which the test of refused names depends on.
    id.UserLength = ULONG(user.size());
    id.Domain = domain.data();
    id.DomainLength = ULONG(domain.size());
    id.Password = password.data();
    id.PasswordLength = ULONG(password.size());
    id.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
    RPC_SECURITY_QOS qos{RPC_C_SECURITY_QOS_VERSION, RPC_C_QOS_CAPABILITIES_MUTUAL_AUTH,
                         RPC_C_QOS_IDENTITY_STATIC, RPC_C_IMP_LEVEL_IMPERSONATE};
    return RpcBindingSetAuthInfoExW(h, nullptr, level, RPC_C_AUTHN_WINNT, &id, RPC_C_AUTHZ_NONE, &qos);
}

// Starts rpc_testpeer with a pipe on its stdin and stdout.
struct Peer {
    // The value -1 marks a process or descriptor that is not there; the destructor tests for it
    // before it closes or kills.
    pid_t pid = -1;
    int in = -1, out = -1;
    bool Start(const std::vector<std::string>& args) {
        int toChild[2], fromChild[2];
        if (::pipe(toChild) || ::pipe(fromChild))
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        // The child gives up its copies of the parent's ends. If it kept the write end of its own
        // stdin open, it would not see end of file when the parent closes in.
        posix_spawn_file_actions_addclose(&actions, toChild[1]);
        posix_spawn_file_actions_addclose(&actions, fromChild[0]);
        std::string path = testsupport::BinPath("rpc_testpeer");
        std::vector<char*> argv{path.data()};
        // The argument array needs writable char pointers. This copy owns the text and has to live
        // until posix_spawn returns.
        std::vector<std::string> copy = args;
        for (auto& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int r = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        in = toChild[1];
        // The parent has closed its copies of the child's ends by now, so reading out reaches end
        // of file once the peer exits. Both descriptors are stored even if the spawn failed, and
        // the destructor closes them.
        out = fromChild[0];
        return r == 0;
    }
    // Reads one byte at a time so that nothing after the line break is consumed. The 30-second
    // limit applies to each byte. On a time-out or end of file it returns what has arrived so far,
    // which makes the caller's comparison fail instead of hanging.
    std::string Line() {
        std::string line;
        char c;
        pollfd p{out, POLLIN, 0};
        while (::poll(&p, 1, 30000) == 1 && ::read(out, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
    int Wait() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // The process id may be reused once the child is reaped, so it is forgotten here;
        // otherwise the destructor could signal an unrelated process.
        pid = -1;
        return status;
    }
    ~Peer() {
        if (in >= 0)
            ::close(in);
        if (out >= 0)
            ::close(out);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            // Reaps the killed child so that no zombie stays behind in the test process.
            Wait();
        }
    }
};

} // namespace

// --- calls on the local transports ------------------------------------------------------

TEST_F(Served, CallsAndFaultsReachTheClientOnLocalTransports) {
    Serve();
    for (const Transport& t : Local()) {
        SCOPED_TRACE(t.name);
        RPC_BINDING_HANDLE h = Bind(t.binding);
        std::wstring echoed;
        EXPECT_EQ(rpctest::Echo(h, L"hello \U0001F600", &echoed), RPC_S_OK);
        EXPECT_EQ(echoed, L"hello \U0001F600");
        // The codes are an arbitrary number, one with the top bit set and one of the runtime's
        // own, and each must come back unchanged. Comparing as uint32_t keeps the sign out of it
        // for 0x80070005.
        for (uint32_t code : {0x1234u, 0x80070005u, uint32_t(RPC_S_SERVER_TOO_BUSY)})
            EXPECT_EQ(uint32_t(rpctest::Raise(h, code)), code);
        // The connection survives a fault.
        EXPECT_EQ(rpctest::Echo(h, L"again", &echoed), RPC_S_OK);
        std::wstring who;
        EXPECT_EQ(rpctest::WhoAmI(h, &who), RPC_S_OK);
        // The server takes the caller's name from the local connection, so this expects the tests
        // to run as root.
        EXPECT_EQ(who, L"root");
        RpcBindingFree(&h);
    }
}

TEST_F(Served, AConnectCheckRunsForNewConnectionsOnlyAndCanRefuse) {
    Serve();
    for (const Transport& t : Local()) {
        SCOPED_TRACE(t.name);
        RPC_BINDING_HANDLE h = Bind(t.binding);
        int checks = 0;
        // The lambda counts and then reports success. Three calls travel over one kept connection,
        // so the count must end at 1.
        ASSERT_EQ(platform::rpc::SetConnectCheck(h, [&] { return ++checks, RPC_S_OK; }), RPC_S_OK);
        std::wstring echoed;
        for (int call = 0; call < 3; ++call)
            EXPECT_EQ(rpctest::Echo(h, L"kept", &echoed), RPC_S_OK);
        EXPECT_EQ(checks, 1);

        RPC_BINDING_HANDLE refused = Bind(t.binding);
        ASSERT_EQ(platform::rpc::SetConnectCheck(refused, [] { return RPC_STATUS(ERROR_ACCESS_DENIED); }),
                  RPC_S_OK);
        // Copied after the check was set, so the copy must refuse as well. Only the original's
        // check is cleared below, and since its earlier attempt was refused, the next call has to
        // open a new connection.
        RPC_BINDING_HANDLE copy = nullptr;
        ASSERT_EQ(RpcBindingCopy(refused, &copy), RPC_S_OK);
        EXPECT_EQ(rpctest::Echo(refused, L"x", &echoed), ERROR_ACCESS_DENIED);
        EXPECT_EQ(rpctest::Echo(copy, L"x", &echoed), ERROR_ACCESS_DENIED);
        ASSERT_EQ(platform::rpc::SetConnectCheck(refused, {}), RPC_S_OK);
        EXPECT_EQ(rpctest::Echo(refused, L"now", &echoed), RPC_S_OK);
        EXPECT_EQ(echoed, L"now");
        RpcBindingFree(&copy);
        RpcBindingFree(&refused);
        RpcBindingFree(&h);
    }
    // A null binding is reported as invalid, even when the check being set is empty.
    RPC_BINDING_HANDLE none = nullptr;
    EXPECT_EQ(platform::rpc::SetConnectCheck(none, {}), RPC_S_INVALID_BINDING);
}

TEST_F(Served, UnknownInterfaceAndOpnumOutOfRange) {
    Serve();
    for (const Transport& t : Local()) {
        SCOPED_TRACE(t.name);
        RPC_BINDING_HANDLE h = Bind(t.binding);
        std::vector<uint8_t> out;
        // ClientCall is used directly to send an interface and a procedure number that the rpctest
        // helpers do not offer.
        EXPECT_EQ(platform::rpc::ClientCall(h, &rpctest::kUnknownSpec, 0, {}, &out), RPC_S_UNKNOWN_IF);
        EXPECT_EQ(platform::rpc::ClientCall(h, &rpctest::kTestSpec, 99, {}, &out),
                  RPC_S_PROCNUM_OUT_OF_RANGE);
        // Garbage stub data for a routine: the server's decoder refuses it.
        EXPECT_EQ(platform::rpc::ClientCall(h, &rpctest::kTestSpec, rpctest::kEcho, {1, 2}, &out),
                  RPC_X_BAD_STUB_DATA);
        // An ordinary call on the same binding shows that the three refusals left it usable.
        std::wstring echoed;
        EXPECT_EQ(rpctest::Echo(h, L"still fine", &echoed), RPC_S_OK);
        RpcBindingFree(&h);
    }
}

TEST_F(Served, LargeArgumentsAndAnswersTravelInFragments) {
    Serve();
    std::vector<uint8_t> mib = rpctest::Pattern(1024 * 1024);
    for (const Transport& t : Local()) {
        SCOPED_TRACE(t.name);
        RPC_BINDING_HANDLE h = Bind(t.binding);
        uint32_t size = 0, sum = 0;
        EXPECT_EQ(rpctest::BigIn(h, mib, &size, &sum), RPC_S_OK);
        EXPECT_EQ(size, mib.size());
        // The server reports the size and checksum of what it received, so a lost or reordered
        // fragment would show even though the data itself is not sent back.
        EXPECT_EQ(sum, rpctest::Checksum(mib));
        // Repeats on the same binding, so bytes left over from one fragmented answer would spoil
        // the next.
        for (int i = 0; i < 3; ++i) {
            std::vector<uint8_t> answer;
            EXPECT_EQ(rpctest::BigOut(h, 65536, &answer), RPC_S_OK);
            EXPECT_EQ(answer, rpctest::Pattern(65536));
        }
        RpcBindingFree(&h);
    }
}

TEST_F(Served, ServerCallsTheClientBackDuringACall) {
    Serve();
    for (const Transport& t : Local()) {
        SCOPED_TRACE(t.name);
        RPC_BINDING_HANDLE h = Bind(t.binding);
        uint32_t sum = 0;
        // The server calls back with 0 up to n - 1 and adds up answers of twice the index. For 5
        // that gives 2 * 10 = 20; other tests use 3 for 6 and 4 for 12.
        EXPECT_EQ(rpctest::CallBack(h, 5, &sum), RPC_S_OK);
        EXPECT_EQ(sum, 2u * (0 + 1 + 2 + 3 + 4));
        RpcBindingFree(&h);
    }
}

// Follows one handle from open to close and checks at the end that an orderly close has not been
// counted as a rundown.
TEST_F(Served, ContextHandlesBelongToTheirBindingAndCloseToNull) {
    Serve();
    RPC_BINDING_HANDLE h = Bind(Local()[0].binding);
    NDR_CCONTEXT ctx = nullptr;
    ASSERT_EQ(rpctest::OpenCtx(h, 42, &ctx), RPC_S_OK);
    ASSERT_NE(ctx, nullptr);
    uint32_t value = 0;
    EXPECT_EQ(rpctest::ReadCtx(ctx, &value), RPC_S_OK);
    EXPECT_EQ(value, 42u);

    // Another client (its own association) cannot use the handle.
    NDR_CONTEXT_WIRE wire = platform::rpc::ContextToWire(ctx);
    RPC_BINDING_HANDLE other = Bind(Local()[0].binding);
    NDR_CCONTEXT stolen = nullptr;
    platform::rpc::ContextFromWire(&stolen, wire, other);
    EXPECT_EQ(rpctest::ReadCtx(stolen, &value), RPC_X_SS_CONTEXT_MISMATCH);
    // Drops the client's side of the rebuilt handle without a call to the server; the original
    // must still close normally afterwards.
    EXPECT_EQ(RpcSsDestroyClientContext(&stolen), RPC_S_OK);
    EXPECT_EQ(stolen, nullptr);

    EXPECT_EQ(rpctest::CloseCtx(&ctx), RPC_S_OK);
    EXPECT_EQ(ctx, nullptr);
    // A closed handle is null, and using it gives a status of its own, different from the mismatch
    // above.
    EXPECT_EQ(rpctest::ReadCtx(ctx, &value), RPC_X_SS_IN_NULL_CONTEXT);
    RpcBindingFree(&other);
    RpcBindingFree(&h);
    EXPECT_EQ(rpctest::Rundowns(), 0);
}

// Each open gets a handle of its own: more of them than the server draws random bytes
// for at once, from two connections (two server threads).
TEST_F(Served, ContextHandlesAreDistinctAndEachKeepsItsValue) {
    Serve();
    RPC_BINDING_HANDLE a = Bind(Local()[0].binding), b = Bind(Local()[0].binding);
    std::vector<NDR_CCONTEXT> contexts(200, nullptr);
    std::set<std::vector<uint8_t>> wires;
    // Even indices open through a and odd ones through b, which makes the two connections take
    // turns.
    for (size_t i = 0; i < contexts.size(); ++i) {
        ASSERT_EQ(rpctest::OpenCtx(i % 2 ? b : a, uint32_t(i), &contexts[i]), RPC_S_OK);
        NDR_CONTEXT_WIRE wire = platform::rpc::ContextToWire(contexts[i]);
        EXPECT_NE(wire.Uuid, GUID_NULL);
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&wire.Uuid);
        // The set holds the raw bytes of each identifier, so a duplicate would leave it smaller
        // than the list of handles.
        wires.insert(std::vector<uint8_t>(bytes, bytes + sizeof wire.Uuid));
    }
    EXPECT_EQ(wires.size(), contexts.size());
    // Reading starts after the last open, so a handle that overwrote another's value would be
    // found out here.
    for (size_t i = 0; i < contexts.size(); ++i) {
        uint32_t value = 0;
        EXPECT_EQ(rpctest::ReadCtx(contexts[i], &value), RPC_S_OK);
        EXPECT_EQ(value, uint32_t(i));
        EXPECT_EQ(rpctest::CloseCtx(&contexts[i]), RPC_S_OK);
    }
    RpcBindingFree(&b);
    RpcBindingFree(&a);
}

TEST_F(Served, ContextIsRunDownWhenTheClientProcessDies) {
    Serve();
    for (const Transport& t : Local()) {
        SCOPED_TRACE(t.name);
        // Read again for each transport because the counter keeps growing; only the increase
        // matters.
        int before = rpctest::Rundowns();
        Peer peer;
        ASSERT_TRUE(peer.Start({"open-and-die", platform::ToUtf8(t.binding)}));
        // This line shows that the context was open before the process ended. Without it, a peer
        // that failed early would look like a missing rundown.
        EXPECT_EQ(peer.Line(), "open 0");
        peer.Wait();
        // The server notices the lost connection on a thread of its own after the peer has gone,
        // hence the wait instead of a direct comparison.
        EXPECT_TRUE(rpctest::WaitRundowns(before + 1, 30s));
    }
}

// --- status codes -------------------------------------------------------------------------

TEST(Status, NothingListeningGives1722OnTheCallNotTheBinding) {
    // Each binding is well formed, so Bind succeeds, and the missing server shows up when the call
    // tries to connect.
    std::vector<std::wstring> bindings = {L"ncalrpc:[" + Unique(L"None") + L"]",
                                          L"ncacn_np:[\\pipe\\" + Unique(L"None") + L"]",
                                          L"ncacn_ip_tcp:127.0.0.1[" + std::to_wstring(FreePort()) + L"]"};
    for (const auto& text : bindings) {
        RPC_BINDING_HANDLE h = Bind(text);
        std::wstring out;
        EXPECT_EQ(rpctest::Echo(h, L"x", &out), RPC_S_SERVER_UNAVAILABLE) << text;
        RpcBindingFree(&h);
    }
}

TEST(Status, EndpointsThatCouldLeaveTheirFolderAreRefused) {
    // Local endpoint names become file names under the machine folder, which is why '/' and '..'
    // are refused. The bindings themselves parse; the endpoint is judged when the call is made, or
    // by RpcServerUseProtseqEpW on the server side.
    struct Case {
        const wchar_t* binding;
        RPC_STATUS status;
    } cases[] = {
        {L"ncalrpc:[../registry.db]", RPC_S_INVALID_ENDPOINT_FORMAT},
        {L"ncalrpc:[..]", RPC_S_INVALID_ENDPOINT_FORMAT},
        {L"ncacn_np:[\\pipe\\a/b]", RPC_S_INVALID_ENDPOINT_FORMAT},
        {L"ncacn_np:[\\other\\x]", RPC_S_INVALID_ENDPOINT_FORMAT},
        {L"ncacn_np:\\\\faraway[\\pipe\\Kyrix]", RPC_S_PROTSEQ_NOT_SUPPORTED},
        {L"ncacn_ip_tcp:localhost[99999]", RPC_S_INVALID_ENDPOINT_FORMAT},
        {L"ncacn_ip_tcp:localhost[port]", RPC_S_INVALID_ENDPOINT_FORMAT},
        {L"ncalrpc:", EPT_S_NOT_REGISTERED},
    };
    for (const auto& c : cases) {
        RPC_BINDING_HANDLE h = Bind(c.binding);
        std::wstring out;
        EXPECT_EQ(rpctest::Echo(h, L"x", &out), c.status) << c.binding;
        RpcBindingFree(&h);
    }
    EXPECT_EQ(RpcServerUseProtseqEpW(const_cast<RPC_WSTR>(L"ncalrpc"), 20, const_cast<RPC_WSTR>(L"a/../../x"),
                                     nullptr),
              RPC_S_INVALID_ENDPOINT_FORMAT);
    EXPECT_EQ(RpcServerUseProtseqEpW(const_cast<RPC_WSTR>(L"ncadg_ip_udp"), 20, const_cast<RPC_WSTR>(L"1"),
                                     nullptr),
              RPC_S_PROTSEQ_NOT_SUPPORTED);
}

// Walks the server through listening, stopped and listening again with a single client binding,
// which must survive the whole cycle.
TEST_F(Served, StoppedServerGives1722AndListenStateFollows) {
    Serve();
    EXPECT_EQ(RpcMgmtIsServerListening(nullptr), RPC_S_OK);
    EXPECT_EQ(RpcServerListen(1, 20, 1), RPC_S_ALREADY_LISTENING);
    RPC_BINDING_HANDLE h = Bind(Local()[0].binding);
    std::wstring out;
    ASSERT_EQ(rpctest::Echo(h, L"x", &out), RPC_S_OK);
    ASSERT_EQ(RpcMgmtStopServerListening(nullptr), RPC_S_OK);
    // Waiting after a stop completes the shutdown; from then on the listen state and a new call
    // both have to report that nobody serves.
    EXPECT_EQ(RpcMgmtWaitServerListen(), RPC_S_OK);
    EXPECT_EQ(RpcMgmtIsServerListening(nullptr), RPC_S_NOT_LISTENING);
    EXPECT_EQ(rpctest::Echo(h, L"x", &out), RPC_S_SERVER_UNAVAILABLE);
    // Listening again reopens the same endpoints.
    ASSERT_EQ(RpcServerListen(1, 20, 1), RPC_S_OK);
    EXPECT_EQ(rpctest::Echo(h, L"back", &out), RPC_S_OK);
    RpcBindingFree(&h);
}

using testsupport::ThreadCount;

// A thread still running when the process returns from main races the exit-time
// cleanup of libraries' per-thread state: the wait leaves none behind, idle or busy.
TEST_F(Served, StopAndWaitLeaveNoServerThreadRunning) {
    // Counted before Serve, so that it is the number the process must return to once the wait is
    // over.
    const size_t before = ThreadCount();
    Serve();
    std::vector<RPC_BINDING_HANDLE> idle;
    std::wstring out;
    for (const Transport& t : Local()) {
        idle.push_back(Bind(t.binding));
        ASSERT_EQ(rpctest::Echo(idle.back(), L"x", &out), RPC_S_OK) << t.name;
    }
    RPC_BINDING_HANDLE busy = Bind(Local()[0].binding);
    // Written by the waiter thread and read after join, so no lock is needed.
    RPC_STATUS waited = -1;
    std::thread waiter([&] { waited = rpctest::Wait(busy); });
    // Makes sure the call is inside the server routine before the stop. Otherwise the stop could
    // come first, and the call would be refused instead of being finished.
    ASSERT_TRUE(rpctest::WaitEntered(1, 30s));
    // One of the extra threads is the waiter; the rest belong to the server. The check proves that
    // there was something for the wait to clean up.
    EXPECT_GT(ThreadCount(), before + 3);

    ASSERT_EQ(RpcMgmtStopServerListening(nullptr), RPC_S_OK);
    // Opened after the stop was requested, so the parked call ends while the server is already
    // shutting down.
    rpctest::OpenGate();
    waiter.join();
    EXPECT_EQ(waited, RPC_S_OK); // a call under way ends normally
    ASSERT_EQ(RpcMgmtWaitServerListen(), RPC_S_OK);
    EXPECT_EQ(ThreadCount(), before);

    // Listening again brings the threads back as needed.
    ASSERT_EQ(RpcServerListen(1, 20, 1), RPC_S_OK);
    // The stop closed this binding's connection, so the call has to open a new one without the
    // caller doing anything.
    EXPECT_EQ(rpctest::Echo(idle[0], L"again", &out), RPC_S_OK);
    for (auto& h : idle)
        RpcBindingFree(&h);
    RpcBindingFree(&busy);
}

// A client that stops in the middle of sending a request holds no stopping server: its
// connection is closed, the wait returns and joins its thread.
TEST_F(Served, AHalfSentRequestDoesNotHoldAStoppingServer) {
    const size_t before = ThreadCount();
    Serve();
    // The server's socket file carries the endpoint name in lower case, so the name is folded
    // before the path is built.
    std::wstring name = lrpc_;
    for (wchar_t& c : name)
        c = wchar_t(std::towlower(wint_t(c)));
    std::string path = platform::MachinePath("run/rpc/lrpc/" + platform::ToUtf8(name));
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure starts out as zeros, so the copied path ends in a NUL as long as it is shorter
    // than sun_path.
    std::memcpy(a.sun_path, path.c_str(), path.size());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    namespace pdu = platform::rpc::pdu;
    pdu::Bind bind;
    bind.abstract = rpctest::kTestSpec.InterfaceId;
    bind.ndrOffered = true;
    std::vector<uint8_t> bytes = pdu::EncodeBind(pdu::kBind, 1, bind);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    uint8_t ack[256];
    // The bind has to be answered before a request may follow. The contents of the answer do not
    // matter here, just that one arrived.
    ASSERT_GT(::recv(fd, ack, sizeof ack, 0), 0);
    pdu::Request request;
    request.opnum = rpctest::kEcho;
    // 100000 bytes do not fit one fragment of the default size. Sending the first alone leaves the
    // server waiting for the rest.
    auto fragments = pdu::EncodeRequest(2, request, std::vector<uint8_t>(100000, 1), pdu::kMaxFragDefault);
    ASSERT_GT(fragments.size(), 1u);
    ASSERT_EQ(::send(fd, fragments[0].data(), fragments[0].size(), MSG_NOSIGNAL),
              ssize_t(fragments[0].size()));
    std::this_thread::sleep_for(100ms); // the server reads the first fragment and waits for the next

    ASSERT_EQ(RpcMgmtStopServerListening(nullptr), RPC_S_OK);
    // The wait runs on another thread so that a hang can be reported after 20 seconds. The future
    // also blocks until its task ends, so the socket has to be closed before the result is
    // fetched.
    auto waited = std::async(std::launch::async, [] { return RpcMgmtWaitServerListen(); });
    bool returned = waited.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(returned);
    ::close(fd); // lets a server that waited for the rest go
    EXPECT_EQ(waited.get(), RPC_S_OK);
    // If the wait had to be released by closing the socket, the thread count would say nothing
    // new, so it is checked only after a proper return.
    if (returned) {
        EXPECT_EQ(ThreadCount(), before);
    }
}

// Interfaces that listen on their own keep serving past a stop; withdrawing the last
// one ends the serving, and the wait joins what served it.
TEST_F(Served, WithdrawingTheLastAutolistenInterfaceEndsItsThreads) {
    const size_t before = ThreadCount();
    Serve(RPC_IF_AUTOLISTEN);
    RPC_BINDING_HANDLE h = Bind(Local()[1].binding);
    std::wstring out;
    ASSERT_EQ(rpctest::Echo(h, L"x", &out), RPC_S_OK);
    ASSERT_EQ(RpcMgmtStopServerListening(nullptr), RPC_S_OK);
    EXPECT_EQ(rpctest::Echo(h, L"still", &out), RPC_S_OK);
    // TRUE makes the call wait for calls in progress on the interface before it returns.
    ASSERT_EQ(RpcServerUnregisterIf(Spec(), nullptr, TRUE), RPC_S_OK);
    ASSERT_EQ(RpcMgmtWaitServerListen(), RPC_S_OK);
    EXPECT_EQ(ThreadCount(), before);
    // With no interface left that listens on its own, the same binding must now report an
    // unavailable server, although it worked after the plain stop.
    EXPECT_EQ(rpctest::Echo(h, L"gone", &out), RPC_S_SERVER_UNAVAILABLE);
    RpcBindingFree(&h);
}

TEST_F(Served, CallTimeOutGives1818AndTheBindingRecovers) {
    Serve();
    RPC_BINDING_HANDLE h = Bind(Local()[0].binding);
    ASSERT_EQ(RpcBindingSetOption(h, RPC_C_OPT_CALL_TIMEOUT, 200), RPC_S_OK);
    ULONG_PTR value = 0;
    EXPECT_EQ(RpcBindingInqOption(h, RPC_C_OPT_CALL_TIMEOUT, &value), RPC_S_OK);
    EXPECT_EQ(value, 200u);
    // The gate is still closed, so the routine cannot finish by itself and the 200 ms limit is
    // what ends the call on the client's side.
    EXPECT_EQ(rpctest::Wait(h), RPC_S_CALL_CANCELLED);
    // Releases the routine that the server is still running for the abandoned call. The later Wait
    // then finds the gate open and returns successfully.
    rpctest::OpenGate();
    std::wstring out;
    EXPECT_EQ(rpctest::Echo(h, L"after", &out), RPC_S_OK);

    // A per-call time-out overrides the binding's.
    EXPECT_EQ(RpcBindingSetOption(h, RPC_C_OPT_CALL_TIMEOUT, 0), RPC_S_OK);
    platform::rpc::CallOptions options;
    options.timeoutMs = 60000;
    std::vector<uint8_t> answer;
    EXPECT_EQ(platform::rpc::ClientCall(h, &rpctest::kTestSpec, rpctest::kWait, {}, &answer, &options),
              RPC_S_OK);
    // The scale of this time-out ends at 10, so 11 is the first value above it.
    EXPECT_EQ(RpcMgmtSetComTimeout(h, 11), RPC_S_INVALID_TIMEOUT);
    RpcBindingFree(&h);
}

TEST_F(Served, ConcurrencyLimitGives1723) {
    // Allows the interface one call at a time.
    Serve(0, 1);
    RPC_BINDING_HANDLE h = Bind(Local()[0].binding);
    RPC_STATUS first = -1;
    std::thread waiter([&] { first = rpctest::Wait(h); });
    // The first call must occupy the only place before the second is sent. The refusal arrives
    // while the first is still parked, so the second does not queue behind it on the same binding.
    ASSERT_TRUE(rpctest::WaitEntered(1, 30s));
    std::wstring out;
    EXPECT_EQ(rpctest::Echo(h, L"x", &out), RPC_S_SERVER_TOO_BUSY);
    rpctest::OpenGate();
    waiter.join();
    EXPECT_EQ(first, RPC_S_OK);
    EXPECT_EQ(rpctest::Echo(h, L"x", &out), RPC_S_OK);
    RpcBindingFree(&h);
}

TEST_F(Served, SecurityCallbackSeesTheCallerAndCanRefuse) {
    Serve(RPC_IF_ALLOW_CALLBACKS_WITH_NO_AUTH, RPC_C_LISTEN_MAX_CALLS_DEFAULT, rpctest::SecurityCallback);
    RPC_BINDING_HANDLE h = Bind(Local()[1].binding);
    std::wstring out;
    EXPECT_EQ(rpctest::Echo(h, L"x", &out), RPC_S_OK);
    EXPECT_EQ(rpctest::LastCallbackName(), L"root");
    rpctest::SetDenyAll(true);
    // The callback is asked again for the second call, so a changed verdict takes effect on a
    // binding that was accepted before.
    EXPECT_EQ(rpctest::Echo(h, L"x", &out), ERROR_ACCESS_DENIED);
    RpcBindingFree(&h);
}

// These functions look for the call being served on the current thread, and here there is none.
// The listen check also depends on no endpoint being registered in this process at that moment.
TEST(Status, ServerCallApisOutsideACallFail) {
    EXPECT_EQ(RpcImpersonateClient(nullptr), RPC_S_NO_CALL_ACTIVE);
    EXPECT_EQ(RpcRevertToSelf(), RPC_S_NO_CALL_ACTIVE);
    RPC_AUTHZ_HANDLE privs = nullptr;
    EXPECT_EQ(RpcBindingInqAuthClientW(nullptr, &privs, nullptr, nullptr, nullptr, nullptr),
              RPC_S_NO_CALL_ACTIVE);
    EXPECT_EQ(platform::rpc::CurrentClientIdentity(), nullptr);
    EXPECT_EQ(RpcServerListen(1, 20, 1), RPC_S_NO_PROTSEQS_REGISTERED);
    EXPECT_EQ(RpcMgmtStopServerListening(nullptr), RPC_S_NOT_LISTENING);
}

// --- across processes ----------------------------------------------------------------------

TEST(CrossProcess, CallsReachAnotherProcessAndALostServerGives1726) {
    std::wstring lrpc = Unique(L"Peer");
    std::wstring pipe = L"\\pipe\\" + Unique(L"Peer");
    Peer peer;
    ASSERT_TRUE(peer.Start({"serve", "ncalrpc", platform::ToUtf8(lrpc), "ncacn_np", platform::ToUtf8(pipe)}));
    // The peer prints this once it serves; calling earlier could meet an endpoint that is not
    // there yet.
    ASSERT_EQ(peer.Line(), "ready");
    // A second server on the same endpoint is refused while the first lives.
    EXPECT_EQ(RpcServerUseProtseqEpW(const_cast<RPC_WSTR>(L"ncalrpc"), 20, lrpc.data(), nullptr),
              RPC_S_DUPLICATE_ENDPOINT);
    for (const std::wstring& text : {L"ncalrpc:[" + lrpc + L"]", L"ncacn_np:[" + pipe + L"]"}) {
        RPC_BINDING_HANDLE h = Bind(text);
        std::wstring out;
        EXPECT_EQ(rpctest::Echo(h, L"across", &out), RPC_S_OK);
        EXPECT_EQ(out, L"across");
        uint32_t sum = 0;
        EXPECT_EQ(rpctest::CallBack(h, 3, &sum), RPC_S_OK);
        EXPECT_EQ(sum, 6u);
        RpcBindingFree(&h);
    }
    // The peer's Wait never returns: kill the peer while the call is in progress.
    RPC_BINDING_HANDLE h = Bind(L"ncalrpc:[" + lrpc + L"]");
    RPC_STATUS status = -1;
    std::thread caller([&] { status = rpctest::Wait(h); });
    std::this_thread::sleep_for(200ms); // lets the request go out; either way the call fails
    ::kill(peer.pid, SIGKILL);
    caller.join();
    // Which status comes back depends on how far the call had got when the peer was killed: a
    // request under way fails as a call, while one that found no connection reports an unavailable
    // server.
    EXPECT_TRUE(status == RPC_S_CALL_FAILED || status == RPC_S_SERVER_UNAVAILABLE) << status;
    std::wstring out;
    EXPECT_EQ(rpctest::Echo(h, L"x", &out), RPC_S_SERVER_UNAVAILABLE);
    RpcBindingFree(&h);
}

// --- TCP: TLS and PAM --------------------------------------------------------------------------

class Tcp : public Served {
protected:
    // Skipping here keeps the test body from running without an account. The member's destructor
    // removes the account after the fixture's TearDown has stopped the server.
    void SetUp() override {
        if (!account_.Make())
            GTEST_SKIP() << "needs root to make a test account";
    }
    std::wstring Binding(uint16_t port) const {
        return L"ncacn_ip_tcp:127.0.0.1[" + std::to_wstring(port) + L"]";
    }
    TcpAccount account_;
};

namespace {

// A plain TCP connection from a chosen loopback address, as a hostile peer makes one.
int RawConnect(uint16_t port, const char* from = "127.0.0.1") {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the server closed the connection within the bound.
bool ClosedWithin(int fd, std::chrono::milliseconds bound) {
    // Fixed once, so that the bound covers the whole wait even if the server keeps sending. Data
    // that arrives meanwhile is read and thrown away.
    auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int left =
            int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count());
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0)
            return false;
        char buffer[256];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero is an orderly close and a negative result a reset; both mean that the server let go
        // of the connection.
        if (n <= 0)
            return true;
    }
}

// Collects logon events that the server reports from its own threads, hence the mutex around the
// list. The installed callback holds a pointer to this object, so the destructor takes it out
// again.
struct Audit {
    std::mutex mutex;
    std::vector<platform::rpc::LogonEvent> events;
    void Install() {
        platform::rpc::SetLogonAuditor([this](const platform::rpc::LogonEvent& e) {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(e);
        });
    }
    ~Audit() { platform::rpc::SetLogonAuditor(nullptr); }
    platform::rpc::LogonEvent Last() {
        std::lock_guard<std::mutex> lock(mutex);
        // Returns a copy made under the lock, or an empty event when nothing has been reported
        // yet.
        return events.empty() ? platform::rpc::LogonEvent{} : events.back();
    }
};

// Restores the default limits whatever a test set.
struct Limits {
    explicit Limits(const platform::rpc::ServerLimits& limits) { platform::rpc::SetServerLimits(limits); }
    ~Limits() { platform::rpc::SetServerLimits(platform::rpc::ServerLimits{}); }
};

} // namespace

TEST_F(Tcp, OnlyAPamCheckedCallerIsServed) {
    platform::rpc::ServerLimits limits;
    limits.logonDelayBaseMs = 1; // the refused cases must not delay the accepted ones
    Limits set(limits);
    Serve();
    // The rows differ in one respect at a time from a valid logon. The account's own password is
    // refused with a foreign domain but accepted with an empty one or with a dot.
    struct Case {
        const char* name;
        bool setAuth;
        std::wstring user, domain, password;
        ULONG level;
        RPC_STATUS status;
    } cases[] = {
        {"no credentials", false, L"", L"", L"", 0, ERROR_ACCESS_DENIED},
        {"level none", true, account_.user(), L"", account_.password(), RPC_C_AUTHN_LEVEL_NONE,
         ERROR_ACCESS_DENIED},
        {"wrong password", true, account_.user(), L"", L"wrong", RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
         ERROR_ACCESS_DENIED},
        {"unknown user", true, L"nosuchuserhere", L"", L"x", RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
         ERROR_ACCESS_DENIED},
        {"foreign domain", true, account_.user(), L"ELSEWHERE", account_.password(),
         RPC_C_AUTHN_LEVEL_CONNECT, ERROR_ACCESS_DENIED},
        {"right password", true, account_.user(), L"", account_.password(), RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
         RPC_S_OK},
        {"right password, level connect", true, account_.user(), L".", account_.password(),
         RPC_C_AUTHN_LEVEL_CONNECT, RPC_S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one peer address, so this gives the short delay left by a refused logon
        // time to pass before the next attempt.
        std::this_thread::sleep_for(10ms);
        RPC_BINDING_HANDLE h = Bind(Binding(port_));
        if (c.setAuth) {
            ASSERT_EQ(SetIdentity(h, c.user, c.domain, c.password, c.level), RPC_S_OK);
        }
        std::wstring out;
        EXPECT_EQ(rpctest::Echo(h, L"over tcp", &out), c.status);
        // Accepted callers also go through identity, callbacks and a fragmented answer, so those
        // paths are covered over TLS and not just on the local transports.
        if (c.status == RPC_S_OK) {
            std::wstring who;
            EXPECT_EQ(rpctest::WhoAmI(h, &who), RPC_S_OK);
            EXPECT_EQ(who, account_.user());
            uint32_t sum = 0;
            EXPECT_EQ(rpctest::CallBack(h, 4, &sum), RPC_S_OK);
            EXPECT_EQ(sum, 12u);
            std::vector<uint8_t> answer;
            EXPECT_EQ(rpctest::BigOut(h, 65536, &answer), RPC_S_OK);
            EXPECT_EQ(answer.size(), 65536u);
        }
        RpcBindingFree(&h);
    }
}

TEST_F(Tcp, ConnectionsBeyondTheLimitsAreClosedAtOnce) {
    platform::rpc::ServerLimits limits;
    limits.maxConnections = 3;
    limits.maxConnectionsPerPeer = 2;
    limits.logonTimeoutMs = 60000; // admitted peers stay for the whole test
    Limits set(limits);
    Serve();
    struct Case {
        const char* from;
        bool admitted;
    } cases[] = {{"127.0.0.1", true},
                 {"127.0.0.1", true},
                 {"127.0.0.1", false}, // per peer
                 {"127.0.0.2", true},
                 {"127.0.0.3", false}}; // in total
    // The admitted sockets stay open on purpose, because a place counts as taken only while its
    // connection lives.
    std::vector<int> held;
    for (const Case& c : cases) {
        int fd = RawConnect(port_, c.from);
        ASSERT_GE(fd, 0);
        if (c.admitted) {
            EXPECT_FALSE(ClosedWithin(fd, 300ms)) << c.from;
            held.push_back(fd);
        } else {
            EXPECT_TRUE(ClosedWithin(fd, 10s)) << c.from;
            ::close(fd);
        }
    }
    // A peer that goes frees its place.
    ::close(held.back());
    held.pop_back();
    std::this_thread::sleep_for(200ms);
    int fd = RawConnect(port_, "127.0.0.4");
    EXPECT_FALSE(ClosedWithin(fd, 300ms));
    ::close(fd);
    for (int h : held)
        ::close(h);
}

TEST_F(Tcp, HandshakeAndLogonEndByOneDeadlineHoweverSlowlyThePeerSends) {
    platform::rpc::ServerLimits limits;
    limits.logonTimeoutMs = 400;
    Limits set(limits);
    Serve();
    // The start of a TLS client hello, one byte every 50 ms: every read gets a byte in
    // time, only the whole handshake is late.
    const unsigned char hello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xFC, 0x03, 0x03, 0x00,
                                   0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC,
                                   0xDD, 0xEE, 0xFF, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    int fd = RawConnect(port_);
    ASSERT_GE(fd, 0);
    auto start = std::chrono::steady_clock::now();
    bool closed = false;
    // The 20-second cap ends the loop if the server has no overall deadline, and the check after
    // it then fails.
    for (size_t i = 0; !closed && std::chrono::steady_clock::now() - start < 20s; ++i) {
        ::send(fd, &hello[i % sizeof hello], 1, MSG_NOSIGNAL);
        // This wait doubles as the 50 ms pause between bytes. About 8 bytes fit before the 400 ms
        // deadline, far fewer than the array holds.
        closed = ClosedWithin(fd, 50ms);
    }
    EXPECT_TRUE(closed);
    ::close(fd);
    // The same bound covers a peer that finishes TLS but never logs on: a real client
    // with credentials still gets through afterwards.
    RPC_BINDING_HANDLE h = Bind(Binding(port_));
    ASSERT_EQ(SetIdentity(h, account_.user(), L"", account_.password()), RPC_S_OK);
    std::wstring out;
    EXPECT_EQ(rpctest::Echo(h, L"x", &out), RPC_S_OK);
    RpcBindingFree(&h);
}

TEST_F(Tcp, FailedLogonsDelayTheNextAttemptAndEveryLogonIsAudited) {
    platform::rpc::ServerLimits limits;
    limits.logonDelayBaseMs = 500;
    Limits set(limits);
    Audit audit;
    audit.Install();
    Serve();
    // Makes a new binding for each attempt, so each one has to log on again and cannot ride on an
    // earlier connection.
    auto attempt = [&](const std::wstring& user, const std::wstring& password) {
        RPC_BINDING_HANDLE h = Bind(Binding(port_));
        EXPECT_EQ(SetIdentity(h, user, L"", password), RPC_S_OK);
        std::wstring out;
        RPC_STATUS s = rpctest::Echo(h, L"x", &out);
        RpcBindingFree(&h);
        return s;
    };
    EXPECT_EQ(attempt(account_.user(), L"wrong"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(audit.Last().reason, std::string("wrong name or password"));
    EXPECT_EQ(audit.Last().user, account_.user());
    EXPECT_EQ(audit.Last().peer, "127.0.0.1");
    // Right at once: refused without a check while the delay runs.
    EXPECT_EQ(attempt(account_.user(), account_.password()), ERROR_ACCESS_DENIED);
    EXPECT_EQ(audit.Last().reason, std::string("delayed after failed logons"));
    // 700 ms outlasts the single 500 ms delay. Had the refused attempt in between counted as
    // another failure, the delay would have doubled to 1000 ms and the next logon would fail.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(attempt(account_.user(), account_.password()), RPC_S_OK);
    EXPECT_TRUE(audit.Last().accepted);
}

TEST_F(Tcp, NamesWithControlCharactersAndRootAreRefusedBeforePam) {
    platform::rpc::ServerLimits limits;
    limits.logonDelayBaseMs = 1; // each refusal counts; the cases must not wait on each other
    limits.rootLogon = false;
    Limits set(limits);
    Audit audit;
    audit.Install();
    Serve();
    // The first three rows carry the right password, so the name alone causes the refusal. The
    // explicit length 5 keeps the leading NUL in the text that is appended.
    struct Case {
        const char* name;
        std::wstring user, password;
        const char* reason;
    } cases[] = {
        {"embedded NUL", account_.user() + std::wstring(L"\0junk", 5), account_.password(), "bad user name"},
        {"line break", account_.user() + L"\nLogin of root accepted", account_.password(), "bad user name"},
        {"escape", L"\x1b[2J" + account_.user(), account_.password(), "bad user name"},
        {"root", L"root", L"whatever", "root may not log on"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::this_thread::sleep_for(20ms);
        RPC_BINDING_HANDLE h = Bind(Binding(port_));
        ASSERT_EQ(SetIdentity(h, c.user, L"", c.password), RPC_S_OK);
        std::wstring out;
        EXPECT_EQ(rpctest::Echo(h, L"x", &out), ERROR_ACCESS_DENIED);
        EXPECT_EQ(audit.Last().reason, std::string(c.reason));
        // The auditor receives the name exactly as it was sent, control characters included, so
        // whoever writes it to a log has to handle them.
        EXPECT_EQ(audit.Last().user, c.user);
        RpcBindingFree(&h);
    }
}

TEST(LogonThrottle, DelaysGrowPerPeerAndPerAccountAndEnd) {
    using namespace platform::rpc::detail;
    using Ms = std::chrono::milliseconds;
    LogonThrottle t;
    // The throttle is handed the time on each call, so the test moves now forward by itself and
    // needs no sleeping.
    auto t0 = LogonThrottle::Clock::now();
    const Ms base(1000), max(8000);
    EXPECT_TRUE(t.Allowed("10.0.0.1", L"alice", t0));
    // Each failure doubles the delay, up to the most.
    Ms expected[] = {Ms(1000), Ms(2000), Ms(4000), Ms(8000), Ms(8000)};
    auto now = t0;
    for (Ms delay : expected) {
        t.Failed("10.0.0.1", L"alice", now, base, max);
        EXPECT_EQ(t.PeerUntil("10.0.0.1") - now, delay);
        EXPECT_EQ(t.AccountUntil(L"alice") - now, delay);
        EXPECT_FALSE(t.Allowed("10.0.0.1", L"bob", now + delay - Ms(1)));   // the peer waits
        EXPECT_FALSE(t.Allowed("10.0.0.2", L"alice", now + delay - Ms(1))); // so does the account
        EXPECT_TRUE(t.Allowed("10.0.0.2", L"bob", now));                    // others do not
        // Moves to the very end of the delay, where the pair is allowed again: the end itself no
        // longer belongs to the delay. The next failure then follows without a quiet gap, so the
        // doubling continues.
        now += delay;
        EXPECT_TRUE(t.Allowed("10.0.0.1", L"alice", now));
    }
    // A logon of the account ends its run; the peer's stays.
    t.Succeeded(L"alice");
    // Fails from another peer so that the account's count is seen alone. It is back at the base
    // delay, which shows that the success cleared the earlier five failures.
    t.Failed("10.0.0.3", L"alice", now, base, max);
    EXPECT_EQ(t.AccountUntil(L"alice") - now, base);
    // A quiet time of the longest delay forgets the failures.
    now += Ms(20000);
    // 20000 ms is more than the longest delay of 8000, so the peer starts again at the base. The
    // empty name counts against the peer alone: another peer with an empty name is still allowed.
    t.Failed("10.0.0.1", L"", now, base, max);
    EXPECT_EQ(t.PeerUntil("10.0.0.1") - now, base);
    EXPECT_TRUE(t.Allowed("10.0.0.9", L"", now));
}

TEST_F(Served, ARefusedCallIsAnsweredWithoutReadingItsArgumentsIn) {
    Serve(RPC_IF_ALLOW_CALLBACKS_WITH_NO_AUTH, RPC_C_LISTEN_MAX_CALLS_DEFAULT, rpctest::SecurityCallback);
    RPC_BINDING_HANDLE h = Bind(Local()[0].binding);
    rpctest::SetDenyAll(true);
    uint32_t size = 0, sum = 0;
    // Many fragments: the refusal comes after the last, on a connection that still works.
    EXPECT_EQ(rpctest::BigIn(h, rpctest::Pattern(3u << 20), &size, &sum), ERROR_ACCESS_DENIED);
    // The binding is the same as before, so success here shows that the refused 3 MiB request was
    // consumed to its end and left no stray bytes on the connection.
    rpctest::SetDenyAll(false);
    EXPECT_EQ(rpctest::BigIn(h, rpctest::Pattern(1u << 20), &size, &sum), RPC_S_OK);
    EXPECT_EQ(size, 1u << 20);
    // The server routine reports the procedure number and caller locality it sees for its own
    // call, which over ncalrpc must be local.
    uint32_t opnum = 0, locality = 0;
    EXPECT_EQ(rpctest::Opnum(h, &opnum, &locality), RPC_S_OK);
    EXPECT_EQ(opnum, unsigned(rpctest::kOpnum));
    EXPECT_EQ(locality, unsigned(rcclLocal));
    RpcBindingFree(&h);
}

TEST_F(Served, AConnectionWithoutAThreadIsRefusedAndTheServerGoesOn) {
    Serve();
    RPC_BINDING_HANDLE h = Bind(Local()[0].binding);
    std::wstring out;
    // The binding has not been used yet, so the call needs a new connection, and the server cannot
    // start a thread for it while this is set. It must be reset before the second call.
    platform::rpc::detail::FailConnectionThreadsForTest(true);
    RPC_STATUS refused = rpctest::Echo(h, L"x", &out);
    platform::rpc::detail::FailConnectionThreadsForTest(false);
    // Either status is right, depending on whether the client notices the closed connection while
    // connecting or after sending its request.
    EXPECT_TRUE(refused == RPC_S_CALL_FAILED || refused == RPC_S_SERVER_UNAVAILABLE) << refused;
    EXPECT_EQ(rpctest::Echo(h, L"after", &out), RPC_S_OK);
    EXPECT_EQ(out, L"after");
    RpcBindingFree(&h);
}

TEST_F(Served, AParkedCallLearnsThatItsClientWentAway) {
    Serve();
    RPC_BINDING_HANDLE h = Bind(Local()[0].binding);
    // The client gives up after 200 ms and drops the connection; the server's routine
    // sees it and ends instead of holding its thread.
    ASSERT_EQ(RpcBindingSetOption(h, RPC_C_OPT_CALL_TIMEOUT, 200), RPC_S_OK);
    EXPECT_EQ(rpctest::ParkUntilGone(h), RPC_S_CALL_CANCELLED);
    // The routine ends on the server's side some time after the client has returned, so its end is
    // waited for.
    EXPECT_TRUE(rpctest::WaitGone(1, 10s));
    RpcBindingFree(&h);
    EXPECT_EQ(RpcServerTestCancel(nullptr), RPC_S_NO_CALL_ACTIVE);
}

TEST_F(Tcp, LocalOnlyInterfaceRefusesTcpCallers) {
    Serve(RPC_IF_ALLOW_LOCAL_ONLY);
    RPC_BINDING_HANDLE h = Bind(Binding(port_));
    // The credentials are valid, so the refusal has to come from the interface flag. The local
    // call afterwards shows that the interface is otherwise served.
    ASSERT_EQ(SetIdentity(h, account_.user(), L"", account_.password()), RPC_S_OK);
    std::wstring out;
    EXPECT_EQ(rpctest::Echo(h, L"x", &out), ERROR_ACCESS_DENIED);
    RpcBindingFree(&h);
    RPC_BINDING_HANDLE local = Bind(Local()[0].binding);
    EXPECT_EQ(rpctest::Echo(local, L"x", &out), RPC_S_OK);
    RpcBindingFree(&local);
}

namespace {

// Forwards one TCP connection to the server and records every byte both ways.
class Relay {
public:
    // The socket listens before the thread starts, and the port is known when the constructor
    // returns, so a client may connect at once.
    explicit Relay(uint16_t target) : target_(target) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 4);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~Relay() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        // The destructor shuts the listener down first, which on Linux wakes a thread still
        // blocked in accept. If a connection is being forwarded, the join waits until either side
        // closes it, so the client's binding should be freed before.
        thread_.join();
    }
    uint16_t port() const { return port_; }
    std::string Captured() {
        std::lock_guard<std::mutex> lock(mutex_);
        return captured_;
    }

private:
    // Serves a single connection and then ends. Each chunk is recorded before it is passed on, so
    // whatever the receiver has seen is already in the capture.
    void Run() {
        int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0)
            return;
        int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(target_);
        if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            char buffer[65536];
            // Stops when either side closes, or after 30 seconds in which neither sends anything.
            for (bool open = true; open && ::poll(p, 2, 30000) > 0;) {
                for (int i = 0; i < 2 && open; ++i) {
                    // A hang-up also counts as readable, so that the read returns zero and the
                    // loop learns of the close.
                    if (!(p[i].revents & (POLLIN | POLLHUP)))
                        continue;
                    ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
                    if (n <= 0) {
                        open = false;
                        break;
                    }
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        // Both directions go into one string in order of arrival, since the test
                        // merely searches it.
                        captured_.append(buffer, size_t(n));
                    }
                    ::send(p[1 - i].fd, buffer, size_t(n), MSG_NOSIGNAL);
                }
            }
        }
        ::close(server);
        ::close(client);
    }
    uint16_t target_, port_ = 0;
    int listener_;
    std::thread thread_;
    std::mutex mutex_;
    std::string captured_;
};

} // namespace

TEST_F(Tcp, CaptureOfTheTcpLinkShowsNoPlainText) {
    Serve();
    const std::wstring secret = L"Argument-Text-That-Must-Not-Show";
    std::string captured;
    {
        Relay relay(port_);
        RPC_BINDING_HANDLE h = Bind(Binding(relay.port()));
        ASSERT_EQ(SetIdentity(h, account_.user(), L"", account_.password()), RPC_S_OK);
        std::wstring out;
        ASSERT_EQ(rpctest::Echo(h, secret, &out), RPC_S_OK);
        // Shows that the text really made the trip through the relay, so its absence from the
        // capture means something.
        EXPECT_EQ(out, secret);
        RpcBindingFree(&h);
        captured = relay.Captured();
    }
    // Without this check an empty capture would pass the searches below.
    ASSERT_FALSE(captured.empty());
    // Each text is searched for as UTF-16LE, the form in which stub strings travel, and as UTF-8.
    for (const std::wstring& text : {secret, account_.password(), account_.user()}) {
        EXPECT_EQ(captured.find(platform::ToUtf16LE(text)), std::string::npos);
        EXPECT_EQ(captured.find(platform::ToUtf8(text)), std::string::npos);
    }
}

TEST(Tls, MachineIdentityIsMadeOnceWithAPrivateKey) {
    ASSERT_TRUE(platform::rpc::EnsureMachineTlsIdentity());
    struct stat st;
    ASSERT_EQ(::stat(platform::MachinePath("keys/rpc-server.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(::stat(platform::MachinePath("keys/rpc-trust.pem").c_str(), &st), 0);
    ASSERT_EQ(::stat(platform::MachinePath("keys").c_str(), &st), 0);
    // The wider mask also covers the set-id and sticky bits, so the folder must have exactly owner
    // access and nothing more.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    std::ifstream f(platform::MachinePath("keys/rpc-server.crt"));
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string before((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(platform::rpc::EnsureMachineTlsIdentity());
    std::ifstream g(platform::MachinePath("keys/rpc-server.crt"));
    std::string after((std::istreambuf_iterator<char>(g)), std::istreambuf_iterator<char>());
    // The second call has to find the existing identity and leave it alone; a new certificate
    // would differ from the first.
    EXPECT_EQ(before, after);
}

TEST_F(Served, HostileBytesOnTheSocketDoNotHurtTheServer) {
    Serve();
    std::wstring name = lrpc_;
    for (wchar_t& c : name)
        c = wchar_t(std::towlower(wint_t(c))); // socket names are case-insensitive
    std::string path = platform::MachinePath("run/rpc/lrpc/" + platform::ToUtf8(name));
    // The lengths are spelled out because the data contains zero bytes, at which a plain literal
    // would end. Each item gets a connection of its own, so one that is dropped does not affect
    // the next.
    for (std::string hostile :
         {std::string("\x05\x00\x00\x03\x10\x00\x00\x00\x10\x00\xff\xff\x01\x00\x00\x00", 16),
          std::string(64, '\xff'),
          std::string("\x05\x00\x0b\x03\x10\x00\x00\x00\x20\x00\x00\x00\x01\x00\x00\x00"
                      "\x00\x00\x00\x00\x00\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00",
                      32),
          std::string("\x05\x00\x00\x03\x10\x00\x00\x00\x18\x00\x00\x00\x01\x00\x00\x00"
                      "\x00\x00\x00\x00\x00\x00\x00\x00",
                      24)}) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path.c_str(), path.size());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::send(fd, hostile.data(), hostile.size(), MSG_NOSIGNAL);
        char c;
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 30000);
        while (::read(fd, &c, 1) > 0) { // the server answers or closes; it must not hang or die
        }
        ::close(fd);
    }
    // A fresh binding and an ordinary call prove that the server still accepts connections after
    // all four inputs.
    RPC_BINDING_HANDLE h = Bind(Local()[0].binding);
    std::wstring out;
    EXPECT_EQ(rpctest::Echo(h, L"alive", &out), RPC_S_OK);
    RpcBindingFree(&h);
}
