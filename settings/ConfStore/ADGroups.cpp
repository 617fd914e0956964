/*
 * Decides whether an e-mail address belongs to a directory group and plugs that test into the
 * groups resolver. Each check obtains a directory link through GetDirectoryLink, compares the
 * address with the group's own addresses and then asks the directory about membership. Directory
 * failures travel as DirectoryError exceptions up to the code that started the evaluation. The
 * checkers are objects of the module whose addresses every wrapper registers with its resolver; a
 * wrapper is initialised with the groups before it is asked for a profile.
 */
#include "settings/ConfStore/ADGroups.h"

#include "Common/Settings/SettingNames.h"
#include "Common/Settings/SettingsLog.h"
#include "platform/base/Guid.h"
#include "platform/base/StringApi.h"
#include "platform/com/Atl.h"
#include "platform/registry/Registry.h"
#include "settings/ConfStore/SettingsStorageImpl.h"

#include <atomic>
#include <cstdio>

namespace {

// Atomic because links are requested from the refresh thread of the settings component as well as
// from callers' threads.
std::atomic<DirectoryLinkLookup> g_lookup{nullptr};

// Reads the class id as text from the settings, parses it and creates the object. A failure at any
// step is returned as it is, and a value that is not a string counts as an unregistered class.
HRESULT DefaultLookup(IDirectoryLink** link) {
    CSettingsStorageImpl storage;
    CComVariant clsidText;
    HRESULT hr =
        storage.GetSetting(std::wstring(SettingNames::SuiteRoot) + L"\\",
                           std::wstring(L"Components\\") + CID_DIRECTORY_LINK + L"\\CLSID", &clsidText);
    if (FAILED(hr))
        return hr;
    if (clsidText.vt != VT_BSTR || !clsidText.bstrVal)
        return REGDB_E_CLASSNOTREG;
    CLSID clsid;
    hr = CLSIDFromString(clsidText.bstrVal, &clsid);
    if (FAILED(hr))
        return hr;
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IDirectoryLink,
                            reinterpret_cast<void**>(link));
}

// Owns one link reference for the length of a scope. The constructor throws when the lookup fails,
// so code after the declaration need not check for failure. Do not copy it: each copy would
// release the same reference.
class LinkHolder {
public:
    LinkHolder() {
        HRESULT hr = GetDirectoryLink(&link);
        if (FAILED(hr))
            throw DirectoryError{hr};
        wchar_t text[32];
        swprintf(text, 32, L"0x%X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(link)));
        SETTINGS_LOG(3, "spDirectoryLink = " << text);
    }
    ~LinkHolder() {
        if (link)
            link->Release();
    }
    IDirectoryLink* operator->() const { return link; }
    IDirectoryLink* link = nullptr;
};

// Turns a failed directory call into the exception that UpdateGroups translates back into an
// HRESULT.
void Check(HRESULT hr) {
    if (FAILED(hr))
        throw DirectoryError{hr};
}

// The resolver is given plain pointers to these objects, so they must outlive every wrapper. The
// two directory checkers have no fields and can serve several evaluations at once.
CADGroupChecker g_adGroupChecker;
CADListGroupChecker g_adListGroupChecker;
GroupsManagement::CFilterGroupChecker g_filterChecker;
GroupsManagement::CFilterListGroupChecker g_filterListChecker;
CStdLogger g_stdLogger;

} // namespace

void SetDirectoryLinkLookup(DirectoryLinkLookup lookup) {
    g_lookup = lookup;
}

HRESULT GetDirectoryLink(IDirectoryLink** link) {
    if (!link)
        return E_POINTER;
    *link = nullptr;
    // Loaded once, so that the pointer tested is also the pointer called even if another thread
    // replaces it in between.
    DirectoryLinkLookup lookup = g_lookup.load();
    return lookup ? lookup(link) : DefaultLookup(link);
}

bool CADFilterBase::IsEqualAddress(const VARIANT& value, const std::wstring& email) {
    if (value.vt != VT_BSTR)
        return false;
    std::wstring smtp = L"SMTP:" + email;
    std::wstring text =
        value.bstrVal ? std::wstring(value.bstrVal, SysStringLen(value.bstrVal)) : std::wstring();
    SETTINGS_LOG(3, "Addresses: " << text << " and " << smtp);
    return StrCmpIW(text.c_str(), smtp.c_str()) == 0;
}

bool CADFilterBase::CheckGroupEmail(const std::wstring& groupGuid, const std::wstring& email) {
    LinkHolder link;
    CComBSTR guid(groupGuid);
    CComVariant v;
    // legacyExchangeDN is compared with the bare address, without the SMTP prefix. If this read
    // fails, Check throws and the proxy addresses are not looked at.
    Check(link->GetAttrByGUID(guid, CComBSTR(L"legacyExchangeDN"), &v));
    std::wstring text =
        v.vt == VT_BSTR && v.bstrVal ? std::wstring(v.bstrVal, SysStringLen(v.bstrVal)) : std::wstring();
    SETTINGS_LOG(3, "Object e-mail is " << text);
    if (v.vt == VT_BSTR && StrCmpIW(text.c_str(), email.c_str()) == 0) {
        SETTINGS_LOG(3, "OK!");
        return true;
    }
    CComVariant w;
    Check(link->GetAttrByGUID(guid, CComBSTR(L"proxyAddresses"), &w));
    // The attribute may arrive as a single string or as an array; the single form is handled here,
    // the array below.
    if (IsEqualAddress(w, email)) {
        SETTINGS_LOG(3, "OK!");
        return true;
    }
    if ((w.vt & VT_ARRAY) && w.parray && SafeArrayGetDim(w.parray) == 1) {
        // These bounds describe an empty array, so nothing is visited if the real ones cannot be
        // read.
        LONG lo = 0, hi = -1;
        SafeArrayGetLBound(w.parray, 1, &lo);
        SafeArrayGetUBound(w.parray, 1, &hi);
        if (hi >= lo) {
            SETTINGS_LOG(3, "sfProxyAddresses: size = " << (hi - lo + 1) << "; lbound = " << lo
                                                        << "; ubound = " << hi);
            VARTYPE vt = VT_EMPTY;
            SafeArrayGetVartype(w.parray, &vt);
            for (LONG i = lo; i <= hi; ++i) {
                CComVariant element;
                if (vt == VT_VARIANT) {
                    if (FAILED(SafeArrayGetElement(w.parray, &i, &element)))
                        continue;
                } else if (vt == VT_BSTR) {
                    // SafeArrayGetElement hands out a copy of the string. The variant takes it
                    // over and frees it at the end of each pass.
                    BSTR text = nullptr;
                    if (FAILED(SafeArrayGetElement(w.parray, &i, &text)))
                        continue;
                    element.vt = VT_BSTR;
                    element.bstrVal = text;
                } else {
                    // All elements share one type, so if it is neither of the two, no element can
                    // hold an address.
                    break;
                }
                if (IsEqualAddress(element, email)) {
                    SETTINGS_LOG(3, "OK!");
                    return true;
                }
            }
        }
    }
    return false;
}

bool CADFilterBase::IsObjectInGroup(const std::wstring& groupGuid, const std::wstring& email) {
    LinkHolder link;
    bool own = false;
    // An error while comparing the group's own addresses counts as no match, and the membership
    // question below is still asked. Errors from that question do reach the caller.
    try {
        own = CheckGroupEmail(groupGuid, email);
    } catch (...) {
        own = false;
    }
    SETTINGS_LOG(3, "CheckGroupEmail result is " << (own ? "true" : "false"));
    if (own)
        return true;
    CComVariant dn;
    // The group is known by its GUID, but the membership call wants its distinguished name as a
    // string.
    Check(link->GetAttrByGUID(CComBSTR(groupGuid), CComBSTR(L"distinguishedName"), &dn));
    CComVariant dnText(dn);
    Check(VariantChangeType(&dnText, &dnText, 0, VT_BSTR));
    INT result = 0;
    Check(link->IsObjectInGroup(CComBSTR(email), dnText.bstrVal, &result));
    return result == 1;
}

// Groups of another type, or without an ObjectGUID, are simply not matched; neither case is an
// error.
bool CADGroupChecker::IsInGroup(const GroupsManagement::GroupValues& values, const std::wstring& email) {
    if (!GroupsManagement::GroupTypeIs(values, 3))
        return false;
    SETTINGS_LOG(3, "Group type is gtADSecurity");
    std::wstring guid;
    if (!GroupsManagement::GroupText(values, SettingNames::ObjectGUID, &guid))
        return false;
    return IsObjectInGroup(guid, email);
}

bool CADListGroupChecker::IsInGroup(const GroupsManagement::GroupValues& values, const std::wstring& email) {
    if (!GroupsManagement::GroupTypeIs(values, 4))
        return false;
    SETTINGS_LOG(3, "Group type is gtADSecurityList");
    std::wstring list;
    if (!GroupsManagement::GroupText(values, SettingNames::List, &list))
        return false;
    // The set drops repeated lines, so each group is queried once. Every line is taken as a group
    // GUID, and the first group that contains the address ends the search.
    std::set<std::wstring> lines = GroupsManagement::ReadListFile(list);
    SETTINGS_LOG(3, "List is load");
    for (const std::wstring& line : lines)
        if (IsObjectInGroup(line, email))
            return true;
    return false;
}

// The numbers are the group types. 3 and 4 must stay equal to the values the directory checkers
// test with GroupTypeIs, or those checkers would turn down every group.
CGroupsResolverWrapper::CGroupsResolverWrapper() {
    m_resolver.RegisterChecker(1, &g_filterChecker);
    m_resolver.RegisterChecker(2, &g_filterListChecker);
    m_resolver.RegisterChecker(3, &g_adGroupChecker);
    m_resolver.RegisterChecker(4, &g_adListGroupChecker);
}

CGroupsResolverWrapper::~CGroupsResolverWrapper() {}

void CGroupsResolverWrapper::Initialize(const GroupsManagement::GroupsMap& groups) {
    m_resolver.Initialize(&g_stdLogger, groups);
}

std::wstring CGroupsResolverWrapper::GetGroupProfileByEmail(const std::wstring& email) {
    return m_resolver.GetGroupProfileByEmail(email);
}
