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
#include "Common/Settings/SettingNames.h"
#include "Common/Settings/SettingsHelpers.h"
#include "alerts/NotifierTool.h"
#include "alerts/StoreAlert/StoreAlertObj.h"
#include "platform/base/Text.h"

#include <iostream>
#include <string>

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
    alerts::ToolOptions o;
    if (argc < 2 || !alerts::ReadOptions(argc, argv, {"--server", "--mailbox"}, &o))
        return Usage();
    std::string command = argv[1];
    return alerts::RunWithCom("storealert-tool", command, [&] {
        if (command == "account" && !o.server.empty() && !o.mailBox.empty())
            return Account(o.server, o.mailBox);
        if (command == "send" && !o.to.empty())
            return alerts::SendThrough<CStoreAlertObj>(o.to, o.subject, o.body, o.files);
        return Usage();
    });
}
