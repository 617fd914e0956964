/*
 * Loads a profile's filtering settings into one working list, m_rules, lets the user change that
 * list, and writes it back on Save. Load runs FillData and FillRulesList and sets m_loaded, which
 * the add, edit, delete, import and save handlers test. Add, Edit and Import get their target
 * record from PlaceRule, which keeps live records ahead of marked ones; Delete keeps the same
 * order itself. Save then walks the list once, writing live records and removing marked ones from
 * both the profile and the list. Rule edits are not tracked by value, so FlipChangeMarker stands
 * in for them among the tracked arguments.
 */
#include "exchange/ConsolePanel/PP_Filtering.h"

#include "exchange/ConsolePanel/DlgMacro.h"
#include "exchange/ConsolePanel/ErrorBox.h"
#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/RuleFile.h"
#include "exchange/ConsolePanel/ServerLinkImpl.h"
#include "exchange/ConsolePanel/SettingValues.h"
#include "exchange/ConsolePanel/Splitters.h"
#include "exchange/ConsolePanel/SystemColors.h"
#include "exchange/ConsolePanel/UiServices.h"

#include "admin/AdminLink/AdminLink.h"
#include "platform/base/Guid.h"
#include "platform/base/Text.h"

#include <QHeaderView>
#include <QTreeWidget>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cwchar>

using namespace ConsolePanel;

namespace {

enum : int {
    IDC_ENABLE = 2002,
    IDC_LINE1 = 1016,
    IDC_CAPTION_FILENAME = 1017,
    IDC_SUFFIX = 2049,
    IDC_CAPTION_BODY = 1018,
    IDC_NEW_CONTENT = 2048,
    IDC_MACRO = 305,
    IDC_RULES_HEADING = 1019,
    IDC_RULES = 1003,
    IDC_IMPORT = 1137,
    IDC_EXPORT = 1136,
    IDC_ADD = 1021,
    IDC_EDIT = 1024,
    IDC_DELETE = 1030,
    IDC_LINE2 = 1022,
    IDC_SCROLLBAR = 1096,
};

// These setting paths are relative to the profile key from GetProfileKey. File rules are not
// addressed this way; they sit under the path that FilteringPath builds.
constexpr const wchar_t* kNewContent = L"Filtering\\NewContent";
constexpr const wchar_t* kSuffix = L"Filtering\\FileNameSuffix";
constexpr const wchar_t* kFilteringEnabled = L"Filtering\\Enabled";
constexpr const wchar_t* kAntiEnabled = L"AntiDistribution\\Enabled";
// Not read by this page; FillData writes it as 1 when the loaded profile has either policy on.
constexpr const wchar_t* kEnableFiltering = L"Settings\\EnableFiltering";
// The text of the limit with attachments, though the name does not say so; kDescriptionWithout
// belongs to the other limit. LoadAntiDistribution and writeLimit must keep the same pairing.
constexpr const wchar_t* kDescription = L"AntiDistribution\\Description";
constexpr const wchar_t* kMaxWithAttach = L"AntiDistribution\\MaxRecipWithAttach";
constexpr const wchar_t* kMaxWithoutAttach = L"AntiDistribution\\MaxRecipWithoutAttach";
constexpr const wchar_t* kMapiAction = L"AntiDistribution\\MAPIAction";
constexpr const wchar_t* kSmtpAction = L"AntiDistribution\\SMTPAction";
constexpr const wchar_t* kDescriptionWithout = L"AntiDistribution\\DescriptionWithoutAttach";

// The kinds as plain ints, because Rule::Type holds whatever number was stored, which may be none
// of these.
constexpr int kMask = static_cast<int>(RuleType::Mask);
constexpr int kExtension = static_cast<int>(RuleType::Extension);
constexpr int kSize = static_cast<int>(RuleType::Size);
constexpr int kWithAttach = static_cast<int>(RuleType::RecipWithAttach);
constexpr int kWithoutAttach = static_cast<int>(RuleType::RecipWithoutAttach);

// The initialiser registers the layout during static initialisation, so the constant matters for
// that call and not for its value. Each row gives id, kind, left, top, width and height in dialog
// units.
const bool kTemplate = RegisterDialogTemplate({
    CPP_Filtering::IDD,
    337,
    402,
    L"Filtering",
    {
        {IDC_ENABLE, ControlKind::AutoCheckBox, 6, 30, 88, 10},
        {IDC_LINE1, ControlKind::SplitterLine, 6, 46, 312, 1},
        {IDC_CAPTION_FILENAME, ControlKind::Label, 6, 54, 92, 11},
        {IDC_SUFFIX, ControlKind::Edit, 98, 54, 153, 15},
        {IDC_CAPTION_BODY, ControlKind::Label, 6, 77, 22, 15},
        {IDC_NEW_CONTENT, ControlKind::MultiLineEdit, 42, 78, 210, 66},
        {IDC_MACRO, ControlKind::PushButton, 258, 78, 50, 14},
        {IDC_RULES_HEADING, ControlKind::SplitterText, 6, 150, 313, 6},
        {IDC_RULES, ControlKind::ListView, 6, 164, 313, 84},
        {IDC_IMPORT, ControlKind::PushButton, 34, 252, 61, 14},
        {IDC_EXPORT, ControlKind::PushButton, 98, 252, 61, 14},
        {IDC_ADD, ControlKind::PushButton, 162, 252, 50, 14},
        {IDC_EDIT, ControlKind::PushButton, 216, 252, 50, 14},
        {IDC_DELETE, ControlKind::PushButton, 269, 252, 50, 14},
        {IDC_LINE2, ControlKind::SplitterLine, 6, 270, 313, 2},
        {kSaveButtonId, ControlKind::DefPushButton, 270, 276, 50, 14},
        {IDC_SCROLLBAR, ControlKind::VScrollBar, 168, 84, 10, 264},
    },
});

// Tells registry-key rules from recipient limits by order alone, so Mask and Extension must stay
// at or below Size and both recipient kinds above it. An unknown number below Size also passes,
// which is why Save asks IsKnownType as well.
bool IsFileRule(int type) {
    return type <= kSize;
}

// Import refuses a file holding any other kind, and Save leaves a live record of any other kind
// unwritten.
bool IsKnownType(int type) {
    return type == kMask || type == kExtension || type == kSize || type == kWithAttach ||
           type == kWithoutAttach;
}

// A value text as the page reads it: a signed decimal number, anything else 0.
int ValueNumber(const std::wstring& text) {
    errno = 0;
    wchar_t* end = nullptr;
    long long number = std::wcstoll(text.c_str(), &end, 10);
    // The end pointer has not moved when no number could be read, so "" and "abc" give 0. Text
    // after a number is ignored: "25 KB" gives 25.
    if (end == text.c_str())
        return 0;
    // Clamped before the narrowing cast, so 3000000000 becomes 2147483647 instead of wrapping to a
    // negative number.
    return static_cast<int>(std::clamp<long long>(number, INT_MIN, INT_MAX));
}

// Returns the ini key of the kind's list text, or null for an unknown kind; FillRulesList then
// leaves the kind and value columns empty.
const wchar_t* KindKey(int type) {
    switch (type) {
    case kMask:
        return L"ListValueMask";
    case kExtension:
        return L"ListValueExtension";
    case kSize:
        return L"ListValueFileSizeMax";
    case kWithAttach:
        return L"ListValueRecipWithAttach";
    case kWithoutAttach:
        return L"ListValueRecipWithoutAttach";
    }
    return nullptr;
}

// Thrown out of a load step after its own message was chosen.
struct LoadFailure {
    // Which text is chosen depends on the stage of FillData that failed; Load shows it together
    // with the original error.
    std::wstring message;
    HRXEx error;
};

} // namespace

CPP_Filtering::CPP_Filtering() : CPPageMMC(IDD) {
    (void)kTemplate;
    UseScrolling({IDC_SCROLLBAR, ScrollMath::Layout::A, 485, {kSaveButtonId}, IDC_CAPTION_FILENAME});
    for (int id : std::initializer_list<int>{IDC_MACRO, IDC_ADD, kSaveButtonId, IDC_DELETE, IDC_EDIT,
                                             IDC_IMPORT, IDC_EXPORT})
        AddMovingControl(id);
    for (int id :
         {IDC_ENABLE, IDC_RULES, IDC_SUFFIX, IDC_NEW_CONTENT, IDC_LINE1, IDC_RULES_HEADING, IDC_LINE2})
        AddStretchingControl(id);
}

// Binds the control pointers as well as the values, so m_list, m_line1, m_rulesHeading and m_line2
// are null until the first UpdateData.
void CPP_Filtering::DoDataExchange(CDataExchange& dx) {
    DDX_Control(dx, IDC_RULES, m_list);
    DDX_Text(dx, IDC_SUFFIX, m_suffix.Value());
    DDX_Text(dx, IDC_NEW_CONTENT, m_newContent.Value());
    DDX_Check(dx, IDC_ENABLE, m_enabled.Value());
    DDX_Control(dx, IDC_LINE1, m_line1);
    DDX_Control(dx, IDC_RULES_HEADING, m_rulesHeading);
    DDX_Control(dx, IDC_LINE2, m_line2);
}

bool CPP_Filtering::OnInitDialog() {
    CPPageMMC::OnInitDialog();
    CIniText& ini = CIniText::Instance();
    ini.SetSection(L"PP_Filtering");
    // Must come before the first use of m_list and the splitter pointers below, which this call
    // binds.
    UpdateData(false);
    m_list->setColumnCount(3);
    m_list->setHeaderLabels({QString::fromStdWString(ini.GetText(L"ListCaptionFilter")),
                             QString::fromStdWString(ini.GetText(L"ListCaptionValue")),
                             QString::fromStdWString(ini.GetText(L"ListCaptionDescription"))});
    // The widths share out the list as 3/8, 1/8 and 1/2, less 3 pixels: a list 800 wide gets 297,
    // 100 and 400.
    int w = m_list->width();
    m_list->setColumnWidth(0, 3 * w / 8 - 3);
    m_list->setColumnWidth(1, w / 8);
    m_list->setColumnWidth(2, w / 2);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setAllColumnsShowFocus(true);
    struct Caption {
        int id;
        const wchar_t* key;
    };
    const Caption captions[] = {
        {IDC_MACRO, L"ButtonMacro"},        {IDC_ADD, L"ButtonAdd"},
        {kSaveButtonId, L"ButtonOk"},       {IDC_EDIT, L"ButtonEdit"},
        {IDC_DELETE, L"ButtonDelete"},      {IDC_IMPORT, L"ButtonImport"},
        {IDC_EXPORT, L"ButtonExport"},      {IDC_CAPTION_FILENAME, L"CaptionFilename"},
        {IDC_CAPTION_BODY, L"CaptionBody"}, {IDC_ENABLE, L"CheckEnable"},
    };
    for (const Caption& caption : captions)
        SetDlgItemText(caption.id, ini.GetText(caption.key));
    m_fileFilter = ini.GetText(L"FileExtensions");
    m_line1->SetColor(RGB(121, 188, 21));
    m_rulesHeading->SetColor(RGB(121, 188, 21));
    m_rulesHeading->SetText(ini.GetText(L"SplitterRules"));
    m_line2->SetColor(RGB(64, 133, 8));
    // A caption six dialog units high would cut its own text.
    QRect heading = m_rulesHeading->geometry();
    m_rulesHeading->setGeometry(heading.left(), heading.top() - 2, heading.width(),
                                std::max(heading.height(), QFontMetrics(font()).height() + 2));
    for (int id :
         {IDC_RULES, IDC_CAPTION_FILENAME, IDC_CAPTION_BODY, IDC_ENABLE, IDC_NEW_CONTENT, IDC_SUFFIX})
        UseWindowColors(id);
    OnClicked(IDC_MACRO, [this] { OnBnClickedMacro(); });
    OnClicked(IDC_ADD, [this] { OnBnClickedAddRule(); });
    OnClicked(IDC_ENABLE, [this] { OnBnClickedEnable(); });
    OnClicked(kSaveButtonId, [this] { OnBnClickedSave(); });
    OnClicked(IDC_DELETE, [this] { OnBnClickedDeleteRule(); });
    OnClicked(IDC_EDIT, [this] { OnBnClickedEditRule(); });
    OnClicked(IDC_IMPORT, [this] { OnBnClickedImport(); });
    OnClicked(IDC_EXPORT, [this] { OnBnClickedExport(); });
    OnChanged(IDC_SUFFIX, [this] { OnInputChanged(); });
    OnChanged(IDC_NEW_CONTENT, [this] { OnInputChanged(); });
    OnChanged(IDC_RULES, [this] { UpdateRuleButtons(); });
    // The result is not needed here: a failed load has already shown its message, and the page
    // still opens, empty and disabled.
    Load();
    OnInputChanged();
    UpdateExportButton();
    return true;
}

// Empties the list first because LoadRules and LoadAntiDistribution only append. m_loaded goes up
// only after both steps are through, so an exception part way leaves it false.
bool CPP_Filtering::Load() {
    m_rules.clear();
    m_loaded = false;
    try {
        FillData();
        FillRulesList();
        m_loaded = true;
    } catch (const LoadFailure& failure) {
        // Drops whatever was read before the failure, so that no half-loaded rules or texts stay
        // on the page. The fields are cleared before UpdateData(false) copies them to the
        // controls.
        m_rules.clear();
        m_suffix = CString();
        m_newContent = CString();
        m_enabled = 0;
        UpdateData(false);
        FillRulesList();
        for (int id : {IDC_ENABLE, IDC_MACRO, IDC_RULES, IDC_SUFFIX, IDC_NEW_CONTENT, IDC_ADD, IDC_DELETE,
                       IDC_EDIT, IDC_IMPORT, IDC_EXPORT})
            EnableDlgItem(id, false);
        DropTrackedInputs();
        ShowErrorMsg(failure.message, failure.error);
    }
    return m_loaded;
}

// Reads the profile in two stages, each turning an HRXEx into a LoadFailure with its own message.
// It appends to m_rules, so the caller must have emptied the list.
void CPP_Filtering::FillData() {
    try {
        IKRXExchAdminLink& link = Client();
        const std::wstring key = ServerLink().GetProfileKey();
        PropertyMap map = ReadSettings(link, key, {kNewContent, kSuffix, kFilteringEnabled, kAntiEnabled});
        m_suffix = AsText(map[kSuffix]);
        m_newContent = AsText(map[kNewContent]);
        // The single check box stands for both stored switches: Filtering\Enabled 0 with
        // AntiDistribution\Enabled 1 still shows as checked. Save splits it again by the kinds of
        // live rules.
        m_enabled = (AsInt(map[kFilteringEnabled]) || AsInt(map[kAntiEnabled])) ? 1 : 0;
        // Loading can therefore write to the server. The write sits in the same try block, so an
        // HRXEx from it counts as a failed load.
        if (m_enabled.Value() == 1) {
            PropertyMap on;
            on[kEnableFiltering] = CComVariant(static_cast<LONG>(1));
            WriteSettings(link, key, on);
        }
        LoadRules();
    } catch (const HRXEx& error) {
        throw LoadFailure{L"Unable to load filtering", error};
    }
    try {
        LoadAntiDistribution();
    } catch (const HRXEx& error) {
        throw LoadFailure{L"Unable to load antidistrib", error};
    }
    // A failed load disables these two, and EnableControls does not cover them, so a later good
    // load has to switch them on again here.
    EnableDlgItem(IDC_ENABLE, true);
    EnableDlgItem(IDC_IMPORT, true);
    RegisterArgs();
    // Makes the values just loaded the baseline for change tracking, so it has to follow both load
    // stages and RegisterArgs.
    checkarg::CommitAll(m_args);
    // Must precede EnableControls, which begins by reading the controls back into the members; the
    // other way round, the old check box state would replace the loaded one.
    UpdateData(false);
    EnableControls();
}

// Turns the profile key into a registry path by replacing its last '$': "A$B" becomes
// "A\Profiles\B\Filtering". Searching from the end leaves an earlier '$' alone, and a key without
// one is used unchanged.
std::wstring CPP_Filtering::FilteringPath() const {
    std::wstring key = ServerLink().GetProfileKey();
    size_t dollar = key.rfind(L'$');
    if (dollar != std::wstring::npos)
        key.replace(dollar, 1, L"\\Profiles\\");
    return key + L"\\Filtering";
}

// The rule's Name is its registry key name, so it must not change while the rule is stored.
// Recipient limits have no Name and must not be passed here.
std::wstring CPP_Filtering::RuleKey(const Rule& rule) const {
    return FilteringPath() + L"\\Rules\\" + rule.Name;
}

// Appends one record for each stored file rule: first the list of key names, then one ReadSettings
// call per name.
void CPP_Filtering::LoadRules() {
    IKRXExchAdminLink& link = Client();
    const std::wstring path = FilteringPath();
    SAFEARRAY* names = nullptr;
    HRESULT result = link.GetRulesList(CComBSTR(path.c_str()), &names);
    CVariantArray owner;
    owner.vt = VT_ARRAY | VT_BSTR;
    owner.parray = names;
    // A profile that never had a rule has no Rules key.
    if (result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
        return;
    HRXEx hr;
    hr = result;
    // No array is treated like an empty list.
    if (!names)
        return;
    // The upper bound is inclusive, hence <= in the loop. Starting from 0 and -1 makes the loop
    // run zero times if the bounds cannot be read.
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(names, 1, &lower);
    SafeArrayGetUBound(names, 1, &upper);
    for (LONG i = lower; i <= upper; ++i) {
        BSTR name = nullptr;
        // SafeArrayGetElement hands out a copy of the string, so each pass has to free it after
        // taking the name.
        hr = SafeArrayGetElement(names, &i, &name);
        Rule rule;
        rule.Name = name ? std::wstring(name, SysStringLen(name)) : std::wstring();
        SysFreeString(name);
        PropertyMap values = ReadSettings(
            link, RuleKey(rule), {L"Type", L"FileNamePattern", L"Description", L"FileExt", L"FileSizeMax"});
        rule.Type = AsInt(values[L"Type"]);
        rule.Description = AsText(values[L"Description"]);
        // Only the value that belongs to the kind is kept, since Save stores the text under both
        // FileNamePattern and FileExt. A record of an unknown kind is kept with neither value.
        if (rule.Type == kMask)
            rule.strValue = AsText(values[L"FileNamePattern"]);
        else if (rule.Type == kExtension)
            rule.strValue = AsText(values[L"FileExt"]);
        else if (rule.Type == kSize)
            rule.intValue = AsInt(values[L"FileSizeMax"]);
        m_rules.push_back(rule);
    }
}

// Turns the two limits into list records behind the file rules. The values also stay in their own
// tracked arguments, which writeLimit updates on Save.
void CPP_Filtering::LoadAntiDistribution() {
    PropertyMap map = ReadSettings(
        Client(), ServerLink().GetProfileKey(),
        {kDescription, kMaxWithAttach, kMaxWithoutAttach, kMapiAction, kSmtpAction, kDescriptionWithout});
    m_description = AsText(map[kDescription]);
    m_maxRecipWithAttach = AsInt(map[kMaxWithAttach]);
    m_maxRecipWithoutAttach = AsInt(map[kMaxWithoutAttach]);
    m_mapiAction = AsInt(map[kMapiAction]);
    m_smtpAction = AsInt(map[kSmtpAction]);
    m_descriptionWithoutAttach = AsText(map[kDescriptionWithout]);
    // A stored 0 means there is no such rule, so no row is made. That is also why
    // CheckRecipientValue refuses 0 and why deleting the rule writes 0.
    if (m_maxRecipWithAttach.Value()) {
        Rule rule;
        rule.Type = kWithAttach;
        rule.Description = m_description.Value();
        rule.intValue = m_maxRecipWithAttach.Value();
        m_rules.push_back(rule);
    }
    if (m_maxRecipWithoutAttach.Value()) {
        Rule rule;
        rule.Type = kWithoutAttach;
        rule.Description = m_descriptionWithoutAttach.Value();
        rule.intValue = m_maxRecipWithoutAttach.Value();
        m_rules.push_back(rule);
    }
}

// Rebuilds the list of tracked arguments. m_rules cannot be in it; m_rulesChanged represents every
// change to the rules.
void CPP_Filtering::RegisterArgs() {
    m_args.clear();
    for (checkarg::CheckArg* arg : std::initializer_list<checkarg::CheckArg*>{
             &m_suffix, &m_newContent, &m_enabled, &m_description, &m_descriptionWithoutAttach,
             &m_maxRecipWithAttach, &m_maxRecipWithoutAttach, &m_mapiAction, &m_smtpAction, &m_rulesChanged})
        m_args.push_back(arg);
}

// Rebuilds all rows from the working list. Marked records are skipped, and because they sit behind
// the live ones, row numbers stay equal to record numbers.
void CPP_Filtering::FillRulesList() {
    m_list->clear();
    CIniText& ini = CIniText::Instance();
    // The current section is state of the shared CIniText instance and other code may have moved
    // it, so it is set before each run of GetText.
    ini.SetSection(L"PP_Filtering");
    for (const Rule& rule : m_rules) {
        if (rule.isDelete)
            continue;
        const wchar_t* kind = KindKey(rule.Type);
        QString value;
        if (rule.Type == kMask || rule.Type == kExtension)
            value = QString::fromStdWString(rule.strValue);
        else if (kind)
            value = QString::number(rule.intValue);
        auto* item = new QTreeWidgetItem({kind ? QString::fromStdWString(ini.GetText(kind)) : QString(),
                                          value, QString::fromStdWString(rule.Description)});
        m_list->addTopLevelItem(item);
    }
    UpdateRuleButtons();
}

// Gives the row number, which the handlers use directly as an index into m_rules, or -1 when
// nothing is selected.
int CPP_Filtering::SelectedRow() const {
    QList<QTreeWidgetItem*> selected = m_list->selectedItems();
    return selected.isEmpty() ? -1 : m_list->indexOfTopLevelItem(selected.front());
}

std::wstring CPP_Filtering::NewRuleId() {
    GUID guid;
    CoCreateGuid(&guid);
    // The braced GUID takes 38 characters plus the terminator, so 40 is enough.
    wchar_t text[40] = {};
    StringFromGUID2(guid, text, 40);
    return text;
}

// Returns the live record to fill for the given kind, at row index, or behind the last live row
// when index is -1. The caller fills it at once: a later call may insert into or reorder the
// vector and leave the reference pointing elsewhere.
Rule& CPP_Filtering::PlaceRule(int type, int index) {
    const int count = static_cast<int>(m_rules.size());
    // The kind did not change, so the record is reused where it stands and a file rule keeps its
    // registry key.
    if (index >= 0 && index < count && m_rules[static_cast<size_t>(index)].Type == type)
        return m_rules[static_cast<size_t>(index)];
    auto live = [this] {
        return static_cast<size_t>(
            std::count_if(m_rules.begin(), m_rules.end(), [](const Rule& r) { return !r.isDelete; }));
    };
    // A marked record of the same kind is revived before a new one is made. A file rule then
    // overwrites its old key. For a recipient limit this matters more: Save reaches marked records
    // after live ones, so one left behind would set the limit just written back to 0.
    for (size_t c = 0; c < m_rules.size(); ++c) {
        if (!m_rules[c].isDelete || m_rules[c].Type != type)
            continue;
        if (index < 0) {
            // Counted before the mark is removed, so it is the index just behind the live records.
            // With records 0 and 1 live, 2 a marked mask and 3 a marked extension, adding an
            // extension swaps 3 with 2: the new rule is row 2 and the mask stays marked behind it.
            size_t first = live();
            m_rules[c].isDelete = false;
            std::swap(m_rules[c], m_rules[first]);
            return m_rules[first];
        }
        // The edited record and the revived one trade both marks and places. Changing row 0 from
        // mask to size with a marked size record at 2 puts the size rule at 0 and the marked mask
        // at 2, so the number of live rows is unchanged.
        m_rules[c].isDelete = false;
        m_rules[static_cast<size_t>(index)].isDelete = true;
        std::swap(m_rules[static_cast<size_t>(index)], m_rules[c]);
        return m_rules[static_cast<size_t>(index)];
    }
    Rule rule;
    rule.Type = type;
    // Only file rules own a registry key, so only they need a name.
    if (IsFileRule(type))
        rule.Name = NewRuleId();
    // The new record goes between the live and the marked ones. When a row is being edited, the
    // old record is then marked and swapped into that slot, which becomes the first marked one.
    size_t at = live();
    m_rules.insert(m_rules.begin() + static_cast<std::ptrdiff_t>(at), rule);
    if (index >= 0) {
        m_rules[static_cast<size_t>(index)].isDelete = true;
        std::swap(m_rules[static_cast<size_t>(index)], m_rules[at]);
        return m_rules[static_cast<size_t>(index)];
    }
    return m_rules[at];
}

// Marked records do not count, so a size rule or recipient limit deleted a moment ago can be added
// again before Save.
UsedRuleKinds CPP_Filtering::GetUsedRuleKinds() const {
    UsedRuleKinds used;
    for (const Rule& rule : m_rules) {
        if (rule.isDelete)
            continue;
        used.size |= rule.Type == kSize;
        used.recipWithAttach |= rule.Type == kWithAttach;
        used.recipWithoutAttach |= rule.Type == kWithoutAttach;
    }
    return used;
}

// True for an empty list as well as for one in which every record is marked.
bool CPP_Filtering::HasNoLiveRules() const {
    return std::all_of(m_rules.begin(), m_rules.end(), [](const Rule& r) { return r.isDelete; });
}

bool CPP_Filtering::HasLiveFileRules() const {
    return std::any_of(m_rules.begin(), m_rules.end(),
                       [](const Rule& r) { return !r.isDelete && IsFileRule(r.Type); });
}

bool CPP_Filtering::HasLiveRecipientRules() const {
    return std::any_of(m_rules.begin(), m_rules.end(),
                       [](const Rule& r) { return !r.isDelete && !IsFileRule(r.Type); });
}

// Edit and Delete need a selected row, the check box on and a completed load; while Load is still
// running m_loaded is false and both stay off.
void CPP_Filtering::UpdateRuleButtons() {
    bool selected = m_list && SelectedRow() >= 0 && m_enabled.Value() && m_loaded;
    EnableDlgItem(IDC_EDIT, selected);
    EnableDlgItem(IDC_DELETE, selected);
}

void CPP_Filtering::UpdateExportButton() {
    EnableDlgItem(IDC_EXPORT, m_list->topLevelItemCount() > 0);
}

// Takes the check box state from the control first, so a caller that changed m_enabled must push
// it with UpdateData(false) beforehand. Import and Export are left alone: a rule file can be
// imported while filtering is off.
void CPP_Filtering::EnableControls() {
    UpdateData(true);
    bool on = m_enabled.Value() != 0;
    for (int id : {IDC_MACRO, IDC_RULES, IDC_SUFFIX, IDC_NEW_CONTENT, IDC_ADD, IDC_DELETE, IDC_EDIT})
        EnableDlgItem(id, on);
    // The loop has just enabled Edit and Delete along with the rest; this narrows them to the case
    // of a selected row.
    if (m_enabled.Value() == 1)
        UpdateRuleButtons();
}

void CPP_Filtering::OnNodeSwitched() {
    Guarded(
        [this] {
            Load();
            CPPageMMC::OnNodeSwitched();
        },
        ShowErrorOnNodeSwitched);
}

void CPP_Filtering::SaveFromKillFocus() {
    OnBnClickedSave();
}

// Flips between 0 and 1, and only when the marker still equals its committed value. From a
// committed 0 the first edit gives 1 and a second leaves it there; flipping again would make the
// page look unchanged. After Save commits the 1, the next edit gives 0.
void CPP_Filtering::FlipChangeMarker() {
    if (m_rulesChanged.IsUnchanged())
        m_rulesChanged = 1 - m_rulesChanged.Value();
}

bool CPP_Filtering::RunEditor(CDlgRule& editor) {
    int result = editor.DoModal();
    // The dialog may have moved the shared ini section, so it is set back whether the user
    // confirmed or cancelled.
    CIniText::Instance().SetSection(L"PP_Filtering");
    return result == IDOK;
}

// Only checks the value and shows the box; it fills nothing. Texts without a number count as 0 and
// are refused too. File rules pass with any value.
bool CPP_Filtering::CheckRecipientValue(int type, const std::wstring& value) {
    if ((type == kWithAttach || type == kWithoutAttach) && ValueNumber(value) <= 0) {
        MessageBox(this, ReadIniText(L"PP_Filtering", L"IncorrectValue"),
                   ReadIniText(L"PP_Filtering", L"Kyrix"), MB_OK);
        return false;
    }
    return true;
}

namespace {

void FillRecord(Rule& rule, const CDlgRule& editor, int type) {
    // Relies on the order of the kinds: Size and both recipient limits carry a number, Mask and
    // Extension a text.
    if (type >= kSize)
        rule.intValue = ValueNumber(editor.m_strValue);
    if (type == kMask || type == kExtension)
        rule.strValue = editor.m_strValue;
    rule.Description = editor.m_strDescription;
}

} // namespace

void CPP_Filtering::OnBnClickedAddRule() {
    Guarded(
        [this] {
            if (!m_loaded)
                return;
            CDlgRule editor(GetUsedRuleKinds(), &Client(), nullptr);
            if (!RunEditor(editor))
                return;
            FlipChangeMarker();
            int type = editor.GetRuleType();
            if (type < 0 || !CheckRecipientValue(type, editor.m_strValue))
                return;
            FillRecord(PlaceRule(type, -1), editor, type);
            FillRulesList();
            OnInputChanged();
            UpdateExportButton();
        },
        ShowErrorOnSave);
}

void CPP_Filtering::OnBnClickedEditRule() {
    Guarded(
        [this] {
            int index = SelectedRow();
            if (index < 0 || !m_loaded || index >= static_cast<int>(m_rules.size()))
                return;
            FlipChangeMarker();
            // A copy, so the values handed to the editor do not depend on the record staying where
            // it is.
            const Rule rule = m_rules[static_cast<size_t>(index)];
            UsedRuleKinds used = GetUsedRuleKinds();
            // The edited rule's own kind is reported as free, otherwise the editor would be told
            // that the kind it is about to show is already taken.
            if (rule.Type == kSize)
                used.size = false;
            else if (rule.Type == kWithAttach)
                used.recipWithAttach = false;
            else if (rule.Type == kWithoutAttach)
                used.recipWithoutAttach = false;
            CDlgRule editor(used, &Client(), nullptr);
            editor.m_strDescription = rule.Description;
            editor.m_strValue = (rule.Type == kMask || rule.Type == kExtension)
                                    ? rule.strValue
                                    : std::to_wstring(rule.intValue);
            editor.FillTypeList();
            editor.SetRuleType(rule.Type);
            if (!RunEditor(editor))
                return;
            int type = editor.GetRuleType();
            if (type < 0 || !CheckRecipientValue(type, editor.m_strValue))
                return;
            FillRecord(PlaceRule(type, index), editor, type);
            FillRulesList();
            OnInputChanged();
        },
        ShowErrorOnSave);
}

void CPP_Filtering::OnBnClickedDeleteRule() {
    if (m_rules.empty() || !m_loaded)
        return;
    FlipChangeMarker();
    int index = SelectedRow();
    if (index < 0 || index >= static_cast<int>(m_rules.size()))
        return;
    // takeTopLevelItem hands the item over to the caller, hence the delete. The row goes together
    // with the record's move below, which keeps rows and records in step.
    delete m_list->takeTopLevelItem(index);
    Rule rule = m_rules[static_cast<size_t>(index)];
    rule.isDelete = true;
    // The marked record moves to the very end: deleting row 1 of A, B, C with D already marked
    // gives A, C, D, B. The stored rule is untouched until Save.
    m_rules.erase(m_rules.begin() + index);
    m_rules.push_back(rule);
    OnInputChanged();
    UpdateExportButton();
}

void CPP_Filtering::OnBnClickedEnable() {
    Guarded(
        [this] {
            EnableControls();
            OnInputChanged();
        },
        ShowErrorOnBnClicked);
}

void CPP_Filtering::OnBnClickedMacro() {
    Guarded(
        [this] {
            CDlgMacro dialog(ParseMacroMask(L"1101111111"), nullptr, 1);
            dialog.SetTarget(GetDlgItem(IDC_NEW_CONTENT));
            dialog.DoModal();
            GetDlgItem(IDC_NEW_CONTENT)->setFocus();
            OnInputChanged();
        },
        ShowErrorOnBnClicked);
}

// Writes the profile switches first, then each record. If a write throws, CommitAll is not reached
// and the page still counts as changed; records already removed are gone from the list, the others
// are handled by the next Save.
void CPP_Filtering::OnBnClickedSave() {
    if (!m_loaded)
        return;
    Guarded(
        [this] {
            UpdateData(true);
            // An enabled page without live rules is switched off after a message, but Save goes
            // on, so that pending deletions are still carried out.
            if (m_enabled.Value() && HasNoLiveRules()) {
                MessageBox(this, ReadIniText(L"PP_Filtering", L"MsgBoxNoRulesFound"),
                           ReadIniText(L"PP_Filtering", L"MsgBoxKyrix"), MB_OK | MB_ICONWARNING);
                m_enabled = 0;
                // The cleared check box has to reach the control before OnBnClickedEnable, which
                // reads the control back and would otherwise restore the 1.
                UpdateData(false);
                OnBnClickedEnable();
            }
            UpdateData(true);
            IKRXExchAdminLink& link = Client();
            const std::wstring key = ServerLink().GetProfileKey();
            PropertyMap profile;
            // Each policy is switched on only if the box is checked and a live rule of its sort
            // exists. With the box checked and only a recipient limit in the list,
            // Filtering\Enabled becomes 0 and AntiDistribution\Enabled 1.
            profile[kFilteringEnabled] =
                CComVariant(static_cast<LONG>(m_enabled.Value() && HasLiveFileRules()));
            profile[kNewContent] = CComVariant(m_newContent.Value().c_str());
            profile[kSuffix] = CComVariant(m_suffix.Value().c_str());
            profile[kAntiEnabled] =
                CComVariant(static_cast<LONG>(m_enabled.Value() && HasLiveRecipientRules()));
            // Both actions are written as these fixed values whatever was loaded; the members are
            // set to match afterwards.
            profile[kMapiAction] = CComVariant(static_cast<LONG>(3));
            profile[kSmtpAction] = CComVariant(static_cast<LONG>(2));
            WriteSettings(link, key, profile);
            m_mapiAction = 3;
            m_smtpAction = 2;
            // Stores a limit with its description and copies both into the tracked arguments, so
            // CommitAll takes over what was written. A limit of 0 with an empty text removes the
            // rule.
            auto writeLimit = [&](int type, int limit, const std::wstring& description) {
                PropertyMap values;
                bool with = type == kWithAttach;
                values[with ? kMaxWithAttach : kMaxWithoutAttach] = CComVariant(static_cast<LONG>(limit));
                values[with ? kDescription : kDescriptionWithout] = CComVariant(description.c_str());
                WriteSettings(link, key, values);
                (with ? m_maxRecipWithAttach : m_maxRecipWithoutAttach) = limit;
                (with ? m_description : m_descriptionWithoutAttach) = description;
            };
            // The loop header has no increment: erasing a record moves the next one to position i,
            // so only the path that keeps a record advances.
            for (size_t i = 0; i < m_rules.size();) {
                // A copy, because the record may be erased from the vector further down.
                const Rule rule = m_rules[i];
                if (rule.isDelete) {
                    if (IsFileRule(rule.Type)) {
                        HRXEx hr;
                        hr = link.DeleteRule(CComBSTR(RuleKey(rule).c_str()));
                    } else if (rule.Type == kWithAttach || rule.Type == kWithoutAttach) {
                        writeLimit(rule.Type, 0, std::wstring());
                    }
                    m_rules.erase(m_rules.begin() + static_cast<std::ptrdiff_t>(i));
                    continue;
                }
                if (IsKnownType(rule.Type) && IsFileRule(rule.Type)) {
                    PropertyMap values;
                    // All values are written whatever the kind, and Type decides which one
                    // LoadRules takes back. An extension rule "exe" is stored with "exe" in both
                    // FileExt and FileNamePattern.
                    values[L"Type"] = CComVariant(static_cast<ULONG>(rule.Type));
                    values[L"Description"] = CComVariant(rule.Description.c_str());
                    values[L"FileSizeMax"] = CComVariant(static_cast<ULONG>(rule.intValue));
                    values[L"FileExt"] = CComVariant(rule.strValue.c_str());
                    values[L"FileNamePattern"] = CComVariant(rule.strValue.c_str());
                    WriteSettings(link, RuleKey(rule), values);
                } else if (rule.Type == kWithAttach || rule.Type == kWithoutAttach) {
                    writeLimit(rule.Type, rule.intValue, rule.Description);
                }
                // A stored rule of a kind this page does not know keeps its stored values.
                ++i;
            }
            checkarg::CommitAll(m_args);
            OnInputChanged();
        },
        ShowErrorOnSave);
}

// Exports the working list and not the stored rules, so edits that are not yet saved go into the
// file. The whole list is passed on, including records marked for deletion.
void CPP_Filtering::OnBnClickedExport() {
    FileDialogRequest request;
    request.save = true;
    request.overwritePrompt = true;
    request.filter = m_fileFilter;
    request.defaultExtension = L"rul";
    std::vector<std::wstring> paths;
    if (!RunFileDialog(nullptr, request, paths) || paths.empty() || paths.front().empty())
        return;
    std::string error;
    if (!RuleFile::Write(platform::ToUtf8(paths.front()), m_rules, &error))
        MessageBox(this, ReadIniText(L"PP_Filtering", L"ExportFailed") + L"\r\n" + platform::FromUtf8(error),
                   ReadIniText(L"PP_Filtering", L"Kyrix"), MB_OK | MB_ICONERROR);
}

void CPP_Filtering::OnBnClickedImport() {
    FileDialogRequest request;
    request.overwritePrompt = true;
    request.filter = m_fileFilter;
    request.defaultExtension = L"rul";
    std::vector<std::wstring> paths;
    if (!RunFileDialog(nullptr, request, paths))
        return;
    CIniText::Instance().SetSection(L"PP_Filtering");
    if (paths.empty() || paths.front().empty() || !m_loaded)
        return;
    // The file is read into a separate list and checked in full before m_rules is touched, so a
    // refused file leaves the page as it was.
    std::vector<Rule> read;
    bool ok = RuleFile::Read(platform::ToUtf8(paths.front()), read);
    // Records of kinds the mail path does not know would be written as rules nobody
    // applies; such a file is refused like a damaged one.
    if (ok)
        ok = std::all_of(read.begin(), read.end(), [](const Rule& r) { return IsKnownType(r.Type); });
    if (!ok) {
        MessageBox(this, ReadIniText(L"PP_Filtering", L"CorruptedFile"),
                   ReadIniText(L"PP_Filtering", L"Kyrix"), MB_OK | MB_ICONERROR);
        return;
    }
    // Everything is marked first so that PlaceRule can reuse the old records. With two masks and
    // an extension stored and a file holding one mask and one size rule, the first mask's key is
    // reused, the size rule gets a new name, and the other two stay marked for Save to delete.
    for (Rule& rule : m_rules)
        rule.isDelete = true;
    // Names in the file are not taken over; a record keeps the name PlaceRule gave it or the one
    // it already had.
    for (const Rule& record : read) {
        Rule& rule = PlaceRule(record.Type, -1);
        rule.Description = record.Description;
        rule.strValue = record.strValue;
        rule.intValue = record.intValue;
        rule.isDelete = record.isDelete;
    }
    // Records that came in marked go behind the live ones, so rows stay records.
    std::stable_partition(m_rules.begin(), m_rules.end(), [](const Rule& r) { return !r.isDelete; });
    FillRulesList();
    UpdateExportButton();
    // Until the Save below succeeds the page counts as changed.
    FlipChangeMarker();
    // Saving uses the check box as it stands: with it off, the imported rules are stored but both
    // policies stay off. A file without live rules, imported while the box is on, leads to the
    // message and the switch-off in Save.
    OnBnClickedSave();
}
