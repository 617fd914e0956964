// Wide-string functions with Windows semantics.
//
// Code pages: CP_ACP, CP_THREAD_ACP and CP_UTF8 are UTF-8 here; 20866 (KOI8-R) and
// the other single-byte pages that iconv knows by "CP<n>" go through iconv.
// WideCharToMultiByte/MultiByteToWideChar follow the Windows size protocol: a length
// of -1 takes the text up to and including its terminator; a zero-sized output asks
// for the size; too small an output fails with ERROR_INSUFFICIENT_BUFFER.
//
// Case: CharUpperW/CharLowerW map every character with the simple Unicode case maps,
// whatever the process locale. Case-insensitive compares (lstrcmpiW, StrCmpIW,
// StrCmpNIW, _wcsicmp, _wcsnicmp) compare code points after lower-casing each
// character: deterministic, and '_' sorts before letters as on Windows. Difference
// from Windows: no linguistic (word-sort) collation.
#pragma once

#include "platform/base/WinTypes.h"

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_MACCP 2
#define CP_THREAD_ACP 3
#define CP_UTF7 65000
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_NO_BEST_FIT_CHARS 0x00000400
#define WC_ERR_INVALID_CHARS 0x00000080

typedef const WCHAR* LPCWCH;
typedef const CHAR* LPCCH;

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wide, int cchWide, LPSTR multiByte,
                        int cbMultiByte, LPCCH defaultChar, LPBOOL usedDefaultChar);
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH multiByte, int cbMultiByte, LPWSTR wide,
                        int cchWide);

int lstrlenW(LPCWSTR text);
LPWSTR lstrcpyW(LPWSTR target, LPCWSTR source);
// Copies at most length-1 characters and always terminates (length > 0).
LPWSTR lstrcpynW(LPWSTR target, LPCWSTR source, int length);
LPWSTR lstrcatW(LPWSTR target, LPCWSTR source);
int lstrcmpW(LPCWSTR first, LPCWSTR second);
int lstrcmpiW(LPCWSTR first, LPCWSTR second);
int StrCmpIW(LPCWSTR first, LPCWSTR second);
int StrCmpNIW(LPCWSTR first, LPCWSTR second, int count);
int _wcsicmp(const wchar_t* first, const wchar_t* second);
int _wcsnicmp(const wchar_t* first, const wchar_t* second, size_t count);

// String form upper-cases in place and returns the string; when the pointer's value
// is below 0x10000 it is a single character, and the converted character is returned
// the same way.
LPWSTR CharUpperW(LPWSTR textOrChar);
LPWSTR CharLowerW(LPWSTR textOrChar);
DWORD CharUpperBuffW(LPWSTR text, DWORD length);
DWORD CharLowerBuffW(LPWSTR text, DWORD length);

int _wtoi(const wchar_t* text);
long _wtol(const wchar_t* text);
wchar_t* _itow(int value, wchar_t* buffer, int radix);
wchar_t* _ultow(unsigned long value, wchar_t* buffer, int radix);

namespace platform {
wchar_t ToUpperChar(wchar_t c);
wchar_t ToLowerChar(wchar_t c);
} // namespace platform
