// Registrations per second, clean and infected results: through the registrator's
// entry (arrays unpacked, object lock, processor, counters written) against the
// same work called directly on ready maps in the same run (the reference). The
// registration's jobs are handed to a queue that drops them, so only the
// registration itself is measured; the statistics go to a recording double.
#include "../mailhost/registration/tests/RegistrationDoubles.h"

#include "mailhost/registration/InfectedProcessor.h"
#include "mailhost/registration/InfectionRegistrator.h"
#include "mailhost/registration/RegistrationJobs.h"
#include "mailhost/registration/StatCounters.h"

#include "sharedtypes/SharedTypes.h"
#include "testsupport/TestMachine.h"

#include <chrono>
#include <cstdio>
#include <functional>

using namespace regtest;

namespace {

const std::wstring kProfile = L"SOFTWARE\\Norvane\\Kyrix for Exchange$Default";
typedef std::chrono::steady_clock Clock;

void DropJob(IRequest* job) {
    delete job;
}

void Reset(Doubles& d) {
    std::lock_guard<std::mutex> guard(d.stats->lock);
    d.stats->increments.clear();
}

template <class F> double Rate(long count, F&& call) {
    auto start = Clock::now();
    for (long i = 0; i < count; ++i)
        call();
    return count / std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main() {
    testsupport::TestMachine machine;
    Doubles d;
    d.settings->texts = {{L"Deleted", L"deleted"}, {L"VirusName", L"Virus:"}, {L"File", L"file"}};
    d.settings->Set(kProfile, L"Registrator\\UncurableAction", Number(1));
    d.settings->Set(kProfile, L"InfectedFile\\AttachText",
                    Text(L"%State% %ObjectType% %FileName%: %Viruses%"));
    d.settings->Set(kProfile, L"InfectedFile\\RemovedFileSuffix", Text(L".txt"));
    SetRegistrationJobQueue(&DropJob);

    PropertyMap message{{L"ProfileName", Text(kProfile.c_str())}, {L"PR_SUBJECT", Text(L"Invoice")}};
    PropertyMap infected{{L"FileName", Text(L"a.exe")}, {L"FileBody", Text(L"X5O!P%@AP[4\\PZX54(P^)7CC)7}")}};
    PropertyMap detection{{L"InfectionName", Text(L"EICAR")}, {L"InfectionType", Number(1)}};
    VirusMap viruses{{L"a.exe", detection}};
    CVariantArray v, i, m;
    ServiceUtils::MultiMap2SafeArray(viruses, v);
    ServiceUtils::Map2SafeArray(infected, i);
    ServiceUtils::Map2SafeArray(message, m);
    CComObjectRootEx<CComMultiThreadModel> object;

    auto cleanDirect = [&] {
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
        VirusMap list = viruses;
        CComVariant result;
        CInfectedProcessor().Process(rtInfected, infected, message, list, &result, counters);
        CStatWorker(kProfile, counters).Execute();
    };
    auto infectedEntry = [&] {
        SAFEARRAY* updated = nullptr;
        if (SUCCEEDED(RegisterInfectionLocked(object, rtInfected, v.GetArray(), i.GetArray(), m.GetArray(),
                                              &updated)) &&
            updated)
            SafeArrayDestroy(updated);
    };

    Rate(200, infectedEntry); // warm the caches
    Reset(d);
    std::printf("%-10s %8s %14s %14s %8s\n", "result", "calls", "direct/s", "registrator/s", "ratio");
    struct Row {
        const char* name;
        std::function<void()> direct, entry;
    } rows[] = {{"clean", cleanDirect, cleanEntry}, {"infected", infectedDirect, infectedEntry}};
    for (const Row& row : rows) {
        for (long calls : {2000L, 10000L}) {
            double direct = Rate(calls, row.direct);
            Reset(d);
            double entry = Rate(calls, row.entry);
            size_t written;
            {
                std::lock_guard<std::mutex> guard(d.stats->lock);
                written = d.stats->increments.size();
            }
            Reset(d);
            std::printf("%-10s %8ld %14.0f %14.0f %8.2f\n", row.name, calls, direct, entry, entry / direct);
            if (written != size_t(calls) * (row.name[0] == 'c' ? 2 : 3)) {
                std::printf("counter mismatch: %zu written\n", written);
                return 1;
            }
        }
    }
    SetRegistrationJobQueue(nullptr);
    return 0;
}
