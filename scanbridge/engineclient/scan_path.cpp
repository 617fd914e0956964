/*
 * Turns a caller's path into the form the engine is handed. make_full_path completes it,
 * normalize_scan_path_nt unifies separators and collapses dot segments, and to_nt_scan_path
 * expands long names and replaces the drive with the target of its link object. Links are opened,
 * read and closed through a table of handle values kept here, while targets and directories come
 * from the platform hook. The mutex covers the handle table but not the hook pointer, so the hook
 * has to be set before other threads use these functions.
 */
#include "scanbridge/engineclient/scan_path.h"

#include "platform/base/LastError.h"
#include "platform/base/WinError.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <vector>

namespace kyrix {

namespace {

// The system error code of status 0xC0020038 (too many levels of links).
constexpr DWORD kLinkLoopError = 1755;

// Borrowed and not deleted here: whoever sets the hook keeps it alive until it is replaced.
path_platform_t* g_platform = nullptr;

// Open link objects: handle value -> target.
std::mutex g_handleMutex;
// Each entry holds a copy of the target made at open, so a query does not go back to the platform.
std::map<uintptr_t, std::wstring> g_handles;
// Advanced by 4 before use: the first handle is 0x4004, and 0 stays free to mean failure.
uintptr_t g_nextHandle = 0x4000;

// Copies the terminator too. A failed allocation gives null, which the path functions pass on as
// their own result.
wchar_t* HeapString(const std::wstring& s) {
    auto* p = static_cast<wchar_t*>(std::malloc((s.size() + 1) * sizeof(wchar_t)));
    if (p)
        std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
    return p;
}

bool IsDriveLetter(wchar_t c) {
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

} // namespace

path_platform_t* set_path_platform(path_platform_t* platform) {
    path_platform_t* old = g_platform;
    g_platform = platform;
    return old;
}

// The length is in bytes and the name needs no terminator. The platform is asked before the mutex
// is taken, so the hook never runs under the lock.
HANDLE nt_open_symlink(const wchar_t* name, size_t length_bytes) {
    std::wstring target;
    if (!g_platform) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    if (!g_platform->symlink_target(std::wstring(name, length_bytes / sizeof(wchar_t)), &target)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_handleMutex);
    uintptr_t h = g_nextHandle += 4;
    g_handles[h] = target;
    return reinterpret_cast<HANDLE>(h);
}

// Capacity and returned length are both in bytes and include the terminator. On failure neither
// the buffer nor the length is written.
bool nt_query_symlink(HANDLE handle, wchar_t* buffer, size_t capacity_bytes, size_t* length_bytes) {
    // Tested before the handle, so a tiny buffer reports ERROR_INSUFFICIENT_BUFFER even when the
    // handle is bad too.
    if (capacity_bytes <= 2) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    std::lock_guard<std::mutex> lock(g_handleMutex);
    auto found = g_handles.find(reinterpret_cast<uintptr_t>(handle));
    if (found == g_handles.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    const std::wstring& t = found->second;
    if ((t.size() + 1) * sizeof(wchar_t) > capacity_bytes) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    std::memcpy(buffer, t.c_str(), (t.size() + 1) * sizeof(wchar_t));
    if (length_bytes)
        *length_bytes = (t.size() + 1) * sizeof(wchar_t);
    return true;
}

bool nt_close(HANDLE handle) {
    std::lock_guard<std::mutex> lock(g_handleMutex);
    // erase returns the number of entries removed, so closing the same handle twice fails the
    // second time.
    if (g_handles.erase(reinterpret_cast<uintptr_t>(handle)) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

// Null and INVALID_HANDLE_VALUE both count as no handle. The variable is reset afterwards, which
// makes a repeated call harmless.
void close_nt_handle(HANDLE& handle) {
    if (handle && handle != INVALID_HANDLE_VALUE)
        nt_close(handle);
    handle = INVALID_HANDLE_VALUE;
}

// UNC paths and paths with a drive and a separator are already full and are copied as they are.
// "C:x" is joined to the current directory of drive C, so with "C:\dir" it becomes "C:\dir\x";
// other paths are joined to the process's current directory.
wchar_t* make_full_path(const wchar_t* path) {
    if (!path)
        return nullptr;
    std::wstring p = path;
    if (p.empty() ||
        (p.size() >= 2 && ((p[0] == L'\\' && p[1] == L'\\') || (p[0] == L'/' && p[1] == L'/'))) ||
        (p.size() >= 3 && p[1] == L':' && (p[2] == L'\\' || p[2] == L'/')))
        return HeapString(p);
    std::wstring directory, rest;
    bool ok = false;
    if (p.size() >= 2 && p[1] == L':') {
        ok = g_platform && g_platform->drive_directory(p[0], &directory);
        rest = p.substr(2);
    } else {
        ok = g_platform && g_platform->current_directory(&directory);
        rest = p;
    }
    // With no known directory the path comes back unchanged, so the result can still be relative.
    // Null means only null input or a failed allocation.
    if (!ok || directory.empty())
        return HeapString(p);
    // A root directory such as "C:\" already ends in a separator and must not get a second one.
    if (directory.back() != L'\\' && directory.back() != L'/')
        directory += L'\\';
    return HeapString(directory + rest);
}

// Rewrites the text after the separator in place; segments are only dropped, so the result always
// fits. For "C:\a\.\b\..\c" with the separator at index 2, kept goes a, then a b, then a, then a
// c, giving "C:\a\c". A ".." with nothing left to remove is dropped, and so are empty segments,
// which removes doubled and trailing backslashes.
void normalize_dot_segments(wchar_t* separator) {
    if (!separator || !*separator)
        return;
    std::wstring after(separator + 1);
    std::vector<std::wstring> kept;
    std::wstring segment;
    auto finish = [&] {
        if (segment == L".") {
        } else if (segment == L"..") {
            if (!kept.empty())
                kept.pop_back();
        } else if (!segment.empty()) {
            kept.push_back(segment);
        }
        segment.clear();
    };
    for (wchar_t c : after) {
        if (c == L'\\')
            finish();
        else
            segment += c;
    }
    // The last segment has no backslash after it, so it is closed here.
    finish();
    std::wstring joined;
    for (size_t i = 0; i < kept.size(); ++i)
        joined += (i ? L"\\" : L"") + kept[i];
    std::memcpy(separator + 1, joined.c_str(), (joined.size() + 1) * sizeof(wchar_t));
}

// Hands over the backslash after the share, so ".." cannot climb above it: "\\server\share\..\b"
// becomes "\\server\share\b". A path without that second backslash is left alone.
void normalize_unc_dot_segments(wchar_t* path) {
    if (!path || !path[0] || !path[1])
        return;
    wchar_t* p = path + 2;
    wchar_t* first = std::wcschr(p, L'\\');
    if (!first)
        return;
    wchar_t* second = std::wcschr(first + 1, L'\\');
    if (!second)
        return;
    normalize_dot_segments(second);
}

namespace {

// The identity, under GetLongPathNameW's size rule.
DWORD SameLongPathName(const wchar_t* path, wchar_t* buffer, DWORD size) {
    size_t length = std::wcslen(path);
    if (length + 1 > size)
        return DWORD(length + 1);
    std::memcpy(buffer, path, (length + 1) * sizeof(wchar_t));
    return DWORD(length);
}

DWORD LongPathName(const wchar_t* path, wchar_t* buffer, DWORD size) {
    return g_platform ? g_platform->long_path_name(path, buffer, size) : SameLongPathName(path, buffer, size);
}

} // namespace

DWORD path_platform_t::long_path_name(const wchar_t* path, wchar_t* buffer, DWORD size) {
    return SameLongPathName(path, buffer, size);
}

// Long names are a refinement, so when the lookup fails the caller still gets a copy of the path
// as given. Null means null input or a failed allocation.
wchar_t* expand_long_names(const wchar_t* path) {
    if (!path)
        return nullptr;
    if (!std::wcschr(path, L'~'))
        return HeapString(path);
    constexpr size_t kMostCharacters = 0x80000;
    constexpr size_t kPrefix = 4; // "\\.\"
    // Four characters of prefix plus the terminator, so a result no longer than the input fits at
    // the first call.
    size_t n = std::wcslen(path) + 5;
    std::wstring prefixed = std::wstring(L"\\\\.\\") + path;
    std::vector<wchar_t> buffer(n);
    DWORD r = LongPathName(prefixed.c_str(), buffer.data(), DWORD(n));
    if (r == 0)
        return HeapString(path);
    // A value of n or more is the size needed, not a length. The call is repeated once with that
    // much room, unless it exceeds kMostCharacters.
    if (r >= n) {
        n = size_t(r) + 1;
        if (n > kMostCharacters)
            return HeapString(path);
        buffer.assign(n, 0);
        r = LongPathName(prefixed.c_str(), buffer.data(), DWORD(n));
        if (r == 0 || r >= n)
            return HeapString(path);
    }
    // Keeps the unsigned subtraction below from wrapping.
    if (r < kPrefix)
        return HeapString(path);
    // Drops the prefix again. For "C:\A~1" n is 11 and an unchanged result has r = 10, so 7
    // characters are allocated and 7 copied, terminator included.
    auto* out = static_cast<wchar_t*>(std::malloc((n - kPrefix) * sizeof(wchar_t)));
    if (out)
        std::memcpy(out, buffer.data() + kPrefix, (size_t(r) - kPrefix + 1) * sizeof(wchar_t));
    return out;
}

// "C:/a/./b/" becomes "C:\a\.\b\", loses the trailing backslash, and ends as "C:\a\b". Separators
// must be unified first, because the dot segment code splits at backslashes only.
wchar_t* normalize_scan_path_nt(const wchar_t* path) {
    if (!path)
        return nullptr;
    wchar_t* full = make_full_path(path);
    if (!full)
        return nullptr;
    std::wstring p = full;
    std::free(full);
    for (wchar_t& c : p)
        if (c == L'/')
            c = L'\\';
    bool removed = false;
    while (p.size() > 2 && p.back() == L'\\') {
        p.pop_back();
        removed = true;
    }
    // "C:\" was stripped to "C:", which would mean the drive's current directory, so the root's
    // backslash is put back.
    if (removed && p.size() == 2 && p[1] == L':')
        p += L'\\';
    std::vector<wchar_t> buffer(p.begin(), p.end());
    buffer.push_back(0);
    // The size counts the terminator, so "C:\" itself passes. Dot segments behind a "\\?\" prefix
    // are left as they are.
    if (buffer.size() > 3 && IsDriveLetter(buffer[0]) && buffer[1] == L':' && buffer[2] == L'\\')
        normalize_dot_segments(&buffer[2]);
    else if (p.rfind(L"\\\\", 0) == 0 && p.rfind(L"\\\\?\\", 0) != 0)
        normalize_unc_dot_segments(buffer.data());
    return HeapString(buffer.data());
}

wchar_t* normalize_scan_path(const wchar_t* path) {
    // Only the NT family exists here.
    return normalize_scan_path_nt(path);
}

bool query_dos_device_link(const wchar_t* drive, wchar_t* buffer, size_t size_bytes, size_t* length) {
    if (size_bytes < 16) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    std::vector<wchar_t> scratch(size_bytes / sizeof(wchar_t));
    std::wstring name = std::wstring(L"\\??\\") + drive;
    HANDLE h = nt_open_symlink(name.c_str(), name.size() * sizeof(wchar_t));
    if (!h)
        return false;
    bool ok = nt_query_symlink(h, scratch.data(), size_bytes, nullptr);
    nt_close(h);
    if (!ok)
        return false;
    std::wstring last = scratch.data();
    int level = 0;
    for (; level < 32; ++level) {
        // Failing to open is the normal end of the chain: the last target is then a real object
        // and not a link.
        HANDLE next = nt_open_symlink(last.c_str(), last.size() * sizeof(wchar_t));
        if (!next)
            break;
        bool read = nt_query_symlink(next, scratch.data(), size_bytes, nullptr);
        nt_close(next);
        if (!read)
            break;
        last = scratch.data();
    }
    // The first link was read before the loop, so up to 31 more may follow it. A chain that is
    // still going after 32 is taken for a loop.
    if (level == 32) {
        SetLastError(kLinkLoopError);
        return false;
    }
    if ((last.size() + 1) * sizeof(wchar_t) > size_bytes) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    std::memcpy(buffer, last.c_str(), (last.size() + 1) * sizeof(wchar_t));
    if (length)
        *length = last.size() + 1;
    return true;
}

// The path must start with a drive letter and a colon. With C: linked to
// "\Device\HarddiskVolume1", "C:\dir\f" becomes "\Device\HarddiskVolume1\dir\f".
wchar_t* drive_to_nt_scan_path(const wchar_t* path) {
    std::wstring p = path;
    wchar_t drive[3] = {p[0], L':', 0};
    std::vector<wchar_t> buffer(260);
    bool ok = false;
    // The buffer doubles only when it was too small, from 260 characters up to 33280 at the eighth
    // attempt. Any other error ends the loop at once.
    for (int attempt = 0; attempt < 8; ++attempt) {
        size_t length = 0;
        ok = query_dos_device_link(drive, buffer.data(), buffer.size() * sizeof(wchar_t), &length);
        if (ok || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            break;
        buffer.resize(buffer.size() * 2);
    }
    if (!ok)
        return HeapString(L"\\\\?\\" + p);
    std::wstring target = buffer.data();
    if (target.rfind(L"\\??\\", 0) == 0) {
        std::wstring source = target.substr(4) + p.substr(2);
        if (source.size() >= 3 && IsDriveLetter(source[0]) && source[1] == L':')
            return drive_to_nt_scan_path(source.c_str());
        return HeapString(L"\\\\?\\" + p);
    }
    return HeapString(target + p.substr(2));
}

wchar_t* to_nt_scan_path(const wchar_t* path) {
    if (!path)
        return nullptr;
    if (!*path)
        return HeapString(L"");
    wchar_t* expanded = expand_long_names(path);
    if (!expanded)
        return nullptr;
    std::wstring p = expanded;
    std::free(expanded);
    if (p.rfind(L"\\\\?\\", 0) == 0 || p == L"\\\\")
        return HeapString(p);
    // substr(1) keeps one of the two backslashes: "\\server\share\f" becomes
    // "\Device\Mup\server\share\f".
    if (p.size() > 2 && p[0] == L'\\' && p[1] == L'\\')
        return HeapString(L"\\Device\\Mup" + p.substr(1));
    if (p.size() >= 3 && IsDriveLetter(p[0]) && p[1] == L':' && p[2] == L'\\')
        return drive_to_nt_scan_path(p.c_str());
    return HeapString(L"\\\\?\\" + p);
}

} // namespace kyrix
