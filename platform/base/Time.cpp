/*
 * Implements the clock, sleep and time conversion calls on top of POSIX clocks and the C library's
 * zone rules. Calendar work goes through a signed count of days since 1970-01-01: DaysFromCivil
 * and CivilFromDays map it to and from year, month and day, and each external format adds or
 * subtracts its own day offset. FillSystemTime is the common last step for everything that
 * produces a SYSTEMTIME. The conversions check their arguments before writing a result; the
 * FILETIME ones report failure through FailWith, the DATE ones by returning FALSE alone.
 */
#include "platform/base/Time.h"

#include "platform/base/LastError.h"
#include "platform/base/WinError.h"

#include <cmath>
#include <ctime>
#include <sched.h>
#include <unistd.h>

namespace {

constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kSecondsPerDay = 86400;
// Days from 1970-01-01 back to 1601-01-01 and to 1899-12-30.
constexpr int64_t kDays1601To1970 = 134774;
constexpr int64_t kDays1899To1970 = 25569;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years run from March here, so the leap day falls at the end and January and February belong
    // to the year before. 1970-01-01 becomes year 1969, day 306 of that year, and the sum 719468
    // minus the final constant gives 0.
    y -= m <= 2;
    // Rounds down for negative years too, which keeps yoe within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil, using the same March-based years and cycles of 400 years, which have
// 146097 days.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. Without the last term the final day of a
    // cycle, 146096, would land in year 400 instead of 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Counts months from March. Day 306 gives mp 10, which the lines below turn into day 1 of
    // month 1, and the year then goes up by one.
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool IsLeap(int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned DaysInMonth(int64_t y, unsigned m) {
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1 to 12, because it indexes the table.
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

bool ValidDate(const SYSTEMTIME& t) {
    // The month range is tested first, since DaysInMonth relies on it. wDayOfWeek is not looked
    // at.
    return t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 && t.wDay <= DaysInMonth(t.wYear, t.wMonth) &&
           t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60 && t.wMilliseconds < 1000;
}

// Day of week (0 = Sunday) of a day count since 1970-01-01 (a Thursday).
WORD WeekDay(int64_t days) {
    // Adding 7 keeps the remainder positive for days before 1970: day -1 gives 10 % 7 = 3, a
    // Wednesday.
    return static_cast<WORD>(((days % 7) + 7 + 4) % 7);
}

// Expects secondOfDay within 0 to 86399; callers must carry or borrow whole days beforehand.
void FillSystemTime(int64_t days, int64_t secondOfDay, unsigned ms, SYSTEMTIME* out) {
    int64_t y;
    unsigned m, d;
    CivilFromDays(days, &y, &m, &d);
    out->wYear = static_cast<WORD>(y);
    out->wMonth = static_cast<WORD>(m);
    out->wDay = static_cast<WORD>(d);
    out->wDayOfWeek = WeekDay(days);
    out->wHour = static_cast<WORD>(secondOfDay / 3600);
    out->wMinute = static_cast<WORD>(secondOfDay / 60 % 60);
    out->wSecond = static_cast<WORD>(secondOfDay % 60);
    out->wMilliseconds = static_cast<WORD>(ms);
}

void UnixToSystemTime(const timespec& ts, bool local, SYSTEMTIME* out) {
    int64_t seconds = ts.tv_sec;
    if (local) {
        time_t t = ts.tv_sec;
        struct tm tm {};
        localtime_r(&t, &tm);
        // The instant is shifted by the zone offset and then split as if it were UTC.
        seconds += tm.tm_gmtoff;
    }
    // Rounds towards the earlier day, so that the second of the day is never negative: -1 becomes
    // day -1, second 86399.
    int64_t days = seconds >= 0 ? seconds / kSecondsPerDay : (seconds - kSecondsPerDay + 1) / kSecondsPerDay;
    FillSystemTime(days, seconds - days * kSecondsPerDay, static_cast<unsigned>(ts.tv_nsec / 1000000), out);
}

// Offset of local time from UTC, in seconds, at the given UTC instant.
int64_t LocalOffsetAt(int64_t unixSeconds) {
    time_t t = static_cast<time_t>(unixSeconds);
    struct tm tm {};
    localtime_r(&t, &tm);
    return tm.tm_gmtoff;
}

} // namespace

namespace platform {
FILETIME FileTimeFromUnix(int64_t seconds, long nanoseconds) {
    // Nanoseconds below a full tick are dropped, and instants before 1601 are clamped to 0 on the
    // next line.
    int64_t ticks = seconds * kTicksPerSecond + nanoseconds / 100 + static_cast<int64_t>(kFileTimeUnixEpoch);
    return QuadToFileTime(static_cast<ULONGLONG>(ticks < 0 ? 0 : ticks));
}
} // namespace platform

ULONGLONG GetTickCount64() {
    timespec ts{};
    // The monotonic clock is unaffected when the wall clock is set, so differences between
    // readings stay meaningful.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000u + static_cast<ULONGLONG>(ts.tv_nsec / 1000000);
}

DWORD GetTickCount() {
    // Keeps the low 32 bits, which wrap after about 49.7 days. Subtract two readings as DWORD to
    // get an interval across a wrap.
    return static_cast<DWORD>(GetTickCount64());
}

void Sleep(DWORD milliseconds) {
    SleepEx(milliseconds, FALSE);
}

DWORD SleepEx(DWORD milliseconds, BOOL) {
    if (milliseconds == 0) {
        sched_yield();
        return 0;
    }
    // pause returns whenever a signal handler has run, hence the endless loop around it.
    if (milliseconds == INFINITE) {
        for (;;)
            pause();
    }
    timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    // When a signal interrupts it, nanosleep stores the time left in ts, so the next round sleeps
    // only for the remainder.
    while (nanosleep(&ts, &ts) != 0) {
    }
    return 0;
}

void GetSystemTime(LPSYSTEMTIME time) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    UnixToSystemTime(ts, false, time);
}

void GetLocalTime(LPSYSTEMTIME time) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    UnixToSystemTime(ts, true, time);
}

void GetSystemTimeAsFileTime(LPFILETIME time) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    *time = platform::FileTimeFromUnix(ts.tv_sec, ts.tv_nsec);
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime) {
    if (!fileTime || !systemTime)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    ULONGLONG q = platform::FileTimeToQuad(*fileTime);
    // Values with the top bit set are refused, which also keeps the signed arithmetic below in
    // range.
    if (q > 0x7FFFFFFFFFFFFFFFULL)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    int64_t totalSeconds = static_cast<int64_t>(q / kTicksPerSecond);
    unsigned ms = static_cast<unsigned>(q % kTicksPerSecond / 10000);
    int64_t days = totalSeconds / kSecondsPerDay;
    FillSystemTime(days - kDays1601To1970, totalSeconds % kSecondsPerDay, ms, systemTime);
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime) {
    // A signed 64-bit tick count runs out during the year 30828, so 30827 is the last full year
    // that FileTimeToSystemTime can read back.
    if (!systemTime || !fileTime || systemTime->wYear < 1601 || systemTime->wYear > 30827 ||
        !ValidDate(*systemTime))
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    const SYSTEMTIME& t = *systemTime;
    int64_t days = DaysFromCivil(t.wYear, t.wMonth, t.wDay) + kDays1601To1970;
    int64_t seconds = days * kSecondsPerDay + t.wHour * 3600 + t.wMinute * 60 + t.wSecond;
    *fileTime = platform::QuadToFileTime(static_cast<ULONGLONG>(seconds) * kTicksPerSecond +
                                         static_cast<ULONGLONG>(t.wMilliseconds) * 10000u);
    return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, LPFILETIME localFileTime) {
    if (!fileTime || !localFileTime)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    int64_t q = static_cast<int64_t>(platform::FileTimeToQuad(*fileTime));
    int64_t unixSeconds = (q - static_cast<int64_t>(platform::kFileTimeUnixEpoch)) / kTicksPerSecond;
    *localFileTime =
        platform::QuadToFileTime(static_cast<ULONGLONG>(q + LocalOffsetAt(unixSeconds) * kTicksPerSecond));
    return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, LPFILETIME fileTime) {
    if (!localFileTime || !fileTime)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    int64_t q = static_cast<int64_t>(platform::FileTimeToQuad(*localFileTime));
    int64_t localSeconds = (q - static_cast<int64_t>(platform::kFileTimeUnixEpoch)) / kTicksPerSecond;
    // The offset is that of the UTC instant; near a zone change the first guess is refined once.
    int64_t offset = LocalOffsetAt(localSeconds);
    // With US Eastern rules, local 03:30 on 2024-03-10 first gets the winter offset of -5 h.
    // Looking again at 08:30 UTC finds -4 h, which gives the right 07:30 UTC.
    offset = LocalOffsetAt(localSeconds - offset);
    *fileTime = platform::QuadToFileTime(static_cast<ULONGLONG>(q - offset * kTicksPerSecond));
    return TRUE;
}

LONG CompareFileTime(const FILETIME* first, const FILETIME* second) {
    // Both pointers must be valid. The comparison is unsigned, so a value with the top bit set
    // sorts last.
    ULONGLONG a = platform::FileTimeToQuad(*first), b = platform::FileTimeToQuad(*second);
    return a < b ? -1 : (a > b ? 1 : 0);
}

INT SystemTimeToVariantTime(LPSYSTEMTIME systemTime, DATE* variantTime) {
    if (!systemTime || !variantTime)
        return FALSE;
    SYSTEMTIME t = *systemTime;
    // Cleared in the copy before validation, so an out-of-range millisecond field does not make
    // the call fail.
    t.wMilliseconds = 0;
    if (t.wYear < 100 || t.wYear > 9999 || !ValidDate(t))
        return FALSE;
    int64_t days = DaysFromCivil(t.wYear, t.wMonth, t.wDay) + kDays1899To1970;
    // Always positive; the sign is chosen below. 1899-12-29 06:00 has day -1 and fraction 0.25,
    // and subtracting gives -1.25.
    double fraction = (t.wHour * 3600.0 + t.wMinute * 60.0 + t.wSecond) / kSecondsPerDay;
    *variantTime = days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
    return TRUE;
}

// The range test is written as a negated conjunction so that NaN, which fails both comparisons, is
// refused as well.
INT VariantTimeToSystemTime(DATE variantTime, LPSYSTEMTIME systemTime) {
    // 0100-01-01 to the last second of 9999-12-31.
    if (!systemTime || !(variantTime >= -657434.0 && variantTime < 2958466.0))
        return FALSE;
    // Truncation, not floor, matches the format: -1.25 splits into day -1 and a fraction whose
    // absolute value is 06:00.
    double whole = std::trunc(variantTime);
    int64_t days = static_cast<int64_t>(whole);
    int64_t seconds = static_cast<int64_t>(std::floor(std::fabs(variantTime - whole) * kSecondsPerDay + 0.5));
    // Rounding can reach a full 86400 seconds, for example from 23:59:59.6. The excess moves to
    // the next day, also for negative dates.
    if (seconds >= kSecondsPerDay) {
        seconds -= kSecondsPerDay;
        ++days;
    }
    int64_t unixDays = days - kDays1899To1970;
    SYSTEMTIME out{};
    FillSystemTime(unixDays, seconds, 0, &out);
    // That carry can push the end of 9999-12-31 into the year 10000. The result is still in a
    // local, so the caller's structure stays untouched.
    if (out.wYear > 9999)
        return FALSE;
    *systemTime = out;
    return TRUE;
}
