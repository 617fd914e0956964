// The settings the module reads for every item, kept between items. Reads go to the
// main service's settings component through the context's holder; a value it answered
// is kept until the application's registry tree changes, and for one second at most,
// which covers the time the component takes to see a change. What the component
// refused (a missing or unreadable value) is never kept, nor anything but plain value
// reads: profile resolution and the other calls always go to the component.
#pragma once

#include "Common/Settings/CComponentHolder.h"
#include "settings/ConfStore/ConfStore.h"

#include "platform/com/Atl.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

class CSettingsCache : public CComObjectRootEx<CComMultiThreadModel>, public IDispatchImpl<IConfStore> {
public:
    BEGIN_COM_MAP(CSettingsCache)
    COM_INTERFACE_ENTRY(IConfStore)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    CSettingsCache();
    ~CSettingsCache();
    // How long an answer is kept, in milliseconds (tests that change the settings
    // component's answers behind the registry's back set 0).
    static std::atomic<long> KeepMs;
    void Attach(CComponentHolder<IConfStore>* holder, const std::wstring& watchedKey);

    HRESULT STDMETHODCALLTYPE GetSetting(BSTR profile, BSTR name, VARIANT* value) override;
    HRESULT STDMETHODCALLTYPE SetSetting(BSTR profile, BSTR name, VARIANT* value) override;
    HRESULT STDMETHODCALLTYPE EnumValues(BSTR profile, BSTR base, SAFEARRAY** values) override;
    HRESULT STDMETHODCALLTYPE LoadSettings(BSTR profile, BSTR base, SAFEARRAY** values) override;
    HRESULT STDMETHODCALLTYPE ResolveEmailToProfile(BSTR app, BSTR email, BSTR* profile,
                                                    ULONG* priority) override;
    HRESULT STDMETHODCALLTYPE DeleteSettings(BSTR base) override;
    HRESULT STDMETHODCALLTYPE PutProtectedText(BSTR profile, BSTR name, BSTR confirm, BSTR text) override;
    HRESULT STDMETHODCALLTYPE GetProtectedText(BSTR profile, BSTR name, BSTR confirm, BSTR* text) override;
    HRESULT STDMETHODCALLTYPE ReloadInternalCache() override;

private:
    typedef std::chrono::steady_clock Clock;
    struct Entry {
        CComVariant value;
        Clock::time_point until;
    };
    // The component, or the failure of its lookup.
    HRESULT Store(CComPtr<IConfStore>& store);
    // Forgets everything when the tree changed since the last look, and watches again.
    void CheckChanged();
    void Forget();

    CComponentHolder<IConfStore>* m_holder = nullptr;
    std::mutex m_lock;
    std::map<std::wstring, Entry> m_values;
    HKEY m_key = nullptr;
    HANDLE m_changed = nullptr;
};
