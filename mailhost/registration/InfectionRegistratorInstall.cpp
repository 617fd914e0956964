// Compiled into the main service: gives the infection registrator's class object
// its registration body, the registration's jobs the shared request pool, the
// quarantine's failure alerts the event-log alerter, and the setting reads that
// name no settings interface, in every module of the process, the host's one shared
// settings component.
#include "Common/Helpers/AlertUtils.h"

#include "mailhost/InfectionRegistratorObj.h"
#include "mailhost/ThreadPoolEx.h"
#include "mailhost/registration/InfectionRegistrator.h"
#include "mailhost/registration/RegistrationJobs.h"

#include "Common/Helpers/ComponentLookup.h"
#include "Common/Settings/SettingsHelpers.h"
#include "Common/Singleton.h"

namespace {

void QueueOnPool(IRequest* job) {
    CThreadPoolEx& pool = stdex::singleton<CThreadPoolEx>::Instance();
    pool.Enqueue(job, pool.IsBusy());
}

void LookUpAlerter(const std::wstring& componentId, IKRXELAlerter** alerter) {
    *alerter = nullptr;
    ServiceUtils::GetInterfaceById(componentId, IID_IKRXELAlerter, reinterpret_cast<void**>(alerter));
}

// The host's own component, so that the service keeps one settings cache.
HRESULT LookUpSettings(IConfStore** store) {
    *store = nullptr;
    try {
        ServiceUtils::GetInterfaceById(CID_SETTINGS, IID_IConfStore, reinterpret_cast<void**>(store));
        return S_OK;
    } catch (const HRXEx& e) {
        return e.GetHr();
    }
}

struct Installer {
    Installer() {
        SetInfectionRegistrationEntry(&RegisterInfectionLocked);
        SetRegistrationJobQueue(&QueueOnPool);
        AlertUtils::SetAlerterLookup(&LookUpAlerter);
        SettingsHelpers::SetSettingsLookup(&LookUpSettings);
    }
} s_installer;

} // namespace
