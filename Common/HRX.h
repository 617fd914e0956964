// The HRESULT convention of every deliverable: a result is assigned to a checking
// object, and a failing result is thrown as HRXEx (value, the thread's COM error
// information, an owned text and the return address of the failing check).
//
// Sources of a result and their rules:
//   HRESULT              fails when negative; takes the thread's error object.
//   WinBool{BOOL}        TRUE stores nothing; FALSE stores GetLastError() in the
//                        Win32-facility form (0 stays S_OK and does not throw).
//   WinStatus{LONG}, DWORD
//                        a Win32 status: c > 0 becomes 0x80070000 | (c & 0xFFFF).
//   HANDLE               NULL and INVALID_HANDLE_VALUE fail with E_HANDLE (and take
//                        the error object); other handles store nothing.
// HRESULT, LONG and BOOL are one C++ type here, so a BOOL or a LONG status is wrapped
// (hr = WinBool{CreateDirectoryW(...)}; hr = WinStatus{RegOpenKeyExW(...)}) where
// Windows code relied on overloads; DWORD statuses and handles need no wrapper.
// Each rule exists as a constructor and as an assignment; what is thrown is always a
// copy of the checking object, which keeps the failure too.
#pragma once

#include "platform/base/WinError.h"
#include "platform/base/WinTypes.h"

struct IErrorInfo;

struct WinBool {
    BOOL value;
};
struct WinStatus {
    LONG value;
};

template <class T, int N> class HRXBase {
public:
    HRXBase() = default;
    explicit HRXBase(HRESULT value) : m_hr(value) {}
    HRESULT GetHr() const { return m_hr; }

protected:
    HRESULT m_hr = S_OK;
};

class HRX : public HRXBase<long, 1> {
public:
    HRX() = default;
    explicit HRX(HRESULT value) : HRXBase<long, 1>(value) {}
};

class HRXEx : public HRX {
public:
    HRXEx();
    HRXEx(HRESULT hr);
    HRXEx(WinBool result);
    HRXEx(WinStatus status);
    HRXEx(DWORD status);
    HRXEx(HANDLE handle);
    HRXEx(const HRXEx& other);
    ~HRXEx();

    HRXEx& operator=(const HRXEx& other);
    HRXEx& operator=(HRESULT hr);
    HRXEx& operator=(WinBool result);
    HRXEx& operator=(WinStatus status);
    HRXEx& operator=(DWORD status);
    HRXEx& operator=(HANDLE handle);

    // The owned text (null when none).
    const wchar_t* GetText() const { return m_text; }
    // Frees the old text and stores a copy of the new one; null clears it.
    void SetText(const wchar_t* text);
    void FreeText();
    // Releases the error information and frees the text.
    void Clear();

    // The error object taken at the failing check (not AddRef'd for the caller).
    IErrorInfo* GetErrorInfo() const { return m_errorInfo; }
    // The return address into the function whose check failed; null when not captured.
    void* GetTrail() const { return m_trail; }

    // The Win32-facility form of a status code.
    static HRESULT FromWin32(LONG code) {
        return code > 0 ? static_cast<HRESULT>(0x80070000u | (static_cast<ULONG>(code) & 0xFFFFu)) : code;
    }

private:
    enum class Source { Result, Handle, Win32 };
    void Check(HRESULT value, Source source, void* trail);
    void CheckInConstructor(HRESULT value, Source source, void* trail);

    void* m_trail = nullptr;
    IErrorInfo* m_errorInfo = nullptr;
    wchar_t* m_text = nullptr;
};
