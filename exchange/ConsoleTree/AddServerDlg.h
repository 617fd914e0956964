// CAddServerDlg: asks for the name of a server to administer, offering every name the
// same user typed into it before (the history, kept per user under
// "Software\Norvane\Kyrix for Exchange\UI\Dialogs\AddServerDlg": "ServerNumber" and
// "ServerName %d", in the order of entry; the dialog lists them sorted). It does not
// connect or check the name. A name new to the history (compared without regard to
// case) is stored when OK is pressed; an empty one is returned but not stored.
#pragma once

#include "platform/base/WinTypes.h"

#include <string>
#include <vector>

class CAddServerDlg {
public:
    static constexpr const wchar_t* kHistoryKey =
        L"Software\\Norvane\\Kyrix for Exchange\\UI\\Dialogs\\AddServerDlg";

    // IDOK or IDCANCEL; after IDOK, EnteredName() is the text typed or picked.
    int DoModal();
    const std::wstring& EnteredName() const { return m_entered; }

    // The parts of DoModal, for tests: the history as loaded, and OK with a text.
    bool OnInitDialog();
    void OnOK(const std::wstring& text);
    const std::vector<std::wstring>& History() const { return m_list; }

private:
    std::wstring m_entered;
    std::vector<std::wstring> m_list;
    bool m_keyOpen = false;
    DWORD m_count = 0;
};
