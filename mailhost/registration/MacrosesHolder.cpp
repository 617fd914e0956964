/*
 * Turns message properties, detections and per-profile texts into named macro values in a map the
 * caller owns. One message filler parses typed, bracketed address entries, the other takes plain
 * addresses as SMTP; both resolve addresses through NormalizeAddress and join lists with "; ". The
 * remaining methods add the object type, file name, detections, state and line break. The values
 * go in through AddMacros, where the first one under a name wins, so the order in which a caller
 * runs the fillers matters.
 */
#include "mailhost/registration/MacrosesHolder.h"

#include "mailhost/registration/TextHolder.h"

#include "Common/CFileLogger.h"
#include "Common/HRX.h"
#include "directorylink/DirectoryLink.h"
#include "platform/base/StringApi.h"

#include <algorithm>
#include <cwctype>
#include <vector>

namespace {

constexpr const wchar_t* kCrLf = L"\r\n";

// Tells a property that is present but empty from an absent one, which PropertyText reports alike.
bool Has(const PropertyMap& props, const wchar_t* name) {
    return props.find(name) != props.end();
}

std::wstring Lower(std::wstring text) {
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return text;
}

} // namespace

std::wstring PropertyText(const PropertyMap& props, const wchar_t* name) {
    auto it = props.find(name);
    if (it == props.end() || it->second.vt != VT_BSTR || !it->second.bstrVal)
        return std::wstring();
    // The length comes from the BSTR itself, so a text with embedded null characters is copied
    // whole.
    return std::wstring(it->second.bstrVal, SysStringLen(it->second.bstrVal));
}

std::wstring TrimSpaces(const std::wstring& text) {
    size_t first = text.find_first_not_of(L' ');
    // An all-blank text has to leave here: substr throws when the start position is npos.
    if (first == std::wstring::npos)
        return std::wstring();
    size_t last = text.find_last_not_of(L' ');
    return text.substr(first, last - first + 1);
}

void CMacrosesHolderImpl::ParseAddressEntry(const std::wstring& entry, std::wstring& type,
                                            std::wstring& address) {
    std::wstring text = TrimSpaces(entry);
    if (text.empty() || text[0] != L'[')
        throw HRXEx(E_INVALIDARG);
    type.clear();
    address.clear();
    size_t colon = text.find(L':', 1);
    if (colon == std::wstring::npos)
        return;
    type = text.substr(1, colon - 1);
    size_t close = text.find(L']', colon + 1);
    if (close != std::wstring::npos)
        address = text.substr(colon + 1, close - colon - 1);
}

// Types are compared without regard to case. A type other than EX or SMTP gets its address back
// unchanged.
std::wstring CMacrosesHolderImpl::NormalizeAddress(const std::wstring& type, const std::wstring& address) {
    if (type.empty() || address.empty())
        return std::wstring();
    if (StrCmpIW(type.c_str(), L"EX") == 0) {
        try {
            CComPtr<IDirectoryLink> link;
            ServiceUtils::GetInterface<IDirectoryLink>(CID_DIRECTORY_LINK, link);
            CComBSTR mail;
            HRXEx hr = link->GetEmailByLEDN(CComBSTR(address.c_str()), &mail);
            return mail.m_str ? std::wstring(mail.m_str, SysStringLen(mail.m_str)) : std::wstring();
        } catch (const HRXEx& e) {
            CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
            if (logger.IsEnabled(3))
                logger.Write(__FILE__, __LINE__,
                             MakeLogMessage() << "Error in "
                                              << "CMacrosesHolderImpl::NormalizeAddress"
                                              << ": " << int(e.GetHr()),
                             nullptr);
            // When the directory lookup throws, the raw Exchange address stands in, so the
            // notification still names somebody.
            return address;
        }
    }
    if (StrCmpIW(type.c_str(), L"SMTP") == 0) {
        size_t open = address.find(L'<');
        size_t close = address.rfind(L'>');
        if (open != std::wstring::npos && close != std::wstring::npos) {
            // With the last ">" ahead of the first "<", as in "a>b<c", everything behind the "<"
            // is taken, here "c".
            if (close < open)
                return address.substr(open + 1);
            return address.substr(open + 1, close - open - 1);
        }
        // A blank instead of an empty text keeps a list made of this entry alone non-empty, so its
        // macro is still added.
        if (address == L"Unknown recipient")
            return L" ";
        return address;
    }
    return address;
}

void CMacrosesHolderImpl::FillMessageMacroses(const PropertyMap& props, MacrosMap& macros) {
    if (Has(props, L"PR_SUBJECT"))
        AddMacros(MacroNames::MessageSubject, PropertyText(props, L"PR_SUBJECT"), macros);
    // The address type decides whether the sender is normalized; without that property the address
    // is stored as it stands.
    if (Has(props, L"PR_SENDER_ADDRTYPE"))
        AddMacros(MacroNames::MessageSender,
                  NormalizeAddress(PropertyText(props, L"PR_SENDER_ADDRTYPE"),
                                   PropertyText(props, L"PR_SENDER_EMAIL_ADDRESS")),
                  macros);
    else if (Has(props, L"PR_SENDER_EMAIL_ADDRESS"))
        AddMacros(MacroNames::MessageSender, PropertyText(props, L"PR_SENDER_EMAIL_ADDRESS"), macros);

    // The typed address list takes precedence, and the display text is read only when that list is
    // empty. A malformed entry throws out of the whole fill, so a bad recipient list also keeps
    // the copy recipients from being added.
    auto list = [&](const wchar_t* addrName, const wchar_t* displayName, bool markNoCopy) {
        std::wstring result;
        std::wstring addresses = PropertyText(props, addrName);
        if (!addresses.empty()) {
            std::vector<std::wstring> pieces;
            SplitString(addresses, L";", pieces);
            for (size_t i = 0; i < pieces.size(); ++i) {
                std::wstring type, address;
                ParseAddressEntry(pieces[i], type, address);
                if (i)
                    result += L"; ";
                result += NormalizeAddress(type, address);
            }
        } else if (Has(props, displayName)) {
            result = PropertyText(props, displayName);
            // For an item with a MessageFolder property and an empty display text, the recipients
            // become the folder's text, while the copy recipients become one blank, enough to pass
            // the empty check below.
            if (result.empty() && Has(props, L"MessageFolder"))
                result = markNoCopy ? std::wstring(L" ") : PropertyText(props, L"MessageFolder");
        }
        return result;
    };
    std::wstring to = list(L"PR_ADDR_TO", L"PR_DISPLAY_TO", false);
    // An empty list adds nothing, which leaves the name free for a later AddMacros call.
    if (!to.empty())
        AddMacros(MacroNames::MessageRecipients, to, macros);
    std::wstring cc = list(L"PR_ADDR_CC", L"PR_DISPLAY_CC", true);
    if (!cc.empty())
        AddMacros(MacroNames::MessageCCRecipients, cc, macros);
}

void CMacrosesHolderImpl::FillSpamMessageMacroses(const PropertyMap& props, MacrosMap& macros) {
    if (Has(props, L"PR_SUBJECT"))
        AddMacros(MacroNames::MessageSubject, PropertyText(props, L"PR_SUBJECT"), macros);
    if (Has(props, L"PR_SENDER_EMAIL_ADDRESS"))
        AddMacros(MacroNames::MessageSender,
                  NormalizeAddress(L"SMTP", PropertyText(props, L"PR_SENDER_EMAIL_ADDRESS")), macros);
    auto list = [&](const wchar_t* addrName) {
        std::wstring result;
        std::vector<std::wstring> pieces;
        SplitString(PropertyText(props, addrName), L",", pieces);
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (i)
                result += L"; ";
            result += NormalizeAddress(L"SMTP", pieces[i]);
        }
        return result;
    };
    std::wstring to = list(L"PR_ADDR_TO");
    if (!to.empty())
        AddMacros(MacroNames::MessageRecipients, to, macros);
    std::wstring cc = list(L"PR_ADDR_CC");
    if (!cc.empty())
        AddMacros(MacroNames::MessageCCRecipients, cc, macros);
}

void CMacrosesHolderImpl::FillObjectTypeMacros(const std::wstring& profile, LONG registrationType,
                                               const std::wstring& objectName, MacrosMap& macros) {
    // Bit 8 of the registration type marks an archive; FillVirusesMacros tests the same bit, so
    // the two texts agree.
    const wchar_t* key = (registrationType & 8) ? TextKeys::Archive : TextKeys::File;
    AddMacros(MacroNames::ObjectType, TextHolder::Instance().CachedText(profile, key), macros);
    AddMacros(MacroNames::FileName, objectName, macros);
}

// An archive gets its heading on a line of its own, then one line per detection such as "a.exe:
// Name", built from the entry's key and its InfectionName. For other objects the names follow the
// heading directly, separated by ", ", so a space after the heading has to come from the
// configured text.
void CMacrosesHolderImpl::FillVirusesMacros(const std::wstring& profile, LONG registrationType,
                                            const VirusMap& viruses, MacrosMap& macros) {
    std::wstring text;
    bool archive = (registrationType & 8) != 0;
    if (archive) {
        text = TextHolder::Instance().CachedText(profile, TextKeys::InfectedFiles) + kCrLf;
        bool first = true;
        for (const auto& entry : viruses) {
            if (!first)
                text += kCrLf;
            first = false;
            text += entry.first + L": " + PropertyText(entry.second, L"InfectionName");
        }
    } else {
        text = TextHolder::Instance().CachedText(profile, TextKeys::VirusName);
        bool first = true;
        for (const auto& entry : viruses) {
            if (!first)
                text += L", ";
            first = false;
            text += PropertyText(entry.second, L"InfectionName");
        }
    }
    AddMacros(MacroNames::Viruses, text, macros);
}

void CMacrosesHolderImpl::SetState(const std::wstring& state, MacrosMap& macros) {
    AddMacros(MacroNames::State, state, macros);
}

void CMacrosesHolderImpl::AddNewLine(MacrosMap& macros) {
    AddMacros(MacroNames::NewLine, kCrLf, macros);
}

// emplace leaves an existing entry alone. A caller that wants its own value for a name must add it
// before running the filler that sets the same name.
void CMacrosesHolderImpl::AddMacros(const std::wstring& name, const std::wstring& text, MacrosMap& macros) {
    macros.emplace(name, text);
}

bool CMacrosesHolderImpl::HasMessageMacros(const std::wstring& text) {
    // Keep these names in lower case, because they are searched for in a lowered copy of the text.
    static const std::vector<std::wstring> names = {L"messagerecipients", L"messagesender",
                                                    L"messagesubject"};
    std::wstring lower = Lower(text);
    return std::any_of(names.begin(), names.end(),
                       [&](const std::wstring& name) { return lower.find(name) != std::wstring::npos; });
}
