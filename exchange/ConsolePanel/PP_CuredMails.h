// CPP_CuredMails: the mail notification of one event to one kind of recipient (Admin,
// Sender or Receiver), three of these pages on each mail-notification node. It edits
//   Notifications\<event>\<kind>\Enabled     VT_I4 0/1, check box 376
//   Notifications\<event>\<kind>\Subject     text, edit 269
//   Notifications\<event>\<kind>\Body        text with macros, edit 252
//   Notifications\<event>\<kind>\Recipients  ";"-separated addresses, edit 251
// in the current profile, read with one GetSettings and written with one SetSettings of
// all four. Only the Admin page edits Recipients; the others show (and store) the
// display text of their kind. Texts come from section "PP_Mails_Common".
//
// Leaving the tab (or the node) with changes asks whether to save; No puts the saved
// values back, so the page never shows unsaved values as if they were stored. A failed
// load empties the page and leaves nothing to save.
#pragma once

#include "exchange/ConsolePanel/PPageMMC.h"

class CSplitterLine;

class CPP_CuredMails : public CPPageMMC {
    Q_OBJECT
public:
    enum { IDD = 207 };
    CPP_CuredMails();

    void DoDataExchange(ConsolePanel::CDataExchange& dx) override;
    bool OnKillActive() override;
    void OnNodeSwitched() override;
    void SaveFromKillFocus() override;
    void RegisterArgs() override;
    void KillFocusNode() override;
    void SetMacroMask(const std::wstring& mask) override { m_macroMask = mask; }
    void UseFilterMacros() { m_filterMacros = 1; }

    void FillData();
    void EnableControls();
    void OnBnClickedBodyMacro();
    void OnBnClickedSave();

protected:
    bool OnInitDialog() override;

private:
    void Load();
    std::wstring Name(const wchar_t* leaf) const;

    checkarg::Argument<int> m_enabled;
    checkarg::Argument<CString> m_body;
    checkarg::Argument<CString> m_recipients;
    checkarg::Argument<CString> m_subject;
    CSplitterLine* m_lineTop = nullptr;
    CSplitterLine* m_lineBottom = nullptr;
    std::wstring m_macroMask = L"1111111111";
    int m_filterMacros = 0;
};
