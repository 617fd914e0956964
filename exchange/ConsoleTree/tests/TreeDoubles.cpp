#include "exchange/ConsoleTree/tests/TreeDoubles.h"

#include "platform/base/Text.h"

#include <cwctype>

namespace treetest {

std::string Narrow(const std::wstring& w) {
    return platform::ToUtf8(w);
}

namespace {

constexpr HRESULT kUnreachable = HRESULT(0x800106BA);
constexpr HRESULT kRefused = HRESULT(0x80010005);
constexpr HRESULT kNoSuchKey = HRESULT(0x80010002);
constexpr HRESULT kTaken = HRESULT(0x800100B7);

// Compares without regard to case, one character at a time, so "Default" and "DEFAULT" are the
// same name. The size check also keeps the loop from reading past the end of b.
bool Same(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towupper(a[i]) != std::towupper(b[i]))
            return false;
    return true;
}

std::string Arg(BSTR b) {
    return Narrow(b ? b : L"");
}

// Returns a new zero-based array that the caller must destroy. SafeArrayPutElement stores its own
// copy of the string, so the temporary BSTR has to be freed on each pass.
SAFEARRAY* Names(const std::vector<std::wstring>& names) {
    SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, 0, ULONG(names.size()));
    for (LONG i = 0; i < LONG(names.size()); ++i) {
        BSTR b = SysAllocString(names[i].c_str());
        SafeArrayPutElement(a, &i, b);
        SysFreeString(b);
    }
    return a;
}

std::vector<std::wstring>::iterator FindName(std::vector<std::wstring>& list, const std::wstring& name) {
    return std::find_if(list.begin(), list.end(), [&](const std::wstring& n) { return Same(n, name); });
}

// A null name counts as empty, and an empty name gets the same result as a duplicate. New names go
// to the end, so the list keeps the order of creation.
HRESULT Create(std::vector<std::wstring>& list, BSTR name) {
    std::wstring n = name ? name : L"";
    if (n.empty() || FindName(list, n) != list.end())
        return kTaken;
    list.push_back(n);
    return S_OK;
}

HRESULT Rename(std::vector<std::wstring>& list, BSTR oldName, BSTR newName) {
    std::wstring o = oldName ? oldName : L"", n = newName ? newName : L"";
    auto found = FindName(list, o);
    if (o.empty() || found == list.end())
        return kNoSuchKey;
    // The duplicate check is skipped when the two names differ only in case; otherwise "default"
    // to "Default" would find the entry itself and be refused.
    if (!Same(o, n) && FindName(list, n) != list.end())
        return kTaken;
    *found = n;
    return S_OK;
}

HRESULT Delete(std::vector<std::wstring>& list, BSTR name) {
    auto found = FindName(list, name ? name : L"");
    if (found == list.end())
        return kNoSuchKey;
    list.erase(found);
    return S_OK;
}

} // namespace

HRESULT FakeLink::QueryInterface(REFIID riid, void** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    // The link has three interface bases, so a plain cast to IUnknown would be ambiguous. IUnknown
    // and IDispatch both go through IKRXExchAdminLink, which also gives the one stable IUnknown
    // pointer that COM identity requires.
    if (riid == IID_IUnknown || riid == IID_IKRXExchAdminLink || riid == IID_IDispatch)
        *out = static_cast<IKRXExchAdminLink*>(this);
    else if (riid == IID_IKRXExchAdminLinkStatistics)
        *out = static_cast<IKRXExchAdminLinkStatistics*>(this);
    else if (riid == IID_IKRXExchAdminLinkLogon)
        *out = static_cast<IKRXExchAdminLinkLogon*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

// Hands out a shared copy of the server, so the caller can go on using it even after m_server is
// reset. The results are tried in order: not connected, then a scripted result for the method,
// then reachability. A connected call is recorded even when it goes on to fail.
HRESULT FakeLink::Enter(const std::string& call, std::shared_ptr<FakeServer>* server) {
    *server = m_server;
    if (!m_server)
        return HRESULT(0x800106A6);
    // Record takes the server's lock itself, and that mutex is not recursive, so this must stay
    // outside the locked block below. For the same reason callers lock only after Enter has
    // returned.
    m_server->Record(call);
    // The key for the failing map is the text before the first parenthesis: "RenameProfile(A,B)"
    // gives "RenameProfile".
    std::string method = call.substr(0, call.find('('));
    {
        std::lock_guard<std::mutex> l(m_server->lock);
        auto f = m_server->failing.find(method);
        if (f != m_server->failing.end())
            return f->second;
    }
    return m_server->reachable ? S_OK : kUnreachable;
}

// Does not go through Enter, so an entry for Connect in the failing map has no effect here.
// linksMade counts every attempt, failed ones included. An unknown or unreachable server records
// nothing, while a refused logon is already recorded. m_server changes only on success.
HRESULT FakeLink::Connect(BSTR bstrServerName) {
    m_name = bstrServerName ? bstrServerName : L"";
    ++m_servers->linksMade;
    std::shared_ptr<FakeServer> server = m_servers->Find(m_name);
    if (!server || !server->reachable)
        return kUnreachable;
    server->Record("Connect(" + Narrow(m_name) + ")");
    // An empty user on the server admits any credentials, even if a password is set there.
    // Otherwise both must match exactly, including case, so SetLogonCredentials has to come before
    // Connect.
    if (!server->user.empty() && (m_user != server->user || m_password != server->password))
        return kRefused;
    m_server = server;
    return S_OK;
}

HRESULT FakeLink::DisConnect() {
    std::shared_ptr<FakeServer> s;
    HRESULT hr = Enter("DisConnect()", &s);
    // The link lets go of the server whatever Enter returned, so a scripted failure still leaves
    // it disconnected.
    m_server.reset();
    return hr;
}

HRESULT FakeLink::CheckConnection() {
    std::shared_ptr<FakeServer> s;
    return Enter("CheckConnection()", &s);
}

// The argument is only recorded and does not filter the list. An empty list comes back as a null
// array with S_OK, so callers must handle null as "no profiles".
HRESULT FakeLink::GetProfilesList(BSTR bstrProfile, SAFEARRAY** psaProfiles) {
    std::shared_ptr<FakeServer> s;
    if (HRESULT hr = Enter("GetProfilesList(" + Arg(bstrProfile) + ")", &s); FAILED(hr))
        return hr;
    std::lock_guard<std::mutex> l(s->lock);
    *psaProfiles = s->profiles.empty() ? nullptr : Names(s->profiles);
    return S_OK;
}

HRESULT FakeLink::GetGroupsList(BSTR bstrProfile, SAFEARRAY** psaGroups) {
    std::shared_ptr<FakeServer> s;
    if (HRESULT hr = Enter("GetGroupsList(" + Arg(bstrProfile) + ")", &s); FAILED(hr))
        return hr;
    std::lock_guard<std::mutex> l(s->lock);
    *psaGroups = s->groups.empty() ? nullptr : Names(s->groups);
    return S_OK;
}

// Forms the whole body of a list method: the call is recorded and checked by Enter, then the body
// expression runs with the server's lock held. The expression may use s, which the macro declares.
#define FAKE_LIST_CALL(call, text, body)                                                                     \
    std::shared_ptr<FakeServer> s;                                                                           \
    if (HRESULT hr = Enter(text, &s); FAILED(hr))                                                            \
        return hr;                                                                                           \
    std::lock_guard<std::mutex> l(s->lock);                                                                  \
    return body;

HRESULT FakeLink::CreateNewProfile(BSTR n){
    FAKE_LIST_CALL(CreateNewProfile, "CreateNewProfile(" + Arg(n) + ")",
                   Create(s->profiles, n))} HRESULT FakeLink::RenameProfile(BSTR o, BSTR n){
    FAKE_LIST_CALL(RenameProfile, "RenameProfile(" + Arg(o) + "," + Arg(n) + ")",
                   Rename(s->profiles, o, n))} HRESULT FakeLink::DeleteProfile(BSTR n){
    FAKE_LIST_CALL(DeleteProfile, "DeleteProfile(" + Arg(n) + ")",
                   Delete(s->profiles, n))} HRESULT FakeLink::CreateNewGroup(BSTR n){
    FAKE_LIST_CALL(CreateNewGroup, "CreateNewGroup(" + Arg(n) + ")",
                   Create(s->groups, n))} HRESULT FakeLink::RenameGroup(BSTR o, BSTR n){
    FAKE_LIST_CALL(RenameGroup, "RenameGroup(" + Arg(o) + "," + Arg(n) + ")",
                   Rename(s->groups, o, n))} HRESULT FakeLink::DeleteGroup(BSTR n){
    FAKE_LIST_CALL(DeleteGroup, "DeleteGroup(" + Arg(n) + ")", Delete(s->groups, n))}

// Converts the stored UTF-8 text to a new BSTR, which the caller must free.
HRESULT FakeLink::SaveConfig(BSTR* pbstrConfig, BSTR bstrAppPath) {
    std::shared_ptr<FakeServer> s;
    if (HRESULT hr = Enter("SaveConfig(" + Arg(bstrAppPath) + ")", &s); FAILED(hr))
        return hr;
    std::lock_guard<std::mutex> l(s->lock);
    *pbstrConfig = SysAllocString(platform::FromUtf8(s->config).c_str());
    return S_OK;
}

HRESULT FakeLink::AppendGroupsInfo(BSTR bstrAppPath, BSTR*) {
    std::shared_ptr<FakeServer> s;
    return Enter("AppendGroupsInfo(" + Arg(bstrAppPath) + ")", &s);
}

HRESULT FakeLink::EraseGroupsInfo(BSTR*) {
    std::shared_ptr<FakeServer> s;
    return Enter("EraseGroupsInfo()", &s);
}

// Only the application path goes into the recorded call; the configuration text itself is kept in
// the server's config, where SaveConfig will return it.
HRESULT FakeLink::LoadConfig(BSTR bstrConfig, BSTR bstrAppPath) {
    std::shared_ptr<FakeServer> s;
    if (HRESULT hr = Enter("LoadConfig(" + Arg(bstrAppPath) + ")", &s); FAILED(hr))
        return hr;
    std::lock_guard<std::mutex> l(s->lock);
    s->config = Arg(bstrConfig);
    return S_OK;
}

ULONG FakeControl::Setup3(ULONG kind, IUnknown* connection, const std::wstring& host,
                          const std::wstring& profile, const std::wstring& group, IConsole2* console,
                          INodeIntf* node) {
    // The connection is reduced to "link" or "null", so a test can compare the whole line without
    // knowing a pointer value.
    calls.push_back("Setup3(" + std::to_string(kind) + "," + (connection ? "link" : "null") + "," +
                    Narrow(host) + "," + Narrow(profile) + "," + Narrow(group) + ")");
    lastNode = node;
    lastConsole = console;
    return 0;
}

FakeConsole::FakeConsole() = default;

// On a new console the root gets id 1 and the first inserted item gets 2. The root's item is
// stored before Initialize, so that any console call made from inside it can already find the
// item.
void FakeConsole::Attach(CConsoleTreeManager* manager) {
    m_manager = manager;
    rootItem = m_next++;
    m_items[rootItem].node = manager->Root();
    manager->Initialize(static_cast<IConsole2*>(this));
}

// Takes no reference, because AddRef and Release return constants and the console's lifetime
// belongs to whoever created it.
HRESULT FakeConsole::QueryInterface(REFIID riid, void** out) {
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_IConsole2)
        *out = static_cast<IConsole2*>(this);
    else if (riid == IID_IConsoleNameSpace2)
        *out = static_cast<IConsoleNameSpace2*>(this);
    else if (riid == IID_IConsole)
        *out = static_cast<IConsole*>(this);
    else
        return E_NOINTERFACE;
    return S_OK;
}

HRESULT FakeConsole::MessageBox(LPCWSTR text, LPCWSTR title, UINT style, int* result) {
    boxes.push_back(Narrow(title ? title : L"") + "|" + Narrow(text ? text : L"") + "|" +
                    std::to_string(style));
    calls.push_back("MessageBox(" + Narrow(text ? text : L"") + ")");
    int answer = IDOK;
    if (!boxAnswers.empty()) {
        answer = boxAnswers.front();
        boxAnswers.pop_front();
    }
    if (result)
        *result = answer;
    return S_OK;
}

// The caller passes its node in lParam and the parent's id in relativeID, and reads the new id
// from ID. The call is recorded before the failure check, so refused inserts show up in calls too.
// An unknown parent returns the same failure value as a scripted failure.
HRESULT FakeConsole::InsertItem(SCOPEDATAITEM* item) {
    auto* node = reinterpret_cast<CSnapInNode*>(item->lParam);
    calls.push_back("InsertItem(" + std::to_string(item->relativeID) + "," +
                    Narrow(node ? node->DisplayName() : L"") + ")");
    if (Fails("InsertItem") || !m_items.count(item->relativeID))
        return failure;
    HSCOPEITEM id = m_next++;
    Item& it = m_items[id];
    it.node = node;
    it.parent = item->relativeID;
    // The expander is left out only when the caller both sets SDI_CHILDREN and gives a count of 0;
    // without the mask bit, cChildren is ignored.
    it.expander = !((item->mask & SDI_CHILDREN) && item->cChildren == 0);
    m_items[item->relativeID].children.push_back(id);
    item->ID = id;
    return S_OK;
}

void FakeConsole::Remove(HSCOPEITEM item) {
    auto f = m_items.find(item);
    if (f == m_items.end())
        return;
    // Walks a copy, because each nested Remove erases the child from this very vector. With
    // children 2, 3 and 4, removing 2 leaves 3 and 4 in the original while the loop goes on over
    // the copy.
    for (HSCOPEITEM child : std::vector<HSCOPEITEM>(f->second.children))
        Remove(child);
    HSCOPEITEM parent = f->second.parent;
    m_items.erase(item);
    if (m_items.count(parent)) {
        auto& siblings = m_items[parent].children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), item), siblings.end());
    }
    // Clears the selection without notifying the manager, so no later SelectScopeItem sends
    // deselect notifications for a node whose item is gone.
    if (selected == item)
        selected = 0;
}

// With deleteThis false the item stays and keeps its expanded flag, so a later Expand on it does
// not ask the manager to fill it again.
HRESULT FakeConsole::DeleteItem(HSCOPEITEM item, BOOL deleteThis) {
    calls.push_back("DeleteItem(" + std::to_string(item) + "," + (deleteThis ? "self" : "children") + ")");
    if (Fails("DeleteItem") || !m_items.count(item))
        return failure;
    if (deleteThis) {
        Remove(item);
    } else {
        for (HSCOPEITEM child : std::vector<HSCOPEITEM>(m_items[item].children))
            Remove(child);
    }
    return S_OK;
}

// An item without children gives S_OK with a child of 0, which is no valid id because ids start at
// 1.
HRESULT FakeConsole::GetChildItem(HSCOPEITEM item, HSCOPEITEM* child) {
    calls.push_back("GetChildItem(" + std::to_string(item) + ")");
    *child = 0;
    if (!m_items.count(item))
        return E_INVALIDARG;
    if (!m_items[item].children.empty())
        *child = m_items[item].children.front();
    return S_OK;
}

HRESULT FakeConsole::SetItem(HSCOPEITEM item) {
    calls.push_back("SetItem(" + std::to_string(item) + ")");
    return m_items.count(item) ? S_OK : E_INVALIDARG;
}

HRESULT FakeConsole::Expand(HSCOPEITEM item) {
    calls.push_back("Expand(" + std::to_string(item) + ")");
    if (Fails("Expand") || !m_items.count(item))
        return failure;
    if (m_items[item].expanded)
        return S_OK;
    // Set before Notify, so an Expand of the same item from inside the handler returns at once
    // instead of notifying again. The flag stays set even if the handler fails.
    m_items[item].expanded = true;
    return m_manager->Notify(m_items[item].node, MMCN_EXPAND, TRUE, item);
}

HRESULT FakeConsole::Expand(HSCOPEITEM item, BOOL expand) {
    if (!expand)
        return S_OK;
    return Expand(item);
}

// The old item is deselected and then hidden before the new one is shown and then selected.
// Choosing the item that is already selected runs the full sequence as well.
HRESULT FakeConsole::SelectScopeItem(HSCOPEITEM item) {
    calls.push_back("SelectScopeItem(" + std::to_string(item) + ")");
    if (Fails("SelectScopeItem") || !m_items.count(item))
        return failure;
    if (selected && m_items.count(selected)) {
        CSnapInNode* old = m_items[selected].node;
        // In the select notification the low word marks a scope item and the high word tells
        // whether it is being selected: 0x1 here is a deselect, 0x10001 below a select.
        m_manager->Notify(old, MMCN_SELECT, 0x1, 0);
        m_manager->Notify(old, MMCN_SHOW, FALSE, selected);
    }
    selected = item;
    CSnapInNode* node = m_items[item].node;
    m_manager->Notify(node, MMCN_SHOW, TRUE, item);
    m_manager->Notify(node, MMCN_SELECT, 0x10001, 0);
    return S_OK;
}

HRESULT FakeConsole::QueryResultView(IResultControl** out) {
    *out = &control;
    return S_OK;
}

HRESULT FakeConsole::SetRenameVerb(BOOL enabled) {
    calls.push_back(std::string("SetRenameVerb(") + (enabled ? "on" : "off") + ")");
    return S_OK;
}

HRESULT FakeConsole::ShowTopic(const wchar_t* topic) {
    calls.push_back("ShowTopic(" + Narrow(topic ? topic : L"") + ")");
    return S_OK;
}

std::vector<std::wstring> FakeConsole::ChildTexts(HSCOPEITEM item) {
    std::vector<std::wstring> out;
    if (m_items.count(item))
        for (HSCOPEITEM child : m_items[item].children)
            out.push_back(Text(child));
    return out;
}

// Asks the manager for the name on every call and stores nothing, so a renamed node shows its new
// text without any update to the item.
std::wstring FakeConsole::Text(HSCOPEITEM item) {
    if (!m_items.count(item) || !m_items[item].node)
        return L"";
    SCOPEDATAITEM info;
    info.mask = SDI_STR;
    info.lParam = reinterpret_cast<intptr_t>(m_items[item].node);
    m_manager->GetDisplayInfo(&info);
    return info.displayname ? info.displayname : L"";
}

bool FakeConsole::HasExpander(HSCOPEITEM item) {
    return m_items.count(item) && m_items[item].expander;
}

CSnapInNode* FakeConsole::NodeOf(HSCOPEITEM item) {
    return m_items.count(item) ? m_items[item].node : nullptr;
}

// Searches in order of id and returns the first item that shows the node, or 0 if there is none.
HSCOPEITEM FakeConsole::ItemOf(const CSnapInNode* node) {
    for (const auto& it : m_items)
        if (it.second.node == node)
            return it.first;
    return 0;
}

// Passes a pointer into text, which is valid only while Notify runs. Nothing in the item changes
// here; the handler's result is returned as it is.
HRESULT FakeConsole::Rename(HSCOPEITEM item, const std::wstring& text) {
    if (!m_items.count(item))
        return E_INVALIDARG;
    return m_manager->Notify(m_items[item].node, MMCN_RENAME, 0, reinterpret_cast<intptr_t>(text.c_str()));
}

int FakeUi::WindowBox(const std::wstring& text, const std::wstring& caption, unsigned style) {
    boxes.push_back(Narrow(caption) + "|" + Narrow(text) + "|" + std::to_string(style));
    // Without a scripted answer a yes/no box gets IDNO and other boxes get IDOK. The mask drops
    // the icon bits: MB_YESNO with MB_ICONQUESTION is 0x24, and masked it is 4, which is MB_YESNO.
    if (boxAnswers.empty())
        return (style & MB_TYPEMASK) == MB_YESNO ? IDNO : IDOK;
    int answer = boxAnswers.front();
    boxAnswers.pop_front();
    return answer;
}

bool FakeUi::AskServerName(const std::vector<std::wstring>& history, const std::wstring&, const std::wstring&,
                           const std::wstring&, const std::wstring&, std::wstring* name) {
    // The history is kept even when the dialog is then cancelled, so the number of entries equals
    // the number of dialogs asked for.
    dialogHistories.push_back(history);
    if (serverNames.empty())
        return false;
    *name = serverNames.front();
    serverNames.pop_front();
    return true;
}

bool FakeUi::ChooseFile(const FileChoice& choice, std::wstring* path) {
    fileChoices.push_back(choice);
    if (files.empty())
        return false;
    *path = files.front();
    files.pop_front();
    return true;
}

// Returns only after the work is done, on the caller's own thread; blocking counts the calls.
void FakeUi::RunBlocking(const std::function<void()>& work) {
    ++blocking;
    work();
}

void FakeUi::Post(std::function<void()> call) {
    std::lock_guard<std::mutex> l(m_lock);
    m_posted.push_back(std::move(call));
}

size_t FakeUi::Posted() {
    std::lock_guard<std::mutex> l(m_lock);
    return m_posted.size();
}

int FakeUi::RunPosted() {
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard<std::mutex> l(m_lock);
        // Takes the whole batch under the lock and runs it after release, so a posted call may
        // itself call Post without a deadlock. Such new calls wait for the next run: if two are
        // waiting and one posts a third, this returns 2 and Posted then gives 1.
        calls.swap(m_posted);
    }
    for (auto& c : calls)
        c();
    return int(calls.size());
}

} // namespace treetest
