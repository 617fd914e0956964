#include "mailhost/registration/InfectionRegistrator.h"

#include "mailhost/registration/FilteredProcessor.h"
#include "mailhost/registration/InfectedProcessor.h"
#include "mailhost/registration/SpamProcessor.h"
#include "mailhost/registration/StatCounters.h"

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/HRX.h"
#include "sharedtypes/SharedTypes.h"

#include <new>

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

} // namespace

void CInfectionRegistrator::RegisterInfection(LONG rt, SAFEARRAY* psaViruses, SAFEARRAY* psaInfected,
                                              SAFEARRAY* psaMsgProps, SAFEARRAY** ppsaUpdatedProps) {
    CFunctionTracer tracer(kRegister, __FILE__, __LINE__);
    PropertyMap infected, messageProperties;
    VirusMap viruses;
    try {
        Unpack(__LINE__, "Unpack psaInfected failed! Code: ", [&] {
            ServiceUtils::SafeArrayPtr2Map(psaInfected, infected);
        });
        Unpack(__LINE__, "Unpack psaMsgProps failed! Code: ", [&] {
            ServiceUtils::SafeArrayPtr2Map(psaMsgProps, messageProperties);
        });
        Unpack(__LINE__, "Unpack psaViruses failed! Code: ", [&] {
            ServiceUtils::SafeArray2MultiMap(psaViruses, viruses);
        });
        StatCounters counters;
        IncrementCounter(StatCounterNames::ScannedObjects, counters);
        CComVariant result;
        if (rt & rtClean) {
            IncrementCounter(StatCounterNames::ClearObjects, counters);
        } else if (rt & rtSpam) {
            CSpamProcessor processor;
            processor.Process(viruses, infected, messageProperties, &result);
            TakeResult(result, ppsaUpdatedProps);
            IncrementCounter(StatCounterNames::SpamMessages, counters);
        } else if (rt & rtFiltered) {
            CFilteredProcessor processor;
            processor.Process(viruses, infected, messageProperties, &result);
            TakeResult(result, ppsaUpdatedProps);
            IncrementCounter(StatCounterNames::FilteredObjects, counters);
        } else if (rt & rtSuspiciousDistribution) {
            CAntiDistributionProcessor processor;
            processor.Process(viruses, messageProperties, &result);
            TakeResult(result, ppsaUpdatedProps);
            IncrementCounter(StatCounterNames::BlockedDistributions, counters);
        } else {
            CInfectedProcessor processor;
            processor.Process(rt, infected, messageProperties, viruses, &result, counters);
            TakeResult(result, ppsaUpdatedProps);
        }
        // Every caller names the profile; without one there is no statistics row to add to.
        std::wstring profile = PropertyText(messageProperties, L"ProfileName");
        if (!profile.empty()) {
            CStatWorker job(profile, counters);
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
    HRESULT hr = S_OK;
    object.Lock();
    try {
        // A processor that fails after converting its result must not leave it with the caller.
        SAFEARRAY* updated = *ppsaUpdatedProps;
        SAFEARRAY* before = updated;
        try {
            CInfectionRegistrator registrator;
            registrator.RegisterInfection(rt, psaViruses, psaInfected, psaMsgProps, &updated);
        } catch (...) {
            if (updated != before)
                SafeArrayDestroy(updated);
            throw;
        }
        *ppsaUpdatedProps = updated;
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
}
