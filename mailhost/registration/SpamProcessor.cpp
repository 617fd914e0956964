/*
 * Turns a spam verdict into its outcome for one message. The score picks the profile's action,
 * which goes back to the caller as a number along with the changed subject, while its localized
 * text goes into the message properties. That text is added before the macros are filled, so both
 * the macro filling and the notification job receive properties that hold it. The notification
 * itself is left to a queued job.
 */
#include "mailhost/registration/SpamProcessor.h"

#include "mailhost/registration/InfectedProcessor.h"
#include "mailhost/registration/NotificationsWorker.h"
#include "mailhost/registration/RegistrationJobs.h"
#include "mailhost/registration/SpamCategorizer.h"
#include "mailhost/registration/TextHolder.h"

#include "Common/CFunctionTracer.h"
#include "Common/HRX.h"
#include "Common/Settings/SettingsHelpers.h"

// The tests run in order, so bit 4 wins over 2, and 2 over 32. Bit 1 picks the variant with a
// changed subject: 5 gives SubjectChanged, 3 gives JunkedAndSubjectChanged. 8 and 16 count only
// when they stand alone, so 9 gives null.
const wchar_t* CSpamProcessor::StateTextKey(LONG action) {
    if (action & 4)
        return (action & 1) ? TextKeys::SubjectChanged : TextKeys::None;
    if (action & 2)
        return (action & 1) ? TextKeys::JunkedAndSubjectChanged : TextKeys::Junked;
    if (action & 32)
        return (action & 1) ? TextKeys::RedirectedAndSubjectChanged : TextKeys::Redirected;
    if (action == 8)
        return TextKeys::Blocked;
    if (action == 16)
        return TextKeys::Deleted;
    return nullptr;
}

void CSpamProcessor::Process(const VirusMap& viruses, const PropertyMap& infected,
                             PropertyMap& messageProperties, VARIANT* result) {
    std::wstring profile = PropertyText(messageProperties, L"ProfileName");
    std::wstring prefix = SettingsHelpers::GetStringSetting(profile, L"Spam\\SubjectSuffix");
    std::wstring subject = prefix + PropertyText(messageProperties, L"PR_SUBJECT");
    LONG score = 0;
    auto it = infected.find(L"SpamScore");
    if (it != infected.end())
        score = it->second.lVal;
    LONG action = SpamCategorizer::Instance().GetSpamAction(profile, score);

    PropertyMap updated;
    CComVariant subjectValue(subject.c_str());
    // Any type but VT_BSTR means the string was not copied, so stop before a result without a
    // subject is handed out.
    if (subjectValue.vt != VT_BSTR)
        throw HRXEx(E_OUTOFMEMORY);
    updated.emplace(L"PR_SUBJECT", subjectValue);
    updated.emplace(L"SpamAction", CComVariant(action));
    MapToResult(updated, result);

    const wchar_t* key = StateTextKey(action);
    std::wstring state = key ? TextHolder::Instance().CachedText(profile, key) : std::wstring(L" ");
    messageProperties.emplace(L"SpamAction", CComVariant(state.c_str()));

    MacrosMap macros;
    FillMacroses(viruses, messageProperties, macros);
    QueueRegistrationJob(new CNotificationsWorker(NotificationKinds::Spam, false, profile, macros, viruses,
                                                  messageProperties));
}

void CSpamProcessor::FillMacroses(const VirusMap& viruses, const PropertyMap& messageProperties,
                                  MacrosMap& macros) {
    CFunctionTracer tracer("CSpamProcessor::FillMacroses", __FILE__, __LINE__);
    CMacrosesHolderImpl& holder = MacrosesHolder::Instance();
    holder.AddNewLine(macros);
    holder.FillSpamMessageMacroses(messageProperties, macros);
    auto details = viruses.find(L"SpamDetails");
    // The details are optional: without this entry the macro is not added at all.
    if (details != viruses.end()) {
        std::wstring profile = PropertyText(messageProperties, L"ProfileName");
        holder.AddMacros(MacroNames::SpamDetails,
                         TextHolder::Instance().CachedText(profile, TextKeys::SpamDetails) +
                             PropertyText(details->second, L"InfectionName"),
                         macros);
    }
}
