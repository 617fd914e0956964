/*
 * Turns stored notification settings and message macros into mails and event-log alerts.
 * SendSMTPNotification reads one target's settings, expands the body and hands the mail to
 * SendNotification: a Sender address goes in as a single checked recipient, while other targets'
 * text takes the BSTR form, which splits it at ";". The vector form filters the recipients, then
 * walks the configured notifiers until one has taken all that remain. WriteToEventLog reads the
 * settings of a kind and ends in RaiseEventLogAlert. The sender object holds no state between
 * calls.
 */
#include "mailhost/registration/NotificationsSender.h"

#include "mailhost/registration/NotificationsBuilder.h"

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/HRX.h"
#include "Common/Settings/SettingsHelpers.h"
#include "sharedtypes/SharedTypes.h"

namespace {

// The caller passes its own __LINE__, so the log points at the place of the failure and not at
// this helper.
void LogError(const char* where, int line, const wchar_t* text, HRESULT hr) {
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    if (logger.IsEnabled(3))
        logger.Write(__FILE__, line, MakeLogMessage() << "Error in " << where << ": " << text << int(hr),
                     nullptr);
}

bool HasLineBreak(const std::wstring& text) {
    return text.find_first_of(L"\r\n") != std::wstring::npos;
}

// A header field never carries a line break to a notifier.
std::wstring OneLine(std::wstring text) {
    // Each CR or LF becomes its own space, so the length stays the same: "a\r\nb" turns into "a",
    // two spaces, "b".
    for (wchar_t& c : text)
        if (c == L'\r' || c == L'\n')
            c = L' ';
    return text;
}

std::wstring Text(BSTR text) {
    // A null BSTR counts as empty text. The length comes from SysStringLen, so the copy does not
    // stop at an embedded null character.
    return text ? std::wstring(text, SysStringLen(text)) : std::wstring();
}

} // namespace

namespace NotificationSettings {
std::wstring NotificationKey(const std::wstring& target, const std::wstring& kind, const std::wstring& leaf) {
    // The kind comes before the target in the path although the target is the first argument:
    // ("Admin", "Spam", "Body") gives Notifications\Spam\Admin\Body.
    return L"Notifications\\" + kind + L"\\" + target + L"\\" + leaf;
}
std::wstring EventIDKey(const std::wstring& kind) {
    return L"EventLog\\" + kind + L"\\EventID";
}
std::wstring EventTemplateKey(const std::wstring& kind) {
    return L"EventLog\\" + kind + L"\\EventTemplate";
}
std::wstring CategoryKey(const std::wstring& kind) {
    return L"EventLog\\" + kind + L"\\Category";
}
std::wstring EventLogEnabledKey(const std::wstring& kind) {
    return L"EventLog\\" + kind + L"\\Enabled";
}
} // namespace NotificationSettings

bool IsValidSmtpAddress(const std::wstring& address) {
    if (address.empty() || address.size() > 320)
        return false;
    size_t at = address.find(L'@');
    // Refuses a missing "@", one at either end, and a second one, as in "a@b@c". This also
    // guarantees that the domain taken below is not empty.
    if (at == std::wstring::npos || at == 0 || at + 1 == address.size() ||
        address.find(L'@', at + 1) != std::wstring::npos)
        return false;
    // The test against 0x20 covers the space, CR, LF and the other low control characters.
    // Refusing ";" keeps a list from passing as one address.
    for (wchar_t c : address)
        if (c <= 0x20 || c == 0x7F || std::wstring(L";,<>()[]\\\":").find(c) != std::wstring::npos)
            return false;
    std::wstring domain = address.substr(at + 1);
    // front() and back() need a non-empty domain, which the "@" checks ensure. A dot is not
    // required: "a@localhost" passes, "a@b..c" does not.
    return domain.front() != L'.' && domain.back() != L'.' && domain.find(L"..") == std::wstring::npos;
}

void CNotificationsSenderImpl::SendNotification(BSTR to, BSTR subject, BSTR body) {
    std::vector<std::wstring> pieces;
    SplitString(Text(to), L";", pieces);
    SendNotification(pieces, Text(subject), Text(body));
}

void CNotificationsSenderImpl::SendNotification(const std::vector<std::wstring>& to,
                                                const std::wstring& subject, const std::wstring& body) {
    SettingsHelpers::SubkeyMap lists;
    SettingsHelpers::LoadSettings(L"", L"Notificators", lists, nullptr);
    if (lists.empty())
        return;
    PropertyMap notifiers = lists.begin()->second;
    // The entry with the empty name is not a notifier, so it must not enter the fallback chain.
    notifiers.erase(L"");

    std::vector<std::wstring> recipients;
    for (const std::wstring& piece : to) {
        std::wstring address = TrimSpaces(piece);
        if (address.empty())
            continue;
        // A bad recipient is logged and left out; the others in the list still get the mail.
        if (HasLineBreak(address)) {
            LogError("CNotificationsSenderImpl::SendNotification", __LINE__, L"Recipient refused: ",
                     E_INVALIDARG);
            continue;
        }
        recipients.push_back(address);
    }
    // Only the subject is flattened to one line; the body keeps its line breaks.
    CComBSTR subjectText(OneLine(subject).c_str());
    CComBSTR bodyText(body.c_str());

    // Recipients served by a notifier that fails later are not sent to again.
    size_t next = 0;
    HRESULT failure = S_OK;
    for (const auto& entry : notifiers) {
        CComPtr<IMailNotifier> notifier;
        try {
            // A value that is not a string cannot name a component. Throwing here takes the same
            // path as a failed notifier: it is logged and the next one is tried.
            if (entry.second.vt != VT_BSTR)
                throw HRXEx(DISP_E_TYPEMISMATCH);
            ServiceUtils::GetInterface<IMailNotifier>(Text(entry.second.bstrVal), notifier);
            // The index lives outside the notifier loop and moves on only after a send that did
            // not throw. With three recipients and a first notifier failing on the second, next
            // stays 1, and the following notifier starts with that same recipient.
            for (; next < recipients.size(); ++next) {
                HRXEx hr =
                    notifier->SendSimpleMessage(CComBSTR(recipients[next].c_str()), subjectText, bodyText);
            }
            // Reached once no recipient is left, so failures of earlier notifiers are then
            // forgotten and the caller sees success.
            return;
        } catch (const HRXEx& e) {
            // Overwritten by each failing notifier, so the caller finally gets the last one's
            // code.
            failure = e.GetHr();
            LogError("CNotificationsSenderImpl::SendNotification", __LINE__, L"", failure);
        }
    }
    // Still S_OK here means that the loop had no notifier to try.
    if (failure == S_OK)
        return;
    // Mail that no notifier took is lost: the caller must know, and so must the log.
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    if (logger.IsEnabled(1))
        logger.Write(__FILE__, __LINE__,
                     MakeLogMessage() << "Error in CNotificationsSenderImpl::SendNotification: no notifier "
                                         "delivered the mail to "
                                      << int(recipients.size() - next) << " recipient(s): " << int(failure),
                     nullptr);
    throw HRXEx(failure);
}

void CNotificationsSenderImpl::SendSMTPNotification(const std::wstring& profile, const wchar_t* target,
                                                    const wchar_t* kind, const wchar_t* recipients,
                                                    const MacrosMap& macros) {
    CFunctionTracer trace("CNotificationsSenderImpl::SendSMTPNotification", __FILE__, __LINE__, nullptr);
    using namespace NotificationSettings;
    // Checked first, so a target that is switched off needs no body or subject setting.
    if (SettingsHelpers::GetDWORDSetting(profile, NotificationKey(target, kind, L"Enabled")) == 0)
        return;
    std::wstring bodyTemplate =
        SettingsHelpers::GetStringSetting(profile, NotificationKey(target, kind, L"Body"));
    std::wstring body;
    NotificationsBuilder::Instance().ExpandMacroses(bodyTemplate, macros, body);
    std::wstring subject =
        SettingsHelpers::GetStringSetting(profile, NotificationKey(target, kind, L"Subject"));

    std::wstring to = recipients ? recipients : L"";
    // Building a std::wstring makes this compare the text; two wchar_t pointers would be compared
    // by address.
    if (std::wstring(target) == NotificationTargets::Sender) {
        // The sender's address comes from the message: one plain address or nothing.
        std::wstring address = TrimSpaces(to);
        if (address.empty())
            return;
        if (!IsValidSmtpAddress(address)) {
            LogError("CNotificationsSenderImpl::SendSMTPNotification", __LINE__, L"Sender address refused: ",
                     E_INVALIDARG);
            return;
        }
        // The vector form is called directly, so the address is not split again.
        SendNotification(std::vector<std::wstring>{address}, subject, body);
        return;
    }
    SendNotification(CComBSTR(to.c_str()), CComBSTR(subject.c_str()), CComBSTR(body.c_str()));
}

void CNotificationsSenderImpl::WriteToEventLog(const std::wstring& profile, const wchar_t* kind,
                                               const MacrosMap& macros) {
    CFunctionTracer trace("CNotificationsSenderImpl::WriteToEventLog", __FILE__, __LINE__, nullptr);
    using namespace NotificationSettings;
    // The remaining settings are read only for an enabled kind, so a disabled one may lack them.
    if (SettingsHelpers::GetDWORDSetting(profile, EventLogEnabledKey(kind)) == 0)
        return;
    LONG eventId = SettingsHelpers::GetDWORDSetting(profile, EventIDKey(kind));
    std::wstring eventTemplate = SettingsHelpers::GetStringSetting(profile, EventTemplateKey(kind));
    LONG category = SettingsHelpers::GetDWORDSetting(profile, CategoryKey(kind));
    RaiseEventLogAlert(elWarning, category, eventId, eventTemplate, macros);
}

void RaiseEventLogAlert(_elType type, long category, long eventId, const std::wstring& eventTemplate,
                        const MacrosMap& macros) {
    std::wstring text;
    NotificationsBuilder::Instance().ExpandMacroses(eventTemplate, macros, text);
    CComPtr<IKRXELAlerter> alerter;
    ServiceUtils::GetInterface<IKRXELAlerter>(CID_EVENT_LOG_ALERTER, alerter);
    CVariantArray strings;
    // One element with lower bound 0: the whole expanded template travels as a single string.
    strings.CreateArray(VT_BSTR, 1, 0);
    CComVariant value(text.c_str());
    if (!strings.PutElement(0, value))
        throw HRXEx(E_OUTOFMEMORY);
    HRXEx hr = alerter->Alert(type, category, eventId, strings.GetArray());
}
