// Directory access in the shape the directory lookup calls, over an LDAP server:
// ADsOpenObject for "GC://host" (a container that searches the whole forest) and
// "LDAP://host/<DN>" or "LDAP://host/<GUID=hex>" (one object), IDirectorySearch on
// the container, IADs on an object, and the domain-controller lookup.
//
// Where the server is, from the machine's settings (HKLM\SOFTWARE\Strata\Directory):
//   DomainController  REG_SZ  host name that DsGetDcNameW answers (GlobalCatalog,
//                             when set, answers DS_GC_SERVER_REQUIRED)
//   ForestRoot        REG_SZ  base of catalog searches (default: the server's first
//                             naming context)
//   BindDnFormat      REG_SZ  bind name for an account name without "=", "%s" standing
//                             for the name (RFC 4514 escaped); a name with "=" is a DN
//   CACertFile        REG_SZ  trust anchors for StartTLS
//   Servers\<host>    Uri, GlobalCatalogUri (REG_SZ): where that host answers, e.g.
//                             "ldapi://%2Frun%2Fslapd%2Fldapi"; by default
//                             ldap://<host>:389 and ldap://<host>:3268
// Passwords are sent only over a local socket (ldapi) or after StartTLS (or over
// ldaps); a connection that cannot be secured is refused. Nothing here logs.
//
// Directory facts the layer builds itself: "distinguishedName" is the entry's DN,
// "name" is the value of its first RDN (filters on "(name=" are taken as the RDN
// attribute cn), and "tokenGroups" (after GetInfoEx) is the objectSid of every group
// the object belongs to, directly or through nested groups.
// Searches page through every result; a server size limit fails the search.
#pragma once

#include "platform/automation/OAIdl.h"
#include "platform/automation/OleAuto.h"
#include "platform/base/Unknwn.h"
#include "platform/base/WinTypes.h"

#include <string>

// {FD8256D0-FD15-11CE-ABC4-02608C9E7553}
STRATA_DEFINE_GUID(IID_IADs, 0xFD8256D0, 0xFD15, 0x11CE, 0xAB, 0xC4, 0x02, 0x60, 0x8C, 0x9E, 0x75, 0x53);
// {001677D0-FD16-11CE-ABC4-02608C9E7553}
STRATA_DEFINE_GUID(IID_IADsContainer, 0x001677D0, 0xFD16, 0x11CE, 0xAB, 0xC4, 0x02, 0x60, 0x8C, 0x9E, 0x75,
                   0x53);
// {109BA8EC-92F0-11D0-A790-00C04FD8D5A8}
STRATA_DEFINE_GUID(IID_IDirectorySearch, 0x109BA8EC, 0x92F0, 0x11D0, 0xA7, 0x90, 0x00, 0xC0, 0x4F, 0xD8, 0xD5,
                   0xA8);

#define ADS_SECURE_AUTHENTICATION 0x1
#define ADS_USE_ENCRYPTION 0x2
#define S_ADS_NOMORE_ROWS ((HRESULT)0x00005012L)
#define S_ADS_NOMORE_COLUMNS ((HRESULT)0x00005013L)
#define E_ADS_BAD_PATHNAME ((HRESULT)0x80005000L)
#define E_ADS_PROPERTY_NOT_FOUND ((HRESULT)0x8000500DL)
#define E_ADS_COLUMN_NOT_SET ((HRESULT)0x80005011L)
#define E_ADS_INVALID_FILTER ((HRESULT)0x80005014L)
// Directory service errors in the Win32 facility.
#define HRESULT_DS_SIZELIMIT_EXCEEDED ((HRESULT)0x80072023L)
#define HRESULT_DS_NO_SUCH_OBJECT ((HRESULT)0x80072030L)
#define HRESULT_DS_SERVER_DOWN ((HRESULT)0x8007203AL)
#define HRESULT_DS_FILTER_UNKNOWN ((HRESULT)0x8007203EL)
#define HRESULT_DS_STRONG_AUTH_REQUIRED ((HRESULT)0x80072028L)
#define HRESULT_LOGON_FAILURE ((HRESULT)0x8007052EL)

typedef enum {
    ADSTYPE_INVALID = 0,
    ADSTYPE_DN_STRING = 1,
    ADSTYPE_CASE_EXACT_STRING = 2,
    ADSTYPE_CASE_IGNORE_STRING = 3,
    ADSTYPE_INTEGER = 7,
    ADSTYPE_OCTET_STRING = 8,
} ADSTYPEENUM;
typedef ADSTYPEENUM ADSTYPE;

typedef struct _ADS_OCTET_STRING {
    DWORD dwLength;
    LPBYTE lpValue;
} ADS_OCTET_STRING;

typedef struct _adsvalue {
    ADSTYPE dwType;
    union {
        LPWSTR DNString;
        LPWSTR CaseExactString;
        LPWSTR CaseIgnoreString;
        DWORD Integer;
        ADS_OCTET_STRING OctetString;
    };
} ADSVALUE, *PADSVALUE;

typedef void* ADS_SEARCH_HANDLE;
typedef ADS_SEARCH_HANDLE* PADS_SEARCH_HANDLE;

typedef struct ads_search_column {
    LPWSTR pszAttrName;
    ADSTYPE dwADsType;
    PADSVALUE pADsValues;
    DWORD dwNumValues;
    HANDLE hReserved;
} ADS_SEARCH_COLUMN, *PADS_SEARCH_COLUMN;

typedef enum {
    ADS_SEARCHPREF_ASYNCHRONOUS = 0,
    ADS_SEARCHPREF_SEARCH_SCOPE = 5,
    ADS_SEARCHPREF_PAGESIZE = 7,
} ADS_SEARCHPREF_ENUM;

typedef struct ads_searchpref_info {
    ADS_SEARCHPREF_ENUM dwSearchPref;
    ADSVALUE vValue;
    DWORD dwStatus;
} ADS_SEARCHPREF_INFO, *PADS_SEARCHPREF_INFO;

typedef enum {
    ADS_SCOPE_BASE = 0,
    ADS_SCOPE_ONELEVEL = 1,
    ADS_SCOPE_SUBTREE = 2,
} ADS_SCOPEENUM;

struct IADs : public IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* retval) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Class(BSTR* retval) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_GUID(BSTR* retval) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ADsPath(BSTR* retval) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Parent(BSTR* retval) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Schema(BSTR* retval) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInfo() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetInfo() = 0;
    virtual HRESULT STDMETHODCALLTYPE Get(BSTR bstrName, VARIANT* pvProp) = 0;
    virtual HRESULT STDMETHODCALLTYPE Put(BSTR bstrName, VARIANT vProp) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetEx(BSTR bstrName, VARIANT* pvProp) = 0;
    virtual HRESULT STDMETHODCALLTYPE PutEx(LONG lnControlCode, BSTR bstrName, VARIANT vProp) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInfoEx(VARIANT vProperties, LONG lnReserved) = 0;

protected:
    ~IADs() = default;
};

struct IADsContainer : public IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_Count(LONG* retval) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetObject(BSTR className, BSTR relativeName, IDispatch** ppObject) = 0;

protected:
    ~IADsContainer() = default;
};

struct IDirectorySearch : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetSearchPreference(PADS_SEARCHPREF_INFO pSearchPrefs,
                                                          DWORD dwNumPrefs) = 0;
    virtual HRESULT STDMETHODCALLTYPE ExecuteSearch(LPWSTR pszSearchFilter, LPWSTR* pAttributeNames,
                                                    DWORD dwNumberAttributes,
                                                    PADS_SEARCH_HANDLE phSearchResult) = 0;
    virtual HRESULT STDMETHODCALLTYPE AbandonSearch(ADS_SEARCH_HANDLE hSearchResult) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFirstRow(ADS_SEARCH_HANDLE hSearchResult) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetNextRow(ADS_SEARCH_HANDLE hSearchResult) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPreviousRow(ADS_SEARCH_HANDLE hSearchResult) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetNextColumnName(ADS_SEARCH_HANDLE hSearchHandle,
                                                        LPWSTR* ppszColumnName) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetColumn(ADS_SEARCH_HANDLE hSearchResult, LPWSTR szColumnName,
                                                PADS_SEARCH_COLUMN pSearchColumn) = 0;
    virtual HRESULT STDMETHODCALLTYPE FreeColumn(PADS_SEARCH_COLUMN pSearchColumn) = 0;
    virtual HRESULT STDMETHODCALLTYPE CloseSearchHandle(ADS_SEARCH_HANDLE hSearchResult) = 0;

protected:
    ~IDirectorySearch() = default;
};

template <> struct InterfaceId<IADs> { static constexpr const IID& value = IID_IADs; };
template <> struct InterfaceId<IADsContainer> { static constexpr const IID& value = IID_IADsContainer; };
template <> struct InterfaceId<IDirectorySearch> {
    static constexpr const IID& value = IID_IDirectorySearch;
};

HRESULT ADsOpenObject(LPCWSTR lpszPathName, LPCWSTR lpszUserName, LPCWSTR lpszPassword, DWORD dwReserved,
                      REFIID riid, void** ppObject);

// ---- domain controller lookup
#define DS_FORCE_REDISCOVERY 0x00000001
#define DS_GC_SERVER_REQUIRED 0x00000040
#define DS_RETURN_DNS_NAME 0x40000000

typedef struct _DOMAIN_CONTROLLER_INFOW {
    LPWSTR DomainControllerName;    // "\\host"
    LPWSTR DomainControllerAddress; // "\\host"
    ULONG DomainControllerAddressType;
    GUID DomainGuid;
    LPWSTR DomainName;
    LPWSTR DnsForestName;
    ULONG Flags;
    LPWSTR DcSiteName;
    LPWSTR ClientSiteName;
} DOMAIN_CONTROLLER_INFOW, *PDOMAIN_CONTROLLER_INFOW;

// Win32 status: ERROR_SUCCESS, or ERROR_NO_SUCH_DOMAIN when the machine names no
// controller. The information is freed with NetApiBufferFree.
DWORD DsGetDcNameW(LPCWSTR ComputerName, LPCWSTR DomainName, GUID* DomainGuid, LPCWSTR SiteName, ULONG Flags,
                   PDOMAIN_CONTROLLER_INFOW* DomainControllerInfo);
DWORD NetApiBufferFree(void* Buffer);

namespace platform::directory {
// RFC 4515 escaping of a value placed into a search filter: "*", "(", ")", "\" and
// NUL become a backslash and two hexadecimal digits.
std::wstring EscapeFilterValue(const std::wstring& value);
// The machine settings key of the directory layer (below HKEY_LOCAL_MACHINE).
inline constexpr const wchar_t* SettingsKey = L"SOFTWARE\\Strata\\Directory";
} // namespace platform::directory
