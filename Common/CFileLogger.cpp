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
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
// to the first thread that takes it until that thread ends (a thread that reuses an
// ended one's id takes it over at once); threads whose ids share a taken slot simply
// allocate. A message that grew far beyond the room is let go, so a slot keeps at
// most a few kilobytes.
constexpr size_t kKeptRoom = 4096;
constexpr size_t kSpareSlots = 64;
struct alignas(64) SpareSlot {
    std::atomic<DWORD> owner{0};
    std::atomic<DWORD> looked{0}; // when another thread last asked whether the owner lives
    // The owner's only: its id in decimal, made at its first line, and the memory.
    unsigned char idLength = 0;
    char idText[15];
    std::wstring text;
};
bool g_sparesGone = false; // no destructor: readable once the table is gone
struct SpareTable {
    SpareSlot slots[kSpareSlots];
    ~SpareTable() { g_sparesGone = true; }
};
// The thread's slot, or null. The slot of a thread that has ended is taken over, so
// that a process whose threads come and go keeps its slots in use; whether the owner
// still lives is asked once a second at most.
SpareSlot* ThreadSlot(DWORD self) {
    static SpareTable table;
    SpareSlot& slot = table.slots[self % kSpareSlots];
    DWORD owner = slot.owner.load(std::memory_order_relaxed);
    if (owner == self)
        return &slot;
    if (owner == 0)
        return slot.owner.compare_exchange_strong(owner, self) ? &slot : nullptr;
    DWORD now = GetTickCount();
    DWORD looked = slot.looked.load(std::memory_order_relaxed);
    if (now - looked < 1000 || !slot.looked.compare_exchange_strong(looked, now))
        return nullptr;
    bool ended = syscall(SYS_tgkill, getpid(), static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH;
    if (!ended || !slot.owner.compare_exchange_strong(owner, self))
        return nullptr;
    slot.idLength = 0; // the id's text is the new owner's to make
    return &slot;
}

std::wstring* ThreadSpare() {
    SpareSlot* slot = ThreadSlot(GetCurrentThreadId());
    return slot ? &slot->text : nullptr;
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

// Widens bytes to characters, sixteen at a time where the processor can.
void WidenBytes(const char* text, size_t length, wchar_t* out) {
    static_assert(sizeof(wchar_t) == 4, "characters are 32 bits");
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= length; i += 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        __m128i low = _mm_unpacklo_epi8(bytes, zero), high = _mm_unpackhi_epi8(bytes, zero);
        __m128i* to = reinterpret_cast<__m128i*>(out + i);
        _mm_storeu_si128(to, _mm_unpacklo_epi16(low, zero));
        _mm_storeu_si128(to + 1, _mm_unpackhi_epi16(low, zero));
        _mm_storeu_si128(to + 2, _mm_unpacklo_epi16(high, zero));
        _mm_storeu_si128(to + 3, _mm_unpackhi_epi16(high, zero));
    }
#endif
    for (; i < length; ++i)
        out[i] = static_cast<unsigned char>(text[i]);
}

} // namespace

size_t NarrowAscii(const wchar_t* text, size_t length, char* out) {
    size_t i = 0;
#if defined(__SSE2__)
    // Eight at a time: a character is plain when one less than it lies below 0x7F
    // unsigned (NUL wraps round), compared signed after flipping the top bit.
    const __m128i one = _mm_set1_epi32(1), top = _mm_set1_epi32(INT32_MIN);
    const __m128i limit = _mm_set1_epi32(static_cast<int32_t>(0x7Eu ^ 0x80000000u));
    for (; i + 8 <= length; i += 8) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + 4));
        __m128i oddA = _mm_cmpgt_epi32(_mm_xor_si128(_mm_sub_epi32(a, one), top), limit);
        __m128i oddB = _mm_cmpgt_epi32(_mm_xor_si128(_mm_sub_epi32(b, one), top), limit);
        if (_mm_movemask_epi8(_mm_or_si128(oddA, oddB)))
            break;
        __m128i words = _mm_packs_epi32(a, b); // every value below 0x80 here
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
    }
#endif
    for (; i < length; ++i) {
        uint32_t c = static_cast<uint32_t>(text[i]);
        if (c - 1 >= 0x7F)
            return i;
        out[i] = static_cast<char>(c);
    }
    return length;
}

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
    WidenBytes(text, length, message.data() + at);
    return message;
}

namespace {

void AppendDecimal(std::wstring& message, unsigned long long magnitude, bool negative) {
    static const char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    wchar_t digits[24];
    wchar_t* end = digits + 24;
    wchar_t* p = end;
    // Two digits a division.
    while (magnitude >= 100) {
        const char* pair = kPairs + 2 * (magnitude % 100);
        magnitude /= 100;
        *--p = static_cast<wchar_t>(pair[1]);
        *--p = static_cast<wchar_t>(pair[0]);
    }
    if (magnitude >= 10) {
        *--p = static_cast<wchar_t>(kPairs[2 * magnitude + 1]);
        *--p = static_cast<wchar_t>(kPairs[2 * magnitude]);
    } else {
        *--p = static_cast<wchar_t>(L'0' + magnitude);
    }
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

// A thread's id in decimal ("%d"), at most 11 characters; its length.
size_t ThreadIdText(DWORD thread, char* out) {
    char digits[16];
    char* end = digits + sizeof digits;
    char* p = end;
    long long id = static_cast<int>(thread);
    unsigned long long magnitude = id < 0 ? 0ull - static_cast<unsigned long long>(id) : id;
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude && p > digits + 1);
    if (id < 0)
        *--p = '-';
    size_t length = static_cast<size_t>(end - p);
    std::memcpy(out, p, length);
    return length;
}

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
        // The id's text is made once a thread where its slot can keep it.
        char ownText[16];
        const char* threadText = ownText;
        size_t threadLength = 0;
        if (SpareSlot* slot = g_sparesGone ? nullptr : ThreadSlot(self)) {
            if (!slot->idLength)
                slot->idLength = static_cast<unsigned char>(ThreadIdText(self, slot->idText));
            threadText = slot->idText;
            threadLength = slot->idLength;
        } else {
            threadLength = ThreadIdText(self, ownText);
        }
        if (otherFileName) {
            std::wstring path = m_parameters.GetLogsPath() + otherFileName;
            CFileLogWorkerThread::QueueLine(m_queue, nullptr, path, sourceFile, line, message, threadText,
                                            threadLength, self);
        } else {
            const std::wstring* path = OwnPath();
            CFileLogWorkerThread::QueueLine(m_queue, path, *path, sourceFile, line, message, threadText,
                                            threadLength, self);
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
