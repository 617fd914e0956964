/*
 * Checks the digest tool at three levels: the XML report document and the small text helpers
 * directly, whole report runs through ParsReportsImpl, and the built program by its output and
 * exit code. Inputs are written below a TestMachine path, and results are judged by the values
 * returned or the files left behind. The run tests share a fixture whose SetUp must come first: it
 * writes the registry settings and fills a SQLite database with one recent and one old incident. A
 * run returns nothing, so those tests look at the output folder and the database afterwards.
 */
#include "tools/DigestTool/ParsReportsImpl.h"
#include "tools/DigestTool/ReportDocument.h"

#include "platform/base/Text.h"
#include "platform/crypt/Crypt.h"
#include "platform/base/Time.h"
#include "platform/registry/Registry.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using testsupport::TestMachine;

namespace {

// Binary mode keeps the bytes as given. The temporary stream is closed at the end of the
// statement, so the file is complete before the next step opens it.
void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A file that cannot be opened gives an empty string instead of an error, so a comparison with
// expected content is what reveals a missing file.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The assertion leaves only this helper when the key cannot be created; the caller carries on,
// with the failure recorded.
void SetText(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    HKEY handle = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                             &handle, nullptr));
    // The size is in bytes and counts the terminator: L"7" is stored as (1 + 1) * sizeof(WCHAR)
    // bytes.
    RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   DWORD((value.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(handle);
}

std::string DecodeBase64(const std::string& text) {
    std::vector<BYTE> bytes;
    platform::Base64Decode(text, &bytes);
    return std::string(bytes.begin(), bytes.end());
}

// The page inside an MHTML file: the first part, decoded from UTF-16LE.
std::wstring PageOf(const std::string& mht) {
    // The first blank line after the "text/html" header ends the part's headers. The base64 text
    // starts four characters later, past the two line ends.
    size_t start = mht.find("\r\n\r\n", mht.find("text/html"));
    // The part ends at the blank line before the next "--" boundary. Without one, the rest of the
    // file is taken.
    size_t end = mht.find("\r\n\r\n--", start + 4);
    std::string page = DecodeBase64(mht.substr(start + 4, end == std::string::npos ? std::string::npos : end - start - 4));
    // Drops the two-byte order mark so that it does not become the first character of the text.
    if (page.size() >= 2)
        page.erase(0, 2);
    return platform::FromUtf16LE(page);
}

} // namespace

TEST(ReportDocument, ReadsEveryMatchAtAPathAndNothingElse) {
    TestMachine machine;
    fs::path file = machine.path("d.xml");
    // The nested elements show that a value is the whole text below a match: "one<b>bold</b>"
    // reads as "onebold". The inner SQL sits one level too deep for Report->Query->SQL, so it adds
    // to "threeinner" and gives no value of its own.
    WriteFile(file, "<Report><Query a='1'><SQL>one<b>bold</b></SQL><SQL>two</SQL><Name>n</Name></Query>"
                    "<Query><SQL>three<SQL>inner</SQL></SQL></Query><!-- c --></Report>");
    ReportDocument doc;
    ASSERT_EQ(S_OK, doc.Load(platform::FromUtf8(file.string())));
    struct Case {
        const wchar_t* path;
        HRESULT hr;
        std::vector<std::wstring> values;
    };
    // Matches from both Query elements land in one list in document order. Where the path fails,
    // the list must also stay empty.
    const Case cases[] = {
        {L"Report->Query->SQL", S_OK, {L"onebold", L"two", L"threeinner"}},
        {L"Report-->>Query->Name", E_INVALIDARG, {}}, // the walked path is compared as given
        {L"Report->Query->Name", S_OK, {L"n"}},
        {L"Other->Query->SQL", E_INVALIDARG, {}},
        {L"Report->Missing", E_INVALIDARG, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::wstring> values;
        EXPECT_EQ(c.hr, doc.ReadValues(c.path, values)) << platform::ToUtf8(c.path);
        EXPECT_EQ(c.values, values) << platform::ToUtf8(c.path);
    }
    // Leading and repeated separator characters yield no empty parts, while "*" is left inside its
    // part for the caller to interpret.
    EXPECT_EQ((std::vector<std::wstring>{L"Report", L"Header", L"Name*Path"}),
              ReportDocument::SplitPath(L"->Report-->Header>>Name*Path"));
}

TEST(ReportDocument, FilesAreReadWithoutExternalEntitiesOrNetwork) {
    TestMachine machine;
    fs::path secret = machine.path("secret.txt");
    WriteFile(secret, "TOP-SECRET");
    fs::path file = machine.path("e.xml");
    WriteFile(file, "<?xml version='1.0'?><!DOCTYPE Report [<!ENTITY s SYSTEM 'file://" + secret.string() +
                        "'>]><Report><RegName>&s;</RegName></Report>");
    ReportDocument doc;
    std::vector<std::wstring> values;
    // Refusing the document and loading it without the entity's content are both accepted. The
    // test fails only if the text of the other file turns up in a value.
    if (SUCCEEDED(doc.Load(platform::FromUtf8(file.string()))))
        doc.ReadValues(L"Report->RegName", values);
    for (const std::wstring& v : values)
        EXPECT_EQ(std::wstring::npos, v.find(L"TOP-SECRET"));
    EXPECT_EQ(E_INVALIDARG, doc.Load(L"/nonexistent.xml"));
}

TEST(ReportDocument, WritesChainsBelowOneRootAndTransformsToUtf16) {
    TestMachine machine;
    ReportDocument doc;
    // The first write into an empty document creates the root and the chain below it.
    ASSERT_EQ(S_OK, doc.WriteValues(L"Report->Header->Dates", {L" a - b"}));
    // A root already exists, so the leading "Other" creates no second one, and the chain gets a
    // new Header under Report. The names joined by "*" become siblings that take the values in
    // order: N for Name, P for Path, and the last for SQL.
    ASSERT_EQ(S_OK, doc.WriteValues(L"Other->Header->Name*Path*SQL", {L"N", L"P", L"x < y & z"}));
    fs::path saved = machine.path("out.xml");
    ASSERT_EQ(S_OK, doc.Save(platform::FromUtf8(saved.string()), false));
    // The exact comparison pins the line breaks and tabs as well as the escaping of "<" and "&".
    // The leading space of " a - b" has to survive too.
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Report>\n\t<Header>\n\t<Dates> a - b</Dates></Header>\n\t"
              "<Header>\n\t<Name>N</Name><Path>P</Path><SQL>x &lt; y &amp; z</SQL></Header></Report>\n",
              ReadFile(saved));

    fs::path sheet = machine.path("s.xsl");
    // The sheet holds the UTF-8 bytes C3 A9, which must come out as the single UTF-16 unit 00E9.
    // That shows the text is converted and not copied byte by byte.
    WriteFile(sheet, "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
                     "<xsl:output method='html'/><xsl:template match='/'><P><xsl:value-of "
                     "select='Report/Header/Name'/>\xC3\xA9</P></xsl:template></xsl:stylesheet>");
    fs::path page = machine.path("p.html");
    ASSERT_EQ(S_OK, doc.Transform(platform::FromUtf8(sheet.string()), platform::FromUtf8(page.string())));
    std::string bytes = ReadFile(page);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ("\xFF\xFE", bytes.substr(0, 2));
    EXPECT_NE(std::wstring::npos, platform::FromUtf16LE(bytes.substr(2)).find(L"<P>N\u00E9</P>"));
    // A missing sheet writes nothing.
    WriteFile(page, "kept");
    // The page was filled with "kept" beforehand, so a transform that opened its output before
    // finding the sheet missing would be noticed.
    EXPECT_EQ(E_INVALIDARG, doc.Transform(L"", platform::FromUtf8(page.string())));
    EXPECT_EQ(E_INVALIDARG, doc.Transform(L"/nonexistent.xsl", platform::FromUtf8(page.string())));
    EXPECT_EQ("kept", ReadFile(page));
}

TEST(DigestHelpers, NumbersDatesAndTheEmptyPage) {
    struct Case {
        // Leading blanks and a sign are accepted and reading stops at the first other character,
        // so " 30days" gives 30. Text that does not start with a number gives 0.
        const wchar_t* text;
        long value;
    } numbers[] = {{L" 30days", 30}, {L"-1", -1}, {L"+7", 7}, {L"x7", 0}, {L"", 0}};
    for (const Case& c : numbers)
        EXPECT_EQ(c.value, LeadingInteger(c.text)) << platform::ToUtf8(c.text);
    // The whole part counts days from 30 December 1899 and the fraction is the time of day, so .5
    // is noon. A whole number such as 40000 is shown as a date alone.
    EXPECT_EQ(L"12/18/2008 12:00:00 PM", Variant2DateStr(L"39800.5"));
    EXPECT_EQ(L"7/6/2009", Variant2DateStr(L"40000"));
    // A decimal comma must give the same result as a decimal point.
    EXPECT_EQ(L"12/18/2008 12:00:00 PM", Variant2DateStr(L"39800,5"));

    std::string page = EmptyReportPage(L"12/13/2026 - 12/20/2026");
    // The page is a block of constant size: 2048 bytes are the two-byte mark and 1023 UTF-16
    // units, whatever the period text.
    ASSERT_EQ(2048u, page.size());
    EXPECT_EQ("\xFF\xFE", page.substr(0, 2));
    std::wstring text = platform::FromUtf16LE(page.substr(2));
    for (const wchar_t* part : {L"<TITLE>Norvane for Exchange Report</TITLE>", L"BACKGROUND=\"pic2.jpg\"",
                                L"<IMG SRC=\"pic1.jpg\" width=\"417\" height=\"100\">", L"<SPAN class=\"style1\">",
                                L"12/13/2026 - 12/20/2026<br>No records in database</SPAN>", L"</HTML>"})
        EXPECT_NE(std::wstring::npos, text.find(part)) << platform::ToUtf8(part);
    // Eight zero bytes are four empty UTF-16 units, so the unused end of the block is zero-filled.
    EXPECT_EQ(std::string(8, '\0'), page.substr(page.size() - 8));
    // A long period text is cut, never written past the block.
    std::string longPage = EmptyReportPage(std::wstring(500, L'x'));
    // 500 characters take 1000 bytes. The block must keep its size and still hold the closing tag,
    // so the cut has to fall in the period text and not in the markup.
    EXPECT_EQ(2048u, longPage.size());
    EXPECT_NE(std::wstring::npos, platform::FromUtf16LE(longPage).find(L"</HTML>"));
}

class DigestRun : public ::testing::Test {
protected:
    // Declared first because the initialisers of output and db call machine.path, and members are
    // initialised in declaration order.
    TestMachine machine;
    fs::path output = machine.path("Reports");
    fs::path db = machine.path("KyrixStats.db");
    const std::wstring kReports = L"SOFTWARE\\Norvane\\Strata Suite\\Reports";

    void SetUp() override {
        fs::create_directories(output);
        SetText(L"SOFTWARE\\Norvane\\Strata Suite", L"InstallPath", platform::FromUtf8(testsupport::BinDir()));
        SetText(kReports, L"DBPath", platform::FromUtf8(db.string()));
        SetText(kReports, L"Output", platform::FromUtf8(output.string()));
        std::string source = testsupport::SourceDir() + "/install/reports/";
        // Settings of a single report live in a subkey named after it, here Incidents, while the
        // database and output paths are shared by the parent key.
        SetText(kReports + L"\\Incidents", L"XSLPath", platform::FromUtf8(source + "Incidents.xsl"));
        SetText(kReports + L"\\Incidents", L"LastDays", L"7");
        sqlite3* handle = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(db.c_str(), &handle));
        std::string schema = ReadFile(testsupport::SourceDir() + "/install/statsstore.sql");
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(handle, schema.c_str(), nullptr, nullptr, nullptr));
        // Dates are stored as day numbers. Taking the floor of the current time gives today at
        // midnight, so one row falls inside the seven-day period and the other, 30 days back,
        // outside it.
        SYSTEMTIME now{};
        GetLocalTime(&now);
        DATE today = 0;
        SystemTimeToVariantTime(&now, &today);
        std::string insert = "INSERT INTO Incidents VALUES ('eve@example.com','bob@example.com','Invoice <urgent>',"
                             "'Cured'," + std::to_string(std::floor(today)) + ",'invoice.exe','EICAR-Test-File');"
                             "INSERT INTO Incidents VALUES ('old@example.com','bob@example.com','Old','Deleted'," +
                             std::to_string(std::floor(today) - 30) + ",'old.exe','Old-Virus');";
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(handle, insert.c_str(), nullptr, nullptr, nullptr));
        sqlite3_close(handle);
    }
    // The SQL goes into the XML unescaped, so it must not contain "<" or "&". Each call overwrites
    // the same definition file.
    std::wstring Definition(const std::string& sql) {
        fs::path file = machine.path("def.xml");
        WriteFile(file, "<Report><RegName>Incidents</RegName><Query><Name>Incidents</Name><SQL>" + sql +
                            "</SQL></Query></Report>");
        return platform::FromUtf8(file.string());
    }
    // The pause is set to zero so that tests do not wait. Each call uses a new ParsReportsImpl, so
    // no object state carries over between runs.
    void Run(const std::wstring& definition) {
        ParsReportsImpl run;
        run.MailPauseMs = 0;
        run.GenerateReports(definition);
    }
};

TEST_F(DigestRun, IncidentsOfThePeriodBecomeOneMhtmlFile) {
    Run(platform::FromUtf8(testsupport::SourceDir() + "/install/reports/Incidents.xml"));
    // No administration server answers here: the file stays for the next try.
    fs::path mht = output / "Incidents.mht";
    ASSERT_TRUE(fs::exists(mht));
    EXPECT_FALSE(fs::exists(output / "Incidents.html"));
    std::wstring page = PageOf(ReadFile(mht));
    EXPECT_NE(std::wstring::npos, page.find(L"eve@example.com")) << platform::ToUtf8(page);
    // The subject was stored as "Invoice <urgent>" and must reach the page escaped, or the browser
    // would take it for a tag.
    EXPECT_NE(std::wstring::npos, page.find(L"Invoice &lt;urgent&gt;"));
    EXPECT_EQ(std::wstring::npos, page.find(L"old@example.com"));
}

TEST_F(DigestRun, AnEmptyPeriodGivesTheEmptyReportPage) {
    // Replaces the 7 written by SetUp. With -1 even the row dated today is outside the period, so
    // the query finds nothing.
    SetText(kReports + L"\\Incidents", L"LastDays", L"-1");
    Run(platform::FromUtf8(testsupport::SourceDir() + "/install/reports/Incidents.xml"));
    std::wstring page = PageOf(ReadFile(output / "Incidents.mht"));
    EXPECT_NE(std::wstring::npos, page.find(L"<br>No records in database")) << platform::ToUtf8(page);
}

TEST_F(DigestRun, QueriesThatWriteOrFailProduceNoReport) {
    for (const char* sql : {"DELETE FROM Incidents", "SELECT * FROM NoSuchTable",
                            "INSERT INTO Incidents VALUES (1,2,3,4,5,6,7)"}) {
        // The report name is the same for each statement, so a file left by one of them would also
        // fail the checks of the next.
        Run(Definition(sql));
        EXPECT_FALSE(fs::exists(output / "Incidents.mht")) << sql;
        EXPECT_FALSE(fs::exists(output / "Incidents.html")) << sql;
    }
    // The database is opened again after the runs to see that neither the DELETE nor the INSERT
    // took effect: the two rows from SetUp must remain.
    sqlite3* handle = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(db.c_str(), &handle));
    int rows = 0;
    sqlite3_exec(
        handle, "SELECT count(*) FROM Incidents",
        [](void* out, int, char** v, char**) {
            *static_cast<int*>(out) = std::atoi(v[0]);
            // Zero tells SQLite to go on; another value would abort the query.
            return 0;
        },
        &rows, nullptr);
    sqlite3_close(handle);
    EXPECT_EQ(2, rows);
}

TEST_F(DigestRun, AMissingDatabaseIsNotCreatedAndEndsTheRun) {
    // SQLite creates a missing file when it opens a database in its default mode, so the run has
    // to avoid that for this test to pass.
    fs::remove(db);
    Run(platform::FromUtf8(testsupport::SourceDir() + "/install/reports/Incidents.xml"));
    EXPECT_FALSE(fs::exists(db));
    EXPECT_TRUE(fs::is_empty(output));
}

TEST(DigestToolProgram, HelpLinesAndExitCodeZero) {
    std::string out;
    // The quotes keep the shell from treating the question mark as a file name pattern.
    EXPECT_EQ(0, testsupport::RunCommand(testsupport::BinPath("DigestTool") + " '?'", &out));
    EXPECT_EQ("PARAM: all path to config file .xml\n? - help\n", out);
    EXPECT_EQ(0, testsupport::RunCommand(testsupport::BinPath("DigestTool"), &out));
    EXPECT_EQ(0, testsupport::RunCommand(testsupport::BinPath("DigestTool") + " /nonexistent.xml", &out));
}
