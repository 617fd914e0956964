// CPP_Profiles: the profile list of a server (node kind Profiles). Rows by falling
// priority (the Default profile last), with marks for filtering, spam and disclaimers;
// Add, Remove and Rename act at once on the server, then on the tree; Up and Down swap a
// profile's priority with its neighbour's. A priority the server did not take leaves
// the row and its neighbour as they were, with the error shown. Texts come from section
// "PP_Profiles" and the column captions from "Tree".
#pragma once

#include <functional>

#include "exchange/ConsolePanel/PPageMMC.h"

#include <optional>

class QTreeWidget;
class QTreeWidgetItem;

class CPP_Profiles : public CPPageMMC {
    Q_OBJECT
public:
    enum { IDD = 210 };
    CPP_Profiles();

    void OnNodeSwitched() override;
    void SaveFromKillFocus() override {}
    void RegisterArgs() override {}
    void KillFocusNode() override {}

    void FillList();
    int InsertPosition(unsigned priority) const;
    // The profile's new priority; none when it could not be read or written.
    std::optional<int> ChangePriority(const std::wstring& name, int delta);
    void UpdatePriorityButtons();
    void UpdateEditButtons();
    void OnAddNew();
    void OnRemove();
    void OnRename();
    void MoveOrReload(const std::function<void()>& move);
    void OnPriorityUp();
    void OnPriorityDown();

protected:
    bool OnInitDialog() override;
    void OnSize(int cx, int cy) override;

private:
    QTreeWidget* List() const;
    void Select(int row);
    // Moves row `from` to `to`, keeping its texts and value.
    void MoveRow(int from, int to);

    std::wstring m_defaultText;
};
