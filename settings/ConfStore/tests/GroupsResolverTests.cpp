/*
 * Checks the group matching from the bottom up, without COM activation or the registry: first the
 * wildcard comparison, then the reading of list files, then the resolver that combines them. List
 * files are written byte by byte into the test machine's folder, so that encoding and line ends
 * are controlled exactly. The resolver tests build their groups in memory, register checkers by
 * type number, pass the groups to Initialize and then ask for an address. The answer is one text
 * of profile names joined by ";".
 */
#include "settings/ConfStore/GroupsResolver.h"

#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace GroupsManagement;

namespace {

TEST(WildcardMatch, FollowsStarAndQuestionMarkRules) {
    struct Case {
        const wchar_t* pattern;
        const wchar_t* text;
        bool match;
    };
    // The pattern must cover the whole text, and letter case counts, so callers have to fold both
    // sides first. The cases with "*AB" need a retry: for "*ABC" on "ABABC" the first "AB" is
    // followed by "A", so the star must grow to take it and match the second "ABC".
    const Case cases[] = {
        {L"*", L"", true},
        {L"*", L"anything", true},
        {L"", L"", true},
        {L"", L"a", false},
        {L"a", L"", false},
        {L"abc", L"abc", true},
        {L"abc", L"abcd", false},
        {L"abc", L"ab", false},
        {L"a?c", L"abc", true},
        {L"a?c", L"ac", false},
        {L"*@SALES.COM", L"JOE@SALES.COM", true},
        {L"*@SALES.COM", L"JOE@SALES.COM.EVIL", false},
        {L"*@SALES.COM", L"@SALES.COM", true},
        {L"J*@*.COM", L"JOE@SALES.COM", true},
        {L"*A*A*", L"BANANA", true},
        {L"*AB", L"AAAB", true},
        {L"*ABC", L"ABABC", true},
        {L"a*", L"A", false},
        {L"**", L"x", true},
        {L"x**", L"x", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.match, WildcardMatch(c.pattern, c.text)) << c.pattern << " ~ " << c.text;
}

// Returns the path of a UTF-16LE file, closed by the time the caller uses it. The tail is added as
// raw bytes, which allows a file with an odd length.
std::wstring WriteUtf16(const std::string& name, const std::wstring& text, bool bom = true,
                        const char* tail = "") {
    std::string path = platform::MachinePath(name);
    std::ofstream out(path, std::ios::binary);
    if (bom)
        out << "\xFF\xFE";
    for (wchar_t c : text) {
        // Low byte first: "x" (0x0078) is written as 78 00.
        out.put(static_cast<char>(c & 0xFF));
        out.put(static_cast<char>((c >> 8) & 0xFF));
    }
    out << tail;
    return platform::FromUtf8(path);
}

TEST(ReadListFile, ReadsTrimmedDistinctCrLfLines) {
    // Ten lines but nine addresses: the empty one is dropped. They are out of order, padded with
    // spaces, and the last has no line end, yet must still be read.
    std::wstring ten = L"b@x\r\n  a@x\r\n\r\nc@x  \r\n d@x \r\ne@x\r\nf@x\r\ng@x\r\nh@x\r\ni@x";
    std::set<std::wstring> lines = ReadListFile(WriteUtf16("ten.lst", ten));
    EXPECT_EQ(
        (std::set<std::wstring>{L"a@x", L"b@x", L"c@x", L"d@x", L"e@x", L"f@x", L"g@x", L"h@x", L"i@x"}),
        lines);
    struct Case {
        const char* name;
        std::wstring text;
        bool bom;
        const char* tail;
        std::set<std::wstring> lines;
    };
    // Only CR LF separates lines, so a lone LF stays inside the text. Trimming removes spaces but
    // not tabs, and a single byte left at the end is ignored.
    const Case cases[] = {
        {"lf only is one line", L"a\nb\n", true, "", {L"a\nb\n"}},
        {"no bom", L"x\r\ny", false, "", {L"x", L"y"}},
        {"duplicates once", L"x\r\nx\r\n x \r\n", true, "", {L"x"}},
        {"tabs are kept", L"\tx\r\n", true, "", {L"\tx"}},
        {"lone cr at the end", L"x\r", true, "", {L"x"}},
        {"odd byte dropped", L"x\r\ny", true, "\x41", {L"x", L"y"}},
        {"empty", L"", true, "", {}},
        {"spaces only", L"   \r\n  ", false, "", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.lines, ReadListFile(WriteUtf16("case.lst", c.text, c.bom, c.tail))) << c.name;
}

TEST(ReadListFile, MissingFileThrowsItsError) {
    try {
        ReadListFile(platform::FromUtf8(platform::MachinePath("nowhere.lst")));
        // Reached only when nothing was thrown; without it a silent empty result would pass.
        FAIL() << "no exception";
    } catch (const ListFileError& e) {
        EXPECT_EQ(HRESULT(0x80070002), e.hr);
    }
}

TEST(ReadListFile, WindowsPathsMapToTheMachineDrives) {
    // The folder must exist first, because opening an output file does not create directories.
    std::string folder = platform::EnsureMachineFolder("drive_c/Lists");
    WriteUtf16("drive_c/Lists/sales.lst", L"*@SALES.COM\r\n");
    EXPECT_EQ(std::set<std::wstring>{L"*@SALES.COM"}, ReadListFile(L"C:\\Lists\\sales.lst"));
}

// Keeps the messages in order, so a test can check the first, the second and the last.
struct Recorder : IAbstractLogger {
    std::vector<std::wstring> lines;
    void Log(const std::wstring& text) override { lines.push_back(text); }
};

// An empty key or profile leaves that entry out altogether, which is how the tests make incomplete
// groups.
GroupValues Group(LONG type, const std::wstring& key, const std::wstring& value,
                  const std::wstring& profile) {
    GroupValues v;
    CComVariant t;
    t.vt = VT_I4;
    t.lVal = type;
    v[L"Type"] = t;
    if (!key.empty())
        v[key] = CComVariant(value);
    if (!profile.empty())
        v[L"Profile"] = CComVariant(profile);
    return v;
}

// The checkers and the log are members because the resolver is given their addresses; they outlive
// the resolver made in each call. The log is not emptied between calls of one test.
class Resolver : public ::testing::Test {
protected:
    std::wstring Resolve(const GroupsMap& groups, const std::wstring& email) {
        CGroupsResolver resolver;
        resolver.RegisterChecker(1, &filter);
        resolver.RegisterChecker(2, &filterList);
        resolver.Initialize(&log, groups);
        return resolver.GetGroupProfileByEmail(email);
    }
    CFilterGroupChecker filter;
    CFilterListGroupChecker filterList;
    Recorder log;
};

TEST_F(Resolver, ListsTheProfilesOfMatchingGroupsOnce) {
    std::wstring list = WriteUtf16("staff.lst", L"boss@corp.com\r\n*@staff.corp.com\r\n");
    // For joe, two groups give Sales, which is listed once, and i-default adds no second Default.
    // The unknown type and the groups without profile or filter contribute nothing. The value name
    // "filter" in small letters still works.
    GroupsMap groups;
    groups[L"b-sales"] = Group(1, L"Filter", L"*@SALES.CORP.COM", L"Sales");
    groups[L"A-sales-too"] = Group(1, L"filter", L"joe@*", L"Sales");
    groups[L"c-eu"] = Group(1, L"Filter", L"*", L"SalesEU");
    groups[L"d-staff"] = Group(2, L"List", list, L"Staff");
    groups[L"e-unknown-type"] = Group(9, L"Filter", L"*", L"Nine");
    groups[L"f-no-profile"] = Group(1, L"Filter", L"*", L"");
    groups[L"g-no-filter"] = Group(1, L"", L"", L"NoFilter");
    groups[L"h-bad-list"] = Group(2, L"List", L"C:\\missing.lst", L"Broken");
    groups[L"i-default"] = Group(1, L"Filter", L"*", L"Default");
    EXPECT_EQ(L"Default;Sales;SalesEU", Resolve(groups, L"joe@sales.corp.com"));
    EXPECT_EQ(L"Default;SalesEU;Staff", Resolve(groups, L"BOSS@CORP.COM"));
    EXPECT_EQ(L"Default;SalesEU;Staff", Resolve(groups, L"ann@staff.corp.com"));
    // The broken list group is logged and skipped; the others still count.
    EXPECT_NE(log.lines.end(), std::find(log.lines.begin(), log.lines.end(), L"Error"));
    // The first two lines come from the first of the three calls above, the last line from the
    // third.
    EXPECT_EQ(L"Initialization done", log.lines.front());
    EXPECT_EQ(L"Function: GroupsManagement::CGroupsResolver::GetGroupProfileByEmail", log.lines[1]);
    EXPECT_EQ(L"Using profiles: Default;SalesEU;Staff", log.lines.back());
}

TEST_F(Resolver, NoGroupsGiveTheDefaultAlone) {
    EXPECT_EQ(L"Default", Resolve(GroupsMap(), L"a@b"));
    GroupsMap groups;
    // Groups exist here but none matches, which must give the same answer as having none.
    groups[L"g"] = Group(1, L"Filter", L"*@other", L"P");
    EXPECT_EQ(L"Default", Resolve(groups, L"a@b"));
}

TEST_F(Resolver, TypeMustMatchTheChecker) {
    GroupsMap groups;
    // A checker answers only for its own type, even when registered under another.
    CGroupsResolver resolver;
    // Both checkers sit under type 2. The filter would match "*" if it ignored the group's type,
    // and the list checker finds no "List" value, so Default remains.
    resolver.RegisterChecker(2, &filter);
    resolver.RegisterChecker(2, &filterList);
    groups[L"g"] = Group(2, L"Filter", L"*", L"P");
    // The resolver also works without a logger.
    resolver.Initialize(nullptr, groups);
    EXPECT_EQ(L"Default", resolver.GetGroupProfileByEmail(L"a@b"));
}

} // namespace
