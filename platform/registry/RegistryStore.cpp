/*
 * Keeps a tree of keys and typed values in one SQLite database that all processes of the machine
 * open, and tells them about changes through a memory-mapped state file beside it. A change runs
 * as a Transaction inside Store::Write, which journals it in the same commit and then publishes
 * the rows, fires armed events and wakes watchers. Value and existence lookups try the thread's
 * cache, then the process cache, then a pooled connection. Both caches hold only for one even
 * value of the shared change counter, and the process cache catches up by applying journal rows.
 * Keys are found by upper-cased path, so names pass through UpperName before they reach SQL or a
 * cache.
 */
#include "platform/registry/RegistryStore.h"

#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/registry/RegistryNotify.h"

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <clocale>
#include <cwctype>
#include <fcntl.h>
#include <linux/futex.h>
#include <locale.h>
#include <mutex>
#include <pthread.h>
#include <csignal>
#include <shared_mutex>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace platform::registry {
namespace {

// A SQLite failure inside a transaction or a read; caught at the Store boundary.
struct SqlError {
    int code;
};

// Extended SQLite codes carry the primary code in their low byte, so 517 (5 | 2 << 8) is masked to
// 5, SQLITE_BUSY, and becomes ERROR_BUSY. Call it for failures only: SQLITE_OK would fall into the
// default and read as an I/O error.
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
    // FILETIME counts 100 ns ticks, hence the division; the constant moves the origin from the
    // Unix epoch to that of FILETIME.
    return ns / 100 + 116444736000000000LL;
}

// Built once and kept for the life of the process. Naming the locale makes case folding
// independent of any setlocale call, which matters because folded paths are stored and compared
// between processes. If C.UTF-8 is not installed, the "C" fallback folds ASCII letters only.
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
    // The reset also ends the read the statement had open; otherwise a pooled connection would
    // keep an old snapshot of the database. Clearing the bindings frees their copies and keeps an
    // old parameter from showing up in the next use.
    ~Stmt() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary such as the result of UpperName
    // may be bound. Parameters count from 1, result columns from 0.
    Stmt& Bind(int i, const std::string& text) {
        Check(sqlite3_bind_text(s_, i, text.data(), (int)text.size(), SQLITE_TRANSIENT));
        return *this;
    }
    Stmt& BindBlob(int i, std::string_view data) {
        // An empty view may carry a null pointer, which SQLite would bind as NULL and the NOT NULL
        // data column would refuse. Any non-null pointer with length 0 binds a zero-length blob
        // instead.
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
        // The throw unwinds through the destructor, so the statement is already reset when Guarded
        // turns the code into a Win32 error.
        throw SqlError{rc};
    }
    // NULL reads as 0. LastSeq and FirstSeq rely on it: max(seq) or min(seq) over an empty journal
    // still gives one row, holding NULL.
    int64_t Int(int col) { return sqlite3_column_int64(s_, col); }
    // The text is fetched before its length, so that the byte count is that of the UTF-8 form. It
    // is copied because SQLite's pointer dies at the next step or reset.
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
// Backslash is 0x5C and ] is 0x5D, so in byte order nothing but paths that start with "P\" falls
// in the range. For P = X\A, X\A\B is inside, while the siblings X\A B (space, 0x20) and X\A_B
// (underscore, 0x5F) sort below and above it. A plain range also lets the unique index on upath
// serve the query.
std::string SubtreeHigh(const std::string& upath) {
    return upath + "]";
}

// Runs f and turns a thrown SQLite failure or an allocation failure into a return code, so callers
// can still release their connection and roll back.
template <class F> DWORD Guarded(F&& f) {
    try {
        return f();
    } catch (const SqlError& e) {
        return Win32FromSqlite(e.code);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

// The roots that DeleteKey and DeleteTree refuse to remove. HKEY_CLASSES_ROOT is not among them
// because HivePath maps it to a path below HKEY_LOCAL_MACHINE.
const char* const kHives[] = {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_USERS"};

bool IsHive(const std::string& upath) {
    for (const char* h : kHives)
        if (upath == h)
            return true;
    return false;
}

} // namespace

// Gives the form under which keys and values are looked up. Pure ASCII is folded in place;
// anything else goes through wide characters, one character to one character. Backslashes stay as
// they are, so folding a whole path equals joining its folded components, which CreateKey depends
// on.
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

// Joins with single separators and drops empty components: "X\" and "\A\\B\" give "X\A\B". Letter
// case is kept.
std::string JoinPath(std::string_view base, std::string_view relative) {
    std::string out(base);
    while (!out.empty() && out.back() == '\\')
        out.pop_back();
    size_t i = 0;
    // The bound is inclusive so that an empty tail still takes one turn, in which j equals i and
    // nothing is added; i then becomes size + 1 and ends the loop.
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

// A path without a separator has an empty parent, which is what ends the upward walk in
// StoredPath.
std::string ParentPath(std::string_view path) {
    size_t p = path.rfind('\\');
    return p == std::string_view::npos ? std::string() : std::string(path.substr(0, p));
}

// Accepts short and long root names in any letter case. The classes root is an alias, so writes
// through it and through its full path meet in the same rows. An unknown name gives an empty
// string.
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

// ---- connections

struct Connection {
    sqlite3* db = nullptr;
    // The process that opened the connection; the destructor compares it with the current one.
    pid_t pid = 0;
    std::vector<std::pair<const char*, sqlite3_stmt*>> statements;
    ~Connection() {
        // A connection must not cross a fork, and closing it in the child would drop the
        // parent's locks: a child leaves what it inherited alone.
        if (pid != getpid())
            return;
        // Statements go first: sqlite3_close_v2 would otherwise keep the connection alive until
        // the last of them is finalized.
        for (auto& s : statements)
            sqlite3_finalize(s.second);
        if (db)
            sqlite3_close_v2(db);
    }
    // The cache compares the address of the SQL text, not its characters, so pass only literals or
    // static arrays; a reused buffer would return the statement of its earlier content. Equal SQL
    // on one connection is one shared statement, so a Stmt over it must end before the same SQL is
    // used again.
    sqlite3_stmt* Prepare(const char* sql) {
        for (auto& s : statements)
            if (s.first == sql)
                return s.second;
        if (!db)
            throw SqlError{SQLITE_CANTOPEN};
        sqlite3_stmt* s = nullptr;
        int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
        if (rc != SQLITE_OK)
            throw SqlError{rc};
        statements.emplace_back(sql, s);
        return s;
    }
    // Ids come from AUTOINCREMENT and start at 1, which leaves 0 free to mean that no such key
    // exists. The path must already be upper-cased.
    int64_t KeyId(const std::string& upath) {
        Stmt s(Prepare("SELECT id FROM keys WHERE upath=?1"));
        s.Bind(1, upath);
        return s.Step() ? s.Int(0) : 0;
    }
    // A statement without rows, kept prepared (BEGIN and COMMIT were parsed again on
    // every write).
    int Exec(const char* sql) {
        // Failures come back as codes, not exceptions, because Write retries BEGIN and COMMIT
        // itself when they report busy. The reset after the step leaves the statement ready for
        // that retry.
        sqlite3_stmt* s = nullptr;
        try {
            s = Prepare(sql);
        } catch (const SqlError& e) {
            return e.code;
        }
        int rc = sqlite3_step(s);
        sqlite3_reset(s);
        return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
    }
};

namespace {
// IMMEDIATE takes SQLite's write lock at the start. A transaction that began as a reader could be
// refused when its first write tries to upgrade, after the body had already run in part.
const char kBegin[] = "BEGIN IMMEDIATE";
const char kCommit[] = "COMMIT";
const char kRollback[] = "ROLLBACK";
// A named array has one address, so RefreshCache and LastSeq share a single prepared statement per
// connection.
const char kLastSeq[] = "SELECT max(seq) FROM journal";
} // namespace

namespace {

// Tries up to 50 times with 20 ms between, about one second of sleep in all, on top of the
// connection's own busy timeout. Any result other than busy or locked ends the loop at once.
int ExecRetrying(sqlite3* db, const char* sql) {
    int r = SQLITE_OK;
    for (int attempt = 0; attempt < 50; ++attempt) {
        r = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        if (r != SQLITE_BUSY && r != SQLITE_LOCKED)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return r;
}

// There is no CREATE flag, so the file must exist already; Store::Open makes it with the right
// mode first. NOMUTEX means that one thread at a time may use the connection, which Acquire and
// Release ensure by handing it to one caller. On failure *db is null.
int OpenConnection(const std::string& file, bool readOnly, sqlite3** db) {
    int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(file.c_str(), db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite may hand back a handle even when the open failed, and that handle still has to be
        // closed.
        if (*db)
            sqlite3_close_v2(*db);
        *db = nullptr;
        return rc;
    }
    sqlite3_busy_timeout(*db, 20000);
    // With primary codes only, the plain comparisons with SQLITE_BUSY and SQLITE_LOCKED in
    // ExecRetrying and Write catch all variants of those errors.
    sqlite3_extended_result_codes(*db, 0);
    // Per connection: a commit is durable against a crash of any process without an fsync.
    sqlite3_exec(*db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    return SQLITE_OK;
}

void (*g_afterCommit)() = nullptr;

int UserVersion(sqlite3* db) {
    int version = 0;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
        version = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    return version;
}

// The first layout numbered the journal's rows through the sequence table, which every
// change then wrote as one more page; its rows now take the next number after the
// highest (the newest row is never pruned, so no number comes back).
int UpgradeJournal(sqlite3* db) {
    int rc = ExecRetrying(db, "BEGIN IMMEDIATE");
    if (rc != SQLITE_OK)
        return rc;
    // The version is read again under the write lock, since another process may have upgraded
    // between the check in Store::Open and this point; the transaction then commits empty. In the
    // copy, a sequence at 120 with the newest row at 100 adds a placeholder row 120, so the next
    // change gets 121.
    if (UserVersion(db) == 1)
        rc = sqlite3_exec(db,
                          "CREATE TABLE journal_v2(seq INTEGER PRIMARY KEY, upath TEXT NOT NULL,"
                          " kind INTEGER NOT NULL);"
                          "INSERT INTO journal_v2(seq, upath, kind) SELECT seq, upath, kind FROM journal;"
                          // The last number handed out stays the highest, with no row left or not.
                          "INSERT INTO journal_v2(seq, upath, kind) SELECT seq, '', 0 FROM sqlite_sequence"
                          " WHERE name='journal' AND seq > (SELECT coalesce(max(seq), 0) FROM journal);"
                          "DROP TABLE journal;"
                          "ALTER TABLE journal_v2 RENAME TO journal;"
                          "PRAGMA user_version=2;",
                          nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return rc;
}

// The non-private futex operation is needed because the word lies in a mapping shared between
// processes. INT_MAX wakes all the waiters.
void FutexWake(uint32_t* word) {
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

} // namespace

// ---- the state every process of the machine shares

struct Store::Shared {
    // The journal rows of the last commits, so that a woken watcher need not read the
    // database; a row is valid while its seq is the one looked for, before and after.
    struct RecentRow {
        // 0 while the row is being rewritten; journal numbers start at 1, so no reader ever looks
        // for 0.
        uint64_t seq;
        int32_t kind;
        // UINT32_MAX marks a path too long for the array below, which sends the reader to the
        // database.
        uint32_t length;
        char upath[240];
    };
    // The rows form a ring indexed by seq % 256: row 300 goes to slot 44 and replaces row 44.
    static constexpr int kRecent = 256;
    // A registration writers signal (Store::Armed). Its state word holds the kind below
    // and, above it, a generation that every refill moves, so that a writer that read
    // an old registration's fields cannot take the new one.
    struct ArmedSlot {
        uint32_t state;
        int32_t owner;   // the process that armed it
        int32_t claimer; // the writer that took it
        int32_t event;   // the kernel object, held by the owner
        // Together with the pid this identifies the process even when the pid has been given to
        // another one since.
        uint64_t ownerStart;
        uint32_t filter;
        uint32_t subtree;
        // Only journal rows numbered above this one fire the registration.
        int64_t armSeq;
        uint32_t length;
        char upath[212];
    };
    // A slot goes from free through filling to armed. From there a writer claims it and ends at
    // done or refused, or the owner takes it straight to done; the owner then frees it. The kind
    // sits in the low three bits with the generation above, so generation 5 armed is 5 << 3 | 2 =
    // 42.
    enum : uint32_t {
        kFree = 0,
        kFilling = 1,
        kArmed = 2,
        kClaimed = 3,
        kDone = 4,
        kRefused = 5,
        kKindBits = 3
    };
    static constexpr int kArmedSlots = 256;
    // Every process maps these bytes as they are, so a change to the layout or to the meaning of a
    // field needs a new kVersion.
    struct Layout {
        uint32_t magic;
        uint32_t version;
        pthread_mutex_t writer; // robust: held for a whole write transaction
        uint64_t changes;       // odd while a commit may be half seen
        uint32_t commits;       // futex word: moved after each commit
        uint32_t sleepers;      // watcher threads asleep on it
        uint64_t recentHigh;    // the last seq written into recent
        RecentRow recent[kRecent];
        uint32_t armedHigh; // armed slots at and above were never used
        ArmedSlot armed[kArmedSlots];
    };
    static constexpr uint32_t kMagic = 0x52454753; // "REGS"
    static constexpr uint32_t kVersion = 3;
    // Rounds up to whole 4096-byte pages: a layout of 5000 bytes would take 8192.
    static constexpr size_t kSize = (sizeof(Layout) + 4095) / 4096 * 4096;
    Layout* state = nullptr;
    bool writable = false;

    // Maps the state file, read-write if permitted and otherwise read-only. state stays null when
    // the file cannot be opened, sized or mapped, or when a read-only opener finds a layout it
    // does not know; Store::Open then drops the object and works from the database alone.
    explicit Shared(const std::string& path) {
        // Readable where the database is: by its owner and its group.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
        writable = fd >= 0;
        if (fd < 0)
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            return;
        if (writable) {
            // The first process sizes and initialises it; the others wait for that.
            flock(fd, LOCK_EX);
            struct stat st {};
            if (fstat(fd, &st) != 0 || (st.st_size < (off_t)kSize && ftruncate(fd, kSize) != 0)) {
                ::close(fd);
                writable = false;
                return;
            }
            // st still holds the size from before ftruncate, so this is true only for a file just
            // extended. The chmod is needed because the umask may have narrowed the mode given to
            // open.
            if (st.st_size < (off_t)kSize)
                ::fchmod(fd, 0640);
        }
        void* base = mmap(nullptr, kSize, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
        if (base != MAP_FAILED) {
            state = static_cast<Layout*>(base);
            if (writable &&
                (__atomic_load_n(&state->magic, __ATOMIC_ACQUIRE) != kMagic || state->version != kVersion)) {
                std::memset(base, 0, sizeof(Layout));
                pthread_mutexattr_t attr;
                // Process-shared lets the mutex work from a mapping in several processes. Robust
                // makes the next locker get EOWNERDEAD when the holder died, where an ordinary
                // mutex would block for good.
                pthread_mutexattr_init(&attr);
                pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
                pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
                pthread_mutex_init(&state->writer, &attr);
                pthread_mutexattr_destroy(&attr);
                state->version = kVersion;
                // The magic goes in last, with release order: a process that reads it with acquire
                // also sees the finished mutex and version.
                __atomic_store_n(&state->magic, kMagic, __ATOMIC_RELEASE);
            } else if (__atomic_load_n(&state->magic, __ATOMIC_ACQUIRE) != kMagic ||
                       state->version != kVersion) {
                // Only a read-only opener gets here; it cannot initialise the layout, so it gives
                // the mapping up.
                munmap(base, kSize);
                state = nullptr;
            }
        }
        if (writable)
            flock(fd, LOCK_UN);
        ::close(fd);
    }
    ~Shared() {
        if (state)
            munmap(state, kSize);
    }
    // Without a mapping the answer is odd, which CacheUsable takes as a commit in progress, so
    // nothing is cached.
    uint64_t Changes() const { return state ? __atomic_load_n(&state->changes, __ATOMIC_ACQUIRE) : 1; }
    // The word moves before sleepers is read, while WaitForCommit raises sleepers before the
    // kernel compares the word. So either the writer sees the sleeper and wakes it, or the sleeper
    // finds the word changed and does not sleep. With nobody asleep the system call is saved.
    void Signal() {
        __atomic_add_fetch(&state->commits, 1, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&state->sleepers, __ATOMIC_SEQ_CST) != 0)
            FutexWake(&state->commits);
    }
    // Under the write lock, after the commit.
    void Publish(int64_t firstSeq, const std::vector<std::pair<std::string, int>>& rows) {
        // Row i of a transaction has number firstSeq + i, so rows must be in journal order and not
        // empty. Each ring slot is set to 0, filled, and then given its number, which lets Recent
        // detect a row that was overwritten while it was being read.
        for (size_t i = 0; i < rows.size(); ++i) {
            uint64_t seq = (uint64_t)firstSeq + i;
            RecentRow& r = state->recent[seq % kRecent];
            __atomic_store_n(&r.seq, 0, __ATOMIC_RELEASE);
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
            const std::string& upath = rows[i].first;
            r.kind = rows[i].second;
            r.length = upath.size() <= sizeof r.upath ? (uint32_t)upath.size() : UINT32_MAX;
            if (r.length != UINT32_MAX)
                std::memcpy(r.upath, upath.data(), upath.size());
            __atomic_store_n(&r.seq, seq, __ATOMIC_RELEASE);
        }
        // Raised after the rows are in place, so a reader that sees the new number finds them
        // written. With firstSeq 10 and three rows it becomes 12.
        __atomic_store_n(&state->recentHigh, (uint64_t)firstSeq + rows.size() - 1, __ATOMIC_RELEASE);
    }
    // Rows after seq from recent; false when recent does not hold all of them.
    bool Recent(int64_t seq, int limit, std::vector<JournalRow>* rows) {
        uint64_t high = __atomic_load_n(&state->recentHigh, __ATOMIC_ACQUIRE);
        // Nothing newer counts as success with no rows; RecentJournalAfter then asks the database
        // in case a commit was never published here.
        if (high <= (uint64_t)seq)
            return true;
        // The ring keeps 256 rows, so a reader at 100 with the newest at 400 lacks 44 of the 300
        // it needs and must use the journal table.
        if (high - (uint64_t)seq > (uint64_t)std::min(kRecent, limit))
            return false;
        for (uint64_t s = (uint64_t)seq + 1; s <= high; ++s) {
            RecentRow& r = state->recent[s % kRecent];
            if (__atomic_load_n(&r.seq, __ATOMIC_ACQUIRE) != s)
                return false;
            JournalRow row{(int64_t)s, std::string(), r.kind};
            uint32_t length = r.length;
            if (length > sizeof r.upath)
                return false;
            row.upath.assign(r.upath, length);
            // The fence keeps the reads of kind, length and path before the second check of seq.
            // If the number changed in between, the copy may mix two rows and is refused. Rows
            // already added to the list stay there, so the caller must discard it on false.
            __atomic_thread_fence(__ATOMIC_ACQUIRE);
            if (__atomic_load_n(&r.seq, __ATOMIC_ACQUIRE) != s)
                return false;
            rows->push_back(std::move(row));
        }
        return true;
    }
    static uint32_t Kind(uint32_t state) { return state & ((1u << kKindBits) - 1); }
    static uint32_t State(uint32_t generation, uint32_t kind) { return generation << kKindBits | kind; }
    // Signal 0 only probes. A refusal such as EPERM still means that the process exists, so only
    // ESRCH counts as gone. Values of 0 and below are answered first because kill would take them
    // as process groups.
    static bool Gone(int32_t pid) { return pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH); }

    // Fills a free slot that writers will look at in Fire. It returns false when the mapping is
    // read-only, the path exceeds the slot's 212 bytes, or no slot can be had; the registration is
    // then left to its owner's watcher thread.
    bool Arm(const std::string& upath, bool subtree, DWORD filter, int32_t event, uint64_t ownerStart,
             int64_t armSeq, Store::Armed* out) {
        if (!writable || upath.size() > sizeof(ArmedSlot::upath))
            return false;
        for (int pass = 0; pass < 2; ++pass) {
            for (int i = 0; i < kArmedSlots; ++i) {
                ArmedSlot& a = state->armed[i];
                uint32_t s = __atomic_load_n(&a.state, __ATOMIC_ACQUIRE);
                if (Kind(s) != kFree)
                    continue;
                // Each refill moves the generation: a free slot with state 40 (generation 5)
                // becomes 49 while filling and 50 once armed. A writer or an Armed token that
                // remembers generation 5 no longer matches. The exchange below also reserves the
                // slot against other processes that are arming.
                uint32_t generation = (s >> kKindBits) + 1;
                if (!__atomic_compare_exchange_n(&a.state, &s, State(generation, kFilling), false,
                                                 __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
                    continue;
                a.owner = getpid();
                a.claimer = 0;
                a.event = event;
                a.ownerStart = ownerStart;
                a.filter = filter;
                a.subtree = subtree;
                a.armSeq = armSeq;
                a.length = (uint32_t)upath.size();
                std::memcpy(a.upath, upath.data(), upath.size());
                // The release store makes the fields visible to any writer that reads the armed
                // state with acquire, so it must come after all of them.
                __atomic_store_n(&a.state, State(generation, kArmed), __ATOMIC_RELEASE);
                // Raises the scan bound of Fire to cover slot i and never lowers it. A failed
                // exchange reloads high, so the loop also ends when another process has raised the
                // bound far enough.
                uint32_t high = __atomic_load_n(&state->armedHigh, __ATOMIC_RELAXED);
                while (high < (uint32_t)i + 1 &&
                       !__atomic_compare_exchange_n(&state->armedHigh, &high, (uint32_t)i + 1, false,
                                                    __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
                }
                // A commit that came after the slot was read as free and before it was
                // published is the watcher's to find.
                __atomic_thread_fence(__ATOMIC_SEQ_CST);
                *out = Store::Armed{i, generation};
                return true;
            }
            // Full: slots left by processes that are gone go back (their handles went
            // with them).
            for (int i = 0; pass == 0 && i < kArmedSlots; ++i) {
                // Only settled or waiting slots are reclaimed here; one being filled or claimed
                // may still be in use by a live process. The generation is kept, so the next fill
                // moves on from it.
                ArmedSlot& a = state->armed[i];
                uint32_t s = __atomic_load_n(&a.state, __ATOMIC_ACQUIRE);
                if ((Kind(s) == kArmed || Kind(s) == kDone || Kind(s) == kRefused) && Gone(a.owner))
                    __atomic_compare_exchange_n(&a.state, &s, State(s >> kKindBits, kFree), false,
                                                __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
            }
        }
        return false;
    }
    // Only one side can move this generation out of armed. True means the caller won and must
    // signal the event itself; false means that a writer got there first and the slot has to wait
    // for Settled.
    bool Take(const Store::Armed& armed) {
        uint32_t s = State(armed.generation, kArmed);
        return __atomic_compare_exchange_n(&state->armed[armed.slot].state, &s,
                                           State(armed.generation, kDone), false, __ATOMIC_ACQ_REL,
                                           __ATOMIC_ACQUIRE);
    }
    // Tells the owner whether the writer that took the slot is through. lost is set when that
    // writer could not signal or died first, so the owner must do it.
    bool Settled(const Store::Armed& armed, bool* lost) {
        ArmedSlot& a = state->armed[armed.slot];
        uint32_t s = __atomic_load_n(&a.state, __ATOMIC_ACQUIRE);
        *lost = s == State(armed.generation, kRefused);
        if (s != State(armed.generation, kClaimed))
            return true;
        int32_t claimer = __atomic_load_n(&a.claimer, __ATOMIC_ACQUIRE);
        // A claimer of 0 means the writer has won the slot but not stored its pid yet, so it
        // counts as still at work.
        if (claimer == 0 || !Gone(claimer))
            return false;
        // The writer died between taking it and marking it signalled.
        *lost = true;
        return true;
    }
    // For the owner only, after Take succeeded or Settled returned true. The generation stays in
    // the word, so the next Arm can move past it.
    void Free(const Store::Armed& armed) {
        __atomic_store_n(&state->armed[armed.slot].state, State(armed.generation, kFree), __ATOMIC_RELEASE);
    }
    // The writer's part, under the write lock and after its commit is published: signals
    // every armed registration one of its rows concerns.
    void Fire(int64_t firstSeq, const std::vector<std::pair<std::string, int>>& rows) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        uint32_t high = __atomic_load_n(&state->armedHigh, __ATOMIC_ACQUIRE);
        // Number of the transaction's last row; firstSeq 10 with three rows gives 12. A
        // registration armed at 12 or later has already taken all of them into account.
        const int64_t lastSeq = firstSeq + (int64_t)rows.size() - 1;
        for (uint32_t i = 0; i < high && i < (uint32_t)kArmedSlots; ++i) {
            ArmedSlot& a = state->armed[i];
            uint32_t s = __atomic_load_n(&a.state, __ATOMIC_ACQUIRE);
            if (Kind(s) != kArmed)
                continue;
            // These fields are read before the slot is claimed and may be changing under a refill.
            // They count only if the exchange below still finds the same state word, generation
            // included.
            int64_t armSeq = a.armSeq;
            if (armSeq >= lastSeq)
                continue;
            std::string_view upath(a.upath, std::min<size_t>(a.length, sizeof a.upath));
            bool subtree = a.subtree != 0;
            DWORD filter = a.filter;
            bool concerned = false;
            // Rows up to armSeq are older than the registration. With rows 10 to 12 and armSeq 10,
            // only 11 and 12 are tested.
            for (size_t j = 0; j < rows.size() && !concerned; ++j)
                concerned = firstSeq + (int64_t)j > armSeq &&
                            NotificationConcerns(upath, subtree, filter, rows[j].second, rows[j].first);
            uint32_t generation = s >> kKindBits;
            if (!concerned || !__atomic_compare_exchange_n(&a.state, &s, State(generation, kClaimed), false,
                                                           __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
                continue;
            // Stored at once after the claim, so that Settled can tell a writer at work from one
            // that died before marking the slot.
            __atomic_store_n(&a.claimer, getpid(), __ATOMIC_RELEASE);
            // Only while the owner holds it: once it is gone, the index may name another
            // object. Refused, it is the owner's to signal.
            bool signalled = SignalArmedEvent(a.event, a.owner, a.ownerStart);
            __atomic_store_n(&a.state, State(generation, signalled ? kDone : kRefused), __ATOMIC_RELEASE);
        }
    }
    // The lock was left by a writer that died: its commit may have been made but not
    // announced.
    void Recover() {
        // Call with the writer lock held. An odd counter left by the dead writer becomes even at a
        // new value, for example 7 to 8, so caches filled at 6 are refreshed and caching can
        // resume. The signal then sends watchers to the journal for the commit.
        uint64_t c = __atomic_load_n(&state->changes, __ATOMIC_ACQUIRE);
        if (c & 1)
            __atomic_add_fetch(&state->changes, 1, __ATOMIC_ACQ_REL);
        Signal();
    }
};

// ---- the value cache of the process

struct Store::Cache {
    struct Entry {
        // False records that the value is known to be missing, so a repeated miss needs no query
        // either.
        bool present = false;
        Value value;
    };
    struct Key {
        int8_t exists = -1; // unknown
        std::unordered_map<std::string, Entry> values;
    };
    static constexpr size_t kMaxEntries = 100000;
    // Ids are not reused, so a thread's cache cannot mistake a new store for a deleted one that
    // had the same address.
    static uint64_t NextId() {
        static std::atomic<uint64_t> next{1};
        return next.fetch_add(1);
    }
    std::shared_mutex m;
    bool valid = false;
    uint64_t changes = 0; // the counter the cache is current with
    int64_t seq = 0;      // the last journal row it applied
    size_t entries = 0;
    const uint64_t id = NextId();
    std::unordered_map<std::string, Key> keys; // by upper-cased path

    void Clear() {
        keys.clear();
        entries = 0;
    }
    // What one change journalled makes stale.
    void Apply(const std::string& upath, int kind) {
        // A deleted key takes its descendants with it: deleting X\A drops X\A and X\A\B but not
        // X\AB, thanks to the separator test. The map is unordered, so every cached key has to be
        // looked at.
        if (kind == kJournalDeleted) {
            for (auto it = keys.begin(); it != keys.end();) {
                const std::string& p = it->first;
                bool under = p.size() > upath.size() && p[upath.size()] == '\\' &&
                             p.compare(0, upath.size(), upath) == 0;
                if (p == upath || under) {
                    entries -= it->second.values.size();
                    it = keys.erase(it);
                } else {
                    ++it;
                }
            }
        } else if (kind == kJournalLastSet || kind == kJournalCreated) {
            // A created key is dropped as well, because the cache may remember that it does not
            // exist. Name changes need no action, since lists of subkeys are not cached.
            auto it = keys.find(upath);
            if (it != keys.end()) {
                entries -= it->second.values.size();
                keys.erase(it);
            }
        }
    }
};

// ---- Store

namespace {
// Guards the pool map and the lists in it, not the connections, which belong to the thread that
// acquired them.
std::mutex g_poolLock;
} // namespace

struct ConnectionPool {
    // Idle connections, not owned here; ownership stays in all whether a connection is idle or in
    // use.
    std::vector<Connection*> free;
    std::vector<std::unique_ptr<Connection>> all;
};

namespace {
// Pools by store; kept outside the store so that a child of a fork can drop its
// inherited connections without closing them.
std::unordered_map<const void*, ConnectionPool>& Pools() {
    // Allocated once and not destroyed, so that a store used during static destruction still finds
    // it.
    static auto* pools = new std::unordered_map<const void*, ConnectionPool>;
    return *pools;
}
} // namespace

Store::Store(const std::string& file) : file_(file), cache_(std::make_unique<Cache>()) {}

Store::~Store() {
    // Declared outside the locked block so that the connections close after g_poolLock is released
    // and other threads need not wait for SQLite.
    std::unique_ptr<ConnectionPool> pool;
    {
        std::lock_guard<std::mutex> g(g_poolLock);
        auto it = Pools().find(this);
        if (it != Pools().end()) {
            pool = std::make_unique<ConnectionPool>(std::move(it->second));
            Pools().erase(it);
        }
    }
}

namespace {
// Bumped in a forked child, which makes the store remembered by its surviving thread stale.
std::atomic<uint64_t> g_forks{0};
// Guards replacement of the process store. Take it before g_poolLock, as Process and the fork
// handlers do.
std::mutex g_processLock;
} // namespace

Store& Store::Process() {
    static Store* current = nullptr;
    static pid_t owner = 0;
    static std::once_flag atFork;
    // A child must not inherit either lock held by a thread it does not have.
    std::call_once(atFork, [] {
        // Both locks are taken before the fork and released on either side, so no other thread can
        // be halfway through changing the pools when the child's copy is made.
        pthread_atfork([] { g_processLock.lock(), g_poolLock.lock(); },
                       [] { g_poolLock.unlock(), g_processLock.unlock(); },
                       [] {
                           g_forks.fetch_add(1);
                           g_poolLock.unlock(), g_processLock.unlock();
                       });
    });
    // The store stays while the root and the process do: no lock, no system call.
    struct Mine {
        Store* store = nullptr;
        uint64_t root = ~0ull, forks = ~0ull;
    };
    thread_local Mine mine; // one lookup of the thread's storage, not three
    uint64_t root = MachineRootGeneration(), forks = g_forks.load(std::memory_order_acquire);
    if (mine.store && mine.root == root && mine.forks == forks)
        return *mine.store;
    std::lock_guard<std::mutex> g(g_processLock);
    std::string file = MachinePath("registry.db");
    // The store is replaced when the machine root now leads to another file or when this is a
    // forked child.
    if (!(current && current->file_ == file && owner == getpid())) {
        if (current && owner == getpid()) {
            // References returned earlier for the old root end here, so callers should ask
            // Process() again and not keep one.
            delete current;
        } else if (current) {
            // Inherited over a fork: its connections stay open, unused (see Connection).
            std::lock_guard<std::mutex> p(g_poolLock);
            Pools().erase(current);
        }
        current = new Store(file);
        owner = getpid();
        // An open failure is kept in the store and returned by its later operations; it is not
        // retried until the store is replaced.
        current->openError_ = current->Open();
    }
    mine = Mine{current, root, forks};
    return *current;
}

// A store with its own pool and cache, owned by the caller. Unlike the one from Process(), it is
// not deleted when the machine root moves.
std::unique_ptr<Store> Store::OpenPrivate() {
    std::unique_ptr<Store> s(new Store(MachinePath("registry.db")));
    s->openError_ = s->Open();
    return s;
}

Connection* Store::Acquire() {
    {
        std::lock_guard<std::mutex> g(g_poolLock);
        ConnectionPool& pool = Pools()[this];
        if (!pool.free.empty()) {
            Connection* c = pool.free.back();
            pool.free.pop_back();
            return c;
        }
    }
    // Opened outside the lock, since opening may take time. The new connection goes into all but
    // not into free; Release puts it there after its first use. The pool therefore grows to the
    // largest number of simultaneous users and shrinks only with the store.
    auto c = std::make_unique<Connection>();
    c->pid = getpid();
    if (OpenConnection(file_, readOnly_, &c->db) != SQLITE_OK)
        return nullptr;
    // Most reads are served by the cache; a small page cache per connection is enough.
    sqlite3_exec(c->db, "PRAGMA cache_size=-512", nullptr, nullptr, nullptr);
    Connection* raw = c.get();
    std::lock_guard<std::mutex> g(g_poolLock);
    Pools()[this].all.push_back(std::move(c));
    return raw;
}

void Store::Release(Connection* conn) {
    std::lock_guard<std::mutex> g(g_poolLock);
    Pools()[this].free.push_back(conn);
}

// Runs f on a connection no other thread holds. Guarded catches SQLite failures, so the connection
// goes back to the pool before the error code is returned.
template <class F> DWORD Store::WithConnection(F&& f) {
    if (openError_)
        return openError_;
    Connection* c = Acquire();
    if (!c)
        return ERROR_REGISTRY_IO_FAILED;
    DWORD rc = Guarded([&]() -> DWORD { return f(*c); });
    Release(c);
    return rc;
}

DWORD Store::Open() {
    MachineRoot(); // creates the root folder
    // The file's mode decides who may write, and who may read: the settings are the
    // owner's, readable by the file's group (0640 whatever the umask), never by others.
    platform::CreatePrivateFile(file_, 0640);
    sqlite3* db = nullptr;
    int rc = OpenConnection(file_, false, &db);
    // A caller without write permission still gets a store for reading; writes then fail with
    // ERROR_ACCESS_DENIED.
    if (rc != SQLITE_OK && (rc = OpenConnection(file_, true, &db)) != SQLITE_OK)
        return Win32FromSqlite(rc);
    auto conn = std::make_unique<Connection>();
    conn->db = db;
    conn->pid = getpid();
    // SQLite may grant a read-write request as read-only when the file is protected, so the result
    // of the open alone does not tell.
    readOnly_ = sqlite3_db_readonly(db, "main") == 1;
    shared_ = std::make_unique<Shared>(file_ + "-state");
    if (!shared_->state)
        shared_.reset();
    if (!readOnly_) {
        // In WAL mode readers keep their snapshot while one writer commits, so reads do not wait
        // for a transaction.
        if ((rc = ExecRetrying(db, "PRAGMA journal_mode=WAL")) != SQLITE_OK)
            return Win32FromSqlite(rc);
    }
    ExecRetrying(db, "PRAGMA synchronous=NORMAL");
    int version = UserVersion(db);
    // The first connection stays in the pool: it keeps the WAL index mapped.
    Connection* first = conn.get();
    {
        std::lock_guard<std::mutex> g(g_poolLock);
        Pools()[this].all.push_back(std::move(conn));
        Pools()[this].free.push_back(first);
    }
    if (version >= 2 || readOnly_)
        return ERROR_SUCCESS;
    if (version == 1)
        return (rc = UpgradeJournal(db)) == SQLITE_OK ? ERROR_SUCCESS : Win32FromSqlite(rc);
    int64_t now = NowFileTime();
    // Tables, root keys and user_version go in as one transaction, so an interrupted creation
    // leaves version 0 and is run again. If two processes create at the same time, the second
    // waits at BEGIN and then finds everything there, which IF NOT EXISTS and OR IGNORE tolerate.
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
        "CREATE TABLE IF NOT EXISTS journal(seq INTEGER PRIMARY KEY, upath TEXT NOT NULL,"
        " kind INTEGER NOT NULL);";
    // The parent is looked up by its upath, so it must be added before its children and be given
    // in upper case. The paths are spliced into the SQL text and must not contain quotes.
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
    schema += "PRAGMA user_version=2; COMMIT;";
    rc = ExecRetrying(db, schema.c_str());
    if (rc != SQLITE_OK) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return Win32FromSqlite(rc);
    }
    return ERROR_SUCCESS;
}

// ---- writes

namespace {
// Set while this thread is inside Write. A nested Write would wait for the mutex its own thread
// holds, so it is refused instead.
thread_local bool t_writing = false;
} // namespace

void Store::SetAfterCommitHook(void (*hook)()) {
    // The hook runs on the writing thread between the commit and its announcement, with the writer
    // lock held. A Write from inside it returns ERROR_BUSY.
    g_afterCommit = hook;
}

// Without a writable mapping this does nothing, and writers are kept apart by BEGIN IMMEDIATE
// alone. EOWNERDEAD means the lock was obtained from a dead holder; it must be marked consistent
// before the unlock, or the mutex becomes unusable for everyone.
void Store::LockWriters() {
    if (!shared_ || !shared_->writable)
        return;
    int r = pthread_mutex_lock(&shared_->state->writer);
    if (r == EOWNERDEAD) {
        pthread_mutex_consistent(&shared_->state->writer);
        shared_->Recover();
    }
}

void Store::UnlockWriters() {
    if (shared_ && shared_->writable)
        pthread_mutex_unlock(&shared_->state->writer);
}

void Store::RecoverDeadWriter() {
    if (!shared_ || !shared_->writable)
        return;
    // Only tries the lock: if a live writer holds it, there is nothing to recover and the caller
    // does not wait.
    int r = pthread_mutex_trylock(&shared_->state->writer);
    if (r == EOWNERDEAD) {
        pthread_mutex_consistent(&shared_->state->writer);
        shared_->Recover();
    }
    if (r == 0 || r == EOWNERDEAD)
        pthread_mutex_unlock(&shared_->state->writer);
}

void Store::AnnounceCommits() {
    if (!shared_ || !shared_->writable)
        return;
    // While it is odd, a live writer is about to announce its own commit.
    uint64_t c = shared_->Changes();
    if (c & 1)
        return;
    // Adding 2 keeps the counter even but makes caches at the old value refresh from the journal.
    // If the exchange fails, someone else moved the counter, which has the same effect.
    __atomic_compare_exchange_n(&shared_->state->changes, &c, c + 2, false, __ATOMIC_ACQ_REL,
                                __ATOMIC_ACQUIRE);
    shared_->Signal();
}

bool Store::PublishArmed(const std::string& upath, bool subtree, DWORD filter, int32_t event,
                         uint64_t ownerStart, int64_t armSeq, Armed* armed) {
    return shared_ && shared_->Arm(upath, subtree, filter, event, ownerStart, armSeq, armed);
}

bool Store::TakeArmed(const Armed& armed) {
    return shared_ && shared_->Take(armed);
}

bool Store::ArmedSettled(const Armed& armed, bool* lost) {
    *lost = false;
    // Without shared state no writer can hold a registration, so it counts as settled.
    return !shared_ || shared_->Settled(armed, lost);
}

void Store::FreeArmed(const Armed& armed) {
    if (shared_)
        shared_->Free(armed);
}

// Without shared state this is a constant 0, so the watcher then learns of commits only by its
// regular look at the journal.
uint32_t Store::CommitSignal() const {
    return shared_ ? __atomic_load_n(&shared_->state->commits, __ATOMIC_ACQUIRE) : 0;
}

void Store::WaitForCommit(uint32_t seen, DWORD ms) {
    // Splits milliseconds into seconds and nanoseconds: 1500 becomes 1 s and 500000000 ns.
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    if (!shared_) {
        nanosleep(&ts, nullptr);
        return;
    }
    uint32_t* word = &shared_->state->commits;
    __atomic_add_fetch(&shared_->state->sleepers, 1, __ATOMIC_SEQ_CST);
    // The kernel sleeps only if the word still equals seen, so a commit made just before the call
    // is not slept through. The wait may also end early for other reasons, so callers compare
    // CommitSignal again.
    syscall(SYS_futex, word, FUTEX_WAIT, seen, &ts, nullptr, 0);
    __atomic_sub_fetch(&shared_->state->sleepers, 1, __ATOMIC_SEQ_CST);
}

// Runs body in one transaction and commits only if it returns ERROR_SUCCESS. The body runs at most
// once: the loop repeats only while BEGIN is busy, and every path after that leaves it.
DWORD Store::Write(const std::function<DWORD(Transaction&)>& body) {
    if (openError_)
        return openError_;
    if (readOnly_)
        return ERROR_ACCESS_DENIED;
    if (t_writing)
        return ERROR_BUSY; // one transaction at a time per thread
    Connection* c = Acquire();
    if (!c)
        return ERROR_REGISTRY_IO_FAILED;
    t_writing = true;
    LockWriters();
    DWORD outcome = ERROR_SUCCESS;
    for (int attempt = 0;; ++attempt) {
        int rc = c->Exec(kBegin);
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
            if (attempt < 20) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            outcome = ERROR_BUSY;
            break;
        }
        if (rc != SQLITE_OK) {
            outcome = Win32FromSqlite(rc);
            break;
        }
        Transaction txn(*this, *c);
        DWORD result = Guarded([&] { return body(txn); });
        if (result == ERROR_SUCCESS) {
            result = Guarded([&] {
                // Keep the journal short: readers only look a little way back.
                int64_t last = txn.lastSeq_;
                if (last > 0 && last % 256 == 0) {
                    Stmt s(c->Prepare("DELETE FROM journal WHERE seq <= ?1"));
                    s.Bind(1, last - 50000).Step();
                }
                return (DWORD)ERROR_SUCCESS;
            });
        }
        if (result != ERROR_SUCCESS) {
            c->Exec(kRollback);
            outcome = result;
            break;
        }
        // A body that journalled nothing leaves lastSeq_ at 0. It is still committed, but caches
        // stay current and nobody is woken.
        bool changed = txn.lastSeq_ != 0;
        uint64_t before = 0;
        // Odd from before the commit is seen until it has been announced.
        if (changed && shared_)
            before = __atomic_fetch_add(&shared_->state->changes, 1, __ATOMIC_ACQ_REL);
        // A busy COMMIT leaves the transaction open, so it can be tried again without running the
        // body a second time.
        for (int tries = 0;; ++tries) {
            rc = c->Exec(kCommit);
            if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && tries < 100) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            break;
        }
        if (rc != SQLITE_OK) {
            // Nothing changed, yet the counter must become even again or no process could use its
            // cache. Its new value merely costs the caches one refresh.
            c->Exec(kRollback);
            if (changed && shared_)
                __atomic_add_fetch(&shared_->state->changes, 1, __ATOMIC_ACQ_REL);
            outcome = Win32FromSqlite(rc);
            break;
        }
        if (changed) {
            if (g_afterCommit)
                g_afterCommit();
            if (shared_) {
                // The rows go out before the counter turns even and before the signal, so a woken
                // watcher can find them in shared memory.
                shared_->Publish(txn.firstSeq_, txn.journaled_);
                uint64_t after = __atomic_add_fetch(&shared_->state->changes, 1, __ATOMIC_ACQ_REL);
                // The waiters first: nothing stands between the commit and their wake.
                if (shared_->writable)
                    shared_->Fire(txn.firstSeq_, txn.journaled_);
                shared_->Signal();
                // This process's cache learns its own change without reading the journal,
                // when nothing else was committed since it was last current.
                std::unique_lock<std::shared_mutex> g(cache_->m);
                Cache& cache = *cache_;
                // An example that passes: the cache is at count 10 and row 40, the commit moves
                // the counter from 10 to 12, and its first row is 41. In any other case the cache
                // is left stale, and the next read catches up in RefreshCache.
                if (cache.valid && cache.changes == before && after == before + 2 &&
                    cache.seq + 1 == txn.firstSeq_) {
                    for (auto& j : txn.journaled_)
                        cache.Apply(j.first, j.second);
                    cache.seq = txn.lastSeq_;
                    cache.changes = after;
                }
            }
        }
        break;
    }
    // Unlocked only after the announcement, so commits reach the ring, the armed slots and the
    // counter one at a time and in order.
    UnlockWriters();
    t_writing = false;
    Release(c);
    return outcome;
}

// ---- reads

namespace {

// What one thread read lately, good while the machine's change counter stays where it
// was when it was read. A hit touches no memory that another thread writes (the
// process cache's lock was written by every read of every thread).
struct ThreadEntry {
    bool present = false;
    Value value;
};
struct ThreadKey {
    int8_t exists = -1; // unknown
    std::unordered_map<std::string, ThreadEntry> values;
};
struct ThreadCache {
    static constexpr size_t kMaxEntries = 4096;
    uint64_t store = 0;   // the process cache it belongs to
    uint64_t changes = 1; // odd: holds nothing yet
    size_t entries = 0;
    std::unordered_map<std::string, ThreadKey> keys;
    std::string lastPath; // callers mostly read several values of one key in a row
    // Points into keys. Adding entries does not move the nodes of an unordered_map, so the pointer
    // stays good until Clear, which resets it.
    ThreadKey* lastKey = nullptr;

    // This thread's cache, emptied when it was filled for another store or count; none
    // once the thread's storage went (static destructors of an exiting process may
    // still read).
    static ThreadCache* For(uint64_t storeId, uint64_t current) {
        // A plain bool has no destructor, so it can still be read after Holder's destructor has
        // set it at thread exit.
        thread_local bool gone = false;
        struct Holder {
            ThreadCache cache;
            bool& gone;
            ~Holder() { gone = true; }
        };
        if (gone)
            return nullptr;
        thread_local Holder mine{ThreadCache{}, gone};
        ThreadCache& c = mine.cache;
        // There is no per-key invalidation at this level: any move of the change counter empties
        // the thread's cache, which then refills from the process cache.
        if (c.store != storeId || c.changes != current) {
            c.Clear();
            c.store = storeId;
            c.changes = current;
        }
        return &c;
    }
    void Clear() {
        keys.clear();
        entries = 0;
        lastKey = nullptr;
        lastPath.clear();
    }
    ThreadKey* Find(const std::string& upath) {
        if (lastKey && lastPath == upath)
            return lastKey;
        auto it = keys.find(upath);
        if (it == keys.end())
            return nullptr;
        lastPath = upath;
        lastKey = &it->second;
        return lastKey;
    }
    ThreadKey* Add(const std::string& upath) {
        // At the limit everything is dropped; nothing is evicted singly. Pointers returned by an
        // earlier Find or Add are then invalid, so do not hold one across a call to Remember.
        if (entries >= kMaxEntries)
            Clear();
        ++entries;
        return &keys[upath];
    }
    void Remember(const std::string& upath, int8_t exists) {
        if (ThreadKey* k = Add(upath))
            k->exists = exists;
    }
    void Remember(const std::string& upath, const std::string& uname, bool present, const Value& value) {
        ThreadKey* k = Add(upath);
        k->exists = 1;
        ThreadEntry& e = k->values[uname];
        e.present = present;
        e.value = value;
    }
};

// Copies a cached value out; the name only when asked for.
DWORD CopyValue(bool present, const Value& from, Value* to, bool withName) {
    // On a known miss the output value is left untouched.
    if (!present)
        return ERROR_FILE_NOT_FOUND;
    if (withName)
        to->name = from.name;
    to->type = from.type;
    to->data = from.data;
    return ERROR_SUCCESS;
}

} // namespace

bool Store::CacheUsable(uint64_t* changes) {
    *changes = shared_ ? shared_->Changes() : 1;
    // Odd means that a commit is under way, or that there is no shared state. The read then goes
    // to the database and leaves nothing in the caches.
    return (*changes & 1) == 0;
}

// Brings the process cache up to the given even count and returns the journal row it is current
// with. Callers compare that row again before they store a result. It takes cache.m itself, so it
// must be called without that lock.
int64_t Store::RefreshCache(Connection& c, uint64_t changes) {
    Cache& cache = *cache_;
    {
        std::shared_lock<std::shared_mutex> g(cache.m);
        if (cache.valid && cache.changes == changes)
            return cache.seq;
    }
    std::unique_lock<std::shared_mutex> g(cache.m);
    // Checked again because another thread may have refreshed between the shared and the exclusive
    // lock.
    if (cache.valid && cache.changes == changes)
        return cache.seq;
    auto lastSeq = [&] {
        Stmt s(c.Prepare(kLastSeq));
        return s.Step() ? s.Int(0) : int64_t(0);
    };
    if (!cache.valid) {
        cache.Clear();
        // An empty cache has nothing to invalidate, so it starts from the newest journal row and
        // needs no older ones.
        cache.seq = lastSeq();
        cache.valid = true;
        cache.changes = changes;
        return cache.seq;
    }
    const int kLimit = 1000;
    std::vector<JournalRow> rows;
    {
        Stmt s(c.Prepare("SELECT seq, upath, kind FROM journal WHERE seq > ?1 ORDER BY seq LIMIT ?2"));
        s.Bind(1, cache.seq).Bind(2, (int64_t)kLimit);
        while (s.Step())
            rows.push_back(JournalRow{s.Int(0), s.Text(1), (int)s.Int(2)});
    }
    // Rows pruned before this process read them, or too many to apply: start afresh.
    if (rows.size() >= (size_t)kLimit || (!rows.empty() && rows.front().seq != cache.seq + 1)) {
        cache.Clear();
        cache.seq = lastSeq();
    } else {
        for (auto& r : rows)
            cache.Apply(r.upath, r.kind);
        if (!rows.empty())
            cache.seq = rows.back().seq;
    }
    // Updated even when no rows came, because the counter also moves for a failed commit or a
    // repeated announcement.
    cache.changes = changes;
    return cache.seq;
}

DWORD Store::ReadValue(Connection& c, const std::string& upath, const std::string& uname, Value* value) {
    {
        Stmt s(c.Prepare("SELECT v.name, v.type, v.data FROM vals v JOIN keys k ON v.key=k.id"
                         " WHERE k.upath=?1 AND v.uname=?2"));
        s.Bind(1, upath).Bind(2, uname);
        if (s.Step()) {
            value->name = s.Text(0);
            value->type = (DWORD)s.Int(1);
            value->data = s.Blob(2);
            return ERROR_SUCCESS;
        }
    }
    // Only a miss pays for the second query, which separates a missing value from a missing key.
    return c.KeyId(upath) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
}

bool Store::KeyExists(const std::string& path) {
    std::string upath = UpperName(path);
    uint64_t changes;
    bool usable = CacheUsable(&changes);
    if (usable) {
        ThreadCache* mine = ThreadCache::For(cache_->id, changes);
        if (ThreadKey* k = mine ? mine->Find(upath) : nullptr; k && k->exists >= 0)
            return k->exists == 1;
        // This shared lock ends with the enclosing block, before the database path, where
        // RefreshCache may need the same mutex exclusively.
        std::shared_lock<std::shared_mutex> g(cache_->m);
        if (cache_->valid && cache_->changes == changes) {
            auto k = cache_->keys.find(upath);
            if (k != cache_->keys.end() && k->second.exists >= 0) {
                if (mine)
                    mine->Remember(upath, k->second.exists);
                return k->second.exists == 1;
            }
        }
    }
    bool exists = false;
    // The returned code is not looked at, so a database failure is reported as a key that does not
    // exist.
    WithConnection([&](Connection& c) -> DWORD {
        const int64_t seq = usable ? RefreshCache(c, changes) : 0;
        exists = c.KeyId(upath) != 0;
        if (usable) {
            std::unique_lock<std::shared_mutex> g(cache_->m);
            Cache& cache = *cache_;
            if (cache.valid && cache.changes == changes && cache.seq == seq) {
                // A full cache takes no new entries, but the ones it has stay useful until a
                // change drops them.
                if (cache.entries < Cache::kMaxEntries) {
                    cache.keys[upath].exists = exists ? 1 : 0;
                    ++cache.entries;
                }
                if (ThreadCache* mine = ThreadCache::For(cache.id, changes))
                    mine->Remember(upath, exists ? 1 : 0);
            }
        }
        return ERROR_SUCCESS;
    });
    return exists;
}

DWORD Store::GetValue(const std::string& keyPath, const std::string& name, Value* value) {
    return GetValueUpper(UpperName(keyPath), UpperName(name), value);
}

// Both names must already be upper-cased; GetValue does that for other callers. A key found in a
// cache without this value settles nothing, so the search goes on to the next level.
DWORD Store::GetValueUpper(const std::string& upath, const std::string& uname, Value* value, bool withName) {
    uint64_t changes;
    bool usable = CacheUsable(&changes);
    if (usable) {
        ThreadCache* mine = ThreadCache::For(cache_->id, changes);
        if (ThreadKey* key = mine ? mine->Find(upath) : nullptr) {
            if (key->exists == 0)
                return ERROR_KEY_DELETED;
            auto v = key->values.find(uname);
            if (v != key->values.end())
                return CopyValue(v->second.present, v->second.value, value, withName);
        }
        std::shared_lock<std::shared_mutex> g(cache_->m);
        Cache& cache = *cache_;
        if (cache.valid && cache.changes == changes) {
            auto k = cache.keys.find(upath);
            if (k != cache.keys.end()) {
                if (k->second.exists == 0) {
                    if (mine)
                        mine->Remember(upath, 0);
                    return ERROR_KEY_DELETED;
                }
                auto v = k->second.values.find(uname);
                if (v != k->second.values.end()) {
                    if (mine)
                        mine->Remember(upath, uname, v->second.present, v->second.value);
                    return CopyValue(v->second.present, v->second.value, value, withName);
                }
            }
        }
    }
    return WithConnection([&](Connection& c) -> DWORD {
        const int64_t seq = usable ? RefreshCache(c, changes) : 0;
        // A database read fills in the name whatever withName says. An SQLite failure throws past
        // the block below, so only success, a missing value or a missing key is ever cached.
        DWORD rc = ReadValue(c, upath, uname, value);
        if (usable) {
            std::unique_lock<std::shared_mutex> g(cache_->m);
            Cache& cache = *cache_;
            // Another reader may have applied journal rows since: one of them may be a
            // commit this read came before, whose invalidation is already spent.
            if (cache.valid && cache.changes == changes && cache.seq == seq) {
                bool present = rc == ERROR_SUCCESS;
                if (cache.entries < Cache::kMaxEntries) {
                    Cache::Key& k = cache.keys[upath];
                    k.exists = rc == ERROR_KEY_DELETED ? 0 : 1;
                    if (rc != ERROR_KEY_DELETED) {
                        Cache::Entry& e = k.values[uname];
                        e.present = present;
                        e.value = present ? *value : Value{};
                    }
                    ++cache.entries;
                }
                if (ThreadCache* mine = ThreadCache::For(cache.id, changes)) {
                    if (rc == ERROR_KEY_DELETED)
                        mine->Remember(upath, 0);
                    else
                        mine->Remember(upath, uname, present, present ? *value : Value{});
                }
            }
        }
        return rc;
    });
}

// Rebuilds the path in the letter case in which each key was created, so hkey_users\abc may give
// HKEY_USERS\Abc. One missing level fails the whole call, and stored is written only on success.
DWORD Store::StoredPath(const std::string& path, std::string* stored) {
    return WithConnection([&](Connection& c) -> DWORD {
        std::string upath = UpperName(path);
        std::string out;
        // Walk up from the key, collecting each stored name.
        std::string cur = upath;
        std::vector<std::string> names;
        while (!cur.empty()) {
            // Scoped to one turn of the loop, because the next turn gets the same cached statement
            // and needs it reset.
            Stmt s(c.Prepare("SELECT name FROM keys WHERE upath=?1"));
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

// Each call is a query of its own, ordered by folded name, so a key added or removed between two
// calls shifts the later indexes. ListSubKeys avoids that by reading all names at once.
DWORD Store::EnumSubKey(const std::string& keyPath, DWORD index, std::string* name, int64_t* lastWrite) {
    return WithConnection([&](Connection& c) -> DWORD {
        int64_t id = c.KeyId(UpperName(keyPath));
        if (!id)
            return ERROR_KEY_DELETED;
        Stmt s(c.Prepare("SELECT name, mtime FROM keys WHERE parent=?1 ORDER BY uname LIMIT 1 OFFSET ?2"));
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
    return WithConnection([&](Connection& c) -> DWORD {
        int64_t id = c.KeyId(UpperName(keyPath));
        if (!id)
            return ERROR_KEY_DELETED;
        // Ids grow with each insert and SetValue updates in place, so the values come in the order
        // in which they were first created.
        Stmt s(c.Prepare("SELECT name, type, data FROM vals WHERE key=?1 ORDER BY id LIMIT 1 OFFSET ?2"));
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
    return WithConnection([&](Connection& c) -> DWORD {
        int64_t id = c.KeyId(UpperName(keyPath));
        if (!id)
            return ERROR_KEY_DELETED;
        // The output is cleared only once the key is known to exist; on ERROR_KEY_DELETED the
        // caller's list is unchanged.
        names->clear();
        Stmt s(c.Prepare("SELECT name FROM keys WHERE parent=?1 ORDER BY uname"));
        s.Bind(1, id);
        while (s.Step())
            names->push_back(s.Text(0));
        return ERROR_SUCCESS;
    });
}

DWORD Store::ListValues(const std::string& keyPath, std::vector<Value>* values) {
    return WithConnection([&](Connection& c) -> DWORD {
        int64_t id = c.KeyId(UpperName(keyPath));
        if (!id)
            return ERROR_KEY_DELETED;
        values->clear();
        Stmt s(c.Prepare("SELECT name, type, data FROM vals WHERE key=?1 ORDER BY id"));
        s.Bind(1, id);
        while (s.Step())
            values->push_back(Value{s.Text(0), (DWORD)s.Int(1), s.Blob(2)});
        return ERROR_SUCCESS;
    });
}

// Lengths are counted in wide characters of the converted name, not in UTF-8 bytes, and without a
// terminator. The caller's info is written only after all queries have succeeded, and values, if
// given, receives the rows read for it.
DWORD Store::QueryInfo(const std::string& keyPath, KeyInfo* info, std::vector<Value>* values) {
    return WithConnection([&](Connection& c) -> DWORD {
        std::string upath = UpperName(keyPath);
        KeyInfo out;
        int64_t id = 0;
        {
            Stmt s(c.Prepare("SELECT id, mtime FROM keys WHERE upath=?1"));
            s.Bind(1, upath);
            if (!s.Step())
                return ERROR_KEY_DELETED;
            id = s.Int(0);
            out.lastWrite = s.Int(1);
        }
        {
            Stmt s(c.Prepare("SELECT name FROM keys WHERE parent=?1"));
            s.Bind(1, id);
            while (s.Step()) {
                out.subKeys++;
                out.maxSubKeyLen = std::max<DWORD>(out.maxSubKeyLen, (DWORD)FromUtf8(s.Text(0)).size());
            }
        }
        std::vector<Value> vals;
        {
            Stmt s(c.Prepare("SELECT name, type, data FROM vals WHERE key=?1 ORDER BY id"));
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

// Gives 0 both for an empty journal and when the database cannot be read.
int64_t Store::LastSeq() {
    int64_t seq = 0;
    WithConnection([&](Connection& c) -> DWORD {
        Stmt s(c.Prepare(kLastSeq));
        seq = s.Step() ? s.Int(0) : 0;
        return ERROR_SUCCESS;
    });
    return seq;
}

int64_t Store::FirstSeq() {
    int64_t seq = 0;
    WithConnection([&](Connection& c) -> DWORD {
        Stmt s(c.Prepare("SELECT min(seq) FROM journal"));
        seq = s.Step() ? s.Int(0) : 0;
        return ERROR_SUCCESS;
    });
    return seq;
}

std::vector<JournalRow> Store::RecentJournalAfter(int64_t seq, int limit) {
    // Nothing there: a commit announced by another way (AnnounceCommits), or none.
    std::vector<JournalRow> rows;
    if (shared_ && shared_->Recent(seq, limit, &rows) && !rows.empty())
        return rows;
    return JournalAfter(seq, limit);
}

// Returns at most limit rows, oldest first. A full batch means there may be more, so callers go on
// from the last seq they got. A failed read may look like an empty journal.
std::vector<JournalRow> Store::JournalAfter(int64_t seq, int limit) {
    std::vector<JournalRow> rows;
    WithConnection([&](Connection& c) -> DWORD {
        Stmt s(c.Prepare("SELECT seq, upath, kind FROM journal WHERE seq > ?1 ORDER BY seq LIMIT ?2"));
        s.Bind(1, seq).Bind(2, (int64_t)limit);
        while (s.Step())
            rows.push_back(JournalRow{s.Int(0), s.Text(1), (int)s.Int(2)});
        return ERROR_SUCCESS;
    });
    return rows;
}

// ---- Transaction ----

int64_t Transaction::KeyId(const std::string& upath) {
    return conn_.KeyId(upath);
}

bool Transaction::KeyExists(const std::string& path) {
    return KeyId(UpperName(path)) != 0;
}

void Transaction::Journal(const std::string& upath, int kind) {
    // One row per path and kind is enough for a transaction: setting three values of a key
    // journals a single kJournalLastSet.
    for (auto& j : journaled_)
        if (j.second == kind && j.first == upath)
            return;
    // The list and the table grow together, so entry i has number firstSeq_ + i, as Publish and
    // Fire assume. The write lock keeps other writers from taking numbers in between.
    journaled_.emplace_back(upath, kind);
    Stmt s(conn_.Prepare("INSERT INTO journal(upath, kind) VALUES(?1, ?2)"));
    s.Bind(1, upath).Bind(2, (int64_t)kind).Step();
    lastSeq_ = sqlite3_last_insert_rowid(conn_.db);
    if (!firstSeq_)
        firstSeq_ = lastSeq_;
}

void Transaction::Touch(int64_t keyId) {
    Stmt s(conn_.Prepare("UPDATE keys SET mtime=?2 WHERE id=?1"));
    s.Bind(1, keyId).Bind(2, NowFileTime()).Step();
}

DWORD Transaction::CreateKey(const std::string& path, bool* created) {
    if (created)
        *created = false;
    // The first component must exist already, so this creates keys below a root but no new root. A
    // path without a separator skips the loop and succeeds if that key is there.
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
        // Doubled or trailing backslashes add no level. pos has already moved on, so continue
        // makes progress.
        if (name.empty())
            continue;
        prefix += "\\" + name;
        std::string uname = UpperName(name);
        std::string upath = parentUpath + "\\" + uname;
        int64_t id = KeyId(upath);
        if (!id) {
            Stmt s(
                conn_.Prepare("INSERT INTO keys(parent, name, uname, upath, mtime) VALUES(?1,?2,?3,?4,?5)"));
            s.Bind(1, parent).Bind(2, name).Bind(3, uname).Bind(4, upath).Bind(5, NowFileTime()).Step();
            // Read before the Journal calls below, whose own inserts would replace the last rowid.
            id = sqlite3_last_insert_rowid(conn_.db);
            Touch(parent);
            // The parent's row tells watchers that its list of subkeys changed. The new key's own
            // row also clears any cached note that it does not exist. Intermediate keys created on
            // the way get the same two rows.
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
        // A key with subkeys is refused here; DeleteTree is the call that removes them.
        Stmt s(conn_.Prepare("SELECT 1 FROM keys WHERE parent=?1 LIMIT 1"));
        s.Bind(1, id);
        if (s.Step())
            return ERROR_ACCESS_DENIED;
    }
    {
        // The schema has no foreign keys, so the values must be deleted explicitly or they would
        // stay behind without a key.
        Stmt s(conn_.Prepare("DELETE FROM vals WHERE key=?1"));
        s.Bind(1, id).Step();
    }
    {
        Stmt s(conn_.Prepare("DELETE FROM keys WHERE id=?1"));
        s.Bind(1, id).Step();
    }
    std::string parent = ParentPath(upath);
    if (int64_t pid = KeyId(parent))
        Touch(pid);
    Journal(upath, kJournalDeleted);
    Journal(parent, kJournalName);
    return ERROR_SUCCESS;
}

// Removes everything below a key, and the key itself unless keepKey is set. A root may therefore
// be emptied but not removed.
DWORD Transaction::DeleteTree(const std::string& path, bool keepKey) {
    std::string upath = UpperName(path);
    if (!keepKey && IsHive(upath))
        return ERROR_ACCESS_DENIED;
    int64_t id = KeyId(upath);
    if (!id)
        return ERROR_FILE_NOT_FOUND;
    std::string low = SubtreeLow(upath), high = SubtreeHigh(upath);
    if (keepKey) {
        // Only direct children get a kJournalDeleted row. Caches and notifications take such a row
        // to cover the keys below it, so deeper levels need none. The names must be collected
        // before the range delete at the end.
        std::vector<std::string> children;
        {
            Stmt s(conn_.Prepare("SELECT uname FROM keys WHERE parent=?1"));
            s.Bind(1, id);
            while (s.Step())
                children.push_back(s.Text(0));
        }
        bool hadValues;
        {
            Stmt s(conn_.Prepare("DELETE FROM vals WHERE key=?1"));
            s.Bind(1, id).Step();
            hadValues = sqlite3_changes(conn_.db) > 0;
        }
        if (hadValues)
            Journal(upath, kJournalLastSet);
        if (!children.empty()) {
            for (auto& c : children)
                Journal(upath + "\\" + c, kJournalDeleted);
            Journal(upath, kJournalName);
        }
        // Emptying a key that was empty already changes neither its time nor the journal, so no
        // one is woken.
        if (hadValues || !children.empty())
            Touch(id);
    } else {
        Stmt s(conn_.Prepare("DELETE FROM vals WHERE key=?1"));
        s.Bind(1, id).Step();
        Stmt k(conn_.Prepare("DELETE FROM keys WHERE id=?1"));
        k.Bind(1, id).Step();
        std::string parent = ParentPath(upath);
        if (int64_t pid = KeyId(parent))
            Touch(pid);
        Journal(upath, kJournalDeleted);
        Journal(parent, kJournalName);
    }
    {
        // Values go before keys, since the subquery finds them through the key rows. The range
        // starts at the path plus a backslash, so it leaves out the key itself, which the branches
        // above have dealt with.
        Stmt s(conn_.Prepare(
            "DELETE FROM vals WHERE key IN (SELECT id FROM keys WHERE upath>=?1 AND upath<?2)"));
        s.Bind(1, low).Bind(2, high).Step();
    }
    {
        Stmt s(conn_.Prepare("DELETE FROM keys WHERE upath>=?1 AND upath<?2"));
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
    // An existing value keeps its place and the letter case of its name. It is updated
    // in place: an insert, even one that turns into an update, also rewrites the table's
    // sequence row, one more page for every commit.
    std::string uname = UpperName(name);
    {
        Stmt s(conn_.Prepare("UPDATE vals SET type=?3, data=?4 WHERE key=?1 AND uname=?2"));
        s.Bind(1, id).Bind(2, uname).Bind(3, (int64_t)type).BindBlob(4, data).Step();
    }
    // SQLite counts matched rows even when the new data equals the old, so 0 means that the value
    // does not exist yet. Writing equal data therefore still updates the key's time and fires its
    // watchers.
    if (sqlite3_changes(conn_.db) == 0) {
        Stmt s(conn_.Prepare("INSERT INTO vals(key, name, uname, type, data) VALUES(?1,?2,?3,?4,?5)"));
        s.Bind(1, id).Bind(2, name).Bind(3, uname).Bind(4, (int64_t)type).BindBlob(5, data).Step();
    }
    Touch(id);
    Journal(upath, kJournalLastSet);
    return ERROR_SUCCESS;
}

DWORD Transaction::DeleteValue(const std::string& keyPath, const std::string& name) {
    std::string upath = UpperName(keyPath);
    int64_t id = KeyId(upath);
    if (!id)
        return ERROR_KEY_DELETED;
    Stmt s(conn_.Prepare("DELETE FROM vals WHERE key=?1 AND uname=?2"));
    s.Bind(1, id).Bind(2, UpperName(name)).Step();
    // Has to be read before Touch, whose update would replace the count. The error makes Write
    // roll back, so a miss leaves no trace in the journal.
    if (sqlite3_changes(conn_.db) == 0)
        return ERROR_FILE_NOT_FOUND;
    Touch(id);
    Journal(upath, kJournalLastSet);
    return ERROR_SUCCESS;
}

} // namespace platform::registry
