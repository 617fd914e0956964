// SettingsHelpers: the typed setting reads and writes every module compiles in. Each
// function turns one call of IConfStore into a typed result and every failure into
// an HRXEx carrying its HRESULT; nothing is cached and nothing has a default: a
// missing setting is the caller's exception (E_INVALIDARG from the settings cache).
// The one fall-back to the profile "Default" is ResolveProfileKey's.
//
// Every function but GetLocalizedString takes an optional IConfStore as its last
// argument; when it is null the call goes to the process's one settings component,
// shared by the reads of every module in the process (SettingsComponent.h): looked
// up on first use and kept, it answers from its cache, which follows the registry's
// change notifications.
#pragma once

#include "Common/Helpers/ServiceUtils.h"
#include "Common/Settings/SettingsComponent.h"
#include "settings/ConfStore/ConfStore.h"

#include <map>
#include <set>
#include <string>

namespace SettingsHelpers {

// Subkey name (ordinal order) -> that subkey's values.
typedef std::map<std::wstring, PropertyMap> SubkeyMap;

LONG GetDWORDSetting(const std::wstring& profileKey, const std::wstring& settingName,
                     IConfStore* store = nullptr);
std::wstring GetStringSetting(const std::wstring& profileKey, const std::wstring& settingName,
                              IConfStore* store = nullptr);
void SetSetting(const std::wstring& profileKey, const std::wstring& settingName, const VARIANT& value,
                IConfStore* store = nullptr);
void EnumValues(const std::wstring& profileKey, const std::wstring& baseKey, PropertyMap& values,
                IConfStore* store = nullptr);
void LoadSettings(const std::wstring& profileKey, const std::wstring& baseKey, SubkeyMap& subkeys,
                  IConfStore* store = nullptr);
void DeleteSettings(const std::wstring& baseKey, IConfStore* store = nullptr);
std::wstring GetProtectedText(const std::wstring& profileKey, const std::wstring& settingName,
                              IConfStore* store = nullptr);
void PutProtectedText(const std::wstring& profileKey, const std::wstring& settingName,
                      const std::wstring& text, IConfStore* store = nullptr);
void ReloadInternalCache(IConfStore* store = nullptr);
std::wstring GetLocalizedString(const std::wstring& appName, const std::wstring& textName);
// The profile key of a message from its addresses: the application root, "$" and the
// profile of the highest priority among the addresses' profiles (the address that
// sorts first wins a tie), or "Default" when Settings\UseMultiplyProfiles is 0 or
// missing, the set is empty or anything fails. Never throws for a failed read.
std::wstring ResolveProfileKey(const std::wstring& appRoot, const std::set<std::wstring>& emails,
                               IConfStore* store = nullptr);
std::wstring GetDefaultProfileKey(const std::wstring& appRoot);

// How the process's settings component is found, for every module of the process.
// The main service's component lookup plugs in here; until then the class that the
// component table names for CID_SETTINGS (Components\<CID_SETTINGS>\CLSID of the
// suite root, read from the registry) is created in process or from its local
// server. Setting a lookup drops the component kept so far.
typedef SettingsComponent::Lookup SettingsLookup;
void SetSettingsLookup(SettingsLookup lookup);
// The process's settings component, AddRef'd for the caller; a failure is logged.
HRESULT GetSettingsInterface(IConfStore** store);

} // namespace SettingsHelpers

// "rtCured " ... "rtSpam " for the five lowest flags that are set.
std::wstring RegistrationTypeToString(LONG flags);
// "\r\n" then "name = text" per entry, separated by "\r\n".
std::wstring PropertyMapToString(const PropertyMap& map);
