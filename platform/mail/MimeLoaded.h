// Header reads and edits on the bytes of an existing message, for a message object
// that was opened from a data source: what the object reports comes from the bytes as
// they stand, and a header edit changes that one field and no other byte.
#pragma once

#include "platform/base/WinTypes.h"

#include <string>
#include <string_view>

namespace CDO {

// The decoded text of the first header field of that name (any letter case) of the
// message's own header: unfolded, leading and trailing blanks dropped, RFC 2047 words
// decoded; empty when there is none.
std::wstring LoadedHeader(std::string_view message, const char* name);

// Replaces the first field of that name in the message's own header, folded lines and
// all, by "name: value" (non-ASCII text as RFC 2047 words in UTF-8), or adds it at the
// end of the header when there is none. The message's own line end is used; every
// other byte stays as it was.
HRESULT SetLoadedHeader(std::string& message, const char* name, const std::wstring& value);

} // namespace CDO
