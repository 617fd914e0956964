// Runs registrations of every kind through the registrator's entry against
// recording stand-ins of the settings, statistics, notifier and alerter components,
// and prints what each one changed: the updated message properties, the counters
// written, the incidents, the mails and the quarantine files (the description
// decoded from UTF-16LE). Quarantine files go to C:\Quarantine of the machine.
//
//   registration-harness
//       every kind with results built here
//   registration-harness --scan <message.eml> [--spam <message.eml>]
//       the results of the real engine proxy (KRXScanEngineProxy, created by its
//       class in an installed machine) against the running engine: every attachment
//       of the first message is scanned for viruses and its result registered (an
//       infected one under each action), the second message is checked for spam;
//       the filtered and mass-mailing results are built here as before.
#include "../tests/RegistrationDoubles.h"

#include "mailhost/registration/InfectionRegistrator.h"
#include "mailhost/registration/NotificationsSender.h"

#include "platform/automation/ObjIdl.h"
#include "platform/base/Text.h"
#include "platform/com/Com.h"
#include "platform/crypt/Crypt.h"
#include "platform/file/File.h"
#include "scanbridge/ScanBridge/ScanBridge.h"
#include "sharedtypes/SharedTypes.h"
#include "standins/scanagent/MessageFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace regtest;
namespace fs = std::filesystem;

namespace {

// Configure stores the settings under this name, Run puts it into the message as ProfileName, and
// the engine proxy gets it as its profile. The three have to agree for one profile to apply
// throughout.
const std::wstring kProfile = L"SOFTWARE\\Norvane\\Kyrix for Exchange$Default";

std::string U(const std::wstring& text) {
    return platform::ToUtf8(text);
}

// Texts are read by their stored length, so embedded zero characters survive. A leading U+FEFF is
// printed as a visible tag, since it would not show in the output. Other types are converted and
// marked with their type: a VT_R8 of 40000 prints as "40000 (vt 5)". What cannot be converted,
// such as an array, prints as "<no text>".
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

// The action for uncurable objects is the one setting that differs between runs; the rest is
// fixed, so differences in the output of one detection come from that action.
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
        // The subtree goes straight into the double's map and not through Set, so the lock is
        // taken here. The block ends it before the Set calls further down.
        std::lock_guard<std::mutex> guard(d.settings->lock);
        // One category covers the scores from 50 to 1000; the built spam result with its score of
        // 90 falls into it.
        d.settings->subtrees[kProfile + L"|Spam\\Categories"] = {
            {L"High", {{L"Action", Number(5)}, {L"ScoreMin", Number(50)}, {L"ScoreMax", Number(1000)}}}};
    }
    d.AddNotifier(L"1", L"{11111111-0000-0000-0000-00000000000A}");
    // Only the Admin target is configured, so one fixed address stands for the mails of each of
    // these kinds.
    for (const wchar_t* kind : {L"Infected", L"SuspiciousObject", L"Spam", L"Filtered"}) {
        d.settings->Set(kProfile, NotificationKey(L"Admin", kind, L"Enabled"), Number(1));
        d.settings->Set(kProfile, NotificationKey(L"Admin", kind, L"Subject"), Text(L"%MessageSubject%"));
        d.settings->Set(kProfile, NotificationKey(L"Admin", kind, L"Body"),
                        Text(L"%ObjectType% %FileName%: %State% %Viruses%%SpamDetails%%FilteringDetails%"));
        d.settings->Set(kProfile, NotificationKey(L"Admin", kind, L"Recipients"), Text(L"admin@x.org"));
    }
}

// One registration with the virus list as the caller hands it over.
void Run(const std::string& title, LONG rt, LONG action, SAFEARRAY* viruses, const PropertyMap& infected,
         PropertyMap message) {
    // Each run has its own doubles, so the counters, incidents and mails printed below belong to
    // this one registration.
    Doubles d;
    Configure(d, action);
    // The message is taken by value, so the caller's map stays without the profile and can be used
    // for the next run.
    message[L"ProfileName"] = Text(kProfile.c_str());
    CVariantArray i, m;
    ServiceUtils::Map2SafeArray(infected, i);
    ServiceUtils::Map2SafeArray(message, m);
    fs::path quarantine = platform::ToLinuxPath(L"C:\\Quarantine");
    // Deletes the whole directory with whatever is already in it, so that the files listed at the
    // end come from this run. The files of the last run stay on disk.
    fs::remove_all(quarantine);

    CComObjectRootEx<CComMultiThreadModel> object;
    SAFEARRAY* updated = nullptr;
    // A failing result is only printed. The lists below are still written, so what a failed
    // registration has already changed can be seen.
    HRESULT hr = RegisterInfectionLocked(object, rt, viruses, i.GetArray(), m.GetArray(), &updated);
    std::printf("=== %s (rt %ld, action %ld): 0x%08X\n", title.c_str(), long(rt), long(action), unsigned(hr));
    PropertyMap props;
    // Has to come before SafeArrayDestroy. The array is handed out by the call, and this function
    // frees it once the properties are in the map.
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
    // The directory was removed above and exists again only if something was stored;
    // directory_iterator would throw on a missing one.
    if (fs::exists(quarantine)) {
        for (const auto& entry : fs::directory_iterator(quarantine)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), {});
            std::printf("quarantine file %s (%zu bytes)\n", entry.path().filename().c_str(), bytes.size());
            // The description starts with a two-byte order mark, which is cut off before decoding.
            // The size check matters because substr(2) throws on a shorter text.
            if (entry.path().extension() == ".info" && bytes.size() >= 2)
                std::printf("%s", U(platform::FromUtf16LE(bytes.substr(2))).c_str());
        }
    }
    std::printf("\n");
}

// Packs a list built here into the array form that the entry takes. ScanAndRegister calls the
// other overload directly for virus results, so that the array from the engine proxy is registered
// exactly as it was returned. The array object has to live until the inner call is done, as only
// its raw pointer is passed on.
void Run(const std::string& title, LONG rt, LONG action, const VirusMap& viruses, const PropertyMap& infected,
         const PropertyMap& message) {
    CVariantArray v;
    ServiceUtils::MultiMap2SafeArray(viruses, v);
    Run(title, rt, action, v.GetArray(), infected, message);
}

// ---- the message file: headers, and the MIME parts that carry a file name

using messagefile::Addresses;
using messagefile::Parameter;
using messagefile::ParsePart;
using messagefile::Part;

// The first address of a header's list.
std::string Address(const std::string& value) {
    std::vector<messagefile::Address> list = Addresses(value);
    return list.empty() ? std::string() : list[0].email;
}

// The virus scan takes the attachments one by one, while the spam check takes the raw text of the
// whole file; the properties go into the registration in both cases. The contents are held as byte
// strings and may contain zeros.
struct Message {
    std::string raw;
    PropertyMap properties;
    std::vector<std::pair<std::wstring, std::string>> attachments; // name, bytes
};

// Returns false only when the file cannot be opened. A message without a boundary still loads,
// just without attachments.
bool LoadMessage(const std::string& path, Message& message) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    message.raw.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    Part top = ParsePart(message.raw);
    auto put = [&](const wchar_t* name, const std::string& value) {
        message.properties[name] = CComVariant(platform::FromUtf8(value).c_str());
    };
    put(L"PR_SUBJECT", top.headers["subject"]);
    put(L"PR_SENDER_ADDRTYPE", "SMTP");
    put(L"PR_SENDER_EMAIL_ADDRESS", Address(top.headers["from"]));
    put(L"PR_ADDR_TO", "[SMTP:" + Address(top.headers["to"]) + "]");
    std::string boundary = Parameter(top.headers["content-type"], "boundary");
    if (boundary.empty())
        return true;
    // Pieces without a file name, such as the text of the mail, are left out and so are not
    // scanned on their own.
    for (const messagefile::Piece& piece : messagefile::Pieces(top.body, boundary))
        if (!piece.name.empty())
            message.attachments.emplace_back(platform::FromUtf8(piece.name), piece.content);
    return true;
}

// ---- the engine proxy's results

CComPtr<IStream> StreamOf(const std::string& bytes) {
    CComPtr<IStream> stream;
    // TRUE lets the stream free its memory with its last release, so no handle has to be kept
    // here.
    CreateStreamOnHGlobal(nullptr, TRUE, &stream.p);
    ULONG written = 0;
    stream->Write(bytes.data(), ULONG(bytes.size()), &written);
    LARGE_INTEGER zero{};
    // Writing leaves the position at the end; without going back the proxy would read no bytes.
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    return stream;
}

void PrintVirusList(SAFEARRAY* list) {
    VirusMap viruses;
    try {
        // Conversion throws when the array does not have the shape of a list. The harness then
        // prints the code and goes on to the registration, which gets the same array.
        ServiceUtils::SafeArray2MultiMap(list, viruses);
    } catch (const HRXEx& e) {
        std::printf("  virus list: not a list (0x%08X)\n", unsigned(e.GetHr()));
        return;
    }
    for (const auto& [object, details] : viruses) {
        std::printf("  virus list: %s:", U(object).c_str());
        for (const auto& [name, value] : details)
            std::printf(" %s=%s", U(name).c_str(), U(ValueText(value)).c_str());
        std::printf("\n");
    }
}

// The kinds the engine finds, as the scan pipeline registers them.
int ScanAndRegister(IKRXScanEngineProxy* proxy, const std::string& virusPath, const std::string& spamPath) {
    Message message;
    if (!LoadMessage(virusPath, message)) {
        std::fprintf(stderr, "registration-harness: cannot read %s\n", virusPath.c_str());
        // 2 stands for input that cannot be used, as in Usage, and 1 for a failing engine proxy.
        // main returns the value as the exit code.
        return 2;
    }
    CComBSTR profile(kProfile.c_str());
    for (const auto& [name, bytes] : message.attachments) {
        CComPtr<IStream> stream = StreamOf(bytes);
        CComBSTR fileName(name.c_str());
        RegistrationType rt = RegistrationType(0);
        CComVariant viruses;
        // The type is set before the call, so that the variant owns the array which the proxy
        // stores through &viruses.parray and frees it at the end of the pass.
        viruses.vt = VT_ARRAY | VT_VARIANT;
        viruses.parray = nullptr;
        CComBSTR text;
        HRESULT hr = proxy->ScanStreamForViruses(stream, fileName, profile, &rt, &viruses.parray, &text);
        std::printf("--- engine proxy: %s (%zu bytes): 0x%08X, rt %ld, text \"%s\"\n", U(name).c_str(),
                    bytes.size(), unsigned(hr), long(rt),
                    text.m_str ? U(std::wstring(text.m_str, text.Length())).c_str() : "");
        // One failing scan ends everything: the later attachments, the spam check and the built
        // results are not run.
        if (FAILED(hr))
            return 1;
        PrintVirusList(viruses.parray);
        PropertyMap infected{{L"FileName", Text(name.c_str())}};
        if (int(rt) & (rtInfected | rtSuspiciousObject | rtBadObject)) {
            CComVariant body;
            body.vt = VT_BSTR;
            // The BSTR holds the raw bytes, not characters. A file of 5 bytes keeps all 5,
            // although SysStringLen reports 2 for it, so its size has to be read with
            // SysStringByteLen.
            body.bstrVal = SysAllocStringByteLen(bytes.data(), UINT(bytes.size()));
            infected[L"FileBody"] = body;
        }
        // A copy for each attachment, so that its file name does not stay in the message's own
        // properties.
        PropertyMap props = message.properties;
        props[L"PR_ATTACH_FILENAME"] = Text(name.c_str());
        std::string title = (int(rt) & rtClean ? "clean " : "scanned ") + U(name);
        // For a clean or cured object one run is enough. Anything else is registered five times,
        // with the actions 0 to 4, and each run gets the same array, which Run itself does not
        // free.
        if (int(rt) & (rtClean | rtCured)) {
            Run(title, rt, 0, viruses.parray, infected, props);
        } else {
            for (LONG action : {0, 1, 2, 3, 4})
                Run(title, rt, action, viruses.parray, infected, props);
        }
    }
    if (!spamPath.empty()) {
        Message spam;
        if (!LoadMessage(spamPath, spam)) {
            std::fprintf(stderr, "registration-harness: cannot read %s\n", spamPath.c_str());
            return 2;
        }
        // The spam check gets the complete file, headers included, unlike the virus scan above.
        CComPtr<IStream> stream = StreamOf(spam.raw);
        CComBSTR sender(spam.properties[L"PR_SENDER_EMAIL_ADDRESS"].bstrVal);
        RegistrationType rt = rtClean;
        LONG score = 0;
        CComBSTR text;
        HRESULT hr = proxy->ScanStreamForSpam(stream, profile, sender, 1, &rt, &score, &text);
        std::wstring details = text.m_str ? std::wstring(text.m_str, text.Length()) : std::wstring();
        std::printf("--- engine proxy: spam check of %s: 0x%08X, rt %ld, score %ld, text \"%s\"\n",
                    fs::path(spamPath).filename().c_str(), unsigned(hr), long(rt), long(score),
                    U(details).c_str());
        if (FAILED(hr))
            return 1;
        // A zero result has none of the kind flags set, so it is registered as clean.
        if (int(rt) == 0)
            rt = rtClean;
        // The spam call returns only a score and a text, so the list that a registration takes is
        // put together here, also when the message is not spam.
        VirusMap list{{L"SpamDetails",
                       {{L"InfectionName", Text(details.c_str())},
                        {L"InfectionType", CComVariant(ULONG(0xFFFFFFFF))}}}};
        Run(int(rt) & rtSpam ? "spam" : "no spam", rt, 0, list, {{L"SpamScore", Number(score)}},
            spam.properties);
    }
    return 0;
}

// The flag covers the clean and spam kinds as well as the infected one. After a scan it is false,
// because those kinds are left to the engine's results; filtering and mass mailing have no engine
// call here and are run either way.
void BuiltResults(const PropertyMap& message, bool withInfected) {
    PropertyMap eicar{{L"FileName", Text(L"eicar.com")},
                      {L"FileBody", Text(L"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR")}};
    VirusMap detection{
        {L"eicar.com", {{L"InfectionName", Text(L"EICAR-Test-File")}, {L"InfectionType", Number(1)}}}};
    if (withInfected) {
        // The empty list needs its type: a bare {} would choose the overload with the array
        // pointer and pass null.
        Run("clean", rtClean, 0, VirusMap{}, {}, message);
        for (LONG action : {0, 1, 2, 3, 4})
            Run("infected", rtInfected, action, detection, eicar, message);
        Run("spam", rtSpam, 0, {{L"SpamDetails", {{L"InfectionName", Text(L"score 90")}}}},
            {{L"SpamScore", Number(90)}}, message);
    }
    // Only the filtered object is an attachment, so its file name goes into a copy and the
    // mass-mailing run below gets the message without one.
    PropertyMap attached = message;
    attached[L"PR_ATTACH_FILENAME"] = Text(L"run.exe");
    Run("filtered", rtFiltered, 0, {{L"FilteringDetails", {{L"InfectionName", Text(L"rule *.exe")}}}}, {},
        attached);
    Run("mass mailing", rtSuspiciousDistribution, 0,
        {{L"FilteringDetails", {{L"InfectionName", Text(L"more than 50 recipients")}}}}, {}, message);
}

// Returns the exit code, so that main can leave with a single return statement.
int Usage() {
    std::fprintf(stderr, "usage: registration-harness [--scan <message.eml> [--spam <message.eml>]]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    PropertyMap message{{L"PR_SUBJECT", Text(L"Invoice")},
                        {L"PR_SENDER_ADDRTYPE", Text(L"SMTP")},
                        {L"PR_SENDER_EMAIL_ADDRESS", Text(L"eve@x.org")},
                        {L"PR_ADDR_TO", Text(L"[SMTP:bob@x.org]")}};
    std::string scanPath, spamPath;
    // Options come in pairs of name and value. With "--scan a.eml" argc is 3: the first pass reads
    // both words and the next index, 3, ends the loop. A name without a value leads to the usage
    // text, and a repeated option replaces the earlier one.
    for (int i = 1; i < argc; i += 2) {
        std::string option = argv[i];
        if (i + 1 >= argc)
            return Usage();
        if (option == "--scan")
            scanPath = argv[i + 1];
        else if (option == "--spam")
            spamPath = argv[i + 1];
        else
            return Usage();
    }
    // Without a scan file only the built results are run, and a spam file alone is refused, as its
    // check needs the proxy that is created further down.
    if (scanPath.empty()) {
        if (!spamPath.empty())
            return Usage();
        BuiltResults(message, true);
        return 0;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int rc = 0;
    {
        // The block makes the smart pointer release the proxy before CoUninitialize; a COM object
        // must not be released after that call.
        CComPtr<IKRXScanEngineProxy> proxy;
        HRESULT hr = CoCreateInstance(CLSID_KRXScanEngineProxy, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IKRXScanEngineProxy, reinterpret_cast<void**>(&proxy.p));
        if (FAILED(hr)) {
            std::fprintf(
                stderr, "registration-harness: no engine proxy (0x%08X): run scripts/install-machine first\n",
                unsigned(hr));
            // Sets the code and does not return, so that CoUninitialize below is still reached.
            rc = 1;
        } else {
            rc = ScanAndRegister(proxy, scanPath, spamPath);
            if (rc == 0)
                BuiltResults(message, false);
        }
    }
    CoUninitialize();
    return rc;
}
