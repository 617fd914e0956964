// registration-harness on the engine road: in an installed machine with the stand-in
// engine running, the harness scans a message's attachment through the real engine
// proxy and a spam message through its spam check, and registers what the engine
// found; its output shows each action's result for the engine's own detection.
#include "mailhost/tests/HostTestSupport.h"

#include "scanbridge/engineclient/base_client.h"
#include "standins/engine/tests/EngineProcess.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

// The harness's output cut at its "=== " headings, by heading; a heading seen twice
// keeps its first section.
std::map<std::string, std::string> Sections(const std::string& out) {
    std::map<std::string, std::string> sections;
    // The key is the text between "=== " and the first colon: "=== scanned report.com (rt 2,
    // action 0): 0x00000000" is filed under "scanned report.com (rt 2, action 0)". Output without
    // a heading gives an empty map.
    size_t at = out.find("=== ");
    while (at != std::string::npos) {
        // Later headings count only at the start of a line. The match begins at the line break, so
        // next + 1 both keeps that break in the current section and lands on the "=" of the next
        // one. The checks below that end in "\n" need this break when they match a section's last
        // line.
        size_t next = out.find("\n=== ", at);
        std::string section = out.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at);
        sections.emplace(section.substr(4, section.find(':') - 4), section);
        at = next == std::string::npos ? next : next + 1;
    }
    return sections;
}

// Gives each test an installed machine and a running engine of its own.
class HarnessScan : public ::testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body but still run TearDown, so Stop can also
    // be called on an engine that was not started.
    void SetUp() override {
        std::string out;
        ASSERT_TRUE(testsupport::InstallMachine(&out)) << out;
        std::string why;
        ASSERT_TRUE(engine.Start(&why)) << why;
    }
    void TearDown() override { engine.Stop(); }
    enginetest::EngineProcess engine;
};

// One harness run covers all actions: it registers the same detection under actions 0 to 4 and
// then the spam message. The output is cut into sections so that a line printed for one action
// cannot satisfy the check of another.
TEST_F(HarnessScan, RegistersWhatTheEngineProxyFindsUnderEveryAction) {
    std::string source = testsupport::SourceDir();
    std::string out;
    // Standard error is merged into the output, so a failing run shows its reason in the assertion
    // message.
    ASSERT_EQ(0, testsupport::RunCommand(testsupport::BinPath("registration-harness") + " --scan " + source +
                                             "/standins/scanagent/tests/data/eicar.eml --spam " + source +
                                             "/mailhost/registration/tests/data/gtube.eml 2>&1",
                                         &out))
        << out;
    // The engine's own result, as the proxy hands it over.
    EXPECT_NE(std::string::npos,
              out.find("--- engine proxy: report.com (68 bytes): 0x00000000, rt 2, text \"infected\"\n"))
        << out;
    EXPECT_NE(std::string::npos, out.find("  virus list: report.com: InfectionName=Kyrix.Test.EICAR-MD5"))
        << out;

    std::map<std::string, std::string> sections = Sections(out);
    // What each action must leave behind. Actions 0 and 1 replace the attachment with a text, 2
    // deletes it without one, 3 blocks it and 4 lets it pass. The counters are listed in name
    // order, as the harness prints them.
    struct Case {
        const char* heading;
        const char* counters;
        const char* replacement; // the updated properties, or nullptr for none
        const char* state;
        bool quarantined;
    } cases[] = {
        {"scanned report.com (rt 2, action 0)",
         "counters: InfectedObjects+1 QuarantinedObjects+1 ScannedObjects+1",
         "  FileBody = <U+FEFF>report.com was quarantined: virus Kyrix.Test.EICAR-MD5", "State=quarantined;",
         true},
        {"scanned report.com (rt 2, action 1)",
         "counters: DeletedObjects+1 InfectedObjects+1 ScannedObjects+1",
         "  FileBody = <U+FEFF>report.com was deleted: virus Kyrix.Test.EICAR-MD5", "State=deleted;", false},
        {"scanned report.com (rt 2, action 2)",
         "counters: DeletedObjects+1 InfectedObjects+1 ScannedObjects+1", nullptr, "State=deleted;", false},
        {"scanned report.com (rt 2, action 3)",
         "counters: BlockedObjects+1 InfectedObjects+1 ScannedObjects+1", nullptr, "State=blocked;", false},
        {"scanned report.com (rt 2, action 4)",
         "counters: InfectedObjects+1 PassedObjects+1 ScannedObjects+1", nullptr, "State=passed;", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.heading);
        // Checked before the lookup below, because operator[] would add an empty section for a
        // missing heading.
        ASSERT_EQ(1u, sections.count(c.heading)) << out;
        const std::string& s = sections[c.heading];
        EXPECT_NE(std::string::npos, s.find(std::string(c.heading) + ": 0x00000000\n")) << s;
        // The text from "counters:" to the line break is matched as a whole, so an extra or
        // missing counter fails the case.
        EXPECT_NE(std::string::npos, s.find(std::string(c.counters) + "\n")) << s;
        if (c.replacement) {
            // The replacement is a text file, which is why the name gains ".txt" along with the
            // new body.
            EXPECT_NE(std::string::npos, s.find(c.replacement)) << s;
            EXPECT_NE(std::string::npos, s.find("  FileName = report.com.txt\n")) << s;
        } else {
            EXPECT_NE(std::string::npos, s.find("updated properties: none\n")) << s;
        }
        EXPECT_NE(std::string::npos, s.find("incidents: 1\n")) << s;
        EXPECT_NE(std::string::npos, s.find(c.state)) << s;
        EXPECT_NE(std::string::npos, s.find("VirusName=Kyrix.Test.EICAR-MD5;")) << s;
        EXPECT_NE(std::string::npos, s.find("mail to admin@x.org: ")) << s;
        // Only action 0 leaves quarantine files.
        EXPECT_EQ(c.quarantined, s.find("quarantine file ") != std::string::npos) << s;
    }
    const std::string& stored = sections[cases[0].heading];
    // The stored name is the attachment's name, a hyphen and a braced GUID, matched by pattern
    // because it differs from run to run. The size equals the 68 bytes that were scanned, so the
    // whole object was kept.
    EXPECT_TRUE(std::regex_search(
        stored, std::regex("quarantine file report\\.com-\\{[0-9A-F-]{36}\\} \\(68 bytes\\)\n")))
        << stored;
    EXPECT_TRUE(
        std::regex_search(stored, std::regex("quarantine file report\\.com-\\{[0-9A-F-]{36}\\}\\.info")))
        << stored;
    // The file stored beside the object lists its viruses in an ini-style section, one
    // "object=virus" line each, with CRLF line ends.
    EXPECT_NE(std::string::npos, stored.find("[Viruses]\r\nreport.com=Kyrix.Test.EICAR-MD5\r\n")) << stored;

    // The spam check's score picks the category; the subject takes the prefix.
    EXPECT_NE(std::string::npos,
              out.find("--- engine proxy: spam check of gtube.eml: 0x00000000, rt 16, score "))
        << out;
    ASSERT_EQ(1u, sections.count("spam (rt 16, action 0)")) << out;
    const std::string& spam = sections["spam (rt 16, action 0)"];
    EXPECT_NE(std::string::npos, spam.find("  PR_SUBJECT = [SPAM] Cheap offer\n")) << spam;
    // 5 is 4 | 1: the message is let through with a changed subject, which fits the prefixed
    // PR_SUBJECT above. The space after the digit keeps a longer number such as 50 from matching.
    EXPECT_NE(std::string::npos, spam.find("  SpamAction = 5 ")) << spam;
    EXPECT_NE(std::string::npos, spam.find("counters: ScannedObjects+1 SpamMessages+1\n")) << spam;
    EXPECT_NE(std::string::npos, spam.find("GTUBE test message")) << spam;

    // The results the harness builds itself still follow.
    EXPECT_EQ(1u, sections.count("filtered (rt 32, action 0)")) << out;
    EXPECT_EQ(1u, sections.count("mass mailing (rt 64, action 0)")) << out;
}

// The path lies under the fresh machine root, where no such file exists. The harness must report
// this and exit with an error before it prints any section, so no "=== " heading may appear.
TEST_F(HarnessScan, UnreadableMessageFailsWithoutRegistering) {
    std::string out;
    int rc = testsupport::RunCommand(testsupport::BinPath("registration-harness") + " --scan " +
                                         platform::MachineRoot() + "/missing.eml 2>&1",
                                     &out);
    EXPECT_NE(0, rc) << out;
    EXPECT_NE(std::string::npos, out.find("cannot read")) << out;
    EXPECT_EQ(std::string::npos, out.find("=== ")) << out;
}

} // namespace
