// CUpdaterWatcherImpl: the process-wide product information of the main service and
// the watcher of the engine's virus bases (stdex::singleton<CUpdaterWatcherImpl>).
//
// The information map (name -> text, ordinal order) is filled by the checks: the
// engine names at every check, the operating system, the product build and the file
// versions after a check that saw the newest base time change. Every change is
// written to "UpdaterWatcher.log" as one block and, when Settings\VersionControl of
// the product root asks for it, reported as one information event through the
// event-log alerter. GetProductInfo hands the map out as name/VARIANT pairs.
//
// The map is guarded by a lock of its own: readers (COM callers) and the checking
// thread never meet inside it, and GetProductInfo gets a consistent copy.
#pragma once

#include "Common/Helpers/AlertUtils.h"
#include "Common/Helpers/ServiceUtils.h"
#include "Common/Singleton.h"

#include "platform/automation/AtlTypes.h"
#include "platform/base/WinTypes.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct IConfStore;

class CUpdaterWatcherImpl {
public:
    // ProductVersion text of a file in a folder, empty when missing or without version.
    typedef std::function<std::wstring(const std::wstring& folder, const std::wstring& fileName)>
        VersionReader;

    static constexpr DWORD kWatchPeriod = 300000;

    virtual ~CUpdaterWatcherImpl();

    // Throws HRXEx when the settings component cannot be reached; no thread then runs.
    void Start(const std::wstring& productRoot, const std::wstring& productLineRoot);
    void Stop();
    // True between a successful Start and Stop.
    bool Started() const;

    void GetProductInfo(PropertyMap& out);

    void WriteLogIfNeeded();
    bool GetInfoAndCheckUpdate();
    void WriteToEventLog(_elType type, const std::wstring& text, DWORD eventId);
    void DumpInfoToEventLog();
    void DumpAllInfoToLog();

    // Engine information into the six engine names; the stamp only when the engine answered.
    void GetEngineInfo(std::wstring& scanClient, std::wstring& scanEngine, std::wstring& spamSift,
                       std::wstring& virusRecords, std::wstring& basesUpdated, std::wstring& basesInfo,
                       uint64_t& stamp, bool withBasesInfo, bool& answered);
    void GetSpamSiftVersion(std::wstring& text);
    std::wstring GetOSVersion();
    std::wstring GetInstallDir(const std::wstring& root);
    std::wstring GetUpdaterInstallDir_x64(const std::wstring& root);
    void GetProductBuild();
    void CollectComponentsVersions();
    void GetComponentVersion(const std::wstring& folder, const std::wstring& name);

    // The operating-system name of an OS code, empty outside the table.
    static std::wstring OSName(int code);
    // The C library's local-time text of a C time without its trailing line feed.
    static std::wstring LocalTimeText(uint64_t time, bool keepLineFeed);
    // The product files in collection order.
    static const std::vector<std::wstring>& ProductFileNames();
    // True when a file's version text is relevant for the build, or cannot be tested.
    static bool IsRelevant(const std::wstring& versionText, const std::wstring& build);

    // The text of a name, added empty when missing.
    std::wstring Text(const std::wstring& name);

    // For tests and tools: the period between checks and the file-version source.
    void SetWatchPeriod(DWORD milliseconds) { m_period = milliseconds; }
    void SetVersionReader(VersionReader reader);

protected:
    CUpdaterWatcherImpl();

private:
    static unsigned __stdcall UpdaterWatchThread(void* self);
    void Put(const std::wstring& name, const std::wstring& text);
    bool Is64Bit();

    std::map<std::wstring, std::wstring> m_info;
    std::wstring m_productRoot;
    std::wstring m_productLineRoot;
    uint64_t m_baseStamp = 0;
    bool m_firstPass = true;
    CComPtr<IConfStore> m_settings;
    HANDLE m_stopEvent = nullptr;
    HANDLE m_thread = nullptr;

    std::mutex m_infoLock;
    DWORD m_period = kWatchPeriod;
    VersionReader m_versionReader;
};
