// The component lookup the main service answers for a notifier, served in this
// process: the settings component for CID_SETTINGS and nothing else. The notifier
// tools and tests install it with ServiceUtils::SetInProcessHost.
#pragma once

#include "Common/HRX.h"
#include "Common/Helpers/ComponentIds.h"
#include "Common/Settings/SettingsHelpers.h"

#include <string>

namespace alerts {

inline void LookupSettings(const wchar_t* id, IUnknown** answer) {
    if (std::wstring(id) != CID_SETTINGS)
        throw HRXEx(E_NOINTERFACE);
    CComPtr<IConfStore> store;
    HRXEx hr;
    hr = SettingsHelpers::GetSettingsInterface(&store.p);
    IStream* stream = nullptr;
    hr = CoMarshalInterThreadInterfaceInStream(IID_IConfStore, store, &stream);
    *answer = stream;
}

} // namespace alerts
