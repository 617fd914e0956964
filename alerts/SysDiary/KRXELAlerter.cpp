// The event-log alerter component: the object lock around the event source.
#include "alerts/SysDiary/KRXELAlerter.h"

#include "Common/CFileLogger.h"
#include "Common/GetDefaultLogFileName.h"
#include "Common/HRX.h"
#include "Common/Singleton.h"

#include <new>

namespace {

// Runs one call under the object lock; every failure becomes the returned HRESULT.
template <class F> HRESULT Locked(CKRXELAlerter* self, F&& work) {
    self->Lock();
    HRESULT result = S_OK;
    try {
        work();
    } catch (const HRXEx& e) {
        result = e.GetHr();
    } catch (const std::bad_alloc&) {
        result = E_OUTOFMEMORY;
    } catch (...) {
        result = E_UNEXPECTED;
    }
    self->Unlock();
    return result;
}

} // namespace

HRESULT CKRXELAlerter::FinalConstruct() {
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    try {
        logger.Init(GetDefaultLogFileName());
    } catch (const HRXEx&) {
    }
    if (logger.IsEnabled(1))
        logger.Write(__FILE__, __LINE__,
                     MakeLogMessage()
                         << "*************************** Log started ***************************",
                     nullptr);
    return S_OK;
}

HRESULT CKRXELAlerter::InterfaceSupportsErrorInfo(REFIID riid) {
    return IsEqualIID(riid, IID_IKRXELAlerter) ? S_OK : S_FALSE;
}

HRESULT CKRXELAlerter::Initialize(BSTR bstrAppName) {
    // Every application shares the one event source of the system.
    (void)bstrAppName;
    return Locked(this, [&] { m_obj.RegisterEventSourceW(); });
}

HRESULT CKRXELAlerter::Alert(_elType type, LONG lCategory, LONG lEventID, SAFEARRAY* sfStrings) {
    return Locked(this, [&] { m_obj.Alert(type, lCategory, lEventID, sfStrings); });
}
