// CPP_Incidents: the incidents tab of the statistics node. It lists the server's
// incident table (sender, recipients, subject, state, date, file, virus): the first 100
// rows are fetched at once, the rest by a loader thread in batches of 50000, so the list
// shows rows before the whole table has arrived. The rows can be sorted by a header
// click, narrowed by the filter bar, exported as tab-separated UTF-8 text; Clean deletes
// the incidents before a date, and the page edits Statistics\IncidentsMaxAge of the
// product root (days, the server's own cleaner).
//
// The loader posts each parsed batch to the user-interface thread, which appends it; a
// batch of an earlier load that arrives after a reload is dropped (CDataListPage).
#pragma once

#include "exchange/ConsolePanel/DataListPage.h"

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct IKRXExchAdminLink;
struct SAFEARRAY;
class QDateTimeEdit;
class QTableView;

struct IncidentRecord {
    std::array<std::wstring, 7> text;
    // The server's date number rounded to the second, NaN when it did not read; dates
    // sort on it, as the texts would compare.
    double seconds = 0;
};

// The server's rows (Sender, Recipients, Subject, State, DateTime, FileName, VirusName,
// each a (column, value) pair) as records; DateTime is shown by FormatDateValue.
std::vector<IncidentRecord> ParseIncidentRows(SAFEARRAY* rows);

// The records, the rows shown and the order: what the page's list shows, without widgets.
class CIncidentList {
public:
    static constexpr int kColumns = 7;
    static constexpr int kDateColumn = 4;

    void Clear();
    void Append(std::vector<IncidentRecord> records);
    size_t RecordCount() const { return m_records.size(); }
    size_t VisibleCount() const { return m_visible.size(); }
    // The text of a shown row's cell; empty outside the list.
    const std::wstring& CellText(size_t row, int column) const;
    const IncidentRecord* VisibleRecord(size_t row) const;

    // Every record shown, in record order; with conditions, those meeting all of them.
    // onBadDate is called once when a date condition meets a date it cannot compare.
    void ShowAll();
    void ApplyFilter(const std::vector<ConsoleControl::FilterCondition>& conditions,
                     const std::function<void()>& onBadDate);
    // A stable sort of all records on the column; greatestFirst puts the greatest texts
    // or the newest dates first.
    void Sort(int column, bool greatestFirst);

private:
    std::vector<IncidentRecord> m_records;
    std::vector<size_t> m_visible;
};

class CPP_Incidents : public CDataListPage {
    Q_OBJECT
public:
    enum { IDD = 240 };
    static constexpr int kFirstBatch = 100;
    static constexpr int kLoaderBatch = 50000;

    CPP_Incidents();
    ~CPP_Incidents() override;

    void DoDataExchange(ConsolePanel::CDataExchange& dx) override;
    void OnNodeSwitched() override;
    void SaveFromKillFocus() override;
    void RegisterArgs() override;
    void KillFocusNode() override;

    std::wstring FilterSection() const override { return L"PP_Incidents"; }

    void FillData();
    void OnRefresh();
    void OnSave();
    void OnClean();
    void OnExport();
    void OnColumnClick(int column);

    const CIncidentList& List() const { return m_list; }
    QTableView* ListView() const { return m_view; }
    QDateTimeEdit* CleanDate() const { return m_cleanDate; }
    bool LoaderRunning() const { return m_thread.joinable(); }
    // Waits for the running loader and handles what it posted.
    void WaitForLoader();

    // The sort of every incidents page of the process.
    struct SortState {
        int column = 0;
        bool greatestFirst = false;
    };
    static SortState& Sorting();

signals:
    void LoaderEnded();

protected:
    bool OnInitDialog() override;

private:
    class Model;

    void StartLoader(IKRXExchAdminLink& link);
    void OnBatch(unsigned generation, std::shared_ptr<std::vector<IncidentRecord>> batch);
    void OnLoaderDone(unsigned generation);
    void ShowAllRows() override { m_list.ShowAll(); }
    void FilterShownRows(const std::vector<ConsoleControl::FilterCondition>& conditions,
                         const std::function<void()>& onBadDate) override {
        m_list.ApplyFilter(conditions, onBadDate);
    }
    void ResetRows() override;

    CIncidentList m_list;
    checkarg::Argument<int> m_maxAge;
    std::wstring m_exportFilter;

    Model* m_model = nullptr;
    QTableView* m_view = nullptr;
    QDateTimeEdit* m_cleanDate = nullptr;
};
