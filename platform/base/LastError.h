// Per-thread last error, as GetLastError/SetLastError keep it.
#pragma once

#include "platform/base/WinTypes.h"

DWORD GetLastError();
void SetLastError(DWORD code);

namespace platform {
// Maps an errno value to the Win32 code the Parts expect for the same failure.
DWORD Win32FromErrno(int err);
// Sets the last error from errno and returns FALSE, for the common failure road.
BOOL FailWithErrno(int err);
// Sets the last error and returns FALSE.
inline BOOL FailWith(DWORD code) {
    SetLastError(code);
    return FALSE;
}
} // namespace platform
