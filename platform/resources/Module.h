// Loaded modules: the main program and every shared object of the process.
//
// An HMODULE is the address where the module's image starts, as on Windows, so the
// handle of the module that holds some code is found from any address in it
// (platform::ModuleOfAddress). GetModuleHandleW(NULL) is the main program. Names
// compare without case and without the extensions .dll, .exe and .so, so
// "ConfStore.dll" finds ConfStore.so. GetModuleFileNameW gives the real path of the
// file; a buffer too small gets the cut, terminated text, the return value equals the
// buffer size and the last error is ERROR_INSUFFICIENT_BUFFER.
#pragma once

#include "platform/base/WinTypes.h"

#include <string>

HMODULE GetModuleHandleW(LPCWSTR moduleName);
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);

namespace platform {
// The module whose image holds the address, or NULL.
HMODULE ModuleOfAddress(const void* address);
// The file path (UTF-8) of a loaded module; empty when the handle names none.
std::string ModulePath(HMODULE module);
} // namespace platform
