// The alerter header first: the component-id macros would clash with its own id constant.
#include "Common/Helpers/AlertUtils.h"

#include "mailhost/registration/QuarantineWorker.h"

#include "mailhost/registration/NotificationsWorker.h"
#include "mailhost/registration/TextHolder.h"

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/HRX.h"
#include "Common/Helpers/ComponentIds.h"
#include "Common/Settings/SettingsHelpers.h"
#include "platform/base/Guid.h"
#include "platform/base/LastError.h"
#include "platform/base/Text.h"
#include "platform/base/Time.h"
#include "platform/file/File.h"

#include <atomic>
#include <mutex>
#include <new>

namespace {

// The statistics store's interface, reached through its dispatch part.
const IID kIStatsStore = {0x586D5BD3, 0xB4AB, 0x413B, {0x95, 0xFA, 0x11, 0x63, 0x8F, 0x06, 0x4B, 0xEC}};

// One file-name component holds at most this many bytes (of its UTF-8 form).
constexpr size_t kNameLimit = 255;
// "-", the 38 characters of the GUID text and ".info".
constexpr size_t kNameSuffix = 1 + 38 + 5;

// The default budget is 30000 milliseconds. It is atomic, so SetDrainBudget can store it without
// the lock that guards the two clock variables below.
std::atomic<DWORD> g_drainBudget{30000};
std::mutex g_drainLock;
bool g_drainStarted = false;
ULONGLONG g_drainStart = 0;

// The first call starts one clock that later callers share, so the budget covers the whole drain
// and not a single worker. With 30000 and a first call at tick 1000, a call at tick 30999 still
// passes (29999 < 30000) and one at 31000 does not. A budget of 0 refuses even the first call,
// because 0 < 0 is false.
bool WithinDrainBudget() {
    std::lock_guard<std::mutex> guard(g_drainLock);
    ULONGLONG now = GetTickCount64();
    if (!g_drainStarted) {
        g_drainStarted = true;
        g_drainStart = now;
    }
    return now - g_drainStart < g_drainBudget.load();
}

void LogErrorLine(const char* file, int line, const char* where, HRESULT hr) {
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    if (logger.IsEnabled(3))
        logger.Write(file, line, MakeLogMessage() << "Error in " << where << ": " << int(hr), nullptr);
}

// Reports a failure known only by its HRESULT (an HRXEx is made by throwing it).
void ReportHr(const char* file, int line, const char* where, const std::wstring& profile, HRESULT hr) {
    // Throwing and catching on the spot yields the exception object that ReportQuarantineFailure
    // needs, so plain HRESULT failures take the same route to the log and the alert as thrown
    // ones.
    try {
        throw HRXEx(hr);
    } catch (const HRXEx& e) {
        ReportQuarantineFailure(file, line, where, profile, e);
    }
}

// Must run right after the failed call, before anything else can change the thread's last error. A
// last error of 0 becomes E_FAIL, since HRESULT_FROM_WIN32(0) is S_OK and would be thrown as a
// success code; error 5 gives 0x80070005.
HRESULT LastErrorHr() {
    DWORD error = GetLastError();
    return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

// Turns a property into text for the description. Strings are read in place, other types go
// through VariantChangeType, and a value that cannot be converted, or a null string, gives empty
// text, so one odd property does not stop the record.
std::wstring ValueText(const VARIANT& value) {
    const VARIANT* source = &value;
    // Declared outside the if because source may point at it until the text has been copied.
    CComVariant converted;
    if (value.vt != VT_BSTR) {
        if (FAILED(VariantChangeType(&converted, &value, 0, VT_BSTR)))
            return std::wstring();
        source = &converted;
    }
    if (!source->bstrVal)
        return std::wstring();
    std::wstring text(source->bstrVal, SysStringLen(source->bstrVal));
    // A BSTR can carry embedded NULs; the text ends at the first one, so "ab\0cd" is written as
    // "ab".
    size_t nul = text.find(L'\0');
    if (nul != std::wstring::npos)
        text.resize(nul);
    return text;
}

// Compares without regard to ASCII case, independent of the locale. The section writers use it to
// leave the object's body out of the description, as the body is stored separately.
bool IsFileBody(const std::wstring& name) {
    static const wchar_t kName[] = L"FileBody";
    if (name.size() != 8)
        return false;
    for (size_t i = 0; i < 8; ++i) {
        wchar_t a = name[i], b = kName[i];
        if (a >= L'A' && a <= L'Z')
            a = a - L'A' + L'a';
        if (b >= L'A' && b <= L'Z')
            b = b - L'A' + L'a';
        if (a != b)
            return false;
    }
    return true;
}

// Builds a section as one string for the database description. ForEachLine produces the same
// header and name=value lines for the disk store, so a change of format has to be made in both.
std::wstring SectionText(const std::wstring& sectionName, const PropertyMap& map) {
    std::wstring text = L"[" + sectionName + L"]\r\n";
    for (const auto& [name, value] : map) {
        if (IsFileBody(name))
            continue;
        text += name + L"=" + ValueText(value) + L"\r\n";
    }
    return text;
}

// The lines of a section one by one, as the disk store writes them.
template <class F> void ForEachLine(const std::wstring& sectionName, const PropertyMap& map, F&& write) {
    write(L"[" + sectionName + L"]\r\n");
    for (const auto& [name, value] : map)
        if (!IsFileBody(name))
            write(name + L"=" + ValueText(value) + L"\r\n");
}

// Writes with a single WriteFile call and treats a short write as a failure: WriteFile can succeed
// with fewer bytes written, in which case the last error says nothing useful and ERROR_WRITE_FAULT
// is thrown instead.
void WriteAll(HANDLE file, const void* data, size_t size) {
    DWORD written = 0;
    if (!WriteFile(file, data, DWORD(size), &written, nullptr))
        throw HRXEx(LastErrorHr());
    if (written != size)
        throw HRXEx(HRESULT_FROM_WIN32(ERROR_WRITE_FAULT));
}

// The encoding must agree with the FF FE mark that WriteInfo puts at the start of the file.
void WriteText(HANDLE file, const std::wstring& text) {
    std::string bytes = platform::ToUtf16LE(text);
    WriteAll(file, bytes.data(), bytes.size());
}

// Closes the file on every way out of a scope, including a thrown HRXEx. CreateFileW reports
// failure as INVALID_HANDLE_VALUE, not null, hence the test.
struct HandleCloser {
    HANDLE handle;
    ~HandleCloser() {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
};

} // namespace

void ReportQuarantineFailure(const char* file, int line, const char* where, const std::wstring& profile,
                             const HRXEx& error) {
    // The log line comes first, so the failure is on record even if fetching the texts or raising
    // the alert throws below.
    LogErrorLine(file, line, where, error.GetHr());
    try {
        CTextHolderImpl& texts = TextHolder::Instance();
        std::wstring context = texts.CachedText(profile, TextKeys::QuarantineError);
        std::wstring operation = texts.CachedText(profile, TextKeys::Error);
        AlertUtils::AlertError(context, operation, error);
    } catch (const HRXEx& e) {
        // The texts or the alerter are out of reach: the error line stays the record.
        LogErrorLine(file, line, "ReportQuarantineFailure", e.GetHr());
    } catch (...) {
        LogErrorLine(file, line, "ReportQuarantineFailure", E_UNEXPECTED);
    }
}

// Reduces the multimap to one name per key, because the section writers take a PropertyMap.
PropertyMap QuarantineVirusNames(const VirusMap& viruses) {
    VariantMultiMap names;
    ExtractMapField(viruses, names, L"InfectionName");
    PropertyMap out;
    for (const auto& [object, name] : names)
        out.emplace(object, name); // the first detection of a name stays
    return out;
}

std::wstring MakeMacrosSection(const PropertyMap& messageProperties) {
    MacrosMap macros;
    MacrosesHolder::Instance().FillMessageMacroses(messageProperties, macros);
    std::wstring text = L"[Macroses]\r\n";
    for (const auto& [name, value] : macros)
        text += name + L"=" + value + L"\r\n";
    return text;
}

// Lists the sections in the same order as CDiskQuarantine::WriteInfo, so both stores describe an
// object alike. The local CDBQuarantine serves only for its AppendSection; nothing is stored here.
std::wstring MakeQuarantineDescription(const PropertyMap& infected, const PropertyMap& messageProperties,
                                       const PropertyMap& virusNames, const PropertyMap& dateTime) {
    std::wstring text;
    CDBQuarantine db;
    db.AppendSection(L"Infected", infected, text);
    db.AppendSection(L"MsgProps", messageProperties, text);
    db.AppendSection(L"Viruses", virusNames, text);
    db.AppendSection(L"DateTime", dateTime, text);
    text += MakeMacrosSection(messageProperties);
    return text;
}

// ---- CQuarantineWorker -------------------------------------------------------

CQuarantineWorker::CQuarantineWorker(const std::wstring& profileName, const std::wstring& objectName,
                                     BSTR content, const PropertyMap& infected,
                                     const PropertyMap& messageProperties, const VirusMap& viruses)
    : m_objectName(objectName), m_profileName(profileName), m_infected(infected),
      m_messageProperties(messageProperties), m_virusNames(QuarantineVirusNames(viruses)) {
    // The job keeps its own copy of the body, as it may run after the caller's string is gone. The
    // length is taken in bytes, so an odd length and embedded zeros survive. Null content becomes
    // an empty string, which leaves a null m_content to mean that the allocation failed.
    UINT bytes = content ? SysStringByteLen(content) : 0;
    m_content = SysAllocStringByteLen(reinterpret_cast<const char*>(content), bytes);
    if (!m_content)
        throw HRXEx(E_OUTOFMEMORY);
}

CQuarantineWorker::~CQuarantineWorker() {
    if (!m_executed) {
        // Deleted unrun (the pool stops): store now while the drain budget lasts.
        try {
            // Once the shared budget is spent, the remaining workers only report ERROR_TIMEOUT and
            // their objects are not stored, which bounds how long the drain can take.
            if (WithinDrainBudget())
                Store();
            else
                ReportHr(__FILE__, __LINE__, "CQuarantineWorker::~CQuarantineWorker", m_profileName,
                         HRESULT_FROM_WIN32(ERROR_TIMEOUT));
        } catch (...) {
            // An exception must not leave a destructor, as that would end the process.
            LogErrorLine(__FILE__, __LINE__, "CQuarantineWorker::~CQuarantineWorker", E_UNEXPECTED);
        }
    }
    SysFreeString(m_content);
}

void CQuarantineWorker::SetDrainBudget(DWORD milliseconds) {
    g_drainBudget = milliseconds;
    std::lock_guard<std::mutex> guard(g_drainLock);
    // Makes the next unrun worker start a new clock, so the new budget is counted from that
    // moment.
    g_drainStarted = false;
}

void CQuarantineWorker::Execute() {
    // Set before the work starts, so a failed attempt is not repeated by the destructor.
    m_executed = true;
    try {
        Store();
    } catch (...) {
        // Store handles HRXEx and bad_alloc from the settings and the database itself; whatever
        // else escapes stops here instead of reaching the thread that runs the job.
        LogErrorLine(__FILE__, __LINE__, "CQuarantineWorker::Execute", E_UNEXPECTED);
    }
}

bool CQuarantineWorker::Store() {
    // Repeated here because Store can also be entered without Execute, as the destructor does.
    m_executed = true;
    LONG type = 0;
    try {
        // The type is read when the job runs, not when it was queued, so a setting changed in
        // between decides where the object goes.
        type = SettingsHelpers::GetDWORDSetting(m_profileName, L"Quarantine\\Type");
    } catch (const HRXEx& e) {
        ReportQuarantineFailure(__FILE__, __LINE__, "CQuarantineWorker::Execute", m_profileName, e);
        return false;
    } catch (const std::bad_alloc&) {
        ReportHr(__FILE__, __LINE__, "CQuarantineWorker::Execute", m_profileName, E_OUTOFMEMORY);
        return false;
    }
    // CDiskQuarantine::Store reports its own failures and returns false, whereas
    // CDBQuarantine::Store throws, so only the database branch needs handlers.
    if (type == 1) {
        CDiskQuarantine disk;
        return disk.Store(m_profileName, m_objectName, m_content, m_infected, m_messageProperties,
                          m_virusNames);
    }
    if (type == 2) {
        try {
            CDBQuarantine db;
            db.Store(m_profileName, m_objectName, m_content, m_infected, m_messageProperties, m_virusNames);
        } catch (const HRXEx& e) {
            ReportQuarantineFailure(__FILE__, __LINE__, "CDBQuarantine::Store", m_profileName, e);
            return false;
        } catch (const std::bad_alloc&) {
            ReportHr(__FILE__, __LINE__, "CDBQuarantine::Store", m_profileName, E_OUTOFMEMORY);
            return false;
        }
    }
    // Reached after a database store that did not throw, and also for a type other than 1 or 2,
    // where nothing is stored and that counts as success.
    return true;
}

// ---- CDiskQuarantine ---------------------------------------------------------

std::wstring CDiskQuarantine::FileNamePart(const std::wstring& objectName) {
    std::wstring name;
    size_t bytes = 0;
    // With 44 of the 255 bytes kept for the suffix, the name may take 211: 211 ASCII characters,
    // or 105 letters of two bytes each, since a 106th would make 212 + 44 = 256. Forbidden
    // characters are replaced before they are measured, so each counts as the one byte of "_". The
    // first character that does not fit ends the name.
    for (wchar_t c : objectName) {
        if (c == L'\\' || c == L'/' || c == L':' || c == L'*' || c == L'?' || c == L'"' || c == L'<' ||
            c == L'>' || c == L'|' || (c >= 0x01 && c <= 0x1F))
            c = L'_';
        size_t size = platform::ToUtf8(std::wstring(1, c)).size();
        if (bytes + size + kNameSuffix > kNameLimit)
            break;
        bytes += size;
        name += c;
    }
    return name;
}

bool CDiskQuarantine::Store(const std::wstring& profileName, const std::wstring& objectName, BSTR content,
                            const PropertyMap& infected, const PropertyMap& messageProperties,
                            const PropertyMap& virusNames) {
    CFunctionTracer tracer("CDiskQuarantine::Store", __FILE__, __LINE__);
    try {
        std::wstring folder = SettingsHelpers::GetStringSetting(profileName, L"Quarantine\\Disk\\Path");
        if (folder.empty())
            throw HRXEx(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
        // The file name is appended directly to the folder, so without a separator it would run
        // into the last folder's name.
        if (folder.back() != L'\\' && folder.back() != L'/')
            folder += L'\\';
        // Creates missing parent folders too. It returns the Win32 error instead of setting the
        // last error, so the code is turned into an HRESULT by hand: 5 becomes 0x80070005. A
        // folder that is already there is fine.
        int created = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
        if (created != 0 && created != ERROR_FILE_EXISTS && created != ERROR_ALREADY_EXISTS)
            throw HRXEx(HRESULT(0x80070000u | (DWORD(created) & 0xFFFF)));
        GUID guid = {};
        HRESULT hr = CoCreateGuid(&guid);
        if (FAILED(hr))
            throw HRXEx(hr);
        // The GUID keeps objects with equal names apart; without it CREATE_ALWAYS would overwrite
        // the earlier file. GuidToString has to give 38 characters, as kNameSuffix counts on that.
        std::wstring dataFile = folder + FileNamePart(objectName) + L"-" + platform::GuidToString(guid);
        HandleCloser data{
            CreateFileW(dataFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr)};
        if (data.handle == INVALID_HANDLE_VALUE)
            throw HRXEx(LastErrorHr());
        // The body is written as raw bytes by its byte length. An empty body skips the write but
        // still leaves an empty data file beside its description.
        UINT bytes = content ? SysStringByteLen(content) : 0;
        if (bytes)
            WriteAll(data.handle, content, bytes);
        // The data file stays open, with no sharing, until the description is written; both
        // handles close as their scopes end.
        WriteInfo(dataFile, infected, messageProperties, virusNames);
        return true;
    } catch (const HRXEx& e) {
        ReportQuarantineFailure(__FILE__, __LINE__, "CDiskQuarantine::Store", profileName, e);
    } catch (const std::bad_alloc&) {
        ReportHr(__FILE__, __LINE__, "CDiskQuarantine::Store", profileName, E_OUTOFMEMORY);
    }
    return false;
}

// Writes the description beside the data file, under the same name plus ".info". Failures are
// thrown to Store, which reports them.
void CDiskQuarantine::WriteInfo(const std::wstring& dataFileName, const PropertyMap& infected,
                                const PropertyMap& messageProperties, const PropertyMap& virusNames) {
    std::wstring infoName = dataFileName + L".info";
    HandleCloser info{CreateFileW(infoName.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (info.handle == INVALID_HANDLE_VALUE)
        throw HRXEx(LastErrorHr());
    static const unsigned char kBom[2] = {0xFF, 0xFE};
    WriteAll(info.handle, kBom, 2);
    WriteSection(info.handle, L"Infected", infected);
    WriteSection(info.handle, L"MsgProps", messageProperties);
    WriteSection(info.handle, L"Viruses", virusNames);
    WriteSection(info.handle, L"DateTime", MakeDateTimeMap());
    WriteText(info.handle, MakeMacrosSection(messageProperties));
}

void CDiskQuarantine::WriteSection(HANDLE file, const std::wstring& sectionName, const PropertyMap& map) {
    // Each line is converted and written on its own, so the section is never held in memory as a
    // whole.
    ForEachLine(sectionName, map, [&](const std::wstring& line) { WriteText(file, line); });
}

// ---- CDBQuarantine -----------------------------------------------------------

void CDBQuarantine::AppendSection(const std::wstring& sectionName, const PropertyMap& map,
                                  std::wstring& text) {
    text += SectionText(sectionName, map);
}

void CDBQuarantine::Store(const std::wstring& profileName, const std::wstring& objectName, BSTR content,
                          const PropertyMap& infected, const PropertyMap& messageProperties,
                          const PropertyMap& virusNames) {
    CComPtr<IDispatch> stats;
    // The pointer is received straight into the empty CComPtr, which releases the store on every
    // exit, including the throws below.
    ServiceUtils::GetInterfaceById(CID_STATS_STORE, kIStatsStore, reinterpret_cast<void**>(&stats.p));
    std::wstring description =
        MakeQuarantineDescription(infected, messageProperties, virusNames, MakeDateTimeMap());

    // A writable array, because GetIDsOfNames takes non-const name pointers.
    wchar_t methodName[] = L"StoreToQuarantine";
    LPOLESTR names[] = {methodName};
    DISPID id = 0;
    HRESULT hr = stats->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    if (FAILED(hr))
        throw HRXEx(hr);
    UINT bytes = content ? SysStringByteLen(content) : 0;
    CComVariant args[4]; // reverse order: AddInfo, FileBody, FileName, ProfileName
    args[3] = profileName.c_str();
    args[2] = objectName.c_str();
    args[1].vt = VT_BSTR;
    // The body travels in a BSTR sized in bytes, so binary content passes unchanged; assigning it
    // as a C string would cut it at the first zero character.
    args[1].bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(content), bytes);
    args[0] = description.c_str();
    // A variant whose string could not be allocated does not end up as VT_BSTR, so this one test
    // catches a failure in any of the four arguments before the call.
    if (!args[1].bstrVal || args[0].vt != VT_BSTR || args[2].vt != VT_BSTR || args[3].vt != VT_BSTR)
        throw HRXEx(E_OUTOFMEMORY);
    // Four positional arguments and no named ones. The array keeps ownership, and its strings are
    // freed when args goes out of scope.
    DISPPARAMS params = {args, nullptr, 4, 0};
    CComVariant result;
    hr = stats->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
    if (FAILED(hr))
        throw HRXEx(hr);
}
