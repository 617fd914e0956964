// Notification sender: the mail of one notification target through the mail
// notifiers listed under "Notificators", and the event-log alert of a kind.
//
// The notifiers are the named values of the first subkey of the suite root's
// "Notificators" (in name order), each a component id; they form a fallback
// chain: when one fails, the next goes on with the recipients not served yet.
// Empty recipients are skipped; a recipient or subject never carries CR or LF to a
// notifier; the "Sender" target gets one validated SMTP address, never a list.
#pragma once

#include "mailhost/registration/MacrosesHolder.h"

#include "Common/Helpers/AlertUtils.h"
#include "Common/Singleton.h"

#include <string>
#include <vector>

namespace NotificationSettings {
std::wstring NotificationKey(const std::wstring& target, const std::wstring& kind, const std::wstring& leaf);
std::wstring EventIDKey(const std::wstring& kind);
std::wstring EventTemplateKey(const std::wstring& kind);
std::wstring CategoryKey(const std::wstring& kind);
std::wstring EventLogEnabledKey(const std::wstring& kind);
} // namespace NotificationSettings

namespace NotificationTargets {
inline constexpr const wchar_t* Admin = L"Admin";
inline constexpr const wchar_t* Sender = L"Sender";
inline constexpr const wchar_t* Receiver = L"Receiver";
} // namespace NotificationTargets

// True for a plain mail address local@domain: no blanks, controls, list or angle
// characters, exactly one "@" with text on both sides.
bool IsValidSmtpAddress(const std::wstring& address);

class CNotificationsSenderImpl {
public:
    virtual ~CNotificationsSenderImpl() = default;

    // One mail to every address of the ";"-separated list. Throws HRXEx when the
    // notifier list cannot be loaded, and with the last notifier's failure when every
    // notifier failed (an empty list or no recipient is no failure).
    void SendNotification(BSTR to, BSTR subject, BSTR body);
    // The same for recipients already separated.
    void SendNotification(const std::vector<std::wstring>& to, const std::wstring& subject,
                          const std::wstring& body);

    // The mail of one target when Notifications\{kind}\{target}\Enabled is set. A
    // settings failure leaves as HRXEx.
    void SendSMTPNotification(const std::wstring& profile, const wchar_t* target, const wchar_t* kind,
                              const wchar_t* recipients, const MacrosMap& macros);
    // The event-log alert of a kind when EventLog\{kind}\Enabled is set. Settings and
    // alerter failures leave as HRXEx.
    void WriteToEventLog(const std::wstring& profile, const wchar_t* kind, const MacrosMap& macros);
};

typedef stdex::singleton<CNotificationsSenderImpl> NotificationsSender;

// Expands the template and raises one alert with it as the only string. Throws HRXEx.
void RaiseEventLogAlert(_elType type, long category, long eventId, const std::wstring& eventTemplate,
                        const MacrosMap& macros);
