// A file object for the log compressor and the archive engines: it opens, measures,
// duplicates and deletes files by paths that may be longer than the classic limit.
// Every path is turned into the extended-length form ("\\?\" or "\\?\UNC\") before
// a system call; the file layer drops that prefix again when it maps the path.
//
// Failures are reported only through the results (false, INVALID_HANDLE_VALUE, 0,
// INVALID_FILE_ATTRIBUTES); GetLastError tells why.
#pragma once

#include "platform/base/WinTypes.h"

#include <cstdint>
#include <string>

// The extended-length form of a path (relative paths are made absolute first);
// trailing blanks are removed.
std::wstring ToLongPath(const std::wstring& path);

class LongPathFile {
public:
    LongPathFile();
    explicit LongPathFile(const std::wstring& path);
    ~LongPathFile();
    LongPathFile(const LongPathFile&) = delete;
    LongPathFile& operator=(const LongPathFile&) = delete;

    bool Open(const std::wstring& path, DWORD access, DWORD creation, DWORD flagsAndAttributes, DWORD share);
    void Close();
    void SetPath(const std::wstring& path);
    std::wstring GetPath() const { return m_path; }
    // Takes ownership of an open handle (the path stays as it is).
    void Attach(HANDLE handle);
    HANDLE Handle() const { return m_handle; }
    bool IsOpen() const;

    ULONGLONG GetSize() const;
    DWORD GetAttributes() const;
    // A duplicate of the handle owned by the caller; INVALID_HANDLE_VALUE on failure.
    HANDLE Duplicate() const;
    // Removes the file, or the folder with everything below it.
    bool Delete(bool clearReadOnly);

private:
    HANDLE m_handle;
    std::wstring m_path;
};

// Closes a single handle on destruction when it is set.
class HandleHolder {
public:
    explicit HandleHolder(HANDLE handle = nullptr) : m_handle(handle) {}
    ~HandleHolder();
    HandleHolder(const HandleHolder&) = delete;
    HandleHolder& operator=(const HandleHolder&) = delete;
    HANDLE Get() const { return m_handle; }
    HANDLE Release() {
        HANDLE h = m_handle;
        m_handle = nullptr;
        return h;
    }

private:
    HANDLE m_handle;
};

// Wide-string helpers for building paths and log lines.
std::wstring ToUpper(const std::wstring& text);
std::wstring Mid(const std::wstring& text, long first, long count);
std::wstring Left(const std::wstring& text, long n);
std::wstring Right(const std::wstring& text, long n);
void AppendText(std::wstring& text, const wchar_t* more);
void AppendInt(std::wstring& text, int32_t value);
void AppendUnsigned(std::wstring& text, uint32_t value);
void AppendUInt64(std::wstring& text, uint64_t value);
void AppendInt64(std::wstring& text, int64_t value);
