/*
 * Wraps a file handle together with its extended-length path, and adds tree deletion and small
 * string helpers. Open, SetPath and the path constructor pass their path through ToLongPath. Open,
 * SetPath and Attach close the handle held before, and the destructor closes the last one. Delete
 * and GetAttributes work on the stored path, whether or not a handle is open, while GetSize
 * prefers the handle.
 */
#include "logs/compressor/LongPathFile.h"

#include "platform/base/Handle.h"
#include "platform/base/LastError.h"
#include "platform/base/WinError.h"
#include "platform/file/File.h"
#include "platform/kernel/Thread.h"

#include <sys/stat.h>
#include <vector>

namespace {
const wchar_t kBackslash[] = L"\\";
const wchar_t kDot[] = L".";
const wchar_t kColon[] = L":";
const wchar_t kStar[] = L"*";
const wchar_t kShareStart[] = L"\\\\";
const wchar_t kLongPrefix[] = L"\\\\?\\";
const wchar_t kUncPrefix[] = L"\\\\?\\UNC\\";

// Both values mean "no handle": CreateFileW fails with INVALID_HANDLE_VALUE, while other calls
// report a null handle.
bool Valid(HANDLE h) {
    return h != nullptr && h != INVALID_HANDLE_VALUE;
}

// Read-only is the owner's write permission bit here.
void ClearReadOnlyBit(const std::wstring& path) {
    // Links are skipped because chmod would change their target. The other permission bits are
    // kept: 0444 becomes 0644.
    std::string linuxPath = platform::ToLinuxPath(path);
    struct stat st {};
    if (lstat(linuxPath.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR))
        chmod(linuxPath.c_str(), (st.st_mode & 07777) | S_IWUSR);
}

// Deletes a file, a link or a folder with its content, and leaves the reason for a failure in the
// last error. It stops at the first entry that cannot be deleted; what was deleted before that
// stays deleted.
bool DeleteTree(const std::wstring& stored, bool clearReadOnly) {
    std::wstring path = stored;
    while (!path.empty() && path.back() == L'\\')
        path.pop_back();
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (clearReadOnly && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        ClearReadOnlyBit(path);
    else if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
             !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        // A read-only file is not deleted unless the caller clears the flag.
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    // A symbolic link is removed itself; what it points at is never entered.
    struct stat st {};
    // Must come before the folder branch, which would otherwise list and delete the content of a
    // linked folder.
    if (lstat(platform::ToLinuxPath(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return unlink(platform::ToLinuxPath(path).c_str()) == 0
                   ? true
                   : (SetLastError(platform::Win32FromErrno(errno)), false);
    // A path without readable attributes also comes this way; the search then normally fails and
    // its error is reported.
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        WIN32_FIND_DATAW data{};
        HANDLE find = FindFirstFileW((path + kBackslash + kStar).c_str(), &data);
        if (find == INVALID_HANDLE_VALUE)
            return false;
        bool ok = true;
        do {
            std::wstring name = data.cFileName;
            if (name == kDot || name == L"..")
                continue;
            if (!DeleteTree(path + kBackslash + name, clearReadOnly)) {
                ok = false;
                break;
            }
        } while (FindNextFileW(find, &data));
        // Taken before FindClose, which could replace the error left by the failed entry.
        DWORD error = GetLastError();
        FindClose(find);
        if (!ok) {
            SetLastError(error);
            return false;
        }
        return RemoveDirectoryW(path.c_str()) != FALSE;
    }
    return DeleteFileW(path.c_str()) != FALSE;
}
} // namespace

// Adds the prefix that lifts the usual path length limit: "C:\logs\a.log" becomes
// "\\?\C:\logs\a.log", and "\\srv\share\a.log" becomes "\\?\UNC\srv\share\a.log". Such paths are
// not resolved against the current folder, so a relative one is made absolute first. A path that
// already has the prefix gets no second one.
std::wstring ToLongPath(const std::wstring& path) {
    std::wstring s = path;
    if (s.find(kLongPrefix) == std::wstring::npos) {
        if (s.find(kShareStart) == std::wstring::npos && s.find(kColon) == std::wstring::npos) {
            std::vector<wchar_t> buffer(32000);
            DWORD n = GetFullPathNameW(s.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
            // A path that cannot be made absolute is left as it was; opening it then
            // fails like any name that does not exist.
            if (n > 0 && n < buffer.size())
                s.assign(buffer.data(), n);
        }
        if (s.compare(0, 2, kShareStart) == 0)
            s = kUncPrefix + s.substr(2);
        else
            s = kLongPrefix + s;
    }
    while (!s.empty() && s.back() == L' ')
        s.pop_back();
    return s;
}

LongPathFile::LongPathFile() : m_handle(INVALID_HANDLE_VALUE) {}

LongPathFile::LongPathFile(const std::wstring& path)
    : m_handle(INVALID_HANDLE_VALUE), m_path(ToLongPath(path)) {}

LongPathFile::~LongPathFile() {
    Close();
}

bool LongPathFile::IsOpen() const {
    return Valid(m_handle);
}

bool LongPathFile::Open(const std::wstring& path, DWORD access, DWORD creation, DWORD flagsAndAttributes,
                        DWORD share) {
    Close();
    // Stored even if the open fails, so GetSize and Delete then refer to this path.
    m_path = ToLongPath(path);
    m_handle = CreateFileW(m_path.c_str(), access, share, nullptr, creation, flagsAndAttributes, nullptr);
    return IsOpen();
}

void LongPathFile::Close() {
    if (IsOpen())
        CloseHandle(m_handle);
    m_handle = INVALID_HANDLE_VALUE;
}

void LongPathFile::SetPath(const std::wstring& path) {
    Close();
    m_path = ToLongPath(path);
}

// Takes ownership of the handle. The stored path is not changed, so Delete still acts on the
// earlier path.
void LongPathFile::Attach(HANDLE handle) {
    Close();
    m_handle = handle;
}

ULONGLONG LongPathFile::GetSize() const {
    if (IsOpen()) {
        DWORD high = 0;
        DWORD low = GetFileSize(m_handle, &high);
        // The low half of a valid size can equal INVALID_FILE_SIZE, so only the last error tells a
        // failure apart. A failure gives 0, the same as an empty file.
        if (low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS)
            return 0;
        return (static_cast<ULONGLONG>(high) << 32) | low;
    }
    if (m_path.empty())
        return 0;
    // Without a handle the size comes from the folder entry, so the file need not be opened.
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(m_path.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return 0;
    FindClose(find);
    return (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

DWORD LongPathFile::GetAttributes() const {
    return GetFileAttributesW(m_path.c_str());
}

// The caller owns the copy and must close it. Both handles refer to the same open file, so they
// share its position, and the copy stays usable after Close.
HANDLE LongPathFile::Duplicate() const {
    HANDLE copy = nullptr;
    if (!IsOpen() || !DuplicateHandle(GetCurrentProcess(), m_handle, GetCurrentProcess(), &copy, 0, FALSE,
                                      DUPLICATE_SAME_ACCESS))
        return INVALID_HANDLE_VALUE;
    return copy;
}

bool LongPathFile::Delete(bool clearReadOnly) {
    return DeleteTree(m_path, clearReadOnly);
}

HandleHolder::~HandleHolder() {
    if (Valid(m_handle))
        CloseHandle(m_handle);
}

// Changes only a to z; letters outside ASCII stay as they are.
std::wstring ToUpper(const std::wstring& text) {
    std::wstring out = text;
    for (wchar_t& c : out)
        if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t>(c - L'a' + L'A');
    return out;
}

// Out-of-range arguments are clamped: Mid("abcdef", 2, 3) is "cde", Mid("abcdef", 4, 9) is "ef". A
// negative start becomes 0 without shortening the count, so Mid("abcd", -2, 3) is "abc".
std::wstring Mid(const std::wstring& text, long first, long count) {
    long length = static_cast<long>(text.size());
    if (first < 0)
        first = 0;
    if (first >= length || count <= 0)
        return std::wstring();
    if (first + count >= length)
        return text.substr(static_cast<size_t>(first));
    return text.substr(static_cast<size_t>(first), static_cast<size_t>(count));
}

std::wstring Left(const std::wstring& text, long n) {
    return Mid(text, 0, n);
}

// Relies on the clamping in Mid: for "abc" and 5 the start is -2, which becomes 0 and gives the
// whole text.
std::wstring Right(const std::wstring& text, long n) {
    long length = static_cast<long>(text.size());
    return Mid(text, length - n, length);
}

// A null pointer appends nothing.
void AppendText(std::wstring& text, const wchar_t* more) {
    if (more)
        text += more;
}
void AppendInt(std::wstring& text, int32_t value) {
    text += std::to_wstring(value);
}
void AppendUnsigned(std::wstring& text, uint32_t value) {
    text += std::to_wstring(value);
}
void AppendUInt64(std::wstring& text, uint64_t value) {
    text += std::to_wstring(value);
}
void AppendInt64(std::wstring& text, int64_t value) {
    text += std::to_wstring(value);
}
