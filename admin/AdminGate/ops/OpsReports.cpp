// Report tasks: one scheduled work item per report key under Reports of the suite
// root, starting the report program with the report's settings file.
#include "admin/AdminGate/ops/OpsCore.h"

#include "Common/Helpers/CVariantArray.h"
#include "Common/Settings/SettingNames.h"
#include "platform/automation/AtlTypes.h"
#include "platform/registry/Registry.h"
#include "platform/tasks/Tasks.h"
#include "platform/tasks/Triggers.h"

#include <chrono>
#include <thread>

namespace AdminOps {
namespace {

using platform::tasks::Task;
using platform::tasks::TaskScheduler;

// A null BSTR counts as empty text. The length comes from the BSTR itself and not from a search
// for a terminator, so embedded zeros are kept.
std::wstring Text(BSTR text) {
    return text ? std::wstring(text, SysStringLen(text)) : std::wstring();
}

// Only failure codes throw; a success code other than S_OK, such as S_FALSE, passes.
void Check(HRESULT hr) {
    if (FAILED(hr))
        throw HRXEx(hr);
}

// A text value of a key of the suite root; empty when missing or not a text.
std::wstring ReadText(const std::wstring& key, const wchar_t* name) {
    // The buffer starts zeroed and one character is held back from the size given to the registry,
    // so the text always ends in a terminator. A value too long for the buffer makes the read fail
    // and comes back as empty text.
    wchar_t buffer[10240] = {};
    DWORD size = sizeof buffer - sizeof(wchar_t);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, nullptr,
                     buffer, &size) != ERROR_SUCCESS)
        return std::wstring();
    return buffer;
}

// The 32-bit value word of an element, whatever its type.
LONG ValueWord(const VARIANT& value) {
    // Each narrow type is read through its own member, because the bytes next to a 16-bit or 8-bit
    // value are not part of it. VARIANT_TRUE therefore comes back as -1, which callers test as
    // nonzero.
    switch (value.vt) {
    case VT_I2:
    case VT_BOOL:
        return value.iVal;
    case VT_UI2:
        return value.uiVal;
    case VT_I1:
    case VT_UI1:
        return value.bVal;
    default:
        return value.lVal;
    }
}

// The numbers of one trigger array (VT_I4 or VT_VARIANT elements).
std::vector<LONG> Numbers(const VARIANT& holder) {
    std::vector<LONG> out;
    // A by-reference variant holds the address of the array pointer, so there is one more pointer
    // to follow, and either of the two may be null.
    SAFEARRAY* array = (holder.vt & VT_BYREF) ? (holder.pparray ? *holder.pparray : nullptr) : holder.parray;
    if (!(holder.vt & VT_ARRAY) || !array)
        return out;
    VARTYPE type = VT_EMPTY;
    SafeArrayGetVartype(array, &type);
    LONG lower = 0;
    ULONG count = 0;
    if (!CVariantArray::VectorBounds(array, &lower, &count))
        return out;
    for (ULONG k = 0; k < count; ++k) {
        // The index is added up in 64 bits because k is unsigned and the lower bound may be
        // negative: with a lower bound of -2, k = 1 gives -1.
        LONG i = LONG(int64_t(lower) + k);
        if (type == VT_VARIANT) {
            CComVariant element;
            SafeArrayGetElement(array, &i, &element);
            out.push_back(ValueWord(element));
        } else {
            LONG number = 0;
            // An element of another type is not read, since its size may not fit the 32-bit
            // target. It still adds a 0, so the numbers after it keep their positions.
            if (type == VT_I4 || type == VT_UI4 || type == VT_INT || type == VT_UINT)
                SafeArrayGetElement(array, &i, &number);
            out.push_back(number);
        }
    }
    return out;
}

// Changes only the disabled bit and keeps the other flags as they were read. Nothing is stored
// until the caller saves the task.
void SetDisabled(Task& task, bool disabled) {
    DWORD flags = 0;
    Check(task.GetFlags(&flags));
    task.SetFlags(disabled ? (flags | TASK_FLAG_DISABLED) : (flags & ~DWORD(TASK_FLAG_DISABLED)));
}

// A task that does not exist makes this throw, whereas GetReportTriggers treats the same case as
// an empty answer.
std::unique_ptr<Task> Open(BSTR name) {
    std::unique_ptr<Task> task;
    Check(TaskScheduler().Activate(Text(name), &task));
    return task;
}

} // namespace

void GetReportsList(BSTR root, SAFEARRAY** result) {
    *result = ProductSubkeyList(root, L"Reports");
}

// The structure holds the name, the enabled value and optionally the trigger list, in that order
// from the array's lower bound. Input, install path and settings path are all read and checked
// before the scheduler is touched, so a bad argument leaves an existing task alone. With only two
// elements the trigger list stays empty, and the task ends up without triggers.
void SetReport(SAFEARRAY* structure) {
    if (!structure)
        throw HRXEx(E_INVALIDARG);
    LONG lower = 0;
    ULONG count = 0;
    if (!CVariantArray::VectorBounds(structure, &lower, &count) || count < 2)
        throw HRXEx(E_INVALIDARG);
    CComVariant nameValue, enabledValue, triggersValue;
    LONG index = lower;
    Check(SafeArrayGetElement(structure, &index, &nameValue));
    ++index;
    Check(SafeArrayGetElement(structure, &index, &enabledValue));
    std::vector<TASK_TRIGGER> triggers;
    if (count == 3) {
        ++index;
        Check(SafeArrayGetElement(structure, &index, &triggersValue));
        SAFEARRAY* list = (triggersValue.vt & VT_BYREF)
                              ? (triggersValue.pparray ? *triggersValue.pparray : nullptr)
                              : ((triggersValue.vt & VT_ARRAY) ? triggersValue.parray : nullptr);
        LONG first = 0;
        ULONG triggerCount = 0;
        if (list && CVariantArray::VectorBounds(list, &first, &triggerCount)) {
            for (ULONG k = 0; k < triggerCount; ++k) {
                LONG i = LONG(int64_t(first) + k);
                CComVariant element;
                // An element that cannot be fetched is left out, so the task may get fewer
                // triggers than the list has elements.
                if (SUCCEEDED(SafeArrayGetElement(list, &i, &element)))
                    triggers.push_back(platform::tasks::TriggerFromValues(Numbers(element)));
            }
        }
    }
    if (nameValue.vt != VT_BSTR)
        throw HRXEx(DISP_E_TYPEMISMATCH);
    std::wstring name = Text(nameValue.bstrVal);
    CheckKeyName(name);
    bool enabled = ValueWord(enabledValue) != 0;

    const std::wstring suite = SettingNames::SuiteRoot;
    std::wstring install = ReadText(suite, L"InstallPath");
    if (install.empty())
        throw HRXEx(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    std::wstring application = install;
    if (application.back() != L'\\' && application.back() != L'/')
        application += L'\\';
    application += L"DigestTool.exe";
    std::wstring settingsFile = ReadText(suite + L"\\Reports\\" + name, L"XMLPath");
    if (settingsFile.empty())
        throw HRXEx(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)); // the task keeps what it had
    std::wstring parameters = L"\"" + settingsFile + L"\"";
    // A settings path that would make more than one argument changes no task.
    Check(Task().SetParameters(parameters));

    TaskScheduler scheduler;
    std::unique_ptr<Task> task;
    HRESULT hr = scheduler.NewWorkItem(name, &task);
    // An existing task is reopened and reused. Both branches save once here, before the triggers
    // and the program are set, and the last save of the method stores the rest.
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_EXISTS)) {
        Check(scheduler.Activate(name, &task));
        // Deletes from the end because removing a trigger moves the later ones down: three
        // triggers go as 2, 1, 0.
        for (WORD i = task->GetTriggerCount(); i > 0; --i)
            task->DeleteTrigger(WORD(i - 1));
        Check(task->Save());
    } else if (SUCCEEDED(hr)) {
        Check(task->Save());
    } else {
        throw HRXEx(hr);
    }
    for (const TASK_TRIGGER& trigger : triggers) {
        WORD at = 0;
        Check(task->CreateTrigger(&at));
        task->SetTrigger(at, trigger);
    }
    task->SetApplicationName(application);
    Check(task->SetParameters(parameters));
    task->SetAccountInformation(L"", nullptr);
    SetDisabled(*task, !enabled);
    Check(task->Save());
}

// Gives back two arrays that run in parallel: index i of both describes trigger i, once as numbers
// and once as text. When there is no task or no trigger, neither output is written, so the caller
// must set both beforehand.
void GetReportTriggers(BSTR name, SAFEARRAY** structs, SAFEARRAY** strings) {
    // A report whose task was never made is a report without a schedule.
    std::unique_ptr<Task> task;
    HRESULT hr = TaskScheduler().Activate(Text(name), &task);
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
        return;
    Check(hr);
    WORD count = task->GetTriggerCount();
    if (!count)
        return;
    std::vector<std::wstring> texts;
    SAFEARRAYBOUND bound{count, 0};
    SAFEARRAY* list = SafeArrayCreate(VT_VARIANT, 1, &bound);
    if (!list)
        throw HRXEx(E_OUTOFMEMORY);
    // Until both arrays exist, the list belongs to this method, and the handler frees it on any
    // failure. The outputs are written last, so the caller never receives just one of them.
    try {
        for (WORD i = 0; i < count; ++i) {
            TASK_TRIGGER trigger{};
            Check(task->GetTrigger(i, &trigger));
            std::wstring text;
            Check(task->GetTriggerString(i, &text));
            texts.push_back(text);
            platform::tasks::TriggerValues numbers = platform::tasks::TriggerToValues(trigger);
            SAFEARRAYBOUND sixteen{ULONG(numbers.size()), 0};
            CComVariant element;
            element.vt = VT_ARRAY | VT_I4;
            element.parray = SafeArrayCreate(VT_I4, 1, &sixteen);
            if (!element.parray)
                throw HRXEx(E_OUTOFMEMORY);
            for (LONG j = 0; j < LONG(numbers.size()); ++j)
                SafeArrayPutElement(element.parray, &j, &numbers[size_t(j)]);
            LONG at = i;
            // The array stores its own copy of the variant, inner array included, so the element
            // may free its own at the end of each round.
            Check(SafeArrayPutElement(list, &at, &element));
        }
        SAFEARRAY* textList = StringsToSafeArray(texts);
        *structs = list;
        *strings = textList;
    } catch (...) {
        SafeArrayDestroy(list);
        throw;
    }
}

void GetTaskEnabled(BSTR name, LONG* enabled) {
    std::unique_ptr<Task> task = Open(name);
    DWORD flags = 0;
    Check(task->GetFlags(&flags));
    *enabled = (flags & TASK_FLAG_DISABLED) ? 0 : 1;
}

void SetTaskEnabled(BSTR name, LONG enabled) {
    std::unique_ptr<Task> task = Open(name);
    SetDisabled(*task, enabled == 0);
    Check(task->Save());
}

// An enabled task is simply run. A disabled one is enabled and saved, run, and disabled and saved
// again, so the call then takes at least the one-second pause. A throw between the two saves
// leaves the task enabled.
void ForceTaskExecution(BSTR name) {
    std::unique_ptr<Task> task = Open(name);
    task->SetAccountInformation(L"", nullptr);
    DWORD flags = 0;
    Check(task->GetFlags(&flags));
    if (!(flags & TASK_FLAG_DISABLED)) {
        task->Run();
        return;
    }
    SetDisabled(*task, false);
    Check(task->Save());
    task->Run();
    // The scheduler sees the task enabled while it starts; then it is disabled again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    task->SetAccountInformation(L"", nullptr);
    SetDisabled(*task, true);
    Check(task->Save());
}

} // namespace AdminOps
