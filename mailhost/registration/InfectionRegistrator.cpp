#include "mailhost/registration/InfectionRegistrator.h"

#include "mailhost/registration/FilteredProcessor.h"
#include "mailhost/registration/InfectedProcessor.h"
#include "mailhost/registration/RegistrationJobs.h"
#include "mailhost/registration/SpamProcessor.h"
#include "mailhost/registration/StatCounters.h"

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/HRX.h"
#include "platform/kernel/Thread.h"
#include "sharedtypes/SharedTypes.h"

#include <exception>
#include <memory>
#include <new>
#include <optional>

namespace {

void LogError(int line, const char* where, const char* text, HRESULT hr) {
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    if (logger.IsEnabled(3))
        logger.Write(__FILE__, line, MakeLogMessage() << "Error in " << where << ": " << text << int(hr),
                     nullptr);
}

constexpr const char* kRegister = "CInfectionRegistrator::RegisterInfection";

template <class F> void Unpack(int line, const char* text, F&& unpack) {
    try {
        unpack();
    } catch (const HRXEx& e) {
        LogError(line, kRegister, text, e.GetHr());
        throw;
    }
}

// Hands the processor's array to the caller and counts the row.
void TakeResult(VARIANT& result, SAFEARRAY** ppsaUpdatedProps) {
    if (result.vt & VT_ARRAY) {
        *ppsaUpdatedProps = result.parray;
        result.vt = VT_EMPTY;
        result.parray = nullptr;
    } else {
        *ppsaUpdatedProps = nullptr;
        VariantClear(&result);
    }
}

// One registration in two halves: Decide unpacks the arrays, counts the object and
// runs the processor the result calls for up to its steps; Finish builds the
// replacement of an infected object. Both throw HRXEx; only a failed unpacking is
// logged here.
class Registration {
public:
    void Decide(LONG rt, SAFEARRAY* psaViruses, SAFEARRAY* psaInfected, SAFEARRAY* psaMsgProps,
                SAFEARRAY** ppsaUpdatedProps) {
        Unpack(__LINE__, "Unpack psaInfected failed! Code: ", [&] {
            ServiceUtils::SafeArrayPtr2Map(psaInfected, m_infected);
        });
        Unpack(__LINE__, "Unpack psaMsgProps failed! Code: ", [&] {
            ServiceUtils::SafeArrayPtr2Map(psaMsgProps, m_messageProperties);
        });
        Unpack(__LINE__, "Unpack psaViruses failed! Code: ", [&] {
            ServiceUtils::SafeArray2MultiMap(psaViruses, m_viruses);
        });
        IncrementCounter(StatCounterNames::ScannedObjects, m_counters);
        CComVariant result;
        if (rt & rtClean) {
            IncrementCounter(StatCounterNames::ClearObjects, m_counters);
        } else if (rt & rtSpam) {
            CSpamProcessor processor;
            processor.Process(m_viruses, m_infected, m_messageProperties, &result);
            TakeResult(result, ppsaUpdatedProps);
            IncrementCounter(StatCounterNames::SpamMessages, m_counters);
        } else if (rt & rtFiltered) {
            CFilteredProcessor processor;
            processor.Process(m_viruses, m_infected, m_messageProperties, &result);
            TakeResult(result, ppsaUpdatedProps);
            IncrementCounter(StatCounterNames::FilteredObjects, m_counters);
        } else if (rt & rtSuspiciousDistribution) {
            CAntiDistributionProcessor processor;
            processor.Process(m_viruses, m_messageProperties, &result);
            TakeResult(result, ppsaUpdatedProps);
            IncrementCounter(StatCounterNames::BlockedDistributions, m_counters);
        } else {
            m_decision.emplace();
            CInfectedProcessor().Decide(rt, m_infected, m_messageProperties, m_viruses, m_counters,
                                        *m_decision);
        }
    }
    void Finish(SAFEARRAY** ppsaUpdatedProps) {
        if (m_decision) {
            CComVariant result;
            CInfectedProcessor().Replace(m_infected, *m_decision, &result);
            TakeResult(result, ppsaUpdatedProps);
        }
    }
    // Every caller names the profile; without one there is no statistics row to add to.
    std::wstring Profile() const { return PropertyText(m_messageProperties, L"ProfileName"); }
    const StatCounters& Counters() const { return m_counters; }

private:
    PropertyMap m_infected, m_messageProperties;
    VirusMap m_viruses;
    StatCounters m_counters;
    std::optional<CInfectedProcessor::Decision> m_decision;
};

} // namespace

void CInfectionRegistrator::RegisterInfection(LONG rt, SAFEARRAY* psaViruses, SAFEARRAY* psaInfected,
                                              SAFEARRAY* psaMsgProps, SAFEARRAY** ppsaUpdatedProps) {
    CFunctionTracer tracer(kRegister, __FILE__, __LINE__);
    try {
        Registration registration;
        registration.Decide(rt, psaViruses, psaInfected, psaMsgProps, ppsaUpdatedProps);
        registration.Finish(ppsaUpdatedProps);
        std::wstring profile = registration.Profile();
        if (!profile.empty()) {
            CStatWorker job(profile, registration.Counters());
            job.Execute();
        }
    } catch (const HRXEx& e) {
        LogError(__LINE__, kRegister, "", e.GetHr());
        throw;
    }
}

HRESULT RegisterInfectionLocked(CComObjectRootEx<CComMultiThreadModel>& object, LONG rt,
                                SAFEARRAY* psaViruses, SAFEARRAY* psaInfected, SAFEARRAY* psaMsgProps,
                                SAFEARRAY** ppsaUpdatedProps) {
    constexpr const char* kEntry = "CInfectionRegistratorObj::RegInfInt";
    if (!ppsaUpdatedProps)
        return E_POINTER;
    // Runs part under the object's lock; a failure of the work before it (failure) is
    // logged there as the registration's. What either throws becomes the call's HRESULT.
    auto locked = [&](std::exception_ptr failure, auto&& part) {
        HRESULT hr = S_OK;
        object.Lock();
        try {
            part();
            if (failure) {
                try {
                    std::rethrow_exception(failure);
                } catch (const HRXEx& e) {
                    LogError(__LINE__, kRegister, "", e.GetHr());
                    throw;
                }
            }
        } catch (const HRXEx& e) {
            hr = e.GetHr();
            LogError(__LINE__, kEntry, "", hr);
        } catch (const std::bad_alloc&) {
            hr = E_OUTOFMEMORY;
            LogError(__LINE__, kEntry, "", hr);
        } catch (...) {
            hr = E_UNEXPECTED;
            LogError(__LINE__, kEntry, "", hr);
        }
        object.Unlock();
        return hr;
    };
    auto attempt = [](auto&& work) {
        std::exception_ptr failure;
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        return failure;
    };
    // What needs no shared state (unpacking, settings, texts) is worked out before the
    // lock; the steps others see (counters to the agent connector, queued jobs, virus
    // events) are taken under it in the order they were asked for, and the workers for
    // the jobs are woken once it is let go. As before, the jobs start before the
    // replacement is built and the counters are written; those are written under the
    // lock again, with the statistics component looked up there (its first lookup
    // creates it, and the calls behind it wait for that under the lock).
    std::optional<platform::HeldWorkItemWakes> wakes(std::in_place);
    CHeldRegistrationSteps steps;
    SAFEARRAY* const before = *ppsaUpdatedProps;
    SAFEARRAY* updated = before;
    Registration registration;
    HRESULT hr;
    {
        CFunctionTracer tracer(kRegister, __FILE__, __LINE__);
        std::exception_ptr failure =
            attempt([&] { registration.Decide(rt, psaViruses, psaInfected, psaMsgProps, &updated); });
        hr = locked(failure, [&] { steps.Release(); });
        wakes.reset();
        if (SUCCEEDED(hr)) {
            failure = attempt([&] { registration.Finish(&updated); });
            if (failure)
                hr = locked(failure, [] {});
        }
    }
    std::wstring profile = registration.Profile();
    if (SUCCEEDED(hr) && !profile.empty()) {
        CStatWorker statistics(profile, registration.Counters());
        hr = locked(nullptr, [&] { statistics.Execute(); });
    }
    // A processor that fails after converting its result must not leave it with the caller.
    if (FAILED(hr)) {
        if (updated != before)
            SafeArrayDestroy(updated);
    } else {
        *ppsaUpdatedProps = updated;
    }
    return hr;
}
