/*
 * Runs the statistics, incident and quarantine operations against the database file that the
 * settings name. An operation that needs the file goes through OpenDatabase, which gets the path
 * from DatabaseSetting and reuses or replaces m_connection, then hands that connection to a helper
 * member. Counting takes another path: increments gather in m_cache under m_countingProfile until
 * Flush adds them to the table. The members are shared without a lock here, so calls must not
 * overlap.
 */
#include "statsstore/StatsStoreImpl.h"

#include "Common/Settings/SettingsHelpers.h"
#include "platform/kernel/Sync.h"

namespace {

const wchar_t kUIDB[] = L"Settings\\UIDB";
const wchar_t kBusyTimeout[] = L"Settings\\UIDBBusyTimeout";

} // namespace

// Loaded when a value is stored, so a change takes effect with the next read and does not move a
// deadline already set.
std::atomic<long> CStatsStoreImpl::SettingKeepMs{1000};

CStatsStoreImpl::~CStatsStoreImpl() {
    try {
        // Flush throws when the file cannot be opened or written, and an exception leaving a
        // destructor would end the process.
        Flush();
    } catch (...) {
        // Nothing can report it any more; the increments are lost as they would be.
    }
    // The key goes before the event: closing a key with a pending notification can signal that
    // event, so its handle must still be valid.
    if (m_watchedKey)
        RegCloseKey(m_watchedKey);
    if (m_changed)
        CloseHandle(m_changed);
}

// Returns the kept path while the watch is quiet. With 1000 ms and a read at 0, a call at 5 ms
// returns the copy unchecked, one at 12 ms polls the event and puts the next poll at 22 ms or
// later, and one at 1000 ms reads the setting again.
std::wstring CStatsStoreImpl::DatabaseSetting(const std::wstring& appRoot) {
    constexpr DWORD kFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;
    auto now = std::chrono::steady_clock::now();
    if (m_watchedKey && appRoot == m_settingRoot && now < m_settingUntil) {
        // A look at the event costs about what the read did: one every 10 ms.
        if (now < m_settingLooked + std::chrono::milliseconds(10))
            return m_setting;
        m_settingLooked = now;
        // The zero timeout makes this a poll. The event is manual-reset, so a seen change stays
        // signalled until the ResetEvent below.
        if (WaitForSingleObject(m_changed, 0) != WAIT_OBJECT_0)
            return m_setting;
    }
    // If GetStringSetting throws, the new watch is already in place while m_setting still holds
    // the old value; the cleared root keeps the test above from returning it.
    m_settingRoot.clear();
    if (m_watchedKey) {
        RegCloseKey(m_watchedKey);
        m_watchedKey = nullptr;
    }
    if (!m_changed)
        m_changed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Watched before the read, so that no change falls between the two.
    if (m_changed) {
        // Reset after the old key is closed and before the new watch starts: a leftover signal
        // would discard the new value at the first poll, and a later reset could erase a real
        // change.
        ResetEvent(m_changed);
        // The last TRUE makes the notification asynchronous: the call returns at once and
        // m_changed is signalled later. A notification fires once, which is why a new read sets up
        // a new watch.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, appRoot.c_str(), 0, KEY_NOTIFY, &m_watchedKey) != ERROR_SUCCESS)
            m_watchedKey = nullptr;
        else if (RegNotifyChangeKeyValue(m_watchedKey, TRUE, kFilter, m_changed, TRUE) != ERROR_SUCCESS) {
            RegCloseKey(m_watchedKey);
            m_watchedKey = nullptr;
        }
    }
    std::wstring path = SettingsHelpers::GetStringSetting(appRoot, kUIDB, Settings());
    // Without a watch nothing is kept.
    if (m_watchedKey) {
        m_settingRoot = appRoot;
        m_setting = path;
        // Counted from the time taken before the read, so a slow read shortens the keeping time
        // rather than extending it.
        m_settingUntil = now + std::chrono::milliseconds(SettingKeepMs.load());
        m_settingLooked = now;
    }
    return path;
}

// "A$B$C" gives "A"; a key without "$" is its own root.
std::wstring CStatsStoreImpl::AppRootOf(const std::wstring& profileKey) {
    size_t dollar = profileKey.find(L'$');
    return dollar == std::wstring::npos ? profileKey : profileKey.substr(0, dollar);
}

IConfStore* CStatsStoreImpl::Settings() {
    if (!m_settings) {
        HRXEx hr;
        hr = SettingsHelpers::GetSettingsInterface(&m_settings.p);
    }
    return m_settings;
}

// Leaves either a connection whose counters were loaded together with its path, or, after a
// failure, neither of them. Callers can therefore use m_connection as soon as this returns.
void CStatsStoreImpl::OpenDatabase(const std::wstring& profileKey) {
    std::wstring appRoot = AppRootOf(profileKey);
    std::wstring path;
    try {
        path = DatabaseSetting(appRoot);
    } catch (...) {
        // Without a path nothing shows that the open connection is still the right one, so it is
        // dropped rather than reused.
        CloseDatabase();
        throw;
    }
    // The same file: the connection of the last call serves this one too.
    if (m_connection && path == m_path)
        return;
    CloseDatabase();
    // -1 means not read yet. A later connection of this object keeps the first limit, even for
    // another application root.
    if (m_busyLimit < 0) {
        LONG seconds = kDefaultBusyTimeoutSeconds;
        try {
            seconds = SettingsHelpers::GetDWORDSetting(appRoot, kBusyTimeout, Settings());
        } catch (const HRXEx&) {
        }
        // Between one sleep and one hour.
        if (seconds < 0 || seconds > 3600)
            seconds = kDefaultBusyTimeoutSeconds;
        // Turns seconds into a number of sleeps: 30 gives 30000 divided by the sleep in
        // milliseconds. The range check above holds the product to 3,600,000, well inside a LONG.
        // A value of 4000 is not cut to 3600 but replaced by 30.
        m_busyLimit = seconds * 1000 / CDBConnectionParams::kDefaultBusySleep;
        // A setting of 0 seconds still allows one sleep.
        if (m_busyLimit < 1)
            m_busyLimit = 1;
    }
    DBConnectionPtr connection = std::make_shared<CDBConnection>(
        CDBConnectionParams(path.c_str(), m_busyLimit, CDBConnectionParams::kDefaultBusySleep));
    // A file without the counters table serves no operation: it is not kept.
    m_statistics.Load(connection);
    m_connection = connection;
    m_path = path;
}

// The page keys were gathered on this connection and mean nothing in another file, so they go with
// it.
void CStatsStoreImpl::CloseDatabase() {
    m_connection.reset();
    m_path.clear();
    m_pages.Clear();
}

// OpenDatabase loads the mirror only for a new connection, so a reused one needs the load here to
// see later writes.
void CStatsStoreImpl::FillCacheFromTable(const std::wstring& profileKey) {
    OpenDatabase(profileKey);
    // Other objects and processes write the table too.
    m_statistics.Load(m_connection);
    CounterMap mirror;
    m_statistics.CopyTo(mirror);
    m_cache.Assign(mirror);
}

// Writes the table at once and leaves m_cache alone; increments still pending are added to the new
// value by the next Flush.
void CStatsStoreImpl::UpdateStat(const std::wstring& profileKey, const std::wstring& name, LONG value) {
    OpenDatabase(profileKey);
    m_statistics.Replace(m_connection, name, value);
}

void CStatsStoreImpl::IncrementParam(const std::wstring& profileKey, const std::wstring& name,
                                     LONG increment) {
    if (m_cache.IsEmpty())
        FillCacheFromTable(profileKey);
    // Counts of another application root belong to another file: store them first.
    if (!m_countingProfile.empty() && AppRootOf(m_countingProfile) != AppRootOf(profileKey) &&
        !m_cache.Deltas().empty())
        Flush();
    // Set after the flush above, because Flush chooses the file by this member. If that flush
    // throws, the old counts keep their profile and the new increment is not counted.
    m_countingProfile = profileKey;
    if (!m_cache.Add(name, increment))
        return;
    // The increment is already in the cache here, so an error from this write does not mean that
    // it was lost; repeating the call would count it twice.
    Flush();
}

void CStatsStoreImpl::Flush() {
    // Also keeps an object that never counted from opening a database with an empty profile key.
    if (m_cache.Deltas().empty())
        return;
    OpenDatabase(m_countingProfile);
    m_statistics.AddDeltas(m_connection, m_cache.Deltas());
    // Cleared only after the write succeeded; earlier, a failed transaction would lose the counts.
    m_cache.ClearDeltas();
}

void CStatsStoreImpl::GetStat(const std::wstring& profileKey, CounterMap& counters) {
    if (m_cache.IsEmpty())
        FillCacheFromTable(profileKey);
    counters = m_cache.Totals();
}

void CStatsStoreImpl::AddIncident(const std::wstring& profileKey, const PropertyMap& properties) {
    AddIncident(profileKey, CIncidentsSupport::ValuesOf(properties));
}

void CStatsStoreImpl::AddIncident(const std::wstring& profileKey, const IncidentValues& values) {
    OpenDatabase(profileKey);
    m_incidents.Add(m_connection, values);
}

// Takes no profile key: paging, filtering and clearing of incidents use the application root of
// kDefaultProfileKey, while AddIncident follows its caller's key.
void CStatsStoreImpl::GetIncidents(LONG curPos, LONG countInc, IncidentRows& rows, LONG& newPos) {
    OpenDatabase(kDefaultProfileKey);
    m_incidents.GetPage(m_connection, curPos, countInc, rows, newPos, &m_pages);
}

void CStatsStoreImpl::GetIncidents(LONG curPos, LONG countInc,
                                   const std::vector<IncidentCondition>& conditions, IncidentRows& rows,
                                   LONG& newPos) {
    OpenDatabase(kDefaultProfileKey);
    m_incidents.GetFilteredPage(m_connection, curPos, countInc, conditions, rows, newPos, &m_pages);
}

void CStatsStoreImpl::ClearIncidents(const VARIANT& date, LONG relation) {
    OpenDatabase(kDefaultProfileKey);
    m_incidents.Clear(m_connection, date, relation);
}

// The table is reset first, so a failure there leaves the cache and the pending increments as they
// were. The refill at the end reads back what the reset stored.
void CStatsStoreImpl::ClearStat(const std::wstring& profileKey) {
    OpenDatabase(profileKey);
    m_statistics.ResetAll(m_connection);
    m_cache.Clear();
    // What was counted before the reset is reset with it.
    if (AppRootOf(m_countingProfile) == AppRootOf(profileKey))
        m_cache.ClearDeltas();
    FillCacheFromTable(profileKey);
}

#if STATSSTORE_WITH_QUARANTINE

void CStatsStoreImpl::StoreToQuarantine(const std::wstring& profileKey, BSTR fileName, BSTR fileBody,
                                        BSTR description) {
    OpenDatabase(profileKey);
    // The setting the connection was opened for names the body files' folder too.
    m_quarantine.StoreToQuarantineBeside(m_connection, m_path, fileName, fileBody, description);
}

void CStatsStoreImpl::GetQuarantineItems(const std::wstring& profileKey, LONG position, LONG count,
                                         SAFEARRAY** rows, LONG* newPosition) {
    OpenDatabase(profileKey);
    m_quarantine.GetQuarantineItems(m_connection, position, count, rows, newPosition, &m_pages);
}

void CStatsStoreImpl::DeleteQuarantineItems(const std::wstring& profileKey, SAFEARRAY* itemIds) {
    OpenDatabase(profileKey);
    m_quarantine.DeleteQuarantineItems(m_connection, itemIds);
}

void CStatsStoreImpl::ScaningQuarantineItems(const std::wstring& profileKey, SAFEARRAY* itemIds) {
    OpenDatabase(profileKey);
    m_quarantine.ScaningQuarantineItems(m_connection, itemIds, m_incidents);
}

void CStatsStoreImpl::PurgeQuarantineItems(const std::wstring& profileKey, LONG maxAge) {
    OpenDatabase(profileKey);
    m_quarantine.PurgeQuarantineItems(m_connection, maxAge);
}

void CStatsStoreImpl::GetQuarantineItem(const std::wstring& profileKey, const std::wstring& itemId,
                                        BSTR* body) {
    OpenDatabase(profileKey);
    m_quarantine.GetQuarantineItem(m_connection, itemId, body);
}

#else

// Without quarantine support the methods still exist, so callers compile unchanged; they fail
// before any database is opened.
void CStatsStoreImpl::StoreToQuarantine(const std::wstring&, BSTR, BSTR, BSTR) {
    throw HRXEx(E_NOTIMPL);
}
void CStatsStoreImpl::GetQuarantineItems(const std::wstring&, LONG, LONG, SAFEARRAY**, LONG*) {
    throw HRXEx(E_NOTIMPL);
}
void CStatsStoreImpl::DeleteQuarantineItems(const std::wstring&, SAFEARRAY*) {
    throw HRXEx(E_NOTIMPL);
}
void CStatsStoreImpl::ScaningQuarantineItems(const std::wstring&, SAFEARRAY*) {
    throw HRXEx(E_NOTIMPL);
}
void CStatsStoreImpl::PurgeQuarantineItems(const std::wstring&, LONG) {
    throw HRXEx(E_NOTIMPL);
}
void CStatsStoreImpl::GetQuarantineItem(const std::wstring&, const std::wstring&, BSTR*) {
    throw HRXEx(E_NOTIMPL);
}

#endif
