// Clocks and the Windows time formats.
//
// FILETIME counts 100-ns intervals since 1601-01-01 UTC; SYSTEMTIME is the broken-down
// form (UTC or local as the function says); DATE is the OLE date: days since
// 1899-12-30 with the time of day as the fraction (for dates before that day the
// fraction still counts forward from midnight: -1.25 is 1899-12-29 06:00).
//
// Provides: GetTickCount (32-bit milliseconds since an arbitrary start, wraps),
// GetTickCount64, Sleep/SleepEx (0 yields; INFINITE never returns), GetSystemTime,
// GetLocalTime, GetSystemTimeAsFileTime, FileTimeToSystemTime, SystemTimeToFileTime,
// FileTimeToLocalFileTime, LocalFileTimeToFileTime, CompareFileTime,
// SystemTimeToVariantTime (milliseconds ignored), VariantTimeToSystemTime (rounded to
// the nearest second). Local time follows TZ. Difference from Windows: the local-time
// conversions use the zone offset in force at the converted instant, not the current one.
#pragma once

#include "platform/base/WinTypes.h"

typedef double DATE;

DWORD GetTickCount();
ULONGLONG GetTickCount64();
void Sleep(DWORD milliseconds);
// No APC queue here: never returns WAIT_IO_COMPLETION.
DWORD SleepEx(DWORD milliseconds, BOOL alertable);

void GetSystemTime(LPSYSTEMTIME time);
void GetLocalTime(LPSYSTEMTIME time);
void GetSystemTimeAsFileTime(LPFILETIME time);

BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime);
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime);
BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, LPFILETIME localFileTime);
BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, LPFILETIME fileTime);
// -1, 0 or 1.
LONG CompareFileTime(const FILETIME* first, const FILETIME* second);

// Years 100 to 9999; returns FALSE for fields out of range.
INT SystemTimeToVariantTime(LPSYSTEMTIME systemTime, DATE* variantTime);
INT VariantTimeToSystemTime(DATE variantTime, LPSYSTEMTIME systemTime);

namespace platform {
// 100-ns ticks between 1601-01-01 and 1970-01-01.
inline constexpr ULONGLONG kFileTimeUnixEpoch = 116444736000000000ULL;
inline ULONGLONG FileTimeToQuad(const FILETIME& t) {
    return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}
inline FILETIME QuadToFileTime(ULONGLONG q) {
    return FILETIME{static_cast<DWORD>(q & 0xFFFFFFFFu), static_cast<DWORD>(q >> 32)};
}
// FILETIME of a Unix time given in seconds and nanoseconds.
FILETIME FileTimeFromUnix(int64_t seconds, long nanoseconds);
} // namespace platform
