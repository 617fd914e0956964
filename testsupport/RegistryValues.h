// Registry values written straight into the test machine, and polling for what the
// settings cache shows after its change notification.
#pragma once

#include "platform/registry/Registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

inline void SetRaw(const std::wstring& key, const std::wstring& name, DWORD type, const void* data,
                   DWORD size) {
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &k, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, name.c_str(), 0, type, static_cast<const BYTE*>(data), size));
    RegCloseKey(k);
}
// Without its terminator when withNul is false, as some writers leave a text.
inline void SetText(const std::wstring& key, const std::wstring& name, const std::wstring& text,
                    bool withNul = true) {
    SetRaw(key, name, REG_SZ, text.c_str(),
           static_cast<DWORD>((text.size() + (withNul ? 1 : 0)) * sizeof(WCHAR)));
}
inline void SetNumber(const std::wstring& key, const std::wstring& name, DWORD value) {
    SetRaw(key, name, REG_DWORD, &value, 4);
}

// The bound only keeps a broken watcher from hanging the test.
inline bool Eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

} // namespace testsupport
