/*
 * Manages the server list at the top of the tree: it restores the remembered servers, adds and
 * removes them, and saves the list when the root goes. A server is connected first, then listed in
 * m_texts, then given a node. A watch thread tests the listed connections at intervals and tries
 * to restore lost ones; it does not touch the nodes but posts their removal through the user
 * interface. Changes to m_texts and the thread's copy of it take m_listLock. The destructor must
 * stop and join that thread before it reads the list.
 */
#include "exchange/ConsoleTree/RootNode.h"

#include "exchange/ConsoleTree/AddServerDlg.h"
#include "exchange/ConsoleTree/ConsoleTreeModule.h"
#include "exchange/ConsoleTree/ServerConnectionImpl.h"
#include "exchange/ConsoleTree/ServerNode.h"
#include "exchange/ConsoleTree/UserStore.h"
#include "platform/com/Com.h"

#include <algorithm>

using ConsoleTree::ReadIniText;
using ConsoleTree::ShowError;
using ConsoleTree::ShowErrorMsg;

namespace {

int g_rootCount = 0;
// The pause before each pass over the servers, and below it the pause before the second attempt to
// reconnect. The watch threads read both without a lock, so set other times before the first root
// is made.
std::chrono::milliseconds g_passTime(15000);
std::chrono::milliseconds g_retryTime(5000);

constexpr LONG kAddServer = 32780;

std::wstring Report(const wchar_t* key) {
    return ReadIniText(L"MessageBoxReports", key);
}

} // namespace

void CRootNode::SetWatchTimes(std::chrono::milliseconds pass, std::chrono::milliseconds retry) {
    g_passTime = pass;
    g_retryTime = retry;
}

CRootNode::CRootNode(ULONG kind) : CSnapInNode(nullptr, kind), m_alive(std::make_shared<bool>(true)) {
    // The first root prepares the shared connection table; the destructor of the last one closes
    // the connections. This must come before the watch thread starts, since that thread uses the
    // connections.
    if (g_rootCount == 0)
        CServerConnectionImpl::Instance().InitGlobalTable();
    ++g_rootCount;
    // The thread waits one full pass time before it first looks at the list, and the list is
    // filled under m_listLock, so it may start before the servers are read.
    m_watch = std::thread([this] { ConnectionWatchProc(); });
    m_menu = {kAddServer};
    m_menuTexts[kAddServer] = ReadIniText(L"ContextMenu_AddServer", L"AddServer");

    CUserStore store;
    // Also decides whether the destructor writes the list back: if the key cannot be opened, no
    // server is loaded and the stored list is left alone.
    m_keyOpen = store.OpenKey(kServersKey);
    if (!m_keyOpen)
        return;
    CServerConnectionImpl& connections = CServerConnectionImpl::Instance();
    CUserStore::Value number;
    // A missing value, one of another type and a count of zero all lead to the first start below,
    // which tries this computer and then asks the user once.
    bool remembered = store.Query(kServersKey, L"ServerNumber", &number) &&
                      number.type == CUserStore::Dword && number.number != 0;
    if (!remembered) {
        std::wstring name = ReadUIHost();
        if (!connections.AddConnection(name)) {
            CAddServerDlg dialog;
            if (dialog.DoModal() != IDOK)
                return;
            name = dialog.EnteredName();
            if (!connections.AddConnection(name)) {
                ServerNotFound(name);
                return;
            }
        }
        std::lock_guard<std::mutex> lock(m_listLock);
        AppendChild(new CServerNode(this, NodeKind::Server, name));
        m_texts.push_back(name);
        return;
    }
    // A count of 2 reads "ServerName 0" and "ServerName 1". An entry that cannot be read is
    // skipped and the rest still load.
    for (DWORD i = 0; i < number.number; ++i) {
        std::wstring name;
        if (!ReadUserName(store, kServersKey, L"ServerName " + std::to_wstring(i), &name))
            continue;
        // A name remembered twice would make two nodes of which a removal takes one.
        if (std::find(m_texts.begin(), m_texts.end(), name) != m_texts.end())
            continue;
        // A name that does not connect stays out of m_texts, and so out of the list that the
        // destructor saves.
        if (!connections.AddConnection(name)) {
            ServerNotFound(name);
            continue;
        }
        std::lock_guard<std::mutex> lock(m_listLock);
        m_texts.push_back(name);
        AppendChild(new CServerNode(this, NodeKind::Server, name));
    }
}

CRootNode::~CRootNode() {
    *m_alive = false;
    {
        // The flag changes under the lock that WaitForStop holds while it tests it; otherwise the
        // notification could fall between test and wait, and the join would last until the time
        // ran out.
        std::lock_guard<std::mutex> lock(m_stopLock);
        m_stop = true;
    }
    m_stopChanged.notify_all();
    // The thread uses this object, so it must have ended before the members go. After the join the
    // list can be read without its lock.
    if (m_watch.joinable())
        m_watch.join();
    if (m_keyOpen) {
        CUserStore store;
        // The count decides how many names are read at the next start. If it drops from 3 to 2, an
        // old "ServerName 2" may stay in the store but is not read.
        if (store.SetDword(kServersKey, L"ServerNumber", DWORD(m_texts.size())))
            for (size_t i = 0; i < m_texts.size(); ++i)
                store.SetString(kServersKey, L"ServerName " + std::to_wstring(i), m_texts[i]);
    }
    if (--g_rootCount == 0)
        CServerConnectionImpl::Instance().DisconnectAll();
}

void CRootNode::ServerNotFound(const std::wstring& name) {
    // A server that answered but refused the logon is no server not found: the user
    // is told why, so that a wrong password or a missing group membership shows.
    if (CServerConnectionImpl::LastConnectError() == HRESULT(0x80010005)) {
        ConsoleTree::Ui().WindowBox(name + L": " + ReadIniText(L"Dialog_Logon", L"Refused"),
                                    Report(L"ServerNotFoundTitle"), MB_ICONWARNING);
        return;
    }
    ConsoleTree::Ui().WindowBox(Report(L"ServerNotFoundText") + name + L"\"'", Report(L"ServerNotFoundTitle"),
                                MB_ICONINFORMATION);
}

HRESULT CRootNode::Command(LONG command, IUnknown* console) {
    if (command == kAddServer)
        return OnAddServer(console);
    return S_OK;
}

HRESULT CRootNode::OnAddServer(IUnknown* console) {
    CAddServerDlg dialog;
    if (dialog.DoModal() != IDOK)
        return S_FALSE;
    // S_FALSE covers a cancelled dialog, a server already listed and a failed connection.
    return AddServer(dialog.EnteredName(), console) ? S_OK : S_FALSE;
}

// An empty entry stands for this computer. It is compared under the physical computer name and
// listed under the name from ReadUIHost. A name already listed returns false without a message.
bool CRootNode::AddServer(const std::wstring& entered, IUnknown* console) {
    std::wstring compared = entered;
    if (compared.empty()) {
        try {
            compared = PhysicalComputerName();
        } catch (const HRXEx&) {
        }
    }
    if (std::find(m_texts.begin(), m_texts.end(), compared) != m_texts.end())
        return false;
    if (!CServerConnectionImpl::Instance().AddConnection(entered)) {
        ServerNotFound(entered);
        return false;
    }
    std::wstring name = entered.empty() ? ReadUIHost() : entered;
    {
        std::lock_guard<std::mutex> lock(m_listLock);
        m_texts.push_back(name);
    }
    // The connection must exist by now: the profile and group containers ask for it while the
    // server's nodes are being made.
    InsertServerNode(name, console);
    return true;
}

// The node becomes a child before the console is involved. If an interface is missing, the user
// gets a box, but the node and its connection remain.
void CRootNode::InsertServerNode(const std::wstring& name, IUnknown* console) {
    CServerNode* node = new CServerNode(this, NodeKind::Server, name);
    AppendChild(node);
    try {
        CComPtr<IConsoleNameSpace2> nameSpace = QueryConsole<IConsoleNameSpace2>(console);
        if (!nameSpace)
            throw HRXEx(E_NOINTERFACE);
        HRXEx hr = InsertChildItem(nameSpace, node, SDI_STR | SDI_IMAGE | SDI_OPENIMAGE | SDI_PARAM);
        CComPtr<IConsole> con = QueryConsole<IConsole>(nameSpace);
        if (!con)
            throw HRXEx(E_NOINTERFACE);
        hr = nameSpace->Expand(ScopeItem());
        hr = con->SelectScopeItem(node->ScopeItem());
    } catch (const HRXEx&) {
        ConsoleTree::Ui().WindowBox(L"Error AddServer", L"", MB_OK);
    }
}

void CRootNode::AddChildNode(IConsole2* console, const std::wstring& name) {
    std::wstring entered = name;
    // An empty name opens the dialog. If the dialog also returns an empty name, AddServer takes it
    // as this computer.
    if (entered.empty()) {
        CAddServerDlg dialog;
        if (dialog.DoModal() != IDOK)
            return;
        entered = dialog.EnteredName();
    }
    AddServer(entered, console);
}

void CRootNode::DeleteChildNode(IConsole2* console, const std::wstring& name) {
    DeleteServer(console, name);
}

void CRootNode::DeleteServer(IUnknown* console, const std::wstring& name) {
    // Set by RemoveUnavailable when the watch gave the server up: the user is then told of the
    // removal instead of being asked. The flag is cleared at once, so it serves for one removal.
    if (m_unavailable) {
        ConsoleTree::Ui().WindowBox(Report(L"ServerUnavailable1") + L" " + name + L" " +
                                        Report(L"ServerUnavailable2"),
                                    Report(L"DeleteServerTitle"), MB_OK);
        m_unavailable = false;
    } else if (ConsoleTree::Ui().WindowBox(Report(L"DeleteServerText"), Report(L"DeleteServerTitle"),
                                           MB_YESNO | MB_ICONQUESTION) != IDYES) {
        return;
    }
    try {
        CSnapInNode* child = nullptr;
        for (CSnapInNode* c : Children())
            if (c->Name() == name) {
                child = c;
                break;
            }
        if (!child)
            return;
        // The name leaves the list before the connection is closed; in the other order a watch
        // pass starting in between could connect the server again.
        RemoveServerName(child->Name());
        CServerConnectionImpl::Instance().Disconnect(name);
        CComPtr<IConsoleNameSpace2> nameSpace = QueryConsole<IConsoleNameSpace2>(console);
        CComPtr<IConsole> con = QueryConsole<IConsole>(console);
        if (!nameSpace || !con)
            throw HRXEx(E_NOINTERFACE);
        child->OnDelete(con);
    } catch (const HRXEx& e) {
        ShowError(L"ShowErrorOnDeleteProfile", e);
    }
}

void CRootNode::RemoveServerName(const std::wstring& name) {
    std::lock_guard<std::mutex> lock(m_listLock);
    m_texts.erase(std::remove(m_texts.begin(), m_texts.end(), name), m_texts.end());
}

const std::vector<std::wstring>* CRootNode::GetServerNames() {
    // Points to the live list, not a copy, so the caller sees later additions and removals, and
    // the pointer is good only as long as this root exists.
    return &m_texts;
}

void CRootNode::SelectServerNode(IConsole2* console, const std::wstring& serverName) {
    CComPtr<IConsoleNameSpace2> nameSpace = QueryConsole<IConsoleNameSpace2>(console);
    CComPtr<IConsole> con = QueryConsole<IConsole>(console);
    if (!nameSpace || !con)
        return;
    for (CSnapInNode* child : Children())
        if (child->Name() == serverName) {
            if (FAILED(nameSpace->Expand(child->ScopeItem())) ||
                FAILED(con->SelectScopeItem(child->ScopeItem())))
                return;
        }
    if (SUCCEEDED(nameSpace->Expand(ScopeItem())))
        con->SelectScopeItem(ScopeItem());
}

// Replaces the server's node with a new one, which reads the server's lists afresh. The connection
// and m_texts are not changed. If no child has the name, a node is simply added. Missing console
// interfaces are thrown to the caller.
void CRootNode::RebuildServerNode(IConsole2* console, const std::wstring& serverName) {
    CComPtr<IConsoleNameSpace2> nameSpace = QueryConsole<IConsoleNameSpace2>(console);
    CComPtr<IConsole> con = QueryConsole<IConsole>(console);
    if (!nameSpace || !con)
        throw HRXEx(E_NOINTERFACE);
    for (CSnapInNode* child : Children())
        if (child->Name() == serverName) {
            // The console item goes first, while the node can still give its handle; then the node
            // leaves the child list, and then it is deleted, so the list never holds a dead
            // pointer. The break is needed because the list being walked has changed.
            HRXEx hr = nameSpace->DeleteItem(child->ScopeItem(), TRUE);
            DetachChild(child);
            delete child;
            break;
        }
    CServerNode* node = new CServerNode(this, NodeKind::Server, serverName);
    AppendChild(node);
    HRXEx hr = InsertChildItem(nameSpace, node, SDI_STR | SDI_IMAGE | SDI_OPENIMAGE | SDI_PARAM);
    hr = nameSpace->Expand(ScopeItem());
    hr = con->SelectScopeItem(node->ScopeItem());
}

void CRootNode::SetConsoleNameSpace(IConsoleNameSpace2* nameSpace) {
    // Kept for RemoveUnavailable, which is started by the watch and gets no console from a caller.
    // Null drops the stored interface.
    m_nameSpace = nameSpace ? QueryConsole<IConsoleNameSpace2>(nameSpace) : nullptr;
}

// True when the time has run out, false when a stop was requested. The predicate covers a stop set
// before the wait began and wakeups without cause.
bool CRootNode::WaitForStop(std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> lock(m_stopLock);
    return !m_stopChanged.wait_for(lock, time, [this] { return m_stop; });
}

void CRootNode::ConnectionWatchProc() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CServerConnectionImpl& connections = CServerConnectionImpl::Instance();
    // With the default times, a server that fails its check is disconnected and reconnected at
    // once; if that fails, it gets one more try 5 seconds later, and then its removal is posted.
    // The next pass starts 15 seconds after this one ends.
    while (WaitForStop(g_passTime)) {
        std::vector<std::wstring> names;
        {
            // The names are copied so that the lock is not held during the connection calls, which
            // may take long and would block adding or removing a server.
            std::lock_guard<std::mutex> lock(m_listLock);
            names = m_texts;
        }
        for (const std::wstring& name : names) {
            try {
                CComPtr<IKRXExchAdminLink> link = connections.GetConnection(name);
                if (link && SUCCEEDED(link->CheckConnection()))
                    continue;
            } catch (...) {
            }
            connections.Disconnect(name);
            if (connections.AddConnection(name))
                continue;
            if (!WaitForStop(g_retryTime)) {
                CoUninitialize();
                return;
            }
            if (connections.AddConnection(name))
                continue;
            // The posted call may run after this root is gone. It therefore looks at the shared
            // flag first and uses the object only if the flag still exists and is true.
            std::weak_ptr<bool> alive = m_alive;
            ConsoleTree::Ui().Post([this, alive, name] {
                std::shared_ptr<bool> still = alive.lock();
                if (still && *still)
                    RemoveUnavailable(name);
            });
        }
    }
    CoUninitialize();
}

void CRootNode::RemoveUnavailable(const std::wstring& name) {
    m_unavailable = true;
    DeleteServer(m_nameSpace.p, name);
    m_unavailable = false;
}
