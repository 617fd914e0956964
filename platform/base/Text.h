// Wide text and its byte forms at boundaries.
//
// Wide strings are wchar_t (UTF-32 code points here). Where a file, a hash, the
// registry or the wire fixes UTF-16LE bytes, convert with ToUtf16LE/FromUtf16LE;
// the "ANSI" code page is UTF-8. Invalid input never throws: unpaired surrogates and
// bad UTF-8 sequences become U+FFFD.
#pragma once

#include "platform/base/WinTypes.h"

#include <string>
#include <string_view>

namespace platform {

std::string ToUtf8(std::wstring_view text);
std::wstring FromUtf8(std::string_view bytes);
// UTF-16LE bytes of the text, without a terminator unless the text holds one.
std::string ToUtf16LE(std::wstring_view text);
// Decodes UTF-16LE bytes; an odd trailing byte is dropped.
std::wstring FromUtf16LE(std::string_view bytes);
// The value of a hex digit of either case, or -1.
constexpr int HexDigitValue(wchar_t c) {
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

} // namespace platform
