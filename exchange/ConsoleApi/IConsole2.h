// IConsole2: what the console control asks of the management console that hosts it.
// The console program implements it; the control queries it from the console object it
// is given and uses only MessageBox, the console's own message box.
//
// Message-box styles and answers keep their Windows values, because the pages pass
// them through unchanged (MB_YESNO | MB_ICONQUESTION, IDYES, ...).
#pragma once

#include "platform/base/Unknwn.h"

enum : unsigned {
    MB_OK = 0x0,
    MB_OKCANCEL = 0x1,
    MB_YESNO = 0x4,
    MB_ICONERROR = 0x10,
    MB_ICONQUESTION = 0x20,
    MB_ICONWARNING = 0x30,
    MB_ICONEXCLAMATION = 0x30,
    MB_ICONINFORMATION = 0x40,
    MB_TYPEMASK = 0xF,
    MB_ICONMASK = 0xF0,
};
enum : int { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };

// {103D842A-AA63-11D1-A7E1-00C04FD8D565}
STRATA_DEFINE_GUID(IID_IConsole2, 0x103D842A, 0xAA63, 0x11D1, 0xA7, 0xE1, 0x00, 0xC0, 0x4F, 0xD8, 0xD5, 0x65);

struct IConsole2 : IUnknown {
    // Shows the console's box (owned by the console's main window) and stores the
    // button pressed in *result.
    virtual HRESULT STDMETHODCALLTYPE MessageBox(LPCWSTR text, LPCWSTR title, UINT style, int* result) = 0;

protected:
    ~IConsole2() = default;
};
template <> struct InterfaceId<IConsole2> { static constexpr const IID& value = IID_IConsole2; };
