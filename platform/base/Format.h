// printf-style formatting with the Windows C runtime's rules, for wide and narrow text.
//
// In a wide format %s and %c take wide text and %S/%C narrow text; in a narrow format
// the other way round. %hs/%hc are always narrow, %ls/%lc/%ws/%wc always wide; narrow
// text is UTF-8. Integers: %d %i %u %o %x %X with h, hh, l (32 bits, as on Windows),
// ll/I64 (64 bits), I32 (32), I/z/t/j (pointer size); flags "-+ #0", width and
// precision (both may be *). %p prints the pointer as 16 upper-case hex digits.
// %e %E %f %F %g %G %a %A take a double. A null string prints "(null)". %n writes
// nothing (the runtime refuses it too) and other unknown conversions print as they are.
//
// wsprintfW/wvsprintfW write at most 1023 characters plus the terminator, as Windows
// does, and return the characters written.
#pragma once

#include "platform/base/WinTypes.h"

#include <cstdarg>
#include <string>

namespace platform {
std::wstring VFormatW(const wchar_t* format, va_list args);
std::wstring FormatW(const wchar_t* format, ...);
std::string VFormatA(const char* format, va_list args);
std::string FormatA(const char* format, ...);
} // namespace platform

int wvsprintfW(LPWSTR buffer, LPCWSTR format, va_list args);
int wsprintfW(LPWSTR buffer, LPCWSTR format, ...);
