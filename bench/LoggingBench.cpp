// Logging road: lines per second through the module logger (one and eight logging
// threads, measured until the writer thread has written every line) against a plain
// buffered fwrite of the same line bytes (best of three runs each); the one-thread
// road again while another process appends to the same log through its own logger
// and the file is moved away half-way, as the log compressor does, after which every
// line is checked whole and in order per writer, each file starting with the module
// block; and the cost of a disabled level-3 trace against one locked read of an
// integer; and the logging thread's own CPU time per statement, building the message
// and Write, beside buffered fwrite's time per line. Runs in a private machine folder.
#include "Common/CFileLogWorkerThread.h"
#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/LogSettings.h"

#include "platform/base/Text.h"
#include "platform/file/File.h"
#include "platform/registry/Registry.h"
#include "testsupport/TestMachine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The calling thread's CPU time, so that a figure of the logging thread's own work is
// not stretched by the machine's other work.
double ThreadCpuNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e9 + now.tv_nsec;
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

// The logging thread's CPU time per statement: building the message alone, and Write
// of a message already built, while the queue's thread writes the lines.
struct StatementCost {
    double message;
    double write;
};
StatementCost StatementNanoseconds(int count) {
    StatementCost cost{};
    size_t sink = 0;
    double start = ThreadCpuNanoseconds();
    for (int i = 0; i < count; ++i) {
        LogMessage message = MakeLogMessage();
        message << "benchmark line number " << i;
        sink += message.size();
    }
    cost.message = (ThreadCpuNanoseconds() - start) / count;
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    const std::wstring built = L"benchmark line number 123456";
    logger.Queue().Start();
    start = ThreadCpuNanoseconds();
    for (int i = 0; i < count; ++i)
        logger.Write(__FILE__, __LINE__, built, nullptr);
    cost.write = (ThreadCpuNanoseconds() - start) / count;
    logger.Queue().Stop();
    return sink == 0 ? StatementCost{} : cost;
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

const wchar_t kSharedLog[] = L"shared.log";
const char kOwnLine[] = "benchmark line number ";
const char kPeerLine[] = "peer line number ";
const char kBlockStart[] = "--------------------------- Module Info ---------------------------\r\n";

// The other process: logs its own numbered lines to the shared log.
int AppendPeer(int lines) {
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    logger.Init(kSharedLog);
    for (int i = 0; i < lines; ++i)
        if (logger.IsEnabled(2))
            logger.Write(__FILE__, __LINE__, MakeLogMessage() << kPeerLine << i, nullptr);
    logger.Queue().Stop();
    return 0;
}

// Checks the files in the order they were written: each starts with the module block,
// every line has its columns and ends as a line must, and each writer's numbers run
// 0, 1, 2, ... to its count.
bool LinesWholeAndInOrder(const std::vector<std::string>& paths, int own, int peer, std::string* why) {
    int next[2] = {0, 0};
    const int counts[2] = {own, peer};
    for (const std::string& path : paths) {
        // Lines that come within the writer's short hold of the file after the move
        // still go to the moved file: a fast run may leave no live file at all.
        if (!std::filesystem::exists(path))
            continue;
        std::ifstream in(path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.compare(0, std::strlen(kBlockStart), kBlockStart) != 0) {
            *why = path + " does not start with the module block";
            return false;
        }
        size_t block = text.find(std::string(67, '-') + "\r\n", std::strlen(kBlockStart));
        if (block == std::string::npos) {
            *why = path + ": the module block has no end";
            return false;
        }
        for (size_t at = block + 69; at < text.size();) {
            size_t end = text.find("\r\n", at);
            if (end == std::string::npos) {
                *why = path + ": a line without its end";
                return false;
            }
            std::string line = text.substr(at, end - at);
            at = end + 2;
            int writer = line.find(kOwnLine) != std::string::npos ? 0 : 1;
            const char* marker = writer == 0 ? kOwnLine : kPeerLine;
            size_t found = line.find(marker);
            if (line.size() < 30 || line.compare(24, 3, " | ") != 0 || line.back() != '\0' ||
                found == std::string::npos) {
                *why = path + ": a line cut or joined: " + line.substr(0, 80);
                return false;
            }
            int number = std::atoi(line.c_str() + found + std::strlen(marker));
            if (number != next[writer]) {
                *why = path + ": line " + std::to_string(number) + " of writer " + std::to_string(writer) +
                       " where " + std::to_string(next[writer]) + " was due";
                return false;
            }
            ++next[writer];
        }
    }
    if (next[0] != counts[0] || next[1] != counts[1]) {
        *why = "lines missing: " + std::to_string(next[0]) + " of " + std::to_string(own) + ", " +
               std::to_string(next[1]) + " of " + std::to_string(peer);
        return false;
    }
    return true;
}

// One logging thread while a peer process appends to the same file, which is moved
// away half-way; lines per second until written, or 0 when a check fails.
double SharedAndMovedLinesPerSecond(const std::string& folder, int lines, int peerLines, std::string* why) {
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    logger.Init(kSharedLog);
    std::string path = folder + "/" + platform::ToUtf8(kSharedLog), moved = path + ".1";
    std::filesystem::remove(path);
    std::filesystem::remove(moved);
    char self[4096] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string count = std::to_string(peerLines);
    char* argv[] = {self, const_cast<char*>("append-peer"), const_cast<char*>(count.c_str()), nullptr};
    pid_t peer = 0;
    if (n <= 0 || posix_spawn(&peer, self, nullptr, nullptr, argv, environ) != 0) {
        *why = "the peer did not start";
        return 0;
    }
    logger.Queue().Start();
    Clock::time_point start = Clock::now();
    // The move comes once half the lines are logged and the file is there (on a busy
    // machine neither writer may have written yet).
    bool movedAway = false;
    for (int i = 0; i < lines; ++i) {
        if (i >= lines / 2 && !movedAway)
            movedAway =
                MoveFileW(platform::FromUtf8(path).c_str(), platform::FromUtf8(moved).c_str()) != FALSE;
        if (logger.IsEnabled(2))
            logger.Write(__FILE__, __LINE__, MakeLogMessage() << kOwnLine << i, nullptr);
    }
    logger.Queue().Stop();
    if (!movedAway)
        *why = "the move failed";
    double rate = lines / Seconds(start);
    int status = 0;
    waitpid(peer, &status, 0);
    if (!why->empty())
        return 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *why = "the peer failed";
        return 0;
    }
    return LinesWholeAndInOrder({moved, path}, lines, peerLines, why) ? rate : 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "append-peer") == 0)
        return AppendPeer(std::atoi(argv[2]));
    testsupport::TestMachine machine;
    std::string folder = machine.path("logs");
    std::filesystem::create_directories(folder);
    SetDword(L"DumpToLog", 2);
    SetString(L"DebugLogsPath", platform::FromUtf8(folder));
    stdex::singleton<CFileLogger>::Instance().Init(L"bench.log");

    // "one" or "eight" runs only that road (with its reference), for a profile of it.
    std::string only = argc == 2 ? argv[1] : "";
    // The best of a few runs of each road: the machine's other work only ever slows one.
    const int kLines = 200000, kRuns = 3;
    double reference = 0, one = 0, eight = 0;
    for (int run = 0; run < kRuns; ++run) {
        reference = std::max(reference, FwriteLinesPerSecond(folder + "/fwrite.log", kLines));
        if (only.empty() || only == "one")
            one = std::max(one, LoggerLinesPerSecond(1, kLines));
        if (only.empty() || only == "eight")
            eight = std::max(eight, LoggerLinesPerSecond(8, kLines));
    }
    if (!only.empty()) {
        double figure = std::max(one, eight);
        std::printf("reference %.0f l/s, logger %s %.0f l/s, ratio %.3f\n", reference, only.c_str(), figure,
                    figure / reference);
        return 0;
    }
    std::string why;
    double shared = SharedAndMovedLinesPerSecond(folder, kLines, kLines / 2, &why);
    StatementCost cost = StatementNanoseconds(kLines);
    const int kTraces = 5000000;
    double lockedRead = LockedReadNanoseconds(kTraces);
    double trace = DisabledTraceNanoseconds(kTraces);

    std::printf("%-44s %16s %12s\n", "road", "figure", "ratio");
    std::printf("%-44s %12.0f l/s %12s\n", "reference: buffered fwrite of the same lines", reference, "1.00");
    std::printf("%-44s %12.0f l/s %12.3f\n", "logger, 1 thread (until written)", one, one / reference);
    std::printf("%-44s %12.0f l/s %12.3f\n", "logger, 8 threads (until written)", eight, eight / reference);
    if (shared > 0)
        std::printf("%-44s %12.0f l/s %12.3f\n", "logger, 1 thread, peer appending, file moved", shared,
                    shared / reference);
    else
        std::printf("%-44s %16s (%s)\n", "logger, 1 thread, peer appending, file moved", "failed",
                    why.c_str());
    std::printf("%-44s %13.1f ns %12s\n", "reference: buffered fwrite, per line", 1e9 / reference, "1.00");
    std::printf("%-44s %13.1f ns %12.2f\n", "logging thread CPU: building the message", cost.message,
                cost.message * reference / 1e9);
    std::printf("%-44s %13.1f ns %12.2f\n", "logging thread CPU: Write of a built message", cost.write,
                cost.write * reference / 1e9);
    std::printf("%-44s %13.1f ns %12s\n", "reference: one locked read of an integer", lockedRead, "1.00");
    std::printf("%-44s %13.1f ns %12.2f\n", "disabled level-3 trace (enter and exit)", trace,
                trace / lockedRead);
    return 0;
}
