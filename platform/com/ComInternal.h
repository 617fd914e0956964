// Shared between the runtime's sources; not for callers.
#pragma once

#include "platform/com/Com.h"

namespace platform::com {

// True when the calling thread may use COM: it initialised, or the process's
// multithreaded apartment exists.
bool ApartmentReady();
// The built-in class object of CLSID_StdGlobalInterfaceTable (not AddRef'd).
IClassFactory* GlobalInterfaceTableFactory();

} // namespace platform::com
