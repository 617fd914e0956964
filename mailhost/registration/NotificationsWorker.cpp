/*
 * Runs the queued notification job: mails first, then the event-log alert, then the incident
 * records. The constructor copies its input, and Execute runs the three parts in turn, each inside
 * Guarded, so a failing part is logged and the next still runs. The parts share m_macros:
 * SendMails may fill in the message macros, and the alert and the incidents read the same map
 * afterwards, so the order matters. Incidents reach the statistics component through late-bound
 * IDispatch calls.
 */
#include "mailhost/registration/NotificationsWorker.h"

#include "mailhost/registration/NotificationsSender.h"
#include "mailhost/registration/TextHolder.h"

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/HRX.h"
#include "Common/Settings/SettingsHelpers.h"
#include "platform/base/Time.h"

#include <new>

namespace {

void LogError(int line, HRESULT hr) {
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    if (logger.IsEnabled(3))
        logger.Write(__FILE__, line,
                     MakeLogMessage() << "Error in "
                                      << "CNotificationsWorker::Execute"
                                      << ": " << int(hr),
                     nullptr);
}

// Runs one part of the job; whatever it throws is logged and stays here.
template <class F> void Guarded(int line, F&& part) {
    // An HRXEx keeps its own code in the log; running out of memory and unknown exceptions are
    // mapped to fixed codes, since they carry no HRESULT.
    try {
        part();
    } catch (const HRXEx& e) {
        LogError(line, e.GetHr());
    } catch (const std::bad_alloc&) {
        LogError(line, E_OUTOFMEMORY);
    } catch (...) {
        LogError(line, E_UNEXPECTED);
    }
}

// Gives the text of a variant of another type by conversion, so a VT_I4 of 5 becomes "5". A value
// that cannot be converted gives empty text instead of an error.
std::wstring VariantText(const VARIANT& value) {
    if (value.vt == VT_BSTR)
        return value.bstrVal ? std::wstring(value.bstrVal, SysStringLen(value.bstrVal)) : std::wstring();
    CComVariant text;
    if (FAILED(VariantChangeType(&text, &value, 0, VT_BSTR)) || !text.bstrVal)
        return std::wstring();
    return std::wstring(text.bstrVal, SysStringLen(text.bstrVal));
}

} // namespace

PropertyMap MakeDateTimeMap() {
    SYSTEMTIME now = {};
    GetLocalTime(&now);
    // Stays 0 if the conversion below fails, as its result is not checked.
    DATE date = 0;
    SystemTimeToVariantTime(&now, &date);
    PropertyMap map;
    CComVariant value(static_cast<double>(date));
    map.emplace(L"DateTime", value);
    return map;
}

void AddIncident(const std::wstring& profile, const PropertyMap& record) {
    // Reached by name through its dispatch part, as the counters are, so this unit
    // does not depend on the statistics component's own declarations.
    static const IID kIStatsStore = {
        0x586D5BD3, 0xB4AB, 0x413B, {0x95, 0xFA, 0x11, 0x63, 0x8F, 0x06, 0x4B, 0xEC}};
    CVariantArray columns;
    ServiceUtils::Map2SafeArray(record, columns);
    CComPtr<IDispatch> stats;
    ServiceUtils::GetInterfaceById(CID_STATS_STORE, kIStatsStore, reinterpret_cast<void**>(&stats.p));
    HRXEx hr;
    // GetIDsOfNames takes non-const LPOLESTR pointers, so the name needs a writable array and not
    // a literal.
    wchar_t name[] = L"AddIncident";
    LPOLESTR names[] = {name};
    DISPID id = 0;
    hr = stats->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    // Raw VARIANTs that only borrow their contents: columns and profileText own the array and the
    // string, so both must live until Invoke returns, and these must not be passed to
    // VariantClear.
    VARIANT args[2];
    args[0].vt = VT_ARRAY | VT_VARIANT; // arguments go in reverse order
    args[0].parray = columns.GetArray();
    args[1].vt = VT_BSTR;
    CComBSTR profileText(profile.c_str());
    args[1].bstrVal = profileText;
    // Two positional arguments and no named ones. Given the reverse order, the component receives
    // the profile first and the columns second.
    DISPPARAMS params = {args, nullptr, 2, 0};
    CComVariant result;
    hr = stats->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
}

CNotificationsWorker::CNotificationsWorker(const wchar_t* kind, bool fillMessageMacros,
                                           const std::wstring& profile, const MacrosMap& macros,
                                           const VirusMap& viruses, const PropertyMap& messageProperties)
    : m_kind(kind ? kind : L""), m_macros(macros), m_messageProperties(messageProperties), m_profile(profile),
      m_fillMessageMacros(fillMessageMacros) {
    // Object name -> its first InfectionName.
    for (const auto& entry : viruses) {
        auto it = entry.second.find(L"InfectionName");
        // An object without an InfectionName gets no entry here, and so no incident later.
        if (it != entry.second.end())
            m_infections.emplace(entry.first, it->second);
    }
}

void CNotificationsWorker::Execute() {
    // Covers what Guarded cannot: a throw from the tracer, or from the logging inside Guarded's
    // own handlers.
    try {
        CFunctionTracer trace("CNotificationsWorker::Execute", __FILE__, __LINE__, nullptr);
        Guarded(__LINE__, [&] { SendMails(); });
        Guarded(__LINE__, [&] {
            NotificationsSender::Instance().WriteToEventLog(m_profile, m_kind.c_str(), m_macros);
        });
        Guarded(__LINE__, [&] { WriteIncidents(); });
    } catch (...) {
        // The pool does not catch what escapes a job; the process must go on.
        LogError(__LINE__, E_UNEXPECTED);
    }
}

void CNotificationsWorker::Send(const wchar_t* target, const std::wstring& recipients) {
    // Guards a single target, so a failed Sender mail does not stop the Receiver mail. The logged
    // line is the same for each target sent through here.
    Guarded(__LINE__, [&] {
        NotificationsSender::Instance().SendSMTPNotification(m_profile, target, m_kind.c_str(),
                                                             recipients.c_str(), m_macros);
    });
}

void CNotificationsWorker::SendMails() {
    // Runs before any mail because the addresses and bodies below draw on these macros. It stands
    // outside the per-target guards: a throw here skips all the mails and is logged by Execute.
    if (m_fillMessageMacros)
        MacrosesHolder::Instance().FillMessageMacroses(m_messageProperties, m_macros);

    using namespace NotificationSettings;
    Guarded(__LINE__, [&] {
        std::wstring recipients;
        try {
            recipients = SettingsHelpers::GetStringSetting(m_profile,
                                                           NotificationKey(L"Admin", m_kind, L"Recipients"));
        } catch (const HRXEx&) {
            // Without recipients an Admin mail that is switched off is no error.
            if (SettingsHelpers::GetDWORDSetting(m_profile, NotificationKey(L"Admin", m_kind, L"Enabled")) ==
                0)
                return;
            // The Admin mail is enabled, so the failed read is a real error; the original
            // exception goes on to the guard and is logged. The return above leaves only the
            // lambda, so the other targets still follow.
            throw;
        }
        NotificationsSender::Instance().SendSMTPNotification(m_profile, NotificationTargets::Admin,
                                                             m_kind.c_str(), recipients.c_str(), m_macros);
    });
    // operator[] adds an empty entry when the macro is absent. An empty sender address then ends
    // in SendSMTPNotification without a mail.
    std::wstring sender = m_macros[MacroNames::MessageSender];
    Send(NotificationTargets::Sender, sender);
    std::wstring recipients = m_macros[MacroNames::MessageRecipients];
    Send(NotificationTargets::Receiver, recipients);
    auto copy = m_macros.find(MacroNames::MessageCCRecipients);
    // A single space stands for no copy recipients, so it is skipped just like an absent macro.
    if (copy != m_macros.end() && copy->second != L" ") {
        std::wstring copyRecipients = copy->second;
        Send(NotificationTargets::Receiver, copyRecipients);
    }
}

void CNotificationsWorker::WriteIncidents() {
    PropertyMap record;
    for (const wchar_t* name : {MacroNames::MessageSender, MacroNames::MessageRecipients,
                                MacroNames::MessageSubject, MacroNames::State})
        record[name] = CComVariant(m_macros[name].c_str());
    // Taken once before the loop, so the incidents of one job carry the same time.
    record[L"DateTime"] = MakeDateTimeMap()[L"DateTime"];

    for (const auto& entry : m_infections) {
        // The two special keys stand for a verdict on the message and not for a named object, so
        // their text is a cached label, a space and the stored detail. Each branch sets both
        // FileName and VirusName, because the record is reused and would otherwise keep the
        // previous object's values.
        if (entry.first == L"SpamDetails") {
            record[L"FileName"] = CComVariant(L" ");
            std::wstring text = TextHolder::Instance().CachedText(m_profile, TextKeys::SpamDetails) + L" " +
                                VariantText(entry.second);
            record[L"VirusName"] = CComVariant(text.c_str());
            auto action = m_messageProperties.find(L"SpamAction");
            record[L"State"] = action != m_messageProperties.end() ? action->second : CComVariant();
        } else if (entry.first == L"FilteringDetails") {
            record[L"FileName"] = CComVariant(m_macros[MacroNames::FileName].c_str());
            std::wstring text = TextHolder::Instance().CachedText(m_profile, TextKeys::ReasonToStop) + L" " +
                                VariantText(entry.second);
            record[L"VirusName"] = CComVariant(text.c_str());
        } else {
            record[L"FileName"] = CComVariant(entry.first.c_str());
            record[L"VirusName"] = entry.second;
        }
        // A throw here ends the loop: the objects after this one get no incident, and Execute's
        // guard logs the failure.
        AddIncident(m_profile, record);
    }
}
