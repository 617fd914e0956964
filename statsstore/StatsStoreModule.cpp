// StatsStore: the in-process server of the statistics store and its cleaner.
#include "statsstore/DBCleaner.h"
#include "statsstore/StatsStoreObj.h"

#include "platform/com/Atl.h"

// {399E140C-DD30-4C15-A4C3-6979A09D7E55}
STRATA_DEFINE_GUID(APPID_StatsStore, 0x399E140C, 0xDD30, 0x4C15, 0xA4, 0xC3, 0x69, 0x79, 0xA0, 0x9D, 0x7E,
                   0x55);

// Passes itself to CAtlDllModuleT as the template argument, so the base can reach these static
// functions without virtual calls.
class CStatsStoreModule : public CAtlDllModuleT<CStatsStoreModule> {
public:
    static const platform::com::AppIdRegistration* GetAppIdRegistration() {
        // A function-local static: the returned pointer stays valid after the call, and the
        // structure is set up once.
        static const platform::com::AppIdRegistration r = {&APPID_StatsStore, L"StatsStore",
                                                           L"StatsStore.DLL"};
        return &r;
    }
    static const platform::com::TypeLibDesc* GetTypeLib() { return &StatsStoreLib_Desc(); }
};

STRATA_DLL_MODULE(CStatsStoreModule, _AtlModule)

OBJECT_ENTRY_AUTO(CLSID_StatsStoreObj, CStatsStoreObj)
OBJECT_ENTRY_AUTO(CLSID_DBCleaner, CDBCleaner)
