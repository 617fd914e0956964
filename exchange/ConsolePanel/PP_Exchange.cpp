/*
 * Shows the root node's servers in a list and lets the user connect, disconnect, or move a
 * server's configuration to and from a file. The node owns the names; the list is only a copy,
 * refilled after each change made here. Export and import first go through SwitchTo, which makes
 * the chosen server the current one and confirms it before its link is used. Their steps throw
 * Failed on the first error, which skips the rest and ends in the handler's catch blocks.
 */
#include "exchange/ConsolePanel/PP_Exchange.h"

#include "exchange/ConsolePanel/ErrorBox.h"
#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/ServerLinkImpl.h"
#include "exchange/ConsolePanel/SettingValues.h"
#include "exchange/ConsolePanel/Splitters.h"
#include "exchange/ConsolePanel/SystemColors.h"
#include "exchange/ConsolePanel/UiServices.h"

#include "exchange/ConsoleApi/IConsoleNameSpace2.h"
#include "settings/ConfPorter/ConfigTree.h"

#include <QHeaderView>
#include <QTreeWidget>

#include <algorithm>
#include <cwctype>

using namespace ConsolePanel;

namespace {

enum : int {
    IDC_LIST = 1003,
    IDC_LINE = 1055,
    IDC_CONNECT = 1056,
    IDC_DISCONNECT = 305,
    IDC_LOAD = 1130,
    IDC_SAVE = 1090,
};

const bool kTemplate = RegisterDialogTemplate({
    CPP_Exchange::IDD,
    382,
    200,
    L"Servers",
    {
        {IDC_LIST, ControlKind::ListView, 7, 30, 360, 120},
        {IDC_LINE, ControlKind::SplitterLine, 7, 156, 360, 2},
        {IDC_CONNECT, ControlKind::PushButton, 12, 164, 85, 14},
        {IDC_DISCONNECT, ControlKind::PushButton, 102, 164, 85, 14},
        {IDC_LOAD, ControlKind::PushButton, 192, 164, 85, 14},
        {IDC_SAVE, ControlKind::PushButton, 282, 164, 85, 14},
    },
});

// Any failure of the save or load sequence ends in the same box.
struct Failed {};

// Turns a failing HRESULT into an exception so that a sequence stops at its first error. Success
// codes other than S_OK, such as S_FALSE, pass.
void Check(HRESULT hr) {
    if (FAILED(hr))
        throw Failed{};
}

} // namespace

CPP_Exchange::CPP_Exchange() : CPPageMMC(IDD) {
    (void)kTemplate;
    AddStretchingControl(IDC_LIST);
    AddStretchingControl(IDC_LINE);
    for (int id : {IDC_CONNECT, IDC_DISCONNECT, IDC_LOAD, IDC_SAVE})
        AddMovingControl(id);
}

void CPP_Exchange::DoDataExchange(CDataExchange& dx) {
    CPPageMMC::DoDataExchange(dx);
    DDX_Control(dx, IDC_LINE, m_line);
}

QTreeWidget* CPP_Exchange::List() const {
    return Item<QTreeWidget>(IDC_LIST);
}

// Does nothing if the node, the console or the interface is not available. The CComPtr releases
// its reference on return, so a node that keeps the pointer needs a reference of its own.
void CPP_Exchange::HandNameSpaceToRoot() {
    INodeIntf* node = ServerLink().GetNode();
    IConsole2* console = ServerLink().GetConsole();
    if (!node || !console)
        return;
    CComPtr<IConsoleNameSpace2> nameSpace;
    if (SUCCEEDED(console->QueryInterface(IID_IConsoleNameSpace2, reinterpret_cast<void**>(&nameSpace.p))))
        node->SetConsoleNameSpace(nameSpace);
}

bool CPP_Exchange::OnInitDialog() {
    Guarded(
        [this] {
            // Sets m_line, which is null until an exchange has run, before its colour is set.
            UpdateData(false);
            m_line->SetColor(RGB(64, 133, 8));
            CIniText& ini = CIniText::Instance();
            ini.SetSection(L"PP_Exchange");
            SetDlgItemText(IDC_CONNECT, ini.GetText(L"ConnectTo"));
            SetDlgItemText(IDC_DISCONNECT, ini.GetText(L"DisConnect"));
            SetDlgItemText(IDC_LOAD, ini.GetText(L"LoadConfig"));
            SetDlgItemText(IDC_SAVE, ini.GetText(L"SaveConfig"));
            m_filter = ini.GetText(L"FileExtensions");
            QTreeWidget* list = List();
            list->setHeaderLabels({QString::fromStdWString(ini.GetText(L"ListServerName"))});
            list->header()->resizeSection(0, 100);
            list->setSelectionMode(QAbstractItemView::SingleSelection);
            list->setSelectionBehavior(QAbstractItemView::SelectRows);
            list->setRootIsDecorated(false);
            OnClicked(IDC_CONNECT, [this] { OnConnect(); });
            OnClicked(IDC_DISCONNECT, [this] { OnDisconnect(); });
            OnClicked(IDC_LOAD, [this] { OnLoadConfig(); });
            OnClicked(IDC_SAVE, [this] { OnSaveConfig(); });
            // Keeps the three buttons that need a server in step with the selection.
            OnChanged(IDC_LIST, [this] { UpdateButtons(); });
            HandNameSpaceToRoot();
            FillServerList();
            UpdateButtons();
            CPPageMMC::OnInitDialog();
        },
        ShowErrorOnInitDialog);
    return true;
}

void CPP_Exchange::OnNodeSwitched() {
    // The same steps as at start-up. Refilling the list drops the selection, so the buttons are
    // updated last.
    HandNameSpaceToRoot();
    FillServerList();
    UpdateButtons();
}

void CPP_Exchange::OnSize(int cx, int cy) {
    CPPageMMC::OnSize(cx, cy);
    // Fits the only column to the page, using the low 16 bits of cx and never less than 20 pixels:
    // a width of 400 gives 365, and 50 gives 20 rather than 15.
    if (QTreeWidget* list = List())
        list->header()->resizeSection(0, std::max(20, (cx & 0xFFFF) - 35));
}

void CPP_Exchange::FillServerList() {
    QTreeWidget* list = List();
    // Clearing comes before the checks, so a missing node or name list leaves an empty list
    // instead of stale rows. It also deletes the old row items.
    list->clear();
    INodeIntf* node = ServerLink().GetNode();
    const std::vector<std::wstring>* names = node ? node->GetServerNames() : nullptr;
    if (!names)
        return;
    for (const std::wstring& name : *names) {
        auto* row = new QTreeWidgetItem;
        row->setText(0, QString::fromStdWString(name));
        // Inserting at the top reverses the order: names A, B, C are shown as C, B, A. The tree
        // takes ownership of the row.
        list->insertTopLevelItem(0, row);
    }
}

void CPP_Exchange::UpdateButtons() {
    bool selected = !List()->selectedItems().isEmpty();
    EnableDlgItem(IDC_DISCONNECT, selected);
    EnableDlgItem(IDC_LOAD, selected);
    EnableDlgItem(IDC_SAVE, selected);
}

// Names its section on each read, so it does not depend on which section CIniText was last set to.
void CPP_Exchange::Box(const wchar_t* key, unsigned icon) {
    ConsolePanel::MessageBox(this, ReadIniText(L"PP_Exchange", key), ReadIniText(L"PP_Exchange", L"Kyrix"),
                             MB_OK | icon);
}

// The flag tells "nothing selected", which is answered with a warning box, from a selected row
// whose text is empty. The list allows one selected row, so the front one is the choice.
std::wstring CPP_Exchange::SelectedServer(bool* selected) {
    QList<QTreeWidgetItem*> rows = List()->selectedItems();
    *selected = !rows.isEmpty();
    if (!*selected) {
        Box(L"NoSelect", MB_ICONWARNING);
        return std::wstring();
    }
    return rows.front()->text(0).toStdWString();
}

void CPP_Exchange::OnConnect() {
    if (INodeIntf* node = ServerLink().GetNode())
        node->AddChildNode(ServerLink().GetConsole(), std::wstring());
    FillServerList();
    UpdateButtons();
}

void CPP_Exchange::OnDisconnect() {
    bool selected = false;
    // The name is copied out of the row here, because the refill below deletes the row.
    std::wstring server = SelectedServer(&selected);
    if (!selected)
        return;
    if (INodeIntf* node = ServerLink().GetNode())
        node->DeleteChildNode(ServerLink().GetConsole(), server);
    FillServerList();
    UpdateButtons();
}

// Selects the server's node, then checks through ServerLink that a client exists and that the host
// is the one asked for; without this check the following calls could reach another server. The
// returned link is not owned by the caller and belongs to the current connection. A missing node
// throws without a box, a failed switch shows "NotSwitched" first.
IKRXExchAdminLink& CPP_Exchange::SwitchTo(const std::wstring& server) {
    INodeIntf* node = ServerLink().GetNode();
    if (!node)
        throw Failed{};
    node->SelectServerNode(ServerLink().GetConsole(), server);
    IKRXExchAdminLink* link = ServerLink().GetClient();
    if (!link || !SameName(ServerLink().GetHostName(), server)) {
        Box(L"NotSwitched", MB_ICONERROR);
        throw Failed{};
    }
    return *link;
}

void CPP_Exchange::OnSaveConfig() {
    bool selected = false;
    std::wstring server = SelectedServer(&selected);
    if (!selected || server.empty())
        return;
    FileDialogRequest request;
    request.save = true;
    request.overwritePrompt = true;
    request.filter = m_filter;
    request.defaultExtension = L"cfg";
    std::vector<std::wstring> paths;
    // A cancelled dialog ends here, before the current server is changed.
    if (!RunFileDialog(this, request, paths) || paths.empty())
        return;
    CComBSTR text;
    try {
        IKRXExchAdminLink& link = SwitchTo(server);
        Check(link.SaveConfig(&text.m_str, CComBSTR(kProductRoot)));
        // A failed export can come back as success without a text.
        if (!text.Length())
            throw Failed{};
        // Takes the text by address, so the call can replace it; the tree below has to be loaded
        // from the result.
        Check(link.AppendGroupsInfo(CComBSTR(kProductRoot), &text.m_str));
        CConfigTree tree(kProductRoot);
        // The text must parse before the file is written, so an unreadable answer throws without
        // touching the chosen path.
        Check(tree.LoadFromXmlString(text));
        Check(tree.SaveToXmlFile(paths.front()));
    } catch (const Failed&) {
        // If the switch failed, SwitchTo has already shown its box and this test is false, which
        // avoids a second one. Errors after a successful switch are reported here.
        if (ServerLink().GetClient() && SameName(ServerLink().GetHostName(), server))
            Box(L"CorruptedFile", MB_ICONERROR);
    } catch (...) {
        Box(L"CorruptedFile", MB_ICONERROR);
    }
}

// The export run backwards: file to tree, tree to text, text to server. The switch comes first, so
// the chosen server stays current even when the file turns out to be unreadable.
void CPP_Exchange::OnLoadConfig() {
    bool selected = false;
    std::wstring server = SelectedServer(&selected);
    if (!selected || server.empty())
        return;
    FileDialogRequest request;
    request.overwritePrompt = true;
    request.filter = m_filter;
    std::vector<std::wstring> paths;
    if (!RunFileDialog(this, request, paths) || paths.empty())
        return;
    CComBSTR text;
    try {
        IKRXExchAdminLink& link = SwitchTo(server);
        CConfigTree tree(kProductRoot);
        Check(tree.LoadFromXmlFile(paths.front()));
        Check(tree.SaveToXmlString(&text.m_str));
        // Edits the text in place and must precede LoadConfig, which sends the result to the
        // server. An error in the file has already thrown by this point.
        Check(link.EraseGroupsInfo(&text.m_str));
        Check(link.LoadConfig(text, CComBSTR(kProductRoot)));
        // Rebuilds the server's node only after LoadConfig has succeeded; an earlier failure
        // leaves the node as it was.
        if (INodeIntf* node = ServerLink().GetNode())
            node->RebuildServerNode(ServerLink().GetConsole(), server);
    } catch (const Failed&) {
        // As in the export, stays silent when SwitchTo has already reported that the server was
        // not reached.
        if (ServerLink().GetClient() && SameName(ServerLink().GetHostName(), server))
            Box(L"CorruptedFile", MB_ICONERROR);
    } catch (...) {
        Box(L"CorruptedFile", MB_ICONERROR);
    }
}
