// The store road end to end: the store host loads StoreScan.so and hands it items,
// which go through the installed main service (registration, quarantine, incidents,
// notifications), its engine proxy and the stand-in engine, with the log server's
// watchdog running.
#include "Common/Settings/SettingsHelpers.h"

#include "platform/base/LastError.h"
#include "platform/base/Machine.h"
#include "platform/com/Com.h"
#include "platform/base/Text.h"
#include "platform/crypt/Crypt.h"
#include "platform/kernel/Sync.h"
#include "platform/registry/Registry.h"
#include "platform/service/Service.h"
#include "tests/RoadSupport.h"
#include "testsupport/DovecotFixture.h"
#include "testsupport/InstallMachine.h"
#include "testsupport/PostfixFixture.h"
#include "testsupport/ServiceManagerFixture.h"
#include "testsupport/SlapdFixture.h"
#include "testsupport/SmtpSinkFixture.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

// The environment that is handed to the spawned milter. POSIX leaves the declaration of this
// variable to the program.
extern char** environ;

namespace fs = std::filesystem;

namespace {

using roadtest::ReadFile;
using roadtest::SetDword;
using roadtest::SetString;
using roadtest::WriteFile;

using roadtest::kApp;
using roadtest::kEicar;
using roadtest::kServices;
// Root of the default profile's settings; the tests append subkeys to it.
const std::wstring kDefault = kApp + L"\\Profiles\\Default";

// Lower-case hex, high half of each byte first (0x3f becomes "3f"), the form in which the store
// host prints its sums, so both can be compared as text.
std::string Md5(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (BYTE b : platform::Md5(bytes.data(), bytes.size())) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// One record line of the store host, split into its fields.
struct Record {
    // The name is the one the item has after the scan: "eicar.com.txt" for a replaced attachment,
    // "-" where there is no new name.
    std::string status, virus, name, md5;
    // How often the store host handed the item over; above 1 means that it tried again.
    int tries = 0;
};

// Reads one quoted field and leaves the stream behind its closing quote, so the fields of a line
// can be read one after another. If the next character is no quote, that character is used up and
// the result is empty.
std::string Unquote(std::istringstream& in) {
    std::string out;
    char c = 0;
    in >> std::ws;
    if (!in.get(c) || c != '"')
        return out;
    while (in.get(c) && c != '"') {
        // The character after a backslash is taken as it is. It replaces c inside the loop body,
        // so an escaped quote is added to the text and does not end it.
        if (c == '\\')
            in.get(c);
        out += c;
    }
    return out;
}

// Reads lines of the form: item "NAME" STATUS label "VIRUS" label NAME label MD5 label TRIES. The
// labels are read into a throwaway word and not checked, so a change in the order of the host's
// fields must be followed here. The map is keyed by item, so its size is the number of different
// items.
std::map<std::string, Record> Records(const std::string& output) {
    std::map<std::string, Record> records;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        // The output also carries the host's other messages and its error stream; only item lines
        // are records.
        if (line.compare(0, 5, "item ") != 0)
            continue;
        std::istringstream in(line.substr(5));
        std::string item = Unquote(in), word;
        Record r;
        in >> r.status >> word;
        r.virus = Unquote(in);
        in >> word >> std::ws;
        // The name comes quoted or as a bare word such as "-", so the next character decides how
        // it is read.
        if (in.peek() == '"')
            r.name = Unquote(in);
        else
            in >> r.name;
        in >> word >> r.md5 >> word >> r.tries;
        // A later line for the same item replaces the earlier one.
        records[item] = r;
    }
    return records;
}

struct Attachment {
    std::string name, bytes;
};

// Breaks base64 into lines of 76 characters, the MIME limit. The 68 bytes of the EICAR file become
// 92 characters, a line of 76 and one of 16. The tests search for the first 40 characters, which
// lie within one line.
std::string Base64Lines(const std::string& bytes) {
    std::string text = platform::Base64Encode(bytes.data(), bytes.size()), out;
    for (size_t at = 0; at < text.size(); at += 76)
        out += text.substr(at, 76) + "\r\n";
    return out;
}

// Builds a multipart message with the text "Hello." and one base64 part for each attachment. The
// store host names the text part "body" and the attachments by number and name, such as
// "1:menu.txt". File names are put between quotes without escaping, so they must not hold a quote.
std::string Eml(const std::string& from, const std::string& to, const std::string& subject,
                const std::vector<Attachment>& attachments) {
    std::string text = "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject +
                       "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                       "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello.\r\n";
    for (const Attachment& a : attachments)
        text +=
            "--b1\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"" +
            a.name + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64Lines(a.bytes);
    return text + "--b1--\r\n";
}

// The lines of a log that hold a word.
std::string Lines(const std::string& path, const std::string& word) {
    std::string text = ReadFile(path), out, line;
    // Zero bytes go first, so that a plain search also finds ASCII words in text that was written
    // as UTF-16.
    text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
    std::istringstream in(text);
    while (std::getline(in, line))
        if (line.find(word) != std::string::npos)
            out += line + "\n";
    return out;
}

// Waits until every thread of a process that was sent SIGSTOP has stopped: the signal
// only asks.
bool HeldStill(pid_t pid) {
    // The kernel lists each thread of the process here as a folder with its own stat file.
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (int i = 0; i < 1000; ++i) {
        bool still = true;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(tasks, ec);
             still && !ec && it != std::filesystem::directory_iterator(); ++it) {
            std::string stat = ReadFile(it->path().string() + "/stat");
            // In stat the state letter follows the program name in parentheses, and that name may
            // itself hold spaces or parentheses, so the last ")" is the one to look for. In "123
            // (main) T 1" it is at 9 and the state at 11.
            size_t close = stat.rfind(')');
            still = close != std::string::npos && close + 2 < stat.size() &&
                    (stat[close + 2] == 'T' || stat[close + 2] == 't');
        }
        // A listing that failed, for instance because the process is gone, does not count as
        // stopped. The loop then tries again and ends in false after 1000 rounds.
        if (still && !ec)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Each test gets a freshly installed machine with its services running, so it may change settings
// or kill a service without putting anything back. The price is a full start for every test.
class StoreRoad : public testsupport::ServiceManagerFixture {
protected:
    void SetUp() override {
        ServiceManagerFixture::SetUp();
        std::string out;
        ASSERT_TRUE(testsupport::InstallMachine(&out)) << out;
        logs = platform::EnsureMachineFolder("logs");
        // Written before the services start, so that they log from the beginning to the folder the
        // tests read.
        SetString(L"SOFTWARE\\Norvane\\Strata Suite\\Logging", L"DebugLogsPath",
                  platform::FromUtf8(logs + "/"));
        SetDword(L"SOFTWARE\\Norvane\\Strata Suite\\Logging", L"DumpToLog", 3);
        // These steps register the services that are started right after them.
        for (const char* step : {"kvengine -install", "Keeper -Service", "MailHost -Service"})
            ASSERT_EQ(Run(step, &out), 0) << step << ": " << out;
        for (const char* name : kServices) {
            ASSERT_EQ(0, Run(std::string("sc start \"") + name + "\"", &out)) << out;
            // Each service must be running before the next one is started, so the order of
            // kServices is the order of the start.
            ASSERT_EQ(0, Run(std::string("sc wait \"") + name + "\" RUNNING 60000", &out)) << name << out;
        }
    }
    // gtest calls this even when SetUp failed half way, so the stop commands may meet services
    // that never ran; their results are ignored. The service manager goes last because sc needs
    // it.
    void TearDown() override {
        for (int i = int(std::size(kServices)) - 1; i >= 0; --i) {
            Run(std::string("sc stop \"") + kServices[i] + "\"");
            Run(std::string("sc wait \"") + kServices[i] + "\" STOPPED 30000");
        }
        ServiceManagerFixture::TearDown();
    }
    int Run(const std::string& command, std::string* out = nullptr) {
        std::string ignored;
        // PATH set in front of a command holds only for the first simple command. Programs of the
        // installation that stand behind a pipe are therefore named by their full path. The error
        // stream joins the output, and follows it into a file when the command ends with a
        // redirection.
        return testsupport::RunCommand("PATH=" + testsupport::BinDir() + ":$PATH " + command + " 2>&1",
                                       out ? out : &ignored);
    }
    // An item folder of the store host's fixtures.
    void Item(const std::string& name, const std::string& json, const std::string& content) {
        // The JSON holds the properties the store reports for the item, and optionally faults or a
        // "fill" that describes large content. With a fill the content file stays empty.
        WriteFile(fixtures + "/" + name + "/item.json", json);
        WriteFile(fixtures + "/" + name + "/content", content);
    }
    // One value of the statistics database, polled until it holds (registration work
    // is written by the main service's jobs, after the scan answered).
    std::string Query(const std::string& sql) {
        std::string out;
        // The statement stands in double quotes for the shell, so text values in it take single
        // quotes. sqlite3 separates columns with "|" and rows with a newline, the form the tests
        // compare with.
        testsupport::RunCommand("sqlite3 '" + platform::MachineRoot() +
                                    "/drive_c/Kyrix/Database/KyrixStats.db' \"" + sql + "\"",
                                &out);
        // Without the final newline a count can be compared with plain text such as "2".
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    // Ten looks a second, so 30 seconds mean 300 looks. On false the callers print the table to
    // show what was there instead.
    bool QueryBecomes(const std::string& sql, const std::string& value, int seconds = 30) {
        for (int i = 0; i < seconds * 10; ++i) {
            if (Query(sql) == value)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // Asks the service manager for the process id of the main service. The structure starts
    // zeroed, so a step that fails gives 0. Callers must check for that before they signal the
    // process, since kill with 0 addresses the test's own process group.
    pid_t MainServicePid() {
        SERVICE_STATUS_PROCESS p{};
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE service = scm ? OpenServiceW(scm, L"Kyrix Strata Suite", SERVICE_QUERY_STATUS) : nullptr;
        DWORD need = 0;
        if (service)
            QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&p), sizeof p,
                                 &need);
        if (service)
            CloseServiceHandle(service);
        if (scm)
            CloseServiceHandle(scm);
        return pid_t(p.dwProcessId);
    }
    // Runs the store host over the item folders written by Item. The scanned contents end up in
    // the results folder as NAME.content, and the records in out.
    int Host(const std::string& options, std::string* out) {
        return Run(testsupport::BinPath("infostore") + " --fixtures '" + fixtures + "' --out '" + results +
                       "' " + options,
                   out);
    }

    // The same host on a Maildir, which it changes in place, so there is no results folder.
    int Maildir(const std::string& box, const std::string& options, std::string* out) {
        return Run(testsupport::BinPath("infostore") + " --maildir '" + box + "' " + options, out);
    }

    std::string logs;
    std::string fixtures = platform::MachinePath("fixtures");
    std::string results = platform::MachinePath("results");
};

TEST_F(StoreRoad, ACleanBodyPassesAndAnEicarAttachmentIsReplaced) {
    // An empty attachment name marks the item as a message body, while the second item has a file
    // name and is handled as an attachment.
    Item("1-clean", R"({"properties": {"PR_SUBJECT": "lunch", "PR_ATTACH_FILENAME": "",
        "PR_ADDR_TO": "/o=Test/cn=alice", "PR_SENDER_EMAIL_ADDRESS": "/o=Test/cn=bob"}})",
         "See you at noon.\r\n");
    Item("2-eicar", R"({"properties": {"PR_SUBJECT": "invoice", "PR_ATTACH_FILENAME": "eicar.com",
        "PR_CONTENT_LENGTH": "68", "PR_ADDR_TO": "/o=Test/cn=alice", "PR_SENDER_EMAIL_ADDRESS": "/o=Test/cn=bob"}})",
         kEicar);
    std::string out;
    ASSERT_EQ(0, Host("--threads 2", &out)) << out << ReadFile(logs + "/StoreScan.log");
    auto records = Records(out);
    ASSERT_EQ(2u, records.size()) << out;
    EXPECT_EQ("pass", records["1-clean"].status) << out;
    // A passed item must keep its bytes, so the reported sum is that of the content written above.
    EXPECT_EQ(Md5("See you at noon.\r\n"), records["1-clean"].md5);
    const Record& eicar = records["2-eicar"];
    EXPECT_EQ("replace", eicar.status) << out;
    EXPECT_NE(std::string::npos, eicar.virus.find("EICAR")) << out;
    EXPECT_EQ("eicar.com.txt", eicar.name) << out;
    // The notice text as a text attachment: UTF-16LE after its byte order mark.
    std::string replaced = ReadFile(results + "/2-eicar.content");
    // Fatal on purpose: substr(2) throws on a shorter string.
    ASSERT_GE(replaced.size(), 2u);
    EXPECT_EQ("\xff\xfe", replaced.substr(0, 2));
    std::string notice = platform::ToUtf8(platform::FromUtf16LE(replaced.substr(2)));
    EXPECT_NE(std::string::npos, notice.find("infected")) << notice;
    // The sum in the record belongs to the replacement, not to the infected content.
    EXPECT_EQ(Md5(replaced), eicar.md5);
    // The module's own log: the banner once, the road's lines.
    std::string log = ReadFile(logs + "/StoreScan.log");
    EXPECT_NE(std::string::npos, log.find("Log started")) << log.substr(0, 2000);
}

} // namespace

namespace {

// The directory of the directory lookup's tests: alice is a member of Engineering.
const std::wstring kEngineeringGuid = L"332211a0554477668899aabbccddeeff";

// The test data of the directory lookup is shared with that part's own tests and read from the
// source tree.
std::string DirectoryData(const char* file) {
    return testsupport::SourceDir() + "/directorylink/tests/data/" + file;
}

// Runs six messages through one pass with two profiles in force, then checks the same pass from
// three sides: the host's records, the files of the Maildir, and the database with the
// notification mails.
TEST_F(StoreRoad, AMaildirGoesThroughEveryScenario) {
    testsupport::SlapdFixture slapd("dc=test,dc=local", DirectoryData("schema.ldif"),
                                    DirectoryData("data.ldif"));
    ASSERT_TRUE(slapd.ok()) << slapd.error();
    testsupport::SmtpSinkFixture sink;
    ASSERT_TRUE(sink.ok()) << sink.error();
    std::string out;
    // The directory and the notifier's mail server.
    const std::wstring directory = L"SOFTWARE\\Strata\\Directory";
    SetString(directory, L"DomainController", L"dc1.test.local");
    SetString(directory, L"ForestRoot", L"dc=test,dc=local");
    // The controller's name is only a key here; its Uri sends the directory lookups to the private
    // slapd started above.
    SetString(directory + L"\\Servers\\dc1.test.local", L"Uri", platform::FromUtf8(slapd.uri()));
    const std::wstring suite = L"SOFTWARE\\Norvane\\Strata Suite";
    SetString(suite + L"\\ServiceAccount", L"User", L"cn=svc-strata,ou=Users,dc=test,dc=local");
    // COM is set up only around the call that stores the protected password, and released again
    // right after it.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    SettingsHelpers::PutProtectedText(suite, L"ServiceAccount\\Password", L"Sv3-secret!");
    CoUninitialize();
    // The tool is named by its full path, because the PATH set by Run holds only for the echo in
    // front of the pipe.
    ASSERT_EQ(0, Run("echo x | " + testsupport::BinPath("relayalert-tool") +
                         " account --server 127.0.0.1 --port " + std::to_string(sink.port()) +
                         " --mailbox alerts@test.local",
                     &out))
        << out;
    SetString(L"SOFTWARE\\Norvane\\Strata Suite\\Notificators\\SMTP", L"RelayAlert",
              L"{BD43C14F-BB17-4ACE-8DD7-86E180E3BD41}");
    // Default: database quarantine, the administrator told, an attachment rule, a
    // recipient limit; Secure (alice's group) blocks what it cannot cure.
    SetDword(kDefault + L"\\Quarantine", L"Type", 2);
    const std::wstring admin = kDefault + L"\\Notifications\\Infected\\Admin";
    SetDword(admin, L"Enabled", 1);
    SetString(admin, L"Recipients", L"admin@test.local");
    SetString(admin, L"Subject", L"Infected object found");
    // The placeholders are filled in by the notifier. The test relies on the file name: it looks
    // for "eicar.com" in the mails.
    SetString(admin, L"Body", L"%FileName%: %Viruses%");
    SetDword(kDefault + L"\\Filtering", L"Enabled", 1);
    SetDword(kDefault + L"\\Filtering\\Rules\\1", L"Type", 1);
    SetString(kDefault + L"\\Filtering\\Rules\\1", L"FileNamePattern", L"*.exe");
    // The description comes back as the virus name in the record of a filtered attachment.
    SetString(kDefault + L"\\Filtering\\Rules\\1", L"Description", L"Programs");
    SetDword(kDefault + L"\\AntiDistribution", L"Enabled", 1);
    // At most three recipients, with or without attachment, so the message to four addresses below
    // is over the limit.
    SetDword(kDefault + L"\\AntiDistribution", L"MaxRecipWithAttach", 3);
    SetDword(kDefault + L"\\AntiDistribution", L"MaxRecipWithoutAttach", 3);
    SetDword(kDefault + L"\\AntiDistribution", L"MAPIAction", 1);
    // Lets a group choose its own profile; the Secure profile for alice's group depends on it.
    SetDword(kApp + L"\\Settings", L"UseMultiplyProfiles", 1);
    // The Secure profile is made from the installed default profile's file by renaming its keys.
    // It therefore starts with the shipped values and not with the changes made to the default
    // profile above.
    std::string profile = ReadFile(testsupport::SourceDir() + "/install/30-default-profile.reg");
    for (size_t at = profile.find("Profiles\\Default"); at != std::string::npos;
         at = profile.find("Profiles\\Default", at + 1))
        profile.replace(at, 16, "Profiles\\Secure");
    WriteFile(platform::MachinePath("secure.reg"), profile);
    ASSERT_EQ(0, Run("reg import '" + platform::MachinePath("secure.reg") + "'", &out)) << out;
    // The values for Secure are set after the import, which would otherwise write the file's
    // values over them.
    SetDword(kApp + L"\\Profiles\\Secure", L"Priority", 5);
    // The value that makes the profile block what it cannot cure; the default profile replaces the
    // same attachment.
    SetDword(kApp + L"\\Profiles\\Secure\\Registrator", L"UncurableAction", 3);
    SetDword(kApp + L"\\Groups\\Engineering", L"Type", 3);
    SetString(kApp + L"\\Groups\\Engineering", L"ObjectGUID", kEngineeringGuid);
    SetString(kApp + L"\\Groups\\Engineering", L"Profile", L"Secure");

    std::string zipped;
    {
        // zip runs inside the folder so that the archive holds the bare name eicar.com without a
        // path.
        std::string work = platform::EnsureMachineFolder("zip");
        WriteFile(work + "/eicar.com", kEicar);
        ASSERT_EQ(0, Run("cd '" + work + "' && zip -q eicar.zip eicar.com", &out)) << out;
        zipped = ReadFile(work + "/eicar.zip");
    }
    const std::string box = platform::MachinePath("Maildir");
    // A Maildir consists of cur, new and tmp. The first two lines make new and tmp; cur comes into
    // being with the messages written to it.
    fs::create_directories(box + "/new");
    fs::create_directories(box + "/tmp");
    const std::string from = "Bob <bob@test.local>", to = "Carol <carol@test.local>";
    // ":2,S" is the Maildir suffix for a message that was seen. It is part of the file name and so
    // of the item names expected below.
    WriteFile(box + "/cur/1.clean:2,S", Eml(from, to, "lunch", {{"menu.txt", "soup"}}));
    WriteFile(box + "/cur/2.eicar:2,S", Eml(from, to, "invoice", {{"eicar.com", kEicar}}));
    WriteFile(box + "/cur/3.zip:2,S", Eml(from, to, "archive", {{"eicar.zip", zipped}}));
    WriteFile(box + "/cur/4.filtered:2,S", Eml(from, to, "tool", {{"run.exe", "MZ program"}}));
    // Four recipients against a limit of three, and no attachment, so the verdict falls on the
    // body.
    WriteFile(box + "/cur/5.mass:2,S",
              Eml(from, "a@test.local, b@test.local, c@test.local, d@test.local", "news", {}));
    // The same program as in message 2, but addressed to a member of the group with the Secure
    // profile: there the attachment is replaced, here the message is blocked.
    WriteFile(box + "/cur/6.group:2,S",
              Eml(from, "Alice <alice@test.local>", "for alice", {{"eicar.com", kEicar}}));

    ASSERT_EQ(0, Maildir(box, "--threads 4", &out)) << out;
    auto records = Records(out);
    struct Expect {
        const char* item;
        const char* status;
        const char* name;
    } expect[] = {
        {"1.clean:2,S/body", "pass", "-"},
        {"1.clean:2,S/1:menu.txt", "pass", "-"},
        {"2.eicar:2,S/body", "pass", "-"},
        {"2.eicar:2,S/1:eicar.com", "replace", "eicar.com.txt"},
        {"3.zip:2,S/1:eicar.zip", "replace", "eicar.zip.txt"},
        {"4.filtered:2,S/1:run.exe", "replace", "run.exe.filtered"},
        {"5.mass:2,S/body", "block", "-"},
        {"6.group:2,S/1:eicar.com", "block", "-"},
    };
    for (const Expect& e : expect) {
        // Checked first, because operator[] would quietly add an empty record for an item that is
        // missing.
        ASSERT_EQ(1u, records.count(e.item)) << e.item << "\n" << out;
        EXPECT_EQ(e.status, records[e.item].status) << e.item << "\n" << out;
        EXPECT_EQ(e.name, records[e.item].name) << e.item << "\n" << out;
    }
    EXPECT_EQ("Programs", records["4.filtered:2,S/1:run.exe"].virus);
    EXPECT_NE(std::string::npos, records["2.eicar:2,S/1:eicar.com"].virus.find("EICAR")) << out;

    // The messages: unchanged ones keep their files, changed ones are new files in cur/.
    EXPECT_TRUE(fs::exists(box + "/cur/1.clean:2,S"));
    // Blocking changes no content, so the blocked messages 5 and 6 keep their files as well.
    EXPECT_TRUE(fs::exists(box + "/cur/5.mass:2,S"));
    EXPECT_TRUE(fs::exists(box + "/cur/6.group:2,S"));
    for (const char* changed : {"2.eicar:2,S", "3.zip:2,S", "4.filtered:2,S"})
        EXPECT_FALSE(fs::exists(box + "/cur/" + changed)) << changed;
    size_t files = 0;
    std::string rewritten;
    for (const auto& e : fs::directory_iterator(box + "/cur")) {
        ++files;
        // Tells the new files from the old ones by their names: the files written above have a dot
        // as second character ("1.clean"), the new ones a digit.
        if (std::isdigit(static_cast<unsigned char>(e.path().filename().string()[1])))
            rewritten += ReadFile(e.path().string());
    }
    // Three files went and three came, so the count stays at six and no message was lost or
    // doubled.
    EXPECT_EQ(6u, files);
    // New messages are written to tmp and moved to cur, so a leftover in tmp would mean an
    // unfinished rewrite.
    EXPECT_TRUE(fs::is_empty(box + "/tmp"));
    // The start of the encoded program must be gone from the rewritten messages. The first 40
    // characters lie on one base64 line, so a line break cannot hide them.
    EXPECT_EQ(std::string::npos, rewritten.find(Base64Lines(kEicar).substr(0, 40)));
    EXPECT_NE(std::string::npos, rewritten.find("filename=eicar.com.txt")) << rewritten;
    EXPECT_NE(std::string::npos, rewritten.find("filename=run.exe.filtered")) << rewritten;

    // Registered: the two quarantined objects in the database, the incidents, and the
    // administrator's mails.
    EXPECT_TRUE(QueryBecomes("SELECT COUNT(*) FROM Quarantine", "2"))
        << Query("SELECT FileName FROM Quarantine");
    // One from message 2 and one from message 6. The archive is recorded under names that begin
    // with eicar.zip, so it does not count here.
    EXPECT_TRUE(QueryBecomes("SELECT COUNT(*) FROM Incidents WHERE FileName = 'eicar.com'", "2"))
        << Query("SELECT * FROM Incidents");
    // Waits up to about 30 seconds for the notifications, which are sent after the pass has ended.
    for (int i = 0; i < 300 && sink.Messages().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string mails;
    for (const std::string& m : sink.Messages())
        mails += m;
    // On failure the notifier's own error lines are shown, since a missing mail leaves nothing
    // else to look at.
    EXPECT_NE(std::string::npos, mails.find("admin@test.local")) << Lines(logs + "/RelayAlert.log", "Error");
    EXPECT_NE(std::string::npos, mails.find("eicar.com")) << mails;
}

TEST_F(StoreRoad, TheWatchdogsGateHoldsEveryItemAndTheMarkerShowsItemsInFlight) {
    // The log server's watchdog made the gate and opens it once it saw the main service start.
    bool opened = false;
    // Up to about 30 seconds. Closing the gate before the watchdog has opened it would be undone
    // by the watchdog's own opening.
    for (int i = 0; i < 300 && !opened; ++i) {
        std::string log = ReadFile(logs + "/WatchDog.log");
        log.erase(std::remove(log.begin(), log.end(), '\0'), log.end());
        opened = log.find("OnStart") != std::string::npos;
        if (!opened)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(opened);
    // Closed, it holds the store's items.
    HANDLE gate = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"KRXWatchDogRestartEvent");
    ASSERT_NE(nullptr, gate);
    ASSERT_TRUE(ResetEvent(gate)) << GetLastError();
    // A wait of zero only asks for the state: the timeout proves that the gate is closed now.
    ASSERT_EQ(DWORD(WAIT_TIMEOUT), WaitForSingleObject(gate, 0));
    Item("1-clean", R"({"properties": {"PR_SUBJECT": "held"}})", "nothing");
    std::string out;
    // The host blocks at the gate, so it runs on a thread of its own. Up to the join only EXPECT
    // checks are used: an ASSERT would return from the test and destroy a running thread, which
    // ends the program.
    std::thread host([&] { Host("", &out); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(out.empty()) << out;
    // The marker exists only once an item is being scanned, so failing to open it shows that the
    // item is still held.
    HANDLE marker = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, L"KRXVirusScanAndCleanImpl");
    EXPECT_EQ(nullptr, marker); // no item got past the gate
    // Opens the gate again; without it the join below would wait for a host that cannot go on.
    SetEvent(gate);
    host.join();
    EXPECT_EQ("pass", Records(out)["1-clean"].status) << out;
    CloseHandle(gate);
}

TEST_F(StoreRoad, ItemsInFlightWhenTheMainServiceDiesAreRetriedAndRegisteredOnce) {
    // Enough work that the kill meets items in flight: large clean items between the
    // infected ones.
    const int kItems = 120;
    // Every fourth item is infected, 30 of 120 (0, 4, ... 116). The others are clean and 1 MiB
    // large.
    for (int i = 0; i < kItems; ++i) {
        char name[32];
        // Three digits keep the folder names in numeric order when they are sorted as text.
        std::snprintf(name, sizeof name, "%03d", i);
        // The text is left without its last brace, so that the clean items can add their "fill"
        // before it is closed. The number in the file name makes each name unique, which the check
        // for doubled incidents needs.
        std::string props = std::string(R"({"properties": {"PR_SUBJECT": "kill", "PR_ATTACH_FILENAME": "f)") +
                            std::to_string(i) + R"(.com", "PR_ADDR_TO": "/o=Test/cn=alice"})";
        if (i % 4 == 0)
            Item(name, props + "}", kEicar);
        else
            Item(name, props + R"(, "fill": {"size": "1048576", "byte": "q"}})", "");
    }
    // Remembered to aim the kill, and to see afterwards that another process has taken its place.
    pid_t service = MainServicePid();
    ASSERT_GT(service, 0);
    // The records go to a file instead of a string, because the test has to follow them while the
    // host is still running.
    const std::string records = platform::MachinePath("records.txt");
    // Written by the host's thread and read only after the join.
    int status = -1;
    std::thread host([&] {
        // Many tries with a delay between them, so the store outlasts the time the service needs
        // to come back.
        status = Run(testsupport::BinPath("infostore") + " --fixtures '" + fixtures + "' --out '" + results +
                     "' --threads 2 --tries 60 --retry-delay 500 > '" + records + "'");
    });
    // Killed once the first items are through; the service manager starts it again.
    bool started = false;
    // Up to about 6 seconds for the first record. A failure is noted but does not end the test,
    // since the host's thread still has to be joined.
    for (int i = 0; i < 600 && !started; ++i) {
        started = ReadFile(records).find("item ") != std::string::npos;
        if (!started)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(started);
    ::kill(service, SIGKILL);
    host.join();
    std::string out = ReadFile(records);
    EXPECT_EQ(0, status) << out;
    auto parsed = Records(out);
    ASSERT_EQ(size_t(kItems), parsed.size()) << out;
    int retried = 0;
    for (const auto& r : parsed) {
        // The item names are numbers with leading zeros, so "004" reads as 4, an infected one. The
        // death of the service must not change a verdict.
        EXPECT_EQ(std::stoi(r.first) % 4 == 0 ? "replace" : "pass", r.second.status) << r.first << "\n"
                                                                                     << out;
        // The comparison adds 1 for each item that took more than one try. The number depends on
        // the moment of the kill, so it is printed and not checked.
        retried += r.second.tries > 1;
    }
    // The service came back (started again by the next lookup or by the service
    // manager), and every infected object was recorded once.
    EXPECT_NE(service, MainServicePid());
    // The result is not used: this only gives the late registrations up to 10 seconds. The checks
    // after it set an upper bound of 30 and forbid doubles.
    QueryBecomes("SELECT COUNT(*) FROM Incidents", std::to_string(kItems / 4), 10);
    const std::string incidents = Query("SELECT COUNT(*) FROM Incidents");
    EXPECT_EQ("", Query("SELECT FileName FROM Incidents GROUP BY FileName HAVING COUNT(*) > 1"));
    std::string log = ReadFile(logs + "/StoreScan.log");
    // Zero bytes are dropped so that the search works on text written as UTF-16 too.
    log.erase(std::remove(log.begin(), log.end(), '\0'), log.end());
    size_t second = 0;
    for (size_t at = log.find("Trying one more time"); at != std::string::npos;
         at = log.find("Trying one more time", at + 1))
        ++second;
    std::printf(
        "items the module tried a second time: %zu; the store tried again: %d of %d; incidents %s of %d\n",
        second, retried, kItems, incidents.c_str(), kItems / 4);
    // std::stoi throws on an empty string, so an empty answer counts as 0.
    EXPECT_LE(std::stoi(incidents.empty() ? "0" : incidents), kItems / 4);
}

TEST_F(StoreRoad, HostileItemsGetTheirAnswerOrAClearError) {
    std::string errors;
    // Makes a JSON list in which each of these properties answers with an error code instead of a
    // value, so that the module has to decide without knowing a name, a sender or a recipient.
    for (const char* p : {"PR_SUBJECT", "PR_ATTACH_FILENAME", "PR_DISPLAY_TO", "PR_ADDR_TO", "PR_DISPLAY_CC",
                          "PR_ADDR_CC", "PR_SENDER_NAME", "PR_SENDER_ADDRTYPE", "PR_SENDER_EMAIL_ADDRESS",
                          "PR_CONTENT_LENGTH", "MessageMailbox", "MessageFolder", "ContentType", "CodePage",
                          "ReceivedByName", "ReceivedByAddress", "VirusStatus", "VirusScannerVendor"})
        errors += std::string(errors.empty() ? "" : ", ") + "\"" + p + "\": {\"error\": \"0x80040102\"}";
    std::string longName;
    for (int i = 0; i < 85; ++i)
        longName += "\xc3\xa9";
    longName += ".com"; // 174 characters, 259 bytes
    Item("1-empty", R"({"properties": {"PR_ATTACH_FILENAME": "empty.bin", "PR_CONTENT_LENGTH": "0"}})", "");
    // 5242881 bytes are 5 MiB and one byte.
    Item("2-big",
         R"({"properties": {"PR_ATTACH_FILENAME": "big.bin"}, "fill": {"size": "5242881", "byte": "A"}})",
         "");
    // Without an attachment name the item is handled as a body, so the same program that is
    // replaced in item 4 is blocked here.
    Item("3-errors", "{\"properties\": {" + errors + "}}", kEicar);
    Item("4-long-name", R"({"properties": {"PR_ATTACH_FILENAME": ")" + longName + R"("}})", kEicar);
    Item("5-store-fails",
         R"({"properties": {"PR_ATTACH_FILENAME": "x.com"}, "faults": {"ReadContent": "5"}})", kEicar);
    // The write fails only after the scan has decided to replace the item, so the original content
    // must still be there at the end. In item 5 the read fails, before there is a verdict.
    Item("6-write-fails",
         R"({"properties": {"PR_ATTACH_FILENAME": "y.com"}, "faults": {"WriteContent": "5"}})", kEicar);
    std::string out;
    // The host is expected to end with 2 here, where two items stay unscanned; the runs in which
    // all items got an answer end with 0.
    EXPECT_EQ(2, Host("--tries 2 --retry-delay 100", &out)) << out;
    auto records = Records(out);
    EXPECT_EQ("pass", records["1-empty"].status) << out;
    EXPECT_EQ("pass", records["2-big"].status) << out;
    EXPECT_EQ("block", records["3-errors"].status) << out; // an infected body
    EXPECT_EQ("replace", records["4-long-name"].status) << out;
    EXPECT_EQ(longName + ".txt", records["4-long-name"].name) << out;
    // Failures of the store's own objects: the item stays as it was, never passed.
    EXPECT_EQ("unscanned", records["5-store-fails"].status) << out;
    EXPECT_EQ("unscanned", records["6-write-fails"].status) << out;
    EXPECT_EQ(Md5(kEicar), records["6-write-fails"].md5);
    // The sum in the record and the stored bytes are checked separately: neither may show a
    // half-written replacement.
    EXPECT_EQ(kEicar, ReadFile(results + "/6-write-fails.content"));
}

} // namespace

namespace {

// What an IMAP client sees of a mailbox of the private Dovecot.
std::string ImapView(const testsupport::DovecotFixture& dovecot, const std::string& mailbox) {
    // Runs a small IMAP client script. Each message in its output begins with a line "uid N ..."
    // that holds the flags and the date, and the functions below cut the text at these lines.
    // Errors of the script are in the same text.
    std::string out;
    testsupport::RunCommand(
        "python3 '" + testsupport::SourceDir() + "/standins/infostore/tests/data/imap.py' " +
            std::to_string(dovecot.imapPort()) + " carol@test.local 'C4rol-pass' show '" + mailbox + "' 2>&1",
        &out);
    return out;
}

TEST_F(StoreRoad, ADovecotMailboxIsScannedAndItsInfectedMessageRebuiltInPlace) {
    testsupport::DovecotFixture dovecot(
        {std::pair<std::string, std::string>("carol@test.local", "C4rol-pass")});
    ASSERT_TRUE(dovecot.ok()) << dovecot.error();
    SetDword(kDefault + L"\\Quarantine", L"Type", 2);
    const std::string from = "Bob <bob@test.local>", to = "Carol <carol@test.local>";
    std::string why;
    // The flags differ on purpose: a keyword on the clean message and \Flagged on the infected one
    // show whether a pass keeps them.
    ASSERT_TRUE(dovecot.Save("carol@test.local", "INBOX", Eml(from, to, "lunch", {{"menu.txt", "soup"}}),
                             "\\Seen $Work", &why))
        << why;
    ASSERT_TRUE(dovecot.Save("carol@test.local", "INBOX", Eml(from, to, "invoice", {{"eicar.com", kEicar}}),
                             "\\Seen \\Flagged", &why))
        << why;
    const std::string before = ImapView(dovecot, "INBOX");
    // Used for two passes, so that the second differs from the first only in what the mailbox
    // holds by then.
    const std::string command = testsupport::BinPath("infostore") +
                                " --dovecot carol@test.local --dovecot-config '" + dovecot.config() +
                                "' --threads 2";
    std::string out;
    ASSERT_EQ(0, Run(command, &out)) << out << dovecot.Log();
    auto records = Records(out);
    // Item names are folder, uid and part, so "INBOX/2/1:eicar.com" is the first attachment of the
    // second message.
    EXPECT_EQ("pass", records["INBOX/1/body"].status) << out;
    EXPECT_EQ("pass", records["INBOX/1/1:menu.txt"].status) << out;
    EXPECT_EQ("replace", records["INBOX/2/1:eicar.com"].status) << out;
    EXPECT_EQ("eicar.com.txt", records["INBOX/2/1:eicar.com"].name) << out;

    const std::string after = ImapView(dovecot, "INBOX");
    // The clean message is the same message; the infected one is a new one with the
    // notice in place of the program, its flags kept.
    size_t clean = before.find("uid 1 ");
    ASSERT_NE(std::string::npos, clean) << before;
    // Cuts out message 1, from its uid line to the line before message 2.
    std::string cleanBefore = before.substr(clean, before.find("\nuid 2 ") - clean);
    // Compared from the date on, because the flags stand before it and the pass adds its own
    // keyword there.
    EXPECT_NE(std::string::npos, after.find(cleanBefore.substr(cleanBefore.find("date ")))) << after;
    EXPECT_EQ(std::string::npos, after.find("uid 2 ")) << after;
    // IMAP has no way to change a stored message, so the cured one is saved as a new message with
    // the next uid, 3, and uid 2 disappears.
    size_t cured = after.find("uid 3 ");
    ASSERT_NE(std::string::npos, cured) << after;
    std::string message = after.substr(cured);
    EXPECT_NE(std::string::npos, message.find("\\Flagged")) << message << before;
    EXPECT_NE(std::string::npos, message.find("\\Seen")) << message;
    EXPECT_NE(std::string::npos, message.find("filename=eicar.com.txt")) << message;
    // The notice could have been added beside the program; this shows that the encoded program
    // itself is gone.
    EXPECT_EQ(std::string::npos, message.find(Base64Lines(kEicar).substr(0, 40))) << message;
    EXPECT_TRUE(QueryBecomes("SELECT COUNT(*) FROM Quarantine", "1"))
        << Query("SELECT FileName FROM Quarantine");

    // A second pass finds everything cleared by this scanner version.
    ASSERT_EQ(0, Run(command, &out)) << out;
    EXPECT_TRUE(Records(out).empty()) << out;
    // The whole view is compared, flags and uids included, so the second pass may not even rewrite
    // a message.
    EXPECT_EQ(after, ImapView(dovecot, "INBOX"));
}

// One line per message of a mailbox as an IMAP client lists it: uid, flags, subject.
std::vector<std::string> ImapList(const testsupport::DovecotFixture& dovecot, const std::string& mailbox) {
    std::string out, line;
    testsupport::RunCommand(
        "python3 '" + testsupport::SourceDir() + "/standins/infostore/tests/data/imap.py' " +
            std::to_string(dovecot.imapPort()) + " carol@test.local 'C4rol-pass' list '" + mailbox + "' 2>&1",
        &out);
    // Blank lines are left out, so the number of entries is the number of messages. An error text
    // of the script would count too, and then shows up in the failure output.
    std::vector<std::string> lines;
    std::istringstream in(out);
    while (std::getline(in, line))
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// The one message of an IMAP view whose subject is given, from its "uid" line on,
// without carriage returns.
std::string MessageOf(const std::string& view, const std::string& subject) {
    std::string text = view;
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    // The subject is searched as a whole line, so "kill-1" does not find "kill-10". This needs the
    // carriage returns gone, which is why they are removed first.
    size_t at = text.find("\nSubject: " + subject + "\n");
    // The tests also use the empty answer to show that a message is not in a folder.
    if (at == std::string::npos)
        return "";
    // Goes back to the nearest uid line before the subject and forward to the next one after it;
    // for the last message the rest of the text is taken.
    size_t begin = text.rfind("uid ", at);
    size_t end = text.find("\nuid ", at);
    return text.substr(begin == std::string::npos ? 0 : begin,
                       end == std::string::npos ? std::string::npos : end - begin);
}

// Messages are sent with CRLF, while MessageOf returns text without carriage returns; expected
// texts go through here before they are compared.
std::string NoCr(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

// Adds a private Dovecot with one mailbox to the installed system. The tests fill it either
// directly with Save or through Postfix and the milter with StartDeliveryRoad, then run Pass over
// it and look at the result over IMAP.
class DovecotRoad : public StoreRoad {
protected:
    void SetUp() override {
        StoreRoad::SetUp();
        // An ASSERT that fails inside the base class only leaves the base class's function, so the
        // failure has to be asked for before going on.
        if (HasFatalFailure())
            return;
        dovecot = std::make_unique<testsupport::DovecotFixture>(
            std::vector<std::pair<std::string, std::string>>{{"carol@test.local", "C4rol-pass"}});
        ASSERT_TRUE(dovecot->ok()) << dovecot->error();
        SetDword(kDefault + L"\\Quarantine", L"Type", 2);
    }
    // Taken down from the sender's end: Postfix hands mail to the milter and to Dovecot, so it
    // goes first and the other two only when nothing uses them. The services follow last.
    void TearDown() override {
        postfix.reset();
        StopMilter();
        dovecot.reset();
        StoreRoad::TearDown();
    }
    // Contains an ASSERT, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well. Into an
    // empty INBOX the messages get the uids 1, 2, 3 in the order of the calls, which the expected
    // item names rely on.
    void Save(const std::string& subject, const std::string& text, const std::string& flags = "\\Seen") {
        std::string why;
        ASSERT_TRUE(dovecot->Save("carol@test.local", "INBOX", text, flags, &why)) << subject << ": " << why;
    }
    // One pass of the store host over carol's mailbox; returns the host's exit code.
    int Pass(const std::string& options, std::string* out) {
        return Run(testsupport::BinPath("infostore") + " --dovecot carol@test.local --dovecot-config '" +
                       dovecot->config() + "' " + options,
                   out);
    }
    // strata-milter in the foreground, then a private Postfix that hands it every
    // message and delivers what it accepts to the private Dovecot's LMTP.
    void StartDeliveryRoad() {
        const std::wstring milterKey = L"SOFTWARE\\Norvane\\Strata Suite\\Milter";
        const std::string socket = platform::MachinePath("run/milter/milter.sock");
        SetString(milterKey, L"Socket", platform::FromUtf8("unix:" + socket));
        SetDword(milterKey, L"ScanTimeout", 60000);
        // Only the virus scan: the spam and disclaimer sinks would add their own fields.
        SetDword(milterKey, L"GatewaySink", 0);
        SetDword(milterKey, L"FooterSink", 0);
        std::string program = testsupport::BinPath("strata-milter");
        // posix_spawn wants an array of writable strings that ends with a null pointer.
        char* argv[] = {program.data(), const_cast<char*>("-console"), nullptr};
        milterOut = platform::MachinePath("strata-milter.out");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard output is opened on the file first and then copied to standard error; in the
        // other order the error stream would keep the test's own.
        posix_spawn_file_actions_addopen(&actions, 1, milterOut.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        ASSERT_EQ(0, posix_spawn(&milter, program.c_str(), &actions, nullptr, argv, environ));
        posix_spawn_file_actions_destroy(&actions);
        bool listening = false;
        // Up to about 20 seconds. The file alone is not enough: the socket counts as ready when it
        // also has the mode 0660, so that Postfix can connect to it.
        for (int i = 0; i < 400 && !listening; ++i) {
            struct stat st {};
            listening =
                ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && (st.st_mode & 0777) == 0660;
            int status = 0;
            // Asks without waiting whether the milter has ended. If it has, the test stops at once
            // and shows its output instead of waiting for a socket that will not come.
            ASSERT_NE(milter, ::waitpid(milter, &status, WNOHANG)) << ReadFile(milterOut);
            if (!listening)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(listening) << ReadFile(milterOut);
        // Postfix starts only now, because it needs the milter's socket for the first message.
        testsupport::PostfixFixture::Options options;
        options.lmtpPort = dovecot->lmtpPort();
        options.milter = "unix:" + socket;
        postfix = std::make_unique<testsupport::PostfixFixture>(options);
        ASSERT_TRUE(postfix->ok()) << postfix->error();
    }
    void StopMilter() {
        // The idle value is -1, and kill with -1 would signal every process the user may reach, so
        // nothing is sent without a real process id.
        if (milter <= 0)
            return;
        ::kill(milter, SIGTERM);
        int status = 0;
        ::waitpid(milter, &status, 0);
        // Makes a second call harmless once the process has been waited for.
        milter = -1;
    }
    std::string Diagnostics() {
        // Called from failure messages, also before Postfix exists, hence the check.
        return "\n--- postfix\n" + (postfix ? postfix->Log() : std::string()) + "\n--- milter\n" +
               ReadFile(milterOut) + "\n--- dovecot\n" + dovecot->Log();
    }

    std::unique_ptr<testsupport::DovecotFixture> dovecot;
    std::unique_ptr<testsupport::PostfixFixture> postfix;
    pid_t milter = -1;
    std::string milterOut;
};

TEST_F(DovecotRoad, MailIsScannedBeforeItLandsAndTheNextPassTakesTheSealedScanAsItsOwn) {
    // The helper's ASSERTs leave only the helper, so the test has to stop on its own.
    ASSERT_NO_FATAL_FAILURE(StartDeliveryRoad());
    const std::string from = "Bob <bob@test.local>", to = "Carol <carol@test.local>";
    // With its own Message-ID and Date, Postfix adds neither.
    const std::string clean = "Message-ID: <lunch@test.local>\r\nDate: Sun, 27 Dec 2026 08:00:00 +0000\r\n" +
                              Eml(from, to, "lunch", {{"menu.txt", "soup"}});
    struct Case {
        const char* subject;
        std::string message;
        // 0 means that the setting is left alone.
        DWORD uncurableAction; // the default profile's
        // The reply the sender gets: the milter decides while the connection is open, so a blocked
        // message is refused with 550 and never enters the queue.
        int code;
    } cases[] = {
        {"lunch", clean, 0, 250},
        {"invoice", Eml(from, to, "invoice", {{"eicar.com", kEicar}}), 0, 250},
        {"blocked", Eml(from, to, "blocked", {{"eicar.com", kEicar}}), 3, 550},
    };
    // The blocked message must come last, because its setting stays in force; the pass further
    // down counts on it.
    for (const Case& c : cases) {
        if (c.uncurableAction) {
            SetDword(kDefault + L"\\Registrator", L"UncurableAction", c.uncurableAction);
            // The main service hears of the change and reloads.
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
        testsupport::PostfixFixture::Reply reply =
            postfix->Send("bob@test.local", {"carol@test.local"}, c.message);
        EXPECT_EQ(c.code, reply.code) << c.subject << ": " << reply.text << Diagnostics();
    }
    // A 250 only says that Postfix took the message. Delivery happens later, so the queue has to
    // run empty before the mailbox is read.
    ASSERT_TRUE(postfix->WaitForEmptyQueue(60000)) << Diagnostics();
    std::string view;
    for (int i = 0; i < 100 && ImapList(*dovecot, "INBOX").size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    view = ImapView(*dovecot, "INBOX");
    ASSERT_EQ(2u, ImapList(*dovecot, "INBOX").size()) << view << Diagnostics();

    // The clean message landed as it was sent, below the delivery's trace fields and
    // above the scan's sealed field; the infected one with the notice in place of the
    // program; the blocked one not at all.
    std::string lunch = MessageOf(view, "lunch");
    const std::string sent = NoCr(clean);
    // Position of the blank line. The header with its last newline is sent.substr(0, headEnd + 1),
    // so the next check wants the scan's field directly below the last header line that was sent.
    const size_t headEnd = sent.find("\n\n");
    EXPECT_NE(std::string::npos, lunch.find(sent.substr(0, headEnd + 1) + "X-Kyrix-VirusScanned: ")) << lunch;
    // From the blank line on, the body must be unchanged.
    EXPECT_NE(std::string::npos, lunch.find(sent.substr(headEnd))) << lunch;
    std::string invoice = MessageOf(view, "invoice");
    EXPECT_NE(std::string::npos, invoice.find("filename=eicar.com.txt")) << invoice;
    EXPECT_EQ(std::string::npos, invoice.find(NoCr(Base64Lines(kEicar)).substr(0, 40))) << invoice;
    EXPECT_NE(std::string::npos, invoice.find("X-Kyrix-VirusScanned: ")) << invoice;
    EXPECT_EQ("", MessageOf(view, "blocked")) << view;
    // One for the replaced attachment and one for the blocked message, though the latter was never
    // delivered.
    EXPECT_TRUE(QueryBecomes("SELECT COUNT(*) FROM Incidents", "2")) << Query("SELECT * FROM Incidents");

    // A message that reached the mailbox another way, with a sealed field copied from
    // a delivered one, is not taken as scanned; the delivered ones are, and only get
    // the pass's keyword.
    const std::string copied = lunch.substr(lunch.find("X-Kyrix-VirusScanned: "));
    // Only the first line of the field, with its newline, so it can stand directly in front of
    // another message's header.
    const std::string seal = copied.substr(0, copied.find('\n') + 1);
    ASSERT_NO_FATAL_FAILURE(Save("forged", seal + Eml(from, to, "forged", {{"eicar.com", kEicar}})));
    std::string out;
    ASSERT_EQ(0, Pass("--threads 2", &out)) << out << dovecot->Log();
    auto records = Records(out);
    // The body and the attachment of message 3. The two delivered messages give no records,
    // because their sealed scan is accepted.
    EXPECT_EQ(2u, records.size()) << out;
    // The profile now blocks what it cannot cure.
    EXPECT_EQ("block", records["INBOX/3/1:eicar.com"].status) << out;
    // A blocked message is moved out of INBOX into the Quarantine folder.
    EXPECT_NE("", MessageOf(ImapView(*dovecot, "Quarantine"), "forged"));
    EXPECT_EQ(2u, std::count_if(records.begin(), records.end(),
                                [](const auto& r) { return r.first.rfind("INBOX/3/", 0) == 0; }))
        << out;
    EXPECT_NE(std::string::npos, out.find("INBOX/1: scanned at delivery")) << out;
    EXPECT_NE(std::string::npos, out.find("INBOX/2: scanned at delivery")) << out;
    const std::string after = ImapView(*dovecot, "INBOX");
    // The first line holds the uid and the flags, where the pass has added its keyword. The rest
    // of the message must be the same as before.
    EXPECT_EQ(lunch.substr(lunch.find('\n')),
              MessageOf(after, "lunch").substr(MessageOf(after, "lunch").find('\n')));
    // Only the two delivered messages are left in INBOX, and both now carry the keyword that makes
    // later passes skip them.
    for (const std::string& line : ImapList(*dovecot, "INBOX"))
        EXPECT_NE(std::string::npos, line.find("$VirusScanned")) << line;
    // The two from the delivery and one for the forged message; taking the delivered messages as
    // scanned adds none.
    EXPECT_TRUE(QueryBecomes("SELECT COUNT(*) FROM Incidents", "3")) << Query("SELECT * FROM Incidents");

    // And then nothing is left to do.
    ASSERT_EQ(0, Pass("", &out)) << out;
    EXPECT_TRUE(Records(out).empty()) << out;
}

// Four messages, one for each outcome, go through a single pass. Each is then checked for its
// record, its folder, its flags and its content.
TEST_F(DovecotRoad, EveryScenarioOfAMailboxIsSeenOverImapAndInTheDatabaseAfterAPass) {
    SetDword(kDefault + L"\\Filtering", L"Enabled", 1);
    SetDword(kDefault + L"\\Filtering\\Rules\\1", L"Type", 1);
    SetString(kDefault + L"\\Filtering\\Rules\\1", L"FileNamePattern", L"*.exe");
    SetString(kDefault + L"\\Filtering\\Rules\\1", L"Description", L"Programs");
    // At most three recipients; the message "news" has four.
    SetDword(kDefault + L"\\AntiDistribution", L"Enabled", 1);
    SetDword(kDefault + L"\\AntiDistribution", L"MaxRecipWithAttach", 3);
    SetDword(kDefault + L"\\AntiDistribution", L"MaxRecipWithoutAttach", 3);
    SetDword(kDefault + L"\\AntiDistribution", L"MAPIAction", 1);
    std::string zipped, out;
    {
        std::string work = platform::EnsureMachineFolder("zip");
        WriteFile(work + "/eicar.com", kEicar);
        ASSERT_EQ(0, Run("cd '" + work + "' && zip -q eicar.zip eicar.com", &out)) << out;
        zipped = ReadFile(work + "/eicar.zip");
    }
    const std::string from = "Bob <bob@test.local>", to = "Carol <carol@test.local>";
    struct Case {
        const char* subject;
        std::string message;
        const char* flags;
        // Holds the uid, which follows the order of this table: the first row is uid 1, the fourth
        // uid 4.
        const char* item;   // the item that decides
        const char* status; // its record
        const char* folder; // where the message is after the pass
        const char* shows;  // what the message then holds ("" for the clean one: as saved)
    } cases[] = {
        {"clean", Eml(from, to, "clean", {{"menu.txt", "soup"}}), "\\Seen $Work", "INBOX/1/1:menu.txt",
         "pass", "INBOX", ""},
        {"zipped", Eml(from, to, "zipped", {{"eicar.zip", zipped}}), "\\Flagged", "INBOX/2/1:eicar.zip",
         "replace", "INBOX", "filename=eicar.zip.txt"},
        {"tool", Eml(from, to, "tool", {{"run.exe", "MZ program"}}), "\\Seen \\Answered", "INBOX/3/1:run.exe",
         "replace", "INBOX", "filename=run.exe.filtered"},
        {"news", Eml(from, "a@test.local, b@test.local, c@test.local, d@test.local", "news", {}), "\\Seen",
         "INBOX/4/body", "block", "Quarantine", "Hello."},
    };
    for (const Case& c : cases)
        ASSERT_NO_FATAL_FAILURE(Save(c.subject, c.message, c.flags));
    // Taken before the pass, as the reference for the clean message.
    const std::string before = ImapView(*dovecot, "INBOX");
    ASSERT_EQ(0, Pass("--threads 4", &out)) << out << dovecot->Log();
    auto records = Records(out);
    std::map<std::string, std::string> views = {{"INBOX", ImapView(*dovecot, "INBOX")},
                                                {"Quarantine", ImapView(*dovecot, "Quarantine")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subject);
        EXPECT_EQ(c.status, records[c.item].status) << out;
        std::string message = MessageOf(views[c.folder], c.subject);
        // Fatal, because the checks after it cut the message apart and say nothing about an empty
        // one.
        ASSERT_FALSE(message.empty()) << views[c.folder];
        for (const auto& [folder, view] : views)
            if (folder != c.folder) {
                // A message must be in one folder only; a copy left behind in INBOX would show
                // here.
                EXPECT_EQ("", MessageOf(view, c.subject)) << folder;
            }
        // The uid line up to the date holds the flags.
        std::string flags = message.substr(0, message.find(" date "));
        // Checked both ways: a flag that was saved must still be there, and one that was not must
        // not have appeared. "news" has to keep \Seen even though it changed folders.
        for (const std::string& flag :
             {std::string("\\Seen"), std::string("\\Flagged"), std::string("$Work")})
            EXPECT_EQ(std::string(c.flags).find(flag) != std::string::npos,
                      flags.find(flag) != std::string::npos)
                << flag << " in " << flags;
        if (*c.shows) {
            EXPECT_NE(std::string::npos, message.find(c.shows)) << message;
        } else {
            const std::string saved = MessageOf(before, c.subject);
            // Compared from the date on, since the flags before it have gained the pass's keyword.
            EXPECT_EQ(saved.substr(saved.find(" date ")), message.substr(message.find(" date ")));
        }
    }
    EXPECT_EQ("Programs", records["INBOX/3/1:run.exe"].virus);
    // The attachment as it was encoded must be gone, not merely renamed.
    EXPECT_EQ(std::string::npos, views["INBOX"].find(NoCr(Base64Lines(zipped)).substr(0, 40)));
    // The zipped program is quarantined in the database; the filtered attachment and
    // the mass mailing are recorded as incidents of their own.
    EXPECT_TRUE(QueryBecomes("SELECT COUNT(*) FROM Quarantine WHERE FileName = 'eicar.zip'", "1"))
        << Query("SELECT FileName FROM Quarantine");
    // Each row is subject, state and file name. A blocked body has no file name, so its row ends
    // in "|". The archive gives two rows, one for itself and one for the program inside, written
    // as archive, backslash, inner name.
    EXPECT_TRUE(QueryBecomes("SELECT Subject, State, FileName FROM Incidents ORDER BY Subject, FileName",
                             "news|Blocked|\ntool|Deleted|run.exe\nzipped|Quarantined|eicar.zip\n"
                             "zipped|Quarantined|eicar.zip\\eicar.com"))
        << Query("SELECT * FROM Incidents");

    // A second pass changes nothing.
    ASSERT_EQ(0, Pass("--threads 4", &out)) << out;
    EXPECT_TRUE(Records(out).empty()) << out;
    // Both folders are compared in full, so the second pass may neither move a message nor touch
    // its flags.
    EXPECT_EQ(views["INBOX"], ImapView(*dovecot, "INBOX"));
    EXPECT_EQ(views["Quarantine"], ImapView(*dovecot, "Quarantine"));
}

TEST_F(DovecotRoad, KillingTheMainServiceMidPassLosesNoMessageAndTheNextPassFinishes) {
    // Enough work that the kill meets items in flight: large clean attachments between
    // the infected ones.
    const int kMessages = 24;
    const std::string from = "Bob <bob@test.local>", to = "Carol <carol@test.local>";
    // 24 messages with a body and an attachment each make 48 items; 6 of the attachments are
    // infected (0, 4, ... 20), the others are 1 MiB of filler.
    for (int i = 0; i < kMessages; ++i) {
        std::string subject = "kill-" + std::to_string(i);
        if (i % 4 == 0)
            ASSERT_NO_FATAL_FAILURE(
                Save(subject, Eml(from, to, subject, {{"e" + std::to_string(i) + ".com", kEicar}})));
        else
            ASSERT_NO_FATAL_FAILURE(
                Save(subject, Eml(from, to, subject, {{"fill.bin", std::string(1 << 20, 'q')}})));
    }
    pid_t service = MainServicePid();
    ASSERT_GT(service, 0);
    const std::string records = platform::MachinePath("records.txt");
    // Set by the host's thread and read only after the join.
    int status = -1;
    std::thread host([&] {
        // One try only, so items hit by the kill stay unscanned and are left to the next pass. The
        // records go to a file that can be read while the host is at work.
        status = Run(testsupport::BinPath("infostore") + " --dovecot carol@test.local --dovecot-config '" +
                     dovecot->config() + "' --threads 2 --tries 1 > '" + records + "'");
    });
    bool started = false;
    for (int i = 0; i < 3000 && !started; ++i) {
        started = ReadFile(records).find("item ") != std::string::npos;
        if (!started)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(started);
    // An infected object's incident is written by a job of its own, beside its
    // registration's answer: a kill between the two loses the incident or, when the
    // answer is lost, records it twice, by design. So the kill falls only while the
    // service is held at a moment when no infected object is in flight and every one
    // the pass replaced has its incident. The store host hands items out in order to
    // its two threads and records each as its answer comes, so the items in flight are
    // among the first two it has not recorded.
    auto item = [](int i, bool attachment) {
        // The uid is one more than the index: message 4 gives "INBOX/5/body" and
        // "INBOX/5/1:e4.com".
        return "INBOX/" + std::to_string(i + 1) + "/" +
               (attachment ? "1:" + (i % 4 == 0 ? "e" + std::to_string(i) + ".com" : std::string("fill.bin"))
                           : std::string("body"));
    };
    // Rebuilds from the records which items may be in flight and compares the replaced attachments
    // with the incidents. The answer holds only while the service stands still, so it is asked for
    // only after HeldStill.
    auto safeToKill = [&] {
        std::map<std::string, Record> done = Records(ReadFile(records));
        std::set<std::string> replaced, incidents;
        // Number of items without a record in the messages before the current one. Two of them are
        // enough to occupy both threads.
        int unrecordedBefore = 0;
        for (int i = 0; i < kMessages; ++i) {
            auto attachment = done.find(item(i, true));
            // If messages 0 to 2 are recorded and both items of message 3 are not, the count is 2,
            // so e4.com cannot be in flight yet. With only one of the two missing the count is 1,
            // e4.com may be under way, and the answer is no.
            if (i % 4 == 0 && attachment == done.end() && unrecordedBefore < 2)
                return false;
            // Keeps only the file name after the last colon, such as "e0.com", which is also what
            // the incident holds.
            if (attachment != done.end() && attachment->second.status == "replace")
                replaced.insert(attachment->first.substr(attachment->first.rfind(':') + 1));
            // Each missing record adds 1. This comes after the check, so the items of a message
            // count only for the messages behind it.
            unrecordedBefore += (attachment == done.end()) + !done.count(item(i, false));
        }
        std::istringstream lines(Query("SELECT FileName FROM Incidents"));
        for (std::string line; std::getline(lines, line);)
            incidents.insert(line);
        // Equal sets mean that each replaced attachment has its incident, and that there is none
        // whose answer the host has not recorded yet.
        return replaced == incidents;
    };
    bool settled = false;
    // Stops the service, looks, and lets it go on if the moment is wrong, for at most 30 seconds.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !settled && std::chrono::steady_clock::now() < until;) {
        ::kill(service, SIGSTOP);
        // The order matters: the state is read only when all threads have stopped, or it could
        // change while it is being read.
        settled = HeldStill(service) && safeToKill();
        // The service must run on before the next try, or the moment would never change. When
        // settled it stays stopped, and SIGKILL ends it in that state.
        if (!settled) {
            ::kill(service, SIGCONT);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Not fatal, since the host's thread still has to be joined.
    EXPECT_TRUE(settled) << ReadFile(records) << Query("SELECT FileName FROM Incidents");
    ::kill(service, SIGKILL);
    std::printf("killed with %zu of %d items recorded\n", Records(ReadFile(records)).size(), 2 * kMessages);
    host.join();
    std::string first = ReadFile(records);
    // Either every item was done in spite of the kill, or some were left unscanned, which is the
    // exit code 2. Other codes mean that the host itself failed.
    EXPECT_TRUE(status == 0 || status == 2) << status << first;

    // Whatever the first pass managed, every message is there once, the next pass
    // (the service back by then) clears every one, and each infected object was
    // recorded once.
    std::string out;
    // Starts at 1 so that the loop below runs at least once.
    int second = 1;
    // Up to five passes with 2 seconds between them, because the service may still be starting
    // again during the first ones.
    for (int i = 0; i < 5 && second != 0; ++i) {
        if (i)
            std::this_thread::sleep_for(std::chrono::seconds(2));
        second = Pass("--threads 2 --tries 3 --retry-delay 500", &out);
    }
    EXPECT_EQ(0, second) << out;
    std::vector<std::string> list = ImapList(*dovecot, "INBOX");
    std::map<std::string, int> subjects;
    for (const std::string& line : list) {
        // " subject " with its spaces is 9 characters long, so the subject begins 9 behind its
        // start.
        subjects[line.substr(line.find(" subject ") + 9)]++;
        EXPECT_NE(std::string::npos, line.find("$VirusScanned")) << line;
    }
    // The total and the count for each subject belong together: with 24 messages and each subject
    // seen once, none is missing, doubled or foreign.
    EXPECT_EQ(size_t(kMessages), list.size());
    for (int i = 0; i < kMessages; ++i)
        EXPECT_EQ(1, subjects["kill-" + std::to_string(i)]) << i;
    const std::string view = ImapView(*dovecot, "INBOX");
    // The messages that had an infected attachment must now hold its notice, such as "e4.com.txt".
    for (int i = 0; i < kMessages; i += 4)
        EXPECT_NE(std::string::npos, MessageOf(view, "kill-" + std::to_string(i)).find(".com.txt")) << i;
    EXPECT_NE(service, MainServicePid());
    // 24 / 4 = 6 infected attachments, so six incidents. The next check rules out that a doubled
    // one makes up for a missing one.
    EXPECT_TRUE(QueryBecomes("SELECT COUNT(*) FROM Incidents", std::to_string(kMessages / 4), 10))
        << Query("SELECT FileName FROM Incidents");
    EXPECT_EQ("", Query("SELECT FileName FROM Incidents GROUP BY FileName HAVING COUNT(*) > 1"));
    // A last pass finds no work, so the kill has left no message half done.
    ASSERT_EQ(0, Pass("", &out)) << out;
    EXPECT_TRUE(Records(out).empty()) << out;
}

} // namespace
