/*
 * Puts the console tree on screen with Qt and connects it to the node model. User actions on the
 * tree become notifications to the manager, which passes them to nodes; nodes answer through the
 * console interfaces implemented here, inserting, deleting, selecting and refreshing items.
 * m_items ties each item id to its widget, node and parent, and the widget carries the id in its
 * user data. While m_quiet is above zero, tree signals caused by the code itself are ignored.
 * CQtConsoleUi supplies the dialogs and runs long work on a worker thread while the window keeps
 * painting. Start must come before use, and Stop takes the nodes away from the panel before they
 * go.
 */
#include "exchange/ConsoleTree/console/ConsoleWindow.h"

#include "exchange/ConsolePanel/ConsolePanelCtrl.h"
#include "exchange/ConsolePanel/UiServices.h"
#include "exchange/ConsoleTree/ConsoleTreeModule.h"
#include "exchange/ConsoleTree/ServerConnectionImpl.h"
#include "platform/com/Com.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QTextBrowser>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <thread>

using ConsoleTree::ReadIniText;

namespace {

QString Q(const std::wstring& s) {
    return QString::fromStdWString(s);
}

QString Text(const wchar_t* section, const wchar_t* key) {
    return Q(ReadIniText(section, key));
}

} // namespace

// ---- the program's user interface

CQtConsoleUi::CQtConsoleUi() = default;

int CQtConsoleUi::WindowBox(const std::wstring& text, const std::wstring& caption, unsigned style) {
    return ConsolePanel::MessageBox(QApplication::activeWindow(), text, caption, style);
}

// Blocks until the dialog closes; on cancel the caller's name stays as it was.
bool CQtConsoleUi::AskServerName(const std::vector<std::wstring>& history, const std::wstring& title,
                                 const std::wstring& prompt, const std::wstring& okText,
                                 const std::wstring& cancelText, std::wstring* name) {
    CAddServerWindow dialog(history, title, prompt, okText, cancelText);
    if (ConsolePanel::RunModal(dialog) != IDOK)
        return false;
    *name = dialog.Text();
    return true;
}

bool CQtConsoleUi::ChooseFile(const FileChoice& choice, std::wstring* path) {
    ConsolePanel::FileDialogRequest request;
    request.save = choice.save;
    // Only saving can replace a file, so only then is the user asked about overwriting.
    request.overwritePrompt = choice.save;
    request.filter = choice.filter;
    request.defaultExtension = choice.defaultExtension;
    std::vector<std::wstring> paths;
    if (!ConsolePanel::RunFileDialog(nullptr, request, paths) || paths.empty())
        return false;
    *path = paths.front();
    return true;
}

// Returns only when the work is done, yet keeps the UI thread's events running through a nested
// loop. m_depth marks that wait: it makes inner calls run directly and makes RunPosted hold back.
// It is read and changed on the UI thread only, because the thread test comes first in the
// condition.
void CQtConsoleUi::RunBlocking(const std::function<void()>& work) {
    // Work of work, or work started while other work waits, runs where it is.
    if (!ConsoleTree::OnUiThread() || m_depth > 0) {
        work();
        return;
    }
    ++m_depth;
    if (onBusy)
        onBusy(true);
    QEventLoop loop;
    std::thread worker([&] {
        // COM is set up per thread, so the new worker needs its own initialisation, paired with
        // CoUninitialize after the work.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // An exception that leaves a std::thread ends the program, so it stops here. The caller is
        // not told of it; work that can fail must report through its own variables.
        try {
            work();
        } catch (...) {
        }
        CoUninitialize();
        // Queued, so that the quit runs on the loop's own thread. Even if the work ends before
        // exec starts, the event waits in the queue and is delivered once the loop runs.
        QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
    });
    // The window paints and its timers run; what the user does waits until the end.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    // The worker uses this function's variables by reference, so it must have ended before they
    // go.
    worker.join();
    --m_depth;
    if (onBusy)
        onBusy(false);
    // Calls that arrived during the wait run from a fresh event, after the caller of RunBlocking
    // has returned to the event loop.
    if (!m_waiting.empty())
        QTimer::singleShot(0, this, [this] { RunPosted(); });
}

// May be called from a worker: the queued call moves to this object's thread, so m_waiting is
// touched there only. If it arrives during blocking work it is just stored, as RunPosted does
// nothing while m_depth is above zero.
void CQtConsoleUi::Post(std::function<void()> call) {
    QMetaObject::invokeMethod(
        this,
        [this, call = std::move(call)] {
            m_waiting.push_back(call);
            RunPosted();
        },
        Qt::QueuedConnection);
}

// Runs the calls in the order they came. Each is taken out of the queue before it runs, because it
// may start a nested event loop that enters here again; the depth is tested anew before each one.
void CQtConsoleUi::RunPosted() {
    while (!m_waiting.empty() && m_depth == 0) {
        std::function<void()> call = std::move(m_waiting.front());
        m_waiting.pop_front();
        call();
    }
}

CAddServerWindow::CAddServerWindow(const std::vector<std::wstring>& history, const std::wstring& title,
                                   const std::wstring& prompt, const std::wstring& okText,
                                   const std::wstring& cancelText)
    : QDialog(nullptr) {
    setWindowTitle(Q(title));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(Q(prompt), this));
    m_names = new QComboBox(this);
    m_names->setEditable(true);
    // Typed text is not added to the list when the user presses Enter.
    m_names->setInsertPolicy(QComboBox::NoInsert);
    m_names->setMinimumWidth(420);
    // A sorted copy, as the caller's history keeps its own order.
    std::vector<std::wstring> sorted = history;
    std::sort(sorted.begin(), sorted.end(), [](const std::wstring& a, const std::wstring& b) {
        return Q(a).compare(Q(b), Qt::CaseInsensitive) < 0;
    });
    for (const std::wstring& name : sorted)
        m_names->addItem(Q(name));
    // Adding items can make the first one current; the field is to start empty, with the history
    // only offered in the list.
    m_names->setCurrentIndex(-1);
    m_names->setEditText(QString());
    layout->addWidget(m_names);
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(Q(okText), QDialogButtonBox::AcceptRole)->setDefault(true);
    buttons->addButton(Q(cancelText), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

std::wstring CAddServerWindow::Text() const {
    // Cuts at 999 characters, the longest text that ReadUserName accepts.
    return m_names->currentText().left(999).toStdWString();
}

// ---- the logon

CLogonDialog::CLogonDialog(const std::wstring& user) : QDialog(nullptr) {
    // Builds the form with the user name filled in; the focus goes to the password when a name is
    // known, otherwise to the name.
    setWindowTitle(Text(L"Dialog_Logon", L"Title"));
    auto* layout = new QVBoxLayout(this);
    auto* caption = new QLabel(Text(L"Dialog_Logon", L"Caption"), this);
    caption->setWordWrap(true);
    layout->addWidget(caption);
    auto* form = new QFormLayout;
    m_user = new QLineEdit(Q(user), this);
    m_password = new QLineEdit(this);
    m_password->setEchoMode(QLineEdit::Password);
    form->addRow(Text(L"Dialog_Logon", L"User"), m_user);
    form->addRow(Text(L"Dialog_Logon", L"Password"), m_password);
    layout->addLayout(form);
    m_message = new QLabel(this);
    m_message->setWordWrap(true);
    m_message->setStyleSheet("color: #a00000");
    // Hidden until ShowMessage gets a text, so the empty label takes no room.
    m_message->hide();
    layout->addWidget(m_message);
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(Text(L"Dialog_Logon", L"ButtonOk"), QDialogButtonBox::AcceptRole)->setDefault(true);
    buttons->addButton(Text(L"Dialog_Logon", L"ButtonCancel"), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    (user.empty() ? m_user : m_password)->setFocus();
    setMinimumWidth(460);
}

// An empty text hides the label, which is how the first round of RunLogon shows no message.
void CLogonDialog::ShowMessage(const std::wstring& text) {
    m_message->setText(Q(text));
    m_message->setVisible(!text.empty());
}

// Asks whether the label would be seen in a shown dialog. A plain isVisible would be false while
// the dialog itself is not open.
std::wstring CLogonDialog::Message() const {
    return m_message->isVisibleTo(const_cast<CLogonDialog*>(this)) ? m_message->text().toStdWString()
                                                                   : std::wstring();
}

// Repeats until the connection succeeds, the user cancels, or it fails for a reason other than
// refusal. False means cancelled only; true does not promise a connection. After a refusal a new
// dialog opens with the same user name, an empty password and the message.
bool RunLogon(const std::wstring& defaultUser) {
    std::wstring user = defaultUser, message;
    CServerConnectionImpl& connections = CServerConnectionImpl::Instance();
    for (;;) {
        CLogonDialog dialog(user);
        dialog.ShowMessage(message);
        if (ConsolePanel::RunModal(dialog) != IDOK)
            return false;
        user = dialog.User()->text().trimmed().toStdWString();
        std::wstring password = dialog.Password()->text().toStdWString();
        // The password must be read out before the field is cleared, and the local copy is
        // overwritten only after SetCredentials has received it.
        dialog.Password()->clear();
        connections.SetCredentials(user, password);
        std::fill(password.begin(), password.end(), L'\0');
        if (connections.AddConnection(ReadUIHost()))
            return true;
        // Read straight after the failed attempt, before another connect can change it.
        HRESULT failure = CServerConnectionImpl::LastConnectError();
        // A refusal is told in the dialog; a server that does not answer cannot judge
        // the logon, and the console still serves the other servers.
        if (failure != HRESULT(0x80010005))
            return true;
        message = ReadIniText(L"Dialog_Logon", L"Refused");
    }
}

// ---- the window

class CConsoleWindow::PanelAdapter : public IResultControl {
public:
    explicit PanelAdapter(CConsolePanelCtrl* panel) : m_panel(panel) {}
    // Passes a node's selection on to the panel, turning strings into plain pointers. These are
    // valid only during the call.
    ULONG Setup3(ULONG kind, IUnknown* connection, const std::wstring& host, const std::wstring& profile,
                 const std::wstring& group, IConsole2* console, INodeIntf* node) override {
        return m_panel->Setup3(kind, connection, host.c_str(), profile.c_str(), group.c_str(), console, node);
    }

private:
    CConsolePanelCtrl* m_panel;
};

// Builds the widgets and connects the signals, but the tree stays empty and no manager exists
// until Start.
CConsoleWindow::CConsoleWindow(CQtConsoleUi* ui) : m_ui(ui) {
    setWindowTitle(Text(L"Tree", L"KyrixForExchange"));
    auto* splitter = new QSplitter(this);
    m_tree = new QTreeWidget(splitter);
    m_tree->setHeaderHidden(true);
    m_tree->setContextMenuPolicy(Qt::CustomContextMenu);
    // These triggers work only on an item with the editable flag, which SelectScopeItem gives to
    // the selected item when its node allows renaming.
    m_tree->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
    m_tree->setMinimumWidth(220);
    m_panel = new CConsolePanelCtrl(splitter);
    m_adapter = std::make_unique<PanelAdapter>(m_panel);
    splitter->addWidget(m_tree);
    splitter->addWidget(m_panel);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({320, 780});
    setCentralWidget(splitter);

    m_status = new QLabel(Text(L"Console", L"Ready"), this);
    m_progress = new QProgressBar(this);
    // A range of 0 to 0 makes the bar show activity without a percentage.
    m_progress->setRange(0, 0);
    m_progress->setMaximumWidth(160);
    m_progress->hide();
    statusBar()->addWidget(m_status, 1);
    statusBar()->addPermanentWidget(m_progress);
    // The hook refers to this window, so the destructor takes it out again.
    m_ui->onBusy = [this](bool busy) { SetBusy(busy); };

    QMenu* file = menuBar()->addMenu(Text(L"Console", L"MenuFile"));
    file->addAction(Text(L"Console", L"MenuExit"), this, &QWidget::close);
    m_actionMenu = menuBar()->addMenu(Text(L"Console", L"MenuAction"));
    // Filled each time it opens, since the entries depend on the selected node.
    connect(m_actionMenu, &QMenu::aboutToShow, this, &CConsoleWindow::FillActionMenu);
    QMenu* help = menuBar()->addMenu(Text(L"Console", L"MenuHelp"));
    help->addAction(Text(L"Console", L"MenuHelpTopics"), this, [this] {
        if (m_manager)
            m_manager->Notify(NodeOf(m_selected), MMCN_CONTEXTHELP, 0, 0);
    });
    help->addAction(Text(L"Console", L"MenuAbout"), this, &CConsoleWindow::ShowAbout);

    connect(m_tree, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* current, QTreeWidgetItem*) { OnCurrentChanged(current); });
    connect(m_tree, &QTreeWidget::itemExpanded, this, &CConsoleWindow::OnExpanded);
    // Also fires for changes of text, icon or flags made by the code; OnItemEdited tells them from
    // the user's edits by m_quiet.
    connect(m_tree, &QTreeWidget::itemChanged, this,
            [this](QTreeWidgetItem* item, int) { OnItemEdited(item); });
    connect(m_tree, &QTreeWidget::customContextMenuRequested, this, &CConsoleWindow::OnContextMenu);
}

CConsoleWindow::~CConsoleWindow() {
    Stop();
    m_ui->onBusy = nullptr;
}

// Registers the root item before Initialize and the first notifications, which look it up by id.
// Selecting shows the root in the panel; expanding then lets it insert its children.
void CConsoleWindow::Start() {
    m_manager = std::make_unique<CConsoleTreeManager>();
    m_rootItem = m_next++;
    auto* widget = new QTreeWidgetItem(m_tree);
    // Setting the id raises itemChanged, but the id is not in m_items yet, so RenameItem ignores
    // it.
    widget->setData(0, Qt::UserRole, qlonglong(m_rootItem));
    m_items[m_rootItem] = Item{widget, m_manager->Root(), 0, false};
    m_manager->Initialize(static_cast<IConsole2*>(this));
    Refresh(m_rootItem);
    SelectScopeItem(m_rootItem);
    Expand(m_rootItem);
    // The logon's check of the local server leaves its connection; a console that does
    // not list that server has no use for it.
    std::wstring local = ReadUIHost();
    const std::vector<std::wstring>* listed = m_manager->Root()->GetServerNames();
    if (std::find(listed->begin(), listed->end(), local) == listed->end())
        CServerConnectionImpl::Instance().Disconnect(local);
}

// A second call does nothing, so the destructor may follow an explicit Stop.
void CConsoleWindow::Stop() {
    if (!m_manager)
        return;
    // The control lets go of the nodes before they go.
    m_panel->Setup3(NodeKind::None, nullptr, L"", L"", L"", static_cast<IConsole2*>(this), nullptr);
    // Clearing the tree changes its current item; unguarded, that signal would reach
    // OnCurrentChanged. The map goes before the manager, so no entry is left pointing to a node
    // that is gone.
    ++m_quiet;
    m_items.clear();
    m_tree->clear();
    --m_quiet;
    m_selected = m_rootItem = 0;
    m_manager.reset();
}

HRESULT CConsoleWindow::QueryInterface(REFIID riid, void** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    // The casts matter: each base interface may lie at its own address within the window. IUnknown
    // is answered with the IConsole2 pointer, so the object has one identity.
    if (riid == IID_IUnknown || riid == IID_IConsole2)
        *out = static_cast<IConsole2*>(this);
    else if (riid == IID_IConsoleNameSpace2)
        *out = static_cast<IConsoleNameSpace2*>(this);
    else if (riid == IID_IConsole)
        *out = static_cast<IConsole*>(this);
    else
        return E_NOINTERFACE;
    return S_OK;
}

HRESULT CConsoleWindow::MessageBox(LPCWSTR text, LPCWSTR title, UINT style, int* result) {
    int answer = ConsolePanel::MessageBox(this, text ? text : L"", title ? title : L"", style);
    if (result)
        *result = answer;
    return S_OK;
}

QTreeWidgetItem* CConsoleWindow::ItemWidget(HSCOPEITEM item) const {
    auto found = m_items.find(item);
    return found == m_items.end() ? nullptr : found->second.widget;
}

// Gives 0, which stands for no item, when there is no widget.
HSCOPEITEM CConsoleWindow::ItemId(QTreeWidgetItem* widget) const {
    return widget ? HSCOPEITEM(widget->data(0, Qt::UserRole).toLongLong()) : 0;
}

CSnapInNode* CConsoleWindow::NodeOf(HSCOPEITEM item) const {
    auto found = m_items.find(item);
    return found == m_items.end() ? nullptr : found->second.node;
}

// A null node counts as kind None and gets the plain file icon, like every kind not listed.
QIcon CConsoleWindow::IconOf(const CSnapInNode* node) const {
    QStyle::StandardPixmap pixmap = QStyle::SP_FileIcon;
    switch (node ? node->Kind() : NodeKind::None) {
    case NodeKind::Exchange:
        pixmap = QStyle::SP_ComputerIcon;
        break;
    case NodeKind::Server:
        pixmap = QStyle::SP_DriveNetIcon;
        break;
    case NodeKind::Profiles:
    case NodeKind::Groups:
    case NodeKind::Notifications:
    case NodeKind::Mail:
        pixmap = QStyle::SP_DirIcon;
        break;
    case NodeKind::Profile:
        pixmap = QStyle::SP_DirOpenIcon;
        break;
    case NodeKind::Group:
        pixmap = QStyle::SP_FileDialogDetailedView;
        break;
    case NodeKind::Quarantine:
        pixmap = QStyle::SP_TrashIcon;
        break;
    case NodeKind::Version:
        pixmap = QStyle::SP_MessageBoxInformation;
        break;
    default:
        break;
    }
    return style()->standardIcon(pixmap);
}

// Asks the manager for the node's current text and sets it with the icon. Without m_quiet, setText
// would look like a rename typed by the user.
void CConsoleWindow::Refresh(HSCOPEITEM item) {
    auto found = m_items.find(item);
    if (found == m_items.end() || !m_manager)
        return;
    SCOPEDATAITEM info;
    info.mask = SDI_STR;
    info.lParam = reinterpret_cast<intptr_t>(found->second.node);
    m_manager->GetDisplayInfo(&info);
    ++m_quiet;
    found->second.widget->setText(0, Q(info.displayname ? info.displayname : L""));
    found->second.widget->setIcon(0, IconOf(found->second.node));
    --m_quiet;
}

// Adds the item as the last child of relativeID, so the order of calls is the order shown. The new
// id is written back into the caller's structure.
HRESULT CConsoleWindow::InsertItem(SCOPEDATAITEM* item) {
    if (!item)
        return E_POINTER;
    auto parent = m_items.find(item->relativeID);
    if (parent == m_items.end())
        return E_INVALIDARG;
    HSCOPEITEM id = m_next++;
    ++m_quiet;
    auto* widget = new QTreeWidgetItem(parent->second.widget);
    widget->setData(0, Qt::UserRole, qlonglong(id));
    // Only an item stated to have no children goes without the expander. With SDI_CHILDREN set and
    // cChildren 0 it is false; without that flag it is true even though no child exists yet, since
    // the node inserts its children only when first expanded.
    bool expander = !((item->mask & SDI_CHILDREN) && item->cChildren == 0);
    widget->setChildIndicatorPolicy(expander ? QTreeWidgetItem::ShowIndicator
                                             : QTreeWidgetItem::DontShowIndicatorWhenChildless);
    --m_quiet;
    // The entry must exist before Refresh, which finds the widget and node through it.
    m_items[id] = Item{widget, reinterpret_cast<CSnapInNode*>(item->lParam), item->relativeID, false};
    item->ID = id;
    Refresh(id);
    return S_OK;
}

void CConsoleWindow::RemoveItem(HSCOPEITEM item) {
    auto found = m_items.find(item);
    if (found == m_items.end())
        return;
    // The ids are gathered first, because the recursive calls erase from the map being walked.
    std::vector<HSCOPEITEM> children;
    for (const auto& entry : m_items)
        if (entry.second.parent == item)
            children.push_back(entry.first);
    for (HSCOPEITEM child : children)
        RemoveItem(child);
    // Fetched before the erase, which ends the life of the entry that found points to.
    QTreeWidgetItem* widget = found->second.widget;
    m_items.erase(item);
    if (m_selected == item)
        m_selected = 0;
    ++m_quiet;
    delete widget;
    --m_quiet;
}

// Removes an item with all below it, or only what is below it when deleteThis is false.
HRESULT CConsoleWindow::DeleteItem(HSCOPEITEM item, BOOL deleteThis) {
    auto found = m_items.find(item);
    if (found == m_items.end())
        return E_INVALIDARG;
    // The selection moves out of what goes while its node still lives: the control
    // must not keep a node that is destroyed.
    for (HSCOPEITEM s = m_selected; s; s = m_items.count(s) ? m_items[s].parent : 0)
        if (s == item && (deleteThis || m_selected != item)) {
            SelectScopeItem(deleteThis ? found->second.parent : item);
            break;
        }
    if (deleteThis) {
        RemoveItem(item);
    } else {
        std::vector<HSCOPEITEM> children;
        for (const auto& entry : m_items)
            if (entry.second.parent == item)
                children.push_back(entry.first);
        for (HSCOPEITEM child : children)
            RemoveItem(child);
    }
    return S_OK;
}

// An item without children gives S_OK with child 0; only an unknown item is an error.
HRESULT CConsoleWindow::GetChildItem(HSCOPEITEM item, HSCOPEITEM* child) {
    if (!child)
        return E_POINTER;
    *child = 0;
    QTreeWidgetItem* widget = ItemWidget(item);
    if (!widget)
        return E_INVALIDARG;
    if (widget->childCount())
        *child = ItemId(widget->child(0));
    return S_OK;
}

HRESULT CConsoleWindow::SetItem(HSCOPEITEM item) {
    if (!m_items.count(item))
        return E_INVALIDARG;
    Refresh(item);
    return S_OK;
}

// Sends MMCN_EXPAND once in an item's life, on the first expansion; later ones only open the
// widget.
HRESULT CConsoleWindow::Expand(HSCOPEITEM item) {
    auto found = m_items.find(item);
    if (found == m_items.end())
        return E_INVALIDARG;
    if (!found->second.expanded) {
        // Set before the notification, so that a node which asks for its own expansion meanwhile
        // does not get a second one.
        found->second.expanded = true;
        m_manager->Notify(found->second.node, MMCN_EXPAND, TRUE, item);
    }
    // Looked up again, as the node may have changed the items while it was notified.
    if (QTreeWidgetItem* widget = ItemWidget(item)) {
        ++m_quiet;
        widget->setExpanded(true);
        --m_quiet;
    }
    return S_OK;
}

HRESULT CConsoleWindow::Expand(HSCOPEITEM item, BOOL expand) {
    if (expand)
        return Expand(item);
    // Collapsing leaves the expanded mark and the children in place, so opening again does not ask
    // the node to rebuild them.
    if (QTreeWidgetItem* widget = ItemWidget(item)) {
        widget->setExpanded(false);
        return S_OK;
    }
    return E_INVALIDARG;
}

// Reached when the user opens an item; the guard keeps out the signal that Expand itself causes.
void CConsoleWindow::OnExpanded(QTreeWidgetItem* widget) {
    if (m_quiet)
        return;
    Expand(ItemId(widget));
}

// Tells the old node that it is left, moves the selection, then tells the new node that it is
// shown and selected. Choosing the item already selected runs the whole sequence again, which
// shows its node anew.
HRESULT CConsoleWindow::SelectScopeItem(HSCOPEITEM item) {
    if (!m_items.count(item) || !m_manager)
        return E_INVALIDARG;
    HSCOPEITEM old = m_selected;
    if (old && m_items.count(old)) {
        CSnapInNode* node = m_items[old].node;
        m_manager->Notify(node, MMCN_SELECT, 0x1, 0);
        m_manager->Notify(node, MMCN_SHOW, FALSE, old);
    }
    // Renaming starts as forbidden for each selection; the node must allow it through
    // SetRenameVerb during the notifications below.
    m_renameEnabled = false;
    if (QTreeWidgetItem* widget = ItemWidget(old)) {
        ++m_quiet;
        widget->setFlags(widget->flags() & ~Qt::ItemIsEditable);
        --m_quiet;
    }
    // Set before the notifications, so a node that calls back meanwhile finds the new selection in
    // place.
    m_selected = item;
    if (QTreeWidgetItem* widget = ItemWidget(item)) {
        ++m_quiet;
        m_tree->setCurrentItem(widget);
        --m_quiet;
    }
    // The node may remove or replace items while it is shown; only a node still there
    // is asked.
    if (m_items.count(item))
        m_manager->Notify(m_items[item].node, MMCN_SHOW, TRUE, item);
    // While being shown, the node may have selected another item; that nested call has then
    // notified its own node, and this one is no longer selected.
    if (m_items.count(item) && m_selected == item)
        m_manager->Notify(m_items[item].node, MMCN_SELECT, 0x10001, 0);
    // Works on m_selected rather than item, since the selection may have moved. Changing flags
    // raises itemChanged, hence m_quiet.
    if (QTreeWidgetItem* widget = ItemWidget(m_selected)) {
        ++m_quiet;
        Qt::ItemFlags flags = widget->flags();
        widget->setFlags(m_renameEnabled ? flags | Qt::ItemIsEditable : flags & ~Qt::ItemIsEditable);
        --m_quiet;
    }
    return S_OK;
}

// There is no current item when the tree becomes empty. An item that is already selected is not
// notified again.
void CConsoleWindow::OnCurrentChanged(QTreeWidgetItem* current) {
    if (m_quiet || !current)
        return;
    HSCOPEITEM item = ItemId(current);
    if (item != m_selected)
        SelectScopeItem(item);
}

// The adapter stays owned by the window; the caller gets a bare pointer that ends with it.
HRESULT CConsoleWindow::QueryResultView(IResultControl** control) {
    if (!control)
        return E_POINTER;
    *control = m_adapter.get();
    return S_OK;
}

// Only notes the wish; SelectScopeItem turns it into the item's editable flag at its end.
HRESULT CConsoleWindow::SetRenameVerb(BOOL enabled) {
    m_renameEnabled = enabled != FALSE;
    return S_OK;
}

// Blocks until the help window is closed. A topic without a page gives E_INVALIDARG and opens
// nothing.
HRESULT CConsoleWindow::ShowTopic(const wchar_t* topic) {
    std::wstring page = HelpPagePath(topic ? topic : L"");
    if (page.empty())
        return E_INVALIDARG;
    QDialog dialog(this);
    dialog.setWindowTitle(Text(L"Console", L"HelpTitle"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* browser = new QTextBrowser(&dialog);
    browser->setOpenExternalLinks(false);
    browser->setSource(QUrl::fromLocalFile(Q(page)));
    layout->addWidget(browser);
    dialog.resize(640, 480);
    ConsolePanel::RunModal(dialog);
    return S_OK;
}

void CConsoleWindow::OnItemEdited(QTreeWidgetItem* widget) {
    if (m_quiet)
        return;
    RenameItem(ItemId(widget), widget->text(0).toStdWString());
}

// The text travels as a pointer inside the integer parameter and is valid only during the call.
void CConsoleWindow::RenameItem(HSCOPEITEM item, const std::wstring& text) {
    if (!m_items.count(item) || !m_manager)
        return;
    m_manager->Notify(m_items[item].node, MMCN_RENAME, 0, reinterpret_cast<intptr_t>(text.c_str()));
    // The item shows what the node holds, whatever the node decided.
    Refresh(item);
}

// Allows all four insertion places, so the node may offer its full menu. An unknown item, or a
// console not started, gives an empty list.
std::vector<CONTEXTMENUITEM> CConsoleWindow::MenuOf(HSCOPEITEM item) {
    std::vector<CONTEXTMENUITEM> items;
    if (m_manager && m_items.count(item))
        m_manager->AddMenuItems(m_items[item].node, &items,
                                CCM_INSERTIONALLOWED_TOP | CCM_INSERTIONALLOWED_NEW |
                                    CCM_INSERTIONALLOWED_TASK | CCM_INSERTIONALLOWED_VIEW);
    return items;
}

// Menu entries hold the item's id instead of its node, so a command for an item removed meanwhile
// is dropped here.
void CConsoleWindow::RunCommand(HSCOPEITEM item, LONG command) {
    if (m_manager && m_items.count(item))
        m_manager->Command(m_items[item].node, command);
}

void CConsoleWindow::FillActionMenu() {
    m_actionMenu->clear();
    // The id is fixed when the menu is filled, so an entry acts on the item it was made for even
    // if the selection moves.
    HSCOPEITEM item = m_selected;
    for (const CONTEXTMENUITEM& entry : MenuOf(item)) {
        LONG command = entry.command;
        m_actionMenu->addAction(Q(entry.name), this, [this, item, command] { RunCommand(item, command); });
    }
}

void CConsoleWindow::OnContextMenu(const QPoint& at) {
    // A click on empty space hits no widget, gives id 0 and opens no menu. The menu belongs to the
    // item under the mouse, which need not be the selected one.
    HSCOPEITEM item = ItemId(m_tree->itemAt(at));
    if (!item)
        return;
    std::vector<CONTEXTMENUITEM> items = MenuOf(item);
    if (items.empty())
        return;
    QMenu menu(this);
    for (const CONTEXTMENUITEM& entry : items) {
        LONG command = entry.command;
        menu.addAction(Q(entry.name), this, [this, item, command] { RunCommand(item, command); });
    }
    // The position is relative to the tree's viewport, so it is mapped from there to the screen.
    menu.exec(m_tree->viewport()->mapToGlobal(at));
}

void CConsoleWindow::ShowAbout() {
    CConsoleTreeAbout about;
    QMessageBox::about(this, Text(L"Tree", L"KyrixForExchange"),
                       Q(about.Description()) + "\n" + Q(about.Provider()) + "\n" + Q(about.Version()));
}

// Qt stacks override cursors, so each call with true needs one with false; RunBlocking makes them
// in pairs.
void CConsoleWindow::SetBusy(bool busy) {
    m_progress->setVisible(busy);
    m_status->setText(Text(L"Console", busy ? L"Working" : L"Ready"));
    if (busy)
        QApplication::setOverrideCursor(Qt::BusyCursor);
    else
        QApplication::restoreOverrideCursor();
}
