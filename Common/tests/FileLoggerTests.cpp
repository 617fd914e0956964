/*
 * Drives the file logger through its singleton and checks the bytes that reach the disk: enabled
 * levels, column layout, module information block, files moved or held by others, and lines from
 * many threads and processes. The usual order is to write registry settings, initialise the
 * logger, log, stop the queue so that the file is complete, and then read it. Parse separates the
 * leading block from the lines, and MessageOf strips the columns, returning an empty string for a
 * misshapen line. The logger is one object per process, so state left by one test would be met by
 * a second test in the same process.
 */
#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/GetDefaultLogFileName.h"
#include "Common/LogSettings.h"
#include "Common/SimpleLog.h"
#include "Common/tests/LogTestSupport.h"

#include "platform/file/File.h"
#include "platform/kernel/Thread.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::string_literals;

namespace {

// StartLogger logs this at level 1 before a test's own lines, so the expected counts include it: a
// test that logs one line looks for two, with its own at index 1.
const char* const kBanner = "*************************** Log started ***************************";

CFileLogger& Logger() {
    return stdex::singleton<CFileLogger>::Instance();
}

// Write takes no level, so the level check has to be made here, at the time of the call. The
// default for line is expanded at this declaration, so calls that omit it log this position and
// not the caller's; tests that check the line column pass their own value.
void Log(int level, const std::string& text, int line = __LINE__) {
    if (Logger().IsEnabled(level))
        Logger().Write(__FILE__, line, MakeLogMessage() << text.c_str(), nullptr);
}

// The lines of a log file after its module information block.
struct ParsedLog {
    // Raw bytes with their CR LF kept, so that it can be compared directly with ExpectedBlock.
    std::string block;
    std::vector<std::string> lines; // whole lines, CR LF removed
};

// A heading, one line per version field and a closing rule: 1 + 12 + 1. If the number of fields
// changes, this has to follow, or Parse cuts the file in the wrong place.
const size_t kBlockLines = 14;

ParsedLog Parse(const std::string& bytes) {
    ParsedLog parsed;
    size_t position = 0;
    // Steps over at most 14 complete lines. If the file ends sooner, the block is whatever
    // complete lines were there and an unfinished rest goes to the lines.
    for (size_t i = 0; i < kBlockLines && position < bytes.size(); ++i) {
        size_t end = bytes.find("\r\n", position);
        if (end == std::string::npos)
            break;
        position = end + 2;
    }
    parsed.block = bytes.substr(0, position);
    while (position < bytes.size()) {
        size_t end = bytes.find("\r\n", position);
        // A tail without CR LF is kept as a line of its own, so a torn write shows up in the
        // counts or in MessageOf and is not dropped silently.
        if (end == std::string::npos) {
            parsed.lines.push_back(bytes.substr(position));
            break;
        }
        parsed.lines.push_back(bytes.substr(position, end - position));
        position = end + 2;
    }
    return parsed;
}

// The message of a line, checked against the column layout; empty when it does not fit.
std::string MessageOf(const std::string& line) {
    if (line.size() < 24 + 3 + 20 + 5 + 3 + 4 + 3 + 1)
        return std::string();
    if (line.compare(24, 3, " | ") != 0)
        return std::string();
    // The line part is at least 5 bytes: "(n)" and NUL filler.
    size_t lineEnd = line.find(" | ", 52);
    // The source column fills bytes 27 to 46, so the line part opens at 47. The separator search
    // starts at 52, past the five bytes that part has at least.
    if (line[47] != '(' || lineEnd == std::string::npos)
        return std::string();
    size_t threadStart = lineEnd + 3;
    size_t threadEnd = line.find(" | ", threadStart);
    // A longer thread id widens its column, so only the minimum of four bytes is checked.
    if (threadEnd == std::string::npos || threadEnd - threadStart < 4)
        return std::string();
    if (line.back() != '\0')
        return std::string();
    // The 4 covers the separator's three bytes and the closing NUL. For "abc" with a three-digit
    // line and a four-digit thread id, threadEnd is 59 and the size 66, so 66 - 59 - 4 leaves 3
    // bytes from position 62.
    return line.substr(threadEnd + 3, line.size() - threadEnd - 4);
}

std::vector<std::string> MessagesOf(const ParsedLog& parsed) {
    std::vector<std::string> messages;
    for (const std::string& line : parsed.lines)
        messages.push_back(MessageOf(line));
    return messages;
}

// Builds the block from the same version object the logger uses, so it checks the layout, not the
// field values. Nothing is put between label and value, so FieldLabel has to supply the colon and
// space itself. The closing rule is 67 dashes, as wide as the heading.
std::string ExpectedBlock(const CModuleVersionInfo& info) {
    std::string block = "--------------------------- Module Info ---------------------------\r\n";
    for (int i = 0; i < CModuleVersionInfo::kFieldCount; ++i)
        block += std::string(CModuleVersionInfo::FieldLabel(i)) + platform::ToUtf8(info.GetField(i)) + "\r\n";
    return block + std::string(67, '-') + "\r\n";
}

class FileLogger : public ::testing::Test {
protected:
    // Call this before StartLogger, so that the level and folder are in the registry when the
    // logger initialises.
    void SetUpLogging(DWORD level) {
        logtest::SetDword(kLoggingKeyPath, L"DumpToLog", level);
        logtest::SetString(kLoggingKeyPath, L"DebugLogsPath", logtest::W(folder));
    }
    // The banner passes through the level check in Log, so with logging off this queues nothing.
    void StartLogger() {
        Logger().Init(GetDefaultLogFileName());
        Log(1, kBanner);
    }
    // Writes what is queued: a clean stop of the queue drains it.
    void Flush() { Logger().Queue().Stop(); }
    // Plain concatenation: folder has to end with a separator.
    std::string LogPath() { return folder + "Common_Logging_tests.log"; }

    std::string folder = logtest::MakeFolder("logs");
};

// Log tests the level when it is called, so a line that has passed the check is still written
// after logging is switched off, while a line refused earlier does not come back when its level is
// enabled.
TEST_F(FileLogger, WritesOnlyEnabledLevelsAndTurnsLevelThreeOnLive) {
    SetUpLogging(2);
    StartLogger();
    EXPECT_TRUE(Logger().IsEnabled(2));
    EXPECT_FALSE(Logger().IsEnabled(3));
    Log(1, "level 1");
    Log(2, "level 2");
    Log(3, "level 3 before");
    logtest::SetDword(kLoggingKeyPath, L"DumpToLog", 3);
    // The logger notices a registry change some time after it is made. Without this wait the next
    // line could be refused at the old level.
    ASSERT_TRUE(logtest::WaitUntil([] { return Logger().IsEnabled(3); }));
    Log(3, "level 3 after");
    logtest::SetDword(kLoggingKeyPath, L"DumpToLog", 0);
    // Level 0 turns off even level 1, so level 1 is the one to watch here.
    ASSERT_TRUE(logtest::WaitUntil([] { return !Logger().IsEnabled(1); }));
    Log(1, "level 1 off");
    Flush();

    ParsedLog parsed = Parse(logtest::ReadFile(LogPath()));
    EXPECT_EQ(parsed.block, ExpectedBlock(Logger().VersionInfo()));
    std::vector<std::string> messages = MessagesOf(parsed);
    std::vector<std::string> expected = {kBanner, "level 1", "level 2", "level 3 after"};
    EXPECT_EQ(messages, expected);
}

TEST_F(FileLogger, LineBytesFollowTheColumnLayout) {
    SetUpLogging(3);
    StartLogger();
    // Has to stay directly above the Write call, since it computes that call's position.
    int line = __LINE__ + 1;
    Logger().Write(__FILE__, line, L"abc", nullptr);
    Flush();
    ParsedLog parsed = Parse(logtest::ReadFile(LogPath()));
    ASSERT_EQ(parsed.lines.size(), 2u);
    const std::string& text = parsed.lines[1];
    // The build names sources as "./File.cpp", so the source column is the file name.
    std::string source = "FileLoggerTests.cpp"s + std::string(1, '\0');
    // The expected id is that of the calling thread, although the queue does the writing. Ids
    // under four characters are filled with NUL: "7" becomes "7" and three NULs.
    std::string threadText = std::to_string(GetCurrentThreadId());
    while (threadText.size() < 4)
        threadText += '\0';
    // No filler is added to the line part, which is right while the call stands at three digits or
    // more, since "(" + three digits + ")" is already five bytes. The s suffix keeps the NUL after
    // abc, which a plain C string would lose.
    std::string expectedTail =
        " | " + source + "(" + std::to_string(line) + ")" + " | " + threadText + " | " + "abc\0"s;
    // The date varies from run to run, so the exact comparison starts behind its 24 bytes and the
    // date is checked by shape alone.
    EXPECT_EQ(text.substr(24), expectedTail);
    // "Thu Feb 07 10:21:33 2013": the day is two digits.
    EXPECT_NE(text[8], ' ');
    EXPECT_EQ(text[3], ' ');
    EXPECT_EQ(text[10], ' ');
    EXPECT_EQ(text[13], ':');
}

TEST_F(FileLogger, TheModuleBlockCarriesTheVersionFields) {
    SetUpLogging(1);
    StartLogger();
    const CModuleVersionInfo& info = Logger().VersionInfo();
    EXPECT_FALSE(info.GetField(5).empty()) << "ProductVersion";
    EXPECT_FALSE(info.GetField(9).empty()) << "FileVersion";
    // Indexes just outside both ends, -1 and 12, have to give an empty text.
    EXPECT_TRUE(info.GetField(-1).empty());
    EXPECT_TRUE(info.GetField(12).empty());
    Flush();
    std::string bytes = logtest::ReadFile(LogPath());
    // A search from the back limited to position 0 succeeds only when the file starts with this
    // text.
    EXPECT_EQ(
        bytes.rfind("--------------------------- Module Info ---------------------------\r\nComments: ", 0),
        0u);
    EXPECT_NE(bytes.find("ProductVersion: " + platform::ToUtf8(info.GetField(5)) + "\r\n"),
              std::string::npos);
}

TEST_F(FileLogger, AFileMovedAwayBetweenTwoLinesIsCreatedAgainWithANewBlock) {
    SetUpLogging(1);
    StartLogger();
    Log(1, "first");
    // Wait for the first line to reach the file, then move the file away.
    ASSERT_TRUE(
        logtest::WaitUntil([&] { return logtest::ReadFile(LogPath()).find("first") != std::string::npos; }));
    // Moving the file earlier could leave "first" in the queue, and it would then land in the new
    // file.
    std::filesystem::rename(LogPath(), LogPath() + ".1");
    Log(1, "second");
    Flush();
    ParsedLog old = Parse(logtest::ReadFile(LogPath() + ".1"));
    ParsedLog fresh = Parse(logtest::ReadFile(LogPath()));
    EXPECT_EQ(fresh.block, ExpectedBlock(Logger().VersionInfo()));
    // The old file holds the banner and "first". The new one holds just "second", because the
    // banner belongs to StartLogger and not to the creation of a file.
    ASSERT_EQ(old.lines.size(), 2u);
    EXPECT_EQ(MessageOf(old.lines[1]), "first");
    ASSERT_EQ(fresh.lines.size(), 1u);
    EXPECT_EQ(MessageOf(fresh.lines[0]), "second");
}

// Another process that creates the file holds it without write sharing while it writes
// its block and first line; a line that meets the file so held waits for it. The hold
// here outlasts any short retry, so a line given up after one would be missing.
TEST_F(FileLogger, ALineWaitsForAWriterThatHoldsTheFileExclusively) {
    SetUpLogging(1);
    StartLogger();
    // The file has to exist before the next step, because OPEN_EXISTING fails on a missing one.
    ASSERT_TRUE(
        logtest::WaitUntil([&] { return logtest::ReadFile(LogPath()).find(kBanner) != std::string::npos; }));
    std::wstring path = logtest::W(LogPath());
    // Sharing for read alone lets this test go on reading the file while any other open for
    // writing is refused until the handle is closed.
    HANDLE held = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    Log(1, "waited");
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(logtest::ReadFile(LogPath()).find("waited"), std::string::npos) << "written through the hold";
    // Has to come before Flush. Stopping drains the queue, and the queued line would be waiting
    // for a hold that this same thread had not yet released.
    CloseHandle(held);
    Flush();
    ParsedLog parsed = Parse(logtest::ReadFile(LogPath()));
    ASSERT_EQ(parsed.lines.size(), 2u);
    EXPECT_EQ(MessageOf(parsed.lines[1]), "waited");
}

// A creator that loses its create to another writer's open leaves the new file empty
// behind; the line that finds it so still puts the module block first.
TEST_F(FileLogger, AFileLeftEmptyGetsTheModuleBlockBeforeTheFirstLine) {
    SetUpLogging(1);
    // The file is there before the logger starts, so the block cannot depend on the logger having
    // created the file itself; being empty has to be enough.
    logtest::WriteFile(LogPath(), "");
    StartLogger();
    Log(1, "first");
    Flush();
    ParsedLog parsed = Parse(logtest::ReadFile(LogPath()));
    EXPECT_EQ(parsed.block, ExpectedBlock(Logger().VersionInfo()));
    std::vector<std::string> messages = MessagesOf(parsed);
    EXPECT_EQ(messages, (std::vector<std::string>{kBanner, "first"}));
}

TEST_F(FileLogger, AnOtherFileNameWritesBesideTheModuleLog) {
    SetUpLogging(1);
    StartLogger();
    Logger().Write(__FILE__, __LINE__, L"wrapped", L"MailHostWrapper.log");
    Flush();
    ParsedLog other = Parse(logtest::ReadFile(folder + "MailHostWrapper.log"));
    // Parse takes 14 lines as the block, so exactly one line left over also shows that this second
    // file got a module block of its own.
    ASSERT_EQ(other.lines.size(), 1u);
    EXPECT_EQ(MessageOf(other.lines[0]), "wrapped");
    EXPECT_EQ(Parse(logtest::ReadFile(LogPath())).lines.size(), 1u);
}

// The tracer logs on construction and again from its destructor, which runs during unwinding
// before the handler is entered. With the banner that makes three lines.
TEST_F(FileLogger, ATracerLeftByAnExceptionStillWritesExitingWithItsLine) {
    SetUpLogging(3);
    StartLogger();
    // Declared outside the try block because it is needed again after the exception to check the
    // line column of the exit message.
    int line = 0;
    try {
        line = __LINE__ + 1;
        CFunctionTracer tracer("CTest::Method", __FILE__, line);
        throw std::runtime_error("out");
    } catch (const std::exception&) {
    }
    Flush();
    ParsedLog parsed = Parse(logtest::ReadFile(LogPath()));
    ASSERT_EQ(parsed.lines.size(), 3u);
    EXPECT_EQ(MessageOf(parsed.lines[1]), "Entering CTest::Method");
    EXPECT_EQ(MessageOf(parsed.lines[2]), "Exiting CTest::Method");
    std::string lineText = "(";
    lineText += std::to_string(line);
    lineText += ')';
    EXPECT_NE(parsed.lines[2].find(lineText), std::string::npos);
}

// The folder is set but the level is not, so the banner is refused too. Neither Init nor stopping
// the queue may create the file.
TEST_F(FileLogger, NothingIsLoggedWithoutDumpToLog) {
    logtest::SetString(kLoggingKeyPath, L"DebugLogsPath", logtest::W(folder));
    StartLogger();
    for (int level = 1; level <= 3; ++level)
        EXPECT_FALSE(Logger().IsEnabled(level));
    Flush();
    EXPECT_FALSE(std::filesystem::exists(LogPath()));
}

TEST_F(FileLogger, AnUnreadableLastPackTimeIsLoggedOnce) {
    SetUpLogging(3);
    logtest::SetString(kCompressorKeyPath, L"LastPackTime", L"abc");
    StartLogger();
    // A second Init must not repeat the message. Calling it directly also adds no banner, so
    // exactly two lines are expected.
    Logger().Init(GetDefaultLogFileName());
    Flush();
    ParsedLog parsed = Parse(logtest::ReadFile(LogPath()));
    std::vector<std::string> messages = MessagesOf(parsed);
    // The error comes before the banner because it is logged during Init, and StartLogger logs the
    // banner after that.
    std::vector<std::string> expected = {
        "Error in LogSettings::LogSettings: LastPackTime \"abc\" is not a number, 0 is used", kBanner};
    EXPECT_EQ(messages, expected);
}

TEST_F(FileLogger, AFailedModuleBlockIsReportedAtLevelThree) {
    SetUpLogging(3);
    StartLogger();
    Logger().DumpModuleInfo(logtest::W(folder + "absent.log").c_str());
    Flush();
    ParsedLog parsed = Parse(logtest::ReadFile(LogPath()));
    ASSERT_EQ(parsed.lines.size(), 2u);
    // The number is the failure code printed as a signed decimal: -2147024894 is 0x80070002, file
    // not found. DumpModuleInfo reports it and must not create the file, as the last check shows.
    EXPECT_EQ(MessageOf(parsed.lines[1]), "Error in CFileLogger::DumpModuleInfo: -2147024894");
    EXPECT_FALSE(std::filesystem::exists(folder + "absent.log"));
}

TEST_F(FileLogger, LocalModeCreatesTheLogsFolderAndLeavesTheFileToTheLines) {
    // Two missing levels, so the logger has to create the whole path and not just its last folder.
    std::string nested = folder + "deeper/still/";
    logtest::SetDword(kLoggingKeyPath, L"DumpToLog", 1);
    logtest::SetString(kLoggingKeyPath, L"DebugLogsPath", logtest::W(nested));
    StartLogger();
    EXPECT_TRUE(std::filesystem::is_directory(nested));
    ASSERT_TRUE(std::dynamic_pointer_cast<SimpleLog>(Logger().Log()) != nullptr);
    Flush();
    std::string bytes = logtest::ReadFile(nested + "Common_Logging_tests.log");
    EXPECT_EQ(bytes.rfind("--------------------------- Module Info", 0), 0u);
    EXPECT_EQ(Parse(bytes).lines.size(), 1u);
}

// The settings are read once per process, so each CullTime is a test of its own.
TEST_F(FileLogger, ALaterInitWithinCullTimeKeepsTheLocalLogObject) {
    SetUpLogging(1);
    logtest::SetDword(kLoggingKeyPath, L"CullTime", 16);
    StartLogger();
    std::shared_ptr<LogBase> first = Logger().Log();
    Logger().Init(GetDefaultLogFileName());
    // The second Init follows at once, well inside the limit, so the very same object must be
    // returned.
    EXPECT_EQ(Logger().Log(), first);
}

TEST_F(FileLogger, ALaterInitAfterCullTimeRenewsTheLocalLogObject) {
    SetUpLogging(1);
    logtest::SetDword(kLoggingKeyPath, L"CullTime", 0);
    StartLogger();
    // Holding this pointer keeps the old object alive, so a new one cannot be given the same
    // address and be mistaken for it.
    std::shared_ptr<LogBase> first = Logger().Log();
    // Init is repeated until the object changes, so the test does not depend on the first repeat
    // already being late enough.
    ASSERT_TRUE(logtest::WaitUntil([&] {
        Logger().Init(GetDefaultLogFileName());
        return Logger().Log() != first;
    }));
}

TEST_F(FileLogger, LinesStillQueuedAtTheEndAreWritten) {
    SetUpLogging(1);
    StartLogger();
    for (int i = 0; i < 100; ++i)
        Log(1, "queued " + std::to_string(i));
    Flush();
    ParsedLog parsed = Parse(logtest::ReadFile(LogPath()));
    // The banner plus 100 lines; index 100 is therefore the line with number 99.
    ASSERT_EQ(parsed.lines.size(), 101u);
    EXPECT_EQ(MessageOf(parsed.lines[100]), "queued 99");
}

// Threads of one process log at once, and end before the lines are written: each
// thread's lines arrive whole, once, in its order.
TEST_F(FileLogger, LinesOfManyThreadsArriveWholeOnceAndInTheirThreadsOrder) {
    SetUpLogging(1);
    StartLogger();
    const int kThreads = 8, kLines = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                Log(1, "t" + std::to_string(t) + " " + std::to_string(i));
        });
    // Joining before Flush makes sure that no thread logs after the queue has been stopped.
    for (std::thread& thread : threads)
        thread.join();
    Flush();
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : Parse(logtest::ReadFile(LogPath())).lines) {
        std::string message = MessageOf(line);
        ASSERT_FALSE(message.empty()) << "broken line: " << line;
        if (message == kBanner)
            continue;
        int thread = -1, number = -1;
        ASSERT_EQ(std::sscanf(message.c_str(), "t%d %d", &thread, &number), 2) << message;
        // Guards the index into next against a garbled number.
        ASSERT_TRUE(thread >= 0 && thread < kThreads) << message;
        ASSERT_EQ(number, next[thread]) << "thread " << thread;
        ++next[thread];
    }
    // Catches lines missing at the end of a thread's run, which the order check alone cannot see.
    EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

// Eight processes append to one file at once: every line arrives whole, once.
TEST_F(FileLogger, EightProcessesAppendWholeLinesToOneFile) {
    // The settings here are for the child processes; this process does not start its own logger.
    SetUpLogging(1);
    const int kProcesses = 8, kLines = 400;
    std::string program = testsupport::BinPath("strata-logdemo");
    // The processes run in the background, tagged p0 to p7, and wait holds the shell until they
    // have ended, so the file is complete when RunCommand returns.
    std::string command = "cd " + folder + " && for i in 0 1 2 3 4 5 6 7; do " + program + " lines " +
                          std::to_string(kLines) + " p$i & done; wait";
    std::string output;
    ASSERT_EQ(testsupport::RunCommand(command, &output), 0) << output;

    std::string bytes = logtest::ReadFile(folder + "strata-logdemo.log");
    const std::string header = "--------------------------- Module Info ---------------------------\r\n";
    size_t first = bytes.find(header);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(bytes.find(header, first + 1), std::string::npos) << "one block only";
    ParsedLog parsed = Parse(bytes);
    // A set per tag, so that a second insert of the same number reveals a line written twice.
    // Order is not checked here.
    std::map<std::string, std::set<int>> seen;
    int banners = 0;
    for (const std::string& line : parsed.lines) {
        std::string message = MessageOf(line);
        ASSERT_FALSE(message.empty()) << "broken line: " << line;
        if (message == kBanner) {
            ++banners;
            continue;
        }
        std::istringstream in(message);
        std::string tag;
        int n = -1;
        in >> tag >> n;
        EXPECT_TRUE(seen[tag].insert(n).second) << "twice: " << message;
    }
    EXPECT_EQ(banners, kProcesses);
    ASSERT_EQ(seen.size(), static_cast<size_t>(kProcesses));
    for (const auto& [tag, numbers] : seen)
        EXPECT_EQ(numbers.size(), static_cast<size_t>(kLines)) << tag;
}

// Four processes append while the file is moved away again and again, as a rotation
// does: each file starts with one module block, every line is whole, and each
// process's lines appear once, in order, across the moved files and the live one.
TEST_F(FileLogger, LinesOfSeveralProcessesSurviveRotationsWholeAndInOrder) {
    SetUpLogging(1);
    const int kProcesses = 4, kLines = 20000;
    std::string program = testsupport::BinPath("strata-logdemo");
    std::string command = "cd " + folder + " && for i in 0 1 2 3; do " + program + " lines " +
                          std::to_string(kLines) + " p$i & done; wait";
    // Atomic because both threads use it during the run. status and output are plain variables,
    // which works because they are read only after the join.
    std::atomic<bool> done{false};
    int status = -1;
    std::string output;
    std::thread writers([&] {
        status = testsupport::RunCommand(command, &output);
        done = true;
    });
    std::string live = folder + "strata-logdemo.log";
    std::vector<std::string> moved;
    // At most 40 moves, so the files to check stay few even when the processes run long.
    while (!done.load() && moved.size() < 40) {
        std::string target = folder + "rotated." + std::to_string(moved.size());
        // The move can fail, for instance while no live file exists. The list then does not grow
        // and the next round tries the same target name again.
        if (MoveFileW(logtest::W(live).c_str(), logtest::W(target).c_str()))
            moved.push_back(target);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    writers.join();
    ASSERT_EQ(status, 0) << output;
    EXPECT_FALSE(moved.empty()) << "no rotation happened while the processes wrote";
    // Appended last, so the list runs from the oldest file to the newest and reading it through
    // gives each process's lines in the order they were written.
    moved.push_back(live);

    const std::string header = "--------------------------- Module Info ---------------------------\r\n";
    std::map<std::string, std::vector<int>> seen;
    int banners = 0;
    for (const std::string& path : moved) {
        std::string bytes = logtest::ReadFile(path);
        // After the last move there may have been no more lines, so a path without bytes is
        // allowed and has no block to check.
        if (bytes.empty())
            continue;
        EXPECT_EQ(bytes.rfind(header, 0), 0u) << path;
        EXPECT_EQ(bytes.find(header, 1), std::string::npos) << "one block only: " << path;
        for (const std::string& line : Parse(bytes).lines) {
            std::string message = MessageOf(line);
            ASSERT_FALSE(message.empty()) << "broken line in " << path;
            if (message == kBanner) {
                ++banners;
                continue;
            }
            std::istringstream in(message);
            std::string tag;
            int n = -1;
            in >> tag >> n;
            seen[tag].push_back(n);
        }
    }
    EXPECT_EQ(banners, kProcesses);
    ASSERT_EQ(seen.size(), static_cast<size_t>(kProcesses));
    std::vector<int> expected(kLines);
    for (int i = 0; i < kLines; ++i)
        expected[i] = i;
    // Equality with 0 to 19999 shows in one step that nothing is missing, doubled or out of order.
    // The failure message gives the count and not the numbers.
    for (const auto& [tag, numbers] : seen)
        EXPECT_TRUE(numbers == expected) << tag << ": " << numbers.size() << " lines";
}

} // namespace
