/*
 * Turns two age settings into clean-up calls on the statistics store. Start holds the object's
 * lock while it looks up the store and settings components, converts the incident age to a local
 * OLE date through Threshold, and then passes the quarantine age on as plain days. Failures,
 * whether returned or thrown, meet in one local helper that logs them and keeps the first.
 */
#include "statsstore/DBCleaner.h"

#include "Common/CFileLogger.h"
#include "Common/GetDefaultLogFileName.h"
#include "Common/HRX.h"
#include "Common/Helpers/ComponentLookup.h"
#include "Common/Settings/SettingsHelpers.h"

#include "platform/base/Time.h"

namespace {

const wchar_t kIncidentsMaxAge[] = L"Statistics\\IncidentsMaxAge";
const wchar_t kQuarantineMaxAge[] = L"EDBQuarantine\\MaxAge";
// 9999-12-31 23:59:59 UTC, the last instant an OLE date of this system holds.
constexpr long long kLastInstant = 253402300799LL;

void LogError(HRESULT hr) {
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    if (logger.IsEnabled(3))
        logger.Write(__FILE__, 50,
                     MakeLogMessage() << "Error in "
                                      << "CDBCleaner::Start"
                                      << ": " << int(hr),
                     nullptr);
}

} // namespace

HRESULT CDBCleaner::FinalConstruct() {
    try {
        // A log that cannot be set up must not stop the component from being created, so the
        // exception ends here.
        stdex::singleton<CFileLogger>::Instance().Init(GetDefaultLogFileName());
    } catch (const HRXEx&) {
    }
    return S_OK;
}

DATE CDBCleaner::Threshold(std::time_t now, LONG ageDays) {
    // Computed in 64 bits, so no LONG age can overflow. With now 1700000000, 30 days give
    // 1697408000, while 19676 days give -6400 and are refused.
    long long threshold = static_cast<long long>(now) - static_cast<long long>(ageDays) * 86400LL;
    if (threshold < 0 || threshold > kLastInstant)
        throw HRXEx(E_INVALIDARG);
    std::time_t t = static_cast<std::time_t>(threshold);
    std::tm local = {};
    if (!localtime_r(&t, &local))
        throw HRXEx(E_INVALIDARG);
    SYSTEMTIME st = {};
    st.wYear = static_cast<WORD>(local.tm_year + 1900);
    st.wMonth = static_cast<WORD>(local.tm_mon + 1);
    st.wDayOfWeek = static_cast<WORD>(local.tm_wday);
    st.wDay = static_cast<WORD>(local.tm_mday);
    st.wHour = static_cast<WORD>(local.tm_hour);
    st.wMinute = static_cast<WORD>(local.tm_min);
    st.wSecond = static_cast<WORD>(local.tm_sec);
    st.wMilliseconds = 0;
    DATE date = 0;
    if (!SystemTimeToVariantTime(&st, &date))
        throw HRXEx(E_INVALIDARG);
    return date;
}

HRESULT CDBCleaner::Start(BSTR bstrAppName) {
    m_lock.Lock();
    HRESULT first = S_OK;
    // Success codes other than S_OK are dropped; only the first failure reaches the caller.
    auto note = [&](HRESULT hr) {
        if (FAILED(hr)) {
            LogError(hr);
            if (SUCCEEDED(first))
                first = hr;
        }
    };
    try {
        std::wstring appName = bstrAppName ? bstrAppName : L"";
        CComBSTR app(appName.c_str());
        CComPtr<IStatsStore> stats;
        ServiceUtils::GetInterface<IStatsStore>(CID_STATS_STORE, stats);
        CComPtr<IConfStore> settings;
        ServiceUtils::GetInterface<IConfStore>(CID_SETTINGS, settings);
        std::time_t now = std::time(nullptr);
        LONG age = SettingsHelpers::GetDWORDSetting(appName, kIncidentsMaxAge, settings);
        // This inner try keeps a refused age from skipping the quarantine purge. A missing
        // component or an unreadable setting goes to the outer handlers instead and ends the run.
        try {
            CComVariant date(Threshold(now, age));
            note(stats->ClearIncidents(&date, DBPR_LESS));
        } catch (const HRXEx& e) {
            note(e.GetHr());
        }
        LONG maxAge = SettingsHelpers::GetDWORDSetting(appName, kQuarantineMaxAge, settings);
        note(stats->PurgeQuarantineItems(app, maxAge));
    } catch (const HRXEx& e) {
        note(e.GetHr());
    } catch (...) {
        note(E_UNEXPECTED);
    }
    m_lock.Unlock();
    return first;
}
