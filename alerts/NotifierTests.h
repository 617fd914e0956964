// What the notifier tests share: registry values set for the test machine, and the
// debug log the notifier writes into a folder of its own.
#pragma once

#include "platform/registry/Registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace alerttest {

inline void SetRegistryValue(const std::wstring& key, const wchar_t* name, DWORD type, const void* data,
                             DWORD size) {
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &k, nullptr));
    RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(k);
}

// All log files of the folder, NULs dropped.
inline std::string LogText(const std::string& folder) {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        std::ifstream in(e.path(), std::ios::binary);
        all += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    all.erase(std::remove(all.begin(), all.end(), '\0'), all.end());
    return all;
}

// The log once it holds the last wanted line (the logger writes from its own
// thread), bounded.
inline std::string LogWith(const std::string& folder, const std::string& last) {
    std::string log = LogText(folder);
    for (int i = 0; i < 200 && log.find(last) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        log = LogText(folder);
    }
    return log;
}

} // namespace alerttest
