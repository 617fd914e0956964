// What the notifier tools share: the password read from stdin (so that it never
// shows in a process list), one send through a notifier object made in this process,
// and HRESULTs printed as the tools print them.
#pragma once

#include "alerts/SettingsLookup.h"
#include "Common/Helpers/ServiceUtils.h"
#include "platform/base/Text.h"
#include "sharedtypes/SharedTypes.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace alerts {

inline std::string HexCode(HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", unsigned(hr));
    return code;
}

// One line of stdin without its line end; the narrow copy is wiped.
inline std::wstring ReadPassword() {
    std::string line;
    std::getline(std::cin, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    std::wstring password = platform::FromUtf8(line);
    std::fill(line.begin(), line.end(), '\0');
    return password;
}

// Sends through a new Notifier object that reads the settings of this process.
template <class Notifier>
int SendThrough(const std::wstring& to, const std::wstring& subject, const std::wstring& body,
                const std::vector<std::wstring>& files) {
    ServiceUtils::SetInProcessHost(&LookupSettings, nullptr);
    CComObject<Notifier>* object = nullptr;
    HRESULT hr = CComObject<Notifier>::CreateInstance(&object);
    if (FAILED(hr))
        return 1;
    CComPtr<IMailNotifier> notifier(object);
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, ULONG(files.size()));
    for (LONG i = 0; i < LONG(files.size()); ++i) {
        CComBSTR path(files[size_t(i)]);
        SafeArrayPutElement(array, &i, path.m_str);
    }
    hr = notifier->SendSimpleAttachMessage(CComBSTR(to), CComBSTR(subject), CComBSTR(body), array);
    SafeArrayDestroy(array);
    std::cout << "SendSimpleAttachMessage to " << platform::ToUtf8(to) << ": " << HexCode(hr) << "\n";
    ServiceUtils::SetInProcessHost(nullptr, nullptr);
    return SUCCEEDED(hr) ? 0 : 1;
}

} // namespace alerts
