// Apartments, activation, the process's class-object table, ProgIDs.
#include "platform/com/Com.h"
#include "platform/com/ComInternal.h"

#include "platform/base/Guid.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/registry/Registry.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace platform::com {
namespace {

// Decides which class object answers a COM request and keeps the state that decision rests on.
// Per-thread initialisation counts, backed by a process-wide count of multithreaded threads, gate
// activation and registration. CoCreateInstance goes through CoGetClassObject, which tries the
// built-in interface table, then objects registered in this process, then a module named in the
// registry, then the local-server activator. Registering, revoking, resuming and suspending edit
// one table under the runtime's lock and call the observer after releasing it.
enum class Model { None, Multi, Apartment };

// The model means something only while count is above zero; CoUninitialize sets it back to None
// when the count reaches zero.
struct ThreadState {
    Model model = Model::None;
    unsigned count = 0;
};
thread_local ThreadState t_thread;

std::atomic<long> g_mtaThreads{0};
std::atomic<long> g_staThreads{0};

struct ClassEntry {
    DWORD cookie;
    CLSID clsid;
    // Holds a counted reference, taken in CoRegisterClassObject and given up in
    // CoRevokeClassObject.
    IUnknown* unk;
    DWORD context;
    DWORD flags;
    bool suspended;
};

struct Runtime {
    // Guards the fields below and is not recursive, so module, activator and observer code must
    // run with it released, or a call back into the runtime would deadlock.
    std::mutex lock;
    std::vector<ClassEntry> classes;
    // Starts at 1, so the 0 that CoRegisterClassObject stores before it can fail does not look
    // like a fresh cookie.
    DWORD nextCookie = 1;
    std::map<std::string, void*> modules; // path -> dlopen handle, never closed
    LocalServerActivator activator = nullptr;
    ClassTableObserver observer = nullptr;
    SecuritySettings security{};
};

Runtime& R() {
    static Runtime* r = new Runtime; // outlives every static destructor that might release objects
    return *r;
}

// Reads the default value of HKCR\<path> as text.
bool ReadClassesRootDefault(const std::wstring& path, std::wstring* out) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    DWORD type = 0, size = 0;
    // The first query fetches only type and byte count; the second reads into a buffer one
    // character larger, so text stored without a terminator still fits.
    LSTATUS st = RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size);
    bool ok = false;
    if (st == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
        std::wstring buf(size / sizeof(WCHAR) + 1, L'\0');
        DWORD cb = DWORD(buf.size() * sizeof(WCHAR));
        if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &cb) ==
            ERROR_SUCCESS) {
            buf.resize(cb / sizeof(WCHAR));
            // The stored byte count may include terminators; left in place they would become part
            // of the string and spoil paths built from it.
            while (!buf.empty() && buf.back() == L'\0')
                buf.pop_back();
            *out = buf;
            ok = true;
        }
    }
    RegCloseKey(key);
    return ok;
}

bool ClassesRootKeyExists(const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

HRESULT LoadModule(const std::string& path, void** handle) {
    Runtime& r = R();
    // Loads are serialised by a lock of their own: a module's initialisers may call
    // into the runtime, which takes the runtime's lock.
    static std::recursive_mutex loading;
    // Held across both the lookup and dlopen, so two threads asking for one path load it once. It
    // is recursive because a module's initialiser may activate another class on the same thread
    // and come back here.
    std::lock_guard<std::recursive_mutex> serial(loading);
    {
        std::lock_guard<std::mutex> g(r.lock);
        auto it = r.modules.find(path);
        if (it != r.modules.end()) {
            *handle = it->second;
            return S_OK;
        }
    }
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call; RTLD_LOCAL keeps one
    // module's exports from satisfying another's references.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h)
        return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    std::lock_guard<std::mutex> g(r.lock);
    r.modules[path] = h;
    *handle = h;
    return S_OK;
}

HRESULT InprocClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    std::wstring path;
    if (!ReadClassesRootDefault(L"CLSID\\" + GuidString(clsid) + L"\\InprocServer32", &path) || path.empty())
        return REGDB_E_CLASSNOTREG;
    std::string file = ToUtf8(path);
    // A relative value such as "bin/x.so" becomes InstallFolder() + "/bin/x.so"; the joined text
    // is also the key in the module table.
    if (file[0] != '/')
        file = InstallFolder() + "/" + file;
    void* module = nullptr;
    HRESULT hr = LoadModule(file, &module);
    if (FAILED(hr))
        return hr;
    auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(module, "DllGetClassObject"));
    if (!get)
        return CO_E_ERRORINDLL;
    return get(clsid, riid, ppv);
}

} // namespace

std::wstring GuidString(REFGUID g) {
    return platform::GuidToString(g);
}

bool ParseGuid(const wchar_t* text, GUID* guid) {
    return guid && platform::ParseGuid(text, guid);
}

bool ApartmentReady() {
    // A multithreaded start on one thread makes this true for all threads, while an
    // apartment-threaded start counts for the calling thread alone.
    return t_thread.count > 0 || g_mtaThreads.load() > 0;
}

void SetLocalServerActivator(LocalServerActivator activator) {
    std::lock_guard<std::mutex> g(R().lock);
    R().activator = activator;
}

void SetClassTableObserver(ClassTableObserver observer) {
    std::lock_guard<std::mutex> g(R().lock);
    R().observer = observer;
}

std::vector<CLSID> RegisteredClasses() {
    std::vector<CLSID> out;
    std::lock_guard<std::mutex> g(R().lock);
    // A class registered twice and resumed is listed twice.
    for (const ClassEntry& e : R().classes)
        if (!e.suspended && (e.context & CLSCTX_LOCAL_SERVER))
            out.push_back(e.clsid);
    return out;
}

void NotifyClassTable() {
    ClassTableObserver observer;
    {
        std::lock_guard<std::mutex> g(R().lock);
        // Copied under the lock and called after it, since an observer that calls
        // RegisteredClasses takes the same lock. A thread that copied the old pointer may still
        // call it just after a replacement.
        observer = R().observer;
    }
    if (observer)
        observer();
}

SecuritySettings GetSecuritySettings() {
    std::lock_guard<std::mutex> g(R().lock);
    return R().security;
}

HRESULT GetRegisteredClassObject(REFCLSID clsid, IUnknown** ppUnk) {
    if (!ppUnk)
        return E_POINTER;
    *ppUnk = nullptr;
    std::lock_guard<std::mutex> g(R().lock);
    for (ClassEntry& e : R().classes) {
        if (IsEqualCLSID(e.clsid, clsid) && !e.suspended) {
            // The reference is added before the lock is released; otherwise a concurrent revoke
            // could drop the last one before the caller gets the pointer.
            e.unk->AddRef();
            *ppUnk = e.unk;
            return S_OK;
        }
    }
    return REGDB_E_CLASSNOTREG;
}

} // namespace platform::com

using namespace platform::com;

HRESULT CoInitialize(LPVOID) {
    return CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
}

HRESULT CoInitializeEx(LPVOID, DWORD dwCoInit) {
    // Only the apartment bit picks the model: 0x6 gives Apartment, 0x8 gives Multi.
    Model want = (dwCoInit & COINIT_APARTMENTTHREADED) ? Model::Apartment : Model::Multi;
    ThreadState& t = t_thread;
    if (t.count > 0) {
        // A refused call leaves the count alone, so it must not be paired with CoUninitialize; the
        // S_FALSE case below does count and needs its pair.
        if (t.model != want)
            return RPC_E_CHANGED_MODE;
        ++t.count;
        return S_FALSE;
    }
    t.model = want;
    t.count = 1;
    (want == Model::Multi ? g_mtaThreads : g_staThreads).fetch_add(1);
    return S_OK;
}

void CoUninitialize() {
    ThreadState& t = t_thread;
    if (t.count == 0)
        return;
    // Only the outermost call leaves the apartment: after S_OK and two S_FALSE results, the third
    // CoUninitialize lowers the process-wide count. Surplus calls return above without effect.
    if (--t.count == 0) {
        (t.model == Model::Multi ? g_mtaThreads : g_staThreads).fetch_sub(1);
        t.model = Model::None;
    }
}

HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR pSecDesc, LONG, SOLE_AUTHENTICATION_SERVICE*, void*,
                             DWORD dwAuthnLevel, DWORD dwImpLevel, void*, DWORD dwCapabilities, void*) {
    if (!ApartmentReady())
        return CO_E_NOTINITIALIZED;
    std::lock_guard<std::mutex> g(R().lock);
    // Test and store share one lock hold, so of two threads racing here exactly one gets S_OK. Of
    // the descriptor, only whether it was non-null is kept.
    if (R().security.initialized)
        return RPC_E_TOO_LATE;
    R().security = SecuritySettings{true, dwAuthnLevel, dwImpLevel, dwCapabilities, pSecDesc != nullptr};
    return S_OK;
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO*, REFIID riid, LPVOID* ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (!ApartmentReady())
        return CO_E_NOTINITIALIZED;
    if ((dwClsContext & CLSCTX_ALL) == 0)
        return E_INVALIDARG;
    if (IsEqualCLSID(rclsid, CLSID_StdGlobalInterfaceTable) && (dwClsContext & CLSCTX_INPROC_SERVER))
        return GlobalInterfaceTableFactory()->QueryInterface(riid, ppv);

    IUnknown* registered = nullptr;
    {
        std::lock_guard<std::mutex> g(R().lock);
        // The first matching entry in registration order wins; a later duplicate answers once the
        // earlier one is revoked. A request for 0x10 alone does not match an entry registered with
        // 0x4, because 0x10 & (0x4 | 0x1 | 0x4) is 0.
        for (ClassEntry& e : R().classes) {
            // A class object this process registered answers in-process and local
            // requests of the process itself.
            if (IsEqualCLSID(e.clsid, rclsid) && !e.suspended &&
                (dwClsContext & (e.context | CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER))) {
                registered = e.unk;
                registered->AddRef();
                break;
            }
        }
    }
    // QueryInterface runs object code, so it waits until the lock is free; the extra reference
    // keeps the object alive meanwhile. Its result is final: a failure here does not fall through
    // to the registry.
    if (registered) {
        HRESULT hr = registered->QueryInterface(riid, ppv);
        registered->Release();
        return hr;
    }

    // Stays the answer when the request has neither the in-process nor the local-server bit.
    HRESULT hr = REGDB_E_CLASSNOTREG;
    if (dwClsContext & CLSCTX_INPROC_SERVER) {
        hr = InprocClassObject(rclsid, riid, ppv);
        // Only "not registered" moves on to the local server. A module that is missing or lacks
        // the entry point ends the search with its own error.
        if (hr != REGDB_E_CLASSNOTREG)
            return hr;
    }
    if (dwClsContext & CLSCTX_LOCAL_SERVER) {
        LocalServerActivator activator;
        {
            std::lock_guard<std::mutex> g(R().lock);
            activator = R().activator;
        }
        // An installed activator is asked whether or not a LocalServer32 key exists; the key only
        // selects the error when there is none.
        if (activator)
            return activator(rclsid, riid, ppv);
        if (ClassesRootKeyExists(L"CLSID\\" + GuidString(rclsid) + L"\\LocalServer32"))
            return CO_E_SERVER_EXEC_FAILURE;
    }
    return hr;
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory,
                                  reinterpret_cast<void**>(&factory));
    if (FAILED(hr))
        return hr;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    // The factory is needed only for the call, so its reference is dropped whether or not creation
    // succeeded.
    factory->Release();
    return hr;
}

HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags,
                              LPDWORD lpdwRegister) {
    if (!pUnk || !lpdwRegister)
        return E_INVALIDARG;
    *lpdwRegister = 0;
    if (!ApartmentReady())
        return CO_E_NOTINITIALIZED;
    // This reference belongs to the table entry. It is taken before the lock and before the entry
    // becomes visible, so a lookup never finds an object the table does not own.
    pUnk->AddRef();
    {
        std::lock_guard<std::mutex> g(R().lock);
        DWORD cookie = R().nextCookie++;
        // The suspended state comes from the flags: 5 (REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED)
        // stays hidden from lookups until CoResumeClassObjects, 1 is visible at once.
        R().classes.push_back(
            ClassEntry{cookie, rclsid, pUnk, dwClsContext, flags, (flags & REGCLS_SUSPENDED) != 0});
        *lpdwRegister = cookie;
    }
    NotifyClassTable();
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD dwRegister) {
    IUnknown* unk = nullptr;
    {
        std::lock_guard<std::mutex> g(R().lock);
        auto& v = R().classes;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it->cookie == dwRegister) {
                unk = it->unk;
                v.erase(it);
                break;
            }
        }
    }
    // Null can only mean that no entry matched, since registration rejects null objects. Revoking
    // the same cookie twice ends here the second time.
    if (!unk)
        return CO_E_OBJNOTREG;
    unk->Release(); // outside the lock: the object may call back into the runtime
    NotifyClassTable();
    return S_OK;
}

HRESULT CoResumeClassObjects() {
    {
        std::lock_guard<std::mutex> g(R().lock);
        // Applies to the whole table, whichever thread registered the entry.
        for (ClassEntry& e : R().classes)
            e.suspended = false;
    }
    NotifyClassTable();
    return S_OK;
}

HRESULT CoSuspendClassObjects() {
    {
        std::lock_guard<std::mutex> g(R().lock);
        // Marks only the entries present now; a class registered later is visible unless it passes
        // REGCLS_SUSPENDED. Suspended entries keep their cookies and references.
        for (ClassEntry& e : R().classes)
            e.suspended = true;
    }
    NotifyClassTable();
    return S_OK;
}

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, CLSID* lpclsid) {
    if (!lpszProgID || !lpclsid)
        return E_INVALIDARG;
    std::wstring text;
    // An empty ProgID is refused first, as it would otherwise look up the path "\CLSID". A missing
    // key and malformed GUID text both give CO_E_CLASSSTRING.
    if (!*lpszProgID || !ReadClassesRootDefault(std::wstring(lpszProgID) + L"\\CLSID", &text))
        return CO_E_CLASSSTRING;
    return ParseGuid(text.c_str(), lpclsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID) {
    if (!lplpszProgID)
        return E_INVALIDARG;
    *lplpszProgID = nullptr;
    std::wstring text;
    if (!ReadClassesRootDefault(L"CLSID\\" + GuidString(clsid) + L"\\ProgID", &text) || text.empty())
        return REGDB_E_CLASSNOTREG;
    auto* out = static_cast<LPOLESTR>(std::malloc((text.size() + 1) * sizeof(OLECHAR)));
    if (!out)
        return E_OUTOFMEMORY;
    // The extra character copies the terminator too: a 7-character ProgID takes 8 OLECHARs.
    std::wmemcpy(out, text.c_str(), text.size() + 1);
    *lplpszProgID = out;
    return S_OK;
}
