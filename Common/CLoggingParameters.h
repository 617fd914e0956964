// The two logging settings that take effect without a restart: the level threshold
// DumpToLog and the folder DebugLogsPath, kept live by a thread that watches the
// logging key. The watcher ends when either value is missing at a read; the last
// values read stay in force. A watcher that failed its very first read is started
// again by the next Start.
#pragma once

#include "platform/base/WinTypes.h"
#include "platform/kernel/Sync.h"

#include <atomic>
#include <string>

class CLoggingParameters {
public:
    CLoggingParameters();
    virtual ~CLoggingParameters();
    CLoggingParameters(const CLoggingParameters&) = delete;
    CLoggingParameters& operator=(const CLoggingParameters&) = delete;

    // Starts the watcher and waits until it has read the registry once or failed.
    void Start();
    // A plain read: every log statement asks it.
    int GetLevel() const { return m_level.load(std::memory_order_relaxed); }
    std::wstring GetLogsPath();
    void SetLogsPath(const std::wstring& path);
    // Changes whenever the folder changes, so a caller can keep what it built from it.
    unsigned PathVersion() const { return m_pathVersion.load(std::memory_order_acquire); }
    // True when the watcher runs (it read the values at least once and still watches).
    bool IsWatching();

    bool ReadParameters(HKEY key, HANDLE changedEvent);
    static DWORD WINAPI WatchThread(LPVOID parameters);

private:
    void SetLevel(int level);

    std::atomic<int> m_level;
    std::wstring m_logsPath;
    std::atomic<unsigned> m_pathVersion;
    CRITICAL_SECTION m_pathLock;
    HANDLE m_readyEvent;
    HANDLE m_changedEvent;
    HANDLE m_stopEvent;
    HANDLE m_watcher;
    CRITICAL_SECTION m_startLock;
};
