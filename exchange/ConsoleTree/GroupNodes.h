// The groups container (kind 4) below each server and one group node (kind 23) per
// group that the server stores. As with profiles: the container reads the list once,
// its menu adds a group (template text and first free number), a group's menu deletes
// it, a group is renamed in place in the tree, and the group-list page of the console
// control keeps the tree in step through the container's slots.
//
// A rename sends the renamed node's own current name to the server as the old name,
// never the name of the group selected last (which may be another server's).
#pragma once

#include "exchange/ConsoleTree/SnapInNode.h"

class CGroupsNode : public CSnapInNode {
public:
    CGroupsNode(CSnapInNode* parent, ULONG kind);

    HRESULT Command(LONG command, IUnknown* console) override;
    HRESULT OnAddGroup(IUnknown* console);

    void SetChildNodeName(IConsole2* console, const std::wstring& oldName,
                          const std::wstring& newName) override;
    void AddChildNode(IConsole2* console, const std::wstring& name) override;
    void DeleteChildNode(IConsole2* console, const std::wstring& name) override;

private:
    HRESULT InsertGroup(IConsoleNameSpace2* nameSpace, CSnapInNode* node);
};

class CGroupNode : public CSnapInNode {
public:
    CGroupNode(CSnapInNode* parent, ULONG kind, const std::wstring& name);

    HRESULT Command(LONG command, IUnknown* console) override;
    HRESULT OnDeleteGroup(IUnknown* console);
    HRESULT OnSelect(IUnknown* console, intptr_t arg) override;
    HRESULT OnRename(IUnknown* console, const std::wstring& newName) override;
    void SetNodeName(IConsole2* console, const std::wstring& name) override;

    // The group node that last received a scope selection, of whichever server.
    static const std::wstring& SelectedGroupName();
};
