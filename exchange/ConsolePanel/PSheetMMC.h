// Property sheets. Each node kind is shown as one sheet below the control's banner,
// its pages as tabs.
//   CPSheetMMC   the generic sheet: the pages' background colour (the window colour),
//                the leave and reload notifications of the control passed to the
//                active page, page activation (a page's controls are built when its tab
//                is first shown), and the pages it owns.
//   CPSheetMain  the sheet the control builds: its node kind, its caption and the
//                console's own tab row (CLBTabCtrl) across the whole width.
//
// A reload after a node switch reaches the active page (and through it its siblings);
// the other pages that were shown before are marked stale and reload when their tab is
// entered again, so no tab ever shows, and saves, another node's values. Leaving the
// node asks the active page first, then every other shown page that holds changes.
#pragma once

#include <QColor>
#include <QWidget>

#include <string>
#include <vector>

class CLBTabCtrl;
class CPPageMMC;
class CServerLinkImpl;
class QStackedWidget;
class QTabBar;

class CPSheetMMC : public QWidget {
    Q_OBJECT
public:
    explicit CPSheetMMC(QWidget* parent = nullptr);
    ~CPSheetMMC() override;

    QColor GetBackgroundColor() const { return m_background; }

    // The sheet owns the page from now on.
    void AddPage(CPPageMMC* page);
    int GetPageCount() const { return static_cast<int>(m_pages.size()); }
    CPPageMMC* GetPage(int index) const;
    int GetActiveIndex() const { return m_active; }
    CPPageMMC* GetActivePage() const { return GetPage(m_active); }
    // Switches to the page as a click on its tab does.
    bool SetActivePage(int index);
    void DeletePages();

    void KillFocusNode();
    void OnNodeSwitched();

    // Builds the active page (the first one) for the first show.
    void CreateWindowOnce();
    bool HasWindow() const { return m_created; }

    void SetServerLink(CServerLinkImpl* link) { m_link = link; }
    CServerLinkImpl* GetServerLink() const { return m_link; }

    QTabBar* GetTabControl() const { return m_tabs; }
    QStackedWidget* GetPageArea() const { return m_stack; }

protected:
    void SetTabControl(QTabBar* tabs);
    void resizeEvent(QResizeEvent* event) override;
    virtual void OnSize(int cx, int cy);

private:
    void OnTabChanged(int index);
    void Activate(int index);

    QColor m_background;
    std::vector<CPPageMMC*> m_pages;
    QTabBar* m_tabs = nullptr;
    QStackedWidget* m_stack = nullptr;
    CServerLinkImpl* m_link = nullptr;
    int m_active = -1;
    bool m_created = false;
    bool m_switching = false;
};

class CPSheetMain : public CPSheetMMC {
    Q_OBJECT
public:
    CPSheetMain(const std::wstring& caption, QWidget* parent, int firstPage = 0);

    void SetNodeKind(unsigned kind) { m_nodeKind = kind; }
    unsigned GetNodeKind() const { return m_nodeKind; }
    const std::wstring& GetCaption() const { return m_caption; }
    CLBTabCtrl* GetLBTabCtrl() const { return m_tabCtrl; }

private:
    unsigned m_nodeKind = 0;
    std::wstring m_caption;
    CLBTabCtrl* m_tabCtrl;
};
