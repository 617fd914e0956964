// The one logger of a module (stdex::singleton<CFileLogger>). A log statement asks
// IsEnabled with its level, builds its message with MakeLogMessage and operator<<,
// and hands it to Write with its source file and line:
//
//     CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
//     if (logger.IsEnabled(3))
//         logger.Write(__FILE__, __LINE__, MakeLogMessage() << "Error in " << "X::Y" << ": " << hr, nullptr);
//
// Levels: 1 start and stop, 2 progress details, 3 errors, traces and other detail; a
// statement is written when DumpToLog is at least its level. Write never waits for
// the file: it stamps the time, lays out the line and queues it for the queue's
// thread, which writes it later, each thread's lines in the order it wrote them
// (CRequestQueue). Each module writes its own file, named
// after the module's own file ("MailHost.log"), in the live DebugLogsPath folder.
//
// Targets that log should call strata_log_source_names(<target>) (Common/Logging.cmake)
// so that __FILE__ names a source as ".\File.cpp" does on the original platform.
#pragma once

#include "Common/CLoggingParameters.h"
#include "Common/CModuleVersionInfo.h"
#include "Common/CRequestQueue.h"
#include "Common/LogBase.h"
#include "Common/Singleton.h"

#include "platform/base/WinTypes.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class CFileLogger {
public:
    CFileLogger();
    virtual ~CFileLogger();
    CFileLogger(const CFileLogger&) = delete;
    CFileLogger& operator=(const CFileLogger&) = delete;

    void Init(const std::wstring& name);
    bool IsEnabled(int level);
    void Write(const char* sourceFile, int line, const std::wstring& message, const wchar_t* otherFileName);
    bool OpenLog();
    // Appends the module information block to the file (the logs folder + the
    // logger's name when the path is null).
    void DumpModuleInfo(const wchar_t* path);
    // The module information block, in the ANSI code page, without a terminator.
    std::string ModuleInfoBlock();

    std::wstring Name();
    std::shared_ptr<LogBase> Log() const { return m_log; }
    CLoggingParameters& Parameters() { return m_parameters; }
    CRequestQueue& Queue() { return m_queue; }
    CModuleVersionInfo VersionInfo();

private:
    // A component may call Init again while its threads log: the name and the
    // version fields change only under this lock.
    CRITICAL_SECTION m_stateLock;
    std::wstring m_name;
    std::shared_ptr<LogBase> m_log;
    DWORD m_lastOpenTick;
    CRequestQueue m_queue;
    CLoggingParameters m_parameters;
    CModuleVersionInfo m_versionInfo;
    bool m_reportedSettings;

    // The path of the logger's own file, made again only when the folder or the name
    // changed; every one made is kept until the logger ends (queued lines use it).
    const std::wstring* OwnPath();
    std::atomic<unsigned> m_nameVersion;
    std::atomic<const std::wstring*> m_ownPath;
    std::atomic<unsigned long long> m_ownPathVersion;
    std::vector<std::unique_ptr<const std::wstring>> m_paths;
};

// The log object for a name: a COMLog when LogByServer is on outside the log server,
// else a SimpleLog. Throws HRXEx.
std::shared_ptr<LogBase> CreateLog(const std::wstring& name);

// The UTF-8 bytes of the text followed by one NUL byte.
std::string ToUtf8(const std::wstring& text);
// Copies the text as bytes while each character is ASCII other than NUL: the count of
// characters copied so, all of them when the text is plain ASCII.
size_t NarrowAscii(const wchar_t* text, size_t length, char* out);

// A message being built: a wide string whose memory, room for 512 characters, goes
// back to its thread when it ends, for the thread's next message (a statement then
// costs no allocation of its own).
class LogMessage : public std::wstring {
public:
    static constexpr size_t kRoom = 512;
    LogMessage();
    LogMessage(const LogMessage&) = default;
    LogMessage(LogMessage&&) = default;
    LogMessage& operator=(const LogMessage&) = default;
    LogMessage& operator=(LogMessage&&) = default;
    ~LogMessage();
};

// An empty message with room for 512 characters.
LogMessage MakeLogMessage();
// Replaces the output with printf-style formatted wide text (%s takes a wide string,
// %S a narrow one, as on the original platform). A text longer than 1048576
// characters is not made: the output is then the format text itself.
void FormatString(std::wstring& output, const wchar_t* format, ...);

// Appends narrow text (ANSI code page); null leaves the message unchanged.
std::wstring& operator<<(std::wstring& message, const char* text);
// Appends the number in decimal ("%i"): HRESULTs are written as signed numbers.
std::wstring& operator<<(std::wstring& message, int value);
// Appends the number in decimal ("%u").
std::wstring& operator<<(std::wstring& message, unsigned int value);
std::wstring& operator<<(std::wstring& message, const wchar_t* text);
std::wstring& operator<<(std::wstring& message, const std::wstring& text);
std::wstring& operator<<(std::wstring& message, const std::string& text);

// The same appends on a message still being built as a temporary.
template <class T> std::wstring& operator<<(std::wstring&& message, T&& value) {
    return static_cast<std::wstring&>(message) << std::forward<T>(value);
}

// "0x%X" text of a code.
std::wstring HexCode(unsigned int value);
