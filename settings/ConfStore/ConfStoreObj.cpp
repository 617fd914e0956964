/*
 * Serves settings to COM clients and works out which profile applies to an e-mail address. Reads
 * go to the mirror object, while writes go to the registry, directly or through m_storage, and are
 * followed by a request to the mirror to reload. Resolved profiles are kept in m_resolved, which
 * callers and a refresh thread share under m_csResolved; the lock is not held while groups are
 * evaluated. FinalConstruct creates the mirror and the stop event before the thread that uses
 * them, and FinalRelease must end that thread before the destructor frees them.
 */
#include "settings/ConfStore/ConfStoreObj.h"

#include "Common/Settings/SettingNames.h"
#include "Common/Settings/SettingsLog.h"
#include "platform/base/LastError.h"
#include "platform/base/Memory.h"
#include "platform/base/Text.h"
#include "platform/crypt/Crypt.h"
#include "platform/kernel/Sync.h"
#include "platform/kernel/Thread.h"
#include "platform/profile/Profile.h"
#include "platform/registry/Registry.h"
#include "settings/ConfStore/ADGroups.h"

#include <cstring>
#include <vector>

namespace {

// The refresh thread's timing when the suite root's Settings key does not give it;
// the wait never goes below its minimum, so the thread cannot spin.
const DWORD kDefaultWaitBeforeResolveAll = 60000;
// In milliseconds, like the other times here. A round pauses once before the first address and
// once after each, so ten addresses spend at least 1.1 seconds in pauses.
const DWORD kDefaultPauseBetweenTwo = 100;
const DWORD kMinimumWaitBeforeResolveAll = 100;

// A NULL BSTR is an empty text; texts end at their first NUL.
std::wstring Text(BSTR text) {
    return text ? std::wstring(text) : std::wstring();
}
// The view does not own the characters, so it may be used only while the BSTR is alive.
std::wstring_view TextView(BSTR text) {
    return text ? std::wstring_view(text) : std::wstring_view();
}

// Returns the code it was given, so that logging and returning fit in one statement.
HRESULT Failed(const char* method, HRESULT hr) {
    SETTINGS_LOG_ERROR(method, hr);
    return hr;
}

// Success codes other than S_OK pass through unchanged and unlogged.
HRESULT Report(const char* method, HRESULT hr) {
    return FAILED(hr) ? Failed(method, hr) : hr;
}

// Leaves the target untouched when the value is absent or is not four bytes long, so the caller
// keeps its default or the last value read.
bool ReadDword(HKEY key, const wchar_t* name, DWORD* value) {
    DWORD type = 0, size = 4, data = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) != ERROR_SUCCESS ||
        size != 4)
        return false;
    *value = data;
    return true;
}

// The returned blob points into the caller's string, which must stay alive and unchanged until the
// crypt call is done.
DATA_BLOB EntropyBlob(std::string& bytes) {
    // The entropy text's UTF-16 code units and its terminating NUL.
    bytes = platform::ToUtf16LE(SettingNames::ProtectedEntropy) + std::string(2, '\0');
    DATA_BLOB b{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())};
    return b;
}

bool AccessAllowed(BSTR confirm) {
    // Text stops at the first NUL, so the length comparison is what refuses a confirmation that
    // carries more characters after one.
    if (Text(confirm) == SettingNames::ProtectedAccessCode && SysStringLen(confirm) == wcslen(confirm))
        return true;
    SETTINGS_LOG(3, "WARNING: Unauthorized Access!");
    return false;
}

} // namespace

// Only steps that cannot report an error happen here; the rest is left to FinalConstruct, which
// can return one.
CConfStoreObj::CConfStoreObj() : m_pMirror(nullptr), m_hThread(nullptr), m_hStopEvent(nullptr) {
    InitializeCriticalSection(&m_csResolved);
}

// The thread must have ended by now, since it uses the critical section, the event and the mirror.
// The null checks cover an object whose FinalConstruct stopped half way.
CConfStoreObj::~CConfStoreObj() {
    DeleteCriticalSection(&m_csResolved);
    if (m_hStopEvent)
        CloseHandle(m_hStopEvent);
    if (m_hThread)
        CloseHandle(m_hThread);
    m_resolved.clear();
    if (m_pMirror)
        m_pMirror->Release();
}

HRESULT CConfStoreObj::FinalConstruct() {
    settings_log::InitModule();
    HRESULT hr = CoCreateInstance(CLSID_ConfMirrorObj, nullptr, CLSCTX_INPROC_SERVER, IID_IConfMirror,
                                  reinterpret_cast<void**>(&m_pMirror));
    if (FAILED(hr))
        return Failed("CConfStoreObj::FinalConstruct", hr);
    // The refresh thread never runs without its stop event.
    m_hStopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!m_hStopEvent)
        return Failed("CConfStoreObj::FinalConstruct", HRESULT_FROM_WIN32(GetLastError()));
    // The thread gets a plain pointer and holds no reference on the object, which is why
    // FinalRelease has to wait for it. Starting it last means that no later step can fail while it
    // runs.
    uintptr_t thread = _beginthreadex(nullptr, 0, &CConfStoreObj::ResolveProfilesThread, this, 0, nullptr);
    if (!thread)
        return Failed("CConfStoreObj::FinalConstruct", HRESULT_FROM_WIN32(GetLastError()));
    m_hThread = reinterpret_cast<HANDLE>(thread);
    return S_OK;
}

// The thread looks at the event only between evaluations, so this wait can last as long as one
// UpdateGroups call. Without a thread there is nothing to stop.
void CConfStoreObj::FinalRelease() {
    if (m_hThread) {
        SetEvent(m_hStopEvent);
        WaitForSingleObject(m_hThread, INFINITE);
    }
}

// Shared by GetSetting and GetProtectedText, which therefore see what the mirror holds and not the
// registry itself.
HRESULT CConfStoreObj::GetValueFromCache(const std::wstring& path, VARIANT* value) {
    CComBSTR key(path);
    HRESULT hr = m_pMirror->GetValue(key, value);
    return Report("CConfStoreObj::GetValueFromCache", hr);
}

void CConfStoreObj::ClearResolvedProfiles() {
    EnterCriticalSection(&m_csResolved);
    m_resolved.clear();
    LeaveCriticalSection(&m_csResolved);
}

HRESULT CConfStoreObj::GetSetting(BSTR bstrProfileName, BSTR bstrSettingName, VARIANT* pvrnValue) {
    SETTINGS_TRACE("CConfStoreObj::GetSetting");
    if (!pvrnValue)
        return Failed("CConfStoreObj::GetSetting", E_POINTER);
    std::wstring path =
        CSettingsStorageImpl::BuildSettingPath(TextView(bstrProfileName), TextView(bstrSettingName));
    return Report("CConfStoreObj::GetSetting", GetValueFromCache(path, pvrnValue));
}

HRESULT CConfStoreObj::SetSetting(BSTR bstrProfileName, BSTR bstrSettingName, VARIANT* pvrnValue) {
    SETTINGS_TRACE("CConfStoreObj::SetSetting");
    if (!pvrnValue)
        return Failed("CConfStoreObj::SetSetting", E_POINTER);
    CComVariant value;
    // Follows a by-reference variant, as script clients pass them, to the value itself and copies
    // it, so the storage gets a plain value.
    HRESULT hr = VariantCopyInd(&value, pvrnValue);
    if (SUCCEEDED(hr))
        hr = m_storage.SetProfileSetting(Text(bstrProfileName), Text(bstrSettingName), value);
    // The value is already stored at this point; a failure here is returned to the caller but does
    // not undo the write.
    if (SUCCEEDED(hr))
        hr = m_pMirror->ReloadCacheAsync();
    if (FAILED(hr))
        return Failed("CConfStoreObj::SetSetting", hr);
    // The setting may have been a group or a priority, so every remembered profile could be out of
    // date.
    ClearResolvedProfiles();
    return S_OK;
}

HRESULT CConfStoreObj::EnumValues(BSTR bstrProfileName, BSTR bstrBaseKeyName, SAFEARRAY** psaValues) {
    SETTINGS_TRACE("CConfStoreObj::EnumValues");
    if (!psaValues)
        return Failed("CConfStoreObj::EnumValues", E_POINTER);
    CComBSTR path(
        CSettingsStorageImpl::BuildSettingPath(TextView(bstrProfileName), TextView(bstrBaseKeyName)));
    // A failure is logged twice, first under the name of the inner step and then under that of the
    // method.
    HRESULT hr = Report("CConfStoreObj::EnumValuesFromCache", m_pMirror->EnumValues(path, psaValues));
    return Report("CConfStoreObj::EnumValues", hr);
}

HRESULT CConfStoreObj::LoadSettings(BSTR bstrProfileName, BSTR bstrBaseKeyName, SAFEARRAY** psaValues) {
    SETTINGS_TRACE("CConfStoreObj::LoadSettings");
    if (!psaValues)
        return Failed("CConfStoreObj::LoadSettings", E_POINTER);
    CComBSTR path(
        CSettingsStorageImpl::BuildSettingPath(TextView(bstrProfileName), TextView(bstrBaseKeyName)));
    // Returns the nested name and value arrays that UpdateGroups takes apart for the groups.
    HRESULT hr = Report("CConfStoreObj::LoadSettingsFromCache", m_pMirror->LoadSettings(path, psaValues));
    return Report("CConfStoreObj::LoadSettings", hr);
}

HRESULT CConfStoreObj::DeleteSettings(BSTR bstrBaseKey) {
    SETTINGS_TRACE("CConfStoreObj::DeleteSettings");
    // The key comes as one text and is not joined from a profile and a setting name. The mirror is
    // asked to reload only after the delete succeeded.
    HRESULT hr = m_storage.DeleteSettings(Text(bstrBaseKey));
    if (SUCCEEDED(hr))
        hr = m_pMirror->ReloadCacheAsync();
    return Report("CConfStoreObj::DeleteSettings", hr);
}

HRESULT CConfStoreObj::ReloadInternalCache() {
    SETTINGS_TRACE("CConfStoreObj::ReloadInternalCache");
    return Report("CConfStoreObj::ReloadInternalCache", m_pMirror->ReloadCache());
}

// Answers from m_resolved when the pair of application and address is known, otherwise evaluates
// the groups. A failed evaluation is answered with the default profile and priority 0, but
// UpdateGroups does not store it, so the next call tries again.
HRESULT CConfStoreObj::ResolveEmailToProfile(BSTR bstrAppName, BSTR bstrEmail, BSTR* pbstrProfile,
                                             ULONG* pdwPriority) {
    SETTINGS_TRACE("CConfStoreObj::ResolveEmailToProfile");
    if (!pbstrProfile || !pdwPriority)
        return Failed("CConfStoreObj::ResolveEmailToProfile", E_POINTER);
    std::wstring app = Text(bstrAppName), email = Text(bstrEmail);
    EnterCriticalSection(&m_csResolved);
    // The key has to be built exactly as in UpdateGroups, which adds the entries.
    auto it = m_resolved.find(app + email);
    if (it != m_resolved.end()) {
        SETTINGS_LOG(3, "Found resolved profile, use it. AppName:" << app << " Email: " << email
                                                                   << " Profile: " << Text(it->second.profile)
                                                                   << " Priority: " << it->second.priority);
        *pbstrProfile = it->second.profile.Copy();
        *pdwPriority = it->second.priority;
        // Both results are copied before the lock is released, because the refresh thread may
        // replace the entry right after.
        LeaveCriticalSection(&m_csResolved);
        return S_OK;
    }
    // The evaluation may query the directory and read list files; holding the lock meanwhile would
    // stall every other caller.
    LeaveCriticalSection(&m_csResolved);
    std::wstring profile;
    ULONG priority = 0;
    if (FAILED(UpdateGroups(app, email, &profile, &priority))) {
        // A failed evaluation still gives the caller a usable answer.
        profile = SettingNames::DefaultProfile;
        priority = 0;
    }
    *pbstrProfile = SysAllocStringLen(profile.data(), static_cast<UINT>(profile.size()));
    *pdwPriority = priority;
    return *pbstrProfile ? S_OK : Failed("CConfStoreObj::ResolveEmailToProfile", E_OUTOFMEMORY);
}

// Loads the groups of an application, lets the resolver name the matching profiles and picks the
// one with the highest priority. The result is stored in m_resolved only when the evaluation
// succeeds. Exceptions from the checkers end here and become HRESULTs, since the callers are a COM
// method and a thread.
HRESULT CConfStoreObj::UpdateGroups(const std::wstring& appName, const std::wstring& email,
                                    std::wstring* profile, ULONG* priority) {
    try {
        SETTINGS_LOG(1, "Loading groups");
        SAFEARRAY* groupsArray = nullptr;
        CComBSTR groupsPath(CSettingsStorageImpl::BuildSettingPath(appName, SettingNames::Groups));
        HRESULT hr = m_pMirror->LoadSettings(groupsPath, &groupsArray);
        SETTINGS_LOG(1, "Result: " << static_cast<int>(hr));
        GroupsManagement::GroupsMap groups;
        // If the groups cannot be loaded, the evaluation goes on with an empty group map instead
        // of failing.
        if (SUCCEEDED(hr) && groupsArray) {
            // The variant takes ownership of the array, so it is freed on the normal path and when
            // one of the checks below throws.
            CComVariant holder;
            holder.vt = VT_ARRAY | VT_VARIANT;
            holder.parray = groupsArray;
            LONG lo = 0, hi = -1;
            SafeArrayGetLBound(groupsArray, 1, &lo);
            SafeArrayGetUBound(groupsArray, 1, &hi);
            for (LONG i = lo; i <= hi; ++i) {
                CComVariant pair;
                // Expected shape: an array of pairs of group name and values, where values is
                // again an array of pairs of value name and value. Anything else ends the
                // evaluation with E_INVALIDARG. The element is a copy that the variant frees.
                if (FAILED(SafeArrayGetElement(groupsArray, &i, &pair)) || pair.vt != (VT_ARRAY | VT_VARIANT))
                    throw DirectoryError{E_INVALIDARG};
                CComVariant name, values;
                // Index 0 of a pair is the name and index 1 the content. A read that fails leaves
                // the variant empty, which the type check below catches.
                LONG k = 0;
                SafeArrayGetElement(pair.parray, &k, &name);
                k = 1;
                SafeArrayGetElement(pair.parray, &k, &values);
                if (name.vt != VT_BSTR || values.vt != (VT_ARRAY | VT_VARIANT))
                    throw DirectoryError{E_INVALIDARG};
                GroupsManagement::GroupValues groupValues;
                LONG vlo = 0, vhi = -1;
                SafeArrayGetLBound(values.parray, 1, &vlo);
                SafeArrayGetUBound(values.parray, 1, &vhi);
                for (LONG j = vlo; j <= vhi; ++j) {
                    CComVariant entry, valueName, value;
                    if (FAILED(SafeArrayGetElement(values.parray, &j, &entry)) ||
                        entry.vt != (VT_ARRAY | VT_VARIANT))
                        throw DirectoryError{E_INVALIDARG};
                    LONG m = 0;
                    SafeArrayGetElement(entry.parray, &m, &valueName);
                    m = 1;
                    SafeArrayGetElement(entry.parray, &m, &value);
                    if (valueName.vt != VT_BSTR)
                        throw DirectoryError{E_INVALIDARG};
                    groupValues.emplace(Text(valueName.bstrVal), value);
                }
                groups.emplace(Text(name.bstrVal), std::move(groupValues));
            }
        }
        // Built anew for each evaluation, so the resolver works on the groups just loaded.
        CGroupsResolverWrapper wrapper;
        wrapper.Initialize(groups);
        std::wstring list = wrapper.GetGroupProfileByEmail(email);

        std::map<ULONG, std::wstring> byPriority;
        size_t start = 0;
        // Splits the list at semicolons. For "A;B" the parts start at 0 and 2, and start then
        // becomes 4, past the size of 3. The "<=" lets an empty list make one pass, whose empty
        // name is skipped.
        while (start <= list.size()) {
            size_t end = list.find(L';', start);
            if (end == std::wstring::npos)
                end = list.size();
            std::wstring name = list.substr(start, end - start);
            start = end + 1;
            // The default profile does not compete; it is the answer when no other name remains.
            if (name.empty() || name == SettingNames::DefaultProfile)
                continue;
            // The priority is read from the profile's own settings, whose name joins application
            // and profile with '$', as in App$Sales. A priority stored as the text "7" is
            // converted to the number 7.
            CComVariant value;
            ULONG p = 0;
            // A profile without a readable priority takes part with priority 0.
            if (SUCCEEDED(m_pMirror->GetValue(CComBSTR(CSettingsStorageImpl::BuildSettingPath(
                                                  appName + L"$" + name, SettingNames::Priority)),
                                              &value)) &&
                SUCCEEDED(VariantChangeType(&value, &value, 0, VT_UI4)))
                p = value.ulVal;
            // On equal priorities emplace keeps the first name, so the order of the resolver's
            // list decides: with A and B both at 5, A wins. The map sorts upwards, hence the last
            // entry is taken below.
            byPriority.emplace(p, name);
        }
        if (byPriority.empty()) {
            *profile = SettingNames::DefaultProfile;
            *priority = 0;
        } else {
            *profile = byPriority.rbegin()->second;
            *priority = byPriority.rbegin()->first;
        }
        // The address is kept in the record because the refresh loop needs it alone, and it cannot
        // be cut out of the joined key.
        ResolvedProfile record{*priority, CComBSTR(*profile), CComBSTR(email)};
        EnterCriticalSection(&m_csResolved);
        m_resolved[appName + email] = std::move(record);
        LeaveCriticalSection(&m_csResolved);
        return S_OK;
    } catch (const DirectoryError& e) {
        return Failed("CConfStoreObj::UpdateGroups", e.hr);
    } catch (const GroupsManagement::ListFileError& e) {
        return Failed("CConfStoreObj::UpdateGroups", e.hr);
    } catch (...) {
        return Failed("CConfStoreObj::UpdateGroups", E_FAIL);
    }
}

// An exception that left a thread function would end the whole process. Caught here, it ends only
// the refreshing.
unsigned __stdcall CConfStoreObj::ResolveProfilesThread(void* self) {
    try {
        static_cast<CConfStoreObj*>(self)->RefreshLoop();
        return 0;
    } catch (...) {
        return 1;
    }
}

// Evaluates the remembered addresses again at intervals until the stop event is set. Each wait
// doubles as the check for that event.
void CConfStoreObj::RefreshLoop() {
    std::wstring keyPath = std::wstring(SettingNames::SuiteRoot) + L"\\" + SettingNames::SettingsKey;
    HKEY key = nullptr;
    DWORD wait = kDefaultWaitBeforeResolveAll, pause = kDefaultPauseBetweenTwo;
    for (;;) {
        // The key may appear after the component started.
        if (!key && RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
            key = nullptr;
        // Read in every round, so changed timings take effect without a restart. A value that
        // cannot be read keeps its previous setting.
        if (key) {
            ReadDword(key, SettingNames::WaitBeforeResolveAllProfiles, &wait);
            ReadDword(key, SettingNames::PauseBetweenResolvingTwoProfiles, &pause);
        }
        // A configured 0 or 20 becomes 100 milliseconds, while 5000 stays as it is.
        DWORD period = wait < kMinimumWaitBeforeResolveAll ? kMinimumWaitBeforeResolveAll : wait;
        if (WaitForSingleObject(m_hStopEvent, period) == WAIT_OBJECT_0)
            break;
        std::vector<std::wstring> addresses;
        // Only the addresses are copied under the lock. UpdateGroups changes the map, so walking
        // the map itself during the evaluations would not be possible.
        EnterCriticalSection(&m_csResolved);
        for (const auto& entry : m_resolved)
            addresses.push_back(Text(entry.second.address));
        LeaveCriticalSection(&m_csResolved);
        if (addresses.empty())
            continue;
        SETTINGS_LOG(3, "Start update profiles cache...");
        SETTINGS_LOG(3, "Cache size: " << static_cast<unsigned>(addresses.size()));
        // The event resets itself once a wait has seen it, so the result must be remembered in
        // stopping; a second wait would not see the signal again and FinalRelease would block.
        bool stopping = WaitForSingleObject(m_hStopEvent, pause) == WAIT_OBJECT_0;
        for (size_t i = 0; !stopping && i < addresses.size(); ++i) {
            std::wstring profile;
            ULONG priority = 0;
            UpdateGroups(SettingNames::AppRoot, addresses[i], &profile, &priority);
            stopping = WaitForSingleObject(m_hStopEvent, pause) == WAIT_OBJECT_0;
        }
        SETTINGS_LOG(3, "Finish update profiles cache...");
        if (stopping)
            break;
    }
    if (key)
        RegCloseKey(key);
}

// Encrypts the text and stores it as a binary value below the machine root, then asks the mirror
// to reload. The confirmation is checked before anything else is done.
HRESULT CConfStoreObj::PutProtectedText(BSTR bstrProfileName, BSTR bstrSettingName, BSTR bstrConfirmData,
                                        BSTR bstrTEXT) {
    SETTINGS_TRACE("CConfStoreObj::PutProtectedText");
    if (!AccessAllowed(bstrConfirmData))
        return Failed("CConfStoreObj::PutProtectedText", E_ACCESSDENIED);
    // The terminating NUL is encrypted along with the text: "ab" becomes six bytes, 61 00 62 00 00
    // 00. GetProtectedText cuts the text there.
    std::string plain = platform::ToUtf16LE(Text(bstrTEXT)) + std::string(2, '\0');
    DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(plain.data())};
    std::string entropyBytes;
    DATA_BLOB entropy = EntropyBlob(entropyBytes);
    // The machine flag ties the blob to this computer and not to a user account, so the component
    // can read it back under another account. The same entropy must be given again.
    DATA_BLOB out{};
    BOOL ok = CryptProtectData(&in, SettingNames::ProtectedDescription, &entropy, nullptr, nullptr,
                               CRYPTPROTECT_LOCAL_MACHINE, &out);
    // The plain bytes are wiped before the result is checked, so the failure path clears them too.
    std::fill(plain.begin(), plain.end(), '\0');
    if (!ok)
        return Failed("CConfStoreObj::PutProtectedText", HRESULT_FROM_WIN32(GetLastError()));
    // With the copy made and the buffer freed at once, the returns below have nothing to release.
    std::vector<BYTE> blob(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);

    std::wstring keyPath, valueName;
    CSettingsStorageImpl::GetValueLocation(Text(bstrProfileName), Text(bstrSettingName), &keyPath,
                                           &valueName);
    // Must come before RegCreateKeyExW, which would otherwise create the missing key outside the
    // permitted roots.
    if (!CSettingsStorageImpl::IsWritablePath(keyPath)) {
        SETTINGS_LOG(3, "Write refused outside the settings roots: " << keyPath);
        return Failed("CConfStoreObj::PutProtectedText", E_ACCESSDENIED);
    }
    // Removes any closing backslashes, so that the key path ends in a key name.
    while (!keyPath.empty() && keyPath.back() == L'\\')
        keyPath.pop_back();
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_WRITE, nullptr, &key, nullptr);
    if (rc == ERROR_SUCCESS) {
        // The value is stored only if the key could be opened, and rc carries the first error of
        // the two calls.
        rc = RegSetValueExW(key, valueName.c_str(), 0, REG_BINARY, blob.data(),
                            static_cast<DWORD>(blob.size()));
        RegCloseKey(key);
    }
    if (rc != ERROR_SUCCESS)
        return Failed("CConfStoreObj::PutProtectedText", HRESULT_FROM_WIN32(rc));
    return Report("CConfStoreObj::PutProtectedText", m_pMirror->ReloadCacheAsync());
}

// Reverses PutProtectedText: takes the blob from the mirror, decrypts it and returns the text up
// to its NUL. The output pointer is written only on success.
HRESULT CConfStoreObj::GetProtectedText(BSTR bstrProfileName, BSTR bstrSettingName, BSTR bstrConfirmData,
                                        BSTR* pbstrTEXT) {
    SETTINGS_TRACE("CConfStoreObj::GetProtectedText");
    if (!AccessAllowed(bstrConfirmData))
        return Failed("CConfStoreObj::GetProtectedText", E_ACCESSDENIED);
    if (!pbstrTEXT)
        return Failed("CConfStoreObj::GetProtectedText", E_POINTER);
    CComVariant stored;
    HRESULT hr = GetValueFromCache(
        CSettingsStorageImpl::BuildSettingPath(TextView(bstrProfileName), TextView(bstrSettingName)),
        &stored);
    if (FAILED(hr))
        return Failed("CConfStoreObj::GetProtectedText", hr);
    // The blob arrives as a BSTR used as a byte container, so its size is the byte length; a
    // character count would be wrong for it.
    if (stored.vt != VT_BSTR || !stored.bstrVal || SysStringByteLen(stored.bstrVal) == 0)
        return Failed("CConfStoreObj::GetProtectedText", E_FAIL);
    DATA_BLOB in{SysStringByteLen(stored.bstrVal), reinterpret_cast<BYTE*>(stored.bstrVal)};
    std::string entropyBytes;
    DATA_BLOB entropy = EntropyBlob(entropyBytes);
    DATA_BLOB out{};
    LPWSTR description = nullptr;
    if (!CryptUnprotectData(&in, &description, &entropy, nullptr, nullptr, 0, &out))
        return Failed("CConfStoreObj::GetProtectedText", HRESULT_FROM_WIN32(GetLastError()));
    // The description comes out of the blob itself and must be the one PutProtectedText put in, so
    // a blob protected for another purpose is refused.
    bool described = description && wcscmp(description, SettingNames::ProtectedDescription) == 0;
    // An odd last byte is dropped, since UTF-16 needs pairs: 7 bytes are read as 6.
    std::wstring text = platform::FromUtf16LE(
        std::string(reinterpret_cast<const char*>(out.pbData), out.cbData - out.cbData % 2));
    // The decrypted bytes are cleared before the memory is given back, and both buffers are freed
    // before the description is judged, so the refusal below leaks nothing.
    memset(out.pbData, 0, out.cbData);
    LocalFree(out.pbData);
    LocalFree(description);
    if (!described)
        return Failed("CConfStoreObj::GetProtectedText", E_FAIL);
    size_t nul = text.find(L'\0');
    if (nul != std::wstring::npos)
        text.resize(nul);
    BSTR result = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    // Wiped before the allocation is checked, so this copy is cleared on both paths.
    std::fill(text.begin(), text.end(), L'\0');
    if (!result)
        return Failed("CConfStoreObj::GetProtectedText", E_OUTOFMEMORY);
    *pbstrTEXT = result;
    return S_OK;
}

// Looks up a localised text in a profile file beside this module, in the section named by the
// application's locale setting.
HRESULT CConfStoreObj::GetString(BSTR bstrAppName, BSTR bstrName, BSTR* pbstrValue) {
    SETTINGS_TRACE("CConfStoreObj::GetString");
    if (!pbstrValue)
        return Failed("CConfStoreObj::GetString", E_POINTER);
    // An address inside this module finds the path of the component's own file, not that of the
    // process that loaded it.
    std::wstring file =
        platform::com::ModulePathOf(reinterpret_cast<const void*>(&CConfStoreObj::GetPathAnchor));
    size_t cut = file.find_last_of(L"/\\");
    if (file.empty() || cut == std::wstring::npos)
        return Failed("CConfStoreObj::GetString", E_FAIL);
    file = file.substr(0, cut + 1) + L"KRXExch.loc";
    CComVariant section;
    // Read through m_storage and not from the mirror, unlike GetSetting.
    HRESULT hr = m_storage.GetProfileSetting(Text(bstrAppName), SettingNames::LocaleName, &section);
    if (SUCCEEDED(hr))
        hr = VariantChangeType(&section, &section, 0, VT_BSTR);
    if (FAILED(hr))
        return Failed("CConfStoreObj::GetString", hr);
    std::wstring sectionName = Text(section.bstrVal);
    // In characters, including the terminating NUL, so a longer text is cut at 99999.
    const DWORD size = 100000;
    std::vector<wchar_t> buffer(size);
    // A count of 0 also stands for an empty or absent entry, so only the last error can tell a
    // failure from it. It is cleared first, or an old error would be taken for one of this call.
    SetLastError(0);
    DWORD copied = GetPrivateProfileStringW(sectionName.c_str(), Text(bstrName).c_str(), L"", buffer.data(),
                                            size, file.c_str());
    if (copied == 0) {
        DWORD error = GetLastError();
        if (error != 0)
            return Failed("CConfStoreObj::GetString", HRESULT_FROM_WIN32(error));
    }
    BSTR result = SysAllocStringLen(buffer.data(), copied);
    if (!result)
        return Failed("CConfStoreObj::GetString", E_OUTOFMEMORY);
    *pbstrValue = result;
    return S_OK;
}
