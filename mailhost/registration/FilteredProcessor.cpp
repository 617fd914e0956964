/*
 * Turns filtering verdicts into a result for the caller and a notification job. Both processors
 * read the profile from the message properties, fill a macro map, queue a CNotificationsWorker
 * with that map and hand their updated properties back through MapToResult. The
 * filtered-attachment path expands its macros into a replacement name and body. The mass-mailing
 * path returns an action number and a reason, and first writes the action's text into the message
 * properties, because its macro filling reads the state from there.
 */
#include "mailhost/registration/FilteredProcessor.h"

#include "mailhost/registration/InfectedProcessor.h"
#include "mailhost/registration/NotificationsBuilder.h"
#include "mailhost/registration/NotificationsWorker.h"
#include "mailhost/registration/RegistrationJobs.h"
#include "mailhost/registration/SpamActionText.h"
#include "mailhost/registration/TextHolder.h"

#include "Common/HRX.h"
#include "Common/Settings/SettingsHelpers.h"

namespace {

// Uses emplace, so a name already in the map keeps its old value. The type check catches a string
// that could not be allocated.
void AddText(PropertyMap& map, const wchar_t* name, const std::wstring& text) {
    CComVariant value(text.c_str());
    if (value.vt != VT_BSTR)
        throw HRXEx(E_OUTOFMEMORY);
    map.emplace(name, value);
}

// The InfectionName of the first FilteringDetails entry, if there is one.
bool FilteringDetails(const VirusMap& viruses, std::wstring& details) {
    // When there is no such entry, details stays untouched and the false result lets the callers
    // skip the macro.
    auto it = viruses.find(L"FilteringDetails");
    if (it == viruses.end())
        return false;
    details = PropertyText(it->second, L"InfectionName");
    return true;
}

} // namespace

void CFilteredProcessor::Process(const VirusMap& viruses, const PropertyMap&,
                                 const PropertyMap& messageProperties, VARIANT* result) {
    std::wstring profile = PropertyText(messageProperties, L"ProfileName");
    MacrosMap macros;
    // The macros must be complete before the content template is expanded; the notification job is
    // given the same map.
    FillMacroses(viruses, messageProperties, macros);
    // The suffix is added after the whole original name, extension included: "a.exe" with the
    // suffix ".txt" becomes "a.exe.txt".
    std::wstring name = PropertyText(messageProperties, L"PR_ATTACH_FILENAME") +
                        SettingsHelpers::GetStringSetting(profile, L"Filtering\\FileNameSuffix");
    std::wstring content;
    NotificationsBuilder::Instance().ExpandMacroses(
        SettingsHelpers::GetStringSetting(profile, L"Filtering\\NewContent"), macros, content);
    PropertyMap updated;
    AddText(updated, L"FileName", name);
    AddText(updated, L"FileBody", content);
    MapToResult(updated, result);
    QueueRegistrationJob(new CNotificationsWorker(NotificationKinds::Filtered, false, profile, macros,
                                                  viruses, messageProperties));
}

void CFilteredProcessor::FillMacroses(const VirusMap& viruses, const PropertyMap& messageProperties,
                                      MacrosMap& macros) {
    CMacrosesHolderImpl& holder = MacrosesHolder::Instance();
    std::wstring profile = PropertyText(messageProperties, L"ProfileName");
    holder.AddNewLine(macros);
    std::wstring details;
    // The deleted state is set only along with the filtering details; without that entry neither
    // macro is added here.
    if (FilteringDetails(viruses, details)) {
        holder.AddMacros(MacroNames::FilteringDetails, details, macros);
        holder.SetState(TextHolder::Instance().CachedText(profile, TextKeys::Deleted), macros);
    }
    holder.FillMessageMacroses(messageProperties, macros);
    std::wstring attachName = PropertyText(messageProperties, L"PR_ATTACH_FILENAME");
    holder.AddMacros(MacroNames::FileName, attachName, macros);
    // An empty attachment name is taken to mean the message body, so the object type is the Body
    // text; otherwise it is the File text.
    holder.AddMacros(
        MacroNames::ObjectType,
        TextHolder::Instance().CachedText(profile, attachName.empty() ? TextKeys::Body : TextKeys::File),
        macros);
}

void CAntiDistributionProcessor::Process(const VirusMap& viruses, PropertyMap& messageProperties,
                                         VARIANT* result) {
    PropertyMap updated;
    std::wstring profile = PropertyText(messageProperties, L"ProfileName");
    LONG action = SettingsHelpers::GetDWORDSetting(profile, L"AntiDistribution\\MAPIAction");
    // The caller gets the action as a number, while the entry of the same name in
    // messageProperties below is text for the notification.
    updated.emplace(L"MapiAction", CComVariant(action));
    // Text already present wins over the configured action. Otherwise 0, 1 and 3 have texts of
    // their own, and another value, such as 2, gives a single space.
    if (messageProperties.find(L"MapiAction") == messageProperties.end()) {
        std::wstring text;
        if (action == 0)
            text = SpamActionText(action);
        else if (action == 1)
            text = TextHolder::Instance().CachedText(profile, TextKeys::Blocked);
        else if (action == 3)
            text = TextHolder::Instance().CachedText(profile, TextKeys::Deleted);
        else
            text = L" ";
        AddText(messageProperties, L"MapiAction", text);
    }
    MacrosMap macros;
    // Must follow the block above: FillMacroses takes the state from the MapiAction text, which
    // that block may just have added.
    FillMacroses(viruses, messageProperties, macros);
    QueueRegistrationJob(new CNotificationsWorker(NotificationKinds::Filtered, false, profile, macros,
                                                  viruses, messageProperties));
    auto details = macros.find(MacroNames::FilteringDetails);
    // The reason is the localized text, a space and the details. They are read back from the macro
    // map and stay empty if the verdict had none.
    AddText(updated, L"VirusName",
            TextHolder::Instance().CachedText(profile, TextKeys::ReasonToStop) + L" " +
                (details != macros.end() ? details->second : std::wstring()));
    MapToResult(updated, result);
}

void CAntiDistributionProcessor::FillMacroses(const VirusMap& viruses, const PropertyMap& messageProperties,
                                              MacrosMap& macros) {
    CMacrosesHolderImpl& holder = MacrosesHolder::Instance();
    std::wstring profile = PropertyText(messageProperties, L"ProfileName");
    holder.AddNewLine(macros);
    holder.FillMessageMacroses(messageProperties, macros);
    std::wstring details;
    if (FilteringDetails(viruses, details))
        holder.AddMacros(MacroNames::FilteringDetails, details, macros);
    // Reads the text that Process put into the properties, or the one the message brought along.
    holder.SetState(PropertyText(messageProperties, L"MapiAction"), macros);
    holder.AddMacros(MacroNames::ObjectType, TextHolder::Instance().CachedText(profile, TextKeys::Message),
                     macros);
    holder.AddMacros(MacroNames::FileName, PropertyText(messageProperties, L"PR_ATTACH_FILENAME"), macros);
}
