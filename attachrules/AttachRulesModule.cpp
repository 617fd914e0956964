// AttachRules: the in-process server of the attachment filter.
#include "attachrules/FileFilteringObject.h"
#include "platform/com/Atl.h"

// {B337447D-0149-4E15-ABC1-4C182E3756AA}
STRATA_DEFINE_GUID(APPID_AttachRules, 0xB337447D, 0x0149, 0x4E15, 0xAB, 0xC1, 0x4C, 0x18, 0x2E, 0x37, 0x56,
                   0xAA);

// Hands the module base its AppID entry and type library. The object map entry at the end of the
// file ties the CLSID to CFileFilteringObject.
class CAttachRulesModule : public CAtlDllModuleT<CAttachRulesModule> {
public:
    static const platform::com::AppIdRegistration* GetAppIdRegistration() {
        // Static, because the caller gets a pointer to it that must stay valid after the return.
        static const platform::com::AppIdRegistration r = {&APPID_AttachRules, L"AttachRules",
                                                           L"AttachRules.DLL"};
        return &r;
    }
    static const platform::com::TypeLibDesc* GetTypeLib() { return &AttachRulesLib_Desc(); }
};

STRATA_DLL_MODULE(CAttachRulesModule, _AtlModule)

OBJECT_ENTRY_AUTO(CLSID_FileFilteringObject, CFileFilteringObject)
