/*
 * Answers repeated GetSetting calls from memory and passes the other calls to the real settings
 * store. The map is emptied when a change under the watched registry key is noticed, or by a
 * write, delete or reload made through this object. Attach must come first, since the store is
 * obtained from the holder it keeps. m_lock guards the map and is not held while the store is
 * asked.
 */
#include "exchange/StoreScan/SettingsCache.h"

#include "Common/HRX.h"

#include "platform/kernel/Sync.h"
#include "platform/registry/Registry.h"

// In milliseconds. At 0 GetSetting skips the kept values and asks the store each time.
std::atomic<long> CSettingsCache::KeepMs{1000};

namespace {

std::wstring Text(BSTR text) {
    return text ? std::wstring(text, SysStringLen(text)) : std::wstring();
}

} // namespace

CSettingsCache::CSettingsCache() = default;

// Closing the key ends the watch, which signals the event, so the event must still be open then.
CSettingsCache::~CSettingsCache() {
    if (m_key)
        RegCloseKey(m_key);
    if (m_changed)
        CloseHandle(m_changed);
}

void CSettingsCache::Attach(CComponentHolder<IConfStore>* holder, const std::wstring& watchedKey) {
    m_holder = holder;
    // Manual reset: the event stays signaled until CheckChanged resets it, so a change is not lost
    // between calls.
    m_changed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (m_changed &&
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, watchedKey.c_str(), 0, KEY_NOTIFY, &m_key) == ERROR_SUCCESS &&
        RegNotifyChangeKeyValue(m_key, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, m_changed,
                                TRUE) == ERROR_SUCCESS)
        return;
    // Nothing to watch: values are kept for their second only.
    if (m_key)
        RegCloseKey(m_key);
    m_key = nullptr;
}

HRESULT CSettingsCache::Store(CComPtr<IConfStore>& store) {
    try {
        store = m_holder->Get();
        return S_OK;
    } catch (const HRXEx& e) {
        return e.GetHr();
    }
}

// The caller must hold m_lock. The zero timeout polls without waiting.
void CSettingsCache::CheckChanged() {
    if (!m_key || WaitForSingleObject(m_changed, 0) != WAIT_OBJECT_0)
        return;
    // Watch again before forgetting, so that no change falls between the two.
    ResetEvent(m_changed);
    // One registration reports one change, so it has to be renewed each time.
    RegNotifyChangeKeyValue(m_key, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, m_changed,
                            TRUE);
    m_values.clear();
}

void CSettingsCache::Forget() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_values.clear();
}

HRESULT CSettingsCache::GetSetting(BSTR profile, BSTR name, VARIANT* value) {
    if (!value)
        return E_POINTER;
    const std::wstring key = Text(profile) + L'|' + Text(name);
    {
        // The lock ends before the store is asked, so a slow store does not block cached reads.
        // Two threads missing the same key may both ask.
        std::lock_guard<std::mutex> guard(m_lock);
        CheckChanged();
        auto it = m_values.find(key);
        if (it != m_values.end() && it->second.until > Clock::now() && KeepMs > 0)
            return VariantCopy(value, &it->second.value);
    }
    CComPtr<IConfStore> store;
    HRESULT hr = Store(store);
    if (FAILED(hr))
        return hr;
    // Time counts from before the request: with 1000 ms to keep and a store that takes 300, the
    // value is served for another 700.
    const Clock::time_point asked = Clock::now();
    // Failures are not kept, so the next read asks again.
    hr = store->GetSetting(profile, name, value);
    if (FAILED(hr))
        return hr;
    std::lock_guard<std::mutex> guard(m_lock);
    CheckChanged();
    Entry& entry = m_values[key];
    entry.value = *value;
    entry.until = asked + std::chrono::milliseconds(KeepMs.load());
    return hr;
}

HRESULT CSettingsCache::SetSetting(BSTR profile, BSTR name, VARIANT* value) {
    Forget();
    CComPtr<IConfStore> store;
    HRESULT hr = Store(store);
    return FAILED(hr) ? hr : store->SetSetting(profile, name, value);
}

HRESULT CSettingsCache::EnumValues(BSTR profile, BSTR base, SAFEARRAY** values) {
    CComPtr<IConfStore> store;
    HRESULT hr = Store(store);
    return FAILED(hr) ? hr : store->EnumValues(profile, base, values);
}

HRESULT CSettingsCache::LoadSettings(BSTR profile, BSTR base, SAFEARRAY** values) {
    CComPtr<IConfStore> store;
    HRESULT hr = Store(store);
    return FAILED(hr) ? hr : store->LoadSettings(profile, base, values);
}

HRESULT CSettingsCache::ResolveEmailToProfile(BSTR app, BSTR email, BSTR* profile, ULONG* priority) {
    CComPtr<IConfStore> store;
    HRESULT hr = Store(store);
    return FAILED(hr) ? hr : store->ResolveEmailToProfile(app, email, profile, priority);
}

HRESULT CSettingsCache::DeleteSettings(BSTR base) {
    Forget();
    CComPtr<IConfStore> store;
    HRESULT hr = Store(store);
    return FAILED(hr) ? hr : store->DeleteSettings(base);
}

HRESULT CSettingsCache::PutProtectedText(BSTR profile, BSTR name, BSTR confirm, BSTR text) {
    CComPtr<IConfStore> store;
    HRESULT hr = Store(store);
    return FAILED(hr) ? hr : store->PutProtectedText(profile, name, confirm, text);
}

HRESULT CSettingsCache::GetProtectedText(BSTR profile, BSTR name, BSTR confirm, BSTR* text) {
    CComPtr<IConfStore> store;
    HRESULT hr = Store(store);
    return FAILED(hr) ? hr : store->GetProtectedText(profile, name, confirm, text);
}

HRESULT CSettingsCache::ReloadInternalCache() {
    // Values kept here would otherwise hide what the store reloads until they expire.
    Forget();
    CComPtr<IConfStore> store;
    HRESULT hr = Store(store);
    return FAILED(hr) ? hr : store->ReloadInternalCache();
}
