// Component lookups and pool jobs of the main service, each against a plain
// reference measured in the same run:
//   - lookups inside MailHost (ServiceUtils::GetInterface through the host) against a
//     plain virtual call on the component;
//   - lookups from another process (through KREHost of a running MailHost service)
//     against the same in-process lookup;
//   - jobs through CThreadPoolEx (queued the way every caller does) against a plain
//     pool of four threads over a locked queue.
#include "bench/BuiltPrograms.h"
#include "mailhost/HostImpl.h"
#include "mailhost/ThreadPoolEx.h"

#include "Common/HRX.h"
#include "Common/Singleton.h"
#include "Common/Helpers/ComponentLookup.h"

#include "platform/base/Machine.h"
#include "platform/com/Com.h"
#include "platform/registry/Registry.h"
#include "platform/service/Service.h"
#include "standins/engine/tests/EngineProcess.h"
#include "testsupport/InstallMachine.h"
#include "testsupport/TestMachine.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

// Prints a table of three rates, each beside a reference. main registers a component, times
// lookups of it in this process, then starts the MailHost service and lets a peer program do
// lookups against it, and last sends the same counting job through CThreadPoolEx and PlainPool.
// The in-process lookup rate is used twice, as the result of the first row and the reference of
// the second. Order matters: the registry entries must exist before the first lookup, and the
// engine is started before the service.
STRATA_EXE_MODULE(_AtlModule)

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Names the component's registry key and is also the identifier passed to GetInterface, so both
// must use this same text.
const wchar_t* kShared = L"{5D8E1C2B-0A3F-4B6C-8D9E-7F1A2B3C4D5E}";

void SetValue(const std::wstring& path, const wchar_t* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
}
void SetText(const std::wstring& path, const wchar_t* name, const std::wstring& value) {
    // The size is in bytes and includes the terminator that c_str() provides.
    SetValue(path, name, REG_SZ, value.c_str(), DWORD((value.size() + 1) * sizeof(wchar_t)));
}

// Holds the counter by reference, so the counter must outlive the jobs. The atomic increment lets
// several pool threads finish jobs at once without losing a count.
struct CountJob : IRequest {
    explicit CountJob(std::atomic<long>& n) : done(n) {}
    void Execute() override { ++done; }
    std::atomic<long>& done;
};

// The reference pool: four threads over a locked FIFO.
class PlainPool {
public:
    // The threads start in the constructor body, when the members they use, stop included, are
    // already initialized. They capture this, so the pool must stay at one address.
    PlainPool() {
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([this] {
                for (;;) {
                    std::function<void()> job;
                    {
                        std::unique_lock<std::mutex> l(lock);
                        ready.wait(l, [this] { return stop || !jobs.empty(); });
                        // The wait ends on stop or on a job, so an empty queue here means stop was
                        // set. A worker leaves only then, and jobs queued before destruction are
                        // still run.
                        if (jobs.empty())
                            return;
                        job = std::move(jobs.front());
                        jobs.pop_front();
                    }
                    // Runs outside the lock, so the other workers can take jobs and callers can
                    // post meanwhile.
                    job();
                }
            });
    }
    ~PlainPool() {
        {
            // Setting stop under the lock keeps a worker from missing it between testing the
            // condition and going to sleep.
            std::lock_guard<std::mutex> l(lock);
            stop = true;
        }
        ready.notify_all();
        for (auto& t : threads)
            t.join();
    }
    void Post(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> l(lock);
            jobs.push_back(std::move(job));
        }
        ready.notify_one();
    }

private:
    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::function<void()>> jobs;
    std::vector<std::thread> threads;
    bool stop = false;
};

// The last column is the rate divided by its reference: 500/s against 1000/s prints 0.5000, so
// below 1 means slower than the reference.
void Row(const char* road, double perSecond, const char* reference, double referencePerSecond) {
    std::printf("| %-34s | %12.0f/s | %-30s | %12.0f/s | %8.4f |\n", road, perSecond, reference,
                referencePerSecond, perSecond / referencePerSecond);
}

} // namespace

int main() {
    bench::UseBuiltPrograms();
    testsupport::TestMachine machine;
    std::string out;
    // The || skips the second registration when the installation fails, and out then holds the
    // text of the step that failed.
    if (!testsupport::InstallMachine(&out) ||
        testsupport::RunCommand(
            testsupport::BinPath("regsvr") + " " + testsupport::BinPath("MailHostDoubles.so"), &out) != 0) {
        std::fprintf(stderr, "installation failed: %s\n", out.c_str());
        return 1;
    }
    std::wstring component = std::wstring(L"SOFTWARE\\Norvane\\Strata Suite\\Components\\") + kShared;
    SetText(component, L"IID", L"{AA9687E9-D76A-4E23-ADA4-203AB59D63F6}");
    DWORD one = 1;
    SetValue(component, L"Singleton", REG_DWORD, &one, sizeof one);
    SetText(component, L"CLSID", L"{3A1F5B62-7C4D-4E8A-9B1F-2D6E8A4C7B01}");
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);

    std::printf("| %-34s | %14s | %-30s | %14s | %8s |\n", "road", "rate", "reference", "reference rate",
                "ratio");
    std::printf("|%s|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(16, '-').c_str(),
                std::string(32, '-').c_str(), std::string(16, '-').c_str(), std::string(10, '-').c_str());

    // Inside MailHost: the lookup against a plain call on the component it returns.
    const int lookups = 20000;
    CComPtr<IKRXEInitialize> component0;
    // This first lookup is left out of the timing, so the cost of creating the component is not
    // counted. It also supplies the object for the plain calls below.
    ServiceUtils::GetInterface<IKRXEInitialize>(kShared, component0);
    auto start = Clock::now();
    for (int i = 0; i < lookups; ++i) {
        // The pointer is released at the end of each pass, so the figure covers a lookup and its
        // release.
        CComPtr<IKRXEInitialize> c;
        ServiceUtils::GetInterface<IKRXEInitialize>(kShared, c);
    }
    double inProcess = lookups / Seconds(start);
    const int calls = 2000000;
    start = Clock::now();
    for (int i = 0; i < calls; ++i) {
        // Each AddRef is paired with a Release, which leaves the reference count as it was.
        component0->AddRef();
        component0->Release();
    }
    // Each pass makes two calls, so 2000000 passes count as 4000000.
    double plainCalls = 2.0 * calls / Seconds(start);
    Row("lookup inside MailHost", inProcess, "plain virtual call", plainCalls);

    // From another process, through a running MailHost. Its start sequence asks the
    // engine once, so the engine runs first.
    platform::service::EnsureServiceManager();
    enginetest::EngineProcess engine;
    std::string why;
    if (!engine.Start(&why))
        std::printf("(the engine did not start: %s)\n", why.c_str());
    std::string path = "PATH=" + testsupport::BinDir() + ":$PATH ";
    if (testsupport::RunCommand(path + "MailHost -Service", &out) == 0 &&
        testsupport::RunCommand(path + "mailhost_testpeer start-and-wait", &out) == 0) {
        std::string peer = path + "mailhost_testpeer lookup {7E6B2FF8-E0E5-497c-88B2-85EABE54DC91} ";
        start = Clock::now();
        // A run with one lookup measures what the peer costs apart from the lookups themselves:
        // starting the process, connecting and the first lookup.
        testsupport::RunCommand(peer + "1", &out);
        double single = Seconds(start);
        const int remote = 500;
        start = Clock::now();
        int rc = testsupport::RunCommand(peer + std::to_string(remote + 1), &out);
        // Taking the single run away leaves the extra lookups. If one lookup takes 0.2 s and 501
        // take 0.7 s, then 500 lookups took 0.5 s, which is 1000/s.
        double many = Seconds(start) - single;
        // Timing noise can make the difference zero or negative, which would give a meaningless
        // rate, so that case is reported as not available.
        if (rc == 0 && many > 0)
            Row("lookup from another process", remote / many, "lookup inside MailHost", inProcess);
        else
            std::printf("| %-34s | %s\n", "lookup from another process", "not available in this build");
        testsupport::RunCommand(
            path + "sc stop \"Kyrix Strata Suite\" && sc wait \"Kyrix Strata Suite\" STOPPED 60000", &out);
    } else {
        std::printf("| %-34s | %s: %s\n", "lookup from another process", "service did not start",
                    out.c_str());
    }
    // The engine and the service manager are stopped before the pool runs, so they take no
    // processor time from them.
    engine.Stop();
    platform::service::StopServiceManager();

    // Jobs through the pool against the plain pool.
    const long jobs = 200000;
    {
        CThreadPoolEx pool;
        pool.Start();
        std::atomic<long> done{0};
        start = Clock::now();
        for (long i = 0; i < jobs; ++i)
            pool.Enqueue(new CountJob(done), pool.IsBusy());
        // Queuing is not the end of the work: the clock runs until the last job has counted
        // itself. Yielding gives the processor to the pool's threads while this one waits.
        while (done < jobs)
            std::this_thread::yield();
        double poolRate = jobs / Seconds(start);
        pool.Shutdown();
        // Declared outside the pool's scope because the jobs refer to it until the workers are
        // joined.
        std::atomic<long> plainDone{0};
        {
            PlainPool plain;
            start = Clock::now();
            for (long i = 0; i < jobs; ++i)
                plain.Post([&] { ++plainDone; });
            while (plainDone < jobs)
                std::this_thread::yield();
        }
        double plainRate = jobs / Seconds(start);
        Row("jobs through CThreadPoolEx", poolRate, "plain pool of four threads", plainRate);
    }
    stdex::singleton<CHostImpl>::Instance().ShutdownAll();
    return 0;
}
