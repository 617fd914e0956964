// Two small modal dialogs that several pages open.
//
// CDlgMacro, the macro picker (template 209): lists the text macros a notification,
// disclaimer or message text may contain, Macro1 .. Macro10 of section "Dialog_Macro"
// (or "Dialog_Macro_Filter"), each "macro text#description", as far as the
// availability mask offers them (bit i-1 for macro i) and up to the first missing key.
// OK or a double click inserts the chosen macro into the target edit at the start of
// its selection (the selected text follows it) and puts the caret after it.
//
// ParseMacroMask reads a text of '0' and '1' as a binary number, the first character
// the highest bit, up to the first other character ("101111000" gives 376).
#pragma once

#include "exchange/ConsolePanel/DialogTemplate.h"

#include <string>

unsigned ParseMacroMask(const std::wstring& text);

class CDlgMacro : public ConsolePanel::CDialog {
    Q_OBJECT
public:
    enum { IDD = 209 };
    CDlgMacro(unsigned mask, QWidget* parent, int filterMacros);
    // A QLineEdit or QPlainTextEdit; set before DoModal.
    void SetTarget(QWidget* edit) { m_target = edit; }

protected:
    bool OnInitDialog() override;
    void OnOK() override;

private:
    unsigned m_mask;
    QWidget* m_target = nullptr;
    int m_filterMacros;
    bool m_doubleClickConnected = false;
};

// CDlgRename (template 213): asks for a new name of a profile (kind 0) or a group
// (kind 1) and refuses, with a box, a name that another entry of the calling page's
// list (its first column, compared exactly) already bears; the name it opened with is
// always accepted. m_strName holds the current name before DoModal and the new name,
// exactly as typed, after IDOK.
class CDlgRename : public ConsolePanel::CDialog {
    Q_OBJECT
public:
    enum { IDD = 213 };
    // The page that opens the dialog and the id of its list of names.
    CDlgRename(ConsolePanel::CDialogItems& page, int listId, QWidget* parent = nullptr);
    void SetKind(int kind) { m_kind = kind; }
    void DoDataExchange(ConsolePanel::CDataExchange& dx) override;

    std::wstring m_strName;

protected:
    bool OnInitDialog() override;
    void OnOK() override;

private:
    ConsolePanel::CDialogItems& m_page;
    int m_listId;
    int m_kind = 0;
    std::wstring m_openedWith;
};
