// Composition of the message text with GMime: the headers, the text body in its
// charset and the attachments, as one RFC 5322 message with CR LF line ends. Also
// the address helpers that the sender shares with it.
#pragma once

#include "platform/base/WinTypes.h"

#include <string>
#include <vector>

namespace CDO {

struct MimePart {
    std::wstring charset;   // of a text part
    std::wstring mediaType; // "type/subtype"
    std::wstring fileName;  // attachments only
    std::string content;    // attachments only: the file's bytes
};

struct MimeMessage {
    std::wstring from, to, cc, subject, text;
    std::wstring html; // a text/html body, beside the text body when both are set
    MimePart root;     // charset and media type of the text body
    std::vector<MimePart> attachments;
};

// The whole message text. Fails with E_INVALIDARG when the text body cannot be
// written in the root part's charset.
HRESULT ComposeMime(const MimeMessage& message, std::string& text);

// The non-empty, trimmed pieces of an address list cut at "," and ";" (a comma
// inside a quoted display name does not cut).
std::vector<std::wstring> SplitAddressList(const std::wstring& list);
// The address to give the server for one list entry: the text inside "<" ">" when
// there is one, else the trimmed entry; UTF-8.
std::string EnvelopeAddress(const std::wstring& entry);

} // namespace CDO
