// The XML DOM over libxml2 (and libxslt for transforms).
#include "platform/xml/XmlDom.h"

#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/file/File.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace platform::xml {

struct DocState {
    xmlDocPtr doc = nullptr;
    // Documents replaced by a load stay until the end, so that nodes a caller still
    // holds never dangle.
    std::vector<xmlDocPtr> retired;
    // Nodes created or removed by the caller; those still without a parent at the end
    // are freed with their subtrees.
    std::set<xmlNodePtr> loose;
    std::wstring parseError;

    ~DocState() {
        for (xmlNodePtr node : loose)
            if (node->parent == nullptr)
                xmlFreeNode(node);
        if (doc)
            xmlFreeDoc(doc);
        for (xmlDocPtr old : retired)
            xmlFreeDoc(old);
    }
};

namespace {

// No document read here may pull in anything from outside: every external entity,
// DTD or stylesheet import is refused.
xmlParserInputPtr RefuseExternal(const char*, const char*, xmlParserCtxtPtr) {
    return nullptr;
}

void InitLibraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        xmlSetExternalEntityLoader(RefuseExternal);
    });
}

void QuietError(void*, xmlErrorPtr) {}

xmlNodePtr N(void* p) {
    return static_cast<xmlNodePtr>(p);
}
const xmlChar* X(const std::string& s) {
    return reinterpret_cast<const xmlChar*>(s.c_str());
}
std::wstring W(const xmlChar* s) {
    return s ? FromUtf8(reinterpret_cast<const char*>(s)) : std::wstring();
}

xmlDocPtr NewEmptyDoc() {
    xmlDocPtr doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
    return doc;
}

bool IsBlank(const xmlChar* s) {
    if (!s)
        return true;
    for (; *s; ++s)
        if (*s != ' ' && *s != '\t' && *s != '\r' && *s != '\n')
            return false;
    return true;
}

// MSXML drops whitespace-only text between elements; a blank text that is its
// element's only child is the element's value and stays.
void DropBlankTexts(xmlNodePtr node) {
    for (xmlNodePtr child = node->children; child;) {
        xmlNodePtr next = child->next;
        if (child->type == XML_TEXT_NODE && IsBlank(child->content) && (child->prev || child->next)) {
            xmlUnlinkNode(child);
            xmlFreeNode(child);
        } else if (child->type == XML_ELEMENT_NODE) {
            DropBlankTexts(child);
        }
        child = next;
    }
}

// The data of the XML declaration at the start of the text ("version='1.0' ..."), or
// nothing when the text has none.
bool DeclarationData(const std::string& utf8, std::string* data) {
    size_t start = 0;
    if (utf8.compare(0, 3, "\xEF\xBB\xBF") == 0)
        start = 3;
    if (utf8.compare(start, 5, "<?xml") != 0 || utf8.size() <= start + 5)
        return false;
    char after = utf8[start + 5];
    if (after != ' ' && after != '\t' && after != '\r' && after != '\n')
        return false;
    size_t end = utf8.find("?>", start + 5);
    if (end == std::string::npos)
        return false;
    std::string inner = utf8.substr(start + 6, end - start - 6);
    size_t b = inner.find_first_not_of(" \t\r\n");
    size_t e = inner.find_last_not_of(" \t\r\n");
    *data = b == std::string::npos ? std::string() : inner.substr(b, e - b + 1);
    return true;
}

std::string Serialize(xmlNodePtr node, bool wholeDocument) {
    xmlBufferPtr buffer = xmlBufferCreate();
    if (!buffer)
        return {};
    xmlSaveCtxtPtr save = xmlSaveToBuffer(buffer, "UTF-8", XML_SAVE_NO_DECL | XML_SAVE_AS_XML);
    if (!save) {
        xmlBufferFree(buffer);
        return {};
    }
    if (wholeDocument) {
        for (xmlNodePtr child = node->children; child; child = child->next) {
            xmlSaveTree(save, child);
            xmlSaveFlush(save);
            xmlBufferAdd(buffer, reinterpret_cast<const xmlChar*>("\n"), 1);
        }
    } else {
        xmlSaveTree(save, node);
    }
    xmlSaveClose(save);
    std::string out(reinterpret_cast<const char*>(xmlBufferContent(buffer)), xmlBufferLength(buffer));
    xmlBufferFree(buffer);
    // The serialiser escapes CR as a character reference; MSXML writes it as it is,
    // so that a reader's end-of-line handling applies. A literal "&#13;" in a text
    // was written as "&amp;#13;" and is not touched.
    std::string result;
    result.reserve(out.size());
    for (size_t i = 0; i < out.size();) {
        if (out.compare(i, 5, "&#13;") == 0) {
            result.push_back('\r');
            i += 5;
        } else {
            result.push_back(out[i++]);
        }
    }
    return result;
}

bool HasDoctype(xmlDocPtr doc) {
    if (doc->intSubset || doc->extSubset)
        return true;
    for (xmlNodePtr child = doc->children; child; child = child->next)
        if (child->type == XML_DTD_NODE)
            return true;
    return false;
}

} // namespace

// ---------------------------------------------------------------------------------
// Nodes

void* XMLDOMNode::raw() const {
    if (isDocument_)
        return doc_ ? static_cast<void*>(doc_->doc) : nullptr;
    return node_;
}

std::wstring XMLDOMNode::nodeName() const {
    xmlNodePtr node = N(raw());
    if (!node)
        return {};
    switch (node->type) {
    case XML_TEXT_NODE:
        return L"#text";
    case XML_CDATA_SECTION_NODE:
        return L"#cdata-section";
    case XML_COMMENT_NODE:
        return L"#comment";
    case XML_DOCUMENT_NODE:
        return L"#document";
    default:
        return W(node->name);
    }
}

std::wstring XMLDOMNode::text() const {
    xmlNodePtr node = N(raw());
    if (!node)
        return {};
    if (node->type == XML_DOCUMENT_NODE) {
        xmlNodePtr root = xmlDocGetRootElement(reinterpret_cast<xmlDocPtr>(node));
        node = root;
        if (!node)
            return {};
    }
    xmlChar* content = xmlNodeGetContent(node);
    std::wstring result = W(content);
    xmlFree(content);
    return result;
}

HRESULT XMLDOMNode::put_text(const std::wstring& text) {
    xmlNodePtr node = N(raw());
    if (!node || node->type == XML_DOCUMENT_NODE)
        return E_FAIL;
    std::string utf8 = ToUtf8(text);
    if (node->type == XML_ELEMENT_NODE) {
        while (node->children) {
            xmlNodePtr child = node->children;
            xmlUnlinkNode(child);
            doc_->loose.insert(child); // the caller may still hold it
        }
        if (utf8.empty())
            return S_OK;
        xmlNodePtr textNode = xmlNewDocTextLen(node->doc, X(utf8), static_cast<int>(utf8.size()));
        if (!textNode)
            return E_OUTOFMEMORY;
        xmlAddChild(node, textNode);
        return S_OK;
    }
    // Text, comments and processing instructions keep their content as it is.
    xmlNodeSetContentLen(node, X(utf8), static_cast<int>(utf8.size()));
    return S_OK;
}

std::vector<XMLDOMNode> XMLDOMNode::childNodes() const {
    std::vector<XMLDOMNode> result;
    xmlNodePtr node = N(raw());
    if (!node)
        return result;
    for (xmlNodePtr child = node->children; child; child = child->next)
        result.push_back(XMLDOMNode(doc_, child));
    return result;
}

HRESULT XMLDOMNode::appendChild(const XMLDOMNode& child, XMLDOMNode* result) {
    xmlNodePtr parent = N(raw());
    xmlNodePtr c = N(child.raw());
    if (!parent || !c || child.isDocument_ ||
        c->doc != (parent->type == XML_DOCUMENT_NODE ? reinterpret_cast<xmlDocPtr>(parent) : parent->doc))
        return E_INVALIDARG;
    for (xmlNodePtr up = parent; up; up = up->parent)
        if (up == c)
            return E_INVALIDARG; // would make a cycle
    if (parent->type == XML_DOCUMENT_NODE && c->type == XML_ELEMENT_NODE &&
        xmlDocGetRootElement(reinterpret_cast<xmlDocPtr>(parent)))
        return E_FAIL; // one root element only
    xmlUnlinkNode(c);
    // Texts are appended as they are: xmlAddChild would merge adjacent texts and free
    // the node the caller holds.
    if (c->type == XML_TEXT_NODE) {
        c->parent = parent;
        if (!parent->children) {
            parent->children = parent->last = c;
        } else {
            xmlNodePtr last = parent->last;
            last->next = c;
            c->prev = last;
            parent->last = c;
        }
    } else if (!xmlAddChild(parent, c)) {
        return E_FAIL;
    }
    if (result)
        *result = child;
    return S_OK;
}

HRESULT XMLDOMNode::removeChild(const XMLDOMNode& child, XMLDOMNode* result) {
    xmlNodePtr parent = N(raw());
    xmlNodePtr c = N(child.raw());
    if (!parent || !c || c->parent != parent)
        return E_INVALIDARG;
    xmlUnlinkNode(c);
    doc_->loose.insert(c);
    if (result)
        *result = child;
    return S_OK;
}

HRESULT XMLDOMNode::selectSingleNode(const std::wstring& xpath, XMLDOMNode* result) const {
    if (!result)
        return E_POINTER;
    xmlNodePtr node = N(raw());
    std::shared_ptr<DocState> state = doc_; // result may be this very node
    *result = XMLDOMNode();
    if (!node)
        return E_FAIL;
    xmlDocPtr doc = node->type == XML_DOCUMENT_NODE ? reinterpret_cast<xmlDocPtr>(node) : node->doc;
    xmlXPathContextPtr context = xmlXPathNewContext(doc);
    if (!context)
        return E_OUTOFMEMORY;
    context->node = node;
    context->error = QuietError;
    std::string expr = ToUtf8(xpath);
    xmlXPathObjectPtr found = xmlXPathEvalExpression(X(expr), context);
    HRESULT hr = S_FALSE;
    if (!found) {
        hr = E_FAIL;
    } else {
        if (found->type == XPATH_NODESET && found->nodesetval && found->nodesetval->nodeNr > 0) {
            xmlNodePtr match = found->nodesetval->nodeTab[0];
            if (match->type == XML_DOCUMENT_NODE) {
                XMLDOMNode d(state, nullptr);
                d.isDocument_ = true;
                *result = d;
            } else {
                *result = XMLDOMNode(state, match);
            }
            hr = S_OK;
        }
        xmlXPathFreeObject(found);
    }
    xmlXPathFreeContext(context);
    return hr;
}

std::wstring XMLDOMNode::xml() const {
    xmlNodePtr node = N(raw());
    if (!node)
        return {};
    return FromUtf8(Serialize(node, node->type == XML_DOCUMENT_NODE));
}

// ---------------------------------------------------------------------------------
// Documents

XMLDOMDocument::XMLDOMDocument() {
    InitLibraries();
    doc_ = std::make_shared<DocState>();
    doc_->doc = NewEmptyDoc();
    isDocument_ = true;
}

namespace {

// Parses UTF-8 (forced) or self-described bytes into a new document that follows
// the DOM's rules, or gives the reason it is refused.
xmlDocPtr ParseBytes(const std::string& bytes, const char* encoding, std::wstring* reason) {
    xmlParserCtxtPtr context = xmlNewParserCtxt();
    if (!context) {
        *reason = L"out of memory";
        return nullptr;
    }
    int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
    xmlDocPtr doc =
        xmlCtxtReadMemory(context, bytes.data(), static_cast<int>(bytes.size()), nullptr, encoding, options);
    if (!doc || !context->wellFormed) {
        const xmlError* error = xmlCtxtGetLastError(context);
        std::wstring message = error && error->message ? W(reinterpret_cast<const xmlChar*>(error->message))
                                                       : std::wstring(L"the text is not well-formed XML");
        while (!message.empty() && (message.back() == L'\n' || message.back() == L' '))
            message.pop_back();
        if (error && error->line > 0)
            message += L" (line " + std::to_wstring(error->line) + L")";
        *reason = message;
        if (doc)
            xmlFreeDoc(doc);
        xmlFreeParserCtxt(context);
        return nullptr;
    }
    xmlFreeParserCtxt(context);
    if (HasDoctype(doc)) {
        *reason = L"a document type declaration is not accepted";
        xmlFreeDoc(doc);
        return nullptr;
    }
    DropBlankTexts(reinterpret_cast<xmlNodePtr>(doc));
    std::string data;
    if (DeclarationData(bytes, &data)) {
        xmlNodePtr pi = xmlNewDocPI(doc, reinterpret_cast<const xmlChar*>("xml"), X(data));
        if (pi) {
            if (doc->children)
                xmlAddPrevSibling(doc->children, pi);
            else
                xmlAddChild(reinterpret_cast<xmlNodePtr>(doc), pi);
        }
    }
    return doc;
}

HRESULT Install(DocState& state, xmlDocPtr parsed, const std::wstring& reason, VARIANT_BOOL* successful) {
    if (state.doc)
        state.retired.push_back(state.doc);
    state.doc = parsed ? parsed : NewEmptyDoc();
    state.parseError = parsed ? std::wstring() : reason;
    if (successful)
        *successful = parsed ? VARIANT_TRUE : VARIANT_FALSE;
    return parsed ? S_OK : S_FALSE;
}

} // namespace

HRESULT XMLDOMDocument::loadXML(const std::wstring& text, VARIANT_BOOL* successful) {
    std::wstring reason;
    std::string utf8 = ToUtf8(text);
    xmlDocPtr parsed = utf8.empty() ? nullptr : ParseBytes(utf8, "UTF-8", &reason);
    if (utf8.empty())
        reason = L"the text is empty";
    return Install(*doc_, parsed, reason, successful);
}

HRESULT XMLDOMDocument::load(const std::wstring& path, VARIANT_BOOL* successful) {
    std::ifstream in(NativeFilePath(path), std::ios::binary);
    if (!in)
        return Install(*doc_, nullptr, L"the file cannot be opened", successful);
    std::ostringstream content;
    content << in.rdbuf();
    std::string bytes = content.str();
    std::wstring reason;
    xmlDocPtr parsed = nullptr;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        parsed = ParseBytes(ToUtf8(FromUtf16LE(std::string_view(bytes).substr(2))), "UTF-8", &reason);
    } else if (bytes.empty()) {
        reason = L"the file is empty";
    } else {
        parsed = ParseBytes(bytes, nullptr, &reason);
    }
    return Install(*doc_, parsed, reason, successful);
}

HRESULT XMLDOMDocument::save(const std::wstring& path) const {
    if (!doc_->doc || !doc_->doc->children)
        return E_INVALIDARG;
    std::string bytes = Serialize(reinterpret_cast<xmlNodePtr>(doc_->doc), true);
    // The file is UTF-8 whatever encoding a loaded text's declaration named.
    if (bytes.compare(0, 5, "<?xml") == 0) {
        size_t end = bytes.find("?>");
        size_t at = bytes.find("encoding=");
        if (end != std::string::npos && at != std::string::npos && at < end && at + 9 < end) {
            char quote = bytes[at + 9];
            size_t close = bytes.find(quote, at + 10);
            if ((quote == '\'' || quote == '"') && close != std::string::npos && close < end)
                bytes.replace(at, close + 1 - at, "encoding='UTF-8'");
        }
    }
    FILE* file = std::fopen(NativeFilePath(path).c_str(), "wb");
    if (!file)
        return E_INVALIDARG;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    ok = std::fclose(file) == 0 && ok;
    return ok ? S_OK : E_INVALIDARG;
}

std::wstring XMLDOMDocument::parseErrorReason() const {
    return doc_->parseError;
}

HRESULT XMLDOMDocument::get_documentElement(XMLDOMNode* result) const {
    if (!result)
        return E_POINTER;
    xmlNodePtr root = xmlDocGetRootElement(doc_->doc);
    *result = root ? XMLDOMNode(doc_, root) : XMLDOMNode();
    return root ? S_OK : S_FALSE;
}

HRESULT XMLDOMDocument::createElement(const std::wstring& name, XMLDOMNode* result) {
    if (!result)
        return E_POINTER;
    std::string utf8 = ToUtf8(name);
    if (xmlValidateName(X(utf8), 0) != 0)
        return E_FAIL;
    xmlNodePtr node = xmlNewDocNode(doc_->doc, nullptr, X(utf8), nullptr);
    if (!node)
        return E_OUTOFMEMORY;
    doc_->loose.insert(node);
    *result = XMLDOMNode(doc_, node);
    return S_OK;
}

HRESULT XMLDOMDocument::createTextNode(const std::wstring& text, XMLDOMNode* result) {
    if (!result)
        return E_POINTER;
    std::string utf8 = ToUtf8(text);
    xmlNodePtr node = xmlNewDocTextLen(doc_->doc, X(utf8), static_cast<int>(utf8.size()));
    if (!node)
        return E_OUTOFMEMORY;
    doc_->loose.insert(node);
    *result = XMLDOMNode(doc_, node);
    return S_OK;
}

HRESULT XMLDOMDocument::createProcessingInstruction(const std::wstring& target, const std::wstring& data,
                                                    XMLDOMNode* result) {
    if (!result)
        return E_POINTER;
    std::string t = ToUtf8(target), d = ToUtf8(data);
    if (xmlValidateName(X(t), 0) != 0)
        return E_FAIL;
    xmlNodePtr node = xmlNewDocPI(doc_->doc, X(t), X(d));
    if (!node)
        return E_OUTOFMEMORY;
    doc_->loose.insert(node);
    *result = XMLDOMNode(doc_, node);
    return S_OK;
}

HRESULT XMLDOMDocument::transformNode(const XMLDOMDocument& stylesheet, std::wstring* result) const {
    if (!result)
        return E_POINTER;
    result->clear();
    if (!stylesheet.doc_->doc || !xmlDocGetRootElement(stylesheet.doc_->doc))
        return E_FAIL;
    xmlDocPtr styleCopy = xmlCopyDoc(stylesheet.doc_->doc, 1);
    if (!styleCopy)
        return E_OUTOFMEMORY;
    xsltStylesheetPtr style = xsltParseStylesheetDoc(styleCopy); // owns styleCopy from here
    if (!style) {
        xmlFreeDoc(styleCopy);
        return E_FAIL;
    }
    xsltSecurityPrefsPtr prefs = xsltNewSecurityPrefs();
    xsltTransformContextPtr context = xsltNewTransformContext(style, doc_->doc);
    HRESULT hr = E_FAIL;
    if (prefs && context) {
        xsltSetSecurityPrefs(prefs, XSLT_SECPREF_WRITE_FILE, xsltSecurityForbid);
        xsltSetSecurityPrefs(prefs, XSLT_SECPREF_CREATE_DIRECTORY, xsltSecurityForbid);
        xsltSetSecurityPrefs(prefs, XSLT_SECPREF_READ_NETWORK, xsltSecurityForbid);
        xsltSetSecurityPrefs(prefs, XSLT_SECPREF_WRITE_NETWORK, xsltSecurityForbid);
        xsltSetCtxtSecurityPrefs(prefs, context);
        xmlDocPtr output = xsltApplyStylesheetUser(style, doc_->doc, nullptr, nullptr, nullptr, context);
        if (output && context->state == XSLT_STATE_OK) {
            xmlChar* text = nullptr;
            int length = 0;
            if (xsltSaveResultToString(&text, &length, output, style) == 0) {
                *result = FromUtf8(std::string_view(reinterpret_cast<const char*>(text ? text : BAD_CAST ""),
                                                    static_cast<size_t>(length)));
                hr = S_OK;
            }
            xmlFree(text);
        }
        if (output)
            xmlFreeDoc(output);
    }
    if (context)
        xsltFreeTransformContext(context);
    if (prefs)
        xsltFreeSecurityPrefs(prefs);
    xsltFreeStylesheet(style);
    return hr;
}

std::string NativeFilePath(const std::wstring& path) {
    return ToLinuxPath(path);
}

} // namespace platform::xml
