// Shared helpers of the log server's tests: settings in the test machine, the
// server's class objects registered in the test process, and UTF-16 file reading.
#pragma once

#include "logs/logserver/KRXELogManager.h"

#include "Common/LogSettings.h"
#include "Common/tests/LogTestSupport.h"

#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/com/Atl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keepertest {

// The logs folder of the test machine, set before the settings are first read.
inline std::string UseLogsFolder() {
    std::string folder = logtest::MakeFolder("logs");
    logtest::SetString(kLoggingKeyPath, L"DebugLogsPath", logtest::W(folder));
    std::string install = logtest::MakeFolder("install");
    logtest::SetString(kSuiteKeyPath, L"InstallPath", logtest::W(install));
    return folder;
}

// The text of a UTF-16LE log file without the zero units its writer grows ahead. A
// module's log starts with its information block in narrow text, which can leave the
// lines on odd offsets: both readings are given, one after the other.
inline std::wstring ReadLog(const std::string& path) {
    std::string bytes = logtest::ReadFile(path);
    std::wstring text = platform::FromUtf16LE(bytes);
    if (!bytes.empty() && bytes[0] != '\0' && bytes.size() > 1 && bytes[1] != '\0')
        text = platform::FromUtf16LE(std::string_view(bytes).substr(0, bytes.size() & ~size_t(1))) + L'\n' +
               platform::FromUtf16LE(std::string_view(bytes).substr(1, (bytes.size() - 1) & ~size_t(1)));
    size_t end = text.find_last_not_of(L'\0');
    return end == std::wstring::npos ? std::wstring() : text.substr(0, end + 1);
}

inline size_t Count(const std::wstring& text, const std::wstring& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::wstring::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// Registers the log server's two class objects in this process, as Keeper does.
class ServerClasses {
public:
    ServerClasses() {
        for (platform::com::ObjectMapEntry* e = platform::com::g_objectMap; e; e = e->next) {
            IUnknown* factory = nullptr;
            if (FAILED(e->factory(e->create, IID_IUnknown, reinterpret_cast<void**>(&factory))))
                continue;
            DWORD cookie = 0;
            if (SUCCEEDED(CoRegisterClassObject(*e->clsid, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                                &cookie)))
                m_cookies.push_back(cookie);
            factory->Release();
        }
    }
    ~ServerClasses() {
        for (DWORD c : m_cookies)
            CoRevokeClassObject(c);
    }

private:
    std::vector<DWORD> m_cookies;
};

inline IKRXELogManager* Manager() {
    IKRXELogManager* manager = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_KRXELogManager, nullptr, CLSCTX_ALL, IID_IKRXELogManager,
                                  reinterpret_cast<void**>(&manager));
    EXPECT_EQ(hr, S_OK);
    return manager;
}

} // namespace keepertest
