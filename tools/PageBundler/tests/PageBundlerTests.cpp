/*
 * Checks the bundler at two levels. The first tests call the PageBundle functions directly with
 * markup and parts built in memory, so the expected bytes can be spelled out. The fixture's tests
 * run the built program on files in a folder of the test machine and look at its exit code, its
 * output and a named event. That event must exist before the program starts, because the program
 * only opens it.
 */
#include "tools/PageBundler/PageBundle.h"

#include "platform/base/Text.h"
#include "platform/kernel/Sync.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;
using testsupport::TestMachine;

namespace {

std::string Page(const std::wstring& markup) { return "\xFF\xFE" + platform::ToUtf16LE(markup); }

void WriteFile(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives 10:00:00 on a Sunday in December 2026: tm_year counts from 1900 and tm_mon from 0. The
// weekday stays 0 whichever day is asked for, because BuildMessage looks its name up without
// comparing it with the date.
std::tm Day(int mday) {
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = mday;
    t.tm_wday = 0;
    t.tm_hour = 10;
    return t;
}

} // namespace

// The paragraph holds SRC and BACKGROUND as text outside a tag, which must not count. The other
// refused names fail for a slash, a backslash or dots, and no.jpg for its tag.
TEST(PageBundle, PicturesComeOnlyFromImageAndBackgroundAttributesWithPlainNames) {
    std::wstring markup = L"<HTML><td BACKGROUND=\"pic2.jpg\"><div><IMG width=4 SRC=\"pic1.jpg\"></div>"
                          L"<img src='logo.png'/><p>IMG SRC=\"secret.i\" and BACKGROUND=\"leak.txt\"</p>"
                          L"<img src=\"../x.ini\"><img src=\"/etc/passwd\"><img src=\"a\\b.jpg\">"
                          L"<image src=\"no.jpg\"><td background=\"sub/p.gif\"></HTML>";
    EXPECT_EQ(PageBundle::CollectPictureNames(Page(markup)),
              (std::vector<std::wstring>{L"pic2.jpg", L"pic1.jpg", L"logo.png"}));
    std::wstring many;
    for (int i = 0; i < 60; ++i)
        many += L"<img src=\"p" + std::to_wstring(i) + L".jpg\">";
    auto names = PageBundle::CollectPictureNames(Page(many));
    ASSERT_EQ(names.size(), PageBundle::kMaxPictures);
    // Numbering starts at 0, so the fiftieth and last name taken is p49.
    EXPECT_EQ(names.back(), L"p49.jpg");
}

// One part gives no delimiter although a boundary is passed. The three bytes of the body fill one
// base64 group, PHA+, without padding.
TEST(PageBundle, SinglePartMessageHasNoBoundary) {
    std::string message = PageBundle::BuildMessage({{"r.html", "text/html", "<p>"}}, Day(7), 3600, "B");
    EXPECT_EQ(message, "Date: Sun, 7 Dec 2026 10:00:00 +0100\r\nX-Priority: 3\r\nMIME-Version: 1.0\r\n"
                       "Content-Type: text/html;\r\n\tcharset=\"iso-8859-1\"\r\n\tname=\"r.html\"\r\n"
                       "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment;\r\n"
                       "\tfilename=\"r.html\"\r\n\r\nPHA+");
}

TEST(PageBundle, RelatedHeaderSitsAtItsOffsetForEitherDayWidth) {
    const std::string boundary = "------=_Next_Part_0000012345.042";
    std::vector<PageBundle::Part> parts{{"r.html", "text/html", "x"}, {"pic1.jpg", "image/jpeg", "yy"}};
    // One day of each width; the offset of -19800 seconds must print as -0530.
    for (int mday : {7, 17}) {
        std::string m = PageBundle::BuildMessage(parts, Day(mday), -5 * 3600 - 30 * 60, boundary);
        EXPECT_EQ(m.substr(86, 19), "multipart/related; ") << mday;
        std::string header = mday < 10 ? "Content-Type: multipart/related; boundary=\"" + boundary + "\"\r\n"
                                        : "Content-Type:multipart/related; \tboundary=\"" + boundary + "\"\r\n";
        EXPECT_NE(m.find(header), std::string::npos) << mday;
        EXPECT_NE(m.find(" -0530\r\n"), std::string::npos);
        // The page keeps its disposition; the picture is located by name, padded.
        EXPECT_NE(m.find("Content-Disposition: attachment;\r\n\tfilename=\"r.html\"\r\n\r\neA=="), std::string::npos);
        EXPECT_NE(m.find("Content-Location: pic1.jpg" + std::string(28, ' ') + "\r\n\r\neXk="), std::string::npos);
        EXPECT_EQ(m.find("filename=\"pic1.jpg\""), std::string::npos);
        // The 10 is the six characters before the boundary plus the four after it.
        EXPECT_EQ(m.substr(m.size() - boundary.size() - 10), "\r\n\r\n--" + boundary + "--\r\n");
    }
}

TEST(PageBundle, Base64LinesAreWrappedAt76) {
    // 120 bytes encode to 160 characters: 76, 76 and 8, with two line breaks of two characters
    // between them.
    std::string m = PageBundle::BuildMessage({{"r.html", "text/html", std::string(120, 'a')}}, Day(7), 0, "B");
    std::string body = m.substr(m.find("\r\n\r\n") + 4);
    EXPECT_EQ(body.find("\r\n"), 76u);
    EXPECT_EQ(body.size(), 160u + 2 * 2); // three lines
}

TEST(PageBundle, TypesComeFromTheMachinesTable) {
    // The extension is lower-cased before the lookup, and the built-in list also has jpg and gif,
    // so a system without the table gives the same types.
    EXPECT_EQ(PageBundle::TypeOfFile("pic1.JPG"), "image/jpeg");
    EXPECT_EQ(PageBundle::TypeOfFile("a.gif"), "image/gif");
    EXPECT_EQ(PageBundle::TypeOfFile("noext"), "application/octet-stream");
    EXPECT_EQ(PageBundle::OutputPathFor("/r/Weekly.html"), "/r/Weekly.mht");
    EXPECT_EQ(PageBundle::OutputPathFor("/r.d/Weekly"), "/r.d/Weekly.mht");
}

class PageBundlerProgram : public ::testing::Test {
protected:
    TestMachine machine;
    // Uses machine in its initializer, so machine must stay declared before it.
    fs::path folder = fs::path(machine.path("Reports"));
    void SetUp() override { fs::create_directories(folder); }
    int Run(const std::string& arguments) {
        return testsupport::RunCommand(testsupport::BinPath("PageBundler") + " " + arguments);
    }
};

TEST_F(PageBundlerProgram, PageWithPicturesBecomesMhtmlAndTheStarterIsSignalled) {
    // Manual reset and unsignalled at first, so the signal stays set until the wait below looks at
    // it with a timeout of 0.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"PageBundlerInProcessEvent");
    ASSERT_NE(event, nullptr);
    fs::path page = folder / "Weekly report.html";
    WriteFile(page, Page(L"<td background=\"pic2.jpg\"><img src=\"pic1.jpg\"><img src=\"gone.jpg\">"));
    WriteFile(folder / "pic1.jpg", "JPEG1");
    WriteFile(folder / "pic2.jpg", "JPEG2");
    EXPECT_EQ(0, Run("'" + page.string() + "'"));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
    EXPECT_FALSE(fs::exists(page));
    fs::path mht = folder / "Weekly report.mht";
    std::string m = ReadFile(mht);
    EXPECT_EQ(m.substr(86, 19), "multipart/related; ");
    EXPECT_NE(m.find("Content-Location: pic1.jpg"), std::string::npos);
    EXPECT_NE(m.find("Content-Location: pic2.jpg"), std::string::npos);
    // gone.jpg was never written, so stat fails and no part header carries its name.
    EXPECT_EQ(m.find("gone.jpg\"\r\n"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(0, ::stat(mht.c_str(), &st));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    CloseHandle(event);
}

TEST_F(PageBundlerProgram, SplitPathIsJoinedAndMissingPicturesGiveOnePart) {
    fs::path page = folder / "a b.html";
    WriteFile(page, Page(L"<img src=\"pic1.jpg\">"));
    // Left unquoted, the path reaches the program as two arguments, which main joins with one
    // blank.
    EXPECT_EQ(0, Run((folder / "a").string() + " b.html"));
    std::string m = ReadFile(folder / "a b.mht");
    EXPECT_EQ(m.find("boundary"), std::string::npos);
    EXPECT_NE(m.find("name=\"a b.html\""), std::string::npos);
}

TEST_F(PageBundlerProgram, UnreadablePageFailsKeepsNothingAndStillSignals) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"PageBundlerInProcessEvent");
    // Reading fails before the output is opened, so no .mht appears; main still sets the event on
    // its way out.
    EXPECT_NE(0, Run((folder / "missing.html").string()));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
    EXPECT_FALSE(fs::exists(folder / "missing.mht"));
    CloseHandle(event);
    // No event and no argument: nothing to do, nothing fails.
    EXPECT_EQ(0, Run(""));
}
