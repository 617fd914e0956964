// The registrator inside a running MailHost: the service runs under the machine's
// service manager with the real engine proxy against the stand-in engine, its
// statistics store and mail notifier replaced in the component table by the classes
// of RegistrationServiceDoubles.so, and scanagent submits messages from another
// process. Action 0 quarantines on disk; the administrators' mail goes to the
// notifier double. One variant keeps the installed statistics store and reads the
// incident and the counters back from its database. One service start per test.
#include "RegistrationServiceDoubles.h"

#include "mailhost/tests/HostTestSupport.h"

#include "Common/Helpers/ComponentIds.h"

#include "platform/file/File.h"
#include "scanbridge/engineclient/base_client.h"
#include "standins/engine/tests/EngineProcess.h"
#include "testsupport/ServiceManagerFixture.h"

#include "platform/crypt/Crypt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

extern char** environ;

using namespace hosttest;
namespace fs = std::filesystem;

namespace {

const std::wstring kApp = L"SOFTWARE\\Norvane\\Kyrix for Exchange";
const std::wstring kDefault = kApp + L"\\Profiles\\Default";
// The same profile as the statistics records name it: application key, dollar sign, profile name.
// The settings lie under kDefault, with "Profiles" in the path, so the two spellings cannot stand
// in for each other.
const std::string kProfileKey = "SOFTWARE\\Norvane\\Kyrix for Exchange$Default";
// The standard EICAR antivirus test string. The doubled backslash is a single byte in the string,
// which matters because the quarantined file is compared with it byte for byte.
const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const wchar_t* kQuarantine = L"C:\\Quarantine";

// Empty lines are dropped, so the number of lines equals the number of records, and an empty text
// gives an empty list.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// The records of one kind in the statistics double's file, as their fields.
std::vector<std::vector<std::string>> Records(const std::string& text, const std::string& kind) {
    std::vector<std::vector<std::string>> out;
    for (const std::string& line : Lines(text)) {
        // The kind stays in front as field 0, so the callers find the first argument at index 1.
        // Reading fields[0] relies on Lines() handing on no empty line.
        std::vector<std::string> fields = regservice::Fields(line);
        if (fields[0] == kind)
            out.push_back(fields);
    }
    return out;
}

// "name=value;name=value;" as a map.
std::map<std::string, std::string> Columns(const std::string& text) {
    // Each item is cut at its first equals sign, so "a=b=c" gives a the value "b=c". An item
    // without one is skipped, and a name that comes twice keeps its last value. A semicolon inside
    // a value would end that value early.
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ';');) {
        size_t eq = item.find('=');
        if (eq != std::string::npos)
            out[item.substr(0, eq)] = item.substr(eq + 1);
    }
    return out;
}

// Starts the whole chain for each test and reads the outcome from outside. The doubles live in the
// service's process, not in the test's, so the files they write in the records folder are the way
// to see what they were called with.
class RegistrationService : public testsupport::ServiceManagerFixture {
protected:
    // The installed statistics store instead of the double.
    virtual bool RealStore() const { return false; }

    void SetUp() override {
        testsupport::ServiceManagerFixture::SetUp();
        // Checked before anything is installed. A skip or a failed assertion in SetUp still leads
        // to TearDown, which therefore also runs when neither the engine nor the service was
        // started.
        if (RealStore() && !fs::exists(testsupport::BinPath("StatsStore.so")))
            GTEST_SKIP() << "the statistics store is not built";
        records = platform::EnsureMachineFolder(regservice::kFolder) + "/";
        std::string out;
        ASSERT_TRUE(testsupport::InstallMachine(&out)) << out;
        ASSERT_EQ(0, Run(testsupport::BinPath("regsvr") + " " +
                             testsupport::BinPath("RegistrationServiceDoubles.so"),
                         &out))
            << out;
        // Comes after the installation, which has already filled the component table, so that this
        // entry takes the place of the installed store. A test with the real store only checks
        // that the entry is there.
        if (!RealStore())
            AddComponent(CID_STATS_STORE, regservice::kIidStatsStore, 1, regservice::kStatsClsid);
        else if (!Installed(std::wstring(kSuite) + L"\\Components\\" + CID_STATS_STORE))
            GTEST_SKIP() << "the installation data has no statistics store";
        AddComponent(regservice::kNotifierId, regservice::kIidMailNotifier, 1, regservice::kNotifierClsid);
        SetString(std::wstring(kSuite) + L"\\Notificators\\Default", L"1", regservice::kNotifierId);
        SetDword(std::wstring(kSuite) + L"\\Logging", L"DumpToLog", 3);
        SetString(std::wstring(kSuite) + L"\\Logging", L"DebugLogsPath",
                  platform::FromUtf8(platform::MachineRoot() + "/logs"));

        SetDword(kDefault + L"\\Registrator", L"UncurableAction", 0);
        // Type 1 puts infected objects into the disk folder set on the next line. The last test
        // changes it to 2, the database quarantine.
        SetDword(kDefault + L"\\Quarantine", L"Type", 1);
        SetString(kDefault + L"\\Quarantine\\Disk", L"Path", kQuarantine);
        const std::wstring infected = kDefault + L"\\Notifications\\Infected\\";
        SetDword(infected + L"Admin", L"Enabled", 1);
        SetString(infected + L"Admin", L"Recipients", L"admin@demo.example; security@demo.example");
        SetString(infected + L"Admin", L"Subject", L"Infected object found");
        SetString(infected + L"Admin", L"Body",
                  L"%FileName% from %MessageSender% (%MessageSubject%): %State%, %Viruses%");
        // With the other two targets switched off, every mail in the notifier's file belongs to an
        // administrator, which the exact count of two relies on.
        for (const wchar_t* target : {L"Sender", L"Receiver"})
            SetDword(infected + target, L"Enabled", 0);

        // The engine is up before the service starts and, in TearDown, goes down after it, so the
        // service is not left running without its engine.
        StartEngine();
        ASSERT_TRUE(hosttest::StartMailHostService(&out)) << out;
    }
    void TearDown() override {
        StopService();
        StopEngine();
        testsupport::ServiceManagerFixture::TearDown();
    }
    // The outcome is ignored because some tests stop the service themselves and TearDown then
    // stops it a second time.
    void StopService() {
        std::string out;
        hosttest::StopMailHostService(&out);
    }
    void StartEngine() {
        std::string why;
        ASSERT_TRUE(engine.Start(&why)) << why;
    }
    void StopEngine() { engine.Stop(); }
    int Run(const std::string& command, std::string* out = nullptr) {
        return hosttest::RunInstalled(command, out);
    }
    // Uses EXPECT, so a failing scanagent is reported but its output is still returned and the
    // caller's own checks run on it. The message name is relative to scanagent's test data in the
    // source tree.
    std::string Agent(const std::string& message) {
        std::string out;
        EXPECT_EQ(0, Run("scanagent virus " + testsupport::SourceDir() + "/standins/scanagent/tests/data/" +
                             message + " --wait 60",
                         &out))
            << out;
        return out;
    }
    // Reads the file anew on every call, which is what lets WaitFor poll it while the service is
    // still writing.
    std::string Stats() { return ReadFile(records + regservice::kStatsLog); }
    std::string Mails() { return ReadFile(records + regservice::kNotifierLog); }
    static bool Installed(const std::wstring& key) {
        HKEY k = nullptr;
        // Any failure to open the key counts as "not installed", a refused access as well as a
        // missing key.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
            return false;
        RegCloseKey(k);
        return true;
    }
    // The quarantine folder's file names.
    std::vector<std::string> QuarantineFiles() {
        std::vector<std::string> names;
        fs::path folder = platform::ToLinuxPath(kQuarantine);
        // With an error code a missing folder gives an empty list and no exception, which is
        // needed because the folder is polled before the first file is in it.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec))
            names.push_back(entry.path().filename().string());
        // A directory is listed in no particular order. Sorting puts a name before the same name
        // with ".info" added, so the data file is at index 0 and its description at index 1.
        std::sort(names.begin(), names.end());
        return names;
    }
    // The sum of each counter written to the statistics store.
    std::map<std::string, long> Counters() {
        // A record holds the kind, the profile, the counter's name and the amount added. A counter
        // that was never written is absent from the map, not zero, so a test can tell the two
        // apart with count().
        std::map<std::string, long> sums;
        for (const auto& r : Records(Stats(), "IncrementParam")) {
            EXPECT_EQ(r.size(), 4u);
            if (r.size() == 4) {
                EXPECT_EQ(r[1], kProfileKey);
                sums[r[2]] += std::stol(r[3]);
            }
        }
        return sums;
    }

    // scanagent with eicar.eml: the replacement, the quarantine files and the mails.
    void ExpectEicarReplacedQuarantinedAndMailed() {
        // The infected one: the agent gets the replacement attachment and a cured verdict.
        std::string out = Agent("eicar.eml");
        // The three escaped bytes are the UTF-8 byte order mark. The last escape ends where it
        // does only because "T" is no hexadecimal digit; a text starting with a letter from A to F
        // would be swallowed by it.
        EXPECT_NE(
            std::string::npos,
            out.find("SetMessageInfo(1, {FileBody = \"\xEF\xBB\xBFThe attachment was infected and has been "
                     "removed by Kyrix Strata Suite.\", FileName = \"report.com.txt\"})"))
            << out;
        EXPECT_NE(std::string::npos, out.find("SetMessageInfo(0, (null))")) << out;
        EXPECT_NE(std::string::npos, out.find("verdict: sr_cured")) << out;

        // The quarantine job runs on the service's pool: the data file and its description.
        ASSERT_TRUE(WaitFor([&] { return QuarantineFiles().size() >= 2; })) << Stats();
        // The wait above ends at two files or more and the exact count is checked afterwards, so a
        // surplus file shows up as a wrong count and not as a timeout.
        std::vector<std::string> files = QuarantineFiles();
        ASSERT_EQ(files.size(), 2u);
        const std::regex dataName("report\\.com-\\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\}");
        EXPECT_TRUE(std::regex_match(files[0], dataName)) << files[0];
        EXPECT_EQ(files[1], files[0] + ".info");
        std::string folder = platform::ToLinuxPath(kQuarantine) + "/";
        EXPECT_EQ(ReadFile(folder + files[0]), kEicar);
        std::string info = ReadFile(folder + files[1]);
        // Must hold before the mark is cut off below: substr(2) throws on a shorter text. The two
        // bytes FF FE mark UTF-16LE and are removed before the decoding.
        ASSERT_GE(info.size(), 2u);
        EXPECT_EQ(info.substr(0, 2), "\xFF\xFE");
        std::string description = platform::ToUtf8(platform::FromUtf16LE(info.substr(2)));
        // Where a piece starts with a section name, the value has to follow directly below it. The
        // order of the sections among themselves is not checked.
        for (const char* line : {"[Infected]\r\nFileName=report.com\r\n", "PR_SUBJECT=Quarterly report\r\n",
                                 "PR_SENDER_EMAIL_ADDRESS=alice@demo.example\r\n",
                                 "[Viruses]\r\nreport.com=Kyrix.Test.EICAR-MD5\r\n",
                                 "[Macroses]\r\nMessageRecipients=bob@demo.example\r\n"})
            EXPECT_NE(std::string::npos, description.find(line)) << line << "\nin:\n" << description;

        // One mail per administrator, through the notifier double.
        ASSERT_TRUE(WaitFor([&] { return Lines(Mails()).size() >= 2; })) << Mails();
        std::vector<std::string> mails = Lines(Mails());
        // Stops here on any other number, since the loop uses the same index for the two expected
        // recipients. Their order is that of the Recipients setting.
        ASSERT_EQ(mails.size(), 2u) << Mails();
        const char* recipients[] = {"admin@demo.example", "security@demo.example"};
        for (size_t i = 0; i < mails.size(); ++i) {
            std::vector<std::string> mail = regservice::Fields(mails[i]);
            ASSERT_EQ(mail.size(), 3u) << mails[i];
            EXPECT_EQ(mail[0], recipients[i]);
            EXPECT_EQ(mail[1], "Infected object found");
            // Position 0 means that the body starts with this text, the template with its macros
            // filled in up to the viruses. That last part is only searched for the virus name, so
            // its exact layout is left open.
            EXPECT_EQ(mail[2].find("report.com from alice@demo.example (Quarterly report): Quarantined, "),
                      0u)
                << mail[2];
            EXPECT_NE(std::string::npos, mail[2].find("Kyrix.Test.EICAR-MD5")) << mail[2];
        }
    }

    std::string records;
    enginetest::EngineProcess engine;
};

TEST_F(RegistrationService, CleanMessagePassesAndEicarAttachmentIsReplacedQuarantinedAndNotified) {
    // A clean message: counted, nothing replaced, stored, mailed or recorded as an incident.
    std::string clean = Agent("clean.eml");
    EXPECT_NE(std::string::npos, clean.find("verdict: sr_clean")) << clean;
    EXPECT_EQ(std::string::npos, clean.find("FileBody")) << clean;
    std::map<std::string, long> afterClean = Counters();
    EXPECT_GT(afterClean["ScannedObjects"], 0) << Stats();
    // Compared with each other and not with a fixed number: whatever the message was counted as,
    // each object scanned must also be counted as clear.
    EXPECT_EQ(afterClean["ScannedObjects"], afterClean["ClearObjects"]) << Stats();
    EXPECT_EQ(afterClean.count("InfectedObjects"), 0u) << Stats();

    ExpectEicarReplacedQuarantinedAndMailed();
    // A failed ASSERT in the helper leaves only the helper. Without this check the test would go
    // on and wait for an incident that may never come.
    if (HasFatalFailure())
        return;

    // The incident, once the notification job wrote it; then the counters of both messages.
    ASSERT_TRUE(WaitFor([&] { return !Records(Stats(), "AddIncident").empty(); })) << Stats();
    auto incidents = Records(Stats(), "AddIncident");
    ASSERT_EQ(incidents.size(), 1u) << Stats();
    ASSERT_EQ(incidents[0].size(), 3u);
    EXPECT_EQ(incidents[0][1], kProfileKey);
    std::map<std::string, std::string> incident = Columns(incidents[0][2]);
    const std::map<std::string, std::string> expected = {{"FileName", "report.com"},
                                                         {"MessageRecipients", "bob@demo.example"},
                                                         {"MessageSender", "alice@demo.example"},
                                                         {"MessageSubject", "Quarterly report"},
                                                         {"State", "Quarantined"},
                                                         {"VirusName", "Kyrix.Test.EICAR-MD5"}};
    for (const auto& [column, value] : expected)
        EXPECT_EQ(incident[column], value) << column;
    EXPECT_FALSE(incident["DateTime"].empty());

    std::map<std::string, long> counters = Counters();
    // What eicar.eml alone adds, found by subtracting the counters taken after the clean message:
    // two objects scanned, of which one is clear and one infected, and the infected one
    // quarantined. A counter missing from the first map counts as 0.
    struct Delta {
        const char* counter;
        long added;
    } deltas[] = {
        {"ScannedObjects", 2}, {"ClearObjects", 1}, {"InfectedObjects", 1}, {"QuarantinedObjects", 1}};
    for (const Delta& d : deltas)
        EXPECT_EQ(counters[d.counter] - afterClean[d.counter], d.added) << d.counter << "\n" << Stats();
    // The disk store does not go through the statistics store.
    EXPECT_TRUE(Records(Stats(), "StoreToQuarantine").empty()) << Stats();
}

// A message from alice to bob with one attachment, base64-encoded.
std::string MessageWithAttachment(const std::string& name, const std::string& bytes) {
    std::string text = platform::Base64Encode(bytes.data(), bytes.size()), b64;
    // MIME allows at most 76 characters in a line of base64. For 100 characters the first round
    // adds 76 and the second a line break and the other 24; the last line gets its break from the
    // closing boundary below.
    for (size_t at = 0; at < text.size(); at += 76)
        b64 += (at ? "\r\n" : "") + text.substr(at, 76);
    return "From: Alice Sender <alice@demo.example>\r\nTo: Bob Receiver <bob@demo.example>\r\n"
           "Subject: Archive\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"sep\"\r\n\r\n"
           "--sep\r\nContent-Type: text/plain\r\n\r\nSee the archive.\r\n\r\n--sep\r\n"
           "Content-Type: application/zip; name=\"" +
           name + "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" +
           name + "\"\r\n\r\n" + b64 + "\r\n--sep--\r\n";
}

// Archives the engine cannot look into whole: one nested past the profile's
// Scanner\MaxArchLevel, and one encrypted, which Scanner\TreatPswrdArchivesAsBad decides.
TEST_F(RegistrationService, ArchivesTooDeepOrEncryptedDoNotPassAsClean) {
    std::string folder = platform::EnsureMachineFolder("archives");
    std::string out;
    // Padded, so that the test string is compressed and shows in no outer layer.
    std::ofstream(folder + "/report.com", std::ios::binary) << kEicar << std::string(4096, ' ');
    std::string inner = "report.com";
    // Each round packs the archive of the round before: level1.zip holds report.com, level2.zip
    // holds level1.zip, and so on. Afterwards inner names level20.zip, with the test file twenty
    // layers down.
    for (int level = 1; level <= 20; ++level) {
        std::string name = "level" + std::to_string(level) + ".zip";
        ASSERT_EQ(0, Run("cd '" + folder + "' && zip -q " + name + " " + inner, &out)) << out;
        inner = name;
    }
    ASSERT_EQ(0, Run("cd '" + folder + "' && zip -q -P secret locked.zip report.com", &out)) << out;
    // The stream is a temporary and closes at the end of the statement, so the message is complete
    // on disk before scanagent opens it.
    std::ofstream(folder + "/deep.eml", std::ios::binary)
        << MessageWithAttachment("deep.zip", ReadFile(folder + "/" + inner));
    std::ofstream(folder + "/locked.eml", std::ios::binary)
        << MessageWithAttachment("locked.zip", ReadFile(folder + "/locked.zip"));
    auto scan = [&](const std::string& message) {
        std::string result;
        EXPECT_EQ(0, Run("scanagent virus " + folder + "/" + message + " --wait 60", &result)) << result;
        return result;
    };

    std::string deep = scan("deep.eml");
    EXPECT_EQ(std::string::npos, deep.find("verdict: sr_clean")) << deep;
    // "Not clean" alone would also hold for a scan that ended without a verdict, so the
    // replacement of the attachment is checked too.
    EXPECT_NE(std::string::npos, deep.find("SetMessageInfo(1, {FileBody")) << deep;

    // Changed while the service runs and expected to count for the next message without a restart.
    // The same message is sent under both values, so only the setting can explain the different
    // verdicts.
    SetDword(kDefault + L"\\Scanner", L"TreatPswrdArchivesAsBad", 0);
    std::string allowed = scan("locked.eml");
    EXPECT_NE(std::string::npos, allowed.find("verdict: sr_clean")) << allowed;
    SetDword(kDefault + L"\\Scanner", L"TreatPswrdArchivesAsBad", 1);
    std::string bad = scan("locked.eml");
    EXPECT_EQ(std::string::npos, bad.find("verdict: sr_clean")) << bad;
    EXPECT_NE(std::string::npos, bad.find("SetMessageInfo(1, {FileBody")) << bad;
}

// Repeats the fixture's whole setup and only changes the answer of RealStore(). SetUp runs after
// construction, so its virtual call does reach this override.
class RegistrationServiceWithStore : public RegistrationService {
protected:
    bool RealStore() const override { return true; }
    // A query's rows from the installed statistics database, fields joined by '|'.
    std::string Query(const std::string& sql) {
        std::string out;
        std::string db = platform::ToLinuxPath(L"C:\\Kyrix\\Database\\KyrixStats.db");
        // The service may hold the database, so sqlite3 waits up to ten seconds for a lock. The
        // statement stands in double quotes for the shell and must not contain a double quote, a
        // dollar sign or a backtick.
        EXPECT_EQ(0, testsupport::RunCommand(
                         "sqlite3 -bail -cmd '.timeout 10000' '" + db + "' \"" + sql + "\"", &out))
            << out;
        return out;
    }
};

TEST_F(RegistrationServiceWithStore, IncidentAndCountersReachTheStatisticsDatabase) {
    ExpectEicarReplacedQuarantinedAndMailed();
    if (HasFatalFailure())
        return;
    const std::string incident =
        "alice@demo.example|bob@demo.example|Quarterly report|Quarantined|report.com|"
        "Kyrix.Test.EICAR-MD5\n";
    const std::string sql = "SELECT Sender, Recipients, Subject, State, FileName, VirusName FROM Incidents";
    // Compares the complete output, so a second incident row would fail as well as a wrong column.
    // It is polled because the incident is written after the agent already has its answer.
    EXPECT_TRUE(WaitFor([&] { return Query(sql) == incident; })) << Query(sql);
    // Nothing went to the double.
    EXPECT_EQ(Stats(), "");

    // The store keeps its counters in a cache that it writes when the service stops.
    StopService();
    std::string counters = Query(
        "SELECT ParamName || '=' || ParamValue FROM Statistics WHERE ParamName IN "
        "('ScannedObjects', 'ClearObjects', 'InfectedObjects', 'QuarantinedObjects') ORDER BY ParamName");
    // Absolute numbers will do here, as eicar.eml is the only message sent in this test. The rows
    // are in alphabetical order because the query sorts by name.
    EXPECT_EQ(counters, "ClearObjects=1\nInfectedObjects=1\nQuarantinedObjects=1\nScannedObjects=2\n");
}

// What the running system leaves in its machine folder after a message with a virus
// went through the database quarantine: nothing anybody else may write, and no file
// (mail data, settings, keys, logs) anybody else may read. Sockets are for all to
// connect and check who connects; the event log has rules of its own.
TEST_F(RegistrationServiceWithStore, TheMachineFolderKeepsItsDataToItsOwner) {
    SetDword(kDefault + L"\\Quarantine", L"Type", 2);
    std::string out = Agent("eicar.eml");
    EXPECT_NE(std::string::npos, out.find("verdict: sr_cured")) << out;
    fs::path bodies =
        fs::path(platform::ToLinuxPath(L"C:\\Kyrix\\Database\\KyrixStats.db")).parent_path() / "BadObjects";
    // Counts 0 while the folder does not exist yet, so it can be polled from the start.
    auto bodyCount = [&] {
        std::error_code ec;
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(bodies, ec))
            n += e.path().extension() == ".tmp";
        return n;
    };
    // Waits for the quarantined body before the service is stopped; otherwise the check below
    // could run over a folder without the very data it is about.
    ASSERT_TRUE(WaitFor([&] { return bodyCount() == 1; })) << Stats();
    StopService();

    const fs::path root = platform::MachineRoot();
    std::vector<std::string> faults;
    size_t files = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        std::string relative = fs::relative(path, root).string();
        // The second comparison finds the prefix at position 0, so the folder's contents are left
        // out but a name such as "eventlog2" is still checked.
        if (relative == "eventlog" || relative.rfind("eventlog/", 0) == 0)
            continue;
        struct stat st = {};
        // lstat looks at a link itself and not at its target. On Linux a link shows mode 0777,
        // which would be reported as a fault, so links are passed over along with sockets.
        if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode))
            continue;
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        // Group and others may not write, to files or folders, but only others are barred from
        // reading, and only for files. A file with 0640 passes, 0644 is readable and 0660 is
        // writable by others, and a folder with 0755 passes.
        if (st.st_mode & (S_IWGRP | S_IWOTH))
            faults.push_back(relative + " " + mode + " writable by others");
        if (S_ISREG(st.st_mode)) {
            ++files;
            if (st.st_mode & S_IROTH)
                faults.push_back(relative + " " + mode + " readable by others");
        }
    }
    // An error ends the walk quietly. If it ended at once, the list of faults would be empty and
    // prove nothing, so a minimum number of files must have been seen.
    EXPECT_GT(files, 10u);
    EXPECT_TRUE(faults.empty()) << [&] {
        std::string text;
        for (const std::string& f : faults)
            text += f + "\n";
        return text;
    }();
}

} // namespace
