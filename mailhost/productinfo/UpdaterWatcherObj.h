// CUpdaterWatcherObj: coclass UpdaterWatcher of the main service. Every instance
// reads the one CUpdaterWatcherImpl, so all give the same answer. The main service
// lists the class in its object map (OBJECT_ENTRY_AUTO(CLSID_UpdaterWatcher,
// CUpdaterWatcherObj)) and registers it for a local server with multiple use; the
// host reaches it in process for CID_PRODUCT_INFO.
#pragma once

#include "mailhost/KRXExchService.h"

#include "platform/com/Atl.h"

class CUpdaterWatcherObj : public CComObjectRootEx<CComMultiThreadModel>,
                           public CComCoClass<CUpdaterWatcherObj, &CLSID_UpdaterWatcher>,
                           public ISupportErrorInfo,
                           public IDispatchImpl<IUpdaterWatcher> {
public:
    static const ::platform::com::ClassRegistration* GetRegistration();
    BEGIN_COM_MAP(CUpdaterWatcherObj)
    COM_INTERFACE_ENTRY(IUpdaterWatcher)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    HRESULT STDMETHODCALLTYPE GetProductInfo(SAFEARRAY** psaProductInfo) override;
    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override;
};
