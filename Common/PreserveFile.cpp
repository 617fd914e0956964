#include "Common/PreserveFile.h"

#include "Common/HRX.h"
#include "Common/LogSettings.h"
#include "Common/Singleton.h"

#include "platform/base/Handle.h"
#include "platform/base/LastError.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/file/File.h"
#include "platform/sysinfo/SysInfo.h"

#include <cstring>

namespace {

[[noreturn]] void ThrowHr(HRESULT hr) {
    throw HRXEx(hr);
}

[[noreturn]] void ThrowLastError() {
    DWORD error = GetLastError();
    ThrowHr(error ? HRESULT_FROM_WIN32(error) : E_FAIL);
}

// Offset just after the last non-zero byte of the view, or 0 when it is all zero.
// Every zero byte is looked at: the free space is a zero tail, and text may hold
// zero bytes of its own (the NUL filler and terminators of module log lines, the
// high bytes of UTF-16 units), so no single zero unit says the text has ended.
size_t LastNonZeroEnd(const unsigned char* view, size_t length) {
    size_t end = length;
    while (end >= 8) {
        uint64_t word;
        std::memcpy(&word, view + end - 8, 8);
        if (word != 0)
            break;
        end -= 8;
    }
    while (end > 0 && view[end - 1] == 0)
        --end;
    return end;
}

} // namespace

DWORD PreserveFile::AllocationGranularity() {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwAllocationGranularity ? info.dwAllocationGranularity : 65536;
}

PreserveFile::PreserveFile(const std::wstring& path, DWORD access, DWORD sharing)
    : m_growthStep(0), m_handle(INVALID_HANDLE_VALUE), m_path(path), m_ownsHandle(true), m_access(access),
      m_sharing(sharing) {
    if (!m_path.empty() && !HasPathSeparator(m_path))
        m_path = stdex::singleton<LogSettings>::Instance().LogsFolder() + m_path;
    Open();
    InitGrowthStep();
    MoveTo(FindDataEnd());
}

PreserveFile::PreserveFile(HANDLE handle)
    : m_growthStep(0), m_handle(handle), m_ownsHandle(false), m_access(0), m_sharing(0) {
    InitGrowthStep();
    MoveTo(FindDataEnd());
}

PreserveFile::~PreserveFile() {
    if (m_ownsHandle && m_handle != INVALID_HANDLE_VALUE)
        CloseHandle(m_handle);
}

void PreserveFile::Open() {
    if (m_path.empty())
        ThrowHr(E_INVALIDARG);
    m_handle = CreateFileW(m_path.c_str(), m_access, m_sharing, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (m_handle == INVALID_HANDLE_VALUE)
        ThrowLastError();
}

void PreserveFile::InitGrowthStep() {
    m_growthStep = LogSettings::GrowthStep(stdex::singleton<LogSettings>::Instance().LogEnlargeDelta(),
                                           AllocationGranularity());
}

void PreserveFile::MoveTo(ULONGLONG offset) {
    LARGE_INTEGER distance;
    distance.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(m_handle, distance, nullptr, FILE_BEGIN))
        ThrowLastError();
}

ULONGLONG PreserveFile::Position() {
    LARGE_INTEGER zero, position;
    zero.QuadPart = 0;
    position.QuadPart = 0;
    if (!SetFilePointerEx(m_handle, zero, &position, FILE_CURRENT))
        ThrowLastError();
    return static_cast<ULONGLONG>(position.QuadPart);
}

ULONGLONG PreserveFile::FindDataEnd() {
    LARGE_INTEGER size;
    size.QuadPart = 0;
    if (!GetFileSizeEx(m_handle, &size) || size.QuadPart <= 0)
        return 0;
    ULONGLONG fileSize = static_cast<ULONGLONG>(size.QuadPart);
    ULONGLONG window = m_growthStep ? m_growthStep : 1048576;
    HANDLE mapping = CreateFileMappingW(m_handle, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!mapping)
        return fileSize;
    ULONGLONG granularity = AllocationGranularity();
    ULONGLONG end = fileSize;
    ULONGLONG p = fileSize;
    for (;;) {
        ULONGLONG chunk = p < window ? p : window;
        ULONGLONG s = p - chunk;
        s -= s % granularity;
        SIZE_T length = static_cast<SIZE_T>(p - s);
        const unsigned char* view = static_cast<const unsigned char*>(MapViewOfFile(
            mapping, FILE_MAP_READ, static_cast<DWORD>(s >> 32), static_cast<DWORD>(s), length));
        if (!view) {
            end = p;
            break;
        }
        size_t last = LastNonZeroEnd(view, length);
        // Narrow text (a module log) ends with its last line's CR LF; in UTF-16 those
        // two bytes never stand side by side.
        bool narrowLineEnd = last >= 2 && view[last - 2] == '\r' && view[last - 1] == '\n';
        UnmapViewOfFile(view);
        if (last == 0) {
            // The whole view is free space: the text ends before it.
            if (s == 0) {
                end = 0;
                break;
            }
            p = s;
            continue;
        }
        end = s + last;
        // A UTF-16 unit whose high byte is zero ends one byte later; s is even, so the
        // parity of the offset tells where the unit ends.
        if (end % 2 != 0 && end < fileSize && !narrowLineEnd)
            ++end;
        break;
    }
    CloseHandle(mapping);
    return end;
}

void PreserveFile::EnsureSpace(const std::wstring& text) {
    if (m_growthStep == 0)
        return;
    ULONGLONG bytes = 0;
    for (wchar_t c : text)
        bytes += static_cast<ULONGLONG>(c) > 0xFFFF ? 4 : 2;
    ULONGLONG position = Position();
    LARGE_INTEGER size;
    size.QuadPart = 0;
    if (!GetFileSizeEx(m_handle, &size))
        ThrowLastError();
    if (static_cast<ULONGLONG>(size.QuadPart) >= position + bytes)
        return;
    ULONGLONG newEnd = static_cast<ULONGLONG>(size.QuadPart) + (bytes / m_growthStep + 1) * m_growthStep;
    MoveTo(newEnd);
    SetEndOfFile(m_handle);
    MoveTo(position);
}

void PreserveFile::Write(const std::wstring& text) {
    if (text.empty())
        return;
    if (m_path.empty() || !PathFileExistsW(m_path.c_str()))
        ThrowHr(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    std::wstring safe = text;
    for (wchar_t& c : safe)
        if (c == L'\0')
            c = 0xFFFD;
    EnsureSpace(safe);
    std::string bytes = platform::ToUtf16LE(safe);
    DWORD written = 0;
    WriteFile(m_handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}
