#include "Common/Helpers/ComponentLookup.h"

#include "Common/CFileLogger.h"
#include "Common/HRX.h"

#include "platform/automation/AtlTypes.h"
#include "platform/automation/OleAuto.h"
#include "platform/com/Com.h"
#include "sharedtypes/SharedTypes.h"

#include <atomic>

namespace {

std::atomic<ServiceUtils::InProcessGetInterface> g_getInterface{nullptr};
std::atomic<ServiceUtils::InProcessReload> g_reload{nullptr};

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

void IncrementStatParams(const std::wstring& profileName,
                         const std::vector<std::pair<std::wstring, long>>& increments) {
    if (increments.empty())
        return;
    // The statistics interface is reached by name through its dispatch part, so this
    // unit does not depend on the statistics component's own declarations.
    static const IID kIStatsStore = {
        0x586D5BD3, 0xB4AB, 0x413B, {0x95, 0xFA, 0x11, 0x63, 0x8F, 0x06, 0x4B, 0xEC}};
    CComPtr<IDispatch> stats;
    ServiceUtils::GetInterfaceById(CID_STATS_STORE, kIStatsStore, reinterpret_cast<void**>(&stats.p));
    HRXEx hr;
    CComPtr<IDispatch> dispatch;
    hr = stats->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch.p));
    wchar_t name[] = L"IncrementParam";
    LPOLESTR names[] = {name};
    DISPID id = 0;
    hr = dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    static_assert(sizeof(CComVariant) == sizeof(VARIANT));
    for (const auto& [counterName, increment] : increments) {
        // Arguments go in reverse order.
        CComVariant args[3] = {CComVariant(LONG(increment)), CComVariant(counterName.c_str()),
                               CComVariant(profileName.c_str())};
        DISPPARAMS params = {args, nullptr, 3, 0};
        CComVariant result;
        hr = dispatch->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
    }
}
