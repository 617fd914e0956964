// The infection registrator's class (coclass InfectionRegistrator). Until the
// registrator's own processors land this object accepts every registration and
// hands back no property changes, so the host, the start sequence and the class
// objects can be exercised.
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
