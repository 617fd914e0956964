// The console control against a running main service: the disclaimer page loads,
// edits and saves a profile's disclaimer through the real administration client over
// TCP, the values land in the machine's registry, and leaving the node asks first.
#include "admin/AdminLink/AdminLink.h"
#include "exchange/ConsolePanel/ConsolePanelCtrl.h"
#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/DlgMacro.h"
#include "exchange/ConsolePanel/PP_Disclaimers.h"
#include "exchange/ConsolePanel/PP_Exchange.h"
#include "exchange/ConsolePanel/PP_Filtering.h"
#include "exchange/ConsolePanel/PP_Group.h"
#include "exchange/ConsolePanel/PP_Groups.h"
#include "exchange/ConsolePanel/PP_Profiles.h"
#include "exchange/ConsolePanel/PP_Incidents.h"
#include "exchange/ConsolePanel/PP_Quarantine.h"
#include "exchange/ConsolePanel/PP_Reports.h"
#include "exchange/ConsolePanel/QuarantineListCtrl.h"
#include "exchange/ConsolePanel/ReportSchedule.h"
#include "exchange/ConsolePanel/PP_Scanning.h"
#include "exchange/ConsolePanel/PSheetMMC.h"
#include "exchange/ConsolePanel/tests/ScriptedUi.h"

#include "mailhost/tests/HostTestSupport.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/com/Atl.h"
#include "platform/com/Com.h"
#include "platform/file/File.h"
#include "platform/file/File.h"
#include "platform/registry/Registry.h"
#include "platform/tasks/Tasks.h"
#include "statsstore/db/DBConnection.h"
#include "statsstore/tests/StatsFill.h"
#include "standins/engine/tests/EngineProcess.h"
#include "tests/QtApplication.h"
#include "testsupport/LocalAccount.h"
#include "testsupport/ServiceManagerFixture.h"
#include "testsupport/TestMachine.h"

#include <QApplication>
#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QProgressBar>
#include <QStatusBar>
#include <QSpinBox>
#include <QTableView>
#include <QTimeEdit>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTreeWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <thread>

using hosttest::SetString;

namespace {

using testsupport::FreePort;

const wchar_t kApp[] = L"SOFTWARE\\Norvane\\Kyrix for Exchange";
const wchar_t kDisclaimer[] = L"SOFTWARE\\Norvane\\Kyrix for Exchange\\Profiles\\Default\\Disclaimer";

// Needed for its side effect: the environment must be registered before the tests start, and
// GoogleTest then owns it.
const auto* kApplication =
    ::testing::AddGlobalTestEnvironment(new roadtest::QtApplication("Console_tests", true));

// An existing but empty value gives an empty string, while an absent value, one that is not a
// string or one longer than the buffer gives "(missing)".
std::wstring RegistryText(const wchar_t* key, const wchar_t* name) {
    wchar_t buffer[1024] = {};
    DWORD size = sizeof buffer;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
        return L"(missing)";
    return buffer;
}

DWORD RegistryDword(const wchar_t* key, const wchar_t* name) {
    // The result of RegGetValueW is ignored, so this preset is what callers get when the read
    // fails: 0xFFFFFFFF stands for an absent value or one of another type. Tests compare with it
    // to show that a value is gone.
    DWORD value = 0xFFFFFFFF, size = sizeof value;
    RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size);
    return value;
}

// Runs the console control in the test process against one running main service, installed with
// test doubles and with the engine as a process of its own. SetUp goes from installation through
// the settings and the service start to a connected link and a visible control, and TearDown takes
// these apart in the opposite order. Message boxes, modal dialogs, file dialogs and the tree are
// scripted or recorded, so that no user is needed.
class ConsoleAgainstMailHost : public testsupport::ServiceManagerFixture {
protected:
    void SetUp() override {
        testsupport::ServiceManagerFixture::SetUp();
        ASSERT_TRUE(account_.Make()) << "needs root for a test account";
        std::string out;
        ASSERT_TRUE(hosttest::InstallWithDoubles(&out)) << out;
        // The administration server is started by the main service from this entry, so the entry
        // has to exist before StartMailHostService.
        hosttest::AddStartup(L"AdminGate", L"{D0EEF3E4-DA0E-4fc4-B46D-E3B64C33FE3D}", kApp);
        ASSERT_TRUE(engine_.Start(&out)) << out;
        // The same number goes to the server's Endpoint setting and to the client's environment
        // variable; the two must agree for Connect to reach the server.
        int port = FreePort();
        SetString(std::wstring(kApp) + L"\\AdminGate\\RPC", L"Endpoint", std::to_wstring(port));
        SetString(std::wstring(kApp) + L"\\AdminGate\\RPC", L"AdministratorsGroup",
                  platform::FromUtf8(account_.user));
        ::setenv("STRATA_ADMIN_ENDPOINT", std::to_string(port).c_str(), 1);
        std::string credentials = platform::MachinePath("console-credentials");
        // The temporary stream is closed when the statement ends, so the file is written in full
        // before its mode is changed and the client is told of it.
        std::ofstream(credentials) << account_.user << "\n" << account_.password << "\n";
        ::chmod(credentials.c_str(), 0600);
        ::setenv("STRATA_ADMIN_CREDENTIALS", credentials.c_str(), 1);
        ASSERT_TRUE(hosttest::StartMailHostService(&out)) << out;
        started_ = true;
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_KRXExchAdminLink, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IKRXExchAdminLink, reinterpret_cast<void**>(&link_.p)));
        // Tried once, without polling, so the test relies on the service start not returning
        // before the administration server accepts connections.
        ASSERT_EQ(S_OK, link_->Connect(CComBSTR(L"localhost")));
        SetModuleFile(platform::FromUtf8(testsupport::BinPath("ConsolePanel.so")));
        control_ = std::make_unique<CConsolePanelCtrl>();
        control_->resize(900, 640);
        control_->show();
    }
    void TearDown() override {
        // Destroyed first, while the link, console_ and node_ that Setup3 gave it still exist.
        control_.reset();
        if (link_)
            link_->DisConnect();
        link_.Release();
        if (started_)
            hosttest::StopMailHostService();
        // The engine stops after the service that uses it. This line is also reached when SetUp
        // ended before the engine was started.
        engine_.Stop();
        testsupport::ServiceManagerFixture::TearDown();
    }
    void Show(ULONG kind, const wchar_t* group = L"") {
        // Setup3 leaves the present node first and asks about unsaved changes, so a test that left
        // some sets its answer before calling Show or Hide.
        control_->Setup3(kind, link_, L"localhost", L"Default", group, &console_, &node_);
    }
    void Hide() { control_->Setup3(NodeKind::None, nullptr, L"", L"", L"", &console_, &node_); }
    CPP_Disclaimers* Page() const {
        CPSheetMain* sheet = control_->CurrentSheet();
        return sheet ? dynamic_cast<CPP_Disclaimers*>(sheet->GetActivePage()) : nullptr;
    }
    // Html, Save and Box look up the page on each call, so they stay right across Hide and Show.
    // They do not check it, so a test has to know that Page() is not null before using them.
    QPlainTextEdit* Html() const { return Page()->Item<QPlainTextEdit>(248); }
    QPushButton* Save() const { return Page()->Item<QPushButton>(2053); }
    QCheckBox* Box() const { return Page()->Item<QCheckBox>(1015); }
    template <class P> P* Active() const {
        CPSheetMain* sheet = control_->CurrentSheet();
        return sheet ? dynamic_cast<P*>(sheet->GetActivePage()) : nullptr;
    }

    // Lines of the report program's record once there are at least that many (or after 10 s).
    size_t RunsWhenThere(size_t expected) const {
        size_t lines = 0;
        // At most 200 rounds of 50 ms. Each round counts the file from its start, and a file that
        // is not there yet counts as 0 lines.
        for (int i = 0; i < 200; ++i) {
            std::ifstream in(runs_);
            std::string line;
            lines = 0;
            while (std::getline(in, line))
                ++lines;
            // With expected 0 the first condition holds at once, so the second one keeps the loop
            // going for five rounds, i from 0 to 4. The four pauses, about 200 ms, give a start
            // that should not happen time to show up. With expected 1 the loop ends as soon as a
            // line is there.
            if (lines >= expected && (expected || i >= 4))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return lines;
    }

    testsupport::LocalAccount account_{"con"};
    // Path of the report program's record; empty until the schedule test sets it.
    std::string runs_;
    enginetest::EngineProcess engine_;
    bool started_ = false;
    CComPtr<IKRXExchAdminLink> link_;
    ScriptedMessageBoxes boxes_;
    ScriptedModals modals_;
    ScriptedFileDialogs files_;
    RecordingConsole console_;
    RecordingNode node_;
    // Declared last and so destroyed before the console and node objects it was given, should it
    // still exist then.
    std::unique_ptr<CConsolePanelCtrl> control_;
};

TEST_F(ConsoleAgainstMailHost, TheDisclaimerPageLoadsEditsAndSavesThroughTheAdministrationServer) {
    Show(NodeKind::Disclaimers);
    ASSERT_NE(Page(), nullptr);
    EXPECT_TRUE(boxes_.Shown().empty()) << platform::ToUtf8(boxes_.Shown()[0].text);
    // After a fresh installation the disclaimer is off: the editor is disabled and there is
    // nothing to save.
    EXPECT_FALSE(Box()->isChecked());
    EXPECT_FALSE(Html()->isEnabled());
    EXPECT_FALSE(Save()->isEnabled());

    // Save is on exactly while an input differs from what was loaded.
    QTest::mouseClick(Box(), Qt::LeftButton);
    EXPECT_TRUE(Save()->isEnabled());
    QTest::mouseClick(Box(), Qt::LeftButton);
    // Ticking and unticking returns to the loaded state, so the button follows a comparison with
    // the loaded values and not a record that something was clicked.
    EXPECT_FALSE(Save()->isEnabled());
    QTest::mouseClick(Box(), Qt::LeftButton);
    QTest::keyClicks(Html(), "<b>Confidential</b>");
    // The editor holds this break as \n. The page stores it as \r\n and turns it back when it
    // loads, as the checks below show.
    QTest::keyClick(Html(), Qt::Key_Return);
    QTest::keyClicks(Html(), "second line");
    QTest::mouseClick(Save(), Qt::LeftButton);
    EXPECT_FALSE(Save()->isEnabled());
    EXPECT_TRUE(boxes_.Shown().empty());
    EXPECT_EQ(RegistryDword(kDisclaimer, L"Enabled"), 1u);
    EXPECT_EQ(RegistryText(kDisclaimer, L"HTML"), L"<b>Confidential</b>\r\nsecond line");
    // An empty string and not "(missing)": the plain text value exists although nothing was typed
    // for it.
    EXPECT_EQ(RegistryText(kDisclaimer, L"Text"), L"");

    // Leaving with a change and answering No writes nothing; the next visit shows what
    // is stored (the server's settings cache catches up with the write in the background).
    QTest::keyClicks(Html(), " unsaved");
    // Set before Hide, because the question opens and is answered inside that call.
    boxes_.Answer(IDNO);
    Hide();
    ASSERT_EQ(boxes_.Shown().size(), 1u);
    EXPECT_EQ(boxes_.Shown()[0].style, unsigned(MB_YESNO | MB_ICONQUESTION));
    EXPECT_EQ(RegistryText(kDisclaimer, L"HTML"), L"<b>Confidential</b>\r\nsecond line");
    EXPECT_TRUE(hosttest::WaitFor([&] {
        // Each round loads the page again and leaves it unchanged, so its Hide asks nothing. The
        // page is hidden when the loop ends and has to be shown once more for the checks that
        // follow.
        Show(NodeKind::Disclaimers);
        bool shown = Html()->toPlainText() == QString("<b>Confidential</b>\nsecond line");
        Hide();
        return shown;
    }));
    Show(NodeKind::Disclaimers);
    EXPECT_TRUE(Box()->isChecked());
    EXPECT_FALSE(Save()->isEnabled());

    // Answered Yes, the change is saved to the node that is left.
    Html()->moveCursor(QTextCursor::End);
    // Typed text goes in at the cursor, which was moved to the end first; otherwise the mark would
    // not land behind "second line".
    QTest::keyClicks(Html(), "!");
    boxes_.Answer(IDYES);
    Hide();
    EXPECT_EQ(RegistryText(kDisclaimer, L"HTML"), L"<b>Confidential</b>\r\nsecond line!");
}

const wchar_t kDefaultProfile[] = L"SOFTWARE\\Norvane\\Kyrix for Exchange\\Profiles\\Default";

// Turns a path below the default profile into a full key: Scanner\Actions becomes the profile's
// key followed by \Scanner\Actions.
std::wstring DefaultKey(const wchar_t* sub) {
    return std::wstring(kDefaultProfile) + L"\\" + sub;
}

std::wstring MaskRuleId(const CPP_Filtering& page) {
    // Type 1 is a rule with a file name pattern. Rules marked isDelete are passed over, so a
    // deleted one is not returned. The name is also the last part of the rule's registry key;
    // "(none)" leads to a key that holds no rule, so checks on it fail.
    for (const Rule& rule : page.GetRules())
        if (rule.Type == 1 && !rule.isDelete)
            return rule.Name;
    return L"(none)";
}

// What scanagent prints for one virus scan of the message.
std::string ScanWithAgent(const std::string& message) {
    std::string out;
    // The path goes into the command without quotes, so it must not contain blanks. The exit code
    // is dropped, and callers judge by the printed verdict.
    hosttest::RunInstalled("scanagent virus " + message + " --wait 60", &out);
    return out;
}

TEST_F(ConsoleAgainstMailHost, TheScanningPageWritesItsValuesThroughTheAdministrationServer) {
    // Read before the page opens, as the reference for the save: a click on box 377 must flip bit
    // 0x1 and keep the other bits, which is flags ^ 0x1.
    const DWORD flags = RegistryDword(DefaultKey(L"Scanner").c_str(), L"Flags");
    Show(NodeKind::Scanning);
    auto* page = Active<CPP_Scanning>();
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(boxes_.Shown().empty()) << platform::ToUtf8(boxes_.Shown()[0].text);
    EXPECT_EQ(page->Item<QCheckBox>(377)->isChecked(), (flags & 0x1) != 0);
    // The starting state comes from the installed settings, so it is remembered instead of
    // assumed. The click reverses it: a ticked box ends with the action 8 in the registry, an
    // unticked one with 1.
    const bool joke = page->Item<QCheckBox>(240)->isChecked();
    page->Item<QCheckBox>(240)->click();
    page->Item<QCheckBox>(377)->click();
    page->Item<QLineEdit>(248)->setText("-5");
    page->Item<QLineEdit>(244)->setText(".removed");
    page->OnBnClickedSave();
    EXPECT_TRUE(boxes_.Shown().empty()) << platform::ToUtf8(boxes_.Shown()[0].text);
    EXPECT_EQ(RegistryDword(DefaultKey(L"Scanner\\Actions").c_str(), L"Joke"), joke ? 8u : 1u);
    EXPECT_EQ(RegistryDword(DefaultKey(L"Scanner").c_str(), L"Flags"), flags ^ 0x1);
    // The negative entry is stored as an unsigned 32-bit value: -5 becomes 0xFFFFFFFB.
    EXPECT_EQ(RegistryDword(DefaultKey(L"Scanner").c_str(), L"MaxTimeMills"), DWORD(-5));
    EXPECT_EQ(RegistryText(DefaultKey(L"InfectedFile").c_str(), L"RemovedFileSuffix"), L".removed");
    EXPECT_FALSE(page->Item<QPushButton>(2053)->isEnabled());
}

// A rule added in the filtering page makes the main service filter the next message
// with such an attachment; the rules go to a file and come back from it unchanged.
TEST_F(ConsoleAgainstMailHost, AFilterRuleAddedInThePageFiltersTheNextMessage) {
    const std::string message = platform::MachinePath("tool.eml");
    // The stream closes at the end of the statement, so the scan below reads a complete message.
    std::ofstream(message, std::ios::binary)
        << "Message-ID: <tool-1@demo.example>\r\nFrom: Alice <alice@demo.example>\r\n"
           "To: Bob <bob@demo.example>\r\nSubject: The tool\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"sep\"\r\n\r\n--sep\r\n"
           "Content-Type: text/plain\r\n\r\nThe tool is attached.\r\n\r\n--sep\r\n"
           "Content-Type: application/octet-stream; name=\"tool.exe\"\r\n"
           "Content-Disposition: attachment; filename=\"tool.exe\"\r\n\r\nMZ harmless bytes\r\n--sep--\r\n";
    // The message has to pass before the rule exists; otherwise a different verdict later would
    // say nothing about the rule.
    const std::string before = ScanWithAgent(message);
    EXPECT_NE(before.find("verdict: sr_clean"), std::string::npos) << before;

    Show(NodeKind::Filtering);
    auto* page = Active<CPP_Filtering>();
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(boxes_.Shown().empty()) << platform::ToUtf8(boxes_.Shown()[0].text);
    page->Item<QCheckBox>(2002)->click();
    // Fills in the rule editor when the click on 1021 opens it. The mask kind is found by its
    // label in the panel's texts, and activated is emitted by hand because Qt sends it for a
    // user's choice and not for setCurrentIndex.
    modals_.script = [](QDialog& dialog) {
        auto& editor = dynamic_cast<CDlgRule&>(dialog);
        auto* kinds = editor.Item<QComboBox>(241);
        CIniText::Instance().SetSection(L"Dialog_DlgRule");
        int mask = kinds->findText(QString::fromStdWString(CIniText::Instance().GetText(L"ComboMask")));
        kinds->setCurrentIndex(mask);
        emit kinds->activated(mask);
        editor.Item<QLineEdit>(248)->setText("*.exe");
        editor.Item<QLineEdit>(249)->setText("Programs");
        editor.Item<QPushButton>(1027)->click();
        return int(IDOK);
    };
    page->Item<QPushButton>(1021)->click();
    page->OnBnClickedSave();
    EXPECT_TRUE(boxes_.Shown().empty()) << platform::ToUtf8(boxes_.Shown()[0].text);
    // The rule's name is taken from the page after the save, because the test does not choose it
    // and needs it to find the registry key.
    const std::wstring ruleKey = DefaultKey(L"Filtering\\Rules\\") + MaskRuleId(*page);
    EXPECT_EQ(RegistryDword(DefaultKey(L"Filtering").c_str(), L"Enabled"), 1u);
    EXPECT_EQ(RegistryDword(ruleKey.c_str(), L"Type"), 1u);
    EXPECT_EQ(RegistryText(ruleKey.c_str(), L"FileNamePattern"), L"*.exe");
    EXPECT_EQ(RegistryText(ruleKey.c_str(), L"Description"), L"Programs");

    std::string after;
    EXPECT_TRUE(hosttest::WaitFor([&] {
        after = ScanWithAgent(message);
        // Any output without the clean verdict ends the wait, even that of a failed scan. The
        // check for the replaced attachment name below is what proves that the rule filtered it.
        return after.find("verdict: sr_clean") == std::string::npos;
    })) << after;
    EXPECT_NE(after.find("FileName = \"tool.exe.filtered\""), std::string::npos) << after;

    // Out to a file, the rule deleted, and back in from the file.
    const std::wstring file = platform::FromUtf8(platform::MachinePath("rules.rul"));
    // The file dialog opens inside the next click, so its answer has to be set first. Button 1136
    // writes the rules to the file and 1137 reads them back.
    files_.Answer({file});
    page->Item<QPushButton>(1136)->click();
    QTreeWidget* list = page->Item<QTreeWidget>(1003);
    // Column 1 shows the pattern. Without a match value(0) gives a null item instead of reading
    // past the list.
    list->setCurrentItem(list->findItems("*.exe", Qt::MatchExactly, 1).value(0));
    page->Item<QPushButton>(1030)->click();
    page->OnBnClickedSave();
    // The preset of RegistryDword coming back shows that the rule's key lost its value once the
    // deletion was saved.
    EXPECT_EQ(RegistryDword(ruleKey.c_str(), L"Type"), 0xFFFFFFFFu);
    files_.Answer({file});
    page->Item<QPushButton>(1137)->click();
    EXPECT_TRUE(boxes_.Shown().empty()) << platform::ToUtf8(boxes_.Shown()[0].text);
    // The rule may return under another name, so it is looked up again. No save is called after
    // the import, so the import itself has to reach the server.
    const std::wstring back = DefaultKey(L"Filtering\\Rules\\") + MaskRuleId(*page);
    EXPECT_EQ(RegistryDword(back.c_str(), L"Type"), 1u);
    EXPECT_EQ(RegistryText(back.c_str(), L"FileNamePattern"), L"*.exe");
    EXPECT_EQ(RegistryText(back.c_str(), L"Description"), L"Programs");
}

bool KeyExists(const std::wstring& path) {
    HKEY key = nullptr;
    // Any failure to open the key counts as absence, not just a key that does not exist.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

std::string FileBytes(const std::wstring& path) {
    // The registry holds Windows paths, which are translated before the file is opened. A missing
    // file gives an empty string, the same as an empty file.
    std::ifstream in(platform::ToLinuxPath(path), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Builds the bytes of a list file: the byte order mark, then the lines in UTF-16LE. The caller
// supplies the line breaks: L"a\r\n" gives FF FE 61 00 0D 00 0A 00.
std::string ListFile(const std::wstring& lines) {
    return platform::ToUtf16LE(std::wstring(1, wchar_t(0xFEFF)) + lines);
}

// Makes the row both current and selected, as a user's click would. The row must exist, because a
// null item would be dereferenced.
void SelectRow(QTreeWidget* list, int row) {
    list->setCurrentItem(list->topLevelItem(row));
    list->topLevelItem(row)->setSelected(true);
}

const std::wstring kGroups = L"SOFTWARE\\Norvane\\Kyrix for Exchange\\Groups\\";

// The group list and the group page change the server's groups, the tree hears of each
// change after the server made it, and the members land in the group's list file.
TEST_F(ConsoleAgainstMailHost, GroupsAreCreatedRenamedFilledAndDeletedThroughThePages) {
    Show(NodeKind::Groups);
    auto* groups = Active<CPP_Groups>();
    ASSERT_NE(groups, nullptr);
    EXPECT_TRUE(boxes_.Shown().empty()) << platform::ToUtf8(boxes_.Shown()[0].text);
    CIniText::Instance().SetSection(L"PP_Groups");
    // No group exists yet, so the new one gets the number 1 behind the template text.
    const std::wstring created = CIniText::Instance().GetText(L"GroupTemplate") + L"1";
    groups->Item<QPushButton>(261)->click();
    EXPECT_TRUE(boxes_.Shown().empty()) << platform::ToUtf8(boxes_.Shown()[0].text);
    EXPECT_TRUE(KeyExists(kGroups + created));
    EXPECT_EQ(RegistryDword((kGroups + created).c_str(), L"Type"), 2u);
    // Calling back() on an empty list is undefined, so the test stops here if the tree was not
    // told.
    ASSERT_FALSE(node_.calls.empty());
    EXPECT_EQ(node_.calls.back(), L"AddChildNode " + created);

    QTreeWidget* list = groups->Item<QTreeWidget>(229);
    ASSERT_EQ(list->topLevelItemCount(), 1);
    SelectRow(list, 0);
    // The name is typed with blanks around it and the group must still be called Sales, so
    // trimming is tested too. The dialog's own button and result are used, so its acceptance code
    // runs.
    modals_.script = [](QDialog& dialog) {
        auto& rename = dynamic_cast<CDlgRename&>(dialog);
        rename.Item<QLineEdit>(248)->setText(" Sales ");
        QTest::mouseClick(rename.Item<QPushButton>(1), Qt::LeftButton);
        return rename.GetResult();
    };
    groups->Item<QPushButton>(1005)->click();
    EXPECT_TRUE(KeyExists(kGroups + L"Sales"));
    EXPECT_FALSE(KeyExists(kGroups + created));
    // From the list page the tree hears of a renamed child, with the old and the new name. The
    // group's own page further down reports SetNodeName with the new name alone.
    EXPECT_EQ(node_.calls.back(), L"SetChildNodeName " + created + L" Sales");

    // The group's own page: members into a new list file, the group renamed.
    Show(NodeKind::Group, L"Sales");
    auto* group = Active<CPP_Group>();
    ASSERT_NE(group, nullptr);
    EXPECT_TRUE(boxes_.Shown().empty()) << platform::ToUtf8(boxes_.Shown()[0].text);
    // One mask has blanks around it, there is an empty line, and the masks are out of order. The
    // file must hold them trimmed, without the empty line and sorted, partner before sales.
    group->Item<QPlainTextEdit>(223)->setPlainText(" *@sales.example \n\n*@partner.example\n");
    group->Item<QLineEdit>(221)->setText("Marketing");
    group->OnBnClickedSave();
    EXPECT_TRUE(boxes_.Shown().empty()) << platform::ToUtf8(boxes_.Shown()[0].text);
    EXPECT_FALSE(KeyExists(kGroups + L"Sales"));
    EXPECT_EQ(node_.calls.back(), L"SetNodeName Marketing");
    const std::wstring file = RegistryText((kGroups + L"Marketing").c_str(), L"List");
    // The members are kept in a file with a GUID in braces as its name, and the group's List value
    // holds the path. It is read here under the new name, so one save has to handle both the
    // members and the renaming.
    EXPECT_NE(file.find(L"\\Files\\{"), std::wstring::npos) << platform::ToUtf8(file);
    EXPECT_EQ(FileBytes(file), ListFile(L"*@partner.example\r\n*@sales.example\r\n"));
    // Read back once the server's settings cache has caught up with the writes.
    EXPECT_TRUE(hosttest::WaitFor([&] {
        // Clear drops the boxes of rounds in which the server's cache was still behind, so the
        // check after the loop sees those of the last round.
        Hide();
        boxes_.Clear();
        Show(NodeKind::Group, L"Marketing");
        return Active<CPP_Group>()->Item<QPlainTextEdit>(223)->toPlainText() ==
               QString("*@partner.example\n*@sales.example\n");
    }));
    EXPECT_TRUE(boxes_.Shown().empty()) << platform::ToUtf8(boxes_.Shown()[0].text);

    // Removed from the list: the key and its list file go, then the tree's node.
    Show(NodeKind::Groups);
    // Show has set up the list page anew, so the page and its list are fetched again instead of
    // using the pointers from the start of the test.
    groups = Active<CPP_Groups>();
    list = groups->Item<QTreeWidget>(229);
    ASSERT_EQ(list->topLevelItemCount(), 1);
    EXPECT_EQ(list->topLevelItem(0)->text(0), QString("Marketing"));
    SelectRow(list, 0);
    boxes_.Answer(IDYES);
    groups->Item<QPushButton>(1004)->click();
    EXPECT_FALSE(KeyExists(kGroups + L"Marketing"));
    // The path was read before the deletion, since the key that held it is gone by now.
    EXPECT_FALSE(std::filesystem::exists(platform::ToLinuxPath(file)));
    EXPECT_EQ(node_.calls.back(), L"DeleteChildNode Marketing");
    EXPECT_EQ(list->topLevelItemCount(), 0);
}

TEST_F(ConsoleAgainstMailHost, TheProfileListSwapsTwoPrioritiesOnTheServer) {
    Show(NodeKind::Profiles);
    auto* page = Active<CPP_Profiles>();
    ASSERT_NE(page, nullptr);
    // Two new profiles are made because the swap takes place between them, above the Default one
    // in the last row.
    page->Item<QPushButton>(261)->click();
    page->Item<QPushButton>(261)->click();
    EXPECT_TRUE(boxes_.Shown().empty()) << platform::ToUtf8(boxes_.Shown()[0].text);
    // Both new profiles above the Default one with the priorities the registry holds, once
    // the server's cache has them (the page offers a move only from what it was shown).
    QTreeWidget* list = nullptr;
    CIniText::Instance().SetSection(L"PP_Profiles");
    const QString defaultText = QString::fromStdWString(CIniText::Instance().GetText(L"DefaultProfile"));
    const std::wstring profiles = L"SOFTWARE\\Norvane\\Kyrix for Exchange\\Profiles\\";
    // Compares the priority a row carries under Qt::UserRole with the registry value of the
    // profile the row names. list is captured by reference because the loop below assigns it anew
    // in each round.
    auto showsStored = [&](int row) {
        const std::wstring name = list->topLevelItem(row)->text(0).toStdWString();
        return DWORD(list->topLevelItem(row)->data(0, Qt::UserRole).toInt()) ==
               RegistryDword((profiles + name).c_str(), L"Priority");
    };
    EXPECT_TRUE(hosttest::WaitFor([&] {
        Hide();
        Show(NodeKind::Profiles);
        page = Active<CPP_Profiles>();
        list = page->Item<QTreeWidget>(229);
        return list->topLevelItemCount() == 3 && list->topLevelItem(2)->text(0) == defaultText &&
               showsStored(0) && showsStored(1);
    }));
    ASSERT_EQ(list->topLevelItemCount(), 3);
    // Names and priorities are noted before the move. If the two rows held 2 and 1, the click
    // would leave the first profile with 1 and the second with 2, and the second would then stand
    // on top.
    const std::wstring top = list->topLevelItem(0)->text(0).toStdWString();
    const std::wstring next = list->topLevelItem(1)->text(0).toStdWString();
    const DWORD high = RegistryDword((profiles + top).c_str(), L"Priority");
    const DWORD low = RegistryDword((profiles + next).c_str(), L"Priority");
    EXPECT_GT(high, low);
    SelectRow(list, 0);
    page->Item<QPushButton>(306)->click();
    EXPECT_TRUE(boxes_.Shown().empty()) << platform::ToUtf8(boxes_.Shown()[0].text);
    EXPECT_EQ(RegistryDword((profiles + top).c_str(), L"Priority"), low);
    EXPECT_EQ(RegistryDword((profiles + next).c_str(), L"Priority"), high);
    EXPECT_EQ(list->topLevelItem(0)->text(0).toStdWString(), next);
    // The page reads back what the server holds, once its cache caught up.
    EXPECT_TRUE(hosttest::WaitFor([&] {
        Hide();
        Show(NodeKind::Profiles);
        return Active<CPP_Profiles>()->Item<QTreeWidget>(229)->topLevelItem(0)->text(0).toStdWString() ==
               next;
    }));
}

// The root node of a tree that knows this one server: selecting it sets the control up
// for the server, then for the root again.
struct OneServerRoot : RecordingNode {
    // Has to be set before the page uses the node, because calling an empty std::function throws.
    std::function<void(const std::wstring&)> select;
    // Records the call, then lets the callback set up the control while the page that asked is
    // still inside its own call.
    void SelectServerNode(IConsole2* console, const std::wstring& name) override {
        RecordingNode::SelectServerNode(console, name);
        select(name);
    }
};

TEST_F(ConsoleAgainstMailHost, AConfigurationSavedToAFileLoadsBackIntoTheServer) {
    const std::wstring settings = L"SOFTWARE\\Norvane\\Kyrix for Exchange\\Settings";
    const std::wstring files = L"C:\\Kyrix\\Files\\";
    // A group with a list file, which travels with the configuration.
    ASSERT_EQ(S_OK, link_->CreateNewGroup(CComBSTR(L"Travel")));
    const std::string bytes = ListFile(L"*@travel.example\r\n");
    CComBSTR content;
    // The content is already UTF-16LE, so it is copied by its byte count without conversion.
    // Attach makes content the owner, which frees the string later.
    content.Attach(SysAllocStringByteLen(bytes.data(), UINT(bytes.size())));
    // The server puts the content into a file and the file's path into the List value, which the
    // next lines read back.
    ASSERT_EQ(S_OK, link_->SetFileAsSetting(CComBSTR(L"SOFTWARE\\Norvane\\Kyrix for Exchange"),
                                            CComBSTR(L"Groups\\Travel\\List"),
                                            CComBSTR(L"{0F0E0D0C-0B0A-0908-0706-050403020100}"), content));
    const std::wstring list = RegistryText((kGroups + L"Travel").c_str(), L"List");
    ASSERT_EQ(FileBytes(list), bytes);
    // Serves as the marker of the test: 1 when the configuration is saved, 0 afterwards, and 1
    // again once the file has been loaded.
    hosttest::SetDword(settings, L"SkipAll", 1);

    OneServerRoot root;
    root.serverNames = {L"localhost"};
    root.select = [&](const std::wstring& name) {
        // Passing through the server's node gives the control the link to that server; the second
        // call returns to the root, whose page had asked for it.
        control_->Setup3(NodeKind::Server, link_, name.c_str(), L"Default", L"", &console_, &root);
        control_->Setup3(NodeKind::Exchange, nullptr, L"", L"", L"", &console_, &root);
    };
    control_->Setup3(NodeKind::Exchange, nullptr, L"", L"", L"", &console_, &root);
    auto* page = Active<CPP_Exchange>();
    ASSERT_NE(page, nullptr);
    QTreeWidget* servers = page->Item<QTreeWidget>(1003);
    ASSERT_EQ(servers->topLevelItemCount(), 1);
    SelectRow(servers, 0);
    const std::wstring saved = platform::FromUtf8(platform::MachinePath("saved.cfg"));
    files_.Answer({saved});
    page->Item<QPushButton>(1090)->click();
    EXPECT_TRUE(boxes_.Shown().empty()) << platform::ToUtf8(boxes_.Shown()[0].text);
    std::ifstream in(platform::ToUtf8(saved));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("<Config>"), std::string::npos) << text.substr(0, 200);
    EXPECT_NE(text.find("GROUP_INFO_FILE_"), std::string::npos) << "the list file travels along";

    // The server changed meanwhile; the file puts back what it held, the list file too.
    hosttest::SetDword(settings, L"SkipAll", 0);
    // With the list file gone, its content can come back just from the copy inside the saved
    // configuration.
    std::filesystem::remove(platform::ToLinuxPath(list));
    SelectRow(servers, 0);
    files_.Answer({saved});
    page->Item<QPushButton>(1130)->click();
    EXPECT_TRUE(boxes_.Shown().empty()) << platform::ToUtf8(boxes_.Shown()[0].text);
    EXPECT_EQ(RegistryDword(settings.c_str(), L"SkipAll"), 1u);
    // (The transfer adds a line break after the last entry, which readers skip.)
    EXPECT_EQ(FileBytes(RegistryText((kGroups + L"Travel").c_str(), L"List")).find(bytes), 0u);
    // The tree is told last to rebuild the server's node, because the loaded settings may have
    // changed what stands below it.
    EXPECT_EQ(root.calls.back(), L"RebuildServerNode localhost");

    // A file that is no configuration reaches nothing on the server.
    const std::wstring bad = platform::FromUtf8(platform::MachinePath("bad.cfg"));
    // Well-formed XML with another root element, so the file has to be turned down for its content
    // and not for a syntax error.
    std::ofstream(platform::ToUtf8(bad)) << "<Other/>";
    hosttest::SetDword(settings, L"SkipAll", 0);
    SelectRow(servers, 0);
    files_.Answer({bad});
    page->Item<QPushButton>(1130)->click();
    ASSERT_EQ(boxes_.Shown().size(), 1u);
    CIniText::Instance().SetSection(L"PP_Exchange");
    EXPECT_EQ(boxes_.Shown()[0].text, CIniText::Instance().GetText(L"CorruptedFile"));
    EXPECT_EQ(RegistryDword(settings.c_str(), L"SkipAll"), 0u);
}

// The data pages against a database as the main service fills it: 100 000 incidents
// and 10 000 quarantined items, read through the real client.
class ConsoleWithData : public ConsoleAgainstMailHost {
protected:
    static constexpr size_t kIncidents = 100000;
    static constexpr size_t kQuarantined = 10000;

    void SetUp() override {
        ConsoleAgainstMailHost::SetUp();
        // An ASSERT in the base class returns from that SetUp alone, so its failure has to be
        // asked for here before the rest is built on it.
        if (HasFatalFailure())
            return;
        database_ = statsfill::DatabasePath();
        ASSERT_FALSE(database_.empty());
        // In a console window, whose status bar shows the loaders' progress.
        window_ = std::make_unique<QMainWindow>();
        // The window becomes the control's Qt parent while control_ goes on owning it, which makes
        // the order in TearDown important.
        window_->setCentralWidget(control_.get());
        window_->statusBar();
        window_->resize(1000, 700);
        window_->show();
    }
    void TearDown() override {
        // Destroys the control before the window. A deleted child removes itself from its parent;
        // the other way round the window would delete its central widget and control_ would delete
        // it a second time.
        ConsoleAgainstMailHost::TearDown();
        window_.reset();
    }
    std::string Query(const std::string& sql) {
        // Each call opens a connection of its own. The result is the first column of the first
        // row, or an empty string when there is no row or the column is NULL. The single Step also
        // carries out the UPDATE one test sends.
        CDBConnection connection(CDBConnectionParams(platform::FromUtf8(database_).c_str()));
        CDBStatement statement;
        statement.Compile(connection.GetHandle(), sql.c_str());
        DBStepResult row = statement.Step();
        return row.HasRow() && row.Text(0) ? row.Text(0) : "";
    }
    // The status bar's progress bar, visible while a loader runs.
    bool ProgressShown() const {
        // A bar that exists but is hidden does not count, so the result tells whether loading is
        // shown at the moment.
        for (QProgressBar* bar : window_->statusBar()->findChildren<QProgressBar*>())
            if (bar->isVisible())
                return true;
        return false;
    }

    CPP_Quarantine* LoadedQuarantine();
    static void CheckOnly(CPP_Quarantine* page, std::initializer_list<size_t> rows);

    std::string database_;
    std::unique_ptr<QMainWindow> window_;
};

statsfill::IncidentRow Incident(size_t i) {
    statsfill::IncidentRow row;
    row.sender = L"sender" + std::to_wstring(i) + L"@example.com";
    row.recipients = L"user@example.com";
    row.subject = L"Quarterly report " + std::to_wstring(i);
    row.state = i % 2 ? L"Infected" : L"Deleted";
    row.date = 46000 + double(i) / 1440; // one a minute
    row.fileName = L"report" + std::to_wstring(i % 10) + L".zip";
    row.virusName = L"EICAR-Test-File";
    return row;
}

// The index is in the file name as well as in the body, which lets the save test match a file with
// its content.
statsfill::QuarantineRow Quarantined(size_t i) {
    statsfill::QuarantineRow row;
    row.fileName = L"object" + std::to_wstring(i) + L".com";
    row.body = "body of object " + std::to_string(i);
    row.viruses = {L"EICAR-Test-File"};
    row.sender = L"sender" + std::to_wstring(i) + L"@example.com";
    row.subject = L"subject " + std::to_wstring(i);
    row.recipients = L"user@example.com";
    row.date = 46000 + double(i) / 1440;
    return row;
}

TEST_F(ConsoleWithData, TheIncidentsListFillsOnAWorkerSortsFiltersAndExports) {
    // Two hostile rows first: control characters and a 64 KB subject.
    const std::wstring control = L"ctl\x01\x1b[2J\x7f@example.com";
    const std::wstring huge(64 * 1024, L'S');
    statsfill::AddIncidents(database_, kIncidents, [&](size_t i) {
        statsfill::IncidentRow row = Incident(i);
        if (i == 0)
            row.sender = control;
        if (i == 1)
            row.subject = huge;
        return row;
    });
    ASSERT_EQ(std::to_string(kIncidents), Query("SELECT COUNT(*) FROM Incidents"));

    Show(NodeKind::Statistics);
    CPSheetMain* sheet = control_->CurrentSheet();
    ASSERT_NE(nullptr, sheet);
    sheet->SetActivePage(1);
    auto* page = dynamic_cast<CPP_Incidents*>(sheet->GetActivePage());
    ASSERT_NE(nullptr, page);
    // The page shows its first rows before the rest has come, which a worker fetches
    // while the window goes on; the status bar shows that it loads.
    EXPECT_EQ(100, page->ListView()->model()->rowCount());
    // Asked before WaitForLoader, while the worker still has nearly all rows to bring. Button 1090
    // stays off until the list is complete.
    EXPECT_TRUE(page->LoaderRunning());
    EXPECT_TRUE(ProgressShown());
    EXPECT_FALSE(page->Item<QPushButton>(1090)->isEnabled());
    page->WaitForLoader();
    EXPECT_TRUE(boxes_.Shown().empty()) << platform::ToUtf8(boxes_.Shown()[0].text);
    ASSERT_EQ(int(kIncidents), page->ListView()->model()->rowCount());
    EXPECT_FALSE(ProgressShown());
    EXPECT_TRUE(page->Item<QPushButton>(1090)->isEnabled());
    // Control characters and the subject of 65536 characters have to reach the cells unchanged and
    // uncut.
    EXPECT_EQ(control, page->List().CellText(0, 0));
    EXPECT_EQ(huge, page->List().CellText(1, 2));
    EXPECT_EQ(L"sender99999@example.com", page->List().CellText(kIncidents - 1, 0));

    // Newest first by date, then the other way round.
    CPP_Incidents::Sorting() = {};
    // The sorting is reached through the class and not through a page, so it was reset to a known
    // start. From there the first click on the date column puts the newest row on top, the second
    // one the oldest.
    page->OnColumnClick(4);
    EXPECT_EQ(L"sender99999@example.com", page->List().CellText(0, 0));
    page->OnColumnClick(4);
    EXPECT_EQ(control, page->List().CellText(0, 0));

    // The filter bar: subjects ending in 777, and of those the infected ones.
    page->Item<QCheckBox>(2050)->click();
    ConsoleControl::CFindFilterWnd* bar = page->FilterBar();
    bar->ColumnCombo(0)->setCurrentIndex(2);
    // Column 2 is the subject. The signal is sent by hand because setCurrentIndex does not count
    // as a user's choice in Qt.
    emit bar->ColumnCombo(0)->activated(2);
    // The bar's value field can be a multi-line or a single-line editor; the text goes into
    // whichever is there.
    auto setValue = [&](int row, const QString& text) {
        if (auto* plain = qobject_cast<QPlainTextEdit*>(bar->ValueEdit(row)))
            plain->setPlainText(text);
        else if (auto* line = qobject_cast<QLineEdit*>(bar->ValueEdit(row)))
            line->setText(text);
    };
    // The mask asks for subjects that end in 777, one in each thousand of the 100 000 rows. The
    // long subject of row 1 does not match.
    setValue(0, "*777");
    page->OnApply();
    // 777, 1777, ..., 99777
    EXPECT_EQ(100, page->ListView()->model()->rowCount());
    // The count alone does not show that the right rows stayed, so the ending of each one is
    // checked.
    for (size_t row = 0; row < page->List().VisibleCount(); ++row)
        ASSERT_EQ(page->List().CellText(row, 2).substr(page->List().CellText(row, 2).size() - 3), L"777");

    // Exported: the caption line and the shown rows.
    const std::string path = platform::MachinePath("incidents.txt");
    files_.Answer({platform::FromUtf8(path)});
    page->OnExport();
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    ASSERT_EQ(qsizetype(100 + 2), lines.size()); // the last line break leaves an empty piece
    EXPECT_TRUE(lines[1].startsWith("sender"));
    // A tab follows the last cell too. The split took the \n of the line break and left its \r.
    EXPECT_TRUE(lines[1].endsWith("EICAR-Test-File\t\r"));
    EXPECT_TRUE(boxes_.Shown().empty());
}

// The quarantine page over 10 000 items, its first rows at once and the rest from a
// worker. Every action reloads the whole list, so the actions are spread over tests.
CPP_Quarantine* ConsoleWithData::LoadedQuarantine() {
    // ASSERT macros return without a value and do not compile in a function that returns a
    // pointer, so this one uses EXPECT. Callers have to check the pointer themselves, and the
    // count where they depend on it.
    statsfill::AddQuarantined(database_, kQuarantined, Quarantined);
    EXPECT_EQ(std::to_string(kQuarantined), Query("SELECT COUNT(*) FROM Quarantine"));
    Show(NodeKind::Quarantine);
    auto* page = dynamic_cast<CPP_Quarantine*>(control_->CurrentSheet()->GetActivePage());
    if (!page)
        return nullptr;
    EXPECT_EQ(100, page->List()->GetItemCount());
    EXPECT_TRUE(page->Busy());
    EXPECT_TRUE(ProgressShown());
    page->WaitForWorker();
    EXPECT_TRUE(boxes_.Shown().empty()) << platform::ToUtf8(boxes_.Shown()[0].text);
    EXPECT_EQ(int(kQuarantined), page->List()->GetItemCount());
    EXPECT_FALSE(ProgressShown());
    return page;
}

void ConsoleWithData::CheckOnly(CPP_Quarantine* page, std::initializer_list<size_t> rows) {
    // The rows are positions in the shown list, so they depend on the present sorting and filter.
    // The marks are set in the store itself, without clicks in the list.
    page->Store().SetAllChecked(false);
    for (size_t row : rows)
        page->Store().Visible(row)->checked = true;
}

TEST_F(ConsoleWithData, QuarantineItemsSortFilterAndSaveToAFolder) {
    CPP_Quarantine* page = LoadedQuarantine();
    ASSERT_NE(nullptr, page);
    ASSERT_EQ(int(kQuarantined), page->List()->GetItemCount());
    EXPECT_EQ(L"object0.com", page->Store().Visible(0)->fileName());
    std::set<std::wstring> shown;
    // A set drops repeats, so 10 000 different ids in as many rows show that the first rows and
    // those of the worker neither overlap nor leave a gap.
    for (size_t row = 0; row < kQuarantined; ++row)
        shown.insert(page->Store().Visible(row)->itemId);
    EXPECT_EQ(kQuarantined, shown.size());

    // Newest first.
    CPP_Quarantine::Sorting() = {};
    // Column 1 is the date. The sorting was reset just before, so this first click puts the newest
    // item on top whatever an earlier test had chosen.
    page->OnHeaderItemClick(1);
    EXPECT_EQ(L"object9999.com", page->Store().Visible(0)->fileName());

    // A sender mask leaves the items 42, 142, ..., 9942.
    page->Item<QCheckBox>(2050)->click();
    ConsoleControl::CFindFilterWnd* bar = page->FilterBar();
    bar->ColumnCombo(0)->setCurrentIndex(2);
    emit bar->ColumnCombo(0)->activated(2);
    // The mask wants 42 right before the @, so sender4200 does not match, and one sender in each
    // hundred stays. The cast relies on this column having a multi-line value field.
    qobject_cast<QPlainTextEdit*>(bar->ValueEdit(0))->setPlainText("*42@*");
    page->OnApply();
    ASSERT_EQ(100, page->List()->GetItemCount());

    // Saved to a folder: the checked items' bytes, nothing else.
    CheckOnly(page, {0, 1});
    const QString folder = QString::fromStdString(platform::MachinePath("saved"));
    files_.Answer({folder.toStdWString()});
    page->OnExtract();
    QStringList saved = QDir(folder).entryList(QDir::Files);
    ASSERT_EQ(2, saved.size());
    for (const QString& name : saved) {
        QFile file(folder + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // The saved name starts with the item's own name: from object9942.com this line leaves
        // "object9942.com", mid(6) makes it "9942.com" and chopped(4) "9942", so the file must
        // hold "body of object 9942".
        QString object = name.left(name.indexOf("-from_Kyrix_Quarantine-"));
        EXPECT_EQ(file.readAll(), ("body of object " + object.mid(6).chopped(4)).toUtf8())
            << name.toStdString();
    }
    EXPECT_TRUE(boxes_.Shown().empty()) << platform::ToUtf8(boxes_.Shown()[0].text);

    // An item whose body file is gone cannot be saved, and says so.
    const std::string victim = platform::ToUtf8(page->Store().Visible(2)->itemId);
    // The database keeps the path of the body file in FileBody. The row stays and just the file is
    // removed, so the list still offers the item.
    const std::string body = Query("SELECT FileBody FROM Quarantine WHERE ID = " + victim);
    ASSERT_FALSE(body.empty());
    ASSERT_EQ(0, ::unlink(platform::ToLinuxPath(platform::FromUtf8(body)).c_str()));
    CheckOnly(page, {2});
    const QString other = QString::fromStdString(platform::MachinePath("other"));
    files_.Answer({other.toStdWString()});
    page->OnExtract();
    page->WaitForWorker();
    ASSERT_EQ(1u, boxes_.Shown().size());
    EXPECT_EQ(ReadIniText(L"PP_Quarantine", L"UnableInvoke"), boxes_.Shown()[0].text);
    // A failed save must not leave an empty file in the chosen folder.
    EXPECT_TRUE(QDir(other).entryList(QDir::Files).isEmpty());
}

TEST_F(ConsoleWithData, QuarantineDeleteAndClearNowReachTheDatabase) {
    CPP_Quarantine* page = LoadedQuarantine();
    ASSERT_NE(nullptr, page);
    ASSERT_EQ(int(kQuarantined), page->List()->GetItemCount());

    // Deleted: exactly the two checked rows go.
    CheckOnly(page, {10, 20});
    // Taken before the deletion, because positions shift once rows are gone.
    const std::wstring first = page->Store().Visible(10)->itemId, second = page->Store().Visible(20)->itemId;
    page->OnDelete();
    // The first wait covers the deletion, the second the reload of the list that follows it.
    page->WaitForWorker();
    page->WaitForWorker();
    EXPECT_TRUE(boxes_.Shown().empty()) << platform::ToUtf8(boxes_.Shown()[0].text);
    EXPECT_EQ(std::to_string(kQuarantined - 2), Query("SELECT COUNT(*) FROM Quarantine"));
    for (const std::wstring& id : {first, second})
        EXPECT_EQ("0", Query("SELECT COUNT(*) FROM Quarantine WHERE ID = " + platform::ToUtf8(id)));
    EXPECT_EQ(int(kQuarantined - 2), page->List()->GetItemCount());

    // Clear now: ten items a month old go, the rest stays.
    Query("UPDATE Quarantine SET Date = Date - 30 WHERE ID IN (SELECT ID FROM Quarantine ORDER BY ID LIMIT "
          "10)");
    page->Item<QLineEdit>(253)->setText("10");
    page->OnClearNow();
    page->WaitForWorker();
    EXPECT_TRUE(boxes_.Shown().empty()) << platform::ToUtf8(boxes_.Shown()[0].text);
    // 10 000 items less the two deleted above and the ten cleared now.
    EXPECT_EQ(std::to_string(kQuarantined - 12), Query("SELECT COUNT(*) FROM Quarantine"));
    EXPECT_EQ(int(kQuarantined - 12), page->List()->GetItemCount());
}

TEST_F(ConsoleWithData, QuarantineRescanReplacesTheCheckedItem) {
    CPP_Quarantine* page = LoadedQuarantine();
    ASSERT_NE(nullptr, page);
    // Scanned again: the checked item is replaced by its new result, the others stay.
    CheckOnly(page, {0});
    // The id is noted before the scan, since the item's replacement gets a new one and the old one
    // has to vanish from the table.
    const std::wstring rescanned = page->Store().Visible(0)->itemId;
    page->OnScan();
    page->WaitForWorker();
    page->WaitForWorker();
    EXPECT_TRUE(boxes_.Shown().empty()) << platform::ToUtf8(boxes_.Shown()[0].text);
    EXPECT_EQ("0", Query("SELECT COUNT(*) FROM Quarantine WHERE ID = " + platform::ToUtf8(rescanned)));
    // One row went and one came, so the total stays the same.
    EXPECT_EQ(std::to_string(kQuarantined), Query("SELECT COUNT(*) FROM Quarantine"));

    EXPECT_EQ(int(kQuarantined), page->List()->GetItemCount());
}

TEST_F(ConsoleAgainstMailHost, AReportScheduleEditedInThePageIsTheServersTaskAndForceRunsIt) {
    const std::wstring report = std::wstring(L"SOFTWARE\\Norvane\\Strata Suite\\Reports\\Incidents");
    SetString(report, L"Recipients", L"admin@example.com");
    Show(NodeKind::Reports);
    auto* page = Active<CPP_Reports>();
    ASSERT_NE(nullptr, page);
    EXPECT_TRUE(boxes_.Shown().empty()) << platform::ToUtf8(boxes_.Shown()[0].text);
    // Report(0) and the first list item are used below, so the test stops here without at least
    // one report.
    ASSERT_GE(page->ReportCount(), 1u);
    EXPECT_EQ(L"Incidents", page->Report(0).reportName);
    EXPECT_EQ(L"admin@example.com", page->Report(0).recipients);
    EXPECT_TRUE(page->Report(0).scheduleText.empty());

    modals_.script = [](QDialog& dialog) {
        auto& editor = dynamic_cast<CScheduleEditor&>(dialog);
        editor.OnNew();
        editor.TypeBox()->setCurrentIndex(2); // weekly
        editor.Interval()->setValue(2);
        // Day(n) stands for bit n of the weekly day mask: 1 and 5 give 0x02 + 0x20 = 0x22, the
        // value checked in the trigger. In the task scheduler's numbering, where Sunday is bit 0,
        // these are Monday and Friday.
        editor.Day(1)->setChecked(true);
        editor.Day(5)->setChecked(true);
        editor.StartTime()->setTime(QTime(6, 15));
        editor.BeginDate()->setDate(QDate(2027, 3, 1));
        return int(IDOK);
    };
    page->OnSchedule();
    // The tick switches the schedule on; the check for the disabled flag further down depends on
    // it.
    page->List()->topLevelItem(0)->setCheckState(0, Qt::Checked);
    // The report program: records each start with its arguments.
    const std::string folder = platform::EnsureMachineFolder("reportprogram");
    runs_ = folder + "/runs.txt";
    // The script adds one line for each start: the number of arguments, a bar and the first
    // argument. The stream closes with the statement, which matters because Linux refuses to run a
    // file that is still open for writing.
    std::ofstream(folder + "/DigestTool")
        << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << runs_ << "'\n";
    ::chmod((folder + "/DigestTool").c_str(), 0755);
    // Set before OnSave, because the task stored there names the report program, which is expected
    // to be the one in this folder.
    SetString(L"SOFTWARE\\Norvane\\Strata Suite", L"InstallPath", platform::FromUtf8(folder) + L"\\");
    page->OnSave();
    EXPECT_TRUE(boxes_.Shown().empty()) << platform::ToUtf8(boxes_.Shown()[0].text);

    // The task of the scheduler stand-in holds the trigger and the text the page showed.
    std::unique_ptr<platform::tasks::Task> task;
    ASSERT_EQ(S_OK, platform::tasks::TaskScheduler().Activate(L"Incidents", &task));
    ASSERT_EQ(1, task->GetTriggerCount());
    TASK_TRIGGER trigger{};
    task->GetTrigger(0, &trigger);
    EXPECT_EQ(TASK_TIME_TRIGGER_WEEKLY, trigger.TriggerType);
    // For a weekly trigger the first value is the interval in weeks, the second the day mask.
    EXPECT_EQ(2, trigger.Type[0]);
    EXPECT_EQ(0x22, trigger.Type[1]);
    std::wstring text;
    task->GetTriggerString(0, &text);
    EXPECT_EQ(text, page->Report(0).scheduleText);
    DWORD flags = 0;
    task->GetFlags(&flags);
    EXPECT_EQ(0u, flags & TASK_FLAG_DISABLED);
    EXPECT_NE(std::wstring::npos, task->GetApplicationName().find(L"DigestTool"));

    // Loaded again, the page shows what the server has.
    Hide();
    Show(NodeKind::Reports);
    page = Active<CPP_Reports>();
    ASSERT_NE(nullptr, page);
    EXPECT_EQ(text, page->Report(0).scheduleText);
    EXPECT_EQ(Qt::Checked, page->List()->topLevelItem(0)->checkState(0));
    // Neither saving nor loading may start the program. With 0 expected the helper still watches
    // for about 200 ms before it answers.
    EXPECT_EQ(0u, RunsWhenThere(0));
    page->OnForce();
    EXPECT_TRUE(boxes_.Shown().empty()) << platform::ToUtf8(boxes_.Shown()[0].text);

    // Run now: the task starts the report program with the report's settings file.
    EXPECT_EQ(1u, RunsWhenThere(1));
    std::ifstream in(runs_);
    std::string line;
    std::getline(in, line);
    // Exactly one argument: the settings path must arrive in one piece, even with blanks in it,
    // and equal the report's XMLPath value.
    EXPECT_EQ("1|" + platform::ToUtf8(RegistryText(report.c_str(), L"XMLPath")), line);
}

} // namespace
