// AdminLink: the in-process server of the administration client object.
#include "admin/AdminLink/KRXExchAdminLink.h"

#include "platform/com/Atl.h"

// {6C92D759-C503-4071-BF53-E4EF78B1D607}
STRATA_DEFINE_GUID(APPID_AdminLink, 0x6C92D759, 0xC503, 0x4071, 0xBF, 0x53, 0xE4, 0xEF, 0x78, 0xB1, 0xD6,
                   0x07);

// The ATL base gets this class as its template argument and can call these functions without
// virtual dispatch, so their names and signatures must stay as they are.
class CAdminLinkModule : public CAtlDllModuleT<CAdminLinkModule> {
public:
    static const platform::com::AppIdRegistration* GetAppIdRegistration() {
        // Static because the caller receives its address, which must stay valid after the return.
        static const platform::com::AppIdRegistration r = {&APPID_AdminLink, L"AdminLink", L"AdminLink.DLL"};
        return &r;
    }
    static const platform::com::TypeLibDesc* GetTypeLib() { return &AdminLinkLib_Desc(); }
};

STRATA_DLL_MODULE(CAdminLinkModule, _AtlModule)

OBJECT_ENTRY_AUTO(CLSID_KRXExchAdminLink, CKRXExchAdminLink)
