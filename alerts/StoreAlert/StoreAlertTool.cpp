// storealert-tool: sets the mailbox account of the mailbox notifier and sends a mail
// through it, for the demo and for checking a mailbox by hand.
//
//   storealert-tool account --server S --mailbox M   (the password: one line on stdin)
//   storealert-tool send --to T --subject S --body B [--attach FILE]...
//
// Both work through the settings component in this process; send drives the
// notifier object itself (the same code as StoreAlert.so), so it needs no running
// main service. The password is read from stdin so that it never shows in a
// process list; it is not printed.
#include "Common/HRX.h"
#include "Common/Helpers/ComponentIds.h"
#include "Common/Helpers/ServiceUtils.h"
#include "Common/Settings/SettingNames.h"
#include "Common/Settings/SettingsHelpers.h"
#include "alerts/StoreAlert/StoreAlertObj.h"
#include "platform/base/Text.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

STRATA_EXE_MODULE(_AtlModule)

namespace {

void LookupSettings(const wchar_t* id, IUnknown** answer) {
    if (std::wstring(id) != CID_SETTINGS)
        throw HRXEx(E_NOINTERFACE);
    CComPtr<IConfStore> store;
    HRXEx hr;
    hr = SettingsHelpers::GetSettingsInterface(&store.p);
    IStream* stream = nullptr;
    hr = CoMarshalInterThreadInterfaceInStream(IID_IConfStore, store, &stream);
    *answer = stream;
}

int Usage() {
    std::cerr << "usage: storealert-tool account --server S --mailbox M  (password on stdin)\n"
                 "       storealert-tool send --to T --subject S --body B [--attach FILE]...\n";
    return 2;
}

int Account(const std::wstring& server, const std::wstring& mailBox) {
    std::string line;
    std::getline(std::cin, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    std::wstring password = platform::FromUtf8(line);
    std::fill(line.begin(), line.end(), '\0');
    const std::wstring root = SettingNames::SuiteRoot;
    SettingsHelpers::SetSetting(root, SettingNames::MAPIServer, CComVariant(server.c_str()));
    SettingsHelpers::SetSetting(root, SettingNames::MAPIMailBox, CComVariant(mailBox.c_str()));
    SettingsHelpers::PutProtectedText(root, SettingNames::MAPIPassword, password);
    std::fill(password.begin(), password.end(), L'\0');
    std::cout << "mailbox account: server " << platform::ToUtf8(server) << ", mailbox "
              << platform::ToUtf8(mailBox) << ", password stored protected\n";
    return 0;
}

int Send(const std::wstring& to, const std::wstring& subject, const std::wstring& body,
         const std::vector<std::wstring>& files) {
    ServiceUtils::SetInProcessHost(&LookupSettings, nullptr);
    CComObject<CStoreAlertObj>* object = nullptr;
    HRESULT hr = CComObject<CStoreAlertObj>::CreateInstance(&object);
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
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", unsigned(hr));
    std::cout << "SendSimpleAttachMessage to " << platform::ToUtf8(to) << ": " << code << "\n";
    ServiceUtils::SetInProcessHost(nullptr, nullptr);
    return SUCCEEDED(hr) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return Usage();
    std::string command = argv[1];
    std::wstring server, mailBox, to, subject, body;
    std::vector<std::wstring> files;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            return Usage();
        std::wstring value = platform::FromUtf8(argv[++i]);
        if (a == "--server")
            server = value;
        else if (a == "--mailbox")
            mailBox = value;
        else if (a == "--to")
            to = value;
        else if (a == "--subject")
            subject = value;
        else if (a == "--body")
            body = value;
        else if (a == "--attach")
            files.push_back(value);
        else
            return Usage();
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return 1;
    int rc = 2;
    try {
        if (command == "account" && !server.empty() && !mailBox.empty())
            rc = Account(server, mailBox);
        else if (command == "send" && !to.empty())
            rc = Send(to, subject, body, files);
        else
            rc = Usage();
    } catch (const HRXEx& e) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", unsigned(e.GetHr()));
        std::cerr << "storealert-tool: " << command << " failed: " << code << "\n";
        rc = 1;
    }
    CoUninitialize();
    return rc;
}
