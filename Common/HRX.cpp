/*
 * Checks results of several kinds and throws itself when one is a failure, so the same class is
 * both the checker and the exception. Constructors and assignments turn their argument into an
 * HRESULT and hand it to Check, which records the code, the caller's address and any COM error
 * object, then throws a copy. Each object owns one reference to its error object and its own copy
 * of the text, both given up in Clear.
 */
#include "Common/HRX.h"

#include "platform/automation/OAIdl.h"
#include "platform/base/LastError.h"

#include <cwchar>

namespace {

wchar_t* Duplicate(const wchar_t* text) {
    if (!text)
        return nullptr;
    size_t n = std::wcslen(text) + 1;
    auto* copy = new wchar_t[n];
    std::wmemcpy(copy, text, n);
    return copy;
}

HRESULT LastErrorValue() {
    return HRXEx::FromWin32(static_cast<LONG>(GetLastError()));
}

// Both values are tested because Win32 calls differ: CreateFile fails with INVALID_HANDLE_VALUE,
// CreateEvent with null.
bool BadHandle(HANDLE handle) {
    return handle == nullptr || handle == INVALID_HANDLE_VALUE;
}

} // namespace

HRXEx::HRXEx() = default;

// The checks are kept out of line so that the return address they capture lies in
// the function that made the failing call.
__attribute__((noinline)) HRXEx::HRXEx(HRESULT hr) {
    CheckInConstructor(hr, Source::Result, __builtin_return_address(0));
}

__attribute__((noinline)) HRXEx::HRXEx(WinBool result) {
    if (!result.value)
        CheckInConstructor(LastErrorValue(), Source::Win32, __builtin_return_address(0));
}

__attribute__((noinline)) HRXEx::HRXEx(WinStatus status) {
    CheckInConstructor(FromWin32(status.value), Source::Win32, __builtin_return_address(0));
}

// The argument's type picks the rule: a DWORD of 5 is converted as a Win32 error, while an HRESULT
// of 5 is not negative and passes as success.
__attribute__((noinline)) HRXEx::HRXEx(DWORD status) {
    CheckInConstructor(FromWin32(static_cast<LONG>(status)), Source::Win32, __builtin_return_address(0));
}

__attribute__((noinline)) HRXEx::HRXEx(HANDLE handle) {
    if (BadHandle(handle))
        CheckInConstructor(E_HANDLE, Source::Handle, __builtin_return_address(0));
}

HRXEx::HRXEx(const HRXEx& other)
    : HRX(other), m_trail(other.m_trail), m_errorInfo(other.m_errorInfo), m_text(Duplicate(other.m_text)) {
    if (m_errorInfo)
        m_errorInfo->AddRef();
}

HRXEx::~HRXEx() {
    Clear();
}

HRXEx& HRXEx::operator=(const HRXEx& other) {
    if (this == &other)
        return *this;
    // The reference is taken before Clear, since both objects may share one error object and
    // releasing it first could destroy it.
    if (other.m_errorInfo)
        other.m_errorInfo->AddRef();
    Clear();
    m_hr = other.m_hr;
    m_trail = other.m_trail;
    m_errorInfo = other.m_errorInfo;
    m_text = Duplicate(other.m_text);
    return *this;
}

__attribute__((noinline)) HRXEx& HRXEx::operator=(HRESULT hr) {
    Check(hr, Source::Result, __builtin_return_address(0));
    return *this;
}

__attribute__((noinline)) HRXEx& HRXEx::operator=(WinBool result) {
    // A true result leaves the object untouched, including a code stored earlier.
    if (!result.value)
        Check(LastErrorValue(), Source::Win32, __builtin_return_address(0));
    return *this;
}

__attribute__((noinline)) HRXEx& HRXEx::operator=(WinStatus status) {
    Check(FromWin32(status.value), Source::Win32, __builtin_return_address(0));
    return *this;
}

__attribute__((noinline)) HRXEx& HRXEx::operator=(DWORD status) {
    Check(FromWin32(static_cast<LONG>(status)), Source::Win32, __builtin_return_address(0));
    return *this;
}

__attribute__((noinline)) HRXEx& HRXEx::operator=(HANDLE handle) {
    if (BadHandle(handle))
        Check(E_HANDLE, Source::Handle, __builtin_return_address(0));
    return *this;
}

void HRXEx::Check(HRESULT value, Source source, void* trail) {
    m_hr = value;
    // Any non-negative code is success, so S_FALSE (1) passes while 0x80004005 throws. Success
    // also drops the text; a failure keeps it, so text set before a check travels with the
    // exception.
    if (value >= 0) {
        m_trail = nullptr;
        FreeText();
        return;
    }
    if (m_errorInfo) {
        m_errorInfo->Release();
        m_errorInfo = nullptr;
    }
    // A plain Win32 failure sets no COM error object, so fetching one here could attach a leftover
    // from an unrelated call. GetErrorInfo hands over the reference and empties the thread's slot.
    if (source != Source::Win32) {
        IErrorInfo* info = nullptr;
        if (::GetErrorInfo(0, &info) == S_OK)
            m_errorInfo = info;
    }
    m_trail = trail;
    throw HRXEx(*this);
}

void HRXEx::CheckInConstructor(HRESULT value, Source source, void* trail) {
    // A throwing constructor runs no destructor: release what the check took.
    try {
        // The exception is a copy with its own reference and text, so clearing this object does
        // not harm it.
        Check(value, source, trail);
    } catch (...) {
        Clear();
        throw;
    }
}

void HRXEx::SetText(const wchar_t* text) {
    // Copying first keeps the old text if the allocation throws, and allows text that points into
    // this object's own buffer.
    wchar_t* copy = Duplicate(text);
    FreeText();
    m_text = copy;
}

void HRXEx::FreeText() {
    delete[] m_text;
    // Resetting to null makes a repeated call harmless, here and in Clear.
    m_text = nullptr;
}

void HRXEx::Clear() {
    if (m_errorInfo) {
        m_errorInfo->Release();
        m_errorInfo = nullptr;
    }
    FreeText();
}
