// The database layer: opening, busy waits, statements, column values and the
// statement builder, against real database files in the test's machine.
#include "statsstore/db/DBTable.h"

#include "platform/base/Machine.h"
#include "platform/base/Text.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <clocale>
#include <fstream>
#include <optional>
#include <thread>

#include <sys/stat.h>

namespace {

std::wstring DbPath(const std::string& name) {
    return platform::FromUtf8(platform::EnsureMachineFolder("db") + "/" + name);
}

HRESULT HrOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const HRXEx& e) {
        return e.GetHr();
    }
    return S_OK;
}

DBConnectionPtr Open(const std::wstring& path, int busyLimit = CDBConnectionParams::kDefaultBusyLimit,
                     int busySleep = CDBConnectionParams::kDefaultBusySleep) {
    return std::make_shared<CDBConnection>(CDBConnectionParams(path.c_str(), busyLimit, busySleep));
}

DBConnectionPtr OpenWithTable(const std::string& name, const char* ddl) {
    DBConnectionPtr c = Open(DbPath(name));
    c->Execute(ddl);
    return c;
}

std::vector<std::vector<std::string>> Rows(const DBConnectionPtr& c, const char* sql) {
    std::vector<std::vector<std::string>> rows;
    CDBStatement s;
    s.Compile(c->GetHandle(), sql);
    for (DBStepResult r = s.Step(); r.HasRow(); r = s.Step()) {
        std::vector<std::string> row;
        for (int i = 0; i < r.columnCount; ++i)
            row.push_back(r.Text(i) ? r.Text(i) : "<null>");
        rows.push_back(row);
    }
    return rows;
}

CComVariant DateValue(DATE d) {
    CComVariant v;
    v.vt = VT_DATE;
    v.date = d;
    return v;
}

} // namespace

TEST(DBUtilsThrowOnError, MapsEveryCodeToTheDatabaseFacilityAndFreesTheMessage) {
    struct Case {
        int code;
        HRESULT hr;
    } cases[] = {{0, S_OK},
                 {SQLITE_ERROR, (HRESULT)0x80040001},
                 {SQLITE_BUSY, (HRESULT)0x80040005},
                 {SQLITE_READONLY, (HRESULT)0x80040008},
                 {SQLITE_CORRUPT, (HRESULT)0x8004000B},
                 {SQLITE_MISUSE, (HRESULT)0x80040015}};
    for (const Case& c : cases) {
        char* message = sqlite3_mprintf("text %d", c.code);
        EXPECT_EQ(c.hr, HrOf([&] { DBUtils::ThrowOnError(message, c.code); })) << c.code;
        EXPECT_EQ(nullptr, message);
    }
}

TEST(DBConnection, AMissingFileIsCreatedEmptyAndItsTablesAreMissing) {
    std::wstring path = DbPath("missing.db");
    DBConnectionPtr c = Open(path);
    EXPECT_TRUE(std::ifstream(platform::ToUtf8(path)).good());
    EXPECT_EQ((HRESULT)0x80040001, HrOf([&] { c->Execute("SELECT * FROM Statistics"); }));
    // The connection stays usable after a failed statement.
    EXPECT_EQ(S_OK, HrOf([&] { c->Execute("CREATE TABLE t (a TEXT);"); }));
}

TEST(DBConnection, ANewFileIsTheOwnersOnlyAndCommitsToAWriteAheadLog) {
    ::umask(022);
    std::wstring path = DbPath("private.db");
    DBConnectionPtr c = Open(path);
    c->Execute("CREATE TABLE t (a TEXT);");
    c->Execute("INSERT INTO t VALUES ('x');");
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"wal"}}), Rows(c, "PRAGMA journal_mode"));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"1"}}), Rows(c, "PRAGMA synchronous"));
    for (const char* suffix : {"", "-wal", "-shm"}) {
        struct stat st = {};
        ASSERT_EQ(0, ::stat((platform::ToUtf8(path) + suffix).c_str(), &st)) << suffix;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
    }
}

TEST(DBConnection, KeptStatementsBindValuesAndReportTheEnginesErrors) {
    DBConnectionPtr c = OpenWithTable("kept.db", "CREATE TABLE t (a TEXT UNIQUE, b INTEGER);");
    const std::string insert = "INSERT INTO t VALUES (?, ?)";
    c->ExecuteKept(insert, {std::string("it's"), std::string("12")});
    c->ExecuteKept(insert, {std::string("null"), std::nullopt});
    EXPECT_EQ((HRESULT)0x80040013, HrOf([&] {
                  c->ExecuteKept(insert, {std::string("it's"), std::nullopt});
              }));
    EXPECT_EQ((HRESULT)0x80040001, HrOf([&] { c->ExecuteKept("SELECT * FROM missing"); }));
    EXPECT_EQ(std::optional<std::string>("12"),
              c->QueryKept("SELECT b FROM t WHERE a = ?", {std::string("it's")}));
    EXPECT_EQ(std::nullopt, c->QueryKept("SELECT b FROM t WHERE a = ?", {std::string("null")}));
    EXPECT_EQ(std::nullopt, c->QueryKept("SELECT b FROM t WHERE a = ?", {std::string("none")}));
    // A change by this connection or another moves the mark; reading does not.
    DBChangeMark before = c->ChangeMark();
    Rows(c, "SELECT * FROM t");
    EXPECT_EQ(before, c->ChangeMark());
    c->ExecuteKept(insert, {std::string("own"), std::nullopt});
    DBChangeMark own = c->ChangeMark();
    EXPECT_NE(before, own);
    Open(DbPath("kept.db"))->Execute("DELETE FROM t WHERE a = 'own';");
    EXPECT_NE(own, c->ChangeMark());
}

TEST(DBConnection, AWindowsPathOpensInTheMachinesDriveFolder) {
    platform::EnsureMachineFolder("drive_c/StatsTest");
    DBConnectionPtr c = Open(L"C:\\StatsTest\\Win.db");
    EXPECT_TRUE(std::ifstream(platform::MachineRoot() + "/drive_c/StatsTest/Win.db").good());
}

TEST(DBConnection, FilesThatAreNoDatabaseOrCannotBeOpenedFailWithTheGeneralError) {
    std::string garbage = platform::EnsureMachineFolder("db") + "/garbage.db";
    {
        std::ofstream out(garbage, std::ios::binary);
        for (int i = 0; i < 256; ++i)
            out << "this is not a database file at all ";
    }
    struct Case {
        std::wstring path;
    } cases[] = {{platform::FromUtf8(garbage)}, {DbPath("no/such/folder/x.db")}};
    for (const Case& c : cases)
        EXPECT_EQ((HRESULT)0x80040001, HrOf([&] { Open(c.path); })) << platform::ToUtf8(c.path);
}

TEST(DBConnection, TheBusyHandlerRetriesWhileTheCountIsBelowTheLimit) {
    CDBConnection c(CDBConnectionParams(DbPath("busy-handler.db").c_str(), 3, 0));
    struct Case {
        int count;
        int again;
    } cases[] = {{1, 1}, {2, 1}, {3, 0}, {4, 0}};
    for (const Case& k : cases)
        EXPECT_EQ(k.again, CDBConnection::BusyHandler(&c, "", k.count)) << k.count;
    CDBConnectionParams defaults(L"x.db");
    EXPECT_EQ(36000, defaults.BusyLimit());
    EXPECT_EQ(100, defaults.BusySleep());
}

TEST(DBConnection, ALockHeldLongerThanTheBusyLimitFailsWithBusy) {
    std::wstring path = DbPath("locked.db");
    DBConnectionPtr c = Open(path, 3, 1);
    c->Execute("CREATE TABLE t (a TEXT);");
    sqlite3* other = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(platform::ToUtf8(path).c_str(), &other));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr));
    EXPECT_EQ((HRESULT)0x80040005, HrOf([&] { c->Execute("INSERT INTO t VALUES ('x');"); }));
    sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(S_OK, HrOf([&] { c->Execute("INSERT INTO t VALUES ('x');"); }));
}

TEST(DBConnection, AStatementWaitsForALockThatIsReleased) {
    std::wstring path = DbPath("released.db");
    DBConnectionPtr c = Open(path, 100000, 1);
    c->Execute("CREATE TABLE t (a TEXT);");
    sqlite3* other = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(platform::ToUtf8(path).c_str(), &other));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr));
    std::atomic<bool> waiting{false};
    std::thread releaser([&] {
        while (!waiting)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
    });
    waiting = true;
    EXPECT_EQ(S_OK, HrOf([&] { c->Execute("INSERT INTO t VALUES ('x');"); }));
    releaser.join();
    sqlite3_close(other);
    EXPECT_EQ(1u, Rows(c, "SELECT a FROM t").size());
}

TEST(DBStatement, SteppingAfterTheLastRowIsAMisuseAndAnEmptyHolderIsUnexpected) {
    DBConnectionPtr c = OpenWithTable("steps.db", "CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('one');");
    CDBStatement s;
    EXPECT_EQ(E_UNEXPECTED, HrOf([&] { s.Step(); }));
    s.Compile(c->GetHandle(), "SELECT a FROM t");
    EXPECT_TRUE(s.Step().HasRow());
    DBStepResult done = s.Step();
    EXPECT_EQ(SQLITE_DONE, done.status);
    EXPECT_EQ((HRESULT)0x80040015, HrOf([&] { s.Step(); }));
    // The misuse ended the statement.
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_EQ(E_UNEXPECTED, HrOf([&] { s.Step(); }));
}

TEST(DBStatement, OnlyTheFirstStatementOfATextIsCompiled) {
    DBConnectionPtr c = OpenWithTable("two.db", "CREATE TABLE t (a TEXT);");
    CDBStatement s;
    s.Compile(c->GetHandle(), "INSERT INTO t VALUES ('1'); INSERT INTO t VALUES ('2');");
    EXPECT_FALSE(s.Step().HasRow());
    s.Finalize();
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"1"}}), Rows(c, "SELECT a FROM t"));
    EXPECT_EQ((HRESULT)0x80040001, HrOf([&] { s.Compile(c->GetHandle(), "SELECT nothing FROM t"); }));
}

TEST(DBStatement, NamesAndDeclaredTypesFollowTheColumns) {
    DBConnectionPtr c =
        OpenWithTable("names.db", "CREATE TABLE t (a TEXT, b NUMERIC); INSERT INTO t VALUES (1, 2);");
    CDBStatement s;
    s.Compile(c->GetHandle(), "SELECT a, b FROM t");
    DBStepResult r = s.Step();
    ASSERT_EQ(2, r.columnCount);
    EXPECT_EQ((std::vector<std::string>{"a", "b", "TEXT", "NUMERIC"}), r.names);
    EXPECT_EQ(nullptr, r.Text(2));
}

TEST(DBStatement, NumbersReadBackAsTheTextThatWasWritten) {
    DBConnectionPtr c = OpenWithTable("numbers.db", "CREATE TABLE t (v NUMERIC);");
    const char* texts[] = {"41312.458333333336", "41312", "2.5", "-0.125", "1e+20", "12"};
    for (const char* t : texts)
        c->Execute((std::string("INSERT INTO t VALUES ('") + t + "');").c_str());
    auto rows = Rows(c, "SELECT v FROM t");
    ASSERT_EQ(std::size(texts), rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(texts[i], rows[i][0]);
    // The numeric column compares as a number against a quoted literal.
    EXPECT_EQ(2u, Rows(c, "SELECT v FROM t WHERE v < '10'").size());
}

// ---- column values

TEST(DBUtilsVariantToText, ValuesPassThroughTheirDeclaredType) {
    struct Case {
        const char* name;
        CComVariant value;
        VARTYPE type;
        HRESULT hr;
        bool written;
        std::string text;
    } cases[] = {
        {"real with a point", CComVariant(2.5), VT_R8, S_OK, true, "2.5"},
        {"date in a real column", DateValue(41312.5), VT_R8, S_OK, true, "41312.5"},
        {"text to integer", CComVariant(L"12"), VT_I4, S_OK, true, "12"},
        {"integer into text", CComVariant(LONG(12)), VT_BSTR, S_OK, true, "12"},
        {"no number", CComVariant(L"abc"), VT_I4, DISP_E_TYPEMISMATCH, false, ""},
        {"too large", CComVariant(L"99999999999"), VT_I4, DISP_E_OVERFLOW, false, ""},
        {"empty", CComVariant(), VT_BSTR, S_OK, false, ""},
        {"empty text", CComVariant(L""), VT_BSTR, S_OK, true, ""},
        {"non-ASCII", CComVariant(L"Gr\u00fc\u00dfe \u041f\u0440\u0438"), VT_BSTR, S_OK, true,
         "Gr\xc3\xbc\xc3\x9f"
         "e \xd0\x9f\xd1\x80\xd0\xb8"},
    };
    for (const Case& c : cases) {
        std::string text = "previous";
        bool written = false;
        EXPECT_EQ(c.hr, HrOf([&] { written = DBUtils::VariantToText(c.value, c.type, text); })) << c.name;
        if (c.hr == S_OK) {
            EXPECT_EQ(c.written, written) << c.name;
            EXPECT_EQ(c.text, text) << c.name;
        }
    }
}

TEST(DBUtilsVariantToText, TheDecimalPointDoesNotFollowTheProcessLocale) {
    const char* comma[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"};
    locale_t loc = nullptr;
    for (const char* name : comma)
        if ((loc = newlocale(LC_NUMERIC_MASK, name, nullptr)))
            break;
    if (!loc)
        GTEST_SKIP() << "no locale with a decimal comma on this machine";
    locale_t previous = uselocale(loc);
    std::string text;
    DBUtils::VariantToText(CComVariant(2.5), VT_R8, text);
    CComVariant back;
    DBUtils::TextToVariant("2.5", VT_R8, &back);
    uselocale(previous);
    freelocale(loc);
    EXPECT_EQ("2.5", text);
    EXPECT_EQ(VT_R8, back.vt);
    EXPECT_EQ(2.5, back.dblVal);
}

TEST(DBUtilsTextToVariant, TextsComeBackAsTheirDeclaredType) {
    struct Case {
        const char* name;
        const char* text;
        VARTYPE type;
        HRESULT hr;
        VARTYPE vt;
    } cases[] = {
        {"null as integer", nullptr, VT_I4, S_OK, VT_EMPTY},
        {"null as text", nullptr, VT_BSTR, S_OK, VT_EMPTY},
        {"integer", "12", VT_I4, S_OK, VT_I4},
        {"real", "2.5", VT_R8, S_OK, VT_R8},
        {"text", "It's", VT_BSTR, S_OK, VT_BSTR},
        {"unsigned id", "7", VT_UINT, S_OK, VT_UINT},
        {"no number", "abc", VT_I4, DISP_E_TYPEMISMATCH, VT_BSTR},
    };
    for (const Case& c : cases) {
        CComVariant v(LONG(99));
        EXPECT_EQ(c.hr, HrOf([&] { DBUtils::TextToVariant(c.text, c.type, &v); })) << c.name;
        EXPECT_EQ(c.vt, v.vt) << c.name;
    }
    CComVariant v;
    DBUtils::TextToVariant("12", VT_I4, &v);
    EXPECT_EQ(12, v.lVal);
    DBUtils::TextToVariant("2.5", VT_R8, &v);
    EXPECT_EQ(2.5, v.dblVal);
    DBUtils::TextToVariant("Gr\xc3\xbc\xc3\x9f"
                           "e",
                           VT_BSTR, &v);
    EXPECT_EQ(std::wstring(L"Gr\u00fc\u00dfe"), std::wstring(v.bstrVal));
}

// ---- statement builder

TEST(DBTableWriter, BuildsOneInsertWithQuotedLiterals) {
    struct Case {
        const char* name;
        std::vector<DBColumnDef> defs;
        std::vector<std::pair<LONG, CComVariant>> values;
        const char* clause;
        std::string sql;
    } cases[] = {
        {"skipped position",
         {{0, VT_BSTR}, {2, VT_BSTR}},
         {{0, CComVariant(L"a")}, {2, CComVariant(L"c")}},
         nullptr,
         "INSERT INTO [T] VALUES ('a', NULL, 'c');"},
        {"quote doubled",
         {{0, VT_BSTR}},
         {{0, CComVariant(L"It's")}},
         nullptr,
         "INSERT INTO [T] VALUES ('It''s');"},
        {"integer in text column",
         {{0, VT_BSTR}},
         {{0, CComVariant(LONG(12))}},
         nullptr,
         "INSERT INTO [T] VALUES ('12');"},
        {"empty is NULL",
         {{0, VT_BSTR}, {1, VT_BSTR}},
         {{1, CComVariant(L"")}},
         nullptr,
         "INSERT INTO [T] VALUES (NULL, '');"},
        {"replace",
         {{0, VT_BSTR}, {1, VT_I4}},
         {{0, CComVariant(L"ScannedObjects")}, {1, CComVariant(LONG(12))}},
         "REPLACE",
         "INSERT OR REPLACE INTO [T] VALUES ('ScannedObjects', '12');"},
        {"real", {{0, VT_R8}}, {{0, CComVariant(2.5)}}, nullptr, "INSERT INTO [T] VALUES ('2.5');"},
    };
    DBConnectionPtr c = Open(DbPath("writer.db"));
    for (Case& k : cases) {
        CDBTableWriter w(k.defs);
        w.Bind(c, L"T");
        for (auto& [pos, value] : k.values)
            w.Value(pos) = value;
        EXPECT_EQ(k.sql, w.BuildInsert(k.clause)) << k.name;
    }
}

TEST(DBTableWriter, RefusesUndefinedPositionsAndMissingConnections) {
    CDBTableWriter w(std::vector<DBColumnDef>{{0, VT_BSTR}, {2, VT_BSTR}});
    struct Case {
        const char* name;
        std::function<void()> call;
        HRESULT hr;
    } cases[] = {
        {"gap", [&] { w.Value(1); }, E_INVALIDARG},
        {"beyond", [&] { w.Value(3); }, E_INVALIDARG},
        {"negative", [&] { w.Value(-1); }, E_INVALIDARG},
        {"insert unbound", [&] { w.Insert(); }, E_UNEXPECTED},
        {"bind nothing", [&] { w.Bind(DBConnectionPtr(), L"T"); }, E_INVALIDARG},
    };
    for (const Case& k : cases)
        EXPECT_EQ(k.hr, HrOf(k.call)) << k.name;
}

TEST(DBTableWriter, InsertsRowsTheReaderReadsBack) {
    DBConnectionPtr c = OpenWithTable("roundtrip.db", "CREATE TABLE T (a TEXT, b INTEGER, c TEXT);");
    std::vector<DBColumnDef> defs = {{0, VT_BSTR}, {1, VT_I4}, {2, VT_BSTR}};
    {
        CDBTableWriter w(defs);
        w.Bind(c, L"T");
        w.Value(0) = L"O'Brien \u00e9";
        w.Value(1) = L"41";
        w.Insert();
        w.ResetConnection();
    }
    CDBTableReader r(defs);
    r.Open(c, L"T", L"SELECT a, b, c FROM T");
    ASSERT_TRUE(r.Step());
    EXPECT_EQ(std::wstring(L"O'Brien \u00e9"), std::wstring(r.Value(0).bstrVal));
    EXPECT_EQ(VT_I4, r.Value(1).vt);
    EXPECT_EQ(41, r.Value(1).lVal);
    EXPECT_EQ(VT_EMPTY, r.Value(2).vt); // NULL reads as empty, not as empty text
    EXPECT_FALSE(r.Step());
}

TEST(DBTableReader, NoRowsThenAMisuseAndNoQueryIsUnexpected) {
    DBConnectionPtr c = OpenWithTable("reader.db", "CREATE TABLE T (a TEXT);");
    CDBTableReader r(std::vector<DBColumnDef>{{0, VT_BSTR}});
    EXPECT_EQ(E_UNEXPECTED, HrOf([&] { r.Step(); }));
    EXPECT_EQ(E_INVALIDARG, HrOf([&] { r.Open(DBConnectionPtr(), L"T", L"SELECT a FROM T"); }));
    r.Open(c, L"T", L"SELECT a FROM T");
    EXPECT_FALSE(r.Step());
    EXPECT_EQ((HRESULT)0x80040015, HrOf([&] { r.Step(); }));
    EXPECT_EQ((HRESULT)0x80040001, HrOf([&] { r.Open(c, L"Nope", L"SELECT a FROM Nope"); }));
    r.Close();
    EXPECT_EQ(E_UNEXPECTED, HrOf([&] { r.Step(); }));
}

TEST(DBTableReader, DeleteWhereEndsTheOpenQueryFirst) {
    DBConnectionPtr c = OpenWithTable(
        "delete.db",
        "CREATE TABLE T (a TEXT, d NUMERIC); INSERT INTO T VALUES ('x', 1); INSERT INTO T VALUES ('y', 5);"
        "INSERT INTO T VALUES ('z', 9);");
    CDBTableReader r(std::vector<DBColumnDef>{{0, VT_BSTR}});
    r.Open(c, L"T", L"SELECT a FROM T");
    ASSERT_TRUE(r.Step()); // the query is open and positioned on a row
    r.DeleteWhere(" d  < '5'");
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"y"}, {"z"}}), Rows(c, "SELECT a FROM T"));
    EXPECT_EQ(E_UNEXPECTED, HrOf([&] { r.Step(); }));
    r.Close();
    EXPECT_EQ(E_UNEXPECTED, HrOf([&] { r.DeleteWhere("1"); }));
}

TEST(DBConnectionPtr, TheConnectionLivesWhileAnyHandleOrStatementHoldsIt) {
    std::wstring path = DbPath("shared.db");
    DBConnectionPtr c = OpenWithTable("shared.db", "CREATE TABLE T (a TEXT); INSERT INTO T VALUES ('x');");
    CDBTableReader r(std::vector<DBColumnDef>{{0, VT_BSTR}});
    r.Open(c, L"T", L"SELECT a FROM T");
    c.reset();
    ASSERT_TRUE(r.Step());
    EXPECT_EQ(std::wstring(L"x"), std::wstring(r.Value(0).bstrVal));
    EXPECT_FALSE(r.Step());
}
