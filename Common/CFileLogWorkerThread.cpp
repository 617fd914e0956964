#include "Common/CFileLogWorkerThread.h"

#include "Common/CFileLogger.h"
#include "Common/CRequestQueue.h"

#include "platform/base/Handle.h"
#include "platform/base/LastError.h"
#include "platform/base/Time.h"
#include "platform/base/WinError.h"
#include "platform/file/File.h"
#include "platform/kernel/Thread.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace {

const char* const kWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// How long a batch waits for a file that another writer holds without write sharing.
// The writer that creates the file holds it so for one write only, so this is ample
// even on a loaded machine; it is bounded so that a file some other program keeps
// locked cannot stall the module's queue for good.
constexpr DWORD kSharingWaitMilliseconds = 10000;
// A file found empty is one whose creator has not written its block yet, unless
// something else left it empty: after this long the lines go in with a block.
constexpr DWORD kEmptyFileWaitMilliseconds = 1000;

// Line writers share deletion, so the compressor may move the file at any time.
constexpr DWORD kWriterSharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The creator refuses write sharing until its block and first lines are in.
constexpr DWORD kCreatorSharing = FILE_SHARE_READ | FILE_SHARE_DELETE;

// Appends the bytes with one write; the handle is in append mode, so the bytes land
// whole at the end even while other processes append too.
void AppendBytes(HANDLE file, const std::string& bytes) {
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

HANDLE OpenForAppend(const std::wstring& path, DWORD disposition, DWORD sharing) {
    return CreateFileW(path.c_str(), FILE_APPEND_DATA, sharing, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

bool IsEmpty(HANDLE file) {
    DWORD high = 0;
    DWORD low = GetFileSize(file, &high);
    return low == 0 && high == 0;
}

// The decimal digits of a value, written at out; the end of what was written.
char* PutNumber(char* out, long long value) {
    char text[24];
    char* end = text + sizeof text;
    char* p = end;
    unsigned long long magnitude =
        value < 0 ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0)
        *--p = '-';
    std::memcpy(out, p, static_cast<size_t>(end - p));
    return out + (end - p);
}

void AppendNumber(std::string& out, long long value) {
    char text[24];
    out.append(text, PutNumber(text, value));
}

// The lines one thread has collected and the file they go to.
struct LineSink {
    std::wstring path;
    const std::wstring* sharedPath = nullptr; // the logger's path object path was copied from
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD openedTick = 0;
    std::string pending;
    long long timeSeconds = -1;
    char timeText[25] = {};

    ~LineSink() {
        try {
            Flush();
        } catch (...) {
            // The lines are lost; the end of the batch goes on.
        }
        Close();
    }

    const char* TimeText(long long seconds) {
        if (seconds != timeSeconds) {
            std::string text = CFileLogWorkerThread::FormatTime(seconds);
            std::memcpy(timeText, text.data(), 24);
            timeSeconds = seconds;
        }
        return timeText;
    }

    void Close() {
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
    }

    // Points the sink at a line's file; the lines collected for another file go first.
    void Target(const wchar_t* wanted, size_t length, const std::wstring* shared) {
        if (shared && shared == sharedPath)
            return;
        if (path.compare(0, std::wstring::npos, wanted, length) != 0) {
            Flush();
            Close();
            path.assign(wanted, length);
        }
        sharedPath = shared;
    }
    void Target(const std::wstring& wanted, const std::wstring* shared) {
        Target(wanted.data(), wanted.size(), shared);
    }

    void Flush() {
        if (pending.empty())
            return;
        // A file kept open through a rotation is let go soon, so that the lines after
        // it land in the new file.
        if (file != INVALID_HANDLE_VALUE &&
            GetTickCount() - openedTick > CFileLogWorkerThread::kHoldMilliseconds)
            Close();
        if (file != INVALID_HANDLE_VALUE)
            AppendBytes(file, pending);
        else
            OpenAndAppend();
        pending.clear();
    }

    // Writes the block and the lines to a file found empty, holding it without write
    // sharing; false when another writer has it open (GetLastError tells).
    bool ClaimEmpty() {
        HANDLE claimed = OpenForAppend(path, OPEN_EXISTING, kCreatorSharing);
        if (claimed == INVALID_HANDLE_VALUE)
            return false;
        if (IsEmpty(claimed))
            AppendBytes(claimed, stdex::singleton<CFileLogger>::Instance().ModuleInfoBlock() + pending);
        else
            AppendBytes(claimed, pending); // another writer's block and lines came first
        CloseHandle(claimed);
        return true;
    }

    void OpenAndAppend() {
        DWORD started = GetTickCount();
        DWORD pause = 1;
        for (;;) {
            DWORD waited = GetTickCount() - started;
            HANDLE opened = OpenForAppend(path, OPEN_EXISTING, kWriterSharing);
            if (opened != INVALID_HANDLE_VALUE) {
                if (!IsEmpty(opened)) {
                    AppendBytes(opened, pending);
                    file = opened;
                    openedTick = GetTickCount();
                    return;
                }
                CloseHandle(opened);
                // An empty file: its creator writes its block and first lines right
                // after creating it, so lines appended now could go before the block.
                // One that stays empty was left so, by a creator that lost its create
                // to an opener like this one or by anything else: then whoever holds it
                // alone writes the block. Claimed at once, a file still being created
                // could get two blocks, as the creator's refusal of write sharing does
                // not cover the moment between its create and its locks.
                if (waited >= kEmptyFileWaitMilliseconds) {
                    if (ClaimEmpty())
                        return;
                    if (GetLastError() != ERROR_SHARING_VIOLATION && GetLastError() != ERROR_FILE_NOT_FOUND)
                        return;
                }
            } else if (GetLastError() == ERROR_FILE_NOT_FOUND) {
                // The block stays at offset 0 and no other line comes between it and
                // this batch; the creator's handle goes at once, so that others may open.
                opened = OpenForAppend(path, CREATE_NEW, kCreatorSharing);
                if (opened != INVALID_HANDLE_VALUE) {
                    AppendBytes(opened,
                                stdex::singleton<CFileLogger>::Instance().ModuleInfoBlock() + pending);
                    CloseHandle(opened);
                    return;
                }
                // Another writer created it meanwhile (the next round appends to its
                // file), or the create lost a race with an opener: try again.
                DWORD error = GetLastError();
                if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS &&
                    error != ERROR_SHARING_VIOLATION)
                    return;
            } else if (GetLastError() != ERROR_SHARING_VIOLATION) {
                return; // no folder, no access: nothing to wait for
            }
            // Another writer holds the file exclusively for now, or is creating it:
            // wait for it rather than lose the lines.
            if (waited >= kSharingWaitMilliseconds)
                return;
            Sleep(pause);
            pause = pause < 32 ? pause * 2 : pause;
        }
    }
};

// The sinks of the threads that run a LineBatch (a module has one queue thread; a
// few more slots serve the queues that tests make). Kept by thread id rather than in
// thread-local storage: every module carries this code, and thread-local storage in
// loaded modules is what leak checkers scan least reliably.
struct SinkSlot {
    std::atomic<DWORD> thread{0};
    LineSink* sink = nullptr; // read and written by the owning thread only
};
SinkSlot g_sinks[8];

LineSink* CurrentSink() {
    DWORD self = GetCurrentThreadId();
    for (SinkSlot& slot : g_sinks)
        if (slot.thread.load(std::memory_order_acquire) == self)
            return slot.sink;
    return nullptr;
}

void ReportUnknownError(int line) {
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    if (logger.IsEnabled(3)) {
        std::wstring message = MakeLogMessage();
        message << "Error in "
                << "CFileLogWorkerThread::Execute"
                << ": "
                << "Unknown unhandled error!";
        logger.Write(__FILE__, line, message, nullptr);
    }
}

// The file's own name: a header reached by an absolute path, or a source compiled
// from another folder, shows its name like any other source.
const char* SourceName(const char* path) {
    const char* name = path;
    for (const char* c = path; *c; ++c)
        if (*c == '/' || *c == '\\')
            name = c + 1;
    return name;
}

} // namespace

CFileLogWorkerThread::CFileLogWorkerThread(const std::wstring& path, const char* sourceFile, int line,
                                           const std::string& message, const std::string& threadText)
    : m_line(line), m_message(message), m_shortLength(0), m_path(path), m_sharedPath(nullptr),
      m_laidOut(false) {
    SetSource(sourceFile);
    SetThread(threadText.data(), threadText.size());
    StampTime();
}

CFileLogWorkerThread::CFileLogWorkerThread(const std::wstring* sharedPath, const char* sourceFile, int line,
                                           const std::wstring& message, const char* threadText,
                                           size_t threadLength)
    : m_line(line), m_shortLength(0), m_sharedPath(sharedPath), m_laidOut(false) {
    SetSource(sourceFile);
    SetThread(threadText, threadLength);
    StampTime();
    size_t length = message.size();
    bool shortAscii = length < sizeof m_shortMessage;
    for (size_t i = 0; shortAscii && i < length; ++i) {
        wchar_t c = message[i];
        if (c == 0 || static_cast<unsigned long>(c) >= 0x80)
            shortAscii = false;
        else
            m_shortMessage[i] = static_cast<char>(c);
    }
    if (shortAscii) {
        m_shortMessage[length] = '\0';
        m_shortLength = static_cast<unsigned char>(length + 1);
    } else {
        m_message = ToUtf8(message);
    }
}

CFileLogWorkerThread::CFileLogWorkerThread(const std::wstring& path, const std::wstring* sharedPath,
                                           long long seconds, const char* columns, size_t length)
    : m_line(0), m_sourceLength(0), m_message(columns, length), m_shortLength(0), m_time(seconds),
      m_threadLength(0), m_path(sharedPath ? std::wstring() : path), m_sharedPath(sharedPath),
      m_laidOut(true) {
    std::memset(m_source, 0, sizeof m_source);
}

void CFileLogWorkerThread::SetSource(const char* sourceFile) {
    const char* name = SourceName(sourceFile ? sourceFile : "");
    size_t length = std::strlen(name);
    if (length > sizeof m_source)
        length = sizeof m_source;
    std::memcpy(m_source, name, length);
    std::memset(m_source + length, 0, sizeof m_source - length);
    m_sourceLength = static_cast<unsigned char>(length);
}

void CFileLogWorkerThread::SetThread(const char* text, size_t length) {
    if (length > sizeof m_thread)
        length = sizeof m_thread;
    std::memcpy(m_thread, text, length);
    m_threadLength = static_cast<unsigned char>(length);
}

std::string CFileLogWorkerThread::FormatTime(long long seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    if (!localtime_r(&t, &local))
        return std::string(24, '?');
    char text[64];
    std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %04d", kWeekdays[local.tm_wday % 7],
                  kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  local.tm_year + 1900);
    return text;
}

void CFileLogWorkerThread::StampTime() {
    m_time = static_cast<long long>(time(nullptr));
}

std::string CFileLogWorkerThread::TimeText() const {
    return FormatTime(m_time);
}

void CFileLogWorkerThread::AppendLine(std::string& line, const char* timeText) const {
    line.append(timeText, 24);
    if (m_laidOut) {
        line += m_message;
        return;
    }
    line += " | ";
    line.append(m_source, sizeof m_source);
    size_t start = line.size();
    line += '(';
    AppendNumber(line, m_line);
    line += ')';
    if (line.size() - start < 5)
        line.append(5 - (line.size() - start), '\0');
    line += " | ";
    line.append(m_thread, m_threadLength);
    if (m_threadLength < 4)
        line.append(4 - m_threadLength, '\0');
    line += " | ";
    if (m_shortLength)
        line.append(m_shortMessage, m_shortLength);
    else
        line += m_message;
    line += "\r\n";
}

std::string CFileLogWorkerThread::FormatLine() const {
    std::string timeText = TimeText();
    timeText.resize(24, '?');
    std::string line;
    line.reserve(24 + 3 + 20 + 12 + 3 + m_threadLength + 4 + 3 + m_message.size() + m_shortLength + 2);
    AppendLine(line, timeText.c_str());
    return line;
}

CFileLogWorkerThread::LineBatch::LineBatch() : m_sink(nullptr) {
    if (CurrentSink())
        return;
    DWORD self = GetCurrentThreadId();
    for (SinkSlot& slot : g_sinks) {
        DWORD free = 0;
        if (slot.thread.compare_exchange_strong(free, self, std::memory_order_acq_rel)) {
            slot.sink = new LineSink;
            m_sink = &slot;
            return;
        }
    }
    // No slot: the jobs of this thread write their lines one by one.
}

CFileLogWorkerThread::LineBatch::~LineBatch() {
    if (!m_sink)
        return;
    SinkSlot* slot = static_cast<SinkSlot*>(m_sink);
    LineSink* sink = slot->sink;
    slot->sink = nullptr;
    slot->thread.store(0, std::memory_order_release);
    delete sink;
}

void CFileLogWorkerThread::WriteLines() {
    if (LineSink* sink = CurrentSink())
        sink->Flush();
}

void CFileLogWorkerThread::FlushLines() {
    if (LineSink* sink = CurrentSink()) {
        sink->Flush();
        sink->Close();
    }
}

void CFileLogWorkerThread::Execute() {
    try {
        if (LineSink* sink = CurrentSink()) {
            sink->Target(Path(), m_sharedPath);
            AppendLine(sink->pending, sink->TimeText(m_time));
            if (sink->pending.size() >= kBatchBytes)
                sink->Flush();
        } else {
            LineSink single;
            single.Target(Path(), nullptr);
            AppendLine(single.pending, single.TimeText(m_time));
            single.Flush();
        }
    } catch (...) {
        ReportUnknownError(__LINE__);
    }
}

namespace {

// What QueueLine lays out in front of a line's columns.
struct RecordHead {
    long long seconds;
    const std::wstring* sharedPath;
    uint32_t pathLength; // characters of the path that follows, when it is not shared
    uint32_t columnsLength;
};

char* PutSeparator(char* out) {
    out[0] = ' ';
    out[1] = '|';
    out[2] = ' ';
    return out + 3;
}

struct RecordView {
    RecordHead head;
    const wchar_t* path;
    size_t pathLength;
    const char* columns;
};

RecordView ReadRecord(const void* record) {
    RecordView view;
    std::memcpy(&view.head, record, sizeof view.head);
    const char* after = static_cast<const char*>(record) + sizeof view.head;
    if (view.head.sharedPath) {
        view.path = view.head.sharedPath->data();
        view.pathLength = view.head.sharedPath->size();
    } else {
        view.path = reinterpret_cast<const wchar_t*>(after);
        view.pathLength = view.head.pathLength;
    }
    view.columns = after + static_cast<size_t>(view.head.pathLength) * sizeof(wchar_t);
    return view;
}

} // namespace

namespace {

// Messages up to this long are narrowed straight into the queue's room, which is then
// reserved for their longest UTF-8 form; a longer one is measured first.
constexpr size_t kInPlaceCharacters = 1024;
// The most UTF-8 bytes a character takes (one out of range becomes U+FFFD, 3 bytes).
constexpr size_t kMaxUtf8Bytes = 4;

// The file's own name, after the path's last separator of either kind.
const char* SourceNameOf(const char* path, size_t* length) {
    size_t all = std::strlen(path);
    const char* slash = static_cast<const char*>(memrchr(path, '/', all));
    const char* backslash = static_cast<const char*>(memrchr(path, '\\', all));
    const char* last = slash > backslash ? slash : backslash;
    const char* name = last ? last + 1 : path;
    *length = static_cast<size_t>(path + all - name);
    return name;
}

} // namespace

bool CFileLogWorkerThread::QueueLine(CRequestQueue& queue, const std::wstring* sharedPath,
                                     const std::wstring& path, const char* sourceFile, int line,
                                     const std::wstring& message, const char* threadText, size_t threadLength,
                                     DWORD self) {
    long long seconds = static_cast<long long>(time(nullptr));
    size_t length = message.size();
    std::string utf8;
    size_t messageBound = 0;
    if (length <= kInPlaceCharacters) {
        messageBound = length * kMaxUtf8Bytes + 1;
    } else {
        bool ascii = true;
        for (wchar_t c : message)
            if (c == 0 || static_cast<unsigned long>(c) >= 0x80) {
                ascii = false;
                break;
            }
        if (!ascii)
            utf8 = ToUtf8(message); // with its NUL
        messageBound = ascii ? length + 1 : utf8.size();
    }
    if (threadLength > sizeof m_thread)
        threadLength = sizeof m_thread;
    size_t pathLength = sharedPath ? 0 : path.size();
    size_t bound = sizeof(RecordHead) + pathLength * sizeof(wchar_t) + 3 + sizeof m_source + 24 + 3 +
                   (threadLength < 4 ? 4 : threadLength) + 3 + messageBound + 2;
    if (bound > UINT32_MAX)
        return false;
    return queue.EmplaceLine(
        bound,
        [&](char* record) {
            char* p = record + sizeof(RecordHead);
            std::memcpy(p, path.data(), pathLength * sizeof(wchar_t));
            p += pathLength * sizeof(wchar_t);
            char* columns = p;
            p = PutSeparator(p);
            size_t nameLength = 0;
            const char* name = SourceNameOf(sourceFile ? sourceFile : "", &nameLength);
            if (nameLength > sizeof m_source)
                nameLength = sizeof m_source;
            std::memset(p, 0, sizeof m_source);
            std::memcpy(p, name, nameLength);
            p += sizeof m_source;
            char* linePart = p;
            *p++ = '(';
            p = PutNumber(p, line);
            *p++ = ')';
            while (p - linePart < 5)
                *p++ = '\0';
            p = PutSeparator(p);
            std::memcpy(p, threadText, threadLength);
            p += threadLength;
            for (size_t i = threadLength; i < 4; ++i)
                *p++ = '\0';
            p = PutSeparator(p);
            if (!utf8.empty()) {
                std::memcpy(p, utf8.data(), utf8.size());
                p += utf8.size();
            } else if (NarrowAscii(message.data(), length, p) == length) {
                p += length;
                *p++ = '\0';
            } else {
                // Not plain ASCII (and short, as a long one was measured): converted whole.
                std::string converted = ToUtf8(message);
                std::memcpy(p, converted.data(), converted.size());
                p += converted.size();
            }
            *p++ = '\r';
            *p++ = '\n';
            // Field by field: a head put together on the stack and copied would be read
            // back before the stores ahead of it reached the cache.
            uint32_t lengths[2] = {static_cast<uint32_t>(pathLength), static_cast<uint32_t>(p - columns)};
            std::memcpy(record + offsetof(RecordHead, seconds), &seconds, sizeof seconds);
            std::memcpy(record + offsetof(RecordHead, sharedPath), &sharedPath, sizeof sharedPath);
            std::memcpy(record + offsetof(RecordHead, pathLength), &lengths[0], sizeof lengths[0]);
            std::memcpy(record + offsetof(RecordHead, columnsLength), &lengths[1], sizeof lengths[1]);
            return static_cast<size_t>(p - record);
        },
        self);
}

void* CFileLogWorkerThread::CurrentBatch() {
    return CurrentSink();
}

void CFileLogWorkerThread::WriteRecord(const void* record, size_t size) {
    WriteRecord(record, size, CurrentSink());
}

void CFileLogWorkerThread::WriteRecord(const void* record, size_t, void* batch) {
    try {
        RecordView view = ReadRecord(record);
        if (LineSink* sink = static_cast<LineSink*>(batch)) {
            sink->Target(view.path, view.pathLength, view.head.sharedPath);
            sink->pending.append(sink->TimeText(view.head.seconds), 24);
            sink->pending.append(view.columns, view.head.columnsLength);
            if (sink->pending.size() >= kBatchBytes)
                sink->Flush();
        } else {
            LineSink single;
            single.Target(view.path, view.pathLength, nullptr);
            single.pending.append(single.TimeText(view.head.seconds), 24);
            single.pending.append(view.columns, view.head.columnsLength);
            single.Flush();
        }
    } catch (...) {
        ReportUnknownError(__LINE__);
    }
}

CFileLogWorkerThread* CFileLogWorkerThread::FromRecord(const void* record, size_t) {
    RecordView view = ReadRecord(record);
    return new CFileLogWorkerThread(std::wstring(view.path, view.pathLength), view.head.sharedPath,
                                    view.head.seconds, view.columns, view.head.columnsLength);
}
