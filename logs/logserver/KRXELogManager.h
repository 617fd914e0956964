// The log server's log manager as its clients see it: class KRXELogManager, served by
// the log server's process, hands out one named log object per name.
//
//   IKRXELogManager::CreateLog(name, out log): the log object for the name (the one
//     already made, or a new one); E_INVALIDARG for a null out pointer, E_FAIL once
//     the server shuts down.
//   IKRXELog::Write(text): appends the text to the server log; E_UNEXPECTED when the
//     log's gate does not open in time (the log is frozen for rotation).
//
// Clients use only CreateLog and Write; the log server's own methods of IKRXELog
// (Init, Freeze, Unfreeze, BeginDestroy) follow Write when the server defines them.
#pragma once

#include "platform/automation/OleAuto.h"
#include "platform/base/Unknwn.h"

// {3BC2678D-575A-465A-B1F4-7EA2B6737DD5}
STRATA_DEFINE_GUID(CLSID_KRXELogManager, 0x3BC2678D, 0x575A, 0x465A, 0xB1, 0xF4, 0x7E, 0xA2, 0xB6, 0x73, 0x7D,
                   0xD5);
// {25E5A096-EB6F-44A4-85E9-71801CF8FAE8}
STRATA_DEFINE_GUID(IID_IKRXELogManager, 0x25E5A096, 0xEB6F, 0x44A4, 0x85, 0xE9, 0x71, 0x80, 0x1C, 0xF8, 0xFA,
                   0xE8);
// {5DE49E11-15BC-463E-88DE-BAD86A223E10}
STRATA_DEFINE_GUID(IID_IKRXELog, 0x5DE49E11, 0x15BC, 0x463E, 0x88, 0xDE, 0xBA, 0xD8, 0x6A, 0x22, 0x3E, 0x10);

struct IKRXELog : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Write(BSTR text) = 0;

protected:
    ~IKRXELog() = default;
};

struct IKRXELogManager : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateLog(BSTR name, IKRXELog** log) = 0;

protected:
    ~IKRXELogManager() = default;
};

template <> struct InterfaceId<IKRXELog> { static constexpr const IID& value = IID_IKRXELog; };
template <> struct InterfaceId<IKRXELogManager> { static constexpr const IID& value = IID_IKRXELogManager; };
