// What the notifier tests share: registry values set for the test machine, the
// debug log the notifier writes into a folder of its own, attachment lists as callers
// hand them over, and the dispatch ids of IMailNotifier.
#pragma once

#include "Common/Settings/SettingNames.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/com/Atl.h"
#include "platform/registry/Registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace alerttest {

inline void SetRegistryValue(const std::wstring& key, const wchar_t* name, DWORD type, const void* data,
                             DWORD size) {
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &k, nullptr));
    RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(k);
}

// The notifier's debug log at its most detailed, into the machine's "logs" folder,
// which is returned.
inline std::string UseDebugLog() {
    const std::wstring key = std::wstring(SettingNames::SuiteRoot) + L"\\Logging";
    std::string logs = platform::EnsureMachineFolder("logs");
    DWORD level = 3;
    SetRegistryValue(key, L"DumpToLog", REG_DWORD, &level, sizeof level);
    std::wstring folder = platform::FromUtf8(logs + "/");
    SetRegistryValue(key, L"DebugLogsPath", REG_SZ, folder.c_str(),
                     DWORD((folder.size() + 1) * sizeof(wchar_t)));
    return logs;
}

// The paths as the BSTR array SendSimpleAttachMessage takes; the caller destroys it.
inline SAFEARRAY* PathArray(const std::vector<std::string>& files) {
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, ULONG(files.size()));
    for (LONG i = 0; i < LONG(files.size()); ++i) {
        CComBSTR path(platform::FromUtf8(files[size_t(i)]));
        SafeArrayPutElement(array, &i, path.m_str);
    }
    return array;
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

// Both notifiers answer IMailNotifier's method names with the ids its callers
// through IDispatch rely on.
inline void ExpectMailNotifierDispatchIds(IUnknown* notifier) {
    CComPtr<IDispatch> dispatch;
    ASSERT_EQ(S_OK, notifier->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch.p)));
    struct Case {
        const wchar_t* name;
        DISPID id;
    } cases[] = {{L"SendSimpleMessage", 0x60020000}, {L"SendSimpleAttachMessage", 0x60020001}};
    for (const Case& c : cases) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(c.name)};
        DISPID id = 0;
        ASSERT_EQ(S_OK, dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id));
        EXPECT_EQ(c.id, id);
    }
}

} // namespace alerttest
