// A component host inside a test process: the components a test puts into
// g_components by id, each handed out as the real host hands out an interface,
// marshalled for the calling thread. For ServiceUtils::SetInProcessHost.
#pragma once

#include "Common/HRX.h"
#include "platform/com/Atl.h"
#include "platform/com/Com.h"

#include <map>
#include <string>

namespace testsupport {

inline std::map<std::wstring, IUnknown*> g_components;

// Throws REGDB_E_CLASSNOTREG for an id the table does not hold, as the host does.
inline void HostGetInterface(const wchar_t* id, IUnknown** answer) {
    *answer = nullptr;
    auto it = g_components.find(id);
    if (it == g_components.end())
        throw HRXEx(REGDB_E_CLASSNOTREG);
    CComPtr<IStream> stream;
    HRXEx hr = CoMarshalInterThreadInterfaceInStream(IID_IUnknown, it->second, &stream.p);
    hr = stream->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(answer));
}

} // namespace testsupport
