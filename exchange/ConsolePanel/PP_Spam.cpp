/*
 * Edits the spam settings of one profile: a main switch, a subject suffix, a redirection address
 * and an action for each of three categories. An action is stored as one number, which the page
 * splits into a combo text and a subject box on load and joins again on save. Rows ties each
 * category to its two controls, so load, save and the version check can loop over the same three
 * rows. m_loaded becomes true only once the settings have been read; until then the inputs stay
 * disabled and Save does nothing.
 */
#include "exchange/ConsolePanel/PP_Spam.h"

#include "exchange/ConsolePanel/ErrorBox.h"
#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/ServerLinkImpl.h"
#include "exchange/ConsolePanel/SettingValues.h"
#include "exchange/ConsolePanel/Splitters.h"
#include "exchange/ConsolePanel/SystemColors.h"
#include "exchange/ConsolePanel/UiServices.h"

#include <QFontMetrics>

using namespace ConsolePanel;

namespace {

enum : int {
    IDC_ENABLE = 236,
    IDC_HEADER = 235,
    IDC_CAPTION_SUBJECT = 1011,
    IDC_SUFFIX = 270,
    IDC_CAPTION_RECIPIENT = 1018,
    IDC_ADDRESS = 271,
    IDC_SPLITTER1 = 273,
    IDC_ICON_FULL = 1216,
    IDC_CAPTION_FULL_ACTION = 281,
    IDC_FULL = 241,
    IDC_SUBJECT_FULL = 1015,
    IDC_CAPTION_FULL = 1012,
    IDC_SPLITTER2 = 274,
    IDC_ICON_PROBABLY = 1218,
    IDC_CAPTION_PROBABLY_ACTION = 283,
    IDC_PROBABLY = 243,
    IDC_SUBJECT_PROBABLY = 1016,
    IDC_CAPTION_PROBABLY = 1014,
    IDC_SPLITTER3 = 275,
    IDC_ICON_DEFAULT = 1219,
    IDC_CAPTION_DEFAULT_ACTION = 282,
    IDC_DEFAULT = 242,
    IDC_SUBJECT_DEFAULT = 1017,
    IDC_CAPTION_DEFAULT = 1013,
    IDC_LINE = 219,
    IDC_SCROLLBAR = 1099,
};

constexpr const wchar_t* kEnabled = L"Spam\\Enabled";
constexpr const wchar_t* kWriteHeader = L"Spam\\WriteHeader";
constexpr const wchar_t* kSuffix = L"Spam\\SubjectSuffix";
constexpr const wchar_t* kAddress = L"Spam\\RedirectionAddress";

// Bits of one stored action. kActionSubject is an addition that has its own box; the others are
// the choices of the combo, of which the page writes at most one. For example, 33 is 32 + 1:
// redirect, with the subject box ticked.
enum : unsigned {
    kActionSubject = 1,
    kActionJunk = 2,
    kActionNone = 4,
    kActionReject = 8,
    kActionDelete = 16,
    kActionRedirect = 32,
};

// Registered during static initialization, before a page is constructed. The three combos carry
// kSorted, so the position of an entry need not follow the order in which it was added; the code
// below therefore picks entries by text and not by index.
const bool kTemplate = RegisterDialogTemplate({
    CPP_Spam::IDD,
    430,
    310,
    L"Spam",
    {
        {IDC_ENABLE, ControlKind::AutoCheckBox, 6, 30, 141, 10},
        {IDC_HEADER, ControlKind::AutoCheckBox, 6, 50, 200, 10},
        {IDC_CAPTION_SUBJECT, ControlKind::Label, 6, 74, 65, 8},
        {IDC_SUFFIX, ControlKind::Edit, 102, 72, 167, 14},
        {IDC_CAPTION_RECIPIENT, ControlKind::Label, 6, 93, 93, 8},
        {IDC_ADDRESS, ControlKind::Edit, 102, 92, 167, 14},
        {IDC_SPLITTER1, ControlKind::SplitterText, 7, 112, 404, 13},
        {IDC_ICON_FULL, ControlKind::Icon, 6, 131, 21, 20},
        {IDC_CAPTION_FULL_ACTION, ControlKind::Label, 36, 132, 62, 8},
        {IDC_FULL, ControlKind::DropDownList, 101, 129, 127, 12, kSorted},
        {IDC_SUBJECT_FULL, ControlKind::AutoCheckBox, 242, 129, 112, 11},
        {IDC_CAPTION_FULL, ControlKind::Label, 6, 146, 20, 8, kHidden},
        {IDC_SPLITTER2, ControlKind::SplitterText, 6, 154, 405, 13},
        {IDC_ICON_PROBABLY, ControlKind::Icon, 6, 172, 21, 20},
        {IDC_CAPTION_PROBABLY_ACTION, ControlKind::Label, 36, 175, 60, 8},
        {IDC_PROBABLY, ControlKind::DropDownList, 101, 171, 127, 12, kSorted},
        {IDC_SUBJECT_PROBABLY, ControlKind::AutoCheckBox, 241, 171, 118, 11},
        {IDC_CAPTION_PROBABLY, ControlKind::Label, 6, 187, 29, 8, kHidden},
        {IDC_SPLITTER3, ControlKind::SplitterText, 6, 195, 405, 13},
        {IDC_ICON_DEFAULT, ControlKind::Icon, 6, 214, 21, 20},
        {IDC_CAPTION_DEFAULT_ACTION, ControlKind::Label, 36, 214, 60, 8},
        {IDC_DEFAULT, ControlKind::DropDownList, 101, 212, 126, 12, kSorted},
        {IDC_SUBJECT_DEFAULT, ControlKind::AutoCheckBox, 241, 213, 118, 11},
        {IDC_CAPTION_DEFAULT, ControlKind::Label, 6, 230, 24, 8, kHidden},
        {IDC_LINE, ControlKind::SplitterLine, 6, 238, 405, 2},
        {kSaveButtonId, ControlKind::PushButton, 361, 244, 50, 14},
        {IDC_SCROLLBAR, ControlKind::VScrollBar, 312, 68, 10, 208},
    },
});

// CIniText is one shared instance with a current section, which other pages change too, so the
// section is set again on each call.
std::wstring SpamText(const wchar_t* key) {
    CIniText& ini = CIniText::Instance();
    ini.SetSection(L"PP_Spam");
    return ini.GetText(key);
}

} // namespace

// Tests single bits in a fixed order, so the subject bit is ignored and the first match wins if
// several actions are set: 17 (16 + 1) gives the delete text, and 34 (32 + 2) gives junk and not
// redirect. A value without an action bit, such as 0 or 1, is shown as none.
std::wstring CategoryActionToText(unsigned value) {
    if (value & kActionDelete)
        return SpamText(L"ActionDelete");
    if (value & kActionReject)
        return SpamText(L"ActionReject");
    if (value & kActionJunk)
        return SpamText(L"ActionJunk");
    if (value & kActionNone)
        return SpamText(L"ActionNone");
    if (value & kActionRedirect)
        return SpamText(L"ActionSend");
    return SpamText(L"ActionNone");
}

// The reverse of CategoryActionToText without the subject bit, which the caller adds from its box.
// It compares the displayed texts, so these have to differ from each other in the text file: with
// two equal ones the first entry of the table would win.
unsigned TextToCategoryAction(const std::wstring& text) {
    struct Action {
        const wchar_t* key;
        unsigned value;
    };
    static const Action kActions[] = {{L"ActionNone", kActionNone},
                                      {L"ActionDelete", kActionDelete},
                                      {L"ActionJunk", kActionJunk},
                                      {L"ActionReject", kActionReject},
                                      {L"ActionSend", kActionRedirect}};
    for (const Action& action : kActions)
        if (SpamText(action.key) == text)
            return action.value;
    // An empty or unknown text gives no action bit. With the subject box ticked the caller would
    // then store 0 | 1 = 1, which loads again as none with the box ticked.
    return 0;
}

// Load and save both build the name here, so they cannot drift apart: "100%" gives
// Spam\Categories\100%\Action.
std::wstring CategoryActionSettingName(const std::wstring& category) {
    return L"Spam\\Categories\\" + category + L"\\Action";
}

CPP_Spam::CPP_Spam() : CPPageMMC(IDD) {
    (void)kTemplate;
    UseScrolling({IDC_SCROLLBAR, ScrollMath::Layout::A, 400, {}, IDC_CAPTION_FULL_ACTION});
    AddMovingControl(kSaveButtonId);
    for (int id : {IDC_SPLITTER1, IDC_SPLITTER2, IDC_SPLITTER3, IDC_LINE})
        AddStretchingControl(id);
}

// The category text becomes part of the setting name and must match the stored one exactly. The
// pointers refer to members of this page, so a Row must not outlive it. Any index other than 0 or
// 1 gives the "Probably" row; callers loop from 0 to 2.
CPP_Spam::Row CPP_Spam::Rows(int index) {
    switch (index) {
    case 0:
        return {L"Default", IDC_DEFAULT, IDC_SUBJECT_DEFAULT, &m_default, &m_subjectDefault};
    case 1:
        return {L"100%", IDC_FULL, IDC_SUBJECT_FULL, &m_full, &m_subjectFull};
    default:
        return {L"Probably", IDC_PROBABLY, IDC_SUBJECT_PROBABLY, &m_probably, &m_subjectProbably};
    }
}

void CPP_Spam::DoDataExchange(CDataExchange& dx) {
    DDX_Control(dx, IDC_SPLITTER1, m_splitters[0]);
    DDX_Control(dx, IDC_SPLITTER2, m_splitters[1]);
    DDX_Control(dx, IDC_SPLITTER3, m_splitters[2]);
    DDX_Control(dx, IDC_LINE, m_line);
    // The combos are only bound as controls here. No exchange carries their selection, so it is
    // set with SelectExact and read with GetValue, and UpdateData(false) alone does not reset it.
    DDX_Control(dx, IDC_DEFAULT, m_default.Combo());
    DDX_Control(dx, IDC_FULL, m_full.Combo());
    DDX_Control(dx, IDC_PROBABLY, m_probably.Combo());
    DDX_Text(dx, IDC_SUFFIX, m_suffix.Value());
    DDX_Text(dx, IDC_ADDRESS, m_address.Value());
    DDX_Check(dx, IDC_ENABLE, m_enabled.Value());
    DDX_Check(dx, IDC_HEADER, m_writeHeader.Value());
    DDX_Check(dx, IDC_SUBJECT_FULL, m_subjectFull.Value());
    DDX_Check(dx, IDC_SUBJECT_PROBABLY, m_subjectProbably.Value());
    DDX_Check(dx, IDC_SUBJECT_DEFAULT, m_subjectDefault.Value());
}

bool CPP_Spam::OnInitDialog() {
    CPPageMMC::OnInitDialog();
    Guarded(
        [this] {
            CIniText& ini = CIniText::Instance();
            ini.SetSection(L"PP_Spam");
            // Binds the splitters, the line and the combos; the code below uses them directly, so
            // this has to come first.
            UpdateData(false);
            struct Caption {
                int id;
                const wchar_t* key;
            };
            const Caption captions[] = {
                {IDC_ENABLE, L"CheckEnable"},
                {IDC_HEADER, L"CheckHeader"},
                {IDC_CAPTION_SUBJECT, L"CaptionSubject"},
                {IDC_CAPTION_RECIPIENT, L"CaptionRecipient"},
                {IDC_CAPTION_FULL_ACTION, L"ActionCaption"},
                {IDC_CAPTION_PROBABLY_ACTION, L"ActionCaption"},
                {IDC_CAPTION_DEFAULT_ACTION, L"ActionCaption"},
                {IDC_SUBJECT_FULL, L"ActionSubject"},
                {IDC_SUBJECT_PROBABLY, L"ActionSubject"},
                {IDC_SUBJECT_DEFAULT, L"ActionSubject"},
                {IDC_CAPTION_FULL, L"CaptionFull"},
                {IDC_CAPTION_PROBABLY, L"CaptionProbably"},
                {IDC_CAPTION_DEFAULT, L"CaptionDefault"},
                {kSaveButtonId, L"Save"},
            };
            for (const Caption& caption : captions)
                SetDlgItemText(caption.id, ini.GetText(caption.key));
            const wchar_t* splitterKeys[] = {L"Splitter1", L"Splitter2", L"Splitter3"};
            for (int i = 0; i < 3; ++i) {
                m_splitters[i]->SetText(ini.GetText(splitterKeys[i]));
                m_splitters[i]->SetColor(RGB(121, 188, 21));
            }
            m_line->SetColor(RGB(64, 133, 8));
            // Each combo gets the five texts that CategoryActionToText can return. An action added
            // to the bits needs its text here as well, or SelectExact would find no entry for it.
            for (auto* combo : {&m_default, &m_probably, &m_full})
                for (const wchar_t* key :
                     {L"ActionNone", L"ActionDelete", L"ActionJunk", L"ActionReject", L"ActionSend"})
                    combo->Combo().AddString(SpamText(key));
            for (int id :
                 {IDC_HEADER, IDC_ENABLE, IDC_SUFFIX, IDC_ADDRESS, IDC_CAPTION_FULL_ACTION,
                  IDC_CAPTION_PROBABLY_ACTION, IDC_CAPTION_DEFAULT_ACTION, IDC_CAPTION_SUBJECT,
                  IDC_CAPTION_RECIPIENT, IDC_SUBJECT_FULL, IDC_SUBJECT_PROBABLY, IDC_SUBJECT_DEFAULT})
                UseWindowColors(id);
            OnClicked(kSaveButtonId, [this] { OnBnClickedSave(); });
            OnClicked(IDC_ENABLE, [this] { OnBnClickedEnable(); });
            for (int id : {IDC_DEFAULT, IDC_FULL, IDC_PROBABLY})
                OnChanged(id, [this] { OnCbnSelchangeAction(); });
            for (int id : {IDC_HEADER, IDC_SUBJECT_FULL, IDC_SUBJECT_PROBABLY, IDC_SUBJECT_DEFAULT})
                OnClicked(id, [this] { OnInputChanged(); });
            OnChanged(IDC_SUFFIX, [this] { OnInputChanged(); });
            OnChanged(IDC_ADDRESS, [this] { OnInputChanged(); });
            // Runs after the combos have been filled, since selecting a stored action needs its
            // entry to be there.
            Load();
            OnInputChanged();
        },
        ShowErrorOnInitDialog);
    return true;
}

// Clearing m_loaded first means that a failed reload also blocks Save, so the values of the
// profile shown before cannot be written from an emptied page.
void CPP_Spam::Load() {
    m_loaded = false;
    try {
        FillData();
    } catch (const HRXEx& error) {
        m_suffix = CString();
        m_address = CString();
        for (auto* box : {&m_enabled, &m_writeHeader, &m_subjectFull, &m_subjectDefault, &m_subjectProbably})
            *box = 0;
        // Has to come before EnableInputs, which reads the controls back into the members and
        // would otherwise bring the old values back.
        UpdateData(false);
        // The selections are not part of the exchange, so they are removed by hand.
        for (auto* combo : {&m_default, &m_full, &m_probably})
            combo->Combo().SetCurSel(CB_ERR);
        EnableInputs();
        DropTrackedInputs();
        ShowErrorMsg(L"Crash FillData", error);
    }
}

void CPP_Spam::FillData() {
    // The key is asked for on each load and not kept in a member, so a node switch reads the
    // profile that is current by then.
    const std::wstring key = ServerLink().GetProfileKey();
    PropertyMap map = ReadSettings(Client(), key,
                                   {kSuffix, kAddress, kEnabled, CategoryActionSettingName(L"Default"),
                                    CategoryActionSettingName(L"100%"),
                                    CategoryActionSettingName(L"Probably"), kWriteHeader});
    // Set only after the read has returned without an exception, and before EnableInputs, which
    // would otherwise leave the inputs disabled.
    m_loaded = true;
    m_suffix = AsText(map[kSuffix]);
    m_address = AsText(map[kAddress]);
    // A box shows only 0 to 2; anything else reads as off.
    auto box = [](int value) { return value >= 0 && value <= 2 ? value : 0; };
    m_enabled = box(AsInt(map[kEnabled]));
    m_writeHeader = box(AsInt(map[kWriteHeader]));
    for (int i = 0; i < 3; ++i) {
        Row row = Rows(i);
        // One number feeds two controls. A stored 3 (2 + 1) selects junk and gives the subject box
        // 1; a stored 16 selects delete and gives it 0.
        unsigned value = static_cast<unsigned>(AsInt(map[CategoryActionSettingName(row.category)]));
        row.action->Combo().SelectExact(CategoryActionToText(value));
        *row.subject = static_cast<int>(value & kActionSubject);
    }
    UpdateData(false);
    EnableInputs();
    RegisterArgs();
    checkarg::CommitAll(m_args);
    // Comes after the commit on purpose: if the stored action is junk and the server does not
    // support it, the replacement is made at once and differs from the committed value, so it
    // counts as an edit.
    OnCbnSelchangeAction();
}

void CPP_Spam::RegisterArgs() {
    // The list is built anew on each load; without the clear, each node switch would add all ten
    // pointers once more.
    m_args.clear();
    for (checkarg::CheckArg* arg : std::initializer_list<checkarg::CheckArg*>{
             &m_suffix, &m_address, &m_default, &m_full, &m_probably, &m_enabled, &m_writeHeader,
             &m_subjectFull, &m_subjectDefault, &m_subjectProbably})
        m_args.push_back(arg);
}

void CPP_Spam::OnNodeSwitched() {
    Guarded(
        [this] {
            Load();
            CPPageMMC::OnNodeSwitched();
        },
        ShowErrorOnNodeSwitched);
}

void CPP_Spam::SaveFromKillFocus() {
    OnBnClickedSave();
}

void CPP_Spam::EnableInputs() {
    // A click changes only the control, so m_enabled has to be read back before it is tested. This
    // overwrites the members, so callers that have set them must run UpdateData(false) first.
    UpdateData(true);
    // IDC_ENABLE is left out of the list, so the main switch can still be used to turn the other
    // inputs back on.
    for (int id : {IDC_DEFAULT, IDC_FULL, IDC_PROBABLY, IDC_SUFFIX, IDC_ADDRESS, IDC_HEADER, IDC_SUBJECT_FULL,
                   IDC_SUBJECT_PROBABLY, IDC_SUBJECT_DEFAULT})
        EnableDlgItem(id, m_enabled.Value() == 1 && m_loaded);
}

void CPP_Spam::OnBnClickedEnable() {
    Guarded(
        [this] {
            EnableInputs();
            OnInputChanged();
        },
        ShowErrorOnBnClicked);
}

void CPP_Spam::OnBnClickedSave() {
    // SaveFromKillFocus comes here without a click on the button, so a disabled button alone would
    // not stop a page that failed to load from being written.
    if (!m_loaded)
        return;
    Guarded(
        [this] {
            UpdateData(true);
            PropertyMap map;
            for (int i = 0; i < 3; ++i) {
                Row row = Rows(i);
                unsigned action =
                    TextToCategoryAction(row.action->GetValue()) | (row.subject->Value() ? 1u : 0u);
                // A subject mark makes no sense on a message that is deleted or rejected, so 17
                // (16 + 1) and 9 (8 + 1) are refused. The return comes before WriteSettings, so
                // one bad row keeps the whole page from being stored, including rows already put
                // into the map.
                if (action == (kActionDelete | kActionSubject) ||
                    action == (kActionReject | kActionSubject)) {
                    MessageBox(this, SpamText(L"ActionNotStack"), SpamText(L"Kyrix"), MB_OK);
                    return;
                }
                // The cast picks the variant type: an action is written as an unsigned VT_UI4, the
                // two switches below as a signed VT_I4.
                map[CategoryActionSettingName(row.category)] = CComVariant(static_cast<ULONG>(action));
            }
            // The other values are written even when the main switch is off, so the suffix, the
            // address and the actions are still there when it is turned on again.
            map[kSuffix] = CComVariant(m_suffix.Value().c_str());
            map[kAddress] = CComVariant(m_address.Value().c_str());
            map[kEnabled] = CComVariant(static_cast<LONG>(m_enabled.Value() ? 1 : 0));
            map[kWriteHeader] = CComVariant(static_cast<LONG>(m_writeHeader.Value() ? 1 : 0));
            WriteSettings(Client(), ServerLink().GetProfileKey(), map);
            // Reached only if the write did not throw; after a failure or a refusal the inputs
            // still count as changed.
            checkarg::CommitAll(m_args);
            OnInputChanged();
        },
        ShowErrorOnSave);
}

// Runs after a change in any of the combos and at the end of a load, and checks all three rows
// each time instead of finding out which one changed.
void CPP_Spam::OnCbnSelchangeAction() {
    Guarded(
        [this] {
            UpdateData(true);
            // The texts are copied before any message box opens, so the loop judges the selections
            // as they were on entry.
            std::wstring texts[3];
            for (int i = 0; i < 3; ++i)
                texts[i] = Rows(i).action->GetValue();
            const std::wstring junk = SpamText(L"ActionJunk");
            for (int i = 0; i < 3; ++i) {
                if (texts[i] != junk)
                    continue;
                CComBSTR version;
                HRXEx hr;
                // The server is asked only when a row has junk selected, so the other choices cost
                // no call.
                hr = Client().GetExchangeVersion(&version);
                // The pointer is tested first because a wide string must not be built from null.
                // Only an exact "E2000" counts; with any other version, or none, the junk choice
                // stays.
                if (version && std::wstring(version, version.Length()) == L"E2000") {
                    MessageBox(this, SpamText(L"NotSupportE2000"), SpamText(L"Kyrix"), MB_OK);
                    Rows(i).action->Combo().SelectExact(SpamText(L"ActionNone"));
                }
            }
            OnInputChanged();
        },
        std::wstring(L"Crash Server Link"));
}
