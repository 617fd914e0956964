#include "logs/logserver/watchdog/WatchDog.h"

#include "Common/Helpers/NamedObjects.h"
#include "Common/LogSettings.h"
#include "platform/base/LastError.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/base/Time.h"
#include "platform/eventlog/EventLog.h"
#include "platform/kernel/Process.h"
#include "platform/kernel/Sync.h"
#include "platform/kernel/Thread.h"
#include "platform/registry/Registry.h"
#include "platform/service/Service.h"
#include "testsupport/ServiceManagerFixture.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

// Must name the same key as the constant in the watchdog's source, which is local to that file.
const wchar_t kWatchDogKey[] = L"SOFTWARE\\Norvane\\Strata Suite\\WatchDog";

// Long enough for any sane machine; never reached when things work.
constexpr int kPatienceMs = 120000;

// Polls every 20 ms, up to 6000 times, then looks once more so that a change during the last sleep
// still counts. The condition runs many times and therefore must not use up what it observes.
bool WaitUntil(const std::function<bool()>& condition) {
    for (int waited = 0; waited < kPatienceMs; waited += 20) {
        if (condition())
            return true;
        Sleep(20);
    }
    return condition();
}

// A missing file gives an empty string, so a test can poll the log before the watchdog has created
// it. Binary mode keeps the "\r\n" that the order checks look for.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The type parameter lets a test store the same four bytes as something other than a DWORD. A
// failed ASSERT leaves this helper but not the test that called it.
void SetDword(const wchar_t* keyPath, const wchar_t* name, DWORD value, DWORD type = REG_DWORD) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0,
                              KEY_ALL_ACCESS | LogSettings::RegistryView(), nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(&value), sizeof(value)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

void SetString(const wchar_t* keyPath, const wchar_t* name, const std::wstring& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0,
                              KEY_ALL_ACCESS | LogSettings::RegistryView(), nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The registry size is in bytes and includes the terminating null, hence the + 1 before
    // multiplying.
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             DWORD((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

DWORD ReadDword(const wchar_t* keyPath, const wchar_t* name, DWORD* type) {
    HKEY key = nullptr;
    // A marker for "not read": a missing key or value returns 0xDEAD and cannot pass for a request
    // that was cleared to 0.
    DWORD value = 0xDEAD, size = sizeof(value);
    *type = REG_NONE;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ | LogSettings::RegistryView(), &key) !=
        ERROR_SUCCESS)
        return value;
    RegQueryValueExW(key, name, nullptr, type, reinterpret_cast<LPBYTE>(&value), &size);
    RegCloseKey(key);
    return value;
}

// Moves on by one character after a hit, so overlapping matches count as well: "--" occurs twice
// in "---".
size_t Count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++n;
    return n;
}

// A zero timeout looks without waiting. It suits the gate and the continue event, which stay
// signalled; on an auto-reset event the look itself would consume the signal. An event that does
// not exist also gives false.
bool IsSignalled(LPCWSTR name) {
    HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, name);
    if (!h)
        return false;
    bool set = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    CloseHandle(h);
    return set;
}

// ---------------------------------------------------------------- memory limit

struct Period {
    // One call of Decide with its expected outcome. limitAfter is the limit in force afterwards,
    // so it shows 500 when the learned limit is back at 0.
    DWORD usageMb, maxMemMb, force;
    bool restart, forced;
    const wchar_t* text; // expected warning, null for none
    DWORD limitAfter;
};

// The periods of a case run in order on one CMemoryLimit, so a row's result depends on the rows
// before it.
struct LimitCase {
    const char* name;
    std::vector<Period> periods;
};

// Traces the limit through its states. With a bound of 1000, usage 520 gives 520 * 3 / 2 = 780;
// 700 stays below that; 800 would give 1200 and is capped at 1000; 1001 restarts again with the
// limit still at 1000. With a bound of 300, usage 400 passes because the default of 500 still
// applies, while after the first restart 301 is already too much.
TEST(MemoryLimit, DecisionsOverSuccessivePeriods) {
    const wchar_t* optimize = CMemoryLimit::kOptimizeText;
    const wchar_t* insufficient = CMemoryLimit::kInsufficientText;
    const LimitCase cases[] = {
        {"watch off: no memory restarts, a request still restarts",
         {{5000, 0, 0, false, false, nullptr, 500}, {5000, 0, 1, true, true, nullptr, 500}}},
        {"limit raised by half the usage, then capped at the upper bound",
         {{520, 1000, 0, true, false, optimize, 780},
          {700, 1000, 0, false, false, nullptr, 780},
          {800, 1000, 0, true, false, insufficient, 1000},
          {1001, 1000, 0, true, false, insufficient, 1000}}},
        {"a bound below the default acts only once the default is passed",
         {{400, 300, 0, false, false, nullptr, 500},
          {520, 300, 0, true, false, insufficient, 300},
          {301, 300, 0, true, false, insufficient, 300},
          {300, 300, 0, false, false, nullptr, 300}}},
        {"a forced restart returns to the default",
         {{520, 1000, 0, true, false, optimize, 780}, {100, 1000, 2, true, true, nullptr, 500}}},
        {"usage at the limit is no restart", {{500, 1000, 0, false, false, nullptr, 500}}},
        {"huge usage does not overflow the raised limit",
         {{0xFFFFFFFFu, 0xFFFFFFFEu, 0, true, false, insufficient, 0xFFFFFFFEu}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each case, so no learned limit carries over from the previous one.
        CMemoryLimit limit;
        for (size_t i = 0; i < c.periods.size(); ++i) {
            const Period& p = c.periods[i];
            SCOPED_TRACE("period " + std::to_string(i));
            CMemoryLimit::Check check = limit.Decide(p.usageMb, p.maxMemMb, p.force);
            EXPECT_EQ(check.restart, p.restart);
            EXPECT_EQ(check.forced, p.forced);
            // Compares addresses, not characters. That works because Decide hands out the class's
            // own constants, and it covers the null case too.
            EXPECT_EQ(check.overloadText, p.text);
            EXPECT_EQ(limit.Limit(), p.limitAfter);
        }
    }
}

// Spelled out character for character, leading space included, so a change to either constant
// shows up here.
TEST(MemoryLimit, WarningTextsAreTheSystemsOwn) {
    EXPECT_STREQ(CMemoryLimit::kOptimizeText,
                 L" Kyrix Strata Suite is overloaded. Trying to optimize memory usage");
    EXPECT_STREQ(
        CMemoryLimit::kInsufficientText,
        L" Kyrix Strata Suite is overloaded: upper memory bound insufficient for curent performance. Try "
        L"to increase registry value HKLM\\SOFTWARE\\Norvane\\Strata Suite\\WatchDog\\KSMaxMem");
}

// ---------------------------------------------------------------- process lookup

TEST(ProcessLookup, WholeImageNameMatchesWithoutCase) {
    // The test process itself is the one program certain to be running, so its own image name is
    // looked up.
    WCHAR own[MAX_PATH] = {};
    ASSERT_GT(GetModuleBaseNameW(GetCurrentProcess(), nullptr, own, MAX_PATH), 0u);
    std::wstring name = own, upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::towupper);
    auto has = [](const std::vector<DWORD>& ids) {
        return std::find(ids.begin(), ids.end(), GetCurrentProcessId()) != ids.end();
    };
    EXPECT_TRUE(has(CWatchDog::FindProcessIds(name)));
    EXPECT_TRUE(has(CWatchDog::FindProcessIds(upper)));
    // Checks both directions: a name one character shorter and one with a suffix must each miss
    // the running process.
    EXPECT_FALSE(has(CWatchDog::FindProcessIds(name.substr(0, name.size() - 1))))
        << "a prefix is another program";
    EXPECT_FALSE(has(CWatchDog::FindProcessIds(name + L".old")));
}

// ---------------------------------------------------------------- handshake

// A watchdog of a service that does not exist: only the handshake acts.
class Handshake : public ::testing::Test {
protected:
    // The registry values are written before WatchDogStart, which loads the logging parameters.
    // Neither the service name nor the process name exists, so both lookups in FindMainProcess
    // come back empty and each memory period ends early.
    void SetUp() override {
        logs_ = platform::MachineRoot() + "/logs";
        mkdir(logs_.c_str(), 0755);
        SetString(kLoggingKeyPath, L"DebugLogsPath", platform::FromUtf8(logs_));
        SetDword(kLoggingKeyPath, L"DumpToLog", 3);
        dog_ = std::make_unique<CWatchDog>();
        dog_->Settings().serviceName = L"No Such Service";
        dog_->Settings().processName = L"no-such-program.exe";
        dog_->Settings().sleepAfterPeriodMs = 10;
    }
    // Destroying the watchdog joins its threads, so none of them still runs when the next test
    // sets up its own.
    void TearDown() override { dog_.reset(); }

    std::string Log() { return ReadFile(logs_ + "/WatchDog.log"); }
    // Sets an event the way another process would, by name. False means that no such event exists.
    static BOOL Signal(LPCWSTR name) {
        HANDLE h = OpenEventW(EVENT_ALL_ACCESS, FALSE, name);
        BOOL ok = h ? SetEvent(h) : FALSE;
        if (h)
            CloseHandle(h);
        return ok;
    }

    std::string logs_;
    std::unique_ptr<CWatchDog> dog_;
};

// Plays the main service and one store item through two full rounds. The second round shows that
// the gate, the continue event and the auto-reset signals are all usable again after the first.
TEST_F(Handshake, StopWaitsForJobsThenContinuesAndStartOpensTheGate) {
    dog_->WatchDogStart(50);
    EXPECT_TRUE(IsSignalled(KRXNamedObjects::kRestartGate)) << "open from the start";
    EXPECT_FALSE(IsSignalled(KRXNamedObjects::kContinueEvent));
    // Opened before the first stop signal: the continue event is only pulsed, so the test has to
    // be ready to wait on it when the drain ends.
    HANDLE cont = OpenEventW(SYNCHRONIZE, FALSE, KRXNamedObjects::kContinueEvent);
    ASSERT_NE(cont, nullptr);

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        {
            // Held for the inner block. Its release at the closing brace is what lets the drain go
            // on, as long as the checks inside finish within the store marker's default limit of
            // 10 s.
            CNamedSemaphoreLock job(KRXNamedObjects::kStoreItemMarker); // one store item in flight
            ASSERT_TRUE(Signal(KRXNamedObjects::kMainServiceStopEvent));
            ASSERT_TRUE(WaitUntil([] { return !IsSignalled(KRXNamedObjects::kRestartGate); }));
            // In round two the log already holds a "Store wait... " from round one, so the number
            // of OnStop headings is checked as well.
            ASSERT_TRUE(WaitUntil([&] {
                return Log().find("Store wait... ") != std::string::npos &&
                       Count(Log(), "**** OnStop ****") == size_t(round);
            }));
            // The drain waits for the item: the main service is not let go yet.
            EXPECT_EQ(WaitForSingleObject(cont, 0), WAIT_TIMEOUT);
        }
        EXPECT_EQ(WaitForSingleObject(cont, kPatienceMs), WAIT_OBJECT_0) << "continue once the item ended";
        EXPECT_FALSE(IsSignalled(KRXNamedObjects::kRestartGate)) << "closed until the main service started";
        // The gate does not open by itself after the drain; it takes the start signal to run
        // OnStart.
        ASSERT_TRUE(Signal(KRXNamedObjects::kMainServiceStartEvent));
        ASSERT_TRUE(WaitUntil([] { return IsSignalled(KRXNamedObjects::kRestartGate); }));
        ASSERT_TRUE(WaitUntil(
            [&] { return Log().find("Number of restarts:" + std::to_string(round)) != std::string::npos; }));
    }
    // Joins the control thread first, so the log is complete and no longer growing when it is
    // read.
    dog_->WatchDogStop();
    std::string log = Log();
    // Each text is searched from just after the start of the previous hit, so the repeated
    // headings must be found again further on. Lines in between are allowed; what counts is the
    // order.
    const char* order[] = {"**** OnStop ****",         "Stop check item process... Ok",
                           "Store wait... Ok",         "IIS wait... Ok",
                           "FooterSink wait... Ok",    "ThreadPool wait... Ok",
                           "-------------------\r\n",  "**** OnStart ****",
                           "Number of restarts:1\r\n", "**** OnStop ****",
                           "**** OnStart ****",        "Number of restarts:2\r\n"};
    size_t at = 0;
    for (const char* line : order) {
        size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << log;
        at = found + 1;
    }
    CloseHandle(cont);
}

// The reverse of the previous test: all four markers are held throughout, and the continue event
// must come all the same once the limits of 100 ms each have run out.
TEST_F(Handshake, MarkerLimitsEndTheDrainWhileJobsStillRun) {
    for (DWORD& limit : dog_->Settings().markerLimitsMs)
        limit = 100;
    dog_->WatchDogStart(50);
    HANDLE cont = OpenEventW(SYNCHRONIZE, FALSE, KRXNamedObjects::kContinueEvent);
    ASSERT_NE(cont, nullptr);
    // These live to the end of the test body, well past the continue signal, so the drain cannot
    // have ended because a job finished.
    CNamedSemaphoreLock store(KRXNamedObjects::kStoreItemMarker),
        submission(KRXNamedObjects::kSubmissionMarker), footer(KRXNamedObjects::kFooterMarker),
        pool(KRXNamedObjects::kThreadPoolMarker);
    ASSERT_TRUE(Signal(KRXNamedObjects::kMainServiceStopEvent));
    EXPECT_EQ(WaitForSingleObject(cont, kPatienceMs), WAIT_OBJECT_0);
    ASSERT_TRUE(WaitUntil([&] { return Log().find("ThreadPool wait... Ok") != std::string::npos; }));
}

// Destroys the watchdog during a drain. Whoever still waits on the gate or the continue event must
// be let through, even though no start signal ever comes.
TEST_F(Handshake, KeepersEndReleasesEveryWaiter) {
    dog_->WatchDogStart(50);
    // The test's own handles keep both events alive after the watchdog has closed its handles, so
    // their final state can still be read.
    HANDLE gate = OpenEventW(SYNCHRONIZE, FALSE, KRXNamedObjects::kRestartGate);
    HANDLE cont = OpenEventW(SYNCHRONIZE, FALSE, KRXNamedObjects::kContinueEvent);
    ASSERT_TRUE(gate && cont);
    // The thread pool marker is the last one drained and has the longest default limit, 39 s,
    // which leaves time to begin the destruction while the drain is still held up.
    auto job = std::make_unique<CNamedSemaphoreLock>(KRXNamedObjects::kThreadPoolMarker);
    ASSERT_TRUE(Signal(KRXNamedObjects::kMainServiceStopEvent));
    ASSERT_TRUE(WaitUntil([&] { return WaitForSingleObject(gate, 0) == WAIT_TIMEOUT; }));
    // Keeper's end waits for the drain in progress; once the job ends every waiter is free.
    std::thread ender([&] { dog_.reset(); });
    job.reset();
    ender.join();
    // Zero timeouts suffice: the destructor has returned, and both events must have been left
    // signalled, not merely pulsed.
    EXPECT_EQ(WaitForSingleObject(gate, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(cont, 0), WAIT_OBJECT_0);
    CloseHandle(gate);
    CloseHandle(cont);
}

// A named event exists only while somebody holds a handle to it. A failed open therefore tells a
// stopping service that no watchdog is there to answer.
TEST_F(Handshake, WithoutAWatchdogThereIsNothingToSignal) {
    EXPECT_FALSE(Signal(KRXNamedObjects::kMainServiceStopEvent));
    dog_->WatchDogStart(50);
    EXPECT_TRUE(Signal(KRXNamedObjects::kMainServiceStartEvent));
    dog_.reset();
    EXPECT_FALSE(Signal(KRXNamedObjects::kMainServiceStopEvent)) << "the events end with the watchdog";
}

// ---------------------------------------------------------------- restarts of the service

// The stand-in main service installed under the main service's name in this test's
// own service manager, and a watchdog with short waits.
class Restarts : public testsupport::ServiceManagerFixture {
protected:
    void SetUp() override {
        ServiceManagerFixture::SetUp();
        logs_ = platform::MachineRoot() + "/logs";
        mkdir(logs_.c_str(), 0755);
        SetString(kLoggingKeyPath, L"DebugLogsPath", platform::FromUtf8(logs_));
        SetDword(kLoggingKeyPath, L"DumpToLog", 3);
        // Turns memory restarts off, so that a test gets one only by raising the bound or by
        // asking through KSForceRestart.
        SetDword(kWatchDogKey, L"KSMaxMem", 0);
        WatchDogSettings& s = settings_;
        s.processName = L"watchdog_peer.exe";
        s.sleepAfterPeriodMs = 10;
        s.serviceCheckIntervalMs = 50;
        // 2400 checks of 50 ms come to 120 s, the same as kPatienceMs, so a slow machine does not
        // make the watchdog give up sooner than the test.
        s.serviceChecks = 2400;
        s.stopRetryMs = 50;
        s.exitPollMs = 20;
        s.exitSettleMs = 0;
        s.afterStartMs = 0;
    }
    // The watchdog goes first, or it could start the service again while it is being stopped here.
    // The base class comes last because the service manager has to be there until the service has
    // stopped and its handles are closed.
    void TearDown() override {
        dog_.reset();
        if (service_) {
            SERVICE_STATUS st{};
            ControlService(service_, SERVICE_CONTROL_STOP, &st);
            WaitUntil(
                [&] { return QueryServiceStatus(service_, &st) && st.dwCurrentState == SERVICE_STOPPED; });
            CloseServiceHandle(service_);
        }
        if (scm_)
            CloseServiceHandle(scm_);
        ServiceManagerFixture::TearDown();
    }

    void InstallAndStart(const std::string& options = "") {
        scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(scm_, nullptr);
        // The path is quoted because it may contain spaces; the options follow outside the quotes
        // as separate arguments.
        std::wstring binary = L"\"" + platform::FromUtf8(testsupport::BinPath("watchdog_peer")) + L"\" " +
                              platform::FromUtf8(options);
        service_ = CreateServiceW(scm_, L"Kyrix Strata Suite", L"Kyrix Strata Suite", SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                  binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(service_, nullptr) << GetLastError();
        ASSERT_TRUE(StartServiceW(service_, 0, nullptr)) << GetLastError();
        ASSERT_TRUE(WaitUntil([&] { return Starts() == 1; }));
    }

    std::string Log() { return ReadFile(logs_ + "/WatchDog.log"); }
    std::string PeerNotes() { return ReadFile(platform::MachineRoot() + "/peer/watchdog_peer.txt"); }
    // Counts from the last time the notes file was removed, so after a removal the first restart
    // gives 1.
    size_t Starts() { return Count(PeerNotes(), "started "); }
    // Waits until the watchdog has restarted the service once and seen it start again.
    bool WaitForOneRestart() {
        return WaitUntil([&] {
            return Starts() >= 1 && Log().find("Number of restarts:1") != std::string::npos &&
                   Log().find(std::string(34, '-')) != std::string::npos;
        });
    }

    // A watchdog stopped in the middle of a restart may leave the service stopped.
    void EnsureRunning() {
        SERVICE_STATUS st{};
        // Waits out the start-pending and stop-pending states first, since the service accepts a
        // start only once it is really stopped.
        ASSERT_TRUE(WaitUntil([&] {
            return QueryServiceStatus(service_, &st) &&
                   (st.dwCurrentState == SERVICE_RUNNING || st.dwCurrentState == SERVICE_STOPPED);
        }));
        if (st.dwCurrentState == SERVICE_STOPPED) {
            ASSERT_TRUE(StartServiceW(service_, 0, nullptr)) << GetLastError();
        }
        ASSERT_TRUE(WaitUntil(
            [&] { return QueryServiceStatus(service_, &st) && st.dwCurrentState == SERVICE_RUNNING; }));
    }

    // The shortened waits, copied into each new watchdog before it starts.
    WatchDogSettings settings_;
    std::string logs_;
    std::unique_ptr<CWatchDog> dog_;
    SC_HANDLE scm_ = nullptr;
    SC_HANDLE service_ = nullptr;
};

// report tells whether the memory report must appear in the log at this logging level.
struct ForceCase {
    const char* name;
    DWORD type, value;
    DWORD level;
    bool report;
};

// The three cases share one installed service, and each gets a new watchdog. They cover a value
// other than 1, a value that is not a DWORD, and the log levels on either side of 5.
TEST_F(Restarts, RequestRestartsTheServiceOnceAndIsCleared) {
    const ForceCase cases[] = {
        {"a DWORD 1, log level 5: memory report first", REG_DWORD, 1, 5, true},
        {"a DWORD 2 is cleared just the same, level 4: no report", REG_DWORD, 2, 4, false},
        {"four bytes of another type, level 6: no report", REG_BINARY, 1, 6, false},
    };
    InstallAndStart();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Log and notes are deleted so that the counts and searches below see this case alone.
        std::remove((logs_ + "/WatchDog.log").c_str());
        std::remove((platform::MachineRoot() + "/peer/watchdog_peer.txt").c_str());
        SetDword(kLoggingKeyPath, L"DumpToLog", c.level);
        // Written before the watchdog starts, so its first period already finds the request.
        SetDword(kWatchDogKey, L"KSForceRestart", c.value, c.type);
        dog_ = std::make_unique<CWatchDog>();
        dog_->Settings() = settings_;
        dog_->WatchDogStart(20);
        ASSERT_TRUE(WaitForOneRestart()) << Log() << PeerNotes();
        dog_->WatchDogStop();
        DWORD type = 0;
        // Decide restarts on any value other than 0, so a request left in place would bring a
        // restart every period.
        EXPECT_EQ(ReadDword(kWatchDogKey, L"KSForceRestart", &type), 0u) << "acted on once";
        std::string log = Log(), notes = PeerNotes();
        EXPECT_NE(notes.find("continued"), std::string::npos) << "the stopping service was let go";
        // "Process kill wait... " and "Kill - Ok" are two writes but one expected text, as the
        // first is written without a line break.
        const char* order[] = {"--------- Restart watchdog_peer.exe - Memory leak! ---------\r\n",
                               "Stop command wait... \r\n",
                               "Stop - Ok\r\n",
                               "Process kill wait... Kill - Ok\r\n",
                               "Start wait... \r\n",
                               "Start - Ok\r\n"};
        size_t at = 0;
        for (const char* line : order) {
            size_t found = log.find(line, at);
            ASSERT_NE(found, std::string::npos) << line << "\n" << log;
            at = found + 1;
        }
        EXPECT_NE(log.find("**** OnStop ****"), std::string::npos);
        size_t report = log.find("========= watchdog_peer.exe Memory usage report =========");
        EXPECT_EQ(report != std::string::npos, c.report) << log;
        if (c.report) {
            EXPECT_LT(report, log.find("--------- Restart"));
            // The limit shows the default of 500 because nothing has been learned, and the maximum
            // shows the 0 written in SetUp: the report does not depend on memory restarts being
            // on.
            EXPECT_NE(log.find("Current Limit Value: 500 Mb\r\nMaximum Limit Value: 0 Mb\r\n" +
                               std::string(52, '=')),
                      std::string::npos)
                << log;
            EXPECT_NE(log.find("Private Bytes: "), std::string::npos);
        }
        // Gone before EnsureRunning, so no further restart can interfere while the service is
        // brought back for the next case.
        dog_.reset();
        EnsureRunning();
    }
}

struct MemoryCase {
    const char* name;
    DWORD maxMemMb;
    const wchar_t* text;
};

// Both cases start from a limit of 1 MB. With a bound of 100000 the raised limit fits and the
// first text is due. With a bound of 2, usage of 2 MB already gives 2 * 3 / 2 = 3, over the bound,
// so the second text is due, and because the limit then stays at 2 restarts keep coming.
TEST_F(Restarts, UsageOverTheLimitRestartsAndWarns) {
    const MemoryCase cases[] = {
        {"room above: the limit grows", 100000, CMemoryLimit::kOptimizeText},
        {"bound too low for the usage", 2, CMemoryLimit::kInsufficientText},
    };
    InstallAndStart("--memory 16");
    const std::wstring source = L"Kyrix Strata Suite Attendant";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove((logs_ + "/WatchDog.log").c_str());
        std::remove((platform::MachineRoot() + "/peer/watchdog_peer.txt").c_str());
        // Cleared so that warnings from the previous case cannot satisfy this one.
        platform::eventlog::ClearLog(platform::eventlog::LogOfSource(source));
        SetDword(kWatchDogKey, L"KSMaxMem", c.maxMemMb);
        dog_ = std::make_unique<CWatchDog>();
        dog_->Settings() = settings_;
        dog_->Settings().defaultLimitMb = 1; // the stand-in uses far less than the real default
        dog_->WatchDogStart(20);
        // At this period restarts follow each other faster than the handshake can
        // answer; the first completed one is enough here.
        ASSERT_TRUE(WaitUntil([&] {
            return Starts() >= 1 && Log().find("Start - Ok\r\n" + std::string(34, '-')) != std::string::npos;
        })) << Log()
            << PeerNotes();
        dog_->WatchDogStop();
        dog_.reset();
        std::vector<platform::eventlog::EventRecord> warnings;
        // The log may hold records of other sources, so those of the watchdog's source are picked
        // out.
        for (const auto& r : platform::eventlog::ReadRecords(platform::eventlog::LogOfSource(source)))
            if (r.source == source)
                warnings.push_back(r);
        ASSERT_FALSE(warnings.empty());
        const auto& w = warnings.front();
        EXPECT_EQ(w.type, EVENTLOG_WARNING_TYPE);
        EXPECT_EQ(w.category, 0);
        EXPECT_EQ(w.eventId, 0u);
        ASSERT_EQ(w.strings.size(), 2u);
        // One side is a std::wstring, so this compares the characters, not addresses.
        EXPECT_EQ(w.strings[0], c.text);
        // rfind with position 0 is a test for "starts with". The amount itself varies from run to
        // run, so only the text on either side of it is checked.
        EXPECT_EQ(w.strings[1].rfind(L"current memory usage: ", 0), 0u) << platform::ToUtf8(w.strings[1]);
        EXPECT_EQ(w.strings[1].substr(w.strings[1].size() - 4), L" Mb.");
        SetDword(kWatchDogKey, L"KSMaxMem", 0);
        // WatchDogStop may have cut a restart short between stop and start, so the service is
        // brought back before the next case.
        EnsureRunning();
    }
}

TEST_F(Restarts, ServiceStopsWithoutWaitingWhenNoWatchdogRuns) {
    InstallAndStart();
    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &st));
    ASSERT_TRUE(
        WaitUntil([&] { return QueryServiceStatus(service_, &st) && st.dwCurrentState == SERVICE_STOPPED; }));
    EXPECT_NE(PeerNotes().find("no watchdog"), std::string::npos);
}

} // namespace
