// Compiled into the main service: gives the infection registrator's class object
// its registration body, the registration's jobs the shared request pool, and the
// quarantine's failure alerts the event-log alerter.
#include "Common/Helpers/AlertUtils.h"

#include "mailhost/InfectionRegistratorObj.h"
#include "mailhost/ThreadPoolEx.h"
#include "mailhost/registration/InfectionRegistrator.h"
#include "mailhost/registration/RegistrationJobs.h"

#include "Common/Helpers/ComponentLookup.h"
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

struct Installer {
    Installer() {
        SetInfectionRegistrationEntry(&RegisterInfectionLocked);
        SetRegistrationJobQueue(&QueueOnPool);
        AlertUtils::SetAlerterLookup(&LookUpAlerter);
    }
} s_installer;

} // namespace
