// The result word's texts and names.
#include "scanbridge/engineclient/result_flags.h"

#include "platform/base/Text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs the wide version with some room beyond the capacity and gives the text as UTF-8, so that
// the tables can hold plain literals.
std::string Text(uint32_t flags, bool full = true) {
    wchar_t text[kyrix::kResultTextCapacity + 16];
    kyrix::result_flags_text(text, int32_t(flags), full);
    return platform::ToUtf8(text);
}

TEST(ResultFlags, TextsFollowTheVocabulary) {
    // -1 and -2 are whole values, matched before any bit is looked at. A handled bit replaces the
    // infection text: 0x9 is 1 and 8 and gives just "cured". Some bits change meaning in company:
    // 0x20 is a read error alone, but "file not found" with 0x800000, and 0x80000000 is a scan
    // error only by itself.
    struct Case {
        uint32_t flags;
        bool full;
        const char* text;
    } cases[] = {
        {0, true, "Ok"},
        {0, false, ""},
        {0x180000, true, "clean"},
        {0x180001, true, "infected mail"},
        {0xFFFFFFFEu, true, "no loaded engines"},
        {0xFFFFFFFFu, true, "fatal error occured"},
        {0x80000000u, true, "scan error"},
        {0x10000000u, true, "no loaded engines"},
        {0x8000000u, true, "operation in progress"},
        {0x1, true, "infected"},
        {0x1, false, ""},
        {0x4, true, "infected"},
        {0x1001, true, "infected archive"},
        {0x1000, true, "archive"},
        {0x100000, true, "container"},
        {0x100002, true, "infected container"},
        {0x80000, true, "mail"},
        {0x9, true, "cured"},
        {0x11, true, "infected, incurable"},
        {0x1401, true, "quarantined"},
        {0x80000 | 0x800000 | 0x20, true, "mail, file not found"},
        {0x20, true, "read error"},
        {0x800000, true, "directory"},
        {0x80000001u, true, "infected, undecoded bits 80000000"},
        {0x1000208, true, "deleted"},
        {0x1000008, true, "locked"},
        {0x801, true, "ignored"},
        {0x40000 | 0x80 | 0x100, true, "unpack error, decompression error, password protected"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Text(c.flags, c.full), c.text) << std::hex << c.flags;
}

TEST(ResultFlags, LongestTextFillsItsBuffer) {
    // Leaves out the four handled bits, which would shorten the text, and the archive and mail
    // bits, so that "container" is the kind named.
    uint32_t flags = ~(0x8u | 0x200 | 0x400 | 0x800 | 0x1000 | 0x80000);
    std::string text = Text(flags);
    // With its terminator the longest text takes 302 characters.
    EXPECT_EQ(text.size(), 301u);
    EXPECT_EQ(text.rfind("infected container, incurable, locked, ", 0), 0u) << text;
    // 0x98000000 is the sum of 0x80000000, 0x10000000 and 0x8000000, which have texts of their own
    // only when they stand alone.
    const std::string tail = "file not found, undecoded bits 98000000";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(ResultFlags, NarrowTextWritesTheKindEvenWhenHandled) {
    char text[kyrix::kResultTextCapacity];
    // 0x1009 is archive, cured and infected. The wide version gives "cured" alone for 0x9, so the
    // two are not interchangeable.
    kyrix::result_flags_text_narrow(text, 0x1009, true);
    EXPECT_STREQ(text, "infected archive, cured");
    kyrix::result_flags_text_narrow(text, 0x9, true);
    EXPECT_STREQ(text, "infected, cured");
}

TEST(ResultFlags, NamesAreListedInOrderAndCutToTheBuffer) {
    char names[256];
    kyrix::result_flags_names(names, sizeof names, 0x1009);
    EXPECT_STREQ(names, "KNOWN_VIRUS, SR_FILE_IS_CURED, SR_FILE_IS_ARCHIVE");
    // Twelve bytes hold the eleven letters of the first name and the terminator; the rest is cut.
    kyrix::result_flags_names(names, 12, 0x1009);
    EXPECT_STREQ(names, "KNOWN_VIRUS");
    kyrix::result_flags_names(names, sizeof names, -2);
    EXPECT_STREQ(names, "NO_LOADED_ENGINES");
    kyrix::result_flags_names(names, sizeof names, -1);
    EXPECT_STREQ(names, "KYRIX_ERROR");
    kyrix::result_flags_names(names, sizeof names, 0);
    EXPECT_STREQ(names, "NOT_INFECTED");
    // Bits 2 and 4 are both set, yet only the name for 2 is listed.
    kyrix::result_flags_names(names, sizeof names, int32_t(0x80000806u));
    EXPECT_STREQ(names, "VIRUS_MODIFICATION, SR_FILE_IGNORED, SR_ENGINE_CRASHED");
    wchar_t wide[8];
    // The capacity counts characters, not bytes: seven and the terminator.
    kyrix::result_flags_names_wide(wide, 8, 0x4);
    EXPECT_EQ(std::wstring(wide), L"UNKNOWN");
}

TEST(ResultFlags, HandledAndInfectionTypeTexts) {
    for (uint32_t f : {0x8u, 0x200u, 0x400u, 0x800u})
        EXPECT_TRUE(kyrix::result_was_handled(int32_t(f | 1))) << f;
    // 0x1011 is archive, incurable and infected, with none of the four handled bits.
    EXPECT_FALSE(kyrix::result_was_handled(0x1011));
    // The numbers have gaps: 3 and 10 get the unknown text although 4 and 9 beside them are named.
    struct Case {
        uint32_t type;
        const wchar_t* text;
    } cases[] = {{0, L"OK"},
                 {1, L"infected with"},
                 {2, L"infected with modification of"},
                 {3, L"unknown infection type"},
                 {4, L"probably infected with"},
                 {5, L"is adware program"},
                 {9, L"is hacktool program"},
                 {10, L"unknown infection type"}};
    for (const Case& c : cases)
        EXPECT_STREQ(kyrix::infection_type_text(c.type), c.text) << c.type;
}

} // namespace
