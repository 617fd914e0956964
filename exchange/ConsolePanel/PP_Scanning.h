// CPP_Scanning: the scanning page of a profile (node kind Scanning). It edits how the
// main service scans a profile's mail and what it does with what it cannot cure:
//   Scanner\Actions\<kind>           VT_I4, 1 on, 8 off (boxes 378, 237, 238, 239, 240;
//                                    Suspicious has no box and keeps 1 or becomes 8)
//   Scanner\Flags                    bits 0x1 (box 377) and 0x2 (box 236); the other
//                                    bits are read again at Save and kept
//   Scanner\TreatPswrdArchivesAsBad  VT_I4 0/1, box 1015
//   Scanner\MaxTimeMills             VT_I4, edit 248
//   Registrator\UncurableAction      action value, combo 382 (no "None")
//   Registrator\SuspiciousAction     action value, combo 379
//   InfectedFile\RemovedFileSuffix   VT_BSTR, edit 244
//   InfectedFile\AttachText          VT_BSTR, edit 245 (macros)
// loaded with one GetSettings and written with one SetSettings. Actions the mail
// server's version cannot carry out are refused with a box and replaced.
//
// A load that fails empties the page and keeps Save off; a time-out that does not fit
// a 32-bit number is refused at Save, and a combo without a selection (a stored action
// the combo does not offer) writes the stored value back unchanged.
#pragma once

#include "exchange/ConsolePanel/ExchComboBox.h"
#include "exchange/ConsolePanel/PPageMMC.h"

#include <string>

class CSplitterLine;
class QPushButton;

// The texts of section "PP_Scanning" for the action values 0 to 4 and back; an
// unknown value gives an empty text, an unknown text 0.
std::wstring ActionValueToText(int value);
int ActionTextToValue(const std::wstring& text);

class CPP_Scanning : public CPPageMMC {
    Q_OBJECT
public:
    enum { IDD = 201 };
    CPP_Scanning();

    void DoDataExchange(ConsolePanel::CDataExchange& dx) override;
    void OnNodeSwitched() override;
    void SaveFromKillFocus() override;
    void RegisterArgs() override;

    void FillData();
    void OnBnClickedSave();
    void OnCbnSelchangeAction();
    void OnEnChangeTimeout();
    static void SetFlagBit(int flag, int bits, int& value);

protected:
    bool OnInitDialog() override;

private:
    // The load of OnInitDialog and of a node switch, with its error box; false when it
    // failed.
    bool Load();
    void OnBnClickedMacro(int editId);
    // The version check of one combo; true when it changed the selection.
    bool CheckAction(checkarg::Argument<ExchComboBoxT<CComboBox>>& combo, const std::wstring& selected);

    CSplitterLine* m_line = nullptr;
    checkarg::Argument<int> m_adware, m_dialer, m_hacktool, m_joke, m_riskware, m_suspicious;
    checkarg::Argument<int> m_heuristics, m_archives, m_pswrdArchives;
    checkarg::Argument<CString> m_timeout, m_suffix, m_attachText;
    checkarg::Argument<ExchComboBoxT<CComboBox>> m_uncurable, m_suspiciousAction;
    // The stored actions, written back when their combo shows no selection.
    int m_storedUncurable = 0;
    int m_storedSuspicious = 0;
    QPushButton* m_save = nullptr;
};
