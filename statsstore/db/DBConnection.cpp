/*
 * Wraps SQLite connections and statements. SQL runs in three ways: Execute for plain text,
 * ExecuteKept and QueryKept for statements compiled once per connection and found again by their
 * text, and CDBStatement for reading rows step by step. The engine handle is shared through
 * CDBHandle, which closes the database when its last holder goes. Engine errors pass through
 * DBUtils::ThrowOnError, which turns them into HRXEx.
 */
#include "statsstore/db/DBConnection.h"

#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/base/Time.h"
#include "platform/file/File.h"

#include <sqlite3.h>

#include <charconv>
#include <cstdlib>

namespace {

constexpr int kMisuse = SQLITE_MISUSE;

// Locale-independent: the shortest text that "%.17g" gives in the C locale.
std::string RealText(double value) {
    // Ample for 17 significant digits with sign, point and exponent, so the conversion cannot run
    // out of room. 0.5 gives "0.5" and 0.1 gives "0.10000000000000001"; 17 digits are enough to
    // read the same double back.
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 17);
    return std::string(buffer, result.ptr);
}

} // namespace

CDBConnectionParams::CDBConnectionParams(const wchar_t* path, int busyLimit, int busySleep)
    : m_path(platform::ToLinuxPath(path ? path : L"")), m_busyLimit(busyLimit), m_busySleep(busySleep) {}

// The engine refuses to close while statements are unfinalised, so they must be gone before the
// last holder releases the handle.
CDBHandle::~CDBHandle() {
    if (m_db)
        sqlite3_close(m_db);
}

// An empty path creates no file here; SQLite then opens a private temporary database.
CDBConnection::CDBConnection(const CDBConnectionParams& params) : m_params(params) {
    // The engine would create a missing file readable by all; it holds mail data.
    if (!m_params.Path().empty())
        platform::CreatePrivateFile(m_params.Path());
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(m_params.Path().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // SQLite may hand out a handle even when opening fails, and it must be closed all the same.
    if (rc != SQLITE_OK || !db) {
        if (db)
            sqlite3_close(db);
        DBUtils::ThrowOnError(SQLITE_ERROR);
    }
    // From here the handle owns db, so a throw further down closes it.
    m_handle = std::make_shared<CDBHandle>(db);
    // The engine counts its calls from 0 and BusyHandler from 1, hence n + 1. It keeps the raw
    // this pointer, so the object must stay at its address.
    sqlite3_busy_handler(
        db, [](void* self, int n) { return CDBConnection::BusyHandler(self, "", n + 1); }, this);
    char* message = nullptr;
    // In log mode NORMAL syncs at checkpoints rather than at each commit: a power cut may undo the
    // latest commits but does not damage the file.
    rc = sqlite3_exec(db, "PRAGMA synchronous = NORMAL;", nullptr, nullptr, &message);
    // The first statement is where the engine finds that the file is no database.
    if (rc == SQLITE_NOTADB)
        rc = SQLITE_ERROR;
    if (rc != SQLITE_OK) {
        m_handle.reset();
        DBUtils::ThrowOnError(message, rc);
    }
    sqlite3_free(message);
    // Commits append to the log instead of syncing a journal each; the switch needs
    // the file to itself, so it is tried without waiting and left for later when busy.
    sqlite3_busy_handler(db, nullptr, nullptr);
    // The result is ignored on purpose: if the switch fails, the connection works on in the file's
    // present journal mode.
    sqlite3_exec(db, "PRAGMA journal_mode = WAL;", nullptr, nullptr, nullptr);
    sqlite3_busy_handler(
        db, [](void* self, int n) { return CDBConnection::BusyHandler(self, "", n + 1); }, this);
}

// The body runs before the members are destroyed, so the statements are finalised while m_handle
// still holds the database open.
CDBConnection::~CDBConnection() {
    for (auto& [sql, stmt] : m_kept)
        sqlite3_finalize(stmt);
}

sqlite3_stmt* CDBConnection::Kept(const std::string& sql,
                                  std::span<const std::optional<std::string>> values) {
    // A reference to the map slot: a new text creates a null entry, which the prepare call below
    // fills in place.
    sqlite3_stmt*& stmt = m_kept[sql];
    if (!stmt) {
        int rc = sqlite3_prepare_v3(m_handle->Get(), sql.c_str(), int(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &stmt, nullptr);
        if (rc != SQLITE_OK || !stmt) {
            if (stmt)
                sqlite3_finalize(stmt);
            // Removes the null entry so that the next call compiles again. The reference stmt is
            // dead after this line.
            m_kept.erase(sql);
            DBUtils::ThrowOnError(rc != SQLITE_OK ? rc : SQLITE_ERROR);
        }
    }
    // SQLite rejects binding to a statement that is still being stepped. Clearing makes parameters
    // without a value NULL instead of leaving those of the previous call.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    for (size_t i = 0; i < values.size(); ++i) {
        // Parameters are numbered from 1, so values[0] goes to the first. SQLITE_STATIC makes the
        // engine use the caller's text without copying it; the values must live until the bindings
        // are cleared.
        int rc = values[i] ? sqlite3_bind_text(stmt, int(i + 1), values[i]->data(), int(values[i]->size()),
                                               SQLITE_STATIC)
                           : sqlite3_bind_null(stmt, int(i + 1));
        DBUtils::ThrowOnError(rc);
    }
    return stmt;
}

void CDBConnection::ExecuteKept(const std::string& sql,
                                const std::vector<std::optional<std::string>>& values) {
    ExecuteKept(sql, std::span<const std::optional<std::string>>(values));
}

void CDBConnection::ExecuteKept(const std::string& sql, std::span<const std::optional<std::string>> values) {
    DBHandlePtr handle = m_handle;
    sqlite3_stmt* stmt = Kept(sql, values);
    int rc = sqlite3_step(stmt);
    // Rows are stepped over unread, so a statement that returns some still runs to its end.
    while (rc == SQLITE_ROW)
        rc = sqlite3_step(stmt);
    // The reset reports the statement's own error; the bound texts are the caller's.
    int reset = sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (rc != SQLITE_DONE)
        DBUtils::ThrowOnError(reset != SQLITE_OK ? reset : rc);
}

// Returns the first column of the first row. No row and a NULL value both give an empty optional,
// so callers cannot tell them apart.
std::optional<std::string> CDBConnection::QueryKept(const std::string& sql,
                                                    const std::vector<std::optional<std::string>>& values) {
    DBHandlePtr handle = m_handle;
    sqlite3_stmt* stmt = Kept(sql, values);
    int rc = sqlite3_step(stmt);
    std::optional<std::string> result;
    if (rc == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
        // The text is fetched before its byte count, as the conversion may change the length, and
        // copied before the reset, which invalidates the pointer.
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        result = std::string(reinterpret_cast<const char*>(text), size_t(sqlite3_column_bytes(stmt, 0)));
    }
    int reset = sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        DBUtils::ThrowOnError(reset != SQLITE_OK ? reset : rc);
    return result;
}

// data_version changes when another connection commits, and the total counts rows changed through
// this one; together they cover both sources. Marks can be compared only when taken from the same
// connection.
DBChangeMark CDBConnection::ChangeMark() {
    DBChangeMark mark;
    std::optional<std::string> version = QueryKept("PRAGMA data_version;");
    mark.others = version ? std::atoll(version->c_str()) : -1;
    mark.own = sqlite3_total_changes64(m_handle->Get());
    return mark;
}

// Sleeps, then says whether to try again. With a limit of 3, calls 1 and 2 return 1 and call 3
// returns 0, so the engine reports busy after three sleeps.
int CDBConnection::BusyHandler(void* connection, const char*, int count) {
    auto* self = static_cast<CDBConnection*>(connection);
    Sleep(static_cast<DWORD>(self->m_params.BusySleep()));
    return count < self->m_params.BusyLimit() ? 1 : 0;
}

void CDBConnection::Execute(const char* sql) {
    DBHandlePtr handle = m_handle;
    char* message = nullptr;
    int rc = sqlite3_exec(handle->Get(), sql, nullptr, nullptr, &message);
    // Called on success too: it frees the message if there is one and returns quietly for code 0.
    DBUtils::ThrowOnError(message, rc);
}

void CDBConnection::Execute(const wchar_t* sql) {
    std::string text = platform::ToUtf8(sql ? sql : L"");
    Execute(text.c_str());
}

// Null stands for an SQL NULL, a column out of range and the final result without a row. The
// pointer lives as long as this result is unchanged.
const char* DBStepResult::Text(int column) const {
    if (column < 0 || static_cast<size_t>(column) >= values.size() || !values[column])
        return nullptr;
    return values[column]->c_str();
}

CDBStatement::~CDBStatement() {
    if (m_stmt)
        sqlite3_finalize(m_stmt);
}

void CDBStatement::Compile(const DBHandlePtr& handle, const char* sql) {
    if (m_stmt) {
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
    }
    m_done = false;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(handle->Get(), sql ? sql : "", -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        if (stmt)
            sqlite3_finalize(stmt);
        DBUtils::ThrowOnError(rc);
    }
    // An empty text compiles to no statement: the engine's general error.
    if (!stmt)
        DBUtils::ThrowOnError(SQLITE_ERROR);
    // The members are set only once compiling succeeded, and the old handle is released after its
    // statement was finalised above.
    m_handle = handle;
    m_stmt = stmt;
}

DBStepResult CDBStatement::Step() {
    if (!m_stmt)
        throw HRXEx(E_UNEXPECTED);
    // Stepping past the end is reported as misuse; the statement is gone afterwards, so a further
    // call gives E_UNEXPECTED.
    if (m_done) {
        // The engine would reset the statement and run it again.
        Finalize();
        DBUtils::ThrowOnError(kMisuse);
    }
    int rc = sqlite3_step(m_stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        // sqlite3_finalize repeats the error of the failed step, so Finalize normally throws it
        // already; the next line covers the case where it does not.
        Finalize();
        DBUtils::ThrowOnError(rc);
    }
    DBStepResult result;
    result.status = rc;
    int n = sqlite3_column_count(m_stmt);
    result.columnCount = n;
    // Names come first, declared types after them: columns a and b give [a, b, type of a, type of
    // b], so the type of column i is at columnCount + i. An expression has no declared type and
    // gets an empty string.
    result.names.reserve(2 * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(m_stmt, i);
        result.names.emplace_back(name ? name : "");
    }
    for (int i = 0; i < n; ++i) {
        const char* type = sqlite3_column_decltype(m_stmt, i);
        result.names.emplace_back(type ? type : "");
    }
    if (rc == SQLITE_DONE) {
        m_done = true;
        return result;
    }
    result.values.resize(n);
    for (int i = 0; i < n; ++i) {
        switch (sqlite3_column_type(m_stmt, i)) {
        case SQLITE_NULL:
            break;
        case SQLITE_FLOAT:
            // The engine's own text conversion may round to fewer digits.
            result.values[i] = RealText(sqlite3_column_double(m_stmt, i));
            break;
        default: {
            // Integers, texts and blobs come here. An empty blob yields a null pointer, hence the
            // fallback to an empty string.
            const unsigned char* text = sqlite3_column_text(m_stmt, i);
            int bytes = sqlite3_column_bytes(m_stmt, i);
            result.values[i] =
                std::string(reinterpret_cast<const char*>(text ? text : (const unsigned char*)""),
                            static_cast<size_t>(bytes));
        }
        }
    }
    return result;
}

void CDBStatement::Finalize() {
    sqlite3_stmt* stmt = m_stmt;
    // Cleared before the call that may throw, so the destructor cannot finalise the same statement
    // twice.
    m_stmt = nullptr;
    m_handle.reset();
    if (!stmt)
        return;
    int rc = sqlite3_finalize(stmt);
    DBUtils::ThrowOnError(rc);
}

namespace DBUtils {

// Takes the pointer by reference and nulls it, so the caller cannot free the message again. The
// message text is dropped; only the code travels on.
void ThrowOnError(char*& message, int code) {
    if (message) {
        sqlite3_free(message);
        message = nullptr;
    }
    ThrowOnError(code);
}

// The assignment to hr raises the exception. SQLITE_ROW and SQLITE_DONE are not zero either, so
// callers must sort them out before calling.
void ThrowOnError(int code) {
    if (code == 0)
        return;
    HRXEx hr;
    hr = DB_E_FROM_SQLITE(code);
}

} // namespace DBUtils
