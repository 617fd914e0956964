// The one wrapper of GetVersion that the engine client library reads: the top bit set
// means a non-NT platform, the low byte is the major version, the next byte the minor.
//
// This machine reports the 2008 R2 generation (6.1, build 7601) unless a test sets
// another word; the protocol sequence, authentication and path roads follow it.
#pragma once

#include "platform/base/WinTypes.h"

namespace kyrix {

DWORD get_platform_version();
// Tests only: the word get_platform_version returns from now on (0 restores the default).
void set_platform_version(DWORD version);

inline bool platform_is_nt(DWORD v) {
    return (v & 0x80000000u) == 0;
}
inline unsigned platform_major(DWORD v) {
    return v & 0xFF;
}
inline unsigned platform_minor(DWORD v) {
    return (v >> 8) & 0xFF;
}

} // namespace kyrix
