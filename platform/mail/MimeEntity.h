// The structure of an existing message as it stands in its bytes: each entity's
// header fields and content located by offset, multiparts cut at their boundary
// lines, nothing decoded or normalised, so that an editor can rewrite one part and
// copy every other byte as it was.
//
// What a caller may rely on:
// - Offsets are into the text given to ParseMimeEntity; the slices of an entity
//   (header block, blank line, content) and of a multipart (preamble, delimiter
//   lines, children, close delimiter and epilogue) cover its range without gaps.
// - The line end before a delimiter belongs to the delimiter, as MIME says; a part's
//   content ends where that line end starts.
// - A header block ends at its first empty line, or at the first line that is not a
//   header field (then there is no blank line and the content starts there).
// - A multipart without a boundary parameter, or without any delimiter line, has no
//   children; so has every entity nested deeper than kMimeMaxDepth.
// - Parsing never fails: any bytes give a tree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace CDO {

inline constexpr int kMimeMaxDepth = 32;

struct MimeHeaderField {
    size_t begin = 0, end = 0; // the raw field, folded lines and the final line end included
    std::string name;          // as written
    std::string value;         // unfolded (line ends removed), leading blanks dropped
};

struct MimeEntity {
    size_t begin = 0;        // first byte of the header block
    size_t blankBegin = 0;   // the empty line that ends the headers (== contentBegin when none)
    size_t contentBegin = 0; // first content byte
    size_t end = 0;          // one past the last content byte
    std::vector<MimeHeaderField> fields;

    std::string type, subtype; // lower case; defaults as MIME gives them
    std::string charset;       // lower case; empty when not given
    std::string encoding;      // lower-case Content-Transfer-Encoding; empty when not given
    bool attachment = false;   // Content-Disposition: attachment
    std::string boundary;

    // A multipart's parts. delimiterBegin[i] is where the delimiter line before
    // children[i] starts (with its leading line end, when it has one); closeBegin is
    // where the close delimiter starts (end when there is none).
    std::vector<MimeEntity> children;
    std::vector<size_t> delimiterBegin;
    size_t closeBegin = 0;

    bool IsMultipart() const { return type == "multipart"; }
    bool Is(const char* t, const char* s) const { return type == t && subtype == s; }
};

void ParseMimeEntity(std::string_view message, MimeEntity& root);

// The field of that name (case-insensitive), the first when there are several.
const MimeHeaderField* FindMimeField(const MimeEntity& entity, std::string_view name);

// The line end the message writes: "\n" when its first line ends so, else "\r\n".
std::string_view MimeLineEnd(std::string_view message);

} // namespace CDO
