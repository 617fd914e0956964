// CPP_Reports: the reports node of a server. It lists the reports the server defines
// (the subkeys of Reports of the suite root) and edits, per report, the four values the
// report program mails with (Header, Body, Recipients, LastDays), whether its task is
// enabled (the row's check box) and the task's schedule (the schedule editor). Save
// writes every report; Force saves the current one and runs it at once. The column
// widths are kept in Reports\ListDistCulumns.
//
// The edit fields always show the current row's report; a change typed into one is
// written through to that report and its cell at once. A change of another row, its
// check box included, makes that row the current one.
//
// A failing server call while loading or saving is shown in an error box; what was
// loaded or saved before it stays. A ticked report without recipients is not saved
// and stays changed, so Save stays enabled and leaving the node still asks.
#pragma once

#include "exchange/ConsolePanel/PPageMMC.h"

#include "platform/tasks/Tasks.h"

#include <memory>
#include <string>
#include <vector>

class QTreeWidget;

class CPP_Reports : public CPPageMMC {
    Q_OBJECT
public:
    enum { IDD = 241 };
    static constexpr int kColumns = 5;
    static constexpr int kContentHeight = 510;

    struct ReportSettings {
        std::vector<TASK_TRIGGER> triggers;
        std::wstring reportName;
        std::wstring header;
        std::wstring body;
        std::wstring recipients;
        std::wstring lastDays;
        std::wstring scheduleText;
        bool enabled = false;
    };
    // Compares what the page saves; the name and the raw triggers do not count.
    class TrackedReport : public checkarg::CheckArg {
    public:
        bool IsUnchanged() const override;
        void Commit() override { saved = current; }
        ReportSettings current, saved;
    };

    CPP_Reports();

    void DoDataExchange(ConsolePanel::CDataExchange& dx) override;
    void OnNodeSwitched() override;
    void SaveFromKillFocus() override { OnSave(); }
    void RegisterArgs() override;
    void KillFocusNode() override;

    void Load();
    void FillData();
    void ShowRow(int row);
    void OnSave();
    void OnForce();
    void OnSchedule();
    void ReadCheckStates();
    void UpdateRowButtons();
    void SetRowChecked(int row, bool checked);
    bool IsRowChecked(int row) const;
    void LoadColumnWidths();
    void SaveColumnWidths();
    // Widths from a "w0;w1;...;" text: each ';' ends one number (no digits: 0), at most
    // five; the others keep what they had.
    static void ParseColumnWidths(const std::wstring& text, int (&widths)[kColumns]);

    QTreeWidget* List() const;
    int CurrentRow() const { return m_currentRow; }
    size_t ReportCount() const { return m_reports.size(); }
    const ReportSettings& Report(size_t row) const { return m_reports[row]->current; }
    const TrackedReport& Tracked(size_t row) const { return *m_reports[row]; }

protected:
    bool OnInitDialog() override;

private:
    void SaveReport(TrackedReport& report);
    bool IsTaskEnabled(const std::wstring& name);
    void OnCurrentRowChanged(int row);
    void OnFieldChange(int id);
    std::wstring CellSchedule(const ReportSettings& report) const;

    std::vector<std::unique_ptr<TrackedReport>> m_reports;
    int m_currentRow = 0;
    bool m_loaded = false;
    bool m_filling = false;
    std::wstring m_header, m_body, m_recipients, m_lastDays;
    int m_widths[kColumns] = {50, 50, 50, 50, 50};
};
