// Registrations per second, clean and infected results: through the registrator's
// entry (arrays unpacked, object lock, processor, counters written) against the
// same work called directly on ready maps in the same run (the reference). The
// registration's jobs are handed to a queue that drops them, so only the
// registration itself is measured; the statistics go to a recording double.
// Then the same calls go to the registrator inside a running MailHost, obtained
// from this other process by its component id: the service runs in this run's
// machine with the stand-in engine, and its statistics store and notifier are the
// doubles of RegistrationServiceDoubles.so, kept quiet (its jobs do run there).
//
// Arguments (for profiling one road): "--remote-calls N" sets the calls per caller
// across processes (default 2000).
#include "../mailhost/registration/tests/RegistrationDoubles.h"
#include "../mailhost/registration/tests/RegistrationServiceDoubles.h"

#include "mailhost/registration/InfectedProcessor.h"
#include "mailhost/registration/InfectionRegistrator.h"
#include "mailhost/registration/RegistrationJobs.h"
#include "mailhost/registration/StatCounters.h"

#include "Common/HRX.h"
#include "Common/Helpers/ComponentLookup.h"
#include "mailhost/KRXExchService.h"
#include "platform/base/Machine.h"
#include "platform/registry/Registry.h"
#include "platform/service/Service.h"
#include "scanbridge/engineclient/base_client.h"
#include "sharedtypes/SharedTypes.h"
#include "testsupport/InstallMachine.h"
#include "testsupport/TestMachine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

// Runs two scenarios, a clean and an infected registration, along several roads and prints their
// rates side by side. The first part of main works in process on doubles that live only in their
// own block and stores one Result per scenario and call count. The second part starts a MailHost
// through RunningMailHost and fills the remote columns of those same rows. The packed arrays v, i
// and m are built once and serve both parts. A MailHost that doesn't start only costs the remote
// columns, while a wrong counter total, an unreplaced attachment or a failed remote registration
// ends the run with 1.
extern char** environ;

using namespace regtest;

namespace {

// Sent as ProfileName in each message and used as the key of the settings double. The running
// MailHost gets its values in the registry instead, under Profiles\Default.
const std::wstring kProfile = L"SOFTWARE\\Norvane\\Kyrix for Exchange$Default";
typedef std::chrono::steady_clock Clock;

// Dropping a job includes deleting it, otherwise thousands of timed calls would pile jobs up in
// memory.
void DropJob(IRequest* job) {
    delete job;
}

// Empties the recording between timed runs, so that a count taken afterwards covers one run only.
void Reset(Doubles& d) {
    std::lock_guard<std::mutex> guard(d.stats->lock);
    d.stats->increments.clear();
}

// Times the whole loop and not each call, which keeps the clock's own cost out of the rate: 2000
// calls in 0.5 s give 4000. The result of a call is ignored, so failures have to be noticed by the
// callable or checked after the run.
template <class F> double Rate(long count, F&& call) {
    auto start = Clock::now();
    for (long i = 0; i < count; ++i)
        call();
    return count / std::chrono::duration<double>(Clock::now() - start).count();
}

// Creates the key when it is absent and opens it otherwise, so callers needn't prepare the path.
void SetString(const std::wstring& path, const wchar_t* name, const std::wstring& value) {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    // REG_SZ data is stored with its terminator, so the size passed must include it: L"1" is
    // written as two characters.
    std::wstring data = value + L'\0';
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.data()),
                   DWORD(data.size() * sizeof(wchar_t)));
    RegCloseKey(key);
}

void SetDword(const std::wstring& path, const wchar_t* name, DWORD value) {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

// The id names the key and the three values describe the component, so a lookup that knows only
// the id can reach the class of the double.
void AddComponent(const std::wstring& id, const std::wstring& iid, const std::wstring& clsid) {
    std::wstring path = L"SOFTWARE\\Norvane\\Strata Suite\\Components\\" + id;
    SetString(path, L"IID", iid);
    SetDword(path, L"Singleton", 1);
    SetString(path, L"CLSID", clsid);
}

// Puts the test programs' folder in front of PATH for this one command, so that bare names such as
// regsvr and sc are looked for there first. Callers take 0 as success and anything else as
// failure, with the command's output in out.
int Run(const std::string& command, std::string* out) {
    return testsupport::RunCommand("PATH=" + testsupport::BinDir() + ":$PATH " + command, out);
}

// MailHost as a service of this run's machine, with the engine it asks at start.
class RunningMailHost {
public:
    // The order matters: the doubles and settings are in place before the service starts, and the
    // engine answers before MailHost asks for it. Each member is set as soon as its part is
    // running, so after a return of false the destructor ends just what was started. The reason
    // for a failure is left in why.
    bool Start(std::string* why) {
        if (!testsupport::InstallMachine(why))
            return false;
        if (Run("regsvr " + testsupport::BinPath("RegistrationServiceDoubles.so"), why) != 0)
            return false;
        // The temporary stream creates an empty file and closes it at the end of the statement;
        // the file's presence is what counts, not its content.
        std::ofstream(platform::EnsureMachineFolder(regservice::kFolder) + "/" + regservice::kQuietMarker);
        AddComponent(CID_STATS_STORE, regservice::kIidStatsStore, regservice::kStatsClsid);
        AddComponent(regservice::kNotifierId, regservice::kIidMailNotifier, regservice::kNotifierClsid);
        SetString(L"SOFTWARE\\Norvane\\Strata Suite\\Notificators\\Default", L"1", regservice::kNotifierId);
        const std::wstring profile = L"SOFTWARE\\Norvane\\Kyrix for Exchange\\Profiles\\Default";
        // The same action and attachment text as the in-process settings double gets, but in the
        // registry, because the service is another process and can't see that double.
        SetDword(profile + L"\\Registrator", L"UncurableAction", 1);
        SetString(profile + L"\\InfectedFile", L"AttachText", L"%State% %ObjectType% %FileName%: %Viruses%");
        if (platform::service::EnsureServiceManager() != 0) {
            *why = "no service manager";
            return false;
        }
        m_manager = true;
        std::string program = testsupport::BinPath("kvengine");
        // The argument list must end with a null pointer. The cast is needed only because the
        // parameter type asks for plain char pointers.
        char* argv[] = {program.data(), const_cast<char*>("-console"), nullptr};
        if (posix_spawn(&m_engine, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
            *why = "kvengine did not start";
            // After a failed spawn the content of the pid variable is unspecified, so it is set
            // back to the value that the destructor skips.
            m_engine = -1;
            return false;
        }
        // On a failure here the engine process may still be running; m_engine keeps its pid, so
        // the destructor ends it.
        kyrix::base_client_t client(nullptr, 20000);
        if (!client.is_engine_ready()) {
            *why = "kvengine is not ready";
            return false;
        }
        if (Run(testsupport::BinPath("MailHost") + " -Service", why) != 0)
            return false;
        // Set before the wait below, so a service that was started but never became ready is
        // stopped as well.
        m_service = true;
        return Run(testsupport::BinPath("mailhost_testpeer") + " start-and-wait", why) == 0;
    }
    // Takes things down in the reverse order of Start: the service first, then the engine it uses,
    // then the service manager that the sc commands need.
    ~RunningMailHost() {
        std::string out;
        if (m_service) {
            Run("sc stop \"Kyrix Strata Suite\"", &out);
            // Stopping is only requested by the command before; waiting for STOPPED keeps the
            // engine alive until the service is done with it.
            Run("sc wait \"Kyrix Strata Suite\" STOPPED 60000", &out);
        }
        // The test also keeps -1 away from kill, where it would mean every process this user may
        // signal.
        if (m_engine > 0) {
            ::kill(m_engine, SIGTERM);
            // Waiting collects the ended child, so it doesn't remain as a zombie, and makes sure
            // it is gone before the manager is stopped.
            int status = 0;
            ::waitpid(m_engine, &status, 0);
        }
        if (m_manager)
            platform::service::StopServiceManager();
    }

private:
    bool m_manager = false, m_service = false;
    pid_t m_engine = -1;
};

// One printed row; all four numbers are calls per second. The remote ones stay 0 until the
// MailHost part fills them and are printed only if that part finished.
struct Result {
    // The first letter also selects the registration: 'c' means clean, anything else infected. A
    // new row name has to respect that.
    const char* name;
    long calls;
    double direct, entry, remote, remote8;
};

} // namespace

int main(int argc, char** argv) {
    // Run by hand, the programs are the neighbours of this one's folder.
    std::string binDir = platform::InstallFolder();
    // Cuts the six characters of "/bench" from the end, so /out/bench becomes /out. A
    // STRATA_BIN_DIR that is already set wins, and this happens before the test machine is
    // created.
    if (!std::getenv("STRATA_BIN_DIR") && binDir.size() > 6 &&
        binDir.compare(binDir.size() - 6, 6, "/bench") == 0)
        setenv("STRATA_BIN_DIR", binDir.substr(0, binDir.size() - 6).c_str(), 1);

    testsupport::TestMachine machine;
    const long kCalls[] = {2000L, 10000L};
    long kRemoteCalls = 2000L;
    // The bound a + 1 leaves room for the option's value, so a trailing --remote-calls without a
    // number is ignored. A value that isn't a number reads as 0 and is raised to 1, which keeps
    // the later divisions meaningful.
    for (int a = 1; a + 1 < argc; ++a)
        if (std::string(argv[a]) == "--remote-calls")
            kRemoteCalls = std::max(1L, std::atol(argv[++a]));
    std::vector<Result> results;
    PropertyMap message{{L"ProfileName", Text(kProfile.c_str())}, {L"PR_SUBJECT", Text(L"Invoice")}};
    PropertyMap infected{{L"FileName", Text(L"a.exe")}, {L"FileBody", Text(L"X5O!P%@AP[4\\PZX54(P^)7CC)7}")}};
    PropertyMap detection{{L"InfectionName", Text(L"EICAR")}, {L"InfectionType", Number(1)}};
    // The key is the same file name that the infected properties carry.
    VirusMap viruses{{L"a.exe", detection}};
    // Packed once, outside the timing. The entries only borrow the raw arrays through GetArray;
    // these three objects keep owning them until main ends.
    CVariantArray v, i, m;
    ServiceUtils::MultiMap2SafeArray(viruses, v);
    ServiceUtils::Map2SafeArray(infected, i);
    ServiceUtils::Map2SafeArray(message, m);
    {
        Doubles d;
        d.settings->texts = {{L"Deleted", L"deleted"}, {L"VirusName", L"Virus:"}, {L"File", L"file"}};
        d.settings->Set(kProfile, L"Registrator\\UncurableAction", Number(1));
        d.settings->Set(kProfile, L"InfectedFile\\AttachText",
                        Text(L"%State% %ObjectType% %FileName%: %Viruses%"));
        d.settings->Set(kProfile, L"InfectedFile\\RemovedFileSuffix", Text(L".txt"));
        // From here to the end of the block the jobs of both roads go to DropJob.
        SetRegistrationJobQueue(&DropJob);

        // Supplies the lock that the entry takes. Only this thread uses it here, so the cost
        // measured is that of an uncontended lock.
        CComObjectRootEx<CComMultiThreadModel> object;

        auto cleanDirect = [&] {
            // Fresh counters for each call, so that each one writes its own increments and not a
            // growing sum.
            StatCounters counters;
            IncrementCounter(StatCounterNames::ScannedObjects, counters);
            IncrementCounter(StatCounterNames::ClearObjects, counters);
            CStatWorker(kProfile, counters).Execute();
        };
        auto cleanEntry = [&] {
            SAFEARRAY* updated = nullptr;
            RegisterInfectionLocked(object, rtClean, v.GetArray(), i.GetArray(), m.GetArray(), &updated);
        };
        auto infectedDirect = [&] {
            StatCounters counters;
            IncrementCounter(StatCounterNames::ScannedObjects, counters);
            // Process gets its own copy of the list, so one call can't change what the next one
            // sees. The copy is part of the direct rate.
            VirusMap list = viruses;
            CComVariant result;
            CInfectedProcessor().Process(rtInfected, infected, message, list, &result, counters);
            CStatWorker(kProfile, counters).Execute();
        };
        // The returned array belongs to the caller and is destroyed on each call, which makes its
        // release part of the measured rate.
        auto infectedEntry = [&] {
            SAFEARRAY* updated = nullptr;
            if (SUCCEEDED(RegisterInfectionLocked(object, rtInfected, v.GetArray(), i.GetArray(),
                                                  m.GetArray(), &updated)) &&
                updated)
                SafeArrayDestroy(updated);
        };

        Rate(200, infectedEntry); // warm the caches
        Reset(d);
        struct Row {
            const char* name;
            std::function<void()> direct, entry;
        } rows[] = {{"clean", cleanDirect, cleanEntry}, {"infected", infectedDirect, infectedEntry}};
        // Yields four rows: clean at 2000 and 10000 calls, then infected at the same two counts.
        // The direct road runs first and its increments are discarded, so the recording holds only
        // the entry's when it is counted.
        for (const Row& row : rows) {
            for (long calls : kCalls) {
                double direct = Rate(calls, row.direct);
                Reset(d);
                double entry = Rate(calls, row.entry);
                size_t written;
                {
                    std::lock_guard<std::mutex> guard(d.stats->lock);
                    written = d.stats->increments.size();
                }
                Reset(d);
                results.push_back({row.name, calls, direct, entry, 0, 0});
                // The entry's results aren't checked in the loop, so the counters prove that the
                // work was done: two increments for a clean call and three for an infected one.
                // 2000 clean calls must leave 4000, and 10000 infected ones 30000.
                if (written != size_t(calls) * (row.name[0] == 'c' ? 2 : 3)) {
                    std::printf("counter mismatch: %zu written\n", written);
                    return 1;
                }
            }
        }
        // Takes DropJob out again before the doubles are destroyed.
        SetRegistrationJobQueue(nullptr);
    }

    // The registrator of the running MailHost, from this process. The doubles above
    // are gone, so the component lookup asks the service's host.
    std::string why;
    bool remote = false;
    {
        // Declared outside the COM block, so the interface pointer is released and COM is closed
        // before the destructor stops the service.
        RunningMailHost host;
        if (!host.Start(&why)) {
            std::printf("(MailHost did not start, no cross-process column: %s)\n", why.c_str());
        } else {
            // The caller threads further down share one interface pointer and don't initialise COM
            // themselves, which works because the process has a multithreaded apartment from here
            // on.
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            {
                // The inner block makes the pointer go before CoUninitialize.
                CComPtr<IInfectionRegistrator> registrator;
                HRESULT failed = S_OK;
                try {
                    // A failed lookup arrives as an exception; its code is kept for the message,
                    // and the null pointer then decides the branch.
                    ServiceUtils::GetInterface<IInfectionRegistrator>(CID_INFECTION_REGISTRATOR, registrator);
                } catch (const HRXEx& e) {
                    failed = e.GetHr();
                }
                if (!registrator) {
                    std::printf("(no registrator from MailHost: 0x%08X)\n", unsigned(failed));
                } else {
                    // A failed call doesn't interrupt the timed loops. Its code goes into failed,
                    // which is examined once all rates are taken.
                    auto call = [&](RegistrationType rt) {
                        SAFEARRAY* updated = nullptr;
                        HRESULT hr = registrator->RegisterInfection(rt, v.GetArray(), i.GetArray(),
                                                                    m.GetArray(), &updated);
                        if (updated)
                            SafeArrayDestroy(updated);
                        if (FAILED(hr) && SUCCEEDED(failed))
                            failed = hr;
                    };
                    // The infected result must come back replaced, as in process.
                    SAFEARRAY* updated = nullptr;
                    HRESULT hr = registrator->RegisterInfection(rtInfected, v.GetArray(), i.GetArray(),
                                                                m.GetArray(), &updated);
                    // Stays empty when the call failed or returned nothing, so the search below
                    // finds no name and the check fails in those cases too.
                    PropertyMap changed;
                    if (SUCCEEDED(hr) && updated)
                        ServiceUtils::SafeArrayPtr2Map(updated, changed);
                    if (updated)
                        SafeArrayDestroy(updated);
                    auto name = changed.find(L"FileName");
                    // The order of the tests matters: the iterator is compared with the end before
                    // it is used, and the type is checked before the string is read. The
                    // attachment a.exe must come back as a.exe.txt.
                    if (FAILED(hr) || name == changed.end() || name->second.vt != VT_BSTR ||
                        std::wstring(name->second.bstrVal) != L"a.exe.txt") {
                        std::printf("MailHost's registrator did not replace the attachment: 0x%08X\n",
                                    unsigned(hr));
                        return 1;
                    }
                    for (long k = 0; k < 200; ++k) // warm the connection and the service's caches
                        call(rtInfected);
                    // Fewer calls across processes keep the run short; rates stay comparable.
                    for (Result& r : results)
                        r.remote = Rate(kRemoteCalls, [&] { call(r.name[0] == 'c' ? rtClean : rtInfected); });
                    // Eight callers at once, each on a thread of this process.
                    for (Result& r : results) {
                        const int kCallers = 8;
                        const long each = kRemoteCalls;
                        std::vector<std::thread> callers;
                        // Taken before the threads are created, so their start and end count
                        // towards the time.
                        auto start = Clock::now();
                        for (int t = 0; t < kCallers; ++t)
                            callers.emplace_back([&] {
                                for (long k = 0; k < each; ++k)
                                    call(r.name[0] == 'c' ? rtClean : rtInfected);
                            });
                        // All callers must finish before the clock is read, and before each and
                        // start, which they use by reference, go out of scope.
                        for (auto& t : callers)
                            t.join();
                        // The combined rate of all callers: with the default, 8 times 2000 calls
                        // in 4 s give 4000 per second.
                        r.remote8 =
                            kCallers * each / std::chrono::duration<double>(Clock::now() - start).count();
                    }
                    if (FAILED(failed)) {
                        std::printf("a registration in MailHost failed: 0x%08X\n", unsigned(failed));
                        return 1;
                    }
                    // Reached only when no remote call failed; otherwise the table shows dashes or
                    // isn't printed at all.
                    remote = true;
                }
            }
            CoUninitialize();
        }
    }

    std::printf("%-10s %8s %14s %14s %8s %16s %8s %18s %8s\n", "result", "calls", "direct/s", "registrator/s",
                "ratio", "MailHost (IPC)/s", "ratio", "8 callers (IPC)/s", "ratio");
    std::printf(
        "(the MailHost columns: at most %ld calls per caller from this process to the running service;\n"
        " the 8-caller ratio is against the registrator's entry in process)\n",
        kRemoteCalls);
    for (const Result& r : results) {
        // A ratio below 1 means slower than the reference: 4000 through the entry against 5000
        // direct prints 0.80.
        std::printf("%-10s %8ld %14.0f %14.0f %8.2f", r.name, r.calls, r.direct, r.entry, r.entry / r.direct);
        if (remote)
            std::printf(" %16.0f %8.3f %18.0f %8.3f\n", r.remote, r.remote / r.direct, r.remote8,
                        r.remote8 / r.entry);
        else
            std::printf(" %16s %8s %18s %8s\n", "-", "-", "-", "-");
    }
    return 0;
}
