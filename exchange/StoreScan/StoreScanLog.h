// One log statement of the module: built and written only when the module's level is
// at least the statement's.
#pragma once

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/Singleton.h"

#define STORESCAN_LOG(level, message)                                                                        \
    do {                                                                                                     \
        CFileLogger& storescanLogger_ = stdex::singleton<CFileLogger>::Instance();                           \
        if (storescanLogger_.IsEnabled(level))                                                               \
            storescanLogger_.Write(__FILE__, __LINE__, MakeLogMessage() << message, nullptr);                \
    } while (0)

#define STORESCAN_TRACE(name) CFunctionTracer storescanTracer_(name, __FILE__, __LINE__)
