// The service manager: database, start and control, the service side, the daemon's
// life and the sc tool.
#include "platform/base/LastError.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/registry/Registry.h"
#include "platform/service/Service.h"
#include "testsupport/ServiceManagerFixture.h"
#include "testsupport/TestMachine.h"

#include <csignal>
#include <sys/stat.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Drives the service API, the manager daemon and the sc tool against real processes, then feeds
// raw bytes to the protocol decoder. Most tests create a service that runs the peer program, start
// it, wait for a state by name, and compare the reported status with the notes the peer wrote.
// Start and control requests can return before the change is complete, so a wait must come before
// any check of the final state. Tests based on the fixture get a manager handle from it and close
// their own service handles. The dispatcher and manager life tests have no fixture, so they start
// and stop the manager themselves.
std::wstring PeerPath(const std::string& options = "") {
    std::string p =
        "\"" + testsupport::BinPath("service_peer") + "\"" + (options.empty() ? "" : " " + options);
    return platform::FromUtf8(p);
}

// Returns what the peer of this name has written so far, or an empty string when there is no file
// yet.
std::string PeerNotes(const std::string& name) {
    std::ifstream in(platform::MachinePath("peer/" + name + ".txt"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Holds only the manager handle. Unlike the service handles kept by the recovery fixture, those
// returned by Create here belong to the test that asked for them.
class ServiceTest : public testsupport::ServiceManagerFixture {
protected:
    void SetUp() override {
        ServiceManagerFixture::SetUp();
        scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(scm, nullptr);
    }
    void TearDown() override {
        // Teardown also runs after a fatal failure in SetUp, when this handle may still be null.
        if (scm)
            CloseServiceHandle(scm);
        ServiceManagerFixture::TearDown();
    }
    // The dependency list must end with two nulls: the literal spells out one and the compiler
    // adds the other. A null account is stored as LocalSystem, which the database test reads back.
    SC_HANDLE Create(const wchar_t* name, const std::wstring& image, DWORD start = SERVICE_DEMAND_START,
                     const wchar_t* account = nullptr) {
        return CreateServiceW(scm, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start,
                              SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, L"RPCSS\0", account,
                              L"");
    }
    SERVICE_STATUS_PROCESS Status(SC_HANDLE s) {
        SERVICE_STATUS_PROCESS p{};
        DWORD need = 0;
        EXPECT_TRUE(
            QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&p), sizeof p, &need));
        return p;
    }
    SC_HANDLE scm = nullptr;
};

TEST_F(ServiceTest, LifecycleThroughStartPauseContinueStopAndDelete) {
    // The option stands outside the quotes around the program path, so it is an argument of the
    // peer. The 42 returns below as the service's exit code.
    SC_HANDLE s = Create(L"Peer", PeerPath("--exit 42"));
    ASSERT_NE(s, nullptr) << GetLastError();
    EXPECT_EQ(Status(s).dwCurrentState, (DWORD)SERVICE_STOPPED);

    LPCWSTR args[] = {L"one", L"two words"};
    ASSERT_TRUE(StartServiceW(s, 2, args)) << GetLastError();
    // The service was created as "Peer" but is awaited as "peer", which shows that names are
    // matched without regard to case.
    ASSERT_EQ(platform::service::WaitForServiceState(L"peer", SERVICE_RUNNING, 20000), 0u);
    SERVICE_STATUS_PROCESS p = Status(s);
    EXPECT_EQ(p.dwCurrentState, (DWORD)SERVICE_RUNNING);
    EXPECT_NE(p.dwProcessId, 0u);
    // Signal 0 delivers nothing; it only tests that the reported process exists.
    EXPECT_EQ(kill((pid_t)p.dwProcessId, 0), 0);
    EXPECT_EQ(p.dwControlsAccepted,
              (DWORD)(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN));
    // A start while running must be refused without disturbing the process, which the controls
    // below still need.
    EXPECT_FALSE(StartServiceW(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_ALREADY_RUNNING);

    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_PAUSE, &st));
    EXPECT_EQ(st.dwCurrentState, (DWORD)SERVICE_PAUSED);
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_INTERROGATE, &st));
    EXPECT_EQ(st.dwCurrentState, (DWORD)SERVICE_PAUSED);
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_CONTINUE, &st));
    EXPECT_EQ(st.dwCurrentState, (DWORD)SERVICE_RUNNING);
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    // The reply may catch the service on its way down or already stopped, so both are accepted and
    // the final state is awaited afterwards.
    EXPECT_TRUE(st.dwCurrentState == SERVICE_STOP_PENDING || st.dwCurrentState == SERVICE_STOPPED);
    ASSERT_EQ(platform::service::WaitForServiceState(L"Peer", SERVICE_STOPPED, 20000), 0u);
    p = Status(s);
    EXPECT_EQ(p.dwWin32ExitCode, 42u);
    // A stopped service reports no process, while its exit code stays readable.
    EXPECT_EQ(p.dwProcessId, 0u);
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_NOT_ACTIVE);

    std::string notes = PeerNotes("Peer");
    // The service name comes first among the arguments, ahead of the two given at the start; the
    // one with a space arrives whole.
    EXPECT_NE(notes.find("args Peer one two words"), std::string::npos) << notes;
    // The numbers are pause (2), interrogate (4), continue (3) and stop (1), in the order sent.
    // The 4 shows that a query for the current state also reaches the handler.
    EXPECT_NE(notes.find("control 2\ncontrol 4\ncontrol 3\ncontrol 1\n"), std::string::npos) << notes;

    ASSERT_TRUE(DeleteService(s));
    // The service had already stopped, so deletion takes effect at once and opening the name fails
    // straight away.
    CloseServiceHandle(s);
    EXPECT_EQ(OpenServiceW(scm, L"Peer", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceTest, DatabaseLivesInTheRegistryAndConfigReadsBack) {
    SC_HANDLE s = Create(L"Db", PeerPath(), SERVICE_DEMAND_START);
    ASSERT_NE(s, nullptr);
    // The structure's member is a non-const pointer, hence the cast on a literal.
    SERVICE_DESCRIPTIONW d{const_cast<LPWSTR>(L"A test service")};
    ASSERT_TRUE(ChangeServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, &d));

    HKEY k;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\Db", 0, KEY_READ, &k),
              ERROR_SUCCESS);
    DWORD start = 0, size = sizeof start, type = 0;
    ASSERT_EQ(RegQueryValueExW(k, L"Start", nullptr, &type, reinterpret_cast<LPBYTE>(&start), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(start, (DWORD)SERVICE_DEMAND_START);
    WCHAR text[512];
    // The size is both input and output: each query overwrites it with the bytes it returned, so
    // it must be set to the full buffer again before the next one.
    size = sizeof text;
    ASSERT_EQ(RegQueryValueExW(k, L"ObjectName", nullptr, &type, reinterpret_cast<LPBYTE>(text), &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(text, L"LocalSystem");
    size = sizeof text;
    ASSERT_EQ(RegQueryValueExW(k, L"DependOnService", nullptr, &type, reinterpret_cast<LPBYTE>(text), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, (DWORD)REG_MULTI_SZ);
    // The comparison ends at the first null, so it covers only the first string of the list.
    EXPECT_STREQ(text, L"RPCSS");
    RegCloseKey(k);

    DWORD need = 0;
    // A call without a buffer fails but reports the size needed. The call with one byte less must
    // fail too, so the reported size is the exact minimum.
    EXPECT_FALSE(QueryServiceConfigW(s, nullptr, 0, &need));
    ASSERT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> buf(need);
    auto* c = reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buf.data());
    EXPECT_FALSE(QueryServiceConfigW(s, c, need - 1, &need));
    ASSERT_TRUE(QueryServiceConfigW(s, c, need, &need));
    EXPECT_EQ(c->dwServiceType, (DWORD)SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(std::wstring(c->lpBinaryPathName), PeerPath());
    EXPECT_STREQ(c->lpDependencies, L"RPCSS");
    // "RPCSS" takes indexes 0 to 4 and its own terminator index 5, so index 6 holds the second
    // null that closes the list.
    EXPECT_EQ(c->lpDependencies[6], L'\0');
    EXPECT_STREQ(c->lpServiceStartName, L"LocalSystem");
    EXPECT_STREQ(c->lpDisplayName, L"Db");

    // SERVICE_NO_CHANGE and the null pointers keep the stored values; only the start type and the
    // display name are replaced.
    ASSERT_TRUE(ChangeServiceConfigW(s, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, L"Database"));
    // "Database" is six characters longer than "Db", so the buffer sized for the old configuration
    // may be too small. That one error is accepted, and the call is repeated with the new size.
    ASSERT_TRUE(QueryServiceConfigW(s, c, (DWORD)buf.size(), &need) ||
                GetLastError() == ERROR_INSUFFICIENT_BUFFER);
    buf.resize(need);
    // Resizing may move the storage, so the pointer has to be taken again.
    c = reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buf.data());
    ASSERT_TRUE(QueryServiceConfigW(s, c, need, &need));
    EXPECT_EQ(c->dwStartType, (DWORD)SERVICE_AUTO_START);
    EXPECT_STREQ(c->lpDisplayName, L"Database");

    BYTE dbuf[256];
    ASSERT_TRUE(QueryServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, dbuf, sizeof dbuf, &need));
    EXPECT_STREQ(reinterpret_cast<LPSERVICE_DESCRIPTIONW>(dbuf)->lpDescription, L"A test service");
    CloseServiceHandle(s);
}

// A service program's -install registers itself by its own path; a second install and
// an uninstall of what is not there fail with the code's low byte as exit status.
TEST_F(ServiceTest, InstallAndUninstallCommandsRegisterTheRunningProgram) {
    // The last argument selects automatic start, as the stored start type shows below.
    EXPECT_EQ(platform::service::InstallCommand("peer", L"SelfInstalled", L"Self installed", true), 0);
    SC_HANDLE s = OpenServiceW(scm, L"SelfInstalled", SERVICE_ALL_ACCESS);
    ASSERT_NE(s, nullptr);
    DWORD need = 0;
    // This call is expected to fail; only the size it reports is used.
    QueryServiceConfigW(s, nullptr, 0, &need);
    std::vector<BYTE> buf(need);
    auto* c = reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buf.data());
    ASSERT_TRUE(QueryServiceConfigW(s, c, need, &need));
    char self[4096] = {};
    // readlink adds no terminator. The zeroed array and the byte held back keep the path a valid
    // string.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // The command runs inside the test process, so the path it registers is that of the test
    // program, in quotes.
    EXPECT_EQ(std::wstring(c->lpBinaryPathName), L"\"" + platform::FromUtf8(self) + L"\"");
    EXPECT_EQ(c->dwStartType, (DWORD)SERVICE_AUTO_START);
    EXPECT_STREQ(c->lpDisplayName, L"Self installed");
    EXPECT_STREQ(c->lpServiceStartName, L"LocalSystem");
    CloseServiceHandle(s);

    // ERROR_SERVICE_EXISTS is 1073, or 0x431, so the exit status is its low byte 0x31, 49.
    EXPECT_EQ(platform::service::InstallCommand("peer", L"SelfInstalled", L"Self installed", false),
              platform::service::ExitStatus(ERROR_SERVICE_EXISTS));
    EXPECT_EQ(platform::service::UninstallCommand("peer", L"SelfInstalled"), 0);
    EXPECT_EQ(OpenServiceW(scm, L"SelfInstalled", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(platform::service::UninstallCommand("peer", L"SelfInstalled"),
              platform::service::ExitStatus(ERROR_SERVICE_DOES_NOT_EXIST));
    EXPECT_EQ(platform::service::ExitStatus(0), 0);
    // 0x100 has a low byte of 0, which would read as success, so an error like this becomes 1.
    EXPECT_EQ(platform::service::ExitStatus(0x100), 1);
}

TEST_F(ServiceTest, FailuresUseTheWindowsCodes) {
    // Must exist before the table is built, as "DUP" is meant to collide with it despite the
    // different case.
    SC_HANDLE s = Create(L"Dup", PeerPath());
    ASSERT_NE(s, nullptr);
    // All four calls are made while the array is being filled, each replacing the last error of
    // the one before. The loop therefore checks only that no handle came back, and the codes are
    // checked by repeating the calls one at a time.
    struct Case {
        const char* what;
        SC_HANDLE result;
        DWORD error;
    } cases[] = {
        {"duplicate name", Create(L"DUP", PeerPath()), ERROR_SERVICE_EXISTS},
        {"bad account", Create(L"BadAcct", PeerPath(), SERVICE_DEMAND_START, L"nobody-here@NOWHERE"),
         ERROR_INVALID_SERVICE_ACCOUNT},
        {"bad name", Create(L"a\\b", PeerPath()), ERROR_INVALID_NAME},
        {"missing service", OpenServiceW(scm, L"NoSuchService", SERVICE_ALL_ACCESS),
         ERROR_SERVICE_DOES_NOT_EXIST},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, nullptr) << c.what;
        if (!c.result)
            continue;
        // Reached only when a call succeeded against expectation, so that its handle is still
        // closed.
        CloseServiceHandle(c.result);
    }
    // The codes were recorded one by one; check them again in order.
    EXPECT_EQ(Create(L"DUP", PeerPath()), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_EXISTS);
    EXPECT_EQ(Create(L"BadAcct", PeerPath(), SERVICE_DEMAND_START, L"nobody-here@NOWHERE"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_SERVICE_ACCOUNT);
    EXPECT_EQ(Create(L"a\\b", PeerPath()), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
    EXPECT_EQ(OpenServiceW(scm, L"NoSuchService", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(OpenSCManagerW(L"\\\\OTHER", nullptr, SC_MANAGER_CONNECT), nullptr);

    // Creation accepts a path to a program that does not exist; the error appears only at the
    // start.
    SC_HANDLE missing = Create(L"NoImage", L"\"/nonexistent/program\"");
    ASSERT_NE(missing, nullptr);
    EXPECT_FALSE(StartServiceW(missing, 0, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    CloseServiceHandle(missing);
    CloseServiceHandle(s);
}

TEST_F(ServiceTest, DeletingARunningServiceMarksItUntilItStops) {
    SC_HANDLE s = Create(L"Marked", PeerPath());
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(StartServiceW(s, 0, nullptr));
    ASSERT_EQ(platform::service::WaitForServiceState(L"Marked", SERVICE_RUNNING, 20000), 0u);
    // Deleting succeeds while the service runs, but the entry stays behind as marked. Until it
    // goes, a second delete and a new service of the same name are both refused with the same
    // code.
    ASSERT_TRUE(DeleteService(s));
    EXPECT_FALSE(DeleteService(s));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_EQ(Create(L"Marked", PeerPath()), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_MARKED_FOR_DELETE);
    SERVICE_STATUS st;
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    // Once the process has ended the entry is gone, and a wait then finds no service.
    DWORD waited = platform::service::WaitForServiceState(L"Marked", SERVICE_STOPPED, 20000);
    ASSERT_TRUE(waited == 0 || waited == ERROR_SERVICE_DOES_NOT_EXIST) << waited;
    // The entry goes with the process.
    for (int i = 0; i < 200; ++i) {
        // Tries again up to 200 times, 50 ms apart, because the entry may outlast the stopped
        // state for a moment. Meanwhile the only acceptable refusal is the mark. The old handle is
        // still open, so an open handle does not keep the entry alive.
        SC_HANDLE again = Create(L"Marked", PeerPath());
        if (again) {
            CloseServiceHandle(again);
            break;
        }
        ASSERT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_MARKED_FOR_DELETE);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    CloseServiceHandle(s);
}

TEST_F(ServiceTest, KilledProcessIsSeenAsStoppedByManagerAndWaiters) {
    SC_HANDLE s = Create(L"Victim", PeerPath());
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(StartServiceW(s, 0, nullptr));
    ASSERT_EQ(platform::service::WaitForServiceState(L"Victim", SERVICE_RUNNING, 20000), 0u);
    pid_t pid = (pid_t)Status(s).dwProcessId;
    std::string out;
    // Starts at -1 so that a command that never ran cannot look like exit status 0.
    int waitStatus = -1;
    std::thread waiter([&] {
        waitStatus = testsupport::RunCommand(testsupport::BinPath("sc") + " wait Victim STOPPED 30000", &out);
    });
    // Gives the separate sc process time to begin its wait, so that the kill happens while someone
    // is waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    // The thread writes both the output and the status, so neither may be read before it is
    // joined.
    waiter.join();
    EXPECT_EQ(waitStatus, 0) << out;
    EXPECT_NE(out.find("STOPPED"), std::string::npos) << out;
    SERVICE_STATUS_PROCESS p = Status(s);
    EXPECT_EQ(p.dwCurrentState, (DWORD)SERVICE_STOPPED);
    // The process could not report an exit code of its own, so the manager supplies this one.
    EXPECT_EQ(p.dwWin32ExitCode, (DWORD)ERROR_PROCESS_ABORTED);
    // It can start again.
    ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
    ASSERT_EQ(platform::service::WaitForServiceState(L"Victim", SERVICE_RUNNING, 20000), 0u);
    CloseServiceHandle(s);
}

TEST_F(ServiceTest, ServiceRunsAsItsConfiguredAccount) {
    // The unprivileged service must reach the manager's socket and its notes folder.
    chmod(platform::MachineRoot().c_str(), 0755);
    // The peer creates its notes as another user, so the folder must be writable by everyone,
    // while the machine root above only has to be open for passing through.
    chmod(platform::EnsureMachineFolder("peer").c_str(), 0777);
    SC_HANDLE s = Create(L"AsNobody", PeerPath(), SERVICE_DEMAND_START, L".\\nobody");
    ASSERT_NE(s, nullptr) << GetLastError();
    ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
    ASSERT_EQ(platform::service::WaitForServiceState(L"AsNobody", SERVICE_RUNNING, 20000), 0u);
    // The peer notes the user id it runs under; 65534 is the usual id of nobody, so the account
    // was really switched before the program ran.
    EXPECT_NE(PeerNotes("AsNobody").find("uid 65534"), std::string::npos) << PeerNotes("AsNobody");
    CloseServiceHandle(s);
}

// Started by hand, the peer has no manager to connect to, and its dispatcher must fail with 1063,
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
TEST(ServiceDispatcher, FailsWhenNotStartedByTheManager) {
    std::string out;
    int status = testsupport::RunCommand(testsupport::BinPath("service_peer"), &out);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("dispatcher failed 1063"), std::string::npos) << out;
    // A forged token does not connect either.
    ASSERT_EQ(platform::service::EnsureServiceManager(), 0u);
    // Assignments before the program name set the variables for this one run only.
    status = testsupport::RunCommand(
        "STRATA_SCM_TOKEN=forged STRATA_SCM_SERVICE=x " + testsupport::BinPath("service_peer"), &out);
    EXPECT_NE(out.find("dispatcher failed 1063"), std::string::npos) << out;
    EXPECT_EQ(platform::service::StopServiceManager(), 0u);
}

TEST(ServiceManagerLife, AutoStartAtStartAndShutdownAtStop) {
    ASSERT_EQ(platform::service::EnsureServiceManager(), 0u);
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr);
    std::wstring image = PeerPath();
    SC_HANDLE s = CreateServiceW(scm, L"Auto", L"Auto", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr,
                                 nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    // Both handles are closed before the manager is stopped; the remaining steps work by name.
    CloseServiceHandle(s);
    CloseServiceHandle(scm);
    ASSERT_EQ(platform::service::StopServiceManager(), 0u);
    EXPECT_FALSE(platform::service::ServiceManagerRunning());

    // The next call starts the manager again, which starts the auto-start service.
    ASSERT_EQ(platform::service::EnsureServiceManager(), 0u);
    ASSERT_EQ(platform::service::WaitForServiceState(L"Auto", SERVICE_RUNNING, 20000), 0u);
    ASSERT_EQ(platform::service::StopServiceManager(), 0u);
    // The notes are read as soon as the stop returns, so the manager must not report itself
    // stopped before its services have finished.
    std::string notes = PeerNotes("Auto");
    // Control 5 is SERVICE_CONTROL_SHUTDOWN: a stopping manager sends this and not the plain stop,
    // 1.
    EXPECT_NE(notes.find("control 5\n"), std::string::npos) << notes;
    EXPECT_NE(notes.find("stopped"), std::string::npos) << notes;
}

TEST(ServiceManagerLife, OnlyOneManagerPerMachine) {
    ASSERT_EQ(platform::service::EnsureServiceManager(), 0u);
    std::string out;
    // A second daemon sees the lock and leaves at once.
    EXPECT_EQ(testsupport::RunCommand(testsupport::BinPath("strata-scm") + " run", &out), 0);
    // Status exits with 0 while a manager runs and with 1 when there is none, so this call also
    // shows that the second daemon left the first one working.
    EXPECT_EQ(testsupport::RunCommand(testsupport::BinPath("strata-scm") + " status", &out), 0);
    EXPECT_EQ(testsupport::RunCommand(testsupport::BinPath("strata-scm") + " stop", &out), 0);
    EXPECT_EQ(testsupport::RunCommand(testsupport::BinPath("strata-scm") + " status", &out), 1);
}

class ScTool : public testsupport::ServiceManagerFixture {
protected:
    // The arguments are put on the command line unchanged, so callers must add the quoting
    // themselves. The result is the tool's exit status, which holds just one byte.
    int Sc(const std::string& args, std::string* out) {
        return testsupport::RunCommand(testsupport::BinPath("sc") + " " + args, out);
    }
};

TEST_F(ScTool, CreateStartQueryStopDelete) {
    std::string out;
    std::string bin = testsupport::BinPath("service_peer");
    // The inner escaped quotes survive the command line and become part of the stored path, while
    // the outer ones keep it one argument. Each option name ends in "=" and its value follows as a
    // separate argument.
    ASSERT_EQ(
        Sc("create Tool binPath= \"\\\"" + bin + "\\\"\" start= demand DisplayName= \"Tool service\"", &out),
        0)
        << out;
    EXPECT_NE(out.find("[SC] CreateService SUCCESS"), std::string::npos);
    ASSERT_EQ(Sc("qc Tool", &out), 0);
    EXPECT_NE(out.find("DEMAND_START"), std::string::npos) << out;
    EXPECT_NE(out.find("DISPLAY_NAME       : Tool service"), std::string::npos) << out;
    ASSERT_EQ(Sc("query Tool", &out), 0);
    EXPECT_NE(out.find("STATE              : 1  STOPPED"), std::string::npos) << out;
    ASSERT_EQ(Sc("start Tool", &out), 0) << out;
    EXPECT_NE(out.find("PID"), std::string::npos) << out;
    ASSERT_EQ(Sc("wait Tool RUNNING 20000", &out), 0) << out;
    ASSERT_EQ(Sc("query Tool", &out), 0);
    EXPECT_NE(out.find("4  RUNNING"), std::string::npos) << out;
    EXPECT_NE(out.find("(STOPPABLE, PAUSABLE, ACCEPTS_SHUTDOWN)"), std::string::npos) << out;
    // Starting twice fails with 1056, whose low byte is the exit status.
    EXPECT_EQ(Sc("start Tool", &out), 1056 & 0xFF);
    EXPECT_NE(out.find("[SC] StartService FAILED 1056:"), std::string::npos) << out;
    ASSERT_EQ(Sc("stop Tool", &out), 0) << out;
    ASSERT_EQ(Sc("wait Tool STOPPED 20000", &out), 0) << out;
    // Stopping a stopped service gives 1062, ERROR_SERVICE_NOT_ACTIVE; 1062 - 1024 leaves 38 as
    // the exit status.
    EXPECT_EQ(Sc("stop Tool", &out), 1062 & 0xFF);
    ASSERT_EQ(Sc("delete Tool", &out), 0);
    EXPECT_NE(out.find("[SC] DeleteService SUCCESS"), std::string::npos);
    // The service is looked up before it is queried, so the failure names OpenService: code 1060,
    // exit status 36.
    EXPECT_EQ(Sc("query Tool", &out), 1060 & 0xFF);
    EXPECT_NE(out.find("[SC] OpenService FAILED 1060:"), std::string::npos) << out;
    EXPECT_NE(out.find("The specified service does not exist as an installed service."), std::string::npos);
    // An unknown command is an error of usage and exits with plain 1, not with a system code.
    EXPECT_EQ(Sc("frobnicate Tool", &out), 1);
    // An option name without a value is refused as an invalid parameter, code 87, before anything
    // is created.
    EXPECT_EQ(Sc("create Bad binPath=", &out), ERROR_INVALID_PARAMETER);
}

} // namespace

#include "platform/service/ScmProtocol.h"

namespace {

TEST(ScmProtocol, DecoderRefusesTruncatedAndOversizedMessages) {
    // Copies the four bytes of the number as they lie in memory, the same form the decoder reads
    // for counts and lengths.
    auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    // A message is a field count followed by a length and the bytes of each field. "Two fields" is
    // 4 + 4 + 1 + 4 = 13 bytes, the second field being empty, while "field cut short" promises
    // five bytes and brings three. The last row is complete, with fields of 1048576 and 1 bytes,
    // so only their sum can be the reason to refuse it.
    struct Case {
        const char* what;
        std::string bytes;
        bool ok;
        size_t fields;
    } cases[] = {
        {"empty message", u32(0), true, 0},
        {"two fields", u32(2) + u32(1) + "a" + u32(0), true, 2},
        {"no count", "ab", false, 0},
        {"field cut short", u32(1) + u32(5) + "abc", false, 0},
        {"too many fields", u32(4097), false, 0},
        {"field too large", u32(1) + u32((1u << 20) + 1), false, 0},
        {"total too large", u32(2) + u32(1u << 20) + std::string(1u << 20, 'x') + u32(1) + "y", false, 0},
    };
    for (const auto& c : cases) {
        platform::service::detail::Message m;
        size_t used = 0;
        EXPECT_EQ(platform::service::detail::DecodeMessage(c.bytes, &m, &used), c.ok) << c.what;
        // The outputs are checked only for accepted messages. There the decoder must report every
        // byte as used, since a wrong count would make a reader start the next message in the
        // wrong place.
        if (c.ok) {
            EXPECT_EQ(m.size(), c.fields) << c.what;
            EXPECT_EQ(used, c.bytes.size()) << c.what;
        }
    }
}

} // namespace
