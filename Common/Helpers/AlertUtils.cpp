// Error alerts through the event-log alerter, and the error texts behind them.
#include "Common/Helpers/AlertUtils.h"

#include "platform/base/Format.h"
#include "platform/base/Memory.h"
#include "platform/base/Message.h"
#include "platform/base/Text.h"
#include "platform/resources/Module.h"

#include <atomic>
#include <string>

#ifdef STRATA_HAVE_FILE_LOGGER
#include "Common/CFileLogger.h"
#endif

namespace AlertUtils {

namespace {

// Atomic so the lookup can be set while another thread raises an alert; AlertError reads it once
// into a local, so the pointer it tests is the one it calls.
std::atomic<AlerterLookup> g_lookup{nullptr};

void LogError(const char* function, HRESULT hr) {
#ifdef STRATA_HAVE_FILE_LOGGER
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    if (logger.IsEnabled(3))
        logger.Write(__FILE__, __LINE__,
                     MakeLogMessage() + L"Error in " + platform::FromUtf8(function) + L": " +
                         std::to_wstring((long)hr),
                     nullptr);
#else
    (void)function;
    (void)hr;
#endif
}

// Holds a BSTR until the scope ends.
struct BstrHolder {
    BSTR p = nullptr;
    ~BstrHolder() { SysFreeString(p); }
};

} // namespace

void SetAlerterLookup(AlerterLookup lookup) {
    g_lookup = lookup;
}

// Ends the text in place at the first asterisk. The length stored with the BSTR does not change:
// L"Disk full*12" then reads as "Disk full", yet SysStringLen still returns 12.
void CutAtAsterisk(BSTR text) {
    if (!text)
        return;
    UINT length = SysStringLen(text);
    for (UINT i = 0; i < length; ++i) {
        if (text[i] == L'*') {
            text[i] = L'\0';
            return;
        }
    }
}

BSTR FormatErrorMessage(DWORD messageId, bool fromSystem, HMODULE module) {
    LPWSTR buffer = nullptr;
    // No insert arguments are passed, so placeholders such as %1 must stay in the text as they
    // are.
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                  (fromSystem ? FORMAT_MESSAGE_FROM_SYSTEM : FORMAT_MESSAGE_FROM_HMODULE);
    LPCVOID source = fromSystem ? nullptr : (module ? module : GetModuleHandleW(nullptr));
    DWORD length = FormatMessageW(flags, source, messageId, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                  reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    // A message that is not found gives an empty BSTR, which lets GetErrorDescription test the
    // length and go on to its next source.
    if (!length || !buffer) {
        if (buffer)
            LocalFree(buffer);
        return SysAllocString(L"");
    }
    std::wstring text(buffer, length);
    LocalFree(buffer);
    // One trailing line feed goes; a carriage return before it stays.
    if (!text.empty() && text.back() == L'\n')
        text.pop_back();
    text = text.c_str();
    return SysAllocString(text.c_str());
}

// Takes the first source whose text has a nonzero length. ownText counts only when there is no
// error object at all; an object with an empty description leads straight to the message tables.
// The caller frees the returned BSTR.
BSTR GetErrorDescription(HRESULT hr, IErrorInfo* errorInfo, const wchar_t* ownText, bool cutAtAsterisk) {
    IErrorInfo* info = errorInfo;
    // The extra reference balances the Release below, so the caller's object keeps its own;
    // GetErrorInfo instead hands over the thread's error object and clears it from the thread.
    if (info)
        info->AddRef();
    else
        ::GetErrorInfo(0, &info);
    BSTR text = nullptr;
    if (info) {
        info->GetDescription(&text);
        if (cutAtAsterisk)
            CutAtAsterisk(text);
        info->Release();
    } else {
        text = SysAllocString(ownText ? ownText : L"");
    }
    if (!text)
        text = SysAllocString(L"");
    if (SysStringLen(text) == 0) {
        SysFreeString(text);
        // The address of a function in this file finds the module this code is linked into, which
        // may be a DLL rather than the executable tried next.
        text = FormatErrorMessage((DWORD)hr, false,
                                  platform::ModuleOfAddress(reinterpret_cast<const void*>(&CutAtAsterisk)));
    }
    if (SysStringLen(text) == 0) {
        SysFreeString(text);
        text = FormatErrorMessage((DWORD)hr, false, GetModuleHandleW(nullptr));
    }
    if (SysStringLen(text) == 0) {
        SysFreeString(text);
        text = FormatErrorMessage((DWORD)hr, true, nullptr);
    }
    return text;
}

BSTR GetErrorText(const HRXEx& error, bool cutAtAsterisk) {
    return GetErrorDescription(error.GetHr(), error.GetErrorInfo(), error.GetText(), cutAtAsterisk);
}

void AlertError(const std::wstring& context, const std::wstring& operation, const HRXEx& error) {
    IKRXELAlerter* alerter = nullptr;
    // An HRXEx raised while alerting, the lookup's included, ends in a log line and does not reach
    // the caller.
    try {
        AlerterLookup lookup = g_lookup;
        if (!lookup)
            throw HRXEx(REGDB_E_CLASSNOTREG);
        lookup(CID_EVENT_LOG_ALERTER, &alerter);
        if (!alerter)
            throw HRXEx(E_NOINTERFACE);
        BstrHolder errorText{GetErrorText(error, true)};
        WCHAR buffer[1024];
        wsprintfW(buffer, L"%s\r\n%s: 0x%X - %s", context.c_str(), operation.c_str(), (unsigned)error.GetHr(),
                  errorText.p ? errorText.p : L"");
        SAFEARRAY* strings = SafeArrayCreateVector(VT_BSTR, 0, 1);
        if (!strings)
            throw HRXEx(E_OUTOFMEMORY);
        LONG index = 0;
        BstrHolder eventText{SysAllocString(buffer)};
        // The array stores its own copy of the string, so eventText still frees the original and
        // SafeArrayDestroy frees the copy.
        HRESULT hr = SafeArrayPutElement(strings, &index, eventText.p);
        if (SUCCEEDED(hr))
            hr = alerter->Alert(elError, 2, 1002, strings);
        SafeArrayDestroy(strings);
        if (FAILED(hr))
            throw HRXEx(hr);
    } catch (const HRXEx& failure) {
        LogError("AlertUtils::AlertError", failure.GetHr());
    }
    // Stands after the catch so that the interface is released on both the normal and the failed
    // path.
    if (alerter)
        alerter->Release();
}

} // namespace AlertUtils
