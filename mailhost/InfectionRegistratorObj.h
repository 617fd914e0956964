// The infection registrator's class (coclass InfectionRegistrator). The
// registration library installs the body its method runs (under the object's
// lock); without one the object accepts every registration and hands back no
// property changes, so the host and its class objects can be exercised alone.
#pragma once

#include "mailhost/KRXExchService.h"

#include "platform/com/Atl.h"

class CInfectionRegistratorObj : public CComObjectRootEx<CComMultiThreadModel>,
                                 public CComCoClass<CInfectionRegistratorObj, &CLSID_InfectionRegistrator>,
                                 public IDispatchImpl<IInfectionRegistrator>,
                                 public ISupportErrorInfoImpl<&IID_IInfectionRegistrator> {
public:
    static const ::platform::com::ClassRegistration* GetRegistration();
    BEGIN_COM_MAP(CInfectionRegistratorObj)
    COM_INTERFACE_ENTRY(IInfectionRegistrator)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    HRESULT STDMETHODCALLTYPE RegisterInfection(RegistrationType rt, SAFEARRAY* psaViruses,
                                                SAFEARRAY* psaInfected, SAFEARRAY* psaMsgProps,
                                                SAFEARRAY** ppsaUpdatedProps) override;
};

typedef HRESULT (*InfectionRegistrationEntry)(CComObjectRootEx<CComMultiThreadModel>& object, LONG rt,
                                              SAFEARRAY* psaViruses, SAFEARRAY* psaInfected,
                                              SAFEARRAY* psaMsgProps, SAFEARRAY** ppsaUpdatedProps);
void SetInfectionRegistrationEntry(InfectionRegistrationEntry entry);
