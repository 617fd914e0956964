// CConsoleWindow: the console program's main window and console object. On the left
// the scope tree of the console tree's nodes, on the right the one console control of
// the window (shown for every node), a status bar with a busy indicator, the Action
// menu and the nodes' context menus, help and About.
//
// As the console object it gives the tree the scope pane (IConsoleNameSpace2), the
// console's selection, expansion, result view, rename verb and help (IConsole) and
// the console's message box (IConsole2). An item gets the expand notification the
// first time it expands; a selection change hides the node left before it shows the
// node selected. Renaming in place is offered while the selected node enabled it; the
// node decides, and the item shows the node's text afterwards either way.
//
// CQtConsoleUi is the program's side of IConsoleUi: boxes, file dialogs and modal
// dialogs through the console control's replaceable services (tests answer them), and
// work off the user-interface thread: RunBlocking runs it on a thread of its own while
// the window keeps painting (input waits, the status bar shows the busy indicator);
// posted calls run on the user-interface thread, never while such work runs.
#pragma once

#include "exchange/ConsoleTree/ConsoleTreeManager.h"

#include <QDialog>
#include <QMainWindow>

#include <deque>
#include <functional>
#include <map>
#include <memory>

class CConsolePanelCtrl;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QTreeWidget;
class QTreeWidgetItem;

class CQtConsoleUi : public QObject, public IConsoleUi {
    Q_OBJECT
public:
    CQtConsoleUi();
    int WindowBox(const std::wstring& text, const std::wstring& caption, unsigned style) override;
    bool AskServerName(const std::vector<std::wstring>& history, const std::wstring& title,
                       const std::wstring& prompt, const std::wstring& okText, const std::wstring& cancelText,
                       std::wstring* name) override;
    bool ChooseFile(const FileChoice& choice, std::wstring* path) override;
    void RunBlocking(const std::function<void()>& work) override;
    void Post(std::function<void()> call) override;

    bool Busy() const { return m_depth > 0; }
    // Called when work starts and when it ends (the window shows its busy indicator).
    std::function<void(bool busy)> onBusy;

private:
    void RunPosted();

    int m_depth = 0;
    std::deque<std::function<void()>> m_waiting;
};

// The add-server dialog's window: an editable, sorted list of the names typed before.
class CAddServerWindow : public QDialog {
    Q_OBJECT
public:
    CAddServerWindow(const std::vector<std::wstring>& history, const std::wstring& title,
                     const std::wstring& prompt, const std::wstring& okText, const std::wstring& cancelText);
    QComboBox* Names() const { return m_names; }
    std::wstring Text() const;

private:
    QComboBox* m_names;
};

class CConsoleWindow : public QMainWindow, public IConsole2, public IConsoleNameSpace2, public IConsole {
    Q_OBJECT
public:
    explicit CConsoleWindow(CQtConsoleUi* ui);
    ~CConsoleWindow() override;

    // Makes the tree (connecting the remembered servers) and shows the root's item.
    void Start();
    // Ends the tree: the server list is saved and the connections end.
    void Stop();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE MessageBox(LPCWSTR text, LPCWSTR title, UINT style, int* result) override;

    HRESULT STDMETHODCALLTYPE InsertItem(SCOPEDATAITEM* item) override;
    HRESULT STDMETHODCALLTYPE DeleteItem(HSCOPEITEM item, BOOL deleteThis) override;
    HRESULT STDMETHODCALLTYPE GetChildItem(HSCOPEITEM item, HSCOPEITEM* child) override;
    HRESULT STDMETHODCALLTYPE SetItem(HSCOPEITEM item) override;
    HRESULT STDMETHODCALLTYPE Expand(HSCOPEITEM item) override;

    HRESULT STDMETHODCALLTYPE SelectScopeItem(HSCOPEITEM item) override;
    HRESULT STDMETHODCALLTYPE Expand(HSCOPEITEM item, BOOL expand) override;
    HRESULT STDMETHODCALLTYPE QueryResultView(IResultControl** control) override;
    HRESULT STDMETHODCALLTYPE SetRenameVerb(BOOL enabled) override;
    HRESULT STDMETHODCALLTYPE ShowTopic(const wchar_t* topic) override;

    CConsoleTreeManager* Manager() const { return m_manager.get(); }
    QTreeWidget* Tree() const { return m_tree; }
    CConsolePanelCtrl* Panel() const { return m_panel; }
    QTreeWidgetItem* ItemWidget(HSCOPEITEM item) const;
    HSCOPEITEM ItemId(QTreeWidgetItem* widget) const;
    CSnapInNode* NodeOf(HSCOPEITEM item) const;
    HSCOPEITEM RootItem() const { return m_rootItem; }
    HSCOPEITEM Selected() const { return m_selected; }
    // The context menu of an item, as the Action menu shows it.
    std::vector<CONTEXTMENUITEM> MenuOf(HSCOPEITEM item);
    void RunCommand(HSCOPEITEM item, LONG command);
    // The user renames an item in place (what the editor's commit does).
    void RenameItem(HSCOPEITEM item, const std::wstring& text);
    void ShowAbout();

private:
    struct Item {
        QTreeWidgetItem* widget = nullptr;
        CSnapInNode* node = nullptr;
        HSCOPEITEM parent = 0;
        bool expanded = false;
    };
    void Refresh(HSCOPEITEM item);
    void RemoveItem(HSCOPEITEM item);
    void OnCurrentChanged(QTreeWidgetItem* current);
    void OnExpanded(QTreeWidgetItem* widget);
    void OnItemEdited(QTreeWidgetItem* widget);
    void OnContextMenu(const QPoint& at);
    void FillActionMenu();
    QIcon IconOf(const CSnapInNode* node) const;
    void SetBusy(bool busy);

    CQtConsoleUi* m_ui;
    std::unique_ptr<CConsoleTreeManager> m_manager;
    QTreeWidget* m_tree;
    CConsolePanelCtrl* m_panel;
    class PanelAdapter;
    std::unique_ptr<PanelAdapter> m_adapter;
    QLabel* m_status;
    QProgressBar* m_progress;
    QMenu* m_actionMenu;
    std::map<HSCOPEITEM, Item> m_items;
    HSCOPEITEM m_next = 1;
    HSCOPEITEM m_rootItem = 0;
    HSCOPEITEM m_selected = 0;
    bool m_renameEnabled = false;
    // Set while the window itself changes the tree, so its signals are not the user's.
    int m_quiet = 0;
};

// The logon dialog: the user name and the password for the administration servers.
// The password lives in the edit only until the dialog hands it on; it is never
// written anywhere.
class CLogonDialog : public QDialog {
    Q_OBJECT
public:
    explicit CLogonDialog(const std::wstring& user);
    QLineEdit* User() const { return m_user; }
    QLineEdit* Password() const { return m_password; }
    void ShowMessage(const std::wstring& text);
    // The message shown (why the last logon was refused); empty when none.
    std::wstring Message() const;

private:
    QLineEdit* m_user;
    QLineEdit* m_password;
    QLabel* m_message;
};

// Asks for the logon until the local server accepts it, or it cannot be checked
// there (the local server does not answer). The credentials go to the connection
// table; false when the user cancelled.
bool RunLogon(const std::wstring& defaultUser);
