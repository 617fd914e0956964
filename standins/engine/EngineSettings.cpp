/*
 * Reads and writes the engine's settings as values of one registry key. The typed readers all go
 * through ReadRaw, which uses a handle shared by all threads, and turn a missing value or one of
 * the wrong type into the caller's fallback or false. Writers open the key on their own, creating
 * it if needed. Nothing but the handle is kept, so each read sees the current value.
 */
#include "standins/engine/EngineSettings.h"

#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/registry/Registry.h"

#include <cstring>
#include <memory>
#include <mutex>

namespace kvengine {

const wchar_t* const kServiceName = L"kvengine";
const wchar_t* const kParametersKey = L"SYSTEM\\CurrentControlSet\\Services\\kvengine\\Parameters";

namespace {

// Held by shared_ptr, so a thread still querying through an old handle keeps it open after another
// thread has replaced it; the last owner closes it.
struct OpenKey {
    HKEY key = nullptr;
    uint64_t machine = 0;
    ~OpenKey() { RegCloseKey(key); }
};

// The parameters key stays open between reads: a read through it sees every change at
// once, and every call reads several settings, each of which opened and closed the
// key. It is opened again for another machine (tests move between machines) or when
// the key it stands for was deleted.
std::shared_ptr<OpenKey> ParametersKey(bool again) {
    static std::mutex lock;
    static std::shared_ptr<OpenKey> kept;
    uint64_t machine = platform::MachineRootGeneration();
    std::lock_guard<std::mutex> guard(lock);
    if (kept && !again && kept->machine == machine)
        return kept;
    // The old handle is given up before the new open. If that fails, nothing is kept and the next
    // read tries again.
    kept.reset();
    auto fresh = std::make_shared<OpenKey>();
    fresh->machine = machine;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_READ, &fresh->key) != ERROR_SUCCESS) {
        fresh->key = nullptr;
        return nullptr;
    }
    kept = fresh;
    return kept;
}

bool ReadRaw(const wchar_t* name, DWORD* type, std::vector<BYTE>* data) {
    // The first attempt may use the kept handle. If its key turns out to be deleted, the second
    // forces a fresh open; a second such failure counts as no value.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::shared_ptr<OpenKey> key = ParametersKey(attempt > 0);
        if (!key)
            return false;
        DWORD size = 0;
        LSTATUS s = RegQueryValueExW(key->key, name, nullptr, type, nullptr, &size);
        if (s == ERROR_KEY_DELETED || s == ERROR_INVALID_HANDLE)
            continue;
        if (s != ERROR_SUCCESS)
            return false;
        data->assign(size + sizeof(WCHAR) * 2, 0);
        s = RegQueryValueExW(key->key, name, nullptr, type, data->data(), &size);
        if (s == ERROR_KEY_DELETED || s == ERROR_INVALID_HANDLE)
            continue;
        data->resize(size);
        return s == ERROR_SUCCESS;
    }
    return false;
}

bool WriteRaw(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kParametersKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    bool ok = RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

// The division drops an incomplete character at the end. Terminators stay in the result for the
// callers to handle.
std::wstring Chars(const std::vector<BYTE>& data) {
    std::wstring s(reinterpret_cast<const WCHAR*>(data.data()), data.size() / sizeof(WCHAR));
    return s;
}

} // namespace

// The fallback covers a missing value or a wrong type only; a value that exists but is empty comes
// back empty.
std::wstring ReadStringSetting(const wchar_t* name, const std::wstring& fallback) {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!ReadRaw(name, &type, &data) || (type != REG_SZ && type != REG_EXPAND_SZ))
        return fallback;
    std::wstring s = Chars(data);
    while (!s.empty() && s.back() == L'\0')
        s.pop_back();
    return s;
}

// Both type and size must match exactly before the bytes are copied.
DWORD ReadDwordSetting(const wchar_t* name, DWORD fallback) {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!ReadRaw(name, &type, &data) || type != REG_DWORD || data.size() != sizeof(DWORD))
        return fallback;
    DWORD v = 0;
    std::memcpy(&v, data.data(), sizeof v);
    return v;
}

// Splits at zeros and skips empty parts: "a\0b\0\0" gives "a" and "b". True with an empty list
// means the value exists, which the access check tells apart from false; on false the output is
// left untouched.
bool ReadMultiStringSetting(const wchar_t* name, std::vector<std::wstring>* values) {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!ReadRaw(name, &type, &data) || type != REG_MULTI_SZ)
        return false;
    values->clear();
    std::wstring all = Chars(data);
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find(L'\0', start);
        if (end == std::wstring::npos)
            end = all.size();
        if (end > start)
            values->push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

// The stored size includes the terminating zero, as REG_SZ expects.
bool WriteStringSetting(const wchar_t* name, const std::wstring& value) {
    return WriteRaw(name, REG_SZ, value.c_str(), DWORD((value.size() + 1) * sizeof(WCHAR)));
}

bool WriteDwordSetting(const wchar_t* name, DWORD value) {
    return WriteRaw(name, REG_DWORD, &value, sizeof value);
}

std::string BasesFolder() {
    std::wstring folder = ReadStringSetting(L"BasesFolder", std::wstring());
    if (!folder.empty())
        return platform::ToUtf8(folder);
    return platform::InstallFolder() + "/kvengine-bases";
}

// Without a mode the other settings are not read, so a normal call costs a single lookup here.
FaultSettings ReadFaults() {
    FaultSettings f;
    f.mode = ReadStringSetting(L"Fault", std::wstring());
    if (f.mode.empty())
        return f;
    f.delayMs = ReadDwordSetting(L"FaultDelayMs", 0);
    f.count = ReadDwordSetting(L"FaultCount", 3);
    f.code = ReadDwordSetting(L"FaultCode", 0);
    f.flags = ReadDwordSetting(L"FaultFlags", 0);
    f.object = ReadStringSetting(L"FaultObject", std::wstring());
    return f;
}

} // namespace kvengine
