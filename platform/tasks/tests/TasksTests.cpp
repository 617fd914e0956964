#include "platform/tasks/Tasks.h"

#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

using namespace platform::tasks;

namespace {

TASK_TRIGGER Weekly(WORD hour) {
    TASK_TRIGGER t{};
    t.cbTriggerSize = sizeof t;
    t.wBeginYear = 2026;
    t.wBeginMonth = 12;
    t.wBeginDay = 21;
    t.wStartHour = hour;
    t.wStartMinute = 5;
    t.TriggerType = TASK_TIME_TRIGGER_WEEKLY;
    t.Type[0] = 1;
    t.Type[1] = 0x22; // Monday and Friday
    t.MinutesDuration = 60;
    t.MinutesInterval = 15;
    t.rgFlags = 2;
    return t;
}

std::string ReadWhenThere(const std::string& path) {
    for (int i = 0; i < 200 && !std::filesystem::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

TEST(TaskScheduler, NamesAndExistence) {
    TaskScheduler scheduler;
    std::unique_ptr<Task> task;
    struct Case {
        std::wstring name;
        HRESULT expected;
    } bad[] = {{L"", E_INVALIDARG},
               {L"..", E_INVALIDARG},
               {L"a/b", E_INVALIDARG},
               {L"a\\b", E_INVALIDARG},
               {L"x\ny", E_INVALIDARG}};
    for (const Case& c : bad) {
        EXPECT_EQ(c.expected, scheduler.NewWorkItem(c.name, &task));
        EXPECT_EQ(c.expected, scheduler.Activate(c.name, &task));
    }
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), scheduler.Activate(L"Weekly", &task));
    ASSERT_EQ(S_OK, scheduler.NewWorkItem(L"Weekly", &task));
    // Unsaved, it does not exist yet.
    EXPECT_EQ(S_OK, scheduler.NewWorkItem(L"Weekly", &task));
    ASSERT_EQ(S_OK, task->Save());
    EXPECT_EQ(HRESULT(0x80070050), scheduler.NewWorkItem(L"Weekly", &task));
    EXPECT_EQ(S_OK, scheduler.Activate(L"Weekly", &task));
    EXPECT_EQ(S_OK, scheduler.Delete(L"Weekly"));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), scheduler.Activate(L"Weekly", &task));
}

TEST(TaskScheduler, ASavedTaskComesBackWithItsTriggersFlagsAndProgram) {
    TaskScheduler scheduler;
    std::unique_ptr<Task> task;
    ASSERT_EQ(S_OK, scheduler.NewWorkItem(L"Report one", &task));
    WORD index = 9;
    for (WORD hour : {7, 8, 9}) {
        ASSERT_EQ(S_OK, task->CreateTrigger(&index));
        TASK_TRIGGER t = Weekly(hour);
        t.Reserved1 = 5;
        t.cbTriggerSize = 3;
        EXPECT_EQ(S_OK, task->SetTrigger(index, t));
    }
    EXPECT_EQ(2, index);
    EXPECT_EQ(S_OK, task->DeleteTrigger(1));
    EXPECT_EQ(S_OK, task->SetApplicationName(L"/opt/x/DigestTool.exe"));
    EXPECT_EQ(S_OK, task->SetParameters(L"\"/r/a b.xml\""));
    EXPECT_EQ(S_OK, task->SetFlags(TASK_FLAG_DISABLED | 0x100));
    ASSERT_EQ(S_OK, task->Save());

    std::unique_ptr<Task> back;
    ASSERT_EQ(S_OK, scheduler.Activate(L"Report one", &back));
    ASSERT_EQ(2, back->GetTriggerCount());
    TASK_TRIGGER t{};
    ASSERT_EQ(S_OK, back->GetTrigger(1, &t));
    TASK_TRIGGER expected = Weekly(9);
    EXPECT_EQ(0, std::memcmp(&expected, &t, sizeof t)); // size 48, reserved words 0
    EXPECT_EQ(E_INVALIDARG, back->GetTrigger(2, &t));
    DWORD flags = 0;
    back->GetFlags(&flags);
    EXPECT_EQ(DWORD(TASK_FLAG_DISABLED | 0x100), flags);
    EXPECT_EQ(L"/opt/x/DigestTool.exe", back->GetApplicationName());
    EXPECT_EQ(L"\"/r/a b.xml\"", back->GetParameters());
    std::wstring text;
    ASSERT_EQ(S_OK, back->GetTriggerString(0, &text));
    EXPECT_EQ(L"at 07:05 every 1 week(s) on Monday, Friday, starting 2026-12-21", text);
}

TEST(TaskScheduler, OnlyOneArgumentAndOnlyTheSystemAccount) {
    Task task;
    struct Case {
        std::wstring parameters;
        HRESULT expected;
    } cases[] = {{L"\"/r/a.xml\"", S_OK},
                 {L"\"/r/a.xml\" --evil \"x\"", E_INVALIDARG},
                 {L"\"/r/a\".xml\"", E_INVALIDARG},
                 {L"\"/r/a\nb\"", E_INVALIDARG},
                 {L"", S_OK}};
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, task.SetParameters(c.parameters)) << platform::ToUtf8(c.parameters);
    EXPECT_EQ(S_OK, task.SetAccountInformation(L"", nullptr));
    EXPECT_EQ(E_ACCESSDENIED, task.SetAccountInformation(L"someone", L"pw"));
}

TEST(TaskScheduler, RunStartsTheProgramWithItsOneArgument) {
    std::string folder = platform::EnsureMachineFolder("tasktool");
    std::string program = folder + "/DigestTool";
    std::string output = folder + "/ran.txt";
    std::ofstream(program) << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" << output << ".tmp' && mv '"
                           << output << ".tmp' '" << output << "'\n";
    ::chmod(program.c_str(), 0755);
    Task task;
    ASSERT_EQ(S_OK, task.SetApplicationName(platform::FromUtf8(program) + L".exe"));
    ASSERT_EQ(S_OK, task.SetParameters(L"\"/r/with space.xml\""));
    ASSERT_EQ(S_OK, task.Run());
    EXPECT_EQ("1|/r/with space.xml", ReadWhenThere(output));

    Task missing;
    missing.SetApplicationName(platform::FromUtf8(folder + "/nothing"));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), missing.Run());
}
