// Small helpers the logging tests share: registry values of the logging key, file
// contents, and waiting for a condition without asserting on time.
#pragma once

#include "Common/LogSettings.h"

#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/registry/Registry.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

namespace logtest {

inline void SetDword(const wchar_t* keyPath, const wchar_t* name, DWORD value) {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

inline void SetString(const wchar_t* keyPath, const wchar_t* name, const std::wstring& value,
                      DWORD type = REG_SZ) {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    std::wstring data = value + L'\0';
    RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                   static_cast<DWORD>(data.size() * sizeof(WCHAR)));
    RegCloseKey(key);
}

inline void DeleteValue(const wchar_t* keyPath, const wchar_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
        RegDeleteValueW(key, name);
        RegCloseKey(key);
    }
}

// A fresh folder inside the test machine, with a trailing '/'.
inline std::string MakeFolder(const std::string& name) {
    std::string folder = platform::MachineRoot() + "/" + name;
    std::filesystem::create_directories(folder);
    return folder + "/";
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Waits until the condition holds; gives up after a generous bound so a broken
// notification fails the test instead of hanging it.
inline bool WaitUntil(const std::function<bool()>& condition, int seconds = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// A module log of more than one search window (1 MiB) in the line format, whose
// last window starts inside the NUL filler of a line: the shape that an end-of-text
// search taking zero bytes for free space cuts short.
inline std::string ModuleLogWithFillerAtTheWindowStart() {
    const size_t kWindow = 1048576, kGranularity = 65536;
    auto line = [](int n, size_t extra) {
        std::string source = "Keeper.cpp";
        source.append(20 - source.size(), '\0');
        std::string number = "(" + std::to_string(100 + n % 900) + ")";
        number.append(number.size() < 5 ? 5 - number.size() : 0, '\0');
        return "Thu Feb 07 10:21:33 2013 | " + source + number + " | 77\0\0 | line " + std::to_string(n) +
               std::string(extra, 'x') + '\0' + "\r\n";
    };
    for (size_t pad = 0; pad < 200; ++pad) {
        std::string bytes = "--------------------------- Module Info ---------------------------\r\n";
        bytes += line(-1, pad);
        for (int n = 0; bytes.size() < kWindow + 300000; ++n)
            bytes += line(n, 0);
        size_t start = bytes.size() - kWindow;
        start -= start % kGranularity;
        if (bytes.compare(start, 4, std::string(4, '\0')) == 0)
            return bytes;
    }
    return std::string();
}

inline std::wstring W(const std::string& text) {
    return platform::FromUtf8(text);
}

} // namespace logtest
