// CConsoleTreeManager: the tree of one console window. It owns the root node (and
// through it the whole tree) and routes the console's calls to the node they name:
// display information, notifications, context menus and commands. A null node stands
// for the root. CConsoleTreeAbout holds the texts the console's About box shows.
//
// Destroying the manager destroys the root: its watch thread ends, the server list
// is written back to the user's values and, for the last root, every connection ends.
#pragma once

#include "exchange/ConsoleTree/RootNode.h"

#include <memory>
#include <string>

class CConsoleTreeManager {
public:
    CConsoleTreeManager();
    ~CConsoleTreeManager();

    // Keeps the console (its IConsoleNameSpace2, IConsole and IConsole2 serve the tree)
    // and hands its name space to the root.
    HRESULT Initialize(IUnknown* console);
    void Destroy();

    CRootNode* Root() const { return m_root.get(); }
    // The name under which the console shows the tree: the root's display text.
    const std::wstring& DisplayName() const { return m_displayName; }

    HRESULT GetDisplayInfo(SCOPEDATAITEM* item);
    HRESULT Notify(CSnapInNode* node, MMC_NOTIFY_TYPE event, intptr_t arg, intptr_t param);
    HRESULT AddMenuItems(CSnapInNode* node, std::vector<CONTEXTMENUITEM>* items, LONG insertionAllowed);
    HRESULT Command(CSnapInNode* node, LONG command);
    // The help page: the folder "kyrix-exchange-help" beside the module.
    std::wstring GetHelpTopic() const;

private:
    CSnapInNode* NodeOf(CSnapInNode* node) const { return node ? node : m_root.get(); }

    CComPtr<IUnknown> m_console;
    std::unique_ptr<CRootNode> m_root;
    std::wstring m_displayName;
};

class CConsoleTreeAbout {
public:
    CConsoleTreeAbout();
    const std::wstring& Description() const { return m_description; }
    const std::wstring& Provider() const { return m_provider; }
    const std::wstring& Version() const { return m_version; }

private:
    std::wstring m_description, m_provider, m_version;
};

// The page of the program's help for a topic "name.chm::/page.htm": the page in the
// folder of that name (without ".chm") beside the module.
std::wstring HelpPagePath(const std::wstring& topic);
