// GroupsManagement: which groups an e-mail address belongs to, and so which profiles
// apply to it. A group is a subkey of the application root's Groups key whose values
// say how members are recognised (Type 1: a wildcard pattern in Filter; 2: a list
// file of patterns in List; 3: a directory security group by ObjectGUID; 4: a list
// file of directory group GUIDs) and which Profile they get.
//
// CGroupsResolver walks the groups in the order of their names (compared without
// regard to case) and builds the candidate list "Default;<profile>;..." with each
// profile once. The checkers hold no state and serve all threads.
#pragma once

#include "platform/automation/AtlTypes.h"
#include "platform/base/StringApi.h"

#include <map>
#include <set>
#include <string>

namespace GroupsManagement {

struct NoCaseLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const {
        return StrCmpIW(a.c_str(), b.c_str()) < 0;
    }
};

// A group's values, by value name compared without regard to case.
typedef std::map<std::wstring, CComVariant, NoCaseLess> GroupValues;
// The groups, by group name compared without regard to case.
typedef std::map<std::wstring, GroupValues, NoCaseLess> GroupsMap;

// Whether the group's Type value reads as the number.
bool GroupTypeIs(const GroupValues& values, LONG type);
// The value as text, without the terminators a REG_SZ may keep; false when it is
// missing or no text.
bool GroupText(const GroupValues& values, const wchar_t* name, std::wstring* text);

class IMembershipChecker {
public:
    virtual bool IsInGroup(const GroupValues& values, const std::wstring& email) = 0;

protected:
    ~IMembershipChecker() = default;
};

class IAbstractLogger {
public:
    virtual void Log(const std::wstring& text) = 0;

protected:
    ~IAbstractLogger() = default;
};

class CFilterGroupChecker : public IMembershipChecker {
public:
    bool IsInGroup(const GroupValues& values, const std::wstring& email) override;
};

class CFilterListGroupChecker : public IMembershipChecker {
public:
    bool IsInGroup(const GroupValues& values, const std::wstring& email) override;
};

class CGroupsResolver {
public:
    CGroupsResolver();
    virtual ~CGroupsResolver();
    // A type registered twice keeps its first checker.
    void RegisterChecker(int type, IMembershipChecker* checker);
    void Initialize(IAbstractLogger* logger, const GroupsMap& groups);
    std::wstring GetGroupProfileByEmail(const std::wstring& email);

private:
    GroupsMap m_groups;
    std::map<int, IMembershipChecker*> m_checkers;
    IAbstractLogger* m_logger;
};

// "*" matches any run (also an empty one), "?" any one character; case-sensitive.
bool WildcardMatch(const std::wstring& pattern, const std::wstring& text);
// The lines of a UTF-16LE list file (optional byte-order mark, CR LF line ends,
// each line trimmed of U+0020, empty lines dropped) as an ordered set. Throws
// ListFileError with the HRESULT of the failure.
std::set<std::wstring> ReadListFile(const std::wstring& path);
std::wstring TrimSpaces(const std::wstring& text);
// Upper-cases a to z only.
std::wstring UpperAscii(const std::wstring& text);

struct ListFileError {
    HRESULT hr;
};

} // namespace GroupsManagement

// Writes each text as one level-3 line of the component's log, from "GroupsResolver".
class CStdLogger : public GroupsManagement::IAbstractLogger {
public:
    void Log(const std::wstring& text) override;
};

class CNullLogger : public GroupsManagement::IAbstractLogger {
public:
    void Log(const std::wstring&) override {}
};
