#include "Common/Settings/SettingsHelpers.h"

#include "Common/HRX.h"
#include "Common/Settings/SettingNames.h"
#include "Common/Settings/SettingsLog.h"
#include "platform/base/Guid.h"
#include "platform/com/Com.h"
#include "platform/registry/Registry.h"

#include <atomic>
#include <vector>

namespace SettingsHelpers {

namespace {

const wchar_t* const kCidSettings = L"{7E6B2FF8-E0E5-497c-88B2-85EABE54DC91}";

std::atomic<SettingsLookup> g_lookup{nullptr};

HRESULT DefaultLookup(IConfStore** store) {
    std::wstring key = std::wstring(SettingNames::SuiteRoot) + L"\\Components\\" + kCidSettings;
    HKEY k = nullptr;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k);
    if (rc != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(rc);
    std::vector<wchar_t> text(64, 0);
    DWORD type = 0, size = static_cast<DWORD>((text.size() - 1) * sizeof(wchar_t));
    rc =
        RegQueryValueExW(k, SettingNames::CLSID, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
    RegCloseKey(k);
    if (rc != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(rc);
    if (type != REG_SZ)
        return REGDB_E_CLASSNOTREG;
    CLSID clsid;
    HRESULT hr = CLSIDFromString(text.data(), &clsid);
    if (FAILED(hr))
        return hr;
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IConfStore,
                            reinterpret_cast<void**>(store));
}

// The given interface, or one fetched for the call and released at its end.
class Store {
public:
    explicit Store(IConfStore* given) : m_store(given), m_owned(false) {
        if (!m_store) {
            HRXEx hr = GetSettingsInterface(&m_store);
            m_owned = true;
        }
    }
    ~Store() {
        if (m_owned && m_store)
            m_store->Release();
    }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    IConfStore* operator->() const { return m_store; }
    IConfStore* get() const { return m_store; }

private:
    IConfStore* m_store;
    bool m_owned;
};

// A BSTR of the text; a failed allocation ends the call.
CComBSTR Bstr(const std::wstring& text) {
    CComBSTR b(text);
    if (!b.m_str)
        throw HRXEx(E_OUTOFMEMORY);
    return b;
}

std::wstring FromBstr(BSTR text) {
    return text ? std::wstring(text) : std::wstring();
}

CComVariant Read(const std::wstring& profileKey, const std::wstring& settingName, IConfStore* given,
                 VARTYPE vt) {
    Store store(given);
    CComVariant value;
    HRXEx hr = store->GetSetting(Bstr(profileKey), Bstr(settingName), &value);
    hr = VariantChangeType(&value, &value, 0, vt);
    if (value.vt != vt)
        throw HRXEx(DISP_E_TYPEMISMATCH);
    return value;
}

} // namespace

void SetSettingsLookup(SettingsLookup lookup) {
    g_lookup = lookup;
}

HRESULT GetSettingsInterface(IConfStore** store) {
    if (!store)
        return E_POINTER;
    *store = nullptr;
    SettingsLookup lookup = g_lookup.load();
    HRESULT hr = lookup ? lookup(store) : DefaultLookup(store);
    if (FAILED(hr))
        SETTINGS_LOG_ERROR("ServiceUtils::GetInterface", hr);
    return hr;
}

LONG GetDWORDSetting(const std::wstring& profileKey, const std::wstring& settingName, IConfStore* store) {
    return Read(profileKey, settingName, store, VT_I4).lVal;
}

std::wstring GetStringSetting(const std::wstring& profileKey, const std::wstring& settingName,
                              IConfStore* store) {
    return FromBstr(Read(profileKey, settingName, store, VT_BSTR).bstrVal);
}

void SetSetting(const std::wstring& profileKey, const std::wstring& settingName, const VARIANT& value,
                IConfStore* given) {
    Store store(given);
    CComVariant copy(value);
    HRXEx hr = store->SetSetting(Bstr(profileKey), Bstr(settingName), &copy);
}

void EnumValues(const std::wstring& profileKey, const std::wstring& baseKey, PropertyMap& values,
                IConfStore* given) {
    Store store(given);
    SAFEARRAY* array = nullptr;
    HRXEx hr = store->EnumValues(Bstr(profileKey), Bstr(baseKey), &array);
    CComVariant holder;
    holder.vt = VT_ARRAY | VT_VARIANT;
    holder.parray = array;
    ServiceUtils::SafeArray2Map(holder, values);
}

void LoadSettings(const std::wstring& profileKey, const std::wstring& baseKey, SubkeyMap& subkeys,
                  IConfStore* given) {
    Store store(given);
    SAFEARRAY* array = nullptr;
    HRXEx hr = store->LoadSettings(Bstr(profileKey), Bstr(baseKey), &array);
    // Destroyed exactly once, also when unpacking throws.
    CComVariant holder;
    holder.vt = VT_ARRAY | VT_VARIANT;
    holder.parray = array;
    if (!array)
        return;
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(array, 1, &lo);
    SafeArrayGetUBound(array, 1, &hi);
    for (LONG i = lo; i <= hi; ++i) {
        CComVariant element;
        hr = SafeArrayGetElement(array, &i, &element);
        if (element.vt != (VT_ARRAY | VT_VARIANT))
            throw HRXEx(DISP_E_TYPEMISMATCH);
        CComVariant name, inner;
        LONG k = 0;
        hr = SafeArrayGetElement(element.parray, &k, &name);
        k = 1;
        hr = SafeArrayGetElement(element.parray, &k, &inner);
        if (name.vt != VT_BSTR)
            throw HRXEx(DISP_E_TYPEMISMATCH);
        PropertyMap values;
        ServiceUtils::SafeArray2Map(inner, values);
        subkeys.emplace(FromBstr(name.bstrVal), std::move(values));
    }
}

void DeleteSettings(const std::wstring& baseKey, IConfStore* given) {
    Store store(given);
    HRXEx hr = store->DeleteSettings(Bstr(baseKey));
}

std::wstring GetProtectedText(const std::wstring& profileKey, const std::wstring& settingName,
                              IConfStore* given) {
    Store store(given);
    CComBSTR text;
    HRXEx hr = store->GetProtectedText(Bstr(profileKey), Bstr(settingName),
                                       Bstr(SettingNames::ProtectedAccessCode), &text);
    return FromBstr(text.m_str);
}

void PutProtectedText(const std::wstring& profileKey, const std::wstring& settingName,
                      const std::wstring& text, IConfStore* given) {
    Store store(given);
    HRXEx hr = store->PutProtectedText(Bstr(profileKey), Bstr(settingName),
                                       Bstr(SettingNames::ProtectedAccessCode), Bstr(text));
}

void ReloadInternalCache(IConfStore* given) {
    Store store(given);
    HRXEx hr = store->ReloadInternalCache();
}

std::wstring GetLocalizedString(const std::wstring& appName, const std::wstring& textName) {
    Store store(nullptr);
    ILocalizeSupport* localize = nullptr;
    HRXEx hr = store->QueryInterface(IID_ILocalizeSupport, reinterpret_cast<void**>(&localize));
    CComBSTR text;
    HRESULT result = localize->GetString(Bstr(appName), Bstr(textName), &text);
    localize->Release();
    hr = result;
    return FromBstr(text.m_str);
}

std::wstring ResolveProfileKey(const std::wstring& appRoot, const std::set<std::wstring>& emails,
                               IConfStore* given) {
    std::wstring candidate = SettingNames::DefaultProfile;
    std::map<ULONG, std::wstring> byPriority;
    try {
        Store store(given);
        if (GetDWORDSetting(appRoot, SettingNames::SettingsUseMultiplyProfiles, store.get()) != 0) {
            for (const std::wstring& email : emails) {
                candidate.clear();
                CComBSTR profile;
                ULONG priority = 0;
                HRXEx hr = store->ResolveEmailToProfile(Bstr(appRoot), Bstr(email), &profile, &priority);
                candidate = FromBstr(profile.m_str);
                byPriority.emplace(priority, candidate);
            }
        }
    } catch (...) {
        SETTINGS_LOG(1, "Resolving error, using default");
        byPriority.clear();
        candidate = SettingNames::DefaultProfile;
    }
    return appRoot + L"$" + (byPriority.empty() ? candidate : byPriority.rbegin()->second);
}

std::wstring GetDefaultProfileKey(const std::wstring& appRoot) {
    return appRoot + L"$" + SettingNames::DefaultProfile;
}

} // namespace SettingsHelpers

std::wstring RegistrationTypeToString(LONG flags) {
    static const wchar_t* const names[] = {L"rtCured ", L"rtInfected ", L"rtClean ", L"rtArchive ",
                                           L"rtSpam "};
    std::wstring text;
    for (int bit = 0; bit < 5; ++bit)
        if (flags & (1 << bit))
            text += names[bit];
    return text;
}

std::wstring PropertyMapToString(const PropertyMap& map) {
    std::wstring text = L"\r\n";
    size_t n = 0;
    for (const auto& entry : map) {
        CComVariant copy;
        HRESULT hr = VariantCopy(&copy, &entry.second);
        if (FAILED(hr))
            throw HRXEx(hr);
        std::wstring value = SUCCEEDED(VariantChangeType(&copy, &copy, 0, VT_BSTR)) && copy.vt == VT_BSTR
                                 ? std::wstring(copy.bstrVal ? copy.bstrVal : L"")
                                 : std::wstring(L"Unable to convert type to string");
        text += entry.first + L" = " + value;
        if (++n < map.size())
            text += L"\r\n";
    }
    return text;
}
