// The report program's XML document: texts read at a path of a loaded file, elements
// appended along a path, an XSL transformation into a page file, and saving.
//
// A path is element names separated by runs of '-' and '>' ("Report->Query->SQL"),
// its last name optionally a group of names separated by '*'
// ("Report->Header->Name*Path*SQL"). Files are parsed without network access and
// without external entities.
#pragma once

#include "platform/base/WinTypes.h"

#include <string>
#include <vector>

struct _xmlDoc;
struct _xmlNode;

class ReportDocument {
public:
    ReportDocument();
    ~ReportDocument();
    ReportDocument(const ReportDocument&) = delete;
    ReportDocument& operator=(const ReportDocument&) = delete;

    HRESULT Load(const std::wstring& path);
    // Appends the text of every element at the path; E_INVALIDARG when none.
    HRESULT ReadValues(const std::wstring& path, std::vector<std::wstring>& values);
    HRESULT WriteValues(const std::wstring& path, const std::vector<std::wstring>& values);
    // The page: a byte-order mark and the transformation's text, in UTF-16LE.
    HRESULT Transform(const std::wstring& styleSheet, const std::wstring& output);
    HRESULT Save(const std::wstring& output, bool startOver);

    // The names of a path: every run of '-' and '>' separates.
    static std::vector<std::wstring> SplitPath(const std::wstring& path, const wchar_t* separators = L"->");

private:
    _xmlDoc* m_doc = nullptr;
    _xmlNode* m_root = nullptr;
};
