// The queued notification job: mails of every target, the alert and one incident
// per registered object, each part on its own.
#include "RegistrationDoubles.h"

#include "mailhost/registration/NotificationsWorker.h"

#include "Common/HRX.h"
#include "platform/kernel/Sync.h"
#include "platform/kernel/Thread.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace regtest;
using NotificationSettings::NotificationKey;

namespace {

// The notification settings are stored under this name, each job gets it as its profile, and the
// incidents must come back under the same text. The settings double keys a value as profile, "|"
// and setting name, which the erase calls below rebuild by hand.
const std::wstring kProfile = L"SOFTWARE\\Norvane\\Kyrix for Exchange$Default";
const wchar_t* kNotifier = L"{11111111-0000-0000-0000-00000000000A}";

// Googletest builds a new fixture, and so a new set of doubles, for each test. A test fills the
// settings with EnableTargets, builds the detections and the message, runs Execute and then reads
// the recorded mails, alerts and incidents. A test that counts them again after a further job has
// to clear them itself.
class RegistrationWorkerTest : public ::testing::Test {
protected:
    Doubles d;
    // Kept so that a test can change how the notifier behaves, as the failure test does with
    // throwOther.
    CComObject<FakeNotifier>* notifier = nullptr;

    void SetUp() override {
        notifier = d.AddNotifier(L"1", kNotifier);
        // Neither text ends in a space, yet an incident is expected to read "Spam details: score
        // 97", so the joining space has to come from the job.
        d.settings->texts = {{L"SpamDetails", L"Spam details:"}, {L"ReasonToStop", L"Stopped by:"}};
    }

    // Switches on all three targets and the event log for one kind. A second call writes each
    // value again, so it also restores what a test case has erased or overwritten.
    void EnableTargets(const wchar_t* kind) {
        for (const wchar_t* target : {L"Admin", L"Sender", L"Receiver"}) {
            d.settings->Set(kProfile, NotificationKey(target, kind, L"Enabled"), Number(1));
            d.settings->Set(kProfile, NotificationKey(target, kind, L"Subject"),
                            Text((std::wstring(target) + L" about %MessageSubject%").c_str()));
            d.settings->Set(kProfile, NotificationKey(target, kind, L"Body"),
                            Text((std::wstring(target) + L": %Viruses% in %FileName% from %MessageSender% to "
                                                         L"%MessageRecipients%%NewLine%%State%")
                                     .c_str()));
        }
        // Admin alone has a stored recipient list; the sender and receiver addresses come from the
        // message. The two entries must give two separate mails.
        d.settings->Set(kProfile, NotificationKey(L"Admin", kind, L"Recipients"),
                        Text(L"adm1@x.org; adm2@x.org"));
        d.settings->Set(kProfile, NotificationSettings::EventLogEnabledKey(kind), Number(1));
        d.settings->Set(kProfile, NotificationSettings::EventIDKey(kind), Number(2001));
        d.settings->Set(kProfile, NotificationSettings::CategoryKey(kind), Number(3));
        d.settings->Set(kProfile, NotificationSettings::EventTemplateKey(kind),
                        Text(L"%Viruses% in %MessageSubject% (%State%)"));
    }

    // Also serves the spam and filtering entries, where the name holds the detail text, such as
    // "score 97".
    static PropertyMap Infected(const wchar_t* name) {
        PropertyMap p;
        p[L"InfectionName"] = Text(name);
        p[L"InfectionType"] = Number(1);
        return p;
    }

    static PropertyMap Message() {
        PropertyMap m;
        m[L"ProfileName"] = Text(kProfile.c_str());
        m[L"PR_SUBJECT"] = Text(L"Invoice");
        m[L"PR_SENDER_ADDRTYPE"] = Text(L"SMTP");
        m[L"PR_SENDER_EMAIL_ADDRESS"] = Text(L"Eve <eve@x.org>");
        m[L"PR_ADDR_TO"] = Text(L"[SMTP:r1@x.org];[SMTP:r2@x.org]");
        m[L"PR_ADDR_CC"] = Text(L"[SMTP:c1@x.org]");
        return m;
    }

    // Queues the job on a system work item, as the pool does, and waits for its end.
    static void RunQueued(CNotificationsWorker* job) {
        // The pool thread reaches this local object by pointer. That works because the wait below
        // has no time limit, so the frame does not end before the work item has signalled.
        struct Context {
            IRequest* job;
            HANDLE done;
        } context{job, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
        // A lambda without captures converts to the plain function pointer that QueueUserWorkItem
        // takes, which is why the job and the event travel in Context.
        auto run = [](LPVOID p) -> DWORD {
            Context* c = static_cast<Context*>(p);
            c->job->Execute();
            // Deleted before the event is set, so the job's destructor has also finished when the
            // test goes on. Nothing may touch c after SetEvent, since the waiting thread can then
            // leave the frame that holds it.
            delete c->job;
            SetEvent(c->done);
            return 0;
        };
        ASSERT_TRUE(QueueUserWorkItem(run, &context, 0));
        ASSERT_EQ(WaitForSingleObject(context.done, INFINITE), WAIT_OBJECT_0);
        CloseHandle(context.done);
    }

    std::vector<std::wstring> To() {
        std::vector<std::wstring> to;
        for (const Mail& m : d.Mails())
            to.push_back(m.to);
        return to;
    }
};

TEST_F(RegistrationWorkerTest,
       QueuedJobOfAnInfectedMessageSendsEveryMailRaisesOneAlertAndWritesTheIncidents) {
    EnableTargets(L"Infected");
    VirusMap viruses;
    viruses.emplace(L"b.exe", Infected(L"Worm.B"));
    viruses.emplace(L"a.doc", Infected(L"Macro.A"));
    // A second detection for a.doc: the object must still give one incident, and that one names
    // the first detection, Macro.A.
    viruses.emplace(L"a.doc", Infected(L"Macro.Second"));
    // An entry without InfectionName. Three object names are queued, but only two incidents are
    // expected.
    PropertyMap noName;
    noName[L"InfectionType"] = Number(1);
    viruses.emplace(L"c.txt", noName);
    MacrosMap macros;
    CMacrosesHolderImpl& holder = MacrosesHolder::Instance();
    holder.AddNewLine(macros);
    holder.SetState(L"Deleted", macros);
    holder.AddMacros(L"FileName", L"mail.eml", macros);
    holder.AddMacros(L"Viruses", L"Worm.B, Macro.A", macros);

    // Created on the heap because RunQueued deletes the job after Execute.
    auto* job = new CNotificationsWorker(L"Infected", true, kProfile, macros, viruses, Message());
    macros.clear(); // the job holds its own copies
    viruses.clear();
    RunQueued(job);

    // The order is part of the check: the Admin recipients as the setting lists them, then the
    // sender, then the To and the Cc recipients.
    EXPECT_EQ(To(), (std::vector<std::wstring>{L"adm1@x.org", L"adm2@x.org", L"eve@x.org", L"r1@x.org",
                                               L"r2@x.org", L"c1@x.org"}));
    auto mails = d.Mails();
    ASSERT_EQ(mails.size(), 6u);
    // The mail subject keeps its macro unexpanded, although the alert below expands the same macro
    // to "Invoice".
    EXPECT_EQ(mails[0].subject, L"Admin about %MessageSubject%");
    EXPECT_EQ(mails[0].body,
              L"Admin: Worm.B, Macro.A in mail.eml from eve@x.org to r1@x.org; r2@x.org\r\nDeleted");
    EXPECT_EQ(mails[2].subject, L"Sender about %MessageSubject%");
    EXPECT_EQ(mails[3].body.substr(0, 9), L"Receiver:");
    EXPECT_EQ(mails[5].subject, L"Receiver about %MessageSubject%");

    ASSERT_EQ(d.alerter->alerts.size(), 1u);
    EXPECT_EQ(d.alerter->alerts[0].type, elWarning);
    EXPECT_EQ(d.alerter->alerts[0].category, 3);
    EXPECT_EQ(d.alerter->alerts[0].id, 2001);
    EXPECT_EQ(d.alerter->alerts[0].strings,
              std::vector<std::wstring>{L"Worm.B, Macro.A in Invoice (Deleted)"});

    // One incident per object name that has a detection, in name order.
    ASSERT_EQ(d.stats->incidents.size(), 2u);
    // b.exe was added first, so this order shows that the incidents follow the object names and
    // not the insertion.
    const wchar_t* files[] = {L"a.doc", L"b.exe"};
    const wchar_t* names[] = {L"Macro.A", L"Worm.B"};
    // Compared exactly with the date of each incident, so one job has to take the time once and
    // share it; reading the clock per incident could give different values.
    double date = d.stats->incidents[0].second[L"DateTime"].dblVal;
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(d.stats->incidents[i].first, kProfile);
        PropertyMap& r = d.stats->incidents[i].second;
        // Counted before the other fields are looked up, because operator[] would add a missing
        // one. Seven are six texts and the date.
        EXPECT_EQ(r.size(), 7u);
        EXPECT_EQ(std::wstring(r[L"MessageSender"].bstrVal), L"eve@x.org");
        EXPECT_EQ(std::wstring(r[L"MessageRecipients"].bstrVal), L"r1@x.org; r2@x.org");
        EXPECT_EQ(std::wstring(r[L"MessageSubject"].bstrVal), L"Invoice");
        EXPECT_EQ(std::wstring(r[L"State"].bstrVal), L"Deleted");
        EXPECT_EQ(std::wstring(r[L"FileName"].bstrVal), files[i]);
        EXPECT_EQ(std::wstring(r[L"VirusName"].bstrVal), names[i]);
        ASSERT_EQ(r[L"DateTime"].vt, VT_R8);
        EXPECT_EQ(r[L"DateTime"].dblVal, date);
        // OLE dates count days from 30 December 1899, so 40000 is 6 July 2009 and a date left at
        // zero fails here.
        EXPECT_GT(date, 40000.0);
    }
}

TEST_F(RegistrationWorkerTest, SpamAndFilteringEntriesGetTheirOwnIncidentFields) {
    EnableTargets(L"Spam");
    VirusMap viruses;
    viruses.emplace(L"SpamDetails", Infected(L"score 97"));
    // Added second, but "FilteringDetails" sorts before "SpamDetails", so it becomes incident 0.
    viruses.emplace(L"FilteringDetails", Infected(L"rule *.exe"));
    PropertyMap message = Message();
    // The spam incident takes its state from this property and the filtering incident from the
    // State macro; the two texts differ so that a mix-up shows.
    message[L"SpamAction"] = Text(L"Deleted");
    MacrosMap macros = {{L"State", L"macro state"}, {L"FileName", L"x.exe"}};
    CNotificationsWorker job(L"Spam", false, kProfile, macros, viruses, message);
    job.Execute();

    ASSERT_EQ(d.stats->incidents.size(), 2u);
    PropertyMap& filtering = d.stats->incidents[0].second;
    EXPECT_EQ(std::wstring(filtering[L"FileName"].bstrVal), L"x.exe");
    EXPECT_EQ(std::wstring(filtering[L"VirusName"].bstrVal), L"Stopped by: rule *.exe");
    EXPECT_EQ(std::wstring(filtering[L"State"].bstrVal), L"macro state");
    PropertyMap& spam = d.stats->incidents[1].second;
    // The spam incident gets a single space as its file name, even though the FileName macro holds
    // x.exe.
    EXPECT_EQ(std::wstring(spam[L"FileName"].bstrVal), L" ");
    EXPECT_EQ(std::wstring(spam[L"VirusName"].bstrVal), L"Spam details: score 97");
    EXPECT_EQ(std::wstring(spam[L"State"].bstrVal), L"Deleted");
    // Message macros were not filled: no sender or recipients, only the Admin mails.
    EXPECT_EQ(std::wstring(spam[L"MessageSender"].bstrVal), L"");
    EXPECT_EQ(To(), (std::vector<std::wstring>{L"adm1@x.org", L"adm2@x.org"}));
}

TEST_F(RegistrationWorkerTest, EachTargetIsHandledOnItsOwn) {
    EnableTargets(L"Infected");
    VirusMap viruses;
    viruses.emplace(L"a.exe", Infected(L"V"));
    struct Case {
        const char* what;
        // The lambdas capture nothing, so each gets the doubles as a parameter, which hides the
        // fixture's member of the same name.
        std::function<void(Doubles&)> change;
        std::vector<std::wstring> to;
    } cases[] = {
        {"admin off without recipients",
         [](Doubles& d) {
             d.settings->values.erase(kProfile + L"|" +
                                      NotificationKey(L"Admin", L"Infected", L"Recipients"));
             d.settings->Set(kProfile, NotificationKey(L"Admin", L"Infected", L"Enabled"), Number(0));
         },
         {L"eve@x.org", L"r1@x.org", L"r2@x.org", L"c1@x.org"}},
        {"admin on without recipients",
         [](Doubles& d) {
             // Admin stays enabled but has no address left. That may cost only its own mails, not
             // those of the sender and the receivers.
             d.settings->values.erase(kProfile + L"|" +
                                      NotificationKey(L"Admin", L"Infected", L"Recipients"));
         },
         {L"eve@x.org", L"r1@x.org", L"r2@x.org", L"c1@x.org"}},
        {"sender settings missing",
         [](Doubles& d) {
             // A missing Enabled value has to count as off.
             d.settings->values.erase(kProfile + L"|" + NotificationKey(L"Sender", L"Infected", L"Enabled"));
         },
         {L"adm1@x.org", L"adm2@x.org", L"r1@x.org", L"r2@x.org", L"c1@x.org"}},
        {"receiver off",
         [](Doubles& d) {
             d.settings->Set(kProfile, NotificationKey(L"Receiver", L"Infected", L"Enabled"), Number(0));
         },
         {L"adm1@x.org", L"adm2@x.org", L"eve@x.org"}},
    };
    for (Case& c : cases) {
        // Puts back what the case before has changed. Without it the erased Admin recipients would
        // still be missing in the sender case, which expects adm1 and adm2.
        EnableTargets(L"Infected");
        c.change(d);
        d.mails.clear();
        d.alerter->alerts.clear();
        d.stats->incidents.clear();
        // The macro map is empty, so with true the job has to take the sender and the recipients
        // from the message.
        CNotificationsWorker job(L"Infected", true, kProfile, {}, viruses, Message());
        job.Execute();
        EXPECT_EQ(To(), c.to) << c.what;
        EXPECT_EQ(d.alerter->alerts.size(), 1u) << c.what;
        EXPECT_EQ(d.stats->incidents.size(), 1u) << c.what;
    }
}

TEST_F(RegistrationWorkerTest, CopyRecipientsAndMalformedAddresses) {
    EnableTargets(L"Cured");
    VirusMap viruses;
    viruses.emplace(L"a.exe", Infected(L"V"));

    // " " marks a stored item without copies; an empty text still calls, sends nothing.
    for (const wchar_t* copies : {L" ", L""}) {
        d.mails.clear();
        MacrosMap macros = {{L"MessageCCRecipients", copies}};
        // With false the sender and recipient macros stay unfilled, so only the two stored Admin
        // addresses can get a mail.
        CNotificationsWorker job(L"Cured", false, kProfile, macros, viruses, Message());
        job.Execute();
        EXPECT_EQ(To(), (std::vector<std::wstring>{L"adm1@x.org", L"adm2@x.org"}));
    }

    // A malformed address entry: no mail, but the alert and the incident.
    d.mails.clear();
    d.alerter->alerts.clear();
    d.stats->incidents.clear();
    PropertyMap bad = Message();
    // The entry lacks its square brackets. Even the Admin mails, whose addresses come from the
    // settings, are expected to be missing, so a bad address ends the mail part as a whole.
    bad[L"PR_ADDR_TO"] = Text(L"SMTP:r1@x.org");
    CNotificationsWorker job(L"Cured", true, kProfile, {}, viruses, bad);
    job.Execute();
    EXPECT_TRUE(d.Mails().empty());
    EXPECT_EQ(d.alerter->alerts.size(), 1u);
    EXPECT_EQ(d.stats->incidents.size(), 1u);
}

TEST_F(RegistrationWorkerTest, FailuresStayInTheirPartAndNothingEscapes) {
    EnableTargets(L"Infected");
    VirusMap viruses;
    viruses.emplace(L"a.exe", Infected(L"V1"));
    viruses.emplace(L"b.exe", Infected(L"V2"));
    viruses.emplace(L"c.exe", Infected(L"V3"));

    // A failing alert does not stop the incidents; a failing incident ends the rest.
    d.alerter->result = E_FAIL;
    // a.exe is recorded, b.exe fails and c.exe is no longer recorded, which leaves one incident.
    d.stats->failIncidentOn = 2;
    CNotificationsWorker first(L"Infected", true, kProfile, {}, viruses, Message());
    first.Execute();
    // Two Admin, one Sender and three Receiver mails: the failing alert and incident take none of
    // them away.
    EXPECT_EQ(d.Mails().size(), 6u);
    ASSERT_EQ(d.stats->incidents.size(), 1u);
    EXPECT_EQ(std::wstring(d.stats->incidents[0].second[L"FileName"].bstrVal), L"a.exe");

    // A notifier throwing something else: the job still ends normally and goes on.
    d.alerter->result = S_OK;
    d.alerter->alerts.clear();
    d.stats->incidents.clear();
    notifier->throwOther = true;
    CNotificationsWorker second(L"Infected", true, kProfile, {}, viruses, Message());
    EXPECT_NO_THROW(second.Execute());
    EXPECT_EQ(d.alerter->alerts.size(), 1u);
    EXPECT_EQ(d.stats->incidents.size(), 3u);

    // No statistics store: logged, nothing thrown. No administration server needed.
    EXPECT_EQ(d.components.count(CID_ADMIN_GATE), 0u);
    // Read before the erase, which drops the map's entry; the reference is then released by hand.
    IUnknown* store = d.components[CID_STATS_STORE];
    d.components.erase(CID_STATS_STORE);
    store->Release();
    CNotificationsWorker third(L"Infected", true, kProfile, {}, viruses, Message());
    EXPECT_NO_THROW(third.Execute());
}

TEST(RegistrationDateTimeTest, MakeDateTimeMapHoldsAnOleDateAsDouble) {
    PropertyMap map = MakeDateTimeMap();
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map[L"DateTime"].vt, VT_R8);
    EXPECT_GT(map[L"DateTime"].dblVal, 40000.0); // after 2009
}

} // namespace
