/*
 * Drives COMLog, and CFileLogger above it, against a log manager living in the test process. The
 * fixture registers a new TestLogManager under CLSID_KRXELogManager, so a COMLog built in a test
 * reaches its CreateInstance, CreateLog and Write. A test sets result codes or registry settings,
 * builds the log, writes, and compares the manager's counters and recorded texts. Flush, or the
 * end of the log object, comes before each look at the texts, because Write alone does not promise
 * that a line has arrived.
 */
#include "Common/CFileLogger.h"
#include "Common/COMLog.h"
#include "Common/GetDefaultLogFileName.h"
#include "Common/LogSettings.h"
#include "Common/SimpleLog.h"
#include "Common/tests/LogTestSupport.h"

#include "logs/logserver/KRXELogManager.h"

#include "platform/com/Com.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A small log manager in this process, registered as the class object of the log
// server's class: it records the names asked for and the texts written, and can
// refuse creation, log creation or writes.
class TestLogManager : public IClassFactory, public IKRXELogManager, public IKRXELog {
public:
    // Plain fields outside the lock: tests change them only before building a log or after a
    // Flush, when no call should be under way.
    HRESULT createInstanceResult = S_OK;
    HRESULT createLogResult = S_OK;
    HRESULT writeResult = S_OK;
    // Counted on entry, so refused calls count too: two refused writes leave writeCalls at 2 and
    // texts empty.
    std::atomic<int> createInstanceCalls{0}, createLogCalls{0}, writeCalls{0};
    std::mutex lock;
    std::vector<std::wstring> names, texts;

    // Each interface has its own pointer into the object, hence the casts. IUnknown is answered
    // through IClassFactory every time, which keeps the COM identity pointer the same.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (iid == IID_IUnknown || iid == IID_IClassFactory)
            *out = static_cast<IClassFactory*>(this);
        else if (iid == IID_IKRXELogManager)
            *out = static_cast<IKRXELogManager*>(this);
        else if (iid == IID_IKRXELog)
            *out = static_cast<IKRXELog*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    // Counts but never deletes: a Release down to 0 leaves the object usable, so its lifetime
    // rests with g_managers.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }

    // Hands out this same object instead of a new one, so repeated connections add to one set of
    // counters and texts.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
        ++createInstanceCalls;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        if (FAILED(createInstanceResult)) {
            if (out)
                *out = nullptr;
            return createInstanceResult;
        }
        return QueryInterface(iid, out);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

    // The log returned is this object again, seen as IKRXELog. The name is recorded only when
    // creation is allowed, so names can be shorter than createLogCalls.
    HRESULT STDMETHODCALLTYPE CreateLog(BSTR name, IKRXELog** log) override {
        ++createLogCalls;
        if (!log)
            return E_INVALIDARG;
        *log = nullptr;
        if (FAILED(createLogResult))
            return createLogResult;
        std::lock_guard<std::mutex> guard(lock);
        names.emplace_back(name ? name : L"");
        return QueryInterface(IID_IKRXELog, reinterpret_cast<void**>(log));
    }

    HRESULT STDMETHODCALLTYPE Write(BSTR text) override {
        ++writeCalls;
        if (FAILED(writeResult))
            return writeResult;
        std::lock_guard<std::mutex> guard(lock);
        texts.emplace_back(text ? text : L"");
        return S_OK;
    }

    // The rest of the two interfaces: the client never calls them.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Init(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Freeze() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unfreeze() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE BeginDestroy() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OnShutdown() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OnLogActivate(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OnLogDestroy(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OnLogBeginZombie(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE StartTest() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE FinishTest(DOUBLE*, DOUBLE*) override { return E_NOTIMPL; }

    std::atomic<ULONG> references{1};
};

// The logger holds its server log until the process ends, after the test's objects
// are gone, so the manager lives as long as the process (reachable from here).
std::vector<TestLogManager*> g_managers;

TestLogManager& NewManager() {
    g_managers.push_back(new TestLogManager);
    return *g_managers.back();
}

// Gives each test its own manager: SetUp registers it and TearDown revokes it, so a new connection
// in a later test finds that test's manager.
class LogServerClient : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ASSERT_EQ(CoRegisterClassObject(CLSID_KRXELogManager, static_cast<IClassFactory*>(&manager),
                                        CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                        &cookie),
                  S_OK);
    }
    // Runs even when the assertion in SetUp fails; cookie is then still 0 and there is nothing to
    // revoke.
    void TearDown() override {
        if (cookie)
            CoRevokeClassObject(cookie);
    }
    TestLogManager& manager = NewManager();
    DWORD cookie = 0;
};

// The Flush after each Write keeps the three texts in separate calls, and join fixes the order of
// the threads. One CreateLog serves both threads, and an empty text still makes a call.
TEST_F(LogServerClient, ConnectsOnceAndWritesFromAnyThread) {
    COMLog log(L"Module.log");
    EXPECT_EQ(log.State(), S_OK);
    EXPECT_NE(log.Cookie(), 0u);
    EXPECT_EQ(manager.names, std::vector<std::wstring>{L"Module.log"});
    log.Write(L"from the first thread");
    log.Flush();
    std::thread other([&] {
        log.Write(L"from another thread");
        log.Flush();
    });
    other.join();
    log.Write(L"");
    log.Flush();
    std::vector<std::wstring> expected = {L"from the first thread", L"from another thread", L""};
    EXPECT_EQ(manager.texts, expected);
    EXPECT_EQ(manager.createLogCalls.load(), 1);
}

// The factory's E_FAIL shows up as E_ABORT in State. The count is taken after construction, so it
// measures the writes alone: three flushed writes add three CreateInstance calls.
TEST_F(LogServerClient, WithoutAManagerEveryWriteTriesOnceAndDropsTheText) {
    manager.createInstanceResult = E_FAIL;
    COMLog log(L"Module.log");
    EXPECT_EQ(log.State(), E_ABORT);
    int before = manager.createInstanceCalls.load();
    for (int i = 0; i < 3; ++i)
        log.Write(L"lost"), log.Flush();
    EXPECT_EQ(manager.createInstanceCalls.load(), before + 3);
    EXPECT_EQ(log.State(), E_ABORT);
    EXPECT_EQ(manager.writeCalls.load(), 0);
}

// The constructor makes the first CreateLog call. The refused write leads to the second one and to
// another Write, also refused, and the text is given up; State then holds the write's own error.
TEST_F(LogServerClient, ARejectedWriteReconnectsWritesOnceMoreThenDrops) {
    manager.writeResult = E_UNEXPECTED;
    COMLog log(L"Frozen.log");
    ASSERT_EQ(log.State(), S_OK);
    log.Write(L"text");
    log.Flush();
    EXPECT_EQ(manager.writeCalls.load(), 2);
    EXPECT_EQ(manager.createLogCalls.load(), 2);
    EXPECT_EQ(log.State(), E_UNEXPECTED);
    EXPECT_TRUE(manager.texts.empty());

    manager.writeResult = S_OK;
    log.Write(L"after the thaw");
    log.Flush();
    EXPECT_EQ(manager.texts, std::vector<std::wstring>{L"after the thaw"});
}

// One CreateLog call from the constructor and two from the cycle that TryMaxCount allows make 3.
// The settings are stored before the log is built.
TEST_F(LogServerClient, AFailedCycleIsNotRepeatedWithinTimeBetweenLoopsTry) {
    logtest::SetDword(kLoggingKeyPath, L"TryMaxCount", 2);
    logtest::SetDword(kLoggingKeyPath, L"TimeBetweenTry", 1);
    logtest::SetDword(kLoggingKeyPath, L"TimeBetweenLoopsTry", 60000);
    manager.createLogResult = E_FAIL;
    COMLog log(L"Closing.log");
    EXPECT_EQ(log.State(), E_FAIL);
    log.Write(L"one");
    log.Flush(); // a cycle of two reconnections, then the text is dropped
    EXPECT_EQ(manager.createLogCalls.load(), 3);
    // The manager would accept from here on, so a count that stays at 3 shows that the pause, not
    // a refusal, held the second write back.
    manager.createLogResult = S_OK;
    log.Write(L"two");
    log.Flush(); // within the pause: no reconnection, the write fails on
    EXPECT_EQ(manager.createLogCalls.load(), 3);
    EXPECT_TRUE(manager.texts.empty());
}

// Lines written while a call is under way go with the next call, in their order, and
// the end of the log object sends what is still waiting.
TEST_F(LogServerClient, LinesWaitingForTheServerGoTogetherInOrder) {
    std::wstring all;
    {
        // The block ends the log before the texts are read, which takes the place of a Flush.
        COMLog log(L"Batched.log");
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t)
            writers.emplace_back([&log, t] {
                for (int i = 0; i < 500; ++i)
                    log.Write(L"t" + std::to_wstring(t) + L" " + std::to_wstring(i) + L"\r\n");
            });
        for (std::thread& writer : writers)
            writer.join();
    }
    for (const std::wstring& text : manager.texts)
        all += text;
    // Four threads write 500 lines each, so one call per line would make 2000 calls; batching
    // gives fewer.
    EXPECT_LT(manager.writeCalls.load(), 2000) << "one call per line";
    std::vector<std::vector<int>> seen(4);
    size_t start = 0;
    // Cuts the joined texts back into lines: "t2 17" has its space at 2, giving thread 2 and
    // number 17. Threads may interleave, so the numbers are gathered per thread.
    while (start < all.size()) {
        size_t end = all.find(L"\r\n", start);
        ASSERT_NE(end, std::wstring::npos) << "a line cut short";
        std::wstring line = all.substr(start, end - start);
        start = end + 2;
        size_t space = line.find(L' ');
        ASSERT_TRUE(line.size() > 1 && line[0] == L't' && space != std::wstring::npos);
        seen.at(std::stoi(line.substr(1, space - 1))).push_back(std::stoi(line.substr(space + 1)));
    }
    std::vector<int> expected(500);
    for (int i = 0; i < 500; ++i)
        expected[i] = i;
    // Comparing with 0 to 499 in order catches a lost, doubled or swapped line.
    for (int t = 0; t < 4; ++t)
        EXPECT_TRUE(seen[t] == expected) << "thread " << t << ": " << seen[t].size() << " lines";
}

// DebugLogsPath is set, yet the folder must not appear. The exact list of names shows that Init
// opened one log, under the default file name.
TEST_F(LogServerClient, LogByServerMakesAServerLogAndNoFolder) {
    std::string folder = platform::MachineRoot() + "/server-mode/logs/";
    logtest::SetDword(kLoggingKeyPath, L"LogByServer", 0);
    logtest::SetDword(kLoggingKeyPath, L"DumpToLog", 1);
    logtest::SetString(kLoggingKeyPath, L"DebugLogsPath", logtest::W(folder));
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    logger.Init(GetDefaultLogFileName());
    EXPECT_TRUE(std::dynamic_pointer_cast<COMLog>(logger.Log()) != nullptr);
    EXPECT_EQ(manager.names, std::vector<std::wstring>{L"Common_Logging_tests.log"});
    EXPECT_FALSE(std::filesystem::exists(folder));
}

// SetInLogServer comes before Init, because Init picks the kind of log. The empty list of names
// shows that the manager was not asked for one.
TEST_F(LogServerClient, InsideTheLogServerTheLogStaysLocal) {
    std::string folder = platform::MachineRoot() + "/in-server/logs/";
    logtest::SetDword(kLoggingKeyPath, L"LogByServer", 1);
    logtest::SetDword(kLoggingKeyPath, L"DumpToLog", 1);
    logtest::SetString(kLoggingKeyPath, L"DebugLogsPath", logtest::W(folder));
    stdex::singleton<LogSettings>::Instance().SetInLogServer();
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    logger.Init(GetDefaultLogFileName());
    EXPECT_TRUE(std::dynamic_pointer_cast<SimpleLog>(logger.Log()) != nullptr);
    EXPECT_TRUE(manager.names.empty());
    EXPECT_TRUE(std::filesystem::is_directory(folder));
}

} // namespace
