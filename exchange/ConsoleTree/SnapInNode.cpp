/*
 * Builds the console tree from a fixed table and answers the console's events for its nodes.
 * Constructing a node also constructs the children its kind lists, and each parent owns and
 * deletes its children. Notify passes events on: expanding inserts the children's items in the
 * scope pane, showing sets up the result control with the node's server, profile and group, and
 * deleting removes both item and node. These steps share the item id in m_scopeData, which is
 * known only once the node has been inserted, expanded or shown. Empty default methods let other
 * code call any node without knowing its class.
 */
#include "exchange/ConsoleTree/SnapInNode.h"

#include "exchange/ConsoleTree/ConsoleTreeModule.h"
#include "exchange/ConsoleTree/GroupNodes.h"
#include "exchange/ConsoleTree/ProfileNodes.h"
#include "exchange/ConsoleTree/RootNode.h"
#include "exchange/ConsoleTree/ServerConnectionImpl.h"
#include "exchange/ConsoleTree/ServerNode.h"

#include <algorithm>

using ConsoleTree::ReadIniText;
using ConsoleTree::ShowError;
using ConsoleTree::ShowErrorMsg;

namespace {

// One kind of node: name is the key of its text in the "Tree" section, and children lists the
// kinds created with it. An empty list means only that the table adds none; the root's servers,
// for instance, come from the server list.
struct Row {
    ULONG kind;
    const wchar_t* name;
    int image;
    std::vector<ULONG> children;
};

// The child lists must never lead back to a kind above them, because the constructor follows them
// recursively and would not end. As listed, a Profile brings 13 nodes from the table: five direct
// children, Mail and EventLog below Notifications, and six below Mail.
const std::vector<Row>& Table() {
    typedef NodeKind K;
    static const std::vector<Row> rows = {
        {K::Exchange, L"KyrixForExchange", 0, {}},
        {K::Server,
         L"Server",
         1,
         {K::Profiles, K::Groups, K::Quarantine, K::Statistics, K::Reports, K::Settings, K::Version}},
        {K::Profiles, L"Profiles", 2, {}},
        {K::Profile, L"Profile", 3, {K::Notifications, K::Scanning, K::Spam, K::Filtering, K::Disclaimers}},
        {K::Groups, L"Groups", 13, {}},
        {K::Filtering, L"Filtering", 16, {}},
        {K::Disclaimers, L"Disclaimers", 23, {}},
        {K::Notifications, L"Notifications", 4, {K::Mail, K::EventLog}},
        {K::Scanning, L"Scanning", 9, {}},
        {K::Quarantine, L"Quarantine", 10, {}},
        {K::Statistics, L"Statistics", 11, {}},
        {K::Spam, L"Spam", 20, {}},
        {K::Settings, L"Settings", 15, {}},
        {K::Version, L"Version", 24, {}},
        {K::Mail,
         L"Mail",
         5,
         {K::CuredMails, K::NotCuredMails, K::NotificationSpam, K::NotificationFiltered,
          K::NotificationSuspicious, K::NotificationBadObject}},
        {K::EventLog, L"EventLog", 8, {}},
        {K::NotificationSpam, L"NotificationSpam", 12, {}},
        {K::NotificationFiltered, L"NotificationFiltered", 19, {}},
        {K::NotificationSuspicious, L"NotificationSuspicious", 18, {}},
        {K::NotificationBadObject, L"NotificationBadObject", 17, {}},
        {K::Reports, L"Reports", 22, {}},
        {K::CuredMails, L"Cured", 6, {}},
        {K::NotCuredMails, L"NotCured", 7, {}},
        {K::Group, L"Group", 14, {}},
    };
    return rows;
}

} // namespace

// The caller sets descriptor.kind and the other fields are filled in from the table. For an
// unknown kind the result is false and the descriptor is left as it was.
bool FindNodeDescriptor(NodeDescriptor& descriptor) {
    for (const Row& row : Table())
        if (row.kind == descriptor.kind) {
            descriptor.text = ReadIniText(L"Tree", row.name);
            descriptor.image = row.image;
            descriptor.resultView = kConsolePanelView;
            return true;
        }
    return false;
}

// False stands both for an unknown kind and for one without fixed children; kinds is empty in
// either case.
bool GetChildNodeKinds(ULONG kind, std::vector<ULONG>& kinds) {
    kinds.clear();
    for (const Row& row : Table())
        if (row.kind == kind) {
            kinds = row.children;
            break;
        }
    return !kinds.empty();
}

// The caller owns the new node, normally by putting it among the parent's children. Server and
// Profile nodes made here start without a server name, and kinds without a class of their own
// become CNode_S.
CSnapInNode* CreateNodeOfKind(CSnapInNode* parent, ULONG kind) {
    switch (kind) {
    case NodeKind::Exchange:
        return new CRootNode(kind);
    case NodeKind::Server:
        return new CServerNode(parent, kind, std::wstring());
    case NodeKind::Profiles:
        return new CProfilesNode(parent, kind);
    case NodeKind::Profile:
        return new CProfileNode(parent, kind, std::wstring());
    case NodeKind::Groups:
        return new CGroupsNode(parent, kind);
    default:
        return new CNode_S(parent, kind);
    }
}

// Walks up from the node itself to the nearest server node. From Mail the way is Notifications,
// Profile, Profiles, Server; if that server is named "mx1" the result is "mx1". An unnamed server,
// or no server above, gives the console's own host.
std::wstring FindServerName(const CSnapInNode* node) {
    for (; node; node = node->Parent())
        if (node->Kind() == NodeKind::Server) {
            if (!node->ServerNameField().empty())
                return node->ServerNameField();
            break;
        }
    return ReadUIHost();
}

// The node itself counts, so a profile node finds its own name. Outside a profile the result is
// empty.
std::wstring FindProfileName(const CSnapInNode* node) {
    for (; node; node = node->Parent())
        if (node->Kind() == NodeKind::Profile)
            return node->Property(L"ProfileName");
    return std::wstring();
}

// Parent, server name and kind are set before the children are created, so a child can already
// look upwards through its parent. The derived part of this node does not exist yet at that
// moment, so children must not rely on it.
CSnapInNode::CSnapInNode(CSnapInNode* parent, ULONG kind, const std::wstring& serverName)
    : m_parent(parent), m_serverName(serverName) {
    m_scopeData.mask = SDI_STR | SDI_IMAGE | SDI_OPENIMAGE | SDI_PARAM;
    // MMC_CALLBACK makes the console ask for the text when it needs it, which GetScopePaneInfo
    // answers from m_displayName. A changed display name thus needs no new item.
    m_scopeData.displayname = MMC_CALLBACK;
    m_scopeData.lParam = reinterpret_cast<intptr_t>(this);
    m_descriptor.kind = kind;
    FindNodeDescriptor(m_descriptor);
    m_displayName = m_descriptor.text;
    std::vector<ULONG> kinds;
    if (GetChildNodeKinds(kind, kinds)) {
        for (ULONG child : kinds)
            m_children.push_back(CreateNodeOfKind(this, child));
    } else {
        // Declares the node childless, so that the console offers no expansion for it. Nodes with
        // fixed children leave the flag out.
        m_scopeData.mask |= SDI_CHILDREN;
        m_scopeData.cChildren = 0;
    }
    m_scopeData.nImage = m_scopeData.nOpenImage = m_descriptor.image;
}

// The parent is not told, so a node must be detached before it is deleted on its own; otherwise
// the parent would delete it a second time.
CSnapInNode::~CSnapInNode() {
    for (CSnapInNode* child : m_children)
        delete child;
}

std::wstring CSnapInNode::Property(const std::wstring& name) const {
    auto found = m_properties.find(name);
    return found == m_properties.end() ? std::wstring() : found->second;
}

// Takes the child out without deleting it; from then on the caller is responsible for it.
bool CSnapInNode::DetachChild(CSnapInNode* child) {
    auto found = std::find(m_children.begin(), m_children.end(), child);
    if (found == m_children.end())
        return false;
    m_children.erase(found);
    return true;
}

HRESULT CSnapInNode::Notify(MMC_NOTIFY_TYPE event, intptr_t arg, intptr_t param, IUnknown* console) {
    switch (event) {
    case MMCN_ADD_IMAGES:
        return S_OK;
    case MMCN_DBLCLICK:
        return S_FALSE;
    case MMCN_DELETE:
        // The node may no longer exist after this call, so nothing of it may be used before
        // returning.
        return OnDelete(console);
    case MMCN_EXPAND:
        return ExpandNode(console, BOOL(arg), HSCOPEITEM(param));
    case MMCN_RENAME:
        // The console passes the new name as a pointer in param; null becomes an empty name.
        return OnRename(console, param ? reinterpret_cast<const wchar_t*>(param) : L"");
    case MMCN_SELECT:
        return OnSelect(console, arg);
    case MMCN_SHOW:
        return OnShow(console, BOOL(arg), HSCOPEITEM(param));
    case MMCN_CONTEXTHELP:
        return OnContextHelp(console);
    default:
        return E_NOTIMPL;
    }
}

HRESULT CSnapInNode::GetScopePaneInfo(SCOPEDATAITEM* item) {
    if (!item)
        return E_POINTER;
    // Only the fields asked for in the mask are written. The text is a pointer into m_displayName,
    // so it holds only until the display name changes or the node is deleted.
    if (item->mask & SDI_STR)
        item->displayname = m_displayName.c_str();
    if (item->mask & SDI_IMAGE)
        item->nImage = m_scopeData.nImage;
    if (item->mask & SDI_OPENIMAGE)
        item->nOpenImage = m_scopeData.nOpenImage;
    if (item->mask & SDI_PARAM)
        item->lParam = m_scopeData.lParam;
    if (item->mask & SDI_STATE)
        item->nState = m_scopeData.nState;
    // A node that declared itself childless reports its count of 0; any other reports 1, which is
    // enough for the console to offer expansion.
    if (item->mask & SDI_CHILDREN)
        item->cChildren = (m_scopeData.mask & SDI_CHILDREN) ? m_scopeData.cChildren : 1;
    return S_OK;
}

HRESULT CSnapInNode::AddMenuItems(std::vector<CONTEXTMENUITEM>* items, LONG insertionAllowed) {
    if (!items)
        return E_POINTER;
    // Every menu of the tree has its commands in its first popup, the top insertion point.
    if (!(insertionAllowed & CCM_INSERTIONALLOWED_TOP))
        return S_OK;
    for (LONG command : m_menu) {
        // A command without a text is still added, with an empty caption, so the menu keeps its
        // order and length.
        auto text = m_menuTexts.find(command);
        items->push_back(CONTEXTMENUITEM{text == m_menuTexts.end() ? std::wstring() : text->second, command});
    }
    return S_OK;
}

HRESULT CSnapInNode::Command(LONG, IUnknown*) {
    return S_OK;
}

HRESULT CSnapInNode::OnSelect(IUnknown*, intptr_t) {
    return S_FALSE;
}

HRESULT CSnapInNode::OnRename(IUnknown*, const std::wstring&) {
    return S_FALSE;
}

// Detaches the node from its parent, removes its item and then deletes the object with everything
// below it. The root, and a node already detached, are left alone with S_OK, so a repeated delete
// does not reach the console again.
HRESULT CSnapInNode::OnDelete(IUnknown* console) {
    CComPtr<IConsoleNameSpace2> nameSpace = QueryConsole<IConsoleNameSpace2>(console);
    if (!m_parent || !m_parent->DetachChild(this))
        return S_OK;
    HRESULT result = E_NOINTERFACE;
    try {
        if (!nameSpace)
            throw HRXEx(E_NOINTERFACE);
        // The assignment runs from right to left, so result already holds the code when a failure
        // throws, and the handler can return it. TRUE removes the item itself as well as those
        // below it.
        HRXEx hr = result = nameSpace->DeleteItem(m_scopeData.ID, TRUE);
    } catch (const HRXEx& e) {
        // The node is out of its parent's children but stays alive in the pane.
        ShowErrorMsg(L"Delete error function", e);
        return result;
    }
    // Reached only when the item is gone from the pane, since its lParam points to this object.
    delete this;
    return result;
}

HRESULT CSnapInNode::OnShow(IUnknown* console, BOOL select, HSCOPEITEM item) {
    try {
        if (select) {
            CComPtr<IConsole> con = QueryConsole<IConsole>(console);
            IResultControl* control = nullptr;
            if (!m_descriptor.resultView.empty() && con && SUCCEEDED(con->QueryResultView(&control)) &&
                control) {
                std::wstring group = Property(L"GroupName");
                // Kept so that the later call with select FALSE can reach the same control.
                m_control = control;
                std::wstring server = FindServerName(this);
                CComPtr<IConsole2> console2 = QueryConsole<IConsole2>(console);
                // The root belongs to no single server, so it passes no link. For other kinds the
                // link can be null when no connection was available, and Setup3 is called all the
                // same.
                if (Kind() != NodeKind::Exchange) {
                    std::wstring profile = FindProfileName(this);
                    CComPtr<IKRXExchAdminLink> link = CServerConnectionImpl::Instance().GetConnection(server);
                    HRXEx hr =
                        HRESULT(control->Setup3(Kind(), link.p, server, profile, group, console2, this));
                } else {
                    HRXEx hr = HRESULT(control->Setup3(Kind(), nullptr, server, std::wstring(),
                                                       std::wstring(), console2, this));
                }
            }
        } else if (m_control) {
            CComPtr<IConsole2> console2 = QueryConsole<IConsole2>(console);
            // On leaving, the control gets kind None, no link and empty names in place of this
            // node's data.
            HRXEx hr = HRESULT(m_control->Setup3(NodeKind::None, nullptr, std::wstring(), std::wstring(),
                                                 std::wstring(), console2, this));
        }
        if (select)
            m_scopeData.ID = item;
    } catch (const HRXEx& e) {
        ShowError(L"ShowErrorShow", e);
    }
    return S_FALSE;
}

HRESULT CSnapInNode::OnContextHelp(IUnknown* console) {
    CComPtr<IConsole> con = QueryConsole<IConsole>(console);
    if (!con)
        return E_NOINTERFACE;
    return con->ShowTopic(L"kyrix-exchange-help.chm::/1_kv_exch_intro.htm");
}

// Collapsing changes nothing. On expansion the node remembers its item id, which InsertChildItem
// and SelectChildOfKind need later, even when the console offers no name space.
HRESULT CSnapInNode::ExpandNode(IUnknown* console, BOOL expanding, HSCOPEITEM item) {
    if (!expanding)
        return S_OK;
    m_scopeData.ID = item;
    CComPtr<IConsoleNameSpace2> nameSpace = QueryConsole<IConsoleNameSpace2>(console);
    if (!nameSpace)
        return S_OK;
    try {
        HSCOPEITEM child = 0;
        HRXEx hr = nameSpace->GetChildItem(item, &child);
        // Items left from an earlier expansion are removed first, or each child would appear
        // twice. FALSE keeps the parent's own item.
        if (child)
            hr = nameSpace->DeleteItem(item, FALSE);
        for (CSnapInNode* node : m_children) {
            node->m_scopeData.relativeID = item;
            // InsertItem writes the new item's id back into the child's own m_scopeData, which
            // makes its ScopeItem usable from here on. A failure ends the loop, so the children
            // after it get no item.
            hr = nameSpace->InsertItem(&node->m_scopeData);
        }
    } catch (const HRXEx& e) {
        ShowErrorMsg(L"Unable ExpandNode function", e);
    }
    return S_OK;
}

// Inserts only the item; adding the child to m_children is up to the caller. This node needs its
// own item id by then, because it becomes relativeID.
HRESULT CSnapInNode::InsertChildItem(IConsoleNameSpace2* nameSpace, CSnapInNode* child, unsigned mask) {
    SCOPEDATAITEM item;
    item.mask = mask;
    child->GetScopePaneInfo(&item);
    // Replaces the text pointer that GetScopePaneInfo has just filled in, so that the console asks
    // for the current name instead of relying on that pointer.
    item.displayname = MMC_CALLBACK;
    item.relativeID = m_scopeData.ID;
    HRESULT hr = nameSpace->InsertItem(&item);
    if (SUCCEEDED(hr))
        child->m_scopeData.ID = item.ID;
    return hr;
}

void CSnapInNode::SetNodeName(IConsole2*, const std::wstring&) {}
void CSnapInNode::SetChildNodeName(IConsole2*, const std::wstring&, const std::wstring&) {}
int CSnapInNode::RenameChildNode(IConsole2*, const std::wstring&, const std::wstring&) {
    return 0;
}
void CSnapInNode::AddChildNode(IConsole2*, const std::wstring&) {}
void CSnapInNode::DeleteChildNode(IConsole2*, const std::wstring&) {}
void CSnapInNode::SelectChildNode(IConsole2*, unsigned) {}
// Null means the node keeps no server list, so callers must test it before use.
const std::vector<std::wstring>* CSnapInNode::GetServerNames() {
    return nullptr;
}
void CSnapInNode::SelectServerNode(IConsole2*, const std::wstring&) {}
void CSnapInNode::RebuildServerNode(IConsole2*, const std::wstring&) {}
void CSnapInNode::SetConsoleNameSpace(IConsoleNameSpace2*) {}

// Shared by the settings, server and profile nodes: show the child of that kind at
// once, then expand this node and select the child's item.
void SelectChildOfKind(CSnapInNode* node, IConsole2* console, unsigned kind) {
    CSnapInNode* child = nullptr;
    // The first child of the kind wins; without one nothing is expanded or selected.
    for (CSnapInNode* c : node->Children())
        if (c->Kind() == kind) {
            child = c;
            break;
        }
    if (!child)
        return;
    try {
        CComPtr<IConsole> con = QueryConsole<IConsole>(console);
        if (!con)
            throw HRXEx(E_NOINTERFACE);
        // The child's item exists once this node has been expanded, so its id is taken
        // after the expansion (a node never expanded has none yet).
        HRXEx hr = con->Expand(node->ScopeItem(), TRUE);
        HSCOPEITEM item = child->ScopeItem();
        // OnShow handles its own HRXEx errors, so the item is still selected when the control
        // could not be set up.
        child->OnShow(console, TRUE, item);
        hr = con->SelectScopeItem(item);
    } catch (const HRXEx& e) {
        ShowErrorMsg(L"Erorr Show function", e);
    }
}

void CNode_S::SelectChildNode(IConsole2* console, unsigned nodeKind) {
    SelectChildOfKind(this, console, nodeKind);
}
