/*
 * Drives reports from the mail host's connector through the info sender into an agent library,
 * krxipc.so, which writes the calls it receives to a text file that the tests read back. The
 * fixture supplies settings, an engine double and a job queue that runs in line. A test that needs
 * the agent calls InstallAgent before Init, so that the library and its registry entry are found.
 * Connector and sender are singletons, so their state is shared by the tests that run in one
 * process. The last two tests check static helpers and need no fixture.
 */
#include "mailhost/productinfo/EngineInfo.h"
#include "mailhost/productinfo/HMConnector.h"
#include "mailhost/productinfo/HMInfoSender.h"
#include "mailhost/productinfo/tests/TestSupport.h"

#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <sys/stat.h>

using namespace pitest;

namespace {

const wchar_t kAgentKey[] = L"SOFTWARE\\Tesmar\\Helmark\\Kyrix (R) Helmark Agent\\Settings";

// An engine with two bases. The record counts 300 and 45 sum to the count=345 that the version
// report must carry, and the returned 20 is the newer of the two base stamps. With up cleared it
// returns 0 and leaves the answer unfilled, which reaches the agent as a total of 0.
class CEngineTotal : public ProductInfo::IEngineInfoSource {
public:
    bool up = true;
    uint32_t GetBaseInfo(ProductInfo::EngineAnswer& answer) override {
        if (!up)
            return 0;
        answer.bases = {{L"a", 10, 300}, {L"b", 20, 45}};
        return 20;
    }
    std::wstring GetSpamSiftVersion() override { return std::wstring(); }
};
CEngineTotal g_total;

class AgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Order matters: logging is set up before anything can write a line, and the store is
        // installed before Put, which writes through g_store.
        logs = EnableLogs();
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        InstallFakeStore();
        ProductInfo::SetEngineInfoSource(&g_total);
        // The job runs on the calling thread and is freed at once, so a report has reached the
        // library when the connector call returns and Calls() needs no waiting. The callback owns
        // the job it is given.
        CHMConnector::SetJobQueue([](IRequest* job) {
            job->Execute();
            delete job;
        });
        // HMMode 1 turns reporting on; a later test sets 2 and expects silence.
        Put(kSuite, L"Settings\\HMMode", CComVariant(LONG(1)));
        Put(kSuite, L"ServiceAccount\\User", CComVariant(L"svc-mail"));
        Put(kApp, L"Settings\\WebAccessUrl", CComVariant(L"http://host/admin"));
    }
    // The agent folder with the library of that name as krxipc.so and its record file.
    void InstallAgent(const char* library = "krxipc.so", mode_t folderMode = 0755) {
        home = platform::EnsureMachineFolder("agent");
        std::filesystem::copy_file(testsupport::BinPath(library), home + "/krxipc.so",
                                   std::filesystem::copy_options::overwrite_existing);
        // The file gets 0755 whatever the argument. Only the folder mode varies, so a refusal with
        // 0775 is due to the folder.
        chmod((home + "/krxipc.so").c_str(), 0755);
        chmod(home.c_str(), folderMode);
        record = home + "/calls.txt";
        // The library takes the path of its record file from the environment, so this must be set
        // before its first call.
        setenv("KRXIPC_RECORD_FILE", record.c_str(), 1);
        SetRegistryString(kAgentKey, L"Home", platform::FromUtf8(home));
    }
    static CHMConnector& Connector() { return stdex::singleton<CHMConnector>::Instance(); }
    static HMA::CHMInfoSender& Sender() { return stdex::singleton<HMA::CHMInfoSender>::Instance(); }
    // Empty when the file does not exist, so an empty result means that no call was recorded.
    std::string Calls() const { return ReadFile(record); }

    std::string logs, home, record;
};

TEST_F(AgentTest, ReportsReachTheAgentWithTheirFieldsAtTheirOffsets) {
    InstallAgent();
    ASSERT_EQ(home + "/krxipc.so", HMA::CHMInfoSenderImpl::FindAgentLibrary());
    // An empty string means no objection to the library file or its folder.
    ASSERT_EQ("", HMA::CHMInfoSenderImpl::CheckTrusted(home + "/krxipc.so"));
    Connector().Init();
    std::string calls = Calls();
    EXPECT_NE(std::string::npos, calls.find("ctor component=45 number=1000\n")) << calls;
    EXPECT_NE(std::string::npos,
              calls.find("version handle=component45 number=500 count=345 user=\"svc-mail\""))
        << calls;
    // The fixed text with its line ends takes 18 + 1 + 9 + 2 = 30 bytes and the URL 17, which
    // gives length 47.
    EXPECT_NE(
        std::string::npos,
        calls.find(
            "put_cfg handle=component45 length=47 text=\"[MSExchangeServer]\\nAdminURL=http://host/admin"
            "\\n\\n\""))
        << "30 + n bytes: " << calls;

    // The number after @ is the byte offset of the field in the record, so a count written to a
    // neighbouring field fails here.
    struct {
        const wchar_t* counter;
        const char* field;
    } cases[] = {
        {L"ScannedObjects", "scanned@8=1"},
        {L"InfectedObjects", "infected@16=1"},
        {L"SuspiciousObjects", "suspicious@32=1"},
        {L"CuredObjects", "cured@80=1"},
        {L"BadObjects", "bad@136=1"},
        {L"QuarantinedObjects", "moved@104=1"},
        {L"DeletedObjects", "deleted@88=1"},
        {L"BlockedObjects", "blocked@120=1"},
    };
    for (const auto& c : cases) {
        // Drops the earlier calls, so the line read below belongs to this counter alone.
        std::remove(record.c_str());
        Connector().IncrementStatistic(c.counter);
        std::string line = Calls();
        EXPECT_NE(std::string::npos, line.find("magic@0=0xFEEDF001 version@4=433")) << line;
        EXPECT_NE(std::string::npos, line.find(c.field)) << line;
        EXPECT_NE(std::string::npos, line.find("stray=0")) << line;
        // Exactly one counter field holds the count.
        size_t ones = 0;
        // Counts the fields that print exactly 1; the space after the digit keeps values such as
        // 10 out.
        for (size_t at = line.find("=1 "); at != std::string::npos; at = line.find("=1 ", at + 1))
            ++ones;
        EXPECT_EQ(1u, ones) << line;
    }
    // SpamMessages is in this list although ClassifyCounter gives it a scan result code, 6: having
    // a code does not mean having a field in the record.
    for (const wchar_t* silent :
         {L"FilteredObjects", L"BlockedDistributions", L"ClearObjects", L"SpamMessages", L"PassedObjects"}) {
        std::remove(record.c_str());
        Connector().IncrementStatistic(silent);
        std::string line = Calls();
        EXPECT_EQ(std::string::npos, line.find("=1 "))
            << "no counter for " << platform::ToUtf8(silent) << line;
    }

    std::remove(record.c_str());
    PropertyMap props;
    // The location must come out as bare addresses: the SMTP: prefix and both kinds of bracket go,
    // and the parts are joined with a semicolon and a space.
    props[L"PR_ADDR_TO"] = CComVariant(L"[SMTP:<a@x.com>];[SMTP:b@x.com]");
    VirusMap viruses;
    PropertyMap skipped, reported;
    // The entry with type -1 is passed over. The single line expected below shows that only b.exe
    // is sent.
    skipped[L"InfectionType"] = CComVariant(LONG(-1));
    skipped[L"InfectionName"] = CComVariant(L"Skip.Me");
    reported[L"InfectionType"] = CComVariant(LONG(3));
    reported[L"InfectionName"] = CComVariant(L"Eicar-Test");
    viruses.emplace(L"a.txt", skipped);
    viruses.emplace(L"b.exe", reported);
    Connector().RegisterVirusEvent(props, viruses, L"QuarantinedObjects");
    std::string line = Calls();
    EXPECT_EQ("virus_event handle=component45 object=\"b.exe\" infection=\"Eicar-Test\" user=\"svc-mail\" "
              "location=\"a@x.com; b@x.com\" type=3 action=1024\n",
              line);
}

TEST_F(AgentTest, AbsentAgentMakesEverySendNotBound) {
    Connector().Init();
    EXPECT_EQ(HMA::kNotBound, Sender().AddScanned(1));
    EXPECT_EQ(HMA::kNotBound, Sender().AddScanResult(1, 1));
    EXPECT_EQ(HMA::kNotBound, Sender().AddScanAction(0, 1));
    EXPECT_EQ(HMA::kNotBound, Sender().SendVersion(500, 1, L"u"));
    EXPECT_EQ(HMA::kNotBound, Sender().SendConfig(L"s", L"u"));
    EXPECT_EQ(HMA::kNotBound, Sender().SendVirusEvent(L"o", L"i", 1, 8, L"l", L"u"));
    // The count is checked before the binding: 0 and -2 give kBadCount although no library is
    // loaded, while a count of 1 gives kNotBound above.
    EXPECT_EQ(HMA::kBadCount, Sender().AddScanResult(1, 0));
    EXPECT_EQ(HMA::kBadCount, Sender().AddScanAction(1, -2));
    Connector().IncrementStatistic(L"InfectedObjects");
    Connector().ShutDown();
}

TEST_F(AgentTest, WritableFolderKeepsTheLibraryUnloaded) {
    // 0775 differs from the default 0755 by the group write bit alone, and that is enough to
    // refuse the folder.
    InstallAgent("krxipc.so", 0775);
    Sender().Init(45);
    EXPECT_EQ(HMA::kNotBound, Sender().AddScanned(1));
    EXPECT_EQ("", Calls()) << "the library never ran";
    EXPECT_TRUE(WaitForText(logs + "/HMConnector.log", "is writable by group or others"));
}

TEST_F(AgentTest, LibraryWithoutVirusEntryHasNoHandle) {
    InstallAgent("krxipc_novirus.so");
    Sender().Init(45);
    // The two answers differ for a reason: the virus entry itself is missing, hence kNotBound,
    // while AddScanned is bound but has no handle to work with, hence kCallFailed.
    EXPECT_EQ(HMA::kCallFailed, Sender().AddScanned(1));
    EXPECT_EQ(HMA::kNotBound, Sender().SendVirusEvent(L"o", L"i", 1, 8, L"l", L"u"));
    EXPECT_EQ(std::string::npos, Calls().find("ctor")) << "the constructor is bound after the missing entry";
}

TEST_F(AgentTest, RefusingAgentAndModeOffStayQuiet) {
    InstallAgent();
    Put(kSuite, L"Settings\\HMMode", CComVariant(LONG(2)));
    Connector().Init();
    Connector().IncrementStatistic(L"InfectedObjects");
    EXPECT_EQ("", Calls()) << "mode 2 is off";
    // Makes the library's constructor call return 5, so no handle exists afterwards. It has to be
    // set before Init and removed again so that later constructor calls are not affected.
    setenv("KRXIPC_CTOR_RESULT", "5", 1);
    Sender().Init(45);
    unsetenv("KRXIPC_CTOR_RESULT");
    EXPECT_EQ(HMA::kCallFailed, Sender().AddScanned(1));
}

TEST_F(AgentTest, EngineDownReportsZeroTotalAndMissingUrlSendsNoConfig) {
    InstallAgent();
    g_total.up = false;
    // The key has the store's profile|name form. Without the URL only the config is dropped; the
    // version report still goes out, with count 0 because the engine is down.
    g_store->values.erase(std::wstring(kApp) + L"|Settings\\WebAccessUrl");
    Connector().Init();
    std::string calls = Calls();
    EXPECT_NE(std::string::npos, calls.find("version handle=component45 number=500 count=0")) << calls;
    EXPECT_EQ(std::string::npos, calls.find("put_cfg")) << calls;
    EXPECT_TRUE(WaitForText(logs + "/HMConnector.log", "Error in CHMConnector::Init: "));
}

TEST(AgentPure, ResultsClassesAndRecords) {
    // Results go through a table: 2 to 5 drop by one, 7 and -8 become 5 and 6, 0 and -9999 stay as
    // they are, and 1, -1 and 99, which have no entry, fall to 7.
    struct {
        int in, out;
    } results[] = {{0, 0},  {2, 1},         {3, 2}, {4, 3},  {5, 4}, {7, 5},
                   {-8, 6}, {-9999, -9999}, {1, 7}, {-1, 7}, {99, 7}};
    for (const auto& r : results)
        EXPECT_EQ(r.out, HMA::CHMInfoSenderImpl::MapResult(r.in)) << r.in;

    // InfectedObjects is a finding and not something done to the object, so like the empty name it
    // gives -1.
    struct {
        const wchar_t* action;
        int code;
    } actions[] = {{L"CuredObjects", 8},     {L"QuarantinedObjects", 1024},  {L"DeletedObjects", 512},
                   {L"PassedObjects", 2048}, {L"BlockedObjects", 0x1000000}, {L"", -1},
                   {L"InfectedObjects", -1}};
    for (const auto& a : actions)
        EXPECT_EQ(a.code, CHMConnector::VirusEventActionCode(a.action));

    EXPECT_EQ(CHMConnector::kScanResult, CHMConnector::ClassifyCounter(L"SpamMessages").category);
    EXPECT_EQ(6, CHMConnector::ClassifyCounter(L"SpamMessages").code);
    EXPECT_EQ(CHMConnector::kNone, CHMConnector::ClassifyCounter(L"FilteredObjects").category);

    unsigned char record[HMA::kStatRecordSize];
    // The count 3 goes to the offset passed in, 16. The values at 152 and 144 are tested by range:
    // the first is a multiple of the count between 3 x 1 and 3 x 15, the second lies from 3 x
    // 50000000 up to, but not including, 3 x 100000000.
    HMA::CHMInfoSender::BuildRecord(record, 16, 3);
    int64_t v = 0, small = 0, large = 0;
    std::memcpy(&v, record + 16, 8);
    std::memcpy(&small, record + 152, 8);
    std::memcpy(&large, record + 144, 8);
    EXPECT_EQ(3, v);
    EXPECT_TRUE(small >= 3 && small <= 45 && small % 3 == 0) << small;
    EXPECT_TRUE(large >= 150000000 && large < 300000000) << large;

    // 0xD800 is half of a surrogate pair and has no encoding of its own, so a question mark takes
    // its place.
    EXPECT_EQ("a?b", HMA::CHMInfoSenderImpl::Narrow(std::wstring(L"a") + wchar_t(0xD800) + L"b"));
}

TEST(AgentPure, EventLocationFallsBack) {
    PropertyMap p;
    EXPECT_EQ(L"", CHMConnector::BuildEventLocation(p));
    // An empty display name counts as absent and the folder is used. Once it holds Ann it wins
    // over the folder.
    p[L"PR_DISPLAY_TO"] = CComVariant(L"");
    p[L"MessageFolder"] = CComVariant(L"Inbox");
    EXPECT_EQ(L"Inbox", CHMConnector::BuildEventLocation(p));
    p[L"PR_DISPLAY_TO"] = CComVariant(L"Ann");
    EXPECT_EQ(L"Ann", CHMConnector::BuildEventLocation(p));
}

} // namespace
