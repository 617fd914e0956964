// The system's event source: its registry entries, its handle and its reports.
#include "alerts/SysDiary/KRXELAlerterObj.h"

#include "Common/CFunctionTracer.h"
#include "Common/HRX.h"
#include "platform/base/LastError.h"
#include "platform/eventlog/EventLog.h"
#include "platform/registry/Registry.h"
#include "platform/resources/Module.h"

#include <vector>

namespace {

const DWORD kTypesSupported = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
const DWORD kCategoryCount = 9;
const DWORD kModulePathCapacity = 10000;

// Closes the source key on every way out of the registration.
struct KeyHolder {
    HKEY key = nullptr;
    ~KeyHolder() {
        if (key)
            RegCloseKey(key);
    }
};

// The HRESULT of the last Win32 error; E_FAIL when the call left none.
HRESULT LastErrorResult() {
    DWORD error = GetLastError();
    return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

void SetDword(HKEY key, const wchar_t* name, DWORD value) {
    HRXEx hr;
    hr = WinStatus{
        RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value)};
}

void SetText(HKEY key, const wchar_t* name, const std::wstring& text) {
    HRXEx hr;
    // The data length counts the terminating zero.
    hr = WinStatus{RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                  static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)))};
}

// The path of the module that holds this code.
std::wstring OwnModulePath() {
    HMODULE module = platform::ModuleOfAddress(reinterpret_cast<const void*>(&OwnModulePath));
    std::vector<WCHAR> buffer(kModulePathCapacity);
    SetLastError(ERROR_SUCCESS);
    DWORD length = GetModuleFileNameW(module, buffer.data(), kModulePathCapacity);
    // A path cut to the buffer would name the wrong folder: that is a failure too.
    if (length == 0 || length >= kModulePathCapacity)
        throw HRXEx(length ? HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) : LastErrorResult());
    return std::wstring(buffer.data(), length);
}

} // namespace

CKRXELAlerterObj::~CKRXELAlerterObj() {
    if (m_hEventSource)
        DeregisterEventSource(m_hEventSource);
}

std::wstring CKRXELAlerterObj::MessageFileForModule(const std::wstring& modulePath) {
    // Either separator ends the folder: module paths here use '/', registry-made
    // ones may still carry '\'.
    size_t cut = modulePath.find_last_of(L"/\\");
    if (cut == std::wstring::npos)
        throw HRXEx(E_FAIL);
    return modulePath.substr(0, cut + 1) + SYSDIARY_MESSAGE_FILE;
}

void CKRXELAlerterObj::RegisterEventSourceW() {
    CFunctionTracer trace("CKRXELAlerterObj::RegisterEventSourceW", __FILE__, __LINE__, nullptr);
    HRXEx hr;
    if (m_hEventSource) {
        ::DeregisterEventSource(m_hEventSource);
        m_hEventSource = nullptr;
    }
    KeyHolder key;
    DWORD disposition = 0;
    hr = WinStatus{RegCreateKeyExW(HKEY_LOCAL_MACHINE, SYSDIARY_EVENT_SOURCE_KEY, 0, nullptr,
                                   REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr, &key.key,
                                   &disposition)};
    SetDword(key.key, L"TypesSupported", kTypesSupported);
    std::wstring messageFile = MessageFileForModule(OwnModulePath());
    SetText(key.key, L"EventMessageFile", messageFile);
    SetText(key.key, L"CategoryMessageFile", messageFile);
    SetDword(key.key, L"CategoryCount", kCategoryCount);
    HANDLE source = ::RegisterEventSourceW(nullptr, SYSDIARY_EVENT_SOURCE);
    if (!source)
        throw HRXEx(LastErrorResult());
    m_hEventSource = source;
}

void CKRXELAlerterObj::Alert(_elType type, LONG lCategory, LONG lEventID, SAFEARRAY* sfStrings) {
    CFunctionTracer trace("CKRXELAlerterObj::Alert", __FILE__, __LINE__, nullptr);
    // The caller's array is read in place and stays the caller's.
    ULONG count = 0;
    if (sfStrings) {
        // Only an array of BSTR holds texts; reading another kind as BSTR would
        // read its memory as pointers.
        VARTYPE vt = VT_EMPTY;
        if (FAILED(SafeArrayGetVartype(sfStrings, &vt)) || vt != VT_BSTR)
            throw HRXEx(DISP_E_TYPEMISMATCH);
        count = 1;
        for (USHORT d = 0; d < sfStrings->cDims; ++d)
            count *= sfStrings->rgsabound[d].cElements;
        // The event log takes at most 65535 strings; more would be dropped unseen.
        if (count > 0xFFFF)
            throw HRXEx(E_INVALIDARG);
    }
    std::vector<std::wstring> copies;
    copies.reserve(count);
    if (count) {
        BSTR* elements = nullptr;
        HRXEx hr = SafeArrayAccessData(sfStrings, reinterpret_cast<void**>(&elements));
        try {
            for (ULONG i = 0; i < count; ++i)
                copies.emplace_back(elements[i] ? elements[i] : L"",
                                    elements[i] ? SysStringLen(elements[i]) : 0);
        } catch (...) {
            SafeArrayUnaccessData(sfStrings);
            throw;
        }
        SafeArrayUnaccessData(sfStrings);
    }
    std::vector<LPCWSTR> table;
    table.reserve(count);
    for (const auto& copy : copies)
        table.push_back(copy.c_str());
    if (!ReportEventW(m_hEventSource, static_cast<WORD>(type), static_cast<WORD>(lCategory),
                      static_cast<DWORD>(lEventID), nullptr, static_cast<WORD>(count), 0,
                      table.empty() ? nullptr : table.data(), nullptr))
        throw HRXEx(LastErrorResult());
}
