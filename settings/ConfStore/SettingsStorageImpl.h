// CSettingsStorageImpl: how a profile key and a setting name become a registry key
// and value, and the direct registry reads, writes and deletes of the settings
// component. It holds no data; every call opens and closes its key.
//
// Profile key -> profile path (always ending with "\"):
//   ""                 -> the suite root
//   text without "$"   -> the text itself
//   root "$" profile   -> root "\Profiles\" profile (split at the last "$");
//                         with the use-default flag the profile is "Default"
// Setting name: split at its last "\"; the part after it is the value name.
// Values: REG_SZ <-> VT_BSTR (size / sizeof(WCHAR) characters, a stored terminator
// kept), REG_DWORD of 4 bytes <-> VT_I4 (VT_UI4 is written too, another size reads
// as E_UNEXPECTED); any other type is 0x8007065E.
//
// Writes and deletes land only below the suite root or the application root: the
// profile key and the setting name come from callers as far as the console, so any
// other key path is refused with E_ACCESSDENIED and logged.
#pragma once

#include "platform/automation/OleAuto.h"
#include "platform/base/WinTypes.h"

#include <string>
#include <string_view>

class CSettingsStorageImpl {
public:
    virtual ~CSettingsStorageImpl();

    static std::wstring BuildProfilePath(const std::wstring& profileKey, bool useDefault);
    static void AppendProfilePath(std::wstring& out, std::wstring_view profileKey, bool useDefault);
    static void SplitSettingName(const std::wstring& profilePath, const std::wstring& settingName,
                                 std::wstring* keyPath, std::wstring* valueName);
    // The profile path and the name, built in one allocation.
    static std::wstring BuildSettingPath(std::wstring_view profileKey, std::wstring_view settingName);
    static void GetValueLocation(const std::wstring& profileKey, const std::wstring& settingName,
                                 std::wstring* keyPath, std::wstring* valueName);
    // True for "$RawRegKey$" in any letter case.
    static bool IsRawKey(const std::wstring& profileKey);
    // True when the key path lies in the suite root or the application root.
    static bool IsWritablePath(const std::wstring& keyPath);

    // The value into *value (cleared first); failures are returned.
    HRESULT GetSetting(const std::wstring& profilePath, const std::wstring& settingName, VARIANT* value);
    HRESULT GetProfileSetting(const std::wstring& profileKey, const std::wstring& settingName,
                              VARIANT* value);
    HRESULT SetProfileSetting(const std::wstring& profileKey, const std::wstring& settingName,
                              const VARIANT& value);
    // Deletes the key with its subtree. Registry failures are logged and reported as
    // S_OK; only a key path outside the roots gives E_ACCESSDENIED.
    HRESULT DeleteSettings(const std::wstring& keyPath);
};
