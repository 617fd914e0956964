/*
 * Runs the Win32-style file and path functions against real files under the machine root and
 * checks both their results and the last-error codes they leave. The path tests work on strings,
 * while the FileTest tests get a folder of their own, named after the test, before the body runs.
 * Test files are mostly prepared and inspected with plain stdio, so the functions under test do
 * not vouch for themselves. Many tests are tables or nested loops whose rows use fresh files,
 * because a handle or file left from one row would change the next. Last-error checks come right
 * after the call they concern, since a later call may overwrite the code.
 */
#include "platform/base/Handle.h"
#include "platform/base/LastError.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/file/File.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A fresh folder of the test's machine, as a wide Linux path with a trailing '/'.
class FileTest : public ::testing::Test {
protected:
    // ERROR_SUCCESS is demanded, not ERROR_ALREADY_EXISTS, so a folder left by an earlier run
    // under the same machine root fails the test here instead of leaking old files into it.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Suite and test name together keep the folders apart, for example
        // drive_c/FileTest.FoldersAndAttributes.
        folder_ =
            platform::MachinePath(std::string("drive_c/") + info->test_suite_name() + "." + info->name());
        ASSERT_EQ(SHCreateDirectoryExW(nullptr, platform::FromUtf8(folder_).c_str(), nullptr), ERROR_SUCCESS);
    }
    // W and L name the same file, W for the Win32 calls and L for stdio and stat. The name may
    // also be a subpath or a wildcard pattern, and an empty one gives the folder itself with a
    // trailing '/'.
    std::wstring W(const std::string& name) const { return platform::FromUtf8(folder_ + "/" + name); }
    std::string L(const std::string& name) const { return folder_ + "/" + name; }
    // Writes through stdio, which takes no part in the share-mode locks, and replaces what the
    // file held. The assertion leaves only this helper when the file cannot be opened; the calling
    // test goes on.
    void Put(const std::string& name, const std::string& data) const {
        FILE* f = std::fopen(L(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
    // A missing file yields a marker text rather than an empty string, so that tables can tell
    // "absent" from "present but empty".
    std::string Get(const std::string& name) const {
        std::string data;
        FILE* f = std::fopen(L(name).c_str(), "rb");
        if (!f)
            return "<missing>";
        char buffer[4096];
        size_t n;
        // Appending by count keeps NUL bytes and handles files longer than the buffer; the loop
        // ends at the first read that returns nothing.
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            data.append(buffer, n);
        std::fclose(f);
        return data;
    }
    // Without a disposition the file must exist already. A caller that passes flags replaces
    // FILE_ATTRIBUTE_NORMAL rather than adding to it.
    HANDLE Open(const std::string& name, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING,
                DWORD flags = FILE_ATTRIBUTE_NORMAL) const {
        return CreateFileW(W(name).c_str(), access, share, nullptr, disposition, flags, nullptr);
    }
    // UTF-8 Linux path set by SetUp; W and L put the '/' before the name.
    std::string folder_;
};

} // namespace

TEST(Paths, WindowsPathsMapIntoTheMachine) {
    const std::string root = platform::MachineRoot();
    struct Case {
        const wchar_t* in;
        std::string out;
    } cases[] = {
        {L"C:\\Temp\\a.log", root + "/drive_c/Temp/a.log"},
        {L"d:/x", root + "/drive_d/x"},
        {L"C:", root + "/drive_c"},
        {L"C:rel\\f", root + "/drive_c/rel/f"},
        {L"\\\\?\\C:\\long\\path", root + "/drive_c/long/path"},
        {L"/var/tmp/x", "/var/tmp/x"},
        {L"logs\\MailHost.log", "logs/MailHost.log"},
        {L"\\root\\f", "/root/f"},
        {L"C:\\Program Files\\\u00e9", root + "/drive_c/Program Files/\xc3\xa9"},
    };
    // The input is printed with a failure because the rows share one line of code.
    for (const Case& c : cases)
        EXPECT_EQ(platform::ToLinuxPath(c.in), c.out) << platform::ToUtf8(c.in);
}

TEST(Paths, HelpersCutAtEitherSeparator) {
    EXPECT_STREQ(PathFindFileNameW(L"C:\\a\\b.exe"), L"b.exe");
    EXPECT_STREQ(PathFindFileNameW(L"/opt/bin/MailHost"), L"MailHost");
    EXPECT_STREQ(PathFindFileNameW(L"C:\\a/b\\c"), L"c");
    EXPECT_STREQ(PathFindFileNameW(L"name"), L"name");
    // A separator at the very end does not start a name, so the last part is returned together
    // with its backslash.
    EXPECT_STREQ(PathFindFileNameW(L"C:\\dir\\"), L"dir\\");

    // The separator after a drive or at the POSIX root belongs to the root and stays: "C:\b.txt"
    // becomes "C:\" and not "C:", and "C:\" itself has nothing to cut, hence FALSE. A bare name is
    // cut to an empty string and counts as changed.
    struct Case {
        const wchar_t* in;
        const wchar_t* out;
        BOOL changed;
    } cases[] = {
        {L"C:\\a\\b.txt", L"C:\\a", TRUE}, {L"C:\\b.txt", L"C:\\", TRUE}, {L"C:\\", L"C:\\", FALSE},
        {L"/opt/x/y", L"/opt/x", TRUE},    {L"/y", L"/", TRUE},           {L"file", L"", TRUE},
        {L"a/b\\c", L"a/b", TRUE},
    };
    for (const Case& c : cases) {
        // The function cuts in place, so each literal is copied into a writable buffer first.
        wchar_t buffer[MAX_PATH];
        std::wcscpy(buffer, c.in);
        EXPECT_EQ(PathRemoveFileSpecW(buffer), c.changed) << platform::ToUtf8(c.in);
        EXPECT_STREQ(buffer, c.out) << platform::ToUtf8(c.in);
    }

    wchar_t path[MAX_PATH] = L"C:\\Logs";
    // The separator that the second part brings along is not doubled.
    EXPECT_TRUE(PathAppendW(path, L"\\MailHost.log"));
    EXPECT_STREQ(path, L"C:\\Logs\\MailHost.log");
    std::wcscpy(path, L"/var/log/");
    EXPECT_TRUE(PathAppendW(path, L"x"));
    EXPECT_STREQ(path, L"/var/log/x");
    // With neither side bringing a separator one is added, and it is '/' because the path uses no
    // backslash.
    std::wcscpy(path, L"/var/log");
    EXPECT_TRUE(PathAppendW(path, L"y"));
    EXPECT_STREQ(path, L"/var/log/y");
    // The name alone fills MAX_PATH characters, leaving no room for the folder or the NUL. The
    // append must fail and leave the path as it was.
    std::wstring longName(MAX_PATH, L'n');
    EXPECT_FALSE(PathAppendW(path, longName.c_str()));
    EXPECT_STREQ(path, L"/var/log/y");

    wchar_t out[MAX_PATH];
    EXPECT_STREQ(PathCombineW(out, L"C:\\a", L"b"), L"C:\\a\\b");
    // A second part that is itself a full path replaces the folder; the next line shows that a
    // leading '/' counts as full too.
    EXPECT_STREQ(PathCombineW(out, L"C:\\a", L"D:\\z"), L"D:\\z");
    EXPECT_STREQ(PathCombineW(out, L"/a", L"/z"), L"/z");
}

TEST(Paths, FullPathNamesCollapseDotsAndPointAtTheName) {
    wchar_t buffer[MAX_PATH];
    LPWSTR part = nullptr;
    // The "." goes, "b\.." cancels out and the drive letter becomes upper case. "C:\a\c.txt" has
    // 10 characters; on success the NUL is not counted.
    EXPECT_EQ(GetFullPathNameW(L"c:\\a\\.\\b\\..\\c.txt", MAX_PATH, buffer, &part), 10u);
    EXPECT_STREQ(buffer, L"C:\\a\\c.txt");
    // The part pointer must point into the buffer, at the character after the last separator.
    ASSERT_NE(part, nullptr);
    EXPECT_STREQ(part, L"c.txt");
    // The doubled '/' collapses as well, giving the 4 characters of "/x/z"; the part pointer is
    // optional.
    EXPECT_EQ(GetFullPathNameW(L"/x//y/../z", MAX_PATH, buffer, nullptr), 4u);
    EXPECT_STREQ(buffer, L"/x/z");

    wchar_t cwd[4096];
    DWORD cwdLength = GetCurrentDirectoryW(4096, cwd);
    ASSERT_GT(cwdLength, 0u);
    // A call with no buffer asks for the size, which counts the NUL, while a successful call
    // returns the length without it.
    EXPECT_EQ(GetCurrentDirectoryW(0, nullptr), cwdLength + 1);
    std::wstring expected = std::wstring(cwd) + L"/sub/f";
    // In the root folder plain joining would give "//sub/f", so the expected text is set
    // separately.
    if (std::wstring(cwd) == L"/")
        expected = L"/sub/f";
    // The buffer holds MAX_PATH characters, so this check needs a current folder short enough to
    // fit together with "/sub/f".
    GetFullPathNameW(L"sub\\f", MAX_PATH, buffer, nullptr);
    EXPECT_EQ(std::wstring(buffer), expected);
    EXPECT_EQ(GetFullPathNameW(L"C:\\abc", 3, buffer, nullptr), 7u); // the size needed, with the NUL
}

TEST_F(FileTest, DispositionsCreateOpenAndReportExisting) {
    // The lastError column also applies to opens that succeed: CREATE_ALWAYS and OPEN_ALWAYS
    // report ERROR_ALREADY_EXISTS when the file was there, and the other successful rows must
    // leave 0.
    struct Case {
        const char* name;
        bool exists;
        DWORD disposition;
        bool opens;
        DWORD lastError;
        const char* content; // after open
    } cases[] = {
        {"create new, absent", false, CREATE_NEW, true, 0, ""},
        {"create new, present", true, CREATE_NEW, false, ERROR_FILE_EXISTS, "old"},
        {"create always, absent", false, CREATE_ALWAYS, true, 0, ""},
        {"create always, present", true, CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, ""},
        {"open existing, absent", false, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, "<missing>"},
        {"open existing, present", true, OPEN_EXISTING, true, 0, "old"},
        {"open always, absent", false, OPEN_ALWAYS, true, 0, ""},
        {"open always, present", true, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, "old"},
        {"truncate existing, absent", false, TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, "<missing>"},
        {"truncate existing, present", true, TRUNCATE_EXISTING, true, 0, ""},
    };
    int index = 0;
    for (const Case& c : cases) {
        // Each row gets its own file, f0, f1 and so on, so "absent" rows cannot meet a file from
        // an earlier row.
        std::string name = "f" + std::to_string(index++);
        if (c.exists)
            Put(name, "old");
        // A value no row expects: a successful open must reset it to 0, and a row would fail if
        // the call left the last error alone.
        SetLastError(12345);
        HANDLE h = Open(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, c.disposition);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens) << c.name;
        EXPECT_EQ(GetLastError(), c.lastError) << c.name;
        if (h != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(h));
        }
        // Read after the handle is closed. For refused opens this shows that nothing was created
        // or emptied: CREATE_NEW on a present file still leaves "old".
        EXPECT_EQ(Get(name), c.content) << c.name;
    }
}

TEST_F(FileTest, MissingFolderIsPathNotFoundAndFoldersCannotBeOpened) {
    SetLastError(0);
    // A missing parent folder gives ERROR_PATH_NOT_FOUND whether the call would create or only
    // open; ERROR_FILE_NOT_FOUND is kept for a missing last part.
    EXPECT_EQ(Open("nofolder/x.log", GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(Open("nofolder/x.log", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(Open("x.log", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    ASSERT_TRUE(CreateDirectoryW(W("sub").c_str(), nullptr));
    // A folder opens only with FILE_FLAG_BACKUP_SEMANTICS, as the open of "sub" further down does.
    EXPECT_EQ(Open("sub", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    HANDLE dir = Open("sub", 0, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    EXPECT_NE(dir, INVALID_HANDLE_VALUE);
    CloseHandle(dir);
}

TEST_F(FileTest, ReadWriteSeekAndTruncate) {
    HANDLE h = Open("data", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
    EXPECT_EQ(n, 11u);
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 11u);
    // The file is 11 bytes long, so 5 back from the end is offset 6, where "world" starts.
    EXPECT_EQ(SetFilePointer(h, -5, nullptr, FILE_END), 6u);
    char buffer[32] = {};
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(std::string(buffer, n), "world");
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr)); // at the end: success, nothing read
    EXPECT_EQ(n, 0u);

    SetLastError(0);
    // The pointer stands at 11 after the reads, so the target would be -89. A seek before the
    // start of the file is refused.
    EXPECT_EQ(SetFilePointer(h, -100, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));

    LARGE_INTEGER to{}, now{};
    to.QuadPart = 5;
    ASSERT_TRUE(SetFilePointerEx(h, to, &now, FILE_BEGIN));
    EXPECT_EQ(now.QuadPart, 5);
    // The cut is made at the current pointer, so the seek to 5 must come first; "hello" remains.
    ASSERT_TRUE(SetEndOfFile(h));
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 5);
    EXPECT_TRUE(FlushFileBuffers(h));

    // The high part travels both ways: 4 GiB + 16.
    LONG high = 1;
    EXPECT_EQ(SetFilePointer(h, 16, &high, FILE_BEGIN), 16u);
    EXPECT_EQ(high, 1);
    // A valid low half can equal INVALID_SET_FILE_POINTER, so callers that pass a high part tell
    // failure by the last error. A successful seek therefore has to clear it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    // Reset so that the 1 checked below can only come from the call. As input, 0 in both halves
    // with FILE_CURRENT means no movement.
    high = 0;
    EXPECT_EQ(SetFilePointer(h, 0, &high, FILE_CURRENT), 16u);
    EXPECT_EQ(high, 1);
    // One byte at 4 GiB + 16 makes the size 4 GiB + 17, which GetFileSize splits into high 1 and
    // low 17. The file is extended over the gap without the test writing it.
    ASSERT_TRUE(WriteFile(h, "!", 1, &n, nullptr));
    DWORD sizeHigh = 0;
    EXPECT_EQ(GetFileSize(h, &sizeHigh), 17u);
    EXPECT_EQ(sizeHigh, 1u);
    ASSERT_TRUE(CloseHandle(h));
    // The closed handle must be recognised as such, with ERROR_INVALID_HANDLE and not an error
    // from a write.
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(FileTest, AccessIsEnforcedPerHandle) {
    Put("ro", "abc");
    HANDLE h = Open("ro", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(h);
    // The reverse case: write access does not imply read access.
    h = Open("ro", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    char c;
    EXPECT_FALSE(ReadFile(h, &c, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(h);
}

TEST_F(FileTest, AppendDataWritesAtTheEndWhateverThePointer) {
    Put("log", "line1\n");
    HANDLE a = Open("log", FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE);
    HANDLE b = Open("log", FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    DWORD n;
    // If the pointer counted, the next write would replace "line1"; with append access it must
    // land at offset 6 instead.
    SetFilePointer(a, 0, nullptr, FILE_BEGIN);
    ASSERT_TRUE(WriteFile(a, "line2\n", 6, &n, nullptr));
    ASSERT_TRUE(WriteFile(b, "line3\n", 6, &n, nullptr));
    // The other handle has extended the file since this one last wrote, so the end has to be found
    // anew at each write: "line4" goes to offset 18, not to 12 where this handle stopped.
    ASSERT_TRUE(WriteFile(a, "line4\n", 6, &n, nullptr));
    CloseHandle(a);
    CloseHandle(b);
    EXPECT_EQ(Get("log"), "line1\nline2\nline3\nline4\n");
}

TEST_F(FileTest, ShareModesClashOnlyWithRefusedSharing) {
    const DWORD RW = GENERIC_READ | GENERIC_WRITE;
    const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // Refusal works in both directions: the second open may ask for what the first does not share,
    // or may itself refuse what the first is using. Refusing write sharing is harmless while the
    // first handle only reads, and an open with access 0 passes even a handle that shares nothing.
    struct Case {
        const char* name;
        DWORD firstAccess, firstShare, secondAccess, secondShare;
        bool secondOpens;
    } cases[] = {
        {"both share everything", RW, all, RW, all, true},
        {"writer shares read and write", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_WRITE,
         FILE_SHARE_READ | FILE_SHARE_WRITE, true},
        {"first refuses write sharing", GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, all, false},
        {"first refuses all sharing", GENERIC_READ, 0, GENERIC_READ, all, false},
        {"second refuses the write the first uses", GENERIC_WRITE, all, GENERIC_READ, FILE_SHARE_READ, false},
        {"second refuses write, first only reads", GENERIC_READ, all, GENERIC_READ, FILE_SHARE_READ, true},
        {"attribute-only open passes an exclusive one", RW, 0, 0, all, true},
        {"delete access against no delete sharing", GENERIC_READ, FILE_SHARE_READ, DELETE, all, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        std::string name = "s" + std::to_string(index++);
        Put(name, "x");
        HANDLE first = Open(name, c.firstAccess, c.firstShare);
        ASSERT_NE(first, INVALID_HANDLE_VALUE) << c.name;
        SetLastError(0);
        HANDLE second = Open(name, c.secondAccess, c.secondShare);
        EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.secondOpens) << c.name;
        if (second == INVALID_HANDLE_VALUE)
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << c.name;
        else
            CloseHandle(second);
        CloseHandle(first);
        // Once the first handle is closed, nothing is left holding the file.
        HANDLE again = Open(name, RW, 0);
        // Asking for read and write with no sharing clashes with any data or delete access still
        // announced, so this would also reveal a refused second open that left its locks behind.
        EXPECT_NE(again, INVALID_HANDLE_VALUE) << c.name;
        CloseHandle(again);
    }
}

// Every pair of data access and sharing against the rule: an open clashes when it
// asks for access that an open handle does not share, or refuses sharing of access an
// open handle has. The first handle creates the file, the second opens it; a third
// open that shares everything tells whether the refused second left anything behind.
TEST_F(FileTest, AnOpenForAttributesAloneTakesNoPartInSharing) {
    HANDLE exclusive = Open("a", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
    // It opens although the first handle shares nothing, since reading attributes is not an access
    // that sharing governs.
    HANDLE attributes = Open("a", FILE_READ_ATTRIBUTES, 0);
    EXPECT_NE(attributes, INVALID_HANDLE_VALUE);
    // The exclusive handle has to go first, or the next open would clash with it and say nothing
    // about the attribute handle.
    CloseHandle(exclusive);
    // Held with no sharing at all, it still lets every data open through.
    HANDLE writer = Open("a", GENERIC_WRITE | DELETE, 0);
    EXPECT_NE(writer, INVALID_HANDLE_VALUE);
    CloseHandle(writer);
    if (attributes != INVALID_HANDLE_VALUE)
        CloseHandle(attributes);
}

TEST_F(FileTest, EveryPairOfAccessAndSharingClashesByTheRule) {
    // Both arrays list read, write and delete in the same order, so bit i of an access mask and
    // bit i of a share mask concern the same right. The clash rule below depends on that.
    const DWORD accesses[] = {GENERIC_READ, GENERIC_WRITE, DELETE};
    const DWORD shares[] = {FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_DELETE};
    const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // Turns a 3-bit mask into Win32 flags: 5 (binary 101) gives GENERIC_READ | DELETE.
    auto accessOf = [&](unsigned bits) {
        DWORD access = 0;
        for (unsigned i = 0; i < 3; ++i)
            access |= (bits & (1u << i)) ? accesses[i] : 0;
        return access;
    };
    auto shareOf = [&](unsigned bits) {
        DWORD share = 0;
        for (unsigned i = 0; i < 3; ++i)
            share |= (bits & (1u << i)) ? shares[i] : 0;
        return share;
    };
    int mismatches = 0;
    // Access masks start at 1 because an open without any of these rights takes no part in
    // sharing. With 7 accesses and 8 share masks per handle this makes 56 * 56 = 3136 pairs.
    for (unsigned firstAccess = 1; firstAccess < 8; ++firstAccess)
        for (unsigned firstShare = 0; firstShare < 8; ++firstShare) {
            // Clears the file of the previous round so that CREATE_NEW can succeed. In the first
            // round there is none, and the failure is ignored.
            DeleteFileW(W("m").c_str());
            HANDLE first = Open("m", accessOf(firstAccess), shareOf(firstShare), CREATE_NEW);
            ASSERT_NE(first, INVALID_HANDLE_VALUE);
            for (unsigned secondAccess = 1; secondAccess < 8; ++secondAccess)
                for (unsigned secondShare = 0; secondShare < 8; ++secondShare) {
                    // Example: the first handle reads and shares reading (1 and 1), the second
                    // wants to write and shares all (2 and 7). 2 & ~1 is 2, so they clash,
                    // although 1 & ~7 is 0.
                    bool clashes = (secondAccess & ~firstShare) != 0 || (firstAccess & ~secondShare) != 0;
                    SetLastError(0);
                    HANDLE second = Open("m", accessOf(secondAccess), shareOf(secondShare));
                    bool opened = second != INVALID_HANDLE_VALUE;
                    // An open is right when opened and clashes differ, so equal values are the
                    // mismatch. A refusal for any reason other than sharing counts as one too.
                    if (opened == clashes || (!opened && GetLastError() != ERROR_SHARING_VIOLATION)) {
                        // All mismatches are counted but only the first ten are printed, so that a
                        // broken rule does not flood the output.
                        if (++mismatches <= 10)
                            ADD_FAILURE() << "first access " << firstAccess << " share " << firstShare
                                          << ", second access " << secondAccess << " share " << secondShare
                                          << ": opened " << opened << ", error " << GetLastError();
                    }
                    if (opened)
                        CloseHandle(second);
                    // Sharing what the first allows and refusing nothing: opens exactly
                    // when the first handle alone permits it.
                    HANDLE third = Open("m", accessOf(firstShare), all);
                    // With firstShare 0 the third open asks for no access at all and proves
                    // nothing about sharing, so its result is not checked.
                    if (firstShare != 0) {
                        EXPECT_NE(third, INVALID_HANDLE_VALUE) << firstAccess << " " << firstShare;
                    }
                    if (third != INVALID_HANDLE_VALUE)
                        CloseHandle(third);
                }
            CloseHandle(first);
        }
    EXPECT_EQ(mismatches, 0);
}

TEST_F(FileTest, ExclusiveOpenHoldsAcrossProcesses) {
    Put("shared", "x");
    // The child reports on ready once it has tried the open; done keeps it alive, and its handle
    // open, until the parent has finished checking.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    // The file is opened after the fork, so the handle belongs to the child alone. _exit ends the
    // child without going on into the rest of the test program.
    if (child == 0) {
        HANDLE h = Open("shared", GENERIC_READ | GENERIC_WRITE, 0);
        char c = h != INVALID_HANDLE_VALUE ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(done[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    // Blocks until the child has made its attempt; without this the parent could open the file
    // first.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    // The parent is willing to share reading and writing, so the refusal can only come from the
    // child's share mode of 0.
    EXPECT_EQ(Open("shared", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileW(W("shared").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    (void)!write(done[1], &c, 1);
    int status = 0;
    // The child must be gone before the file is opened again, because its locks last as long as it
    // holds the handle.
    waitpid(child, &status, 0);
    // The child's exit released its handle.
    HANDLE h = Open("shared", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    for (int fd : {ready[0], ready[1], done[0], done[1]})
        close(fd);
}

TEST_F(FileTest, DeleteAndMoveRespectDeleteSharing) {
    Put("held", "1");
    // Sharing of reading and writing is not enough: both deleting and moving need
    // FILE_SHARE_DELETE from every handle that holds the file.
    HANDLE h = Open("held", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_FALSE(DeleteFileW(W("held").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(MoveFileW(W("held").c_str(), W("moved").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    CloseHandle(h);

    h = Open("held", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    // With delete sharing the file can be renamed and then deleted while the handle stays open.
    EXPECT_TRUE(MoveFileW(W("held").c_str(), W("moved").c_str()));
    EXPECT_TRUE(DeleteFileW(W("moved").c_str()));
    CloseHandle(h);
    EXPECT_FALSE(DeleteFileW(W("moved").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(FileTest, DeleteOnCloseRemovesTheFile) {
    HANDLE h = Open("temp", GENERIC_WRITE, 0, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The file keeps its name while the handle is open; only closing that handle removes it.
    EXPECT_TRUE(PathFileExistsW(W("temp").c_str()));
    CloseHandle(h);
    EXPECT_FALSE(PathFileExistsW(W("temp").c_str()));
}

TEST_F(FileTest, MoveAndCopyReplaceOnlyWhenAsked) {
    Put("a", "A");
    Put("b", "B");
    // MoveFileW has no replace option, and a taken name gives ERROR_ALREADY_EXISTS. CopyFileW
    // below reports the same situation as ERROR_FILE_EXISTS.
    EXPECT_FALSE(MoveFileW(W("a").c_str(), W("b").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_TRUE(MoveFileExW(W("a").c_str(), W("b").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(Get("b"), "A");
    EXPECT_EQ(Get("a"), "<missing>");
    EXPECT_FALSE(MoveFileW(W("a").c_str(), W("c").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    EXPECT_TRUE(CopyFileW(W("b").c_str(), W("c").c_str(), TRUE));
    EXPECT_EQ(Get("c"), "A");
    // The source gets new content so that the later check can tell a replaced "c" from the first
    // copy.
    Put("b", "B2");
    EXPECT_FALSE(CopyFileW(W("b").c_str(), W("c").c_str(), TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_TRUE(CopyFileW(W("b").c_str(), W("c").c_str(), FALSE));
    EXPECT_EQ(Get("c"), "B2");
    EXPECT_FALSE(CopyFileW(W("none").c_str(), W("d").c_str(), FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(FileTest, FoldersAndAttributes) {
    EXPECT_TRUE(CreateDirectoryW(W("d").c_str(), nullptr));
    EXPECT_FALSE(CreateDirectoryW(W("d").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // Only the last folder of the path is created, so a missing parent is an error here, unlike
    // with SHCreateDirectoryExW.
    EXPECT_FALSE(CreateDirectoryW(W("x/y").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(GetFileAttributesW(W("d").c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    Put("d/f", "1");
    // FILE_ATTRIBUTE_NORMAL stands alone and means that no other attribute is set.
    EXPECT_EQ(GetFileAttributesW(W("d/f").c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
    // Removing the owner's write bit is what makes a file read-only here, and the attribute then
    // replaces FILE_ATTRIBUTE_NORMAL.
    chmod(L("d/f").c_str(), 0444);
    EXPECT_EQ(GetFileAttributesW(W("d/f").c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributesW(W("d/none").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GetFileAttributesW(W("none/none").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // A folder is refused by DeleteFileW with ERROR_ACCESS_DENIED, even before it matters whether
    // it is empty.
    EXPECT_FALSE(DeleteFileW(W("d").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(RemoveDirectoryW(W("d").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    // The file still has mode 0444 at this point: the read-only attribute does not stop a deletion
    // here, where Windows would refuse it.
    EXPECT_TRUE(DeleteFileW(W("d/f").c_str()));
    EXPECT_TRUE(RemoveDirectoryW(W("d").c_str()));
}

TEST_F(FileTest, RecursiveFolderCreationResults) {
    std::wstring deep = W("p/q/r");
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, deep.c_str(), nullptr), ERROR_SUCCESS);
    EXPECT_EQ(GetFileAttributesW(deep.c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    // A trailing separator names the same folder, so the call reports it as existing.
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, (deep + L"/").c_str(), nullptr), ERROR_ALREADY_EXISTS);
    Put("file", "");
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, W("file").c_str(), nullptr), ERROR_FILE_EXISTS);
    // A file in the place of a parent folder gives a path error, while a file at the end of the
    // path gives ERROR_FILE_EXISTS.
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, W("file/sub").c_str(), nullptr), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, L"relative\\dir", nullptr), ERROR_BAD_PATHNAME);
    // This folder lies outside the test's own one, so the expected ERROR_SUCCESS needs a machine
    // root where it does not exist yet.
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, L"C:\\Quarantine\\Disk", nullptr), ERROR_SUCCESS);
    EXPECT_EQ(GetFileAttributesW(L"C:\\Quarantine\\Disk"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
}

TEST_F(FileTest, FindMatchesWildcardsWithoutCase) {
    // The content is 5 bytes long for the size check further down.
    for (const char* name : {"a.log", "B.LOG", "c.txt", "ab.log", "noext"})
        Put(name, "12345");
    // Collects the names in the order they are delivered. The first match already comes with
    // FindFirstFileW, hence the do loop; a pattern without a match gives an empty list.
    auto names = [&](const std::string& pattern) {
        std::vector<std::string> found;
        WIN32_FIND_DATAW data{};
        HANDLE h = FindFirstFileW(W(pattern).c_str(), &data);
        if (h == INVALID_HANDLE_VALUE)
            return found;
        do {
            found.push_back(platform::ToUtf8(data.cFileName));
        } while (FindNextFileW(h, &data));
        // FALSE from FindNextFileW also stands for real failures, and only this code says that the
        // listing is complete.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
        EXPECT_TRUE(FindClose(h));
        return found;
    };
    using V = std::vector<std::string>;
    // The lists are compared in order, and the order ignores case: by byte value "B.LOG" would
    // come before "a.log".
    EXPECT_EQ(names("*.log"), (V{"a.log", "ab.log", "B.LOG"}));
    // "?" stands for exactly one character, which leaves out "ab.log".
    EXPECT_EQ(names("?.LOG"), (V{"a.log", "B.LOG"}));
    // As on Windows, "*.*" also matches names without a dot such as "noext", and the entries "."
    // and ".." are listed too.
    EXPECT_EQ(names("*.*"), (V{".", "..", "a.log", "ab.log", "B.LOG", "c.txt", "noext"}));
    EXPECT_EQ(names("noext"), (V{"noext"}));

    WIN32_FIND_DATAW data{};
    HANDLE h = FindFirstFileW(W("c.txt").c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(data.nFileSizeLow, 5u);
    EXPECT_EQ(data.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
    // FILETIME counts 100 ns steps from 1601, so the high half is nonzero for every time later
    // than about seven minutes into that year.
    EXPECT_NE(data.ftLastWriteTime.dwHighDateTime, 0u);
    FindClose(h);
    EXPECT_EQ(FindFirstFileW(W("*.none").c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(FindFirstFileW(W("missing/*").c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(FileTest, TempPathAndUniqueTempFiles) {
    wchar_t temp[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, temp);
    ASSERT_GT(n, 0u);
    // On success the length leaves out the NUL, so n - 1 is the last character.
    EXPECT_EQ(temp[n - 1], L'/');
    EXPECT_EQ(platform::ToUtf8(temp), platform::MachineRoot() + "/drive_c/Temp/");
    // Two characters are too few, so the call returns the size it needs, and that one includes the
    // NUL.
    EXPECT_EQ(GetTempPathW(2, temp), n + 1);

    wchar_t first[MAX_PATH], second[MAX_PATH];
    // The prefix is cut to "krx", the same as in the next call, so the two names can differ only
    // by the number.
    UINT u1 = GetTempFileNameW(W("").c_str(), L"krxyz", 0, first);
    UINT u2 = GetTempFileNameW(W("").c_str(), L"krx", 0, second);
    ASSERT_NE(u1, 0u);
    ASSERT_NE(u2, 0u);
    EXPECT_STRNE(first, second);
    std::wstring name = PathFindFileNameW(first);
    EXPECT_EQ(name.substr(0, 3), L"krx");
    EXPECT_EQ(name.substr(name.size() - 4), L".tmp");
    EXPECT_TRUE(PathFileExistsW(first));
    struct stat st {};
    ASSERT_EQ(stat(platform::ToLinuxPath(first).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    wchar_t named[MAX_PATH];
    // A nonzero number is used as given, in upper-case hex without padding, and is returned. No
    // file is made, which the check below confirms.
    EXPECT_EQ(GetTempFileNameW(L"C:\\Temp", L"abc", 0x1A2B, named), 0x1A2Bu);
    EXPECT_STREQ(named, L"C:\\Temp\\abc1A2B.tmp");
    EXPECT_FALSE(PathFileExistsW(named));
    EXPECT_EQ(GetTempFileNameW(W("missing").c_str(), L"krx", 0, named), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
}

TEST_F(FileTest, MappedViewsNeedTheAllocationGranularity) {
    // Three full granules and a tail of 100 bytes, 196708 in all. The letters repeat every 26
    // bytes, which does not divide 65536, so a view that starts at the wrong granule shows
    // different text.
    std::string data(3 * 65536 + 100, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('a' + i % 26);
    Put("map", data);
    HANDLE file = Open("map", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    HANDLE section = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(section, nullptr);

    // 4096 is a common page size that mmap would accept, but offsets must follow the 65536
    // granularity.
    EXPECT_EQ(MapViewOfFile(section, FILE_MAP_READ, 0, 4096, 10), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MAPPED_ALIGNMENT));
    // The section was made PAGE_READONLY, and a view cannot have more access than its section.
    EXPECT_EQ(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 10), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(MapViewOfFile(section, FILE_MAP_READ, 0, 0, data.size() + 1), nullptr);

    // Offset 131072 with length 0 maps the rest of the section, 65636 bytes.
    auto* view = static_cast<const char*>(MapViewOfFile(section, FILE_MAP_READ, 0, 2 * 65536, 0));
    ASSERT_NE(view, nullptr);
    CloseHandle(section); // the view keeps the section alive
    CloseHandle(file);
    EXPECT_EQ(std::string(view, 65536 + 100), data.substr(2 * 65536));
    EXPECT_TRUE(UnmapViewOfFile(view));
    // The first unmap has forgotten the address, so a repeated one must be reported instead of
    // unmapping whatever may lie there.
    EXPECT_FALSE(UnmapViewOfFile(view));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
}

TEST_F(FileTest, WritableSectionsGrowTheFileAndEmptyFilesCannotMap) {
    Put("empty", "");
    HANDLE file = Open("empty", GENERIC_READ | GENERIC_WRITE, 0);
    // Size 0 means the size of the file, and a section of no bytes cannot exist, hence
    // ERROR_FILE_INVALID.
    EXPECT_EQ(CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_INVALID));
    // The section asks for 100 bytes of an empty file, so creating it already extends the file,
    // before any view is mapped.
    HANDLE section = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 100, nullptr);
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(GetFileSize(file, nullptr), 100u);
    auto* view = static_cast<char*>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    std::memcpy(view, "mapped", 6);
    EXPECT_TRUE(UnmapViewOfFile(view));
    CloseHandle(section);
    CloseHandle(file);
    // Only the first six bytes are compared, since the file stays 100 bytes long. Reading them
    // through stdio shows that the view's writes reached the file.
    EXPECT_EQ(Get("empty").substr(0, 6), "mapped");
}

TEST_F(FileTest, DuplicateHandleKeepsTheFileOpenUntilTheLastHandleCloses) {
    Put("dup", "abcdef");
    HANDLE h = Open("dup", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE first = nullptr, second = nullptr;
    ASSERT_TRUE(DuplicateHandle(platform::kCurrentProcessPseudoHandle, h,
                                platform::kCurrentProcessPseudoHandle, &first, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    ASSERT_TRUE(DuplicateHandle(platform::kCurrentProcessPseudoHandle, h,
                                platform::kCurrentProcessPseudoHandle, &second, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    // Closing a duplicate leaves the original usable, and the other way round; the
    // handles share one file position.
    EXPECT_TRUE(CloseHandle(first));
    // Three bytes without room for a NUL, so the text is always built from the buffer and the
    // count read.
    char buffer[3] = {};
    DWORD read = 0;
    EXPECT_TRUE(ReadFile(h, buffer, 3, &read, nullptr));
    EXPECT_EQ(std::string(buffer, read), "abc");
    EXPECT_TRUE(CloseHandle(h));
    // The original has read "abc" and is closed, so "def" shows both that the duplicate still
    // works and that it continues at the shared position 3.
    EXPECT_TRUE(ReadFile(second, buffer, 3, &read, nullptr));
    EXPECT_EQ(std::string(buffer, read), "def");
    EXPECT_TRUE(CloseHandle(second));
}
