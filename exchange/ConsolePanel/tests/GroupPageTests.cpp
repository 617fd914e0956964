// The group list, the group page with its member list and directory picker, and the
// server list against the fake server: what each loads, what it writes and in which
// order, and that nothing reaches the server or the tree when a check refuses.
#include "exchange/ConsolePanel/DlgMacro.h"
#include "exchange/ConsolePanel/DlgPickGroups.h"
#include "exchange/ConsolePanel/PP_Exchange.h"
#include "exchange/ConsolePanel/PP_Group.h"
#include "exchange/ConsolePanel/PP_Groups.h"
#include "exchange/ConsolePanel/tests/PanelConsole.h"

#include "settings/ConfPorter/ConfigTree.h"
#include "testsupport/QtTestMain.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <fstream>
#include <sstream>

using namespace paneltest;

namespace {

// The path is relative to HKLM, as the fake server's SetDword, SetText and GetText take it, so
// checks can look at the stored values directly and not through the page under test.
std::wstring GroupKey(const std::wstring& group) {
    return kRoot + L"\\Groups\\" + group;
}

// Writes the group's values straight into the fake registry, without CreateNewGroup. An empty list
// still stores a List value. That matters because GetSettings fails as a whole when one asked name
// is missing, so a group set up with Type alone behaves differently from one with no list file.
void AddGroup(Console& c, const std::wstring& name, DWORD type, const std::wstring& profile,
              const std::wstring& list = L"") {
    c.server->SetDword(GroupKey(name), L"Type", type);
    c.server->SetText(GroupKey(name), L"Profile", profile);
    c.server->SetText(GroupKey(name), L"List", list);
}

// One value is enough to make the profile key exist. A group that names a profile without such a
// key is shown with the Default profile's text, as the group "Gone" points to shows below.
void AddProfile(Console& c, const std::wstring& name) {
    c.server->SetDword(kRoot + L"\\Profiles\\" + name, L"Priority", 1);
}

// A list file as the server keeps it: UTF-16LE, U+FEFF, each line and CR LF.
std::string ListFile(const std::wstring& lines) {
    // The lines must bring their own CR LF, since only the byte order mark is added here.
    // ListFile(L"") is therefore a file of two bytes, the mark alone, which stands for an empty
    // list.
    return platform::ToUtf16LE(std::wstring(1, wchar_t(0xFEFF)) + lines);
}

// The node records each call as one text with its arguments, such as "DeleteChildNode Sales", so
// comparing the whole list checks both the order of tree changes and that no extra one was made.
QStringList NodeCalls(const Console& c) {
    QStringList calls;
    for (const std::wstring& call : c.node.calls)
        calls << Q(call);
    return calls;
}

QStringList BoxTexts(const Console& c) {
    QStringList texts;
    for (const ShownBox& box : c.boxes.Shown())
        texts << Q(box.text);
    return texts;
}

// The signal is also emitted by hand, so the page's handling of a change runs after the new text
// is in place. The tests need this before they look at the Save button or click it.
void TypeMembers(QPlainTextEdit* edit, const QString& text) {
    edit->setPlainText(text);
    emit edit->textChanged();
}

} // namespace

// Covers the text functions behind the member list, which need neither a page nor a server. The
// page tests further down rely on the same rules when they compare the bytes of a saved list file.
class MemberTextTests : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs the function with the _data suffix first and then calls the test once per row.
    // The rows fix the normal form: lines trimmed, empty lines dropped, the rest joined by CR LF
    // with no break at the end.
    void normalizing_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("normalized");
        QTest::newRow("blanks around lines, an empty line, a final break")
            << "  *@a.example  \r\n\r\n *@b.example\r\n"
            << "*@a.example\r\n*@b.example";
        QTest::newRow("a line of blanks only") << "a\r\n   \r\nb"
                                               << "a\r\nb";
        // Only the ends of a line are trimmed, because a directory group's name may hold a blank,
        // like "Sales Team".
        QTest::newRow("blanks inside a line stay") << "Sales Team\r\nx"
                                                   << "Sales Team\r\nx";
        QTest::newRow("blanks only") << "    "
                                     << "";
        QTest::newRow("leading breaks") << "\r\n\r\na"
                                        << "a";
    }
    void normalizing() {
        QFETCH(QString, text);
        QFETCH(QString, normalized);
        QCOMPARE(Q(NormalizeMemberText(text.toStdWString())), normalized);
    }

    void entriesAreSortedAndEachOnce() {
        // "b, a, b" comes out as {a, b}: the set drops the second b and sorts the rest. That is
        // why a saved list file is in sorted order whatever order was typed.
        std::set<std::wstring> entries = CPP_Group::ParseMemberText(L"b\r\na\r\nb");
        QCOMPARE(entries, (std::set<std::wstring>{L"a", L"b"}));
        QVERIFY(CPP_Group::ParseMemberText(L" \r\n ").empty());
        // Blanks and an empty text are told apart on purpose: " \r\n " parses to no entries and
        // does not count as member text, while a truly empty text does. Treating both alike would
        // change what saving a text of blanks does to the stored list.
        QVERIFY(!CPP_Group::HasMemberText(L" \r\n "));
        QVERIFY(CPP_Group::HasMemberText(L""));
    }
};

// Drives the group list through its controls, which are found by id: 229 is the list, 261 adds a
// group, 1004 removes the selected one and 1005 renames it. Each test then compares three places
// that must agree: the rows, the fake registry and the calls made on the tree node.
class GroupListTests : public QObject {
    Q_OBJECT
    static CPP_Groups* Page(Console& c) { return c.ActivePage<CPP_Groups>(); }
    static QTreeWidget* List(CPP_Groups* p) { return p->Item<QTreeWidget>(229); }
    // Joins the three columns as name|type|profile, so an empty column stays visible: a group of
    // an unknown type reads "Odd||" followed by its profile.
    static QStringList Rows(CPP_Groups* p) {
        QStringList rows;
        for (int i = 0; i < List(p)->topLevelItemCount(); ++i) {
            QTreeWidgetItem* item = List(p)->topLevelItem(i);
            rows << item->text(0) + "|" + item->text(1) + "|" + item->text(2);
        }
        return rows;
    }
    // Makes the row both current and selected, because Qt keeps these two states apart and the
    // buttons follow the selection.
    static void SelectRow(CPP_Groups* p, int row) {
        List(p)->setCurrentItem(List(p)->topLevelItem(row));
        List(p)->topLevelItem(row)->setSelected(true);
    }
    // The rename dialog answered with the typed name.
    static void RenameTo(Console& c, const QString& typed) {
        // The script runs later, when the page opens its dialog, so it must be set before the
        // click on 1005 and holds the typed text by value. The cast assumes that the dialog opened
        // is CDlgRename; a test that opens another one must set its own script.
        c.modals.script = [typed](QDialog& dialog) {
            auto& rename = static_cast<CDlgRename&>(dialog);
            rename.Item<QLineEdit>(248)->setText(typed);
            QTest::mouseClick(rename.Item<QPushButton>(1), Qt::LeftButton);
            // The dialog's own result goes back to the page as the answer, so a name the dialog
            // refuses is handled as the dialog decides and not as the script wishes.
            return rename.GetResult();
        };
    }

private slots:
    // Type 2 shows as a filter list, type 4 as a directory security list and 7, which has no text,
    // as an empty column. "Gone" has no profile key and so shows the default profile's name. Rows
    // come in name order, not in the order the groups were added.
    void eachGroupShowsItsTypeAndProfile() {
        Console c;
        AddProfile(c, L"Night");
        AddGroup(c, L"Sales", 2, L"Night");
        AddGroup(c, L"Board", 4, L"Gone");
        AddGroup(c, L"Odd", 7, L"Default");
        c.Show(NodeKind::Groups);
        CPP_Groups* page = Page(c);
        QVERIFY(page);
        QVERIFY(c.boxes.Shown().empty());
        QString def = Q(Text(L"PP_Profiles", L"DefaultProfile"));
        QCOMPARE(Rows(page),
                 (QStringList{"Board|" + Q(Text(L"PP_Group", L"ADSecurityList")) + "|" + def, "Odd||" + def,
                              "Sales|" + Q(Text(L"PP_Group", L"FilterList")) + "|Night"}));
        // Nothing is selected after loading, so removing and renaming have no target and their
        // buttons must be off.
        QVERIFY(!page->Item<QPushButton>(1004)->isEnabled());
        QVERIFY(!page->Item<QPushButton>(1005)->isEnabled());
        SelectRow(page, 0);
        QVERIFY(page->Item<QPushButton>(1004)->isEnabled());
        QVERIFY(page->Item<QPushButton>(1005)->isEnabled());
    }

    void aGroupWithoutItsValuesStopsTheList() {
        Console c;
        AddGroup(c, L"A", 2, L"Default");
        // B gets a Type but no Profile, so reading its settings fails as a whole. Its name is
        // already in the list by then, which leaves the row "B||". One box is shown and C is never
        // reached.
        c.server->SetDword(GroupKey(L"B"), L"Type", 2);
        AddGroup(c, L"C", 2, L"Default");
        c.Show(NodeKind::Groups);
        QCOMPARE(Rows(Page(c)), (QStringList{"A|" + Q(Text(L"PP_Group", L"FilterList")) + "|" +
                                                 Q(Text(L"PP_Profiles", L"DefaultProfile")),
                                             "B||"}));
        QCOMPARE(c.boxes.Shown().size(), size_t(1));
    }

    void addTakesTheFirstFreeNumberWhateverTheCase_data() {
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<int>("number");
        QTest::newRow("none") << QStringList{} << 1;
        // Only the number of entries counts here; the test builds the real names itself, so the
        // texts "%1" and "%2" are not used as names.
        QTest::newRow("1 and 2 in other cases") << QStringList{"%1", "%2"} << 3;
    }
    void addTakesTheFirstFreeNumberWhateverTheCase() {
        QFETCH(QStringList, existing);
        QFETCH(int, number);
        Console c;
        std::wstring base = Text(L"PP_Groups", L"GroupTemplate");
        for (int i = 0; i < existing.size(); ++i) {
            std::wstring name = base + std::to_wstring(i + 1);
            // The first name keeps the template's letters and the second is lower-cased. Registry
            // key names ignore case, so number 2 is taken as well and the new group must get 3. A
            // search that minded case would offer 2, and the server would refuse it.
            name = i == 0 ? name : Q(name).toLower().toStdWString();
            AddGroup(c, name, 2, L"Default");
        }
        c.Show(NodeKind::Groups);
        Page(c)->Item<QPushButton>(261)->click();
        std::wstring created = base + std::to_wstring(number);
        QVERIFY(c.boxes.Shown().empty());
        QCOMPARE(Q(c.server->CallsOf(L"CreateNewGroup").back()), Q(L"CreateNewGroup " + created));
        QCOMPARE(NodeCalls(c), QStringList{Q(L"AddChildNode " + created)});
        // The new group is a copy of the template.
        QCOMPARE(c.server->GetDword(GroupKey(created), L"Type"), DWORD(2));
        QCOMPARE(List(Page(c))->topLevelItemCount(), existing.size() + 1);
    }

    void aRefusedCreationOrRemovalLeavesTheTreeAlone() {
        Console c;
        AddGroup(c, L"Sales", 2, L"Default");
        c.Show(NodeKind::Groups);
        CPP_Groups* page = Page(c);
        c.server->FailMethod(L"CreateNewGroup", E_ACCESSDENIED);
        c.server->FailMethod(L"DeleteGroup", E_ACCESSDENIED);
        page->Item<QPushButton>(261)->click();
        SelectRow(page, 0);
        // The answer is queued before the click, because the question is asked and answered while
        // click() is still running.
        c.boxes.Answer(IDYES);
        page->Item<QPushButton>(1004)->click();
        QVERIFY(c.node.calls.empty());
        QCOMPARE(Rows(page).size(), 1);
        QStringList texts = BoxTexts(c);
        // The three boxes are the failed creation, the question before the removal and the failed
        // removal. The middle one is the question, so only the first and last must hold
        // 0x80070005, the value of E_ACCESSDENIED.
        QCOMPARE(texts.size(), 3);
        QVERIFY(texts[0].contains("0x80070005"));
        QVERIFY(texts[2].contains("0x80070005"));
    }

    void removeAsksThenDeletesTheGroupAndItsFile() {
        Console c;
        const std::wstring file = std::wstring(FakeAdminLink::kFilesFolder) + L"\\{1}";
        AddGroup(c, L"Sales", 2, L"Default", file);
        c.server->SetFileBytes(file, ListFile(L"a\r\n"));
        c.Show(NodeKind::Groups);
        CPP_Groups* page = Page(c);
        SelectRow(page, 0);
        // No answer is queued for this click, so the question is not answered with yes and
        // DeleteGroup must not be called. The second click, with IDYES queued, removes the group.
        page->Item<QPushButton>(1004)->click();
        QVERIFY(c.server->CallsOf(L"DeleteGroup").empty());
        QCOMPARE(Q(c.boxes.Shown().back().caption),
                 Q(Text(L"ContextMenu_Group", L"DelGroupCaption") + L" Sales"));
        c.boxes.Answer(IDYES);
        page->Item<QPushButton>(1004)->click();
        QVERIFY(!c.server->HasValue(GroupKey(L"Sales"), L"Type"));
        // The server removes the list file along with the group, so this holds only when the
        // removal really went through DeleteGroup and not just through the registry key.
        QVERIFY(!c.server->HasFileBytes(file));
        QCOMPARE(NodeCalls(c), QStringList{"DeleteChildNode Sales"});
        QCOMPARE(List(page)->topLevelItemCount(), 0);
        QVERIFY(!page->Item<QPushButton>(1004)->isEnabled());
    }

    // An empty boxKey marks a rename that must succeed. In the other rows "stored" is the old
    // name, and section and key name the text of the one box expected.
    void rename_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("boxSection");
        QTest::addColumn<QString>("boxKey");
        QTest::newRow("trimmed") << "  Market  "
                                 << "Market"
                                 << ""
                                 << "";
        // The group's own name counts as taken when only the letter case differs, so "sales" for
        // "Sales" is refused with the same text as another group's name.
        QTest::newRow("letter case only") << "sales"
                                          << "Sales"
                                          << "Dialog_Rename"
                                          << "MesErrorMatchGroup";
        QTest::newRow("another group in another case") << "BOARD"
                                                       << "Sales"
                                                       << "Dialog_Rename"
                                                       << "MesErrorMatchGroup";
        QTest::newRow("slash") << "Sa/les"
                               << "Sales"
                               << "PP_Groups"
                               << "BadNameSymbols";
        QTest::newRow("blanks") << "   "
                                << "Sales"
                                << "PP_Groups"
                                << "BadNameSymbols";
    }
    void rename() {
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        QFETCH(QString, boxSection);
        QFETCH(QString, boxKey);
        Console c;
        AddGroup(c, L"Board", 2, L"Default");
        AddGroup(c, L"Sales", 2, L"Default");
        c.Show(NodeKind::Groups);
        CPP_Groups* page = Page(c);
        // Board sorts before Sales, so row 1 is Sales. The new name "Market" also sorts after
        // Board, which lets the check below use row 1 in every case.
        SelectRow(page, 1);
        RenameTo(c, typed);
        page->Item<QPushButton>(1005)->click();
        QVERIFY(c.server->HasValue(GroupKey(stored.toStdWString()), L"Type"));
        QCOMPARE(List(page)->topLevelItem(1)->text(0), stored);
        if (boxKey.isEmpty()) {
            QVERIFY(c.boxes.Shown().empty());
            QCOMPARE(NodeCalls(c), QStringList{"SetChildNodeName Sales " + stored});
        } else {
            QCOMPARE(BoxTexts(c),
                     QStringList{Q(Text(boxSection.toStdWString().c_str(), boxKey.toStdWString().c_str()))});
            QVERIFY(c.node.calls.empty());
            // A refused name must be caught before the server is asked, so not even a failing
            // RenameGroup call may show up in the log.
            QVERIFY(c.server->CallsOf(L"RenameGroup").empty());
        }
    }

    void aRenameTheServerRefusesChangesNeitherRowNorTree() {
        Console c;
        AddGroup(c, L"Sales", 2, L"Default");
        c.Show(NodeKind::Groups);
        CPP_Groups* page = Page(c);
        SelectRow(page, 0);
        RenameTo(c, "Market");
        // The typed name passes the console's own checks and only the server says no. The row and
        // the tree may therefore change only after RenameGroup has succeeded, or they would show a
        // name that no key has.
        c.server->FailMethod(L"RenameGroup", E_ACCESSDENIED);
        page->Item<QPushButton>(1005)->click();
        QCOMPARE(c.boxes.Shown().size(), size_t(1));
        QCOMPARE(List(page)->topLevelItem(0)->text(0), QString("Sales"));
        QVERIFY(c.node.calls.empty());
    }
};

// Drives the page of one group: loading its type, profile and list file, editing, and saving
// through the button 2053. Saving checks name and members first, then changes the server, and the
// tree follows. Most checks read the fake registry and the stored file bytes, so they see what was
// written and not only what the page shows.
class GroupPageTests : public QObject {
    Q_OBJECT
    static CPP_Group* Page(Console& c) { return c.ActivePage<CPP_Group>(); }
    static QLineEdit* Name(CPP_Group* p) { return p->Item<QLineEdit>(221); }
    static QComboBox* TypeBox(CPP_Group* p) { return p->Item<QComboBox>(222); }
    static QPlainTextEdit* Members(CPP_Group* p) { return p->Item<QPlainTextEdit>(223); }
    static QComboBox* ProfileBox(CPP_Group* p) { return p->Item<QComboBox>(225); }
    static QPushButton* Save(CPP_Group* p) { return p->Item<QPushButton>(2053); }
    static QPushButton* Select(CPP_Group* p) { return p->Item<QPushButton>(224); }
    // Saving puts the members into a new file, so a test must read the path again after a save and
    // not reuse the one it set up.
    static std::wstring FileOf(Console& c, const std::wstring& group) {
        return c.server->GetText(GroupKey(group), L"List");
    }
    // The five characters of "{OLD}" count in the length check of the save test, so a change to
    // this name must be carried over there.
    static std::wstring Old() { return std::wstring(FakeAdminLink::kFilesFolder) + L"\\{OLD}"; }
    // ADAccessibility 1 is what makes the page offer directory lists. Sally is added as an object
    // that is no group, for the tests in which a name exists but must still be refused.
    static void Directory(Console& c) {
        c.server->SetDword(kSuite + L"\\Settings", L"ADAccessibility", 1);
        c.server->AddDirectoryObject(L"Sales Team", L"{11111111-1111-1111-1111-111111111111}");
        c.server->AddDirectoryObject(L"Board", L"{22222222-2222-2222-2222-222222222222}");
        c.server->AddDirectoryObject(L"Sally", L"{33333333-3333-3333-3333-333333333333}", false);
    }

private slots:
    // Without directory access the type box holds the filter list only; with it the directory
    // security list joins, which makes two.
    void loadShowsTheGroupAndOffersDirectoryListsOnlyWithADirectory_data() {
        QTest::addColumn<int>("access");
        QTest::addColumn<int>("types");
        QTest::newRow("no directory") << 0 << 1;
        QTest::newRow("directory") << 1 << 2;
    }
    void loadShowsTheGroupAndOffersDirectoryListsOnlyWithADirectory() {
        QFETCH(int, access);
        QFETCH(int, types);
        Console c;
        c.server->SetDword(kSuite + L"\\Settings", L"ADAccessibility", DWORD(access));
        AddProfile(c, L"Night");
        AddGroup(c, L"Sales", 2, L"Night", Old());
        c.server->SetFileBytes(Old(), ListFile(L"*@b.example\r\n*@a.example\r\n"));
        c.Show(NodeKind::Group, L"Default", 0, L"Sales");
        CPP_Group* page = Page(c);
        QVERIFY(page);
        QVERIFY(c.boxes.Shown().empty());
        QCOMPARE(Name(page)->text(), QString("Sales"));
        QCOMPARE(TypeBox(page)->count(), types);
        QCOMPARE(TypeBox(page)->currentText(), Q(Text(L"PP_Group", L"FilterList")));
        QCOMPARE(ProfileBox(page)->currentText(), QString("Night"));
        // The members appear in the file's order, b before a: sorting belongs to saving, not to
        // loading. The edit gives its breaks as a plain line feed, and the file's last break stays
        // visible as one.
        QCOMPARE(Members(page)->toPlainText(), QString("*@b.example\n*@a.example\n"));
        // Filling the controls must not count as an edit, so Save stays off after loading. The
        // picker button stays off because a filter list has no directory groups to pick; changing
        // the type turns both on.
        QVERIFY(!Save(page)->isEnabled());
        QVERIFY(!Select(page)->isEnabled());
        if (access) {
            Choose(TypeBox(page), Text(L"PP_Group", L"ADSecurityList"));
            QVERIFY(Select(page)->isEnabled());
            QVERIFY(Save(page)->isEnabled());
        }
    }

    void saveWritesTheEntriesSortedOnceEachIntoANewFile() {
        Console c;
        AddGroup(c, L"Sales", 2, L"Default", Old());
        c.server->SetFileBytes(Old(), ListFile(L"x\r\n"));
        c.Show(NodeKind::Group, L"Default", 0, L"Sales");
        CPP_Group* page = Page(c);
        // Trimming gives *@b.example, an empty line, *@a.example and *@b.example again. The empty
        // line and the repeat drop out and sorting puts a first, which leaves the two lines
        // compared below.
        TypeMembers(Members(page), "  *@b.example  \n\n *@a.example\n*@b.example\n");
        QVERIFY(Save(page)->isEnabled());
        Save(page)->click();
        QVERIFY(c.boxes.Shown().empty());
        QVERIFY(!Save(page)->isEnabled());
        std::wstring file = FileOf(c, L"Sales");
        QVERIFY(file != Old());
        // The new file lies in the same folder under a braced GUID: the old path less the 5
        // characters of "{OLD}", plus 38, which is 36 for the GUID text and 2 for the braces.
        QCOMPARE(file.size(), Old().size() - 5 + 38);
        QVERIFY(c.server->GetFileBytes(file) == ListFile(L"*@a.example\r\n*@b.example\r\n"));
        QVERIFY(!c.server->HasFileBytes(Old()));
        QCOMPARE(c.server->GetDword(GroupKey(L"Sales"), L"Type"), DWORD(2));
        QCOMPARE(Q(c.server->GetText(GroupKey(L"Sales"), L"Profile")), QString("Default"));
    }

    void aMemberTextOfBlanksLeavesTheListFileAlone() {
        Console c;
        AddGroup(c, L"Sales", 2, L"Default", Old());
        c.server->SetFileBytes(Old(), ListFile(L"x\r\n"));
        c.Show(NodeKind::Group, L"Default", 0, L"Sales");
        CPP_Group* page = Page(c);
        TypeMembers(Members(page), "  \n  ");
        Save(page)->click();
        // A text of blanks is not taken as a wish to empty the list: the file is not written and
        // the List value keeps its path, although the Save button was used.
        QVERIFY(c.server->CallsOf(L"SetFileAsSetting").empty());
        QCOMPARE(Q(FileOf(c, L"Sales")), Q(Old()));
    }

    void aDirectoryGroupListIsStoredAsGuidsAndShownByName() {
        Console c;
        Directory(c);
        AddGroup(c, L"Board", 2, L"Default");
        c.Show(NodeKind::Group, L"Default", 0, L"Board");
        CPP_Group* page = Page(c);
        Choose(TypeBox(page), Text(L"PP_Group", L"ADSecurityList"));
        TypeMembers(Members(page), "Sales Team\nBoard");
        Save(page)->click();
        QVERIFY(c.boxes.Shown().empty());
        // Board's GUID comes first although it is the larger text. The members are thus sorted by
        // the names typed, and each name is turned into its GUID after that.
        QVERIFY(c.server->GetFileBytes(FileOf(c, L"Board")) ==
                ListFile(
                    L"{22222222-2222-2222-2222-222222222222}\r\n{11111111-1111-1111-1111-111111111111}\r\n"));
        QCOMPARE(c.server->GetDword(GroupKey(L"Board"), L"Type"), DWORD(4));
        // Loading the group once more shows the way back: the GUIDs in the file are turned into
        // names again, in the file's order.
        c.Switch(NodeKind::Group, L"Default", 0, L"Board");
        QCOMPARE(Members(Page(c))->toPlainText(), QString("Board\nSales Team\n"));
    }

    // A member the directory cannot name any more stays, is told, and is written back.
    void anUnresolvedMemberIsKeptAndWrittenBack() {
        Console c;
        Directory(c);
        AddProfile(c, L"Night");
        const std::wstring gone = L"{99999999-9999-9999-9999-999999999999}";
        AddGroup(c, L"Board", 4, L"Default", Old());
        c.server->SetFileBytes(Old(), ListFile(gone + L"\r\n{11111111-1111-1111-1111-111111111111}\r\n"));
        c.Show(NodeKind::Group, L"Default", 0, L"Board");
        CPP_Group* page = Page(c);
        QCOMPARE(Members(page)->toPlainText(), Q(gone + L"\nSales Team\n"));
        QCOMPARE(c.boxes.Shown().size(), size_t(1));
        QVERIFY(Q(c.boxes.Shown()[0].text).contains(Q(gone)));
        // Changing the profile is enough to allow a save, so the member text is written back just
        // as it was loaded, with the unresolved GUID in it.
        Choose(ProfileBox(page), L"Night");
        Save(page)->click();
        QCOMPARE(c.boxes.Shown().size(), size_t(1));
        // The order changes against the old file because "Sales Team" sorts before a text that
        // starts with "{". The box count of one above shows that the save does not report the
        // member again.
        QVERIFY(c.server->GetFileBytes(FileOf(c, L"Board")) ==
                ListFile(L"{11111111-1111-1111-1111-111111111111}\r\n" + gone + L"\r\n"));
        QCOMPARE(Q(c.server->GetText(GroupKey(L"Board"), L"Profile")), QString("Night"));
    }

    // Every check comes before the first change: a refused member leaves the group
    // unrenamed and its values as they were.
    void aMemberThatIsNoDirectoryGroupStopsTheSaveBeforeTheRename() {
        Console c;
        Directory(c);
        AddGroup(c, L"Board", 4, L"Default", Old());
        c.server->SetFileBytes(Old(), ListFile(L""));
        c.Show(NodeKind::Group, L"Default", 0, L"Board");
        CPP_Group* page = Page(c);
        // The new name is free and valid, so a page that renamed before it checked the members
        // would leave a RenameGroup call in the log. The refusal comes from Sally, who is in the
        // directory but is no group.
        Type(Name(page), "Directors");
        TypeMembers(Members(page), "Board\nSally");
        Save(page)->click();
        QCOMPARE(BoxTexts(c), QStringList{"ERROR PARAMETRS!!!"});
        QVERIFY(c.server->CallsOf(L"RenameGroup").empty());
        QVERIFY(c.server->CallsOf(L"SetFileAsSetting").empty());
        QVERIFY(c.server->CallsOf(L"SetSettings").empty());
        QVERIFY(c.node.calls.empty());
        // After a refused save the edits are still unsaved, so the button must stay on for another
        // try.
        QVERIFY(Save(page)->isEnabled());
    }

    // "stored" is the name whose key must exist afterwards, and an empty "box" marks the row that
    // must succeed. That row also checks that blanks around the name are trimmed.
    void renameChecksOtherGroupsThenRenamesServerLinkAndTree_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("box");
        QTest::newRow("free name") << " Marketing "
                                   << "Marketing"
                                   << "";
        QTest::newRow("another group's in another case")
            << "BOARD"
            << "Sales" << Q(Text(L"Dialog_Rename", L"MesErrorMatchGroup"));
        QTest::newRow("letter case only") << "SALES"
                                          << "Sales" << Q(Text(L"Dialog_Rename", L"MesErrorMatchGroup"));
        QTest::newRow("forbidden character") << "Sa|es"
                                             << "Sales" << Q(Text(L"PP_Groups", L"BadNameSymbols"));
    }
    void renameChecksOtherGroupsThenRenamesServerLinkAndTree() {
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        QFETCH(QString, box);
        Console c;
        AddGroup(c, L"board", 2, L"Default");
        AddGroup(c, L"Sales", 2, L"Default");
        c.Show(NodeKind::Group, L"Default", 0, L"Sales");
        CPP_Group* page = Page(c);
        Type(Name(page), typed);
        Save(page)->click();
        QVERIFY(c.server->HasValue(GroupKey(stored.toStdWString()), L"Type"));
        if (box.isEmpty()) {
            QVERIFY(c.boxes.Shown().empty());
            QCOMPARE(NodeCalls(c), QStringList{"SetNodeName " + stored});
            // The control's link keeps a group name of its own, apart from the tree and the name
            // field. It has to follow the rename, because the key under the old name no longer
            // exists.
            QCOMPARE(Q(c.control->ServerLink().GetGroupName()), stored);
            QCOMPARE(Name(page)->text(), stored);
            QVERIFY(!c.server->HasValue(GroupKey(L"Sales"), L"Type"));
        } else {
            QCOMPARE(BoxTexts(c), QStringList{box});
            QVERIFY(c.node.calls.empty());
            QVERIFY(c.server->CallsOf(L"SetSettings").empty());
        }
    }

    void thePickedGroupsJoinTheMembersAndTurnSaveOn() {
        Console c;
        Directory(c);
        AddGroup(c, L"Board", 4, L"Default", Old());
        c.server->SetFileBytes(Old(), ListFile(L"{22222222-2222-2222-2222-222222222222}\r\n"));
        c.Show(NodeKind::Group, L"Default", 0, L"Board");
        CPP_Group* page = Page(c);
        QVERIFY(Select(page)->isEnabled());
        QStringList found;
        int attempts = 0;
        // The script can hold the local variables by reference, because the dialog opens and
        // closes within the click on the picker button below.
        c.modals.script = [&](QDialog& dialog) {
            auto& picker = static_cast<CDlgPickGroups&>(dialog);
            // The search ignores case and lists groups only: "SAL" matches both Sales Team and
            // Sally, but Sally is no group, so one row is found.
            picker.Item<QLineEdit>(1202)->setText("SAL");
            picker.OnSearch();
            auto* list = picker.Item<QTreeWidget>(1204);
            for (int i = 0; i < list->topLevelItemCount(); ++i)
                found << list->topLevelItem(i)->text(0);
            list->topLevelItem(0)->setSelected(true);
            // A typed name the directory holds as no group keeps the dialog open.
            picker.Item<QPlainTextEdit>(1206)->setPlainText("Sally");
            QTest::mouseClick(picker.Item<QPushButton>(1), Qt::LeftButton);
            // Adds 1 if the dialog had already closed with OK while "Sally" was typed. The check
            // for 0 below proves that the first click was refused, which the final result alone
            // would not show.
            attempts += picker.GetResult() == IDOK;
            picker.Item<QPlainTextEdit>(1206)->setPlainText(" Board \n");
            QTest::mouseClick(picker.Item<QPushButton>(1), Qt::LeftButton);
            return picker.GetResult();
        };
        Select(page)->click();
        QCOMPARE(found, QStringList{"Sales Team"});
        QCOMPARE(attempts, 0);
        QCOMPARE(c.boxes.Shown().size(), size_t(1));
        QVERIFY(Q(c.boxes.Shown()[0].text).endsWith("Sally"));
        // The picked names go behind the old text as they are: "Board" and its break, another
        // break, the selected row, then the trimmed typed name. The empty line and the second
        // Board stay in the edit and drop out only on saving.
        QCOMPARE(Members(page)->toPlainText(), QString("Board\n\nSales Team\nBoard"));
        QVERIFY(Save(page)->isEnabled());
        Save(page)->click();
        QVERIFY(c.server->GetFileBytes(FileOf(c, L"Board")) ==
                ListFile(
                    L"{22222222-2222-2222-2222-222222222222}\r\n{11111111-1111-1111-1111-111111111111}\r\n"));
    }

    void aFailedLoadLeavesNothingToSave() {
        Console c;
        AddGroup(c, L"Sales", 2, L"Default");
        c.Show(NodeKind::Group, L"Default", 0, L"Sales");
        AddGroup(c, L"Other", 2, L"Default");
        // The failure is switched on only after Sales has loaded, so the page holds real values
        // when the switch to Other fails. They must be cleared, or a save could write the values
        // of Sales into Other.
        c.server->FailMethod(L"GetSettings", E_ACCESSDENIED);
        c.Switch(NodeKind::Group, L"Default", 0, L"Other");
        CPP_Group* page = Page(c);
        QCOMPARE(c.boxes.Shown().size(), size_t(1));
        QVERIFY(Q(c.boxes.Shown()[0].text).startsWith("Crash FillData"));
        QCOMPARE(Name(page)->text(), QString());
        Type(Name(page), "Typed");
        // Typing normally turns Save on. After a failed load it must not, because the page has no
        // loaded state to write back.
        QVERIFY(!Save(page)->isEnabled());
    }

    // A type the combo does not offer is written back as it was stored.
    void aStoredTypeTheComboDoesNotOfferIsKept() {
        Console c;
        AddGroup(c, L"Old", 1, L"Default");
        c.Show(NodeKind::Group, L"Default", 0, L"Old");
        CPP_Group* page = Page(c);
        // No entry of the box matches the stored type 1, so nothing is selected. The save below
        // must fall back to the loaded value, since index -1 gives no type to write.
        QCOMPARE(TypeBox(page)->currentIndex(), -1);
        // Only the name is changed, and that alone allows the save. The type is then read under
        // the new key, as the rename has moved the group's values there.
        Type(Name(page), "Older");
        Save(page)->click();
        QVERIFY(c.boxes.Shown().empty());
        QCOMPARE(c.server->GetDword(GroupKey(L"Older"), L"Type"), DWORD(1));
    }
};

// Drives the page of the root node, which lists the servers and works on the selected one: 305
// disconnects, 1130 loads a configuration and 1090 saves one. The root has no server of its own,
// so the page selects the server's node first. Two fake servers let the tests tell which of them
// was reached.
class ServerListTests : public QObject {
    Q_OBJECT
    static CPP_Exchange* Page(Console& c) { return c.ActivePage<CPP_Exchange>(); }
    static QTreeWidget* List(CPP_Exchange* p) { return p->Item<QTreeWidget>(1003); }
    static void SelectRow(CPP_Exchange* p, int row) {
        List(p)->setCurrentItem(List(p)->topLevelItem(row));
        List(p)->topLevelItem(row)->setSelected(true);
    }
    // One key below kRoot with a single value is enough for the page to take the text as a
    // configuration, and reading a saved copy back gives a key map with one entry.
    static std::wstring Config() {
        return L"<?xml version='1.0'?><Config><Key><Name>" + kRoot +
               L"\\Settings</Name><PropName>SkipAll</PropName><PropVal>dword:00000001</PropVal></Key></"
               L"Config>";
    }

    // The root node of a tree with the servers "mail1" and "mail2": selecting a server's
    // node sets the control up for that server, then for the root again.
    struct Tree : RecordingNode {
        // Must be set before the page selects a server, as SelectServerNode reads through it
        // without a check. ShowRoot does so.
        Console* c = nullptr;
        // Create hands out one reference, which this struct owns and gives back in its destructor.
        FakeAdminLink* second = FakeAdminLink::Create();
        // False plays a node selection that never reaches its server: the call is recorded, but
        // the control is not set up again.
        bool switches = true;
        ~Tree() { second->Release(); }
        void SelectServerNode(IConsole2* console, const std::wstring& name) override {
            RecordingNode::SelectServerNode(console, name);
            if (!switches)
                return;
            // Any name but "mail2" leads to the console's own server, so a call that lands on
            // c.server means the first server was reached.
            IKRXExchAdminLink* link = name == L"mail2" ? second : c->server;
            // The first setup gives the control the chosen server's link and the second returns to
            // the root with no link. The page must do its work with the server it got in between,
            // although the root is the active node again when this returns.
            c->control->Setup3(NodeKind::Server, static_cast<IKRXExchAdminLink*>(link), name.c_str(),
                               L"Default", L"", &c->console, this);
            c->control->Setup3(NodeKind::Exchange, nullptr, L"", L"", L"", &c->console, this);
        }
    };
    // The control starts with mail1's link, so there is a server shown before that a wrong call
    // could hit. The list runs last to first, so mail2 is row 0.
    static void ShowRoot(Console& c, Tree& tree) {
        tree.c = &c;
        tree.serverNames = {L"mail1", L"mail2"};
        c.control->Setup3(NodeKind::Exchange, static_cast<IKRXExchAdminLink*>(c.server), L"mail1", L"Default",
                          L"", &c.console, &tree);
    }

private slots:
    void serversAreListedLastFirstAndTheButtonsFollowTheSelection() {
        Console c;
        Tree tree;
        tree.serverNames = {L"A", L"B", L"C"};
        tree.c = &c;
        c.control->Setup3(NodeKind::Exchange, nullptr, L"", L"", L"", &c.console, &tree);
        CPP_Exchange* page = Page(c);
        QVERIFY(page);
        QStringList rows;
        for (int i = 0; i < List(page)->topLevelItemCount(); ++i)
            rows << List(page)->topLevelItem(i)->text(0);
        QCOMPARE(rows, (QStringList{"C", "B", "A"}));
        for (int id : {305, 1130, 1090})
            QVERIFY(!page->Item<QPushButton>(id)->isEnabled());
        // Button 1056 needs no selected server, so it is on from the start, unlike the other
        // three.
        QVERIFY(page->Item<QPushButton>(1056)->isEnabled());
        SelectRow(page, 1);
        for (int id : {305, 1130, 1090})
            QVERIFY(page->Item<QPushButton>(id)->isEnabled());
        page->Item<QPushButton>(305)->click();
        QCOMPARE(tree.calls.back(), std::wstring(L"DeleteChildNode B"));
    }

    void withoutASelectionEachButtonSaysSo() {
        Console c;
        Tree tree;
        ShowRoot(c, tree);
        CPP_Exchange* page = Page(c);
        // The handlers are called directly, because the buttons are off without a selection and a
        // click would do nothing. Each must show the same text and return before a file dialog is
        // asked for.
        page->OnSaveConfig();
        page->OnLoadConfig();
        page->OnDisconnect();
        QCOMPARE(BoxTexts(c), QStringList(3, Q(Text(L"PP_Exchange", L"NoSelect"))));
        QVERIFY(c.files.requests.empty());
    }

    void saveWritesTheChosenServersConfigurationToTheFile() {
        Console c;
        Tree tree;
        tree.second->SetConfig(Config());
        ShowRoot(c, tree);
        CPP_Exchange* page = Page(c);
        SelectRow(page, 0);
        QCOMPARE(List(page)->topLevelItem(0)->text(0), QString("mail2"));
        QTemporaryDir dir;
        std::wstring path = dir.filePath("mail2.cfg").toStdWString();
        // One path is queued for the file dialog. The second click further down finds none left,
        // which plays a cancelled dialog.
        c.files.Answer({path});
        page->Item<QPushButton>(1090)->click();
        QVERIFY(c.boxes.Shown().empty());
        QCOMPARE(c.files.requests.size(), size_t(1));
        QVERIFY(c.files.requests[0].save && c.files.requests[0].overwritePrompt);
        QCOMPARE(Q(c.files.requests[0].defaultExtension), QString("cfg"));
        QCOMPARE(tree.second->CallsOf(L"SaveConfig").size(), size_t(1));
        // The groups are added to the configuration by a call of their own, and both calls must go
        // to mail2 and not to the server shown first.
        QCOMPARE(tree.second->CallsOf(L"AppendGroupsInfo").size(), size_t(1));
        QVERIFY(c.server->CallsOf(L"SaveConfig").empty());
        CConfigTree read(kRoot);
        QCOMPARE(read.LoadFromXmlFile(path), S_OK);
        QCOMPARE(read.KeyMap().size(), size_t(1));
        // Cancelled: no node is selected, nothing asked.
        SelectRow(page, 0);
        // The earlier save has already recorded a node selection, so the log is cleared first. The
        // path must be chosen before any node is selected, or a cancelled dialog would leave a
        // call here.
        tree.calls.clear();
        page->Item<QPushButton>(1090)->click();
        QVERIFY(tree.calls.empty());
        QVERIFY(c.boxes.Shown().empty());
    }

    void loadHandsTheFileToTheChosenServerAndRebuildsItsNode() {
        Console c;
        Tree tree;
        ShowRoot(c, tree);
        CPP_Exchange* page = Page(c);
        SelectRow(page, 0);
        QTemporaryDir dir;
        std::wstring good = dir.filePath("good.cfg").toStdWString(),
                     bad = dir.filePath("bad.cfg").toStdWString();
        // Each stream is a temporary that closes at the end of its statement, so the file is
        // complete before the page opens it.
        std::ofstream(platform::ToUtf8(good)) << platform::ToUtf8(Config());
        std::ofstream(platform::ToUtf8(bad)) << "not a configuration";
        c.files.Answer({bad});
        page->Item<QPushButton>(1130)->click();
        QCOMPARE(BoxTexts(c), QStringList{Q(Text(L"PP_Exchange", L"CorruptedFile"))});
        QVERIFY(tree.second->CallsOf(L"LoadConfig").empty());
        // EraseGroupsInfo must be held back as well as LoadConfig: a file that cannot be read has
        // to be refused before the server is given anything.
        QVERIFY(tree.second->CallsOf(L"EraseGroupsInfo").empty());
        c.files.Answer({good});
        SelectRow(page, 0);
        page->Item<QPushButton>(1130)->click();
        // The count is still one, from the bad file, so loading the good one showed no further
        // box.
        QCOMPARE(c.boxes.Shown().size(), size_t(1));
        QCOMPARE(tree.second->LoadedConfigs().size(), size_t(1));
        QVERIFY(Q(tree.second->LoadedConfigs()[0]).contains("SkipAll"));
        QCOMPARE(tree.calls.back(), std::wstring(L"RebuildServerNode mail2"));
        QVERIFY(c.server->CallsOf(L"LoadConfig").empty());
    }

    // A selection that did not switch the link must not reach the server shown before.
    void aServerThatWasNotReachedGetsNothing_data() {
        QTest::addColumn<int>("button");
        QTest::newRow("save") << 1090;
        QTest::newRow("load") << 1130;
    }
    void aServerThatWasNotReachedGetsNothing() {
        QFETCH(int, button);
        Console c;
        Tree tree;
        tree.switches = false;
        // The wrong server gets a valid configuration, and the file is valid too, so saving and
        // loading would both work on it. Only the page's check that the link has switched stops
        // them.
        c.server->SetConfig(Config());
        ShowRoot(c, tree);
        CPP_Exchange* page = Page(c);
        SelectRow(page, 0);
        QTemporaryDir dir;
        std::wstring path = dir.filePath("x.cfg").toStdWString();
        std::ofstream(platform::ToUtf8(path)) << platform::ToUtf8(Config());
        c.files.Answer({path});
        // Setting up the root may already have made calls on this server. Clearing the log here
        // lets the check below demand that the click made none at all.
        c.server->ClearCalls();
        page->Item<QPushButton>(button)->click();
        QCOMPARE(BoxTexts(c), QStringList{Q(Text(L"PP_Exchange", L"NotSwitched"))});
        QVERIFY(c.server->Calls().empty());
        // The selection is the last thing done on the tree, so a load that was refused does not
        // rebuild the server's node either.
        QCOMPARE(tree.calls.back(), std::wstring(L"SelectServerNode mail2"));
    }
};

// The test classes are declared in this .cpp file with Q_OBJECT, so their generated code comes in
// through the .moc include at the end, which has to stay below the classes. A new test class needs
// its own line here as well.
STRATA_QTEST(MemberTextTests)
STRATA_QTEST(GroupListTests)
STRATA_QTEST(GroupPageTests)
STRATA_QTEST(ServerListTests)

#include "GroupPageTests.moc"
