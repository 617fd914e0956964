// CPP_Quarantine: the page of the quarantine node. It lists the objects the server's
// statistics store keeps in quarantine (GetItems on the profile key: the first 100 at
// once, the rest by a loader in batches of 5000), sorts them by a header click, narrows
// them with the filter bar, and acts on the checked items that are shown: Scan and
// Delete send their ids in batches of 50 from a worker thread and reload; Save to folder
// writes each stored object into a file of a picked folder; Clear now purges by age. It
// edits EDBQuarantine\MaxAge and EDBQuarantine\ClearNowAge of the application root.
//
// One worker runs at a time (CDataListPage); the page joins it before it reloads,
// purges or goes. A saved file is
// always one plain name in the chosen folder: separators, blanks, quotes, colons and
// control characters of the item's file name become underscores.
#pragma once

#include "exchange/ConsolePanel/DataListPage.h"
#include "exchange/ConsolePanel/ImageButtons.h"

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/WinTypes.h"

struct SAFEARRAY;
struct IStream;

namespace ConsoleControl {
class CQuarantineListCtrl;
}

struct QuarantineItem {
    bool checked = false;
    std::wstring itemId;
    // Columns 0 date, 1 viruses, 2 sender, 3 subject, 4 recipients, 5 fileName.
    std::array<std::wstring, 6> text;
    double seconds = 0; // the date number in seconds, NaN when unreadable

    const std::wstring& GetColumnText(int column) const;
    const std::wstring& fileName() const { return text[5]; }
};

// The items of a GetItems answer in its order; a malformed item reads as empty texts.
std::vector<QuarantineItem> ParseQuarantineItems(SAFEARRAY* items);
// The name under which an item's object is saved in a folder, without the folder.
std::wstring QuarantineFileName(const std::wstring& fileName, const std::wstring& guid);

class CQuarantineStore {
public:
    void Clear();
    void Append(std::vector<QuarantineItem> items);
    size_t Size() const { return m_items.size(); }
    size_t VisibleCount() const { return m_view.size(); }
    QuarantineItem* Visible(size_t row);
    const QuarantineItem* Visible(size_t row) const;
    void SetAllChecked(bool checked);
    // The (itemId, fileName) of the checked items that are shown, in row order.
    std::vector<std::pair<std::wstring, std::wstring>> CollectChecked() const;

    void ShowAll();
    void ApplyFilter(const std::vector<ConsoleControl::FilterCondition>& conditions,
                     const std::function<void()>& onBadDate);
    // Header item 1 the date (newest first when descending), 2 to 6 the texts
    // (ascending when descending is set, as the list's header has always done).
    void Sort(int headerItem, bool direction);

private:
    std::vector<QuarantineItem> m_items;
    std::vector<size_t> m_view;
};

class CPP_Quarantine : public CDataListPage, public ConsoleControl::ICheckAllOwner {
    Q_OBJECT
public:
    enum { IDD = 202 };
    static constexpr int kFirstBatch = 100;
    static constexpr int kLoaderBatch = 5000;
    static constexpr int kActionBatch = 50;

    CPP_Quarantine();
    ~CPP_Quarantine() override;

    void DoDataExchange(ConsolePanel::CDataExchange& dx) override;
    void OnNodeSwitched() override;
    void SaveFromKillFocus() override;
    void RegisterArgs() override;
    void KillFocusNode() override;
    std::wstring FilterSection() const override { return L"PP_Quarantine"; }
    void SetAllChecked(int checkState) override;

    void FillData();
    void OnRefresh();
    void OnHeaderItemClick(int item);
    void OnScan();
    void OnDelete();
    void OnExtract();
    void OnClearNow();
    void OnSave();
    void UpdateActionButtons();

    const CQuarantineStore& Store() const { return m_store; }
    CQuarantineStore& Store() { return m_store; }
    ConsoleControl::CQuarantineListCtrl* List() const { return m_list; }
    bool Busy() const { return m_thread.joinable(); }
    // Waits for the running worker and handles what it posted.
    void WaitForWorker();

    struct SortState {
        int column = 0;
        bool direction = false;
    };
    static SortState& Sorting();

protected:
    bool OnInitDialog() override;
    void OnSize(int cx, int cy) override;

private:
    enum class Action { Scan, Delete };

    void LoadQuarantine();
    void StartLoader();
    void StartAction(Action action, std::vector<std::pair<std::wstring, std::wstring>> items);
    void BeginBusy();
    void EndBusy();
    void ShowAllRows() override { m_store.ShowAll(); }
    void FilterShownRows(const std::vector<ConsoleControl::FilterCondition>& conditions,
                         const std::function<void()>& onBadDate) override {
        m_store.ApplyFilter(conditions, onBadDate);
    }
    void ResetRows() override;
    void SyncListGeometry();
    void WarnNothingChecked(const wchar_t* chooseKey);
    IStream* MarshalStatistics();
    // Posted by the workers.
    void OnBatch(unsigned generation, std::shared_ptr<std::vector<QuarantineItem>> batch);
    void OnWorkerDone(unsigned generation, bool reload, HRESULT failure, const std::wstring& message);

    CQuarantineStore m_store;
    checkarg::Argument<int> m_maxAge;
    checkarg::Argument<int> m_clearNowAge;

    ConsoleControl::CQuarantineListCtrl* m_list = nullptr;
};
