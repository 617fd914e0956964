// Registry speed: value reads (one thread and eight) and writes per second against a
// std::map holding the same data, and the latency from a change in one process to the
// wake of a watcher in another against a pipe round between the same two processes.
#include "platform/registry/Registry.h"

#include "platform/kernel/Sync.h"
#include "platform/registry/RegistryStore.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Takes the earlier point first and keeps the fraction of a second; the callers divide by the
// result or scale it by 1e6 to get microseconds.
double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Both figures are rates, so the ratio is reference over measured: 500000 /s against 5000000 /s
// prints 10.0x slower.
void Row(const char* what, double perSecond, double reference) {
    std::printf("%-40s %14.0f /s %14.0f /s %10.1fx slower\n", what, perSecond, reference,
                reference / perSecond);
}

// Here a larger figure is the slower one, so the ratio is turned round from Row: 30 us against 10
// us prints 3.0x slower.
void LatencyRow(const char* what, double us, double referenceUs) {
    std::printf("%-40s %14.1f us %14.1f us %10.1fx slower\n", what, us, referenceUs, us / referenceUs);
}

// Parent and child subtract each other's readings, which works because CLOCK_MONOTONIC is one
// clock for all processes of the machine. The cast keeps the multiplication in 64 bits.
int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// Time of the latest commit, overwritten by the after-commit hook. The parent reads it once the
// set call of the round has returned, so it belongs to that round.
int64_t g_committed = 0;

// Works on a copy, so the caller's samples keep their order. With an even count it takes the upper
// of the two middle samples: 1, 2, 3, 4 gives 3.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Reads every thread makes in the time threads spend; returns reads per second in total.
template <class F> double Parallel(int threads, int readsEach, F&& read) {
    // Start gate: each thread counts itself in and spins until go, so the cost of creating threads
    // stays out of the measured time.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            ++ready;
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < readsEach; ++i)
                read(t, i);
        });
    while (ready < threads)
        std::this_thread::yield();
    // Read before go is set, so no read can happen ahead of the clock.
    auto a = Clock::now();
    go = true;
    for (auto& t : pool)
        t.join();
    // The time runs until the slowest thread is joined: 8 threads of 125000 reads in 0.5 s give
    // 2000000 per second.
    return threads * (double)readsEach / Seconds(a, Clock::now());
}

} // namespace

int main(int argc, char** argv) {
    const int kValues = 1000, kReads = 1000000, kWrites = 2000, kThreads = 8;
    // --wakes N: only the change-to-wake road, N rounds (for profiling it).
    int wakes = 200;
    bool wakesOnly = false;
    // The bound i + 1 < argc makes a trailing --wakes without a number ignored. Text that is no
    // number gives 0 from atoi, which is raised to 1 so that at least one round runs.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--wakes") {
            wakes = std::max(1, std::atoi(argv[i + 1]));
            wakesOnly = true;
        }
    HKEY k;
    if (RegCreateKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Bench", &k))
        return 1;
    std::vector<std::wstring> names;
    std::map<std::wstring, DWORD> map;
    // Fills the registry key and the map with the same names and numbers, so both sides of each
    // comparison look up the same data.
    for (int i = 0; i < kValues; ++i) {
        names.push_back(L"Value" + std::to_wstring(i));
        DWORD v = (DWORD)i;
        RegSetValueExW(k, names.back().c_str(), 0, REG_DWORD, (const BYTE*)&v, 4);
        map[names.back()] = v;
    }
    std::printf("%-40s %17s %17s %16s\n", "operation", "registry", "reference", "ratio");

    // Volatile, so the compiler can't drop lookups whose results nothing else uses.
    volatile DWORD sink = 0;
    if (!wakesOnly) {
        auto query = [&](int i) {
            // cb is both input and output of the query, so it is set to the buffer size again for
            // each call.
            DWORD v, cb = 4;
            RegQueryValueExW(k, names[i % kValues].c_str(), nullptr, nullptr, (LPBYTE)&v, &cb);
            sink = sink + v;
        };
        // First read of each value after a change elsewhere: from the database.
        auto t0 = Clock::now();
        for (int i = 0; i < kValues; ++i)
            query(i);
        auto t1 = Clock::now();
        for (int i = 0; i < kValues; ++i)
            sink = sink + map.find(names[i % kValues])->second;
        auto t2 = Clock::now();
        Row("RegQueryValueExW, first read of each", kValues / Seconds(t0, t1), kValues / Seconds(t1, t2));

        t0 = Clock::now();
        for (int i = 0; i < kReads; ++i)
            query(i);
        t1 = Clock::now();
        for (int i = 0; i < kReads; ++i)
            sink = sink + map.find(names[i % kValues])->second;
        t2 = Clock::now();
        Row("RegQueryValueExW (REG_DWORD)", kReads / Seconds(t0, t1), kReads / Seconds(t1, t2));

        // The threads share the single-thread total: 1000000 / 8 = 125000 reads each.
        const int kEach = kReads / kThreads;
        // The factor 37 starts each thread at a different name (thread 7 at Value259), so they
        // don't walk the values in step.
        double regParallel = Parallel(kThreads, kEach, [&](int t, int i) { query(t * 37 + i); });
        double mapParallel = Parallel(kThreads, kEach, [&](int t, int i) {
            sink = sink + map.find(names[(t * 37 + i) % kValues])->second;
        });
        Row("RegQueryValueExW, 8 threads in total", regParallel, mapParallel);

        t0 = Clock::now();
        // 2000 writes over 1000 names change each value twice; Value0 ends as 1000.
        for (int i = 0; i < kWrites; ++i) {
            DWORD v = (DWORD)i;
            RegSetValueExW(k, names[i % kValues].c_str(), 0, REG_DWORD, (const BYTE*)&v, 4);
        }
        t1 = Clock::now();
        for (int i = 0; i < kWrites; ++i)
            map[names[i % kValues]] = (DWORD)i;
        t2 = Clock::now();
        Row("RegSetValueExW (one commit each)", kWrites / Seconds(t0, t1), kWrites / Seconds(t1, t2));
    }

    // Change-to-wake latency: the child watches, the parent changes the value. The
    // child answers each wake with the time it woke (the clock is the machine's), which
    // may come before the set call returns; the references are a plain pipe between the
    // same processes, one way and there and back.
    int toParent[2], toChild[2];
    // The pipes must exist before the fork, so that both processes hold their ends.
    if (pipe(toParent) || pipe(toChild))
        return 1;
    pid_t pid = fork();
    if (pid == 0) {
        HKEY mine;
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Bench", 0, KEY_READ, &mine);
        // Auto-reset and initially unsignalled: each wait that succeeds clears it for the next
        // round.
        HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        char c = 0;
        for (int i = 0; i < wakes; ++i) {
            // A registration serves one change, so each round arms again. It must come before the
            // armed byte: a change made by the parent before the registration would leave the
            // child waiting forever.
            RegNotifyChangeKeyValue(mine, FALSE, REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE);
            (void)!write(toParent[1], &c, 1); // armed
            WaitForSingleObject(ev, INFINITE);
            int64_t woke = NowNs();
            (void)!write(toParent[1], &woke, sizeof woke);
        }
        // Second phase, the pipe reference: the value received only wakes the child, which answers
        // with its own time of waking.
        for (int i = 0; i < wakes; ++i) {
            int64_t sent = 0;
            (void)!read(toChild[0], &sent, sizeof sent);
            int64_t got = NowNs();
            (void)!write(toParent[1], &got, sizeof got);
        }
        // Leaves without flushing stdio: result rows still buffered at the fork would otherwise be
        // printed by both processes.
        _exit(0);
    }
    // Installed after the fork, so only the parent records commit times. The hook is a plain
    // function pointer, hence a lambda without captures and a global.
    platform::registry::Store::SetAfterCommitHook([] { g_committed = NowNs(); });
    std::vector<double> notify, setToWake, setCall, commitToWake, pipeRound, pipeOneWay;
    char c = 0;
    // Each round reads one armed byte, then one 8-byte time, in exactly the order the child writes
    // them; a change on either side must keep the two in step.
    for (int i = 0; i < wakes; ++i) {
        (void)!read(toParent[0], &c, 1);
        auto a = Clock::now();
        int64_t started = NowNs();
        DWORD v = (DWORD)i;
        RegSetValueExW(k, L"Wake", 0, REG_DWORD, (const BYTE*)&v, 4);
        // Taken before the blocking read, so setCall covers the call alone while notify also
        // includes the wait for the child's answer.
        auto b = Clock::now();
        int64_t woke = 0;
        (void)!read(toParent[0], &woke, sizeof woke);
        notify.push_back(Seconds(a, Clock::now()) * 1e6);
        // Nanoseconds to microseconds: a difference of 2500 gives 2.5.
        setToWake.push_back((woke - started) / 1e3);
        setCall.push_back(Seconds(a, b) * 1e6);
        commitToWake.push_back((woke - g_committed) / 1e3);
    }
    platform::registry::Store::SetAfterCommitHook(nullptr);
    for (int i = 0; i < wakes; ++i) {
        auto a = Clock::now();
        int64_t sent = NowNs(), got = 0;
        (void)!write(toChild[1], &sent, sizeof sent);
        (void)!read(toParent[0], &got, sizeof got);
        pipeRound.push_back(Seconds(a, Clock::now()) * 1e6);
        pipeOneWay.push_back((got - sent) / 1e3);
    }
    waitpid(pid, nullptr, 0);
    double roundUs = Median(pipeRound), oneWayUs = Median(pipeOneWay);
    LatencyRow("set value -> other process wakes", Median(setToWake), roundUs);
    LatencyRow("  and this process hears of it", Median(notify), roundUs);
    LatencyRow("  of which the RegSetValueExW call", Median(setCall), roundUs);
    LatencyRow("commit -> watcher's thread wakes", Median(commitToWake), roundUs);
    // The same median as the row above, now against the one-way pipe time, since commit to wake is
    // also a single crossing between processes.
    LatencyRow("  against a pipe one way", Median(commitToWake), oneWayUs);
    std::printf("(medians of %d rounds; reference: a pipe round trip between the same processes, %.1f us one "
                "way)\n",
                wakes, oneWayUs);
    // Removes the key with all values set here, Wake included, so the next run starts from an
    // empty key.
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Bench");
    RegCloseKey(k);
    return 0;
}
