// Quarantine rows and body files on databases of the installed layout.
#include "statsstore/quarantine/tests/QuarantineDoubles.h"

#include "statsstore/quarantine/Base64.h"
#include "statsstore/tests/StatsStoreTestSupport.h"

#include "platform/base/Text.h"
#include "platform/base/Time.h"
#include "platform/file/File.h"
#include "testsupport/FileSizeLimit.h"

#include <cmath>
#include <filesystem>
#include <set>
#include <thread>

using namespace qtest;
using statstest::HrOf;

namespace {

// Sections and key=value lines, the text form that item listings return parsed. Tests that don't
// look at the description share it.
const wchar_t kDescription[] = L"[Infected]\r\nFileName=a.exe\r\n[Viruses]\r\na.exe=EICAR\r\n";

// Byte i is (i * 131 + 7) mod 256, so the bytes start 7, 138, 13. As 131 is odd, 256 consecutive
// bytes take every value once: Binary(4096) includes zeros, line breaks and bytes above 0x7F,
// while a failing run can still be repeated exactly.
std::string Binary(size_t size) {
    std::string bytes;
    for (size_t i = 0; i < size; ++i)
        bytes += char((i * 131 + 7) & 0xFF);
    return bytes;
}

// Looks for '/' alone, so a Windows path has to pass through ToLinuxPath first. Without a '/' the
// whole text comes back, because rfind then gives npos.
std::string Folder(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

class QuarantineStoreTest : public QuarantineFixture {};

// A new id is the largest id in the table plus one, not a counter that outlives its rows. With 1
// and 2 stored and 2 deleted, the largest is 1 and the next item is 2 again, so an id kept after
// its delete may later name another item.
TEST_F(QuarantineStoreTest, IdsFollowTheLargestAndAreReusedAfterItsDelete) {
    ULONG first = Store("one", kDescription);
    ULONG second = Store("two", kDescription);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, first + 1);
    // The array stays the caller's: it is destroyed here after the delete has used it.
    SAFEARRAY* ids = IdArray({std::to_wstring(second)});
    support.DeleteQuarantineItems(connection, ids);
    SafeArrayDestroy(ids);
    EXPECT_EQ(Store("three", kDescription), second);
}

TEST_F(QuarantineStoreTest, BodiesReadBackByteForByte) {
    // Sizes around the line break of the encoded file: 57 bytes make exactly one line of 76
    // characters, 58 start a second one, 1 needs padding and 4096 fill many lines. The last body
    // needs its explicit length, since a plain literal would end at the first zero byte.
    const std::vector<std::string> bodies = {Binary(1), Binary(57), Binary(58), Binary(4096),
                                             std::string("\0\0\xFF\r\n", 5)};
    std::vector<ULONG> ids;
    for (const std::string& body : bodies)
        ids.push_back(Store(body, kDescription));
    for (size_t i = 0; i < bodies.size(); ++i) {
        // Starts at the value the test rejects, so a read that leaves the flag alone fails too.
        bool isNull = true;
        EXPECT_EQ(ReadItem(std::to_wstring(ids[i]), &isNull), bodies[i]) << i;
        EXPECT_FALSE(isNull);
    }
}

TEST_F(QuarantineStoreTest, RowAndBodyFileHoldWhatWasStored) {
    std::string body = Binary(58);
    // The apostrophe, here and in the file name, would end a quoted SQL literal early if the texts
    // were pasted into the statement unescaped.
    std::wstring description = L"[Infected]\r\nFileName=It's.exe\r\n";
    ULONG id = Store(body, description, L"It's.exe");
    auto rows = Rows("SELECT ID, FileName, FileBody, AddInfo, typeof(Date), Date FROM Quarantine");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], std::to_string(id));
    EXPECT_EQ(rows[0][1], "It's.exe");
    EXPECT_EQ(rows[0][3], Utf8(description));
    // The date is a floating-point number of days with the time of day as its fraction; the purge
    // test's day arithmetic on this column relies on that.
    EXPECT_EQ(rows[0][4], "real");
    SYSTEMTIME now = {};
    GetLocalTime(&now);
    DATE today = 0;
    SystemTimeToVariantTime(&now, &today);
    // Dates are in local time. One hour of tolerance covers a slow run, yet a UTC value would miss
    // it on a machine whose zone is further than an hour from UTC.
    EXPECT_NEAR(std::stod(rows[0][5]), today, 1.0 / 24);
    // Whole seconds.
    double seconds = std::stod(rows[0][5]) * 86400.0;
    // A second is 1/86400 of a day, which binary fractions can't hold exactly, so the product is
    // compared with a small tolerance instead of for equality.
    EXPECT_NEAR(seconds, std::round(seconds), 1e-3);

    std::string path = rows[0][2];
    std::string file = std::filesystem::path(platform::ToLinuxPath(platform::FromUtf8(path))).filename();
    EXPECT_EQ(Folder(platform::ToLinuxPath(platform::FromUtf8(path))), Folder(databasePath) + "/BadObjects");
    // A brace, 36 characters of GUID text, a brace and ".tmp": 1 + 36 + 1 + 4 = 42. The closing
    // brace is therefore at index 37.
    ASSERT_EQ(file.size(), 42u);
    EXPECT_EQ(file.front(), '{');
    EXPECT_EQ(file.substr(37), "}.tmp");
    for (char c : file.substr(1, 36))
        EXPECT_TRUE(c == '-' || isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << file;
    std::string content = FileContent(platform::ToLinuxPath(platform::FromUtf8(path)));
    EXPECT_EQ(content, QuarantineBase64::Encode(body.data(), body.size()));
    // The first 57 of the 58 bytes give 76 characters, the line break adds 2 and the last byte
    // becomes two characters plus "==": 76 + 2 + 4 = 82. There is no line break after the last
    // line.
    EXPECT_EQ(content.size(), 82u);
    EXPECT_EQ(content.substr(76, 2), "\r\n");
    EXPECT_EQ(content.substr(80), "==");
}

TEST_F(QuarantineStoreTest, EmptyAndNullBodiesGiveEmptyFilesAndReadAsNull) {
    ULONG empty = Store("", kDescription);
    // Called directly because Store takes a std::string, which can't express a null body.
    support.StoreToQuarantine(connection, CComBSTR(L"n.exe"), nullptr, CComBSTR(kDescription), kProfile);
    // Worked out from the rule that a new id is the largest plus one; it holds because nothing
    // else is stored in between.
    ULONG null = empty + 1;
    for (ULONG id : {empty, null}) {
        std::string path = platform::ToLinuxPath(platform::FromUtf8(BodyPath(id)));
        EXPECT_TRUE(std::filesystem::exists(path)) << id;
        EXPECT_EQ(FileContent(path), "") << id;
        // Null is the answer for a body file that exists but is empty. A body file that has
        // disappeared is an error instead, as a later test checks.
        bool isNull = false;
        EXPECT_EQ(ReadItem(std::to_wstring(id), &isNull), "");
        EXPECT_TRUE(isNull) << id;
    }
}

TEST_F(QuarantineStoreTest, TheSettingIsReadUnderTheApplicationRoot) {
    // The part after '$' must not reach the settings lookup: for all three profiles the same root
    // key is read.
    for (const wchar_t* profile : {kProfile, L"SOFTWARE\\Norvane\\Kyrix for Exchange$Sales", kAppRoot}) {
        // Cleared on each pass so that comparing the whole list also proves that a store reads the
        // setting exactly once.
        settings->reads.clear();
        ULONG id = Store("x", kDescription, L"a.exe", profile);
        EXPECT_EQ(settings->reads, std::vector<std::wstring>{std::wstring(kAppRoot) + L"|Settings\\UIDB"});
        EXPECT_NE(BodyPath(id), "");
    }
}

// The database path as the settings give it: a Linux path or a Windows one with
// backslashes (the C: drive of the machine).
TEST_F(QuarantineStoreTest, BodyFilesGoBesideTheDatabaseForEitherPathForm) {
    for (const std::wstring& uidb :
         {std::wstring(L"C:\\Data\\Kyrix\\stats.db"),
          platform::FromUtf8(platform::EnsureMachineFolder("linux") + "/stats.db")}) {
        UseDatabase(uidb);
        ULONG id = Store("body", kDescription);
        std::string stored = BodyPath(id);
        // The stored path keeps the setting's one separator form.
        bool windowsForm = uidb.find(L'\\') != std::wstring::npos;
        // Looks for the separator of the other form: a path from a Windows setting may hold no
        // '/', one from a Linux setting no backslash. A mixed path would fail here.
        EXPECT_EQ(stored.find(windowsForm ? '/' : '\\'), std::string::npos) << stored;
        std::string path = platform::ToLinuxPath(platform::FromUtf8(stored));
        EXPECT_EQ(Folder(path), Folder(databasePath) + "/BadObjects") << Utf8(uidb);
        EXPECT_EQ(ReadItem(std::to_wstring(id)), "body") << Utf8(uidb);
    }
}

TEST_F(QuarantineStoreTest, TheBodyFolderComesWithTheFirstItemAndAgainAfterItWasRemoved) {
    std::string folder = Folder(databasePath) + "/BadObjects";
    // Makes the first pass start without the folder, whatever the setup left there.
    std::filesystem::remove_all(folder);
    for (const char* body : {"first", "second"}) {
        ULONG id = Store(body, kDescription);
        EXPECT_EQ(Folder(platform::ToLinuxPath(platform::FromUtf8(BodyPath(id)))), folder) << body;
        EXPECT_EQ(ReadItem(std::to_wstring(id)), body);
        // Exactly read, write and search for the owner (0700). Any right for the group or others
        // makes the masked value differ.
        EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);
        // Takes the folder away again, so the second pass shows that a store creates it anew and
        // doesn't rely on an earlier one having done so.
        std::filesystem::remove_all(folder);
    }
}

TEST_F(QuarantineStoreTest, AnUnwritableBodyStillStoresTheRow) {
    settings->values.clear(); // no database path: no body file
    ULONG id = Store("lost", kDescription);
    EXPECT_EQ(BodyPath(id), "");
    bool isNull = false;
    EXPECT_EQ(ReadItem(std::to_wstring(id), &isNull), "");
    EXPECT_TRUE(isNull);
    EXPECT_TRUE(BodyFiles().empty());
}

// The body file breaks off midway (here at the process's file size limit, far above
// what the database files reach): no part of it is left, and the row has no path.
TEST_F(QuarantineStoreTest, ABodyThatBreaksOffLeavesNoFileAndTheRowNoPath) {
    // Taken before the failing store, so the later comparison finds a leftover part by its name
    // and doesn't depend on the folder being empty.
    std::vector<std::string> before = BodyFiles();
    ULONG id = 0;
    HRESULT hr;
    {
        // The body is as long as the limit, and base64 turns every 3 bytes into 4 characters, so
        // the file would need about 1.4 million bytes and breaks off on the way. The inner block
        // ends the limit before the checks and the next store.
        testsupport::FileSizeLimit limit(1 << 20);
        // The lost body must not fail the call: the store still returns S_OK, and the empty path
        // in the row is what shows the loss.
        hr = HrOf([&] { id = Store(Binary(1 << 20), kDescription); });
    }
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(BodyPath(id), "");
    EXPECT_EQ(BodyFiles(), before);
    // The next body is whole again (and goes, so that the folder is left as found).
    ULONG next = Store("next", kDescription);
    EXPECT_EQ(ReadItem(std::to_wstring(next)), "next");
    std::filesystem::remove(platform::ToLinuxPath(platform::FromUtf8(BodyPath(next))));
}

TEST_F(QuarantineStoreTest, AFailedInsertLeavesNeitherRowNorBodyFile) {
    Store("kept", kDescription);
    // Makes the database refuse one file name and accept the rest, so the insert itself fails
    // while the stores before and after it go through the same code undisturbed.
    Exec("CREATE TRIGGER refuse BEFORE INSERT ON Quarantine WHEN NEW.FileName = 'bad.exe' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_TRUE(FAILED(HrOf([&] { Store("malware", kDescription, L"bad.exe"); })));
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM Quarantine")[0][0], "1");
    // The one file belongs to "kept". A body written for the refused row would have no row naming
    // it, so no delete or purge by row could ever find it.
    EXPECT_EQ(BodyFiles().size(), 1u);
    // The transaction is over: the next store works.
    EXPECT_EQ(Store("next", kDescription), 2u);
}

TEST_F(QuarantineStoreTest, StoresFromTwoConnectionsGetDistinctIds) {
    constexpr int kEach = 15;
    // One slot per thread: each thread writes only its own, so no lock is needed, and the results
    // are read after the joins.
    std::vector<HRESULT> results(2, S_OK);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            // Each thread has its own connection and support object, so the ids can't be kept
            // apart by a lock or counter inside a shared object; the stores have to be serialized
            // through the database.
            DBConnectionPtr own = statstest::Connect(databasePath);
            CQuarantineSupport other;
            for (int i = 0; i < kEach && SUCCEEDED(results[t]); ++i)
                results[t] = HrOf([&] {
                    other.StoreToQuarantine(own, CComBSTR(L"a.exe"), CComBSTR(L"xyz"), CComBSTR(kDescription),
                                            kProfile);
                });
            // Releases the connection while COM is still initialized on this thread. Left to the
            // end of the lambda, it would go after CoUninitialize.
            own.reset();
            CoUninitialize();
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(results[0], S_OK);
    EXPECT_EQ(results[1], S_OK);
    // Equal counts mean that no id was given twice, and 30 rows mean that no store was lost.
    EXPECT_EQ(Rows("SELECT COUNT(DISTINCT ID), COUNT(*) FROM Quarantine")[0],
              (std::vector<std::string>{std::to_string(2 * kEach), std::to_string(2 * kEach)}));
    EXPECT_EQ(BodyFiles().size(), size_t(2 * kEach));
}

class QuarantinePageTest : public QuarantineFixture {};

std::vector<std::wstring> IdsOf(const std::vector<Item>& items) {
    std::vector<std::wstring> ids;
    for (const Item& item : items)
        ids.push_back(item.id);
    return ids;
}

// The position is the number of rows to skip, and the next position is that plus the rows
// returned. A short page still gives a position, as 2 with count 2 returns one item and 3; the end
// shows as -1 on the following call, which returns nothing. A negative count means all remaining
// rows, while a negative position returns nothing.
TEST_F(QuarantinePageTest, PagesAdvanceAndEndWithMinusOne) {
    for (int i = 0; i < 3; ++i)
        Store("b", kDescription);
    struct Step {
        LONG position, count;
        std::vector<std::wstring> ids;
        LONG next;
    };
    const std::vector<Step> steps = {
        {0, 2, {L"1", L"2"}, 2},  {2, 2, {L"3"}, 3}, {3, 2, {}, -1}, {0, 0, {}, -1},
        {1, -1, {L"2", L"3"}, 3}, {-1, 5, {}, -1},   {7, 1, {}, -1},
    };
    for (const Step& s : steps) {
        // A value that no step expects, so an output left unset is noticed.
        LONG next = 12345;
        std::vector<Item> items = Items(s.position, s.count, &next);
        EXPECT_EQ(IdsOf(items), s.ids) << s.position << "/" << s.count;
        EXPECT_EQ(next, s.next) << s.position << "/" << s.count;
    }
}

TEST_F(QuarantinePageTest, PagesByKeyAreThePagesOfTheRowsAsTheyAreThen) {
    // Each page continues where the previous one ended; between pages another
    // connection changes the table. A page by key must be the page that skipping
    // the rows of the table as it is then gives.
    const struct {
        const char* name;
        const char* change; // after the first page
        bool own;           // through the pages' own connection
    } cases[] = {
        {"nothing changes", nullptr, false},
        {"an item before the position goes", "DELETE FROM Quarantine WHERE ID = 1", false},
        {"an item after the position goes", "DELETE FROM Quarantine WHERE ID = 4", false},
        {"an item comes in between", "INSERT INTO Quarantine VALUES (3, 'n', '', '', 41312)", false},
        {"the same connection removes one", "DELETE FROM Quarantine WHERE ID = 2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Exec("DELETE FROM Quarantine");
        // Leaves out 3 so that one case can insert it right behind the first page.
        for (ULONG id : {1, 2, 4, 5, 6, 7})
            Exec("INSERT INTO Quarantine VALUES (" + std::to_string(id) + ", 'n', '', '', 41312)");
        // Carried from page to page within one case and new for the next, since keys remembered
        // from the earlier table contents wouldn't fit the refilled one.
        CDBPageKeys keys;
        LONG position = 0;
        // Six or seven rows in pages of two end with -1 after at most five calls, so the bound of
        // six matters only when paging fails to end; the check after the loop then reports it.
        for (int page = 0; position >= 0 && page < 6; ++page) {
            // The first page returned 1 and 2 and gave position 2. If row 1 then goes, the table
            // is 2, 4, 5, 6, 7 and skipping two rows gives 5 and 6. Simply continuing behind the
            // remembered id 2 would give 4 and 5, so the keys must not be used blindly after a
            // change, whether it came from another connection or this one.
            if (page == 1 && c.change)
                (c.own ? connection : statstest::Connect(databasePath))->Execute(c.change);
            LONG keyed = 0, counted = 0;
            std::vector<std::wstring> byKey = IdsOf(Items(position, 2, &keyed, &keys));
            std::vector<std::wstring> bySkip = IdsOf(Items(position, 2, &counted));
            EXPECT_EQ(byKey, bySkip) << "page at " << position;
            EXPECT_EQ(keyed, counted) << "page at " << position;
            position = keyed;
        }
        EXPECT_EQ(position, -1);
    }
}

TEST_F(QuarantinePageTest, IdsAreOrderedAsTexts) {
    for (int i = 0; i < 10; ++i)
        Store("b", kDescription);
    LONG next = 0;
    std::vector<Item> items = Items(8, 2, &next);
    // Two orders are at work. The page is cut by numeric id, so skipping eight of ten rows leaves
    // 9 and 10; inside the page the items come in text order, where "10" precedes "9".
    EXPECT_EQ(IdsOf(items), (std::vector<std::wstring>{L"10", L"9"}));
    EXPECT_EQ(next, 10);
}

TEST_F(QuarantinePageTest, ItemsCarryTheParsedDescription) {
    Store("b", L"[Viruses]\r\na.exe=EICAR\r\n[Infected]\r\nFileName=a.exe\r\nSize=3\r\n");
    // Inserted by SQL to get a NULL description.
    Exec("INSERT INTO Quarantine VALUES (7, 'n.exe', '', NULL, 41312)");
    LONG next = 0;
    std::vector<Item> items = Items(0, 10, &next);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].id, L"1");
    ASSERT_EQ(items[0].description.size(), 2u);
    EXPECT_EQ(W(items[0].description[L"Infected"][L"FileName"].bstrVal), L"a.exe");
    // Values stay texts, even one that looks like a number.
    EXPECT_EQ(W(items[0].description[L"Infected"][L"Size"].bstrVal), L"3");
    EXPECT_EQ(W(items[0].description[L"Viruses"][L"a.exe"].bstrVal), L"EICAR");
    // A row without a description lists as an empty one.
    EXPECT_EQ(items[1].id, L"7");
    EXPECT_TRUE(items[1].description.empty());
}

class QuarantineDeleteTest : public QuarantineFixture {};

TEST_F(QuarantineDeleteTest, DeletesRowsAndBodyFiles) {
    for (int i = 0; i < 4; ++i)
        Store("b" + std::to_string(i), kDescription);
    for (bool asVariants : {false, true}) {
        // The first pass passes BSTR elements and includes 99, which has no row and must not stop
        // the delete of 1. The second passes the id as a VARIANT element.
        SAFEARRAY* ids =
            IdArray(asVariants ? std::vector<std::wstring>{L"3"} : std::vector<std::wstring>{L"1", L"99"},
                    asVariants);
        support.DeleteQuarantineItems(connection, ids);
        SafeArrayDestroy(ids);
    }
    EXPECT_EQ(Rows("SELECT ID FROM Quarantine ORDER BY ID"),
              (std::vector<std::vector<std::string>>{{"2"}, {"4"}}));
    EXPECT_EQ(BodyFiles().size(), 2u);
    // Bodies are numbered from 0 and ids from 1, so item 2 holds "b1".
    EXPECT_EQ(ReadItem(L"2"), "b1");
}

TEST_F(QuarantineDeleteTest, IdsThatAreNoNumbersDeleteNothing) {
    for (int i = 0; i < 3; ++i)
        Store("b", kDescription);
    // Rows 1 to 3 exist, so a lenient conversion would show: "2.0", "0x2" and " 2" could all be
    // taken for 2, and "1 OR 1=1" pasted into SQL would match every row. The last text is a number
    // but exceeds 32 bits.
    SAFEARRAY* ids = IdArray({L"1 OR 1=1", L"", L"-1", L"2.0", L"0x2", L" 2", L"99999999999"});
    support.DeleteQuarantineItems(connection, ids);
    SafeArrayDestroy(ids);
    support.DeleteQuarantineItems(connection, nullptr);
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM Quarantine")[0][0], "3");
    EXPECT_EQ(BodyFiles().size(), 3u);
    // A marker that is compared but not dereferenced. For a malformed or unknown id the call
    // succeeds and leaves the output as it was, so callers must initialize it to tell that nothing
    // was found.
    BSTR untouched = reinterpret_cast<BSTR>(0x1);
    support.GetQuarantineItem(connection, L"1 OR 1=1", &untouched);
    support.GetQuarantineItem(connection, L"42", &untouched);
    EXPECT_EQ(untouched, reinterpret_cast<BSTR>(0x1));
    support.GetAddInfo(connection, L"42", &untouched);
    EXPECT_EQ(untouched, reinterpret_cast<BSTR>(0x1));
}

TEST_F(QuarantineDeleteTest, AnItemWhoseBodyFileIsGoneFailsInsteadOfReadingEmpty) {
    ULONG kept = Store("kept", kDescription);
    ULONG gone = Store("gone", kDescription);
    // Asserted because the test means nothing unless the file existed and is now gone.
    ASSERT_TRUE(std::filesystem::remove(platform::ToLinuxPath(platform::FromUtf8(BodyPath(gone)))));
    BSTR body = nullptr;
    HRESULT hr = S_OK;
    try {
        support.GetQuarantineItem(connection, std::to_wstring(gone), &body);
    } catch (const HRXEx& e) {
        hr = e.GetHr();
    }
    // The row still names a body file, so its absence is reported as an error; a null body here
    // would look like an item stored empty.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), hr);
    EXPECT_EQ(nullptr, body);
    EXPECT_EQ(ReadItem(std::to_wstring(kept)), "kept");
}

TEST_F(QuarantineDeleteTest, PurgeByAge) {
    ULONG old = Store("old", kDescription);
    ULONG recent = Store("recent", kDescription);
    // Read before the purge, because the path is lost together with the row.
    std::string oldPath = platform::ToLinuxPath(platform::FromUtf8(BodyPath(old)));
    // One day past the limit of 30, while the other row keeps today's date.
    Exec("UPDATE Quarantine SET Date = Date - 31 WHERE ID = " + std::to_string(old));
    support.PurgeQuarantineItems(connection, 30);
    EXPECT_EQ(Rows("SELECT ID FROM Quarantine"),
              (std::vector<std::vector<std::string>>{{std::to_string(recent)}}));
    EXPECT_FALSE(std::filesystem::exists(oldPath));
    EXPECT_EQ(ReadItem(std::to_wstring(recent)), "recent");

    // A negative age puts the bound in the future.
    support.PurgeQuarantineItems(connection, -1);
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM Quarantine")[0][0], "0");
    EXPECT_TRUE(BodyFiles().empty());
}

TEST_F(QuarantineDeleteTest, PurgeWithZeroRemovesEverything) {
    for (int i = 0; i < 3; ++i)
        Store("b", kDescription);
    // With dates far in the future, a purge that merely compared them with the current time would
    // keep these rows. Zero has to mean no date condition at all.
    Exec("UPDATE Quarantine SET Date = Date + 1000");
    support.PurgeQuarantineItems(connection, 0);
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM Quarantine")[0][0], "0");
    EXPECT_TRUE(BodyFiles().empty());
}

// Rows whose FileBody names anything but a body file of this quarantine: the file
// is neither read nor deleted.
TEST_F(QuarantineDeleteTest, TamperedBodyPathsAreNeverReadOrDeleted) {
    std::string folder = Folder(databasePath);
    std::string badObjects = folder + "/BadObjects";
    std::filesystem::create_directories(badObjects + "/sub");
    // Valid encoded content, so a read that wrongly opened one of the files would return "secret"
    // instead of failing in the decoder and hiding the mistake.
    std::string encoded = QuarantineBase64::Encode("secret", 6);
    // Each path breaks the rule differently: outside the folder, a name without the GUID form, a
    // wrong extension, a subfolder, and a proper name in another folder.
    const std::vector<std::string> victims = {
        folder + "/secret.txt",
        badObjects + "/notes.tmp",
        badObjects + "/{12345678-1234-1234-1234-1234567890AB}.txt",
        badObjects + "/sub/{12345678-1234-1234-1234-1234567890AB}.tmp",
        platform::EnsureMachineFolder("elsewhere") + "/{12345678-1234-1234-1234-1234567890AB}.tmp",
    };
    std::vector<std::string> rowPaths = victims;
    // A path that climbs out of the folder after entering it.
    rowPaths.push_back(badObjects + "/../secret.txt");
    for (const std::string& victim : victims)
        WriteFileContent(victim, encoded);
    for (size_t i = 0; i < rowPaths.size(); ++i)
        Exec("INSERT INTO Quarantine VALUES (" + std::to_string(i + 1) + ", 'x', '" + rowPaths[i] +
             "', '', 41312)");

    for (size_t i = 0; i < rowPaths.size(); ++i) {
        bool isNull = false;
        // A refused path reads as null without an error, unlike an accepted path whose file is
        // missing.
        EXPECT_EQ(ReadItem(std::to_wstring(i + 1), &isNull), "") << rowPaths[i];
        EXPECT_TRUE(isNull);
    }
    // The first two rows go through the delete by id and the other four through the purge, so both
    // ways of removing files are covered. The rows must go even though their files stay.
    SAFEARRAY* ids = IdArray({L"1", L"2"});
    support.DeleteQuarantineItems(connection, ids);
    SafeArrayDestroy(ids);
    support.PurgeQuarantineItems(connection, 0);
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM Quarantine")[0][0], "0");
    // The climbing path has no entry of its own here: it resolves to the first victim, whose
    // content is checked.
    for (const std::string& victim : victims)
        EXPECT_EQ(FileContent(victim), encoded) << victim;
}

TEST_F(QuarantineDeleteTest, BodyPathCheck) {
    std::string badObjects = Folder(databasePath) + "/BadObjects/";
    struct Case {
        std::string path;
        bool ours;
    };
    // None of these files is created, so the answer depends on the path alone. The path is
    // resolved before it is judged: "//", "./" and "x/../" still lead into the folder, while "../"
    // leaves it. Hex digits may be of either case. The fifth name has the right 36 characters but
    // lacks the first dash, so length alone isn't enough.
    const std::vector<Case> cases = {
        {badObjects + "{12345678-ABCD-ef01-2345-67890ABCDEF0}.tmp", true},
        {Folder(databasePath) + "//BadObjects/./{12345678-ABCD-ef01-2345-67890ABCDEF0}.tmp", true},
        {badObjects + "{12345678-ABCD-ef01-2345-67890ABCDEF0}.tmp.tmp", false},
        {badObjects + "{12345678-ABCD-ef01-2345-67890ABCDEFG}.tmp", false},
        {badObjects + "{12345678ABCD-ef01-2345-67890ABCDEF01}.tmp", false},
        {badObjects + "x/../{12345678-ABCD-ef01-2345-67890ABCDEF0}.tmp", true},
        {badObjects + "../{12345678-ABCD-ef01-2345-67890ABCDEF0}.tmp", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CQuarantineSupport::IsBodyFilePath(connection, platform::FromUtf8(c.path)), c.ours)
            << c.path;
}

} // namespace
