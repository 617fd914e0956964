#include "logs/logserver/tests/KeeperTestSupport.h"

#include "platform/base/Machine.h"
#include "platform/service/Service.h"

#include "testsupport/InstallMachine.h"
#include "testsupport/ServiceManagerFixture.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

namespace {

const char* kService = "\"Kyrix Strata Suite Attendant\"";

class KeeperService : public testsupport::ServiceManagerFixture {
protected:
    void SetUp() override {
        testsupport::ServiceManagerFixture::SetUp();
        std::string out;
        ASSERT_TRUE(testsupport::InstallMachine(&out)) << out;
        logs = logtest::MakeFolder("logs");
        logtest::SetString(kLoggingKeyPath, L"DebugLogsPath", logtest::W(logs));
        logtest::SetDword(kLoggingKeyPath, L"DumpToLog", 3);
        // The server's trace goes below the installation folder: keep it in this machine.
        install = logtest::MakeFolder("install");
        logtest::SetString(kSuiteKeyPath, L"InstallPath", logtest::W(install));
    }
    void TearDown() override {
        Run(std::string("sc stop ") + kService);
        Run(std::string("sc wait ") + kService + " STOPPED 60000");
        testsupport::ServiceManagerFixture::TearDown();
    }
    int Run(const std::string& command, std::string* out = nullptr) {
        std::string path = "PATH=" + testsupport::BinDir() + ":$PATH ";
        return testsupport::RunCommand(path + command + " 2>&1", out);
    }
    std::string Query() {
        std::string out;
        Run(std::string("sc query ") + kService, &out);
        return out;
    }
    std::string logs;
    std::string install;
};

struct ModeCase {
    const char* name;
    const wchar_t* mode;
};

class KeeperServiceModes : public KeeperService, public ::testing::WithParamInterface<ModeCase> {};

// A log client starts Keeper as a service through the activation, and its lines reach
// the log's file through the server; a stop lets the server write every line it
// accepted.
TEST_P(KeeperServiceModes, ModuleLinesArriveThroughTheServer) {
    std::string out;
    logtest::SetString(kLoggingKeyPath, L"LoggingMode", GetParam().mode);
    ASSERT_EQ(0, Run(testsupport::BinPath("Keeper") + " -Service", &out)) << out;
    ASSERT_EQ(0, Run(testsupport::BinPath("keeper-client") + " write client.log 20 remote", &out)) << out;
    EXPECT_NE(Query().find("RUNNING"), std::string::npos) << Query();
    ASSERT_EQ(0, Run(std::string("sc stop ") + kService, &out)) << out;
    ASSERT_EQ(0, Run(std::string("sc wait ") + kService + " STOPPED 60000", &out)) << out;
    std::wstring text = keepertest::ReadLog(logs + "client.log");
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(keepertest::Count(text, L"remote " + std::to_wstring(i) + L"\r\n"), 1u) << i;
    // The server's own trace saw the service start (lines of threads that trace at the
    // same moment may be lost, so only a line no other thread races is looked for).
    std::wstring trace = keepertest::ReadLog(install + "TEMP/KRXELogServer.log");
    EXPECT_NE(trace.find(L"Entering void CLogServerModule::ServiceMain(DWORD,LPTSTR *)"), std::wstring::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, KeeperServiceModes,
                         ::testing::Values(ModeCase{"Sync", L"Sync"}, ModeCase{"Async", L"Async"}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) { return info.param.name; });

// A client idle past a cull pass finds its log object cut off; its next line goes
// through a new object, so nothing is lost.
TEST_F(KeeperService, ClientIdlePastACullReconnectsAndLosesNothing) {
    std::string out;
    logtest::SetDword(kLoggingKeyPath, L"CullTime", 1);
    ASSERT_EQ(0, Run(testsupport::BinPath("Keeper") + " -Service", &out)) << out;
    ASSERT_EQ(0, Run(testsupport::BinPath("keeper-client") + " write idle.log 3 idle 2500", &out)) << out;
    ASSERT_EQ(0, Run(std::string("sc stop ") + kService, &out)) << out;
    ASSERT_EQ(0, Run(std::string("sc wait ") + kService + " STOPPED 60000", &out)) << out;
    std::wstring text = keepertest::ReadLog(logs + "idle.log");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(keepertest::Count(text, L"idle " + std::to_wstring(i) + L"\r\n"), 1u) << i;
}

} // namespace
