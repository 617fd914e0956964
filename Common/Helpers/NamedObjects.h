// The named kernel objects by which the watchdog in the log server, the main service
// and the mail modules keep in step while the main service restarts: four events the
// watchdog creates, and four work-in-flight markers (semaphores) that jobs hold while
// they run (see Common/NamedSync.h for the owners and waiters).
//
// The restart protocol: jobs of the store and SMTP modules wait at the restart gate,
// then hold their marker for the job; a stopping main service signals the stop event
// and, when that worked, waits for the continue event; the watchdog then closes the
// gate, waits for the markers (limits below, in this order) and pulses continue; a
// started main service signals the start event and the watchdog opens the gate again.
// None of the names carries a namespace prefix.
#pragma once

#include "platform/base/WinTypes.h"

namespace KRXNamedObjects {

// Manual reset; created by the watchdog not signalled and set at once (open).
inline constexpr wchar_t kRestartGate[] = L"KRXWatchDogRestartEvent";
// Manual reset, created not signalled; pulsed by the watchdog at the end of a stop.
inline constexpr wchar_t kContinueEvent[] = L"KRXContinueEvent";
// Automatic reset, created not signalled; signalled by the main service.
inline constexpr wchar_t kMainServiceStopEvent[] = L"MailHostStopEvent";
inline constexpr wchar_t kMainServiceStartEvent[] = L"MailHostStartEvent";

// Markers, created by their first holder.
inline constexpr wchar_t kStoreItemMarker[] = L"KRXVirusScanAndCleanImpl";
inline constexpr wchar_t kSubmissionMarker[] = L"KRXOnMessageSubmission";
inline constexpr wchar_t kFooterMarker[] = L"KRXOnSmtpOutCommand";
inline constexpr wchar_t kThreadPoolMarker[] = L"KRXTreadPoolEx";
inline constexpr LONG kMarkerInitialCount = 99999;
inline constexpr LONG kMarkerMaximumCount = 100000;

// The markers the watchdog drains at a stop, in order, with their limits in ms.
struct MarkerDrain {
    const wchar_t* name;
    const char* label; // the watchdog's log names the job kind
    DWORD limitMs;
};
inline constexpr MarkerDrain kStopDrain[4] = {
    {kStoreItemMarker, "Store", 10000},
    {kSubmissionMarker, "IIS", 5000},
    {kFooterMarker, "FooterSink", 5000},
    {kThreadPoolMarker, "ThreadPool", 39000},
};

// The one account besides the creator that the gate's access list names; it may wait
// on the gate (SYNCHRONIZE) and nothing else.
inline constexpr wchar_t kGateWaiterAccount[] = L"NT AUTHORITY\\NETWORKSERVICE";

// Creates (or opens) the restart gate: manual reset, not signalled when new, with an
// access list that lets the waiter account only wait, owned by this process's user,
// and an inheritable handle; with default security when that list cannot be built.
// The caller sets it. Null when the event cannot be created at all.
HANDLE CreateRestartGate();

} // namespace KRXNamedObjects
