// The task scheduler: named work items that start a program with one argument as the
// local system account, each with an ordered list of triggers and the work-item flags.
//
// Work items persist as files in the machine folder "tasks" (one per name; a Save
// writes the file, Activate reads it). Names are plain names: no path separators, no
// control characters, not "." or "..". Failures are HRESULTs as the Windows task
// scheduler reports them: NewWorkItem of an existing name gives
// HRESULT_FROM_WIN32(ERROR_FILE_EXISTS), Activate of a missing one
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), a bad name E_INVALIDARG.
//
// The parameters are the one argument of the program, written as the Windows
// command line writes one: a quoted text is taken without its quotes. Run starts the
// program with that argument (no shell, no further splitting) and does not wait.
// Firing the triggers on their schedule is not done here.
#pragma once

#include "platform/base/WinTypes.h"

#include <memory>
#include <string>
#include <vector>

#define TASK_FLAG_DISABLED 0x4

enum TASK_TRIGGER_TYPE {
    TASK_TIME_TRIGGER_ONCE = 0,
    TASK_TIME_TRIGGER_DAILY = 1,
    TASK_TIME_TRIGGER_WEEKLY = 2,
    TASK_TIME_TRIGGER_MONTHLYDATE = 3,
    TASK_TIME_TRIGGER_MONTHLYDOW = 4,
    TASK_EVENT_TRIGGER_ON_IDLE = 5,
    TASK_EVENT_TRIGGER_AT_SYSTEMSTART = 6,
    TASK_EVENT_TRIGGER_AT_LOGON = 7,
};

// The 48-byte trigger record. Type is the trigger-type union: three 16-bit words in
// memory order and the padding of its largest member.
struct TASK_TRIGGER {
    WORD cbTriggerSize;
    WORD Reserved1;
    WORD wBeginYear;
    WORD wBeginMonth;
    WORD wBeginDay;
    WORD wEndYear;
    WORD wEndMonth;
    WORD wEndDay;
    WORD wStartHour;
    WORD wStartMinute;
    DWORD MinutesDuration;
    DWORD MinutesInterval;
    DWORD rgFlags;
    DWORD TriggerType;
    WORD Type[4];
    WORD Reserved2;
    WORD wRandomMinutesInterval;
};
static_assert(sizeof(TASK_TRIGGER) == 48, "the trigger record is 48 bytes");

namespace platform::tasks {

class Task {
public:
    const std::wstring& Name() const { return m_name; }
    WORD GetTriggerCount() const { return WORD(m_triggers.size()); }
    HRESULT GetTrigger(WORD index, TASK_TRIGGER* trigger) const;
    HRESULT SetTrigger(WORD index, const TASK_TRIGGER& trigger);
    // Appends a zeroed trigger (cbTriggerSize 48) and tells its index.
    HRESULT CreateTrigger(WORD* index);
    HRESULT DeleteTrigger(WORD index);
    // The trigger's text (TriggerText of Triggers.h).
    HRESULT GetTriggerString(WORD index, std::wstring* text) const;

    HRESULT SetApplicationName(const std::wstring& application);
    std::wstring GetApplicationName() const { return m_application; }
    HRESULT SetParameters(const std::wstring& parameters);
    std::wstring GetParameters() const { return m_parameters; }
    // An empty account (the local system account) and no password is the only
    // account accepted.
    HRESULT SetAccountInformation(const std::wstring& account, const wchar_t* password);
    HRESULT GetFlags(DWORD* flags) const;
    HRESULT SetFlags(DWORD flags);

    HRESULT Save();
    HRESULT Run();

private:
    friend class TaskScheduler;
    std::wstring m_name;
    std::wstring m_application, m_parameters;
    DWORD m_flags = 0;
    std::vector<TASK_TRIGGER> m_triggers;
};

class TaskScheduler {
public:
    // A new, unsaved work item.
    HRESULT NewWorkItem(const std::wstring& name, std::unique_ptr<Task>* task);
    HRESULT Activate(const std::wstring& name, std::unique_ptr<Task>* task);
    HRESULT Delete(const std::wstring& name);
};

// The program and the argument that Run starts for the parameters text.
std::wstring ParameterArgument(const std::wstring& parameters);

} // namespace platform::tasks
