// Cost of the management-agent link per counter increment, as the registration pays
// it: mode off (one settings read and the log test), mode on without an agent (the
// job runs and every send ends unbound), and mode on with the stand-in agent (each
// job reaches the agent library, which appends one line to its record file). Jobs
// run inline so the table shows the whole cost of one report. The reference is one
// plain typed settings read through the same settings double.
#include "mailhost/productinfo/HMConnector.h"
#include "mailhost/productinfo/HMInfoSender.h"
#include "mailhost/productinfo/tests/TestSupport.h"

#include "testsupport/TestMachine.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <sys/stat.h>

STRATA_EXE_MODULE(_AtlModule)

using namespace pitest;

namespace {

typedef std::chrono::steady_clock Clock;
constexpr int kCalls = 20000;

template <class F> double NsPerCall(F f) {
    auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i)
        f();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kCalls;
}

} // namespace

int main() {
    testsupport::TestMachine machine;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    InstallFakeStore();
    CHMConnector::SetJobQueue([](IRequest* job) {
        job->Execute();
        delete job;
    });
    CHMConnector& connector = stdex::singleton<CHMConnector>::Instance();

    Put(kSuite, L"Settings\\HMMode", CComVariant(LONG(0)));
    double reference = NsPerCall([] { (void)SettingsHelpers::GetDWORDSetting(kSuite, L"Settings\\HMMode"); });

    double off = NsPerCall([&] { connector.IncrementStatistic(L"InfectedObjects"); });

    Put(kSuite, L"Settings\\HMMode", CComVariant(LONG(1)));
    double unbound = NsPerCall([&] { connector.IncrementStatistic(L"InfectedObjects"); });

    std::string home = platform::EnsureMachineFolder("agent");
    // The bench runs from bin/bench; the stand-in agent lies in bin.
    std::filesystem::path library =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "krxipc.so";
    std::filesystem::copy_file(library, home + "/krxipc.so",
                               std::filesystem::copy_options::overwrite_existing);
    chmod((home + "/krxipc.so").c_str(), 0755);
    chmod(home.c_str(), 0755);
    setenv("KRXIPC_RECORD_FILE", (home + "/calls.txt").c_str(), 1);
    SetRegistryString(L"SOFTWARE\\Tesmar\\Helmark\\Kyrix (R) Helmark Agent\\Settings", L"Home",
                      platform::FromUtf8(home));
    stdex::singleton<HMA::CHMInfoSender>::Instance().Init(45);
    double bound = NsPerCall([&] { connector.IncrementStatistic(L"InfectedObjects"); });

    std::printf("%-44s %12s %10s\n", "road (one counter increment)", "ns/call", "ratio");
    std::printf("%-44s %12.0f %10.2f\n", "reference: one typed settings read", reference, 1.0);
    std::printf("%-44s %12.0f %10.2f\n", "HMMode off", off, off / reference);
    std::printf("%-44s %12.0f %10.2f\n", "HMMode on, no agent (job inline)", unbound, unbound / reference);
    std::printf("%-44s %12.0f %10.2f\n", "HMMode on, stand-in agent (job inline)", bound, bound / reference);
    return 0;
}
