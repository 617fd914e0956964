// The incident list behind the incidents page: rows as the server sends them, the sort
// of a header click and the filter bar's conditions, without widgets.
#include "exchange/ConsolePanel/PP_Incidents.h"
#include "exchange/ConsolePanel/PP_Version.h"
#include "exchange/ConsolePanel/tests/FakeAdminLink.h"

#include "platform/automation/AtlTypes.h"
#include "platform/base/Text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using ConsoleControl::FilterCondition;
typedef FakeAdminLink::Incident Incident;

// Rows through the fake server's own answer, as the page receives them.
std::vector<IncidentRecord> Fetch(const std::vector<Incident>& incidents) {
    FakeAdminLink* server = FakeAdminLink::Create();
    for (const Incident& incident : incidents)
        server->AddIncident(incident);
    SAFEARRAY* rows = nullptr;
    LONG position = 0;
    // The limit of 1000 is far above what these tests add, so one call brings the whole list. The
    // position handed back is the index just past the last row sent, which is why it equals the
    // number of incidents.
    EXPECT_EQ(server->GetIncidents(0, 1000, nullptr, &rows, &position), S_OK);
    EXPECT_EQ(position, static_cast<LONG>(incidents.size()));
    // Parsing leaves the array with the caller. It is destroyed here together with the variants
    // inside it, and the records stay usable afterwards because they hold their own texts.
    std::vector<IncidentRecord> records = ParseIncidentRows(rows);
    if (rows)
        SafeArrayDestroy(rows);
    server->Release();
    return records;
}

// The date is the text of a day count from 30 December 1899 with the time as a fraction, so
// 39448.5 is noon on 1 January 2008.
Incident Row(const std::wstring& sender, const std::wstring& date, const std::wstring& subject = L"s") {
    return {sender, L"to@example.com", subject, L"Infected", date, L"file.exe", L"EICAR-Test-File"};
}

// ShowAll follows Append so that a test starts with the rows visible in arrival order, before any
// sort or filter.
CIncidentList ListOf(const std::vector<Incident>& incidents) {
    CIncidentList list;
    list.Append(Fetch(incidents));
    list.ShowAll();
    return list;
}

// Goes through VisibleCount and CellText, so the result follows the current sort and leaves out
// filtered rows.
std::vector<std::wstring> Senders(const CIncidentList& list) {
    std::vector<std::wstring> out;
    for (size_t i = 0; i < list.VisibleCount(); ++i)
        out.push_back(list.CellText(i, 0));
    return out;
}

TEST(IncidentRows, FieldsArriveInColumnOrderWithTheDateShownAsADate) {
    std::vector<IncidentRecord> records =
        Fetch({{L"a@x", L"b@y;c@z", L"Hello", L"Infected", L"39448.5", L"doc.zip", L"EICAR"}});
    ASSERT_EQ(records.size(), 1u);
    const auto& text = records[0].text;
    EXPECT_EQ(text[0], L"a@x");
    EXPECT_EQ(text[1], L"b@y;c@z");
    EXPECT_EQ(text[2], L"Hello");
    EXPECT_EQ(text[3], L"Infected");
    EXPECT_EQ(text[4], L"1/1/2008 12:00:00 PM");
    EXPECT_EQ(text[5], L"doc.zip");
    EXPECT_EQ(text[6], L"EICAR");
    // The sort key is the day count turned into seconds: 39448.5 * 86400 = 3408350400. Both
    // factors and the product are exact in a double, so plain equality holds.
    EXPECT_EQ(records[0].seconds, 39448.5 * 86400);
}

TEST(IncidentRows, HostileTextsAreKeptWholeAndABadDateDoesNotRead) {
    std::wstring control = L"evil\x01\x07\r\n\t\x1b[31m";
    std::wstring huge(64 * 1024, L'S');
    // Three ways for a date to fail: words, an empty text, and 1e400, which is beyond the range of
    // a double. Each gives NaN while the row itself is kept. NaN is unequal even to itself, hence
    // the isnan checks.
    std::vector<IncidentRecord> records =
        Fetch({Row(control, L"not a date", huge), Row(L"", L"", L""), Row(L"x", L"1e400")});
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].text[0], control);
    EXPECT_EQ(records[0].text[2].size(), huge.size());
    EXPECT_TRUE(std::isnan(records[0].seconds));
    EXPECT_TRUE(std::isnan(records[1].seconds));
    EXPECT_TRUE(std::isnan(records[2].seconds));
}

TEST(IncidentRows, NoArrayAndMalformedRowsGiveWhatCanBeRead) {
    EXPECT_TRUE(ParseIncidentRows(nullptr).empty());
    // A row that is not an array of pairs reads as empty texts, not as a crash.
    SAFEARRAY* rows = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    // The first element holds a bare number and the second stays VT_EMPTY, as the new vector left
    // it. Both still count as rows, so two records come back. SafeArrayPutElement stores a copy,
    // so the local variant keeps its own value.
    CComVariant number(7L);
    LONG i = 0;
    SafeArrayPutElement(rows, &i, &number);
    std::vector<IncidentRecord> records = ParseIncidentRows(rows);
    SafeArrayDestroy(rows);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text[0], L"");
    EXPECT_EQ(records[1].text[6], L"");
}

// Rows with equal senders keep their arrival order in both directions, so greatest first is not
// simply the reverse of the other order. A date that cannot be read ranks below the real ones:
// last with the newest first, first with the oldest first.
TEST(IncidentList, SortsStablyOnTextsAndOnDates) {
    // Dates: b newest, a middle, c oldest, d unreadable; a1/a2 share the sender "a".
    const std::vector<Incident> rows = {Row(L"a", L"40000.5", L"1"), Row(L"b", L"40001"), Row(L"c", L"39000"),
                                        Row(L"a", L"40000.25", L"2"), Row(L"d", L"x")};
    struct Case {
        int column;
        bool greatestFirst;
        std::vector<std::wstring> senders;
        std::vector<std::wstring> subjects;
    };
    const Case cases[] = {
        {0, false, {L"a", L"a", L"b", L"c", L"d"}, {L"1", L"2", L"s", L"s", L"s"}},
        {0, true, {L"d", L"c", L"b", L"a", L"a"}, {L"s", L"s", L"s", L"1", L"2"}},
        {4, true, {L"b", L"a", L"a", L"c", L"d"}, {L"s", L"1", L"2", L"s", L"s"}},
        {4, false, {L"d", L"c", L"a", L"a", L"b"}, {L"s", L"s", L"2", L"1", L"s"}},
    };
    for (const Case& c : cases) {
        // A fresh list for each case, because a stable sort would otherwise carry over the order
        // left by the case before.
        CIncidentList list = ListOf(rows);
        list.Sort(c.column, c.greatestFirst);
        EXPECT_EQ(Senders(list), c.senders) << c.column << " " << c.greatestFirst;
        std::vector<std::wstring> subjects;
        for (size_t i = 0; i < list.VisibleCount(); ++i)
            subjects.push_back(list.CellText(i, 2));
        EXPECT_EQ(subjects, c.subjects) << c.column << " " << c.greatestFirst;
    }
}

// A condition is a column, a comparison and a value. On the date column 0 means equal, 1 earlier,
// 2 later and 3 a mask over the shown text. Masks ignore case and must cover the whole text, so
// a?c takes abc but not abcd. In the last case bob is late enough but fails a*, and abc fits a*
// but is too early.
TEST(IncidentList, ConditionsNarrowTogetherByMaskAndByDate) {
    // 39448.5 is 1/1/2008 12:00:00 PM.
    const std::vector<Incident> rows = {Row(L"Alice@Example.com", L"39448.5"),
                                        Row(L"bob@example.com", L"39449"), Row(L"abc", L"39447"),
                                        Row(L"axc", L"39448.5"), Row(L"abcd", L"39450")};
    struct Case {
        std::vector<FilterCondition> conditions;
        std::vector<std::wstring> senders;
    };
    const Case cases[] = {
        {{}, {L"Alice@Example.com", L"bob@example.com", L"abc", L"axc", L"abcd"}},
        {{{0, 0, L"*EXAMPLE*"}}, {L"Alice@Example.com", L"bob@example.com"}},
        {{{0, 0, L"a?c"}}, {L"abc", L"axc"}},
        {{{4, 0, L"1/1/2008 12:00:00 PM"}}, {L"Alice@Example.com", L"axc"}},
        {{{4, 1, L"1/1/2008 12:00:00 PM"}}, {L"abc"}},
        {{{4, 2, L"1/1/2008 12:00:00 PM"}}, {L"bob@example.com", L"abcd"}},
        {{{4, 3, L"1/1/2008*"}}, {L"Alice@Example.com", L"axc"}},
        {{{0, 0, L"a*"}, {4, 2, L"1/1/2008 11:00:00 AM"}}, {L"Alice@Example.com", L"axc", L"abcd"}},
    };
    for (const Case& c : cases) {
        CIncidentList list = ListOf(rows);
        int told = 0;
        list.ApplyFilter(c.conditions, [&told] { ++told; });
        EXPECT_EQ(Senders(list), c.senders) << c.conditions.size();
        // The callback reports unreadable dates, and these rows have none.
        EXPECT_EQ(told, 0);
    }
}

// Two bad rows meet two date conditions, yet the callback runs once per filtering and the bad rows
// drop out. Of the rest, 39449 is midnight on 1/2/2008 and lies between the two noons, 39447 is
// too early and 39450 too late.
TEST(IncidentList, AnUnreadableDateIsToldOnceAndTheOtherRowsStillFilter) {
    CIncidentList list = ListOf({Row(L"a", L"39449"), Row(L"bad1", L"x"), Row(L"b", L"39447"),
                                 Row(L"bad2", L"y"), Row(L"c", L"39450")});
    int told = 0;
    list.ApplyFilter({{4, 2, L"1/1/2008 12:00:00 PM"}, {4, 1, L"1/2/2008 12:00:00 PM"}}, [&told] { ++told; });
    EXPECT_EQ(Senders(list), (std::vector<std::wstring>{L"a"}));
    EXPECT_EQ(told, 1);
}

TEST(IncidentList, CellsOutsideTheListAreEmpty) {
    CIncidentList list = ListOf({Row(L"a", L"1")});
    EXPECT_EQ(list.CellText(0, 0), L"a");
    // One row and columns 0 to 6 exist, so row 1, column 7 and column -1 each fall just outside
    // and read as empty text.
    EXPECT_EQ(list.CellText(1, 0), L"");
    EXPECT_EQ(list.CellText(0, 7), L"");
    EXPECT_EQ(list.CellText(0, -1), L"");
    list.Clear();
    EXPECT_EQ(list.VisibleCount(), 0u);
    EXPECT_EQ(list.CellText(0, 0), L"");
}

// The tab count cannot be worked out from the name's length: JournalUnpack and Virus records both
// have 13 characters but take two and three tabs. An empty name gets no colon either, and Bases
// info ends with a line break so that its value starts on a line of its own.
TEST(VersionText, NamesAreFollowedByTheTabsThatLineUpTheirValues) {
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"", L""},
        {L"OS", L":\t\t\t\t"},
        {L"Updater", L":\t\t\t"},
        {L"SpamSift", L":\t\t\t"},
        {L"ScanClient", L":\t\t\t"},
        {L"ConsolePanel", L":\t\t\t\t"},
        {L"JournalUnpack", L":\t\t"},
        {L"Virus records", L":\t\t\t"},
        {L"Bases updated", L":\t\t\t"},
        {L"Bases info", L":\t\t\t\n"},
    };
    for (const auto& [name, separator] : cases)
        EXPECT_EQ(VersionSeparator(name), separator) << platform::ToUtf8(name);
}

} // namespace
