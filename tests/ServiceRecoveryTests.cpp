// The installed services come back by themselves: the main service, the log server
// and the engine, each killed, run again after the failure action's delay; when the
// service manager itself dies, the services stop cleanly and the next manager starts
// again every one of them that ran.
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/registry/Registry.h"
#include "platform/service/ScmProtocol.h"
#include "platform/service/Service.h"
#include "tests/RoadSupport.h"
#include "testsupport/InstallMachine.h"
#include "testsupport/RegistryValues.h"
#include "testsupport/ServiceManagerFixture.h"
#include "testsupport/TestMachine.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// In the order they start.
using roadtest::kServices;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Whether a process has ended (an orphan may stay unreaped a while).
bool Ended(pid_t pid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

bool EndsWithin(pid_t pid, int seconds) {
    for (int i = 0; i < seconds * 50; ++i) {
        if (Ended(pid))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class ServiceRecovery : public testsupport::ServiceManagerFixture {
protected:
    void SetUp() override {
        ServiceManagerFixture::SetUp();
        std::string out;
        ASSERT_TRUE(testsupport::InstallMachine(&out)) << out;
        // Logs and the log server's trace stay inside this machine.
        std::string logs = platform::EnsureMachineFolder("logs"),
                    install = platform::EnsureMachineFolder("install");
        testsupport::SetText(L"SOFTWARE\\Norvane\\Strata Suite\\Logging", L"DebugLogsPath",
                             platform::FromUtf8(logs + "/"));
        testsupport::SetText(L"SOFTWARE\\Norvane\\Strata Suite", L"InstallPath",
                             platform::FromUtf8(install + "/"));
        // The main service's trace shows when its start sequence is through.
        testsupport::SetNumber(L"SOFTWARE\\Norvane\\Strata Suite\\Logging", L"DumpToLog", 3);
        for (const char* step : {"kvengine -install", "Keeper -Service", "MailHost -Service"})
            ASSERT_EQ(Run(step, &out), 0) << step << ": " << out;
    }
    void TearDown() override {
        // The main service first: it looks for the log server's watchdog as it stops.
        for (int i = (int)std::size(kServices) - 1; i >= 0; --i) {
            Run(std::string("sc stop \"") + kServices[i] + "\"");
            Run(std::string("sc wait \"") + kServices[i] + "\" STOPPED 30000");
        }
        ServiceManagerFixture::TearDown();
    }
    int Run(const std::string& command, std::string* out = nullptr) {
        std::string ignored;
        return testsupport::RunCommand("PATH=" + testsupport::BinDir() + ":$PATH " + command + " 2>&1",
                                       out ? out : &ignored);
    }
    SERVICE_STATUS_PROCESS Status(const std::string& name) {
        SERVICE_STATUS_PROCESS p{};
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE s =
            scm ? OpenServiceW(scm, platform::FromUtf8(name).c_str(), SERVICE_QUERY_STATUS) : nullptr;
        DWORD need = 0;
        if (s)
            QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&p), sizeof p, &need);
        if (s)
            CloseServiceHandle(s);
        if (scm)
            CloseServiceHandle(scm);
        return p;
    }
    bool Running(const std::string& name, int seconds) {
        return platform::service::WaitForServiceState(platform::FromUtf8(name), SERVICE_RUNNING,
                                                      DWORD(seconds * 1000)) == 0;
    }
    // How many main service processes have loaded their parts.
    int MainServiceStarts() {
        std::string log = ReadFile(platform::MachinePath("logs/MailHost.log"));
        int n = 0;
        for (size_t at = log.find("Exiting CStartupLoader::LoadStartups"); at != std::string::npos;
             at = log.find("Exiting CStartupLoader::LoadStartups", at + 1))
            ++n;
        return n;
    }
    std::string Output(const std::string& name) {
        return ReadFile(platform::MachinePath("run/services/" + name + ".out"));
    }
};

TEST_F(ServiceRecovery, KilledServicesRunAgainAfterTheirDelayAndAllComeBackAfterTheManagerDies) {
    // The installation sets every one of them to restart.
    for (const char* name : kServices) {
        std::string out;
        ASSERT_EQ(Run(std::string("sc qfailure \"") + name + "\"", &out), 0) << out;
        EXPECT_NE(out.find("RESET_PERIOD (in seconds)    : 86400"), std::string::npos) << name << out;
        EXPECT_NE(out.find("FAILURE_ACTIONS              : RESTART -- Delay = 5000 milliseconds."),
                  std::string::npos)
            << name << out;
        // This machine restarts quickly.
        ASSERT_EQ(Run(std::string("sc failure \"") + name + "\" reset= 60 actions= restart/300", &out), 0)
            << out;
    }
    for (const char* name : kServices) {
        std::string out;
        ASSERT_EQ(Run(std::string("sc start \"") + name + "\"", &out), 0) << out;
        ASSERT_TRUE(Running(name, 60)) << name;
    }

    for (const char* name : kServices) {
        pid_t before = (pid_t)Status(name).dwProcessId;
        ASSERT_GT(before, 0) << name;
        ASSERT_EQ(kill(before, SIGKILL), 0) << name;
        ASSERT_TRUE(EndsWithin(before, 10)) << name;
        bool back = false;
        for (int i = 0; i < 3000 && !back; ++i) {
            SERVICE_STATUS_PROCESS p = Status(name);
            back = p.dwCurrentState == SERVICE_RUNNING && p.dwProcessId && (pid_t)p.dwProcessId != before;
            if (!back)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(back) << name << " state " << Status(name).dwCurrentState;
    }

    // The main service reports running before its start sequence has loaded its parts,
    // and a stop waits for that sequence: without the manager, its calls to the engine
    // and to the components the manager would start end only at their timeouts. So the
    // manager dies once the second main service process (the one started again) is
    // through it.
    bool started = false;
    for (int i = 0; i < 3000 && !started; ++i) {
        started = MainServiceStarts() >= 2;
        if (!started)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(started) << ReadFile(platform::MachinePath("logs/MailHost.log"));

    // The manager dies: the services stop in order, without a sanitizer's complaint,
    // and a new manager brings back all of them, the engine that was started on demand
    // too.
    std::vector<pid_t> old;
    for (const char* name : kServices)
        old.push_back((pid_t)Status(name).dwProcessId);
    long manager = 0;
    std::ifstream(platform::service::detail::LockPath()) >> manager;
    ASSERT_GT(manager, 0);
    for (const char* name : kServices)
        std::ofstream(platform::MachinePath("run/services/" + std::string(name) + ".out"), std::ios::trunc);
    ASSERT_EQ(kill((pid_t)manager, SIGKILL), 0);
    // The engine goes at once, and the main service's stop gives up on it only at the
    // engine client's 30-second time limit.
    for (size_t i = 0; i < old.size(); ++i)
        EXPECT_TRUE(EndsWithin(old[i], 75)) << kServices[i];
    for (const char* name : kServices) {
        std::string out = Output(name);
        EXPECT_EQ(out.find("runtime error"), std::string::npos) << name << out;
        EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << name << out;
    }
    ASSERT_EQ(platform::service::EnsureServiceManager(), 0u);
    for (const char* name : kServices)
        EXPECT_TRUE(Running(name, 60)) << name;
}

} // namespace
