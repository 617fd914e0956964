// ConfPorter: the module's entry points, its AppID and its type library.
#include "platform/com/Atl.h"
#include "settings/ConfPorter/ConfPorter.h"
#include "settings/ConfPorter/ConfPorterImpl.h"

// {1E2E5F5F-33F0-410E-A262-C4DC80C06558}
STRATA_DEFINE_GUID(APPID_ConfPorter, 0x1E2E5F5F, 0x33F0, 0x410E, 0xA2, 0x62, 0xC4, 0xDC, 0x80, 0xC0, 0x65,
                   0x58);

// The two static functions hand out pointers rather than copies, so whatever they point to has to
// outlive the call.
class CConfPorterModule : public CAtlDllModuleT<CConfPorterModule> {
public:
    static const platform::com::AppIdRegistration* GetAppIdRegistration() {
        // Static, so the pointer stays valid after the return; the row holds only the address of
        // the GUID above and string literals, so nothing has to be freed.
        static const platform::com::AppIdRegistration r = {&APPID_ConfPorter, L"ConfPorter",
                                                           L"ConfPorter.DLL"};
        return &r;
    }
    static const platform::com::TypeLibDesc* GetTypeLib() { return &ConfPorterLib_Desc(); }
};

STRATA_DLL_MODULE(CConfPorterModule, _AtlModule)

OBJECT_ENTRY_AUTO(CLSID_ConfPorterImpl, CConfPorterImpl)
