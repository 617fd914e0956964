/*
 * Keeps a map of product facts current by polling the scan engine, and reports when the engine's
 * base time changes. Start opens the settings, runs one check on the caller's thread and then
 * starts a thread that repeats the check until Stop sets the event. A check runs from
 * WriteLogIfNeeded into GetInfoAndCheckUpdate, which refreshes the map; on a change the two dump
 * methods read the texts back from it. The map's lock is taken inside Text, Put and
 * GetProductInfo. Settings failures during a check are thrown as HRXEx and logged by the nearest
 * handler.
 */
#include "mailhost/productinfo/UpdaterWatcherImpl.h"

#include "mailhost/productinfo/EngineInfo.h"

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/CModuleVersionInfo.h"
#include "Common/CSystemInfo.h"
#include "Common/HRX.h"
#include "Common/Helpers/ComponentIds.h"
#include "Common/ProductModules.h"

#include "platform/automation/OleAuto.h"
#include "platform/base/Guid.h"
#include "platform/com/Com.h"
#include "platform/kernel/Sync.h"
#include "platform/kernel/Thread.h"
#include "settings/ConfStore/ConfStore.h"

#include "sharedtypes/SharedTypes.h"

#include <cwchar>
#include <ctime>

namespace {

const wchar_t kLogFile[] = L"UpdaterWatcher.log";
const wchar_t kSeparator[] = L"-----------------------------------------";

void Log3(const char* file, int line, const std::wstring& message) {
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    if (logger.IsEnabled(3))
        logger.Write(file, line, message, kLogFile);
}

// These are macros so that __FILE__ and __LINE__ name the place of use. UW_TRACE declares a local
// named tracer_, so a scope can hold one at most.
#define UW_LOG(message) Log3(__FILE__, __LINE__, message)
#define UW_TRACE(name) CFunctionTracer tracer_(name, __FILE__, __LINE__, kLogFile)

// The code is logged as a signed decimal: E_POINTER, 0x80004003, appears as -2147467261.
void LogError(const char* file, int line, const char* operation, HRESULT hr) {
    Log3(file, line, MakeLogMessage() << "Error in " << operation << ": " << static_cast<int>(hr));
}

std::wstring Version(const ProductInfo::EngineVersion& v) {
    // Four int values of at most 11 characters and three dots make 47 characters, so 64 leaves
    // room for the terminator.
    wchar_t text[64];
    std::swprintf(text, 64, L"%d.%d.%d.%d", v.parts[0], v.parts[1], v.parts[2], v.parts[3]);
    return text;
}

// Converts a settings value to text through a temporary, leaving the source untouched. A value
// that cannot become a string is raised as HRXEx, while a null BSTR counts as empty text.
std::wstring ValueText(const VARIANT& value) {
    CComVariant copy;
    HRXEx hr = VariantChangeType(&copy, &value, 0, VT_BSTR);
    if (copy.vt != VT_BSTR)
        hr = DISP_E_TYPEMISMATCH;
    return copy.bstrVal ? std::wstring(copy.bstrVal) : std::wstring();
}

// The values directly under baseKey of a profile key, by name.
void EnumValues(IConfStore* settings, const std::wstring& profile, const std::wstring& baseKey,
                PropertyMap& map) {
    HRXEx hr;
    if (!settings)
        hr = E_POINTER;
    SAFEARRAY* values = nullptr;
    hr = settings->EnumValues(CComBSTR(profile.c_str()), CComBSTR(baseKey.c_str()), &values);
    CComVariant holder;
    // Setting the type and pointer by hand gives the array to holder, whose destructor destroys it
    // even when the conversion into the map throws.
    holder.vt = VT_ARRAY | VT_VARIANT;
    holder.parray = values;
    if (values)
        ServiceUtils::SafeArray2Map(holder, map);
}

std::wstring DefaultVersionReader(const std::wstring& folder, const std::wstring& fileName) {
    CModuleVersionInfo info;
    info.LoadFromFile(folder, fileName);
    return info.GetField(5);
}

} // namespace

CUpdaterWatcherImpl::CUpdaterWatcherImpl()
    : m_stopEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)), m_versionReader(DefaultVersionReader) {}

// The order matters: the thread uses the settings and waits on the event, so it is signaled and
// joined before either is let go. After a Stop m_thread is null and the wait is skipped.
CUpdaterWatcherImpl::~CUpdaterWatcherImpl() {
    if (m_stopEvent)
        SetEvent(m_stopEvent);
    if (m_thread) {
        WaitForSingleObject(m_thread, INFINITE);
        CloseHandle(m_thread);
    }
    m_settings.Release();
    if (m_stopEvent)
        CloseHandle(m_stopEvent);
}

void CUpdaterWatcherImpl::SetVersionReader(VersionReader reader) {
    // An empty reader restores the default, because calling an empty std::function would throw in
    // the middle of a check.
    m_versionReader = reader ? std::move(reader) : VersionReader(DefaultVersionReader);
}

bool CUpdaterWatcherImpl::Started() const {
    return m_thread != nullptr;
}

// The roots and the settings interface must be in place before the first check, which reads the
// build and the install folders through them. That check finishes before the thread exists, so the
// two never run it at the same time here.
void CUpdaterWatcherImpl::Start(const std::wstring& productRoot, const std::wstring& productLineRoot) {
    UW_LOG(L"*************************** Log started ***************************");
    UW_TRACE("CUpdaterWatcherImpl::Start");
    m_productRoot = productRoot;
    m_productLineRoot = productLineRoot;
    ServiceUtils::GetInterface<IConfStore>(CID_SETTINGS, m_settings);
    WriteLogIfNeeded();
    // A Stop without a running thread left the event set; the new thread must wait.
    ResetEvent(m_stopEvent);
    // The thread gets a bare pointer to this object, so the object must outlive it; Stop and the
    // destructor both wait for the thread to end.
    uintptr_t thread = _beginthreadex(nullptr, 0, &CUpdaterWatcherImpl::UpdaterWatchThread, this, 0, nullptr);
    HRXEx hr = reinterpret_cast<HANDLE>(thread);
    m_thread = reinterpret_cast<HANDLE>(thread);
}

// Waits for a running check to finish, so it can block for as long as the check takes. The base
// stamp and the first-pass flag survive, so a later Start with unchanged bases writes no new
// block.
void CUpdaterWatcherImpl::Stop() {
    UW_TRACE("CUpdaterWatcherImpl::Stop");
    SetEvent(m_stopEvent);
    if (m_thread) {
        WaitForSingleObject(m_thread, INFINITE);
        CloseHandle(m_thread);
        // Clearing the handle makes Started return false and keeps the destructor from waiting on
        // a closed handle.
        m_thread = nullptr;
    }
    m_settings.Release();
}

unsigned __stdcall CUpdaterWatcherImpl::UpdaterWatchThread(void* self) {
    auto* watcher = static_cast<CUpdaterWatcherImpl*>(self);
    UW_LOG(L"Updater supervisor: Started supervision over updater.");
    // The wait is both the timer and the stop signal: a timeout, after 300000 ms or five minutes
    // by default, runs a check, and any other result ends the loop. The period is read again on
    // each pass.
    while (WaitForSingleObject(watcher->m_stopEvent, watcher->m_period) == WAIT_TIMEOUT)
        watcher->WriteLogIfNeeded();
    return 0;
}

// Runs one check and reports a change. Exceptions from the check and the dumps end here, because
// on the watcher thread there is no handler above this one.
void CUpdaterWatcherImpl::WriteLogIfNeeded() {
    UW_TRACE("CUpdaterWatcherImpl::WriteLogIfNeeded");
    try {
        if (!GetInfoAndCheckUpdate())
            return;
        // The first answered check also counts as a change, since it fills the map, but it is not
        // an update of the bases. The flag is cleared only after such a check, so an engine that
        // is silent at startup does not cause a false update message.
        if (!m_firstPass)
            UW_LOG(L"Updater supervisor: Antivirus bases were updated!");
        m_firstPass = false;
        DumpAllInfoToLog();
        DumpInfoToEventLog();
    } catch (const HRXEx& e) {
        LogError(__FILE__, __LINE__, "CUpdaterWatcherImpl::WriteLogIfNeeded", e.GetHr());
    } catch (...) {
        UW_LOG(L"Fatal error!");
    }
}

bool CUpdaterWatcherImpl::GetInfoAndCheckUpdate() {
    UW_TRACE("CUpdaterWatcherImpl::GetInfoAndCheckUpdate");
    // The current texts are loaded first and handed over as in/out arguments.
    std::wstring basesInfo = Text(L"Bases info"), basesUpdated = Text(L"Bases updated");
    std::wstring virusRecords = Text(L"Virus records"), spamSift = Text(L"SpamSift");
    std::wstring scanEngine = Text(L"ScanEngine"), scanClient = Text(L"ScanClient");
    uint64_t stamp = 0;
    bool answered = false;
    GetEngineInfo(scanClient, scanEngine, spamSift, virusRecords, basesUpdated, basesInfo, stamp, true,
                  answered);
    // A check whose engine did not answer counts as unchanged: the bases were not seen.
    if (!answered)
        return false;
    Put(L"ScanClient", scanClient);
    Put(L"ScanEngine", scanEngine);
    Put(L"SpamSift", spamSift);
    Put(L"Virus records", virusRecords);
    Put(L"Bases updated", basesUpdated);
    Put(L"Bases info", basesInfo);
    // The engine names above are stored even when the time is unchanged; the costlier system,
    // build and file lookups below run only after a change. m_baseStamp starts at 0 and an
    // answered stamp is nonzero, so the first answer always passes this test.
    if (stamp == m_baseStamp)
        return false;
    m_baseStamp = stamp;
    Put(L"OS", GetOSVersion());
    // The build must be stored before the components are collected, because GetComponentVersion
    // compares each file with the text under "Build".
    GetProductBuild();
    CollectComponentsVersions();
    return true;
}

// Creates the alerter anew for each event: its class id is read from the settings, the object is
// created in process, and it is initialized before Alert is called. An HRXEx on the way is logged
// and not passed on, so a missing alerter does not stop the check.
void CUpdaterWatcherImpl::WriteToEventLog(_elType type, const std::wstring& text, DWORD eventId) {
    UW_TRACE("CUpdaterWatcherImpl::WriteToEventLog");
    // Declared outside the try block so that the array is destroyed after success and after a
    // caught failure alike.
    SAFEARRAY* strings = nullptr;
    try {
        HRXEx hr;
        if (!m_settings)
            hr = E_POINTER;
        std::wstring name = std::wstring(L"Components\\") + CID_EVENT_LOG_ALERTER + L"\\CLSID";
        CComVariant value;
        hr = m_settings->GetSetting(CComBSTR(L""), CComBSTR(name.c_str()), &value);
        std::wstring clsidText = ValueText(value);
        CLSID clsid{};
        hr = CLSIDFromString(clsidText.c_str(), &clsid);
        CComPtr<IUnknown> instance;
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                              reinterpret_cast<void**>(&instance.p));
        CComPtr<IKRXEInitialize> initialize;
        hr = instance->QueryInterface(IID_IKRXEInitialize, reinterpret_cast<void**>(&initialize.p));
        CComPtr<IKRXELAlerter> alerter;
        hr = instance->QueryInterface(IID_IKRXELAlerter, reinterpret_cast<void**>(&alerter.p));
        strings = SafeArrayCreateVector(VT_BSTR, 0, 1);
        if (!strings)
            hr = E_OUTOFMEMORY;
        LONG index = 0;
        CComBSTR element(text.c_str());
        // SafeArrayPutElement stores its own copy of the string, so element still frees the
        // original.
        hr = SafeArrayPutElement(strings, &index, element.m_str);
        hr = initialize->Initialize(nullptr);
        hr = alerter->Alert(type, 0, static_cast<LONG>(eventId), strings);
    } catch (const HRXEx& e) {
        LogError(__FILE__, __LINE__, "CUpdaterWatcherImpl::WriteToEventLog", e.GetHr());
    }
    if (strings)
        SafeArrayDestroy(strings);
}

// Sends the event only when both "Enabled" and "EventID" exist and "Enabled" converts to a nonzero
// number. An "Enabled" value that does not convert counts as off, whereas an "EventID" that does
// not convert is logged as an error.
void CUpdaterWatcherImpl::DumpInfoToEventLog() {
    UW_TRACE("CUpdaterWatcherImpl::DumpInfoToEventLog");
    try {
        PropertyMap values;
        EnumValues(m_settings, m_productRoot, L"Settings\\VersionControl", values);
        auto enabled = values.find(L"Enabled");
        auto eventId = values.find(L"EventID");
        if (enabled == values.end() || eventId == values.end())
            return;
        CComVariant on, id;
        if (FAILED(VariantChangeType(&on, &enabled->second, 0, VT_I4)) || on.lVal == 0)
            return;
        HRXEx hr = VariantChangeType(&id, &eventId->second, 0, VT_I4);
        std::wstring text = L"Product Build: " + Text(L"Build") + L"\r\n\r\nScanEngine: " +
                            Text(L"ScanEngine") + L"\r\nScanClient: " + Text(L"ScanClient") +
                            L"\r\nSpamSift: " + Text(L"SpamSift") + L"\r\nUpdater: " + Text(L"Updater") +
                            L"\r\n\r\nVirus Records: " + Text(L"Virus records") + L"\r\nLast Update: " +
                            Text(L"Bases updated");
        WriteToEventLog(elInformation, text, static_cast<DWORD>(id.lVal));
    } catch (const HRXEx& e) {
        LogError(__FILE__, __LINE__, "CUpdaterWatcherImpl::DumpInfoToEventLog", e.GetHr());
    }
}

void CUpdaterWatcherImpl::DumpAllInfoToLog() {
    UW_TRACE("CUpdaterWatcherImpl::DumpAllInfoToLog");
    static const wchar_t* const kHead[] = {
        kSeparator,       L"Build",      L"OS",       kSeparator, L"ScanClient",
        L"ScanEngine",    L"Updater",    L"SpamSift", kSeparator, L"Virus records",
        L"Bases updated", L"Bases info", kSeparator};
    auto line = [this](const wchar_t* name) {
        if (!stdex::singleton<CFileLogger>::Instance().IsEnabled(3))
            return;
        // This compares addresses, not characters: the separator entries hold the very pointer
        // kSeparator, so the array must go on using that constant and not an equal literal.
        if (name == kSeparator)
            UW_LOG(kSeparator);
        else
            UW_LOG(std::wstring(name) + L": " + Text(name));
    };
    for (const wchar_t* name : kHead)
        line(name);
    for (const std::wstring& name : ProductFileNames())
        line(name.c_str());
    line(kSeparator);
}

// Asks the engine once and formats its answer. A result of 0 means no answer, and then the texts
// and the stamp keep the values the caller passed in; any other result is the base time in C time
// form.
void CUpdaterWatcherImpl::GetEngineInfo(std::wstring& scanClient, std::wstring& scanEngine,
                                        std::wstring& spamSift, std::wstring& virusRecords,
                                        std::wstring& basesUpdated, std::wstring& basesInfo, uint64_t& stamp,
                                        bool withBasesInfo, bool& answered) {
    UW_TRACE("CUpdaterWatcherImpl::GetEngineInfo");
    ProductInfo::EngineAnswer answer;
    uint32_t result = ProductInfo::EngineInfoSource().GetBaseInfo(answer);
    answered = result != 0;
    if (!answered) {
        UW_LOG(MakeLogMessage() << "Error in "
                                << "CUpdaterWatcherImpl::GetEngineInfo"
                                << ": "
                                << "Updater watcher: Error while getting info from engine");
        return;
    }
    stamp = result;
    scanClient = Version(answer.scanner);
    scanEngine = Version(answer.engine);
    GetSpamSiftVersion(spamSift);
    uint32_t total = 0;
    for (const auto& base : answer.bases)
        total += base.records;
    virusRecords = std::to_wstring(total);
    basesUpdated = LocalTimeText(stamp, false);
    if (withBasesInfo) {
        // Each base adds its name and count, its time and a blank line. A base "A" with 120
        // records gives "A - 120 virus records", a line feed, the time with its own line feed, and
        // one more line feed.
        basesInfo.clear();
        for (const auto& base : answer.bases)
            basesInfo += base.name + L" - " + std::to_wstring(base.records) + L" virus records\n" +
                         LocalTimeText(base.time, true) + L"\n";
    }
}

void CUpdaterWatcherImpl::GetSpamSiftVersion(std::wstring& text) {
    UW_TRACE("CUpdaterWatcherImpl::GetSpamSiftVersion");
    std::wstring version = ProductInfo::EngineInfoSource().GetSpamSiftVersion();
    // The probe's buffer holds 260 characters with its terminator.
    if (version.size() > 259)
        version.resize(259);
    // Cuts at the first zero character; without one, find returns npos and substr keeps the whole
    // text.
    text = version.substr(0, version.find(L'\0'));
}

std::wstring CUpdaterWatcherImpl::GetOSVersion() {
    UW_TRACE("CUpdaterWatcherImpl::GetOSVersion");
    CSystemInfo& system = stdex::singleton<CSystemInfo>::Instance();
    return OSName(system.GetOSVersion()) + L" " + system.GetServicePack();
}

// Reads "InstallPath" under the given root. A failure gives an empty folder, which
// GetComponentVersion takes as a reason to skip the file.
std::wstring CUpdaterWatcherImpl::GetInstallDir(const std::wstring& root) {
    UW_TRACE("CUpdaterWatcherImpl::GetInstallDir");
    try {
        HRXEx hr;
        if (!m_settings)
            hr = E_POINTER;
        CComVariant value;
        hr = m_settings->GetSetting(CComBSTR(root.c_str()), CComBSTR(L"InstallPath"), &value);
        return ValueText(value);
    } catch (const HRXEx& e) {
        LogError(__FILE__, __LINE__, "CUpdaterWatcherImpl::GetInstallDir", e.GetHr());
        return std::wstring();
    }
}

// Works like GetInstallDir but reads "UpdaterPath", the updater's folder on 64-bit systems, where
// it is kept apart from the product folder.
std::wstring CUpdaterWatcherImpl::GetUpdaterInstallDir_x64(const std::wstring& root) {
    UW_TRACE("CUpdaterWatcherImpl::GetUpdaterInstallDir_x64");
    try {
        HRXEx hr;
        if (!m_settings)
            hr = E_POINTER;
        CComVariant value;
        hr = m_settings->GetSetting(CComBSTR(root.c_str()), CComBSTR(L"UpdaterPath"), &value);
        return ValueText(value);
    } catch (const HRXEx& e) {
        LogError(__FILE__, __LINE__, "CUpdaterWatcherImpl::GetUpdaterInstallDir_x64", e.GetHr());
        return std::wstring();
    }
}

// Joins up to three settings with dots: 5, 5 and 1200 become "5.5.1200". A missing part is left
// out together with its dot, so without "SubVersion" the result is "5.1200". After a failure the
// text built so far is still stored.
void CUpdaterWatcherImpl::GetProductBuild() {
    UW_TRACE("CUpdaterWatcherImpl::GetProductBuild");
    std::wstring build;
    try {
        PropertyMap values;
        EnumValues(m_settings, m_productRoot, L"", values);
        static const wchar_t* const kParts[] = {L"Version", L"SubVersion", L"Build"};
        for (int i = 0; i < 3; ++i) {
            auto it = values.find(kParts[i]);
            if (it == values.end())
                continue;
            build += ValueText(it->second);
            if (i < 2)
                build += L".";
        }
    } catch (const HRXEx& e) {
        LogError(__FILE__, __LINE__, "CUpdaterWatcherImpl::GetProductBuild", e.GetHr());
    }
    Put(L"Build", build);
}

bool CUpdaterWatcherImpl::Is64Bit() {
    return stdex::singleton<CSystemInfo>::Instance().Is64Bit();
}

void CUpdaterWatcherImpl::CollectComponentsVersions() {
    UW_TRACE("CUpdaterWatcherImpl::CollectComponentsVersions");
    std::wstring productFolder = GetInstallDir(m_productRoot);
    std::wstring lineFolder = GetInstallDir(m_productLineRoot);
    std::wstring updaterFolder = Is64Bit() ? GetUpdaterInstallDir_x64(m_productRoot) : productFolder;
    Put(L"Updater", m_versionReader(updaterFolder, L"KyrixUpW.exe"));
    const auto& names = ProductFileNames();
    // The split depends on the order of ProductFileNames: indexes 0 to 4, FooterSink to
    // ConsolePanel, are read from the product folder and the rest from the product line's folder.
    for (size_t i = 0; i < names.size(); ++i)
        GetComponentVersion(i < 5 ? productFolder : lineFolder, names[i]);
}

// Stores one file's version and warns when it does not fit the product build. Without a build, a
// folder or a known file name it returns early and leaves any earlier text in place. An empty
// version is stored too, but not tested.
void CUpdaterWatcherImpl::GetComponentVersion(const std::wstring& folder, const std::wstring& name) {
    UW_TRACE("CUpdaterWatcherImpl::GetComponentVersion");
    std::wstring build = Text(L"Build");
    if (build.empty() || folder.empty())
        return;
    std::optional<std::wstring> file = ProductModules::FileNameOf(name);
    if (!file)
        return;
    std::wstring version = m_versionReader(folder, *file);
    Put(name, version);
    if (version.empty() || IsRelevant(version, build))
        return;
    std::wstring text = *file + L" version: " + version + L" is nonrelevant for this product build: " + build;
    UW_LOG(text);
    WriteToEventLog(elWarning, text, 0);
}

bool CUpdaterWatcherImpl::IsRelevant(const std::wstring& versionText, const std::wstring& build) {
    // The build number sits between "build " and the closing parenthesis; a text
    // without both cannot be tested and counts as relevant.
    size_t at = versionText.find(L"build");
    size_t close = versionText.rfind(L')');
    if (at == std::wstring::npos || close == std::wstring::npos || close < at + 6)
        return true;
    // Skips the six characters of "build ". In "5.0 (build 12)" the word starts at 5 and the
    // parenthesis is at 13, so two characters from 11 give "12", which is found in build "5.5.12"
    // but not in "5.5.40".
    std::wstring part = versionText.substr(at + 6, close - (at + 6));
    return build.find(part) != std::wstring::npos;
}

// The lock is held for the whole copy, so a Put from the watcher thread cannot fall between two
// entries. Names that were only asked for through Text appear with empty text.
void CUpdaterWatcherImpl::GetProductInfo(PropertyMap& out) {
    out.clear();
    std::lock_guard<std::mutex> guard(m_infoLock);
    for (const auto& entry : m_info)
        out.emplace(entry.first, CComVariant(entry.second.c_str()));
}

std::wstring CUpdaterWatcherImpl::Text(const std::wstring& name) {
    std::lock_guard<std::mutex> guard(m_infoLock);
    // operator[] inserts a missing name, so even this read changes the map and needs the lock. The
    // mutex is not recursive: neither Text nor Put may be called while it is held.
    return m_info[name];
}

void CUpdaterWatcherImpl::Put(const std::wstring& name, const std::wstring& text) {
    std::lock_guard<std::mutex> guard(m_infoLock);
    m_info[name] = text;
}

// Codes with no entry give empty text: 30 is "Windows Server 2003 R2", but 31 falls in a gap.
std::wstring CUpdaterWatcherImpl::OSName(int code) {
    static const std::map<int, const wchar_t*> kNames = {
        {13, L"Windows Server 2000 Server"},
        {14, L"Windows Server 2000 Server Datacenter"},
        {15, L"Windows Server 2000 Server Advanced"},
        {20, L"Windows Server 2003"},
        {21, L"Windows Server 2003 Enterprise"},
        {22, L"Windows Server 2003 Datacenter"},
        {23, L"Windows Server 2003 WebEdition"},
        {24, L"Windows Server 2003 IA64"},
        {25, L"Windows Server 2003 IA64 Enterprise"},
        {26, L"Windows Server 2003 IA64 Datacenter"},
        {27, L"Windows Server 2003 AMD64"},
        {28, L"Windows Server 2003 AMD64 Enterprise"},
        {29, L"Windows Server 2003 AMD64 Datacenter"},
        {30, L"Windows Server 2003 R2"},
        {40, L"Windows Server 2008"},
        {41, L"Windows Server 2008 Unlincensed"},
        {42, L"Windows Server 2008 Enterprise"},
        {43, L"Windows Server 2008 Enterprise Core"},
        {44, L"Windows Server 2008 Enterprise Full"},
        {45, L"Windows Server 2008 Enterprise IA64"},
        {46, L"Windows Server 2008 Datacenter"},
        {47, L"Windows Server 2008 Datacenter Core"},
        {48, L"Windows Server 2008 Datacenter Full"},
        {49, L"Windows Server 2008 Standard"},
        {50, L"Windows Server 2008 Standard Core"},
        {51, L"Windows Server 2008 Standard Full"},
        {52, L"Windows Server 2008 WebServer"},
        {53, L"Windows Home Server"},
        {63, L"Windows Server 2008 R2"},
        {64, L"Windows Server 2008 R2 Datacenter"},
        {65, L"Windows Server 2008 R2 Enterprise"},
        {66, L"Windows Server 2008 R2 Standard"},
    };
    auto it = kNames.find(code);
    return it == kNames.end() ? std::wstring() : std::wstring(it->second);
}

std::wstring CUpdaterWatcherImpl::LocalTimeText(uint64_t time, bool keepLineFeed) {
    time_t t = static_cast<time_t>(time);
    struct tm local {};
    char buffer[64] = {};
    // Both calls write into local storage, so threads do not share a static buffer. A time that
    // cannot be converted gives empty text. The result has the form "Thu Jan  1 00:00:00 1970"
    // plus a line feed.
    if (!localtime_r(&t, &local) || !asctime_r(&local, buffer))
        return std::wstring();
    std::wstring text(buffer, buffer + std::strlen(buffer));
    if (!keepLineFeed && !text.empty() && text.back() == L'\n')
        text.pop_back();
    return text;
}

// Each name serves as the key for ProductModules::FileNameOf, as the key in the information map
// and as the label in the log. The first five must stay in front, because
// CollectComponentsVersions picks the folder by index.
const std::vector<std::wstring>& CUpdaterWatcherImpl::ProductFileNames() {
    static const std::vector<std::wstring> kNames = {
        L"FooterSink", L"GatewaySink", L"StoreScan",    L"AdminLink",  L"ConsolePanel", L"DirectoryLink",
        L"ConfMirror", L"SharedTypes", L"ScanBridge",   L"ConfPorter", L"SysDiary",     L"AttachRules",
        L"StoreAlert", L"ConfStore",   L"RelayAlert",   L"StatsStore", L"AdminGate",    L"Keeper",
        L"MailHost",   L"CrashSnap",   L"JournalUnpack"};
    return kNames;
}
