/*
 * Turns calls on the settings interface into typed results and failed HRESULTs into exceptions. A
 * read or write first builds a Store, which borrows the interface it is given or else holds a
 * reference to the process's shared component until the call ends. Results pass through
 * Store::Checked, so a lost server gets the shared component dropped, and writes end with
 * Store::Written. Returned arrays are put under a CComVariant that frees them and are then
 * unpacked into maps.
 */
#include "Common/Settings/SettingsHelpers.h"

#include "Common/HRX.h"
#include "Common/Settings/SettingNames.h"
#include "Common/Settings/SettingsComponent.h"
#include "Common/Settings/SettingsLog.h"
#include "platform/com/Com.h"

#include <vector>

namespace SettingsHelpers {

namespace {

// The component's server went away: the next read looks it up again.
bool ServerGone(HRESULT hr) {
    return hr == CO_E_OBJNOTCONNECTED || hr == RPC_E_DISCONNECTED || hr == RPC_E_SERVER_DIED ||
           hr == RPC_E_SERVER_DIED_DNE || hr == HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
}

// The given interface, or the process's shared one, held for the call.
class Store {
public:
    explicit Store(IConfStore* given) : m_store(given), m_shared(false) {
        if (!m_store) {
            // A failed lookup throws here, before the constructor has finished, so a Store that
            // exists has an interface to call.
            HRXEx hr = GetSettingsInterface(&m_store);
            m_shared = true;
        }
    }
    ~Store() {
        // Only the reference taken by the lookup is given back; a given interface keeps its
        // caller's count.
        if (m_shared && m_store)
            m_store->Release();
    }
    // A copy would release the same shared reference a second time.
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    IConfStore* operator->() const { return m_store; }
    IConfStore* get() const { return m_store; }
    // A call's result, passed through.
    HRESULT Checked(HRESULT hr) const {
        // Forget drops only the reference kept for the process. This Store still holds its own, so
        // m_store stays valid until the destructor. A given interface is left to its owner.
        if (m_shared && ServerGone(hr))
            SettingsComponent::Forget(m_store);
        return hr;
    }
    // After a write through the shared component: its cache is rebuilt before the call
    // returns, so the next read of any module of the process sees the write.
    void Written() const {
        if (m_shared) {
            // A failed reload throws out of the write function although the value has already been
            // written.
            HRXEx hr = Checked(m_store->ReloadInternalCache());
        }
    }

private:
    IConfStore* m_store;
    bool m_shared;
};

// A BSTR of the text; a failed allocation ends the call.
CComBSTR Bstr(const std::wstring& text) {
    CComBSTR b(text);
    if (!b.m_str)
        throw HRXEx(E_OUTOFMEMORY);
    return b;
}

// A null BSTR counts as an empty string.
std::wstring FromBstr(BSTR text) {
    return text ? std::wstring(text) : std::wstring();
}

// Reads one setting and converts it to vt, the type whose union member the caller then takes from
// the result.
CComVariant Read(const std::wstring& profileKey, const std::wstring& settingName, IConfStore* given,
                 VARTYPE vt) {
    Store store(given);
    CComVariant value;
    HRXEx hr = store.Checked(store->GetSetting(Bstr(profileKey), Bstr(settingName), &value));
    // Converts in place: a setting stored as the string "12" and read with VT_I4 comes back as the
    // number 12. Text that is no number fails here and throws.
    hr = VariantChangeType(&value, &value, 0, vt);
    if (value.vt != vt)
        throw HRXEx(DISP_E_TYPEMISMATCH);
    return value;
}

} // namespace

void SetSettingsLookup(SettingsLookup lookup) {
    SettingsComponent::SetLookup(lookup);
}

HRESULT GetSettingsInterface(IConfStore** store) {
    HRESULT hr = SettingsComponent::Get(store);
    // The failure is only logged here and still returned; Store turns it into an exception.
    if (FAILED(hr))
        SETTINGS_LOG_ERROR("ServiceUtils::GetInterface", hr);
    return hr;
}

LONG GetDWORDSetting(const std::wstring& profileKey, const std::wstring& settingName, IConfStore* store) {
    return Read(profileKey, settingName, store, VT_I4).lVal;
}

std::wstring GetStringSetting(const std::wstring& profileKey, const std::wstring& settingName,
                              IConfStore* store) {
    // The text is copied while the temporary variant still owns its BSTR, which is freed at the
    // end of this statement.
    return FromBstr(Read(profileKey, settingName, store, VT_BSTR).bstrVal);
}

void SetSetting(const std::wstring& profileKey, const std::wstring& settingName, const VARIANT& value,
                IConfStore* given) {
    Store store(given);
    // The interface takes a pointer to a VARIANT that is not const, so it gets a copy and the
    // caller's value stays untouched.
    CComVariant copy(value);
    HRXEx hr = store.Checked(store->SetSetting(Bstr(profileKey), Bstr(settingName), &copy));
    store.Written();
}

void EnumValues(const std::wstring& profileKey, const std::wstring& baseKey, PropertyMap& values,
                IConfStore* given) {
    Store store(given);
    SAFEARRAY* array = nullptr;
    HRXEx hr = store.Checked(store->EnumValues(Bstr(profileKey), Bstr(baseKey), &array));
    // The variant takes the array over, so it is destroyed even when unpacking throws.
    CComVariant holder;
    holder.vt = VT_ARRAY | VT_VARIANT;
    holder.parray = array;
    ServiceUtils::SafeArray2Map(holder, values);
}

// Expects an array whose elements are themselves variant arrays: index 0 holds the subkey's name,
// index 1 the array of its values. Entries already in subkeys stay, and those added before a
// failure remain.
void LoadSettings(const std::wstring& profileKey, const std::wstring& baseKey, SubkeyMap& subkeys,
                  IConfStore* given) {
    Store store(given);
    SAFEARRAY* array = nullptr;
    HRXEx hr = store.Checked(store->LoadSettings(Bstr(profileKey), Bstr(baseKey), &array));
    // Destroyed exactly once, also when unpacking throws.
    CComVariant holder;
    holder.vt = VT_ARRAY | VT_VARIANT;
    holder.parray = array;
    if (!array)
        return;
    // These bounds describe an empty range, so the loop does not run if the upper bound can't be
    // read.
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(array, 1, &lo);
    SafeArrayGetUBound(array, 1, &hi);
    for (LONG i = lo; i <= hi; ++i) {
        // Receives a copy of the element and frees it at the end of each pass.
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
        // For a name that is already in the map, emplace keeps the earlier values.
        subkeys.emplace(FromBstr(name.bstrVal), std::move(values));
    }
}

void DeleteSettings(const std::wstring& baseKey, IConfStore* given) {
    Store store(given);
    HRXEx hr = store.Checked(store->DeleteSettings(Bstr(baseKey)));
    store.Written();
}

std::wstring GetProtectedText(const std::wstring& profileKey, const std::wstring& settingName,
                              IConfStore* given) {
    Store store(given);
    CComBSTR text;
    HRXEx hr = store.Checked(store->GetProtectedText(Bstr(profileKey), Bstr(settingName),
                                                     Bstr(SettingNames::ProtectedAccessCode), &text));
    return FromBstr(text.m_str);
}

void PutProtectedText(const std::wstring& profileKey, const std::wstring& settingName,
                      const std::wstring& text, IConfStore* given) {
    Store store(given);
    HRXEx hr = store.Checked(store->PutProtectedText(Bstr(profileKey), Bstr(settingName),
                                                     Bstr(SettingNames::ProtectedAccessCode), Bstr(text)));
    store.Written();
}

// Unlike Store::Written, this reloads a given interface too.
void ReloadInternalCache(IConfStore* given) {
    Store store(given);
    HRXEx hr = store.Checked(store->ReloadInternalCache());
}

std::wstring GetLocalizedString(const std::wstring& appName, const std::wstring& textName) {
    Store store(nullptr);
    ILocalizeSupport* localize = nullptr;
    HRXEx hr =
        store.Checked(store->QueryInterface(IID_ILocalizeSupport, reinterpret_cast<void**>(&localize)));
    CComBSTR text;
    // Kept as a plain HRESULT so that a failed GetString still reaches the Release below; the
    // assignment to hr then throws.
    HRESULT result = store.Checked(localize->GetString(Bstr(appName), Bstr(textName), &text));
    localize->Release();
    hr = result;
    return FromBstr(text.m_str);
}

std::wstring ResolveProfileKey(const std::wstring& appRoot, const std::set<std::wstring>& emails,
                               IConfStore* given) {
    std::wstring candidate = SettingNames::DefaultProfile;
    // Sorted by ascending priority, so the last entry wins. With addresses a (P1, priority 5), b
    // (P2, 5) and c (P3, 2), emplace ignores P2 because 5 is taken, and the result is the root,
    // "$" and P1.
    std::map<ULONG, std::wstring> byPriority;
    try {
        // Built inside the try block, so that a failed component lookup also ends in the default
        // profile.
        Store store(given);
        if (GetDWORDSetting(appRoot, SettingNames::SettingsUseMultiplyProfiles, store.get()) != 0) {
            for (const std::wstring& email : emails) {
                candidate.clear();
                CComBSTR profile;
                ULONG priority = 0;
                HRXEx hr = store.Checked(
                    store->ResolveEmailToProfile(Bstr(appRoot), Bstr(email), &profile, &priority));
                candidate = FromBstr(profile.m_str);
                byPriority.emplace(priority, candidate);
            }
        }
    } catch (...) {
        SETTINGS_LOG(1, "Resolving error, using default");
        // One failing address discards the profiles already found for the others, so a partial
        // result is never used.
        byPriority.clear();
        candidate = SettingNames::DefaultProfile;
    }
    return appRoot + L"$" + (byPriority.empty() ? candidate : byPriority.rbegin()->second);
}

std::wstring GetDefaultProfileKey(const std::wstring& appRoot) {
    return appRoot + L"$" + SettingNames::DefaultProfile;
}

} // namespace SettingsHelpers

// Bit 0 stands for the first name: flags 5 (bits 0 and 2) give "rtCured rtClean ", trailing space
// included. Higher bits are ignored, and 0 gives an empty string.
std::wstring RegistrationTypeToString(LONG flags) {
    static const wchar_t* const names[] = {L"rtCured ", L"rtInfected ", L"rtClean ", L"rtArchive ",
                                           L"rtSpam "};
    std::wstring text;
    for (int bit = 0; bit < 5; ++bit)
        if (flags & (1 << bit))
            text += names[bit];
    return text;
}

// An empty map gives just the leading line break.
std::wstring PropertyMapToString(const PropertyMap& map) {
    std::wstring text = L"\r\n";
    size_t n = 0;
    for (const auto& entry : map) {
        // The conversion below works in place, so it is done on a copy and the map keeps its
        // types.
        CComVariant copy;
        HRESULT hr = VariantCopy(&copy, &entry.second);
        if (FAILED(hr))
            throw HRXEx(hr);
        // A value that has no string form gets a placeholder text instead of ending the whole
        // listing.
        std::wstring value = SUCCEEDED(VariantChangeType(&copy, &copy, 0, VT_BSTR)) && copy.vt == VT_BSTR
                                 ? std::wstring(copy.bstrVal ? copy.bstrVal : L"")
                                 : std::wstring(L"Unable to convert type to string");
        text += entry.first + L" = " + value;
        if (++n < map.size())
            text += L"\r\n";
    }
    return text;
}
