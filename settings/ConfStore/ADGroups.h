// The directory group checkers of the groups resolver (types 3 and 4) and how the
// settings component reaches the directory lookup.
//
// The directory lookup is a component of the main service, asked for by
// CID_DIRECTORY_LINK. Until the component lookup of the main service can be reached
// from here, the default lookup creates the class that the component table of the
// suite root names (Components\<CID_DIRECTORY_LINK>\CLSID) in process; a process
// that holds the lookup itself (the main service) installs it with
// SetDirectoryLinkLookup.
#pragma once

#include "directorylink/DirectoryLink.h"
#include "settings/ConfStore/GroupsResolver.h"

#include <string>

// {D1E4C6DC-966B-4442-BE10-1E10D60F7AE2}
inline constexpr const wchar_t* CID_DIRECTORY_LINK = L"{D1E4C6DC-966B-4442-BE10-1E10D60F7AE2}";

typedef HRESULT (*DirectoryLinkLookup)(IDirectoryLink** link);
// Null restores the default lookup.
void SetDirectoryLinkLookup(DirectoryLinkLookup lookup);
HRESULT GetDirectoryLink(IDirectoryLink** link);

// A failing directory call inside a checker.
struct DirectoryError {
    HRESULT hr;
};

class CADFilterBase {
public:
    // True when the address is the group's own address or a member of it.
    bool IsObjectInGroup(const std::wstring& groupGuid, const std::wstring& email);
    // True when the address is the group's own (legacyExchangeDN or an SMTP proxy address).
    bool CheckGroupEmail(const std::wstring& groupGuid, const std::wstring& email);
    static bool IsEqualAddress(const VARIANT& value, const std::wstring& email);
};

class CADGroupChecker : public CADFilterBase, public GroupsManagement::IMembershipChecker {
public:
    bool IsInGroup(const GroupsManagement::GroupValues& values, const std::wstring& email) override;
};

class CADListGroupChecker : public CADFilterBase, public GroupsManagement::IMembershipChecker {
public:
    bool IsInGroup(const GroupsManagement::GroupValues& values, const std::wstring& email) override;
};

// Joins the groups resolver to the settings component with the four checkers.
class CGroupsResolverWrapper {
public:
    CGroupsResolverWrapper();
    virtual ~CGroupsResolverWrapper();
    void Initialize(const GroupsManagement::GroupsMap& groups);
    std::wstring GetGroupProfileByEmail(const std::wstring& email);

private:
    GroupsManagement::CGroupsResolver m_resolver;
};
