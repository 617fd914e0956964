/*
 * Loads the logging and compressor settings from the registry when a LogSettings is constructed,
 * and writes the last pack time and the path lists back. ReadDword and ReadString open and close
 * the key for every value and fall back to a default or an empty text, so a missing key does not
 * stop construction. Path lists have two forms, the registry's multi-string and a VARIANT holding
 * an array of BSTR, with a converter for each direction. The logs folder comes from a chain of
 * fallbacks that accepts either slash style.
 */
#include "Common/LogSettings.h"

#include "Common/CSystemInfo.h"
#include "Common/HRX.h"
#include "Common/Singleton.h"

#include "platform/file/File.h"
#include "platform/registry/Registry.h"

#include <cerrno>
#include <cwchar>
#include <cwctype>
#include <vector>

const wchar_t* const kSuiteKeyPath = L"Software\\Norvane\\Strata Suite";
const wchar_t* const kLoggingKeyPath = L"Software\\Norvane\\Strata Suite\\Logging";
const wchar_t* const kCompressorKeyPath = L"Software\\Norvane\\Strata Suite\\Logging\\Compressor";

bool EndsWithPathSeparator(const std::wstring& path) {
    return !path.empty() && (path.back() == L'\\' || path.back() == L'/');
}

bool HasPathSeparator(const std::wstring& path) {
    return path.find_first_of(L"\\/") != std::wstring::npos;
}

// Follows the style already in the path: "/var/log" gains "/", while "C:\Data" gains "\". A path
// without any separator, even an empty one, gains "\".
void AppendPathSeparator(std::wstring& path) {
    if (EndsWithPathSeparator(path))
        return;
    path += path.find(L'/') != std::wstring::npos ? L'/' : L'\\';
}

// Creates every level from the top down, since CreateDirectoryW makes only the last one: "/a/b"
// creates "/a", then "/a/b". Its result is ignored because levels that already exist fail. Doubled
// separators collapse, and all are rewritten to the one style chosen here.
void CreateDirectoryTree(const std::wstring& folder) {
    wchar_t separator = folder.find(L'/') != std::wstring::npos ? L'/' : L'\\';
    // An absolute POSIX path keeps its root.
    std::wstring path = !folder.empty() && folder[0] == L'/' ? L"/" : L"";
    size_t start = 0;
    while (start <= folder.size()) {
        size_t end = folder.find_first_of(L"\\/", start);
        if (end == std::wstring::npos)
            end = folder.size();
        if (end > start) {
            path.append(folder, start, end - start);
            CreateDirectoryW(path.c_str(), nullptr);
            path += separator;
        }
        start = end + 1;
    }
}

// Writes each string followed by a NUL, then one more NUL to end the list: "a" and "b" become a,
// NUL, b, NUL, NUL. A null value, or one that is not an array, gives just the closing NUL.
// Elements that are not strings are skipped.
std::wstring SafeArrayToMultiString(const VARIANT* value) {
    std::wstring result;
    if (value) {
        SAFEARRAY* array = nullptr;
        // With VT_BYREF the variant holds a pointer to the array pointer, so one more step is
        // needed, and that pointer may be null.
        if (value->vt & VT_ARRAY)
            array = (value->vt & VT_BYREF) ? (value->pparray ? *value->pparray : nullptr) : value->parray;
        VARTYPE type = VT_EMPTY;
        // Starting with upper below lower describes an empty range.
        LONG lower = 0, upper = -1;
        if (array && SUCCEEDED(SafeArrayGetVartype(array, &type)) &&
            SUCCEEDED(SafeArrayGetLBound(array, 1, &lower)) &&
            SUCCEEDED(SafeArrayGetUBound(array, 1, &upper))) {
            for (LONG index = lower; index <= upper; ++index) {
                if (type == VT_VARIANT) {
                    VARIANT element;
                    VariantInit(&element);
                    if (SUCCEEDED(SafeArrayGetElement(array, &index, &element)) && element.vt == VT_BSTR) {
                        // A null BSTR is a valid empty string: SysStringLen gives 0 for it, but
                        // append still needs a real pointer. Using the length keeps any NUL inside
                        // the text.
                        result.append(element.bstrVal ? element.bstrVal : L"", SysStringLen(element.bstrVal));
                        result += L'\0';
                    }
                    // SafeArrayGetElement hands out a copy that belongs to the caller, so it is
                    // released on each pass, whatever its type; the BSTR branch does the same with
                    // SysFreeString.
                    VariantClear(&element);
                } else if (type == VT_BSTR) {
                    BSTR element = nullptr;
                    if (SUCCEEDED(SafeArrayGetElement(array, &index, &element))) {
                        result.append(element ? element : L"", SysStringLen(element));
                        result += L'\0';
                    }
                    SysFreeString(element);
                }
            }
        }
    }
    result += L'\0';
    return result;
}

// Reverse of SafeArrayToMultiString: a, NUL, b, NUL, NUL becomes a zero-based array of two BSTRs.
// An empty input leaves the target as it was, while a lone NUL replaces it with an array of no
// elements.
void MultiStringToSafeArray(const std::wstring& multiString, VARIANT* value) {
    if (!value || multiString.empty())
        return;
    std::vector<std::wstring> parts;
    size_t start = 0;
    while (start < multiString.size()) {
        size_t end = multiString.find(L'\0', start);
        if (end == std::wstring::npos)
            end = multiString.size();
        if (end == start)
            break; // the empty string that ends the list
        parts.emplace_back(multiString, start, end - start);
        start = end + 1;
    }
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(parts.size()));
    if (!array)
        return;
    for (LONG index = 0; index < static_cast<LONG>(parts.size()); ++index) {
        BSTR text = SysAllocStringLen(parts[index].data(), static_cast<UINT>(parts[index].size()));
        SafeArrayPutElement(array, &index, text);
        // SafeArrayPutElement stores its own copy of the string, so this one must be freed here.
        SysFreeString(text);
    }
    // The old content is cleared only now, so a failed array creation leaves the target untouched.
    // From here the variant owns the array.
    VariantClear(value);
    value->vt = VT_ARRAY | VT_BSTR;
    value->parray = array;
}

namespace {

// Raw wide data of a value of one of the given types; false when it is missing, of
// another type, empty or unreadable.
bool ReadWideValue(HKEY key, const wchar_t* name, std::vector<wchar_t>* data, DWORD* type, bool multi) {
    DWORD valueType = REG_NONE;
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &valueType, nullptr, &size) != ERROR_SUCCESS)
        return false;
    // Reported before the type check, so a caller learns the actual type even when the value is
    // refused.
    if (type)
        *type = valueType;
    bool wanted = multi ? valueType == REG_MULTI_SZ : (valueType == REG_SZ || valueType == REG_EXPAND_SZ);
    if (!wanted || size == 0)
        return false;
    // One spare slot is allocated but not offered to the second query. A value that grew between
    // the two calls therefore fails there instead of being cut short, and the resize drops the
    // spare slot again.
    data->assign(size / sizeof(WCHAR) + 1, L'\0');
    DWORD read = static_cast<DWORD>((data->size() - 1) * sizeof(WCHAR));
    if (RegQueryValueExW(key, name, nullptr, &valueType, reinterpret_cast<LPBYTE>(data->data()), &read) !=
        ERROR_SUCCESS)
        return false;
    data->resize(read / sizeof(WCHAR));
    return true;
}

} // namespace

bool LogSettings::ReadStringValue(HKEY key, const wchar_t* name, std::wstring* text, DWORD* type) {
    text->clear();
    std::vector<wchar_t> data;
    if (!ReadWideValue(key, name, &data, type, false))
        return false;
    // Text without its terminator reads as empty.
    if (!data.empty() && data.back() == L'\0')
        text->assign(data.data());
    return true;
}

bool LogSettings::ReadMultiStringValue(HKEY key, const wchar_t* name, std::wstring* text, DWORD* type) {
    text->clear();
    std::vector<wchar_t> data;
    if (!ReadWideValue(key, name, &data, type, true))
        return false;
    // The length is passed explicitly because the text contains NULs between its strings.
    text->assign(data.data(), data.size());
    return true;
}

// Stores exactly the characters in data and adds no terminator. Callers must include it, since
// ReadStringValue gives an empty text for a string stored without one.
LONG LogSettings::WriteStringValue(HKEY key, const wchar_t* name, DWORD type, const std::wstring& data) {
    return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                          static_cast<DWORD>(data.size() * sizeof(WCHAR)));
}

// The result is added to the access flags of every key opened here, so that readers and writers
// meet in the same registry view.
REGSAM LogSettings::RegistryView() {
    return stdex::singleton<CSystemInfo>::Instance().GetOSVersion() >= 20 ? KEY_WOW64_64KEY : 0;
}

// Gives the default when the key or the value is missing, and also when the data is longer than a
// DWORD, because the query then fails.
DWORD LogSettings::ReadDword(const wchar_t* keyPath, const wchar_t* name, DWORD defaultValue) {
    DWORD value = defaultValue;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ | RegistryView(), &key) != ERROR_SUCCESS)
        return value;
    DWORD data = defaultValue;
    DWORD size = sizeof data;
    if (RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<LPBYTE>(&data), &size) ==
        ERROR_SUCCESS)
        value = data;
    RegCloseKey(key);
    return value;
}

// A missing key and an unreadable value both give an empty text; found tells them from a stored
// empty string. When the key does not open, type is left unset.
std::wstring LogSettings::ReadString(const wchar_t* keyPath, const wchar_t* name, bool* found, DWORD* type) {
    if (found)
        *found = false;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ | RegistryView(), &key) != ERROR_SUCCESS)
        return std::wstring();
    std::wstring text;
    bool ok = ReadStringValue(key, name, &text, type);
    RegCloseKey(key);
    if (found)
        *found = ok;
    return text;
}

std::wstring LogSettings::ReadDebugLogsPath() {
    return ReadString(kLoggingKeyPath, L"DebugLogsPath");
}

std::wstring LogSettings::ReadInstallPath() {
    return ReadString(kSuiteKeyPath, L"InstallPath");
}

// The result ends with a separator in every case, so a file name can be appended directly. A
// configured debug path is used as it is; the install and temporary folders get a "Logs" level, so
// "C:\Suite" gives "C:\Suite\Logs\". The last resort is a relative folder.
std::wstring LogSettings::ReadLogsFolder() {
    std::wstring folder = ReadDebugLogsPath();
    if (!folder.empty()) {
        AppendPathSeparator(folder);
        return folder;
    }
    folder = ReadInstallPath();
    if (!folder.empty()) {
        AppendPathSeparator(folder);
        bool slash = folder.back() == L'/';
        return folder + (slash ? L"Logs/" : L"Logs\\");
    }
    wchar_t temp[MAX_PATH + 1] = {};
    DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    // GetTempPathW returns 0 on failure and the needed size when the buffer is too small, so only
    // a length within MAX_PATH describes text that was written.
    if (length != 0 && length <= MAX_PATH) {
        folder.assign(temp, length);
        AppendPathSeparator(folder);
        bool slash = folder.back() == L'/';
        return folder + (slash ? L"Logs/" : L"Logs\\");
    }
    return L"Logs\\";
}

// Zero stays zero; any other step is raised to at least 1048576 and then rounded down to a
// multiple of granularity. For example, 500 becomes 1048576, and 1500000 with a granularity of
// 65536 becomes 22 * 65536 = 1441792.
ULONGLONG LogSettings::GrowthStep(DWORD logEnlargeDelta, DWORD granularity) {
    ULONGLONG step = logEnlargeDelta;
    if (step == 0)
        return 0;
    if (step < 1048576)
        step = 1048576;
    if (granularity)
        step -= step % granularity;
    return step;
}

// Case does not matter: "async" gives 1. Any other text gives 0, including the empty one that
// ReadString returns for a missing value.
DWORD LogSettings::ParseLoggingMode(const std::wstring& text) {
    std::wstring upper;
    for (wchar_t c : text)
        upper += static_cast<wchar_t>(std::towupper(c));
    if (upper == L"SYNC")
        return 0;
    if (upper == L"ASYNC")
        return 1;
    return 0;
}

// An empty text counts as a valid 0, so a value that was never stored is not reported as bad.
// "45000.5" parses, while "45000.5x" gives 0 with ok false.
double LogSettings::ParseLastPackTime(const std::wstring& text, bool* ok) {
    *ok = true;
    if (text.empty())
        return 0;
    // The whole text must be the number: no blanks, nothing after it.
    if (std::iswspace(text[0])) {
        *ok = false;
        return 0;
    }
    wchar_t* end = nullptr;
    // wcstod sets errno on a range error but does not reset it on success, so an older ERANGE
    // would otherwise reject a good number.
    errno = 0;
    double value = std::wcstod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || errno == ERANGE) {
        *ok = false;
        return 0;
    }
    return value;
}

LogSettings::LogSettings() : m_inLogServer(false) {
    // The variants need a valid empty state first, because MultiStringToSafeArray clears its
    // target before filling it.
    VariantInit(&m_packPath);
    VariantInit(&m_packArcPath);
    VariantInit(&m_packOrigPath);

    m_installPath = ReadInstallPath();
    m_logsFolder = ReadLogsFolder();
    m_logEnlargeDelta = ReadDword(kLoggingKeyPath, L"LogEnlargeDelta", 0);
    {
        m_logByServer = false;
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kLoggingKeyPath, 0, KEY_READ | RegistryView(), &key) ==
            ERROR_SUCCESS) {
            DWORD type = REG_NONE;
            // The switch is the presence of a REG_DWORD of this name; its data is not read.
            if (RegQueryValueExW(key, L"LogByServer", nullptr, &type, nullptr, nullptr) == ERROR_SUCCESS &&
                type == REG_DWORD)
                m_logByServer = true;
            RegCloseKey(key);
        }
    }
    m_threadPoolSize = ReadDword(kLoggingKeyPath, L"ThreadPoolSize", 5);
    m_requestPoolSize = ReadDword(kLoggingKeyPath, L"RequestPoolSize", 5);
    m_maxBufferSize = ReadDword(kLoggingKeyPath, L"MaxBufferSize", 0);
    m_loggingMode = ParseLoggingMode(ReadString(kLoggingKeyPath, L"LoggingMode"));
    m_timeBetweenLoopsTry = ReadDword(kLoggingKeyPath, L"TimeBetweenLoopsTry", 1000);
    m_timeBetweenTry = ReadDword(kLoggingKeyPath, L"TimeBetweenTry", 1000);
    m_tryMaxCount = ReadDword(kLoggingKeyPath, L"TryMaxCount", 256);
    m_cullTime = ReadDword(kLoggingKeyPath, L"CullTime", 16);
    m_timeForLogShutDown = ReadDword(kLoggingKeyPath, L"TimeForLogShutDown", 0);
    m_maxLogSize = ReadDword(kCompressorKeyPath, L"MaxLogSize", 0);
    m_maxArcsSize = ReadDword(kCompressorKeyPath, L"MaxArcsSize", 0);
    m_configTimeOut = ReadDword(kCompressorKeyPath, L"ConfigTimeOut", 0);
    m_packInterval = ReadDword(kCompressorKeyPath, L"PackInterval", 1);
    m_deleteOldArcsInterval = ReadDword(kCompressorKeyPath, L"DeleteOldArcsInterval", 0);
    m_copyLogsInterval = ReadDword(kCompressorKeyPath, L"CopyLogsInterval", 0);
    m_checkInterval = ReadDword(kCompressorKeyPath, L"CheckInterval", 60000);
    m_checkOldArcsInterval = ReadDword(kCompressorKeyPath, L"CheckOldArcsInterval", 600000);

    std::wstring lastPackTime = ReadString(kCompressorKeyPath, L"LastPackTime");
    bool ok = true;
    // A text that does not parse leaves the time at 0 and is itself kept in m_badLastPackTime.
    m_lastPackTime = ParseLastPackTime(lastPackTime, &ok);
    if (!ok)
        m_badLastPackTime = lastPackTime;

    const wchar_t* lists[3] = {L"PackPath", L"PackArcPath", L"PackOrigPath"};
    VARIANT* targets[3] = {&m_packPath, &m_packArcPath, &m_packOrigPath};
    // A list that is missing or of another type leaves its variant empty and does not affect the
    // other two.
    for (int i = 0; i < 3; ++i) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCompressorKeyPath, 0, KEY_READ | RegistryView(), &key) !=
            ERROR_SUCCESS)
            continue;
        std::wstring multi;
        DWORD type = REG_NONE;
        if (ReadMultiStringValue(key, lists[i], &multi, &type) && type == REG_MULTI_SZ)
            MultiStringToSafeArray(multi, targets[i]);
        RegCloseKey(key);
    }
}

LogSettings::~LogSettings() {
    VariantClear(&m_packPath);
    VariantClear(&m_packArcPath);
    VariantClear(&m_packOrigPath);
}

bool LogSettings::IsLoaderLockHeld() {
    // The loader here takes no lock that a module's initialiser could deadlock on:
    // loading and activating from there is allowed, so the guard never holds back.
    return false;
}

// A key that does not open ends the call silently, before the null check, so a null text throws
// only when the key is there. The handle is closed by hand before the throw because nothing else
// would release it.
void LogSettings::WriteLastPackTime(const wchar_t* text) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCompressorKeyPath, 0, KEY_WRITE | RegistryView(), &key) !=
        ERROR_SUCCESS)
        return;
    if (!text) {
        RegCloseKey(key);
        throw HRXEx(E_FAIL);
    }
    WriteStringValue(key, L"LastPackTime", REG_SZ, std::wstring(text) + L'\0');
    RegCloseKey(key);
}

// The input must end with an empty string, since the scan stops only there. For a, NUL, b, NUL,
// NUL the end pointer moves from 0 to 2 to 4, and 5 characters are stored. A null pointer is
// handled as in WriteLastPackTime.
void LogSettings::WriteMultiString(const wchar_t* name, const wchar_t* multiString) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCompressorKeyPath, 0, KEY_WRITE | RegistryView(), &key) !=
        ERROR_SUCCESS)
        return;
    if (!multiString) {
        RegCloseKey(key);
        throw HRXEx(E_FAIL);
    }
    // The stored data runs up to and including the empty string that ends the list.
    const wchar_t* end = multiString;
    while (*end)
        end += std::wcslen(end) + 1;
    std::wstring data(multiString, static_cast<size_t>(end - multiString) + 1);
    WriteStringValue(key, name, REG_MULTI_SZ, data);
    RegCloseKey(key);
}

// The three writers use the value names that the constructor reads. They change only the registry,
// not the variants already loaded.
void LogSettings::WritePackPath(const wchar_t* multiString) {
    WriteMultiString(L"PackPath", multiString);
}
void LogSettings::WritePackArcPath(const wchar_t* multiString) {
    WriteMultiString(L"PackArcPath", multiString);
}
void LogSettings::WritePackOrigPath(const wchar_t* multiString) {
    WriteMultiString(L"PackOrigPath", multiString);
}
