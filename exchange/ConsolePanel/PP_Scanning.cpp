/*
 * Shows the scanning settings of a server profile on one dialog page and writes them back.
 * FillData reads them into tracked members and then the controls; OnBnClickedSave goes the other
 * way, and both commit the members at the end, so later edits are measured against that state.
 * Actions are numbers in the settings but texts in the combo boxes, so the lists must be filled
 * before Load selects in them. Text lookups share the current section of the CIniText singleton,
 * which is why it is set again in so many places.
 */
#include "exchange/ConsolePanel/PP_Scanning.h"

#include "exchange/ConsolePanel/DlgMacro.h"
#include "exchange/ConsolePanel/ErrorBox.h"
#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/ServerLinkImpl.h"
#include "exchange/ConsolePanel/SettingValues.h"
#include "exchange/ConsolePanel/Splitters.h"
#include "exchange/ConsolePanel/SystemColors.h"
#include "exchange/ConsolePanel/UiServices.h"

#include "Common/Helpers/ServiceUtils.h"

#include <QGroupBox>
#include <QPushButton>

#include <cerrno>
#include <climits>
#include <cwchar>

using namespace ConsolePanel;

namespace {

enum : int {
    IDC_HEURISTICS = 377,
    IDC_TIMEOUT_LABEL = 1047,
    IDC_TIMEOUT = 248,
    IDC_MSEC = 1048,
    IDC_ARCHIVES = 236,
    IDC_PSWRD_ARCHIVES = 1015,
    IDC_GROUP_TYPES = 242,
    IDC_RISKWARE = 378,
    IDC_DIALER = 237,
    IDC_HACKTOOL = 238,
    IDC_ADWARE = 239,
    IDC_JOKE = 240,
    IDC_GROUP_ACTIONS = 243,
    IDC_CAPTION_ACTIONS = 303,
    IDC_UNCURABLE = 382,
    IDC_CAPTION_SUSPECT = 1010,
    IDC_SUSPICIOUS = 379,
    IDC_GROUP_PARAMETERS = 247,
    IDC_SUFFIX_LABEL = 301,
    IDC_SUFFIX = 244,
    IDC_SUFFIX_MACRO = 249,
    IDC_TEXT_LABEL = 302,
    IDC_TEXT = 245,
    IDC_TEXT_MACRO = 246,
    IDC_LINE = 219,
    IDC_SCROLLBAR = 1095,
};

constexpr const wchar_t* kAdware = L"Scanner\\Actions\\Adware";
constexpr const wchar_t* kDialer = L"Scanner\\Actions\\Dialer";
constexpr const wchar_t* kHacktool = L"Scanner\\Actions\\Hacktool";
constexpr const wchar_t* kJoke = L"Scanner\\Actions\\Joke";
constexpr const wchar_t* kRiskware = L"Scanner\\Actions\\Riskware";
// An on/off value like the four above, but with no check box: it is loaded into m_suspicious and
// written back from there. The action chosen in the combo box is kSuspiciousAction, a separate
// setting.
constexpr const wchar_t* kSuspicious = L"Scanner\\Actions\\Suspicious";
constexpr const wchar_t* kFlags = L"Scanner\\Flags";
constexpr const wchar_t* kAttachText = L"InfectedFile\\AttachText";
constexpr const wchar_t* kSuffix = L"InfectedFile\\RemovedFileSuffix";
constexpr const wchar_t* kUncurable = L"Registrator\\UncurableAction";
constexpr const wchar_t* kSuspiciousAction = L"Registrator\\SuspiciousAction";
constexpr const wchar_t* kMaxTime = L"Scanner\\MaxTimeMills";
constexpr const wchar_t* kPswrd = L"Scanner\\TreatPswrdArchivesAsBad";

// The position in this array is the number stored in the settings, so Block is 3 and None is 4.
// Reordering or inserting entries would change the meaning of values already saved; a new action
// belongs at the end.
const wchar_t* const kActionKeys[] = {L"ReplaceAndQuarantine", L"ReplaceAndDelete", L"Delete", L"Block",
                                      L"None"};

// The layout is registered as a side effect of initializing this constant, before a page can look
// it up by IDD. The constructor mentions the constant just to mark it as used.
const bool kTemplate = RegisterDialogTemplate({
    CPP_Scanning::IDD,
    460,
    369,
    L"Scanning",
    {
        {IDC_HEURISTICS, ControlKind::AutoCheckBox, 14, 30, 152, 10},
        {IDC_TIMEOUT_LABEL, ControlKind::Label, 227, 30, 65, 10},
        {IDC_TIMEOUT, ControlKind::Edit, 293, 29, 49, 13, kNumber},
        {IDC_MSEC, ControlKind::Label, 348, 30, 20, 11},
        {IDC_ARCHIVES, ControlKind::AutoCheckBox, 14, 46, 194, 10},
        {IDC_PSWRD_ARCHIVES, ControlKind::AutoCheckBox, 227, 46, 200, 10},
        {IDC_GROUP_TYPES, ControlKind::GroupBox, 6, 66, 438, 54},
        {IDC_RISKWARE, ControlKind::AutoCheckBox, 13, 78, 197, 10},
        {IDC_DIALER, ControlKind::AutoCheckBox, 13, 90, 193, 10},
        {IDC_HACKTOOL, ControlKind::AutoCheckBox, 13, 102, 190, 10},
        {IDC_ADWARE, ControlKind::AutoCheckBox, 226, 78, 194, 10},
        {IDC_JOKE, ControlKind::AutoCheckBox, 226, 90, 196, 10},
        {IDC_GROUP_ACTIONS, ControlKind::GroupBox, 6, 126, 438, 44},
        {IDC_CAPTION_ACTIONS, ControlKind::Label, 13, 139, 160, 8},
        {IDC_UNCURABLE, ControlKind::DropDownList, 13, 151, 105, 12, kSorted},
        {IDC_CAPTION_SUSPECT, ControlKind::Label, 225, 139, 110, 8},
        {IDC_SUSPICIOUS, ControlKind::DropDownList, 225, 151, 107, 12, kSorted},
        {IDC_GROUP_PARAMETERS, ControlKind::GroupBox, 6, 176, 438, 120},
        {IDC_SUFFIX_LABEL, ControlKind::Label, 14, 192, 66, 8},
        {IDC_SUFFIX, ControlKind::Edit, 102, 192, 282, 14},
        {IDC_SUFFIX_MACRO, ControlKind::PushButton, 390, 192, 50, 14, kHidden},
        {IDC_TEXT_LABEL, ControlKind::Label, 14, 210, 23, 8},
        {IDC_TEXT, ControlKind::MultiLineEdit, 102, 210, 282, 79},
        {IDC_TEXT_MACRO, ControlKind::PushButton, 390, 210, 50, 14},
        {IDC_LINE, ControlKind::SplitterLine, 5, 303, 438, 2},
        {kSaveButtonId, ControlKind::PushButton, 396, 312, 50, 14},
        {IDC_SCROLLBAR, ControlKind::VScrollBar, 450, 6, 10, 355},
    },
});

struct Caption {
    int id;
    const wchar_t* key;
};

// Keys are looked up in the PP_Scanning section and must match it as spelled here, CheckDealer
// included. The combo boxes get their texts in OnInitDialog, and both macro buttons share one key.
const Caption kCaptions[] = {
    {IDC_HEURISTICS, L"CheckHeuristics"},
    {IDC_TIMEOUT_LABEL, L"TextTimeOut"},
    {IDC_MSEC, L"TextMsec"},
    {IDC_ARCHIVES, L"CheckArchives"},
    {IDC_PSWRD_ARCHIVES, L"CheckTreatPswrdArchivesAsBad"},
    {IDC_GROUP_TYPES, L"GroupTypes"},
    {IDC_RISKWARE, L"CheckRiskware"},
    {IDC_DIALER, L"CheckDealer"},
    {IDC_HACKTOOL, L"CheckHacktool"},
    {IDC_ADWARE, L"CheckAdware"},
    {IDC_JOKE, L"CheckJoke"},
    {IDC_GROUP_ACTIONS, L"GroupActions"},
    {IDC_CAPTION_ACTIONS, L"CaptionActions"},
    {IDC_CAPTION_SUSPECT, L"CaptionSuspect"},
    {IDC_GROUP_PARAMETERS, L"GroupParameters"},
    {IDC_SUFFIX_LABEL, L"Suffix"},
    {IDC_SUFFIX_MACRO, L"ButtonMacro"},
    {IDC_TEXT_LABEL, L"Text"},
    {IDC_TEXT_MACRO, L"ButtonMacro"},
    {kSaveButtonId, L"ButtonSave"},
};

// A decimal text as a signed 32-bit number; false when it is not one.
bool ParseInt32(const std::wstring& text, int& value) {
    // Without this check an empty text would pass as 0, because wcstoll would convert nothing and
    // leave end at the terminator.
    if (text.empty())
        return false;
    // wcstoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would reject a good number.
    errno = 0;
    wchar_t* end = nullptr;
    long long number = std::wcstoll(text.c_str(), &end, 10);
    // A leftover character fails the parse, so "12a" is refused. 2147483648 fits a long long
    // without an error, and it is the INT_MAX comparison that stops it. On failure value keeps
    // what it had; negative numbers are accepted.
    if (errno || *end || number < INT_MIN || number > INT_MAX)
        return false;
    value = static_cast<int>(number);
    return true;
}

} // namespace

// Gives the combo box text for a stored action number, or an empty text outside 0 to 4. As a side
// effect it leaves the shared CIniText on the PP_Scanning section.
std::wstring ActionValueToText(int value) {
    if (value < 0 || value >= static_cast<int>(std::size(kActionKeys)))
        return std::wstring();
    CIniText& ini = CIniText::Instance();
    ini.SetSection(L"PP_Scanning");
    return ini.GetText(kActionKeys[value]);
}

// Finds the number by comparing texts, so two actions with the same text would both give the lower
// number. An unknown text gives 0, the same as ReplaceAndQuarantine; a caller that must tell
// "nothing selected" apart has to check that first, as OnBnClickedSave does.
int ActionTextToValue(const std::wstring& text) {
    CIniText& ini = CIniText::Instance();
    ini.SetSection(L"PP_Scanning");
    for (size_t i = 0; i < std::size(kActionKeys); ++i)
        if (ini.GetText(kActionKeys[i]) == text)
            return static_cast<int>(i);
    return 0;
}

CPP_Scanning::CPP_Scanning() : CPPageMMC(IDD) {
    (void)kTemplate;
    UseScrolling({IDC_SCROLLBAR,
                  ScrollMath::Layout::A,
                  545,
                  {kSaveButtonId, IDC_UNCURABLE, IDC_SUSPICIOUS},
                  IDC_HEURISTICS});
    // The list type is spelled out because kSaveButtonId is not of this file's enum type, and a
    // plain braced list of mixed types could not be deduced.
    for (int id : std::initializer_list<int>{IDC_SUFFIX_MACRO, IDC_TEXT_MACRO, kSaveButtonId})
        AddMovingControl(id);
    for (int id : {IDC_GROUP_TYPES, IDC_GROUP_ACTIONS, IDC_GROUP_PARAMETERS, IDC_SUFFIX, IDC_TEXT, IDC_LINE})
        AddStretchingControl(id);
}

// Moves values between controls and members in the direction UpdateData asks for. The combo boxes
// are only bound here, not copied: their selection is read and set directly on the control.
void CPP_Scanning::DoDataExchange(CDataExchange& dx) {
    DDX_Control(dx, IDC_LINE, m_line);
    DDX_Control(dx, IDC_UNCURABLE, m_uncurable.Combo());
    DDX_Control(dx, IDC_SUSPICIOUS, m_suspiciousAction.Combo());
    DDX_Control(dx, kSaveButtonId, m_save);
    DDX_Check(dx, IDC_RISKWARE, m_riskware.Value());
    DDX_Check(dx, IDC_DIALER, m_dialer.Value());
    DDX_Check(dx, IDC_HACKTOOL, m_hacktool.Value());
    DDX_Check(dx, IDC_ADWARE, m_adware.Value());
    DDX_Check(dx, IDC_JOKE, m_joke.Value());
    DDX_Check(dx, IDC_HEURISTICS, m_heuristics.Value());
    DDX_Check(dx, IDC_ARCHIVES, m_archives.Value());
    DDX_Check(dx, IDC_PSWRD_ARCHIVES, m_pswrdArchives.Value());
    DDX_Text(dx, IDC_SUFFIX, m_suffix.Value());
    DDX_Text(dx, IDC_TEXT, m_attachText.Value());
    DDX_Text(dx, IDC_TIMEOUT, m_timeout.Value());
}

bool CPP_Scanning::OnInitDialog() {
    CPPageMMC::OnInitDialog();
    Guarded(
        [this] {
            CIniText& ini = CIniText::Instance();
            ini.SetSection(L"PP_Scanning");
            // This exchange comes before m_line and the combo boxes are used below, since
            // DoDataExchange is what ties them to their controls.
            UpdateData(false);
            for (const Caption& caption : kCaptions)
                SetDlgItemText(caption.id, ini.GetText(caption.key));
            m_line->SetColor(RGB(64, 133, 8));
            // The lists are created with kSorted, so neither this order nor an item's position
            // says anything about the stored number. None is offered for suspicious objects but
            // not for uncurable ones.
            for (const wchar_t* key :
                 {L"Block", L"Delete", L"ReplaceAndDelete", L"ReplaceAndQuarantine", L"None"})
                m_suspiciousAction.Combo().AddString(ini.GetText(key));
            for (const wchar_t* key : {L"Block", L"Delete", L"ReplaceAndDelete", L"ReplaceAndQuarantine"})
                m_uncurable.Combo().AddString(ini.GetText(key));
            for (int id : {IDC_HEURISTICS,    IDC_TIMEOUT_LABEL,   IDC_TIMEOUT,         IDC_MSEC,
                           IDC_ARCHIVES,      IDC_PSWRD_ARCHIVES,  IDC_GROUP_TYPES,     IDC_RISKWARE,
                           IDC_DIALER,        IDC_HACKTOOL,        IDC_ADWARE,          IDC_JOKE,
                           IDC_GROUP_ACTIONS, IDC_CAPTION_ACTIONS, IDC_CAPTION_SUSPECT, IDC_GROUP_PARAMETERS,
                           IDC_SUFFIX_LABEL,  IDC_SUFFIX,          IDC_TEXT_LABEL,      IDC_TEXT})
                UseWindowColors(id);
            for (int id : {IDC_HEURISTICS, IDC_ARCHIVES, IDC_PSWRD_ARCHIVES, IDC_RISKWARE, IDC_DIALER,
                           IDC_HACKTOOL, IDC_ADWARE, IDC_JOKE})
                OnClicked(id, [this] { OnInputChanged(); });
            OnChanged(IDC_SUFFIX, [this] { OnInputChanged(); });
            OnChanged(IDC_TEXT, [this] { OnInputChanged(); });
            OnChanged(IDC_TIMEOUT, [this] { OnEnChangeTimeout(); });
            OnChanged(IDC_UNCURABLE, [this] { OnCbnSelchangeAction(); });
            OnChanged(IDC_SUSPICIOUS, [this] { OnCbnSelchangeAction(); });
            OnClicked(IDC_SUFFIX_MACRO, [this] { OnBnClickedMacro(IDC_SUFFIX); });
            OnClicked(IDC_TEXT_MACRO, [this] { OnBnClickedMacro(IDC_TEXT); });
            OnClicked(kSaveButtonId, [this] { OnBnClickedSave(); });
            // The action check asks the server for its version, so it is skipped when loading has
            // already failed. After a good load it replaces a stored action that this Exchange
            // version does not support.
            if (Load())
                OnCbnSelchangeAction();
            for (int id : {IDC_GROUP_PARAMETERS, IDC_GROUP_ACTIONS, IDC_GROUP_TYPES}) {
                QFont bold = GetDlgItem(id)->font();
                bold.setWeight(QFont::Bold);
                GetDlgItem(id)->setFont(bold);
            }
            OnInputChanged();
        },
        ShowErrorOnSave);
    return true;
}

// Returns false after a failed read, having shown the error itself. The page is loaded again on
// each node switch, so the fields are blanked first; otherwise values from an earlier load could
// pass for those of the new node.
bool CPP_Scanning::Load() {
    try {
        FillData();
        return true;
    } catch (const HRXEx& error) {
        for (auto* value : {&m_adware, &m_dialer, &m_hacktool, &m_joke, &m_riskware, &m_suspicious,
                            &m_heuristics, &m_archives, &m_pswrdArchives})
            *value = 0;
        m_timeout = CString();
        m_suffix = CString();
        m_attachText = CString();
        UpdateData(false);
        m_uncurable.Combo().SetCurSel(CB_ERR);
        m_suspiciousAction.Combo().SetCurSel(CB_ERR);
        DropTrackedInputs();
        ShowErrorMsg(L"Crash FillData", error);
        return false;
    }
}

void CPP_Scanning::FillData() {
    PropertyMap map = ReadSettings(Client(), ServerLink().GetProfileKey(),
                                   {kAdware, kDialer, kHacktool, kJoke, kRiskware, kSuspicious, kFlags,
                                    kAttachText, kSuffix, kUncurable, kSuspiciousAction, kMaxTime, kPswrd});
    // Just the value 1 counts as on. The 8 that saving writes for "off" therefore loads as 0, as
    // does any other number.
    auto isOne = [&map](const wchar_t* name) { return AsInt(map[name]) == 1 ? 1 : 0; };
    m_adware = isOne(kAdware);
    m_dialer = isOne(kDialer);
    m_hacktool = isOne(kHacktool);
    m_joke = isOne(kJoke);
    m_riskware = isOne(kRiskware);
    m_suspicious = isOne(kSuspicious);
    m_pswrdArchives = isOne(kPswrd);
    m_suffix = AsText(map[kSuffix]);
    m_attachText = AsText(map[kAttachText]);
    m_timeout = std::to_wstring(AsInt(map[kMaxTime]));
    // The raw numbers are kept beside the selection, so that saving can write back an action the
    // list cannot show. A stored 7, for example, has no text in kActionKeys.
    m_storedUncurable = AsInt(map[kUncurable]);
    m_storedSuspicious = AsInt(map[kSuspiciousAction]);
    m_uncurable.Combo().SelectExact(ActionValueToText(m_storedUncurable));
    m_suspiciousAction.Combo().SelectExact(ActionValueToText(m_storedSuspicious));
    int flags = AsInt(map[kFlags]);
    m_heuristics = (flags & 0x1) ? 1 : 0;
    m_archives = (flags & 0x2) ? 1 : 0;
    UpdateData(false);
    // Registration and commit come last, when members and combo boxes hold the loaded values.
    // Committing earlier would make the freshly loaded page look edited.
    RegisterArgs();
    checkarg::CommitAll(m_args);
}

void CPP_Scanning::RegisterArgs() {
    // Loading repeats on node switches, so the list is emptied first to keep each input in it
    // once. The entries point to members of this page, so a new setting must be added here for its
    // edits to be tracked.
    m_args.clear();
    for (checkarg::CheckArg* arg : std::initializer_list<checkarg::CheckArg*>{
             &m_adware, &m_dialer, &m_hacktool, &m_joke, &m_riskware, &m_suspicious, &m_heuristics,
             &m_archives, &m_pswrdArchives, &m_suffix, &m_attachText, &m_uncurable, &m_suspiciousAction,
             &m_timeout})
        m_args.push_back(arg);
}

void CPP_Scanning::OnNodeSwitched() {
    Guarded(
        [this] {
            // Load deals with an HRXEx itself, so the base class step still runs after a failed
            // read.
            Load();
            CPPageMMC::OnNodeSwitched();
        },
        ShowErrorOnNodeSwitched);
}

// Takes the same path as the Save button, so an invalid time-out shows the message here too and
// nothing is written.
void CPP_Scanning::SaveFromKillFocus() {
    OnBnClickedSave();
}

// Sets or clears the given bits and leaves the others alone. With value 5, setting 0x2 gives 7,
// and then clearing 0x1 gives 6; bit 0x4 survives both.
void CPP_Scanning::SetFlagBit(int flag, int bits, int& value) {
    if (flag)
        value |= bits;
    else
        value &= ~bits;
}

void CPP_Scanning::OnBnClickedSave() {
    Guarded(
        [this] {
            UpdateData(true);
            int timeout = 0;
            // Checked before anything is sent, so a refused time-out leaves the server untouched
            // and the inputs still marked as changed.
            if (!ParseInt32(m_timeout.Value(), timeout)) {
                CIniText::Instance().SetSection(L"PP_Scanning");
                MessageBox(this, CIniText::Instance().GetText(L"IncorrectTimeOut"),
                           CIniText::Instance().GetText(L"Kyrix"), MB_OK | MB_ICONERROR);
                return;
            }
            PropertyMap map;
            // These settings store 1 for on and 8 for off, unlike kPswrd below, which uses 1 and
            // 0.
            auto onOff = [](int value) { return CComVariant(static_cast<LONG>(value ? 1 : 8)); };
            map[kAdware] = onOff(m_adware);
            map[kDialer] = onOff(m_dialer);
            map[kHacktool] = onOff(m_hacktool);
            map[kJoke] = onOff(m_joke);
            map[kRiskware] = onOff(m_riskware);
            map[kSuspicious] = onOff(m_suspicious);
            map[kPswrd] = CComVariant(static_cast<LONG>(m_pswrdArchives.Value() ? 1 : 0));
            auto action = [](checkarg::Argument<ExchComboBoxT<CComboBox>>& combo, int stored) {
                // With nothing selected the number from the last load or save is written back.
                // Converting the missing text instead would give 0 and silently turn the action
                // into ReplaceAndQuarantine.
                if (combo.Combo().GetCurSel() == CB_ERR)
                    return CComVariant(static_cast<LONG>(stored));
                return CComVariant(static_cast<LONG>(ActionTextToValue(combo.GetValue())));
            };
            map[kSuspiciousAction] = action(m_suspiciousAction, m_storedSuspicious);
            map[kUncurable] = action(m_uncurable, m_storedUncurable);
            map[kMaxTime] = CComVariant(static_cast<LONG>(timeout));
            IKRXExchAdminLink& link = Client();
            const std::wstring key = ServerLink().GetProfileKey();
            // The flags are read afresh because the page owns just bits 0x1 and 0x2 of them;
            // writing a value built from the two check boxes alone would wipe the rest.
            int flags = AsInt(ReadSettings(link, key, {kFlags})[kFlags]);
            SetFlagBit(m_archives, 0x2, flags);
            SetFlagBit(m_heuristics, 0x1, flags);
            map[kFlags] = CComVariant(static_cast<LONG>(flags));
            map[kAttachText] = CComVariant(m_attachText.Value().c_str());
            map[kSuffix] = CComVariant(m_suffix.Value().c_str());
            WriteSettings(link, key, map);
            // Reached when the write has not thrown. The fallback numbers and the committed state
            // now match what was sent, and OnInputChanged then re-evaluates the page against them.
            m_storedSuspicious = AsInt(map[kSuspiciousAction]);
            m_storedUncurable = AsInt(map[kUncurable]);
            checkarg::CommitAll(m_args);
            OnInputChanged();
        },
        ShowErrorOnSave);
}

// Replaces an action that the server's Exchange version does not support, after telling the user,
// and returns true if it did. The new choice needs no second check, because no version in the
// table refuses both Delete and Block.
bool CPP_Scanning::CheckAction(checkarg::Argument<ExchComboBoxT<CComboBox>>& combo,
                               const std::wstring& selected) {
    struct Refusal {
        const wchar_t* action;
        const wchar_t* version;
        const wchar_t* messageKey;
        const wchar_t* instead;
    };
    static const Refusal kRefusals[] = {
        {L"Delete", L"E2000", L"NotSupportE2000", L"Block"},
        {L"Block", L"E2007", L"NotSupportE2007", L"Delete"},
        {L"Block", L"E2010", L"NotSupportE2010", L"Delete"},
    };
    CIniText& ini = CIniText::Instance();
    ini.SetSection(L"PP_Scanning");
    bool asked = false;
    std::wstring version;
    for (const Refusal& refusal : kRefusals) {
        if (selected != ini.GetText(refusal.action))
            continue;
        // The version is requested only once a refusable action is selected, and at most once per
        // call: Block matches two rows but causes one request. A null answer becomes an empty
        // version, which matches no row.
        if (!asked) {
            CComBSTR answer;
            HRXEx hr;
            hr = Client().GetExchangeVersion(&answer);
            version = answer ? std::wstring(answer, answer.Length()) : std::wstring();
            asked = true;
        }
        if (version == refusal.version) {
            MessageBox(this, ini.GetText(refusal.messageKey), ini.GetText(L"Kyrix"), MB_OK);
            // The section is shared state and other code may run while the message box is open, so
            // it is selected again before the next lookup.
            ini.SetSection(L"PP_Scanning");
            combo.Combo().SelectExact(ini.GetText(refusal.instead));
            return true;
        }
    }
    return false;
}

// Handles both combo boxes, whichever one changed, and also runs after the first load. The inputs
// are re-evaluated last, so a replaced selection is taken into account.
void CPP_Scanning::OnCbnSelchangeAction() {
    Guarded(
        [this] {
            UpdateData(true);
            const std::wstring suspicious = m_suspiciousAction.GetValue();
            const std::wstring uncurable = m_uncurable.GetValue();
            CheckAction(m_suspiciousAction, suspicious);
            CheckAction(m_uncurable, uncurable);
            OnInputChanged();
        },
        std::wstring(L"Crash Server Link"));
}

void CPP_Scanning::OnEnChangeTimeout() {
    UpdateData(true);
    // An emptied field becomes 0, which saving can parse. The text is written back in this case
    // alone, so normal typing is not overwritten at every keystroke.
    if (m_timeout.Value().empty()) {
        m_timeout = std::wstring(L"0");
        UpdateData(false);
    }
    OnInputChanged();
}

// Serves both macro buttons; editId names the field the dialog works on. The result of DoModal is
// not examined, so focus returns to that field and the inputs are re-evaluated however the dialog
// was closed.
void CPP_Scanning::OnBnClickedMacro(int editId) {
    Guarded(
        [this, editId] {
            CDlgMacro dialog(ParseMacroMask(L"111111111"), nullptr, 0);
            dialog.SetTarget(GetDlgItem(editId));
            dialog.DoModal();
            GetDlgItem(editId)->setFocus();
            OnInputChanged();
        },
        ShowErrorOnBnClicked);
}
