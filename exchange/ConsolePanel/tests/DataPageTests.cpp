// The data pages of the console control against the fake server: what they fetch and
// show, how the loader fills a long list while the page stays usable, and what their
// buttons send to the server.
#include "exchange/ConsolePanel/ConsolePanelCtrl.h"
#include "exchange/ConsolePanel/FilterCompare.h"
#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/PP_Incidents.h"
#include "exchange/ConsolePanel/PP_Quarantine.h"
#include "exchange/ConsolePanel/QuarantineListCtrl.h"
#include "exchange/ConsolePanel/PP_StatSt.h"
#include "exchange/ConsolePanel/PP_Version.h"
#include "exchange/ConsolePanel/PSheetMMC.h"
#include "exchange/ConsolePanel/tests/FakeAdminLink.h"
#include "exchange/ConsolePanel/tests/ScriptedUi.h"

#include "platform/base/Text.h"
#include "platform/com/Com.h"
#include "testsupport/QtTestMain.h"
#include "testsupport/TestMachine.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QFile>
#include <QLabel>
#include <QTextEdit>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <QDir>

#include <memory>
#include <set>

namespace {

// kStatistics is built from kRoot when the program starts, so kRoot has to stay above it: within
// one source file such objects are initialised in order of definition.
const std::wstring kRoot = L"SOFTWARE\\Norvane\\Kyrix for Exchange";
const std::wstring kStatistics = kRoot + L"\\Statistics";

QString Q(const std::wstring& text) {
    return QString::fromStdWString(text);
}

// The section is state kept in the shared instance, so it is set before each lookup. Expected
// captions are read from the same texts as the pages use and need no change when a caption is
// reworded.
std::wstring Text(const wchar_t* section, const wchar_t* key) {
    CIniText::Instance().SetSection(section);
    return CIniText::Instance().GetText(key);
}

// The number goes into the sender and the subject, which lets a test tell from a cell which
// incident landed in a row. The default date shows as 1/1/2008 12:00:00 PM.
FakeAdminLink::Incident Row(int n, const std::wstring& date = L"39448.5") {
    return {L"sender" + std::to_wstring(n) + L"@example.com",
            L"to@example.com",
            L"subject " + std::to_wstring(n),
            L"Infected",
            date,
            L"file.exe",
            L"EICAR-Test-File"};
}

// One console control wired to a fake server, with scripted message boxes and file dialogs in
// place of real ones. The server is filled before a page is shown, because the pages fetch while
// they open.
struct Console {
    Console() : server(FakeAdminLink::Create()) {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // The module path, the installation data and the age limit are in place before the control
        // is made. The 30 set here is what the incidents page later shows in its age field.
        SetModuleFile(platform::FromUtf8(testsupport::BinPath("ConsolePanel.so")));
        server->LoadInstallationData(testsupport::SourceDir());
        server->SetDword(kStatistics, L"IncidentsMaxAge", 30);
        control = std::make_unique<CConsolePanelCtrl>();
        control->resize(900, 700);
        control->show();
    }
    ~Console() {
        // The control goes first, so its pages are gone before the fixture gives up its reference
        // to the server and leaves COM. The boxes, dialogs and recorders are members and outlive
        // this body, so they are still there while the control closes.
        control.reset();
        server->Release();
        CoUninitialize();
    }
    void AddIncidents(int count, int from = 0) {
        for (int i = from; i < from + count; ++i)
            server->AddIncident(Row(i));
    }
    void Show(ULONG kind) {
        // The addresses of the two recorders are handed over, so they must live as long as the
        // control may use them. Calling this again with another kind moves the same control to
        // another node.
        control->Setup3(kind, static_cast<IKRXExchAdminLink*>(server), L"mail1", L"Default", L"", &console,
                        &node);
    }
    // The incidents tab of the statistics node, its loader ended.
    CPP_Incidents* Incidents() {
        Show(NodeKind::Statistics);
        CPSheetMain* sheet = control->CurrentSheet();
        if (!sheet || sheet->GetPageCount() < 2)
            return nullptr;
        // The incidents page is the second tab, index 1. A missing sheet, a single tab or a page
        // of another class gives null, so tests verify the pointer before using it.
        sheet->SetActivePage(1);
        auto* page = dynamic_cast<CPP_Incidents*>(sheet->GetActivePage());
        if (page)
            page->WaitForLoader();
        return page;
    }

    ScriptedMessageBoxes boxes;
    ScriptedFileDialogs files;
    RecordingConsole console;
    RecordingNode node;
    FakeAdminLink* server;
    std::unique_ptr<CConsolePanelCtrl> control;
};

// The server numbers quarantined objects from 1 in the order they are added, so Object(3) added
// fourth gets the id 4. The body is bytes rather than wide text because it ends up in a saved file
// unchanged.
FakeAdminLink::QuarantinedObject Object(int n, const std::wstring& date = L"46000.5") {
    FakeAdminLink::QuarantinedObject object;
    object.date = date;
    object.viruses = {L"EICAR-Test-File"};
    object.sender = L"sender" + std::to_wstring(n) + L"@example.com";
    object.subject = L"subject " + std::to_wstring(n);
    object.recipients = L"to@example.com";
    object.fileName = L"file" + std::to_wstring(n) + L".com";
    object.body = "body " + std::to_string(n);
    return object;
}

// Waiting for the worker makes the row count and the cells final before a test looks at them. The
// call log then holds the complete first load.
CPP_Quarantine* ShowQuarantine(Console& console) {
    console.Show(NodeKind::Quarantine);
    auto* page = dynamic_cast<CPP_Quarantine*>(console.control->CurrentSheet()->GetActivePage());
    if (page)
        page->WaitForWorker();
    return page;
}

// Reads through the view's model, so rows count in the order shown after sorting and filtering.
// Column 0 carries the check box, which puts the date at 1, the viruses at 2 and the sender at 3.
QString Cell(CPP_Quarantine* page, int row, int column) {
    QAbstractItemModel* model = page->List()->model();
    return model->data(model->index(row, column)).toString();
}

// Sets the mark through the model with the check state role, the route an edit in the view takes,
// so the page reacts and enables its buttons.
void Check(CPP_Quarantine* page, int row) {
    QAbstractItemModel* model = page->List()->model();
    model->setData(model->index(row, 0), Qt::Checked, Qt::CheckStateRole);
}

QString Cell(CPP_Incidents* page, int row, int column) {
    QAbstractItemModel* model = page->ListView()->model();
    return model->data(model->index(row, column)).toString();
}

int Rows(CPP_Incidents* page) {
    return page->ListView()->model()->rowCount();
}

} // namespace

// Qt Test runs the private slots as test functions. Each builds its own Console, so server data,
// boxes and call logs do not carry over from one to the next.
class IncidentTests : public QObject {
    Q_OBJECT
private slots:
    // The page asks for 100 rows itself, then the loader asks for up to 50000 from where the last
    // answer ended, until an answer brings nothing. With 50150 incidents the starts are 0, 100,
    // 50100 and 50150, the last one empty. With exactly 100 the loader's first request is already
    // the empty one, and an empty list still gets that request.
    void theFirstHundredComeAtOnceAndTheLoaderFetchesTheRest() {
        struct Case {
            int incidents;
            std::vector<std::wstring> fetches;
        };
        const Case cases[] = {
            {0, {L"GetIncidents 0 100", L"GetIncidents 0 50000"}},
            {100, {L"GetIncidents 0 100", L"GetIncidents 100 50000"}},
            {250, {L"GetIncidents 0 100", L"GetIncidents 100 50000", L"GetIncidents 250 50000"}},
            {50150,
             {L"GetIncidents 0 100", L"GetIncidents 100 50000", L"GetIncidents 50100 50000",
              L"GetIncidents 50150 50000"}},
        };
        for (const Case& c : cases) {
            Console console;
            console.AddIncidents(c.incidents);
            CPP_Incidents* page = console.Incidents();
            QVERIFY(page);
            QCOMPARE(console.server->CallsOf(L"GetIncidents"), c.fetches);
            QCOMPARE(Rows(page), c.incidents);
            // Waiting for the loader may return just before its running state is cleared, so a
            // loader that still counts as running is accepted once the records are complete.
            QVERIFY(!page->LoaderRunning() || page->List().RecordCount() == size_t(c.incidents));
            // With the load over, refresh (1065) and export (1090) can be used again and item 2057
            // is hidden.
            QVERIFY(page->Item<QPushButton>(1065)->isEnabled());
            QVERIFY(page->Item<QPushButton>(1090)->isEnabled());
            QVERIFY(page->GetDlgItem(2057)->isHidden());
            QVERIFY(console.boxes.Shown().empty());
            if (c.incidents) {
                // The last row proves that the batches were joined without a gap or a repeat at
                // their borders, since its number must be one less than the count.
                QCOMPARE(Cell(page, c.incidents - 1, 0),
                         QString("sender%1@example.com").arg(c.incidents - 1));
                QCOMPARE(Cell(page, 0, 4), QString("1/1/2008 12:00:00 PM"));
            }
            QCOMPARE(page->Item<QLineEdit>(249)->text(), QString("30"));
            // The save button stays disabled until the age field is edited. Filling the field from
            // the server does not count as an edit.
            QVERIFY(!page->Item<QPushButton>(2053)->isEnabled());
        }
    }

    void aRefreshLeavesNoRowOfTheEarlierLoad() {
        Console console;
        console.AddIncidents(300);
        CPP_Incidents* page = console.Incidents();
        QVERIFY(page);
        console.server->AddIncident(Row(300));
        // The click starts one load and the direct call below starts another at once. Rows that
        // the first loader still delivered would raise the count above 301, so both the model and
        // the record list are compared.
        QTest::mouseClick(page->Item<QPushButton>(1065), Qt::LeftButton);
        // A second refresh while the first one's loader may still run.
        page->OnRefresh();
        page->WaitForLoader();
        QCOMPARE(Rows(page), 301);
        QCOMPARE(page->List().RecordCount(), size_t(301));
    }

    void aFailedFetchIsToldAndTheRowsLoadedStay() {
        Console console;
        console.AddIncidents(10);
        // Set before the page opens, so the very first request fails. The loader is then not
        // started, the list stays empty and one box is shown.
        console.server->FailMethod(L"GetIncidents", E_ACCESSDENIED);
        CPP_Incidents* page = console.Incidents();
        QVERIFY(page);
        QCOMPARE(Rows(page), 0);
        QVERIFY(!page->LoaderRunning());
        QCOMPARE(console.boxes.Shown().size(), size_t(1));
        QCOMPARE(Q(console.boxes.Shown()[0].text), QString("Error Filling data"));
        // The failure lasts until it is cleared. A plain refresh then loads the ten rows, so a
        // failed load does not leave the page stuck.
        console.server->ClearFailures();
        page->OnRefresh();
        page->WaitForLoader();
        QCOMPARE(Rows(page), 10);
    }

    void headerClicksSortAndTheFilterNarrows() {
        Console console;
        for (auto [n, date] :
             std::vector<std::pair<int, std::wstring>>{{1, L"39448.5"}, {2, L"39450"}, {3, L"39447"}})
            console.server->AddIncident(Row(n, date));
        CPP_Incidents* page = console.Incidents();
        QVERIFY(page);
        // The sort state is static and outlives a page, so it is reset here; otherwise the result
        // of the first click would depend on tests run earlier.
        CPP_Incidents::Sorting() = {};
        // On the date column the first click puts the latest first, 39450 of sender2, and the
        // second the earliest, 39447 of sender3. On the sender column the same two clicks give
        // sender3 and then sender1.
        page->OnColumnClick(4);
        QCOMPARE(Cell(page, 0, 0), QString("sender2@example.com"));
        page->OnColumnClick(4);
        QCOMPARE(Cell(page, 0, 0), QString("sender3@example.com"));
        page->OnColumnClick(0);
        QCOMPARE(Cell(page, 0, 0), QString("sender3@example.com"));
        page->OnColumnClick(0);
        QCOMPARE(Cell(page, 0, 0), QString("sender1@example.com"));

        auto* filter = page->Item<QCheckBox>(2050);
        QVERIFY(filter->isEnabled());
        // The point lies on the box at the left edge. A click at the centre of a wide check box
        // can miss the part that reacts.
        QTest::mouseClick(filter, Qt::LeftButton, {}, QPoint(8, 8));
        QVERIFY(page->Item<QPushButton>(1037)->isEnabled());
        ConsoleControl::CFindFilterWnd* bar = page->FilterBar();
        bar->ColumnCombo(0)->setCurrentIndex(0);
        // Setting the index from code does not send activated, which Qt keeps for a choice made by
        // the user, so the test sends it to make the bar react to the chosen column.
        emit bar->ColumnCombo(0)->activated(0);
        // The value editor may be a multi-line or a single-line field. Both casts are tried, at
        // most one succeeds, and the check below fails the test if neither does.
        auto* value = qobject_cast<QPlainTextEdit*>(bar->ValueEdit(0));
        auto* line = qobject_cast<QLineEdit*>(bar->ValueEdit(0));
        if (value)
            value->setPlainText("*2@*");
        else if (line)
            line->setText("*2@*");
        QVERIFY(value || line);
        // The mask takes effect when the apply button is clicked. Of sender1, sender2 and sender3
        // only sender2 has a 2 directly before the @.
        QTest::mouseClick(page->Item<QPushButton>(1037), Qt::LeftButton);
        QCOMPARE(Rows(page), 1);
        QCOMPARE(Cell(page, 0, 0), QString("sender2@example.com"));
        // A reload is filtered again; unchecking the box shows every row.
        console.server->AddIncident(Row(12));
        page->OnRefresh();
        page->WaitForLoader();
        // sender12 fits *2@* as well, so the filtered reload shows two of the four rows.
        QCOMPARE(Rows(page), 2);
        QTest::mouseClick(filter, Qt::LeftButton, {}, QPoint(8, 8));
        QCOMPARE(Rows(page), 4);
    }

    void exportWritesTheShownRowsTabbedWithCrLf() {
        Console console;
        // A hex escape takes as many hex digits as follow, so \x01b is the single character 0x1B
        // and the sender has two characters. The control character and the letters outside ASCII
        // must reach the file unchanged.
        console.server->AddIncident({L"a\x01b", L"r", L"Grüße \x4e2d", L"Infected", L"39448.5", L"f", L"v"});
        console.server->AddIncident(Row(2));
        CPP_Incidents* page = console.Incidents();
        QVERIFY(page);
        testsupport::TestMachine machine;
        const std::string path = machine.path("export.txt");
        // One answer serves one dialog. The later click without a new answer therefore acts as a
        // cancel.
        console.files.Answer({platform::FromUtf8(path)});
        QTest::mouseClick(page->Item<QPushButton>(1090), Qt::LeftButton);
        QCOMPARE(console.files.requests.size(), size_t(1));
        QVERIFY(console.files.requests[0].save);
        QVERIFY(console.files.requests[0].overwritePrompt);
        QCOMPARE(Q(console.files.requests[0].defaultExtension), QString("txt"));
        QFile file(QString::fromStdString(path));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QString header;
        // Every caption is followed by a tab, the last one too, and the data rows are built the
        // same way. A line thus ends with a tab before its CR LF.
        for (const wchar_t* key :
             {L"ListCaptionSender", L"ListCaptionRecipients", L"ListCaptionSubject", L"ListCaptionState",
              L"ListCaptionDateTime", L"ListCaptionFileName", L"ListCaptionVirusName"})
            header += Q(Text(L"PP_Incidents", key)) + "\t";
        const QString expected =
            header + "\r\n" +
            QString::fromStdWString(L"a\x01b\tr\tGrüße \x4e2d\tInfected\t1/1/2008 12:00:00 PM\tf\tv\t\r\n") +
            "sender2@example.com\tto@example.com\tsubject 2\tInfected\t1/1/2008 12:00:00 "
            "PM\tfile.exe\tEICAR-Test-File\t\r\n";
        // The file is read in binary mode and decoded as UTF-8, so the comparison also covers the
        // line ends, which text mode could have changed.
        QCOMPARE(QString::fromUtf8(bytes), expected);

        // Cancel writes nothing; a file that cannot be made is told.
        QFile::remove(QString::fromStdString(path));
        // The earlier export was removed just before, so a file found after this click could only
        // come from the cancelled dialog.
        QTest::mouseClick(page->Item<QPushButton>(1090), Qt::LeftButton);
        QVERIFY(!QFile::exists(QString::fromStdString(path)));
        console.files.Answer({platform::FromUtf8(machine.path("no/such/folder/x.txt"))});
        QTest::mouseClick(page->Item<QPushButton>(1090), Qt::LeftButton);
        QCOMPARE(console.boxes.Shown().size(), size_t(1));
    }

    void cleanDeletesWhatIsOlderAndReloads() {
        Console console;
        console.server->AddIncident(Row(1, L"39447"));
        console.server->AddIncident(Row(2, L"39449"));
        CPP_Incidents* page = console.Incidents();
        QVERIFY(page);
        // Noon on 1 January 2008 is 39448.5, which lies between the two incidents: 39447 is older
        // and goes, 39449 stays.
        page->CleanDate()->setDateTime(QDateTime(QDate(2008, 1, 1), QTime(12, 0)));
        console.server->ClearCalls();
        QTest::mouseClick(page->Item<QPushButton>(305), Qt::LeftButton);
        // A successful clearing reloads the list, so the loader has to end before the rows are
        // counted.
        page->WaitForLoader();
        QCOMPARE(console.server->CallsOf(L"ClearIncidents"),
                 std::vector<std::wstring>{L"ClearIncidents 39448.500000 0"});
        QCOMPARE(Rows(page), 1);
        QCOMPARE(Cell(page, 0, 0), QString("sender2@example.com"));

        // A refused clearing is told in one box. The successful one before it showed none, so the
        // total is 1.
        console.server->FailMethod(L"ClearIncidents", E_ACCESSDENIED);
        QTest::mouseClick(page->Item<QPushButton>(305), Qt::LeftButton);
        QCOMPARE(console.boxes.Shown().size(), size_t(1));
        QCOMPARE(Q(console.boxes.Shown()[0].text), QString("Error while clearing"));
    }

    void theAgeLimitIsSavedOnTheProductRoot() {
        Console console;
        CPP_Incidents* page = console.Incidents();
        QVERIFY(page);
        auto* age = page->Item<QLineEdit>(249);
        auto* save = page->Item<QPushButton>(2053);
        // The typed digit lands behind the 30 already in the field, which makes 305. The edit is
        // also what enables the save button.
        QTest::keyClicks(age, "5");
        QVERIFY(save->isEnabled());
        QTest::mouseClick(save, Qt::LeftButton);
        QCOMPARE(console.server->GetDword(kStatistics, L"IncidentsMaxAge"), DWORD(305));
        QVERIFY(!save->isEnabled());

        // The field now reads 3051, but the save is refused: the server keeps 305 and the button
        // stays enabled, so the user can try again without editing.
        console.server->FailMethod(L"SetSettings", E_ACCESSDENIED);
        QTest::keyClicks(age, "1");
        QTest::mouseClick(save, Qt::LeftButton);
        QCOMPARE(console.server->GetDword(kStatistics, L"IncidentsMaxAge"), DWORD(305));
        QVERIFY(save->isEnabled());
        QCOMPARE(Q(console.boxes.Shown().back().text), QString("Error saving data"));
    }
};

class StatisticsTests : public QObject {
    Q_OBJECT
private slots:
    // Follows one page through filling, refreshing and clearing. Most counters get the length of
    // their own name as value, so a value put in the wrong row is likely to show.
    void countersFillTheirFixedRowsAndClearShowsZeros() {
        Console console;
        for (const wchar_t* name : CPP_StatSt::Counters())
            console.server->SetCounter(name, std::to_wstring(std::wcslen(name)));
        console.server->SetCounter(L"PassedObjects", L"99");
        // An empty counter is still a counter: its row has a label and an empty value. A counter
        // missing altogether gets no row widgets, as the next test shows.
        console.server->SetCounter(L"SpamMessages", L"");
        std::map<std::wstring, std::wstring> counters = console.server->Counters();
        counters.erase(L"SpamMessages");
        console.server->ClearCalls();
        console.Show(NodeKind::Statistics);
        auto* page = dynamic_cast<CPP_StatSt*>(console.control->CurrentSheet()->GetActivePage());
        QVERIFY(page);
        // The log was cleared before the page was shown, so this also proves that opening the page
        // takes a single request for the whole set.
        QCOMPARE(console.server->CallsOf(L"GetStat"), std::vector<std::wstring>{L"GetStat " + kRoot});
        for (int row = 0; row < CPP_StatSt::kRows; ++row) {
            const std::wstring name = CPP_StatSt::Counters()[size_t(row)];
            QVERIFY(page->Label(row));
            QCOMPARE(page->Label(row)->text(), Q(Text(L"PP_StatisticsSt", name.c_str())));
            QCOMPARE(page->Value(row)->text(), Q(console.server->Counters().at(name)));
            // Rows sit at fixed places 18 pixels apart from y = 50, so row 0 is at 50 and row 11
            // at 248. The labels are 20 high and overlap by two pixels.
            QCOMPARE(page->Label(row)->geometry(), QRect(8, 50 + 18 * row, 182, 20));
            QCOMPARE(page->Value(row)->geometry(), QRect(200, 50 + 18 * row, 90, 20));
            QVERIFY(page->Value(row)->font().bold());
        }
        QLabel* first = page->Value(0);
        // A refresh must reuse the labels it has. The pointer stays the same and the page keeps
        // two direct child labels per row; building new ones would leave the old ones lying
        // underneath.
        QTest::mouseClick(page->Item<QPushButton>(1001), Qt::LeftButton);
        QCOMPARE(page->Value(0), first);
        QCOMPARE(page->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly).size(),
                 qsizetype(2 * CPP_StatSt::kRows));

        // Clearing names the root with $Default added, while GetStat above named the root alone.
        // The values then read 0 without an error box.
        QTest::mouseClick(page->Item<QPushButton>(230), Qt::LeftButton);
        QCOMPARE(console.server->CallsOf(L"ClearStat"),
                 std::vector<std::wstring>{L"ClearStat " + kRoot + L"$Default"});
        for (int row = 0; row < CPP_StatSt::kRows; ++row)
            QCOMPARE(page->Value(row)->text(), QString("0"));
        QVERIFY(console.boxes.Shown().empty());
    }

    void aMissingCounterLeavesItsRowEmptyAndFailuresAreTold() {
        Console console;
        console.server->SetCounter(L"ScannedObjects", L"5");
        console.server->SetCounter(L"BadObjects", L"7");
        console.Show(NodeKind::Statistics);
        auto* page = dynamic_cast<CPP_StatSt*>(console.control->CurrentSheet()->GetActivePage());
        QVERIFY(page);
        // Row 0 and row 11 are filled although the rows between them have no counter, so a row's
        // place depends on the counter's name and not on how many were found.
        QCOMPARE(page->Value(0)->text(), QString("5"));
        QCOMPARE(page->Value(11)->text(), QString("7"));
        QVERIFY(!page->Value(3));
        QVERIFY(!page->Label(3));

        console.server->SetCounter(L"ScannedObjects", L"6");
        console.server->FailMethod(L"GetStat", E_ACCESSDENIED);
        QTest::mouseClick(page->Item<QPushButton>(1001), Qt::LeftButton);
        // The server already holds 6, so the 5 shows that a failed refresh leaves the old values
        // standing instead of blanking them.
        QCOMPARE(page->Value(0)->text(), QString("5"));
        QCOMPARE(console.boxes.Shown().size(), size_t(1));
        QVERIFY(Q(console.boxes.Shown()[0].text)
                    .startsWith("Crash FillStat function( While getting info from server )"));
        // The box names the failure by its code; 0x80070005 is E_ACCESSDENIED.
        QVERIFY(Q(console.boxes.Shown()[0].text).contains("0x80070005"));

        console.server->FailMethod(L"ClearStat", E_ACCESSDENIED);
        QTest::mouseClick(page->Item<QPushButton>(230), Qt::LeftButton);
        QCOMPARE(page->Value(0)->text(), QString("5"));
        // GetStat is still set to fail as well. The count rises by just one, so a refused clearing
        // is told once and is not followed by a refresh that would fail and add another box.
        QCOMPARE(console.boxes.Shown().size(), size_t(2));
    }
};

class VersionTests : public QObject {
    Q_OBJECT
private slots:
    // The text has a fixed layout of headings and names. Values are put in beside their names, a
    // name without a value keeps its line, and a server entry outside the list is left out.
    void theProductInformationIsShownAndRefilledWhole() {
        Console console;
        console.server->SetProductInfo(L"Build", L"8.0.1.22");
        console.server->SetProductInfo(L"Updater", L"2.1");
        console.server->SetProductInfo(L"Bases info", L"line one\nline two");
        console.server->SetProductInfo(L"Unlisted", L"never shown");
        console.Show(NodeKind::Version);
        auto* page = dynamic_cast<CPP_Version*>(console.control->CurrentSheet()->GetActivePage());
        QVERIFY(page);
        const QString text = page->Edit()->toPlainText();
        QStringList lines = text.split('\n');
        QCOMPARE(lines[0], Q(Text(L"PP_Version", L"ProductInformation")));
        QCOMPARE(lines[1], QString("Build:\t\t\t\t8.0.1.22"));
        QCOMPARE(lines[2], QString("OS:\t\t\t\t"));
        QCOMPARE(lines[3], QString());
        QCOMPARE(lines[4], Q(Text(L"PP_Version", L"ProgramModules")));
        QCOMPARE(lines[7], QString("Updater:\t\t\t2.1"));
        QCOMPARE(lines[30], QString("JournalUnpack:\t\t"));
        QCOMPARE(lines[32], Q(Text(L"PP_Version", L"VirusDefinitions")));
        QCOMPARE(lines[36], QString("Bases info:\t\t\t"));
        QCOMPARE(lines[37], QString("line one"));
        QCOMPARE(lines[38], QString("line two"));
        QVERIFY(!text.contains("never shown"));

        // Leaves the node and returns. The pointer from the first visit is used again, so the page
        // has to survive the change, and equal text means that it was refilled rather than added
        // to.
        console.Show(NodeKind::None);
        console.Show(NodeKind::Version);
        QCOMPARE(page->Edit()->toPlainText(), text);

        // Copy depends on a selection and Select All on there being something left to select, so
        // selecting everything swaps which of the two is enabled.
        QVERIFY(!page->IsCommandEnabled(CPP_Version::ID_EDIT_COPY));
        QVERIFY(page->IsCommandEnabled(CPP_Version::ID_EDIT_SELECT_ALL));
        page->OnCommand(CPP_Version::ID_EDIT_SELECT_ALL);
        QVERIFY(page->IsCommandEnabled(CPP_Version::ID_EDIT_COPY));
        QVERIFY(!page->IsCommandEnabled(CPP_Version::ID_EDIT_SELECT_ALL));
    }

    void everyValueStartsAtOneColumn() {
        Console console;
        // Names from 2 to 13 characters, with two to four tabs after them. The one-letter value
        // makes the lines to be measured easy to find.
        for (const wchar_t* name :
             {L"Build", L"OS", L"Updater", L"ConsolePanel", L"JournalUnpack", L"DirectoryLink",
              L"Virus records", L"Bases updated", L"SpamSift", L"Keeper"})
            console.server->SetProductInfo(name, L"v");
        console.Show(NodeKind::Version);
        auto* page = dynamic_cast<CPP_Version*>(console.control->CurrentSheet()->GetActivePage());
        QVERIFY(page);
        QTextDocument* document = page->Edit()->document();
        // Makes the document lay out its text; without a layout a block has no lines to measure.
        document->adjustSize();
        std::set<int> columns;
        int lines = 0;
        for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
            const QString text = block.text();
            // The position after the last tab is where the value begins. Headings, empty lines and
            // names without a value are skipped.
            int value = text.lastIndexOf('\t');
            if (value < 0 || !text.endsWith("\tv"))
                continue;
            QTextLine line = block.layout()->lineForTextPosition(value + 1);
            QVERIFY(line.isValid());
            // Rounding to whole pixels keeps tiny fractions in the layout from counting as
            // different columns. The set keeps distinct positions, so a size of 1 means that the
            // values line up.
            columns.insert(qRound(line.cursorToX(value + 1)));
            ++lines;
        }
        // Guards the test itself: had the loop skipped every line, the values would not have been
        // compared at all.
        QCOMPARE(lines, 10);
        QCOMPARE(columns.size(), size_t(1));
        // The text itself keeps its tabs.
        QVERIFY(page->Edit()->toPlainText().contains("JournalUnpack:\t\tv"));
    }

    void aFailedCallShowsTheNamesWithoutValuesAndNoBox() {
        Console console;
        console.server->SetProductInfo(L"Build", L"8.0.1.22");
        console.server->FailMethod(L"GetProductInfo", E_ACCESSDENIED);
        console.Show(NodeKind::Version);
        auto* page = dynamic_cast<CPP_Version*>(console.control->CurrentSheet()->GetActivePage());
        QVERIFY(page);
        QStringList lines = page->Edit()->toPlainText().split('\n');
        // The names and their tabs do not depend on the server's answer, so the full 39 lines
        // appear even though the call failed and the Build value set above is missing.
        QCOMPARE(lines[1], QString("Build:\t\t\t\t"));
        QCOMPARE(lines.size(), 39);
        QVERIFY(console.boxes.Shown().empty());
    }
};

class QuarantineTests : public QObject {
    Q_OBJECT
private slots:
    void theItemsLoadInBatchesWithTheirFields() {
        Console console;
        for (int i = 0; i < 250; ++i)
            console.server->AddQuarantined(Object(i));
        // An object sent without its macros shows an empty sender cell although a sender was set.
        // Its virus list B, A, B comes out as A, B: sorted, with the repeat dropped.
        FakeAdminLink::QuarantinedObject odd = Object(250);
        odd.omitMacros = true;
        odd.viruses = {L"B", L"A", L"B"};
        odd.fileName = L"evil\x01\x1b[2Jname";
        console.server->AddQuarantined(odd);
        FakeAdminLink::QuarantinedObject huge = Object(251, L"not a date");
        huge.subject = std::wstring(64 * 1024, L'S');
        console.server->AddQuarantined(huge);
        CPP_Quarantine* page = ShowQuarantine(console);
        QVERIFY(page);
        const std::wstring key = L"GetItems " + kRoot + L"$Default ";
        // 100 items come first and the loader asks on in batches of 5000. It starts at 100, gets
        // the remaining 152, then asks once more at 252 and ends on the empty answer.
        QCOMPARE(console.server->CallsOf(L"GetItems"),
                 (std::vector<std::wstring>{key + L"0 100", key + L"100 5000", key + L"252 5000"}));
        QCOMPARE(page->List()->GetItemCount(), 252);
        QCOMPARE(Cell(page, 0, 1), Q(FormatDateValue(L"46000.5")));
        QCOMPARE(Cell(page, 0, 2), QString("EICAR-Test-File"));
        QCOMPARE(Cell(page, 0, 3), QString("sender0@example.com"));
        QCOMPARE(Cell(page, 0, 6), QString("file0.com"));
        QCOMPARE(Cell(page, 250, 2), QString("A, B"));
        QCOMPARE(Cell(page, 250, 3), QString());
        QCOMPARE(Cell(page, 250, 6), QString::fromStdWString(L"evil\x01\x1b[2Jname"));
        // The long subject arrives whole, and its unreadable date does not keep the row out of the
        // list.
        QCOMPARE(Cell(page, 251, 4).size(), qsizetype(64 * 1024));
        QVERIFY(page->Item<QPushButton>(1001)->isEnabled());
        // Delete (226) needs a checked item, and nothing is checked after a load.
        QVERIFY(!page->Item<QPushButton>(226)->isEnabled());
        QVERIFY(console.boxes.Shown().empty());
    }

    // Walks the pages and compares the width of each caption in the button's own font, plus 8
    // pixels, with the button. A longer text or another font therefore fails here instead of being
    // cut off on screen.
    void everyButtonShowsItsWholeCaption() {
        Console console;
        struct Page {
            ULONG kind;
            int tab;
        };
        for (const Page& p : {Page{NodeKind::Quarantine, 0}, Page{NodeKind::Statistics, 0},
                              Page{NodeKind::Statistics, 1}, Page{NodeKind::Reports, 0}}) {
            console.Show(p.kind);
            CPSheetMain* sheet = console.control->CurrentSheet();
            QVERIFY(sheet);
            sheet->SetActivePage(p.tab);
            CPPageMMC* page = sheet->GetActivePage();
            QVERIFY(page);
            for (QPushButton* button : page->findChildren<QPushButton*>()) {
                // isVisibleTo asks whether the button would show if the page did, so the result
                // does not depend on the window being on screen.
                if (button->text().isEmpty() || !button->isVisibleTo(page))
                    continue;
                const int needed = button->fontMetrics().horizontalAdvance(button->text()) + 8;
                QVERIFY2(needed <= button->width(), qPrintable(button->text()));
            }
            console.Show(NodeKind::None);
        }
    }

    void anEmptyQuarantineStartsNoLoader() {
        Console console;
        CPP_Quarantine* page = ShowQuarantine(console);
        QVERIFY(page);
        // One request is enough here, unlike the incidents page, whose loader asks a second time
        // even when the list is empty.
        QCOMPARE(console.server->CallsOf(L"GetItems").size(), size_t(1));
        QCOMPARE(page->List()->GetItemCount(), 0);
        QVERIFY(page->GetDlgItem(2057)->isHidden());
        QVERIFY(page->Item<QPushButton>(1001)->isEnabled());
    }

    void deleteSendsTheCheckedShownIdsInBatchesOfFiftyAndReloads() {
        Console console;
        for (int i = 0; i < 130; ++i)
            console.server->AddQuarantined(Object(i));
        CPP_Quarantine* page = ShowQuarantine(console);
        QVERIFY(page);
        // Nothing checked: told, and nothing sent.
        page->OnDelete();
        QCOMPARE(console.boxes.Shown().size(), size_t(1));
        // The hint is put together from two texts with a line break between them.
        QCOMPARE(Q(console.boxes.Shown()[0].text), Q(Text(L"PP_Quarantine", L"NoFileSelected") + L"\r\n" +
                                                     Text(L"PP_Quarantine", L"ChooseItemsToDelete")));
        QVERIFY(console.server->CallsOf(L"DeleteItems").empty());
        for (int row = 0; row < 120; ++row)
            Check(page, row);
        QVERIFY(page->Item<QPushButton>(226)->isEnabled());
        console.server->ClearCalls();
        QTest::mouseClick(page->Item<QPushButton>(226), Qt::LeftButton);
        // Deleting and the reload after it are two pieces of background work. The first wait
        // covers the deletion, the second the load that follows it.
        page->WaitForWorker();
        page->WaitForWorker();
        std::vector<std::wstring> calls = console.server->CallsOf(L"DeleteItems");
        // 120 ids go out as 50, 50 and 20. Ids are separated by commas, so the last call has 19 of
        // them. The count is compared with a long because QCOMPARE wants both sides of the same
        // type.
        QCOMPARE(calls.size(), size_t(3));
        QVERIFY(calls[0].starts_with(L"DeleteItems " + kRoot + L" 1,2,"));
        QCOMPARE(std::count(calls[2].begin(), calls[2].end(), L','), 19L);
        QCOMPARE(console.server->QuarantineIds().size(), size_t(10));
        QCOMPARE(page->List()->GetItemCount(), 10);
        // The ten unchecked items remain and the first of them, number 120, moves up to row 0.
        QCOMPARE(Cell(page, 0, 3), QString("sender120@example.com"));
    }

    void theHeaderBoxChecksAllButOnlyShownItemsAreActedOn() {
        Console console;
        for (int i = 0; i < 5; ++i)
            console.server->AddQuarantined(Object(i));
        CPP_Quarantine* page = ShowQuarantine(console);
        QVERIFY(page);
        // The box in the header marks the items in the store, so all five count as checked while
        // the list is unfiltered.
        page->List()->HeaderCheck()->click();
        QCOMPARE(page->Store().CollectChecked().size(), size_t(5));
        // A mask on the sender column hides all but one.
        QTest::mouseClick(page->Item<QCheckBox>(2050), Qt::LeftButton, {}, QPoint(8, 8));
        ConsoleControl::CFindFilterWnd* bar = page->FilterBar();
        // The combo leaves out the check box column, so the sender is index 2 here but column 3 in
        // the list.
        bar->ColumnCombo(0)->setCurrentIndex(2);
        emit bar->ColumnCombo(0)->activated(2);
        qobject_cast<QPlainTextEdit*>(bar->ValueEdit(0))->setPlainText("*3@*");
        QTest::mouseClick(page->Item<QPushButton>(1037), Qt::LeftButton);
        QCOMPARE(page->List()->GetItemCount(), 1);
        // Setting the count cleared the marks; check the one shown and the hidden ones.
        page->Store().SetAllChecked(true);
        page->OnScan();
        page->WaitForWorker();
        page->WaitForWorker();
        // All five items are marked again, but only sender3 is shown, and it was added fourth. One
        // request with the single id 4 proves that hidden marks are left out.
        QCOMPARE(console.server->Rescanned(), (std::vector<std::vector<std::wstring>>{{L"4"}}));
    }

    void headerClicksSortTheItems() {
        Console console;
        console.server->AddQuarantined(Object(1, L"46000.5"));
        console.server->AddQuarantined(Object(3, L"46002"));
        console.server->AddQuarantined(Object(2, L"45999"));
        CPP_Quarantine* page = ShowQuarantine(console);
        QVERIFY(page);
        // The state is static, as on the incidents page, and the cases below share one page. Each
        // click builds on the one before, so their order matters.
        CPP_Quarantine::Sorting() = {};
        struct Case {
            int header;
            const char* first;
        };
        // Header 0 holds the check boxes and leaves the first loaded item on top. Header 1 gives
        // the latest date and then the earliest, header 3 the senders upward and then downward.
        for (const Case& c :
             {Case{0, "sender1@example.com"}, Case{1, "sender3@example.com"}, Case{1, "sender2@example.com"},
              Case{3, "sender1@example.com"}, Case{3, "sender3@example.com"}}) {
            page->OnHeaderItemClick(c.header);
            QCOMPARE(Cell(page, 0, 3), QString(c.first));
        }
    }

    void savedObjectsLandInTheFolderUnderPlainNames() {
        Console console;
        FakeAdminLink::QuarantinedObject first = Object(1);
        // The space, colon, slash, backslashes and quote each become an underscore. The two dots
        // stay, but with no separator beside them they are plain characters in a name and do not
        // lead out of the folder.
        first.fileName = L"a b:c/d\\..\\e\"f";
        // The length is given because the body contains a zero byte that would end a plain string.
        // The escape \x01b is again one byte, so the ten bytes include the literal's closing zero.
        first.body = std::string("MZ\0\x01binary", 10);
        console.server->AddQuarantined(first);
        // Both objects share a file name on purpose, so the part in braces has to keep the second
        // file from replacing the first.
        FakeAdminLink::QuarantinedObject twin = Object(2);
        twin.fileName = first.fileName;
        console.server->AddQuarantined(twin);
        FakeAdminLink::QuarantinedObject gone = Object(3);
        gone.hasBody = false;
        console.server->AddQuarantined(gone);
        CPP_Quarantine* page = ShowQuarantine(console);
        QVERIFY(page);
        testsupport::TestMachine machine;
        const QString folder = QString::fromStdString(machine.path("saved/new"));
        Check(page, 0);
        Check(page, 1);
        console.files.Answer({folder.toStdWString()});
        QTest::mouseClick(page->Item<QPushButton>(385), Qt::LeftButton);
        QVERIFY(console.files.requests.back().folder);
        QStringList saved = QDir(folder).entryList(QDir::Files);
        QCOMPARE(saved.size(), 2);
        for (const QString& name : saved) {
            QVERIFY2(name.startsWith("a_b_c_d_.._e_f-from_Kyrix_Quarantine-{"), qPrintable(name));
            QVERIFY(name.endsWith("}"));
        }
        QVERIFY(saved[0] != saved[1]);
        QFile file(folder + "/" + saved[0]);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArray body = file.readAll();
        // The listing is sorted by name and the part in braces decides which file comes first, so
        // either body may turn up here. Both must be unchanged to the byte.
        QVERIFY(body == QByteArray("MZ\0\x01binary", 10) || body == QByteArray("body 2"));
        QVERIFY(console.boxes.Shown().empty());

        // An item whose body is gone: told, no file left behind, the page reloads.
        page->Store().SetAllChecked(false);
        Check(page, 2);
        const QString other = QString::fromStdString(machine.path("other"));
        console.files.Answer({other.toStdWString()});
        console.server->ClearCalls();
        QTest::mouseClick(page->Item<QPushButton>(385), Qt::LeftButton);
        page->WaitForWorker();
        QCOMPARE(console.boxes.Shown().size(), size_t(1));
        QCOMPARE(Q(console.boxes.Shown()[0].text), Q(Text(L"PP_Quarantine", L"UnableInvoke")));
        QVERIFY(QDir(other).entryList(QDir::Files).isEmpty());
        QVERIFY(!console.server->CallsOf(L"GetItems").empty());
        // A request starting at 0 for 100 items is the first step of a full load, so the list was
        // fetched afresh and not continued.
        QVERIFY(console.server->CallsOf(L"GetItems")[0].ends_with(L" 0 100"));
    }

    void clearNowPurgesByTheTypedAgeAndTheAgesAreSaved() {
        Console console;
        console.server->SetDword(kRoot + L"\\EDBQuarantine", L"MaxAge", 14);
        console.server->SetDword(kRoot + L"\\EDBQuarantine", L"ClearNowAge", 30);
        // 1000 is a day in 1902 and 99999 one in 2173, so whatever today's date is, the first is
        // older than 30 days and the second is not.
        console.server->AddQuarantined(Object(1, L"1000"));
        console.server->AddQuarantined(Object(2, L"99999"));
        CPP_Quarantine* page = ShowQuarantine(console);
        QVERIFY(page);
        QCOMPARE(page->Item<QLineEdit>(248)->text(), QString("14"));
        QCOMPARE(page->Item<QLineEdit>(253)->text(), QString("30"));
        QTest::mouseClick(page->Item<QPushButton>(230), Qt::LeftButton);
        page->WaitForWorker();
        QCOMPARE(console.server->CallsOf(L"Purge"), std::vector<std::wstring>{L"Purge " + kRoot + L" 30"});
        QCOMPARE(page->List()->GetItemCount(), 1);

        // Ages outside the spin's range purge nothing and are told.
        for (const char* age : {"", "-5", "10001", "99999999999"}) {
            console.boxes.Clear();
            page->Item<QLineEdit>(253)->setText(age);
            QTest::mouseClick(page->Item<QPushButton>(230), Qt::LeftButton);
            QCOMPARE(console.server->CallsOf(L"Purge").size(), size_t(1));
            QCOMPARE(console.boxes.Shown().size(), size_t(1));
            QVERIFY(Q(console.boxes.Shown()[0].text).contains("Correct MaxAge field"));
        }
        // Emptied first, so that the 0 typed below is the whole value. The other field keeps its
        // 14 and becomes 140.
        page->Item<QLineEdit>(253)->clear();

        QTest::keyClicks(page->Item<QLineEdit>(253), "0");
        QTest::keyClicks(page->Item<QLineEdit>(248), "0");
        QVERIFY(page->Item<QPushButton>(2053)->isEnabled());
        QTest::mouseClick(page->Item<QPushButton>(2053), Qt::LeftButton);
        QCOMPARE(console.server->GetDword(kRoot + L"\\EDBQuarantine", L"MaxAge"), DWORD(140));
        QCOMPARE(console.server->GetDword(kRoot + L"\\EDBQuarantine", L"ClearNowAge"), DWORD(0));
        QVERIFY(!page->Item<QPushButton>(2053)->isEnabled());
        QTest::mouseClick(page->Item<QPushButton>(230), Qt::LeftButton);
        page->WaitForWorker();
        // An age of 0 is accepted and here takes even the item dated far ahead, so it empties the
        // list.
        QCOMPARE(page->List()->GetItemCount(), 0);
    }
};

// The classes are declared in a source file, so the code generated for Q_OBJECT is included at the
// end, where their definitions are already known.
STRATA_QTEST(IncidentTests)
STRATA_QTEST(QuarantineTests)
STRATA_QTEST(StatisticsTests)
STRATA_QTEST(VersionTests)

#include "DataPageTests.moc"
