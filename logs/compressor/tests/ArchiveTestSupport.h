// Small file helpers for the compressor's tests: a fresh folder in the test machine,
// whole-file reads and writes by Linux path, wide paths for the Win32-style calls.
#pragma once

#include "platform/base/Machine.h"
#include "platform/base/Text.h"

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace archivetest {

inline std::string NewFolder(const std::string& name) {
    static std::atomic<int> counter{0};
    std::string path = platform::MachineRoot() + "/" + name + "-" + std::to_string(getpid()) + "-" +
                       std::to_string(counter++);
    mkdir(path.c_str(), 0755);
    return path;
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

inline std::wstring W(const std::string& path) {
    return platform::FromUtf8(path);
}

// Text that compresses but not to nothing: lines with a running number.
inline std::string LogText(size_t bytes, unsigned seed = 1) {
    std::string text;
    unsigned n = seed;
    while (text.size() < bytes) {
        n = n * 1103515245u + 12345u;
        text += "22.12.2026 10:00:00:000 | JournalPress.cpp(" + std::to_string(n % 997) + ") | " +
                std::to_string(n % 31) + " | message " + std::to_string(n) + "\r\n";
    }
    text.resize(bytes);
    return text;
}

} // namespace archivetest
