#include "Common/Helpers/ComponentLookup.h"

#include "Common/CFileLogger.h"
#include "Common/HRX.h"

#include "platform/automation/AtlTypes.h"
#include "platform/automation/OleAuto.h"
#include "platform/com/Com.h"
#include "sharedtypes/SharedTypes.h"

#include <atomic>
#include <mutex>

namespace {

std::atomic<ServiceUtils::InProcessGetInterface> g_getInterface{nullptr};
std::atomic<ServiceUtils::InProcessReload> g_reload{nullptr};

// The statistics interface and its method id, kept while the in-process host keeps
// the instance it handed out. Any drop by the host, or another host, starts a new
// generation; a lookup that began in an older one is used once and not kept.
struct StatsBinding {
    std::mutex lock;
    unsigned generation = 0;
    // Owned; never released at process end, when the component may be gone already.
    IDispatch* dispatch = nullptr;
    DISPID id = 0;
};

StatsBinding& Binding() {
    static StatsBinding* binding = new StatsBinding;
    return *binding;
}

void DropStatsBinding() {
    StatsBinding& binding = Binding();
    IDispatch* dropped = nullptr;
    {
        std::lock_guard<std::mutex> guard(binding.lock);
        ++binding.generation;
        std::swap(dropped, binding.dispatch);
    }
    if (dropped)
        dropped->Release();
}

void LogError(const char* where, HRESULT hr) {
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    if (logger.IsEnabled(3))
        logger.Write(__FILE__, __LINE__, MakeLogMessage() << "Error in " << where << ": " << int(hr),
                     nullptr);
}

void CreateHost(CComPtr<IKREHost>& host) {
    HRXEx hr;
    hr = CoCreateInstance(ServiceUtils::CLSID_KREHostServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IKREHost,
                          reinterpret_cast<void**>(&host.p));
}

} // namespace

namespace ServiceUtils {

void SetInProcessHost(InProcessGetInterface getInterface, InProcessReload reload) {
    g_getInterface = getInterface;
    g_reload = reload;
    DropStatsBinding();
}

void ComponentsDropped() {
    DropStatsBinding();
}

void GetInterfaceById(const std::wstring& componentId, REFIID iid, void** out) {
    *out = nullptr;
    try {
        HRXEx hr;
        CComPtr<IUnknown> answer;
        if (InProcessGetInterface local = g_getInterface.load()) {
            local(componentId.c_str(), &answer.p);
        } else {
            CComPtr<IKREHost> host;
            CreateHost(host);
            hr = host->GetInterface(CComBSTR(componentId.c_str()), &answer.p);
        }
        if (!answer)
            hr = E_NOINTERFACE;
        CComPtr<IStream> stream;
        hr = answer->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream.p));
        hr = CoUnmarshalInterface(stream, iid, out);
    } catch (const HRXEx& e) {
        if (*out) {
            static_cast<IUnknown*>(*out)->Release();
            *out = nullptr;
        }
        LogError("ServiceUtils::GetInterface", e.GetHr());
        throw;
    }
}

void ReloadComponent(const std::wstring& componentId) {
    try {
        if (InProcessReload local = g_reload.load()) {
            local(componentId.c_str());
            DropStatsBinding();
            return;
        }
        HRXEx hr;
        CComPtr<IKREHost> host;
        CreateHost(host);
        hr = host->ReloadComponent(CComBSTR(componentId.c_str()));
    } catch (const HRXEx& e) {
        LogError("ServiceUtils::ReloadComponent", e.GetHr());
        throw;
    }
}

} // namespace ServiceUtils

void IncrementStatParam(const std::wstring& profileName, const std::wstring& counterName, long increment) {
    IncrementStatParams(profileName, {{counterName, increment}});
}

namespace {

// The statistics component's IDispatch and the id of IncrementParam: from the binding
// when it holds them, else looked up (and kept when the host is in process).
void StatsDispatch(CComPtr<IDispatch>& dispatch, DISPID& id) {
    StatsBinding& binding = Binding();
    unsigned generation;
    {
        std::lock_guard<std::mutex> guard(binding.lock);
        if (binding.dispatch) {
            dispatch = binding.dispatch;
            id = binding.id;
            return;
        }
        generation = binding.generation;
    }
    // The statistics interface is reached by name through its dispatch part, so this
    // unit does not depend on the statistics component's own declarations.
    static const IID kIStatsStore = {
        0x586D5BD3, 0xB4AB, 0x413B, {0x95, 0xFA, 0x11, 0x63, 0x8F, 0x06, 0x4B, 0xEC}};
    bool inProcess = g_getInterface.load() != nullptr;
    CComPtr<IDispatch> stats;
    ServiceUtils::GetInterfaceById(CID_STATS_STORE, kIStatsStore, reinterpret_cast<void**>(&stats.p));
    HRXEx hr;
    hr = stats->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch.p));
    wchar_t name[] = L"IncrementParam";
    LPOLESTR names[] = {name};
    hr = dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    // A host in another process may drop its instance unseen: there every call asks again.
    if (!inProcess)
        return;
    std::lock_guard<std::mutex> guard(binding.lock);
    if (binding.generation != generation || binding.dispatch)
        return;
    binding.dispatch = dispatch;
    binding.dispatch->AddRef();
    binding.id = id;
}

} // namespace

void IncrementStatParams(const std::wstring& profileName,
                         const std::vector<std::pair<std::wstring, long>>& increments) {
    if (increments.empty())
        return;
    CComPtr<IDispatch> dispatch;
    DISPID id = 0;
    StatsDispatch(dispatch, id);
    static_assert(sizeof(CComVariant) == sizeof(VARIANT));
    HRXEx hr;
    for (const auto& [counterName, increment] : increments) {
        // Arguments go in reverse order.
        CComVariant args[3] = {CComVariant(LONG(increment)), CComVariant(counterName.c_str()),
                               CComVariant(profileName.c_str())};
        DISPPARAMS params = {args, nullptr, 3, 0};
        CComVariant result;
        try {
            hr = dispatch->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
        } catch (const HRXEx&) {
            // The next call looks the component up again rather than trust this one.
            DropStatsBinding();
            throw;
        }
    }
}
