// Statistics store throughput in an installed machine: IncrementParam (counted in
// memory, a write-back of the increments every 1001st call) and AddIncident (an open
// of the database, the counters reload and one insert per call) on one component
// object, against a plain loop of the same insert on an open sqlite3 connection
// (synchronous NORMAL, one commit per row) in the same run. Figures as calls per
// second and as ratios to the plain loop.
#include "statsstore/StatsStoreObj.h"

#include "Common/Helpers/ServiceUtils.h"
#include "platform/base/Machine.h"
#include "testsupport/InstallMachine.h"
#include "testsupport/TestMachine.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

STRATA_EXE_MODULE(_AtlModule)

using Clock = std::chrono::steady_clock;

namespace {

const wchar_t kProfile[] = L"SOFTWARE\\Norvane\\Kyrix for Exchange$Default";

template <class F> double PerSecond(int count, F&& f) {
    auto start = Clock::now();
    for (int i = 0; i < count; ++i)
        f(i);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return count / seconds;
}

} // namespace

int main() {
    char self[4096] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string bin = std::string(self, n > 0 ? size_t(n) : 0);
    bin = bin.substr(0, bin.find_last_of('/'));
    bin = bin.substr(0, bin.find_last_of('/')); // bin/bench -> bin
    setenv("STRATA_BIN_DIR", bin.c_str(), 0);
    testsupport::TestMachine machine;
    std::string out;
    if (!testsupport::InstallMachine(&out)) {
        std::fprintf(stderr, "installation failed:\n%s\n", out.c_str());
        return 1;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::string database = platform::MachineRoot() + "/drive_c/Kyrix/Database/KyrixStats.db";

    CComObject<CStatsStoreObj>* object = nullptr;
    CComObject<CStatsStoreObj>::CreateInstance(&object);
    CComPtr<IStatsStore> store(object);
    CComBSTR profile(kProfile), counter(L"ScannedObjects");

    const int increments = 20000, incidents = 500;
    double incrementRate = PerSecond(increments, [&](int) { store->IncrementParam(profile, counter, 1); });

    PropertyMap columns;
    columns.emplace(L"MessageSender", CComVariant(L"sender@example.com"));
    columns.emplace(L"MessageRecipients", CComVariant(L"rcpt@example.com"));
    columns.emplace(L"MessageSubject", CComVariant(L"Quarterly report"));
    columns.emplace(L"State", CComVariant(L"Infected"));
    columns.emplace(L"DateTime", CComVariant(45000.5));
    columns.emplace(L"FileName", CComVariant(L"report.exe"));
    columns.emplace(L"VirusName", CComVariant(L"EICAR-Test-File"));
    CVariantArray array;
    ServiceUtils::Map2SafeArray(columns, array);
    double incidentRate = PerSecond(incidents, [&](int) { store->AddIncident(profile, array.GetArray()); });
    store.Release();

    sqlite3* db = nullptr;
    sqlite3_open(database.c_str(), &db);
    sqlite3_exec(db, "PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr);
    double plainRate = PerSecond(incidents, [&](int) {
        sqlite3_exec(
            db,
            "INSERT INTO [Incidents] VALUES ('sender@example.com', 'rcpt@example.com', 'Quarterly report', "
            "'Infected', '45000.5', 'report.exe', 'EICAR-Test-File');",
            nullptr, nullptr, nullptr);
    });
    sqlite3_close(db);
    CoUninitialize();

    std::printf("%-40s %14s %10s\n", "road", "calls/s", "ratio");
    std::printf("%-40s %14.0f %10.2f\n", "plain sqlite3 insert (reference)", plainRate, 1.0);
    std::printf("%-40s %14.0f %10.2f\n", "IStatsStore::IncrementParam", incrementRate,
                incrementRate / plainRate);
    std::printf("%-40s %14.0f %10.2f\n", "IStatsStore::AddIncident", incidentRate, incidentRate / plainRate);
    return 0;
}
