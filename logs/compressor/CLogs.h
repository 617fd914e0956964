// One rotation run of the log compressor: collect the "*.log" files of the logs
// folder with their written sizes, then move each next to a new archive (under the
// log server's freeze of that log), record it in the deferred list, and pack and
// delete the moved files one by one. Whatever a run leaves (a stop, a failure) stays
// moved and recorded for the deferred pass of the next check. A log that cannot be
// moved stays in the logs folder, unrecorded, for the next run: every line ends up
// in exactly one archive or in the live log.
#pragma once

#include "platform/base/WinTypes.h"

#include <string>
#include <vector>

class CJournalPress;

class CLogs {
public:
    explicit CLogs(CJournalPress* packer);
    ~CLogs();
    CLogs(const CLogs&) = delete;
    CLogs& operator=(const CLogs&) = delete;

    // Total written size of the logs; throws HRXEx when the folder holds no "*.log".
    ULONGLONG CollectLogs(const std::wstring& logsFolder);
    void CompressLogs(const std::wstring& logsFolder, const std::wstring& archivePath, DWORD timeout);
    void RenameLogs(const std::wstring& logsFolder, const std::wstring& base,
                    const std::wstring& archiveFolder, const std::wstring& archivePath);
    void AppendToDeffered(const std::wstring& name, const std::wstring& movedPath,
                          const std::wstring& archivePath);

    const std::vector<std::wstring>& Names() const { return m_names; }

    // The base and archive folder of an archive path (for the moved file names).
    static std::wstring BaseOf(const std::wstring& archivePath);
    static std::wstring ArchiveFolderOf(const std::wstring& archivePath);

private:
    HANDLE m_find;
    std::vector<std::wstring> m_names;
    // The names RenameLogs moved; only those are packed.
    std::vector<std::wstring> m_moved;
    CJournalPress* m_packer;
    DWORD m_moveWait;
};
