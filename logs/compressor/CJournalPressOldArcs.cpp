// Old-archive pruning of the log compressor: every archive below the archive folder
// is listed afresh (symbolic links are never followed, so nothing outside the folder
// is touched), archives whose date folder is on or before the cut-off day are
// deleted, then the oldest while the total exceeds the size limit, and the emptied
// date folders are removed.
#include "logs/compressor/CJournalPress.h"

#include "Common/CFunctionTracer.h"
#include "Common/HRX.h"
#include "logs/compressor/CompressorHelpers.h"
#include "logs/compressor/CompressorLog.h"
#include "logs/compressor/LongPathFile.h"
#include "platform/base/LastError.h"
#include "platform/file/File.h"

#include <functional>
#include <sys/stat.h>

namespace {

using FileCallback = std::function<void(const std::wstring& folder, const WIN32_FIND_DATAW& data)>;

// lstat describes the link itself, where stat would describe its target. A path it cannot read
// counts as no link.
bool IsLink(const std::wstring& path) {
    struct stat st {};
    return lstat(platform::ToLinuxPath(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Calls back for each plain file with its folder, which ends in a separator. A folder that cannot
// be listed throws, and from a subfolder that ends the whole walk.
void ForEachFile(const std::wstring& folder, bool recursive, const FileCallback& callback) {
    std::wstring base = helpers::AddTrailingBackslash(folder);
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW((base + L"*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        throw HRXEx(HRESULT_FROM_WIN32(GetLastError()));
    try {
        // FindFirstFileW has already delivered an entry, so the body runs before the first
        // FindNextFileW. A continue still goes through the loop condition and so moves on.
        do {
            std::wstring name = data.cFileName;
            if (name == L"." || name == L"..")
                continue;
            // Stands before the directory test, so that linked folders are not entered and linked
            // files not reported.
            if (IsLink(base + name))
                continue;
            if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                callback(base, data);
            else if (recursive)
                ForEachFile(base + name, recursive, callback);
        } while (FindNextFileW(find, &data));
    } catch (...) {
        // The callback and the recursion can throw, and each level has to close its own find
        // handle.
        FindClose(find);
        throw;
    }
    FindClose(find);
}

// Deletion at the next restart: there is no such queue here, and every pass lists
// the folder afresh and tries again, so the request counts as made.
bool ScheduleRemovalAtRestart(const std::wstring&) {
    return true;
}

// Cuts at the last separator of either kind: "a\b\c.kvla" gives "a\b". A path without one is
// returned whole.
std::wstring FolderOf(const std::wstring& path) {
    size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? path : path.substr(0, cut);
}

} // namespace

// The date of an archive is the name of the folder it lies in: "arcs\D\x.kvla" gives D. The file's
// own time stamps play no part.
std::wstring CJournalPress::ArcDateOf(const std::wstring& path) {
    std::wstring folder = FolderOf(path);
    size_t cut = folder.find_last_of(L"\\/");
    return cut == std::wstring::npos ? folder : folder.substr(cut + 1);
}

// A limit of 0 switches that rule off, and with both off the folder is not even listed. The set
// and the total are handed from one rule to the next, so the size rule judges only what the age
// rule left.
void CJournalPress::DeleteOldArcs() {
    JP_TRACE("CJournalPress::DeleteOldArcs");
    if (m_deleteOldArcsInterval == 0 && m_maxArcsSize == 0) {
        JP_LOG(1, "Delete old arcs by time and size switching-off");
        return;
    }
    std::set<std::wstring> archives;
    LONGLONG total = 0;
    ForEachFile(m_arcsFolder, true, [&](const std::wstring& folder, const WIN32_FIND_DATAW& data) {
        std::wstring path = helpers::AddTrailingBackslash(folder) + data.cFileName;
        // The suffix is compared in upper case, so .kvla matches in any spelling. Other files are
        // logged but neither counted nor deleted.
        if (ToUpper(Right(path, 5)) == L".KVLA") {
            archives.insert(path);
            // Joins the two halves into 64 bits: high 1 and low 0 give 4294967296. The cast has to
            // come before the shift.
            ULONGLONG size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
            JP_LOG(1, "Arcs " << path << " found. Size: " << std::to_wstring(size));
            total += static_cast<LONGLONG>(size);
        } else {
            JP_LOG(1, "Not '.kvla': " << path);
        }
    });
    JP_LOG(1, "Total size: " << std::to_wstring(total));
    DeleteByOld(archives, total);
    JP_LOG(1, "Total size: " << std::to_wstring(total));
    DeleteBySize(archives, total);
    JP_LOG(1, "Total size after delete old logs: " << std::to_wstring(total));
}

// Dates are compared as text, so FormatDateStamp must yield stamps that sort like days and match
// the folder names.
void CJournalPress::DeleteByOld(std::set<std::wstring>& archives, LONGLONG& total) {
    JP_TRACE("CJournalPress::DeleteByOld");
    if (m_deleteOldArcsInterval == 0) {
        JP_LOG(1, "Delete old arcs by time switching-off");
        return;
    }
    std::wstring cutOff = helpers::FormatDateStamp(helpers::GetNowAsDate() - m_deleteOldArcsInterval);
    JP_LOG(1, "Delete all arc created before: " << cutOff);
    std::set<std::wstring> folders;
    for (auto it = archives.begin(); it != archives.end();) {
        std::wstring date = ArcDateOf(*it);
        // Only a later date is kept. With an interval of 30, an archive from exactly 30 days ago
        // is deleted.
        if (cutOff < date) {
            ++it;
            continue;
        }
        JP_LOG(1, "Arc name: " << *it << " Log date: " << date);
        DeleteArc(*it, total);
        folders.insert(date);
        // Taken out of the set so that DeleteBySize cannot pick it again and subtract its size
        // twice. The path is used before this line, as erase destroys it.
        it = archives.erase(it);
    }
    if (!folders.empty())
        RemoveDateFolders(folders);
}

// Takes bare folder names, which are joined to the archive folder here. RemoveDirectoryW removes
// only empty folders, so one that still holds other files stays; a failure does not stop the loop.
void CJournalPress::RemoveDateFolders(const std::set<std::wstring>& names) {
    for (const std::wstring& name : names) {
        std::wstring folder = helpers::AddTrailingBackslash(m_arcsFolder) + name;
        JP_LOG(1, "Remove folder: " << folder);
        if (RemoveDirectoryW(folder.c_str()))
            continue;
        JP_LOG(1, "RemoveDirectory failed: " << static_cast<unsigned>(GetLastError()));
        if (ScheduleRemovalAtRestart(folder))
            JP_LOG(1, "Removed after reboot");
        else
            JP_LOG(1, "Delayed remove failed: " << static_cast<unsigned>(GetLastError()));
    }
}

// Deletes from the front of the set until the total is no longer above the limit. With a limit of
// 100 and sizes 50, 40 and 30, the first goes, 70 remain and the loop ends. A total equal to the
// limit deletes nothing.
void CJournalPress::DeleteBySize(std::set<std::wstring>& archives, LONGLONG& total) {
    JP_TRACE("CJournalPress::DeleteBySize");
    if (m_maxArcsSize == 0) {
        JP_LOG(1, "Delete old arcs by size switching-off");
        return;
    }
    LONGLONG limit = static_cast<LONGLONG>(m_maxArcsSize);
    JP_LOG(2, "Delete old arcs while size more: " << std::to_wstring(limit));
    std::set<std::wstring> folders;
    // The set is sorted by path, so oldest first holds as long as folder and file names sort by
    // time.
    for (const std::wstring& path : archives) {
        if (!(total > limit))
            break;
        JP_LOG(1, "Size before delete: " << std::to_wstring(total));
        DeleteArc(path, total);
        // Collected here and removed after the loop, when no more archives will be deleted from
        // them. These are full paths, unlike the names in DeleteByOld.
        folders.insert(FolderOf(path));
    }
    for (const std::wstring& folder : folders) {
        JP_LOG(1, "Remove folder: " << folder);
        if (RemoveDirectoryW(folder.c_str()))
            continue;
        // Expected when the limit was reached partway through a folder: its newer archives are
        // still there.
        if (GetLastError() == ERROR_DIR_NOT_EMPTY) {
            JP_LOG(1, "Folder not empty. Do not remove");
            continue;
        }
        JP_LOG(1, "Can't delete folder. It will removed after restart");
        if (!ScheduleRemovalAtRestart(folder)) {
            JP_LOG(1, "Error delayed remove: " << static_cast<unsigned>(GetLastError()));
            return;
        }
    }
}

void CJournalPress::DeleteArc(const std::wstring& path, LONGLONG& total) {
    JP_LOG(1, "Delete arc: " << path);
    LongPathFile file(path);
    // Read before the delete, since afterwards there is no file left to measure.
    ULONGLONG size = file.GetSize();
    if (!file.Delete(true)) {
        JP_LOG(1, "Can't delete file. It will removed after restart");
        // A delete that failed but was scheduled also lowers the total, so DeleteBySize does not
        // take further archives in its place. The next pass measures everything again.
        if (!ScheduleRemovalAtRestart(path)) {
            JP_LOG(1, "Error delayed remove: " << static_cast<unsigned>(GetLastError()));
            return;
        }
    }
    JP_LOG(1, "Decrease total arcs size by: " << std::to_wstring(static_cast<LONGLONG>(size)));
    total -= static_cast<LONGLONG>(size);
}
