// CDirectoryLinkObj: the directory lookup component. Every question is answered
// from the forest's global catalog with the suite's service account; the object
// keeps only the catalog server's name and one open catalog search.
#pragma once

#include "directorylink/DirectoryLink.h"
#include "platform/com/Atl.h"
#include "platform/directory/ADs.h"
#include "settings/ConfStore/ConfStore.h"

#include <set>
#include <string>
#include <vector>

class CDirectoryLinkObj : public CComObjectRootEx<CComMultiThreadModel>,
                          public CComCoClass<CDirectoryLinkObj, &CLSID_DirectoryLink>,
                          public ISupportErrorInfoImpl<&IID_IDirectoryLink>,
                          public IDispatchImpl<IDirectoryLink>,
                          public IDirectoryLinkAccountCheck {
public:
    DECLARE_REGISTRY_CLASS(L"DirectoryLink Class", L"DirectoryLink.DirectoryLinkObj.1",
                           L"DirectoryLink.DirectoryLinkObj", L"Free", &LIBID_DirectoryLinkLib, true)
    DECLARE_PROTECT_FINAL_CONSTRUCT()

    BEGIN_COM_MAP(CDirectoryLinkObj)
    COM_INTERFACE_ENTRY(IDirectoryLink)
    COM_INTERFACE_ENTRY(IDirectoryLinkAccountCheck)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    HRESULT FinalConstruct();
    void FinalRelease() {}

    HRESULT STDMETHODCALLTYPE GetTokenGroupsByEmail(BSTR bstrEmail, SAFEARRAY** psaTokenGroups) override;
    HRESULT STDMETHODCALLTYPE GetSIDByGUID(BSTR bstrObjectGUID, VARIANT* pvrnSID) override;
    HRESULT STDMETHODCALLTYPE GetEmailByLEDN(BSTR bstrLEDN, BSTR* pbstrEmail) override;
    HRESULT STDMETHODCALLTYPE SimpleResolveObject(BSTR bstrKeyAttrValue, BSTR bstrRequiredAttr,
                                                  BSTR* pbstrResult) override;
    HRESULT STDMETHODCALLTYPE GetObjectGUID(BSTR bstrKeyAttrValue, BSTR* pbstrResult) override;
    HRESULT STDMETHODCALLTYPE GetAttrByGUID(BSTR bstrObjectGUID, BSTR bstrAttrName,
                                            VARIANT* pvrnRes) override;
    HRESULT STDMETHODCALLTYPE GetGroupMembers(BSTR bstrGroupName, BSTR* pbstrUserEmails) override;
    HRESULT STDMETHODCALLTYPE IsObjectInGroup(BSTR bstrOblectAttrValue, BSTR bstrGroupDistinguishedName,
                                              INT* pbResult) override;
    HRESULT STDMETHODCALLTYPE GetExchangeStoreNames(SAFEARRAY* RegNames, SAFEARRAY** ADNames) override;
    HRESULT STDMETHODCALLTYPE GetHomeServer(BSTR bstrUserName, BSTR* pbstrServer) override;
    HRESULT STDMETHODCALLTYPE GetGroupList(BSTR* pbstrGroups) override;
    HRESULT STDMETHODCALLTYPE GetGCServerName(BSTR* pbstrGCServerName) override;
    HRESULT STDMETHODCALLTYPE ResolveAsAccount(BSTR bstrUser, BSTR bstrPassword, BSTR bstrKeyAttrValue,
                                               BSTR bstrRequiredAttr, BSTR* pbstrResult) override;

    // The account and catalog state of one component object.
    class CAccauntInfo {
    public:
        CAccauntInfo() = default;
        ~CAccauntInfo();
        CAccauntInfo(const CAccauntInfo&) = delete;
        CAccauntInfo& operator=(const CAccauntInfo&) = delete;

        void Init();
        std::wstring GetGCServerName();
        std::wstring GetServerName();
        std::wstring GetUserName();
        std::wstring GetPassword();
        IDirectorySearch* GetGCSearch();
        // The catalog opened with the given account instead of the service account.
        IDirectorySearch* GetGCSearchAs(const std::wstring& user, const std::wstring& password);
        IDirectorySearch* GetSearch();
        // "LDAP://" + server + "/" + object, opened with the service account.
        HRESULT BindObject(const std::wstring& object, IADs** ads);

    private:
        std::wstring m_serverName;
        IDirectorySearch* m_search = nullptr;
        IConfStore* m_settings = nullptr;
    };

    void InternalSearch(const std::wstring& filter, const std::wstring& attribute, std::wstring& output);
    void MultiInternalSearch(const std::wstring& filter, const std::wstring& attribute, std::wstring& output);
    void GetFullStoreNames(const std::vector<std::wstring>& regNames, std::vector<std::wstring>& adNames);
    // "CN=<store>,CN=<group>,..." -> "<group>\<store>"; false when the parts are missing.
    static bool DistinguishedNameToLongName(const std::wstring& dn, std::wstring& longName);
    // 32 hexadecimal digits, or the dashed 8-4-4-4-12 form.
    static bool IsGuidText(const std::wstring& text);
    // Everything inside the first "<" ... ">" when the text holds both; throws when
    // the "<" has no ">" after it.
    static std::wstring ExtractAddress(const std::wstring& text);
    static std::wstring CleanLegacyDN(const std::wstring& text);

private:
    bool InGroup(const std::wstring& object, const std::wstring& group, std::set<std::wstring>& visited);

    CAccauntInfo m_account;
};
