/*
 * Keeps a tab bar and a stack of pages in step, with m_active as the index both follow. A click or
 * SetActivePage changes the bar, OnTabChanged lets the page being left refuse, and Activate shows
 * the new page, builds it if needed and reloads it if stale. CreateWindowOnce starts this after
 * the pages are added; until then m_active is -1 and no page counts as active.
 */
#include "exchange/ConsolePanel/PSheetMMC.h"

#include "exchange/ConsolePanel/ErrorBox.h"
#include "exchange/ConsolePanel/LBTabCtrl.h"
#include "exchange/ConsolePanel/PPageMMC.h"
#include "exchange/ConsolePanel/SystemColors.h"

#include <QStackedWidget>
#include <QTabBar>

CPSheetMMC::CPSheetMMC(QWidget* parent) : QWidget(parent), m_background(SystemColor(COLOR_WINDOW)) {
    m_stack = new QStackedWidget(this);
    SetTabControl(new QTabBar(this));
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, m_background);
    setPalette(palette);
    setAutoFillBackground(true);
}

CPSheetMMC::~CPSheetMMC() {
    DeletePages();
}

// The tabs are added before the signal is connected: QTabBar makes its first tab current and emits
// currentChanged, which would build a page too early.
void CPSheetMMC::SetTabControl(QTabBar* tabs) {
    if (m_tabs) {
        disconnect(m_tabs, nullptr, this, nullptr);
        m_tabs->deleteLater();
    }
    m_tabs = tabs;
    m_tabs->setDrawBase(false);
    m_tabs->setExpanding(false);
    m_tabs->setUsesScrollButtons(true);
    for (CPPageMMC* page : m_pages)
        m_tabs->addTab(QString::fromStdWString(page->GetTabCaption()));
    connect(m_tabs, &QTabBar::currentChanged, this, &CPSheetMMC::OnTabChanged);
}

void CPSheetMMC::AddPage(CPPageMMC* page) {
    page->SetSheet(this);
    m_pages.push_back(page);
    m_stack->addWidget(page);
    // A page without a caption of its own takes its template's.
    std::wstring caption = page->GetTabCaption();
    if (!page->HasCaption()) {
        const ConsolePanel::DialogTemplate* t = page->GetTemplate();
        caption = t && t->caption ? t->caption : L"";
    }
    // Blocked so that the first tab becoming current does not activate its page before
    // CreateWindowOnce.
    const QSignalBlocker block(m_tabs);
    m_tabs->addTab(QString::fromStdWString(caption));
}

CPPageMMC* CPSheetMMC::GetPage(int index) const {
    return index >= 0 && index < GetPageCount() ? m_pages[static_cast<size_t>(index)] : nullptr;
}

void CPSheetMMC::DeletePages() {
    size_t count = m_pages.size();
    for (size_t i = 0; i < count; ++i) {
        CPPageMMC* page = m_pages.front();
        // The page leaves the list and the stack before it is deleted, so neither keeps a dangling
        // pointer.
        m_pages.erase(m_pages.begin());
        m_stack->removeWidget(page);
        delete page;
    }
    m_active = -1;
}

void CPSheetMMC::CreateWindowOnce() {
    if (m_created)
        return;
    m_created = true;
    if (!m_pages.empty())
        Activate(m_tabs->currentIndex() < 0 ? 0 : m_tabs->currentIndex());
    OnSize(width(), height());
}

// Goes through the tab bar so that the page being left can refuse; the result tells whether the
// switch took place.
bool CPSheetMMC::SetActivePage(int index) {
    if (!GetPage(index))
        return false;
    m_tabs->setCurrentIndex(index);
    return m_active == index;
}

// The bar has already moved when the signal arrives, so a refusal moves it back, and m_switching
// keeps that move from counting as another switch.
void CPSheetMMC::OnTabChanged(int index) {
    if (m_switching || index == m_active)
        return;
    CPPageMMC* leaving = GetActivePage();
    if (leaving && leaving->IsInitialized() && !leaving->OnKillActive()) {
        m_switching = true;
        m_tabs->setCurrentIndex(m_active);
        m_switching = false;
        return;
    }
    Activate(index);
}

void CPSheetMMC::Activate(int index) {
    CPPageMMC* page = GetPage(index);
    if (!page)
        return;
    m_active = index;
    {
        const QSignalBlocker block(m_tabs);
        m_tabs->setCurrentIndex(index);
    }
    // Nothing is painted while the pages change places.
    setUpdatesEnabled(false);
    // Comes before any reload, because the base OnNodeSwitched returns at once for a page that is
    // not visible.
    m_stack->setCurrentWidget(page);
    // Read before EnsureInitialized changes it: a page built just now has loaded in OnInitDialog
    // and needs no second load.
    bool first = !page->IsInitialized();
    page->EnsureInitialized();
    setUpdatesEnabled(true);
    if (!first && page->IsStale()) {
        page->SetStale(false);
        page->OnNodeSwitched();
        page->OnInputChanged();
    }
    page->OnSetActive();
}

void CPSheetMMC::KillFocusNode() {
    CPPageMMC* active = GetActivePage();
    if (active)
        active->KillFocusNode();
    for (CPPageMMC* page : m_pages)
        if (page != active && page->IsInitialized() && !checkarg::AllUnchanged(page->GetArgs()))
            page->KillFocusNode();
}

// Siblings of the active page are not marked, since its reload is passed on to them. Pages not yet
// built are skipped because they load when first shown.
void CPSheetMMC::OnNodeSwitched() {
    CPPageMMC* active = GetActivePage();
    for (CPPageMMC* page : m_pages) {
        if (page == active || !page->IsInitialized())
            continue;
        bool sibling = false;
        if (active)
            for (CPPageMMC* s : active->GetSiblings())
                sibling = sibling || s == page;
        if (!sibling)
            page->SetStale(true);
    }
    if (active) {
        active->OnNodeSwitched();
        active->OnInputChanged();
    }
}

void CPSheetMMC::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    OnSize(width(), height());
}

void CPSheetMMC::OnSize(int cx, int cy) {
    ConsolePanel::Guarded(
        [&] {
            if (!m_tabs)
                return;
            int tabHeight = m_tabs->sizeHint().height();
            m_tabs->setGeometry(0, 0, cx, tabHeight);
            m_tabs->raise();
            CPPageMMC* active = GetActivePage();
            if (active)
                active->SetTabLeavePrompt(false);
            // With cy 600 and a tab row of 24, the pages get 576; the height stops at 0 when the
            // row is taller than the sheet.
            m_stack->setGeometry(0, tabHeight, cx, cy - tabHeight > 0 ? cy - tabHeight : 0);
            if (active) {
                active->update();
                active->SetTabLeavePrompt(true);
            }
        },
        ShowErrorOnSize);
}

// The base constructor has already installed a plain QTabBar, which SetTabControl disconnects and
// replaces with this one.
CPSheetMain::CPSheetMain(const std::wstring& caption, QWidget* parent, int firstPage)
    : CPSheetMMC(parent), m_caption(caption) {
    m_tabCtrl = new CLBTabCtrl(this);
    m_tabCtrl->SetCaption(caption);
    SetTabControl(m_tabCtrl);
    m_tabCtrl->setCurrentIndex(firstPage);
}
