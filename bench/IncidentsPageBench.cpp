// The incidents page over 100 000 incidents: the time until the list shows its first
// rows and until the loader has filled it, against the same GetIncidents calls (100,
// then 50000 a call) made without the page in the same run, on two roads:
//   - the console's in-process test server: the page's own cost (parsing, the list,
//     the hand-over from the loader), without the network;
//   - the real client to a running main service whose statistics database holds the
//     incidents (written by the store's own table code): what an administrator waits.
#include "bench/SuiteRun.h"
#include "exchange/ConsolePanel/ConsolePanelCtrl.h"
#include "exchange/ConsolePanel/PP_Incidents.h"
#include "exchange/ConsolePanel/PSheetMMC.h"
#include "exchange/ConsolePanel/tests/FakeAdminLink.h"
#include "exchange/ConsolePanel/tests/ScriptedUi.h"
#include "statsstore/tests/StatsFill.h"

#include "Common/HRX.h"

#include "platform/base/Text.h"
#include "platform/com/Com.h"
#include "testsupport/InstallMachine.h"
#include "testsupport/LocalAccount.h"
#include "testsupport/TestMachine.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QTableView>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Both times count from one start, so full includes first. A run that gives up early leaves rows
// at 0, which the callers' comparison with the expected count then rejects.
struct Times {
    double first = 0, full = 0;
    int rows = 0;
};

// The calls alone: the first 100, then 50000 a call until the position stays.
Times CallsAlone(IKRXExchAdminLink* server) {
    Times t;
    auto start = Clock::now();
    // The position returned by one call is the start of the next. If it advances by the rows
    // delivered, 100 000 incidents take it to 100, 50 100 and 100 000, and one further call that
    // leaves it there ends the loop; that closing call is part of the full time.
    LONG position = 0;
    SAFEARRAY* rows = nullptr;
    server->GetIncidents(0, 100, nullptr, &rows, &position);
    if (rows)
        SafeArrayDestroy(rows);
    t.first = Ms(Clock::now() - start);
    for (;;) {
        LONG before = position;
        // The array of the previous call is already destroyed; without the reset, a call that
        // hands back none would have the old one destroyed twice.
        rows = nullptr;
        server->GetIncidents(position, 50000, nullptr, &rows, &position);
        if (rows)
            SafeArrayDestroy(rows);
        if (position == before)
            break;
    }
    t.full = Ms(Clock::now() - start);
    // Reading began at 0, so the final position doubles as the number of incidents read.
    t.rows = int(position);
    return t;
}

// The statistics node's incidents tab shown, then its loader waited for.
Times Page(IKRXExchAdminLink* server) {
    Times t;
    ScriptedMessageBoxes boxes;
    RecordingConsole console;
    RecordingNode node;
    // Declared after the console and the node because it is given pointers to both: locals are
    // destroyed in reverse order, so the control goes first.
    CConsolePanelCtrl control;
    control.resize(1000, 700);
    control.show();
    control.Setup3(NodeKind::Statistics, server, L"localhost", L"Default", L"", &console, &node);
    CPSheetMain* sheet = control.CurrentSheet();
    // The clock starts once the control is set up and its sheet exists, so only the switch to the
    // tab and the loading are timed.
    auto start = Clock::now();
    sheet->SetActivePage(1);
    auto* page = dynamic_cast<CPP_Incidents*>(sheet->GetActivePage());
    // The rows are looked for as soon as SetActivePage returns, with no wait between; a page of
    // another type or an empty list ends the run with zeros.
    if (!page || page->ListView()->model()->rowCount() == 0)
        return t;
    t.first = Ms(Clock::now() - start);
    page->WaitForLoader();
    t.full = Ms(Clock::now() - start);
    t.rows = page->ListView()->model()->rowCount();
    // Printed after both times are taken, so the output does not count towards them.
    for (const ShownBox& box : boxes.Shown())
        std::fprintf(stderr, "box: %s\n", platform::ToUtf8(box.text).c_str());
    return t;
}

// The ratio is page time over call time: 150 ms against 100 ms prints 1.50, and the part above 1
// is what the page adds.
void Print(const char* road, int count, const Times& page, const Times& calls) {
    std::printf("incidents page, %d incidents (%s)\n", count, road);
    std::printf("%-28s %12s %12s %8s\n", "", "page ms", "calls ms", "ratio");
    std::printf("%-28s %12.1f %12.1f %8.2f\n", "first rows shown", page.first, calls.first,
                page.first / calls.first);
    std::printf("%-28s %12.1f %12.1f %8.2f\n", "whole list loaded", page.full, calls.full,
                page.full / calls.full);
}

// A pure function of the index, so every run stores the same rows. The date grows by 1 every 1440
// rows: row 720 gets 46000.5, and 100 000 rows span about 69.
statsfill::IncidentRow Incident(size_t i) {
    statsfill::IncidentRow row;
    row.sender = L"sender" + std::to_wstring(i) + L"@example.com";
    row.recipients = L"user@example.com";
    row.subject = L"Quarterly report " + std::to_wstring(i);
    row.state = L"Infected";
    row.date = 46000 + double(i) / 1440;
    row.fileName = L"report.zip";
    row.virusName = L"EICAR-Test-File";
    return row;
}

void SetText(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    HKEY h = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
    // The size is in bytes and includes the terminating null, as REG_SZ data requires: a
    // four-character port is stored as 5 * sizeof(wchar_t).
    RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   DWORD((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(h);
}

// The real client to the main service of a fresh machine; false when it cannot run.
bool RealRoad(int count, Times& page, Times& calls) {
    std::string out;
    // Checked before anything is installed, so a run without root leaves this road with nothing
    // set up.
    if (::geteuid() != 0) {
        std::fprintf(stderr, "the real road needs root (a local account for the transport)\n");
        return false;
    }
    if (!testsupport::InstallMachine(&out)) {
        std::fprintf(stderr, "installation failed:\n%s\n", out.c_str());
        return false;
    }
    testsupport::LocalAccount account("incb");
    if (!account.Make()) {
        std::fprintf(stderr, "the local account cannot be made\n");
        return false;
    }
    const std::wstring app = L"SOFTWARE\\Norvane\\Kyrix for Exchange";
    std::string credentials = platform::MachinePath("admin-credentials");
    // The temporary stream closes at the end of this statement, so both lines, user then password,
    // are on disk before the path is published in the environment.
    std::ofstream(credentials) << account.user << "\n" << account.password << "\n";
    ::chmod(credentials.c_str(), 0600);
    ::setenv("STRATA_ADMIN_CREDENTIALS", credentials.c_str(), 1);
    // One number goes to both the environment variable and the registry's Endpoint value; the two
    // must agree for client and service to meet.
    int port = testsupport::FreePort();
    ::setenv("STRATA_ADMIN_ENDPOINT", std::to_string(port).c_str(), 1);
    SetText(app + L"\\AdminGate\\RPC", L"Endpoint", std::to_wstring(port));
    // The group value takes the account's own name, the same one that heads the credentials file.
    SetText(app + L"\\AdminGate\\RPC", L"AdministratorsGroup", platform::FromUtf8(account.user));
    SetText(L"SOFTWARE\\Norvane\\Strata Suite\\Startup\\Components\\AdminGate", L"CID",
            L"{D0EEF3E4-DA0E-4fc4-B46D-E3B64C33FE3D}");
    // AppName holds the registry path under which the AdminGate\RPC values were just written, so
    // the two must be changed together.
    SetText(L"SOFTWARE\\Norvane\\Strata Suite\\Startup\\Components\\AdminGate", L"AppName", app);
    std::string database = statsfill::DatabasePath();
    try {
        // Filled before the suite starts, so no incidents are being written while the times are
        // taken.
        statsfill::AddIncidents(database, size_t(count), Incident);
    } catch (const HRXEx& e) {
        std::fprintf(stderr, "the database cannot be filled: 0x%08X\n", unsigned(e.GetHr()));
        return false;
    }
    bench::SuiteRun suite;
    if (!suite.Start(&out))
        return false;
    bool ok = false;
    {
        // The inner block releases the link before suite.Stop(), while the service it talks to is
        // still running.
        CComPtr<IKRXExchAdminLink> link;
        HRESULT hr = CoCreateInstance(CLSID_KRXExchAdminLink, nullptr, CLSCTX_INPROC_SERVER, IID_IKRXExchAdminLink,
                                      reinterpret_cast<void**>(&link.p));
        if (SUCCEEDED(hr))
            hr = link->Connect(CComBSTR(L"localhost"));
        if (FAILED(hr)) {
            std::fprintf(stderr, "the client does not connect: 0x%08X\n", unsigned(hr));
        } else {
            // Once to open the database and warm its pages, then measured: calls, page.
            CallsAlone(link);
            calls = CallsAlone(link);
            page = Page(link);
            // Both roads must have delivered every incident; otherwise the ratio would compare
            // different amounts of work.
            ok = calls.rows == count && page.rows == count;
            if (!ok)
                std::fprintf(stderr, "the calls read %d and the page shows %d of %d incidents\n", calls.rows,
                             page.rows, count);
            link->DisConnect();
        }
    }
    suite.Stop();
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    bench::UseBuiltPrograms();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0);
    // Qt picks its platform plugin while this object is constructed, so the variables above have
    // to be set first. They are set without overwriting, so a value from the caller's environment
    // wins.
    QApplication app(argc, argv);
    testsupport::TestMachine machine;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
    int rc = 0;

    {
        // The environment variable takes precedence over the source directory compiled in.
        const char* source = std::getenv("STRATA_SOURCE_DIR");
        FakeAdminLink* server = FakeAdminLink::Create();
        server->LoadInstallationData(source ? source : STRATA_BENCH_SOURCE_DIR);
        for (int i = 0; i < count; ++i)
            server->AddIncident({L"sender" + std::to_wstring(i) + L"@example.com", L"user@example.com",
                                 L"Quarterly report " + std::to_wstring(i), L"Infected",
                                 std::to_wstring(46000 + i / 1000) + L"." + std::to_wstring(i % 1000),
                                 L"report.zip", L"EICAR-Test-File"});
        Times calls = CallsAlone(server);
        Times page = Page(server);
        // Released only after both measurements, since CallsAlone and Page borrow the pointer.
        server->Release();
        // A short list prints no table and makes the exit code 1, but the real road is still
        // tried.
        if (page.rows != count) {
            std::fprintf(stderr, "the page shows %d of %d incidents\n", page.rows, count);
            rc = 1;
        } else {
            Print("in-process test server", count, page, calls);
        }
    }

    Times page, calls;
    // The exit code is also 1 when this road cannot run at all, for instance without root, even if
    // the in-process table was printed.
    if (RealRoad(count, page, calls))
        Print("real client, running main service", count, page, calls);
    else
        rc = 1;
    CoUninitialize();
    return rc;
}
