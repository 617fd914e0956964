// The scan pipeline of a running MailHost: the service runs under the machine's
// service manager with the engine proxy, the registrator, the directory lookup and the
// attachment filter replaced in its component table by the classes of
// ScanPipelineDoubles.so, and scanagent submits messages from other processes. Each
// test is one service start; its cases run one after another against it.
#include "mailhost/scan/tests/ScanServiceSetup.h"
#include "mailhost/tests/HostTestSupport.h"

#include "Common/Helpers/ComponentIds.h"

#include "scanbridge/engineclient/base_client.h"
#include "standins/engine/tests/EngineProcess.h"
#include "testsupport/ServiceManagerFixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

using namespace hosttest;

namespace {

// The quotes are part of the value because the name contains spaces and goes into shell command
// lines as one argument.
const char* kService = "\"Kyrix Strata Suite\"";
const std::wstring kApp = L"SOFTWARE\\Norvane\\Kyrix for Exchange";
const std::string kAv = scandoubles::kDefaultAvVersion;

// The loop takes unsigned bytes, since a negative char would index outside the digit table. The
// high half comes first: 'X' is 0x58 and gives "58".
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A text as the doubles' record writes it.
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // Backslashes matter here because profile keys contain them: SOFTWARE\Norvane is searched
        // for as SOFTWARE\\Norvane inside quotes.
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// The form in which the records and the wrapper log name a profile, with a dollar sign before the
// name. It is not a registry path; ProfilePath builds that one for writing settings.
std::string ProfileKey(const std::string& name) {
    return "SOFTWARE\\Norvane\\Kyrix for Exchange$" + name;
}

struct Attachment {
    std::string name, content;
};

// Builds a multipart message whose first part is the text body and whose further parts are the
// attachments in the given order, so the body is entry 0 and the first attachment entry 1 in the
// agent's calls. Values are inserted as they are, without encoding or escaping, so no content may
// contain a line that starts with the boundary "--b1".
std::string Eml(const std::string& id, const std::string& from, const std::string& to,
                const std::string& body, const std::vector<Attachment>& attachments,
                const std::string& subject = "hello") {
    std::string text = "Message-ID: <" + id + ">\r\n";
    // An empty sender leaves the whole header out, which is how the profile test makes a message
    // with no sender at all.
    if (!from.empty())
        text += "From: " + from + "\r\n";
    text += "To: " + to + "\r\nSubject: " + subject +
            "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
            "--b1\r\nContent-Type: text/plain\r\n\r\n" +
            body + "\r\n";
    // The line break before the next boundary belongs to the boundary by the MIME rules and not to
    // the content. That is why "payload" is expected with a content length of 7 and not 9.
    for (const Attachment& a : attachments)
        text += "--b1\r\nContent-Type: application/octet-stream; name=\"" + a.name +
                "\"\r\nContent-Disposition: attachment; filename=\"" + a.name + "\"\r\n\r\n" + a.content +
                "\r\n";
    return text + "--b1--\r\n";
}

// The lines of a text from the first that holds the marker on (all when empty).
std::string From(const std::string& text, const std::string& marker) {
    // A marker that is not found gives an empty text, in which every check for absence would pass.
    // Callers therefore first require some expected items in the result with InOrder.
    size_t at = marker.empty() ? 0 : text.find(marker);
    return at == std::string::npos ? std::string() : text.substr(at);
}

// Every item appears, each after the one before.
::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& items) {
    size_t at = 0;
    for (const std::string& item : items) {
        size_t found = text.find(item, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "missing or out of order: " << item << "\nin:\n" << text;
        // The search goes on behind the match, so an item listed twice needs two separate
        // occurrences in the text.
        at = found + item.size();
    }
    return ::testing::AssertionSuccess();
}

// Counts occurrences that do not overlap. The searched text must not be empty: the position would
// then never advance and the loop would not end.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// The text between a prefix and the end of its line.
std::string LineAfter(const std::string& text, const std::string& prefix, size_t from = 0) {
    size_t at = text.find(prefix, from);
    if (at == std::string::npos)
        return std::string();
    at += prefix.size();
    // Without a line end, find returns npos and the length becomes larger than the rest of the
    // text, which substr cuts to what is there. The result keeps everything up to the line end, so
    // a stamp read this way is still followed by its closing quote and bracket.
    return text.substr(at, text.find('\n', at) - at);
}

class MailHostScanService : public testsupport::ServiceManagerFixture {
protected:
    // The order matters: the profiles are in the registry and the engine is running before the
    // service starts. Each test gets its own installation step and service start, so settings
    // changed by one test are set up again for the next.
    void SetUp() override {
        testsupport::ServiceManagerFixture::SetUp();
        folder = platform::EnsureMachineFolder("scan-service-test") + "/";
        std::string out;
        ASSERT_TRUE(scandoubles::InstallWithScanDoubles(&out)) << out;
        MakeProfiles();
        StartEngine();
        ASSERT_TRUE(hosttest::StartMailHostService(&out)) << out;
    }
    // Takes things down in the reverse order of SetUp. It also runs after a failed assertion in
    // SetUp or in a test that had stopped the service itself, so the result of the stop is not
    // checked.
    void TearDown() override {
        std::string out;
        hosttest::StopMailHostService(&out);
        StopEngine();
        testsupport::ServiceManagerFixture::TearDown();
    }

    // Profiles as copies of the default one, each reached through a group of its
    // own domain, with the values the cases tell apart.
    void MakeProfiles() {
        SetDword(kApp + L"\\Settings", L"UseMultiplyProfiles", 1);
        // The exported default profile serves as the template. The names are searched as plain
        // bytes, so the file has to be in a single-byte text form for the replacement to find
        // them.
        std::string source = ReadFile(testsupport::SourceDir() + "/install/30-default-profile.reg");
        struct Profile {
            const wchar_t* name;
            const wchar_t* domain;
            DWORD priority;
        } profiles[] = {{L"Sales", L"sales.org", 5},
                        {L"Vip", L"vip.org", 9},
                        {L"Quiet", L"quiet.org", 1},
                        {L"NoSpam", L"nospam.org", 1},
                        {L"Filtered", L"filtered.org", 1}};
        for (const Profile& p : profiles) {
            std::string copy = source;
            const std::string from = "Profiles\\Default", to = "Profiles\\" + platform::ToUtf8(p.name);
            // Every path below the default profile is renamed too, because only the leading part
            // is matched and replaced. The search resumes behind the inserted name, so replaced
            // text is not examined again.
            for (size_t at = copy.find(from); at != std::string::npos; at = copy.find(from, at + to.size()))
                copy.replace(at, from.size(), to);
            std::string file = folder + platform::ToUtf8(p.name) + ".reg";
            std::ofstream(file, std::ios::binary) << copy;
            std::string out;
            ASSERT_EQ(0, Run(testsupport::BinPath("reg") + " import '" + file + "'", &out)) << out;
            std::wstring group = kApp + L"\\Groups\\" + p.name;
            SetDword(group, L"Type", 1);
            SetString(group, L"Filter", std::wstring(L"*@") + p.domain);
            SetString(group, L"Profile", p.name);
            SetDword(ProfilePath(p.name), L"Priority", p.priority);
        }
        // Runs after the imports so that these values replace the copied ones. The disclaimer
        // carries the name of its profile, for example "Vip text" and "Vip html", so the
        // AccompanyText call in an agent's output shows which profile was chosen for the sender.
        for (const wchar_t* name : {L"Default", L"Sales", L"Vip", L"Quiet", L"NoSpam", L"Filtered"}) {
            SetDword(ProfilePath(name) + L"\\Spam", L"Enabled", 1);
            SetDword(ProfilePath(name) + L"\\Disclaimer", L"Enabled", 1);
            SetString(ProfilePath(name) + L"\\Disclaimer", L"Text", std::wstring(name) + L" text");
            SetString(ProfilePath(name) + L"\\Disclaimer", L"HTML", std::wstring(name) + L" html");
        }
        // Written after the copies were made, so it changes Default alone. Quiet gets an address
        // of its own below, which lets the redirect cases show that the address comes from the
        // recipient's profile.
        SetString(ProfilePath(L"Default") + L"\\Spam", L"RedirectionAddress", L"redirect@x.org");
        // These two values set Sales apart from Default. For an infected attachment the cases
        // expect sr_block here and sr_delete with Default; for a suspicious one they expect
        // sr_clean here and sr_delete with Default.
        SetDword(ProfilePath(L"Sales") + L"\\Registrator", L"UncurableAction", 3);
        SetDword(ProfilePath(L"Sales") + L"\\Registrator", L"SuspiciousAction", 4);
        // Quiet writes no informational headers, but the redirect header is still expected for it,
        // since that one carries the verdict's target address.
        SetDword(ProfilePath(L"Quiet") + L"\\Spam", L"WriteHeader", 0);
        SetString(ProfilePath(L"Quiet") + L"\\Spam", L"RedirectionAddress", L"quiet-redirect@quiet.org");
        // Has to follow the loop above, which enables the spam check for all six profiles.
        SetDword(ProfilePath(L"NoSpam") + L"\\Spam", L"Enabled", 0);
        SetDword(ProfilePath(L"Filtered") + L"\\Filtering", L"Enabled", 1);
        SetDword(ProfilePath(L"Filtered") + L"\\Registrator", L"UncurableAction", 3);
    }
    static std::wstring ProfilePath(const std::wstring& name) { return kApp + L"\\Profiles\\" + name; }

    // The update watcher asks the engine once inside the start sequence; with no
    // engine its client would wait out its whole time limit first.
    void StartEngine() {
        std::string why;
        ASSERT_TRUE(engine.Start(&why)) << why;
    }
    void StopEngine() { engine.Stop(); }

    int Run(const std::string& command, std::string* out = nullptr) {
        return hosttest::RunInstalled(command, out);
    }
    // Replaces the doubles' configuration; they read it again at every call.
    void Configure(const std::map<std::string, std::string>& config) {
        // The new configuration is written beside the old one and then renamed over it, so a
        // double that reads during the change sees either the old file or the new one, never half
        // of it. The inner block closes the stream, and so flushes it, before the rename. The
        // whole file is replaced: Configure({}) drops all earlier settings, including a hold.
        std::string path = platform::MachinePath(scandoubles::kConfigFile);
        {
            std::ofstream file(path + ".new", std::ios::binary);
            for (const auto& e : config)
                file << e.first << "\t" << e.second << "\n";
        }
        std::rename((path + ".new").c_str(), path.c_str());
    }
    std::string Records() { return ReadFile(platform::MachinePath(scandoubles::kRecordFile)); }
    std::string WrapperLog() { return ReadFile(platform::MachineRoot() + "/logs/MailHostWrapper.log"); }
    std::string Write(const std::string& name, const std::string& text) {
        std::string path = folder + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // Runs scanagent; the records the submission caused go to *records when given.
    std::string Agent(const std::string& mode, const std::string& message, const std::string& options = "",
                      std::string* records = nullptr, int expectedRc = 0) {
        // The record file grows through the whole test, so its length before the run marks where
        // this submission's records begin. This separates submissions only while they run one
        // after another; the tests with many agents at once read Records() instead.
        size_t before = Records().size();
        std::string out;
        int rc =
            Run(testsupport::BinPath("scanagent") + " " + mode + " '" + message + "' --wait 120 " + options,
                &out);
        // A wrong exit code does not end the test, so the caller can still check the returned
        // output. Failure cases pass 1 as the expected code, because scanagent ends with it when
        // it gets no verdict.
        EXPECT_EQ(expectedRc, rc) << out;
        if (records)
            *records = Records().substr(before);
        return out;
    }

    // Runs a shell script in the background with the installation on PATH.
    void Background(const std::string& script) {
        // Each script gets a file of its own, since a shell started earlier may still be reading
        // the previous one.
        static int n = 0;
        std::string path = Write("background-" + std::to_string(++n) + ".sh", script);
        // The ampersand makes the call return at once, and the output of the script itself is
        // thrown away. Scripts therefore send the output of each agent to a file and append an
        // "rc=" line, which the tests wait for as the sign that the command has ended.
        testsupport::RunCommand("PATH=" + testsupport::BinDir() + ":$PATH sh '" + path +
                                "' > /dev/null 2>&1 &");
    }

    std::string folder;
    enginetest::EngineProcess engine;
};

TEST_F(MailHostScanService, VirusScanCallsVerdictsRegistrationsAndStamps) {
    // A clean message: every call of the job in its order, the disclaimer of the
    // sender's profile, the stamp; the engine read each entry whole although the
    // agent left every stream at its end.
    Configure({});
    std::string clean = Write("clean.eml", Eml("clean-1@x.org", "Sam <s@y.org>", "a@x.org", "Hello there.",
                                               {{"notes.txt", "just some notes"}}));
    std::string records;
    std::string out = Agent("virus", clean, "--streams-at-end", &records);
    EXPECT_TRUE(InOrder(out, {"GetMessageInfo", "GetStamp -> (null)", "SetMessageInfo(0, (null))",
                              "SetMessageInfo(1, (null))",
                              "AccompanyText({HTML = \"Default html\", TEXT = \"Default text\"})",
                              "SetStamp(\"", "ScanCompleted(sr_clean)", "verdict: sr_clean"}));
    EXPECT_NE(std::string::npos, records.find("file=\"notes.txt\" profile=" + Quoted(ProfileKey("Default")) +
                                              " read=" + Hex("just some notes")))
        << records;
    EXPECT_NE(std::string::npos, records.find(" read=" + Hex("Hello there.")));
    // A clean entry is registered with rt=4 and its file name alone. The content appears as
    // FileBody only in registrations of objects found infected, suspicious or impossible to scan.
    EXPECT_NE(std::string::npos,
              records.find("register rt=4 viruses=(null) infected={FileName = 8:\"notes.txt\"} props="))
        << records;

    // The registration of an infected attachment with its arrays exactly as handed
    // over, and the verdict as the profile's actions and the registrator's answer say.
    {
        // The key names the attachment and the value holds the result type and the infection name:
        // "2;EICAR-Test-File" comes back in the registration as rt=2 with that name.
        Configure({{"virus.name.eicar.com", "2;EICAR-Test-File"}});
        std::string path =
            Write("infected.eml", Eml("inf-1@x.org", "Sam Sender <s@y.org>", "Ann <a@x.org>, b@x.org",
                                      "Body text.", {{"eicar.com", "X5O!P%@AP"}}));
        out = Agent("virus", path, "", &records);
        EXPECT_TRUE(InOrder(out, {"SetMessageInfo(0, (null))", "SetMessageInfo(1, (null))", "SetStamp(\"",
                                  "ScanCompleted(sr_delete)"}));
        std::string expected =
            "register rt=2 viruses={EICAR-Test-File = {InfectionName = 8:\"EICAR-Test-File\"}} "
            "infected={FileBody = 8:hex:" +
            Hex("X5O!P%@AP") +
            ", FileName = 8:\"eicar.com\"} props={PR_ADDR_TO = 8:\"[SMTP:a@x.org];[SMTP:b@x.org]\", "
            "PR_ATTACH_FILENAME = 8:\"eicar.com\", PR_CONTENT_LENGTH = 19:9, PR_DISPLAY_TO = "
            "8:\"Ann;b@x.org\", "
            "PR_MESSAGE_ID = 8:\"<inf-1@x.org>\", PR_SENDER_ADDRTYPE = 8:\"SMTP\", "
            "PR_SENDER_EMAIL_ADDRESS = 8:\"s@y.org\", PR_SENDER_NAME = 8:\"Sam Sender\", PR_SUBJECT = "
            "8:\"hello\", "
            "ProfileName = 8:" +
            Quoted(ProfileKey("Default")) + "}\n";
        EXPECT_NE(std::string::npos, records.find(expected)) << "expected:\n"
                                                             << expected << "records:\n"
                                                             << records;
        // The body was scanned and registered as clean, apart from the attachment.
        EXPECT_EQ(2u, Count(records, "register ")) << records;
        EXPECT_EQ(
            1u, Count(records, "register rt=4 viruses=(null) infected={FileName = 8:\"Body of the message: "))
            << records;
    }

    // One submission with one attachment named v.bin, under the configuration given. The
    // description is also read by the loop: a row whose text starts with "filtered" gets the
    // additional check that the engine was not asked.
    struct Case {
        const char* what;
        const char* to;
        std::map<std::string, std::string> config;
        const char* verdict;
        std::string registration;   // the start of the registration of the attachment
        const char* setMessageInfo; // the call for the attachment
    };
    // Several rows differ from a neighbour in one point only. The suspicious result 128 is sent to
    // Default and to Sales and gives sr_delete and sr_clean, so the difference must come from the
    // profile. Filtered has the same UncurableAction as Sales, and both expect sr_block. When the
    // registrator renames the attachment, the agent is told the new name and the verdict becomes
    // sr_cured.
    const Case cases[] = {
        {"infected, the profile blocks",
         "a@sales.org",
         {{"virus.name.v.bin", "2;Worm"}},
         "sr_block",
         "register rt=2 viruses={Worm = {InfectionName = 8:\"Worm\"}} infected={FileBody = 8:hex:" +
             Hex("payload") + ", FileName = 8:\"v.bin\"}",
         "SetMessageInfo(1, (null))"},
        {"infected, the registrator replaced the attachment",
         "a@x.org",
         {{"virus.name.v.bin", "2;Worm"}, {"updated.v.bin", "v.bin.txt"}},
         "sr_cured",
         "register rt=2 ",
         "SetMessageInfo(1, {PR_ATTACH_FILENAME = \"v.bin.txt\"})"},
        {"suspicious, the default profile deletes",
         "a@x.org",
         {{"virus.name.v.bin", "128;Heur"}},
         "sr_delete",
         "register rt=128 viruses={Heur = {InfectionName = 8:\"Heur\"}} infected={FileBody = ",
         "SetMessageInfo(1, (null))"},
        {"suspicious, the profile passes it",
         "a@sales.org",
         {{"virus.name.v.bin", "128;Heur"}},
         "sr_clean",
         "register rt=128 ",
         "SetMessageInfo(1, (null))"},
        {"an object the engine cannot scan",
         "a@x.org",
         {{"virus.fail.v.bin", "80000000"}},
         "sr_delete",
         "register rt=256 viruses=(null) infected={FileBody = 8:hex:" + Hex("payload") +
             ", FileName = 8:\"v.bin\"}",
         "SetMessageInfo(1, (null))"},
        {"found by the content",
         "a@x.org",
         {{"virus.content.yloa", "2;ByContent"}},
         "sr_delete",
         "register rt=2 viruses={ByContent = ",
         "SetMessageInfo(1, (null))"},
        {"filtered, not scanned",
         "a@filtered.org",
         {{"filter.v.bin", "Executables"}},
         "sr_block",
         "register rt=32 viruses={FilteringDetails = {InfectionName = 8:\"Executables\", InfectionType = "
         "19:4294967295}} infected=(null) props=",
         "SetMessageInfo(1, (null))"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The configuration is replaced before each submission, so no result of an earlier row
        // remains in force. The number gives each message an id of its own, while the message file
        // itself can be overwritten because Agent returns only after scanagent has ended.
        SCOPED_TRACE(c.what);
        Configure(c.config);
        std::string path = Write("case.eml", Eml("case-" + std::to_string(++n) + "@x.org", "s@y.org", c.to,
                                                 "Body.", {{"v.bin", "payload"}}));
        out = Agent("virus", path, "", &records);
        EXPECT_TRUE(InOrder(out, {"GetStamp -> (null)", "SetMessageInfo(0, (null))", c.setMessageInfo,
                                  "SetStamp(\"", std::string("ScanCompleted(") + c.verdict + ")"}));
        EXPECT_NE(std::string::npos, records.find(c.registration)) << records;
        // The registration keeps the original name and length even in the row where the
        // registrator replaces the attachment; the new name goes only to the agent. The length is
        // 7 for "payload".
        EXPECT_NE(std::string::npos,
                  records.find("PR_ATTACH_FILENAME = 8:\"v.bin\", PR_CONTENT_LENGTH = 19:7"))
            << records;
        // The filter decides before the engine is asked: a filtered attachment must leave no
        // engine record, although the body of the same message may.
        if (std::string(c.what).find("filtered") == 0) {
            EXPECT_EQ(std::string::npos, records.find("engine.virus file=\"v.bin\"")) << records;
        }
    }

    // A scan that fails gives the agent no verdict: the message stays with it, is never
    // stamped, and its next submission scans it again. A registration that fails, and
    // an engine that cannot be reached (its process is waited for, within the machine's
    // bound, once).
    struct Failure {
        // The log lines are kept apart from the output checks because they come from the service,
        // while every failure must look the same to the agent: no verdict, no stamp and exit code
        // 1.
        const char* what;
        std::map<std::string, std::string> config;
        std::vector<std::string> logLines;
    };
    // The codes are given in hexadecimal and logged as signed 32-bit numbers: 80004005 appears as
    // -2147467259 and FFFFFFFF as -1. The same setting with 80000000 in the table above is a
    // result about the object and leads to rt=256 and sr_delete; FFFFFFFF means that there is no
    // result at all, so the agent gets no verdict.
    const Failure failures[] = {
        {"the registration fails",
         {{"virus.name.v.bin", "2;Worm"}, {"register.fail.v.bin", "80004005"}},
         {"Error in CVirusScanWorker::Execute: -2147467259"}},
        {"the engine cannot be reached",
         {{"virus.fail.v.bin", "FFFFFFFF"}},
         {"Engine error! Message could not be checked for virus. Try one more time.",
          "Error in ScanUtils::ScenarioVirusesScanning: -1", "Error in CVirusScanWorker::Execute: -1"}},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.what);
        Configure(f.config);
        std::string failing = Write("failing.eml", Eml("fail-" + std::to_string(++n) + "@x.org", "s@y.org",
                                                       "a@x.org", "Body.", {{"v.bin", "payload"}}));
        // The message is submitted twice by separate runs of scanagent. Both must reach the
        // engine, which shows that a failed scan leaves nothing behind that would let the next one
        // be skipped.
        for (int submission = 1; submission <= 2; ++submission) {
            SCOPED_TRACE(submission);
            out = Agent("virus", failing, "", &records, 1);
            EXPECT_TRUE(InOrder(out, {"GetStamp -> (null)", "SetMessageInfo(0, ",
                                      "no verdict: the service gave the message back unscanned"}));
            EXPECT_EQ(std::string::npos, out.find("ScanCompleted")) << out;
            EXPECT_EQ(std::string::npos, out.find("SetStamp")) << out;
            // This is a lower bound, so an engine call that is repeated within one submission is
            // accepted.
            EXPECT_LE(1u, Count(records, "engine.virus file=\"v.bin\"")) << records;
        }
        // The log is written with a delay, so each line is waited for. The codes in the lines
        // differ between the two failures, so a line of the first cannot satisfy the second.
        for (const std::string& line : f.logLines)
            EXPECT_TRUE(WaitFor([&] { return WrapperLog().find(line) != std::string::npos; })) << line;
    }

    // Stamps: the second submission with the first one's stamp scans nothing and is
    // not stamped again; after an engine version change the same stamp is invalid.
    Configure({});
    std::string stamped =
        Write("stamped.eml", Eml("stamp-1@x.org", "s@y.org", "a@x.org", "Body.", {{"s.txt", "stamp me"}}));
    // Both submissions run in one scanagent process, which offers the stamp from the first round
    // again in the second. The records cover both rounds, so the single engine call counted below
    // belongs to the first.
    out = Agent("virus", stamped, "--repeat 2", &records);
    std::string stamp = LineAfter(out, "SetStamp(\"");
    ASSERT_FALSE(stamp.empty()) << out;
    // LineAfter returns the rest of the line, so the stamp is cut at its closing quote before it
    // is compared and passed on the command line.
    stamp = stamp.substr(0, stamp.find('"'));
    EXPECT_EQ(24u, stamp.size()) << stamp;
    std::string second = From(out, "--- submission 2");
    EXPECT_TRUE(InOrder(second, {"GetStamp -> \"" + stamp + "\"", "SetMessageInfo(0, (null))",
                                 "SetMessageInfo(1, (null))", "ScanCompleted(sr_clean)"}));
    EXPECT_EQ(std::string::npos, second.find("SetStamp")) << second;
    EXPECT_EQ(std::string::npos, second.find("AccompanyText")) << second;
    EXPECT_EQ(1u, Count(records, "engine.virus file=\"s.txt\"")) << records;

    // Only the reported engine version changes; the message and the stamp stay the same. The scan
    // must therefore run again and set a stamp that differs from the one handed in.
    Configure({{"version.av", kAv + " (bases 2)"}});
    out = Agent("virus", stamped, "--stamp " + stamp, &records);
    EXPECT_TRUE(InOrder(out, {"GetStamp -> \"" + stamp + "\"", "SetStamp(\"", "ScanCompleted(sr_clean)"}));
    std::string renewed = LineAfter(out, "SetStamp(\"");
    EXPECT_EQ(std::string::npos, renewed.find(stamp)) << out;
    EXPECT_EQ(1u, Count(records, "engine.virus file=\"s.txt\"")) << records;
}

TEST_F(MailHostScanService, SpamCheckChangesHeadersAndVerdicts) {
    // The expected header contains the engine version, so it follows the default that the doubles
    // report and not a number fixed in this test.
    const std::string av = "X-AntiVirus = \"Checked by Kyrix [" + kAv + "]\"";
    struct Case {
        const char* what;
        const char* to;
        std::map<std::string, std::string> config;
        std::string changes; // what SetChanges prints, or empty when it must not come
        const char* verdict;
    };
    // The header lists are compared as one piece of text, so names, values and their order all
    // count; some rows give only the beginning. Settings left out appear as rate 0 and an empty
    // reason. Action 3 combines the effects of 1 and 2: the subject is changed and the verdict is
    // sr_junk. With action 4 the state is "No" although the result type is that of spam. In the
    // row with line breaks, CR and LF each become one space, so "one" is followed by two spaces
    // and the rest stays inside the same header value.
    const Case cases[] = {
        {"clean, all informational headers",
         "a@x.org",
         {{"spam.score", "7"}, {"spam.text", "fine"}},
         "SetChanges(subject (null), headers {" + av +
             ", X-Kyrix-SpamRate = \"7\", X-Kyrix-SpamReason = \"fine\", X-Kyrix-SpamState = \"No\", "
             "X-Kyrix-SpamVersion = \"spam 1.0\"})",
         "sr_clean"},
        {"subject action",
         "a@x.org",
         {{"spam.rt", "16"}, {"spam.score", "60"}, {"spam.action", "1"}, {"spam.subject", "[SPAM] hello"}},
         "SetChanges(subject \"[SPAM] hello\", headers {" + av +
             ", X-Kyrix-SpamRate = \"60\", X-Kyrix-SpamReason = \"\", X-Kyrix-SpamState = \"Yes\", "
             "X-Kyrix-SpamVersion = \"spam 1.0\"})",
         "sr_cured"},
        {"junk action",
         "a@x.org",
         {{"spam.rt", "16"}, {"spam.action", "2"}},
         "SetChanges(subject (null), headers {" + av + ", X-Kyrix-SpamRate = \"0\"",
         "sr_junk"},
        {"junk and subject",
         "a@x.org",
         {{"spam.rt", "16"}, {"spam.action", "3"}, {"spam.subject", "S"}},
         "SetChanges(subject \"S\", headers {" + av,
         "sr_junk"},
        {"no action",
         "a@x.org",
         {{"spam.rt", "16"}, {"spam.action", "4"}},
         "SetChanges(subject (null), headers {" + av +
             ", X-Kyrix-SpamRate = \"0\", X-Kyrix-SpamReason = \"\", "
             "X-Kyrix-SpamState = \"No\"",
         "sr_clean"},
        {"reject action",
         "a@x.org",
         {{"spam.rt", "16"}, {"spam.action", "8"}},
         "SetChanges(subject (null)",
         "sr_block"},
        {"delete action",
         "a@x.org",
         {{"spam.rt", "16"}, {"spam.action", "16"}},
         "SetChanges(subject (null)",
         "sr_delete"},
        {"redirect action",
         "a@x.org",
         {{"spam.rt", "16"}, {"spam.action", "32"}, {"spam.score", "-5"}},
         "SetChanges(subject (null), headers {" + av +
             ", X-Kyrix-RedirectTo = \"redirect@x.org\", X-Kyrix-SpamRate = \"-5\", X-Kyrix-SpamReason = "
             "\"\", "
             "X-Kyrix-SpamState = \"Yes\", X-Kyrix-SpamVersion = \"spam 1.0\"})",
         "sr_redir"},
        {"details with line breaks",
         "a@x.org",
         {{"spam.text", "one\\r\\nX-Injected: two"}},
         "X-Kyrix-SpamReason = \"one  X-Injected: two\", X-Kyrix-SpamState = \"No\"",
         "sr_clean"},
        {"no headers in the profile",
         "a@quiet.org",
         {},
         "SetChanges(subject (null), headers (null))",
         "sr_clean"},
        {"no headers but a redirect",
         "a@quiet.org",
         {{"spam.rt", "16"}, {"spam.action", "32"}},
         "SetChanges(subject (null), headers {X-Kyrix-RedirectTo = \"quiet-redirect@quiet.org\"})",
         "sr_redir"},
        {"spam checking off in the profile",
         "a@nospam.org",
         {{"spam.rt", "16"}, {"spam.action", "8"}},
         "",
         "sr_clean"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Configure(c.config);
        std::string path =
            Write("spam.eml", Eml("spam-" + std::to_string(++n) + "@x.org", "s@y.org", c.to, "Buy now.", {}));
        std::string records;
        std::string out = Agent("spam", path, "", &records);
        std::string verdict = std::string("ScanCompleted(") + c.verdict + ")";
        // An empty text stands for a profile with the spam check off. The configuration of that
        // row would lead to a reject, so sr_clean without an engine record shows that the setting
        // was read before any check. The message is not stamped either, since nothing was checked.
        if (c.changes.empty()) {
            EXPECT_TRUE(InOrder(out, {"GetMimeStream", "GetStamp -> (null)", verdict}));
            EXPECT_EQ(std::string::npos, out.find("SetChanges")) << out;
            EXPECT_EQ(std::string::npos, out.find("SetStamp")) << out;
            EXPECT_EQ(std::string::npos, records.find("engine.spam")) << records;
        } else {
            EXPECT_TRUE(
                InOrder(out, {"GetMimeStream", "GetStamp -> (null)", c.changes, "SetStamp(\"", verdict}));
        }
    }

    // The registration of a spam check: the details, the score and the recipients as
    // SMTP addresses in sorted order.
    Configure({{"spam.rt", "16"}, {"spam.score", "60"}, {"spam.text", "bulk"}, {"spam.action", "1"}});
    std::string path =
        Write("spam-reg.eml", Eml("spam-reg@x.org", "s@y.org", "b@x.org, a@x.org", "Buy.", {}));
    std::string records;
    std::string out = Agent("spam", path, "--repeat 2", &records);
    EXPECT_NE(std::string::npos, records.find("engine.spam profile=" + Quoted(ProfileKey("Default")) +
                                              " sender=\"s@y.org\" read="))
        << records;
    EXPECT_NE(
        std::string::npos,
        records.find("register rt=16 viruses={SpamDetails = {InfectionName = 8:\"bulk\", InfectionType = "
                     "19:4294967295}} infected={SpamScore = 3:60} props={PR_ADDR_TO = 8:\"a@x.org,b@x.org\""))
        << records;
    // The second submission carries the first one's stamp: nothing is checked again.
    std::string second = From(out, "--- submission 2");
    // The first submission changes the subject; the second, which carries the stamp, gets a plain
    // sr_clean and no SetChanges call. The records of both rounds hold one engine call.
    EXPECT_TRUE(InOrder(second, {"GetMimeStream", "GetStamp -> \"", "ScanCompleted(sr_clean)"}));
    EXPECT_EQ(std::string::npos, second.find("SetChanges")) << second;
    EXPECT_EQ(1u, Count(records, "engine.spam ")) << records;
}

TEST_F(MailHostScanService, ProfilesFromRecipientsAndSender) {
    // Two kinds of directory entries: "name." resolves a display name and "ledn." an exchange
    // address. The address cn=nobody, used in one row below, is left out on purpose of the lookup
    // failing, and that row then expects the default profile.
    Configure({{"name.Ann Sales", "ann@sales.org"},
               {"ledn.[EX:/o=Org/cn=ann]", "ann@sales.org"},
               {"ledn./o=Org/cn=boss", "boss@vip.org"},
               {"name.The Boss", "boss@vip.org"}});
    struct Case {
        const char* what;
        const char* from;
        const char* to;
        const char* options;
        const char* recipients; // the profile the engine is asked to scan with
        const char* sender;     // the profile whose disclaimer the agent gets
    };
    // Sales has priority 5 and Vip 9, so a message to both domains is scanned with Vip. In the row
    // without addresses the Cc field names a vip.org address, yet Sales is expected: the display
    // name in the To field decides, and the higher priority of the Cc address does not count. The
    // options replace or remove properties after the message is read, which allows forms that the
    // message text itself would not produce, such as a recipient without its "[SMTP:" bracket.
    const Case cases[] = {
        {"a recipient of a group", "s@y.org", "a@sales.org", "", "Sales", "Default"},
        {"the highest priority wins", "s@y.org", "a@sales.org, v@vip.org", "", "Vip", "Default"},
        {"recipients of no group, sender of one", "boss@vip.org", "a@x.org", "", "Default", "Vip"},
        {"an item without its bracket", "boss@vip.org", "a@x.org", "--set 'PR_ADDR_TO=a@sales.org'",
         "Default", "Vip"},
        {"no addresses: the display names through the directory", "s@y.org", "a@x.org",
         "--set PR_ADDR_TO= --set 'PR_DISPLAY_TO=Ann Sales' --set 'PR_ADDR_CC=[SMTP:v@vip.org]'", "Sales",
         "Default"},
        {"an exchange address through the directory", "s@y.org", "a@x.org",
         "--set 'PR_ADDR_TO=[EX:/o=Org/cn=ann]'", "Sales", "Default"},
        {"an exchange address the directory does not know", "s@y.org", "a@x.org",
         "--set 'PR_ADDR_TO=[EX:/o=Org/cn=nobody]'", "Default", "Default"},
        {"an exchange sender", "s@y.org", "a@x.org",
         "--set PR_SENDER_ADDRTYPE=EX --set 'PR_SENDER_EMAIL_ADDRESS=/o=Org/cn=boss'", "Default", "Vip"},
        {"a sender known by name only", "s@y.org", "a@x.org",
         "--unset PR_SENDER_EMAIL_ADDRESS --set 'PR_SENDER_NAME=The Boss'", "Default", "Vip"},
        {"no sender at all", "", "a@sales.org", "", "Sales", "Default"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = Write("profile.eml", Eml("prof-" + std::to_string(++n) + "@x.org", c.from, c.to,
                                                    "Body.", {{"p.txt", "x"}}));
        std::string records;
        // The log is written behind the job: each case waits for one more line of its own.
        const std::string line =
            "Profiles. By recipients: " + ProfileKey(c.recipients) + "; by sender: " + ProfileKey(c.sender);
        const std::string fallback = "Can not resolve profile by recipients, using default...";
        // Several rows expect the same pair of profiles, for example Sales and Default, so finding
        // the line once would prove nothing about the current row. The number of lines has to grow
        // beyond the count taken before the submission.
        size_t lines = Count(WrapperLog(), line), fallbacks = Count(WrapperLog(), fallback);
        std::string out = Agent("virus", path, c.options, &records);
        EXPECT_NE(std::string::npos,
                  records.find("engine.virus file=\"p.txt\" profile=" + Quoted(ProfileKey(c.recipients))))
            << records;
        EXPECT_NE(std::string::npos, out.find("AccompanyText({HTML = \"" + std::string(c.sender) +
                                              " html\", TEXT = \"" + c.sender + " text\"})"))
            << out;
        EXPECT_TRUE(WaitFor([&] { return Count(WrapperLog(), line) > lines; })) << line;
        // The row is recognised by its description. When that text is changed in the table, it has
        // to be changed here too, or the check is silently left out; the same holds for the
        // directory check below.
        if (std::string(c.what) == "an item without its bracket") {
            EXPECT_TRUE(WaitFor([&] { return Count(WrapperLog(), fallback) > fallbacks; }));
        }
        if (std::string(c.what) == "an exchange address through the directory") {
            EXPECT_NE(std::string::npos, records.find("directory.ledn \"[EX:/o=Org/cn=ann]\"")) << records;
        }
    }
}

TEST_F(MailHostScanService, TwentyAgentsAtOnceAndAKilledAgent) {
    Configure({{"virus.name.bad.bin", "2;Worm"}});
    std::string script = "cd '" + folder + "'\n";
    // Odd numbers run the spam check and even ones the virus scan. The infected name goes to every
    // fourth message, which is always an even number: 0, 4, 8, 12 and 16 expect sr_delete, and the
    // other fifteen expect sr_clean.
    for (int i = 0; i < 20; ++i) {
        std::string mode = i % 2 ? "spam" : "virus";
        std::string name = "many-" + std::to_string(i);
        Write(name + ".eml", Eml(name + "@x.org", "s@y.org", "a@x.org", "Body " + std::to_string(i) + ".",
                                 {{i % 4 == 0 ? "bad.bin" : "ok.bin", "content"}}));
        // Each agent runs in a subshell of its own, so the exit code appended to its output is its
        // own. The final "wait" of the script keeps Run from returning until all twenty have
        // ended, so the files are complete when they are read below.
        script += "( '" + testsupport::BinPath("scanagent") + "' " + mode + " " + name +
                  ".eml --wait 120 > " + name + ".out 2>&1; echo \"rc=$?\" >> " + name + ".out ) &\n";
    }
    script += "wait\n";
    ASSERT_EQ(0, Run("sh '" + Write("many.sh", script) + "'"));
    for (int i = 0; i < 20; ++i) {
        std::string out = ReadFile(folder + "many-" + std::to_string(i) + ".out");
        const char* verdict = i % 4 == 0 ? "verdict: sr_delete" : "verdict: sr_clean";
        EXPECT_NE(std::string::npos, out.find(verdict)) << i << ":\n" << out;
        EXPECT_NE(std::string::npos, out.find("rc=0")) << i << ":\n" << out;
    }

    // An agent killed while its attachment is being scanned: the job goes on
    // against the dead agent, ends through its error road, and the service answers.
    std::string release = folder + "release";
    // The engine double holds the scan of held.bin until the named file exists. That gives the
    // test a fixed moment at which to kill the agent.
    Configure({{"hold.held.bin", release}});
    std::string held =
        Write("held.eml", Eml("held@x.org", "s@y.org", "a@x.org", "Body.", {{"held.bin", "hold"}}));
    std::string pidFile = folder + "agent.pid";
    ASSERT_EQ(0, Run("sh -c '" + testsupport::BinPath("scanagent") + " virus " + held + " > " + folder +
                     "held.out 2>&1 & echo $! > " + pidFile + "'"));
    // The record of the hold proves that the scan has begun. Without this wait the kill could come
    // before the service had received the message.
    ASSERT_TRUE(
        WaitFor([&] { return Records().find("engine.hold file=\"held.bin\"") != std::string::npos; }, 60000))
        << Records();
    pid_t pid = pid_t(std::stol(ReadFile(pidFile)));
    ASSERT_EQ(0, ::kill(pid, SIGKILL));
    std::ofstream(release) << "go";
    // The registration is made on the service's side and needs no answer from the agent, so it
    // must appear even though the agent is dead. The error line that follows shows that the job
    // itself ended and did not wait for it forever.
    EXPECT_TRUE(WaitFor(
        [&] {
            return Records().find("register rt=4 viruses=(null) infected={FileName = 8:\"held.bin\"}") !=
                   std::string::npos;
        },
        60000))
        << Records();
    EXPECT_TRUE(WaitFor(
        [&] { return WrapperLog().find("Error in CVirusScanWorker::Execute") != std::string::npos; }, 60000));
    Configure({});
    std::string after =
        Write("after.eml", Eml("after@x.org", "s@y.org", "a@x.org", "Body.", {{"a.txt", "a"}}));
    std::string out = Agent("virus", after);
    EXPECT_NE(std::string::npos, out.find("verdict: sr_clean")) << out;
}

} // namespace

namespace {

// A stop while a scan is in flight waits for it: the agent gets the scan's verdict,
// then the service stops cleanly, and the next agent starts it again and is answered.
TEST_F(MailHostScanService, StopWaitsForTheScanInFlightAndTheNextAgentStartsTheServiceAgain) {
    // The hold keeps the scan in flight for as long as the test needs, and the infected result
    // makes the verdict distinguishable from an answer given without a scan.
    std::string release = folder + "release";
    Configure({{"hold.held.bin", release}, {"virus.name.held.bin", "2;Worm"}});
    std::string held =
        Write("held.eml", Eml("held@x.org", "s@y.org", "a@x.org", "Body.", {{"held.bin", "hold"}}));
    Background("scanagent virus '" + held + "' --wait 120 > '" + folder +
               "held.out' 2>&1; echo \"rc=$?\" >> '" + folder + "held.out'");
    ASSERT_TRUE(
        WaitFor([&] { return Records().find("engine.hold file=\"held.bin\"") != std::string::npos; }, 60000))
        << Records();
    // The exit code written at the end is that of "sc wait", so "rc=0" means that the stopped
    // state was reached within the limit and not merely that the stop was requested.
    Background(std::string("sc stop ") + kService + "; sc wait " + kService + " STOPPED 60000 > '" + folder +
               "stop.out' 2>&1; echo \"rc=$?\" >> '" + folder + "stop.out'");
    const std::string log = platform::MachineRoot() + "/logs/MailHost.log";
    // This log line shows that the stop has reached the point of waiting while the scan is still
    // held. Only then do the two checks for absence below mean anything, and the release file must
    // not be written before them.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("Wait for scans...") != std::string::npos; }, 60000))
        << ReadFile(log);
    EXPECT_EQ(std::string::npos, ReadFile(folder + "stop.out").find("rc=")) << "stopped under the scan";
    EXPECT_EQ(std::string::npos, ReadFile(folder + "held.out").find("verdict"))
        << ReadFile(folder + "held.out");
    std::ofstream(release) << "go";
    ASSERT_TRUE(
        WaitFor([&] { return ReadFile(folder + "stop.out").find("rc=") != std::string::npos; }, 90000));
    EXPECT_NE(std::string::npos, ReadFile(folder + "stop.out").find("rc=0")) << ReadFile(folder + "stop.out");
    std::string agent = ReadFile(folder + "held.out");
    EXPECT_TRUE(InOrder(agent, {"ScanCompleted(sr_delete)", "verdict: sr_delete", "rc=0"})) << agent;
    std::string out;
    Run(std::string("sc query ") + kService, &out);
    EXPECT_NE(std::string::npos, out.find("WIN32_EXIT_CODE    : 0 ")) << out;
    // The order of these lines is the rule for the shutdown: the scans end first, and only then
    // are the thread pool and the component host taken down, since a running scan still needs
    // both.
    EXPECT_TRUE(InOrder(ReadFile(log), {"Wait for scans...", "Wait for scans finished", "ThreadPool...",
                                        "ComponentsHost...", "Run exited"}));

    Configure({});
    std::string next = Write("next.eml", Eml("next@x.org", "s@y.org", "a@x.org", "Body.", {{"n.txt", "n"}}));
    out = Agent("virus", next);
    EXPECT_NE(std::string::npos, out.find("verdict: sr_clean")) << out;
}

// Agents whose activation starts the service submit before its scan components are
// there: their jobs wait and then scan. When the components do not come within
// Settings\ComponentsWaitTimeout the jobs end without a verdict, so the agents keep
// the messages; an infected message never comes back clean.
TEST_F(MailHostScanService, ScansThatArriveWhileTheServiceStartsWaitForTheComponents) {
    // SetUp has already started the service with its components in place, so it is stopped here to
    // let the agents' own activation start it again.
    std::string out;
    ASSERT_TRUE(hosttest::StopMailHostService(&out)) << out;
    std::string release = folder + "release-create";
    // This hold delays the creation of the engine component instead of a scan. The release file is
    // not written until the second half of the test, so in the first half the components cannot
    // arrive in time.
    Configure({{"hold.create", release}, {"virus.name.eicar.com", "2;EICAR-Test-File"}});
    const int kAgents = 8;
    auto launch = [&](const std::string& prefix) {
        std::string script;
        for (int i = 0; i < kAgents; ++i) {
            std::string name = prefix + std::to_string(i);
            std::string path = Write(name + ".eml", Eml(name + "@x.org", "s@y.org", "a@x.org", "Body.",
                                                        {{"eicar.com", "X5O!P%@AP"}}));
            script += "( scanagent virus '" + path + "' --wait 120 > '" + folder + name +
                      ".out' 2>&1; echo \"rc=$?\" >> '" + folder + name + ".out' ) &\n";
        }
        Background(script + "wait\n");
    };
    // True only when the output of all the agents with this prefix contains the text, so waiting
    // on it waits for the slowest one.
    auto outputs = [&](const std::string& prefix, const std::string& what) {
        for (int i = 0; i < kAgents; ++i)
            if (ReadFile(folder + prefix + std::to_string(i) + ".out").find(what) == std::string::npos)
                return false;
        return true;
    };

    // The components never come within the wait: every agent is left without a verdict.
    SetDword(hosttest::kSuite + std::wstring(L"\\Settings"), L"ComponentsWaitTimeout", 1500);
    launch("early-");
    ASSERT_TRUE(WaitFor([&] { return outputs("early-", "rc="); }, 90000)) << Records();
    for (int i = 0; i < kAgents; ++i) {
        std::string text = ReadFile(folder + "early-" + std::to_string(i) + ".out");
        EXPECT_TRUE(InOrder(text, {"BeginVirusScan -> S_OK",
                                   "no verdict: the service gave the message back "
                                   "unscanned",
                                   "rc=1"}))
            << text;
        EXPECT_EQ(std::string::npos, text.find("ScanCompleted")) << text;
    }
    EXPECT_NE(std::string::npos, Records().find("engine.create held")) << Records();
    // Exactly one line for each of the eight agents, so every job reported the missing components
    // itself and did so once.
    EXPECT_EQ(size_t(kAgents), Count(WrapperLog(), "Virus scan not run: the scan components were not ready"));

    // Within the wait: each job scans once the components are there.
    SetDword(hosttest::kSuite + std::wstring(L"\\Settings"), L"ComponentsWaitTimeout", 120000);
    launch("cold-");
    ASSERT_TRUE(WaitFor([&] { return outputs("cold-", "BeginVirusScan -> S_OK"); }, 60000));
    // The records cover the whole test, so this also confirms that none of the first eight
    // messages was scanned after its job had given up.
    EXPECT_EQ(std::string::npos, Records().find("engine.virus")) << "scanned before the engine was there";
    std::ofstream(release) << "go";
    ASSERT_TRUE(WaitFor([&] { return outputs("cold-", "rc="); }, 90000));
    for (int i = 0; i < kAgents; ++i) {
        std::string text = ReadFile(folder + "cold-" + std::to_string(i) + ".out");
        EXPECT_TRUE(InOrder(text, {"ScanCompleted(sr_delete)", "verdict: sr_delete", "rc=0"})) << text;
    }
}

// Agents keep sending infected messages while the service stops and is started again
// by the next activation: each gets the infected verdict or no verdict, never clean.
TEST_F(MailHostScanService, ARestartMidRunNeverPassesAnInfectedMessageAsClean) {
    Configure({{"virus.name.eicar.com", "2;EICAR-Test-File"}});
    const int kAgents = 24;
    std::string script;
    // The agents start about 0.05 seconds apart, and the stop is requested after the one with
    // number 8 (24 / 3). Some messages are therefore submitted before the stop, some while it is
    // under way and some after it, when an activation has to start the service again.
    for (int i = 0; i < kAgents; ++i) {
        std::string name = "run-" + std::to_string(i);
        std::string path = Write(
            name + ".eml", Eml(name + "@x.org", "s@y.org", "a@x.org", "Body.", {{"eicar.com", "X5O!P%@AP"}}));
        script += "( scanagent virus '" + path + "' --wait 120 > '" + folder + name +
                  ".out' 2>&1; echo \"rc=$?\" >> '" + folder + name + ".out' ) &\nsleep 0.05\n";
        if (i == kAgents / 3)
            script += std::string("sc stop ") + kService + " > /dev/null 2>&1\n";
    }
    Background(script + "wait\n");
    int answered = 0;
    for (int i = 0; i < kAgents; ++i) {
        std::string path = folder + "run-" + std::to_string(i) + ".out";
        ASSERT_TRUE(WaitFor([&] { return ReadFile(path).find("rc=") != std::string::npos; }, 120000)) << i;
        std::string text = ReadFile(path);
        EXPECT_EQ(std::string::npos, text.find("verdict: sr_clean")) << i << ":\n" << text;
        EXPECT_EQ(std::string::npos, text.find("ScanCompleted(sr_clean)")) << i << ":\n" << text;
        // Both outcomes are allowed because the timing is not fixed: the infected verdict, or exit
        // code 1 without one. A message left without a verdict stays with its agent and is not
        // lost.
        if (text.find("verdict: sr_delete") != std::string::npos)
            ++answered;
        else
            EXPECT_NE(std::string::npos, text.find("rc=1")) << i << ":\n" << text;
    }
    // Without this check, a service that answered no agent at all would pass the test.
    EXPECT_GT(answered, 0);
}

// Agents at once are served at once: eight scans meet in the engine.
TEST_F(MailHostScanService, ConcurrentAgentsAreScannedConcurrently) {
    const int kAgents = 8;
    // The engine double lets the scans of t.bin wait for each other until eight are inside
    // together. The configured number and the number of agents must stay equal, which is why both
    // come from the same constant.
    Configure({{"together.t.bin", std::to_string(kAgents)}});
    std::string script;
    for (int i = 0; i < kAgents; ++i) {
        std::string name = "together-" + std::to_string(i);
        std::string path =
            Write(name + ".eml", Eml(name + "@x.org", "s@y.org", "a@x.org", "Body.", {{"t.bin", "t"}}));
        script += "( scanagent virus '" + path + "' --wait 120 > '" + folder + name +
                  ".out' 2>&1; echo \"rc=$?\" >> '" + folder + name + ".out' ) &\n";
    }
    Background(script + "wait\n");
    for (int i = 0; i < kAgents; ++i) {
        std::string path = folder + "together-" + std::to_string(i) + ".out";
        ASSERT_TRUE(WaitFor([&] { return ReadFile(path).find("rc=") != std::string::npos; }, 90000)) << i;
        EXPECT_TRUE(InOrder(ReadFile(path), {"verdict: sr_clean", "rc=0"})) << ReadFile(path);
    }
    std::string records = Records();
    // Each of the eight records must say "in=8 of=8". Scans served one after another would never
    // be inside at the same time and could not produce these lines.
    EXPECT_EQ(size_t(kAgents), Count(records, "engine.together file=\"t.bin\" in=" + std::to_string(kAgents) +
                                                  " of=" + std::to_string(kAgents)))
        << records;
}

} // namespace
