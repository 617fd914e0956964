// A second process for the host's tests:
//   drain [machine]   waits, like the watchdog, until no job holds the pool's marker
//   lookup <id> <n>   looks the settings component up n times from outside MailHost
//                     and prints one line per lookup: its identity and a setting
//   start-and-wait [ms] starts the service and waits for its start event
//   watchdog <file>   owns the watchdog's events and answers one stop
//   identity <id>     two lookups, a reload and a third: which give the same object
//   reload <id>       asks MailHost's host to drop its shared instance of the id
//   productinfo       prints the product information pairs, one "name: value" a line
#include "mailhost/ThreadPoolEx.h"

#include "Common/HRX.h"
#include "Common/Helpers/ComponentLookup.h"
#include "Common/Helpers/ServiceUtils.h"
#include "Common/NamedSync.h"

#include "platform/automation/OleAuto.h"
#include "platform/base/LastError.h"
#include "platform/base/Text.h"
#include "platform/base/Time.h"
#include "platform/com/Com.h"
#include "settings/ConfStore/ConfStore.h"
#include "sharedtypes/SharedTypes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

STRATA_EXE_MODULE(_AtlModule)

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "drain") == 0) {
        // The holders' kernel objects live in the machine named here (see the test).
        if (argc >= 3 &&
            (!std::getenv("STRATA_MACHINE") || std::strcmp(std::getenv("STRATA_MACHINE"), argv[2]))) {
            setenv("STRATA_MACHINE", argv[2], 1);
            execv("/proc/self/exe", argv);
            return 4;
        }
        HANDLE marker = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, TRUE, KRX_THREAD_POOL_MARKER);
        if (!marker) {
            std::printf("no marker: %u in %s\n", (unsigned)GetLastError(), getenv("STRATA_MACHINE"));
            return 3;
        }
        CNamedSemaphoreWait wait(INFINITE);
        wait.Attach(marker);
        std::printf("drained\n");
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "start-and-wait") == 0) {
        HANDLE started = CreateEventW(nullptr, TRUE, FALSE, L"MailHostStartEvent");
        int rc = std::system("sc start \"Kyrix Strata Suite\" >/dev/null");
        if (rc != 0) {
            std::printf("sc start failed: %d\n", rc);
            return 2;
        }
        DWORD limit = argc >= 3 ? (DWORD)std::strtoul(argv[2], nullptr, 10) : 60000;
        bool signalled = WaitForSingleObject(started, limit) == WAIT_OBJECT_0;
        std::printf(signalled ? "MailHostStartEvent signalled\n" : "MailHostStartEvent not signalled\n");
        CloseHandle(started);
        return signalled ? 0 : 3;
    }
    if (argc >= 3 && std::strcmp(argv[1], "watchdog") == 0) {
        // Owns the stop and continue events; answers one stop, then tells the test.
        HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, L"MailHostStopEvent");
        HANDLE cont = CreateEventW(nullptr, TRUE, FALSE, L"KRXContinueEvent");
        if (FILE* ready = std::fopen(argv[2], "w"))
            std::fclose(ready);
        if (WaitForSingleObject(stop, 60000) != WAIT_OBJECT_0)
            return 3;
        SetEvent(cont);
        // Keeps the events while the service goes on stopping.
        Sleep(3000);
        CloseHandle(stop);
        CloseHandle(cont);
        return 0;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (argc >= 4 && std::strcmp(argv[1], "lookup") == 0) {
        std::wstring id = platform::FromUtf8(argv[2]);
        int count = std::atoi(argv[3]);
        for (int i = 0; i < count; ++i) {
            try {
                CComPtr<IConfStore> settings;
                ServiceUtils::GetInterface<IConfStore>(id, settings);
                CComVariant v;
                HRESULT hr = settings->GetSetting(CComBSTR(L""), CComBSTR(L"Maintainers\\CallPeriod"), &v);
                VariantChangeType(&v, &v, 0, VT_BSTR);
                std::printf("lookup %d: hr=0x%08x CallPeriod=%s\n", i, (unsigned)hr,
                            SUCCEEDED(hr) ? platform::ToUtf8(v.bstrVal ? v.bstrVal : L"").c_str() : "");
            } catch (const HRXEx& e) {
                std::printf("lookup %d: failed 0x%08x\n", i, (unsigned)e.GetHr());
                return 2;
            }
        }
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "identity") == 0) {
        // Two lookups of a component, then a reload and a third: which are the same object.
        std::wstring id = platform::FromUtf8(argv[2]);
        try {
            CComPtr<IKRXEInitialize> a, b, c;
            ServiceUtils::GetInterface<IKRXEInitialize>(id, a);
            ServiceUtils::GetInterface<IKRXEInitialize>(id, b);
            ServiceUtils::ReloadComponent(id);
            ServiceUtils::GetInterface<IKRXEInitialize>(id, c);
            CComPtr<IUnknown> ua, ub, uc;
            a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ua.p));
            b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ub.p));
            c->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&uc.p));
            std::printf("first and second: %s\n", ua == ub ? "same" : "different");
            std::printf("after reload: %s\n", ua == uc ? "same" : "different");
            return 0;
        } catch (const HRXEx& e) {
            std::printf("identity failed 0x%08x\n", (unsigned)e.GetHr());
            return 2;
        }
    }
    if (argc >= 2 && std::strcmp(argv[1], "productinfo") == 0) {
        try {
            CComPtr<IUpdaterWatcher> watcher;
            ServiceUtils::GetInterface<IUpdaterWatcher>(CID_PRODUCT_INFO, watcher);
            SAFEARRAY* pairs = nullptr;
            HRESULT hr = watcher->GetProductInfo(&pairs);
            if (FAILED(hr)) {
                std::printf("GetProductInfo failed 0x%08x\n", (unsigned)hr);
                return 2;
            }
            PropertyMap map;
            ServiceUtils::SafeArrayPtr2Map(pairs, map);
            if (pairs)
                SafeArrayDestroy(pairs);
            for (const auto& entry : map) {
                CComVariant text;
                VariantChangeType(&text, &entry.second, 0, VT_BSTR);
                std::wstring value = text.vt == VT_BSTR && text.bstrVal ? text.bstrVal : L"";
                // Multi-line values (the bases) on one line.
                for (auto& ch : value)
                    if (ch == L'\n' || ch == L'\r')
                        ch = L' ';
                std::printf("%s: %s\n", platform::ToUtf8(entry.first).c_str(),
                            platform::ToUtf8(value).c_str());
            }
            return 0;
        } catch (const HRXEx& e) {
            std::printf("productinfo failed 0x%08x\n", (unsigned)e.GetHr());
            return 2;
        }
    }
    if (argc >= 3 && std::strcmp(argv[1], "reload") == 0) {
        try {
            ServiceUtils::ReloadComponent(platform::FromUtf8(argv[2]));
            std::printf("reloaded\n");
            return 0;
        } catch (const HRXEx& e) {
            std::printf("reload failed 0x%08x\n", (unsigned)e.GetHr());
            return 2;
        }
    }
    std::fprintf(stderr, "usage: mailhost_testpeer drain | lookup <id> <n> | reload <id>\n");
    return 1;
}
