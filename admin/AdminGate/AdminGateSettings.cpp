// Settings, protected texts, registry keys and setting files of the console.
//
// What a console can reach: writes of settings only inside the two product roots and
// never the installation-owned values (CheckWritableSetting); registry keys and raw
// reads only inside the roots; files only inside the Files folder of the
// installation, resolved with their links.
#include "admin/AdminGate/AdminGateImpl.h"

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/Helpers/CVariantArray.h"
#include "Common/Helpers/ComponentLookup.h"
#include "Common/Helpers/ServiceUtils.h"
#include "Common/Settings/SettingsHelpers.h"
#include "Common/Singleton.h"
#include "platform/base/LastError.h"
#include "platform/base/Text.h"
#include "platform/file/File.h"
#include "platform/registry/Registry.h"

#include "settings/ConfStore/ConfStore.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cwctype>

// The do/while wrapper makes the macro a single statement, so it can stand in an unbraced if. The
// message is a chain of << operands and is put together only when the level is enabled, so an
// argument with side effects would not run on a quiet log.
#define ADMINGATE_LOG(level, message)                                                                        \
    do {                                                                                                     \
        CFileLogger& _logger = stdex::singleton<CFileLogger>::Instance();                                    \
        if (_logger.IsEnabled(level))                                                                        \
            _logger.Write(__FILE__, __LINE__, MakeLogMessage() << message, nullptr);                         \
    } while (0)

namespace {

// Both roots are written without a leading or trailing backslash. RootOf adds the separator itself
// and CheckWritableSetting skips wcslen(root) + 1 characters, so a trailing backslash here would
// break both.
const wchar_t kSuiteRoot[] = L"SOFTWARE\\Norvane\\Strata Suite";
const wchar_t kAppRoot[] = L"SOFTWARE\\Norvane\\Kyrix for Exchange";
// A profile name that ends in this text makes GetSettings read the registry directly instead of
// asking the settings store. The suffix is compared with its case.
const wchar_t kRawSuffix[] = L"$RawRegKey$";
// Enough to read a key, set or delete its values and create subkeys; the right to delete the key
// itself is not asked for.
const REGSAM kReadWrite = KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;

// Owns an open registry key and closes it on every way out of a scope, thrown exceptions included.
// It must not be copied, because the copy would close the same handle a second time.
struct Key {
    HKEY h = nullptr;
    ~Key() {
        if (h)
            RegCloseKey(h);
    }
};

// Owns a file handle in the same way. The unset state is INVALID_HANDLE_VALUE and not null, since
// that is what CreateFileW returns on failure, so a failed open needs no special treatment.
struct File {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~File() {
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
};

// Works character by character and keeps the length, so an offset found in the original text is
// also valid in the upper-case one. CheckWritableSetting depends on this when it cuts off the
// root.
std::wstring Upper(std::wstring s) {
    for (auto& c : s)
        c = wchar_t(std::towupper(wint_t(c)));
    return s;
}

std::wstring WithoutLeadingBackslash(const std::wstring& path) {
    size_t i = 0;
    while (i < path.size() && path[i] == L'\\')
        ++i;
    return path.substr(i);
}

// The root the path lies under (root plus backslash), or null.
const wchar_t* RootOf(const std::wstring& path) {
    std::wstring p = Upper(WithoutLeadingBackslash(path));
    for (const wchar_t* root : {kSuiteRoot, kAppRoot}) {
        // The added backslash ends the match at a whole path component: without it
        // "SOFTWARE\Norvane\Strata SuiteX" would count as lying under the first root.
        std::wstring r = Upper(root) + L"\\";
        // The comparison is strict, so a root is not under itself. The suite root has 29
        // characters and r has 30; a path of 30 characters is the root with a bare backslash and
        // fails, one of 31 can pass. IsRoot answers for the root itself.
        if (p.size() > r.size() && p.compare(0, r.size(), r) == 0)
            return root;
    }
    return nullptr;
}

// Recognizes a root whatever its case and however many backslashes surround it. It completes
// RootOf, which accepts only what lies below.
bool IsRoot(const std::wstring& path) {
    std::wstring p = Upper(WithoutLeadingBackslash(path));
    while (!p.empty() && p.back() == L'\\')
        p.pop_back();
    return p == Upper(kSuiteRoot) || p == Upper(kAppRoot);
}

// Turns a positive system code into the matching HRESULT: 5 becomes 0x80070005. Zero stays zero
// and thus a success, and a negative value passes unchanged because it already has the form of a
// failed HRESULT.
HRESULT Win32Hr(LONG code) {
    return code > 0 ? HRESULT(0x80070000u | (ULONG(code) & 0xFFFFu)) : HRESULT(code);
}

// Must be called right after the call that failed, since a later system call, even one made while
// cleaning up, may replace the last error.
HRESULT LastErrorHr() {
    return Win32Hr(LONG(GetLastError()));
}

CComPtr<IConfStore> Settings() {
    CComPtr<IConfStore> store;
    ServiceUtils::GetInterface(CID_SETTINGS, store);
    return store;
}

// The registry path of a profile key: the part before "$" names the root.
std::wstring ProfileKeyPath(const std::wstring& profileKey) {
    // A name without "$" is taken as a registry path in full; otherwise everything from the first
    // "$" on is dropped before the path is checked.
    size_t dollar = profileKey.find(L'$');
    return dollar == std::wstring::npos ? profileKey : profileKey.substr(0, dollar);
}

// Reads a text value of at most the given number of characters, a stored terminator included.
// Longer data makes the query fail and is thrown as an error, never returned cut short.
std::wstring RegistryText(HKEY key, const wchar_t* value, DWORD chars) {
    std::wstring buffer(chars, L'\0');
    DWORD type = 0;
    DWORD bytes = chars * sizeof(wchar_t);
    LONG rc = RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &bytes);
    if (rc != ERROR_SUCCESS)
        throw HRXEx(Win32Hr(rc));
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        throw HRXEx(Win32Hr(ERROR_INVALID_DATA));
    // The size reported is in bytes and may or may not include a terminator, depending on how the
    // value was written. A text of four characters stored with its terminator gives five units
    // here, and the loop below takes it back to four.
    buffer.resize(bytes / sizeof(wchar_t));
    while (!buffer.empty() && buffer.back() == L'\0')
        buffer.pop_back();
    return buffer;
}

// The real path of a file name (links resolved); the file itself may be missing, its
// folder must exist. Empty when it cannot be resolved.
std::string RealPath(const std::string& path, bool mustExist) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved))
        return resolved;
    if (mustExist)
        return std::string();
    // The file does not resolve, which is normal for a name about to be created. Its folder is
    // resolved instead and the last component is put back unresolved.
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return std::string();
    // A path ending in a slash leaves no name, and "." or ".." would name a folder instead of a
    // new file, so none of these can be appended to the resolved folder.
    std::string name = path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return std::string();
    // For a file directly under "/", the part before the slash is empty and realpath would fail on
    // it, so the root folder is given by hand.
    std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    if (!::realpath(folder.c_str(), resolved))
        return std::string();
    return std::string(resolved) + "/" + name;
}

// Refuses a console file path that is not a regular file (or, for writing, a new
// name) inside the Files folder.
void CheckInsideFilesFolder(BSTR path, bool forWriting) {
    if (!path || !*path)
        throw HRXEx(E_ACCESSDENIED);
    // Both sides are resolved before they are compared; a plain text comparison would let ".." or
    // a link lead out of the folder. The Files folder must exist, even for writing.
    std::string folder = RealPath(platform::ToLinuxPath(CAdminGateImpl::FilesFolder()), true);
    std::string file = RealPath(platform::ToLinuxPath(path), !forWriting);
    // The slash is part of the comparison: with the folder "/a/Files", the nine characters
    // "/a/Files2" of a neighbouring path differ from "/a/Files/". The folder itself does not match
    // either.
    if (folder.empty() || file.empty() || file.compare(0, folder.size() + 1, folder + "/") != 0)
        throw HRXEx(E_ACCESSDENIED);
    // A stat that fails is accepted, since a new file has nothing to look at yet. Something that
    // exists must be a regular file, so folders, devices and pipes are refused.
    struct stat st;
    if (::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw HRXEx(E_ACCESSDENIED);
}

// The pair array of a map, owned by the caller; null for an empty map.
SAFEARRAY* TakeArray(const PropertyMap& map) {
    CVariantArray holder;
    SAFEARRAY* array = ServiceUtils::Map2SafeArray(map, holder);
    if (array) {
        // The holder would free the array when it goes out of scope. Emptying it hands the array
        // to the caller, who must destroy it.
        holder.vt = VT_EMPTY;
        holder.parray = nullptr;
    }
    return array;
}

// The log line carries the source position of this function, not of the caller, so the text in
// "where" is what tells the callers apart.
void LogError(const char* where, HRESULT hr) {
    ADMINGATE_LOG(3, "Error in " << where << ": " << hr);
}

} // namespace

// ---- helpers ------------------------------------------------------------------------

void CAdminGateImpl::CheckInsideProductRoots(const std::wstring& keyPath) {
    // A product root itself is refused too, because RootOf needs at least one more character after
    // it. DeleteRegKey and CopyRegKey therefore cannot be pointed at a whole root.
    if (!RootOf(keyPath))
        throw HRXEx(E_ACCESSDENIED);
}

void CAdminGateImpl::CheckWritableSetting(const std::wstring& profileKey, const std::wstring& settingName) {
    std::wstring key = WithoutLeadingBackslash(ProfileKeyPath(profileKey));
    // A setting name may contain backslashes, so key and name are judged as one path. The root
    // with the name "Startup\X" and the key root\Startup with the name "X" both end up as
    // STARTUP\X.
    std::wstring full = key + L"\\" + settingName;
    // RootOf gives null for the root itself, so that case is decided by a word found in only one
    // of the two roots. A new root with "Strata" in its path would need another test here.
    const wchar_t* root = IsRoot(key)
                              ? (Upper(key).find(L"STRATA") != std::wstring::npos ? kSuiteRoot : kAppRoot)
                              : RootOf(key);
    if (!root || settingName.empty())
        throw HRXEx(E_ACCESSDENIED);
    std::wstring rel = Upper(full.substr(wcslen(root) + 1));
    // Each entry ends in a backslash and so covers a whole branch below the root, without catching
    // a key whose name merely begins the same way.
    for (const wchar_t* owned :
         {L"COMPONENTS\\", L"STARTUP\\", L"ADMINGATE\\RPC\\", L"WATCHDOG\\", L"LOGGING\\", L"LOGSETTINGS\\"})
        if (rel.compare(0, wcslen(owned), owned) == 0)
            throw HRXEx(E_ACCESSDENIED);
    size_t slash = rel.find_last_of(L'\\');
    std::wstring value = slash == std::wstring::npos ? rel : rel.substr(slash + 1);
    // Refuses a value whose name ends in "path" in any case. InstallPath, of 11 characters, is
    // compared from position 7 and refused; FilesFolder builds on that value, and the file checks
    // build on FilesFolder.
    if (value.size() >= 4 && value.compare(value.size() - 4, 4, L"PATH") == 0)
        throw HRXEx(E_ACCESSDENIED);
    // The statistics database (and with it the quarantine folder) of the root service.
    const std::wstring uidb = L"SETTINGS\\UIDB";
    // Matches the value directly under the root or at the end of a deeper path. uidb has 13
    // characters, so for the 15 of X\SETTINGS\UIDB the comparison starts at 1, on the backslash.
    // The size test before it keeps the unsigned subtraction from wrapping.
    if (rel == uidb || (rel.size() > uidb.size() &&
                        rel.compare(rel.size() - uidb.size() - 1, std::wstring::npos, L"\\" + uidb) == 0))
        throw HRXEx(E_ACCESSDENIED);
}

std::wstring CAdminGateImpl::FilesFolder() {
    // The folder is derived from the registry on each call and not cached, so a changed
    // InstallPath takes effect at once. A missing or empty value throws, which makes every file
    // check that needs the folder fail as well.
    Key app;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAppRoot, 0, KEY_READ, &app.h);
    if (rc != ERROR_SUCCESS)
        throw HRXEx(Win32Hr(rc));
    std::wstring path = RegistryText(app.h, L"InstallPath", 10240);
    if (path.empty())
        throw HRXEx(E_FAIL);
    if (path.back() != L'\\' && path.back() != L'/')
        path += L'\\';
    return path + L"Files";
}

void CAdminGateImpl::StringVectorToSafeArray(const std::vector<std::wstring>& strings, VARIANT* out) {
    VariantInit(out);
    // No strings means an empty VARIANT, not an array of length zero; the receiver has to accept
    // both forms.
    if (strings.empty())
        return;
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, ULONG(strings.size()));
    if (!array)
        throw HRXEx(E_OUTOFMEMORY);
    for (LONG i = 0; i < LONG(strings.size()); ++i) {
        BSTR copy = SysAllocString(strings[size_t(i)].c_str());
        // SafeArrayPutElement stores its own copy of a BSTR, so the local one is freed below
        // whether or not the call succeeded. Destroying the array after a failure also frees the
        // elements already stored.
        HRESULT hr = copy ? SafeArrayPutElement(array, &i, copy) : E_OUTOFMEMORY;
        SysFreeString(copy);
        if (FAILED(hr)) {
            SafeArrayDestroy(array);
            throw HRXEx(hr);
        }
    }
    // Filled in last: if anything above throws, the caller still holds an empty VARIANT and no
    // pointer to a destroyed array.
    out->vt = VT_ARRAY | VT_BSTR;
    out->parray = array;
}

// ---- settings ------------------------------------------------------------------------

void CAdminGateImpl::SetSettings(BSTR bstrProfileName, SAFEARRAY* saSettings) {
    CFunctionTracer tracer("CAdminGateImpl::SetSettings", __FILE__, __LINE__);
    std::wstring profile = bstrProfileName ? bstrProfileName : L"";
    PropertyMap map;
    ServiceUtils::SafeArrayPtr2Map(saSettings, map);
    // The whole set is checked before the first write, so one forbidden name refuses the request
    // without leaving half of it stored.
    for (const auto& entry : map)
        CheckWritableSetting(profile, entry.first);
    CComPtr<IConfStore> store = Settings();
    for (auto& entry : map) {
        CComBSTR name(entry.first.c_str());
        store->SetSetting(bstrProfileName, name, &entry.second);
    }
}

void CAdminGateImpl::GetSettings(BSTR bstrProfileName, SAFEARRAY* saSettings, SAFEARRAY** psaValues) {
    CFunctionTracer tracer("CAdminGateImpl::GetSettings", __FILE__, __LINE__);
    std::wstring profile = bstrProfileName ? bstrProfileName : L"";
    std::vector<std::wstring> names;
    // A null array is allowed and means no names; the result is then a null array as well.
    if (saSettings) {
        VARTYPE vt = VT_EMPTY;
        SafeArrayGetVartype(saSettings, &vt);
        LONG lower = 0;
        ULONG count = 0;
        if (vt != VT_BSTR || !CVariantArray::VectorBounds(saSettings, &lower, &count))
            throw HRXEx(E_INVALIDARG);
        for (ULONG k = 0; k < count; ++k) {
            // Added in 64 bits because a lower bound may be negative. With a lower bound of -1 and
            // k = 0 the index is -1; adding a LONG and a ULONG directly would give an unsigned
            // result.
            LONG i = LONG(int64_t(lower) + k);
            BSTR name = nullptr;
            HRESULT hr = SafeArrayGetElement(saSettings, &i, &name);
            if (FAILED(hr))
                throw HRXEx(hr);
            // SafeArrayGetElement hands out a copy of the string, which has to be freed here once
            // it is in the vector.
            names.push_back(name ? name : L"");
            SysFreeString(name);
        }
    }
    PropertyMap map;
    size_t suffix = wcslen(kRawSuffix);
    if (profile.size() >= suffix && profile.compare(profile.size() - suffix, suffix, kRawSuffix) == 0) {
        std::wstring keyPath = profile.substr(0, profile.size() - suffix);
        Key key;
        // Raw reads stay inside the product roots, like every other registry access.
        if ((RootOf(keyPath) || IsRoot(keyPath)) &&
            RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key.h) == ERROR_SUCCESS) {
            // In this branch a name that is missing, too long or of another type is simply left
            // out of the answer, so the caller must look names up and not count on positions.
            for (const auto& name : names) {
                DWORD type = 0, number = 0, bytes = sizeof number;
                // Tries a number first, with room for four bytes only. A text does not satisfy the
                // type test and goes on to the second query below.
                LONG rc = RegQueryValueExW(key.h, name.c_str(), nullptr, &type,
                                           reinterpret_cast<BYTE*>(&number), &bytes);
                if ((rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) && type == REG_DWORD &&
                    rc == ERROR_SUCCESS) {
                    CComVariant v;
                    v.vt = VT_UI4;
                    v.ulVal = number;
                    map[name] = v;
                    continue;
                }
                // Room for 260 characters; a longer text makes the query fail and its name is
                // skipped.
                wchar_t text[260];
                bytes = sizeof text;
                rc = RegQueryValueExW(key.h, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text),
                                      &bytes);
                if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
                    continue;
                std::wstring value(text, bytes / sizeof(wchar_t));
                while (!value.empty() && value.back() == L'\0')
                    value.pop_back();
                map[name] = CComVariant(value.c_str());
            }
        }
    } else {
        CComPtr<IConfStore> store = Settings();
        for (const auto& name : names) {
            CComVariant value;
            HRXEx hr = store->GetSetting(bstrProfileName, CComBSTR(name.c_str()), &value);
            // The settings keep a text's stored terminator; a caller gets the text alone.
            if (value.vt == VT_BSTR && value.bstrVal) {
                // SysStringLen gives the stored length, embedded nulls included, which is why a
                // terminator kept as part of the text shows up here and can be counted off from
                // the end.
                UINT length = SysStringLen(value.bstrVal);
                while (length > 0 && value.bstrVal[length - 1] == L'\0')
                    --length;
                if (length != SysStringLen(value.bstrVal))
                    value = CComVariant(std::wstring(value.bstrVal, length).c_str());
            }
            // Results are stored by name, so a name asked for twice appears once in the answer.
            map[name] = value;
        }
    }
    *psaValues = TakeArray(map);
}

void CAdminGateImpl::SetProtectedSettings(BSTR bstrProfileName, SAFEARRAY* saInfo) {
    CFunctionTracer tracer("CAdminGateImpl::SetProtectedSettings", __FILE__, __LINE__);
    try {
        std::wstring profile = bstrProfileName ? bstrProfileName : L"";
        PropertyMap map;
        ServiceUtils::SafeArrayPtr2Map(saInfo, map);
        for (const auto& entry : map)
            CheckWritableSetting(profile, entry.first);
        CComPtr<IConfStore> store = Settings();
        for (const auto& entry : map) {
            // From here on, entries stand alone: one that fails is logged and the rest are still
            // stored. The caller is not told, whereas a name refused by the check above stops the
            // whole call before anything is written.
            try {
                if (entry.second.vt != VT_BSTR)
                    throw HRXEx(DISP_E_TYPEMISMATCH);
                SettingsHelpers::PutProtectedText(profile, entry.first,
                                                  entry.second.bstrVal ? entry.second.bstrVal : L"", store);
            } catch (const HRXEx& e) {
                LogError("CAdminGateImpl::SetProtectedSettings", e.GetHr());
            }
        }
    } catch (const HRXEx& e) {
        LogError("CAdminGateImpl::SetProtectedSettings", e.GetHr());
        throw;
    }
}

void CAdminGateImpl::GetProtectedSettings(BSTR bstrProfileName, SAFEARRAY* saSettings,
                                          SAFEARRAY** ppsaValues) {
    CFunctionTracer tracer("CAdminGateImpl::GetProtectedSettings", __FILE__, __LINE__);
    try {
        std::wstring profile = bstrProfileName ? bstrProfileName : L"";
        LONG lower = 0;
        ULONG count = 0;
        // Only the array's real elements are visited, whatever its bounds claim.
        if (saSettings && !CVariantArray::VectorBounds(saSettings, &lower, &count))
            throw HRXEx(E_INVALIDARG);
        CComPtr<IConfStore> store = Settings();
        PropertyMap map;
        if (saSettings) {
            VARTYPE vt = VT_EMPTY;
            SafeArrayGetVartype(saSettings, &vt);
            for (ULONG k = 0; k < count; ++k) {
                LONG i = LONG(int64_t(lower) + k);
                // An array of another element type does not raise an error to the caller. Each
                // element is logged and passed over, and the answer is a null array.
                if (vt != VT_BSTR) {
                    LogError("CAdminGateImpl::GetProtectedSettings", E_INVALIDARG);
                    continue;
                }
                BSTR name = nullptr;
                if (FAILED(SafeArrayGetElement(saSettings, &i, &name)))
                    continue;
                std::wstring n = name ? name : L"";
                SysFreeString(name);
                try {
                    // A stored secret never leaves the server: the caller learns that it is set
                    // and writes a new one only when the user typed one.
                    std::wstring text = SettingsHelpers::GetProtectedText(profile, n, store);
                    // Blanks the clear text before the string gives its memory back. The text is
                    // read only to find out whether that works.
                    std::fill(text.begin(), text.end(), L'\0');
                    // The presence of the name is the answer and its value is always empty. A name
                    // whose text could not be read has thrown before this point and is missing
                    // from the result.
                    map[n] = CComVariant(L"");
                } catch (const HRXEx& e) {
                    LogError("CAdminGateImpl::GetProtectedSettings", e.GetHr());
                }
            }
        }
        *ppsaValues = TakeArray(map);
    } catch (const HRXEx& e) {
        LogError("CAdminGateImpl::GetProtectedSettings", e.GetHr());
        throw;
    }
}

// ---- registry keys ---------------------------------------------------------------------

void CAdminGateImpl::DeleteRegKey(BSTR bstrRegKey) {
    CFunctionTracer tracer("CAdminGateImpl::DeleteRegKey", __FILE__, __LINE__);
    std::wstring key = bstrRegKey ? bstrRegKey : L"";
    // The check ignores leading backslashes, and the same ones are stripped from the path used
    // below, so the path that is opened is the path that was checked.
    CheckInsideProductRoots(key);
    LONG rc = RegDeleteTreeW(HKEY_LOCAL_MACHINE, WithoutLeadingBackslash(key).c_str());
    if (rc == ERROR_SUCCESS)
        rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, WithoutLeadingBackslash(key).c_str());
    if (rc != ERROR_SUCCESS)
        throw HRXEx(Win32Hr(rc));
}

// Copies subkeys first, by recursion, then the values of this level. An existing target is merged:
// values of the same name are overwritten and others stay. An error returned midway leaves what
// was copied so far in place.
LONG CopyRegistryTree(HKEY sourceRoot, HKEY targetRoot, const std::wstring& sourceSubkey,
                      const std::wstring& targetSubkey) {
    Key target, source;
    LONG rc = RegCreateKeyExW(targetRoot, targetSubkey.c_str(), 0, nullptr, 0, kReadWrite, nullptr, &target.h,
                              nullptr);
    if (rc != ERROR_SUCCESS)
        return rc;
    rc = RegOpenKeyExW(sourceRoot, sourceSubkey.c_str(), 0, KEY_READ, &source.h);
    if (rc != ERROR_SUCCESS)
        return rc;
    DWORD maxSubkey = 0, maxValueName = 0, maxData = 0;
    rc = RegQueryInfoKeyW(source.h, nullptr, nullptr, nullptr, nullptr, &maxSubkey, nullptr, nullptr,
                          &maxValueName, &maxData, nullptr, nullptr);
    if (rc != ERROR_SUCCESS)
        return rc;
    // The reported maximum does not count the terminator, which the enumeration needs room for.
    std::vector<wchar_t> name(maxSubkey + 1);
    for (DWORD i = 0;; ++i) {
        // Set anew in every round, because the call replaces it with the length of the name it
        // returned; the next, longer name would otherwise not fit.
        DWORD length = DWORD(name.size());
        if (RegEnumKeyExW(source.h, i, name.data(), &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        std::wstring sub(name.data(), length);
        // The open keys become the roots of the next level, with the same relative name on both
        // sides. One pair of handles stays open for each level of depth.
        rc = CopyRegistryTree(source.h, target.h, sub, sub);
        if (rc != ERROR_SUCCESS)
            return rc;
    }
    std::vector<wchar_t> valueName(maxValueName + 1);
    // The extra byte keeps the buffer from being empty when the key has no value data.
    std::vector<BYTE> data(maxData + 1);
    for (DWORD i = 0;; ++i) {
        DWORD nameLength = DWORD(valueName.size()), type = 0, size = DWORD(data.size());
        rc = RegEnumValueW(source.h, i, valueName.data(), &nameLength, nullptr, &type, data.data(), &size);
        if (rc != ERROR_SUCCESS)
            break;
        std::wstring n(valueName.data(), nameLength);
        rc = RegSetValueExW(target.h, n.c_str(), 0, type, data.data(), size);
        if (rc != ERROR_SUCCESS)
            return rc;
    }
    return ERROR_SUCCESS;
}

void CAdminGateImpl::CopyRegKey(BSTR bstrSource, BSTR bstrTarget) {
    CFunctionTracer tracer("CAdminGateImpl::CopyRegKey", __FILE__, __LINE__);
    std::wstring source = WithoutLeadingBackslash(bstrSource ? bstrSource : L"");
    std::wstring target = WithoutLeadingBackslash(bstrTarget ? bstrTarget : L"");
    CheckInsideProductRoots(source);
    CheckInsideProductRoots(target);
    // A target at or below the source would copy itself without end.
    std::wstring s = Upper(source), t = Upper(target);
    // Trailing backslashes are cut so that exactly one can be added for the comparison. With the
    // source A, the targets A and A\B are refused, while AB is a neighbour and allowed.
    while (!s.empty() && s.back() == L'\\')
        s.pop_back();
    if (t == s || t.compare(0, s.size() + 1, s + L"\\") == 0)
        throw HRXEx(E_INVALIDARG);
    LONG rc = CopyRegistryTree(HKEY_LOCAL_MACHINE, HKEY_LOCAL_MACHINE, source, target);
    if (rc != ERROR_SUCCESS)
        throw HRXEx(Win32Hr(rc));
}

void CAdminGateImpl::DeleteRegValue(BSTR bstrRegKey, BSTR bstrRegValue) {
    CFunctionTracer tracer("CAdminGateImpl::DeleteRegValue", __FILE__, __LINE__);
    std::wstring key = bstrRegKey ? bstrRegKey : L"";
    CheckInsideProductRoots(key);
    Key k;
    // Deleting is lenient: a key that does not open, or a value that is not there, raises no
    // error. A null name stands for the key's default value.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, WithoutLeadingBackslash(key).c_str(), 0, kReadWrite, &k.h) ==
        ERROR_SUCCESS)
        RegDeleteValueW(k.h, bstrRegValue ? bstrRegValue : L"");
}

void CAdminGateImpl::GetDirectRegDWORDValue(BSTR bstrRegKey, LONG* lVal) {
    CFunctionTracer tracer("CAdminGateImpl::GetDirectRegDWORDValue", __FILE__, __LINE__);
    std::wstring path = bstrRegKey ? bstrRegKey : L"";
    // Key and value name arrive as one path and are split at the last backslash: root\Build reads
    // the value Build of the root key. That is why the check below accepts a root itself, unlike
    // the one used for deleting.
    size_t slash = path.find_last_of(L'\\');
    std::wstring keyPath = slash == std::wstring::npos ? path : path.substr(0, slash);
    std::wstring value = slash == std::wstring::npos ? path : path.substr(slash + 1);
    // Reads stay inside the product roots as well.
    if (!RootOf(keyPath) && !IsRoot(keyPath))
        throw HRXEx(E_ACCESSDENIED);
    Key k;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, WithoutLeadingBackslash(keyPath).c_str(), 0, KEY_READ, &k.h);
    if (rc != ERROR_SUCCESS)
        throw HRXEx(Win32Hr(rc));
    DWORD type = 0, number = 0, size = sizeof number;
    rc = RegQueryValueExW(k.h, value.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&number), &size);
    // A value of another type can fit into four bytes and be read successfully, while a larger one
    // ends in ERROR_MORE_DATA. Both are reported as invalid data, 0x8007000D, so the caller sees
    // one code for "not a number".
    if (rc == ERROR_SUCCESS && type != REG_DWORD)
        rc = ERROR_INVALID_DATA;
    if (rc == ERROR_MORE_DATA)
        rc = ERROR_INVALID_DATA;
    if (rc != ERROR_SUCCESS)
        throw HRXEx(Win32Hr(rc));
    *lVal = LONG(number);
}

// ---- setting files ---------------------------------------------------------------------

namespace {

void WriteAll(HANDLE file, BSTR content) {
    const BYTE* bytes = reinterpret_cast<const BYTE*>(content);
    // The content is counted in bytes and not in characters, so null bytes and odd lengths are
    // written as they are. A null content writes nothing.
    UINT size = content ? SysStringByteLen(content) : 0;
    UINT done = 0;
    while (done < size) {
        DWORD written = 0;
        // A write may take only part of the data, hence the loop. A successful call that wrote
        // nothing counts as a failure, since the loop would otherwise never end.
        if (!WriteFile(file, bytes + done, size - done, &written, nullptr) || written == 0)
            throw HRXEx(LastErrorHr());
        done += written;
    }
}

// Accepts one bare name. Separators would lead to another folder, and a colon could name a drive
// or an alternate stream.
bool IsPlainFileName(const std::wstring& name) {
    return !name.empty() && name != L"." && name != L".." &&
           name.find_first_of(L"\\/:") == std::wstring::npos;
}

} // namespace

void CAdminGateImpl::SetFileAsSetting(BSTR bstrProfile, BSTR bstrSettingName, BSTR bstrFileName,
                                      BSTR bstrFileContent) {
    std::wstring fileName = bstrFileName ? bstrFileName : L"";
    if (!IsPlainFileName(fileName))
        throw HRXEx(E_INVALIDARG);
    std::wstring profile = bstrProfile ? bstrProfile : L"";
    std::wstring setting = bstrSettingName ? bstrSettingName : L"";
    // Checked before any file is touched, so a forbidden setting leaves nothing on disk.
    CheckWritableSetting(profile, setting);
    CComPtr<IConfStore> store = Settings();
    // Read before the setting changes; afterwards the name of the previous file would be lost and
    // it could not be removed.
    CComVariant old;
    HRXEx hr = store->GetSetting(bstrProfile, bstrSettingName, &old);
    std::wstring folder = FilesFolder();
    SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    std::wstring path = folder + L"\\" + fileName;
    // The new file is written under a temporary name and moved over the old name, the
    // setting follows, and only then is a different old file removed: a failed write
    // leaves the setting and its file as they were.
    std::wstring temp = path + L".new";
    {
        // The inner block closes the file before it is moved.
        File f;
        f.h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                          nullptr);
        if (f.h == INVALID_HANDLE_VALUE)
            throw HRXEx(LastErrorHr());
        try {
            WriteAll(f.h, bstrFileContent);
        } catch (const HRXEx&) {
            // Closed by hand because the file was opened without sharing and has to be released
            // before it is deleted. Resetting the handle stops the destructor from closing it
            // again.
            CloseHandle(f.h);
            f.h = INVALID_HANDLE_VALUE;
            DeleteFileW(temp.c_str());
            throw;
        }
    }
    if (!MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        // Saved first, since DeleteFileW may overwrite the last error.
        HRESULT moveHr = LastErrorHr();
        DeleteFileW(temp.c_str());
        throw HRXEx(moveHr);
    }
    CComVariant value(path.c_str());
    hr = store->SetSetting(bstrProfile, bstrSettingName, &value);
    // If the old path equals the new one, the move has already replaced the file, and deleting it
    // would remove the content just written.
    if (old.vt == VT_BSTR && old.bstrVal && *old.bstrVal && std::wstring(old.bstrVal) != path) {
        try {
            CComBSTR oldPath(old.bstrVal);
            // The old value may name a file anywhere. Only one that exists inside the Files folder
            // is deleted; for others the refusal is swallowed and the file stays.
            CheckInsideFilesFolder(oldPath, false);
            DeleteFileW(old.bstrVal);
        } catch (const HRXEx&) {
        }
    }
}

void CAdminGateImpl::GetFileAsSetting(BSTR bstrFileName, BSTR* bstrFileContent) {
    CheckInsideFilesFolder(bstrFileName, false);
    File f;
    f.h = CreateFileW(bstrFileName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f.h == INVALID_HANDLE_VALUE)
        throw HRXEx(LastErrorHr());
    // INVALID_FILE_SIZE can also be a real low half of a size, so only the last error tells a
    // failure apart.
    DWORD size = GetFileSize(f.h, nullptr);
    if (size == INVALID_FILE_SIZE && GetLastError() != NO_ERROR)
        throw HRXEx(LastErrorHr());
    // Allocated by bytes, as the counterpart of WriteAll: the file's bytes come back unconverted,
    // and SysStringByteLen gives their exact number.
    BSTR content = SysAllocStringByteLen(nullptr, size);
    if (!content)
        throw HRXEx(E_OUTOFMEMORY);
    std::memset(content, 0, size);
    DWORD done = 0;
    while (done < size) {
        DWORD read = 0;
        if (!ReadFile(f.h, reinterpret_cast<BYTE*>(content) + done, size - done, &read, nullptr) ||
            read == 0) {
            // Reading nothing before the expected size, as when the file has shrunk, sets no
            // system error; E_FAIL keeps that case from being reported as a success.
            HRESULT hr = read == 0 && GetLastError() == NO_ERROR ? HRESULT(E_FAIL) : LastErrorHr();
            SysFreeString(content);
            throw HRXEx(hr);
        }
        done += read;
    }
    *bstrFileContent = content;
}

void CAdminGateImpl::WriteFileContents(BSTR bstrFileName, BSTR bstrFileContent) {
    CFunctionTracer tracer("CAdminGateImpl::WriteFileContents", __FILE__, __LINE__);
    // Only the setting files (the global white and black list lives there), never
    // the programs of the installation folder.
    CheckInsideFilesFolder(bstrFileName, true);
    File f;
    // An existing file is emptied and rewritten in place, without the temporary name used by
    // SetFileAsSetting. Only if that open fails is the file created as new.
    f.h = CreateFileW(bstrFileName, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f.h == INVALID_HANDLE_VALUE)
        f.h = CreateFileW(bstrFileName, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f.h == INVALID_HANDLE_VALUE)
        throw HRXEx(LastErrorHr());
    WriteAll(f.h, bstrFileContent);
    // Set after the content has been written, so whoever reacts to the flag finds the new list.
    // The name is fixed here and does not come from the console, so it does not pass through
    // CheckWritableSetting.
    CComPtr<IConfStore> store = Settings();
    CComVariant changed(LONG(1));
    changed.vt = VT_I4;
    HRXEx hr = store->SetSetting(CComBSTR(L"SOFTWARE\\Norvane\\Kyrix for Exchange\\Profiles"),
                                 CComBSTR(L"GlobalBWLFileChanged"), &changed);
}
