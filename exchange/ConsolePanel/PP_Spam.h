// CPP_Spam: the anti-spam page of a profile (node kind Spam):
//   Spam\Enabled, Spam\WriteHeader            VT_I4 0/1, boxes 236 and 235
//   Spam\SubjectSuffix, Spam\RedirectionAddress  VT_BSTR, edits 270 and 271
//   Spam\Categories\<100%|Probably|Default>\Action  written VT_UI4: one action of the
//       row's combo (None 4, Junk 2, Reject 8, Delete 16, Redirect 32) and bit 1 when the
//       row's subject box is on; Delete and Reject never with the subject bit
// loaded with one GetSettings and written with one SetSettings. Junk is refused on a
// server that reports "E2000". A load that fails leaves the page empty with Save off.
#pragma once

#include "exchange/ConsolePanel/ExchComboBox.h"
#include "exchange/ConsolePanel/PPageMMC.h"

#include <string>

class CSplitterLine;
class CSplitterText;

// Action bits to the text of the row's combo (section "PP_Spam") and back.
std::wstring CategoryActionToText(unsigned value);
unsigned TextToCategoryAction(const std::wstring& text);
std::wstring CategoryActionSettingName(const std::wstring& category);

class CPP_Spam : public CPPageMMC {
    Q_OBJECT
public:
    enum { IDD = 205 };
    CPP_Spam();

    void DoDataExchange(ConsolePanel::CDataExchange& dx) override;
    void OnNodeSwitched() override;
    void SaveFromKillFocus() override;
    void RegisterArgs() override;

    void FillData();
    void EnableInputs();
    void OnBnClickedEnable();
    void OnBnClickedSave();
    void OnCbnSelchangeAction();

protected:
    bool OnInitDialog() override;

private:
    struct Row {
        const wchar_t* category;
        int combo;
        int box;
        checkarg::Argument<ExchComboBoxT<CComboBox>>* action;
        checkarg::Argument<int>* subject;
    };
    // The rows in the order Default, 100%, Probably.
    Row Rows(int index);
    void Load();

    CSplitterText* m_splitters[3] = {};
    CSplitterLine* m_line = nullptr;
    checkarg::Argument<CString> m_suffix, m_address;
    checkarg::Argument<ExchComboBoxT<CComboBox>> m_default, m_full, m_probably;
    checkarg::Argument<int> m_enabled, m_writeHeader, m_subjectFull, m_subjectDefault, m_subjectProbably;
    bool m_loaded = false;
};
