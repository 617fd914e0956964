// The profile's policy pages in the console control against the fake server: what each
// page loads, what Save writes back, the refusals that depend on the mail server's
// version, and that a failed load never lets stale values reach the server.
#include "exchange/ConsolePanel/ConsolePanelCtrl.h"
#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/DlgRule.h"
#include "exchange/ConsolePanel/PP_Filtering.h"
#include "exchange/ConsolePanel/PP_Scanning.h"
#include "exchange/ConsolePanel/PP_Spam.h"
#include "exchange/ConsolePanel/PP_SpamBWL.h"
#include "exchange/ConsolePanel/RuleFile.h"
#include "exchange/ConsolePanel/PSheetMMC.h"
#include "exchange/ConsolePanel/tests/PanelConsole.h"

#include "platform/base/Text.h"
#include "testsupport/QtTestMain.h"
#include "testsupport/TestMachine.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <memory>

using namespace paneltest;

namespace {

// The sub path may have several levels and may end in a backslash so that a rule id can be
// appended: Key(L"Day", L"Filtering\\Rules\\") + kMaskId names one rule's key. The profile need
// not exist yet; tests name it here before they write its first value.
std::wstring Key(const std::wstring& profile, const std::wstring& sub) {
    return kRoot + L"\\Profiles\\" + profile + L"\\" + sub;
}

} // namespace

// Tests of the scanning page. Each slot that opens the page builds its own Console, so registry
// values, recorded calls and message boxes do not carry over from one slot or data row to the
// next. Values are put on the server before Show, because the page reads them while it is being
// opened.
class ScanningTests : public QObject {
    Q_OBJECT

    static CPP_Scanning* Page(Console& c) { return c.ActivePage<CPP_Scanning>(); }
    // The page's controls are reached by their numeric ids. Among the boxes, 239 goes with the
    // Adware action, 240 with Joke, 378 with Riskware, 377 and 236 with two bits of Flags, and
    // 1015 with TreatPswrdArchivesAsBad.
    static QCheckBox* Box(CPP_Scanning* p, int id) { return p->Item<QCheckBox>(id); }
    static QComboBox* Uncurable(CPP_Scanning* p) { return p->Item<QComboBox>(382); }
    static QComboBox* Suspicious(CPP_Scanning* p) { return p->Item<QComboBox>(379); }
    static QLineEdit* Timeout(CPP_Scanning* p) { return p->Item<QLineEdit>(248); }
    static QPushButton* Save(CPP_Scanning* p) { return p->Item<QPushButton>(2053); }
    // These three paths are under the Default profile, which is also the profile Show opens when
    // none is named. A test that opens Night or Day has to build its paths with Key instead.
    static std::wstring Scanner() { return Key(L"Default", L"Scanner"); }
    static std::wstring Actions() { return Key(L"Default", L"Scanner\\Actions"); }
    static std::wstring Registrator() { return Key(L"Default", L"Registrator"); }

private slots:
    // Each stored value as the page shows it and as an untouched Save writes it back.
    void loadAndSaveBack_data() {
        // Qt Test runs loadAndSaveBack once for each row below. The box column is a control id,
        // and 0 means the row has no check box to look at, in which case ticked is ignored. The
        // written column is what the server must hold after the save, which may differ from what
        // was stored.
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("stored");
        QTest::addColumn<int>("box");
        QTest::addColumn<bool>("ticked");
        QTest::addColumn<int>("written");
        // The Joke action has two states on the page: 1 ticks the box, anything else leaves it
        // clear. A clear box is saved as 8, so the stored 0 and 2 both come back as 8 although the
        // user touched nothing.
        QTest::newRow("joke 1") << "Scanner\\Actions"
                                << "Joke" << 1 << 240 << true << 1;
        QTest::newRow("joke 8") << "Scanner\\Actions"
                                << "Joke" << 8 << 240 << false << 8;
        QTest::newRow("joke 0") << "Scanner\\Actions"
                                << "Joke" << 0 << 240 << false << 8;
        QTest::newRow("joke 2") << "Scanner\\Actions"
                                << "Joke" << 2 << 240 << false << 8;
        QTest::newRow("riskware 1") << "Scanner\\Actions"
                                    << "Riskware" << 1 << 378 << true << 1;
        // Suspicious has no box to compare here, so these rows check the value alone: 1 survives
        // the round trip, while 5 is replaced by 8.
        QTest::newRow("suspicious 5") << "Scanner\\Actions"
                                      << "Suspicious" << 5 << 0 << false << 8;
        QTest::newRow("suspicious 1") << "Scanner\\Actions"
                                      << "Suspicious" << 1 << 0 << false << 1;
        // This setting is a plain yes or no: a stored 2 does not tick the box and is written back
        // as 0, not as the 8 used for a clear action box.
        QTest::newRow("password archives 2") << "Scanner"
                                             << "TreatPswrdArchivesAsBad" << 2 << 1015 << false << 0;
        QTest::newRow("password archives 1") << "Scanner"
                                             << "TreatPswrdArchivesAsBad" << 1 << 1015 << true << 1;
        // Box 377 shows bit 0x01 and box 236 shows bit 0x02. The extra bits 0x10 and 0x20 belong
        // to neither box, so 0x11 and 0x22 must come back whole.
        QTest::newRow("heuristics bit") << "Scanner"
                                        << "Flags" << 0x11 << 377 << true << 0x11;
        QTest::newRow("archives bit") << "Scanner"
                                      << "Flags" << 0x22 << 236 << true << 0x22;
        // The registry holds this as an unsigned 32-bit number: -5 goes in as 0xFFFFFFFB, is shown
        // as "-5" and must come back as the same bits. The page therefore has to treat the stored
        // value as signed.
        QTest::newRow("time-out negative") << "Scanner"
                                           << "MaxTimeMills" << -5 << 0 << false << -5;
        QTest::newRow("suspicious none") << "Registrator"
                                         << "SuspiciousAction" << 4 << 0 << false << 4;
        // The incurable combo offers no None: no selection, and the stored value stays.
        QTest::newRow("uncurable none kept") << "Registrator"
                                             << "UncurableAction" << 4 << 0 << false << 4;
    }
    void loadAndSaveBack() {
        QFETCH(QString, key);
        QFETCH(QString, name);
        QFETCH(int, stored);
        QFETCH(int, box);
        QFETCH(bool, ticked);
        QFETCH(int, written);
        Console c;
        // E2003 accepts both Delete and Block, as the rows of actionRefusedByVersion show. No
        // action is corrected on opening, so the checks for a disabled Save button and for no
        // message box hold for every row.
        c.server->SetExchangeVersion(L"E2003");
        std::wstring path = Key(L"Night", key.toStdWString());
        c.server->SetDword(path, name.toStdWString(), static_cast<DWORD>(stored));
        c.Show(NodeKind::Scanning, L"Night");
        CPP_Scanning* page = Page(c);
        QVERIFY(page);
        if (box)
            QCOMPARE(Box(page, box)->isChecked(), ticked);
        if (name == "MaxTimeMills")
            QCOMPARE(Timeout(page)->text(), QString::number(stored));
        // An index of -1 is how a combo box says that nothing is selected. The save must then
        // leave the stored 4 alone and not derive a value from an empty selection.
        if (name == "UncurableAction")
            QCOMPARE(Uncurable(page)->currentIndex(), -1);
        // Opening a page is not a change, even where the save will normalise the value. The
        // handler is called directly because a click on a disabled button would do nothing.
        QVERIFY(!Save(page)->isEnabled());
        page->OnBnClickedSave();
        QCOMPARE(c.boxes.Shown().size(), size_t(0));
        // The cast back to int lets the negative time-out row compare as -5; the server returns an
        // unsigned DWORD.
        QCOMPARE(static_cast<int>(c.server->GetDword(path, name.toStdWString())), written);
    }

    void saveWritesEveryValueOnceInOneCall() {
        Console c;
        c.server->SetExchangeVersion(L"E2003");
        // A stored 8 makes sure the Adware box starts clear, so the single click below ticks it
        // and the save has to write 1.
        c.server->SetDword(Actions(), L"Adware", 8);
        c.Show(NodeKind::Scanning);
        CPP_Scanning* page = Page(c);
        Box(page, 239)->click();
        QVERIFY(Save(page)->isEnabled());
        page->Item<QLineEdit>(244)->setText("removed");
        Choose(Suspicious(page), Text(L"PP_Scanning", L"Delete"));
        // Calls made while the page was loading are dropped here, so the counts below belong to
        // the save alone.
        c.server->ClearCalls();
        QTest::mouseClick(Save(page), Qt::LeftButton);
        QCOMPARE(c.server->CallsOf(L"SetSettings").size(), size_t(1));
        // The one read during a save is of Scanner\Flags. The page owns two bits of that number
        // and needs the current value to keep the others. A second read, or a second SetSettings,
        // would mean the values no longer go out together.
        QCOMPARE(c.server->CallsOf(L"GetSettings").size(), size_t(1));
        QVERIFY(c.server->CallsOf(L"GetSettings")[0].ends_with(L" Scanner\\Flags"));
        QCOMPARE(c.server->GetDword(Actions(), L"Adware"), DWORD(1));
        QCOMPARE(Q(c.server->GetText(Key(L"Default", L"InfectedFile"), L"RemovedFileSuffix")),
                 QString("removed"));
        // Delete is stored as 2. The combo's text is turned into its number by the same mapping
        // that actionTextsAndValues checks.
        QCOMPARE(c.server->GetDword(Registrator(), L"SuspiciousAction"), DWORD(2));
        QVERIFY(!Save(page)->isEnabled());
    }

    // Another console changed other bits of the flags meanwhile: only the page's two
    // bits change.
    void saveKeepsOtherFlagBits() {
        // The page loads 0x13, so both its bits, 0x01 and 0x02, are set, and the click clears
        // 0x01. Meanwhile the server moves to 0x33. The save must keep 0x30 from the server and
        // add the page's 0x02, giving 0x32. Writing back the loaded number with one bit cleared
        // would give 0x12 and lose 0x20.
        Console c;
        c.server->SetDword(Scanner(), L"Flags", 0x13);
        c.Show(NodeKind::Scanning);
        CPP_Scanning* page = Page(c);
        QVERIFY(Box(page, 377)->isChecked());
        Box(page, 377)->click();
        c.server->SetDword(Scanner(), L"Flags", 0x33);
        page->OnBnClickedSave();
        QCOMPARE(c.server->GetDword(Scanner(), L"Flags"), DWORD(0x32));
    }

    void timeOutEdit() {
        Console c;
        c.server->SetDword(Scanner(), L"MaxTimeMills", 3000);
        c.Show(NodeKind::Scanning);
        CPP_Scanning* page = Page(c);
        // Backspace over the whole selection would leave the edit empty. The page must put "0"
        // there instead, so that the field holds a number at any moment, and must count this as a
        // change.
        Timeout(page)->selectAll();
        QTest::keyClick(Timeout(page), Qt::Key_Backspace);
        QCOMPARE(Timeout(page)->text(), QString("0"));
        QVERIFY(Save(page)->isEnabled());
        // A number beyond 32 bits is refused and nothing is written.
        Timeout(page)->setText("99999999999");
        c.server->ClearCalls();
        page->OnBnClickedSave();
        QCOMPARE(c.boxes.Shown().size(), size_t(1));
        QCOMPARE(Q(c.boxes.Shown()[0].text), Q(Text(L"PP_Scanning", L"IncorrectTimeOut")));
        QVERIFY(c.server->CallsOf(L"SetSettings").empty());
        // After a refusal the page stays changed, so the user can correct the number and press
        // Save again. The 3000 on the server is untouched.
        QVERIFY(Save(page)->isEnabled());
        QCOMPARE(c.server->GetDword(Scanner(), L"MaxTimeMills"), DWORD(3000));
    }

    void actionRefusedByVersion_data() {
        // Combo 379 is the suspicious action and 382 the incurable one. The chosen, message and
        // shown columns are keys of the PP_Scanning section, not the texts themselves, so the test
        // does not depend on the wording. A row without a message key expects the choice to be
        // accepted silently.
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("combo");
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        // E2000 refuses Delete and falls back to Block, while E2007 and E2010 refuse Block and
        // fall back to Delete. The two combos follow the same rule, and each refusal names the
        // version in its message key.
        QTest::newRow("E2000 delete suspicious") << "E2000" << 379 << "Delete"
                                                 << "NotSupportE2000"
                                                 << "Block";
        QTest::newRow("E2000 delete incurable") << "E2000" << 382 << "Delete"
                                                << "NotSupportE2000"
                                                << "Block";
        QTest::newRow("E2007 block suspicious") << "E2007" << 379 << "Block"
                                                << "NotSupportE2007"
                                                << "Delete";
        QTest::newRow("E2010 block incurable") << "E2010" << 382 << "Block"
                                               << "NotSupportE2010"
                                               << "Delete";
        QTest::newRow("E2003 delete") << "E2003" << 379 << "Delete"
                                      << ""
                                      << "Delete";
        QTest::newRow("E2003 block") << "E2003" << 382 << "Block"
                                     << ""
                                     << "Block";
        // The version is compared with case: "e2010" does not match E2010, so Block is accepted
        // here although the upper-case row above refuses it.
        QTest::newRow("e2010 lower case") << "e2010" << 382 << "Block"
                                          << ""
                                          << "Block";
        QTest::newRow("E2000 block") << "E2000" << 382 << "Block"
                                     << ""
                                     << "Block";
        QTest::newRow("empty version") << "" << 379 << "Delete"
                                       << ""
                                       << "Delete";
    }
    void actionRefusedByVersion() {
        QFETCH(QString, version);
        QFETCH(int, combo);
        QFETCH(QString, chosen);
        QFETCH(QString, message);
        QFETCH(QString, shown);
        Console c;
        c.server->SetExchangeVersion(version.toStdWString());
        c.Show(NodeKind::Scanning);
        CPP_Scanning* page = Page(c);
        // Opening the page must be silent, otherwise the box at index 0 below could come from the
        // load and not from the choice made here.
        QCOMPARE(c.boxes.Shown().size(), size_t(0));
        Choose(page->Item<QComboBox>(combo), Text(L"PP_Scanning", chosen.toStdWString().c_str()));
        if (message.isEmpty()) {
            QCOMPARE(c.boxes.Shown().size(), size_t(0));
        } else {
            QCOMPARE(c.boxes.Shown().size(), size_t(1));
            QCOMPARE(Q(c.boxes.Shown()[0].text), Q(Text(L"PP_Scanning", message.toStdWString().c_str())));
            QCOMPARE(Q(c.boxes.Shown()[0].caption), Q(Text(L"PP_Scanning", L"Kyrix")));
        }
        // The combo's final text is checked in both branches: a refused choice must have been
        // replaced by the fallback, an accepted one must still be there.
        QCOMPARE(page->Item<QComboBox>(combo)->currentText(),
                 Q(Text(L"PP_Scanning", shown.toStdWString().c_str())));
    }

    // A loaded action the server cannot carry out is corrected on opening; the stored
    // value stays until Save.
    void loadedActionCorrectedOnOpening() {
        Console c;
        c.server->SetExchangeVersion(L"E2000");
        c.server->SetDword(Registrator(), L"UncurableAction", 2);
        c.Show(NodeKind::Scanning);
        CPP_Scanning* page = Page(c);
        // The one message comes from opening the page, before the user has done anything. The
        // correction counts as a change, which is why Save is enabled at once.
        QCOMPARE(c.boxes.Shown().size(), size_t(1));
        QCOMPARE(Uncurable(page)->currentText(), Q(Text(L"PP_Scanning", L"Block")));
        QVERIFY(Save(page)->isEnabled());
        QCOMPARE(c.server->GetDword(Registrator(), L"UncurableAction"), DWORD(2));
        page->OnBnClickedSave();
        // The stored Delete, 2, becomes Block, 3, and this happens at the save and not at the
        // correction.
        QCOMPARE(c.server->GetDword(Registrator(), L"UncurableAction"), DWORD(3));
    }

    void actionTextsAndValues() {
        // The values 0 to 4 must survive the way to text and back. Numbers outside that range give
        // an empty text, and an unknown text gives 0. Since 0 is also a valid value, a caller
        // cannot tell an unknown text from it by the result.
        for (int value = 0; value <= 4; ++value)
            QCOMPARE(ActionTextToValue(ActionValueToText(value)), value);
        QCOMPARE(Q(ActionValueToText(5)), QString());
        QCOMPARE(Q(ActionValueToText(-1)), QString());
        QCOMPARE(ActionTextToValue(L"no such action"), 0);
    }

    // A profile whose read fails shows nothing of the profile before it, and nothing
    // can be saved into it.
    void failedLoadKeepsStaleValuesFromTheServer() {
        Console c;
        c.server->SetDword(Key(L"Day", L"Scanner\\Actions"), L"Joke", 1);
        c.server->SetText(Key(L"Day", L"InfectedFile"), L"AttachText", L"day text");
        c.Show(NodeKind::Scanning, L"Day");
        // The pointer is used again after Switch, so the test relies on the control keeping the
        // same page object when the node changes. That reuse is what makes leftover values
        // possible in the first place.
        CPP_Scanning* page = Page(c);
        QVERIFY(Box(page, 240)->isChecked());
        c.server->FailMethod(L"GetSettings", E_ACCESSDENIED);
        c.Switch(NodeKind::Scanning, L"Night");
        QVERIFY(!c.boxes.Shown().empty());
        // 0x80070005 is the value of E_ACCESSDENIED, so the user sees the code of the call that
        // failed. The last box is examined because the number of boxes is not fixed here.
        QVERIFY(c.boxes.Shown().back().text.find(L"0x80070005") != std::wstring::npos);
        QVERIFY(!Box(page, 240)->isChecked());
        QCOMPARE(page->Item<QPlainTextEdit>(245)->toPlainText(), QString());
        // An edit on a page that was not loaded must not enable Save, or the cleared controls
        // could be written over the real values of Night.
        Box(page, 239)->click();
        QVERIFY(!Save(page)->isEnabled());
        // The failure is lifted before leaving Night, so a write attempted on the way out would
        // succeed and show up in the recorded calls. The call log was not cleared, so the check
        // covers the test from its start.
        c.server->ClearFailures();
        c.Switch(NodeKind::Scanning, L"Day");
        QVERIFY(c.server->CallsOf(L"SetSettings").empty());
        QVERIFY(!c.server->HasValue(Key(L"Night", L"InfectedFile"), L"AttachText"));
    }

    void saveFailureKeepsThePageChanged() {
        Console c;
        c.Show(NodeKind::Scanning);
        CPP_Scanning* page = Page(c);
        Box(page, 239)->click();
        c.server->FailMethod(L"SetSettings", E_ACCESSDENIED);
        page->OnBnClickedSave();
        QCOMPARE(c.boxes.Shown().size(), size_t(1));
        // Save stays enabled after the failed write: the page still differs from the server, and
        // the user can try again without making another edit.
        QVERIFY(Save(page)->isEnabled());
    }
};

namespace {

// Key reads kRoot, an inline variable defined in a header included above, so kRoot is initialised
// before this constant. Used from a place that did not have that definition first, the constant
// could be built from an empty root.
const std::wstring kNightRules = Key(L"Night", L"Filtering\\Rules");
// The ids are the names of rule keys below kNightRules and must match the loaded registry file.
// With braces and hyphens each has 38 characters, the same length addRule expects of a newly made
// name.
const std::wstring kMaskId = L"{0A1B2C3D-0000-4000-8000-000000000001}";
const std::wstring kExtensionId = L"{0A1B2C3D-0000-4000-8000-000000000002}";
const std::wstring kSizeId = L"{0A1B2C3D-0000-4000-8000-000000000003}";

// The Night profile with a mask, an extension and a size rule beside the installation's
// two recipient limits.
void LoadNightRules(Console& c) {
    // A failing QVERIFY leaves this helper but not the slot that called it; the test is marked as
    // failed and goes on with a profile that has no file rules. Call the helper before Show,
    // because the page reads the rules when it opens.
    QVERIFY(c.server->LoadRegFile(testsupport::SourceDir() +
                                  "/exchange/ConsolePanel/tests/data/filtering-rules.reg"));
}

// Turns the list into plain rows of kind, value and description, in the order shown, so that a
// test can compare the whole list at once.
std::vector<QStringList> Rows(QTreeWidget* list) {
    std::vector<QStringList> rows;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = list->topLevelItem(i);
        rows.push_back({item->text(0), item->text(1), item->text(2)});
    }
    return rows;
}

// The list takes its kind texts from the PP_Filtering section, while the editor's combo uses
// Dialog_DlgRule with other keys. The two sets cannot be swapped.
QString Kind(const wchar_t* key) {
    return Q(Text(L"PP_Filtering", key));
}

// The editor answered by the test: the kind chosen by its text, then the value and
// the description typed, then OK.
struct EditorAnswer {
    // A key of the Dialog_DlgRule section. Left empty it makes ScriptEditor cancel the editor,
    // which is how a test looks at the offered kinds without adding a rule.
    std::wstring kindKey;
    QString value;
    QString description;
};

// Installs the script; nothing runs until the page opens the editor. The answer is copied into the
// script, but offered and shownKind are kept as pointers, so the variables behind them must live
// until the button has been clicked. A later call replaces the earlier script.
void ScriptEditor(Console& c, EditorAnswer answer, std::vector<std::wstring>* offered = nullptr,
                  std::wstring* shownKind = nullptr) {
    c.modals.script = [answer, offered, shownKind](QDialog& dialog) {
        // The cast is to a reference, so a dialog of another type throws at this point and is not
        // mistaken for the rule editor.
        auto& editor = dynamic_cast<CDlgRule&>(dialog);
        auto* kinds = editor.Item<QComboBox>(241);
        // The kinds are collected before the cancel below and before Choose alters the selection,
        // so a cancelled run reports them too, and shownKind is the kind the editor opened with.
        if (offered)
            for (int i = 0; i < kinds->count(); ++i)
                offered->push_back(kinds->itemText(i).toStdWString());
        if (shownKind)
            *shownKind = kinds->currentText().toStdWString();
        if (answer.kindKey.empty())
            return int(IDCANCEL);
        Choose(kinds, Text(L"Dialog_DlgRule", answer.kindKey.c_str()));
        editor.Item<QLineEdit>(248)->setText(answer.value);
        editor.Item<QLineEdit>(249)->setText(answer.description);
        editor.Item<QPushButton>(1027)->click();
        return int(IDOK);
    };
}

// One temporary folder serves the whole run and is removed when the program ends. The same name
// gives the same path in every test, so a test that needs certain contents writes them first. The
// name may include a subfolder; it is not created.
std::string TempFile(const std::string& name) {
    static QTemporaryDir folder;
    return (std::filesystem::path(folder.path().toStdString()) / name).string();
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    // Binary mode keeps line ends and UTF-16 bytes exactly as given, and truncation removes what
    // an earlier test or data row left under the same name.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

} // namespace

// Tests of the filtering page, which merges two stores in one list: file rules with a key each
// under Filtering\Rules, and two recipient limits held as plain values under AntiDistribution.
// Many checks below turn on which of the two stores a row belongs to.
class FilteringTests : public QObject {
    Q_OBJECT

    static CPP_Filtering* Page(Console& c) { return c.ActivePage<CPP_Filtering>(); }
    static QTreeWidget* List(CPP_Filtering* p) { return p->Item<QTreeWidget>(1003); }
    static QCheckBox* Enable(CPP_Filtering* p) { return p->Item<QCheckBox>(2002); }
    // The ids used with this helper are 1021 to add a rule, 1024 to edit, 1030 to delete, 1136 to
    // export, 1137 to import and 2053 to save.
    static QPushButton* Button(CPP_Filtering* p, int id) { return p->Item<QPushButton>(id); }
    // Rows count from 0. With the Night rules loaded, rows 0 to 2 are mask, extension and size,
    // and rows 3 and 4 are the limits with and without attachments. Deleting a rule moves the
    // later ones up.
    static void Select(CPP_Filtering* p, int row) { List(p)->setCurrentItem(List(p)->topLevelItem(row)); }

private slots:
    void loadShowsFileRulesThenRecipientLimits() {
        Console c;
        LoadNightRules(c);
        c.Show(NodeKind::Filtering, L"Night");
        CPP_Filtering* page = Page(c);
        QVERIFY(page);
        std::vector<QStringList> expected = {
            {Kind(L"ListValueMask"), "*.exe", "Executables"},
            {Kind(L"ListValueExtension"), "scr", "Screen savers"},
            {Kind(L"ListValueFileSizeMax"), "10000000", "Large files"},
            {Kind(L"ListValueRecipWithAttach"), "50", "Suspicious mass mailing with an attachment"},
            {Kind(L"ListValueRecipWithoutAttach"), "100", "Suspicious mass mailing"},
        };
        // The order matters as well as the contents: other slots select rows by number and rely on
        // file rules coming before the limits.
        QCOMPARE(Rows(List(page)), expected);
        QVERIFY(Enable(page)->isChecked());
        QVERIFY(Button(page, 1136)->isEnabled());
        // Edit needs a selected row, and opening the page selects none. Export is available at
        // once because it takes the whole list. Selecting a row is not a change, so Save stays
        // disabled.
        QVERIFY(!Button(page, 1024)->isEnabled());
        Select(page, 1);
        QVERIFY(Button(page, 1024)->isEnabled());
        QVERIFY(Button(page, 1030)->isEnabled());
        QVERIFY(!Button(page, 2053)->isEnabled());
    }

    void boxTickedByEitherPolicy_data() {
        QTest::addColumn<int>("filtering");
        QTest::addColumn<int>("anti");
        QTest::addColumn<bool>("ticked");
        // The two policies share one box, and any value other than zero counts as on: a 5 in
        // AntiDistribution ticks it just as a 1 in Filtering does.
        QTest::newRow("both off") << 0 << 0 << false;
        QTest::newRow("filtering") << 1 << 0 << true;
        QTest::newRow("anti-distribution 5") << 0 << 5 << true;
    }
    void boxTickedByEitherPolicy() {
        QFETCH(int, filtering);
        QFETCH(int, anti);
        QFETCH(bool, ticked);
        Console c;
        c.server->SetDword(Key(L"Night", L"Filtering"), L"Enabled", DWORD(filtering));
        c.server->SetDword(Key(L"Night", L"AntiDistribution"), L"Enabled", DWORD(anti));
        c.Show(NodeKind::Filtering, L"Night");
        QCOMPARE(Enable(Page(c))->isChecked(), ticked);
        // This is checked without a Save: opening the page with the box ticked already leaves the
        // EnableFiltering value under the profile's Settings key, and with the box clear the value
        // is absent.
        QCOMPARE(c.server->HasValue(Key(L"Night", L"Settings"), L"EnableFiltering"), ticked);
    }

    // Save turns on each policy that has a live rule; a ticked box without any rule
    // warns and clears itself.
    void saveEnablesThePoliciesWithLiveRules_data() {
        QTest::addColumn<bool>("fileRules");
        QTest::addColumn<bool>("limits");
        QTest::addColumn<int>("filtering");
        QTest::addColumn<int>("anti");
        QTest::addColumn<bool>("warned");
        // The box starts ticked in every row because Filtering is enabled before the page opens.
        // In "only limits" the save must therefore turn Filtering off, from 1 to 0, while
        // AntiDistribution is on.
        QTest::newRow("both kinds") << true << true << 1 << 1 << false;
        QTest::newRow("only limits") << false << true << 0 << 1 << false;
        QTest::newRow("only file rules") << true << false << 1 << 0 << false;
        QTest::newRow("no rules") << false << false << 0 << 0 << true;
    }
    void saveEnablesThePoliciesWithLiveRules() {
        QFETCH(bool, fileRules);
        QFETCH(bool, limits);
        QFETCH(int, filtering);
        QFETCH(int, anti);
        QFETCH(bool, warned);
        Console c;
        if (fileRules)
            LoadNightRules(c);
        c.server->SetDword(Key(L"Night", L"Filtering"), L"Enabled", 1);
        // A limit of 0 stands for no limit at all, so zeroing both numbers takes the two rows out
        // of the list without deleting anything.
        if (!limits) {
            c.server->SetDword(Key(L"Night", L"AntiDistribution"), L"MaxRecipWithAttach", 0);
            c.server->SetDword(Key(L"Night", L"AntiDistribution"), L"MaxRecipWithoutAttach", 0);
        }
        c.Show(NodeKind::Filtering, L"Night");
        CPP_Filtering* page = Page(c);
        page->OnBnClickedSave();
        QCOMPARE(c.server->GetDword(Key(L"Night", L"Filtering"), L"Enabled"), DWORD(filtering));
        QCOMPARE(c.server->GetDword(Key(L"Night", L"AntiDistribution"), L"Enabled"), DWORD(anti));
        // Both actions are written in every row, including those where no limit is left and the
        // policy itself is turned off.
        QCOMPARE(c.server->GetDword(Key(L"Night", L"AntiDistribution"), L"MAPIAction"), DWORD(3));
        QCOMPARE(c.server->GetDword(Key(L"Night", L"AntiDistribution"), L"SMTPAction"), DWORD(2));
        QCOMPARE(c.boxes.Shown().size(), size_t(warned ? 1 : 0));
        if (warned) {
            QCOMPARE(Q(c.boxes.Shown()[0].text), Q(ReadIniText(L"PP_Filtering", L"MsgBoxNoRulesFound")));
            QCOMPARE(c.boxes.Shown()[0].style & MB_ICONWARNING, unsigned(MB_ICONWARNING));
            QVERIFY(!Enable(page)->isChecked());
            // Clearing the box also disables the add button, so the user has to tick the box again
            // before adding a rule. The page then matches the server, and Save is disabled.
            QVERIFY(!Button(page, 1021)->isEnabled());
        }
        QVERIFY(!Button(page, 2053)->isEnabled());
    }

    void addRule_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("added");
        QTest::addColumn<QString>("shown");
        QTest::newRow("mask") << "ComboMask"
                              << "*.js" << true << "*.js";
        QTest::newRow("extension") << "ComboExtension"
                                   << "vbs" << true << "vbs";
        // A recipient limit needs a number above zero, since a stored 0 would mean that the limit
        // does not exist. The size kind has no such rule: an empty value becomes 0, and leading
        // zeros are dropped, so "0012" is listed as "12".
        QTest::newRow("recipients 0 refused") << "ComboRecipWithoutAttach"
                                              << "0" << false << "";
        QTest::newRow("recipients empty refused") << "ComboRecipWithoutAttach"
                                                  << "" << false << "";
        QTest::newRow("recipients 25") << "ComboRecipWithoutAttach"
                                       << "25" << true << "25";
        QTest::newRow("size empty is 0") << "ComboSize"
                                         << "" << true << "0";
        QTest::newRow("size leading zeros") << "ComboSize"
                                            << "0012" << true << "12";
    }
    void addRule() {
        QFETCH(QString, kind);
        QFETCH(QString, value);
        QFETCH(bool, added);
        QFETCH(QString, shown);
        Console c;
        // Each recipient limit can exist once. Clearing this one frees its kind, so the editor
        // offers it and Choose can find it for the recipient rows.
        c.server->SetDword(Key(L"Night", L"AntiDistribution"), L"MaxRecipWithoutAttach", 0);
        c.Show(NodeKind::Filtering, L"Night");
        CPP_Filtering* page = Page(c);
        // The box is ticked first because the add button does nothing while it is clear.
        Enable(page)->click();
        // A new rule goes to the end, so the old count is both its index in GetRules and its row
        // in the list.
        size_t before = page->GetRules().size();
        ScriptEditor(c, {kind.toStdWString(), value, "new rule"});
        Button(page, 1021)->click();
        QCOMPARE(c.modals.runs, 1);
        QCOMPARE(page->GetRules().size(), before + (added ? 1 : 0));
        if (!added) {
            QCOMPARE(c.boxes.Shown().size(), size_t(1));
            // The refusal comes from the page after the editor has closed: the message belongs to
            // PP_Filtering and not to the dialog's own section.
            QCOMPARE(Q(c.boxes.Shown()[0].text), Q(ReadIniText(L"PP_Filtering", L"IncorrectValue")));
            return;
        }
        QCOMPARE(List(page)->topLevelItem(int(before))->text(1), shown);
        QCOMPARE(List(page)->topLevelItem(int(before))->text(2), QString("new rule"));
        QVERIFY(Button(page, 2053)->isEnabled());
        // Nothing reaches the server before Save.
        QVERIFY(c.server->CallsOf(L"DeleteRule").empty());
        page->OnBnClickedSave();
        const Rule& rule = page->GetRules()[before];
        // Types up to 4 are file rules and get a key of their own; a higher type is a recipient
        // limit, written as a number under AntiDistribution. A generated name has 38 characters:
        // 32 hex digits, 4 hyphens and 2 braces.
        if (rule.Type <= 4) {
            QCOMPARE(Q(rule.Name).size(), 38);
            QCOMPARE(c.server->GetDword(kNightRules + L"\\" + rule.Name, L"Type"), DWORD(rule.Type));
            QCOMPARE(Q(c.server->GetText(kNightRules + L"\\" + rule.Name, L"Description")),
                     QString("new rule"));
        } else {
            QCOMPARE(c.server->GetDword(Key(L"Night", L"AntiDistribution"), L"MaxRecipWithoutAttach"),
                     DWORD(25));
        }
    }

    void editorOffersKindsNotTaken() {
        Console c;
        LoadNightRules(c);
        c.Show(NodeKind::Filtering, L"Night");
        CPP_Filtering* page = Page(c);
        std::vector<std::wstring> offered;
        // The empty answer cancels the editor once its kinds have been noted, so the page's rules
        // stay as they were for the second half of the test.
        ScriptEditor(c, {}, &offered);
        Button(page, 1021)->click();
        // With all five kinds in use, Extension and Mask are still offered because a profile may
        // hold several of them. Size and the two limits can occur once and are left out.
        QCOMPARE(offered, (std::vector<std::wstring>{Text(L"Dialog_DlgRule", L"ComboExtension"),
                                                     Text(L"Dialog_DlgRule", L"ComboMask")}));
        // Editing the limit with attachments offers its own kind again and shows it.
        offered.clear();
        std::wstring shownKind;
        ScriptEditor(c, {}, &offered, &shownKind);
        Select(page, 3);
        Button(page, 1024)->click();
        // The three are Extension, Mask and the edited rule's own kind. Without the last one the
        // editor could not show the rule it was opened for.
        QCOMPARE(offered.size(), size_t(3));
        QCOMPARE(Q(shownKind), Q(Text(L"Dialog_DlgRule", L"ComboRecipWithAttach")));
        // A cancelled edit still counts as a change, so leaving asks.
        QVERIFY(!checkarg::AllUnchanged(page->GetArgs()));
    }

    void editorRefusesNonDigitsAndOldServers() {
        Console c;
        c.server->SetExchangeVersion(L"E2000");
        // The editor is built directly, with no filtering page behind it. The empty UsedRuleKinds
        // marks no kind as taken, so the limits and the size are all on offer.
        CDlgRule editor(UsedRuleKinds{}, c.server, nullptr);
        c.modals.script = [&c](QDialog& dialog) {
            auto& e = dynamic_cast<CDlgRule&>(dialog);
            auto* kinds = e.Item<QComboBox>(241);
            Choose(kinds, Text(L"Dialog_DlgRule", L"ComboRecipWithoutAttach"));
            // Refused on this server: back to Extension.
            [&] { QCOMPARE(kinds->currentIndex(), 0); }();
            [&] {
                QCOMPARE(Q(c.boxes.Shown().at(0).text), Q(Text(L"Dialog_DlgRule", L"NotSupportE2000")));
            }();
            Choose(kinds, Text(L"Dialog_DlgRule", L"ComboSize"));
            auto* value = e.Item<QLineEdit>(248);
            value->setText("12a");
            e.Item<QPushButton>(1027)->click();
            // "12a" is refused and the editor selects the part that is not a number, so the user
            // can type over it. The dialog stays open, which lets the script correct the value and
            // press OK again.
            [&] { QCOMPARE(value->selectedText(), QString("a")); }();
            [&] { QCOMPARE(Q(c.boxes.Shown().at(1).text), Q(Text(L"Dialog_DlgRule", L"NotANum"))); }();
            value->setText("0012");
            e.Item<QPushButton>(1027)->click();
            return int(IDCANCEL);
        };
        // The script returns IDCANCEL, yet the result must be IDOK: the second click on OK has
        // already ended the dialog, and that result takes precedence over the script's. This shows
        // that the corrected value was really accepted.
        QCOMPARE(editor.DoModal(), int(IDOK));
        QCOMPARE(editor.GetRuleType(), 4);
        // The editor hands over the text as typed. Dropping the leading zeros is the page's work,
        // as the size rows of addRule show.
        QCOMPARE(Q(editor.m_strValue), QString("0012"));
        QCOMPARE(c.boxes.Shown().size(), size_t(2));
    }

    void deletionIsDeferredToSave() {
        Console c;
        LoadNightRules(c);
        c.Show(NodeKind::Filtering, L"Night");
        CPP_Filtering* page = Page(c);
        // The later row goes first, so that removing it does not shift row 0. Row 3 is the limit
        // with attachments and row 0 the mask rule, one from each store.
        Select(page, 3);
        Button(page, 1030)->click();
        Select(page, 0);
        Button(page, 1030)->click();
        QCOMPARE(List(page)->topLevelItemCount(), 3);
        QVERIFY(c.server->CallsOf(L"DeleteRule").empty());
        QVERIFY(Button(page, 2053)->isEnabled());
        page->OnBnClickedSave();
        // Two rules were deleted but one DeleteRule is expected. The mask rule has a key to
        // remove; the limit is taken away by setting its number to 0 and emptying its description.
        QCOMPARE(c.server->CallsOf(L"DeleteRule").size(), size_t(1));
        QVERIFY(!c.server->HasValue(kNightRules + L"\\" + kMaskId, L"Type"));
        QVERIFY(c.server->HasValue(kNightRules + L"\\" + kExtensionId, L"Type"));
        QCOMPARE(c.server->GetDword(Key(L"Night", L"AntiDistribution"), L"MaxRecipWithAttach"), DWORD(0));
        QCOMPARE(Q(c.server->GetText(Key(L"Night", L"AntiDistribution"), L"Description")), QString());
        QCOMPARE(page->GetRules().size(), size_t(3));
        // Reloading from the server shows that the three remaining rows are what was stored and
        // not just what the page still had in memory.
        c.Switch(NodeKind::Filtering, L"Night");
        QCOMPARE(List(page)->topLevelItemCount(), 3);
    }

    // A rule deleted and then added again of the same kind keeps its key; one edited into
    // another kind gets a new key and the old one goes at Save.
    void deletedRecordsAreReused() {
        Console c;
        LoadNightRules(c);
        c.Show(NodeKind::Filtering, L"Night");
        CPP_Filtering* page = Page(c);
        Select(page, 0);
        Button(page, 1030)->click();
        ScriptEditor(c, {L"ComboMask", "*.com", "Commands"});
        Button(page, 1021)->click();
        // Deleting the mask rule leaves four rules, at indexes 0 to 3, so the new one is at index
        // 4. It takes over the deleted rule's id because the kind is the same.
        QCOMPARE(Q(page->GetRules()[4].Name), Q(kMaskId));
        ScriptEditor(c, {L"ComboMask", "*.bat", "Batch"});
        // Row 0 is now the extension rule. Turning it into a mask rule must give it another id at
        // once, before any save.
        Select(page, 0);
        Button(page, 1024)->click();
        QVERIFY(page->GetRules()[0].Name != kExtensionId);
        page->OnBnClickedSave();
        QCOMPARE(Q(c.server->GetText(kNightRules + L"\\" + kMaskId, L"FileNamePattern")), QString("*.com"));
        QVERIFY(!c.server->HasValue(kNightRules + L"\\" + kExtensionId, L"Type"));
        // Of the two ids given up, the mask's was taken again and is overwritten with the new
        // pattern. The extension's has no new owner, so it accounts for the single DeleteRule.
        QCOMPARE(c.server->CallsOf(L"DeleteRule").size(), size_t(1));
    }

    void exportThenImportIntoAnotherProfile() {
        Console c;
        LoadNightRules(c);
        c.Show(NodeKind::Filtering, L"Night");
        CPP_Filtering* page = Page(c);
        std::string path = TempFile("night.rul");
        c.files.Answer({platform::FromUtf8(path)});
        Button(page, 1136)->click();
        QCOMPARE(c.files.requests.size(), size_t(1));
        QVERIFY(c.files.requests[0].save);
        QCOMPARE(Q(c.files.requests[0].defaultExtension), QString("rul"));
        std::vector<Rule> written;
        QVERIFY(RuleFile::Read(path, written));
        // The file holds the three file rules and both recipient limits, although the server keeps
        // them in different places.
        QCOMPARE(written.size(), size_t(5));
        // The copy is taken before the node switch, because afterwards the same page holds the
        // rules of Day.
        std::vector<Rule> exported = page->GetRules();

        c.server->SetDword(Key(L"Day", L"Filtering"), L"Enabled", 1);
        // Day gets one mask rule, type 1, and one extension rule, type 2, each under an id that
        // does not occur in Night. They give the import keys to reuse.
        for (int type : {1, 2}) {
            std::wstring rule = Key(L"Day", L"Filtering\\Rules\\{DDDDDDDD-0000-4000-8000-00000000000") +
                                std::to_wstring(type) + L"}";
            c.server->SetDword(rule, L"Type", DWORD(type));
            c.server->SetDword(rule, L"FileSizeMax", 0);
            for (const wchar_t* name : {L"Description", L"FileExt", L"FileNamePattern"})
                c.server->SetText(rule, name, L"day");
        }
        c.Switch(NodeKind::Filtering, L"Day");
        c.files.Answer({platform::FromUtf8(path)});
        Button(page, 1137)->click();
        QVERIFY2(c.boxes.Shown().empty(),
                 c.boxes.Shown().empty() ? "" : qPrintable(Q(c.boxes.Shown()[0].text)));
        // An import saves by itself, so no change is left over. The switch that follows reads Day
        // afresh, so the comparison is made with what reached the server.
        QVERIFY(!Button(page, 2053)->isEnabled());
        c.Switch(NodeKind::Filtering, L"Day");
        std::vector<Rule> imported = page->GetRules();
        // New keys are listed by the server in their own order.
        auto byKind = [](const Rule& a, const Rule& b) { return a.Type < b.Type; };
        // Each kind occurs once in this set, so sorting by type gives both lists one fixed order.
        // Names are left out of the comparison since imported rules take ids of the target
        // profile.
        std::sort(imported.begin(), imported.end(), byKind);
        std::sort(exported.begin(), exported.end(), byKind);
        QCOMPARE(imported.size(), exported.size());
        for (size_t i = 0; i < imported.size(); ++i) {
            QCOMPARE(imported[i].Type, exported[i].Type);
            QCOMPARE(Q(imported[i].strValue), Q(exported[i].strValue));
            QCOMPARE(imported[i].intValue, exported[i].intValue);
            QCOMPARE(Q(imported[i].Description), Q(exported[i].Description));
        }
        // The Day profile's mask and extension keys were reused; nothing of Night's ids came in.
        QVERIFY(c.server->HasValue(Key(L"Day", L"Filtering\\Rules\\{DDDDDDDD-0000-4000-8000-000000000001}"),
                                   L"FileNamePattern"));
        QVERIFY(!c.server->HasValue(Key(L"Day", L"Filtering\\Rules\\") + kMaskId, L"Type"));
        QCOMPARE(c.server->GetDword(Key(L"Day", L"AntiDistribution"), L"MaxRecipWithAttach"), DWORD(50));
    }

    // Files that are not rule files change nothing on the page or the server.
    void hostileImportsChangeNothing_data() {
        QTest::addColumn<QByteArray>("bytes");
        // Every row starts from one valid file with a single mask rule and spoils a copy of it.
        // The replacements search for literal text, so they depend on the exact form
        // RuleFile::Format writes: if a tag changed there, the pattern would no longer match and
        // the row would import a valid file.
        std::vector<Rule> one(1);
        one[0].Type = 1;
        one[0].strValue = L"*.exe";
        one[0].Description = L"Executables";
        QByteArray good = QByteArray::fromStdString(RuleFile::Format(one));
        QTest::newRow("truncated") << good.left(good.size() / 2);
        QTest::newRow("empty") << QByteArray();
        // The description grows to 10 << 20, or 10,485,760, characters while the structure stays
        // correct, so the size alone must be the reason for the refusal.
        QTest::newRow("10 MB") << QByteArray(good).replace("Executables", QByteArray(10 << 20, 'x'));
        QTest::newRow("UTF-16") << QByteArray::fromStdString(
            platform::ToUtf16LE(platform::FromUtf8(good.toStdString())));
        // Both tags are renamed, so the markup is still well formed; the reader has to insist on
        // the exact element name.
        QTest::newRow("inner name")
            << QByteArray(good).replace("<Type>", "<type>").replace("</Type>", "</type>");
        // The entity is declared in the document type and used in the description. The file must
        // be refused as a whole, neither expanding the entity nor keeping its name as text. The
        // next row does the same with an entity that points to a local file.
        QTest::newRow("entities") << QByteArray(good)
                                         .replace("<!DOCTYPE boost_serialization>",
                                                  "<!DOCTYPE boost_serialization [<!ENTITY x \"pwned\">]>")
                                         .replace("Executables", "&x;");
        QTest::newRow("external entity") << QByteArray(good)
                                                .replace("<!DOCTYPE boost_serialization>",
                                                         "<!DOCTYPE boost_serialization [<!ENTITY x SYSTEM "
                                                         "\"file:///etc/passwd\">]>")
                                                .replace("Executables", "&x;");
        QTest::newRow("unknown kind") << QByteArray(good).replace("<Type>1</Type>", "<Type>7</Type>");
        QTest::newRow("not a number")
            << QByteArray(good).replace("<intValue>0</intValue>", "<intValue>zz</intValue>");
    }
    void hostileImportsChangeNothing() {
        QFETCH(QByteArray, bytes);
        Console c;
        LoadNightRules(c);
        c.Show(NodeKind::Filtering, L"Night");
        CPP_Filtering* page = Page(c);
        // The rules are copied before the import, so that a partly read file, which would leave
        // some rules replaced, shows up as a difference.
        std::vector<Rule> before = page->GetRules();
        std::string path = TempFile("hostile.rul");
        WriteBytes(path, bytes.toStdString());
        // With the calls of the load dropped, an empty list below means that the import itself
        // wrote and deleted nothing.
        c.server->ClearCalls();
        c.files.Answer({platform::FromUtf8(path)});
        Button(page, 1137)->click();
        QCOMPARE(c.boxes.Shown().size(), size_t(1));
        QCOMPARE(Q(c.boxes.Shown()[0].text), Q(ReadIniText(L"PP_Filtering", L"CorruptedFile")));
        QCOMPARE(c.boxes.Shown()[0].style & MB_ICONERROR, unsigned(MB_ICONERROR));
        QVERIFY(page->GetRules() == before);
        QVERIFY(c.server->CallsOf(L"SetSettings").empty());
        QVERIFY(c.server->CallsOf(L"DeleteRule").empty());
    }

    void exportToAnUnwritablePathIsReported() {
        Console c;
        LoadNightRules(c);
        c.Show(NodeKind::Filtering, L"Night");
        // The subfolder is never made, so the file cannot be opened for writing. Only the start of
        // the message is compared, which leaves room for details after it.
        c.files.Answer({platform::FromUtf8(TempFile("no-such-folder/rules.rul"))});
        Button(Page(c), 1136)->click();
        QCOMPARE(c.boxes.Shown().size(), size_t(1));
        QVERIFY(c.boxes.Shown()[0].text.starts_with(ReadIniText(L"PP_Filtering", L"ExportFailed")));
    }

    // Any read of the load that fails leaves a page that cannot write: the profile's rules
    // were not all read, so a Save or an import would delete or disable what it never saw.
    void failedLoadWritesNothing_data() {
        QTest::addColumn<QString>("method");
        // The load makes two kinds of call, and either may fail. With "rules list" the settings do
        // arrive, and the page must still end up as unable to write as with no data at all.
        QTest::newRow("settings") << "GetSettings";
        QTest::newRow("rules list") << "GetRulesList";
    }
    void failedLoadWritesNothing() {
        QFETCH(QString, method);
        Console c;
        LoadNightRules(c);
        // Day is opened first without a failure, so the page exists and has held rules before the
        // failing switch to Night. It must show none of them afterwards.
        c.Show(NodeKind::Filtering, L"Day");
        CPP_Filtering* page = Page(c);
        c.server->FailMethod(method.toStdWString(), E_ACCESSDENIED);
        c.Switch(NodeKind::Filtering, L"Night");
        QCOMPARE(c.boxes.Shown().size(), size_t(1));
        QVERIFY(c.boxes.Shown()[0].text.find(L"0x80070005") != std::wstring::npos);
        QCOMPARE(List(page)->topLevelItemCount(), 0);
        QVERIFY(!Enable(page)->isEnabled());
        QVERIFY(!Button(page, 1137)->isEnabled());
        // The server works again from here on, so a save or import that got through would succeed
        // and be recorded. The handlers are called directly because the disabled controls would
        // swallow a click.
        c.server->ClearFailures();
        c.server->ClearCalls();
        page->SaveFromKillFocus();
        c.files.Answer({platform::FromUtf8(TempFile("any.rul"))});
        page->OnBnClickedImport();
        QVERIFY(c.server->CallsOf(L"SetSettings").empty());
        QVERIFY(c.server->CallsOf(L"DeleteRule").empty());
        QVERIFY(c.server->HasValue(kNightRules + L"\\" + kMaskId, L"Type"));
        QCOMPARE(c.server->GetDword(Key(L"Night", L"Filtering"), L"Enabled"), DWORD(1));
    }

    void profileWithoutRulesKeyLoadsEmpty() {
        Console c;
        c.Show(NodeKind::Filtering, L"Fresh");
        CPP_Filtering* page = Page(c);
        QCOMPARE(c.boxes.Shown().size(), size_t(0));
        // The two rows are the recipient limits. A profile with no rules key is a normal, empty
        // one: it loads without a message and can be edited, unlike one whose rules could not be
        // read.
        QCOMPARE(List(page)->topLevelItemCount(), 2);
        QVERIFY(Enable(page)->isEnabled());
    }
};

// Tests of the spam page, whose three category rows each combine an action list with a box for
// marking the subject. The two are stored together as the bits of one Action number, which most
// slots here take apart and check.
class SpamTests : public QObject {
    Q_OBJECT

    static CPP_Spam* Page(Console& c) { return c.ActivePage<CPP_Spam>(); }
    // The page's three categories are Default, Probably and 100%. The name is used as the registry
    // key exactly as it stands, percent sign included. Combo 243 and box 1016 belong to Probably.
    static std::wstring Categories(const wchar_t* category) {
        return Key(L"Default", std::wstring(L"Spam\\Categories\\") + category);
    }
    static QString Action(const wchar_t* key) { return Q(Text(L"PP_Spam", key)); }

    // The installation's categories carry numbers for names; the page edits the three
    // named ones.
    static void LoadCategories(Console& c) {
        // The tests call this before they set a category's Action, so that their own number is the
        // one in force when the page opens.
        QVERIFY(c.server->LoadRegFile(testsupport::SourceDir() +
                                      "/exchange/ConsolePanel/tests/data/spam-categories.reg"));
    }

private slots:
    // A stored category action as its row shows it and as Save writes it back.
    void categoryActionShownAndWrittenBack_data() {
        // The action is a sum of bits: 1 marks the subject, 2 is junk, 4 none, 8 reject, 16 delete
        // and 32 redirect. The page shows one action and the subject box, so a stored number that
        // mixes actions is reduced to one at the save.
        QTest::addColumn<int>("stored");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("subject");
        QTest::addColumn<int>("written");
        // 6 is junk and none together: junk is shown and 2 written. 1 is the mark without an
        // action, so none is added and 5 written. 64 matches no known bit and becomes none, 4. In
        // 28, which is 16 + 8 + 4, delete wins over reject and none, and 16 remains.
        QTest::newRow("junk and none") << 6 << "ActionJunk" << false << 2;
        QTest::newRow("nothing") << 0 << "ActionNone" << false << 4;
        QTest::newRow("subject only") << 1 << "ActionNone" << true << 5;
        QTest::newRow("unknown bit") << 64 << "ActionNone" << false << 4;
        QTest::newRow("redirect with subject") << 33 << "ActionSend" << true << 33;
        QTest::newRow("delete") << 16 << "ActionDelete" << false << 16;
        QTest::newRow("reject") << 8 << "ActionReject" << false << 8;
        QTest::newRow("delete wins") << 28 << "ActionDelete" << false << 16;
    }
    void categoryActionShownAndWrittenBack() {
        QFETCH(int, stored);
        QFETCH(QString, shown);
        QFETCH(bool, subject);
        QFETCH(int, written);
        Console c;
        LoadCategories(c);
        // This version accepts junk, so the row with a stored 6 is not corrected on opening and
        // the check for no message box holds.
        c.server->SetExchangeVersion(L"E2010");
        c.server->SetDword(Categories(L"Probably"), L"Action", DWORD(stored));
        c.Show(NodeKind::Spam);
        CPP_Spam* page = Page(c);
        QVERIFY(page);
        QCOMPARE(page->Item<QComboBox>(243)->currentText(), Action(shown.toStdWString().c_str()));
        QCOMPARE(page->Item<QCheckBox>(1016)->isChecked(), subject);
        page->OnBnClickedSave();
        QCOMPARE(c.boxes.Shown().size(), size_t(0));
        QCOMPARE(c.server->GetDword(Categories(L"Probably"), L"Action"), DWORD(written));
    }

    // Delete or Reject with a changed subject is refused, for the first such row only,
    // and nothing is written.
    void deleteOrRejectWithSubjectRefused() {
        Console c;
        LoadCategories(c);
        // Filtering has to be on, because the inputs are greyed while it is off and the clicks on
        // the subject boxes below would have no effect.
        c.server->SetDword(Key(L"Default", L"Spam"), L"Enabled", 1);
        // 17 is delete with the subject mark, 16 + 1, and 9 is reject with the mark, 8 + 1. Both
        // rows break the rule, yet one message is expected.
        c.server->SetDword(Categories(L"Default"), L"Action", 17);
        c.server->SetDword(Categories(L"100%"), L"Action", 9);
        c.server->SetText(Key(L"Default", L"Spam"), L"SubjectSuffix", L"[old]");
        c.Show(NodeKind::Spam);
        CPP_Spam* page = Page(c);
        page->Item<QLineEdit>(270)->setText("[spam]");
        c.server->ClearCalls();
        page->OnBnClickedSave();
        QCOMPARE(c.boxes.Shown().size(), size_t(1));
        QCOMPARE(Q(c.boxes.Shown()[0].text), Action(L"ActionNotStack"));
        QVERIFY(c.server->CallsOf(L"SetSettings").empty());
        // Clearing both marks leaves 16 and 8, which are allowed. The suffix typed before the
        // refusal must still be on the page and go out with this save.
        page->Item<QCheckBox>(1017)->click();
        page->Item<QCheckBox>(1015)->click();
        page->OnBnClickedSave();
        QCOMPARE(c.server->GetDword(Categories(L"Default"), L"Action"), DWORD(16));
        QCOMPARE(c.server->GetDword(Categories(L"100%"), L"Action"), DWORD(8));
        QCOMPARE(Q(c.server->GetText(Key(L"Default", L"Spam"), L"SubjectSuffix")), QString("[spam]"));
    }

    void junkRefusedOnOldServers_data() {
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("messages");
        // Two categories store junk, Probably and Default, and each is corrected with a message of
        // its own on opening, hence 2 on E2000.
        QTest::newRow("E2000") << "E2000" << 2;
        QTest::newRow("E2003") << "E2003" << 0;
        QTest::newRow("E2010") << "E2010" << 0;
    }
    void junkRefusedOnOldServers() {
        QFETCH(QString, version);
        QFETCH(int, messages);
        Console c;
        LoadCategories(c);
        c.server->SetExchangeVersion(version.toStdWString());
        c.server->SetDword(Categories(L"Probably"), L"Action", 3);
        c.server->SetDword(Categories(L"Default"), L"Action", 2);
        c.Show(NodeKind::Spam);
        CPP_Spam* page = Page(c);
        QCOMPARE(int(c.boxes.Shown().size()), messages);
        QString expected = messages ? Action(L"ActionNone") : Action(L"ActionJunk");
        QCOMPARE(page->Item<QComboBox>(243)->currentText(), expected);
        // Correcting the action must leave the subject mark alone: the stored 3 is junk with the
        // mark, 2 + 1, and the box stays ticked whichever version is used.
        QVERIFY(page->Item<QCheckBox>(1016)->isChecked());
        QCOMPARE(page->Item<QPushButton>(2053)->isEnabled(), messages > 0);
        QCOMPARE(c.server->GetDword(Categories(L"Probably"), L"Action"), DWORD(3));
        page->OnBnClickedSave();
        // On E2000 junk, 2, gives way to none, 4, and the mark is kept: 4 + 1 = 5. On the other
        // versions the number stays 3. The check before the save shows that the correction alone
        // writes nothing.
        QCOMPARE(c.server->GetDword(Categories(L"Probably"), L"Action"), DWORD(messages ? 5 : 3));
    }

    void switchOffGreysInputsAndStillWritesThem() {
        Console c;
        LoadCategories(c);
        c.server->SetDword(Key(L"Default", L"Spam"), L"Enabled", 1);
        c.Show(NodeKind::Spam);
        CPP_Spam* page = Page(c);
        // The address is entered while the inputs are still active. Greying them afterwards must
        // not discard it: the save writes their contents together with the switch.
        page->Item<QLineEdit>(271)->setText("quarantine@example.com");
        page->Item<QCheckBox>(236)->click();
        for (int id : {242, 241, 243, 270, 271, 235, 1015, 1016, 1017})
            QVERIFY(!page->GetDlgItem(id)->isEnabled());
        QVERIFY(page->Item<QPushButton>(2053)->isEnabled());
        page->OnBnClickedSave();
        QCOMPARE(c.server->GetDword(Key(L"Default", L"Spam"), L"Enabled"), DWORD(0));
        QCOMPARE(Q(c.server->GetText(Key(L"Default", L"Spam"), L"RedirectionAddress")),
                 QString("quarantine@example.com"));
    }

    void failedLoadWritesNothing() {
        Console c;
        LoadCategories(c);
        c.server->SetDword(Key(L"Day", L"Spam"), L"Enabled", 1);
        c.Show(NodeKind::Spam, L"Day");
        CPP_Spam* page = Page(c);
        QVERIFY(page->Item<QCheckBox>(236)->isChecked());
        c.server->FailMethod(L"GetSettings", E_ACCESSDENIED);
        c.Switch(NodeKind::Spam, L"Night");
        QCOMPARE(c.boxes.Shown().size(), size_t(1));
        QVERIFY(!page->Item<QCheckBox>(236)->isChecked());
        c.server->ClearFailures();
        // Ticking the box on a page that failed to load must neither enable Save nor let the
        // handler write. The failure has been lifted, so a write would go through and be recorded.
        page->Item<QCheckBox>(236)->click();
        QVERIFY(!page->Item<QPushButton>(2053)->isEnabled());
        page->OnBnClickedSave();
        QVERIFY(c.server->CallsOf(L"SetSettings").empty());
    }

    void actionTextsAndValues() {
        Console c;
        // These are the bits that stand for an action. Bit 1 is absent because it is the subject
        // mark and has no text in the list. An unknown text gives 0, which is none of these
        // values, so here a caller can recognise it.
        for (unsigned value : {2u, 4u, 8u, 16u, 32u})
            QCOMPARE(TextToCategoryAction(CategoryActionToText(value)), value);
        QCOMPARE(TextToCategoryAction(L"no such action"), 0u);
        QCOMPARE(Q(CategoryActionSettingName(L"100%")), QString("Spam\\Categories\\100%\\Action"));
    }
};

// Tests of the page for the white and black lists. The switch and the list file's name are
// registry values, but the entries live in a file on the mail server, one per line, with "+" for
// white and "-" for black. The two parts can fail separately.
class SpamListTests : public QObject {
    Q_OBJECT

    static constexpr const wchar_t* kProfiles = L"SOFTWARE\\Norvane\\Kyrix for Exchange\\Profiles";
    // This is a name in the fake server's own file store, filled with SetFile and read back with
    // GetFile.
    static constexpr const wchar_t* kListFile = L"C:\\Kyrix\\bwl.lst";

    // Opens the Settings sheet on its third page, which reads the list as it loads. SetFile and
    // FailMethod must therefore come before this call. The list settings sit on the Profiles key
    // itself and not in one profile, so no profile is named.
    static CPP_SpamBWL* Open(Console& c, const std::wstring& listFile = kListFile) {
        c.server->SetDword(kProfiles, L"GlobalBWLEnabled", 1);
        c.server->SetText(kProfiles, L"GlobalBWLFile", listFile);
        c.Show(NodeKind::Settings);
        CPSheetMain* sheet = c.control->CurrentSheet();
        sheet->SetActivePage(2);
        return dynamic_cast<CPP_SpamBWL*>(sheet->GetActivePage());
    }
    static QStringList Entries(const std::vector<std::wstring>& list) {
        QStringList entries;
        for (const std::wstring& e : list)
            entries << Q(e);
        return entries;
    }
    // The address is typed key by key, so the page sees the same signals as from a user. Button
    // 305 adds to the white list and 1090 to the black one.
    static void Add(CPP_SpamBWL* page, int button, const QString& address) {
        page->Item<QLineEdit>(248)->clear();
        QTest::keyClicks(page->Item<QLineEdit>(248), address);
        page->Item<QPushButton>(button)->click();
    }

private slots:
    void listFileReadWithoutDuplicates() {
        Console c;
        // The leading mark must not become part of the first entry. An address counts once over
        // both lists, ignoring case, and its first line wins: the later black Alice and white Bob
        // are dropped. The empty line and those without a plus or minus in front are skipped.
        c.server->SetFile(kListFile,
                          L"\xFEFF+Alice@x\r\n-bob@y\n-ALICE@X\r\n+BOB@Y\r\n\r\n*other\r\nplain\r\n");
        CPP_SpamBWL* page = Open(c);
        QVERIFY(page);
        QCOMPARE(c.boxes.Shown().size(), size_t(0));
        QCOMPARE(Entries(page->GetLists().white), QStringList{"Alice@x"});
        QCOMPARE(Entries(page->GetLists().black), QStringList{"bob@y"});
        // Alice is already on the white list, so adding her to the black one in other letter case
        // does nothing, and the page does not count as changed.
        Add(page, 1090, "alice@X");
        QCOMPARE(page->GetLists().black.size(), size_t(1));
        QVERIFY(!page->Item<QPushButton>(2053)->isEnabled());
        Add(page, 305, "carol@z");
        QVERIFY(page->Item<QPushButton>(2053)->isEnabled());
        page->OnBnClickedSave();
        // The file is rewritten from the lists, white entries first and black ones after, with no
        // leading mark and without the lines that were skipped on reading.
        QCOMPARE(Q(c.server->GetFile(kListFile)), QString("+Alice@x\r\n+carol@z\r\n-bob@y\r\n"));
        QCOMPARE(c.server->GetDword(kProfiles, L"GlobalBWLEnabled"), DWORD(1));
        QVERIFY(!page->Item<QPushButton>(2053)->isEnabled());
    }

    // A list file that could not be read is never replaced by the empty lists shown.
    void unreadListFileIsNotOverwritten() {
        Console c;
        c.server->SetFile(kListFile, L"+keep@x\r\n");
        c.server->FailMethod(L"GetFileAsSetting", E_ACCESSDENIED);
        CPP_SpamBWL* page = Open(c);
        QCOMPARE(c.boxes.Shown().size(), size_t(1));
        QCOMPARE(Q(c.boxes.Shown()[0].text.substr(0, ReadIniText(L"PP_SpamBWL", L"ListNotRead").size())),
                 Q(ReadIniText(L"PP_SpamBWL", L"ListNotRead")));
        // The entry field is disabled, since an edited list could not be stored without losing the
        // unread entries. The switch remains usable: turning it off is saved as 0 while the file
        // is left alone.
        QVERIFY(!page->Item<QLineEdit>(248)->isEnabled());
        page->Item<QCheckBox>(1015)->click();
        page->OnBnClickedSave();
        QVERIFY(c.server->CallsOf(L"WriteFileContents").empty());
        QCOMPARE(Q(c.server->GetFile(kListFile)), QString("+keep@x\r\n"));
        QCOMPARE(c.server->GetDword(kProfiles, L"GlobalBWLEnabled"), DWORD(0));
    }

    void missingListFileIsCreatedAtSave() {
        Console c;
        CPP_SpamBWL* page = Open(c);
        // A file that does not exist is taken as empty lists and loads silently. This differs from
        // the failed read above, after which the file must not be written.
        QCOMPARE(c.boxes.Shown().size(), size_t(0));
        Add(page, 305, "new@x");
        page->OnBnClickedSave();
        QCOMPARE(Q(c.server->GetFile(kListFile)), QString("+new@x\r\n"));
    }

    // Without a list file the lists are stored nowhere: the user is told, and they stay
    // unsaved.
    void noListFileIsTold() {
        Console c;
        CPP_SpamBWL* page = Open(c, L"");
        Add(page, 305, "new@x");
        page->OnBnClickedSave();
        QCOMPARE(c.boxes.Shown().size(), size_t(1));
        QCOMPARE(Q(c.boxes.Shown()[0].text), Q(ReadIniText(L"PP_SpamBWL", L"NoListFile")));
        QVERIFY(page->Item<QPushButton>(2053)->isEnabled());
        QVERIFY(c.server->CallsOf(L"WriteFileContents").empty());
    }

    void importMergesAndSaves_data() {
        QTest::addColumn<QByteArray>("bytes");
        // All four rows encode the same two lines, so the reader has to find out the encoding
        // itself. In the first, the byte 0xE9 is followed by an at sign, which is not valid UTF-8
        // and so marks the file as single-byte text. The last has neither a mark nor carriage
        // returns.
        QTest::newRow("ANSI") << QByteArray("+ren\xe9@x\r\n-spam@y\r\n");
        QTest::newRow("UTF-8") << QByteArray("+ren\xc3\xa9@x\r\n-spam@y\r\n");
        QTest::newRow("UTF-16 with mark")
            << QByteArray::fromStdString(platform::ToUtf16LE(L"\xFEFF+ren\xe9@x\r\n-spam@y\r\n"));
        QTest::newRow("UTF-16 without mark, LF")
            << QByteArray::fromStdString(platform::ToUtf16LE(L"+ren\xe9@x\n-spam@y\n"));
    }
    void importMergesAndSaves() {
        QFETCH(QByteArray, bytes);
        Console c;
        c.server->SetFile(kListFile, L"+old@x\r\n");
        CPP_SpamBWL* page = Open(c);
        std::string path = TempFile("import.lst");
        WriteBytes(path, bytes.toStdString());
        c.files.Answer({platform::FromUtf8(path)});
        page->Item<QPushButton>(1137)->click();
        QCOMPARE(c.boxes.Shown().size(), size_t(0));
        // Imported entries are added after those already there, so the old one stays first. The
        // import also saves at once: the server's file is complete and Save is disabled with no
        // further click.
        QCOMPARE(Entries(page->GetLists().white),
                 (QStringList{"old@x", QString::fromStdWString(L"ren\xe9@x")}));
        QCOMPARE(Entries(page->GetLists().black), QStringList{"spam@y"});
        QCOMPARE(Q(c.server->GetFile(kListFile)), Q(L"+old@x\r\n+ren\xe9@x\r\n-spam@y\r\n"));
        QVERIFY(!page->Item<QPushButton>(2053)->isEnabled());

        std::string out = TempFile("export.lst");
        c.files.Answer({platform::FromUtf8(out)});
        page->Item<QPushButton>(1136)->click();
        // The export is compared byte for byte, so it is read in binary mode. It must be UTF-16
        // with the low byte first, with no mark in front, whatever encoding was imported.
        std::ifstream in(out, std::ios::binary);
        // The extra parentheses around the first argument are needed: without them the compiler
        // would take this line as the declaration of a function.
        std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        QCOMPARE(written, platform::ToUtf16LE(L"+old@x\r\n+ren\xe9@x\r\n-spam@y\r\n"));
    }

    // An import whose save fails leaves the page changed, so leaving still asks.
    void importWhoseSaveFailsStaysUnsaved() {
        Console c;
        CPP_SpamBWL* page = Open(c);
        std::string path = TempFile("import.lst");
        WriteBytes(path, "+a@x\r\n");
        // The failure is set after the page has loaded and affects writing alone, so the import is
        // read and merged and then fails at its save.
        c.server->FailMethod(L"WriteFileContents", E_ACCESSDENIED);
        c.files.Answer({platform::FromUtf8(path)});
        page->Item<QPushButton>(1137)->click();
        QCOMPARE(c.boxes.Shown().size(), size_t(1));
        QVERIFY(page->Item<QPushButton>(2053)->isEnabled());
    }

    void oversizedOrMissingImportChangesNothing_data() {
        QTest::addColumn<bool>("exists");
        QTest::newRow("10 MB") << true;
        QTest::newRow("missing") << false;
    }
    void oversizedOrMissingImportChangesNothing() {
        QFETCH(bool, exists);
        Console c;
        c.server->SetFile(kListFile, L"+old@x\r\n");
        CPP_SpamBWL* page = Open(c);
        // No test writes none.lst, so that file is missing from the temporary folder. The other
        // one is a single entry of 10,485,760 letters, well formed but too large. Both must give
        // the same message.
        std::string path = TempFile(exists ? "big.lst" : "none.lst");
        if (exists)
            WriteBytes(path, "+" + std::string(10 << 20, 'a') + "\r\n");
        c.server->ClearCalls();
        c.files.Answer({platform::FromUtf8(path)});
        page->Item<QPushButton>(1137)->click();
        QCOMPARE(c.boxes.Shown().size(), size_t(1));
        QCOMPARE(Q(c.boxes.Shown()[0].text), Q(ReadIniText(L"PP_SpamBWL", L"ImportFailed")));
        // The list must still hold the old entry alone: the import is refused before anything is
        // merged, so nothing needs to be undone.
        QCOMPARE(Entries(page->GetLists().white), QStringList{"old@x"});
        QVERIFY(c.server->CallsOf(L"WriteFileContents").empty());
    }
};

// The four test classes use Q_OBJECT and are defined in a source file, so the generated code has
// to be included at the end, where their definitions have already been seen.
STRATA_QTEST(ScanningTests)
STRATA_QTEST(SpamListTests)
STRATA_QTEST(SpamTests)
STRATA_QTEST(FilteringTests)

#include "PolicyPageTests.moc"
