#include "platform/mail/MimeEntity.h"
#include "platform/mail/GMimeSupport.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cstring>

namespace CDO {
namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = char(g_ascii_tolower(c));
    return out;
}

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// One past the end of the line that starts at pos (its line end included), within limit.
size_t LineAfter(std::string_view text, size_t pos, size_t limit) {
    const void* nl = std::memchr(text.data() + pos, '\n', limit - pos);
    return nl ? size_t(static_cast<const char*>(nl) - text.data()) + 1 : limit;
}

// The line's text without its line end. A CR is part of the line end only before a
// LF: a line cut at the end of a part (its CR LF taken by the enclosing delimiter)
// keeps a CR of its own.
std::string_view LineText(std::string_view text, size_t pos, size_t next) {
    size_t e = next;
    if (e > pos && text[e - 1] == '\n') {
        --e;
        if (e > pos && text[e - 1] == '\r')
            --e;
    }
    return text.substr(pos, e - pos);
}

bool IsFieldName(std::string_view name) {
    if (name.empty())
        return false;
    for (char c : name)
        if (c <= ' ' || c > '~')
            return false;
    return true;
}

void ParseHeaders(std::string_view text, size_t limit, MimeEntity& e) {
    size_t pos = e.begin;
    while (pos < limit) {
        size_t next = LineAfter(text, pos, limit);
        std::string_view line = LineText(text, pos, next);
        if (line.empty()) {
            e.blankBegin = pos;
            e.contentBegin = next;
            return;
        }
        if ((line[0] == ' ' || line[0] == '\t') && !e.fields.empty()) {
            MimeHeaderField& f = e.fields.back();
            f.value.append(line);
            f.end = next;
            pos = next;
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || !IsFieldName(line.substr(0, colon)))
            break;
        MimeHeaderField f;
        f.begin = pos;
        f.end = next;
        f.name = std::string(line.substr(0, colon));
        f.value = std::string(line.substr(colon + 1));
        e.fields.push_back(std::move(f));
        pos = next;
    }
    // No blank line: the content starts at the first line that is not a field.
    e.blankBegin = e.contentBegin = pos;
}

std::string Trimmed(const std::string& value) {
    size_t b = value.find_first_not_of(" \t");
    if (b == std::string::npos)
        return std::string();
    size_t e = value.find_last_not_of(" \t");
    return value.substr(b, e - b + 1);
}

void ReadContentFields(MimeEntity& e, const char* defaultType, const char* defaultSubtype) {
    e.type = defaultType;
    e.subtype = defaultSubtype;
    for (MimeHeaderField& f : e.fields) {
        size_t b = f.value.find_first_not_of(" \t");
        f.value.erase(0, b == std::string::npos ? f.value.size() : b);
    }
    if (const MimeHeaderField* f = FindMimeField(e, "Content-Type")) {
        GMimeContentType* ct = g_mime_content_type_parse(nullptr, f->value.c_str());
        if (ct) {
            const char* type = g_mime_content_type_get_media_type(ct);
            const char* subtype = g_mime_content_type_get_media_subtype(ct);
            // A value GMime cannot read falls back to its own default; keep ours then.
            if (type && subtype && *type && *subtype && f->value.find('/') != std::string::npos) {
                e.type = Lower(type);
                e.subtype = Lower(subtype);
            }
            if (const char* charset = g_mime_content_type_get_parameter(ct, "charset"))
                e.charset = Lower(charset);
            if (const char* boundary = g_mime_content_type_get_parameter(ct, "boundary")) {
                // A boundary is printable text; one with a control character (a CR, say)
                // cannot be told apart from a line end, so such a part stays whole.
                std::string_view b(boundary);
                bool printable = true;
                for (char c : b)
                    printable = printable && static_cast<unsigned char>(c) >= 0x20 &&
                                static_cast<unsigned char>(c) <= 0x7E;
                if (printable)
                    e.boundary = boundary;
            }
            g_object_unref(ct);
        }
    }
    if (const MimeHeaderField* f = FindMimeField(e, "Content-Transfer-Encoding"))
        e.encoding = Lower(Trimmed(f->value));
    if (const MimeHeaderField* f = FindMimeField(e, "Content-Disposition")) {
        GMimeContentDisposition* d = g_mime_content_disposition_parse(nullptr, f->value.c_str());
        if (d) {
            e.attachment = g_mime_content_disposition_is_attachment(d);
            g_object_unref(d);
        }
    }
}

// The delimiter line at pos, if it is one: "--" boundary, then "--" for the close
// delimiter, then only blanks.
bool IsDelimiter(std::string_view line, const std::string& boundary, bool& close) {
    if (line.size() < boundary.size() + 2 || line[0] != '-' || line[1] != '-' ||
        line.compare(2, boundary.size(), boundary) != 0)
        return false;
    std::string_view rest = line.substr(boundary.size() + 2);
    close = rest.size() >= 2 && rest[0] == '-' && rest[1] == '-';
    if (close)
        rest.remove_prefix(2);
    return rest.find_first_not_of(" \t") == std::string_view::npos;
}

void Parse(std::string_view text, size_t begin, size_t end, int depth, const char* defaultType,
           const char* defaultSubtype, MimeEntity& e);

void SplitMultipart(std::string_view text, int depth, MimeEntity& e) {
    e.closeBegin = e.end;
    if (e.boundary.empty() || depth >= kMimeMaxDepth)
        return;
    bool digest = e.subtype == "digest";
    size_t pos = e.contentBegin;
    size_t childBegin = std::string::npos;
    auto finishChild = [&](size_t delimiterStart) {
        if (childBegin == std::string::npos)
            return;
        MimeEntity child;
        size_t childEnd = std::max(delimiterStart, childBegin);
        Parse(text, childBegin, childEnd, depth + 1, digest ? "message" : "text", digest ? "rfc822" : "plain",
              child);
        e.children.push_back(std::move(child));
    };
    while (pos < e.end) {
        size_t next = LineAfter(text, pos, e.end);
        bool close = false;
        if (IsDelimiter(LineText(text, pos, next), e.boundary, close)) {
            // The line end before the delimiter is the delimiter's, unless the line
            // opens the content or directly follows the previous delimiter line.
            size_t start = pos;
            size_t floor = childBegin == std::string::npos ? e.contentBegin : childBegin;
            if (start > floor && text[start - 1] == '\n') {
                --start;
                if (start > floor && text[start - 1] == '\r')
                    --start;
            }
            finishChild(start);
            if (close) {
                e.closeBegin = start;
                return;
            }
            e.delimiterBegin.push_back(start);
            childBegin = next;
        }
        pos = next;
    }
    // No close delimiter: the last part runs to the end.
    if (childBegin != std::string::npos) {
        finishChild(e.end);
        e.closeBegin = e.end;
    }
}

void Parse(std::string_view text, size_t begin, size_t end, int depth, const char* defaultType,
           const char* defaultSubtype, MimeEntity& e) {
    e.begin = begin;
    e.end = end;
    ParseHeaders(text, end, e);
    ReadContentFields(e, defaultType, defaultSubtype);
    if (e.IsMultipart())
        SplitMultipart(text, depth, e);
    else
        e.closeBegin = e.end;
}

} // namespace

void ParseMimeEntity(std::string_view message, MimeEntity& root) {
    InitGMime();
    root = MimeEntity();
    Parse(message, 0, message.size(), 0, "text", "plain", root);
}

const MimeHeaderField* FindMimeField(const MimeEntity& entity, std::string_view name) {
    for (const MimeHeaderField& f : entity.fields)
        if (SameName(f.name, name))
            return &f;
    return nullptr;
}

std::string_view MimeLineEnd(std::string_view message) {
    size_t nl = message.find('\n');
    if (nl == std::string_view::npos)
        return "\r\n";
    return nl > 0 && message[nl - 1] == '\r' ? "\r\n" : "\n";
}

} // namespace CDO
