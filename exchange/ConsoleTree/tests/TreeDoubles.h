// Doubles for the tree's tests: a console that keeps a scope pane of its own and
// records every call the tree makes on it, a user interface that answers from a
// script, a console control that records its Setup3 calls, and administration servers
// kept in memory (profiles and groups with the server's rules) behind connection
// objects made by the connection table's factory.
#pragma once

#include "admin/AdminLink/AdminLink.h"
#include "exchange/ConsoleTree/ConsoleTreeManager.h"
#include "exchange/ConsoleTree/ServerConnectionImpl.h"
#include "platform/automation/OleAuto.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace treetest {

std::string Narrow(const std::wstring& w);

// One administration server: its profiles and groups in the order it lists them,
// whether it answers, and the calls it received.
struct FakeServer {
    std::vector<std::wstring> profiles{L"Default"};
    std::vector<std::wstring> groups;
    std::atomic<bool> reachable{true};
    // The user and password a connection must hand in; empty: any.
    std::wstring user, password;
    std::map<std::string, HRESULT> failing; // method name -> result
    std::string config = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Config/>";
    std::vector<std::string> calls;
    std::mutex lock;
    void Record(const std::string& call) {
        std::lock_guard<std::mutex> l(lock);
        calls.push_back(call);
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> l(lock);
        return calls;
    }
    int Count(const std::string& prefix) {
        std::lock_guard<std::mutex> l(lock);
        return int(std::count_if(calls.begin(), calls.end(),
                                 [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
    }
};

class FakeServers {
public:
    std::shared_ptr<FakeServer> Add(const std::wstring& name) {
        std::lock_guard<std::mutex> l(m_lock);
        auto s = std::make_shared<FakeServer>();
        m_servers[name] = s;
        return s;
    }
    std::shared_ptr<FakeServer> Find(const std::wstring& name) {
        std::lock_guard<std::mutex> l(m_lock);
        auto f = m_servers.find(name);
        return f == m_servers.end() ? nullptr : f->second;
    }
    int linksMade = 0;

private:
    std::mutex m_lock;
    std::map<std::wstring, std::shared_ptr<FakeServer>> m_servers;
};

class FakeLink : public IKRXExchAdminLink, public IKRXExchAdminLinkStatistics, public IKRXExchAdminLinkLogon {
public:
    explicit FakeLink(FakeServers* servers) : m_servers(servers) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG r = --m_refs;
        if (!r)
            delete this;
        return r;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetLogonCredentials(BSTR user, BSTR password) override {
        m_user = user ? user : L"";
        m_password = password ? password : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CheckConnection() override;
    HRESULT STDMETHODCALLTYPE CheckLoginParameters(BSTR, BSTR, INT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Connect(BSTR bstrServerName) override;
    HRESULT STDMETHODCALLTYPE DisConnect() override;
    HRESULT STDMETHODCALLTYPE SetSettings(BSTR, SAFEARRAY*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSettings(BSTR, SAFEARRAY*, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetProtectedSettings(BSTR, SAFEARRAY*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetProtectedSettings(BSTR, SAFEARRAY*, SAFEARRAY**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SimpleResolveObject(BSTR, BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetObjectGUID(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetADGroupList(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DeleteRegKey(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CopyRegKey(BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetRulesList(BSTR, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetRule(BSTR, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DeleteRule(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIncidents(LONG, LONG, SAFEARRAY*, SAFEARRAY**, LONG*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ClearIncidents(VARIANT, LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetProfilesList(BSTR bstrProfile, SAFEARRAY** psaProfiles) override;
    HRESULT STDMETHODCALLTYPE GetGroupsList(BSTR bstrProfile, SAFEARRAY** psaGroups) override;
    HRESULT STDMETHODCALLTYPE GetReportsList(BSTR, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetExchangeVersion(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetFileAsSetting(BSTR, BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetFileAsSetting(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetAttrByGUID(BSTR, BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateNewProfile(BSTR bstrProfileName) override;
    HRESULT STDMETHODCALLTYPE RenameProfile(BSTR bstrOldProfileName, BSTR bstrNewProfileName) override;
    HRESULT STDMETHODCALLTYPE DeleteProfile(BSTR bstrProfileName) override;
    HRESULT STDMETHODCALLTYPE CreateNewGroup(BSTR bstrGroupName) override;
    HRESULT STDMETHODCALLTYPE RenameGroup(BSTR bstrOldGroupName, BSTR bstrNewGroupName) override;
    HRESULT STDMETHODCALLTYPE DeleteGroup(BSTR bstrGroupName) override;
    HRESULT STDMETHODCALLTYPE SetReport(SAFEARRAY*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTaskEnabled(BSTR, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetTaskEnabled(BSTR, LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ForceTaskExecution(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetReportTriggers(BSTR, SAFEARRAY**, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SendSimpleAttachMessage(BSTR, BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SaveConfig(BSTR* pbstrConfig, BSTR bstrAppPath) override;
    HRESULT STDMETHODCALLTYPE LoadConfig(BSTR bstrConfig, BSTR bstrAppPath) override;
    HRESULT STDMETHODCALLTYPE AppendGroupsInfo(BSTR bstrAppPath, BSTR* pbstrConfigFileBuffer) override;
    HRESULT STDMETHODCALLTYPE EraseGroupsInfo(BSTR* pbstrConfigFileBuffer) override;
    HRESULT STDMETHODCALLTYPE GetProductInfo(SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE WriteFileContents(BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetServerName(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetExchStoresList(BSTR, SAFEARRAY**, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DeleteRegValue(BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDirectRegDWORDValue(BSTR, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetADGCServerName(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CheckAccountExistence(BSTR, BSTR, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSelectedNotificator(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetSelectedNotificator(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SendTestMessage(BSTR, SAFEARRAY*, SAFEARRAY*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetStat(BSTR, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetItems(BSTR, LONG, LONG, SAFEARRAY**, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DeleteItems(BSTR, SAFEARRAY*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ScaningItems(BSTR, SAFEARRAY*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetItem(BSTR, BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetItem2(BSTR, BSTR, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Purge(BSTR, LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ClearStat(BSTR) override { return E_NOTIMPL; }

private:
    virtual ~FakeLink() = default;
    // The server, when connected and answering; the call is recorded.
    HRESULT Enter(const std::string& call, std::shared_ptr<FakeServer>* server);

    std::atomic<ULONG> m_refs{1};
    FakeServers* m_servers;
    std::shared_ptr<FakeServer> m_server;
    std::wstring m_name, m_user, m_password;
};

// The console control of a window: every Setup3 as a text, in order.
class FakeControl : public IResultControl {
public:
    ULONG Setup3(ULONG kind, IUnknown* connection, const std::wstring& host, const std::wstring& profile,
                 const std::wstring& group, IConsole2* console, INodeIntf* node) override;
    std::vector<std::string> calls;
    INodeIntf* lastNode = nullptr;
    IConsole2* lastConsole = nullptr;
};

// A console with its own scope pane. Item ids count from 1 (the root's item is the
// first inserted by Attach). Every call on it is recorded as a line of text. As the
// console does, an item gets the expand notification the first time it expands.
class FakeConsole : public IConsole2, public IConsoleNameSpace2, public IConsole {
public:
    FakeConsole();
    // Inserts the root's item and hands the console to the manager.
    void Attach(CConsoleTreeManager* manager);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE MessageBox(LPCWSTR text, LPCWSTR title, UINT style, int* result) override;

    HRESULT STDMETHODCALLTYPE InsertItem(SCOPEDATAITEM* item) override;
    HRESULT STDMETHODCALLTYPE DeleteItem(HSCOPEITEM item, BOOL deleteThis) override;
    HRESULT STDMETHODCALLTYPE GetChildItem(HSCOPEITEM item, HSCOPEITEM* child) override;
    HRESULT STDMETHODCALLTYPE SetItem(HSCOPEITEM item) override;
    HRESULT STDMETHODCALLTYPE Expand(HSCOPEITEM item) override;

    HRESULT STDMETHODCALLTYPE SelectScopeItem(HSCOPEITEM item) override;
    HRESULT STDMETHODCALLTYPE Expand(HSCOPEITEM item, BOOL expand) override;
    HRESULT STDMETHODCALLTYPE QueryResultView(IResultControl** control) override;
    HRESULT STDMETHODCALLTYPE SetRenameVerb(BOOL enabled) override;
    HRESULT STDMETHODCALLTYPE ShowTopic(const wchar_t* topic) override;

    // The scope pane: the display texts of an item's children, in order.
    std::vector<std::wstring> ChildTexts(HSCOPEITEM item);
    std::wstring Text(HSCOPEITEM item);
    bool HasExpander(HSCOPEITEM item);
    CSnapInNode* NodeOf(HSCOPEITEM item);
    HSCOPEITEM ItemOf(const CSnapInNode* node);
    // The user renames an item in place: the rename notification, then the text again.
    HRESULT Rename(HSCOPEITEM item, const std::wstring& text);
    bool Exists(HSCOPEITEM item) const { return m_items.count(item) > 0; }

    std::vector<std::string> calls;
    FakeControl control;
    std::deque<int> boxAnswers; // answers of console boxes (IDOK when empty)
    std::vector<std::string> boxes;
    HSCOPEITEM rootItem = 0;
    HSCOPEITEM selected = 0;
    // A console call that fails: the name of the call, and the result.
    std::string failing;
    HRESULT failure = E_FAIL;

private:
    struct Item {
        CSnapInNode* node = nullptr;
        HSCOPEITEM parent = 0;
        std::vector<HSCOPEITEM> children;
        bool expander = true;
        bool expanded = false;
    };
    bool Fails(const std::string& call) const { return failing == call; }
    void Remove(HSCOPEITEM item);

    CConsoleTreeManager* m_manager = nullptr;
    std::map<HSCOPEITEM, Item> m_items;
    HSCOPEITEM m_next = 1;
};

// The program's user interface: boxes and dialogs answered from a script; work meant
// for another thread runs in place, and posted calls wait for RunPosted.
class FakeUi : public IConsoleUi {
public:
    int WindowBox(const std::wstring& text, const std::wstring& caption, unsigned style) override;
    bool AskServerName(const std::vector<std::wstring>& history, const std::wstring& title,
                       const std::wstring& prompt, const std::wstring& okText, const std::wstring& cancelText,
                       std::wstring* name) override;
    bool ChooseFile(const FileChoice& choice, std::wstring* path) override;
    void RunBlocking(const std::function<void()>& work) override;
    void Post(std::function<void()> call) override;
    // Runs the posted calls; their number.
    int RunPosted();
    size_t Posted();

    std::deque<int> boxAnswers;           // IDOK when empty
    std::deque<std::wstring> serverNames; // one per dialog; none left: Cancel
    std::deque<std::wstring> files;       // one per file dialog; none left: Cancel
    std::vector<std::string> boxes;       // "caption|text|style"
    std::vector<std::vector<std::wstring>> dialogHistories;
    std::vector<FileChoice> fileChoices;
    int blocking = 0;

private:
    std::mutex m_lock;
    std::vector<std::function<void()>> m_posted;
};

} // namespace treetest
