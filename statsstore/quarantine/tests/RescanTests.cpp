// Rescanning quarantine items against a scripted engine proxy served through the
// component lookup.
#include "statsstore/quarantine/tests/QuarantineDoubles.h"

#include "statsstore/tests/StatsStoreTestSupport.h"

#include "Common/CFileLogger.h"
#include "Common/Settings/SettingsHelpers.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/registry/Registry.h"
#include "platform/base/Time.h"
#include "platform/file/File.h"

#include <filesystem>
#include <memory>

using namespace qtest;
using statstest::HrOf;

namespace {

// The Viruses entry is keyed by the file name, and its value EICAR is what a rescan result is
// compared with. The incident's sender, recipients and subject match the Macroses section.
const wchar_t kDescription[] = L"[Infected]\r\nFileName=doc.exe\r\n[MsgProps]\r\nPR_SUBJECT=Hi\r\n"
                               L"[Viruses]\r\ndoc.exe=EICAR\r\n[DateTime]\r\nDateTime=41312.5\r\n"
                               L"[Macroses]\r\nMessageRecipients=r@y.org\r\nMessageSender=s@x.org\r\n"
                               L"MessageSubject=Hi\r\n";

// The defaults describe a successful scan without viruses or cured data, so a case states only
// what differs.
EngineAnswer Answer(LONG flags, std::vector<std::pair<std::wstring, std::wstring>> viruses = {},
                    std::string cured = "", HRESULT hr = S_OK) {
    EngineAnswer a;
    a.flags = flags;
    a.viruses = std::move(viruses);
    a.cured = std::move(cured);
    a.hr = hr;
    return a;
}

class QuarantineRescanTest : public QuarantineFixture {
protected:
    // The holder destroys the id array even when the rescan throws.
    void Rescan(const std::vector<std::wstring>& ids) {
        std::unique_ptr<SAFEARRAY, decltype(&SafeArrayDestroy)> array(IdArray(ids), &SafeArrayDestroy);
        support.ScaningQuarantineItems(connection, array.get(), incidents);
    }
    // The rescan returns nothing and reports failure by throwing; HrOf turns that into a code the
    // tests can compare.
    HRESULT RescanHr(const std::vector<std::wstring>& ids) {
        return HrOf([&] { Rescan(ids); });
    }
    // Column 3 is the state and column 6 the virus name. The rows have no defined order, so the
    // tests look at their content only when there is a single one.
    std::vector<std::vector<std::string>> Incidents() {
        return Rows(
            "SELECT Sender, Recipients, Subject, State, DateTime, FileName, VirusName FROM Incidents");
    }
    // Body reference, description and date are read too, so comparing two results shows that a row
    // was left untouched and not merely that it still exists.
    std::vector<std::vector<std::string>> Quarantine() {
        return Rows("SELECT ID, FileName, FileBody, AddInfo, Date FROM Quarantine ORDER BY ID");
    }
    // The text is parsed into the map before it is freed; the map keeps its own strings.
    AddInfoMap Description(ULONG id) {
        BSTR text = nullptr;
        support.GetAddInfo(connection, std::to_wstring(id), &text);
        AddInfoMap map;
        CQuarantineSupport::ParseAddInfo(W(text), map);
        SysFreeString(text);
        return map;
    }
};

TEST_F(QuarantineRescanTest, TheEngineGetsTheBytesAndFileNameWithoutProperties) {
    // The explicit length of 7 keeps the bytes after the embedded null, which a plain C string
    // would lose.
    Store(std::string("MZ\0body", 7), kDescription);
    engine->answers = {Answer(rtArchive)};
    Rescan({L"1"});
    ASSERT_EQ(engine->calls.size(), 1u);
    EXPECT_EQ(engine->calls[0].body, std::string("MZ\0body", 7));
    EXPECT_EQ(engine->calls[0].fileName, L"doc.exe");
    EXPECT_TRUE(engine->calls[0].nullProperties);
}

TEST_F(QuarantineRescanTest, ResultsThatChangeNothingLeaveTheItem) {
    struct Case {
        const char* what;
        EngineAnswer answer;
    };
    // The first case reports EICAR, the name already stored for doc.exe. The last one carries the
    // clean flag together with a failed result: the failure wins, so the item is not treated as
    // clean, yet the rescan as a whole still succeeds.
    const std::vector<Case> cases = {
        {"same name", Answer(rtInfected, {{L"doc.exe", L"EICAR"}})},
        {"archive", Answer(rtArchive)},
        {"spam", Answer(rtSpam)},
        {"nothing", Answer(0)},
        {"scan error of the object", Answer(rtClean, {}, "", static_cast<HRESULT>(0x80000000u))},
    };
    // One item serves all the cases, since none of them may change it.
    Store("body", kDescription);
    auto before = Quarantine();
    for (const Case& c : cases) {
        engine->answers = {c.answer};
        EXPECT_EQ(RescanHr({L"1"}), S_OK) << c.what;
        EXPECT_EQ(Quarantine(), before) << c.what;
        EXPECT_TRUE(Incidents().empty()) << c.what;
    }
    // Without this count, an item that was never scanned would pass as unchanged.
    EXPECT_EQ(engine->calls.size(), cases.size());
}

TEST_F(QuarantineRescanTest, ANewNameReplacesTheItemAndRecordsAnIncident) {
    Store("body", kDescription);
    // Taken before the rescan, because row 1 and its path are gone afterwards.
    std::string oldBody = platform::ToLinuxPath(platform::FromUtf8(BodyPath(1)));
    // Infected and cured are both set, and two viruses are reported. The new name decides the
    // state, and the entry for doc.exe, Trojan.X, is the one recorded; Other does not reach the
    // incident.
    engine->answers = {Answer(rtInfected | rtCured, {{L"doc.exe", L"Trojan.X"}, {L"z", L"Other"}})};
    Rescan({L"1"});
    auto rows = Quarantine();
    ASSERT_EQ(rows.size(), 1u);
    // A replacement is a new row with a new id, not an update of row 1.
    EXPECT_EQ(rows[0][0], "2");
    EXPECT_EQ(rows[0][1], "doc.exe");
    EXPECT_FALSE(std::filesystem::exists(oldBody));
    EXPECT_EQ(BodyFiles().size(), 1u);
    EXPECT_EQ(ReadItem(L"2"), "body");
    AddInfoMap map = Description(2);
    EXPECT_EQ(W(map[L"Viruses"][L"doc.exe"].bstrVal), L"Trojan.X");
    // The replacement keeps the original date, subject and other entries; only the virus name
    // differs.
    EXPECT_EQ(W(map[L"DateTime"][L"DateTime"].bstrVal), L"41312.5");
    EXPECT_EQ(W(map[L"MsgProps"][L"PR_SUBJECT"].bstrVal), L"Hi");
    EXPECT_EQ(Incidents(), (std::vector<std::vector<std::string>>{{"s@x.org", "r@y.org", "Hi", "Name changed",
                                                                   "41312.5", "doc.exe", "Trojan.X"}}));
}

TEST_F(QuarantineRescanTest, CuredAndCleanItemsAreStoredAgain) {
    struct Case {
        const char* what;
        EngineAnswer answer;
        std::string body;
        const char* state;
    };
    // A cure that returns no data stores an empty body, not the original one. A clean item keeps
    // its original bytes.
    const std::vector<Case> cases = {
        {"cured", Answer(rtCured, {}, "cured bytes"), "cured bytes", "Cured"},
        {"cured without data", Answer(rtCured), "", "Cured"},
        {"clean", Answer(rtClean), "original", "Clean"},
    };
    for (const Case& c : cases) {
        // Each case gets its own database in its own folder, so ids start at 1 again and the body
        // files of earlier cases are not counted.
        UseDatabase(platform::FromUtf8(platform::EnsureMachineFolder(std::string("db-") + c.what) + "/s.db"));
        Store("original", kDescription);
        engine->answers = {c.answer};
        Rescan({L"1"});
        auto rows = Quarantine();
        ASSERT_EQ(rows.size(), 1u) << c.what;
        EXPECT_EQ(rows[0][0], "2") << c.what;
        EXPECT_EQ(ReadItem(L"2"), c.body) << c.what;
        AddInfoMap map = Description(2);
        // With no virus name to record, the state takes its place, both in the description and in
        // the incident's name column.
        EXPECT_EQ(Utf8(W(map[L"Viruses"][L"doc.exe"].bstrVal)), c.state) << c.what;
        EXPECT_EQ(W(map[L"Infected"][L"FileName"].bstrVal), L"doc.exe") << c.what;
        auto incidentRows = Incidents();
        ASSERT_EQ(incidentRows.size(), 1u) << c.what;
        EXPECT_EQ(incidentRows[0][3], c.state) << c.what;
        EXPECT_EQ(incidentRows[0][6], c.state) << c.what;
        EXPECT_EQ(BodyFiles().size(), 1u) << c.what;
    }
}

TEST_F(QuarantineRescanTest, EngineFailuresStopTheLoop) {
    struct Case {
        const char* what;
        HRESULT hr;
    };
    // Unlike the failed result that concerns a single object, these two end the loop and come back
    // to the caller unchanged.
    const std::vector<Case> cases = {
        {"fatal", static_cast<HRESULT>(0xFFFFFFFFu)},
        {"other", E_OUTOFMEMORY},
    };
    for (const Case& c : cases) {
        UseDatabase(
            platform::FromUtf8(platform::EnsureMachineFolder(std::string("fail-") + c.what) + "/s.db"));
        for (int i = 0; i < 3; ++i)
            Store("b", kDescription);
        // The database is new for each case, but the engine is shared and would carry its calls
        // over.
        engine->calls.clear();
        // The first item is found clean, the second fails, the third is never asked.
        engine->answers = {Answer(rtClean), Answer(rtClean, {}, "", c.hr), Answer(rtClean)};
        EXPECT_EQ(RescanHr({L"1", L"2", L"3"}), c.hr) << c.what;
        EXPECT_EQ(engine->calls.size(), 2u) << c.what;
        // Item 1 was replaced by 4 before the failure and stays replaced; items 2 and 3 are as
        // they were. The work done before a failure is not rolled back.
        EXPECT_EQ(Rows("SELECT ID FROM Quarantine ORDER BY ID"),
                  (std::vector<std::vector<std::string>>{{"2"}, {"3"}, {"4"}}))
            << c.what;
        EXPECT_EQ(Incidents().size(), 1u) << c.what;
    }
}

TEST_F(QuarantineRescanTest, AFailingReplacementKeepsTheOldItem) {
    Store("precious", kDescription);
    auto before = Quarantine();
    // Refuses only a row whose description contains =Clean, which is the replacement. The original
    // was stored before the trigger existed and says =EICAR.
    Exec("CREATE TRIGGER refuse BEFORE INSERT ON Quarantine WHEN NEW.AddInfo LIKE '%=Clean%' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    engine->answers = {Answer(rtClean)};
    EXPECT_TRUE(FAILED(RescanHr({L"1"})));
    // The old row and its body may go only once the new row is in. The single body file also shows
    // that the file written for the refused row was removed.
    EXPECT_EQ(Quarantine(), before);
    EXPECT_EQ(ReadItem(L"1"), "precious");
    EXPECT_EQ(BodyFiles().size(), 1u);
    EXPECT_TRUE(Incidents().empty());
}

TEST_F(QuarantineRescanTest, NoIdsOrUnknownIdsAskNothing) {
    Store("b", kDescription);
    support.ScaningQuarantineItems(connection, nullptr, incidents);
    Rescan({});
    // None of these matches a row. The last one must be taken as an id and not as part of the SQL:
    // item 1 exists, so a condition that became true would send it to the engine.
    Rescan({L"42", L"x", L"1 OR 1=1"});
    EXPECT_TRUE(engine->calls.empty());
    EXPECT_EQ(Quarantine().size(), 1u);
}

TEST_F(QuarantineRescanTest, NoEngineFailsTheRescan) {
    Store("b", kDescription);
    engineServed = false;
    // The lookup's own error reaches the caller, and the item survives.
    EXPECT_EQ(RescanHr({L"1"}), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(Quarantine().size(), 1u);
}

TEST_F(QuarantineRescanTest, ADescriptionWithoutVirusesGetsTheEntry) {
    // Here there is no Viruses section to update, so the rescan has to create it, again keyed by
    // the file name.
    Store("b", L"[Infected]\r\nFileName=doc.exe\r\n");
    engine->answers = {Answer(rtInfected, {{L"doc.exe", L"Worm.Y"}})};
    Rescan({L"1"});
    AddInfoMap map = Description(2);
    EXPECT_EQ(W(map[L"Viruses"][L"doc.exe"].bstrVal), L"Worm.Y");
    ASSERT_EQ(Incidents().size(), 1u);
    EXPECT_EQ(Incidents()[0][6], "Worm.Y");
}

// The size is in bytes. A key that cannot be created ends this helper early, before anything is
// written.
void SetLoggingValue(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Norvane\\Strata Suite\\Logging",
                                             0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
}

TEST_F(QuarantineRescanTest, TheLogShowsEveryScanAndItsResult) {
    std::string folder = platform::EnsureMachineFolder("rescan-logs") + "/";
    // Level and folder are put in the registry before Init, so the logger can find them when it
    // starts.
    DWORD level = 3;
    SetLoggingValue(L"DumpToLog", REG_DWORD, &level, sizeof level);
    std::wstring path = platform::FromUtf8(folder);
    // A REG_SZ size counts bytes and includes the terminating null, hence the added character.
    SetLoggingValue(L"DebugLogsPath", REG_SZ, path.c_str(), DWORD((path.size() + 1) * sizeof(wchar_t)));
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    logger.Init(L"QuarantineRescan.log");

    Store("b", kDescription);
    Store("b", kDescription);
    // One ordinary result and one failed object, which are logged in different words.
    engine->answers = {Answer(rtArchive), Answer(rtClean, {}, "", static_cast<HRESULT>(0x80000000u))};
    Rescan({L"1", L"2"});
    logger.Queue().Stop(); // writes what is queued

    std::string log = FileContent(folder + "QuarantineRescan.log");
    std::vector<std::string> expected = {"Rescanning...",
                                         "Rescanning result: " + Utf8(RegistrationTypeToString(rtArchive)),
                                         "Rescanning...", "Recanning result: "};
    // Each search starts where the last match ended, so the lines must come in this order and the
    // two Rescanning... entries need two separate places in the log.
    size_t at = 0;
    for (const std::string& line : expected) {
        size_t found = log.find(line, at);
        ASSERT_NE(std::string::npos, found) << line << "\n" << log;
        at = found + line.size();
    }
}

} // namespace
