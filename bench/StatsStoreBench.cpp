// Statistics store roads in an installed machine, each on one component object and
// against a plain sqlite3 program on the same database file with the same
// durability (write-ahead log, synchronous NORMAL, one commit per row), in the same
// run, the roads taking turns in short blocks, each timed over all of its blocks:
//   - IncrementParam (counted in memory, written back every 1001st call) and
//     AddIncident (one row), against the plain insert of the same incident row;
//   - StoreToQuarantine of a 4 KiB object (next id, Base64 body file, row), against
//     the plain insert of the same row with the body text inline; its CPU time also
//     with that of the process's other threads;
//   - GetQuarantineItems and GetIncidents, pages of 50 over the rows stored: the first
//     page, the last one reached by paging from the start, and the last one asked
//     for directly, against the first page.
// Figures as calls per second or milliseconds, with the ratio to the reference
// (above 1 is better for rates, below 1 for times).
#include "bench/BuiltPrograms.h"
#include "statsstore/StatsStoreObj.h"

#include "Common/Helpers/ServiceUtils.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "testsupport/InstallMachine.h"
#include "testsupport/TestMachine.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>
#include <time.h>
#include <unistd.h>

STRATA_EXE_MODULE(_AtlModule)

using Clock = std::chrono::steady_clock;

namespace {

const wchar_t kProfile[] = L"SOFTWARE\\Norvane\\Kyrix for Exchange$Default";
const wchar_t kDescription[] =
    L"[Infected]\r\nFileName=invoice.pdf.exe\r\nSize=4096\r\n[MsgProps]\r\nPR_SUBJECT=Your invoice\r\n"
    L"[Viruses]\r\ninvoice.pdf.exe=EICAR-Test-File\r\n[DateTime]\r\nDateTime=41312.458333333336\r\n"
    L"[Macroses]\r\nMessageRecipients=bob@example.com\r\nMessageSender=mallory@example.org\r\n"
    L"MessageSubject=Your invoice\r\n";

template <class F> double Seconds(int count, F&& f) {
    auto start = Clock::now();
    for (int i = 0; i < count; ++i)
        f(i);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A plain program's connection to the file, with the store's durability.
sqlite3* PlainConnection(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_busy_timeout(db, 10000);
    sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr);
    return db;
}

// One prepared insert, bound and committed row by row.
class PlainInsert {
public:
    PlainInsert(sqlite3* db, const char* sql, std::vector<std::string> values) : m_values(std::move(values)) {
        sqlite3_prepare_v2(db, sql, -1, &m_insert, nullptr);
    }
    ~PlainInsert() { sqlite3_finalize(m_insert); }
    void operator()(int) {
        for (size_t i = 0; i < m_values.size(); ++i)
            sqlite3_bind_text(m_insert, int(i + 1), m_values[i].data(), int(m_values[i].size()),
                              SQLITE_STATIC);
        sqlite3_step(m_insert);
        sqlite3_reset(m_insert);
    }

private:
    sqlite3_stmt* m_insert = nullptr;
    std::vector<std::string> m_values;
};

double CpuSeconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return double(now.tv_sec) + now.tv_nsec / 1e9;
}

double ThreadCpuSeconds() {
    return CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
}

// Roads that write the same file take turns in short blocks and each is timed over all
// of its blocks: the machine's other work weighs on all alike, and so do the log's
// checkpoints (a block of 97 rows does not divide the 1 000 pages after which one
// runs, so they fall on each road in turn), which a road pays for what it wrote.
// Each checkpoint waits for the disk, so a road's share of them sways its time; the
// calling thread's own CPU time per call is kept beside, and the CPU time the process's
// other threads took meanwhile (work a call leaves to a thread of its own).
struct Turns {
    static constexpr int kBlock = 97;
    std::vector<std::function<void(int)>> roads;
    std::vector<double> seconds, cpu;
    double others = 0; // seconds, over the whole run

    // Calls per second of each road.
    std::vector<double> Run(int calls) {
        seconds.assign(roads.size(), 0);
        cpu.assign(roads.size(), 0);
        double processStart = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID), threadStart = ThreadCpuSeconds();
        for (int done = 0; done < calls; done += kBlock)
            for (size_t road = 0; road < roads.size(); ++road) {
                double start = ThreadCpuSeconds();
                seconds[road] += Seconds(std::min(kBlock, calls - done), roads[road]);
                cpu[road] += ThreadCpuSeconds() - start;
            }
        others = (CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processStart) - (ThreadCpuSeconds() - threadStart);
        std::vector<double> rates;
        for (double s : seconds)
            rates.push_back(calls / s);
        for (double& c : cpu)
            c = c / calls * 1e6;
        return rates;
    }
};

void Row(const char* road, const char* unit, double figure, const char* reference, double referenceFigure,
         double ratio) {
    std::printf("%-46s %12.1f %-8s %-34s %12.1f %8.2f\n", road, figure, unit, reference, referenceFigure,
                ratio);
}

} // namespace

int main() {
    bench::UseBuiltPrograms();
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
    std::printf("%-46s %12s %-8s %-34s %12s %8s\n", "road", "figure", "unit", "reference", "figure", "ratio");

    // Counting and incidents.
    // Enough rows that each road pays for a dozen checkpoints.
    const int increments = 20000, incidents = 12000;
    double incrementRate =
        increments / Seconds(increments, [&](int) { store->IncrementParam(profile, counter, 1); });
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
    // The plain program writes a table of the same layout beside, so the store's pages
    // below cover its own rows.
    sqlite3* plain = PlainConnection(database);
    sqlite3_exec(plain,
                 "CREATE TABLE PlainIncidents (Sender TEXT, Recipients TEXT, Subject TEXT, State TEXT, "
                 "DateTime NUMERIC, FileName TEXT, VirusName TEXT);",
                 nullptr, nullptr, nullptr);
    PlainInsert plainIncident(plain, "INSERT INTO [PlainIncidents] VALUES (?, ?, ?, ?, ?, ?, ?)",
                              {"sender@example.com", "rcpt@example.com", "Quarterly report", "Infected",
                               "45000.5", "report.exe", "EICAR-Test-File"});
    Turns incidentTurns;
    incidentTurns.roads = {[&](int) { store->AddIncident(profile, array.GetArray()); },
                           [&](int i) { plainIncident(i); },
                           // The same insert as a program that writes its statement text each time.
                           [&](int) {
                               sqlite3_exec(plain,
                                            "INSERT INTO [PlainIncidents] VALUES "
                                            "('sender@example.com', 'rcpt@example.com', "
                                            "'Quarterly report', 'Infected', '45000.5', "
                                            "'report.exe', 'EICAR-Test-File');",
                                            nullptr, nullptr, nullptr);
                           }};
    std::vector<double> incidentRates = incidentTurns.Run(incidents);
    double incidentRate = incidentRates[0], plainIncidents = incidentRates[1], plainText = incidentRates[2];
    Row("IStatsStore::IncrementParam", "calls/s", incrementRate, "plain insert, bound", plainIncidents,
        incrementRate / plainIncidents);
    Row("IStatsStore::AddIncident", "calls/s", incidentRate, "plain insert, bound", plainIncidents,
        incidentRate / plainIncidents);
    Row("IStatsStore::AddIncident", "calls/s", incidentRate, "plain insert, statement text", plainText,
        incidentRate / plainText);
    Row("IStatsStore::AddIncident, thread CPU", "us/call", incidentTurns.cpu[0], "plain insert, bound",
        incidentTurns.cpu[1], incidentTurns.cpu[0] / incidentTurns.cpu[1]);

    // The quarantine.
    std::string bodyBytes(4096, '\0');
    for (size_t i = 0; i < bodyBytes.size(); ++i)
        bodyBytes[i] = char(i * 131 + 7);
    CComBSTR name(L"invoice.pdf.exe"), description(kDescription);
    CComBSTR body;
    body.Attach(SysAllocStringByteLen(bodyBytes.data(), UINT(bodyBytes.size())));
    const int stores = 4100;
    // The same row with the body's Base64 text (5 5xx bytes) in the table.
    std::string encoded(((bodyBytes.size() + 2) / 3) * 4 + 2 * (bodyBytes.size() / 57), 'A');
    std::string text = "[Infected]\r\nFileName=invoice.pdf.exe\r\n...";
    text.resize(platform::ToUtf8(kDescription).size(), 'x');
    sqlite3_exec(plain,
                 "CREATE TABLE PlainQuarantine (ID INTEGER PRIMARY KEY, FileName TEXT, FileBody TEXT, "
                 "AddInfo TEXT, Date NUMERIC);",
                 nullptr, nullptr, nullptr);
    PlainInsert plainStore(plain, "INSERT INTO PlainQuarantine VALUES (NULL, ?, ?, ?, '41312.5')",
                           {"invoice.pdf.exe", encoded, text});
    Turns storeTurns;
    storeTurns.roads = {[&](int) { store->StoreToQuarantine(profile, name, body, description); },
                        [&](int i) { plainStore(i); }};
    std::vector<double> storeRates = storeTurns.Run(stores);
    double storeRate = storeRates[0], plainStores = storeRates[1];
    Row("IStatsStore::StoreToQuarantine 4 KiB", "calls/s", storeRate, "plain insert, body inline",
        plainStores, storeRate / plainStores);
    Row("IStatsStore::StoreToQuarantine, thread CPU", "us/call", storeTurns.cpu[0],
        "plain insert, body inline", storeTurns.cpu[1], storeTurns.cpu[0] / storeTurns.cpu[1]);
    // Every other thread's time counted to the store: the files it makes ahead.
    double storeProcess = storeTurns.cpu[0] + storeTurns.others / stores * 1e6;
    Row("IStatsStore::StoreToQuarantine, all threads' CPU", "us/call", storeProcess,
        "plain insert, body inline", storeTurns.cpu[1], storeProcess / storeTurns.cpu[1]);
    sqlite3_close(plain);

    // Pages of 50.
    auto quarantinePage = [&](LONG position, LONG* next) {
        SAFEARRAY* page = nullptr;
        store->GetQuarantineItems(profile, position, 50, &page, next);
        SafeArrayDestroy(page);
    };
    auto incidentPage = [&](LONG position, LONG* next) {
        SAFEARRAY* page = nullptr;
        store->GetIncidents(position, 50, nullptr, &page, next);
        if (page)
            SafeArrayDestroy(page);
    };
    struct PageRoad {
        const char* name;
        std::function<void(LONG, LONG*)> page;
        int rows;
    } roads[] = {{"GetQuarantineItems", quarantinePage, stores}, {"GetIncidents", incidentPage, incidents}};
    for (const PageRoad& road : roads) {
        const int rows = road.rows, repeat = 20;
        LONG next = 0;
        double first = Seconds(repeat, [&](int) { road.page(0, &next); }) / repeat * 1000;
        // From the start to the last page, as a console pages.
        LONG position = 0;
        double last = 0;
        while (position >= 0 && position < rows) {
            LONG after = 0;
            double ms = Seconds(1, [&](int) { road.page(position, &after); }) * 1000;
            if (after >= rows)
                last = ms;
            position = after;
        }
        // Positions no page ended at.
        double direct =
            Seconds(repeat, [&](int i) { road.page(rows - 49 - 2 * (i % 2), &next); }) / repeat * 1000;
        std::string base = std::string(road.name) + ", page of 50 of " + std::to_string(rows) + ": ";
        Row((base + "first").c_str(), "ms", first, "first page", first, 1.0);
        Row((base + "last, paged").c_str(), "ms", last, "first page", first, last / first);
        Row((base + "last, direct").c_str(), "ms", direct, "first page", first, direct / first);
    }
    store.Release();
    CoUninitialize();
    return 0;
}
