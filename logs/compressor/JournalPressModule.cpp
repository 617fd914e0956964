// JournalPress.so: the in-process server of the log compressor. Loading it marks the
// process as the log server for the logging, so the compressor's own log is written
// directly and never through the log server's objects.
#include "Common/LogSettings.h"
#include "Common/Singleton.h"
#include "logs/compressor/CJournalPress.h"
#include "platform/com/Atl.h"

// {6E0B8D1A-6B77-4E0C-9C39-2A2C4D7E5F10}
STRATA_DEFINE_GUID(APPID_JournalPress, 0x6E0B8D1A, 0x6B77, 0x4E0C, 0x9C, 0x39, 0x2A, 0x2C, 0x4D, 0x7E, 0x5F,
                   0x10);

class CJournalPressModule : public CAtlDllModuleT<CJournalPressModule> {
public:
    CJournalPressModule() { stdex::singleton<LogSettings>::Instance().SetInLogServer(); }
    static const platform::com::AppIdRegistration* GetAppIdRegistration() {
        static const platform::com::AppIdRegistration r = {&APPID_JournalPress, L"KRXEJournalPress",
                                                           L"JournalPress.DLL"};
        return &r;
    }
    static const platform::com::TypeLibDesc* GetTypeLib() { return &KRXEJOURNALPRESSLib_Desc(); }
};

STRATA_DLL_MODULE(CJournalPressModule, _AtlModule)

OBJECT_ENTRY_AUTO(CLSID_JournalPress, CJournalPress)
