#include "platform/file/NewFile.h"

#include "platform/base/LastError.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/file/File.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/fsuid.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

int OpenNameless(const std::string& folder) {
    return open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, platform::kPrivateFileMode);
}

// The errors of a file system (or kernel) that makes no nameless files.
bool NoNameless(int err) {
    return err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
}

std::atomic<bool> g_forked{false};

// The identity a new file gets as its owner: the calling thread's, which may differ
// from the process's (a thread can act as another account on the file system).
struct Owner {
    unsigned uid = ~0u, gid = ~0u;
    bool operator==(const Owner&) const = default;
    static Owner OfThisThread() {
        // An invalid id changes nothing and returns the current one.
        return Owner{unsigned(setfsuid(uid_t(-1))), unsigned(setfsgid(gid_t(-1)))};
    }
};

// Nameless files made ahead for one folder, the last one asked for.
class Spares {
public:
    static constexpr size_t kKept = 32;
    // The maker is woken once no more than this are left, so that a burst of calls
    // wakes it once in a while and not at every call.
    static constexpr size_t kLow = 16;

    // A file made ahead in the folder for this owner, or -1 when none is there.
    int Take(const std::string& folder, const Owner& owner) {
        // A forked child has no maker, and the lock may have been held at the fork.
        if (g_forked.load(std::memory_order_relaxed))
            return -1;
        bool wake = false;
        int fd = -1;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_running && owner != m_owner)
                return -1;
            if (folder != m_folder) {
                DropLocked();
                m_folder = folder;
                m_unsupported = false;
            }
            if (!m_files.empty()) {
                fd = m_files.back();
                m_files.pop_back();
            }
            if (m_files.size() <= kLow && !m_wanted && !m_unsupported && StartedLocked()) {
                m_wanted = true;
                wake = true;
            }
        }
        if (wake)
            m_wake.notify_one();
        return fd;
    }

    // Files made ahead in a folder that is gone are of no use there.
    void Drop(const std::string& folder) {
        if (g_forked.load(std::memory_order_relaxed))
            return;
        std::lock_guard<std::mutex> lock(m_lock);
        if (folder == m_folder)
            DropLocked();
    }

private:
    bool StartedLocked() {
        if (!m_started) {
            m_started = true;
            try {
                std::thread([this] { Make(); }).detach();
                m_running = true;
            } catch (const std::system_error&) {
                // No thread: every call makes its own file.
            }
        }
        return m_running;
    }

    void DropLocked() {
        for (int fd : m_files)
            close(fd);
        m_files.clear();
        ++m_generation;
    }

    void Make() {
        std::unique_lock<std::mutex> lock(m_lock);
        // The process's own identity, whichever thread started the maker.
        setfsuid(geteuid());
        setfsgid(getegid());
        m_owner = Owner::OfThisThread();
        for (;;) {
            m_wake.wait(lock, [this] { return m_wanted; });
            while (m_files.size() < kKept) {
                std::string folder = m_folder;
                unsigned long long generation = m_generation;
                lock.unlock();
                int fd = OpenNameless(folder);
                int err = errno;
                lock.lock();
                if (fd < 0) {
                    // A missing folder comes back with the next call that makes it.
                    if (NoNameless(err) && generation == m_generation)
                        m_unsupported = true;
                    break;
                }
                if (generation != m_generation) {
                    close(fd);
                    continue;
                }
                m_files.push_back(fd);
            }
            m_wanted = false;
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::string m_folder;
    std::vector<int> m_files;
    Owner m_owner;
    unsigned long long m_generation = 0;
    bool m_wanted = false, m_started = false, m_running = false, m_unsupported = false;
};

// Never destroyed: the maker may still run while the process exits.
Spares& TheSpares() {
    static Spares* spares = [] {
        pthread_atfork(nullptr, nullptr, [] { g_forked.store(true, std::memory_order_relaxed); });
        return new Spares;
    }();
    return *spares;
}

// 0 or the errno of the failing write.
int WriteAll(int fd, const char* bytes, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = write(fd, bytes + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : ENOSPC;
        done += size_t(n);
    }
    return 0;
}

// Gives the nameless file its name; 0 or the errno.
int Link(int fd, const std::string& path) {
    // Linking a descriptor itself may need a privilege the process lacks (the kernel
    // then answers ENOENT); its /proc name needs none.
    static std::atomic<bool> byDescriptorRefused{false};
    bool tried = false;
    if (!byDescriptorRefused.load(std::memory_order_relaxed)) {
        if (linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0)
            return 0;
        if (errno != ENOENT)
            return errno;
        tried = true;
    }
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return errno;
    if (tried)
        byDescriptorRefused.store(true, std::memory_order_relaxed);
    return 0;
}

BOOL Fail(int err) {
    DWORD error = err == EEXIST                     ? ERROR_FILE_EXISTS
                  : err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                    : platform::Win32FromErrno(err);
    SetLastError(error);
    return FALSE;
}

// The file under its name from the start, as a file system without nameless files
// allows.
BOOL WriteNamed(std::wstring_view path, const char* bytes, size_t count) {
    std::wstring name(path);
    HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return FALSE;
    size_t done = 0;
    DWORD error = ERROR_SUCCESS;
    while (done < count && !error) {
        DWORD chunk = DWORD(std::min<size_t>(count - done, 1u << 30)), written = 0;
        if (!WriteFile(file, bytes + done, chunk, &written, nullptr))
            error = GetLastError();
        else if (written == 0)
            error = ERROR_WRITE_FAULT;
        done += written;
    }
    CloseHandle(file);
    if (!error)
        return TRUE;
    DeleteFileW(name.c_str());
    SetLastError(error);
    return FALSE;
}

} // namespace

namespace platform {

BOOL WriteNewFile(std::wstring_view path, const void* bytes, size_t count) {
    if (path.empty() || (!bytes && count)) {
        SetLastError(path.empty() ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const char* data = static_cast<const char*>(bytes);
    std::string file = ToLinuxPath(path);
    size_t cut = file.rfind('/');
    std::string folder = cut == std::string::npos ? "." : cut == 0 ? "/" : file.substr(0, cut);
    Spares& spares = TheSpares();
    // A file made ahead may lie in a folder that was removed and made again since; a
    // second try takes one made now.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = attempt == 0 ? spares.Take(folder, Owner::OfThisThread()) : -1;
        if (fd < 0)
            fd = OpenNameless(folder);
        if (fd < 0) {
            int err = errno;
            if (NoNameless(err))
                return WriteNamed(path, data, count);
            return Fail(err);
        }
        int err = WriteAll(fd, data, count);
        if (!err)
            err = Link(fd, file);
        close(fd);
        if (!err) {
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
        if (err != ENOENT && err != EXDEV)
            return Fail(err);
        spares.Drop(folder);
    }
    return Fail(ENOENT);
}

} // namespace platform
