// CStoreAlertObj: the COM object of the mailbox notifier. Both methods run the send
// of its CStoreAlertImpl under the object lock and return its result; no exception
// leaves them.
#pragma once

#include "alerts/StoreAlert/StoreAlert.h"
#include "alerts/StoreAlert/StoreAlertImpl.h"
#include "platform/com/Atl.h"
#include "sharedtypes/SharedTypes.h"

#include <memory>

class CStoreAlertObj : public CComObjectRootEx<CComMultiThreadModel>,
                       public CComCoClass<CStoreAlertObj, &CLSID_StoreAlert>,
                       public IDispatchImpl<IMailNotifier> {
public:
    DECLARE_REGISTRY_CLASS(L"StoreAlert Class", L"StoreAlert.StoreAlert.1", L"StoreAlert.StoreAlert",
                           L"Apartment", &LIBID_StoreAlertLib, true)
    DECLARE_PROTECT_FINAL_CONSTRUCT()

    BEGIN_COM_MAP(CStoreAlertObj)
    COM_INTERFACE_ENTRY(IMailNotifier)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    // Opens the module log and makes the object's MAPI state; E_OUTOFMEMORY when
    // that cannot be made.
    HRESULT FinalConstruct();
    void FinalRelease() {}

    HRESULT STDMETHODCALLTYPE SendSimpleMessage(BSTR bstrTo, BSTR bstrSubject, BSTR bstrBody) override;
    HRESULT STDMETHODCALLTYPE SendSimpleAttachMessage(BSTR bstrTo, BSTR bstrSubject, BSTR bstrBody,
                                                      SAFEARRAY* psaAttachFiles) override;

private:
    HRESULT Send(const char* method, BSTR to, BSTR subject, BSTR body, SAFEARRAY* files, bool withFiles);

    std::unique_ptr<CStoreAlertImpl> m_impl;
};
