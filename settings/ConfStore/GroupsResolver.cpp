/*
 * Turns an e-mail address into a semicolon-separated list of candidate profiles by testing it
 * against the configured groups. The resolver needs its checkers registered and Initialize called
 * first; it then picks a checker by each group's Type number and hands it that group's values. The
 * two checkers here match the upper-cased address against one wildcard pattern or against the
 * patterns of a list file. A list file that cannot be read raises an exception, which the
 * resolver's loop logs before going on with the next group.
 */
#include "settings/ConfStore/GroupsResolver.h"

#include "Common/Settings/SettingNames.h"
#include "Common/Settings/SettingsLog.h"
#include "platform/base/LastError.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"

#include <cerrno>
#include <cstdio>
#include <vector>

namespace GroupsManagement {

namespace {

// List files are named by Windows paths; a drive letter maps to its folder of the
// machine root.
std::string LocalPath(const std::wstring& path) {
    // "C:\Lists\a.txt" becomes "drive_c/Lists/a.txt" under the machine root; a path without a
    // drive letter only has its slashes turned.
    std::wstring p = path;
    for (wchar_t& c : p)
        if (c == L'\\')
            c = L'/';
    if (p.size() >= 2 && p[1] == L':' && iswalpha(p[0])) {
        std::wstring drive = L"drive_";
        drive.push_back(static_cast<wchar_t>(towlower(p[0])));
        return platform::MachinePath(platform::ToUtf8(drive + p.substr(2)));
    }
    return platform::ToUtf8(p);
}

} // namespace

bool GroupTypeIs(const GroupValues& values, LONG type) {
    auto it = values.find(SettingNames::Type);
    if (it == values.end())
        return false;
    // The conversion works on a copy because the group's values are const. It also lets a text "1"
    // count as type 1.
    CComVariant v(it->second);
    return SUCCEEDED(VariantChangeType(&v, &v, 0, VT_I4)) && v.lVal == type;
}

bool GroupText(const GroupValues& values, const wchar_t* name, std::wstring* text) {
    auto it = values.find(name);
    if (it == values.end())
        return false;
    CComVariant v(it->second);
    if (FAILED(VariantChangeType(&v, &v, 0, VT_BSTR)))
        return false;
    // A null BSTR stands for empty text. SysStringLen counts embedded nulls too, so trailing ones
    // reach the loop below and are stripped there.
    text->assign(v.bstrVal ? v.bstrVal : L"", v.bstrVal ? SysStringLen(v.bstrVal) : 0);
    // A REG_SZ stored with its terminator keeps it in the mirror.
    while (!text->empty() && text->back() == L'\0')
        text->pop_back();
    return true;
}

std::wstring TrimSpaces(const std::wstring& text) {
    size_t b = text.find_first_not_of(L' ');
    if (b == std::wstring::npos)
        return std::wstring();
    size_t e = text.find_last_not_of(L' ');
    return text.substr(b, e - b + 1);
}

std::wstring UpperAscii(const std::wstring& text) {
    std::wstring out = text;
    for (wchar_t& c : out)
        if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t>(c - L'a' + L'A');
    return out;
}

bool WildcardMatch(const std::wstring& pattern, const std::wstring& text) {
    size_t p = 0, t = 0;
    const size_t pn = pattern.size(), tn = text.size();
    while (t < tn && (p >= pn || pattern[p] != L'*')) {
        if (p >= pn || (pattern[p] != text[t] && pattern[p] != L'?'))
            return false;
        ++p;
        ++t;
    }
    size_t resumePattern = 0, resumeText = 0;
    bool haveStar = false;
    while (t < tn) {
        if (p < pn && pattern[p] == L'*') {
            ++p;
            if (p >= pn)
                return true;
            resumePattern = p;
            resumeText = t + 1;
            haveStar = true;
        } else if (p < pn && (pattern[p] == text[t] || pattern[p] == L'?')) {
            ++p;
            ++t;
        } else {
            if (!haveStar)
                return false;
            p = resumePattern;
            t = resumeText++;
        }
    }
    // The text is used up here, so only stars, which match an empty run, may remain in the
    // pattern.
    while (p < pn && pattern[p] == L'*')
        ++p;
    return p >= pn;
}

std::set<std::wstring> ReadListFile(const std::wstring& path) {
    std::set<std::wstring> lines;
    FILE* f = fopen(LocalPath(path).c_str(), "rb");
    if (!f)
        throw ListFileError{HRESULT_FROM_WIN32(platform::Win32FromErrno(errno))};
    std::string bytes;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0)
        bytes.append(buffer, n);
    // fread returns 0 both at the end and on an error, and only ferror tells them apart. It has to
    // be asked before fclose ends the stream.
    bool failed = ferror(f) != 0;
    fclose(f);
    if (failed)
        throw ListFileError{HRESULT_FROM_WIN32(ERROR_READ_FAULT)};
    // An odd last byte is no code unit and is dropped.
    if (bytes.size() % 2)
        bytes.pop_back();
    std::wstring text;
    text.reserve(bytes.size() / 2);
    // Low byte first: 0x41 0x00 gives "A". The unsigned casts keep bytes from 0x80 up from being
    // sign-extended into the other half.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    size_t start = (!text.empty() && text[0] == 0xFEFF) ? 1 : 0;
    size_t i = start;
    while (i < text.size()) {
        if (text[i] == L'\r') {
            std::wstring line = TrimSpaces(text.substr(start, i - start));
            if (!line.empty())
                lines.insert(line);
            // The character after a CR is its LF; a CR at the very end has none.
            start = i + 2 < text.size() ? i + 2 : text.size();
            i = start;
            continue;
        }
        ++i;
    }
    // A last line without a CR is still open when the loop ends and is added here.
    if (start < text.size()) {
        std::wstring line = TrimSpaces(text.substr(start));
        if (!line.empty())
            lines.insert(line);
    }
    return lines;
}

bool CFilterGroupChecker::IsInGroup(const GroupValues& values, const std::wstring& email) {
    std::wstring pattern;
    if (!GroupTypeIs(values, 1) || !GroupText(values, SettingNames::Filter, &pattern))
        return false;
    // WildcardMatch is case-sensitive, so both sides have to be upper-cased the same way.
    return WildcardMatch(UpperAscii(pattern), UpperAscii(email));
}

bool CFilterListGroupChecker::IsInGroup(const GroupValues& values, const std::wstring& email) {
    std::wstring list;
    if (!GroupTypeIs(values, 2) || !GroupText(values, SettingNames::List, &list))
        return false;
    // The file is read again on each call, so an edited list applies from the next check.
    // ListFileError is left to the caller.
    std::set<std::wstring> lines = ReadListFile(list);
    std::wstring address = UpperAscii(email);
    for (const std::wstring& line : lines)
        if (WildcardMatch(UpperAscii(line), address))
            return true;
    return false;
}

CGroupsResolver::CGroupsResolver() : m_logger(nullptr) {}

CGroupsResolver::~CGroupsResolver() {}

void CGroupsResolver::RegisterChecker(int type, IMembershipChecker* checker) {
    // Only the pointer is kept and the destructor deletes nothing, so a checker must outlive the
    // resolver's use of it.
    m_checkers.emplace(type, checker);
}

void CGroupsResolver::Initialize(IAbstractLogger* logger, const GroupsMap& groups) {
    // Static, so the fallback logger outlives each resolver that points to it.
    static CNullLogger nullLogger;
    m_groups = groups;
    m_logger = logger ? logger : &nullLogger;
    m_logger->Log(L"Initialization done");
}

// Initialize must have run, since m_logger is null until then. Groups Sales, Staff and VIP with
// profiles "Sales", "Sales" and "Gold", all matching, give "Default;Sales;Gold".
std::wstring CGroupsResolver::GetGroupProfileByEmail(const std::wstring& email) {
    m_logger->Log(L"Function: GroupsManagement::CGroupsResolver::GetGroupProfileByEmail");
    std::wstring list = SettingNames::DefaultProfile;
    std::set<std::wstring> listed{list};
    for (const auto& group : m_groups) {
        // The try block sits inside the loop so that one failing group costs only its own profile.
        try {
            auto type = group.second.find(SettingNames::Type);
            m_logger->Log(L"Processing group " + group.first);
            // A group without a type or a profile has no defined meaning: skipped.
            if (type == group.second.end())
                continue;
            CComVariant t(type->second);
            if (FAILED(VariantChangeType(&t, &t, 0, VT_I4)))
                continue;
            auto checker = m_checkers.find(t.lVal);
            if (checker == m_checkers.end() || !checker->second)
                continue;
            if (!checker->second->IsInGroup(group.second, email))
                continue;
            m_logger->Log(L"IsInGroup = true");
            std::wstring profile;
            if (!GroupText(group.second, SettingNames::Profile, &profile) || profile.empty())
                continue;
            if (listed.insert(profile).second)
                list += L";" + profile;
        } catch (...) {
            m_logger->Log(L"Error");
        }
    }
    m_logger->Log(L"Using profiles: " + list);
    return list;
}

} // namespace GroupsManagement

void CStdLogger::Log(const std::wstring& text) {
    SETTINGS_LOG(3, text);
}
