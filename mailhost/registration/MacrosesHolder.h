// Notification macros: the values that templates name between two percent signs,
// collected per event in a MacrosMap. Every operation adds a macro only when its
// name is not in the map yet: the first value stored under a name stays.
//
// Store items carry address lists "[type:address];..." (PR_ADDR_TO, PR_ADDR_CC);
// SMTP messages of the anti-spam road carry plain addresses separated by ",".
// Exchange addresses ("EX") are resolved to mail addresses through the directory.
#pragma once

#include "Common/Helpers/ServiceUtils.h"
#include "Common/Singleton.h"

#include <map>
#include <string>

typedef std::map<std::wstring, std::wstring> MacrosMap;

namespace MacroNames {
inline constexpr const wchar_t* MessageSubject = L"MessageSubject";
inline constexpr const wchar_t* MessageSender = L"MessageSender";
inline constexpr const wchar_t* MessageRecipients = L"MessageRecipients";
inline constexpr const wchar_t* MessageCCRecipients = L"MessageCCRecipients";
inline constexpr const wchar_t* NewLine = L"NewLine";
inline constexpr const wchar_t* State = L"State";
inline constexpr const wchar_t* ObjectType = L"ObjectType";
inline constexpr const wchar_t* FileName = L"FileName";
inline constexpr const wchar_t* Viruses = L"Viruses";
inline constexpr const wchar_t* SpamDetails = L"SpamDetails";
inline constexpr const wchar_t* FilteringDetails = L"FilteringDetails";
} // namespace MacroNames

// The text without its leading and trailing blanks (U+0020 only).
std::wstring TrimSpaces(const std::wstring& text);

class CMacrosesHolderImpl {
public:
    virtual ~CMacrosesHolderImpl() = default;

    // Subject, sender, recipients and copy recipients of a store item. Throws HRXEx
    // (E_INVALIDARG) for a malformed address entry; earlier macros stay.
    void FillMessageMacroses(const PropertyMap& props, MacrosMap& macros);
    // The same for an SMTP message of the anti-spam road.
    void FillSpamMessageMacroses(const PropertyMap& props, MacrosMap& macros);
    // The display address of a typed address; never throws for a failed lookup.
    std::wstring NormalizeAddress(const std::wstring& type, const std::wstring& address);
    // "[type:address]" (blanks around allowed); the address ends at the first "]"
    // after the ":". Throws HRXEx (E_INVALIDARG) when the entry does not begin with "[".
    void ParseAddressEntry(const std::wstring& entry, std::wstring& type, std::wstring& address);
    // ObjectType ("Archive" or "File" text) and FileName. Throws HRXEx from the texts.
    void FillObjectTypeMacros(const std::wstring& profile, LONG registrationType,
                              const std::wstring& objectName, MacrosMap& macros);
    // Viruses: the detections of the virus list. Throws HRXEx from the texts.
    void FillVirusesMacros(const std::wstring& profile, LONG registrationType, const VirusMap& viruses,
                           MacrosMap& macros);
    void SetState(const std::wstring& state, MacrosMap& macros);
    void AddNewLine(MacrosMap& macros);
    void AddMacros(const std::wstring& name, const std::wstring& text, MacrosMap& macros);
    // True when the text names MessageRecipients, MessageSender or MessageSubject
    // (ignoring case, percent signs not needed).
    bool HasMessageMacros(const std::wstring& text);
};

typedef stdex::singleton<CMacrosesHolderImpl> MacrosesHolder;

// The text of a property, empty when absent or not a text.
std::wstring PropertyText(const PropertyMap& props, const wchar_t* name);
