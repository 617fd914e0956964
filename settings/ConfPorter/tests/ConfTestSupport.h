// Registry helpers for the configuration transfer tests.
#pragma once

#include "platform/base/Text.h"
#include "platform/registry/Registry.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace conftest {

const std::wstring kApp = L"SOFTWARE\\Norvane\\Kyrix for Exchange";

// ASSERT_EQ returns from this helper only, so after a failed registry call the calling test
// carries on. RegCreateKeyExW opens the key when it exists and otherwise creates it along with its
// parents.
inline void SetString(const std::wstring& key, const std::wstring& name, const std::wstring& text,
                      DWORD type = REG_SZ) {
    HKEY h = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &h, nullptr));
    // The size is in bytes and counts the terminating null: "abc" is stored as (3 + 1) *
    // sizeof(WCHAR) bytes.
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExW(h, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))));
    RegCloseKey(h);
}

// Stores the bytes exactly as given, for any type. No terminator is added, so text types need it
// in the bytes already.
inline void SetBytes(const std::wstring& key, const std::wstring& name, DWORD type,
                     const std::string& bytes) {
    HKEY h = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &h, nullptr));
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExW(h, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                             static_cast<DWORD>(bytes.size())));
    RegCloseKey(h);
}

inline void SetDword(const std::wstring& key, const std::wstring& name, DWORD value) {
    // Copies the DWORD in memory order; on a little-endian machine 3 becomes 03 00 00 00, the form
    // the tests compare with.
    SetBytes(key, name, REG_DWORD, std::string(reinterpret_cast<const char*>(&value), sizeof(value)));
}

// Type and data of a value, or type 0 when it is missing.
inline std::pair<DWORD, std::string> Get(const std::wstring& key, const std::wstring& name) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return {0, {}};
    DWORD type = 0, size = 0;
    std::pair<DWORD, std::string> result{0, {}};
    // The first query passes no buffer and only learns the size; the second fills a buffer of that
    // size.
    if (RegQueryValueExW(h, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        std::string data(size, '\0');
        RegQueryValueExW(h, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
        data.resize(size);
        result = {type, data};
    }
    RegCloseKey(h);
    return result;
}

// A missing value and an empty text both come back as L"", so a test for absence has to look at
// the type from Get instead. The type is not checked here.
inline std::wstring GetString(const std::wstring& key, const std::wstring& name) {
    auto v = Get(key, name);
    std::wstring text(reinterpret_cast<const wchar_t*>(v.second.data()), v.second.size() / sizeof(WCHAR));
    // Drops the stored terminator, so the result compares equal to a plain literal.
    while (!text.empty() && text.back() == L'\0')
        text.pop_back();
    return text;
}

inline bool KeyExists(const std::wstring& key) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return false;
    RegCloseKey(h);
    return true;
}

// Everything below a key: path -> value name -> (type, data).
typedef std::map<std::wstring, std::map<std::wstring, std::pair<DWORD, std::string>>> Snapshot;

inline void SnapshotKey(const std::wstring& path, Snapshot* out) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return;
    // Makes the entry before any value is read, so a key without values still shows up when
    // snapshots are compared.
    auto& values = (*out)[path];
    for (DWORD i = 0;; ++i) {
        wchar_t name[2048];
        // The length goes in as the buffer's capacity and comes out as the name's length without
        // the null, so it must be reset on each pass.
        DWORD length = 2048, type = 0;
        if (RegEnumValueW(h, i, name, &length, nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        values[std::wstring(name, length)] = Get(path, std::wstring(name, length));
    }
    // Subkey paths are gathered first and the handle closed before the recursion, so no parent key
    // stays open while its children are read.
    std::vector<std::wstring> subkeys;
    for (DWORD i = 0;; ++i) {
        wchar_t name[2048];
        DWORD length = 2048;
        if (RegEnumKeyExW(h, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        subkeys.push_back(path + L"\\" + std::wstring(name, length));
    }
    RegCloseKey(h);
    for (const auto& sub : subkeys)
        SnapshotKey(sub, out);
}

inline Snapshot TakeSnapshot(const std::wstring& path = kApp) {
    Snapshot s;
    SnapshotKey(path, &s);
    return s;
}

// A small configuration as the product's setup and console leave it.
inline void WriteSampleConfiguration() {
    // InstallPath, Version, SubVersion, Build, UIDB and the Default quarantine Path belong to the
    // machine and survive an import; the other values are replaceable configuration.
    SetString(kApp, L"InstallPath", L"C:\\Program Files\\Kyrix");
    SetString(kApp, L"Version", L"5.5");
    SetString(kApp, L"SubVersion", L"1");
    SetString(kApp, L"Build", L"100");
    SetDword(kApp, L"Enabled", 1);
    SetString(kApp + L"\\Settings", L"UIDB", L"C:\\Data\\ui.db");
    SetString(kApp + L"\\Settings", L"AdminMail", L"admin@example.test");
    SetDword(kApp + L"\\Settings", L"Level", 3);
    SetString(kApp + L"\\Profiles\\Default\\Quarantine\\Disk", L"Path", L"C:\\Quarantine");
    // A zero DWORD, so a round trip can tell a stored 0 from a missing value.
    SetDword(kApp + L"\\Profiles\\Default\\Scan", L"Depth", 0);
    SetString(kApp + L"\\Groups\\Sales", L"List", L"C:\\Program Files\\Kyrix\\Groups\\sales.lst");
}

} // namespace conftest
