// A module that carries its own logger, for the test that modules do not share one.
#include "Common/CFileLogger.h"
#include "Common/GetDefaultLogFileName.h"

#include <string>

extern "C" __attribute__((visibility("default"))) void* LogTestModuleLogger() {
    return &stdex::singleton<CFileLogger>::Instance();
}

extern "C" __attribute__((visibility("default"))) const wchar_t* LogTestModuleLogName() {
    static std::wstring name = GetDefaultLogFileName();
    return name.c_str();
}
