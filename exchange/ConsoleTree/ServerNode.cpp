/*
 * Runs the menu commands of a server node. The constructor fills in the menu and texts that the
 * base class offers to the console, and Command routes the chosen id to its handler. Export and
 * import carry the configuration as one BSTR between the server link and a CConfigTree, and an
 * HRXEx on the way ends in the same message box. Disconnecting and importing finish with the base
 * class's OnDelete, which can destroy this node, so nothing may touch it afterwards.
 */
#include "exchange/ConsoleTree/ServerNode.h"

#include "exchange/ConsoleTree/ConsoleTreeModule.h"
#include "exchange/ConsoleTree/RootNode.h"
#include "exchange/ConsoleTree/ServerConnectionImpl.h"
#include "settings/ConfPorter/ConfigTree.h"

#include <algorithm>

using ConsoleTree::ReadIniText;
using ConsoleTree::ShowError;
using ConsoleTree::ShowErrorMsg;

namespace {

// Each id is used in m_menu, as a key of m_menuTexts and in the switch of Command. An id without a
// text would appear in the menu with an empty caption.
constexpr LONG kDisconnect = 32786;
constexpr LONG kLoadConfig = 32790;
constexpr LONG kSaveConfig = 32791;

std::wstring MenuText(const wchar_t* key) {
    return ReadIniText(L"ContextMenu_ServerDisconnect", key);
}

} // namespace

CServerNode::CServerNode(CSnapInNode* parent, ULONG kind, const std::wstring& serverName)
    : CSnapInNode(parent, kind, serverName) {
    m_menu = {kDisconnect, kLoadConfig, kSaveConfig};
    m_menuTexts[kDisconnect] = MenuText(L"Disconnect");
    m_menuTexts[kLoadConfig] = MenuText(L"LoadConfig");
    m_menuTexts[kSaveConfig] = MenuText(L"SaveConfig");
    m_fileFilter = MenuText(L"FileExtensions");
    m_defaultExtension = MenuText(L"FileDefExtension");
    // Only the display text falls back to the host name. For an empty server name the pane shows,
    // say, "mail01", while Name() stays empty and is what the list and the connection table are
    // asked for.
    SetDisplayName(serverName.empty() ? ReadUIHost() : serverName);
    // The root and the server-list page find a server's node by this name, also for
    // the nodes made when the console starts.
    SetName(serverName);
}

HRESULT CServerNode::Command(LONG command, IUnknown* console) {
    switch (command) {
    case kDisconnect:
        return OnDisconnect(console);
    case kLoadConfig:
        return OnLoadConfig(console);
    case kSaveConfig:
        return OnSaveConfig(console);
    default:
        return S_OK;
    }
}

void CServerNode::SelectChildNode(IConsole2* console, unsigned nodeKind) {
    SelectChildOfKind(this, console, nodeKind);
}

void CServerNode::CorruptedFile() {
    ConsoleTree::Ui().WindowBox(ReadIniText(L"PP_Exchange", L"CorruptedFile"),
                                ReadIniText(L"PP_Exchange", L"Kyrix"), MB_ICONERROR);
}

HRESULT CServerNode::OnDisconnect(IUnknown* console) {
    if (ConsoleTree::Ui().WindowBox(ReadIniText(L"MessageBoxReports", L"DeleteServerText"),
                                    ReadIniText(L"MessageBoxReports", L"DeleteServerTitle"),
                                    MB_YESNO | MB_ICONQUESTION) != IDYES)
        return S_FALSE;
    try {
        // The name leaves the server list before the connection is closed, because the watch
        // thread reconnects servers it finds listed.
        if (auto* root = dynamic_cast<CRootNode*>(Parent()))
            root->RemoveServerName(Name());
        CServerConnectionImpl::Instance().Disconnect(Name());
        CComPtr<IConsoleNameSpace2> nameSpace = QueryConsole<IConsoleNameSpace2>(console);
        CComPtr<IConsole> con = QueryConsole<IConsole>(nameSpace.p);
        if (!nameSpace || !con)
            throw HRXEx(E_NOINTERFACE);
        HRXEx hr = con->SelectScopeItem(ScopeItem());
        // OnDelete may have deleted this object when it returns, so its result is passed straight
        // on.
        return OnDelete(con);
    } catch (const HRXEx& e) {
        ShowError(L"ShowErrorOnDeleteProfile", e);
    }
    return S_OK;
}

HRESULT CServerNode::OnSaveConfig(IUnknown*) {
    FileChoice choice;
    choice.save = true;
    choice.filter = m_fileFilter;
    choice.defaultExtension = m_defaultExtension;
    std::wstring path;
    if (!ConsoleTree::Ui().ChooseFile(choice, &path))
        return S_OK;
    BSTR text = nullptr;
    try {
        std::wstring server = FindServerName(this);
        CComPtr<IKRXExchAdminLink> link = CServerConnectionImpl::Instance().GetConnection(server);
        if (!link)
            throw HRXEx(E_POINTER);
        HRXEx hr = ConsoleTree::ServerCall([&] { return link->SaveConfig(&text, CComBSTR(kAppRoot)); });
        // The server answers a failed export with success and no text.
        if (!SysStringLen(text))
            throw HRXEx(E_FAIL);
        // Asking again picks up the connection now in the table, which may have been replaced
        // during the first call.
        link = CServerConnectionImpl::Instance().GetConnection(server);
        if (!link)
            throw HRXEx(E_POINTER);
        // The address of the same string is passed, so the call can put a longer one in its place;
        // text stays the one variable to free.
        hr = ConsoleTree::ServerCall([&] { return link->AppendGroupsInfo(CComBSTR(kAppRoot), &text); });
        CConfigTree tree(kAppRoot);
        hr = tree.LoadFromXmlString(text);
        // The file is written last, so a failed server call or unreadable XML leaves the chosen
        // file untouched.
        hr = tree.SaveToXmlFile(path);
    } catch (const HRXEx&) {
        CorruptedFile();
    }
    // Reached on success and failure alike; SysFreeString accepts the null left when nothing was
    // exported.
    SysFreeString(text);
    return S_OK;
}

HRESULT CServerNode::OnLoadConfig(IUnknown* console) {
    FileChoice choice;
    choice.filter = m_fileFilter;
    std::wstring path;
    if (!ConsoleTree::Ui().ChooseFile(choice, &path))
        return S_OK;
    BSTR text = nullptr;
    try {
        CConfigTree tree(kAppRoot);
        // The file is parsed before the server is asked for anything, so one that cannot be read
        // as a configuration is refused without a server call.
        HRXEx hr = tree.LoadFromXmlFile(path);
        hr = tree.SaveToXmlString(&text);
        std::wstring server = FindServerName(this);
        CComPtr<IKRXExchAdminLink> link = CServerConnectionImpl::Instance().GetConnection(server);
        if (!link)
            throw HRXEx(E_POINTER);
        hr = ConsoleTree::ServerCall([&] { return link->EraseGroupsInfo(&text); });
        link = CServerConnectionImpl::Instance().GetConnection(server);
        if (!link)
            throw HRXEx(E_POINTER);
        hr = ConsoleTree::ServerCall([&] { return link->LoadConfig(text, CComBSTR(kAppRoot)); });

        CComPtr<IConsoleNameSpace2> nameSpace = QueryConsole<IConsoleNameSpace2>(console);
        CComPtr<IConsole> con = QueryConsole<IConsole>(nameSpace.p);
        CSnapInNode* root = Parent();
        if (!nameSpace || !con || !root)
            throw HRXEx(E_NOINTERFACE);
        // The replacement reads the imported profiles and groups afresh.
        CServerNode* fresh = new CServerNode(root, NodeKind::Server, Name());
        // The new node is added, inserted and selected before the old one goes, so the selection
        // already rests on a living node. InsertChildItem has to come before the selection,
        // because it stores the item id that ScopeItem returns.
        root->AppendChild(fresh);
        hr = root->InsertChildItem(nameSpace, fresh, SDI_STR | SDI_IMAGE | SDI_OPENIMAGE | SDI_PARAM);
        hr = nameSpace->Expand(root->ScopeItem());
        hr = con->SelectScopeItem(fresh->ScopeItem());
        // This path returns without reaching the SysFreeString at the end, so the text is released
        // here.
        SysFreeString(text);
        OnDelete(con);
        return S_OK;
    } catch (const HRXEx&) {
        CorruptedFile();
    }
    SysFreeString(text);
    return S_OK;
}
