/*
 * Turns a list of rules into an XML archive text and back, and moves that text to and from disk.
 * Write has Format build all the bytes before it opens a temporary file; Read loads the file whole
 * and hands it to Parse. Parse works from the outside in: size, declaration, document type, root
 * attributes, element count, then the items one by one through ReadItem. Format and ReadItem must
 * stay in step, because the six fields are matched by position as well as by name. No state is
 * kept between calls.
 */
#include "exchange/ConsolePanel/RuleFile.h"

#include "platform/base/Text.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <unistd.h>

namespace RuleFile {
namespace {

// Appends to out without clearing it, so Format empties its buffer between two fields.
void Escaped(std::string& out, const std::wstring& text) {
    // XML cannot carry a NUL or the other C0 controls but tab, LF and CR: a text ends at
    // its first NUL (as the registry text it came from does) and the others are left out,
    // so the file always reads back.
    std::wstring clean;
    for (wchar_t c : text) {
        if (c == L'\0')
            break;
        if (c < 0x20 && c != L'\t' && c != L'\n' && c != L'\r')
            continue;
        clean += c;
    }
    // Escaping byte by byte cannot split a character: the bytes of a multi-byte UTF-8 sequence are
    // all 0x80 or above and match none of the cases. The text a<b goes out as a&lt;b.
    for (char c : platform::ToUtf8(clean)) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
}

// The value goes out as it stands, so a text has to pass through Escaped first; the numbers need
// no escaping.
void Field(std::string& out, const char* name, const std::string& value) {
    out += "\t\t<";
    out += name;
    out += '>';
    out += value;
    out += "</";
    out += name;
    out += ">\r\n";
}

// ---- reading

struct DocFree {
    // Frees the whole tree, so the node pointers Parse collects are good only while its doc lives.
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// Accepts null, which lets Parse pass the root on without a test of its own.
bool IsName(const xmlNode* node, const char* name) {
    return node && node->type == XML_ELEMENT_NODE &&
           std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// Comments count as blank as well, so a commented file still reads; a CDATA section between
// elements does not.
bool IsBlank(const xmlNode* node) {
    if (node->type == XML_COMMENT_NODE)
        return true;
    if (node->type != XML_TEXT_NODE || !node->content)
        return false;
    for (const xmlChar* p = node->content; *p; ++p)
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n')
            return false;
    return true;
}

// The element children of a node; false when anything but blanks lies between them.
bool Elements(const xmlNode* parent, std::vector<const xmlNode*>& out) {
    // Children are appended in document order, which ReadItem and Parse rely on when they index
    // the result.
    for (const xmlNode* n = parent->children; n; n = n->next) {
        if (n->type == XML_ELEMENT_NODE)
            out.push_back(n);
        else if (!IsBlank(n))
            return false;
    }
    return true;
}

// Text content of an element that holds nothing but text.
bool TextOf(const xmlNode* element, std::string& out) {
    out.clear();
    // One text may be spread over several text and CDATA nodes, so they are joined. An entity
    // reference that was not substituted is a node of another type and fails the element; an empty
    // element gives an empty text and true.
    for (const xmlNode* n = element->children; n; n = n->next) {
        if (n->type != XML_TEXT_NODE && n->type != XML_CDATA_SECTION_NODE)
            return false;
        if (n->content)
            out += reinterpret_cast<const char*>(n->content);
    }
    return true;
}

// The result is a view into the caller's characters and must not outlive them.
std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && std::strchr(" \t\r\n", s.front()))
        s.remove_prefix(1);
    while (!s.empty() && std::strchr(" \t\r\n", s.back()))
        s.remove_suffix(1);
    return s;
}

template <class T> bool Number(const xmlNode* element, T& value) {
    std::string text;
    if (!TextOf(element, text))
        return false;
    std::string_view digits = Trimmed(text);
    if (digits.empty())
        return false;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole trimmed text has to be used up: " 12 " reads as 12, while "12x" stops at the x and
    // fails. A value too large for T fails through ec.
    return ec == std::errc() && end == digits.data() + digits.size();
}

bool Attribute(const xmlNode* node, const char* name, std::string& value) {
    // xmlGetProp returns a copy that the caller must free. An attribute that is present but empty
    // still counts as found.
    xmlChar* text = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (!text)
        return false;
    value = reinterpret_cast<const char*>(text);
    xmlFree(text);
    return true;
}

// On false the rule may already hold some numbers; Parse drops it in that case.
bool ReadItem(const xmlNode* item, Rule& rule) {
    std::vector<const xmlNode*> f;
    if (!Elements(item, f) || f.size() != 6)
        return false;
    static const char* const names[] = {"Name", "Type", "Description", "strValue", "intValue", "isDelete"};
    for (size_t i = 0; i < 6; ++i)
        if (!IsName(f[i], names[i]))
            return false;
    std::string name, description, value;
    // Read as a number first so that a 2 is refused instead of passing for true.
    int deleted = 0;
    if (!TextOf(f[0], name) || !Number(f[1], rule.Type) || !TextOf(f[2], description) ||
        !TextOf(f[3], value) || !Number(f[4], rule.intValue) || !Number(f[5], deleted) ||
        (deleted != 0 && deleted != 1))
        return false;
    rule.Name = platform::FromUtf8(name);
    rule.Description = platform::FromUtf8(description);
    rule.strValue = platform::FromUtf8(value);
    rule.isDelete = deleted == 1;
    return true;
}

} // namespace

std::string Format(const std::vector<Rule>& rules) {
    std::string out;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\r\n";
    out += "<!DOCTYPE boost_serialization>\r\n";
    out += "<boost_serialization signature=\"serialization::archive\" version=\"9\">\r\n";
    // Parse does not look at the class and tracking attributes, nor at this element's name; they
    // are there for the layout.
    out += "<m_rules class_id=\"0\" tracking_level=\"0\" version=\"0\">\r\n";
    // Must equal the number of items written below, since Parse compares the two.
    out += "\t<count>" + std::to_string(rules.size()) + "</count>\r\n";
    out += "\t<item_version>0</item_version>\r\n";
    bool first = true;
    for (const Rule& r : rules) {
        // The class attributes go on the first item alone; with three rules, the second and third
        // open with a plain item tag.
        out += first ? "\t<item class_id=\"1\" tracking_level=\"0\" version=\"0\">\r\n" : "\t<item>\r\n";
        first = false;
        std::string text;
        Escaped(text, r.Name);
        Field(out, "Name", text);
        Field(out, "Type", std::to_string(r.Type));
        text.clear();
        Escaped(text, r.Description);
        Field(out, "Description", text);
        text.clear();
        Escaped(text, r.strValue);
        Field(out, "strValue", text);
        Field(out, "intValue", std::to_string(r.intValue));
        Field(out, "isDelete", r.isDelete ? "1" : "0");
        out += "\t</item>\r\n";
    }
    out += "</m_rules>\r\n";
    out += "</boost_serialization>\r\n";
    return out;
}

bool Parse(const std::string& bytes, std::vector<Rule>& rules) {
    // Tested before any parsing; it also keeps the size within int for xmlReadMemory.
    if (bytes.size() > kMaxFileSize)
        return false;
    std::string_view text(bytes);
    // A leading byte order mark is accepted although Format writes none. The declaration must
    // follow at once, so even a blank line before it fails.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    // Only UTF-8: a file in another encoding is not one of ours.
    if (text.substr(0, 5) != "<?xml")
        return false;
    // No network, no external subset, no entity substitution: the file is data.
    std::unique_ptr<xmlDoc, DocFree> doc(
        xmlReadMemory(text.data(), int(text.size()), nullptr, "UTF-8",
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc)
        return false;
    const xmlDtd* dtd = doc->intSubset;
    // The bare document type that Format writes has no children and no identifiers; any
    // declaration inside it would show up as a child.
    if (!dtd || !dtd->name ||
        std::strcmp(reinterpret_cast<const char*>(dtd->name), "boost_serialization") != 0 || dtd->children ||
        dtd->ExternalID || dtd->SystemID)
        return false;
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    std::string signature, version;
    if (!IsName(root, "boost_serialization") || !Attribute(root, "signature", signature) ||
        signature != "serialization::archive" || !Attribute(root, "version", version))
        return false;
    unsigned archiveVersion = 0;
    auto [vend, vec] = std::from_chars(version.data(), version.data() + version.size(), archiveVersion);
    if (vec != std::errc() || vend != version.data() + version.size() || archiveVersion > 9)
        return false;
    std::vector<const xmlNode*> top;
    if (!Elements(root, top) || top.size() != 1)
        return false;
    std::vector<const xmlNode*> seq;
    if (!Elements(top[0], seq) || seq.size() < 2 || !IsName(seq[0], "count") ||
        !IsName(seq[1], "item_version"))
        return false;
    size_t count = 0;
    unsigned itemVersion = 0;
    // The first two children are not items: a file with two rules has four children, and 4 - 2
    // matches a count of 2. The test for at least two children above keeps this subtraction from
    // wrapping, and an empty list passes with 0.
    if (!Number(seq[0], count) || !Number(seq[1], itemVersion) || count != seq.size() - 2)
        return false;
    std::vector<Rule> read;
    // The count has been checked against the real children by now, so a false number in the file
    // cannot cause a huge allocation.
    read.reserve(count);
    for (size_t i = 2; i < seq.size(); ++i) {
        Rule r;
        if (!IsName(seq[i], "item") || !ReadItem(seq[i], r))
            return false;
        read.push_back(std::move(r));
    }
    // The one place where the caller's list changes, after every item has been read.
    rules = std::move(read);
    return true;
}

bool Write(const std::string& path, const std::vector<Rule>& rules, std::string* error) {
    // The process id keeps two processes that export to one path off each other's temporary file.
    // Staying in the target's directory keeps the rename within one file system.
    const std::string temp = path + ".tmp" + std::to_string(::getpid());
    const std::string bytes = Format(rules);
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (out)
            out.write(bytes.data(), std::streamsize(bytes.size()));
        // Flushed here so that a full disk shows up in the test below; an error in the
        // destructor's own flush would go unnoticed. The block closes the stream before the
        // rename.
        if (out)
            out.flush();
        if (!out) {
            int e = errno;
            std::remove(temp.c_str());
            if (error)
                *error = std::strerror(e ? e : EIO);
            return false;
        }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        // Saved before remove, which may overwrite errno.
        int e = errno;
        std::remove(temp.c_str());
        if (error)
            *error = std::strerror(e);
        return false;
    }
    return true;
}

bool Read(const std::string& path, std::vector<Rule>& rules) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    // tellg gives -1 on failure. The limit is applied before the buffer is allocated.
    if (size < 0 || size_t(size) > kMaxFileSize)
        return false;
    in.seekg(0);
    std::string bytes(size_t(size), '\0');
    if (!in.read(bytes.data(), size))
        return false;
    return Parse(bytes, rules);
}

} // namespace RuleFile
