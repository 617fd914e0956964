/*
 * Wraps one libxml2 document that is either loaded from a file and read, or built up by path and
 * written out as a page. ReadValues walks the tree and compares the path of names to each node
 * with the wanted one, while WriteValues appends new elements below m_root. Transform applies a
 * style sheet and Save writes the XML itself; both put their bytes on disk through WriteBytes. The
 * object owns m_doc, and m_root points into it, so whatever replaces the document must also clear
 * m_root.
 */
#include "tools/DigestTool/ReportDocument.h"

#include "platform/base/Text.h"
#include "platform/base/WinError.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Installation data only: no network, no entity expansion, no DTD loading.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;

xmlDocPtr ReadXml(const std::wstring& path) {
    std::string file = platform::ToUtf8(path);
    if (file.empty())
        return nullptr;
    return xmlReadFile(file.c_str(), nullptr, kParseOptions);
}

// The content is a copy that must be freed here. It includes the text of nested elements, not just
// the node's own.
std::wstring NodeText(xmlNodePtr node) {
    xmlChar* content = xmlNodeGetContent(node);
    std::wstring text = content ? platform::FromUtf8(reinterpret_cast<const char*>(content)) : std::wstring();
    xmlFree(content);
    return text;
}

// The pointer is borrowed from the string. With a temporary, it is valid only until the end of the
// full expression, so it must not be stored.
const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

// `walked` is passed by value so that siblings start from the same prefix. For
// "Report->Query->SQL" it grows from "Report->" through "Report->Query->" to
// "Report->Query->SQL->", which equals `wanted`.
void Walk(xmlNodePtr node, std::wstring walked, const std::wstring& wanted, std::vector<std::wstring>& values) {
    if (node->type == XML_TEXT_NODE)
        return;
    walked += platform::FromUtf8(node->name ? reinterpret_cast<const char*>(node->name) : "") + L"->";
    if (walked == wanted) {
        values.push_back(NodeText(node));
        // Elements inside a match are not searched, but its siblings still are, so repeated
        // elements give several values.
        return;
    }
    for (xmlNodePtr child = node->children; child; child = child->next)
        Walk(child, walked, wanted, values);
}

bool WriteBytes(const std::string& path, const std::string& bytes) {
    // An existing file is emptied first, a symbolic link as the last path component is refused,
    // and a newly created file is readable and writable by its owner only.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the data, so the loop continues from where it stopped. A
        // failure midway leaves the partial file behind.
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // Closing can report a delayed write error, so it counts towards success.
    return ::close(fd) == 0;
}

} // namespace

ReportDocument::ReportDocument() : m_doc(xmlNewDoc(X("1.0"))) {}

ReportDocument::~ReportDocument() {
    if (m_doc)
        xmlFreeDoc(m_doc);
}

// Each separator character works on its own, so a hyphen inside a name also splits it. Runs of
// separators give no empty names: "Report->Header" yields "Report" and "Header".
std::vector<std::wstring> ReportDocument::SplitPath(const std::wstring& path, const wchar_t* separators) {
    std::vector<std::wstring> names;
    size_t at = 0;
    while (at < path.size()) {
        size_t start = path.find_first_not_of(separators, at);
        if (start == std::wstring::npos)
            break;
        size_t end = path.find_first_of(separators, start);
        names.push_back(path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
        at = end == std::wstring::npos ? path.size() : end;
    }
    return names;
}

HRESULT ReportDocument::Load(const std::wstring& path) {
    xmlDocPtr doc = ReadXml(path);
    // The old document is freed only after the new one has parsed, so a failed load leaves the
    // object as it was.
    if (!doc)
        return E_INVALIDARG;
    if (m_doc)
        xmlFreeDoc(m_doc);
    m_doc = doc;
    // The old root went with the freed document; keeping the pointer would leave it dangling.
    m_root = nullptr;
    return S_OK;
}

HRESULT ReportDocument::ReadValues(const std::wstring& path, std::vector<std::wstring>& values) {
    std::vector<std::wstring> names = SplitPath(path);
    if (!m_doc || names.empty())
        return E_INVALIDARG;
    xmlNodePtr root = xmlDocGetRootElement(m_doc);
    if (!root || platform::FromUtf8(reinterpret_cast<const char*>(root->name)) != names.front())
        return E_INVALIDARG;
    size_t before = values.size();
    // The comparison is on the text of the path, so names must be joined by exactly "->" here. A
    // '*' group is not expanded when reading.
    Walk(root, L"", path + L"->", values);
    return values.size() > before ? S_OK : E_INVALIDARG;
}

HRESULT ReportDocument::WriteValues(const std::wstring& path, const std::vector<std::wstring>& values) {
    std::vector<std::wstring> names = SplitPath(path);
    if (!m_doc || names.empty())
        return E_FAIL;
    auto element = [](const std::wstring& name) { return xmlNewNode(nullptr, X(platform::ToUtf8(name))); };
    if (!m_root) {
        // The declaration comes from the document's version and the UTF-8 of Save.
        m_root = element(names.front());
        if (!m_root)
            return E_FAIL;
        xmlDocSetRootElement(m_doc, m_root);
    }
    xmlNodePtr current = m_root;
    // Elements between the root and the last name are created anew on each call and never reused.
    // Writing "Report->Header->Dates" and then "Report->Header->Name*Path*SQL" therefore gives two
    // Header elements under one Report.
    for (size_t i = 1; i + 1 < names.size(); ++i) {
        xmlAddChild(current, xmlNewText(X("\n\t")));
        xmlNodePtr next = element(names[i]);
        if (!next)
            return E_FAIL;
        xmlAddChild(current, next);
        current = next;
    }
    if (names.size() < 2)
        return S_OK;
    xmlAddChild(current, xmlNewText(X("\n\t")));
    std::vector<std::wstring> leaves = SplitPath(names.back(), L"*");
    // Names and values are paired by position, and the shorter list ends the loop; surplus names
    // get no element.
    for (size_t i = 0; i < leaves.size() && i < values.size(); ++i) {
        xmlNodePtr leaf = element(leaves[i]);
        if (!leaf)
            return E_FAIL;
        // The value is taken as raw text, so characters such as '<' and '&' in a query need no
        // escaping beforehand.
        xmlNodeAddContent(leaf, X(platform::ToUtf8(values[i])));
        xmlAddChild(current, leaf);
    }
    return S_OK;
}

HRESULT ReportDocument::Transform(const std::wstring& styleSheet, const std::wstring& output) {
    if (!m_doc)
        return E_FAIL;
    xmlDocPtr sheetDoc = ReadXml(styleSheet);
    if (!sheetDoc)
        return E_INVALIDARG;
    xsltStylesheetPtr sheet = xsltParseStylesheetDoc(sheetDoc);
    if (!sheet) {
        // The sheet takes ownership of its document only when parsing succeeds; afterwards
        // xsltFreeStylesheet releases both.
        xmlFreeDoc(sheetDoc);
        return E_INVALIDARG;
    }
    // A style sheet reads the document; it writes nothing and reaches no network.
    xsltSecurityPrefsPtr prefs = xsltNewSecurityPrefs();
    for (xsltSecurityOption option : {XSLT_SECPREF_WRITE_FILE, XSLT_SECPREF_CREATE_DIRECTORY,
                                      XSLT_SECPREF_READ_NETWORK, XSLT_SECPREF_WRITE_NETWORK})
        xsltSetSecurityPrefs(prefs, option, xsltSecurityForbid);
    xsltTransformContextPtr context = xsltNewTransformContext(sheet, m_doc);
    // Stays a failure until the page has been written, so each way out of the nested steps reports
    // correctly and still reaches the cleanup.
    HRESULT hr = E_INVALIDARG;
    if (context) {
        xsltSetCtxtSecurityPrefs(prefs, context);
        xmlDocPtr result = xsltApplyStylesheetUser(sheet, m_doc, nullptr, nullptr, nullptr, context);
        if (result) {
            // The text is re-encoded below, whatever encoding the sheet names.
            if (sheet->encoding) {
                xmlFree(const_cast<xmlChar*>(sheet->encoding));
                // Cleared after freeing, because xsltFreeStylesheet would otherwise free it again.
                // With no encoding set, the result is produced as UTF-8.
                sheet->encoding = nullptr;
            }
            xmlChar* text = nullptr;
            int length = 0;
            if (xsltSaveResultToString(&text, &length, result, sheet) == 0) {
                // An empty result may come with a null text, which is treated as an empty string;
                // the page then holds only the two mark bytes.
                std::string utf8(text ? reinterpret_cast<const char*>(text) : "", static_cast<size_t>(length));
                std::string bytes = "\xFF\xFE" + platform::ToUtf16LE(platform::FromUtf8(utf8));
                hr = WriteBytes(platform::ToUtf8(output), bytes) ? S_OK : E_INVALIDARG;
            }
            xmlFree(text);
            xmlFreeDoc(result);
        }
        xsltFreeTransformContext(context);
    }
    xsltFreeSecurityPrefs(prefs);
    xsltFreeStylesheet(sheet);
    return hr;
}

HRESULT ReportDocument::Save(const std::wstring& output, bool startOver) {
    if (!m_doc)
        return E_INVALIDARG;
    xmlChar* text = nullptr;
    int length = 0;
    xmlDocDumpMemoryEnc(m_doc, &text, &length, "UTF-8");
    bool ok = text && WriteBytes(platform::ToUtf8(output), std::string(reinterpret_cast<char*>(text), length));
    xmlFree(text);
    // The document is replaced even if writing failed, so the next WriteValues begins with a new
    // root and no old content.
    if (startOver) {
        xmlFreeDoc(m_doc);
        m_doc = xmlNewDoc(X("1.0"));
        m_root = nullptr;
    }
    return ok ? S_OK : E_INVALIDARG;
}
