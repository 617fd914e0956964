// CPP_Disclaimers: the disclaimer page of a profile (node kind Disclaimers), the only
// page of that node's sheet. It edits three settings of the current profile:
//   Disclaimer\Enabled  VT_I4, check box 1015 (0 clear, 1 ticked)
//   Disclaimer\HTML     VT_BSTR, edit 248
//   Disclaimer\Text     VT_BSTR, edit 253
// read with one GetSettings and written with one SetSettings of all three (whether or
// not each changed). The two edits are enabled exactly while the box is ticked and keep
// their texts otherwise. Texts come from section "PP_Disclaimers".
//
// A load that fails (the server unreachable, an answer that cannot be unpacked) shows
// "Unable to load disclaimers" and leaves the page empty with no tracked inputs, so
// nothing of the previous node can be saved into this one.
#pragma once

#include "exchange/ConsolePanel/PPageMMC.h"

class CSplitterLine;
class CSplitterText;
class QScrollBar;
class QPushButton;

class CPP_Disclaimers : public CPPageMMC {
    Q_OBJECT
public:
    enum { IDD = 231 };
    CPP_Disclaimers();

    void DoDataExchange(ConsolePanel::CDataExchange& dx) override;
    void OnNodeSwitched() override;
    void SaveFromKillFocus() override;
    void RegisterArgs() override;

    void FillData();
    void EnableTextEdits();
    void OnBnClickedEnabled();
    void OnBnClickedSave();

protected:
    bool OnInitDialog() override;

private:
    // The load of OnInitDialog and of a node switch, with its error box.
    void Load();

    CSplitterText* m_splitterText = nullptr;
    CSplitterLine* m_splitterLine = nullptr;
    checkarg::Argument<int> m_enabled;
    checkarg::Argument<CString> m_html;
    checkarg::Argument<CString> m_text;
    QPushButton* m_save = nullptr;
};
