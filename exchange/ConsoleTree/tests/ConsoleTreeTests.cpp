// The console tree as plain C++: nodes, connections, the per-user values and the
// dialogs, against a console that records every call, scripted answers and servers
// kept in memory.
#include "exchange/ConsoleTree/AddServerDlg.h"
#include "exchange/ConsoleTree/ConsoleTreeModule.h"
#include "exchange/ConsoleTree/GroupNodes.h"
#include "exchange/ConsoleTree/ProfileNodes.h"
#include "exchange/ConsoleTree/ServerNode.h"
#include "exchange/ConsoleTree/UserStore.h"
#include "exchange/ConsoleTree/tests/TreeDoubles.h"
#include "platform/base/Text.h"
#include "platform/com/Com.h"
#include "platform/registry/Registry.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace treetest;
namespace fs = std::filesystem;

namespace {

// The server list of the tree: ServerNumber holds the count, and the names are in "ServerName 0"
// up to the count less one. Remember fills it as an earlier run would have left it, and ending the
// tree writes it back. Values at or past the count are not part of the list, even when they exist.
const wchar_t kServers[] = L"Software\\Norvane\\Kyrix for Exchange\\UI\\Tree\\Servers";
// The names typed into the add-server dialog, in the same layout of a count and numbered names but
// under a key of their own, so removing a server from the tree leaves its name in the history.
const wchar_t kHistory[] = L"Software\\Norvane\\Kyrix for Exchange\\UI\\Dialogs\\AddServerDlg";

// Writes the name that the tree takes for this computer's server. The ASSERT leaves just this
// helper when it fails; the test that called it runs on.
void SetUiHost(const std::wstring& host) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Norvane\\Kyrix for Exchange\\Settings", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    // The size is in bytes and counts the terminator: "local" is 5 characters, so 6 *
    // sizeof(wchar_t). Without the terminator ReadUIHost would reject the value and return the
    // physical computer name, and the tests would look for a server that the fixture did not add.
    RegSetValueExW(key, L"UIHost", 0, REG_SZ, reinterpret_cast<const BYTE*>(host.c_str()),
                   DWORD((host.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

// Keeps the order and the duplicates of the list, so a comparison with an expected vector checks
// the order of the nodes as well as their texts.
std::vector<std::string> Strings(const std::vector<std::wstring>& w) {
    std::vector<std::string> out;
    for (const auto& s : w)
        out.push_back(Narrow(s));
    return out;
}

// A machine, a home of its own for the per-user values, the texts of the test data,
// the scripted user interface and servers in memory; "local" is this computer's
// server (the UIHost name).
class Tree : public ::testing::Test {
protected:
    // Prepares the surroundings before a test makes a store, a connection or a tree. The home
    // folder comes first, because CUserStore builds its path from XDG_CONFIG_HOME; then the texts,
    // the user interface and this computer's name, which the tree uses as soon as it is made.
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        home_ = machine_.path("home");
        fs::create_directories(home_);
        ::setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
        ConsoleTree::SetModuleFolder(
            platform::FromUtf8(testsupport::SourceDir() + "/exchange/ConsoleTree/tests/data"));
        ConsoleTree::SetConsoleUi(&ui_);
        SetUiHost(L"local");
        local_ = servers_.Add(L"local");
        // The connection table is one object for the whole process. From here on its links are
        // fakes that look their server up in servers_, so a test can change a server and existing
        // links see it. The lambda captures this fixture and must be taken out before the fixture
        // ends.
        CServerConnectionImpl::Instance().SetLinkFactory([this](IKRXExchAdminLink** link) {
            *link = new FakeLink(&servers_);
            return S_OK;
        });
        // Clears the credentials an earlier test may have left in the shared table.
        CServerConnectionImpl::Instance().SetCredentials(L"", L"");
        // With an hour for both times the watch thread makes no check while an ordinary test runs.
        // The tests of that thread set short times of their own before they call Open.
        CRootNode::SetWatchTimes(std::chrono::hours(1), std::chrono::hours(1));
    }
    // The order matters: the manager ends while its console, the fake servers and the scripted
    // user interface still exist. Then the remaining connections are closed, whose links point
    // into servers_, and last the factory goes, because it holds a pointer to this fixture.
    void TearDown() override {
        manager_.reset();
        console_.reset();
        CServerConnectionImpl::Instance().DisconnectAll();
        CServerConnectionImpl::Instance().SetLinkFactory(nullptr);
    }
    // Stores a server list as if an earlier run had saved it, so it has to be called before Open.
    // Remember({L"mail2", L"local"}) gives ServerNumber 2, "ServerName 0" = mail2 and "ServerName
    // 1" = local. A shorter list written over a longer one leaves the old values past the count in
    // place.
    void Remember(const std::vector<std::wstring>& names) {
        CUserStore store;
        ASSERT_TRUE(store.OpenKey(kServers));
        store.SetDword(kServers, L"ServerNumber", DWORD(names.size()));
        for (size_t i = 0; i < names.size(); ++i)
            store.SetString(kServers, L"ServerName " + std::to_wstring(i), names[i]);
    }
    // Reads back what a closed tree has saved. A missing count and a count of 0 both give an empty
    // list, so a test that must tell them apart queries ServerNumber itself. A name that cannot be
    // read still takes its place, so the length of the result equals the stored count.
    std::vector<std::wstring> Remembered() {
        CUserStore store;
        CUserStore::Value n;
        std::vector<std::wstring> out;
        if (!store.Query(kServers, L"ServerNumber", &n))
            return out;
        for (DWORD i = 0; i < n.number; ++i) {
            std::wstring name;
            ReadUserName(store, kServers, L"ServerName " + std::to_wstring(i), &name);
            out.push_back(name);
        }
        return out;
    }
    // Makes the tree and its console; the root's item is expanded when asked.
    void Open(bool expandRoot = true) {
        // A new manager with a new console is a fresh start of the program. The stored user values
        // and the fake servers are kept between Close and Open, which lets one test play several
        // runs in a row.
        manager_ = std::make_unique<CConsoleTreeManager>();
        console_ = std::make_unique<FakeConsole>();
        console_->Attach(manager_.get());
        if (expandRoot)
            console_->Expand(console_->rootItem);
    }
    // Plays the end of the program. Ending the manager is what saves the server list, so
    // Remembered() shows the result of a run after this call.
    void Close() {
        manager_.reset();
        console_.reset();
    }
    CRootNode* Root() { return manager_->Root(); }
    // The child item of a parent whose text is the given one; 0 when none.
    HSCOPEITEM Child(HSCOPEITEM parent, const std::wstring& text) {
        // Goes through the nodes and asks the console for their items, so a child without an item,
        // as under a parent that was not expanded, is passed over. The text must match exactly,
        // including its case, and the first match is taken.
        for (const CSnapInNode* node : console_->NodeOf(parent)->Children()) {
            HSCOPEITEM item = console_->ItemOf(node);
            if (item && console_->Text(item) == text)
                return item;
        }
        return 0;
    }
    // Expands a path of texts from the root; the last item.
    HSCOPEITEM Open(std::initializer_list<const wchar_t*> path) {
        // Each parent is expanded before its children are searched, because the items below it
        // come into being by the expansion. The last item is returned unexpanded: {"local",
        // "Groups"} expands the root and "local" but not "Groups", so a test that needs the
        // groups' items expands that one itself.
        HSCOPEITEM item = console_->rootItem;
        for (const wchar_t* text : path) {
            console_->Expand(item);
            item = Child(item, text);
            if (!item)
                return 0;
        }
        return item;
    }

    // Members are destroyed in reverse order, so the machine that holds the home folder goes last
    // and the servers outlive the manager and its console.
    testsupport::TestMachine machine_;
    std::string home_;
    FakeUi ui_;
    FakeServers servers_;
    // The same object that servers_ hands to the links under the name "local". A change made here,
    // such as reachable = false or a new group list, is what the tree meets at its next call.
    std::shared_ptr<FakeServer> local_;
    std::unique_ptr<CConsoleTreeManager> manager_;
    std::unique_ptr<FakeConsole> console_;
};

// ---- the per-user values

TEST_F(Tree, UserValuesLiveInTheUsersOwnConfigFolderForItsOwnerOnly) {
    CUserStore store;
    EXPECT_EQ(home_ + "/kyrix-console/user-values", store.Path());
    ASSERT_TRUE(store.OpenKey(kServers));
    // The quotes, the backslash and the line break would each break a line of the text file if
    // they were written as they are; the value must come back unchanged.
    ASSERT_TRUE(store.SetString(kServers, L"ServerName 0", L"a \"quoted\" \\ name\nwith a break"));
    ASSERT_TRUE(store.SetDword(kServers, L"ServerNumber", 7));
    struct stat st;
    ASSERT_EQ(0, ::stat((home_ + "/kyrix-console").c_str(), &st));
    // The mask drops the file type bits that stat returns in the same field, leaving the
    // permissions: 0700 lets only the owner enter the folder, 0600 lets only the owner read and
    // write the file.
    EXPECT_EQ(0700u, st.st_mode & 0777);
    ASSERT_EQ(0, ::stat(store.Path().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // A second store reads the values while the first still exists, so a value has to reach the
    // file when it is set and not when the store ends.
    CUserStore again;
    CUserStore::Value v;
    ASSERT_TRUE(again.Query(kServers, L"servername 0", &v)) << "names match without case";
    EXPECT_EQ(CUserStore::String, v.type);
    EXPECT_EQ(L"a \"quoted\" \\ name\nwith a break", v.text);
    ASSERT_TRUE(again.Query(kServers, L"ServerNumber", &v));
    EXPECT_EQ(CUserStore::Dword, v.type);
    EXPECT_EQ(7u, v.number);
    // Nothing went to the machine-wide hive.
    HKEY key = nullptr;
    EXPECT_NE(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, kServers, 0, KEY_READ, &key));
}

TEST_F(Tree, UserValuesFollowTheReadingRulesOfTheRegistry) {
    std::string path = CUserStore().Path();
    fs::create_directories(fs::path(path).parent_path());
    // The file is written by hand to get forms that SetString and SetDword do not produce. The
    // stream is a temporary and closes at the end of the statement, so the store below finds the
    // complete file.
    std::ofstream(path) << "[" << Narrow(kServers) << "]\n"
                        << "\"ServerNumber\"=\"3\"\n"
                        << "\"ServerName 0\"=expand:\"%HOST%\"\n"
                        << "\"ServerName 1\"=hex(3):01,02\n"
                        << "\"ServerName 2\"=\"" << std::string(1000, 'x') << "\"\n"
                        << "\"ServerName 3\"=\"" << std::string(999, 'y') << "\"\n";
    CUserStore store;
    CUserStore::Value v;
    ASSERT_TRUE(store.Query(kServers, L"ServerNumber", &v));
    EXPECT_NE(CUserStore::Dword, v.type) << "a text is no number";
    // The two long names mark the limit: 999 characters can be read and 1000 cannot, which fits a
    // buffer of 1000 characters that also has to hold the terminator.
    struct Case {
        const wchar_t* name;
        bool readable;
        std::wstring text;
    } cases[] = {
        {L"ServerName 0", true, L"%HOST%"}, // taken as stored, not expanded
        {L"ServerName 1", false, L""},      // another type
        {L"ServerName 2", false, L""},      // longer than the buffer
        {L"ServerName 3", true, std::wstring(999, L'y')},
        {L"ServerName 4", false, L""}, // missing
    };
    for (const Case& c : cases) {
        std::wstring text;
        EXPECT_EQ(c.readable, ReadUserName(store, kServers, c.name, &text)) << Narrow(c.name);
        // The text counts only when the read succeeded; what a failed read leaves in it is not
        // checked.
        EXPECT_EQ(c.text, c.readable ? text : L"") << Narrow(c.name);
    }
    // A rewrite keeps what it does not interpret.
    ASSERT_TRUE(store.SetDword(kServers, L"ServerNumber", 1));
    // Setting one number writes the file again. The binary value, which ReadUserName refuses, has
    // to survive that in its original spelling, or a save by the console would destroy values it
    // does not understand.
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(std::string::npos, all.find("\"ServerName 1\"=hex(3):01,02"));
}

TEST_F(Tree, WithoutAUsableHomeTheUserValuesCannotBeOpened) {
    // A relative XDG_CONFIG_HOME is ignored, as the XDG rules demand absolute paths, and HOME is
    // tried next. The first two rows have no HOME and cannot open the store; the third opens it
    // below HOME/.config. The "/" in that row merely says that HOME is set: the loop puts a folder
    // of the test machine in its place.
    struct Case {
        const char* xdg;
        const char* home;
        bool opens;
    } cases[] = {{"relative/xdg", nullptr, false}, {nullptr, nullptr, false}, {"relative", "/", true}};
    for (const Case& c : cases) {
        // An unset variable and an empty one are different cases, so a null in the table removes
        // the variable instead of setting it to "".
        c.xdg ? ::setenv("XDG_CONFIG_HOME", c.xdg, 1) : ::unsetenv("XDG_CONFIG_HOME");
        std::string home = c.home ? machine_.path("otherhome") : "";
        c.home ? ::setenv("HOME", home.c_str(), 1) : ::unsetenv("HOME");
        CUserStore store;
        EXPECT_EQ(c.opens, store.OpenKey(kServers)) << (c.xdg ? c.xdg : "-");
        if (c.opens) {
            EXPECT_EQ(home + "/.config/kyrix-console/user-values", store.Path());
        }
    }
}

// ---- the node table

TEST_F(Tree, EveryServerBringsItsFixedSubtreeInTheTablesOrder) {
    Open();
    HSCOPEITEM server = Child(console_->rootItem, L"local");
    ASSERT_NE(0, server);
    console_->Expand(server);
    EXPECT_EQ((std::vector<std::string>{"Profiles", "Groups", "Quarantine", "Statistics", "Reports",
                                        "Settings", "Version"}),
              Strings(console_->ChildTexts(server)));
    // The server calls this profile "Default"; the tree shows it as "Default profile", and that is
    // the text to search for.
    HSCOPEITEM profile = Open({L"local", L"Profiles", L"Default profile"});
    ASSERT_NE(0, profile);
    console_->Expand(profile);
    EXPECT_EQ((std::vector<std::string>{"Notifications", "Scanning", "Spam", "Filtering", "Disclaimers"}),
              Strings(console_->ChildTexts(profile)));
    HSCOPEITEM mail = Open({L"local", L"Profiles", L"Default profile", L"Notifications", L"Mail"});
    ASSERT_NE(0, mail);
    console_->Expand(mail);
    EXPECT_EQ(
        (std::vector<std::string>{"Cured", "Not cured", "Spam", "Filtered", "Suspicious", "Bad object"}),
        Strings(console_->ChildTexts(mail)));
    struct Case {
        ULONG kind;
        int image;
        const char* text;
    } rows[] = {{0, 0, "Kyrix for Exchange"},
                {4, 13, "Groups"},
                {13, 24, "Version"},
                {21, 6, "Cured"},
                {23, 14, "Group"}};
    for (const Case& c : rows) {
        // The kind is the input and the lookup fills in the rest: image, text and result view. The
        // rows checked all name the one console control as their view.
        NodeDescriptor d;
        d.kind = c.kind;
        ASSERT_TRUE(FindNodeDescriptor(d));
        EXPECT_EQ(c.image, d.image);
        EXPECT_EQ(c.text, Narrow(d.text));
        EXPECT_EQ(kConsolePanelView, d.resultView);
    }
    // No row has kind 24. The lookup then returns false and leaves the descriptor as it was, so
    // the caller's text stays. Hiding a node hands the console control this same number as its
    // kind.
    NodeDescriptor none;
    none.kind = 24;
    none.text = L"kept";
    EXPECT_FALSE(FindNodeDescriptor(none));
    EXPECT_EQ(L"kept", none.text);
}

TEST_F(Tree, WithoutTheTextFileEveryNodeReadsTheIniError) {
    // Replaces the folder set in SetUp, and has to come before Open so that the tree finds no text
    // file when it is made.
    ConsoleTree::SetModuleFolder(platform::FromUtf8(machine_.path("nothing-here")));
    Open();
    EXPECT_EQ(L".ini file ERROR", manager_->DisplayName());
    // The server can still be found by its name, because that text comes from the server list and
    // not from the text file.
    HSCOPEITEM server = Child(console_->rootItem, L"local");
    console_->Expand(server);
    for (const std::wstring& text : console_->ChildTexts(server))
        EXPECT_EQ(L".ini file ERROR", text);
    EXPECT_EQ(L".ini file ERROR", CConsoleTreeAbout().Description());
}

// ---- expansion

TEST_F(Tree, ExpandingRebuildsTheChildrenOnceEachInOrder) {
    local_->groups = {L"Sales", L"Staff"};
    Open();
    HSCOPEITEM server = Child(console_->rootItem, L"local");
    console_->Expand(server);
    // Forgets the calls of the first expansion, so the first two entries below belong to the
    // second one.
    console_->calls.clear();
    // Sent straight to the manager, so that the node gets a second expand notification whatever
    // the console does about items it has already expanded. Without the removal of the old items
    // there would be 14 children here instead of 7.
    manager_->Notify(console_->NodeOf(server), MMCN_EXPAND, TRUE, server);
    EXPECT_EQ(7u, console_->ChildTexts(server).size());
    // The second expansion removes the items it finds, then inserts every child anew.
    ASSERT_GE(console_->calls.size(), 2u);
    EXPECT_EQ("GetChildItem(" + std::to_string(server) + ")", console_->calls[0]);
    EXPECT_EQ("DeleteItem(" + std::to_string(server) + ",children)", console_->calls[1]);
    HSCOPEITEM groups = Open({L"local", L"Groups"});
    console_->Expand(groups);
    manager_->Notify(console_->NodeOf(groups), MMCN_EXPAND, TRUE, groups);
    EXPECT_EQ((std::vector<std::string>{"Sales", "Staff"}), Strings(console_->ChildTexts(groups)));
    // Whether an item shows an expander depends on what is below it: a fixed subtree, or for the
    // Profiles and Groups containers the names the server has listed. Groups has one here because
    // of Sales and Staff; Quarantine has neither kind of children.
    struct Case {
        std::initializer_list<const wchar_t*> path;
        bool expander;
    } cases[] = {
        {{L"local"}, true},
        {{L"local", L"Groups"}, true},            // it has groups
        {{L"local", L"Profiles"}, true},          // "Default"
        {{L"local", L"Quarantine"}, false},       // no fixed children
        {{L"local", L"Groups", L"Sales"}, false}, // group nodes have none
        {{L"local", L"Profiles", L"Default profile"}, true},
    };
    for (const Case& c : cases) {
        HSCOPEITEM item = Open(c.path);
        ASSERT_NE(0, item);
        EXPECT_EQ(c.expander, console_->HasExpander(item)) << Narrow(console_->Text(item));
    }
}

TEST_F(Tree, AContainerWithAnEmptyListShowsNoExpander) {
    // Counterpart of the case above: with no profile and no group listed, both containers must
    // lose the expander, although their kinds are the same as before.
    local_->profiles.clear();
    Open();
    EXPECT_FALSE(console_->HasExpander(Open({L"local", L"Profiles"})));
    EXPECT_FALSE(console_->HasExpander(Open({L"local", L"Groups"})));
}

// ---- showing the console control

TEST_F(Tree, SelectionHandsTheControlKindConnectionAndNamesAndHidesTheOldNodeFirst) {
    local_->profiles = {L"Default", L"Sales"};
    local_->groups = {L"Staff"};
    Open();
    // The fields of Setup3 are kind, connection, server, profile and group. The root passes no
    // connection but still names this computer's server. A node deep in a profile passes on the
    // name of the profile above it, as Mail does with Sales, while Quarantine has neither a
    // profile nor a group to pass.
    struct Case {
        std::initializer_list<const wchar_t*> path;
        const char* setup;
    } cases[] = {
        {{}, "Setup3(0,null,local,,)"},
        {{L"local"}, "Setup3(1,link,local,,)"},
        {{L"local", L"Quarantine"}, "Setup3(9,link,local,,)"},
        {{L"local", L"Profiles", L"Sales"}, "Setup3(3,link,local,Sales,)"},
        {{L"local", L"Profiles", L"Sales", L"Notifications", L"Mail"}, "Setup3(14,link,local,Sales,)"},
        {{L"local", L"Groups", L"Staff"}, "Setup3(23,link,local,,Staff)"},
    };
    bool first = true;
    for (const Case& c : cases) {
        HSCOPEITEM item = c.path.size() ? Open(c.path) : console_->rootItem;
        ASSERT_NE(0, item);
        // Clears after the path was opened, so just the calls caused by the selection are
        // compared.
        console_->control.calls.clear();
        console_->SelectScopeItem(item);
        std::vector<std::string> expected;
        // The node left is hidden with kind 24 and empty names before the new one is shown. The
        // first selection has no node to leave, so its list holds one call and the later ones two.
        // In the other order the hide would wipe out the node just shown.
        if (!first)
            expected.push_back("Setup3(24,null,,,)");
        expected.push_back(c.setup);
        EXPECT_EQ(expected, console_->control.calls);
        // The control receives the node as an INodeIntf pointer. The cast makes the same
        // conversion, because the address of a base can differ from that of the whole object.
        EXPECT_EQ(static_cast<INodeIntf*>(console_->NodeOf(item)), console_->control.lastNode);
        EXPECT_NE(nullptr, console_->control.lastConsole);
        first = false;
    }
}

TEST_F(Tree, DeselectingANodeNeverShownTellsTheControlNothing) {
    Open();
    HSCOPEITEM server = Child(console_->rootItem, L"local");
    // The deselection arrives without an earlier selection. The node was not shown, so there is
    // nothing to hide, and a call here could clear what another node is showing.
    manager_->Notify(console_->NodeOf(server), MMCN_SHOW, FALSE, server);
    EXPECT_TRUE(console_->control.calls.empty());
}

TEST_F(Tree, ContextMenusAndHelp) {
    local_->groups = {L"Staff"};
    Open();
    struct Case {
        std::initializer_list<const wchar_t*> path;
        std::vector<std::string> items;
    } cases[] = {
        {{}, {"Add server"}},
        {{L"local"}, {"Disconnect", "Load configuration", "Save configuration"}},
        {{L"local", L"Profiles"}, {"Add profile"}},
        {{L"local", L"Profiles", L"Default profile"}, {"Delete profile"}},
        {{L"local", L"Groups"}, {"Add group"}},
        {{L"local", L"Groups", L"Staff"}, {"Delete group"}},
        {{L"local", L"Version"}, {}},
    };
    for (const Case& c : cases) {
        HSCOPEITEM item = c.path.size() ? Open(c.path) : console_->rootItem;
        // The menu depends on the kind of node, and a kind without commands, such as Version, adds
        // no items. The list is emptied before the second call, so items left from the first
        // cannot hide a wrong answer for the other insertion point.
        std::vector<CONTEXTMENUITEM> items;
        manager_->AddMenuItems(console_->NodeOf(item), &items, CCM_INSERTIONALLOWED_TOP);
        std::vector<std::string> names;
        for (const auto& i : items)
            names.push_back(Narrow(i.name));
        EXPECT_EQ(c.items, names);
        items.clear();
        manager_->AddMenuItems(console_->NodeOf(item), &items, CCM_INSERTIONALLOWED_NEW);
        EXPECT_TRUE(items.empty()) << "only the top insertion point carries items";
    }
    // The notification carries no node, and the console is still asked for the introduction page.
    manager_->Notify(nullptr, MMCN_CONTEXTHELP, 0, 0);
    EXPECT_EQ("ShowTopic(kyrix-exchange-help.chm::/1_kv_exch_intro.htm)", console_->calls.back());
}

TEST_F(Tree, HelpTopicsStayInsideTheHelpFolder) {
    std::wstring folder = ConsoleTree::ModuleFolder();
    // A topic "name.chm::/page" becomes the file "page" in the folder "name" below the module
    // folder. A topic without a page gives that folder itself. A ".." in the book's name or in the
    // page gives an empty path, so the caller has no file to open.
    struct Case {
        const wchar_t* topic;
        std::wstring path;
    } cases[] = {
        {L"kyrix-exchange-help.chm::/1_kv_exch_intro.htm",
         folder + L"/kyrix-exchange-help/1_kv_exch_intro.htm"},
        {L"kyrix-exchange-help.chm::/../../etc/passwd", L""},
        {L"../x.chm::/a.htm", L""},
        {L"kyrix-exchange-help.chm", folder + L"/kyrix-exchange-help"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.path, HelpPagePath(c.topic)) << Narrow(c.topic);
}

// ---- the server list

TEST_F(Tree, FirstUseTakesTheLocalServerWithoutADialog) {
    // There is no stored list yet, so the tree tries the UIHost name. That server answers, and
    // therefore the add-server dialog is not opened.
    Open();
    EXPECT_EQ((std::vector<std::wstring>{L"local"}), *Root()->GetServerNames());
    EXPECT_TRUE(ui_.dialogHistories.empty());
    EXPECT_GT(ui_.blocking, 0) << "connecting runs off the user-interface thread";
    Close();
    EXPECT_EQ((std::vector<std::wstring>{L"local"}), Remembered());
}

TEST_F(Tree, FirstUseWithTheLocalServerDownAsksAndCancelLeavesTheRootAlone) {
    // This time the UIHost server does not answer and the dialog is asked for. The scripted user
    // interface has no name to give, which counts as Cancel.
    local_->reachable = false;
    Open();
    EXPECT_EQ(1u, ui_.dialogHistories.size());
    EXPECT_TRUE(Root()->GetServerNames()->empty());
    EXPECT_TRUE(console_->ChildTexts(console_->rootItem).empty());
    Close();
    EXPECT_TRUE(Remembered().empty()) << "ServerNumber 0: the next start asks again";
    // Remembered() would also be empty if nothing had been saved, so the count itself is read: it
    // must exist and be 0.
    CUserStore::Value n;
    ASSERT_TRUE(CUserStore().Query(kServers, L"ServerNumber", &n));
    EXPECT_EQ(0u, n.number);
}

TEST_F(Tree, FirstUseWithTheLocalServerDownTakesTheNameTyped) {
    local_->reachable = false;
    servers_.Add(L"mail2");
    // The first run gets a name that no server answers to. It shows the message, adds nothing and
    // saves a count of 0, so the run after Close asks again and can take mail2.
    ui_.serverNames = {L"nowhere"};
    Open();
    EXPECT_TRUE(Root()->GetServerNames()->empty());
    ASSERT_EQ(1u, ui_.boxes.size());
    EXPECT_EQ("NotFound|Server not found: \"nowhere\"'|64", ui_.boxes[0]);
    Close();
    ui_.serverNames = {L"mail2"};
    Open();
    EXPECT_EQ((std::vector<std::wstring>{L"mail2"}), *Root()->GetServerNames());
}

TEST_F(Tree, RememberedServersLoadInOrderOnceEachAndUnreachableOnesAreDropped) {
    servers_.Add(L"mail2");
    servers_.Add(L"mail3")->reachable = false;
    // Four names go in and two come out: the second mail2 is a repetition and is dropped silently,
    // while mail3 does not answer and is dropped with a message. The list saved at the end is the
    // shortened one, so mail3 is not tried again at the next start.
    Remember({L"mail2", L"local", L"mail2", L"mail3"});
    Open();
    EXPECT_EQ((std::vector<std::wstring>{L"mail2", L"local"}), *Root()->GetServerNames());
    EXPECT_EQ((std::vector<std::string>{"mail2", "local"}),
              Strings(console_->ChildTexts(console_->rootItem)));
    ASSERT_EQ(1u, ui_.boxes.size());
    EXPECT_EQ("NotFound|Server not found: \"mail3\"'|64", ui_.boxes[0]);
    Close();
    EXPECT_EQ((std::vector<std::wstring>{L"mail2", L"local"}), Remembered());
}

TEST_F(Tree, AMissingRememberedNameIsSkippedAndItsOldValueStaysBehind) {
    servers_.Add(L"mail2");
    servers_.Add(L"mail3");
    Remember({L"mail2", L"gone", L"mail3"});
    CUserStore store;
    // The count stays 3, but the middle name is now a number and cannot be read as a name. The
    // loading passes over it and goes on with mail3 instead of stopping there.
    store.SetDword(kServers, L"ServerName 1", 5); // not a text
    Open();
    EXPECT_EQ((std::vector<std::wstring>{L"mail2", L"mail3"}), *Root()->GetServerNames());
    Close();
    CUserStore::Value v;
    ASSERT_TRUE(store.Query(kServers, L"ServerNumber", &v));
    // The save closes the gap: value 0 is mail2 and value 1 is mail3. Value 2 is the mail3 from
    // before; it lies past the new count of 2, so the next start does not read it. This store was
    // made before the tree and still sees what the tree wrote.
    EXPECT_EQ(2u, v.number);
    ASSERT_TRUE(store.Query(kServers, L"ServerName 2", &v));
    EXPECT_EQ(L"mail3", v.text) << "values past the count are left";
}

TEST_F(Tree, AddingServers) {
    servers_.Add(L"mail2");
    servers_.Add(L"MAIL2");
    Open();
    std::wstring physical = PhysicalComputerName();
    // The rows build on each other: the second needs the server that the first has added, and the
    // third shows that the server list compares names exactly, unlike the history of the dialog.
    struct Case {
        const wchar_t* typed;
        bool added;
        const char* why;
    } cases[] = {
        {L"mail2", true, "a new server"},
        {L"mail2", false, "already listed: nothing, no message"},
        {L"MAIL2", true, "another letter case is another server"},
        {L"nowhere", false, "cannot be reached"},
    };
    for (const Case& c : cases) {
        size_t before = Root()->GetServerNames()->size();
        ui_.serverNames = {c.typed};
        ui_.boxes.clear();
        // Without a node the command goes to the root. S_FALSE means that nothing was added,
        // whether the name was listed already, could not be reached or was not given.
        HRESULT hr = manager_->Command(nullptr, 32780);
        EXPECT_EQ(c.added ? S_OK : S_FALSE, hr) << c.why;
        EXPECT_EQ(before + (c.added ? 1 : 0), Root()->GetServerNames()->size()) << c.why;
        if (c.added) {
            EXPECT_EQ(c.typed, console_->ChildTexts(console_->rootItem).back()) << c.why;
            EXPECT_EQ(console_->selected, console_->ItemOf(Root()->Children().back()))
                << "the new node is selected";
        }
        EXPECT_EQ(std::wstring(c.typed) == L"nowhere" ? 1u : 0u, ui_.boxes.size()) << c.why;
    }
    ui_.serverNames.clear();
    EXPECT_EQ(S_FALSE, manager_->Command(nullptr, 32780)) << "Cancel";
    // The server-list page names the server itself, or asks with an empty name.
    servers_.Add(L"mail4");
    Root()->AddChildNode(console_.get(), L"mail4");
    EXPECT_EQ(L"mail4", Root()->GetServerNames()->back());
    // The empty name makes the root ask, and the answer is empty too, which stands for this
    // computer. No fake server answers for it at that moment, so the list keeps its length.
    ui_.serverNames = {L""};
    size_t before = Root()->GetServerNames()->size();
    Root()->AddChildNode(console_.get(), L"");
    servers_.Add(physical);
    EXPECT_EQ(before, Root()->GetServerNames()->size()) << "the physical name's server does not answer";
}

TEST_F(Tree, TheServerListPageRemovesSelectsAndRebuildsServers) {
    servers_.Add(L"mail2");
    Remember({L"local", L"mail2"});
    Open();
    // The answers are set anew before each removal, so one that a call did not use cannot answer
    // the question of the next.
    ui_.boxAnswers = {IDNO};
    Root()->DeleteChildNode(console_.get(), L"mail2");
    EXPECT_EQ(2u, Root()->GetServerNames()->size()) << "No keeps it";
    ui_.boxAnswers = {IDYES};
    Root()->DeleteChildNode(console_.get(), L"nosuch");
    EXPECT_EQ(2u, Root()->GetServerNames()->size());
    ui_.boxAnswers = {IDYES};
    Root()->DeleteChildNode(console_.get(), L"mail2");
    EXPECT_EQ((std::vector<std::wstring>{L"local"}), *Root()->GetServerNames());
    EXPECT_EQ((std::vector<std::string>{"local"}), Strings(console_->ChildTexts(console_->rootItem)));
    // The removal has to reach three places: the server list, the items and the connection table.
    // A connection left in the table would stay open for a server the tree no longer shows.
    EXPECT_EQ((std::vector<std::wstring>{L"local"}), CServerConnectionImpl::Instance().Names());

    console_->calls.clear();
    // The server is selected and expanded on the way, but the selection returns to the root, whose
    // page made the request.
    Root()->SelectServerNode(console_.get(), L"local");
    EXPECT_EQ(console_->rootItem, console_->selected) << "the root ends up selected";
    EXPECT_FALSE(console_->ChildTexts(Child(console_->rootItem, L"local")).empty())
        << "the server was expanded";

    HSCOPEITEM old = Child(console_->rootItem, L"local");
    // The rebuild replaces the item, so an item number kept from before is no longer valid
    // afterwards. There must still be one child below the root, and the name stays in the list,
    // because the server itself was not removed.
    Root()->RebuildServerNode(console_.get(), L"local");
    HSCOPEITEM fresh = Child(console_->rootItem, L"local");
    EXPECT_NE(old, fresh);
    EXPECT_FALSE(console_->Exists(old));
    EXPECT_EQ(fresh, console_->selected);
    EXPECT_EQ(1u, Root()->Children().size());
    EXPECT_EQ((std::vector<std::wstring>{L"local"}), *Root()->GetServerNames()) << "the list does not change";
}

TEST_F(Tree, TheAddServerHistoryKeepsEveryNewNameOnceWhateverItsCase) {
    // The steps add up. A name counts as known when it differs just by letter case, so MAIL2 is
    // returned as typed but the stored mail2 stays. The second dialog reads the history from the
    // user values, which shows that the first one saved it.
    struct Step {
        const wchar_t* typed;
        std::vector<std::wstring> stored;
    } steps[] = {
        {L"mail2", {L"mail2"}},
        {L"MAIL2", {L"mail2"}}, // the same name in other letters is not stored again
        {L"", {L"mail2"}},      // an empty text is returned, not stored
        {L"alpha", {L"mail2", L"alpha"}},
    };
    for (const Step& s : steps) {
        ui_.serverNames = {s.typed};
        CAddServerDlg dialog;
        ASSERT_EQ(IDOK, dialog.DoModal());
        EXPECT_EQ(s.typed, dialog.EnteredName());
        CAddServerDlg reread;
        ASSERT_TRUE(reread.OnInitDialog());
        EXPECT_EQ(s.stored, reread.History());
    }
    // A history whose first name cannot be read shows the rest; the next name goes after
    // the count.
    CUserStore store;
    // The count is 2 and value 0 is now a number, so alpha alone is shown. The new name goes to
    // position 2, taken from the stored count and not from the one name shown; otherwise it would
    // overwrite alpha at position 1.
    store.SetDword(kHistory, L"ServerName 0", 1);
    CAddServerDlg dialog;
    dialog.OnInitDialog();
    EXPECT_EQ((std::vector<std::wstring>{L"alpha"}), dialog.History());
    dialog.OnOK(L"beta");
    std::wstring name;
    EXPECT_TRUE(ReadUserName(store, kHistory, L"ServerName 2", &name));
    EXPECT_EQ(L"beta", name);
    CUserStore::Value v;
    store.Query(kHistory, L"ServerNumber", &v);
    EXPECT_EQ(3u, v.number);
}

// ---- the watch thread

TEST_F(Tree, TheWatchThreadKeepsAServerThatAnswersAgainAndRemovesOneThatDoesNot) {
    auto second = servers_.Add(L"mail2");
    Remember({L"local", L"mail2"});
    // Set before Open, because the watch thread starts its work with the tree.
    CRootNode::SetWatchTimes(std::chrono::milliseconds(20), std::chrono::milliseconds(20));
    Open();
    // A check that fails once, with the server answering the reconnection.
    {
        // The watch thread calls the fake server at the same time, so the table of failures is
        // changed under the server's lock.
        std::lock_guard<std::mutex> l(local_->lock);
        local_->failing["CheckConnection"] = HRESULT(0x800106BE);
    }
    // Waits up to 500 * 10 ms = 5 s for the second connection; the first was made by Open. Polling
    // ends the wait as soon as it has happened, and a reconnection that does not come fails the
    // check below instead of hanging the test.
    for (int i = 0; i < 500 && local_->Count("Connect(") < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
        std::lock_guard<std::mutex> l(local_->lock);
        local_->failing.clear();
    }
    EXPECT_GE(local_->Count("Connect("), 2);
    second->reachable = false;
    for (int i = 0; i < 500 && !ui_.Posted(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(ui_.Posted(), 1u) << "the removal is handed to the user-interface thread";
    EXPECT_TRUE(ui_.boxes.empty()) << "the watch thread shows nothing";
    // Plays the user-interface thread. Until this call the server is still in the tree, since the
    // watch thread just posts the removal; the items and the message belong to the user-interface
    // thread.
    ui_.RunPosted();
    EXPECT_EQ((std::vector<std::wstring>{L"local"}), *Root()->GetServerNames());
    EXPECT_EQ((std::vector<std::string>{"local"}), Strings(console_->ChildTexts(console_->rootItem)));
    ASSERT_FALSE(ui_.boxes.empty());
    EXPECT_EQ("Servers|Server mail2 is unavailable|0", ui_.boxes[0]) << "no question";
    CRootNode::SetWatchTimes(std::chrono::hours(1), std::chrono::hours(1));
    Close();
    ui_.RunPosted(); // a removal that comes after the root is gone is dropped
    EXPECT_EQ((std::vector<std::wstring>{L"local"}), Remembered());
}

TEST_F(Tree, ClosingDuringTheRetryPauseEndsTheWatchThreadAtOnce) {
    // The first time is the interval between checks and the second the pause before a server is
    // tried again. A check comes after 10 ms, and when it fails the thread goes into a pause of an
    // hour.
    CRootNode::SetWatchTimes(std::chrono::milliseconds(10), std::chrono::hours(1));
    Open();
    local_->reachable = false;
    for (int i = 0; i < 500 && local_->Count("CheckConnection") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The check is counted when it begins, so the thread gets a little time to see the failure and
    // reach the pause that the test is about.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Close(); // would wait an hour if the pause did not end with the stop
    // The server was not tried a second time, so no removal may have been posted.
    EXPECT_EQ(0u, ui_.Posted());
}

// ---- connections

TEST_F(Tree, TheConnectionTable) {
    CServerConnectionImpl& table = CServerConnectionImpl::Instance();
    // Asking an empty table makes no link at all. Once the table holds a connection, the same
    // request connects an unknown name and adds it, as the lines below show with mail2.
    EXPECT_EQ(nullptr, table.GetConnection(L"local").p) << "an empty table connects nothing";
    EXPECT_EQ(0, servers_.linksMade);
    EXPECT_TRUE(table.AddConnection(L"local"));
    EXPECT_TRUE(table.AddConnection(L"local"));
    EXPECT_EQ(1, servers_.linksMade) << "no second connection";
    servers_.Add(L"mail2");
    EXPECT_TRUE(table.GetConnection(L"mail2")) << "a name not in the table is connected and added";
    EXPECT_EQ((std::vector<std::wstring>{L"local", L"mail2"}), table.Names());
    EXPECT_EQ(nullptr, table.GetConnection(L"nowhere").p) << "shown, not added";
    ASSERT_EQ(1u, ui_.boxes.size());
    // Just the beginning is compared, because what follows the error number is a message text.
    EXPECT_EQ(0u, ui_.boxes[0].find("Error|ShowErrorConnectServer\r\n0x800106BA: "));
    EXPECT_EQ((std::vector<std::wstring>{L"local", L"mail2"}), table.Names());
    EXPECT_TRUE(table.Disconnect(L"mail2"));
    EXPECT_FALSE(table.Disconnect(L"mail2"));
    EXPECT_EQ(1, servers_.Find(L"mail2")->Count("DisConnect"));
    // An empty name is this computer, kept under its physical name.
    std::wstring physical = PhysicalComputerName();
    // The fake server answers to the empty name, while the table files the connection under the
    // physical name.
    servers_.Add(L"");
    EXPECT_TRUE(table.AddConnection(L""));
    // The physical name depends on the computer that runs the test, so its place before or after
    // "local" is not known in advance. The table returns its names sorted, and the expected list
    // is sorted the same way.
    std::vector<std::wstring> keys{physical, L"local"};
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, table.Names());
    table.DisconnectAll();
    EXPECT_TRUE(table.Names().empty());
}

TEST_F(Tree, LogonCredentialsGoToEveryConnectionAndARefusalIsTold) {
    local_->user = L"admin";
    local_->password = L"s3cret";
    CServerConnectionImpl& table = CServerConnectionImpl::Instance();
    table.SetCredentials(L"admin", L"wrong");
    EXPECT_FALSE(table.AddConnection(L"local"));
    // The caller gets a plain false from AddConnection, so the reason is kept here. The next
    // successful connection sets it back to S_OK, and an old refusal cannot be taken for a new
    // one.
    EXPECT_EQ(HRESULT(0x80010005), CServerConnectionImpl::LastConnectError());
    table.SetCredentials(L"admin", L"s3cret");
    EXPECT_TRUE(table.AddConnection(L"local"));
    EXPECT_EQ(S_OK, CServerConnectionImpl::LastConnectError());
    // A reconnection (the watch thread's) hands them in again.
    EXPECT_TRUE(table.Disconnect(L"local"));
    EXPECT_TRUE(table.AddConnection(L"local"));
}

TEST_F(Tree, AServerThatRefusesTheLogonSaysSoInsteadOfNotFound) {
    auto strict = servers_.Add(L"mail2");
    strict->user = L"admin";
    strict->password = L"other";
    CServerConnectionImpl::Instance().SetCredentials(L"admin", L"s3cret");
    // All three names are tried in the stored order, and a failure does not stop the rest. mail2
    // answers but refuses the logon, while nowhere does not answer, and the two messages must
    // differ so that the user knows whether to correct the password or the name.
    Remember({L"local", L"mail2", L"nowhere"});
    Open();
    EXPECT_EQ((std::vector<std::wstring>{L"local"}), *Root()->GetServerNames());
    EXPECT_EQ((std::vector<std::string>{"NotFound|mail2: Logon refused|48",
                                        "NotFound|Server not found: \"nowhere\"'|64"}),
              ui_.boxes);
}

TEST_F(Tree, ReadUIHostTakesOnlyATerminatedTextValue) {
    std::wstring physical = PhysicalComputerName();
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Norvane\\Kyrix for Exchange\\Settings", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    DWORD number = 5;
    std::wstring big(1024, L'h');
    // The sizes decide the cases: "uihost" is stored with 7 characters including its terminator,
    // while "cut" is stored with 3, which leaves the terminator out. The long name needs 1025
    // characters and is too long. Whatever cannot be used gives the physical name, and an
    // expandable text is returned as it is stored.
    struct Case {
        DWORD type;
        const void* data;
        DWORD size;
        std::wstring expected;
    } cases[] = {
        {REG_SZ, L"uihost", 7 * sizeof(wchar_t), L"uihost"},
        {REG_EXPAND_SZ, L"%X%", 4 * sizeof(wchar_t), L"%X%"},
        {REG_DWORD, &number, sizeof number, physical},
        {REG_SZ, L"cut", 3 * sizeof(wchar_t), physical},                            // no terminator
        {REG_SZ, big.c_str(), DWORD((big.size() + 1) * sizeof(wchar_t)), physical}, // too long
    };
    for (const Case& c : cases) {
        RegSetValueExW(key, L"UIHost", 0, c.type, static_cast<const BYTE*>(c.data), c.size);
        EXPECT_EQ(c.expected, ReadUIHost()) << c.type;
    }
    // A missing value gives the physical name too, just like an unusable one.
    RegDeleteValueW(key, L"UIHost");
    EXPECT_EQ(physical, ReadUIHost());
    RegCloseKey(key);
}

// ---- the server node

TEST_F(Tree, DisconnectingAServer) {
    Open();
    HSCOPEITEM server = Child(console_->rootItem, L"local");
    ui_.boxAnswers = {IDNO};
    EXPECT_EQ(S_FALSE, manager_->Command(console_->NodeOf(server), 32786));
    EXPECT_TRUE(console_->Exists(server));
    // After this answer the node no longer exists. The checks below use the item number alone,
    // which stays valid to ask about when the node is gone.
    ui_.boxAnswers = {IDYES};
    manager_->Command(console_->NodeOf(server), 32786);
    EXPECT_FALSE(console_->Exists(server));
    EXPECT_TRUE(Root()->GetServerNames()->empty());
    EXPECT_TRUE(CServerConnectionImpl::Instance().Names().empty());
    Close();
    // An empty list is saved, so the next start behaves like the first use.
    EXPECT_TRUE(Remembered().empty());
}

TEST_F(Tree, SavingAndLoadingTheConfiguration) {
    local_->config =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Config>\n\t<Key>\n\t<Name>SOFTWARE\\Norvane\\Kyrix for "
        "Exchange</Name><PropName>Build</PropName><PropVal>1</PropVal></Key></Config>";
    servers_.Add(L"mail2");
    Remember({L"local", L"mail2"});
    Open();
    HSCOPEITEM server = Child(console_->rootItem, L"local");
    std::string file = machine_.path("saved.cfg");
    ui_.files = {platform::FromUtf8(file)};
    EXPECT_EQ(S_OK, manager_->Command(console_->NodeOf(server), 32791));
    ASSERT_EQ(1u, ui_.fileChoices.size());
    EXPECT_TRUE(ui_.fileChoices[0].save);
    EXPECT_EQ(L"cfg", ui_.fileChoices[0].defaultExtension);
    std::ifstream in(file);
    std::string saved((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(std::string::npos, saved.find("<PropName>Build</PropName>")) << saved;
    // The groups are not part of the configuration text the server returns; saving asks for them
    // separately, once per file.
    EXPECT_EQ(1, local_->Count("AppendGroupsInfo"));

    // Loading it back replaces the node by a fresh, selected one, last under the root.
    local_->groups = {L"Imported"};
    ui_.files = {platform::FromUtf8(file)};
    EXPECT_EQ(S_OK, manager_->Command(console_->NodeOf(server), 32790));
    EXPECT_EQ(1, local_->Count("EraseGroupsInfo"));
    EXPECT_EQ(1, local_->Count("LoadConfig"));
    EXPECT_FALSE(console_->Exists(server));
    EXPECT_EQ((std::vector<std::string>{"mail2", "local"}),
              Strings(console_->ChildTexts(console_->rootItem)));
    HSCOPEITEM fresh = Child(console_->rootItem, L"local");
    EXPECT_EQ(fresh, console_->selected);
    EXPECT_NE(0, Open({L"local", L"Groups", L"Imported"})) << "the fresh node read the groups again";
    // The tree now shows mail2 before local, but the list keeps its order. The list is what gets
    // saved, so the next start shows local first again.
    EXPECT_EQ((std::vector<std::wstring>{L"local", L"mail2"}), *Root()->GetServerNames());

    // A file that is no configuration leaves the server alone.
    std::ofstream(machine_.path("bad.cfg")) << "not xml";
    // A file that is not XML and a file that does not exist are treated alike: one message and no
    // call of LoadConfig, whose count stays at 1 from the good load. The command still returns
    // S_OK, so its result does not tell whether something was loaded.
    for (const std::string& bad : {machine_.path("bad.cfg"), machine_.path("missing.cfg")}) {
        ui_.boxes.clear();
        ui_.files = {platform::FromUtf8(bad)};
        EXPECT_EQ(S_OK, manager_->Command(console_->NodeOf(fresh), 32790));
        EXPECT_EQ((std::vector<std::string>{"Kyrix|CorruptedFile|16"}), ui_.boxes);
        EXPECT_EQ(1, local_->Count("LoadConfig"));
    }
    // An export the server answers without a text writes no file either.
    local_->config.clear();
    ui_.boxes.clear();
    ui_.files = {platform::FromUtf8(machine_.path("empty.cfg"))};
    manager_->Command(console_->NodeOf(fresh), 32791);
    EXPECT_FALSE(fs::exists(machine_.path("empty.cfg")));
    EXPECT_EQ((std::vector<std::string>{"Kyrix|CorruptedFile|16"}), ui_.boxes);
    // A failing export writes no file.
    {
        std::lock_guard<std::mutex> l(local_->lock);
        local_->failing["SaveConfig"] = HRESULT(0x80010005);
    }
    ui_.files = {platform::FromUtf8(machine_.path("not-written.cfg"))};
    manager_->Command(console_->NodeOf(fresh), 32791);
    EXPECT_FALSE(fs::exists(machine_.path("not-written.cfg")));
}

// ---- profiles

TEST(NewNames, TheFirstFreeNumberComparesExactly) {
    // Counts up from 1 and takes the first number whose name is not listed. With Group1 and Group3
    // the gap at 2 is filled. "group1" does not block "Group1", since the comparison respects
    // case.
    struct Case {
        std::vector<std::wstring> listed;
        const wchar_t* name;
    } cases[] = {
        {{}, L"Group1"},
        {{L"Group1", L"Group2"}, L"Group3"},
        {{L"group1"}, L"Group1"},
        {{L"Group1", L"Group3"}, L"Group2"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.name, FirstFreeName(L"Group", c.listed));
}

TEST_F(Tree, AddingAProfileTakesTheFirstFreeNumber) {
    local_->profiles = {L"Default", L"Profile1", L"Profile3"};
    Open();
    HSCOPEITEM profiles = Open({L"local", L"Profiles"});
    console_->Expand(profiles);
    manager_->Command(console_->NodeOf(profiles), 32769);
    EXPECT_EQ(1, local_->Count("CreateNewProfile(Profile2)"));
    EXPECT_EQ(L"Profile2", console_->ChildTexts(profiles).back());
    EXPECT_EQ(console_->selected, console_->ItemOf(console_->NodeOf(profiles)->Children().back()));
    // The list is emptied on the server while the tree still shows its profiles. The new name is
    // Profile1, so the free number is looked up in the server's current list and not among the
    // items of the tree.
    local_->profiles.clear();
    manager_->Command(console_->NodeOf(profiles), 32769);
    EXPECT_EQ(1, local_->Count("CreateNewProfile(Profile1)"));
}

TEST_F(Tree, DeletingProfiles) {
    local_->profiles = {L"Default", L"Sales"};
    Open();
    HSCOPEITEM def = Open({L"local", L"Profiles", L"Default profile"});
    // The default profile is refused at once, with a message in place of the question, and the
    // server is not called.
    manager_->Command(console_->NodeOf(def), 32770);
    EXPECT_EQ((std::vector<std::string>{"Profiles|DefaultStays|48"}), ui_.boxes);
    EXPECT_EQ(0, local_->Count("DeleteProfile"));
    HSCOPEITEM sales = Open({L"local", L"Profiles", L"Sales"});
    ui_.boxAnswers = {IDNO};
    manager_->Command(console_->NodeOf(sales), 32770);
    EXPECT_TRUE(console_->Exists(sales));
    EXPECT_EQ("Delete profile Sales|Delete this profile?|4", ui_.boxes.back());
    {
        std::lock_guard<std::mutex> l(local_->lock);
        // The user agrees but the server refuses. The node goes after the server has deleted the
        // profile, otherwise the tree would hide a profile that still exists.
        local_->failing["DeleteProfile"] = HRESULT(0x80010005);
    }
    ui_.boxAnswers = {IDYES};
    manager_->Command(console_->NodeOf(sales), 32770);
    EXPECT_TRUE(console_->Exists(sales)) << "a refused deletion leaves the node";
    {
        std::lock_guard<std::mutex> l(local_->lock);
        local_->failing.clear();
    }
    ui_.boxAnswers = {IDYES};
    manager_->Command(console_->NodeOf(sales), 32770);
    EXPECT_FALSE(console_->Exists(sales));
    EXPECT_EQ((std::vector<std::wstring>{L"Default"}), local_->profiles);
}

TEST_F(Tree, RenamingAProfileInTheTree) {
    // The typed name is trimmed first, so " Marketing " is sent as Marketing and blanks alone
    // count as empty. A name that another profile has in other letters is taken; the profile's own
    // name in other letters changes nothing and shows no message. The shown text of the default
    // profile has a message of its own when typed exactly.
    struct Case {
        const wchar_t* node;
        const wchar_t* typed;
        const char* box;    // the console or window box shown; "" for none
        const char* server; // the server's call; "" for none
        const char* shownAfter;
    } cases[] = {
        {L"Sales", L" Marketing ", "", "RenameProfile(Sales,Marketing)", "Marketing"},
        {L"Sales", L"A$B", "MessageBox(RenamingToNull)", "", "Sales"},
        {L"Sales", L"A:B", "MessageBox(RenamingToNull)", "", "Sales"},
        {L"Sales", L"   ", "MessageBox(RenamingToNull)", "", "Sales"},
        {L"Sales", L"MARKETING", "MessageBox(MatchProfile)", "", "Sales"},
        {L"Sales", L"SALES", "", "", "Sales"},
        {L"Sales", L"Default profile", "window:That name belongs to the default profile.", "", "Sales"},
        {L"Sales", L"DEFAULT PROFILE", "MessageBox(MatchProfile)", "", "Sales"},
        {L"Default profile", L"Other", "MessageBox(RenameDefaultProfile)", "", "Default profile"},
    };
    for (const Case& c : cases) {
        // Marketing exists only where a case says so.
        local_->profiles = {L"Default", L"Sales",
                            std::wstring(c.typed) == L"MARKETING" ? L"Marketing" : L"Other2"};
        local_->calls.clear();
        ui_.boxes.clear();
        Open();
        HSCOPEITEM item = Open({L"local", L"Profiles", c.node});
        ASSERT_NE(0, item);
        // Never selected: the old name is still the node's own.
        console_->calls.clear();
        // Does what the editor of the item does when the user finishes: the node decides about the
        // name, and the item then shows the node's text. After a refusal that is the old name
        // again.
        console_->Rename(item, c.typed);
        std::string box;
        for (const std::string& call : console_->calls)
            if (call.rfind("MessageBox(", 0) == 0)
                box = call;
        // A recorded box reads "caption|text|style". Taking what lies between the first and the
        // last bar leaves the text, and a bar inside the text would do no harm. The "window:" in
        // front tells these boxes from the console's own.
        if (!ui_.boxes.empty())
            box = "window:" +
                  ui_.boxes.back().substr(ui_.boxes.back().find('|') + 1,
                                          ui_.boxes.back().rfind('|') - ui_.boxes.back().find('|') - 1);
        EXPECT_EQ(c.box, box) << Narrow(c.typed);
        // A case without an expected call searches for the bare method name and wants a count of
        // 0, so a rename with wrong arguments is noticed as well.
        EXPECT_EQ(std::string(c.server).empty() ? 0 : 1,
                  local_->Count(c.server[0] ? c.server : "RenameProfile"))
            << Narrow(c.typed);
        if (!std::string(c.server).empty()) {
            EXPECT_EQ(0, local_->Count("RenameProfile(,")) << "never an empty old name";
        }
        EXPECT_EQ(c.shownAfter, Narrow(console_->Text(item))) << Narrow(c.typed);
        Close();
    }
}

TEST_F(Tree, TheProfileListPageKeepsTheTreeInStep) {
    local_->profiles = {L"Default", L"Sales"};
    Open();
    HSCOPEITEM profiles = Open({L"local", L"Profiles"});
    CSnapInNode* container = console_->NodeOf(profiles);
    // The page's calls change the tree alone, as the page has already dealt with the server. The
    // new node also becomes the selected one.
    container->AddChildNode(console_.get(), L"Legal");
    EXPECT_EQ((std::vector<std::string>{"Default profile", "Sales", "Legal"}),
              Strings(console_->ChildTexts(profiles)));
    EXPECT_EQ(L"Legal", console_->NodeOf(console_->selected)->Property(L"ProfileName"));
    // RenameChildNode answers whether the new name may be used and changes nothing in the tree;
    // SetChildNodeName makes the change afterwards. "legal" is refused because Legal exists, and
    // an old name that is not in the tree gives 0 too.
    EXPECT_EQ(0, container->RenameChildNode(console_.get(), L"Sales", L"legal")) << "taken";
    EXPECT_EQ(1, container->RenameChildNode(console_.get(), L"Sales", L"Finance"));
    EXPECT_EQ(0, container->RenameChildNode(console_.get(), L"Nobody", L"Finance"));
    container->SetChildNodeName(console_.get(), L"Sales", L"Finance");
    EXPECT_EQ((std::vector<std::string>{"Default profile", "Finance", "Legal"}),
              Strings(console_->ChildTexts(profiles)));
    // Names that the tree does not know are passed over without a message.
    container->SetChildNodeName(console_.get(), L"Nobody", L"X");
    container->DeleteChildNode(console_.get(), L"Nobody");
    container->DeleteChildNode(console_.get(), L"Legal");
    EXPECT_EQ((std::vector<std::string>{"Default profile", "Finance"}),
              Strings(console_->ChildTexts(profiles)));
    EXPECT_EQ(0, local_->Count("DeleteProfile")) << "the page has told the server itself";
    // The overview pages' links select a child by kind, also of a node never expanded;
    // a kind without a child does nothing.
    HSCOPEITEM finance = Child(profiles, L"Finance");
    // Finance was not expanded, so its children have no items yet; selecting one has to expand the
    // parent first.
    console_->NodeOf(finance)->SelectChildNode(console_.get(), NodeKind::Spam);
    EXPECT_EQ(L"Spam", console_->Text(console_->selected));
    console_->NodeOf(finance)->SelectChildNode(console_.get(), NodeKind::Version);
    EXPECT_EQ(L"Spam", console_->Text(console_->selected));
}

// ---- groups

TEST_F(Tree, AddingAndDeletingGroups) {
    local_->groups = {L"Group1", L"Group2"};
    Open();
    HSCOPEITEM groups = Open({L"local", L"Groups"});
    console_->Expand(groups);
    manager_->Command(console_->NodeOf(groups), 32771);
    EXPECT_EQ(1, local_->Count("CreateNewGroup(Group3)"));
    // The lookup works without another expansion because the groups container was already expanded
    // and the new node is inserted at once.
    HSCOPEITEM added = Child(groups, L"Group3");
    ASSERT_NE(0, added);
    EXPECT_FALSE(console_->HasExpander(added));
    ui_.boxAnswers = {IDNO};
    manager_->Command(console_->NodeOf(added), 32772);
    EXPECT_TRUE(console_->Exists(added));
    {
        std::lock_guard<std::mutex> l(local_->lock);
        local_->failing["DeleteGroup"] = HRESULT(0x80010005);
    }
    ui_.boxAnswers = {IDYES};
    manager_->Command(console_->NodeOf(added), 32772);
    EXPECT_TRUE(console_->Exists(added));
    {
        std::lock_guard<std::mutex> l(local_->lock);
        local_->failing.clear();
    }
    ui_.boxAnswers = {IDYES};
    manager_->Command(console_->NodeOf(added), 32772);
    EXPECT_FALSE(console_->Exists(added));
    EXPECT_EQ(groups, console_->selected) << "the container is selected";
}

TEST_F(Tree, RenamingAGroupInTheTree) {
    // Groups follow other rules than profiles: "$" is allowed in a name, while "?" is refused by a
    // window box and not by the console's message box. Trimming, the empty name and the comparison
    // without case work as they do for profiles.
    struct Case {
        const wchar_t* typed;
        const char* box;
        const char* server;
        const char* shownAfter;
    } cases[] = {
        {L" Buyers ", "", "RenameGroup(Sales,Buyers)", "Buyers"},
        {L"A?B", "window:BadNameSymbols", "", "Sales"},
        {L"A$B", "", "RenameGroup(Sales,A$B)", "A$B"},
        {L"", "MessageBox(RenamingToNull)", "", "Sales"},
        {L"SALES", "", "", "Sales"},
        {L"MARKETING", "MessageBox(MatchGroup)", "", "Sales"},
    };
    for (const Case& c : cases) {
        local_->groups = {L"Sales", L"Marketing"};
        auto other = servers_.Add(L"mail2");
        other->groups = {L"Elsewhere"};
        Remember({L"local", L"mail2"});
        local_->calls.clear();
        ui_.boxes.clear();
        Open();
        HSCOPEITEM item = Open({L"local", L"Groups", L"Sales"});
        // The group selected last belongs to the other server: its name is no old name here.
        HSCOPEITEM elsewhere = Open({L"mail2", L"Groups", L"Elsewhere"});
        ASSERT_NE(0, elsewhere);
        // The name of the selected group is one value shared by the group nodes of all servers.
        // Selecting Elsewhere last makes it differ from the group being renamed. If the rename
        // took its old name from there, the server would be asked to rename Elsewhere instead of
        // Sales.
        console_->SelectScopeItem(item);
        console_->SelectScopeItem(elsewhere);
        ASSERT_EQ(L"Elsewhere", CGroupNode::SelectedGroupName());
        console_->calls.clear();
        console_->Rename(item, c.typed);
        std::string box;
        for (const std::string& call : console_->calls)
            if (call.rfind("MessageBox(", 0) == 0)
                box = call;
        if (!ui_.boxes.empty())
            box = "window:" +
                  ui_.boxes.back().substr(ui_.boxes.back().find('|') + 1,
                                          ui_.boxes.back().rfind('|') - ui_.boxes.back().find('|') - 1);
        EXPECT_EQ(c.box, box) << Narrow(c.typed);
        EXPECT_EQ(std::string(c.server).empty() ? 0 : 1,
                  local_->Count(c.server[0] ? c.server : "RenameGroup"))
            << Narrow(c.typed);
        EXPECT_EQ(0, other->Count("RenameGroup")) << "the other server's group stays";
        EXPECT_EQ(c.shownAfter, Narrow(console_->Text(item))) << Narrow(c.typed);
        // The shown text and the GroupName property are separate. The property is what later calls
        // use as the old name, so it has to follow an accepted rename.
        if (std::string(c.server).size()) {
            EXPECT_EQ(platform::FromUtf8(c.shownAfter), console_->NodeOf(item)->Property(L"GroupName"));
        }
        Close();
    }
}

TEST_F(Tree, TheGroupListPageKeepsTheTreeInStep) {
    local_->groups = {L"Sales"};
    Open();
    HSCOPEITEM groups = Open({L"local", L"Groups"});
    CSnapInNode* container = console_->NodeOf(groups);
    container->AddChildNode(console_.get(), L"Legal");
    EXPECT_EQ((std::vector<std::string>{"Sales", "Legal"}), Strings(console_->ChildTexts(groups)));
    EXPECT_FALSE(console_->HasExpander(Child(groups, L"Legal")));
    EXPECT_EQ(0, container->RenameChildNode(console_.get(), L"Sales", L"X")) << "no check for groups";
    // Changes the shown text and the GroupName property together; the checks that follow read
    // both.
    container->SetChildNodeName(console_.get(), L"Sales", L"Buyers");
    EXPECT_EQ((std::vector<std::string>{"Buyers", "Legal"}), Strings(console_->ChildTexts(groups)));
    EXPECT_EQ(L"Buyers", console_->NodeOf(Child(groups, L"Buyers"))->Property(L"GroupName"));
    container->DeleteChildNode(console_.get(), L"Nobody");
    container->DeleteChildNode(console_.get(), L"Legal");
    EXPECT_EQ((std::vector<std::string>{"Buyers"}), Strings(console_->ChildTexts(groups)));
}

TEST_F(Tree, AServerWhoseListsCannotBeReadStillGetsItsNode) {
    {
        // Set before Open, so the first attempt to read the lists already fails.
        std::lock_guard<std::mutex> l(local_->lock);
        local_->failing["GetProfilesList"] = HRESULT(0x80010005);
        local_->failing["GetGroupsList"] = HRESULT(0x80010005);
    }
    Open();
    EXPECT_NE(0, Open({L"local", L"Profiles"}));
    EXPECT_TRUE(console_->ChildTexts(Open({L"local", L"Groups"})).empty());
    // One box per list: the groups are still asked for after the profiles have failed, and neither
    // failure takes the server out of the tree. The containers are there, just without names below
    // them.
    EXPECT_EQ(2u, ui_.boxes.size());
    EXPECT_EQ(0u, ui_.boxes[0].find("Error|ShowErrorOnAddProfile\r\n0x80010005: "));
}

} // namespace
