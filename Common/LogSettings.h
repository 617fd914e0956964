// The logging settings of one module, read once from the registry at first use and
// kept until the module ends (stdex::singleton<LogSettings>). Only DumpToLog and
// DebugLogsPath are live; CLoggingParameters watches those two.
//
// Key "Software\Norvane\Strata Suite\Logging" (HKEY_LOCAL_MACHINE), subkey
// "Compressor" for the log compressor; InstallPath comes from the suite root. A key
// that cannot be opened reads like one without the value, and a missing value gives
// the default.
#pragma once

#include "platform/automation/OleAuto.h"
#include "platform/base/WinTypes.h"

#include <string>

extern const wchar_t* const kSuiteKeyPath;
extern const wchar_t* const kLoggingKeyPath;
extern const wchar_t* const kCompressorKeyPath;

// Separator-aware helpers for folder paths: a path that already uses '/' keeps '/',
// otherwise the Windows '\' is used.
bool EndsWithPathSeparator(const std::wstring& path);
void AppendPathSeparator(std::wstring& path);
bool HasPathSeparator(const std::wstring& path);

// Creates the folder and every missing parent; errors (an existing folder, a drive
// part) are ignored.
void CreateDirectoryTree(const std::wstring& folder);

// The array's strings (VT_BSTR elements, or VT_VARIANT elements holding VT_BSTR),
// each followed by a NUL, and one more NUL at the end.
std::wstring SafeArrayToMultiString(const VARIANT* value);
// Splits a multi-string at its NULs into a VT_ARRAY | VT_BSTR array (lower bound 0)
// stored in the VARIANT; an empty text leaves the VARIANT unchanged.
void MultiStringToSafeArray(const std::wstring& multiString, VARIANT* value);

class LogSettings {
public:
    LogSettings();
    virtual ~LogSettings();
    LogSettings(const LogSettings&) = delete;
    LogSettings& operator=(const LogSettings&) = delete;

    // Registry access flags for the suite's settings: the 64-bit view from OS code 20 up.
    static REGSAM RegistryView();

    static std::wstring ReadLogsFolder();
    static std::wstring ReadDebugLogsPath();
    static std::wstring ReadInstallPath();

    // A DWORD value, or the default when the key or the value is missing.
    static DWORD ReadDword(const wchar_t* keyPath, const wchar_t* name, DWORD defaultValue);
    // A string value (REG_SZ or REG_EXPAND_SZ, terminated); found is false when the
    // value is missing or cannot be read.
    // Reads a string value of an open key. Strings must end with their terminator
    // (else they read as empty); multi-strings keep their inner NULs and lose the
    // final empty string's NUL. False when the value is missing or unreadable.
    static bool ReadStringValue(HKEY key, const wchar_t* name, std::wstring* text, DWORD* type);
    static bool ReadMultiStringValue(HKEY key, const wchar_t* name, std::wstring* text, DWORD* type);
    // Stores the data (terminators included by the caller) with the given type.
    static LONG WriteStringValue(HKEY key, const wchar_t* name, DWORD type, const std::wstring& data);

    static std::wstring ReadString(const wchar_t* keyPath, const wchar_t* name, bool* found = nullptr,
                                   DWORD* type = nullptr);

    void SetInLogServer() { m_inLogServer = true; }
    bool InLogServer() const { return m_inLogServer; }
    bool IsLoaderLockHeld();

    void WriteLastPackTime(const wchar_t* text);
    void WritePackPath(const wchar_t* multiString);
    void WritePackArcPath(const wchar_t* multiString);
    void WritePackOrigPath(const wchar_t* multiString);

    const std::wstring& LogsFolder() const { return m_logsFolder; }
    const std::wstring& InstallPath() const { return m_installPath; }
    bool LogByServer() const { return m_logByServer; }
    DWORD LogEnlargeDelta() const { return m_logEnlargeDelta; }
    DWORD ThreadPoolSize() const { return m_threadPoolSize; }
    DWORD RequestPoolSize() const { return m_requestPoolSize; }
    DWORD MaxBufferSize() const { return m_maxBufferSize; }
    DWORD LoggingMode() const { return m_loggingMode; }
    DWORD TimeBetweenLoopsTry() const { return m_timeBetweenLoopsTry; }
    DWORD TimeBetweenTry() const { return m_timeBetweenTry; }
    DWORD TryMaxCount() const { return m_tryMaxCount; }
    DWORD CullTime() const { return m_cullTime; }
    DWORD TimeForLogShutDown() const { return m_timeForLogShutDown; }
    DWORD MaxLogSize() const { return m_maxLogSize; }
    DWORD MaxArcsSize() const { return m_maxArcsSize; }
    DWORD ConfigTimeOut() const { return m_configTimeOut; }
    DWORD PackInterval() const { return m_packInterval; }
    DWORD DeleteOldArcsInterval() const { return m_deleteOldArcsInterval; }
    DWORD CopyLogsInterval() const { return m_copyLogsInterval; }
    DWORD CheckInterval() const { return m_checkInterval; }
    DWORD CheckOldArcsInterval() const { return m_checkOldArcsInterval; }
    double LastPackTime() const { return m_lastPackTime; }
    const VARIANT& PackPath() const { return m_packPath; }
    const VARIANT& PackArcPath() const { return m_packArcPath; }
    const VARIANT& PackOrigPath() const { return m_packOrigPath; }

    // The LastPackTime text that did not read as a number (then LastPackTime is 0);
    // empty when it read well. The logger reports it once it can log.
    const std::wstring& BadLastPackTime() const { return m_badLastPackTime; }

    // The growth step of PreserveFile for a LogEnlargeDelta value and an allocation
    // granularity: 0 stays 0, 1..1048576 become 1048576, then a whole multiple of the
    // granularity.
    static ULONGLONG GrowthStep(DWORD logEnlargeDelta, DWORD granularity);
    // "Sync" 0, "Async" 1, in any letter case; anything else 0.
    static DWORD ParseLoggingMode(const std::wstring& text);
    // The whole text as a decimal number; ok is false (and 0 returned) when it is not
    // one. An empty text is 0 and ok.
    static double ParseLastPackTime(const std::wstring& text, bool* ok);

private:
    void WriteMultiString(const wchar_t* name, const wchar_t* multiString);

    std::wstring m_logsFolder;
    std::wstring m_installPath;
    bool m_logByServer;
    DWORD m_logEnlargeDelta, m_threadPoolSize, m_requestPoolSize, m_maxBufferSize;
    DWORD m_loggingMode;
    DWORD m_timeBetweenLoopsTry, m_timeBetweenTry, m_tryMaxCount, m_cullTime, m_timeForLogShutDown;
    DWORD m_maxLogSize, m_maxArcsSize, m_configTimeOut, m_packInterval, m_deleteOldArcsInterval,
        m_copyLogsInterval, m_checkInterval, m_checkOldArcsInterval;
    double m_lastPackTime;
    bool m_inLogServer;
    VARIANT m_packPath, m_packArcPath, m_packOrigPath;
    std::wstring m_badLastPackTime;
};
