// CKRXELAlerter: the event-log alerter component. Initialize registers the system's
// event source (whatever the application name), Alert reports one event through it.
// Calls on one object are serialised by its lock; failures are returned, not logged.
#pragma once

#include "alerts/SysDiary/KRXELAlerterObj.h"
#include "alerts/SysDiary/SysDiary.h"
#include "platform/com/Atl.h"
#include "sharedtypes/SharedTypes.h"

class CKRXELAlerter : public CComObjectRootEx<CComMultiThreadModel>,
                      public CComCoClass<CKRXELAlerter, &CLSID_KRXELAlerter>,
                      public ISupportErrorInfo,
                      public IDispatchImpl<IKRXELAlerter>,
                      public IDispatchImpl<IKRXEInitialize> {
public:
    DECLARE_REGISTRY_CLASS(L"KRXELAlerter Class", L"SysDiary.KRXELAlerter.1", L"SysDiary.KRXELAlerter",
                           L"Free", &LIBID_SysDiaryLib, true)
    DECLARE_PROTECT_FINAL_CONSTRUCT()

    BEGIN_COM_MAP(CKRXELAlerter)
    COM_INTERFACE_ENTRY(IKRXELAlerter)
    COM_INTERFACE_ENTRY2(IDispatch, IKRXELAlerter)
    COM_INTERFACE_ENTRY(IKRXEInitialize)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    HRESULT FinalConstruct();
    void FinalRelease() {}

    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override;
    HRESULT STDMETHODCALLTYPE Alert(_elType type, LONG lCategory, LONG lEventID,
                                    SAFEARRAY* sfStrings) override;
    HRESULT STDMETHODCALLTYPE Initialize(BSTR bstrAppName) override;

    // The object's event source (for tests).
    const CKRXELAlerterObj& Source() const { return m_obj; }

private:
    CKRXELAlerterObj m_obj;
};
