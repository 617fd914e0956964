#include "Common/CFileLogger.h"

#include "Common/CFileLogWorkerThread.h"
#include "Common/COMLog.h"
#include "Common/HRX.h"
#include "Common/LogSettings.h"
#include "Common/SimpleLog.h"

#include "platform/base/Format.h"
#include "platform/base/Handle.h"
#include "platform/base/LastError.h"
#include "platform/base/Text.h"
#include "platform/base/Time.h"
#include "platform/base/WinError.h"
#include "platform/file/File.h"
#include "platform/kernel/Thread.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

namespace {

// The longest text FormatString hands out; longer output leaves the format text, so
// no statement can make the logger take memory without bound.
constexpr size_t kFormatLimit = 1048576;

void VFormat(std::wstring& output, const wchar_t* format, va_list arguments) {
    if (!format) {
        output.clear();
        return;
    }
    std::wstring text = platform::VFormatW(format, arguments);
    if (text.size() > kFormatLimit)
        output.assign(format);
    else
        output.assign(text.c_str()); // up to its terminator
}

void NoteBadSettings(CFileLogger& logger) {
    const std::wstring& bad = stdex::singleton<LogSettings>::Instance().BadLastPackTime();
    if (bad.empty() || !logger.IsEnabled(3))
        return;
    logger.Write(__FILE__, __LINE__,
                 MakeLogMessage() << "Error in "
                                  << "LogSettings::LogSettings"
                                  << ": "
                                  << "LastPackTime \"" << bad << "\" is not a number, 0 is used",
                 nullptr);
}

// The logger exists before the module's entry point runs.
[[maybe_unused]] const bool kLoggerBuilt = (stdex::singleton<CFileLogger>::Instance(), true);

} // namespace

void FormatString(std::wstring& output, const wchar_t* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    VFormat(output, format, arguments);
    va_end(arguments);
}

namespace {

// The memory of a thread's last message, for its next one, kept by thread id rather
// than in thread-local storage: every module carries this code, and thread-local
// storage in loaded modules is what leak checkers scan least reliably. A slot belongs
// to the first thread that takes it, for good (a thread that reuses an ended one's id
// takes it over); threads whose ids share a taken slot simply allocate. A message
// that grew far beyond the room is let go, so a slot keeps at most a few kilobytes.
constexpr size_t kKeptRoom = 4096;
constexpr size_t kSpareSlots = 64;
struct alignas(64) SpareSlot {
    std::atomic<DWORD> owner{0};
    std::wstring text; // the owner's only
};
bool g_sparesGone = false; // no destructor: readable once the table is gone
struct SpareTable {
    SpareSlot slots[kSpareSlots];
    ~SpareTable() { g_sparesGone = true; }
};
// The calling thread's slot, or null.
std::wstring* ThreadSpare() {
    static SpareTable table;
    DWORD self = GetCurrentThreadId();
    SpareSlot& slot = table.slots[self % kSpareSlots];
    DWORD owner = slot.owner.load(std::memory_order_relaxed);
    if (owner != self && (owner != 0 || !slot.owner.compare_exchange_strong(owner, self)))
        return nullptr;
    return &slot.text;
}

} // namespace

// The memory moves between the message and the slot: a move takes the buffer and
// leaves the other side empty without a copy.
LogMessage::LogMessage() {
    std::wstring* spare = g_sparesGone ? nullptr : ThreadSpare();
    if (spare && spare->capacity() >= kRoom)
        static_cast<std::wstring&>(*this) = std::move(*spare);
    else
        reserve(kRoom);
}

LogMessage::~LogMessage() {
    if (capacity() < kRoom || capacity() > kKeptRoom || g_sparesGone)
        return;
    std::wstring* spare = ThreadSpare();
    if (spare && spare->capacity() < kRoom) {
        clear();
        *spare = std::move(static_cast<std::wstring&>(*this));
    }
}

LogMessage MakeLogMessage() {
    return LogMessage();
}

namespace {

// Whether the bytes are all ASCII, looked at eight at a time.
bool IsAscii(const char* text, size_t length) {
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        std::memcpy(&word, text + i, sizeof word);
        if (word & 0x8080808080808080ull)
            return false;
    }
    for (; i < length; ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80)
            return false;
    return true;
}

} // namespace

std::wstring& operator<<(std::wstring& message, const char* text) {
    if (!text)
        return message;
    size_t length = std::strlen(text);
    // ASCII, the common case, needs no conversion.
    if (!IsAscii(text, length)) {
        message += platform::FromUtf8(text);
        return message;
    }
    // Widened in place: an append of the narrow range would build a wide copy first.
    size_t at = message.size();
    message.resize(at + length);
    wchar_t* out = message.data() + at;
    for (size_t i = 0; i < length; ++i)
        out[i] = static_cast<unsigned char>(text[i]);
    return message;
}

namespace {

void AppendDecimal(std::wstring& message, unsigned long long magnitude, bool negative) {
    wchar_t digits[24];
    wchar_t* end = digits + 24;
    wchar_t* p = end;
    do {
        *--p = static_cast<wchar_t>(L'0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (negative)
        *--p = L'-';
    message.append(p, end);
}

} // namespace

std::wstring& operator<<(std::wstring& message, int value) {
    // As "%i": HRESULTs are written as signed numbers.
    long long wide = value;
    AppendDecimal(message, static_cast<unsigned long long>(wide < 0 ? -wide : wide), wide < 0);
    return message;
}

std::wstring& operator<<(std::wstring& message, unsigned int value) {
    AppendDecimal(message, value, false);
    return message;
}

std::wstring& operator<<(std::wstring& message, const wchar_t* text) {
    if (text)
        message += text;
    return message;
}

std::wstring& operator<<(std::wstring& message, const std::wstring& text) {
    message += text;
    return message;
}

std::wstring& operator<<(std::wstring& message, const std::string& text) {
    return message << text.c_str();
}

std::wstring HexCode(unsigned int value) {
    std::wstring text;
    FormatString(text, L"0x%X", value);
    return text;
}

std::string ToUtf8(const std::wstring& text) {
    std::string bytes;
    bytes.reserve(text.size() + 1);
    for (wchar_t c : text) {
        if (static_cast<unsigned long>(c) >= 0x80 || c == 0) {
            bytes = platform::ToUtf8(text);
            break;
        }
        bytes += static_cast<char>(c);
    }
    bytes += '\0';
    return bytes;
}

std::shared_ptr<LogBase> CreateLog(const std::wstring& name) {
    LogSettings& settings = stdex::singleton<LogSettings>::Instance();
    std::shared_ptr<LogBase> log;
    if (settings.LogByServer() && !settings.InLogServer())
        log = std::make_shared<COMLog>(name);
    else
        log = std::make_shared<SimpleLog>(name);
    if (!log)
        throw HRXEx(E_OUTOFMEMORY);
    return log;
}

CFileLogger::CFileLogger()
    : m_lastOpenTick(0), m_reportedSettings(false), m_nameVersion(0), m_ownPath(nullptr),
      m_ownPathVersion(~0ull) {
    InitializeCriticalSection(&m_stateLock);
}

CFileLogger::~CFileLogger() {
    // The queue goes first: its thread writes what is queued, and those jobs use the
    // version fields, the parameters and the name.
    m_queue.Stop();
    DeleteCriticalSection(&m_stateLock);
}

std::wstring CFileLogger::Name() {
    EnterCriticalSection(&m_stateLock);
    std::wstring name = m_name;
    LeaveCriticalSection(&m_stateLock);
    return name;
}

CModuleVersionInfo CFileLogger::VersionInfo() {
    EnterCriticalSection(&m_stateLock);
    CModuleVersionInfo info = m_versionInfo;
    LeaveCriticalSection(&m_stateLock);
    return info;
}

void CFileLogger::Init(const std::wstring& name) {
    // The version fields are read first, so that no line can create a file with a
    // block made before them (lines are enabled as soon as the watcher has read).
    CModuleVersionInfo info = VersionInfo();
    info.LoadOwnModule(); // a load that finds no block keeps what an earlier one read
    EnterCriticalSection(&m_stateLock);
    if (m_name != name) {
        m_name = name;
        m_nameVersion.fetch_add(1, std::memory_order_acq_rel);
    }
    m_versionInfo = info;
    LeaveCriticalSection(&m_stateLock);
    OpenLog();
    m_queue.Start();
    m_parameters.Start();
    if (!m_reportedSettings) {
        m_reportedSettings = true;
        NoteBadSettings(*this);
    }
}

bool CFileLogger::IsEnabled(int level) {
    return m_parameters.GetLevel() >= level;
}

namespace {

// A thread's id in decimal.
struct ThreadText {
    char text[16];
    size_t length;
    explicit ThreadText(DWORD thread) {
        char digits[16];
        char* end = digits + sizeof digits;
        char* p = end;
        long long id = static_cast<int>(thread); // as "%d"
        unsigned long long magnitude = id < 0 ? 0ull - static_cast<unsigned long long>(id) : id;
        do {
            *--p = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude && p > digits + 1);
        if (id < 0)
            *--p = '-';
        length = static_cast<size_t>(end - p);
        std::memcpy(text, p, length);
    }
};

} // namespace

const std::wstring* CFileLogger::OwnPath() {
    unsigned long long version = (static_cast<unsigned long long>(m_parameters.PathVersion()) << 32) |
                                 m_nameVersion.load(std::memory_order_acquire);
    if (m_ownPathVersion.load(std::memory_order_acquire) == version)
        return m_ownPath.load(std::memory_order_acquire);
    std::wstring path = m_parameters.GetLogsPath() + Name();
    EnterCriticalSection(&m_stateLock);
    // Paths are kept for the logger's life: queued lines point at them.
    if (m_paths.empty() || *m_paths.back() != path)
        m_paths.push_back(std::make_unique<const std::wstring>(path));
    const std::wstring* kept = m_paths.back().get();
    m_ownPath.store(kept, std::memory_order_release);
    m_ownPathVersion.store(version, std::memory_order_release);
    LeaveCriticalSection(&m_stateLock);
    return kept;
}

void CFileLogger::Write(const char* sourceFile, int line, const std::wstring& message,
                        const wchar_t* otherFileName) {
    try {
        DWORD self = GetCurrentThreadId();
        const ThreadText thread(self);
        if (otherFileName) {
            std::wstring path = m_parameters.GetLogsPath() + otherFileName;
            CFileLogWorkerThread::QueueLine(m_queue, nullptr, path, sourceFile, line, message, thread.text,
                                            thread.length, self);
        } else {
            const std::wstring* path = OwnPath();
            CFileLogWorkerThread::QueueLine(m_queue, path, *path, sourceFile, line, message, thread.text,
                                            thread.length, self);
        }
    } catch (...) {
        // Write never fails in the caller's view.
    }
}

bool CFileLogger::OpenLog() {
    LogSettings& settings = stdex::singleton<LogSettings>::Instance();
    if (settings.IsLoaderLockHeld())
        return false;
    bool serverMode = settings.LogByServer() && !settings.InLogServer();
    if (!m_log) {
        if (!serverMode)
            CreateDirectoryTree(settings.LogsFolder());
        m_log = CreateLog(Name());
        m_lastOpenTick = GetTickCount();
    } else if (!serverMode) {
        if (GetTickCount() - m_lastOpenTick > settings.CullTime() * 1000u) {
            m_log.reset();
            m_log = CreateLog(Name());
            m_lastOpenTick = GetTickCount();
        }
    }
    return true;
}

std::string CFileLogger::ModuleInfoBlock() {
    CModuleVersionInfo info = VersionInfo();
    std::string block = "--------------------------- Module Info ---------------------------\r\n";
    for (int index = 0; index < CModuleVersionInfo::kFieldCount; ++index) {
        block += CModuleVersionInfo::FieldLabel(index);
        block += platform::ToUtf8(info.GetField(index));
        block += "\r\n";
    }
    block += std::string(67, '-');
    block += "\r\n";
    return block;
}

void CFileLogger::DumpModuleInfo(const wchar_t* path) {
    std::wstring target = path ? std::wstring(path) : m_parameters.GetLogsPath() + Name();
    std::string block = ModuleInfoBlock();
    // Appended, never written over: on a new file that is offset 0, and a line that
    // another writer appended meanwhile stays intact.
    HANDLE file = CreateFileW(target.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (IsEnabled(3))
            Write(__FILE__, __LINE__,
                  MakeLogMessage() << "Error in "
                                   << "CFileLogger::DumpModuleInfo"
                                   << ": " << static_cast<int>(HRESULT_FROM_WIN32(error)),
                  nullptr);
        return;
    }
    DWORD written = 0;
    WriteFile(file, block.data(), static_cast<DWORD>(block.size()), &written, nullptr);
    CloseHandle(file);
}
