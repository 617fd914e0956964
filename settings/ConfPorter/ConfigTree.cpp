// The configuration tree: registry, configuration XML and registry scripts.
#include "settings/ConfPorter/ConfigTree.h"

#include "platform/base/Text.h"
#include "platform/file/File.h"
#include "platform/registry/RegScript.h"
#include "platform/registry/Registry.h"

#include <algorithm>
#include <cwctype>
#include <fstream>
#include <set>
#include <sstream>

namespace {

// Written as the first line by SaveToRegFile. LoadFromRegFile does not check for it: the line
// starts with neither a bracket, a quote nor @, so it is passed over.
const wchar_t kRegHeader[] = L"Windows Registry Editor Version 5.00";
// Paths in the tree never carry this prefix; it is put in front when a script or file is written
// and cut off again when a file is read.
const wchar_t kKeyPrefix[] = L"HKEY_LOCAL_MACHINE\\";

struct MachineValue {
    const wchar_t* suffix; // appended to the application path
    const wchar_t* name;
};
// In ascending ordinal order of key path.
const MachineValue kMachineValues[] = {
    {L"", L"InstallPath"},
    {L"", L"Version"},
    {L"", L"SubVersion"},
    {L"", L"Build"},
    {L"\\Profiles\\Default\\Quarantine\\Disk", L"Path"},
    {L"\\Settings", L"UIDB"},
};
// Must stay spelled exactly like the suffix in the table, because ApplyMachineValues recognises
// the row by a case-sensitive comparison; without a match the path would not be spread to the
// profiles.
const wchar_t kQuarantineSuffix[] = L"\\Profiles\\Default\\Quarantine\\Disk";

// Owns one open key and closes it on every way out of a function. Copying is barred because two
// owners would close the same handle twice.
class RegKey {
public:
    RegKey() = default;
    ~RegKey() {
        if (key_)
            RegCloseKey(key_);
    }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    // Pass this to one open call per object: a second open would overwrite the handle without
    // closing the first.
    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

// A value's type and data, whatever their size.
LSTATUS QueryValue(HKEY key, const std::wstring& name, DWORD* type, std::vector<BYTE>* data) {
    DWORD size = 0;
    LSTATUS rc = RegQueryValueExW(key, name.c_str(), nullptr, type, nullptr, &size);
    // The data may grow between the size query and the read, so the pair is repeated up to eight
    // times; after that the caller gets ERROR_MORE_DATA.
    for (int attempt = 0; rc == ERROR_SUCCESS && attempt < 8; ++attempt) {
        // The extra zeroed character keeps the buffer non-empty for a value without data, so that
        // the call receives a real pointer. With size 10 the buffer has 12 bytes, 10 are offered,
        // and the result is cut to what was read.
        data->assign(size + sizeof(WCHAR), 0);
        DWORD got = size;
        rc = RegQueryValueExW(key, name.c_str(), nullptr, type, data->data(), &got);
        if (rc == ERROR_MORE_DATA) { // grew in between
            rc = RegQueryValueExW(key, name.c_str(), nullptr, type, nullptr, &size);
            continue;
        }
        if (rc == ERROR_SUCCESS)
            data->resize(got);
        return rc;
    }
    return rc == ERROR_SUCCESS ? ERROR_MORE_DATA : rc;
}

// Registry strings may come with one terminator, several or none, so the length is found by
// scanning up to the first null or the end of the data. An odd last byte is dropped: 7 bytes give
// at most 3 characters.
std::wstring StringData(const std::vector<BYTE>& data) {
    const wchar_t* chars = reinterpret_cast<const wchar_t*>(data.data());
    size_t count = data.size() / sizeof(WCHAR);
    size_t length = 0;
    while (length < count && chars[length] != L'\0')
        ++length;
    return std::wstring(chars, length);
}

// A name read by index into a buffer that grows while enumerate answers
// ERROR_MORE_DATA; enumerate(buffer, &length) is one RegEnum* call.
template <class Enumerate> LSTATUS ReadGrowingName(std::wstring* name, Enumerate enumerate) {
    std::vector<wchar_t> buffer(1024);
    for (;;) {
        // Set anew in each round, because the call overwrites the length.
        DWORD length = static_cast<DWORD>(buffer.size());
        LSTATUS rc = enumerate(buffer.data(), &length);
        // The buffer grows from 1024 characters by a factor of four up to 1048576; if that is
        // still too small, ERROR_MORE_DATA goes back to the caller instead of looping on.
        if (rc == ERROR_MORE_DATA && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (rc == ERROR_SUCCESS)
            name->assign(buffer.data(), length);
        return rc;
    }
}

// Passes no data buffer, so ERROR_MORE_DATA can only mean that the name did not fit, which is what
// ReadGrowingName relies on.
LSTATUS EnumValueName(HKEY key, DWORD index, std::wstring* name, DWORD* type) {
    return ReadGrowingName(name, [&](wchar_t* buffer, DWORD* length) {
        return RegEnumValueW(key, index, buffer, length, nullptr, type, nullptr, nullptr);
    });
}

// Name, type and data of the value at the index in one call when the buffers sized
// from the key's information suffice, else through the name and a query.
LSTATUS EnumValue(HKEY key, DWORD index, std::vector<wchar_t>& nameBuffer, std::vector<BYTE>& dataBuffer,
                  std::wstring* name, DWORD* type, std::vector<BYTE>* data) {
    DWORD nameLength = static_cast<DWORD>(nameBuffer.size());
    DWORD size = static_cast<DWORD>(dataBuffer.size());
    LSTATUS rc =
        RegEnumValueW(key, index, nameBuffer.data(), &nameLength, nullptr, type, dataBuffer.data(), &size);
    if (rc == ERROR_SUCCESS) {
        name->assign(nameBuffer.data(), nameLength);
        data->assign(dataBuffer.begin(), dataBuffer.begin() + size);
        return rc;
    }
    // ERROR_NO_MORE_ITEMS leaves here unchanged, since ReadKey ends its loop on it. Only
    // ERROR_MORE_DATA is worth a second try, as the value may have grown after the buffers were
    // sized.
    if (rc != ERROR_MORE_DATA)
        return rc;
    rc = EnumValueName(key, index, name, type);
    if (rc == ERROR_SUCCESS)
        rc = QueryValue(key, *name, type, data);
    return rc;
}

LSTATUS EnumKeyName(HKEY key, DWORD index, std::wstring* name) {
    return ReadGrowingName(name, [&](wchar_t* buffer, DWORD* length) {
        return RegEnumKeyExW(key, index, buffer, length, nullptr, nullptr, nullptr, nullptr);
    });
}

// Gives false for a missing key, a missing value and any type other than REG_SZ, and leaves the
// text untouched then, so that the caller can fall back on what it has.
bool ReadMachineString(const std::wstring& keyPath, const std::wstring& name, std::wstring* text) {
    RegKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, key.out()) != ERROR_SUCCESS)
        return false;
    DWORD type = 0;
    std::vector<BYTE> data;
    if (QueryValue(key.get(), name, &type, &data) != ERROR_SUCCESS || type != REG_SZ)
        return false;
    *text = StringData(data);
    return true;
}

bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towupper(a[i]) != std::towupper(b[i]))
            return false;
    return true;
}

// The key path is the application path or below it, with no empty part.
// The key of the administration transport's installation values (who administers,
// the limits of the listener): an imported configuration never sets or removes them.
const wchar_t kInstallationOwned[] = L"\\AdminGate\\RPC";

// The character after the prefix decides: with the application path Software\App, the key
// Software\App\AdminGate\RPC\X is owned, while Software\App\AdminGate\RPCX is not. The length test
// comes first so that the index stays in range.
bool InstallationOwned(const std::wstring& keyPath, const std::wstring& applicationPath) {
    std::wstring owned = applicationPath + kInstallationOwned;
    return keyPath.size() >= owned.size() && EqualNoCase(keyPath.substr(0, owned.size()), owned) &&
           (keyPath.size() == owned.size() || keyPath[owned.size()] == L'\\');
}

// The installed values of the owned key, to be written back after the tree is replaced.
platform::registry::ScriptKey InstalledOwnedKey(const std::wstring& applicationPath) {
    platform::registry::ScriptKey key;
    std::wstring path = applicationPath + kInstallationOwned;
    key.path = platform::ToUtf8(std::wstring(L"HKEY_LOCAL_MACHINE\\") + path);
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) {
        // An empty path tells WriteToRegistry that there is no such key to put back; otherwise the
        // script would create an empty one.
        key.path.clear();
        return key;
    }
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD nameLength = 256, type = 0, size = 0;
        if (RegEnumValueW(h, i, name, &nameLength, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
            break;
        std::string data(size, '\0');
        // The first call replaced the buffer size with the length of the name, without room for
        // the terminator, so it must be reset before the second call.
        nameLength = 256;
        if (RegEnumValueW(h, i, name, &nameLength, nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                          &size) != ERROR_SUCCESS)
            break;
        data.resize(size);
        platform::registry::ScriptValue v;
        v.name = platform::ToUtf8(std::wstring(name, nameLength));
        v.type = type;
        if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) // stored as UTF-16LE
            v.data = platform::ToUtf16LE(
                std::wstring(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t)));
        else
            v.data = std::move(data);
        key.values.push_back(std::move(v));
    }
    RegCloseKey(h);
    return key;
}

bool InsideApplication(const std::wstring& keyPath, const std::wstring& applicationPath) {
    if (keyPath.size() < applicationPath.size() ||
        !EqualNoCase(keyPath.substr(0, applicationPath.size()), applicationPath))
        return false;
    std::wstring rest = keyPath.substr(applicationPath.size());
    if (rest.empty())
        return true;
    if (rest[0] != L'\\')
        return false;
    for (size_t i = 0; i < rest.size(); ++i)
        if (rest[i] == L'\\' && (i + 1 == rest.size() || rest[i + 1] == L'\\'))
            return false;
    return true;
}

// Key and value names compare without case in the registry: machine values go into
// the entry the registry will use, whatever case the received text gave it.
CConfKeyMap::iterator FindKeyNoCase(CConfKeyMap& map, const std::wstring& path) {
    auto exact = map.find(path);
    if (exact != map.end())
        return exact;
    for (auto it = map.begin(); it != map.end(); ++it)
        if (EqualNoCase(it->first, path))
            return it;
    return map.end();
}

// Adds an empty entry under the given spelling when no spelling of the key exists, so the map can
// grow here; do not call it while iterating over the same map.
CConfValueMap& KeyNoCase(CConfKeyMap& map, const std::wstring& path) {
    auto found = FindKeyNoCase(map, path);
    return found != map.end() ? found->second : map[path];
}

CConfValueMap::iterator FindValueNoCase(CConfValueMap& values, const std::wstring& name) {
    auto exact = values.find(name);
    if (exact != values.end())
        return exact;
    for (auto it = values.begin(); it != values.end(); ++it)
        if (EqualNoCase(it->first, name))
            return it;
    return values.end();
}

// Sets the value under its own name, dropping every other spelling of it.
void SetValueNoCase(CConfValueMap& values, const std::wstring& name, const std::wstring& text) {
    for (auto it = values.begin(); it != values.end();)
        it = EqualNoCase(it->first, name) ? values.erase(it) : std::next(it);
    values[name] = text;
}

bool IsHex(wchar_t c) {
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

// REG_SZ data includes its terminator, so the null is added before the conversion: "ab" becomes 6
// bytes.
std::string StringBytes(const std::wstring& text) {
    std::wstring terminated = text;
    terminated.push_back(L'\0');
    return platform::ToUtf16LE(terminated);
}

// Counterpart of ReadQuoted: C:\Logs is written as C:\\Logs, and a quote gets a backslash in front
// so that it does not end the text early.
std::wstring EscapeScript(const std::wstring& text) {
    std::wstring out;
    out.reserve(text.size() + 2);
    for (wchar_t c : text) {
        if (c == L'\\' || c == L'"')
            out.push_back(L'\\');
        out.push_back(c);
    }
    return out;
}

// Reads a quoted text starting after its opening quote; \\ and \" are escapes, any
// other backslash stands for itself. Returns the position after the closing quote.
size_t ReadQuoted(const std::wstring& line, size_t pos, std::wstring* text, bool* closed) {
    text->clear();
    *closed = false;
    while (pos < line.size()) {
        wchar_t c = line[pos];
        if (c == L'\\' && pos + 1 < line.size() && (line[pos + 1] == L'\\' || line[pos + 1] == L'"')) {
            text->push_back(line[pos + 1]);
            pos += 2;
            continue;
        }
        if (c == L'"') {
            *closed = true;
            return pos + 1;
        }
        text->push_back(c);
        ++pos;
    }
    return pos;
}

} // namespace

// Pads to eight digits so that IsDwordText recognises the result: 255 prints as ff, gets six zeros
// and becomes dword:000000ff.
std::wstring DwordToText(DWORD value) {
    wchar_t buffer[16];
    swprintf(buffer, 16, L"%x", static_cast<unsigned>(value));
    std::wstring digits = buffer;
    return L"dword:" + std::wstring(digits.size() < 8 ? 8 - digits.size() : 0, L'0') + digits;
}

// Skips the six characters of dword: without checking them, then reads hex digits up to the first
// other character. The digits ff give 15, then 15 * 16 + 15 = 255. Text of six characters or fewer
// gives 0; beyond eight digits the upper ones are shifted out.
DWORD TextToDword(const std::wstring& text) {
    if (text.size() <= 6)
        return 0;
    size_t pos = 6;
    while (pos < text.size() && std::iswspace(text[pos]))
        ++pos;
    DWORD value = 0;
    for (; pos < text.size() && IsHex(text[pos]); ++pos) {
        wchar_t c = text[pos];
        // Setting bit 0x20 turns an upper case letter into its lower case form, so A and a both
        // give 10.
        unsigned digit = c <= L'9' ? c - L'0' : (c | 0x20) - L'a' + 10;
        value = (value << 4) | digit;
    }
    return value;
}

// The form alone carries the type, since the tree keeps only text: a lower case dword: and exactly
// eight hex digits, 14 characters in all, is written as REG_DWORD, anything else as REG_SZ.
bool IsDwordText(const std::wstring& text) {
    if (text.size() != 14 || text.compare(0, 6, L"dword:") != 0)
        return false;
    for (size_t i = 6; i < 14; ++i)
        if (!IsHex(text[i]))
            return false;
    return true;
}

CConfigTree::CConfigTree(const std::wstring& applicationPath) : m_strApplicationPath(applicationPath) {}

// Keeps the reason beside the fixed failure code, so a refusal can be written as a single return
// statement.
HRESULT CConfigTree::Fail(const std::wstring& why) {
    m_strError = why;
    return CONFTREE_E_FAILED;
}

// An application key that cannot be opened gives an empty tree and S_OK, not an error.
HRESULT CConfigTree::ReadFromRegistry() {
    m_KeyMap.clear();
    m_strError.clear();
    return ReadKey(m_strApplicationPath);
}

// Stores the key's values first and then calls itself for each subkey, adding to the same map.
// Only REG_DWORD and REG_SZ values enter the tree; keys that cannot be opened for reading and
// writing are left out.
HRESULT CConfigTree::ReadKey(const std::wstring& keyPath) {
    RegKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ | KEY_WRITE, key.out()) !=
        ERROR_SUCCESS)
        return S_OK;
    CConfValueMap values;
    DWORD maxName = 0, maxData = 0;
    RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxName,
                     &maxData, nullptr, nullptr);
    // The reported maximum does not count the terminator, hence the one added. If the query failed
    // both sizes are 0, and EnumValue gets longer items through its slower way.
    std::vector<wchar_t> nameBuffer(std::max<DWORD>(maxName + 1, 1024));
    std::vector<BYTE> dataBuffer(maxData + sizeof(WCHAR));
    for (DWORD index = 0;; ++index) {
        std::wstring name;
        DWORD type = 0;
        std::vector<BYTE> data;
        LSTATUS rc = EnumValue(key.get(), index, nameBuffer, dataBuffer, &name, &type, &data);
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        if (rc != ERROR_SUCCESS)
            continue; // this one is unreadable; the index still moves on
        if (type == REG_DWORD && data.size() >= sizeof(DWORD)) {
            DWORD value = 0;
            memcpy(&value, data.data(), sizeof(DWORD));
            values[name] = DwordToText(value);
        } else if (type == REG_SZ) {
            // These three describe the installed program, not its settings, and are left out at
            // every level; on the application key ApplyMachineValues supplies them from the
            // registry.
            if (name == L"Build" || name == L"Version" || name == L"SubVersion")
                continue;
            values[name] = StringData(data);
        }
    }
    // Stored even without values, so that an empty key is exported too and exists again after an
    // import.
    m_KeyMap[keyPath] = std::move(values);

    std::vector<std::wstring> subkeys;
    for (DWORD index = 0;; ++index) {
        std::wstring name;
        LSTATUS rc = EnumKeyName(key.get(), index, &name);
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        if (rc == ERROR_SUCCESS)
            subkeys.push_back(keyPath + L"\\" + name);
    }
    // The names are collected before descending, so the enumeration of this key is finished when
    // its subkeys are read.
    for (const std::wstring& subkey : subkeys)
        ReadKey(subkey);
    return S_OK;
}

// Lets this machine's own values win over those of a received configuration: if the text has
// InstallPath D:\A and the registry C:\B, the tree ends up with C:\B. It must run after the tree
// is loaded and before WriteToRegistry, which replaces the registry contents read here.
HRESULT CConfigTree::ApplyMachineValues() {
    std::wstring quarantinePath;
    bool haveQuarantine = false;
    for (const MachineValue& row : kMachineValues) {
        std::wstring keyPath = m_strApplicationPath + row.suffix;
        bool isQuarantine = std::wstring(row.suffix) == kQuarantineSuffix;
        std::wstring text;
        if (ReadMachineString(keyPath, row.name, &text)) {
            SetValueNoCase(KeyNoCase(m_KeyMap, keyPath), row.name, text);
        } else {
            // This machine lacks it: the received text, if any, stays.
            auto key = FindKeyNoCase(m_KeyMap, keyPath);
            if (key == m_KeyMap.end())
                continue;
            auto value = FindValueNoCase(key->second, row.name);
            if (value == key->second.end())
                continue;
            text = value->second;
        }
        // Reached with either the machine's path or the received one; when neither exists the loop
        // has already moved on, and the profiles keep their own paths.
        if (isQuarantine) {
            quarantinePath = text;
            haveQuarantine = true;
        }
    }
    if (haveQuarantine)
        SpreadQuarantinePath(quarantinePath);
    return S_OK;
}

// Gives every profile that has at least one subkey in the tree the same quarantine path, adding
// its Quarantine\Disk key where it is missing. Profiles spelled differently only in case count as
// one.
HRESULT CConfigTree::SpreadQuarantinePath(const std::wstring& pathText) {
    // The registry ignores case, so "profiles" is the same key as "Profiles".
    const std::wstring prefix = m_strApplicationPath + L"\\Profiles\\";
    // The names are gathered first because the second loop may insert keys into the map that this
    // one walks.
    std::vector<std::wstring> profiles;
    for (const auto& entry : m_KeyMap) {
        const std::wstring& keyPath = entry.first;
        if (keyPath.size() < prefix.size() || !EqualNoCase(keyPath.substr(0, prefix.size()), prefix))
            continue;
        // For ...\Profiles\Default\Quarantine\Disk the rest is Default\Quarantine\Disk, and the
        // part before the first backslash, Default, is the profile.
        std::wstring rest = keyPath.substr(prefix.size());
        size_t slash = rest.find(L'\\');
        if (slash == std::wstring::npos || slash == 0)
            continue; // the profile's own key, or no name
        std::wstring profile = rest.substr(0, slash);
        bool known = false;
        for (const std::wstring& p : profiles)
            known = known || EqualNoCase(p, profile);
        if (!known)
            profiles.push_back(profile);
    }
    for (const std::wstring& profile : profiles)
        SetValueNoCase(KeyNoCase(m_KeyMap, prefix + profile + L"\\Quarantine\\Disk"), L"Path", pathText);
    return S_OK;
}

// Builds one script: delete the application key, write the tree, put back the installation's own
// key. The order matters, since the deletion would otherwise remove what was just written.
HRESULT CConfigTree::WriteToRegistry() {
    m_strError.clear();
    // With an empty path the deletion at the head of the script would name HKEY_LOCAL_MACHINE
    // itself.
    if (m_strApplicationPath.empty())
        return Fail(L"no application path");
    using platform::registry::ScriptKey;
    using platform::registry::ScriptValue;
    std::vector<ScriptKey> script;
    ScriptKey drop;
    drop.path = platform::ToUtf8(kKeyPrefix + m_strApplicationPath);
    drop.remove = true;
    script.push_back(drop);
    // Check everything before the transaction: a refused configuration changes nothing.
    for (const auto& entry : m_KeyMap) {
        const std::wstring& keyPath = entry.first;
        // Entries with this prefix are not registry keys, so they must be passed over before the
        // path check, which would refuse the whole configuration because of them.
        if (keyPath.compare(0, wcslen(GROUP_INFO_FILE_PREFIX), GROUP_INFO_FILE_PREFIX) == 0)
            continue;
        if (!InsideApplication(keyPath, m_strApplicationPath))
            return Fail(L"the configuration names a key outside " + m_strApplicationPath + L": \"" + keyPath +
                        L"\"");
        if (InstallationOwned(keyPath, m_strApplicationPath))
            continue; // the installation's own values stay as installed
        ScriptKey key;
        key.path = platform::ToUtf8(kKeyPrefix + keyPath);
        for (const auto& value : entry.second) {
            ScriptValue v;
            v.name = platform::ToUtf8(value.first);
            if (IsDwordText(value.second)) {
                DWORD number = TextToDword(value.second);
                v.type = REG_DWORD;
                v.data.assign(reinterpret_cast<const char*>(&number), sizeof(number));
            } else {
                v.type = REG_SZ;
                v.data = StringBytes(value.second);
            }
            key.values.push_back(std::move(v));
        }
        script.push_back(std::move(key));
    }
    // Read while the old contents are still there: once the script has run, the deleted values
    // could no longer be fetched.
    platform::registry::ScriptKey owned = InstalledOwnedKey(m_strApplicationPath);
    if (!owned.path.empty())
        script.push_back(std::move(owned));
    // One transaction: the old contents are deleted and the new ones written, or
    // nothing happens at all.
    DWORD rc = platform::registry::ApplyRegScript(script);
    if (rc != ERROR_SUCCESS)
        return Fail(L"the registry refused the configuration (error " + std::to_wstring(rc) +
                    L"); it is unchanged");
    return S_OK;
}

// Path and texts run in parallel: one text for the key name, then two per value. A key with two
// values gives Config->Key->Name*PropName*PropVal*PropName*PropVal and five texts, so both must be
// extended together.
bool CConfigTree::BuildDocument(CXmlConfigDocument& document) const {
    for (const auto& entry : m_KeyMap) {
        std::wstring path = L"Config->Key->Name";
        std::vector<std::wstring> texts{entry.first};
        for (const auto& value : entry.second) {
            path += L"*PropName*PropVal";
            texts.push_back(value.first);
            texts.push_back(value.second);
        }
        if (FAILED(document.AddByPath(path, texts)))
            return false;
    }
    return true;
}

HRESULT CConfigTree::SaveToXmlString(BSTR* out) {
    CXmlConfigDocument document(L"");
    BuildDocument(document);
    std::wstring text;
    document.GetText(&text);
    // The string passes to the caller, who frees it with SysFreeString. It is allocated by length,
    // so its size does not depend on a terminator.
    if (out) {
        *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        if (!*out)
            return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CConfigTree::LoadFromXmlString(BSTR text) {
    m_KeyMap.clear();
    m_strError.clear();
    // The length comes from the BSTR itself, and a null BSTR counts as empty text.
    std::wstring copy = text ? std::wstring(text, SysStringLen(text)) : std::wstring();
    CXmlConfigDocument document(L"");
    if (FAILED(document.LoadText(copy)))
        return Fail(L"the configuration text cannot be parsed");
    // FillTree may have stored some keys before it failed; the map is emptied so that no partial
    // configuration can be written later.
    if (FAILED(document.FillTree(m_KeyMap))) {
        m_KeyMap.clear();
        std::wstring why = document.ParseError();
        return Fail(why.empty() ? L"the text holds no Config element" : L"the text is refused: " + why);
    }
    return S_OK;
}

// Same document as SaveToXmlString, but a failure to write also leaves a message with the file
// name in m_strError.
HRESULT CConfigTree::SaveToXmlFile(const std::wstring& filePath) {
    m_strError.clear();
    CXmlConfigDocument document(L"");
    BuildDocument(document);
    // The console reports a file it could not write.
    if (FAILED(document.Save(filePath, true)))
        return Fail(L"the configuration cannot be written to \"" + filePath + L"\"");
    return S_OK;
}

// Unlike LoadFromXmlString, this names the file in each message, since the reader of the message
// may not know which one was chosen.
HRESULT CConfigTree::LoadFromXmlFile(const std::wstring& filePath) {
    m_KeyMap.clear();
    m_strError.clear();
    CXmlConfigDocument document(L"");
    // A file that cannot be read is reported, so that nothing unusable goes further.
    if (FAILED(document.LoadFile(filePath))) {
        std::wstring why = document.ParseError();
        return Fail(L"\"" + filePath + L"\" cannot be loaded" + (why.empty() ? L"" : L": " + why));
    }
    if (FAILED(document.FillTree(m_KeyMap))) {
        m_KeyMap.clear();
        return Fail(L"\"" + filePath + L"\" holds no Config element");
    }
    return S_OK;
}

// Writes UTF-8 without a byte order mark, which LoadFromRegFile takes as its default. Failures
// give CONFTREE_E_REGFILE and no text in m_strError.
HRESULT CConfigTree::SaveToRegFile(const std::wstring& filePath) {
    std::ofstream file(platform::ToLinuxPath(filePath), std::ios::binary | std::ios::trunc);
    if (!file)
        return CONFTREE_E_REGFILE;
    std::wstring text = std::wstring(kRegHeader) + L"\n\n";
    for (const auto& entry : m_KeyMap) {
        text += L"[" + std::wstring(kKeyPrefix) + entry.first + L"]\n";
        for (const auto& value : entry.second) {
            text += L"\"" + EscapeScript(value.first) + L"\"=";
            // The tree's form of a number is already the script's form, so it goes out bare; in
            // quotes it would be a string.
            if (IsDwordText(value.second))
                text += value.second;
            else
                text += L"\"" + EscapeScript(value.second) + L"\"";
            text += L"\n";
        }
        text += L"\n";
    }
    std::string bytes = platform::ToUtf8(text);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffered bytes, so the state is tested afterwards; a full disk may show
    // only here.
    file.close();
    return file ? S_OK : CONFTREE_E_REGFILE;
}

HRESULT CConfigTree::LoadFromRegFile(const std::wstring& filePath) {
    m_KeyMap.clear();
    std::ifstream file(platform::ToLinuxPath(filePath), std::ios::binary);
    if (!file)
        return CONFTREE_E_REGFILE;
    std::ostringstream content;
    content << file.rdbuf();
    std::string bytes = content.str();
    std::wstring text;
    // The first bytes choose the decoding: FF FE means UTF-16LE, EF BB BF means UTF-8 with a mark,
    // anything else plain UTF-8. The mark is cut off so that it does not stick to the first line.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE)
        text = platform::FromUtf16LE(std::string_view(bytes).substr(2));
    else if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        text = platform::FromUtf8(std::string_view(bytes).substr(3));
    else
        text = platform::FromUtf8(bytes);

    bool haveKey = false;
    std::wstring keyPath;
    CConfValueMap values;
    // Stores the section read so far. It runs at each new key line and once after the loop,
    // without which the last key would be lost; before the first key line it does nothing.
    auto flush = [&] {
        if (haveKey)
            m_KeyMap[keyPath] = values;
    };
    const std::wstring keyOpen = L"[" + std::wstring(kKeyPrefix);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(L'\n', pos);
        std::wstring line = text.substr(pos, end == std::wstring::npos ? std::wstring::npos : end - pos);
        pos = end == std::wstring::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == L'\r')
            line.pop_back();
        // The opening is 20 characters long, so a line needs at least 22 to hold a path of one
        // character and the closing bracket.
        if (line.size() > keyOpen.size() + 1 && line.compare(0, keyOpen.size(), keyOpen) == 0 &&
            line.back() == L']') {
            flush();
            haveKey = true;
            // [HKEY_LOCAL_MACHINE\Software\App] gives Software\App, the form without prefix that
            // the other methods expect.
            keyPath = line.substr(keyOpen.size(), line.size() - keyOpen.size() - 1);
            values.clear();
            continue;
        }
        size_t equals;
        std::wstring name, value;
        bool closed = false;
        if (!line.empty() && line[0] == L'"') {
            equals = ReadQuoted(line, 1, &name, &closed);
            if (!closed || equals >= line.size() || line[equals] != L'=')
                continue;
        } else if (!line.empty() && line[0] == L'@' && line.size() > 1 && line[1] == L'=') {
            // The default value is stored under an empty name; the equals sign is at position 1,
            // just as ReadQuoted would report it for a quoted name.
            equals = 1;
        } else {
            continue;
        }
        size_t start = equals + 1;
        if (start < line.size() && line[start] == L'"') {
            ReadQuoted(line, start + 1, &value, &closed);
        } else {
            // Unquoted data is kept as it stands, so dword:0000000a is already in the form that
            // IsDwordText accepts.
            value = line.substr(start);
        }
        if (haveKey)
            values[name] = value;
    }
    flush();
    return S_OK;
}
