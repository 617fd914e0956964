/*
 * Keeps servers, mailboxes, session generations and the log as plain files below one root, and
 * reads them back. Paths are made by joining names, so the functions that create or list folders
 * check those names with IsStoreName first. A server has to be added before its mailboxes, because
 * AddMailbox looks for the server.conf that AddServer writes. Configuration and generation files
 * are replaced through WriteFileAtomic, so a reader finds the old or the new content, while the
 * log is appended to. The code holds no state in memory; processes share the files.
 */
#include "platform/mapi/MessageStore.h"
#include "platform/mapi/StoreFiles.h"

#include "platform/base/Machine.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <random>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::mapi {

// setfsuid and setfsgid return the previous id, so one call both switches the thread and saves
// what the destructor puts back.
StoreAccess::StoreAccess() : uid_(::setfsuid(::geteuid())), gid_(::setfsgid(::getegid())) {}

StoreAccess::~StoreAccess() {
    ::setfsgid(gid_t(gid_));
    ::setfsuid(uid_t(uid_));
}

bool IsStoreName(const std::string& name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..")
        return false;
    // The bytes are compared unsigned, so UTF-8 bytes from 0x80 up pass, while NUL counts as a
    // control character.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\')
            return false;
    return true;
}

std::string StoreRoot() {
    return EnsureMachineFolder("mapi");
}

std::string ServerFolder(const std::string& server) {
    return StoreRoot() + "/" + server;
}

// Joins without a check; both names must have passed IsStoreName before the path is used.
std::string MailboxPath(const std::string& server, const std::string& mailbox) {
    return ServerFolder(server) + "/" + mailbox;
}

bool ReadConf(const std::string& path, std::vector<std::pair<std::string, std::string>>& entries) {
    entries.clear();
    // O_NOFOLLOW makes the open fail when the file itself is a symbolic link.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string text;
    char buffer[4096];
    ssize_t n;
    // The size test bounds the memory used: reading stops once 65536 bytes or more are held.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 65536)
        text.append(buffer, size_t(n));
    ::close(fd);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The first "=" splits the line, so "Owner=a=b" gives the key "Owner" and the value "a=b".
        // Nothing is trimmed, and lines without "=" are skipped.
        size_t eq = line.find('=');
        if (eq != std::string::npos && !line.empty() && line[0] != '#')
            entries.emplace_back(line.substr(0, eq), line.substr(eq + 1));
        start = end + 1;
    }
    return true;
}

// The first entry wins when a key is repeated. A missing key and a key with an empty value give
// the same result.
std::string ConfValue(const std::vector<std::pair<std::string, std::string>>& entries,
                      const std::string& key) {
    for (const auto& entry : entries)
        if (entry.first == key)
            return entry.second;
    return std::string();
}

unsigned long long SessionGeneration(const std::string& server) {
    std::ifstream in(ServerFolder(server) + "/sessions");
    // A file that cannot be opened leaves the variable untouched, so this zero is the result
    // before the first reset.
    unsigned long long generation = 0;
    in >> generation;
    return generation;
}

bool WriteFileAtomic(const std::string& path, const std::string& content) {
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string temporary =
        folder + "/.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
    // O_EXCL refuses a name that already exists. The umask can narrow the mode given here, so
    // fchmod sets it again exactly.
    int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0)
        return false;
    ::fchmod(fd, kPrivateFileMode);
    size_t written = 0;
    // write may take fewer bytes than asked, so the loop goes on from the count reached. Empty
    // content skips it and gives an empty file.
    while (written < content.size()) {
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n <= 0) {
            ::close(fd);
            ::unlink(temporary.c_str());
            return false;
        }
        written += size_t(n);
    }
    // close can report a delayed write error, so it is checked before the rename replaces the
    // target.
    if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::string Printable(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if ((unsigned char)c < 0x20 || c == 0x7F)
            c = '?';
    return out;
}

std::string StoreLogPath() {
    return StoreRoot() + "/store.log";
}

void LogLine(const std::string& line) {
    // The newline is added after Printable, so a line break inside the text cannot start another
    // entry.
    std::string text = Printable(line) + "\n";
    int fd = ::open(StoreLogPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                    kPrivateFileMode);
    if (fd < 0)
        return;
    // One write per line keeps lines whole between processes.
    ssize_t ignored = ::write(fd, text.data(), text.size());
    (void)ignored;
    ::close(fd);
}

std::vector<std::string> StoreLog() {
    std::vector<std::string> lines;
    std::ifstream in(StoreLogPath());
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

namespace {

bool MakeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST)
        return false;
    // EEXIST says nothing about the kind of entry, so lstat checks for a real folder; a file or
    // symbolic link of that name fails.
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

// A line break in the relay would add a line to server.conf, so it is refused. The file is written
// even without a relay, since it marks the server as existing.
bool AddServer(const std::string& server, const std::string& relay) {
    if (!IsStoreName(server) || relay.find_first_of("\r\n") != std::string::npos)
        return false;
    std::string folder = ServerFolder(server);
    if (!MakeFolder(folder))
        return false;
    return WriteFileAtomic(folder + "/server.conf", relay.empty() ? std::string() : "Relay=" + relay + "\n");
}

// Adding a mailbox again keeps its folders and their messages and replaces mailbox.conf.
bool AddMailbox(const std::string& server, const std::string& mailbox, const std::string& owner,
                const std::string& address) {
    if (!IsStoreName(server) || !IsStoreName(mailbox) || owner.find_first_of("\r\n") != std::string::npos ||
        address.find_first_of("\r\n") != std::string::npos)
        return false;
    struct stat info {};
    if (::lstat((ServerFolder(server) + "/server.conf").c_str(), &info) != 0)
        return false;
    std::string folder = MailboxPath(server, mailbox);
    if (!MakeFolder(folder) || !MakeFolder(folder + "/Outbox") || !MakeFolder(folder + "/Submitted"))
        return false;
    return WriteFileAtomic(folder + "/mailbox.conf",
                           "Owner=" + owner + "\nAddress=" + (address.empty() ? mailbox : address) + "\n");
}

// Adds one to the stored generation, for example from 0 to 1. The lock is on a file of its own
// because the rename replaces "sessions", and a lock on the old file would not hold back the next
// caller.
bool ResetSessions(const std::string& server) {
    if (!IsStoreName(server))
        return false;
    std::string folder = ServerFolder(server);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    // Under a lock, so that two resets make two generations.
    int fd = ::open((folder + "/sessions.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                    kPrivateFileMode);
    if (fd < 0)
        return false;
    ::flock(fd, LOCK_EX);
    bool ok = WriteFileAtomic(folder + "/sessions", std::to_string(SessionGeneration(server) + 1) + "\n");
    ::close(fd);
    if (ok)
        LogLine("ResetSessions " + server);
    return ok;
}

std::string MailboxFolder(const std::string& server, const std::string& mailbox, const std::string& folder) {
    return MailboxPath(server, mailbox) + "/" + folder;
}

// A bad name and a folder that cannot be opened both give an empty list. The entries are full
// paths with the same prefix, so sorting them sorts by file name.
std::vector<std::string> FolderFiles(const std::string& server, const std::string& mailbox,
                                     const std::string& folder) {
    std::vector<std::string> files;
    if (!IsStoreName(server) || !IsStoreName(mailbox) || !IsStoreName(folder))
        return files;
    std::string path = MailboxFolder(server, mailbox, folder);
    DIR* dir = ::opendir(path.c_str());
    if (!dir)
        return files;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            files.push_back(path + "/" + name);
    }
    ::closedir(dir);
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace platform::mapi
