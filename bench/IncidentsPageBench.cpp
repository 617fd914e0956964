// The incidents page over 100 000 incidents: the time until the list shows its first
// rows and until the loader has filled it, against the same GetIncidents calls (100,
// then 50000 a call) made straight on the server object in the same run. The server
// is the console's in-process test server, so the figures are the page's own cost:
// parsing, the list, the hand-over from the loader, without the network.
#include "exchange/ConsolePanel/ConsolePanelCtrl.h"
#include "exchange/ConsolePanel/PP_Incidents.h"
#include "exchange/ConsolePanel/PSheetMMC.h"
#include "exchange/ConsolePanel/tests/FakeAdminLink.h"
#include "exchange/ConsolePanel/tests/ScriptedUi.h"

#include "platform/base/Text.h"
#include "platform/com/Com.h"
#include "testsupport/TestMachine.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QTableView>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The calls alone: the first 100, then 50000 a call until the position stays.
double CallsAlone(FakeAdminLink* server, double* firstMs) {
    auto start = Clock::now();
    LONG position = 0;
    SAFEARRAY* rows = nullptr;
    server->GetIncidents(0, 100, nullptr, &rows, &position);
    if (rows)
        SafeArrayDestroy(rows);
    *firstMs = Ms(Clock::now() - start);
    for (;;) {
        LONG before = position;
        rows = nullptr;
        server->GetIncidents(position, 50000, nullptr, &rows, &position);
        if (rows)
            SafeArrayDestroy(rows);
        if (position == before)
            break;
    }
    return Ms(Clock::now() - start);
}

} // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const char* source = std::getenv("STRATA_SOURCE_DIR");
    FakeAdminLink* server = FakeAdminLink::Create();
    server->LoadInstallationData(source ? source : STRATA_BENCH_SOURCE_DIR);
    const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
    for (int i = 0; i < count; ++i)
        server->AddIncident({L"sender" + std::to_wstring(i) + L"@example.com", L"user@example.com",
                             L"Quarterly report " + std::to_wstring(i), L"Infected",
                             std::to_wstring(46000 + i / 1000) + L"." + std::to_wstring(i % 1000),
                             L"report.zip", L"EICAR-Test-File"});

    double aloneFirst = 0;
    double aloneFull = CallsAlone(server, &aloneFirst);

    double pageFirst = 0, pageFull = 0;
    int shown = 0;
    {
        ScriptedMessageBoxes boxes;
        RecordingConsole console;
        RecordingNode node;
        CConsolePanelCtrl control;
        control.resize(1000, 700);
        control.show();
        control.Setup3(NodeKind::Statistics, static_cast<IKRXExchAdminLink*>(server), L"localhost",
                       L"Default", L"", &console, &node);
        CPSheetMain* sheet = control.CurrentSheet();
        auto start = Clock::now();
        sheet->SetActivePage(1);
        auto* page = dynamic_cast<CPP_Incidents*>(sheet->GetActivePage());
        if (!page || page->ListView()->model()->rowCount() == 0) {
            std::fprintf(stderr, "incidents page did not show rows\n");
            return 1;
        }
        pageFirst = Ms(Clock::now() - start);
        page->WaitForLoader();
        pageFull = Ms(Clock::now() - start);
        shown = page->ListView()->model()->rowCount();
    }
    server->Release();
    CoUninitialize();
    if (shown != count) {
        std::fprintf(stderr, "the page shows %d of %d incidents\n", shown, count);
        return 1;
    }
    std::printf("incidents page, %d incidents (in-process server)\n", count);
    std::printf("%-28s %12s %12s %8s\n", "", "page ms", "calls ms", "ratio");
    std::printf("%-28s %12.1f %12.1f %8.2f\n", "first rows shown", pageFirst, aloneFirst,
                pageFirst / aloneFirst);
    std::printf("%-28s %12.1f %12.1f %8.2f\n", "whole list loaded", pageFull, aloneFull,
                pageFull / aloneFull);
    return 0;
}
