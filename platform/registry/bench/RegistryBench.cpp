// Registry speed: value reads and writes per second against a std::map holding the
// same data, and the latency from a change in one process to the wake of a watcher
// in another against a pipe write/read between the same two processes.
#include "platform/registry/Registry.h"

#include "platform/kernel/Sync.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

void Row(const char* what, double perSecond, double reference) {
    std::printf("%-34s %14.0f /s %14.0f /s %10.1fx slower\n", what, perSecond, reference,
                reference / perSecond);
}

} // namespace

int main() {
    const int kValues = 1000, kReads = 50000, kWrites = 2000, kWakes = 50;
    HKEY k;
    if (RegCreateKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Bench", &k))
        return 1;
    std::vector<std::wstring> names;
    std::map<std::wstring, DWORD> map;
    for (int i = 0; i < kValues; ++i) {
        names.push_back(L"Value" + std::to_wstring(i));
        DWORD v = (DWORD)i;
        RegSetValueExW(k, names.back().c_str(), 0, REG_DWORD, (const BYTE*)&v, 4);
        map[names.back()] = v;
    }
    std::printf("%-34s %17s %17s %16s\n", "operation", "registry", "std::map", "ratio");

    volatile DWORD sink = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < kReads; ++i) {
        DWORD v, cb = 4;
        RegQueryValueExW(k, names[i % kValues].c_str(), nullptr, nullptr, (LPBYTE)&v, &cb);
        sink = sink + v;
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kReads; ++i)
        sink = sink + map.find(names[i % kValues])->second;
    auto t2 = Clock::now();
    Row("RegQueryValueExW (REG_DWORD)", kReads / Seconds(t0, t1), kReads / Seconds(t1, t2));

    t0 = Clock::now();
    for (int i = 0; i < kWrites; ++i) {
        DWORD v = (DWORD)i;
        RegSetValueExW(k, names[i % kValues].c_str(), 0, REG_DWORD, (const BYTE*)&v, 4);
    }
    t1 = Clock::now();
    for (int i = 0; i < kWrites; ++i)
        map[names[i % kValues]] = (DWORD)i;
    t2 = Clock::now();
    Row("RegSetValueExW (one commit each)", kWrites / Seconds(t0, t1), kWrites / Seconds(t1, t2));

    // Change-to-wake latency: the child watches, the parent changes the value.
    int toParent[2], toChild[2];
    if (pipe(toParent) || pipe(toChild))
        return 1;
    pid_t pid = fork();
    if (pid == 0) {
        HKEY mine;
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Bench", 0, KEY_READ, &mine);
        HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        char c = 0;
        for (int i = 0; i < kWakes; ++i) {
            RegNotifyChangeKeyValue(mine, FALSE, REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE);
            (void)!write(toParent[1], &c, 1); // armed
            WaitForSingleObject(ev, INFINITE);
            (void)!write(toParent[1], &c, 1); // woken
        }
        // The reference: a plain pipe round between the same processes.
        for (int i = 0; i < kWakes; ++i) {
            (void)!read(toChild[0], &c, 1);
            (void)!write(toParent[1], &c, 1);
        }
        _exit(0);
    }
    double notify = 0, pipeRound = 0;
    char c = 0;
    for (int i = 0; i < kWakes; ++i) {
        (void)!read(toParent[0], &c, 1);
        auto a = Clock::now();
        DWORD v = (DWORD)i;
        RegSetValueExW(k, L"Wake", 0, REG_DWORD, (const BYTE*)&v, 4);
        (void)!read(toParent[0], &c, 1);
        notify += Seconds(a, Clock::now());
    }
    for (int i = 0; i < kWakes; ++i) {
        auto a = Clock::now();
        (void)!write(toChild[1], &c, 1);
        (void)!read(toParent[0], &c, 1);
        pipeRound += Seconds(a, Clock::now());
    }
    waitpid(pid, nullptr, 0);
    std::printf("%-34s %14.1f us %14.1f us %10.1fx slower\n", "set value -> other process wakes",
                notify / kWakes * 1e6, pipeRound / kWakes * 1e6, notify / pipeRound);
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Bench");
    RegCloseKey(k);
    return 0;
}
