/*
 * Loads a per-user list of names, offers it in a dialog and appends a new entry to the stored
 * list. DoModal runs OnInitDialog, then the prompt, then OnOK. These share m_list, m_count and
 * m_keyOpen, so OnOK stores nothing unless OnInitDialog has opened the key.
 */
#include "exchange/ConsoleTree/AddServerDlg.h"

#include "exchange/ConsoleTree/ConsoleTreeModule.h"
#include "exchange/ConsoleTree/UserStore.h"

#include <cwctype>

using ConsoleTree::ReadIniText;
using ConsoleTree::ShowError;
using ConsoleTree::ShowErrorMsg;

namespace {

std::wstring Upper(const std::wstring& s) {
    std::wstring out = s;
    for (wchar_t& c : out)
        c = wchar_t(std::towupper(c));
    return out;
}

} // namespace

bool CAddServerDlg::OnInitDialog() {
    m_count = 0;
    m_list.clear();
    CUserStore store;
    m_keyOpen = store.OpenKey(kHistoryKey);
    if (!m_keyOpen)
        return false;
    CUserStore::Value number;
    if (!store.Query(kHistoryKey, L"ServerNumber", &number) || number.type != CUserStore::Dword)
        return true;
    m_count = number.number;
    // An unreadable name is skipped but still counted: with a count of 3 and one gap, two names
    // are listed and the next goes to "ServerName 3".
    for (DWORD i = 0; i < m_count; ++i) {
        std::wstring name;
        if (ReadUserName(store, kHistoryKey, L"ServerName " + std::to_wstring(i), &name))
            m_list.push_back(name);
    }
    return true;
}

void CAddServerDlg::OnOK(const std::wstring& text) {
    // Cut before the comparison, so EnteredName() also returns at most 999 characters.
    m_entered = text.substr(0, 999);
    if (m_entered.empty() || !m_keyOpen)
        return;
    for (const std::wstring& known : m_list)
        if (Upper(known) == Upper(m_entered))
            return;
    CUserStore store;
    ++m_count;
    store.SetDword(kHistoryKey, L"ServerNumber", m_count);
    store.SetString(kHistoryKey, L"ServerName " + std::to_wstring(m_count - 1), m_entered);
    m_list.push_back(m_entered);
}

int CAddServerDlg::DoModal() {
    // The result is ignored: without the key the dialog still opens, with an empty history.
    OnInitDialog();
    std::wstring text;
    if (!ConsoleTree::Ui().AskServerName(m_list, ReadIniText(L"Dialog_AddServerDlg", L"Title"),
                                         ReadIniText(L"Dialog_AddServerDlg", L"Caption"),
                                         ReadIniText(L"Dialog_AddServerDlg", L"ButtonOk"),
                                         ReadIniText(L"Dialog_AddServerDlg", L"ButtonCancel"), &text))
        return IDCANCEL;
    OnOK(text);
    return IDOK;
}
