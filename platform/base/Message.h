// FormatMessageW/FormatMessageA: the English system texts of the Win32 codes, RPC
// status codes and HRESULTs that the system shows, each ending in "\r\n" as Windows
// gives them. A FACILITY_WIN32 HRESULT (0x8007xxxx) finds the text of its Win32 code.
//
// Supported flags: FROM_SYSTEM, FROM_HMODULE (our modules carry no message tables, so
// a module lookup falls through to the system texts when FROM_SYSTEM is set too, and
// fails with ERROR_RESOURCE_TYPE_NOT_FOUND otherwise), FROM_STRING, IGNORE_INSERTS,
// ALLOCATE_BUFFER (the buffer is freed with LocalFree), ARGUMENT_ARRAY. Inserts are
// %1..%99 with an optional !printf-format! (default !s!), %n (CR LF), %0 (end without
// a line break), %% and "%." style escapes. Every language id gets the English text.
// An unknown code returns 0 with ERROR_MR_MID_NOT_FOUND.
#pragma once

#include "platform/base/Memory.h"
#include "platform/base/WinTypes.h"

#include <cstdarg>

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF

#ifndef MAKELANGID
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))
#define PRIMARYLANGID(l) ((WORD)(l)&0x3ff)
#define SUBLANGID(l) ((WORD)(l) >> 10)
#define LANG_NEUTRAL 0x00
#define LANG_ENGLISH 0x09
#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_SYS_DEFAULT 0x02
#define SUBLANG_ENGLISH_US 0x01
#endif

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer,
                     DWORD size, va_list* arguments);
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer, DWORD size,
                     va_list* arguments);

namespace platform {
// The system text of a code (with its "\r\n"), or nullptr.
const wchar_t* SystemMessageText(DWORD messageId);
} // namespace platform
