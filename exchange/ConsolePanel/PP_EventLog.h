// CPP_EventLog: the event-log notification page of a profile (node kind EventLog), the
// only page of that node's sheet. For six events it edits, in the current profile,
//   EventLog\<event>\Enabled        VT_I4 0/1, the row's check box
//   EventLog\<event>\EventTemplate  text with macros, the row's edit
// read with one GetSettings and written with one SetSettings of all twelve. A row's
// edit and macro button are enabled exactly while its box is ticked; the stored text
// stays and is written back unchanged. Texts come from section "PP_EventLog".
//
// A load that fails shows "Fill data crush function" and leaves the page empty with no
// tracked inputs, so nothing of the previous node can be saved into this one.
#pragma once

#include "exchange/ConsolePanel/PPageMMC.h"

#include <array>

class CSplitterLine;
class CSplitterText;

class CPP_EventLog : public CPPageMMC {
    Q_OBJECT
public:
    enum { IDD = 206 };
    static constexpr int kRows = 6;
    CPP_EventLog();

    void DoDataExchange(ConsolePanel::CDataExchange& dx) override;
    void OnNodeSwitched() override;
    void SaveFromKillFocus() override;
    void RegisterArgs() override;
    void KillFocusNode() override;

    void FillData();
    void EnableControls();
    void OnBnClickedAddMacro(int row);
    void OnBnClickedSave();

protected:
    bool OnInitDialog() override;

private:
    void Load();

    std::array<CSplitterText*, kRows> m_splitters{};
    std::array<checkarg::Argument<CString>, kRows> m_templates;
    std::array<checkarg::Argument<int>, kRows> m_enabled;
    CSplitterLine* m_line = nullptr;
};
