// The rule matcher: splitting names, each test of a rule, their combination and the
// hit list.
#include "attachrules/CFileFiltering.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Checks the rule matcher directly, without COM or settings. Rule and Hits reduce a case to one
// rule, one path and one size, so the tables state only what differs. The later tests keep one
// matcher over several rules and look at the indexes it reports, which are the numbers AddRule
// returned. They also fix what happens to the caller's outputs when a split or a match fails: they
// keep their old contents.
FilterRule Rule(ULONG type, const std::wstring& pattern, const std::wstring& ext, unsigned long long max,
                const std::wstring& description = L"") {
    FilterRule r;
    r.Type = type;
    r.FileNamePattern = pattern;
    r.FileExt = ext;
    r.FileSizeMax = FilterSize::FromU64(max);
    r.Description = description;
    return r;
}

// Uses a new matcher for each call, so no rule of an earlier row can cause the hit. The index list
// is dropped, as with one rule it adds nothing to the return value.
bool Hits(const FilterRule& rule, const std::wstring& path, unsigned long long size) {
    CFileFiltering f;
    f.AddRule(rule);
    std::vector<size_t> hits;
    return f.Match(FilterAttachment{path, FilterSize::FromU64(size)}, hits);
}

} // namespace

TEST(SplitFileName, NamesAndExtensions) {
    struct Case {
        const wchar_t* path;
        bool ok;
        const wchar_t* name;
        const wchar_t* ext;
    } cases[] = {
        {L"report.doc", true, L"report", L"doc"},
        {L"archive.tar.gz", true, L"archive.tar", L"gz"},
        {L"README", true, L"README", L""},
        {L"trailing.", true, L"trailing", L""},
        {L"C:\\mail\\in\\virus.exe", true, L"virus", L"exe"},
        {L"dir.with.dots\\plain", true, L"plain", L""},
        {L".hidden", true, L"", L"hidden"},
        {L"", false, L"<name>", L"<ext>"},
        {L"\\", false, L"<name>", L"<ext>"},
        {L"folder\\", false, L"<name>", L"<ext>"},
    };
    for (const auto& c : cases) {
        // The placeholders show whether the outputs were written. A path that is empty or ends in
        // a backslash has no file name, so the split fails and must leave both as they were.
        std::wstring name = L"<name>", ext = L"<ext>";
        EXPECT_EQ(c.ok, CFileFiltering::SplitFileName(c.path, name, ext)) << c.path;
        EXPECT_EQ(c.name, name) << c.path;
        EXPECT_EQ(c.ext, ext) << c.path;
    }
}

// A rule hits when all tests selected by its type bits pass. Sizes compare as 64-bit values: for
// 0x200000000 against 0x1FFFFFFFF the high halves 2 and 1 decide, although the low half 0 is below
// 0xFFFFFFFF. A path without a file name counts as having an empty extension, so "folder\" hits a
// rule for the empty extension but not one for "exe".
TEST(Match, EachTestOfARule) {
    struct Case {
        FilterRule rule;
        const wchar_t* path;
        unsigned long long size;
        bool hit;
    } cases[] = {
        // No test selected: everything hits.
        {Rule(0, L"", L"", 0), L"anything.txt", 1, true},
        // Name pattern, on the whole path and case-blind for A to Z only.
        {Rule(1, L"*.EXE", L"", 0), L"setup.exe", 0, true},
        {Rule(1, L"*.exe", L"", 0), L"SETUP.EXE", 0, true},
        {Rule(1, L"inv?ice*", L"", 0), L"Invoice2024.pdf", 0, true},
        {Rule(1, L"invoice", L"", 0), L"invoice.pdf", 0, false},
        {Rule(1, L"invoice*", L"", 0), L"mail\\invoice.pdf", 0, false},
        {Rule(1, L"*\\invoice*", L"", 0), L"mail\\invoice.pdf", 0, true},
        {Rule(1, L"\u00C9t\u00E9*", L"", 0), L"\u00E9t\u00E9.doc", 0, false},
        {Rule(1, L"\u00C9t\u00E9*", L"", 0), L"\u00C9T\u00E9.doc", 0, true},
        // Extension, without the dot; only the text after the last dot.
        {Rule(2, L"", L"exe", 0), L"setup.EXE", 0, true},
        {Rule(2, L"", L"gz", 0), L"a.tar.gz", 0, true},
        {Rule(2, L"", L"tar", 0), L"a.tar.gz", 0, false},
        {Rule(2, L"", L".exe", 0), L"setup.exe", 0, false},
        {Rule(2, L"", L"", 0), L"README", 0, true},
        {Rule(2, L"", L"", 0), L"trailing.", 0, true},
        {Rule(2, L"", L"", 0), L"folder\\", 0, true},
        {Rule(2, L"", L"exe", 0), L"folder\\", 0, false},
        // Size: at or above the limit hits; high halves compare first.
        {Rule(4, L"", L"", 1000), L"big.bin", 1000, true},
        {Rule(4, L"", L"", 1000), L"big.bin", 999, false},
        {Rule(4, L"", L"", 0x100000000ull), L"big.bin", 0xFFFFFFFFull, false},
        {Rule(4, L"", L"", 0x100000000ull), L"big.bin", 0x100000001ull, true},
        {Rule(4, L"", L"", 0x1FFFFFFFFull), L"big.bin", 0x200000000ull, true},
        // Combined tests are ANDed.
        {Rule(3, L"inv*", L"exe", 0), L"invoice.exe", 0, true},
        {Rule(3, L"inv*", L"exe", 0), L"invoice.pdf", 0, false},
        {Rule(3, L"inv*", L"exe", 0), L"setup.exe", 0, false},
        {Rule(7, L"*", L"zip", 10), L"a.zip", 9, false},
        {Rule(7, L"*", L"zip", 10), L"a.zip", 10, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.hit, Hits(c.rule, c.path, c.size))
            << "type " << c.rule.Type << " pattern '"
            << std::string(c.rule.FileNamePattern.begin(), c.rule.FileNamePattern.end()) << "' path size "
            << c.size;
}

TEST(Match, HitListInRuleOrderAndKeptWhenNothingHits) {
    CFileFiltering f;
    EXPECT_EQ(0u, f.AddRule(Rule(2, L"", L"exe", 0, L"A")));
    EXPECT_EQ(1u, f.AddRule(Rule(2, L"", L"pdf", 0, L"B")));
    EXPECT_EQ(2u, f.AddRule(Rule(1, L"*.exe", L"", 0, L"C")));
    // The old entry must be gone after a hit: the list is replaced, not extended. Rules 0 and 2
    // match x.exe, so {42} becomes {0, 2}.
    std::vector<size_t> hits{42};
    EXPECT_TRUE(f.Match(FilterAttachment{L"x.exe", {}}, hits));
    EXPECT_EQ((std::vector<size_t>{0, 2}), hits);

    // After a miss the list still holds earlier indexes, so callers must go by the return value
    // and not by whether the list is empty.
    hits = {7, 8};
    EXPECT_FALSE(f.Match(FilterAttachment{L"x.txt", {}}, hits));
    EXPECT_EQ((std::vector<size_t>{7, 8}), hits);

    // A matcher without rules hits nothing and leaves the list alone too.
    CFileFiltering empty;
    EXPECT_FALSE(empty.Match(FilterAttachment{L"x.exe", {}}, hits));
    EXPECT_EQ((std::vector<size_t>{7, 8}), hits);
}

TEST(Match, RulesAreCopiesAndBadIndexesThrow) {
    CFileFiltering f;
    FilterRule r = Rule(2, L"", L"exe", 0, L"first");
    f.AddRule(r);
    // Changing the local rule after AddRule must not reach the stored one. The only valid index is
    // 0, so index 1 throws.
    r.Description = L"changed";
    EXPECT_EQ(L"first", f.GetRule(0).Description);
    EXPECT_THROW(f.GetRule(1), std::out_of_range);
    EXPECT_EQ(1u, f.GetRuleCount());
}
