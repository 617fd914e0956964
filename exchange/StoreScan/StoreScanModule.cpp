// The module object of StoreScan.so: the framework's bookkeeping for the COM clients
// the module uses; the module serves no classes.
#include "platform/com/Atl.h"

STRATA_EXE_MODULE(_AtlModule)
