// CKRXELAlerterObj: the event source of the system and the events reported through
// it. Initialize-time registration writes the source's registry entries and opens
// the source handle; each alert is one report with the caller's strings.
#pragma once

#include "alerts/SysDiary/SysDiary.h"
#include "platform/base/WinTypes.h"

#include <string>

// Event source name and its registry key under HKEY_LOCAL_MACHINE.
#define SYSDIARY_EVENT_SOURCE L"Kyrix Strata Suite"
#define SYSDIARY_EVENT_SOURCE_KEY                                                                            \
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" SYSDIARY_EVENT_SOURCE
// The message-table library the source names, expected beside the SysDiary module.
#define SYSDIARY_MESSAGE_FILE L"kvmsgs.dll"

class CKRXELAlerterObj {
public:
    CKRXELAlerterObj() = default;
    virtual ~CKRXELAlerterObj();
    CKRXELAlerterObj(const CKRXELAlerterObj&) = delete;
    CKRXELAlerterObj& operator=(const CKRXELAlerterObj&) = delete;

    // Writes the source's registry values and (re)opens the source handle; throws HRXEx.
    void RegisterEventSourceW();
    // Reports one event with the array's strings (null: none); throws HRXEx.
    void Alert(_elType type, LONG lCategory, LONG lEventID, SAFEARRAY* sfStrings);

    // The message file for a module path: the folder of the module (cut after the last
    // path separator) followed by the library name; throws HRXEx(E_FAIL) when the path
    // has no separator.
    static std::wstring MessageFileForModule(const std::wstring& modulePath);
    // The open source handle, null when none.
    HANDLE SourceHandle() const { return m_hEventSource; }

private:
    HANDLE m_hEventSource = nullptr;
};
