/*
 * Gives the infection registrator its registration data and its method body, and lists three class
 * objects for the module. RegisterInfection passes its arguments to an entry installed at run
 * time; with none installed it answers by itself with an empty result.
 */
#include "mailhost/StandInParts.h"

#include "mailhost/InfectionRegistratorObj.h"
#include "mailhost/productinfo/UpdaterWatcherObj.h"

#include "Common/HRX.h"
#include "Common/Helpers/ComponentLookup.h"

#include "platform/automation/OleAuto.h"
#include "settings/ConfStore/ConfStore.h"

#include <atomic>

namespace {
const ::platform::com::ClassRegistration* LocalServerClass(const CLSID* clsid, const wchar_t* description,
                                                           const wchar_t* progId, const wchar_t* viProgId,
                                                           bool programmable) {
    // One registration per class, built on first use and kept for the process.
    auto* r = new ::platform::com::ClassRegistration{
        clsid, description, progId, viProgId, nullptr, true, programmable, &LIBID_KRXExchServiceLib, nullptr};
    return r;
}
} // namespace

const ::platform::com::ClassRegistration* CInfectionRegistratorObj::GetRegistration() {
    // The static's initialiser runs once even when threads arrive together, so one object is
    // allocated here and callers share its pointer.
    static const ::platform::com::ClassRegistration* r = LocalServerClass(
        &CLSID_InfectionRegistrator, L"InfectionRegistrator Class", L"KRXExchService.InfectionRegistrator.1",
        L"KRXExchService.InfectionRegistrator", true);
    return r;
}

// Atomic because the entry may be set on one thread while calls arrive on others.
static std::atomic<InfectionRegistrationEntry> s_registrationEntry{nullptr};

void SetInfectionRegistrationEntry(InfectionRegistrationEntry entry) {
    s_registrationEntry = entry;
}

HRESULT CInfectionRegistratorObj::RegisterInfection(RegistrationType rt, SAFEARRAY* psaViruses,
                                                    SAFEARRAY* psaInfected, SAFEARRAY* psaMsgProps,
                                                    SAFEARRAY** ppsaUpdatedProps) {
    // Loaded once, so the pointer tested is the pointer called. No lock is taken here: the object
    // is passed along for the entry to lock, and checking ppsaUpdatedProps for null is then the
    // entry's task too.
    if (InfectionRegistrationEntry entry = s_registrationEntry.load())
        return entry(*this, rt, psaViruses, psaInfected, psaMsgProps, ppsaUpdatedProps);
    if (!ppsaUpdatedProps)
        return E_POINTER;
    *ppsaUpdatedProps = nullptr;
    return S_OK;
}

// The class objects in the order the module registers them.
OBJECT_ENTRY_AUTO(CLSID_UpdaterWatcher, CUpdaterWatcherObj)
OBJECT_ENTRY_AUTO(CLSID_StreamScanner, CStreamScanner)
OBJECT_ENTRY_AUTO(CLSID_InfectionRegistrator, CInfectionRegistratorObj)
