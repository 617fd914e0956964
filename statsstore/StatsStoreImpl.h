// CStatsStoreImpl: the work behind one statistics store object. Every operation
// reads Settings\UIDB of the caller's application root (the part of the profile key
// before "$") and runs its table operation on a connection to that file: the one of
// the last call while the setting names the same file, else a new one, whose first
// act is to load the counters mirror (a file without the counters table serves no
// operation). The settings component is fetched once and kept with the object; it
// follows changes itself. Pages of incidents and quarantine items that continue
// where the previous page ended start there by key (CDBPageKeys).
//
// Counting avoids the file: IncrementParam and GetStat serve from the counters cache
// (filled from the table when empty); every 1001st IncrementParam writes the
// increments counted since the last write-back, added to the stored values in one
// transaction. What is still cached is written when the object goes (Flush), so
// neither a release nor a second object on the same file loses counts.
//
// The busy wait of a connection is bounded by Settings\UIDBBusyTimeout (seconds,
// read once per object; 30 when the value is missing). Settings\UIDB is read again
// once the application root's registry tree changed (looked at every 10 ms at most),
// and after a second at most (the settings component may still hold the old value
// when the change is seen).
//
// Operations throw HRXEx; the caller serialises them (one thread at a time).
#pragma once

#include "statsstore/IncidentsSupport.h"
#include "statsstore/StatisticsSupport.h"
#include "statsstore/db/DBPageKeys.h"

#include "settings/ConfStore/ConfStore.h"

#if STATSSTORE_WITH_QUARANTINE
#include "statsstore/quarantine/QuarantineSupport.h"
#endif

#include "platform/registry/Registry.h"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

class CStatsStoreImpl {
public:
    static constexpr const wchar_t* kDefaultProfileKey = L"SOFTWARE\\Norvane\\Kyrix for Exchange$Default";
    static constexpr LONG kDefaultBusyTimeoutSeconds = 30;
    // How long the database setting is kept while its tree has not changed.
    static std::atomic<long> SettingKeepMs;

    CStatsStoreImpl() = default;
    // Writes back what the cache still holds; failures are dropped.
    virtual ~CStatsStoreImpl();
    CStatsStoreImpl(const CStatsStoreImpl&) = delete;
    CStatsStoreImpl& operator=(const CStatsStoreImpl&) = delete;

    void OpenDatabase(const std::wstring& profileKey);
    void UpdateStat(const std::wstring& profileKey, const std::wstring& name, LONG value);
    void IncrementParam(const std::wstring& profileKey, const std::wstring& name, LONG increment);
    void GetStat(const std::wstring& profileKey, CounterMap& counters);
    void AddIncident(const std::wstring& profileKey, const PropertyMap& properties);
    void AddIncident(const std::wstring& profileKey, const IncidentValues& values);
    void GetIncidents(LONG curPos, LONG countInc, IncidentRows& rows, LONG& newPos);
    void GetIncidents(LONG curPos, LONG countInc, const std::vector<IncidentCondition>& conditions,
                      IncidentRows& rows, LONG& newPos);
    void ClearIncidents(const VARIANT& date, LONG relation);
    void ClearStat(const std::wstring& profileKey);

    void StoreToQuarantine(const std::wstring& profileKey, BSTR fileName, BSTR fileBody, BSTR description);
    void GetQuarantineItems(const std::wstring& profileKey, LONG position, LONG count, SAFEARRAY** rows,
                            LONG* newPosition);
    void DeleteQuarantineItems(const std::wstring& profileKey, SAFEARRAY* itemIds);
    void ScaningQuarantineItems(const std::wstring& profileKey, SAFEARRAY* itemIds);
    void PurgeQuarantineItems(const std::wstring& profileKey, LONG maxAge);
    void GetQuarantineItem(const std::wstring& profileKey, const std::wstring& itemId, BSTR* body);

    // Writes the increments not yet stored; throws on failure (they stay cached).
    void Flush();

    // The application root of a profile key: everything before the first "$".
    static std::wstring AppRootOf(const std::wstring& profileKey);

private:
    void FillCacheFromTable(const std::wstring& profileKey);
    // Settings\UIDB of the application root, kept as described above.
    std::wstring DatabaseSetting(const std::wstring& appRoot);
    void CloseDatabase();
    IConfStore* Settings();

    CIncidentsSupport m_incidents;
    CStatisticsSupport m_statistics;
    CStatisticsCache m_cache;
#if STATSSTORE_WITH_QUARANTINE
    CQuarantineSupport m_quarantine;
#endif
    DBConnectionPtr m_connection;
    // The setting the connection was opened for.
    std::wstring m_path;
    CDBPageKeys m_pages;
    CComPtr<IConfStore> m_settings;
    // The profile key of the latest increment: where the cached counts belong.
    std::wstring m_countingProfile;
    LONG m_busyLimit = -1;
    // The kept database setting, the root it belongs to, and the watch of that root.
    std::wstring m_settingRoot;
    std::wstring m_setting;
    std::chrono::steady_clock::time_point m_settingUntil;
    std::chrono::steady_clock::time_point m_settingLooked;
    HKEY m_watchedKey = nullptr;
    HANDLE m_changed = nullptr;
};
