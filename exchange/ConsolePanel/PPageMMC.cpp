/*
 * Builds a property page on first use, lays it out against its right edge and keeps its tracked
 * inputs, Save button and optional scroller in step. A derived page registers control ids and
 * scrolling first; EnsureInitialized then creates the controls, and the base OnInitDialog measures
 * them and sets m_initialized, which resizing and reading the controls wait for. Edits are found
 * by reading the controls and comparing m_args, and a failed load empties m_args so that nothing
 * is left to save.
 */
#include "exchange/ConsolePanel/PPageMMC.h"

#include "exchange/ConsolePanel/ErrorBox.h"
#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/PSheetMMC.h"
#include "exchange/ConsolePanel/ServerLinkImpl.h"
#include "exchange/ConsolePanel/SystemColors.h"
#include "exchange/ConsolePanel/UiServices.h"

#include <QHeaderView>
#include <QMouseEvent>
#include <QTreeWidget>
#include <QPalette>
#include <QWheelEvent>

using ConsolePanel::Guarded;

CPPageMMC::CPPageMMC(int templateId)
    : CDialogBase(templateId), m_background(SystemColor(COLOR_WINDOW)),
      m_textColor(SystemColor(COLOR_WINDOWTEXT)) {}

CPPageMMC::~CPPageMMC() = default;

// The distance stays 0 until the base OnInitDialog measures it, so an id has to be registered
// before that; one added later would sit flush with the right edge.
void CPPageMMC::AddMovingControl(int id) {
    m_moving.emplace_back(id, 0);
}

void CPPageMMC::AddStretchingControl(int id) {
    m_stretching.emplace_back(id, 0);
}

// The first caption wins. CPSheetMMC::AddPage copies it into the tab, so it has to be set before
// the page is added.
void CPPageMMC::SetCaption(const std::wstring& text) {
    if (m_captionSet)
        return;
    m_captionSet = true;
    m_caption = L"    " + text + L"    ";
}

void CPPageMMC::SetMacroMask(const std::wstring&) {}

void CPPageMMC::UseScrolling(ScrollParams params) {
    m_scroll = std::make_unique<CPageScroll>(*this, std::move(params));
}

void CPPageMMC::DoDataExchange(ConsolePanel::CDataExchange& dx) {
    CDialogItems::DoDataExchange(dx);
    if (m_scroll)
        ConsolePanel::DDX_Scroll(dx, m_scroll->Params().scrollBarId, m_scroll->Position());
}

void CPPageMMC::wheelEvent(QWheelEvent* event) {
    if (!m_scroll) {
        CDialogBase::wheelEvent(event);
        return;
    }
    m_scroll->OnMouseWheel(event->angleDelta().y());
    event->accept();
}

void CPPageMMC::mousePressEvent(QMouseEvent* event) {
    if (m_scroll && event->button() == Qt::LeftButton)
        m_scroll->OnLButtonDown();
    CDialogBase::mousePressEvent(event);
}

// Without a sheet, or with a sheet that has no link, callers get one shared default-built link, so
// the reference is valid in either case.
CServerLinkImpl& CPPageMMC::ServerLink() const {
    static CServerLinkImpl none;
    return m_sheet && m_sheet->GetServerLink() ? *m_sheet->GetServerLink() : none;
}

IKRXExchAdminLink& CPPageMMC::Client() const {
    IKRXExchAdminLink* link = ServerLink().GetClient();
    if (!link)
        throw HRXEx(E_POINTER);
    return *link;
}

// The sheet's colour is taken before OnInitDialog because UseWindowColors reads m_background. The
// last OnSize applies the size the page already has, since resizeEvent skips the layout until
// m_initialized is set.
void CPPageMMC::EnsureInitialized() {
    if (m_initialized)
        return;
    CreateControls();
    if (m_sheet)
        m_background = m_sheet->GetBackgroundColor();
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, m_background);
    palette.setColor(QPalette::WindowText, m_textColor);
    setPalette(palette);
    setAutoFillBackground(true);
    OnInitDialog();
    OnSize(width(), height());
}

// Overrides have to call this version: without m_initialized, EnsureInitialized would create the
// controls again at the next activation.
bool CPPageMMC::OnInitDialog() {
    m_initialized = true;
    if (m_scroll)
        m_scroll->Attach();
    Guarded(
        [this] {
            // Distances come from the layout the template gives, whatever size the page
            // already has.
            const ConsolePanel::DialogTemplate* t = GetTemplate();
            // With a template 600 pixels wide, a control at 500 that is 80 wide gets the distance
            // 20.
            int right = t ? ConsolePanel::DluToPixelX(t->cx) : width();
            for (auto* list : {&m_moving, &m_stretching})
                for (auto& [id, distance] : *list)
                    if (QWidget* control = GetDlgItem(id))
                        distance = right - (control->geometry().left() + control->geometry().width());
        },
        ShowErrorOnInitDialog);
    return true;
}

void CPPageMMC::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (m_initialized)
        OnSize(width(), height());
}

void CPPageMMC::OnSize(int cx, int cy) {
    Guarded(
        [this, cx] {
            if (cx < kAnchorMinWidth)
                return;
            // At a page width of 800, a control 80 wide with distance 20 moves to 800 - 20 - 80 =
            // 700. A stretching control at 10 with the same distance becomes 770 wide.
            for (const auto& [id, distance] : m_moving) {
                QWidget* control = GetDlgItem(id);
                if (!control)
                    return;
                QRect r = control->geometry();
                control->move(cx - distance - r.width(), r.top());
            }
            for (const auto& [id, distance] : m_stretching) {
                QWidget* control = GetDlgItem(id);
                if (!control)
                    return;
                QRect r = control->geometry();
                control->resize(cx - distance - r.left(), r.height());
            }
        },
        ShowErrorOnSize);
    if (m_scroll)
        m_scroll->OnSize(cx, cy);
}

void CPPageMMC::OnInputChanged() {
    QWidget* save = GetDlgItem(kSaveButtonId);
    if (!save)
        return;
    // Without this read the comparison would see the values of the last exchange, not what was
    // just typed.
    if (m_initialized)
        UpdateData(true);
    save->setEnabled(!checkarg::AllUnchanged(m_args));
}

void CPPageMMC::OnNodeSwitched() {
    if (!isVisible())
        return;
    for (CPPageMMC* sibling : m_siblings)
        if (sibling->IsInitialized())
            sibling->OnNodeSwitched();
}

void CPPageMMC::KillFocusNode() {
    if (m_initialized)
        UpdateData(true);
    if (checkarg::AllUnchanged(m_args))
        return;
    int answer = ConsolePanel::MessageBox(this, ReadIniText(L"MessageBoxReports", L"KillFocusNode"),
                                          ReadIniText(L"MessageBoxReports", L"KillFocusNodeTitle"),
                                          MB_YESNO | MB_ICONQUESTION);
    // No makes the edited values the new baseline, so the same edit is not asked about again.
    if (answer == IDYES)
        SaveFromKillFocus();
    else
        checkarg::CommitAll(m_args);
}

// The members are emptied before UpdateData(false) copies them to the controls, and report runs
// last, when the page no longer holds old values. Exceptions other than HRXEx pass to the caller.
void CPPageMMC::LoadOrEmpty(const std::function<void()>& fill, const std::function<void()>& empty,
                            const std::function<void()>& shown,
                            const std::function<void(const HRXEx&)>& report) {
    try {
        fill();
    } catch (const HRXEx& error) {
        empty();
        UpdateData(false);
        if (shown)
            shown();
        DropTrackedInputs();
        report(error);
    }
}

int CPPageMMC::SelectedRow(int listId) const {
    auto* list = Item<QTreeWidget>(listId);
    QList<QTreeWidgetItem*> selected = list ? list->selectedItems() : QList<QTreeWidgetItem*>();
    return selected.isEmpty() ? -1 : list->indexOfTopLevelItem(selected.front());
}

// The first row's height stands for every row. A 24 pixel header, five rows of 18 and a frame of 1
// give 24 + 90 + 2 + 2 = 118; an empty list keeps the header, the frame and the 2 extra pixels.
void CPPageMMC::FitListToRows(int listId, int below) {
    auto* list = Item<QTreeWidget>(listId);
    if (!list)
        return;
    int rows = list->topLevelItemCount();
    int rowHeight = rows ? list->sizeHintForRow(0) : QFontMetrics(list->font()).height() + 4;
    int height = list->header()->sizeHint().height() + rows * rowHeight + 2 * list->frameWidth() + 2;
    list->resize(list->width(), height);
    if (Scroll())
        Scroll()->SetContentHeight(list->y() + height + below);
}

void CPPageMMC::DropTrackedInputs() {
    m_args.clear();
    if (QWidget* save = GetDlgItem(kSaveButtonId))
        save->setEnabled(false);
}

void CPPageMMC::UseWindowColors(int id) {
    if (QWidget* control = GetDlgItem(id)) {
        QPalette palette = control->palette();
        palette.setColor(QPalette::WindowText, SystemColor(COLOR_WINDOWTEXT));
        palette.setColor(QPalette::Text, SystemColor(COLOR_WINDOWTEXT));
        palette.setColor(QPalette::Base, SystemColor(COLOR_WINDOW));
        palette.setColor(QPalette::Window, m_background);
        control->setPalette(palette);
    }
}
