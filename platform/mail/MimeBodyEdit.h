// The text and HTML bodies of an existing message, found the way a mail reader finds
// them, and the rewrite that replaces them while every other byte stays as it was.
//
// Where the bodies are: from the root, into the first part of every multipart that is
// neither an alternative nor a related one (as long as that part is not an
// attachment); there a text/plain or text/html part is the body, an alternative holds
// them side by side (an HTML body may be the root of a related part in it), and a
// related part's root is its body. Attachments and attached messages are never looked
// into. A signed or encrypted part (multipart/signed, multipart/encrypted,
// application/pkcs7-mime) stops the search: what it holds is protected.
//
// What the rewrite changes, and nothing else:
// - A body part that exists gets the new text as its content, in its own charset when
//   that can hold every character, else in UTF-8 (only the charset parameter of its
//   Content-Type changes then); base64 and quoted-printable parts keep their encoding,
//   a 7bit part whose new text needs more becomes quoted-printable.
// - A body that does not exist is made: next to the other body in its alternative, or
//   with it in a new alternative part; in front of the attachments of a mixed part;
//   or, for a message that is a lone non-text part, in a new mixed part around it.
//   Headers that describe the content move with the content they describe; the
//   message's own headers stay where they are.
// - Text is written with the message's own line ends.
// - A body in a protected part is not written (it would break the signature or be
//   lost in the encryption); the caller is told.
#pragma once

#include "platform/base/WinTypes.h"

#include <string>
#include <string_view>

namespace CDO {

struct MimeBodies {
    std::wstring text, html; // empty when the body is absent
    bool hasText = false, hasHtml = false;
    // The body, when there is one, lies in a signed or encrypted part.
    bool textProtected = false, htmlProtected = false;
};

void ReadMimeBodies(std::string_view message, MimeBodies& bodies);

// What EditMimeBodies left unwritten because it lies in a protected part.
enum : unsigned { kMimeTextLeft = 1, kMimeHtmlLeft = 2 };

// The message with the given bodies (null: keep that body as it is). Returns S_FALSE
// when a body was left unwritten (its bit is set in *left, when given), E_OUTOFMEMORY
// when memory runs out, else S_OK.
HRESULT EditMimeBodies(std::string_view message, const std::wstring* text, const std::wstring* html,
                       std::string& out, unsigned* left = nullptr);

} // namespace CDO
