/*
 * Checks the log server inside the test process, from COM activation down to the bytes in the log
 * files. The LogServer tests get the manager through its registered class object, create logs by
 * name and compare the files or the server's trace with what was written. The later groups skip
 * COM and drive the trace functions, the buffering writer, the request pool and the queue
 * directly. Settings live in the test machine's registry, so each test stores them before it
 * creates the object that depends on them. Most file checks come after the log is released,
 * because its end is what completes the writing.
 */
#include "logs/logserver/Log.h"
#include "logs/logserver/LogManager.h"
#include "logs/logserver/LogQueue.h"
#include "logs/logserver/ServerTrace.h"
#include "logs/logserver/tests/KeeperTestSupport.h"

#include "Common/HRX.h"

#include "platform/base/Time.h"
#include "platform/com/Com.h"
#include "platform/file/File.h"
#include "platform/kernel/Thread.h"

#include <chrono>
#include <filesystem>
#include <thread>

STRATA_EXE_MODULE(_AtlModule)

using keepertest::Count;
using keepertest::ReadLog;

namespace {

// A machine with a logs folder, the server's classes and the settings given.
class LogServer : public ::testing::Test {
protected:
    void SetUp() override {
        logs = keepertest::UseLogsFolder();
        // No cull pass unless a test runs one.
        logtest::SetDword(kLoggingKeyPath, L"CullTime", 100000);
        // COM has to be initialized on this thread before the class objects can be registered, and
        // TearDown undoes the two in reverse order.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        classes = new keepertest::ServerClasses;
    }
    void TearDown() override {
        // The manager is one object for the process, and it starts the compressor on a
        // thread of its own 100 ms after its creation: its shutdown ends that thread,
        // which must not meet the end of the process (a slow activation outlived any
        // fixed wait under load).
        if (IKRXELogManager* manager = keepertest::Manager()) {
            // A test may have shut the manager down already, so OnShutdown has to accept a second
            // call.
            manager->OnShutdown();
            manager->Release();
        }
        delete classes;
        CoUninitialize();
    }
    // The returned reference belongs to the test, which must release it. A refusal is recorded
    // without stopping the test, so the result can be null.
    IKRXELog* Create(IKRXELogManager* manager, const wchar_t* name) {
        IKRXELog* log = nullptr;
        CComBSTR n(name);
        EXPECT_EQ(manager->CreateLog(n, &log), S_OK);
        return log;
    }
    HRESULT Write(IKRXELog* log, const wchar_t* text) {
        CComBSTR t(text);
        return log->Write(t);
    }
    // Reads the path anew through the settings, so it follows the installation folder that SetUp
    // stored.
    std::wstring Trace() { return ReadLog(platform::ToUtf8(ServerTracePath())); }

    std::string logs;
    keepertest::ServerClasses* classes = nullptr;
};

TEST_F(LogServer, WritesTextExactlyAsReceived) {
    IKRXELogManager* manager = keepertest::Manager();
    IKRXELog* log = Create(manager, L"exact.log");
    struct Case {
        const wchar_t* text;
    } cases[] = {{L"first line\r\n"}, {L"no line end"}, {L""}, {L" tail\r\n"}};
    // The four texts must join without added line ends or trimming: "no line end" runs straight
    // into " tail", with the empty text leaving no mark between them.
    for (const Case& c : cases)
        EXPECT_EQ(Write(log, c.text), S_OK) << platform::ToUtf8(c.text);
    // A null BSTR stands for an empty string in COM, so it succeeds and adds nothing.
    EXPECT_EQ(log->Write(nullptr), S_OK);
    log->Release();
    manager->Release();
    EXPECT_EQ(ReadLog(logs + "exact.log"), L"first line\r\nno line end tail\r\n");
}

// A log name from a client never reaches outside the logs folder.
TEST_F(LogServer, LogNamesWithAPathAreRefused) {
    IKRXELogManager* manager = keepertest::Manager();
    std::string outside = logtest::MakeFolder("outside");
    std::wstring escape = L"../outside/escaped.log";
    // The last name needs its explicit length of 18: five characters of "a.log", the null, and
    // twelve after it. Without the length the string would end at the null and look like a plain
    // name.
    const std::wstring names[] = {
        escape, logtest::W(outside) + L"absolute.log",   L"sub/x.log", L"sub\\x.log", L"C:x.log", L"..", L".",
        L"",    std::wstring(L"a.log\0/../../b.log", 18)};
    for (const std::wstring& name : names) {
        CComBSTR text;
        // SysAllocStringLen keeps the embedded null, which a CComBSTR built from a plain pointer
        // would cut off.
        text.m_str = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
        // The value 1 is a marker that is compared and not dereferenced. It shows that a refused
        // call leaves the out parameter untouched.
        IKRXELog* log = reinterpret_cast<IKRXELog*>(1);
        EXPECT_EQ(manager->CreateLog(text, &log), E_INVALIDARG) << platform::ToUtf8(name);
        EXPECT_EQ(log, reinterpret_cast<IKRXELog*>(1));
        // The same names are refused one layer below the manager too, here by an exception instead
        // of a result code.
        EXPECT_THROW(CreateServerLog(name), HRXEx) << platform::ToUtf8(name);
    }
    EXPECT_FALSE(std::filesystem::exists(outside + "escaped.log"));
    EXPECT_FALSE(std::filesystem::exists(outside + "absolute.log"));
    // An ordinary name must still work after the refusals, which shows that the check rejects the
    // path parts and not everything.
    IKRXELog* plain = Create(manager, L"plain.log");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(Write(plain, L"kept\r\n"), S_OK);
    EXPECT_TRUE(std::filesystem::exists(logs + "plain.log"));
    plain->Release();
    manager->Release();
}

TEST_F(LogServer, SameNameSameObjectOtherCaseOtherObject) {
    IKRXELogManager* manager = keepertest::Manager();
    IKRXELog* a = Create(manager, L"Shared.log");
    IKRXELog* b = Create(manager, L"Shared.log");
    IKRXELog* c = Create(manager, L"shared.log");
    // Equal pointers mean that the manager returned its cached object. Each CreateLog still handed
    // out a reference of its own, so a and b are both released.
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    a->Release();
    b->Release();
    c->Release();
    manager->Release();
}

TEST_F(LogServer, ManagerCallsWithPlainResults) {
    IKRXELogManager* manager = keepertest::Manager();
    CComBSTR name(L"absent.log");
    EXPECT_EQ(manager->CreateLog(name, nullptr), E_INVALIDARG);
    // The call without an out pointer must not leave an object in the cache. The cast to the
    // implementation class works because the manager lives in this process, with no proxy between.
    EXPECT_EQ(static_cast<CLogManager*>(manager)->CachedCount(), 0u);
    // Activation is refused for a name that has no log object yet; the same call succeeds below
    // once CreateLog has made one.
    EXPECT_EQ(manager->OnLogActivate(name), E_FAIL);
    // Two distinct values show that FinishTest leaves both of its arguments as they were.
    double in = 1.5, out = 2.5;
    EXPECT_EQ(manager->StartTest(), S_OK);
    EXPECT_EQ(manager->FinishTest(&in, &out), S_OK);
    EXPECT_EQ(in, 1.5);
    EXPECT_EQ(out, 2.5);
    IKRXELog* log = Create(manager, L"absent.log");
    EXPECT_EQ(manager->OnLogActivate(name), S_OK);
    log->Release();
    ISupportErrorInfo* info = nullptr;
    ASSERT_EQ(manager->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
    EXPECT_EQ(info->InterfaceSupportsErrorInfo(IID_IKRXELogManager), S_OK);
    // S_FALSE is the COM answer for an interface without error information, so this must not be
    // tested with SUCCEEDED.
    EXPECT_EQ(info->InterfaceSupportsErrorInfo(IID_IKRXELog), S_FALSE);
    info->Release();
    manager->Release();
}

TEST_F(LogServer, ShutdownDropsLogsAndRefusesNewOnes) {
    IKRXELogManager* manager = keepertest::Manager();
    IKRXELog* log = Create(manager, L"before.log");
    EXPECT_EQ(manager->OnShutdown(), S_OK);
    // The count falls to zero although the test still holds the log: shutdown gives up the
    // manager's own references and leaves those of others alone.
    EXPECT_EQ(static_cast<CLogManager*>(manager)->CachedCount(), 0u);
    IKRXELog* other = nullptr;
    CComBSTR name(L"after.log");
    EXPECT_EQ(manager->CreateLog(name, &other), E_FAIL);
    EXPECT_EQ(other, nullptr);
    // The compressor timer was stopped before its 100 ms.
    EXPECT_FALSE(static_cast<CLogManager*>(manager)->HasCompressor());
    // A caller that still holds its object may go on writing in process.
    EXPECT_EQ(Write(log, L"late\r\n"), S_OK);
    log->Release();
    manager->Release();
}

TEST_F(LogServer, ZombieRecordsKeepTheFirstAndEndWithOneDestroy) {
    IKRXELogManager* manager = keepertest::Manager();
    auto* impl = static_cast<CLogManager*>(manager);
    CComBSTR name(L"z.log");
    EXPECT_EQ(manager->OnLogBeginZombie(name), S_OK);
    // A repeated report for the same name adds no second record, so the single OnLogDestroy below
    // brings the count from 1 to 0.
    EXPECT_EQ(manager->OnLogBeginZombie(name), S_OK);
    EXPECT_EQ(impl->ZombieCount(), 1u);
    // A zombie that does not end within the wait refuses a new object of its name.
    EXPECT_EQ(CLogManager::ZombieWait(), 2000u) << "TimeForLogShutDown 0 still waits";
    IKRXELog* log = nullptr;
    // Nothing ends the zombie here, so this call sits out the whole wait before it fails and
    // accounts for most of the test's running time.
    EXPECT_EQ(manager->CreateLog(name, &log), E_UNEXPECTED);
    EXPECT_EQ(log, nullptr);
    EXPECT_EQ(manager->OnLogDestroy(name), S_OK);
    EXPECT_EQ(impl->ZombieCount(), 0u);
    log = Create(manager, L"z.log");
    ASSERT_NE(log, nullptr);
    log->Release();
    manager->Release();
}

// A client that reconnects while its old object is still ending waits for that end
// and gets a new object, instead of a failure.
TEST_F(LogServer, CreateLogWaitsForTheEndOfAZombieOfItsName) {
    IKRXELogManager* manager = keepertest::Manager();
    CComBSTR name(L"reconnect.log");
    EXPECT_EQ(manager->OnLogBeginZombie(name), S_OK);
    // The record ends from a second thread because CreateLog blocks this one. The manager must
    // therefore let OnLogDestroy in while a creation is waiting.
    std::thread ending([&] {
        Sleep(300);
        manager->OnLogDestroy(name);
    });
    IKRXELog* log = nullptr;
    EXPECT_EQ(manager->CreateLog(name, &log), S_OK);
    // The thread uses manager and name by reference and must finish before either goes away.
    // Joining before the fatal assertion also matters, since leaving the scope with a joinable
    // thread would terminate the process.
    ending.join();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(Write(log, L"after the zombie\r\n"), S_OK);
    log->Release();
    manager->Release();
}

TEST_F(LogServer, CullDropsIdleLogsExceptInternalOnes) {
    // Replaces the long CullTime from SetUp, and has to be stored before the manager is obtained.
    logtest::SetDword(kLoggingKeyPath, L"CullTime", 1);
    // A REG_MULTI_SZ value is a list of null-terminated strings, so the added null closes its one
    // entry.
    logtest::SetString(kLoggingKeyPath, L"InternalLogs", std::wstring(L"keep.log") + L'\0', REG_MULTI_SZ);
    IKRXELogManager* manager = keepertest::Manager();
    auto* impl = static_cast<CLogManager*>(manager);
    IKRXELog* kept = Create(manager, L"keep.log");
    IKRXELog* dropped = Create(manager, L"drop.log");
    Sleep(1100); // both idle longer than their CullTime lifespan
    impl->Cull();
    EXPECT_EQ(impl->CachedCount(), 1u);
    IKRXELog* keptAgain = Create(manager, L"keep.log");
    IKRXELog* droppedAgain = Create(manager, L"drop.log");
    EXPECT_EQ(kept, keptAgain);
    // The test still holds the dropped object, so its address cannot be reused and different
    // pointers prove a new object.
    EXPECT_NE(dropped, droppedAgain);
    // The dropped object still writes for its in-process holder.
    EXPECT_EQ(Write(dropped, L"x\r\n"), S_OK);
    for (IKRXELog* l : {kept, keptAgain, dropped, droppedAgain})
        l->Release();
    manager->Release();
}

// A log in use is not dropped under its clients: a write renews it like a lookup.
TEST_F(LogServer, CullKeepsALogThatWasJustUsed) {
    IKRXELogManager* manager = keepertest::Manager();
    auto* impl = static_cast<CLogManager*>(manager);
    IKRXELog* log = Create(manager, L"busy.log");
    EXPECT_EQ(Write(log, L"x\r\n"), S_OK);
    impl->Cull();
    EXPECT_EQ(impl->CachedCount(), 1u);
    IKRXELog* again = Create(manager, L"busy.log");
    // The same pointer shows that the lookup found the cached object and did not build a
    // replacement.
    EXPECT_EQ(log, again);
    log->Release();
    again->Release();
    manager->Release();
}

// With TimeForLogShutDown 0, writers that meet each other at the gate all succeed:
// only a freeze makes a writer fail.
TEST_F(LogServer, ConcurrentWritersOfOneLogAllSucceed) {
    IKRXELogManager* manager = keepertest::Manager();
    IKRXELog* log = Create(manager, L"crowd.log");
    struct Job {
        IKRXELog* log;
        std::atomic<int>* failures;
    };
    std::atomic<int> failures{0};
    // All four threads share this one job on the stack, which stays valid because the test waits
    // for every thread before it returns.
    Job job{log, &failures};
    std::vector<HANDLE> threads;
    for (int t = 0; t < 4; ++t)
        threads.push_back(reinterpret_cast<HANDLE>(_beginthreadex(
            nullptr, 0,
            [](void* arg) -> unsigned {
                Job* j = static_cast<Job*>(arg);
                // COM is initialized per thread, so each worker enters the multithreaded apartment
                // itself and leaves it before it ends.
                CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                for (int i = 0; i < 200; ++i) {
                    CComBSTR text(L"w\r\n");
                    if (FAILED(j->log->Write(text)))
                        ++*j->failures;
                }
                CoUninitialize();
                return 0;
            },
            &job, 0, nullptr)));
    for (HANDLE h : threads) {
        WaitForSingleObject(h, INFINITE);
        CloseHandle(h);
    }
    EXPECT_EQ(failures.load(), 0);
    log->Release();
    manager->Release();
    // Four threads with 200 lines each give 800. Counting whole "w\r\n" units also catches lines
    // that were torn or overwritten by another writer.
    EXPECT_EQ(Count(ReadLog(logs + "crowd.log"), L"w\r\n"), 800u);
}

TEST_F(LogServer, FrozenLogRefusesWritesUntilUnfreeze) {
    IKRXELogManager* manager = keepertest::Manager();
    IKRXELog* log = Create(manager, L"frozen.log");
    ASSERT_EQ(Write(log, L"one\r\n"), S_OK);
    EXPECT_EQ(log->Freeze(), S_OK);
    // Freezing does not nest: a second Freeze is an error, and one Unfreeze is enough to end the
    // first.
    EXPECT_EQ(log->Freeze(), E_UNEXPECTED);
    EXPECT_EQ(Write(log, L"lost\r\n"), E_UNEXPECTED);
    EXPECT_EQ(Count(Trace(), L"Error Write!"), 1u);
    // The file is closed while frozen: it can be moved away.
    std::filesystem::rename(logs + "frozen.log", logs + "frozen.old");
    EXPECT_EQ(log->Unfreeze(), S_OK);
    EXPECT_EQ(log->Unfreeze(), S_OK); // not frozen: nothing to do
    // Writing opens the file by name again, so this line starts a new frozen.log and does not
    // follow the renamed file. The refused line is in neither of them.
    EXPECT_EQ(Write(log, L"two\r\n"), S_OK);
    log->Release();
    manager->Release();
    EXPECT_EQ(ReadLog(logs + "frozen.old"), L"one\r\n");
    EXPECT_EQ(ReadLog(logs + "frozen.log"), L"two\r\n");
}

TEST_F(LogServer, FailedWriteReturnsItsErrorAndTheNextWriteReopens) {
    // A folder that occupies the log's name makes opening the file fail, without any need for
    // special permissions.
    std::filesystem::create_directories(logs + "blocked.log");
    IKRXELogManager* manager = keepertest::Manager();
    IKRXELog* log = Create(manager, L"blocked.log");
    HRESULT hr = Write(log, L"a\r\n");
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(Count(Trace(), L"Error Write!"), 1u);
    std::filesystem::remove(logs + "blocked.log");
    // The same object recovers once the obstacle is gone. The failed line is not kept for a retry,
    // so the file holds "b" alone.
    EXPECT_EQ(Write(log, L"b\r\n"), S_OK);
    log->Release();
    manager->Release();
    EXPECT_EQ(ReadLog(logs + "blocked.log"), L"b\r\n");
}

TEST_F(LogServer, BeginDestroyWithoutOtherProcessesForgetsTheManager) {
    IKRXELogManager* manager = keepertest::Manager();
    auto* impl = static_cast<CLogManager*>(manager);
    IKRXELog* log = nullptr;
    ASSERT_EQ(
        CoCreateInstance(CLSID_KRXELog, nullptr, CLSCTX_ALL, IID_IKRXELog, reinterpret_cast<void**>(&log)),
        S_OK);
    CComBSTR name(L"solo.log");
    // An object made directly through its class has no name until Init, unlike one that comes from
    // CreateLog.
    ASSERT_EQ(log->Init(name), S_OK);
    EXPECT_EQ(log->BeginDestroy(), S_OK);
    // With no outside connection there is nobody to wait for, so BeginDestroy leaves no zombie
    // record behind.
    EXPECT_EQ(impl->ZombieCount(), 0u);
    // Had it still held the manager, its end would have ended a zombie of that name.
    manager->OnLogBeginZombie(name);
    log->Release();
    EXPECT_EQ(impl->ZombieCount(), 1u);
    // Removes the record planted above, since the manager is shared by the whole process and would
    // keep it.
    manager->OnLogDestroy(name);
    manager->Release();
}

TEST_F(LogServer, ExternalConnectionsCountOnlyStrongOnes) {
    IKRXELog* log = nullptr;
    ASSERT_EQ(
        CoCreateInstance(CLSID_KRXELog, nullptr, CLSCTX_ALL, IID_IKRXELog, reinterpret_cast<void**>(&log)),
        S_OK);
    IExternalConnection* ext = nullptr;
    ASSERT_EQ(log->QueryInterface(IID_IExternalConnection, reinterpret_cast<void**>(&ext)), S_OK);
    EXPECT_EQ(ext->AddConnection(EXTCONN_STRONG, 0), 1u);
    // Weak connections leave the count alone and return the current strong one: the sequence
    // strong, weak, strong gives 1, 1, 2, and the releases give 2, 1, 0.
    EXPECT_EQ(ext->AddConnection(EXTCONN_WEAK, 0), 1u);
    EXPECT_EQ(ext->AddConnection(EXTCONN_STRONG, 0), 2u);
    EXPECT_EQ(ext->ReleaseConnection(EXTCONN_WEAK, 0, TRUE), 2u);
    EXPECT_EQ(ext->ReleaseConnection(EXTCONN_STRONG, 0, TRUE), 1u);
    EXPECT_EQ(ext->ReleaseConnection(EXTCONN_STRONG, 0, TRUE), 0u);
    // Both interface pointers are still held after the strong count reached zero, so the object
    // has to stay valid until these releases.
    ext->Release();
    log->Release();
}

// ---- the self trace

TEST(ServerTrace, LineShowsFileNameLineThreadAndMessage) {
    struct Case {
        const char* file;
        const wchar_t* expected;
    } cases[] = {{"C:\\src\\logs\\Log.cpp", L" | Log.cpp(185) | 77 | Error Write!\r\n"},
                 {"Plain.cpp", L" | Plain.cpp(185) | 77 | Error Write!\r\n"},
                 {"./Keeper.cpp", L" | Keeper.cpp(185) | 77 | Error Write!\r\n"},
                 {"/opt/src/logs/logserver/Log.h", L" | Log.h(185) | 77 | Error Write!\r\n"}};
    for (const Case& c : cases) {
        std::wstring line = FormatServerTraceLine(c.file, 185, 77, L"Error Write!");
        // The time stamp differs on each run, so its separators are checked by position and the
        // exact comparison starts after its 23 characters: 10 for the date, a space, and 12 for
        // the time.
        ASSERT_GE(line.size(), 23u);
        // "dd.mm.yyyy hh:mm:ss:mmm" then the rest.
        EXPECT_EQ(line[2], L'.');
        EXPECT_EQ(line[5], L'.');
        EXPECT_EQ(line[10], L' ');
        EXPECT_EQ(line.substr(23), c.expected) << c.file;
    }
}

TEST(ServerTrace, TheFileLiesUnderTheInstallationOrElseInTheMachinesTemporaryFolder) {
    keepertest::UseLogsFolder();
    EXPECT_EQ(ServerTracePathFor(L"/opt/strata/"), L"/opt/strata/TEMP/KRXELogServer.log");
    // This folder has no final separator and no forward slash, so both added separators must be
    // backslashes.
    EXPECT_EQ(ServerTracePathFor(L"C:\\Strata"), L"C:\\Strata\\TEMP\\KRXELogServer.log");
    wchar_t temp[MAX_PATH + 1] = {};
    ASSERT_GT(GetTempPathW(MAX_PATH + 1, temp), 0u);
    std::wstring fallback = ServerTracePathFor(L"");
    // Searching backwards from position 0 can match at the very start alone, which makes this a
    // test for the prefix.
    EXPECT_EQ(fallback.rfind(temp, 0), 0u) << platform::ToUtf8(fallback);
    // The file name is 17 characters long, so this compares the end of the path.
    EXPECT_EQ(fallback.substr(fallback.size() - 17), L"KRXELogServer.log");
    EXPECT_EQ(fallback.find(L"TEMP/"), std::wstring::npos);
    EXPECT_EQ(fallback[0], L'/') << "an absolute path";
}

TEST(ServerTrace, TracerWritesEnteringAndExitingAndCreatesTheFolder) {
    keepertest::UseLogsFolder();
    std::string path = platform::ToUtf8(ServerTracePath());
    // The folder must be missing at first; otherwise the lines read below would not prove that the
    // writer creates it.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path).parent_path()));
    { CServerFunctionTracer t("void F(void)", __FILE__, __LINE__); }
    try {
        CServerFunctionTracer t("void G(void)", __FILE__, __LINE__);
        throw 1;
    } catch (int) {
    }
    std::wstring text = ReadLog(path);
    EXPECT_EQ(Count(text, L"Entering void F(void)\r\n"), 1u);
    // The leading bar separates the normal exit from the exceptional one, where "< EXCEPTION >"
    // stands between the bar and "Exiting".
    EXPECT_EQ(Count(text, L"| Exiting void F(void)\r\n"), 1u);
    EXPECT_EQ(Count(text, L"< EXCEPTION > Exiting void G(void)\r\n"), 1u);
}

TEST(ServerTrace, LineIsDroppedWhileTheFileIsHeldOpen) {
    keepertest::UseLogsFolder();
    std::string path = platform::ToUtf8(ServerTracePath());
    WriteServerTrace(__FILE__, __LINE__, L"first");
    // Share mode 0 refuses every other open, so the writer cannot get a handle. OPEN_EXISTING
    // works because the first line created the file.
    HANDLE held =
        CreateFileW(ServerTracePath().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    WriteServerTrace(__FILE__, __LINE__, L"second");
    CloseHandle(held);
    std::wstring text = ReadLog(path);
    EXPECT_EQ(Count(text, L"first"), 1u);
    // The line was dropped and not stored for later, so it is still missing after the handle is
    // closed.
    EXPECT_EQ(Count(text, L"second"), 0u);
}

// ---- writers and the queue

TEST(BufferingPreserveFile, WritesOnceTheBufferPassesItsLimit) {
    std::string logs = keepertest::UseLogsFolder();
    struct Case {
        const char* name;
        DWORD max;
        std::vector<size_t> lines;
        // The figures fit a limit counted in bytes at two per character: under 100, 40 characters
        // make 80 bytes and stay, while 60 make 120 and are written. With a limit of 0 a single
        // character already passes it.
        std::vector<size_t> bufferedAfter; // characters left in the buffer after each line
    } cases[] = {
        {"long line at once", 100, {60}, {0}},
        {"three short lines together", 100, {20, 20, 20}, {20, 40, 0}},
        {"no limit writes every line", 0, {1, 5}, {0, 0}},
        {"empty line stays empty", 0, {0}, {0}},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::wstring name = L"buf" + std::to_wstring(n++) + L".log";
        {
            // The inner scope ends the writer before the file is read, so its closing work is part
            // of the checked total.
            BufferingPreserveFile file(name, c.max);
            for (size_t i = 0; i < c.lines.size(); ++i) {
                file.Write(std::wstring(c.lines[i], L'x'));
                EXPECT_EQ(file.Buffered().size(), c.bufferedAfter[i]) << c.name << " line " << i;
            }
        }
        size_t total = 0;
        for (size_t l : c.lines)
            total += l;
        EXPECT_EQ(ReadLog(logs + platform::ToUtf8(name)).size(), total) << c.name;
    }
}

TEST(RequestPool, LimitsReusesAndCulls) {
    RequestPool pool(2);
    LogRequest* a = pool.Acquire();
    LogRequest* b = pool.Acquire();
    // A full pool throws at once and does not block; waiting for a free request is left to the
    // caller.
    EXPECT_THROW(pool.Acquire(), stdex::empty_pool_error);
    EXPECT_EQ(pool.Created(), 2u);
    pool.Release(a);
    EXPECT_EQ(pool.Acquire(), a); // reused
    pool.Release(a);
    pool.Release(b);
    EXPECT_EQ(pool.Idle(), 2u);
    // Zero has two effects: the idle requests are destroyed now, and later requests are made
    // without a limit.
    pool.SetMaxSize(0);
    EXPECT_EQ(pool.Idle(), 0u);
    EXPECT_EQ(pool.Created(), 0u);
    // Without a limit requests are made on demand.
    std::vector<LogRequest*> many;
    for (int i = 0; i < 10; ++i)
        many.push_back(pool.Acquire());
    EXPECT_EQ(pool.Created(), 10u);
    // The limit is lowered while all ten requests are in use. They stay usable until they come
    // back, when three are kept and seven destroyed, so the pointers in the list must not be used
    // afterwards.
    pool.SetMaxSize(3);
    for (LogRequest* r : many)
        pool.Release(r);
    EXPECT_EQ(pool.Idle(), 3u);
    EXPECT_EQ(pool.Created(), 3u);
}

class AsyncLogs : public ::testing::Test {
protected:
    void SetUp() override {
        logs = keepertest::UseLogsFolder();
        logtest::SetString(kLoggingKeyPath, L"LoggingMode", L"async");
        logtest::SetDword(kLoggingKeyPath, L"TimeBetweenTry", 1);
        // More than one worker is needed for the order test to mean anything, since a single one
        // could hardly reorder lines.
        logtest::SetDword(kLoggingKeyPath, L"ThreadPoolSize", 3);
    }
    std::string logs;
};

TEST_F(AsyncLogs, QueuedLinesAreAllWrittenBeforeTheLogEnds) {
    {
        std::shared_ptr<LogBase> log = CreateServerLog(L"queued.log");
        // Proves that the setting selected the queue. A log that writes directly would pass the
        // count below without testing any of it.
        ASSERT_NE(dynamic_cast<QueueLog*>(log.get()), nullptr);
        for (int i = 0; i < 200; ++i)
            log->Write(L"line\r\n");
        log->Write(L""); // posted, writes nothing
    }
    EXPECT_EQ(Count(ReadLog(logs + "queued.log"), L"line\r\n"), 200u);
}

// Several workers, one log: the file keeps the order the lines were posted in.
TEST_F(AsyncLogs, LinesOfOneLogKeepTheirOrder) {
    {
        std::shared_ptr<LogBase> log = CreateServerLog(L"ordered.log");
        for (int i = 0; i < 300; ++i)
            log->Write(L"<" + std::to_wstring(i) + L">");
    }
    // One exact comparison finds lost, doubled and swapped entries alike; the numbers in brackets
    // show which one is out of place.
    std::wstring expected;
    for (int i = 0; i < 300; ++i)
        expected += L"<" + std::to_wstring(i) + L">";
    EXPECT_EQ(ReadLog(logs + "ordered.log"), expected);
}

TEST_F(AsyncLogs, SmallRequestPoolMakesWritersWaitNotFail) {
    // One request for 50 lines means that a writer has to wait until a worker returns it. The
    // exhausted pool must not surface as an exception or a lost line.
    logtest::SetDword(kLoggingKeyPath, L"RequestPoolSize", 1);
    {
        std::shared_ptr<LogBase> log = CreateServerLog(L"narrow.log");
        for (int i = 0; i < 50; ++i)
            log->Write(L"n\r\n");
    }
    EXPECT_EQ(Count(ReadLog(logs + "narrow.log"), L"n\r\n"), 50u);
}

TEST_F(AsyncLogs, LinesAfterShutdownAreSettledAndTheLogStillEnds) {
    std::shared_ptr<LogBase> log = CreateServerLog(L"late.log");
    log->Write(L"before\r\n");
    LogQueue::Instance().Shutdown();
    log->Write(L"after\r\n");
    // The late line is discarded but still counted as finished. The cast relies on the
    // asynchronous mode set by the fixture.
    EXPECT_EQ(static_cast<QueueLog*>(log.get())->Pending(), 0);
    log.reset(); // would wait for ever on an unsettled line
    std::wstring text = ReadLog(logs + "late.log");
    // Shutdown writes what was queued before it and accepts nothing after it.
    EXPECT_EQ(Count(text, L"before\r\n"), 1u);
    EXPECT_EQ(Count(text, L"after\r\n"), 0u);
}

TEST(SyncLogs, EachLineReachesTheFileInTheCallingThread) {
    std::string logs = keepertest::UseLogsFolder();
    std::shared_ptr<LogBase> log = CreateServerLog(L"sync.log");
    // No LoggingMode is stored here, so this also fixes the default: a log without the queue.
    EXPECT_EQ(dynamic_cast<QueueLog*>(log.get()), nullptr);
    log->Write(L"now\r\n");
    // The file is read while the log is still alive, so the line must be there when Write returns
    // and cannot depend on the log's end.
    EXPECT_EQ(ReadLog(logs + "sync.log"), L"now\r\n");
}

} // namespace
