// INodeIntf: the console tree's node object as the console control sees it. The tree
// hands its node to the control with every Setup3; the control keeps it (unowned) and
// calls it on the user-interface thread to keep the tree in step with the server:
// the server first, the tree second, and the tree is left alone when the server refused.
//
// A node kind that has nothing to do for an operation ignores it (returns 0 or null).
#pragma once

#include <string>
#include <vector>

struct IConsole2;
struct IConsoleNameSpace2;

class INodeIntf {
public:
    // A group or profile node takes the name as its display name and as the group or
    // profile name it later hands to Setup3, and updates its scope item.
    virtual void SetNodeName(IConsole2* console, const std::wstring& name) = 0;
    // The profile list or group list node renames the child whose name equals oldName.
    virtual void SetChildNodeName(IConsole2* console, const std::wstring& oldName,
                                  const std::wstring& newName) = 0;
    // The profile list node lets the child check and take the new name; non-zero when
    // the child accepted it (an empty name, "Default" in any case or the name of another
    // profile is refused, and the node shows its own message).
    virtual int RenameChildNode(IConsole2* console, const std::wstring& oldName,
                                const std::wstring& newName) = 0;
    // Inserts, selects and expands a child for the name; on the root node an empty name
    // opens the add-server dialog and adds the connected server's node.
    virtual void AddChildNode(IConsole2* console, const std::wstring& name) = 0;
    // Removes the child whose name equals the name; on the root node, after asking, the
    // server's node with its connection.
    virtual void DeleteChildNode(IConsole2* console, const std::wstring& name) = 0;
    // Selects the child node of that kind in the scope pane.
    virtual void SelectChildNode(IConsole2* console, unsigned nodeKind) = 0;
    // The root node's list of known server names (owned by the node; may be null).
    virtual const std::vector<std::wstring>* GetServerNames() = 0;
    // The root node selects the named server's node (so the control is set up for that
    // server), then itself again.
    virtual void SelectServerNode(IConsole2* console, const std::wstring& serverName) = 0;
    // The root node replaces the server's node by a new one and selects it.
    virtual void RebuildServerNode(IConsole2* console, const std::wstring& serverName) = 0;
    virtual ~INodeIntf() = default;
    // The root node keeps the console's name space for later select and rebuild calls.
    virtual void SetConsoleNameSpace(IConsoleNameSpace2* nameSpace) = 0;
};
