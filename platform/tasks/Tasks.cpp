/*
 * Keeps work items as small text files and starts their programs. TaskScheduler checks a name and
 * hands out a Task, either blank or filled by Load; the setters then change only memory until Save
 * writes the file. Save and Load must agree on the order of lines and on the words of a trigger
 * record. Run works from the fields in memory, so it needs no Save, and it looks at neither flags
 * nor triggers.
 */
#include "platform/tasks/Tasks.h"
#include "platform/tasks/Triggers.h"

#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/file/File.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Handed to posix_spawn so that a started program inherits this process's environment.
extern char** environ;

namespace platform::tasks {
namespace {

// The name becomes part of a file path in TaskFile, so a separator could lead out of the tasks
// folder.
bool PlainName(const std::wstring& name) {
    if (name.empty() || name == L"." || name == L"..")
        return false;
    for (wchar_t c : name) {
        if (c == L'\\' || c == L'/' || c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

std::string TaskFile(const std::wstring& name) {
    return platform::EnsureMachineFolder("tasks") + "/" + platform::ToUtf8(name) + ".job";
}

// One field per line: application, parameters, flags, then one line of 24 words per trigger.
bool Load(const std::string& path, Task& task, std::wstring& application, std::wstring& parameters,
          DWORD& flags, std::vector<TASK_TRIGGER>& triggers) {
    (void)task;
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    if (!std::getline(in, line))
        return false;
    application = platform::FromUtf8(line);
    if (!std::getline(in, line))
        return false;
    parameters = platform::FromUtf8(line);
    if (!std::getline(in, line))
        return false;
    flags = DWORD(std::stoul(line));
    triggers.clear();
    // Every remaining line is one trigger; no such line means a work item without triggers.
    while (std::getline(in, line)) {
        std::istringstream words(line);
        TASK_TRIGGER trigger{};
        // The record is read as 24 plain words, so each DWORD takes two of them in memory order:
        // 60 is "60 0" on a little-endian machine.
        WORD* raw = reinterpret_cast<WORD*>(&trigger);
        for (size_t i = 0; i < sizeof trigger / sizeof(WORD); ++i) {
            // Stays 0 once the line has run out of words, so a short line leaves the rest of the
            // record zero.
            unsigned value = 0;
            words >> value;
            raw[i] = WORD(value);
        }
        triggers.push_back(trigger);
    }
    return true;
}

} // namespace

std::wstring ParameterArgument(const std::wstring& parameters) {
    // A lone quote is both first and last character; the length check leaves it as it is, and
    // SetParameters then refuses it.
    if (parameters.size() >= 2 && parameters.front() == L'"' && parameters.back() == L'"')
        return parameters.substr(1, parameters.size() - 2);
    return parameters;
}

HRESULT Task::GetTrigger(WORD index, TASK_TRIGGER* trigger) const {
    if (!trigger)
        return E_POINTER;
    if (index >= m_triggers.size())
        return E_INVALIDARG;
    *trigger = m_triggers[index];
    return S_OK;
}

HRESULT Task::SetTrigger(WORD index, const TASK_TRIGGER& trigger) {
    if (index >= m_triggers.size())
        return E_INVALIDARG;
    // The field is unsigned, so this one comparison limits it to the kinds 0 to 7.
    if (trigger.TriggerType > TASK_EVENT_TRIGGER_AT_LOGON)
        return E_INVALIDARG;
    m_triggers[index] = trigger;
    // The caller's size and reserved words are overwritten, so stored records are uniform: a size
    // of 3 becomes 48.
    m_triggers[index].cbTriggerSize = sizeof(TASK_TRIGGER);
    m_triggers[index].Reserved1 = 0;
    m_triggers[index].Reserved2 = 0;
    return S_OK;
}

HRESULT Task::CreateTrigger(WORD* index) {
    if (!index)
        return E_POINTER;
    // A zero TriggerType is TASK_TIME_TRIGGER_ONCE, so the new record already has a valid kind.
    TASK_TRIGGER trigger{};
    trigger.cbTriggerSize = sizeof(TASK_TRIGGER);
    m_triggers.push_back(trigger);
    *index = WORD(m_triggers.size() - 1);
    return S_OK;
}

HRESULT Task::DeleteTrigger(WORD index) {
    if (index >= m_triggers.size())
        return E_INVALIDARG;
    // Later triggers move down by one: after index 1 is deleted, the former 2 answers to 1, and
    // indexes held by callers must be adjusted.
    m_triggers.erase(m_triggers.begin() + index);
    return S_OK;
}

HRESULT Task::GetTriggerString(WORD index, std::wstring* text) const {
    if (!text)
        return E_POINTER;
    if (index >= m_triggers.size())
        return E_INVALIDARG;
    *text = TriggerText(m_triggers[index]);
    return S_OK;
}

HRESULT Task::SetApplicationName(const std::wstring& application) {
    // The file holds one field per line, so a line break here would push the following fields out
    // of place on loading.
    if (application.find(L'\n') != std::wstring::npos)
        return E_INVALIDARG;
    m_application = application;
    return S_OK;
}

HRESULT Task::SetParameters(const std::wstring& parameters) {
    // One argument only: a quote inside it or a line break would change what runs.
    std::wstring argument = ParameterArgument(parameters);
    for (wchar_t c : argument) {
        if (c == L'"' || c < 0x20)
            return E_INVALIDARG;
    }
    // Stored as given, outer quotes included, so GetParameters returns the caller's text; Run
    // strips the quotes again.
    m_parameters = parameters;
    return S_OK;
}

HRESULT Task::SetAccountInformation(const std::wstring& account, const wchar_t* password) {
    // A null password and an empty one both count as none. Nothing is stored.
    return account.empty() && (!password || !*password) ? S_OK : E_ACCESSDENIED;
}

HRESULT Task::GetFlags(DWORD* flags) const {
    if (!flags)
        return E_POINTER;
    *flags = m_flags;
    return S_OK;
}

HRESULT Task::SetFlags(DWORD flags) {
    m_flags = flags;
    return S_OK;
}

HRESULT Task::Save() {
    std::string path = TaskFile(m_name);
    // The text goes to a second file that is renamed over the real one, so a failed write leaves
    // the saved work item as it was.
    std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        if (!out)
            return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
        out << platform::ToUtf8(m_application) << "\n"
            << platform::ToUtf8(m_parameters) << "\n"
            << m_flags << "\n";
        for (const TASK_TRIGGER& trigger : m_triggers) {
            const WORD* raw = reinterpret_cast<const WORD*>(&trigger);
            for (size_t i = 0; i < sizeof trigger / sizeof(WORD); ++i)
                out << (i ? " " : "") << raw[i];
            out << "\n";
        }
        // Flushing brings out errors of buffered writes while the old file can still be kept. The
        // block then closes the stream before the rename.
        if (!out.flush())
            return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
        return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    return S_OK;
}

HRESULT Task::Run() {
    std::string program = platform::ToLinuxPath(m_application);
    // Tried only when the name as given does not exist: "/opt/x/DigestTool.exe" becomes
    // "/opt/x/DigestTool". The length check keeps a bare ".exe" from becoming empty.
    if (!std::filesystem::exists(program) && program.size() > 4 &&
        program.compare(program.size() - 4, 4, ".exe") == 0)
        program.resize(program.size() - 4); // programs carry no extension here
    std::string argument = platform::ToUtf8(ParameterArgument(m_parameters));
    // argv points into the two strings, so program gets its final length first and both must live
    // until the spawn returns.
    std::vector<char*> argv{program.data()};
    // Tests the stored text, not the stripped one: a pair of quotes passes one empty argument,
    // while empty parameters pass none.
    if (!m_parameters.empty())
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    // Nobody waits for the program; its end is collected so that it leaves no zombie.
    std::thread([child] {
        // The process id is captured by value because this thread can outlive the call to Run.
        int status = 0;
        waitpid(child, &status, 0);
    }).detach();
    return S_OK;
}

HRESULT TaskScheduler::NewWorkItem(const std::wstring& name, std::unique_ptr<Task>* task) {
    if (!task)
        return E_POINTER;
    if (!PlainName(name))
        return E_INVALIDARG;
    // Only a saved file counts as existing. Nothing is reserved here, so two unsaved items may
    // share a name, and the later Save replaces the earlier.
    if (std::filesystem::exists(TaskFile(name)))
        return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
    *task = std::make_unique<Task>();
    (*task)->m_name = name;
    return S_OK;
}

HRESULT TaskScheduler::Activate(const std::wstring& name, std::unique_ptr<Task>* task) {
    if (!task)
        return E_POINTER;
    if (!PlainName(name))
        return E_INVALIDARG;
    auto loaded = std::make_unique<Task>();
    loaded->m_name = name;
    // Load is not a friend of Task, so the private fields are passed by reference. The caller's
    // pointer is replaced only after success.
    if (!Load(TaskFile(name), *loaded, loaded->m_application, loaded->m_parameters, loaded->m_flags,
              loaded->m_triggers))
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    *task = std::move(loaded);
    return S_OK;
}

HRESULT TaskScheduler::Delete(const std::wstring& name) {
    if (!PlainName(name))
        return E_INVALIDARG;
    // Only the file goes; a Task still in memory can write it again with Save.
    return std::remove(TaskFile(name).c_str()) == 0 ? S_OK : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

} // namespace platform::tasks
