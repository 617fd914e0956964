/*
 * Edits one notification mail, its on/off switch, subject, body and recipients, for the event and
 * recipient kind the page is set to. Load reads the settings through FillData, which shows the
 * values and commits them as the saved state. Later input is compared with that state:
 * OnBnClickedSave writes the values and commits again, while KillFocusNode offers to save and
 * otherwise puts the saved values back. UpdateData(true) copies controls to members and
 * UpdateData(false) the reverse, so their order around EnableControls matters.
 */
#include "exchange/ConsolePanel/PP_CuredMails.h"

#include "exchange/ConsolePanel/DlgMacro.h"
#include "exchange/ConsolePanel/ErrorBox.h"
#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/ServerLinkImpl.h"
#include "exchange/ConsolePanel/SettingValues.h"
#include "exchange/ConsolePanel/Splitters.h"
#include "exchange/ConsolePanel/SystemColors.h"
#include "exchange/ConsolePanel/UiServices.h"

#include "Common/Helpers/ServiceUtils.h"

using namespace ConsolePanel;

namespace {

enum : int {
    IDC_CHECK_ENABLED = 376,
    IDC_LINE_TOP = 265,
    IDC_CAPTION = 288,
    IDC_LABEL_HEADER = 268,
    IDC_LABEL_BODY = 289,
    IDC_LABEL_RECIPIENTS = 290,
    IDC_EDIT_SUBJECT = 269,
    IDC_EDIT_RECIPIENTS = 251,
    IDC_EDIT_BODY = 252,
    IDC_BODY_MACRO = 264,
    IDC_LINE_BOTTOM = 266,
    IDC_RECIPIENTS_MACRO = 267,
    IDC_SCROLLBAR = 1106,
};

const bool kTemplate = RegisterDialogTemplate({
    CPP_CuredMails::IDD,
    352,
    306,
    L"Property Page",
    {
        {IDC_CHECK_ENABLED, ControlKind::AutoCheckBox, 6, 30, 211, 10},
        {IDC_LINE_TOP, ControlKind::SplitterLine, 6, 49, 332, 1},
        {IDC_CAPTION, ControlKind::Label, 6, 60, 231, 8},
        {IDC_LABEL_HEADER, ControlKind::Label, 6, 81, 68, 8},
        {IDC_LABEL_BODY, ControlKind::Label, 6, 97, 68, 8},
        {IDC_LABEL_RECIPIENTS, ControlKind::Label, 6, 140, 68, 8},
        {IDC_EDIT_SUBJECT, ControlKind::Edit, 78, 79, 187, 14},
        {IDC_EDIT_RECIPIENTS, ControlKind::Edit, 78, 138, 187, 14},
        {IDC_EDIT_BODY, ControlKind::MultiLineEdit, 78, 97, 187, 39},
        {IDC_BODY_MACRO, ControlKind::PushButton, 268, 97, 50, 14},
        {IDC_LINE_BOTTOM, ControlKind::SplitterLine, 0, 160, 336, 2},
        {kSaveButtonId, ControlKind::DefPushButton, 288, 166, 50, 14},
        {IDC_RECIPIENTS_MACRO, ControlKind::PushButton, 268, 138, 50, 14, kHidden},
        {IDC_SCROLLBAR, ControlKind::VScrollBar, 340, 30, 10, 211},
    },
});

// One row per recipient kind. The keys are looked up in the section PP_Mails_Common, which must be
// current when they are used.
struct KindTexts {
    const wchar_t* kind;
    const wchar_t* checkKey;
    const wchar_t* captionKey;
    const wchar_t* recipientsKey; // null: the stored addresses
};

const KindTexts kKinds[] = {
    {L"Admin", L"SendTextAdm", L"SettingsCapAdm", nullptr},
    {L"Sender", L"SendTextSender", L"SettingsCapSender", L"RecipientsNameOfSender"},
    {L"Receiver", L"SendTextRecipient", L"SettingsCapRecipient", L"RecipientsNameOfReceiver"},
};

// The match is exact, including case. An unknown kind gives null: OnInitDialog then leaves the
// check box and caption texts empty, and FillData leaves the recipients as they were.
const KindTexts* TextsOf(const std::wstring& kind) {
    for (const KindTexts& k : kKinds)
        if (kind == k.kind)
            return &k;
    return nullptr;
}

} // namespace

CPP_CuredMails::CPP_CuredMails() : CPPageMMC(IDD) {
    (void)kTemplate;
    UseScrolling({IDC_SCROLLBAR, ScrollMath::Layout::A, 380, {}, IDC_CAPTION});
    // The casts give the list a single element type; a mix of enum and int values would not
    // compile in this loop.
    for (int id : {int(IDC_BODY_MACRO), int(IDC_RECIPIENTS_MACRO), kSaveButtonId})
        AddMovingControl(id);
    for (int id : {IDC_EDIT_SUBJECT, IDC_EDIT_BODY, IDC_EDIT_RECIPIENTS, IDC_LINE_TOP, IDC_LINE_BOTTOM})
        AddStretchingControl(id);
}

// For the kind Admin and the leaf Body this gives Notifications\, the event name, then
// \Admin\Body. Event and kind are read at each call, so a save goes to whatever the page is set to
// at that moment.
std::wstring CPP_CuredMails::Name(const wchar_t* leaf) const {
    return L"Notifications\\" + GetEventName() + L"\\" + GetRecipientKind() + L"\\" + leaf;
}

// The exchange works on Value(), the current half of each field, and leaves Saved() alone. That
// difference is what reveals unsaved input.
void CPP_CuredMails::DoDataExchange(CDataExchange& dx) {
    CPPageMMC::DoDataExchange(dx);
    DDX_Check(dx, IDC_CHECK_ENABLED, m_enabled.Value());
    DDX_Text(dx, IDC_EDIT_BODY, m_body.Value());
    DDX_Text(dx, IDC_EDIT_RECIPIENTS, m_recipients.Value());
    DDX_Text(dx, IDC_EDIT_SUBJECT, m_subject.Value());
    DDX_Control(dx, IDC_LINE_TOP, m_lineTop);
    DDX_Control(dx, IDC_LINE_BOTTOM, m_lineBottom);
}

bool CPP_CuredMails::OnInitDialog() {
    Guarded(
        [this] {
            CPPageMMC::OnInitDialog();
            CIniText& ini = CIniText::Instance();
            ini.SetSection(L"PP_Mails_Common");
            const KindTexts* texts = TextsOf(GetRecipientKind());
            SetDlgItemText(IDC_CHECK_ENABLED, texts ? ini.GetText(texts->checkKey) : std::wstring());
            SetDlgItemText(IDC_CAPTION, texts ? ini.GetText(texts->captionKey) : std::wstring());
            SetDlgItemText(IDC_LABEL_HEADER, ini.GetText(L"Header"));
            SetDlgItemText(IDC_LABEL_BODY, ini.GetText(L"Body"));
            SetDlgItemText(IDC_LABEL_RECIPIENTS, ini.GetText(L"Recipients"));
            SetDlgItemText(IDC_BODY_MACRO, ini.GetText(L"ButtonAdd"));
            SetDlgItemText(IDC_RECIPIENTS_MACRO, ini.GetText(L"ButtonAdd"));
            SetDlgItemText(kSaveButtonId, ini.GetText(L"ButtonSave"));
            // The two line pointers are bound by DDX_Control, so an exchange must have run before
            // SetColor is called on them.
            UpdateData(false);
            m_lineTop->SetColor(RGB(121, 188, 21));
            m_lineBottom->SetColor(RGB(64, 133, 8));
            for (int id : {IDC_EDIT_RECIPIENTS, IDC_EDIT_BODY, IDC_LABEL_HEADER, IDC_EDIT_SUBJECT,
                           IDC_CAPTION, IDC_LABEL_BODY, IDC_LABEL_RECIPIENTS, IDC_CHECK_ENABLED})
                UseWindowColors(id);
            // Switching the mail on or off changes which fields can be edited and also counts as
            // input.
            OnClicked(IDC_CHECK_ENABLED, [this] {
                Guarded(
                    [this] {
                        EnableControls();
                        OnInputChanged();
                    },
                    ShowErrorOnBnClicked);
            });
            OnClicked(IDC_BODY_MACRO, [this] { OnBnClickedBodyMacro(); });
            OnClicked(kSaveButtonId, [this] { OnBnClickedSave(); });
            for (int id : {IDC_EDIT_SUBJECT, IDC_EDIT_BODY, IDC_EDIT_RECIPIENTS})
                OnChanged(id, [this] { OnInputChanged(); });
            // The handlers are already connected, so filling the fields can report changes while
            // the load is still under way; the call after it evaluates the final state.
            Load();
            OnInputChanged();
        },
        ShowErrorOnInitDialog);
    return true;
}

// Used both when the page opens and when the node changes. The second function supplies the blank
// values: mail off and three empty texts.
void CPP_CuredMails::Load() {
    LoadOrEmpty([this] { FillData(); },
                [this] {
                    m_enabled = 0;
                    m_body = CString();
                    m_recipients = CString();
                    m_subject = CString();
                },
                [this] { EnableControls(); },
                [](const HRXEx& error) { ShowErrorMsg(L"Unable fill data function", error); });
}

void CPP_CuredMails::FillData() {
    // The order matters, as the values are fetched below by index: 0 enabled, 1 body, 2
    // recipients, 3 subject.
    const std::vector<std::wstring> names = {Name(L"Enabled"), Name(L"Body"), Name(L"Recipients"),
                                             Name(L"Subject")};
    PropertyMap map = ReadSettings(Client(), ServerLink().GetProfileKey(), names);
    m_enabled = AsInt(map[names[0]]);
    m_body = AsText(map[names[1]]);
    if (const KindTexts* texts = TextsOf(GetRecipientKind())) {
        // For Sender and Receiver the stored addresses are ignored and a descriptive text is shown
        // in their place. That text is in m_recipients, so a save writes it under Recipients.
        if (texts->recipientsKey) {
            CIniText::Instance().SetSection(L"PP_Mails_Common");
            m_recipients = CIniText::Instance().GetText(texts->recipientsKey);
        } else {
            m_recipients = AsText(map[names[2]]);
        }
    }
    m_subject = AsText(map[names[3]]);
    // Must come before EnableControls, which starts by reading the controls back into the members.
    // The other way round, the old contents of the controls would replace the values just loaded.
    UpdateData(false);
    EnableControls();
    RegisterArgs();
    // Makes the loaded values the saved state, so that the page counts as unchanged until
    // something is edited. The arguments must be registered first, since the commit works on that
    // list.
    checkarg::CommitAll(m_args);
    OnInputChanged();
}

void CPP_CuredMails::RegisterArgs() {
    // Runs after each load, so without the clear each field would be listed again every time. The
    // list holds pointers to members of this page and owns nothing.
    m_args.clear();
    m_args.push_back(&m_enabled);
    m_args.push_back(&m_body);
    m_args.push_back(&m_recipients);
    m_args.push_back(&m_subject);
}

void CPP_CuredMails::EnableControls() {
    // Fetches the check box state the user has just set, along with the text fields.
    UpdateData(true);
    bool on = m_enabled.Value() != 0;
    for (int id :
         {IDC_BODY_MACRO, IDC_RECIPIENTS_MACRO, IDC_EDIT_RECIPIENTS, IDC_EDIT_BODY, IDC_EDIT_SUBJECT})
        EnableDlgItem(id, on);
    // Comes after the loop, which has just enabled the field. Recipients can be typed for Admin
    // alone; the other kinds show a fixed text there.
    if (GetRecipientKind() != L"Admin")
        EnableDlgItem(IDC_EDIT_RECIPIENTS, false);
}

void CPP_CuredMails::OnBnClickedBodyMacro() {
    Guarded(
        [this] {
            CDlgMacro dialog(ParseMacroMask(m_macroMask), nullptr, m_filterMacros);
            QWidget* edit = GetDlgItem(IDC_EDIT_BODY);
            // The dialog works on the body field directly, so the new text is in the control and
            // reaches m_body with the next UpdateData(true).
            dialog.SetTarget(edit);
            dialog.DoModal();
            if (edit)
                edit->setFocus();
            OnInputChanged();
        },
        ShowErrorOnBnClicked);
}

void CPP_CuredMails::OnBnClickedSave() {
    Guarded(
        [this] {
            // Picks up what was typed since the last exchange; without it, older member values
            // would be written.
            UpdateData(true);
            PropertyMap map;
            map[Name(L"Enabled")] = CComVariant(static_cast<LONG>(m_enabled.Value()));
            map[Name(L"Body")] = CComVariant(m_body.Value().c_str());
            map[Name(L"Recipients")] = CComVariant(m_recipients.Value().c_str());
            map[Name(L"Subject")] = CComVariant(m_subject.Value().c_str());
            WriteSettings(Client(), ServerLink().GetProfileKey(), map);
            // Commits after the write, so an exception from WriteSettings leaves the fields marked
            // as changed and the user can still save them.
            checkarg::CommitAll(m_args);
            OnInputChanged();
        },
        ShowErrorOnSave);
}

// Returns true whatever the user answers, so the prompt can save or discard input but cannot keep
// the user on the tab.
bool CPP_CuredMails::OnKillActive() {
    if (GetTabLeavePrompt())
        Guarded([this] { KillFocusNode(); }, ShowErrorOnKillActive);
    return true;
}

void CPP_CuredMails::KillFocusNode() {
    Guarded(
        [this] {
            if (!IsInitialized())
                return;
            // The comparison below looks at the members, so text still sitting in the controls has
            // to be fetched first.
            UpdateData(true);
            if (checkarg::AllUnchanged(m_args))
                return;
            int answer = ConsolePanel::MessageBox(this, ReadIniText(L"MessageBoxReports", L"KillFocusNode"),
                                                  ReadIniText(L"MessageBoxReports", L"KillFocusNodeTitle"),
                                                  MB_YESNO | MB_ICONQUESTION);
            // Any answer other than Yes discards the input by falling through to the saved values.
            if (answer == IDYES) {
                SaveFromKillFocus();
                return;
            }
            m_enabled = m_enabled.Saved();
            m_body = m_body.Saved();
            m_recipients = m_recipients.Saved();
            m_subject = m_subject.Saved();
            // Shows the restored values before EnableControls reads the controls again; otherwise
            // the discarded input would come back.
            UpdateData(false);
            EnableControls();
            OnInputChanged();
        },
        std::wstring(L"Unable call function KillFocusNode"));
}

void CPP_CuredMails::OnNodeSwitched() {
    Guarded(
        [this] {
            // Loading replaces the contents of the fields, so unsaved input has to be settled
            // through KillFocusNode before the switch.
            Load();
            CPPageMMC::OnNodeSwitched();
        },
        ShowErrorOnNodeSwitched);
}

void CPP_CuredMails::SaveFromKillFocus() {
    // Goes through the save button's handler, so that saving on leaving writes and commits in
    // exactly the same way.
    Guarded([this] { OnBnClickedSave(); }, std::wstring(L"Unable call function SaveFromKillFocus"));
}
