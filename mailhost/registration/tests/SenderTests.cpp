// The notification sender: setting names, the notifier fallback chain, recipient
// handling, the Sender target's single address, and the event-log alert.
#include "RegistrationDoubles.h"

#include "mailhost/registration/NotificationsSender.h"

#include "Common/HRX.h"

#include <gtest/gtest.h>

using namespace regtest;

namespace {

// Settings are stored under this profile and the sender is called with the same string, so a
// different spelling in either place would make the lookup miss.
const std::wstring kProfile = L"SOFTWARE\\Norvane\\Kyrix for Exchange$Default";
const wchar_t* kA = L"{11111111-0000-0000-0000-00000000000A}";
const wchar_t* kB = L"{11111111-0000-0000-0000-00000000000B}";

std::vector<std::wstring> Recipients(const std::vector<Mail>& mails) {
    std::vector<std::wstring> to;
    for (const Mail& m : mails)
        to.push_back(m.notifier + L":" + m.to);
    return to;
}

void SendTo(const wchar_t* to) {
    NotificationsSender::Instance().SendNotification(CComBSTR(to), CComBSTR(L"subj"), CComBSTR(L"body"));
}

TEST(RegistrationSenderTest, SettingNames) {
    using namespace NotificationSettings;
    // The arguments come as target, kind, value, but the path puts the kind before the target. All
    // are strings, so swapping the first two would compile and read another setting.
    EXPECT_EQ(NotificationKey(L"Admin", L"Infected", L"Recipients"),
              L"Notifications\\Infected\\Admin\\Recipients");
    EXPECT_EQ(EventIDKey(L"Spam"), L"EventLog\\Spam\\EventID");
    EXPECT_EQ(EventTemplateKey(L"Spam"), L"EventLog\\Spam\\EventTemplate");
    EXPECT_EQ(CategoryKey(L"Cured"), L"EventLog\\Cured\\Category");
    EXPECT_EQ(EventLogEnabledKey(L"Filtered"), L"EventLog\\Filtered\\Enabled");
}

TEST(RegistrationSenderTest, RecipientsAreSplitTrimmedAndEmptyOnesSkipped) {
    Doubles d;
    d.AddNotifier(L"1", kA);
    SendTo(L"a@x.org; b@x.org;  ; c@x.org;");
    EXPECT_EQ(Recipients(d.Mails()), (std::vector<std::wstring>{L"1:a@x.org", L"1:b@x.org", L"1:c@x.org"}));
    EXPECT_EQ(d.Mails()[0].subject, L"subj");
    EXPECT_EQ(d.Mails()[0].body, L"body");
}

TEST(RegistrationSenderTest, TheFallbackGoesOnWithTheRecipientsNotServed) {
    Doubles d;
    CComObject<FakeNotifier>* a = d.AddNotifier(L"1", kA);
    d.AddNotifier(L"2", kB);
    a->failOnCall = 2;
    SendTo(L"a@x.org;b@x.org;c@x.org");
    EXPECT_EQ(Recipients(d.Mails()), (std::vector<std::wstring>{L"1:a@x.org", L"2:b@x.org", L"2:c@x.org"}));

    // B is not used when A delivers to everyone.
    d.mails.clear();
    SendTo(L"d@x.org");
    EXPECT_EQ(Recipients(d.Mails()), (std::vector<std::wstring>{L"1:d@x.org"}));
}

TEST(RegistrationSenderTest, NotifierListRoads) {
    Doubles d;
    // No subkey under "Notificators": nothing is sent, no error.
    EXPECT_NO_THROW(SendTo(L"a@x.org"));

    // A missing component and a non-text value are failed notifiers; the unnamed
    // value is ignored; values go in name order.
    d.AddNotifier(L"3", kB);
    PropertyMap list;
    list[L""] = Text(kB);
    list[L"1"] = Number(7);
    list[L"2"] = Text(L"{22222222-0000-0000-0000-000000000000}");
    list[L"3"] = Text(kB);
    d.SetNotifierList(list);
    SendTo(L"a@x.org");
    EXPECT_EQ(Recipients(d.Mails()), (std::vector<std::wstring>{L"3:a@x.org"}));

    // Every notifier failing: the caller gets the last failure, so the mail is not
    // taken as sent.
    d.mails.clear();
    // The unnamed value stays in the list and still points at a working notifier. If it were used,
    // the mail would go out and no failure would be raised, so this step also proves that it is
    // ignored.
    list.erase(L"3");
    d.SetNotifierList(list);
    // Caught by hand, not with EXPECT_THROW, because the error code has to be looked at to tell
    // which notifier's failure was reported.
    try {
        SendTo(L"a@x.org");
        ADD_FAILURE() << "no failure reported";
    } catch (const HRXEx& e) {
        // The last notifier's: the missing component, not the non-text value before it.
        EXPECT_TRUE(FAILED(e.GetHr()));
        EXPECT_NE(e.GetHr(), DISP_E_TYPEMISMATCH);
    }
    EXPECT_TRUE(d.Mails().empty());

    // An unreadable list is the caller's error.
    d.settings->subtrees.erase(L"|Notificators");
    EXPECT_THROW(SendTo(L"a@x.org"), HRXEx);
}

TEST(RegistrationSenderTest, EveryNotifierFailingIsTheCallersFailure) {
    Doubles d;
    CComObject<FakeNotifier>* a = d.AddNotifier(L"1", kA);
    CComObject<FakeNotifier>* b = d.AddNotifier(L"2", kB);
    a->failOnCall = 2;
    b->failAlways = true;
    EXPECT_THROW(SendTo(L"a@x.org;b@x.org"), HRXEx);
    // What the first one delivered stays delivered.
    EXPECT_EQ(Recipients(d.Mails()), (std::vector<std::wstring>{L"1:a@x.org"}));

    // Through the target's road the failure reaches the caller as well.
    using NotificationSettings::NotificationKey;
    // The switch, subject and body must all be there. A missing setting raises HRXEx too, and the
    // expectation below would then pass without any notifier being asked.
    d.settings->Set(kProfile, NotificationKey(L"Admin", L"Infected", L"Enabled"), Number(1));
    d.settings->Set(kProfile, NotificationKey(L"Admin", L"Infected", L"Subject"), Text(L"s"));
    d.settings->Set(kProfile, NotificationKey(L"Admin", L"Infected", L"Body"), Text(L"b"));
    a->failAlways = true;
    EXPECT_THROW(NotificationsSender::Instance().SendSMTPNotification(kProfile, L"Admin", L"Infected",
                                                                      L"adm@x.org", {}),
                 HRXEx);

    // No recipient at all is nothing to fail on.
    EXPECT_NO_THROW(SendTo(L" ; "));
}

TEST(RegistrationSenderTest, HeaderFieldsCarryNoLineBreaks) {
    Doubles d;
    d.AddNotifier(L"1", kA);
    NotificationsSender::Instance().SendNotification(CComBSTR(L"a@x.org\r\nBcc: e@x.org;b@x.org"),
                                                     CComBSTR(L"Hi\r\nBcc: e@x.org"),
                                                     CComBSTR(L"line\r\nline"));
    auto mails = d.Mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].to, L"b@x.org");
    // CR and LF are replaced one by one, hence two blanks after "Hi". The body is no header field
    // and keeps its line breaks.
    EXPECT_EQ(mails[0].subject, L"Hi  Bcc: e@x.org");
    EXPECT_EQ(mails[0].body, L"line\r\nline");
}

// A null subject or body leaves the setting unwritten, which is different from storing an empty
// text: it lets a test see what an absent value does. The switch is written in either case.
void SetTarget(Doubles& d, const wchar_t* target, const wchar_t* kind, LONG enabled, const wchar_t* subject,
               const wchar_t* body) {
    using NotificationSettings::NotificationKey;
    d.settings->Set(kProfile, NotificationKey(target, kind, L"Enabled"), Number(enabled));
    if (subject)
        d.settings->Set(kProfile, NotificationKey(target, kind, L"Subject"), Text(subject));
    if (body)
        d.settings->Set(kProfile, NotificationKey(target, kind, L"Body"), Text(body));
}

TEST(RegistrationSenderTest, SmtpNotificationExpandsTheBodyOnly) {
    Doubles d;
    d.AddNotifier(L"1", kA);
    // The two percent signs in the middle of the body close one macro and open the next; they are
    // no escaped percent sign. With S and a line break as values the body becomes "Mail S", a line
    // break and "end".
    SetTarget(d, L"Admin", L"Infected", 1, L"About %MessageSubject%", L"Mail %MessageSubject%%NewLine%end");
    MacrosMap macros = {{L"MessageSubject", L"S"}, {L"NewLine", L"\r\n"}};
    NotificationsSender::Instance().SendSMTPNotification(kProfile, L"Admin", L"Infected", L"adm@x.org",
                                                         macros);
    auto mails = d.Mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].subject, L"About %MessageSubject%");
    EXPECT_EQ(mails[0].body, L"Mail S\r\nend");

    // Switched off: Body and Subject are not read, so their absence is no error.
    SetTarget(d, L"Receiver", L"Spam", 0, nullptr, nullptr);
    EXPECT_NO_THROW(NotificationsSender::Instance().SendSMTPNotification(kProfile, L"Receiver", L"Spam",
                                                                         L"r@x.org", macros));
    // Switched on without a Body: the settings failure leaves.
    SetTarget(d, L"Receiver", L"Cured", 1, L"s", nullptr);
    EXPECT_THROW(NotificationsSender::Instance().SendSMTPNotification(kProfile, L"Receiver", L"Cured",
                                                                      L"r@x.org", macros),
                 HRXEx);
    // Still the one mail from the first call: neither the switched-off target nor the one that
    // failed for want of a body has sent anything.
    EXPECT_EQ(d.Mails().size(), 1u);
}

TEST(RegistrationSenderTest, TheSenderGetsOneValidatedAddress) {
    Doubles d;
    d.AddNotifier(L"1", kA);
    SetTarget(d, L"Sender", L"Infected", 1, L"s", L"b");
    struct {
        const wchar_t* sender;
        bool sent;
    } cases[] = {
        {L"s@x.org", true},
        {L" s@x.org ", true},
        {L"s@x.org;t@x.org", false},
        {L"s@x.org, t@x.org", false},
        {L"s@x.org\r\nX:", false},
        {L"no-at-sign", false},
        {L"a@b@c", false},
        {L"@x.org", false},
        {L"s@", false},
        {L"Name <s@x.org>", false},
        {L"", false},
        {L" ", false},
    };
    for (const auto& c : cases) {
        d.mails.clear();
        // Called without an exception check on purpose: an address that is turned down is skipped
        // quietly, and a throw here would fail the test. A list of two addresses gets no mail at
        // all, not one to its first entry.
        NotificationsSender::Instance().SendSMTPNotification(kProfile, L"Sender", L"Infected", c.sender, {});
        auto mails = d.Mails();
        EXPECT_EQ(mails.size(), c.sent ? 1u : 0u) << c.sender;
        if (c.sent && !mails.empty()) {
            EXPECT_EQ(mails[0].to, L"s@x.org");
        }
    }
}

TEST(RegistrationSenderTest, EventLogAlertIsAWarningWithTheExpandedTemplate) {
    Doubles d;
    using namespace NotificationSettings;
    for (const wchar_t* kind : {L"Infected", L"Spam"}) {
        d.settings->Set(kProfile, EventLogEnabledKey(kind), Number(1));
        d.settings->Set(kProfile, EventIDKey(kind), Number(3001));
        d.settings->Set(kProfile, CategoryKey(kind), Number(4));
        d.settings->Set(kProfile, EventTemplateKey(kind), Text(L"Found %Viruses% in %MessageSubject%"));
        NotificationsSender::Instance().WriteToEventLog(kProfile, kind,
                                                        {{L"Viruses", L"V"}, {L"MessageSubject", L"S"}});
    }
    ASSERT_EQ(d.alerter->alerts.size(), 2u);
    for (const AlertRecord& a : d.alerter->alerts) {
        // The warning type is the sender's own choice, while the category, the id and the template
        // come from the settings written above.
        EXPECT_EQ(a.type, elWarning);
        EXPECT_EQ(a.category, 4);
        EXPECT_EQ(a.id, 3001);
        EXPECT_EQ(a.strings, std::vector<std::wstring>{L"Found V in S"});
    }

    // Off: nothing else is read. A failing alerter leaves as HRXEx.
    d.settings->Set(kProfile, EventLogEnabledKey(L"Cured"), Number(0));
    EXPECT_NO_THROW(NotificationsSender::Instance().WriteToEventLog(kProfile, L"Cured", {}));
    d.alerter->result = E_FAIL;
    EXPECT_THROW(NotificationsSender::Instance().WriteToEventLog(kProfile, L"Spam", {}), HRXEx);
    // Not even the Enabled value exists for this kind. An absent switch is an error and is not
    // read as "off".
    EXPECT_THROW(NotificationsSender::Instance().WriteToEventLog(kProfile, L"Missing", {}), HRXEx);
}

} // namespace
