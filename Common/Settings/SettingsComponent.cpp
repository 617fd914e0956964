#include "Common/Settings/SettingsComponent.h"

#include "Common/Settings/SettingNames.h"
#include "platform/base/Guid.h"
#include "platform/base/Machine.h"
#include "platform/com/Com.h"
#include "platform/registry/Registry.h"
#include "settings/ConfStore/ConfStore.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace SettingsComponent {

namespace {

const wchar_t* const kCidSettings = L"{7E6B2FF8-E0E5-497c-88B2-85EABE54DC91}";

struct State {
    // Every setting read of the process passes here: finding the kept component takes
    // the lock shared, only a lookup or a drop takes it alone.
    std::shared_mutex lock;
    std::condition_variable_any found;
    // The thread looking the component up, while one is.
    std::thread::id looking;
    bool lookingUp = false;
    Lookup lookup = nullptr;
    IConfStore* kept = nullptr;
    // The machine the kept component reads.
    std::string root;
    // Changes whenever the kept component is dropped, so that a lookup that was under
    // way meanwhile is not kept.
    unsigned long generation = 0;
    bool exiting = false;
    // Exit handlers registered so far; a server that keeps going away must not grow
    // the list without end.
    int exitHandlers = 0;
};

State& S() {
    // Never destroyed: exit handlers and late threads may still reach it.
    static State* s = new State;
    return *s;
}

HRESULT DefaultLookup(IConfStore** store) {
    std::wstring key = std::wstring(SettingNames::SuiteRoot) + L"\\Components\\" + kCidSettings;
    HKEY k = nullptr;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k);
    if (rc != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(rc);
    std::vector<wchar_t> text(64, 0);
    DWORD type = 0, size = static_cast<DWORD>((text.size() - 1) * sizeof(wchar_t));
    rc =
        RegQueryValueExW(k, SettingNames::CLSID, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
    RegCloseKey(k);
    if (rc != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(rc);
    if (type != REG_SZ)
        return REGDB_E_CLASSNOTREG;
    CLSID clsid;
    HRESULT hr = CLSIDFromString(text.data(), &clsid);
    if (FAILED(hr))
        return hr;
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IConfStore,
                            reinterpret_cast<void**>(store));
}

// Drops the kept component when change (run under the lock) says so, and releases it
// outside the lock.
template <class Change> void DropIf(Change change) {
    State& s = S();
    IConfStore* taken = nullptr;
    {
        std::lock_guard<std::shared_mutex> guard(s.lock);
        if (change(s)) {
            taken = s.kept;
            s.kept = nullptr;
            ++s.generation;
        }
    }
    if (taken)
        taken->Release();
}

// Registered after each component is kept, so it runs before the destructors of
// everything loaded or built while that component was made (its modules, their
// loggers). Later reads look up nothing more.
void ReleaseAtExit() {
    DropIf([](State& s) {
        s.exiting = true;
        return true;
    });
}

} // namespace

void SetLookup(Lookup lookup) {
    DropIf([lookup](State& s) {
        s.lookup = lookup;
        return true;
    });
}

HRESULT Get(IConfStore** store) {
    if (!store)
        return E_POINTER;
    *store = nullptr;
    State& s = S();
    // Changes only when a test moves the machine.
    const std::string& root = platform::MachineRoot();
    Lookup lookup;
    unsigned long generation;
    IConfStore* stale = nullptr;
    bool keep = true;
    {
        std::shared_lock<std::shared_mutex> reading(s.lock);
        if (s.exiting)
            return CO_E_NOTINITIALIZED;
        if (s.kept && s.root == root) {
            s.kept->AddRef();
            *store = s.kept;
            return S_OK;
        }
    }
    {
        std::unique_lock<std::shared_mutex> guard(s.lock);
        for (;;) {
            if (s.exiting)
                return CO_E_NOTINITIALIZED;
            if (s.kept && s.root == root) {
                s.kept->AddRef();
                *store = s.kept;
                return S_OK;
            }
            if (!s.lookingUp)
                break;
            // The lookup itself reads settings: it gets a component of its own.
            if (s.looking == std::this_thread::get_id()) {
                keep = false;
                break;
            }
            s.found.wait(guard);
        }
        if (keep) {
            // Made for another machine.
            stale = s.kept;
            s.kept = nullptr;
            s.lookingUp = true;
            s.looking = std::this_thread::get_id();
        }
        lookup = s.lookup;
        generation = s.generation;
    }
    if (stale)
        stale->Release();

    // Looked up outside the lock: the lookup may create the component, which may read
    // settings itself.
    IConfStore* found = nullptr;
    HRESULT hr;
    try {
        hr = lookup ? lookup(&found) : DefaultLookup(&found);
    } catch (...) {
        if (keep) {
            std::lock_guard<std::shared_mutex> guard(s.lock);
            s.lookingUp = false;
            s.found.notify_all();
        }
        throw;
    }
    if (SUCCEEDED(hr) && !found)
        hr = E_NOINTERFACE;
    bool registerExit = false;
    if (keep) {
        std::lock_guard<std::shared_mutex> guard(s.lock);
        s.lookingUp = false;
        if (SUCCEEDED(hr) && !s.exiting && s.generation == generation) {
            s.kept = found;
            s.kept->AddRef();
            s.root = root;
            registerExit = s.exitHandlers < 64;
            if (registerExit)
                ++s.exitHandlers;
        }
        s.found.notify_all();
    }
    if (FAILED(hr)) {
        if (found)
            found->Release();
        return hr;
    }
    if (registerExit)
        std::atexit(&ReleaseAtExit);
    *store = found;
    return S_OK;
}

void Forget(IConfStore* store) {
    DropIf([store](State& s) { return store && s.kept == store; });
}

void Release() {
    DropIf([](State&) { return true; });
}

} // namespace SettingsComponent
