// The queued notification job of one registration: the mails of the Admin, Sender
// and Receiver targets (and a separate Receiver mail to the copy recipients), the
// event-log alert, and one incident per registered object in the statistics store.
//
// The job owns copies of everything it uses, so the registration frees its maps at
// once. Each target, the alert and the incidents are handled on their own: a
// failure is logged and the next one runs. Nothing escapes Execute.
#pragma once

#include "mailhost/registration/MacrosesHolder.h"

#include "Common/Helpers/ServiceUtils.h"
#include "Common/IRequest.h"

#include <string>

namespace NotificationKinds {
inline constexpr const wchar_t* Infected = L"Infected";
inline constexpr const wchar_t* Cured = L"Cured";
inline constexpr const wchar_t* SuspiciousObject = L"SuspiciousObject";
inline constexpr const wchar_t* BadObject = L"BadObject";
inline constexpr const wchar_t* Spam = L"Spam";
inline constexpr const wchar_t* Filtered = L"Filtered";
} // namespace NotificationKinds

// {"DateTime": the local time now as an OLE automation date in a VT_R8}.
PropertyMap MakeDateTimeMap();

class CNotificationsWorker : public IRequest {
public:
    CNotificationsWorker(const wchar_t* kind, bool fillMessageMacros, const std::wstring& profile,
                         const MacrosMap& macros, const VirusMap& viruses,
                         const PropertyMap& messageProperties);
    void Execute() override;

private:
    void SendMails();
    void WriteIncidents();
    void Send(const wchar_t* target, const std::wstring& recipients);

    std::wstring m_kind;
    MacrosMap m_macros;
    PropertyMap m_infections;
    PropertyMap m_messageProperties;
    std::wstring m_profile;
    bool m_fillMessageMacros;
};

// Stores one incident of the profile through the statistics component
// (IStatsStore::AddIncident with the record's [name, value] pairs). Throws HRXEx.
void AddIncident(const std::wstring& profile, const PropertyMap& record);
