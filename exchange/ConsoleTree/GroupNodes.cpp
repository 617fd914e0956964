/*
 * Builds the group branch of the tree and carries out adding, renaming and deleting for it. The
 * container fills itself from the server in its constructor; after that, a user's action goes to
 * the server first and then to the nodes and the console's scope pane. SetChildNodeName,
 * AddChildNode and DeleteChildNode hold no server call and bring just the tree into step. A
 * missing connection is thrown as HRXEx and ends in a box in the method that needed it. The name
 * helpers and the list reader are shared with the profile nodes.
 */
#include "exchange/ConsoleTree/GroupNodes.h"

#include "exchange/ConsoleTree/ConsoleTreeModule.h"
#include "exchange/ConsoleTree/ProfileNodes.h"
#include "exchange/ConsoleTree/ServerConnectionImpl.h"

using ConsoleTree::ReadIniText;
using ConsoleTree::ShowError;
using ConsoleTree::ShowErrorMsg;

namespace {

constexpr LONG kAddGroup = 32771;
constexpr LONG kDeleteGroup = 32772;

// One value for the groups of all servers, written only by CGroupNode::OnSelect. It names a group
// but not its server, so it cannot identify a node by itself.
std::wstring g_selectedGroupName;

// Turns a missing connection into an E_POINTER exception, so that callers can use the link without
// a check. Call it inside a try block that handles HRXEx.
CComPtr<IKRXExchAdminLink> RequireServer(const CSnapInNode* node) {
    CComPtr<IKRXExchAdminLink> link = CServerConnectionImpl::Instance().GetConnection(FindServerName(node));
    if (!link)
        throw HRXEx(E_POINTER);
    return link;
}

} // namespace

CGroupsNode::CGroupsNode(CSnapInNode* parent, ULONG kind) : CSnapInNode(parent, kind) {
    m_menu = {kAddGroup};
    try {
        CComPtr<IKRXExchAdminLink> link = RequireServer(this);
        std::vector<std::wstring> names;
        HRXEx hr = ReadNameList([&](SAFEARRAY** out) { return link->GetGroupsList(CComBSTR(kAppRoot), out); },
                                &names);
        for (const std::wstring& name : names)
            AppendChild(new CGroupNode(this, NodeKind::Group, name));
        // Without SDI_CHILDREN in the mask the console does not read a child count from this item,
        // so a filled container is not shown by a count set before its groups were known.
        if (!names.empty())
            MutableScopeData().mask &= ~SDI_CHILDREN;
    } catch (const HRXEx& e) {
        ShowError(L"ShowErrorOnAddGroup", e);
        return;
    }
    m_menuTexts[kAddGroup] = ReadIniText(L"ContextMenu_Groups", L"AddGroup");
}

HRESULT CGroupsNode::Command(LONG command, IUnknown* console) {
    return command == kAddGroup ? OnAddGroup(console) : S_OK;
}

HRESULT CGroupsNode::InsertGroup(IConsoleNameSpace2* nameSpace, CSnapInNode* node) {
    // SDI_CHILDREN is passed for the group's own item; the line below clears the flag on the
    // container, which has at least this one child from now on.
    HRESULT hr =
        InsertChildItem(nameSpace, node, SDI_STR | SDI_IMAGE | SDI_OPENIMAGE | SDI_PARAM | SDI_CHILDREN);
    MutableScopeData().mask &= ~SDI_CHILDREN;
    return hr;
}

HRESULT CGroupsNode::OnAddGroup(IUnknown* console) {
    try {
        CComPtr<IKRXExchAdminLink> link = RequireServer(this);
        // The names are read from the server again instead of from the child nodes, so that groups
        // created elsewhere since the tree was built also count as taken.
        std::vector<std::wstring> names;
        HRXEx hr = ReadNameList([&](SAFEARRAY** out) { return link->GetGroupsList(CComBSTR(kAppRoot), out); },
                                &names);
        std::wstring name = FirstFreeName(ReadIniText(L"ContextMenu_Groups", L"GroupTemplate"), names);
        // The server creates the group before the node is made, so the tree does not announce a
        // group that was never asked for.
        hr = ConsoleTree::ServerCall([&] { return link->CreateNewGroup(CComBSTR(name.c_str())); });
        CComPtr<IConsoleNameSpace2> nameSpace = QueryConsole<IConsoleNameSpace2>(console);
        CGroupNode* node = new CGroupNode(this, NodeKind::Group, name);
        AppendChild(node);
        // Without the name space interface the group and its node still exist, but the node has no
        // item in the console, and the caller gets E_NOINTERFACE.
        HRESULT inserted = nameSpace ? InsertGroup(nameSpace, node) : E_NOINTERFACE;
        CComPtr<IConsole> con = QueryConsole<IConsole>(nameSpace.p);
        if (nameSpace && con) {
            // The container is expanded first, then the new item is selected; the item must have
            // been inserted by now, because its scope item handle is used.
            nameSpace->Expand(ScopeItem());
            con->SelectScopeItem(node->ScopeItem());
        }
        return inserted;
    } catch (const HRXEx& e) {
        ShowError(L"ShowErrorOnAddGroup", e);
    }
    return S_OK;
}

void CGroupsNode::SetChildNodeName(IConsole2* console, const std::wstring& oldName,
                                   const std::wstring& newName) {
    // The match is exact, including case, and the loop goes on after a hit. It walks a copy of the
    // child list, so it does not depend on that list staying unchanged.
    for (CSnapInNode* child : std::vector<CSnapInNode*>(Children()))
        if (child->Name() == oldName)
            child->SetNodeName(console, newName);
}

void CGroupsNode::AddChildNode(IConsole2* console, const std::wstring& name) {
    try {
        CComPtr<IConsoleNameSpace2> nameSpace = QueryConsole<IConsoleNameSpace2>(console);
        if (!nameSpace)
            throw HRXEx(E_NOINTERFACE);
        CGroupNode* node = new CGroupNode(this, NodeKind::Group, name);
        AppendChild(node);
        HRXEx hr = InsertGroup(nameSpace, node);
        CComPtr<IConsole> con = QueryConsole<IConsole>(nameSpace.p);
        if (con) {
            nameSpace->Expand(ScopeItem());
            con->SelectScopeItem(node->ScopeItem());
        }
    } catch (const HRXEx& e) {
        ShowError(L"ShowErrorOnAddGroup", e);
    }
}

void CGroupsNode::DeleteChildNode(IConsole2* console, const std::wstring& name) {
    // The copy matters here: OnDelete acts on the child while the loop is still running, and
    // iterating the live list would break if an entry left it.
    for (CSnapInNode* child : std::vector<CSnapInNode*>(Children()))
        if (child->Name() == name) {
            CComPtr<IConsole> con = QueryConsole<IConsole>(console);
            // IConsole is handed on when the console offers it, otherwise the pointer that came
            // in.
            child->OnDelete(con.p ? static_cast<IUnknown*>(con.p) : console);
        }
}

CGroupNode::CGroupNode(CSnapInNode* parent, ULONG kind, const std::wstring& name)
    : CSnapInNode(parent, kind) {
    m_menu = {kDeleteGroup};
    // The display name, the GroupName property and the node name hold the same text. OnRename and
    // SetNodeName set all three again, and a new way to rename must do so too.
    SetDisplayName(name);
    SetProperty(L"GroupName", name);
    SetName(name);
    m_menuTexts[kDeleteGroup] = ReadIniText(L"ContextMenu_Group", L"DeleteGroup");
}

const std::wstring& CGroupNode::SelectedGroupName() {
    return g_selectedGroupName;
}

HRESULT CGroupNode::Command(LONG command, IUnknown* console) {
    return command == kDeleteGroup ? OnDeleteGroup(console) : S_OK;
}

// Asks first, then deletes on the server, then in the tree. Any answer but Yes returns before the
// server is touched, and a failure caught from the server part leaves the node in place.
HRESULT CGroupNode::OnDeleteGroup(IUnknown* console) {
    if (ConsoleTree::Ui().WindowBox(ReadIniText(L"ContextMenu_Group", L"DelGroupText"),
                                    ReadIniText(L"ContextMenu_Group", L"DelGroupCaption") + L" " + Name(),
                                    MB_YESNO) != IDYES)
        return 0;
    try {
        CComPtr<IKRXExchAdminLink> link = RequireServer(this);
        HRXEx hr = ConsoleTree::ServerCall([&] { return link->DeleteGroup(CComBSTR(Name().c_str())); });
    } catch (const HRXEx& e) {
        ShowError(L"ShowErrorOnDeleteProfile", e);
        return S_OK;
    }
    CComPtr<IConsole> con = QueryConsole<IConsole>(console);
    // The selection moves to the container before the node goes, so that it does not rest on an
    // item that is being deleted.
    if (con && Parent())
        con->SelectScopeItem(Parent()->ScopeItem());
    return OnDelete(con.p ? static_cast<IUnknown*>(con.p) : console);
}

HRESULT CGroupNode::OnSelect(IUnknown* console, intptr_t arg) {
    CComPtr<IConsole> con = QueryConsole<IConsole>(console);
    if (con)
        con->SetRenameVerb(TRUE);
    // The low word of arg is nonzero for an item in the scope pane; with a zero low word the
    // remembered name stays as it was.
    if (arg & 0xFFFF)
        g_selectedGroupName = Name();
    return S_OK;
}

// Returns 1 when the group was renamed and 0 when the name was refused or an HRXEx was caught. The
// checks run on the trimmed name, and the server is called after they have all passed.
HRESULT CGroupNode::OnRename(IUnknown* console, const std::wstring& newName) {
    try {
        std::wstring name = TrimName(newName);
        if (name.empty()) {
            ConsoleBox(console, ReadIniText(L"Dialog_Rename", L"MesErrorRenamingToNull"),
                       ReadIniText(L"Dialog_Rename", L"MesErrorCaption"), MB_ICONERROR);
            return 0;
        }
        if (name.find_first_of(L"\\/:*?\"<>|") != std::wstring::npos) {
            ConsoleTree::Ui().WindowBox(ReadIniText(L"PP_Groups", L"BadNameSymbols"),
                                        ReadIniText(L"PP_Groups", L"Kyrix"), MB_OK);
            return 0;
        }
        // The siblings include this node, so its own name counts as taken too. For a group "Sales"
        // beside "Support", typing "support" is taken and differs from the old name, which gives
        // the box below; typing "SALES" is taken by the node itself and returns 0 without a box.
        bool taken = false;
        if (Parent())
            for (CSnapInNode* sibling : Parent()->Children())
                taken = taken || SameNoCase(name, sibling->Name());
        // The old name is this node's own: the group selected last may be another one,
        // even one of another server.
        std::wstring old = Name();
        if (taken && !SameNoCase(name, old)) {
            ConsoleBox(console, ReadIniText(L"Dialog_Rename", L"MesErrorMatchGroup"),
                       ReadIniText(L"Dialog_Rename", L"MesErrorCaption"), 0);
            return 0;
        }
        if (taken)
            return 0;
        CComPtr<IKRXExchAdminLink> link = RequireServer(this);
        HRXEx hr = ConsoleTree::ServerCall(
            [&] { return link->RenameGroup(CComBSTR(old.c_str()), CComBSTR(name.c_str())); });
        // The node changes after the server call, which still needs the old name.
        SetName(name);
        SetDisplayName(name);
        SetProperty(L"GroupName", name);
        CComPtr<IConsole> con = QueryConsole<IConsole>(console);
        if (!con)
            throw HRXEx(E_NOINTERFACE);
        // Selecting the container first makes the next call a real change of selection, even when
        // this node was already the selected one.
        if (Parent())
            hr = con->SelectScopeItem(Parent()->ScopeItem());
        hr = con->SelectScopeItem(ScopeItem());
        return 1;
    } catch (const HRXEx&) {
        ConsoleTree::Ui().WindowBox(L"Error in rename function", L"ERROR", MB_OK);
        return 0;
    } catch (...) {
        ConsoleTree::Ui().WindowBox(L"Unknown error", L"ERROR", MB_OK);
        return E_UNEXPECTED;
    }
}

// Changes the node and its console item and makes no server call. SetItem passes the changed item
// to the console, so it comes after the new names are set.
void CGroupNode::SetNodeName(IConsole2* console, const std::wstring& name) {
    try {
        SetDisplayName(name);
        CComPtr<IConsoleNameSpace2> nameSpace = QueryConsole<IConsoleNameSpace2>(console);
        if (!nameSpace)
            throw HRXEx(E_NOINTERFACE);
        SetName(name);
        SetProperty(L"GroupName", name);
        HRXEx hr = nameSpace->SetItem(ScopeItem());
    } catch (const HRXEx& e) {
        ShowErrorMsg(L"Erorr Rename function", e);
    }
}
