// The compressor's log statements: a level and a message built with operator<<.
#pragma once

#include "Common/CFileLogger.h"
#include "Common/Singleton.h"

// The message is evaluated only when the level is enabled, so it must have no side effects. The
// do-while makes the macro one statement, usable in an unbraced if.
#define JP_LOG(level, message)                                                                               \
    do {                                                                                                     \
        CFileLogger& jpLogger = stdex::singleton<CFileLogger>::Instance();                                   \
        if (jpLogger.IsEnabled(level))                                                                       \
            jpLogger.Write(__FILE__, __LINE__, MakeLogMessage() << message, nullptr);                        \
    } while (0)

// The tracer lives until the enclosing scope ends.
#define JP_TRACE(name) CFunctionTracer jpTracer(name, __FILE__, __LINE__)
