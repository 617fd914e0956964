// Private profile files (INI): sections of "key=value" lines.
//
// GetPrivateProfileStringW follows the Windows rules the system relies on:
// - Section and key names match without regard to case (simple case folding);
//   spaces and tabs around section names, keys and values are trimmed; a value in
//   matching double or single quotes loses them. The first matching section and the
//   first matching key in it win. Lines end with CR LF, LF or CR; a line without "="
//   inside a section is no key.
// - The file is UTF-16LE when it starts with the FF FE byte-order mark, else UTF-8
//   (the ANSI code page here) with or without its mark; bytes that do not decode
//   become U+FFFD, and an odd last byte of a UTF-16LE file is dropped.
// - The result is cut to size - 1 characters plus a NUL; the return value is the
//   number of characters copied without the NUL. A null section returns every
//   section name, a null key every key name of the section, each NUL-terminated
//   with one more NUL at the end (cut to size - 2 characters).
// - Last error: 0 when the key was found (also with an empty value);
//   ERROR_FILE_NOT_FOUND when the file, the section or the key is missing, and then
//   the default (trailing spaces removed; null means "") is copied.
// Differences from Windows: a relative file name is taken from the current folder,
// not the Windows folder; nothing is cached, each call reads the file.
#pragma once

#include "platform/base/WinTypes.h"

DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR returned,
                               DWORD size, LPCWSTR fileName);
UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT defaultValue, LPCWSTR fileName);
