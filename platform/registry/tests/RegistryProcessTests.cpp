// Many processes on one database: concurrent writers lose nothing, and a writer killed
// in the middle of a transaction leaves a sound database without its partial write.
#include "platform/registry/Registry.h"

#include "platform/base/Machine.h"
#include "platform/kernel/Sync.h"
#include "platform/registry/RegistryStore.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <set>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using platform::registry::Store;
using platform::registry::Transaction;

// Forks eight writers at one key, each storing 1000 values under names of its own plus a value
// they share, then checks exit statuses, the value count and the data of each private name. The
// count shows lost or doubled rows, and the read-back shows writes that landed under the wrong
// name or with the wrong data.
TEST(RegistryProcesses, ConcurrentWritersLoseNothing) {
    const int kProcesses = 8, kWrites = 1000;
    HKEY k;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Concurrent", &k));
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            // The child opens a handle of its own instead of using k from before the fork. It
            // leaves through _exit on both paths, so it does not go on into the rest of the test
            // or run the parent's exit handlers.
            HKEY mine;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Concurrent", 0, KEY_ALL_ACCESS, &mine))
                _exit(2);
            for (int i = 0; i < kWrites; ++i) {
                std::wstring name = L"p" + std::to_wstring(p) + L"_" + std::to_wstring(i);
                // Numbers do not overlap between processes because i stays below 100000: p = 3, i
                // = 7 gives 300007. The check at the end recomputes the same formula, so the two
                // must change together.
                DWORD v = (DWORD)(p * 100000 + i);
                failures +=
                    RegSetValueExW(mine, name.c_str(), 0, REG_DWORD, (const BYTE*)&v, 4) != ERROR_SUCCESS;
                // Every process also rewrites one shared value.
                failures +=
                    RegSetValueExW(mine, L"shared", 0, REG_DWORD, (const BYTE*)&v, 4) != ERROR_SUCCESS;
            }
            // An exit status keeps eight bits, so a raw count of 256 failures would arrive as 0
            // and pass. Any count is therefore reduced to 1.
            _exit(failures ? 1 : 0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    DWORD values = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              &values, nullptr, nullptr, nullptr, nullptr));
    // 8 * 1000 private names plus one: the shared value is rewritten 8000 times but stays a single
    // row, so 8001 are expected.
    EXPECT_EQ((DWORD)(kProcesses * kWrites + 1), values);
    int wrong = 0;
    for (int p = 0; p < kProcesses; ++p)
        for (int i = 0; i < kWrites; ++i) {
            std::wstring name = L"p" + std::to_wstring(p) + L"_" + std::to_wstring(i);
            // v starts at 0, which is also the right answer for p = 0, i = 0. For that name a
            // missing value shows through the return code alone.
            DWORD v = 0, cb = 4;
            if (RegQueryValueExW(k, name.c_str(), nullptr, nullptr, (LPBYTE)&v, &cb) ||
                v != (DWORD)(p * 100000 + i))
                ++wrong;
        }
    EXPECT_EQ(0, wrong);
    RegCloseKey(k);
}

// Runs change on another thread of this process and waits for it.
void InThread(const std::function<DWORD()>& change) {
    // Starts as a failure, so success can come only from change itself. The thread writes this
    // local by reference, and the join makes it readable here and keeps it alive long enough.
    DWORD rc = ERROR_GEN_FAILURE;
    std::thread([&] { rc = change(); }).join();
    // A failed ASSERT returns from this helper alone. The caller carries on to its own checks,
    // with the failure already recorded.
    ASSERT_EQ(ERROR_SUCCESS, rc);
}

// Runs change in a child process and waits for it.
void InChild(const std::function<DWORD()>& change) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The result is folded to 0 or 1 because an exit status holds only the low eight bits of a
    // code. The child ends here, so it does not return into the caller's loop and run the
    // remaining cases a second time.
    if (pid == 0)
        _exit(change() == ERROR_SUCCESS ? 0 : 1);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Opens the key afresh on each call, so a deleted key shows up as a failed open and a re-created
// one is found by its path. When the open fails *v is left as it was, which is why the caller
// clears it beforehand.
DWORD ReadDword(const wchar_t* key, const wchar_t* name, DWORD* v) {
    HKEY k;
    if (LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k))
        return rc;
    DWORD cb = sizeof *v;
    LSTATUS rc = RegQueryValueExW(k, name, nullptr, nullptr, (LPBYTE)v, &cb);
    RegCloseKey(k);
    return rc;
}

// Each case caches the value 1 in the reading thread, lets another process or thread commit a
// change, and expects the very next read to show it. There is no wait or retry between change and
// read, so an answer that lags even briefly fails.
TEST(RegistryProcesses, ReadsSeeWhatAnotherProcessOrThreadCommittedAtOnce) {
    const wchar_t* kKey = L"SOFTWARE\\Cached";
    const wchar_t* kChild = L"SOFTWARE\\Cached\\Child";
    auto setDword = [](const wchar_t* key, DWORD v) -> DWORD {
        HKEY k;
        // Creates the key when it is gone and opens it when it is there, so the same helper serves
        // the setup, the plain change and the re-creation after a delete.
        if (LSTATUS rc = RegCreateKeyW(HKEY_LOCAL_MACHINE, key, &k))
            return rc;
        LSTATUS rc = RegSetValueExW(k, L"v", 0, REG_DWORD, (const BYTE*)&v, sizeof v);
        RegCloseKey(k);
        return rc;
    };
    struct Case {
        const char* what;
        const wchar_t* key; // read before and after the change
        std::function<DWORD()> change;
        // Expected result of the read after the change. Where it is an error, value is 0, because
        // v is cleared before that read and has to stay so.
        DWORD rc;
        DWORD value;
    };
    // The parent case reads Child but deletes the key above it, so a cache that looks only for
    // changes recorded on the key it read would still answer 1. The last case ends with the same
    // path holding 3, so both the old 1 and a remembered "not found" are wrong there.
    const Case cases[] = {
        {"value set", kKey, [&] { return setDword(kKey, 2); }, ERROR_SUCCESS, 2},
        {"value deleted", kKey,
         [&] {
             HKEY k;
             RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &k);
             LSTATUS rc = RegDeleteValueW(k, L"v");
             RegCloseKey(k);
             return (DWORD)rc;
         },
         ERROR_FILE_NOT_FOUND, 0},
        {"key deleted", kKey, [&] { return (DWORD)SHDeleteKeyW(HKEY_LOCAL_MACHINE, kKey); },
         ERROR_FILE_NOT_FOUND, 0},
        {"parent deleted", kChild, [&] { return (DWORD)SHDeleteKeyW(HKEY_LOCAL_MACHINE, kKey); },
         ERROR_FILE_NOT_FOUND, 0},
        {"key deleted and created again", kKey,
         [&] {
             if (DWORD rc = SHDeleteKeyW(HKEY_LOCAL_MACHINE, kKey))
                 return rc;
             return setDword(kKey, 3);
         },
         ERROR_SUCCESS, 3},
    };
    for (auto run : {&InChild, &InThread})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) +
                         (run == &InChild ? " by another process" : " by another thread"));
            // The previous round deleted the whole tree, so this builds the key again, with its
            // parent for the Child case, and resets the value to 1.
            ASSERT_EQ(ERROR_SUCCESS, setDword(c.key, 1));
            DWORD v = 0;
            // Read twice: the second comes from this thread's cache.
            ASSERT_EQ(ERROR_SUCCESS, ReadDword(c.key, L"v", &v));
            ASSERT_EQ(ERROR_SUCCESS, ReadDword(c.key, L"v", &v));
            ASSERT_EQ(1u, v);
            run(c.change);
            // Clears the 1 from the earlier reads. Otherwise a failed read would leave it in place
            // and the comparison with 0 would fail for the wrong reason.
            v = 0;
            EXPECT_EQ(c.rc, ReadDword(c.key, L"v", &v));
            EXPECT_EQ(c.value, v);
            // Takes Child along with it. The result is ignored because the delete cases have
            // already removed the key.
            SHDeleteKeyW(HKEY_LOCAL_MACHINE, kKey);
        }
}

// What runs at exit after the thread's own storage went (exit handlers, static
// destructors), and threads that go on reading meanwhile, still reach sound keys and
// values; the sanitizers fail the reader when they do not.
TEST(RegistryProcesses, ReadsWhileTheProcessExitsReachSoundKeys) {
    HKEY k;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Exiting", &k));
    DWORD v = 5;
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, L"v", 0, REG_DWORD, (const BYTE*)&v, sizeof v));
    RegCloseKey(k);
    // The thread mode races its reads against the exit, and one run shows one interleaving, so it
    // is repeated. EXPECT lets the later modes run after a failure.
    for (const char* mode : {"handler", "thread", "thread", "thread"}) {
        std::string out;
        EXPECT_EQ(0, testsupport::RunCommand(std::string(STRATA_EXITING_READER) + " " + mode, &out))
            << mode << ": " << out;
    }
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Exiting");
}

// Readers on threads of their own never see a value go back, and each sees the last
// value once the writer's call returned.
TEST(RegistryProcesses, ThreadsReadingWhileAnotherWritesNeverGoBack) {
    // One writer counts from 1 to 200 while four readers query the same handle in a loop. A reader
    // stops on the last value or on its first wrong one, and the readers are joined before the
    // handle is closed.
    const DWORD kLast = 200;
    const int kReaders = 4;
    HKEY k;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Racing", &k));
    DWORD v = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, L"v", 0, REG_DWORD, (const BYTE*)&v, sizeof v));
    std::atomic<DWORD> written{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r)
        readers.emplace_back([&] {
            DWORD seen = 0;
            for (;;) {
                // The floor must be loaded before the query. Loaded afterwards it could overtake a
                // correct read: the query returns 5, the writer finishes 6, and 5 would then look
                // stale. A result above the floor is fine, since a value can be committed before
                // written is updated.
                DWORD floor = written.load(), got = 0, cb = sizeof got;
                if (RegQueryValueExW(k, L"v", nullptr, nullptr, (LPBYTE)&got, &cb) != ERROR_SUCCESS ||
                    got < seen || got < floor) {
                    ++wrong;
                    return;
                }
                // Raises this reader's own lower bound. It catches a step back between two reads
                // even when written has not moved yet.
                seen = got;
                if (got == kLast)
                    return;
            }
        });
    for (v = 1; v <= kLast; ++v) {
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, L"v", 0, REG_DWORD, (const BYTE*)&v, sizeof v));
        // Published only after the set call has returned, so the floor a reader loads is a value
        // whose write is complete.
        written = v;
    }
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(0, wrong.load());
    RegCloseKey(k);
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Racing");
}

// A child commits one batch, stops halfway through the second inside its transaction and is killed
// there. The parent then checks the file through SQLite directly and the contents through the
// registry calls.
TEST(RegistryProcesses, WriterKilledMidWriteLeavesSoundDatabase) {
    const int kBatch = 2000;
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Each side closes the pipe end it does not use. With the parent's write end closed too, a
        // child that dies early makes the parent's read return 0 and the ASSERT fail, instead of
        // blocking forever.
        close(ready[0]);
        Store& store = Store::Process();
        for (int batch = 0;; ++batch) {
            std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Killed\\Batch" + std::to_string(batch);
            store.Write([&](Transaction& txn) -> DWORD {
                if (DWORD rc = txn.CreateKey(key, nullptr))
                    return rc;
                for (int i = 0; i < kBatch; ++i) {
                    // Batch 0 runs through v0 to v1999 and its Write returns. Batch 1 stops at i =
                    // 1000, with v0 to v999 set and nothing committed.
                    if (batch == 1 && i == kBatch / 2) {
                        // The first batch is committed and this one half written: tell the
                        // parent and wait here, inside the transaction, for the kill.
                        char c = 1;
                        (void)!write(ready[1], &c, 1);
                        for (;;)
                            pause();
                    }
                    if (DWORD rc =
                            txn.SetValue(key, "v" + std::to_string(i), REG_BINARY, std::string(1024, 'x')))
                        return rc;
                }
                return (DWORD)ERROR_SUCCESS;
            });
        }
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    // SIGKILL cannot be caught, so no rollback or destructor runs in the child. What it left is
    // for the next user of the database to recover.
    kill(pid, SIGKILL);
    int status;
    // Waits until the process is really gone, because its file locks last until then and the
    // checks below need the database free.
    waitpid(pid, &status, 0);
    close(ready[0]);

    // The database checks sound, and every batch is whole or absent.
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(platform::MachinePath("registry.db").c_str(), &db,
                                         SQLITE_OPEN_READONLY, nullptr));
    sqlite3_stmt* s = nullptr;
    // The check yields a single row "ok" for a sound database and rows describing the damage
    // otherwise, so reading the first row is enough.
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(s));
    // The text belongs to the statement, so it has to be compared before the finalize below.
    EXPECT_STREQ("ok", (const char*)sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    sqlite3_close(db);

    HKEY k;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Killed", 0, KEY_ALL_ACCESS, &k));
    std::set<std::wstring> batches;
    for (DWORD i = 0;; ++i) {
        WCHAR name[64];
        // The call takes the buffer size in and writes the name's length back, so it is set again
        // on each round. Left at 6 after "Batch0", it would be too small for the next name and its
        // terminator.
        DWORD cch = 64;
        if (RegEnumKeyExW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr))
            break;
        batches.insert(name);
        HKEY b;
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(k, name, 0, KEY_READ, &b));
        DWORD values = 0;
        ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(b, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  &values, nullptr, nullptr, nullptr, nullptr));
        // Any batch that is present must have all 2000 values; 1000 would mean that part of the
        // interrupted transaction got through.
        EXPECT_EQ((DWORD)kBatch, values) << name;
        RegCloseKey(b);
    }
    EXPECT_EQ(1u, batches.count(L"Batch0"));
    // Even the key must be missing, since it was created in the same transaction as the values.
    EXPECT_EQ(0u, batches.count(L"Batch1"));
    // And the database takes writes again.
    DWORD v = 1;
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(k, L"after", 0, REG_DWORD, (const BYTE*)&v, 4));
    RegCloseKey(k);
}

} // namespace

namespace {

// Root stores a value, then a child that has switched to another user must be able to read it and
// must be refused on opening for write, creating and setting. The child reports through its exit
// status, because gtest failures recorded in it would not reach the parent.
TEST(RegistryProcesses, UserWhoCannotWriteTheFileReadsOnly) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to switch to another user";
    HKEY k;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Guarded", &k));
    DWORD v = 42;
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, L"v", 0, REG_DWORD, (const BYTE*)&v, 4));
    // Let the other user reach the database file (0640, owned by root, its group).
    ASSERT_EQ(0, chmod(platform::MachineRoot().c_str(), 0755));
    testsupport::ShareRegistryWithGroup(65534);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first: once setuid has given up root, setgid would no longer be
        // permitted.
        if (setgid(65534) || setuid(65534))
            _exit(100);
        // One bit per check, so the status tells which ones failed: 6 means that the open for
        // write (2) and the create (4) were not refused as expected. The setup codes 100 and 101
        // lie above the largest sum, 15.
        int failed = 0;
        HKEY r;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Guarded", 0, KEY_READ, &r) != ERROR_SUCCESS)
            _exit(101);
        DWORD got = 0, cb = 4;
        failed |=
            (RegQueryValueExW(r, L"v", nullptr, nullptr, (LPBYTE)&got, &cb) != ERROR_SUCCESS || got != 42)
            << 0;
        HKEY w;
        failed |=
            (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Guarded", 0, KEY_WRITE, &w) != ERROR_ACCESS_DENIED)
            << 1;
        failed |= (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Other", 0, nullptr, 0, KEY_READ, nullptr,
                                   &w, nullptr) != ERROR_ACCESS_DENIED)
                  << 2;
        // A predefined root needs no open, so here the refusal has to come from the set call
        // itself.
        failed |= (RegSetValueExW(HKEY_LOCAL_MACHINE, L"x", 0, REG_DWORD, (const BYTE*)&got, 4) !=
                   ERROR_ACCESS_DENIED)
                  << 3;
        _exit(failed);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    RegCloseKey(k);
}

// A database of the first layout, whose journal was numbered through SQLite's sequence
// table, its newest rows already pruned: its values stay, and changes go on being
// numbered after every number it handed out, so watchers and caches see them.
TEST(RegistryProcesses, ADatabaseOfTheFirstLayoutKeepsItsValuesAndNumbersOn) {
    // The CREATE TABLE statements below fail if the tables already exist, so the path has to lead
    // to a database that does not hold them yet.
    testsupport::TestMachine machine;
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(platform::MachinePath("registry.db").c_str(), &db));
    // Inserting row 500 and deleting it leaves the journal empty while SQLite's sequence table
    // still remembers 500. Numbering continued from the largest remaining row would start over at
    // 1. The value's bytes 07000000 are a little-endian DWORD, 7.
    const char* firstLayout =
        "PRAGMA journal_mode=WAL; BEGIN;"
        "CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER, name TEXT NOT NULL,"
        " uname TEXT NOT NULL, upath TEXT NOT NULL UNIQUE, mtime INTEGER NOT NULL DEFAULT 0);"
        "CREATE INDEX keys_by_parent ON keys(parent, uname);"
        "CREATE TABLE vals(id INTEGER PRIMARY KEY AUTOINCREMENT, key INTEGER NOT NULL, name TEXT NOT NULL,"
        " uname TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL);"
        "CREATE UNIQUE INDEX vals_by_name ON vals(key, uname);"
        "CREATE INDEX vals_by_key ON vals(key);"
        "CREATE TABLE journal(seq INTEGER PRIMARY KEY AUTOINCREMENT, upath TEXT NOT NULL, kind INTEGER NOT "
        "NULL);"
        "INSERT INTO keys(id, parent, name, uname, upath) VALUES"
        " (1, NULL, 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE'),"
        " (2, NULL, 'HKEY_CURRENT_USER', 'HKEY_CURRENT_USER', 'HKEY_CURRENT_USER'),"
        " (3, NULL, 'HKEY_USERS', 'HKEY_USERS', 'HKEY_USERS'),"
        " (4, 1, 'SOFTWARE', 'SOFTWARE', 'HKEY_LOCAL_MACHINE\\SOFTWARE'),"
        " (5, 4, 'Classes', 'CLASSES', 'HKEY_LOCAL_MACHINE\\SOFTWARE\\CLASSES'),"
        " (6, 4, 'Old', 'OLD', 'HKEY_LOCAL_MACHINE\\SOFTWARE\\OLD');"
        "INSERT INTO vals(key, name, uname, type, data) VALUES(6, 'Kept', 'KEPT', 4, x'07000000');"
        "INSERT INTO journal(seq, upath, kind) VALUES(500, 'HKEY_LOCAL_MACHINE\\SOFTWARE\\OLD', 2);"
        "DELETE FROM journal;"
        "PRAGMA user_version=1; COMMIT;";
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, firstLayout, nullptr, nullptr, nullptr)) << sqlite3_errmsg(db);
    // Closed before the first registry call, so the registry opens the finished file with no
    // connection of this test still on it.
    sqlite3_close(db);

    HKEY k;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Old", 0, KEY_ALL_ACCESS, &k));
    DWORD v = 0, cb = sizeof v;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(k, L"Kept", nullptr, nullptr, (LPBYTE)&v, &cb));
    EXPECT_EQ(7u, v);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Armed before the write, since a registration reports only changes made after it.
    ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(k, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE));
    v = 8;
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, L"Kept", 0, REG_DWORD, (const BYTE*)&v, sizeof v));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 20000));
    // The write just made must be numbered above 500, the highest number the old journal gave out
    // although no row shows it any more.
    EXPECT_GT(Store::Process().LastSeq(), 500);
    cb = sizeof v;
    // The same value was read as 7 before the write, so an answer of 7 here would mean that the
    // change did not reach the reader's cache.
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(k, L"Kept", nullptr, nullptr, (LPBYTE)&v, &cb));
    EXPECT_EQ(8u, v);
    CloseHandle(event);
    RegCloseKey(k);
}

} // namespace
