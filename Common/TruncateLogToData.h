#pragma once

#include "platform/base/WinTypes.h"

// Cuts the file after the end of its text and leaves the file pointer at 0.
BOOL TruncateLogToData(HANDLE file);
