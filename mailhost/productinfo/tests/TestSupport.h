// What the product-information tests share: a settings component over a map, the
// test process's logs folder with level 3, and waiting for a file's content.
#pragma once

#include "Common/CFileLogger.h"
#include "Common/Helpers/ServiceUtils.h"
#include "Common/Settings/SettingsHelpers.h"

#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/base/Time.h"
#include "platform/com/Atl.h"
#include "platform/com/Com.h"
#include "platform/registry/Registry.h"
#include "settings/ConfStore/ConfStore.h"

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

namespace pitest {

// Settings profiles, the first half of a store key. EnableLogs also uses kSuite as a real registry
// path.
inline const wchar_t* kApp = L"SOFTWARE\\Norvane\\Kyrix for Exchange";
inline const wchar_t* kSuite = L"SOFTWARE\\Norvane\\Strata Suite";

// Values by "profile|name"; EnumValues answers the values below "profile|base\".
class CFakeStore : public CComObjectRootEx<CComMultiThreadModel>, public IDispatchImpl<IConfStore> {
public:
    BEGIN_COM_MAP(CFakeStore)
    COM_INTERFACE_ENTRY(IConfStore)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    std::map<std::wstring, CComVariant> values;
    // A null BSTR counts as an empty string, so both lead to the same key.
    static std::wstring T(BSTR b) { return b ? std::wstring(b) : std::wstring(); }

    // E_INVALIDARG tells the caller that the value is not set; otherwise it gets its own copy to
    // clear. The map has no lock, so tests put their settings in before they start threads that
    // read them.
    HRESULT STDMETHODCALLTYPE GetSetting(BSTR profile, BSTR name, VARIANT* v) override {
        auto it = values.find(T(profile) + L"|" + T(name));
        if (it == values.end())
            return E_INVALIDARG;
        return VariantCopy(v, &it->second);
    }
    HRESULT STDMETHODCALLTYPE SetSetting(BSTR profile, BSTR name, VARIANT* v) override {
        values[T(profile) + L"|" + T(name)] = *v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EnumValues(BSTR profile, BSTR base, SAFEARRAY** out) override {
        // Lists direct children only. With base Settings, the key Settings\HMMode gives HMMode,
        // while Settings\VersionControl\Enabled is left out because of its second backslash. An
        // empty base lists the top level of the profile.
        std::wstring prefix = T(profile) + L"|" + (T(base).empty() ? std::wstring() : T(base) + L"\\");
        PropertyMap map;
        for (const auto& v : values)
            if (v.first.compare(0, prefix.size(), prefix) == 0 &&
                v.first.find(L'\\', prefix.size()) == std::wstring::npos)
                map.emplace(v.first.substr(prefix.size()), v.second);
        // Nothing below the base is reported as an error, the same one as for a missing value, and
        // not as an empty array.
        if (map.empty())
            return E_INVALIDARG;
        CVariantArray array;
        ServiceUtils::Map2SafeArray(map, array);
        CComVariant copy;
        HRESULT hr = VariantCopy(&copy, &array);
        *out = copy.parray;
        // The array now belongs to the caller. Clearing the type keeps the destructor of copy from
        // freeing it.
        copy.vt = VT_EMPTY;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LoadSettings(BSTR, BSTR, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ResolveEmailToProfile(BSTR, BSTR, BSTR*, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DeleteSettings(BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE PutProtectedText(BSTR, BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetProtectedText(BSTR, BSTR, BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ReloadInternalCache() override { return S_OK; }
};

// Holds the reference taken in InstallFakeStore. Each install puts a new, empty store here, and
// the lookups read this pointer when they are called, so they follow the change.
inline CFakeStore* g_store = nullptr;

// The fake answers both the component lookup and the typed setting reads.
inline void InstallFakeStore() {
    CComObject<CFakeStore>* p = nullptr;
    CComObject<CFakeStore>::CreateInstance(&p);
    // CreateInstance returns an object without references; this one keeps it alive for the
    // lookups.
    p->AddRef();
    g_store = p;
    ServiceUtils::SetInProcessHost(
        [](const wchar_t*, IUnknown** answer) {
            // The answer is a stream holding the marshalled interface, not the store itself, and
            // it is the same for any component name.
            IStream* stream = nullptr;
            CoMarshalInterThreadInterfaceInStream(IID_IConfStore, static_cast<IConfStore*>(g_store), &stream);
            *answer = stream;
        },
        nullptr);
    SettingsHelpers::SetSettingsLookup([](IConfStore** store) {
        *store = static_cast<IConfStore*>(g_store);
        (*store)->AddRef();
        return S_OK;
    });
}

// Needs InstallFakeStore first, since it writes through g_store. An existing value is replaced.
inline void Put(const std::wstring& profile, const std::wstring& name, const CComVariant& value) {
    g_store->values[profile + L"|" + name] = value;
}

inline void SetRegistryString(const std::wstring& path, const wchar_t* name, const std::wstring& value) {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    // REG_SZ data includes the closing zero, so one is added here, and the size below is in bytes,
    // not characters.
    std::wstring data = value + L'\0';
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.data()),
                   static_cast<DWORD>(data.size() * sizeof(wchar_t)));
    RegCloseKey(key);
}

inline void SetRegistryDword(const std::wstring& path, const wchar_t* name, DWORD value) {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

// Level 3 into <machine>/logs; call before the first log line of the process.
inline std::string EnableLogs() {
    std::string logs = platform::EnsureMachineFolder("logs");
    // Both values are written before Init, so the logger can find them. The registry path ends in
    // a slash and the returned one does not, so callers add their own.
    SetRegistryDword(std::wstring(kSuite) + L"\\Logging", L"DumpToLog", 3);
    SetRegistryString(std::wstring(kSuite) + L"\\Logging", L"DebugLogsPath", platform::FromUtf8(logs + "/"));
    stdex::singleton<CFileLogger>::Instance().Init(L"MailHost.log");
    return logs;
}

// A missing file gives an empty string, so a test can start waiting before the file exists. Binary
// mode keeps line ends as they were written.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The condition is tried before the first sleep, so one that already holds returns at once. The
// unsigned subtraction survives a wrap of the tick count: from 0xFFFFFFF0 to 0x10 it gives 32.
inline bool WaitFor(const std::function<bool()>& condition, DWORD limitMs = 30000) {
    DWORD start = GetTickCount();
    while (!condition()) {
        if (GetTickCount() - start > limitMs)
            return false;
        Sleep(20);
    }
    return true;
}

// Reads the whole file again on each try and accepts the text anywhere in it, so a line left by an
// earlier pass ends the wait immediately.
inline bool WaitForText(const std::string& path, const std::string& text) {
    return WaitFor([&] { return ReadFile(path).find(text) != std::string::npos; });
}

} // namespace pitest
