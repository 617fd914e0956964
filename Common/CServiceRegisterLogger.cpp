// The installation log (see the header).
#include "Common/CServiceRegisterLogger.h"

#include "platform/base/Text.h"
#include "platform/base/Time.h"
#include "platform/file/File.h"
#include "platform/registry/Registry.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const wchar_t kLoggingKey[] = L"SOFTWARE\\Norvane\\Strata Suite\\Logging";
const char kSeparator[] = " | ";

// Text longer than the width is returned whole. A name with one two-byte letter and nine ASCII
// ones has 11 bytes but 10 characters, and so gets 12 spaces at width 22.
std::string Pad(std::string text, size_t width) {
    // Padding counts characters, not bytes.
    size_t chars = platform::FromUtf8(text).size();
    if (chars < width)
        text.append(width - chars, ' ');
    return text;
}

void MakeParents(const std::string& path) {
    // Starting at index 1 skips the root slash, and the last component is left for the file:
    // "/a/b/c.log" makes "/a", then "/a/b". Results are ignored, since mkdir also fails for a
    // directory that already exists.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
}

} // namespace

CServiceRegisterLogger::CServiceRegisterLogger() {
    m_options[L"FlushDate"] = 1;
    m_options[L"FlushFile"] = 0;
    m_options[L"AlwaysFlush"] = 1;
    m_options[L"ForceClose"] = 0;
}

CServiceRegisterLogger::~CServiceRegisterLogger() {
    if (m_fd >= 0)
        close(m_fd);
}

void CServiceRegisterLogger::Open(const std::wstring& path) {
    HKEY key = nullptr;
    // The key is asked for with write access too, so a process that may only read it gets no log.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kLoggingKey, 0, KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS)
        return;
    BYTE value[4] = {0, 0, 0, 0};
    DWORD size = sizeof value, type = 0;
    LSTATUS rc = RegQueryValueExW(key, L"DumpInstallToLog", nullptr, &type, value, &size);
    // The bytes are put together lowest first, so 01 00 00 00 gives 1. A value longer than four
    // bytes fails the query and leaves the log off.
    DWORD number = (DWORD)value[0] | (DWORD)value[1] << 8 | (DWORD)value[2] << 16 | (DWORD)value[3] << 24;
    if (rc == ERROR_SUCCESS && number == 1) {
        // Set before the file is tried, so a failed open here does not turn the log off: BeginLine
        // tries again for each line.
        m_path = path;
        std::string linux = platform::ToLinuxPath(path);
        MakeParents(linux);
        int fd = open(linux.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            std::string banner = "\t\t*****Log Started*****\r\n";
            if (write(fd, banner.data(), banner.size()) < 0) {
            }
            close(fd);
        }
    }
    RegCloseKey(key);
}

// On true, m_fd is open and the caller must finish with EndLine, which closes it. On false,
// nothing is left open and the message is dropped.
bool CServiceRegisterLogger::BeginLine(std::string* line) {
    if (m_path.empty())
        return false;
    m_fd = open(platform::ToLinuxPath(m_path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd < 0)
        return false;
    if (m_options[L"ForceClose"] == 1) {
        close(m_fd);
        // Without the reset, the destructor would close a descriptor number that may by then
        // belong to another file.
        m_fd = -1;
        return false;
    }
    line->clear();
    if (m_options[L"FlushDate"] != 0) {
        SYSTEMTIME t;
        GetLocalTime(&t);
        char buf[64];
        // Numbers are not zero-padded, so the stamp varies in length and needs Pad. The longest
        // has 10 + 1 + 12 = 23 characters and pushes its separator one column to the right.
        std::snprintf(buf, sizeof buf, "%u\\%u\\%u %u:%u:%u:%u", t.wDay, t.wMonth, t.wYear, t.wHour,
                      t.wMinute, t.wSecond, t.wMilliseconds);
        *line += Pad(buf, 22) + kSeparator;
    }
    if (m_options[L"FlushFile"] != 0)
        *line += Pad(platform::ToUtf8(m_sourceFile), 22) + kSeparator;
    return true;
}

void CServiceRegisterLogger::EndLine(std::string& line) {
    line += "\r\n";
    // One write per line, so lines of several processes never interleave.
    if (write(m_fd, line.data(), line.size()) < 0) {
    }
    close(m_fd);
    m_fd = -1;
}

void CServiceRegisterLogger::Write(const std::wstring& message) {
    std::string line;
    if (!BeginLine(&line))
        return;
    line += Pad(platform::ToUtf8(message), 80);
    EndLine(line);
}

void CServiceRegisterLogger::WriteHResult(const std::wstring& message, const HRESULT& code) {
    std::string line;
    if (!BeginLine(&line))
        return;
    char buf[32];
    // The cast makes a negative code print as its 32-bit pattern: -2147467259 becomes 0x80004005.
    std::snprintf(buf, sizeof buf, "%#x", (unsigned)(uint32_t)code);
    line += platform::ToUtf8(message) + " HRESULT: " + buf;
    EndLine(line);
}

// Adds the source column from the next line on; an empty text still gives a column of 22 spaces.
void CServiceRegisterLogger::SetSourceFile(const std::wstring& text) {
    m_sourceFile = text;
    m_options[L"FlushFile"] = 1;
}

// Final for this object: Open does not clear ForceClose, so BeginLine refuses later lines,
// although Path() still returns the file.
void CServiceRegisterLogger::Close() {
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    m_options[L"ForceClose"] = 1;
}
