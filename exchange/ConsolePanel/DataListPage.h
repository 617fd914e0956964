// CDataListPage: what the two list pages over the statistics store (incidents and
// quarantine) share. Both have the filter bar in frame 1031 with its check box 2050 and
// Apply button 1037, a "loading" caption 2057/2058 with the count loaded so far, a
// progress bar in the console window's status bar while a worker runs, and one worker
// thread at a time that never touches the page but posts to it.
//
// The filter: the check box switches the bar; Apply takes its conditions, and every
// reload or new batch is filtered again while the filter is on and applied. A date
// condition that meets a date it cannot compare tells so once per run and treats that
// row as not matching. A growing or shrinking bar moves the items below it.
#pragma once

#include "exchange/ConsolePanel/FindFilterWnd.h"
#include "exchange/ConsolePanel/PPageMMC.h"
#include "exchange/ConsolePanel/SettingValues.h"

#include <QPointer>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class QProgressBar;

// A date number ("46000.5") in whole seconds; NaN when the text is no number.
double DateNumberSeconds(const std::wstring& number);

// The rows (indexes into the page's records) that meet every condition, in their order.
// cell gives a row's text of a filter column; dateColumn compares as dates unless the
// condition is a mask (comparison 3).
std::vector<size_t> FilterRows(std::vector<size_t> rows,
                               const std::vector<ConsoleControl::FilterCondition>& conditions, int dateColumn,
                               const std::function<const std::wstring&(size_t row, int column)>& cell,
                               const std::function<void()>& onBadDate);

class CDataListPage : public CPPageMMC, public ConsoleControl::IFilterOwner {
    Q_OBJECT
public:
    enum : int {
        IDC_FILTER_FRAME = 1031,
        IDC_FILTER = 2050,
        IDC_APPLY = 1037,
        IDC_LOADING = 2058,
        IDC_LOADED = 2057
    };
    // The template rows of the filter frame, its check box and its Apply button.
    static const std::array<ConsolePanel::ControlTemplate, 3>& FilterBarRows();
    ~CDataListPage() override;

    void OnFilterResized(int delta) override;
    void OnFilterCheck();
    void OnApply();
    ConsoleControl::CFindFilterWnd* FilterBar() const { return m_filter.get(); }
    int ContentHeight() const { return m_contentHeight; }

protected:
    static constexpr int kContentHeight = 530;

    // movedByFilter: the items below the filter frame.
    CDataListPage(int templateId, std::vector<int> movedByFilter);

    std::wstring Text(const wchar_t* key) const;
    // The bar in its frame, the progress bar in the window's status bar (none without
    // one), the filter controls' texts, look and handlers.
    void SetUpFilterAndProgress(const ConsoleControl::FilterColumns& columns);
    void SetLoadedCount(size_t count);
    void ShowLoading(bool shown);
    void ShowProgress(bool shown);
    // Apply off while a worker runs; back on afterwards only when it was on before.
    void DisableApply();
    void RestoreApply();

    // The rows shown again, filtered when the filter is on and applied.
    void Refilter();
    virtual void ShowAllRows() = 0;
    virtual void FilterShownRows(const std::vector<ConsoleControl::FilterCondition>& conditions,
                                 const std::function<void()>& onBadDate) = 0;
    virtual void ResetRows() = 0;
    bool FilterActive() const { return m_filterApplied && m_filterOn; }
    const std::vector<ConsoleControl::FilterCondition>& Conditions() const { return m_conditions; }
    void TellBadDate();

    // The worker: a new one gets a stop flag of its own and the page's generation, by
    // which the page drops what an earlier worker posted after a reload.
    struct WorkerState {
        std::atomic<bool> stop{false};
    };
    std::shared_ptr<WorkerState> NewWorker();
    void AskWorkerToStop();
    // Asks the worker to stop, joins it and forgets what it may still have posted.
    void StopWorker();
    bool WorkerStopping() const { return m_worker && m_worker->stop; }
    bool IsCurrent(unsigned generation) const { return generation == m_generation; }
    unsigned Generation() const { return m_generation; }

    int m_filterOn = 0;
    int m_contentHeight = kContentHeight;
    std::thread m_thread;

private:
    void MoveItemBy(int id, int dy);

    std::vector<int> m_movedByFilter;
    std::vector<ConsoleControl::FilterCondition> m_conditions;
    bool m_filterApplied = false;
    bool m_applyWasDisabled = false;
    std::unique_ptr<ConsoleControl::CFindFilterWnd> m_filter;
    QPointer<QProgressBar> m_progress;
    std::shared_ptr<WorkerState> m_worker;
    unsigned m_generation = 0;
};
