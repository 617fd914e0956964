// A module's log object on the log server: it asks the server's log manager for the
// log of its name and keeps that log in the global interface table, so a thread of
// any apartment can fetch a valid reference for each write. Failures are kept in the
// state and lead to reconnection: in cycles at least TimeBetweenLoopsTry apart, of at
// most TryMaxCount attempts TimeBetweenTry apart; when no manager can be created at
// all (E_ABORT) every write tries once more. Nothing is reported to the caller.
#pragma once

#include "Common/LogBase.h"

#include "platform/automation/OleAuto.h"
#include "platform/base/WinTypes.h"

#include <string>

class COMLog : public LogBase {
public:
    explicit COMLog(const std::wstring& name);
    ~COMLog() override;
    COMLog(const COMLog&) = delete;
    COMLog& operator=(const COMLog&) = delete;

    void Write(const std::wstring& text) override;
    void Connect();
    bool EnsureConnected();
    void Write(const std::wstring& text, bool retry);

    HRESULT State() const { return m_state; }
    DWORD Cookie() const { return m_cookie; }

private:
    void Revoke();

    DWORD m_cookie;
    BSTR m_name;
    HRESULT m_state;
    DWORD m_failedCycleTick;
};
