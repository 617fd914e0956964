/*
 * Counts events of a registration in the caller's map and passes each one on by name, then writes
 * the collected totals to the statistics component from a job that works on its own copy of the
 * map.
 */
#include "mailhost/registration/StatCounters.h"

#include "mailhost/registration/RegistrationJobs.h"

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/HRX.h"
#include "Common/Helpers/ComponentLookup.h"

#include <atomic>

namespace {
std::atomic<StatisticForwarder> g_forwarder{nullptr};
}

void SetStatisticForwarder(StatisticForwarder forwarder) {
    g_forwarder = forwarder;
}

void IncrementCounter(const wchar_t* counterName, StatCounters& counters) {
    ++counters[counterName];
    // Loaded once into a local, so the null test and the later use see the same pointer even if
    // another thread changes the forwarder in between. While steps are held, the name waits with
    // this forwarder.
    StatisticForwarder forward = g_forwarder.load();
    if (!forward)
        return;
    if (CHeldRegistrationSteps* held = CHeldRegistrationSteps::Current())
        held->HoldCounter(forward, counterName);
    else
        forward(counterName);
}

CStatWorker::CStatWorker(const std::wstring& profileName, const StatCounters& counters)
    : m_profileName(profileName), m_counters(counters) {}

void CStatWorker::Execute() {
    CFunctionTracer trace("CStatWorker::Execute", __FILE__, __LINE__, nullptr);
    try {
        // One lookup of the statistics component for all the registration's counters.
        IncrementStatParams(m_profileName, {m_counters.begin(), m_counters.end()});
    } catch (const HRXEx& e) {
        // A failed write costs only the statistics: the error code is logged at level 3 and the
        // job ends.
        CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
        if (logger.IsEnabled(3))
            logger.Write(__FILE__, __LINE__,
                         MakeLogMessage() << "Error in "
                                          << "CStatWorker::Execute"
                                          << ": " << int(e.GetHr()),
                         nullptr);
    }
}
