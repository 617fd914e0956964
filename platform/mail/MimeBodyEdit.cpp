/*
 * Finds the plain-text and HTML bodies of a raw MIME message, reads them as wide strings, and
 * replaces or adds them without rebuilding the rest. Both entry points at the end parse the
 * message into a tree of entities whose offsets index the message bytes, and Locate picks the
 * entities that matter. Reading then decodes those slices. Editing records its changes in a Plan
 * keyed by entity address, and a Renderer writes the new message, copying untouched entities as
 * slices. The message, the tree and the plan must therefore stay alive and in place until
 * rendering ends, and Prepare must run between filling the plan and Render.
 */
#include "platform/mail/MimeBodyEdit.h"

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/mail/MimeEntity.h"

#include <gmime/gmime.h>

#include <cstdio>
#include <map>
#include <new>
#include <random>
#include <set>
#include <vector>

namespace CDO {
namespace {

// A signature would no longer match edited content, and encrypted content cannot be read here, so
// the search never descends into these types. It only records that a body may be inside.
bool IsProtected(const MimeEntity& e) {
    return e.Is("multipart", "signed") || e.Is("multipart", "encrypted") ||
           e.Is("application", "pkcs7-mime") || e.Is("application", "x-pkcs7-mime");
}

// Text marked as an attachment is a file, not a body, even when its type matches.
bool IsTextLeaf(const MimeEntity& e, const char* subtype) {
    return !e.attachment && e.Is("text", subtype);
}

// An empty multipart is refused because Locate would have no first child to step into; its parent
// then becomes the container.
bool IsBodyCandidate(const MimeEntity& e) {
    return !e.attachment &&
           ((e.IsMultipart() && !e.children.empty()) || IsTextLeaf(e, "plain") || IsTextLeaf(e, "html"));
}

// Where the bodies of a message are, or would go.
struct Place {
    // Both point into the parsed tree and stay null when no such body was found.
    const MimeEntity* text = nullptr;
    const MimeEntity* html = nullptr;
    // Set when a body was not found but a protected part may hold it. EditMimeBodies then leaves
    // that body alone instead of adding a second one beside it.
    bool textProtected = false, htmlProtected = false;
    // Locate sets slot or container, not both. Neither is set when its walk ends at a protected
    // entity.
    const MimeEntity* slot = nullptr;        // the part that holds the bodies (a leaf or a multipart)
    const MimeEntity* alternative = nullptr; // the alternative part that holds them side by side
    const MimeEntity* container = nullptr;   // a mixed part whose first part is no body
};

// Takes the first plain part, and the last HTML one, either direct or as the root of a related
// part.
void ScanAlternative(const MimeEntity& alt, Place& p) {
    p.alternative = &alt;
    bool sawProtected = false;
    for (const MimeEntity& c : alt.children) {
        if (IsProtected(c)) {
            sawProtected = true;
        } else if (IsTextLeaf(c, "plain")) {
            if (!p.text)
                p.text = &c;
        } else if (IsTextLeaf(c, "html")) {
            p.html = &c; // the last one is the one a reader prefers
        } else if (c.Is("multipart", "related") && !c.children.empty()) {
            // The first child of a related part is taken as its root; the others are resources it
            // uses, such as inline images.
            const MimeEntity& root = c.children[0];
            if (IsTextLeaf(root, "html"))
                p.html = &root;
            else if (IsProtected(root))
                sawProtected = true;
        }
    }
    // Decided after the loop so that a readable part outweighs a protected sibling wherever it
    // stands. With children text/plain and multipart/signed, text is set, textProtected is false
    // and htmlProtected is true.
    p.textProtected = !p.text && sawProtected;
    p.htmlProtected = !p.html && sawProtected;
}

// Follows first children down from the root. For mixed{alternative{plain, html}, pdf} it steps
// from mixed to alternative, stops there as the slot, and takes both bodies from it.
Place Locate(const MimeEntity& root) {
    Place p;
    const MimeEntity* e = &root;
    for (;;) {
        if (IsProtected(*e)) {
            p.textProtected = p.htmlProtected = true;
            return p;
        }
        // Alternative and related parts end the walk because their children belong together and
        // are examined below. A leaf or an empty root multipart ends it too.
        if (!e->IsMultipart() || e->children.empty() || e->subtype == "alternative" ||
            e->subtype == "related")
            break;
        const MimeEntity& first = e->children[0];
        // The message opens with something like an attachment, so a new body has to go in front of
        // it. A protected first child is let through, and the next turn sets both flags.
        if (!IsBodyCandidate(first) && !IsProtected(first)) {
            p.container = e;
            return p;
        }
        e = &first;
    }
    // The slot may hold no body at all: a root of application/pdf ends here with text and html
    // both null.
    p.slot = e;
    if (e->IsMultipart() && !e->children.empty()) {
        if (e->subtype == "alternative") {
            ScanAlternative(*e, p);
        } else {
            // The slot stays the whole related part even when the body is its root, so wrapping
            // the slot keeps the HTML together with its resources.
            const MimeEntity& r = e->children[0];
            if (IsProtected(r))
                p.textProtected = p.htmlProtected = true;
            else if (IsTextLeaf(r, "html"))
                p.html = &r;
            else if (IsTextLeaf(r, "plain"))
                p.text = &r;
            else if (r.Is("multipart", "alternative") && !r.children.empty())
                ScanAlternative(r, p);
        }
    } else if (IsTextLeaf(*e, "plain")) {
        p.text = e;
    } else if (IsTextLeaf(*e, "html")) {
        p.html = e;
    }
    return p;
}

// ---- content transfer encodings and charsets

std::string Slice(std::string_view m, size_t b, size_t e) {
    return std::string(m.substr(b, e - b));
}

// Undoes base64, quoted-printable and uuencode. Under any other encoding name the bytes are
// returned as they stand.
std::string Decode(const std::string& raw, const std::string& encoding) {
    GMimeContentEncoding enc = g_mime_content_encoding_from_string(encoding.c_str());
    if (enc != GMIME_CONTENT_ENCODING_BASE64 && enc != GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE &&
        enc != GMIME_CONTENT_ENCODING_UUENCODE)
        return raw;
    GMimeEncoding state;
    g_mime_encoding_init_decode(&state, enc);
    // The outlen call gives an upper bound for the decoded size. The flush decodes and finishes in
    // one call, and its count trims the buffer.
    std::string out(g_mime_encoding_outlen(&state, raw.size()) + 16, '\0');
    size_t n = g_mime_encoding_flush(&state, raw.data(), raw.size(), out.data());
    out.resize(n);
    return out;
}

bool IsAscii(std::string_view bytes) {
    for (unsigned char c : bytes)
        if (c >= 0x80)
            return false;
    return true;
}

// GLib refuses NUL bytes in UTF-8; text parts may hold them.
bool IsUtf8(std::string_view bytes) {
    // Checks each run between NULs on its own: "ab\0cd" is validated as "ab" and "cd". A NUL is
    // never part of a multi-byte sequence, so the split cannot hide an error. Empty runs are
    // skipped and empty input passes.
    size_t start = 0;
    while (start <= bytes.size()) {
        size_t nul = bytes.find('\0', start);
        size_t end = nul == std::string_view::npos ? bytes.size() : nul;
        if (end > start && !g_utf8_validate(bytes.data() + start, gssize(end - start), nullptr))
            return false;
        start = end + 1;
    }
    return true;
}

bool IsUtf8Name(const std::string& charset) {
    return g_ascii_strcasecmp(charset.c_str(), "utf-8") == 0 ||
           g_ascii_strcasecmp(charset.c_str(), "utf8") == 0;
}

// Callers treat these names like a missing charset: the bytes are expected to be ASCII.
bool IsAsciiName(const std::string& charset) {
    static const char* names[] = {"us-ascii", "ascii", "ansi_x3.4-1968", "iso646-us", "us"};
    for (const char* n : names)
        if (g_ascii_strcasecmp(charset.c_str(), n) == 0)
            return true;
    return false;
}

// Returns false and leaves out untouched when the charset is unknown or a character has no form in
// the target. The length comes from written, not from a terminator, because the result may contain
// NULs.
bool Convert(std::string_view bytes, const char* to, const char* from, std::string& out) {
    gsize written = 0;
    GError* error = nullptr;
    gchar* converted = g_convert(bytes.data(), gssize(bytes.size()), to, from, nullptr, &written, &error);
    if (!converted) {
        if (error)
            g_error_free(error);
        return false;
    }
    out.assign(converted, written);
    g_free(converted);
    return true;
}

// The part's text as UTF-8. Bytes its charset does not explain are read as UTF-8 when
// they are that, else as Latin-1, so that nothing is lost on the way back.
std::string ToUtf8Text(const std::string& bytes, const std::string& charset) {
    if (charset.empty() || IsAsciiName(charset) || IsUtf8Name(charset)) {
        if (IsAscii(bytes) || IsUtf8(bytes))
            return bytes;
    } else {
        std::string out;
        if (Convert(bytes, "UTF-8", g_mime_charset_iconv_name(charset.c_str()), out))
            return out;
    }
    std::string out;
    // Every byte value is a Latin-1 character, so this last step has an answer for any input: byte
    // E9 becomes C3 A9.
    Convert(bytes, "UTF-8", "ISO-8859-1", out);
    return out;
}

// The transfer encoding must come off first, since the charset describes the decoded bytes. Line
// ends stay as the message has them.
std::wstring ReadText(std::string_view m, const MimeEntity& e) {
    std::string bytes = Decode(Slice(m, e.contentBegin, e.end), e.encoding);
    return platform::FromUtf8(ToUtf8Text(bytes, e.charset));
}

// The text with every line end as "\n" (a lone CR stays what it is).
std::string Lines(const std::wstring& text) {
    // Gives the form the encoders below expect, where "\n" alone means a line break: "a\r\nb"
    // becomes "a\nb".
    std::string utf8 = platform::ToUtf8(text);
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size(); ++i) {
        if (utf8[i] == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n')
            continue;
        out += utf8[i];
    }
    return out;
}

// Expects text from Lines. A "\r\n" still in the input would come out as "\r\r\n" when eol is
// "\r\n".
std::string WithLineEnds(std::string_view lines, std::string_view eol) {
    std::string out;
    out.reserve(lines.size() + lines.size() / 32);
    for (char c : lines) {
        if (c == '\n')
            out.append(eol);
        else
            out += c;
    }
    return out;
}

// Fit for 7bit: ASCII without NUL or lone CR, no line over 998 bytes.
bool IsClean7bit(std::string_view lines) {
    size_t length = 0;
    for (unsigned char c : lines) {
        if (c == '\n') {
            length = 0;
            continue;
        }
        // The count rises only for bytes that passed the other tests, so byte 998 of a line is
        // accepted and byte 999 is not. That is the mail line limit without its CRLF.
        if (c == 0 || c >= 0x80 || c == '\r' || ++length > 998)
            return false;
    }
    return true;
}

std::string QuotedPrintable(std::string_view lines, std::string_view eol) {
    std::string out;
    out.reserve(lines.size() + lines.size() / 8);
    size_t length = 0;
    auto put = [&](const char* token, size_t n) {
        // A token moves to the next line whole, so "=3D" is never split. Stopping at 75 leaves
        // room for the "=" of the soft break within the 76 allowed. At length 74 a three-byte
        // token would reach 77, so the break comes first and the length restarts at 3.
        if (length + n > 75) {
            out += '=';
            out.append(eol);
            length = 0;
        }
        out.append(token, n);
        length += n;
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(lines[i]);
        if (c == '\n') {
            out.append(eol);
            length = 0;
            continue;
        }
        // A space or tab at the end of a line may be stripped in transport, so it is encoded: "a "
        // before a line end becomes "a=20".
        bool lastOfLine = i + 1 == lines.size() || lines[i + 1] == '\n';
        // A line may not open with "-": decoded text could otherwise write a delimiter
        // line of an enclosing multipart.
        bool opensLine = length == 0 || length + 1 > 75;
        // At length 75 the next token starts a new line, so a "-" there counts as opening it and
        // becomes "=2D". A lone CR, a NUL and bytes from 0x80 up fail this test and are encoded as
        // well.
        if ((c >= 33 && c <= 126 && c != '=' && !(c == '-' && opensLine)) ||
            ((c == ' ' || c == '\t') && !lastOfLine)) {
            char literal = char(c);
            put(&literal, 1);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "=%02X", c);
            put(hex, 3);
        }
    }
    return out;
}

// Every line, the last included, gets eol, and empty input gives empty output. Sixty bytes encode
// to 80 characters, written as lines of 76 and 4.
std::string Base64(std::string_view bytes, std::string_view eol) {
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string_view text(encoded);
    std::string out;
    for (size_t i = 0; i < text.size(); i += 76) {
        out.append(text.substr(i, 76));
        out.append(eol);
    }
    g_free(encoded);
    return out;
}

// ---- header fields

std::string Trim(const std::string& text) {
    size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos)
        return std::string();
    return text.substr(b, text.find_last_not_of(" \t") - b + 1);
}

// The size is tested first because a string_view need not end in a NUL. Render uses this to choose
// the fields that move into the inner part when the root is wrapped.
bool IsContentField(std::string_view name) {
    return name.size() >= 8 && g_ascii_strncasecmp(name.data(), "Content-", 8) == 0;
}

// The raw field without its final line end, and that line end.
void SplitLineEnd(const std::string& field, std::string& body, std::string& end) {
    // Takes off "\r\n", "\n", a lone "\r" or nothing. Line ends of folds inside the field stay in
    // body.
    size_t cut = field.size();
    if (cut > 0 && field[cut - 1] == '\n')
        --cut;
    if (cut > 0 && field[cut - 1] == '\r')
        --cut;
    body = field.substr(0, cut);
    end = field.substr(cut);
}

// The Content-Type field with its charset parameter set to charset; every other byte
// of the field is kept.
std::string WithCharset(const std::string& field, const std::string& charset, std::string_view eol) {
    // Scans for the parameter instead of searching for the word, so that "charset=" inside a
    // quoted file name or a comment is not mistaken for it. In "text/plain; charset=us-ascii;
    // format=flowed" only us-ascii is replaced.
    std::string body, end;
    SplitLineEnd(field, body, end);
    if (end.empty())
        end = std::string(eol);
    size_t i = body.find(':');
    i = i == std::string::npos ? body.size() : i + 1;
    while (i < body.size()) {
        char c = body[i];
        // A backslash escapes the next character, so \" does not end the quoted string.
        if (c == '"') {
            for (++i; i < body.size() && body[i] != '"'; ++i)
                if (body[i] == '\\')
                    ++i;
            ++i;
            continue;
        }
        // Comments in header fields may nest, hence the depth count.
        if (c == '(') {
            int depth = 1;
            for (++i; i < body.size() && depth > 0; ++i)
                depth += body[i] == '(' ? 1 : body[i] == ')' ? -1 : 0;
            continue;
        }
        ++i;
        if (c != ';')
            continue;
        size_t n = body.find_first_not_of(" \t\r\n", i);
        if (n == std::string::npos)
            break;
        size_t eq = body.find('=', n);
        if (eq == std::string::npos)
            break;
        size_t nameEnd = body.find_last_not_of(" \t\r\n", eq - 1);
        // White space before the "=" is not part of the name, and a "=" with nothing before it
        // gives an empty name.
        std::string name = body.substr(n, nameEnd == std::string::npos || nameEnd < n ? 0 : nameEnd - n + 1);
        if (g_ascii_strcasecmp(name.c_str(), "charset") != 0) {
            i = eq + 1;
            continue;
        }
        size_t v = body.find_first_not_of(" \t\r\n", eq + 1);
        if (v == std::string::npos)
            v = body.size();
        // The range v to ve covers the old value with its quotes, if any. The min keeps ve inside
        // the field when a closing quote is absent.
        size_t ve = v;
        if (ve < body.size() && body[ve] == '"') {
            for (++ve; ve < body.size() && body[ve] != '"'; ++ve)
                if (body[ve] == '\\')
                    ++ve;
            ve = std::min(ve + 1, body.size());
        } else {
            while (ve < body.size() && body[ve] != ';' && body[ve] != ' ' && body[ve] != '\t' &&
                   body[ve] != '\r' && body[ve] != '\n' && body[ve] != '(')
                ++ve;
        }
        return body.substr(0, v) + charset + body.substr(ve) + end;
    }
    // Reached when no charset parameter was found. It is added before the line end so that it
    // stays within this field. The caller checks the result with ReadsAsUtf8.
    return body + "; charset=" + charset + end;
}

// Whether a Content-Type field names the entity's type with the charset UTF-8.
bool ReadsAsUtf8(const std::string& field, const MimeEntity& e) {
    // Unfolds the value by dropping its line breaks, since the parser is given the bare value and
    // not a raw header field.
    std::string value;
    size_t colon = field.find(':');
    for (size_t i = colon == std::string::npos ? field.size() : colon + 1; i < field.size(); ++i)
        if (field[i] != '\r' && field[i] != '\n')
            value += field[i];
    GMimeContentType* ct = g_mime_content_type_parse(nullptr, value.c_str());
    if (!ct)
        return false;
    const char* type = g_mime_content_type_get_media_type(ct);
    const char* subtype = g_mime_content_type_get_media_subtype(ct);
    const char* charset = g_mime_content_type_get_parameter(ct, "charset");
    // Type and subtype are compared too, because a malformed field may parse as something other
    // than the entity was taken for. The strings belong to ct, so the comparison has to finish
    // before the unref.
    bool ok = type && subtype && charset && g_ascii_strcasecmp(type, e.type.c_str()) == 0 &&
              g_ascii_strcasecmp(subtype, e.subtype.c_str()) == 0 &&
              g_ascii_strcasecmp(charset, "utf-8") == 0;
    g_object_unref(ct);
    return ok;
}

std::string NewBoundary(std::string_view message, std::mt19937_64& random) {
    static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    for (;;) {
        // "=_" cannot occur in quoted-printable or base64 content, which keeps the boundary apart
        // from encoded parts. The random tail is drawn again if the message already contains the
        // result.
        std::string b = "=_Part_";
        for (int i = 0; i < 24; ++i)
            b += alphabet[random() % (sizeof alphabet - 1)];
        if (message.find(b) == std::string_view::npos)
            return b;
    }
}

// ---- the rewrite

struct Wrap {
    // The entity that is to share a new multipart of this subtype with the existing one; before
    // puts it first.
    std::string subtype;
    std::string entity;
    bool before = true;
};

struct Plan {
    // The values point at the caller's strings, which are not copied.
    std::map<const MimeEntity*, const std::wstring*> rewrite;
    // Each number is the index of the child the new part goes in front of. An index equal to the
    // number of children puts it after the last one.
    std::map<const MimeEntity*, std::vector<std::pair<size_t, std::string>>> inserts;
    std::map<const MimeEntity*, Wrap> wraps;
};

// One entity in pieces: its header fields, the blank line, the content.
struct Pieces {
    // Raw bytes of each field, folds and line end included.
    std::vector<std::string> fields;
    std::string blank, content;
    // Consumes the pieces: the content, the largest, is moved rather than copied.
    std::string Join() {
        std::string head;
        for (const std::string& f : fields)
            head += f;
        head += blank;
        content.insert(0, head);
        return std::move(content);
    }
};

class Renderer {
public:
    // The plan may still be empty here. EditMimeBodies calls NewPart and NewAlternative on this
    // object to fill it, which works because only a reference is kept.
    Renderer(std::string_view message, const Plan& plan, std::mt19937_64& random)
        : m_message(message), m_eol(MimeLineEnd(message)), m_plan(plan), m_random(random) {}

    // Marks the entities the plan changes and every entity that holds one, so that
    // every other entity is copied as one slice.
    void Prepare(const MimeEntity& root) {
        // Without this call no entity is marked, and Render would return the message unchanged.
        std::vector<const MimeEntity*> path;
        Mark(root, path);
    }

    std::string Render(const MimeEntity& e, bool root) {
        if (!m_touched.count(&e))
            return std::string(m_message.substr(e.begin, e.end - e.begin));
        auto wrap = m_plan.wraps.find(&e);
        if (wrap == m_plan.wraps.end())
            return PiecesOf(e, root).Join();
        // PiecesOf applies a rewrite first, so one entity can be both rewritten and wrapped, as
        // when a plain message gets new text and a first HTML body.
        Pieces inner = PiecesOf(e, root);
        std::string boundary = NewBoundary(m_message, m_random);
        std::string head, innerEntity;
        if (root) {
            // When the root is wrapped, fields such as From and Subject must stay at the top of
            // the message, while Content-* fields describe the old content and move into the inner
            // part with it.
            std::vector<std::string> own, content;
            bool hasVersion = false;
            for (size_t i = 0; i < inner.fields.size(); ++i) {
                // A header that ended the message without a line end gets one.
                if (inner.fields[i].empty() || inner.fields[i].back() != '\n')
                    inner.fields[i] += m_eol;
                std::string name = inner.fields[i].substr(0, inner.fields[i].find(':'));
                (IsContentField(name) ? content : own).push_back(inner.fields[i]);
                hasVersion = hasVersion || g_ascii_strcasecmp(Trim(name).c_str(), "MIME-Version") == 0;
            }
            for (const std::string& f : own)
                head += f;
            if (!hasVersion)
                head += "MIME-Version: 1.0" + m_eol;
            for (const std::string& f : content)
                innerEntity += f;
            // The line end here is the blank line after the moved fields. If there were none, the
            // inner part starts with it and counts as text/plain by default.
            innerEntity += m_eol + inner.content;
        } else {
            innerEntity = inner.Join();
        }
        head += MultipartField(wrap->second.subtype, boundary) + m_eol;
        const std::string& first = wrap->second.before ? wrap->second.entity : innerEntity;
        const std::string& second = wrap->second.before ? innerEntity : wrap->second.entity;
        // The line end before a delimiter belongs to the delimiter, so neither part gains a byte.
        std::string out = head + "--" + boundary + m_eol + first + m_eol + "--" + boundary + m_eol + second +
                          m_eol + "--" + boundary + "--";
        // A nested multipart gets no final line end, because the parent's next delimiter brings
        // one.
        return root ? out + m_eol : out;
    }

    // A new text part of the given subtype.
    std::string NewPart(const char* subtype, const std::wstring& text) {
        // The part ends without an added line end; whoever places it supplies the one before the
        // next delimiter.
        std::string lines = Lines(text);
        bool clean = IsClean7bit(lines);
        std::string out = std::string("Content-Type: text/") + subtype + "; charset=utf-8" + m_eol +
                          "Content-Transfer-Encoding: " + (clean ? "7bit" : "quoted-printable") + m_eol +
                          m_eol;
        return out + (clean ? WithLineEnds(lines, m_eol) : QuotedPrintable(lines, m_eol));
    }

    // Plain text goes first because readers prefer the last alternative they can show.
    std::string NewAlternative(const std::string& text, const std::string& html) {
        std::string boundary = NewBoundary(m_message, m_random);
        return MultipartField("alternative", boundary) + m_eol + "--" + boundary + m_eol + text + m_eol +
               "--" + boundary + m_eol + html + m_eol + "--" + boundary + "--";
    }

private:
    static bool HasField(const MimeEntity& e, std::string_view name) {
        return FindMimeField(e, name) != nullptr;
    }

    // The path is a stack from the root down to e. If only the plain part of
    // mixed{alternative{plain, html}, pdf} is rewritten, then mixed, alternative and plain are
    // marked, while html and pdf are copied.
    void Mark(const MimeEntity& e, std::vector<const MimeEntity*>& path) {
        path.push_back(&e);
        if (m_plan.rewrite.count(&e) || m_plan.inserts.count(&e) || m_plan.wraps.count(&e))
            m_touched.insert(path.begin(), path.end());
        for (const MimeEntity& c : e.children)
            Mark(c, path);
        path.pop_back();
    }

    std::string MultipartField(const std::string& subtype, const std::string& boundary) {
        // The tab makes the second line a continuation of the field. The quotes are required
        // because the boundary contains "=".
        return "Content-Type: multipart/" + subtype + ";" + m_eol + "\tboundary=\"" + boundary + "\"" + m_eol;
    }

    Pieces PiecesOf(const MimeEntity& e, bool root) {
        auto rewrite = m_plan.rewrite.find(&e);
        if (rewrite != m_plan.rewrite.end())
            return Rewritten(e, *rewrite->second, root);
        Pieces p;
        for (const MimeHeaderField& f : e.fields)
            p.fields.push_back(Slice(m_message, f.begin, f.end));
        p.blank = Slice(m_message, e.blankBegin, e.contentBegin);
        // Content reads the first delimiter and the last child, so it must not be called for an
        // entity without children.
        p.content = e.children.empty() ? Slice(m_message, e.contentBegin, e.end) : Content(e);
        return p;
    }

    // A multipart's content with its parts rendered and new parts put in place.
    std::string Content(const MimeEntity& e) {
        static const std::vector<std::pair<size_t, std::string>> none;
        auto found = m_plan.inserts.find(&e);
        const auto& inserts = found == m_plan.inserts.end() ? none : found->second;
        bool insertsAfter = false;
        for (const auto& insert : inserts)
            insertsAfter = insertsAfter || insert.first >= e.children.size();
        std::string delimiter = m_eol + "--" + e.boundary + m_eol;
        std::string out;
        out.reserve(e.end - e.contentBegin + 4096);
        // Copies whatever stands before the first delimiter.
        out.append(m_message.substr(e.contentBegin, e.delimiterBegin[0] - e.contentBegin));
        for (size_t i = 0; i < e.children.size(); ++i) {
            const MimeEntity& c = e.children[i];
            out.append(m_message.substr(e.delimiterBegin[i], c.begin - e.delimiterBegin[i]));
            bool hasInsert = false;
            for (const auto& insert : inserts)
                hasInsert = hasInsert || insert.first == i;
            // An untouched child with an insert in front of it still takes the long way, since its
            // delimiter has to be shared out.
            if (!m_touched.count(&c) && !hasInsert) {
                // Copied as it stands, with the line ends it has.
                out.append(m_message.substr(c.begin, c.end - c.begin));
                continue;
            }
            std::string part = Render(c, false);
            // A delimiter that ends the message has no line end of its own.
            bool opened = out.back() == '\n';
            std::string open = out.back() == '\r' && m_eol == "\r\n" ? "\n" : m_eol;
            // A new part before this one takes this delimiter and gives it a new one.
            for (const auto& insert : inserts)
                if (insert.first == i) {
                    // The delimiter already copied now introduces the new part, and the added one
                    // introduces the old child.
                    out += (opened ? "" : open) + insert.second + delimiter;
                    opened = true;
                }
            if (!part.empty() && !opened)
                out += open;
            // An empty part has no line end of its own before the next delimiter; a part
            // added after the last one brings its own delimiter, line end first.
            bool last = i + 1 == e.children.size();
            // Offset of the first original byte that follows this part, used to see whether a line
            // end is already there.
            size_t next = last ? c.end : e.delimiterBegin[i + 1];
            if (!part.empty() && c.begin == c.end && next < e.end && m_message[next] != '\r' &&
                m_message[next] != '\n' && !(last && insertsAfter))
                part += m_eol;
            out += part;
        }
        // Everything after the last child, including the closing delimiter if there is one.
        std::string_view tail = m_message.substr(e.children.back().end, e.end - e.children.back().end);
        for (const auto& insert : inserts)
            if (insert.first >= e.children.size()) {
                // After a lone CR a bare LF would join it into a line end and turn the
                // line before into something else (a delimiter, say): give it its own.
                if (!out.empty() && out.back() == '\r' && m_eol == "\n")
                    out += "\r";
                out += delimiter + insert.second;
                if (!tail.empty() && tail[0] != '\r' && tail[0] != '\n')
                    out += m_eol;
            }
        out.append(tail);
        return out;
    }

    // Keeps the part's charset and transfer encoding when they can carry the new text, and
    // otherwise falls back to UTF-8, quoted-printable or both. Only the fields this affects are
    // changed.
    Pieces Rewritten(const MimeEntity& e, const std::wstring& text, bool root) {
        Pieces p;
        for (const MimeHeaderField& f : e.fields)
            p.fields.push_back(Slice(m_message, f.begin, f.end));
        std::string lines = Lines(text);
        std::string charset = e.charset;
        std::string bytes;
        bool toUtf8 = false;
        // "café" in a us-ascii part forces UTF-8. In an ISO-8859-1 part it fits as byte E9, but a
        // euro sign does not, so the conversion fails and UTF-8 is used.
        if (charset.empty() || IsAsciiName(charset)) {
            toUtf8 = !IsAscii(lines);
            bytes = lines;
        } else if (IsUtf8Name(charset)) {
            bytes = lines;
        } else if (!Convert(lines, g_mime_charset_iconv_name(charset.c_str()), "UTF-8", bytes)) {
            toUtf8 = true;
            bytes = lines;
        }
        std::string encoding = e.encoding;
        bool newEncoding = false;
        if (encoding == "base64") {
            // Encoded text uses CRLF line breaks whatever the message uses; m_eol only separates
            // the base64 lines.
            p.content = Base64(WithLineEnds(bytes, "\r\n"), m_eol);
        } else if (encoding == "quoted-printable") {
            p.content = QuotedPrintable(bytes, m_eol);
        } else if (encoding == "8bit" || encoding == "binary" ||
                   ((encoding.empty() || encoding == "7bit") && IsClean7bit(bytes))) {
            p.content = WithLineEnds(bytes, m_eol);
        } else {
            // Reached by 7bit or unlabelled parts whose new bytes are not fit for 7bit, and by
            // encodings not written here, such as uuencode.
            newEncoding = true;
            p.content = QuotedPrintable(bytes, m_eol);
        }
        bool added = false;
        if (toUtf8) {
            bool found = false;
            // p.fields and e.fields share indexes only while nothing is inserted in the middle.
            // New fields are therefore appended, and MIME-Version goes in after both searches.
            for (size_t i = 0; i < e.fields.size() && !found; ++i)
                if (g_ascii_strcasecmp(e.fields[i].name.c_str(), "Content-Type") == 0) {
                    p.fields[i] = WithCharset(p.fields[i], "utf-8", m_eol);
                    // A field too malformed to take the parameter in place is written anew.
                    if (!ReadsAsUtf8(p.fields[i], e))
                        p.fields[i] = "Content-Type: text/" + e.subtype + "; charset=utf-8" + m_eol;
                    found = true;
                }
            if (!found) {
                p.fields.push_back("Content-Type: text/" + e.subtype + "; charset=utf-8" + m_eol);
                added = true;
            }
        }
        if (newEncoding) {
            std::string field = "Content-Transfer-Encoding: quoted-printable" + m_eol;
            bool found = false;
            for (size_t i = 0; i < e.fields.size() && !found; ++i)
                if (g_ascii_strcasecmp(e.fields[i].name.c_str(), "Content-Transfer-Encoding") == 0) {
                    p.fields[i] = field;
                    found = true;
                }
            if (!found) {
                p.fields.push_back(field);
                added = true;
            }
        }
        // Only the message header carries MIME-Version. Since added means a field was just
        // appended, end() - 1 is valid.
        if (added && root && !HasField(e, "MIME-Version"))
            p.fields.insert(p.fields.end() - 1, "MIME-Version: 1.0" + m_eol);
        // A field that ended the text without a line end gets one before the blank line.
        if (!p.fields.empty() && !p.fields.back().empty() && p.fields.back().back() != '\n')
            p.fields.back() += m_eol;
        // A header that ended the message without a line end may now have a field after it, and
        // the two would otherwise run together.
        for (size_t i = 0; i + 1 < p.fields.size(); ++i)
            if (!p.fields[i].empty() && p.fields[i].back() != '\n')
                p.fields[i] += m_eol;
        p.blank = Slice(m_message, e.blankBegin, e.contentBegin);
        // Without a complete blank line the new content would be read as part of the header.
        if (p.blank.empty() || p.blank.back() != '\n')
            p.blank = m_eol;
        return p;
    }

    std::string_view m_message;
    // Taken from the message so that new lines end the way the existing ones do.
    std::string m_eol;
    const Plan& m_plan;
    std::set<const MimeEntity*> m_touched;
    std::mt19937_64& m_random;
};

// Two draws fill the upper and lower halves of the 64-bit seed.
std::mt19937_64 Seeded() {
    std::random_device device;
    return std::mt19937_64((uint64_t(device()) << 32) ^ device());
}

} // namespace

// Clears bodies first, so nothing from an earlier call remains. The has flags tell an empty body
// from an absent one.
void ReadMimeBodies(std::string_view message, MimeBodies& bodies) {
    bodies = MimeBodies();
    MimeEntity root;
    ParseMimeEntity(message, root);
    Place p = Locate(root);
    if (p.text) {
        bodies.hasText = true;
        bodies.text = ReadText(message, *p.text);
    }
    if (p.html) {
        bodies.hasHtml = true;
        bodies.html = ReadText(message, *p.html);
    }
    bodies.textProtected = p.textProtected;
    bodies.htmlProtected = p.htmlProtected;
}

// A null text or html leaves that body alone, while an empty string writes an empty body. Returns
// S_FALSE when a requested body was left because it is protected, with the matching bits in left,
// which may be null.
HRESULT EditMimeBodies(std::string_view message, const std::wstring* text, const std::wstring* html,
                       std::string& out, unsigned* left) try {
    if (left)
        *left = 0;
    MimeEntity root;
    ParseMimeEntity(message, root);
    Place p = Locate(root);
    unsigned unwritten = 0;
    if (text && p.textProtected) {
        unwritten |= kMimeTextLeft;
        // Dropping the pointer cancels only this request; the other body is still written.
        text = nullptr;
    }
    if (html && p.htmlProtected) {
        unwritten |= kMimeHtmlLeft;
        html = nullptr;
    }
    if (left)
        *left = unwritten;
    if (!text && !html) {
        out.assign(message);
        return unwritten ? S_FALSE : S_OK;
    }

    // One generator per thread needs no lock and is seeded only on first use.
    static thread_local std::mt19937_64 random = Seeded();
    Plan plan;
    Renderer r(message, plan, random);
    auto wrap = [&](const MimeEntity* e, const char* subtype, std::string entity, bool before) {
        plan.wraps[e] = Wrap{subtype, std::move(entity), before};
    };
    if (text && p.text)
        plan.rewrite[p.text] = text;
    if (html && p.html)
        plan.rewrite[p.html] = html;
    // With neither body present and no alternative to hold them, the two are added as a single
    // unit. A lone application/pdf becomes mixed{alternative{plain, html}, pdf}.
    bool newText = text && !p.text, newHtml = html && !p.html;
    if (newText && newHtml && !p.alternative) {
        std::string both = r.NewAlternative(r.NewPart("plain", *text), r.NewPart("html", *html));
        if (p.container)
            plan.inserts[p.container].push_back({0, both});
        else
            wrap(p.slot, "mixed", both, true);
    } else {
        // New text goes first in an existing alternative. Beside lone HTML the slot is wrapped, so
        // related{html, image} becomes alternative{plain, related{html, image}}. With no body at
        // all it goes ahead of the other content.
        if (newText) {
            std::string part = r.NewPart("plain", *text);
            if (p.alternative)
                plan.inserts[p.alternative].push_back({0, part});
            else if (p.html)
                wrap(p.slot, "alternative", part, true);
            else if (p.container)
                plan.inserts[p.container].push_back({0, part});
            else
                wrap(p.slot, "mixed", part, true);
        }
        // New HTML goes last in an alternative, where readers prefer it. Beside lone text only
        // that text is wrapped, not the slot, so related{plain, image} becomes
        // related{alternative{plain, html}, image}.
        if (newHtml) {
            std::string part = r.NewPart("html", *html);
            if (p.alternative)
                plan.inserts[p.alternative].push_back({p.alternative->children.size(), part});
            else if (p.text)
                wrap(p.text, "alternative", part, false);
            else if (p.container)
                plan.inserts[p.container].push_back({0, part});
            else
                wrap(p.slot, "mixed", part, true);
        }
    }
    // The plan must be complete by now, because entities added to it later would not be marked.
    r.Prepare(root);
    out = r.Render(root, true);
    return unwritten ? S_FALSE : S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

} // namespace CDO
