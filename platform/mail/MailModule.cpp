// The mail layer as an in-process server of the message class, so that callers
// create messages with CoCreateInstance as they would on Windows.
#include "platform/com/Atl.h"
#include "platform/mail/Cdo.h"

class CMailModule : public CAtlDllModuleT<CMailModule> {};

STRATA_DLL_MODULE(CMailModule, g_mailModule)
