/*
 * Checks the base API through its public calls: GUID text, clocks and time formats, code pages,
 * string helpers, formatting and system messages. Most tests run a table of inputs with expected
 * results worked out by hand, and print the failing input where the values alone would not
 * identify it. Failure cases usually clear the last error first, so that the code read afterwards
 * must come from the call under test. The tests are independent except for process-wide state such
 * as the last error and the TZ setting.
 */
#include "platform/base/Format.h"
#include "platform/base/Guid.h"
#include "platform/base/LastError.h"
#include "platform/base/Message.h"
#include "platform/base/StringApi.h"
#include "platform/base/Text.h"
#include "platform/base/Time.h"
#include "platform/base/WinError.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>

// ---------------------------------------------------------------- GUIDs

TEST(Guid, ParsesBracedTextOfEitherCase) {
    // The fourth text group, 0123, fills the first two bytes of Data4 and the last group the other
    // six.
    const GUID expected = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    for (const wchar_t* text :
         {L"{12345678-9ABC-DEF0-0123-456789ABCDEF}", L"{12345678-9abc-def0-0123-456789abcdef}",
          L"{12345678-9aBc-DeF0-0123-456789AbCdEf}"}) {
        GUID g{};
        EXPECT_EQ(CLSIDFromString(text, &g), S_OK) << platform::ToUtf8(text);
        EXPECT_TRUE(IsEqualGUID(g, expected)) << platform::ToUtf8(text);
    }
}

TEST(Guid, RejectsMalformedText) {
    // In order: empty, no braces, a digit too few, a digit too many, a letter that is not hex, a
    // wrong separator, round brackets, a dash one place early, and a blank in place of a digit.
    for (const wchar_t* text :
         {L"", L"12345678-9ABC-DEF0-0123-456789ABCDEF", L"{12345678-9ABC-DEF0-0123-456789ABCDE}",
          L"{12345678-9ABC-DEF0-0123-456789ABCDEFA}", L"{12345678-9ABC-DEF0-0123-456789ABCDEG}",
          L"{12345678+9ABC-DEF0-0123-456789ABCDEF}", L"(12345678-9ABC-DEF0-0123-456789ABCDEF)",
          L"{1234567-89ABC-DEF0-0123-456789ABCDEF}", L"{ 2345678-9ABC-DEF0-0123-456789ABCDEF}"}) {
        GUID g{};
        // The two parsers refuse the same texts but with different codes, so callers cannot treat
        // the codes as interchangeable.
        EXPECT_EQ(CLSIDFromString(text, &g), CO_E_CLASSSTRING) << platform::ToUtf8(text);
        EXPECT_EQ(IIDFromString(text, &g), E_INVALIDARG) << platform::ToUtf8(text);
    }
    // Starts out nonzero, so the check below proves that null text makes the parser write
    // GUID_NULL instead of leaving the output alone.
    GUID g = {1, 2, 3, {4}};
    EXPECT_EQ(CLSIDFromString(nullptr, &g), S_OK);
    EXPECT_TRUE(IsEqualGUID(g, GUID_NULL));
}

TEST(Guid, FormatsUpperCaseAndNeeds39Characters) {
    // The short values 0xE0F and 0x1 show that each group is padded with zeros to its full width.
    const GUID g = {0x0A0B0C0D, 0xE0F, 0x1, {0xAA, 0xBB, 0, 1, 2, 3, 4, 0xFF}};
    wchar_t buffer[40];
    // The text has 38 characters and the terminator makes 39. A buffer one short yields 0, and the
    // count returned on success includes the terminator.
    EXPECT_EQ(StringFromGUID2(g, buffer, 38), 0);
    ASSERT_EQ(StringFromGUID2(g, buffer, 39), 39);
    EXPECT_STREQ(buffer, L"{0A0B0C0D-0E0F-0001-AABB-0001020304FF}");

    // StringFromCLSID allocates the text, and the caller releases it with CoTaskMemFree, as at the
    // end of this test.
    LPOLESTR text = nullptr;
    ASSERT_EQ(StringFromCLSID(g, &text), S_OK);
    EXPECT_STREQ(text, buffer);
    GUID back{};
    EXPECT_EQ(CLSIDFromString(text, &back), S_OK);
    EXPECT_TRUE(IsEqualGUID(back, g));
    CoTaskMemFree(text);
}

TEST(Guid, CreatesDistinctVersion4Values) {
    std::set<std::wstring> seen;
    for (int i = 0; i < 64; ++i) {
        GUID g{};
        ASSERT_EQ(CoCreateGuid(&g), S_OK);
        // A version 4 GUID has 4 in the top four bits of Data3 and binary 10 in the top two bits
        // of Data4[0], so that byte lies between 0x80 and 0xBF.
        EXPECT_EQ(g.Data3 >> 12, 4);
        EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
        seen.insert(platform::GuidToString(g));
    }
    EXPECT_EQ(seen.size(), 64u);
}

// ---------------------------------------------------------------- time

namespace {
// Leaves wDayOfWeek at 0, whatever the date is.
SYSTEMTIME St(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0) {
    SYSTEMTIME t{};
    t.wYear = y;
    t.wMonth = mo;
    t.wDay = d;
    t.wHour = h;
    t.wMinute = mi;
    t.wSecond = s;
    t.wMilliseconds = ms;
    return t;
}
// Skips wDayOfWeek because St does not fill it in; tests that care about the weekday compare it
// separately.
bool SameTime(const SYSTEMTIME& a, const SYSTEMTIME& b) {
    return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wHour == b.wHour &&
           a.wMinute == b.wMinute && a.wSecond == b.wSecond && a.wMilliseconds == b.wMilliseconds;
}
} // namespace

TEST(Time, FileTimeAndSystemTimeRoundTrip) {
    // The rows cover tick 0, the Unix epoch, the leap day of a century year divisible by 400, and
    // a date with a few milliseconds. In the third row, 999 ms accounts for the final 9990000
    // ticks.
    struct Case {
        SYSTEMTIME time;
        ULONGLONG ticks;
        WORD weekDay;
    } cases[] = {
        {St(1601, 1, 1), 0, 1},
        {St(1970, 1, 1), platform::kFileTimeUnixEpoch, 4},
        {St(2000, 2, 29, 23, 59, 59, 999), 125963423999990000ULL, 2},
        {St(2026, 12, 21, 19, 30, 0, 5), 134423550000050000ULL, 1},
    };
    for (const Case& c : cases) {
        FILETIME ft{};
        ASSERT_TRUE(SystemTimeToFileTime(&c.time, &ft));
        EXPECT_EQ(platform::FileTimeToQuad(ft), c.ticks);
        SYSTEMTIME back{};
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        EXPECT_TRUE(SameTime(back, c.time));
        // The input carried weekday 0, so this value can only have been computed from the date.
        EXPECT_EQ(back.wDayOfWeek, c.weekDay);
    }
}

TEST(Time, RejectsInvalidSystemTimes) {
    // One bad field per row: 29 February in a common year, month 13, 31 April, hour 24, a year
    // before 1601, 1000 ms, and month 0.
    for (const SYSTEMTIME& t : {St(2023, 2, 29), St(2023, 13, 1), St(2023, 4, 31), St(2023, 1, 1, 24),
                                St(1600, 12, 31), St(2023, 1, 1, 0, 0, 0, 1000), St(2023, 0, 1)}) {
        FILETIME ft{};
        SetLastError(0);
        EXPECT_FALSE(SystemTimeToFileTime(&t, &ft));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    // The high half alone sets bit 63, which makes the smallest value that FileTimeToSystemTime
    // refuses.
    FILETIME tooLarge = {0, 0x80000000u};
    SYSTEMTIME out{};
    EXPECT_FALSE(FileTimeToSystemTime(&tooLarge, &out));
}

TEST(Time, VariantTimeCountsDaysFrom1899) {
    // The negative rows pin down the odd side of the format: 1899-12-28 18:00 is day -2 with 0.75
    // taken away, so -2.75 and not -1.25. The last two rows are the first and last days allowed.
    struct Case {
        SYSTEMTIME time;
        double date;
    } cases[] = {
        {St(1899, 12, 30), 0.0},
        {St(1900, 1, 1), 2.0},
        {St(1899, 12, 29, 6), -1.25},
        {St(1899, 12, 28, 18), -2.75},
        {St(2013, 2, 8, 11), 41313.458333333336},
        {St(2023, 3, 15, 18), 45000.75},
        {St(100, 1, 1), -657434.0},
        {St(9999, 12, 31), 2958465.0},
    };
    for (const Case& c : cases) {
        // Preset to a value that no row expects, so a call that returned TRUE without writing
        // would be noticed.
        DATE d = 12345;
        SYSTEMTIME t = c.time;
        ASSERT_TRUE(SystemTimeToVariantTime(&t, &d));
        EXPECT_DOUBLE_EQ(d, c.date);
        SYSTEMTIME back{};
        ASSERT_TRUE(VariantTimeToSystemTime(c.date, &back));
        EXPECT_TRUE(SameTime(back, c.time)) << c.date;
    }
}

TEST(Time, VariantTimeDropsMillisecondsAndRoundsToTheSecond) {
    // If the 700 ms counted, this time would differ from the whole second below; both must give
    // the same DATE.
    SYSTEMTIME withMs = St(2020, 5, 6, 11, 1, 8, 700);
    DATE d = 0;
    ASSERT_TRUE(SystemTimeToVariantTime(&withMs, &d));
    SYSTEMTIME whole = St(2020, 5, 6, 11, 1, 8);
    DATE w = 0;
    ASSERT_TRUE(SystemTimeToVariantTime(&whole, &w));
    EXPECT_DOUBLE_EQ(d, w);

    // 0.7 s rounds up and 0.4 s rounds down. The third row rounds 86399.6 s up to midnight of the
    // next day. The last does so on the negative side: day -1 plus a full day is day 0,
    // 1899-12-30.
    struct Case {
        double date;
        SYSTEMTIME expected;
    } cases[] = {
        {w + 0.7 / 86400, St(2020, 5, 6, 11, 1, 9)},
        {w + 0.4 / 86400, St(2020, 5, 6, 11, 1, 8)},
        {std::floor(w) + 86399.6 / 86400, St(2020, 5, 7)},
        {-1.0 - 86399.7 / 86400, St(1899, 12, 30)},
    };
    for (const Case& c : cases) {
        SYSTEMTIME out{};
        ASSERT_TRUE(VariantTimeToSystemTime(c.date, &out));
        EXPECT_TRUE(SameTime(out, c.expected))
            << c.date << " gave " << out.wDay << " " << out.wHour << ":" << out.wMinute << ":" << out.wSecond;
    }
    // The upper limit is exclusive, and -657435 is one day before the first valid date.
    SYSTEMTIME out{};
    EXPECT_FALSE(VariantTimeToSystemTime(2958466.0, &out));
    EXPECT_FALSE(VariantTimeToSystemTime(-657435.0, &out));
    SYSTEMTIME early = St(99, 12, 31);
    EXPECT_FALSE(SystemTimeToVariantTime(&early, &d));
}

TEST(Time, LocalFileTimeFollowsTheZone) {
    // In POSIX notation EST5 is five hours behind UTC with no summer time, so the expected hour
    // does not depend on the date. The variable is not restored, so it stays in force for the rest
    // of the process.
    setenv("TZ", "EST5", 1);
    // Makes the C library read the changed TZ before the conversions ask it for an offset.
    tzset();
    SYSTEMTIME noon = St(2024, 1, 10, 12);
    FILETIME utc{}, local{}, back{};
    ASSERT_TRUE(SystemTimeToFileTime(&noon, &utc));
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    SYSTEMTIME localTime{};
    ASSERT_TRUE(FileTimeToSystemTime(&local, &localTime));
    // 12:00 UTC minus five hours.
    EXPECT_EQ(localTime.wHour, 7);
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
    EXPECT_EQ(CompareFileTime(&back, &utc), 0);
    // The local value is the smaller number, since the zone lies behind UTC.
    EXPECT_EQ(CompareFileTime(&local, &utc), -1);
    EXPECT_EQ(CompareFileTime(&utc, &local), 1);
}

TEST(Time, ClocksMoveForward) {
    ULONGLONG t0 = GetTickCount64();
    Sleep(0);
    Sleep(2);
    // Both readings are cut to whole milliseconds, yet a wait of at least 2 ms still moves the cut
    // value by at least 2.
    EXPECT_GE(GetTickCount64(), t0 + 2);
    // The 32-bit count is the low half of the 64-bit one: read between two readings of
    // the latter, it lies between them (modulo its wrap).
    ULONGLONG before = GetTickCount64();
    DWORD low = GetTickCount();
    ULONGLONG after = GetTickCount64();
    // Subtracting as DWORD cancels a wrap between the readings; a direct comparison of the 32-bit
    // values would fail there.
    EXPECT_LE(static_cast<DWORD>(low - static_cast<DWORD>(before)), after - before);
    FILETIME a{}, b{};
    GetSystemTimeAsFileTime(&a);
    SYSTEMTIME now{};
    GetSystemTime(&now);
    GetSystemTimeAsFileTime(&b);
    FILETIME fromNow{};
    ASSERT_TRUE(SystemTimeToFileTime(&now, &fromNow));
    // The broken-down time lies between the two readings (to the millisecond).
    EXPECT_LE(platform::FileTimeToQuad(fromNow), platform::FileTimeToQuad(b));
    // SYSTEMTIME drops everything below a millisecond, so the value may fall short of the first
    // reading by less than 10000 ticks.
    EXPECT_GE(platform::FileTimeToQuad(fromNow) + 10000, platform::FileTimeToQuad(a));
}

// ---------------------------------------------------------------- code pages

TEST(CodePages, WideToMultiByteFollowsTheSizeProtocol) {
    // The accented letter takes two bytes in UTF-8, so the text needs four bytes. Length -1 also
    // converts the terminator, making five, while an explicit length of 3 leaves it out.
    const wchar_t* text = L"h\u00e9!";
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr), 5); // with the NUL
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, 3, nullptr, 0, nullptr, nullptr), 4);
    char out[8] = {};
    // CP_ACP must give the same bytes as CP_UTF8.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, out, 8, nullptr, nullptr), 5);
    EXPECT_STREQ(out, "h\xc3\xa9!");
    SetLastError(0);
    // Four bytes would hold the text but not its terminator, and that already counts as too small.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, out, 4, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    SetLastError(0);
    // A source length of 0 is an error here, not an empty conversion.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, 0, out, 8, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // An unknown code page reports the same error as a bad length.
    EXPECT_EQ(WideCharToMultiByte(12345678, 0, text, -1, out, 8, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(CodePages, Koi8RoundTripsCyrillicAndMarksMissingCharacters) {
    const wchar_t* text = L"\u041f\u0440\u0438\u0432\u0435\u0442"; // "Privet"
    char out[16] = {};
    // Starts as TRUE, so the check after the first call proves that the flag is cleared, not just
    // left alone.
    BOOL usedDefault = TRUE;
    // Code page 20866 is KOI8-R, with one byte per letter: six letters and the terminator make 7.
    ASSERT_EQ(WideCharToMultiByte(20866, 0, text, -1, out, 16, nullptr, &usedDefault), 7);
    EXPECT_EQ(std::string(out), "\xf0\xd2\xc9\xd7\xc5\xd4");
    EXPECT_FALSE(usedDefault);
    wchar_t back[16] = {};
    ASSERT_EQ(MultiByteToWideChar(20866, 0, out, -1, back, 16), 7);
    EXPECT_STREQ(back, text);

    // The Chinese character has no place in KOI8-R, so it becomes a question mark and sets the
    // flag. With an explicit length no terminator is written, hence the string built from three
    // bytes below.
    ASSERT_EQ(WideCharToMultiByte(20866, 0, L"a\u4e2db", 3, out, 16, nullptr, &usedDefault), 3);
    EXPECT_EQ(std::string(out, 3), "a?b");
    EXPECT_TRUE(usedDefault);
}

TEST(CodePages, MultiByteToWideHandlesSizesAndBadBytes) {
    // Four bytes with the terminator, but the two bytes C3 A9 form one character, so three are
    // needed.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xc3\xa9", -1, nullptr, 0), 3);
    wchar_t out[4] = {};
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xc3\xa9", -1, out, 2), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // FF never occurs in UTF-8. With the flag the whole call fails; without it, as in the next
    // call, the byte turns into U+FFFD and the call succeeds.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xff", 2, out, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xff", 2, out, 4), 2);
    EXPECT_EQ(out[1], L'\xFFFD');
}

// ---------------------------------------------------------------- strings

TEST(Strings, CaseInsensitiveComparesFoldEveryLetter) {
    // The row with the underscore tells which way letters are folded. The underscore, 0x5F, lies
    // between upper and lower case, so it sorts before a letter only if the comparison uses lower
    // case. The last row treats a null string as empty.
    struct Case {
        const wchar_t *a, *b;
        int sign;
    } cases[] = {
        {L"Logging", L"LOGGING", 0},       {L"abc", L"abd", -1}, {L"ABD", L"abc", 1}, {L"_x", L"ax", -1},
        {L"\u00c4rger", L"\u00e4RGER", 0}, {L"ab", L"abc", -1},  {L"", L"", 0},       {nullptr, L"", 0},
    };
    // Only the sign of the table comparisons is checked, not their size.
    auto sign = [](int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); };
    for (const Case& c : cases) {
        EXPECT_EQ(sign(StrCmpIW(c.a, c.b)), c.sign);
        EXPECT_EQ(sign(lstrcmpiW(c.a, c.b)), c.sign);
        EXPECT_EQ(sign(_wcsicmp(c.a, c.b)), c.sign);
    }
    EXPECT_EQ(StrCmpNIW(L"HubTransportRole", L"hubX", 3), 0);
    // The first three letters match, and the fourth compares t with x, so the expected value works
    // out to -1.
    EXPECT_EQ(_wcsnicmp(L"HubTransportRole", L"hubX", 4), -1 * (L'x' > L't' ? 1 : -1));
}

TEST(Strings, CharUpperHandlesStringsAndSingleCharacters) {
    // The sharp s has no single upper-case character, so it must stay as it is, and the digit too.
    wchar_t text[] = L"mixed Case \u00e9\u00df1";
    // The text is changed in place and the same pointer comes back.
    EXPECT_EQ(CharUpperW(text), text);
    EXPECT_STREQ(text, L"MIXED CASE \u00c9\u00df1");
    // A pointer argument whose value is just a small number is taken as a character, and the
    // converted character is returned in the same form. Nothing is dereferenced.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(CharUpperW(reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(L'q')))),
              static_cast<uintptr_t>(L'Q'));
    EXPECT_EQ(
        reinterpret_cast<uintptr_t>(CharLowerW(reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(L'\u00c9')))),
        static_cast<uintptr_t>(L'\u00e9'));
    wchar_t buffer[] = L"abcdef";
    // Works on a count, not up to a terminator: three characters change, and the return value is
    // that count.
    EXPECT_EQ(CharUpperBuffW(buffer, 3), 3u);
    EXPECT_STREQ(buffer, L"ABCdef");
    EXPECT_STREQ(CharLowerW(buffer), L"abcdef");
}

TEST(Strings, CopiesAndNumbers) {
    wchar_t buffer[8];
    // The size includes the terminator, so 5 leaves room for four characters.
    EXPECT_STREQ(lstrcpynW(buffer, L"abcdefghij", 5), L"abcd");
    EXPECT_STREQ(lstrcpyW(buffer, L"xy"), L"xy");
    EXPECT_STREQ(lstrcatW(buffer, L"z"), L"xyz");
    EXPECT_EQ(lstrlenW(buffer), 3);
    EXPECT_EQ(lstrlenW(nullptr), 0);
    // Leading blanks are skipped and reading stops at the first character that is not a digit.
    EXPECT_EQ(_wtoi(L"  -42abc"), -42);
    // A number too large is held at the 32-bit maximum instead of wrapping.
    EXPECT_EQ(_wtol(L"99999999999"), 2147483647L);
    wchar_t number[40];
    EXPECT_STREQ(_itow(-255, number, 10), L"-255");
    // The minus sign is used in base 10 only; in base 16, -1 appears as its 32-bit pattern.
    EXPECT_STREQ(_itow(-1, number, 16), L"ffffffff");
    EXPECT_STREQ(_ultow(4294967295ul, number, 10), L"4294967295");
    EXPECT_STREQ(_ultow(5, number, 2), L"101");
}

// ---------------------------------------------------------------- formatting

TEST(Format, FollowsTheWindowsRuntimeConversions) {
    // Some rows need working out. With %hd, 70000 is cut to 16 bits: 70000 - 65536 = 4464. A
    // precision of 0 prints nothing for the value 0, and %#x gives 0 no prefix. The unknown %y is
    // copied as it stands and takes no argument, so the 1 goes to %d. A lone percent sign at the
    // end is kept.
    struct Case {
        const char* name;
        // Each row calls the formatter itself, because the number and types of the variadic
        // arguments differ from row to row.
        std::function<std::wstring()> run;
        const wchar_t* expected;
    } cases[] = {
        {"wide %s", [] { return platform::FormatW(L"[%s]", L"wide"); }, L"[wide]"},
        {"narrow %S", [] { return platform::FormatW(L"[%S]", "n\xc3\xa9"); }, L"[n\u00e9]"},
        {"narrow %hs", [] { return platform::FormatW(L"[%hs]", "hs"); }, L"[hs]"},
        {"wide %ls", [] { return platform::FormatW(L"[%ls]", L"ls"); }, L"[ls]"},
        {"null string", [] { return platform::FormatW(L"%s", static_cast<const wchar_t*>(nullptr)); },
         L"(null)"},
        {"chars", [] { return platform::FormatW(L"%c%C%hc", L'\u00e9', 'b', 'c'); }, L"\u00e9bc"},
        {"width and precision", [] { return platform::FormatW(L"[%5s|%-5s|%.2s]", L"ab", L"ab", L"abcd"); },
         L"[   ab|ab   |ab]"},
        {"star width", [] { return platform::FormatW(L"[%*d|%-*d]", 4, 7, 3, 7); }, L"[   7|7  ]"},
        {"signed", [] { return platform::FormatW(L"%d %i %+d % d", -5, 6, 7, 8); }, L"-5 6 +7  8"},
        {"zero pad", [] { return platform::FormatW(L"%02d:%04x:%08X:%05d", 7, 0xab, 0xDEADu, -42); },
         L"07:00ab:0000DEAD:-0042"},
        {"hex alt", [] { return platform::FormatW(L"0x%X %#x %#o %#x", 0x80004005u, 255u, 8u, 0u); },
         L"0x80004005 0xff 010 0"},
        {"unsigned of negative", [] { return platform::FormatW(L"%u", -1); }, L"4294967295"},
        {"long is 32 bits", [] { return platform::FormatW(L"%ld %lu", (LONG)-3, (ULONG)4000000000u); },
         L"-3 4000000000"},
        {"64 bits",
         [] { return platform::FormatW(L"%I64d %lld %I64x", -9000000000LL, 9000000000LL, 0x1122334455ULL); },
         L"-9000000000 9000000000 1122334455"},
        {"short", [] { return platform::FormatW(L"%hd %hu", 70000, 70000); }, L"4464 4464"},
        {"precision on integers", [] { return platform::FormatW(L"[%.3d|%.0d|%5.3d]", 5, 0, -5); },
         L"[005|| -005]"},
        {"percent", [] { return platform::FormatW(L"100%% %"); }, L"100% %"},
        {"pointer", [] { return platform::FormatW(L"%p", reinterpret_cast<void*>(0x1234)); },
         L"0000000000001234"},
        {"float", [] { return platform::FormatW(L"%.2f %g %e", 3.14159, 0.5, 1000.0); },
         L"3.14 0.5 1.000000e+03"},
        {"pointer size",
         [] { return platform::FormatW(L"%Iu %zu", static_cast<size_t>(1) << 40, size_t{3}); },
         L"1099511627776 3"},
        {"unknown conversion", [] { return platform::FormatW(L"%y%d", 1); }, L"%y1"},
        {"alert layout",
         [] { return platform::FormatW(L"%s\r\n%s: 0x%X - %s", L"ctx", L"op", 0x80070005u, L"d"); },
         L"ctx\r\nop: 0x80070005 - d"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.run(), c.expected) << c.name;
}

TEST(Format, NarrowFormatSwapsTheStringWidths) {
    // In a narrow format, %s takes narrow text and %S wide text, the reverse of FormatW. The forms
    // %ls and %hs keep their meaning in both. Wide text comes out as UTF-8, two bytes for the
    // accented letter.
    EXPECT_EQ(platform::FormatA("%s|%S|%ls|%hs|%c", "a", L"\u00e9", L"w", "h", 'z'), "a|\xc3\xa9|w|h|z");
    EXPECT_EQ(platform::FormatA("%-4d|%04X", 12, 0xbeefu), "12  |BEEF");
}

TEST(Format, WsprintfStopsAt1023Characters) {
    // The result would be 2001 characters long; it is cut to 1023, and the terminator brings the
    // buffer use to 1024. The buffer is larger than that, so its own size plays no part.
    std::wstring big(2000, L'x');
    wchar_t buffer[1100];
    EXPECT_EQ(wsprintfW(buffer, L"%s!", big.c_str()), 1023);
    EXPECT_EQ(std::wstring(buffer), std::wstring(1023, L'x'));
    EXPECT_EQ(wsprintfW(buffer, L"%u-%s", 12u, L"ab"), 5);
    EXPECT_STREQ(buffer, L"12-ab");
}

// ---------------------------------------------------------------- messages

TEST(Messages, SystemTextsOfTheCodesShown) {
    // HRESULTs of the form 0x8007xxxx carry a Win32 code in the low 16 bits and must give that
    // code's text: 0x6BA is 1722, so both rows for it expect the same message. The other HRESULTs
    // have texts of their own.
    struct Case {
        DWORD id;
        const wchar_t* text;
    } cases[] = {
        {2, L"The system cannot find the file specified.\r\n"},
        {5, L"Access is denied.\r\n"},
        {87, L"The parameter is incorrect.\r\n"},
        {1722, L"The RPC server is unavailable.\r\n"},
        {0x800706BA, L"The RPC server is unavailable.\r\n"},
        {0x80070002, L"The system cannot find the file specified.\r\n"},
        {(DWORD)E_FAIL, L"Unspecified error\r\n"},
        {(DWORD)E_NOINTERFACE, L"No such interface supported\r\n"},
        {(DWORD)E_INVALIDARG, L"The parameter is incorrect.\r\n"},
        {(DWORD)E_OUTOFMEMORY, L"Not enough storage is available to complete this operation.\r\n"},
        {(DWORD)E_POINTER, L"Invalid pointer\r\n"},
        {(DWORD)E_ACCESSDENIED, L"Access is denied.\r\n"},
        {(DWORD)E_HANDLE, L"The handle is invalid.\r\n"},
        {(DWORD)E_UNEXPECTED, L"Catastrophic failure\r\n"},
        {(DWORD)DISP_E_TYPEMISMATCH, L"Type mismatch.\r\n"},
        {(DWORD)DISP_E_BADINDEX, L"Invalid index.\r\n"},
        {(DWORD)REGDB_E_CLASSNOTREG, L"Class not registered\r\n"},
        {(DWORD)CO_E_SERVER_EXEC_FAILURE, L"Server execution failed\r\n"},
        {(DWORD)RPC_E_DISCONNECTED, L"The object invoked has disconnected from its clients.\r\n"},
        {(DWORD)CO_E_CLASSSTRING, L"Invalid class string\r\n"},
    };
    for (const Case& c : cases) {
        wchar_t buffer[512];
        DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, c.id, 0,
                                 buffer, 512, nullptr);
        // The count returned leaves out the terminator but includes the closing line break.
        EXPECT_EQ(n, std::wcslen(c.text)) << std::hex << c.id;
        EXPECT_STREQ(buffer, c.text) << std::hex << c.id;
    }
}

TEST(Messages, UnknownCodesAndSmallBuffersFail) {
    wchar_t buffer[8];
    // The last id has the Win32 form, but the code inside it, 0xFFFF, has no text either, so
    // unwrapping must not turn it into a success.
    for (DWORD id : {0x12345678u, 0x80041234u, 9999u, 0x8007FFFFu}) {
        SetLastError(0);
        EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, id, 0,
                                 buffer, 8, nullptr),
                  0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND)) << std::hex << id;
    }
    // This message exists but has 19 characters, too many for a buffer of 8, so the error differs
    // from that of an unknown id.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 5, 0,
                             buffer, 8, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(Messages, AllocatedBufferAndModuleFallThrough) {
    LPWSTR text = nullptr;
    // With ALLOCATE_BUFFER the buffer argument is really the address of a pointer, hence the cast;
    // the function stores the new buffer there. The module is asked first, and as it has no such
    // message, the search goes on to the system texts.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                 FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, (DWORD)E_FAIL, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                             reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    ASSERT_EQ(n, 19u);
    EXPECT_STREQ(text, L"Unspecified error\r\n");
    // The caller owns the allocated buffer and frees it with LocalFree, which returns null on
    // success.
    EXPECT_EQ(LocalFree(text), nullptr);

    wchar_t buffer[64];
    SetLastError(0);
    // Without FROM_SYSTEM there is nothing to fall back on, so the failed module lookup itself is
    // reported.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             (DWORD)E_FAIL, 0, buffer, 64, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));

    char narrow[64];
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 5, 0,
                             narrow, 64, nullptr),
              19u);
    EXPECT_STREQ(narrow, "Access is denied.\r\n");
}

TEST(Messages, InsertsFromAnArgumentArray) {
    // With ARGUMENT_ARRAY each insert is one pointer-sized slot: strings go in as pointers and
    // numbers as plain values, and the format decides how a slot is read.
    DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(L"one"), 42, reinterpret_cast<DWORD_PTR>(L"three")};
    wchar_t buffer[128];
    // Inserts may come in any order. %2!04x! prints 42 as 002a, %% gives one percent sign, %n a
    // line break, and %0 ends the message, so the word after it is not output. That makes 17
    // characters.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                             L"%3 %1 %2!04x!%%%n%0tail", 0, 0, buffer, 128, reinterpret_cast<va_list*>(args));
    EXPECT_STREQ(buffer, L"three one 002a%\r\n");
    EXPECT_EQ(n, 17u);
    // Message 317 contains inserts of its own; with IGNORE_INSERTS they are copied literally and
    // no arguments are needed.
    EXPECT_EQ(
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 317, 0, buffer,
                       128, nullptr),
        std::wcslen(L"The system cannot find message text for message number 0x%1 in the message file for "
                    L"%2.\r\n"));
    SetLastError(0);
    // The same message without that flag needs arguments, and a null list makes the call fail.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 317, 0, buffer, 128, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}
