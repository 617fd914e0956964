/*
 * Serves both block families from the C heap, rounding an empty request up to one byte so that a
 * null from an allocation means failure; LocalAlloc also records the last error.
 */
#include "platform/base/Memory.h"

#include "platform/base/LastError.h"
#include "platform/base/WinError.h"

#include <cstdlib>

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
    if (flags & ~static_cast<UINT>(LMEM_ZEROINIT)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A zero-byte request still gives a distinct block that LocalFree accepts.
    void* block =
        (flags & LMEM_ZEROINIT) ? std::calloc(bytes ? bytes : 1, 1) : std::malloc(bytes ? bytes : 1);
    if (!block)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return block;
}

HLOCAL LocalFree(HLOCAL block) {
    std::free(block);
    return nullptr;
}

LPVOID CoTaskMemAlloc(SIZE_T bytes) {
    return std::malloc(bytes ? bytes : 1);
}

LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T bytes) {
    // A size of zero must not reach realloc, which may free the block.
    return std::realloc(block, bytes ? bytes : 1);
}

void CoTaskMemFree(LPVOID block) {
    std::free(block);
}
