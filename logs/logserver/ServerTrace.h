// The log server's own trace file: the installation folder + "TEMP\KRXELogServer.log",
// UTF-16LE lines without a byte-order mark, opened and closed for every line. A
// line that cannot be written is dropped; tracing never fails its caller.
#pragma once

#include <string>

// The trace file's path: the installation folder + "TEMP\KRXELogServer.log", or the
// machine's temporary folder + "KRXELogServer.log" when no installation folder is set.
std::wstring ServerTracePath();
std::wstring ServerTracePathFor(const std::wstring& installPath);
void WriteServerTrace(const char* file, int line, const std::wstring& message);
// The whole line as written (prefix, message, CR LF); for tests.
std::wstring FormatServerTraceLine(const char* file, int line, unsigned threadId,
                                   const std::wstring& message);

// "Entering " + function when made, "Exiting " (or "< EXCEPTION > Exiting " while an
// exception propagates) when it goes.
class CServerFunctionTracer {
public:
    CServerFunctionTracer(const char* function, const char* file, int line);
    ~CServerFunctionTracer();
    CServerFunctionTracer(const CServerFunctionTracer&) = delete;
    CServerFunctionTracer& operator=(const CServerFunctionTracer&) = delete;

private:
    std::string m_function;
    const char* m_file;
    int m_line;
    int m_exceptions;
};

#define SERVER_TRACE(message) WriteServerTrace(__FILE__, __LINE__, message)
#define SERVER_FUNCTION_TRACE(signature) CServerFunctionTracer _serverTrace(signature, __FILE__, __LINE__)
