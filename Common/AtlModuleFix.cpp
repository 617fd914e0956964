// The service frame's helpers that do not depend on the module class.
#include "Common/AtlModuleFix.h"

#include "platform/base/StringApi.h"

#ifdef STRATA_HAVE_FILE_LOGGER
#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#endif

#include <iostream>
#include <unistd.h>

namespace KRXE {

namespace {
void RemoveQuotes(std::wstring& piece) {
    for (size_t i = 0; i < piece.size(); ++i)
        if (piece[i] == L'"')
            piece.erase(i, 1); // the next character is skipped, so "" leaves one
}
std::wstring UpperText(std::wstring text) {
    if (!text.empty())
        CharUpperW(&text[0]);
    return text;
}
} // namespace

BOOL SignalNamedEvent(const std::wstring& name) {
    HANDLE event = OpenEventW(EVENT_ALL_ACCESS, FALSE, name.c_str());
    BOOL result = FALSE;
    if (event)
        result = SetEvent(event);
    // Gives up the rest of the time slice, so a thread waiting on the event may run before the
    // handle is closed.
    Sleep(0);
    if (event)
        CloseHandle(event);
    return result;
}

std::wstring& AppendUInt(std::wstring& text, unsigned value) {
    text += platform::FormatW(L"%u", value);
    return text;
}

// A separator inside quotes does not split: with a space, `a "b c" d` gives a, b c and d. Doubled
// separators give an empty piece, which ParseCommandLine filters out.
void SplitCommandLine(const std::wstring& text, wchar_t separator, std::vector<std::wstring>& pieces) {
    pieces.clear();
    bool inQuotes = false;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'"') {
            inQuotes = !inQuotes;
        } else if (text[i] == separator && !inQuotes) {
            std::wstring piece = text.substr(start, i - start);
            RemoveQuotes(piece);
            pieces.push_back(piece);
            start = i + 1;
        }
    }
    // Text after the last separator has no separator to push it. When the text ends in one, start
    // equals the size and no empty piece is added.
    if (start < text.size()) {
        std::wstring piece = text.substr(start);
        RemoveQuotes(piece);
        pieces.push_back(piece);
    }
}

// The scan runs by position in the line, so the order of names does not decide which switch wins.
// Case is ignored.
int FindFirstSwitch(const std::wstring& commandLine, const std::vector<const wchar_t*>& names) {
    std::wstring upper = UpperText(commandLine);
    for (size_t i = 0; i < upper.size(); ++i) {
        if (upper[i] != L'-' && upper[i] != L'/')
            continue;
        for (size_t n = 0; n < names.size(); ++n) {
            std::wstring name = UpperText(names[n]);
            // The name must start right after the dash or slash, so "-UnregServer" does not match
            // "RegServer".
            if (upper.compare(i + 1, name.size(), name) != 0)
                continue;
            // A whole word is required: "/Service" matches, "/ServiceX" does not.
            size_t end = i + 1 + name.size();
            if (end == upper.size() || upper[end] == L' ' || upper[end] == L'\t')
                return (int)n;
        }
    }
    return -1;
}

std::wstring ProgramPath() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return L"";
    // readlink writes no terminator, so the length it returned bounds the string.
    return platform::FromUtf8(std::string(buf, (size_t)n));
}

std::wstring ReadPasswordLine() {
    std::string line;
    std::getline(std::cin, line);
    // getline strips only the line feed; input with CRLF ends would otherwise leave a carriage
    // return in the password.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return platform::FromUtf8(line);
}

void ModuleLog(const char* sourceFile, int line, const std::wstring& text) {
#ifdef STRATA_HAVE_FILE_LOGGER
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    if (logger.IsEnabled(3))
        logger.Write(sourceFile, line, text, nullptr);
#else
    (void)sourceFile;
    (void)line;
    (void)text;
#endif
}

FrameTrace::FrameTrace(const char* function, const char* sourceFile, int line) : m_tracer(nullptr) {
#ifdef STRATA_HAVE_FILE_LOGGER
    // Held as void* so that the header needs no tracer type; the destructor must cast back to this
    // same class.
    m_tracer = new CFunctionTracer(function, sourceFile, line);
#else
    (void)function;
    (void)sourceFile;
    (void)line;
#endif
}

FrameTrace::~FrameTrace() {
#ifdef STRATA_HAVE_FILE_LOGGER
    delete static_cast<CFunctionTracer*>(m_tracer);
#endif
}

} // namespace KRXE
