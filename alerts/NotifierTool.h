// What the notifier tools share: their options, the password read from stdin (so
// that it never shows in a process list), one send through a notifier object made in
// this process, and a command run with COM started, its HRESULT printed as the tools
// print them.
#pragma once

#include "alerts/SettingsLookup.h"
#include "Common/HRX.h"
#include "Common/Helpers/ServiceUtils.h"
#include "platform/base/Text.h"
#include "sharedtypes/SharedTypes.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <iostream>
#include <string>
#include <vector>

namespace alerts {

// "--name value" pairs after the command word; --attach may repeat.
struct ToolOptions {
    std::wstring server, port, mailBox, to, subject, body;
    std::vector<std::wstring> files;
};

// Reads argv[2..]: the send options, and of the account options those the tool names.
// False on an option without its value or one the tool does not know.
inline bool ReadOptions(int argc, char** argv, std::initializer_list<std::string> accountOptions,
                        ToolOptions* o) {
    const std::pair<const char*, std::wstring ToolOptions::*> account[] = {
        {"--server", &ToolOptions::server},
        {"--port", &ToolOptions::port},
        {"--mailbox", &ToolOptions::mailBox}};
    const std::pair<const char*, std::wstring ToolOptions::*> send[] = {
        {"--to", &ToolOptions::to}, {"--subject", &ToolOptions::subject}, {"--body", &ToolOptions::body}};
    for (int i = 2; i < argc; ++i) {
        std::string name = argv[i];
        if (i + 1 >= argc)
            return false;
        std::wstring value = platform::FromUtf8(argv[++i]);
        std::wstring ToolOptions::*slot = nullptr;
        for (const auto& [option, member] : send)
            if (name == option)
                slot = member;
        for (const auto& [option, member] : account)
            if (name == option &&
                std::find(accountOptions.begin(), accountOptions.end(), name) != accountOptions.end())
                slot = member;
        if (slot)
            o->*slot = value;
        else if (name == "--attach")
            o->files.push_back(value);
        else
            return false;
    }
    return true;
}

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

// Runs command() between CoInitializeEx and CoUninitialize; a failure it throws is
// printed as "<tool>: <command> failed: 0x........" and gives 1.
template <class Command> int RunWithCom(const char* tool, const std::string& command, Command&& run) {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return 1;
    int rc;
    try {
        rc = run();
    } catch (const HRXEx& e) {
        std::cerr << tool << ": " << command << " failed: " << HexCode(e.GetHr()) << "\n";
        rc = 1;
    }
    CoUninitialize();
    return rc;
}

} // namespace alerts
