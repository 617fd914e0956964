// FooterSink: the in-process server of the disclaimer sink.
#include "exchange/FooterSink/AddDisclaimer.h"
#include "platform/com/Atl.h"

class CFooterSinkModule : public CAtlDllModuleT<CFooterSinkModule> {
public:
    static const platform::com::TypeLibDesc* GetTypeLib() { return &FOOTERSINKLib_Desc(); }
};

STRATA_DLL_MODULE(CFooterSinkModule, _AtlModule)

OBJECT_ENTRY_AUTO(CLSID_AddDisclaimer, CAddDisclaimer)
