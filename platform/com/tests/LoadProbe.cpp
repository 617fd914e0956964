// A module whose initialisers call into the COM runtime while it is being loaded, as
// modules that bring the cross-process layer with them do.
#include "platform/com/Com.h"

namespace {
struct AtLoad {
    AtLoad() { (void)platform::com::RegisteredClasses(); }
} s_atLoad;
} // namespace
