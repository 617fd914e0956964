// Failure actions (a service whose process dies is started again after its delay) and
// the services a dying manager leaves, which the next manager brings back.
#include "platform/base/LastError.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/eventlog/EventLog.h"
#include "platform/registry/Registry.h"
#include "platform/service/ScmProtocol.h"
#include "platform/service/Service.h"
#include "testsupport/ServiceManagerFixture.h"
#include "testsupport/TestMachine.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Kills services and their manager with real signals and checks what is started again, when, and
// what is recorded. The fixture opens the manager, creates services that all run the same peer
// program, and keeps their handles until teardown. A typical test sets failure actions, starts a
// service, kills its process and then polls the reported status. The text the peer leaves in its
// notes shows which controls and starts really reached it. Fixed sleeps appear where a test must
// prove that nothing happens, and they are longer than the restart delay involved.
std::wstring PeerImage() {
    return platform::FromUtf8("\"" + testsupport::BinPath("service_peer") + "\"");
}

// An absent notes file reads as an empty string, so a later search fails its expectation and
// prints nothing, instead of stopping the test here.
std::string Notes(const std::string& name) {
    std::ifstream in(platform::MachinePath("peer/" + name + ".txt"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The lock file's text begins with the manager's process id. An unreadable file gives 0, which the
// caller must rule out before using the result with kill.
pid_t ManagerPid() {
    std::ifstream in(platform::service::detail::LockPath());
    long pid = 0;
    in >> pid;
    return (pid_t)pid;
}

// Whether a process has ended (an orphan may stay unreaped a while).
bool Ended(pid_t pid) {
    // When the process is gone the file cannot be opened, the text stays empty, no parenthesis is
    // found and the answer is true.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or a closing parenthesis,
    // so the last one is taken. In "41 (a b) Z 1" the state letter lies two characters after it,
    // past the space; Z is a zombie, which counts as ended.
    size_t close = text.rfind(')');
    return close == std::string::npos || text.compare(close + 2, 1, "Z") == 0;
}

// Polls about 50 times per second, so 10 seconds means 500 checks 20 ms apart. False means the
// time ran out with the process still alive.
bool Gone(pid_t pid, int seconds) {
    for (int i = 0; i < seconds * 50; ++i) {
        if (Ended(pid))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Owns the manager handle and each service handle made through Create. Tests use these handles
// freely but must not close them, since teardown does so.
class Recovery : public testsupport::ServiceManagerFixture {
protected:
    void SetUp() override {
        // The base fixture is set up first and torn down last, so the handles are opened and
        // closed within its lifetime.
        ServiceManagerFixture::SetUp();
        scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(scm, nullptr);
    }
    void TearDown() override {
        // Service handles are closed before the manager handle they were created through.
        for (SC_HANDLE s : services)
            CloseServiceHandle(s);
        CloseServiceHandle(scm);
        ServiceManagerFixture::TearDown();
    }
    // Every service runs the peer under its own name, which is how Notes finds the right file. A
    // failed creation returns null and is not kept, so teardown closes only real handles.
    SC_HANDLE Create(const wchar_t* name, DWORD start = SERVICE_DEMAND_START) {
        std::wstring image = PeerImage();
        SC_HANDLE s =
            CreateServiceW(scm, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start,
                           SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        if (s)
            services.push_back(s);
        return s;
    }
    // An empty vector may hand over a null array pointer, and that means "leave the actions
    // alone", not "remove them". A test that wants to clear the list therefore builds the
    // structure itself.
    bool SetActions(SC_HANDLE s, DWORD reset, std::vector<SC_ACTION> actions) {
        SERVICE_FAILURE_ACTIONSW f{reset, nullptr, nullptr, (DWORD)actions.size(), actions.data()};
        return ChangeServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS, &f);
    }
    std::vector<SC_ACTION> Actions(SC_HANDLE s, DWORD* reset = nullptr) {
        DWORD need = 0;
        // The first call passes no buffer and must fail, giving the size needed; the second fills
        // a buffer of just that size. The actions are copied into a vector because the structure
        // disappears with the buffer on return.
        EXPECT_FALSE(QueryServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &need));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        std::vector<BYTE> buf(need);
        auto* f = reinterpret_cast<LPSERVICE_FAILURE_ACTIONSW>(buf.data());
        EXPECT_TRUE(QueryServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS, buf.data(), need, &need));
        if (reset)
            *reset = f->dwResetPeriod;
        return std::vector<SC_ACTION>(f->lpsaActions, f->lpsaActions + f->cActions);
    }
    // The structure starts zeroed, so process id 0 means there is no process to act on.
    SERVICE_STATUS_PROCESS Status(SC_HANDLE s) {
        SERVICE_STATUS_PROCESS p{};
        DWORD need = 0;
        EXPECT_TRUE(
            QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&p), sizeof p, &need));
        return p;
    }
    // Starts the service and returns its process once it runs.
    pid_t StartRunning(SC_HANDLE s, const wchar_t* name) {
        // The checks here are EXPECT and not ASSERT because a fatal assertion can only be used in
        // a function returning void. The wait goes by name, so the name must belong to the handle.
        EXPECT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
        EXPECT_EQ(platform::service::WaitForServiceState(name, SERVICE_RUNNING, 20000), 0u);
        return (pid_t)Status(s).dwProcessId;
    }
    // Kills the service's process; true when it runs again under a new process.
    bool KilledComesBack(SC_HANDLE s) {
        pid_t before = (pid_t)Status(s).dwProcessId;
        // A process id of 0 must never reach kill, which would signal the whole process group of
        // the test, and negative values also address groups.
        if (before <= 0 || kill(before, SIGKILL) != 0)
            return false;
        // The old process has to be gone before the search for its successor begins.
        if (!Gone(before, 10))
            return false;
        // Up to 1000 polls of 20 ms give the restart about 20 seconds, which must cover the
        // action's delay as well as the start itself.
        for (int i = 0; i < 1000; ++i) {
            SERVICE_STATUS_PROCESS p = Status(s);
            // The running state alone is not enough: the id must also differ, or a status still
            // describing the killed process would pass as a restart.
            if (p.dwCurrentState == SERVICE_RUNNING && p.dwProcessId && (pid_t)p.dwProcessId != before)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    SC_HANDLE scm = nullptr;
    std::vector<SC_HANDLE> services;
};

TEST_F(Recovery, FailureActionsReadBackAndKeepTheWindowsLayout) {
    SC_HANDLE s = Create(L"Actions");
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(Actions(s).empty());
    ASSERT_TRUE(
        SetActions(s, 3600, {{SC_ACTION_RESTART, 1500}, {SC_ACTION_NONE, 0}, {SC_ACTION_RESTART, 7}}));
    DWORD reset = 0;
    std::vector<SC_ACTION> got = Actions(s, &reset);
    EXPECT_EQ(reset, 3600u);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].Type, SC_ACTION_RESTART);
    EXPECT_EQ(got[0].Delay, 1500u);
    EXPECT_EQ(got[1].Type, SC_ACTION_NONE);
    EXPECT_EQ(got[2].Delay, 7u);

    // The value as the installation data writes it: reset period, three placeholders,
    // the count, then type and delay of each action.
    HKEY k;
    ASSERT_EQ(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\Actions", 0, KEY_READ, &k),
        ERROR_SUCCESS);
    // Room for 16 words, while the expected value fills 11: five header words (20 bytes) and two
    // for each of the three actions (24 bytes), 44 bytes in all. Words 5 and 6 are thus the first
    // action's type and delay.
    DWORD words[16] = {0}, size = sizeof words, type = 0;
    ASSERT_EQ(RegQueryValueExW(k, L"FailureActions", nullptr, &type, reinterpret_cast<LPBYTE>(words), &size),
              ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_EQ(type, (DWORD)REG_BINARY);
    EXPECT_EQ(size, 20u + 3 * 8);
    EXPECT_EQ(words[0], 3600u);
    EXPECT_EQ(words[3], 3u);
    EXPECT_EQ(words[5], (DWORD)SC_ACTION_RESTART);
    EXPECT_EQ(words[6], 1500u);

    // No action array leaves everything as it is; an empty one removes the actions.
    SERVICE_FAILURE_ACTIONSW keep{99, nullptr, nullptr, 0, nullptr};
    ASSERT_TRUE(ChangeServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS, &keep));
    EXPECT_EQ(Actions(s, &reset).size(), 3u);
    // The period of 99 passed with the null array is ignored along with it.
    EXPECT_EQ(reset, 3600u);
    // Only the address of this entry matters. With a count of 0 a non-null array pointer is what
    // tells "remove all" from "change nothing".
    SC_ACTION none{};
    SERVICE_FAILURE_ACTIONSW clear{0, nullptr, nullptr, 0, &none};
    ASSERT_TRUE(ChangeServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS, &clear));
    EXPECT_TRUE(Actions(s).empty());

    // Each row is a change that must be refused with its own error. The list was emptied just
    // before, so the check after the loop shows that no refused change was stored in part.
    struct Case {
        const char* what;
        SC_ACTION action;
        const wchar_t* reboot;
        DWORD error;
    } cases[] = {
        {"reboot", {SC_ACTION_REBOOT, 10}, nullptr, ERROR_NOT_SUPPORTED},
        {"command", {SC_ACTION_RUN_COMMAND, 10}, nullptr, ERROR_NOT_SUPPORTED},
        {"reboot message", {SC_ACTION_RESTART, 10}, L"going down", ERROR_NOT_SUPPORTED},
        {"unknown type", {(SC_ACTION_TYPE)9, 10}, nullptr, ERROR_INVALID_PARAMETER},
    };
    for (auto& c : cases) {
        // The structure takes a pointer to writable text, so the literal is copied first. A row
        // without a message passes null and not an empty string, so that only the action can cause
        // the refusal.
        std::wstring message = c.reboot ? c.reboot : L"";
        SERVICE_FAILURE_ACTIONSW f{60, c.reboot ? &message[0] : nullptr, nullptr, 1, &c.action};
        EXPECT_FALSE(ChangeServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS, &f)) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    EXPECT_TRUE(Actions(s).empty());
}

TEST_F(Recovery, ScSetsAndShowsFailureActions) {
    ASSERT_NE(Create(L"Tool"), nullptr);
    std::string sc = testsupport::BinPath("sc"), out;
    // The actions are read as type/delay pairs divided by slashes. An empty type stands for no
    // action, so "restart/5000/restart/6000//0" gives three entries, the last being NONE with
    // delay 0.
    ASSERT_EQ(
        testsupport::RunCommand(sc + " failure Tool reset= 120 actions= restart/5000/restart/6000//0", &out),
        0)
        << out;
    EXPECT_NE(out.find("[SC] ChangeServiceConfig2 SUCCESS"), std::string::npos) << out;
    ASSERT_EQ(testsupport::RunCommand(sc + " qfailure Tool", &out), 0) << out;
    EXPECT_NE(out.find("RESET_PERIOD (in seconds)    : 120"), std::string::npos) << out;
    EXPECT_NE(out.find("FAILURE_ACTIONS              : RESTART -- Delay = 5000 milliseconds.\n"
                       "                                       RESTART -- Delay = 6000 milliseconds.\n"
                       "                                       NONE -- Delay = 0 milliseconds.\n"),
              std::string::npos)
        << out;
    // In turn: a period without actions, a period that is no number, a type without its delay, and
    // an unknown type. The error code is 87, which fits in one byte, so it can be compared with
    // the exit status directly.
    for (const char* bad :
         {"failure Tool reset= 1", "failure Tool reset= x actions= restart/1",
          "failure Tool reset= 1 actions= restart", "failure Tool reset= 1 actions= jump/1"})
        EXPECT_EQ(testsupport::RunCommand(sc + " " + bad, &out), ERROR_INVALID_PARAMETER) << bad << out;
    EXPECT_EQ(testsupport::RunCommand(sc + " failure Tool reset= 1 actions= reboot/1", &out),
              ERROR_NOT_SUPPORTED)
        << out;
    // The quotes are needed to pass an empty argument; it removes the actions, and qfailure then
    // leaves out that part of its output.
    ASSERT_EQ(testsupport::RunCommand(sc + " failure Tool reset= 0 actions= \"\"", &out), 0) << out;
    ASSERT_EQ(testsupport::RunCommand(sc + " qfailure Tool", &out), 0) << out;
    EXPECT_EQ(out.find("FAILURE_ACTIONS"), std::string::npos) << out;
}

// Failure n uses action n: the first kill waits 100 ms, the second 200 ms, and the third meets
// NONE. The reset period of an hour is far longer than the test, so the count is not cleared
// between kills.
TEST_F(Recovery, AKilledServiceRestartsAfterItsDelayAndTheCountWalksTheActions) {
    SC_HANDLE s = Create(L"Phoenix");
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(
        SetActions(s, 3600, {{SC_ACTION_RESTART, 100}, {SC_ACTION_RESTART, 200}, {SC_ACTION_NONE, 0}}));
    StartRunning(s, L"Phoenix");
    EXPECT_TRUE(KilledComesBack(s)) << Status(s).dwCurrentState;
    EXPECT_TRUE(KilledComesBack(s)) << Status(s).dwCurrentState;
    // The third failure's action is none: it stays down, as a crash leaves it.
    pid_t pid = (pid_t)Status(s).dwProcessId;
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_EQ(platform::service::WaitForServiceState(L"Phoenix", SERVICE_STOPPED, 20000), 0u);
    // Longer than either restart delay, so a restart wrongly taken from an earlier action would
    // show up before the state is read again.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(Status(s).dwCurrentState, (DWORD)SERVICE_STOPPED);
    EXPECT_EQ(Status(s).dwWin32ExitCode, (DWORD)ERROR_PROCESS_ABORTED);

    // Each ending is in the event log, with what follows it.
    std::string events;
    // The event id is added in brackets after each text, so one search checks the wording and the
    // id together: 7031 when a restart follows, 7034 when nothing does.
    for (const auto& r : platform::eventlog::ReadRecords(L"Application"))
        if (r.source == L"Service Control Manager")
            events += platform::ToUtf8(platform::eventlog::MessageText(r)) + " [" +
                      std::to_string(r.eventId) + "]\n";
    EXPECT_EQ(Count(events, "The Phoenix service terminated unexpectedly."), 3u) << events;
    EXPECT_NE(events.find("It has done this 2 time(s).  The following corrective action will be taken in 200 "
                          "milliseconds: Restart the service. [7031]"),
              std::string::npos)
        << events;
    EXPECT_NE(events.find("It has done this 3 time(s). [7034]"), std::string::npos) << events;
}

TEST_F(Recovery, StoppedOrResetServicesAreNotCountedAsFailures) {
    SC_HANDLE s = Create(L"Calm");
    ASSERT_NE(s, nullptr);
    // A reset period of 0: every failure is the first, so the first action repeats.
    ASSERT_TRUE(SetActions(s, 0, {{SC_ACTION_RESTART, 50}, {SC_ACTION_NONE, 0}}));
    StartRunning(s, L"Calm");
    EXPECT_TRUE(KilledComesBack(s));
    // If failures added up, this second kill would pick NONE and the service would stay down.
    EXPECT_TRUE(KilledComesBack(s));
    // A stop that the service reports is no failure.
    SERVICE_STATUS st;
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    ASSERT_EQ(platform::service::WaitForServiceState(L"Calm", SERVICE_STOPPED, 20000), 0u);
    // Eight times the 50 ms restart delay, enough for an unwanted restart to appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(Status(s).dwCurrentState, (DWORD)SERVICE_STOPPED);
    EXPECT_EQ(Status(s).dwWin32ExitCode, 0u);
}

// The crash schedules a restart for 1500 ms later, and the test starts the service by hand before
// then. The 2000 ms sleep runs past the due time, after which the process must still be the one
// started by hand.
TEST_F(Recovery, ARestartDueWhenTheServiceWasStartedMeanwhileDoesNothing) {
    SC_HANDLE s = Create(L"Early");
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(SetActions(s, 60, {{SC_ACTION_RESTART, 1500}}));
    pid_t first = StartRunning(s, L"Early");
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_EQ(platform::service::WaitForServiceState(L"Early", SERVICE_STOPPED, 20000), 0u);
    pid_t second = StartRunning(s, L"Early");
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_EQ((pid_t)Status(s).dwProcessId, second);
    // The peer notes its arguments once per start, so two lines mean the first start and the
    // manual one, with no third.
    EXPECT_EQ(Count(Notes("Early"), "args Early"), 2u) << Notes("Early");
}

// A manager that dies takes nobody's services down with it for good: each service
// stops as at a shutdown, and the next manager starts again what ran, the automatic
// and the demand-started ones alike.
TEST_F(Recovery, ServicesThatRanComeBackWhenTheManagerDiesAndOnlyAutomaticOnesAfterAStop) {
    // Three kinds are needed to tell the rules apart: one started by hand, one automatic, and one
    // that never ran and so must not be brought back.
    SC_HANDLE demand = Create(L"OnDemand");
    SC_HANDLE automatic = Create(L"Automatic", SERVICE_AUTO_START);
    SC_HANDLE idle = Create(L"Idle");
    ASSERT_TRUE(demand && automatic && idle);
    pid_t demandPid = StartRunning(demand, L"OnDemand");
    pid_t autoPid = StartRunning(automatic, L"Automatic");
    pid_t manager = ManagerPid();
    // Guards the kill below, since an id of 0 would signal the test's own process group.
    ASSERT_GT(manager, 0);
    ASSERT_EQ(kill(manager, SIGKILL), 0);
    ASSERT_TRUE(Gone(manager, 10));
    // Without their manager the services stop by themselves, through their handler.
    EXPECT_TRUE(Gone(demandPid, 30));
    EXPECT_TRUE(Gone(autoPid, 30));
    // Control 1 is SERVICE_CONTROL_STOP, so the handler was called and the service finished in
    // order instead of just vanishing.
    EXPECT_NE(Notes("OnDemand").find("control 1\nstopped\n"), std::string::npos) << Notes("OnDemand");

    ASSERT_EQ(platform::service::EnsureServiceManager(), 0u);
    EXPECT_EQ(platform::service::WaitForServiceState(L"OnDemand", SERVICE_RUNNING, 30000), 0u);
    EXPECT_EQ(platform::service::WaitForServiceState(L"Automatic", SERVICE_RUNNING, 30000), 0u);
    // The handle was opened while the killed manager was running and is used here with its
    // successor.
    EXPECT_EQ(Status(idle).dwCurrentState, (DWORD)SERVICE_STOPPED);

    // A stop of the manager is a shutdown: only the automatic service returns.
    ASSERT_EQ(platform::service::StopServiceManager(), 0u);
    ASSERT_EQ(platform::service::EnsureServiceManager(), 0u);
    // Waiting for the automatic service first gives the new manager time to do its starting before
    // the other is checked for having stayed down.
    EXPECT_EQ(platform::service::WaitForServiceState(L"Automatic", SERVICE_RUNNING, 30000), 0u);
    EXPECT_EQ(Status(demand).dwCurrentState, (DWORD)SERVICE_STOPPED);
}

} // namespace
