#include "mailhost/StartupLoader.h"

#include "mailhost/HostImpl.h"
#include "mailhost/Maintainer.h"
#include "mailhost/StandInParts.h"
#include "mailhost/ThreadPoolEx.h"

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/HRX.h"
#include "Common/Singleton.h"

#include "platform/registry/Registry.h"

#include <string>

namespace {

void Log3(const char* file, int line, const std::wstring& text) {
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    if (logger.IsEnabled(3))
        logger.Write(file, line, text, nullptr);
}

struct KeyCloser {
    HKEY key = nullptr;
    ~KeyCloser() {
        if (key)
            RegCloseKey(key);
    }
};

// A text value of at most 1024 characters with its terminating zero.
std::wstring ReadText(HKEY key, const wchar_t* name) {
    wchar_t buffer[1024];
    DWORD type = 0, size = sizeof buffer;
    LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size);
    if (rc != ERROR_SUCCESS)
        throw HRXEx(HRXEx::FromWin32(rc));
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        throw HRXEx(HRXEx::FromWin32(ERROR_INVALID_DATA));
    size_t count = size / sizeof(wchar_t);
    if (count == 0 || buffer[count - 1] != L'\0')
        throw HRXEx(HRXEx::FromWin32(ERROR_INVALID_DATA));
    return std::wstring(buffer, count - 1);
}

} // namespace

void CStartupLoader::LoadStartups() {
    CFunctionTracer trace("CStartupLoader::LoadStartups", __FILE__, __LINE__);
    KeyCloser list;
    LSTATUS rc =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, STARTUP_COMPONENTS_KEY, 0, KEY_READ | KEY_WRITE, &list.key);
    if (rc != ERROR_SUCCESS)
        throw HRXEx(HRXEx::FromWin32(rc));
    Log3(__FILE__, __LINE__, L"Before while...");
    for (DWORD index = 0;; ++index) {
        wchar_t name[1024] = {0};
        DWORD length = 1024;
        rc = RegEnumKeyExW(list.key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        if (rc != ERROR_SUCCESS)
            throw HRXEx(HRXEx::FromWin32(rc));
        KeyCloser sub;
        std::wstring path = std::wstring(STARTUP_COMPONENTS_KEY) + L"\\" + name;
        rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WRITE, &sub.key);
        if (rc != ERROR_SUCCESS)
            throw HRXEx(HRXEx::FromWin32(rc));
        std::wstring cid = ReadText(sub.key, L"CID");
        std::wstring appName = ReadText(sub.key, L"AppName");
        Log3(__FILE__, __LINE__, L"In while. CLSID = " + cid);
        CComPtr<IUnknown> stream;
        stdex::singleton<CHostImpl>::Instance().GetInterface(CComBSTR(cid.c_str()), &stream.p,
                                                             CComBSTR(appName.c_str()));
    }
    Log3(__FILE__, __LINE__, L"After while...");
    stdex::singleton<CMaintainerImpl>::Instance().Start();
    Log3(__FILE__, __LINE__, L"Maintainer...");
    stdex::singleton<CThreadPoolEx>::Instance().Start();
    Log3(__FILE__, __LINE__, L"ThreadPool...");
    stdex::singleton<CHMConnector>::Instance().Init();
    Log3(__FILE__, __LINE__, L"HMConnector...");
    stdex::singleton<ScanUtils::CComponentsHost>::Instance().Init();
    Log3(__FILE__, __LINE__, L"ComponentsHost...");
    stdex::singleton<CUpdaterWatcherImpl>::Instance().Start(APPLICATION_ROOT_KEY, SUITE_ROOT_KEY);
}
