#include "platform/registry/RegistryStore.h"

#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cwctype>
#include <fcntl.h>
#include <locale.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace platform::registry {
namespace {

// A SQLite failure inside a transaction or a read; caught at the Store boundary.
struct SqlError {
    int code;
};

DWORD Win32FromSqlite(int code) {
    switch (code & 0xff) {
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return ERROR_ACCESS_DENIED;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return ERROR_REGISTRY_CORRUPT;
    case SQLITE_FULL:
        return ERROR_DISK_FULL;
    case SQLITE_NOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return ERROR_BUSY;
    case SQLITE_CANTOPEN:
        return ERROR_CANTOPEN;
    default:
        return ERROR_REGISTRY_IO_FAILED;
    }
}

int64_t NowFileTime() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ns / 100 + 116444736000000000LL;
}

locale_t UpperLocale() {
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
        return l ? l : newlocale(LC_CTYPE_MASK, "C", (locale_t)0);
    }();
    return loc;
}

// Statement in use: reset when it goes out of scope so the cached statement is ready
// for the next call.
class Stmt {
public:
    explicit Stmt(sqlite3_stmt* s) : s_(s) {}
    ~Stmt() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    Stmt& Bind(int i, const std::string& text) {
        Check(sqlite3_bind_text(s_, i, text.data(), (int)text.size(), SQLITE_TRANSIENT));
        return *this;
    }
    Stmt& BindBlob(int i, std::string_view data) {
        Check(sqlite3_bind_blob(s_, i, data.empty() ? "" : data.data(), (int)data.size(), SQLITE_TRANSIENT));
        return *this;
    }
    Stmt& Bind(int i, int64_t v) {
        Check(sqlite3_bind_int64(s_, i, v));
        return *this;
    }
    // True for a row, false when done.
    bool Step() {
        int rc = sqlite3_step(s_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        throw SqlError{rc};
    }
    int64_t Int(int col) { return sqlite3_column_int64(s_, col); }
    std::string Text(int col) {
        auto p = (const char*)sqlite3_column_text(s_, col);
        return p ? std::string(p, sqlite3_column_bytes(s_, col)) : std::string();
    }
    std::string Blob(int col) {
        auto p = (const char*)sqlite3_column_blob(s_, col);
        return p ? std::string(p, sqlite3_column_bytes(s_, col)) : std::string();
    }

private:
    static void Check(int rc) {
        if (rc != SQLITE_OK)
            throw SqlError{rc};
    }
    sqlite3_stmt* s_;
};

std::string LastComponent(std::string_view path) {
    size_t p = path.rfind('\\');
    return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

// Upper bound of a subtree's paths: every descendant of P lies in [P\, P]).
std::string SubtreeLow(const std::string& upath) {
    return upath + "\\";
}
std::string SubtreeHigh(const std::string& upath) {
    return upath + "]";
}

template <class F> DWORD Guarded(F&& f) {
    try {
        return f();
    } catch (const SqlError& e) {
        return Win32FromSqlite(e.code);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

const char* const kHives[] = {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_USERS"};

bool IsHive(const std::string& upath) {
    for (const char* h : kHives)
        if (upath == h)
            return true;
    return false;
}

} // namespace

struct Store::Lock {
    std::recursive_mutex mutex;
};

std::string UpperName(std::string_view text) {
    bool ascii = true;
    for (char c : text)
        if ((unsigned char)c >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'a' && c <= 'z')
                c = char(c - 'a' + 'A');
        return out;
    }
    std::wstring w = FromUtf8(text);
    locale_t loc = UpperLocale();
    for (wchar_t& c : w)
        c = (wchar_t)towupper_l((wint_t)c, loc);
    return ToUtf8(w);
}

std::string JoinPath(std::string_view base, std::string_view relative) {
    std::string out(base);
    while (!out.empty() && out.back() == '\\')
        out.pop_back();
    size_t i = 0;
    while (i <= relative.size()) {
        size_t j = relative.find('\\', i);
        if (j == std::string_view::npos)
            j = relative.size();
        if (j > i) {
            if (!out.empty())
                out += '\\';
            out.append(relative.substr(i, j - i));
        }
        i = j + 1;
    }
    return out;
}

std::string ParentPath(std::string_view path) {
    size_t p = path.rfind('\\');
    return p == std::string_view::npos ? std::string() : std::string(path.substr(0, p));
}

std::string HivePath(std::string_view rootName) {
    std::string u = UpperName(rootName);
    if (u == "HKLM" || u == "HKEY_LOCAL_MACHINE")
        return "HKEY_LOCAL_MACHINE";
    if (u == "HKCU" || u == "HKEY_CURRENT_USER")
        return "HKEY_CURRENT_USER";
    if (u == "HKU" || u == "HKEY_USERS")
        return "HKEY_USERS";
    if (u == "HKCR" || u == "HKEY_CLASSES_ROOT")
        return "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes";
    return std::string();
}

// ---- Store ----

Store::Store(const std::string& file) : file_(file), lock_(std::make_unique<Lock>()) {}

Store::~Store() {
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
    for (auto& s : statements_)
        sqlite3_finalize(s.second);
    if (db_)
        sqlite3_close_v2(db_);
}

Store& Store::Process() {
    static std::mutex m;
    static Store* current = nullptr;
    static pid_t owner = 0;
    std::lock_guard<std::mutex> g(m);
    std::string file = MachinePath("registry.db");
    if (current && current->file_ == file && owner == getpid())
        return *current;
    // A connection must not cross a fork, and closing it in the child would drop the
    // parent's locks: the old one is left alone.
    if (current && owner == getpid())
        delete current;
    current = new Store(file);
    owner = getpid();
    current->openError_ = current->Open();
    return *current;
}

std::unique_ptr<Store> Store::OpenPrivate() {
    std::unique_ptr<Store> s(new Store(MachinePath("registry.db")));
    s->openError_ = s->Open();
    return s;
}

DWORD Store::Open() {
    MachineRoot(); // creates the root folder
    // The file's mode decides who may write: 0644 whatever the umask.
    int fd = ::open(file_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::fchmod(fd, 0644);
        ::close(fd);
    }
    int rc = sqlite3_open_v2(file_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        if (db_)
            sqlite3_close_v2(db_);
        db_ = nullptr;
        rc = sqlite3_open_v2(file_.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            if (db_)
                sqlite3_close_v2(db_);
            db_ = nullptr;
            return Win32FromSqlite(rc);
        }
    }
    readOnly_ = sqlite3_db_readonly(db_, "main") == 1;
    sqlite3_busy_timeout(db_, 20000);
    sqlite3_extended_result_codes(db_, 0);
    auto exec = [&](const char* sql) {
        int r;
        for (int attempt = 0; attempt < 50; ++attempt) {
            r = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
            if (r != SQLITE_BUSY && r != SQLITE_LOCKED)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return r;
    };
    if (!readOnly_) {
        if ((rc = exec("PRAGMA journal_mode=WAL")) != SQLITE_OK)
            return Win32FromSqlite(rc);
    }
    exec("PRAGMA synchronous=NORMAL");
    int version = 0;
    {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            version = sqlite3_column_int(s, 0);
        sqlite3_finalize(s);
    }
    if (version >= 1 || readOnly_)
        return ERROR_SUCCESS;
    int64_t now = NowFileTime();
    std::string schema =
        "BEGIN IMMEDIATE;"
        "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER,"
        " name TEXT NOT NULL, uname TEXT NOT NULL, upath TEXT NOT NULL UNIQUE,"
        " mtime INTEGER NOT NULL DEFAULT 0);"
        "CREATE INDEX IF NOT EXISTS keys_by_parent ON keys(parent, uname);"
        "CREATE TABLE IF NOT EXISTS vals(id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " key INTEGER NOT NULL, name TEXT NOT NULL, uname TEXT NOT NULL,"
        " type INTEGER NOT NULL, data BLOB NOT NULL);"
        "CREATE UNIQUE INDEX IF NOT EXISTS vals_by_name ON vals(key, uname);"
        "CREATE INDEX IF NOT EXISTS vals_by_key ON vals(key);"
        "CREATE TABLE IF NOT EXISTS journal(seq INTEGER PRIMARY KEY AUTOINCREMENT,"
        " upath TEXT NOT NULL, kind INTEGER NOT NULL);";
    auto root = [&](const char* path, const char* parentPath) {
        std::string p = path;
        std::string name = LastComponent(p);
        schema += "INSERT OR IGNORE INTO keys(parent, name, uname, upath, mtime) VALUES(";
        schema += parentPath ? std::string("(SELECT id FROM keys WHERE upath='") + parentPath + "')" : "NULL";
        schema +=
            ",'" + name + "','" + UpperName(name) + "','" + UpperName(p) + "'," + std::to_string(now) + ");";
    };
    root("HKEY_LOCAL_MACHINE", nullptr);
    root("HKEY_CURRENT_USER", nullptr);
    root("HKEY_USERS", nullptr);
    root("HKEY_LOCAL_MACHINE\\SOFTWARE", "HKEY_LOCAL_MACHINE");
    root("HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes", "HKEY_LOCAL_MACHINE\\SOFTWARE");
    schema += "PRAGMA user_version=1; COMMIT;";
    rc = exec(schema.c_str());
    if (rc != SQLITE_OK) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return Win32FromSqlite(rc);
    }
    return ERROR_SUCCESS;
}

sqlite3_stmt* Store::Prepare(const char* sql) {
    for (auto& s : statements_)
        if (s.first == sql)
            return s.second;
    if (!db_)
        throw SqlError{SQLITE_CANTOPEN};
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    if (rc != SQLITE_OK)
        throw SqlError{rc};
    statements_.emplace_back(sql, s);
    return s;
}

int64_t Store::KeyIdLocked(const std::string& upath) {
    Stmt s(Prepare("SELECT id FROM keys WHERE upath=?1"));
    s.Bind(1, upath);
    return s.Step() ? s.Int(0) : 0;
}

DWORD Store::Write(const std::function<DWORD(Transaction&)>& body) {
    std::lock_guard<std::recursive_mutex> g(lock_->mutex);
    if (!db_)
        return openError_ ? openError_ : ERROR_REGISTRY_IO_FAILED;
    if (readOnly_)
        return ERROR_ACCESS_DENIED;
    for (int attempt = 0;; ++attempt) {
        int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
            if (attempt < 20) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            return ERROR_BUSY;
        }
        if (rc != SQLITE_OK)
            return Win32FromSqlite(rc);
        Transaction txn(*this);
        DWORD result = Guarded([&] { return body(txn); });
        if (result == ERROR_SUCCESS) {
            result = Guarded([&] {
                // Keep the journal short: readers only look a little way back.
                int64_t last = txn.lastSeq_;
                if (last > 0 && last % 256 == 0) {
                    Stmt s(Prepare("DELETE FROM journal WHERE seq <= ?1"));
                    s.Bind(1, last - 50000).Step();
                }
                return (DWORD)ERROR_SUCCESS;
            });
        }
        if (result != ERROR_SUCCESS) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            return result;
        }
        for (int c = 0;; ++c) {
            rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK) {
                if (txn.lastSeq_)
                    Wake();
                return ERROR_SUCCESS;
            }
            if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && c < 100) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            return Win32FromSqlite(rc);
        }
    }
}

// Watchers wake on a write to the wake file, made only once the commit is visible:
// the WAL file itself is written before its index makes the commit readable.
void Store::Wake() {
    if (wakeFd_ < 0) {
        wakeFd_ = ::open((file_ + "-wake").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (wakeFd_ < 0)
            return;
    }
    (void)!::pwrite(wakeFd_, "", 1, 0);
}

bool Store::KeyExists(const std::string& path) {
    std::lock_guard<std::recursive_mutex> g(lock_->mutex);
    bool exists = false;
    Guarded([&] {
        exists = KeyIdLocked(UpperName(path)) != 0;
        return (DWORD)0;
    });
    return exists;
}

DWORD Store::StoredPath(const std::string& path, std::string* stored) {
    std::lock_guard<std::recursive_mutex> g(lock_->mutex);
    return Guarded([&]() -> DWORD {
        std::string upath = UpperName(path);
        std::string out;
        // Walk up from the key, collecting each stored name.
        std::string cur = upath;
        std::vector<std::string> names;
        while (!cur.empty()) {
            Stmt s(Prepare("SELECT name FROM keys WHERE upath=?1"));
            s.Bind(1, cur);
            if (!s.Step())
                return ERROR_FILE_NOT_FOUND;
            names.push_back(s.Text(0));
            cur = ParentPath(cur);
        }
        for (auto it = names.rbegin(); it != names.rend(); ++it) {
            if (!out.empty())
                out += '\\';
            out += *it;
        }
        *stored = out;
        return ERROR_SUCCESS;
    });
}

DWORD Store::GetValue(const std::string& keyPath, const std::string& name, Value* value) {
    std::lock_guard<std::recursive_mutex> g(lock_->mutex);
    return Guarded([&]() -> DWORD {
        std::string upath = UpperName(keyPath);
        {
            Stmt s(Prepare("SELECT v.name, v.type, v.data FROM vals v JOIN keys k ON v.key=k.id"
                           " WHERE k.upath=?1 AND v.uname=?2"));
            s.Bind(1, upath).Bind(2, UpperName(name));
            if (s.Step()) {
                value->name = s.Text(0);
                value->type = (DWORD)s.Int(1);
                value->data = s.Blob(2);
                return ERROR_SUCCESS;
            }
        }
        return KeyIdLocked(upath) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    });
}

DWORD Store::EnumSubKey(const std::string& keyPath, DWORD index, std::string* name, int64_t* lastWrite) {
    std::lock_guard<std::recursive_mutex> g(lock_->mutex);
    return Guarded([&]() -> DWORD {
        int64_t id = KeyIdLocked(UpperName(keyPath));
        if (!id)
            return ERROR_KEY_DELETED;
        Stmt s(Prepare("SELECT name, mtime FROM keys WHERE parent=?1 ORDER BY uname LIMIT 1 OFFSET ?2"));
        s.Bind(1, id).Bind(2, (int64_t)index);
        if (!s.Step())
            return ERROR_NO_MORE_ITEMS;
        *name = s.Text(0);
        if (lastWrite)
            *lastWrite = s.Int(1);
        return ERROR_SUCCESS;
    });
}

DWORD Store::EnumValue(const std::string& keyPath, DWORD index, Value* value) {
    std::lock_guard<std::recursive_mutex> g(lock_->mutex);
    return Guarded([&]() -> DWORD {
        int64_t id = KeyIdLocked(UpperName(keyPath));
        if (!id)
            return ERROR_KEY_DELETED;
        Stmt s(Prepare("SELECT name, type, data FROM vals WHERE key=?1 ORDER BY id LIMIT 1 OFFSET ?2"));
        s.Bind(1, id).Bind(2, (int64_t)index);
        if (!s.Step())
            return ERROR_NO_MORE_ITEMS;
        value->name = s.Text(0);
        value->type = (DWORD)s.Int(1);
        value->data = s.Blob(2);
        return ERROR_SUCCESS;
    });
}

DWORD Store::ListSubKeys(const std::string& keyPath, std::vector<std::string>* names) {
    std::lock_guard<std::recursive_mutex> g(lock_->mutex);
    return Guarded([&]() -> DWORD {
        int64_t id = KeyIdLocked(UpperName(keyPath));
        if (!id)
            return ERROR_KEY_DELETED;
        names->clear();
        Stmt s(Prepare("SELECT name FROM keys WHERE parent=?1 ORDER BY uname"));
        s.Bind(1, id);
        while (s.Step())
            names->push_back(s.Text(0));
        return ERROR_SUCCESS;
    });
}

DWORD Store::ListValues(const std::string& keyPath, std::vector<Value>* values) {
    std::lock_guard<std::recursive_mutex> g(lock_->mutex);
    return Guarded([&]() -> DWORD {
        int64_t id = KeyIdLocked(UpperName(keyPath));
        if (!id)
            return ERROR_KEY_DELETED;
        values->clear();
        Stmt s(Prepare("SELECT name, type, data FROM vals WHERE key=?1 ORDER BY id"));
        s.Bind(1, id);
        while (s.Step())
            values->push_back(Value{s.Text(0), (DWORD)s.Int(1), s.Blob(2)});
        return ERROR_SUCCESS;
    });
}

DWORD Store::QueryInfo(const std::string& keyPath, KeyInfo* info, std::vector<Value>* values) {
    std::lock_guard<std::recursive_mutex> g(lock_->mutex);
    return Guarded([&]() -> DWORD {
        std::string upath = UpperName(keyPath);
        KeyInfo out;
        int64_t id = 0;
        {
            Stmt s(Prepare("SELECT id, mtime FROM keys WHERE upath=?1"));
            s.Bind(1, upath);
            if (!s.Step())
                return ERROR_KEY_DELETED;
            id = s.Int(0);
            out.lastWrite = s.Int(1);
        }
        {
            Stmt s(Prepare("SELECT name FROM keys WHERE parent=?1"));
            s.Bind(1, id);
            while (s.Step()) {
                out.subKeys++;
                out.maxSubKeyLen = std::max<DWORD>(out.maxSubKeyLen, (DWORD)FromUtf8(s.Text(0)).size());
            }
        }
        std::vector<Value> vals;
        {
            Stmt s(Prepare("SELECT name, type, data FROM vals WHERE key=?1 ORDER BY id"));
            s.Bind(1, id);
            while (s.Step())
                vals.push_back(Value{s.Text(0), (DWORD)s.Int(1), s.Blob(2)});
        }
        out.values = (DWORD)vals.size();
        for (auto& v : vals)
            out.maxValueNameLen = std::max<DWORD>(out.maxValueNameLen, (DWORD)FromUtf8(v.name).size());
        *info = out;
        if (values)
            *values = std::move(vals);
        return ERROR_SUCCESS;
    });
}

int64_t Store::LastSeq() {
    std::lock_guard<std::recursive_mutex> g(lock_->mutex);
    int64_t seq = 0;
    Guarded([&] {
        Stmt s(Prepare("SELECT seq FROM sqlite_sequence WHERE name='journal'"));
        seq = s.Step() ? s.Int(0) : 0;
        return (DWORD)0;
    });
    return seq;
}

int64_t Store::FirstSeq() {
    std::lock_guard<std::recursive_mutex> g(lock_->mutex);
    int64_t seq = 0;
    Guarded([&] {
        Stmt s(Prepare("SELECT min(seq) FROM journal"));
        seq = s.Step() ? s.Int(0) : 0;
        return (DWORD)0;
    });
    return seq;
}

std::vector<JournalRow> Store::JournalAfter(int64_t seq, int limit) {
    std::lock_guard<std::recursive_mutex> g(lock_->mutex);
    std::vector<JournalRow> rows;
    Guarded([&] {
        Stmt s(Prepare("SELECT seq, upath, kind FROM journal WHERE seq > ?1 ORDER BY seq LIMIT ?2"));
        s.Bind(1, seq).Bind(2, (int64_t)limit);
        while (s.Step())
            rows.push_back(JournalRow{s.Int(0), s.Text(1), (int)s.Int(2)});
        return (DWORD)0;
    });
    return rows;
}

// ---- Transaction ----

int64_t Transaction::KeyId(const std::string& upath) {
    return store_.KeyIdLocked(upath);
}

bool Transaction::KeyExists(const std::string& path) {
    return KeyId(UpperName(path)) != 0;
}

void Transaction::Journal(const std::string& upath, int kind) {
    for (auto& j : journaled_)
        if (j.second == kind && j.first == upath)
            return;
    journaled_.emplace_back(upath, kind);
    Stmt s(store_.Prepare("INSERT INTO journal(upath, kind) VALUES(?1, ?2)"));
    s.Bind(1, upath).Bind(2, (int64_t)kind).Step();
    lastSeq_ = sqlite3_last_insert_rowid(store_.db_);
}

void Transaction::Touch(int64_t keyId) {
    Stmt s(store_.Prepare("UPDATE keys SET mtime=?2 WHERE id=?1"));
    s.Bind(1, keyId).Bind(2, NowFileTime()).Step();
}

DWORD Transaction::CreateKey(const std::string& path, bool* created) {
    if (created)
        *created = false;
    size_t first = path.find('\\');
    std::string prefix = path.substr(0, first);
    int64_t parent = KeyId(UpperName(prefix));
    if (!parent)
        return ERROR_FILE_NOT_FOUND;
    std::string parentUpath = UpperName(prefix);
    size_t pos = first;
    while (pos != std::string::npos) {
        size_t next = path.find('\\', pos + 1);
        std::string name =
            path.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
        pos = next;
        if (name.empty())
            continue;
        prefix += "\\" + name;
        std::string uname = UpperName(name);
        std::string upath = parentUpath + "\\" + uname;
        int64_t id = KeyId(upath);
        if (!id) {
            Stmt s(
                store_.Prepare("INSERT INTO keys(parent, name, uname, upath, mtime) VALUES(?1,?2,?3,?4,?5)"));
            s.Bind(1, parent).Bind(2, name).Bind(3, uname).Bind(4, upath).Bind(5, NowFileTime()).Step();
            id = sqlite3_last_insert_rowid(store_.db_);
            Touch(parent);
            Journal(parentUpath, kJournalName);
            Journal(upath, kJournalCreated);
            if (created && pos == std::string::npos)
                *created = true;
        }
        parent = id;
        parentUpath = upath;
    }
    return ERROR_SUCCESS;
}

DWORD Transaction::DeleteKey(const std::string& path) {
    std::string upath = UpperName(path);
    if (IsHive(upath))
        return ERROR_ACCESS_DENIED;
    int64_t id = KeyId(upath);
    if (!id)
        return ERROR_FILE_NOT_FOUND;
    {
        Stmt s(store_.Prepare("SELECT 1 FROM keys WHERE parent=?1 LIMIT 1"));
        s.Bind(1, id);
        if (s.Step())
            return ERROR_ACCESS_DENIED;
    }
    {
        Stmt s(store_.Prepare("DELETE FROM vals WHERE key=?1"));
        s.Bind(1, id).Step();
    }
    {
        Stmt s(store_.Prepare("DELETE FROM keys WHERE id=?1"));
        s.Bind(1, id).Step();
    }
    std::string parent = ParentPath(upath);
    if (int64_t pid = KeyId(parent))
        Touch(pid);
    Journal(upath, kJournalDeleted);
    Journal(parent, kJournalName);
    return ERROR_SUCCESS;
}

DWORD Transaction::DeleteTree(const std::string& path, bool keepKey) {
    std::string upath = UpperName(path);
    if (!keepKey && IsHive(upath))
        return ERROR_ACCESS_DENIED;
    int64_t id = KeyId(upath);
    if (!id)
        return ERROR_FILE_NOT_FOUND;
    std::string low = SubtreeLow(upath), high = SubtreeHigh(upath);
    if (keepKey) {
        std::vector<std::string> children;
        {
            Stmt s(store_.Prepare("SELECT uname FROM keys WHERE parent=?1"));
            s.Bind(1, id);
            while (s.Step())
                children.push_back(s.Text(0));
        }
        bool hadValues;
        {
            Stmt s(store_.Prepare("DELETE FROM vals WHERE key=?1"));
            s.Bind(1, id).Step();
            hadValues = sqlite3_changes(store_.db_) > 0;
        }
        if (hadValues)
            Journal(upath, kJournalLastSet);
        if (!children.empty()) {
            for (auto& c : children)
                Journal(upath + "\\" + c, kJournalDeleted);
            Journal(upath, kJournalName);
        }
        if (hadValues || !children.empty())
            Touch(id);
    } else {
        Stmt s(store_.Prepare("DELETE FROM vals WHERE key=?1"));
        s.Bind(1, id).Step();
        Stmt k(store_.Prepare("DELETE FROM keys WHERE id=?1"));
        k.Bind(1, id).Step();
        std::string parent = ParentPath(upath);
        if (int64_t pid = KeyId(parent))
            Touch(pid);
        Journal(upath, kJournalDeleted);
        Journal(parent, kJournalName);
    }
    {
        Stmt s(store_.Prepare(
            "DELETE FROM vals WHERE key IN (SELECT id FROM keys WHERE upath>=?1 AND upath<?2)"));
        s.Bind(1, low).Bind(2, high).Step();
    }
    {
        Stmt s(store_.Prepare("DELETE FROM keys WHERE upath>=?1 AND upath<?2"));
        s.Bind(1, low).Bind(2, high).Step();
    }
    return ERROR_SUCCESS;
}

DWORD Transaction::SetValue(const std::string& keyPath, const std::string& name, DWORD type,
                            std::string_view data) {
    std::string upath = UpperName(keyPath);
    int64_t id = KeyId(upath);
    if (!id)
        return ERROR_KEY_DELETED;
    // An existing value keeps its place and the letter case of its name.
    Stmt s(store_.Prepare("INSERT INTO vals(key, name, uname, type, data) VALUES(?1,?2,?3,?4,?5)"
                          " ON CONFLICT(key, uname) DO UPDATE SET type=excluded.type, data=excluded.data"));
    s.Bind(1, id).Bind(2, name).Bind(3, UpperName(name)).Bind(4, (int64_t)type).BindBlob(5, data).Step();
    Touch(id);
    Journal(upath, kJournalLastSet);
    return ERROR_SUCCESS;
}

DWORD Transaction::DeleteValue(const std::string& keyPath, const std::string& name) {
    std::string upath = UpperName(keyPath);
    int64_t id = KeyId(upath);
    if (!id)
        return ERROR_KEY_DELETED;
    Stmt s(store_.Prepare("DELETE FROM vals WHERE key=?1 AND uname=?2"));
    s.Bind(1, id).Bind(2, UpperName(name)).Step();
    if (sqlite3_changes(store_.db_) == 0)
        return ERROR_FILE_NOT_FOUND;
    Touch(id);
    Journal(upath, kJournalLastSet);
    return ERROR_SUCCESS;
}

} // namespace platform::registry
