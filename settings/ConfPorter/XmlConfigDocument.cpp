// The configuration XML document over the platform DOM.
#include "settings/ConfPorter/XmlConfigDocument.h"

#include "platform/base/Text.h"

#include <cstdio>

using platform::xml::XMLDOMDocument;
using platform::xml::XMLDOMNode;

namespace {

// First UTF-16 unit of a code point, and the second for one above U+FFFF.
inline unsigned HighUnit(wchar_t c) {
    // A wchar_t here may hold a whole code point. U+1F600 gives 0xD800 + (0xF600 >> 10) = 0xD83D;
    // a character below 0x10000 is its own unit.
    unsigned u = static_cast<unsigned>(c);
    return u < 0x10000 ? u : 0xD800 + ((u - 0x10000) >> 10);
}
inline unsigned LowUnit(wchar_t c) {
    // The 0 for a one-unit character means "no second unit". U+1F600 gives 0xDC00 + 0x200 =
    // 0xDE00.
    unsigned u = static_cast<unsigned>(c);
    return u < 0x10000 ? 0 : 0xDC00 + ((u - 0x10000) & 0x3FF);
}

// Turns a failing DOM result into the exception that AddByPath catches. Success codes other than
// S_OK pass.
void Check(HRESULT hr) {
    if (FAILED(hr))
        throw CXmlConfigDocument::Failure{hr};
}

} // namespace

// Compares UTF-16 units instead of wchar_t values, because the two orders differ above U+FFFF:
// U+1F600 starts with 0xD83D and so sorts before U+FF5E, although its code point is larger. Both
// map types depend on this order, and so does the order of keys and values in the document.
bool CConfOrdinalLess::operator()(const std::wstring& a, const std::wstring& b) const {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        if (a[i] == b[i])
            continue;
        unsigned ha = HighUnit(a[i]), hb = HighUnit(b[i]);
        if (ha != hb)
            return ha < hb;
        // Reached when two different characters share their first unit, as U+1F600 and U+1F601 do;
        // the second unit then decides.
        return LowUnit(a[i]) < LowUnit(b[i]);
    }
    // A text that is a prefix of the other sorts first. Equal texts give false, as std::map
    // requires.
    return a.size() < b.size();
}

// The separators are a set of characters, not one string: L"->" splits at "-" as well as at ">",
// so element names in such a path must not contain either. "Config->Key" gives "Config" and "Key";
// empty parts are never returned.
std::vector<std::wstring> SplitConfigPath(const std::wstring& path, const std::wstring& separators) {
    std::vector<std::wstring> parts;
    size_t pos = path.find_first_not_of(separators);
    while (pos != std::wstring::npos) {
        size_t end = path.find_first_of(separators, pos);
        parts.push_back(path.substr(pos, end == std::wstring::npos ? std::wstring::npos : end - pos));
        pos = end == std::wstring::npos ? end : path.find_first_not_of(separators, end);
    }
    return parts;
}

// Only keeps the text for Text(). Nothing is parsed until LoadText is called.
CXmlConfigDocument::CXmlConfigDocument(const std::wstring& text) : m_strText(text) {}

void CXmlConfigDocument::AppendNode(XMLDOMNode child, XMLDOMNode parent) {
    if (!child || !parent)
        throw Failure{E_POINTER};
    Check(parent.appendChild(child));
}

void CXmlConfigDocument::AppendText(const std::wstring& text, XMLDOMNode parent) {
    XMLDOMNode node;
    Check(m_Document.createTextNode(text, &node));
    AppendNode(node, parent);
}

// Elements between the root and the last part are created anew on each call and never looked up,
// so two calls with "Config->Key->Name" give two Key elements. Once the root exists, the first
// part of the path is not compared with it.
HRESULT CXmlConfigDocument::AddByPath(const std::wstring& path, const std::vector<std::wstring>& texts) {
    try {
        if (m_lCreationState != 0)
            return E_FAIL;
        std::vector<std::wstring> parts = SplitConfigPath(path, L"->");
        if (parts.empty())
            return E_FAIL;
        if (!m_Root) {
            XMLDOMNode declaration, root;
            Check(m_Document.createProcessingInstruction(L"xml", L"version='1.0' encoding='UTF-8'",
                                                         &declaration));
            AppendNode(declaration, m_Document);
            Check(m_Document.createElement(parts[0], &root));
            AppendNode(root, m_Document);
            m_Root = root;
        }
        XMLDOMNode current = m_Root;
        for (size_t i = 1; i < parts.size(); ++i) {
            // Produces the document's layout: for "Config->Key->Name" one text goes into Config
            // before Key and one into Key before Name. Names joined by "*" follow each other
            // without a text between them.
            AppendText(L"\n\t", current);
            if (i + 1 == parts.size()) {
                std::vector<std::wstring> names = SplitConfigPath(parts[i], L"*");
                for (size_t n = 0; n < names.size(); ++n) {
                    // Elements appended before the texts ran out stay in the document. Surplus
                    // texts are ignored.
                    if (n >= texts.size())
                        return E_FAIL;
                    XMLDOMNode element;
                    Check(m_Document.createElement(names[n], &element));
                    Check(element.put_text(texts[n]));
                    AppendNode(element, current);
                }
                break;
            }
            XMLDOMNode element;
            Check(m_Document.createElement(parts[i], &element));
            AppendNode(element, current);
            current = element;
        }
        return S_OK;
    } catch (const Failure&) {
        return E_FAIL;
    }
}

HRESULT CXmlConfigDocument::Save(const std::wstring& filePath, bool reset) {
    if (m_lCreationState != 0)
        return E_INVALIDARG;
    if (FAILED(m_Document.save(filePath)))
        return E_INVALIDARG;
    // Reached only after a successful save, so a failed one keeps the document. The root must go
    // with the old document, otherwise the next AddByPath would append to a tree that is no longer
    // saved.
    if (reset) {
        m_Document = XMLDOMDocument();
        m_Root = XMLDOMNode();
    }
    return S_OK;
}

HRESULT CXmlConfigDocument::LoadFile(const std::wstring& filePath) {
    if (m_lCreationState != 0)
        return E_INVALIDARG;
    VARIANT_BOOL ok = VARIANT_FALSE;
    // The DOM reports a file that is not well-formed through the flag, so the result code alone is
    // not enough.
    if (FAILED(m_Document.load(filePath, &ok)) || ok != VARIANT_TRUE)
        return E_INVALIDARG;
    m_Root = XMLDOMNode();
    m_strText = m_Document.xml();
    return S_OK;
}

HRESULT CXmlConfigDocument::LoadText(const std::wstring& text) {
    if (m_lCreationState != 0)
        return XMLCONF_E_DOCUMENT;
    // The parse outcome is not reported here; callers notice it when FillTree finds no Config
    // element, and ParseError() gives the reason.
    if (FAILED(m_Document.loadXML(text)))
        return XMLCONF_E_DOCUMENT;
    m_Root = XMLDOMNode();
    return S_OK;
}

HRESULT CXmlConfigDocument::GetText(std::wstring* text) const {
    if (m_lCreationState != 0 || !text)
        return XMLCONF_E_DOCUMENT;
    *text = m_Document.xml();
    return S_OK;
}

// Adds to the map without clearing it, so keys already there stay unless the document names them
// too.
HRESULT CXmlConfigDocument::FillTree(CConfKeyMap& keyMap) const {
    if (m_lCreationState != 0)
        return XMLCONF_E_DOCUMENT;
    XMLDOMNode config;
    if (m_Document.selectSingleNode(L"Config", &config) != S_OK || !config)
        return XMLCONF_E_DOCUMENT;
    for (const XMLDOMNode& key : config.childNodes()) {
        std::wstring keyPath, valueName;
        CConfValueMap values;
        // Order matters: a PropName sets the name under which the next value element is stored.
        // PropName A, PropVal 1, PropName B, PropVal 2 gives A=1 and B=2. Every element that is
        // neither Name nor PropName counts as a value.
        for (const XMLDOMNode& item : key.childNodes()) {
            std::wstring name = item.nodeName();
            if (name == L"Name")
                keyPath = item.text();
            else if (name == L"PropName")
                valueName = item.text();
            else
                values[valueName] = item.text();
        }
        keyMap[keyPath] = std::move(values);
    }
    return S_OK;
}

namespace {

// Walks down while building the path of each node, with "->" after every name. The closing
// separator keeps "Config->Key" from matching inside a longer name. A match is not searched
// further.
void CollectValues(const XMLDOMNode& node, const std::wstring& prefix, const std::wstring& wanted,
                   std::vector<std::wstring>* texts) {
    std::wstring name = node.nodeName();
    if (name == L"#text")
        return;
    std::wstring here = prefix + name + L"->";
    if (here == wanted) {
        texts->push_back(node.text());
        return;
    }
    for (const XMLDOMNode& child : node.childNodes())
        CollectValues(child, here, wanted, texts);
}

} // namespace

HRESULT CXmlConfigDocument::GetValues(const std::wstring& path, std::vector<std::wstring>* texts) const {
    if (!texts)
        return E_INVALIDARG;
    texts->clear();
    if (m_lCreationState != 0)
        return E_INVALIDARG;
    std::vector<std::wstring> parts = SplitConfigPath(path, L"->");
    if (parts.empty())
        return E_INVALIDARG;
    XMLDOMNode first;
    if (m_Document.selectSingleNode(parts[0], &first) != S_OK)
        return E_INVALIDARG;
    // The search starts with an empty prefix because the first node adds its own name. The path is
    // compared as written, so it needs exactly one "->" between names and none at the end.
    CollectValues(first, std::wstring(), path + L"->", texts);
    return texts->empty() ? E_INVALIDARG : S_OK;
}

HRESULT CXmlConfigDocument::TransformToFile(const std::wstring& stylesheetPath,
                                            const std::wstring& outputPath) {
    if (m_lCreationState != 0)
        return E_FAIL;
    m_Stylesheet = XMLDOMDocument();
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (FAILED(m_Stylesheet.load(stylesheetPath, &ok)) || ok != VARIANT_TRUE)
        return E_INVALIDARG;
    std::wstring result;
    if (FAILED(m_Document.transformNode(m_Stylesheet, &result)))
        return E_INVALIDARG;
    FILE* file = std::fopen(platform::xml::NativeFilePath(outputPath).c_str(), "w");
    if (!file)
        return E_INVALIDARG;
    std::string bytes = platform::ToUtf8(result);
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose comes first in the expression so that the file is closed even after a short write.
    // Buffered bytes may fail only at this point, so its result counts too.
    written = std::fclose(file) == 0 && written;
    return written ? S_OK : E_INVALIDARG;
}

std::wstring CXmlConfigDocument::ParseError() const {
    return m_Document.parseErrorReason();
}
