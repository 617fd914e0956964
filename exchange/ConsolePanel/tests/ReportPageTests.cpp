// The reports page and its schedule against the fake server: what a load shows, how
// edits reach the records and the Save button, what Save and Force send, and the
// schedule editor's round trip through the 16-number trigger form.
#include "exchange/ConsolePanel/ConsolePanelCtrl.h"
#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/PP_Reports.h"
#include "exchange/ConsolePanel/PSheetMMC.h"
#include "exchange/ConsolePanel/ReportSchedule.h"
#include "exchange/ConsolePanel/tests/FakeAdminLink.h"
#include "exchange/ConsolePanel/tests/ScriptedUi.h"

#include "platform/base/Text.h"
#include "platform/com/Com.h"
#include "testsupport/QtTestMain.h"
#include "testsupport/TestMachine.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimeEdit>
#include <QTreeWidget>

#include <cstring>
#include <memory>

namespace {

// Each report is a subkey of this path holding its Header, Body, Recipients and LastDays; the
// list's column widths are a value of the path itself.
const std::wstring kReports = L"SOFTWARE\\Norvane\\Strata Suite\\Reports";

QString Q(const std::wstring& text) {
    return QString::fromStdWString(text);
}

// Weekly on Monday and Friday every second week at 07:30 from 2027-01-04.
TASK_TRIGGER EverySecondWeek() {
    // Starting from zero matters because the tests compare whole records with memcmp, so every
    // field not set here has to be 0.
    TASK_TRIGGER t{};
    t.cbTriggerSize = sizeof t;
    t.TriggerType = TASK_TIME_TRIGGER_WEEKLY;
    t.Type[0] = 2;
    // One bit per weekday with Sunday as bit 0: Monday 0x02 and Friday 0x20 give 0x22.
    t.Type[1] = 0x22;
    t.wBeginYear = 2027;
    t.wBeginMonth = 1;
    t.wBeginDay = 4;
    t.wStartHour = 7;
    t.wStartMinute = 30;
    return t;
}

TASK_TRIGGER Daily(WORD hour) {
    TASK_TRIGGER t{};
    t.cbTriggerSize = sizeof t;
    t.TriggerType = TASK_TIME_TRIGGER_DAILY;
    t.Type[0] = 1;
    t.wBeginYear = 2027;
    t.wBeginMonth = 2;
    t.wBeginDay = 1;
    t.wStartHour = hour;
    return t;
}

// Unpacks a one-dimensional array of LONGs that starts at index 0. Any other kind of VARIANT gives
// an empty vector, which fails the caller's comparison instead of reading the wrong union member.
std::vector<LONG> Numbers(const VARIANT& holder) {
    std::vector<LONG> out;
    if (holder.vt != (VT_ARRAY | VT_I4))
        return out;
    // The bound is the last index, not the count, so -1 stands for an empty array and keeps the
    // loop from running if the call fails.
    LONG upper = -1;
    SafeArrayGetUBound(holder.parray, 1, &upper);
    for (LONG i = 0; i <= upper; ++i) {
        LONG n = 0;
        SafeArrayGetElement(holder.parray, &i, &n);
        out.push_back(n);
    }
    return out;
}

// A live panel control on a fake server, with scripted message boxes and dialogs in place of real
// ones. Reports and failures that a load should see must be set on the server before Show, because
// the page fills itself then. The boxes and modals are declared ahead of the control, so they
// exist before it is made and outlive it.
struct Console {
    Console() : server(FakeAdminLink::Create()) {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        SetModuleFile(platform::FromUtf8(testsupport::BinPath("ConsolePanel.so")));
        server->LoadInstallationData(testsupport::SourceDir());
        control = std::make_unique<CConsolePanelCtrl>();
        control->resize(900, 700);
        control->show();
    }
    ~Console() {
        // The control goes first, while the server it was given and COM are still there; the
        // fixture's own reference is released after that.
        control.reset();
        server->Release();
        CoUninitialize();
    }
    // The body is derived from the name, so a test can expect "Body of Incidents" without passing
    // it in. No task is created here, and a report without one shows as not scheduled.
    void AddReport(const std::wstring& name, const std::wstring& header, const std::wstring& recipients,
                   const std::wstring& lastDays = L"7") {
        server->SetText(kReports + L"\\" + name, L"Header", header);
        server->SetText(kReports + L"\\" + name, L"Body", L"Body of " + name);
        server->SetText(kReports + L"\\" + name, L"Recipients", recipients);
        server->SetText(kReports + L"\\" + name, L"LastDays", lastDays);
    }
    // Opens the reports node and hands back its active page, or null if there is no sheet or
    // another kind of page is active. The page belongs to the control's sheet, so after Hide a
    // test calls Show again rather than keep the old pointer.
    CPP_Reports* Show() {
        control->Setup3(NodeKind::Reports, static_cast<IKRXExchAdminLink*>(server), L"mail1", L"Default", L"",
                        &console, &node);
        CPSheetMain* sheet = control->CurrentSheet();
        return sheet ? dynamic_cast<CPP_Reports*>(sheet->GetActivePage()) : nullptr;
    }
    // Switching to the None node leaves the page, which is the moment the control asks about
    // unsaved changes.
    void Hide() { control->Setup3(NodeKind::None, nullptr, L"", L"", L"", &console, &node); }

    ScriptedMessageBoxes boxes;
    ScriptedModals modals;
    RecordingConsole console;
    RecordingNode node;
    FakeAdminLink* server;
    std::unique_ptr<CConsolePanelCtrl> control;
};

// "Incidents" without a task, "Weekly" with two triggers, enabled.
void TwoReports(Console& console) {
    console.AddReport(L"Incidents", L"Incidents of the week", L"");
    console.AddReport(L"Weekly", L"Weekly digest", L"admin@example.com", L"14");
    FakeAdminLink::ReportTask task;
    task.enabled = true;
    task.triggers = {EverySecondWeek(), Daily(6)};
    console.server->SetReportTask(L"Weekly", task);
}

// Columns as the list test pins them: 0 name, 1 header, 2 recipients, 3 days, 4 schedule. A
// missing row gives a text that no expectation matches, so the test fails readably instead of
// crashing.
QString Cell(CPP_Reports* page, int row, int column) {
    QTreeWidgetItem* item = page->List()->topLevelItem(row);
    return item ? item->text(column) : QString("(no row)");
}

bool SaveEnabled(CPP_Reports* page) {
    return page->Item<QPushButton>(2053)->isEnabled();
}

// Setting the check state through the item raises the list's change signal just as a click does,
// so the page reacts as it would to the user.
void Tick(CPP_Reports* page, int row, bool on) {
    page->List()->topLevelItem(row)->setCheckState(0, on ? Qt::Checked : Qt::Unchecked);
}

} // namespace

// Qt Test runs every private slot as a test. The ones that need a page build their own Console, so
// records, recorded calls and scripted answers start fresh.
class ReportTests : public QObject {
    Q_OBJECT
private slots:
    void theStructureCarriesTheTriggersOnlyWhenThereAreAny() {
        CComVariant none;
        // With no triggers the array ends after the name and the enabled flag, upper bound 1;
        // triggers add a third element, upper bound 2.
        BuildReportStructure(L"Weekly", false, {}, &none);
        LONG upper = -1;
        SafeArrayGetUBound(none.parray, 1, &upper);
        QCOMPARE(upper, LONG(1));

        CComVariant two;
        BuildReportStructure(L"Weekly", true, {EverySecondWeek(), Daily(6)}, &two);
        SafeArrayGetUBound(two.parray, 1, &upper);
        QCOMPARE(upper, LONG(2));
        CComVariant name, enabled, list;
        LONG i = 0;
        SafeArrayGetElement(two.parray, &i, &name);
        i = 1;
        SafeArrayGetElement(two.parray, &i, &enabled);
        i = 2;
        SafeArrayGetElement(two.parray, &i, &list);
        QCOMPARE(name.vt, VARTYPE(VT_BSTR));
        QCOMPARE(Q(name.bstrVal), QString("Weekly"));
        QCOMPARE(enabled.vt, VARTYPE(VT_I4));
        QCOMPARE(enabled.lVal, LONG(1));
        QCOMPARE(list.vt, VARTYPE(VT_ARRAY | VT_VARIANT));
        LONG last = -1;
        SafeArrayGetUBound(list.parray, 1, &last);
        QCOMPARE(last, LONG(1));
        CComVariant first;
        i = 0;
        SafeArrayGetElement(list.parray, &i, &first);
        // Three zeros, then Type[0] to Type[2] (2, 0x22, 0), the trigger type (2, weekly), the
        // begin date as day, month, year (4, 1, 2027), four more zeros, then hour and minute. The
        // size and the reserved words have no place among the 16 numbers.
        const std::vector<LONG> weekly{0, 0, 0, 2, 0x22, 0, 2, 4, 1, 2027, 0, 0, 0, 0, 7, 30};
        QCOMPARE(Numbers(first), weekly);

        // Read back, size and reserved words are the record's own whatever came.
        std::vector<TASK_TRIGGER> back;
        SafeArrayToTaskTriggers(list, back);
        QCOMPARE(back.size(), size_t(2));
        TASK_TRIGGER expected = EverySecondWeek();
        QCOMPARE(std::memcmp(&expected, &back[0], sizeof expected), 0);
        // Odd values go in on purpose so that a field copied through would show up: 7, 3 and 9
        // must come back as 48, 0 and 0.
        TASK_TRIGGER odd = EverySecondWeek();
        odd.cbTriggerSize = 7;
        odd.Reserved1 = 3;
        odd.Reserved2 = 9;
        CComVariant values;
        TaskTriggerToSafeArray(odd, &values);
        TASK_TRIGGER read{};
        SafeArrayToTaskTrigger(values, &read);
        QCOMPARE(read.cbTriggerSize, WORD(48));
        QCOMPARE(read.Reserved1, WORD(0));
        QCOMPARE(read.Reserved2, WORD(0));
    }

    void textsJoinWithASemicolonAndWidthsReadUpToFive() {
        struct Join {
            std::vector<std::wstring> texts;
            const wchar_t* joined;
        };
        for (const Join& j : {Join{{}, L""}, Join{{L"one"}, L"one"}, Join{{L"one", L"two"}, L"one; two"}}) {
            std::wstring text;
            JoinTriggerTexts(j.texts, text);
            QCOMPARE(Q(text), Q(j.joined));
        }
        struct Widths {
            const wchar_t* text;
            std::array<int, 5> widths;
        };
        // A width counts only when a semicolon closes it: "120;80" yields just 120 and leaves the
        // second at 50. Reading takes the leading digits, so "x" and an empty field give 0 and
        // "12px" gives 12, and a sixth number is ignored.
        const Widths cases[] = {
            {L"120;80;", {120, 80, 50, 50, 50}}, {L"120;80", {120, 50, 50, 50, 50}},
            {L"1;2;3;4;5;6;", {1, 2, 3, 4, 5}},  {L"x;12px;;", {0, 12, 0, 50, 50}},
            {L"", {50, 50, 50, 50, 50}},
        };
        for (const Widths& c : cases) {
            int widths[5] = {50, 50, 50, 50, 50};
            CPP_Reports::ParseColumnWidths(c.text, widths);
            const std::array<int, 5> got{widths[0], widths[1], widths[2], widths[3], widths[4]};
            QCOMPARE(got, c.widths);
        }
    }

    void theListShowsEachReportWithItsScheduleAndTaskState() {
        Console console;
        TwoReports(console);
        CPP_Reports* page = console.Show();
        QVERIFY(page);
        QVERIFY(console.boxes.Shown().empty());
        QCOMPARE(page->List()->topLevelItemCount(), 2);
        // The name column shows the ini text stored under the report's key. Weekly has no such
        // text, hence the error text in its row.
        QCOMPARE(Cell(page, 0, 0), Q(ReadIniText(L"PP_Reports", L"Incidents")));
        QCOMPARE(Cell(page, 1, 0), QString(".ini file ERROR"));
        QCOMPARE(Cell(page, 0, 1), QString("Incidents of the week"));
        QCOMPARE(Cell(page, 0, 4), Q(ReadIniText(L"PP_Reports", L"NotScheduled")));
        QCOMPARE(page->List()->topLevelItem(0)->checkState(0), Qt::Unchecked);
        QCOMPARE(Cell(page, 1, 2), QString("admin@example.com"));
        QCOMPARE(Cell(page, 1, 3), QString("14"));
        QCOMPARE(Cell(page, 1, 4), Q(platform::tasks::TriggerText(EverySecondWeek()) + L"; " +
                                     platform::tasks::TriggerText(Daily(6))));
        QCOMPARE(page->List()->topLevelItem(1)->checkState(0), Qt::Checked);
        // Only a scheduled report's task is asked for its state.
        QCOMPARE(console.server->CallsOf(L"GetTaskEnabled"),
                 std::vector<std::wstring>{L"GetTaskEnabled Weekly"});
        QCOMPARE(page->Item<QLineEdit>(249)->text(), QString("Incidents of the week"));
        QCOMPARE(page->Item<QPlainTextEdit>(253)->toPlainText(), QString("Body of Incidents"));
        QVERIFY(!SaveEnabled(page));
        QVERIFY(page->Item<QPushButton>(305)->isEnabled());
    }

    void noReportsLeaveAnEmptyPageWhoseButtonsDoNothing() {
        Console console;
        CPP_Reports* page = console.Show();
        QVERIFY(page);
        QCOMPARE(page->List()->topLevelItemCount(), 0);
        QVERIFY(page->Item<QLineEdit>(249)->text().isEmpty());
        console.server->ClearCalls();
        page->OnForce();
        page->OnSchedule();
        QCOMPARE(console.modals.runs, 0);
        page->OnSave();
        QCOMPARE(console.server->CallsOf(L"SetReport").size(), size_t(0));
        // Even without reports Save sends one SetSettings, because the column widths are stored
        // apart from the records.
        QCOMPARE(console.server->CallsOf(L"SetSettings").size(), size_t(1));
        QVERIFY(console.boxes.Shown().empty());
    }

    void editsReachTheCurrentReportAndTheSaveButton() {
        Console console;
        TwoReports(console);
        CPP_Reports* page = console.Show();
        QVERIFY(page);
        QTest::keyClicks(page->Item<QLineEdit>(249), "!");
        QCOMPARE(Cell(page, 0, 1), QString("Incidents of the week!"));
        QVERIFY(SaveEnabled(page));
        // Save depends on a comparison with the loaded record, not on whether something was typed:
        // taking the "!" back turns it off again.
        QTest::keyClick(page->Item<QLineEdit>(249), Qt::Key_Backspace);
        QVERIFY(!SaveEnabled(page));
        // Unlike in a line edit, the cursor starts before the text here, so without the move "x"
        // would land in front.
        page->Item<QPlainTextEdit>(253)->moveCursor(QTextCursor::End);
        QTest::keyClicks(page->Item<QPlainTextEdit>(253), "x");
        QCOMPARE(Q(page->Report(0).body), QString("Body of Incidentsx"));
        QVERIFY(SaveEnabled(page));

        // Another row becomes current and the fields show it; its cells stay as they were.
        page->List()->setCurrentItem(page->List()->topLevelItem(1));
        QCOMPARE(page->CurrentRow(), 1);
        QCOMPARE(page->Item<QLineEdit>(249)->text(), QString("Weekly digest"));
        QCOMPARE(page->Item<QLineEdit>(1085)->text(), QString("admin@example.com"));
        // Filling the fields for row 1 must not count as an edit of row 0, whose changed body has
        // to survive.
        QCOMPARE(Q(page->Report(0).body), QString("Body of Incidentsx"));

        // A check box counts at once, and a tick taken back counts no more.
        Console second;
        TwoReports(second);
        page = second.Show();
        Tick(page, 1, false);
        QVERIFY(SaveEnabled(page));
        // Changing a row's check box also makes that row current, though nothing selected it.
        QCOMPARE(page->CurrentRow(), 1);
        Tick(page, 1, true);
        QVERIFY(!SaveEnabled(page));
    }

    void saveWritesEveryReportInListOrderAndSkipsATickedOneWithoutRecipients() {
        Console console;
        TwoReports(console);
        // Monthly goes in last but comes back as row 1, so Weekly moves down to row 2, which is
        // the row edited below.
        console.AddReport(L"Monthly", L"Monthly", L"boss@example.com", L"");
        CPP_Reports* page = console.Show();
        QVERIFY(page);
        Tick(page, 0, true); // Incidents: ticked, no recipients
        page->List()->setCurrentItem(page->List()->topLevelItem(2));
        QTest::keyClicks(page->Item<QLineEdit>(249), " (new)");
        console.server->ClearCalls();
        page->OnSave();

        // Rows in the server's order: Incidents (skipped), Monthly, Weekly, then the widths.
        std::vector<std::wstring> sent;
        // "SetReport " is 10 characters, so the search for the next space starts at the report's
        // name and the cut keeps "SetReport Monthly" without the arguments. Calls of other kinds
        // are left out.
        for (const std::wstring& call : console.server->Calls())
            if (call.rfind(L"SetReport", 0) == 0)
                sent.push_back(call.substr(0, call.find(L' ', 10)));
            else if (call.rfind(L"SetSettings", 0) == 0)
                sent.push_back(call.find(L"ListDistCulumns") != std::wstring::npos ? L"SetSettings widths"
                                                                                   : L"SetSettings");
        // Each report goes out as a SetReport followed by a SetSettings, row by row, and the
        // widths follow once at the end. Incidents leaves neither call.
        const std::vector<std::wstring> expected{L"SetReport Monthly", L"SetSettings", L"SetReport Weekly",
                                                 L"SetSettings", L"SetSettings widths"};
        QCOMPARE(sent, expected);
        QCOMPARE(Q(console.server->GetText(kReports + L"\\Weekly", L"Header")),
                 QString("Weekly digest (new)"));
        // An empty period is saved as one day.
        QCOMPARE(console.server->GetText(kReports + L"\\Monthly", L"LastDays"), std::wstring(L"1"));
        // Only the header was edited, yet the save must not cost the report its two triggers or
        // its enabled state.
        QCOMPARE(console.server->GetReportTask(L"Weekly").triggers.size(), size_t(2));
        QVERIFY(console.server->GetReportTask(L"Weekly").enabled);
        QVERIFY(!console.server->HasReportTask(L"Incidents"));
        // The skipped report is told once and stays unsaved, so Save stays on.
        QCOMPARE(console.boxes.Shown().size(), size_t(1));
        QCOMPARE(console.boxes.Shown()[0].text,
                 ReadIniText(L"MessageBoxReports", L"InputRecipientsWhenCheck"));
        QVERIFY(SaveEnabled(page));
        QVERIFY(!page->Tracked(0).IsUnchanged());
        QVERIFY(page->Tracked(1).IsUnchanged());
        QCOMPARE(console.server->GetText(kReports, L"ListDistCulumns").empty(), false);
    }

    void forceSavesAndRunsTheCurrentReportOrAsksForRecipients() {
        Console console;
        TwoReports(console);
        CPP_Reports* page = console.Show();
        QVERIFY(page);
        console.server->ClearCalls();
        page->OnForce(); // Incidents has no recipients
        QCOMPARE(console.boxes.Shown().size(), size_t(1));
        QCOMPARE(console.boxes.Shown()[0].text, ReadIniText(L"MessageBoxReports", L"InputRecipients"));
        QVERIFY(console.server->CallsOf(L"SetReport").empty());
        QVERIFY(console.server->CallsOf(L"ForceTaskExecution").empty());

        page->List()->setCurrentItem(page->List()->topLevelItem(1));
        page->Item<QLineEdit>(248)->clear();
        // Taken after the days field is emptied, because the point is that Force itself leaves the
        // button as it finds it, although it writes the report to the server.
        bool saveBefore = SaveEnabled(page);
        page->OnForce();
        QCOMPARE(console.server->GetReportTask(L"Weekly").runs, 1);
        // An empty period becomes 1 in the sent record, in the field and in the list cell alike.
        QCOMPARE(console.server->GetText(kReports + L"\\Weekly", L"LastDays"), std::wstring(L"1"));
        QCOMPARE(page->Item<QLineEdit>(248)->text(), QString("1"));
        QCOMPARE(Cell(page, 1, 3), QString("1"));
        QCOMPARE(SaveEnabled(page), saveBefore);

        // A run the server refuses is told.
        console.server->FailMethod(L"ForceTaskExecution", E_ACCESSDENIED);
        page->OnForce();
        QCOMPARE(console.boxes.Shown().size(), size_t(2));
    }

    void theScheduleEditorChangesTheTriggersThatSaveSends() {
        Console console;
        TwoReports(console);
        CPP_Reports* page = console.Show();
        QVERIFY(page);
        // Add a weekly trigger on Monday and Friday every second week to Incidents.
        console.modals.script = [](QDialog& dialog) {
            auto* editor = dynamic_cast<CScheduleEditor*>(&dialog);
            if (!editor)
                return IDCANCEL;
            editor->OnNew();
            editor->TypeBox()->setCurrentIndex(2);
            editor->Interval()->setValue(2);
            editor->Day(1)->setChecked(true);
            editor->Day(5)->setChecked(true);
            editor->StartTime()->setTime(QTime(7, 30));
            editor->BeginDate()->setDate(QDate(2027, 1, 4));
            return IDOK;
        };
        page->OnSchedule();
        QCOMPARE(console.modals.runs, 1);
        QCOMPARE(page->Report(0).triggers.size(), size_t(1));
        TASK_TRIGGER expected = EverySecondWeek();
        QCOMPARE(std::memcmp(&expected, &page->Report(0).triggers[0], sizeof expected), 0);
        QCOMPARE(Cell(page, 0, 4), Q(platform::tasks::TriggerText(expected)));
        QVERIFY(SaveEnabled(page));
        console.server->SetText(kReports + L"\\Incidents", L"Recipients", L"x@example.com");
        page->Item<QLineEdit>(1085)->setText("x@example.com");
        page->OnSave();
        QCOMPARE(console.server->GetReportTask(L"Incidents").triggers.size(), size_t(1));
        QVERIFY(!SaveEnabled(page));

        // Cancel leaves the triggers; deleting the last one leaves the report unscheduled.
        page->List()->setCurrentItem(page->List()->topLevelItem(1));
        // The editor deletes from its own copy, which the page takes over on IDOK but not on
        // IDCANCEL.
        console.modals.script = [](QDialog& dialog) {
            dynamic_cast<CScheduleEditor&>(dialog).OnDelete();
            return IDCANCEL;
        };
        page->OnSchedule();
        QCOMPARE(page->Report(1).triggers.size(), size_t(2));
        console.modals.script = [](QDialog& dialog) {
            auto& editor = dynamic_cast<CScheduleEditor&>(dialog);
            editor.OnDelete();
            // A second delete with no click in between works because another entry is selected
            // once the first is gone.
            editor.OnDelete();
            return IDOK;
        };
        page->OnSchedule();
        QVERIFY(page->Report(1).triggers.empty());
        QCOMPARE(Cell(page, 1, 4), Q(ReadIniText(L"PP_Reports", L"NotScheduled")));
        page->OnSave();
        QVERIFY(console.server->GetReportTask(L"Weekly").triggers.empty());
    }

    void theEditorWritesEveryKindOfTriggerItShows() {
        // Each case picks a type by its index in the box, makes the edits for it and checks the
        // record's fields; the loop below then puts every case through the same round trip.
        struct Case {
            int type;
            std::function<void(CScheduleEditor&)> edit;
            std::function<bool(const TASK_TRIGGER&)> holds;
        };
        const Case cases[] = {
            {3,
             [](CScheduleEditor& e) {
                 e.DaysOfMonth()->setText("1, 17, last");
                 e.Month(0)->setChecked(true);
                 e.Month(11)->setChecked(true);
             },
             [](const TASK_TRIGGER& t) {
                 // The days fill 32 bits over two words: day 1 is bit 0 of Type[0], day 17 is bit
                 // 0 of Type[1] and "last" is bit 15 there. Months use bits 0 to 11, so January
                 // and December give 0x001 | 0x800 = 0x801.
                 return t.TriggerType == TASK_TIME_TRIGGER_MONTHLYDATE && t.Type[0] == 0x0001 &&
                        t.Type[1] == (0x0001 | 0x8000) && t.Type[2] == 0x801;
             }},
            {4,
             [](CScheduleEditor& e) {
                 e.WhichWeek()->setCurrentIndex(4);
                 e.Day(0)->setChecked(true);
                 e.Month(5)->setChecked(true);
             },
             [](const TASK_TRIGGER& t) {
                 // The box counts weeks from 0 and the record from 1, so index 4 is stored as 5,
                 // the last week of the month. Sunday is bit 0 and June bit 5, 0x20.
                 return t.TriggerType == TASK_TIME_TRIGGER_MONTHLYDOW && t.Type[0] == 5 && t.Type[1] == 1 &&
                        t.Type[2] == 0x20;
             }},
            {1,
             [](CScheduleEditor& e) {
                 e.HasEnd()->setChecked(true);
                 e.EndDate()->setDate(QDate(2028, 3, 9));
                 e.Repeat()->setChecked(true);
                 e.RepeatEvery()->setValue(15);
                 e.RepeatFor()->setValue(90);
                 e.RandomDelay()->setValue(5);
                 e.Disabled()->setChecked(true);
             },
             [](const TASK_TRIGGER& t) {
                 // Both ticks end up as bits of rgFlags, while the repeat is two minute counts,
                 // every 15 for 90. The flags are compared for equality, so a stray flag fails the
                 // case.
                 return t.rgFlags == (TASK_TRIGGER_FLAG_HAS_END_DATE | TASK_TRIGGER_FLAG_DISABLED) &&
                        t.wEndYear == 2028 && t.wEndMonth == 3 && t.wEndDay == 9 && t.MinutesInterval == 15 &&
                        t.MinutesDuration == 90 && t.wRandomMinutesInterval == 5;
             }},
            {7, [](CScheduleEditor&) {},
             [](const TASK_TRIGGER& t) { return t.TriggerType == TASK_EVENT_TRIGGER_AT_LOGON; }},
        };
        for (const Case& c : cases) {
            CScheduleEditor editor(L"Report", {});
            editor.OnNew();
            editor.TypeBox()->setCurrentIndex(c.type);
            c.edit(editor);
            QCOMPARE(editor.Triggers().size(), size_t(1));
            QVERIFY(c.holds(editor.Triggers()[0]));
            QCOMPARE(editor.List()->item(0)->text(), Q(platform::tasks::TriggerText(editor.Triggers()[0])));
            // Shown again, the editor reads the same record back.
            TASK_TRIGGER made = editor.Triggers()[0];
            CScheduleEditor again(L"Report", {made});
            QCOMPARE(again.TypeBox()->currentIndex(), c.type);
            again.RandomDelay()->setValue(again.RandomDelay()->value());
            // Two toggles leave the setting as it was, so a record rewritten from the controls
            // must match the original byte for byte.
            again.Disabled()->toggle();
            again.Disabled()->toggle();
            QCOMPARE(std::memcmp(&made, &again.Triggers()[0], sizeof made), 0);
        }
        // A days text that does not read leaves the days as they were.
        DWORD days = 0;
        // Days run from 1 to 31, and one bad entry refuses the whole text even after a good one.
        QVERIFY(!CScheduleEditor::ParseDaysOfMonth("1, 32", days));
        QVERIFY(!CScheduleEditor::ParseDaysOfMonth("first", days));
        QVERIFY(CScheduleEditor::ParseDaysOfMonth(" 2 ,last", days));
        // Spaces around entries are ignored: 2 sets bit 1 and "last" sets bit 31, together
        // 0x80000002.
        QCOMPARE(days, DWORD(0x80000002u));
    }

    void aFailingServerCallIsToldAndWhatLoadedStays() {
        Console console;
        // Alpha has no triggers, so its state is not asked for and it loads; the failure hits at
        // Weekly, which is why one row remains.
        console.AddReport(L"Alpha", L"A", L"a@example.com");
        console.AddReport(L"Weekly", L"W", L"w@example.com");
        FakeAdminLink::ReportTask task;
        task.triggers = {Daily(1)};
        console.server->SetReportTask(L"Weekly", task);
        console.server->FailMethod(L"GetTaskEnabled", E_ACCESSDENIED);
        CPP_Reports* page = console.Show();
        QVERIFY(page);
        QCOMPARE(page->List()->topLevelItemCount(), 1);
        QCOMPARE(page->ReportCount(), size_t(1));
        QCOMPARE(console.boxes.Shown().size(), size_t(1));
        QVERIFY(console.boxes.Shown()[0].text.find(L"Fill Data error") == 0);

        console.server->ClearFailures();
        console.server->FailMethod(L"SetReport", E_ACCESSDENIED);
        // The typed letter makes the record differ from what was loaded, so after the refused
        // SetReport the button has to stay on for another try.
        QTest::keyClicks(page->Item<QLineEdit>(249), "x");
        page->OnSave();
        QCOMPARE(console.boxes.Shown().size(), size_t(2));
        QVERIFY(SaveEnabled(page));
    }

    void leavingWithAChangeAsksAndYesSaves() {
        Console console;
        TwoReports(console);
        CPP_Reports* page = console.Show();
        QVERIFY(page);
        Tick(page, 1, false);
        // The answer has to be queued before Hide, because the question comes up inside that call.
        console.boxes.Answer(IDYES);
        console.Hide();
        QCOMPARE(console.boxes.Shown().size(), size_t(1));
        QVERIFY(!console.server->GetReportTask(L"Weekly").enabled);
        page = console.Show();
        QCOMPARE(page->List()->topLevelItem(1)->checkState(0), Qt::Unchecked);
        QVERIFY(!SaveEnabled(page));
    }
};

STRATA_QTEST(ReportTests)

#include "ReportPageTests.moc"
