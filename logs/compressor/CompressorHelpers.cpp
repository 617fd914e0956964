/*
 * Keeps the deferred lists and the pack time for the process, and works out the compressor's
 * folders and date stamps. State() loads the lists and the time from LogSettings on first use; the
 * getters then answer from that copy, and the setters change the copy and write it through.
 * ListStrings and MakeList convert between a VARIANT list and a vector for callers that edit one.
 * The folder functions fall back on one another, from a registry value down to a default below the
 * install folder.
 */
#include "logs/compressor/CompressorHelpers.h"

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/HRX.h"
#include "Common/LogSettings.h"
#include "Common/Singleton.h"
#include "platform/base/LastError.h"
#include "platform/base/Time.h"
#include "platform/base/WinError.h"
#include "platform/file/File.h"
#include "platform/registry/Registry.h"

#include <cstdio>
#include <mutex>

namespace {

// Owns its three variants: they are initialised before the first VariantCopy, which clears its
// target, and cleared at destruction.
struct DeferredState {
    bool loaded = false;
    VARIANT lists[3];
    double lastPackTime = 0;
    DeferredState() {
        for (VARIANT& v : lists)
            VariantInit(&v);
    }
    ~DeferredState() {
        for (VARIANT& v : lists)
            VariantClear(&v);
    }
    void Load() {
        // Loads once. Values changed elsewhere afterwards are not picked up until ResetState.
        if (loaded)
            return;
        LogSettings& settings = stdex::singleton<LogSettings>::Instance();
        VariantCopy(&lists[0], &settings.PackPath());
        VariantCopy(&lists[1], &settings.PackArcPath());
        VariantCopy(&lists[2], &settings.PackOrigPath());
        lastPackTime = settings.LastPackTime();
        loaded = true;
    }
};

DeferredState& State() {
    static DeferredState state;
    state.Load();
    return state;
}

void LogLine(int level, const std::wstring& text) {
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    if (logger.IsEnabled(level))
        logger.Write(__FILE__, __LINE__, text, nullptr);
}

// Strips the array and by-reference flags and looks at the element type: VT_ARRAY | VT_BSTR passes
// as VT_BSTR, while VT_ARRAY | VT_VARIANT and VT_ERROR are refused.
bool StringOrEmpty(VARTYPE type) {
    VARTYPE base = type & ~(VT_ARRAY | VT_BYREF);
    return base == VT_EMPTY || base == VT_BSTR;
}

std::wstring Format(const wchar_t* format, unsigned a, unsigned b, unsigned c) {
    wchar_t buffer[64];
    std::swprintf(buffer, 64, format, a, b, c);
    return buffer;
}

} // namespace

namespace helpers {

void GetDeffered(VARIANT* paths, VARIANT* archives, VARIANT* names) {
    CFunctionTracer tracer("helpers::GetDeffered", __FILE__, __LINE__);
    DeferredState& state = State();
    VARIANT* targets[3] = {paths, archives, names};
    for (int i = 0; i < 3; ++i) {
        // The targets must be initialised variants, since their old content is released here.
        VariantClear(targets[i]);
        HRESULT hr = VariantCopy(targets[i], &state.lists[i]);
        if (FAILED(hr))
            throw HRXEx(hr);
        if (!StringOrEmpty(V_VT(targets[i]))) {
            LogLine(1, L"Wrong attribute type");
            throw HRXEx(E_INVALIDARG);
        }
    }
}

// Stores and writes one list after the other. The sources must not be the kept lists themselves,
// because each kept list is cleared before its source is copied.
void ApplyDeffered(const VARIANT* paths, const VARIANT* archives, const VARIANT* names) {
    CFunctionTracer tracer("helpers::ApplyDeffered", __FILE__, __LINE__);
    DeferredState& state = State();
    LogSettings& settings = stdex::singleton<LogSettings>::Instance();
    const VARIANT* sources[3] = {paths, archives, names};
    for (int i = 0; i < 3; ++i) {
        VariantClear(&state.lists[i]);
        HRESULT hr = VariantCopy(&state.lists[i], sources[i]);
        if (FAILED(hr)) {
            // Marks the list as unusable: a later GetDeffered then throws E_INVALIDARG instead of
            // taking it for an empty list.
            V_VT(&state.lists[i]) = VT_ERROR;
            V_ERROR(&state.lists[i]) = hr;
            throw HRXEx(hr);
        }
        std::wstring multi = SafeArrayToMultiString(&state.lists[i]);
        if (i == 0)
            settings.WritePackPath(multi.c_str());
        else if (i == 1)
            settings.WritePackArcPath(multi.c_str());
        else
            settings.WritePackOrigPath(multi.c_str());
    }
}

// Going through State() makes sure the lists are loaded before the type is read.
VARTYPE PackPathType() {
    return V_VT(&State().lists[0]);
}

// Gives one string per array element, with an empty string for an element that cannot be read or
// is no string. Dropping such an element would shift the later ones against the parallel lists.
std::vector<std::wstring> ListStrings(const VARIANT* list) {
    std::vector<std::wstring> out;
    if (!list)
        return out;
    if (V_VT(list) == VT_BSTR) {
        out.emplace_back(V_BSTR(list) ? V_BSTR(list) : L"");
        return out;
    }
    if (!(V_VT(list) & VT_ARRAY) || !V_ARRAY(list))
        return out;
    SAFEARRAY* array = V_ARRAY(list);
    // With these starting bounds the loop does not run if the bounds cannot be read.
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(array, 1, &lower);
    SafeArrayGetUBound(array, 1, &upper);
    VARTYPE element = V_VT(list) & ~VT_ARRAY;
    for (LONG i = lower; i <= upper; ++i) {
        if (element == VT_BSTR) {
            BSTR text = nullptr;
            if (SUCCEEDED(SafeArrayGetElement(array, &i, &text))) {
                out.emplace_back(text ? text : L"");
                // SafeArrayGetElement hands out a copy of the string, which has to be freed here.
                SysFreeString(text);
            } else {
                out.emplace_back();
            }
        } else if (element == VT_VARIANT) {
            VARIANT v;
            VariantInit(&v);
            if (SUCCEEDED(SafeArrayGetElement(array, &i, &v)) && V_VT(&v) == VT_BSTR && V_BSTR(&v))
                out.emplace_back(V_BSTR(&v));
            else
                out.emplace_back();
            VariantClear(&v);
        } else {
            out.emplace_back();
        }
    }
    return out;
}

// The list must be an initialised variant. Its old content is released first, so it is left empty
// when there are no strings or the array cannot be allocated.
void MakeList(const std::vector<std::wstring>& strings, VARIANT* list) {
    VariantClear(list);
    if (strings.empty())
        return;
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(strings.size()));
    if (!array)
        throw HRXEx(E_OUTOFMEMORY);
    for (LONG i = 0; i < static_cast<LONG>(strings.size()); ++i) {
        BSTR text = SysAllocString(strings[static_cast<size_t>(i)].c_str());
        // The array stores its own copy of the string, so the local one is freed right after.
        SafeArrayPutElement(array, &i, text);
        SysFreeString(text);
    }
    // From here the variant owns the array, and VariantClear destroys both.
    V_VT(list) = VT_ARRAY | VT_BSTR;
    V_ARRAY(list) = array;
}

double GetLastPackTime() {
    return State().lastPackTime;
}

void SetLastPackTime(double date) {
    State().lastPackTime = date;
    wchar_t text[64];
    // Seventeen significant digits are enough for a double to be read back as exactly the same
    // value.
    std::swprintf(text, 64, L"%.17g", date);
    stdex::singleton<LogSettings>::Instance().WriteLastPackTime(text);
}

// Returns an empty string for a missing key, an unreadable value or a type other than text. The
// folder functions take that as "not set" and use their default.
std::wstring ReadRegString(const wchar_t* keyPath, const wchar_t* valueName) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::wstring();
    std::wstring text;
    DWORD type = REG_NONE;
    bool ok = LogSettings::ReadStringValue(key, valueName, &text, &type);
    RegCloseKey(key);
    if (!ok || (type != REG_SZ && type != REG_EXPAND_SZ))
        return std::wstring();
    return text;
}

std::wstring AddTrailingBackslash(const std::wstring& path) {
    std::wstring out = path;
    if (!EndsWithPathSeparator(out))
        AppendPathSeparator(out);
    return out;
}

std::wstring GetInstallFolder() {
    std::wstring folder = ReadRegString(kSuiteKeyPath, L"InstallPath");
    if (folder.empty()) {
        // With no install path in the registry the user's temporary folder stands in for it.
        wchar_t temp[MAX_PATH + 1] = {};
        GetTempPathW(MAX_PATH + 1, temp);
        folder = temp;
    }
    return AddTrailingBackslash(folder);
}

std::wstring GetDefaultLogsFolder() {
    // The same folder the logging writes the logs into, so that archives and logs
    // share one tree whatever the letter case of its name.
    std::wstring logs = stdex::singleton<LogSettings>::Instance().LogsFolder();
    if (!logs.empty())
        return AddTrailingBackslash(logs);
    std::wstring folder = GetInstallFolder() + L"Logs";
    return AddTrailingBackslash(folder);
}

// The debug path, when set, takes precedence over the normal logs folder, and it also moves the
// default archives folder along.
std::wstring GetLogsFolder() {
    std::wstring debug = ReadRegString(kLoggingKeyPath, L"DebugLogsPath");
    if (!debug.empty())
        return AddTrailingBackslash(debug);
    return GetDefaultLogsFolder();
}

std::wstring GetArcsFolder() {
    std::wstring arcs = ReadRegString(kSuiteKeyPath, L"ArcsPath");
    if (!arcs.empty())
        return AddTrailingBackslash(arcs);
    // GetLogsFolder ends with a separator, so the subfolder name can be appended as it is.
    return AddTrailingBackslash(GetLogsFolder() + L"Compressed");
}

// Creates each level from the top. For "C:\a\b" it creates "C:\a", then "C:\a\b"; the final call
// finds the folder there and succeeds. A name without a separator is handled by that final call
// alone. The first level that cannot be created ends the work with false, and the levels made
// before it remain.
bool MakeFolders(const std::wstring& path) {
    auto create = [](const std::wstring& folder) {
        if (folder.empty() || CreateDirectoryW(folder.c_str(), nullptr))
            return true;
        DWORD error = GetLastError();
        // An existing folder counts as success, which the upper levels usually need.
        return error == ERROR_ALREADY_EXISTS;
    };
    size_t at = path.find_first_of(L"\\/");
    if (at != std::wstring::npos) {
        for (;;) {
            size_t next = path.find_first_of(L"\\/", at + 1);
            std::wstring part = next == std::wstring::npos ? path : path.substr(0, next);
            // The part before the first separator (a drive, or nothing for "/") is never created.
            if (!create(part))
                return false;
            if (next == std::wstring::npos)
                break;
            at = next;
        }
    }
    return create(path);
}

// Local date with two-digit month and day, such as "2024.03.07", so stamps of four-digit years
// sort as text in date order.
std::wstring GetDateStamp() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    return Format(L"%u.%.2u.%.2u", now.wYear, now.wMonth, now.wDay);
}

// Gives, for example, "2024.03.07_09_05_00". Underscores stand where a time would have colons,
// which Windows file names do not allow.
std::wstring GetDateTimeStamp() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    wchar_t buffer[64];
    std::swprintf(buffer, 64, L"%u.%.2u.%.2u_%.2u_%.2u_%.2u", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond);
    return buffer;
}

// Must keep the same pattern as GetDateStamp, so that a computed date can be compared with
// existing stamps as text.
std::wstring FormatDateStamp(double date) {
    SYSTEMTIME time{};
    VariantTimeToSystemTime(date, &time);
    return Format(L"%u.%.2u.%.2u", time.wYear, time.wMonth, time.wDay);
}

// Day first and with unpadded milliseconds, such as "07.03.2024 09:05:00.0", so unlike the date
// stamps this text does not sort by time.
std::wstring FormatPackTime(double date) {
    SYSTEMTIME time{};
    VariantTimeToSystemTime(date, &time);
    wchar_t buffer[80];
    std::swprintf(buffer, 80, L"%.2u.%.2u.%.2u %.2u:%.2u:%.2u.%u", time.wDay, time.wMonth, time.wYear,
                  time.wHour, time.wMinute, time.wSecond, time.wMilliseconds);
    return buffer;
}

// A DATE counts days, with the time of day as the fraction: noon on 7 March 2024 is 45358.5, and
// adding 1 means one day later. The value is local time, like the stamps.
double GetNowAsDate() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    DATE date = 0;
    SystemTimeToVariantTime(&now, &date);
    return date;
}

void ResetState() {
    DeferredState& state = State();
    for (VARIANT& v : state.lists)
        VariantClear(&v);
    // Load returns at once while this flag is set, so it has to be dropped first.
    state.loaded = false;
    state.Load();
}

} // namespace helpers
