// Registration tables written to and removed from HKEY_CLASSES_ROOT; the in-process
// server module's entry points built on them.
#include "platform/com/Registration.h"

#include "platform/base/Text.h"
#include "platform/com/TypeInfo.h"
#include "platform/com/Com.h"
#include "platform/registry/Registry.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <string>

namespace platform::com {
namespace {

// Turns registration tables into keys under HKEY_CLASSES_ROOT and removes them again. The Module
// functions walk a module's linked object map and call the class, AppID and type library functions
// for each part, which in turn go through the small registry helpers here. Registering stops at
// the first error and leaves what was already written, while unregistering a module carries on and
// reports the first error.
LSTATUS SetValue(const std::wstring& path, const wchar_t* name, const std::wstring& value) {
    HKEY key = nullptr;
    LSTATUS st = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                 &key, nullptr);
    if (st != ERROR_SUCCESS)
        return st;
    // The byte count includes the terminating null: a value of three characters is stored as four.
    st = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        DWORD((value.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
    return st;
}

// Makes a key without setting a value, for entries whose presence alone carries the meaning.
LSTATUS MakeKey(const std::wstring& path) {
    HKEY key = nullptr;
    LSTATUS st = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                 &key, nullptr);
    if (st == ERROR_SUCCESS)
        RegCloseKey(key);
    return st;
}

// Missing keys count as deleted, so unregistering twice succeeds. That covers the second call too,
// where the key itself may already be gone with its tree.
LSTATUS DeleteTree(const std::wstring& path) {
    LSTATUS st = RegDeleteTreeW(HKEY_CLASSES_ROOT, path.c_str());
    if (st == ERROR_FILE_NOT_FOUND)
        return ERROR_SUCCESS;
    if (st == ERROR_SUCCESS)
        st = RegDeleteKeyW(HKEY_CLASSES_ROOT, path.c_str());
    return st == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : st;
}

// For example, ERROR_ACCESS_DENIED (5) becomes 0x80070005.
HRESULT Result(LSTATUS st) {
    return st == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(st);
}

} // namespace

HRESULT RegisterClassKeys(const ClassRegistration& r, const wchar_t* modulePath, const GUID* moduleAppId) {
    const std::wstring clsid = GuidString(*r.clsid);
    const std::wstring desc = r.description ? r.description : L"";
    const std::wstring key = L"CLSID\\" + clsid;
    LSTATUS st = ERROR_SUCCESS;
    // Does nothing once st holds an error, so the calls below need no checks and the first failure
    // is the one returned.
    auto set = [&](const std::wstring& path, const wchar_t* name, const std::wstring& value) {
        if (st == ERROR_SUCCESS)
            st = SetValue(path, name, value);
    };
    if (r.progId) {
        set(r.progId, nullptr, desc);
        set(std::wstring(r.progId) + L"\\CLSID", nullptr, clsid);
    }
    if (r.versionIndependentProgId) {
        set(r.versionIndependentProgId, nullptr, desc);
        set(std::wstring(r.versionIndependentProgId) + L"\\CLSID", nullptr, clsid);
        if (r.progId)
            set(std::wstring(r.versionIndependentProgId) + L"\\CurVer", nullptr, r.progId);
    }
    set(key, nullptr, desc);
    // The class's own AppID wins over the module's.
    const GUID* appId = r.appId ? r.appId : moduleAppId;
    if (appId)
        set(key, L"AppID", GuidString(*appId));
    if (r.progId)
        set(key + L"\\ProgID", nullptr, r.progId);
    if (r.versionIndependentProgId)
        set(key + L"\\VersionIndependentProgID", nullptr, r.versionIndependentProgId);
    const std::wstring server = key + (r.localServer ? L"\\LocalServer32" : L"\\InprocServer32");
    set(server, nullptr, modulePath ? modulePath : L"");
    // A threading model only applies to servers loaded into the caller's process, so it is left
    // out for a local server.
    if (r.threadingModel && !r.localServer)
        set(server, L"ThreadingModel", r.threadingModel);
    if (r.typeLib)
        set(key + L"\\TypeLib", nullptr, GuidString(*r.typeLib));
    if (r.programmable && st == ERROR_SUCCESS)
        st = MakeKey(key + L"\\Programmable");
    return Result(st);
}

HRESULT UnregisterClassKeys(const ClassRegistration& r) {
    LSTATUS st = ERROR_SUCCESS;
    if (r.progId)
        st = DeleteTree(r.progId);
    if (st == ERROR_SUCCESS && r.versionIndependentProgId)
        st = DeleteTree(r.versionIndependentProgId);
    // Takes all subkeys along, so server, ProgID and TypeLib entries need no deletion of their
    // own.
    if (st == ERROR_SUCCESS)
        st = DeleteTree(L"CLSID\\" + GuidString(*r.clsid));
    return Result(st);
}

HRESULT RegisterAppIdKeys(const AppIdRegistration& r) {
    const std::wstring id = GuidString(*r.appId);
    LSTATUS st = SetValue(L"AppID\\" + id, nullptr, r.name ? r.name : L"");
    // Lets the AppID be looked up from the module's name.
    if (st == ERROR_SUCCESS && r.moduleKey)
        st = SetValue(std::wstring(L"AppID\\") + r.moduleKey, L"AppID", id);
    return Result(st);
}

HRESULT UnregisterAppIdKeys(const AppIdRegistration& r) {
    LSTATUS st = DeleteTree(L"AppID\\" + GuidString(*r.appId));
    if (st == ERROR_SUCCESS && r.moduleKey)
        st = DeleteTree(std::wstring(L"AppID\\") + r.moduleKey);
    return Result(st);
}

// Returns an empty string when no loaded module contains the address.
std::wstring ModulePathOf(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) && info.dli_fname) {
        char resolved[4096];
        // Makes the loader's name absolute and resolves symbolic links, since that name may be
        // relative to the working directory. If this fails, the name is used as it is.
        if (realpath(info.dli_fname, resolved))
            return platform::FromUtf8(resolved);
        return platform::FromUtf8(info.dli_fname);
    }
    return L"";
}

// The first entry with the class id wins. Its factory receives the creator function and answers
// for riid; the registry is not consulted.
HRESULT ModuleGetClassObject(REFCLSID clsid, REFIID riid, void** ppv, ObjectMapEntry* map) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    for (ObjectMapEntry* e = map; e; e = e->next)
        if (IsEqualCLSID(*e->clsid, clsid))
            return e->factory(e->create, riid, ppv);
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT ModuleRegisterServer(const wchar_t* modulePath, ObjectMapEntry* map, const AppIdRegistration* appId,
                             const TypeLibDesc* typeLib) {
    HRESULT hr = S_OK;
    if (appId)
        hr = RegisterAppIdKeys(*appId);
    for (ObjectMapEntry* e = map; SUCCEEDED(hr) && e; e = e->next) {
        const ClassRegistration* r = e->registration ? e->registration() : nullptr;
        // Entries without a registration function, or whose function returns null, can still be
        // served but write no keys.
        if (r)
            hr = RegisterClassKeys(*r, modulePath, appId ? appId->appId : nullptr);
    }
    if (SUCCEEDED(hr) && typeLib)
        hr = RegisterTypeLib(*typeLib, modulePath);
    return hr;
}

HRESULT ModuleUnregisterServer(ObjectMapEntry* map, const AppIdRegistration* appId,
                               const TypeLibDesc* typeLib) {
    HRESULT hr = S_OK;
    if (typeLib) {
        RegisterTypeLibDesc(*typeLib); // so its interface keys are known for removal
        HRESULT h = UnRegisterTypeLib(*typeLib->libid, typeLib->versionMajor, typeLib->versionMinor,
                                      typeLib->lcid, SYS_WIN64);
        // UnRegisterTypeLib returns TYPE_E_REGISTRYACCESS when the version was not registered,
        // which is no failure here.
        if (FAILED(h) && h != TYPE_E_REGISTRYACCESS)
            hr = h;
    }
    for (ObjectMapEntry* e = map; e; e = e->next) {
        const ClassRegistration* r = e->registration ? e->registration() : nullptr;
        if (r) {
            HRESULT h = UnregisterClassKeys(*r);
            // Keeps the first error, yet the loop goes on so that one bad class does not leave the
            // others registered.
            if (FAILED(h) && SUCCEEDED(hr))
                hr = h;
        }
    }
    if (appId) {
        HRESULT h = UnregisterAppIdKeys(*appId);
        if (FAILED(h) && SUCCEEDED(hr))
            hr = h;
    }
    return hr;
}

} // namespace platform::com
