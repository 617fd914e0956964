// Event sources, records in a file per log, the syslog mirror and message catalogues.
#include "platform/eventlog/EventLog.h"

#include "platform/base/Handle.h"
#include "platform/base/LastError.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/registry/Registry.h"
#include "platform/security/Security.h"
#include "platform/service/ScmProtocol.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <pwd.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>
#include <dirent.h>
#include <cstdlib>

namespace {

// Below this key each log is a subkey and each of its sources a subkey of that log; LogOfSource
// and CatalogueOf both rely on this layout.
const wchar_t kEventLogKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog";

// What an event source handle refers to. The log is looked up once at registration, so a later
// registry change does not move the events of an open handle.
struct SourceObject : platform::HandleObject {
    std::wstring source;
    std::wstring log;
};

// Keeps a field free of the tab and newline that separate fields and records. The backslash is
// doubled so that Unescape can restore the text exactly: C:\new is stored as C:\\new, and
// undoubled its \n would read back as a line break.
std::string Escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Reverses Escape. A backslash at the very end is kept, and an unknown escape gives the character
// after the backslash.
std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char n = s[++i];
        out += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    }
    return out;
}

// The time is UTC, so it does not depend on the machine's time zone. The zero-padded fields make
// text order match time order; 45678 microseconds are written as .045.
std::wstring NowText() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    gmtime_r(&tv.tv_sec, &tm);
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (int)(tv.tv_usec / 1000));
    return platform::FromUtf8(buf);
}

// A log name becomes a file name: nothing that could leave the folder.
bool SafeLogName(const std::wstring& log) {
    // The names "." and ".." contain no separator, so the character check below would let them
    // through; they are refused here.
    if (log.empty() || log.size() > 128 || log == L"." || log == L"..")
        return false;
    for (wchar_t c : log)
        if (c == L'/' || c == L'\\' || c < 32)
            return false;
    return true;
}

// Asks for the size first and then for the data. A missing value, a type other than string and a
// failed read all give an empty string.
std::wstring ReadString(HKEY key, const wchar_t* value) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ) || size == 0)
        return L"";
    // The extra character keeps the buffer terminated even when the value was stored without a
    // null; the resize below then cuts the text at its first null.
    std::wstring buf(size / sizeof(WCHAR) + 1, L'\0');
    if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<LPBYTE>(&buf[0]), &size) !=
        ERROR_SUCCESS)
        return L"";
    buf.resize(wcsnlen(buf.c_str(), buf.size()));
    return buf;
}

int SyslogPriority(WORD type) {
    switch (type) {
    case EVENTLOG_ERROR_TYPE:
    case EVENTLOG_AUDIT_FAILURE:
        return LOG_ERR;
    case EVENTLOG_WARNING_TYPE:
        return LOG_WARNING;
    default:
        return LOG_INFO;
    }
}

// The catalogue file of a source, from its EventMessageFile value.
std::string CatalogueOf(const std::wstring& source, const std::wstring& log) {
    std::wstring path = std::wstring(kEventLogKey) + L"\\" + log + L"\\" + source;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return "";
    std::wstring file = ReadString(key, L"EventMessageFile");
    RegCloseKey(key);
    if (file.empty())
        return "";
    std::string f = platform::ToUtf8(file);
    // A relative path is taken from the install folder and not from the current directory, which
    // differs between processes.
    if (f[0] != '/')
        f = platform::InstallFolder() + "/" + f;
    return f;
}

std::mutex g_syslogLock;

// An account without a passwd entry is given as its number, for example "1234", so the event still
// says who wrote it.
std::string AccountOfUid(uid_t uid) {
    struct passwd pw, *found = nullptr;
    char buf[4096];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found)
        return found->pw_name;
    return std::to_string(uid);
}

// A name that SafeLogName refuses goes to Application.log. LogFilePath applies the same rule, and
// the two must stay in step.
std::string FileName(const std::wstring& log) {
    return platform::ToUtf8(SafeLogName(log) ? log : L"Application") + ".log";
}

// The log folder for writing, opened without following a link: owned by the caller
// (root takes it over) and closed to every other account. -1 when the caller does not
// own it.
int OpenOwnFolder() {
    std::string path = platform::EnsureMachineFolder("eventlog");
    int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return -1;
    struct stat st;
    // Owner and mode are checked and changed through the open descriptor, so they concern the very
    // folder that is returned, even if the path is renamed meanwhile.
    bool ok = fstat(dir, &st) == 0;
    if (ok && st.st_uid != geteuid())
        ok = geteuid() == 0 && fchown(dir, 0, 0) == 0;
    // The mask includes the setuid, setgid and sticky bits, so the mode has to be exactly 0700.
    if (ok && (st.st_mode & 07777) != 0700)
        ok = fchmod(dir, 0700) == 0;
    if (!ok) {
        close(dir);
        // Set after close, which may change errno itself; AppendRecord turns EACCES into
        // ERROR_ACCESS_DENIED.
        errno = EACCES;
        return -1;
    }
    return dir;
}

// Decides in ReportEventW between writing the file and forwarding the event. lstat does not follow
// a link, so a link in place of the folder does not count as owned.
bool OwnsLogFolder() {
    if (geteuid() == 0)
        return true;
    struct stat st;
    return lstat(platform::EnsureMachineFolder("eventlog").c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == geteuid();
}

// A log file of the folder, never through a link and never one that another account
// could have placed: a regular file of the caller's with one name. When creating,
// anything else holding the name is removed (a link goes, its target stays as it is).
int OpenLogFile(int dir, const std::string& name, int flags, bool create) {
    // The first pass may find something foreign under the name and remove it; the second then
    // creates the file. If the name is taken again by then, the call gives up with EACCES.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // O_NONBLOCK keeps the open from hanging on a FIFO. Opened for writing, a FIFO without a
        // reader fails with ENXIO and a link fails with ELOOP; those two errors go on to the
        // removal below.
        int fd = openat(dir, name.c_str(),
                        flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
        if (fd >= 0) {
            struct stat st;
            // A link count of 1 rules out a hard link, through which a write would change a file
            // that also has a name elsewhere.
            if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid()) {
                if ((st.st_mode & 07777) != 0600 && (flags & O_ACCMODE) != O_RDONLY)
                    fchmod(fd, 0600);
                return fd;
            }
            close(fd);
        } else if (errno != ELOOP && errno != ENXIO) {
            // Other errors, such as ENOENT, reach the caller with errno unchanged; nothing is
            // removed for them.
            return -1;
        }
        // Without create a foreign object is left in place and the call fails at once. With flags
        // 0, unlinkat does not remove a directory either.
        if (!create || unlinkat(dir, name.c_str(), 0) != 0)
            break;
    }
    errno = EACCES;
    return -1;
}

// Hands an event to the service manager, which records it for this process.
DWORD Forward(const platform::eventlog::EventRecord& r) {
    using platform::service::detail::Message;
    // The order of the fields is the protocol: the word "event", type, category, event id, source,
    // then the strings. Time, computer, process id and user are not sent, although ReportEventW
    // has already stamped them.
    Message request = {"event", std::to_string(r.type), std::to_string(r.category), std::to_string(r.eventId),
                       platform::ToUtf8(r.source)};
    for (const auto& s : r.strings)
        request.push_back(platform::ToUtf8(s));
    unsigned long error = 0;
    int fd = platform::service::detail::ConnectManager(false, &error);
    if (fd < 0)
        return (DWORD)error;
    Message answer;
    bool ok = platform::service::detail::SendMessage(fd, request) &&
              platform::service::detail::ReceiveMessage(fd, &answer) && !answer.empty();
    close(fd);
    if (!ok)
        return RPC_S_CALL_FAILED;
    // The manager's first answer field is a Win32 error code in decimal, 0 for success, and
    // becomes the result of ReportEventW.
    return (DWORD)std::strtoul(answer[0].c_str(), nullptr, 10);
}

} // namespace

// Only local sources are supported, so a non-empty server name is refused. A source that is not
// registered under any log still gets a handle, with Application as its log.
HANDLE RegisterEventSourceW(LPCWSTR serverName, LPCWSTR sourceName) {
    if (serverName && *serverName) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return nullptr;
    }
    if (!sourceName || !*sourceName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto object = std::make_shared<SourceObject>();
    object->source = sourceName;
    object->log = platform::eventlog::LogOfSource(sourceName);
    return platform::InsertHandle(object);
}

BOOL DeregisterEventSource(HANDLE eventLog) {
    // The type check comes first so that a handle of another kind is refused and not closed.
    if (!platform::ReferenceHandleAs<SourceObject>(eventLog))
        return platform::FailWith(ERROR_INVALID_HANDLE);
    return CloseHandle(eventLog);
}

// The event is stored first, by this process or through the service manager, and mirrored to
// syslog only after that has succeeded. The SID and the raw data are ignored: the user in the
// record is the effective account of the process.
BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PVOID userSid, WORD numStrings,
                  DWORD dataSize, LPCWSTR* strings, LPVOID rawData) {
    (void)userSid;
    (void)dataSize;
    (void)rawData;
    auto source = platform::ReferenceHandleAs<SourceObject>(eventLog);
    if (!source)
        return platform::FailWith(ERROR_INVALID_HANDLE);
    if (numStrings && !strings)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    platform::eventlog::EventRecord record;
    record.type = type;
    record.category = category;
    record.eventId = eventId;
    record.source = source->source;
    // A null string is kept as an empty one, so that the strings after it still match their %n
    // numbers in the message.
    for (WORD i = 0; i < numStrings; ++i)
        record.strings.push_back(strings[i] ? strings[i] : L"");
    platform::eventlog::StampRecord(&record, (DWORD)getpid(), geteuid());

    // Only the log folder's owner writes the files; other accounts hand their event to
    // the service manager, which writes it with their real identity.
    DWORD rc = OwnsLogFolder() ? platform::eventlog::AppendRecord(source->log, record) : Forward(record);
    if (rc != ERROR_SUCCESS)
        return platform::FailWith(rc);

    std::string ident = platform::ToUtf8(source->source);
    std::string text = platform::ToUtf8(platform::eventlog::MessageText(record));
    // openlog keeps the identity pointer: one caller at a time.
    std::lock_guard<std::mutex> g(g_syslogLock);
    // openlog and closelog act on the whole process, and ident has to stay alive until closelog,
    // so the lock covers all three calls.
    openlog(ident.c_str(), LOG_PID, LOG_USER);
    // The text is passed as an argument of "%s", so a percent sign in an event is not taken as a
    // format directive.
    syslog(SyslogPriority(type), "%s", text.c_str());
    closelog();
    return TRUE;
}

namespace platform::eventlog {

// These words are also the stored form of the type: ParseRecord matches them exactly, so changing
// one makes existing records of that type unreadable.
const wchar_t* TypeWord(WORD type) {
    switch (type) {
    case EVENTLOG_SUCCESS:
        return L"Success";
    case EVENTLOG_ERROR_TYPE:
        return L"Error";
    case EVENTLOG_WARNING_TYPE:
        return L"Warning";
    case EVENTLOG_INFORMATION_TYPE:
        return L"Information";
    case EVENTLOG_AUDIT_SUCCESS:
        return L"AuditSuccess";
    case EVENTLOG_AUDIT_FAILURE:
        return L"AuditFailure";
    default:
        return L"Unknown";
    }
}

// The first log in enumeration order with a subkey named after the source wins. A source found
// under none of them belongs to Application.
std::wstring LogOfSource(const std::wstring& source) {
    HKEY root;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEventLogKey, 0, KEY_READ, &root) == ERROR_SUCCESS) {
        WCHAR name[256];
        for (DWORD i = 0;; ++i) {
            // RegEnumKeyExW replaces len with the length of the name it found, so the full buffer
            // size has to be set again on each turn.
            DWORD len = 256;
            if (RegEnumKeyExW(root, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                break;
            std::wstring sub = std::wstring(name) + L"\\" + source;
            HKEY key;
            if (SafeLogName(name) && RegOpenKeyExW(root, sub.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
                RegCloseKey(key);
                RegCloseKey(root);
                return name;
            }
        }
        RegCloseKey(root);
    }
    return L"Application";
}

std::string LogFilePath(const std::wstring& log) {
    return MachinePath("eventlog/" + ToUtf8(SafeLogName(log) ? log : L"Application") + ".log");
}

// One record is one line of tab-separated fields: eight fixed ones, the last being the number of
// strings, then the strings, then the user if known. Two strings and a user give 8 + 2 + 1 = 11
// fields.
std::string FormatRecord(const EventRecord& r) {
    std::ostringstream out;
    out << Escape(ToUtf8(r.time)) << '\t' << ToUtf8(TypeWord(r.type)) << '\t' << r.category << '\t'
        << r.eventId << '\t' << Escape(ToUtf8(r.source)) << '\t' << Escape(ToUtf8(r.computer)) << '\t'
        << r.processId << '\t' << r.strings.size();
    for (const auto& s : r.strings)
        out << '\t' << Escape(ToUtf8(s));
    if (!r.user.empty())
        out << '\t' << Escape(ToUtf8(r.user));
    return out.str();
}

// Splits at the raw tabs first and unescapes each field afterwards, so a tab inside a text does
// not split it. On false, *r may already be partly filled.
bool ParseRecord(const std::string& line, EventRecord* r) {
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            break;
        start = tab + 1;
    }
    if (f.size() < 8)
        return false;
    try {
        r->time = FromUtf8(Unescape(f[0]));
        // 0xFFFF marks "no word matched"; it is none of the types tried below.
        r->type = 0xFFFF;
        for (WORD t : {0, 1, 2, 4, 8, 16})
            if (FromUtf8(f[1]) == TypeWord(t))
                r->type = t;
        if (r->type == 0xFFFF)
            return false;
        r->category = (WORD)std::stoul(f[2]);
        r->eventId = (DWORD)std::stoul(f[3]);
        r->source = FromUtf8(Unescape(f[4]));
        r->computer = FromUtf8(Unescape(f[5]));
        r->processId = (DWORD)std::stoul(f[6]);
        size_t n = std::stoul(f[7]);
        // The first test keeps a huge count from wrapping round in 8 + n. The line must then have
        // exactly 8 + n fields, or 9 + n with a user.
        if (n > f.size() || (f.size() != 8 + n && f.size() != 9 + n))
            return false;
        r->strings.clear();
        for (size_t i = 0; i < n; ++i)
            r->strings.push_back(FromUtf8(Unescape(f[8 + i])));
        r->user = f.size() == 9 + n ? FromUtf8(Unescape(f[8 + n])) : L"";
    } catch (...) {
        return false;
    }
    return true;
}

// Reading changes neither owner nor mode and creates nothing. A folder or file that is missing or
// cannot be opened gives an empty list, the same as an empty log.
std::vector<EventRecord> ReadRecords(const std::wstring& log) {
    std::vector<EventRecord> out;
    int dir = open(MachinePath("eventlog").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return out;
    int fd = openat(dir, FileName(log).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    close(dir);
    if (fd < 0)
        return out;
    struct stat st;
    std::string text;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buf[65536];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
            text.append(buf, (size_t)n);
    }
    close(fd);
    for (size_t at = 0; at < text.size();) {
        // A last line without a newline is still tried. A line that does not parse is skipped, so
        // one damaged record does not hide the others.
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        EventRecord r;
        if (ParseRecord(text.substr(at, end - at), &r))
            out.push_back(std::move(r));
        at = end + 1;
    }
    return out;
}

// Process and account are parameters, not read here, so a caller can stamp an event on behalf of
// another process.
void StampRecord(EventRecord* r, DWORD processId, uid_t writer) {
    r->time = NowText();
    r->computer = platform::security::ComputerName();
    r->processId = processId;
    r->user = FromUtf8(AccountOfUid(writer));
}

DWORD AppendRecord(const std::wstring& log, const EventRecord& record) {
    // The whole line is built beforehand and goes out in one write. With O_APPEND and the lock,
    // records from several processes do not mix.
    std::string line = FormatRecord(record) + "\n";
    int dir = OpenOwnFolder();
    if (dir < 0)
        return ERROR_ACCESS_DENIED;
    int fd = OpenLogFile(dir, FileName(log), O_WRONLY | O_APPEND, true);
    // Saved before close(dir), which could overwrite the reason why the open failed.
    int err = errno;
    close(dir);
    if (fd < 0)
        return err == EACCES || err == EPERM ? ERROR_ACCESS_DENIED : (DWORD)platform::Win32FromErrno(err);
    // The lock is given up when fd is closed. ClearLog takes the same lock, so a log is not
    // emptied in the middle of an append.
    flock(fd, LOCK_EX);
    bool ok = write(fd, line.data(), line.size()) == (ssize_t)line.size();
    err = errno;
    close(fd);
    return ok ? ERROR_SUCCESS : (DWORD)platform::Win32FromErrno(err);
}

// Takes the text for the event id from the source's catalogue and puts the strings in for %1, %2
// and so on. Without a catalogue or a matching line, the strings are joined with spaces.
std::wstring MessageText(const EventRecord& r) {
    std::string catalogue = CatalogueOf(r.source, LogOfSource(r.source));
    std::wstring text;
    bool found = false;
    if (!catalogue.empty()) {
        std::ifstream in(catalogue);
        // The "=" belongs to the search key, so event 10 does not match a line that starts with
        // "100=".
        std::string line, id = std::to_string(r.eventId) + "=";
        while (std::getline(in, line)) {
            // getline leaves the carriage return of a CRLF file at the end of the line.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.compare(0, id.size(), id) == 0) {
                text = FromUtf8(line.substr(id.size()));
                found = true;
                break;
            }
        }
    }
    if (!found) {
        for (size_t i = 0; i < r.strings.size(); ++i)
            text += (i ? L" " : L"") + r.strings[i];
        return text;
    }
    std::wstring out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != L'%' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        if (text[i + 1] == L'%') {
            out += L'%';
            ++i;
            continue;
        }
        // A placeholder has at most two digits: "%123" is string 12 followed by a plain "3".
        size_t j = i + 1, n = 0;
        while (j < text.size() && j < i + 3 && iswdigit(text[j]))
            n = n * 10 + (text[j++] - L'0');
        // "%0" and a percent sign without a digit after it are no placeholders, so the sign is
        // copied and the rest follows as plain text.
        if (j == i + 1 || n == 0) {
            out += text[i];
            continue;
        }
        // A number beyond the given strings adds nothing. An inserted string goes straight to out
        // and is not searched for placeholders itself.
        if (n <= r.strings.size())
            out += r.strings[n - 1];
        // The loop adds 1 again, so i has to stop on the last digit used.
        i = j - 1;
    }
    return out;
}

std::vector<std::wstring> LogNames() {
    std::vector<std::wstring> out;
    DIR* d = opendir(MachinePath("eventlog").c_str());
    if (!d)
        return out;
    while (auto* e = readdir(d)) {
        std::string n = e->d_name;
        // The length test leaves out a file named just ".log", which would give an empty log name.
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".log") == 0)
            out.push_back(FromUtf8(n.substr(0, n.size() - 4)));
    }
    closedir(d);
    // readdir gives entries in no fixed order, so the names are sorted to make the result stable.
    std::sort(out.begin(), out.end());
    return out;
}

// A log that does not exist counts as cleared. Something foreign under its name is neither removed
// nor emptied, and the result is false.
bool ClearLog(const std::wstring& log) {
    int dir = OpenOwnFolder();
    if (dir < 0)
        return false;
    int fd = OpenLogFile(dir, FileName(log), O_WRONLY, false);
    // Has to run before dir is closed. The link itself is tested and not its target, so a dangling
    // link still counts as present.
    bool missing = fd < 0 && faccessat(dir, FileName(log).c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0;
    close(dir);
    if (fd < 0)
        return missing;
    flock(fd, LOCK_EX);
    // The file is emptied in place and not deleted, so a process that already has it open for
    // appending goes on writing to the same file, from its new end.
    bool ok = ftruncate(fd, 0) == 0;
    close(fd);
    return ok;
}

} // namespace platform::eventlog
