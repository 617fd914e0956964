// Helpers shared by the service frame's tests.
#pragma once

#include "platform/base/Text.h"
#include "platform/file/File.h"
#include "platform/registry/Registry.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace frametest {

inline void SetDumpInstallToLog(DWORD value, DWORD size = sizeof(DWORD)) {
    HKEY k;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Norvane\\Strata Suite\\Logging", 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, &k, nullptr);
    BYTE data[8] = {0};
    std::memcpy(data, &value, sizeof value);
    RegSetValueExW(k, L"DumpInstallToLog", 0, REG_DWORD, data, size);
    RegCloseKey(k);
}

inline std::string InstallLogPath() {
    return platform::ToLinuxPath(L"C:\\Kyrix Strata Suite.LOG");
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The lines of the install log without their CR LF.
inline std::vector<std::string> InstallLogLines() {
    std::vector<std::string> lines;
    std::string text = ReadFile(InstallLogPath()), line;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// A line without its date column: the source column and the message, as written.
inline std::string WithoutDate(const std::string& line) {
    size_t sep = line.find(" | ");
    return sep == std::string::npos ? line : line.substr(sep + 3);
}

} // namespace frametest
