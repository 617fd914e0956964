// ConfMirror: the in-process server of the settings cache.
#include "platform/com/Atl.h"
#include "settings/ConfMirror/ConfMirrorObj.h"

// {21784EC5-B3F2-4129-A224-2227E3E16D73}
STRATA_DEFINE_GUID(APPID_ConfMirror, 0x21784EC5, 0xB3F2, 0x4129, 0xA2, 0x24, 0x22, 0x27, 0xE3, 0xE1, 0x6D,
                   0x73);

// Gives the base class its data through static functions, found by passing the class itself as
// template argument.
class CConfMirrorModule : public CAtlDllModuleT<CConfMirrorModule> {
public:
    // The record is built on the first call and lives as long as the module, so callers may keep
    // the pointer.
    static const platform::com::AppIdRegistration* GetAppIdRegistration() {
        static const platform::com::AppIdRegistration r = {&APPID_ConfMirror, L"ConfMirror",
                                                           L"ConfMirror.DLL"};
        return &r;
    }
    static const platform::com::TypeLibDesc* GetTypeLib() { return &ConfMirrorLib_Desc(); }
};

STRATA_DLL_MODULE(CConfMirrorModule, _AtlModule)

OBJECT_ENTRY_AUTO(CLSID_ConfMirrorObj, CConfMirrorObj)
