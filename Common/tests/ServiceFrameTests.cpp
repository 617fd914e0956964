// The service frame end to end: a program built on it installs, runs as a service
// under the manager, reports its states and events, and uninstalls; its switches,
// exit codes and install-log lines.
#include "Common/AtlModuleFix.h"
#include "Common/tests/FrameTestSupport.h"

#include "platform/base/Machine.h"
#include "platform/eventlog/EventLog.h"
#include "platform/security/Security.h"
#include "testsupport/ServiceManagerFixture.h"
#include "testsupport/TestMachine.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>

using frametest::InstallLogLines;
using frametest::WithoutDate;

namespace {

// The name under which the manager knows the service and also the source of its event records. It
// contains spaces, so it needs quotes on a command line.
const wchar_t kName[] = L"Strata Frame Test";
const char kAppIdKey[] = "AppID\\{5B0B6A63-3C1E-4F7A-9A52-1D2E610C7A11}";

// Fills with blanks up to n and never cuts: text that is already n characters or longer comes back
// unchanged.
std::string Pad(std::string s, size_t n) {
    if (s.size() < n)
        s.append(n - s.size(), ' ');
    return s;
}
// Builds an expected log line without its date: a source column of 22, the separator, then a
// message of at least 80. "AtlModuleFix" has 12 characters and so gets 10 blanks.
std::string Line(const std::string& column, const std::string& message) {
    return Pad(column, 22) + " | " + Pad(message, 80);
}
// Lines that report a code are written without padding after the message, so only the source
// column is filled up here.
std::string HrLine(const std::string& column, const std::string& message) {
    return Pad(column, 22) + " | " + message;
}

// Drives the built program and the sc tool as separate processes, then checks the traces they
// leave in the registry, the service manager, the event log and the install log. Nothing is shared
// in memory, so settings must be stored before a run.
class ServiceFrameTest : public testsupport::ServiceManagerFixture {
protected:
    void SetUp() override {
        ServiceManagerFixture::SetUp();
        // The service runs as nobody: it must reach the machine's files and settings.
        chmod(platform::MachineRoot().c_str(), 0755);
        testsupport::ShareRegistryWithGroup(65534);
        program = testsupport::BinPath("FrameTestService");
    }
    // Runs the program through the shell and returns its status, with the output in out. Non-empty
    // input is piped in with a line end after it. It serves as printf's format inside single
    // quotes, so it must hold no quote, percent sign or backslash.
    int Run(const std::string& args, std::string* out, const std::string& input = "") {
        std::string cmd = (input.empty() ? "" : "printf '" + input + "\\n' | ") + program + " " + args;
        return testsupport::RunCommand(cmd, out);
    }
    // The arguments go to the shell as they stand, so a caller has to quote the service name
    // itself.
    int Sc(const std::string& args, std::string* out) {
        return testsupport::RunCommand(testsupport::BinPath("sc") + " " + args, out);
    }
    // False covers both a missing key and a key without the value. Tests that must tell these
    // apart ask AppIdExists as well.
    bool AppIdHasLocalService() {
        HKEY k;
        std::wstring path = platform::FromUtf8(kAppIdKey);
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
            return false;
        DWORD size = 0;
        // With no data buffer the query only asks for the size, so success means that the value
        // exists, whatever its type or content.
        bool has = RegQueryValueExW(k, L"LocalService", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
        RegCloseKey(k);
        return has;
    }
    bool AppIdExists() {
        HKEY k;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, platform::FromUtf8(kAppIdKey).c_str(), 0, KEY_READ, &k) !=
            ERROR_SUCCESS)
            return false;
        RegCloseKey(k);
        return true;
    }
    // A service exists if it can be opened. Both handles are closed again because a deleted
    // service stays in the manager's database until its last handle is gone, and a leak here could
    // disturb a later uninstall or reinstall.
    bool ServiceExists() {
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE s = OpenServiceW(scm, kName, SERVICE_QUERY_STATUS);
        bool exists = s != nullptr;
        if (s)
            CloseServiceHandle(s);
        CloseServiceHandle(scm);
        return exists;
    }
    std::vector<std::wstring> EventTexts() {
        std::vector<std::wstring> out;
        // The log is shared by all sources, so records are picked by the service's name. Those
        // with no string or several strings are left out.
        for (const auto& r : platform::eventlog::ReadRecords(L"Application"))
            if (r.source == kName && r.strings.size() == 1)
                out.push_back(r.strings[0]);
        return out;
    }
    std::string program;
};

TEST_F(ServiceFrameTest, InstallStartStopUninstallWithTheInstallLog) {
    // The switch must be in the registry before the program starts, since the program reads it in
    // its own process.
    frametest::SetDumpInstallToLog(1);
    std::string out;
    // The lone dash at the end goes with the password arriving on standard input, so the password
    // does not appear among the program's arguments. The log's parameter line must end at the
    // account name.
    ASSERT_EQ(Run("-Service nobody -", &out, "secret-pw"), 0) << out;
    EXPECT_TRUE(AppIdHasLocalService());
    ASSERT_TRUE(ServiceExists());

    // The install log, line by line (the date column aside).
    std::string quoted = "\"" + program + "\"";
    // The order matters as much as the text. IsInstalled reports 0 twice, once while the AppID is
    // registered and once inside Install, because the service does not exist yet at either point.
    // The SID lookup also shows two steps: a first call that finds the buffer too small, then the
    // one that succeeds.
    std::vector<std::string> expected = {
        Line("AtlModuleFix", "CAtlServiceModuleT Service name:Strata Frame Test"),
        Line("AtlModuleFix", "ParseCommandLine ParseCommandLineW: true"),
        Line("AtlModuleFix", "ParseCommandLine vctParams,[0-2]: " + program + " -Service nobody"),
        Line("AtlModuleFix", "IsInstalled OpenSCManager: true"),
        Line("AtlModuleFix", "IsInstalled return value, bResult:0"),
        Line("AtlModuleFix", "RegisterAppId Uninstall: true"),
        Line("AtlModuleFix", "RegisterAppId UpdateRegistryAppId: 0"),
        Line("AtlModuleFix", "RegisterAppId keyAppID.Open,AppID,Write: 0"),
        Line("AtlModuleFix", "RegisterAppId key.Create,keyAppID,GetAppIdT(),Create: 0"),
        Line("AtlModuleFix", "RegisterAppId key.DeleteValue 'LocalService': 0"),
        Line("AtlModuleFix", "RegisterAppId bService: true"),
        Line("AtlModuleFix", "RegisterAppId key.SetStringValue 'LocalService': 0"),
        Line("AtlModuleFix", "Install pszUserName:nobody"),
        Line("AtlModuleFix", "IsInstalled OpenSCManager: true"),
        Line("AtlModuleFix", "IsInstalled return value, bResult:0"),
        Line("AtlModuleFix", "Install strUserName:nobody"),
        Line("ServiceLogonRight", "GetAccountSid"),
        Line("ServiceLogonRight", "GetAccountSid LookupAccountName,INSUF_BUF"),
        Line("ServiceLogonRight", "GetAccountSid LookupAccountName, return value:1"),
        Line("AtlModuleFix", "Install GetModuleFileName, szFilePath:" + program),
        Line("AtlModuleFix", "Install GetModuleFileName, szFilePath, Quoted:" + quoted),
        Line("AtlModuleFix", "Install CreateService, m_szServiceName:Strata Frame Test"),
        Line("AtlModuleFix", "Install CreateService, m_szFilePath:" + quoted),
        Line("AtlModuleFix", "Install CreateService, strUserName:nobody"),
    };
    auto lines = InstallLogLines();
    // The 24 expected lines are preceded by the banner and followed by five lines checked one by
    // one below, so 30 is the least the file can hold. Without this assertion the indexing could
    // run past the end.
    ASSERT_GE(lines.size(), expected.size() + 6) << frametest::ReadFile(frametest::InstallLogPath());
    EXPECT_EQ(lines[0], "\t\t*****Log Started*****");
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(WithoutDate(lines[i + 1]), expected[i]) << i;
    // Index 0 is the banner and the expected lines fill 1 to 24, so the remaining lines start at
    // 25.
    size_t at = expected.size() + 1;
    // The handle's value differs from run to run, so only the start of the line is compared. rfind
    // with position 0 returns 0 exactly when the text begins with the pattern.
    EXPECT_EQ(WithoutDate(lines[at]).rfind(Pad("AtlModuleFix", 22) + " | Install hService,:", 0), 0u)
        << lines[at];
    // ChangeServiceConfig2 returns nonzero on success, so 0x1 is the good outcome in this line,
    // while the two after it report success as 0.
    EXPECT_EQ(WithoutDate(lines[at + 1]),
              HrLine("AtlModuleFix", "Install ChangeServiceConfig2 HRESULT: 0x1"));
    EXPECT_EQ(WithoutDate(lines[at + 2]),
              HrLine("AtlModuleFix", "ParseCommandLine RegisterAppId HRESULT: 0"));
    EXPECT_EQ(WithoutDate(lines[at + 3]),
              HrLine("AtlModuleFix", "ParseCommandLine RegisterServer HRESULT: 0"));
    EXPECT_EQ(WithoutDate(lines[at + 4]), Line("Install result ", "Success"));
    // The password is never written.
    EXPECT_EQ(frametest::ReadFile(frametest::InstallLogPath()).find("secret-pw"), std::string::npos);

    // The account got the logon right; the service runs as it.
    ASSERT_EQ(Sc("qc \"Strata Frame Test\"", &out), 0);
    EXPECT_NE(out.find("SERVICE_START_NAME : nobody"), std::string::npos) << out;
    EXPECT_NE(out.find("AUTO_START"), std::string::npos) << out;
    EXPECT_NE(out.find("DEPENDENCIES       : RPCSS"), std::string::npos) << out;

    ASSERT_EQ(Sc("start \"Strata Frame Test\"", &out), 0) << out;
    // Starting only asks for the change; the state has to be awaited before the query can show
    // RUNNING.
    ASSERT_EQ(platform::service::WaitForServiceState(kName, SERVICE_RUNNING, 30000), 0u);
    ASSERT_EQ(Sc("query \"Strata Frame Test\"", &out), 0);
    EXPECT_NE(out.find("4  RUNNING"), std::string::npos) << out;
    EXPECT_NE(out.find("(STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)"), std::string::npos) << out;
    ASSERT_EQ(Sc("stop \"Strata Frame Test\"", &out), 0) << out;
    ASSERT_EQ(platform::service::WaitForServiceState(kName, SERVICE_STOPPED, 30000), 0u);
    ASSERT_EQ(Sc("query \"Strata Frame Test\"", &out), 0);
    EXPECT_NE(out.find("WIN32_EXIT_CODE    : 0  (0x0)"), std::string::npos) << out;
    // "Service stopped" is the service's last act; wait for the process to end.
    for (int i = 0; i < 200 && EventTexts().size() < 2; ++i)
        usleep(50000);
    // The loop above gives the two records up to 200 waits of 50 ms, ten seconds in all. Comparing
    // whole vectors then checks their order as well and catches a record written twice.
    EXPECT_EQ(EventTexts(), (std::vector<std::wstring>{L"Service started", L"Service stopped"}));

    // Unregistering has to undo both parts of the installation, the service and its AppID key.
    ASSERT_EQ(Run("-UnregServer", &out), 0) << out;
    EXPECT_FALSE(ServiceExists());
    EXPECT_FALSE(AppIdExists());
}

TEST_F(ServiceFrameTest, RunByHandFailsWith1063AndKilledServiceIsSeen) {
    frametest::SetDumpInstallToLog(1);
    std::string out;
    ASSERT_EQ(Run("/service", &out), 0) << out; // no account: local system
    int status = Run("", &out);
    // An exit status on this platform has eight bits and 1063 does not fit, so the expected status
    // goes through the same mapping helper, and the full code is looked for in the output, where
    // 1063 reads 0x427.
    EXPECT_EQ(status, platform::ExitStatusFromCode(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    EXPECT_NE(out.find("exit code 0x427"), std::string::npos) << out;
    auto lines = InstallLogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(WithoutDate(lines.back()),
              Line("AtlModuleFix", "Start StartServiceCtrlDispatcher, m_status.dwWin32ExitCode:1063"));

    ASSERT_EQ(Sc("start \"Strata Frame Test\"", &out), 0) << out;
    ASSERT_EQ(platform::service::WaitForServiceState(kName, SERVICE_RUNNING, 30000), 0u);
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    // The handle is opened before the kill and kept, so the same one supplies the process id now
    // and the exit code afterwards.
    SC_HANDLE s = OpenServiceW(scm, kName, SERVICE_QUERY_STATUS);
    SERVICE_STATUS_PROCESS p{};
    DWORD need;
    ASSERT_TRUE(
        QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&p), sizeof p, &need));
    // SIGKILL cannot be caught, so the service has no chance to report STOPPED itself. The manager
    // must notice the lost process and set both the state and the exit code.
    ASSERT_EQ(kill((pid_t)p.dwProcessId, SIGKILL), 0);
    ASSERT_EQ(Sc("wait \"Strata Frame Test\" STOPPED 30000", &out), 0) << out;
    // The structure still holds the values from before the kill and must be read again.
    ASSERT_TRUE(
        QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&p), sizeof p, &need));
    EXPECT_EQ(p.dwWin32ExitCode, (DWORD)ERROR_PROCESS_ABORTED);
    CloseServiceHandle(s);
    CloseServiceHandle(scm);
}

TEST_F(ServiceFrameTest, StartAndStopSwitchesReportTheirOutcome) {
    std::string out;
    // Not installed: the message, and a failing status (mended: not 0).
    int status = Run("-Start", &out);
    // The code is the HRESULT form of the Win32 error: 1060 is 0x424, which becomes 0x80070424
    // before it is mapped to a status.
    EXPECT_EQ(status, platform::ExitStatusFromCode(HRESULT_FROM_WIN32(ERROR_SERVICE_DOES_NOT_EXIST)));
    EXPECT_NE(out.find("Kyrix Strata Suite: Unable to start service"), std::string::npos) << out;
    EXPECT_NE(Run("-Stop", &out), 0);
    EXPECT_NE(out.find("Kyrix Strata Suite: Unable to stop service"), std::string::npos) << out;

    ASSERT_EQ(Run("-Service", &out), 0) << out;
    ASSERT_EQ(Run("-Start", &out), 0) << out;
    EXPECT_EQ(out.find("Unable"), std::string::npos) << out;
    ASSERT_EQ(Run("-start", &out), 0) << out; // running: no message
    // Slash and capitals are accepted like the dash forms above. The query below does not wait, so
    // the program must return only once the service has stopped.
    ASSERT_EQ(Run("/STOP", &out), 0) << out;
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE s = OpenServiceW(scm, kName, SERVICE_QUERY_STATUS);
    SERVICE_STATUS st{};
    ASSERT_TRUE(QueryServiceStatus(s, &st));
    EXPECT_EQ(st.dwCurrentState, (DWORD)SERVICE_STOPPED);
    CloseServiceHandle(s);
    CloseServiceHandle(scm);

    // Installing again over a running service waits for its stop, then re-creates it.
    ASSERT_EQ(Run("-Start", &out), 0) << out;
    ASSERT_EQ(Run("-Service", &out), 0) << out;
    EXPECT_EQ(out.find("Could not"), std::string::npos) << out;
    EXPECT_TRUE(ServiceExists());

    // RegServer takes the service away and leaves a plain COM server.
    ASSERT_EQ(Run("-RegServer -Service", &out), 0) << out;
    EXPECT_FALSE(ServiceExists());
    EXPECT_TRUE(AppIdExists());
    EXPECT_FALSE(AppIdHasLocalService());
}

TEST_F(ServiceFrameTest, BadInputLeavesNothingBehind) {
    frametest::SetDumpInstallToLog(1);
    std::string out;
    // An account that maps no user: the documented message, a failing status, no service,
    // no service-mode AppID.
    int status = Run("-Service CORP/ghost-user -", &out, "pw");
    // The program ends with the general E_FAIL, 0x80004005. The precise reason stays in the log as
    // 0x534, which is 1332, ERROR_NONE_MAPPED.
    EXPECT_EQ(status, platform::ExitStatusFromCode((DWORD)E_FAIL));
    EXPECT_NE(out.find("Strata Frame Test: Could not start service"), std::string::npos) << out;
    EXPECT_FALSE(ServiceExists());
    EXPECT_FALSE(AppIdHasLocalService());
    // The AppID key is created before the service is installed, as the order of log lines in the
    // first test shows, so a failed installation has to take the key away again.
    EXPECT_FALSE(AppIdExists());
    std::string log = frametest::ReadFile(frametest::InstallLogPath());
    // An account given as domain/user is turned into user@domain before it is looked up.
    EXPECT_NE(log.find("Install strUserName:ghost-user@CORP"), std::string::npos);
    EXPECT_NE(log.find("Install CreateService failed, szBuf:Could not start service"), std::string::npos);
    EXPECT_NE(log.find("GetAccountSid LookupAccountName HRESULT: 0x534"), std::string::npos);
    EXPECT_NE(log.find("ParseCommandLine RegisterAppId HRESULT: 0x80004005"), std::string::npos);

    // An unknown switch is no switch: the program runs, and without an AppID it ends
    // with the registry's error.
    status = Run("-Bogus", &out);
    EXPECT_EQ(status, (int)ERROR_FILE_NOT_FOUND);
    EXPECT_NE(out.find("exit code 0x2"), std::string::npos) << out;
}

// Command-line parsing.

TEST(ServiceFrameCommandLine, SwitchesAreFoundAnywhereCaseInsensitively) {
    // The pass fields hold the index of the switch found in the list given to FindFirstSwitch, or
    // -1 if there is none.
    struct Case {
        const wchar_t* line;
        int pass1; // UnregServer 0, RegServer 1
        int pass2; // Service 0, Start 1, Stop 2
    } cases[] = {
        {L"prog -RegServer", 1, -1},          {L"prog /regserver", 1, -1},
        {L"prog -REGSERVER\tx", 1, -1},       {L"prog -RegServerX", -1, -1},
        {L"prog -Start -UnregServer", 0, 1},  {L"prog -Stop -Service -Start", -1, 2},
        {L"/opt/Service/prog -Start", -1, 1}, {L"/opt/Service prog", -1, 0},
        {L"prog Service Start", -1, -1},      {L"prog -", -1, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KRXE::FindFirstSwitch(c.line, {L"UnregServer", L"RegServer"}), c.pass1) << c.line;
        // The position in the line decides, not the order of the list: "-Stop -Service -Start"
        // gives 2 for Stop. A switch needs a dash or slash before it and a blank, a tab or the end
        // after it. So "/opt/Service prog" counts as Service, while in "/opt/Service/prog -Start"
        // the next slash rules that out and Start is found.
        EXPECT_EQ(KRXE::FindFirstSwitch(c.line, {L"Service", L"Start", L"Stop"}), c.pass2) << c.line;
    }
}

TEST(ServiceFrameCommandLine, SplitKeepsQuotedSpacesAndEmptyPieces) {
    // Quotes around a piece keep its blanks together and are removed once, so four quotes leave
    // two and ""q"" leaves "q". Two blanks in a row produce an empty piece, but a blank at the end
    // adds none, and empty text gives no pieces.
    struct Case {
        const wchar_t* text;
        std::vector<std::wstring> pieces;
    } cases[] = {
        {L"a b", {L"a", L"b"}},
        {L"a  b", {L"a", L"", L"b"}},
        {L"prog -Service \"DOM/user\" \"pass word\"", {L"prog", L"-Service", L"DOM/user", L"pass word"}},
        {L"a \"\"\"\" b", {L"a", L"\"\"", L"b"}},
        {L"a \"\"q\"\" b", {L"a", L"\"q\"", L"b"}},
        {L"a ", {L"a"}},
        {L"", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::wstring> out;
        KRXE::SplitCommandLine(c.text, L' ', out);
        EXPECT_EQ(out, c.pieces) << c.text;
    }
    std::wstring text = L"n=";
    // 4294967295 is the largest 32-bit unsigned value, so the number must not pass through a
    // signed type, where it would print as -1.
    EXPECT_EQ(KRXE::AppendUInt(text, 4294967295u), L"n=4294967295");
}

} // namespace
