// Log statements of the SMTP sinks' shared sources: lines go to the module's own
// logger and are built only when their level is on.
#pragma once

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/Singleton.h"

#define IIS_LOG(level, expr)                                                                                 \
    do {                                                                                                     \
        CFileLogger& iisLogger_ = stdex::singleton<CFileLogger>::Instance();                                 \
        if (iisLogger_.IsEnabled(level))                                                                     \
            iisLogger_.Write(__FILE__, __LINE__, MakeLogMessage() << expr, nullptr);                         \
    } while (0)
