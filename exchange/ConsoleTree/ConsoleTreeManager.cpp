/*
 * Connects the console's calls to the nodes of one tree. The constructor builds the root,
 * Initialize then stores the console and gives its name space to the root, and later calls resolve
 * a node and forward to it. Notify and Command also pass the stored console along, so they depend
 * on Initialize having run. Help topics are turned into paths separately, without the tree.
 */
#include "exchange/ConsoleTree/ConsoleTreeManager.h"

#include "exchange/ConsoleTree/ConsoleTreeModule.h"

using ConsoleTree::ReadIniText;
using ConsoleTree::ShowError;
using ConsoleTree::ShowErrorMsg;

CConsoleTreeManager::CConsoleTreeManager() {
    NodeDescriptor root;
    root.kind = NodeKind::Exchange;
    // Looks up the descriptor by the kind set above; its text becomes the display name.
    FindNodeDescriptor(root);
    m_displayName = root.text;
    m_root.reset(static_cast<CRootNode*>(CreateNodeOfKind(nullptr, NodeKind::Exchange)));
}

CConsoleTreeManager::~CConsoleTreeManager() {
    m_root.reset();
}

HRESULT CConsoleTreeManager::Initialize(IUnknown* console) {
    if (!console)
        return E_POINTER;
    m_console = console;
    CComPtr<IConsoleNameSpace2> nameSpace = QueryConsole<IConsoleNameSpace2>(console);
    m_root->SetConsoleNameSpace(nameSpace);
    return S_OK;
}

// Drops only the console reference; the root lives on until the destructor, and Notify or Command
// would now pass a null console.
void CConsoleTreeManager::Destroy() {
    m_console.Release();
}

HRESULT CConsoleTreeManager::GetDisplayInfo(SCOPEDATAITEM* item) {
    if (!item)
        return E_POINTER;
    // The item's lParam carries the node pointer itself, with zero standing for the root.
    CSnapInNode* node = item->lParam ? reinterpret_cast<CSnapInNode*>(item->lParam) : m_root.get();
    if (!node)
        return E_UNEXPECTED;
    return node->GetScopePaneInfo(item);
}

HRESULT CConsoleTreeManager::Notify(CSnapInNode* node, MMC_NOTIFY_TYPE event, intptr_t arg, intptr_t param) {
    return NodeOf(node)->Notify(event, arg, param, m_console);
}

HRESULT CConsoleTreeManager::AddMenuItems(CSnapInNode* node, std::vector<CONTEXTMENUITEM>* items,
                                          LONG insertionAllowed) {
    return NodeOf(node)->AddMenuItems(items, insertionAllowed);
}

HRESULT CConsoleTreeManager::Command(CSnapInNode* node, LONG command) {
    return NodeOf(node)->Command(command, m_console);
}

std::wstring CConsoleTreeManager::GetHelpTopic() const {
    return HelpPagePath(L"kyrix-exchange-help.chm::/1_kv_exch_intro.htm");
}

// Splits the topic at "::/": "a.chm::/b.htm" gives file "a" and page "b.htm", hence "/a/b.htm"
// below the module folder. Without a separator the whole topic is the file and the result is the
// folder alone. The ".chm" match is case-sensitive.
std::wstring HelpPagePath(const std::wstring& topic) {
    std::wstring file = topic, page;
    size_t cut = topic.find(L"::/");
    if (cut != std::wstring::npos) {
        file = topic.substr(0, cut);
        page = topic.substr(cut + 3);
    }
    if (file.size() > 4 && file.compare(file.size() - 4, 4, L".chm") == 0)
        file.resize(file.size() - 4);
    // Only plain names below the help folder: a topic never leaves it.
    auto plain = [](const std::wstring& s) {
        return !s.empty() && s.find(L'/') == std::wstring::npos && s.find(L'\\') == std::wstring::npos &&
               s != L"." && s != L"..";
    };
    // An empty page is allowed, an empty file name is not; a rejected topic yields an empty
    // string.
    if (!plain(file) || (!page.empty() && !plain(page)))
        return std::wstring();
    return ConsoleTree::ModuleFolder() + L"/" + file + (page.empty() ? L"" : L"/" + page);
}

// The texts are read once, at construction, so the accessors can return references.
CConsoleTreeAbout::CConsoleTreeAbout()
    : m_description(ReadIniText(L"AboutBox", L"Description", 1023)),
      m_provider(ReadIniText(L"AboutBox", L"Provider", 1023)),
      m_version(ReadIniText(L"AboutBox", L"Version", 1023)) {}
