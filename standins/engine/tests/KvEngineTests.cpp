// The stand-in engine as its clients see it: installed and started as a service, its
// information, readiness and base reload through the client library and the krx-engine
// tool, its endpoints, access list and fault injection, and hostile requests.
#include "scanbridge/engineclient/base_client.h"
#include "scanbridge/engineclient/result_flags.h"
#include "scanbridge/engineclient/se_client.h"
#include "scanbridge/engineclient/sp_client.h"

#include "EngineBaseRpc.h"
#include "EngineScanRpc.h"
#include "EngineSpamRpc.h"

#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/registry/Registry.h"
#include "platform/rpc/Ndr.h"
#include "platform/service/Service.h"
#include "standins/engine/EngineServer.h"
#include "testsupport/ServiceManagerFixture.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/magic.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const wchar_t* const kParameters = L"SYSTEM\\CurrentControlSet\\Services\\kvengine\\Parameters";

// Creates the parameters key if it is not there and opens it otherwise, so a test may call this
// before the engine runs, while it runs, or after the key was deleted. A failed assertion leaves
// only this helper; the calling test is marked as failed but goes on.
void SetString(const wchar_t* name, const std::wstring& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kParameters, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and includes the terminator, as REG_SZ data should: L"delay" is stored
    // as 6 characters and an empty string as 1.
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   DWORD((value.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
}

void SetDword(const wchar_t* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kParameters, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

// Builds the REG_MULTI_SZ layout, in which each string carries its own terminator and one more
// ends the list. {nobody, LocalSystem} becomes 7 + 12 + 1 = 20 characters.
void SetMulti(const wchar_t* name, const std::vector<std::wstring>& values) {
    std::wstring all;
    for (const auto& v : values)
        all += v + L'\0';
    all += L'\0';
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kParameters, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(all.data()),
                   DWORD(all.size() * sizeof(WCHAR)));
    RegCloseKey(key);
}

// Binds to port 0 on loopback, which makes the kernel choose an unused port, and reads the choice
// back. The socket is closed again so that the engine can bind the number later; nothing reserves
// it in between.
uint16_t FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

// kvengine -console in this test's machine, ended when the fixture goes.
class Engine : public ::testing::Test {
protected:
    // Runs also when an assertion ended the test early, so the process does not outlive its test.
    void TearDown() override { Stop(); }
    // Spawns the engine and waits for its first answer. The pid is stored before the wait, so an
    // engine that starts but never becomes ready is still ended by TearDown. The assertions return
    // from this method only, not from the test that called it.
    void Start() {
        std::string program = testsupport::BinPath("kvengine");
        char* argv[] = {program.data(), const_cast<char*>("-console"), nullptr};
        ASSERT_EQ(posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ), 0);
        kyrix::base_client_t client(nullptr, 20000);
        ASSERT_NE(client.is_engine_ready(), 0) << "status " << client.status;
    }
    // Ends the engine with SIGTERM and expects exit status 0, so each test that started one also
    // checks an orderly shutdown. Without a running engine it does nothing, which lets a test stop
    // the engine itself before TearDown calls this again.
    void Stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            pid_ = -1;
        }
    }
    // A copy of the shipped bases that a test may change.
    std::string CopyBases() {
        // The copy lies in the test machine's own folder, and the setting written below points the
        // engine to it. The reload test calls this before Start, so that the first load already
        // comes from the copy and later changes leave the shipped bases alone.
        std::string folder = platform::MachinePath("bases");
        fs::create_directories(folder);
        for (const auto& e : fs::directory_iterator(testsupport::BinPath("kvengine-bases")))
            fs::copy_file(e.path(), folder + "/" + e.path().filename().string(),
                          fs::copy_options::overwrite_existing);
        SetString(L"BasesFolder", platform::FromUtf8(folder));
        return folder;
    }
    pid_t pid_ = -1;
};

// What GetInfo keeps of one information call. It owns its strings, so it stays valid after the
// client library's buffers are freed.
struct Info {
    ULONG newest = 0;
    engine_version_t a{}, b{};
    std::vector<std::wstring> names;
    std::vector<ULONG> counts;
};

// Asks for the engine's information and copies it out before free_engine_info releases the text
// and the records. A null record array gives empty lists, and a null name becomes an empty string,
// so a failed call shows up in the tests as a wrong count and not as a crash.
Info GetInfo(kyrix::base_client_t& client) {
    Info info;
    LONG c = 0, d = 0, count = 0;
    WCHAR* text = nullptr;
    base_file_record_t* records = nullptr;
    info.newest = client.get_engine_info(&info.a, &info.b, &c, &d, &text, &count, &records);
    for (LONG i = 0; records && i < count; ++i) {
        info.names.push_back(records[i].name ? records[i].name : L"");
        info.counts.push_back(records[i].record_count);
    }
    kyrix::free_engine_info(text, count, records);
    return info;
}

TEST_F(Engine, InfoComesFromTheSignatureFolder) {
    Start();
    kyrix::base_client_t client;
    Info info = GetInfo(client);
    EXPECT_EQ(client.status, RPC_S_OK);
    // The number is 2025-12-19 00:00:00 UTC in Unix seconds, the same moment that the krx-engine
    // tool prints in the service test at the end.
    EXPECT_EQ(info.newest, 1766102400u); // kyrix-test.ndb in kvengine.info
    EXPECT_EQ(info.a.v1, 8);
    EXPECT_EQ(info.a.v4, 9);
    EXPECT_EQ(info.b.v2, 2);
    ASSERT_EQ(info.names.size(), 2u);
    EXPECT_EQ(info.names[0], L"kyrix-eicar.hdb");
    EXPECT_EQ(info.counts[0], 1u);
    EXPECT_EQ(info.names[1], L"kyrix-test.ndb");
    EXPECT_EQ(info.counts[1], 3u);
}

// Each scan's working folder lies in a private folder on the memory file system (a
// disk would pay a journal commit for every scan), closed to other accounts and gone
// with the engine.
TEST_F(Engine, ScansWorkInAPrivateFolderOnTheMemoryFileSystemThatGoesWithTheEngine) {
    struct statfs shm {};
    // The folder is looked for under /dev/shm, so the test makes sense only if that is a tmpfs and
    // TMPDIR does not name another place.
    if (std::getenv("TMPDIR") || ::statfs("/dev/shm", &shm) != 0 || shm.f_type != TMPFS_MAGIC)
        GTEST_SKIP() << "the environment names a temporary folder, or there is no memory file system";
    Start();
    // Lists the entries of /dev/shm that belong to the process in pid_. The dash after the number
    // matters: without it, process 12 would also find the folders of process 123. The lambda reads
    // pid_ at each call, which the end of this test relies on.
    auto mine = [&] {
        std::vector<fs::path> found;
        std::string prefix = "kvengine-" + std::to_string(pid_) + "-";
        for (const auto& e : fs::directory_iterator("/dev/shm"))
            if (e.path().filename().string().rfind(prefix, 0) == 0)
                found.push_back(e.path());
        return found;
    };
    std::vector<fs::path> folders = mine();
    ASSERT_EQ(folders.size(), 1u);
    struct stat st {};
    // lstat does not follow symbolic links, so a link to a directory would fail the next check
    // instead of passing for the folder itself.
    ASSERT_EQ(::lstat(folders[0].c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // Stop sets pid_ to -1, but the search needs the old number to show that the folder is gone.
    // The number is put back just for that search and cleared again, because TearDown would
    // otherwise signal and wait for a process that has already been reaped.
    pid_t pid = pid_;
    Stop();
    pid_ = pid;
    EXPECT_TRUE(mine().empty());
    pid_ = -1;
}

TEST_F(Engine, ReloadPicksUpChangedBasesWithoutRestartAndKeepsOldOnesOnFailure) {
    std::string folder = CopyBases();
    Start();
    kyrix::base_client_t client;
    ASSERT_EQ(GetInfo(client).names.size(), 2u);
    {
        // The inner block closes the stream, and so flushes it, before the reload reads the
        // folder. The two lines give the record count of 2 checked below, and the new name comes
        // ahead of the two kyrix files in the answer.
        std::ofstream extra(folder + "/extra.ndb");
        extra << "Kyrix.Test.Extra-1:0:*:4b595249582d4558545241\nKyrix.Test.Extra-2:0:*:"
                 "4b595249582d455854524132\n";
    }
    EXPECT_EQ(client.reload_bases(), 0);
    Info after = GetInfo(client);
    ASSERT_EQ(after.names.size(), 3u);
    EXPECT_EQ(after.names[0], L"extra.ndb");
    EXPECT_EQ(after.counts[0], 2u);
    {
        std::ofstream broken(folder + "/broken.ndb");
        broken << "this is not a signature\n";
    }
    // The call itself succeeds and carries the engine's own error code back, hence a nonzero
    // result with status RPC_S_OK. The list still has three names, not two or four: a failed load
    // replaces nothing, and the engine stays ready with the bases of the last good one.
    EXPECT_NE(client.reload_bases(), 0);
    EXPECT_EQ(client.status, RPC_S_OK);
    EXPECT_EQ(GetInfo(client).names.size(), 3u);
    EXPECT_NE(client.is_engine_ready(), 0);
}

TEST_F(Engine, LocalEndpointsAnswerAndTcpIsOffUntilASettingTurnsItOn) {
    Start();
    // Short and long protocol names, and the empty one, have to reach the engine equally.
    for (const char* protocol : {"lpc", "np", "ncalrpc", "ncacn_np", ""}) {
        SCOPED_TRACE(protocol);
        kyrix::base_client_t client(nullptr, 0, nullptr, protocol);
        EXPECT_NE(client.is_engine_ready(), 0);
        EXPECT_EQ(client.status, RPC_S_OK);
    }
    uint16_t port = FreePort();
    std::string endpoint = std::to_string(port);
    {
        // Nothing listens on the port yet, so the client reports an unavailable server. The second
        // half expects ERROR_ACCESS_DENIED instead, and that difference is the proof that the
        // setting opened the port: a refusal can only come from an engine that was reached.
        kyrix::base_client_t tcp(nullptr, 100, endpoint.c_str(), "tcp", "127.0.0.1");
        EXPECT_EQ(tcp.is_engine_ready(), 0);
        EXPECT_EQ(tcp.status, RPC_S_SERVER_UNAVAILABLE);
    }
    Stop();
    // Written between Stop and Start, so that the new process finds both values when it sets up
    // its endpoints.
    SetDword(L"TcpEnabled", 1);
    SetString(L"TcpPort", platform::FromUtf8(endpoint));
    Start();
    // The engine listens on loopback; a caller without checked credentials is refused.
    kyrix::base_client_t tcp(nullptr, 2000, endpoint.c_str(), "tcp", "127.0.0.1");
    EXPECT_EQ(tcp.is_engine_ready(), 0);
    EXPECT_EQ(tcp.status, ERROR_ACCESS_DENIED);
}

TEST_F(Engine, AccessListDecidesWhoIsServed) {
    Start();
    // The list is changed while the engine runs and there is no restart in this test, so each
    // change has to take effect with the next call.
    SetMulti(L"AccessList", {L"nobody"});
    kyrix::base_client_t refused(nullptr, 500);
    EXPECT_EQ(refused.is_engine_ready(), 0);
    EXPECT_EQ(refused.status, ERROR_ACCESS_DENIED);
    // The entry that fits stands second, behind one that does not, so the engine has to look
    // through the whole list and not just at its first name.
    SetMulti(L"AccessList", {L"nobody", L"LocalSystem"});
    kyrix::base_client_t served;
    EXPECT_NE(served.is_engine_ready(), 0);
    EXPECT_EQ(served.status, RPC_S_OK);
}

TEST_F(Engine, CallFaultsReachTheClientAsItsDocumentedFailures) {
    Start();
    // One row is a fault setting and the status the client must end with. The delay of 1500 ms is
    // well over the client's 300 ms, so that row has to end as a cancelled call. The last row
    // clears the fault and shows that the engine recovers from the rows before it, so it has to
    // stay last.
    struct Case {
        const wchar_t* fault;
        DWORD delayMs;
        RPC_STATUS status;
    } cases[] = {
        {L"stopped", 0, RPC_S_SERVER_UNAVAILABLE},
        {L"refuse", 0, RPC_S_SERVER_TOO_BUSY},
        {L"delay", 1500, RPC_S_CALL_CANCELLED},
        {L"", 0, RPC_S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::ToUtf8(c.fault));
        SetString(L"Fault", c.fault);
        SetDword(L"FaultDelayMs", c.delayMs);
        kyrix::base_client_t client(nullptr, 300);
        LONG ready = client.is_engine_ready();
        EXPECT_EQ(client.status, c.status);
        // The answer and the status must agree in each row: ready is nonzero exactly when the
        // status is RPC_S_OK.
        EXPECT_EQ(ready != 0, c.status == RPC_S_OK);
        if (c.delayMs) // let the abandoned answer and its connection finish before going on
            std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs + 500));
    }
}

// The engine reads its settings on every call, also after its key was removed and made
// again while it runs.
TEST_F(Engine, SettingsAreFollowedThroughTheRemovalAndRebirthOfTheirKey) {
    Start();
    // A new client per question, so no status or connection of an earlier one can colour the
    // answer. The 300 ms keep the refused and stopped cases short, since the client retries within
    // that time.
    auto ready = [] {
        kyrix::base_client_t client(nullptr, 300);
        client.is_engine_ready();
        return client.status;
    };
    SetString(L"Fault", L"refuse");
    EXPECT_EQ(ready(), RPC_S_SERVER_TOO_BUSY);
    // Deleting the key takes the fault away, so the engine answers again. The next SetString makes
    // a new key under the same name; an engine that held on to a handle of the deleted key would
    // not see the value in it, and the "stopped" check would fail.
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, kParameters), ERROR_SUCCESS);
    EXPECT_EQ(ready(), RPC_S_OK);
    SetString(L"Fault", L"stopped");
    EXPECT_EQ(ready(), RPC_S_SERVER_UNAVAILABLE);
    SetString(L"Fault", L"");
    EXPECT_EQ(ready(), RPC_S_OK);
}

TEST_F(Engine, RefusingEngineThatRecoversIsPickedUpByTheRetry) {
    Start();
    SetString(L"Fault", L"refuse");
    // Clears the fault after 300 ms, while the client below is already being refused. With its
    // 30000 ms it has ample time to try again; the fault test gives the same refusal only 300 ms
    // and expects RPC_S_SERVER_TOO_BUSY.
    std::thread recover([] {
        std::this_thread::sleep_for(300ms);
        SetString(L"Fault", L"");
    });
    kyrix::base_client_t client(nullptr, 30000);
    // EXPECT and not ASSERT: a failed ASSERT would return before the join, and destroying a thread
    // that is still joinable ends the whole test program.
    EXPECT_NE(client.is_engine_ready(), 0);
    EXPECT_EQ(client.status, RPC_S_OK);
    recover.join();
}

// Requests no client stub would send: every procedure of the three interfaces gets
// empty, short, random and oversized-count payloads; each gets a fault or an answer and
// the engine keeps serving.
TEST_F(Engine, MalformedRequestsGetAFaultAndTheEngineGoesOn) {
    Start();
    kyrix::base_client_t probe;
    struct Interface {
        RPC_IF_HANDLE spec;
        unsigned procedures;
        // The procedures that read input. For these the empty payload has to fail, while the
        // others may well answer it.
        std::vector<unsigned> withArguments;
    } interfaces[] = {
        {EngineBaseRpc_v1_8_c_ifspec, EngineBaseRpc_procedure_count, {2}},
        {EngineScanRpc_v1_0_c_ifspec, EngineScanRpc_procedure_count, {1, 2, 5, 6, 7, 8, 9}},
        {EngineSpamRpc_v1_2_c_ifspec, EngineSpamRpc_procedure_count, {0, 1, 2, 3}},
    };
    // A fixed seed gives the same payloads in each run, so a failure can be reproduced from the op
    // and payload numbers in its message.
    std::mt19937 random(12345);
    RPC_BINDING_HANDLE h = nullptr;
    ASSERT_EQ(
        RpcBindingFromStringBindingA(reinterpret_cast<RPC_CSTR>(const_cast<char*>("ncalrpc:[Kyrix]")), &h),
        RPC_S_OK);
    for (const Interface& i : interfaces) {
        // Goes two numbers past the last procedure, to check that the engine refuses an unknown
        // number instead of calling something beyond its table.
        for (unsigned op = 0; op < i.procedures + 2; ++op) {
            std::vector<std::vector<uint8_t>> payloads = {{}, {0x01}, {0xFF, 0xFF, 0xFF, 0xFF}};
            std::vector<uint8_t> huge(64, 0xFF);
            payloads.push_back(huge);
            // With the four fixed payloads these make 12 per procedure. The random ones have 0 to
            // 199 bytes, so one of them may be empty too; the check for the empty payload
            // therefore goes by position 0 and not by size.
            for (int n = 0; n < 8; ++n) {
                std::vector<uint8_t> bytes(random() % 200);
                for (auto& b : bytes)
                    b = uint8_t(random());
                payloads.push_back(bytes);
            }
            for (size_t p = 0; p < payloads.size(); ++p) {
                std::vector<uint8_t> out;
                RPC_STATUS s = platform::rpc::ClientCall(h, static_cast<const RPC_INTERFACE_SPEC*>(i.spec),
                                                         op, payloads[p], &out);
                bool takesArguments =
                    std::find(i.withArguments.begin(), i.withArguments.end(), op) != i.withArguments.end();
                // Numbers that exist in the interface but do nothing: from 3 on in the base
                // interface, 3 and 4 in the scan interface. They must answer RPC_S_CANNOT_SUPPORT
                // whatever the payload is, so this case is tested ahead of the one for arguments.
                bool reserved = (i.spec == EngineBaseRpc_v1_8_c_ifspec && op >= 3 && op < i.procedures) ||
                                (i.spec == EngineScanRpc_v1_0_c_ifspec && (op == 3 || op == 4));
                if (op >= i.procedures) {
                    EXPECT_EQ(s, RPC_S_PROCNUM_OUT_OF_RANGE) << op;
                } else if (reserved) {
                    EXPECT_EQ(s, RPC_S_CANNOT_SUPPORT) << op;
                } else if (takesArguments && p == 0) {
                    EXPECT_NE(s, RPC_S_OK) << op;
                }
                // Holds for each payload, also where the branches above demand nothing: the engine
                // may refuse a request, but the call must not break off.
                EXPECT_NE(s, RPC_S_CALL_FAILED) << "op " << op << " payload " << p;
            }
        }
    }
    RpcBindingFree(&h);
    // The probe was made before the flood of requests, and the engine must still answer it
    // afterwards.
    EXPECT_NE(probe.is_engine_ready(), 0);
    EXPECT_EQ(probe.status, RPC_S_OK);
}

// --- scans -------------------------------------------------------------------------------

const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// Collects what a scan reports, as the result collector of the engine proxy does.
class collecting_client_t : public kyrix::se_client_t {
public:
    using kyrix::se_client_t::se_client_t;
    // Names are kept in the order of the reports. The tests rely on this when they take the last
    // one as the innermost object of an archive.
    int32_t object_begin(uint32_t, const wchar_t* name, uint64_t, uint64_t, uint32_t) override {
        objects.push_back(name);
        return 0;
    }
    // Type and name are joined into one string, such as "1:Kyrix.Test.EICAR" for a signature or
    // "4:Heuristics.Limits.Exceeded.MaxRecursion" for a limit, so one comparison checks both.
    int32_t infected_by(uint32_t, uint32_t type, const wchar_t* name, uint32_t) override {
        detections.push_back(std::to_wstring(type) + L":" + name);
        return 0;
    }
    // Collects the flags of the single objects into one word. The tests compare it with the word
    // the scan call itself returns, so the two ways of reporting have to agree.
    int32_t object_end(uint32_t, uint32_t flags, uint32_t) override {
        all |= flags;
        return 0;
    }
    std::vector<std::wstring> objects, detections;
    uint32_t all = 0;
};

// The common starting point of the scan tests, which change single fields on their copy. The size
// limits stay 0 from the initialization, and the size test shows that 0 means no limit.
scan_params_t Params() {
    scan_params_t p{};
    p.max_time_ms = 1000;
    p.max_arch_level = 16;
    p.flags = 0x17;
    p.actions[0] = 1;
    return p;
}

// Changes into the folder first, so that the archive stores the bare member name. Given a full
// path, zip would store the directories too, and the object names that the tests expect, such as
// outer.zip\inner.zip\eicar.com, would be different. It needs the zip program on the machine; a
// failure is recorded, but the path is returned all the same.
std::string Zip(const std::string& folder, const std::string& name, const std::string& member) {
    std::string cmd = "cd '" + folder + "' && zip -q '" + name + "' '" + member + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return folder + "/" + name;
}

// Wraps the attachment in a two-part MIME message. The file name in its headers is the one that
// comes back in the object path: the mail test expects buffer\outer.zip\inner.zip\eicar.com.
std::string Eml(const std::string& attachment) {
    static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    for (size_t i = 0; i < attachment.size(); i += 3) {
        // Packs up to three bytes into 24 bits and writes them as four groups of six. The casts to
        // uint8_t keep bytes from 0x80 up from being sign-extended over their neighbours. A single
        // last byte 'M' (0x4D) gives n = 0x4D0000 and so "TQ==".
        uint32_t n = uint32_t(uint8_t(attachment[i])) << 16;
        if (i + 1 < attachment.size())
            n |= uint32_t(uint8_t(attachment[i + 1])) << 8;
        if (i + 2 < attachment.size())
            n |= uint8_t(attachment[i + 2]);
        b64 += kAlphabet[(n >> 18) & 63];
        b64 += kAlphabet[(n >> 12) & 63];
        b64 += i + 1 < attachment.size() ? kAlphabet[(n >> 6) & 63] : '=';
        b64 += i + 2 < attachment.size() ? kAlphabet[n & 63] : '=';
        // A full line is 76 characters and its line break makes it 78, so the remainder is 76
        // again at lengths 76, 154, 232 and so on.
        if (b64.size() % 78 == 76)
            b64 += "\r\n";
    }
    return "From: a@x.test\r\nTo: b@x.test\r\nSubject: test\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n--BB\r\nContent-Type: "
           "text/plain\r\n\r\nhello\r\n"
           "--BB\r\nContent-Type: application/zip; name=\"outer.zip\"\r\nContent-Transfer-Encoding: "
           "base64\r\n"
           "Content-Disposition: attachment; filename=\"outer.zip\"\r\n\r\n" +
           b64 + "\r\n--BB--\r\n";
}

// Binary mode keeps archives byte for byte. A file that cannot be opened gives an empty string,
// not an error.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces earlier content, which lets the spam test reuse one path for its cases. The stream is
// closed on return, so the engine can read the whole file right after.
void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

TEST_F(Engine, ScansReportObjectsDetectionsAndFlagsAsTheScannerFindsThem) {
    Start();
    std::string folder = platform::MachinePath("samples");
    fs::create_directories(folder);
    WriteFile(folder + "/eicar.com", kEicar);
    WriteFile(folder + "/clean.txt", "nothing to see here\n");
    Zip(folder, "inner.zip", "eicar.com");
    std::string outer = Zip(folder, "outer.zip", "inner.zip");
    WriteFile(folder + "/msg.eml", Eml(ReadFile(outer)));
    // Each row gives the expected flags and their text. The words add up bit by bit: 0x1 for the
    // infection, 0x1000 more for an archive (0x1001), and 0x80000 more when the archive arrives in
    // a mail (0x81001), which leaves the text at "infected archive".
    struct Case {
        const char* name;
        std::string file;
        bool asBuffer;
        uint32_t all;
        const char* text;
        // Nested objects are named by their path from the outside in, joined by backslashes. The
        // outermost name is the file path, or "buffer" for data sent from memory.
        std::wstring lastObject;
    } cases[] = {
        {"EICAR file", folder + "/eicar.com", false, 0x1, "infected",
         platform::FromUtf8(folder + "/eicar.com")},
        {"EICAR buffer", folder + "/eicar.com", true, 0x1, "infected", L"buffer"},
        {"zip in a zip", outer, false, 0x1001, "infected archive",
         platform::FromUtf8(outer) + L"\\inner.zip\\eicar.com"},
        {"base64 attachment of a mail", folder + "/msg.eml", true, 0x81001, "infected archive",
         L"buffer\\outer.zip\\inner.zip\\eicar.com"},
        {"clean file", folder + "/clean.txt", false, 0, "Ok", platform::FromUtf8(folder + "/clean.txt")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        collecting_client_t client;
        scan_params_t params = Params();
        uint32_t word = 0;
        uint64_t value = 0;
        int32_t r;
        if (c.asBuffer) {
            std::string data = ReadFile(c.file);
            r = client.scan_buffer(&params, data.data(), uint32_t(data.size()), nullptr, nullptr, &word,
                                   &value);
        } else {
            r = client.scan_file(&params, platform::FromUtf8(c.file).c_str(), &word, &value, true, nullptr);
        }
        ASSERT_EQ(r, 0) << client.status;
        EXPECT_EQ(client.all, c.all);
        EXPECT_EQ(word, c.all);
        wchar_t text[kyrix::kResultTextCapacity];
        kyrix::result_flags_text(text, int32_t(client.all), true);
        EXPECT_EQ(platform::ToUtf8(text), c.text);
        ASSERT_FALSE(client.objects.empty());
        EXPECT_EQ(client.objects.back(), c.lastObject);
        // The lowest bit stands for an infection, so it decides whether there must be a detection
        // or none at all.
        if (c.all & 1) {
            ASSERT_FALSE(client.detections.empty());
            EXPECT_NE(client.detections[0].find(L"1:Kyrix.Test.EICAR"), std::wstring::npos);
        } else {
            EXPECT_TRUE(client.detections.empty());
        }
    }
}

TEST_F(Engine, CurableSignatureIsCuredInABufferAndInAFile) {
    Start();
    const std::string infected = "before KYRIX-CURABLE-TEST-SIGNATURE-0001 after";
    // The signature is cut out and nothing else is touched, so the blanks on both sides of it
    // remain and stand next to each other.
    const std::string cured = "before  after";
    scan_params_t params = Params();
    {
        collecting_client_t client;
        // The cured text comes back in a new block that the caller owns and has to release with
        // std::free; the data that was sent is const and stays as it was.
        void* block = nullptr;
        uint32_t size = 0, word = 0;
        ASSERT_EQ(client.scan_buffer(&params, infected.data(), uint32_t(infected.size()), &block, &size,
                                     &word, nullptr),
                  0);
        // 0x9 is 0x1 for the infection plus 0x8 for the cure. The incurable sample further down
        // gives just 0x1.
        EXPECT_EQ(word, 0x9u);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(std::string(static_cast<char*>(block), size), cured);
        std::free(block);
    }
    {
        std::string path = platform::MachinePath("curable.txt");
        WriteFile(path, infected);
        collecting_client_t client;
        uint32_t word = 0;
        ASSERT_EQ(client.scan_file(&params, platform::FromUtf8(path).c_str(), &word, nullptr, true, nullptr),
                  0);
        EXPECT_EQ(word, 0x9u);
        // For a file there is no block to take over: the cure is written into the file itself.
        EXPECT_EQ(ReadFile(path), cured);
    }
    {
        // An incurable detection stays as it is.
        const std::string other = "x KYRIX-INCURABLE-TEST-PATTERN-0002 y";
        collecting_client_t client;
        void* block = nullptr;
        uint32_t size = 0, word = 0;
        ASSERT_EQ(
            client.scan_buffer(&params, other.data(), uint32_t(other.size()), &block, &size, &word, nullptr),
            0);
        EXPECT_EQ(word, 0x1u);
        // No cured copy was made, so the size keeps the 0 it was set to before the call.
        EXPECT_EQ(size, 0u);
        std::free(block);
    }
}

// "eicar.com" zipped `levels` times over; the path of the outermost zip. The member is
// padded so that it is compressed: its bytes then show in no outer layer.
std::string NestedZip(const std::string& folder, int levels) {
    fs::create_directories(folder);
    WriteFile(folder + "/eicar.com", kEicar + std::string(4096, ' '));
    std::string inner = "eicar.com";
    // level1.zip holds eicar.com, level2.zip holds level1.zip, and so on. With 3 levels the result
    // is level3.zip.
    for (int i = 1; i <= levels; ++i) {
        std::string name = "level" + std::to_string(i) + ".zip";
        Zip(folder, name, inner);
        inner = name;
    }
    return folder + "/" + inner;
}

TEST_F(Engine, ArchivesPastTheLimitsOrEncryptedAreNeverReportedAsPlainArchives) {
    Start();
    std::string folder = platform::MachinePath("archives");
    // The two chains use the same level names, so each needs a folder of its own. In a shared one,
    // zip would add to archives that already exist there.
    std::string deep = NestedZip(folder + "/deep", 20);
    std::string shallow = NestedZip(folder + "/shallow", 3);
    fs::create_directories(folder + "/encrypted");
    WriteFile(folder + "/encrypted/eicar.com", kEicar);
    std::string cmd = "cd '" + folder + "/encrypted' && zip -q -P secret locked.zip eicar.com";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::string encrypted = folder + "/encrypted/locked.zip";
    // The same files run under different limits, which shows that the limit makes the difference
    // and not the archive. Past the limit the word is 0x20001004, made of 0x20000000, 0x1000 and
    // 0x4, without the infection bit, and a limit is named as the detection. The encrypted zip
    // gives 0x1100, the archive bit plus 0x100, and names no detection.
    struct Case {
        const char* name;
        std::string file;
        ULONG maxLevel;
        uint32_t all;
        std::wstring detection; // the first one, "" for none
    } cases[] = {
        {"20 zips deep, 16 levels", deep, 16, 0x20001004, L"4:Heuristics.Limits.Exceeded.MaxRecursion"},
        {"20 zips deep, 32 levels", deep, 32, 0x1001, L"1:Kyrix.Test.EICAR"},
        {"3 zips deep, 2 levels", shallow, 2, 0x20001004, L"4:Heuristics.Limits.Exceeded.MaxRecursion"},
        {"3 zips deep, the no-properties 16 levels", shallow, 16, 0x1001, L"1:Kyrix.Test.EICAR"},
        {"encrypted zip", encrypted, 16, 0x1100, L""},
    };
    for (const Case& c : cases) {
        // File and buffer go through different client calls, but must give the same flags and the
        // same first detection.
        for (bool asBuffer : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (asBuffer ? " as a buffer" : " as a file"));
            collecting_client_t client;
            scan_params_t params = Params();
            params.max_arch_level = c.maxLevel;
            uint32_t word = 0;
            int32_t r;
            if (asBuffer) {
                std::string data = ReadFile(c.file);
                r = client.scan_buffer(&params, data.data(), uint32_t(data.size()), nullptr, nullptr, &word,
                                       nullptr);
            } else {
                r = client.scan_file(&params, platform::FromUtf8(c.file).c_str(), &word, nullptr, true,
                                     nullptr);
            }
            ASSERT_EQ(r, 0) << client.status;
            EXPECT_EQ(client.all, c.all);
            EXPECT_EQ(word, c.all);
            if (c.detection.empty()) {
                EXPECT_TRUE(client.detections.empty());
            } else {
                ASSERT_FALSE(client.detections.empty());
                EXPECT_EQ(client.detections[0], c.detection);
            }
        }
    }
    wchar_t text[kyrix::kResultTextCapacity];
    // The words that a user reads for the two cases: even without the infection bit, an archive
    // past the limit is called infected, and an encrypted one says that it is password protected.
    // Neither may read as a plain archive.
    kyrix::result_flags_text(text, 0x20001004, true);
    EXPECT_EQ(platform::ToUtf8(text), "infected archive, too deep");
    kyrix::result_flags_text(text, 0x1100, true);
    EXPECT_EQ(platform::ToUtf8(text), "archive, password protected");
}

TEST_F(Engine, SizeLimitsOfTheScanParametersAreHonoured) {
    Start();
    std::string folder = platform::MachinePath("sizes");
    fs::create_directories(folder);
    std::string big = folder + "/big.txt";
    // The test string comes after 300 KiB of filler, so a limit of 100 KiB is exceeded before the
    // scanner gets to it. The filler is one repeated letter, so the zip itself is far smaller than
    // the limit: it is the unpacked size that counts.
    WriteFile(big, std::string(300 * 1024, 'a') + kEicar);
    std::string zip = Zip(folder, "big.zip", "big.txt");
    struct Case {
        const char* name;
        std::string file;
        // Both limits are in KiB. The first bounds a single object and shows as MaxFileSize with
        // 0x2000000 in the flags; the second bounds the data scanned in all and shows as
        // MaxScanSize with 0x4000000. Both come with the 0x4 that the nesting limit sets as well.
        ULONG maxSizeToExtractKiB, maxArchSizeKiB;
        uint32_t all;
        std::wstring detection;
    } cases[] = {
        {"zip, no size limits", zip, 0, 0, 0x1001, L"1:Kyrix.Test.EICAR"},
        {"zip, 100 KiB scanned in all", zip, 0, 100, 0x4001004, L"4:Heuristics.Limits.Exceeded.MaxScanSize"},
        {"file, no size limits", big, 0, 0, 0x1, L"1:Kyrix.Test.EICAR"},
        {"file, objects up to 100 KiB", big, 100, 0, 0x2000004, L"4:Heuristics.Limits.Exceeded.MaxFileSize"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        collecting_client_t client;
        scan_params_t params = Params();
        params.max_size_to_extract = c.maxSizeToExtractKiB;
        params.max_arch_size = c.maxArchSizeKiB;
        uint32_t word = 0;
        ASSERT_EQ(
            client.scan_file(&params, platform::FromUtf8(c.file).c_str(), &word, nullptr, true, nullptr), 0)
            << client.status;
        EXPECT_EQ(client.all, c.all);
        ASSERT_FALSE(client.detections.empty());
        EXPECT_EQ(client.detections[0], c.detection);
    }
}

// A client that gives up closes its scan context while the engine still scans with it.
TEST_F(Engine, ContextClosedDuringAScanFailsThatScanAndTheEngineGoesOn) {
    Start();
    RPC_BINDING_HANDLE h = nullptr;
    ASSERT_EQ(
        RpcBindingFromStringBindingA(reinterpret_cast<RPC_CSTR>(const_cast<char*>("ncalrpc:[Kyrix]")), &h),
        RPC_S_OK);
    RpcBindingSetOption(h, RPC_C_OPT_CALL_TIMEOUT, 10000);
    scan_context_t context = nullptr;
    ScanChannelOpen(h, &context);
    ASSERT_NE(context, nullptr);
    // The delay holds the scan in the engine for 1500 ms. The main thread closes the context after
    // about 300 ms, so the close falls into the running call.
    SetString(L"Fault", L"delay");
    SetDword(L"FaultDelayMs", 1500);
    RPC_STATUS scan = RPC_S_OK;
    std::thread scanning([&] {
        scan_params_t params = Params();
        // The client stubs report a failed call by throwing. An exception that left the thread's
        // function would end the test program, so it is caught here and kept as a status.
        try {
            ScanBuffer(h, context, &params, const_cast<CHAR*>(kEicar), LONG(sizeof kEicar - 1), 0);
        } catch (const platform::rpc::RpcException& e) {
            scan = e.Status();
        }
    });
    std::this_thread::sleep_for(300ms);
    // The close sets the handle it is given to null. It gets a copy, because the scanning thread
    // refers to the original variable.
    scan_context_t closing = context;
    ScanChannelClose(h, &closing);
    EXPECT_EQ(closing, nullptr);
    scanning.join();
    // Read after the join, when the other thread has finished writing it.
    EXPECT_EQ(scan, RPC_X_SS_CONTEXT_MISMATCH);
    // Cleared before the probe, whose call would otherwise be delayed too.
    SetString(L"Fault", L"");
    RpcBindingFree(&h);
    kyrix::base_client_t probe;
    EXPECT_NE(probe.is_engine_ready(), 0) << probe.status;
}

TEST_F(Engine, StreamFaultsGiveTheClientsFailureNeverACleanVerdict) {
    Start();
    scan_params_t params = Params();
    // The data is the EICAR string in each row, so a result of 0 with empty flags would be a false
    // clean. A row either fails, with -1 and a status other than RPC_S_OK, or succeeds with a flag
    // set: the infection, the flag asked for by the setting, or 0x10000000 when no engine took
    // part.
    struct Case {
        const wchar_t* fault;
        DWORD code, flags;
        const wchar_t* object;
        bool scanFails;
        uint32_t all;
    } cases[] = {
        {L"zero-fetches", 0, 0, L"", false, 0x1},
        {L"split-frame", 0, 0, L"", true, 0},
        {L"unbound-binding", 0, 0, L"", true, 0},
        {L"malformed", 0, 0, L"", true, 0},
        {L"final-code", 5, 0, L"", true, 0},
        {L"flags", 0, 0x80000000u, L"buffer", false, 0x80000000u},
        {L"no-engines", 0, 0, L"", false, 0x10000000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::ToUtf8(c.fault));
        // All four settings are written in each round, so that no code, flag or object name of one
        // row reaches into the next.
        SetString(L"Fault", c.fault);
        SetDword(L"FaultCode", c.code);
        SetDword(L"FaultFlags", c.flags);
        SetString(L"FaultObject", c.object);
        collecting_client_t client(2000);
        uint32_t word = 0;
        int32_t r = client.scan_buffer(&params, kEicar, uint32_t(sizeof kEicar - 1), nullptr, nullptr, &word,
                                       nullptr);
        if (c.scanFails) {
            EXPECT_EQ(r, -1);
            EXPECT_NE(client.status, RPC_S_OK);
        } else {
            EXPECT_EQ(r, 0) << client.status;
            EXPECT_EQ(client.all, c.all);
        }
    }
}

TEST_F(Engine, ConcurrentScansKeepTheirReportsApart) {
    Start();
    constexpr int kThreads = 8, kScans = 6;
    std::vector<std::thread> threads;
    // One counter per thread, sized before the threads start. Each thread writes its own element
    // only, so no lock is needed, and the results are read after the joins.
    std::vector<int> wrong(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &wrong] {
            scan_params_t params = Params();
            for (int i = 0; i < kScans; ++i) {
                // Neighbouring threads start with opposite kinds, and each thread alternates:
                // thread 0 begins infected, thread 1 clean. A report that reached the wrong client
                // would therefore most likely contradict the data it sent.
                bool infected = (t + i) % 2 == 0;
                std::string data =
                    infected ? std::string("prefix ") + kEicar : "clean text " + std::to_string(t);
                collecting_client_t client;
                uint32_t word = 0;
                int32_t r = client.scan_buffer(&params, data.data(), uint32_t(data.size()), nullptr, nullptr,
                                               &word, nullptr);
                // Four things must fit: the call succeeds, the infection bit matches the data,
                // exactly one object is reported, and there are detections just when the data is
                // infected. A mismatch is only counted here and asserted on the main thread.
                if (r != 0 || (word & 1) != (infected ? 1u : 0u) || client.objects.size() != 1 ||
                    client.detections.empty() == infected)
                    ++wrong[size_t(t)];
            }
        });
    for (auto& t : threads)
        t.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(wrong[size_t(t)], 0) << "thread " << t;
}

// --- anti-spam ---------------------------------------------------------------------------

TEST_F(Engine, SpamChecksRateMessagesByFileAndByText) {
    Start();
    const std::string gtube = "From: Someone <s@spam.test>\r\nSubject: hi\r\n\r\n"
                              "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\r\n";
    const std::string offer =
        "From: shop@offers.test\r\nSubject: deal\r\n\r\nLimited time offer, act now!\r\n";
    const std::string clean = "From: Friend <f@x.test>\r\nSubject: lunch\r\n\r\nSee you at noon.\r\n";
    // The last two rows show that the list goes before the text: a white domain clears even the
    // GTUBE message, with a score of 0, and a black sender makes a harmless message spam with 100.
    // In the second row two rules of 30 add up to 60, and the reason names both in lower case,
    // though the message has a capital letter.
    struct Case {
        const char* name;
        std::string message;
        std::wstring list;
        LONG verdict, score;
        const char* reason;
    } cases[] = {
        {"GTUBE", gtube, L"", 1, 1000, "GTUBE test message"},
        {"scored rules", offer, L"", 1, 60, "limited time offer (30), act now (30)"},
        {"clean", clean, L"", 0, 0, "no rule matched"},
        {"white domain", gtube, L"+*@spam.test\r\n", 0, 0, "white-listed sender s@spam.test"},
        {"black sender", clean, L"-f@x.test\r\n", 1, 100, "black-listed sender f@x.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = platform::MachinePath("message.eml");
        WriteFile(path, c.message);
        for (bool byFile : {true, false}) {
            kyrix::sp_client_t client;
            // Values that no row expects, so an output that the call did not fill would be
            // noticed.
            LONG verdict = -1, score = -1;
            std::vector<wchar_t> reason(10000, 0);
            std::wstring text = platform::FromUtf8(c.message);
            bool done = byFile ? client.check_file(0, c.list.c_str(), nullptr, 1200, -1200, 0,
                                                   platform::FromUtf8(path).c_str(), nullptr, &verdict,
                                                   &score, 10000, reason.data(), nullptr, 0, nullptr, nullptr)
                               : client.check_text(0, c.list.c_str(), nullptr, 1200, -1200, 0,
                                                   LONG(text.size()), text.c_str(), nullptr, &verdict, &score,
                                                   10000, reason.data(), nullptr, 0, nullptr, nullptr);
            ASSERT_TRUE(done) << client.status;
            EXPECT_EQ(verdict, c.verdict);
            EXPECT_EQ(score, c.score);
            EXPECT_EQ(platform::ToUtf8(reason.data()), c.reason);
        }
    }
}

TEST_F(Engine, SpamVersionQueryAndUnreachableEngine) {
    Start();
    kyrix::sp_client_t client;
    wchar_t dummy[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0};
    wchar_t first[260] = {}, version[260] = {};
    LONG score = 0;
    LONGLONG value = 0;
    // With 0x80701 as its first argument the call asks for the version and not for a rating: no
    // list and no verdict are passed, and the text arrives in the last buffer. The ten characters
    // of dummy just fill the place of the message.
    ASSERT_TRUE(client.check_text(0x80701, nullptr, nullptr, -1201, 1200, 0, 10, dummy, nullptr, nullptr,
                                  &score, 259, first, nullptr, 260, version, &value));
    EXPECT_EQ(std::wstring(version), L"SpamSift 3.1.0 (kvengine)");
    Stop();
    kyrix::sp_client_t stopped(200);
    // A marker value: after the failed call it must still be 7, so that a caller cannot take the
    // output for a verdict.
    LONG verdict = 7;
    EXPECT_FALSE(stopped.check_text(0, L"", nullptr, 0, 0, 0, 10, dummy, nullptr, &verdict, &score, 259,
                                    first, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(stopped.status, RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(verdict, 7);
}

// --- as a service of the machine's service manager ------------------------------------

using testsupport::ThreadCount;

// A thread still serving a client when the engine returns from main races the exit's
// cleanup of libraries' per-thread state: the stop joins every one of them, also those
// of clients that keep their connections open.
TEST(EngineStop, JoinsEveryServingThreadWhileClientsKeepTheirConnections) {
    SetString(L"BasesFolder", platform::FromUtf8(testsupport::BinPath("kvengine-bases")));
    // The engine runs inside the test program in this test, so its threads show up in the
    // program's own count. The number before the start is what the stop has to return to.
    const size_t before = ThreadCount();
    std::string error;
    ASSERT_EQ(kvengine::StartEngine(&error), 0) << error;
    // Both clients live until the end of the test, so their connections, one per local protocol,
    // are not given up by the client side when the engine is told to stop.
    kyrix::base_client_t lpc(nullptr, 20000, nullptr, "lpc"), np(nullptr, 20000, nullptr, "np");
    ASSERT_NE(lpc.is_engine_ready(), 0) << lpc.status;
    ASSERT_NE(np.is_engine_ready(), 0) << np.status;
    // At least two threads more than before. Without this check, the equality after the stop could
    // hold for an engine that never had threads to join.
    EXPECT_GT(ThreadCount(), before + 1);
    kvengine::StopEngine();
    EXPECT_EQ(ThreadCount(), before);
}

class EngineService : public testsupport::ServiceManagerFixture {};

TEST_F(EngineService, InstallsStartsAndAnswersTheTool) {
    std::string out;
    ASSERT_EQ(testsupport::RunCommand(testsupport::BinPath("kvengine") + " -install", &out), 0) << out;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service = OpenServiceW(manager, L"kvengine", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    // StartServiceW returns when the start is under way, not when it is done, so the test waits
    // for the running state before it calls the tool.
    EXPECT_EQ(platform::service::WaitForServiceState(L"kvengine", SERVICE_RUNNING, 30000), 0u);

    ASSERT_EQ(testsupport::RunCommand(testsupport::BinPath("krx-engine"), &out), 0) << out;
    EXPECT_NE(out.find("newest base: 2025-12-19 00:00:00 UTC"), std::string::npos) << out;
    // The two shipped bases have 1 and 3 records, the counts that the information test reads
    // through the client library.
    EXPECT_NE(out.find("bases: 2, records: 4"), std::string::npos) << out;
    EXPECT_NE(out.find("ready: yes"), std::string::npos) << out;
    ASSERT_EQ(testsupport::RunCommand(testsupport::BinPath("krx-engine") + " -reload", &out), 0) << out;
    EXPECT_NE(out.find("reload: 0"), std::string::npos) << out;

    SERVICE_STATUS status{};
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(platform::service::WaitForServiceState(L"kvengine", SERVICE_STOPPED, 30000), 0u);
    // With the service stopped the tool has to fail, and its short timeout keeps the wait small.
    // 1722 is the number of RPC_S_SERVER_UNAVAILABLE.
    ASSERT_NE(testsupport::RunCommand(testsupport::BinPath("krx-engine") + " -ready -timeout 200", &out), 0);
    EXPECT_NE(out.find("status 1722"), std::string::npos) << out;
    // The handles are closed before the uninstall, because a service marked for deletion stays in
    // the service manager until the last handle to it is closed.
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    ASSERT_EQ(testsupport::RunCommand(testsupport::BinPath("kvengine") + " -uninstall", &out), 0) << out;
}

} // namespace
