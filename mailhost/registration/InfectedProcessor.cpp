/*
 * Decides what happens to an infected, suspicious, bad or cured object and builds the attachment
 * that replaces it. Decide maps the result flags to a notification kind, counters and an action
 * setting, queues the quarantine and notification jobs, and leaves the macros and the replacement
 * choice in a Decision. Replace then needs only that Decision and the object's properties to
 * produce the new name and body. Process runs the two in this order, and the caller's result stays
 * untouched when no replacement is wanted.
 */
#include "mailhost/registration/InfectedProcessor.h"

#include "mailhost/registration/NotificationsBuilder.h"
#include "mailhost/registration/NotificationsWorker.h"
#include "mailhost/registration/QuarantineWorker.h"
#include "mailhost/registration/RegistrationJobs.h"
#include "mailhost/registration/TextHolder.h"

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/HRX.h"
#include "Common/Settings/SettingsHelpers.h"
#include "sharedtypes/SharedTypes.h"

#include <memory>

namespace {

// Returns the string still owned by the map, so it must be neither freed nor kept;
// CQuarantineWorker copies it in its constructor. A missing or non-string property gives null,
// which the worker stores as empty content.
BSTR PropertyBytes(const PropertyMap& props, const wchar_t* name) {
    auto it = props.find(name);
    if (it == props.end() || it->second.vt != VT_BSTR)
        return nullptr;
    return it->second.bstrVal;
}

// Lets Decide tell in advance that the quarantine job would store nothing, since
// CQuarantineWorker::Store handles only types 1 and 2.
bool QuarantineStoresNowhere(const std::wstring& profile) {
    try {
        LONG type = SettingsHelpers::GetDWORDSetting(profile, L"Quarantine\\Type");
        return type != 1 && type != 2;
    } catch (const HRXEx&) {
        // Unreadable: the job reads it again and reports its failure.
        return false;
    }
}

} // namespace

void MapToResult(const PropertyMap& map, VARIANT* result) {
    CVariantArray array;
    // The array is built before the old result is cleared, so an exception here leaves the
    // caller's value as it was.
    ServiceUtils::Map2SafeArray(map, array);
    VariantClear(result);
    *result = array;     // bitwise move of the held array
    array.vt = VT_EMPTY; // the result owns it now
}

void CInfectedProcessor::Process(LONG rt, const PropertyMap& infected, const PropertyMap& messageProperties,
                                 VirusMap& viruses, VARIANT* result, StatCounters& counters) {
    Decision decision;
    Decide(rt, infected, messageProperties, viruses, counters, decision);
    Replace(infected, decision, result);
}

void CInfectedProcessor::Decide(LONG rt, const PropertyMap& infected, const PropertyMap& messageProperties,
                                VirusMap& viruses, StatCounters& counters, Decision& decision) {
    std::wstring profile = PropertyText(messageProperties, L"ProfileName");
    const wchar_t* kind = nullptr;
    const wchar_t* objectCounter = nullptr;
    const wchar_t* actionSetting = nullptr;
    // The flags are tested in order and the first match wins: an object flagged both rtCured and
    // rtInfected is handled as cured. With none of the four set, nothing is counted or queued and
    // E_UNEXPECTED is thrown.
    if (rt & rtCured) {
        kind = NotificationKinds::Cured;
    } else if (rt & rtInfected) {
        kind = NotificationKinds::Infected;
        objectCounter = StatCounterNames::InfectedObjects;
        actionSetting = L"Registrator\\UncurableAction";
    } else if (rt & rtSuspiciousObject) {
        kind = NotificationKinds::SuspiciousObject;
        objectCounter = StatCounterNames::SuspiciousObjects;
        actionSetting = L"Registrator\\SuspiciousAction";
    } else if (rt & rtBadObject) {
        kind = NotificationKinds::BadObject;
        objectCounter = StatCounterNames::BadObjects;
        actionSetting = L"Registrator\\UncurableAction";
    } else {
        throw HRXEx(E_UNEXPECTED);
    }

    CTextHolderImpl& texts = TextHolder::Instance();
    std::wstring state, actionCounter;
    bool replace = false;
    std::wstring objectName = PropertyText(infected, L"FileName");
    // Only the cured branch leaves actionSetting null. A cured object needs no configured action,
    // is never replaced here and touches a single counter.
    if (!actionSetting) {
        state = texts.CachedText(profile, TextKeys::Cured);
        IncrementCounter(StatCounterNames::CuredObjects, counters);
        actionCounter = StatCounterNames::CuredObjects;
    } else {
        // A bad object may come without detections. An entry under the object's name is made up
        // for it, so that the quarantine record, the event and the notification have something to
        // name. It has to be added before the jobs below take the map.
        if (kind == NotificationKinds::BadObject && viruses.empty()) {
            PropertyMap entry;
            entry.emplace(L"InfectionName",
                          CComVariant(texts.CachedText(profile, TextKeys::BadObject).c_str()));
            CComVariant type;
            type.vt = VT_UI4;
            type.ulVal = 0xFFFFFFFFu;
            entry.emplace(L"InfectionType", type);
            viruses.emplace(objectName, entry);
        }
        // Counts the finding itself; the action taken is counted separately after the switch. An
        // infected object that is blocked therefore raises both InfectedObjects and
        // BlockedObjects.
        IncrementCounter(objectCounter, counters);
        LONG action = SettingsHelpers::GetDWORDSetting(profile, actionSetting);
        // Action 0 quarantines and replaces, 1 deletes and replaces, 2 deletes without a
        // replacement, 3 blocks and 4 lets the object pass. Another value leaves the state and the
        // action counter empty and replaces nothing.
        switch (action) {
        case 0:
            replace = true;
            // With storage off the object is still replaced, so it is reported and counted as
            // deleted; calling it quarantined would promise a copy that does not exist.
            if (QuarantineStoresNowhere(profile)) {
                CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
                if (logger.IsEnabled(2))
                    logger.Write(__FILE__, __LINE__,
                                 MakeLogMessage() << "Quarantine storage is off for " << profile
                                                  << ": the object is deleted",
                                 nullptr);
                state = texts.CachedText(profile, TextKeys::Deleted);
                actionCounter = StatCounterNames::DeletedObjects;
            } else {
                state = texts.CachedText(profile, TextKeys::Quarantined);
                actionCounter = StatCounterNames::QuarantinedObjects;
                // The store runs later as a job, so the Quarantined state and counter record the
                // decision, not a finished store. The worker reports its own failures.
                QueueRegistrationJob(new CQuarantineWorker(profile, objectName,
                                                           PropertyBytes(infected, L"FileBody"), infected,
                                                           messageProperties, viruses));
            }
            break;
        case 1:
        case 2:
            replace = action == 1;
            state = texts.CachedText(profile, TextKeys::Deleted);
            actionCounter = StatCounterNames::DeletedObjects;
            break;
        case 3:
            state = texts.CachedText(profile, TextKeys::Blocked);
            actionCounter = StatCounterNames::BlockedObjects;
            break;
        case 4:
            state = texts.CachedText(profile, TextKeys::None);
            actionCounter = StatCounterNames::PassedObjects;
            break;
        default:
            break;
        }
        // Empty only for an unknown action value, which has no counter.
        if (!actionCounter.empty())
            IncrementCounter(actionCounter.c_str(), counters);
    }

    // The counter name also serves to tell the event which action was taken; it is empty for an
    // unknown action.
    ForwardVirusEvent(messageProperties, viruses, actionCounter);

    MacrosMap& macros = decision.macros;
    std::wstring attachText = SettingsHelpers::GetStringSetting(profile, L"InfectedFile\\AttachText");
    // Message macros are filled here only if the attachment text uses them. The negated flag tells
    // the notification job whether they were left out of the map it receives.
    bool messageMacrosWanted = MacrosesHolder::Instance().HasMessageMacros(attachText);
    FillMacroses(rt, messageMacrosWanted, viruses, infected, messageProperties, state, macros);
    QueueRegistrationJob(
        new CNotificationsWorker(kind, !messageMacrosWanted, profile, macros, viruses, messageProperties));

    // Replace gets neither the message properties nor the flags, so what it needs from them is
    // kept in the Decision.
    decision.profile = profile;
    decision.replace = replace;
    // Only the presence of SkipFEFF counts; its value is not read.
    decision.addByteOrderMark = messageProperties.find(L"SkipFEFF") == messageProperties.end();
}

void CInfectedProcessor::Replace(const PropertyMap& infected, const Decision& decision, VARIANT* result) {
    if (!decision.replace)
        return;
    PropertyMap updated;
    CreateNewAttach(decision.profile, infected, decision.macros, updated, decision.addByteOrderMark);
    MapToResult(updated, result);
}

// Message macros are optional, but the object type, virus and state macros are filled in every
// case. The state is the text Decide chose, empty for an unknown action.
void CInfectedProcessor::FillMacroses(LONG rt, bool messageMacrosWanted, const VirusMap& viruses,
                                      const PropertyMap& infected, const PropertyMap& messageProperties,
                                      const std::wstring& state, MacrosMap& macros) {
    CFunctionTracer tracer("CInfectedProcessor::FillMacroses", __FILE__, __LINE__);
    CMacrosesHolderImpl& holder = MacrosesHolder::Instance();
    std::wstring profile = PropertyText(messageProperties, L"ProfileName");
    holder.AddNewLine(macros);
    if (messageMacrosWanted)
        holder.FillMessageMacroses(messageProperties, macros);
    holder.FillObjectTypeMacros(profile, rt, PropertyText(infected, L"FileName"), macros);
    holder.FillVirusesMacros(profile, rt, viruses, macros);
    holder.SetState(state, macros);
}

void CInfectedProcessor::CreateNewAttach(const std::wstring& profileName, const PropertyMap& infected,
                                         const MacrosMap& macros, PropertyMap& updated,
                                         bool addByteOrderMark) {
    CFunctionTracer tracer("CInfectedProcessor::CreateNewAttach", __FILE__, __LINE__);
    std::wstring suffix = SettingsHelpers::GetStringSetting(profileName, L"InfectedFile\\RemovedFileSuffix");
    std::wstring name = PropertyText(infected, L"FileName") + suffix;
    // Decide checks this same setting to choose whether message macros are filled, so the two
    // reads must keep using one key; otherwise the text could contain macros that nobody filled.
    std::wstring attachText = SettingsHelpers::GetStringSetting(profileName, L"InfectedFile\\AttachText");
    std::wstring text;
    NotificationsBuilder::Instance().ExpandMacroses(attachText, macros, text);
    // The mark goes in after the expansion, so it is the very first character of the new body.
    if (addByteOrderMark)
        text.insert(text.begin(), wchar_t(0xFEFF));
    CComVariant nameValue(name.c_str()), bodyValue;
    bodyValue.vt = VT_BSTR;
    // Allocated by length, so the body keeps characters after an embedded NUL, which the c_str
    // route used for the name would drop.
    bodyValue.bstrVal = SysAllocStringLen(text.data(), UINT(text.size()));
    if (nameValue.vt != VT_BSTR || !bodyValue.bstrVal)
        throw HRXEx(E_OUTOFMEMORY);
    updated.emplace(L"FileName", nameValue);
    updated.emplace(L"FileBody", bodyValue);
}
