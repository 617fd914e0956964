// Cost per mail item of the restart protocol on the mail path: waiting at the open
// restart gate (open, wait, close) and holding a work marker for the item (create or
// open, release, close), against a plain reference measured in the same run: taking
// and leaving a critical section.
#include "Common/Helpers/NamedObjects.h"
#include "Common/NamedSync.h"
#include "platform/kernel/Sync.h"
#include "testsupport/TestMachine.h"

#include <chrono>
#include <cstdio>

namespace {

constexpr int kItems = 20000;

template <typename F> double NsPerItem(F step) {
    step(); // warm-up
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kItems; ++i)
        step();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
           kItems;
}

} // namespace

int main() {
    testsupport::TestMachine machine;
    HANDLE gate = KRXNamedObjects::CreateRestartGate();
    SetEvent(gate);
    // A second holder keeps the marker alive, as while other items are in flight.
    CNamedSemaphoreLock inFlight(KRXNamedObjects::kStoreItemMarker);

    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    double reference = NsPerItem([&] {
        EnterCriticalSection(&section);
        LeaveCriticalSection(&section);
    });
    double gateNs = NsPerItem([] { CNamedEventWait wait(KRXNamedObjects::kRestartGate, INFINITE); });
    double markerNs = NsPerItem([] { CNamedSemaphoreLock marker(KRXNamedObjects::kStoreItemMarker); });
    double itemNs = NsPerItem([] {
        CNamedEventWait wait(KRXNamedObjects::kRestartGate, INFINITE);
        CNamedSemaphoreLock marker(KRXNamedObjects::kStoreItemMarker);
    });
    DeleteCriticalSection(&section);
    CloseHandle(gate);

    std::printf("Restart protocol cost per mail item (%d items)\n", kItems);
    std::printf("%-34s %12s %16s\n", "road", "ns / item", "vs crit. section");
    std::printf("%-34s %12.0f %16.1f\n", "gate wait (open, wait, close)", gateNs, gateNs / reference);
    std::printf("%-34s %12.0f %16.1f\n", "marker hold (open, release, close)", markerNs,
                markerNs / reference);
    std::printf("%-34s %12.0f %16.1f\n", "both, as one item", itemNs, itemNs / reference);
    std::printf("%-34s %12.0f %16.1f\n", "critical section enter/leave", reference, 1.0);
    return 0;
}
