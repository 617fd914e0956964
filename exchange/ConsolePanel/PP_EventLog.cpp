/*
 * Drives a page of six like rows from one table, which supplies the control ids, setting names,
 * captions, icons and layout. The row index ties a table entry to its elements in m_splitters,
 * m_templates and m_enabled, so the loops for binding, loading and saving walk them in step. A
 * load reads twelve settings, shows them, then registers and commits them as the saved state; a
 * save reads the controls back, writes all twelve and commits. EnableControls follows the tick
 * boxes after a load and after each click.
 */
#include "exchange/ConsolePanel/PP_EventLog.h"

#include "exchange/ConsolePanel/DlgMacro.h"
#include "exchange/ConsolePanel/ErrorBox.h"
#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/ServerLinkImpl.h"
#include "exchange/ConsolePanel/SettingValues.h"
#include "exchange/ConsolePanel/Splitters.h"
#include "exchange/ConsolePanel/SystemColors.h"

#include "Common/Helpers/ServiceUtils.h"

#include <QApplication>
#include <QLabel>
#include <QStyle>

using namespace ConsolePanel;

namespace {

enum : int {
    IDC_LINE = 219,
    IDC_SCROLLBAR = 1073,
};

// One event's row. eventName becomes part of the setting names, splitterKey finds the heading
// text, and the six ids must be unique on the page. macroMask and filterMacros are handed to the
// macro dialog when the row's add button is pressed.
struct Row {
    const wchar_t* eventName;
    const wchar_t* splitterKey;
    int splitter, icon, check, label, edit, add;
    const wchar_t* macroMask;
    bool filterMacros;
    QStyle::StandardPixmap picture;
    int y; // top of the row's separator, dialog units
};

// The order here fixes each row's index in the member arrays. More entries than kRows do not
// compile; fewer leave null names, which EnabledKey and TemplateKey must not be given.
const Row kRowTable[CPP_EventLog::kRows] = {
    {L"Cured", L"SplitterCured", 206, 208, 203, 207, 201, 202, L"111111111", false,
     QStyle::SP_DialogApplyButton, 30},
    {L"Infected", L"SplitterNotCured", 212, 211, 209, 210, 204, 205, L"111111111", false,
     QStyle::SP_MessageBoxCritical, 89},
    {L"Spam", L"SplitterSpam", 218, 217, 215, 216, 213, 214, L"101111000", true, QStyle::SP_TrashIcon, 146},
    {L"Filtered", L"SplitterFiltered", 1044, 1045, 1015, 1046, 248, 305, L"1101011111", true,
     QStyle::SP_FileDialogContentsView, 204},
    {L"SuspiciousObject", L"SplitterSuspicious", 1047, 1048, 1016, 1049, 249, 306, L"111111111", false,
     QStyle::SP_MessageBoxQuestion, 262},
    {L"BadObject", L"SplitterBadObject", 1050, 1051, 1017, 1052, 250, 307, L"101111111", false,
     QStyle::SP_MessageBoxWarning, 321},
};

// The first row gives EventLog\Cured\Enabled. Load and save both build their names here and in
// TemplateKey, so the two cannot drift apart.
std::wstring EnabledKey(const Row& row) {
    return std::wstring(L"EventLog\\") + row.eventName + L"\\Enabled";
}

std::wstring TemplateKey(const Row& row) {
    return std::wstring(L"EventLog\\") + row.eventName + L"\\EventTemplate";
}

// Lays out each row relative to its y. The edit reaches lowest, to y + 50, so rows must start at
// least 50 units apart; the closest pair, 89 and 146, leaves 7 to spare. The last row starts at
// 321 and ends at 371, above the line at 378.
std::vector<ControlTemplate> Controls() {
    std::vector<ControlTemplate> controls;
    for (const Row& r : kRowTable) {
        int y = r.y;
        controls.push_back({r.splitter, ControlKind::SplitterText, 6, y, 396, 11});
        controls.push_back({r.icon, ControlKind::Icon, 6, y + 14, 21, 20});
        controls.push_back({r.check, ControlKind::AutoCheckBox, 32, y + 13, 66, 10});
        controls.push_back({r.label, ControlKind::Label, 32, y + 26, 66, 12});
        controls.push_back({r.edit, ControlKind::MultiLineEdit, 102, y + 14, 246, 36});
        controls.push_back({r.add, ControlKind::PushButton, 354, y + 18, 50, 14});
    }
    controls.push_back({IDC_LINE, ControlKind::SplitterLine, 6, 378, 396, 2});
    controls.push_back({kSaveButtonId, ControlKind::DefPushButton, 354, 384, 50, 14});
    controls.push_back({IDC_SCROLLBAR, ControlKind::VScrollBar, 406, 30, 10, 354});
    return controls;
}

// Controls() runs during static initialisation and reads kRowTable, so the table is defined above
// it.
const bool kTemplate = RegisterDialogTemplate({CPP_EventLog::IDD, 417, 463, L"Property Page", Controls()});

} // namespace

CPP_EventLog::CPP_EventLog() : CPPageMMC(IDD) {
    (void)kTemplate;
    UseScrolling({IDC_SCROLLBAR, ScrollMath::Layout::A, 660, {kSaveButtonId}, kRowTable[0].splitter});
    for (const Row& r : kRowTable)
        AddMovingControl(r.add);
    AddMovingControl(kSaveButtonId);
    AddMovingControl(IDC_SCROLLBAR);
    for (const Row& r : kRowTable)
        AddStretchingControl(r.splitter);
    AddStretchingControl(IDC_LINE);
    for (const Row& r : kRowTable)
        AddStretchingControl(r.edit);
}

// Works in both directions for all rows at once: one UpdateData(true) refreshes every flag and
// template, not just those of the row the user touched.
void CPP_EventLog::DoDataExchange(CDataExchange& dx) {
    CPPageMMC::DoDataExchange(dx);
    for (int i = 0; i < kRows; ++i) {
        DDX_Control(dx, kRowTable[i].splitter, m_splitters[i]);
        DDX_Text(dx, kRowTable[i].edit, m_templates[i].Value());
        DDX_Check(dx, kRowTable[i].check, m_enabled[i].Value());
    }
    DDX_Control(dx, IDC_LINE, m_line);
}

bool CPP_EventLog::OnInitDialog() {
    Guarded(
        [this] {
            CPPageMMC::OnInitDialog();
            CIniText& ini = CIniText::Instance();
            ini.SetSection(L"PP_EventLog");
            // Sets the splitter and line pointers, null until an exchange has run, before the code
            // below dereferences them.
            UpdateData(false);
            // Icons are square and follow the font: a 16-pixel font gives 22 by 22.
            int iconSize = QFontMetrics(font()).height() + 6;
            for (int i = 0; i < kRows; ++i) {
                const Row& r = kRowTable[i];
                m_splitters[i]->SetText(ini.GetText(r.splitterKey));
                m_splitters[i]->SetColor(RGB(121, 188, 21));
                // A caption one line high, whatever the template's unit height gives.
                QRect heading = m_splitters[i]->geometry();
                m_splitters[i]->setGeometry(heading.left(), heading.top(), heading.width(),
                                            std::max(heading.height(), QFontMetrics(font()).height() + 2));
                SetDlgItemText(r.check, ini.GetText(L"On"));
                SetDlgItemText(r.label, ini.GetText(L"Body"));
                SetDlgItemText(r.add, ini.GetText(L"Add"));
                if (auto* icon = Item<QLabel>(r.icon))
                    icon->setPixmap(
                        QApplication::style()->standardIcon(r.picture).pixmap(iconSize, iconSize));
                for (int id : {r.check, r.label, r.edit})
                    UseWindowColors(id);
                // EnableControls has no guard of its own, so the handler wraps it; the add and
                // save handlers guard themselves.
                OnClicked(r.check, [this] { Guarded([this] { EnableControls(); }, ShowErrorOnBnClicked); });
                // The index is captured by value because the loop variable is gone by the time the
                // button is clicked.
                OnClicked(r.add, [this, i] { OnBnClickedAddMacro(i); });
                OnChanged(r.edit, [this] { OnInputChanged(); });
            }
            SetDlgItemText(kSaveButtonId, ini.GetText(L"Save"));
            m_line->SetColor(RGB(64, 133, 8));
            OnClicked(kSaveButtonId, [this] { OnBnClickedSave(); });
            Load();
            OnInputChanged();
        },
        ShowErrorOnInitDialog);
    return true;
}

void CPP_EventLog::Load() {
    LoadOrEmpty([this] { FillData(); },
                [this] {
                    for (int i = 0; i < kRows; ++i) {
                        m_enabled[i] = 0;
                        m_templates[i] = CString();
                    }
                },
                [this] { EnableControls(); },
                [](const HRXEx& error) { ShowErrorMsg(L"Fill data crush function", error); });
}

// Asks for the flags first and the templates after them, so row 2 (Spam) uses names[2] and
// names[8]. The answers are looked up by name, not by position.
void CPP_EventLog::FillData() {
    std::vector<std::wstring> names(2 * kRows);
    for (int i = 0; i < kRows; ++i) {
        names[i] = EnabledKey(kRowTable[i]);
        names[kRows + i] = TemplateKey(kRowTable[i]);
    }
    PropertyMap map = ReadSettings(Client(), ServerLink().GetProfileKey(), names);
    for (int i = 0; i < kRows; ++i) {
        // Folds any nonzero value to 1, which is what a ticked box reads back as. A stored 5 would
        // otherwise differ from its own box.
        m_enabled[i] = AsInt(map[EnabledKey(kRowTable[i])]) != 0 ? 1 : 0;
        m_templates[i] = AsText(map[TemplateKey(kRowTable[i])]);
    }
    // The controls must hold the new values before EnableControls, which reads them back into the
    // members.
    UpdateData(false);
    EnableControls();
    RegisterArgs();
    checkarg::CommitAll(m_args);
    // EnableControls already made this call, but before the new values were registered and
    // committed; it is repeated against the fresh saved state.
    OnInputChanged();
}

void CPP_EventLog::RegisterArgs() {
    // Cleared first so that a reload does not list a member twice. The flags go in before the
    // templates, twelve pointers in all.
    m_args.clear();
    for (auto& flag : m_enabled)
        m_args.push_back(&flag);
    for (auto& text : m_templates)
        m_args.push_back(&text);
}

void CPP_EventLog::EnableControls() {
    UpdateData(true);
    for (int i = 0; i < kRows; ++i) {
        EnableDlgItem(kRowTable[i].edit, m_enabled[i].Value() != 0);
        EnableDlgItem(kRowTable[i].add, m_enabled[i].Value() != 0);
    }
    OnInputChanged();
}

// The row index selects both the edit that receives the macros and the mask that configures the
// dialog. DoModal returns once the dialog is closed; focus then goes back to the edit, if it
// exists, and the inputs are checked again whatever the dialog's result.
void CPP_EventLog::OnBnClickedAddMacro(int row) {
    Guarded(
        [this, row] {
            const Row& r = kRowTable[row];
            CDlgMacro dialog(ParseMacroMask(r.macroMask), nullptr, r.filterMacros ? 1 : 0);
            QWidget* edit = GetDlgItem(r.edit);
            dialog.SetTarget(edit);
            dialog.DoModal();
            if (edit)
                edit->setFocus();
            OnInputChanged();
        },
        ShowErrorOnBnClicked);
}

void CPP_EventLog::OnBnClickedSave() {
    Guarded(
        [this] {
            UpdateData(true);
            PropertyMap map;
            for (int i = 0; i < kRows; ++i) {
                map[EnabledKey(kRowTable[i])] = CComVariant(static_cast<LONG>(m_enabled[i].Value()));
                map[TemplateKey(kRowTable[i])] = CComVariant(m_templates[i].Value().c_str());
            }
            WriteSettings(Client(), ServerLink().GetProfileKey(), map);
            // Reached only if the write did not throw, so a failed save does not mark the inputs
            // as saved.
            checkarg::CommitAll(m_args);
            OnInputChanged();
        },
        ShowErrorOnSave);
}

void CPP_EventLog::OnNodeSwitched() {
    // No extra refresh is needed after a successful load, because FillData ends with
    // OnInputChanged.
    Guarded([this] { Load(); }, ShowErrorOnNodeSwitched);
}

void CPP_EventLog::SaveFromKillFocus() {
    Guarded([this] { OnBnClickedSave(); }, std::wstring(L"Unable function SaveFromKillFocus"));
}

void CPP_EventLog::KillFocusNode() {
    Guarded([this] { CPPageMMC::KillFocusNode(); }, std::wstring(L"Error KillFocusNode"));
}
