// Settings reads: ConfStore (one map lookup in the settings cache) against direct
// registry reads of the same values (open, query, close, as a module without the
// cache would do), from 1 and 8 threads; a read through the typed helper that names
// no settings interface (the way modules read) against a std::map lookup of the same
// paths; and the time to rebuild the cache for 10 000 values against reading those
// values straight from the registry.
#include "bench/BuiltPrograms.h"
#include "Common/Settings/SettingNames.h"
#include "Common/Settings/SettingsHelpers.h"
#include "platform/automation/AtlTypes.h"
#include "platform/base/Text.h"
#include "platform/com/Atl.h"
#include "platform/registry/Registry.h"
#include "settings/ConfStore/ConfStore.h"
#include "testsupport/InstallMachine.h"
#include "testsupport/TestMachine.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// Fills a test installation's registry with numbered DWORDs and times several ways of reading them
// back. WriteValues imports the values, then main hands one reader after another to Throughput,
// which calls it with pseudo-random key and value numbers. Every reader returns whether it got k *
// 1000 + v, so a wrong answer counts as a failure as much as a missing one. The import has to come
// before any reading, and the store is released before COM is shut down.
STRATA_EXE_MODULE(_AtlModule)

namespace {

// The stored number k * 1000 + v identifies its key and value only while kValuesPerKey stays at or
// below 1000.
const int kKeys = 100;
const int kValuesPerKey = 100;
const std::wstring kApp = SettingNames::AppRoot;

typedef std::chrono::steady_clock Clock;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::wstring KeyName(int k) {
    return L"Bench\\K" + std::to_wstring(k);
}
std::wstring ValueName(int v) {
    return L"V" + std::to_wstring(v);
}

// Needs STRATA_MACHINE in the environment and an installed machine, so main calls it only once
// InstallMachine has succeeded.
bool WriteValues() {
    std::string file = std::string(getenv("STRATA_MACHINE")) + "/bench.reg";
    std::ofstream out(file);
    out << "Windows Registry Editor Version 5.00\n\n";
    for (int k = 0; k < kKeys; ++k) {
        out << "[HKEY_LOCAL_MACHINE\\" << platform::ToUtf8(kApp) << "\\Profiles\\Default\\"
            << platform::ToUtf8(KeyName(k)) << "]\n";
        // The .reg format reads dword digits as hexadecimal, hence std::hex: key 3, value 7 holds
        // 3007 and is written as bbf. std::dec restores the stream afterwards.
        for (int v = 0; v < kValuesPerKey; ++v)
            out << "\"" << platform::ToUtf8(ValueName(v)) << "\"=dword:" << std::hex << (k * 1000 + v)
                << std::dec << "\n";
        out << "\n";
    }
    // Closing flushes the text to disk before the separate reg process opens the file.
    out.close();
    std::string output;
    return testsupport::RunCommand(testsupport::BinPath("reg") + " import " + file, &output) == 0;
}

// Reads per second over the given number of threads, each doing reads of its own;
// a thread stops early once it has read for the time limit.
template <class Read> double Throughput(int threads, int readsPerThread, Read read, double limit = 1e9) {
    // done goes up in the loop's step expression, so a read that failed still counts, while an
    // iteration left by break does not. The rate therefore holds for a thread that stopped early.
    std::atomic<long> failures{0}, done{0};
    auto start = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            unsigned seed = 12345u + static_cast<unsigned>(t);
            for (int i = 0; i < readsPerThread; ++i, ++done) {
                // The clock is looked at before each of the first 64 reads, which catches a very
                // slow reader, and then before every 64th. With the default limit it is never
                // read, so unlimited runs don't pay for it.
                if ((i < 64 || (i & 63) == 0) && limit < 1e9 && Seconds(start) > limit)
                    break;
                // Seeds depend only on the thread number, so each reader meets the same sequence.
                // The shifts skip the low bits, which repeat quickly in such a generator. Thread 0
                // goes from 12345 to 3554416254, giving k = 38 and v = 36, so its first read
                // expects 38036.
                seed = seed * 1103515245u + 12345u;
                int k = static_cast<int>((seed >> 8) % kKeys),
                    v = static_cast<int>((seed >> 16) % kValuesPerKey);
                if (!read(k, v))
                    ++failures;
            }
        });
    for (auto& th : pool)
        th.join();
    double s = Seconds(start);
    if (failures)
        std::fprintf(stderr, "settings_bench: %ld reads failed\n", failures.load());
    return static_cast<double>(done.load()) / s;
}

bool DirectRead(int k, int v) {
    std::wstring key = kApp + L"\\Profiles\\Default\\" + KeyName(k);
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return false;
    // size tells the query how much room data has; a value longer than four bytes makes the call
    // fail rather than overrun it.
    DWORD type = 0, data = 0, size = 4;
    LONG rc =
        RegQueryValueExW(h, ValueName(v).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
    RegCloseKey(h);
    return rc == ERROR_SUCCESS && data == static_cast<DWORD>(k * 1000 + v);
}

} // namespace

int main() {
    bench::UseBuiltPrograms();
    testsupport::TestMachine machine;
    std::string output;
    if (!testsupport::InstallMachine(&output) || !WriteValues()) {
        std::fprintf(stderr, "settings_bench: installation failed\n%s", output.c_str());
        return 1;
    }
    // Multithreaded, because the worker threads of Throughput call the same store pointer that
    // this thread creates.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int status = 0;
    {
        // This scope makes the smart pointer release the store before CoUninitialize below.
        CComPtr<IConfStore> store;
        HRESULT hr = store.CoCreateInstance(CLSID_ConfStore, nullptr, CLSCTX_INPROC_SERVER);
        if (FAILED(hr)) {
            std::fprintf(stderr, "settings_bench: ConfStore cannot be created: 0x%08X\n",
                         static_cast<unsigned>(hr));
            return 1;
        }
        // The store addresses a profile as root$name; the same values lie under Profiles\Default
        // in the registry.
        const std::wstring profile = kApp + L"$Default";
        // Building both BSTRs is part of the measured read, as building the key path is in
        // DirectRead.
        auto storeRead = [&](int k, int v) {
            CComVariant value;
            CComBSTR name(KeyName(k) + L"\\" + ValueName(v));
            CComBSTR key(profile);
            return store->GetSetting(key, name, &value) == S_OK && value.vt == VT_I4 &&
                   value.lVal == k * 1000 + v;
        };
        const int reads = 100000;
        double store1 = Throughput(1, reads, storeRead);
        double direct1 = Throughput(1, reads / 10, DirectRead);
        double store8 = Throughput(8, reads, storeRead);
        double direct8 = Throughput(8, reads / 10, DirectRead);

        // The typed helper without a settings interface, as every module reads, against
        // a plain map of the same paths and values.
        std::vector<std::wstring> names, paths;
        // Names and paths are built ahead, so these two readers are not charged for it. Key k,
        // value v sits at k * kValuesPerKey + v, for example 307 for 3 and 7. Nothing changes the
        // containers once the threads run, so they need no lock.
        std::map<std::wstring, LONG> plain;
        for (int k = 0; k < kKeys; ++k)
            for (int v = 0; v < kValuesPerKey; ++v) {
                names.push_back(KeyName(k) + L"\\" + ValueName(v));
                paths.push_back(kApp + L"\\Profiles\\Default\\" + names.back());
                plain[paths.back()] = k * 1000 + v;
            }
        auto helperRead = [&](int k, int v) {
            // An exception leaving a pool thread would end the process; here it becomes one failed
            // read.
            try {
                return SettingsHelpers::GetDWORDSetting(profile, names[k * kValuesPerKey + v]) ==
                       k * 1000 + v;
            } catch (...) {
                return false;
            }
        };
        auto mapRead = [&](int k, int v) {
            auto it = plain.find(paths[k * kValuesPerKey + v]);
            return it != plain.end() && it->second == k * 1000 + v;
        };
        // Each thread stops after about two seconds even if it has reads left.
        double helper1 = Throughput(1, reads, helperRead, 2.0);
        double map1 = Throughput(1, reads * 10, mapRead);
        double helper8 = Throughput(8, reads, helperRead, 2.0);
        double map8 = Throughput(8, reads * 10, mapRead);

        // Rebuild of the whole cache (both roots, 10 000 bench values and the
        // installation data), against reading the 10 000 values one by one.
        const int rounds = 5;
        auto start = Clock::now();
        for (int r = 0; r < rounds; ++r)
            store->ReloadInternalCache();
        double rebuild = Seconds(start) / rounds;
        start = Clock::now();
        // DirectRead stands left of && so that it still runs after a failure; the other way round,
        // one failure would skip the remaining reads and shorten the time.
        bool allRead = true;
        for (int k = 0; k < kKeys; ++k)
            for (int v = 0; v < kValuesPerKey; ++v)
                allRead = DirectRead(k, v) && allRead;
        double directAll = Seconds(start);
        if (!allRead)
            status = 1;

        // Here a ratio above 1 means ConfStore is faster. The next table divides the map by the
        // helper, so there it shows how far the helper lags, and in the last line a ratio below 1
        // favours the rebuild.
        std::printf("%-44s %16s %16s %10s\n", "measure", "ConfStore", "direct registry", "ratio");
        std::printf("%-44s %16.0f %16.0f %9.1fx\n", "reads per second, 1 thread", store1, direct1,
                    store1 / direct1);
        std::printf("%-44s %16.0f %16.0f %9.1fx\n", "reads per second, 8 threads", store8, direct8,
                    store8 / direct8);
        std::printf("\n%-44s %16s %16s %10s\n", "measure", "helper read", "std::map", "map/helper");
        std::printf("%-44s %16.0f %16.0f %9.1fx\n", "reads per second, 1 thread", helper1, map1,
                    map1 / helper1);
        std::printf("%-44s %16.0f %16.0f %9.1fx\n", "reads per second, 8 threads", helper8, map8,
                    map8 / helper8);
        // Microseconds from a rate: 500 000 reads per second make 2 us each.
        std::printf("%-44s %14.2fus %14.3fus\n", "time per read, 1 thread", 1e6 / helper1, 1e6 / map1);
        std::printf("\n%-44s %15.1fms %15.1fms %9.2fx\n", "10 000 values: cache rebuild / direct reads",
                    rebuild * 1000, directAll * 1000, rebuild / directAll);
    }
    CoUninitialize();
    return status;
}
