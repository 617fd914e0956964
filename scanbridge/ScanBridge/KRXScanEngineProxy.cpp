/*
 * Scans message data for viruses and spam by passing it to engine clients borrowed from two pools,
 * one for each kind of scan. A virus scan builds its parameters from a settings profile or fixed
 * values, sends the data in memory or through a temporary file, and turns the engine's flag word
 * into a result type, a text and a virus list. A spam check first looks for the sender's domain in
 * a cached list and asks the engine only when it is not there. Helpers report errors by throwing,
 * and the COM methods turn these into HRESULTs.
 */
#include "scanbridge/ScanBridge/KRXScanEngineProxy.h"

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/CSystemInfo.h"
#include "Common/GetDefaultLogFileName.h"
#include "Common/HRX.h"
#include "Common/Settings/SettingNames.h"
#include "Common/Settings/SettingsHelpers.h"
#include "Common/Singleton.h"
#include "platform/base/Format.h"
#include "platform/base/StringApi.h"
#include "platform/base/Text.h"
#include "platform/file/File.h"
#include "scanbridge/engineclient/CScanEngineClient.h"
#include "scanbridge/engineclient/ScanEngineManager.h"
#include "scanbridge/engineclient/result_flags.h"
#include "scanbridge/engineclient/sp_client.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string_view>

// The expression is evaluated only when the level is enabled, so it must have no side effects that
// the program relies on.
#define PROXY_LOG(level, expr)                                                                               \
    do {                                                                                                     \
        CFileLogger& proxyLogger_ = stdex::singleton<CFileLogger>::Instance();                               \
        if (proxyLogger_.IsEnabled(level))                                                                   \
            proxyLogger_.Write(__FILE__, __LINE__, MakeLogMessage() << expr, nullptr);                       \
    } while (0)

// Declares a local with a fixed name, so it can be used once per scope; the tracer lives until
// that scope ends.
#define PROXY_TRACE(name) CFunctionTracer proxyTracer_(name, __FILE__, __LINE__)

namespace {

const wchar_t kListKey[] = L"SOFTWARE\\Norvane\\Kyrix for Exchange\\Profiles";
// Data of exactly 1 MiB still goes in memory; the file road starts one byte above it.
const size_t kTempThreshold = 0x100000;
// Capacity told to the engine for the reason text. The scan methods allocate one element more and
// fill it with zeros, so the text still ends in a zero when all 10000 characters are used.
const LONG kSpamTextCapacity = 10000;

// Assigning a failing code to an HRXEx throws by itself. The explicit throw covers the remaining
// codes, so control never returns to the caller, as the attribute promises.
[[noreturn]] void Fail(HRESULT hr) {
    HRXEx holder;
    holder = hr;
    throw holder; // only for a code that does not count as a failure
}

// A null BSTR is a valid empty string. The length comes from the BSTR and not from a search for a
// zero, so embedded zeros survive.
std::wstring Text(BSTR text) {
    return text ? std::wstring(text, SysStringLen(text)) : std::wstring();
}

// Never returns null: a failed allocation is thrown as E_OUTOFMEMORY. The caller owns the string.
BSTR NewBstr(const std::wstring& text) {
    BSTR b = SysAllocStringLen(text.data(), UINT(text.size()));
    if (!b)
        Fail(E_OUTOFMEMORY);
    return b;
}

// Gives the caller the text when it asked for it, else frees it.
void HandOut(BSTR text, BSTR* out) {
    if (out)
        *out = text;
    else
        SysFreeString(text);
}

// Frees a block that the engine client or the read-back allocated.
struct MallocBlock {
    void* p = nullptr;
    ~MallocBlock() { std::free(p); }
};

// The string value of a property; DISP_E_TYPEMISMATCH when it is absent or no text.
std::wstring RequiredString(const PropertyMap& map, const wchar_t* name) {
    auto it = map.find(name);
    if (it == map.end() || it->second.vt != VT_BSTR)
        Fail(DISP_E_TYPEMISMATCH);
    return Text(it->second.bstrVal);
}

std::wstring OptionalString(const PropertyMap& map, const wchar_t* name) {
    auto it = map.find(name);
    if (it == map.end() || it->second.vt != VT_BSTR)
        return std::wstring();
    return Text(it->second.bstrVal);
}

LONG IntSetting(const std::wstring& profile, const wchar_t* name) {
    return SettingsHelpers::GetDWORDSetting(profile, name);
}

// The application root's default profile: the key the settings component knows as
// "Default" (the bare name is read as a registry path and addresses nothing).
std::wstring DefaultProfile() {
    return SettingsHelpers::GetDefaultProfileKey(SettingNames::AppRoot);
}

SAFEARRAY* BuildVirusList(const VirusMap& viruses) {
    CVariantArray list;
    ServiceUtils::MultiMap2SafeArray(viruses, list);
    SAFEARRAY* array = list.parray;
    // Takes the array away from the wrapper: without this its destructor could free the array that
    // is being returned. The caller now owns it and must hand it on or destroy it.
    list.vt = VT_EMPTY;
    list.parray = nullptr;
    return array;
}

// Everything of a virus scan after the engine answered: text, virus list and type.
struct VirusOutcome {
    uint32_t flags = 0;
    std::wstring text;
    bool hasText = false;
    // Owned by this record, though no destructor frees it. Publish must run after CollectViruses
    // to pass the array on or destroy it.
    SAFEARRAY* viruses = nullptr;
    LONG type = rtClean;
};

// Must run before CollectViruses, which reads out.flags to build its keys. A flag word of 0 leaves
// hasText false, so the caller's text output is not written.
void CheckFlags(uint32_t flags, VirusOutcome& out) {
    out.flags = flags;
    if (flags == 0)
        return;
    wchar_t text[kyrix::kResultTextCapacity] = {};
    kyrix::result_flags_text(text, int32_t(flags), true);
    // With the top bit set, the flag word is itself a failing HRESULT and is passed on unchanged.
    if (flags & 0x80000000u)
        Fail(HRESULT(flags));
    // The two fatal values with the top bit were thrown above, so only 0x10000000 gets here. It
    // has no failure bit of its own; combined with 0x80040000 it becomes 0x90040000, which callers
    // see as an error.
    if (IsFatalEngineStatus(flags))
        Fail(HRESULT(flags | 0x80040000u));
    out.text = text;
    out.hasText = true;
}

void CollectViruses(const CScanEngineClient& client, const std::wstring& fileName, VirusOutcome& out) {
    // Without results the array pointer stays null, and Publish then leaves the caller's virus
    // output untouched.
    if (!client.has_results())
        return;
    VirusMap viruses;
    for (const auto& entry : client.get_results())
        viruses.emplace(VirusListKey(entry.first, fileName, out.flags), entry.second);
    out.viruses = BuildVirusList(viruses);
}

// Each output is optional. The text is allocated first, because that is the step that can fail:
// the virus array is then destroyed and no output has been written yet. An array nobody asked for
// is destroyed here too.
void Publish(VirusOutcome& out, RegistrationType* pScanResult, SAFEARRAY** ppsaViruses,
             BSTR* pbstrTextResult) {
    BSTR text = nullptr;
    if (out.hasText && pbstrTextResult) {
        text = SysAllocString(out.text.c_str());
        if (!text) {
            if (out.viruses)
                SafeArrayDestroy(out.viruses);
            Fail(E_OUTOFMEMORY);
        }
        *pbstrTextResult = text;
    }
    if (out.viruses) {
        if (ppsaViruses)
            *ppsaViruses = out.viruses;
        else
            SafeArrayDestroy(out.viruses);
        out.viruses = nullptr;
    }
    if (pScanResult)
        *pScanResult = RegistrationType(out.type);
    PROXY_LOG(1, "RT = " << RegistrationTypeToString(out.type));
}

// Calls the engine: through a temporary file above 1 MiB, else in memory.
int32_t ScanData(CScanEngineClient& client, const scan_params_t& params, const void* data, uint32_t length,
                 MallocBlock& cured, uint32_t& curedLength) {
    // Both values are required by the calls but not used afterwards; callers take the flags from
    // the client instead.
    uint32_t result = 0;
    uint64_t value = 0;
    std::wstring path;
    int32_t code;
    if (WriteTempScanFile(data, length, &path)) {
        code = client.scan_file(&params, path.c_str(), &result, &value, true, nullptr);
        // Runs whatever the scan returned, since it also deletes the file. On this road the length
        // is that of the file after the scan, so it can be non-zero even when nothing was cured;
        // callers look at the result type before using the bytes.
        ReadBackTempScanFile(path, &cured.p, &curedLength);
    } else {
        code = client.scan_buffer(&params, data, length, &cured.p, &curedLength, &result, &value);
    }
    return code;
}

HRESULT LogFailure(const char* name, HRESULT hr) {
    PROXY_LOG(3, "Error in " << name << ": " << int(hr));
    return hr;
}

} // namespace

// ---- scan settings --------------------------------------------------------------

void InitScanParams(scan_params_t& p, ULONG reserved0) {
    // Does not touch the actions array, so callers zero the record first. LoadProfileScanSettings
    // later replaces the limits and flags set here, while the reserved fields keep these values.
    p.reserved0 = reserved0;
    p.max_time_ms = 0;
    p.reserved8 = 1000;
    p.max_arch_level = 16;
    p.max_arch_size = 0;
    p.max_compression_ratio = 1000;
    p.max_size_to_extract = 0x80000;
    p.ratio_check_threshold = 1024;
    p.flags = 2071;
    p.reserved36 = 2;
    p.reserved40 = 0;
    p.reserved44 = 0;
    p.reserved60 = 0;
    p.reserved64 = 0;
}

void SetNoPropertiesScanParams(scan_params_t& p) {
    // Used when the caller sent no properties at all. Compared with InitScanParams, the flags drop
    // from 2071 to 23, the time limit goes from 0 to 1000 and the ratio check threshold from 1024
    // to 512.
    p.flags = 0x17;
    p.max_arch_level = 16;
    p.max_arch_size = 0;
    p.max_compression_ratio = 1000;
    p.max_size_to_extract = 0x80000;
    p.max_time_ms = 1000;
    p.ratio_check_threshold = 512;
    static const CHAR kActions[11] = {1, 0, 1, 0, 0, 0, 1, 1, 1, 1, 1};
    std::memcpy(p.actions, kActions, sizeof kActions);
}

void LoadProfileScanSettings(scan_params_t& p, const std::wstring& profile) {
    // Filled into a copy so that a failing read never leaves a half-filled record.
    scan_params_t r = p;
    // Bit 0x10 is set whatever the profile says: a stored 0x7 becomes 0x17.
    r.flags = ULONG(IntSetting(profile, L"Scanner\\Flags")) | 0x10;
    r.max_arch_level = ULONG(IntSetting(profile, L"Scanner\\MaxArchLevel"));
    r.max_arch_size = ULONG(IntSetting(profile, L"Scanner\\MaxArchSize"));
    r.max_compression_ratio = ULONG(IntSetting(profile, L"Scanner\\MaxCompressionRatio"));
    r.max_size_to_extract = ULONG(IntSetting(profile, L"Scanner\\MaxSizeToExtract"));
    r.ratio_check_threshold = ULONG(IntSetting(profile, L"Scanner\\RatioCheckThreshold"));
    r.max_time_ms = ULONG(IntSetting(profile, L"Scanner\\MaxTimeMills"));
    // These four actions have no setting and are forced to 0. Together with the seven read below,
    // all eleven entries are assigned, so nothing from the incoming record remains in the array.
    r.actions[5] = r.actions[4] = r.actions[3] = r.actions[1] = 0;
    r.actions[2] = CHAR(IntSetting(profile, L"Scanner\\Actions\\Suspicious") & 0xFF);
    r.actions[6] = CHAR(IntSetting(profile, L"Scanner\\Actions\\Adware") & 0xFF);
    r.actions[9] = CHAR(IntSetting(profile, L"Scanner\\Actions\\Riskware") & 0xFF);
    r.actions[8] = CHAR(IntSetting(profile, L"Scanner\\Actions\\Joke") & 0xFF);
    r.actions[7] = CHAR(IntSetting(profile, L"Scanner\\Actions\\Dialer") & 0xFF);
    r.actions[10] = CHAR(IntSetting(profile, L"Scanner\\Actions\\Hacktool") & 0xFF);
    r.actions[0] = CHAR(IntSetting(profile, L"Scanner\\Actions\\File") & 0xFF);
    p = r;
}

namespace {

template <class Container> ULONG ReadStreamTo(IStream* stream, Container& out) {
    // Cleared first, so that an empty stream or an early failure cannot leave the caller with
    // older content.
    out.clear();
    if (!stream)
        Fail(E_POINTER);
    STATSTG stat{};
    HRXEx hr;
    // Assigning to hr throws when the call failed, so no check follows; the same holds for the
    // Read below.
    hr = stream->Stat(&stat, STATFLAG_NONAME);
    ULONG count = ULONG(stat.cbSize.QuadPart & 0xFFFFFFFFu);
    if (count == 0)
        return 0;
    out.resize(count);
    ULONG read = 0;
    hr = stream->Read(out.data(), count, &read);
    // The stream may deliver fewer bytes than Stat announced, for instance when its position is
    // not at the start. The container keeps the announced size, so callers must use this count and
    // not size().
    return read;
}

} // namespace

ULONG ReadStreamToBytes(IStream* stream, std::vector<uint8_t>& bytes) {
    return ReadStreamTo(stream, bytes);
}

ULONG ReadStreamToText(IStream* stream, std::string& text) {
    return ReadStreamTo(stream, text);
}

// ---- result mapping -------------------------------------------------------------

bool IsFatalEngineStatus(uint32_t flags) {
    // Compares the whole word, not single bits: 0x10000000 is fatal, 0x10000001 is not.
    return flags == 0x10000000u || flags == 0x80000000u || flags == 0xFFFFFFFFu;
}

LONG RegistrationTypeFromFlags(uint32_t f, bool passwordArchivesAreBad) {
    LONG r = rtClean;
    // The tests run in order of precedence. Bit 0x800 wins over everything, so 0x801 is still
    // rtClean; next comes 0x8 for a cured object, whatever else was found.
    if (f & 0x800)
        return r;
    if (f & 0x8)
        return rtCured;
    // Bit 0x8 in this range has already been handled, so 0x1, 0x2, 0x4 and 0x10 are left. Bit 0x4
    // decides for suspicious: 0x5 gives rtSuspiciousObject, 0x1 gives rtInfected.
    if (f & 0x17)
        r = (f & 0x4) ? rtSuspiciousObject : rtInfected;
    // For archives, 0x80 or 0x20 replaces the finding with rtBadObject, and so does 0x100 when the
    // profile asks for it. Otherwise the archive bit is added: 0x1001 gives rtInfected |
    // rtArchive, and 0x1100 without the profile option gives rtClean | rtArchive.
    if (f & 0x1000) {
        if (f & (0x80 | 0x20))
            r = rtBadObject;
        else if ((f & 0x100) && passwordArchivesAreBad)
            r = rtBadObject;
        else
            r |= rtArchive;
    }
    return r;
}

std::wstring VirusListKey(const std::wstring& objectName, const std::wstring& fileName, uint32_t flags) {
    // Everything before the first backslash is the name the engine saw, which can be that of a
    // temporary file, so it is replaced or dropped. For object "tmp\a\b.txt" in file "mail.zip"
    // the key is "mail.zip\a\b.txt" with flag 0x1000 and "a\b.txt" without it. An object without a
    // backslash gets the file name alone.
    size_t slash = objectName.find(L'\\');
    if (flags & 0x1000)
        return slash == std::wstring::npos ? fileName : fileName + objectName.substr(slash);
    return slash == std::wstring::npos ? fileName : objectName.substr(slash + 1);
}

// ---- temporary scan files -------------------------------------------------------

bool WriteTempScanFile(const void* data, size_t length, std::wstring* path) {
    // Returning false is not an error: it tells the caller to send the data in memory. The path is
    // written only on success, so an empty path means there is no file to delete.
    if (length <= kTempThreshold || !data || !path)
        return false;
    if (stdex::singleton<CSystemInfo>::Instance().GetOSVersion() <= 30)
        return false;
    wchar_t buffer[261] = {};
    if (GetTempPathW(261, buffer) == 0)
        return false;
    // With 0 as its third argument this call creates the file to reserve the name. That is why it
    // is opened below with OPEN_EXISTING, and why each later failure has to delete it.
    if (GetTempFileNameW(buffer, L"krx", 0, buffer) == 0)
        return false;
    HANDLE file =
        CreateFileW(buffer, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DeleteFileW(buffer);
        return false;
    }
    DWORD written = 0;
    // A short write counts as a failure, because the engine would otherwise scan only part of the
    // data. A length beyond 32 bits is caught here as well, since written can never equal it.
    if (!WriteFile(file, data, DWORD(length), &written, nullptr) || written != length) {
        CloseHandle(file);
        DeleteFileW(buffer);
        return false;
    }
    CloseHandle(file);
    *path = buffer;
    return true;
}

void ReadBackTempScanFile(const std::wstring& path, void** data, uint32_t* length) {
    // Outputs are changed only when the whole file was read, so callers preset them to null and 0.
    // With a null data pointer the file is not deleted either.
    if (path.empty() || !data)
        return;
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // Still removed: the file must not outlive the call.
        DeleteFileW(path.c_str());
        return;
    }
    DWORD size = GetFileSize(file, nullptr);
    if (size != INVALID_FILE_SIZE && size != 0) {
        // Allocated with malloc because the caller's MallocBlock releases it with free, just like
        // a block that came from the engine client.
        void* block = std::malloc(size);
        DWORD read = 0;
        if (block && ReadFile(file, block, size, &read, nullptr) && read == size) {
            *data = block;
            if (length)
                *length = size;
        } else {
            std::free(block);
        }
    }
    CloseHandle(file);
    // The handle is closed first; it was opened without sharing, which would block the deletion.
    DeleteFileW(path.c_str());
}

// ---- version line ---------------------------------------------------------------

std::wstring ProductVersionText(const PropertyMap& values) {
    std::wstring text;
    // The order here is the order in the text. A missing or unconvertible part is skipped together
    // with its dot: Version 8 and Build 120 without a SubVersion give "8.120".
    const wchar_t* names[] = {L"Version", L"SubVersion", L"Build"};
    for (const wchar_t* name : names) {
        auto it = values.find(name);
        if (it == values.end())
            continue;
        CComVariant v;
        // Converts into a separate variant, so numbers stored in the settings work as well as
        // strings and the map stays unchanged.
        if (FAILED(VariantChangeType(&v, &it->second, 0, VT_BSTR)))
            continue;
        if (!text.empty())
            text += L".";
        text += Text(v.bstrVal);
    }
    return text;
}

std::wstring FormatVersionLine(const std::wstring& plugin, const engine_version_t& a,
                               const engine_version_t& b, ULONG records, ULONG firstBaseTime) {
    time_t t = time_t(firstBaseTime);
    struct tm local {};
    // The date is shown in the machine's time zone, so the same base can carry a different day on
    // two servers. tm_mon counts from 0 and tm_year from 1900, hence the corrections below.
    localtime_r(&t, &local);
    return platform::FormatW(L"plugin: %s, scanner: %d.%d.%d.%d, engine: %d.%d.%d.%d, virus records: %d, "
                             L"updated: %02d.%02d.%04d",
                             plugin.c_str(), int(a.v1), int(a.v2), int(a.v4), int(a.v3), int(b.v1), int(b.v2),
                             int(b.v4), int(b.v3), int(records), local.tm_mday, local.tm_mon + 1,
                             local.tm_year + 1900);
}

// ---- the object -----------------------------------------------------------------

CKRXScanEngineProxy::CKRXScanEngineProxy() {
    {
        // The manager exists only inside this block, and the registration is made while it is
        // alive. The destructor undoes it in the same way.
        HMA::CScanEngineManager manager;
        HMA::set_file_monitor_registration(true);
    }
    // Makes the first GetBWLBuffer call load the list even when the change flag in the settings is
    // 0.
    m_bwlReloadPending = 1;
    InitializeCriticalSection(&m_bwlLock);
}

CKRXScanEngineProxy::~CKRXScanEngineProxy() {
    // No other call may still be running on this object, since GetBWLBuffer enters this section.
    DeleteCriticalSection(&m_bwlLock);
    HMA::CScanEngineManager manager;
    HMA::set_file_monitor_registration(false);
}

HRESULT CKRXScanEngineProxy::FinalConstruct() {
    try {
        // An HRXEx from setting up the log is swallowed: the object still comes up and scans
        // without its log file.
        stdex::singleton<CFileLogger>::Instance().Init(GetDefaultLogFileName());
    } catch (const HRXEx&) {
    }
    PROXY_LOG(1, "*************************** Log started ***************************");
    return S_OK;
}

HRESULT CKRXScanEngineProxy::InterfaceSupportsErrorInfo(REFIID riid) {
    return IsEqualIID(riid, IID_IKRXScanEngineProxy) ? S_OK : S_FALSE;
}

// The BSTR carries raw bytes, so its byte length is used and an odd length is possible. With an
// empty property array the fixed parameters apply; otherwise ProfileName must be present as a
// string, or the call ends with DISP_E_TYPEMISMATCH.
HRESULT CKRXScanEngineProxy::ScanBufferForViruses(BSTR bstrDataIn, BSTR bstrFileName, SAFEARRAY* psaMsgProps,
                                                  BSTR* pbstrDataOut, RegistrationType* pScanResult,
                                                  SAFEARRAY** ppsaViruses, BSTR* pbstrTextResult) {
    static const char kName[] = "CKRXScanEngineProxy::ScanBufferForViruses";
    PROXY_TRACE(kName);
    try {
        auto client = m_scanClients.Take();
        // The pool may hand out a client that served an earlier scan, so it is reset before use.
        client->reset();
        scan_params_t params;
        std::memset(&params, 0, sizeof params);
        InitScanParams(params, 0);
        bool passwordArchivesAreBad = false;

        PropertyMap props;
        ServiceUtils::SafeArrayPtr2Map(psaMsgProps, props);
        if (!props.empty()) {
            std::wstring profile = RequiredString(props, L"ProfileName");
            LoadProfileScanSettings(params, profile);
            passwordArchivesAreBad = IntSetting(profile, L"Scanner\\TreatPswrdArchivesAsBad") != 0;
        } else {
            SetNoPropertiesScanParams(params);
        }

        MallocBlock cured;
        uint32_t curedLength = 0;
        int32_t code =
            ScanData(*client, params, bstrDataIn, SysStringByteLen(bstrDataIn), cured, curedLength);
        uint32_t flags = client->get_result_flags();
        PROXY_LOG(1, "ScanResult: client: " << int(code) << " server: " << unsigned(flags)
                                            << " retSize: " << unsigned(curedLength));
        // Thrown before Keep, so the lease destroys the client and the next scan does not inherit
        // its binding.
        if (code < 0) {
            PROXY_LOG(3, "Client is fail!");
            Fail(HRESULT(0xFFFFFFFF));
        }
        // The engine has answered, so the client can serve again. Marked before the flags are
        // checked, so that a fatal verdict or a lack of memory further down does not cost the
        // connection.
        client.Keep();
        VirusOutcome out;
        CheckFlags(flags, out);
        CollectViruses(*client, Text(bstrFileName), out);
        out.type = RegistrationTypeFromFlags(flags, passwordArchivesAreBad);
        Publish(out, pScanResult, ppsaViruses, pbstrTextResult);
        if (out.type == rtCured) {
            if (curedLength == 0 || !cured.p)
                Fail(E_UNEXPECTED);
            PROXY_LOG(1, "Modifying data");
            // Copies by byte count, so an odd length or embedded zeros survive. The engine's own
            // block is still freed by MallocBlock.
            BSTR data = SysAllocStringByteLen(static_cast<const char*>(cured.p), curedLength);
            if (!data)
                Fail(E_OUTOFMEMORY);
            HandOut(data, pbstrDataOut);
        }
        return S_OK;
    } catch (const HRXEx& e) {
        return LogFailure(kName, e.GetHr());
    } catch (const std::bad_alloc&) {
        return LogFailure(kName, E_OUTOFMEMORY);
    }
}

// Differs from the buffer scan in that a profile is always read, even for an empty name, and cured
// data goes back into the same stream. A null stream ends with E_POINTER before the engine is
// called.
HRESULT CKRXScanEngineProxy::ScanStreamForViruses(IStream* pstDataIn, BSTR bstrFileName, BSTR bstrProfileName,
                                                  RegistrationType* pScanResult, SAFEARRAY** ppsaViruses,
                                                  BSTR* pbstrTextResult) {
    static const char kName[] = "CKRXScanEngineProxy::ScanStreamForViruses";
    PROXY_TRACE(kName);
    try {
        auto client = m_scanClients.Take();
        client->reset();
        scan_params_t params;
        std::memset(&params, 0, sizeof params);
        InitScanParams(params, 0);
        std::wstring profile = Text(bstrProfileName);
        LoadProfileScanSettings(params, profile);

        std::vector<uint8_t> bytes;
        ULONG length = ReadStreamToBytes(pstDataIn, bytes);

        MallocBlock cured;
        uint32_t curedLength = 0;
        int32_t code = ScanData(*client, params, bytes.data(), length, cured, curedLength);
        uint32_t flags = client->get_result_flags();
        PROXY_LOG(1, "ScanResult: client: " << int(code) << " server: " << unsigned(flags)
                                            << " retSize: " << unsigned(curedLength));
        if (code < 0)
            Fail(HRESULT(0xFFFFFFFF));
        client.Keep();
        VirusOutcome out;
        CheckFlags(flags, out);
        CollectViruses(*client, Text(bstrFileName), out);
        bool passwordArchivesAreBad = false;
        // RegistrationTypeFromFlags looks at this option only for flag 0x1000, so the setting is
        // not read for other results.
        if (flags & 0x1000)
            passwordArchivesAreBad = IntSetting(profile, L"Scanner\\TreatPswrdArchivesAsBad") != 0;
        out.type = RegistrationTypeFromFlags(flags, passwordArchivesAreBad);
        Publish(out, pScanResult, ppsaViruses, pbstrTextResult);
        if (out.type == rtCured) {
            if (curedLength == 0 || !cured.p)
                Fail(E_UNEXPECTED);
            // The cured bytes replace the content: written from the start, and the
            // stream cut to their length, so no infected byte stays behind them.
            HRXEx hr;
            LARGE_INTEGER start{};
            hr = pstDataIn->Seek(start, STREAM_SEEK_SET, nullptr);
            ULONG written = 0;
            hr = pstDataIn->Write(cured.p, curedLength, &written);
            ULARGE_INTEGER size{};
            size.QuadPart = curedLength;
            hr = pstDataIn->SetSize(size);
        }
        return S_OK;
    } catch (const HRXEx& e) {
        return LogFailure(kName, e.GetHr());
    } catch (const std::bad_alloc&) {
        return LogFailure(kName, E_OUTOFMEMORY);
    }
}

// ---- spam -----------------------------------------------------------------------

void CKRXScanEngineProxy::CheckSpam(const std::wstring& profile, const void* bytes, size_t byteLength,
                                    const wchar_t* text, LONG textLength, LONG* verdict, LONG* pnScore,
                                    std::vector<wchar_t>& reason) {
    // The reason vector must hold kSpamTextCapacity + 1 elements, since the engine is told that
    // capacity. A call that does not reach the engine throws and leaves the client to be
    // destroyed.
    auto client = m_spamClients.Take();
    std::wstring path;
    bool viaFile = WriteTempScanFile(bytes, byteLength, &path);
    // Deletes the temporary file on every way out, including a settings read or an engine call
    // that throws. The path stays empty when no file was written, and nothing is deleted then.
    struct Remove {
        std::wstring* path;
        ~Remove() {
            if (!path->empty())
                DeleteFileW(path->c_str());
        }
    } remove{&path};
    LONG scoreZone = IntSetting(profile, L"Spam\\ScoreTimeZone");
    LONG minZone = IntSetting(profile, L"Spam\\MinTimeZone");
    LONG maxZone = IntSetting(profile, L"Spam\\MaxTimeZone");
    std::wstring list = GetBWLBuffer();
    LONG flags = IntSetting(profile, L"Spam\\Flags");
    LONGLONG value = 0;
    // A message meant for the file road that could not be written goes as text.
    std::wstring converted;
    // Applies only to callers that passed bytes without text, as the stream method does. It covers
    // small messages as well as large ones whose file could not be written.
    if (!viaFile && !text && bytes && byteLength > 0) {
        int n = MultiByteToWideChar(CP_THREAD_ACP, 0, static_cast<const char*>(bytes), int(byteLength),
                                    nullptr, 0);
        // The first call only measures. If nothing can be converted, the check runs on an empty
        // text and does not fail.
        if (n > 0) {
            converted.resize(size_t(n));
            MultiByteToWideChar(CP_THREAD_ACP, 0, static_cast<const char*>(bytes), int(byteLength),
                                converted.data(), n);
        }
        text = converted.c_str();
        textLength = LONG(converted.size());
    }
    bool reached;
    // Both branches pass the same settings, list and outputs; they differ only in the message,
    // which is a path or a text with its length.
    if (viaFile) {
        reached = client->check_file(flags, list.c_str(), nullptr, maxZone, minZone, scoreZone, path.c_str(),
                                     nullptr, verdict, pnScore, kSpamTextCapacity, reason.data(), nullptr, 0,
                                     nullptr, &value);
    } else {
        reached = client->check_text(flags, list.c_str(), nullptr, maxZone, minZone, scoreZone, textLength,
                                     text, nullptr, verdict, pnScore, kSpamTextCapacity, reason.data(),
                                     nullptr, 0, nullptr, &value);
    }
    if (!reached)
        Fail(HRESULT(0xFFFFFFFF));
    client.Keep();
}

namespace {

void PublishSpam(LONG verdict, const std::vector<wchar_t>& reason, RegistrationType* pScanResult,
                 BSTR* pbstrTextResult) {
    // No text is handed out for a clean message, and the caller's text pointer is left as it was.
    if (verdict < 1) {
        if (pScanResult)
            *pScanResult = rtClean;
        return;
    }
    // Allocated before any output is written, so running out of memory does not leave a spam
    // verdict without its text. SysAllocString stops at the first zero, which the zero-filled
    // vector supplies.
    BSTR text = SysAllocString(reason.data());
    if (!text)
        Fail(E_OUTOFMEMORY);
    if (pScanResult)
        *pScanResult = rtSpam;
    HandOut(text, pbstrTextResult);
}

} // namespace

// With the check switched off the verdict stays 0 and the message is reported clean without asking
// the engine; pnScore is not written then. Unlike the other scan methods it returns errors without
// logging them.
HRESULT CKRXScanEngineProxy::ScanBufferForSpam(BSTR bstrDataIn, SAFEARRAY* psaAdditionalInfo,
                                               RegistrationType* pScanResult, LONG* pnScore,
                                               BSTR* pbstrTextResult, LONG lSpamCheckEnabled) {
    PROXY_TRACE("CKRXScanEngineProxy::ScanBufferForSpam");
    try {
        LONG verdict = 0;
        std::vector<wchar_t> reason(kSpamTextCapacity + 1, L'\0');
        if (lSpamCheckEnabled != 0) {
            PropertyMap props;
            ServiceUtils::SafeArrayPtr2Map(psaAdditionalInfo, props);
            // Used when no properties came or ProfileName is missing, empty or no text. This is
            // more lenient than the virus scan, which insists on a name.
            std::wstring profile = DefaultProfile();
            if (!props.empty()) {
                std::wstring named = OptionalString(props, L"ProfileName");
                if (!named.empty())
                    profile = named;
                std::wstring sender = OptionalString(props, L"PR_SENDER_EMAIL_ADDRESS");
                // A listed sender ends the call as clean before an engine client is leased.
                if (ExcludeSpamSift(sender)) {
                    if (pScanResult)
                        *pScanResult = rtClean;
                    return S_OK;
                }
            }
            CheckSpam(profile, bstrDataIn, SysStringByteLen(bstrDataIn), bstrDataIn,
                      LONG(SysStringLen(bstrDataIn)), &verdict, pnScore, reason);
        }
        PublishSpam(verdict, reason, pScanResult, pbstrTextResult);
        return S_OK;
    } catch (const HRXEx& e) {
        return e.GetHr();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CKRXScanEngineProxy::ScanStreamForSpam(IStream* pstDataIn, BSTR bstrProfileName, BSTR bstrSenderEmail,
                                               LONG lSpamCheckEnabled, RegistrationType* pScanResult,
                                               LONG* pnScore, BSTR* pbstrTextResult) {
    static const char kName[] = "CKRXScanEngineProxy::ScanStreamForSpam";
    PROXY_TRACE(kName);
    try {
        std::string message;
        // The stream is read before the switch is looked at, so a null or failing stream is an
        // error even with the check disabled.
        ULONG length = ReadStreamToText(pstDataIn, message);
        LONG verdict = 0;
        std::vector<wchar_t> reason(kSpamTextCapacity + 1, L'\0');
        if (lSpamCheckEnabled != 0) {
            if (ExcludeSpamSift(Text(bstrSenderEmail))) {
                if (pScanResult)
                    *pScanResult = rtClean;
                return S_OK;
            }
            // Large messages go by file; the rest as wide text of the thread's code page.
            CheckSpam(Text(bstrProfileName), message.data(), length, nullptr, 0, &verdict, pnScore, reason);
        }
        PublishSpam(verdict, reason, pScanResult, pbstrTextResult);
        return S_OK;
    } catch (const HRXEx& e) {
        return LogFailure(kName, e.GetHr());
    } catch (const std::bad_alloc&) {
        return LogFailure(kName, E_OUTOFMEMORY);
    }
}

bool CKRXScanEngineProxy::ExcludeSpamSift(const std::wstring& sender) {
    PROXY_TRACE("CKRXScanEngineProxy::ExcludeSpamSift");
    try {
        size_t at = sender.find(L'@');
        if (sender.empty() || at == std::wstring::npos)
            return false;
        // Starts at the first @ and keeps it, so the comparison covers the whole domain and
        // "@example.org" does not match a line for "@mail.example.org".
        std::wstring domain = sender.substr(at);
        std::wstring list = GetBWLBuffer();
        size_t start = 0;
        while (start < list.size()) {
            // Example: in "+*@a.org\r\n" the line feed is at 9, so end is 8 and the line is
            // "+*@a.org"; the next search starts at 10. A last line without a line feed is taken
            // to its end.
            size_t lf = list.find(L'\n', start);
            std::wstring line;
            if (lf == std::wstring::npos) {
                line = list.substr(start);
            } else {
                // The character before the line feed is taken for the carriage return.
                size_t end = lf > start ? lf - 1 : start;
                line = list.substr(start, end - start);
            }
            if (line.size() >= 2 && line.compare(0, 2, L"+*") == 0 &&
                line.compare(2, std::wstring::npos, domain) == 0)
                return true;
            if (lf == std::wstring::npos)
                break;
            start = lf + 1;
        }
        return false;
    } catch (...) {
        PROXY_LOG(3, "ExcludeSpamSift error!");
        return false;
    }
}

// Returns the cached list and reloads it when the settings flag a change or on the first call. The
// lock covers both the check and the reload, so two callers cannot load at once. The result is a
// copy made before the lock is released, so a later reload does not affect it.
std::wstring CKRXScanEngineProxy::GetBWLBuffer() {
    PROXY_TRACE("CKRXScanEngineProxy::GetBWLBuffer");
    EnterCriticalSection(&m_bwlLock);
    struct Leave {
        CRITICAL_SECTION* lock;
        ~Leave() { LeaveCriticalSection(lock); }
    } leave{&m_bwlLock};

    LONG changed = SettingsHelpers::GetDWORDSetting(kListKey, L"GlobalBWLFileChanged");
    if (changed != 0 || m_bwlReloadPending) {
        // Both triggers are cleared before the outcome is known, so a file that cannot be read is
        // not tried again until the settings flag a change.
        m_bwlReloadPending = 0;
        // Cleared before the file is read, so a change written meanwhile sets it
        // again and is loaded by the next request.
        CComVariant zero(LONG(0));
        SettingsHelpers::SetSetting(kListKey, L"GlobalBWLFileChanged", zero);
        LONG enabled = SettingsHelpers::GetDWORDSetting(kListKey, L"GlobalBWLEnabled");
        std::wstring file = SettingsHelpers::GetStringSetting(kListKey, L"GlobalBWLFile");
        std::wstring text;
        if (!file.empty() && enabled != 0) {
            // Shares reading and writing, so another process that has the list open for editing
            // does not make the open fail.
            HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                DWORD size = GetFileSize(h, nullptr);
                if (size != INVALID_FILE_SIZE && size != 0) {
                    std::vector<uint8_t> bytes(size);
                    DWORD read = 0;
                    // Only whole UTF-16 units are decoded: of 7 bytes read, 6 are used.
                    if (ReadFile(h, bytes.data(), size, &read, nullptr)) {
                        // The file is UTF-16LE; wchar_t is wider here, so decode it.
                        std::wstring all = platform::FromUtf16LE(
                            std::string_view(reinterpret_cast<const char*>(bytes.data()), read - read % 2));
                        // A byte-order mark left in place would stand before the first line's "+*"
                        // and keep that line from matching.
                        if (!all.empty() && all[0] == 0xFEFF)
                            all.erase(0, 1);
                        // Cut at the first zero, because the engine gets the list as a
                        // zero-terminated string; this way the sender check sees the same entries.
                        text = all.substr(0, all.find(L'\0'));
                    }
                }
                CloseHandle(h);
            }
        }
        // Assigned even when nothing was loaded, so switching the list off or clearing its file
        // name also empties the cache.
        m_bwlText = text;
    }
    return m_bwlText;
}

// ---- version and reload ---------------------------------------------------------

HRESULT CKRXScanEngineProxy::GetVersionString(BSTR* pbstrAVVersion, BSTR* pbstrSpamVer) {
    // Collects two texts from two engines, each with its own lease. The scan engine must answer,
    // or the call fails; the spam engine may fail, and its text is then whatever the zeroed buffer
    // holds.
    static const char kName[] = "CKRXScanEngineProxy::GetVersionString";
    PROXY_TRACE(kName);
    try {
        std::wstring line;
        {
            auto client = m_scanClients.Take();
            engine_version_t a{}, b{};
            LONG c = 0, d = 0, count = 0;
            WCHAR* text = nullptr;
            base_file_record_t* records = nullptr;
            ULONG got = client->get_engine_info(&a, &b, &c, &d, &text, &count, &records);
            if (got != 0)
                client.Keep();
            // Releases the engine's text and records through references, so it sees the values as
            // they are on leaving the block. It is set up before the check below, so the failing
            // path frees them as well.
            struct Free {
                WCHAR*& text;
                LONG& count;
                base_file_record_t*& records;
                ~Free() { kyrix::free_engine_info(text, count, records); }
            } release{text, count, records};
            if (got == 0 || count < 1 || !records)
                Fail(HRESULT(0xFFFFFFFF));
            // Adds up the virus records of all bases, while the date in the line comes from the
            // first base only. The check above guarantees that records[0] exists.
            ULONG sum = 0;
            for (LONG i = 0; i < count; ++i)
                sum += records[i].record_count;
            PropertyMap values;
            SettingsHelpers::EnumValues(SettingNames::AppRoot, L"", values);
            line = FormatVersionLine(ProductVersionText(values), a, b, sum, records[0].time);
            // Caps the line at 10239 characters; longer text is cut and does not cause an error.
            if (line.size() > 10239)
                line.resize(10239);
        }
        std::vector<wchar_t> first(260, L'\0'), second(260, L'\0');
        {
            auto spam = m_spamClients.Take();
            // A tiny text that serves only to make the engine answer. Verdict, score and the first
            // buffer are ignored; the version is what the call writes to the second buffer.
            static const wchar_t kDummy[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0};
            LONG verdict = 0, score = 0;
            LONGLONG value = 0;
            if (spam->check_text(0x80701, nullptr, nullptr, -1201, 1200, 0, 10, kDummy, nullptr, &verdict,
                                 &score, 259, first.data(), nullptr, 260, second.data(), &value))
                spam.Keep();
        }
        // The call was offered all 260 elements, so the last one is overwritten to guarantee an
        // end for SysAllocString.
        second.back() = L'\0';
        // Both strings exist before either is handed out, so the caller gets the two together or
        // none. If the second allocation fails, the first is freed here.
        BSTR av = NewBstr(line);
        BSTR sv = SysAllocString(second.data());
        if (!sv) {
            SysFreeString(av);
            Fail(E_OUTOFMEMORY);
        }
        HandOut(av, pbstrAVVersion);
        HandOut(sv, pbstrSpamVer);
        return S_OK;
    } catch (const HRXEx& e) {
        return LogFailure(kName, e.GetHr());
    } catch (const std::bad_alloc&) {
        return LogFailure(kName, E_OUTOFMEMORY);
    }
}

// Ignores its argument and uses a client of its own instead of a pooled one. Any result other than
// 0 is reported as 0xFFFFFFFF, so the engine's own code does not reach the caller.
HRESULT CKRXScanEngineProxy::ReloadBases(BSTR) {
    CScanEngineClient client;
    return client.reload_bases() == 0 ? S_OK : HRESULT(0xFFFFFFFF);
}
