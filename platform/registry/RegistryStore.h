// The registry database under the Reg* functions, the reg tool and the watcher.
//
// Key paths are full UTF-8 paths that start with a hive name ("HKEY_LOCAL_MACHINE",
// "HKEY_CURRENT_USER", "HKEY_USERS"), components separated by '\'. Value data is the
// stored bytes (UTF-16LE for the string types). Every function returns a Win32 code.
//
// Tables: keys (one row per key, the upper-cased full path unique), vals (one row per
// value, creation order = row id) and journal (seq, upper-cased key path, kind): every
// change writes its journal rows in its own transaction, which is what the change
// notifications of every process read.
#pragma once

#include "platform/base/WinTypes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace platform::registry {

// Journal kinds.
enum : int {
    kJournalName = 1,    // the key's list of subkeys changed
    kJournalLastSet = 2, // a value of the key was set or deleted
    kJournalDeleted = 3, // the key and its whole subtree were deleted
    kJournalCreated = 4, // the key was created
};

struct Value {
    std::string name;
    DWORD type = 0;
    std::string data;
};

struct KeyInfo {
    DWORD subKeys = 0;
    DWORD maxSubKeyLen = 0; // characters
    DWORD values = 0;
    DWORD maxValueNameLen = 0;
    int64_t lastWrite = 0; // FILETIME ticks
};

struct JournalRow {
    int64_t seq;
    std::string upath;
    int kind;
};

// Upper-cases a name or path the way names compare (locale-independent).
std::string UpperName(std::string_view text);
// Joins a key path and a relative subkey path, dropping empty components.
std::string JoinPath(std::string_view base, std::string_view relative);
// The parent's path ("" for a hive).
std::string ParentPath(std::string_view path);
// Canonical hive name for a root name (HKLM, HKEY_LOCAL_MACHINE, HKCR, ...); HKCR
// gives "HKEY_LOCAL_MACHINE\SOFTWARE\Classes". Empty when the name is no hive.
std::string HivePath(std::string_view rootName);

class Store;
struct Connection;

// A write transaction: every change of one call (or of one reg import) commits or
// rolls back as a whole.
class Transaction {
public:
    Transaction(Store& store, Connection& conn) : store_(store), conn_(conn) {}
    // Creates the key and its missing parents; created tells whether the key is new.
    DWORD CreateKey(const std::string& path, bool* created);
    // Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some).
    DWORD DeleteKey(const std::string& path);
    // Deletes the key with its subtree; keepKey empties it instead.
    DWORD DeleteTree(const std::string& path, bool keepKey);
    DWORD SetValue(const std::string& keyPath, const std::string& name, DWORD type, std::string_view data);
    DWORD DeleteValue(const std::string& keyPath, const std::string& name);
    bool KeyExists(const std::string& path);

private:
    friend class Store;
    int64_t KeyId(const std::string& upath);
    void Journal(const std::string& upath, int kind);
    void Touch(int64_t keyId);
    Store& store_;
    Connection& conn_;
    std::vector<std::pair<std::string, int>> journaled_;
    int64_t firstSeq_ = 0;
    int64_t lastSeq_ = 0;
};

// The store of one machine root. Every thread reads through a connection of its own
// from a pool, so readers never wait for one another or for a writer (WAL). Value reads
// and key lookups are served from a cache of each thread and, behind it, one of the
// process, both checked against a change counter that every process of the machine
// shares (registry.db-state): a commit makes it odd before the commit and even after it,
// and while it is odd neither cache is used. A thread's cache holds only what it read
// while the counter stood where it stands now.
// Writers hold a robust lock of the machine for their transaction; whoever next takes a
// lock left by a writer that died puts the counter right and signals the watchers.
class Store {
public:
    // The process's store for the current machine root (reopened after a fork or a
    // change of root).
    static Store& Process();
    // A store of its own (the watcher thread reads the journal on its own connection).
    static std::unique_ptr<Store> OpenPrivate();
    ~Store();

    // The database refuses writes (the Linux user may not write the file).
    bool ReadOnly() const { return readOnly_; }
    const std::string& File() const { return file_; }

    // Runs body in one write transaction, retried while the database is busy; commits
    // when body returns ERROR_SUCCESS, else rolls back and returns body's code.
    DWORD Write(const std::function<DWORD(Transaction&)>& body);

    bool KeyExists(const std::string& path);
    // Stored path of a key (stored letter case), for display.
    DWORD StoredPath(const std::string& path, std::string* stored);
    // ERROR_FILE_NOT_FOUND for a missing value, ERROR_KEY_DELETED for a missing key.
    DWORD GetValue(const std::string& keyPath, const std::string& name, Value* value);
    // The same with the key path and the name already upper-cased (UpperName);
    // without withName, value->name is left alone.
    DWORD GetValueUpper(const std::string& upath, const std::string& uname, Value* value,
                        bool withName = true);
    DWORD EnumSubKey(const std::string& keyPath, DWORD index, std::string* name, int64_t* lastWrite);
    DWORD EnumValue(const std::string& keyPath, DWORD index, Value* value);
    DWORD ListSubKeys(const std::string& keyPath, std::vector<std::string>* names);
    DWORD ListValues(const std::string& keyPath, std::vector<Value>* values);
    DWORD QueryInfo(const std::string& keyPath, KeyInfo* info, std::vector<Value>* values);
    // Highest journal sequence number written so far.
    int64_t LastSeq();
    // Journal rows after seq, in order (at most limit).
    std::vector<JournalRow> JournalAfter(int64_t seq, int limit);
    // The same up to the last announced commit, from shared memory when it still holds
    // them (a watcher woken by a commit signal).
    std::vector<JournalRow> RecentJournalAfter(int64_t seq, int limit);
    // Lowest sequence number still kept (0 for an empty journal).
    int64_t FirstSeq();

    // The word every commit moves and wakes (0 without the shared state).
    uint32_t CommitSignal() const;
    // Sleeps until the commit word differs from seen, or ms pass.
    void WaitForCommit(uint32_t seen, DWORD ms);
    // Puts right what a writer that died holding the write lock left (counter and
    // signal); nothing while a writer lives.
    void RecoverDeadWriter();
    // Moves the counter and signals for commits found in the journal that nobody announced.
    void AnnounceCommits();

    // Called after a commit and before its signal (tests: a writer that dies there).
    static void SetAfterCommitHook(void (*hook)());

    // Registrations whose event every writer signals itself, right after the commit
    // that concerns them, instead of the owner's watcher thread doing so once it has
    // woken and read the journal (one thread's wake less between a change and its
    // waiter). The owner holds a handle on the event until it frees the slot; its
    // watcher still reads every change and signals what no writer took.
    struct Armed {
        int slot = -1;
        uint32_t generation = 0;
    };
    // Publishes a registration (the key path upper-cased) for changes after armSeq, on
    // an event this process (of that start time) holds; false when there is no room or
    // no shared state.
    bool PublishArmed(const std::string& upath, bool subtree, DWORD filter, int32_t event,
                      uint64_t ownerStart, int64_t armSeq, Armed* armed);
    // The owner takes its registration back; false when a writer took it first.
    bool TakeArmed(const Armed& armed);
    // Whether the writer that took it is through with it; *lost when it did not signal
    // it (it died first, or the kernel facility found no handle of the owner on it).
    bool ArmedSettled(const Armed& armed, bool* lost);
    // The owner lets the slot go (taken back, or settled).
    void FreeArmed(const Armed& armed);

private:
    friend class Transaction;
    struct Shared;
    struct Cache;
    explicit Store(const std::string& file);
    DWORD Open();
    Connection* Acquire();
    void Release(Connection* conn);
    template <class F> DWORD WithConnection(F&& f);
    DWORD ReadValue(Connection& c, const std::string& upath, const std::string& uname, Value* value);
    int8_t ReadKeyExists(Connection& c, const std::string& upath);
    bool CacheUsable(uint64_t* changes);
    // Brings the process cache to `changes`; returns the last journal row it then
    // reflects, which a reader's value may be cached against only while it stays so.
    int64_t RefreshCache(Connection& c, uint64_t changes);
    void LockWriters();
    void UnlockWriters();

    std::string file_;
    bool readOnly_ = false;
    DWORD openError_ = 0;
    std::unique_ptr<Shared> shared_;
    std::unique_ptr<Cache> cache_;
};

} // namespace platform::registry
