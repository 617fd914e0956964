// Event-log alert road: events per second through the alerter component (its object
// lock, the copy of the caller's strings, one report) from one thread and from eight
// threads on one object, against ReportEventW called directly with the same strings.
// Runs in a private machine folder.
#include "alerts/SysDiary/KRXELAlerter.h"
#include "platform/eventlog/EventLog.h"
#include "testsupport/TestMachine.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

STRATA_EXE_MODULE(_AtlModule)

namespace {

using Clock = std::chrono::steady_clock;

const wchar_t* const kTexts[] = {L"CVirusScanWorker::Execute\r\nScan: 0x80004005 - Unspecified error"};

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double DirectPerSecond(int events) {
    HANDLE source = RegisterEventSourceW(nullptr, SYSDIARY_EVENT_SOURCE);
    // One string, matching the count of 1 passed to ReportEventW; the alerter gets the same single
    // text in its array.
    LPCWSTR strings[] = {kTexts[0]};
    Clock::time_point start = Clock::now();
    for (int i = 0; i < events; ++i)
        ReportEventW(source, EVENTLOG_ERROR_TYPE, 2, 1002, nullptr, 1, 0, strings, nullptr);
    double seconds = Seconds(start);
    DeregisterEventSource(source);
    return events / seconds;
}

// The events are shared out among the threads, so the total stays the same for any thread count
// and the rates can be compared.
double AlerterPerSecond(IKRXELAlerter* alerter, int threads, int events) {
    Clock::time_point start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([alerter, t, threads, events] {
            // Each thread builds an array of its own, which leaves the alerter object as the one
            // thing they share.
            SAFEARRAY* strings = SafeArrayCreateVector(VT_BSTR, 0, 1);
            LONG index = 0;
            BSTR text = SysAllocString(kTexts[0]);
            // SafeArrayPutElement stores a copy of the string, so the original is freed at once.
            SafeArrayPutElement(strings, &index, text);
            SysFreeString(text);
            // Thread t sends events t, t + threads and so on: with 8 threads and 20000 events that
            // is 2500 each.
            for (int i = t; i < events; i += threads)
                alerter->Alert(elError, 2, 1002, strings);
            SafeArrayDestroy(strings);
        });
    for (auto& w : workers)
        w.join();
    // The time includes starting the threads and building their arrays, which is small against
    // 20000 events.
    return events / Seconds(start);
}

} // namespace

int main() {
    testsupport::TestMachine machine;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CComObject<CKRXELAlerter>* object = nullptr;
    if (FAILED(CComObject<CKRXELAlerter>::CreateInstance(&object)))
        return 1;
    // CreateInstance hands out an object with a count of zero. This reference keeps it alive
    // through Initialize and both runs, until the Release before CoUninitialize.
    object->AddRef();
    if (FAILED(object->Initialize(nullptr)))
        return 1;
    const int kEvents = 20000;
    double reference = DirectPerSecond(kEvents);
    double one = AlerterPerSecond(object, 1, kEvents);
    double eight = AlerterPerSecond(object, 8, kEvents);
    object->Release();
    CoUninitialize();

    std::printf("%-44s %16s %12s\n", "road", "figure", "ratio");
    std::printf("%-44s %12.0f e/s %12s\n", "reference: ReportEventW, same strings", reference, "1.00");
    std::printf("%-44s %12.0f e/s %12.3f\n", "alerter Alert, 1 thread", one, one / reference);
    std::printf("%-44s %12.0f e/s %12.3f\n", "alerter Alert, 8 threads on one object", eight,
                eight / reference);
    return 0;
}
