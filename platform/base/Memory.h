// Process heap blocks handed across API boundaries: LocalAlloc/LocalFree (system
// buffers such as FormatMessageW's) and CoTaskMemAlloc/CoTaskMemFree (COM-owned
// strings such as StringFromCLSID's). Both sit on malloc; a block must be freed by
// the family that allocated it, as on Windows.
#pragma once

#include "platform/base/WinTypes.h"

#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

// Only fixed blocks: the handle is the pointer. Other flags fail with ERROR_INVALID_PARAMETER.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// Returns NULL on success (as Windows does), the block itself on failure.
HLOCAL LocalFree(HLOCAL block);

LPVOID CoTaskMemAlloc(SIZE_T bytes);
LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T bytes);
void CoTaskMemFree(LPVOID block);
