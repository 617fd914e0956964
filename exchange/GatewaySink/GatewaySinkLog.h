// Log statements of GatewaySink: lines go to the module's own logger (GatewaySink.log)
// and are built only when their level is on.
#pragma once

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/Singleton.h"

#define GATEWAY_LOG(level, expr)                                                                             \
    do {                                                                                                     \
        CFileLogger& gatewayLogger_ = stdex::singleton<CFileLogger>::Instance();                             \
        if (gatewayLogger_.IsEnabled(level))                                                                 \
            gatewayLogger_.Write(__FILE__, __LINE__, MakeLogMessage() << expr, nullptr);                     \
    } while (0)

#define GATEWAY_TRACE(name) CFunctionTracer gatewayTracer_(name, __FILE__, __LINE__)
