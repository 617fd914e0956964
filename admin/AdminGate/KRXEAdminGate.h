// CKRXEAdminGate: the COM face of the administration server, created by the main
// service's component host from the start-up list. All state is in CAdminGateImpl.
#pragma once

#include "admin/AdminGate/AdminGate.h"

#include "platform/com/Atl.h"

class CKRXEAdminGate : public CComObjectRootEx<CComMultiThreadModel>,
                       public CComCoClass<CKRXEAdminGate, &CLSID_KRXEAdminGate>,
                       public ISupportErrorInfoImpl<&IID_IKRXEInitialize>,
                       public IDispatchImpl<IKRXEInitialize>,
                       public IDispatchImpl<IKRXEShutdown>,
                       public IDispatchImpl<IAdminGateCallbacks> {
public:
    DECLARE_REGISTRY_CLASS(L"KRXEAdminGate Class", L"AdminGate.KRXEAdminGate.1", L"AdminGate.KRXEAdminGate",
                           L"Free", &LIBID_AdminGateLib, true)
    DECLARE_PROTECT_FINAL_CONSTRUCT()

    BEGIN_COM_MAP(CKRXEAdminGate)
    COM_INTERFACE_ENTRY(IKRXEInitialize)
    COM_INTERFACE_ENTRY(IKRXEShutdown)
    COM_INTERFACE_ENTRY(IAdminGateCallbacks)
    COM_INTERFACE_ENTRY2(IDispatch, IAdminGateCallbacks)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    HRESULT FinalConstruct();

    HRESULT STDMETHODCALLTYPE Initialize(BSTR bstrAppName) override;
    HRESULT STDMETHODCALLTYPE Shutdown() override;
    HRESULT STDMETHODCALLTYPE FireOnIncindent(SAFEARRAY* saInfo) override;
    HRESULT STDMETHODCALLTYPE FireOnMessage(SAFEARRAY* saInfo) override;
};
