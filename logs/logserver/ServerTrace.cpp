/*
 * Appends time-stamped lines to one trace file and brackets function calls with entry and exit
 * lines. WriteServerTrace takes the target from ServerTracePath, creates its folder, opens the
 * file and writes the result of FormatServerTraceLine at its end. Nothing is kept in memory
 * between calls, so the state that threads share is the file itself, and its share mode decides
 * between writers. CServerFunctionTracer uses the same writer from its constructor and destructor,
 * so a traced scope costs two such rounds.
 */
#include "logs/logserver/ServerTrace.h"

#include "Common/LogSettings.h"
#include "Common/Singleton.h"

#include "platform/base/Format.h"
#include "platform/base/LastError.h"
#include "platform/base/Text.h"
#include "platform/base/Time.h"
#include "platform/file/File.h"
#include "platform/kernel/Thread.h"

#include <cstring>
#include <exception>

std::wstring ServerTracePath() {
    return ServerTracePathFor(stdex::singleton<LogSettings>::Instance().InstallPath());
}

std::wstring ServerTracePathFor(const std::wstring& installPath) {
    if (installPath.empty()) {
        // Without an installation folder the trace goes to the machine's temporary
        // folder, never to a folder relative to wherever the service was started.
        wchar_t temp[MAX_PATH + 1] = {};
        DWORD length = GetTempPathW(MAX_PATH + 1, temp);
        // The length excludes the terminator. Zero means the call failed, and a value above
        // MAX_PATH means the path did not fit, so temp is used in neither case.
        if (length > 0 && length <= MAX_PATH) {
            std::wstring folder(temp, length);
            if (folder.back() != L'/' && folder.back() != L'\\')
                folder += L'/';
            return folder + L"KRXELogServer.log";
        }
    }
    std::wstring folder = installPath;
    // One forward slash anywhere selects that style for the added parts: "/opt/strata/" gains
    // "TEMP/", while "C:\Strata" gains "\TEMP\".
    bool slash = folder.find(L'/') != std::wstring::npos;
    // A folder stored without its final separator still means that folder, not a
    // sibling named after it.
    if (!folder.empty() && folder.back() != L'/' && folder.back() != L'\\')
        folder += slash ? L"/" : L"\\";
    folder += slash ? L"TEMP/" : L"TEMP\\";
    return folder + L"KRXELogServer.log";
}

std::wstring FormatServerTraceLine(const char* file, int line, unsigned threadId,
                                   const std::wstring& message) {
    const char* name = file ? file : "";
    // The file's own name, whichever separator the compiler's path uses.
    for (const char* c = name; *c; ++c)
        if (*c == '\\' || *c == '/')
            name = c + 1;
    SYSTEMTIME t{};
    GetLocalTime(&t);
    // The message is appended afterwards and does not pass through the format, so a percent sign
    // in it stays plain text.
    std::wstring text = platform::FormatW(L"%02d.%02d.%04d %02d:%02d:%02d:%03d | %S(%d) | %d | ", t.wDay,
                                          t.wMonth, t.wYear, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds,
                                          name, line, static_cast<int>(threadId));
    return text + message + L"\r\n";
}

void WriteServerTrace(const char* file, int line, const std::wstring& message) {
    try {
        std::wstring path = ServerTracePath();
        size_t cut = path.find_last_of(L"\\/");
        if (cut != std::wstring::npos)
            CreateDirectoryTree(path.substr(0, cut + 1));
        // Without FILE_SHARE_WRITE, a second writer's open fails while this handle exists, and
        // that writer's line is lost instead of mixing with this one.
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return;
        // INVALID_SET_FILE_POINTER can also be the low half of a valid position, so the last error
        // decides whether the seek failed.
        if (SetFilePointer(h, 0, nullptr, FILE_END) == INVALID_SET_FILE_POINTER &&
            GetLastError() != NO_ERROR) {
            CloseHandle(h);
            return;
        }
        std::string bytes =
            platform::ToUtf16LE(FormatServerTraceLine(file, line, GetCurrentThreadId(), message));
        DWORD written = 0;
        WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        CloseHandle(h);
    } catch (...) {
        // A trace never changes the outcome of what it traces.
    }
}

// The function text is copied but the file pointer is kept as given, so it must outlive the
// tracer; __FILE__ does.
CServerFunctionTracer::CServerFunctionTracer(const char* function, const char* file, int line)
    : m_function(function ? function : ""), m_file(file), m_line(line),
      m_exceptions(std::uncaught_exceptions()) {
    WriteServerTrace(m_file, m_line, L"Entering " + platform::FromUtf8(m_function));
}

CServerFunctionTracer::~CServerFunctionTracer() {
    // Comparing with the count from construction keeps a tracer made during an unwinding already
    // under way from reporting an exception: 1 against 1 is a normal exit, 1 against 0 is not.
    bool unwinding = std::uncaught_exceptions() > m_exceptions;
    WriteServerTrace(m_file, m_line,
                     std::wstring(unwinding ? L"< EXCEPTION > Exiting " : L"Exiting ") +
                         platform::FromUtf8(m_function));
}
