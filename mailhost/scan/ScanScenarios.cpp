/*
 * Turns one message or attachment into a verdict: the engine examines the stream, the registrator
 * records the outcome, and profile settings or the registrator's answer pick the action. The
 * Scenario functions pack their lists as SAFEARRAYs for Register, whose updated VARIANT then feeds
 * the decision, in ProceedResults for viruses and filters and in the SpamAction bits for spam. A
 * failing engine call is retried once, after WaitForProcess has seen the engine process. The probe
 * and pause hooks are shared by the whole process, while the rest of the state lives in the
 * arguments.
 */
#include "mailhost/scan/ScanUtils.h"

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/HRX.h"
#include "Common/Helpers/CVariantArray.h"
#include "Common/Settings/SettingsHelpers.h"

#include "platform/automation/AtlTypes.h"
#include "platform/base/Time.h"
#include "platform/kernel/Process.h"
#include "platform/registry/Registry.h"

#include <atomic>

namespace ScanUtils {

namespace {

// The failure bit is set, so FAILED is true for it, yet the virus scenario takes it as a verdict
// on the object and has to exclude it by name in its FAILED tests.
const HRESULT kBadObject = HRESULT(0x80000000);
const HRESULT kEngineUnreachable = HRESULT(0xFFFFFFFF);

// The name must match exactly, so a difference in letter case counts as not found.
bool SnapshotProbe(const std::wstring& name) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return false; // a failing snapshot counts as not found
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    bool found = false;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found;
         more = Process32NextW(snapshot, &entry))
        found = name == entry.szExeFile;
    CloseHandle(snapshot);
    return found;
}

void SleepPause(DWORD milliseconds) {
    Sleep(milliseconds);
}

// Atomic because SetProcessWaitHooks may swap a hook while another thread is inside
// WaitForProcess, which loads it anew on each round.
std::atomic<ProcessProbe> g_probe{&SnapshotProbe};
std::atomic<PauseFn> g_pause{&SleepPause};

const VARIANT* Find(const PropertyMap& map, const wchar_t* name) {
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

// The BSTR still belongs to the map, so callers must not free it. A missing entry and one of
// another type both give null.
BSTR TextOrNull(const PropertyMap& map, const wchar_t* name) {
    const VARIANT* v = Find(map, name);
    return v && v->vt == VT_BSTR ? v->bstrVal : nullptr;
}

void Rewind(IStream* stream) {
    LARGE_INTEGER zero{};
    HRXEx hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    (void)hr;
}

// A "FilteringDetails"/"SpamDetails" virus list of one entry.
void DetailsList(const wchar_t* entry, const std::wstring& text, CVariantArray& out) {
    VirusMap viruses;
    PropertyMap details;
    details.insert(std::make_pair(std::wstring(L"InfectionName"), CComVariant(text.c_str())));
    details.insert(std::make_pair(std::wstring(L"InfectionType"), CComVariant(ULONG(0xFFFFFFFF))));
    viruses.insert(std::make_pair(std::wstring(entry), details));
    ServiceUtils::MultiMap2SafeArray(viruses, out);
}

SAFEARRAY* UpdatedArray(const VARIANT& updated) {
    return (updated.vt & VT_ARRAY) ? updated.parray : nullptr;
}

void Register(const ScanComponents& c, RegistrationType rt, SAFEARRAY* viruses, SAFEARRAY* infected,
              const PropertyMap& properties, VARIANT& updated) {
    if (!c.registrator)
        throw HRXEx(E_POINTER);
    CVariantArray props;
    ServiceUtils::Map2SafeArray(properties, props);
    // Clearing frees whatever the VARIANT held. It is then typed as an array with a null pointer,
    // so the registrator writes its result straight into it and the owner's later clear destroys
    // that array.
    VariantClear(&updated);
    updated.vt = VT_ARRAY | VT_VARIANT;
    updated.parray = nullptr;
    HRXEx hr = c.registrator->RegisterInfection(rt, viruses, infected, props.GetArray(), &updated.parray);
    (void)hr;
}

void LogEngineError(const wchar_t* text, const char* function, HRESULT code) {
    SCAN_LOG(3, text);
    SCAN_LOG(3, "Error in " << function << ": " << int(code));
}

} // namespace

// A null argument restores the built-in probe or Sleep.
void SetProcessWaitHooks(ProcessProbe probe, PauseFn pause) {
    g_probe = probe ? probe : &SnapshotProbe;
    g_pause = pause ? pause : &SleepPause;
}

namespace {

// A DWORD of the suite root's Settings key, or the default when it is missing.
DWORD SuiteSetting(const wchar_t* name, DWORD fallback) {
    DWORD value = fallback, size = sizeof(value), type = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Norvane\\Strata Suite\\Settings", 0, KEY_READ, &key) ==
        ERROR_SUCCESS) {
        // A separate variable keeps a failed or wrongly typed read from disturbing the default. A
        // four-byte string value, for example, would fit the buffer but is rejected by the type
        // test.
        DWORD read = 0;
        if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&read), &size) ==
                ERROR_SUCCESS &&
            type == REG_DWORD)
            value = read;
        RegCloseKey(key);
    }
    return value;
}

} // namespace

// In milliseconds. WaitForProcess takes 0xFFFFFFFF as no limit, so that registry value makes a
// scan wait until the engine appears.
DWORD EngineWaitTimeout() {
    return SuiteSetting(L"EngineWaitTimeout", 60000);
}

DWORD ComponentsWaitTimeout() {
    return SuiteSetting(L"ComponentsWaitTimeout", 60000);
}

// Reads from the current position, so callers rewind first. content must be null or a BSTR that
// may be freed here; an empty stream returns 0 and leaves it as it was.
ULONG ReadStream(IStream* stream, BSTR& content) {
    CFunctionTracer tracer("ScanUtils::ReadStream", __FILE__, __LINE__, kLogFile);
    if (!stream)
        throw HRXEx(E_POINTER);
    STATSTG stat{};
    HRXEx hr = stream->Stat(&stat, STATFLAG_NONAME);
    ULONG size = ULONG(stat.cbSize.QuadPart & 0xFFFFFFFF);
    if (size == 0)
        return 0;
    BSTR buffer = SysAllocStringByteLen(nullptr, size);
    if (!buffer)
        throw HRXEx(E_OUTOFMEMORY);
    ULONG read = 0;
    HRESULT readHr = stream->Read(buffer, size, &read);
    if (FAILED(readHr)) {
        SysFreeString(buffer);
        throw HRXEx(readHr);
    }
    // Freed only now, so that a failed Read leaves the caller its previous content.
    SysFreeString(content);
    content = buffer;
    return read;
}

// The order of the checks decides: clean bit, cured bit, non-empty updated array, and only then
// the profile's settings. A type with both the infected and cured bits thus gives sr_cured without
// a settings lookup. A null rt counts as no bits set.
ScanResult ProceedResults(const std::wstring& profileKey, const RegistrationType* rt,
                          SAFEARRAY* const* updated, const ScanComponents& components) {
    CFunctionTracer tracer("ScanUtils::ProceedResults", __FILE__, __LINE__, kLogFile);
    int flags = rt ? int(*rt) : 0;
    if (flags & rtClean)
        return sr_clean;
    if (flags & rtCured)
        return sr_cured;
    SAFEARRAY* array = updated ? *updated : nullptr;
    if (array && SafeArrayGetDim(array) >= 1) {
        // These starting bounds describe an empty array, so one whose bounds cannot be read is not
        // taken for a cure. Bounds 0 and 0 mean one element and give sr_cured.
        LONG lower = 0, upper = -1;
        SafeArrayGetLBound(array, 1, &lower);
        SafeArrayGetUBound(array, 1, &upper);
        if (upper >= lower)
            return sr_cured;
    }
    if (flags & rtSuspiciousObject) {
        LONG action = SettingsHelpers::GetDWORDSetting(profileKey, L"Registrator\\SuspiciousAction",
                                                       components.settings.p);
        // 4 lets a suspicious object through; for the uncurable action below, 4 is not special and
        // ends in sr_delete.
        return action == 4 ? sr_clean : action == 3 ? sr_block : sr_delete;
    }
    LONG action =
        SettingsHelpers::GetDWORDSetting(profileKey, L"Registrator\\UncurableAction", components.settings.p);
    return action == 3 ? sr_block : sr_delete;
}

// Returns the raw MAPIAction setting, not a ScanResult, so the caller has to interpret the number.
int ScenarioSuspiciousDistribution(PropertyMap& properties, const std::wstring& profileKey,
                                   bool withAttachments, VARIANT& updated, const ScanComponents& components) {
    CFunctionTracer tracer("ScanUtils::ScenarioSuspiciousDistribution", __FILE__, __LINE__, kLogFile);
    properties.insert(std::make_pair(std::wstring(L"ProfileName"), CComVariant(profileKey.c_str())));
    std::wstring description = SettingsHelpers::GetStringSetting(
        profileKey,
        withAttachments ? L"AntiDistribution\\Description" : L"AntiDistribution\\DescriptionWithoutAttach",
        components.settings.p);
    CVariantArray viruses;
    DetailsList(L"FilteringDetails", description, viruses);
    Register(components, rtSuspiciousDistribution, viruses.GetArray(), nullptr, properties, updated);
    return SettingsHelpers::GetDWORDSetting(profileKey, L"AntiDistribution\\MAPIAction",
                                            components.settings.p);
}

ScanResult ScenarioFiltered(const PropertyMap& properties, const std::wstring& profileKey,
                            const std::wstring& filterText, VARIANT& updated,
                            const ScanComponents& components) {
    CFunctionTracer tracer("ScanUtils::ScenarioFiltered", __FILE__, __LINE__, kLogFile);
    CVariantArray viruses;
    DetailsList(L"FilteringDetails", filterText, viruses);
    Register(components, rtFiltered, viruses.GetArray(), nullptr, properties, updated);
    RegistrationType rt = rtFiltered;
    SAFEARRAY* array = UpdatedArray(updated);
    return ProceedResults(profileKey, &rt, &array, components);
}

ScanResult ScenarioVirusesScanning(IStream* stream, const PropertyMap& properties,
                                   const std::wstring& profileKey, VARIANT& updated,
                                   const ScanComponents& components) {
    CFunctionTracer tracer("ScanUtils::ScenarioVirusesScanning", __FILE__, __LINE__, kLogFile);
    if (!components.engine || !stream)
        throw HRXEx(E_POINTER);
    BSTR fileName = TextOrNull(properties, L"PR_ATTACH_FILENAME");
    BSTR profile = TextOrNull(properties, L"ProfileName");
    RegistrationType rt = RegistrationType(0);
    CComVariant viruses;
    // Serves the first try and the retry. Clearing viruses destroys a list left by a failed first
    // call, which would leak once the pointer is reset.
    auto scan = [&]() {
        viruses.Clear();
        viruses.vt = VT_ARRAY | VT_VARIANT;
        viruses.parray = nullptr;
        CComBSTR text;
        Rewind(stream); // the engine reads from the current position
        return components.engine->ScanStreamForViruses(stream, fileName, profile, &rt, &viruses.parray,
                                                       &text);
    };
    HRESULT hr = scan();
    if (FAILED(hr) && hr != kBadObject) {
        if (hr == kEngineUnreachable)
            LogEngineError(L"Engine error! Message could not be checked for virus. Try one more time.",
                           "ScanUtils::ScenarioVirusesScanning", hr);
        // The wait returns at once when the process is already running, so a failure with a live
        // engine is simply tried again. A second failure goes to the caller as an exception.
        if (!WaitForProcess(kEngineProcess, EngineWaitTimeout()))
            throw HRXEx(hr); // the engine did not come back within the bound
        hr = scan();
        if (FAILED(hr) && hr != kBadObject) {
            if (hr == kEngineUnreachable)
                LogEngineError(L"Engine error! Message could not be checked for virus.",
                               "ScanUtils::ScenarioVirusesScanning", hr);
            throw HRXEx(hr);
        }
    }
    if (hr == kBadObject) {
        // Whatever type and list the engine left are dropped. The emptied VARIANT has no VT_ARRAY
        // bit, so Register gets a null list.
        rt = rtBadObject;
        viruses.Clear();
    }
    SCAN_LOG(3, "Check result: rt = " << RegistrationTypeToString(rt));

    PropertyMap infected;
    std::wstring name = fileName ? std::wstring(fileName, SysStringLen(fileName)) : std::wstring();
    infected.insert(std::make_pair(std::wstring(L"FileName"), CComVariant(name.c_str())));
    // Only these outcomes carry the body into the registration. The engine may have moved the
    // stream position, hence another rewind before reading.
    if (int(rt) & (rtInfected | rtSuspiciousObject | rtBadObject)) {
        Rewind(stream);
        BSTR body = nullptr;
        ReadStream(stream, body);
        CComVariant value;
        value.vt = VT_BSTR;
        value.bstrVal = body;
        infected.insert(std::make_pair(std::wstring(L"FileBody"), value));
    }
    CVariantArray infectedArray;
    ServiceUtils::Map2SafeArray(infected, infectedArray);
    Register(components, rt, (viruses.vt & VT_ARRAY) ? viruses.parray : nullptr, infectedArray.GetArray(),
             properties, updated);
    // Without a file name, an object that is neither clean nor cured is blocked outright; settings
    // and a non-empty updated array are not consulted.
    if (name.empty() && !(int(rt) & (rtClean | rtCured)))
        return sr_block;
    SAFEARRAY* array = UpdatedArray(updated);
    return ProceedResults(profileKey, &rt, &array, components);
}

ScanResult ScenarioSpamScanning(IStream* stream, PropertyMap& properties, BSTR& newSubject, int& score,
                                std::wstring& details, const ScanComponents& components) {
    CFunctionTracer tracer("ScanUtils::ScenarioSpamScanning", __FILE__, __LINE__, kLogFile);
    if (!components.engine || !stream)
        throw HRXEx(E_POINTER);
    RegistrationType rt = rtClean;
    LONG engineScore = 0;
    CComBSTR text;
    auto scan = [&]() {
        text.Empty();
        Rewind(stream);
        return components.engine->ScanStreamForSpam(stream, TextOrNull(properties, L"ProfileName"),
                                                    TextOrNull(properties, L"PR_SENDER_EMAIL_ADDRESS"), 1,
                                                    &rt, &engineScore, &text);
    };
    HRESULT hr = scan();
    if (FAILED(hr)) {
        if (hr == kEngineUnreachable)
            LogEngineError(L"Engine error! Message could not be checked for spam. Try one more time.",
                           "ScanUtils::ScenarioSpamScanning", hr);
        if (!WaitForProcess(kEngineProcess, EngineWaitTimeout()))
            throw HRXEx(hr);
        hr = scan();
        if (FAILED(hr)) {
            if (hr == kEngineUnreachable)
                LogEngineError(L"Engine error! Message could not be checked for spam.",
                               "ScanUtils::ScenarioSpamScanning", hr);
            throw HRXEx(hr);
        }
    }
    score = int(engineScore);
    // Zero would miss the exact comparison with rtClean further down and be treated as spam.
    if (int(rt) == 0)
        rt = rtClean;
    SCAN_LOG(3, "Check result: rt = " << RegistrationTypeToString(rt) << "; lScore = " << score);

    PropertyMap infected;
    infected.insert(std::make_pair(std::wstring(L"SpamScore"), CComVariant(LONG(score))));
    details = text.m_str ? std::wstring(text.m_str, SysStringLen(text.m_str)) : std::wstring();
    CVariantArray viruses;
    DetailsList(L"SpamDetails", details, viruses);
    // Rewrites the lists inside the caller's map, so the caller sees the change too. An entry that
    // SplitAddress rejects throws here, after the scan but before anything is registered.
    for (const wchar_t* name : {L"PR_ADDR_TO", L"PR_ADDR_CC"}) {
        auto it = properties.find(name);
        if (it != properties.end() && it->second.vt == VT_BSTR)
            ConvertToSmtpAddr(it->second.bstrVal);
    }
    CVariantArray infectedArray;
    ServiceUtils::Map2SafeArray(infected, infectedArray);
    CComVariant updated;
    Register(components, rt, viruses.GetArray(), infectedArray.GetArray(), properties, updated);

    PropertyMap changes;
    if (updated.parray)
        ServiceUtils::SafeArrayPtr2Map(updated.parray, changes);
    ScanResult result = sr_clean;
    // Comes after Register, so clean mail is registered as well, but its SpamAction is ignored and
    // newSubject stays untouched.
    if (int(rt) == rtClean)
        return sr_clean;
    LONG action = 0;
    if (const VARIANT* a = Find(changes, L"SpamAction")) {
        CComVariant asInt;
        if (SUCCEEDED(VariantChangeType(&asInt, a, 0, VT_I4)))
            action = asInt.lVal;
    }
    // 4 counts only when alone. Otherwise the first of 1, 8 and 16 that is set wins, and then 2 or
    // 32 replaces that result. Action 3 (1 + 2) stores the new subject yet returns sr_junk; 24 (8
    // + 16) returns sr_block; 40 (8 + 32) returns sr_redir.
    if (action == 4)
        return sr_clean;
    if (action & 1) {
        BSTR subject = TextOrNull(changes, L"PR_SUBJECT");
        // Copied because subject belongs to changes, which ends with this call. A missing subject
        // gives an empty string, not null.
        BSTR copy = SysAllocStringLen(subject, subject ? SysStringLen(subject) : 0);
        if (!copy)
            throw HRXEx(E_OUTOFMEMORY);
        SysFreeString(newSubject);
        newSubject = copy;
        result = sr_cured;
    } else if (action & 8) {
        result = sr_block;
    } else if (action & 16) {
        result = sr_delete;
    }
    if (action & 2)
        result = sr_junk;
    else if (action & 32)
        result = sr_redir;
    return result;
}

} // namespace ScanUtils

// Probes, then pauses a second, until the pauses add up to timeout. With 2500 it probes at 0, 1000
// and 2000 and gives up when waited is 3000. A timeout of 0 returns false without a probe; time
// spent in the probe is not counted.
bool WaitForProcess(const std::wstring& name, DWORD timeout) {
    CFunctionTracer tracer("WaitForProcess", __FILE__, __LINE__, ScanUtils::kLogFile);
    DWORD waited = 0;
    while (timeout == 0xFFFFFFFF || waited < timeout) {
        if (ScanUtils::g_probe.load()(name))
            return true;
        ScanUtils::g_pause.load()(1000);
        waited += 1000;
    }
    return false;
}
