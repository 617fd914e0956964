/*
 * Reports a log's data size by opening it through PreserveFile and taking the position it stands
 * at, with failures turned from exceptions into a FALSE result and a last error.
 */
#include "Common/GetLogDataSize.h"

#include "Common/HRX.h"
#include "Common/PreserveFile.h"

#include "platform/base/LastError.h"
#include "platform/base/WinError.h"
#include "platform/file/File.h"

BOOL GetLogDataSize(const wchar_t* path, ULONGLONG* size) {
    SetLastError(ERROR_SUCCESS);
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    try {
        PreserveFile file(path ? path : L"", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
        *size = file.Position();
    } catch (const HRXEx& error) {
        // Undoes the HRESULT wrapping of a Win32 error: 0x80070002 becomes 2. Exceptions of other
        // types pass through to the caller.
        SetLastError(static_cast<DWORD>(error.GetHr()) & 0xFFFF);
        *size = 0;
        return FALSE;
    }
    return TRUE;
}
