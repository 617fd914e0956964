/*
 * Checks how a log file is opened, grown ahead in zero-filled steps and continued where its text
 * ends, and how that end is found again to measure or cut the file. Text goes in as UTF-16, so
 * positions count two bytes per unit, and trailing zeros count as free space. Settings have to be
 * written before the first log object of a test, because they are read once. Most tests then
 * compare the raw bytes on disk with the reported positions.
 */
#include "Common/GetLogDataSize.h"
#include "Common/HRX.h"
#include "Common/LogSettings.h"
#include "Common/PreserveFile.h"
#include "Common/SimpleLog.h"
#include "Common/TruncateLogToData.h"
#include "Common/tests/LogTestSupport.h"

#include "platform/base/Handle.h"
#include "platform/base/LastError.h"
#include "platform/file/File.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace std::string_literals;

namespace {

// Each test runs in its own process, so the settings singleton reads the growth step
// set here before its first use.
class PreserveFileTest : public ::testing::Test {
protected:
    void UseGrowthStep(DWORD delta) { logtest::SetDword(kLoggingKeyPath, L"LogEnlargeDelta", delta); }
    std::string folder = logtest::MakeFolder("preserve");
    std::string Path(const char* name) { return folder + name; }
    static constexpr DWORD kAccess = GENERIC_READ | GENERIC_WRITE;
    // Under Win32 rules delete sharing permits renaming a file that is still open, and the lack of
    // write sharing means a file must be closed before it is opened for writing again.
    static constexpr DWORD kSharing = FILE_SHARE_READ | FILE_SHARE_DELETE;
};

TEST_F(PreserveFileTest, NewFileStartsAtZeroAndWithoutGrowthTheSizeIsTheText) {
    UseGrowthStep(0);
    std::string path = Path("plain.log");
    {
        PreserveFile file(logtest::W(path), kAccess, kSharing);
        EXPECT_EQ(file.GrowthStep(), 0u);
        EXPECT_EQ(file.FindDataEnd(), 0u);
        file.Write(L"ab");
        file.Write(L"");
        // One unit for the first character and a surrogate pair for the second: 2 + 4 bytes. With
        // the 4 of "ab" and nothing for the empty text, the data ends at 10.
        file.Write(L"\u00e9\U0001F600");
    }
    EXPECT_EQ(logtest::ReadFile(path), "a\0b\0\xE9\0\x3D\xD8\x00\xDE"s);
    {
        PreserveFile again(logtest::W(path), kAccess, kSharing);
        EXPECT_EQ(again.Position(), 10u);
        again.Write(L"c");
    }
    EXPECT_EQ(logtest::ReadFile(path).size(), 12u);
}

TEST_F(PreserveFileTest, GrowthAheadZeroFillsAndTheTextEndIsFoundAgain) {
    UseGrowthStep(4096); // becomes 1048576
    std::string path = Path("grown.log");
    logtest::WriteFile(path, std::string(100, 'x'));
    {
        PreserveFile file(logtest::W(path), kAccess, kSharing);
        EXPECT_EQ(file.GrowthStep(), 1048576u);
        EXPECT_EQ(file.FindDataEnd(), 100u);
        file.Write(L"01234"); // 10 bytes
        // The 10 bytes did not fit into the 100-byte file, so it grew by one whole step: 100 +
        // 1048576. The text itself ends at 110.
        EXPECT_EQ(std::filesystem::file_size(path), 1048676u);
        EXPECT_EQ(file.FindDataEnd(), 110u);
    }
    PreserveFile reopened(logtest::W(path), kAccess, kSharing);
    EXPECT_EQ(reopened.Position(), 110u);
    // Lands at 110 inside the zeros already there, so the file size does not change.
    reopened.Write(L"z");
    std::string bytes = logtest::ReadFile(path);
    // The literal is split because a digit straight after \0 would be read as part of the octal
    // escape.
    EXPECT_EQ(bytes.substr(100, 12), "0\0"
                                     "1\0"
                                     "2\0"
                                     "3\0"
                                     "4\0"
                                     "z\0"s);
    EXPECT_EQ(bytes.size(), 1048676u);
}

TEST_F(PreserveFileTest, TextEndingAtAWindowBoundaryIsFoundOneWindowBack) {
    UseGrowthStep(0); // window 1048576
    // Files of text bytes followed by zeros. In the first, the last window is all zeros and the
    // text ends exactly where it begins; in the second, 1048578 + 1048574 bytes leave just two
    // text bytes at the start of the last window. The others need several windows back, hold no
    // text at all, or have no zeros to skip.
    struct Case {
        size_t text, zeros;
    } cases[] = {{1048576, 1048576}, {1048576 + 2, 1048576 - 2}, {2, 3 * 1048576}, {0, 70000}, {131072, 0}};
    for (const Case& c : cases) {
        std::string path = Path("window.log");
        std::string bytes(c.text, 'a');
        bytes.append(c.zeros, '\0');
        logtest::WriteFile(path, bytes);
        PreserveFile file(logtest::W(path), kAccess, kSharing);
        EXPECT_EQ(file.FindDataEnd(), c.text) << c.text << "+" << c.zeros;
    }
}

TEST_F(PreserveFileTest, ANulCharacterNeverMakesLaterTextLookLikeFreeSpace) {
    UseGrowthStep(4096);
    std::string path = Path("nul.log");
    {
        PreserveFile file(logtest::W(path), kAccess, kSharing);
        // The s suffix keeps the NUL and what follows; a plain literal would end at "ab". All five
        // units are written, hence position 10 below.
        file.Write(L"ab\0cd"s);
    }
    {
        PreserveFile file(logtest::W(path), kAccess, kSharing);
        EXPECT_EQ(file.Position(), 10u);
        file.Write(L"ef");
    }
    std::string bytes = logtest::ReadFile(path);
    // The NUL was stored as U+FFFD, bytes FD FF, so no zero unit stands inside the text. The
    // literal breaks there because "c" would extend the hex escape.
    EXPECT_EQ(bytes.substr(0, 14), "a\0b\0\xFD\xFF"
                                   "c\0d\0e\0f\0"s);
}

TEST_F(PreserveFileTest, AFileMovedAwayRefusesTheNextWrite) {
    UseGrowthStep(0);
    std::string path = Path("moved.log");
    PreserveFile file(logtest::W(path), kAccess, kSharing);
    file.Write(L"one");
    std::filesystem::rename(path, path + ".old");
    try {
        // The open handle still leads to the renamed file, so without a check of the path this
        // text would end up in the old log.
        file.Write(L"two");
        FAIL() << "no exception";
    } catch (const HRXEx& error) {
        EXPECT_EQ(error.GetHr(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    }
    EXPECT_EQ(logtest::ReadFile(path + ".old"), "o\0n\0e\0"s);
}

TEST_F(PreserveFileTest, OpenErrorsAreThrown) {
    UseGrowthStep(0);
    struct Case {
        std::wstring path;
        HRESULT hr;
    } cases[] = {{L"", E_INVALIDARG},
                 {logtest::W(folder + "missing/dir/x.log"), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)}};
    for (const Case& c : cases) {
        try {
            PreserveFile file(c.path, kAccess, kSharing);
            // Unlike FAIL(), this does not leave the test, so the remaining cases still run.
            ADD_FAILURE() << "opened " << platform::ToUtf8(c.path);
        } catch (const HRXEx& error) {
            EXPECT_EQ(error.GetHr(), c.hr);
        }
    }
}

TEST_F(PreserveFileTest, ANameWithoutAFolderLandsInTheLogsFolder) {
    UseGrowthStep(0);
    logtest::SetString(kLoggingKeyPath, L"DebugLogsPath", logtest::W(folder));
    PreserveFile file(L"bare.log", kAccess, kSharing);
    EXPECT_EQ(file.Path(), logtest::W(folder + "bare.log"));
    EXPECT_TRUE(std::filesystem::exists(folder + "bare.log"));
}

TEST_F(PreserveFileTest, DataSizeAndTruncationOfALargeZeroTail) {
    UseGrowthStep(0);
    std::string path = Path("measure.log");
    std::string bytes(2000, 'k');
    bytes.append(3000000 - 2000, '\0');
    logtest::WriteFile(path, bytes);

    // A preset value shows that the call really stored its result; the 7 further down does the
    // same for the failing call, which must store 0.
    ULONGLONG size = 99;
    ASSERT_TRUE(GetLogDataSize(logtest::W(path).c_str(), &size));
    EXPECT_EQ(size, 2000u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));

    HANDLE handle = CreateFileW(logtest::W(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(TruncateLogToData(handle));
    // A move by zero from the current place reads the position. It was 0 before the cut as well,
    // so the cut must not leave the handle at the new end.
    LARGE_INTEGER zero, position;
    zero.QuadPart = 0;
    SetFilePointerEx(handle, zero, &position, FILE_CURRENT);
    EXPECT_EQ(position.QuadPart, 0);
    CloseHandle(handle); // the wrapper left the handle open
    EXPECT_EQ(std::filesystem::file_size(path), 2000u);

    EXPECT_FALSE(GetLogDataSize(logtest::W(path).c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    size = 7;
    EXPECT_FALSE(GetLogDataSize(logtest::W(folder + "no/such/x.log").c_str(), &size));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// A module log's lines hold NUL bytes of their own; none of them is free space.
TEST_F(PreserveFileTest, AModuleLogIsMeasuredAndCutAtItsRealEnd) {
    UseGrowthStep(0);
    std::string bytes = logtest::ModuleLogWithFillerAtTheWindowStart();
    ASSERT_FALSE(bytes.empty());
    std::string path = Path("Module.log");
    // Without a tail nothing may be cut; with 70000 zeros added exactly those must go. Both files
    // have to end up as the same bytes.
    for (const std::string& content : {bytes, bytes + std::string(70000, '\0')}) {
        logtest::WriteFile(path, content);
        ULONGLONG size = 0;
        ASSERT_TRUE(GetLogDataSize(logtest::W(path).c_str(), &size));
        EXPECT_EQ(size, bytes.size());
        HANDLE handle = CreateFileW(logtest::W(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(TruncateLogToData(handle));
        CloseHandle(handle);
        std::string back = logtest::ReadFile(path);
        EXPECT_EQ(back.size(), bytes.size());
        EXPECT_TRUE(back == bytes);
    }
}

// A UTF-16 text whose last character has a zero high byte ends after that byte.
TEST_F(PreserveFileTest, TheEndOfUtf16TextIsAUnitBoundary) {
    UseGrowthStep(0);
    std::string path = Path("wide.log");
    // The end is the last non-zero byte rounded up to a whole unit. In "a\0b\0" that byte is at
    // offset 2, so 3 becomes 4; in the second case the low byte is zero and the high byte at
    // offset 3 gives 4 directly. Zero units between characters are kept, giving 8, and zeros alone
    // give 0.
    struct Case {
        std::string text;
        ULONGLONG end;
    } cases[] = {{"a\0b\0"s + std::string(100, '\0'), 4},
                 {"a\0\0\x01"s + std::string(7, '\0'), 4},
                 {"a\0\0\0\0\0b\0"s, 8},
                 {std::string(10, '\0'), 0}};
    for (const Case& c : cases) {
        logtest::WriteFile(path, c.text);
        ULONGLONG size = 99;
        ASSERT_TRUE(GetLogDataSize(logtest::W(path).c_str(), &size));
        EXPECT_EQ(size, c.end) << c.text.size();
    }
}

TEST_F(PreserveFileTest, SimpleLogOpensItsFileOnlyAtItsFirstWrite) {
    UseGrowthStep(0);
    logtest::SetString(kLoggingKeyPath, L"DebugLogsPath", logtest::W(folder));
    SimpleLog log(L"simple.log");
    EXPECT_FALSE(log.IsOpen());
    EXPECT_FALSE(std::filesystem::exists(folder + "simple.log"));
    log.Write(L"hi");
    EXPECT_TRUE(log.IsOpen());
    // Read while the log is still open, so a write must reach the file without waiting for a
    // close.
    EXPECT_EQ(logtest::ReadFile(folder + "simple.log"), "h\0i\0"s);
    // An empty name is refused by the constructor already, although no file would be opened until
    // the first write.
    EXPECT_THROW(SimpleLog(L""), HRXEx);
}

} // namespace
