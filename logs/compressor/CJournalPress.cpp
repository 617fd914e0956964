/*
 * Runs the two periodic checks of the log compressor and does the packing. FinalConstruct reads
 * the settings, resolves both folders and only then starts the workers, because their callbacks
 * read those fields. Each callback holds m_lock, so packing and pruning do not overlap, and turns
 * exceptions into an HRESULT. A packing pass first adds the deferred files to their archives, then
 * measures the logs and starts a new archive if size or time calls for it. The stop event must be
 * set before the workers are waited for, and both must end before the event and the lock are
 * destroyed.
 */
#include "logs/compressor/CJournalPress.h"

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/HRX.h"
#include "Common/LogSettings.h"
#include "Common/TruncateLogToData.h"
#include "logs/compressor/CLogs.h"
#include "logs/compressor/CompressorHelpers.h"
#include "logs/compressor/CompressorLog.h"
#include "logs/compressor/LongPathFile.h"
#include "logs/compressor/ZLibEngineFilesList.h"
#include "platform/base/LastError.h"
#include "platform/file/File.h"
#include "platform/kernel/Sync.h"
#include "platform/resources/Module.h"
#include "platform/resources/Strings.h"

#include <vector>

namespace {

// Leaves the section on an exception too, so a check that throws does not block the other worker.
struct ObjectLock {
    explicit ObjectLock(CRITICAL_SECTION* section) : m_section(section) { EnterCriticalSection(section); }
    ~ObjectLock() { LeaveCriticalSection(m_section); }
    CRITICAL_SECTION* m_section;
};

std::wstring Int64Text(LONGLONG value) {
    return std::to_wstring(value);
}

// Expects exactly three variants that have been through VariantInit, since VariantClear reads
// their type.
void ClearLists(VARIANT* lists) {
    for (int i = 0; i < 3; ++i)
        VariantClear(&lists[i]);
}

} // namespace

// The event is manual-reset, so once set it stays set and both workers see it, however often they
// poll.
CJournalPress::CJournalPress()
    : m_maxArcsSize(0), m_maxLogSize(0), m_configTimeOut(0), m_packInterval(0), m_deleteOldArcsInterval(0),
      m_stopEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    InitializeCriticalSection(&m_lock);
}

// The workers use the event and the lock, so they are stopped before either is released.
CJournalPress::~CJournalPress() {
    StopWorkers();
    if (m_stopEvent)
        CloseHandle(m_stopEvent);
    DeleteCriticalSection(&m_lock);
}

// Signalling comes first: a loop in progress then leaves at its next poll, and the waits below are
// short. Calling it again is expected, as both FinalRelease and the destructor do.
void CJournalPress::StopWorkers() {
    if (m_stopEvent)
        SetEvent(m_stopEvent);
    m_checkWorker.Stop();
    m_oldArcsWorker.Stop();
}

void CJournalPress::FinalRelease() {
    StopWorkers();
}

HRESULT CJournalPress::FinalConstruct() {
    try {
        // A log that cannot be opened is no reason to fail construction, so the error ends here.
        stdex::singleton<CFileLogger>::Instance().Init(L"JournalPress.log");
    } catch (const HRXEx&) {
    }
    JP_LOG(1, "*************************** Log started ***************************");
    JP_TRACE("CJournalPress::FinalConstruct");
    try {
        LogSettings& settings = stdex::singleton<LogSettings>::Instance();
        m_configTimeOut = settings.ConfigTimeOut();
        m_maxLogSize = settings.MaxLogSize();
        // Widened before the multiplication: a setting of 5000000 gives 5120000000, which does not
        // fit in 32 bits.
        m_maxArcsSize = static_cast<ULONGLONG>(settings.MaxArcsSize()) * 1024;
        m_packInterval = settings.PackInterval();
        m_deleteOldArcsInterval = static_cast<LONG>(settings.DeleteOldArcsInterval());
        m_logsFolder = helpers::AddTrailingBackslash(helpers::GetDefaultLogsFolder());
        // The array and by-reference flags are stripped, so a plain string and an array of strings
        // both pass as VT_BSTR.
        VARTYPE listType = helpers::PackPathType() & ~(VT_ARRAY | VT_BYREF);
        if (listType != VT_EMPTY && listType != VT_BSTR) {
            JP_LOG(1, "Wrong attribute type");
            return E_INVALIDARG;
        }
        m_arcsFolder = helpers::GetArcsFolder();
        // The result is not checked here, because Packing tries again on each pass and gives up
        // only that pass.
        CreateFolder(m_arcsFolder);
        m_oldArcsWorker.period = settings.CheckOldArcsInterval();
        m_oldArcsWorker.Start([] { return true; }, [this] { return OnCheckOldArcs(); });
        JP_LOG(1, "Check interval: " << static_cast<unsigned>(settings.CheckInterval()));
        m_checkWorker.period = settings.CheckInterval();
        m_checkWorker.Start([] { return true; }, [this] { return OnCheck(); });
    } catch (const HRXEx& error) {
        JP_LOG(3, "Error in "
                      << "CJournalPress::FinalConstruct"
                      << ": " << static_cast<int>(error.GetHr()));
        // The first worker may already be running when the second fails to start, and it must not
        // outlive a failed construction.
        StopWorkers();
        return error.GetHr();
    }
    return S_OK;
}

HRESULT CJournalPress::InterfaceSupportsErrorInfo(REFIID riid) {
    // S_FALSE is the regular COM answer for an interface without rich error information.
    return IsEqualGUID(riid, IID_IDispatch) ? S_OK : S_FALSE;
}

// A count of 0 tells automation clients that there is no type information; together with the
// refusals below, IDispatch offers nothing to call.
HRESULT CJournalPress::GetTypeInfoCount(UINT* count) {
    if (!count)
        return E_POINTER;
    *count = 0;
    return S_OK;
}

HRESULT CJournalPress::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
    if (info)
        *info = nullptr;
    return DISP_E_BADINDEX;
}

HRESULT CJournalPress::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) {
    return DISP_E_UNKNOWNNAME;
}

HRESULT CJournalPress::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) {
    return DISP_E_MEMBERNOTFOUND;
}

// A zero timeout makes this a poll that does not block. Without an event it reports false.
bool CJournalPress::IsStopRequested() const {
    return m_stopEvent && WaitForSingleObject(m_stopEvent, 0) == WAIT_OBJECT_0;
}

// Creates the part of the path before its last separator, so a folder needs a trailing one: "a\b\"
// creates a\b, but "a\b" only a. Failure is logged and returned as false, not thrown.
bool CJournalPress::CreateFolder(const std::wstring& path) {
    JP_TRACE("CJournalPress::CreateFolder");
    size_t cut = path.find_last_of(L"\\/");
    std::wstring folder = cut == std::wstring::npos ? path : path.substr(0, cut);
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(folder.c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        FindClose(find);
        return true;
    }
    try {
        if (!helpers::MakeFolders(folder)) {
            // Read before logging, which could overwrite the last error.
            DWORD error = GetLastError();
            JP_LOG(1, "Create folder failed");
            throw HRXEx(HRESULT_FROM_WIN32(error));
        }
    } catch (const HRXEx& e) {
        JP_LOG(1, "Create folder failed: " << static_cast<int>(e.GetHr()));
        return false;
    }
    return true;
}

HRESULT CJournalPress::OnCheck() {
    JP_TRACE("CJournalPress::OnCheck");
    try {
        ObjectLock lock(&m_lock);
        Packing();
    } catch (const HRXEx& e) {
        JP_LOG(3, "Error in "
                      << "CJournalPress::OnCheck"
                      << ": " << static_cast<int>(e.GetHr()));
        return e.GetHr();
    } catch (...) {
        // Out of memory while copying the lists: the check ends, the worker lives on.
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CJournalPress::OnCheckOldArcs() {
    JP_TRACE("CJournalPress::OnCheckOldArcs");
    try {
        ObjectLock lock(&m_lock);
        DeleteOldArcs();
    } catch (const HRXEx& e) {
        JP_LOG(3, "Error in "
                      << "CJournalPress::OnCheckOldArcs"
                      << ": " << static_cast<int>(e.GetHr()));
        return e.GetHr();
    } catch (...) {
        return E_FAIL;
    }
    return S_OK;
}

// Deferred files go first, while their logs are still listed from an earlier rotation; without the
// archive folder neither step runs.
void CJournalPress::Packing() {
    JP_TRACE("CJournalPress::Packing");
    if (!CreateFolder(m_arcsFolder)) {
        JP_LOG(1, "Can't create folder: " << m_arcsFolder);
        JP_LOG(1, "Do not pack");
        return;
    }
    PackDefferedLogsFiles();
    CompressIfDue();
}

void CJournalPress::CompressIfDue() {
    CLogs logs(this);
    ULONGLONG total = logs.CollectLogs(m_logsFolder);
    JP_LOG(2, "Logs size: " << Int64Text(static_cast<LONGLONG>(total)));
    if (total == 0)
        return;
    // The size is tested first, so IsTimeToPack, which moves the stored pack time forward, is not
    // called when the size alone is reason enough.
    if (total < static_cast<ULONGLONG>(m_maxLogSize) && !IsTimeToPack())
        return;
    std::wstring dateFolder = helpers::AddTrailingBackslash(m_arcsFolder) + helpers::GetDateStamp();
    // The trailing separator makes CreateFolder create the date folder itself and not just its
    // parent.
    dateFolder = helpers::AddTrailingBackslash(dateFolder);
    CreateFolder(dateFolder);
    wchar_t extension[4000] = {};
    // The string is loaded from the module that contains this code, not from the host process. If
    // that fails, the name ends with the time stamp.
    HMODULE self = platform::ModuleOfAddress(reinterpret_cast<const void*>(&helpers::GetDateStamp));
    if (LoadStringW(self, 101, extension, 4000) <= 0)
        extension[0] = 0;
    std::wstring archive = dateFolder + helpers::GetDateTimeStamp() + extension;
    logs.CompressLogs(m_logsFolder, archive, m_configTimeOut);
}

// Has a side effect: once the stored time has passed, the next one is saved whatever the answer.
// With due 45000.25, now 45000.5 and an interval of 7, it stores 45007.5 and returns true.
bool CJournalPress::IsTimeToPack() {
    double due = helpers::GetLastPackTime();
    double now = helpers::GetNowAsDate();
    JP_LOG(2, "Pack at: " << helpers::FormatPackTime(due));
    if (!(due < now)) {
        JP_LOG(2, "Is not time to compress");
        return false;
    }
    helpers::SetLastPackTime(now + m_packInterval);
    // A stored time whose whole part is 0 means none was saved yet: the interval starts now, and
    // nothing is packed until it is over.
    if (static_cast<long long>(due) == 0) {
        JP_LOG(1, "First run. Do not compress");
        return false;
    }
    JP_LOG(2, "Time to compress");
    return true;
}

// Works on three parallel lists, where index i gives a log's path, its archive and its name inside
// it. Of three entries, one packed, one that cannot be opened and one whose file is gone, only the
// second is written back.
void CJournalPress::PackDefferedLogsFiles() {
    JP_TRACE("CJournalPress::PackDefferedLogsFiles");
    VARIANT lists[3];
    for (VARIANT& v : lists)
        VariantInit(&v);
    struct Clear {
        VARIANT* v;
        ~Clear() { ClearLists(v); }
    } clear{lists};
    helpers::GetDeffered(&lists[0], &lists[1], &lists[2]);
    std::vector<std::wstring> paths = helpers::ListStrings(&lists[0]);
    std::vector<std::wstring> archives = helpers::ListStrings(&lists[1]);
    std::vector<std::wstring> names = helpers::ListStrings(&lists[2]);
    int count = static_cast<int>(paths.size());
    JP_LOG(2, "Array of deffered files size: " << count);
    // Lists of unequal length cannot be matched by index, so they are left untouched.
    if (count == 0 || archives.size() != paths.size() || names.size() != paths.size())
        return;
    ZLibEngineFilesList writer;
    int left = count;
    for (int i = 0; i < count && !IsStopRequested(); ++i) {
        std::wstring archive = archives[static_cast<size_t>(i)];
        std::wstring path = paths[static_cast<size_t>(i)];
        // Several entries may name the same archive, so it is created only if it does not exist
        // yet.
        if (LongPathFile(archive).GetAttributes() == INVALID_FILE_ATTRIBUTES) {
            writer.CreateArchive(archive.c_str());
            JP_LOG(1, "Create archive " << archive);
        }
        LongPathFile file(path);
        if (file.GetAttributes() != INVALID_FILE_ATTRIBUTES) {
            // A file that cannot be opened keeps its entry and is tried again on the next pass.
            if (!file.Open(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           FILE_SHARE_DELETE))
                continue;
            {
                // The inner block ends the duplicate's life before the file is handed to the
                // writer.
                HandleHolder cut(file.Duplicate());
                if (cut.Get() == INVALID_HANDLE_VALUE || !TruncateLogToData(cut.Get())) {
                    DWORD error = GetLastError();
                    JP_LOG(1, "SetEndOfFile2 return FALSE. File: " << path);
                    throw HRXEx(HRESULT_FROM_WIN32(error));
                }
            }
            int32_t r = writer.AddFile(file.Duplicate(), names[static_cast<size_t>(i)].c_str(), path.c_str(),
                                       archive.c_str());
            if (r < 0)
                throw HRXEx(static_cast<HRESULT>(r));
            JP_LOG(1, "File " << path << " added successful");
            // Deleted only after the writer has reported success, so a failed add does not lose
            // the log.
            file.Delete(true);
            file.Close();
        }
        // An emptied archive name marks the entry as done for the loop below. This is also reached
        // when the log no longer exists, so such entries do not stay in the list for ever.
        paths[static_cast<size_t>(i)].clear();
        archives[static_cast<size_t>(i)].clear();
        names[static_cast<size_t>(i)].clear();
        --left;
    }
    if (left == count) {
        JP_LOG(2, "Deffered files count not changed");
        return;
    }
    VARIANT kept[3];
    for (VARIANT& v : kept)
        VariantInit(&v);
    struct ClearKept {
        VARIANT* v;
        ~ClearKept() { ClearLists(v); }
    } clearKept{kept};
    if (left > 0) {
        std::vector<std::wstring> keptPaths, keptArchives, keptNames;
        for (size_t i = 0; i < paths.size(); ++i) {
            if (archives[i].empty())
                continue;
            keptPaths.push_back(paths[i]);
            keptArchives.push_back(archives[i]);
            keptNames.push_back(names[i]);
        }
        helpers::MakeList(keptPaths, &kept[0]);
        helpers::MakeList(keptArchives, &kept[1]);
        helpers::MakeList(keptNames, &kept[2]);
    }
    // With nothing left the three variants are still empty, and that is what gets stored. Entries
    // not reached because of a stop request are among those kept.
    helpers::ApplyDeffered(&kept[0], &kept[1], &kept[2]);
    JP_LOG(1, "Deffered files left " << left);
}
