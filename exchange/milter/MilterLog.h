// The filter's log lines go to its module log, strata-milter.log in the logs folder,
// at the levels of the system's logging (1 start, stop and every message that was not
// checked; 2 each message's outcome; 3 detail).
#pragma once

#include "Common/CFileLogger.h"
#include "Common/Singleton.h"

#define MILTER_LOG(level, message)                                                                           \
    do {                                                                                                     \
        CFileLogger& logger_ = stdex::singleton<CFileLogger>::Instance();                                    \
        if (logger_.IsEnabled(level))                                                                        \
            logger_.Write(__FILE__, __LINE__, MakeLogMessage() << message, nullptr);                         \
    } while (0)
