/*
 * Finds where the text of an open file ends, cuts the file there and rewinds it; a thrown HRXEx
 * becomes FALSE with a last error.
 */
#include "Common/TruncateLogToData.h"

#include "Common/HRX.h"
#include "Common/PreserveFile.h"

#include "platform/base/LastError.h"
#include "platform/base/WinError.h"
#include "platform/file/File.h"

BOOL TruncateLogToData(HANDLE file) {
    ULONGLONG end = 0;
    try {
        PreserveFile wrapper(file);
        end = wrapper.FindDataEnd();
    } catch (const HRXEx& error) {
        // Keeps the low 16 bits, where a wrapped Win32 error sits: 0x80070005 gives 5.
        SetLastError(static_cast<DWORD>(error.GetHr()) & 0xFFFF);
        return FALSE;
    }
    LARGE_INTEGER distance;
    distance.QuadPart = static_cast<LONGLONG>(end);
    if (!SetFilePointerEx(file, distance, nullptr, FILE_BEGIN))
        return FALSE;
    BOOL cut = SetEndOfFile(file);
    distance.QuadPart = 0;
    if (!SetFilePointerEx(file, distance, nullptr, FILE_BEGIN))
        return FALSE;
    return cut;
}
