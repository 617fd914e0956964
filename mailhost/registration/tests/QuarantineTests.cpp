// Quarantine of removed objects: the disk files and their description, the
// database road, the profile's switch, and the objects that must not be lost.
#include "RegistrationDoubles.h"

#include "Common/Helpers/AlertUtils.h"

#include "mailhost/registration/QuarantineWorker.h"

#include "Common/HRX.h"
#include "platform/base/Text.h"
#include "platform/file/File.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>

using namespace regtest;
namespace fs = std::filesystem;

namespace {

const std::wstring kProfile = L"SOFTWARE\\Norvane\\Kyrix for Exchange$Default";

void LookUpAlerter(const std::wstring& id, IKRXELAlerter** alerter) {
    *alerter = nullptr;
    ServiceUtils::GetInterfaceById(id, IID_IKRXELAlerter, reinterpret_cast<void**>(alerter));
}

std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Packs raw bytes into a BSTR whose length is counted in bytes, so embedded zeros and an odd count
// such as 13 survive. The variant owns the string and frees it, because vt says VT_BSTR.
CComVariant Bytes(const std::string& bytes) {
    CComVariant v;
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocStringByteLen(bytes.data(), UINT(bytes.size()));
    return v;
}

PropertyMap Detection(const wchar_t* name) {
    PropertyMap p;
    p[L"InfectionName"] = Text(name);
    p[L"InfectionType"] = Number(1);
    return p;
}

class QuarantineTest : public ::testing::Test {
protected:
    Doubles d;
    // Twelve characters plus the literal's closing zero make 13 bytes. The explicit length is
    // needed because the plain constructor would stop at the first zero, after MZ; the odd count
    // shows up code that rounds to whole UTF-16 units.
    const std::string content{"MZ\0\0body\0end", 13};

    void SetUp() override {
        AlertUtils::SetAlerterLookup(&LookUpAlerter);
        d.settings->texts = {{L"QuarantineError", L"Quarantine failed"}, {L"Error", L"Error"}};
    }
    // Runs before the fixture's members are destroyed, so the lookup is gone before d releases the
    // alerter.
    void TearDown() override { AlertUtils::SetAlerterLookup(nullptr); }

    void UseDisk(const wchar_t* path) {
        d.settings->Set(kProfile, L"Quarantine\\Type", Number(1));
        d.settings->Set(kProfile, L"Quarantine\\Disk\\Path", Text(path));
    }

    // Values that strain the description format: if the subject's line breaks were written raw,
    // its second line would read as a section header and its third as a key of that section.
    static PropertyMap Message() {
        PropertyMap m;
        m[L"ProfileName"] = Text(kProfile.c_str());
        m[L"PR_SUBJECT"] = Text(L"Invoice\r\n[Forged]\r\nA=B");
        m[L"PR_SENDER_ADDRTYPE"] = Text(L"SMTP");
        m[L"PR_SENDER_EMAIL_ADDRESS"] = Text(L"eve@x.org");
        m[L"PR_ADDR_TO"] = Text(L"[SMTP:r1@x.org];[SMTP:r2@x.org]");
        m[L"PR_CONTENT_LENGTH"] = Number(1234);
        m[L"FileBody"] = Text(L"not written");
        m[L"Nothing"] = CComVariant();
        return m;
    }

    PropertyMap Infected(const std::wstring& name) const {
        PropertyMap p;
        p[L"FileName"] = Text(name.c_str());
        p[L"FileBody"] = Bytes(content);
        p[L"filebody"] = Text(L"left out too");
        p[L"PR_ATTACH_SIZE"] = Number(13);
        return p;
    }

    // The body pointer comes from a temporary map that dies with the declaration of job, before
    // Execute runs, so the constructor has to take its own copy of the bytes. An executed job must
    // not store again when destroyed, since callers count exactly two files.
    void Run(const std::wstring& name, const VirusMap& viruses) {
        CQuarantineWorker job(kProfile, name, Infected(name)[L"FileBody"].bstrVal, Infected(name), Message(),
                              viruses);
        job.Execute();
    }

    static std::vector<fs::path> Files(const wchar_t* folder) {
        std::vector<fs::path> out;
        fs::path dir = platform::ToLinuxPath(folder);
        if (fs::exists(dir))
            for (const auto& e : fs::directory_iterator(dir))
                out.push_back(e.path());
        // The data file's name is a prefix of its description's name, so after sorting files[0] is
        // the data and files[1] the .info file.
        std::sort(out.begin(), out.end());
        return out;
    }
};

// The description with its DateTime value masked; the value itself must be a date.
std::string MaskDateTime(const std::string& bytes, double* dateValue) {
    // Skips the two bytes of the byte order mark; substr throws on fewer than two, so the caller
    // checks the size first.
    std::wstring text = platform::FromUtf16LE(bytes.substr(2));
    std::wsmatch m;
    std::wregex line(L"DateTime=([^\r]*)\r\n");
    // Without a match the text and *dateValue stay as they were. The [DateTime] header has no
    // equals sign, so just the value line matches.
    if (std::regex_search(text, m, line)) {
        *dateValue = std::stod(platform::ToUtf8(m[1].str()));
        text = std::regex_replace(text, line, L"DateTime=<DateTime>\r\n");
    }
    return bytes.substr(0, 2) + platform::ToUtf16LE(text);
}

} // namespace

TEST_F(QuarantineTest, DiskStoreWritesTheRawBytesAndTheDescriptionInItsLayout) {
    UseDisk(L"C:\\Q");
    VirusMap viruses{{L"a.exe", Detection(L"EICAR-Test-File")},
                     {L"a.exe", Detection(L"Second")},
                     {L"b.doc", Detection(L"Macro.X")}};
    Run(L"a.exe", viruses);

    std::vector<fs::path> files = Files(L"C:\\Q");
    ASSERT_EQ(files.size(), 2u);
    std::string dataName = files[0].filename().string();
    EXPECT_TRUE(
        std::regex_match(dataName, std::regex("a\\.exe-\\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\}")))
        << dataName;
    EXPECT_EQ(files[1].filename().string(), dataName + ".info");
    EXPECT_EQ(ReadBytes(files[0]), content);

    std::string info = ReadBytes(files[1]);
    ASSERT_GE(info.size(), 2u);
    EXPECT_EQ(info.substr(0, 2), std::string("\xFF\xFE", 2));
    // Stays 0 when the description has no DateTime line, which makes the range check fail.
    double date = 0;
    std::string masked = MaskDateTime(info, &date);
    EXPECT_GT(date, 40000.0); // some day after 2009
    std::string golden =
        ReadBytes(fs::path(testsupport::SourceDir()) / "mailhost/registration/tests/data/quarantine.info");
    EXPECT_EQ(masked, golden) << platform::ToUtf8(platform::FromUtf16LE(masked.substr(2)));
    EXPECT_TRUE(d.alerter->alerts.empty());
}

// Characters that a Windows file name cannot hold, and control characters, each become one
// underscore on disk: in the second case the six characters after y turn into six underscores. An
// empty name still gives a file, named by the dash and the braced id alone.
TEST_F(QuarantineTest, FileNamesOfTheDiskStore) {
    struct Case {
        const wchar_t* folder;
        std::wstring object;
        std::string expectedPrefix;
    } cases[] = {
        {L"C:\\Q\\", L"a.exe", "a.exe-{"},                                   // the backslash is not doubled
        {L"C:\\Deep\\er\\Q", L"dir\\x:y*?\"<>|.com", "dir_x_y______.com-{"}, // parents made too
        {L"C:\\E", L"", "-{"},
        {L"C:\\T", std::wstring(L"tab\there\x01", 9), "tab_here_-{"},
    };
    // Each case has its own folder, so files left by an earlier case cannot upset the count of
    // two.
    for (const Case& c : cases) {
        UseDisk(c.folder);
        Run(c.object, {});
        std::vector<fs::path> files = Files(c.folder);
        ASSERT_EQ(files.size(), 2u) << platform::ToUtf8(c.folder);
        EXPECT_EQ(files[0].filename().string().rfind(c.expectedPrefix, 0), 0u) << files[0];
        // The description keeps the name as it was.
        std::wstring info = platform::FromUtf16LE(ReadBytes(files[1]).substr(2));
        EXPECT_NE(info.find(L"FileName=" + c.object + L"\r\n"), std::wstring::npos);
    }
}

// The whole name would take 300 * 2 + 4 = 604 bytes. With a limit of 255, the 39 bytes of dash and
// braced id and the 5 of .info leave 211, so a prefix of 100 letters (200 bytes) must survive the
// cut.
TEST_F(QuarantineTest, LongNamesAreCutToFitWhileTheDescriptionKeepsThemWhole) {
    UseDisk(L"C:\\Q");
    std::wstring longName(300, L'\u00E9'); // two bytes each on disk
    longName += L".exe";
    Run(longName, {});
    std::vector<fs::path> files = Files(L"C:\\Q");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_LE(files[1].filename().string().size(), 255u);
    EXPECT_EQ(files[1].filename().string().rfind(platform::ToUtf8(longName.substr(0, 100)), 0), 0u);
    std::wstring info = platform::FromUtf16LE(ReadBytes(files[1]).substr(2));
    EXPECT_NE(info.find(L"FileName=" + longName + L"\r\n"), std::wstring::npos);
    EXPECT_EQ(ReadBytes(files[0]), content);
}

TEST_F(QuarantineTest, TypesOtherThanDiskOrDatabaseStoreNothingAndReportNothing) {
    for (LONG type : {0, 3}) {
        d.settings->Set(kProfile, L"Quarantine\\Type", Number(type));
        // The path is usable in both rounds, so a wrongly chosen disk store would leave files to
        // find.
        d.settings->Set(kProfile, L"Quarantine\\Disk\\Path", Text(L"C:\\Q"));
        Run(L"a.exe", {});
        EXPECT_TRUE(Files(L"C:\\Q").empty());
        EXPECT_TRUE(d.stats->quarantined.empty());
        EXPECT_TRUE(d.alerter->alerts.empty());
    }
}

TEST_F(QuarantineTest, FailedStoresAreAlertedOnce) {
    // A folder below a plain file cannot be made; an empty path and an unreadable
    // type fail too.
    fs::path blocker = platform::ToLinuxPath(L"C:\\blocker");
    fs::create_directories(blocker.parent_path());
    // The temporary stream closes at the end of this line, leaving a plain file where the first
    // case needs a folder.
    std::ofstream(blocker) << "x";
    struct Case {
        const wchar_t* name;
        std::function<void(Doubles&)> setup;
    } cases[] = {
        {L"folder",
         [](Doubles& d) {
             d.settings->Set(kProfile, L"Quarantine\\Type", Number(1));
             d.settings->Set(kProfile, L"Quarantine\\Disk\\Path", Text(L"C:\\blocker\\Q"));
         }},
        {L"empty path",
         [](Doubles& d) {
             d.settings->Set(kProfile, L"Quarantine\\Type", Number(1));
             d.settings->Set(kProfile, L"Quarantine\\Disk\\Path", Text(L""));
         }},
        {L"database",
         [](Doubles& d) {
             d.settings->Set(kProfile, L"Quarantine\\Type", Number(2));
             d.stats->quarantineResult = E_FAIL;
         }},
        {L"type unreadable",
         [](Doubles& d) {
             // With no values left, GetSetting answers E_INVALIDARG for every read. The map is
             // changed under the lock that GetSetting takes.
             std::lock_guard<std::mutex> guard(d.settings->lock);
             d.settings->values.clear();
         }},
    };
    // The cases share one Doubles and run in order, each setting what it needs over the last;
    // clearing the alerts makes the count of one apply to the current case alone.
    for (const Case& c : cases) {
        c.setup(d);
        d.alerter->alerts.clear();
        Run(L"a.exe", {});
        ASSERT_EQ(d.alerter->alerts.size(), 1u) << platform::ToUtf8(c.name);
        ASSERT_FALSE(d.alerter->alerts[0].strings.empty());
        EXPECT_EQ(d.alerter->alerts[0].strings[0].rfind(L"Quarantine failed\r\nError: 0x", 0), 0u)
            << platform::ToUtf8(d.alerter->alerts[0].strings[0]);
    }
    EXPECT_TRUE(Files(L"C:\\blocker\\Q").empty());
}

TEST_F(QuarantineTest, DatabaseStoreGetsTheBytesAndTheDescriptionWithoutByteOrderMark) {
    d.settings->Set(kProfile, L"Quarantine\\Type", Number(2));
    Run(L"dir\\a.exe", {{L"dir\\a.exe", Detection(L"EICAR")}});
    ASSERT_EQ(d.stats->quarantined.size(), 1u);
    const auto& item = d.stats->quarantined[0];
    EXPECT_EQ(item.profile, kProfile);
    EXPECT_EQ(item.name, L"dir\\a.exe");
    EXPECT_EQ(item.body, content);
    EXPECT_EQ(item.info.rfind(L"[Infected]\r\nFileName=dir\\a.exe\r\n", 0), 0u)
        << platform::ToUtf8(item.info);
    EXPECT_NE(item.info.find(L"[Viruses]\r\ndir\\a.exe=EICAR\r\n[DateTime]\r\nDateTime="),
              std::wstring::npos);
    EXPECT_NE(item.info.find(L"[Macroses]\r\n"), std::wstring::npos);
}

TEST_F(QuarantineTest, AJobDeletedUnrunStillStoresItsObject) {
    UseDisk(L"C:\\Q");
    // The destructor does the storing here. The temporary that holds the body lives until the
    // whole delete expression ends, so the pointer is still valid while the destructor runs.
    delete new CQuarantineWorker(kProfile, L"a.exe", Infected(L"a.exe")[L"FileBody"].bstrVal,
                                 Infected(L"a.exe"), Message(), {});
    EXPECT_EQ(Files(L"C:\\Q").size(), 2u);
    EXPECT_TRUE(d.alerter->alerts.empty());
}

TEST_F(QuarantineTest, PastTheDrainBudgetAnUnrunJobIsReportedLost) {
    UseDisk(L"C:\\Q");
    // With a budget of 0 the destructor gives up the store: no files appear and a single alert
    // tells of the loss.
    CQuarantineWorker::SetDrainBudget(0);
    delete new CQuarantineWorker(kProfile, L"a.exe", nullptr, Infected(L"a.exe"), Message(), {});
    EXPECT_TRUE(Files(L"C:\\Q").empty());
    ASSERT_EQ(d.alerter->alerts.size(), 1u);
    EXPECT_EQ(d.alerter->alerts[0].strings[0].rfind(L"Quarantine failed\r\n", 0), 0u);
}

TEST_F(QuarantineTest, MissingBodyGivesAnEmptyDataFile) {
    UseDisk(L"C:\\Q");
    PropertyMap infected{{L"FileName", Text(L"x")}};
    CQuarantineWorker job(kProfile, L"x", nullptr, infected, Message(), {});
    job.Execute();
    std::vector<fs::path> files = Files(L"C:\\Q");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(fs::file_size(files[0]), 0u);
    std::wstring info = platform::FromUtf16LE(ReadBytes(files[1]).substr(2));
    // The infected map holds just FileName, so the message section must follow at once, with no
    // line added for the absent body or size.
    EXPECT_EQ(info.rfind(L"[Infected]\r\nFileName=x\r\n[MsgProps]\r\n", 0), 0u);
}
