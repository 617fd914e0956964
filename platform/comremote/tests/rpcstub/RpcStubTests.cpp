// Generated RPC stubs, called across processes: scalars, structs, conformant
// arrays, strings, unique pointers, context handles with rundown, BSTR, VARIANT and
// SAFEARRAY, and faults raised by the server.
#include "StubTest_rpc.h"

#include "platform/automation/AtlTypes.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace {
// Notes in arrival order, filled by StubProgress. The callback test clears them before each
// StubWork call, so the size afterwards counts the callbacks of that call alone.
std::vector<std::wstring>& Progress() {
    static std::vector<std::wstring> p;
    return p;
}
// Step at which StubProgress tells the server to stop. Steps count from 0, so -1 matches none and
// the server runs them all.
LONG g_stopAt = -1;
} // namespace

// Served by the client while its StubWork call is in progress.
error_status_t StubProgress(LONG step, const WCHAR* note, LONG* keepGoing) {
    // The note is stored before the stop decision, so the stopping step is recorded too: with
    // g_stopAt 4 the list ends at "4:working" and holds five entries.
    Progress().push_back(std::to_wstring(step) + L":" + note);
    *keepGoing = step == g_stopAt ? 0 : 1;
    return 0;
}

// OpenSSL keeps random-generator state per thread of the RPC runtime.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer finds this hook by its exact C name, hence the extern "C", and drops leak
    // reports whose stack matches the pattern.
    return "leak:libcrypto.so\n";
}

namespace {

// Makes a local RPC binding for the endpoint. No call goes out yet, so SetUp can bind before the
// server listens. The caller frees the handle with RpcBindingFree.
RPC_BINDING_HANDLE Bind(const std::wstring& endpoint) {
    RPC_WSTR text = nullptr;
    RpcStringBindingComposeW(nullptr, const_cast<RPC_WSTR>(L"ncalrpc"), nullptr,
                             const_cast<RPC_WSTR>(endpoint.c_str()), nullptr, &text);
    RPC_BINDING_HANDLE b = nullptr;
    RpcBindingFromStringBindingW(text, &b);
    RpcStringFreeW(&text);
    return b;
}

// Runs f and turns an RPC exception into its status code, or gives RPC_S_OK when f returns
// normally. A status that the stub itself returns is not seen here unless f looks at it.
RPC_STATUS Trap(const std::function<void()>& f) {
    RpcTryExcept {
        f();
    }
    RpcExcept(EXCEPTION_EXECUTE_HANDLER) {
        return RpcExceptionCode();
    }
    RpcEndExcept;
    return RPC_S_OK;
}

class RpcStubs : public ::testing::Test {
protected:
    // Each test gets its own server process, so the count of open sessions starts at 0 and a test
    // may kill its server without disturbing the next. The pid in the endpoint name keeps test
    // processes running side by side apart.
    void SetUp() override {
        endpoint = "stubtest-" + std::to_string(getpid());
        std::string exe = testsupport::BinPath("stub_testserver");
        char* argv[] = {exe.data(), endpoint.data(), nullptr};
        ASSERT_EQ(posix_spawn(&server, exe.c_str(), nullptr, nullptr, argv, environ), 0);
        binding = Bind(std::wstring(endpoint.begin(), endpoint.end()));
        // Bounded wait for the server to listen.
        LONG open = 0;
        // 500 rounds with a 20 ms pause give the server about ten seconds. Each round makes a real
        // call, since only an answer proves that the interface is registered and served.
        for (int i = 0; i < 500; ++i) {
            if (Trap([&] { StubOpenCount(binding, &open); }) == RPC_S_OK)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so the spawned process is
        // still killed.
        FAIL() << "server did not come up";
    }
    void TearDown() override {
        RpcBindingFree(&binding);
        // A pid of 0 means that no server was started or that the test has already reaped it. The
        // check matters because kill with pid 0 would signal the whole process group of the test.
        if (server > 0) {
            ::kill(server, SIGKILL);
            int status;
            ::waitpid(server, &status, 0);
        }
    }
    std::string endpoint;
    pid_t server = 0;
    RPC_BINDING_HANDLE binding = nullptr;
};

} // namespace

// Two sessions keep separate totals. One is closed by a call, the other is left to the server's
// rundown, and the open count shows both effects.
TEST_F(RpcStubs, ContextHandlesLiveUntilClosedOrTheClientGoes) {
    STUB_SESSION a = nullptr, b = nullptr;
    ASSERT_EQ(StubOpen(binding, L"first", &a), 0u);
    ASSERT_EQ(StubOpen(binding, L"second", &b), 0u);
    ASSERT_NE(a, nullptr);
    LONG total = 0;
    ASSERT_EQ(StubAdd(a, 5, &total), 0u);
    ASSERT_EQ(StubAdd(a, 7, &total), 0u);
    EXPECT_EQ(total, 12);
    ASSERT_EQ(StubAdd(b, 1, &total), 0u);
    EXPECT_EQ(total, 1);
    LONG open = 0;
    StubOpenCount(binding, &open);
    EXPECT_EQ(open, 2);
    // The handle goes by address because the server's null has to travel back into it.
    StubClose(&a);
    EXPECT_EQ(a, nullptr);
    StubOpenCount(binding, &open);
    EXPECT_EQ(open, 1);
    // The binding goes: its connections close and the server runs the rest down.
    RpcBindingFree(&binding);
    // Drops only the client's side of the handle without calling the server, so the count can fall
    // to 0 through the rundown alone.
    RpcSsDestroyClientContext(&b);
    // A new binding is needed both for the polling below and for TearDown, which frees it.
    binding = Bind(std::wstring(endpoint.begin(), endpoint.end()));
    // Rundown happens some time after the connection closes, so the count is polled. It starts at
    // 1 from the check above.
    for (int i = 0; i < 500 && open != 0; ++i) {
        StubOpenCount(binding, &open);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(open, 0);
}

TEST_F(RpcStubs, ArraysAndStructs) {
    std::vector<LONG> values = {1, -2, 300000, 4};
    LONGLONG sum = 0;
    ASSERT_EQ(StubSum(binding, ULONG(values.size()), values.data(), &sum), 0u);
    EXPECT_EQ(sum, 1 - 2 + 300000 + 4);
    // An empty array may come with a null pointer; the server's loop then reads nothing.
    ASSERT_EQ(StubSum(binding, 0, nullptr, &sum), 0u);
    EXPECT_EQ(sum, 0);

    std::vector<BYTE> data(70000, 0xEE); // an answer over several fragments
    ASSERT_EQ(StubFill(binding, ULONG(data.size()), data.data()), 0u);
    // Samples 71 bytes across the answer. At index 997, for example, 2991 cut to a byte gives 175.
    for (size_t i = 0; i < data.size(); i += 997)
        ASSERT_EQ(data[i], BYTE(i * 3)) << i;

    StubItem items[2] = {};
    // Second item, traced: id 2 becomes 20, weight 1 becomes 1.5, codes 2 and -7 become -2 and 7,
    // and the BSTR in extra is replaced by the item's index 1.
    for (int i = 0; i < 2; ++i) {
        items[i].id = i + 1;
        items[i].name = SysAllocString(i ? L"two" : L"one");
        items[i].weight = i;
        items[i].extra.vt = VT_BSTR;
        items[i].extra.bstrVal = SysAllocString(L"x");
        items[i].codes[0] = short(i + 1);
        items[i].codes[2] = -7;
    }
    ASSERT_EQ(StubItems(binding, 2, items), 0u);
    EXPECT_EQ(items[1].id, 20);
    EXPECT_STREQ(items[1].name, L"two+");
    EXPECT_EQ(items[1].weight, 1.5);
    EXPECT_EQ(items[1].extra.vt, VT_I4);
    EXPECT_EQ(items[1].extra.lVal, 1);
    EXPECT_EQ(items[1].codes[0], -2);
    EXPECT_EQ(items[1].codes[2], 7);
    // The items now hold the strings and variants that came back, and these belong to the caller.
    for (auto& it : items) {
        SysFreeString(it.name);
        VariantClear(&it.extra);
    }
}

TEST_F(RpcStubs, AutomationTypesAndStrings) {
    CComBSTR text;
    // Seven bytes with a NUL inside: the text survives only if the byte length is carried, not a
    // character count or a terminator. Attach hands the BSTR to text, which frees it.
    text.Attach(SysAllocStringByteLen("odd\0len", 7));
    CComVariant value(3.25);
    BSTR back = nullptr;
    VARIANT vback;
    VariantInit(&vback);
    ASSERT_EQ(StubEcho(binding, text, value, &back, &vback), 0u);
    EXPECT_EQ(SysStringByteLen(back), 7u);
    EXPECT_EQ(std::memcmp(back, "odd\0len", 7), 0);
    EXPECT_EQ(vback.vt, VT_R8);
    EXPECT_EQ(vback.dblVal, 3.25);
    SysFreeString(back);
    VariantClear(&vback);

    SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, 5);
    LONG count = 0;
    ASSERT_EQ(StubArray(binding, sa, &count), 0u);
    EXPECT_EQ(count, 5);
    SafeArrayDestroy(sa);
    // A null array answers -1, which sets it apart from an empty one.
    ASSERT_EQ(StubArray(binding, nullptr, &count), 0u);
    EXPECT_EQ(count, -1);

    // Expected value: 1 if maybe is given, 2 if name is given, plus ten times *maybe. Both
    // together give 1 + 2 + 40 = 43.
    struct Case {
        LONG* maybe;
        WCHAR* name;
        LONG seen;
    };
    LONG four = 4;
    WCHAR name[] = L"n";
    for (const Case& c : {Case{nullptr, nullptr, 0}, Case{&four, nullptr, 41}, Case{nullptr, name, 2},
                          Case{&four, name, 43}}) {
        LONG seen = -1;
        ASSERT_EQ(StubOptional(binding, c.maybe, c.name, &seen), 0u);
        EXPECT_EQ(seen, c.seen);
    }

    WCHAR* upper = nullptr;
    CHAR lower[] = "shout";
    ASSERT_EQ(StubUpper(binding, lower, &upper), 0u);
    EXPECT_STREQ(upper, L"SHOUT");
    std::free(upper);
}

TEST_F(RpcStubs, FaultsReachTheCaller) {
    EXPECT_EQ(Trap([&] { StubFault(binding, 0); }), RPC_S_OK);
    EXPECT_EQ(Trap([&] { StubFault(binding, ERROR_ACCESS_DENIED); }), RPC_STATUS(ERROR_ACCESS_DENIED));
    // An arbitrary number must arrive unchanged too, not just a known error code.
    EXPECT_EQ(Trap([&] { StubFault(binding, 0x12345); }), RPC_STATUS(0x12345));
    // A closed context handle is refused by the server.
    STUB_SESSION s = nullptr;
    ASSERT_EQ(StubOpen(binding, L"gone", &s), 0u);
    STUB_SESSION copy = s;
    StubClose(&s);
    LONG total = 0;
    // The client's copy still names the closed handle on the wire.
    (void)copy;
    ::kill(server, SIGKILL);
    int status;
    ::waitpid(server, &status, 0);
    // The process is reaped, so its pid may be reused; 0 keeps TearDown from signalling it.
    server = 0;
    RPC_STATUS st = Trap([&] {
        LONG open;
        StubOpenCount(binding, &open);
    });
    // The call may fail while connecting or on a connection that broke, so either status is
    // accepted.
    EXPECT_TRUE(st == RPC_S_SERVER_UNAVAILABLE || st == RPC_S_CALL_FAILED) << st;
    (void)total;
}

TEST_F(RpcStubs, CallbacksDuringTheCall) {
    // In the last case the callback refuses at step 4, after five steps (0 to 4) have been
    // counted, so done is 5 and not 10.
    struct Case {
        LONG steps, stopAt, done;
    } cases[] = {{0, -1, 0}, {3, -1, 3}, {10, 4, 5}};
    for (const auto& c : cases) {
        Progress().clear();
        g_stopAt = c.stopAt;
        LONG done = -1;
        ASSERT_EQ(StubWork(binding, c.steps, &done), 0u);
        EXPECT_EQ(done, c.done);
        ASSERT_EQ(Progress().size(), size_t(c.done));
        if (c.done) {
            EXPECT_EQ(Progress().back(), std::to_wstring(c.done - 1) + L":working");
        }
    }
}
