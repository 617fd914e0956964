// Event sources, the record file, catalogues and the reader command.
#include "platform/eventlog/EventLog.h"

#include "platform/base/LastError.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/registry/Registry.h"
#include "platform/service/Service.h"
#include "testsupport/TestMachine.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace platform::eventlog;

namespace {

// Runs one event through register, report and deregister. An ASSERT macro leaves only the function
// it stands in, so a failure here marks the test as failed but the calling test goes on. An empty
// list is passed as a count of 0.
void Report(const wchar_t* source, WORD type, DWORD id, std::vector<const wchar_t*> strings,
            WORD category = 0) {
    HANDLE h = RegisterEventSourceW(nullptr, source);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(
        ReportEventW(h, type, category, id, nullptr, (WORD)strings.size(), 0, strings.data(), nullptr));
    ASSERT_TRUE(DeregisterEventSource(h));
}

// Creates the key when it is missing and stores the value as REG_EXPAND_SZ. The catalogue tests
// register a source this way, since a source's log follows from where its key lies.
void SetString(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    HKEY k;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
        ERROR_SUCCESS);
    // The size is in bytes and takes in the terminating null, so an empty value still passes one
    // WCHAR.
    RegSetValueExW(k, name, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   (DWORD)((value.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(k);
}

// The second event holds the four characters the line format escapes, then an empty string, so a
// slip in escaping or field counting shows up as a changed or missing string.
TEST(EventLogRecords, ReportedEventsReadBackExactly) {
    Report(L"Kyrix Strata Suite", EVENTLOG_INFORMATION_TYPE, 0, {L"Service started"});
    Report(L"Other", EVENTLOG_ERROR_TYPE, 1002, {L"line one\r\nline\ttwo\\", L""}, 2);
    auto records = ReadRecords(L"Application");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].source, L"Kyrix Strata Suite");
    EXPECT_EQ(records[0].type, EVENTLOG_INFORMATION_TYPE);
    EXPECT_EQ(records[0].eventId, 0u);
    ASSERT_EQ(records[0].strings.size(), 1u);
    EXPECT_EQ(records[0].strings[0], L"Service started");
    // The test process owns the folder and writes the file itself, so the recorded id is its own.
    EXPECT_EQ(records[0].processId, (DWORD)getpid());
    EXPECT_EQ(records[1].type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(records[1].category, 2);
    EXPECT_EQ(records[1].eventId, 1002u);
    ASSERT_EQ(records[1].strings.size(), 2u);
    EXPECT_EQ(records[1].strings[0], L"line one\r\nline\ttwo\\");
    // The line carries a count of 2 strings, which lets the parser tell an empty last string from
    // one that is absent.
    EXPECT_EQ(records[1].strings[1], L"");
    // One record per line, whatever the strings hold.
    std::ifstream in(LogFilePath(L"Application"));
    std::string line;
    int lines = 0;
    while (std::getline(in, line))
        ++lines;
    EXPECT_EQ(lines, 2);
}

TEST(EventLogRecords, BadHandlesAndServersFail) {
    // A remote server is refused at registration, before there is a handle to report with.
    EXPECT_EQ(RegisterEventSourceW(L"\\\\OTHER", L"x"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(RegisterEventSourceW(nullptr, L""), nullptr);
    LPCWSTR s[] = {L"x"};
    // This number was not handed out by RegisterEventSourceW, so the call must look handles up and
    // not treat the value as a pointer.
    EXPECT_FALSE(
        ReportEventW((HANDLE)(intptr_t)12345, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, s, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

TEST(EventLogRecords, MalformedLinesAreSkipped) {
    // The lines fail in turn for being empty, having too few fields, an unknown type word, a count
    // of 2 with one string behind it, and a category that is not a number.
    for (const char* bad : {"", "garbage", "t\tNoSuchType\t0\t0\ts\tc\t1\t0",
                            "t\tError\t0\t0\ts\tc\t1\t2\tonly-one", "t\tError\tx\t0\ts\tc\t1\t0"}) {
        EventRecord r;
        EXPECT_FALSE(ParseRecord(bad, &r)) << bad;
    }
}

TEST(EventLogCatalogue, MessagesComeFromTheSourcesCatalogue) {
    std::string catalogue = platform::MachinePath("demo.cat");
    {
        // The inner block closes the stream, so the catalogue is on disk before a message is
        // looked up.
        std::ofstream out(catalogue);
        out << "# demo\n7=Disk %1 is %2%% full\n8=no inserts\n";
    }
    SetString(L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Demo", L"EventMessageFile",
              platform::FromUtf8(catalogue));
    // %1 takes the first string and %2 the second, and the doubled percent sign gives a single
    // one.
    Report(L"Demo", EVENTLOG_WARNING_TYPE, 7, {L"C:", L"93"});
    Report(L"Demo", EVENTLOG_WARNING_TYPE, 8, {});
    // Id 9 has no line in the catalogue, so its strings are joined by a blank instead.
    Report(L"Demo", EVENTLOG_WARNING_TYPE, 9, {L"no", L"text"});
    auto records = ReadRecords(L"Application");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(MessageText(records[0]), L"Disk C: is 93% full");
    EXPECT_EQ(MessageText(records[1]), L"no inserts");
    EXPECT_EQ(MessageText(records[2]), L"no text");
}

TEST(EventLogCatalogue, SourceRegisteredUnderAnotherLogWritesThere) {
    SetString(L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Kernelish", L"EventMessageFile", L"");
    // The source's key lies under System, so the record must go there and leave the Application
    // log empty.
    Report(L"Kernelish", EVENTLOG_INFORMATION_TYPE, 1, {L"hello"});
    EXPECT_EQ(ReadRecords(L"System").size(), 1u);
    EXPECT_EQ(ReadRecords(L"Application").size(), 0u);
}

TEST(EventLogTool, ShowFiltersAndClears) {
    Report(L"A", EVENTLOG_INFORMATION_TYPE, 0, {L"first"});
    Report(L"B", EVENTLOG_INFORMATION_TYPE, 0, {L"second"});
    Report(L"A", EVENTLOG_ERROR_TYPE, 0, {L"third"});
    std::string tool = testsupport::BinPath("eventlog"), out;
    ASSERT_EQ(testsupport::RunCommand(tool + " show --source A", &out), 0);
    EXPECT_NE(out.find("first"), std::string::npos);
    EXPECT_NE(out.find("third"), std::string::npos);
    EXPECT_EQ(out.find("second"), std::string::npos);
    // Of three records the tool starts at index 3 - 1 = 2, which is the Error event.
    ASSERT_EQ(testsupport::RunCommand(tool + " show --last 1", &out), 0);
    EXPECT_EQ(out.find("first"), std::string::npos);
    EXPECT_NE(out.find("Error"), std::string::npos);
    ASSERT_EQ(testsupport::RunCommand(tool + " list", &out), 0);
    EXPECT_NE(out.find("Application\t3"), std::string::npos);
    EXPECT_EQ(testsupport::RunCommand(tool + " bogus", &out), 1);
    // An option without its value is a usage error, as is the unknown command above; both exit
    // with 1.
    EXPECT_EQ(testsupport::RunCommand(tool + " show --last", &out), 1);
    ASSERT_EQ(testsupport::RunCommand(tool + " clear", &out), 0);
    EXPECT_TRUE(ReadRecords(L"Application").empty());
}

// A file another account could point the log at: it must keep its mode and bytes.
struct Target {
    std::string path = platform::MachinePath("secret");
    Target() {
        std::ofstream(path) << "root only\n";
        // The stream creates the file with a mode that depends on the umask; this sets exactly
        // what Untouched compares with.
        chmod(path.c_str(), 0600);
    }
    // Checks mode and content together: a chmod, a truncation or an append that went through a
    // link changes one of them.
    bool Untouched() const {
        struct stat st;
        std::ifstream in(path);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == 0600 && text == "root only\n";
    }
};

// What another account could leave as the log while the folder was open to all.
TEST(EventLogFiles, WhatHoldsTheLogsNameIsNeverFollowed) {
    // The place function puts something under the log's name and returns 0 on success. The lambdas
    // capture nothing, which lets them convert to a plain function pointer.
    struct Case {
        const char* what;
        int (*place)(const std::string& target, const std::string& log);
    } cases[] = {
        {"symbolic link",
         [](const std::string& t, const std::string& l) { return symlink(t.c_str(), l.c_str()); }},
        {"hard link", [](const std::string& t, const std::string& l) { return link(t.c_str(), l.c_str()); }},
        {"fifo", [](const std::string&, const std::string& l) { return mkfifo(l.c_str(), 0666); }},
        {"file of another account",
         [](const std::string&, const std::string& l) {
             // fchmod is needed because the umask may take bits away from the mode given to open.
             // The comma expression yields the result of close.
             int fd = open(l.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
             return fd < 0 ? -1 : (fchmod(fd, 0666), fchown(fd, 65534, 65534), close(fd));
         }},
    };
    std::string folder = platform::MachinePath("eventlog");
    std::string log = LogFilePath(L"Application");
    for (const auto& c : cases) {
        Target target;
        // Removes what the previous case left, so place finds the name free.
        unlink(log.c_str());
        // World-writable with the sticky bit; the report below must bring the folder back to 0700.
        chmod(folder.c_str(), 01777); // the old layout
        ASSERT_EQ(c.place(target.path, log), 0) << c.what;
        std::wstring what = platform::FromUtf8(c.what);
        // The event carries the name of the case, so the record read back proves that this round
        // wrote it.
        Report(L"Source", EVENTLOG_ERROR_TYPE, 1, {what.c_str()});
        EXPECT_TRUE(target.Untouched()) << c.what;
        struct stat st;
        // With stat a link still in place would be judged by its target; lstat looks at the name
        // itself.
        ASSERT_EQ(lstat(log.c_str(), &st), 0) << c.what;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what;
        EXPECT_EQ(st.st_uid, 0u) << c.what;
        // A count of 1 shows the log is a file of its own and not a second name for the target.
        EXPECT_EQ(st.st_nlink, 1u) << c.what;
        ASSERT_EQ(stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << c.what;
        auto records = ReadRecords(L"Application");
        ASSERT_EQ(records.size(), 1u) << c.what;
        EXPECT_EQ(records[0].strings[0], what);
    }
    // Reading and clearing through a link touch nothing either.
    Target target;
    unlink(log.c_str());
    ASSERT_EQ(symlink(target.path.c_str(), log.c_str()), 0);
    EXPECT_TRUE(ReadRecords(L"Application").empty());
    EXPECT_FALSE(ClearLog(L"Application"));
    EXPECT_TRUE(target.Untouched());
}

TEST(EventLogFiles, NewLogsAndTheirFolderAreClosedToOtherAccounts) {
    Report(L"Source", EVENTLOG_INFORMATION_TYPE, 1, {L"x"});
    struct stat st;
    ASSERT_EQ(stat(LogFilePath(L"Application").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(platform::MachinePath("eventlog").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    auto records = ReadRecords(L"Application");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].user, L"root");
}

// Runs body as another local user (nobody) in a child process; its exit status.
int AsNobody(int (*body)()) {
    pid_t child = fork();
    if (child == 0) {
        // The group changes first, because after setuid the process no longer has the right to
        // change it. Status 90 marks a failed switch.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(90);
        // _exit skips the exit handlers and stream buffers the child copied from the test process.
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Another account's events reach the log through the service manager, which records
// the writer it sees; the account itself can neither write nor empty the file.
TEST(EventLogWriters, OtherAccountsWriteThroughTheManagerAsThemselves) {
    // The child needs to pass through the machine root as another account.
    chmod(platform::MachineRoot().c_str(), 0755);
    Report(L"Kyrix Strata Suite", EVENTLOG_INFORMATION_TYPE, 0, {L"genuine"});
    // Without a manager the event cannot be recorded, and says so.
    EXPECT_EQ(AsNobody([] {
                  HANDLE h = RegisterEventSourceW(nullptr, L"Kyrix Strata Suite");
                  LPCWSTR s[] = {L"lost"};
                  return !ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, s, nullptr) &&
                                 GetLastError() == RPC_S_SERVER_UNAVAILABLE
                             ? 0
                             : 1;
              }),
              0);
    ASSERT_EQ(platform::service::EnsureServiceManager(), 0u);
    chmod(platform::MachinePath("run").c_str(), 0755);
    // The exit status names the step that failed: 2 when the child could open or clear the log
    // itself, 3 when the manager did not take the event.
    int rc = AsNobody([] {
        int fd = open(LogFilePath(L"Application").c_str(), O_WRONLY | O_APPEND);
        if (fd >= 0 || ClearLog(L"Application"))
            return 2;
        HANDLE h = RegisterEventSourceW(nullptr, L"Kyrix Strata Suite");
        LPCWSTR s[] = {L"forged", L"second"};
        if (!ReportEventW(h, EVENTLOG_ERROR_TYPE, 3, 1002, nullptr, 2, 0, s, nullptr))
            return 3;
        DeregisterEventSource(h);
        return 0;
    });
    // Stopped before the assertions that can leave the test, so a failure does not keep the
    // manager running.
    EXPECT_EQ(platform::service::StopServiceManager(), 0u);
    ASSERT_EQ(rc, 0);
    auto records = ReadRecords(L"Application");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].user, L"root");
    EXPECT_EQ(records[1].user, L"nobody");
    EXPECT_EQ(records[1].eventId, 1002u);
    EXPECT_EQ(records[1].category, 3);
    ASSERT_EQ(records[1].strings.size(), 2u);
    EXPECT_EQ(records[1].strings[0], L"forged");
    // The child is a separate process, so its record cannot carry the id of this one.
    EXPECT_NE(records[1].processId, (DWORD)getpid());
    std::string out;
    ASSERT_EQ(testsupport::RunCommand(testsupport::BinPath("eventlog") + " show", &out), 0);
    EXPECT_NE(out.find("user=root  genuine"), std::string::npos) << out;
    // The source has no catalogue, so the tool prints both strings joined by a blank.
    EXPECT_NE(out.find("user=nobody  forged second"), std::string::npos) << out;
}

} // namespace
