#include "admin/AdminGate/KRXEAdminGate.h"

#include "admin/AdminGate/AdminGateImpl.h"

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/GetDefaultLogFileName.h"
#include "Common/Singleton.h"

namespace {
// The object lock for one call.
struct ObjectLock {
    explicit ObjectLock(CKRXEAdminGate* object) : object_(object) { object_->Lock(); }
    ~ObjectLock() { object_->Unlock(); }
    CKRXEAdminGate* object_;
};
} // namespace

HRESULT CKRXEAdminGate::FinalConstruct() {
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

HRESULT CKRXEAdminGate::Initialize(BSTR bstrAppName) {
    ObjectLock lock(this);
    try {
        CAdminGateImpl::Instance().Initialize(bstrAppName ? bstrAppName : L"");
    } catch (const HRXEx& e) {
        return e.GetHr();
    }
    return S_OK;
}

HRESULT CKRXEAdminGate::Shutdown() {
    CFunctionTracer tracer("CKRXEAdminGate::Shutdown", __FILE__, __LINE__);
    ObjectLock lock(this);
    try {
        CAdminGateImpl::Instance().Shutdown();
    } catch (const HRXEx& e) {
        CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
        if (logger.IsEnabled(3))
            logger.Write(__FILE__, __LINE__,
                         MakeLogMessage() << "Error in "
                                          << "CKRXEAdminGate::Shutdown"
                                          << ": " << e.GetHr(),
                         nullptr);
        return e.GetHr();
    }
    return S_OK;
}

HRESULT CKRXEAdminGate::FireOnIncindent(SAFEARRAY* saInfo) {
    ObjectLock lock(this);
    CAdminGateImpl::Instance().FireOnIncindent(saInfo);
    return S_OK;
}

HRESULT CKRXEAdminGate::FireOnMessage(SAFEARRAY* saInfo) {
    ObjectLock lock(this);
    CAdminGateImpl::Instance().FireOnMessage(saInfo);
    return S_OK;
}
