/*
 * Carries three profile settings between the server and a tick box with two text edits. A load
 * fills the Argument members from one settings read, pushes them to the controls with
 * UpdateData(false) and commits them as the saved state. A save pulls the controls back with
 * UpdateData(true), writes the settings and commits again. Tracking goes through the pointers in
 * m_args, so RegisterArgs has to run before CommitAll.
 */
#include "exchange/ConsolePanel/PP_Disclaimers.h"

#include "exchange/ConsolePanel/ErrorBox.h"
#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/ServerLinkImpl.h"
#include "exchange/ConsolePanel/SettingValues.h"
#include "exchange/ConsolePanel/Splitters.h"
#include "exchange/ConsolePanel/SystemColors.h"

#include "Common/Helpers/ServiceUtils.h"

#include <QPushButton>

using namespace ConsolePanel;

namespace {

enum : int {
    IDC_CHECK_ENABLED = 1015,
    IDC_SPLITTER_TEXT = 1040,
    IDC_SPLITTER_LINE = 1041,
    IDC_LABEL_HTML = 1042,
    IDC_LABEL_PLAIN = 1043,
    IDC_EDIT_HTML = 248,
    IDC_EDIT_PLAIN = 253,
    IDC_SCROLLBAR = 1097,
};

constexpr const wchar_t* kEnabled = L"Disclaimer\\Enabled";
constexpr const wchar_t* kHtml = L"Disclaimer\\HTML";
constexpr const wchar_t* kText = L"Disclaimer\\Text";

// Registration happens during static initialisation, so the template exists by the time a page is
// opened. Each control entry gives id, kind, left, top, width and height in dialog units.
const bool kTemplate = RegisterDialogTemplate({
    CPP_Disclaimers::IDD,
    382,
    300,
    L"Disclaimers",
    {
        {IDC_CHECK_ENABLED, ControlKind::AutoCheckBox, 7, 30, 239, 11},
        {IDC_SPLITTER_TEXT, ControlKind::SplitterText, 7, 48, 359, 1},
        {IDC_LABEL_HTML, ControlKind::Label, 8, 65, 34, 10},
        {IDC_EDIT_HTML, ControlKind::MultiLineEdit, 62, 65, 285, 73},
        {IDC_LABEL_PLAIN, ControlKind::Label, 8, 144, 53, 10},
        {IDC_EDIT_PLAIN, ControlKind::MultiLineEdit, 62, 143, 285, 73},
        {IDC_SPLITTER_LINE, ControlKind::SplitterLine, 6, 234, 360, 2},
        {kSaveButtonId, ControlKind::DefPushButton, 318, 240, 50, 14},
        {IDC_SCROLLBAR, ControlKind::VScrollBar, 372, 30, 10, 246},
    },
});

// The value as text; an empty value gives an empty text.
} // namespace

CPP_Disclaimers::CPP_Disclaimers() : CPPageMMC(IDD) {
    (void)kTemplate;
    UseScrolling({IDC_SCROLLBAR, ScrollMath::Layout::A, 430, {kSaveButtonId}, IDC_LABEL_HTML});
    AddMovingControl(kSaveButtonId);
    AddStretchingControl(IDC_EDIT_HTML);
    AddStretchingControl(IDC_EDIT_PLAIN);
    AddStretchingControl(IDC_SPLITTER_TEXT);
    AddStretchingControl(IDC_SPLITTER_LINE);
}

// Runs in both directions, as dx decides. DDX_Control also fills the splitter and button pointers,
// which are null until the first exchange.
void CPP_Disclaimers::DoDataExchange(CDataExchange& dx) {
    CPPageMMC::DoDataExchange(dx);
    DDX_Control(dx, IDC_SPLITTER_TEXT, m_splitterText);
    DDX_Control(dx, IDC_SPLITTER_LINE, m_splitterLine);
    DDX_Text(dx, IDC_EDIT_HTML, m_html.Value());
    DDX_Text(dx, IDC_EDIT_PLAIN, m_text.Value());
    DDX_Check(dx, IDC_CHECK_ENABLED, m_enabled.Value());
    DDX_Control(dx, kSaveButtonId, m_save);
}

bool CPP_Disclaimers::OnInitDialog() {
    CPPageMMC::OnInitDialog();
    CIniText& ini = CIniText::Instance();
    ini.SetSection(L"PP_Disclaimers");
    // An exchange has to come before the splitter pointers are used below.
    UpdateData(false);
    m_splitterText->SetColor(RGB(121, 188, 21));
    m_splitterText->SetText(ini.GetText(L"TextParameters"));
    m_splitterLine->SetColor(RGB(64, 133, 8));
    SetDlgItemText(IDC_LABEL_HTML, ini.GetText(L"TextHTML"));
    SetDlgItemText(IDC_LABEL_PLAIN, ini.GetText(L"TextPlain"));
    SetDlgItemText(IDC_CHECK_ENABLED, ini.GetText(L"CheckEnabled"));
    SetDlgItemText(kSaveButtonId, ini.GetText(L"ButtonSave"));
    // A caption one dialog unit high would cut its own text.
    QRect heading = m_splitterText->geometry();
    // Lifts the heading by 6 pixels and makes it at least one text line plus 2 high: with a
    // 16-pixel font, a heading 2 pixels high becomes 18, while one of 30 stays 30.
    m_splitterText->setGeometry(heading.left(), heading.top() - 6, heading.width(),
                                std::max(heading.height(), QFontMetrics(font()).height() + 2));
    for (int id : {IDC_EDIT_HTML, IDC_EDIT_PLAIN, IDC_CHECK_ENABLED, IDC_LABEL_HTML, IDC_LABEL_PLAIN})
        UseWindowColors(id);
    OnClicked(IDC_CHECK_ENABLED, [this] { OnBnClickedEnabled(); });
    OnClicked(kSaveButtonId, [this] { OnBnClickedSave(); });
    OnChanged(IDC_EDIT_HTML, [this] { OnInputChanged(); });
    OnChanged(IDC_EDIT_PLAIN, [this] { OnInputChanged(); });
    Load();
    OnInputChanged();
    return true;
}

void CPP_Disclaimers::Load() {
    // EnableTextEdits starts by reading the controls back, so the emptied members have to reach
    // the controls before it runs, or the previous node's text would return to them.
    LoadOrEmpty([this] { FillData(); },
                [this] {
                    m_enabled = 0;
                    m_html = CString();
                    m_text = CString();
                },
                [this] { EnableTextEdits(); },
                [](const HRXEx& error) { ShowErrorMsg(L"Unable to load disclaimers", error); });
}

void CPP_Disclaimers::FillData() {
    PropertyMap map = ReadSettings(Client(), ServerLink().GetProfileKey(), {kEnabled, kHtml, kText});
    m_enabled = AsInt(map[kEnabled]);
    m_html = AsText(map[kHtml]);
    m_text = AsText(map[kText]);
    // Must come before EnableTextEdits, whose UpdateData(true) would otherwise replace the values
    // just read with whatever the controls still show.
    UpdateData(false);
    EnableTextEdits();
    // A failed load leaves m_args empty, so the inputs are registered again before CommitAll marks
    // them as saved.
    RegisterArgs();
    checkarg::CommitAll(m_args);
}

void CPP_Disclaimers::EnableTextEdits() {
    UpdateData(true);
    EnableDlgItem(IDC_EDIT_PLAIN, m_enabled.Value() != 0);
    EnableDlgItem(IDC_EDIT_HTML, m_enabled.Value() != 0);
}

void CPP_Disclaimers::RegisterArgs() {
    // Starting from an empty list keeps repeated loads from adding the same members twice.
    m_args.clear();
    m_args.push_back(&m_enabled);
    m_args.push_back(&m_html);
    m_args.push_back(&m_text);
}

void CPP_Disclaimers::OnNodeSwitched() {
    Guarded(
        [this] {
            // The new node's values are in place before the base class handles the switch.
            Load();
            CPPageMMC::OnNodeSwitched();
        },
        ShowErrorOnNodeSwitched);
}

void CPP_Disclaimers::SaveFromKillFocus() {
    Guarded([this] { OnBnClickedSave(); }, std::wstring(L"Unable call function SaveFromKillFocus"));
}

void CPP_Disclaimers::OnBnClickedEnabled() {
    UpdateData(true);
    EnableTextEdits();
    OnInputChanged();
}

void CPP_Disclaimers::OnBnClickedSave() {
    Guarded(
        [this] {
            UpdateData(true);
            PropertyMap map;
            map[kEnabled] = CComVariant(static_cast<LONG>(m_enabled.Value()));
            map[kHtml] = CComVariant(m_html.Value().c_str());
            map[kText] = CComVariant(m_text.Value().c_str());
            WriteSettings(Client(), ServerLink().GetProfileKey(), map);
            // Stands after the write so that an exception from WriteSettings skips it and the
            // inputs are not marked as saved.
            checkarg::CommitAll(m_args);
            OnInputChanged();
        },
        ShowErrorOnSave);
}
