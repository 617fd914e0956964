// The log server's interfaces as every process sees them: class KRXELogManager hands
// out one named log object (IKRXELog) per name. Declared by the log server's type
// library; clients call only IKRXELogManager::CreateLog and IKRXELog::Write.
#pragma once

#include "logs/logserver/KRXELogServer.h"
