/*
 * Creates components by id from the settings store, keeps the shared ones in a cache and shuts
 * them down on request. A lookup reads the component's IID and Singleton settings, finds or
 * creates the object, and hands it back marshalled into a stream. One recursive lock guards the
 * cache, the settings pointer and the table of creations in progress, but it is released while a
 * component is created or shut down, since components may call back. CKREHost is the COM front
 * that turns exceptions into HRESULTs.
 */
#include "mailhost/HostImpl.h"

#include "mailhost/InternalClassFactory.h"

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/HRX.h"
#include "Common/Helpers/ComponentIds.h"
#include "Common/Helpers/ComponentLookup.h"
#include "Common/Singleton.h"

#include "platform/automation/OleAuto.h"
#include "platform/base/Guid.h"
#include "platform/com/Com.h"
#include "platform/kernel/Thread.h"
#include "settings/ConfStore/ConfStore.h"

#include <vector>

#ifndef ERROR_POSSIBLE_DEADLOCK
#define ERROR_POSSIBLE_DEADLOCK 1131L
#endif

namespace {

void Log(int level, const char* file, int line, const std::wstring& text) {
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    if (logger.IsEnabled(level))
        logger.Write(file, line, text, nullptr);
}

// Inside this process the lookup client asks the host directly.
void LookupGetInterface(const wchar_t* componentId, IUnknown** answer) {
    stdex::singleton<CHostImpl>::Instance().GetInterface(CComBSTR(componentId), answer, nullptr);
}
void LookupReload(const wchar_t* componentId) {
    stdex::singleton<CHostImpl>::Instance().ReloadComponent(CComBSTR(componentId));
}
// The constructor of the static object installs both callbacks during static initialisation,
// before main runs.
struct InProcessLookup {
    InProcessLookup() { ServiceUtils::SetInProcessHost(LookupGetInterface, LookupReload); }
} s_inProcessLookup;

} // namespace

bool CHostImpl::BstrLess::operator()(const CComBSTR& a, const CComBSTR& b) const {
    return VarBstrCmp(a.m_str, b.m_str, LOCALE_USER_DEFAULT, 0) == VARCMP_LT;
}

// Detach gives up each pointer without calling Release, so the members' own destructors have
// nothing left to release. An orderly stop has to go through ShutdownAll before this.
CHostImpl::~CHostImpl() {
    // At process end nothing is asked to shut down.
    m_settings.Detach();
    for (auto& entry : m_cache)
        entry.second.Detach();
}

// Creates the store on first use, under the lock so that two threads cannot create two. The
// members are set only after both calls succeed, so a failed attempt is repeated by the next
// caller.
CComPtr<IConfStore> CHostImpl::Settings() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!m_settings) {
        // Results assigned to hr are not tested afterwards; the code here and below relies on the
        // assignment throwing HRXEx on failure.
        HRXEx hr;
        CComPtr<IConfStore> settings;
        hr = CoCreateInstance(CLSID_ConfStore, nullptr, CLSCTX_INPROC_SERVER, IID_IConfStore,
                              reinterpret_cast<void**>(&settings.p));
        CComPtr<IUnknown> unknown;
        hr = settings->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown.p));
        m_settings = settings;
        m_cache[CComBSTR(CID_SETTINGS)] = unknown;
    }
    return m_settings;
}

// Reads "Components\<id>\<value>", for example "Components\Foo\CLSID" for the id "Foo", and
// converts the setting to text whatever type it was stored as.
void CHostImpl::ReadText(IConfStore* settings, BSTR componentId, const wchar_t* value, CComBSTR& out) {
    HRXEx hr;
    std::wstring name = std::wstring(L"Components\\") + (componentId ? componentId : L"") + L"\\" + value;
    CComVariant v;
    hr = settings->GetSetting(CComBSTR(L""), CComBSTR(name.c_str()), &v);
    hr = VariantChangeType(&v, &v, 0, VT_BSTR);
    out = v.bstrVal;
}

LONG CHostImpl::ReadNumber(IConfStore* settings, BSTR componentId, const wchar_t* value) {
    HRXEx hr;
    std::wstring name = std::wstring(L"Components\\") + (componentId ? componentId : L"") + L"\\" + value;
    CComVariant v;
    hr = settings->GetSetting(CComBSTR(L""), CComBSTR(name.c_str()), &v);
    hr = VariantChangeType(&v, &v, 0, VT_I4);
    return v.lVal;
}

// The raw pointer in out is written directly, so out must be empty on entry or its old reference
// would be lost.
void CHostImpl::CreateComponent(IConfStore* settings, BSTR componentId, BSTR appName,
                                CComPtr<IUnknown>& out) {
    HRXEx hr;
    CComBSTR clsidText;
    ReadText(settings, componentId, L"CLSID", clsidText);
    if (clsidText.Length() != 0) {
        CLSID clsid;
        hr = CLSIDFromString(clsidText.m_str, &clsid);
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                              reinterpret_cast<void**>(&out.p));
    } else {
        stdex::singleton<CInternalClassFactoryImpl>::Instance().CreateComponent(componentId, &out.p);
    }
    // Initialize is optional: a component without this interface is used as created. If Initialize
    // fails, the exception reaches GetInterface before the object is cached.
    CComPtr<IKRXEInitialize> init;
    if (SUCCEEDED(out->QueryInterface(IID_IKRXEInitialize, reinterpret_cast<void**>(&init.p))))
        hr = init->Initialize(appName);
}

// What comes back in *out is the IUnknown of a marshalling stream, not the component. The caller
// has to unmarshal it to get the interface named by the IID setting.
void CHostImpl::GetInterface(BSTR componentId, IUnknown** out, BSTR appName) {
    *out = nullptr;
    HRXEx hr;
    CComPtr<IConfStore> settings = Settings();
    CComBSTR iidText;
    ReadText(settings, componentId, L"IID", iidText);
    IID iid;
    hr = CLSIDFromString(iidText.m_str, &iid);
    // Only the value 1 means shared; with any other number each call creates a new object.
    bool shared = ReadNumber(settings, componentId, L"Singleton") == 1;

    CComPtr<IUnknown> result;
    CComBSTR id(componentId ? componentId : L"");
    if (shared) {
        std::unique_lock<std::recursive_mutex> guard(m_lock);
        for (;;) {
            auto cached = m_cache.find(id);
            if (cached != m_cache.end()) {
                hr = cached->second->QueryInterface(iid, reinterpret_cast<void**>(&result.p));
                break;
            }
            auto creating = m_creating.find(id);
            if (creating == m_creating.end()) {
                // The marker is set before the lock is released, so other threads asking for this
                // id wait instead of creating a second object. One unlock frees a recursive mutex
                // only if it was taken once, so this method must not be entered with m_lock held.
                m_creating[id] = GetCurrentThreadId();
                guard.unlock();
                CComPtr<IUnknown> created;
                try {
                    CreateComponent(settings, componentId, appName, created);
                } catch (...) {
                    guard.lock();
                    // With the marker gone, a woken waiter finds neither a cached object nor a
                    // creator and tries the creation itself.
                    m_creating.erase(id);
                    m_created.notify_all();
                    throw;
                }
                guard.lock();
                m_cache[id] = created;
                m_creating.erase(id);
                m_created.notify_all();
                result = created;
                break;
            }
            // A component that asks for its own id while being created, directly or through
            // another component on the same thread, would wait for itself forever.
            if (creating->second == GetCurrentThreadId())
                throw HRXEx(HRESULT_FROM_WIN32(ERROR_POSSIBLE_DEADLOCK));
            m_created.wait(guard);
        }
    } else {
        CreateComponent(settings, componentId, appName, result);
    }
    CComPtr<IStream> stream;
    hr = CoMarshalInterThreadInterfaceInStream(iid, result, &stream.p);
    hr = stream->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(out));
}

// Only drops and shuts down the cached object; the next GetInterface for the id creates the new
// one. An id that is not cached is logged and is not an error.
void CHostImpl::ReloadComponent(BSTR componentId) {
    CFunctionTracer trace("CHostImpl::ReloadComponent", __FILE__, __LINE__);
    CComPtr<IUnknown> component;
    CComBSTR id(componentId ? componentId : L"");
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        auto it = m_cache.find(id);
        if (it == m_cache.end()) {
            Log(3, __FILE__, __LINE__, L"Component is not founded.");
            return;
        }
        Log(3, __FILE__, __LINE__, L"Component is founded.");
        // This reference keeps the object alive after the cache entry is erased, until its
        // shutdown is done.
        component = it->second;
        m_cache.erase(it);
    }
    ServiceUtils::ComponentsDropped();
    // Shut down outside the lock: the component may call the host from other threads.
    TryToShutdownComponent(id, component);
}

void CHostImpl::TryToShutdownComponent(const CComBSTR& id, IUnknown* component) {
    CFunctionTracer trace("CHostImpl::TryToShutdownComponent", __FILE__, __LINE__);
    CComPtr<IKRXEShutdown> shutdown;
    std::wstring name = id.m_str ? id.m_str : L"";
    if (component &&
        SUCCEEDED(component->QueryInterface(IID_IKRXEShutdown, reinterpret_cast<void**>(&shutdown.p)))) {
        Log(1, __FILE__, __LINE__, L"Trying to shutdown: " + name);
        // A failing result is logged and not thrown, so ShutdownAll goes on to the next component.
        // It is printed as a signed decimal: 0x80004005 appears as -2147467259.
        HRESULT result = shutdown->Shutdown();
        Log(1, __FILE__, __LINE__, MakeLogMessage() << "Shutdown result: " << int(result));
    } else {
        Log(1, __FILE__, __LINE__, L"Shutdown for " + name + L" is not required.");
    }
}

void CHostImpl::ShutdownAll() {
    CFunctionTracer trace("CHostImpl::ShutdownAll", __FILE__, __LINE__);
    Cache entries;
    CComPtr<IConfStore> settings;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // Taking the whole cache in one step lets the components be shut down without the lock.
        // Detach and Attach move the settings reference without changing its count.
        entries.swap(m_cache);
        settings.Attach(m_settings.Detach());
    }
    ServiceUtils::ComponentsDropped();
    for (auto& entry : entries)
        TryToShutdownComponent(entry.first, entry.second);
    // The components are released before the last settings reference held here, so the store
    // outlives them.
    entries.clear();
    settings.Release();
}

// Joins the ids as "A;B" with no trailing separator, or returns an empty string. Components still
// being created are not listed.
std::wstring CHostImpl::CachedIds() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    std::wstring ids;
    for (auto& entry : m_cache) {
        if (!ids.empty())
            ids += L";";
        ids += entry.first.m_str;
    }
    return ids;
}

// ---------------------------------------------------------------- CKREHost

const ::platform::com::ClassRegistration* CKREHost::GetRegistration() {
    static const ::platform::com::ClassRegistration r = {&CLSID_KREHost,
                                                         L"KREHost Class",
                                                         L"KRXExchService.KREHost.1",
                                                         L"KRXExchService.KREHost",
                                                         nullptr,
                                                         true,
                                                         true,
                                                         &LIBID_KRXExchServiceLib,
                                                         nullptr};
    return &r;
}

// HRXEx must not cross the COM boundary, so its code becomes the return value. The null check
// comes before Lock, so that early return has nothing to unlock.
HRESULT CKREHost::GetInterface(BSTR bstrComponentID, IUnknown** ppRes) {
    if (!ppRes)
        return E_POINTER;
    Lock();
    HRESULT result = S_OK;
    try {
        stdex::singleton<CHostImpl>::Instance().GetInterface(bstrComponentID, ppRes, nullptr);
    } catch (const HRXEx& e) {
        result = e.GetHr();
    }
    Unlock();
    return result;
}

HRESULT CKREHost::ReloadComponent(BSTR bstrComponentID) {
    Lock();
    HRESULT result = S_OK;
    try {
        stdex::singleton<CHostImpl>::Instance().ReloadComponent(bstrComponentID);
    } catch (const HRXEx& e) {
        result = e.GetHr();
    }
    Unlock();
    return result;
}

OBJECT_ENTRY_AUTO(CLSID_KREHost, CKREHost)
