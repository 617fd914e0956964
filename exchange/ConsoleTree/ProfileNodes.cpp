/*
 * Builds the profile branch of the tree and carries out adding, renaming and deleting for it, and
 * supplies the name helpers that the group nodes use as well. The container reads the server's
 * list in its constructor and makes one node for each name. Adding and deleting from a menu and
 * renaming in place call the server first and then change the node and the console. Renames from
 * the tree and from the container's RenameChildNode go through the same CheckRename. The default
 * profile has a node name and a different display text, and the checks use both.
 */
#include "exchange/ConsoleTree/ProfileNodes.h"

#include "exchange/ConsoleTree/ConsoleTreeModule.h"
#include "exchange/ConsoleTree/ServerConnectionImpl.h"
#include "platform/automation/OleAuto.h"

#include <cwctype>

using ConsoleTree::ReadIniText;
using ConsoleTree::ShowError;
using ConsoleTree::ShowErrorMsg;

namespace {

constexpr LONG kAddProfile = 32769;
constexpr LONG kDeleteProfile = 32770;

CComPtr<IKRXExchAdminLink> ServerOf(const CSnapInNode* node) {
    return CServerConnectionImpl::Instance().GetConnection(FindServerName(node));
}

// The node's server, or the failure of a node whose server has no connection.
CComPtr<IKRXExchAdminLink> RequireServer(const CSnapInNode* node) {
    CComPtr<IKRXExchAdminLink> link = ServerOf(node);
    if (!link)
        throw HRXEx(E_POINTER);
    return link;
}

} // namespace

std::wstring TrimName(const std::wstring& name) {
    // The kept part is [begin, end). For " Sales " begin stops at 1 and end at 6, which gives the
    // five letters. A name of blanks brings begin up to end, and the second loop then does not
    // run, so the result is empty.
    size_t begin = 0, end = name.size();
    while (begin < end && std::iswspace(name[begin]))
        ++begin;
    while (end > begin && std::iswspace(name[end - 1]))
        --end;
    return name.substr(begin, end - begin);
}

bool SameNoCase(const std::wstring& a, const std::wstring& b) {
    // Letters are compared one by one after towupper, which keeps the length, so names of unequal
    // length can be told apart at once.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towupper(a[i]) != std::towupper(b[i]))
            return false;
    return true;
}

// Runs the call through ServerCall and copies the answer into names. The array that the call hands
// out belongs to this function, which destroys it after copying. A call that succeeds without an
// array gives an empty list and S_OK.
HRESULT ReadNameList(const std::function<HRESULT(SAFEARRAY**)>& call, std::vector<std::wstring>* names) {
    // Cleared before the call, so that after a failure the caller does not find names from an
    // earlier read.
    names->clear();
    SAFEARRAY* list = nullptr;
    HRESULT hr = ConsoleTree::ServerCall([&] { return call(&list); });
    if (FAILED(hr))
        return hr;
    if (list) {
        // These starting bounds describe an empty array, so the loop does nothing if the bounds
        // cannot be read. The upper bound is inclusive: 0 and 2 mean three names.
        LONG low = 0, high = -1;
        SafeArrayGetLBound(list, 1, &low);
        SafeArrayGetUBound(list, 1, &high);
        for (LONG i = low; i <= high; ++i) {
            BSTR name = nullptr;
            // SafeArrayGetElement gives a copy of the string, which must be freed here for each
            // element. A null string is kept as an empty name; an element that cannot be read is
            // left out.
            if (SUCCEEDED(SafeArrayGetElement(list, &i, &name))) {
                names->push_back(name ? name : L"");
                SysFreeString(name);
            }
        }
        SafeArrayDestroy(list);
    }
    return S_OK;
}

std::wstring FirstFreeName(const std::wstring& templ, const std::vector<std::wstring>& names) {
    // With the template "Profile" and the names "Profile1" and "Profile3", 1 is taken and 2 is
    // free, so the result is "Profile2". The search ends after at most one try more than there are
    // names.
    for (int n = 1;; ++n) {
        std::wstring candidate = templ + std::to_wstring(n);
        bool taken = false;
        for (const std::wstring& name : names)
            taken = taken || name == candidate;
        if (!taken)
            return candidate;
    }
}

int ConsoleBox(IUnknown* console, const std::wstring& text, const std::wstring& title, unsigned style) {
    CComPtr<IConsole2> con = QueryConsole<IConsole2>(console);
    // Preset so that a console without IConsole2 gives a defined answer; callers cannot tell it
    // from a pressed OK button.
    int result = IDOK;
    if (con)
        con->MessageBox(text.c_str(), title.c_str(), style, &result);
    return result;
}

CProfilesNode::CProfilesNode(CSnapInNode* parent, ULONG kind) : CSnapInNode(parent, kind) {
    m_menu = {kAddProfile};
    try {
        CComPtr<IKRXExchAdminLink> link = RequireServer(this);
        std::vector<std::wstring> names;
        HRXEx hr = ReadNameList(
            [&](SAFEARRAY** out) { return link->GetProfilesList(CComBSTR(kAppRoot), out); }, &names);
        for (const std::wstring& name : names)
            AppendChild(new CProfileNode(this, NodeKind::Profile, name));
        // Clearing SDI_CHILDREN tells the console not to go by a child count for this item. An
        // empty container keeps the mask it was given.
        if (!names.empty())
            MutableScopeData().mask &= ~SDI_CHILDREN;
    } catch (const HRXEx& e) {
        // A server whose list cannot be read still gets its node; the console goes on.
        ShowError(L"ShowErrorOnAddProfile", e);
    }
    // Set after the try block, so the menu entry has its text even when the list could not be
    // read.
    m_menuTexts[kAddProfile] = ReadIniText(L"ContextMenu_Profiles", L"AddProfile");
}

HRESULT CProfilesNode::Command(LONG command, IUnknown* console) {
    return command == kAddProfile ? OnAddProfile(console) : S_OK;
}

HRESULT CProfilesNode::OnAddProfile(IUnknown* console) {
    try {
        CComPtr<IKRXExchAdminLink> link = RequireServer(this);
        // Asks the server for the current names, since a profile may have been added elsewhere
        // after this container read its list.
        std::vector<std::wstring> names;
        HRXEx hr = ReadNameList(
            [&](SAFEARRAY** out) { return link->GetProfilesList(CComBSTR(kAppRoot), out); }, &names);
        std::wstring name = FirstFreeName(ReadIniText(L"ContextMenu_Profiles", L"ProfileTemplate"), names);
        hr = ConsoleTree::ServerCall([&] { return link->CreateNewProfile(CComBSTR(name.c_str())); });
        CProfileNode* node = new CProfileNode(this, NodeKind::Profile, name);
        // The node joins the children before the console is asked for its interfaces. If one is
        // missing, the exception leaves a node that exists here and on the server but was not
        // selected.
        AppendChild(node);
        CComPtr<IConsoleNameSpace2> nameSpace = QueryConsole<IConsoleNameSpace2>(console);
        if (!nameSpace)
            throw HRXEx(E_NOINTERFACE);
        // SDI_CHILDREN is not among the flags, so the console takes no child count from the
        // profile's item.
        HRESULT inserted = InsertChildItem(nameSpace, node, SDI_STR | SDI_IMAGE | SDI_OPENIMAGE | SDI_PARAM);
        CComPtr<IConsole> con = QueryConsole<IConsole>(nameSpace.p);
        if (!con)
            throw HRXEx(E_NOINTERFACE);
        hr = nameSpace->Expand(ScopeItem());
        hr = con->SelectScopeItem(node->ScopeItem());
        // The result of the insertion is returned, not that of the later expanding or selecting.
        return inserted;
    } catch (const HRXEx& e) {
        ShowError(L"ShowErrorOnAddProfile", e);
    }
    return S_OK;
}

void CProfilesNode::SetChildNodeName(IConsole2* console, const std::wstring& oldName,
                                     const std::wstring& newName) {
    for (CSnapInNode* child : std::vector<CSnapInNode*>(Children()))
        if (child->Name() == oldName)
            child->SetNodeName(console, newName);
}

// Asks CheckRename whether the first child with this exact name may take the new one, and changes
// nothing itself; SetChildNodeName is the method that changes the tree. Gives 0 when no child has
// the old name.
int CProfilesNode::RenameChildNode(IConsole2* console, const std::wstring& oldName,
                                   const std::wstring& newName) {
    for (CSnapInNode* child : Children())
        if (child->Name() == oldName) {
            try {
                // The cast relies on the children of this container being profile nodes, as the
                // constructor, OnAddProfile and AddChildNode make them.
                return static_cast<CProfileNode*>(child)->CheckRename(console, newName);
            } catch (const HRXEx& e) {
                ShowErrorMsg(L"Erorr Rename function", e);
                return 0;
            }
        }
    return 0;
}

void CProfilesNode::AddChildNode(IConsole2* console, const std::wstring& name) {
    try {
        CComPtr<IConsoleNameSpace2> nameSpace = QueryConsole<IConsoleNameSpace2>(console);
        if (!nameSpace)
            throw HRXEx(E_NOINTERFACE);
        CProfileNode* node = new CProfileNode(this, NodeKind::Profile, name);
        AppendChild(node);
        HRXEx hr = InsertChildItem(nameSpace, node, SDI_STR | SDI_IMAGE | SDI_OPENIMAGE | SDI_PARAM);
        CComPtr<IConsole> con = QueryConsole<IConsole>(nameSpace.p);
        if (!con)
            throw HRXEx(E_NOINTERFACE);
        hr = nameSpace->Expand(ScopeItem());
        hr = con->SelectScopeItem(node->ScopeItem());
    } catch (const HRXEx& e) {
        ShowErrorMsg(L"Erorr Rename function", e);
    }
}

void CProfilesNode::DeleteChildNode(IConsole2* console, const std::wstring& name) {
    // Walks a copy, because OnDelete acts on the child during the loop. No server call is made
    // here.
    for (CSnapInNode* child : std::vector<CSnapInNode*>(Children()))
        if (child->Name() == name) {
            CComPtr<IConsole> con = QueryConsole<IConsole>(console);
            child->OnDelete(con.p ? static_cast<IUnknown*>(con.p) : console);
        }
}

CProfileNode::CProfileNode(CSnapInNode* parent, ULONG kind, const std::wstring& name)
    : CSnapInNode(parent, kind) {
    m_menu = {kDeleteProfile};
    // Read before the display name is set, which needs it for the default profile.
    m_strDefaultProfileText = ReadIniText(L"ContextMenu_Profile", L"DefaultProfile");
    // Only the shown text is replaced: the node name and the ProfileName property stay "Default",
    // and the node name is what the server calls send.
    SetDisplayName(name == L"Default" ? m_strDefaultProfileText : name);
    SetProperty(L"ProfileName", name);
    m_menuTexts[kDeleteProfile] = ReadIniText(L"ContextMenu_Profile", L"DeleteProfile");
    SetName(name);
}

HRESULT CProfileNode::Command(LONG command, IUnknown* console) {
    return command == kDeleteProfile ? OnDeleteProfile(console) : S_OK;
}

HRESULT CProfileNode::OnDeleteProfile(IUnknown* console) {
    try {
        // The default profile is recognised by its display text, which the constructor gave it. It
        // is refused before the question is asked and before the server is reached.
        if (SameNoCase(DisplayName(), m_strDefaultProfileText)) {
            ConsoleTree::Ui().WindowBox(ReadIniText(L"MessageBoxReports", L"DeleteProfileText"),
                                        ReadIniText(L"MessageBoxReports", L"DeleteProfileTitle"),
                                        MB_ICONWARNING);
            return S_OK;
        }
        if (ConsoleTree::Ui().WindowBox(
                ReadIniText(L"ContextMenu_Profile", L"DelProfileText"),
                ReadIniText(L"ContextMenu_Profile", L"DelProfileCaption") + L" " + Name(), MB_YESNO) != IDYES)
            return 0;
        // The server deletes the profile before the node leaves the tree, and OnDelete is the last
        // step because it acts on this node.
        CComPtr<IKRXExchAdminLink> link = RequireServer(this);
        HRXEx hr = ConsoleTree::ServerCall([&] { return link->DeleteProfile(CComBSTR(Name().c_str())); });
        CComPtr<IConsole> con = QueryConsole<IConsole>(console);
        if (!con)
            throw HRXEx(E_NOINTERFACE);
        hr = con->SelectScopeItem(ScopeItem());
        return OnDelete(con);
    } catch (const HRXEx& e) {
        ShowError(L"ShowErrorOnDeleteProfile", e);
    }
    return S_OK;
}

HRESULT CProfileNode::OnSelect(IUnknown* console, intptr_t arg) {
    try {
        CComPtr<IConsole> con = QueryConsole<IConsole>(console);
        if (!con)
            throw HRXEx(E_NOINTERFACE);
        HRXEx hr = con->SetRenameVerb(TRUE);
        // The low word of arg is nonzero for an item in the scope pane; otherwise the stored name
        // is not changed.
        if (arg & 0xFFFF)
            m_strSelectedName = Name();
    } catch (const HRXEx& e) {
        ShowError(L"ShowErrorOnSelect", e);
    }
    return S_OK;
}

// Checks in this order: the default text, an empty or malformed name, the default profile itself,
// a name already in use. The first that applies decides the message. Throws when the console has
// no IConsole2, so callers need a handler for HRXEx.
int CProfileNode::CheckRename(IUnknown* console, const std::wstring& newName) {
    CComPtr<IConsole2> con = QueryConsole<IConsole2>(console);
    if (!con)
        throw HRXEx(E_NOINTERFACE);
    // Compares the text as typed, exactly. If the default text is "Standard", typing "Standard"
    // stops here, while " standard " goes on, is trimmed, and is caught below as a name in use.
    if (newName == m_strDefaultProfileText) {
        ConsoleTree::Ui().WindowBox(ReadIniText(L"ContextMenu_Profile", L"CantRenameInDefault", 1023),
                                    ReadIniText(L"ContextMenu_Profile", L"Kyrix", 1023), MB_OK);
        return 0;
    }
    std::wstring name = TrimName(newName);
    // An empty name and a forbidden character share one message. The dollar sign is refused here,
    // though group names may contain it.
    if (name.empty() || name.find_first_of(L"\\/:*?\"<>|$") != std::wstring::npos) {
        ConsoleBox(console, ReadIniText(L"Dialog_Rename", L"MesErrorRenamingToNull"),
                   ReadIniText(L"Dialog_Rename", L"MesErrorCaption"), MB_ICONERROR);
        return 0;
    }
    // The default text counts as in use although no node has it as its name; otherwise two
    // profiles could look alike in the tree.
    bool taken = SameNoCase(name, m_strDefaultProfileText);
    if (Parent())
        for (CSnapInNode* sibling : Parent()->Children())
            taken = taken || SameNoCase(name, sibling->Name());
    // The node's own name is the old name: the last selection may have been another
    // node's, or none.
    const std::wstring& own = Name();
    if (SameNoCase(own, L"Default")) {
        ConsoleBox(console, ReadIniText(L"PP_Profiles", L"RenameDefaultProfile"),
                   ReadIniText(L"PP_Profiles", L"Kyrix"), MB_ICONINFORMATION);
        return 0;
    }
    // The siblings include this node. With the profile "Sales" beside "Support", "support" gives
    // this box, while "SALES" is in use just by the node itself and falls through to the silent 0
    // below.
    if (taken && !SameNoCase(name, own)) {
        ConsoleBox(console, ReadIniText(L"Dialog_Rename", L"MesErrorMatchProfile"),
                   ReadIniText(L"Dialog_Rename", L"MesErrorCaption"), 0);
        return 0;
    }
    if (taken)
        return 0;
    return 1;
}

HRESULT CProfileNode::OnRename(IUnknown* console, const std::wstring& newName) {
    try {
        if (!CheckRename(console, newName))
            return 0;
        // CheckRename tests the trimmed name but does not hand it back, so it is trimmed again
        // before it goes to the server.
        std::wstring name = TrimName(newName);
        CComPtr<IKRXExchAdminLink> link = RequireServer(this);
        // A copy, because SetName below replaces the node's name.
        std::wstring old = Name();
        HRXEx hr = ConsoleTree::ServerCall(
            [&] { return link->RenameProfile(CComBSTR(old.c_str()), CComBSTR(name.c_str())); });
        m_strSelectedName = name;
        SetName(name);
        SetProperty(L"ProfileName", name);
        SetDisplayName(name);
        CComPtr<IConsole> con = QueryConsole<IConsole>(console);
        if (!con)
            throw HRXEx(E_NOINTERFACE);
        hr = con->SelectScopeItem(ScopeItem());
        return 1;
    } catch (const HRXEx& e) {
        ShowError(L"ShowErrorOnRename", e);
    }
    return 0;
}

// Changes the node and its console item without a server call. SetItem comes last, so that the
// console is told after the names have been set.
void CProfileNode::SetNodeName(IConsole2* console, const std::wstring& name) {
    try {
        SetDisplayName(name);
        SetProperty(L"ProfileName", name);
        CComPtr<IConsoleNameSpace2> nameSpace = QueryConsole<IConsoleNameSpace2>(console);
        if (!nameSpace)
            throw HRXEx(E_NOINTERFACE);
        SetName(name);
        HRXEx hr = nameSpace->SetItem(ScopeItem());
    } catch (const HRXEx& e) {
        ShowErrorMsg(L"Erorr Rename function", e);
    }
}

void CProfileNode::SelectChildNode(IConsole2* console, unsigned nodeKind) {
    SelectChildOfKind(this, console, nodeKind);
}
