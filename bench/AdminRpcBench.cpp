// Settings reads over the administration interface: GetSettings of one and of ten
// names through the client object against the running main service of a fresh
// machine (loopback TCP inside TLS, an authenticated account), against the same read
// through the settings component in this process, measured in the same run; and how
// many connections a console opens per second (Connect and DisConnect of a new client
// object, which a console pays once per server and the watch thread per reconnection)
// against the connection check on a standing connection.
#include "bench/BuiltPrograms.h"
#include "admin/AdminLink/AdminLink.h"

#include "Common/Helpers/ServiceUtils.h"
#include "Common/Settings/SettingsHelpers.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/com/Com.h"
#include "platform/registry/Registry.h"
#include "platform/service/Service.h"
#include "settings/ConfStore/ConfStore.h"
#include "standins/engine/tests/EngineProcess.h"
#include "testsupport/LocalAccount.h"
#include "testsupport/InstallMachine.h"
#include "testsupport/TestMachine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using testsupport::FreePort;

// Sets up a machine with a running main service, then times calls made through the administration
// client and prints them beside a reference rate. The order is fixed: account, credentials, port
// and registry values first, then the engine and the service, since these are started with what
// was written before. The client and the local settings interface are then opened once and shared
// by the measurements. Each row gives two rates and their quotient. Once the services are being
// started, errors only set rc, so the shutdown at the end still runs.
const wchar_t kApp[] = L"SOFTWARE\\Norvane\\Kyrix for Exchange";

// Creates the key when it is missing and opens it otherwise. The byte count includes the
// terminating null, so "value 3" is stored as 7 + 1 characters.
void SetText(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    HKEY h = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
    RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   DWORD((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(h);
}

// The bench's own settings, Bench\V0 to Bench\V9 of the application root.
SAFEARRAY* Names(int count) {
    SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, 0, ULONG(count));
    for (LONG i = 0; i < count; ++i) {
        BSTR b = SysAllocString((L"Bench\\V" + std::to_wstring(i)).c_str());
        // For a BSTR array SafeArrayPutElement stores a copy, so the local string is freed here.
        // The finished array belongs to the caller.
        SafeArrayPutElement(a, &i, b);
        SysFreeString(b);
    }
    return a;
}

// Stops at the first failed call and returns 0, so a broken connection shows as a rate of 0 and
// not as a fast one. Otherwise 2000 calls in half a second give 4000.
double PerSecond(int calls, const std::function<bool()>& call) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i)
        if (!call())
            return 0;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return calls / seconds;
}

} // namespace

int main() {
    bench::UseBuiltPrograms();
    testsupport::TestMachine machine;
    std::string out;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "needs root (a local account for the network transport)\n");
        return 1;
    }
    if (!testsupport::InstallMachine(&out)) {
        std::fprintf(stderr, "installation failed:\n%s\n", out.c_str());
        return 1;
    }
    testsupport::LocalAccount account("admb");
    if (!account.Make()) {
        std::fprintf(stderr, "the local account cannot be made\n");
        return 1;
    }
    const std::string& user = account.user;
    const std::string& password = account.password;
    std::string credentials = platform::MachinePath("admin-credentials");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its mode is changed and before another process is started.
    std::ofstream(credentials) << user << "\n" << password << "\n";
    ::chmod(credentials.c_str(), 0600);
    ::setenv("STRATA_ADMIN_CREDENTIALS", credentials.c_str(), 1);
    // One port number goes both into the environment and into the Endpoint setting. The two have
    // to agree, and both must be set before the service starts.
    int port = FreePort();
    ::setenv("STRATA_ADMIN_ENDPOINT", std::to_string(port).c_str(), 1);
    SetText(std::wstring(kApp) + L"\\AdminGate\\RPC", L"Endpoint", std::to_wstring(port));
    SetText(std::wstring(kApp) + L"\\AdminGate\\RPC", L"AdministratorsGroup", platform::FromUtf8(user));
    // The test installation leaves the administration server out of the start-up list.
    SetText(L"SOFTWARE\\Norvane\\Strata Suite\\Startup\\Components\\AdminGate", L"CID",
            L"{D0EEF3E4-DA0E-4fc4-B46D-E3B64C33FE3D}");
    SetText(L"SOFTWARE\\Norvane\\Strata Suite\\Startup\\Components\\AdminGate", L"AppName",
            L"SOFTWARE\\Norvane\\Kyrix for Exchange");
    // These are the names that Names asks for, V0 to V9. A missing one would fail the local read
    // and turn the reference rate into 0.
    for (int i = 0; i < 10; ++i)
        SetText(std::wstring(kApp) + L"\\Bench", (L"V" + std::to_wstring(i)).c_str(),
                L"value " + std::to_wstring(i));

    int rc = 0;
    platform::service::EnsureServiceManager();
    enginetest::EngineProcess engine;
    std::string path = "PATH=" + testsupport::BinDir() + ":$PATH ";
    // The steps run in this order and stop at the first that fails, so later programs are not
    // started without the earlier ones and the printed output comes from the failing step.
    if (!engine.Start(&out) ||
        testsupport::RunCommand(path + testsupport::BinPath("MailHost") + " -Service 2>&1", &out) != 0 ||
        testsupport::RunCommand(path + testsupport::BinPath("mailhost_testpeer") + " start-and-wait 2>&1",
                                &out) != 0) {
        std::fprintf(stderr, "the main service does not start:\n%s\n", out.c_str());
        rc = 1;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (rc == 0) {
        // Declared inside this block so that both interfaces are released before CoUninitialize.
        CComPtr<IKRXExchAdminLink> link;
        CComPtr<IConfStore> local;
        HRESULT hr = CoCreateInstance(CLSID_KRXExchAdminLink, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IKRXExchAdminLink, reinterpret_cast<void**>(&link.p));
        // Each step runs only if the one before succeeded, so hr holds the first error.
        if (SUCCEEDED(hr))
            hr = link->Connect(CComBSTR(L"localhost"));
        if (SUCCEEDED(hr))
            hr = SettingsHelpers::GetSettingsInterface(&local.p);
        if (FAILED(hr)) {
            std::fprintf(stderr, "setup failed: 0x%08X\n", unsigned(hr));
            rc = 1;
        } else {
            CComBSTR app(kApp);
            std::printf("%-34s %12s %12s %8s\n", "read", "calls/s", "ref calls/s", "ratio");
            {
                // The transport alone: a procedure that does nothing, against a plain
                // in-process call of the same object.
                double r = PerSecond(2000, [&] { return SUCCEEDED(link->CheckConnection()); });
                // Runs a hundred times as many calls as the remote side, so that the much shorter
                // local read still adds up to a measurable time.
                double ref = PerSecond(200000, [&] {
                    CComVariant value;
                    return SUCCEEDED(local->GetSetting(app, CComBSTR(L"Bench\\V0"), &value));
                });
                // The quotient is the measured rate over the reference: 4000 against 800000 prints
                // 0.0050. A reference that failed has rate 0 and would otherwise be a divisor of
                // zero.
                std::printf("%-34s %12.0f %12.0f %8.4f\n", "CheckConnection (ref: 1 local read)", r, ref,
                            ref > 0 ? r / ref : 0);
            }
            {
                // Every pass creates a client, connects, disconnects and releases it, so the rate
                // covers the whole life of a connection. The standing link is not touched.
                double r = PerSecond(20, [&] {
                    CComPtr<IKRXExchAdminLink> fresh;
                    if (FAILED(CoCreateInstance(CLSID_KRXExchAdminLink, nullptr, CLSCTX_INPROC_SERVER,
                                                IID_IKRXExchAdminLink, reinterpret_cast<void**>(&fresh.p))))
                        return false;
                    // The result is kept before DisConnect is called, so the disconnect runs after
                    // a failed Connect as well and does not change the outcome.
                    bool ok = SUCCEEDED(fresh->Connect(CComBSTR(L"localhost")));
                    fresh->DisConnect();
                    return ok;
                });
                double ref = PerSecond(2000, [&] { return SUCCEEDED(link->CheckConnection()); });
                std::printf("%-34s %12.1f %12.0f %8.4f\n", "Connect (ref: CheckConnection)", r, ref,
                            ref > 0 ? r / ref : 0);
            }
            for (int count : {1, 10}) {
                SAFEARRAY* names = Names(count);
                auto remote = [&] {
                    // Starts as null because the array is destroyed even when the call fails, and
                    // SafeArrayDestroy accepts null.
                    SAFEARRAY* values = nullptr;
                    bool ok = SUCCEEDED(link->GetSettings(app, names, &values));
                    SafeArrayDestroy(values);
                    return ok;
                };
                auto inProcess = [&] {
                    // With these starting values the loop below has no passes if the bounds cannot
                    // be read.
                    LONG lower = 0, upper = -1;
                    SafeArrayGetLBound(names, 1, &lower);
                    SafeArrayGetUBound(names, 1, &upper);
                    PropertyMap map;
                    for (LONG i = lower; i <= upper; ++i) {
                        BSTR name = nullptr;
                        SafeArrayGetElement(names, &i, &name);
                        CComVariant value;
                        HRESULT r = local->GetSetting(app, name, &value);
                        map[name] = value;
                        // SafeArrayGetElement returned a copy of the name. It is freed before the
                        // result is tested, so the early return does not leak it.
                        SysFreeString(name);
                        if (FAILED(r))
                            return false;
                    }
                    // Packing the map into an array is part of the timed work, because the remote
                    // call also returns its values as an array.
                    CVariantArray holder;
                    ServiceUtils::Map2SafeArray(map, holder);
                    return true;
                };
                // One untimed call on each side keeps the cost of a first call out of both rates.
                remote();
                inProcess();
                double r = PerSecond(2000, remote);
                double ref = PerSecond(200000, inProcess);
                char label[64];
                std::snprintf(label, sizeof label, "GetSettings, %d name%s", count, count > 1 ? "s" : "");
                std::printf("%-34s %12.0f %12.0f %8.4f\n", label, r, ref, ref > 0 ? r / ref : 0);
                // Both lambdas refer to this array, so it is destroyed only after their last run.
                SafeArrayDestroy(names);
            }
            std::printf("(reference: IConfStore::GetSetting of the same names in this process, packed the "
                        "same way)\n");
            link->DisConnect();
        }
    }
    CoUninitialize();
    // The service is stopped and waited for before the engine and the service manager it was
    // started with go away. The result is ignored, since after a failed start there may be nothing
    // to stop.
    testsupport::RunCommand(path + "sc stop \"Kyrix Strata Suite\" >/dev/null 2>&1; " + path +
                            "sc wait \"Kyrix Strata Suite\" STOPPED 60000 >/dev/null 2>&1");
    engine.Stop();
    platform::service::StopServiceManager();
    return rc;
}
