// Notification jobs per second: infected-message jobs (three targets plus copies,
// one alert, two incidents, all through recording doubles) queued on the shared
// request pool, against the same jobs executed one after another on the calling
// thread. The inline run is the reference; the table prints both and their ratio.
#include "../mailhost/registration/tests/RegistrationDoubles.h"

#include "mailhost/registration/NotificationsWorker.h"

#include "platform/kernel/Sync.h"
#include "platform/kernel/Thread.h"
#include "testsupport/TestMachine.h"

#ifdef STRATA_BENCH_WITH_POOL
#include "mailhost/ThreadPoolEx.h"
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>

using namespace regtest;

namespace {

const std::wstring kProfile = L"SOFTWARE\\Norvane\\Kyrix for Exchange$Default";
const wchar_t* kKind = L"Infected";
typedef std::chrono::steady_clock Clock;

// Shared by both runs: the job threads raise g_done, while g_target and g_allDone are set before a
// run's first job starts and stay unchanged during it.
std::atomic<long> g_done{0};
long g_target = 0;
HANDLE g_allDone = nullptr;

// Counts after the base class has finished its work, so the event means that the work of every job
// is over. The test is for equality because the atomic increment gives each value to one thread:
// with a target of 1000, the thread that gets 1000 signals, once.
class CountedJob : public CNotificationsWorker {
public:
    using CNotificationsWorker::CNotificationsWorker;
    void Execute() override {
        CNotificationsWorker::Execute();
        if (++g_done == g_target)
            SetEvent(g_allDone);
    }
};

// Sets up a profile in which all three targets and the event log are enabled. Recipients is set
// for Admin alone; the other addresses are in the message that MakeJob builds. Together they name
// five: adm, eve, r1, r2 and c1.
void Configure(Doubles& d) {
    using NotificationSettings::NotificationKey;
    d.AddNotifier(L"1", L"{11111111-0000-0000-0000-00000000000A}");
    for (const wchar_t* target : {L"Admin", L"Sender", L"Receiver"}) {
        d.settings->Set(kProfile, NotificationKey(target, kKind, L"Enabled"), Number(1));
        d.settings->Set(kProfile, NotificationKey(target, kKind, L"Subject"), Text(L"Virus found"));
        d.settings->Set(
            kProfile, NotificationKey(target, kKind, L"Body"),
            Text(L"%Viruses% in %FileName% from %MessageSender% to %MessageRecipients%%NewLine%%State%"));
    }
    d.settings->Set(kProfile, NotificationKey(L"Admin", kKind, L"Recipients"), Text(L"adm@x.org"));
    d.settings->Set(kProfile, NotificationSettings::EventLogEnabledKey(kKind), Number(1));
    d.settings->Set(kProfile, NotificationSettings::EventIDKey(kKind), Number(2001));
    d.settings->Set(kProfile, NotificationSettings::CategoryKey(kKind), Number(3));
    d.settings->Set(kProfile, NotificationSettings::EventTemplateKey(kKind),
                    Text(L"%Viruses% in %MessageSubject%"));
}

// The maps are static, so they are built on the first call, which falls in the warm-up, and later
// calls pay only for the job itself. The caller owns the returned job.
CountedJob* MakeJob() {
    static VirusMap viruses = [] {
        VirusMap v;
        PropertyMap a, b;
        a[L"InfectionName"] = Text(L"Worm.A");
        b[L"InfectionName"] = Text(L"Worm.B");
        v.emplace(L"a.exe", a);
        v.emplace(L"b.exe", b);
        return v;
    }();
    static PropertyMap message = [] {
        PropertyMap m;
        m[L"PR_SUBJECT"] = Text(L"Invoice");
        m[L"PR_SENDER_ADDRTYPE"] = Text(L"SMTP");
        m[L"PR_SENDER_EMAIL_ADDRESS"] = Text(L"eve@x.org");
        m[L"PR_ADDR_TO"] = Text(L"[SMTP:r1@x.org];[SMTP:r2@x.org]");
        m[L"PR_ADDR_CC"] = Text(L"[SMTP:c1@x.org]");
        return m;
    }();
    static MacrosMap macros = {{L"NewLine", L"\r\n"},
                               {L"State", L"Deleted"},
                               {L"FileName", L"a.exe"},
                               {L"Viruses", L"Worm.A, Worm.B"}};
    return new CountedJob(kKind, true, kProfile, macros, viruses, message);
}

// Empties the recorders between runs. Without it the 200 warm-up jobs would leave 1000 mails
// behind, and the first run of 1000 jobs would count 6000 instead of 5000. Call it when no run is
// in progress.
void Reset(Doubles& d) {
    std::lock_guard<std::mutex> a(d.mailLock);
    d.mails.clear();
    std::lock_guard<std::mutex> b(d.alerter->lock);
    d.alerter->alerts.clear();
    std::lock_guard<std::mutex> c(d.stats->lock);
    d.stats->incidents.clear();
}

double RunInline(long jobs) {
    g_done = 0;
    g_target = jobs;
    auto start = Clock::now();
    for (long i = 0; i < jobs; ++i) {
        // The job is destroyed at the end of each turn, so creating and deleting it are both part
        // of the inline time.
        std::unique_ptr<CountedJob> job(MakeJob());
        job->Execute();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct PoolRun {
    double seconds;
    const char* pool;
};

#ifndef STRATA_BENCH_WITH_POOL
// Owns the job it is handed and deletes it once executed. The event is set inside Execute, so the
// last deletion may fall after the measured time.
DWORD WINAPI RunWorkItem(LPVOID context) {
    IRequest* job = static_cast<IRequest*>(context);
    job->Execute();
    delete job;
    return 0;
}
#endif

PoolRun RunPooled(long jobs) {
    g_done = 0;
    g_target = jobs;
    // The inline run before this one also reached its target and set the event, which is
    // manual-reset and stays set. Left so, the wait below would return at once.
    ResetEvent(g_allDone);
#ifdef STRATA_BENCH_WITH_POOL
    CThreadPoolEx pool;
    pool.Start();
    auto start = Clock::now();
    for (long i = 0; i < jobs; ++i)
        pool.Enqueue(MakeJob(), pool.IsBusy());
    WaitForSingleObject(g_allDone, INFINITE);
    // Taken before Shutdown, as the clock was started after Start, so that the pool's own start
    // and end stay out of the figure.
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    pool.Shutdown();
    return {seconds, "CThreadPoolEx"};
#else
    auto start = Clock::now();
    for (long i = 0; i < jobs; ++i)
        QueueUserWorkItem(RunWorkItem, MakeJob(), 0);
    WaitForSingleObject(g_allDone, INFINITE);
    return {std::chrono::duration<double>(Clock::now() - start).count(), "QueueUserWorkItem"};
#endif
}

} // namespace

int main() {
    testsupport::TestMachine machine;
    Doubles d;
    Configure(d);
    // Manual-reset and initially unset. It must exist before the first RunInline, since inline
    // jobs signal it too.
    g_allDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    RunInline(200); // warm the caches and the allocator
    Reset(d);
    std::printf("%-8s %-20s %12s %12s %8s\n", "jobs", "pool", "inline/s", "pooled/s", "ratio");
    for (long jobs : {1000L, 5000L}) {
        double inlineSeconds = RunInline(jobs);
        size_t mailsInline = d.Mails().size();
        Reset(d);
        PoolRun pooled = RunPooled(jobs);
        size_t mailsPooled = d.Mails().size();
        Reset(d);
        // Jobs per second, so a ratio above 1 means the pool was faster: 1000 jobs in 0.5 s inline
        // and 0.25 s pooled give 2000, 4000 and 2.00.
        double inlineRate = jobs / inlineSeconds, pooledRate = jobs / pooled.seconds;
        std::printf("%-8ld %-20s %12.0f %12.0f %8.2f\n", jobs, pooled.pool, inlineRate, pooledRate,
                    pooledRate / inlineRate);
        // The ratio means something only if both runs did the same work, hence five mails per job
        // from each: 5000 for 1000 jobs.
        if (mailsInline != mailsPooled || mailsInline != size_t(jobs) * 5) {
            std::printf("mail count mismatch: inline %zu pooled %zu\n", mailsInline, mailsPooled);
            return 1;
        }
    }
    CloseHandle(g_allDone);
    return 0;
}
