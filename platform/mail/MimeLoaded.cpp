/*
 * Reads or replaces a single header directly in the text of a loaded message, without building a
 * tree. FindField scans the top header block and gives the field's byte offsets. LoadedHeader
 * unfolds and decodes that slice, while SetLoadedHeader overwrites it or inserts a new field, so
 * the bytes around it stay as they were. Headers of inner parts are never reached, as the scan
 * stops at the first empty line.
 */
#include "platform/mail/MimeLoaded.h"

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/mail/GMimeSupport.h"

#include <gmime/gmime.h>

#include <new>

namespace CDO {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// For "Subject: a" CR LF " b" CR LF, begin is 0, valueBegin 8 and end 14: folded lines are inside
// the range, the final CR LF is not.
struct Field {
    size_t begin = 0;      // first byte of the name
    size_t valueBegin = 0; // after the colon
    size_t end = 0;        // before the field's own line end
    bool found = false;
};

// The first field of the name in the top header block, and where that block ends
// (the start of its blank line, or of the text when there is no header).
Field FindField(std::string_view m, const char* name, size_t* headerEnd) {
    Field f;
    size_t nameLen = std::char_traits<char>::length(name);
    size_t pos = 0;
    if (headerEnd)
        *headerEnd = m.size();
    while (pos < m.size()) {
        size_t eol = m.find('\n', pos);
        size_t lineEnd = eol == std::string_view::npos ? m.size() : eol;
        size_t textEnd = lineEnd > pos && m[lineEnd - 1] == '\r' ? lineEnd - 1 : lineEnd;
        if (textEnd == pos) {
            if (headerEnd)
                *headerEnd = pos;
            return f;
        }
        size_t fieldEnd = textEnd;
        size_t next = eol == std::string_view::npos ? m.size() : eol + 1;
        // A line that starts with a blank continues the field, even if it holds nothing else, so
        // it does not end the header block.
        while (next < m.size() && IsBlank(m[next])) {
            size_t e = m.find('\n', next);
            size_t le = e == std::string_view::npos ? m.size() : e;
            fieldEnd = le > next && m[le - 1] == '\r' ? le - 1 : le;
            next = e == std::string_view::npos ? m.size() : e + 1;
        }
        // The colon search can run into later lines, hence the check against textEnd. The exact
        // length match keeps "To" from matching "Topic:". After a match the loop goes on, because
        // headerEnd is still to be found.
        size_t colon = m.find(':', pos);
        if (!f.found && colon != std::string_view::npos && colon < textEnd && colon - pos == nameLen &&
            g_ascii_strncasecmp(m.data() + pos, name, nameLen) == 0) {
            f = {pos, colon + 1, fieldEnd, true};
        }
        pos = next;
    }
    return f;
}

std::string Unfold(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value)
        if (c != '\r' && c != '\n')
            out.push_back(c);
    // The blank that opened a folded line is kept inside the value, so "a" CR LF " b" becomes "a
    // b"; only the outer blanks go.
    size_t b = out.find_first_not_of(" \t");
    if (b == std::string::npos)
        return std::string();
    size_t e = out.find_last_not_of(" \t");
    return out.substr(b, e - b + 1);
}

std::string_view LineEnd(std::string_view m) {
    size_t eol = m.find('\n');
    return eol != std::string_view::npos && eol > 0 && m[eol - 1] == '\r' ? "\r\n" : "\n";
}

bool Ascii(const std::string& s) {
    // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
    // pass the test.
    for (unsigned char c : s)
        if (c >= 0x80)
            return false;
    return true;
}

} // namespace

std::wstring LoadedHeader(std::string_view message, const char* name) {
    InitGMime();
    // A missing field and an empty one both give an empty string.
    Field f = FindField(message, name, nullptr);
    if (!f.found)
        return std::wstring();
    std::string raw = Unfold(message.substr(f.valueBegin, f.end - f.valueBegin));
    char* decoded = g_mime_utils_header_decode_text(nullptr, raw.c_str());
    std::wstring out = platform::FromUtf8(decoded ? decoded : raw.c_str());
    g_free(decoded);
    return out;
}

HRESULT SetLoadedHeader(std::string& message, const char* name, const std::wstring& value) {
    InitGMime();
    std::string utf8 = platform::ToUtf8(value);
    // A line end in the value would end the field early and let the rest be read as further
    // headers or as the body.
    if (utf8.find_first_of("\r\n") != std::string::npos)
        return E_INVALIDARG;
    std::string text = utf8;
    if (!Ascii(utf8)) {
        char* encoded = g_mime_utils_header_encode_text(nullptr, utf8.c_str(), "utf-8");
        if (!encoded)
            return E_OUTOFMEMORY;
        text = encoded;
        g_free(encoded);
    }
    try {
        size_t headerEnd = 0;
        Field f = FindField(message, name, &headerEnd);
        std::string field = std::string(name) + ": " + text;
        // Replacing stops before the field's line end, so that stays, while old folded lines go;
        // of several fields with the name only the first changes. A new field goes in front of the
        // blank line: in "A: b" CR LF CR LF "x" that is offset 6, and it brings its own line end.
        if (f.found)
            message.replace(f.begin, f.end - f.begin, field);
        else
            message.insert(headerEnd, field + std::string(LineEnd(message)));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

} // namespace CDO
