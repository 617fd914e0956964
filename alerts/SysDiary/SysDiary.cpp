// SysDiary: the in-process server of the event-log alerter.
#include "alerts/SysDiary/KRXELAlerter.h"
#include "platform/com/Atl.h"

// {E3DD1AA8-9094-4CBF-98AC-3757011A9ACB}
STRATA_DEFINE_GUID(APPID_SysDiary, 0xE3DD1AA8, 0x9094, 0x4CBF, 0x98, 0xAC, 0x37, 0x57, 0x01, 0x1A, 0x9A,
                   0xCB);

class CSysDiaryModule : public CAtlDllModuleT<CSysDiaryModule> {
public:
    static const platform::com::AppIdRegistration* GetAppIdRegistration() {
        // The record is a function-local static, so the pointer handed out stays valid after the
        // call and each call returns the same one. It refers to APPID_SysDiary by address, so the
        // GUID must be defined in this module.
        static const platform::com::AppIdRegistration r = {&APPID_SysDiary, L"SysDiary", L"SysDiary.DLL"};
        return &r;
    }
    static const platform::com::TypeLibDesc* GetTypeLib() { return &SysDiaryLib_Desc(); }
};

STRATA_DLL_MODULE(CSysDiaryModule, _AtlModule)

OBJECT_ENTRY_AUTO(CLSID_KRXELAlerter, CKRXELAlerter)
