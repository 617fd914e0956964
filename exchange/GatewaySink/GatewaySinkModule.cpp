// GatewaySink: the in-process server of the anti-spam sink.
#include "exchange/GatewaySink/CIISSink.h"

#include "platform/com/Atl.h"

// {929277E8-292B-44C9-8CCE-D1AB706B5BF5}
STRATA_DEFINE_GUID(APPID_GatewaySink, 0x929277E8, 0x292B, 0x44C9, 0x8C, 0xCE, 0xD1, 0xAB, 0x70, 0x6B, 0x5B,
                   0xF5);

// The class passes itself to the ATL base, which can then call the static functions below without
// a virtual table.
class CGatewaySinkModule : public CAtlDllModuleT<CGatewaySinkModule> {
public:
    static const platform::com::AppIdRegistration* GetAppIdRegistration() {
        // Static, so the pointer handed out stays valid after the call.
        static const platform::com::AppIdRegistration r = {&APPID_GatewaySink, L"GatewaySink",
                                                           L"GatewaySink.DLL"};
        return &r;
    }
    static const platform::com::TypeLibDesc* GetTypeLib() { return &GatewaySinkLib_Desc(); }
};

// Defines the module object under the name ATL code expects.
STRATA_DLL_MODULE(CGatewaySinkModule, _AtlModule)

OBJECT_ENTRY_AUTO(CLSID_KRXEIISSink, CIISSink)
