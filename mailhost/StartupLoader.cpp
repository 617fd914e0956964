/*
 * Walks the start-up list in the registry, has the host create each listed component, and then
 * starts the process-wide parts one after another on the calling thread. Before the connector
 * starts, it is wired to the pool for its jobs and to the registration code for counts and virus
 * events. Failures travel as HRXEx; nothing already started is undone here, so that is left to the
 * caller.
 */
#include "mailhost/StartupLoader.h"

#include "mailhost/HostImpl.h"
#include "mailhost/Maintainer.h"
#include "mailhost/StandInParts.h"
#include "mailhost/ThreadPoolEx.h"
#include "mailhost/productinfo/HMConnector.h"
#include "mailhost/productinfo/UpdaterWatcherImpl.h"
#include "mailhost/registration/RegistrationJobs.h"
#include "mailhost/registration/StatCounters.h"

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/HRX.h"
#include "Common/Singleton.h"

#include "platform/registry/Registry.h"

#include <mutex>
#include <set>
#include <string>

namespace {

void Log3(const char* file, int line, const std::wstring& text) {
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    if (logger.IsEnabled(3))
        logger.Write(file, line, text, nullptr);
}

// Closes the key on scope exit, so a throw halfway through LoadStartups leaves no handle open.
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
    // size goes in as the buffer's bytes and comes back as the bytes stored. A value too long for
    // the buffer fails with ERROR_MORE_DATA and is thrown, not cut short.
    LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size);
    if (rc != ERROR_SUCCESS)
        throw HRXEx(HRXEx::FromWin32(rc));
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        throw HRXEx(HRXEx::FromWin32(ERROR_INVALID_DATA));
    // The registry does not guarantee a terminating zero, so it is checked before it is dropped:
    // "abc" stored with its zero gives count 4 and a string of 3. A lone zero gives an empty
    // string.
    size_t count = size / sizeof(wchar_t);
    if (count == 0 || buffer[count - 1] != L'\0')
        throw HRXEx(HRXEx::FromWin32(ERROR_INVALID_DATA));
    return std::wstring(buffer, count - 1);
}

// The connector keeps a counter's name by pointer until its job runs on the pool,
// while a registration may name a counter from a string of its own that is gone by
// then: every name handed on is one kept for the life of the process.
const wchar_t* LastingCounterName(const wchar_t* name) {
    static std::mutex lock;
    static std::set<std::wstring>* names = new std::set<std::wstring>;
    std::lock_guard<std::mutex> held(lock);
    // insert yields the existing element for a repeated name. Set nodes do not move and none is
    // erased, so the pointer stays valid after the lock is released.
    return names->insert(name).first->c_str();
}

void ForwardStatistic(const wchar_t* counterName) {
    // A null name is dropped, since no std::wstring can be built from it.
    if (counterName)
        stdex::singleton<CHMConnector>::Instance().IncrementStatistic(LastingCounterName(counterName));
}

void ForwardVirusEventToAgent(const PropertyMap& properties, const VirusMap& viruses,
                              const std::wstring& action) {
    stdex::singleton<CHMConnector>::Instance().RegisterVirusEvent(properties, viruses, action.c_str());
}

// The connector's jobs go to the shared pool; the registration's counts and virus
// events go to the connector.
void LinkAgentConnector() {
    CHMConnector::SetJobQueue([](IRequest* j) {
        auto& p = stdex::singleton<CThreadPoolEx>::Instance();
        // With 4 or more jobs counted on the system pool this one joins the pool's own queue;
        // otherwise it is offered to the system pool.
        p.Enqueue(j, p.IsBusy());
    });
    SetStatisticForwarder(&ForwardStatistic);
    SetVirusEventForwarder(&ForwardVirusEventToAgent);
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
        // RegEnumKeyExW overwrites length with the name's length, so it is set to the full buffer
        // again on each pass.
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
        // Dropped at the end of the pass: the call is made for the creation it causes, and keeping
        // a shared instance is the host's part.
        CComPtr<IUnknown> stream;
        stdex::singleton<CHostImpl>::Instance().GetInterface(CComBSTR(cid.c_str()), &stream.p,
                                                             CComBSTR(appName.c_str()));
    }
    Log3(__FILE__, __LINE__, L"After while...");
    stdex::singleton<CMaintainerImpl>::Instance().Start();
    Log3(__FILE__, __LINE__, L"Maintainer...");
    stdex::singleton<CThreadPoolEx>::Instance().Start();
    Log3(__FILE__, __LINE__, L"ThreadPool...");
    // Comes after the pool's Start, so the own threads can take jobs, and before Init, so the
    // connector has a queue from its first job on.
    LinkAgentConnector();
    stdex::singleton<CHMConnector>::Instance().Init();
    Log3(__FILE__, __LINE__, L"HMConnector...");
    stdex::singleton<ScanUtils::CComponentsHost>::Instance().Init();
    Log3(__FILE__, __LINE__, L"ComponentsHost...");
    stdex::singleton<CUpdaterWatcherImpl>::Instance().Start(APPLICATION_ROOT_KEY, SUITE_ROOT_KEY);
}
