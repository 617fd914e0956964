// The node model of the console tree: the node kinds and their table, the fixed shape
// of the tree below a server, and the node template CSnapInNode from which every
// node class derives.
//
// A node owns its children (fixed children first, in the table's order, then those
// added later) and knows its parent. The console reaches a node through the tree's
// manager: its scope-pane information, its notifications (expand, select, show,
// rename, delete, help), its context menu and its commands. The console control
// reaches it through INodeIntf on the same thread.
//
// Showing a node (OnShow) hands the console control the node's kind, its server's
// connection (none for the root), the server, profile and group names, the console
// and the node; leaving it hands kind 24 to the control of the node's last selection.
// Expanding a node rebuilds its scope children from its children, in order.
#pragma once

#include "Common/HRX.h"
#include "exchange/ConsolePanel/NodeKind.h"
#include "exchange/ConsoleTree/ConsoleHost.h"
#include "platform/com/Atl.h"

#include <map>
#include <string>
#include <vector>

// The class id of the console control: the result view of every node.
inline constexpr const wchar_t* kConsolePanelView = L"{B32B4115-0207-4C6A-A707-2E125DF34DA8}";

struct NodeDescriptor {
    ULONG kind = 0;
    // The internal name, replaced by its display text of section "Tree" once looked up.
    std::wstring text;
    int image = 0;
    std::wstring resultView;
};

// The console's notifications to a node.
enum MMC_NOTIFY_TYPE {
    MMCN_ADD_IMAGES,
    MMCN_DBLCLICK,
    MMCN_DELETE,
    MMCN_EXPAND,
    MMCN_RENAME,
    MMCN_SELECT,
    MMCN_SHOW,
    MMCN_CONTEXTHELP,
    MMCN_PROPERTY_CHANGE,
};

// One context-menu item as the console shows it.
struct CONTEXTMENUITEM {
    std::wstring name;
    LONG command = 0;
};
enum : LONG {
    CCM_INSERTIONALLOWED_TOP = 1,
    CCM_INSERTIONALLOWED_NEW = 2,
    CCM_INSERTIONALLOWED_TASK = 4,
    CCM_INSERTIONALLOWED_VIEW = 8
};

class CSnapInNode;

bool FindNodeDescriptor(NodeDescriptor& descriptor);
bool GetChildNodeKinds(ULONG kind, std::vector<ULONG>& kinds);
CSnapInNode* CreateNodeOfKind(CSnapInNode* parent, ULONG kind);
std::wstring FindServerName(const CSnapInNode* node);
std::wstring FindProfileName(const CSnapInNode* node);

class CSnapInNode : public INodeIntf {
public:
    CSnapInNode(CSnapInNode* parent, ULONG kind, const std::wstring& serverName = std::wstring());
    ~CSnapInNode() override;
    CSnapInNode(const CSnapInNode&) = delete;
    CSnapInNode& operator=(const CSnapInNode&) = delete;

    // The console's calls.
    virtual HRESULT Notify(MMC_NOTIFY_TYPE event, intptr_t arg, intptr_t param, IUnknown* console);
    virtual HRESULT GetScopePaneInfo(SCOPEDATAITEM* item);
    virtual HRESULT AddMenuItems(std::vector<CONTEXTMENUITEM>* items, LONG insertionAllowed);
    virtual HRESULT Command(LONG command, IUnknown* console);

    // The template's own operations.
    virtual HRESULT OnSelect(IUnknown* console, intptr_t arg);
    virtual HRESULT OnRename(IUnknown* console, const std::wstring& newName);
    virtual HRESULT OnDelete(IUnknown* console);
    virtual HRESULT OnShow(IUnknown* console, BOOL select, HSCOPEITEM item);
    virtual HRESULT OnContextHelp(IUnknown* console);
    HRESULT ExpandNode(IUnknown* console, BOOL expanding, HSCOPEITEM item);

    // INodeIntf defaults: nothing, 0 or null.
    void SetNodeName(IConsole2* console, const std::wstring& name) override;
    void SetChildNodeName(IConsole2* console, const std::wstring& oldName,
                          const std::wstring& newName) override;
    int RenameChildNode(IConsole2* console, const std::wstring& oldName,
                        const std::wstring& newName) override;
    void AddChildNode(IConsole2* console, const std::wstring& name) override;
    void DeleteChildNode(IConsole2* console, const std::wstring& name) override;
    void SelectChildNode(IConsole2* console, unsigned nodeKind) override;
    const std::vector<std::wstring>* GetServerNames() override;
    void SelectServerNode(IConsole2* console, const std::wstring& serverName) override;
    void RebuildServerNode(IConsole2* console, const std::wstring& serverName) override;
    void SetConsoleNameSpace(IConsoleNameSpace2* nameSpace) override;

    ULONG Kind() const { return m_descriptor.kind; }
    // The node's name: the display text of its row, or the profile's, group's or
    // server's name.
    const std::wstring& Name() const { return m_descriptor.text; }
    const std::wstring& DisplayName() const { return m_displayName; }
    CSnapInNode* Parent() const { return m_parent; }
    const std::vector<CSnapInNode*>& Children() const { return m_children; }
    HSCOPEITEM ScopeItem() const { return m_scopeData.ID; }
    const SCOPEDATAITEM& ScopeData() const { return m_scopeData; }
    const std::wstring& ServerNameField() const { return m_serverName; }
    // A node property ("ProfileName", "GroupName"); empty when absent.
    std::wstring Property(const std::wstring& name) const;

    // Appends an owned child.
    void AppendChild(CSnapInNode* child) { m_children.push_back(child); }
    // Takes a child out of the children without destroying it; false when not there.
    bool DetachChild(CSnapInNode* child);
    // Inserts a child into the scope pane below this node (the child's scope-pane
    // information for the mask); the child records the new id. InsertItem's result.
    HRESULT InsertChildItem(IConsoleNameSpace2* nameSpace, CSnapInNode* child, unsigned mask);

protected:
    void SetName(const std::wstring& name) { m_descriptor.text = name; }
    void SetDisplayName(const std::wstring& name) { m_displayName = name; }
    void SetProperty(const std::wstring& name, const std::wstring& value) { m_properties[name] = value; }
    void SetScopeItem(HSCOPEITEM item) { m_scopeData.ID = item; }
    SCOPEDATAITEM& MutableScopeData() { return m_scopeData; }

    std::map<LONG, std::wstring> m_menuTexts;
    // The command ids of the node's context menu, in menu order.
    std::vector<LONG> m_menu;
    std::vector<std::wstring> m_texts;

private:
    std::wstring m_displayName;
    SCOPEDATAITEM m_scopeData;
    std::vector<CSnapInNode*> m_children;
    NodeDescriptor m_descriptor;
    CSnapInNode* m_parent;
    std::map<std::wstring, std::wstring> m_properties;
    IResultControl* m_control = nullptr;
    std::wstring m_serverName;
};

// The settings nodes: every kind without a class of its own.
class CNode_S : public CSnapInNode {
public:
    CNode_S(CSnapInNode* parent, ULONG kind) : CSnapInNode(parent, kind) {}
    void SelectChildNode(IConsole2* console, unsigned nodeKind) override;
};

// Shows the first child of the kind, expands the node and selects the child; a
// failure shows "Erorr Show function".
void SelectChildOfKind(CSnapInNode* node, IConsole2* console, unsigned kind);

// An interface of the console object; null when it has none.
template <class I> CComPtr<I> QueryConsole(IUnknown* console) {
    CComPtr<I> out;
    if (console)
        console->QueryInterface(InterfaceId<I>::value, reinterpret_cast<void**>(&out.p));
    return out;
}
