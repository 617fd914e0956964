// Alerts by SMTP: one send through the RelayAlert notifier (settings reads through
// the settings component, a new message of the mail class, the SMTP exchange with
// smtpsink) when the server takes anonymous mail, and when it refuses anonymous and
// NTLM so that only the third, basic attempt goes through; the mail class alone
// (compose and send); against the reference, the same composed bytes delivered
// straight with the SMTP client library.
#include "Common/HRX.h"
#include "Common/Helpers/ComponentIds.h"
#include "Common/Helpers/ServiceUtils.h"
#include "Common/Settings/SettingNames.h"
#include "Common/Settings/SettingsHelpers.h"
#include "alerts/SettingsLookup.h"
#include "alerts/RelayAlert/RelayAlertObj.h"
#include "bench/TimeCalls.h"
#include "platform/base/Text.h"
#include "platform/mail/Cdo.h"
#include "platform/mail/SmtpSend.h"
#include "testsupport/InstallMachine.h"
#include "testsupport/SmtpSinkFixture.h"
#include "testsupport/TestMachine.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

// Times four ways of sending mail and prints the milliseconds per send, each with its ratio to the
// bare SMTP client. main writes the SMTP settings, starts an open sink and one that demands a
// login, and composes one message that serves both the raw request and the mail class. The
// notifier takes its server from the settings, so the runs depend on their order: Configure points
// it at the open sink first and at the guarded one afterwards. Any failed measurement skips the
// rest and ends the run with 1.
STRATA_EXE_MODULE(_AtlModule)

namespace {

using bench::Measure;

const std::wstring kSuite = SettingNames::SuiteRoot;

// Switches the notifier between the sinks. The port alone is enough, as both listen on the
// loopback address, and it is stored as text: 2525 becomes L"2525".
void Configure(int port) {
    SettingsHelpers::SetSetting(kSuite, SettingNames::SMTPPort, CComVariant(std::to_wstring(port).c_str()));
}

} // namespace

int main() {
    testsupport::TestMachine machine;
    std::string out;
    if (!testsupport::InstallMachine(&out)) {
        std::fprintf(stderr, "installation failed: %s\n", out.c_str());
        return 1;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Has settings lookups answered inside this process, so it precedes the first SetSetting.
    ServiceUtils::SetInProcessHost(&alerts::LookupSettings, nullptr);
    SettingsHelpers::SetSetting(kSuite, SettingNames::SMTPMailBox, CComVariant(L"alerts@example.test"));
    SettingsHelpers::SetSetting(kSuite, SettingNames::SMTPServer, CComVariant(L"127.0.0.1"));
    // The mailbox and password must equal the login given to the guarded sink below, or the basic
    // attempt would be refused as well.
    SettingsHelpers::PutProtectedText(kSuite, SettingNames::SMTPPassword, L"bench-pw");

    testsupport::SmtpSinkFixture open;
    testsupport::SmtpSinkFixture guarded(
        "--require-auth --user alerts@example.test --password bench-pw --mechanisms 'PLAIN LOGIN NTLM'");
    if (!open.ok() || !guarded.ok()) {
        std::fprintf(stderr, "smtpsink: %s %s\n", open.error().c_str(), guarded.error().c_str());
        return 1;
    }
    CComObject<CRelayAlertObj>* object = nullptr;
    CComObject<CRelayAlertObj>::CreateInstance(&object);
    // A new CComObject starts with no references; this pointer takes the first one and thereby
    // owns the object.
    CComPtr<IMailNotifier> notifier(object);
    CComBSTR to(L"admin@example.test"), subject(L"Virus found: EICAR-Test-File"),
        body(L"Object: invoice.exe\r\nAction: quarantined\r\n");

    // The reference and the mail class alone use one composed message.
    CComPtr<CDO::IMessage> message;
    CDO::CreateMessage(&message.p);
    message->put_From(CComBSTR(L"alerts@example.test"));
    message->put_To(to);
    message->put_Subject(subject);
    message->put_TextBody(body);
    CComBSTR text;
    message->GetMessageText(&text.m_str);
    CDO::SmtpRequest raw;
    raw.server = "127.0.0.1";
    raw.port = open.port();
    raw.sender = "alerts@example.test";
    raw.recipients = {"admin@example.test"};
    // The BSTR is used as a byte container here, so its length comes from SysStringByteLen and the
    // bytes are copied without conversion.
    raw.content.assign(reinterpret_cast<const char*>(text.m_str), SysStringByteLen(text.m_str));
    {
        // Gives the message its own server and port for the run of the mail class alone; the
        // notifier doesn't use this message.
        CComPtr<CDO::IConfiguration> config;
        message->get_Configuration(&config.p);
        CComPtr<CDO::Fields> fields;
        config->get_Fields(&fields.p);
        const std::pair<const wchar_t*, CComVariant> values[] = {
            {L"smtpserver", CComVariant(L"127.0.0.1")},
            {L"sendusing", CComVariant(LONG(2))},
            {L"smtpserverport", CComVariant(std::to_wstring(open.port()).c_str())}};
        for (const auto& v : values) {
            CComPtr<CDO::Field> field;
            fields->get_Item(CComVariant(v.first), &field.p);
            field->put_Value(v.second);
        }
        // Changed fields take effect only with this call.
        fields->Update();
    }

    const int n = 40;
    double reference = 0, mailClass = 0, anonymous = 0, third = 0;
    // Each later step starts with ok &&, so the first failure keeps the remaining sends from
    // running.
    bool ok = Measure(
        n, [&] { return CDO::SmtpSend(raw); }, &reference);
    ok = ok && Measure(
                   n, [&] { return message->Send(); }, &mailClass);
    Configure(open.port());
    ok = ok && Measure(
                   n, [&] { return notifier->SendSimpleMessage(to, subject, body); }, &anonymous);
    Configure(guarded.port());
    // Half the count, 20 sends instead of 40, because each one goes through two refused attempts
    // first. The figures are per send, so they still compare.
    ok = ok && Measure(
                   n / 2, [&] { return notifier->SendSimpleMessage(to, subject, body); }, &third);
    if (!ok) {
        std::fprintf(stderr, "a send failed\n");
        return 1;
    }
    std::printf("%-58s %10s %8s\n", "road (one mail to a loopback smtpsink)", "ms/send", "ratio");
    std::printf("%-58s %10.3f %8.2f\n", "reference: composed bytes straight through libcurl", reference, 1.0);
    std::printf("%-58s %10.3f %8.2f\n", "mail class: compose + Send (anonymous)", mailClass,
                mailClass / reference);
    std::printf("%-58s %10.3f %8.2f\n", "RelayAlert SendSimpleMessage, anonymous accepted", anonymous,
                anonymous / reference);
    std::printf("%-58s %10.3f %8.2f\n", "RelayAlert SendSimpleMessage, third (basic) attempt", third,
                third / reference);
    // The pointers would otherwise be released at the end of main, after CoUninitialize.
    notifier.Release();
    message.Release();
    ServiceUtils::SetInProcessHost(nullptr, nullptr);
    CoUninitialize();
    return 0;
}
