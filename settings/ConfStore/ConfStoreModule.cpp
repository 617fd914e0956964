// ConfStore: the in-process server of the settings component.
#include "platform/com/Atl.h"
#include "settings/ConfStore/ConfStoreObj.h"

// {3006CD4F-5355-41F4-81E8-BD9A856564D6}
STRATA_DEFINE_GUID(APPID_ConfStore, 0x3006CD4F, 0x5355, 0x41F4, 0x81, 0xE8, 0xBD, 0x9A, 0x85, 0x65, 0x64,
                   0xD6);

class CConfStoreModule : public CAtlDllModuleT<CConfStoreModule> {
public:
    // The record is a function-local static, so the returned pointer stays valid for as long as
    // the module is loaded. It ties the application id to the name of the DLL, which must match
    // the file that is registered.
    static const platform::com::AppIdRegistration* GetAppIdRegistration() {
        static const platform::com::AppIdRegistration r = {&APPID_ConfStore, L"ConfStore", L"ConfStore.DLL"};
        return &r;
    }
    static const platform::com::TypeLibDesc* GetTypeLib() { return &ConfStoreLib_Desc(); }
};

STRATA_DLL_MODULE(CConfStoreModule, _AtlModule)

OBJECT_ENTRY_AUTO(CLSID_ConfStore, CConfStoreObj)
