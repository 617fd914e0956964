// The database connection layer of the statistics store: one open SQLite database
// (CDBConnection) with its busy wait, SQL text run as it stands (Execute), compiled
// statements stepped row by row (CDBStatement), and the one rule for failures:
// every SQLite result code c other than 0 is thrown as HRXEx 0x80040000 + c
// (DBUtils::ThrowOnError). Nothing here logs or retries.
//
// What a caller may rely on:
// - The path is a Windows path as the settings hold it ("C:\..." maps to the machine's
//   drive folder); the engine creates a missing file, and a file that is no database
//   fails the open with 0x80040001, as any other open failure does.
// - A lock held by another connection is waited for in steps of the busy sleep, at
//   most busy-limit times; then the statement fails with 0x80040005. The limit is a
//   parameter: the store passes a bounded one (tens of seconds), not an hour.
// - A statement stepped again after it reported its last row is refused with the
//   misuse code 21 (0x80040015) and ended; the engine itself would start it over.
// - Column texts of floating-point values read back with 17 significant digits and
//   "." whatever the locale, so a number written as text reads back as written.
// - The file is created for its owner only (0600) when it is missing, and kept in
//   write-ahead-log mode with synchronous NORMAL: a commit is an append to the log,
//   readers do not wait for writers. A file that cannot switch (read-only, held by
//   another connection at that moment) stays in its journal mode.
// - ExecuteKept compiles a fixed statement once per connection and binds its values,
//   so that the statements every call runs are not parsed again.
// - Handles and statements are used by one thread at a time; their reference counts
//   are atomic all the same.
#pragma once

#include "Common/HRX.h"

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// HRESULT of a SQLite result code.
#define DB_E_FROM_SQLITE(code) static_cast<HRESULT>(0x80040000u + static_cast<unsigned>(code))

class CDBConnectionParams {
public:
    static constexpr int kDefaultBusyLimit = 36000;
    static constexpr int kDefaultBusySleep = 100;

    explicit CDBConnectionParams(const wchar_t* path, int busyLimit = kDefaultBusyLimit,
                                 int busySleep = kDefaultBusySleep);

    // The path as the engine receives it (UTF-8, a Linux path).
    const std::string& Path() const { return m_path; }
    int BusyLimit() const { return m_busyLimit; }
    int BusySleep() const { return m_busySleep; }

private:
    std::string m_path;
    int m_busyLimit;
    int m_busySleep;
};

// The engine's database handle; closed when the last reference goes.
class CDBHandle {
public:
    explicit CDBHandle(sqlite3* db) : m_db(db) {}
    ~CDBHandle();
    CDBHandle(const CDBHandle&) = delete;
    CDBHandle& operator=(const CDBHandle&) = delete;
    sqlite3* Get() const { return m_db; }

private:
    sqlite3* m_db;
};
typedef std::shared_ptr<CDBHandle> DBHandlePtr;

// Marks the state of a database: it differs once anybody changed the file.
struct DBChangeMark {
    long long others = -1; // PRAGMA data_version: commits of other connections
    long long own = -1;    // rows this connection changed
    bool operator==(const DBChangeMark& o) const { return others == o.others && own == o.own; }
    bool operator!=(const DBChangeMark& o) const { return !(*this == o); }
};

class CDBConnection {
public:
    // Opens the database; throws HRXEx, and then no connection exists.
    explicit CDBConnection(const CDBConnectionParams& params);
    ~CDBConnection();
    CDBConnection(const CDBConnection&) = delete;
    CDBConnection& operator=(const CDBConnection&) = delete;

    // Runs every statement of the text, unchanged.
    void Execute(const char* sql);
    // The text converted to UTF-8 first.
    void Execute(const wchar_t* sql);
    // Runs the one statement of a fixed text, compiled at its first use and kept;
    // the values bind to its parameters in order as text (no value: NULL).
    void ExecuteKept(const std::string& sql, const std::vector<std::optional<std::string>>& values = {});
    void ExecuteKept(const std::string& sql, std::span<const std::optional<std::string>> values);
    // The first column of the first row of a kept statement (no value for none or NULL).
    std::optional<std::string> QueryKept(const std::string& sql,
                                         const std::vector<std::optional<std::string>>& values = {});
    DBChangeMark ChangeMark();
    DBHandlePtr GetHandle() const { return m_handle; }
    const CDBConnectionParams& Params() const { return m_params; }

    // The engine's busy callback; the count starts at 1.
    static int BusyHandler(void* connection, const char* table, int count);

private:
    // The kept statement of the text, reset, with the values bound.
    sqlite3_stmt* Kept(const std::string& sql, std::span<const std::optional<std::string>> values);

    CDBConnectionParams m_params;
    DBHandlePtr m_handle;
    std::map<std::string, sqlite3_stmt*> m_kept;
};

// What one step yields.
struct DBStepResult {
    int status = 0; // SQLITE_ROW 100 or SQLITE_DONE 101
    int columnCount = 0;
    // One text per column; no value stands for SQL NULL. Empty when no row.
    std::vector<std::optional<std::string>> values;
    // The column names, then their declared types ("" when the column has none).
    std::vector<std::string> names;

    bool HasRow() const { return status == 100; }
    // The text of a column, null for SQL NULL or a column beyond the row.
    const char* Text(int column) const;
};

class CDBStatement {
public:
    CDBStatement() = default;
    // Finalizes a statement still held, ignoring its result.
    ~CDBStatement();
    CDBStatement(const CDBStatement&) = delete;
    CDBStatement& operator=(const CDBStatement&) = delete;

    // Compiles the first statement of the text; the rest is ignored.
    void Compile(const DBHandlePtr& handle, const char* sql);
    // E_UNEXPECTED on an empty holder.
    DBStepResult Step();
    // Ends the statement and throws its error, if any.
    void Finalize();
    bool IsEmpty() const { return m_stmt == nullptr; }

private:
    DBHandlePtr m_handle;
    sqlite3_stmt* m_stmt = nullptr;
    bool m_done = false;
};

namespace DBUtils {

// Code 0: nothing. Otherwise throws HRXEx(0x80040000 + code). The message (owned by
// the engine's allocator, may be null) is freed in every case and set to null.
void ThrowOnError(char*& message, int code);
// The same for a code without a message.
void ThrowOnError(int code);

} // namespace DBUtils
