// What the host's tests share: the machine's installation data, the doubles module
// registered, component-table entries, the log of the test process, and waiting for
// a condition without asserting on time.
#pragma once

#include "Common/CFileLogger.h"
#include "Common/Singleton.h"

#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/base/Time.h"
#include "platform/registry/Registry.h"
#include "testsupport/InstallMachine.h"
#include "testsupport/TestMachine.h"

#include <fstream>
#include <atomic>
#include <functional>
#include <sstream>
#include <string>

#include <dlfcn.h>

namespace hosttest {

inline const wchar_t* kSuite = L"SOFTWARE\\Norvane\\Strata Suite";
inline const wchar_t* kDoubleClsid = L"{3A1F5B62-7C4D-4E8A-9B1F-2D6E8A4C7B01}";
inline const wchar_t* kShared = L"{5D8E1C2B-0A3F-4B6C-8D9E-7F1A2B3C4D5E}";
inline const wchar_t* kNotShared = L"{6E9F2D3C-1B4A-4C7D-9E0F-8A2B3C4D5E6F}";
inline const wchar_t* kNoCreator = L"{7A0B3E4D-2C5B-4D8E-8F10-9B3C4D5E6F70}";
inline const wchar_t* kIidInitialize = L"{AA9687E9-D76A-4E23-ADA4-203AB59D63F6}";
inline const wchar_t* kIidMaintenance = L"{4C0B0D6F-3103-4595-94E0-8D5B859AD36B}";

inline void SetString(const std::wstring& path, const wchar_t* name, const std::wstring& value) {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    std::wstring data = value + L'\0';
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.data()),
                   static_cast<DWORD>(data.size() * sizeof(wchar_t)));
    RegCloseKey(key);
}

inline void SetDword(const std::wstring& path, const wchar_t* name, DWORD value) {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

inline void AddComponent(const std::wstring& id, const std::wstring& iid, DWORD singleton,
                         const std::wstring& clsid) {
    std::wstring path = std::wstring(kSuite) + L"\\Components\\" + id;
    SetString(path, L"IID", iid);
    SetDword(path, L"Singleton", singleton);
    SetString(path, L"CLSID", clsid);
}

inline void AddStartup(const std::wstring& name, const std::wstring& cid, const std::wstring& appName) {
    std::wstring path = std::wstring(kSuite) + L"\\Startup\\Components\\" + name;
    SetString(path, L"CID", cid);
    SetString(path, L"AppName", appName);
}

// The installation data plus the doubles module and the test ids.
inline bool InstallWithDoubles(std::string* output) {
    if (!testsupport::InstallMachine(output))
        return false;
    if (testsupport::RunCommand(
            testsupport::BinPath("regsvr") + " " + testsupport::BinPath("MailHostDoubles.so"), output) != 0)
        return false;
    // The tests name the start-up components themselves.
    {
        std::wstring startup = std::wstring(kSuite) + L"\\Startup\\Components";
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, startup.c_str());
        HKEY key = nullptr;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, startup.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr);
        RegCloseKey(key);
    }
    AddComponent(kShared, kIidInitialize, 1, kDoubleClsid);
    AddComponent(kNotShared, kIidInitialize, 0, kDoubleClsid);
    AddComponent(kNoCreator, kIidInitialize, 0, L"");
    SetDword(std::wstring(kSuite) + L"\\Logging", L"DumpToLog", 3);
    SetString(std::wstring(kSuite) + L"\\Logging", L"DebugLogsPath",
              platform::FromUtf8(platform::MachineRoot() + "/logs"));
    return true;
}

struct DoubleCounters {
    long created, initialized, shutdowns, maintenance, reentered, selfResult;
};

// The doubles module's counters (the module is loaded once COM loaded it).
inline const std::atomic<long>* Counters() {
    void* module = dlopen(testsupport::BinPath("MailHostDoubles.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!module)
        return nullptr;
    auto get = reinterpret_cast<std::atomic<long>* (*)()>(dlsym(module, "MailHostDoubles_Counters"));
    return get ? get() : nullptr;
}
enum Counter { kCreated, kInitialized, kShutdowns, kMaintenance, kReentered, kSelfResult };
inline long Count(Counter c) {
    const std::atomic<long>* counters = Counters();
    return counters ? counters[c].load() : -1;
}

inline bool WaitFor(const std::function<bool()>& condition, DWORD limitMs = 30000) {
    DWORD start = GetTickCount();
    while (!condition()) {
        if (GetTickCount() - start > limitMs)
            return false;
        Sleep(20);
    }
    return true;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The main service as the service manager knows it, quoted for a shell.
inline const char* kServiceName = "\"Kyrix Strata Suite\"";

// Runs a shell command with the installation folder first on PATH, its errors in its output.
inline int RunInstalled(const std::string& command, std::string* out = nullptr) {
    return testsupport::RunCommand("PATH=" + testsupport::BinDir() + ":$PATH " + command + " 2>&1", out);
}

// Installs MailHost as a service, starts it and waits for its start event.
inline bool StartMailHostService(std::string* out) {
    return RunInstalled(testsupport::BinPath("MailHost") + " -Service", out) == 0 &&
           RunInstalled(testsupport::BinPath("mailhost_testpeer") + " start-and-wait", out) == 0;
}

// Stops the service and waits until it has stopped; true when it did.
inline bool StopMailHostService(std::string* out = nullptr) {
    std::string ignored;
    RunInstalled(std::string("sc stop ") + kServiceName, out ? out : &ignored);
    return RunInstalled(std::string("sc wait ") + kServiceName + " STOPPED 60000", out ? out : &ignored) == 0;
}

} // namespace hosttest
