/*
 * Plays an Exchange administration server in memory behind its COM interfaces, so that client code
 * can be exercised without a real one. Settings live in a registry-like map, m_keys, which the
 * profile, group and rule methods read and edit; incidents, quarantined items, files, directory
 * objects and report tasks have containers of their own. A test fills this state through the plain
 * helper methods, lets the client call the COM methods, then inspects the state and the call log.
 * The COM methods pass through Enter, which logs the call and may make it fail. Enter takes
 * m_lock, a non-recursive mutex, so a method has to call it before taking that lock itself.
 */
#include "exchange/ConsolePanel/tests/FakeAdminLink.h"

#include "platform/tasks/Triggers.h"

#include "Common/HRX.h"
#include "Common/Helpers/CVariantArray.h"
#include "Common/Helpers/ServiceUtils.h"

#include "platform/base/Text.h"

#include <algorithm>
#include <ctime>
#include <cwctype>
#include <dirent.h>
#include <fstream>
#include <sstream>

namespace {

// Enter returns this while m_unreachable is set, whatever failure FailMethod has registered for
// the method.
constexpr HRESULT kServerUnavailable = static_cast<HRESULT>(0x800106BA);
// In GetSettings this is a suffix that is cut off the key to be read. In SetSettings it is the
// entire key, and each name then carries its own full path.
constexpr const wchar_t* kRaw = L"$RawRegKey$";

// Paths and value names are upper-cased before they serve as map keys, which makes look-up ignore
// case. The result has the same length as the input, one character for one, and callers that cut a
// path by the length of its upper-cased prefix depend on that.
std::wstring Upper(const std::wstring& text) {
    std::wstring out = text;
    for (wchar_t& c : out)
        c = static_cast<wchar_t>(std::towupper(c));
    return out;
}

// The client hands a failure of the server on as the server's whole HRESULT.
HRESULT ServerFailure(HRESULT server) {
    return server;
}

// "A\B\C" -> ("A\B", "C"); "C" -> ("", "C").
std::pair<std::wstring, std::wstring> SplitValuePath(const std::wstring& path) {
    size_t cut = path.rfind(L'\\');
    if (cut == std::wstring::npos)
        return {std::wstring(), path};
    return {path.substr(0, cut), path.substr(cut + 1)};
}

// No separator is added when either side is empty. A plain value name, which SplitValuePath gives
// an empty sub, therefore resolves to the key itself instead of a path ending in a backslash.
std::wstring Join(const std::wstring& key, const std::wstring& sub) {
    if (sub.empty())
        return key;
    if (key.empty())
        return sub;
    return key + L"\\" + sub;
}

// Takes the length from the BSTR and not from a terminator, so embedded null characters survive. A
// null BSTR counts as the empty string, as is the COM convention.
std::wstring Bstr(BSTR text) {
    return text ? std::wstring(text, SysStringLen(text)) : std::wstring();
}

// The BSTR names of a one-dimensional array; false when an element is no BSTR.
bool Names(SAFEARRAY* array, std::vector<std::wstring>& names) {
    names.clear();
    LONG lower = 0;
    ULONG count = 0;
    // A null array is a well-formed empty list, not an error.
    if (!array)
        return true;
    VARTYPE vt = VT_EMPTY;
    if (!CVariantArray::VectorBounds(array, &lower, &count) || FAILED(SafeArrayGetVartype(array, &vt)))
        return false;
    // When an element is refused, the names read before it stay in the vector, and GetSettings
    // still writes them to the log.
    for (ULONG i = 0; i < count; ++i) {
        // The array may start at an index other than zero: with a lower bound of 1 and three
        // elements the indexes are 1, 2 and 3.
        LONG at = lower + static_cast<LONG>(i);
        if (vt == VT_BSTR) {
            BSTR name = nullptr;
            if (FAILED(SafeArrayGetElement(array, &at, &name)))
                return false;
            names.push_back(Bstr(name));
            // SafeArrayGetElement hands out a copy of the string, which belongs to this function.
            // In the variant branch the destructor of CComVariant does the same job.
            SysFreeString(name);
        } else if (vt == VT_VARIANT) {
            CComVariant element;
            if (FAILED(SafeArrayGetElement(array, &at, &element)) || element.vt != VT_BSTR)
                return false;
            names.push_back(Bstr(element.bstrVal));
        } else {
            return false;
        }
    }
    return true;
}

HRESULT Answer(const PropertyMap& map, SAFEARRAY** out) {
    // The holder shares the array that is handed out. It is emptied by hand before it goes out of
    // scope, so that its clean-up does not destroy what the caller has just received.
    CVariantArray holder;
    SAFEARRAY* array = ServiceUtils::Map2SafeArray(map, holder);
    // The caller owns the array.
    holder.vt = VT_EMPTY;
    holder.parray = nullptr;
    *out = array;
    return S_OK;
}

} // namespace

// The object has to live on the heap, because Release ends it with delete. With offerStatistics
// false, QueryInterface refuses the statistics interface, which lets a test play a server that
// lacks it.
FakeAdminLink* FakeAdminLink::Create(bool offerStatistics) {
    return new FakeAdminLink(offerStatistics);
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::QueryInterface(REFIID riid, void** object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    // IUnknown is answered through the same base as the main interface each time, since COM
    // compares IUnknown pointers to tell whether two interfaces belong to one object. The
    // static_casts matter because the two bases sit at different addresses within the object.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
        IsEqualIID(riid, IID_IKRXExchAdminLink))
        *object = static_cast<IKRXExchAdminLink*>(this);
    else if (m_offerStatistics && IsEqualIID(riid, IID_IKRXExchAdminLinkStatistics))
        *object = static_cast<IKRXExchAdminLinkStatistics*>(this);
    else
        return E_NOINTERFACE;
    // Counts the pointer just handed out. The refusal above returns earlier, with a null pointer
    // and no reference added.
    AddRef();
    return S_OK;
}

ULONG STDMETHODCALLTYPE FakeAdminLink::AddRef() {
    return ++m_refs;
}

ULONG STDMETHODCALLTYPE FakeAdminLink::Release() {
    // The count is kept in a local because no member may be read once the object has deleted
    // itself.
    ULONG left = --m_refs;
    if (!left)
        delete this;
    return left;
}

void FakeAdminLink::SetDword(const std::wstring& key, const std::wstring& name, DWORD value) {
    // Open creates the key and its parents when they do not exist yet. The whole Value is
    // replaced, so an earlier text value of that name turns into a number, and the latest spelling
    // of the name is the one kept.
    Value& v = Open(key).values[Upper(name)];
    v = Value{name, true, value, {}};
}

void FakeAdminLink::SetText(const std::wstring& key, const std::wstring& name, const std::wstring& value) {
    Value& v = Open(key).values[Upper(name)];
    v = Value{name, false, 0, value};
}

// Looks the key up without Open, so deleting from an unknown key does not create it. The key stays
// even when its last value goes, and Subkeys goes on listing it.
void FakeAdminLink::DeleteValue(const std::wstring& key, const std::wstring& name) {
    auto found = m_keys.find(Upper(key));
    if (found != m_keys.end())
        found->second.values.erase(Upper(name));
}

bool FakeAdminLink::HasValue(const std::wstring& key, const std::wstring& name) const {
    return Find(key, name) != nullptr;
}

DWORD FakeAdminLink::GetDword(const std::wstring& key, const std::wstring& name) const {
    const Value* v = Find(key, name);
    // Gives 0 for a missing value and for a text value alike; HasValue tells a missing value from
    // a stored zero.
    return v && v->dword ? v->number : 0;
}

std::wstring FakeAdminLink::GetText(const std::wstring& key, const std::wstring& name) const {
    const Value* v = Find(key, name);
    // Gives an empty string for a missing value and for a number alike.
    return v && !v->dword ? v->text : std::wstring();
}

// Never creates anything, unlike Open. The result points into the map: it survives later
// insertions, but must not be used after its value or key has been erased.
const FakeAdminLink::Value* FakeAdminLink::Find(const std::wstring& key, const std::wstring& name) const {
    auto found = m_keys.find(Upper(key));
    if (found == m_keys.end())
        return nullptr;
    auto value = found->second.values.find(Upper(name));
    return value == found->second.values.end() ? nullptr : &value->second;
}

FakeAdminLink::Key& FakeAdminLink::Open(const std::wstring& key) {
    // Parents come into being with their children, as registry keys do.
    size_t cut = key.rfind(L'\\');
    // The recursion ends at a path without a backslash. Opening "A\B\C" opens "A\B" first and that
    // opens "A", so Subkeys of "A" finds "B".
    if (cut != std::wstring::npos)
        Open(key.substr(0, cut));
    Key& k = m_keys[Upper(key)];
    // Only a key that has just been created has an empty path. The spelling of the first opening
    // is thus kept, and opening the key again in another case does not change it.
    if (k.path.empty())
        k.path = key;
    return k;
}

std::vector<std::wstring> FakeAdminLink::Subkeys(const std::wstring& key) const {
    std::vector<std::wstring> names;
    // The closing backslash confines the scan to keys below this one: for "A" the prefix "A\"
    // matches "A\B" and "A\B\C" but not "AB". A further backslash behind the prefix marks a deeper
    // level, so "A\B\C" is passed over. Matching keys are neighbours in the sorted map, which is
    // why the loop can stop at the first mismatch.
    std::wstring prefix = Upper(key) + L"\\";
    // Keys enumerate in the order of their upper-cased names, as the registry's do.
    for (auto it = m_keys.lower_bound(prefix);
         it != m_keys.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
        if (it->first.find(L'\\', prefix.size()) == std::wstring::npos)
            names.push_back(it->second.path.substr(prefix.size()));
    return names;
}

// Reads a .reg export line by line and keeps dword and quoted string values only; default values,
// hex data and its continuation lines are skipped. False means that the file could not be opened,
// as a line that is not understood is no error.
bool FakeAdminLink::LoadRegFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::string line;
    std::wstring key;
    while (std::getline(in, line)) {
        // The file is opened in binary mode, so the carriage return of a CRLF line end is still
        // there.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::wstring w = platform::FromUtf8(line);
        if (w.size() > 2 && w.front() == L'[' && w.back() == L']') {
            key = w.substr(1, w.size() - 2);
            const std::wstring hklm = L"HKEY_LOCAL_MACHINE\\";
            // Paths in m_keys leave out the hive name. A section of another hive gets an empty
            // key, and the values under it are then skipped until the next section header.
            key = key.compare(0, hklm.size(), hklm) == 0 ? key.substr(hklm.size()) : std::wstring();
            if (!key.empty())
                Open(key);
            continue;
        }
        if (key.empty() || w.empty() || w[0] != L'"')
            continue;
        // The search starts at 1 to step over the opening quote. For "Priority"=dword:0000000a it
        // stops at index 9, which gives the name Priority and the data dword:0000000a, stored as
        // 10.
        size_t close = w.find(L"\"=", 1);
        if (close == std::wstring::npos)
            continue;
        std::wstring name = w.substr(1, close - 1), data = w.substr(close + 2);
        if (data.compare(0, 6, L"dword:") == 0) {
            SetDword(key, name, static_cast<DWORD>(std::wcstoul(data.c_str() + 6, nullptr, 16)));
        } else if (data.size() >= 2 && data.front() == L'"' && data.back() == L'"') {
            std::wstring text;
            for (size_t i = 1; i + 1 < data.size(); ++i) {
                // A backslash is dropped and the character after it taken as it stands, so
                // C:\\Temp in the file becomes C:\Temp. The bound keeps the closing quote from
                // being taken as an escaped character: a backslash directly before it is kept as
                // text.
                if (data[i] == L'\\' && i + 2 < data.size())
                    ++i;
                text += data[i];
            }
            SetText(key, name, text);
        }
    }
    return true;
}

// Loads each .reg file of the install folder. Finding none counts as failure, so a wrong path does
// not pass for an empty installation. When a file cannot be read, the keys of the files before it
// stay loaded.
bool FakeAdminLink::LoadInstallationData(const std::string& sourceDir) {
    std::string folder = sourceDir + "/install";
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return false;
    std::vector<std::string> files;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".reg") == 0)
            files.push_back(folder + "/" + name);
    }
    closedir(dir);
    // readdir promises no order. Sorting fixes which file wins when two of them set the same
    // value: the later name.
    std::sort(files.begin(), files.end());
    for (const std::string& file : files)
        if (!LoadRegFile(file))
            return false;
    return !files.empty();
}

// The method has to be spelled exactly as it is passed to Enter. The failure applies to each later
// call of that method, not just to the next one.
void FakeAdminLink::FailMethod(const std::wstring& method, HRESULT serverResult) {
    m_failures[method] = serverResult;
}

std::vector<std::wstring> FakeAdminLink::CallsOf(const std::wstring& method) const {
    std::vector<std::wstring> out;
    // The space after the name belongs to the comparison, so asking for GetItem does not also
    // return the calls of GetItems.
    for (const std::wstring& call : m_calls)
        if (call == method || call.compare(0, method.size() + 1, method + L" ") == 0)
            out.push_back(call);
    return out;
}

HRESULT FakeAdminLink::Enter(const std::wstring& method, const std::wstring& details) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Logged before the outcome is decided, so calls that are made to fail appear in CallsOf too.
    m_calls.push_back(details.empty() ? method : method + L" " + details);
    if (m_unreachable)
        return kServerUnavailable;
    auto failure = m_failures.find(method);
    return failure == m_failures.end() ? S_OK : ServerFailure(failure->second);
}

HRESULT FakeAdminLink::Unsupported(const std::wstring& method) {
    // A failure set by FailMethod, or an unreachable server, takes precedence over E_NOTIMPL.
    HRESULT hr = Enter(method, L"");
    return FAILED(hr) ? hr : ServerFailure(E_NOTIMPL);
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::Connect(BSTR bstrServerName) {
    HRESULT hr = Enter(L"Connect", Bstr(bstrServerName));
    // A failed attempt also clears the flag left by an earlier successful one.
    m_connected = SUCCEEDED(hr);
    return hr;
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::CheckConnection() {
    return Enter(L"CheckConnection", L"");
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::DisConnect() {
    // Cleared before Enter, so the link counts as disconnected even when the call itself is made
    // to fail.
    m_connected = false;
    return Enter(L"DisConnect", L"");
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::GetSettings(BSTR bstrProfileName, SAFEARRAY* saSettings,
                                                     SAFEARRAY** psaValues) {
    std::vector<std::wstring> names;
    // The verdict is only remembered here. The call is logged first, and a failure from Enter
    // comes before the complaint about the array.
    bool wellFormed = Names(saSettings, names);
    std::wstring list;
    for (const std::wstring& name : names)
        list += (list.empty() ? L"" : L",") + name;
    std::wstring key = Bstr(bstrProfileName);
    HRESULT hr = Enter(L"GetSettings", key + L" " + list);
    if (FAILED(hr))
        return hr;
    if (!psaValues)
        return ServerFailure(E_POINTER);
    *psaValues = nullptr;
    if (!wellFormed)
        return ServerFailure(E_INVALIDARG);
    PropertyMap map;
    const std::wstring raw = kRaw;
    // This form has to be recognised before the split at the first dollar sign, as the suffix
    // contains dollar signs itself.
    if (key.size() > raw.size() && key.compare(key.size() - raw.size(), raw.size(), raw) == 0) {
        std::wstring base = key.substr(0, key.size() - raw.size());
        for (const std::wstring& name : names) {
            // Names are looked up whole, without splitting off a subkey. A missing value is left
            // out of the answer instead of failing the request, and so is a text longer than 259
            // characters. Numbers go out unsigned here, but signed in the ordinary form below.
            const Value* v = Find(base, name);
            if (v && v->dword)
                map[name] = CComVariant(static_cast<ULONG>(v->number));
            else if (v && v->text.size() <= 259)
                map[name] = CComVariant(v->text.c_str());
        }
        return Answer(map, psaValues);
    }
    // A dollar sign separates the root from a profile name: "SOFTWARE\X$Night" reads from
    // "SOFTWARE\X\Profiles\Night". Without one the key is used as it is.
    size_t dollar = key.find(L'$');
    for (const std::wstring& name : names) {
        auto [sub, valueName] = SplitValuePath(name);
        const Value* v = nullptr;
        if (dollar == std::wstring::npos) {
            v = Find(Join(key, sub), valueName);
        } else {
            std::wstring root = key.substr(0, dollar), profile = key.substr(dollar + 1);
            // The fallback to Default is decided value by value, so a profile needs to hold only
            // what differs from Default.
            v = Find(Join(root + L"\\Profiles\\" + profile, sub), valueName);
            if (!v)
                v = Find(Join(root + L"\\Profiles\\Default", sub), valueName);
        }
        // One name that is found nowhere fails the whole request, and the caller's array pointer
        // stays null.
        if (!v)
            return ServerFailure(E_INVALIDARG);
        // The number goes out as a signed LONG, so a stored 0xFFFFFFFF arrives as -1. The bits are
        // unchanged, and SetSettings casts them back to the same DWORD.
        map[name] = v->dword ? CComVariant(static_cast<LONG>(v->number)) : CComVariant(v->text.c_str());
    }
    return Answer(map, psaValues);
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::SetSettings(BSTR bstrProfileName, SAFEARRAY* saSettings) {
    PropertyMap map;
    bool unpacked = true;
    // The exception must not leave a COM method. It is turned into a flag, so that the call is
    // still logged before it is refused.
    try {
        ServiceUtils::SafeArrayPtr2Map(saSettings, map);
    } catch (const HRXEx&) {
        unpacked = false;
    }
    std::wstring key = Bstr(bstrProfileName), list;
    for (const auto& [name, value] : map) {
        // For the log each value is turned into text, whatever its type: two numbers appear as
        // "A=1;B=2". A value that cannot be converted is shown as a question mark and does not
        // stop the call.
        CComVariant text;
        std::wstring shown = SUCCEEDED(VariantChangeType(&text, &value, 0, VT_BSTR)) && text.vt == VT_BSTR
                                 ? Bstr(text.bstrVal)
                                 : L"?";
        list += (list.empty() ? L"" : L";") + name + L"=" + shown;
    }
    HRESULT hr = Enter(L"SetSettings", key + L" " + list);
    if (FAILED(hr))
        return hr;
    if (!unpacked)
        return ServerFailure(DISP_E_TYPEMISMATCH);
    size_t dollar = key.find(L'$');
    for (const auto& [name, value] : map) {
        auto [sub, valueName] = SplitValuePath(name);
        // The raw key is tested first because it contains a dollar sign and would otherwise be
        // split into root and profile. In that form the name "A\B\C" writes value C of key "A\B".
        // A profile key writes to that profile alone; Default is used as a fallback only when
        // reading.
        std::wstring target;
        if (key == kRaw)
            target = sub;
        else if (dollar == std::wstring::npos)
            target = Join(key, sub);
        else
            target = Join(key.substr(0, dollar) + L"\\Profiles\\" + key.substr(dollar + 1), sub);
        // lVal serves both types, since the signed and unsigned members of a VARIANT share their
        // storage.
        if (value.vt == VT_I4 || value.vt == VT_UI4)
            SetDword(target, valueName, static_cast<DWORD>(value.lVal));
        else if (value.vt == VT_BSTR)
            SetText(target, valueName, Bstr(value.bstrVal));
        // Any other type fails this pair alone (0x8007065E on the server), which is skipped.
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::GetProtectedSettings(BSTR bstrProfileName, SAFEARRAY* saSettings,
                                                              SAFEARRAY** ppsaValues) {
    std::vector<std::wstring> names;
    bool wellFormed = Names(saSettings, names);
    std::wstring key = Bstr(bstrProfileName);
    // Only the key is logged here, not the requested names.
    HRESULT hr = Enter(L"GetProtectedSettings", key);
    if (FAILED(hr))
        return hr;
    *ppsaValues = nullptr;
    if (!wellFormed)
        return ServerFailure(E_INVALIDARG);
    PropertyMap map;
    for (const std::wstring& name : names) {
        auto [sub, valueName] = SplitValuePath(name);
        // Reports that a text value exists without giving its content away: the name comes back
        // with an empty string. Missing values and numbers are left out of the answer.
        if (const Value* v = Find(Join(key, sub), valueName); v && !v->dword)
            map[name] = CComVariant(L"");
    }
    return Answer(map, ppsaValues);
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::SetProtectedSettings(BSTR bstrProfileName, SAFEARRAY* saInfo) {
    PropertyMap map;
    // Unlike in SetSettings, an array that cannot be unpacked is refused before Enter, so such a
    // call leaves no entry in the log.
    try {
        ServiceUtils::SafeArrayPtr2Map(saInfo, map);
    } catch (const HRXEx&) {
        return ServerFailure(DISP_E_TYPEMISMATCH);
    }
    std::wstring key = Bstr(bstrProfileName);
    // The names and values are kept out of the log, so CallsOf shows just which key was written.
    HRESULT hr = Enter(L"SetProtectedSettings", key);
    if (FAILED(hr))
        return hr;
    for (const auto& [name, value] : map) {
        // As in SetSettings, a name may carry a subkey. Pairs that are not strings are passed over
        // without an error.
        auto [sub, valueName] = SplitValuePath(name);
        if (value.vt == VT_BSTR)
            SetText(Join(key, sub), valueName, Bstr(value.bstrVal));
    }
    return S_OK;
}

namespace {

// Creating, renaming and deleting a profile work under this fixed root, whereas GetProfilesList
// takes its root from the caller.
const std::wstring kProfilesKey = L"SOFTWARE\\Norvane\\Kyrix for Exchange\\Profiles";

// Bars the dollar sign in addition to the characters that IsGroupName refuses, because GetSettings
// and SetSettings split a key at its first dollar sign.
bool IsProfileName(const std::wstring& name) {
    return !name.empty() && name.find_first_of(L"\\/:*?\"<>|$") == std::wstring::npos;
}

} // namespace

HRESULT STDMETHODCALLTYPE FakeAdminLink::CreateNewProfile(BSTR bstrProfileName) {
    std::wstring name = Bstr(bstrProfileName);
    HRESULT hr = Enter(L"CreateNewProfile", name);
    if (FAILED(hr))
        return hr;
    if (!IsProfileName(name))
        return ServerFailure(E_INVALIDARG);
    std::vector<std::wstring> existing = Subkeys(kProfilesKey);
    // Duplicates are ruled out before any priority is touched, so a refused call changes nothing.
    for (const std::wstring& other : existing)
        if (Upper(other) == Upper(name))
            return ServerFailure(HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
    // Makes room at the top: profiles with priorities 1 and 2 move to 2 and 3, and the new one
    // takes 1. Default does not take part, nor does a profile without a numeric Priority.
    for (const std::wstring& other : existing)
        if (Upper(other) != L"DEFAULT")
            if (const Value* v = Find(kProfilesKey + L"\\" + other, L"Priority"); v && v->dword)
                SetDword(kProfilesKey + L"\\" + other, L"Priority", v->number + 1);
    SetDword(kProfilesKey + L"\\" + name, L"Priority", 1);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::RenameProfile(BSTR bstrOldName, BSTR bstrNewName) {
    std::wstring from = Bstr(bstrOldName), to = Bstr(bstrNewName);
    HRESULT hr = Enter(L"RenameProfile", from + L" " + to);
    if (FAILED(hr))
        return hr;
    // Default cannot be renamed, since the other profiles fall back to it when settings are read.
    if (!IsProfileName(to) || Upper(from) == L"DEFAULT")
        return ServerFailure(E_INVALIDARG);
    std::wstring oldPrefix = Upper(kProfilesKey + L"\\" + from), newPath = kProfilesKey + L"\\" + to;
    bool found = false;
    for (const std::wstring& other : Subkeys(kProfilesKey)) {
        // The comparison ignores case and includes the profile being renamed, so a change of case
        // alone is refused as already existing.
        if (Upper(other) == Upper(to))
            return ServerFailure(HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
        found = found || Upper(other) == Upper(from);
    }
    if (!found)
        return ServerFailure(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    // Renamed keys are gathered here and inserted after the loop. Put straight into m_keys, they
    // could land ahead of the iterator and be visited again.
    std::map<std::wstring, Key> moved;
    for (auto it = m_keys.begin(); it != m_keys.end();) {
        // Matches the profile's own key or one below it. The backslash in the second test keeps a
        // rename of "Day" from catching "Daylight" as well.
        if (it->first == oldPrefix || it->first.compare(0, oldPrefix.size() + 1, oldPrefix + L"\\") == 0) {
            Key key = it->second;
            // Exchanges the front of the path and keeps the rest: renaming Day to Night turns
            // "...\Profiles\Day\Rules" into "...\Profiles\Night\Rules". The key is then filed
            // again under its new upper-cased path.
            key.path = newPath + key.path.substr(oldPrefix.size());
            moved[Upper(key.path)] = key;
            it = m_keys.erase(it);
        } else {
            ++it;
        }
    }
    m_keys.insert(moved.begin(), moved.end());
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::DeleteProfile(BSTR bstrProfileName) {
    std::wstring name = Bstr(bstrProfileName);
    HRESULT hr = Enter(L"DeleteProfile", name);
    if (FAILED(hr))
        return hr;
    if (!IsProfileName(name) || Upper(name) == L"DEFAULT")
        return ServerFailure(E_INVALIDARG);
    // Removes the profile with everything below it; a name that does not exist still gives S_OK.
    // The remaining priorities are not closed up: deleting 2 out of 1, 2 and 3 leaves 1 and 3.
    std::wstring prefix = Upper(kProfilesKey + L"\\" + name);
    for (auto it = m_keys.begin(); it != m_keys.end();)
        if (it->first == prefix || it->first.compare(0, prefix.size() + 1, prefix + L"\\") == 0)
            it = m_keys.erase(it);
        else
            ++it;
    return S_OK;
}

// The string is newly allocated, and the caller has to free it.
HRESULT STDMETHODCALLTYPE FakeAdminLink::GetSelectedNotificator(BSTR* pbstrNotifierCLSID) {
    HRESULT hr = Enter(L"GetSelectedNotificator", L"");
    if (FAILED(hr))
        return hr;
    *pbstrNotifierCLSID = SysAllocString(m_notifier.c_str());
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::SetSelectedNotificator(BSTR bstrNotifierCLSID) {
    std::wstring clsid = Bstr(bstrNotifierCLSID);
    HRESULT hr = Enter(L"SetSelectedNotificator", clsid);
    if (FAILED(hr))
        return hr;
    // A class ID is accepted only if it equals, case included, the CLSID text registered under one
    // of these three senders. Those keys must therefore be loaded or set before the call. A
    // refusal leaves the earlier selection in place.
    for (const wchar_t* sender : {L"MAPI", L"SMTP", L"HTTP"}) {
        const Value* v =
            Find(std::wstring(L"SOFTWARE\\Norvane\\Strata Suite\\NotificationProtocol\\") + sender, L"CLSID");
        if (v && !v->dword && !clsid.empty() && v->text == clsid) {
            m_notifier = clsid;
            return S_OK;
        }
    }
    return ServerFailure(E_INVALIDARG);
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::SendTestMessage(BSTR bstrNotifierCLSID, SAFEARRAY* psaParameters,
                                                         SAFEARRAY* psaAttachments) {
    SentTest sent;
    sent.clsid = Bstr(bstrNotifierCLSID);
    HRESULT hr = Enter(L"SendTestMessage", sent.clsid);
    if (FAILED(hr))
        return hr;
    PropertyMap parameters, attachments;
    // Both arrays are unpacked before anything is recorded, so a malformed one leaves no
    // half-filled entry in m_tests.
    try {
        ServiceUtils::SafeArrayPtr2Map(psaParameters, parameters);
        ServiceUtils::SafeArrayPtr2Map(psaAttachments, attachments);
    } catch (const HRXEx&) {
        return ServerFailure(DISP_E_TYPEMISMATCH);
    }
    // A parameter that is not a string is recorded with empty text so that its name still shows,
    // while an attachment of another type is dropped.
    for (const auto& [name, value] : parameters)
        sent.parameters[name] = value.vt == VT_BSTR ? Bstr(value.bstrVal) : std::wstring();
    // The BSTR of an attachment carries raw bytes. Its length is therefore taken in bytes, which
    // preserves odd sizes and embedded zeros.
    for (const auto& [name, value] : attachments)
        if (value.vt == VT_BSTR)
            sent.attachments[name] = value.bstrVal ? std::string(reinterpret_cast<const char*>(value.bstrVal),
                                                                 SysStringByteLen(value.bstrVal))
                                                   : std::string();
    m_tests.push_back(std::move(sent));
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::CheckAccountExistence(BSTR bstrUPNUser, BSTR bstrPassword,
                                                               ULONG* pdwCheckRes) {
    std::wstring user = Bstr(bstrUPNUser);
    HRESULT hr = Enter(L"CheckAccountExistence", user);
    if (FAILED(hr))
        return hr;
    // Wrong credentials are not a failed call: the method returns S_OK and the verdict travels in
    // *pdwCheckRes, 0 for accepted and 1326 otherwise. While m_account is empty, no credentials
    // are accepted. The log holds the user name but not the password.
    bool accepted = !m_account.empty() && user == m_account && Bstr(bstrPassword) == m_accountPassword;
    *pdwCheckRes = accepted ? 0 : 1326;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::GetExchangeVersion(BSTR* pbstrVersion) {
    HRESULT hr = Enter(L"GetExchangeVersion", L"");
    if (FAILED(hr))
        return hr;
    // With no version set, the caller's string is left as it was. Otherwise it is freed first, so
    // it must come in as null or as a valid BSTR.
    if (!m_version.empty()) {
        SysFreeString(*pbstrVersion);
        *pbstrVersion = SysAllocString(m_version.c_str());
    }
    return S_OK;
}

// Does the work for the methods that list profiles, groups, rules and reports: the caller passes
// the parent key and its own name for the log, and gets the direct subkeys back as an array of
// BSTRs.
HRESULT FakeAdminLink::NameList(const std::wstring& key, const std::wstring& method, SAFEARRAY** out) {
    HRESULT hr = Enter(method, key);
    if (FAILED(hr))
        return hr;
    *out = nullptr;
    // A key that does not exist is an error, whereas an existing key without subkeys gives S_OK
    // and a null array. Callers have to expect both.
    if (!m_keys.count(Upper(key)))
        return ServerFailure(HRXEx::FromWin32(2));
    std::vector<std::wstring> names = Subkeys(key);
    if (names.empty())
        return S_OK;
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(names.size()));
    for (LONG i = 0; i < static_cast<LONG>(names.size()); ++i) {
        BSTR name = SysAllocString(names[static_cast<size_t>(i)].c_str());
        SafeArrayPutElement(array, &i, name);
        // SafeArrayPutElement stores a copy of the string, so the local one has to be freed.
        SysFreeString(name);
    }
    *out = array;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::GetProfilesList(BSTR bstrProfile, SAFEARRAY** psaProfiles) {
    return NameList(Join(Bstr(bstrProfile), L"Profiles"), L"GetProfilesList", psaProfiles);
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::GetGroupsList(BSTR bstrProfile, SAFEARRAY** psaGroups) {
    return NameList(Join(Bstr(bstrProfile), L"Groups"), L"GetGroupsList", psaGroups);
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::GetRulesList(BSTR bstrSource, SAFEARRAY** psaRules) {
    std::wstring path = Bstr(bstrSource);
    // Sources are accepted with and without a closing backslash: "A" and "A\" both lead to
    // "A\Rules".
    if (path.empty() || path.back() != L'\\')
        path += L'\\';
    return NameList(path + L"Rules", L"GetRulesList", psaRules);
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::DeleteRule(BSTR bstrSource) {
    std::wstring key = Bstr(bstrSource);
    HRESULT hr = Enter(L"DeleteRule", key);
    if (FAILED(hr))
        return hr;
    // The argument is the full path of the key and not a bare name. The key goes with everything
    // below it, and a path that matches nothing still gives S_OK.
    std::wstring upper = Upper(key);
    for (auto it = m_keys.begin(); it != m_keys.end();)
        if (it->first == upper || it->first.compare(0, upper.size() + 1, upper + L"\\") == 0)
            it = m_keys.erase(it);
        else
            ++it;
    return S_OK;
}

void FakeAdminLink::AddIncident(const Incident& incident) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_incidents.push_back(incident);
}

size_t FakeAdminLink::IncidentCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_incidents.size();
}

// Returns a page of incidents, starting at a position. The column mask is only noted in the log;
// the answer holds all seven columns whether or not one is given.
HRESULT STDMETHODCALLTYPE FakeAdminLink::GetIncidents(LONG lCurrentPos, LONG cFetch, SAFEARRAY* psaTablMask,
                                                      SAFEARRAY** ppsaRes, LONG* pnewPos) {
    HRESULT hr = Enter(L"GetIncidents", std::to_wstring(lCurrentPos) + L" " + std::to_wstring(cFetch) +
                                            (psaTablMask ? L" mask" : L""));
    if (FAILED(hr))
        return hr;
    if (!ppsaRes || !pnewPos || lCurrentPos < 0 || cFetch < 0)
        return ServerFailure(E_INVALIDARG);
    std::vector<Incident> slice;
    {
        // Copied out, so a long answer does not hold up the other callers.
        std::lock_guard<std::mutex> lock(m_lock);
        // Both figures are clamped to what exists. With five incidents, position 3 and a fetch of
        // 10 give two rows and the new position 5; position 9 gives no rows and stays 9.
        size_t first = std::min(static_cast<size_t>(lCurrentPos), m_incidents.size());
        size_t count = std::min(static_cast<size_t>(cFetch), m_incidents.size() - first);
        slice.assign(m_incidents.begin() + long(first), m_incidents.begin() + long(first + count));
    }
    const size_t count = slice.size();
    *ppsaRes = nullptr;
    *pnewPos = lCurrentPos + static_cast<LONG>(count);
    // The end of the list shows as a null array together with an unchanged position, unlike in
    // GetItems, which reports -1.
    if (!count)
        return S_OK;
    // The answer is nested three deep: an array of rows, each row an array of seven cells, each
    // cell a pair of column number and text.
    SAFEARRAY* rows = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(count));
    for (LONG r = 0; r < static_cast<LONG>(count); ++r) {
        const Incident& incident = slice[static_cast<size_t>(r)];
        SAFEARRAY* cells = SafeArrayCreateVector(VT_VARIANT, 0, 7);
        for (LONG c = 0; c < 7; ++c) {
            SAFEARRAY* pair = SafeArrayCreateVector(VT_VARIANT, 0, 2);
            CComVariant column(static_cast<ULONG>(c));
            CComVariant value(incident[static_cast<size_t>(c)].c_str());
            LONG zero = 0, one = 1;
            SafeArrayPutElement(pair, &zero, &column);
            SafeArrayPutElement(pair, &one, &value);
            VARIANT holder;
            VariantInit(&holder);
            // The plain VARIANT takes over the pair just built. SafeArrayPutElement copies it into
            // the cells, and VariantClear then destroys the original. The finished row is handed
            // to the outer array in the same way.
            holder.vt = VT_ARRAY | VT_VARIANT;
            holder.parray = pair;
            SafeArrayPutElement(cells, &c, &holder);
            VariantClear(&holder);
        }
        VARIANT holder;
        VariantInit(&holder);
        holder.vt = VT_ARRAY | VT_VARIANT;
        holder.parray = cells;
        SafeArrayPutElement(rows, &r, &holder);
        VariantClear(&holder);
    }
    *ppsaRes = rows;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::ClearIncidents(VARIANT varTime, LONG Priority) {
    CComVariant time;
    // Accepts any type that converts to a double, a DATE included. hr is reused for Enter below,
    // which is why the outcome of the conversion is judged later by the type of time.
    HRESULT hr = VariantChangeType(&time, &varTime, 0, VT_R8);
    std::wstring shown = SUCCEEDED(hr) ? std::to_wstring(time.dblVal) : L"?";
    hr = Enter(L"ClearIncidents", shown + L" " + std::to_wstring(Priority));
    if (FAILED(hr))
        return hr;
    if (time.vt != VT_R8)
        return ServerFailure(DISP_E_TYPEMISMATCH);
    std::lock_guard<std::mutex> lock(m_lock);
    std::erase_if(m_incidents, [&](const Incident& incident) {
        double date = std::wcstod(incident[4].c_str(), nullptr);
        // Priority chooses the comparison and is no severity. With incidents dated 10, 20 and 30
        // and a time of 20, 0 removes the one dated 10, 1 removes the one dated 30, and any other
        // number removes the one dated 20.
        return Priority == 0 ? date < time.dblVal : Priority == 1 ? date > time.dblVal : date == time.dblVal;
    });
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::GetStat(BSTR bstrProfileName, SAFEARRAY** ppsaStat) {
    HRESULT hr = Enter(L"GetStat", Bstr(bstrProfileName));
    if (FAILED(hr))
        return hr;
    PropertyMap map;
    // There is one set of counters for all profiles; the profile name only goes into the log.
    for (const auto& [name, value] : m_counters)
        map[name] = CComVariant(value.c_str());
    return Answer(map, ppsaStat);
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::ClearStat(BSTR bstrProfile) {
    HRESULT hr = Enter(L"ClearStat", Bstr(bstrProfile));
    if (FAILED(hr))
        return hr;
    // Resets the texts to "0" but keeps the names, so GetStat still returns the same set of
    // counters afterwards.
    for (auto& [name, value] : m_counters)
        value = L"0";
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::GetProductInfo(SAFEARRAY** ppsaInfo) {
    HRESULT hr = Enter(L"GetProductInfo", L"");
    if (FAILED(hr))
        return hr;
    PropertyMap map;
    for (const auto& [name, value] : m_productInfo)
        map[name] = CComVariant(value.c_str());
    return Answer(map, ppsaInfo);
}

namespace {

// Packs a map into a variant that can itself be a value in another map, which is how GetItems
// builds its nested answer. VariantCopy duplicates the array, so the result does not depend on the
// holder, which ends with this function.
CComVariant ArrayOf(const PropertyMap& map) {
    CVariantArray holder;
    ServiceUtils::Map2SafeArray(map, holder);
    CComVariant out;
    VariantCopy(&out, &holder);
    return out;
}

// The elements must be BSTRs, as each is read straight into one. A null array or one without
// vector bounds gives an empty list, and an element that cannot be read is skipped.
std::vector<std::wstring> Ids(SAFEARRAY* array) {
    std::vector<std::wstring> ids;
    LONG lower = 0;
    ULONG count = 0;
    if (!array || !CVariantArray::VectorBounds(array, &lower, &count))
        return ids;
    for (ULONG i = 0; i < count; ++i) {
        LONG index = lower + LONG(i);
        BSTR id = nullptr;
        if (SUCCEEDED(SafeArrayGetElement(array, &index, &id))) {
            ids.push_back(Bstr(id));
            SysFreeString(id);
        }
    }
    return ids;
}

std::wstring Joined(const std::vector<std::wstring>& ids) {
    std::wstring out;
    for (const std::wstring& id : ids)
        out += (out.empty() ? L"" : L",") + id;
    return out;
}

} // namespace

// Returns the number under which the client will know the object. Numbers are counted up and not
// reused, so an ID stays valid while deletions shift the positions that GetItems pages through.
std::wstring FakeAdminLink::AddQuarantined(const QuarantinedObject& object) {
    std::lock_guard<std::mutex> lock(m_lock);
    long id = m_nextItem++;
    m_quarantine.emplace_back(id, object);
    return std::to_wstring(id);
}

std::vector<std::wstring> FakeAdminLink::QuarantineIds() const {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<std::wstring> ids;
    for (const auto& [id, object] : m_quarantine)
        ids.push_back(std::to_wstring(id));
    return ids;
}

std::vector<std::vector<std::wstring>> FakeAdminLink::Rescanned() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_rescanned;
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::GetItems(BSTR bstrProfile, LONG lCurrentPos, LONG cFetch,
                                                  SAFEARRAY** ppsaRes, LONG* plNewPos) {
    HRESULT hr = Enter(L"GetItems", Bstr(bstrProfile) + L" " + std::to_wstring(lCurrentPos) + L" " +
                                        std::to_wstring(cFetch));
    if (FAILED(hr))
        return hr;
    if (!ppsaRes || !plNewPos || lCurrentPos < 0 || cFetch < 0)
        return ServerFailure(E_INVALIDARG);
    // Held until the answer is complete, because the loop works on references into m_quarantine.
    std::lock_guard<std::mutex> lock(m_lock);
    *ppsaRes = nullptr;
    size_t first = std::min(size_t(lCurrentPos), m_quarantine.size());
    size_t count = std::min(size_t(cFetch), m_quarantine.size() - first);
    // The end is reported as position -1 with a null array. With three objects, position 2 and a
    // fetch of 5 give one object and position 3; the next call from 3 gives -1.
    if (!count) {
        *plNewPos = -1;
        return S_OK;
    }
    // Names must stay in table order, which a PropertyMap would sort away.
    CVariantArray out;
    out.CreateArray(VT_VARIANT, ULONG(count), 0);
    for (size_t i = 0; i < count; ++i) {
        const auto& [id, object] = m_quarantine[first + i];
        // Describes one object as a map of named sections, each of which is an array made from a
        // map of its own.
        PropertyMap sections;
        sections[L"MsgProps"] = ArrayOf({{L"PR_ATTACH_FILENAME", CComVariant(object.fileName.c_str())}});
        sections[L"DateTime"] = ArrayOf({{L"DateTime", CComVariant(object.date.c_str())}});
        PropertyMap viruses;
        // Viruses are numbered from zero, so two of them become Object0 and Object1. Without any,
        // the section is still present but empty.
        for (size_t v = 0; v < object.viruses.size(); ++v)
            viruses[L"Object" + std::to_wstring(v)] = CComVariant(object.viruses[v].c_str());
        sections[L"Viruses"] = ArrayOf(viruses);
        // Leaves the section out altogether instead of sending it empty, so a test can see how a
        // client copes without sender, subject and recipients.
        if (!object.omitMacros)
            sections[L"Macroses"] = ArrayOf({{L"MessageSender", CComVariant(object.sender.c_str())},
                                             {L"MessageSubject", CComVariant(object.subject.c_str())},
                                             {L"MessageRecipients", CComVariant(object.recipients.c_str())}});
        CVariantArray pair;
        pair.CreateArray(VT_VARIANT, 2, 0);
        CComVariant name(std::to_wstring(id).c_str());
        CComVariant description = ArrayOf(sections);
        LONG zero = 0, one = 1;
        SafeArrayPutElement(pair.GetArray(), &zero, &name);
        SafeArrayPutElement(pair.GetArray(), &one, &description);
        LONG index = LONG(i);
        // Stores a copy of the pair, ID first and description second; the local pair cleans up its
        // own array.
        SafeArrayPutElement(out.GetArray(), &index, static_cast<VARIANT*>(&pair));
    }
    *plNewPos = lCurrentPos + LONG(count);
    *ppsaRes = out.GetArray();
    // Detaches the array as Answer does, since it now belongs to the caller.
    out.vt = VT_EMPTY;
    out.parray = nullptr;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::DeleteItems(BSTR bstrProfileName, SAFEARRAY* psaEIDs) {
    // Unpacked before Enter, because the log entry lists the IDs.
    std::vector<std::wstring> ids = Ids(psaEIDs);
    HRESULT hr = Enter(L"DeleteItems", Bstr(bstrProfileName) + L" " + Joined(ids));
    if (FAILED(hr))
        return hr;
    std::lock_guard<std::mutex> lock(m_lock);
    // IDs that match nothing are ignored, and the call succeeds all the same.
    std::erase_if(m_quarantine, [&](const auto& entry) {
        return std::find(ids.begin(), ids.end(), std::to_wstring(entry.first)) != ids.end();
    });
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::ScaningItems(BSTR bstrProfileName, SAFEARRAY* psaEIDs) {
    std::vector<std::wstring> ids = Ids(psaEIDs);
    HRESULT hr = Enter(L"ScaningItems", Bstr(bstrProfileName) + L" " + Joined(ids));
    if (FAILED(hr))
        return hr;
    std::lock_guard<std::mutex> lock(m_lock);
    // The request is only recorded, one list per call, for Rescanned to return. The quarantine
    // itself does not change, and the IDs are not checked against it.
    m_rescanned.push_back(ids);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::GetItem(BSTR bstrProfile, BSTR bstrEID, BSTR* pbstrRes) {
    HRESULT hr = Enter(L"GetItem", Bstr(bstrProfile) + L" " + Bstr(bstrEID));
    if (FAILED(hr))
        return hr;
    if (!pbstrRes)
        return ServerFailure(E_POINTER);
    *pbstrRes = nullptr;
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& [id, object] : m_quarantine)
        if (std::to_wstring(id) == Bstr(bstrEID)) {
            // Two failures are kept apart: an object that exists without a body gives Win32 error
            // 2, an unknown ID gives E_INVALIDARG. A body that exists is returned as raw bytes in
            // a BSTR, so its length has to be read in bytes.
            if (!object.hasBody)
                return ServerFailure(HRXEx::FromWin32(2));
            *pbstrRes = SysAllocStringByteLen(object.body.data(), UINT(object.body.size()));
            return S_OK;
        }
    return ServerFailure(E_INVALIDARG);
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::Purge(BSTR bstrProfile, LONG lMaxAge) {
    HRESULT hr = Enter(L"Purge", Bstr(bstrProfile) + L" " + std::to_wstring(lMaxAge));
    if (FAILED(hr))
        return hr;
    std::lock_guard<std::mutex> lock(m_lock);
    // Object dates are OLE automation dates, counted in days. Day 25569 of that count is the Unix
    // epoch, so the current time in seconds is divided by 86400 and added to it.
    const double now = 25569.0 + double(std::time(nullptr)) / 86400.0;
    std::erase_if(m_quarantine, [&](const auto& entry) {
        // The age is in days: 7 removes objects dated a week ago or earlier, and 0 empties the
        // quarantine whatever the dates. Text that is not a number reads as date 0 and so counts
        // as very old.
        return lMaxAge == 0 || std::wcstod(entry.second.date.c_str(), nullptr) <= now - lMaxAge;
    });
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::GetFileAsSetting(BSTR bstrFileName, BSTR* pbstrContent) {
    std::wstring path = Bstr(bstrFileName);
    HRESULT hr = Enter(L"GetFileAsSetting", path);
    if (FAILED(hr))
        return hr;
    std::lock_guard<std::mutex> lock(m_lock);
    // Byte files, as stored by SetFileAsSetting, come before text files of the same path. Their
    // content is returned byte for byte, while the text files below are returned as wide
    // characters.
    if (auto bytes = m_byteFiles.find(path); bytes != m_byteFiles.end()) {
        // The string passed in is freed before it is replaced, so it must be null or a valid BSTR.
        // When the file is not found it is left untouched.
        SysFreeString(*pbstrContent);
        *pbstrContent = SysAllocStringByteLen(bytes->second.data(), static_cast<UINT>(bytes->second.size()));
        return S_OK;
    }
    auto found = m_files.find(path);
    if (found == m_files.end())
        return ServerFailure(HRXEx::FromWin32(2));
    SysFreeString(*pbstrContent);
    *pbstrContent = SysAllocStringLen(found->second.data(), static_cast<UINT>(found->second.size()));
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::WriteFileContents(BSTR bstrFileName, BSTR bstrFileContent) {
    std::wstring path = Bstr(bstrFileName);
    HRESULT hr = Enter(L"WriteFileContents", path);
    if (FAILED(hr))
        return hr;
    std::lock_guard<std::mutex> lock(m_lock);
    // Creates the file or replaces its whole content, in memory only. Null content gives an empty
    // file, not an error.
    m_files[path] =
        bstrFileContent ? std::wstring(bstrFileContent, SysStringLen(bstrFileContent)) : std::wstring();
    return S_OK;
}

// ---- groups, their list files and the directory

namespace {

const std::wstring kAppKey = L"SOFTWARE\\Norvane\\Kyrix for Exchange";
const std::wstring kGroupsKey = kAppKey + L"\\Groups";

bool IsGroupName(const std::wstring& name) {
    return !name.empty() && name.find_first_of(L"\\/:*?\"<>|") == std::wstring::npos;
}

// Frees the string it replaces, so *out has to be null or a valid BSTR on entry.
HRESULT PutText(BSTR* out, const std::wstring& text) {
    SysFreeString(*out);
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return S_OK;
}

} // namespace

HRESULT STDMETHODCALLTYPE FakeAdminLink::CreateNewGroup(BSTR bstrGroupName) {
    std::wstring name = Bstr(bstrGroupName);
    HRESULT hr = Enter(L"CreateNewGroup", name);
    if (FAILED(hr))
        return hr;
    if (!IsGroupName(name))
        return ServerFailure(E_INVALIDARG);
    for (const std::wstring& other : Subkeys(kGroupsKey))
        if (Upper(other) == Upper(name))
            return ServerFailure(HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
    // A new group starts with a copy of the values of DefaultGroup, without its subkeys, or empty
    // if there is no such key. The iterator stays usable after Open, since inserting into a map
    // does not invalidate it.
    auto source = m_keys.find(Upper(kAppKey + L"\\DefaultGroup"));
    Key& group = Open(kGroupsKey + L"\\" + name);
    if (source != m_keys.end())
        group.values = source->second.values;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::RenameGroup(BSTR bstrOldName, BSTR bstrNewName) {
    std::wstring from = Bstr(bstrOldName), to = Bstr(bstrNewName);
    HRESULT hr = Enter(L"RenameGroup", from + L" " + to);
    if (FAILED(hr))
        return hr;
    // A change of case alone is refused here as an invalid argument, before the search for
    // duplicates could report the group as its own rival.
    if (!IsGroupName(to) || Upper(from) == Upper(to))
        return ServerFailure(E_INVALIDARG);
    bool found = false;
    for (const std::wstring& other : Subkeys(kGroupsKey)) {
        if (Upper(other) == Upper(to))
            return ServerFailure(HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
        found = found || Upper(other) == Upper(from);
    }
    if (!found)
        return ServerFailure(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    auto old = m_keys.find(Upper(kGroupsKey + L"\\" + from));
    // The values are copied first because erasing the entry destroys them. Open then files them
    // under the new name in its new spelling.
    std::map<std::wstring, Value> values = old->second.values;
    m_keys.erase(old);
    Open(kGroupsKey + L"\\" + to).values = values;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::DeleteGroup(BSTR bstrGroupName) {
    std::wstring name = Bstr(bstrGroupName);
    HRESULT hr = Enter(L"DeleteGroup", name);
    if (FAILED(hr))
        return hr;
    auto group = m_keys.find(Upper(kGroupsKey + L"\\" + name));
    // A malformed name is reported as not found, just like an unknown one.
    if (!IsGroupName(name) || group == m_keys.end())
        return ServerFailure(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    // The List value holds the path of the group's list file, which goes with the group. This has
    // to happen before the key is erased, as list points into it.
    if (const Value* list = Find(group->second.path, L"List"))
        m_byteFiles.erase(list->text);
    m_keys.erase(group);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::SetFileAsSetting(BSTR bstrProfile, BSTR bstrSettingName,
                                                          BSTR bstrFileName, BSTR bstrFileContent) {
    std::wstring key = Bstr(bstrProfile), setting = Bstr(bstrSettingName), file = Bstr(bstrFileName);
    HRESULT hr = Enter(L"SetFileAsSetting", key + L" " + setting + L" " + file);
    if (FAILED(hr))
        return hr;
    // Only a bare file name is accepted. Separators, a colon and the two dot names are refused, so
    // the path built below stays directly inside kFilesFolder.
    if (file.empty() || file.find_first_of(L"\\/:") != std::wstring::npos || file == L"." || file == L"..")
        return ServerFailure(E_INVALIDARG);
    auto [sub, name] = SplitValuePath(setting);
    std::wstring valueKey = Join(key, sub);
    std::wstring path = std::wstring(kFilesFolder) + L"\\" + file;
    std::lock_guard<std::mutex> lock(m_lock);
    m_byteFiles[path] = bstrFileContent ? std::string(reinterpret_cast<const char*>(bstrFileContent),
                                                      SysStringByteLen(bstrFileContent))
                                        : std::string();
    // The old path is copied before the value is overwritten, because Find returns a pointer to
    // the very entry that is about to change.
    std::wstring previous;
    if (const Value* v = Find(valueKey, name))
        previous = v->text;
    Value& value = Open(valueKey).values[Upper(name)];
    value = Value{name, false, 0, path};
    // When a setting moves from old.txt to new.txt, the old file is dropped. If the name is
    // unchanged nothing may be erased, since the new content has just been stored under that path.
    if (!previous.empty() && previous != path)
        m_byteFiles.erase(previous);
    return S_OK;
}

// The name has to match exactly here, although the look-ups below ignore case.
void FakeAdminLink::RemoveDirectoryObject(const std::wstring& name) {
    m_directory.erase(std::remove_if(m_directory.begin(), m_directory.end(),
                                     [&](const DirectoryObject& o) { return o.name == name; }),
                      m_directory.end());
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::SimpleResolveObject(BSTR bstrKeyAttrValue, BSTR bstrRequiredAttr,
                                                             BSTR* pbstrResult) {
    std::wstring key = Bstr(bstrKeyAttrValue), attribute = Bstr(bstrRequiredAttr);
    HRESULT hr = Enter(L"SimpleResolveObject", key + L" " + attribute);
    if (FAILED(hr))
        return hr;
    // Cleared before the search, so an unknown object gives S_OK with a null string instead of an
    // error.
    SysFreeString(*pbstrResult);
    *pbstrResult = nullptr;
    // The only attribute answered is objectCategory, whose text tells a group from a person.
    // Asking for another one ends like an unknown object.
    for (const DirectoryObject& object : m_directory)
        if (Upper(object.name) == Upper(key) && Upper(attribute) == L"OBJECTCATEGORY")
            return PutText(pbstrResult, object.group ? L"CN=Group,CN=Schema,CN=Configuration,DC=example"
                                                     : L"CN=Person,CN=Schema,CN=Configuration,DC=example");
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::GetObjectGUID(BSTR bstrKeyAttrValue, BSTR* pbstrResult) {
    std::wstring key = Bstr(bstrKeyAttrValue);
    HRESULT hr = Enter(L"GetObjectGUID", key);
    if (FAILED(hr))
        return hr;
    SysFreeString(*pbstrResult);
    *pbstrResult = nullptr;
    // As in SimpleResolveObject, an unknown name ends in S_OK with a null string.
    for (const DirectoryObject& object : m_directory)
        if (Upper(object.name) == Upper(key))
            return PutText(pbstrResult, object.guid);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::GetAttrByGUID(BSTR bstrObjectGUID, BSTR bstrAttrName,
                                                       VARIANT* pvrnRes) {
    std::wstring guid = Bstr(bstrObjectGUID), attribute = Bstr(bstrAttrName);
    HRESULT hr = Enter(L"GetAttrByGUID", guid + L" " + attribute);
    if (FAILED(hr))
        return hr;
    for (const DirectoryObject& object : m_directory)
        if (Upper(object.guid) == Upper(guid) && Upper(attribute) == L"NAME") {
            // Releases whatever the variant held, so the caller has to pass an initialised one.
            // Only the attribute "name" is answered; another attribute ends in the same error as
            // an unknown GUID.
            VariantClear(pvrnRes);
            pvrnRes->vt = VT_BSTR;
            pvrnRes->bstrVal = SysAllocString(object.name.c_str());
            return S_OK;
        }
    // The directory's answer for an object it no longer holds.
    return ServerFailure(static_cast<HRESULT>(0x80072030));
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::GetADGroupList(BSTR* pbstrGroupList) {
    HRESULT hr = Enter(L"GetADGroupList", L"");
    if (FAILED(hr))
        return hr;
    std::wstring joined;
    // Lists groups only, in the order in which the directory holds them, for example "Sales;
    // Staff".
    for (const DirectoryObject& object : m_directory)
        if (object.group)
            joined += (joined.empty() ? L"" : L"; ") + object.name;
    return PutText(pbstrGroupList, joined);
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::GetADGCServerName(BSTR* pbstrADGCName) {
    HRESULT hr = Enter(L"GetADGCServerName", L"");
    return FAILED(hr) ? hr : PutText(pbstrADGCName, L"gc.example");
}

// ---- configuration transfer

HRESULT STDMETHODCALLTYPE FakeAdminLink::SaveConfig(BSTR* pbstrConfig, BSTR bstrAppPath) {
    HRESULT hr = Enter(L"SaveConfig", Bstr(bstrAppPath));
    // Returns the prepared text whatever path is given; the path only goes into the log.
    return FAILED(hr) ? hr : PutText(pbstrConfig, m_config);
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::LoadConfig(BSTR bstrConfig, BSTR bstrAppPath) {
    HRESULT hr = Enter(L"LoadConfig", Bstr(bstrAppPath));
    if (FAILED(hr))
        return hr;
    // Kept for the test to inspect. The configuration is not applied to the settings, nor does it
    // become what SaveConfig returns.
    m_loadedConfigs.push_back(Bstr(bstrConfig));
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::AppendGroupsInfo(BSTR bstrAppPath, BSTR*) {
    // Only logs the call, as EraseGroupsInfo does; the caller's string is left as it is.
    HRESULT hr = Enter(L"AppendGroupsInfo", Bstr(bstrAppPath));
    return hr;
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::EraseGroupsInfo(BSTR*) {
    return Enter(L"EraseGroupsInfo", L"");
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::GetReportsList(BSTR bstrProfile, SAFEARRAY** psaReports) {
    return NameList(Join(Bstr(bstrProfile), L"Reports"), L"GetReportsList", psaReports);
}

void FakeAdminLink::SetReportTask(const std::wstring& name, const ReportTask& task) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Replaces the whole task including its run count, whereas SetReport keeps that count.
    m_tasks[Upper(name)] = task;
}

bool FakeAdminLink::HasReportTask(const std::wstring& name) const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_tasks.count(Upper(name)) != 0;
}

FakeAdminLink::ReportTask FakeAdminLink::GetReportTask(const std::wstring& name) const {
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_tasks.find(Upper(name));
    // An unknown name gives a default task, so HasReportTask is needed to tell the two apart. The
    // task is returned as a copy, which can be used after the lock is released.
    return found == m_tasks.end() ? ReportTask() : found->second;
}

namespace {

// One trigger as the server takes it: exactly 16 VT_I4 from index 0.
bool TriggerOf(const VARIANT& holder, TASK_TRIGGER& trigger) {
    if (holder.vt != (VT_ARRAY | VT_I4) || !holder.parray)
        return false;
    // An upper bound that cannot be read stays -1 and is refused by the length test below.
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(holder.parray, 1, &lower);
    SafeArrayGetUBound(holder.parray, 1, &upper);
    if (lower != 0 || upper != LONG(platform::tasks::kTriggerValueCount) - 1)
        return false;
    std::vector<LONG> values;
    for (LONG i = 0; i <= upper; ++i) {
        LONG n = 0;
        SafeArrayGetElement(holder.parray, &i, &n);
        values.push_back(n);
    }
    trigger = platform::tasks::TriggerFromValues(values);
    return true;
}

} // namespace

HRESULT STDMETHODCALLTYPE FakeAdminLink::SetReport(SAFEARRAY* Structure) {
    // With these starting values a null array counts as one of no elements, which the log shows as
    // 0.
    LONG lower = 0, upper = -1;
    if (Structure) {
        SafeArrayGetLBound(Structure, 1, &lower);
        SafeArrayGetUBound(Structure, 1, &upper);
    }
    CComVariant name, enabled, list;
    LONG i = 0;
    // Element 0 is the report name and element 1 the enabled flag. They are read ahead of Enter
    // because the log shows them; whether they are valid is judged only afterwards.
    if (Structure && lower == 0 && upper >= 1) {
        SafeArrayGetElement(Structure, &i, &name);
        i = 1;
        SafeArrayGetElement(Structure, &i, &enabled);
    }
    // A third element is optional and holds the list of triggers.
    if (upper == 2) {
        i = 2;
        SafeArrayGetElement(Structure, &i, &list);
    }
    std::wstring shown = name.vt == VT_BSTR ? Bstr(name.bstrVal) : L"?";
    // The entry ends with the number of elements, so a test can see whether a trigger list was
    // sent: "SetReport Daily 1 3" has one, "SetReport Daily 1 2" has none.
    HRESULT hr =
        Enter(L"SetReport", shown + L" " + (enabled.vt == VT_I4 ? std::to_wstring(enabled.lVal) : L"?") +
                                L" " + std::to_wstring(upper + 1));
    if (FAILED(hr))
        return hr;
    if (name.vt != VT_BSTR || enabled.vt != VT_I4 || upper < 1 || upper > 2)
        return ServerFailure(E_INVALIDARG);
    ReportTask task;
    task.enabled = enabled.lVal != 0;
    // Without a list the new task has no triggers, and storing it below drops those the report had
    // before.
    if (upper == 2) {
        if (list.vt != (VT_ARRAY | VT_VARIANT) || !list.parray)
            return ServerFailure(E_INVALIDARG);
        LONG last = -1;
        SafeArrayGetUBound(list.parray, 1, &last);
        // One bad trigger refuses the whole call. Nothing has been stored by then, so the earlier
        // task stays as it was.
        for (LONG j = 0; j <= last; ++j) {
            CComVariant element;
            SafeArrayGetElement(list.parray, &j, &element);
            TASK_TRIGGER trigger{};
            if (!TriggerOf(element, trigger))
                return ServerFailure(E_INVALIDARG);
            task.triggers.push_back(trigger);
        }
    }
    std::lock_guard<std::mutex> lock(m_lock);
    ReportTask& stored = m_tasks[Upper(Bstr(name.bstrVal))];
    // The run count is carried over, so saving a report again does not reset it. For a new report
    // the entry has just been created by the look-up.
    task.runs = stored.runs;
    stored = task;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::GetTaskEnabled(BSTR bstrTaskName, LONG* plEnabled) {
    HRESULT hr = Enter(L"GetTaskEnabled", Bstr(bstrTaskName));
    if (FAILED(hr))
        return hr;
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_tasks.find(Upper(Bstr(bstrTaskName)));
    // An unknown task is an error and not a disabled one.
    if (found == m_tasks.end())
        return ServerFailure(HRXEx::FromWin32(2));
    *plEnabled = found->second.enabled ? 1 : 0;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::ForceTaskExecution(BSTR bstrTaskName) {
    HRESULT hr = Enter(L"ForceTaskExecution", Bstr(bstrTaskName));
    if (FAILED(hr))
        return hr;
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_tasks.find(Upper(Bstr(bstrTaskName)));
    if (found == m_tasks.end())
        return ServerFailure(HRXEx::FromWin32(2));
    // Running a task only raises its count, and the enabled flag is not consulted, so a disabled
    // task can be forced as well.
    ++found->second.runs;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeAdminLink::GetReportTriggers(BSTR bstrNameReport, SAFEARRAY** psaStructTriggers,
                                                           SAFEARRAY** psaStringTriggers) {
    HRESULT hr = Enter(L"GetReportTriggers", Bstr(bstrNameReport));
    if (FAILED(hr))
        return hr;
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_tasks.find(Upper(Bstr(bstrNameReport)));
    // An unknown report and one without triggers look the same: S_OK, with both output pointers
    // left untouched. The caller has to set them to null beforehand.
    if (found == m_tasks.end() || found->second.triggers.empty())
        return S_OK;
    const std::vector<TASK_TRIGGER>& triggers = found->second.triggers;
    // The two arrays run in parallel: index i holds the values of a trigger in the first and its
    // readable text in the second.
    SAFEARRAY* structs = SafeArrayCreateVector(VT_VARIANT, 0, ULONG(triggers.size()));
    SAFEARRAY* strings = SafeArrayCreateVector(VT_BSTR, 0, ULONG(triggers.size()));
    for (LONG i = 0; i < LONG(triggers.size()); ++i) {
        platform::tasks::TriggerValues values = platform::tasks::TriggerToValues(triggers[size_t(i)]);
        CComVariant one;
        one.vt = VT_ARRAY | VT_I4;
        one.parray = SafeArrayCreateVector(VT_I4, 0, ULONG(values.size()));
        for (LONG j = 0; j < LONG(values.size()); ++j)
            SafeArrayPutElement(one.parray, &j, &values[size_t(j)]);
        // Stores a copy; the variant frees its own array at the end of each pass, and the string
        // below is freed for the same reason.
        SafeArrayPutElement(structs, &i, &one);
        BSTR text = SysAllocString(platform::tasks::TriggerText(triggers[size_t(i)]).c_str());
        SafeArrayPutElement(strings, &i, text);
        SysFreeString(text);
    }
    *psaStructTriggers = structs;
    *psaStringTriggers = strings;
    return S_OK;
}
