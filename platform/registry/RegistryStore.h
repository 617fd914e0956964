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

// A write transaction: every change of one call (or of one reg import) commits or
// rolls back as a whole.
class Transaction {
public:
    explicit Transaction(Store& store) : store_(store) {}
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
    std::vector<std::pair<std::string, int>> journaled_;
    int64_t lastSeq_ = 0;
};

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
    DWORD EnumSubKey(const std::string& keyPath, DWORD index, std::string* name, int64_t* lastWrite);
    DWORD EnumValue(const std::string& keyPath, DWORD index, Value* value);
    DWORD ListSubKeys(const std::string& keyPath, std::vector<std::string>* names);
    DWORD ListValues(const std::string& keyPath, std::vector<Value>* values);
    DWORD QueryInfo(const std::string& keyPath, KeyInfo* info, std::vector<Value>* values);
    // Path of the file written after every commit that changed something; watchers
    // wait for writes to it (inotify).
    std::string WakeFile() const { return file_ + "-wake"; }
    // Highest journal sequence number written so far.
    int64_t LastSeq();
    // Journal rows after seq, in order (at most limit).
    std::vector<JournalRow> JournalAfter(int64_t seq, int limit);
    // Lowest sequence number still kept (0 for an empty journal).
    int64_t FirstSeq();

private:
    friend class Transaction;
    explicit Store(const std::string& file);
    DWORD Open();
    sqlite3_stmt* Prepare(const char* sql);
    int64_t KeyIdLocked(const std::string& upath);
    void Wake();

    std::string file_;
    sqlite3* db_ = nullptr;
    bool readOnly_ = false;
    DWORD openError_ = 0;
    int wakeFd_ = -1;
    std::vector<std::pair<const char*, sqlite3_stmt*>> statements_;
    struct Lock;
    std::unique_ptr<Lock> lock_;
};

} // namespace platform::registry
