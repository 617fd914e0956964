// The engine client's transport against an engine served in this process: protocol
// sequence and endpoint choice, authentication, the retry rule, the receive time-out,
// the endpoint owner check and the base operations.
#include "scanbridge/engineclient/base_client.h"
#include "scanbridge/engineclient/engine_endpoint.h"
#include "scanbridge/engineclient/platform_version.h"

#include "EngineBaseRpc.h"

#include "platform/base/Text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The runtime's connection threads of the in-process engine keep per-thread OpenSSL
// random state; one still finishing when the test process ends is reported by the leak
// checker although it is OpenSSL's own.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer asks for this text and drops a leak when a frame of its allocation stack
    // matches the pattern, here the module name. So a leak this code causes through an OpenSSL
    // call is hidden as well.
    return "leak:libcrypto.so\n";
}

namespace {

// --- a fake engine ---------------------------------------------------------------------

struct FakeRecord {
    // Null is a case of its own: FakeGetInfo then leaves the wire record's name null.
    const wchar_t* name;
    ULONG time;
    ULONG count;
    ULONG state;
};

// Shared between the test's thread and the RPC runtime's threads that run the routines below. The
// mutex guards only `released`; the other plain fields are set by a test before it makes the call
// that reads them, and `calls` is atomic because it is read while a call may still be arriving.
struct Fake {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<FakeRecord> records;
    bool nullArrays = false;
    RPC_STATUS raise = 0; // raised by every call when nonzero
    bool hang = false;    // EngineIsReady waits until released
    bool released = false;
    LONG ready = 1;
    LONG reloadResult = 0;
    // The starting text lets a reload that never reached the engine be told from one that did.
    std::wstring reloadText = L"(not called)";
    std::atomic<int> calls{0};
};
// RPC manager routines are plain functions with no user pointer, so they reach the running test's
// Fake through this global, which SetUp points at the fixture's member.
Fake* g_fake = nullptr;

// Both arrays come from the C heap and are handed over with the outputs; nothing in here frees
// them.
void FakeGetInfo(handle_t, engine_version_t* a, engine_version_t* b, LONG* c, LONG* d, LONG* textLength,
                 WCHAR** text, LONG* recordCount, base_file_record_t** records) {
    // Counted before the raise, so that failed calls count too; the retry tests depend on that.
    ++g_fake->calls;
    // RpcRaiseException does not return. The status travels back and the client sees it as the
    // failure of its own call.
    if (g_fake->raise)
        RpcRaiseException(g_fake->raise);
    *a = {1, 2, 3, 4};
    *b = {5, 6, 7, 8};
    *c = 11;
    *d = 22;
    // Zero counts with null pointers are a different answer from an empty record list, which still
    // gets a non-null array further down.
    if (g_fake->nullArrays) {
        *textLength = 0;
        *text = nullptr;
        *recordCount = 0;
        *records = nullptr;
        return;
    }
    // The length sent leaves out the terminator (11 for this text), while the copy takes sizeof
    // and so includes it.
    static const wchar_t kText[] = L"fake engine";
    *textLength = LONG(wcslen(kText));
    *text = static_cast<WCHAR*>(std::malloc(sizeof kText));
    std::memcpy(*text, kText, sizeof kText);
    *recordCount = LONG(g_fake->records.size());
    *records =
        static_cast<base_file_record_t*>(std::calloc(g_fake->records.size() + 1, sizeof(base_file_record_t)));
    // The array was allocated one record longer than needed, so its size is never zero, and calloc
    // cleared it, so a field skipped here stays null or 0.
    for (size_t i = 0; i < g_fake->records.size(); ++i) {
        const FakeRecord& f = g_fake->records[i];
        base_file_record_t& r = (*records)[i];
        if (f.name) {
            r.name = static_cast<WCHAR*>(std::malloc((wcslen(f.name) + 1) * sizeof(WCHAR)));
            wcscpy(r.name, f.name);
        }
        r.time = f.time;
        r.record_count = f.count;
        r.state = f.state;
        // A marker value: the info test looks for it to prove that this field too crosses the wire
        // unchanged.
        r.reserved12 = 0xDEAD;
    }
}

LONG FakeIsReady(handle_t) {
    ++g_fake->calls;
    if (g_fake->raise)
        RpcRaiseException(g_fake->raise);
    // Only a hung engine takes the lock. The wait tests `released` first, so a release that came
    // before the wait began is not missed.
    if (g_fake->hang) {
        std::unique_lock<std::mutex> lock(g_fake->mutex);
        g_fake->changed.wait(lock, [] { return g_fake->released; });
    }
    return g_fake->ready;
}

LONG FakeReload(handle_t, WCHAR* text) {
    ++g_fake->calls;
    if (g_fake->raise)
        RpcRaiseException(g_fake->raise);
    // Copies the text, since the argument belongs to the call and is gone when it returns.
    g_fake->reloadText = text;
    return g_fake->reloadResult;
}

// The initialisers are positional, so the routines must stand in the order of the structure's
// members.
const EngineBaseRpc_v1_8_epv_t kFakeEpv = {FakeGetInfo, FakeIsReady, FakeReload};

class EngineClient : public ::testing::Test {
protected:
    void SetUp() override {
        g_fake = &fake_;
        // The platform version is process-wide and several tests change it, so it is put back to 0
        // here and again in TearDown; otherwise a test's result would depend on the one run
        // before.
        kyrix::set_platform_version(0);
    }
    void TearDown() override {
        {
            // The flag changes under the mutex the waiting routine holds while testing it; without
            // that, the notification could fall between its test and its wait and be lost.
            std::lock_guard<std::mutex> lock(fake_.mutex);
            fake_.released = true;
        }
        fake_.changed.notify_all();
        // Comes after the release, so a routine held in FakeIsReady is let go before listening
        // ends and the fixture with its Fake is destroyed. Skipped when Serve was not called or
        // did not finish.
        if (serving_)
            RpcMgmtStopServerListening(nullptr);
        kyrix::set_platform_version(0);
    }
    // Serves the fake at the engine's well-known local endpoints.
    void Serve() {
        // An ASSERT in a helper leaves only the helper, not the test. `serving_` then stays false
        // and the calls that follow in the test fail on their own.
        ASSERT_EQ(RpcServerUseProtseqEpW(const_cast<RPC_WSTR>(L"ncalrpc"), 20, const_cast<RPC_WSTR>(L"Kyrix"),
                                         nullptr),
                  RPC_S_OK);
        ASSERT_EQ(RpcServerUseProtseqEpW(const_cast<RPC_WSTR>(L"ncacn_np"), 20,
                                         const_cast<RPC_WSTR>(L"\\pipe\\Kyrix"), nullptr),
                  RPC_S_OK);
        // Null for the manager type and 0 for the flags register one plain implementation, whose
        // routines are those of kFakeEpv.
        ASSERT_EQ(RpcServerRegisterIfEx(
                      EngineBaseRpc_v1_8_s_ifspec, nullptr,
                      reinterpret_cast<RPC_MGR_EPV*>(const_cast<EngineBaseRpc_v1_8_epv_t*>(&kFakeEpv)), 0,
                      RPC_C_LISTEN_MAX_CALLS_DEFAULT, nullptr),
                  RPC_S_OK);
        // TRUE makes the call return at once and leaves the listening to the runtime's threads;
        // with FALSE the test would block here.
        ASSERT_EQ(RpcServerListen(1, RPC_C_LISTEN_MAX_CALLS_DEFAULT, TRUE), RPC_S_OK);
        serving_ = true;
    }
    Fake fake_;
    bool serving_ = false;
};

// A null string binding is shown as an empty string, since std::string must not be built from
// null.
std::string Binding(const kyrix::rpc_client_t& c) {
    return c.string_binding ? reinterpret_cast<const char*>(c.string_binding) : "";
}

// --- construction ----------------------------------------------------------------------

TEST_F(EngineClient, ProtocolSequenceEndpointAndAuthenticationFollowTheTables) {
    // In these words the low byte is the major version, the next byte the minor one and the high
    // half the build: 0x1DB10106 is 6.1, build 0x1DB1 or 7601.
    constexpr DWORD kNt61 = 0x1DB10106, kNt50 = 0x08930005, kNt51 = 0x0A280105, kNt4 = 0x05650004;
    const ULONG kDefault = ULONG(RPC_C_AUTHN_DEFAULT);
    // With no protocol, an empty one or an unknown one such as "udp", the version decides: the
    // pipe on 6.1, local RPC on 5.0 and 5.1. Names match in any letter case, and a given endpoint
    // replaces the built-in one. Local RPC gets level 6 (packet privacy), the others level 2
    // (connect). Service 10 (NTLM) goes with NT 4 and 9 (negotiate) with local RPC on the later
    // versions.
    struct Case {
        DWORD version;
        const char* protocol;
        const char* endpoint;
        const char* protseq;
        const char* binding;
        ULONG level;
        ULONG service;
    } cases[] = {
        {kNt61, nullptr, nullptr, "ncacn_np", "ncacn_np:[\\pipe\\Kyrix]", 2, kDefault},
        {kNt61, "", "", "ncacn_np", "ncacn_np:[\\pipe\\Kyrix]", 2, kDefault},
        {kNt50, nullptr, nullptr, "ncalrpc", "ncalrpc:[Kyrix]", 6, 9},
        {kNt51, "", nullptr, "ncalrpc", "ncalrpc:[Kyrix]", 6, 9},
        {kNt4, "lpc", nullptr, "ncalrpc", "ncalrpc:[Kyrix]", 6, 10},
        {kNt4, "np", nullptr, "ncacn_np", "ncacn_np:[\\pipe\\Kyrix]", 2, 10},
        {kNt61, "lpc", nullptr, "ncalrpc", "ncalrpc:[Kyrix]", 6, 9},
        {kNt61, "NCALRPC", nullptr, "ncalrpc", "ncalrpc:[Kyrix]", 6, 9},
        {kNt61, "np", nullptr, "ncacn_np", "ncacn_np:[\\pipe\\Kyrix]", 2, kDefault},
        {kNt61, "Ncacn_Np", nullptr, "ncacn_np", "ncacn_np:[\\pipe\\Kyrix]", 2, kDefault},
        {kNt61, "tcp", nullptr, "ncacn_ip_tcp", "ncacn_ip_tcp:[31197]", 2, kDefault},
        {kNt61, "TCP", nullptr, "ncacn_ip_tcp", "ncacn_ip_tcp:[31197]", 2, kDefault},
        {kNt61, "tCp", nullptr, "ncacn_ip_tcp", "ncacn_ip_tcp:[31197]", 2, kDefault},
        {kNt61, "ncacn_ip_tcp", nullptr, "ncacn_ip_tcp", "ncacn_ip_tcp:[31197]", 2, kDefault},
        {kNt61, "udp", nullptr, "ncacn_np", "ncacn_np:[\\pipe\\Kyrix]", 2, kDefault},
        {kNt50, "udp", nullptr, "ncalrpc", "ncalrpc:[Kyrix]", 6, 9},
        {kNt61, "lpc", "Other", "ncalrpc", "ncalrpc:[Other]", 6, 9},
        {kNt61, "tcp", "4000", "ncacn_ip_tcp", "ncacn_ip_tcp:[4000]", 2, kDefault},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.protocol ? c.protocol : "(null)") + " on " + std::to_string(c.version));
        // Must come before the construction, because the constructor makes the choices checked
        // below from the version.
        kyrix::set_platform_version(c.version);
        kyrix::rpc_client_t client(nullptr, 0, c.endpoint, c.protocol);
        EXPECT_EQ(client.status, RPC_S_OK);
        EXPECT_STREQ(client.protseq(), c.protseq);
        EXPECT_EQ(Binding(client), c.binding);
        // No engine is served in this test, so a binding handle is had without making a
        // connection.
        EXPECT_NE(client.binding, nullptr);
        EXPECT_TRUE(client.is_nt);
        EXPECT_TRUE(client.auth_set);
        EXPECT_EQ(client.auth_level(), c.level);
        EXPECT_EQ(client.auth_service(), c.service);
        // `not_local` looks at the protocol sequence alone, while `remote` also needs a network
        // address: a pipe without an address is not local and not remote either.
        EXPECT_EQ(client.not_local, std::string(c.protseq) != "ncalrpc");
        EXPECT_FALSE(client.remote);
        // Impersonation at most, whatever the platform would allow.
        EXPECT_EQ(client.qos.ImpersonationType, ULONG(RPC_C_IMP_LEVEL_IMPERSONATE));
        EXPECT_EQ(client.qos.Version, 1u);
    }
}

TEST_F(EngineClient, TimeLimitIdentityAndRemoteFlag) {
    kyrix::rpc_client_t defaults;
    // Limits are kept in units of 100 nanoseconds. The 5000 ms given below become 5000 * 10000 =
    // 50000000, and a limit of 0 selects 300000000, which is 30 seconds.
    EXPECT_EQ(defaults.timeout, 300000000u);
    EXPECT_EQ(defaults.qos.IdentityTracking, ULONG(RPC_C_QOS_IDENTITY_STATIC));
    EXPECT_EQ(defaults.qos.Capabilities, ULONG(RPC_C_QOS_CAPABILITIES_MUTUAL_AUTH));
    kyrix::rpc_client_t five(nullptr, 5000, nullptr, nullptr, nullptr, true);
    EXPECT_EQ(five.timeout, 50000000u);
    EXPECT_EQ(five.qos.IdentityTracking, ULONG(RPC_C_QOS_IDENTITY_DYNAMIC));
    kyrix::rpc_client_t overTcp(nullptr, 0, nullptr, "tcp", "127.0.0.1");
    EXPECT_TRUE(overTcp.remote);
    EXPECT_EQ(Binding(overTcp), "ncacn_ip_tcp:127.0.0.1[31197]");
    kyrix::rpc_client_t lpcWithAddress(nullptr, 0, nullptr, "lpc", "127.0.0.1");
    // An address given with local RPC does not make the client remote.
    EXPECT_FALSE(lpcWithAddress.remote);
    kyrix::set_platform_version(0x80000004); // not NT: no authentication at all
    kyrix::rpc_client_t old;
    // The top bit of the version word marks a system that is not NT.
    EXPECT_FALSE(old.is_nt);
    EXPECT_FALSE(old.auth_set);
}

TEST_F(EngineClient, InterfaceSpecLeavesTheEndpointToTheMapperAndItsFailureUnbinds) {
    // With an interface and no endpoint, the constructor asks the endpoint mapper. Nothing is
    // registered there, so construction itself fails and leaves the reason in `status`; it does
    // not throw.
    kyrix::rpc_client_t client(EngineBaseRpc_v1_8_c_ifspec);
    EXPECT_EQ(Binding(client), "");
    EXPECT_EQ(client.binding, nullptr);
    EXPECT_EQ(client.status, EPT_S_NOT_REGISTERED);
    EXPECT_STREQ(client.endpoint(), "");
    // A later call on the unbound client fails and keeps the reason.
    EXPECT_FALSE(kyrix::engine_call(client, [] { FAIL() << "no call on an unbound client"; }));
    EXPECT_EQ(client.status, EPT_S_NOT_REGISTERED);

    kyrix::base_client_t both(EngineBaseRpc_v1_8_c_ifspec);
    EXPECT_EQ(both.base.if_spec, EngineBaseRpc_v1_8_c_ifspec);
    // base_client_t has a status of its own beside that of `base`, and a failed bind has to show
    // there as well.
    EXPECT_EQ(both.status, EPT_S_NOT_REGISTERED);
    kyrix::base_client_t plain;
    EXPECT_EQ(plain.base.if_spec, nullptr);
    EXPECT_EQ(plain.status, RPC_S_OK);
}

TEST_F(EngineClient, OnlyTheListedStatusesAreTransient) {
    // Both lists pin the retry rule by number. The second holds 5, 1726 and 1818, for which the
    // tests below expect exactly one call to reach the engine.
    for (RPC_STATUS s : {1715, 1720, 1721, 1722, 1723, 1752, 1753, 1762, 1772, 1820})
        EXPECT_TRUE(kyrix::is_transient_rpc_status(s)) << s;
    for (RPC_STATUS s : {0, 5, 1702, 1717, 1726, 1727, 1728, 1745, 1783, 1818})
        EXPECT_FALSE(kyrix::is_transient_rpc_status(s)) << s;
}

// --- the retry rule --------------------------------------------------------------------

TEST_F(EngineClient, StoppedEngineIsRetriedUntilTheTimeLimitThenReports1722) {
    // Serve is not called, so each try fails at once and the 200 ms are spent on retries.
    kyrix::base_client_t client(nullptr, 200);
    int tries = 0;
    // The function is run afresh for every try. The stub reports failure by raising, which
    // engine_call turns into its false result and `base.status`.
    bool ok = kyrix::engine_call(client.base, [&] {
        ++tries;
        EngineIsReady(client.base.binding);
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(client.base.status, RPC_S_SERVER_UNAVAILABLE);
    EXPECT_GT(tries, 1);
    // A result of 0 also means "not ready", so the status is what tells a failed call from an
    // engine's answer. reload_bases uses -1 for failure instead, as 0 is one of its answers.
    EXPECT_EQ(client.is_engine_ready(), 0);
    EXPECT_EQ(client.status, RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(client.reload_bases(), -1);
    EXPECT_EQ(client.status, RPC_S_SERVER_UNAVAILABLE);
}

TEST_F(EngineClient, EngineStartedDuringTheWindowAnswersTheSameCall) {
    // The limit is far longer than the start should take; the call ends with the first answer and
    // does not wait it out.
    kyrix::base_client_t client(nullptr, 60000);
    std::atomic<int> tries{0};
    std::thread starter([&] {
        // The count goes up before the stub is called, so the engine starts only after two tries
        // have failed and a third has begun.
        while (tries.load() < 3)
            std::this_thread::yield();
        Serve();
    });
    LONG ready = 0;
    bool ok = kyrix::engine_call(client.base, [&] {
        ++tries;
        ready = EngineIsReady(client.base.binding);
    });
    // Joined before anything is checked, because Serve writes `serving_` in that thread and
    // TearDown reads it in this one.
    starter.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(client.base.status, RPC_S_OK);
    EXPECT_EQ(ready, 1);
    EXPECT_GE(tries.load(), 4);
}

TEST_F(EngineClient, RaisedStatusesAreRetriedOnlyWhenTransient) {
    Serve();
    struct Case {
        RPC_STATUS raised;
        bool retried;
    } cases[] = {{RPC_S_SERVER_TOO_BUSY, true},
                 {RPC_S_COMM_FAILURE, true},
                 {RPC_S_CALL_FAILED, false},
                 {ERROR_ACCESS_DENIED, false},
                 {0x1234, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raised);
        fake_.raise = c.raised;
        // Reset for each case, since all the cases share one engine.
        fake_.calls = 0;
        // A limit long enough that a slow first try under a loaded machine still leaves room for a retry.
        kyrix::base_client_t client(nullptr, c.retried ? 1000 : 150);
        EXPECT_EQ(client.is_engine_ready(), 0);
        // The raised status reaches the caller unchanged, even 0x1234, which is none of the RPC
        // runtime's own codes.
        EXPECT_EQ(client.status, c.raised);
        // Only a lower bound for the retried ones: how many tries fit into the limit depends on
        // the machine.
        if (c.retried)
            EXPECT_GT(fake_.calls.load(), 1);
        else
            EXPECT_EQ(fake_.calls.load(), 1);
    }
}

TEST_F(EngineClient, HungEngineEndsTheCallAtTheTimeLimit) {
    Serve();
    // The engine's routine now waits until TearDown releases it, so the client's own limit is all
    // that can end the call.
    fake_.hang = true;
    kyrix::base_client_t client(nullptr, 300);
    EXPECT_EQ(client.is_engine_ready(), 0);
    EXPECT_EQ(client.status, RPC_S_CALL_CANCELLED);
    // The engine may take the request only after the client gave up on a busy machine.
    for (int i = 0; i < 1000 && fake_.calls.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(fake_.calls.load(), 1); // 1818 is not retried
}

TEST_F(EngineClient, EndpointOwnedByAnotherAccountIsNotCalled) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the socket away";
    Serve();
    for (const char* protocol : {"lpc", "np"}) {
        SCOPED_TRACE(protocol);
        kyrix::base_client_t client(nullptr, 2000, nullptr, protocol);
        // Taken from the client's own sequence and endpoint, so the socket changed below is the
        // one this client will connect to.
        std::string path = kyrix::engine_endpoint_path(client.base.protseq(), client.base.endpoint());
        ASSERT_FALSE(path.empty());
        // The engine runs in this process as root; any other owner makes the client refuse the
        // endpoint.
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        fake_.calls = 0;
        EXPECT_EQ(client.is_engine_ready(), 0);
        EXPECT_EQ(client.status, ERROR_ACCESS_DENIED);
        // The refusal comes before the request is sent: the engine, which is still listening,
        // counts no call.
        EXPECT_EQ(fake_.calls.load(), 0);
        ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
        // The same client succeeds once the owner is right again, so a refusal is not remembered.
        EXPECT_EQ(client.is_engine_ready(), 1);
        EXPECT_EQ(client.status, RPC_S_OK);
    }
}

// The owner is checked when a connection is made: calls over a connection the client
// keeps go on to the engine checked then, a new connection is checked again.
TEST_F(EngineClient, EndpointOwnerIsCheckedForEachNewConnection) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the socket away";
    Serve();
    for (const char* protocol : {"lpc", "np"}) {
        SCOPED_TRACE(protocol);
        kyrix::base_client_t kept(nullptr, 2000, nullptr, protocol);
        // This first call makes the connection that the client keeps, and it must happen while
        // root still owns the socket.
        ASSERT_EQ(kept.is_engine_ready(), 1);
        std::string path = kyrix::engine_endpoint_path(kept.base.protseq(), kept.base.endpoint());
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        fake_.calls = 0;
        // The owner is wrong by now, yet the call goes through over the kept connection, and the
        // count of 1 shows that it did reach the engine.
        EXPECT_EQ(kept.is_engine_ready(), 1);
        EXPECT_EQ(kept.status, RPC_S_OK);
        EXPECT_EQ(fake_.calls.load(), 1);
        kyrix::base_client_t fresh(nullptr, 2000, nullptr, protocol);
        EXPECT_EQ(fresh.is_engine_ready(), 0);
        EXPECT_EQ(fresh.status, ERROR_ACCESS_DENIED);
        // Still the one call of `kept`; the refused client added none.
        EXPECT_EQ(fake_.calls.load(), 1);
        // A rebind drops the kept connection with the old binding.
        ASSERT_TRUE(kept.base.bind());
        EXPECT_EQ(kept.is_engine_ready(), 0);
        EXPECT_EQ(kept.status, ERROR_ACCESS_DENIED);
        ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
        EXPECT_EQ(fresh.is_engine_ready(), 1);
    }
}

TEST_F(EngineClient, EndpointPathsStayInTheMachineFolder) {
    EXPECT_NE(kyrix::engine_endpoint_path("ncalrpc", "Kyrix").find("/run/rpc/lrpc/kyrix"), std::string::npos);
    EXPECT_NE(kyrix::engine_endpoint_path("ncacn_np", "\\pipe\\Kyrix").find("/run/rpc/np/kyrix"),
              std::string::npos);
    // A name with a slash or a parent step could lead out of the folder, so it gives no path at
    // all, as does an empty name.
    for (const char* bad : {"../x", "a/b", ""})
        EXPECT_EQ(kyrix::engine_endpoint_path("ncalrpc", bad), "") << bad;
    // A pipe endpoint needs its prefix, and TCP has no socket file; both give an empty path.
    EXPECT_EQ(kyrix::engine_endpoint_path("ncacn_np", "Kyrix"), "");
    EXPECT_EQ(kyrix::engine_endpoint_path("ncacn_ip_tcp", "31197"), "");
}

// --- base operations -------------------------------------------------------------------

TEST_F(EngineClient, EngineInfoGivesTheNewestTimeOfStateOneRecords) {
    Serve();
    // The result is the largest `time` among records of state 1: in the first case 300 belongs to
    // state 0, so 200 wins. Without such a record it is 1, which keeps it apart from the 0 of a
    // failed call. Times compare as unsigned; as signed numbers 0x80000001 would lose to
    // 0x7FFFFFFF.
    struct Case {
        const char* name;
        std::vector<FakeRecord> records;
        bool nullArrays;
        ULONG expected;
    } cases[] = {
        {"mixed states",
         {{L"a.kdb", 100, 10, 1}, {L"b.kdb", 300, 20, 0}, {L"c.kdb", 200, 30, 1}},
         false,
         200},
        {"no state one", {{L"a.kdb", 100, 10, 0}, {L"b.kdb", 300, 20, 2}}, false, 1},
        {"unsigned compare", {{L"a", 0x7FFFFFFF, 1, 1}, {L"b", 0x80000001u, 1, 1}}, false, 0x80000001u},
        {"null name", {{nullptr, 500, 1, 1}}, false, 500},
        {"no records, null arrays", {}, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_.records = c.records;
        fake_.nullArrays = c.nullArrays;
        kyrix::base_client_t client;
        engine_version_t a{}, b{};
        LONG cc = -1, d = -1, count = -1;
        // The pointers start as a non-null value that must not be followed, so the null checks
        // below prove that the call wrote them.
        WCHAR* text = reinterpret_cast<WCHAR*>(1);
        base_file_record_t* records = reinterpret_cast<base_file_record_t*>(1);
        EXPECT_EQ(client.get_engine_info(&a, &b, &cc, &d, &text, &count, &records), c.expected);
        EXPECT_EQ(client.status, RPC_S_OK);
        EXPECT_EQ(a.v1, 1);
        EXPECT_EQ(a.v4, 4);
        EXPECT_EQ(b.v1, 5);
        EXPECT_EQ(b.v4, 8);
        EXPECT_EQ(cc, 11);
        EXPECT_EQ(d, 22);
        // An ASSERT, because the loop below uses the count to index both arrays.
        ASSERT_EQ(count, LONG(c.records.size()));
        if (c.nullArrays) {
            EXPECT_EQ(text, nullptr);
            EXPECT_EQ(records, nullptr);
        } else {
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(std::wstring(text), L"fake engine");
            for (LONG i = 0; i < count; ++i) {
                EXPECT_EQ(records[i].time, c.records[size_t(i)].time);
                EXPECT_EQ(records[i].record_count, c.records[size_t(i)].count);
                EXPECT_EQ(records[i].state, c.records[size_t(i)].state);
                EXPECT_EQ(records[i].reserved12, 0xDEADu);
                if (c.records[size_t(i)].name)
                    EXPECT_EQ(std::wstring(records[i].name), c.records[size_t(i)].name);
                else
                    EXPECT_EQ(records[i].name, nullptr);
            }
        }
        // The caller owns the text and the records and gives them back here, also when both are
        // null.
        kyrix::free_engine_info(text, count, records);
    }
}

TEST_F(EngineClient, FailedInfoGivesZeroAndEmptyOutputs) {
    Serve();
    fake_.raise = RPC_S_CALL_FAILED;
    kyrix::base_client_t client;
    engine_version_t a{}, b{};
    // Starts at 7 so that the 0 expected below can only come from the call. A caller may then
    // release or walk the outputs after a failure too.
    LONG c = 0, d = 0, count = 7;
    WCHAR* text = reinterpret_cast<WCHAR*>(1);
    base_file_record_t* records = reinterpret_cast<base_file_record_t*>(1);
    EXPECT_EQ(client.get_engine_info(&a, &b, &c, &d, &text, &count, &records), 0u);
    EXPECT_EQ(client.status, RPC_S_CALL_FAILED);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(records, nullptr);
}

TEST_F(EngineClient, ReadinessAndReloadPassTheEnginesAnswers) {
    Serve();
    kyrix::base_client_t client;
    fake_.ready = 0;
    // The same 0 as for a failed call, but with status RPC_S_OK: here the engine itself said that
    // it is not ready.
    EXPECT_EQ(client.is_engine_ready(), 0);
    EXPECT_EQ(client.status, RPC_S_OK);
    fake_.ready = 7;
    // The engine's number is passed on as it is and not reduced to 0 or 1.
    EXPECT_EQ(client.is_engine_ready(), 7);
    fake_.reloadResult = 0;
    EXPECT_EQ(client.reload_bases(), 0);
    EXPECT_EQ(fake_.reloadText, L"");
    fake_.reloadResult = 3;
    EXPECT_EQ(client.reload_bases(), 3);
    EXPECT_EQ(client.status, RPC_S_OK);
}

} // namespace
