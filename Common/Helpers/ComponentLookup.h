// Component lookup: a ready interface for a component id. Inside the main service
// the lookup asks the process's component host directly (the host installs itself
// with SetInProcessHost); everywhere else it creates the host's class KREHost as a
// local server, which starts the service when it does not run. GetInterfaceById
// caches nothing: every call asks the host again. Failures are thrown as HRXEx after a level 3
// "Error in ServiceUtils::<function>: <hr>" line; the out pointer is then empty.
#pragma once

#include "Common/Helpers/ComponentIds.h"

#include "platform/base/Unknwn.h"
#include "platform/com/Atl.h"

#include <string>
#include <utility>
#include <vector>

namespace ServiceUtils {

// {10128CBD-8D50-41EB-95D6-C90394D208C6}: the host's class, served by the main service.
STRATA_DEFINE_GUID(CLSID_KREHostServer, 0x10128CBD, 0x8D50, 0x41EB, 0x95, 0xD6, 0xC9, 0x03, 0x94, 0xD2, 0x08,
                   0xC6);

// The host of this process: fills *answer with the IUnknown of a stream that holds
// the component's interface, or throws HRXEx.
typedef void (*InProcessGetInterface)(const wchar_t* componentId, IUnknown** answer);
typedef void (*InProcessReload)(const wchar_t* componentId);
void SetInProcessHost(InProcessGetInterface getInterface, InProcessReload reload);

// The interface iid of the component, unmarshalled for the calling thread.
void GetInterfaceById(const std::wstring& componentId, REFIID iid, void** out);

template <class T> void GetInterface(const std::wstring& componentId, CComPtr<T>& out) {
    out.Release();
    GetInterfaceById(componentId, InterfaceId<T>::value, reinterpret_cast<void**>(&out.p));
}

// Makes the host drop (and shut down) its shared instance of the id.
void ReloadComponent(const std::wstring& componentId);

// Called by the in-process host whenever it drops shared instances it handed out, so
// interfaces kept from it here are looked up again.
void ComponentsDropped();

} // namespace ServiceUtils

// Adds increment to one counter of the statistics component (CID_STATS_STORE,
// method IncrementParam). Throws HRXEx; logs nothing. With an in-process host the
// interface and the method's id are looked up once and kept until the host drops
// its instance (ReloadComponent, ComponentsDropped, another host) or a call fails;
// from another process every call asks the host again.
void IncrementStatParam(const std::wstring& profileName, const std::wstring& counterName, long increment);
// The same for several counters in their order, with one lookup of the component for
// all of them; the first failure is thrown and the counters after it are not written.
void IncrementStatParams(const std::wstring& profileName,
                         const std::vector<std::pair<std::wstring, long>>& increments);
