// relayalert-tool: sets the SMTP account of the mail notifier and sends a mail
// through it, for the demo and for checking a server by hand.
//
//   relayalert-tool account --server S --port P --mailbox M   (the password: one line on stdin)
//   relayalert-tool send --to T --subject S --body B [--attach FILE]...
//
// Both work through the settings component in this process; send drives the
// notifier object itself (the same code as RelayAlert.so), so it needs no running
// main service. The password is read from stdin so that it never shows in a
// process list; it is not printed.
#include "Common/Settings/SettingNames.h"
#include "Common/Settings/SettingsHelpers.h"
#include "alerts/NotifierTool.h"
#include "alerts/RelayAlert/RelayAlertObj.h"
#include "platform/base/Text.h"

#include <iostream>
#include <string>

STRATA_EXE_MODULE(_AtlModule)

namespace {

int Usage() {
    std::cerr << "usage: relayalert-tool account --server S --port P --mailbox M  (password on stdin)\n"
                 "       relayalert-tool send --to T --subject S --body B [--attach FILE]...\n";
    return 2;
}

int Account(const std::wstring& server, const std::wstring& port, const std::wstring& mailBox) {
    std::wstring password = alerts::ReadPassword();
    const std::wstring root = SettingNames::SuiteRoot;
    SettingsHelpers::SetSetting(root, SettingNames::SMTPServer, CComVariant(server.c_str()));
    SettingsHelpers::SetSetting(root, SettingNames::SMTPPort, CComVariant(port.c_str()));
    SettingsHelpers::SetSetting(root, SettingNames::SMTPMailBox, CComVariant(mailBox.c_str()));
    SettingsHelpers::PutProtectedText(root, SettingNames::SMTPPassword, password);
    std::fill(password.begin(), password.end(), L'\0');
    std::cout << "SMTP account: server " << platform::ToUtf8(server) << ", port " << platform::ToUtf8(port)
              << ", mailbox " << platform::ToUtf8(mailBox) << ", password stored protected\n";
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    alerts::ToolOptions o;
    if (argc < 2 || !alerts::ReadOptions(argc, argv, {"--server", "--port", "--mailbox"}, &o))
        return Usage();
    std::string command = argv[1];
    return alerts::RunWithCom("relayalert-tool", command, [&] {
        if (command == "account" && !o.server.empty() && !o.port.empty())
            return Account(o.server, o.port, o.mailBox);
        if (command == "send" && !o.to.empty())
            return alerts::SendThrough<CRelayAlertObj>(o.to, o.subject, o.body, o.files);
        return Usage();
    });
}
