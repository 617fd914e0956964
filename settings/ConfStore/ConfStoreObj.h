// CConfStoreObj: the settings component. Reads come from the settings cache
// (ConfMirror, created in process), writes and deletes go to the registry through
// CSettingsStorageImpl and then ask the cache to reload; e-mail addresses resolve to
// profiles through the groups of an application root (the resolved-profile cache and
// its refresh thread); protected texts are kept encrypted with the machine's key;
// localized texts come from "KRXExch.loc" beside the module.
//
// Free-threaded without an object-wide lock: the storage has no state, the cache
// guards itself, and the resolved-profile cache has its own short lock.
#pragma once

#include "platform/com/Atl.h"
#include "platform/kernel/Sync.h"
#include "settings/ConfMirror/ConfMirror.h"
#include "settings/ConfStore/ConfStore.h"
#include "settings/ConfStore/SettingsStorageImpl.h"

#include <map>
#include <string>

class CConfStoreObj : public CComObjectRootEx<CComMultiThreadModel>,
                      public CComCoClass<CConfStoreObj, &CLSID_ConfStore>,
                      public ISupportErrorInfoImpl<&IID_IConfStore>,
                      public IDispatchImpl<IConfStore>,
                      public IDispatchImpl<ILocalizeSupport> {
public:
    DECLARE_REGISTRY_CLASS(L"ConfStore Class", L"ConfStore.ConfStoreObj.1", L"ConfStore.ConfStoreObj",
                           L"Free", &LIBID_ConfStoreLib, false)
    DECLARE_NOT_AGGREGATABLE(CConfStoreObj)
    DECLARE_PROTECT_FINAL_CONSTRUCT()

    BEGIN_COM_MAP(CConfStoreObj)
    COM_INTERFACE_ENTRY(IConfStore)
    COM_INTERFACE_ENTRY2(IDispatch, IDispatchImpl<IConfStore>)
    COM_INTERFACE_ENTRY(ILocalizeSupport)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    CConfStoreObj();
    ~CConfStoreObj();
    HRESULT FinalConstruct();
    void FinalRelease();

    // IConfStore
    HRESULT STDMETHODCALLTYPE GetSetting(BSTR bstrProfileName, BSTR bstrSettingName,
                                         VARIANT* pvrnValue) override;
    HRESULT STDMETHODCALLTYPE SetSetting(BSTR bstrProfileName, BSTR bstrSettingName,
                                         VARIANT* pvrnValue) override;
    HRESULT STDMETHODCALLTYPE EnumValues(BSTR bstrProfileName, BSTR bstrBaseKeyName,
                                         SAFEARRAY** psaValues) override;
    HRESULT STDMETHODCALLTYPE LoadSettings(BSTR bstrProfileName, BSTR bstrBaseKeyName,
                                           SAFEARRAY** psaValues) override;
    HRESULT STDMETHODCALLTYPE ResolveEmailToProfile(BSTR bstrAppName, BSTR bstrEmail, BSTR* pbstrProfile,
                                                    ULONG* pdwPriority) override;
    HRESULT STDMETHODCALLTYPE DeleteSettings(BSTR bstrBaseKey) override;
    HRESULT STDMETHODCALLTYPE PutProtectedText(BSTR bstrProfileName, BSTR bstrSettingName,
                                               BSTR bstrConfirmData, BSTR bstrTEXT) override;
    HRESULT STDMETHODCALLTYPE GetProtectedText(BSTR bstrProfileName, BSTR bstrSettingName,
                                               BSTR bstrConfirmData, BSTR* pbstrTEXT) override;
    HRESULT STDMETHODCALLTYPE ReloadInternalCache() override;

    // ILocalizeSupport
    HRESULT STDMETHODCALLTYPE GetString(BSTR bstrAppName, BSTR bstrName, BSTR* pbstrValue) override;

    // Evaluates the groups of the application root for the address and stores the
    // answer in the resolved-profile cache; ("Default", 0) when nothing matches.
    HRESULT UpdateGroups(const std::wstring& appName, const std::wstring& email, std::wstring* profile,
                         ULONG* priority);

private:
    struct ResolvedProfile {
        ULONG priority;
        CComBSTR profile;
        CComBSTR address;
    };

    // An address inside this module, to find the module's own file.
    static void GetPathAnchor() {}
    static unsigned __stdcall ResolveProfilesThread(void* self);
    void RefreshLoop();
    HRESULT GetValueFromCache(const std::wstring& path, VARIANT* value);
    void ClearResolvedProfiles();

    IConfMirror* m_pMirror;
    CSettingsStorageImpl m_storage;
    std::map<std::wstring, ResolvedProfile> m_resolved;
    HANDLE m_hThread;
    HANDLE m_hStopEvent;
    CRITICAL_SECTION m_csResolved;
};
