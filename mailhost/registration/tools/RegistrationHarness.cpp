// Runs registrations of every kind through the registrator's entry against
// recording stand-ins of the settings, statistics, notifier and alerter components,
// and prints what each one changed: the updated message properties, the counters
// written, the incidents, the mails and the quarantine files (the description
// decoded from UTF-16LE). Quarantine files go to C:\Quarantine of the machine.
#include "../tests/RegistrationDoubles.h"

#include "mailhost/registration/InfectionRegistrator.h"
#include "mailhost/registration/NotificationsSender.h"

#include "platform/base/Text.h"
#include "platform/file/File.h"
#include "sharedtypes/SharedTypes.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace regtest;
namespace fs = std::filesystem;

namespace {

const std::wstring kProfile = L"SOFTWARE\\Norvane\\Kyrix for Exchange$Default";

std::string U(const std::wstring& text) {
    return platform::ToUtf8(text);
}

std::wstring ValueText(const VARIANT& value) {
    if (value.vt == VT_BSTR) {
        std::wstring text(value.bstrVal, SysStringLen(value.bstrVal));
        if (!text.empty() && text[0] == 0xFEFF)
            return L"<U+FEFF>" + text.substr(1);
        return text;
    }
    CComVariant copy;
    if (FAILED(VariantChangeType(&copy, &value, 0, VT_BSTR)))
        return L"<no text>";
    return std::wstring(copy.bstrVal, SysStringLen(copy.bstrVal)) + L" (vt " + std::to_wstring(value.vt) +
           L")";
}

void Configure(Doubles& d, LONG uncurableAction) {
    using NotificationSettings::NotificationKey;
    auto set = [&](const wchar_t* name, const CComVariant& value) { d.settings->Set(kProfile, name, value); };
    d.settings->texts = {{L"Quarantined", L"quarantined"},
                         {L"Deleted", L"deleted"},
                         {L"Blocked", L"blocked"},
                         {L"None", L"passed"},
                         {L"Cured", L"cured"},
                         {L"VirusName", L"virus "},
                         {L"File", L"file"},
                         {L"Body", L"body"},
                         {L"Message", L"message"},
                         {L"ReasonToStop", L"Stopped:"},
                         {L"SubjectChanged", L"subject changed"},
                         {L"SpamDetails", L"details: "}};
    set(L"Registrator\\UncurableAction", Number(uncurableAction));
    set(L"Registrator\\SuspiciousAction", Number(0));
    set(L"InfectedFile\\AttachText", Text(L"%FileName% was %State%: %Viruses%"));
    set(L"InfectedFile\\RemovedFileSuffix", Text(L".txt"));
    set(L"Quarantine\\Type", Number(1));
    set(L"Quarantine\\Disk\\Path", Text(L"C:\\Quarantine"));
    set(L"Spam\\SubjectSuffix", Text(L"[SPAM] "));
    set(L"Filtering\\FileNameSuffix", Text(L".txt"));
    set(L"Filtering\\NewContent", Text(L"%FileName% was removed: %FilteringDetails%"));
    set(L"AntiDistribution\\MAPIAction", Number(1));
    {
        std::lock_guard<std::mutex> guard(d.settings->lock);
        d.settings->subtrees[kProfile + L"|Spam\\Categories"] = {
            {L"High", {{L"Action", Number(5)}, {L"ScoreMin", Number(50)}, {L"ScoreMax", Number(100)}}}};
    }
    d.AddNotifier(L"1", L"{11111111-0000-0000-0000-00000000000A}");
    for (const wchar_t* kind : {L"Infected", L"SuspiciousObject", L"Spam", L"Filtered"}) {
        d.settings->Set(kProfile, NotificationKey(L"Admin", kind, L"Enabled"), Number(1));
        d.settings->Set(kProfile, NotificationKey(L"Admin", kind, L"Subject"), Text(L"%MessageSubject%"));
        d.settings->Set(kProfile, NotificationKey(L"Admin", kind, L"Body"),
                        Text(L"%ObjectType% %FileName%: %State% %Viruses%%SpamDetails%%FilteringDetails%"));
        d.settings->Set(kProfile, NotificationKey(L"Admin", kind, L"Recipients"), Text(L"admin@x.org"));
    }
}

void Run(const char* title, LONG rt, LONG action, const VirusMap& viruses, const PropertyMap& infected,
         PropertyMap message) {
    Doubles d;
    Configure(d, action);
    message[L"ProfileName"] = Text(kProfile.c_str());
    CVariantArray v, i, m;
    ServiceUtils::MultiMap2SafeArray(viruses, v);
    ServiceUtils::Map2SafeArray(infected, i);
    ServiceUtils::Map2SafeArray(message, m);
    fs::path quarantine = platform::ToLinuxPath(L"C:\\Quarantine");
    fs::remove_all(quarantine);

    CComObjectRootEx<CComMultiThreadModel> object;
    SAFEARRAY* updated = nullptr;
    HRESULT hr = RegisterInfectionLocked(object, rt, v.GetArray(), i.GetArray(), m.GetArray(), &updated);
    std::printf("=== %s (rt %ld, action %ld): 0x%08X\n", title, long(rt), long(action), unsigned(hr));
    PropertyMap props;
    ServiceUtils::SafeArrayPtr2Map(updated, props);
    if (updated)
        SafeArrayDestroy(updated);
    std::printf("updated properties:%s\n", props.empty() ? " none" : "");
    for (const auto& [name, value] : props)
        std::printf("  %s = %s\n", U(name).c_str(), U(ValueText(value)).c_str());
    std::printf("counters:");
    for (const Increment& inc : d.stats->increments)
        std::printf(" %s+%ld", U(inc.name).c_str(), long(inc.value));
    std::printf("\nincidents: %zu\n", d.stats->incidents.size());
    for (const auto& [profile, record] : d.stats->incidents) {
        std::printf("  ");
        for (const auto& [name, value] : record)
            std::printf("%s=%s; ", U(name).c_str(), U(ValueText(value)).c_str());
        std::printf("\n");
    }
    for (const Mail& mail : d.Mails())
        std::printf("mail to %s: [%s] %s\n", U(mail.to).c_str(), U(mail.subject).c_str(),
                    U(mail.body).c_str());
    if (fs::exists(quarantine)) {
        for (const auto& entry : fs::directory_iterator(quarantine)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), {});
            std::printf("quarantine file %s (%zu bytes)\n", entry.path().filename().c_str(), bytes.size());
            if (entry.path().extension() == ".info" && bytes.size() >= 2)
                std::printf("%s", U(platform::FromUtf16LE(bytes.substr(2))).c_str());
        }
    }
    std::printf("\n");
}

} // namespace

int main() {
    PropertyMap message{{L"PR_SUBJECT", Text(L"Invoice")},
                        {L"PR_SENDER_ADDRTYPE", Text(L"SMTP")},
                        {L"PR_SENDER_EMAIL_ADDRESS", Text(L"eve@x.org")},
                        {L"PR_ADDR_TO", Text(L"[SMTP:bob@x.org]")}};
    PropertyMap eicar{{L"FileName", Text(L"eicar.com")},
                      {L"FileBody", Text(L"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR")}};
    VirusMap detection{
        {L"eicar.com", {{L"InfectionName", Text(L"EICAR-Test-File")}, {L"InfectionType", Number(1)}}}};
    Run("clean", rtClean, 0, {}, {}, message);
    for (LONG action : {0, 1, 2, 3, 4})
        Run("infected", rtInfected, action, detection, eicar, message);
    Run("spam", rtSpam, 0, {{L"SpamDetails", {{L"InfectionName", Text(L"score 90")}}}},
        {{L"SpamScore", Number(90)}}, message);
    PropertyMap attached = message;
    attached[L"PR_ATTACH_FILENAME"] = Text(L"run.exe");
    Run("filtered", rtFiltered, 0, {{L"FilteringDetails", {{L"InfectionName", Text(L"rule *.exe")}}}}, {},
        attached);
    Run("mass mailing", rtSuspiciousDistribution, 0,
        {{L"FilteringDetails", {{L"InfectionName", Text(L"more than 50 recipients")}}}}, {}, message);
    return 0;
}
