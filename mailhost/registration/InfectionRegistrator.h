// Infection registration: every scan result that needs bookkeeping. The
// registrator unpacks the arrays, counts the object, runs the one processor the
// result calls for, hands back the message properties it changed and writes the
// call's counters to the statistics store.
//
// RegisterInfectionLocked is the body of the COM object's method. It works the
// registration out first (unpacking, settings, texts), then, holding the object's
// lock, takes the steps others see: the counters handed to the agent connector, the
// queued jobs and virus events, in the order they were asked for. After that it
// builds an infected object's replacement and writes the call's counters under the
// lock again, so each call's steps stay one block in the order of the lock, and its
// counters another. What it throws becomes an HRESULT (HRXEx its own, an allocation
// failure E_OUTOFMEMORY, anything else E_UNEXPECTED).
//
// Faults that are no exception (a bad access) are left to the process's crash
// handler, which writes a dump and ends the process for the watchdog to restart.
#pragma once

#include "Common/Helpers/ServiceUtils.h"
#include "platform/com/Atl.h"

class CInfectionRegistrator {
public:
    virtual ~CInfectionRegistrator() = default;
    // Throws HRXEx. *ppsaUpdatedProps is written only for a processor's result.
    void RegisterInfection(LONG rt, SAFEARRAY* psaViruses, SAFEARRAY* psaInfected, SAFEARRAY* psaMsgProps,
                           SAFEARRAY** ppsaUpdatedProps);
};

HRESULT RegisterInfectionLocked(CComObjectRootEx<CComMultiThreadModel>& object, LONG rt,
                                SAFEARRAY* psaViruses, SAFEARRAY* psaInfected, SAFEARRAY* psaMsgProps,
                                SAFEARRAY** ppsaUpdatedProps);
