// The XML DOM: documents and nodes in the shape of the MSXML 3 DOM, over libxml2.
//
// Chosen shape: a thin C++ API that keeps MSXML's names (loadXML, load, save, xml,
// selectSingleNode, childNodes, nodeName, text, createElement, createTextNode,
// createProcessingInstruction, appendChild, removeChild, transformNode), not COM
// interfaces. Nodes are small value handles that keep their document alive, so a node
// held after the document object is gone stays valid; copying an XMLDOMDocument
// copies the handle (both copies are the same document), like copying a pointer.
//
// What a caller may rely on:
// - Parsing never loads a DTD, never expands entities and never touches the network
//   (libxml2 without XML_PARSE_NOENT/DTDLOAD, with XML_PARSE_NONET). A document that
//   carries a document type declaration is refused as not well-formed: the
//   documents read here never have one, and refusing it closes the door on entity
//   tricks (internal expansion bombs, external files). The first document made in a
//   process installs a libxml2 external entity loader that refuses everything, for
//   every libxml2 user of the process.
// - Whitespace-only text nodes are dropped on load, as MSXML does by default, so an
//   element holds just its element children. Unlike MSXML, a whitespace-only text that
//   is the only child of its element is kept: it is the element's text, not layout.
// - End-of-line handling of XML 1.0: CR LF and lone CR in texts come back as LF. The
//   serialiser writes CR in texts unescaped, as MSXML does, so a CR LF that is put
//   into a text comes back as LF after a save and a load.
// - A failed load leaves an empty document (no children), reports S_FALSE and a
//   reason in parseErrorReason(); the previous content is gone, as in MSXML.
// - loadXML reads wide text and ignores the encoding named in its declaration; load
//   reads a file's bytes (encoding from its byte-order mark or declaration).
// - xml() is the serialisation of the node; for a document it begins with the XML
//   declaration when the document has one (a processing instruction "xml" as first
//   child, which a parsed document with a declaration also gets). An empty document
//   serialises to the empty string. save() writes the same text as UTF-8.
// - nodeName(): element name, "#text" for text nodes, "#document", the target of a
//   processing instruction. text(): the concatenated texts of the node and its
//   descendants (no trimming). put_text replaces the children by one text node.
// - selectSingleNode takes an XPath expression relative to the node (libxml2 XPath);
//   no match gives S_FALSE and a null node.
// - transformNode applies an XSLT stylesheet document (libxslt) and gives the result
//   text; stylesheets may not write files, create folders or use the network.
// - File paths are wide Windows or POSIX paths, mapped as the file facility maps them
//   ("C:\x\y" to the machine root's drive_c/x/y).
// - A document and its nodes are used by one thread at a time; different documents
//   may be used by different threads at once.
#pragma once

#include "platform/automation/OleAuto.h"
#include "platform/base/WinError.h"
#include "platform/base/WinTypes.h"

#include <memory>
#include <string>
#include <vector>

namespace platform::xml {

struct DocState;

class XMLDOMNode {
public:
    XMLDOMNode() = default;

    explicit operator bool() const { return raw() != nullptr; }
    bool operator==(const XMLDOMNode& other) const { return raw() == other.raw(); }

    std::wstring nodeName() const;
    std::wstring text() const;
    HRESULT put_text(const std::wstring& text);
    // Children in document order.
    std::vector<XMLDOMNode> childNodes() const;
    // Appends child (unlinking it from where it was) as the last child.
    HRESULT appendChild(const XMLDOMNode& child, XMLDOMNode* result = nullptr);
    // E_INVALIDARG when child is not a child of this node.
    HRESULT removeChild(const XMLDOMNode& child, XMLDOMNode* result = nullptr);
    // S_OK and the first match, S_FALSE and a null node when nothing matches,
    // E_FAIL for an expression that does not compile.
    HRESULT selectSingleNode(const std::wstring& xpath, XMLDOMNode* result) const;
    std::wstring xml() const;

protected:
    friend class XMLDOMDocument;
    XMLDOMNode(std::shared_ptr<DocState> doc, void* node) : doc_(std::move(doc)), node_(node) {}
    // The libxml2 node; for a document, its current xmlDoc (a load replaces it).
    void* raw() const;

    std::shared_ptr<DocState> doc_;
    void* node_ = nullptr;
    bool isDocument_ = false;
};

class XMLDOMDocument : public XMLDOMNode {
public:
    // A new empty document.
    XMLDOMDocument();

    // S_OK when the text parsed, S_FALSE otherwise (empty document); *successful
    // set to VARIANT_TRUE/VARIANT_FALSE when given.
    HRESULT loadXML(const std::wstring& text, VARIANT_BOOL* successful = nullptr);
    HRESULT load(const std::wstring& path, VARIANT_BOOL* successful = nullptr);
    // Writes xml() as UTF-8; E_INVALIDARG when the file cannot be written or the
    // document is empty.
    HRESULT save(const std::wstring& path) const;
    // Why the last load failed ("" after a successful one).
    std::wstring parseErrorReason() const;

    // S_FALSE and a null node when the document has no root element.
    HRESULT get_documentElement(XMLDOMNode* result) const;
    HRESULT createElement(const std::wstring& name, XMLDOMNode* result);
    HRESULT createTextNode(const std::wstring& text, XMLDOMNode* result);
    HRESULT createProcessingInstruction(const std::wstring& target, const std::wstring& data,
                                        XMLDOMNode* result);
    // Applies the stylesheet document to this document; E_FAIL when the stylesheet is
    // not usable XSLT or the transform fails.
    HRESULT transformNode(const XMLDOMDocument& stylesheet, std::wstring* result) const;
};

// Local file path for a path as the system writes it (platform::ToLinuxPath).
std::string NativeFilePath(const std::wstring& path);

} // namespace platform::xml
