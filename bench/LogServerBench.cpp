// Log-server road: lines per second written through Keeper from another process (this
// one, a log client as every module is) in both logging modes, against the direct
// file log of the same process (SimpleLog over PreserveFile) in the same run. Runs in
// a private machine with its own service manager.
#include "Common/COMLog.h"
#include "Common/GetLogDataSize.h"
#include "Common/LogSettings.h"
#include "Common/SimpleLog.h"

#include "platform/base/Text.h"
#include "platform/com/Com.h"
#include "platform/registry/Registry.h"
#include "platform/service/Service.h"
#include "testsupport/InstallMachine.h"
#include "testsupport/TestMachine.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Times one log line written 20000 times straight to a file, then through the Keeper service with
// LoggingMode set to Sync and to Async, and prints each rate with its ratio to the direct one.
// main stores the log folder in the registry before it creates a log object. ServerRoad stores the
// mode, registers Keeper and unregisters it after the run. LinesPerSecond serves both log classes
// and takes the file's size on disk as the proof of arrival. A rate of 0 stands for a run that
// failed.
const wchar_t* kLogging = L"SOFTWARE\\Norvane\\Strata Suite\\Logging";
// The inner quotes are part of the text: the name has spaces and goes into a shell command line.
const char* kService = "\"Kyrix Strata Suite Attendant\"";

void SetValue(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, kLogging, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
}
void SetString(const wchar_t* name, const std::wstring& text) {
    // REG_SZ data carries its terminator, so "Sync" is stored as five characters.
    std::wstring data = text + L'\0';
    SetValue(name, REG_SZ, data.data(), static_cast<DWORD>(data.size() * sizeof(wchar_t)));
}

int Run(const std::string& command) {
    return testsupport::RunCommand("PATH=" + testsupport::BinDir() + ":$PATH " + command +
                                   " >/dev/null 2>&1");
}

const std::wstring kLine =
    L"Mon Dec 21 12:00:00 2026 | Bench.cpp(42) | 1234 | a log line of ordinary length\r\n";

// SimpleLog needs no flush here; the empty overload lets the template below take either log class.
void Flush(SimpleLog&) {}
void Flush(COMLog& log) {
    log.Flush();
}

// Waits until the log's file holds the lines (the server may still be writing them).
bool WaitForLines(const std::wstring& path, int lines) {
    // Counts two bytes per character: kLine has 81 characters, so 20001 lines need 20001 * 162 =
    // 3240162 bytes. The whole file is counted, so it must not hold lines from an earlier run.
    ULONGLONG want = static_cast<ULONGLONG>(lines) * kLine.size() * 2;
    auto end = Clock::now() + std::chrono::seconds(60);
    for (;;) {
        ULONGLONG size = 0;
        if (GetLogDataSize(path.c_str(), &size) && size >= want)
            return true;
        if (Clock::now() > end)
            return false;
        // The short sleep bounds how late the last line is noticed, which matters because the wait
        // is part of the measured time.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Lines per second until every line is in the file.
template <class Log> double LinesPerSecond(Log& log, const std::wstring& path, int lines) {
    log.Write(kLine); // connects (and starts the server) outside the measurement
    Flush(log);
    if (!WaitForLines(path, 1))
        return 0;
    auto start = Clock::now();
    for (int i = 0; i < lines; ++i)
        log.Write(kLine);
    Flush(log);
    // The warm-up line is in the file too, hence one more than the number timed.
    if (!WaitForLines(path, lines + 1))
        return 0;
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return lines / seconds;
}

// The folder and name are joined as they are, so the folder must end with a separator.
double ServerRoad(const wchar_t* mode, const std::wstring& folder, const std::wstring& name, int lines) {
    SetString(L"LoggingMode", mode);
    if (Run(testsupport::BinPath("Keeper") + " -Service") != 0)
        return 0;
    double rate = 0;
    {
        // The inner scope destroys the client before the service is told to stop.
        COMLog log(name);
        rate = LinesPerSecond(log, folder + name, lines);
    }
    Run(std::string("sc stop ") + kService);
    // Waits for the stop to finish before unregistering, so the next mode starts with a new Keeper
    // process.
    Run(std::string("sc wait ") + kService + " STOPPED 60000");
    Run(testsupport::BinPath("Keeper") + " -UnregServer");
    return rate;
}

} // namespace

int main() {
    testsupport::TestMachine machine;
    if (platform::service::EnsureServiceManager() != 0 || !testsupport::InstallMachine()) {
        std::fprintf(stderr, "LogServerBench: no service manager or installation\n");
        return 1;
    }
    std::string logs = machine.path("logs/");
    std::filesystem::create_directories(logs);
    SetString(L"DebugLogsPath", platform::FromUtf8(logs));
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const int lines = 20000;
    double direct = 0;
    {
        // SimpleLog gets just a file name; DebugLogsPath, set above, supplies the folder that the
        // wait then looks in.
        SimpleLog log(L"direct.log");
        direct = LinesPerSecond(log, platform::FromUtf8(logs) + L"direct.log", lines);
    }
    std::wstring folder = platform::FromUtf8(logs);
    double sync = ServerRoad(L"Sync", folder, L"server-sync.log", lines);
    double async = ServerRoad(L"Async", folder, L"server-async.log", lines);
    CoUninitialize();
    platform::service::StopServiceManager();

    std::printf("%-44s %12s %14s %10s\n", "road", "lines", "lines/s", "ratio");
    std::printf("%-44s %12d %14.0f %10.3f\n", "direct file log, same process (reference)", lines, direct,
                1.0);
    std::printf("%-44s %12d %14.0f %10.3f\n", "through Keeper, LoggingMode Sync", lines, sync,
                direct > 0 ? sync / direct : 0);
    std::printf("%-44s %12d %14.0f %10.3f\n", "through Keeper, LoggingMode Async", lines, async,
                direct > 0 ? async / direct : 0);
    return 0;
}
