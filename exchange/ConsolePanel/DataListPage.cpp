/*
 * Runs the shared part of a list page: it narrows record indexes by filter conditions, drives the
 * filter bar and keeps track of one worker thread. A click on Apply copies the bar's conditions
 * and ends in Refilter, which has the derived page choose its rows and then redraw them through
 * ResetRows. SetUpFilterAndProgress has to run before the check box and Apply handlers, since they
 * use m_filter without a check. Worker results are told apart by the generation number, which
 * StopWorker raises.
 */
#include "exchange/ConsolePanel/DataListPage.h"

#include "exchange/ConsolePanel/FilterCompare.h"
#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/UiServices.h"

#include "platform/automation/OleAuto.h"
#include "platform/base/Text.h"

#include <QMainWindow>
#include <QProgressBar>
#include <QStatusBar>

#include <charconv>
#include <cmath>
#include <limits>

using namespace ConsolePanel;
using ConsoleControl::FilterCondition;

// The whole text must be a number: from_chars skips no leading blanks, and trailing characters
// give NaN as well. "46000.5" becomes 46000.5 * 86400 = 3974443200. NaN equals nothing, itself
// included, so callers have to test for it before comparing.
double DateNumberSeconds(const std::wstring& number) {
    std::string narrow = platform::ToUtf8(number);
    double value = 0;
    auto [end, error] = std::from_chars(narrow.data(), narrow.data() + narrow.size(), value);
    if (narrow.empty() || error != std::errc() || end != narrow.data() + narrow.size() ||
        !std::isfinite(value))
        return std::numeric_limits<double>::quiet_NaN();
    // Day fractions are rarely exact in binary; rounding lets two texts for the same second
    // compare equal.
    return std::round(value * 86400.0);
}

// Conditions are joined by AND: each pass sees only the rows the pass before it kept. With rows 0,
// 1, 2, if the first condition keeps 0 and 2, the second never looks at row 1. Without conditions
// the rows come back unchanged.
std::vector<size_t> FilterRows(std::vector<size_t> rows, const std::vector<FilterCondition>& conditions,
                               int dateColumn, const std::function<const std::wstring&(size_t, int)>& cell,
                               const std::function<void()>& onBadDate) {
    // Declared outside both loops, so several bad dates under several conditions still give one
    // call of onBadDate.
    bool told = false;
    for (const FilterCondition& condition : conditions) {
        bool byMask = condition.column != dateColumn || condition.comparison == 3;
        std::vector<size_t> kept;
        kept.reserve(rows.size());
        for (size_t row : rows) {
            const std::wstring& text = cell(row, condition.column);
            if (byMask) {
                if (MatchMask(condition.value, text))
                    kept.push_back(row);
                continue;
            }
            int result = CompareDateValues(text, condition.value);
            // -1 means the two dates could not be compared; it is tested before the wanted
            // comparison, and the row is dropped.
            if (result == -1) {
                if (!told && onBadDate)
                    onBadDate();
                told = true;
            } else if (result == condition.comparison) {
                kept.push_back(row);
            }
        }
        rows.swap(kept);
    }
    return rows;
}

const std::array<ControlTemplate, 3>& CDataListPage::FilterBarRows() {
    static const std::array<ControlTemplate, 3> rows{{
        {IDC_FILTER_FRAME, ControlKind::GroupBox, 6, 4, 438, 40},
        {IDC_FILTER, ControlKind::AutoCheckBox, 12, 4, 70, 10, kDisabled},
        {IDC_APPLY, ControlKind::PushButton, 390, 26, 50, 14},
    }};
    return rows;
}

CDataListPage::CDataListPage(int templateId, std::vector<int> movedByFilter)
    : CPPageMMC(templateId), m_movedByFilter(std::move(movedByFilter)) {}

CDataListPage::~CDataListPage() {
    // A page that derives from this one stops its worker first; this is the last guard.
    if (m_worker)
        m_worker->stop = true;
    // Destroying a std::thread that is still joinable ends the process, so the join must come
    // before the members go.
    if (m_thread.joinable())
        m_thread.join();
}

std::wstring CDataListPage::Text(const wchar_t* key) const {
    CIniText& ini = CIniText::Instance();
    // The CIniText instance is shared, so the section is chosen again before every lookup.
    ini.SetSection(FilterSection());
    return ini.GetText(key);
}

void CDataListPage::SetUpFilterAndProgress(const ConsoleControl::FilterColumns& columns) {
    SetDlgItemText(IDC_FILTER, Text(L"CheckToFoundEnable"));
    SetDlgItemText(IDC_APPLY, Text(L"ButtonApply"));
    SetDlgItemText(IDC_LOADING, Text(L"LoadingCaption"));
    m_filter = std::make_unique<ConsoleControl::CFindFilterWnd>();
    m_filter->Create(GetDlgItem(IDC_FILTER_FRAME), columns);
    m_filter->EnableControls(m_filterOn != 0);
    EnableDlgItem(IDC_APPLY, m_filterOn != 0);
    QFont bold = GetDlgItem(IDC_FILTER_FRAME)->font();
    bold.setWeight(QFont::Bold);
    GetDlgItem(IDC_FILTER)->setFont(bold);
    for (int id : {int(IDC_FILTER_FRAME), int(IDC_FILTER), int(IDC_LOADED), int(IDC_LOADING)})
        UseWindowColors(id);
    GetDlgItem(IDC_LOADING)->hide();
    GetDlgItem(IDC_LOADED)->hide();
    // The page must already sit in its main window here; otherwise m_progress stays null and
    // ShowProgress does nothing.
    if (auto* main = qobject_cast<QMainWindow*>(window()); main && main->statusBar()) {
        m_progress = new QProgressBar(main->statusBar());
        // An empty range makes Qt show a busy bar without a percentage.
        m_progress->setRange(0, 0);
        m_progress->setFixedSize(88, 12);
        main->statusBar()->addWidget(m_progress);
        m_progress->hide();
    }
    OnClicked(IDC_FILTER, [this] { OnFilterCheck(); });
    OnClicked(IDC_APPLY, [this] { OnApply(); });
}

void CDataListPage::SetLoadedCount(size_t count) {
    SetDlgItemText(IDC_LOADED, std::to_wstring(count));
}

void CDataListPage::ShowLoading(bool shown) {
    GetDlgItem(IDC_LOADING)->setVisible(shown);
    GetDlgItem(IDC_LOADED)->setVisible(shown);
}

void CDataListPage::ShowProgress(bool shown) {
    if (m_progress)
        m_progress->setVisible(shown);
}

// Pair each call with RestoreApply: a second call in between would record the button as off, and
// it would then stay off.
void CDataListPage::DisableApply() {
    m_applyWasDisabled = !GetDlgItem(IDC_APPLY)->isEnabled();
    EnableDlgItem(IDC_APPLY, false);
}

void CDataListPage::RestoreApply() {
    if (!m_applyWasDisabled)
        EnableDlgItem(IDC_APPLY, true);
}

void CDataListPage::TellBadDate() {
    MessageBox(this, Text(L"DateIncorrect"), Text(L"Kyrix"), MB_OK);
}

// The bad-date box is held back until ResetRows is done, so the list is up to date while the modal
// box is open.
void CDataListPage::Refilter() {
    if (FilterActive()) {
        bool bad = false;
        FilterShownRows(m_conditions, [&bad] { bad = true; });
        ResetRows();
        if (bad)
            TellBadDate();
    } else {
        m_conditions.clear();
        ShowAllRows();
        ResetRows();
    }
}

// Ticking the box only unlocks the bar; the rows stay as they are until Apply. Clearing it drops
// the conditions and shows all rows at once.
void CDataListPage::OnFilterCheck() {
    m_filterApplied = false;
    UpdateData(true);
    m_filter->EnableControls(m_filterOn != 0);
    EnableDlgItem(IDC_APPLY, m_filterOn != 0);
    if (!m_filterOn) {
        m_conditions.clear();
        ShowAllRows();
        ResetRows();
    }
}

void CDataListPage::OnApply() {
    EnableDlgItem(IDC_APPLY, false);
    // Must be set before Refilter, which would otherwise take its other branch and clear the
    // conditions just collected.
    m_filterApplied = true;
    m_conditions.clear();
    for (int i = 0; i < m_filter->GetConditionCount(); ++i)
        m_conditions.push_back(m_filter->GetCondition(i));
    Refilter();
}

std::shared_ptr<CDataListPage::WorkerState> CDataListPage::NewWorker() {
    // A fresh state for each worker, not a reset flag: an earlier worker that was told to stop
    // keeps seeing its own flag set.
    m_worker = std::make_shared<WorkerState>();
    return m_worker;
}

void CDataListPage::AskWorkerToStop() {
    if (m_worker)
        m_worker->stop = true;
}

// The flag goes up before the join, or the join would wait for the whole load. The caller blocks
// here, so a worker must never wait for the page's thread. Results posted under generation 4 fail
// IsCurrent once the count is 5.
void CDataListPage::StopWorker() {
    AskWorkerToStop();
    if (m_thread.joinable())
        m_thread.join();
    // Whatever the ended worker posted belongs to a load that is over.
    ++m_generation;
}

void CDataListPage::MoveItemBy(int id, int dy) {
    if (QWidget* item = GetDlgItem(id))
        item->move(item->x(), item->y() + dy);
}

// delta is a difference, negative when the bar shrinks, so each change must be reported exactly
// once. With 20, a content height of 530 becomes 550, the frame grows by 20 and the items below
// move down by 20.
void CDataListPage::OnFilterResized(int delta) {
    m_contentHeight += delta;
    if (Scroll())
        Scroll()->SetContentHeight(m_contentHeight);
    if (QWidget* frame = GetDlgItem(IDC_FILTER_FRAME))
        frame->resize(frame->width(), frame->height() + delta);
    for (int id : m_movedByFilter)
        MoveItemBy(id, delta);
    OnSize(width(), height());
}
