// The counters and incidents tables on database files laid out from the
// installation's schema.
#include "statsstore/IncidentsSupport.h"
#include "statsstore/StatisticsSupport.h"
#include "statsstore/tests/StatsStoreTestSupport.h"

#include "platform/base/Time.h"

#include <gtest/gtest.h>

#include <clocale>

using statstest::Connect;
using statstest::HrOf;
using statstest::NewDatabase;
using statstest::Rows;

namespace {

// Has the type that Rows returns, so an expected table can be compared with a query's result
// directly.
typedef std::vector<std::vector<std::string>> Table;

// The 0 after the month is the day of the week, which the conversion to a DATE doesn't need. With
// ms = 700 the result lies 700/86400000 of a day after the whole second.
DATE OleDate(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second, WORD ms = 0) {
    SYSTEMTIME st = {year, month, 0, day, hour, minute, second, ms};
    DATE d = 0;
    SystemTimeToVariantTime(&st, &d);
    // SystemTimeToVariantTime ignores milliseconds: add them as a fraction of a day.
    return d + ms / 86400000.0;
}

// CComVariant(double) would be tagged VT_R8. The tests need both kinds, since a property may
// arrive as a date or as a plain real.
CComVariant Date(DATE d) {
    CComVariant v;
    v.vt = VT_DATE;
    v.date = d;
    return v;
}

// Builds the property map of one incident. A null file leaves FileName out of the map altogether,
// which is how the tests get a column without a value.
PropertyMap Incident(const wchar_t* sender, const wchar_t* state, const wchar_t* virus, DATE when,
                     const wchar_t* file = L"a.exe") {
    PropertyMap m;
    m.emplace(L"MessageSender", CComVariant(sender));
    m.emplace(L"MessageRecipients", CComVariant(L"rcpt@example.com"));
    m.emplace(L"MessageSubject", CComVariant(L"Subject"));
    m.emplace(L"State", CComVariant(state));
    m.emplace(L"DateTime", Date(when));
    if (file)
        m.emplace(L"FileName", CComVariant(file));
    m.emplace(L"VirusName", CComVariant(virus));
    return m;
}

} // namespace

// ---- counters

TEST(StatisticsSupport, ReplaceKeepsOneRowPerNameAndUpdatesTheMirror) {
    DBConnectionPtr c = Connect(NewDatabase("replace.db"));
    CStatisticsSupport s;
    s.Replace(c, L"ScannedObjects", 12);
    s.Replace(c, L"ScannedObjects", 13);
    // The apostrophe would end an SQL literal early if the name were put into a statement
    // unescaped, and the value checks that the sign survives.
    s.Replace(c, L"It's", -1);
    EXPECT_EQ((Table{{"It's", "-1"}, {"ScannedObjects", "13"}}),
              Rows(c, "SELECT ParamName, ParamValue FROM Statistics ORDER BY ParamName"));
    EXPECT_EQ((CounterMap{{L"It's", -1}, {L"ScannedObjects", 13}}), s.Mirror());
}

// The rows go in unsorted so that the order seen is the mirror's own. By code units the empty name
// comes first, "Ba" precedes "Bl", and every capital precedes the small "a" of adobjects; a
// locale's order would put adobjects near the front. A NULL name is read as the empty one and a
// NULL value as 0.
TEST(StatisticsSupport, LoadOrdersByCodeUnitsAndReadsNullsAsEmpty) {
    DBConnectionPtr c = Connect(NewDatabase("load.db"));
    c->Execute("INSERT INTO Statistics VALUES ('BlockedDistributions', 2); INSERT INTO Statistics VALUES "
               "('BadObjects', 1); INSERT INTO Statistics VALUES ('adobjects', 3); INSERT INTO Statistics "
               "VALUES (NULL, 4); INSERT INTO Statistics VALUES ('Nothing', NULL);");
    CStatisticsSupport s;
    s.Load(c);
    std::vector<std::wstring> names;
    for (auto& [name, value] : s.Mirror())
        names.push_back(name);
    EXPECT_EQ(
        (std::vector<std::wstring>{L"", L"BadObjects", L"BlockedDistributions", L"Nothing", L"adobjects"}),
        names);
    EXPECT_EQ(4, s.Mirror().at(L""));
    EXPECT_EQ(0, s.Mirror().at(L"Nothing"));
}

// Each case breaks the table in another way after Kept is in the mirror. Load must throw without
// having touched the mirror, so a bad row may not leave the good rows before it half loaded.
TEST(StatisticsSupport, AFailedLoadLeavesTheMirrorAsItWas) {
    struct Case {
        const char* name;
        const char* setup;
        HRESULT hr;
    } cases[] = {
        {"not a number", "INSERT INTO Statistics VALUES ('Bad', 'many');", DISP_E_TYPEMISMATCH},
        {"beyond 32 bits", "INSERT INTO Statistics VALUES ('Big', 99999999999);", DISP_E_OVERFLOW},
        {"no table", "DROP TABLE Statistics;", (HRESULT)0x80040001},
    };
    for (const Case& k : cases) {
        // The setup spoils the table for good, so each case gets a database file of its own.
        DBConnectionPtr c = Connect(NewDatabase(std::string("badload-") + k.name + ".db"));
        CStatisticsSupport s;
        s.Replace(c, L"Kept", 5);
        c->Execute(k.setup);
        EXPECT_EQ(k.hr, HrOf([&] { s.Load(c); })) << k.name;
        EXPECT_EQ((CounterMap{{L"Kept", 5}}), s.Mirror()) << k.name;
    }
}

TEST(StatisticsSupport, ResetAllZeroesEveryRowAndKeepsTheNames) {
    DBConnectionPtr c = Connect(NewDatabase("reset.db"));
    CStatisticsSupport s;
    // With no rows yet, a reset must succeed and must not invent any names.
    s.ResetAll(c);
    EXPECT_TRUE(s.Mirror().empty());
    s.Replace(c, L"A", 3);
    s.Replace(c, L"B", 4);
    s.ResetAll(c);
    EXPECT_EQ((CounterMap{{L"A", 0}, {L"B", 0}}), s.Mirror());
    EXPECT_EQ((Table{{"A", "0"}, {"B", "0"}}), Rows(c, "SELECT * FROM Statistics ORDER BY ParamName"));
}

// Two objects with separate mirrors write to one file. The row goes 10 + 5 + 7 = 22, so b has to
// add to what is stored and not to its own mirror, which knows nothing of the first 15.
// InfectedObjects has no row beforehand, and its delta creates one.
TEST(StatisticsSupport, DeltasOfTwoWritersAddUpInsteadOfOverwriting) {
    std::string path = NewDatabase("deltas.db");
    DBConnectionPtr first = Connect(path);
    DBConnectionPtr second = Connect(path);
    CStatisticsSupport a, b;
    a.Replace(first, L"ScannedObjects", 10);
    a.AddDeltas(first, {{L"ScannedObjects", 5}, {L"InfectedObjects", 1}});
    b.AddDeltas(second, {{L"ScannedObjects", 7}});
    EXPECT_EQ((Table{{"InfectedObjects", "1"}, {"ScannedObjects", "22"}}),
              Rows(first, "SELECT * FROM Statistics ORDER BY ParamName"));
    // The mirror takes the sum now in the row, 22, and not the 7 that b contributed.
    EXPECT_EQ(22, b.Mirror().at(L"ScannedObjects"));
    // A 32-bit counter wraps, and the row still reads back.
    a.Replace(first, L"Wrap", 2147483647);
    // 2147483647 + 2 is 2147483649, which less 2^32 gives -2147483647. Storing the unwrapped sum
    // would put a value in the row that Load refuses with DISP_E_OVERFLOW.
    a.AddDeltas(first, {{L"Wrap", 2}});
    EXPECT_EQ(-2147483647, a.Mirror().at(L"Wrap"));
}

TEST(StatisticsSupport, DeltasAreAllOrNothing) {
    std::string path = NewDatabase("deltas-locked.db");
    DBConnectionPtr c =
        std::make_shared<CDBConnection>(CDBConnectionParams(platform::FromUtf8(path).c_str(), 2, 1));
    CStatisticsSupport s;
    s.Replace(c, L"A", 1);
    // A name that cannot be written (a trigger refuses it) fails the whole batch.
    c->Execute("CREATE TRIGGER refuse BEFORE INSERT ON Statistics WHEN NEW.ParamName = 'Refused' "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // The delta for A is valid by itself, so A staying at 1 instead of 6 shows that the batch was
    // undone as a whole. The same delta sent alone afterwards gives 1 + 5 = 6.
    EXPECT_NE(S_OK, HrOf([&] { s.AddDeltas(c, {{L"A", 5}, {L"Refused", 1}}); }));
    EXPECT_EQ((Table{{"A", "1"}}), Rows(c, "SELECT * FROM Statistics"));
    // The connection is usable afterwards (no transaction left open).
    s.AddDeltas(c, {{L"A", 5}});
    EXPECT_EQ((Table{{"A", "6"}}), Rows(c, "SELECT * FROM Statistics"));
}

// Add returns true on the call after a thousand that returned false, then starts counting again,
// so the period is 1001 calls. Two rounds make 2 * 1001 = 2002. Totals and deltas both still hold
// the full sum, since a true result is only a signal to the caller and resets neither.
TEST(StatisticsCache, EveryThousandAndFirstAddIsAWriteBack) {
    CStatisticsCache cache;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 1000; ++i)
            ASSERT_FALSE(cache.Add(L"ScannedObjects", 1)) << round << " " << i;
        EXPECT_TRUE(cache.Add(L"ScannedObjects", 1)) << round;
    }
    EXPECT_EQ(2002, cache.Totals().at(L"ScannedObjects"));
    EXPECT_EQ(2002, cache.Deltas().at(L"ScannedObjects"));
    // Assign and Clear change the totals only.
    cache.Add(L"X", 1);
    // The count stands at 1 because of the Add just above, the first since the last signal.
    // Clearing or assigning the totals must not move the next write-back, so it is still 1 after
    // both.
    cache.Clear();
    EXPECT_TRUE(cache.IsEmpty());
    EXPECT_EQ(1, cache.CallCount());
    cache.Assign({{L"Y", 3}});
    EXPECT_EQ((CounterMap{{L"Y", 3}}), cache.Totals());
    EXPECT_EQ(1, cache.CallCount());
}

// ---- incidents

TEST(IncidentsSupport, AddWritesTheSevenColumnsWithTheDateToTheWholeSecond) {
    DBConnectionPtr c = Connect(NewDatabase("add.db"));
    CIncidentsSupport inc;
    // The 700 ms round up, so 11:01:08.7 is stored as the text of 11:01:09, which the expected row
    // builds with DateText.
    inc.Add(c, Incident(L"O'Brien <ob@example.com>", L"Cured", L"EICAR", OleDate(2013, 2, 7, 11, 1, 8, 700)));
    // Midnight has no fraction of a day, so the date is stored as "41312" with no decimal point.
    // The null file name makes the column NULL.
    inc.Add(c, Incident(L"s", L"Infected", L"v", OleDate(2013, 2, 7, 0, 0, 0), nullptr));
    // No property is mandatory: an empty map still adds a row, with NULL in all seven columns.
    inc.Add(c, PropertyMap());
    Table rows = Rows(c, "SELECT * FROM Incidents");
    ASSERT_EQ(3u, rows.size());
    EXPECT_EQ((std::vector<std::string>{"O'Brien <ob@example.com>", "rcpt@example.com", "Subject", "Cured",
                                        CIncidentsSupport::DateText(OleDate(2013, 2, 7, 11, 1, 9)), "a.exe",
                                        "EICAR"}),
              rows[0]);
    EXPECT_EQ("41312", rows[1][4]);
    EXPECT_EQ("<null>", rows[1][5]);
    EXPECT_EQ(std::vector<std::string>(7, "<null>"), rows[2]);
    IncidentRows page;
    LONG pos = -1;
    // Skips one row and reads one, which is the second incident, the one without a file name.
    inc.GetPage(c, 1, 1, page, pos);
    ASSERT_EQ(1u, page.size());
    EXPECT_EQ(L"", page[0].at(5)); // NULL reads as empty text
    EXPECT_EQ(L"41312", page[0].at(4));
}

// The column is read through quote(), which tells the text '42' from the number 42 and '' from
// NULL. Text of length zero, even with a null pointer, stays an empty text; only VT_NULL and
// VT_EMPTY become NULL.
TEST(IncidentsSupport, EachValueIsWrittenAsItsTextAndEmptyOnesAsNull) {
    DBConnectionPtr c = Connect(NewDatabase("values.db"));
    CIncidentsSupport inc;
    CComVariant nullText;
    nullText.vt = VT_BSTR;
    nullText.bstrVal = nullptr;
    CComVariant null;
    null.vt = VT_NULL;
    struct Case {
        const char* name;
        CComVariant value;
        const char* stored; // quote() of the column
    } cases[] = {
        {"text with a quote and non-ASCII", CComVariant(L"O'Brien \u00FC\u2713"),
         "'O''Brien \xC3\xBC\xE2\x9C\x93'"},
        {"empty text", CComVariant(L""), "''"},
        {"null text pointer", nullText, "''"},
        {"integer", CComVariant(42L), "'42'"},
        {"real", CComVariant(2.5), "'2.5'"},
        {"SQL null", null, "NULL"},
        {"empty", CComVariant(), "NULL"},
    };
    for (const Case& k : cases) {
        PropertyMap m;
        m.emplace(L"MessageSubject", k.value);
        m.emplace(L"VirusName", k.value);
        inc.Add(c, m);
        // The highest rowid is the row just added. Sender is never set here, so it has to be NULL
        // whatever the value under test is.
        Table rows = Rows(c, "SELECT quote(Subject), quote(VirusName), quote(Sender) FROM Incidents "
                             "WHERE rowid = (SELECT MAX(rowid) FROM Incidents)");
        ASSERT_EQ(1u, rows.size()) << k.name;
        EXPECT_EQ((std::vector<std::string>{k.stored, k.stored, "NULL"}), rows[0]) << k.name;
    }
    // A value without a text form fails the call and writes nothing.
    PropertyMap unknown;
    CComVariant object;
    object.vt = VT_UNKNOWN;
    object.punkVal = nullptr;
    unknown.emplace(L"State", object);
    EXPECT_TRUE(FAILED(HrOf([&] { inc.Add(c, unknown); })));
    // One row for each case above and none for the refused value.
    EXPECT_EQ((Table{{std::to_string(std::size(cases))}}), Rows(c, "SELECT COUNT(*) FROM Incidents"));
}

namespace {

// A VT_VARIANT vector of the values, from the lower bound.
CComVariant Vector(std::vector<CComVariant> values, LONG lower = 0) {
    // Element i of the values goes to index lower + i. A lower bound other than 0 lets a test
    // build an array whose indexes don't start where the others do.
    SAFEARRAYBOUND bound = {ULONG(values.size()), lower};
    SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 1, &bound);
    for (LONG i = 0; i < LONG(values.size()); ++i) {
        LONG index = lower + i;
        // Puts a copy of the variant into the array, so the values may go away with this call.
        SafeArrayPutElement(array, &index, &values[size_t(i)]);
    }
    CComVariant v;
    // Setting the tag and the pointer hands the array to the variant, which destroys it along with
    // the nested arrays it holds.
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = array;
    return v;
}

// The shape in which callers pass a property: the name at index 0 and its value at index 1.
CComVariant Pair(const wchar_t* name, CComVariant value) {
    return Vector({CComVariant(name), value});
}

} // namespace

// The values taken from the caller's array where it lies are the ones its map
// conversion gives, or the array is left to that conversion.
TEST(IncidentsSupport, ValuesReadInPlaceAreThoseOfTheMapOrTheMapReadsThem) {
    DBConnectionPtr c = Connect(NewDatabase("inplace.db"));
    CIncidentsSupport inc;
    CComVariant unknown;
    unknown.vt = VT_UNKNOWN;
    unknown.punkVal = nullptr;
    // inPlace tells whether the direct reading is expected to accept the array. Equal names,
    // unknown names, an extra third element and a name in another case are all accepted, so there
    // the direct reading has to settle on the same values as the map. Objects, malformed pairs and
    // arrays starting at 1 are declined.
    struct Case {
        const char* name;
        CComVariant array;
        bool inPlace;
    } cases[] = {
        {"every column",
         Vector({Pair(L"MessageSender", CComVariant(L"s@example.com")),
                 Pair(L"MessageRecipients", CComVariant(L"r")), Pair(L"MessageSubject", CComVariant(L"Subj")),
                 Pair(L"State", CComVariant(L"Cured")), Pair(L"DateTime", CComVariant(41312.5)),
                 Pair(L"FileName", CComVariant(L"a.exe")), Pair(L"VirusName", CComVariant(L"EICAR"))}),
         true},
        {"the first of two equal names",
         Vector({Pair(L"State", CComVariant(L"first")), Pair(L"State", CComVariant(L"second"))}), true},
        {"other names, a longer pair, a number and a name of another case",
         Vector({Pair(L"Other", CComVariant(L"x")),
                 Vector({CComVariant(L"VirusName"), CComVariant(L"v"), CComVariant(1L)}),
                 Pair(L"FileName", CComVariant(7L)), Pair(L"state", CComVariant(L"no"))}),
         true},
        {"no pairs", Vector({}), true},
        {"an object value", Vector({Pair(L"State", unknown)}), false},
        {"a pair that is no array", Vector({CComVariant(L"State")}), false},
        {"a name that is no text", Vector({Vector({CComVariant(3L), CComVariant(L"x")})}), false},
        {"a pair without its value", Vector({Vector({CComVariant(L"State")})}), false},
        {"pairs from 1", Vector({Pair(L"State", CComVariant(L"x"))}, 1), false},
    };
    for (const Case& k : cases) {
        IncidentValues values;
        EXPECT_EQ(k.inPlace, CIncidentsSupport::ValuesInPlace(k.array.parray, values)) << k.name;
        PropertyMap map;
        // The conversion runs for the declined arrays as well, but its result is checked only
        // where the direct reading accepted the array. For the others it may succeed or fail.
        HRESULT mapped = HrOf([&] { ServiceUtils::SafeArrayPtr2Map(k.array.parray, map); });
        if (!k.inPlace)
            continue;
        ASSERT_EQ(S_OK, mapped) << k.name;
        inc.Add(c, values);
        inc.Add(c, map);
        // Newest first, so rows[0] comes from the map and rows[1] from the values read in place.
        // quote() makes a difference between NULL, empty text and a number visible.
        Table rows = Rows(c, "SELECT quote(Sender), quote(Recipients), quote(Subject), quote(State), "
                             "quote(DateTime), quote(FileName), quote(VirusName) FROM Incidents "
                             "ORDER BY rowid DESC LIMIT 2");
        ASSERT_EQ(2u, rows.size()) << k.name;
        EXPECT_EQ(rows[1], rows[0]) << k.name;
    }
    IncidentValues none;
    // A null array counts as read, with no values set, so it needs no map conversion.
    EXPECT_TRUE(CIncidentsSupport::ValuesInPlace(nullptr, none));
    EXPECT_EQ(IncidentValues{}, none);
}

// 41312.458333333336 uses all seventeen significant digits, while whole and short numbers get
// neither padding zeros nor a trailing point.
TEST(IncidentsSupport, DatesAreWrittenWithSeventeenDigitsAndAPoint) {
    struct Case {
        double date;
        const char* text;
    } cases[] = {
        {41312.458333333336, "41312.458333333336"}, {41312, "41312"}, {0.5, "0.5"}, {-1.25, "-1.25"}};
    for (const Case& k : cases)
        EXPECT_EQ(k.text, CIncidentsSupport::DateText(k.date));
}

// 1e9 days lies far beyond the year 9999, where automation dates end at about 2958465, so it is
// refused though its type is right. Text is accepted if it reads as a number. The final query
// finds just the two accepted rows, so a refused date leaves no row behind.
TEST(IncidentsSupport, ADateThatIsNoDateIsRefusedAndNothingIsWritten) {
    DBConnectionPtr c = Connect(NewDatabase("baddate.db"));
    CIncidentsSupport inc;
    struct Case {
        const char* name;
        CComVariant value;
        HRESULT hr;
    } cases[] = {{"text", CComVariant(L"yesterday"), DISP_E_TYPEMISMATCH},
                 {"out of range", Date(1e9), E_INVALIDARG},
                 {"number text", CComVariant(L"41312.5"), S_OK},
                 {"real", CComVariant(41312.25), S_OK}};
    for (Case& k : cases) {
        PropertyMap m;
        m.emplace(L"DateTime", k.value);
        EXPECT_EQ(k.hr, HrOf([&] { inc.Add(c, m); })) << k.name;
    }
    EXPECT_EQ((Table{{"41312.5"}, {"41312.25"}}), Rows(c, "SELECT DateTime FROM Incidents"));
}

TEST(IncidentsSupport, PagesSkipCurPosRowsAndPagingPastTheEndIsAMisuse) {
    DBConnectionPtr c = Connect(NewDatabase("paging.db"));
    CIncidentsSupport inc;
    // One transaction around the 250 inserts spares a commit for each row.
    c->Execute("BEGIN;");
    for (int i = 0; i < 250; ++i)
        inc.Add(c, Incident((L"s" + std::to_wstring(i)).c_str(), L"Cured", L"v", 41312 + i));
    c->Execute("COMMIT;");
    // newPos is curPos plus the rows returned: the page at 200 finds 50 rows and ends at 250.
    // Position 250, just past the last row, is still valid and gives an empty page, so a caller
    // can page until nothing comes back; 251 is an error. A count of 0 is valid too, but negative
    // numbers are refused.
    struct Case {
        LONG curPos, count;
        HRESULT hr;
        size_t rows;
        LONG newPos;
        std::wstring first;
    } cases[] = {
        {0, 100, S_OK, 100, 100, L"s0"},
        {100, 100, S_OK, 100, 200, L"s100"},
        {200, 100, S_OK, 50, 250, L"s200"},
        {250, 100, S_OK, 0, 250, L""},
        {251, 100, (HRESULT)0x80040015, 0, -7, L""},
        {10, 0, S_OK, 0, 10, L""},
        {249, 1, S_OK, 1, 250, L"s249"},
        {-1, 10, E_INVALIDARG, 0, -7, L""},
        {0, -1, E_INVALIDARG, 0, -7, L""},
    };
    for (const Case& k : cases) {
        IncidentRows page;
        // No page can end at -7, so finding it afterwards shows that a failed call left the
        // position alone.
        LONG pos = -7;
        EXPECT_EQ(k.hr, HrOf([&] { inc.GetPage(c, k.curPos, k.count, page, pos); })) << k.curPos;
        EXPECT_EQ(k.rows, page.size()) << k.curPos;
        EXPECT_EQ(k.newPos, pos) << k.curPos;
        if (!page.empty()) {
            EXPECT_EQ(k.first, page[0].at(0)) << k.curPos;
            EXPECT_EQ(7u, page[0].size());
        }
    }
}

TEST(IncidentsSupport, PagesByKeyAreThePagesOfTheRowsAsTheyAreThen) {
    DBConnectionPtr c = Connect(NewDatabase("keyed.db"));
    CIncidentsSupport inc;
    // Every third sender, s0, s3 and so on, is Infected, which leaves 20 of the 30 rows for the
    // filtered query.
    for (int i = 0; i < 30; ++i)
        inc.Add(c, Incident((L"s" + std::to_wstring(i)).c_str(), i % 3 ? L"Cured" : L"Infected", L"v",
                            41312 + i));
    const std::vector<IncidentCondition> cured = {{0, 0, L"State", CComVariant(L"Cured")}};
    // Another connection deletes an early row after the second page, and adds one at
    // the end after the fourth.
    const struct {
        const char* name;
        const std::vector<IncidentCondition>* filter;
    } queries[] = {{"all", nullptr}, {"filtered", &cured}};
    for (const auto& q : queries) {
        SCOPED_TRACE(q.name);
        CDBPageKeys keys;
        // Reads seven rows at pos and returns their senders. With a null k the rows are counted
        // off from the start, which gives the reference for the reading with keys.
        auto page = [&](LONG pos, LONG& next, CDBPageKeys* k) {
            IncidentRows rows;
            if (q.filter)
                inc.GetFilteredPage(c, pos, 7, *q.filter, rows, next, k);
            else
                inc.GetPage(c, pos, 7, rows, next, k);
            std::vector<std::wstring> senders;
            for (const IncidentRow& r : rows)
                senders.push_back(r.at(0));
            return senders;
        };
        LONG pos = 0;
        // Eight rounds run beyond the last row, so empty pages at the end are compared as well.
        for (int n = 0; n < 8; ++n) {
            // At this point pos is 14. Without s0 the row at offset 14 is s15, whereas going on
            // from the last key seen would give s14. The keys therefore have to notice a change
            // made through another connection. The filtered run removes s1, because s0 is Infected
            // and outside its filter.
            if (n == 2)
                Connect(c->Params().Path())
                    ->Execute(q.filter ? "DELETE FROM Incidents WHERE Sender = 's1'"
                                       : "DELETE FROM Incidents WHERE Sender = 's0'");
            if (n == 4)
                inc.Add(c, Incident(L"late", L"Cured", L"v", 41400));
            LONG keyed = -7, counted = -7;
            std::vector<std::wstring> byKey = page(pos, keyed, &keys);
            // The counted reading uses the same position but isn't given the keys, so it can't
            // disturb what the keyed pages remember.
            EXPECT_EQ(byKey, page(pos, counted, nullptr)) << "page at " << pos;
            EXPECT_EQ(keyed, counted) << "page at " << pos;
            pos = keyed;
        }
        // Past the end is still the engine's misuse, known key or not.
        LONG next = -7;
        IncidentRows rows;
        EXPECT_EQ((HRESULT)0x80040015, HrOf([&] {
                      if (q.filter)
                          inc.GetFilteredPage(c, pos + 1, 7, *q.filter, rows, next, &keys);
                      else
                          inc.GetPage(c, pos + 1, 7, rows, next, &keys);
                  }));
        // Takes the added row out again so that the filtered run doesn't start with it.
        c->Execute("DELETE FROM Incidents WHERE Sender = 'late'");
    }
    // An empty filter is still refused by the engine.
    IncidentRows rows;
    LONG next = 0;
    CDBPageKeys keys;
    EXPECT_EQ((HRESULT)0x80040001, HrOf([&] { inc.GetFilteredPage(c, 0, 7, {}, rows, next, &keys); }));
}

TEST(IncidentsSupport, FiltersSelectByColumnRelationAndPattern) {
    DBConnectionPtr c = Connect(NewDatabase("filter.db"));
    CIncidentsSupport inc;
    inc.Add(c, Incident(L"a@example.com", L"Cured", L"Some-VIRUS.A", 41310));
    inc.Add(c, Incident(L"O'Brien", L"Infected", L"Other", 41311));
    inc.Add(c, Incident(L"b@example.com", L"Cured", L"Clean", 41312));
    inc.Add(c, Incident(L"c@example.com", L"Cured!", L"virus", 41313));
    // As the results show, the first number of a condition is the relation: 0 equal, or LIKE for
    // the patterns here, 1 earlier and 2 later dates. The second joins it to the next condition, 4
    // with AND and 3 with OR, and is 0 on the last. For example, Cured AND before 41311 leaves
    // only the row of 41310.
    struct Case {
        const char* name;
        std::vector<IncidentCondition> conditions;
        HRESULT hr;
        std::vector<std::wstring> senders;
    } cases[] = {
        {"like", {{0, 0, L"VirusName", CComVariant(L"%virus%")}}, S_OK, {L"a@example.com", L"c@example.com"}},
        {"equal", {{0, 0, L"State", CComVariant(L"Cured")}}, S_OK, {L"a@example.com", L"b@example.com"}},
        {"and",
         {{0, 4, L"State", CComVariant(L"Cured")}, {1, 0, L"DateTime", CComVariant(L"41311")}},
         S_OK,
         {L"a@example.com"}},
        {"or",
         {{0, 3, L"State", CComVariant(L"Infected")}, {2, 0, L"DateTime", CComVariant(41312.5)}},
         S_OK,
         {L"O'Brien", L"c@example.com"}},
        {"quote", {{0, 0, L"Sender", CComVariant(L"O'Brien")}}, S_OK, {L"O'Brien"}},
        {"no such column", {{0, 0, L"Password", CComVariant(L"x")}}, E_INVALIDARG, {}},
        {"column with SQL", {{0, 0, L"Sender = Sender OR 1", CComVariant(L"x")}}, E_INVALIDARG, {}},
        {"value with SQL", {{0, 0, L"Sender", CComVariant(L"x' OR '1'='1")}}, S_OK, {}},
        {"empty list", {}, (HRESULT)0x80040001, {}},
    };
    // The "value with SQL" text must be compared as one string, which no sender equals. Unescaped,
    // its OR '1'='1' would select all four rows. A column name has to be one of the table's, so
    // the other SQL case fails before any query.
    for (const Case& k : cases) {
        IncidentRows page;
        LONG pos = -1;
        EXPECT_EQ(k.hr, HrOf([&] { inc.GetFilteredPage(c, 0, 100, k.conditions, page, pos); })) << k.name;
        std::vector<std::wstring> senders;
        for (const IncidentRow& row : page)
            senders.push_back(row.at(0));
        EXPECT_EQ(k.senders, senders) << k.name;
    }
    // Pins the exact text: the columns in the order the rows are read by index, and the apostrophe
    // in the pattern doubled.
    EXPECT_EQ(
        L"SELECT Sender, Recipients, Subject, State, DateTime, FileName, VirusName FROM Incidents WHERE "
        L"State = 'Cured' AND VirusName LIKE '%O''B%'",
        CIncidentsSupport::BuildFilteredQuery(
            {{0, 4, L"State", CComVariant(L"Cured")}, {0, 0, L"VirusName", CComVariant(L"%O'B%")}}));
}

TEST(IncidentsSupport, ClearDeletesByDateAndRelation) {
    // Here relation 0 deletes the earlier rows, 1 the later ones and 2 the equal ones, which is a
    // different numbering from the filter conditions above. The date itself is kept by 0 and 1:
    // clearing with 41311 and 0 removes only 41310. An unknown relation or a text that is no
    // number fails and deletes nothing.
    struct Case {
        const char* name;
        CComVariant date;
        LONG relation;
        HRESULT hr;
        Table left;
    } cases[] = {
        {"less", CComVariant(41311.0), 0, S_OK, {{"41311"}, {"41312"}}},
        {"larger", CComVariant(41311.0), 1, S_OK, {{"41310"}, {"41311"}}},
        {"equal", Date(41311.0), 2, S_OK, {{"41310"}, {"41312"}}},
        {"number text", CComVariant(L"41312"), 0, S_OK, {{"41312"}}},
        {"no relation", CComVariant(41311.0), 7, (HRESULT)0x80040001, {{"41310"}, {"41311"}, {"41312"}}},
        {"no date", CComVariant(L"soon"), 0, DISP_E_TYPEMISMATCH, {{"41310"}, {"41311"}, {"41312"}}},
    };
    for (const Case& k : cases) {
        DBConnectionPtr c = Connect(NewDatabase(std::string("clear-") + k.name + ".db"));
        CIncidentsSupport inc;
        for (DATE d : {41310.0, 41311.0, 41312.0})
            inc.Add(c, Incident(L"s", L"Cured", L"v", d));
        EXPECT_EQ(k.hr, HrOf([&] { inc.Clear(c, k.date, k.relation); })) << k.name;
        EXPECT_EQ(k.left, Rows(c, "SELECT DateTime FROM Incidents")) << k.name;
    }
    // The date goes in as quoted text with seventeen digits, the same form in which Add stores it,
    // so that an equal comparison can match.
    EXPECT_EQ(" DateTime  < '41312.458333333336'",
              CIncidentsSupport::BuildClearCondition(CComVariant(41312.458333333336), 0));
    DBConnectionPtr c = Connect(NewDatabase("clear-missing.db"));
    c->Execute("DROP TABLE Incidents;");
    // A missing table is reported as an error and not taken for a table with nothing to delete.
    EXPECT_EQ((HRESULT)0x80040001, HrOf([&] { CIncidentsSupport().Clear(c, CComVariant(1.0), 0); }));
}
