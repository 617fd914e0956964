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
#include "Common/Settings/SettingNames.h"
#include "Common/Settings/SettingsHelpers.h"
#include "alerts/NotifierTool.h"
#include "alerts/StoreAlert/StoreAlertObj.h"
#include "platform/base/Text.h"

#include <iostream>
#include <string>
#include <vector>

STRATA_EXE_MODULE(_AtlModule)

namespace {

int Usage() {
    std::cerr << "usage: storealert-tool account --server S --mailbox M  (password on stdin)\n"
                 "       storealert-tool send --to T --subject S --body B [--attach FILE]...\n";
    return 2;
}

int Account(const std::wstring& server, const std::wstring& mailBox) {
    std::wstring password = alerts::ReadPassword();
    const std::wstring root = SettingNames::SuiteRoot;
    SettingsHelpers::SetSetting(root, SettingNames::MAPIServer, CComVariant(server.c_str()));
    SettingsHelpers::SetSetting(root, SettingNames::MAPIMailBox, CComVariant(mailBox.c_str()));
    SettingsHelpers::PutProtectedText(root, SettingNames::MAPIPassword, password);
    std::fill(password.begin(), password.end(), L'\0');
    std::cout << "mailbox account: server " << platform::ToUtf8(server) << ", mailbox "
              << platform::ToUtf8(mailBox) << ", password stored protected\n";
    return 0;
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
            rc = alerts::SendThrough<CStoreAlertObj>(to, subject, body, files);
        else
            rc = Usage();
    } catch (const HRXEx& e) {
        std::cerr << "storealert-tool: " << command << " failed: " << alerts::HexCode(e.GetHr()) << "\n";
        rc = 1;
    }
    CoUninitialize();
    return rc;
}
