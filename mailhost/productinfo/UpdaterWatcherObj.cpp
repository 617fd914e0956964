/*
 * Exposes the watcher's product information to COM callers as a SAFEARRAY. GetProductInfo copies
 * the map from the process-wide CUpdaterWatcherImpl, converts it and hands the array to the
 * caller, turning exceptions into HRESULTs. The registration record supplies the class's
 * identifiers.
 */
#include "mailhost/productinfo/UpdaterWatcherObj.h"

#include "mailhost/productinfo/UpdaterWatcherImpl.h"

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/HRX.h"
#include "Common/Helpers/ServiceUtils.h"

const ::platform::com::ClassRegistration* CUpdaterWatcherObj::GetRegistration() {
    static const ::platform::com::ClassRegistration r{&CLSID_UpdaterWatcher,
                                                      L"UpdaterWatcher Class",
                                                      L"KRXExchService.UpdaterWatcher.1",
                                                      L"KRXExchService.UpdaterWatcher",
                                                      nullptr,
                                                      true,
                                                      true,
                                                      &LIBID_KRXExchServiceLib,
                                                      nullptr};
    return &r;
}

HRESULT CUpdaterWatcherObj::GetProductInfo(SAFEARRAY** psaProductInfo) {
    // The object lock is held until the method returns.
    struct Held {
        CUpdaterWatcherObj* self;
        ~Held() { self->Unlock(); }
    } held{this};
    Lock();
    // Declared after held, so it is destroyed first, while the object lock is still in place.
    CFunctionTracer tracer("CUpdaterWatcherObj::GetProductInfo", __FILE__, __LINE__, L"UpdaterWatcher.log");
    if (!psaProductInfo)
        return E_POINTER;
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    try {
        // The map is a private copy, so the watcher's own lock is already released while the array
        // is built.
        PropertyMap map;
        stdex::singleton<CUpdaterWatcherImpl>::Instance().GetProductInfo(map);
        CVariantArray holder;
        SAFEARRAY* array = ServiceUtils::Map2SafeArray(map, holder);
        // The caller owns the array: the holder lets go of it without destroying it.
        holder.vt = VT_EMPTY;
        holder.parray = nullptr;
        *psaProductInfo = array;
        return S_OK;
    } catch (const HRXEx& e) {
        // C++ exceptions must not cross the COM boundary, so each handler returns a code. The
        // caller's pointer is written only after the conversion has succeeded.
        if (logger.IsEnabled(3))
            logger.Write(__FILE__, __LINE__,
                         MakeLogMessage() << "Error in "
                                          << "CUpdaterWatcherObj::GetProductInfo"
                                          << ": " << static_cast<int>(e.GetHr()),
                         L"UpdaterWatcher.log");
        return e.GetHr();
    } catch (...) {
        if (logger.IsEnabled(3))
            logger.Write(__FILE__, __LINE__, L"FATAL ERROR!", L"UpdaterWatcher.log");
        return E_FAIL;
    }
}

HRESULT CUpdaterWatcherObj::InterfaceSupportsErrorInfo(REFIID riid) {
    // S_FALSE is also a success code, so callers must compare with S_OK and not use SUCCEEDED.
    return IsEqualGUID(riid, IID_IUpdaterWatcher) ? S_OK : S_FALSE;
}
