/*
 * Checks how long paths are built, how file sizes and attributes are read, how handles are
 * duplicated, how trees are deleted and how the string helpers treat their limits. The path and
 * string tests compare returned text alone, while the others make real files in a folder from
 * NewFolder and pass their paths through W to a LongPathFile. Results are then confirmed from
 * outside the class, with Exists or a plain ReadFile, so a wrong return value and a wrong effect
 * on disk both show up.
 */
#include "logs/compressor/LongPathFile.h"

#include "ArchiveTestSupport.h"
#include "platform/base/Handle.h"
#include "platform/file/File.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

using namespace archivetest;

// A drive path gets the prefix in front, while a share trades its two leading backslashes for the
// UNC form. A path that already has the prefix is not prefixed twice but still loses trailing
// spaces, and forward slashes stay as they are.
TEST(LongPathFile, ToLongPathAddsThePrefixOfEachPathKind) {
    struct Case {
        std::wstring in, out;
    } cases[] = {
        {L"C:\\Logs\\a.log", L"\\\\?\\C:\\Logs\\a.log"},
        {L"\\\\server\\share\\a.log", L"\\\\?\\UNC\\server\\share\\a.log"},
        {L"\\\\?\\C:\\x ", L"\\\\?\\C:\\x"},
        {L"\\\\?\\UNC\\s\\x", L"\\\\?\\UNC\\s\\x"},
        {L"C:\\trailing  ", L"\\\\?\\C:\\trailing"},
        {L"/var/tmp/a.log", L"\\\\?\\/var/tmp/a.log"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ToLongPath(c.in), c.out) << platform::ToUtf8(c.in);
}

TEST(LongPathFile, RelativeNameIsMadeAbsoluteFromTheCurrentFolder) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::wstring longPath = ToLongPath(L"a.log");
    // rfind with position 0 can match only at the start, so this is a starts-with test.
    EXPECT_EQ(longPath.rfind(L"\\\\?\\", 0), 0u);
    EXPECT_NE(longPath.find(W(cwd)), std::wstring::npos);
    EXPECT_EQ(longPath.substr(longPath.size() - 5), L"a.log");
}

TEST(LongPathFile, SizeOfClosedMissingFileIsZeroAndOfOpenFileIsCurrent) {
    std::string folder = NewFolder("lpf");
    LongPathFile missing(W(folder + "/none.log"));
    EXPECT_EQ(missing.GetSize(), 0u);
    EXPECT_EQ(missing.GetAttributes(), INVALID_FILE_ATTRIBUTES);
    LongPathFile empty;
    EXPECT_EQ(empty.GetSize(), 0u);

    std::string path = folder + "/a.log";
    WriteBytes(path, "12345");
    LongPathFile file;
    // Write and delete sharing let WriteBytes replace the content below while this handle stays
    // open.
    ASSERT_TRUE(file.Open(W(path), GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
    EXPECT_EQ(file.GetSize(), 5u);
    WriteBytes(path, "1234567890");
    // The same open object goes from 5 to 10, so the size is asked for again and not remembered
    // from Open.
    EXPECT_EQ(file.GetSize(), 10u);
    LongPathFile closed(W(path));
    EXPECT_EQ(closed.GetSize(), 10u);
}

TEST(LongPathFile, DuplicateIsAnIndependentHandleOfTheSameFile) {
    std::string folder = NewFolder("lpf");
    std::string path = folder + "/d.log";
    WriteBytes(path, "abc");
    LongPathFile file;
    ASSERT_TRUE(file.Open(W(path), GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ));
    HANDLE copy = file.Duplicate();
    ASSERT_NE(copy, INVALID_HANDLE_VALUE);
    file.Close();
    char buffer[8] = {};
    DWORD read = 0;
    // The buffer holds 8 bytes and the file 3, so the read succeeds with a count of 3, and that
    // count bounds the comparison.
    EXPECT_TRUE(ReadFile(copy, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(std::string(buffer, read), "abc");
    CloseHandle(copy);
    EXPECT_EQ(LongPathFile().Duplicate(), INVALID_HANDLE_VALUE);
}

TEST(LongPathFile, DeleteRemovesATreeAndHonoursReadOnlyOnlyWithoutTheFlag) {
    for (bool clear : {true, false}) {
        std::string root = NewFolder("tree");
        mkdir((root + "/sub").c_str(), 0755);
        WriteBytes(root + "/a.txt", "a");
        WriteBytes(root + "/sub/b.txt", "b");
        // POSIX lets a read-only file be unlinked when its folder is writable, so the refusal
        // expected for clear == false has to come from Delete itself.
        chmod((root + "/sub/b.txt").c_str(), 0444);
        // The trailing backslash checks that a folder name ending in a separator is accepted too.
        LongPathFile tree(W(root + "\\"));
        EXPECT_EQ(tree.Delete(clear), clear);
        EXPECT_EQ(Exists(root), !clear);
        if (!clear) {
            EXPECT_TRUE(Exists(root + "/sub/b.txt"));
        }
    }
}

TEST(LongPathFile, DeleteRemovesALinkButNotWhatItPointsAt) {
    std::string outside = NewFolder("outside");
    WriteBytes(outside + "/keep.kvla", "x");
    std::string root = NewFolder("tree");
    ASSERT_EQ(symlink(outside.c_str(), (root + "/link").c_str()), 0);
    EXPECT_TRUE(LongPathFile(W(root)).Delete(true));
    EXPECT_FALSE(Exists(root));
    EXPECT_TRUE(Exists(outside + "/keep.kvla"));
}

TEST(LongPathFile, StringHelpers) {
    EXPECT_EQ(ToUpper(L"ab.KvLa-z\u00e9"), L"AB.KVLA-Z\u00e9");
    // A negative start counts as 0 with the count kept, so -3,2 gives "ab". A count past the end
    // is cut, so 2,100 gives "cde", and a start at or after the end gives an empty string.
    struct MidCase {
        long first, count;
        std::wstring out;
    } mids[] = {{-3, 2, L"ab"}, {0, 0, L""}, {1, 2, L"bc"}, {2, 100, L"cde"}, {5, 1, L""}, {9, 1, L""}};
    for (const MidCase& c : mids)
        EXPECT_EQ(Mid(L"abcde", c.first, c.count), c.out) << c.first << "," << c.count;
    EXPECT_EQ(Left(L"abcde", 2), L"ab");
    EXPECT_EQ(Right(L"abcde", 2), L"de");
    EXPECT_EQ(Right(L"abcde", 10), L"abcde");
    std::wstring s;
    // A null text appends nothing and leaves the string usable.
    AppendText(s, nullptr);
    AppendText(s, L"x");
    AppendInt(s, -5);
    AppendUnsigned(s, 4294967295u);
    AppendUInt64(s, 18446744073709551615ull);
    AppendInt64(s, -9000000000ll);
    EXPECT_EQ(s, L"x-5429496729518446744073709551615-9000000000");
}
