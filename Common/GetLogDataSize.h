// Measuring and cutting log files written by PreserveFile: the size of the text
// before the zero tail, and cutting the tail off.
#pragma once

#include "platform/base/WinTypes.h"

// FALSE with the last error telling why (the low 16 bits of the HRESULT).
BOOL GetLogDataSize(const wchar_t* path, ULONGLONG* size);
