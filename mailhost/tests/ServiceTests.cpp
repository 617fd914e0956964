// MailHost as a service of the machine's service manager: installation, the start
// sequence and its event, the ordered stop, a failing start sequence, and lookups
// from another process (which start the service when it does not run).
#include "mailhost/tests/HostTestSupport.h"

#include "platform/service/Service.h"
#include "scanbridge/engineclient/base_client.h"
#include "standins/engine/tests/EngineProcess.h"
#include "testsupport/ServiceManagerFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

// Drives the installed MailHost from outside through shell commands and judges it by what it
// leaves behind: service state, log lines, registry values, event log entries and dump files. The
// fixture prepares the machine and a running engine; a test then adds startup entries if it needs
// them, installs the service and usually starts it through the mailhost_testpeer process. Startup
// entries go in before the start, because the start sequence walks them. Service and test are
// separate processes, so effects that may come late are polled for, while checks on order read the
// log once.
extern char** environ;

using namespace hosttest;

namespace {

// The quotes are part of the text: the name holds spaces and is pasted into shell commands, where
// it must stay one argument.
const char* kService = "\"Kyrix Strata Suite\"";

class MailHostService : public testsupport::ServiceManagerFixture {
protected:
    // The base fixture comes first because the installation and the engine both work on the
    // machine it sets up. TearDown goes the other way round, stopping the engine while that
    // machine is still there.
    void SetUp() override {
        testsupport::ServiceManagerFixture::SetUp();
        std::string out;
        ASSERT_TRUE(InstallWithDoubles(&out)) << out;
        StartEngine();
    }
    void TearDown() override {
        StopEngine();
        testsupport::ServiceManagerFixture::TearDown();
    }
    // The update watcher asks the engine once inside the start sequence; with no
    // engine the client would wait out its whole time limit first.
    void StartEngine() {
        std::string why;
        ASSERT_TRUE(engine.Start(&why)) << why;
    }
    void StopEngine() { engine.Stop(); }
    void Install() {
        std::string out;
        ASSERT_EQ(0, Run(testsupport::BinPath("MailHost") + " -Service", &out)) << out;
    }
    // The command goes through a shell, which expands $PATH and finds the programs of BinDir
    // first. In a line such as "mkdir ... && cp ..." the PATH prefix covers only the first command
    // and the redirection only the last. With stderr merged in, a test that parses the output sees
    // error text too.
    int Run(const std::string& command, std::string* out = nullptr) {
        std::string path = "PATH=" + testsupport::BinDir() + ":$PATH ";
        return testsupport::RunCommand(path + command + " 2>&1", out);
    }
    std::string Query() {
        std::string out;
        Run(std::string("sc query ") + kService, &out);
        return out;
    }
    // The limit of 60000 is handed to sc itself. False covers a timeout as well as a failed
    // command, which is why callers print Query() beside it.
    bool WaitState(const char* state) {
        std::string out;
        return Run(std::string("sc wait ") + kService + " " + state + " 60000", &out) == 0;
    }
    std::string Log() { return ReadFile(platform::MachineRoot() + "/logs/MailHost.log"); }
    // Polls, because the service writes its log from another process. Use it before ExpectInOrder,
    // which does not wait.
    bool LogHas(const std::string& text) {
        return WaitFor([&] { return Log().find(text) != std::string::npos; });
    }
    // The positions of the lines in the log, each after the one before.
    void ExpectInOrder(const std::vector<std::string>& lines) {
        std::string log = Log();
        size_t at = 0;
        for (const std::string& line : lines) {
            size_t found = log.find(line, at);
            EXPECT_NE(std::string::npos, found) << "missing or out of order: " << line;
            if (found != std::string::npos)
                at = found + line.size();
        }
    }
    enginetest::EngineProcess engine;
};

TEST_F(MailHostService, StartsTheStartupListAndStopsInOrder) {
    AddStartup(L"first", kShared, L"Startup App");
    AddStartup(L"second", kNotShared, L"Other App");
    Install();
    std::string out;
    // The peer creates the start event before it calls sc start, so the signal cannot be missed.
    // It exits with 0 once signalled, 2 if sc fails and 3 when the time limit, 60000 ms by
    // default, runs out.
    ASSERT_EQ(0, Run(testsupport::BinPath("mailhost_testpeer") + " start-and-wait", &out)) << out;
    EXPECT_NE(std::string::npos, Query().find("RUNNING"));
    ExpectInOrder({"*************************** Log started ***************************", "MTA initialized",
                   "Before while...", "In while. CLSID = {5D8E1C2B-0A3F-4B6C-8D9E-7F1A2B3C4D5E}",
                   "In while. CLSID = {6E9F2D3C-1B4A-4C7D-9E0F-8A2B3C4D5E6F}", "After while...",
                   "Maintainer...", "ThreadPool...", "HMConnector...", "ComponentsHost..."});

    ASSERT_EQ(0, Run(std::string("sc stop ") + kService, &out)) << out;
    ASSERT_TRUE(WaitState("STOPPED")) << Query();
    // The state comes from the service manager and the line from the log, so seeing STOPPED in one
    // does not prove the other is written yet.
    ASSERT_TRUE(LogHas("Reporting status: STOPPED"));
    // No watchdog runs: nothing is waited for.
    EXPECT_EQ(std::string::npos, Log().find("Wait for WatchDog..."));
    ExpectInOrder({"dwOpcode: 1", "Wait for InitThread...", "Wait for InitThread finished", "Shutting down",
                   "ThreadPool...", "HMConnector...", "ComponentsHost...", "UpdaterWatcher...",
                   "Maintainer...", "Trying to shutdown: {5D8E1C2B-0A3F-4B6C-8D9E-7F1A2B3C4D5E}",
                   "Shutdown for {7E6B2FF8-E0E5-497c-88B2-85EABE54DC91} is not required.", "Host...",
                   "MTA uninitialized", "Exiting Run", "Run exited"});
    // The component that is not shared was not kept, so it is not shut down.
    EXPECT_EQ(std::string::npos, Log().find("Trying to shutdown: {6E9F2D3C"));
}

TEST_F(MailHostService, ProductInfoFromAnotherProcessAfterTheStart) {
    Install();
    std::string out;
    ASSERT_EQ(0, Run(testsupport::BinPath("mailhost_testpeer") + " start-and-wait", &out)) << out;
    int rc = Run(testsupport::BinPath("mailhost_testpeer") + " productinfo", &out);
    // These are the COM codes for a class that is not registered and for a server that failed to
    // start. The peer prints them in its failure line, so this test has to come before the check
    // of rc.
    if (out.find("0x80040154") != std::string::npos || out.find("0x80080005") != std::string::npos)
        GTEST_SKIP() << "no cross-process activation in this build: " << out;
    ASSERT_EQ(0, rc) << out;
    // The watcher's first check inside the start asked the running engine.
    std::vector<std::string> names;
    // Takes the name in front of ": " from each line; the peer flattens line breaks inside values,
    // so one pair is one line. With "Build: 7\nOS: x\n" the first pass ends at 8, stores "Build"
    // and moves to 9; the second ends at 14, stores "OS" and moves to 15, the size, which ends the
    // loop. A last line without a line break is taken whole.
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        names.push_back(line.substr(0, line.find(": ")));
        at = end == std::string::npos ? out.size() : end + 1;
    }
    for (const char* name : {"Bases info", "Bases updated", "Build", "OS", "ScanClient", "ScanEngine",
                             "Virus records", "MailHost"})
        EXPECT_NE(names.end(), std::find(names.begin(), names.end(), name)) << name << "\n" << out;
    // The peer prints its map in iteration order. A stray line, for example from stderr, would
    // count as a name here and could break the order.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << out;
    // Having the name is not enough: neither an empty value nor an all-zero version counts as an
    // answer from the engine.
    EXPECT_EQ(std::string::npos, out.find("ScanEngine: \n")) << out;
    EXPECT_EQ(std::string::npos, out.find("ScanEngine: 0.0.0.0")) << out;
    // The same information went to the watcher's own log.
    std::string watcherLog = platform::MachineRoot() + "/logs/UpdaterWatcher.log";
    EXPECT_TRUE(WaitFor([&] { return ReadFile(watcherLog).find("ScanEngine: ") != std::string::npos; }))
        << ReadFile(watcherLog);
    Run(std::string("sc stop ") + kService, &out);
    EXPECT_TRUE(WaitState("STOPPED"));
}

TEST_F(MailHostService, StopWaitsForTheWatchdog) {
    Install();
    std::string out;
    ASSERT_EQ(0, Run(testsupport::BinPath("mailhost_testpeer") + " start-and-wait", &out)) << out;
    std::string ready = platform::MachineRoot() + "/watchdog-ready";
    // Runs in the background, so the call returns while the peer waits up to 60 seconds for the
    // stop event. It then sets the continue event and holds both events for another 3 seconds.
    testsupport::RunCommand(
        testsupport::BinPath("mailhost_testpeer") + " watchdog " + ready + " >/dev/null 2>&1 &", &out);
    // The peer writes this file after creating both events. Stopping the service earlier could
    // find no watchdog, and then the wait checked below would not happen.
    ASSERT_TRUE(WaitFor([&] { return testsupport::RunCommand("test -e " + ready) == 0; }));
    ASSERT_EQ(0, Run(std::string("sc stop ") + kService, &out)) << out;
    ASSERT_TRUE(WaitState("STOPPED")) << Query();
    ASSERT_TRUE(LogHas("Reporting status: STOPPED"));
    ExpectInOrder({"Wait for InitThread finished", "Wait for WatchDog...", "Wait for WatchDog finished",
                   "Shutting down", "Host..."});
}

TEST_F(MailHostService, InstallationWritesTheLaunchPermission) {
    Install();
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExW(HKEY_CLASSES_ROOT, L"AppID\\{6541EC57-978D-41B3-97BA-28C6E1A20F61}", 0, KEY_READ,
                            &key));
    for (const wchar_t* name : {L"LaunchPermission", L"AccessPermission"}) {
        // Passing no buffer asks just for type and size. Both are reset for each name, so one
        // value's result cannot stand in for the other's.
        DWORD type = 0, size = 0;
        EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, name, nullptr, &type, nullptr, &size));
        EXPECT_EQ(DWORD(REG_BINARY), type);
        EXPECT_GT(size, 20u);
    }
    // The size is in bytes, not characters. The zeroed buffer keeps a shorter value terminated
    // even if it was stored without its final null.
    wchar_t service[64] = {0};
    DWORD size = sizeof service, type = 0;
    // LocalService is what makes COM start this AppID through the service manager;
    // LookupFromAnotherProcessStartsTheService relies on that route.
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, L"LocalService", nullptr, &type,
                                              reinterpret_cast<LPBYTE>(service), &size));
    EXPECT_EQ(std::wstring(L"Kyrix Strata Suite"), service);
    RegCloseKey(key);
}

TEST_F(MailHostService, FailedStartSequenceStopsTheServiceWithItsError) {
    AddStartup(L"broken", L"{00000000-1111-2222-3333-444444444444}", L"App");
    Install();
    std::string out;
    // The start event is never signalled.
    EXPECT_EQ(3, Run(testsupport::BinPath("mailhost_testpeer") + " start-and-wait 2000", &out)) << out;
    ASSERT_TRUE(WaitState("STOPPED")) << Query();
    std::string query = Query();
    EXPECT_EQ(std::string::npos, query.find("WIN32_EXIT_CODE    : 0 ")) << query;
    // -2147024809 is 0x80070057, invalid argument, read as a signed 32-bit number: 2147942487 -
    // 4294967296. The log prints the decimal form and the event log the hexadecimal one.
    EXPECT_TRUE(LogHas("Error in CKRXExchServiceModule::InitComponents: -2147024809"));
    EXPECT_TRUE(LogHas("Start sequence failed: -2147024809"));
    // Every stop step ran, harmlessly for the parts that never started.
    ExpectInOrder({"Start sequence failed", "ThreadPool...", "Maintainer...", "Host..."});
    Run("eventlog show --source \"Kyrix Strata Suite\"", &out);
    EXPECT_NE(std::string::npos, out.find("Start sequence failed: 0x80070057")) << out;
}

TEST_F(MailHostService, LookupFromAnotherProcessStartsTheService) {
    Install();
    std::string out;
    // MailHost does not run: the lookup starts it through the service manager.
    int rc = Run(
        testsupport::BinPath("mailhost_testpeer") + " lookup {7E6B2FF8-E0E5-497c-88B2-85EABE54DC91} 2", &out);
    if (out.find("0x80040154") != std::string::npos || out.find("0x80080005") != std::string::npos)
        GTEST_SKIP() << "no cross-process activation in this build: " << out;
    ASSERT_EQ(0, rc) << out;
    EXPECT_NE(std::string::npos, out.find("lookup 0: hr=0x00000000 CallPeriod=3600000")) << out;
    EXPECT_NE(std::string::npos, out.find("lookup 1: hr=0x00000000 CallPeriod=3600000")) << out;
    // Shows that the lookups were served by a started service, since this test never calls
    // start-and-wait.
    EXPECT_NE(std::string::npos, Query().find("RUNNING"));
    // Reloading the shared settings instance from outside reaches the host.
    ASSERT_EQ(
        0, Run(testsupport::BinPath("mailhost_testpeer") + " reload {7E6B2FF8-E0E5-497c-88B2-85EABE54DC91}",
               &out))
        << out;
    EXPECT_TRUE(LogHas("Component is founded."));
    Run(std::string("sc stop ") + kService, &out);
    EXPECT_TRUE(WaitState("STOPPED"));
}

TEST_F(MailHostService, SharedAndNotSharedComponentsFromAnotherProcess) {
    Install();
    struct Case {
        const wchar_t* id;
        const char* twice;
        const char* reloaded;
    } cases[] = {{kShared, "same", "different"}, {kNotShared, "different", "different"}};
    // The peer compares IUnknown pointers, the COM rule for identity, and "after reload" sets the
    // third object against the first. It holds all its references meanwhile, so a new object
    // cannot reuse a dropped one's address.
    for (const Case& c : cases) {
        std::string out;
        int rc = Run(testsupport::BinPath("mailhost_testpeer") + " identity " + platform::ToUtf8(c.id), &out);
        if (out.find("0x80040154") != std::string::npos || out.find("0x80080005") != std::string::npos)
            GTEST_SKIP() << "no cross-process activation in this build: " << out;
        ASSERT_EQ(0, rc) << out;
        EXPECT_NE(std::string::npos, out.find(std::string("first and second: ") + c.twice)) << out;
        EXPECT_NE(std::string::npos, out.find(std::string("after reload: ") + c.reloaded)) << out;
    }
    // Checked before the stop, which logs the same line for a shared component it still keeps;
    // here the reload has to be the cause.
    EXPECT_TRUE(LogHas("Trying to shutdown: {5D8E1C2B-0A3F-4B6C-8D9E-7F1A2B3C4D5E}"));
    std::string out;
    Run(std::string("sc stop ") + kService, &out);
    EXPECT_TRUE(WaitState("STOPPED"));
}

TEST_F(MailHostService, CrashInAComponentLeavesADumpAndTheServiceStops) {
    // A copy of the program in a folder of this test, so its dumps land there.
    std::string folder = platform::MachineRoot() + "/inst/";
    std::string out;
    ASSERT_EQ(0,
              Run("mkdir -p " + folder + " && cp " + testsupport::BinPath("MailHost") + " " + folder, &out))
        << out;
    AddStartup(L"crashing", kNotShared, L"crash");
    // Installed from the copy directly, because Install() would run the program in BinDir. The
    // exit code of the start below is not checked, as the crash falls inside the start sequence.
    ASSERT_EQ(0, Run(folder + "MailHost -Service", &out)) << out;
    Run(testsupport::BinPath("mailhost_testpeer") + " start-and-wait 2000", &out);
    ASSERT_TRUE(WaitState("STOPPED")) << Query();
    EXPECT_TRUE(WaitFor([&] { return Run("ls " + folder + "Dumps/KRXE*.dmp", &out) == 0; })) << out;
}

TEST_F(MailHostService, CrashDumpIsWrittenByTheExternalDumperWhenTheDebugSettingsNameIt) {
    std::string folder = platform::MachineRoot() + "/inst/";
    std::string out;
    ASSERT_EQ(0, Run("mkdir -p " + folder + " && cp " + testsupport::BinPath("MailHost") + " " +
                         testsupport::BinPath("CrashSnap") + " " + folder,
                     &out))
        << out;
    // The first quote in the value closes the program name and has no partner, so the value is not
    // a complete command by itself. CrashSnap was copied beside MailHost above.
    SetString(L"SOFTWARE\\Norvane\\Strata Suite\\Debug", L"UserDump", L"CrashSnap\" %u \"%s\" -m %d -e %p -t %u");
    AddStartup(L"crashing", kNotShared, L"crash");
    ASSERT_EQ(0, Run(folder + "MailHost -Service", &out)) << out;
    Run(testsupport::BinPath("mailhost_testpeer") + " start-and-wait 2000", &out);
    ASSERT_TRUE(WaitState("STOPPED")) << Query();
    std::string dump;
    ASSERT_TRUE(WaitFor([&] { return Run("ls " + folder + "Dumps/KRXE*.dmp", &dump) == 0; })) << dump;
    // Cuts the line break that ls adds, which would otherwise split the gdb command in two. For
    // "a.dmp\n" the last kept index is 4, so erasing starts at 5.
    dump.erase(dump.find_last_not_of("\r\n") + 1);
    // The crashing thread comes first, with the registers of the fault.
    Run("gdb -batch -nx -ex 'info threads' -ex bt " + folder + "MailHost " + dump + " 2>&1", &out);
    EXPECT_NE(std::string::npos, out.find("Initialize")) << out;
    EXPECT_NE(std::string::npos, out.find("* 1 ")) << out;
}

} // namespace
