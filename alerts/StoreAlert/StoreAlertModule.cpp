// StoreAlert: the in-process server of the mail notifier through the message store.
#include "alerts/StoreAlert/StoreAlertObj.h"
#include "platform/com/Atl.h"

// {CD5BCFBC-AABE-4413-8A07-40E42E19CD45}
STRATA_DEFINE_GUID(APPID_StoreAlert, 0xCD5BCFBC, 0xAABE, 0x4413, 0x8A, 0x07, 0x40, 0xE4, 0x2E, 0x19, 0xCD,
                   0x45);

// Supplies the module base with the two descriptions it asks its derived class for, the AppID
// entry and the type library.
class CStoreAlertModule : public CAtlDllModuleT<CStoreAlertModule> {
public:
    static const platform::com::AppIdRegistration* GetAppIdRegistration() {
        // Static, because the caller gets a pointer to it that must stay valid after the return.
        static const platform::com::AppIdRegistration r = {&APPID_StoreAlert, L"StoreAlert",
                                                           L"StoreAlert.DLL"};
        return &r;
    }
    static const platform::com::TypeLibDesc* GetTypeLib() { return &StoreAlertLib_Desc(); }
};

STRATA_DLL_MODULE(CStoreAlertModule, _AtlModule)

OBJECT_ENTRY_AUTO(CLSID_StoreAlert, CStoreAlertObj)
