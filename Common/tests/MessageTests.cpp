/*
 * Checks how the text of a log line is built: the chained appends of LogMessage, the conversion
 * from and to UTF-8, the printf-like FormatString, and the log file name derived from a module
 * path. Several tests run through tables of inputs, with lengths and numbers picked at the edges
 * where the handling may change. Messages are compared as wide strings, and std::to_wstring serves
 * as the reference for numbers.
 */
#include "Common/CFileLogger.h"
#include "Common/GetDefaultLogFileName.h"

#include <gtest/gtest.h>

#include "platform/base/Text.h"

#include <climits>
#include <ostream>
#include <string>

using namespace std::string_literals;

namespace {

TEST(LogMessage, AppendsChainAndFollowTheirConversions) {
    std::wstring message = MakeLogMessage();
    EXPECT_TRUE(message.empty());
    // Room for 512 characters is there before anything is appended.
    EXPECT_GE(message.capacity(), 512u);

    // A null narrow pointer appends nothing, so the message ends with the number.
    const char* nullText = nullptr;
    message << "Error in "
            << "CX::Y"
            << ": " << static_cast<int>(0x80004005) << nullText;
    // As a signed 32-bit int, 0x80004005 is 2147500037 - 4294967296 = -2147467259.
    EXPECT_EQ(message, L"Error in CX::Y: -2147467259");

    std::wstring more = MakeLogMessage() << L"wide " << 42u << " " << -1 << " " << std::wstring(L"end");
    EXPECT_EQ(more, L"wide 42 -1 end");
    EXPECT_EQ(HexCode(0xFFE17B7F), L"0xFFE17B7F");
}

// A thread's next message takes over the memory of its last one: it must start empty
// with the whole room, whatever the last one held or however it ended.
TEST(LogMessage, AMessageAfterAnotherStartsEmptyWithItsRoom) {
    { MakeLogMessage() << "an earlier message " << 1; }
    {
        LogMessage earlier = MakeLogMessage();
        // 600 characters outgrow the initial room, and the move then takes the text away before
        // the message ends, so the next one cannot count on what is left behind.
        earlier << std::wstring(600, L'x');
        std::wstring taken = std::move(earlier);
    }
    { MakeLogMessage() << std::wstring(100000, L'y'); }
    // The first round follows a message of 100000 characters, the later ones follow a short one.
    for (int i = 0; i < 3; ++i) {
        LogMessage next = MakeLogMessage();
        EXPECT_TRUE(next.empty());
        EXPECT_GE(next.capacity(), 512u);
        next << "text " << i;
        EXPECT_EQ(next, L"text " + std::to_wstring(i));
    }
}

TEST(LogMessage, NarrowTextIsReadAsUtf8AndWrittenAsCompleteUtf8WithOneNul) {
    std::wstring message = MakeLogMessage() << "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
    EXPECT_EQ(message, L"\u041F\u0440\u0438\u0432\u0435\u0442");
    // The twelve bytes of six letters come back unchanged with one NUL behind them. The s suffix
    // makes that NUL part of the comparison.
    EXPECT_EQ(ToUtf8(message), "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\0"s);
    EXPECT_EQ(ToUtf8(L""), "\0"s);
}

// Narrow text is widened sixteen bytes at a time, after a look at eight at a time for
// anything beyond ASCII: lengths and positions around those steps, behind text already
// in the message.
TEST(LogMessage, NarrowTextOfAnyLengthIsAppendedWhole) {
    struct Case {
        std::string text;
        std::wstring expected;
    } cases[] = {
        {"", L""},
        {std::string(7, 'a'), std::wstring(7, L'a')},
        {std::string(15, 'a'), std::wstring(15, L'a')},
        {std::string(16, 'a'), std::wstring(16, L'a')},
        {std::string(17, 'a'), std::wstring(17, L'a')},
        {std::string(33, 'a'), std::wstring(33, L'a')},
        {"0123456789abcdef\x7f ~", L"0123456789abcdef\x7f ~"},
        {std::string(16, 'a') + "\xC3\xA9", std::wstring(16, L'a') + L"\u00e9"},
        {std::string(7, 'a') + "\xC3\xA9" + std::string(9, 'b'),
         std::wstring(7, L'a') + L"\u00e9" + std::wstring(9, L'b')},
        {"\xC3\xA9" + std::string(16, 'b'), L"\u00e9" + std::wstring(16, L'b')},
    };
    for (const Case& c : cases) {
        std::wstring message = MakeLogMessage() << "x";
        message << c.text.c_str();
        EXPECT_EQ(message, L"x" + c.expected) << c.text;
    }
}

// Numbers are written two digits at a time: values around each step of ten and the ends.
TEST(LogMessage, NumbersAreWrittenInDecimal) {
    // INT_MIN has no positive counterpart in an int, so simply negating it before writing the
    // digits would overflow.
    for (int value : {0, 9, 10, 99, 100, 101, 999, 1000, 123456, -1, -10, -100, INT_MAX, INT_MIN})
        EXPECT_EQ(MakeLogMessage() << value, std::to_wstring(value));
    for (unsigned value : {0u, 9u, 10u, 100u, 65535u, UINT_MAX})
        EXPECT_EQ(MakeLogMessage() << value, std::to_wstring(value));
}

TEST(FormatString, UsesWideConventionsAndReplacesTheOutput) {
    struct Case {
        const wchar_t* expected;
        std::wstring actual;
    };
    // The old text in a must be gone afterwards, not extended.
    std::wstring a = L"old", b, c, d, e;
    FormatString(a, L"%s=%d", L"wide", 5);
    // In this wide format %s takes wide text, while %S and %hs take narrow text.
    FormatString(b, L"%S and %hs", "narrow", "short");
    // %5.2f pads 3.14 to five characters, hence the blank in the expected text.
    FormatString(c, L"%c%C|%5.2f|%%|%08X", L'w', 'n', 3.14159, 0xBEEFu);
    // Both numbers need more than 32 bits, so a shortened argument would show.
    FormatString(d, L"%I64d %I64u", static_cast<long long>(-5000000000LL), 6000000000ULL);
    FormatString(e, L"%ls%lc", L"x", L'y');
    // The table copies the results, so it has to come after the calls that fill them.
    Case cases[] = {{L"wide=5", a},
                    {L"narrow and short", b},
                    {L"wn| 3.14|%|0000BEEF", c},
                    {L"-5000000000 6000000000", d},
                    {L"xy", e}};
    for (const Case& item : cases)
        EXPECT_EQ(item.actual, item.expected);
}

TEST(FormatString, LongTextsGrowThroughTheBuffersAndArriveWhole) {
    // With its closing NUL, a text of 255 fills 256 characters exactly and one of 256 needs one
    // more; 511 does the same for 512.
    for (size_t length : {255u, 256u, 511u, 600u, 5000u}) {
        std::wstring text(length, L'q');
        std::wstring out;
        FormatString(out, L"%s", text.c_str());
        EXPECT_EQ(out, text) << length;
    }
}

TEST(FormatString, GrowthIsBoundedAndAnUnformattableTextLeavesTheFormat) {
    std::wstring out = L"before";
    // Wider than any text the formatter hands out: it gives up instead of growing on.
    FormatString(out, L"%2000000d", 1);
    // On giving up, the output is the format itself, neither the earlier text nor a cut-off
    // result.
    EXPECT_EQ(out, L"%2000000d");
    // 70000 characters still arrive whole, so the bound lies somewhere between this width and the
    // one above.
    FormatString(out, L"%70000d", 1);
    EXPECT_EQ(out.size(), 70000u);
}

// The executable flag decides what a dot in the file name means. A program keeps its whole name,
// so prog.v2 gives prog.v2.log; another module loses its last extension only, so Name.ext.so gives
// Name.ext.log.
struct NameCase {
    const wchar_t* path;
    bool executable;
    const wchar_t* expected;
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of NameCase. It makes the path readable in test output.
void PrintTo(const NameCase& c, std::ostream* out) {
    *out << platform::ToUtf8(c.path);
}

class LogFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(LogFileName, DerivesFromTheModuleFile) {
    EXPECT_EQ(LogFileNameForModulePath(GetParam().path, GetParam().executable), GetParam().expected);
}

// Folders with dots, such as my.tools, check that only the part after the last separator is
// searched for an extension.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogFileName,
    ::testing::Values(NameCase{L"/opt/strata/bin/MailHost", true, L"MailHost.log"},
                      NameCase{L"/opt/strata/bin/ConfStore.so", false, L"ConfStore.log"},
                      NameCase{L"C:\\Program Files\\Suite\\MailHost.exe", false, L"MailHost.log"},
                      NameCase{L"/opt/my.tools/strata-logdemo", true, L"strata-logdemo.log"},
                      NameCase{L"/opt/my.tools/Module", false, L"Module.log"},
                      NameCase{L"/x/Name.ext.so", false, L"Name.ext.log"},
                      NameCase{L"/x/run.d/prog.v2", true, L"prog.v2.log"}));

TEST(LogFileName, OfThisProgramIsItsWholeName) {
    // The expected text is tied to the name of the test program and has to change along with it.
    EXPECT_EQ(GetDefaultLogFileName(), L"Common_Logging_tests.log");
}

} // namespace
