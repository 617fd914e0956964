/*
 * Carries out the Windows file, find, mapping and path calls with Linux system calls. Names go
 * through ToLinuxPath, open files and searches live as objects behind handles, and errno values
 * become last-error codes. Share modes are kept as advisory locks on bytes far behind the data:
 * CreateFileW checks and takes them, closing the FileObject drops them, and DeleteFileW and
 * MoveFileExW consult them. FindFirstFileW takes a sorted snapshot that FindNextFileW walks.
 * Mapped views are noted in one table under a mutex, because UnmapViewOfFile is given nothing but
 * an address.
 */
#include "platform/file/File.h"

#include "platform/base/LastError.h"
#include "platform/base/Machine.h"
#include "platform/base/StringApi.h"
#include "platform/base/Text.h"
#include "platform/base/Time.h"
#include "platform/base/WinError.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <random>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

// Turns C:\Temp\a.txt into drive_c/Temp/a.txt under the machine root. A name without a drive keeps
// its form apart from the slashes, so a relative one still counts from the current directory.
std::string ToLinuxPath(std::wstring_view path) {
    if (path.substr(0, 4) == L"\\\\?\\" || path.substr(0, 4) == L"//?/")
        path.remove_prefix(4);
    std::string prefix;
    if (path.size() >= 2 && path[1] == L':' &&
        ((path[0] >= L'a' && path[0] <= L'z') || (path[0] >= L'A' && path[0] <= L'Z'))) {
        // The letter is lowered so that C: and c: lead to the same folder.
        prefix = MachineRoot() + "/drive_" + static_cast<char>(std::tolower(static_cast<int>(path[0])));
        path.remove_prefix(2);
        // Without this, C:name would run together as drive_cname. A drive-relative name therefore
        // counts from the root of the drive.
        if (!path.empty() && path[0] != L'\\' && path[0] != L'/')
            prefix += '/';
    }
    std::string rest = ToUtf8(path);
    // Replacing after the conversion is sound because in UTF-8 the backslash byte does not occur
    // inside a longer character.
    std::replace(rest.begin(), rest.end(), '\\', '/');
    return prefix + rest;
}

} // namespace platform

namespace {

// Lock bytes far beyond any real file data; each handle holds shared locks on the
// bytes of the access it has and of the sharing it refuses.
constexpr off_t kLockBase = 0x7FFFFFFFFFFF0000LL;
// The order matters: the helpers below walk from kHasRead to kDeniesDelete, and CreateFileW asks
// about kHasRead to kHasDelete as one range. kGate stays outside both, since it guards the check
// and says nothing about sharing.
enum LockByte : off_t {
    kGate = 0,
    kHasRead,
    kHasWrite,
    kHasDelete,
    kDeniesRead,
    kDeniesWrite,
    kDeniesDelete
};

// These locks belong to the open file description and not to the process, so two handles in one
// process clash just as two processes do. Without wait, a clash returns false at once; a signal
// merely repeats the call.
bool SetLock(int fd, off_t byte, short type, bool wait, off_t count = 1) {
    // The empty initialiser also sets l_pid to 0, which the F_OFD commands require.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = kLockBase + byte;
    lock.l_len = count;
    while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

// True when another open file description holds a lock on any of the bytes.
bool Held(int fd, off_t byte, off_t count = 1) {
    struct flock lock {};
    // Asking for a write lock finds shared locks too, since it conflicts with both kinds. Locks
    // held through this same description are not reported.
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kLockBase + byte;
    lock.l_len = count;
    // A query that fails counts as not held.
    if (fcntl(fd, F_OFD_GETLK, &lock) != 0)
        return false;
    return lock.l_type != F_UNLCK;
}

// Turns a lock byte into a member of a bit set; kHasRead, with value 1, becomes 2.
constexpr unsigned Bit(LockByte byte) {
    return 1u << byte;
}

// Whether another handle holds any byte of the set. Mostly nobody else has the file
// open, and then one look over all of them answers.
bool HeldAnyOf(int fd, unsigned bytes) {
    if (bytes == 0)
        return false;
    // The first test is true for more than one bit: 6 & 5 is 4, while 4 & 3 is 0. A single byte
    // skips the range query, which would save it nothing.
    if ((bytes & (bytes - 1)) != 0 && !Held(fd, kHasRead, kDeniesDelete - kHasRead + 1))
        return false;
    // Something in the range is held, but perhaps a byte outside the set, so the wanted ones are
    // asked about singly.
    for (off_t byte = kHasRead; byte <= kDeniesDelete; ++byte)
        if ((bytes & (1u << byte)) && Held(fd, byte))
            return true;
    return false;
}

// Shared locks on the bytes of the set, one call per run of adjacent bytes.
void SetSharedLocks(int fd, unsigned bytes) {
    // Shared locks let several handles hold the same byte. For a reader that shares reading alone,
    // the set is bytes 1, 5 and 6, which makes two calls: one for byte 1 and one for the run of 5
    // and 6.
    for (off_t byte = kHasRead; byte <= kDeniesDelete;) {
        if (!(bytes & (1u << byte))) {
            ++byte;
            continue;
        }
        off_t first = byte;
        while (byte <= kDeniesDelete && (bytes & (1u << byte)))
            ++byte;
        SetLock(fd, first, F_RDLCK, false, byte - first);
    }
}

// Owns up to two descriptors of one file: fd_ for the data, and lockFd_, a separate open that
// carries the share locks and is -1 when there are none.
class FileObject : public platform::FdObject {
public:
    FileObject(int fd, int lockFd, std::string path, bool deleteOnClose)
        : fd_(fd), lockFd_(lockFd), path_(std::move(path)), deleteOnClose_(deleteOnClose) {}
    ~FileObject() override { Close(); }
    int Descriptor() const override { return fd_; }
    // Duplicates share the descriptor, as they share the file object on Windows: it
    // closes with the last handle.
    void OnDuplicateHandle() override { ++handles_; }
    // The count starts at 1 for the first handle. At 0 the descriptors close at once, even if some
    // call still holds a reference to the object.
    void OnCloseHandle() override {
        if (--handles_ == 0)
            Close();
    }

private:
    void Close() {
        if (fd_ < 0)
            return;
        // The name is removed while the share locks are still held, and while fd_ is open to
        // compare with.
        if (deleteOnClose_) {
            struct stat byPath {
            }, byFd{};
            // Only the file this handle opened, not one that replaced it since.
            if (stat(path_.c_str(), &byPath) == 0 && fstat(fd_, &byFd) == 0 && byPath.st_ino == byFd.st_ino &&
                byPath.st_dev == byFd.st_dev)
                unlink(path_.c_str());
        }
        if (lockFd_ >= 0)
            close(lockFd_);
        close(fd_);
        // Marks the object as closed, so the destructor does nothing after the last handle has
        // already closed it.
        fd_ = lockFd_ = -1;
    }
    std::atomic<int> handles_{1};
    int fd_;
    int lockFd_;
    std::string path_;
    bool deleteOnClose_;
};

// Keeps its own duplicate of the descriptor, so the mapping lives on after the file handle is
// closed. size_ is the limit that MapViewOfFile checks views against.
class MappingObject : public platform::HandleObject {
public:
    MappingObject(int fd, bool writable, uint64_t size) : fd_(fd), writable_(writable), size_(size) {}
    ~MappingObject() override { close(fd_); }
    int fd_;
    bool writable_;
    uint64_t size_;
};

// A finished listing and the index of the entry to hand out next; changes in the folder after the
// search began do not show.
class FindObject : public platform::HandleObject {
public:
    std::vector<WIN32_FIND_DATAW> entries;
    size_t next = 0;
};

// Guards the table that Views returns; hold it for each use of that table.
std::mutex g_viewsLock;
// Maps the start address of a view to its length, which munmap needs and the Windows call does not
// supply. The table is built on first use, so it does not depend on the order of static
// initialisation.
std::map<uintptr_t, size_t>& Views() {
    static std::map<uintptr_t, size_t> views;
    return views;
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and a bare name gives ".".
std::string Parent(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Follows links, and answers false when stat fails for whatever reason.
bool IsDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ENOENT means a missing file only when its folder exists; otherwise the path is missing.
DWORD MissingError(const std::string& path) {
    return IsDirectory(Parent(path)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

// The error is passed in rather than read from errno, because the folder check calls stat and may
// overwrite it.
DWORD ErrorFor(int err, const std::string& path) {
    if (err == ENOENT)
        return MissingError(path);
    return platform::Win32FromErrno(err);
}

// Returns FALSE so that a caller can set the error and leave in one statement.
BOOL FailFor(int err, const std::string& path) {
    SetLastError(ErrorFor(err, path));
    return FALSE;
}

// True when some open handle refuses delete sharing on the file.
bool DeleteRefused(const std::string& path) {
    // This fresh open holds no locks, so handles of this process are seen as well as those of
    // others. O_NONBLOCK keeps the open from waiting on a pipe. A file that cannot be opened
    // counts as not refused.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    bool refused = Held(fd, kDeniesDelete);
    close(fd);
    return refused;
}

FILETIME ToFileTime(const timespec& ts) {
    return platform::FileTimeFromUnix(ts.tv_sec, ts.tv_nsec);
}

// Read-only means that the owner's write bit is missing; whether the calling account may write is
// not asked.
DWORD AttributesOf(const struct stat& st, const std::string& name) {
    DWORD attributes = 0;
    if (S_ISDIR(st.st_mode))
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if (!(st.st_mode & S_IWUSR))
        attributes |= FILE_ATTRIBUTE_READONLY;
    (void)name;
    // NORMAL is given just when no other attribute applies, as Windows defines it.
    return attributes ? attributes : (S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL);
}

// Copies content and permission bits for CopyFileW and for moves between file systems. error is
// set when the result is false and left alone otherwise.
bool CopyWhole(const std::string& from, const std::string& to, bool exclusive, DWORD* error) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        *error = ErrorFor(errno, from);
        return false;
    }
    struct stat st {};
    fstat(in, &st);
    // Opening a folder for reading succeeds on Linux, so folders have to be turned away here.
    if (S_ISDIR(st.st_mode)) {
        close(in);
        *error = ERROR_ACCESS_DENIED;
        return false;
    }
    // A new target gets the source's permission bits less the umask; an existing one keeps its own
    // and is emptied. With exclusive set, an existing target fails with ERROR_FILE_EXISTS.
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (exclusive ? O_EXCL : 0),
                   st.st_mode & 0777);
    if (out < 0) {
        *error = errno == EEXIST ? ERROR_FILE_EXISTS : ErrorFor(errno, to);
        close(in);
        return false;
    }
    char buffer[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        // write may take fewer bytes than offered, so the rest is offered again until the block is
        // out.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok)
            break;
    }
    // Read before the two closes, which could overwrite errno.
    if (!ok)
        *error = platform::Win32FromErrno(errno);
    close(in);
    close(out);
    return ok;
}

bool WildcardMatch(const wchar_t* pattern, const wchar_t* name) {
    // Iterative '*' backtracking; '?' takes one character; letters compare without case.
    const wchar_t *star = nullptr, *resume = nullptr;
    while (*name) {
        if (*pattern == L'*') {
            star = pattern++;
            resume = name;
        } else if (*pattern == L'?' ||
                   (*pattern && platform::ToUpperChar(*pattern) == platform::ToUpperChar(*name))) {
            ++pattern;
            ++name;
        } else if (star) {
            // On a mismatch the latest star takes one more character and matching restarts behind
            // it. For *.txt on a.b.txt, the first dot matches but b does not match t, so the star
            // grows until it covers a.b and the rest fits.
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    // The name is used up; stars left in the pattern match nothing at all and may be skipped.
    while (*pattern == L'*')
        ++pattern;
    return *pattern == 0;
}

// Follows the Windows convention: the length without the null on success, otherwise the size
// needed with it. For "abc", a buffer of 4 returns 3 and a buffer of 3 returns 4 and stays
// untouched.
DWORD CopyOut(const std::wstring& text, DWORD bufferLength, LPWSTR buffer) {
    if (!buffer || bufferLength < text.size() + 1)
        return static_cast<DWORD>(text.size() + 1);
    std::wmemcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<DWORD>(text.size());
}

bool IsSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

} // namespace

// Opens first, then settles sharing on the opened file, and empties it last. Failures return
// INVALID_HANDLE_VALUE with the last error set, after closing whatever was opened.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE) {
    if (!fileName || !*fileName) {
        SetLastError(!fileName ? ERROR_INVALID_PARAMETER : ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::string path = platform::ToLinuxPath(fileName);
    bool read = desiredAccess & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA);
    bool writeData = desiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA);
    // Append mode applies when append access comes without write access. With both, the handle
    // writes at its file position as usual.
    bool append = !writeData && (desiredAccess & FILE_APPEND_DATA);
    bool write = writeData || append;
    // Delete-on-close counts as delete access, so it clashes with handles that do not share
    // deletion.
    bool deleteAccess =
        (desiredAccess & (DELETE | GENERIC_ALL)) || (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE);

    int flags = O_CLOEXEC;
    // An open for attributes or deletion alone still needs a mode on Linux, and reading is the one
    // that changes nothing.
    flags |= read && write ? O_RDWR : (write ? O_WRONLY : O_RDONLY);
    if (append)
        flags |= O_APPEND;
    // O_TRUNC is not used, because it would empty the file before the share check could refuse the
    // open.
    bool truncate = false;
    switch (creationDisposition) {
    case CREATE_NEW:
        flags |= O_CREAT | O_EXCL;
        break;
    case CREATE_ALWAYS:
        flags |= O_CREAT;
        truncate = true;
        break;
    case OPEN_EXISTING:
        break;
    case OPEN_ALWAYS:
        flags |= O_CREAT;
        break;
    case TRUNCATE_EXISTING:
        if (!writeData) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        truncate = true;
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // A new file is its owner's, as a file under a private folder is on Windows.
    mode_t mode = (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0400 : platform::kPrivateFileMode;

    // Learn whether the open created the file: try an exclusive create first.
    bool existed = false;
    int fd = -1;
    // The exclusive create succeeds just when this call makes the file. If the name exists, the
    // second open takes it without creating; if it vanished in between, ENOENT starts another
    // round, up to eight.
    if ((flags & O_CREAT) && !(flags & O_EXCL)) {
        for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
            fd = open(path.c_str(), flags | O_EXCL, mode);
            if (fd >= 0 || errno != EEXIST)
                break;
            fd = open(path.c_str(), flags & ~O_CREAT, mode);
            if (fd >= 0)
                existed = true;
            else if (errno != ENOENT)
                break;
        }
    } else {
        fd = open(path.c_str(), flags, mode);
        // Without O_CREAT a successful open proves the file was there; with it, this branch serves
        // CREATE_NEW, where success means a new file.
        existed = fd >= 0 && !(flags & O_CREAT);
    }
    // An exclusive create made a regular file; anything else may be a folder or a device.
    bool created = fd >= 0 && (flags & O_CREAT) && !existed;
    if (fd < 0) {
        // Saved first, since the calls that follow may change errno.
        int err = errno;
        if (err == EEXIST)
            SetLastError(ERROR_FILE_EXISTS);
        else if (err == EISDIR)
            SetLastError(ERROR_ACCESS_DENIED);
        else
            SetLastError(ErrorFor(err, path));
        return INVALID_HANDLE_VALUE;
    }
    struct stat st {};
    if (created)
        st.st_mode = S_IFREG;
    else
        fstat(fd, &st);
    // As on Windows, a folder can be opened just when the caller asks for backup semantics.
    if (S_ISDIR(st.st_mode) && !(flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS)) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }

    // The share locks need a descriptor that may read and write. It is opened through
    // the file just opened, not its name: a rename in between would leave the locks on
    // another file.
    int lockFd = -1;
    // An open for attributes alone takes no part in sharing: it neither clashes nor
    // refuses anyone.
    bool dataAccess = read || write || deleteAccess || (desiredAccess & GENERIC_EXECUTE);
    if (S_ISREG(st.st_mode) && dataAccess) {
        std::string self = "/proc/self/fd/" + std::to_string(fd);
        // Reopening through /proc gives a new file description with its own locks. The exclusive
        // gate lock needs write access; the read-only fallback can still hold the shared locks but
        // not the gate.
        lockFd = open(self.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (lockFd < 0)
            lockFd = open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    }
    if (lockFd >= 0) {
        // Checking and taking the locks must be one step. Without the gate two opens could both
        // find no clash and then both take bytes that exclude each other.
        bool gated = SetLock(lockFd, kGate, F_WRLCK, true);
        // Our access against the sharing others refuse, the sharing we refuse against
        // the access others have.
        unsigned refusedByOthers = (read ? Bit(kDeniesRead) : 0) | (write ? Bit(kDeniesWrite) : 0) |
                                   (deleteAccess ? Bit(kDeniesDelete) : 0) |
                                   (!(shareMode & FILE_SHARE_READ) ? Bit(kHasRead) : 0) |
                                   (!(shareMode & FILE_SHARE_WRITE) ? Bit(kHasWrite) : 0) |
                                   (!(shareMode & FILE_SHARE_DELETE) ? Bit(kHasDelete) : 0);
        // Suppose one handle reads and shares reading. It holds kHasRead, kDeniesWrite and
        // kDeniesDelete. A writer has kDeniesWrite in its set and clashes, while a second reader
        // that also shares reading finds none of its bytes held.
        bool clash = HeldAnyOf(lockFd, refusedByOthers);
        if (!clash)
            SetSharedLocks(lockFd, (read ? Bit(kHasRead) : 0) | (write ? Bit(kHasWrite) : 0) |
                                       (deleteAccess ? Bit(kHasDelete) : 0) |
                                       (!(shareMode & FILE_SHARE_READ) ? Bit(kDeniesRead) : 0) |
                                       (!(shareMode & FILE_SHARE_WRITE) ? Bit(kDeniesWrite) : 0) |
                                       (!(shareMode & FILE_SHARE_DELETE) ? Bit(kDeniesDelete) : 0));
        // The gate covers the check alone; kept longer, it would make later opens of the file wait
        // until this handle closes.
        if (gated)
            SetLock(lockFd, kGate, F_UNLCK, false);
        if (clash) {
            // A file this call created is removed again, unless another handle opened it in
            // the moment between its creation and our locks: that handle owns it now.
            bool inUse = Held(lockFd, kHasRead, kHasDelete - kHasRead + 1);
            close(lockFd);
            close(fd);
            if (!existed && !inUse)
                unlink(path.c_str());
            SetLastError(ERROR_SHARING_VIOLATION);
            return INVALID_HANDLE_VALUE;
        }
    }
    // Runs after the share check has passed. A file this call created is empty already, and
    // devices and pipes are left alone.
    if (truncate && existed && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
        int err = errno;
        if (lockFd >= 0)
            close(lockFd);
        close(fd);
        platform::FailWithErrno(err);
        return INVALID_HANDLE_VALUE;
    }
    // From here the object owns both descriptors and closes them.
    HANDLE handle = platform::InsertHandle(std::make_shared<FileObject>(
        fd, lockFd, path, (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0));
    bool reportsExisting =
        existed && (creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS);
    // CREATE_ALWAYS and OPEN_ALWAYS report an existing file this way although the call succeeded.
    // Otherwise the error is cleared, so an old value is not mistaken for that report.
    SetLastError(reportsExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

// The end of the file is a success with fewer bytes than asked for, down to 0. A regular file is
// read until the count is reached or the file ends.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED) {
    if (bytesRead)
        *bytesRead = 0;
    // Asks for the common base class, so other handles that carry a descriptor can be read too.
    auto object = platform::ReferenceHandleAs<platform::FdObject>(file);
    if (!object)
        return platform::FailWith(ERROR_INVALID_HANDLE);
    if (!buffer && bytesToRead)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    DWORD done = 0;
    while (done < bytesToRead) {
        ssize_t n = read(object->Descriptor(), static_cast<char*>(buffer) + done, bytesToRead - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (bytesRead)
                *bytesRead = done;
            // The handle itself was found, so EBADF means the descriptor was not opened for
            // reading, which Windows calls access denied.
            return platform::FailWith(errno == EBADF ? ERROR_ACCESS_DENIED : platform::Win32FromErrno(errno));
        }
        if (n == 0)
            break;
        done += static_cast<DWORD>(n);
        struct stat st {};
        // A pipe or socket gives what it has; only regular files are read to the count.
        if (fstat(object->Descriptor(), &st) == 0 && !S_ISREG(st.st_mode))
            break;
    }
    if (bytesRead)
        *bytesRead = done;
    return TRUE;
}

// Repeats until the whole buffer is out; on failure the caller still learns how many bytes went
// through.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED) {
    if (bytesWritten)
        *bytesWritten = 0;
    auto object = platform::ReferenceHandleAs<platform::FdObject>(file);
    if (!object)
        return platform::FailWith(ERROR_INVALID_HANDLE);
    if (!buffer && bytesToWrite)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    DWORD done = 0;
    while (done < bytesToWrite) {
        ssize_t n = write(object->Descriptor(), static_cast<const char*>(buffer) + done, bytesToWrite - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (bytesWritten)
                *bytesWritten = done;
            // A write that returns 0 sets no errno, so it is reported as a full disk instead of
            // being tried for ever.
            int err = n < 0 ? errno : ENOSPC;
            return platform::FailWith(err == EBADF ? ERROR_ACCESS_DENIED : platform::Win32FromErrno(err));
        }
        done += static_cast<DWORD>(n);
    }
    if (bytesWritten)
        *bytesWritten = done;
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
    auto object = platform::ReferenceHandleAs<platform::FdObject>(file);
    if (!object)
        return platform::FailWith(ERROR_INVALID_HANDLE);
    // fsync gives EINVAL for descriptors that cannot be synced, such as pipes; there is nothing to
    // flush there, so the call succeeds.
    if (fsync(object->Descriptor()) != 0 && errno != EINVAL)
        return platform::FailWithErrno(errno);
    return TRUE;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distanceToMove, PLARGE_INTEGER newFilePointer,
                      DWORD moveMethod) {
    // Asks for FileObject, not the wider FdObject, so other descriptor handles are refused as
    // invalid.
    auto object = platform::ReferenceHandleAs<FileObject>(file);
    if (!object)
        return platform::FailWith(ERROR_INVALID_HANDLE);
    int whence = moveMethod == FILE_BEGIN     ? SEEK_SET
                 : moveMethod == FILE_CURRENT ? SEEK_CUR
                 : moveMethod == FILE_END     ? SEEK_END
                                              : -1;
    if (whence < 0)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    // The target is worked out here instead of by lseek, so that a position before the start gets
    // its own error code: 10 bytes back from position 4 is -6.
    off_t base = 0;
    if (whence == SEEK_CUR)
        base = lseek(object->Descriptor(), 0, SEEK_CUR);
    else if (whence == SEEK_END) {
        struct stat st {};
        fstat(object->Descriptor(), &st);
        base = st.st_size;
    }
    if (base + distanceToMove.QuadPart < 0)
        return platform::FailWith(ERROR_NEGATIVE_SEEK);
    // A position behind the end is allowed and does not change the size by itself.
    off_t pos = lseek(object->Descriptor(), base + distanceToMove.QuadPart, SEEK_SET);
    if (pos < 0)
        return platform::FailWithErrno(errno);
    if (newFilePointer)
        newFilePointer->QuadPart = pos;
    return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distanceToMove, PLONG distanceToMoveHigh, DWORD moveMethod) {
    LARGE_INTEGER distance;
    // With the high part given, both halves form one signed 64-bit distance: high -1 and low
    // 0xFFFFFFF6 is -10. Without it the low part is signed on its own and widened.
    if (distanceToMoveHigh)
        distance.QuadPart =
            static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<DWORD>(*distanceToMoveHigh)) << 32) |
                                  static_cast<DWORD>(distanceToMove));
    else
        distance.QuadPart = distanceToMove;
    LARGE_INTEGER result{};
    if (!SetFilePointerEx(file, distance, &result, moveMethod))
        return INVALID_SET_FILE_POINTER;
    if (!distanceToMoveHigh && result.QuadPart > 0xFFFFFFFFLL) {
        // Windows cannot report such a position without the high part.
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    if (distanceToMoveHigh)
        *distanceToMoveHigh = result.HighPart;
    // Callers tell a real position 0xFFFFFFFF from failure by the last error.
    SetLastError(ERROR_SUCCESS);
    return result.LowPart;
}

// Cuts or extends the file at the current position; bytes gained by extending read as zeros.
BOOL SetEndOfFile(HANDLE file) {
    auto object = platform::ReferenceHandleAs<FileObject>(file);
    if (!object)
        return platform::FailWith(ERROR_INVALID_HANDLE);
    off_t pos = lseek(object->Descriptor(), 0, SEEK_CUR);
    // ftruncate reports a descriptor not open for writing as EBADF or EINVAL, and both become
    // access denied.
    if (pos < 0 || ftruncate(object->Descriptor(), pos) != 0)
        return platform::FailWith(errno == EBADF || errno == EINVAL ? ERROR_ACCESS_DENIED
                                                                    : platform::Win32FromErrno(errno));
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER fileSize) {
    auto object = platform::ReferenceHandleAs<platform::FdObject>(file);
    if (!object)
        return platform::FailWith(ERROR_INVALID_HANDLE);
    struct stat st {};
    if (fstat(object->Descriptor(), &st) != 0)
        return platform::FailWithErrno(errno);
    if (fileSize)
        fileSize->QuadPart = st.st_size;
    return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size))
        return INVALID_FILE_SIZE;
    if (fileSizeHigh)
        *fileSizeHigh = static_cast<DWORD>(size.HighPart);
    // A real size may have 0xFFFFFFFF as its low half, the same value that marks failure, so
    // success must clear the last error.
    SetLastError(ERROR_SUCCESS);
    return size.LowPart;
}

// Follows links, so a link whose target is gone is reported as not found.
DWORD GetFileAttributesW(LPCWSTR fileName) {
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    std::string path = platform::ToLinuxPath(fileName);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        SetLastError(ErrorFor(errno, path));
        return INVALID_FILE_ATTRIBUTES;
    }
    return AttributesOf(st, path);
}

// True for folders as well as files, and false for null. On a missing path the last error comes
// from GetFileAttributesW.
BOOL PathFileExistsW(LPCWSTR path) {
    return path && GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

// The name goes at once, even while handles that share deletion are open; they keep working on the
// file until they close.
BOOL DeleteFileW(LPCWSTR fileName) {
    if (!fileName)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    std::string path = platform::ToLinuxPath(fileName);
    struct stat st {};
    // lstat looks at a link itself, since the link and not its target is what unlink removes.
    if (lstat(path.c_str(), &st) != 0)
        return FailFor(errno, path);
    if (S_ISDIR(st.st_mode))
        return platform::FailWith(ERROR_ACCESS_DENIED);
    // CreateFileW puts share locks on regular files alone, so other kinds need no check.
    if (S_ISREG(st.st_mode) && DeleteRefused(path))
        return platform::FailWith(ERROR_SHARING_VIOLATION);
    if (unlink(path.c_str()) != 0)
        return FailFor(errno, path);
    return TRUE;
}

BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
    if (!existingFileName || !newFileName)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    std::string from = platform::ToLinuxPath(existingFileName);
    std::string to = platform::ToLinuxPath(newFileName);
    struct stat st {};
    if (lstat(from.c_str(), &st) != 0)
        return FailFor(errno, from);
    if (S_ISREG(st.st_mode) && DeleteRefused(from))
        return platform::FailWith(ERROR_SHARING_VIOLATION);
    bool replace = flags & MOVEFILE_REPLACE_EXISTING;
    struct stat target {};
    if (lstat(to.c_str(), &target) == 0) {
        // Two names of one file pass these checks, as nothing else would be replaced; the rename
        // below has the last word.
        bool same = target.st_ino == st.st_ino && target.st_dev == st.st_dev;
        if (!same && (!replace || S_ISDIR(target.st_mode)))
            return platform::FailWith(ERROR_ALREADY_EXISTS);
        if (!same && S_ISREG(target.st_mode) && DeleteRefused(to))
            return platform::FailWith(ERROR_SHARING_VIOLATION);
    }
    // RENAME_NOREPLACE makes the kernel refuse a target that appeared after the lstat above, so a
    // plain move cannot overwrite it.
    int rc = replace ? rename(from.c_str(), to.c_str())
                     : renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc == 0)
        return TRUE;
    int err = errno;
    if (err == EEXIST)
        return platform::FailWith(ERROR_ALREADY_EXISTS);
    // rename cannot cross file systems. Where the caller allows it, a regular file is copied
    // instead; a folder fails with the error.
    if (err == EXDEV && (flags & MOVEFILE_COPY_ALLOWED) && S_ISREG(st.st_mode)) {
        DWORD error = 0;
        if (!CopyWhole(from, to, !replace, &error))
            return platform::FailWith(error == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : error);
        // The source is removed after the copy has succeeded, so a failed copy leaves it in place.
        unlink(from.c_str());
        return TRUE;
    }
    // The source was there a moment ago, so a missing path is taken to mean the target's folder.
    if (err == ENOENT)
        return platform::FailWith(ERROR_PATH_NOT_FOUND);
    return platform::FailWithErrno(err);
}

// Does not replace an existing target, but may cross file systems by copying.
BOOL MoveFileW(LPCWSTR existingFileName, LPCWSTR newFileName) {
    return MoveFileExW(existingFileName, newFileName, MOVEFILE_COPY_ALLOWED);
}

BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists) {
    if (!existingFileName || !newFileName)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    std::string from = platform::ToLinuxPath(existingFileName);
    std::string to = platform::ToLinuxPath(newFileName);
    struct stat a {
    }, b{};
    // Opening the target empties it, so copying a file onto itself, by the same or another name,
    // would lose the content before it was read.
    if (stat(from.c_str(), &a) == 0 && stat(to.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
        a.st_dev == b.st_dev)
        return platform::FailWith(failIfExists ? ERROR_FILE_EXISTS : ERROR_SHARING_VIOLATION);
    DWORD error = 0;
    if (!CopyWhole(from, to, failIfExists != FALSE, &error))
        return platform::FailWith(error);
    return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES) {
    if (!pathName)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    std::string path = platform::ToLinuxPath(pathName);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (mkdir(path.c_str(), platform::kPrivateFolderMode) != 0) {
        // mkdir reports ENOENT when the parent folder is missing, so this is a missing path and
        // not a missing file.
        if (errno == ENOENT)
            return platform::FailWith(ERROR_PATH_NOT_FOUND);
        return platform::FailWithErrno(errno);
    }
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR pathName) {
    if (!pathName)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    std::string path = platform::ToLinuxPath(pathName);
    if (rmdir(path.c_str()) != 0) {
        // rmdir reports ENOTDIR for a plain file, and Windows has a code of its own for that.
        if (errno == ENOTDIR)
            return platform::FailWith(ERROR_DIRECTORY);
        return FailFor(errno, path);
    }
    return TRUE;
}

// Creates the missing folders along the whole path. The result is the error code itself, not a
// BOOL, with ERROR_SUCCESS for a new folder and ERROR_ALREADY_EXISTS when it was there.
int SHCreateDirectoryExW(HWND, LPCWSTR pathName, const SECURITY_ATTRIBUTES*) {
    if (!pathName)
        return ERROR_BAD_PATHNAME;
    std::string path = platform::ToLinuxPath(pathName);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    // A relative path is refused; drive paths have become absolute by now.
    if (path.empty() || path[0] != '/') {
        SetLastError(ERROR_BAD_PATHNAME);
        return ERROR_BAD_PATHNAME;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        int code = S_ISDIR(st.st_mode) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
        SetLastError(code);
        return code;
    }
    // For /a/b/c the prefixes are /a, /a/b and then the whole path, when find returns npos and the
    // loop ends. EEXIST is ignored, so folders that exist or appear meanwhile are passed over.
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        std::string partial = path.substr(0, pos);
        if (mkdir(partial.c_str(), platform::kPrivateFolderMode) != 0 && errno != EEXIST) {
            int code = static_cast<int>(platform::Win32FromErrno(errno));
            if (errno == ENOENT)
                code = ERROR_PATH_NOT_FOUND;
            SetLastError(code);
            return code;
        }
        // mkdir also gives EEXIST for a plain file, which cannot hold the next folder.
        if (!IsDirectory(partial)) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return ERROR_PATH_NOT_FOUND;
        }
    }
    SetLastError(ERROR_SUCCESS);
    return ERROR_SUCCESS;
}

// Reads the whole folder at once, keeps the matching entries in a FindObject and returns the
// first. No match is a failure with ERROR_FILE_NOT_FOUND, not an empty search.
HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData) {
    if (!fileName || !findData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::wstring full = fileName;
    size_t cut = full.find_last_of(L"\\/");
    // The separator stays with the folder part, so /x* searches the root and not the current
    // directory.
    std::wstring folderPart = cut == std::wstring::npos ? L"" : full.substr(0, cut + 1);
    std::wstring pattern = cut == std::wstring::npos ? full : full.substr(cut + 1);
    // C:*.txt has no separator, so it is split behind the colon.
    if (full.size() >= 2 && full[1] == L':' && cut == std::wstring::npos) {
        folderPart = full.substr(0, 2);
        pattern = full.substr(2);
    }
    // On Windows *.* also matches names without a dot, which the matcher would turn down.
    if (pattern == L"*.*")
        pattern = L"*";
    std::string folder = folderPart.empty() ? "." : platform::ToLinuxPath(folderPart);
    if (pattern.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    DIR* dir = opendir(folder.c_str());
    if (!dir) {
        SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                         : platform::Win32FromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    auto find = std::make_shared<FindObject>();
    while (dirent* entry = readdir(dir)) {
        std::wstring name = platform::FromUtf8(entry->d_name);
        // A name must fit cFileName with its null, so longer ones are left out.
        if (name.size() >= MAX_PATH || !WildcardMatch(pattern.c_str(), name.c_str()))
            continue;
        std::string path = folder + "/" + entry->d_name;
        struct stat st {};
        // Links show their target's data. When the target is gone, lstat describes the link
        // itself, so the entry still appears.
        if (stat(path.c_str(), &st) != 0 && lstat(path.c_str(), &st) != 0)
            continue;
        WIN32_FIND_DATAW data{};
        data.dwFileAttributes = AttributesOf(st, path);
        data.ftCreationTime = ToFileTime(st.st_ctim);
        data.ftLastAccessTime = ToFileTime(st.st_atim);
        data.ftLastWriteTime = ToFileTime(st.st_mtim);
        uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
        // The size is split in two halves: 0x123456789 gives high 1 and low 0x23456789.
        data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
        data.nFileSizeLow = static_cast<DWORD>(size);
        std::wmemcpy(data.cFileName, name.c_str(), name.size() + 1);
        find->entries.push_back(data);
    }
    closedir(dir);
    if (find->entries.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Directory order is arbitrary on Linux; sort as a case-insensitive file system lists.
    std::sort(find->entries.begin(), find->entries.end(),
              [](const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b) {
                  int c = _wcsicmp(a.cFileName, b.cFileName);
                  // a.txt and A.txt can lie side by side here; comparing them by case as well
                  // gives them a fixed order.
                  return c != 0 ? c < 0 : std::wcscmp(a.cFileName, b.cFileName) < 0;
              });
    *findData = find->entries[0];
    // Entry 0 has just been handed out, so FindNextFileW goes on with entry 1.
    find->next = 1;
    SetLastError(ERROR_SUCCESS);
    return platform::InsertHandle(find);
}

BOOL FindNextFileW(HANDLE handle, LPWIN32_FIND_DATAW findData) {
    auto find = platform::ReferenceHandleAs<FindObject>(handle);
    if (!find)
        return platform::FailWith(ERROR_INVALID_HANDLE);
    // The normal end of a search: callers tell it from a real failure by ERROR_NO_MORE_FILES.
    if (find->next >= find->entries.size())
        return platform::FailWith(ERROR_NO_MORE_FILES);
    *findData = find->entries[find->next++];
    return TRUE;
}

BOOL FindClose(HANDLE handle) {
    // The type check keeps this call from closing a handle that does not belong to a search.
    if (!platform::ReferenceHandleAs<FindObject>(handle))
        return platform::FailWith(ERROR_INVALID_HANDLE);
    return CloseHandle(handle);
}

// Has the folder created when needed. The result is a Linux path with a slash at the end, so a
// file name can be appended directly.
DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer) {
    std::string folder = platform::EnsureMachineFolder("drive_c/Temp");
    return CopyOut(platform::FromUtf8(folder) + L"/", bufferLength, buffer);
}

// Has two modes. A nonzero number merely builds the name and creates nothing; with 0 a free number
// is searched for and the empty file is created, which reserves the name.
UINT GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefixString, UINT unique, LPWSTR tempFileName) {
    if (!pathName || !tempFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::wstring folder = pathName;
    std::wstring prefix = prefixString ? std::wstring(prefixString).substr(0, 3) : L"";
    // The added separator follows the style of the folder given, since the caller gets the name
    // back in that style.
    if (!folder.empty() && !IsSeparator(folder.back()))
        folder += folder.find(L'\\') != std::wstring::npos ? L'\\' : L'/';
    std::string linuxFolder = platform::ToLinuxPath(folder);
    if (!IsDirectory(linuxFolder.empty() ? "." : linuxFolder)) {
        SetLastError(ERROR_DIRECTORY);
        return 0;
    }
    auto nameFor = [&](UINT number) {
        wchar_t hex[16];
        // The low 16 bits count, in hexadecimal: 0x1A2B3 with prefix abc gives abcA2B3.tmp.
        std::swprintf(hex, 16, L"%X", number & 0xFFFF);
        return folder + prefix + hex + L".tmp";
    };
    if (unique != 0) {
        std::wstring name = nameFor(unique);
        if (name.size() >= MAX_PATH) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return 0;
        }
        std::wmemcpy(tempFileName, name.c_str(), name.size() + 1);
        return unique & 0xFFFF;
    }
    std::random_device device;
    // A random start makes it likely that the first try is free; the set low bit keeps it from
    // being 0.
    UINT start = (device() & 0xFFFF) | 1;
    for (UINT i = 0; i < 0x10000; ++i) {
        UINT number = ((start + i) & 0xFFFF);
        // 0 is skipped because as a return value it means failure.
        if (number == 0)
            continue;
        std::wstring name = nameFor(number);
        if (name.size() >= MAX_PATH) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return 0;
        }
        // O_EXCL decides and reserves in one step, so two processes cannot get the same name. The
        // file stays for the caller to open.
        int fd = open(platform::ToLinuxPath(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            std::wmemcpy(tempFileName, name.c_str(), name.size() + 1);
            return number;
        }
        // A taken name leads to the next number; another error, such as a missing right, would hit
        // the other numbers too.
        if (errno != EEXIST) {
            platform::FailWithErrno(errno);
            return 0;
        }
    }
    SetLastError(ERROR_FILE_EXISTS);
    return 0;
}

DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer) {
    char cwd[4096];
    if (!getcwd(cwd, sizeof(cwd))) {
        platform::FailWithErrno(errno);
        return 0;
    }
    return CopyOut(platform::FromUtf8(cwd), bufferLength, buffer);
}

// Works on the text and does not look at the files. A drive path comes back with backslashes, any
// other as an absolute Linux path. C:\a\.\b\..\c.txt gives C:\a\c.txt.
DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart) {
    if (filePart)
        *filePart = nullptr;
    if (!fileName || !*fileName) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    std::wstring name = fileName;
    if (name.substr(0, 4) == L"\\\\?\\")
        name = name.substr(4);
    bool drive = name.size() >= 2 && name[1] == L':';
    std::wstring root;
    std::wstring rest;
    wchar_t separator;
    if (drive) {
        // The rest is put behind the root, so c:x becomes C:\x, which matches how ToLinuxPath
        // reads it.
        root = std::wstring(1, static_cast<wchar_t>(std::toupper(static_cast<int>(name[0])))) + L":\\";
        rest = name.substr(2);
        separator = L'\\';
    } else {
        std::replace(name.begin(), name.end(), L'\\', L'/');
        if (name[0] != L'/') {
            wchar_t cwd[4096];
            if (GetCurrentDirectoryW(4096, cwd) == 0)
                return 0;
            name = std::wstring(cwd) + L"/" + name;
        }
        root = L"/";
        rest = name;
        separator = L'/';
    }
    // Collapse ".", ".." and repeated separators; a trailing separator stays.
    std::vector<std::wstring> parts;
    std::wstring part;
    bool trailing = !rest.empty() && IsSeparator(rest.back());
    // The loop runs one step past the end, so the last part is stored without a separator behind
    // it.
    for (size_t i = 0; i <= rest.size(); ++i) {
        if (i == rest.size() || IsSeparator(rest[i])) {
            if (part == L"..") {
                // At the root there is nothing left to go up from, so a further ".." is dropped.
                if (!parts.empty())
                    parts.pop_back();
            } else if (!part.empty() && part != L".") {
                parts.push_back(part);
            }
            part.clear();
        } else {
            part += rest[i];
        }
    }
    std::wstring result = root;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            result += separator;
        result += parts[i];
    }
    if (trailing && !parts.empty())
        result += separator;
    DWORD n = CopyOut(result, bufferLength, buffer);
    // CopyOut returns the bare length just when it copied, and buffer may be null otherwise. For
    // C:\a\c.txt the name starts at 10 - 5 = 5. A path that ends in a separator has no file part.
    if (n == result.size() && filePart && !trailing && !parts.empty())
        *filePart = buffer + (result.size() - parts.back().size());
    return n;
}

// Supports unnamed mappings of open files; a name or a missing file fails.
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCWSTR name) {
    auto object = platform::ReferenceHandleAs<FileObject>(file);
    if (!object || name) {
        SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The page protection is in the low byte; section flags in the higher bits are ignored.
    DWORD page = protect & 0xFF;
    if (page != PAGE_READONLY && page != PAGE_READWRITE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool writable = page == PAGE_READWRITE;
    // mmap needs a readable descriptor even for writing, and a shared writable view needs one open
    // for both.
    int accessMode = fcntl(object->Descriptor(), F_GETFL) & O_ACCMODE;
    if (accessMode == O_WRONLY || (writable && accessMode != O_RDWR)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    struct stat st {};
    fstat(object->Descriptor(), &st);
    uint64_t size = (static_cast<uint64_t>(maximumSizeHigh) << 32) | maximumSizeLow;
    uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    // Size 0 stands for the whole file as it is now; an empty file has nothing to map.
    if (size == 0) {
        if (fileSize == 0) {
            SetLastError(ERROR_FILE_INVALID);
            return nullptr;
        }
        size = fileSize;
    } else if (size > fileSize) {
        if (!writable) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        // The file is extended now, because touching a mapped page that lies behind the end of the
        // file raises SIGBUS.
        if (ftruncate(object->Descriptor(), static_cast<off_t>(size)) != 0) {
            platform::FailWithErrno(errno);
            return nullptr;
        }
    }
    int fd = fcntl(object->Descriptor(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        platform::FailWithErrno(errno);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return platform::InsertHandle(std::make_shared<MappingObject>(fd, writable, size));
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD fileOffsetHigh, DWORD fileOffsetLow,
                     SIZE_T numberOfBytesToMap) {
    auto section = platform::ReferenceHandleAs<MappingObject>(mapping);
    if (!section) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    uint64_t offset = (static_cast<uint64_t>(fileOffsetHigh) << 32) | fileOffsetLow;
    // Windows wants offsets in steps of 64 KB; this also meets the page alignment mmap asks for
    // where pages are no larger.
    if (offset % 65536 != 0) {
        SetLastError(ERROR_MAPPED_ALIGNMENT);
        return nullptr;
    }
    bool write = (desiredAccess & FILE_MAP_WRITE) != 0;
    // Copy-on-write applies when write access is not asked for as well; its changes stay in this
    // process, so a read-only mapping will do.
    bool copy = (desiredAccess & FILE_MAP_COPY) && !(desiredAccess & FILE_MAP_WRITE);
    if (write && !section->writable_) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // The offset is checked first, so the subtraction cannot wrap, and no sum is formed that could
    // overflow. Length 0 at the very end would be an empty view, which mmap rejects.
    if (offset > section->size_ || (numberOfBytesToMap == 0 && offset == section->size_) ||
        numberOfBytesToMap > section->size_ - offset) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // Length 0 means everything from the offset to the end of the mapping.
    size_t length = numberOfBytesToMap ? numberOfBytesToMap : static_cast<size_t>(section->size_ - offset);
    int prot = PROT_READ | (write || copy ? PROT_WRITE : 0);
    void* view = mmap(nullptr, length, prot, copy ? MAP_PRIVATE : MAP_SHARED, section->fd_,
                      static_cast<off_t>(offset));
    if (view == MAP_FAILED) {
        SetLastError(errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : platform::Win32FromErrno(errno));
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(g_viewsLock);
    // The view stays valid after the mapping handle is closed; this entry is what UnmapViewOfFile
    // needs to release it.
    Views()[reinterpret_cast<uintptr_t>(view)] = length;
    return view;
}

BOOL UnmapViewOfFile(LPCVOID baseAddress) {
    size_t length = 0;
    {
        std::lock_guard<std::mutex> guard(g_viewsLock);
        // The start address of the view is required; an address inside it is not found.
        auto found = Views().find(reinterpret_cast<uintptr_t>(baseAddress));
        if (found == Views().end())
            return platform::FailWith(ERROR_INVALID_ADDRESS);
        length = found->second;
        // The entry goes before munmap: once the memory is free, another thread could map at the
        // same address, and its new entry would be the one erased.
        Views().erase(found);
    }
    munmap(const_cast<void*>(baseAddress), length);
    return TRUE;
}

LPWSTR PathFindFileNameW(LPCWSTR path) {
    if (!path)
        return nullptr;
    const wchar_t* name = path;
    for (const wchar_t* p = path; *p; ++p) {
        // A trailing separator does not start a name.
        if ((IsSeparator(*p) || *p == L':') && p[1] && !IsSeparator(p[1]))
            name = p + 1;
    }
    return const_cast<LPWSTR>(name);
}

// Cuts the string in place and returns TRUE when something was removed. C:\a\b becomes C:\a, then
// C:\, and after that the result is FALSE.
BOOL PathRemoveFileSpecW(LPWSTR path) {
    if (!path || !*path)
        return FALSE;
    wchar_t* last = nullptr;
    for (wchar_t* p = path; *p; ++p)
        if (IsSeparator(*p))
            last = p;
    size_t length = std::wcslen(path);
    if (!last) {
        // "C:name" keeps "C:", a bare name leaves nothing.
        size_t keep = length >= 2 && path[1] == L':' ? 2 : 0;
        // "C:" alone has nothing behind the part to keep.
        if (keep == length)
            return FALSE;
        path[keep] = 0;
        return TRUE;
    }
    wchar_t* cut = last;
    // Keep the root separator of "\x", "/x" and "C:\x".
    if (last == path || (last == path + 2 && path[1] == L':'))
        cut = last + 1;
    if (*cut == 0)
        return FALSE;
    *cut = 0;
    return TRUE;
}

// The path buffer must hold MAX_PATH characters. "." and ".." are joined as they stand.
BOOL PathAppendW(LPWSTR path, LPCWSTR more) {
    if (!path || !more)
        return FALSE;
    std::wstring result = path;
    std::wstring tail = more;
    // A leading separator in the second part does not make it a full path here, unlike in
    // PathCombineW.
    while (!tail.empty() && IsSeparator(tail.front()))
        tail.erase(0, 1);
    // A slash is used just when the path has slashes and no backslash: /opt/a gives /opt/a/b,
    // while C: gives C:\b.
    if (!result.empty() && !tail.empty() && !IsSeparator(result.back()))
        result += result.find(L'\\') == std::wstring::npos && result.find(L'/') != std::wstring::npos ? L'/'
                                                                                                      : L'\\';
    result += tail;
    // The caller's path has not been touched at this point, so it keeps its old value on failure.
    if (result.size() >= MAX_PATH)
        return FALSE;
    std::wmemcpy(path, result.c_str(), result.size() + 1);
    return TRUE;
}

LPWSTR PathCombineW(LPWSTR dest, LPCWSTR dir, LPCWSTR file) {
    if (!dest || (!dir && !file))
        return nullptr;
    std::wstring result;
    // A file that starts with a separator or a drive replaces dir altogether.
    bool fileIsFull = file && (IsSeparator(file[0]) || (file[0] && file[1] == L':'));
    if (fileIsFull || !dir || !*dir) {
        result = file ? file : L"";
    } else {
        wchar_t buffer[MAX_PATH];
        // Checked before the copy, which has no limit of its own.
        if (std::wcslen(dir) >= MAX_PATH)
            return nullptr;
        std::wcscpy(buffer, dir);
        if (file && *file && !PathAppendW(buffer, file))
            return nullptr;
        result = buffer;
    }
    if (result.size() >= MAX_PATH)
        return nullptr;
    // The result was built apart from dest, so dest may be the same buffer as dir or file.
    std::wmemcpy(dest, result.c_str(), result.size() + 1);
    return dest;
}
