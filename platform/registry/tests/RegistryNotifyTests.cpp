// RegNotifyChangeKeyValue: key or subtree, name and value changes, one-shot arming,
// close, deleted and re-created keys, synchronous waits, changes by another process.
#include "platform/registry/Registry.h"

#include "platform/base/Machine.h"
#include "platform/kernel/KernelObject.h"
#include "platform/kernel/Sync.h"
#include "platform/kernel/Thread.h"
#include "platform/registry/RegistryStore.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <sqlite3.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const DWORD kBound = 20000; // a bound for waits that must succeed, not a timing goal
const DWORD kAll = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;

HKEY Create(HKEY parent, const wchar_t* path) {
    HKEY k = nullptr;
    EXPECT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(parent, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr));
    return k;
}

void SetDword(HKEY k, const wchar_t* name, DWORD v) {
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, name, 0, REG_DWORD, (const BYTE*)&v, sizeof v));
}

class RegistryNotify : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\NotifyTest");
        watched_ = Create(root_, L"Watched");
        HKEY child = Create(watched_, L"Child");
        RegCloseKey(child);
        sentinelKey_ = Create(root_, L"Sentinel");
        event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        sentinel_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    void TearDown() override {
        RegCloseKey(watched_);
        RegCloseKey(sentinelKey_);
        RegCloseKey(root_);
        SHDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\NotifyTest");
        CloseHandle(event_);
        CloseHandle(sentinel_);
    }
    // Whether the registration on event_ fired, once every change made so far has been
    // seen: a later change on the sentinel key must wake its own registration, and the
    // watcher reads the journal in order.
    bool Fired() {
        EXPECT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(sentinelKey_, FALSE, kAll, sentinel_, TRUE));
        SetDword(sentinelKey_, L"tick", ++ticks_);
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(sentinel_, kBound));
        return WaitForSingleObject(event_, 0) == WAIT_OBJECT_0;
    }
    HKEY root_ = nullptr, watched_ = nullptr, sentinelKey_ = nullptr;
    HANDLE event_ = nullptr, sentinel_ = nullptr;
    DWORD ticks_ = 0;
};

TEST_F(RegistryNotify, KeyOrSubtreeAndFilters) {
    struct Case {
        const char* what;
        BOOL subtree;
        DWORD filter;
        std::function<void(HKEY watched, HKEY root)> change;
        bool fires;
    };
    auto setOwn = [](HKEY w, HKEY) { SetDword(w, L"v", 1); };
    auto setChild = [](HKEY w, HKEY) {
        HKEY c = Create(w, L"Child");
        SetDword(c, L"v", 1);
        RegCloseKey(c);
    };
    auto newChild = [](HKEY w, HKEY) { RegCloseKey(Create(w, L"New")); };
    auto newGrandChild = [](HKEY w, HKEY) { RegCloseKey(Create(w, L"Child\\Grand")); };
    auto deleteChild = [](HKEY w, HKEY) { EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyW(w, L"Child")); };
    auto sibling = [](HKEY, HKEY r) {
        HKEY s = Create(r, L"WatchedToo"); // shares the name prefix, not the subtree
        SetDword(s, L"v", 1);
        RegCloseKey(s);
    };
    const Case cases[] = {
        {"own value, key only", FALSE, kAll, setOwn, true},
        {"own value, names only", FALSE, REG_NOTIFY_CHANGE_NAME, setOwn, false},
        {"own value, values only", FALSE, REG_NOTIFY_CHANGE_LAST_SET, setOwn, true},
        {"child value, key only", FALSE, kAll, setChild, false},
        {"child value, subtree", TRUE, kAll, setChild, true},
        {"new child, key only", FALSE, kAll, newChild, true},
        {"new child, values only", FALSE, REG_NOTIFY_CHANGE_LAST_SET, newChild, false},
        {"new grandchild, key only", FALSE, kAll, newGrandChild, false},
        {"new grandchild, subtree", TRUE, REG_NOTIFY_CHANGE_NAME, newGrandChild, true},
        {"deleted child, key only", FALSE, REG_NOTIFY_CHANGE_NAME, deleteChild, true},
        {"sibling key, subtree", TRUE, kAll, sibling, false},
        {"value set, attributes only", TRUE, REG_NOTIFY_CHANGE_ATTRIBUTES, setOwn, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HKEY k = Create(root_, L"Watched");
        HKEY child = Create(k, L"Child");
        RegCloseKey(child);
        ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(k, c.subtree, c.filter, event_, TRUE));
        c.change(k, root_);
        EXPECT_EQ(c.fires, Fired());
        RegCloseKey(k);
        RegDeleteTreeW(root_, L"Watched");
        RegDeleteTreeW(root_, L"WatchedToo");
        ResetEvent(event_);
    }
}

TEST_F(RegistryNotify, ValueDeletionIsAValueChange) {
    SetDword(watched_, L"gone", 1);
    ASSERT_EQ(ERROR_SUCCESS,
              RegNotifyChangeKeyValue(watched_, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event_, TRUE));
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueW(watched_, L"gone"));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event_, kBound));
}

TEST_F(RegistryNotify, OneShotUntilArmedAgain) {
    ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(watched_, FALSE, kAll, event_, TRUE));
    SetDword(watched_, L"a", 1);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event_, kBound));
    SetDword(watched_, L"a", 2); // not armed: no signal
    EXPECT_FALSE(Fired());
    ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(watched_, FALSE, kAll, event_, TRUE));
    EXPECT_FALSE(Fired()); // arming alone signals nothing, nor do earlier changes
    SetDword(watched_, L"a", 3);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event_, kBound));
}

TEST_F(RegistryNotify, ClosingTheKeyEndsTheRegistration) {
    HKEY k = Create(root_, L"Watched");
    ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(k, TRUE, kAll, event_, TRUE));
    RegCloseKey(k);
    SetDword(watched_, L"a", 1);
    EXPECT_FALSE(Fired());
}

TEST_F(RegistryNotify, DeletedAndRecreatedKeyKeepsItsWatcher) {
    ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(watched_, TRUE, kAll, event_, TRUE));
    ASSERT_EQ(ERROR_SUCCESS, SHDeleteKeyW(root_, L"Watched"));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event_, kBound)); // the delete fires
    // Armed again on the handle of the deleted key (as a watcher does after each signal).
    ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(watched_, TRUE, kAll, event_, TRUE));
    HKEY again = Create(root_, L"Watched");
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event_, kBound)); // the re-creation fires
    ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(watched_, TRUE, kAll, event_, TRUE));
    SetDword(again, L"later", 1);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event_, kBound)); // and later changes too
    RegCloseKey(again);
}

TEST_F(RegistryNotify, DeletingAnAncestorFiresAKeyOnlyWatcher) {
    HKEY child = Create(watched_, L"Child");
    ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(child, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event_, TRUE));
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeW(root_, L"Watched"));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event_, kBound));
    RegCloseKey(child);
}

TEST_F(RegistryNotify, SynchronousCallBlocksUntilAChange) {
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Keep changing until the waiter has returned: it may arm after any of them.
        for (DWORD i = 0; !done; ++i) {
            SetDword(watched_, L"sync", i);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    EXPECT_EQ(ERROR_SUCCESS,
              RegNotifyChangeKeyValue(watched_, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE));
    done = true;
    writer.join();
}

// A writer that dies after its commit and before it signals anybody.
int CommitAndDie(bool throughTheStore) {
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (throughTheStore) {
        platform::registry::Store::SetAfterCommitHook([] { _exit(0); });
        HKEY k = nullptr;
        DWORD v = 2;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\NotifyTest\\Watched", 0, KEY_ALL_ACCESS, &k) ||
            RegSetValueExW(k, L"Dying", 0, REG_DWORD, (const BYTE*)&v, sizeof v))
            _exit(2);
        _exit(3); // the hook ends the process before this
    }
    // A commit made straight into the database, as the store makes it, and no signal.
    sqlite3* db = nullptr;
    const char* sql =
        "BEGIN IMMEDIATE;"
        "INSERT INTO vals(key, name, uname, type, data) VALUES("
        "(SELECT id FROM keys WHERE upath='HKEY_LOCAL_MACHINE\\SOFTWARE\\NOTIFYTEST\\WATCHED'),"
        "'Dying', 'DYING', 4, x'02000000')"
        " ON CONFLICT(key, uname) DO UPDATE SET data=excluded.data;"
        "INSERT INTO journal(upath, kind) VALUES('HKEY_LOCAL_MACHINE\\SOFTWARE\\NOTIFYTEST\\WATCHED', 2);"
        "COMMIT;";
    if (sqlite3_open(platform::MachinePath("registry.db").c_str(), &db) != SQLITE_OK ||
        sqlite3_busy_timeout(db, 20000) != SQLITE_OK ||
        sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        _exit(2);
    _exit(0);
}

TEST_F(RegistryNotify, ACommitWhoseWriterDiedBeforeSignallingIsStillSeen) {
    for (bool throughTheStore : {false, true}) {
        SCOPED_TRACE(throughTheStore ? "writer died inside the store" : "commit without any signal");
        SetDword(watched_, L"Dying", 1);
        DWORD v = 0, cb = sizeof v;
        ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(watched_, L"Dying", nullptr, nullptr, (LPBYTE)&v, &cb));
        ASSERT_EQ(1u, v); // and cached
        ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(watched_, FALSE, kAll, event_, TRUE));
        pid_t writer = CommitAndDie(throughTheStore);
        ASSERT_GT(writer, 0);
        int status = 0;
        ASSERT_EQ(writer, waitpid(writer, &status, 0));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event_, kBound));
        cb = sizeof v;
        ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(watched_, L"Dying", nullptr, nullptr, (LPBYTE)&v, &cb));
        EXPECT_EQ(2u, v) << "the reader's cache kept the value from before the commit";
        // Writes go on, and so do notifications.
        ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(watched_, FALSE, kAll, event_, TRUE));
        SetDword(watched_, L"Dying", 3);
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event_, kBound));
    }
}

// A registration on an event is handed to the writers, which signal it themselves; the
// handle it keeps on the event goes once it has fired or its key is closed, however many
// registrations came and went before.
TEST_F(RegistryNotify, ARegistrationLetsGoOfItsEventOnceFiredOrClosed) {
    auto handles = [&] { return platform::KernelObjectHandleCount(event_); };
    auto until = [&](LONG count) {
        for (int i = 0; i < 2000 && handles() != count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return handles();
    };
    ASSERT_EQ(1, handles());
    HKEY k = Create(root_, L"Watched");
    ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(k, FALSE, kAll, event_, TRUE));
    EXPECT_EQ(2, handles()) << "held while armed";
    RegCloseKey(k);
    EXPECT_EQ(1, handles()) << "closing the key ends it";
    for (DWORD i = 0; i < 300; ++i) {
        ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(watched_, FALSE, kAll, event_, TRUE));
        SetDword(watched_, L"many", i);
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event_, kBound)) << i;
    }
    EXPECT_EQ(1, until(1));
    EXPECT_FALSE(Fired()) << "each fired once";
}

// The event of a registration is signalled even when the handle it was armed with is
// closed before the change (another handle on it still waits).
TEST_F(RegistryNotify, TheEventIsSignalledThoughTheHandleItWasArmedWithIsClosed) {
    HANDLE armedWith = CreateEventW(nullptr, FALSE, FALSE, nullptr), other = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), armedWith, GetCurrentProcess(), &other, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(watched_, FALSE, kAll, armedWith, TRUE));
    CloseHandle(armedWith);
    SetDword(watched_, L"closed", 1);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(other, kBound));
    CloseHandle(other);
}

// A process that armed a registration and ended leaves its index behind; an object made
// later in that index is not signalled by a change of the key.
TEST_F(RegistryNotify, ARegistrationOfAProcessThatEndedSignalsNothing) {
    HKEY exiting = Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Exiting");
    std::string out;
    ASSERT_EQ(0, testsupport::RunCommand(std::string(STRATA_EXITING_READER) + " arm", &out)) << out;
    int32_t index = std::stoi(out);
    // Its handles go once the table meets them; then the index is the next one free.
    EXPECT_EQ(0, platform::kernel::HandleCount(index));
    std::vector<HANDLE> events;
    HANDLE reused = nullptr;
    while (!reused && events.size() < 8192) {
        events.push_back(CreateEventW(nullptr, FALSE, FALSE, nullptr));
        ASSERT_NE(nullptr, events.back());
        if (platform::kernel::ReferenceKernelObject(events.back())->index() == index)
            reused = events.back();
    }
    ASSERT_NE(nullptr, reused);
    SetDword(exiting, L"v", 1);
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(reused, 0));
    for (HANDLE e : events)
        CloseHandle(e);
    RegCloseKey(exiting);
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Exiting");
}

TEST_F(RegistryNotify, ChangeByAnotherProcessWakesTheWatcher) {
    HKEY logging = Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Norvane\\Strata Suite\\Logging");
    SetDword(logging, L"DumpToLog", 0);
    ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(logging, FALSE, kAll, event_, TRUE));
    std::string out;
    ASSERT_EQ(0,
              testsupport::RunCommand(testsupport::BinPath("reg") +
                                          " add 'HKLM\\SOFTWARE\\Norvane\\Strata Suite\\Logging' /v DumpToLog"
                                          " /t REG_DWORD /d 4 /f",
                                      &out))
        << out;
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event_, kBound));
    DWORD v = 0, cb = sizeof v, type = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(logging, L"DumpToLog", nullptr, &type, (LPBYTE)&v, &cb));
    EXPECT_EQ((DWORD)REG_DWORD, type);
    EXPECT_EQ(4u, v);
    RegCloseKey(logging);
}

TEST_F(RegistryNotify, WatcherProcessWakesOnChangeFromThisOne) {
    // reg watch in another process; it prints "Watching" once armed.
    std::string cmd = testsupport::BinPath("reg") + " watch 'HKLM\\SOFTWARE\\NotifyTest\\Watched' /v Flag";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p);
    char line[512];
    ASSERT_NE(nullptr, fgets(line, sizeof line, p));
    EXPECT_EQ(std::string("Watching HKEY_LOCAL_MACHINE\\SOFTWARE\\NotifyTest\\Watched\n"), line);
    SetDword(watched_, L"Flag", 7);
    std::string rest;
    while (fgets(line, sizeof line, p))
        rest += line;
    EXPECT_EQ(0, pclose(p));
    EXPECT_NE(std::string::npos, rest.find("Flag    REG_DWORD    0x7")) << rest;
}

} // namespace
