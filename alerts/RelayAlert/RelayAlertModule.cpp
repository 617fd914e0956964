// RelayAlert: the in-process server of the mail notifier through SMTP.
#include "alerts/RelayAlert/RelayAlertObj.h"
#include "platform/com/Atl.h"

// {B70A4655-B2F3-4D61-91CC-502A55CA7898}
STRATA_DEFINE_GUID(APPID_RelayAlert, 0xB70A4655, 0xB2F3, 0x4D61, 0x91, 0xCC, 0x50, 0x2A, 0x55, 0xCA, 0x78,
                   0x98);

// Ties the type library and the AppID to this DLL for registration; the OBJECT_ENTRY_AUTO line
// below adds CRelayAlertObj as the class served under CLSID_RelayAlert.
class CRelayAlertModule : public CAtlDllModuleT<CRelayAlertModule> {
public:
    static const platform::com::AppIdRegistration* GetAppIdRegistration() {
        // Static, so the pointer handed out stays valid after the return.
        static const platform::com::AppIdRegistration r = {&APPID_RelayAlert, L"RelayAlert",
                                                           L"RelayAlert.DLL"};
        return &r;
    }
    static const platform::com::TypeLibDesc* GetTypeLib() { return &RelayAlertLib_Desc(); }
};

STRATA_DLL_MODULE(CRelayAlertModule, _AtlModule)

OBJECT_ENTRY_AUTO(CLSID_RelayAlert, CRelayAlertObj)
