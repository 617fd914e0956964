/*
 * Holds an ordered list of rules and reports which of them an attachment falls under. Match takes
 * the extension from SplitFileName, then runs the tests chosen by the Type bits of each rule, in
 * list order. The indexes it returns are those AddRule gave out and GetRule accepts.
 */
#include "attachrules/CFileFiltering.h"

#include "settings/ConfStore/GroupsResolver.h"

#include <stdexcept>

namespace {

// Only A to Z change, as with the classic locale.
std::wstring LowerAscii(std::wstring text) {
    for (auto& c : text)
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    return text;
}

// The low halves decide only when the high halves are equal: high 1, low 0 is larger than high 0,
// low 0xFFFFFFFF.
bool Smaller(const FilterSize& a, const FilterSize& b) {
    if (a.HighPart != b.HighPart)
        return a.HighPart < b.HighPart;
    return a.LowPart < b.LowPart;
}

} // namespace

size_t CFileFiltering::AddRule(const FilterRule& rule) {
    m_rules.push_back(rule);
    return m_rules.size() - 1;
}

const FilterRule& CFileFiltering::GetRule(size_t index) const {
    return m_rules.at(index);
}

bool CFileFiltering::SplitFileName(const std::wstring& path, std::wstring& name, std::wstring& extension) {
    if (path.empty())
        return false;
    std::wstring file = path;
    size_t slash = path.rfind(L'\\');
    if (slash != std::wstring::npos) {
        if (slash + 1 >= path.size())
            return false;
        file = path.substr(slash + 1);
    }
    size_t dot = file.rfind(L'.');
    if (dot == std::wstring::npos) {
        name = file;
        extension.clear();
        return true;
    }
    // The last dot counts: "a.tar.gz" gives "a.tar" and "gz". The dot itself is dropped, so a
    // rule's FileExt must be written without it.
    name = file.substr(0, dot);
    extension = file.substr(dot + 1);
    return true;
}

bool CFileFiltering::Match(const FilterAttachment& attachment, std::vector<size_t>& hits) const {
    std::wstring name, extension;
    // The result can be ignored: on false the extension simply stays empty.
    SplitFileName(attachment.Path, name, extension);
    std::vector<size_t> found;
    for (size_t i = 0; i < m_rules.size(); ++i) {
        const FilterRule& rule = m_rules[i];
        if ((rule.Type & FRULE_TYPE_NAME_PATTERN) &&
            !GroupsManagement::WildcardMatch(LowerAscii(rule.FileNamePattern), LowerAscii(attachment.Path)))
            continue;
        if ((rule.Type & FRULE_TYPE_EXTENSION) && LowerAscii(rule.FileExt) != LowerAscii(extension))
            continue;
        // Reaching the limit is already a hit: with FileSizeMax 1000, a size of 999 skips the rule
        // and 1000 passes the test.
        if ((rule.Type & FRULE_TYPE_SIZE) && Smaller(attachment.Size, rule.FileSizeMax))
            continue;
        found.push_back(i);
    }
    if (found.empty())
        return false;
    hits = std::move(found);
    return true;
}
