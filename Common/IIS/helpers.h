// The SMTP sinks' reads of the transport's message beyond single calls: one string
// property with its fall-backs, and the bare addresses of an address header.
//
// - SafeGetString tries the ANSI form, then (when the message holds no ANSI form:
//   STG_E_UNKNOWN) the Unicode form, then gives the default. A value of any length is
//   read whole: the buffer grows while the message reports it too small, up to
//   kMaxPropertyChars. Any other failure is thrown as HRXEx.
// - ExtractAddress: the text between the first "<" and the first ">" after it (empty
//   without a ">"), or, without a "<", the whole text with every blank (0x20) removed.
//   No length limit.
// - AddressListToSet: the text cut at ",", each distinct piece once, then each piece's
//   ExtractAddress into an ordinal-ordered set (an empty extraction included).
#pragma once

#include "platform/smtp/MailMsg.h"

#include <set>
#include <string>

namespace helpers {

// The longest property value read, in characters with the terminating zero.
constexpr DWORD kMaxPropertyChars = 256u * 1024 * 1024;

// usedDefault, when given, tells whether the result is the default.
std::wstring SafeGetString(IMailMsgProperties* message, DWORD propId, const std::wstring& defaultValue,
                           bool* usedDefault = nullptr);
std::set<std::wstring>& AddressListToSet(const std::wstring& list, std::set<std::wstring>& addresses);
std::wstring ExtractAddress(const wchar_t* text);

} // namespace helpers
