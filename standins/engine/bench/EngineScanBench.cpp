// Scans per second of 75 KB messages through the engine client (ScanBuffer to kvengine
// over the named-pipe endpoint) at 1, 4 and 8 threads, against direct libclamav scans
// of the same buffers with the same bases in this process, in the same run. The clean
// cache is off on both sides.
#include "scanbridge/engineclient/se_client.h"
#include "standins/engine/SignatureBases.h"

#include "platform/base/Machine.h"
#include "platform/registry/Registry.h"
#include "testsupport/TestMachine.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;
using Clock = std::chrono::steady_clock;

namespace {

// A mail-like 75 KB message: headers, text and a base64 body, different per index.
std::string Message(unsigned index) {
    // The index is the seed, so message 5 has the same bytes in each run and the figures of
    // different runs compare.
    std::mt19937 random(index);
    std::string m = "From: a" + std::to_string(index) + "@x.test\r\nTo: b@x.test\r\nSubject: report " +
                    std::to_string(index) + "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n";
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    while (m.size() < 75 * 1024) {
        for (int i = 0; i < 76; ++i)
            m += kAlphabet[random() % 64];
        m += "\r\n";
    }
    // The loop adds lines of 78 bytes and can overshoot; the cut brings each message to exactly
    // 76800 bytes.
    m.resize(75 * 1024);
    return m;
}

void SetDword(const wchar_t* name, DWORD value) {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\kvengine\\Parameters", 0,
                    nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

// Runs the scan in a closed loop on the given number of threads and returns finished scans per
// second. Thread t starts at message t and steps by the thread count: with 4 threads, thread 1
// takes 1, 5, 9 and so on. Since 1, 4 and 8 divide the 64 messages, the threads keep to separate
// messages also after the wrap.
template <class Scan>
double Rate(unsigned threads, const std::vector<std::string>& messages, double seconds, Scan scan) {
    std::atomic<unsigned long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    auto start = Clock::now();
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            unsigned i = t;
            while (!stop.load()) {
                if (!scan(messages[i % messages.size()]))
                    std::fprintf(stderr, "scan failed\n");
                ++done;
                i += threads;
            }
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& w : workers)
        w.join();
    // Taken after the joins: scans still running when the flag is set are counted, so their time
    // has to count too.
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return double(done.load()) / elapsed;
}

// The programs' folder: bin/ above bin/bench unless STRATA_BIN_DIR says otherwise.
std::string Bin(const std::string& name) {
    if (std::getenv("STRATA_BIN_DIR"))
        return testsupport::BinPath(name);
    std::string folder = platform::InstallFolder();
    // "/opt/bin/bench" becomes "/opt/bin"; a path no longer than the suffix itself is left alone.
    if (folder.size() > 6 && folder.compare(folder.size() - 6, 6, "/bench") == 0)
        folder.erase(folder.size() - 6);
    return folder + "/" + name;
}

} // namespace

int main() {
    testsupport::TestMachine machine;
    // Set before the spawn, so that the engine finds the value from its first scan on.
    SetDword(L"DisableCache", 1);
    std::string program = Bin("kvengine");
    char* argv[] = {program.data(), const_cast<char*>("-console"), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", program.c_str());
        return 1;
    }
    {
        // posix_spawn returns as soon as the process exists, so the probe waits until the engine
        // answers; otherwise its start-up could fall into the measured time.
        kyrix::base_client_t probe(nullptr, 20000);
        if (!probe.is_engine_ready()) {
            std::fprintf(stderr, "engine not ready (%ld)\n", long(probe.status));
            ::kill(pid, SIGTERM);
            return 1;
        }
    }
    std::string error;
    auto bases = kvengine::LoadBases(Bin("kvengine-bases"), true, &error);
    if (!bases) {
        std::fprintf(stderr, "bases: %s\n", error.c_str());
        ::kill(pid, SIGTERM);
        return 1;
    }
    std::vector<std::string> messages;
    for (unsigned i = 0; i < 64; ++i)
        messages.push_back(Message(i));
    scan_params_t params{};
    params.max_arch_level = 16;
    params.flags = 0x17;
    params.actions[0] = 1;

    // A new client is made for each scan, so its setup and teardown are part of the measured cost.
    auto viaClient = [&](const std::string& m) {
        kyrix::se_client_t client;
        uint32_t word = 0;
        return client.scan_buffer(&params, m.data(), uint32_t(m.size()), nullptr, nullptr, &word, nullptr) ==
               0;
    };
    auto direct = [&](const std::string& m) {
        return kvengine::ScanMemory(*bases, m.data(), m.size(), L"buffer").scanned;
    };

    const double seconds = 2.0;
    std::printf("75 KB messages, scans per second (clean cache off)\n");
    std::printf("%-8s %14s %14s %8s\n", "threads", "client+engine", "libclamav", "ratio");
    for (unsigned threads : {1u, 4u, 8u}) {
        // The two sides run one after the other, so their scans do not compete for the processors.
        // A ratio of 0.80 means that the client path manages 80 scans where the direct one manages
        // 100.
        double reference = Rate(threads, messages, seconds, direct);
        double client = Rate(threads, messages, seconds, viaClient);
        std::printf("%-8u %14.1f %14.1f %8.2f\n", threads, client, reference, client / reference);
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return 0;
}
