// The console's pages against the whole installed system: notification texts and the
// sender written in the console decide what the main service writes to the event log
// and mails for the next infected item, and a directory group picked through the
// administration server becomes the group's list file and comes back by its name.
#include "admin/AdminLink/AdminLink.h"
#include "exchange/ConsolePanel/ConsolePanelCtrl.h"
#include "exchange/ConsolePanel/DlgPickGroups.h"
#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/PP_CuredMails.h"
#include "exchange/ConsolePanel/PP_EventLog.h"
#include "exchange/ConsolePanel/PP_Group.h"
#include "exchange/ConsolePanel/PP_NotificationProtocol.h"
#include "exchange/ConsolePanel/PSheetMMC.h"
#include "exchange/ConsolePanel/tests/ScriptedUi.h"

#include "Common/Helpers/CVariantArray.h"
#include "Common/Settings/SettingsHelpers.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/com/Com.h"
#include "platform/file/File.h"
#include "tests/RoadSupport.h"
#include "testsupport/InstallMachine.h"
#include "tests/QtApplication.h"
#include "testsupport/LocalAccount.h"
#include "testsupport/ServiceManagerFixture.h"
#include "testsupport/SlapdFixture.h"
#include "testsupport/SmtpSinkFixture.h"
#include "testsupport/TestMachine.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTreeWidget>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

namespace {

using roadtest::ReadFile;
using roadtest::SetDword;
using roadtest::SetString;
using roadtest::WriteFile;

using roadtest::kApp;
using roadtest::kEicar;
using roadtest::kServices;
const std::wstring kSuite = L"SOFTWARE\\Norvane\\Strata Suite";

// The variable is not read anywhere: its initializer registers the Qt application with GoogleTest
// before main runs, since a global environment has to be known before the tests start. GoogleTest
// takes ownership of the object, so nothing here deletes it.
const auto* kApplication =
    ::testing::AddGlobalTestEnvironment(new roadtest::QtApplication("ConsoleRoad_tests", true));

// Calls done about every 100 ms and stops at the first true, so whatever done captured comes from
// the successful call. The default of 30 seconds means at most 300 calls, with the time the calls
// take added to the pauses. With 0 seconds done is not called and the result is false.
bool WaitFor(const std::function<bool()>& done, int seconds = 30) {
    for (int i = 0; i < seconds * 10; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::string Joined(const std::vector<std::string>& messages) {
    std::string all;
    for (const std::string& m : messages)
        all += m + "\n----\n";
    return all;
}

// QLineEdit emits textEdited for a user's typing but not for setText, so the signal is emitted by
// hand; page code that listens for edits would otherwise miss the new value.
void Type(QLineEdit* edit, const QString& text) {
    edit->setText(text);
    emit edit->textEdited(text);
}

std::string Tail(const std::string& path) {
    std::string text = ReadFile(path);
    // Keeps the last 3000 bytes, where the latest entries stand: a log of 5000 bytes is shown from
    // byte 2000 on. The size test also keeps the subtraction from wrapping on shorter logs.
    return path + ":\n" + (text.size() > 3000 ? text.substr(text.size() - 3000) : text);
}

// The lines of every log of the folder that hold the word.
std::string Grep(const std::string& folder, const std::string& word) {
    std::string out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::string text = ReadFile(entry.path().string()), line;
        // A UTF-16 log has a zero byte beside each ASCII character; with the zeros removed, a
        // plain word is found there as well as in a UTF-8 log.
        text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
        std::istringstream in(text);
        while (std::getline(in, line))
            if (line.find(word) != std::string::npos)
                out += entry.path().filename().string() + ": " + line + "\n";
    }
    return out;
}

class ConsoleRoad : public testsupport::ServiceManagerFixture {
protected:
    void SetUp() override {
        ServiceManagerFixture::SetUp();
        // A failed ASSERT leaves SetUp early and skips the test body, but GoogleTest still calls
        // TearDown, which therefore has to cope with a half-built fixture. The account's name
        // serves below as the administrators' group and as the console's login.
        ASSERT_TRUE(account_.Make()) << "needs root for a test account";
        std::string out;
        ASSERT_TRUE(testsupport::InstallMachine(&out)) << out;
        logs_ = platform::EnsureMachineFolder("logs");
        SetString(kSuite + L"\\Logging", L"DebugLogsPath", platform::FromUtf8(logs_ + "/"));
        SetDword(kSuite + L"\\Logging", L"DumpToLog", 3);
        // The administration server is started by the tests that use it.
        SetString(kSuite + L"\\Startup\\Components\\AdminGate", L"CID",
                  L"{D0EEF3E4-DA0E-4fc4-B46D-E3B64C33FE3D}");
        SetString(kSuite + L"\\Startup\\Components\\AdminGate", L"AppName", kApp);
        // One port number goes to both ends: to the server in the Endpoint setting, to the client
        // in STRATA_ADMIN_ENDPOINT. If they differed, Connect would find no server.
        int port = testsupport::FreePort();
        SetString(kApp + L"\\AdminGate\\RPC", L"Endpoint", std::to_wstring(port));
        SetString(kApp + L"\\AdminGate\\RPC", L"AdministratorsGroup", platform::FromUtf8(account_.user));
        ::setenv("STRATA_ADMIN_ENDPOINT", std::to_string(port).c_str(), 1);
        std::string credentials = platform::MachinePath("console-credentials");
        // User on the first line, password on the second. The temporary stream closes at the end
        // of the statement, so the file is complete before its mode is narrowed to the owner and
        // its path is handed to the client.
        std::ofstream(credentials) << account_.user << "\n" << account_.password << "\n";
        ::chmod(credentials.c_str(), 0600);
        ::setenv("STRATA_ADMIN_CREDENTIALS", credentials.c_str(), 1);
        for (const char* step : {"kvengine -install", "Keeper -Service", "MailHost -Service"})
            ASSERT_EQ(Run(step, &out), 0) << step << ": " << out;
        // A service has to reach RUNNING before the next one in kServices is started, so a later
        // service can count on the earlier ones.
        for (const char* name : kServices) {
            ASSERT_EQ(0, Run(std::string("sc start \"") + name + "\"", &out)) << out;
            ASSERT_EQ(0, Run(std::string("sc wait \"") + name + "\" RUNNING 60000", &out)) << name << out;
        }
        started_ = true;
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // The new object is written straight into the smart pointer's member, so link_ owns that
        // reference. CoInitializeEx has to come first, because COM must be initialized on a thread
        // before it creates objects.
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_KRXExchAdminLink, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IKRXExchAdminLink, reinterpret_cast<void**>(&link_.p)));
        HRESULT connected = E_FAIL;
        // A service that reports RUNNING may not accept administrators yet, so the connection is
        // tried until it succeeds. The last HRESULT is kept in connected for the failure message.
        ASSERT_TRUE(WaitFor([&] { return (connected = link_->Connect(CComBSTR(L"localhost"))) == S_OK; }))
            << std::hex << connected << "\n"
            << Tail(logs_ + "/MailHost.log") << Tail(logs_ + "/AdminGate.log");
        SetModuleFile(platform::FromUtf8(testsupport::BinPath("ConsolePanel.so")));
        control_ = std::make_unique<CConsolePanelCtrl>();
        control_->resize(900, 700);
        control_->show();
    }
    void TearDown() override {
        // The control goes first, since Setup3 handed it the link and pointers to console_ and
        // node_; the link is then closed while the services still run, and the services stop last.
        control_.reset();
        if (link_)
            link_->DisConnect();
        link_.Release();
        // Stops in the reverse of the start order. The index is an int because an unsigned one
        // could not drop below 0 and end the loop.
        if (started_)
            for (int i = int(std::size(kServices)) - 1; i >= 0; --i) {
                Run(std::string("sc stop \"") + kServices[i] + "\"");
                Run(std::string("sc wait \"") + kServices[i] + "\" STOPPED 30000");
            }
        ServiceManagerFixture::TearDown();
    }
    int Run(const std::string& command, std::string* out = nullptr) {
        std::string ignored;
        // The shell gets the build's program folder at the front of PATH, so bare names such as sc
        // find the project's own tools. Error output is merged into out.
        return testsupport::RunCommand("PATH=" + testsupport::BinDir() + ":$PATH " + command + " 2>&1",
                                       out ? out : &ignored);
    }
    void Show(ULONG kind, int tab = 0, const wchar_t* group = L"") {
        // Leaving a page with unsaved changes opens a question box inside this call, so a test
        // sets its answer beforehand. Tab 0 keeps the page the sheet opens with.
        control_->Setup3(kind, link_, L"localhost", L"Default", group, &console_, &node_);
        if (tab)
            control_->CurrentSheet()->SetActivePage(tab);
    }
    // Switches to no node and no link, so that the next Show loads its page from the server again;
    // the polling loops rely on this.
    void Hide() { control_->Setup3(NodeKind::None, nullptr, L"", L"", L"", &console_, &node_); }
    // Null when there is no sheet or its active page is of another type. The page belongs to the
    // current sheet, so tests ask for it again after Show.
    template <class P> P* Active() const {
        CPSheetMain* sheet = control_->CurrentSheet();
        return sheet ? dynamic_cast<P*>(sheet->GetActivePage()) : nullptr;
    }
    std::string Boxes() const {
        std::string text;
        for (const ShownBox& box : boxes_.Shown())
            text += platform::ToUtf8(box.text) + "\n";
        return text;
    }
    // One message with an attachment of the bytes through the store host's mailbox pass.
    int StoreMessage(const std::string& name, const std::string& attachment, const std::string& bytes) {
        // Each name gets a mailbox folder of its own, so a pass handles this one message and not
        // those of earlier calls.
        const std::string box = platform::MachinePath("Maildir-" + name);
        std::filesystem::create_directories(box + "/new");
        std::filesystem::create_directories(box + "/tmp");
        // The suffix :2,S is the Maildir mark of a message already seen. The attachment's bytes go
        // in without a transfer encoding, so they must not contain the boundary line --b1.
        WriteFile(
            box + "/cur/1." + name + ":2,S",
            "From: Bob <bob@test.local>\r\nTo: Carol <carol@test.local>\r\nSubject: invoice " + name +
                "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                "--b1\r\nContent-Type: text/plain\r\n\r\nHello.\r\n--b1\r\n"
                "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"" +
                attachment + "\"\r\n\r\n" + bytes + "\r\n--b1--\r\n");
        std::string out;
        return Run(testsupport::BinPath("infostore") + " --maildir '" + box + "'", &out);
    }

    testsupport::LocalAccount account_{"cro"};
    // Set once the whole list of services runs; TearDown stops them on this condition.
    bool started_ = false;
    std::string logs_;
    CComPtr<IKRXExchAdminLink> link_;
    ScriptedMessageBoxes boxes_;
    ScriptedModals modals_;
    RecordingConsole console_;
    RecordingNode node_;
    std::unique_ptr<CConsolePanelCtrl> control_;
};

TEST_F(ConsoleRoad, TheSenderAndTheTextsWrittenInTheConsoleTellOfTheNextInfectedItem) {
    testsupport::SmtpSinkFixture sink;
    ASSERT_TRUE(sink.ok()) << sink.error();

    // The mail server of the notifications, chosen and tried from the sender page.
    Show(NodeKind::Settings);
    auto* sender = Active<CPP_NotificationProtocol>();
    ASSERT_NE(sender, nullptr);
    ASSERT_TRUE(boxes_.Shown().empty()) << Boxes();
    // The numbers given to Item are control ids. Here 255 takes the sender's address, 256 the mail
    // server, 259 its port, and 2053 saves, on this page as on the later ones.
    sender->Item<QRadioButton>(1142)->click();
    Type(sender->Item<QLineEdit>(255), "alerts@test.local");
    Type(sender->Item<QLineEdit>(256), "127.0.0.1");
    Type(sender->Item<QLineEdit>(259), QString::number(sink.port()));
    Type(sender->Item<QLineEdit>(1123), "Relay-secret");
    sender->Item<QPushButton>(2053)->click();
    ASSERT_TRUE(boxes_.Shown().empty()) << Boxes();
    Type(sender->Item<QLineEdit>(260), "admin@test.local");
    Type(sender->Item<QLineEdit>(1134), "Console test message");
    // The sender reads the values once the main service's settings cache has them.
    ASSERT_TRUE(WaitFor([&] {
        // A failed trial shows a box. With the boxes of earlier rounds cleared, an empty list
        // after the click means that this trial was accepted.
        boxes_.Clear();
        sender->Item<QPushButton>(2054)->click();
        return boxes_.Shown().empty();
    })) << Boxes()
        << Tail(logs_ + "/RelayAlert.log") << Tail(logs_ + "/MailHost.log");
    EXPECT_TRUE(WaitFor([&] {
        return Joined(sink.Messages()).find("Console test message") != std::string::npos;
    })) << Joined(sink.Messages())
        << ReadFile(logs_ + "/RelayAlert.log");

    // The event-log text of an object that could not be cured (the test message's
    // fields stay unsaved).
    boxes_.Answer(IDNO);
    Show(NodeKind::EventLog);
    // Drops the save question just answered with No, so that the check after the next save sees
    // the event-log page's boxes alone.
    boxes_.Clear();
    auto* events = Active<CPP_EventLog>();
    ASSERT_NE(events, nullptr);
    events->Item<QCheckBox>(209)->click();
    // The service fills in the placeholders: for the attachment eicar.com the text holds "in
    // eicar.com" with the virus name before it. The fixed words in front are what the wait further
    // down looks for.
    events->Item<QPlainTextEdit>(204)->setPlainText("Console says: %Viruses% in %FileName%");
    events->Item<QPushButton>(2053)->click();
    ASSERT_TRUE(boxes_.Shown().empty()) << Boxes();

    // The administrator's mail of the same event.
    Show(NodeKind::NotCuredMails);
    auto* mail = Active<CPP_CuredMails>();
    ASSERT_NE(mail, nullptr);
    mail->Item<QCheckBox>(376)->click();
    Type(mail->Item<QLineEdit>(251), "admin@test.local");
    Type(mail->Item<QLineEdit>(269), "Console alert");
    mail->Item<QPlainTextEdit>(252)->setPlainText("Not cured: %FileName%");
    mail->Item<QPushButton>(2053)->click();
    ASSERT_TRUE(boxes_.Shown().empty()) << Boxes();

    // The main service mails its notifications through the notifiers an administrator
    // lists; the SMTP one is listed.
    SetString(kSuite + L"\\Notificators\\SMTP", L"RelayAlert", L"{BD43C14F-BB17-4ACE-8DD7-86E180E3BD41}");

    // The next infected items use them, once the main service's settings caught up.
    const size_t before = sink.Messages().size();
    std::string events_shown, mails;
    bool told = false;
    // An item scanned before the new settings arrive does not use them, so each attempt stores
    // another message, eicar0 to eicar5, and gives it 5 seconds. The loop ends early once both the
    // event-log entry and the mail are there.
    for (int attempt = 0; attempt < 6 && !told; ++attempt) {
        ASSERT_EQ(0, StoreMessage("eicar" + std::to_string(attempt), "eicar.com", kEicar));
        told = WaitFor(
            [&] {
                Run(testsupport::BinPath("eventlog") + " show", &events_shown);
                mails = Joined(sink.Messages());
                return events_shown.find("Console says:") != std::string::npos &&
                       mails.find("Console alert") != std::string::npos;
            },
            5);
    }
    // The cut word "otif" finds both "Notif" and "notif" in the logs.
    EXPECT_TRUE(told) << events_shown << mails << Grep(logs_, "otif") << Grep(logs_, "Error");
    EXPECT_NE(events_shown.find("in eicar.com"), std::string::npos) << events_shown;
    EXPECT_NE(events_shown.find("EICAR"), std::string::npos) << events_shown;
    EXPECT_GT(sink.Messages().size(), before);
    EXPECT_NE(mails.find("Not cured: eicar.com"), std::string::npos) << mails;
    EXPECT_NE(mails.find("admin@test.local"), std::string::npos) << mails;
}

std::string DirectoryData(const char* file) {
    return testsupport::SourceDir() + "/directorylink/tests/data/" + file;
}

std::wstring RegistryText(const std::wstring& key, const wchar_t* name) {
    wchar_t buffer[1024] = {};
    DWORD size = sizeof buffer;
    // The flag admits string values alone, so an absent value, one of another type and one too
    // long for the buffer all give "(missing)". An existing empty value stays distinguishable from
    // these.
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &size) !=
        ERROR_SUCCESS)
        return L"(missing)";
    return buffer;
}

// A directory group found through the server's directory and picked becomes the
// group's list file (its GUID text) and shows again by its name.
TEST_F(ConsoleRoad, ADirectoryGroupPickedForAGroupIsStoredByItsGuidAndShownByName) {
    testsupport::SlapdFixture slapd("dc=test,dc=local", DirectoryData("schema.ldif"),
                                    DirectoryData("data.ldif"));
    ASSERT_TRUE(slapd.ok()) << slapd.error();
    const std::wstring directory = L"SOFTWARE\\Strata\\Directory";
    SetString(directory, L"DomainController", L"dc1.test.local");
    SetString(directory, L"ForestRoot", L"dc=test,dc=local");
    SetString(directory + L"\\Servers\\dc1.test.local", L"Uri", platform::FromUtf8(slapd.uri()));
    SetString(kSuite + L"\\ServiceAccount", L"User", L"cn=svc-strata,ou=Users,dc=test,dc=local");
    SettingsHelpers::PutProtectedText(kSuite, L"ServiceAccount\\Password", L"Sv3-secret!");
    SetDword(kSuite + L"\\Settings", L"ADAccessibility", 1);
    ASSERT_EQ(S_OK, link_->CreateNewGroup(CComBSTR(L"Engineers")));

    // The page offers the directory list type once the server's cache has the switch.
    CIniText::Instance().SetSection(L"PP_Group");
    // The label comes from the panel's own texts, so the test does not depend on its wording. The
    // section has to be chosen on the shared instance before GetText.
    const QString directoryList = QString::fromStdWString(CIniText::Instance().GetText(L"ADSecurityList"));
    CPP_Group* page = nullptr;
    // page is assigned anew in each round; after success it is the page whose type box offers the
    // directory list, which the lines below depend on.
    ASSERT_TRUE(WaitFor([&] {
        Hide();
        boxes_.Clear();
        Show(NodeKind::Group, 0, L"Engineers");
        page = Active<CPP_Group>();
        return page && page->Item<QComboBox>(222)->findText(directoryList) >= 0;
    })) << Boxes();
    QComboBox* type = page->Item<QComboBox>(222);
    type->setCurrentIndex(type->findText(directoryList));
    // Qt emits activated for a user's choice, not for setCurrentIndex. The page answers it by
    // enabling the button that opens the picker, as the next check shows.
    emit type->activated(type->currentIndex());
    ASSERT_TRUE(page->Item<QPushButton>(224)->isEnabled());

    QStringList found;
    // Runs in place of the dialog's modal loop, inside the click on 224 below, so the captured
    // locals are still alive. The reference cast throws if some other dialog opens.
    modals_.script = [&](QDialog& dialog) {
        auto& picker = dynamic_cast<CDlgPickGroups&>(dialog);
        picker.Item<QLineEdit>(1202)->setText("engin");
        picker.OnSearch();
        auto* list = picker.Item<QTreeWidget>(1204);
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            found << list->topLevelItem(i)->text(0);
        // With nothing found the selection is left out, and the test fails at the comparison of
        // found below instead of using a null item.
        if (list->topLevelItemCount())
            list->topLevelItem(0)->setSelected(true);
        picker.Item<QPlainTextEdit>(1206)->setPlainText("AllStaff");
        // Clicks the dialog's real button and returns the dialog's own result, so a picker that
        // refuses the input is not reported as accepted.
        QTest::mouseClick(picker.Item<QPushButton>(1), Qt::LeftButton);
        return picker.GetResult();
    };
    page->Item<QPushButton>(224)->click();
    EXPECT_EQ(found, QStringList{"Engineering"});
    ASSERT_TRUE(boxes_.Shown().empty()) << Boxes();
    EXPECT_EQ(page->Item<QPlainTextEdit>(223)->toPlainText(), QString("Engineering\nAllStaff"));
    page->OnBnClickedSave();
    ASSERT_TRUE(boxes_.Shown().empty()) << Boxes();

    // The list file: each group's GUID text, in the order of the names.
    const std::wstring group = kApp + L"\\Groups\\Engineers";
    const std::wstring file = RegistryText(group, L"List");
    CComBSTR engineering, allStaff;
    ASSERT_EQ(S_OK, link_->GetObjectGUID(CComBSTR(L"Engineering"), &engineering.m_str));
    ASSERT_EQ(S_OK, link_->GetObjectGUID(CComBSTR(L"AllStaff"), &allStaff.m_str));
    // Building a std::wstring from a null pointer is undefined, so both strings are checked first.
    ASSERT_TRUE(engineering.m_str && allStaff.m_str);
    // U+FEFF becomes the bytes FF FE in UTF-16LE, followed by a GUID and a line break for each
    // group. AllStaff comes first although the page listed Engineering first, because the names
    // are put in order on the way to the file.
    const std::wstring expected = std::wstring(1, wchar_t(0xFEFF)) + std::wstring(allStaff.m_str) + L"\r\n" +
                                  std::wstring(engineering.m_str) + L"\r\n";
    EXPECT_EQ(ReadFile(platform::ToLinuxPath(file)), platform::ToUtf16LE(expected)) << platform::ToUtf8(file);

    // Read back: the names again.
    EXPECT_TRUE(WaitFor([&] {
        // Hide forces a fresh load, and Clear drops the boxes of rounds in which the server's
        // cache was still behind. The loaded text ends in a line break, unlike the text the picker
        // left.
        Hide();
        boxes_.Clear();
        Show(NodeKind::Group, 0, L"Engineers");
        return Active<CPP_Group>()->Item<QPlainTextEdit>(223)->toPlainText() ==
               QString("AllStaff\nEngineering\n");
    })) << Boxes();
    EXPECT_TRUE(boxes_.Shown().empty()) << Boxes();
}

} // namespace
