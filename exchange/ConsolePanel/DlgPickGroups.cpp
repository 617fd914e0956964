/*
 * Lets the user gather directory group names from two sources, a server search and a free text
 * box, and merges them into one list without repeats. OnSearch fetches the joined group list from
 * the server and filters it here, while OnOK collects the selected rows and asks the server about
 * each typed line. The result is published to m_picked only when no typed line was refused, so a
 * refusal leaves the earlier result as it was. The link is held by reference and must live as long
 * as the dialog.
 */
#include "exchange/ConsolePanel/DlgPickGroups.h"

#include "exchange/ConsolePanel/ErrorBox.h"
#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/SettingValues.h"
#include "exchange/ConsolePanel/UiServices.h"

#include "admin/AdminLink/AdminLink.h"
#include "platform/com/Atl.h"

#include <QHeaderView>
#include <QLineEdit>
#include <QTreeWidget>

#include <algorithm>
#include <cwctype>

using namespace ConsolePanel;

namespace {

enum : int {
    IDC_CAPTION_FIND = 1201,
    IDC_FIND = 1202,
    IDC_SEARCH = 1203,
    IDC_FOUND = 1204,
    IDC_CAPTION_TYPED = 1205,
    IDC_TYPED = 1206,
};

const bool kTemplate = RegisterDialogTemplate({
    CDlgPickGroups::IDD,
    260,
    200,
    L"Dialog",
    {
        {IDC_CAPTION_FIND, ControlKind::Label, 7, 9, 50, 10},
        {IDC_FIND, ControlKind::Edit, 60, 7, 130, 13},
        {IDC_SEARCH, ControlKind::PushButton, 196, 6, 57, 14},
        {IDC_FOUND, ControlKind::ListView, 7, 25, 246, 80},
        {IDC_CAPTION_TYPED, ControlKind::Label, 7, 110, 246, 10},
        {IDC_TYPED, ControlKind::MultiLineEdit, 7, 122, 246, 50},
        {1, ControlKind::DefPushButton, 142, 179, 53, 14},
        {2, ControlKind::PushButton, 200, 179, 53, 14},
    },
});

// Folds one character at a time. Both sides of a comparison go through it, which makes the search
// ignore letter case.
std::wstring Upper(std::wstring text) {
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towupper(c));
    return text;
}

// The server joins the names with "; ".
std::vector<std::wstring> SplitJoined(const std::wstring& joined) {
    std::vector<std::wstring> names;
    size_t at = 0;
    // Equality is allowed because substr at the very end is valid and gives an empty name, which
    // is dropped. For "A; B" the first pass cuts at 1 and moves to 3, and the second takes "B" and
    // stops. "A; " gives just "A".
    while (at <= joined.size()) {
        size_t end = joined.find(L"; ", at);
        std::wstring name = joined.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at);
        if (!name.empty())
            names.push_back(name);
        if (end == std::wstring::npos)
            break;
        at = end + 2;
    }
    return names;
}

// Selects the section on every call, because the CIniText instance is shared and other code may
// have chosen another one in between.
std::wstring PickText(const wchar_t* key) {
    CIniText::Instance().SetSection(L"Dialog_PickGroups");
    return CIniText::Instance().GetText(key);
}

} // namespace

bool IsDirectoryGroup(IKRXExchAdminLink& link, const std::wstring& name) {
    CComBSTR category;
    if (FAILED(
            link.SimpleResolveObject(CComBSTR(name.c_str()), CComBSTR(L"objectCategory"), &category.m_str)) ||
        !category.m_str)
        return false;
    // A directory that keeps the short form of the category names it "Group".
    std::wstring text(category.m_str, category.Length());
    // The first test finds the category inside a distinguished name and respects case, as in
    // "CN=Group,CN=Schema". The second needs the whole text to be the short name, in any case.
    return text.find(L"CN=Group") != std::wstring::npos || Upper(text) == L"GROUP";
}

CDlgPickGroups::CDlgPickGroups(IKRXExchAdminLink& link, QWidget* parent)
    : CDialog(IDD, parent), m_link(link) {
    (void)kTemplate;
}

bool CDlgPickGroups::OnInitDialog() {
    setWindowTitle(QString::fromStdWString(PickText(L"Caption")));
    SetDlgItemText(IDC_CAPTION_FIND, PickText(L"CaptionFind"));
    SetDlgItemText(IDC_SEARCH, PickText(L"ButtonSearch"));
    SetDlgItemText(IDC_CAPTION_TYPED, PickText(L"CaptionTyped"));
    SetDlgItemText(1, PickText(L"ButtonOk"));
    SetDlgItemText(2, PickText(L"ButtonCancel"));
    auto* list = Item<QTreeWidget>(IDC_FOUND);
    list->setHeaderLabels({QString::fromStdWString(PickText(L"ListCaptionName"))});
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setRootIsDecorated(false);
    OnClicked(IDC_SEARCH, [this] { OnSearch(); });
    Item<QLineEdit>(IDC_FIND)->setFocus();
    return false;
}

void CDlgPickGroups::OnSearch() {
    Guarded(
        [this] {
            auto* list = Item<QTreeWidget>(IDC_FOUND);
            // Emptied before the server is asked, so an HRXEx thrown on the way leaves no rows of
            // an earlier search behind.
            list->clear();
            // An empty search text is found in every name, so it lists all groups.
            std::wstring wanted = Upper(TrimmedName(GetDlgItemText(IDC_FIND)));
            CComBSTR joined;
            HRXEx hr;
            hr = m_link.GetADGroupList(&joined.m_str);
            for (const std::wstring& name :
                 SplitJoined(joined.m_str ? std::wstring(joined.m_str, joined.Length()) : std::wstring()))
                if (Upper(name).find(wanted) != std::wstring::npos) {
                    auto* row = new QTreeWidgetItem;
                    row->setText(0, QString::fromStdWString(name));
                    list->addTopLevelItem(row);
                }
        },
        ShowErrorOnBnClicked);
}

void CDlgPickGroups::OnOK() {
    std::vector<std::wstring> picked;
    // Keeps the order of first appearance. The comparison is exact, so names that differ only in
    // letter case both stay.
    auto add = [&](const std::wstring& name) {
        if (!name.empty() && std::find(picked.begin(), picked.end(), name) == picked.end())
            picked.push_back(name);
    };
    auto* list = Item<QTreeWidget>(IDC_FOUND);
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        if (list->topLevelItem(i)->isSelected())
            add(list->topLevelItem(i)->text(0).toStdWString());
    std::wstring typed = GetDlgItemText(IDC_TYPED), refused;
    // Walks the box line by line, with the same end condition as SplitJoined. "A\n\nB" gives "A",
    // an empty line that is skipped, and "B".
    for (size_t at = 0; at <= typed.size();) {
        size_t end = typed.find(L'\n', at);
        std::wstring name =
            TrimmedName(typed.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at));
        if (!name.empty()) {
            // Each non-empty line costs one question to the server. A refused line does not stop
            // the walk, so the box can name them all at once.
            if (IsDirectoryGroup(m_link, name))
                add(name);
            else
                refused += L"\r\n" + name;
        }
        if (end == std::wstring::npos)
            break;
        at = end + 1;
    }
    if (!refused.empty()) {
        MessageBox(this, PickText(L"NotAGroup") + refused, PickText(L"Caption"), MB_OK | MB_ICONWARNING);
        return;
    }
    // Set just before closing, after the last check that can keep the dialog open.
    m_picked = picked;
    EndDialog(1);
}
