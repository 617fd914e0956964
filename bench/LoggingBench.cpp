// Logging road: lines per second through the module logger (one and eight logging
// threads, measured until the writer thread has written every line) against a plain
// buffered fwrite of the same line bytes (best of three runs each), and the cost of a disabled level-3 trace
// against one locked read of an integer. Runs in a private machine folder.
#include "Common/CFileLogWorkerThread.h"
#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/LogSettings.h"

#include "platform/base/Text.h"
#include "platform/registry/Registry.h"
#include "testsupport/TestMachine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void SetDword(const wchar_t* name, DWORD value) {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, kLoggingKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                    nullptr);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

void SetString(const wchar_t* name, const std::wstring& value) {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, kLoggingKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                    nullptr);
    std::wstring data = value + L'\0';
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.data()),
                   static_cast<DWORD>(data.size() * sizeof(WCHAR)));
    RegCloseKey(key);
}

double LoggerLinesPerSecond(int threads, int lines) {
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    logger.Queue().Start();
    Clock::time_point start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&logger, t, threads, lines] {
            for (int i = t; i < lines; i += threads)
                if (logger.IsEnabled(2))
                    logger.Write(__FILE__, __LINE__, MakeLogMessage() << "benchmark line number " << i,
                                 nullptr);
        });
    for (std::thread& worker : workers)
        worker.join();
    logger.Queue().Stop(); // returns when every queued line is written
    return lines / Seconds(start);
}

double FwriteLinesPerSecond(const std::string& path, int lines) {
    std::vector<std::string> texts;
    texts.reserve(lines);
    for (int i = 0; i < lines; ++i) {
        std::wstring message = MakeLogMessage() << "benchmark line number " << i;
        texts.push_back(
            CFileLogWorkerThread(L"unused", __FILE__, __LINE__, ToUtf8(message), "1234").FormatLine());
    }
    Clock::time_point start = Clock::now();
    FILE* file = std::fopen(path.c_str(), "ab");
    for (const std::string& text : texts)
        std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    return lines / Seconds(start);
}

double DisabledTraceNanoseconds(int count) {
    Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) {
        CFunctionTracer tracer("CBench::Method", __FILE__, __LINE__);
    }
    return Seconds(start) * 1e9 / count;
}

double LockedReadNanoseconds(int count) {
    std::mutex lock;
    volatile int value = 2;
    int sink = 0;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) {
        std::lock_guard<std::mutex> guard(lock);
        sink += value;
    }
    double result = Seconds(start) * 1e9 / count;
    return sink == -1 ? 0 : result;
}

} // namespace

int main() {
    testsupport::TestMachine machine;
    std::string folder = machine.path("logs");
    std::filesystem::create_directories(folder);
    SetDword(L"DumpToLog", 2);
    SetString(L"DebugLogsPath", platform::FromUtf8(folder));
    stdex::singleton<CFileLogger>::Instance().Init(L"bench.log");

    // The best of a few runs of each road: the machine's other work only ever slows one.
    const int kLines = 200000, kRuns = 3;
    double reference = 0, one = 0, eight = 0;
    for (int run = 0; run < kRuns; ++run) {
        reference = std::max(reference, FwriteLinesPerSecond(folder + "/fwrite.log", kLines));
        one = std::max(one, LoggerLinesPerSecond(1, kLines));
        eight = std::max(eight, LoggerLinesPerSecond(8, kLines));
    }
    const int kTraces = 5000000;
    double lockedRead = LockedReadNanoseconds(kTraces);
    double trace = DisabledTraceNanoseconds(kTraces);

    std::printf("%-44s %16s %12s\n", "road", "figure", "ratio");
    std::printf("%-44s %12.0f l/s %12s\n", "reference: buffered fwrite of the same lines", reference, "1.00");
    std::printf("%-44s %12.0f l/s %12.3f\n", "logger, 1 thread (until written)", one, one / reference);
    std::printf("%-44s %12.0f l/s %12.3f\n", "logger, 8 threads (until written)", eight, eight / reference);
    std::printf("%-44s %13.1f ns %12s\n", "reference: one locked read of an integer", lockedRead, "1.00");
    std::printf("%-44s %13.1f ns %12.2f\n", "disabled level-3 trace (enter and exit)", trace,
                trace / lockedRead);
    return 0;
}
