// The profiles container (kind 2) below each server and one profile node (kind 3)
// per profile that the server stores, each with the profile's fixed settings nodes.
// The container reads the server's profile list once, when its server node is made.
// Its menu adds a profile (the template text and the first free number); a profile's
// menu deletes it ("Default" can be neither deleted nor renamed). A profile is renamed
// in place in the tree, after the checks of CheckRename; the profile-list page of the
// console control keeps the tree in step through the container's INodeIntf slots.
//
// A rename sends the node's own current name to the server as the old name (never an
// empty one, whatever was selected last).
#pragma once

#include "exchange/ConsoleTree/SnapInNode.h"

class CProfilesNode : public CSnapInNode {
public:
    CProfilesNode(CSnapInNode* parent, ULONG kind);

    HRESULT Command(LONG command, IUnknown* console) override;
    HRESULT OnAddProfile(IUnknown* console);

    void SetChildNodeName(IConsole2* console, const std::wstring& oldName,
                          const std::wstring& newName) override;
    int RenameChildNode(IConsole2* console, const std::wstring& oldName,
                        const std::wstring& newName) override;
    void AddChildNode(IConsole2* console, const std::wstring& name) override;
    void DeleteChildNode(IConsole2* console, const std::wstring& name) override;
};

class CProfileNode : public CSnapInNode {
public:
    CProfileNode(CSnapInNode* parent, ULONG kind, const std::wstring& name);

    HRESULT Command(LONG command, IUnknown* console) override;
    HRESULT OnDeleteProfile(IUnknown* console);
    HRESULT OnSelect(IUnknown* console, intptr_t arg) override;
    HRESULT OnRename(IUnknown* console, const std::wstring& newName) override;
    // 1 when the new name may be given, 0 (after its message, if any) when not.
    int CheckRename(IUnknown* console, const std::wstring& newName);

    void SetNodeName(IConsole2* console, const std::wstring& name) override;
    void SelectChildNode(IConsole2* console, unsigned nodeKind) override;

private:
    std::wstring m_strSelectedName;
    std::wstring m_strDefaultProfileText;
};

// Helpers shared with the group nodes.
std::wstring TrimName(const std::wstring& name);
bool SameNoCase(const std::wstring& a, const std::wstring& b);
// The list of names the server answers for the application root (profiles or groups).
HRESULT ReadNameList(const std::function<HRESULT(SAFEARRAY**)>& call, std::vector<std::wstring>* names);
// The template text followed by the first number n >= 1 that gives a name not listed
// (exact comparison).
std::wstring FirstFreeName(const std::wstring& templ, const std::vector<std::wstring>& names);
// A console box: IConsole2::MessageBox of the console; IDOK when it has none.
int ConsoleBox(IUnknown* console, const std::wstring& text, const std::wstring& title, unsigned style);
