/*
 * Checks the rule export format in both directions: the exact text Format writes, what Parse
 * accepts and refuses, and how Write and Read treat files on disk. Most inputs start from the same
 * two rules; these are formatted and a small replacement turns the text into the variant wanted,
 * so a case differs from a good file in a known place. A read that should succeed is compared with
 * the rules that went in, and a refused one must leave the caller's list alone.
 */
#include "exchange/ConsolePanel/RuleFile.h"

#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace {

const char kHeader[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\r\n"
                       "<!DOCTYPE boost_serialization>\r\n"
                       "<boost_serialization signature=\"serialization::archive\" version=\"9\">\r\n";

// Between them the two rules use characters that need escaping in XML, empty texts, a number and a
// set delete flag; fields not set keep Rule's defaults. The texts are plain ASCII, which the
// UTF-16 case further down relies on.
std::vector<Rule> TwoRules() {
    Rule mask;
    mask.Name = L"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
    mask.Type = int32_t(RuleType::Mask);
    mask.Description = L"Executables & <scripts>";
    mask.strValue = L"*.exe";
    Rule recipients;
    recipients.Type = int32_t(RuleType::RecipWithAttach);
    recipients.Description = L"Mass mail \"quoted\" 'x'";
    recipients.intValue = 25;
    recipients.isDelete = true;
    return {mask, recipients};
}

TEST(RuleFile, TheArchiveIsWrittenInItsExactLayout) {
    // Only the first item carries the class attributes, the second is a bare item tag, and lines
    // end in CR LF.
    const std::string expected =
        std::string(kHeader) + "<m_rules class_id=\"0\" tracking_level=\"0\" version=\"0\">\r\n"
                               "\t<count>2</count>\r\n"
                               "\t<item_version>0</item_version>\r\n"
                               "\t<item class_id=\"1\" tracking_level=\"0\" version=\"0\">\r\n"
                               "\t\t<Name>{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}</Name>\r\n"
                               "\t\t<Type>1</Type>\r\n"
                               "\t\t<Description>Executables &amp; &lt;scripts&gt;</Description>\r\n"
                               "\t\t<strValue>*.exe</strValue>\r\n"
                               "\t\t<intValue>0</intValue>\r\n"
                               "\t\t<isDelete>0</isDelete>\r\n"
                               "\t</item>\r\n"
                               "\t<item>\r\n"
                               "\t\t<Name></Name>\r\n"
                               "\t\t<Type>8</Type>\r\n"
                               "\t\t<Description>Mass mail &quot;quoted&quot; &apos;x&apos;</Description>\r\n"
                               "\t\t<strValue></strValue>\r\n"
                               "\t\t<intValue>25</intValue>\r\n"
                               "\t\t<isDelete>1</isDelete>\r\n"
                               "\t</item>\r\n"
                               "</m_rules>\r\n"
                               "</boost_serialization>\r\n";
    EXPECT_EQ(expected, RuleFile::Format(TwoRules()));
    // An empty list still gets its count and item_version.
    EXPECT_EQ(std::string(kHeader) +
                  "<m_rules class_id=\"0\" tracking_level=\"0\" version=\"0\">\r\n\t<count>0</count>\r\n"
                  "\t<item_version>0</item_version>\r\n</m_rules>\r\n</boost_serialization>\r\n",
              RuleFile::Format({}));
}

TEST(RuleFile, WhatIsWrittenIsReadBackEqual) {
    std::vector<Rule> rules = TwoRules();
    Rule odd;
    odd.Type = int32_t(RuleType::Size);
    odd.Description = L"Gr\u00f6\u00dfe \u65e5\u672c \U0001F600";
    // The smallest 32-bit number, written as a subtraction because 2147483648 itself does not fit
    // an int.
    odd.intValue = -2147483647 - 1;
    rules.push_back(odd);
    rules.push_back(Rule{});
    std::vector<Rule> back;
    ASSERT_TRUE(RuleFile::Parse(RuleFile::Format(rules), back));
    EXPECT_EQ(rules, back);
    back.clear();
    ASSERT_TRUE(RuleFile::Parse(RuleFile::Format({}), back));
    EXPECT_TRUE(back.empty());

    // Texts XML cannot hold still give a file that reads back: cut at a NUL, controls left out.
    Rule odd2;
    // The length 10 is given so that the NUL and "after" get into the string; without it the
    // constructor would stop at "text".
    odd2.Description = std::wstring(L"text\0after", 10);
    // The literal is split because a hex escape takes every hex digit after it and would swallow
    // the b. The control character 0x01 is dropped on writing while the tab stays.
    odd2.strValue = L"a\x01"
                    L"b\tc";
    ASSERT_TRUE(RuleFile::Parse(RuleFile::Format({odd2}), back));
    ASSERT_EQ(1u, back.size());
    EXPECT_EQ(L"text", back[0].Description);
    EXPECT_EQ(L"ab\tc", back[0].strValue);
}

// Changes the first occurrence only. A pattern that is not found fails the test, since the variant
// would otherwise be the unchanged good file and prove nothing.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
    size_t at = s.find(from);
    EXPECT_NE(std::string::npos, at) << from;
    if (at != std::string::npos)
        s.replace(at, from.size(), to);
    return s;
}

std::string LfOnly(std::string s) {
    std::string out;
    for (char c : s)
        if (c != '\r')
            out += c;
    return out;
}

TEST(RuleFile, TheReaderTakesOtherLineEndsSpacingAndSequenceNames) {
    const std::string good = RuleFile::Format(TwoRules());
    // Line ends without CR, another name for the sequence element, blanks around a number, a
    // leading byte order mark and a lower archive version must all read as the same two rules.
    const std::string variants[] = {
        LfOnly(good),
        Replace(Replace(good, "<m_rules class_id=\"0\"", "<saveRule class_id=\"0\""), "</m_rules>",
                "</saveRule>"),
        Replace(good, "\t\t<Type>1</Type>\r\n", "   <Type> 1 </Type>\n\n  "),
        "\xEF\xBB\xBF" + good,
        Replace(good, "version=\"9\"", "version=\"4\""),
    };
    for (const std::string& v : variants) {
        std::vector<Rule> back;
        EXPECT_TRUE(RuleFile::Parse(v, back)) << v;
        EXPECT_EQ(TwoRules(), back);
    }
}

TEST(RuleFile, CorruptOrHostileFilesAreRefusedAndChangeNothing) {
    const std::string good = RuleFile::Format(TwoRules());
    // For ASCII text a zero byte after each character is the UTF-16 little-endian form; it is
    // tried both bare and behind its byte order mark.
    std::string utf16;
    for (char c : good) {
        utf16 += c;
        utf16 += '\0';
    }
    // The entities build on each other: one &b; would expand to ten &a; of ten letters each, 100
    // characters.
    const std::string dtd = "<!DOCTYPE boost_serialization [\r\n<!ENTITY a \"aaaaaaaaaa\">\r\n"
                            "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">\r\n]>";
    // The count must match the items exactly, so 3 and 1 both fail for two items. 99999999999 does
    // not fit 32 bits, and the file padded with blanks exceeds kMaxFileSize by its own length.
    const std::string cases[] = {
        Replace(good, "<Type>1</Type>", "<type>1</type>"),
        Replace(good, "version=\"9\"", "version=\"10\""),
        Replace(good, "serialization::archive", "serialization::other"),
        good.substr(good.find("<!DOCTYPE")),
        Replace(good, "<!DOCTYPE boost_serialization>\r\n", ""),
        Replace(good, "<!DOCTYPE boost_serialization>", "<!DOCTYPE other>"),
        Replace(good, "<count>2</count>", "<count>3</count>"),
        Replace(good, "<count>2</count>", "<count>1</count>"),
        Replace(good, "<intValue>25</intValue>", "<intValue>2x5</intValue>"),
        Replace(good, "<intValue>25</intValue>", "<intValue>99999999999</intValue>"),
        Replace(good, "<isDelete>1</isDelete>", "<isDelete>2</isDelete>"),
        Replace(good, "<strValue>*.exe</strValue>", "<strValue>*.<b>exe</b></strValue>"),
        Replace(good, "<Description>Executables", "<Description>&b;Executables"),
        Replace(Replace(good, "<!DOCTYPE boost_serialization>", dtd), "<strValue>*.exe", "<strValue>&b;"),
        Replace(good, "<!DOCTYPE boost_serialization>",
                "<!DOCTYPE boost_serialization SYSTEM \"file:///etc/passwd\">"),
        Replace(good, "*.exe", "\xC3\x28"), // not UTF-8
        utf16,
        "\xFF\xFE" + utf16,
        good.substr(0, good.size() / 2),
        Replace(good, "</boost_serialization>", "</boost_serialization><boost_serialization/>"),
        Replace(good, "</m_rules>\r\n", "</m_rules>\r\n<m_rules/>\r\n"),
        good + std::string(RuleFile::kMaxFileSize, ' '),
        "",
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The list starts with one marked rule to show that a refusal does not touch it. Some
        // cases go wrong only in the second item, after a good first one, so rules already read
        // must not reach the caller either.
        std::vector<Rule> rules(1);
        rules[0].Description = L"kept";
        EXPECT_FALSE(RuleFile::Parse(cases[i], rules)) << i;
        ASSERT_EQ(1u, rules.size()) << i;
        EXPECT_EQ(L"kept", rules[0].Description) << i;
    }
}

TEST(RuleFile, AnExportThatCannotBeWrittenLeavesNoFileBehind) {
    testsupport::TestMachine machine;
    const std::string folder = machine.path("export");
    std::filesystem::create_directories(folder);
    const std::string target = folder + "/rules.rul";
    std::string error;
    ASSERT_TRUE(RuleFile::Write(target, TwoRules(), &error)) << error;
    std::vector<Rule> back;
    ASSERT_TRUE(RuleFile::Read(target, back));
    EXPECT_EQ(TwoRules(), back);
    // An export over an existing file replaces it whole.
    ASSERT_TRUE(RuleFile::Write(target, {}, &error)) << error;
    ASSERT_TRUE(RuleFile::Read(target, back));
    EXPECT_TRUE(back.empty());

    EXPECT_FALSE(RuleFile::Write(folder + "/missing/rules.rul", TwoRules(), &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(RuleFile::Write(folder, TwoRules(), &error)) << "a folder is not overwritten";
    // Counting every entry also catches a leftover temporary file or a "missing" folder created on
    // the way.
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(1u, entries) << "only the first export's file is left";
    EXPECT_FALSE(RuleFile::Read(folder + "/none.rul", back));
}

} // namespace
