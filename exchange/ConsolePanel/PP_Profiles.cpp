/*
 * Shows a server's profiles as rows of a tree widget and edits them there. FillList reads names
 * and settings through Client() and builds the rows; a row's priority is kept in its first column
 * under kValueRole, so placing and comparing rows needs no further read. The text of column 0
 * doubles as the profile's name in server calls, with m_defaultText standing for the Default
 * profile. The button handlers run inside Guarded, which shows their errors. Refilling drops the
 * selection, so UpdateEditButtons and UpdatePriorityButtons have to follow each FillList.
 */
#include "exchange/ConsolePanel/PP_Profiles.h"

#include "exchange/ConsolePanel/DlgMacro.h"
#include "exchange/ConsolePanel/ErrorBox.h"
#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/ServerLinkImpl.h"
#include "exchange/ConsolePanel/SettingValues.h"
#include "exchange/ConsolePanel/UiServices.h"

#include "Common/Helpers/ServiceUtils.h"

#include <QApplication>
#include <QHeaderView>
#include <QPushButton>
#include <QStyle>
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
    IDC_UP = 305,
    IDC_DOWN = 306,
    IDC_SCROLLBAR = 1100,
};

constexpr const wchar_t* kPriority = L"Priority";
// The settings FillList asks for in one read per profile. A name used there to index the result
// has to be listed here too, or it is not requested from the server.
const wchar_t* const kNames[] = {L"Priority", L"AntiDistribution\\Enabled", L"Filtering\\Enabled",
                                 L"Disclaimer\\Enabled", L"Spam\\Enabled"};
// Item data role of column 0 that holds the priority as an int; the Default row holds 0.
constexpr int kValueRole = Qt::UserRole;

// Registered during static initialization; the constructor mentions the constant so that it counts
// as used.
const bool kTemplate = RegisterDialogTemplate({
    CPP_Profiles::IDD,
    382,
    250,
    L"Profiles",
    {
        {IDC_ADD, ControlKind::PushButton, 7, 30, 60, 14},
        {IDC_REMOVE, ControlKind::PushButton, 72, 30, 60, 14},
        {IDC_RENAME, ControlKind::PushButton, 137, 30, 60, 14},
        {IDC_LIST, ControlKind::ListView, 7, 50, 320, 100},
        {IDC_UP, ControlKind::PushButton, 340, 50, 16, 16},
        {IDC_DOWN, ControlKind::PushButton, 340, 70, 16, 16},
        {IDC_SCROLLBAR, ControlKind::VScrollBar, 372, 10, 10, 230},
    },
});

// A plus sign for on, an en dash (U+2013) for off.
QString Mark(bool on) {
    return on ? QStringLiteral("+") : QString(QChar(0x2013));
}

// Folds case one character at a time for the duplicate check in OnAddNew; the result is compared,
// not shown or sent.
std::wstring Lower(std::wstring text) {
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

} // namespace

CPP_Profiles::CPP_Profiles() : CPPageMMC(IDD) {
    (void)kTemplate;
    // CIniText is one shared object with a current section, so the section is set before texts are
    // read, here and in the handlers below.
    CIniText::Instance().SetSection(L"PP_Profiles");
    // Kept for the life of the page because ChangePriority, OnRemove and OnRename recognise the
    // Default profile by this shown text, not by its server name.
    m_defaultText = CIniText::Instance().GetText(L"DefaultProfile");
    UseScrolling({IDC_SCROLLBAR, ScrollMath::Layout::B, 0, {}, IDC_ADD});
}

QTreeWidget* CPP_Profiles::List() const {
    return Item<QTreeWidget>(IDC_LIST);
}

// Runs the set-up inside Guarded: an error is shown and the method still returns true. Handlers
// are connected before the first fill, and the button states are worked out after it, when the row
// count is known.
bool CPP_Profiles::OnInitDialog() {
    Guarded(
        [this] {
            CPPageMMC::OnInitDialog();
            CIniText& ini = CIniText::Instance();
            ini.SetSection(L"PP_Profiles");
            QStringList headers{QString::fromStdWString(ini.GetText(L"ListCaptionProfile"))};
            // The three mark captions are taken from the tree's own section, so the section is
            // switched here and switched back before the button texts are read.
            ini.SetSection(L"Tree");
            for (const wchar_t* key : {L"Filtering", L"Spam", L"Disclaimers"})
                headers << QString::fromStdWString(ini.GetText(key));
            ini.SetSection(L"PP_Profiles");
            SetDlgItemText(IDC_ADD, ini.GetText(L"ButtonAdd"));
            SetDlgItemText(IDC_REMOVE, ini.GetText(L"ButtonRemove"));
            SetDlgItemText(IDC_RENAME, ini.GetText(L"ButtonRename"));
            QTreeWidget* list = List();
            list->setHeaderLabels(headers);
            list->setSelectionMode(QAbstractItemView::SingleSelection);
            list->setSelectionBehavior(QAbstractItemView::SelectRows);
            list->setAllColumnsShowFocus(true);
            list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            // The columns keep their widths; the last one does not fill the list.
            list->header()->setStretchLastSection(false);
            // One width for each of the four columns: name, filtering, spam, disclaimers. The
            // marks in columns 1 to 3 are centred, as are their captions.
            const int widths[] = {100, 100, 100, 120};
            for (int c = 0; c < 4; ++c) {
                list->header()->resizeSection(c, widths[c]);
                if (c > 0)
                    list->headerItem()->setTextAlignment(c, Qt::AlignCenter);
            }
            for (auto [id, picture] :
                 {std::pair{int(IDC_UP), QStyle::SP_ArrowUp}, {int(IDC_DOWN), QStyle::SP_ArrowDown}})
                if (auto* button = Item<QPushButton>(id)) {
                    button->setIcon(QApplication::style()->standardIcon(picture));
                    button->setFixedSize(24, 24);
                }
            OnClicked(IDC_ADD, [this] { OnAddNew(); });
            OnClicked(IDC_REMOVE, [this] { OnRemove(); });
            OnClicked(IDC_RENAME, [this] { OnRename(); });
            OnClicked(IDC_UP, [this] { OnPriorityUp(); });
            OnClicked(IDC_DOWN, [this] { OnPriorityDown(); });
            OnChanged(IDC_LIST, [this] {
                UpdateEditButtons();
                UpdatePriorityButtons();
            });
            FillList();
            UpdateEditButtons();
            UpdatePriorityButtons();
        },
        ShowErrorOnInitDialog);
    return true;
}

// Headers, captions and handlers stay as OnInitDialog made them; a new node needs just its rows
// and the button states.
void CPP_Profiles::OnNodeSwitched() {
    FillList();
    UpdateEditButtons();
    UpdatePriorityButtons();
}

// Rebuilds all rows from the server. Clearing also loses the selection, and this method does not
// restore it.
void CPP_Profiles::FillList() {
    QTreeWidget* list = List();
    list->clear();
    FitListToRows(IDC_LIST, 45);
    IKRXExchAdminLink& link = Client();
    std::vector<std::wstring> names(std::begin(kNames), std::end(kNames));
    for (const std::wstring& name : ProfileNames(link)) {
        // Fallback values for a profile whose read throws: priority 0 and three dashes. The try
        // block sits inside the loop so that one such profile does not end the whole listing.
        int priority = 0;
        bool filtering = false, spam = false, disclaimer = false;
        try {
            PropertyMap map = ReadSettings(link, CServerLinkImpl::MakeProfileKey(name), names);
            priority = AsInt(map[kPriority]);
            // One mark covers two settings: either ordinary filtering or AntiDistribution turns it
            // on.
            filtering =
                AsInt(map[L"Filtering\\Enabled"]) != 0 || AsInt(map[L"AntiDistribution\\Enabled"]) != 0;
            spam = AsInt(map[L"Spam\\Enabled"]) != 0;
            disclaimer = AsInt(map[L"Disclaimer\\Enabled"]) != 0;
        } catch (const HRXEx&) {
            // A profile whose settings cannot be read is still listed, without marks.
        }
        auto* row = new QTreeWidgetItem;
        // The server calls this profile "Default" whatever the language; the row shows the
        // translated text. Its stored priority is replaced by 0, so that profiles of priority 1 or
        // more are inserted above it.
        bool isDefault = name == L"Default";
        row->setText(0, QString::fromStdWString(isDefault ? m_defaultText : name));
        row->setData(0, kValueRole, isDefault ? 0 : priority);
        row->setText(1, Mark(filtering));
        row->setText(2, Mark(spam));
        row->setText(3, Mark(disclaimer));
        for (int c = 1; c < 4; ++c)
            row->setTextAlignment(c, Qt::AlignCenter);
        if (isDefault)
            list->addTopLevelItem(row);
        else
            list->insertTopLevelItem(InsertPosition(static_cast<unsigned>(priority)), row);
    }
    FitListToRows(IDC_LIST, 45);
}

// Finds the first row with a strictly smaller priority. With rows 5, 3 and Default (0), a new 3
// passes 5 and the equal 3 and gets index 2, so equal priorities keep the order in which the
// server named them. The comparison is unsigned: a stored -1 counts as 4294967295 and goes to the
// top.
int CPP_Profiles::InsertPosition(unsigned priority) const {
    QTreeWidget* list = List();
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        if (static_cast<unsigned>(list->topLevelItem(i)->data(0, kValueRole).toInt()) < priority)
            return i;
    return list->topLevelItemCount();
}

// Reads the priority afresh from the server instead of trusting the row, moves it one step by the
// sign of delta, writes it and returns it.
std::optional<int> CPP_Profiles::ChangePriority(const std::wstring& name, int delta) {
    // The Default profile has no priority to change; 0 matches what its row holds, and the server
    // is not called.
    if (name == m_defaultText)
        return 0;
    IKRXExchAdminLink& link = Client();
    std::wstring key = CServerLinkImpl::MakeProfileKey(name);
    PropertyMap map = ReadSettings(link, key, {kPriority});
    // Looked up with find, because indexing the map would add an empty entry and hide that the
    // setting is absent.
    if (map.find(kPriority) == map.end())
        return std::nullopt;
    // Stays between 1 and 2147483647 when stepping: 1 lowered is still 1, and the largest int does
    // not overflow. A stored 0 is not lowered either and comes back as 0, which OnPriorityDown
    // relies on.
    int p = AsInt(map[kPriority]);
    if (delta > 0 && p < 2147483647)
        ++p;
    else if (delta < 0 && p > 1)
        --p;
    PropertyMap write;
    write[kPriority] = CComVariant(static_cast<LONG>(p));
    WriteSettings(link, key, write);
    return p;
}

// Selects a row after a move. For -1 or a row past the end topLevelItem gives null and just the
// buttons are updated.
void CPP_Profiles::Select(int row) {
    QTreeWidget* list = List();
    if (QTreeWidgetItem* item = list->topLevelItem(row)) {
        list->setCurrentItem(item);
        item->setSelected(true);
    }
    UpdatePriorityButtons();
    UpdateEditButtons();
}

// Taking an item hands it to the caller without deleting it, so pointers to it stay valid. The
// target index counts after the removal: with A, B, C, moving 1 to 2 leaves A, C and then gives A,
// C, B.
void CPP_Profiles::MoveRow(int from, int to) {
    QTreeWidget* list = List();
    QTreeWidgetItem* item = list->takeTopLevelItem(from);
    list->insertTopLevelItem(to, item);
}

// The last row is taken to be Default, which cannot move, so row n - 2 is the lowest movable one.
// With priorities 5, 1 and Default: row 0 can go down only, row 1 up only because 1 is the lowest
// value, and row 2 neither way. A first row with priority 1 has both buttons off.
void CPP_Profiles::UpdatePriorityButtons() {
    QTreeWidget* list = List();
    int s = SelectedRow(IDC_LIST), n = list->topLevelItemCount();
    int value = s >= 0 ? list->topLevelItem(s)->data(0, kValueRole).toInt() : 0;
    bool up = true, down = true;
    if (s == -1 || s == n - 1)
        up = down = false;
    else if (s == 0 && value == 1)
        up = down = false;
    else if (s == 0)
        up = false;
    else if (s == n - 2 && value == 1)
        down = false;
    EnableDlgItem(IDC_UP, up);
    EnableDlgItem(IDC_DOWN, down);
}

void CPP_Profiles::UpdateEditButtons() {
    bool selected = SelectedRow(IDC_LIST) >= 0;
    EnableDlgItem(IDC_REMOVE, selected);
    EnableDlgItem(IDC_RENAME, selected);
}

// A priority the server did not take: the list shows what the server holds.
void CPP_Profiles::MoveOrReload(const std::function<void()>& move) {
    // When a swap takes two writes, the first may be stored before the second fails. The rows
    // cannot tell which, so the list is read again, under its own guard because that read may fail
    // as well.
    if (!Guarded(move, ShowErrorOnBnClicked))
        Guarded(
            [this] {
                FillList();
                UpdateEditButtons();
                UpdatePriorityButtons();
            },
            ShowErrorOnBnClicked);
}

void CPP_Profiles::OnPriorityUp() {
    MoveOrReload([this] {
        QTreeWidget* list = List();
        int s = SelectedRow(IDC_LIST);
        if (s >= 0) {
            QTreeWidgetItem* row = list->topLevelItem(s);
            // Raises the priority by one, and swaps rows when it meets that of the row above. With
            // 5 over 4, the lower row becomes 5, moves up, and the other drops to 4. With 7 over 4
            // it becomes 5 and stays where it is.
            std::optional<int> v = ChangePriority(row->text(0).toStdWString(), +1);
            if (v) {
                row->setData(0, kValueRole, *v);
                if (s > 0 && list->topLevelItem(s - 1)->data(0, kValueRole).toInt() == *v) {
                    // Fetched before MoveRow, since afterwards the index s - 1 belongs to the
                    // moved row.
                    QTreeWidgetItem* above = list->topLevelItem(s - 1);
                    MoveRow(s, s - 1);
                    --s;
                    std::optional<int> other = ChangePriority(above->text(0).toStdWString(), -1);
                    if (other)
                        above->setData(0, kValueRole, *other);
                }
            }
        }
        Select(s);
    });
}

void CPP_Profiles::OnPriorityDown() {
    MoveOrReload([this] {
        QTreeWidget* list = List();
        int s = SelectedRow(IDC_LIST);
        if (s >= 0) {
            QTreeWidgetItem* row = list->topLevelItem(s);
            std::wstring name = row->text(0).toStdWString();
            std::optional<int> v = ChangePriority(name, -1);
            // A stored 0 comes back as 0, the value of the Default row below. Raising it to 1
            // keeps the profile from matching Default in the test that follows and sliding under
            // it.
            if (v && *v == 0)
                v = ChangePriority(name, +1);
            if (v) {
                row->setData(0, kValueRole, *v);
                // The mirror of OnPriorityUp: with 5 over 4, the upper row becomes 4, moves down,
                // and the other rises to 5. The bound check keeps s + 1 inside the list.
                if (s < list->topLevelItemCount() - 1 &&
                    list->topLevelItem(s + 1)->data(0, kValueRole).toInt() == *v) {
                    QTreeWidgetItem* below = list->topLevelItem(s + 1);
                    MoveRow(s, s + 1);
                    ++s;
                    std::optional<int> other = ChangePriority(below->text(0).toStdWString(), +1);
                    if (other)
                        below->setData(0, kValueRole, *other);
                }
            }
        }
        Select(s);
    });
}

void CPP_Profiles::OnAddNew() {
    Guarded(
        [this] {
            IKRXExchAdminLink& link = Client();
            // Names are compared in lower case, so a candidate differing from an existing name by
            // case alone counts as taken.
            std::vector<std::wstring> names = ProfileNames(link);
            for (std::wstring& name : names)
                name = Lower(name);
            CIniText::Instance().SetSection(L"PP_Profiles");
            std::wstring base = CIniText::Instance().GetText(L"ProfileTemplate");
            std::wstring candidate;
            // Takes the first free number from 1 up: with 1 and 3 in use the new profile gets 2.
            // The loop ends because the list of names is finite.
            for (int k = 1;; ++k) {
                candidate = base + std::to_wstring(k);
                if (std::find(names.begin(), names.end(), Lower(candidate)) == names.end())
                    break;
            }
            HRXEx hr;
            // A refusal by the server leaves through the exception, before the tree gets a node
            // for a profile that does not exist.
            hr = link.CreateNewProfile(CComBSTR(candidate.c_str()));
            if (INodeIntf* node = ServerLink().GetNode())
                node->AddChildNode(ServerLink().GetConsole(), candidate);
            FillList();
            UpdateEditButtons();
            UpdatePriorityButtons();
        },
        ShowErrorOnBnClicked);
}

void CPP_Profiles::OnRemove() {
    Guarded(
        [this] {
            int s = SelectedRow(IDC_LIST);
            if (s < 0)
                return;
            std::wstring name = List()->topLevelItem(s)->text(0).toStdWString();
            CIniText& ini = CIniText::Instance();
            // The Default profile is refused with a message before any question is asked or call
            // made.
            if (name == m_defaultText) {
                ini.SetSection(L"PP_Profiles");
                ConsolePanel::MessageBox(this, ini.GetText(L"DelDefaultProfile"), ini.GetText(L"Kyrix"),
                                         MB_OK);
                return;
            }
            ini.SetSection(L"ContextMenu_Profile");
            if (ConsolePanel::MessageBox(this, ini.GetText(L"DelProfileText"),
                                         ini.GetText(L"DelProfileCaption") + L" " + name, MB_YESNO) != IDYES)
                return;
            HRXEx hr;
            hr = Client().DeleteProfile(CComBSTR(name.c_str()));
            // Reached after the server has deleted the profile, so the tree keeps its node when
            // the deletion fails.
            if (INodeIntf* node = ServerLink().GetNode())
                node->DeleteChildNode(ServerLink().GetConsole(), name);
            FillList();
            UpdateEditButtons();
            UpdatePriorityButtons();
        },
        ShowErrorOnBnClicked);
}

void CPP_Profiles::OnRename() {
    Guarded(
        [this] {
            int s = SelectedRow(IDC_LIST);
            if (s < 0)
                return;
            QTreeWidgetItem* row = List()->topLevelItem(s);
            std::wstring oldName = row->text(0).toStdWString();
            CIniText& ini = CIniText::Instance();
            if (oldName == m_defaultText) {
                ini.SetSection(L"PP_Profiles");
                ConsolePanel::MessageBox(this, ini.GetText(L"RenameDefaultProfile"), ini.GetText(L"Kyrix"),
                                         MB_OK);
                return;
            }
            CDlgRename dialog(*this, IDC_LIST);
            dialog.SetKind(0);
            dialog.m_strName = oldName;
            if (dialog.DoModal() != IDOK)
                return;
            std::wstring newName = TrimmedName(dialog.m_strName);
            // The server refuses these as well; asking it first would show a raw code.
            if (newName.empty() || newName.find_first_of(L"\\/:*?\"<>|$") != std::wstring::npos) {
                ini.SetSection(L"Dialog_Rename");
                ConsolePanel::MessageBox(this, ini.GetText(L"MesErrorRenamingToNull"),
                                         ini.GetText(L"MesErrorCaption"), MB_OK);
                return;
            }
            // An unchanged name, also one that differed by trimmed characters alone, ends here
            // without a server call.
            if (newName == oldName)
                return;
            INodeIntf* node = ServerLink().GetNode();
            IConsole2* console = ServerLink().GetConsole();
            // The tree node is asked first; if it returns false, the rename stops before the
            // server is touched.
            if (node && !node->RenameChildNode(console, oldName, newName))
                return;
            HRXEx hr;
            hr = Client().RenameProfile(CComBSTR(oldName.c_str()), CComBSTR(newName.c_str()));
            // Changing the text in place is enough: priority, marks and position do not depend on
            // the name. A failed server call skips this and the node's new name.
            row->setText(0, QString::fromStdWString(newName));
            if (node)
                node->SetChildNodeName(console, oldName, newName);
        },
        ShowErrorOnBnClicked);
}

void CPP_Profiles::OnSize(int cx, int cy) {
    CPPageMMC::OnSize(cx, cy);
    // Sizes can arrive before the dialog is set up.
    if (!IsInitialized())
        return;
    // Leaves 60 pixels beside the list but keeps it at least 100 wide: a page of 500 gives 440.
    // The arrows are 24 wide and start 43 from the right edge, so they sit in that strip.
    if (QTreeWidget* list = List())
        list->resize(std::max(100, cx - 60), list->height());
    if (QWidget* up = GetDlgItem(IDC_UP))
        up->move(cx - 43, 80);
    if (QWidget* down = GetDlgItem(IDC_DOWN))
        down->move(cx - 43, 111);
}
