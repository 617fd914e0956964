// The server's settings pages and the event-log page in the console control against
// the fake server: what each page loads and writes, the account check before the
// service account is stored, passwords that never come back from the server, and that
// a failed load never lets stale values reach the server.
#include "exchange/ConsolePanel/ConsolePanelCtrl.h"
#include "exchange/ConsolePanel/DlgMacro.h"
#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/PP_Banner.h"
#include "exchange/ConsolePanel/PP_CuredMails.h"
#include "exchange/ConsolePanel/PP_EventLog.h"
#include "exchange/ConsolePanel/PP_NotificationProtocol.h"
#include "exchange/ConsolePanel/PP_Profiles.h"
#include "exchange/ConsolePanel/PP_ServiceAccount.h"
#include "exchange/ConsolePanel/PSheetMMC.h"
#include "exchange/ConsolePanel/tests/PanelConsole.h"

#include "platform/base/Text.h"
#include "testsupport/QtTestMain.h"
#include "testsupport/TestMachine.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <fstream>
#include <cwctype>
#include <memory>

using namespace paneltest;

namespace {

// The service account's key, used to seed and read back the user and password. The page itself
// asks for the user relative to kSuite, as ServiceAccount\User.
const std::wstring kAccount = kSuite + L"\\ServiceAccount";

// Full key of one event's settings in one profile: EventKey(L"Night", L"Spam") ends in
// \Profiles\Night\EventLog\Spam. The Enabled and EventTemplate values lie directly below it.
std::wstring EventKey(const std::wstring& profile, const std::wstring& event) {
    return kRoot + L"\\Profiles\\" + profile + L"\\EventLog\\" + event;
}

// Row order of the page: event, check box, template edit, macro button.
struct EventRow {
    const wchar_t* event;
    int check, edit, add;
};
// The order of the rows matters. The expected GetSettings call lists the events in this order, and
// the macro test picks rows by index, so index 2 must stay Spam and index 5 BadObject.
const EventRow kEventRows[] = {
    {L"Cured", 203, 201, 202},     {L"Infected", 209, 204, 205},          {L"Spam", 215, 213, 214},
    {L"Filtered", 1015, 248, 305}, {L"SuspiciousObject", 1016, 249, 306}, {L"BadObject", 1017, 250, 307},
};

// Takes the base page type, so the event-log, account, mail and protocol tests can share it.
// Whether this button is enabled is how those tests tell that a page holds changes it is willing
// to store.
QPushButton* SaveButton(CPPageMMC* page) {
    return page->Item<QPushButton>(2053);
}

} // namespace

class EventLogTests : public QObject {
    Q_OBJECT
private slots:
    // Seeds one event that is on and another that merely has a template. Only Infected's edit and
    // macro button may be usable, yet Spam's text must still be shown although its row is off.
    void eachRowShowsItsEventsValuesAndOnlyTickedRowsCanBeEdited() {
        Console c;
        c.server->SetDword(EventKey(L"Default", L"Infected"), L"Enabled", 1);
        c.server->SetText(EventKey(L"Default", L"Infected"), L"EventTemplate",
                          L"not cured: %MessageSubject%");
        c.server->SetText(EventKey(L"Default", L"Spam"), L"EventTemplate", L"kept while off");
        c.Show(NodeKind::EventLog);
        auto* page = c.ActivePage<CPP_EventLog>();
        QVERIFY(page);
        QVERIFY(c.boxes.Shown().empty());
        for (const EventRow& row : kEventRows) {
            // Wrapping the name in a wstring makes this a comparison of text; two bare wchar_t
            // pointers would be compared by address.
            bool on = std::wstring(row.event) == L"Infected";
            QCOMPARE(page->Item<QCheckBox>(row.check)->isChecked(), on);
            QCOMPARE(page->Item<QPlainTextEdit>(row.edit)->isEnabled(), on);
            QCOMPARE(page->Item<QPushButton>(row.add)->isEnabled(), on);
            QCOMPARE(page->Item<QCheckBox>(row.check)->text(), Q(Text(L"PP_EventLog", L"On")));
        }
        QCOMPARE(page->Item<QPlainTextEdit>(204)->toPlainText(), QString("not cured: %MessageSubject%"));
        QCOMPARE(page->Item<QPlainTextEdit>(213)->toPlainText(), QString("kept while off"));
        // Filling the controls from the server must not count as an edit, so Save stays off right
        // after a load.
        QVERIFY(!SaveButton(page)->isEnabled());
        // Builds the expected name list with the leaf as the outer loop: the six Enabled names
        // come first, from EventLog\Cured\Enabled to EventLog\BadObject\Enabled, then the six
        // EventTemplate names in the same row order. A page that asked event by event would fail
        // the comparison.
        std::wstring names;
        for (const wchar_t* leaf : {L"Enabled", L"EventTemplate"})
            for (const EventRow& row : kEventRows)
                names +=
                    (names.empty() ? L"" : L",") + std::wstring(L"EventLog\\") + row.event + L"\\" + leaf;
        // The profile is named after the root with a '$' between them, and one call fetches all
        // twelve values.
        QCOMPARE(Q(c.server->CallsOf(L"GetSettings").front()),
                 Q(L"GetSettings " + kRoot + L"$Default " + names));
    }

    // Shows a profile with nothing stored of its own, edits a single row and saves. The write must
    // cover the untouched rows too and must land in Night, leaving Default as it was.
    void saveWritesAllTwelveValuesToTheShownProfile() {
        Console c;
        c.Show(NodeKind::EventLog, L"Night");
        auto* page = c.ActivePage<CPP_EventLog>();
        // Ticking and unticking the same box must switch Save on and off again: the page compares
        // with the loaded values and does not merely remember that something was clicked.
        page->Item<QCheckBox>(215)->click();
        QVERIFY(page->Item<QPlainTextEdit>(213)->isEnabled());
        QVERIFY(SaveButton(page)->isEnabled());
        page->Item<QCheckBox>(215)->click();
        QVERIFY(!SaveButton(page)->isEnabled());
        page->Item<QCheckBox>(1017)->click();
        // The edit holds a bare newline, while the server must receive "\r\n". The comparison
        // below therefore expects "bad one\r\nsecond line".
        page->Item<QPlainTextEdit>(250)->setPlainText("bad one\nsecond line");
        SaveButton(page)->click();
        QVERIFY(c.boxes.Shown().empty());
        QVERIFY(!SaveButton(page)->isEnabled());
        QCOMPARE(c.server->GetDword(EventKey(L"Night", L"BadObject"), L"Enabled"), DWORD(1));
        QCOMPARE(Q(c.server->GetText(EventKey(L"Night", L"BadObject"), L"EventTemplate")),
                 QString("bad one\r\nsecond line"));
        // The rows left alone are written as they were loaded (the Default profile's).
        for (const EventRow& row : kEventRows) {
            if (std::wstring(row.event) == L"BadObject")
                continue;
            QCOMPARE(c.server->GetDword(EventKey(L"Night", row.event), L"Enabled"), DWORD(0));
            QCOMPARE(Q(c.server->GetText(EventKey(L"Night", row.event), L"EventTemplate")),
                     Q(c.server->GetText(EventKey(L"Default", row.event), L"EventTemplate")));
        }
        // The page was filled from Default's values, so this guards against the save going back to
        // the profile they came from.
        QCOMPARE(c.server->GetDword(EventKey(L"Default", L"BadObject"), L"Enabled"), DWORD(0));
    }

    // The row column is an index into kEventRows. The macro numbers name texts in the given
    // section: 4 in the spam row stands for the text Macro4 of Dialog_Macro_Filter. Their order is
    // the order in which the picker must list them.
    void theMacroButtonOffersTheRowsMacrosAndInsertsTheChosenOne_data() {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("section");
        QTest::addColumn<QList<int>>("macros");
        QTest::newRow("cured") << 0 << "Dialog_Macro" << QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 9};
        QTest::newRow("spam") << 2 << "Dialog_Macro_Filter" << QList<int>{4, 5, 6, 7, 9};
        QTest::newRow("filtered") << 3 << "Dialog_Macro_Filter" << QList<int>{1, 2, 3, 4, 5, 7, 9, 10};
        QTest::newRow("bad object") << 5 << "Dialog_Macro" << QList<int>{1, 2, 3, 4, 5, 6, 7, 9};
    }
    // Opens the macro picker from one row, records what it offers and picks the last entry. The
    // expected names are built from the same text resources, so the test holds in whatever
    // language those texts are.
    void theMacroButtonOffersTheRowsMacrosAndInsertsTheChosenOne() {
        QFETCH(int, row);
        QFETCH(QString, section);
        QFETCH(QList<int>, macros);
        Console c;
        const EventRow& r = kEventRows[row];
        // The row has to be on, since an unticked row's macro button is disabled and a click on it
        // would do nothing. The template is stored empty so that the edit afterwards contains the
        // inserted macro alone.
        c.server->SetDword(EventKey(L"Default", r.event), L"Enabled", 1);
        c.server->SetText(EventKey(L"Default", r.event), L"EventTemplate", L"");
        c.Show(NodeKind::EventLog);
        auto* page = c.ActivePage<CPP_EventLog>();
        QStringList offered;
        // The script must be in place before the macro button is clicked, because the modal dialog
        // runs inside that click. The cast is unchecked and relies on the page opening a CDlgMacro
        // here.
        c.modals.script = [&](QDialog& dialog) {
            auto& picker = static_cast<CDlgMacro&>(dialog);
            auto* list = picker.Item<QTreeWidget>(229);
            for (int i = 0; i < list->topLevelItemCount(); ++i)
                offered << list->topLevelItem(i)->text(0);
            // Choosing the last entry, not the first, shows that the selection counts;
            // expected.back() is compared with the edit further down.
            list->setCurrentItem(list->topLevelItem(list->topLevelItemCount() - 1));
            // The click on control 1 makes the choice. The macro has to be inserted even though
            // the script itself ends with IDCANCEL.
            QTest::mouseClick(picker.Item<QPushButton>(1), Qt::LeftButton);
            return IDCANCEL;
        };
        page->Item<QPushButton>(r.add)->click();
        QCOMPARE(c.modals.runs, 1);
        QStringList expected;
        for (int m : macros) {
            std::wstring value =
                Text(section.toStdWString().c_str(), (L"Macro" + std::to_wstring(m)).c_str());
            // A macro text carries its name before a '#': "%Name%#explanation" yields "%Name%".
            // Without a '#', find returns npos and substr keeps the whole text.
            expected << Q(value.substr(0, value.find(L'#')));
        }
        QCOMPARE(offered, expected);
        QCOMPARE(page->Item<QPlainTextEdit>(r.edit)->toPlainText(), expected.back());
        QVERIFY(SaveButton(page)->isEnabled());
    }

    // Loads one profile well, then makes the load of the next one fail. Day's values must vanish
    // from the page, since a save would otherwise write them into Night.
    void aFailedLoadEmptiesThePageAndNothingCanBeSaved() {
        Console c;
        c.server->SetDword(EventKey(L"Day", L"Cured"), L"Enabled", 1);
        c.server->SetText(EventKey(L"Day", L"Cured"), L"EventTemplate", L"day only");
        c.Show(NodeKind::EventLog, L"Day");
        // Armed only after Day has loaded, so that there are old values on the page for the failed
        // load to clear.
        c.server->FailMethod(L"GetSettings", E_INVALIDARG);
        c.Switch(NodeKind::EventLog, L"Night");
        auto* page = c.ActivePage<CPP_EventLog>();
        QCOMPARE(c.boxes.Shown().size(), size_t(1));
        // The box begins with the page's own wording, then a line break and the error code;
        // 0x80070057 is E_INVALIDARG in hexadecimal.
        QVERIFY(Q(c.boxes.Shown()[0].text).startsWith("Fill data crush function\r\n0x80070057"));
        QCOMPARE(page->Item<QPlainTextEdit>(201)->toPlainText(), QString());
        QVERIFY(!page->Item<QCheckBox>(203)->isChecked());
        // Edits made after a failed load must not bring Save to life, because the page has no
        // loaded values to compare them with or to fill the other rows from.
        page->Item<QCheckBox>(203)->click();
        page->Item<QPlainTextEdit>(201)->setPlainText("typed");
        QVERIFY(!SaveButton(page)->isEnabled());
        // Leaving the page is the other way for typed text to reach the server. Neither a
        // SetSettings call nor a value under Night may come of it.
        c.Switch(NodeKind::EventLog, L"Day");
        QVERIFY(c.server->CallsOf(L"SetSettings").empty());
        QVERIFY(!c.server->HasValue(EventKey(L"Night", L"Cured"), L"EventTemplate"));
    }

    // A save the server refuses must not be taken for a success: the box shows the code, Save
    // stays on so that the user can try again, and the stored value is still 0.
    void aRefusedSaveKeepsTheChangesAndSaveOn() {
        Console c;
        c.Show(NodeKind::EventLog);
        auto* page = c.ActivePage<CPP_EventLog>();
        page->Item<QCheckBox>(203)->click();
        // The failure is set after the load and the click, so that the save is the call that meets
        // it.
        c.server->FailMethod(L"SetSettings", E_ACCESSDENIED);
        SaveButton(page)->click();
        QCOMPARE(c.boxes.Shown().size(), size_t(1));
        QVERIFY(Q(c.boxes.Shown()[0].text).contains("0x80070005"));
        QVERIFY(SaveButton(page)->isEnabled());
        QCOMPARE(c.server->GetDword(EventKey(L"Default", L"Cured"), L"Enabled"), DWORD(0));
    }
};

// Covers the account page, which is the second tab of the settings sheet; hence kTab is passed to
// Show. The user name and the password travel by different server calls, and a save first asks the
// server to check the account, so the tests follow the three call names separately.
class ServiceAccountTests : public QObject {
    Q_OBJECT
    static CPP_ServiceAccount* Page(Console& c) { return c.ActivePage<CPP_ServiceAccount>(); }
    static QLineEdit* User(CPP_ServiceAccount* p) { return p->Item<QLineEdit>(1147); }
    static QLineEdit* Password(CPP_ServiceAccount* p) { return p->Item<QLineEdit>(1149); }
    static constexpr int kTab = 1;

private slots:
    // The stored password must leave no trace in the field. An empty edit with a placeholder text
    // tells the user that one exists, and that leaving the field blank keeps it.
    void aStoredPasswordIsNeverShownAndTheFieldSaysUnchanged() {
        Console c;
        c.server->SetText(kAccount, L"User", L"svc@corp.test");
        c.server->SetText(kAccount, L"Password", L"Stored-secret");
        c.Show(NodeKind::Settings, L"Default", kTab);
        CPP_ServiceAccount* page = Page(c);
        QVERIFY(page);
        QVERIFY(c.boxes.Shown().empty());
        QCOMPARE(User(page)->text(), QString("svc@corp.test"));
        QCOMPARE(Password(page)->text(), QString());
        QCOMPARE(Password(page)->echoMode(), QLineEdit::Password);
        QCOMPARE(Password(page)->placeholderText(), Q(Text(L"PP_ServiceAccount", L"PasswordUnchanged")));
        QVERIFY(!SaveButton(page)->isEnabled());
        // The ordinary read asks for the user alone; the password is left to the protected read
        // below. The last call of each kind is taken, because other pages of the sheet load from
        // the server as well.
        QCOMPARE(Q(c.server->CallsOf(L"GetSettings").back()),
                 Q(L"GetSettings " + kSuite + L" ServiceAccount\\User"));
        QCOMPARE(Q(c.server->CallsOf(L"GetProtectedSettings").back()), Q(L"GetProtectedSettings " + kSuite));
    }

    // The counterpart of the test above: with no password stored the placeholder must stay empty,
    // or the user would believe that one is set.
    void anUnsetPasswordLeavesTheFieldUnmarked() {
        Console c;
        c.Show(NodeKind::Settings, L"Default", kTab);
        QCOMPARE(Password(Page(c))->placeholderText(), QString());
        QCOMPARE(User(Page(c))->text(), QString());
    }

    void saveStoresOnlyWhatTheAccountCheckAccepted_data() {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("acceptedUser");
        QTest::addColumn<QString>("acceptedPassword");
        QTest::addColumn<QString>("storedUser");
        QTest::addColumn<QString>("storedPassword");
        QTest::addColumn<bool>("refused");
        QTest::newRow("new account and password") << "new@corp.test"
                                                  << "N3w-pass"
                                                  << "new@corp.test"
                                                  << "N3w-pass"
                                                  << "new@corp.test"
                                                  << "N3w-pass" << false;
        QTest::newRow("new password only") << "svc@corp.test"
                                           << "N3w-pass"
                                           << "svc@corp.test"
                                           << "N3w-pass"
                                           << "svc@corp.test"
                                           << "N3w-pass" << false;
        // The typed "typo" differs from the accepted "N3w-pass", so the check refuses it and
        // Old-secret has to survive.
        QTest::newRow("wrong password") << "svc@corp.test"
                                        << "typo"
                                        << "svc@corp.test"
                                        << "N3w-pass"
                                        << "svc@corp.test"
                                        << "Old-secret" << true;
        // The old password belongs to the old account, so a new name with an empty password is
        // checked as typed and refused; the name must not be stored on its own.
        QTest::newRow("new account without its password") << "new@corp.test"
                                                          << ""
                                                          << "new@corp.test"
                                                          << "N3w-pass"
                                                          << "svc@corp.test"
                                                          << "Old-secret" << true;
        // A server that checks nothing (an edge server) accepts the name alone; the stored
        // password stays, since none was typed.
        QTest::newRow("accepted without a password") << "edge@corp.test"
                                                     << ""
                                                     << "edge@corp.test"
                                                     << ""
                                                     << "edge@corp.test"
                                                     << "Old-secret" << false;
    }
    // Types an account, saves, and compares the result with the row. The account check has to come
    // before any write, which is why a refused row demands that no SetSettings call was logged at
    // all.
    void saveStoresOnlyWhatTheAccountCheckAccepted() {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, acceptedUser);
        QFETCH(QString, acceptedPassword);
        QFETCH(QString, storedUser);
        QFETCH(QString, storedPassword);
        QFETCH(bool, refused);
        Console c;
        c.server->SetText(kAccount, L"User", L"svc@corp.test");
        c.server->SetText(kAccount, L"Password", L"Old-secret");
        c.server->AcceptAccount(acceptedUser.toStdWString(), acceptedPassword.toStdWString());
        c.Show(NodeKind::Settings, L"Default", kTab);
        CPP_ServiceAccount* page = Page(c);
        Type(User(page), user);
        Type(Password(page), password);
        // Save is demanded only for rows that type a password; for rows with an empty one this
        // line accepts either state.
        QVERIFY(SaveButton(page)->isEnabled() || password.isEmpty());
        SaveButton(page)->click();
        // The log entry consists of the call and the user name, without the password that was
        // checked.
        QCOMPARE(Q(c.server->CallsOf(L"CheckAccountExistence").back()), "CheckAccountExistence " + user);
        QCOMPARE(Q(c.server->GetText(kAccount, L"User")), storedUser);
        QCOMPARE(Q(c.server->GetText(kAccount, L"Password")), storedPassword);
        // The condition becomes 1 or 0 as a size_t: one protected write for an accepted account
        // with a typed password, none for "accepted without a password". An empty field must never
        // overwrite the stored password.
        QCOMPARE(c.server->CallsOf(L"SetProtectedSettings").size(), size_t(!refused && !password.isEmpty()));
        QCOMPARE(c.boxes.Shown().size(), size_t(refused));
        if (refused) {
            QCOMPARE(Q(c.boxes.Shown()[0].text), Q(Text(L"PP_ServiceAccount", L"BadPasswordOrName")));
            QVERIFY(c.server->CallsOf(L"SetSettings").empty());
        }
        // After an accepted save the page has no changes left; after a refusal they are kept, with
        // Save on.
        QCOMPARE(SaveButton(page)->isEnabled(), refused);
        // No call carries the password in its log.
        for (const std::wstring& call : c.server->Calls())
            QVERIFY2(password.isEmpty() || !Q(call).contains(password), qPrintable(Q(call)));
    }

    // Separates a check that could not be made from an account that was found wrong. The account
    // here would be accepted, so the failing call alone must stop the save, and the box must carry
    // its code, 0x80070005 for E_ACCESSDENIED.
    void aFailedCheckIsReportedWithTheServersCodeAndStoresNothing() {
        Console c;
        c.server->SetText(kAccount, L"User", L"svc@corp.test");
        c.server->AcceptAccount(L"new@corp.test", L"N3w-pass");
        c.Show(NodeKind::Settings, L"Default", kTab);
        CPP_ServiceAccount* page = Page(c);
        Type(User(page), "new@corp.test");
        Type(Password(page), "N3w-pass");
        c.server->FailMethod(L"CheckAccountExistence", E_ACCESSDENIED);
        SaveButton(page)->click();
        QCOMPARE(c.boxes.Shown().size(), size_t(1));
        QVERIFY(Q(c.boxes.Shown()[0].text).contains("0x80070005"));
        QCOMPARE(Q(c.server->GetText(kAccount, L"User")), QString("svc@corp.test"));
        // No password was seeded in this test, so the mere presence of a value would prove that
        // something was written.
        QVERIFY(!c.server->HasValue(kAccount, L"Password"));
        QVERIFY(SaveButton(page)->isEnabled());
    }

    // Only the protected read fails, while the user name could be read. The page must treat the
    // load as failed as a whole: an empty name and nothing to save.
    void aFailedLoadLeavesNothingToSave() {
        Console c;
        c.server->SetText(kAccount, L"User", L"svc@corp.test");
        c.server->FailMethod(L"GetProtectedSettings", E_ACCESSDENIED);
        c.Show(NodeKind::Settings, L"Default", kTab);
        CPP_ServiceAccount* page = Page(c);
        // The sender page of the same sheet reads a password too and reports its own failure.
        QVERIFY(!c.boxes.Shown().empty());
        // The box shown last is taken as this page's, since the other page's report may stand
        // before it.
        QVERIFY(Q(c.boxes.Shown().back().text).contains("0x80070005"));
        QCOMPARE(User(page)->text(), QString());
        Type(User(page), "other@corp.test");
        QVERIFY(!SaveButton(page)->isEnabled());
        c.server->ClearFailures();
        // Switching to the same node again makes the page load afresh. The page pointer from
        // before is used afterwards, so the test also relies on the page object surviving the
        // switch.
        c.Switch(NodeKind::Settings, L"Default");
        QCOMPARE(User(page)->text(), QString("svc@corp.test"));
    }
};

// Covers the page class behind the mail notification nodes. A sheet holds it three times, for
// administrator, sender and receiver, and the node decides the event; together the two choose the
// key the page works on. Note that the NotCuredMails node uses the event name Infected.
class MailNotificationTests : public QObject {
    Q_OBJECT
    static CPP_CuredMails* Page(Console& c) { return c.ActivePage<CPP_CuredMails>(); }
    static QCheckBox* Box(CPP_CuredMails* p) { return p->Item<QCheckBox>(376); }
    static QLineEdit* Subject(CPP_CuredMails* p) { return p->Item<QLineEdit>(269); }
    static QPlainTextEdit* Body(CPP_CuredMails* p) { return p->Item<QPlainTextEdit>(252); }
    static QLineEdit* Recipients(CPP_CuredMails* p) { return p->Item<QLineEdit>(251); }
    // Key(L"Night", L"Spam", L"Admin") ends in \Profiles\Night\Notifications\Spam\Admin. The
    // page's four values, Enabled, Body, Recipients and Subject, lie directly below it.
    static std::wstring Key(const wchar_t* profile, const wchar_t* event, const wchar_t* kind) {
        return kRoot + L"\\Profiles\\" + profile + L"\\Notifications\\" + event + L"\\" + kind;
    }

private slots:
    // For sender and receiver the shownRecipients column holds the name of a text, which the test
    // looks up before it compares; for the administrator it is the address itself.
    void eachRecipientPageReadsAndWritesItsOwnFourSettings_data() {
        QTest::addColumn<int>("tab");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("shownRecipients");
        QTest::addColumn<bool>("recipientsEditable");
        QTest::newRow("admin") << 0 << "Admin"
                               << "admin@corp.test" << true;
        QTest::newRow("sender") << 1 << "Sender"
                                << "RecipientsNameOfSender" << false;
        QTest::newRow("receiver") << 2 << "Receiver"
                                  << "RecipientsNameOfReceiver" << false;
    }
    // Seeds one recipient kind in Default, shows Night, and follows the values onto the page and
    // back to the server. It also makes sure that the three pages of the sheet stay out of each
    // other's keys.
    void eachRecipientPageReadsAndWritesItsOwnFourSettings() {
        QFETCH(int, tab);
        QFETCH(QString, kind);
        QFETCH(QString, shownRecipients);
        QFETCH(bool, recipientsEditable);
        Console c;
        // Sender and Receiver show the display text of their kind.
        if (tab)
            shownRecipients = Q(Text(L"PP_Mails_Common", shownRecipients.toStdWString().c_str()));
        std::wstring k = kind.toStdWString();
        std::wstring key = Key(L"Default", L"Spam", k.c_str());
        c.server->SetDword(key, L"Enabled", 1);
        // An address is stored whatever the kind. Only the administrator page may show it, since
        // the other two replace it with a fixed text in a disabled edit.
        c.server->SetText(key, L"Recipients", L"admin@corp.test");
        c.server->SetText(key, L"Subject", L"Spam for %MessageSubject%");
        c.Show(NodeKind::NotificationSpam, L"Night", tab);
        CPP_CuredMails* page = Page(c);
        QVERIFY(page);
        QVERIFY(c.boxes.Shown().empty());
        QVERIFY(Box(page)->isChecked());
        QCOMPARE(Subject(page)->text(), QString("Spam for %MessageSubject%"));
        QCOMPARE(Recipients(page)->text(), shownRecipients);
        QCOMPARE(Recipients(page)->isEnabled(), recipientsEditable);
        QVERIFY(Subject(page)->isEnabled() && Body(page)->isEnabled());
        std::wstring prefix = L"Notifications\\Spam\\" + k + L"\\";
        // The names must come in this order, Enabled, Body, Recipients, Subject, and carry the
        // event and the kind, as in Notifications\Spam\Admin\Body. The last call is taken because
        // the sheet's other pages may have loaded too.
        QCOMPARE(Q(c.server->CallsOf(L"GetSettings").back()),
                 Q(L"GetSettings " + kRoot + L"$Night " + prefix + L"Enabled," + prefix + L"Body," + prefix +
                   L"Recipients," + prefix + L"Subject"));
        // A change to the body alone switches Save on, yet all four values must be found under
        // Night afterwards.
        Body(page)->setPlainText("line one\nline two");
        QVERIFY(SaveButton(page)->isEnabled());
        SaveButton(page)->click();
        QVERIFY(!SaveButton(page)->isEnabled());
        std::wstring night = Key(L"Night", L"Spam", k.c_str());
        QCOMPARE(c.server->GetDword(night, L"Enabled"), DWORD(1));
        QCOMPARE(Q(c.server->GetText(night, L"Body")), QString("line one\r\nline two"));
        // What the edit shows is what gets stored, so for sender and receiver it is the display
        // text that goes to the server and not the seeded address.
        QCOMPARE(Q(c.server->GetText(night, L"Recipients")), shownRecipients);
        QCOMPARE(Q(c.server->GetText(night, L"Subject")), QString("Spam for %MessageSubject%"));
        // The other two recipient kinds were neither read nor written.
        QCOMPARE(c.server->CallsOf(L"SetSettings").size(), size_t(1));
        // Body is the value to look for because the save above has written it for this kind. Since
        // k is a wstring, the comparison is by text, and the kind under test is skipped.
        for (const wchar_t* other : {L"Admin", L"Sender", L"Receiver"})
            if (other != k)
                QVERIFY(!c.server->HasValue(Key(L"Night", L"Spam", other), L"Body"));
    }

    // A notification that is off still shows its texts but lets nobody edit them. Switching it on
    // and saving must write the recipients unchanged, so being disabled may not cost them.
    void aClearedBoxDisablesTheEditsAndKeepsTheirStoredTexts() {
        Console c;
        c.server->SetText(Key(L"Default", L"Cured", L"Admin"), L"Recipients", L"a@corp.test;b@corp.test");
        c.Show(NodeKind::CuredMails);
        CPP_CuredMails* page = Page(c);
        QVERIFY(!Box(page)->isChecked());
        // The list's type is spelled out because the controls are of different classes and meet
        // only as QWidget pointers.
        for (QWidget* w : std::initializer_list<QWidget*>{Subject(page), Body(page), Recipients(page),
                                                          page->Item<QPushButton>(264)})
            QVERIFY(!w->isEnabled());
        QVERIFY(page->Item<QPushButton>(267)->isHidden());
        // Ticking the box enables the edits and is also the change that Save needs; without it the
        // click on Save below would do nothing.
        Box(page)->click();
        QVERIFY(Recipients(page)->isEnabled());
        SaveButton(page)->click();
        QCOMPARE(Q(c.server->GetText(Key(L"Default", L"Cured", L"Admin"), L"Recipients")),
                 QString("a@corp.test;b@corp.test"));
    }

    // Here the node decides which macros are offered, not a row of the page. Filtered includes
    // macro 6, which the event-log page leaves out for the event of the same name, so the two
    // tables must not be merged.
    void theMacroButtonOffersTheEventsMacros_data() {
        QTest::addColumn<uint>("kind");
        QTest::addColumn<QString>("section");
        QTest::addColumn<QList<int>>("macros");
        QTest::newRow("spam") << uint(NodeKind::NotificationSpam) << "Dialog_Macro_Filter"
                              << QList<int>{4, 5, 6, 7, 9};
        QTest::newRow("filtered") << uint(NodeKind::NotificationFiltered) << "Dialog_Macro_Filter"
                                  << QList<int>{1, 2, 3, 4, 5, 6, 7, 9, 10};
        QTest::newRow("cured") << uint(NodeKind::CuredMails) << "Dialog_Macro"
                               << QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 9};
    }
    // Opens the picker beside the body edit and takes its first entry, where the event-log test
    // takes the last.
    void theMacroButtonOffersTheEventsMacros() {
        QFETCH(uint, kind);
        QFETCH(QString, section);
        QFETCH(QList<int>, macros);
        Console c;
        c.Show(kind);
        CPP_CuredMails* page = Page(c);
        // The box is ticked so that the macro button works, and that change is saved at once. Save
        // being on at the end can then come only from the edits to the body.
        Box(page)->click();
        SaveButton(page)->click();
        QVERIFY(!SaveButton(page)->isEnabled());
        QStringList offered;
        c.modals.script = [&](QDialog& dialog) {
            auto& picker = static_cast<CDlgMacro&>(dialog);
            auto* list = picker.Item<QTreeWidget>(229);
            for (int i = 0; i < list->topLevelItemCount(); ++i)
                offered << list->topLevelItem(i)->text(0);
            list->setCurrentItem(list->topLevelItem(0));
            QTest::mouseClick(picker.Item<QPushButton>(1), Qt::LeftButton);
            return IDCANCEL;
        };
        // Emptied first, so that the body afterwards holds exactly the inserted macro.
        Body(page)->setPlainText("");
        page->Item<QPushButton>(264)->click();
        QStringList expected;
        for (int m : macros) {
            std::wstring value =
                Text(section.toStdWString().c_str(), (L"Macro" + std::to_wstring(m)).c_str());
            expected << Q(value.substr(0, value.find(L'#')));
        }
        QCOMPARE(offered, expected);
        QCOMPARE(Body(page)->toPlainText(), expected.front());
        QVERIFY(SaveButton(page)->isEnabled());
    }

    // Both answers let the user move on. Yes stores the typed subject before leaving, No drops it
    // and returns the page to what the server holds.
    void leavingTheTabAsksAndNoPutsTheSavedValuesBack_data() {
        QTest::addColumn<int>("answer");
        QTest::newRow("yes") << int(IDYES);
        QTest::newRow("no") << int(IDNO);
    }
    // Changes a subject and goes to the second tab without saving. The page and the server must
    // agree afterwards whatever the answer: both hold "typed" after yes and "stored" after no.
    void leavingTheTabAsksAndNoPutsTheSavedValuesBack() {
        QFETCH(int, answer);
        Console c;
        std::wstring admin = Key(L"Default", L"Infected", L"Admin");
        c.server->SetDword(admin, L"Enabled", 1);
        c.server->SetText(admin, L"Subject", L"stored");
        c.Show(NodeKind::NotCuredMails);
        CPP_CuredMails* page = Page(c);
        Type(Subject(page), "typed");
        // The answer has to be queued first, because the question is put while SetActivePage runs.
        c.boxes.Answer(answer);
        c.control->CurrentSheet()->SetActivePage(1);
        QCOMPARE(c.boxes.Shown().size(), size_t(1));
        QCOMPARE(Q(c.boxes.Shown()[0].text), Q(ReadIniText(L"MessageBoxReports", L"KillFocusNode")));
        QCOMPARE(c.ActivePage<CPP_CuredMails>(), c.control->CurrentSheet()->GetPage(1));
        QString expected = answer == IDYES ? "typed" : "stored";
        // The pointer still refers to the page just left, so this reads its edit while another tab
        // is in front.
        QCOMPARE(Subject(page)->text(), expected);
        QCOMPARE(Q(c.server->GetText(admin, L"Subject")), expected);
        QVERIFY(!SaveButton(page)->isEnabled());
        // Going back asks nothing, since neither page holds a change now; the count stays at the
        // single box from before.
        c.control->CurrentSheet()->SetActivePage(0);
        QCOMPARE(c.boxes.Shown().size(), size_t(1));
    }

    // The mail page's form of the failed load: Day's subject must go when Night cannot be read,
    // and what is typed afterwards can neither be saved nor slip out on leaving.
    void aFailedLoadEmptiesThePageAndNothingCanBeSaved() {
        Console c;
        c.server->SetText(Key(L"Day", L"Cured", L"Admin"), L"Subject", L"day only");
        c.Show(NodeKind::CuredMails, L"Day");
        // Confirms that Day really filled the edit; an edit that was empty all along would let the
        // later check pass for the wrong reason.
        QCOMPARE(Subject(Page(c))->text(), QString("day only"));
        c.server->FailMethod(L"GetSettings", E_INVALIDARG);
        c.Switch(NodeKind::CuredMails, L"Night");
        CPP_CuredMails* page = Page(c);
        QCOMPARE(c.boxes.Shown().size(), size_t(1));
        QVERIFY(Q(c.boxes.Shown()[0].text).startsWith("Unable fill data function\r\n0x80070057"));
        QCOMPARE(Subject(page)->text(), QString());
        Box(page)->click();
        Type(Subject(page), "typed");
        QVERIFY(!SaveButton(page)->isEnabled());
        c.Switch(NodeKind::CuredMails, L"Day");
        QVERIFY(c.server->CallsOf(L"SetSettings").empty());
    }
};

// Covers the page that grouping nodes show, a column of icons and captions that link to the child
// nodes. It needs no settings, so the tests look at its widgets and at the calls the console node
// receives.
class OverviewTests : public QObject {
    Q_OBJECT
private slots:
    // The two lists run in parallel: at index 0 of the server row the text "Profiles" belongs to
    // kind 2, so clicking that caption must produce "SelectChildNode 2". A child added to a node
    // needs an entry in both lists at the same position.
    void eachGroupingNodeLinksItsChildrenInOrder_data() {
        QTest::addColumn<uint>("kind");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QList<uint>>("kinds");
        QTest::newRow("server") << uint(NodeKind::Server)
                                << QStringList{"Profiles", "Groups",   "Quarantine", "Statistics",
                                               "Reports",  "Settings", "Version"}
                                << QList<uint>{2, 4, 9, 10, 20, 12, 13};
        QTest::newRow("profile") << uint(NodeKind::Profile)
                                 << QStringList{"Notifications", "Scanning", "Spam", "Filtering",
                                                "Disclaimers"}
                                 << QList<uint>{7, 8, 11, 5, 6};
        QTest::newRow("notifications")
            << uint(NodeKind::Notifications) << QStringList{"Mail", "EventLog"} << QList<uint>{14, 15};
        QTest::newRow("mail")
            << uint(NodeKind::Mail)
            << QStringList{"CuredMails",           "NotCuredMails",          "NotificationSpam",
                           "NotificationFiltered", "NotificationSuspicious", "NotificationBadObject"}
            << QList<uint>{21, 22, 16, 17, 18, 19};
    }
    // Checks the captions and icons, then clicks each caption in turn.
    void eachGroupingNodeLinksItsChildrenInOrder() {
        QFETCH(uint, kind);
        QFETCH(QStringList, keys);
        QFETCH(QList<uint>, kinds);
        Console c;
        c.Show(kind);
        auto* page = c.ActivePage<CPP_Banner>();
        QVERIFY(page);
        // Runs over every row the page has, not just the listed ones, so leftovers are caught: the
        // notifications node lists two children and rows from index 2 on must be hidden.
        for (int r = 0; r < CPP_Banner::kRows; ++r) {
            bool listed = r < keys.size();
            QCOMPARE(page->Caption(r)->isVisible(), listed);
            QCOMPARE(page->Icon(r)->isVisible(), listed);
            if (!listed)
                continue;
            QCOMPARE(page->Caption(r)->text(), Q(Text(L"Sheets", keys[r].toStdWString().c_str())));
            QVERIFY(!page->Icon(r)->pixmap().isNull());
            QTest::mouseClick(page->Caption(r), Qt::LeftButton);
            QCOMPARE(Q(c.node.calls.back()), QString("SelectChildNode %1").arg(kinds[r]));
        }
        // A grouping page only links, so showing it and clicking through it must cause no settings
        // to be read.
        QVERIFY(c.server->CallsOf(L"GetSettings").empty());
    }

    // A caption at rest is underlined; under the mouse it loses the line and takes a colour while
    // staying bold. Just the hovered caption may change, and leaving must undo it.
    void hoveringACaptionTakesItsUnderlineAndColoursIt() {
        Console c;
        c.Show(NodeKind::Profile);
        auto* page = c.ActivePage<CPP_Banner>();
        QVERIFY(page->Caption(1)->font().underline());
        // The events are sent straight to the label. They are handled before sendEvent returns, so
        // the test needs neither a real pointer nor a wait.
        QEvent enter(QEvent::Enter);
        QApplication::sendEvent(page->Caption(1), &enter);
        QCOMPARE(page->HoveredRow(), 1);
        QVERIFY(!page->Caption(1)->font().underline());
        QVERIFY(page->Caption(1)->font().bold());
        QCOMPARE(page->Caption(1)->palette().color(QPalette::WindowText), QColor(121, 188, 21));
        QVERIFY(page->Caption(0)->font().underline());
        QCOMPARE(page->Caption(1)->cursor().shape(), Qt::PointingHandCursor);
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(page->Caption(1), &leave);
        // -1 means that no row is hovered; a 0 would name the first caption.
        QCOMPARE(page->HoveredRow(), -1);
        // The profile node lists five children, so these are the captions in use.
        for (int r = 0; r < 5; ++r)
            QVERIFY(page->Caption(r)->font().underline());
    }

    // First checks the rows in a pane high enough for them, then lowers the pane until they no
    // longer fit and the scroll bar has to appear.
    void rowsAreCentredInATallPaneAndScrollInALowOne() {
        Console c;
        c.Show(NodeKind::Server);
        auto* page = c.ActivePage<CPP_Banner>();
        auto* bar = page->Item<QScrollBar>(1093);
        QVERIFY(!bar->isVisible());
        int firstTop = page->Caption(0)->y();
        // Halfway between the first caption's top and the last one's bottom; the server node has
        // seven rows, hence index 6. With tops at 100 and 400 and a height of 20 it is (100 + 400
        // + 20) / 2 = 260. A distance under 40 pixels from the pane's middle is accepted.
        int middle = (page->Caption(0)->y() + page->Caption(6)->y() + page->Caption(6)->height()) / 2;
        QVERIFY2(std::abs(middle - page->height() / 2) < 40, qPrintable(QString::number(middle)));
        QCOMPARE(page->Caption(1)->y() - firstTop, CPP_Banner::kRowHeight);
        c.control->resize(900, 260);
        // Lets pending resize and layout events be handled before the positions are read.
        QApplication::processEvents();
        QVERIFY(bar->isVisible());
        // In the low pane the rows no longer centre: the first caption sits at a fixed 20 pixels
        // from the top, so the list begins in view.
        QCOMPARE(page->Caption(0)->y(), 20);
    }
};

// Covers the first tab of the settings sheet, where one of three senders is chosen, each with its
// own settings, and a test message can be sent. The selected sender is kept by the server as a
// class id, apart from the other settings, so the tests read it through SelectedNotifier.
class NotificationProtocolTests : public QObject {
    Q_OBJECT
    static CPP_NotificationProtocol* Page(Console& c) { return c.ActivePage<CPP_NotificationProtocol>(); }
    static QLineEdit* Edit(CPP_NotificationProtocol* p, int id) { return p->Item<QLineEdit>(id); }
    // The three radio buttons have consecutive ids, so index 0 is control 1141 and index 2 is
    // 1143. In these tests 0 stands for MAPI, 1 for SMTP and 2 for HTTP.
    static QRadioButton* Radio(CPP_NotificationProtocol* p, int index) {
        return p->Item<QRadioButton>(1141 + index);
    }
    // Returns the first checked index, or -1 when none is. A page without a choice thus differs
    // from one that fell back to 0.
    static int CheckedRadio(CPP_NotificationProtocol* p) {
        for (int i = 0; i < 3; ++i)
            if (Radio(p, i)->isChecked())
                return i;
        return -1;
    }
    static std::wstring Sender(const wchar_t* sender) {
        return kSuite + L"\\NotificationProtocol\\" + sender;
    }
    static constexpr const wchar_t* kMapiClsid = L"{BC2115FB-C424-465F-B0B1-9C8A556DA4A2}";
    static constexpr const wchar_t* kSmtpClsid = L"{BD43C14F-BB17-4ACE-8DD7-86E180E3BD41}";
    static constexpr const wchar_t* kHttpClsid = L"{6A3C1D52-0B8E-4F7A-9D41-3C2B5E7F9A10}";

private slots:
    // An id that matches neither SMTP nor HTTP ends at radio 0. The lower-case row shows that the
    // comparison minds letter case: the SMTP id written in small letters is treated as unknown.
    void theSelectedSenderPicksItsRadio_data() {
        QTest::addColumn<QString>("selected");
        QTest::addColumn<int>("radio");
        QTest::newRow("smtp") << Q(kSmtpClsid) << 1;
        QTest::newRow("http") << Q(kHttpClsid) << 2;
        QTest::newRow("mapi") << Q(kMapiClsid) << 0;
        QTest::newRow("other letter case") << Q(kSmtpClsid).toLower() << 0;
        QTest::newRow("unknown") << "{00000000-0000-0000-0000-000000000001}" << 0;
        QTest::newRow("none") << "" << 0;
    }
    void theSelectedSenderPicksItsRadio() {
        QFETCH(QString, selected);
        QFETCH(int, radio);
        Console c;
        // The page learns the HTTP sender's class id from the server, so it has to be stored for
        // the "http" row to find its match.
        c.server->SetText(Sender(L"HTTP"), L"CLSID", kHttpClsid);
        c.server->SetSelectedNotifier(selected.toStdWString());
        c.Show(NodeKind::Settings);
        CPP_NotificationProtocol* page = Page(c);
        QVERIFY(page);
        QVERIFY(c.boxes.Shown().empty());
        QCOMPARE(CheckedRadio(page), radio);
        // Nothing was stored for these two edits, so the expected "localhost" and "25" are default
        // values; showing them must not switch Save on.
        QCOMPARE(Edit(page, 256)->text(), QString("localhost"));
        QCOMPARE(Edit(page, 259)->text(), QString("25"));
        QVERIFY(!SaveButton(page)->isEnabled());
    }

    // This test stores no HTTP class id and selects no sender. A missing id must not be matched
    // with a missing selection, which would pick radio 2; the page has to fall back to radio 0.
    void anEmptyHttpClassIdIsNeverTheSenderInUse() {
        Console c;
        c.Show(NodeKind::Settings);
        QCOMPARE(CheckedRadio(Page(c)), 0);
    }

    // Choosing radio 0 and returning to radio 1 ends at the loaded choice, so no change is left to
    // save.
    void choosingAnotherRadioAndBackLeavesSaveOff() {
        Console c;
        c.server->SetSelectedNotifier(kSmtpClsid);
        c.Show(NodeKind::Settings);
        CPP_NotificationProtocol* page = Page(c);
        Radio(page, 0)->click();
        QVERIFY(SaveButton(page)->isEnabled());
        Radio(page, 1)->click();
        QVERIFY(!SaveButton(page)->isEnabled());
    }

    // Saves twice. The first save changes ordinary settings and the sender while two stored
    // passwords stay untouched; the second types one password and must write that one alone.
    void storedPasswordsStayOnTheServerAndOnlyTypedOnesAreWritten() {
        Console c;
        c.server->SetText(Sender(L"SMTP"), L"Password", L"Smtp-secret");
        c.server->SetText(Sender(L"MAPI"), L"Password", L"Mapi-secret");
        c.Show(NodeKind::Settings);
        CPP_NotificationProtocol* page = Page(c);
        QString unchanged = Q(Text(L"PP_ServiceAccount", L"PasswordUnchanged"));
        QCOMPARE(Edit(page, 1116)->text(), QString());
        QCOMPARE(Edit(page, 1116)->placeholderText(), unchanged);
        QCOMPARE(Edit(page, 1123)->text(), QString());
        QCOMPARE(Edit(page, 1123)->placeholderText(), unchanged);
        // No HTTP password was seeded, so this field carries no mark, unlike the two above it.
        QCOMPARE(Edit(page, 1128)->placeholderText(), QString());
        QCOMPARE(Edit(page, 1123)->echoMode(), QLineEdit::Password);
        Type(Edit(page, 256), "relay.corp.test");
        // The port is kept as text: "25a" is stored exactly as typed, without any check that it is
        // a number.
        Type(Edit(page, 259), "25a");
        Radio(page, 1)->click();
        SaveButton(page)->click();
        QVERIFY(c.boxes.Shown().empty());
        QVERIFY(!SaveButton(page)->isEnabled());
        // Changed settings alone must cause no protected write, or the empty password fields would
        // replace the stored secrets.
        QVERIFY(c.server->CallsOf(L"SetProtectedSettings").empty());
        QCOMPARE(Q(c.server->GetText(Sender(L"SMTP"), L"Server")), QString("relay.corp.test"));
        QCOMPARE(Q(c.server->GetText(Sender(L"SMTP"), L"Port")), QString("25a"));
        QCOMPARE(Q(c.server->GetText(Sender(L"SMTP"), L"Password")), QString("Smtp-secret"));
        QCOMPARE(Q(c.server->SelectedNotifier()), Q(kSmtpClsid));
        // Choosing a sender changes the selection on the server, not the senders' class ids, so no
        // CLSID value may be among the settings written.
        QVERIFY(!Q(c.server->CallsOf(L"SetSettings").back()).contains("CLSID"));

        Type(Edit(page, 1128), "Http-new");
        SaveButton(page)->click();
        QCOMPARE(c.server->CallsOf(L"SetProtectedSettings").size(), size_t(1));
        QCOMPARE(Q(c.server->GetText(Sender(L"HTTP"), L"Password")), QString("Http-new"));
        QCOMPARE(Q(c.server->GetText(Sender(L"MAPI"), L"Password")), QString("Mapi-secret"));
        // The typed password must not show up in the text of any logged call.
        for (const std::wstring& call : c.server->Calls())
            QVERIFY2(!Q(call).contains("Http-new"), qPrintable(Q(call)));
    }

    // The list has two items, so a stored version of 5 selects none. Saving then writes index -1,
    // which as a DWORD is 4294967295, and not the 5 that was loaded.
    void aVersionThatNamesNoItemIsSavedAsNoSelection() {
        Console c;
        c.server->SetDword(Sender(L"HTTP"), L"ExchangeVersion", 5);
        c.Show(NodeKind::Settings);
        CPP_NotificationProtocol* page = Page(c);
        QCOMPARE(page->Item<QComboBox>(1145)->currentIndex(), -1);
        QCOMPARE(page->Item<QComboBox>(1145)->count(), 2);
        // The version was not touched, so another field is edited to switch Save on.
        Type(Edit(page, 257), "box@corp.test");
        SaveButton(page)->click();
        QCOMPARE(c.server->GetDword(Sender(L"HTTP"), L"ExchangeVersion"), DWORD(-1));
    }

    void aRefusedSenderKeepsSaveOn() {
        Console c;
        c.Show(NodeKind::Settings);
        CPP_NotificationProtocol* page = Page(c);
        // The web-service sender has no class id here, so the server refuses it.
        Radio(page, 2)->click();
        SaveButton(page)->click();
        QCOMPARE(c.boxes.Shown().size(), size_t(1));
        // The refusal arrives as E_INVALIDARG, 0x80070057, and is shown to the user; the choice
        // stays unsaved, which is why Save must remain on.
        QVERIFY(Q(c.boxes.Shown()[0].text).contains("0x80070057"));
        QVERIFY(SaveButton(page)->isEnabled());
    }

    // Sends a test message with unsaved values on the page. The message must use what is on
    // screen, the radio included, and sending it must store nothing.
    void theTestMessageGoesThroughTheRadioOnScreenWithEachReadableFileOnce() {
        Console c;
        QTemporaryDir dir;
        std::string a = dir.filePath("a.txt").toStdString(), b = dir.filePath("empty.bin").toStdString();
        {
            // The length 3 is given because the literal would otherwise end at its zero byte. Both
            // streams are temporaries that close at the end of their statements, so the files are
            // complete before the page reads them.
            std::ofstream(a, std::ios::binary) << std::string("A\0B", 3);
            std::ofstream(b, std::ios::binary);
        }
        c.server->SetSelectedNotifier(kMapiClsid);
        c.Show(NodeKind::Settings);
        CPP_NotificationProtocol* page = Page(c);
        // The server has MAPI selected; choosing SMTP without saving makes the sender on screen
        // differ from the stored one.
        Radio(page, 1)->click();
        Type(Edit(page, 260), "a@corp.test;b@corp.test");
        Type(Edit(page, 1134), "on screen");
        // Gives "a;;empty;a;missing" with full paths: an empty entry, a duplicate and a file that
        // does not exist. The two real files are expected once each, and the rest has to be
        // skipped without a message box.
        QString attach =
            QString("%1;;%2;%1;%3")
                .arg(QString::fromStdString(a), QString::fromStdString(b), dir.filePath("missing"));
        Type(Edit(page, 1137), attach);
        page->Item<QPushButton>(2054)->click();
        QVERIFY(c.boxes.Shown().empty());
        QCOMPARE(c.server->TestMessages().size(), size_t(1));
        const FakeAdminLink::SentTest& sent = c.server->TestMessages()[0];
        QCOMPARE(Q(sent.clsid), Q(kSmtpClsid));
        QCOMPARE(Q(sent.parameters.at(L"NotificationProtocol\\Test\\To")),
                 QString("a@corp.test;b@corp.test"));
        QCOMPARE(Q(sent.parameters.at(L"NotificationProtocol\\Test\\Subject")), QString("on screen"));
        QCOMPARE(sent.attachments.size(), size_t(2));
        QCOMPARE(sent.attachments.at(platform::FromUtf8(a)), std::string("A\0B", 3));
        // An empty file can be read, so it is attached with no content and not dropped like the
        // missing one.
        QCOMPARE(sent.attachments.at(platform::FromUtf8(b)), std::string());
        // Nothing was saved.
        QVERIFY(SaveButton(page)->isEnabled());
        QVERIFY(c.server->CallsOf(L"SetSettings").empty());
        QCOMPARE(Q(c.server->SelectedNotifier()), Q(kMapiClsid));
    }

    // The two starting points differ in the separator: an empty edit must not gain a leading ';',
    // while "/x" needs one before the first new path.
    void browsingAppendsTheChosenFiles_data() {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::newRow("empty") << ""
                               << "/p/one;/p/two";
        QTest::newRow("one there") << "/x"
                                   << "/x;/p/one;/p/two";
    }
    // Browses with two files chosen and checks the joined text, then browses once more.
    void browsingAppendsTheChosenFiles() {
        QFETCH(QString, before);
        QFETCH(QString, after);
        Console c;
        ScriptedFileDialogs files;
        c.Show(NodeKind::Settings);
        CPP_NotificationProtocol* page = Page(c);
        Type(Edit(page, 1137), before);
        files.Answer({L"/p/one", L"/p/two"});
        page->Item<QPushButton>(2055)->click();
        QCOMPARE(Edit(page, 1137)->text(), after);
        QVERIFY(files.requests.at(0).multiSelect);
        QVERIFY(!files.requests.at(0).save);
        // Only one answer was scripted, so this second browse brings no new files; the edit must
        // be neither cleared nor extended.
        page->Item<QPushButton>(2055)->click();
        QCOMPARE(Edit(page, 1137)->text(), after);
    }
};

class ProfileListTests : public QObject {
    Q_OBJECT
    static CPP_Profiles* Page(Console& c) { return c.ActivePage<CPP_Profiles>(); }
    static QTreeWidget* List(CPP_Profiles* p) { return p->Item<QTreeWidget>(229); }
    // Joins a row into one string, the name, a space, then the three mark columns without gaps, so
    // a row can be compared at once.
    static QStringList Rows(CPP_Profiles* p) {
        QStringList rows;
        for (int i = 0; i < List(p)->topLevelItemCount(); ++i) {
            QTreeWidgetItem* item = List(p)->topLevelItem(i);
            rows << item->text(0) + " " + item->text(1) + item->text(2) + item->text(3);
        }
        return rows;
    }
    // Makes the row current and selected as well, so the page finds it whichever of the two it
    // looks at.
    static void SelectRow(CPP_Profiles* p, int row) {
        List(p)->setCurrentItem(List(p)->topLevelItem(row));
        List(p)->topLevelItem(row)->setSelected(true);
    }
    static std::wstring Profile(const wchar_t* name) { return kRoot + L"\\Profiles\\" + name; }
    // Storing a priority under a profile's key is enough here to make the profile exist for the
    // list.
    static void AddProfile(Console& c, const wchar_t* name, DWORD priority) {
        c.server->SetDword(Profile(name), L"Priority", priority);
    }
    static QString DefaultText() { return Q(Text(L"PP_Profiles", L"DefaultProfile")); }

private slots:
    // Billing is added first but has priority 1, so Accounting with 2 must lead, and the default
    // profile comes last.
    void profilesAreListedByFallingPriorityWithTheirMarks() {
        Console c;
        AddProfile(c, L"Billing", 1);
        AddProfile(c, L"Accounting", 2);
        c.server->SetDword(Profile(L"Accounting") + L"\\AntiDistribution", L"Enabled", 1);
        c.server->SetDword(Profile(L"Billing") + L"\\Spam", L"Enabled", 1);
        c.server->SetDword(Profile(L"Billing") + L"\\Disclaimer", L"Enabled", 1);
        c.Show(NodeKind::Profiles);
        CPP_Profiles* page = Page(c);
        QVERIFY(page);
        QVERIFY(c.boxes.Shown().empty());
        QString dash(QChar(0x2013));
        // A '+' marks a feature that is on and an en dash one that is off. Accounting has only
        // AntiDistribution on and reads "+" and two dashes; Billing has Spam and Disclaimer on and
        // reads a dash and "++".
        QCOMPARE(Rows(page), (QStringList{"Accounting +" + dash + dash, "Billing " + dash + "++",
                                          DefaultText() + " " + dash + dash + dash}));
        QVERIFY(!page->Item<QPushButton>(1004)->isEnabled());
    }

    // The rows are A, B, C and the default profile, with priorities 3, 2 and 1 for the first
    // three. C cannot go down: 1 is the lowest priority above the default profile, which itself
    // does not move.
    void thePriorityButtonsFollowTheSelection_data() {
        QTest::addColumn<int>("row");
        QTest::addColumn<bool>("up");
        QTest::addColumn<bool>("down");
        QTest::newRow("top") << 0 << false << true;
        QTest::newRow("middle") << 1 << true << true;
        QTest::newRow("lowest above default, priority 1") << 2 << true << false;
        QTest::newRow("default") << 3 << false << false;
    }
    void thePriorityButtonsFollowTheSelection() {
        QFETCH(int, row);
        QFETCH(bool, up);
        QFETCH(bool, down);
        Console c;
        AddProfile(c, L"A", 3);
        AddProfile(c, L"B", 2);
        AddProfile(c, L"C", 1);
        c.Show(NodeKind::Profiles);
        CPP_Profiles* page = Page(c);
        QVERIFY(!page->Item<QPushButton>(305)->isEnabled());
        SelectRow(page, row);
        QCOMPARE(page->Item<QPushButton>(305)->isEnabled(), up);
        QCOMPARE(page->Item<QPushButton>(306)->isEnabled(), down);
        // Rename is enabled on the default row too; refusing it is left to the click, which
        // another test covers.
        QVERIFY(page->Item<QPushButton>(1005)->isEnabled());
    }

    // Up exchanges the two stored priorities: Low goes from 3 to 4 and High from 4 to 3. Down then
    // puts both back.
    void upSwapsPlacesAndPrioritiesWithTheProfileAbove() {
        Console c;
        AddProfile(c, L"High", 4);
        AddProfile(c, L"Low", 3);
        c.Show(NodeKind::Profiles);
        CPP_Profiles* page = Page(c);
        SelectRow(page, 1);
        page->Item<QPushButton>(305)->click();
        QCOMPARE(List(page)->topLevelItem(0)->text(0), QString("Low"));
        // The moved profile stays current, so the click on Down below acts on Low without
        // selecting it again.
        QCOMPARE(List(page)->currentItem()->text(0), QString("Low"));
        QCOMPARE(c.server->GetDword(Profile(L"Low"), L"Priority"), DWORD(4));
        QCOMPARE(c.server->GetDword(Profile(L"High"), L"Priority"), DWORD(3));
        page->Item<QPushButton>(306)->click();
        QCOMPARE(List(page)->topLevelItem(0)->text(0), QString("High"));
        QCOMPARE(c.server->GetDword(Profile(L"Low"), L"Priority"), DWORD(3));
        QCOMPARE(c.server->GetDword(Profile(L"High"), L"Priority"), DWORD(4));
    }

    // Both profiles tie at priority 0, and the result shows that Other heads the list although it
    // was added second. Down has an effect here, unlike at priority 1: it lifts the stored 0 to 1,
    // the lowest value a listed profile should have.
    void downOnAProfileStoredWithPriorityZeroGivesItOne() {
        Console c;
        AddProfile(c, L"Zero", 0);
        AddProfile(c, L"Other", 0);
        c.Show(NodeKind::Profiles);
        CPP_Profiles* page = Page(c);
        SelectRow(page, 0);
        page->Item<QPushButton>(306)->click();
        QCOMPARE(c.server->GetDword(Profile(L"Other"), L"Priority"), DWORD(1));
    }

    // When a priority cannot be written, the list must not keep an order the server does not have:
    // High stays on top and Low keeps its 3.
    void aPriorityTheServerRefusedIsReportedAndTheListShowsTheServersOrder() {
        Console c;
        AddProfile(c, L"High", 4);
        AddProfile(c, L"Low", 3);
        c.Show(NodeKind::Profiles);
        CPP_Profiles* page = Page(c);
        SelectRow(page, 1);
        c.server->FailMethod(L"SetSettings", E_ACCESSDENIED);
        page->Item<QPushButton>(305)->click();
        QCOMPARE(c.boxes.Shown().size(), size_t(1));
        QVERIFY(Q(c.boxes.Shown()[0].text).contains("0x80070005"));
        QCOMPARE(List(page)->topLevelItem(0)->text(0), QString("High"));
        // The first column's user data holds the row's priority as a number, so this checks more
        // than the order on screen.
        QCOMPARE(List(page)->topLevelItem(1)->data(0, Qt::UserRole).toInt(), 3);
    }

    // The template name with 1 is taken as it stands, and the one with 2 in a form that starts
    // with a small letter. Both count as used, so the new profile must get number 3.
    void addTakesTheFirstFreeTemplateNameWhateverTheLetterCase() {
        Console c;
        std::wstring base = Text(L"PP_Profiles", L"ProfileTemplate");
        AddProfile(c, (base + L"1").c_str(), 2);
        std::wstring lower = base;
        lower[0] = static_cast<wchar_t>(std::towlower(lower[0]));
        AddProfile(c, (lower + L"2").c_str(), 1);
        c.Show(NodeKind::Profiles);
        CPP_Profiles* page = Page(c);
        page->Item<QPushButton>(261)->click();
        QVERIFY(c.boxes.Shown().empty());
        QCOMPARE(Q(c.server->CallsOf(L"CreateNewProfile").back()), Q(L"CreateNewProfile " + base + L"3"));
        // The tree has to hear of the new profile as well, or the list would show one that has no
        // node.
        QCOMPARE(Q(c.node.calls.back()), Q(L"AddChildNode " + base + L"3"));
        QCOMPARE(List(page)->topLevelItemCount(), 4);
        // Index 2 lies below both existing profiles and above the default row, so a new profile
        // enters with the least precedence of the named ones.
        QCOMPARE(List(page)->topLevelItem(2)->text(0), Q(base + L"3"));
    }

    // Pairs each button with the name of the text that explains the refusal.
    void theDefaultRowIsNeitherRemovedNorRenamed_data() {
        QTest::addColumn<int>("button");
        QTest::addColumn<QString>("key");
        QTest::newRow("remove") << 1004 << "DelDefaultProfile";
        QTest::newRow("rename") << 1005 << "RenameDefaultProfile";
    }
    // With no profile added, row 0 is the default profile. A click must bring up the explaining
    // box and nothing else: no server call and no rename dialog.
    void theDefaultRowIsNeitherRemovedNorRenamed() {
        QFETCH(int, button);
        QFETCH(QString, key);
        Console c;
        c.Show(NodeKind::Profiles);
        CPP_Profiles* page = Page(c);
        SelectRow(page, 0);
        // Loading the list has already logged calls; they are cleared so that the log shows only
        // what the button caused.
        c.server->ClearCalls();
        page->Item<QPushButton>(button)->click();
        QCOMPARE(c.boxes.Shown().size(), size_t(1));
        QCOMPARE(Q(c.boxes.Shown()[0].text), Q(Text(L"PP_Profiles", key.toStdWString().c_str())));
        QVERIFY(c.server->Calls().empty());
        QCOMPARE(c.modals.runs, 0);
    }

    // Clicks Remove twice, first without a yes and then with one. The profile may go only after
    // the yes, and then from the server, the tree and the list.
    void removeAsksThenDeletesOnTheServerAndInTheTree() {
        Console c;
        AddProfile(c, L"Night", 1);
        c.Show(NodeKind::Profiles);
        CPP_Profiles* page = Page(c);
        SelectRow(page, 0);
        // No answer has been scripted yet, so this click must end without a deletion.
        page->Item<QPushButton>(1004)->click();
        QVERIFY(c.server->CallsOf(L"DeleteProfile").empty());
        c.boxes.Answer(IDYES);
        page->Item<QPushButton>(1004)->click();
        QCOMPARE(Q(c.boxes.Shown().back().caption),
                 Q(Text(L"ContextMenu_Profile", L"DelProfileCaption") + L" Night"));
        QVERIFY(!c.server->HasValue(Profile(L"Night"), L"Priority"));
        QCOMPARE(Q(c.node.calls.back()), QString("DeleteChildNode Night"));
        QCOMPARE(List(page)->topLevelItemCount(), 1);
    }

    // A treeAnswer of 1 lets the tree accept the new name and 0 makes it refuse. The nodeCalls
    // column tells how far the rename gets: both calls when it succeeds, the first alone when the
    // tree refuses, none when the name is rejected beforehand.
    void renameChecksTheTreeThenRenamesOnTheServerThenInTheTree_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("treeAnswer");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QStringList>("nodeCalls");
        // The blanks around the name are cut before it is used anywhere, so the tree and the
        // server both see "Evening".
        QTest::newRow("trimmed") << "  Evening " << 1 << "Evening"
                                 << QStringList{"RenameChildNode Night Evening",
                                                "SetChildNodeName Night Evening"};
        QTest::newRow("tree refuses")
            << "Evening" << 0 << "Night" << QStringList{"RenameChildNode Night Evening"};
        QTest::newRow("forbidden character") << "Late/Night" << 1 << "Night" << QStringList{};
        // In the logged settings calls the profile name follows a '$', and a name that contains
        // this character is turned down before the tree is asked.
        QTest::newRow("dollar") << "Late$" << 1 << "Night" << QStringList{};
        QTest::newRow("blank") << "   " << 1 << "Night" << QStringList{};
    }
    // Types a name into the rename dialog and follows it through the tree and the server. Only the
    // "trimmed" row may change the stored name; in the others the profile has to remain Night in
    // the list as well.
    void renameChecksTheTreeThenRenamesOnTheServerThenInTheTree() {
        QFETCH(QString, typed);
        QFETCH(int, treeAnswer);
        QFETCH(QString, stored);
        QFETCH(QStringList, nodeCalls);
        Console c;
        AddProfile(c, L"Night", 1);
        c.node.renameAnswer = treeAnswer;
        c.Show(NodeKind::Profiles);
        CPP_Profiles* page = Page(c);
        SelectRow(page, 0);
        // Set before the Rename click, which runs the dialog. As with the macro picker, the click
        // on control 1 confirms it, not the value the script returns.
        c.modals.script = [&](QDialog& dialog) {
            auto& rename = static_cast<CDlgRename&>(dialog);
            rename.Item<QLineEdit>(248)->setText(typed);
            QTest::mouseClick(rename.Item<QPushButton>(1), Qt::LeftButton);
            return IDCANCEL;
        };
        // Showing the page may have logged node calls, and the comparison is with the complete
        // list, so it starts empty.
        c.node.calls.clear();
        page->Item<QPushButton>(1005)->click();
        QStringList calls;
        for (const std::wstring& call : c.node.calls)
            calls << Q(call);
        QCOMPARE(calls, nodeCalls);
        QVERIFY(c.server->HasValue(Profile(stored.toStdWString().c_str()), L"Priority"));
        QCOMPARE(List(page)->topLevelItem(0)->text(0), stored);
        // The comparison turns into 1 or 0: the server is asked once when the name changed and not
        // at all otherwise, so a refusal by the tree stops the rename before it reaches the
        // server.
        QCOMPARE(c.server->CallsOf(L"RenameProfile").size(), size_t(stored != "Night"));
    }
};

// A test class needs its line here in addition to its definition. The classes use Q_OBJECT inside
// a .cpp file, so the generated .moc file is included at the end, after their definitions.
STRATA_QTEST(EventLogTests)
STRATA_QTEST(ServiceAccountTests)
STRATA_QTEST(MailNotificationTests)
STRATA_QTEST(OverviewTests)
STRATA_QTEST(NotificationProtocolTests)
STRATA_QTEST(ProfileListTests)

#include "AdminPageTests.moc"
