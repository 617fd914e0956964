// The configuration XML document: one registry subtree below HKEY_LOCAL_MACHINE as
// one element per key, its values as name and text pairs.
//
//   <?xml version='1.0' encoding='UTF-8'?>
//   <Config>
//   	<Key>
//   	<Name>SOFTWARE\App</Name><PropName>A</PropName><PropVal>dword:00000001</PropVal></Key>
//   	<Key>
//   	<Name>SOFTWARE\App\Sub</Name></Key></Config>
//
// Every Key is preceded by a "\n\t" text inside Config and starts with one; nothing
// follows the last Key. Keys and values come in the ordinal order of UTF-16 code
// units (case-sensitive). A REG_DWORD value is "dword:" and 8 lowercase hex digits, a
// REG_SZ value its string. Group list files travel as further Key elements named
// "GROUP_INFO_FILE_<n>" (see CConfPorterImpl).
//
// CXmlConfigDocument builds, parses, serialises, saves and loads that document over
// the platform DOM. Parsing drops whitespace-only text between elements, turns CR LF
// in texts into LF and refuses DTDs and entities (platform/xml). Operations return
// codes and never throw, except AppendNode and AppendText, which raise
// CXmlConfigDocument::Failure. No operation logs.
#pragma once

#include "platform/xml/XmlDom.h"

#include <map>
#include <string>
#include <vector>

// Failure of parsing, serialising or reading a configuration document.
#define XMLCONF_E_DOCUMENT ((HRESULT)0xFFD2393FL)

// Ordinal order of the UTF-16 code units of two texts.
struct CConfOrdinalLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const;
};

// Value name to value text, and key path to its values.
typedef std::map<std::wstring, std::wstring, CConfOrdinalLess> CConfValueMap;
typedef std::map<std::wstring, CConfValueMap, CConfOrdinalLess> CConfKeyMap;

class CXmlConfigDocument {
public:
    struct Failure {
        HRESULT hr;
    };

    explicit CXmlConfigDocument(const std::wstring& text = std::wstring());
    CXmlConfigDocument(const CXmlConfigDocument&) = delete;
    CXmlConfigDocument& operator=(const CXmlConfigDocument&) = delete;

    // 0 when the document was created, 1 when creating it failed.
    long CreationState() const { return m_lCreationState; }

    // Path "A->B->C*D*E": creates the declaration and root A on the first call, then
    // below the root a B holding one element per name of the last part, whose texts
    // are taken in order. E_FAIL on any failure (too few texts included).
    HRESULT AddByPath(const std::wstring& path, const std::vector<std::wstring>& texts);
    // E_INVALIDARG on any failure. With reset, starts a new empty document.
    HRESULT Save(const std::wstring& filePath, bool reset);
    // E_INVALIDARG when the file cannot be loaded or is not well-formed.
    HRESULT LoadFile(const std::wstring& filePath);
    // A text that is not well-formed still gives S_OK and leaves no Config element.
    HRESULT LoadText(const std::wstring& text);
    HRESULT GetText(std::wstring* text) const;
    // Fills the map from the Config element (a later Key with the same Name replaces
    // an earlier one); XMLCONF_E_DOCUMENT when there is none.
    HRESULT FillTree(CConfKeyMap& keyMap) const;
    // Texts of all elements at the path ("Config->Key->Name"); E_INVALIDARG when none.
    HRESULT GetValues(const std::wstring& path, std::vector<std::wstring>* texts) const;
    // Applies an XSLT stylesheet file to the document and writes the result (UTF-8).
    HRESULT TransformToFile(const std::wstring& stylesheetPath, const std::wstring& outputPath);

    void AppendNode(platform::xml::XMLDOMNode child, platform::xml::XMLDOMNode parent);
    void AppendText(const std::wstring& text, platform::xml::XMLDOMNode parent);

    // Why the last load was refused ("" when it was not).
    std::wstring ParseError() const;
    const std::wstring& Text() const { return m_strText; }

private:
    platform::xml::XMLDOMDocument m_Document;
    platform::xml::XMLDOMDocument m_Stylesheet;
    platform::xml::XMLDOMNode m_Root;
    std::wstring m_strText;
    long m_lCreationState = 0;
};

// Splits at any run of the separator characters, skipping leading ones.
std::vector<std::wstring> SplitConfigPath(const std::wstring& path, const std::wstring& separators);
