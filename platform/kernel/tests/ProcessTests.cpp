/*
 * Checks how command lines are split and quoted, and how processes are started, waited for, ended,
 * listed and measured. The tests that start a process mostly build a line naming the kernel_peer
 * program, pass it to CreateProcessW in a writable string, wait on the process handle and then
 * read the exit code. Where a peer has to stay alive during the checks, the test first creates a
 * named event and waits for the peer to set it, then ends the peer with TerminateProcess. Process
 * and thread handles are separate and are both closed.
 */
#include "platform/base/LastError.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/kernel/Process.h"
#include "platform/kernel/Sync.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::wstring Peer() {
    return platform::FromUtf8(testsupport::BinPath("kernel_peer"));
}

// Splits a line and copies the words out before LocalFree gives back the single block that holds
// the array and its strings. The pointer after the last word must be null, as in a C argv.
std::vector<std::wstring> Split(LPCWSTR line) {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(line, &count);
    std::vector<std::wstring> out(argv, argv + count);
    EXPECT_EQ(argv[count], nullptr);
    LocalFree(argv);
    return out;
}

// Starts kernel_peer with the line after the program name; returns the exit code.
DWORD RunPeer(const std::wstring& tail, DWORD flags = CREATE_NO_WINDOW, LPVOID env = nullptr,
              LPCWSTR dir = nullptr) {
    // The quotes keep a path with spaces together as the first word.
    std::wstring line = L"\"" + Peer() + L"\" " + tail;
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    // 0xDEAD marks a start that failed; it differs from the exit codes the callers expect, so
    // their comparison fails visibly.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags, env, dir, &si, &pi))
        return 0xDEAD;
    // The exit code is read after this wait, since a process that still runs reports STILL_ACTIVE.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return code;
}

// Backslashes are special just before a quote: an even run gives half as many and the quote still
// opens or closes, an odd run gives half and a literal quote. So two backslashes and a quote yield
// one backslash and start quoting, while three yield a backslash and a quote character. A doubled
// quote inside quotes gives one. The program name follows simpler rules: backslashes are plain,
// and a closing quote ends it even without a space, so "pro"g becomes two words.
TEST(CommandLines, SplitLikeWindows) {
    struct Case {
        LPCWSTR line;
        std::vector<std::wstring> args;
    } const cases[] = {
        {L"prog a b", {L"prog", L"a", L"b"}},
        {L"prog  \t a\t\tb  ", {L"prog", L"a", L"b"}},
        {L"\"C:\\Program Files\\x.exe\" -s", {L"C:\\Program Files\\x.exe", L"-s"}},
        {L"prog \"a b\" c", {L"prog", L"a b", L"c"}},
        {L"prog a\\\\b", {L"prog", L"a\\\\b"}},
        {L"prog a\\\"b", {L"prog", L"a\"b"}},
        {L"prog a\\\\\"b c\"", {L"prog", L"a\\b c"}},
        {L"prog a\\\\\\\"b", {L"prog", L"a\\\"b"}},
        {L"prog \"\"", {L"prog", L""}},
        {L"prog \"a\"\"b\"", {L"prog", L"a\"b"}},
        {L"prog \"unterminated arg", {L"prog", L"unterminated arg"}},
        {L"prog \"C:\\dir\\\\\"", {L"prog", L"C:\\dir\\"}},
        {L"pr\\og\\ x", {L"pr\\og\\", L"x"}},
        {L"\"pro\"g x", {L"pro", L"g", L"x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::ToUtf8(c.line));
        EXPECT_EQ(Split(c.line), c.args);
    }
    // Quoting gives every argument back unchanged.
    for (std::wstring arg : {L"", L"plain", L"two words", L"tab\there", L"q\"uote", L"trail\\", L"sl\\\\\"q",
                             L"\\\\server\\share\\", L"\"\""}) {
        SCOPED_TRACE(platform::ToUtf8(arg));
        // The word after the argument shows that quoting closes properly: if the backslash ending
        // an argument escaped the closing quote, "end" would be drawn into the argument.
        std::wstring line = L"prog " + platform::QuoteCommandLineArgument(arg) + L" end";
        EXPECT_EQ(Split(line.c_str()), (std::vector<std::wstring>{L"prog", arg, L"end"}));
    }
    EXPECT_EQ(Split(L"").size(), 1u) << "an empty line names the program itself";
}

TEST(CommandLines, OwnCommandLineRoundTrips) {
    std::vector<std::wstring> args = Split(GetCommandLineW());
    ASSERT_FALSE(args.empty());
    std::ifstream f("/proc/self/cmdline");
    std::string first;
    // The kernel separates the arguments in this file with zero bytes, so reading up to the first
    // one gives argv[0].
    std::getline(f, first, '\0');
    EXPECT_EQ(args[0], platform::FromUtf8(first));
}

// A process status keeps one byte, so the low byte of the code is expected: 0x80070005 gives 5 and
// 259, which is 0x103, gives 3. 0x80070100 has a low byte of 0 and must become 1, or a failure
// would look like success.
TEST(ExitStatus, FromCodes) {
    struct {
        DWORD code;
        int status;
    } const cases[] = {{0, 0},           {1, 1},           {5, 5},   {0x80070005u, 5},
                       {0x80004005u, 5}, {0x80070100u, 1}, {259, 3}, {0xFFFFFFFFu, 255}};
    for (const auto& c : cases)
        EXPECT_EQ(platform::ExitStatusFromCode(c.code), c.status) << std::hex << c.code;
}

TEST(Processes, ArgumentsReachTheProgramUnchanged) {
    // Compare what the peer prints with the expected words, through a shell-free start.
    std::wstring line = L"\"" + Peer() + L"\" args \"two words\" a\\\"b \"tr\\\\\" \"\"";
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    // The child inherits fd 1, so standard output points at the pipe just for the start and is
    // then put back, before the assertion on the result can print or return.
    int saved = dup(1);
    dup2(pipefd[1], 1);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                             nullptr, &si, &pi);
    dup2(saved, 1);
    close(saved);
    // Our write end must be closed before the read loop, or read would never report end of file.
    // The loop then ends when the child's end closes, and draining before the wait keeps the child
    // from blocking on a full pipe.
    close(pipefd[1]);
    ASSERT_TRUE(ok);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(pipefd[0], buffer, sizeof(buffer))) > 0)
        text.append(buffer, n);
    close(pipefd[0]);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    // One line per argument: the escaped quote arrives as a plain one, the doubled backslash
    // before the closing quote as one, and the empty argument as an empty line.
    EXPECT_EQ(text, "two words\na\"b\ntr\\\n\n");
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
}

TEST(Processes, ExitCodesAndWaits) {
    EXPECT_EQ(RunPeer(L"exit 0"), 0u);
    EXPECT_EQ(RunPeer(L"exit 17"), 17u);
    // Application name given separately; the line's first word is only argv[0].
    std::wstring line = L"whatever exit 5";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(
        CreateProcessW(Peer().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    // The process and its main thread both become signalled at the end, so a wait for all of them
    // succeeds.
    HANDLE both[] = {pi.hProcess, pi.hThread};
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 5u);
    EXPECT_NE(pi.dwProcessId, 0u);
    EXPECT_EQ(GetProcessId(pi.hProcess), pi.dwProcessId);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
}

TEST(Processes, TerminateNotesTheCodeAndStillActiveBefore) {
    // Created before the peer starts and manual-reset, so the peer's signal stays visible however
    // early it comes.
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, L"Proc.Ready");
    std::wstring line = L"\"" + Peer() + L"\" hold-semaphore Proc.Sem Proc.Ready";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_TIMEOUT);
    // Another handle by id waits as well, and sees the same end.
    HANDLE other =
        OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE, FALSE, pi.dwProcessId);
    ASSERT_NE(other, nullptr);
    // The end is requested through the second handle and then observed through the first, which
    // shows that both refer to one process and one exit code.
    EXPECT_TRUE(TerminateProcess(other, 0xFFFFFFFFu));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(other, 60000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 0xFFFFFFFFu);
    // The peer held the last handle on the semaphore, so its name must be gone once the peer has
    // ended.
    EXPECT_EQ(OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, L"Proc.Sem"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    for (HANDLE h : {pi.hProcess, pi.hThread, other, ready})
        CloseHandle(h);
}

TEST(Processes, OpenProcessOfAProcessThatIsNotOurChild) {
    // The test's own parent (ctest or a shell) outlives the test; a handle on it waits.
    HANDLE parent = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(getppid()));
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(WaitForSingleObject(parent, 0), WAIT_TIMEOUT);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(parent, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    CloseHandle(parent);
    SetLastError(0);
    // This id is far above the largest one Linux hands out, so no process can have it. An unknown
    // id is reported as an invalid parameter, not as a missing file.
    EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, 0x7ffffff0u), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Processes, EnvironmentAndCurrentDirectory) {
    std::string folder = platform::MachineRoot() + "/work";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // The child sees exactly the block it was given, and starts in the folder.
    std::wstring env = std::wstring(L"KERNEL_PEER_ENV=yes") + L'\0' + L"OTHER=1" + L'\0' + L'\0';
    EXPECT_EQ(RunPeer(L"check-env-dir KERNEL_PEER_ENV yes " + platform::FromUtf8(folder),
                      CREATE_UNICODE_ENVIRONMENT, env.data(), platform::FromUtf8(folder).c_str()),
              0u);
    // Without CREATE_UNICODE_ENVIRONMENT the block is read as narrow characters. The second zero
    // ends the block. The peer looks for "yes" and finds "no", hence the expected exit code 1.
    std::string narrow = std::string("KERNEL_PEER_ENV=no") + '\0' + '\0';
    EXPECT_EQ(RunPeer(L"check-env-dir KERNEL_PEER_ENV yes /", 0, narrow.data(), L"/"), 1u);
    // Inherited when no block is given.
    setenv("KERNEL_PEER_ENV", "inherited", 1);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    EXPECT_EQ(RunPeer(L"check-env-dir KERNEL_PEER_ENV inherited " + platform::FromUtf8(cwd)), 0u);
    std::wstring line = L"\"" + Peer() + L"\" exit 0";
    STARTUPINFOW si{};
    PROCESS_INFORMATION pi{};
    SetLastError(0);
    // A missing start folder has an error of its own, so callers can tell it from a missing
    // program.
    EXPECT_FALSE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, L"/no/such/folder",
                                &si, &pi));
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
}

TEST(Processes, MissingProgramsFail) {
    struct {
        const wchar_t* line;
        DWORD error;
    } const cases[] = {
        {L"no-such-program-here", ERROR_FILE_NOT_FOUND},
        {L"/no/such/program arg", ERROR_FILE_NOT_FOUND},
        {L"\"\"", ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        // Copied because CreateProcessW takes a writable line and the case holds a literal.
        std::wstring line = c.line;
        STARTUPINFOW si{};
        PROCESS_INFORMATION pi{};
        SetLastError(0);
        EXPECT_FALSE(
            CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
        EXPECT_EQ(GetLastError(), c.error);
    }
    STARTUPINFOW si{};
    PROCESS_INFORMATION pi{};
    // With neither an application name nor a line there is nothing to look up, which is a
    // parameter error rather than a file that was not found.
    EXPECT_FALSE(CreateProcessW(nullptr, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Processes, ProgramNamedWithExeIsFound) {
    // Programs carry no extension; a Windows-style name still starts them.
    std::wstring line = L"\"" + Peer() + L".exe\" exit 9";
    STARTUPINFOW si{};
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    WaitForSingleObject(pi.hProcess, 60000);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 9u);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    // Found by its bare name in the installation folder.
    std::wstring bare = L"kernel_peer exit 4";
    // The structure is filled again here; the handles of the first start are already closed.
    ASSERT_TRUE(CreateProcessW(nullptr, bare.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    WaitForSingleObject(pi.hProcess, 60000);
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 4u);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
}

TEST(Snapshots, FindProcessesByImageName) {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, L"Snap.Ready");
    std::wstring line = L"\"" + Peer() + L"\" hold-semaphore Snap.Sem Snap.Ready";
    STARTUPINFOW si{};
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snap, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W entry{};
    // The caller states the size of its structure before the first call; the size of 8 further
    // down shows that a wrong one is refused.
    entry.dwSize = sizeof(entry);
    bool foundPeer = false, foundSelf = false;
    for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry)) {
        if (entry.th32ProcessID == pi.dwProcessId) {
            foundPeer = true;
            // The image name is listed with .exe although the program file has no extension, so
            // code that compares Windows-style names finds it.
            EXPECT_STREQ(entry.szExeFile, L"kernel_peer.exe");
            EXPECT_EQ(entry.th32ParentProcessID, GetCurrentProcessId());
        }
        if (entry.th32ProcessID == GetCurrentProcessId())
            foundSelf = true;
    }
    // Shows that the walk stopped because the list ran out. It must come before other calls that
    // could change the last error.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(foundPeer);
    EXPECT_TRUE(foundSelf);
    entry.dwSize = 8;
    EXPECT_FALSE(Process32FirstW(snap, &entry));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(snap);
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 60000);
    for (HANDLE h : {pi.hProcess, pi.hThread, ready})
        CloseHandle(h);
}

TEST(ProcessStatus, IdsNamesMemoryAndPriority) {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, L"Status.Ready");
    std::wstring line = L"\"" + Peer() + L"\" hold-semaphore Status.Sem Status.Ready";
    STARTUPINFOW si{};
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);

    std::vector<DWORD> ids(4096);
    DWORD bytes = 0;
    ASSERT_TRUE(EnumProcesses(ids.data(), DWORD(ids.size() * sizeof(DWORD)), &bytes));
    // The call reports bytes, not entries: 1200 bytes are 300 ids. Cutting the vector keeps the
    // unused zeros out of the searches.
    ids.resize(bytes / sizeof(DWORD));
    EXPECT_NE(std::find(ids.begin(), ids.end(), pi.dwProcessId), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), GetCurrentProcessId()), ids.end());
    DWORD one = 0;
    ASSERT_TRUE(EnumProcesses(&one, sizeof(one), &bytes)); // a full buffer is no error
    EXPECT_EQ(bytes, sizeof(DWORD));

    HANDLE opened = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pi.dwProcessId);
    ASSERT_NE(opened, nullptr);
    WCHAR name[MAX_PATH];
    EXPECT_EQ(GetModuleBaseNameW(opened, nullptr, name, MAX_PATH), wcslen(L"kernel_peer.exe"));
    EXPECT_STREQ(name, L"kernel_peer.exe");
    // Room for 7 characters includes the terminating zero, so 6 are kept and the count returned is
    // that of the shortened name.
    EXPECT_EQ(GetModuleBaseNameW(opened, nullptr, name, 7), 6u); // cut to the room given
    EXPECT_STREQ(name, L"kernel");

    // Memory this process allocates and touches counts as private; the child's as its own.
    PROCESS_MEMORY_COUNTERS_EX before{}, after{}, child{};
    ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), (PPROCESS_MEMORY_COUNTERS)&before, sizeof(before)));
    // Filling with 1 writes to the pages, so that they are really backed by memory. Of the 64 MiB
    // at least 32 must show up below, which leaves a wide margin for other changes in the process.
    std::vector<char> block(64u << 20, 1);
    ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), (PPROCESS_MEMORY_COUNTERS)&after, sizeof(after)));
    EXPECT_GE(after.PrivateUsage, before.PrivateUsage + (block.size() / 2));
    EXPECT_EQ(after.cb, sizeof(after));
    ASSERT_TRUE(GetProcessMemoryInfo(opened, (PPROCESS_MEMORY_COUNTERS)&child, sizeof(child)));
    EXPECT_GT(child.WorkingSetSize, 0u);
    // This process holds the 64 MiB block and the child does not, so a larger figure here would
    // mean that the caller had been measured instead.
    EXPECT_LT(child.PrivateUsage, after.PrivateUsage);
    EXPECT_FALSE(GetProcessMemoryInfo(opened, (PPROCESS_MEMORY_COUNTERS)&child, 8));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    EXPECT_TRUE(SetPriorityClass(opened, NORMAL_PRIORITY_CLASS));
    EXPECT_FALSE(SetPriorityClass(opened, 0x12345));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(SetPriorityClass(ready, NORMAL_PRIORITY_CLASS)); // not a process
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 60000);
    // The open handle keeps the process identifiable, but after its end there is no module name to
    // give.
    EXPECT_EQ(GetModuleBaseNameW(opened, nullptr, name, MAX_PATH), 0u) << "ended";
    for (HANDLE h : {opened, pi.hProcess, pi.hThread, ready})
        CloseHandle(h);
}

} // namespace
