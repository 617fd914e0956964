// The installation log: switched by the registry, exact columns and codes.
#include "Common/CServiceRegisterLogger.h"
#include "Common/tests/FrameTestSupport.h"

#include <gtest/gtest.h>
#include <regex>
#include <unistd.h>

using frametest::InstallLogLines;
using frametest::SetDumpInstallToLog;

namespace {

// The path is in Windows form. The tests find the resulting file on disk through InstallLogPath.
const wchar_t kPath[] = L"C:\\Kyrix Strata Suite.LOG";

TEST(InstallLog, StaysOffUnlessTheValueIsOne) {
    struct Case {
        const char* what;
        bool setValue;
        DWORD value;
    } cases[] = {{"missing", false, 0}, {"two", true, 2}, {"zero", true, 0}};
    // The "missing" case has to come first, because a value stored by a later case stays in the
    // registry for the rest of the loop.
    for (const auto& c : cases) {
        if (c.setValue)
            SetDumpInstallToLog(c.value);
        CServiceRegisterLogger log;
        log.Open(kPath);
        log.Write(L"hello");
        EXPECT_TRUE(log.Path().empty()) << c.what;
        // A nonzero result from access means that there is no file: with the log switched off,
        // neither Open nor Write may create one.
        EXPECT_NE(access(frametest::InstallLogPath().c_str(), F_OK), 0) << c.what;
    }
}

TEST(InstallLog, BannerThenColumnsPaddingAndCodes) {
    SetDumpInstallToLog(1);
    CServiceRegisterLogger log;
    log.Open(kPath);
    log.Write(L"no source column yet");
    // The source applies from the next line on, so the line already written has no source column.
    log.SetSourceFile(L"AtlModuleFix");
    // 80 characters fill the message column exactly and get no padding; the 100 after them must
    // come through uncut.
    log.Write(std::wstring(80, L'x'));
    log.Write(std::wstring(100, L'y'));
    log.Write(L"short");
    log.WriteHResult(L"Code zero", 0);
    log.WriteHResult(L"Code fail", (HRESULT)0x80004005);
    log.WriteHResult(L"Code small", 0x534);
    log.Close();
    log.Write(L"after close");

    auto lines = InstallLogLines();
    // The banner and seven lines. The write after Close must leave no trace.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "\t\t*****Log Started*****");
    // Date column: d\m\yyyy h:m:s:ms without leading zeros, padded to 22 (or whole).
    std::regex date(R"(^([0-9]{1,2}\\[0-9]{1,2}\\[0-9]{4} [0-9]{1,2}:[0-9]{1,2}:[0-9]{1,2}:[0-9]{1,3}) *)");
    for (size_t i = 1; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(lines[i], m, date)) << lines[i];
        // A short date such as 1\2\2024 3:4:5:6 has 16 characters and is padded to 22. The
        // longest, such as 31\12\2024 23:59:59:999, has 23 and pushes the separator one place to
        // the right.
        size_t column = std::max<size_t>(m[1].length(), 22);
        EXPECT_EQ(lines[i].substr(column, 3), " | ") << lines[i];
    }
    // The text has 20 characters, so 60 blanks bring it to 80.
    EXPECT_EQ(frametest::WithoutDate(lines[1]), "no source column yet" + std::string(60, ' '));
    EXPECT_EQ(frametest::WithoutDate(lines[2]), "AtlModuleFix           | " + std::string(80, 'x'));
    EXPECT_EQ(frametest::WithoutDate(lines[3]), "AtlModuleFix           | " + std::string(100, 'y'));
    EXPECT_EQ(frametest::WithoutDate(lines[4]), "AtlModuleFix           | short" + std::string(75, ' '));
    EXPECT_EQ(frametest::WithoutDate(lines[5]), "AtlModuleFix           | Code zero HRESULT: 0");
    EXPECT_EQ(frametest::WithoutDate(lines[6]), "AtlModuleFix           | Code fail HRESULT: 0x80004005");
    EXPECT_EQ(frametest::WithoutDate(lines[7]), "AtlModuleFix           | Code small HRESULT: 0x534");
}

TEST(InstallLog, EveryProcessRunAddsABanner) {
    SetDumpInstallToLog(1);
    // Each pass opens a new logger, which stands in for a new process. The second must append to
    // the file, giving a banner and a line twice, with banners at 0 and 2.
    for (int run = 0; run < 2; ++run) {
        CServiceRegisterLogger log;
        log.Open(kPath);
        log.Write(L"line");
    }
    auto lines = InstallLogLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "\t\t*****Log Started*****");
    EXPECT_EQ(lines[2], "\t\t*****Log Started*****");
}

} // namespace
