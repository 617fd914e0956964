// Profiles, groups and rules: registry keys of the application root, kept consistent
// with the profile priorities and Settings\UseMultiplyProfiles.
#include "admin/AdminGate/ops/OpsCore.h"

#include "Common/CFileLogger.h"
#include "Common/Helpers/ComponentIds.h"
#include "Common/Helpers/ServiceUtils.h"
#include "Common/Settings/SettingNames.h"
#include "Common/Settings/SettingsHelpers.h"
#include "platform/base/StringApi.h"
#include "platform/file/File.h"
#include "platform/registry/Registry.h"

#include <algorithm>
#include <filesystem>
#include <utility>

namespace AdminOps {
namespace {

// Creates, renames, deletes and lists profiles and groups by working directly on registry keys
// below the application root, while priorities and the multi-profile flag go through the settings
// component. New entries are copies of a template key, and a rename is a copy followed by a delete
// of the old key. After a direct registry change the component's cache is reloaded, because the
// later steps read priorities through it. Changes to the set of profiles end by renumbering
// priorities and refreshing the flag. The name and path checks here guard the steps that build key
// paths or delete files.
const std::wstring kAppRoot = SettingNames::AppRoot;
// Built from kAppRoot during static initialisation, which follows declaration order within a file,
// so kAppRoot must stay above these constants. The trailing backslash lets a name be appended
// directly.
const std::wstring kProfilesPrefix = kAppRoot + L"\\Profiles\\";
const std::wstring kGroupsPrefix = kAppRoot + L"\\Groups\\";
const std::wstring kGroupTemplate = kAppRoot + L"\\DefaultGroup";
const std::wstring kDefault = L"Default";

// Owns one registry handle and closes it on every way out, including a throw. Copying is disabled
// because two owners would close the same handle twice.
class Key {
public:
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() {
        if (h)
            RegCloseKey(h);
    }
    // Public so that registry calls can write the handle straight into it; null means there is
    // nothing to close.
    HKEY h = nullptr;
};

void OpenKey(const std::wstring& path, REGSAM access, Key& key) {
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &key.h);
    if (status != ERROR_SUCCESS) {
        // Cleared before the throw so that the destructor does not close a handle that was never
        // opened.
        key.h = nullptr;
        throw HRXEx(HRESULT_FROM_WIN32(status));
    }
}

// Collects all names before returning, so callers can open or create keys without disturbing a
// running enumeration. An error other than the normal end throws, and no partial list is returned.
std::vector<std::wstring> EnumSubkeys(HKEY key, DWORD bufferChars) {
    std::vector<std::wstring> names;
    std::vector<wchar_t> buffer(bufferChars);
    for (DWORD index = 0;; ++index) {
        // The call overwrites length with the length of the name found, so the full capacity has
        // to be set again for each index.
        DWORD length = bufferChars;
        LSTATUS status =
            RegEnumKeyExW(key, index, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        if (status != ERROR_SUCCESS)
            throw HRXEx(HRESULT_FROM_WIN32(status));
        names.emplace_back(buffer.data(), length);
    }
    return names;
}

// Copies every value and subkey of source onto target (created when missing),
// overwriting values of the same name.
void CopyTree(HKEY source, HKEY target) {
    for (DWORD index = 0;; ++index) {
        wchar_t name[16384];
        DWORD nameLength = 16384, type = 0, size = 0;
        LSTATUS status = RegEnumValueW(source, index, name, &nameLength, nullptr, &type, nullptr, &size);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        if (status != ERROR_SUCCESS)
            throw HRXEx(HRESULT_FROM_WIN32(status));
        // The two spare bytes keep the buffer non-empty for a value with no data. They are not
        // offered to the query, since got starts at size.
        std::vector<BYTE> data(size + 2);
        DWORD got = size;
        status = RegQueryValueExW(source, name, nullptr, &type, data.data(), &got);
        if (status != ERROR_SUCCESS)
            throw HRXEx(HRESULT_FROM_WIN32(status));
        // Writes the number of bytes the second query delivered, with the type it reported, so the
        // copy matches what was actually read.
        status = RegSetValueExW(target, name, 0, type, data.data(), got);
        if (status != ERROR_SUCCESS)
            throw HRXEx(HRESULT_FROM_WIN32(status));
    }
    for (const std::wstring& child : EnumSubkeys(source, 10240)) {
        Key from, to;
        LSTATUS status = RegOpenKeyExW(source, child.c_str(), 0, KEY_READ, &from.h);
        if (status != ERROR_SUCCESS)
            throw HRXEx(HRESULT_FROM_WIN32(status));
        status =
            RegCreateKeyExW(target, child.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &to.h, nullptr);
        if (status != ERROR_SUCCESS)
            throw HRXEx(HRESULT_FROM_WIN32(status));
        // Recursion ends at keys without subkeys; both handles of a level stay open until its
        // whole subtree is copied.
        CopyTree(from.h, to.h);
    }
}

// The registry copy of the administration: the target is created or opened and the
// whole tree of the source is copied onto it.
void CopyKey(const std::wstring& source, const std::wstring& target) {
    Key from, to;
    // The source is opened first, so a missing source throws before an empty target key has been
    // created.
    OpenKey(source, KEY_READ, from);
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, target.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                     nullptr, &to.h, nullptr);
    if (status != ERROR_SUCCESS) {
        to.h = nullptr;
        throw HRXEx(HRESULT_FROM_WIN32(status));
    }
    CopyTree(from.h, to.h);
}

CComPtr<IConfStore> Settings() {
    CComPtr<IConfStore> store;
    ServiceUtils::GetInterface(CID_SETTINGS, store);
    return store;
}

// Needed after keys were changed directly in the registry: ReadPriority asks the settings
// component, not the registry, and would otherwise work from its cached state.
void ReloadSettings() {
    SettingsHelpers::ReloadInternalCache(Settings());
}

// The settings component addresses a profile as root, '$' and name, unlike the registry path under
// Profiles. For a profile Sales this gives kAppRoot followed by "$Sales".
std::wstring ProfileKey(const std::wstring& name) {
    return kAppRoot + L"$" + name;
}

// The Priority value of a profile as the settings component returns it; empty when
// it has none.
CComVariant ReadPriority(IConfStore* store, const std::wstring& name) {
    CComVariant value;
    CComBSTR key(ProfileKey(name).c_str()), setting(SettingNames::Priority);
    if (FAILED(store->GetSetting(key, setting, &value)))
        value.Clear();
    return value;
}

// Must run while the group key still exists, because the path of the list file is stored in it.
// The key is opened even when deleteFile is false, so a group that does not exist is reported in
// both cases.
void DeleteGroupListFile(const std::wstring& groupKey, bool deleteFile) {
    Key group;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, groupKey.c_str(), 0, KEY_READ | KEY_WRITE, &group.h);
    if (status != ERROR_SUCCESS) {
        group.h = nullptr;
        if (status == ERROR_INVALID_DATA)
            return;
        throw HRXEx(HRESULT_FROM_WIN32(status));
    }
    wchar_t list[8192] = {};
    // One character is held back from the size, so the zeroed buffer stays terminated even if the
    // stored text has no terminator.
    DWORD size = sizeof list - sizeof(wchar_t), type = 0;
    status = RegQueryValueExW(group.h, L"List", nullptr, &type, reinterpret_cast<BYTE*>(list), &size);
    if (status == ERROR_FILE_NOT_FOUND || !list[0])
        return;
    if (status != ERROR_SUCCESS && status != ERROR_INVALID_DATA)
        throw HRXEx(HRESULT_FROM_WIN32(status));
    if (!deleteFile || (type != REG_SZ && type != REG_EXPAND_SZ))
        return;
    std::error_code error;
    // Resolving links and ".." first matters because IsInsideFolder only compares path components;
    // an unresolved path could appear to lie inside the folder while pointing elsewhere.
    std::filesystem::path file = std::filesystem::weakly_canonical(platform::ToLinuxPath(list), error);
    if (error || !IsInsideFolder(FilesFolder(), file))
        return; // a list file outside the installation's Files folder is left alone
    // The error is collected and not raised, so a file that cannot be removed does not stop the
    // deletion of its group.
    std::filesystem::remove(file, error);
}

// Runs before anything is copied, so a refused rename leaves the registry untouched.
void CheckRename(const std::wstring& oldName, const std::wstring& newName) {
    CheckKeyName(oldName);
    CheckNewName(newName, true);
    if (oldName == kDefault)
        throw HRXEx(E_INVALIDARG);
    // A rename onto the same key would copy it onto itself and then delete it.
    if (_wcsicmp(oldName.c_str(), newName.c_str()) == 0)
        throw HRXEx(E_INVALIDARG);
}

// Takes the length from the BSTR, so embedded nulls survive into the string, where CheckKeyName
// can refuse them. A null BSTR becomes an empty string.
std::wstring Text(BSTR text) {
    return text ? std::wstring(text, SysStringLen(text)) : std::wstring();
}

} // namespace

// The folder of the files that belong to settings, resolved.
std::filesystem::path FilesFolder() {
    // An application root that cannot be opened throws, whereas a missing or empty InstallPath
    // gives an empty path, which IsInsideFolder treats as containing nothing.
    Key app;
    OpenKey(kAppRoot, KEY_READ, app);
    wchar_t path[10240] = {};
    DWORD size = sizeof path - sizeof(wchar_t), type = 0;
    LSTATUS status =
        RegQueryValueExW(app.h, L"InstallPath", nullptr, &type, reinterpret_cast<BYTE*>(path), &size);
    if (status != ERROR_SUCCESS || !path[0])
        return {};
    std::wstring folder = path;
    if (folder.back() != L'\\' && folder.back() != L'/')
        folder += L'\\';
    folder += L"Files";
    std::error_code error;
    return std::filesystem::weakly_canonical(platform::ToLinuxPath(folder), error);
}

// Compares component by component, not as text: with the folder /opt/Files, /opt/Files/a.txt is
// inside but /opt/Files2/a.txt is not. Both paths must already be resolved.
bool IsInsideFolder(const std::filesystem::path& folder, const std::filesystem::path& file) {
    if (folder.empty())
        return false;
    auto f = folder.begin(), p = file.begin();
    for (; f != folder.end(); ++f, ++p) {
        if (p == file.end() || *f != *p)
            return false;
    }
    // The file needs at least one component beyond the folder, so the folder itself does not count
    // as inside.
    return p != file.end();
}

void CheckKeyName(const std::wstring& name) {
    if (name.empty() || name == L"." || name == L"..")
        throw HRXEx(E_INVALIDARG);
    for (wchar_t c : name) {
        // The control range includes the null character. Without this, a name with an embedded
        // null would pass here and then be cut short by c_str() in the registry calls, addressing
        // a different key.
        if (c == L'\\' || c == L'/' || c < 0x20 || c == 0x7F)
            throw HRXEx(E_INVALIDARG);
    }
}

// Stricter than CheckKeyName, which is all that existing names have to pass, so an entry whose
// name breaks the newer rules can still be renamed away or deleted.
void CheckNewName(const std::wstring& name, bool profile) {
    CheckKeyName(name);
    // The console refuses these too, but the server cannot rely on its callers: a '$'
    // would break the profile key "PR$name" that the filter pages cut at its last '$'.
    if (name.find_first_of(L"\\/:*?\"<>|") != std::wstring::npos ||
        (profile && name.find(L'$') != std::wstring::npos))
        throw HRXEx(E_INVALIDARG);
}

// Accepts a root itself or a path below it, ignoring case and trailing backslashes. For a root R,
// "R\Profiles\" passes, while "R\..\Other" and "R\\Profiles" are refused.
bool IsInsideProductRoots(const std::wstring& key) {
    std::wstring path = key;
    while (!path.empty() && path.back() == L'\\')
        path.pop_back();
    for (const wchar_t* root : {SettingNames::SuiteRoot, SettingNames::AppRoot}) {
        size_t length = wcslen(root);
        if (path.size() < length || _wcsnicmp(path.c_str(), root, length) != 0)
            continue;
        // The prefix must end at a separator; otherwise "RX\Profiles" would pass as lying below R.
        if (path.size() > length && path[length] != L'\\')
            continue;
        std::vector<std::wstring> pieces;
        SplitString(path, L"\\", pieces);
        bool dots = std::any_of(pieces.begin(), pieces.end(),
                                [](const std::wstring& piece) { return piece == L"." || piece == L".."; });
        if (!dots && path.find(L"\\\\") == std::wstring::npos)
            return true;
    }
    return false;
}

SAFEARRAY* StringsToSafeArray(const std::vector<std::wstring>& strings) {
    if (strings.empty())
        return nullptr;
    SAFEARRAYBOUND bound{ULONG(strings.size()), 0};
    SAFEARRAY* array = SafeArrayCreate(VT_BSTR, 1, &bound);
    if (!array)
        throw HRXEx(E_OUTOFMEMORY);
    for (LONG i = 0; i < LONG(strings.size()); ++i) {
        // SafeArrayPutElement stores its own copy of the string, so the local one is freed whether
        // or not the call succeeded. A failed allocation takes the same cleanup path, which
        // destroys the partly filled array.
        BSTR text = SysAllocStringLen(strings[i].data(), UINT(strings[i].size()));
        HRESULT hr = text ? SafeArrayPutElement(array, &i, text) : E_OUTOFMEMORY;
        SysFreeString(text);
        if (FAILED(hr)) {
            SafeArrayDestroy(array);
            throw HRXEx(hr);
        }
    }
    return array;
}

void LogError(const char* where, HRESULT hr) {
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    // The code is written as a signed decimal, so E_ACCESSDENIED (0x80070005) appears as
    // -2147024891.
    if (logger.IsEnabled(3))
        logger.Write(__FILE__, __LINE__, MakeLogMessage() << "Error in " << where << ": " << int(hr),
                     nullptr);
}

SAFEARRAY* GetSubkeyList(const std::wstring& key, const std::wstring& word) {
    // Also protects the back() call below, which is undefined for an empty string.
    if (key.empty())
        throw HRXEx(E_INVALIDARG);
    std::wstring path = key;
    if (path.back() != L'\\')
        path += L'\\';
    // An empty word lists the subkeys of key itself, which is how GetExchStoresList uses this
    // function.
    path += word;
    Key opened;
    // Listing needs no write access.
    OpenKey(path, KEY_READ, opened);
    return StringsToSafeArray(EnumSubkeys(opened.h, 10240));
}

// The console lists keys of the product roots only.
SAFEARRAY* ProductSubkeyList(BSTR key, const wchar_t* word) {
    std::wstring path = Text(key);
    // An empty path skips the root check so that GetSubkeyList rejects it with E_INVALIDARG
    // instead of E_ACCESSDENIED.
    if (!path.empty() && !IsInsideProductRoots(path))
        throw HRXEx(E_ACCESSDENIED);
    return GetSubkeyList(path, word);
}

// The caller owns the returned array and must destroy it; null means there are no subkeys.
void GetProfilesList(BSTR root, SAFEARRAY** result) {
    *result = ProductSubkeyList(root, L"Profiles");
}
void GetGroupsList(BSTR root, SAFEARRAY** result) {
    *result = ProductSubkeyList(root, L"Groups");
}
void GetRulesList(BSTR source, SAFEARRAY** result) {
    *result = ProductSubkeyList(source, L"Rules");
}
void GetRule(BSTR source, SAFEARRAY** result) {
    *result = ProductSubkeyList(source, L"Rules");
}

void DeleteRule(BSTR source) {
    std::wstring key = Text(source);
    // A null source becomes an empty string, which lies in neither root and so fails with
    // E_ACCESSDENIED.
    if (!IsInsideProductRoots(key))
        throw HRXEx(E_ACCESSDENIED);
    SettingsHelpers::DeleteSettings(key, Settings());
}

void CreateNewProfile(BSTR name) {
    std::wstring profile = Text(name);
    CheckNewName(profile, true);
    if (profile == kDefault)
        throw HRXEx(E_INVALIDARG); // Default is the template itself
    CopyKey(kProfilesPrefix + kDefault, kProfilesPrefix + profile);
    ReloadSettings();
    // Priority 0 sorts the new profile ahead of the others before renumbering. With A=1 and B=2,
    // adding N gives N=0, A=1, B=2, which RenumberProfilePriorities turns into N=1, A=2, B=3.
    SetProfilePriority(profile, 0);
    RenumberProfilePriorities();
    UpdateUseMultiplyProfiles();
}

void RenameProfile(BSTR oldName, BSTR newName) {
    std::wstring from = Text(oldName), to = Text(newName);
    CheckRename(from, to);
    CopyKey(kProfilesPrefix + from, kProfilesPrefix + to);
    ReloadSettings();
    // Has to come before DeleteProfile, which moves any group still naming the old profile to
    // Default. The copy carries the old Priority value, so the renamed profile keeps its place
    // when DeleteProfile renumbers.
    ReplaceGroupsProfile(from, to);
    DeleteProfile(oldName);
}

void DeleteProfile(BSTR name) {
    std::wstring profile = Text(name);
    CheckKeyName(profile);
    if (profile == kDefault)
        throw HRXEx(E_INVALIDARG); // the settings component needs it
    Key profiles;
    OpenKey(kProfilesPrefix, KEY_READ | KEY_WRITE, profiles);
    RegDeleteTreeW(profiles.h, profile.c_str()); // a missing profile is no failure
    RegDeleteKeyW(profiles.h, profile.c_str());
    ReloadSettings();
    // Groups must not keep the name of a profile that is gone, so they fall back to Default, which
    // this function refuses to delete.
    ReplaceGroupsProfile(profile, kDefault);
    RenumberProfilePriorities();
    UpdateUseMultiplyProfiles();
}

// Rewrites the Profile value of each group that names oldName. Only values change while the groups
// are enumerated, so the indexes stay valid.
void ReplaceGroupsProfile(const std::wstring& oldName, const std::wstring& newName) {
    Key groups;
    OpenKey(kGroupsPrefix, KEY_READ | KEY_WRITE, groups);
    std::vector<wchar_t> buffer(1024);
    for (DWORD index = 0;; ++index) {
        DWORD length = 1024;
        if (RegEnumKeyExW(groups.h, index, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        std::wstring name(buffer.data(), length);
        if (name.empty())
            continue;
        Key group;
        OpenKey(kGroupsPrefix + name, KEY_READ | KEY_WRITE, group);
        wchar_t profile[1024] = {};
        DWORD size = sizeof profile - sizeof(wchar_t), type = 0;
        if (RegQueryValueExW(group.h, L"Profile", nullptr, &type, reinterpret_cast<BYTE*>(profile), &size) !=
                ERROR_SUCCESS ||
            (type != REG_SZ && type != REG_EXPAND_SZ))
            profile[0] = 0;
        if (oldName != profile)
            continue;
        LSTATUS status =
            RegSetValueExW(group.h, L"Profile", 0, REG_SZ, reinterpret_cast<const BYTE*>(newName.c_str()),
                           DWORD((newName.size() + 1) * sizeof(wchar_t)));
        if (status != ERROR_SUCCESS)
            throw HRXEx(HRESULT_FROM_WIN32(status));
    }
}

// Closes gaps and duplicates so that priorities run 1, 2, 3 in their existing order. Stored values
// 2, 2 and 7 become 1, 2 and 3; which of the two equal ones comes first is unspecified, as
// std::sort is not stable.
void RenumberProfilePriorities() {
    SAFEARRAY* list = GetSubkeyList(kAppRoot, L"Profiles");
    std::vector<std::wstring> names;
    if (list) {
        LONG upper = -1;
        // An empty array would leave the upper bound at -1, so the loop would not run.
        SafeArrayGetUBound(list, 1, &upper);
        for (LONG i = 0; i <= upper; ++i) {
            BSTR name = nullptr;
            if (SUCCEEDED(SafeArrayGetElement(list, &i, &name)))
                names.push_back(Text(name));
            // SafeArrayGetElement hands out a copy of the string, which has to be freed here.
            SysFreeString(name);
        }
        SafeArrayDestroy(list);
    }
    CComPtr<IConfStore> store = Settings();
    std::vector<std::pair<std::wstring, ULONG>> pairs;
    for (const std::wstring& name : names) {
        // Default takes no part in the ordering; SetProfilePriority ignores it as well.
        if (name == kDefault)
            continue;
        CComVariant value = ReadPriority(store, name);
        CComVariant number;
        // A priority that is missing or does not convert to an unsigned number counts as 0 and
        // sorts to the front.
        ULONG priority = 0;
        if (SUCCEEDED(number.ChangeType(VT_UI4, &value)))
            priority = number.ulVal;
        pairs.emplace_back(name, priority);
    }
    // With Default alone there is nothing to number, and pairs[0] below would not exist.
    if (pairs.empty())
        return;
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    pairs[0].second = 1;
    SetProfilePriority(pairs[0].first, 1);
    for (size_t i = 1; i < pairs.size(); ++i) {
        // Compares with the already corrected predecessor, and writes only the numbers that
        // change.
        if (pairs[i].second != pairs[i - 1].second + 1) {
            pairs[i].second = pairs[i - 1].second + 1;
            SetProfilePriority(pairs[i].first, pairs[i].second);
        }
    }
}

void SetProfilePriority(const std::wstring& name, ULONG priority) {
    if (name == kDefault)
        return;
    CComPtr<IConfStore> store = Settings();
    CComVariant value = ReadPriority(store, name);
    // A profile without a stored priority stays without one; this function changes the value but
    // does not add it.
    if (value.vt == VT_EMPTY)
        return;
    // The new number keeps the type of the stored value.
    VARTYPE type = value.vt;
    CComVariant number(priority);
    // If the stored type cannot hold the number, it is written as a LONG instead.
    if (FAILED(number.ChangeType(type)))
        number = LONG(priority);
    SettingsHelpers::SetSetting(ProfileKey(name), SettingNames::Priority, number, store);
}

void UpdateUseMultiplyProfiles() {
    Key profiles;
    OpenKey(kAppRoot + L"\\Profiles", KEY_READ, profiles);
    // Default is counted too, so Default alone gives 0 and one further profile gives 1. The count
    // comes from the registry, so this must run after the profile key was created or deleted.
    size_t count = EnumSubkeys(profiles.h, 10240).size();
    SettingsHelpers::SetSetting(kAppRoot, SettingNames::SettingsUseMultiplyProfiles,
                                CComVariant(LONG(count < 2 ? 0 : 1)), Settings());
}

void CreateNewGroup(BSTR name) {
    std::wstring group = Text(name);
    CheckNewName(group, false);
    // The template lies beside the Groups key, not below it, so it does not show up in the groups
    // list.
    CopyKey(kGroupTemplate, kGroupsPrefix + group);
    ReloadSettings();
}

void RenameGroup(BSTR oldName, BSTR newName) {
    std::wstring from = Text(oldName), to = Text(newName);
    CheckKeyName(from);
    CheckNewName(to, false);
    if (_wcsicmp(from.c_str(), to.c_str()) == 0)
        throw HRXEx(E_INVALIDARG);
    CopyKey(kGroupsPrefix + from, kGroupsPrefix + to);
    ReloadSettings();
    // The copied group refers to the same list file through its List value, so deleting the file
    // with the old key would leave the new group without it.
    DeleteGroup(oldName, false);
}

void DeleteGroup(BSTR name, bool deleteListFile) {
    std::wstring group = Text(name);
    CheckKeyName(group);
    // Goes first because the next call deletes the key that holds the file's path. If it throws,
    // the group stays in place.
    DeleteGroupListFile(kGroupsPrefix + group, deleteListFile);
    SettingsHelpers::DeleteSettings(kGroupsPrefix + group, Settings());
}

} // namespace AdminOps
