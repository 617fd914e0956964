#include "Common/CFileLogWorkerThread.h"

#include "Common/CFileLogger.h"

#include "platform/base/Handle.h"
#include "platform/base/LastError.h"
#include "platform/base/Time.h"
#include "platform/base/WinError.h"
#include "platform/file/File.h"

#include <cstdio>
#include <ctime>

namespace {

const char* const kWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// How long a line waits for a file that another writer holds without write sharing.
// The writer that creates the file holds it so for one write only, so this is ample
// even on a loaded machine; it is bounded so that a file some other program keeps
// locked cannot stall the module's queue for good.
constexpr DWORD kSharingWaitMilliseconds = 10000;
// A file found empty is one whose creator has not written its block yet, unless
// something else left it empty: after this long the line is appended anyway.
constexpr DWORD kEmptyFileWaitMilliseconds = 1000;

void PadWithNul(std::string& text, size_t width) {
    if (text.size() < width)
        text.append(width - text.size(), '\0');
}

// Appends the bytes with one write; the handle is in append mode, so the bytes land
// whole at the end even while other processes append too.
void AppendBytes(HANDLE file, const std::string& bytes) {
    SetFilePointer(file, 0, nullptr, FILE_END);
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

// The file's own name: a header reached by an absolute path, or a source compiled
// from another folder, shows its name like any other source.
std::string SourceColumn(const char* path) {
    const char* name = path;
    for (const char* c = path; *c; ++c)
        if (*c == '/' || *c == '\\')
            name = c + 1;
    return name;
}

} // namespace

CFileLogWorkerThread::CFileLogWorkerThread(const std::wstring& path, const char* sourceFile, int line,
                                           const std::string& message, const std::string& threadText)
    : m_line(line), m_sourceFile(sourceFile ? sourceFile : ""), m_message(message), m_threadText(threadText),
      m_path(path) {
    StampTime();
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
    m_timeText = FormatTime(static_cast<long long>(time(nullptr)));
}

std::string CFileLogWorkerThread::FormatLine() const {
    std::string source = SourceColumn(m_sourceFile.c_str());
    if (source.size() > 20)
        source.resize(20);
    PadWithNul(source, 20);
    std::string lineText("(");
    lineText += std::to_string(m_line);
    lineText += ')';
    PadWithNul(lineText, 5);
    std::string threadText = m_threadText;
    PadWithNul(threadText, 4);

    std::string line;
    line.reserve(m_timeText.size() + source.size() + lineText.size() + threadText.size() + m_message.size() +
                 12);
    line += m_timeText;
    line += " | ";
    line += source;
    line += lineText;
    line += " | ";
    line += threadText;
    line += " | ";
    line += m_message;
    line += "\r\n";
    return line;
}

void CFileLogWorkerThread::Execute() {
    try {
        std::string line = FormatLine();
        DWORD started = GetTickCount();
        DWORD pause = 1;
        for (;;) {
            DWORD waited = GetTickCount() - started;
            HANDLE file = OpenForAppend(m_path, OPEN_EXISTING, FILE_SHARE_READ | FILE_SHARE_WRITE);
            if (file != INVALID_HANDLE_VALUE) {
                // An empty file is being created by another writer that has not written
                // its block yet: a line appended now would go before the block.
                if (IsEmpty(file) && waited < kEmptyFileWaitMilliseconds) {
                    CloseHandle(file);
                } else {
                    AppendBytes(file, line);
                    CloseHandle(file);
                    return;
                }
            } else if (GetLastError() == ERROR_FILE_NOT_FOUND) {
                // The creator refuses write sharing until the block and its first line
                // are in, so the block stays at offset 0 and no other line comes between.
                file = OpenForAppend(m_path, CREATE_NEW, FILE_SHARE_READ);
                if (file != INVALID_HANDLE_VALUE) {
                    AppendBytes(file, stdex::singleton<CFileLogger>::Instance().ModuleInfoBlock() + line);
                    CloseHandle(file);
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
            // wait for it rather than lose the line.
            if (waited >= kSharingWaitMilliseconds)
                return;
            Sleep(pause);
            pause = pause < 32 ? pause * 2 : pause;
        }
    } catch (...) {
        CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
        if (logger.IsEnabled(3)) {
            std::wstring message = MakeLogMessage();
            message << "Error in "
                    << "CFileLogWorkerThread::Execute"
                    << ": "
                    << "Unknown unhandled error!";
            logger.Write(__FILE__, __LINE__, message, nullptr);
        }
    }
}
