/*
 * Shows the groups of a server as a three-column list and lets the user add, remove and rename
 * them. The list is filled from the server: names first, then the settings of each group,
 * translated into display text through the type table and the known profile names. Each edit goes
 * to the server first, and a refusal throws before the list or the console tree is touched. The
 * profile names must be loaded before the list is filled, since each row is checked against them.
 * The free functions also define the type numbers, setting names and name rules that the page of a
 * single group relies on.
 */
#include "exchange/ConsolePanel/PP_Groups.h"

#include "exchange/ConsolePanel/DlgMacro.h"
#include "exchange/ConsolePanel/ErrorBox.h"
#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/ServerLinkImpl.h"
#include "exchange/ConsolePanel/SettingValues.h"
#include "exchange/ConsolePanel/UiServices.h"

#include <QHeaderView>
#include <QTreeWidget>

#include <algorithm>
#include <cwctype>

using namespace ConsolePanel;

namespace {

enum : int {
    IDC_ADD = 261,
    IDC_REMOVE = 1004,
    IDC_RENAME = 1005,
    IDC_LIST = 229,
    IDC_SCROLLBAR = 1101,
};

// Registration happens as this constant is initialized, under the IDD that the constructor passes
// on.
const bool kTemplate = RegisterDialogTemplate({
    CPP_Groups::IDD,
    382,
    250,
    L"Groups",
    {
        {IDC_ADD, ControlKind::PushButton, 7, 30, 60, 14},
        {IDC_REMOVE, ControlKind::PushButton, 72, 30, 60, 14},
        {IDC_RENAME, ControlKind::PushButton, 137, 30, 60, 14},
        {IDC_LIST, ControlKind::ListView, 7, 50, 340, 100},
        {IDC_SCROLLBAR, ControlKind::VScrollBar, 372, 10, 10, 230},
    },
});

// Pairs a stored type number with the key of its display text in the ini section PP_Group.
struct GroupType {
    unsigned type;
    const wchar_t* key;
};
const GroupType kGroupTypes[] = {
    {1, L"Filter"}, {2, L"FilterList"}, {3, L"ADSecurity"}, {4, L"ADSecurityList"}};

void BadNameBox(QWidget* owner) {
    CIniText& ini = CIniText::Instance();
    ini.SetSection(L"PP_Groups");
    ConsolePanel::MessageBox(owner, ini.GetText(L"BadNameSymbols"), ini.GetText(L"Kyrix"), MB_OK);
}

} // namespace

// Leaves the shared CIniText on section PP_Group. A caller that reads other texts afterwards must
// set its own section again.
std::wstring GroupTypeText(unsigned type) {
    CIniText& ini = CIniText::Instance();
    ini.SetSection(L"PP_Group");
    for (const GroupType& t : kGroupTypes)
        if (t.type == type)
            return ini.GetText(t.key);
    return std::wstring();
}

// The reverse of GroupTypeText, and dependent on the same loaded texts: the text shown for type 4
// leads back to 4 as long as no earlier entry has the same text. The result 0 is not a number in
// the table, so it cannot be mistaken for a type.
unsigned GroupTypeFromText(const std::wstring& text) {
    CIniText& ini = CIniText::Instance();
    ini.SetSection(L"PP_Group");
    for (const GroupType& t : kGroupTypes)
        if (ini.GetText(t.key) == text)
            return t.type;
    return 0;
}

// For group "Sales" and value "Type" this gives "Groups\Sales\Type". A backslash in the group name
// would add a level to that path, which is one reason the name check refuses it.
std::wstring GroupSettingName(const std::wstring& group, const std::wstring& value) {
    return L"Groups\\" + group + L"\\" + value;
}

// An empty name passes this test, so callers check for emptiness separately.
bool HasBadGroupNameSymbol(const std::wstring& name) {
    return name.find_first_of(L"\\/:*?\"<>|") != std::wstring::npos;
}

CPP_Groups::CPP_Groups() : CPPageMMC(IDD) {
    (void)kTemplate;
    UseScrolling({IDC_SCROLLBAR, ScrollMath::Layout::B, 0, {}, IDC_ADD});
    AddStretchingControl(IDC_LIST);
}

QTreeWidget* CPP_Groups::List() const {
    return Item<QTreeWidget>(IDC_LIST);
}

bool CPP_Groups::OnInitDialog() {
    Guarded(
        [this] {
            CPPageMMC::OnInitDialog();
            CIniText& ini = CIniText::Instance();
            // Only the default profile text comes from PP_Profiles; the section is switched back
            // before the captions are read.
            ini.SetSection(L"PP_Profiles");
            m_defaultText = ini.GetText(L"DefaultProfile");
            ini.SetSection(L"PP_Groups");
            SetDlgItemText(IDC_ADD, ini.GetText(L"ButtonAdd"));
            SetDlgItemText(IDC_REMOVE, ini.GetText(L"ButtonRemove"));
            SetDlgItemText(IDC_RENAME, ini.GetText(L"ButtonRename"));
            QTreeWidget* list = List();
            list->setHeaderLabels({QString::fromStdWString(ini.GetText(L"ListCaptionGroup")),
                                   QString::fromStdWString(ini.GetText(L"ListCaptionType")),
                                   QString::fromStdWString(ini.GetText(L"ListCaptionProfile"))});
            list->setSelectionMode(QAbstractItemView::SingleSelection);
            list->setSelectionBehavior(QAbstractItemView::SelectRows);
            list->setAllColumnsShowFocus(true);
            list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            // The columns keep their widths; the last one does not fill the list.
            list->header()->setStretchLastSection(false);
            const int widths[] = {150, 200, 150};
            for (int c = 0; c < 3; ++c)
                list->header()->resizeSection(c, widths[c]);
            OnClicked(IDC_ADD, [this] { OnAddNew(); });
            OnClicked(IDC_REMOVE, [this] { OnRemove(); });
            OnClicked(IDC_RENAME, [this] { OnRename(); });
            OnChanged(IDC_LIST, [this] { UpdateEditButtons(); });
            // The order is required: FillList compares each profile with the names loaded here,
            // and the buttons depend on the selection in the finished list.
            LoadProfileNames();
            FillList();
            UpdateEditButtons();
        },
        ShowErrorOnInitDialog);
    return true;
}

// Repeats the data part of OnInitDialog; captions, columns and handlers stay as they were set up.
void CPP_Groups::OnNodeSwitched() {
    LoadProfileNames();
    FillList();
    UpdateEditButtons();
}

// The set is cleared first, so a failed call leaves it empty. The list can still be filled then,
// but each profile shows as the default text.
void CPP_Groups::LoadProfileNames() {
    m_profiles.clear();
    try {
        for (const std::wstring& name : ProfileNames(Client()))
            m_profiles.insert(name);
    } catch (...) {
        ConsolePanel::MessageBox(this, L"Error", std::wstring(), MB_OK);
    }
}

// Rebuilds all rows from the server. Clearing deletes the old row items, so no pointer to a row
// may be kept across this call.
void CPP_Groups::FillList() {
    QTreeWidget* list = List();
    list->clear();
    Guarded(
        [this, list] {
            IKRXExchAdminLink& link = Client();
            for (const std::wstring& name : GroupNames(link)) {
                auto* row = new QTreeWidgetItem;
                row->setText(0, QString::fromStdWString(name));
                // The list owns the row from here on, before the settings are read. If that read
                // fails, the row stays with its name alone and the groups after it are not added.
                list->addTopLevelItem(row);
                PropertyMap map =
                    ReadSettings(link, kProductRoot,
                                 {GroupSettingName(name, L"Type"), GroupSettingName(name, L"Profile"),
                                  GroupSettingName(name, L"List")});
                row->setText(1, QString::fromStdWString(GroupTypeText(
                                    static_cast<unsigned>(AsInt(map[GroupSettingName(name, L"Type")])))));
                std::wstring profile = AsText(map[GroupSettingName(name, L"Profile")]);
                // Both the stored word "Default" and a profile missing from m_profiles are shown
                // as the default text. This changes only the display; nothing is written back.
                if (profile == L"Default" || !m_profiles.count(profile))
                    profile = m_defaultText;
                row->setText(2, QString::fromStdWString(profile));
            }
            FitListToRows(IDC_LIST, 45);
        },
        ShowErrorOnBnClicked);
}

// Remove and Rename act on the selected row, so both are disabled while SelectedRow gives a
// negative index.
void CPP_Groups::UpdateEditButtons() {
    bool selected = SelectedRow(IDC_LIST) >= 0;
    EnableDlgItem(IDC_REMOVE, selected);
    EnableDlgItem(IDC_RENAME, selected);
}

// Creates a group under the first free numbered name. With the base "Group" and existing groups
// Group1 and Group3, k = 1 is taken and k = 2 is free, so Group2 is created and the gap is filled.
void CPP_Groups::OnAddNew() {
    Guarded(
        [this] {
            IKRXExchAdminLink& link = Client();
            std::vector<std::wstring> names = GroupNames(link);
            CIniText::Instance().SetSection(L"PP_Groups");
            std::wstring base = CIniText::Instance().GetText(L"GroupTemplate");
            std::wstring candidate;
            for (int k = 1;; ++k) {
                candidate = base + std::to_wstring(k);
                if (std::none_of(names.begin(), names.end(),
                                 [&](const std::wstring& name) { return SameName(name, candidate); }))
                    break;
            }
            HRXEx hr;
            // A refused call throws at this assignment, so neither the list nor the tree shows a
            // group that the server did not create.
            hr = link.CreateNewGroup(CComBSTR(candidate.c_str()));
            FillList();
            if (INodeIntf* node = ServerLink().GetNode())
                node->AddChildNode(ServerLink().GetConsole(), candidate);
        },
        ShowErrorOnBnClicked);
}

void CPP_Groups::OnRemove() {
    Guarded(
        [this] {
            int s = SelectedRow(IDC_LIST);
            if (s < 0)
                return;
            // Copied out of the row, because the name is still needed for the server and the tree
            // while FillList later deletes the row.
            std::wstring name = List()->topLevelItem(s)->text(0).toStdWString();
            CIniText& ini = CIniText::Instance();
            ini.SetSection(L"ContextMenu_Group");
            if (ConsolePanel::MessageBox(this, ini.GetText(L"DelGroupText"),
                                         ini.GetText(L"DelGroupCaption") + L" " + name, MB_YESNO) != IDYES)
                return;
            HRXEx hr;
            // The server deletes first; on failure the tree node and the row both stay. The
            // buttons are updated last, since refilling the list drops the selected row.
            hr = Client().DeleteGroup(CComBSTR(name.c_str()));
            if (INodeIntf* node = ServerLink().GetNode())
                node->DeleteChildNode(ServerLink().GetConsole(), name);
            FillList();
            UpdateEditButtons();
        },
        ShowErrorOnBnClicked);
}

// Takes the new name through symbol check, trimming, empty check and duplicate check before the
// server is asked. Each refusal leaves the group as it was, and the dialog has to be opened again
// for another try.
void CPP_Groups::OnRename() {
    Guarded(
        [this] {
            int s = SelectedRow(IDC_LIST);
            if (s < 0)
                return;
            QTreeWidget* list = List();
            QTreeWidgetItem* row = list->topLevelItem(s);
            std::wstring oldName = row->text(0).toStdWString();
            CDlgRename dialog(*this, IDC_LIST);
            dialog.SetKind(1);
            dialog.m_strName = oldName;
            if (dialog.DoModal() != IDOK)
                return;
            std::wstring newName = dialog.m_strName;
            if (HasBadGroupNameSymbol(newName)) {
                BadNameBox(this);
                return;
            }
            newName = TrimmedName(newName);
            // Tested after trimming, so that a name of blanks only is refused as well.
            if (newName.empty()) {
                BadNameBox(this);
                return;
            }
            // Compares with the rows on display rather than with a fresh list from the server. A
            // clash with a group not listed here is left for RenameGroup to report.
            for (int i = 0; i < list->topLevelItemCount(); ++i)
                if (SameName(list->topLevelItem(i)->text(0).toStdWString(), newName)) {
                    CIniText& ini = CIniText::Instance();
                    ini.SetSection(L"Dialog_Rename");
                    ConsolePanel::MessageBox(this, ini.GetText(L"MesErrorMatchGroup"),
                                             ini.GetText(L"MesErrorCaption"), MB_OK);
                    return;
                }
            HRXEx hr;
            hr = Client().RenameGroup(CComBSTR(oldName.c_str()), CComBSTR(newName.c_str()));
            // The row is changed in place instead of refilling the list, which keeps the
            // selection. The tree gets both names, because the old one identifies the child node
            // to be renamed.
            row->setText(0, QString::fromStdWString(newName));
            if (INodeIntf* node = ServerLink().GetNode())
                node->SetChildNodeName(ServerLink().GetConsole(), oldName, newName);
        },
        ShowErrorOnBnClicked);
}
