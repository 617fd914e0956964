// The scan channel and the scanning client against an engine in this process whose
// fetches answer with crafted record streams.
#include "scanbridge/engineclient/scan_channel.h"
#include "scanbridge/engineclient/ScanEngineManager.h"
#include "scanbridge/engineclient/scan_path.h"
#include "scanbridge/engineclient/se_client.h"
#ifdef ENGINE_HAVE_COLLECTOR
#include "scanbridge/engineclient/CScanEngineClient.h"
#endif

#include "EngineScanRpc.h"
#include "scanbridge/engineclient/platform_version.h"

#include "platform/base/Text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

// --- building streams ------------------------------------------------------------------

struct Payload {
    // Every payload starts with a leading word and the record's kind. The leading word is 1 unless
    // a test wants the record refused.
    explicit Payload(uint32_t kind, uint32_t lead = 1) {
        U32(lead);
        U32(kind);
    }
    // Appends the number in the machine's own byte order, without padding between fields.
    Payload& U32(uint32_t v) {
        bytes.append(reinterpret_cast<const char*>(&v), 4);
        return *this;
    }
    Payload& U64(uint64_t v) {
        bytes.append(reinterpret_cast<const char*>(&v), 8);
        return *this;
    }
    // The length in front counts bytes, not characters, and there is no terminator: "a" is the
    // number 2 and two bytes.
    Payload& Wide(const std::wstring& s) {
        std::string u = platform::ToUtf16LE(s);
        U32(uint32_t(u.size()));
        bytes += u;
        return *this;
    }
    Payload& Bytes(const std::string& b) {
        U32(uint32_t(b.size()));
        bytes += b;
        return *this;
    }
    // The length in front of a frame does not count itself. Final(0) has a payload of three words,
    // so its frame says 12 and is 16 bytes long.
    std::string Frame() const {
        uint32_t n = uint32_t(bytes.size());
        return std::string(reinterpret_cast<const char*>(&n), 4) + bytes;
    }
    std::string bytes;
};

// The fields follow the order of the arguments of object_begin, with everything but the name 0.
std::string Begin(const std::wstring& name) {
    return Payload(0).U32(0).Wide(name).U64(0).U64(0).U32(0).Frame();
}
std::string Infected(uint32_t type, const std::wstring& name) {
    return Payload(5).U32(0).U32(type).Wide(name).U32(0).Frame();
}
std::string End(uint32_t flags) {
    return Payload(1).U32(0).U32(flags).U32(0).Frame();
}
// Carries one output value: the id it was bound under, the type, which must match the binding's,
// and the bytes.
std::string Bound(uint32_t id, uint32_t type, const std::string& data) {
    return Payload(0xFFFE).U32(id).U32(type).Bytes(data).Frame();
}
std::string U32Bytes(uint32_t v) {
    return std::string(reinterpret_cast<const char*>(&v), 4);
}
std::string U64Bytes(uint64_t v) {
    return std::string(reinterpret_cast<const char*>(&v), 8);
}
// Ends a stream; any code but 0 makes the scan fail with that code as status.
std::string Final(uint32_t code) {
    return Payload(0xFFFF).U32(code).Frame();
}

// --- the fake engine -------------------------------------------------------------------

struct FakeScan {
    std::mutex mutex;
    std::deque<std::string> fetches; // one answer per fetch; none left: 0 bytes
    // Starts at a value no test passes in, so the 0 sent for a null pointer can be recognised.
    LONGLONG lastValue = -1;
    std::string lastData;
    std::wstring lastPath;
    int opened = 0, closed = 0;
};
FakeScan* g_scan = nullptr;
// Only its address is used: a context handle must be non-null while it is open.
int g_context;

void FOpen(handle_t, scan_context_t* c) {
    std::lock_guard<std::mutex> lock(g_scan->mutex);
    ++g_scan->opened;
    *c = &g_context;
}
void FClose(handle_t, scan_context_t* c) {
    std::lock_guard<std::mutex> lock(g_scan->mutex);
    // Setting the context to null tells the RPC runtime that the handle is closed, so it will not
    // run it down later.
    ++g_scan->closed;
    *c = nullptr;
}
LONG FFetch(handle_t, scan_context_t, LONG capacity, CHAR* buffer) {
    std::lock_guard<std::mutex> lock(g_scan->mutex);
    // No bytes means "nothing yet", not the end of the scan; the client asks again until a final
    // record comes or its time is up.
    if (g_scan->fetches.empty())
        return 0;
    std::string next = g_scan->fetches.front();
    g_scan->fetches.pop_front();
    // An answer is never cut to fit; one larger than the client's buffer fails the fetch instead.
    if (LONG(next.size()) > capacity)
        RpcRaiseException(RPC_X_BYTE_COUNT_TOO_SMALL);
    std::memcpy(buffer, next.data(), next.size());
    return LONG(next.size());
}
// Only notes the path. What the scan reports comes from the queued fetches, whatever file was
// named.
void FFile(handle_t, scan_context_t, scan_params_t*, WCHAR* path) {
    g_scan->lastPath = path;
}
void FParams(handle_t, scan_context_t, scan_params_t*) {}
void FSeven(handle_t, scan_context_t, scan_params_t*, CHAR) {}
void FBuffer(handle_t, scan_context_t, scan_params_t*, CHAR* data, LONG length, LONGLONG value) {
    // The data is counted and may hold zero bytes, so it is copied by length and not as a C
    // string.
    g_scan->lastData.assign(data, size_t(length));
    g_scan->lastValue = value;
}
// Three bytes without a terminator; the reader has to go by the size.
void FTen(handle_t, LONG* size, CHAR** block) {
    *size = 3;
    *block = static_cast<CHAR*>(std::malloc(3));
    std::memcpy(*block, "abc", 3);
}
// The runtime calls this for a context still open when its client goes away. The context is a
// static variable, so there is nothing to release.
void FRundown(scan_context_t) {}

// Positional like any such table: a routine out of place would answer for another procedure.
const EngineScanRpc_v1_0_epv_t kScanEpv = {FOpen,  FClose,  FFetch,  FFile, FParams,
                                           FSeven, FParams, FBuffer, FTen,  FRundown};

// Records what the callbacks receive.
class recording_client_t : public kyrix::se_client_t {
public:
    using kyrix::se_client_t::se_client_t;
    int32_t object_begin(uint32_t, const wchar_t* name, uint64_t, uint64_t, uint32_t) override {
        log += L"begin(" + std::wstring(name) + L") ";
        // Runs inside the outer scan, on the same client, which is how a test gets a second
        // operation while the first is still busy.
        if (reenter) {
            uint32_t word = 0;
            nested = scan_buffer(&params, "x", 1, nullptr, nullptr, &word, nullptr);
        }
        return 0;
    }
    int32_t infected_by(uint32_t, uint32_t type, const wchar_t* name, uint32_t) override {
        log += L"infected(" + std::to_wstring(type) + L"," + name + L") ";
        return 0;
    }
    int32_t object_end(uint32_t, uint32_t flags, uint32_t) override {
        log += L"end(" + std::to_wstring(flags) + L") ";
        return 0;
    }
    std::wstring log;
    bool reenter = false;
    // Neither 0 nor -1, so a result found here was really written by the inner scan.
    int32_t nested = 99;
    scan_params_t params{};
};

class ScanChannel : public ::testing::Test {
protected:
    void SetUp() override { g_scan = &fake_; }
    void TearDown() override {
        if (serving_)
            RpcMgmtStopServerListening(nullptr);
    }
    void Serve() {
        // Only the pipe is served, so the clients of this fixture must come to the pipe by their
        // defaults.
        ASSERT_EQ(RpcServerUseProtseqEpW(const_cast<RPC_WSTR>(L"ncacn_np"), 20,
                                         const_cast<RPC_WSTR>(L"\\pipe\\Kyrix"), nullptr),
                  RPC_S_OK);
        ASSERT_EQ(RpcServerRegisterIfEx(
                      EngineScanRpc_v1_0_s_ifspec, nullptr,
                      reinterpret_cast<RPC_MGR_EPV*>(const_cast<EngineScanRpc_v1_0_epv_t*>(&kScanEpv)), 0,
                      RPC_C_LISTEN_MAX_CALLS_DEFAULT, nullptr),
                  RPC_S_OK);
        ASSERT_EQ(RpcServerListen(1, RPC_C_LISTEN_MAX_CALLS_DEFAULT, TRUE), RPC_S_OK);
        serving_ = true;
    }
    // Replaces what an earlier scan left in the queue, so each scan reads its own stream. Called
    // only between scans, hence without the lock.
    void Queue(std::vector<std::string> fetches) { fake_.fetches.assign(fetches.begin(), fetches.end()); }
    FakeScan fake_;
    bool serving_ = false;
    scan_params_t params_{};
};

TEST_F(ScanChannel, BufferScanDeliversReportsBoundValuesAndTheCuredCopy) {
    Serve();
    // Two fetches: first the reports for the callbacks, then the values. For a buffer scan id 0 is
    // the cured copy, 1 the result word and 2 the 64-bit value. The copy comes in two records,
    // which are joined to "abcd".
    Queue({Begin(L"top\\member") + Infected(1, L"Kyrix.Test") + End(0x1009),
           Bound(0, 3, "ab") + Bound(0, 3, "cd") + Bound(1, 0, U32Bytes(0x1009)) + Bound(2, 0, U64Bytes(77)) +
               Final(0)});
    recording_client_t client(2000);
    void* cured = nullptr;
    uint32_t curedSize = 0, word = 0;
    // This value goes both ways: the 5 is sent with the buffer and the engine's 77 comes back in
    // its place.
    uint64_t value = 5;
    EXPECT_EQ(client.scan_buffer(&params_, "data", 4, &cured, &curedSize, &word, &value), 0);
    EXPECT_EQ(client.status, RPC_S_OK);
    EXPECT_EQ(client.log, L"begin(top\\member) infected(1,Kyrix.Test) end(4105) ");
    EXPECT_EQ(word, 0x1009u);
    EXPECT_EQ(value, 77u);
    EXPECT_EQ(fake_.lastValue, 5);
    EXPECT_EQ(fake_.lastData, "data");
    ASSERT_NE(cured, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(cured), curedSize), "abcd");
    // The cured copy belongs to the caller and is released with free.
    std::free(cured);
    EXPECT_EQ(fake_.opened, 1);
    // The channel was closed once the stream had ended, and the client holds no context any more.
    EXPECT_EQ(fake_.closed, 1);
    EXPECT_EQ(client.context, nullptr);
}

TEST_F(ScanChannel, StreamsThatDoNotEndWithFinalCodeZeroFailTheScan) {
    Serve();
    // Stands for a case where only the failure matters and not its code.
    constexpr RPC_STATUS kAnyFailure = -1;
    const std::string ok = Begin(L"a") + End(0) + Final(0);
    // What passes: a fetch of only a length word, empty fetches, and a kind the client does not
    // know. What fails: a leading word of 0, a name of 10 bytes where 6 follow, and a bound value
    // whose id, type or size does not match. A frame split over two fetches is not put together
    // again, so it fails too.
    struct Case {
        const char* name;
        std::vector<std::string> fetches;
        int32_t result;
        RPC_STATUS status;
    } cases[] = {
        {"whole stream", {ok}, 0, RPC_S_OK},
        {"lone length word, then the stream", {U32Bytes(12), ok}, 0, RPC_S_OK},
        {"empty fetches first", {"", "", "", "", "", ok}, 0, RPC_S_OK},
        {"unknown kind skipped", {Payload(100).U32(1).Frame() + ok}, 0, RPC_S_OK},
        {"final code 5", {Begin(L"a") + Final(5)}, -1, 5},
        {"leading word 0", {Payload(0, 0).Frame() + ok}, -1, ERROR_INVALID_DATA},
        {"name claims more than the payload",
         {[] {
             Payload p(0);
             p.U32(0).U32(10);
             p.bytes += "abcdef";
             return p.Frame();
         }() +
          ok},
         -1,
         ERROR_CANCELLED},
        {"raw binding of the wrong size", {Bound(1, 0, U64Bytes(1)) + ok}, -1, ERROR_INVALID_DATA},
        {"unbound binding", {Bound(7, 0, U32Bytes(1)) + ok}, -1, ERROR_INVALID_DATA},
        {"binding of another type", {Bound(1, 3, U32Bytes(1)) + ok}, -1, ERROR_INVALID_DATA},
        {"frame split across fetches", {ok.substr(0, 7), ok.substr(7)}, -1, kAnyFailure},
        {"no final record", {Begin(L"a") + End(1)}, -1, RPC_S_CALL_CANCELLED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Queue(c.fetches);
        // The limit matters for the stream without a final record: the client keeps fetching
        // nothing until the 300 ms are over and the scan counts as cancelled.
        recording_client_t client(300);
        uint32_t word = 0;
        EXPECT_EQ(client.scan_buffer(&params_, "x", 1, nullptr, nullptr, &word, nullptr), c.result);
        if (c.status == kAnyFailure)
            EXPECT_NE(client.status, RPC_S_OK);
        else
            EXPECT_EQ(client.status, c.status);
    }
}

TEST_F(ScanChannel, EmptyCureGivesAnEightByteBlockAndNullValueIsNotWritten) {
    Serve();
    Queue({Bound(1, 0, U32Bytes(9)) + Bound(2, 0, U64Bytes(3)) + Final(0)});
    recording_client_t client(2000);
    void* cured = nullptr;
    uint32_t curedSize = 99, word = 0;
    EXPECT_EQ(client.scan_buffer(&params_, "x", 1, &cured, &curedSize, &word, nullptr), 0);
    // A null value pointer is sent as 0, and the 3 that comes back for it is dropped without
    // failing the scan.
    EXPECT_EQ(fake_.lastValue, 0);
    // The block is there even though no cured bytes came, so the size and not the pointer tells
    // whether there is a cured copy. It must be freed all the same.
    EXPECT_NE(cured, nullptr);
    EXPECT_EQ(curedSize, 0u);
    EXPECT_EQ(word, 9u);
    std::free(cured);
}

TEST_F(ScanChannel, FileScanSendsThePathAndBindsItsValues) {
    Serve();
    // A file scan numbers its values differently from a buffer scan: 0 is the result word, 1 the
    // 64-bit value and 2 a 32-bit one.
    Queue({Begin(L"/data/x.eml") + End(0x80001) + Bound(0, 0, U32Bytes(0x80001)) + Bound(1, 0, U64Bytes(4)) +
           Bound(2, 0, U32Bytes(6)) + Final(0)});
    recording_client_t client(2000);
    uint32_t word = 7, v32 = 0;
    uint64_t value = 0;
    // The last argument is null, so the 6 sent for id 2 has nowhere to go and is ignored; the
    // scan_path call below does receive it.
    EXPECT_EQ(client.scan_file(&params_, L"/data/x.eml", &word, &value, true, nullptr), 0);
    EXPECT_EQ(fake_.lastPath, L"/data/x.eml");
    EXPECT_EQ(word, 0x80001u);
    EXPECT_EQ(value, 4u);
    Queue({Bound(0, 0, U32Bytes(0)) + Bound(1, 0, U64Bytes(0)) + Bound(2, 0, U32Bytes(6)) + Final(0)});
    EXPECT_EQ(client.scan_path(&params_, L"\\DEVICE\\x", &word, &value, &v32), 0);
    EXPECT_EQ(fake_.lastPath, L"\\DEVICE\\x");
    EXPECT_EQ(v32, 6u);
    // A Windows drive path is normalised and translated into the NT namespace.
    struct Drives : kyrix::path_platform_t {
        // Knows the one drive C:, so the translation does not depend on the machine the test runs
        // on.
        bool symlink_target(const std::wstring& name, std::wstring* target) override {
            if (name != L"\\??\\C:")
                return false;
            *target = L"\\Device\\HarddiskVolume1";
            return true;
        }
        bool drive_directory(wchar_t, std::wstring*) override { return false; }
        bool current_directory(std::wstring*) override { return false; }
    } drives;
    // The replacement is process-wide and a local object, so the previous one must be put back
    // before this function ends.
    kyrix::path_platform_t* previous = kyrix::set_path_platform(&drives);
    Queue({Final(0)});
    // Slashes are turned and the steps resolved first, giving C:\dir\x.tmp; then the drive is
    // replaced by its device name.
    EXPECT_EQ(client.scan_file(&params_, L"C:/dir/./a/../x.tmp", &word, &value, true, nullptr), 0);
    EXPECT_EQ(fake_.lastPath, L"\\Device\\HarddiskVolume1\\dir\\x.tmp");
    Queue({Final(0)});
    EXPECT_EQ(client.scan_file(&params_, L"\\DEVICE\\y", &word, &value, true, nullptr), 0);
    EXPECT_EQ(fake_.lastPath, L"\\DEVICE\\y");
    kyrix::set_path_platform(previous);
    // The first component must be exactly "device" in any letter case, between backslashes.
    // \devices only begins like it, and a forward slash makes it a POSIX path.
    EXPECT_TRUE(kyrix::is_nt_device_path(L"\\DEVICE\\x"));
    EXPECT_TRUE(kyrix::is_nt_device_path(L"\\device\\HarddiskVolume1\\a"));
    EXPECT_FALSE(kyrix::is_nt_device_path(L"\\devices\\x"));
    EXPECT_FALSE(kyrix::is_nt_device_path(L"/device/x"));
}

TEST_F(ScanChannel, SecondOperationOnABusyClientFailsAtOnce) {
    Serve();
    Queue({Begin(L"a") + End(0) + Final(0)});
    recording_client_t client(2000);
    client.reenter = true;
    uint32_t word = 0;
    EXPECT_EQ(client.scan_buffer(&params_, "x", 1, nullptr, nullptr, &word, nullptr), 0);
    // The inner scan is refused before it opens a channel, hence the single open, and the outer
    // one still ends well.
    EXPECT_EQ(client.nested, -1);
    EXPECT_EQ(fake_.opened, 1);
}

TEST_F(ScanChannel, FailedBeginLeavesTheClientFree) {
    // The timeout bounds both the wait for the missing server and the scan that follows,
    // which a loaded machine can hold up for more than a tenth of a second.
    recording_client_t client(2000);
    uint32_t word = 0;
    EXPECT_EQ(client.scan_buffer(&params_, "x", 1, nullptr, nullptr, &word, nullptr), -1);
    EXPECT_EQ(client.status, RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(client.context, nullptr);
    Serve();
    Queue({Final(0)});
    // The same client works after the failure, so a scan that could not open its channel also gave
    // up its hold on the client.
    EXPECT_EQ(client.scan_buffer(&params_, "x", 1, nullptr, nullptr, &word, nullptr), 0);
    EXPECT_EQ(client.status, RPC_S_OK);
}

TEST_F(ScanChannel, ProcedureTenAndOptions) {
    Serve();
    kyrix::se_client_t client(2000);
    uint32_t size = 0;
    char* block = nullptr;
    EXPECT_EQ(client.fetch_proc10(&size, &block), 0);
    ASSERT_EQ(size, 3u);
    EXPECT_EQ(std::string(block, 3), "abc");
    // The block is the caller's to free.
    std::free(block);
    scan_params_t p{};
    p.flags = 23;
    // Without current parameters every option asked for here reads as 0; the client does not
    // follow the null pointer.
    EXPECT_EQ(client.get_option(4, nullptr), 0u);
    client.current_params = &p;
    EXPECT_EQ(client.get_option(4, nullptr), 1u);
    EXPECT_EQ(client.get_option(5, nullptr), 1u);
    EXPECT_EQ(client.get_option(3, nullptr), 0u);
    // The client only borrows the pointer, and `p` is a local variable.
    client.current_params = nullptr;
}

#ifdef ENGINE_HAVE_COLLECTOR
TEST_F(ScanChannel, CollectorKeepsEveryInfectionUnderItsObjectOrError) {
    Serve();
    // The first infection after an object's begin goes under that object's name and further ones
    // under "Error": V1 belongs to A, V2 and V3 do not. Early comes before any object and gets an
    // empty name. The second A begins anew, so Ad is again a first one.
    Queue({Infected(9, L"Early") + Begin(L"A") + Infected(1, L"V1") + Infected(4, L"V2") +
           Infected(1, L"V3") + End(1) + Begin(L"B") + End(0) + Begin(L"C") + End(0x1000) + Begin(L"A") +
           Infected(5, L"Ad") + End(1) + Payload(1).U32(0).U32(0x20).U32(0).Frame() + Final(0)});
    CScanEngineClient client;
    uint32_t word = 0;
    ASSERT_EQ(client.scan_buffer(&params_, "x", 1, nullptr, nullptr, &word, nullptr), 0);
    // The flags of all the ends are combined: 1, 0, 0x1000, 1 and 0x20 give 0x1021.
    EXPECT_EQ(client.get_result_flags(), 0x1021u);
    ASSERT_TRUE(client.has_results());
    std::vector<std::pair<std::wstring, std::wstring>> got;
    // Entries come sorted by object name, and those under one name in the order they were added,
    // which is why V2 stands before V3.
    for (const auto& [object, properties] : client.get_results()) {
        const VARIANT& type = properties.at(L"InfectionType");
        const VARIANT& name = properties.at(L"InfectionName");
        EXPECT_EQ(type.vt, VT_UI4);
        EXPECT_EQ(name.vt, VT_BSTR);
        got.emplace_back(object, std::to_wstring(type.ulVal) + L":" + name.bstrVal);
    }
    std::vector<std::pair<std::wstring, std::wstring>> expected = {
        {L"", L"9:Early"}, {L"A", L"1:V1"}, {L"A", L"5:Ad"}, {L"Error", L"4:V2"}, {L"Error", L"1:V3"}};
    EXPECT_EQ(got, expected);
    // The last object already has its infection, so this one lands under "Error". A null name has
    // to be kept as a null string of the same variant type.
    client.infected_by(0, 1, nullptr, 0);
    auto last = client.get_results().equal_range(L"Error");
    ASSERT_NE(last.first, last.second);
    // The newest entry of a name is the last of its range; the check above makes sure the range is
    // not empty before stepping back.
    const VARIANT& nullName = std::prev(last.second)->second.at(L"InfectionName");
    EXPECT_EQ(nullName.vt, VT_BSTR);
    EXPECT_EQ(nullName.bstrVal, nullptr);
}
#endif

TEST_F(ScanChannel, ManagerAsksReadinessAndHoldsNoDevice) {
    HMA::set_file_monitor_registration(true);
    // Asking for registration and taking it back both leave the handle invalid.
    EXPECT_EQ(HMA::file_monitor_handle(), INVALID_HANDLE_VALUE);
    HMA::set_file_monitor_registration(false);
    EXPECT_EQ(HMA::file_monitor_handle(), INVALID_HANDLE_VALUE);
    // The base interface is not served here: the readiness question is asked and its
    // failure ignored.
    Serve();
    HMA::CScanEngineManager manager;
    // The failed question stays visible in `base.status`, while the manager is constructed and
    // gives out its client all the same.
    EXPECT_EQ(static_cast<kyrix::se_client_t*>(manager.operator->())->base.status, RPC_S_UNKNOWN_IF);
}

TEST(ParamBindings, ApplyFollowsTheBindingTypes) {
    kyrix::param_bindings_t b;
    std::string appended, replaced;
    std::wstring wide;
    uint32_t raw = 0;
    EXPECT_FALSE(b.apply(0, 3, reinterpret_cast<const uint8_t*>("ab"), 2)); // nothing bound yet
    b.bind(0, kyrix::param_bindings_t::append_bytes, &appended, 0);
    // A second binding for an id is ignored and not an error, which the appends to id 0 below
    // confirm.
    b.bind(0, kyrix::param_bindings_t::raw, &raw, 4); // the first binding stays
    b.bind(1, kyrix::param_bindings_t::narrow_string, &replaced, 0);
    b.bind(2, kyrix::param_bindings_t::wide_string, &wide, 0);
    b.bind(3, kyrix::param_bindings_t::raw, &raw, 4);
    b.bind(4, kyrix::param_bindings_t::raw, nullptr, 4);
    const auto* ab = reinterpret_cast<const uint8_t*>("ab");
    const auto* cd = reinterpret_cast<const uint8_t*>("cd");
    // Type 3 adds to what is there, while type 1 replaces it: the same two values give "abcd" here
    // and "cd" below.
    EXPECT_TRUE(b.apply(0, 3, ab, 2));
    EXPECT_TRUE(b.apply(0, 3, cd, 2));
    EXPECT_EQ(appended, "abcd");
    EXPECT_TRUE(b.apply(1, 1, ab, 2));
    EXPECT_TRUE(b.apply(1, 1, cd, 2));
    EXPECT_EQ(replaced, "cd");
    std::string utf16 = platform::ToUtf16LE(L"hi");
    // The size is in bytes, 4 for the two characters of "hi".
    EXPECT_TRUE(b.apply(2, 2, reinterpret_cast<const uint8_t*>(utf16.data()), uint32_t(utf16.size())));
    EXPECT_EQ(wide, L"hi");
    uint32_t v = 0x01020304;
    EXPECT_TRUE(b.apply(3, 0, reinterpret_cast<const uint8_t*>(&v), 4));
    EXPECT_EQ(raw, v);
    // A raw value must have exactly the bound size, and its type must match; an id never bound is
    // refused too.
    EXPECT_FALSE(b.apply(3, 0, reinterpret_cast<const uint8_t*>(&v), 3));
    EXPECT_FALSE(b.apply(3, 1, ab, 2));
    EXPECT_FALSE(b.apply(9, 0, ab, 2));
    EXPECT_TRUE(b.apply(4, 0, reinterpret_cast<const uint8_t*>(&v), 4)); // null destination drops it
    b.set_final_code(5, true);
    // Forgets the final code, the mark that it was seen and all the bindings, so nothing of one
    // scan carries over into the next.
    b.clear();
    EXPECT_EQ(b.final_code(), 0u);
    EXPECT_FALSE(b.final_seen());
    EXPECT_FALSE(b.apply(0, 3, ab, 2));
}

} // namespace
