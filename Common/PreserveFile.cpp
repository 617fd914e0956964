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

namespace {

[[noreturn]] void ThrowHr(HRESULT hr) {
    throw HRXEx(hr);
}

[[noreturn]] void ThrowLastError() {
    DWORD error = GetLastError();
    ThrowHr(error ? HRESULT_FROM_WIN32(error) : E_FAIL);
}

// Index just after the last non-zero unit of a view whose first unit (or second) is
// non-zero and whose last unit is zero; the text holds no zero unit, so the units
// are non-zero up to the end of the text and zero after it.
size_t LastNonZeroEnd(const uint16_t* units, size_t count, size_t knownNonZero) {
    size_t low = knownNonZero, high = count - 1;
    while (high - low > 1) {
        size_t middle = low + (high - low) / 2;
        if (units[middle] == 0)
            high = middle;
        else
            low = middle;
    }
    return low + 1;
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
        const uint16_t* units = reinterpret_cast<const uint16_t*>(view);
        size_t count = length / 2;
        bool oddTail = (length % 2) != 0 && view[length - 1] != 0;
        bool firstZero = count == 0 || units[0] == 0;
        bool secondZero = count < 2 || units[1] == 0;
        if (!oddTail && firstZero && secondZero) {
            UnmapViewOfFile(view);
            if (s == 0) {
                end = 0;
                break;
            }
            p = s;
            continue;
        }
        if (oddTail || units[count - 1] != 0) {
            end = p;
        } else {
            size_t known = units[0] != 0 ? 0 : 1;
            end = s + 2 * LastNonZeroEnd(units, count, known);
        }
        UnmapViewOfFile(view);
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
