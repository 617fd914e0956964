// Registration of classes and AppIDs under HKEY_CLASSES_ROOT, from tables.
//
// A class writes (and its removal deletes):
//   <ProgID>                    = description; CLSID = {clsid}
//   <VersionIndependentProgID>  = description; CLSID = {clsid}; CurVer = <ProgID>
//   CLSID\{clsid}               = description; value AppID = {appid} (when given)
//     ProgID = <ProgID>; VersionIndependentProgID = <VersionIndependentProgID>
//     InprocServer32 = module path, value ThreadingModel (in-process servers)
//     LocalServer32 = module path (local servers)
//     TypeLib = {libid} (when given); Programmable (when asked)
// An AppID writes AppID\{appid} = name and AppID\<module key> with value AppID =
// {appid}. Keys a registration does not own (CLSID, AppID themselves) stay.
#pragma once

#include "platform/base/WinTypes.h"
#include "platform/com/TypeDesc.h"

#include <string>

namespace platform::com {

struct ClassRegistration {
    const CLSID* clsid;
    const wchar_t* description;
    const wchar_t* progId;                   // nullptr: none
    const wchar_t* versionIndependentProgId; // nullptr: none
    const wchar_t* threadingModel;           // "Free", "Both", "Apartment"; nullptr: none
    bool localServer;                        // LocalServer32 instead of InprocServer32
    bool programmable;
    const GUID* typeLib; // nullptr: none
    const GUID* appId;   // nullptr: the module's AppID, if any
};

struct AppIdRegistration {
    const GUID* appId;
    const wchar_t* name;      // default value of AppID\{appid}
    const wchar_t* moduleKey; // "SharedTypes.DLL"; nullptr: none
};

// An object map entry: how a module creates, serves and registers one class.
typedef HRESULT (*CreatorFunc)(void* outer, REFIID riid, void** ppv);
typedef HRESULT (*FactoryFunc)(CreatorFunc creator, REFIID riid, void** ppv);
struct ObjectMapEntry {
    const CLSID* clsid;
    CreatorFunc create;
    FactoryFunc factory;
    const ClassRegistration* (*registration)();
    ObjectMapEntry* next;
};

HRESULT RegisterClassKeys(const ClassRegistration& reg, const wchar_t* modulePath, const GUID* moduleAppId);
HRESULT UnregisterClassKeys(const ClassRegistration& reg);
HRESULT RegisterAppIdKeys(const AppIdRegistration& reg);
HRESULT UnregisterAppIdKeys(const AppIdRegistration& reg);

// The module's entry points over its object map.
HRESULT ModuleGetClassObject(REFCLSID clsid, REFIID riid, void** ppv, ObjectMapEntry* map);
HRESULT ModuleRegisterServer(const wchar_t* modulePath, ObjectMapEntry* map, const AppIdRegistration* appId,
                             const TypeLibDesc* typeLib);
HRESULT ModuleUnregisterServer(ObjectMapEntry* map, const AppIdRegistration* appId,
                               const TypeLibDesc* typeLib);

// The path of the module (shared object or program) that holds the address.
std::wstring ModulePathOf(const void* addressInModule);

} // namespace platform::com
