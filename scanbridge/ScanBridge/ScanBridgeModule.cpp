// ScanBridge: the in-process server of the scanning-engine proxy.
#include "platform/com/Atl.h"
#include "scanbridge/ScanBridge/KRXScanEngineProxy.h"

// {C4E1B6A2-5F3D-4B8E-9A71-2D6C0F8E3B59}
STRATA_DEFINE_GUID(APPID_ScanBridge, 0xC4E1B6A2, 0x5F3D, 0x4B8E, 0x9A, 0x71, 0x2D, 0x6C, 0x0F, 0x8E, 0x3B,
                   0x59);

// Gives the COM runtime what it needs to register and load this server: the two static methods
// hand the module's AppID and type library to the base class, and the object entry makes the proxy
// class creatable.
class CScanBridgeModule : public CAtlDllModuleT<CScanBridgeModule> {
public:
    static const platform::com::AppIdRegistration* GetAppIdRegistration() {
        // Static, so the returned pointer stays valid after the call.
        static const platform::com::AppIdRegistration r = {&APPID_ScanBridge, L"ScanBridge",
                                                           L"ScanBridge.DLL"};
        return &r;
    }
    static const platform::com::TypeLibDesc* GetTypeLib() { return &ScanBridgeLib_Desc(); }
};

STRATA_DLL_MODULE(CScanBridgeModule, _AtlModule)

OBJECT_ENTRY_AUTO(CLSID_KRXScanEngineProxy, CKRXScanEngineProxy)
