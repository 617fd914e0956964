// The console program's window under a real X server (a private Xvfb display) against
// a running main service through the administration client over TCP: the logon (a
// wrong password is told, the right one is taken), the local server's subtree, every
// node kind's sheet, profiles and groups added, renamed in place and deleted with the
// change in the registry (groups also through their pages, the tree following), the
// configuration saved to a file and loaded back, and a
// server that stops answering removed by the watch thread.
#include "admin/AdminLink/AdminLink.h"
#include "exchange/ConsolePanel/ConsolePanelCtrl.h"
#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/PP_Group.h"
#include "exchange/ConsolePanel/PP_Groups.h"
#include "exchange/ConsolePanel/PSheetMMC.h"
#include "exchange/ConsolePanel/UiServices.h"
#include "exchange/ConsolePanel/tests/ScriptedUi.h"
#include "exchange/ConsoleTree/ConsoleTreeModule.h"
#include "exchange/ConsoleTree/RootNode.h"
#include "exchange/ConsoleTree/ServerConnectionImpl.h"
#include "exchange/ConsoleTree/UserStore.h"
#include "exchange/ConsoleTree/console/ConsoleWindow.h"

#include "mailhost/tests/HostTestSupport.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/com/Com.h"
#include "platform/registry/Registry.h"
#include "standins/engine/tests/EngineProcess.h"
#include "tests/QtApplication.h"
#include "testsupport/LocalAccount.h"
#include "testsupport/ServiceManagerFixture.h"
#include "testsupport/TestMachine.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

using hosttest::SetString;

namespace {

using testsupport::FreePort;

const wchar_t kApp[] = L"SOFTWARE\\Norvane\\Kyrix for Exchange";

const auto* kApplication =
    ::testing::AddGlobalTestEnvironment(new roadtest::QtApplication("ConsoleWindow_tests", false));

bool KeyExists(const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// Modal dialogs answered by the test: each queued step handles one dialog.
class ScriptedDialogs : public ConsolePanel::IModalRunner, public ConsolePanel::IFileDialogService {
public:
    ScriptedDialogs() {
        ConsolePanel::SetModalRunner(this);
        ConsolePanel::SetFileDialogService(this);
    }
    ~ScriptedDialogs() override {
        ConsolePanel::SetModalRunner(nullptr);
        ConsolePanel::SetFileDialogService(nullptr);
    }
    int RunModal(QDialog& dialog) override {
        ++shown;
        if (steps.empty())
            return IDCANCEL;
        auto step = steps.front();
        steps.pop_front();
        return step(dialog);
    }
    bool Run(QWidget*, const ConsolePanel::FileDialogRequest&, std::vector<std::wstring>& paths) override {
        if (files.empty())
            return false;
        paths = {files.front()};
        files.pop_front();
        return true;
    }
    std::deque<std::function<int(QDialog&)>> steps;
    std::deque<std::wstring> files;
    int shown = 0;
};

class ConsoleWindowAgainstMailHost : public testsupport::ServiceManagerFixture {
protected:
    void SetUp() override {
        testsupport::ServiceManagerFixture::SetUp();
        ASSERT_TRUE(account_.Make()) << "needs root for a test account";
        std::string out;
        ASSERT_TRUE(hosttest::InstallWithDoubles(&out)) << out;
        hosttest::AddStartup(L"AdminGate", L"{D0EEF3E4-DA0E-4fc4-B46D-E3B64C33FE3D}", kApp);
        ASSERT_TRUE(engine_.Start(&out)) << out;
        int port = FreePort();
        SetString(std::wstring(kApp) + L"\\AdminGate\\RPC", L"Endpoint", std::to_wstring(port));
        SetString(std::wstring(kApp) + L"\\AdminGate\\RPC", L"AdministratorsGroup",
                  platform::FromUtf8(account_.user));
        hosttest::SetDword(std::wstring(kApp) + L"\\AdminGate\\RPC", L"LogonDelay", 1);
        SetString(std::wstring(kApp) + L"\\Settings", L"UIHost", L"localhost");
        ::setenv("STRATA_ADMIN_ENDPOINT", std::to_string(port).c_str(), 1);
        // No credentials file: the logon dialog is the only source.
        ::setenv("STRATA_ADMIN_CREDENTIALS", platform::MachinePath("no-such-credentials").c_str(), 1);
        home_ = platform::MachinePath("home");
        std::filesystem::create_directories(home_);
        ::setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
        ASSERT_TRUE(hosttest::StartMailHostService(&out)) << out;
        started_ = true;
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ConsoleTree::SetModuleFolder(platform::FromUtf8(testsupport::BinDir()));
        ConsoleTree::SetConsoleUi(&ui_);
        CServerConnectionImpl::Instance().SetLinkFactory(nullptr);
    }
    void TearDown() override {
        window_.reset();
        CServerConnectionImpl::Instance().DisconnectAll();
        CServerConnectionImpl::Instance().SetCredentials(L"", L"");
        if (started_)
            hosttest::StopMailHostService();
        engine_.Stop();
        testsupport::ServiceManagerFixture::TearDown();
    }
    // The logon dialog filled in and accepted.
    std::function<int(QDialog&)> LogOn(const std::string& password) {
        return [this, password](QDialog& dialog) {
            auto* logon = dynamic_cast<CLogonDialog*>(&dialog);
            if (!logon)
                return IDCANCEL;
            logonMessages_.push_back(platform::ToUtf8(logon->Message()));
            logon->User()->setText(QString::fromStdString(account_.user));
            logon->Password()->setText(QString::fromStdString(password));
            return IDOK;
        };
    }
    void Open() {
        window_ = std::make_unique<CConsoleWindow>(&ui_);
        window_->resize(1100, 700);
        window_->show();
        window_->Start();
        QApplication::processEvents();
    }
    // The child item of an item by its text; 0 when none (the item is expanded first).
    HSCOPEITEM Child(HSCOPEITEM parent, const QString& text) {
        window_->Expand(parent);
        QTreeWidgetItem* widget = window_->ItemWidget(parent);
        for (int i = 0; widget && i < widget->childCount(); ++i)
            if (widget->child(i)->text(0) == text)
                return window_->ItemId(widget->child(i));
        return 0;
    }
    HSCOPEITEM Path(std::initializer_list<const char*> texts) {
        HSCOPEITEM item = window_->RootItem();
        for (const char* t : texts)
            if (!(item = Child(item, QString::fromUtf8(t))))
                return 0;
        return item;
    }
    QString Text(HSCOPEITEM item) {
        return window_->ItemWidget(item) ? window_->ItemWidget(item)->text(0) : "";
    }
    // A picture of the window for a person to look at: into $STRATA_SHOT_DIR when set,
    // else the machine folder (which goes with the test).
    void Shot(const std::string& name) {
        QApplication::processEvents();
        const char* folder = std::getenv("STRATA_SHOT_DIR");
        std::string path = folder && *folder ? std::string(folder) + "/" + name : platform::MachinePath(name);
        window_->grab().save(QString::fromStdString(path), "PNG");
    }

    testsupport::LocalAccount account_{"ctw"};
    enginetest::EngineProcess engine_;
    bool started_ = false;
    std::string home_;
    CQtConsoleUi ui_;
    ScriptedMessageBoxes boxes_;
    ScriptedDialogs dialogs_;
    std::vector<std::string> logonMessages_;
    std::unique_ptr<CConsoleWindow> window_;
};

TEST_F(ConsoleWindowAgainstMailHost, LogOnBrowseEditAndWatchTheServer) {
    // A wrong password is told in the dialog, which comes again; the right one is taken.
    dialogs_.steps = {LogOn("wrong-password"), LogOn(account_.password)};
    ASSERT_TRUE(RunLogon(platform::FromUtf8(account_.user)));
    ASSERT_EQ(2u, logonMessages_.size());
    EXPECT_EQ("", logonMessages_[0]);
    EXPECT_NE(std::string::npos, logonMessages_[1].find("password is wrong")) << logonMessages_[1];

    CRootNode::SetWatchTimes(std::chrono::milliseconds(500), std::chrono::milliseconds(500));
    Open();
    EXPECT_TRUE(boxes_.Shown().empty());
    HSCOPEITEM server = Child(window_->RootItem(), "localhost");
    ASSERT_NE(0, server) << "the local server appears without a dialog";
    EXPECT_EQ(0, dialogs_.shown - 2);

    // Every node kind of the server's subtree shows its sheet.
    std::vector<HSCOPEITEM> all{window_->RootItem()};
    for (size_t i = 0; i < all.size(); ++i) {
        window_->Expand(all[i]);
        QTreeWidgetItem* w = window_->ItemWidget(all[i]);
        for (int c = 0; c < w->childCount(); ++c)
            all.push_back(window_->ItemId(w->child(c)));
    }
    std::set<ULONG> kinds;
    for (HSCOPEITEM item : all) {
        window_->SelectScopeItem(item);
        QApplication::processEvents();
        CSnapInNode* node = window_->NodeOf(item);
        ASSERT_NE(nullptr, node);
        kinds.insert(node->Kind());
        EXPECT_EQ(node->Kind(), window_->Panel()->LastNodeKind()) << Text(item).toStdString();
        EXPECT_NE(nullptr, window_->Panel()->CurrentSheet()) << Text(item).toStdString();
    }
    EXPECT_EQ(23u, kinds.size()) << "every kind but a group's";
    EXPECT_TRUE(boxes_.Shown().empty())
        << (boxes_.Shown().empty() ? "" : platform::ToUtf8(boxes_.Shown()[0].text));
    window_->SelectScopeItem(Path({"localhost", "Profiles", "Default"}));
    Shot("console-profile.png");
    window_->SelectScopeItem(window_->RootItem());
    Shot("console-root.png");

    // A profile: added, renamed in place (a refused name keeps the old one), deleted.
    const std::wstring profiles = std::wstring(kApp) + L"\\Profiles\\";
    HSCOPEITEM list = Path({"localhost", "Profiles"});
    window_->RunCommand(list, 32769);
    HSCOPEITEM added = Child(list, "Profile1");
    ASSERT_NE(0, added);
    EXPECT_TRUE(KeyExists(profiles + L"Profile1"));
    // In place, as the tree's editor commits it, while the profile is selected (the new
    // one is); the list itself cannot be renamed.
    EXPECT_EQ(added, window_->Selected());
    window_->SelectScopeItem(list);
    EXPECT_FALSE(window_->ItemWidget(list)->flags() & Qt::ItemIsEditable);
    window_->SelectScopeItem(added);
    ASSERT_TRUE(window_->ItemWidget(added)->flags() & Qt::ItemIsEditable);
    window_->ItemWidget(added)->setText(0, "Night shift");
    window_->SelectScopeItem(list);
    EXPECT_FALSE(window_->ItemWidget(added)->flags() & Qt::ItemIsEditable) << "no longer once it is left";
    window_->SelectScopeItem(added);
    EXPECT_EQ("Night shift", Text(added).toStdString());
    EXPECT_TRUE(hosttest::WaitFor([&] { return KeyExists(profiles + L"Night shift"); }));
    EXPECT_FALSE(KeyExists(profiles + L"Profile1"));
    boxes_.Clear();
    window_->RenameItem(added, L"A:B");
    EXPECT_EQ("Night shift", Text(added).toStdString());
    EXPECT_EQ(1u, boxes_.Shown().size());
    boxes_.Answer(IDYES);
    window_->RunCommand(added, 32770);
    EXPECT_EQ(0, Child(list, "Night shift"));
    EXPECT_FALSE(KeyExists(profiles + L"Night shift"));

    // A group, the same way.
    const std::wstring groups = std::wstring(kApp) + L"\\Groups\\";
    HSCOPEITEM glist = Path({"localhost", "Groups"});
    window_->RunCommand(glist, 32771);
    HSCOPEITEM group = Child(glist, "Group1");
    ASSERT_NE(0, group);
    EXPECT_TRUE(KeyExists(groups + L"Group1"));
    window_->SelectScopeItem(group);
    window_->RenameItem(group, L"Sales");
    EXPECT_EQ("Sales", Text(group).toStdString());
    EXPECT_TRUE(KeyExists(groups + L"Sales"));
    EXPECT_FALSE(KeyExists(groups + L"Group1"));
    boxes_.Clear();
    window_->RenameItem(group, L"A?B");
    EXPECT_EQ("Sales", Text(group).toStdString());
    EXPECT_EQ(1u, boxes_.Shown().size());
    boxes_.Answer(IDYES);
    window_->RunCommand(group, 32772);
    // The selection left the group before its node went: the control shows the list.
    EXPECT_EQ(glist, window_->Selected());
    EXPECT_EQ(ULONG(NodeKind::Groups), window_->Panel()->LastNodeKind());
    EXPECT_EQ(0, Child(glist, "Sales"));
    EXPECT_FALSE(KeyExists(groups + L"Sales"));

    // Through the group pages in the window: the tree follows each change the server made.
    window_->SelectScopeItem(glist);
    auto* groupList = dynamic_cast<CPP_Groups*>(window_->Panel()->CurrentSheet()->GetActivePage());
    ASSERT_NE(nullptr, groupList);
    groupList->Item<QPushButton>(261)->click();
    CIniText::Instance().SetSection(L"PP_Groups");
    const QString created = QString::fromStdWString(CIniText::Instance().GetText(L"GroupTemplate") + L"1");
    HSCOPEITEM fromPage = Child(glist, created);
    ASSERT_NE(0, fromPage);
    EXPECT_EQ(fromPage, window_->Selected());
    EXPECT_TRUE(KeyExists(groups + created.toStdWString()));
    auto* groupPage = dynamic_cast<CPP_Group*>(window_->Panel()->CurrentSheet()->GetActivePage());
    ASSERT_NE(nullptr, groupPage);
    EXPECT_EQ(created, groupPage->Item<QLineEdit>(221)->text());
    groupPage->Item<QLineEdit>(221)->setText("Partners");
    groupPage->OnBnClickedSave();
    EXPECT_EQ("Partners", Text(fromPage).toStdString());
    EXPECT_TRUE(KeyExists(groups + L"Partners"));
    EXPECT_FALSE(KeyExists(groups + created.toStdWString()));
    window_->SelectScopeItem(glist);
    groupList = dynamic_cast<CPP_Groups*>(window_->Panel()->CurrentSheet()->GetActivePage());
    QTreeWidget* rows = groupList->Item<QTreeWidget>(229);
    ASSERT_EQ(1, rows->topLevelItemCount());
    rows->setCurrentItem(rows->topLevelItem(0));
    rows->topLevelItem(0)->setSelected(true);
    boxes_.Answer(IDYES);
    groupList->Item<QPushButton>(1004)->click();
    EXPECT_EQ(0, Child(glist, "Partners"));
    EXPECT_FALSE(KeyExists(groups + L"Partners"));
    EXPECT_EQ(0, rows->topLevelItemCount());

    // The configuration to a file and back: the server's node is made anew.
    std::string file = platform::MachinePath("saved.cfg");
    dialogs_.files = {platform::FromUtf8(file)};
    boxes_.Clear();
    window_->RunCommand(server, 32791);
    EXPECT_TRUE(boxes_.Shown().empty())
        << (boxes_.Shown().empty() ? "" : platform::ToUtf8(boxes_.Shown()[0].text));
    std::ifstream in(file);
    std::string saved((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(std::string::npos, saved.find("<Config>")) << saved.substr(0, 200);
    dialogs_.files = {platform::FromUtf8(file)};
    boxes_.Clear();
    window_->RunCommand(server, 32790);
    EXPECT_TRUE(boxes_.Shown().empty())
        << (boxes_.Shown().empty() ? "" : platform::ToUtf8(boxes_.Shown()[0].text));
    HSCOPEITEM fresh = Child(window_->RootItem(), "localhost");
    EXPECT_NE(server, fresh);
    EXPECT_EQ(fresh, window_->Selected());
    EXPECT_NE(0, Path({"localhost", "Profiles", "Default"}));

    // The program itself, as make demo runs it: no dialog (the credentials file stands in
    // for the logon), the node selected, the window written as a picture.
    {
        std::string credentials = platform::MachinePath("console-credentials");
        std::ofstream(credentials) << account_.user << "\n" << account_.password << "\n";
        ::chmod(credentials.c_str(), 0600);
        std::string png = platform::MachinePath("console-window.png"), output;
        int status = testsupport::RunCommand("STRATA_ADMIN_CREDENTIALS=" + credentials +
                                                 " XDG_CONFIG_HOME=" + platform::MachinePath("program-home") +
                                                 " QT_QPA_PLATFORM=offscreen " +
                                                 testsupport::BinPath("kyrix-console") + " --screenshot " +
                                                 png + " --select localhost/Profiles/Default 2>&1",
                                             &output);
        EXPECT_EQ(0, status) << output;
        EXPECT_TRUE(std::filesystem::exists(png)) << output;
        EXPECT_GT(std::filesystem::exists(png) ? std::filesystem::file_size(png) : 0, 10000u);
    }

    // A server that stops answering goes, with the unavailable message and no question.
    boxes_.Clear();
    hosttest::StopMailHostService();
    started_ = false;
    EXPECT_TRUE(hosttest::WaitFor(
        [&] {
            QApplication::processEvents();
            return Child(window_->RootItem(), "localhost") == 0;
        },
        40000));
    ASSERT_FALSE(boxes_.Shown().empty());
    EXPECT_NE(std::wstring::npos, boxes_.Shown()[0].text.find(L"localhost"));
    EXPECT_EQ(unsigned(MB_OK), boxes_.Shown()[0].style);
    CRootNode::SetWatchTimes(std::chrono::milliseconds(15000), std::chrono::milliseconds(5000));
    window_->Stop();
    CUserStore::Value n;
    ASSERT_TRUE(CUserStore().Query(CRootNode::kServersKey, L"ServerNumber", &n));
    EXPECT_EQ(0u, n.number) << "the server removed as unavailable is not remembered";
}

// The add-server dialog lists the names typed before in sorted order and gives the
// text typed or picked.
TEST(ConsoleUi, TheAddServerDialogOffersTheHistorySorted) {
    struct Picker : ConsolePanel::IModalRunner {
        int RunModal(QDialog& dialog) override {
            auto* window = dynamic_cast<CAddServerWindow*>(&dialog);
            if (!window)
                return IDCANCEL;
            for (int i = 0; i < window->Names()->count(); ++i)
                listed.push_back(window->Names()->itemText(i).toStdString());
            window->Names()->setEditText(" typed ");
            return answer;
        }
        std::vector<std::string> listed;
        int answer = IDOK;
    } picker;
    ConsolePanel::SetModalRunner(&picker);
    CQtConsoleUi ui;
    std::wstring name;
    EXPECT_TRUE(
        ui.AskServerName({L"mail2", L"Alpha", L"beta"}, L"Add server", L"Name", L"OK", L"Cancel", &name));
    EXPECT_EQ((std::vector<std::string>{"Alpha", "beta", "mail2"}), picker.listed);
    EXPECT_EQ(L" typed ", name) << "the root, not the dialog, makes sense of the text";
    picker.answer = IDCANCEL;
    EXPECT_FALSE(ui.AskServerName({}, L"Add server", L"Name", L"OK", L"Cancel", &name));
    ConsolePanel::SetModalRunner(nullptr);
}

// Work that can wait leaves the user-interface thread, which keeps handling its
// events meanwhile; calls handed over from other threads wait until the work is done.
TEST(ConsoleUi, WorkRunsOffTheUserInterfaceThreadAndPostedCallsWaitForIt) {
    testsupport::TestMachine machine;
    CQtConsoleUi ui;
    ConsoleTree::SetConsoleUi(&ui);
    std::vector<std::string> order;
    std::thread::id worker;
    int timerTicks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++timerTicks; });
    timer.start(10);
    std::vector<bool> busy;
    ui.onBusy = [&](bool b) { busy.push_back(b); };
    ui.RunBlocking([&] {
        worker = std::this_thread::get_id();
        ui.Post([&] { order.push_back("posted"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        order.push_back("work done");
    });
    EXPECT_NE(std::this_thread::get_id(), worker);
    EXPECT_GT(timerTicks, 3) << "the event loop ran while the work waited";
    EXPECT_EQ((std::vector<bool>{true, false}), busy);
    for (int i = 0; i < 20 && order.size() < 2; ++i)
        QApplication::processEvents();
    EXPECT_EQ((std::vector<std::string>{"work done", "posted"}), order);
    // From another thread the work runs in place.
    std::thread other([&] { ui.RunBlocking([&] { worker = std::this_thread::get_id(); }); });
    std::thread::id otherId = other.get_id();
    other.join();
    EXPECT_EQ(otherId, worker);
    ui.onBusy = nullptr;
}

} // namespace
