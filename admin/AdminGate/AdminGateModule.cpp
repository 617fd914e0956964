// AdminGate: the in-process server of the administration component.
#include "admin/AdminGate/KRXEAdminGate.h"

#include "platform/com/Atl.h"

// {5C2E6A43-0F7B-4D1E-9A62-3B8E1F0C7D25}
STRATA_DEFINE_GUID(APPID_AdminGate, 0x5C2E6A43, 0x0F7B, 0x4D1E, 0x9A, 0x62, 0x3B, 0x8E, 0x1F, 0x0C, 0x7D,
                   0x25);

// Gives the DLL its ATL module object, which hands out the application id registration and type
// library, while the object entry publishes CKRXEAdminGate under its class id.
class CAdminGateModule : public CAtlDllModuleT<CAdminGateModule> {
public:
    static const platform::com::AppIdRegistration* GetAppIdRegistration() {
        // Static, because callers receive a pointer that must outlive this call.
        static const platform::com::AppIdRegistration r = {&APPID_AdminGate, L"AdminGate", L"AdminGate.DLL"};
        return &r;
    }
    static const platform::com::TypeLibDesc* GetTypeLib() { return &AdminGateLib_Desc(); }
};

STRATA_DLL_MODULE(CAdminGateModule, _AtlModule)

OBJECT_ENTRY_AUTO(CLSID_KRXEAdminGate, CKRXEAdminGate)
