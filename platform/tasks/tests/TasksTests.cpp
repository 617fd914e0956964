/*
 * Tests work items through their whole life, from naming and saving to loading, running and
 * deleting, and then the text and number forms of triggers. Saved items and the program that is
 * run live in the machine folder, so these tests work on real files and start a real process.
 * Weekly supplies the common trigger record, and ReadWhenThere bridges the gap between starting a
 * program and seeing its output.
 */
#include "platform/tasks/Tasks.h"
#include "platform/tasks/Triggers.h"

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
    // This bit has no words in TriggerText, so it shows up only when records or numbers are
    // compared.
    t.rgFlags = 2;
    return t;
}

std::string ReadWhenThere(const std::string& path) {
    // Run returns before the program ends, so the file is polled for at most 200 times 50 ms,
    // about 10 seconds. If it never appears, the result is an empty string and the comparison
    // fails.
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
    // Both entry points must refuse the same names, and they do so before looking for any file.
    for (const Case& c : bad) {
        EXPECT_EQ(c.expected, scheduler.NewWorkItem(c.name, &task));
        EXPECT_EQ(c.expected, scheduler.Activate(c.name, &task));
    }
    // A well-formed name without a file gives a different error from a malformed one.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), scheduler.Activate(L"Weekly", &task));
    ASSERT_EQ(S_OK, scheduler.NewWorkItem(L"Weekly", &task));
    // Unsaved, it does not exist yet.
    EXPECT_EQ(S_OK, scheduler.NewWorkItem(L"Weekly", &task));
    ASSERT_EQ(S_OK, task->Save());
    // The number written out: 0x8007 marks a Win32 error and 0x50 is 80, ERROR_FILE_EXISTS.
    EXPECT_EQ(HRESULT(0x80070050), scheduler.NewWorkItem(L"Weekly", &task));
    EXPECT_EQ(S_OK, scheduler.Activate(L"Weekly", &task));
    EXPECT_EQ(S_OK, scheduler.Delete(L"Weekly"));
    // The Task activated above is still in memory, but only the file decides whether the item
    // exists.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), scheduler.Activate(L"Weekly", &task));
}

TEST(TaskScheduler, ASavedTaskComesBackWithItsTriggersFlagsAndProgram) {
    TaskScheduler scheduler;
    std::unique_ptr<Task> task;
    ASSERT_EQ(S_OK, scheduler.NewWorkItem(L"Report one", &task));
    // A value that CreateTrigger cannot give here, so the final 2 proves that the index was
    // written.
    WORD index = 9;
    for (WORD hour : {7, 8, 9}) {
        ASSERT_EQ(S_OK, task->CreateTrigger(&index));
        TASK_TRIGGER t = Weekly(hour);
        // Wrong on purpose, like the size below: SetTrigger must replace both, which the byte
        // comparison after loading confirms.
        t.Reserved1 = 5;
        t.cbTriggerSize = 3;
        EXPECT_EQ(S_OK, task->SetTrigger(index, t));
    }
    EXPECT_EQ(2, index);
    // Removes the 8 o'clock trigger, so the 9 o'clock one moves from index 2 to 1.
    EXPECT_EQ(S_OK, task->DeleteTrigger(1));
    EXPECT_EQ(S_OK, task->SetApplicationName(L"/opt/x/DigestTool.exe"));
    EXPECT_EQ(S_OK, task->SetParameters(L"\"/r/a b.xml\""));
    // Includes a bit without a name here, to show that flags are kept whole: 0x4 and 0x100 are
    // saved as 260.
    EXPECT_EQ(S_OK, task->SetFlags(TASK_FLAG_DISABLED | 0x100));
    ASSERT_EQ(S_OK, task->Save());

    std::unique_ptr<Task> back;
    ASSERT_EQ(S_OK, scheduler.Activate(L"Report one", &back));
    ASSERT_EQ(2, back->GetTriggerCount());
    TASK_TRIGGER t{};
    ASSERT_EQ(S_OK, back->GetTrigger(1, &t));
    TASK_TRIGGER expected = Weekly(9);
    EXPECT_EQ(0, std::memcmp(&expected, &t, sizeof t)); // size 48, reserved words 0
    // Two triggers remain, so index 2 is the first one past the end.
    EXPECT_EQ(E_INVALIDARG, back->GetTrigger(2, &t));
    DWORD flags = 0;
    back->GetFlags(&flags);
    EXPECT_EQ(DWORD(TASK_FLAG_DISABLED | 0x100), flags);
    EXPECT_EQ(L"/opt/x/DigestTool.exe", back->GetApplicationName());
    // The quotes survive saving; only the argument handed to the program loses them.
    EXPECT_EQ(L"\"/r/a b.xml\"", back->GetParameters());
    std::wstring text;
    // Index 0 is still the 7 o'clock trigger, as deleting a later one does not move it.
    ASSERT_EQ(S_OK, back->GetTriggerString(0, &text));
    EXPECT_EQ(L"at 07:05 every 1 week(s) on Monday, Friday, every 15 minute(s) for 60 minute(s), starting "
              L"2026-12-21",
              text);
}

TEST(TaskScheduler, OnlyOneArgumentAndOnlyTheSystemAccount) {
    // A Task can be built without the scheduler, since these checks need neither a name nor a
    // file.
    Task task;
    struct Case {
        std::wstring parameters;
        HRESULT expected;
    } cases[] = {{L"\"/r/a.xml\"", S_OK},
                 {L"\"/r/a.xml\" --evil \"x\"", E_INVALIDARG},
                 {L"\"/r/a\".xml\"", E_INVALIDARG},
                 {L"\"/r/a\nb\"", E_INVALIDARG},
                 {L"", S_OK}};
    // In the second case the outer quotes are stripped first, and the quotes left inside cause the
    // refusal. The third fails in the same way.
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, task.SetParameters(c.parameters)) << platform::ToUtf8(c.parameters);
    EXPECT_EQ(S_OK, task.SetAccountInformation(L"", nullptr));
    // Any named account is refused, whatever the password.
    EXPECT_EQ(E_ACCESSDENIED, task.SetAccountInformation(L"someone", L"pw"));
}

TEST(TaskScheduler, RunStartsTheProgramWithItsOneArgument) {
    std::string folder = platform::EnsureMachineFolder("tasktool");
    std::string program = folder + "/DigestTool";
    std::string output = folder + "/ran.txt";
    // The script prints its argument count and first argument to a temporary file and then renames
    // it, so the poll never reads half a result. The stream is a temporary that closes here; Linux
    // refuses to execute a file still open for writing.
    std::ofstream(program) << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" << output << ".tmp' && mv '"
                           << output << ".tmp' '" << output << "'\n";
    ::chmod(program.c_str(), 0755);
    Task task;
    // No file has this name with ".exe", so Run has to drop the extension to find the script.
    ASSERT_EQ(S_OK, task.SetApplicationName(platform::FromUtf8(program) + L".exe"));
    ASSERT_EQ(S_OK, task.SetParameters(L"\"/r/with space.xml\""));
    ASSERT_EQ(S_OK, task.Run());
    // The count of 1 shows that the blank did not split the argument and that the quotes were
    // removed.
    EXPECT_EQ("1|/r/with space.xml", ReadWhenThere(output));

    Task missing;
    missing.SetApplicationName(platform::FromUtf8(folder + "/nothing"));
    // Neither a file nor an ".exe" ending to drop, so the spawn itself fails and Run reports it.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), missing.Run());
}

TEST(TriggerText, EachKindOfTriggerReadsAsItsSchedule) {
    struct Case {
        DWORD type;
        // The three union words in memory order; their meaning changes with the type, as in the
        // weekly rows, where they are interval, day mask and unused.
        WORD words[3];
        DWORD flags, interval, duration;
        WORD random;
        const wchar_t* text;
    };
    // Each row changes only what its type needs. The weekly row with mask 0 checks the "no day"
    // text, and type 9 lies beyond the known kinds.
    const Case cases[] = {
        {TASK_TIME_TRIGGER_ONCE, {0, 0, 0}, 0, 0, 0, 0, L"at 23:59 once, starting 2027-01-31"},
        {TASK_TIME_TRIGGER_DAILY,
         {3, 0, 0},
         1,
         0,
         0,
         0,
         L"at 23:59 every 3 day(s), starting 2027-01-31, ending 2027-12-01"},
        {TASK_TIME_TRIGGER_WEEKLY,
         {2, 0x41, 0},
         0,
         0,
         0,
         10,
         L"at 23:59 every 2 week(s) on Sunday, Saturday, delayed up to 10 minute(s), starting 2027-01-31"},
        {TASK_TIME_TRIGGER_WEEKLY,
         {1, 0, 0},
         4,
         0,
         0,
         0,
         L"at 23:59 every 1 week(s) on no day, starting 2027-01-31 (disabled)"},
        // days 1 and 17 (low word), 31 and the last day (high word), January and March
        {TASK_TIME_TRIGGER_MONTHLYDATE,
         {0x0001, 0xC001, 0x5},
         0,
         0,
         0,
         0,
         L"at 23:59 on day 1, 17, 31, last of January, March, starting 2027-01-31"},
        {TASK_TIME_TRIGGER_MONTHLYDOW,
         {5, 0x2, 0xFFF},
         0,
         30,
         120,
         0,
         L"at 23:59 on the last Monday of every month, every 30 minute(s) for 120 minute(s), starting "
         L"2027-01-31"},
        {TASK_EVENT_TRIGGER_ON_IDLE, {0, 0, 0}, 0, 0, 0, 0, L"When idle"},
        {TASK_EVENT_TRIGGER_AT_SYSTEMSTART, {0, 0, 0}, 0, 0, 0, 0, L"At system startup"},
        {TASK_EVENT_TRIGGER_AT_LOGON, {0, 0, 0}, 0, 0, 0, 0, L"At logon"},
        {9, {0, 0, 0}, 0, 0, 0, 0, L"unknown"},
    };
    for (const Case& c : cases) {
        TASK_TRIGGER t{};
        t.TriggerType = c.type;
        t.Type[0] = c.words[0];
        t.Type[1] = c.words[1];
        t.Type[2] = c.words[2];
        t.rgFlags = c.flags;
        t.MinutesInterval = c.interval;
        t.MinutesDuration = c.duration;
        t.wRandomMinutesInterval = c.random;
        t.wStartHour = 23;
        t.wStartMinute = 59;
        t.wBeginYear = 2027;
        t.wBeginMonth = 1;
        t.wBeginDay = 31;
        // Set in every row, but only the daily one has flag 1, so the other texts also prove that
        // an unflagged end date stays hidden.
        t.wEndYear = 2027;
        t.wEndMonth = 12;
        t.wEndDay = 1;
        EXPECT_EQ(c.text, TriggerText(t));
    }
}

TEST(TriggerValues, SixteenNumbersInWireOrderAndBack) {
    TASK_TRIGGER weekly = Weekly(7);
    // Differs from the helper's 1 so that the interval is easy to tell apart at its place, after
    // the day and month words.
    weekly.Type[0] = 2;
    TriggerValues values = TriggerToValues(weekly);
    // The three numbers after the type are union words 1, 2 and 0: day mask 0x22, no months,
    // interval 2. The four zeros before 7 and 5 are the end date and the random delay.
    const TriggerValues expected{60, 15, 2, 2, 0x22, 0, 2, 21, 12, 2026, 0, 0, 0, 0, 7, 5};
    EXPECT_EQ(expected, values);

    // Word fields keep their low 16 bits; size and reserved words are the record's own.
    std::vector<LONG> wide(values.begin(), values.end());
    // One bit above the 16 that fit: 0x10007 must come back as hour 7. The -1 below must come back
    // as 0xFFFF.
    wide[14] = 0x10007;
    wide[4] = -1;
    TASK_TRIGGER back = TriggerFromValues(wide);
    EXPECT_EQ(48, back.cbTriggerSize);
    EXPECT_EQ(0, back.Reserved1);
    EXPECT_EQ(0, back.Reserved2);
    EXPECT_EQ(7, back.wStartHour);
    EXPECT_EQ(0xFFFF, back.Type[1]);
    // The original numbers are put back so that the whole record can be compared byte by byte.
    wide[14] = 7;
    wide[4] = 0x22;
    back = TriggerFromValues(wide);
    EXPECT_EQ(0, std::memcmp(&weekly, &back, sizeof back));

    // A short list reads as zeros beyond its end.
    TASK_TRIGGER shortOne = TriggerFromValues({5, 6});
    // Only the first two numbers are given; the type at position 3 and the start minute at
    // position 15 lie beyond the list.
    EXPECT_EQ(5u, shortOne.MinutesDuration);
    EXPECT_EQ(6u, shortOne.MinutesInterval);
    EXPECT_EQ(0u, shortOne.TriggerType);
    EXPECT_EQ(0, shortOne.wStartMinute);
}
