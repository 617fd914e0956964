// The console control in a window of the offscreen platform: Setup3's protocol, the
// sheets and the base page, and the disclaimer page end to end against the fake server.
#include "exchange/ConsolePanel/BitmapMMC.h"
#include "exchange/ConsolePanel/ConsolePanelCtrl.h"
#include "exchange/ConsolePanel/Splitters.h"
#include "exchange/ConsolePanel/DlgMacro.h"
#include "exchange/ConsolePanel/ExchComboBox.h"
#include "exchange/ConsolePanel/FilterCompare.h"
#include "exchange/ConsolePanel/FindFilterWnd.h"
#include "exchange/ConsolePanel/ImageButtons.h"
#include "exchange/ConsolePanel/QuarantineListCtrl.h"
#include "exchange/ConsolePanel/ThemeLibrary.h"
#include "exchange/ConsolePanel/LBSpinButtonCtrl.h"
#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/LBTabCtrl.h"
#include "exchange/ConsolePanel/PP_Disclaimers.h"
#include "exchange/ConsolePanel/PSheetMMC.h"
#include "exchange/ConsolePanel/tests/FakeAdminLink.h"
#include "exchange/ConsolePanel/tests/ScriptedUi.h"

#include "platform/base/Text.h"
#include "testsupport/QtTestMain.h"
#include "testsupport/TestMachine.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QGroupBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QTreeWidget>
#include <QPlainTextEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>

#include <memory>

namespace {

// A profile's values are stored under Profiles\Name below this root, while calls and the server
// link name the profile as root$Name. The tests use both forms.
const std::wstring kRoot = L"SOFTWARE\\Norvane\\Kyrix for Exchange";
const std::wstring kDefaultDisclaimer = kRoot + L"\\Profiles\\Default\\Disclaimer";

// Texts are compared as QString so that QCOMPARE can print both sides when they differ.
QString Q(const std::wstring& text) {
    return QString::fromStdWString(text);
}

// A control in a window, set up against a fake server that holds the installation data.
struct Console {
    // The control is made last, when the module path and the server's data are in place. The
    // captions and box texts that the tests compare come from the UI text file beside that module.
    Console() : server(FakeAdminLink::Create()) {
        SetModuleFile(platform::FromUtf8(testsupport::BinPath("ConsolePanel.so")));
        server->LoadInstallationData(testsupport::SourceDir());
        control = std::make_unique<CConsolePanelCtrl>();
        control->resize(800, 600);
        control->show();
    }
    ~Console() {
        // The control goes first, because its link holds references to the server and pointers to
        // the console and the node. Release then gives up the reference that Create handed out.
        control.reset();
        server->Release();
    }
    // Without a link of its own the call uses the fake server of this object. Setup3's result is
    // passed on as it is, and it is 0 even when the call ended in an error box, so a test for a
    // failure has to look at boxes.
    ULONG Show(ULONG kind, const wchar_t* profile = L"Default", FakeAdminLink* link = nullptr) {
        FakeAdminLink* use = link ? link : server;
        return control->Setup3(kind, static_cast<IKRXExchAdminLink*>(use), L"mail1", profile, L"", &console,
                               &node);
    }
    // No connection and an empty host make the link keep its server and profile, so a page that is
    // being left can still save to where its values came from.
    ULONG Hide() { return control->Setup3(NodeKind::None, nullptr, L"", L"", L"", &console, &node); }
    // The hide call of a selection change, then the show call.
    void Switch(ULONG kind, const wchar_t* profile = L"Default") {
        // The order counts: the hide call asks about unsaved changes while the old profile is
        // still set, and only the show call moves the link to the new one.
        Hide();
        Show(kind, profile);
    }
    CPSheetMain* Sheet() const { return control->CurrentSheet(); }
    // Gives null when no sheet is shown or when its active page is of another type, so a test
    // should check the result before the first use.
    template <class Page> Page* ActivePage() const {
        return Sheet() ? dynamic_cast<Page*>(Sheet()->GetActivePage()) : nullptr;
    }

    // Declared before the control, so it outlives the control and also catches boxes opened while
    // the control is destroyed. Answers queued with Answer are used up in order; without one a
    // question counts as answered No.
    ScriptedMessageBoxes boxes;
    RecordingConsole console;
    RecordingNode node;
    FakeAdminLink* server;
    std::unique_ptr<CConsolePanelCtrl> control;
};

// A page that counts its loads and tracks one text input, for the sheet protocol.
class CountingPage : public CPPageMMC {
public:
    CountingPage() : CPPageMMC(200) {}
    bool OnInitDialog() override {
        // The base comes first, then the load itself: RegisterArgs fills m_args and CommitAll
        // makes the present values the reference. CommitAll reaches only what is registered, so
        // these two cannot change places.
        CPPageMMC::OnInitDialog();
        ++loads;
        RegisterArgs();
        checkarg::CommitAll(m_args);
        return true;
    }
    // Counts as a load just like OnInitDialog, so loads tells how often the page has read its
    // values, whichever way it was asked to.
    void OnNodeSwitched() override {
        ++loads;
        RegisterArgs();
        checkarg::CommitAll(m_args);
        CPPageMMC::OnNodeSwitched();
    }
    // Called when the question about changes is answered Yes. It only counts, which lets a test
    // tell a save from a mere commit.
    void SaveFromKillFocus() override { ++saves; }
    void RegisterArgs() override {
        // RegisterArgs runs at each load. Without the clear, the same address would be added once
        // more with every node switch.
        m_args.clear();
        m_args.push_back(&value);
    }
    checkarg::Argument<CString> value;
    int loads = 0;
    int saves = 0;
};

} // namespace

// Drives the control the way its host does, through Setup3, and checks what the calls leave
// behind: the list of sheets, the server link, the last node kind and the message boxes.
class ControlTests : public QObject {
    Q_OBJECT
private slots:
    // The rows give a node kind, its caption from the UI text file and its number of pages. 25
    // lies beyond the table of kinds and still gets a sheet, with an empty caption and no pages,
    // instead of an error. The kinds are cast to uint because QFETCH needs the exact type of the
    // column.
    void everyKindBuildsItsCaptionedSheetOnce_data() {
        QTest::addColumn<uint>("kind");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<int>("pages");
        QTest::newRow("servers") << 0u << "Servers" << 1;
        QTest::newRow("disclaimer") << uint(NodeKind::Disclaimers) << "Disclaimer" << 1;
        QTest::newRow("statistics") << uint(NodeKind::Statistics) << "Statistics" << 2;
        QTest::newRow("settings") << uint(NodeKind::Settings) << "Settings" << 3;
        QTest::newRow("filtered mail") << uint(NodeKind::NotificationFiltered) << "Filtered mail" << 3;
        QTest::newRow("group") << uint(NodeKind::Group) << "Group" << 1;
        QTest::newRow("beyond the table") << 25u << "" << 0;
    }
    void everyKindBuildsItsCaptionedSheetOnce() {
        QFETCH(uint, kind);
        QFETCH(QString, caption);
        QFETCH(int, pages);
        Console c;
        QCOMPARE(c.Show(kind), 0u);
        QCOMPARE(c.control->Sheets().size(), size_t(1));
        CPSheetMain* sheet = c.control->Sheets().front();
        // A sheet's caption carries four blanks at its end only, unlike a tab's caption, which has
        // them on both sides.
        QCOMPARE(Q(sheet->GetCaption()), caption + "    ");
        QCOMPARE(sheet->GetPageCount(), pages);
        QCOMPARE(sheet->GetNodeKind(), kind);
        // Hiding and showing the same kind must bring back the sheet that exists: the list stays
        // at one entry and the pointer taken before is visible again.
        c.Switch(kind);
        QCOMPARE(c.control->Sheets().size(), size_t(1));
        QVERIFY(sheet->isVisible());
    }

    void mailNotificationPagesAreSiblingsWithTheirEventAndRecipient() {
        Console c;
        c.Show(NodeKind::NotificationFiltered);
        CPSheetMain* sheet = c.Sheet();
        QCOMPARE(sheet->GetPageCount(), 3);
        const wchar_t* recipients[] = {L"Admin", L"Sender", L"Receiver"};
        for (int i = 0; i < 3; ++i) {
            CPPageMMC* page = sheet->GetPage(i);
            QCOMPARE(Q(page->GetRecipientKind()), Q(recipients[i]));
            QCOMPARE(Q(page->GetEventName()), QString("Filtered"));
            QCOMPARE(page->GetSiblings().size(), size_t(2));
            // k advances only for the other pages, so the siblings must come in page order and
            // without the page itself: for page 1 they are pages 0 and 2.
            for (int j = 0, k = 0; j < 3; ++j)
                if (j != i)
                    QCOMPARE(page->GetSiblings()[size_t(k++)], sheet->GetPage(j));
        }
        QCOMPARE(Q(sheet->GetPage(0)->GetTabCaption()), QString("    Administrator    "));
    }

    void theHideCallHidesEverySheetAndKeepsTheServer() {
        Console c;
        c.Show(NodeKind::Disclaimers, L"Night");
        QCOMPARE(c.Hide(), 0u);
        QVERIFY(c.control->CurrentSheet() == nullptr);
        // The hide call came with an empty host and profile, yet the key still names Night.
        QCOMPARE(Q(c.control->ServerLink().GetProfileKey()), Q(kRoot + L"$Night"));
        QCOMPARE(c.control->LastNodeKind(), ULONG(NodeKind::None));
    }

    void sheetsStayBelowTheBannerWithTheFullSize() {
        Console c;
        c.Show(NodeKind::Disclaimers);
        c.Switch(NodeKind::Statistics);
        QVERIFY(c.control->BannerHeight() > 0);
        // At this point the disclaimer sheet is hidden and the statistics sheet is shown. Both
        // must follow the resize, or the hidden one would come back in its old size. They start
        // below the banner and take the rest, 700 less the banner's height.
        c.control->resize(900, 700);
        for (CPSheetMain* sheet : c.control->Sheets())
            QCOMPARE(sheet->geometry(),
                     QRect(0, c.control->BannerHeight(), 900, 700 - c.control->BannerHeight()));
    }

    void aConnectionWithoutStatisticsShowsTheSetupBoxAndChangesNothing() {
        Console c;
        c.Show(NodeKind::Disclaimers);
        CPSheetMain* shown = c.Sheet();
        FakeAdminLink* partial = FakeAdminLink::Create(false);
        // Emptied so that the count below covers the failing call alone.
        c.boxes.Clear();
        QCOMPARE(c.Show(NodeKind::Statistics, L"Default", partial), 0u);
        QCOMPARE(c.boxes.Shown().size(), size_t(1));
        // 0x80004002 is E_NOINTERFACE, which the server link throws for a connection without
        // statistics. Only the start is compared, which leaves the description after the code
        // open.
        QVERIFY(Q(c.boxes.Shown()[0].text).startsWith("The node cannot be shown.\r\n0x80004002: "));
        QCOMPARE(Q(c.boxes.Shown()[0].caption), QString("Error"));
        QCOMPARE(c.boxes.Shown()[0].style, unsigned(MB_ICONERROR | MB_OK));
        // The failed call must leave the sheet and the last node kind as they were, so the control
        // still shows the disclaimers of the old server.
        QCOMPARE(c.Sheet(), shown);
        QCOMPARE(c.control->LastNodeKind(), ULONG(NodeKind::Disclaimers));
        // The control is destroyed while the second server still exists. The destructor of Console
        // then finds an empty pointer, on which reset does nothing.
        c.control.reset();
        partial->Release();
    }

    void theFirstShowAndTheRootNodeAskNothing() {
        Console c;
        c.Show(NodeKind::Exchange);
        c.Switch(NodeKind::Disclaimers);
        // The first show has no sheet to leave, and the switch leaves one without edits, so
        // neither may ask about changes.
        QCOMPARE(c.boxes.Shown().size(), size_t(0));
    }

    void eachControlKeepsItsOwnServerAndProfile() {
        // Both controls live in one process. The link belongs to its control, so showing Night in
        // the second must not move the first away from Day.
        Console a, b;
        a.Show(NodeKind::Disclaimers, L"Day");
        b.Show(NodeKind::Disclaimers, L"Night");
        QCOMPARE(Q(a.control->ServerLink().GetProfileKey()), Q(kRoot + L"$Day"));
        QCOMPARE(Q(b.control->ServerLink().GetProfileKey()), Q(kRoot + L"$Night"));
    }
};

// Builds sheets without the control around them and fills them with counting pages, so loads,
// saves and questions can be followed page by page.
class SheetTests : public QObject {
    Q_OBJECT
private slots:
    void aNodeSwitchReloadsTheActivePageAndLaterEachStaleTabOnEntry() {
        ScriptedMessageBoxes boxes;
        CPSheetMain sheet(L"Sheet", nullptr);
        auto *first = new CountingPage, *second = new CountingPage, *third = new CountingPage;
        sheet.AddPage(first);
        sheet.AddPage(second);
        sheet.AddPage(third);
        sheet.resize(700, 500);
        sheet.show();
        // Builds the window and loads the page in front. The other two stay unloaded until they
        // are entered, which the zero for the third page confirms further down.
        sheet.CreateWindowOnce();
        QCOMPARE(first->loads, 1);
        QVERIFY(sheet.SetActivePage(1));
        QCOMPARE(second->loads, 1);
        // A node switch reloads the page in front at once, here the second, from 1 to 2. The first
        // holds values of the old node and is only marked stale; its reload waits until it is
        // entered and takes it from 1 to 2. The third has no window yet and loads once when it is
        // built, not a second time for the switch it missed.
        sheet.OnNodeSwitched();
        QCOMPARE(second->loads, 2);
        QCOMPARE(first->loads, 1);
        QCOMPARE(third->loads, 0);
        QVERIFY(first->IsStale());
        QVERIFY(sheet.SetActivePage(0));
        QCOMPARE(first->loads, 2);
        QVERIFY(sheet.SetActivePage(2)); // never shown before: loads as it is built
        QCOMPARE(third->loads, 1);
        QVERIFY(sheet.GetTabControl()->currentIndex() == 2);
    }

    void leavingAsksTheActivePageAndEveryShownPageWithChanges() {
        ScriptedMessageBoxes boxes;
        CPSheetMain sheet(L"Sheet", nullptr);
        auto *first = new CountingPage, *second = new CountingPage;
        sheet.AddPage(first);
        sheet.AddPage(second);
        sheet.show();
        sheet.CreateWindowOnce();
        sheet.SetActivePage(1);
        // Both pages have been shown and neither has an edit, so leaving must not open a box.
        sheet.KillFocusNode();
        QCOMPARE(boxes.Shown().size(), size_t(0));
        // The edit is on the first page while the second is in front: the question has to cover
        // the pages shown earlier and not just the visible one.
        first->value = L"edited";
        boxes.Answer(IDYES);
        sheet.KillFocusNode();
        QCOMPARE(boxes.Shown().size(), size_t(1));
        QCOMPARE(Q(boxes.Shown()[0].caption), QString("Unsaved changes"));
        QCOMPARE(boxes.Shown()[0].style, unsigned(MB_YESNO | MB_ICONQUESTION));
        QCOMPARE(first->saves, 1);
        // No answer is queued this time. Committing after a No makes the edited value the new
        // reference, so the same edit is not asked about again at the next leave.
        second->value = L"edited";
        sheet.KillFocusNode(); // answered No: committed, not saved
        QCOMPARE(second->saves, 0);
        QVERIFY(checkarg::AllUnchanged(second->GetArgs()));
    }

    void deletingTheSheetDeletesEveryPage() {
        auto sheet = std::make_unique<CPSheetMain>(L"Sheet", nullptr);
        int destroyed = 0;
        for (int i = 0; i < 3; ++i) {
            auto* page = new CountingPage;
            // The lambda refers to the local counter, so the sheet is reset explicitly while the
            // counter still exists, and not left to the end of the function.
            connect(page, &QObject::destroyed, [&destroyed] { ++destroyed; });
            sheet->AddPage(page);
        }
        sheet.reset();
        QCOMPARE(destroyed, 3);
    }

    void aCaptionIsSetOnceWithFourBlanksOnEachSide() {
        CountingPage page;
        page.SetCaption(L"First");
        // The second call must change nothing: neither the text nor a further round of blanks.
        page.SetCaption(L"Second");
        QCOMPARE(Q(page.GetTabCaption()), QString("    First    "));
    }

    void theTabRowSwitchesPagesWhenSelectedProgrammatically() {
        CPSheetMain sheet(L"Sheet", nullptr);
        sheet.AddPage(new CountingPage);
        sheet.AddPage(new CountingPage);
        sheet.show();
        sheet.CreateWindowOnce();
        // Goes through the tab row instead of SetActivePage. Both ways must end in the same state,
        // with the active index and the page in the page area in step.
        sheet.GetLBTabCtrl()->setCurrentIndex(1);
        QCOMPARE(sheet.GetActiveIndex(), 1);
        QCOMPARE(sheet.GetPageArea()->currentWidget(), sheet.GetPage(1));
    }
};

// Runs the disclaimer page inside the full control against the fake server. The tests write stored
// values first, then show the node, act on the widgets and look at the server's values, its log of
// calls and the boxes.
class DisclaimerTests : public QObject {
    Q_OBJECT
private:
    // These helpers look the controls up by dialog id: 1015 the check box, 248 the HTML edit, 253
    // the plain text edit, 2053 the Save button. The ids have to agree with the page's dialog
    // template.
    static CPP_Disclaimers* Page(Console& c) { return c.ActivePage<CPP_Disclaimers>(); }
    static QCheckBox* Box(CPP_Disclaimers* p) { return p->Item<QCheckBox>(1015); }
    static QPlainTextEdit* Html(CPP_Disclaimers* p) { return p->Item<QPlainTextEdit>(248); }
    static QPlainTextEdit* Plain(CPP_Disclaimers* p) { return p->Item<QPlainTextEdit>(253); }
    static QPushButton* Save(CPP_Disclaimers* p) { return p->Item<QPushButton>(2053); }

private slots:
    void aClearedBoxShowsTheStoredTextsInDisabledEdits() {
        Console c;
        // Stored before the node is shown, because the page reads its values at that moment.
        // Enabled is left as the installation data has it, which is clear.
        c.server->SetText(kDefaultDisclaimer, L"HTML", L"<p>Confidential</p>");
        c.server->SetText(kDefaultDisclaimer, L"Text", L"Confidential");
        c.Show(NodeKind::Disclaimers);
        CPP_Disclaimers* page = Page(c);
        QVERIFY(page);
        QVERIFY(!Box(page)->isChecked());
        QVERIFY(!Html(page)->isEnabled());
        QVERIFY(!Plain(page)->isEnabled());
        QCOMPARE(Html(page)->toPlainText(), QString("<p>Confidential</p>"));
        QCOMPARE(Plain(page)->toPlainText(), QString("Confidential"));
        QVERIFY(!Save(page)->isEnabled());
        QCOMPARE(Box(page)->text(), QString("Append a disclaimer to the messages of this profile"));
        // Ticking the box differs from the committed state, so the edits and Save come on. Ticking
        // it off again restores that state, and Save goes off although nothing was saved.
        QTest::mouseClick(Box(page), Qt::LeftButton);
        QVERIFY(Html(page)->isEnabled());
        QVERIFY(Save(page)->isEnabled());
        QTest::mouseClick(Box(page), Qt::LeftButton);
        QVERIFY(!Html(page)->isEnabled());
        QVERIFY(!Save(page)->isEnabled());
        // The clicks must not read from the server again, and the page asks for its three values
        // in one call. A line of the log holds the method, the profile key and the names joined by
        // commas.
        QCOMPARE(c.server->CallsOf(L"GetSettings").size(), size_t(1));
        QCOMPARE(
            Q(c.server->CallsOf(L"GetSettings")[0]),
            Q(L"GetSettings " + kRoot + L"$Default Disclaimer\\Enabled,Disclaimer\\HTML,Disclaimer\\Text"));
    }

    void typingAndDeletingTheTypedTextTurnsSaveOnAndOffAgain() {
        Console c;
        // With the box clear the edits are disabled and take no keys, so tests that type switch
        // the disclaimer on first.
        c.server->SetDword(kDefaultDisclaimer, L"Enabled", 1);
        c.Show(NodeKind::Disclaimers);
        CPP_Disclaimers* page = Page(c);
        Html(page)->setFocus();
        QTest::keyClicks(Html(page), "ab");
        QVERIFY(Save(page)->isEnabled());
        // One of the two typed letters is left, so the text still differs. The second Backspace
        // brings back the loaded text, and Save goes off because the comparison is by value.
        QTest::keyClick(Html(page), Qt::Key_Backspace);
        QVERIFY(Save(page)->isEnabled());
        QTest::keyClick(Html(page), Qt::Key_Backspace);
        QVERIFY(!Save(page)->isEnabled());
    }

    void saveWritesAllThreeValuesWithTheBoxClear() {
        Console c;
        c.server->SetDword(kDefaultDisclaimer, L"Enabled", 1);
        c.server->SetText(kDefaultDisclaimer, L"Text", L"old");
        c.Show(NodeKind::Disclaimers, L"Night");
        CPP_Disclaimers* page = Page(c);
        // Keys go in at the cursor, so without this move they would land before "old" instead of
        // after it.
        Plain(page)->moveCursor(QTextCursor::End);
        QTest::keyClicks(Plain(page), " and new");
        // Clears the box, as Night has taken Enabled = 1 over from Default. The texts have to be
        // written all the same, although the edits are disabled by then.
        QTest::mouseClick(Box(page), Qt::LeftButton);
        QVERIFY(Save(page)->isEnabled());
        QTest::mouseClick(Save(page), Qt::LeftButton);
        QVERIFY(!Save(page)->isEnabled());
        // Night had no values of its own. After the save it has all three, including the empty
        // HTML text that nobody edited, so it no longer falls back to Default for them.
        std::wstring night = kRoot + L"\\Profiles\\Night\\Disclaimer";
        QCOMPARE(c.server->GetDword(night, L"Enabled"), DWORD(0));
        QCOMPARE(Q(c.server->GetText(night, L"Text")), QString("old and new"));
        QVERIFY(c.server->HasValue(night, L"HTML"));
        // One click on Save makes one call that carries the three values together.
        QCOMPARE(c.server->CallsOf(L"SetSettings").size(), size_t(1));
        QCOMPARE(Q(c.server->CallsOf(L"SetSettings")[0]),
                 Q(L"SetSettings " + kRoot +
                   L"$Night Disclaimer\\Enabled=0;Disclaimer\\HTML=;Disclaimer\\Text=old and new"));
    }

    void returnInsertsALineBreakThatIsStoredAsCrLf() {
        Console c;
        c.server->SetDword(kDefaultDisclaimer, L"Enabled", 1);
        c.Show(NodeKind::Disclaimers);
        CPP_Disclaimers* page = Page(c);
        QTest::keyClicks(Plain(page), "first");
        QTest::keyClick(Plain(page), Qt::Key_Return);
        QTest::keyClicks(Plain(page), "second");
        // A click sent to a hidden button would do nothing, so its visibility is checked first.
        QVERIFY(Save(page)->isVisible());
        QTest::mouseClick(Save(page), Qt::LeftButton);
        // The edit itself holds a lone LF for the break; the page has to turn it into CR LF before
        // it is stored.
        QCOMPARE(Q(c.server->GetText(kRoot + L"\\Profiles\\Default\\Disclaimer", L"Text")),
                 QString("first\r\nsecond"));
    }

    void leavingWithChangesAndAnsweringNoWritesNothing() {
        Console c;
        c.server->SetDword(kDefaultDisclaimer, L"Enabled", 1);
        c.server->SetText(kDefaultDisclaimer, L"HTML", L"stored");
        c.Show(NodeKind::Disclaimers);
        QTest::keyClicks(Html(Page(c)), " edited");
        c.boxes.Answer(IDNO);
        c.Switch(NodeKind::Exchange);
        // Switch makes two calls, hide and show, but the question may come only once.
        QCOMPARE(c.boxes.Shown().size(), size_t(1));
        QCOMPARE(Q(c.boxes.Shown()[0].text),
                 QString("The settings on this page have changed. Do you want to save them?"));
        QCOMPARE(c.server->CallsOf(L"SetSettings").size(), size_t(0));
        // After a No the page still holds the edited text. Coming back must read the stored one
        // again and leave Save off.
        c.Switch(NodeKind::Disclaimers);
        QCOMPARE(Html(Page(c))->toPlainText(), QString("stored"));
        QVERIFY(!Save(Page(c))->isEnabled());
    }

    void leavingWithChangesAndAnsweringYesSavesToTheProfileThatIsLeft() {
        Console c;
        c.server->SetDword(kDefaultDisclaimer, L"Enabled", 1);
        c.Show(NodeKind::Disclaimers, L"Day");
        QTest::keyClicks(Html(Page(c)), "for the day");
        c.boxes.Answer(IDYES);
        // The hide call asks and saves while the link is still on Day; the show call then moves it
        // to Night. If the link moved first, the text for Day would be written to Night, which the
        // check for a missing value in Night rules out.
        c.Switch(NodeKind::Disclaimers, L"Night");
        QCOMPARE(Q(c.server->GetText(kRoot + L"\\Profiles\\Day\\Disclaimer", L"HTML")),
                 QString("for the day"));
        QVERIFY(!c.server->HasValue(kRoot + L"\\Profiles\\Night\\Disclaimer", L"HTML"));
        // The same sheet serves the other profile and reloads it.
        QCOMPARE(c.control->Sheets().size(), size_t(1));
        // Night has no HTML of its own, so it shows the empty one of Default and not the text just
        // typed for Day.
        QCOMPARE(Html(Page(c))->toPlainText(), QString(""));
        // The blank after Night marks the end of the key in the log line, so a longer profile name
        // would not pass.
        QVERIFY(Q(c.server->CallsOf(L"GetSettings").back()).contains("$Night "));
    }

    void anUnreachableServerOnTheFirstShowLeavesSaveOff() {
        Console c;
        // Set before the first show, so the page is built but its load fails.
        c.server->SetUnreachable(true);
        c.Show(NodeKind::Disclaimers);
        CPP_Disclaimers* page = Page(c);
        QCOMPARE(c.boxes.Shown().size(), size_t(1));
        QCOMPARE(Q(c.boxes.Shown()[0].text), QString("Unable to load disclaimers\r\n0x800106BA: "));
        QVERIFY(!Save(page)->isEnabled());
        // Ticking the box is a change, yet Save must stay off: nothing has been loaded, and a save
        // would overwrite values that were never read.
        QTest::mouseClick(Box(page), Qt::LeftButton);
        QVERIFY(!Save(page)->isEnabled());
        c.server->SetUnreachable(false);
        // Showing the node again loads it properly and clears the box once more, so the next click
        // ticks it, and now the change may be saved.
        c.Switch(NodeKind::Disclaimers);
        QTest::mouseClick(Box(page), Qt::LeftButton);
        QVERIFY(Save(page)->isEnabled());
    }

    void aFailedReloadClearsThePreviousProfilesValues() {
        Console c;
        c.server->SetDword(kDefaultDisclaimer, L"Enabled", 1);
        // Day has a text of its own and takes Enabled = 1 from Default, so both the edit and the
        // box hold something that the failed reload has to clear.
        c.server->SetText(kRoot + L"\\Profiles\\Day\\Disclaimer", L"HTML", L"day only");
        c.Show(NodeKind::Disclaimers, L"Day");
        c.server->FailMethod(L"GetSettings", E_ACCESSDENIED);
        c.Switch(NodeKind::Disclaimers, L"Night");
        CPP_Disclaimers* page = Page(c);
        // Values of Day left on the page would appear to belong to Night and could be saved there,
        // so a failed load empties the page and locks Save.
        QCOMPARE(Html(page)->toPlainText(), QString(""));
        QVERIFY(!Box(page)->isChecked());
        QTest::mouseClick(Box(page), Qt::LeftButton);
        QVERIFY(!Save(page)->isEnabled());
        // Removes the box of the failed load, so that a question about changes would be the only
        // thing counted. The ticked box must raise none, because a page without loaded values has
        // nothing to save.
        c.boxes.Clear();
        c.Switch(NodeKind::Exchange);
        QCOMPARE(c.boxes.Shown().size(), size_t(0));
        QCOMPARE(c.server->CallsOf(L"SetSettings").size(), size_t(0));
    }

    void aFailedSaveShowsTheSaveBoxAndKeepsSaveOn() {
        Console c;
        c.server->SetDword(kDefaultDisclaimer, L"Enabled", 1);
        c.Show(NodeKind::Disclaimers);
        CPP_Disclaimers* page = Page(c);
        QTest::keyClicks(Html(page), "x");
        // Set after the page has loaded, so the load succeeds and only the write fails.
        c.server->FailMethod(L"SetSettings", E_ACCESSDENIED);
        QTest::mouseClick(Save(page), Qt::LeftButton);
        QCOMPARE(c.boxes.Shown().size(), size_t(1));
        QVERIFY(Q(c.boxes.Shown()[0].text).startsWith("The settings cannot be saved.\r\n0x80070005: "));
        // The values are not committed after a failed write, so the page still counts as changed
        // and the user can press Save again.
        QVERIFY(Save(page)->isEnabled());
    }

    void thePageScrollsWithItsOwnBar() {
        Console c;
        c.Show(NodeKind::Disclaimers);
        CPP_Disclaimers* page = Page(c);
        auto* bar = page->Item<QScrollBar>(1097);
        // The page's content is 430 high. At 500 it fits, at 430 it fits exactly, and neither
        // height shows the bar; at 330 the range is 430 - 330 = 100.
        page->resize(700, 500);
        QVERIFY(bar->isHidden());
        page->resize(700, 430);
        QVERIFY(bar->isHidden());
        page->resize(700, 330);
        QVERIFY(!bar->isHidden());
        QCOMPARE(page->Scroll()->Range(), 100);
        // The bar's place for layout A: 700 - 15 = 685 from the left, 50 from the top, and 330 -
        // 50 = 280 high.
        QCOMPARE(bar->geometry(), QRect(685, 50, 15, 280));
        // Kept as the reference for the rest of the test. While the page is scrolled, a control
        // sits at this place less the scroll position.
        QPoint saveAtTop = Save(page)->pos();
        page->Scroll()->ScrollBy(50);
        QCOMPARE(Save(page)->pos(), saveAtTop - QPoint(0, 50));
        QCOMPARE(bar->value(), 50);
        // The range halves to 50, so position 50 becomes 25. Going back to 330 doubles both again,
        // so the round trip loses nothing here.
        page->resize(700, 380);
        QCOMPARE(page->Scroll()->Position(), 25);
        page->resize(700, 330);
        QCOMPARE(page->Scroll()->Position(), 50);
        // The bar's own actions move the page by the steps of the scroll arithmetic: a line down
        // from 50 gives 54, and a page up from there gives 54 - 16 = 38.
        bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        QCOMPARE(page->Scroll()->Position(), 54);
        bar->triggerAction(QAbstractSlider::SliderPageStepSub);
        QCOMPARE(page->Scroll()->Position(), 38);
        QCOMPARE(Save(page)->pos(), saveAtTop - QPoint(0, 38));
        // Ten notches toward the user ask for 120 pixels. From 38 that would be 158, so the step
        // is cut and the page stops at 100; a further notch changes nothing.
        page->Scroll()->OnMouseWheel(-120 * 10);
        QCOMPARE(page->Scroll()->Position(), 100);
        page->Scroll()->OnMouseWheel(-120);
        QCOMPARE(page->Scroll()->Position(), 100);
        // The content fits again, so the position goes to 0 and the controls have to return to
        // where they were before the scrolling.
        page->resize(700, 600);
        QCOMPARE(page->Scroll()->Position(), 0);
        QCOMPARE(Save(page)->pos(), saveAtTop);
    }

    void aWidePageMovesSaveAndStretchesTheEdits() {
        Console c;
        c.Show(NodeKind::Disclaimers);
        CPP_Disclaimers* page = Page(c);
        page->resize(700, 600);
        QRect save = Save(page)->geometry(), html = Html(page)->geometry();
        // The page grows by 200: Save moves right by that much, while the edit keeps its left edge
        // and becomes 200 wider.
        page->resize(900, 600);
        QCOMPARE(Save(page)->geometry(), save.translated(200, 0));
        QCOMPARE(Html(page)->geometry(), html.adjusted(0, 0, 200, 0));
        // Narrowing the page does not pull Save back: it stays where the width of 900 put it.
        page->resize(500, 600);
        QCOMPARE(Save(page)->geometry(), save.translated(200, 0));
    }

    void aClickOnTheBackgroundTakesTheFocusFromTheEdits() {
        Console c;
        c.server->SetDword(kDefaultDisclaimer, L"Enabled", 1);
        c.Show(NodeKind::Disclaimers);
        CPP_Disclaimers* page = Page(c);
        // There is no focus widget until the window is active, so the test activates it and waits
        // before it looks at the focus.
        QApplication::setActiveWindow(c.control.get());
        QVERIFY(QTest::qWaitForWindowActive(c.control.get()));
        Html(page)->setFocus();
        QCOMPARE(QApplication::focusWidget(), Html(page));
        // The point lies on bare page near the lower edge and not on a control. The page then
        // hands the focus to its item 1042, so the edit no longer takes the keys.
        QTest::mouseClick(page, Qt::LeftButton, {}, QPoint(20, 420));
        QCOMPARE(QApplication::focusWidget(), page->GetDlgItem(1042));
    }
};

// The shared controls and small dialogs of the pages.
class WidgetTests : public QObject {
    Q_OBJECT
private:
    // A page-like dialog with a sorted list, an unsorted one, an edit and a name list.
    struct Host : ConsolePanel::CDialogBase {
        // Template 900 must be registered before a Host is made, as CreateControls builds from it.
        Host() : CDialogBase(900) { CreateControls(); }
    };
    // The static makes the registration happen once, however often this is called. Only list 1 is
    // marked as sorted; list 2 is the same kind of control without it, so the two can be compared.
    static bool Registered() {
        using namespace ConsolePanel;
        static const bool done =
            RegisterDialogTemplate({900,
                                    300,
                                    200,
                                    L"Test",
                                    {
                                        {1, ControlKind::DropDownList, 5, 5, 100, 60, kSorted},
                                        {2, ControlKind::DropDownList, 5, 25, 100, 60},
                                        {3, ControlKind::Edit, 5, 45, 100, 14},
                                        {4, ControlKind::ListView, 5, 65, 200, 100},
                                        {5, ControlKind::MultiLineEdit, 5, 170, 100, 20},
                                    }});
        return done;
    }
    // A UI text file of the test's own for the macro picker.
    static void UseMacroFile(testsupport::TestMachine& machine, const std::string& text) {
        // The shared CIniText stays on this file after the test, so a test that needs the
        // installed texts has to point it back itself, as the one for the rename dialog does with
        // SetModuleFile and InitInstance.
        std::string path = machine.path("macros.ini");
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        CIniText::Instance().SetProfileFile(platform::FromUtf8(path));
    }
    static int RunMacro(unsigned mask, QWidget* target, const std::function<void(CDlgMacro&)>& act,
                        int* items) {
        // Runs the picker without a user: DoModal calls the script instead of waiting. The items
        // are counted before act runs, because act may close the dialog. IDCANCEL is the result
        // only when act left it open; an accepted OK gives IDOK. The cast is valid because the
        // picker is the one dialog that runs here.
        ScriptedModals modals;
        modals.script = [&](QDialog& dialog) {
            auto& picker = static_cast<CDlgMacro&>(dialog);
            *items = picker.Item<QTreeWidget>(229)->topLevelItemCount();
            act(picker);
            return IDCANCEL;
        };
        CDlgMacro picker(mask, nullptr, 0);
        picker.SetTarget(target);
        return picker.DoModal();
    }

private slots:
    void initTestCase() { QVERIFY(Registered()); }

    void aTrackedComboFollowsItsCommittedSelection() {
        Host host;
        checkarg::Argument<ExchComboBoxT<CComboBox>> input;
        ConsolePanel::CDataExchange dx(host, false);
        ConsolePanel::DDX_Control(dx, 1, input.Combo());
        for (const wchar_t* item : {L"Reject", L"delete", L"Block"})
            input.Combo().AddString(item);
        // Added as Reject, delete, Block; the sorted list puts Block first and delete second.
        QCOMPARE(input.Combo().GetLBText(0), std::wstring(L"Block")); // sorted, letter case aside
        QCOMPARE(input.Combo().GetLBText(1), std::wstring(L"delete"));
        QCOMPARE(input.Combo().GetCurSel(), CB_ERR);
        // No selection is a state of its own that can be committed, so a page without a stored
        // choice does not count as changed.
        input.Commit(); // nothing selected yet commits as such
        QVERIFY(input.IsUnchanged());
        // The search ignores letter case, but the value read back is the list's own spelling.
        // Selecting delete again later, after Reject, returns to the committed choice and so
        // counts as unchanged.
        input.Combo().SelectExact(L"DELETE");
        QCOMPARE(input.GetValue(), std::wstring(L"delete"));
        QVERIFY(!input.IsUnchanged());
        input.Commit();
        QVERIFY(input.IsUnchanged());
        input.Combo().SelectExact(L"Reject");
        QVERIFY(!input.IsUnchanged());
        input.Combo().SelectExact(L"delete");
        QVERIFY(input.IsUnchanged());
        // A text that is not in the list removes the selection instead of keeping the last one, so
        // the value becomes empty.
        input.Combo().SelectExact(L"Quarantine");
        QCOMPARE(input.Combo().GetCurSel(), CB_ERR);
        QCOMPARE(input.GetValue(), std::wstring());
    }

    void findStringExactStartsAfterTheIndexAndWraps() {
        Host host;
        CComboBox combo;
        combo.Attach(host.Item<QComboBox>(2));
        for (const wchar_t* item : {L"one", L"two", L"ONE"})
            combo.AddString(item);
        QCOMPARE(combo.GetLBText(2), std::wstring(L"ONE")); // unsorted keeps the order
        // The search begins after the given index: from 0 it finds ONE at 2 before it gets round
        // to 0, from 2 it wraps to the start, and -1 begins at the first entry. Letter case is
        // ignored but the whole text must match, so "on" finds nothing.
        QCOMPARE(combo.FindStringExact(0, L"one"), 2);
        QCOMPARE(combo.FindStringExact(2, L"one"), 0);
        QCOMPARE(combo.FindStringExact(-1, L"one"), 0);
        QCOMPARE(combo.FindStringExact(0, L"on"), CB_ERR);
    }

    void theMacroPickerListsTheOfferedMacrosUpToTheFirstMissingKey_data() {
        QTest::addColumn<QString>("mask");
        QTest::addColumn<int>("items");
        // The last digit is macro 1. A macro that is not offered is skipped, but an offered one
        // without a text ends the list: "110" skips macro 1 and lists 2 and 3, while "11110" stops
        // at the missing 4, although 5 has a text.
        QTest::newRow("none offered") << "0" << 0;
        QTest::newRow("macro 1 missing") << "11" << 0;
        QTest::newRow("2 and 3") << "110" << 2;
        QTest::newRow("2, 3, then 4 missing") << "11110" << 2;
    }
    void theMacroPickerListsTheOfferedMacrosUpToTheFirstMissingKey() {
        QFETCH(QString, mask);
        QFETCH(int, items);
        testsupport::TestMachine machine;
        // InitInstance is not called here, so the text that a missing key gives has to be set by
        // hand.
        CIniText::Instance().SetDefaultText(L".ini file ERROR");
        UseMacroFile(machine, "[Dialog_Macro]\nMacro2=%A%#first\nMacro3=%B%\nMacro5=%E%#late\n");
        // Starts at -1, so a script that never ran cannot pass for an empty list.
        int listed = -1;
        QCOMPARE(RunMacro(
                     ParseMacroMask(mask.toStdWString()), nullptr, [](CDlgMacro&) {}, &listed),
                 int(IDCANCEL));
        QCOMPARE(listed, items);
    }

    void theChosenMacroGoesInAtTheSelectionStart() {
        testsupport::TestMachine machine;
        CIniText::Instance().SetDefaultText(L".ini file ERROR");
        // The part before the # is what gets inserted; the part after it is the description shown
        // in the second column.
        UseMacroFile(machine, "[Dialog_Macro]\nMacro1=M#the macro\n");
        Host host;
        auto* edit = host.Item<QLineEdit>(3);
        edit->setText("abcdef");
        // Selects "cd". The macro goes in before the selection and does not replace it, which
        // gives abMcdef with the cursor behind the inserted M, at 3.
        edit->setSelection(2, 2);
        int listed = 0;
        auto choose = [](CDlgMacro& picker) {
            auto* list = picker.Item<QTreeWidget>(229);
            QCOMPARE(list->topLevelItem(0)->text(1), QString("the macro"));
            list->setCurrentItem(list->topLevelItem(0));
            // Button 1 is OK. It closes the picker only when an entry is chosen, and the target
            // gets its text then.
            QTest::mouseClick(picker.Item<QPushButton>(1), Qt::LeftButton);
        };
        QCOMPARE(RunMacro(1, edit, choose, &listed), int(IDOK));
        QCOMPARE(edit->text(), QString("abMcdef"));
        QCOMPARE(edit->cursorPosition(), 3);
        auto* multi = host.Item<QPlainTextEdit>(5);
        multi->setPlainText("xy");
        QTextCursor cursor = multi->textCursor();
        // Puts the cursor between the two letters. Without a selection the macro goes in at the
        // cursor.
        cursor.setPosition(1);
        multi->setTextCursor(cursor);
        QCOMPARE(RunMacro(1, multi, choose, &listed), int(IDOK));
        QCOMPARE(multi->toPlainText(), QString("xMy"));
        // Nothing chosen: OK keeps the dialog open.
        auto pressOnly = [](CDlgMacro& picker) {
            QTest::mouseClick(picker.Item<QPushButton>(1), Qt::LeftButton);
        };
        QCOMPARE(RunMacro(1, edit, pressOnly, &listed), int(IDCANCEL));
    }

    void theRenameDialogRefusesAnotherEntrysNameExactly_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("boxes");
        // The list holds Default and Sales, and the dialog opens for Sales, whose own name does
        // not count as taken. The comparison is exact, so "default" passes beside "Default". After
        // a refusal the dialog stays open, which is why that row ends with the script's own
        // IDCANCEL and one box.
        QTest::newRow("the name it opened with") << "Sales" << int(IDOK) << 0;
        QTest::newRow("another entry's name") << "Default" << int(IDCANCEL) << 1;
        QTest::newRow("other letter case") << "default" << int(IDOK) << 0;
        QTest::newRow("empty") << "" << int(IDOK) << 0;
        QTest::newRow("new") << "Night" << int(IDOK) << 0;
    }
    void theRenameDialogRefusesAnotherEntrysNameExactly() {
        QFETCH(QString, typed);
        QFETCH(int, result);
        QFETCH(int, boxes);
        SetModuleFile(platform::FromUtf8(testsupport::BinPath("ConsolePanel.so")));
        CConsolePanelApp::InitInstance();
        ScriptedMessageBoxes shown;
        Host host;
        auto* list = host.Item<QTreeWidget>(4);
        for (const char* name : {"Default", "Sales"})
            list->addTopLevelItem(new QTreeWidgetItem(QStringList{name}));
        ScriptedModals modals;
        QString selected, title;
        modals.script = [&](QDialog& dialog) {
            auto& rename = static_cast<CDlgRename&>(dialog);
            // Read before the typed text goes in: the dialog must open with the whole old name
            // selected, so that typing replaces it.
            selected = rename.Item<QLineEdit>(248)->selectedText();
            title = dialog.windowTitle();
            rename.Item<QLineEdit>(248)->setText(typed);
            QTest::mouseClick(rename.Item<QPushButton>(1), Qt::LeftButton);
            return IDCANCEL;
        };
        // The dialog gets its host and the id of the list, 4, and reads the taken names from
        // there.
        CDlgRename rename(host, 4);
        rename.SetKind(0);
        rename.m_strName = L"Sales";
        QCOMPARE(rename.DoModal(), result);
        QCOMPARE(selected, QString("Sales"));
        QCOMPARE(title, QString("Rename profile"));
        QCOMPARE(int(shown.Shown().size()), boxes);
        if (boxes)
            QCOMPARE(Q(shown.Shown()[0].text), QString("A profile of this name exists already."));
        if (result == IDOK)
            QCOMPARE(Q(rename.m_strName), typed);
    }

    void aTabRowThatDoesNotFitShowsItsOwnArrows() {
        CPSheetMain sheet(L"Settings", nullptr);
        for (int i = 0; i < 3; ++i) {
            auto* page = new CountingPage;
            page->SetCaption(L"A rather long caption " + std::to_wstring(i));
            sheet.AddPage(page);
        }
        sheet.resize(900, 300);
        sheet.show();
        sheet.CreateWindowOnce();
        CLBTabCtrl* tabs = sheet.GetLBTabCtrl();
        // Three long captions fit into 900 pixels, so there are no arrows; at 250 they no longer
        // fit and the arrows appear.
        QVERIFY(tabs->GetArrows()->isHidden());
        sheet.resize(250, 300);
        QVERIFY(!tabs->TabsFit());
        QVERIFY(!tabs->GetArrows()->isHidden());
        QCOMPARE(tabs->GetArrows()->State().DisabledArrow(), 0); // at the first tab: left greyed
        // Three pixels from the right edge is the right arrow, the one that is usable at the first
        // tab. After the step the position has left the lower end, so the left arrow must no
        // longer be greyed.
        QTest::mouseClick(tabs->GetArrows(), Qt::LeftButton, {}, QPoint(tabs->GetArrows()->width() - 3, 3));
        QVERIFY(tabs->GetArrows()->State().position > 0);
        QCOMPARE(tabs->GetArrows()->State().DisabledArrow() == 0, false);
    }
};

// The quarantine page's list and the filter bar, with a page of the test standing in
// for their owner.
class OwnerPage : public QWidget, public ConsoleControl::ICheckAllOwner, public ConsoleControl::IFilterOwner {
public:
    OwnerPage() {
        resize(700, 400);
        apply = new QPushButton("Apply", this);
        // The name carries the button's dialog id. The filter bar is handed no pointer to this
        // button, yet the tests expect it to enable the button after a change.
        apply->setObjectName("dlg1037");
        apply->setEnabled(false);
        frame = new QGroupBox(this);
        frame->setGeometry(5, 5, 600, 80);
        list = new ConsoleControl::CQuarantineListCtrl(this);
        list->setGeometry(5, 100, 650, 250);
    }
    // Records the call and what the header box shows at that moment, which lets a test check that
    // the items change before the box does. It then sets the marks and has the list draw them. The
    // list must exist by then, as InitColumns already leads to a call.
    void SetAllChecked(int state) override {
        calls.push_back(state);
        boxShownWhenCalled = list->HeaderCheck()->isChecked();
        marks.assign(marks.size(), state == 1);
        list->RedrawItems();
    }
    std::wstring FilterSection() const override { return L"PP_Quarantine"; }
    // Collects the changes in height that the bar reports: positive for an added row, negative for
    // a removed one.
    void OnFilterResized(int delta) override { resized.push_back(delta); }

    QPushButton* apply;
    QGroupBox* frame;
    ConsoleControl::CQuarantineListCtrl* list;
    std::vector<int> calls;
    std::vector<int> resized;
    std::vector<bool> marks;
    bool boxShownWhenCalled = false;
};

class SharedControlTests : public QObject {
    Q_OBJECT
private slots:
    // The column titles and the filter texts come from the installed UI text file, so the shared
    // reader is pointed at it before the first test.
    void initTestCase() {
        SetModuleFile(platform::FromUtf8(testsupport::BinPath("ConsolePanel.so")));
        CConsolePanelApp::InitInstance();
    }

    void imageButtonsDrawThemedOnlyWithAVisualStyle() {
        CImageButtonWithStyle button;
        button.SetIcon(button.style()->standardIcon(QStyle::SP_ArrowDown));
        button.resize(21, 20);
        button.show();
        // grab makes the button paint itself at once, and DrewThemed tells how that last painting
        // went. Without a new grab after a change it would still report the old one.
        button.grab();
        QVERIFY(button.DrewThemed());
        button.setEnabled(false);
        QImage disabled = button.grab().toImage();
        QVERIFY(button.DrewThemed());
        QVERIFY(!disabled.isNull());
        // The theme library is shared by the process, so it is switched on again right after the
        // check; the last case also needs it on, to show that there the style decides and not the
        // library.
        CThemeLibrary::Instance().SetLoaded(false);
        button.grab();
        QVERIFY(!button.DrewThemed());
        CThemeLibrary::Instance().SetLoaded(true);
        button.SetButtonStyle(0); // neither icon nor bitmap: always the plain button
        button.grab();
        QVERIFY(!button.DrewThemed());
    }

    void theQuarantineListHasSevenColumnsAndADisabledHeaderBoxAtFirst() {
        OwnerPage page;
        // InitColumns reads its titles from the current section, so the section has to be set
        // first.
        CIniText::Instance().SetSection(L"PP_Quarantine");
        page.list->InitColumns();
        QCOMPARE(page.list->model()->columnCount(), 7);
        QCOMPARE(page.list->model()->headerData(1, Qt::Horizontal).toString(), QString("Date"));
        const int widths[] = {25, 150, 200, 200, 100, 200, 100};
        for (int i = 0; i < 7; ++i)
            QCOMPARE(page.list->horizontalHeader()->sectionSize(i), widths[i]);
        ConsoleControl::CCheckButton* box = page.list->HeaderCheck();
        QVERIFY(!box->isEnabled());
        QVERIFY(!box->isChecked());
        QCOMPARE(box->parentWidget(), page.list->horizontalHeader());
        // Built from two inclusive corners, so the box is 15 wide and 13 high. It sits inside the
        // first column, which is 25 wide.
        QCOMPARE(box->geometry(), QRect(QPoint(6, 2), QPoint(20, 14)));
        QCOMPARE(page.calls, std::vector<int>{0}); // the unchecking told the page
        // Setting the count is what enables the header box, even for a list without items.
        page.list->SetItemCount(0);
        QVERIFY(box->isEnabled());
        QVERIFY(!box->isChecked());
    }

    void checkingTheHeaderBoxChecksAllItemsBeforeTheBoxShowsIt() {
        OwnerPage page;
        page.show();
        // The second item starts checked, so the test can see that filling the list clears it.
        page.marks = {false, true, false};
        // The list keeps no data of its own. It gets three functions, for a cell's text, for
        // reading a mark and for setting one, and they refer to the page, which must therefore
        // outlive the list's use of them.
        page.list->SetRows(
            {[](int row, int column) { return std::to_wstring(row) + L"/" + std::to_wstring(column); },
             [&page](int row) { return page.marks[size_t(row)]; },
             [&page](int row, bool on) { page.marks[size_t(row)] = on; }});
        CIniText::Instance().SetSection(L"PP_Quarantine");
        page.list->InitColumns();
        page.list->SetItemCount(3);
        QCOMPARE(page.marks, (std::vector<bool>{false, false, false}));
        // Drops the calls made while the list was set up, so that the click is the only one
        // counted.
        page.calls.clear();
        QTest::mouseClick(page.list->HeaderCheck(), Qt::LeftButton);
        QCOMPARE(page.calls, std::vector<int>{1});
        // While SetAllChecked ran, the box still showed its old state; it changes only after the
        // items have been marked.
        QVERIFY(!page.boxShownWhenCalled);
        QVERIFY(page.list->HeaderCheck()->isChecked());
        QCOMPARE(page.marks, (std::vector<bool>{true, true, true}));
        QCOMPARE(page.list->model()->data(page.list->model()->index(2, 0), Qt::CheckStateRole).toInt(),
                 int(Qt::Checked));
    }

    void separatorsDrawTheirLineInTheirColour() {
        QWidget parent;
        parent.resize(300, 40);
        auto* text = new CSplitterText(&parent);
        text->setGeometry(0, 0, 300, 20);
        text->SetColor(QColor(121, 188, 21));
        auto* line = new CSplitterLine(&parent);
        line->setGeometry(0, 25, 300, 6);
        line->SetColor(QColor(64, 133, 8));
        QImage empty = text->grab().toImage();
        QPoint start = text->LineStart();
        QCOMPARE(start.x(), 3); // an empty caption: the line alone, 3 pixels in
        // One pixel into the line has its colour, and pixel 1, left of the start at 3, must not
        // have it.
        QCOMPARE(empty.pixelColor(start.x() + 1, start.y()), QColor(121, 188, 21));
        QVERIFY(empty.pixelColor(1, start.y()) != QColor(121, 188, 21));
        text->SetText(L"Disclaimer");
        // With a caption the line starts behind the text, so its start moves right by more than 20
        // pixels and the line keeps its colour there.
        QVERIFY(text->LineStart().x() > 3 + 20);
        QImage captioned = text->grab().toImage();
        QCOMPARE(captioned.pixelColor(text->LineStart().x() + 5, text->LineStart().y()),
                 QColor(121, 188, 21));
        QImage bar = line->grab().toImage();
        for (QPoint p : {QPoint(0, 0), QPoint(150, 3), QPoint(299, 5)})
            QCOMPARE(bar.pixelColor(p), QColor(64, 133, 8)); // outline and fill alike
    }

    void theBannerKeepsItsRightEdgeAndRepeatsItsFirstColumn() {
        QPixmap picture(40, 10);
        picture.fill(Qt::blue);
        {
            // The painter lives in a block of its own, so that it has finished with the pixmap
            // before the banner copies it. The blocks below do the same before the pixels are
            // read.
            QPainter p(&picture);
            p.fillRect(0, 0, 1, 10, Qt::red); // the column that is repeated
        }
        CBitmapMMC banner(picture);
        QImage wide(100, 20, QImage::Format_RGB32);
        wide.fill(Qt::white);
        {
            QPainter p(&wide);
            // The picture is 40 wide and the area 100, so it starts at 60 to end at the right
            // edge. Its red first column fills 0 to 59, and its blue part begins at 61.
            banner.DrawAligned(p, 1, wide.rect());
        }
        QCOMPARE(wide.pixelColor(0, 5), QColor(Qt::red));
        QCOMPARE(wide.pixelColor(59, 5), QColor(Qt::red));
        QCOMPARE(wide.pixelColor(61, 5), QColor(Qt::blue));
        QCOMPARE(wide.pixelColor(99, 5), QColor(Qt::blue));
        QCOMPARE(wide.pixelColor(50, 15), QColor(Qt::white)); // only the picture's height
        QImage narrow(30, 10, QImage::Format_RGB32);
        narrow.fill(Qt::white);
        {
            QPainter p(&narrow);
            // 30 - 40 = -10, so the area's first pixel shows the picture's column 10, which is
            // blue; the red column falls outside.
            banner.DrawAligned(p, 1, narrow.rect()); // wider than the area: starts left of it
        }
        QCOMPARE(narrow.pixelColor(0, 5), QColor(Qt::blue));
        CBitmapMMC flat;
        // With the same colour at both ends the gradient must be flat, so two opposite corners are
        // enough to check the size and the fill.
        flat.CreateGradient(QSize(20, 30), QColor(10, 20, 30), QColor(10, 20, 30));
        QImage f = flat.Pixmap().toImage();
        QCOMPARE(f.pixelColor(0, 0), QColor(10, 20, 30));
        QCOMPARE(f.pixelColor(19, 29), QColor(10, 20, 30));
    }

    void theAboutBoxIsAModalDialogWithTheInstallationsTexts() {
        Console c;
        ScriptedModals modals;
        QString title;
        // The title is read while the dialog is open; the returned IDOK then ends it, so AboutBox
        // comes back without a user.
        modals.script = [&](QDialog& dialog) {
            title = dialog.windowTitle();
            return IDOK;
        };
        c.control->AboutBox();
        QCOMPARE(modals.runs, 1);
        QCOMPARE(title, QString("About ConsolePanel"));
    }

    void aNewFilterBarHasOneRowOnTheDateColumn() {
        OwnerPage page;
        ConsoleControl::CFindFilterWnd bar;
        // The last number is the index of the date column among the titles. That column gets the
        // date picker and four comparisons; a column such as Sender gets an edit and Mask alone.
        bar.Create(page.frame, {{L"Date", L"Virus", L"Sender"}, 0});
        page.show();
        QCOMPARE(bar.GetConditionCount(), 1);
        // The bar starts 20 below the top of the frame and is 50 narrower than its 600. One row
        // makes it 30 high.
        QCOMPARE(bar.geometry(), QRect(0, 20, 550, 30));
        QCOMPARE(bar.ColumnCombo(0)->currentIndex(), 0);
        QComboBox* comparisons = bar.ComparisonCombo(0);
        QCOMPARE(comparisons->count(), 4);
        QCOMPARE(comparisons->itemText(0), QString("Equal"));
        QCOMPARE(comparisons->itemText(3), QString("Mask"));
        QCOMPARE(comparisons->currentIndex(), 0);
        QVERIFY(bar.DatePicker(0)->isVisible());
        QVERIFY(!bar.ValueEdit(0)->isVisible());
        QVERIFY(bar.MinusButton(0) == nullptr);
        // Another column: only "Mask", with the edit; the edit's first line is the value.
        bar.ColumnCombo(0)->setCurrentIndex(2);
        // Qt emits activated only for a choice made by the user and not for setCurrentIndex, so
        // the test sends the signal itself.
        emit bar.ColumnCombo(0)->activated(2);
        QCOMPARE(comparisons->count(), 1);
        QVERIFY(bar.ValueEdit(0)->isVisible());
        QVERIFY(page.apply->isEnabled());
        static_cast<QPlainTextEdit*>(bar.ValueEdit(0))->setPlainText("*@example.com\nsecond line");
        ConsoleControl::FilterCondition condition = bar.GetCondition(0);
        QCOMPARE(condition.column, 2);
        // The number is the place in the column's own list of comparisons: Mask is 0 here but 3
        // for the date column, so it has a meaning only together with the column.
        QCOMPARE(condition.comparison, 0);
        QCOMPARE(Q(condition.value), QString("*@example.com"));
    }

    void aDateConditionReadsBackAsTheInstantItShows() {
        OwnerPage page;
        ConsoleControl::CFindFilterWnd bar;
        bar.Create(page.frame, {{L"Date", L"Virus"}, 0});
        static_cast<QDateEdit*>(bar.DatePicker(0))->setDate(QDate(2008, 1, 1));
        ConsoleControl::FilterCondition condition = bar.GetCondition(0);
        // The blank after the date shows that a time follows; the time itself is left open. The
        // comparisons below then prove that the text can be read back as a date between the two
        // neighbours: 2 for later than 2007, 1 for the day before being earlier.
        QVERIFY(Q(condition.value).startsWith("1/1/2008 "));
        QCOMPARE(CompareDateValues(condition.value, L"1/1/2007"), 2);
        QCOMPARE(CompareDateValues(L"12/31/2007", condition.value), 1);
    }

    void plusInsertsARowBelowItsOwnAndMinusClosesTheGap() {
        OwnerPage page;
        ConsoleControl::CFindFilterWnd bar;
        bar.Create(page.frame, {{L"Date", L"Virus"}, 0});
        page.show();
        QTest::mouseClick(bar.PlusButton(0), Qt::LeftButton);
        QTest::mouseClick(bar.PlusButton(1), Qt::LeftButton);
        QCOMPARE(bar.GetConditionCount(), 3);
        // The button of the third row is kept as a pointer, so the test can follow that row when
        // others are added above it or removed.
        QWidget* last = bar.PlusButton(2);
        // The new row goes in at index 2, directly below the row that was clicked, and the former
        // row 2 becomes row 3. Rows are 25 apart from 0, so they sit at 50 and 75.
        QTest::mouseClick(bar.PlusButton(1), Qt::LeftButton); // the middle row
        QCOMPARE(bar.GetConditionCount(), 4);
        QCOMPARE(bar.RowTop(2), 50);
        QCOMPARE(bar.PlusButton(3), last);
        QCOMPARE(bar.RowTop(3), 75);
        QCOMPARE(last->y(), 75);
        QCOMPARE(page.resized, (std::vector<int>{25, 25, 25}));
        // Removes the row just inserted. The kept row takes index 2 again and moves up from 75 to
        // 50, and the page is told -25, so it can give back the space.
        QTest::mouseClick(bar.MinusButton(2), Qt::LeftButton);
        QCOMPARE(bar.GetConditionCount(), 3);
        QCOMPARE(bar.PlusButton(2), last);
        QCOMPARE(last->y(), 50);
        QCOMPARE(page.resized.back(), -25);
        QVERIFY(page.apply->isEnabled());
    }
};

// The same control in a real X window: mouse and keyboard go through the display.
class SmokeTests : public QObject {
    Q_OBJECT
private slots:
    void theControlWorksInARealWindow() {
        // The other platforms have no real display, so the test runs only on X and is skipped
        // elsewhere.
        if (QGuiApplication::platformName() != "xcb")
            QSKIP("needs an X display");
        Console c;
        c.server->SetDword(kDefaultDisclaimer, L"Enabled", 1);
        // Input is sent only once the window is really on the display; before that, clicks would
        // be lost.
        QVERIFY(QTest::qWaitForWindowExposed(c.control.get()));
        c.Show(NodeKind::Disclaimers);
        auto* page = c.ActivePage<CPP_Disclaimers>();
        QVERIFY(page);
        auto* plain = page->Item<QPlainTextEdit>(253);
        // The viewport is the part of the edit that takes the mouse, so the click goes there,
        // while the keys go to the edit itself.
        QTest::mouseClick(plain->viewport(), Qt::LeftButton);
        QTest::keyClicks(plain, "seen on a display");
        // Events pass through the display and arrive later, so the checks here wait for the result
        // instead of reading it once.
        QTRY_VERIFY(page->Item<QPushButton>(2053)->isEnabled());
        QTest::mouseClick(page->Item<QPushButton>(2053), Qt::LeftButton);
        QTRY_COMPARE(Q(c.server->GetText(kDefaultDisclaimer, L"Text")), QString("seen on a display"));

        c.Switch(NodeKind::Settings);
        CPSheetMain* sheet = c.Sheet();
        CLBTabCtrl* tabs = sheet->GetLBTabCtrl();
        // Clicks the third tab in the middle, so the page changes through real mouse input and not
        // through a call.
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(2).center());
        QTRY_COMPARE(sheet->GetActiveIndex(), 2);
        QImage shot = c.control->grab().toImage();
        // The pixel just below the banner belongs to the top of the tab row, which must be black
        // in the grabbed picture.
        QCOMPARE(shot.pixelColor(5, c.control->BannerHeight() + 1), QColor(Qt::black));
    }
};

// Each class with tests needs its line here in order to run. The moc output is included after them
// because the Q_OBJECT classes are defined in this source file and not in a header.
STRATA_QTEST(ControlTests)
STRATA_QTEST(SheetTests)
STRATA_QTEST(DisclaimerTests)
STRATA_QTEST(SmokeTests)
STRATA_QTEST(WidgetTests)
STRATA_QTEST(SharedControlTests)

#include "ConsolePanelUiTests.moc"
