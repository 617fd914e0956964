// The mailbox notifier in the running main service: the installation's StoreAlert
// selected as the mail sender (its class under CID_MAIL_NOTIFIER, which the
// notifier list names), MailHost with the stand-in engine under the machine's
// service manager, and scanagent submitting an infected message from another
// process. The administrators' mail leaves the service's mailbox through the store
// and arrives at smtpsink.
#include "mailhost/tests/HostTestSupport.h"

#include "Common/Helpers/ComponentIds.h"
#include "platform/mapi/MessageStore.h"
#include "scanbridge/engineclient/base_client.h"
#include "standins/engine/tests/EngineProcess.h"
#include "testsupport/ServiceManagerFixture.h"
#include "testsupport/SmtpSinkFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <pwd.h>
#include <unistd.h>

using namespace hosttest;

namespace {

const std::wstring kDefault = L"SOFTWARE\\Norvane\\Kyrix for Exchange\\Profiles\\Default";
const wchar_t* kStoreAlertClass = L"{BC2115FB-C424-465F-B0B1-9C8A556DA4A2}";

// The account name of the running process, or its number as text, such as "1000", when the system
// has no entry for it.
std::string Me() {
    struct passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : std::to_string(::geteuid());
}

// Builds the installation from the outside in: registry, mail store and account first, then the
// engine, and the service last, so that the service starts with its complete configuration.
class StoreAlertInService : public testsupport::ServiceManagerFixture {
protected:
    void SetUp() override {
        testsupport::ServiceManagerFixture::SetUp();
        // The skip returns from SetUp at once, so nothing below runs and the test body is left
        // out.
        if (!std::filesystem::exists(testsupport::BinPath("StatsStore.so")))
            GTEST_SKIP() << "the statistics store is not built";
        std::string out;
        ASSERT_TRUE(testsupport::InstallMachine(&out)) << out;
        ASSERT_TRUE(sink.ok()) << sink.error();
        // A mailbox of the service's own account: no logon is needed for it.
        ASSERT_TRUE(platform::mapi::AddServer("127.0.0.1", "127.0.0.1:" + std::to_string(sink.port())));
        // The last argument is the sender address the test later looks for in the sink's events.
        // The settings say "localhost" while the store is registered as 127.0.0.1.
        ASSERT_TRUE(platform::mapi::AddMailbox("127.0.0.1", "alerts", Me(), "alerts@demo.example"));
        const std::wstring mapi = std::wstring(kSuite) + L"\\NotificationProtocol\\MAPI";
        // The tool call below writes these two values again, the same ones, and adds the password.
        SetString(mapi, L"Server", L"localhost");
        SetString(mapi, L"MailBox", L"alerts");
        // The password is never checked for a mailbox without "@", but a send fails when the
        // setting is missing, so some line has to be piped in.
        ASSERT_EQ(0, RunInstalled("echo unused | " + testsupport::BinPath("storealert-tool") +
                                      " account --server localhost --mailbox alerts",
                                  &out))
            << out;
        SetString(std::wstring(kSuite) + L"\\Components\\" + CID_MAIL_NOTIFIER, L"CLSID", kStoreAlertClass);
        SetString(std::wstring(kSuite) + L"\\Notificators\\Default", L"1", CID_MAIL_NOTIFIER);
        SetDword(std::wstring(kSuite) + L"\\Logging", L"DumpToLog", 3);
        SetString(std::wstring(kSuite) + L"\\Logging", L"DebugLogsPath",
                  platform::FromUtf8(platform::MachineRoot() + "/logs"));

        SetDword(kDefault + L"\\Registrator", L"UncurableAction", 0);
        SetDword(kDefault + L"\\Quarantine", L"Type", 1);
        SetString(kDefault + L"\\Quarantine\\Disk", L"Path", L"C:\\Quarantine");
        const std::wstring infected = kDefault + L"\\Notifications\\Infected\\";
        SetDword(infected + L"Admin", L"Enabled", 1);
        // Two addresses here mean two submissions; the counts in the test depend on it.
        SetString(infected + L"Admin", L"Recipients", L"admin@demo.example; security@demo.example");
        SetString(infected + L"Admin", L"Subject", L"Infected object found");
        SetString(infected + L"Admin", L"Body", L"%FileName% from %MessageSender%: %Viruses%");
        // With the sender's and receiver's mails switched off, only the administrators' mails
        // reach the sink, and the exact count of two holds.
        for (const wchar_t* target : {L"Sender", L"Receiver"})
            SetDword(infected + target, L"Enabled", 0);

        std::string why;
        ASSERT_TRUE(engine.Start(&why)) << why;
        ASSERT_TRUE(hosttest::StartMailHostService(&out)) << out;
    }
    // GoogleTest calls this even after a skipped or failed SetUp, so the service and the engine
    // may never have been started; the results of stopping them are not checked. The service goes
    // before the engine it uses.
    void TearDown() override {
        std::string out;
        hosttest::StopMailHostService(&out);
        engine.Stop();
        testsupport::ServiceManagerFixture::TearDown();
    }

    // As a member, the sink is destroyed only after TearDown has stopped the service that mails to
    // it.
    testsupport::SmtpSinkFixture sink;
    enginetest::EngineProcess engine;
};

// Follows one infected message from scanagent, a separate process, through the service to the
// sink, and then reads the store's log to see how the two mails got there.
TEST_F(StoreAlertInService, AnInfectedMessagesAdministratorMailGoesOutThroughTheStore) {
    std::string out;
    ASSERT_EQ(0, RunInstalled("scanagent virus " + testsupport::SourceDir() +
                                  "/standins/scanagent/tests/data/eicar.eml --wait 60",
                              &out))
        << out;
    auto submits = [](const std::vector<std::string>& log) {
        // rfind with position 0 can match only at the start of the line, so this counts lines
        // beginning with "Submit ".
        return std::count_if(log.begin(), log.end(),
                             [](const std::string& l) { return l.rfind("Submit ", 0) == 0; });
    };
    // The store logs a submission only once the relay has taken it: the sink can hold
    // both messages while the second submission is still finishing.
    ASSERT_TRUE(WaitFor(
        [&] { return sink.Messages().size() >= 2 && submits(platform::mapi::StoreLog()) >= 2; }, 60000))
        << ::testing::PrintToString(platform::mapi::StoreLog());
    std::vector<std::string> events = sink.Events();
    for (const char* to : {"admin@demo.example", "security@demo.example"})
        EXPECT_NE(events.end(), std::find_if(events.begin(), events.end(),
                                             [&](const std::string& e) {
                                                 // The sender must be the mailbox's address from
                                                 // AddMailbox, not its name "alerts".
                                                 return e.find(std::string("from alerts@demo.example to ") +
                                                               to) != std::string::npos;
                                             }))
            << to << "\n"
            << ::testing::PrintToString(events);
    for (const std::string& mail : sink.Messages())
        EXPECT_NE(std::string::npos, mail.find("Subject: Infected object found")) << mail;
    // Both recipients of the notification went through one session.
    std::vector<std::string> log = platform::mapi::StoreLog();
    // A single logon for two submissions shows that the service kept the notifier object, and with
    // it the session, between the two recipients.
    EXPECT_EQ(1, std::count_if(log.begin(), log.end(),
                               [](const std::string& l) { return l.rfind("Logon ", 0) == 0; }))
        << ::testing::PrintToString(log);
    EXPECT_EQ(2, submits(log)) << ::testing::PrintToString(log);
    // Nothing may be left behind in the Outbox once both submissions are finished.
    EXPECT_TRUE(platform::mapi::FolderFiles("127.0.0.1", "alerts", "Outbox").empty());
}

} // namespace
