// The statistics store in the running main service, reached from this process
// through the component host, and its cleaner driven by the service's maintainer.
#include "statsstore/StatsStore.h"
#include "statsstore/tests/StatsStoreTestSupport.h"

#include "mailhost/tests/HostTestSupport.h"

#include "Common/Helpers/ComponentLookup.h"
#include "Common/Helpers/ServiceUtils.h"
#include "scanbridge/engineclient/base_client.h"
#include "standins/engine/tests/EngineProcess.h"
#include "testsupport/InstallMachine.h"
#include "testsupport/ServiceManagerFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

const wchar_t kDefault[] = L"SOFTWARE\\Norvane\\Kyrix for Exchange$Default";

int Shell(const std::string& command, std::string* out = nullptr) {
    return hosttest::RunInstalled(command, out);
}

std::string Database() {
    return platform::MachineRoot() + "/drive_c/Kyrix/Database/KyrixStats.db";
}

std::string Log() {
    std::ifstream in(platform::MachineRoot() + "/logs/MailHost.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class StatsStoreService : public testsupport::ServiceManagerFixture {
protected:
    void SetUp() override {
        testsupport::ServiceManagerFixture::SetUp();
        std::string out;
        ASSERT_TRUE(testsupport::InstallMachine(&out)) << out;
        ASSERT_EQ(0, Shell("reg add 'HKLM\\SOFTWARE\\Norvane\\Strata Suite\\Logging' /v DumpToLog /t "
                           "REG_DWORD /d 3 /f"));
        ASSERT_EQ(
            0,
            Shell("reg add 'HKLM\\SOFTWARE\\Norvane\\Strata Suite\\Logging' /v DebugLogsPath /t REG_SZ /d '" +
                  platform::MachineRoot() + "/logs' /f"));
        // The service's first product check asks the engine.
        std::string why;
        ASSERT_TRUE(engine.Start(&why)) << why;
        // The maintainer comes round often, and the cleaner deletes everything older than now.
        ASSERT_EQ(
            0,
            Shell("reg add 'HKLM\\SOFTWARE\\Norvane\\Strata Suite\\Maintainers' /v CallPeriod /t REG_DWORD "
                  "/d 200 /f",
                  &out))
            << out;
        ASSERT_EQ(
            0, Shell("reg add 'HKLM\\SOFTWARE\\Norvane\\Kyrix for Exchange\\Statistics' /v IncidentsMaxAge "
                     "/t REG_DWORD /d 0 /f",
                     &out))
            << out;
        ASSERT_TRUE(hosttest::StartMailHostService(&out)) << out << Log();
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    }
    void TearDown() override {
        CoUninitialize();
        std::string out;
        hosttest::StopMailHostService(&out);
        engine.Stop();
        testsupport::ServiceManagerFixture::TearDown();
    }
    enginetest::EngineProcess engine;
};

} // namespace

TEST_F(StatsStoreService, AnotherProcessCountsAndRecordsThroughTheHost) {
    CComPtr<IStatsStore> store;
    ServiceUtils::GetInterface<IStatsStore>(CID_STATS_STORE, store);
    ASSERT_TRUE(store);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(S_OK, store->IncrementParam(CComBSTR(kDefault), CComBSTR(L"ScannedObjects"), 1));
    SAFEARRAY* counters = nullptr;
    ASSERT_EQ(S_OK, store->GetStat(CComBSTR(kDefault), &counters));
    ASSERT_NE(nullptr, counters);
    LONG i = 0;
    CComVariant pair;
    ASSERT_EQ(S_OK, SafeArrayGetElement(counters, &i, &pair));
    CComVariant name, value;
    LONG k = 0;
    SafeArrayGetElement(pair.parray, &k, &name);
    k = 1;
    SafeArrayGetElement(pair.parray, &k, &value);
    EXPECT_EQ(std::wstring(L"ScannedObjects"), std::wstring(name.bstrVal));
    EXPECT_EQ(3, value.lVal);
    SafeArrayDestroy(counters);

    PropertyMap incident;
    incident.emplace(L"MessageSender", CComVariant(L"a@example.com"));
    incident.emplace(L"State", CComVariant(L"Cured"));
    incident.emplace(L"DateTime", CComVariant(41312.5));
    CVariantArray columns;
    ServiceUtils::Map2SafeArray(incident, columns);
    ASSERT_EQ(S_OK, store->AddIncident(CComBSTR(kDefault), columns.GetArray()));
    SAFEARRAY* rows = nullptr;
    LONG pos = -1;
    // The maintainer may already have cleared it: either one row or none.
    ASSERT_EQ(S_OK, store->GetIncidents(0, 10, nullptr, &rows, &pos));
    EXPECT_LE(pos, 1);
    if (rows)
        SafeArrayDestroy(rows);
    // The increments were only counted, not stored: after the reset nothing is left.
    ASSERT_EQ(S_OK, store->ClearStat(CComBSTR(kDefault)));
    counters = reinterpret_cast<SAFEARRAY*>(1);
    ASSERT_EQ(S_OK, store->GetStat(CComBSTR(kDefault), &counters));
    EXPECT_EQ(nullptr, counters);
    EXPECT_TRUE(statstest::Rows(statstest::Connect(Database()), "SELECT * FROM Statistics").empty());

    // The cleaner run by the maintainer removes the incident (dated 2013).
    std::vector<std::vector<std::string>> left{{"x"}};
    for (int round = 0; round < 300 && !left.empty(); ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = statstest::Rows(statstest::Connect(Database()), "SELECT Sender FROM Incidents");
    }
    EXPECT_TRUE(left.empty());
}

TEST_F(StatsStoreService, CountsStillCachedAreStoredWhenTheServiceStops) {
    CComPtr<IStatsStore> store;
    ServiceUtils::GetInterface<IStatsStore>(CID_STATS_STORE, store);
    ASSERT_TRUE(store);
    ASSERT_EQ(S_OK, store->IncrementParam(CComBSTR(kDefault), CComBSTR(L"InfectedObjects"), 2));
    store.Release();
    std::string out;
    ASSERT_TRUE(hosttest::StopMailHostService(&out)) << out;
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"InfectedObjects", "2"}}),
              statstest::Rows(statstest::Connect(Database()), "SELECT * FROM Statistics"));
}
