// ScanBufferForViruses calls per second through the engine proxy against the stand-in
// engine at 10 KB, 75 KB, 1 MiB and 2 MiB with 1 and 8 callers, against the engine
// client alone (scan_buffer with the same record and data) in the same run. The proxy
// scans without message properties, so no setting is read; 2 MiB goes through its
// temporary file while the client alone sends it in the call.
#include "scanbridge/ScanBridge/KRXScanEngineProxy.h"
#include "scanbridge/engineclient/CScanEngineClient.h"

#include "platform/base/Machine.h"
#include "platform/registry/Registry.h"
#include "testsupport/TestMachine.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

// Compares scans through the COM proxy with scans through the bare engine client, both against one
// kvengine process that main starts and ends. The engine's cache is switched off before the start,
// and nothing is measured until the engine reports ready. For each size Rate runs the client and
// then the proxy over the same 16 messages, with one caller and with eight. The lambdas viaClient
// and viaProxy give both roads the same shape: a message in, true for a successful scan out.
STRATA_EXE_MODULE(_AtlModule)

extern char** environ;
using Clock = std::chrono::steady_clock;

namespace {

// The index seeds the generator, so a given index and size produce the same bytes in each run,
// while different indexes give different messages.
std::string Message(unsigned index, size_t size) {
    std::mt19937 random(index);
    std::string m = "From: a" + std::to_string(index) + "@x.test\r\nTo: b@x.test\r\nSubject: report\r\n\r\n";
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    while (m.size() < size) {
        for (int i = 0; i < 76; ++i)
            m += kAlphabet[random() % 64];
        m += "\r\n";
    }
    // The loop adds whole lines of 78 bytes and may overshoot; the cut makes the size exact.
    m.resize(size);
    return m;
}

// Runs for a given time, not a given count. Caller t starts at message t and steps by the number
// of callers: with 8 callers and 16 messages, caller 3 scans messages 3, 11, 3 and so on. A failed
// scan is reported on stderr but still counted.
template <class Scan>
double Rate(unsigned threads, const std::vector<std::string>& messages, double seconds, Scan scan) {
    std::atomic<unsigned long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    auto start = Clock::now();
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            // COM is initialised per thread; in the multithreaded apartment all callers can use
            // the one proxy pointer directly.
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            unsigned i = t;
            while (!stop.load()) {
                if (!scan(messages[i % messages.size()]))
                    std::fprintf(stderr, "scan failed\n");
                ++done;
                i += threads;
            }
            CoUninitialize();
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& w : workers)
        w.join();
    // Read after the joins, because scans under way when stop is set still finish and are counted.
    // Dividing by the requested seconds would overstate the rate.
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return double(done.load()) / elapsed;
}

// STRATA_BIN_DIR decides if it is set; otherwise the program is sought beside the bench folder, so
// /out/bench leads to /out/kvengine.
std::string Bin(const std::string& name) {
    if (std::getenv("STRATA_BIN_DIR"))
        return testsupport::BinPath(name);
    std::string folder = platform::InstallFolder();
    if (folder.size() > 6 && folder.compare(folder.size() - 6, 6, "/bench") == 0)
        folder.erase(folder.size() - 6);
    return folder + "/" + name;
}

} // namespace

int main() {
    testsupport::TestMachine machine;
    {
        HKEY key = nullptr;
        // The value is named DisableCache, so 1 switches the cache off. The 16 messages come round
        // again and again, and cached answers would replace real scans.
        DWORD off = 1;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\kvengine\\Parameters", 0,
                        nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
        RegSetValueExW(key, L"DisableCache", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&off), sizeof off);
        RegCloseKey(key);
    }
    std::string program = Bin("kvengine");
    char* argv[] = {program.data(), const_cast<char*>("-console"), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", program.c_str());
        return 1;
    }
    {
        kyrix::base_client_t probe(nullptr, 20000);
        if (!probe.is_engine_ready()) {
            std::fprintf(stderr, "engine not ready (%ld)\n", long(probe.status));
            ::kill(pid, SIGTERM);
            return 1;
        }
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CComObject<CKRXScanEngineProxy>* proxy = nullptr;
    CComObject<CKRXScanEngineProxy>::CreateInstance(&proxy);
    // CreateInstance leaves the count at zero; this reference keeps the proxy alive until the
    // Release at the end.
    proxy->AddRef();

    scan_params_t params;
    std::memset(&params, 0, sizeof params);
    InitScanParams(params, 0);
    // Applied after the defaults, to match the proxy calls, which pass null for the properties.
    // All client callers share this one record.
    SetNoPropertiesScanParams(params);
    auto viaClient = [&](const std::string& m) {
        CScanEngineClient client;
        uint32_t word = 0;
        uint64_t value = 0;
        void* cured = nullptr;
        uint32_t curedSize = 0;
        bool ok =
            client.scan_buffer(&params, m.data(), uint32_t(m.size()), &cured, &curedSize, &word, &value) >= 0;
        // Freed whatever the result; free accepts null when nothing was returned.
        std::free(cured);
        return ok;
    };
    auto viaProxy = [&](const std::string& m) {
        // Built by byte length, so odd sizes and any byte values survive. This copy is part of the
        // proxy's measured cost.
        BSTR in = SysAllocStringByteLen(m.data(), UINT(m.size()));
        BSTR name = SysAllocString(L"message.eml");
        BSTR out = nullptr, text = nullptr;
        RegistrationType type{};
        SAFEARRAY* list = nullptr;
        HRESULT hr = proxy->ScanBufferForViruses(in, name, nullptr, &out, &type, &list, &text);
        if (list)
            SafeArrayDestroy(list);
        SysFreeString(in);
        SysFreeString(name);
        SysFreeString(out);
        SysFreeString(text);
        // Stricter than SUCCEEDED: a success code other than S_OK counts as a failed scan.
        return hr == S_OK;
    };

    const double seconds = 1.5;
    std::printf("ScanBufferForViruses per second against the engine client alone (clean cache off)\n");
    std::printf("%-8s %-8s %12s %12s %8s\n", "size", "callers", "proxy", "client", "ratio");
    const std::pair<const char*, size_t> sizes[] = {
        {"10 KB", 10 * 1024}, {"75 KB", 75 * 1024}, {"1 MiB", 1024 * 1024}, {"2 MiB", 2 * 1024 * 1024}};
    for (const auto& size : sizes) {
        std::vector<std::string> messages;
        for (unsigned i = 0; i < 16; ++i)
            messages.push_back(Message(i, size.second));
        for (unsigned callers : {1u, 8u}) {
            double client = Rate(callers, messages, seconds, viaClient);
            double through = Rate(callers, messages, seconds, viaProxy);
            std::printf("%-8s %-8u %12.1f %12.1f %8.2f\n", size.first, callers, through, client,
                        through / client);
            // A row takes about three seconds, so each is pushed out as soon as it is known, even
            // into a pipe.
            std::fflush(stdout);
        }
    }
    proxy->Release();
    CoUninitialize();
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return 0;
}
