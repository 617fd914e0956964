/*
 * Holds one error code per thread and translates errno values into Win32 codes, with FailWithErrno
 * joining the two so that a caller can store the code and return FALSE in one step.
 */
#include "platform/base/LastError.h"
#include "platform/base/WinError.h"

#include <cerrno>

namespace {
// Each thread starts with 0 and sees none of the codes other threads set.
thread_local DWORD t_lastError = 0;
}

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }

namespace platform {

DWORD Win32FromErrno(int err) {
    switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC: return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EBUSY: return ERROR_BUSY;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case EAGAIN: return ERROR_BUSY;
    case ENOSYS: return ERROR_CALL_NOT_IMPLEMENTED;
    case EIO: return ERROR_GEN_FAILURE;
    // Unlisted errno values end as a general failure, so an unknown error is never reported as
    // success.
    default: return ERROR_GEN_FAILURE;
    }
}

BOOL FailWithErrno(int err) {
    SetLastError(Win32FromErrno(err));
    return FALSE;
}

} // namespace platform
