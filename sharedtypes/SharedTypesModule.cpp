// SharedTypes: carries and registers the shared type library, and serves KRXEMap.
#include "platform/com/Atl.h"
#include "sharedtypes/SharedTypes.h"

// {E2C9DA57-942B-46E5-A4D5-C8464C273BF4}
STRATA_DEFINE_GUID(APPID_SharedTypes, 0xE2C9DA57, 0x942B, 0x46E5, 0xA4, 0xD5, 0xC8, 0x46, 0x4C, 0x27, 0x3B,
                   0xF4);

class CSharedTypesModule : public CAtlDllModuleT<CSharedTypesModule> {
public:
    // The static record is built on the first call and outlives its callers, so the pointer stays
    // valid. The registration test expects both names under AppID: one key for the GUID and one
    // for SharedTypes.DLL.
    static const platform::com::AppIdRegistration* GetAppIdRegistration() {
        static const platform::com::AppIdRegistration r = {&APPID_SharedTypes, L"SharedTypes",
                                                           L"SharedTypes.DLL"};
        return &r;
    }
    static const platform::com::TypeLibDesc* GetTypeLib() { return &SharedTypesLib_Desc(); }
};

STRATA_DLL_MODULE(CSharedTypesModule, _AtlModule)
