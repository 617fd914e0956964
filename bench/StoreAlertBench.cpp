// Alerts from a mailbox of the message store: one send through the StoreAlert notifier
// (settings reads through the settings component, the message created in the Outbox,
// submitted into the spool and relayed to smtpsink) on the session the object keeps,
// and the first send of a new object, which also makes the temporary profile, logs on
// and opens the store and its Outbox; against the reference, the same message composed
// and delivered straight with the SMTP client library.
#include "Common/HRX.h"
#include "Common/Helpers/ServiceUtils.h"
#include "Common/Settings/SettingNames.h"
#include "Common/Settings/SettingsHelpers.h"
#include "alerts/SettingsLookup.h"
#include "alerts/StoreAlert/StoreAlertObj.h"
#include "bench/TimeCalls.h"
#include "platform/mail/MimeCompose.h"
#include "platform/mail/SmtpSend.h"
#include "platform/mapi/MessageStore.h"
#include "testsupport/InstallMachine.h"
#include "testsupport/SmtpSinkFixture.h"
#include "testsupport/TestMachine.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <pwd.h>
#include <string>
#include <unistd.h>

STRATA_EXE_MODULE(_AtlModule)

namespace {

using bench::Measure;

const std::wstring kSuite = SettingNames::SuiteRoot;

CComPtr<IMailNotifier> NewNotifier() {
    CComObject<CStoreAlertObj>* object = nullptr;
    CComObject<CStoreAlertObj>::CreateInstance(&object);
    return CComPtr<IMailNotifier>(object);
}

} // namespace

int main() {
    testsupport::TestMachine machine;
    std::string out;
    if (!testsupport::InstallMachine(&out)) {
        std::fprintf(stderr, "installation failed: %s\n", out.c_str());
        return 1;
    }
    testsupport::SmtpSinkFixture sink;
    if (!sink.ok()) {
        std::fprintf(stderr, "smtpsink: %s\n", sink.error().c_str());
        return 1;
    }
    struct passwd* me = ::getpwuid(::geteuid());
    platform::mapi::AddServer("127.0.0.1", "127.0.0.1:" + std::to_string(sink.port()));
    platform::mapi::AddMailbox("127.0.0.1", "alerts", me ? me->pw_name : "root", "alerts@example.test");
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ServiceUtils::SetInProcessHost(&alerts::LookupSettings, nullptr);
    SettingsHelpers::SetSetting(kSuite, SettingNames::MAPIMailBox, CComVariant(L"alerts"));
    SettingsHelpers::SetSetting(kSuite, SettingNames::MAPIServer, CComVariant(L"localhost"));
    SettingsHelpers::PutProtectedText(kSuite, SettingNames::MAPIPassword, L"unused");

    CComBSTR to(L"admin@example.test"), subject(L"Virus found: EICAR-Test-File"),
        body(L"Object: invoice.exe\r\nAction: quarantined\r\n");
    CDO::MimeMessage message;
    message.from = L"alerts@example.test";
    message.to = L"admin@example.test";
    message.subject = subject.m_str;
    message.text = body.m_str;
    message.root.charset = L"utf-8";
    CDO::SmtpRequest raw;
    raw.server = "127.0.0.1";
    raw.port = sink.port();
    raw.sender = "alerts@example.test";
    raw.recipients = {"admin@example.test"};

    const int n = 40;
    double reference = 0, kept = 0, first = 0;
    bool ok = Measure(
        n,
        [&] {
            HRESULT hr = CDO::ComposeMime(message, raw.content);
            return FAILED(hr) ? hr : CDO::SmtpSend(raw);
        },
        &reference);
    CComPtr<IMailNotifier> notifier = NewNotifier();
    ok = ok && SUCCEEDED(notifier->SendSimpleMessage(to, subject, body)); // opens the session
    ok = ok && Measure(
                   n, [&] { return notifier->SendSimpleMessage(to, subject, body); }, &kept);
    ok = ok && Measure(
                   n / 2, [&] { return NewNotifier()->SendSimpleMessage(to, subject, body); }, &first);
    if (!ok) {
        std::fprintf(stderr, "a send failed\n");
        return 1;
    }
    std::printf("%-58s %10s %8s\n", "road (one mail to a loopback smtpsink)", "ms/send", "ratio");
    std::printf("%-58s %10.3f %8.2f\n", "reference: compose + send straight through libcurl", reference, 1.0);
    std::printf("%-58s %10.3f %8.2f\n", "StoreAlert SendSimpleMessage, session kept", kept, kept / reference);
    std::printf("%-58s %10.3f %8.2f\n", "StoreAlert first send of a new object (profile, logon)", first,
                first / reference);
    notifier.Release();
    ServiceUtils::SetInProcessHost(nullptr, nullptr);
    CoUninitialize();
    return 0;
}
