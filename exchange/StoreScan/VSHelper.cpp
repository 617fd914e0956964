/*
 * Turns an item's properties into two settings profiles, and the outcome of one scenario into a
 * store status. ResolveProfiles has to run first: it finds SMTP addresses through the directory
 * and the shared address cache, and leaves the recipients' profile in the property map. A scenario
 * then packs its findings and the properties into safe arrays, passes them through Register and
 * uses the registrator's answer to finish the item. Failures raised through Fail end the attempt
 * as an HRXEx, so any scenario may be run again from its start. The status is written as a
 * scenario's last step.
 */
#include "exchange/StoreScan/VSHelper.h"

#include "exchange/StoreScan/StoreScanLog.h"
#include "exchange/StoreScan/VsapiHelpers.h"

#include "Common/HRX.h"
#include "Common/NamedSync.h"
#include "Common/Settings/SettingsHelpers.h"
#include "sharedtypes/SharedTypes.h"

#include <set>
#include <string>

namespace {

// A missing property, one of another type and a null string all come back empty, so callers need
// only test for emptiness. The length is taken from the BSTR, so embedded zeros survive.
std::wstring Text(const PropertyMap& props, const wchar_t* name) {
    auto it = props.find(name);
    if (it == props.end() || it->second.vt != VT_BSTR || !it->second.bstrVal)
        return std::wstring();
    return std::wstring(it->second.bstrVal, SysStringLen(it->second.bstrVal));
}

// A null BSTR counts as an empty string, which is how an unanswered directory lookup arrives here.
std::wstring Text(BSTR text) {
    return text ? std::wstring(text, SysStringLen(text)) : std::wstring();
}

// Turns a failing HRESULT into a thrown HRXEx, and with it into a second attempt at the item; the
// assignment does the check. Success codes pass through.
void Fail(HRESULT hr) {
    HRXEx check;
    check = hr;
}

// Destroys its array at the end of the scope, also when an exception passes. The pointer is public
// so that its address can be given to calls that return an array; it must be null at that moment,
// or the array it held would leak.
class SafeArrayOwner {
public:
    SafeArrayOwner() = default;
    SafeArrayOwner(const SafeArrayOwner&) = delete;
    SafeArrayOwner& operator=(const SafeArrayOwner&) = delete;
    ~SafeArrayOwner() {
        if (p)
            SafeArrayDestroy(p);
    }
    SAFEARRAY* p = nullptr;
};

// A VARIANT holding a byte string: the copy keeps the byte length.
CComVariant Bytes(BSTR bytes) {
    CComVariant value;
    value.vt = VT_BSTR;
    // Counted in bytes because file content need not be a whole number of characters; a copy by
    // characters would drop the odd bytes at the end. A null input gives a zero-length string, not
    // a null one.
    value.bstrVal =
        SysAllocStringByteLen(reinterpret_cast<const char*>(bytes), bytes ? SysStringByteLen(bytes) : 0);
    // The variant is made empty before throwing, so its destructor has no string to free.
    if (!value.bstrVal) {
        value.vt = VT_EMPTY;
        Fail(E_OUTOFMEMORY);
    }
    return value;
}

// The one-entry virus list the mass-mailing and filtered scenarios build.
void FilteringDetails(const std::wstring& text, CVariantArray& out) {
    // The caller's text travels as the infection name: the configured description for a mass
    // mailing, the filter's details for a filtered item.
    PropertyMap details;
    details.emplace(L"InfectionName", CComVariant(text.c_str()));
    details.emplace(L"InfectionType", CComVariant(ULONG(0xFFFFFFFF)));
    VirusMap viruses;
    viruses.emplace(L"FilteringDetails", details);
    ServiceUtils::MultiMap2SafeArray(viruses, out);
}

// Registers once per item: a retry that reaches the same registration again takes
// what the first one answered.
void Register(VsapiContext* context, ItemAttempt& attempt, ItemScenario scenario, LONG type,
              SAFEARRAY* viruses, SAFEARRAY* infected, SAFEARRAY* props, SafeArrayOwner& updated) {
    // Both parts must match. If the first attempt registered an item as filtered and then failed
    // while applying the result, the second gets a copy of that answer and no new registration. If
    // a rescan finds a different type, the item is registered again. A fresh attempt holds
    // ItemScenario::None, which no scenario passes, so its first call does register.
    if (attempt.registeredScenario == scenario && attempt.registeredType == type) {
        if (attempt.updated)
            Fail(SafeArrayCopy(attempt.updated, &updated.p));
        return;
    }
    CComPtr<IInfectionRegistrator> registrator = context->components->registrator.Get();
    Fail(registrator->RegisterInfection(static_cast<RegistrationType>(type), viruses, infected, props,
                                        &updated.p));
    // The old answer is dropped and its pointer cleared before the new copy is made; if the copy
    // fails, ItemAttempt's destructor will not free the old array twice.
    if (attempt.updated) {
        SafeArrayDestroy(attempt.updated);
        attempt.updated = nullptr;
    }
    if (updated.p)
        Fail(SafeArrayCopy(updated.p, &attempt.updated));
    // Recorded last, so that a match above means the answer was copied too.
    attempt.registeredScenario = scenario;
    attempt.registeredType = type;
}

// The directory lookup, fetched on the first call an item needs.
class Directory {
public:
    explicit Directory(VsapiContext* context) : m_context(context) {}
    IDirectoryLink* operator->() {
        // When the cache knows every address of an item, the link is never fetched. Once fetched,
        // it serves the item's remaining lookups.
        if (!m_link)
            m_link = m_context->components->directory.Get();
        return m_link;
    }

private:
    VsapiContext* m_context;
    CComPtr<IDirectoryLink> m_link;
};

// A store address to its SMTP address, through the cache; true when there is one.
// The lock covers the cache, not the directory's answer: items of other threads
// resolve their own addresses meanwhile.
bool Translate(VsapiContext* context, Directory& directory, const std::wstring& entry, std::wstring& smtp) {
    AddressCache& cache = *context->addressCache;
    {
        // Held only for this inner block, so the lock is free again before the directory is asked.
        CCriticalSectionLock guard(context->lock);
        auto it = cache.find(entry);
        if (it != cache.end()) {
            smtp = it->second;
            return true;
        }
    }
    CComBSTR mail;
    directory->GetEmailByLEDN(CComBSTR(entry.c_str()), &mail);
    smtp = Text(mail.m_str);
    // An entry without an address is not cached, so the next item that carries it asks the
    // directory again.
    if (smtp.empty())
        return false;
    CCriticalSectionLock guard(context->lock);
    // Two threads may have missed the same entry and both asked; emplace keeps the first answer
    // and ignores the second.
    cache.emplace(entry, smtp);
    return true;
}

} // namespace

// Frees the copy made by Register once VirusScanAndClean2 is done with the item, after one attempt
// or two.
ItemAttempt::~ItemAttempt() {
    if (updated)
        SafeArrayDestroy(updated);
}

namespace VSHelper {

// Recipients from To and Cc together select one profile, the sender alone selects the other.
// Addresses are preferred; display names are looked up in the directory only when the address
// property is empty.
void ResolveProfiles(VsapiContext* context, PropertyMap& props, std::wstring& recipientsProfile,
                     std::wstring& senderProfile) {
    STORESCAN_TRACE("VSHelper::ResolveProfiles");
    Directory directory(context);
    CComPtr<IConfStore> settings = context->components->cachedSettings;

    // Sets drop duplicates, so each name or address is looked up once: To "A;B" with Cc "B" makes
    // two lookups, not three.
    std::set<std::wstring> recipients;
    const std::wstring to = Text(props, L"PR_ADDR_TO");
    if (to.empty()) {
        std::set<std::wstring> names, cc;
        SplitStringToSet(Text(props, L"PR_DISPLAY_TO"), L";", names);
        SplitStringToSet(Text(props, L"PR_DISPLAY_CC"), L";", cc);
        names.insert(cc.begin(), cc.end());
        for (const std::wstring& name : names) {
            CComBSTR mail;
            directory->SimpleResolveObject(CComBSTR(name.c_str()), CComBSTR(L"mail"), &mail);
            if (mail.m_str)
                recipients.insert(Text(mail.m_str));
        }
    } else {
        STORESCAN_LOG(1, "RCPT:" << to);
        std::set<std::wstring> entries, cc;
        SplitStringToSet(to, L";", entries);
        SplitStringToSet(Text(props, L"PR_ADDR_CC"), L";", cc);
        entries.insert(cc.begin(), cc.end());
        for (const std::wstring& entry : entries) {
            std::wstring smtp;
            bool found = Translate(context, directory, entry, smtp);
            STORESCAN_LOG(1, "Resolved: " << entry << " " << smtp);
            // Entries without an SMTP address are left out, so the set may hold fewer recipients
            // than the message, or none.
            if (found)
                recipients.insert(smtp);
        }
    }
    recipientsProfile = SettingsHelpers::ResolveProfileKey(kAppRoot, recipients, settings);

    std::wstring sender;
    const std::wstring senderAddress = Text(props, L"PR_SENDER_EMAIL_ADDRESS");
    if (!senderAddress.empty()) {
        // The result can be ignored: sender stays empty when there is no address, and that is
        // tested below.
        Translate(context, directory, senderAddress, sender);
    } else {
        CComBSTR mail;
        directory->SimpleResolveObject(CComBSTR(Text(props, L"PR_SENDER_NAME").c_str()), CComBSTR(L"mail"),
                                       &mail);
        sender = Text(mail.m_str);
    }
    // An unknown sender gets the default profile without a lookup in the settings.
    senderProfile = sender.empty() ? SettingsHelpers::GetDefaultProfileKey(kAppRoot)
                                   : SettingsHelpers::ResolveProfileKey(kAppRoot, {sender}, settings);
    // The recipients' profile is the one registered with the item, unless the mass-mailing
    // scenario replaces it.
    props[L"ProfileName"] = CComVariant(recipientsProfile.c_str());
}

void ScenarioSuspiciousDistribution(VsapiContext* context, PropertyMap& props,
                                    const std::wstring& senderProfile, uint32_t* status,
                                    uint32_t virusTextSize, char* virusText, ItemAttempt& attempt) {
    STORESCAN_TRACE("VSHelper::ScenarioSuspiciousDistribution");
    // Replaces the recipients' profile set by ResolveProfiles, since this scenario is governed by
    // the sender's settings. It must precede the packing of props below, or the registrator would
    // get the wrong profile.
    props[L"ProfileName"] = CComVariant(senderProfile.c_str());
    CComPtr<IConfStore> settings = context->components->cachedSettings;
    const bool withAttach = !Text(props, L"PR_ATTACH_FILENAME").empty();
    const std::wstring description = SettingsHelpers::GetStringSetting(
        senderProfile,
        withAttach ? L"AntiDistribution\\Description" : L"AntiDistribution\\DescriptionWithoutAttach",
        settings);
    CVariantArray viruses;
    FilteringDetails(description, viruses);
    CVariantArray propsArray;
    ServiceUtils::Map2SafeArray(props, propsArray);
    SafeArrayOwner updated;
    Register(context, attempt, ItemScenario::SuspiciousDistribution, rtSuspiciousDistribution,
             viruses.GetArray(), nullptr, propsArray.GetArray(), updated);
    PropertyMap answer;
    ServiceUtils::SafeArrayPtr2Map(updated.p, answer);
    // The text shown to the store is the name the registrator answered, not the description sent
    // to it.
    helpers::WriteText(Text(answer, L"VirusName"), virusTextSize, virusText);
    LONG action = SettingsHelpers::GetDWORDSetting(senderProfile, L"AntiDistribution\\MAPIAction", settings);
    // The comparison is signed, so a stored 0xFFFFFFFF arrives as -1 and fails the lower bound,
    // just as 4 fails the upper one; both end as VsapiStatusBlock.
    if (action < LONG(VsapiStatusPass) || action > LONG(VsapiStatusDelete)) {
        // The store knows only these four; anything else holds the item back.
        STORESCAN_LOG(1, "AntiDistribution\\MAPIAction " << int(action) << " is no store status, blocking");
        action = VsapiStatusBlock;
    }
    *status = static_cast<uint32_t>(action);
}

void ScenarioFiltered(VsapiContext* context, PropertyMap& props, const std::wstring& recipientsProfile,
                      const std::wstring& details, VsapiItem* item, uint32_t* status, uint32_t virusTextSize,
                      char* virusText, ItemAttempt& attempt) {
    STORESCAN_TRACE("VSHelper::ScenarioFiltered");
    CVariantArray viruses;
    FilteringDetails(details, viruses);
    CVariantArray propsArray;
    ServiceUtils::Map2SafeArray(props, propsArray);
    SafeArrayOwner updated;
    Register(context, attempt, ItemScenario::Filtered, rtFiltered, viruses.GetArray(), nullptr,
             propsArray.GetArray(), updated);
    helpers::WriteText(details, virusTextSize, virusText);
    // ProceedResults takes replacement content and a flag that there is some. A filtered item
    // passes a zero-length string that is not null, with the flag set, where the virus scan passes
    // the engine's cured content.
    CComBSTR empty;
    empty.m_str = SysAllocStringByteLen("", 0);
    CComPtr<IConfStore> settings = context->components->cachedSettings;
    *status = vsapihelpers::ProceedResults(recipientsProfile, rtFiltered, item, updated.p, empty.m_str, true,
                                           settings);
}

void ScenarioVirusesScanning(VsapiContext* context, PropertyMap& props, const std::wstring& recipientsProfile,
                             VsapiItem* item, uint32_t* status, uint32_t virusTextSize, char* virusText,
                             ItemAttempt& attempt) {
    STORESCAN_TRACE("VSHelper::ScenarioVirusesScanning");
    CComBSTR content;
    helpers::ReadStream(item, content);
    CVariantArray propsArray;
    ServiceUtils::Map2SafeArray(props, propsArray);
    const std::wstring fileName = Text(props, L"PR_ATTACH_FILENAME");

    CComBSTR cured;
    RegistrationType found = RegistrationType(0);
    SafeArrayOwner viruses;
    {
        STORESCAN_LOG(3, "Scanning...");
        // The engine pointer lives only in this block, so it is released before the registrator is
        // called.
        CComPtr<IKRXScanEngineProxy> engine = context->components->engine.Get();
        CComBSTR result;
        HRESULT hr = engine->ScanBufferForViruses(content.m_str, CComBSTR(fileName.c_str()),
                                                  propsArray.GetArray(), &cured, &found, &viruses.p, &result);
        // Two failure codes are answers in their own right and must be tested before Fail sees
        // them. 0x80000000 marks a bad object, which is registered and judged like any other
        // finding. 0xFFFFFFFF becomes a CEngineException, which ends the item with E_FAIL and no
        // second attempt. Any other failure raises an HRXEx and is retried.
        if (hr == HRESULT(0x80000000)) {
            found = rtBadObject;
            STORESCAN_LOG(3, "Scanning result: " << RegistrationTypeToString(found));
        } else if (hr == HRESULT(0xFFFFFFFF)) {
            STORESCAN_LOG(3, "Error while scanning message with engine!");
            throw helpers::CEngineException();
        } else {
            Fail(hr);
            STORESCAN_LOG(3, "Scanning result: " << RegistrationTypeToString(found));
        }
    }
    // The type is a set of bits, tested with masks below, so it is kept as an integer.
    const LONG type = found;

    PropertyMap infected;
    infected.emplace(L"FileName", CComVariant(fileName.c_str()));
    // The original content goes to the registrator only for these findings; otherwise the file
    // name is sent alone.
    if (type & (rtInfected | rtSuspiciousObject | rtBadObject))
        infected.emplace(L"FileBody", Bytes(content.m_str));
    CVariantArray infectedArray;
    ServiceUtils::Map2SafeArray(infected, infectedArray);

    STORESCAN_LOG(3, "RegisterInfection...");
    SafeArrayOwner updated;
    Register(context, attempt, ItemScenario::VirusesScanning, type, viruses.p, infectedArray.GetArray(),
             propsArray.GetArray(), updated);
    STORESCAN_LOG(3, "RegisterInfection complete");

    uint32_t verdict;
    // An item without an attachment name that is neither clean nor cured is blocked outright,
    // without consulting the profile's settings. With a name, the same finding goes to
    // ProceedResults. A type of 0 counts as not clean here.
    if (fileName.empty() && !(type & (rtClean | rtCured))) {
        verdict = VsapiStatusBlock;
    } else {
        CComPtr<IConfStore> settings = context->components->cachedSettings;
        verdict = vsapihelpers::ProceedResults(recipientsProfile, type, item, updated.p, cured.m_str,
                                               cured.m_str != nullptr, settings);
    }
    // A passed item leaves the caller's virus text untouched; any other verdict reports the names
    // the engine found.
    if (verdict != VsapiStatusPass) {
        std::wstring names;
        helpers::MakeVirusesStr(viruses.p, names);
        helpers::WriteText(names, virusTextSize, virusText);
    }
    *status = verdict;
}

} // namespace VSHelper
