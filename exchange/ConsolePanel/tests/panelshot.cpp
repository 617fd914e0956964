// panelshot: renders the console control's sheet of one node kind against the fake
// server and saves it as a PNG, for a person to look at.
//
//   panelshot --kind K [--profile P] [--group G] [--fixture F.reg]... [--tab N] [--size WxH] --out page.png
//
// --server NAME names a server of the tree's root (repeatable); --listfile PATH=LINES
// puts a list file on the server (UTF-16LE, "|" between lines). --report R gives the
// server a report (name, Header, Body, Recipients and LastDays, tab-separated); with
// --editor-out FILE the reports page's schedule editor is opened on its first report
// and saved too.
//
// The fake server holds the installation data (install/*.reg of the source tree, found
// through $STRATA_SOURCE_DIR or the build's source folder) and then every fixture
// given, in order. Runs headless unless QT_QPA_PLATFORM names another platform.
#include "exchange/ConsolePanel/ConsolePanelCtrl.h"
#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/PP_Incidents.h"
#include "exchange/ConsolePanel/PP_Quarantine.h"
#include "exchange/ConsolePanel/PP_Reports.h"
#include "exchange/ConsolePanel/ReportSchedule.h"
#include "exchange/ConsolePanel/PSheetMMC.h"
#include "exchange/ConsolePanel/tests/FakeAdminLink.h"
#include "exchange/ConsolePanel/tests/ScriptedUi.h"

#include "platform/base/Text.h"
#include "platform/com/Com.h"

#include <QApplication>
#include <QStyle>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// The tab-separated fields of an argument.
std::vector<std::wstring> TabFields(const std::string& line) {
    std::vector<std::wstring> fields;
    std::wstring text = platform::FromUtf8(line);
    for (size_t start = 0;;) {
        size_t tab = text.find(L'\t', start);
        fields.push_back(text.substr(start, tab == std::wstring::npos ? std::wstring::npos : tab - start));
        if (tab == std::wstring::npos)
            return fields;
        start = tab + 1;
    }
}

int Usage() {
    std::fprintf(
        stderr,
        "usage: panelshot --kind K [--profile P] [--group G] [--fixture F.reg]... [--tab N] [--size WxH] "
        "[--server NAME]... [--listfile PATH=LINE|LINE]... "
        "--out page.png\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    int kind = -1, tab = 0, width = 900, height = 640;
    std::string profile = "Default", out;
    std::vector<std::string> fixtures;
    // An incident as its seven tab-separated fields; a counter or product item as name=value.
    std::vector<std::string> incidents, counters, infos;
    // A quarantined object as date, virus, sender, subject, recipients and file name.
    std::vector<std::string> quarantined;
    // A report as name, Header, Body, Recipients and LastDays.
    std::vector<std::string> reports;
    std::string editorOut;
    std::string group;
    std::vector<std::string> servers, listFiles;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool more = i + 1 < argc;
        if (arg == "--kind" && more)
            kind = std::atoi(argv[++i]);
        else if (arg == "--profile" && more)
            profile = argv[++i];
        else if (arg == "--fixture" && more)
            fixtures.push_back(argv[++i]);
        else if (arg == "--tab" && more)
            tab = std::atoi(argv[++i]);
        else if (arg == "--size" && more && std::sscanf(argv[i + 1], "%dx%d", &width, &height) == 2)
            ++i;
        else if (arg == "--group" && more)
            group = argv[++i];
        else if (arg == "--server" && more)
            servers.push_back(argv[++i]);
        else if (arg == "--listfile" && more)
            listFiles.push_back(argv[++i]);
        else if (arg == "--quarantined" && more)
            quarantined.push_back(argv[++i]);
        else if (arg == "--report" && more)
            reports.push_back(argv[++i]);
        else if (arg == "--editor-out" && more)
            editorOut = argv[++i];
        else if (arg == "--incident" && more)
            incidents.push_back(argv[++i]);
        else if ((arg == "--counter" || arg == "--info") && more)
            (arg == "--counter" ? counters : infos).push_back(argv[++i]);
        else if (arg == "--out" && more)
            out = argv[++i];
        else
            return Usage();
    }
    if (kind < 0 || out.empty() || width <= 0 || height <= 0)
        return Usage();

    QApplication app(argc, argv);
    QApplication::setStyle("Fusion");
    const char* source = std::getenv("STRATA_SOURCE_DIR");
    std::string sourceDir = source ? source : STRATA_PANELSHOT_SOURCE_DIR;
    FakeAdminLink* server = FakeAdminLink::Create();
    if (!server->LoadInstallationData(sourceDir)) {
        std::fprintf(stderr, "panelshot: no installation data under %s/install\n", sourceDir.c_str());
        return 1;
    }
    for (const std::string& fixture : fixtures)
        if (!server->LoadRegFile(fixture)) {
            std::fprintf(stderr, "panelshot: cannot read %s\n", fixture.c_str());
            return 1;
        }
    for (const std::string& file : listFiles) {
        std::wstring text = platform::FromUtf8(file);
        size_t equals = text.find(L'=');
        std::wstring lines = std::wstring(1, wchar_t(0xFEFF));
        for (wchar_t c : text.substr(equals == std::wstring::npos ? text.size() : equals + 1))
            lines += c == L'|' ? std::wstring(L"\r\n") : std::wstring(1, c);
        server->SetFileBytes(text.substr(0, equals), platform::ToUtf16LE(lines + L"\r\n"));
    }
    for (const std::string& line : incidents) {
        FakeAdminLink::Incident incident;
        std::vector<std::wstring> fields = TabFields(line);
        for (size_t i = 0; i < incident.size() && i < fields.size(); ++i)
            incident[i] = fields[i];
        server->AddIncident(incident);
    }
    for (const std::string& line : quarantined) {
        std::vector<std::wstring> fields = TabFields(line);
        fields.resize(6);
        FakeAdminLink::QuarantinedObject object;
        object.date = fields[0];
        if (!fields[1].empty())
            object.viruses = {fields[1]};
        object.sender = fields[2];
        object.subject = fields[3];
        object.recipients = fields[4];
        object.fileName = fields[5];
        server->AddQuarantined(object);
    }
    for (const std::string& line : reports) {
        std::vector<std::wstring> fields = TabFields(line);
        fields.resize(5);
        const std::wstring key = L"SOFTWARE\\Norvane\\Strata Suite\\Reports\\" + fields[0];
        const wchar_t* names[] = {L"Header", L"Body", L"Recipients", L"LastDays"};
        for (int f = 0; f < 4; ++f)
            server->SetText(key, names[f], fields[size_t(f) + 1]);
    }
    for (const auto& [list, counter] : {std::pair{&counters, true}, std::pair{&infos, false}})
        for (const std::string& pair : *list) {
            std::wstring text = platform::FromUtf8(pair);
            size_t equals = text.find(L'=');
            std::wstring name = text.substr(0, equals);
            std::wstring value = equals == std::wstring::npos ? std::wstring() : text.substr(equals + 1);
            if (counter)
                server->SetCounter(name, value);
            else
                server->SetProductInfo(name, value);
        }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int rc = 0;
    {
        // Boxes are answered, never shown.
        ScriptedMessageBoxes boxes;
        RecordingConsole console;
        RecordingNode node;
        for (const std::string& name : servers)
            node.serverNames.push_back(platform::FromUtf8(name));
        CConsolePanelCtrl control;
        control.resize(width, height);
        control.show();
        control.Setup3(static_cast<ULONG>(kind), static_cast<IKRXExchAdminLink*>(server), L"localhost",
                       platform::FromUtf8(profile).c_str(), platform::FromUtf8(group).c_str(), &console,
                       &node);
        if (CPSheetMain* sheet = control.CurrentSheet()) {
            sheet->SetActivePage(tab);
            if (auto* incidents = dynamic_cast<CPP_Incidents*>(sheet->GetActivePage()))
                incidents->WaitForLoader();
            if (auto* quarantine = dynamic_cast<CPP_Quarantine*>(sheet->GetActivePage()))
                quarantine->WaitForWorker();
            auto* reports = dynamic_cast<CPP_Reports*>(sheet->GetActivePage());
            if (reports && !editorOut.empty()) {
                // The editor with one new trigger, saved as shown and cancelled.
                ScriptedModals modals;
                modals.script = [&](QDialog& dialog) {
                    if (auto* editor = dynamic_cast<CScheduleEditor*>(&dialog)) {
                        if (editor->Triggers().empty())
                            editor->OnNew();
                        dialog.adjustSize();
                        dialog.show();
                        QApplication::processEvents();
                        if (!dialog.grab().save(QString::fromStdString(editorOut), "PNG"))
                            rc = 1;
                    }
                    return int(IDCANCEL);
                };
                reports->OnSchedule();
            }
        }
        QApplication::processEvents();
        if (!control.grab().save(QString::fromStdString(out), "PNG")) {
            std::fprintf(stderr, "panelshot: cannot write %s\n", out.c_str());
            rc = 1;
        }
        for (const ShownBox& box : boxes.Shown())
            std::fprintf(stderr, "panelshot: box \"%s\": %s\n", platform::ToUtf8(box.caption).c_str(),
                         platform::ToUtf8(box.text).c_str());
    }
    server->Release();
    CoUninitialize();
    return rc;
}
