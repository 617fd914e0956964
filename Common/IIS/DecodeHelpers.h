// Header text decoding: the text of a message header, as the transport keeps it (the
// bytes after the colon), made readable wide text.
//
// decoder::DecodeString(strEncoded, wstrResult) decodes RFC 2047 header text:
// - the leading blanks (the separator after the colon) are dropped and the value is
//   unfolded (every CR LF or LF that a blank follows is removed);
// - encoded words ("=?charset?B?...?=" and "=?charset?Q?...?=", the encoding letter in
//   either case, a language after "*" ignored) are decoded wherever they stand, the
//   charset through iconv, matched without regard to letter case;
// - white space between two adjacent encoded words is dropped, every other text kept;
// - a word that is malformed (bad Base64 or Q text, an unknown charset, bytes the
//   charset cannot convert) stays as it was written;
// - plain text is taken in the thread's ANSI code page (UTF-8; invalid bytes become
//   U+FFFD); decoded zero bytes are dropped.
// A value of fewer than three bytes leaves wstrResult as the caller filled it, as does
// a value that holds nothing but blanks. strEncoded is consumed. Nothing is thrown but
// std::bad_alloc.
//
// DecodeStep decodes the next encoded word of strEncoded: the text before it (dropped
// when it is white space after an encoded word, which afterWord tells) and the decoded
// word are appended to wstrResult and removed from strEncoded; false when no encoded
// word is left, strEncoded then unchanged.
#pragma once

#include <string>

namespace decoder {

void DecodeString(std::string& strEncoded, std::wstring& wstrResult);

} // namespace decoder

bool DecodeStep(std::string& strEncoded, std::wstring& wstrResult, bool afterWord = false);
