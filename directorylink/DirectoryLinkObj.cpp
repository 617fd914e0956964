/*
 * Answers COM callers' questions about directory objects: addresses, attributes, group membership,
 * store names and home servers. Each interface method after FinalConstruct runs its body in Frame,
 * which holds the object lock and turns exceptions into HRESULTs. Lookups by name build an escaped
 * filter and pass through RunSearch on the global catalog, mostly with the search object that
 * m_account keeps; reading a single known object goes through BindObject instead. FinalConstruct
 * must have obtained the settings first, since the account for both roads is read from them.
 */
#include "directorylink/DirectoryLinkObj.h"

#include "Common/HRX.h"
#include "Common/Settings/SettingNames.h"
#include "Common/Settings/SettingsHelpers.h"
#include "Common/Settings/SettingsLog.h"

#include <stdexcept>

using platform::directory::EscapeFilterValue;

namespace {

// A text ends at its first NUL, as the settings and the callers write it.
std::wstring Text(BSTR text) {
    // A null BSTR is COM's empty string, so it becomes an empty text and does not reach the
    // wstring constructor, which must not be given null.
    return text ? std::wstring(text) : std::wstring();
}

// The caller owns the result. Empty text still gives a real, empty BSTR; methods that want null
// for "nothing found" test for that before calling.
BSTR NewText(const std::wstring& text) {
    BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!b)
        throw HRXEx(E_OUTOFMEMORY);
    return b;
}

// In/out texts are replaced as SysReAllocString does: the caller's text is freed.
void Replace(BSTR* out, const std::wstring& text) {
    // The new text is made before the old one is freed: if the allocation throws, the caller still
    // holds a valid string. The old value must be null or a real BSTR.
    BSTR b = NewText(text);
    SysFreeString(*out);
    *out = b;
}

// Unlocks on return and on a throw alike. Interface methods call one another, as GetObjectGUID
// calls SimpleResolveObject, so the same thread takes this lock twice and the lock has to allow
// that.
class ObjectLock {
public:
    explicit ObjectLock(CDirectoryLinkObj* object) : m_object(object) { m_object->Lock(); }
    ~ObjectLock() { m_object->Unlock(); }

private:
    CDirectoryLinkObj* m_object;
};

// Filters of the first-hit searches are formatted into 1023 characters; what does
// not fit is cut, which the directory rejects.
std::wstring Bounded(const std::wstring& filter) {
    return filter.size() > 1023 ? filter.substr(0, 1023) : filter;
}

// An object by any of the names a user may type for it.
std::wstring ResolveFilter(const std::wstring& key) {
    // Escaped before it is spliced in, or a bracket or star in a name would change the filter. The
    // key appears six times beside 98 fixed characters: 154 escaped characters give 1022 and fit,
    // 155 give 1028 and are cut.
    const std::wstring k = EscapeFilterValue(key);
    return Bounded(L"(|(proxyAddresses=smtp:" + k + L")(name=" + k + L")(displayName=" + k +
                   L")(mailNickname=" + k + L")(sAMAccountName=" + k + L")(userPrincipalName=" + k + L"))");
}

// Changes A to Z alone and leaves other letters as they are. InGroup uses it for the keys of its
// visited set.
std::wstring Lower(std::wstring s) {
    for (auto& c : s)
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    return s;
}

// Exceptions must not cross the COM boundary. An HRXEx returns the code it carries; anything else,
// such as the runtime_error of ExtractAddress, becomes E_FAIL. The lock is held for the whole
// body, directory calls included, so calls on one object run one at a time.
template <class Body> HRESULT Frame(CDirectoryLinkObj* self, const char* name, Body body) {
    SETTINGS_TRACE(name);
    ObjectLock lock(self);
    try {
        return body();
    } catch (const HRXEx& e) {
        SETTINGS_LOG_ERROR(name, e.GetHr());
        return e.GetHr();
    } catch (...) {
        SETTINGS_LOG(3, "FATAL ERROR!");
        return E_FAIL;
    }
}

// Owns the handle and one reference to the search. The handle is closed first, because closing it
// is a call on the search object; a null handle is skipped.
class SearchHandle {
public:
    SearchHandle(IDirectorySearch* search, ADS_SEARCH_HANDLE handle) : m_search(search), m_handle(handle) {}
    ~SearchHandle() {
        if (m_handle)
            m_search->CloseSearchHandle(m_handle);
        m_search->Release();
    }
    ADS_SEARCH_HANDLE get() const { return m_handle; }

private:
    IDirectorySearch* m_search;
    ADS_SEARCH_HANDLE m_handle;
};

// Takes the first value of a column. Binary values have no text form here and come back empty;
// GetSIDByGUID, which needs bytes, therefore reads the bound object instead of searching.
std::wstring ColumnText(const ADS_SEARCH_COLUMN& column) {
    if (column.dwNumValues == 0 || !column.pADsValues)
        return std::wstring();
    const ADSVALUE& v = column.pADsValues[0];
    if (v.dwType == ADSTYPE_OCTET_STRING)
        return std::wstring();
    return v.CaseIgnoreString ? std::wstring(v.CaseIgnoreString) : std::wstring();
}

// Runs one search and hands each row's first value of the attribute to take.
template <class Take>
void RunSearch(IDirectorySearch* search, const std::wstring& filter, const std::wstring& attribute,
               const char* name, bool allRows, Take take) {
    // ADSI takes non-const strings, hence the writable copies. They must live until the loop ends,
    // as the attribute name is passed again for each row.
    std::wstring f = filter, a = attribute;
    LPWSTR attrs[] = {a.data()};
    ADS_SEARCH_HANDLE h = nullptr;
    HRESULT hr = search->ExecuteSearch(f.data(), attrs, 1, &h);
    // Takes over the caller's reference to the search, and does so before the result is checked,
    // so that the reference is released after a failed ExecuteSearch too. Callers must not release
    // the search themselves.
    SearchHandle handle(search, SUCCEEDED(hr) ? h : nullptr);
    if (FAILED(hr))
        throw HRXEx(hr);
    try {
        for (;;) {
            // The end of the rows is a success code of its own. With no rows at all take is never
            // called, which is how callers can tell an empty result from a hit.
            HRXEx row = search->GetNextRow(handle.get());
            if (row.GetHr() == S_ADS_NOMORE_ROWS)
                break;
            ADS_SEARCH_COLUMN column;
            HRESULT got = search->GetColumn(handle.get(), a.data(), &column);
            std::wstring value;
            // A hit without the attribute has no value, which is not a failure.
            if (got != E_ADS_COLUMN_NOT_SET) {
                HRXEx col = got;
                value = ColumnText(column);
                search->FreeColumn(&column);
            }
            // A row without the attribute still reaches take, with an empty value.
            take(value);
            if (!allRows)
                break;
        }
    } catch (const HRXEx& e) {
        SETTINGS_LOG_ERROR(name, e.GetHr());
        throw;
    }
}

// Undoes the joining of MultiInternalSearch and drops empty pieces: "CN=A; ; CN=B" gives CN=A and
// CN=B.
void SplitJoined(const std::wstring& text, std::vector<std::wstring>& out) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t at = text.find(L"; ", start);
        std::wstring piece = text.substr(start, at == std::wstring::npos ? std::wstring::npos : at - start);
        if (!piece.empty())
            out.push_back(piece);
        if (at == std::wstring::npos)
            break;
        // Skips both separator characters. After a trailing separator start equals the size, which
        // the loop condition admits; the last piece is then empty and the loop ends.
        start = at + 2;
    }
}

} // namespace

// ---- account and catalog

CDirectoryLinkObj::CAccauntInfo::~CAccauntInfo() {
    if (m_settings)
        m_settings->Release();
    if (m_search)
        m_search->Release();
}

void CDirectoryLinkObj::CAccauntInfo::Init() {
    // The settings come first because the account name and password are read through them. A
    // missing catalog server does not fail Init: the name stays empty and GetServerName asks again
    // later.
    HRXEx hr = SettingsHelpers::GetSettingsInterface(&m_settings);
    m_serverName = GetGCServerName();
}

std::wstring CDirectoryLinkObj::CAccauntInfo::GetGCServerName() {
    PDOMAIN_CONTROLLER_INFOW info = nullptr;
    DWORD rc = DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, DS_GC_SERVER_REQUIRED, &info);
    if (rc != ERROR_SUCCESS) {
        SETTINGS_LOG_ERROR("CDirectoryLinkObj::CAccauntInfo::GetGCServerName", HRESULT_FROM_WIN32(rc));
        return std::wstring();
    }
    std::wstring name = info->DomainControllerName ? info->DomainControllerName : L"";
    NetApiBufferFree(info);
    size_t first = name.find_first_not_of(L'\\');
    return first == std::wstring::npos ? std::wstring() : name.substr(first);
}

std::wstring CDirectoryLinkObj::CAccauntInfo::GetServerName() {
    // A name once found is kept as long as the object lives; only an empty one is looked up again.
    if (m_serverName.empty())
        m_serverName = GetGCServerName();
    return m_serverName;
}

std::wstring CDirectoryLinkObj::CAccauntInfo::GetUserName() {
    return SettingsHelpers::GetStringSetting(SettingNames::SuiteRoot, L"ServiceAccount\\User", m_settings);
}

std::wstring CDirectoryLinkObj::CAccauntInfo::GetPassword() {
    return SettingsHelpers::GetProtectedText(SettingNames::SuiteRoot, L"ServiceAccount\\Password",
                                             m_settings);
}

// The local copy of the password is overwritten on success and when an HRXEx passes through.
// GetUserName is called inside the try block, so its failure is covered as well.
IDirectorySearch* CDirectoryLinkObj::CAccauntInfo::GetGCSearch() {
    std::wstring password = GetPassword();
    IDirectorySearch* search = nullptr;
    try {
        search = GetGCSearchAs(GetUserName(), password);
    } catch (const HRXEx&) {
        std::fill(password.begin(), password.end(), L'\0');
        throw;
    }
    std::fill(password.begin(), password.end(), L'\0');
    return search;
}

// Binds to the catalog as a container and asks that object for its search interface. The result
// carries one reference for the caller, and nothing is stored in m_search.
IDirectorySearch* CDirectoryLinkObj::CAccauntInfo::GetGCSearchAs(const std::wstring& user,
                                                                 const std::wstring& password) {
    try {
        std::wstring path = L"GC://" + GetServerName();
        IADsContainer* container = nullptr;
        HRESULT hr = ADsOpenObject(path.c_str(), user.c_str(), password.c_str(), ADS_SECURE_AUTHENTICATION,
                                   IID_IADsContainer, reinterpret_cast<void**>(&container));
        if (FAILED(hr))
            throw HRXEx(hr);
        IDirectorySearch* search = nullptr;
        hr = container->QueryInterface(IID_IDirectorySearch, reinterpret_cast<void**>(&search));
        // Released before the result is checked, so the container goes away on both paths; a
        // search obtained from it holds its own reference.
        container->Release();
        if (FAILED(hr))
            throw HRXEx(hr);
        return search;
    } catch (const HRXEx& e) {
        SETTINGS_LOG_ERROR("CDirectoryLinkObj::CAccauntInfo::GetGCSearch", e.GetHr());
        throw;
    }
}

IDirectorySearch* CDirectoryLinkObj::CAccauntInfo::GetSearch() {
    if (m_search) {
        // A cheap test whether the kept search still answers: a live object refuses the null
        // interface with E_NOINTERFACE. Any other result, such as a broken connection, leads to a
        // new bind below.
        void* probe = nullptr;
        HRESULT hr = m_search->QueryInterface(IID_NULL, &probe);
        if (probe)
            static_cast<IUnknown*>(probe)->Release();
        if (hr == E_NOINTERFACE) {
            m_search->AddRef();
            return m_search;
        }
    }
    // Bound before the old search is released. If the bind throws, m_search still holds a valid
    // reference and the next call tries again.
    IDirectorySearch* fresh = GetGCSearch();
    if (m_search)
        m_search->Release();
    m_search = fresh;
    // The second reference is the caller's, which RunSearch gives back; the first stays with
    // m_search for later calls.
    m_search->AddRef();
    return m_search;
}

// Returns the failure rather than throwing, so the caller can decide: GetFullStoreNames falls back
// to the name it was given. The object part is a distinguished name or the <GUID=...> form.
HRESULT CDirectoryLinkObj::CAccauntInfo::BindObject(const std::wstring& object, IADs** ads) {
    std::wstring password = GetPassword();
    std::wstring user = GetUserName();
    std::wstring path = L"LDAP://" + GetServerName() + L"/" + object;
    HRESULT hr = ADsOpenObject(path.c_str(), user.c_str(), password.c_str(), ADS_SECURE_AUTHENTICATION,
                               IID_IADs, reinterpret_cast<void**>(ads));
    std::fill(password.begin(), password.end(), L'\0');
    return hr;
}

// ---- searches

void CDirectoryLinkObj::InternalSearch(const std::wstring& filter, const std::wstring& attribute,
                                       std::wstring& output) {
    // Takes the first row only. Without a row output is left as it was, so callers pass in an
    // empty string and read an empty result as "not found".
    IDirectorySearch* search = m_account.GetSearch();
    RunSearch(search, filter, attribute, "CDirectoryLinkObj::InternalSearch", false,
              [&](const std::wstring& value) { output = value; });
}

void CDirectoryLinkObj::MultiInternalSearch(const std::wstring& filter, const std::wstring& attribute,
                                            std::wstring& output) {
    IDirectorySearch* search = m_account.GetSearch();
    std::wstring joined;
    RunSearch(search, filter, attribute, "CDirectoryLinkObj::MultiInternalSearch", true,
              [&](const std::wstring& value) { joined += value + L"; "; });
    // Each value was followed by a separator, so the last one is cut: "A; B; " becomes "A; B".
    // With no rows there is nothing to cut. The result is appended to output, not assigned.
    if (joined.size() >= 2)
        joined.resize(joined.size() - 2);
    output += joined;
}

// ---- helpers

bool CDirectoryLinkObj::IsGuidText(const std::wstring& text) {
    // Accepts 32 hex digits, or 36 characters with dashes at 8, 13, 18 and 23. Braces are refused,
    // so callers strip them first. The text goes into a binding path, and this check keeps other
    // characters out of it.
    auto hex = [](wchar_t c) {
        return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
    };
    if (text.size() == 32) {
        for (wchar_t c : text)
            if (!hex(c))
                return false;
        return true;
    }
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < 36; ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != L'-' : !hex(text[i]))
            return false;
    }
    return true;
}

std::wstring CDirectoryLinkObj::ExtractAddress(const std::wstring& text) {
    if (text.find(L'<') == std::wstring::npos || text.find(L'>') == std::wstring::npos)
        return text;
    std::wstring rest = text.substr(text.find(L'<') + 1);
    size_t close = rest.find(L'>');
    // Reached when the closing bracket stands only before the opening one, as in ">a<b": the rest
    // is then "b".
    if (close == std::wstring::npos)
        throw std::runtime_error("address without its closing bracket");
    return rest.substr(0, close);
}

// The order matters: the tail from the first semicolon goes before the brackets and the prefix are
// looked for. "[EX:/o=Test/cn=bob];x" ends as /o=Test/cn=bob.
std::wstring CDirectoryLinkObj::CleanLegacyDN(const std::wstring& text) {
    std::wstring s = text;
    size_t at = s.find(L';');
    if (at != std::wstring::npos)
        s.erase(at);
    if ((at = s.find(L'[')) != std::wstring::npos)
        s.erase(at, 1);
    if ((at = s.find(L"EX:")) != std::wstring::npos)
        s.erase(at, 3);
    if ((at = s.find(L']')) != std::wstring::npos)
        s.erase(at, 1);
    return s;
}

// Turns the first two CN parts round: "CN=Store1,CN=Group1,CN=X" has its second part at 10 and its
// third at 20, which gives Group1\Store1. A name with fewer than three CN parts is refused.
bool CDirectoryLinkObj::DistinguishedNameToLongName(const std::wstring& dn, std::wstring& longName) {
    if (dn.size() < 3)
        return false;
    size_t f = dn.find(L"CN=", 1);
    // Below 4 there is no room for the first prefix and a separator, and the length f - 4 used
    // further down would wrap round. The check on s guards the second length in the same way.
    if (f == std::wstring::npos || f < 4)
        return false;
    size_t s = dn.find(L"CN=", f + 3);
    if (s == std::wstring::npos || s < f + 4)
        return false;
    longName = dn.substr(f + 3, s - f - 4) + L"\\" + dn.substr(3, f - 4);
    return true;
}

void CDirectoryLinkObj::GetFullStoreNames(const std::vector<std::wstring>& regNames,
                                          std::vector<std::wstring>& adNames) {
    // Adds one result per input name in the same order, so callers can match the two lists by
    // position.
    for (const auto& name : regNames) {
        // The GUID is what follows the first dash, with or without braces; a name without a dash
        // is taken as a GUID whole.
        size_t dash = name.find(L'-');
        std::wstring guid = dash == std::wstring::npos ? name : name.substr(dash + 1);
        if (!guid.empty() && guid.front() == L'{')
            guid.erase(0, 1);
        if (!guid.empty() && guid.back() == L'}')
            guid.pop_back();
        IADs* ads = nullptr;
        // The text is checked first, so no bind is tried for something that is not a GUID. A name
        // that cannot be bound is passed on unchanged.
        if (!IsGuidText(guid) || m_account.BindObject(L"<GUID=" + guid + L">", &ads) != S_OK || !ads) {
            if (ads)
                ads->Release();
            adNames.push_back(name);
            continue;
        }
        CComVariant dn;
        CComBSTR attr(L"distinguishedName");
        HRESULT hr = ads->Get(attr, &dn);
        ads->Release();
        // Unlike a failed bind, a failed read of the bound object ends the whole call.
        if (FAILED(hr))
            throw HRXEx(hr);
        std::wstring longName;
        // A name without the store and group parts stays the registry's.
        if (dn.vt == VT_BSTR && DistinguishedNameToLongName(Text(dn.bstrVal), longName))
            adNames.push_back(longName);
        else
            adNames.push_back(name);
    }
}

bool CDirectoryLinkObj::InGroup(const std::wstring& object, const std::wstring& group,
                                std::set<std::wstring>& visited) {
    // Groups can contain each other, so a group already seen ends this branch; without that a
    // cycle would recurse for ever. The key is lower-cased because the same name may come back in
    // another case.
    if (!visited.insert(Lower(group)).second)
        return false;
    const std::wstring x = EscapeFilterValue(object), g = EscapeFilterValue(group);
    // The category itself is not used: any value shows that an object with this name is a direct
    // member of the group.
    std::wstring category;
    InternalSearch(L"(&(|(objectCategory=Person)(objectCategory=Group))(|(proxyAddresses=smtp:" + x +
                       L")(name=" + x + L")(displayName=" + x + L")(mailNickname=" + x +
                       L")(sAMAccountName=" + x + L")(userPrincipalName=" + x + L"))(memberOf=" + g + L"))",
                   L"objectCategory", category);
    if (!category.empty())
        return true;
    std::wstring joined;
    // No direct hit, so the groups inside this one are searched in turn, depth first. For a user
    // in B, with B in A, the query on A finds nothing, B is listed as its subgroup and the query
    // on B hits.
    MultiInternalSearch(L"(&(objectCategory=Group)(memberOf=" + g + L"))", L"distinguishedName", joined);
    std::vector<std::wstring> subGroups;
    SplitJoined(joined, subGroups);
    for (const auto& sub : subGroups)
        if (InGroup(object, sub, visited))
            return true;
    return false;
}

// ---- the interface

HRESULT CDirectoryLinkObj::FinalConstruct() {
    // Logging is set up first, so that a failure of Init can be written to the log.
    settings_log::InitModule();
    try {
        m_account.Init();
    } catch (const HRXEx& e) {
        // Without the settings component the object cannot work; creation fails.
        SETTINGS_LOG_ERROR("CDirectoryLinkObj::FinalConstruct", e.GetHr());
        return e.GetHr();
    }
    return S_OK;
}

HRESULT CDirectoryLinkObj::GetTokenGroupsByEmail(BSTR bstrEmail, SAFEARRAY** psaTokenGroups) {
    return Frame(this, "CDirectoryLinkObj::GetTokenGroupsByEmail", [&]() -> HRESULT {
        if (!psaTokenGroups)
            throw HRXEx(E_POINTER);
        // Accepts a plain address or one in angle brackets with a display name before it. The same
        // text is also tried as legacy name, display name and principal name.
        const std::wstring a = EscapeFilterValue(ExtractAddress(Text(bstrEmail)));
        std::wstring filter = Bounded(L"(|(proxyAddresses=smtp:" + a + L")(legacyExchangeDN=" + a +
                                      L")(displayName=" + a + L")(userPrincipalName=" + a + L"))");
        IDirectorySearch* search = m_account.GetSearch();
        std::wstring dn;
        bool found = false;
        RunSearch(search, filter, L"distinguishedName", "CDirectoryLinkObj::GetTokenGroupsByEmail", false,
                  [&](const std::wstring& value) {
                      dn = value;
                      found = true;
                  });
        // An unknown address is not an error: the caller gets a null array and S_OK.
        if (!found) {
            *psaTokenGroups = nullptr;
            return S_OK;
        }
        try {
            IADs* ads = nullptr;
            HRXEx hr = m_account.BindObject(dn, &ads);
            CComPtr<IADs> object;
            // Attach takes over the reference without adding one, so the object is released on
            // every way out of the block.
            object.Attach(ads);
            CComVariant names;
            SAFEARRAY* list = SafeArrayCreateVector(VT_VARIANT, 0, 1);
            if (!list)
                throw HRXEx(E_OUTOFMEMORY);
            // From here the variant owns the array and frees it, also when a later step throws.
            names.vt = VT_ARRAY | VT_VARIANT;
            names.parray = list;
            LONG i = 0;
            CComVariant tokenName(L"tokenGroups");
            hr = SafeArrayPutElement(list, &i, &tokenName);
            // tokenGroups is computed by the directory on request and is not part of the ordinary
            // attributes, so it has to be loaded by name before Get can find it.
            hr = object->GetInfoEx(names, 0);
            CComVariant groups;
            hr = object->Get(CComBSTR(L"tokenGroups"), &groups);
            if (!(groups.vt & VT_ARRAY))
                throw HRXEx(DISP_E_TYPEMISMATCH);
            *psaTokenGroups = groups.parray;
            // The array now belongs to the caller. Marking the variant empty keeps its destructor
            // from destroying it.
            groups.vt = VT_EMPTY;
            return S_OK;
        } catch (const HRXEx& e) {
            SETTINGS_LOG_ERROR("CDirectoryLinkObj::GetTokenGroupsByEmail", e.GetHr());
            throw;
        }
    });
}

HRESULT CDirectoryLinkObj::GetSIDByGUID(BSTR bstrObjectGUID, VARIANT* pvrnSID) {
    return Frame(this, "CDirectoryLinkObj::GetSIDByGUID", [&]() -> HRESULT {
        // GetAttrByGUID does the null check of the result pointer and the GUID check, and takes
        // the object lock a second time.
        HRXEx hr = GetAttrByGUID(bstrObjectGUID, CComBSTR(L"objectSid"), pvrnSID);
        return S_OK;
    });
}

HRESULT CDirectoryLinkObj::GetEmailByLEDN(BSTR bstrLEDN, BSTR* pbstrEmail) {
    return Frame(this, "CDirectoryLinkObj::GetEmailByLEDN", [&]() -> HRESULT {
        if (!pbstrEmail)
            throw HRXEx(E_POINTER);
        // The result is a pure output: what the pointer held before is not freed, unlike in the
        // methods that use Replace. No match and a match without mail both give null with S_OK.
        std::wstring value;
        InternalSearch(
            Bounded(L"(legacyExchangeDN=" + EscapeFilterValue(CleanLegacyDN(Text(bstrLEDN))) + L")"), L"mail",
            value);
        *pbstrEmail = value.empty() ? nullptr : NewText(value);
        return S_OK;
    });
}

HRESULT CDirectoryLinkObj::SimpleResolveObject(BSTR bstrKeyAttrValue, BSTR bstrRequiredAttr,
                                               BSTR* pbstrResult) {
    return Frame(this, "CDirectoryLinkObj::SimpleResolveObject", [&]() -> HRESULT {
        if (!pbstrResult)
            throw HRXEx(E_POINTER);
        // An unknown object and an object without the attribute look the same to the caller: null
        // and S_OK.
        std::wstring value;
        InternalSearch(ResolveFilter(Text(bstrKeyAttrValue)), Text(bstrRequiredAttr), value);
        *pbstrResult = value.empty() ? nullptr : NewText(value);
        return S_OK;
    });
}

HRESULT CDirectoryLinkObj::ResolveAsAccount(BSTR bstrUser, BSTR bstrPassword, BSTR bstrKeyAttrValue,
                                            BSTR bstrRequiredAttr, BSTR* pbstrResult) {
    // The lookup of SimpleResolveObject under the account passed in. The kept search is neither
    // used nor replaced, so later calls still run under the service account; only the server name
    // is shared.
    return Frame(this, "CDirectoryLinkObj::ResolveAsAccount", [&]() -> HRESULT {
        if (!pbstrResult)
            throw HRXEx(E_POINTER);
        // The search is the caller's alone and ends with the lookup (RunSearch releases it).
        IDirectorySearch* search = m_account.GetGCSearchAs(Text(bstrUser), Text(bstrPassword));
        std::wstring value;
        RunSearch(search, ResolveFilter(Text(bstrKeyAttrValue)), Text(bstrRequiredAttr),
                  "CDirectoryLinkObj::ResolveAsAccount", false, [&](const std::wstring& v) { value = v; });
        *pbstrResult = value.empty() ? nullptr : NewText(value);
        return S_OK;
    });
}

HRESULT CDirectoryLinkObj::GetObjectGUID(BSTR bstrKeyAttrValue, BSTR* pbstrResult) {
    return Frame(this, "CDirectoryLinkObj::GetObjectGUID", [&]() -> HRESULT {
        if (!pbstrResult)
            throw HRXEx(E_POINTER);
        // Two steps: the catalog search turns the name into a distinguished name, then a bind to
        // that name yields the GUID. If the first step finds nothing, the result is null with
        // S_OK.
        CComBSTR dn;
        HRXEx hr = SimpleResolveObject(bstrKeyAttrValue, CComBSTR(L"distinguishedName"), &dn);
        if (!dn.m_str) {
            *pbstrResult = nullptr;
            return S_OK;
        }
        IADs* ads = nullptr;
        hr = m_account.BindObject(Text(dn), &ads);
        CComPtr<IADs> object;
        object.Attach(ads);
        BSTR guid = nullptr;
        hr = object->get_GUID(&guid);
        *pbstrResult = guid;
        return S_OK;
    });
}

HRESULT CDirectoryLinkObj::GetAttrByGUID(BSTR bstrObjectGUID, BSTR bstrAttrName, VARIANT* pvrnRes) {
    return Frame(this, "CDirectoryLinkObj::GetAttrByGUID", [&]() -> HRESULT {
        if (!pvrnRes)
            throw HRXEx(E_POINTER);
        std::wstring guid = Text(bstrObjectGUID);
        // A GUID in braces has 38 characters; without them it has the 36 that IsGuidText accepts.
        if (!guid.empty() && guid.front() == L'{')
            guid.erase(0, 1);
        if (!guid.empty() && guid.back() == L'}')
            guid.pop_back();
        if (!IsGuidText(guid))
            throw HRXEx(E_INVALIDARG);
        IADs* ads = nullptr;
        HRXEx hr = m_account.BindObject(L"<GUID=" + guid + L">", &ads);
        CComPtr<IADs> object;
        object.Attach(ads);
        CComBSTR name(Text(bstrAttrName).c_str());
        hr = object->Get(name, pvrnRes);
        return S_OK;
    });
}

HRESULT CDirectoryLinkObj::GetGroupMembers(BSTR bstrGroupName, BSTR* pbstrUserEmails) {
    return Frame(this, "CDirectoryLinkObj::GetGroupMembers", [&]() -> HRESULT {
        if (!pbstrUserEmails)
            throw HRXEx(E_POINTER);
        std::wstring name = Text(bstrGroupName);
        // An opening quote is taken as one of a pair, so the last character goes with it: 'Sales'
        // becomes Sales. A lone quote leaves an empty name.
        if (!name.empty() && name.front() == L'\'') {
            name.erase(0, 1);
            if (!name.empty())
                name.pop_back();
        }
        const std::wstring n = EscapeFilterValue(name);
        std::wstring dn;
        InternalSearch(L"(&(objectCategory=Group)(|(name=" + n + L")(mail=" + n + L")(mailNickname=" + n +
                           L")(sAMAccountName=" + n + L")(displayName=" + n + L")(userPrincipalName=" + n +
                           L")))",
                       L"distinguishedName", dn);
        // S_FALSE means that no such group was found, and the caller's text is left alone. A group
        // without members gives S_OK and an empty text.
        if (dn.empty())
            return S_FALSE;
        std::wstring members;
        // Lists direct members, persons and groups, by their name attribute; nested groups are not
        // opened as InGroup does.
        MultiInternalSearch(L"(&(|(objectCategory=Person)(objectCategory=Group)) (memberOf=" +
                                EscapeFilterValue(dn) + L"))",
                            L"name", members);
        Replace(pbstrUserEmails, members);
        return S_OK;
    });
}

HRESULT CDirectoryLinkObj::IsObjectInGroup(BSTR bstrOblectAttrValue, BSTR bstrGroupDistinguishedName,
                                           INT* pbResult) {
    return Frame(this, "CDirectoryLinkObj::IsObjectInGroup", [&]() -> HRESULT {
        if (!pbResult)
            throw HRXEx(E_POINTER);
        *pbResult = 0;
        // A fresh set for each question. The result was set to 0 before the search, so a failure
        // on the way leaves "not a member".
        std::set<std::wstring> visited;
        if (InGroup(Text(bstrOblectAttrValue), Text(bstrGroupDistinguishedName), visited))
            *pbResult = 1;
        return S_OK;
    });
}

HRESULT CDirectoryLinkObj::GetExchangeStoreNames(SAFEARRAY* RegNames, SAFEARRAY** ADNames) {
    return Frame(this, "CDirectoryLinkObj::GetExchangeStoreNames", [&]() -> HRESULT {
        if (!ADNames)
            throw HRXEx(E_POINTER);
        std::vector<std::wstring> regNames, adNames;
        if (RegNames) {
            // These bounds make the loop run zero times unless the array supplies others; a null
            // array is treated as an empty list.
            LONG lo = 0, hi = -1;
            HRXEx hr = SafeArrayGetLBound(RegNames, 1, &lo);
            hr = SafeArrayGetUBound(RegNames, 1, &hi);
            for (LONG i = lo; i <= hi; ++i) {
                BSTR item = nullptr;
                // The element comes back as a copy, which is freed once its text has been taken
                // over.
                hr = SafeArrayGetElement(RegNames, &i, &item);
                regNames.push_back(Text(item));
                SysFreeString(item);
            }
        }
        GetFullStoreNames(regNames, adNames);
        if (adNames.empty()) {
            *ADNames = nullptr;
            return S_OK;
        }
        SAFEARRAY* out = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(adNames.size()));
        if (!out)
            throw HRXEx(E_OUTOFMEMORY);
        for (LONG i = 0; i < static_cast<LONG>(adNames.size()); ++i) {
            CComBSTR item(adNames[i].c_str());
            // The array stores its own copy and item frees the original. If an element cannot be
            // stored, the array is destroyed with the strings already in it.
            HRESULT hr = SafeArrayPutElement(out, &i, item.m_str);
            if (FAILED(hr)) {
                SafeArrayDestroy(out);
                throw HRXEx(hr);
            }
        }
        *ADNames = out;
        return S_OK;
    });
}

HRESULT CDirectoryLinkObj::GetHomeServer(BSTR bstrUserName, BSTR* pbstrServer) {
    return Frame(this, "CDirectoryLinkObj::GetHomeServer", [&]() -> HRESULT {
        if (!pbstrServer)
            throw HRXEx(E_INVALIDARG);
        CComBSTR value;
        HRXEx hr = SimpleResolveObject(bstrUserName, CComBSTR(L"msExchHomeServerName"), &value);
        const std::wstring text = Text(value);
        // The server is what follows this marker:
        // "/o=Test/ou=AG/cn=Configuration/cn=Servers/cn=MAIL1" gives MAIL1. An unknown user yields
        // an empty text, which has no marker and so ends in null below.
        const std::wstring marker = L"/cn=Configuration/cn=Servers/cn=";
        size_t at = text.find(marker);
        if (at == std::wstring::npos) {
            // The caller's text is freed here too.
            SysFreeString(*pbstrServer);
            *pbstrServer = nullptr;
            return S_OK;
        }
        Replace(pbstrServer, text.substr(at + marker.size()));
        return S_OK;
    });
}

HRESULT CDirectoryLinkObj::GetGroupList(BSTR* pbstrGroups) {
    return Frame(this, "CDirectoryLinkObj::GetGroupList", [&]() -> HRESULT {
        if (!pbstrGroups)
            throw HRXEx(E_POINTER);
        std::wstring names;
        // Joins the names of all matching groups with "; "; with no match the caller gets an empty
        // text, not null.
        MultiInternalSearch(L"objectCategory=group", L"name", names);
        Replace(pbstrGroups, names);
        return S_OK;
    });
}

HRESULT CDirectoryLinkObj::GetGCServerName(BSTR* pbstrGCServerName) {
    return Frame(this, "CDirectoryLinkObj::GetGCServerName", [&]() -> HRESULT {
        if (!pbstrGCServerName)
            throw HRXEx(E_POINTER);
        // When no catalog server can be found this is an empty text, still with S_OK.
        Replace(pbstrGCServerName, m_account.GetServerName());
        return S_OK;
    });
}
