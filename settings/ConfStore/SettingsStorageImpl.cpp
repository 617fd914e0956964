/*
 * Keeps settings in the registry under HKEY_LOCAL_MACHINE and turns profile keys into key paths
 * there. A profile key and a setting name are first joined into a path, then split at the last
 * backslash into a key and a value name. Reads can fall back from the named profile to the default
 * one, while writes and deletes must first pass a check that the path lies under one of two
 * settings roots. The methods work on their arguments alone, each opening and closing its own key.
 */
#include "settings/ConfStore/SettingsStorageImpl.h"

#include "Common/Settings/SettingNames.h"
#include "platform/base/StringApi.h"
#include "platform/base/WinError.h"
#include "platform/registry/Registry.h"
#include "Common/Settings/SettingsLog.h"

#include <cstring>
#include <vector>

namespace {

// The registry takes a key path without the trailing "\" that profile paths carry.
std::wstring RegistryPath(const std::wstring& keyPath) {
    std::wstring p = keyPath;
    while (!p.empty() && p.back() == L'\\')
        p.pop_back();
    return p;
}

// Closes the key on each early return. Code that closes the key itself must set it to null
// afterwards, or it would be closed twice.
class KeyHolder {
public:
    HKEY key = nullptr;
    ~KeyHolder() {
        if (key)
            RegCloseKey(key);
    }
};

bool StartsWithRoot(const std::wstring& path, const wchar_t* root) {
    size_t n = wcslen(root);
    if (path.size() < n)
        return false;
    std::wstring head = path.substr(0, n);
    if (StrCmpIW(head.c_str(), root) != 0)
        return false;
    // The root must end at a key boundary: for root "Software\Abc", "software\abc\X" passes and
    // "Software\Abcd" does not. The root itself passes as well.
    return path.size() == n || path[n] == L'\\';
}

// Deletes depth first, because RegDeleteKeyW refuses a key that still has subkeys. A failure stops
// the walk, and what was deleted before it stays deleted.
HRESULT DeleteTree(HKEY parent, const std::wstring& path) {
    KeyHolder k;
    LONG rc = RegOpenKeyExW(parent, path.c_str(), 0, KEY_READ | KEY_WRITE, &k.key);
    if (rc != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(rc);
    for (;;) {
        wchar_t name[257];
        // The size is reset on each pass because the call overwrites it with the length of the
        // name. Index 0 is right each time, since the subkey found before is gone by then.
        DWORD size = 257;
        rc = RegEnumKeyExW(k.key, 0, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        if (rc != ERROR_SUCCESS)
            return HRESULT_FROM_WIN32(rc);
        HRESULT hr = DeleteTree(parent, path + L"\\" + std::wstring(name, size));
        if (FAILED(hr))
            return hr;
    }
    // Our own handle is closed first, as a deleted key lingers until its last handle is closed.
    RegCloseKey(k.key);
    k.key = nullptr;
    rc = RegDeleteKeyW(parent, path.c_str());
    return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc);
}

} // namespace

CSettingsStorageImpl::~CSettingsStorageImpl() {}

// "Root$Sales" gives "Root\Profiles\Sales\", or the default profile's key in place of Sales when
// useDefault is set. A key without "$" is taken as a plain path and ignores useDefault; an empty
// one means the suite root. Each form ends in a backslash, so a setting name can be appended
// directly.
void CSettingsStorageImpl::AppendProfilePath(std::wstring& out, std::wstring_view profileKey,
                                             bool useDefault) {
    if (profileKey.empty()) {
        out.append(SettingNames::SuiteRoot).push_back(L'\\');
        return;
    }
    // The last "$" separates the profile, so earlier ones stay part of the root path.
    size_t dollar = profileKey.rfind(L'$');
    if (dollar == std::wstring_view::npos) {
        out.append(profileKey);
        if (profileKey.back() != L'\\')
            out.push_back(L'\\');
        return;
    }
    std::wstring_view profile =
        useDefault ? std::wstring_view(SettingNames::DefaultProfile) : profileKey.substr(dollar + 1);
    out.append(profileKey.substr(0, dollar)).append(L"\\Profiles\\").append(profile);
    if (!profile.empty())
        out.push_back(L'\\');
}

std::wstring CSettingsStorageImpl::BuildProfilePath(const std::wstring& profileKey, bool useDefault) {
    std::wstring path;
    AppendProfilePath(path, profileKey, useDefault);
    return path;
}

// With "Root\" and "A\B\Val" the key becomes "Root\A\B\" and the value name "Val". An empty
// profile path leaves the setting name to supply the whole key path.
void CSettingsStorageImpl::SplitSettingName(const std::wstring& profilePath, const std::wstring& settingName,
                                            std::wstring* keyPath, std::wstring* valueName) {
    size_t slash = settingName.rfind(L'\\');
    if (slash == std::wstring::npos) {
        *keyPath = profilePath;
        *valueName = settingName;
        return;
    }
    std::wstring prefix = settingName.substr(0, slash + 1);
    if (prefix[0] != L'\\' && !profilePath.empty() && profilePath.back() != L'\\')
        prefix.insert(0, 1, L'\\');
    *keyPath = profilePath + prefix;
    *valueName = settingName.substr(slash + 1);
}

// Gives the location as one string: "Root$P" and "A\V" make "Root\Profiles\P\A\V", where
// GetValueLocation returns "Root\Profiles\P\A\" and "V".
std::wstring CSettingsStorageImpl::BuildSettingPath(std::wstring_view profileKey,
                                                    std::wstring_view settingName) {
    std::wstring path;
    // Room for the profile key, the Profiles level and the separators.
    path.reserve(profileKey.size() + settingName.size() + 16 +
                 (profileKey.empty() ? wcslen(SettingNames::SuiteRoot) : 0));
    AppendProfilePath(path, profileKey, false);
    path.append(settingName);
    return path;
}

void CSettingsStorageImpl::GetValueLocation(const std::wstring& profileKey, const std::wstring& settingName,
                                            std::wstring* keyPath, std::wstring* valueName) {
    SplitSettingName(BuildProfilePath(profileKey, false), settingName, keyPath, valueName);
}

bool CSettingsStorageImpl::IsRawKey(const std::wstring& profileKey) {
    return StrCmpIW(profileKey.c_str(), SettingNames::RawRegKey) == 0;
}

bool CSettingsStorageImpl::IsWritablePath(const std::wstring& keyPath) {
    std::wstring path = RegistryPath(keyPath);
    return StartsWithRoot(path, SettingNames::SuiteRoot) || StartsWithRoot(path, SettingNames::AppRoot);
}

HRESULT CSettingsStorageImpl::GetSetting(const std::wstring& profilePath, const std::wstring& settingName,
                                         VARIANT* value) {
    SETTINGS_TRACE("CSettingsStorageImpl::GetSetting");
    std::wstring keyPath, valueName;
    SplitSettingName(profilePath, settingName, &keyPath, &valueName);
    KeyHolder k;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, RegistryPath(keyPath).c_str(), 0, KEY_READ, &k.key);
    if (rc != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(rc);
    DWORD type = 0, size = 0;
    // The first query only asks for the size. If the value grows before the second one, that query
    // fails and its error is returned.
    rc = RegQueryValueExW(k.key, valueName.c_str(), nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(rc);
    std::vector<BYTE> data(size ? size : 1);
    rc = RegQueryValueExW(k.key, valueName.c_str(), nullptr, &type, data.data(), &size);
    if (rc != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(rc);
    RegCloseKey(k.key);
    k.key = nullptr;
    // The caller must pass an initialised variant. It stays untouched by the failures above and is
    // empty after those below.
    VariantClear(value);
    switch (type) {
    case REG_SZ: {
        // The length comes from the stored size, so a terminator stored with the text stays in the
        // BSTR: "AB" stored as 6 bytes gives 3 characters.
        BSTR text = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(data.data()), size / sizeof(WCHAR));
        if (!text)
            return E_OUTOFMEMORY;
        V_VT(value) = VT_BSTR;
        V_BSTR(value) = text;
        return S_OK;
    }
    case REG_DWORD: {
        if (size != 4)
            return E_UNEXPECTED;
        LONG number = 0;
        memcpy(&number, data.data(), 4);
        V_VT(value) = VT_I4;
        V_I4(value) = number;
        return S_OK;
    }
    default:
        return HRESULT_FROM_WIN32(ERROR_UNSUPPORTED_TYPE);
    }
}

HRESULT CSettingsStorageImpl::GetProfileSetting(const std::wstring& profileKey,
                                                const std::wstring& settingName, VARIANT* value) {
    SETTINGS_TRACE("CSettingsStorageImpl::GetProfileSetting");
    HRESULT hr = GetSetting(BuildProfilePath(profileKey, false), settingName, value);
    // Any failure leads to the default profile, not just a missing value, and the caller then sees
    // the result of the second read.
    if (SUCCEEDED(hr))
        return hr;
    SETTINGS_LOG(3, "Error: " << static_cast<int>(hr) << " Using default " << profileKey);
    return GetSetting(BuildProfilePath(profileKey, true), settingName, value);
}

HRESULT CSettingsStorageImpl::SetProfileSetting(const std::wstring& profileKey,
                                                const std::wstring& settingName, const VARIANT& value) {
    SETTINGS_TRACE("CSettingsStorageImpl::SetProfileSetting");
    // For the raw key the setting name itself carries the full path below HKEY_LOCAL_MACHINE.
    std::wstring profilePath = IsRawKey(profileKey) ? std::wstring() : BuildProfilePath(profileKey, false);
    std::wstring keyPath, valueName;
    SplitSettingName(profilePath, settingName, &keyPath, &valueName);
    // Must come before RegCreateKeyExW, which creates each missing level of the path.
    if (!IsWritablePath(keyPath)) {
        SETTINGS_LOG(3, "Write refused outside the settings roots: " << keyPath);
        return E_ACCESSDENIED;
    }
    KeyHolder k;
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, RegistryPath(keyPath).c_str(), 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &k.key, nullptr);
    if (rc != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(rc);
    DWORD type;
    std::vector<BYTE> data;
    switch (V_VT(&value)) {
    case VT_I4:
    case VT_UI4: {
        type = REG_DWORD;
        data.resize(4);
        // Both types share the same four bytes, so an unsigned 4294967295 is read back by
        // GetSetting as VT_I4 -1.
        LONG number = V_VT(&value) == VT_I4 ? V_I4(&value) : static_cast<LONG>(V_UI4(&value));
        memcpy(data.data(), &number, 4);
        break;
    }
    case VT_BSTR: {
        type = REG_SZ;
        BSTR text = V_BSTR(&value);
        // A null BSTR has length 0 and is stored as empty text. No terminator is added to the
        // data.
        UINT length = SysStringLen(text);
        data.resize(length * sizeof(WCHAR));
        if (length)
            memcpy(data.data(), text, length * sizeof(WCHAR));
        break;
    }
    default:
        return HRESULT_FROM_WIN32(ERROR_UNSUPPORTED_TYPE);
    }
    rc = RegSetValueExW(k.key, valueName.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
    return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc);
}

HRESULT CSettingsStorageImpl::DeleteSettings(const std::wstring& keyPath) {
    SETTINGS_TRACE("CSettingsStorageImpl::DeleteSettings");
    std::wstring path = RegistryPath(keyPath);
    if (!IsWritablePath(path)) {
        SETTINGS_LOG(3, "Delete refused outside the settings roots: " << keyPath);
        return E_ACCESSDENIED;
    }
    HRESULT hr = DeleteTree(HKEY_LOCAL_MACHINE, path);
    // A failed deletion is only logged, so S_OK also covers a key that did not exist; callers get
    // an error only for a refused path.
    if (FAILED(hr))
        SETTINGS_LOG_ERROR("CSettingsStorageImpl::DeleteSettings", hr);
    return S_OK;
}
