/*
 * Turns a folder of live logs into one archive. CollectLogs gathers the names and adds up the
 * sizes; CompressLogs then has RenameLogs move those logs beside the archive, recording each in
 * the deferred list, and packs and deletes the moved files. m_names carries the collected names to
 * the moving step and m_moved carries the successful ones to the packing step, so CollectLogs has
 * to run first: without it there is nothing to move. Errors that end a run leave as HRXEx.
 */
#include "logs/compressor/CLogs.h"

#include "Common/CFunctionTracer.h"
#include "Common/GetLogDataSize.h"
#include "Common/HRX.h"
#include "Common/TruncateLogToData.h"
#include "logs/compressor/CJournalPress.h"
#include "logs/compressor/CompressorHelpers.h"
#include "logs/compressor/CompressorLog.h"
#include "logs/compressor/LongPathFile.h"
#include "logs/compressor/ZLibEngineFilesList.h"
#include "logs/logserver/KRXELogServer.h"
#include "platform/base/LastError.h"
#include "platform/base/Time.h"
#include "platform/base/WinError.h"
#include "platform/com/Com.h"
#include "platform/file/File.h"
#include "platform/kernel/Thread.h"

namespace {

std::wstring WithSeparator(const std::wstring& path) {
    return helpers::AddTrailingBackslash(path);
}

// Freeze or Unfreeze one log of the server; the HRESULT of the first failing call.
HRESULT CallOnLog(IKRXELogManager* manager, const std::wstring& name, bool freeze) {
    BSTR text = SysAllocString(name.c_str());
    IKRXELog* log = nullptr;
    HRESULT hr = manager->CreateLog(text, &log);
    SysFreeString(text);
    if (SUCCEEDED(hr) && log) {
        hr = freeze ? log->Freeze() : log->Unfreeze();
        log->Release();
    } else if (SUCCEEDED(hr)) {
        // A success code without an object counts as a failure, so the caller never takes the log
        // for frozen when no call reached it.
        hr = E_POINTER;
    }
    return hr;
}

// How long a move waits for a handle that refuses delete sharing to go away.
constexpr DWORD kMoveWaitMilliseconds = 2000;
constexpr DWORD kMovePollMilliseconds = 20;

// Moves the log, waiting a bounded time for a writer that holds it without delete
// sharing. A log that cannot be moved is never copied instead: the copy would be
// archived while the lines stayed in the live log, to be archived again by the
// next run. It stays where it is, whole, for the next run.
bool MoveLog(const std::wstring& source, const std::wstring& destination, DWORD wait) {
    // The unsigned difference of two tick counts stays right when the counter wraps past zero
    // between them.
    DWORD started = GetTickCount();
    for (;;) {
        if (MoveFileW(source.c_str(), destination.c_str()))
            return true;
        // Only a sharing violation can pass with time; another error, such as a missing source,
        // ends the wait at once. With a wait of 0 the move is tried once.
        if (GetLastError() != ERROR_SHARING_VIOLATION || GetTickCount() - started >= wait)
            return false;
        Sleep(kMovePollMilliseconds);
    }
}

} // namespace

// The wait starts at 2000 ms and CompressLogs only ever raises it.
CLogs::CLogs(CJournalPress* packer) : m_find(nullptr), m_packer(packer), m_moveWait(kMoveWaitMilliseconds) {}

// m_find is still set here only when an exception left CollectLogs in the middle of its search.
CLogs::~CLogs() {
    if (m_find && m_find != INVALID_HANDLE_VALUE)
        FindClose(m_find);
}

// Cuts at the last dot only: "D:\Arcs\run.1.zip" gives "run.1". A path without a separator comes
// back whole, extension included.
std::wstring CLogs::BaseOf(const std::wstring& archivePath) {
    size_t slash = archivePath.find_last_of(L"\\/");
    if (slash == std::wstring::npos)
        return archivePath;
    std::wstring file = archivePath.substr(slash + 1);
    size_t dot = file.rfind(L'.');
    return dot == std::wstring::npos ? file : file.substr(0, dot);
}

// The result ends with a separator, so names can be appended directly. A path without a separator
// is itself taken as the folder.
std::wstring CLogs::ArchiveFolderOf(const std::wstring& archivePath) {
    size_t slash = archivePath.find_last_of(L"\\/");
    std::wstring folder = slash == std::wstring::npos ? archivePath : archivePath.substr(0, slash);
    return WithSeparator(folder);
}

ULONGLONG CLogs::CollectLogs(const std::wstring& logsFolder) {
    std::wstring folder = WithSeparator(logsFolder);
    m_names.clear();
    ULONGLONG total = 0;
    WIN32_FIND_DATAW data{};
    m_find = FindFirstFileW((folder + L"*.log").c_str(), &data);
    if (m_find == INVALID_HANDLE_VALUE) {
        m_find = nullptr;
        throw HRXEx(HRESULT_FROM_WIN32(GetLastError()));
    }
    do {
        std::wstring name = data.cFileName;
        // In a do-while loop continue jumps to the condition, so FindNextFileW still advances past
        // a skipped entry.
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || name == L"." || name == L"..")
            continue;
        std::wstring path = folder + name;
        ULONGLONG size = 0;
        if (!GetLogDataSize(path.c_str(), &size)) {
            JP_LOG(1, "GetFileSizeEx2 return FALSE. File: " << path << " error code:"
                                                            << static_cast<unsigned>(GetLastError()));
            // A log whose size cannot be read is left out of both the total and m_names, so this
            // run does not move it.
            continue;
        }
        m_names.push_back(name);
        total += size;
    } while (FindNextFileW(m_find, &data));
    BOOL closed = FindClose(m_find);
    // Reset before the throw below, or the destructor would close the same search handle a second
    // time.
    m_find = nullptr;
    if (!closed)
        throw HRXEx(HRESULT_FROM_WIN32(GetLastError()));
    return total;
}

void CLogs::CompressLogs(const std::wstring& logsFolder, const std::wstring& archivePath, DWORD timeout) {
    JP_TRACE("CLogs::CompressLogs");
    std::wstring base = BaseOf(archivePath);
    std::wstring archiveFolder = ArchiveFolderOf(archivePath);
    // A longer timeout also lengthens the wait for each move, a shorter one does not cut it: 500
    // leaves 2000 ms, 10000 gives 10000 ms.
    if (timeout > m_moveWait)
        m_moveWait = timeout;
    // Has to come before CreateArchive: it creates the archive's folder if needed and fills
    // m_moved, which the loop below packs.
    RenameLogs(logsFolder, base, archiveFolder, archivePath);

    ZLibEngineFilesList writer;
    HRESULT created = writer.CreateArchive(archivePath.c_str());
    if (FAILED(created))
        throw HRXEx(created);
    for (const std::wstring& name : m_moved) {
        // The stop is looked at between files only, so a file whose packing has begun is finished
        // and deleted first.
        if (m_packer && m_packer->IsStopRequested())
            break;
        // Must build the same name as the destination in RenameLogs: "app.log" for the archive
        // "D:\Arcs\run1.zip" is "D:\Arcs\app.logrun1".
        std::wstring moved = archiveFolder + name + base;
        LongPathFile file;
        // One attempt per started half second, and at least one: a timeout of 0 gives 1, 1200
        // gives 3.
        DWORD attempts = timeout / 500 + 1;
        bool opened = false;
        for (DWORD i = 0; i < attempts; ++i) {
            // Write access is needed to cut the file's unused tail; sharing delete lets the file
            // be deleted below while this handle is still open.
            if (file.Open(moved, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                          FILE_SHARE_DELETE)) {
                opened = true;
                break;
            }
            Sleep(500);
        }
        if (!opened) {
            JP_LOG(1, "Can't open file " << moved);
            // The file keeps its moved name and its deferred entry, so skipping it loses nothing.
            continue;
        }
        {
            // The cut works on a duplicate that the holder closes at the end of this block, before
            // the file is handed to the writer.
            HandleHolder cut(file.Duplicate());
            if (cut.Get() == INVALID_HANDLE_VALUE || !TruncateLogToData(cut.Get())) {
                // Saved first because logging may change the thread's last error.
                DWORD error = GetLastError();
                JP_LOG(1, "SetEndOfFile2 return FALSE. File: " << moved);
                throw HRXEx(HRESULT_FROM_WIN32(error));
            }
        }
        int32_t r = writer.AddFile(file.Duplicate(), name.c_str(), moved.c_str(), archivePath.c_str());
        if (r < 0)
            throw HRXEx(static_cast<HRESULT>(r));
        JP_LOG(1, "File " << moved << " added successful");
        // Reached only after AddFile reported success; a negative result throws above and leaves
        // the moved file on disk.
        file.Delete(true);
        file.Close();
    }
}

void CLogs::RenameLogs(const std::wstring& logsFolder, const std::wstring& base,
                       const std::wstring& archiveFolder, const std::wstring& archivePath) {
    JP_TRACE("CLogs::RenameLogs");
    m_moved.clear();
    std::wstring logs = WithSeparator(logsFolder);
    std::wstring target = WithSeparator(archiveFolder);
    JP_LOG(1, "Try to get Log Manager...");
    IKRXELogManager* manager = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_KRXELogManager, nullptr, CLSCTX_ALL, IID_IKRXELogManager,
                                  reinterpret_cast<void**>(&manager));
    // Without the log server the moves still go ahead, just without Freeze and Unfreeze around
    // them.
    if (FAILED(hr)) {
        JP_LOG(3, "Error in "
                      << "CLogs::RenameLogs"
                      << ": " << static_cast<int>(hr));
        manager = nullptr;
    }
    // The moved files go into the archive's folder, made here when the rotation's
    // own creation of it failed.
    CreateDirectoryW(ToLongPath(target.substr(0, target.size() - 1)).c_str(), nullptr);
    // AppendToDeffered can throw, and the manager must be released on that path too.
    try {
        for (const std::wstring& name : m_names) {
            std::wstring source = logs + name;
            std::wstring destination = target + name + base;
            JP_LOG(2, "Try move file " << source << " to " << destination);
            if (manager) {
                JP_LOG(2, "Freeze " << source);
                // A failed freeze is only logged. The move is tried regardless, and MoveLog's
                // bounded wait deals with a writer that still holds the file.
                HRESULT frozen = CallOnLog(manager, name, true);
                if (FAILED(frozen))
                    JP_LOG(3, "Error in "
                                  << "CLogs::RenameLogs"
                                  << ": " << static_cast<int>(frozen));
            }
            // The result is kept until after Unfreeze, which runs whether or not the move worked.
            // Recording comes later still, so an exception from it cannot leave the log frozen.
            bool moved = MoveLog(source, destination, m_moveWait);
            if (manager) {
                HRESULT thawed = CallOnLog(manager, name, false);
                if (SUCCEEDED(thawed)) {
                    JP_LOG(2, "Unfreeze " << source);
                } else {
                    JP_LOG(1, "Unfreeze " << source);
                    JP_LOG(3, "Error in "
                                  << "CLogs::RenameLogs"
                                  << ": " << static_cast<int>(thawed));
                }
            }
            if (moved) {
                // Recorded right after its own move, so a failure at a later log leaves the
                // earlier ones already in the deferred list.
                m_moved.push_back(name);
                AppendToDeffered(name, destination, archivePath);
            }
        }
    } catch (...) {
        if (manager)
            manager->Release();
        throw;
    }
    if (manager)
        manager->Release();
}

// Reads the three lists, adds one entry to each and writes all of them back. The same index in
// each list describes one file, so they must grow together.
void CLogs::AppendToDeffered(const std::wstring& name, const std::wstring& movedPath,
                             const std::wstring& archivePath) {
    JP_TRACE("CLogs::AppendToDeffered");
    VARIANT lists[3];
    for (VARIANT& v : lists)
        VariantInit(&v);
    // Declared after lists and so destroyed before it; this clears the variants also when one of
    // the helpers throws.
    struct Clear {
        VARIANT* v;
        ~Clear() {
            for (int i = 0; i < 3; ++i)
                VariantClear(&v[i]);
        }
    } clear{lists};
    helpers::GetDeffered(&lists[0], &lists[1], &lists[2]);
    std::vector<std::wstring> paths = helpers::ListStrings(&lists[0]);
    std::vector<std::wstring> archives = helpers::ListStrings(&lists[1]);
    std::vector<std::wstring> names = helpers::ListStrings(&lists[2]);
    // The path list sets the length for all three. With 3 paths, 2 archives and 4 names, each
    // becomes 4 long: the missing archive is blank and the surplus name is overwritten by the new
    // entry at index 3.
    size_t n = paths.size();
    paths.resize(n + 1);
    archives.resize(n + 1);
    names.resize(n + 1);
    paths[n] = movedPath;
    archives[n] = archivePath;
    names[n] = name;
    helpers::MakeList(paths, &lists[0]);
    helpers::MakeList(archives, &lists[1]);
    helpers::MakeList(names, &lists[2]);
    helpers::ApplyDeffered(&lists[0], &lists[1], &lists[2]);
    JP_LOG(2, "Add to deffered file " << movedPath << " successful.");
}
