/*
 * Edits one rule through public members: the caller fills the kind, value and description, runs
 * the dialog and reads them back. The kind travels as its display text, and SetRuleType and
 * GetRuleType convert between that text and the numeric code. DoDataExchange moves the members to
 * and from the controls, and the handlers start by saving the controls so that they judge what is
 * on screen. The kind list must be bound and filled before the first load, because the selection
 * is found by text.
 */
#include "exchange/ConsolePanel/DlgRule.h"

#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/UiServices.h"

#include "admin/AdminLink/AdminLink.h"
#include "platform/com/Atl.h"

#include <QComboBox>
#include <QLineEdit>

using namespace ConsolePanel;

namespace {

// OK and Cancel have ids of their own here instead of 1 and 2, so OnInitDialog connects them by
// hand.
enum : int {
    IDC_CAPTION_TYPE = 1024,
    IDC_TYPE = 241,
    IDC_CAPTION_VALUE = 1025,
    IDC_VALUE = 248,
    IDC_CAPTION_DESCRIPTION = 1026,
    IDC_DESCRIPTION = 249,
    IDC_OK = 1027,
    IDC_CANCEL = 1028,
};

const bool kTemplate = RegisterDialogTemplate({
    CDlgRule::IDD,
    457,
    58,
    L"Rule",
    {
        {IDC_CAPTION_TYPE, ControlKind::Label, 7, 7, 36, 8},
        {IDC_TYPE, ControlKind::DropDownList, 7, 17, 189, 12},
        {IDC_CAPTION_VALUE, ControlKind::Label, 208, 7, 32, 10},
        {IDC_VALUE, ControlKind::Edit, 208, 17, 61, 12},
        {IDC_CAPTION_DESCRIPTION, ControlKind::Label, 281, 7, 94, 9},
        {IDC_DESCRIPTION, ControlKind::Edit, 281, 17, 169, 13},
        {IDC_OK, ControlKind::DefPushButton, 331, 37, 50, 14},
        {IDC_CANCEL, ControlKind::PushButton, 400, 37, 50, 14},
    },
});

struct KindText {
    int type;
    const wchar_t* key;
};

// The order in which GetRuleType compares the texts.
const KindText kKinds[] = {
    {2, L"ComboExtension"},           {1, L"ComboMask"}, {4, L"ComboSize"}, {8, L"ComboRecipWithAttach"},
    {10, L"ComboRecipWithoutAttach"},
};

// Sets the section anew each time because the CIniText instance is shared.
std::wstring DlgText(const wchar_t* key) {
    CIniText& ini = CIniText::Instance();
    ini.SetSection(L"Dialog_DlgRule");
    return ini.GetText(key);
}

} // namespace

CDlgRule::CDlgRule(UsedRuleKinds usedKinds, IKRXExchAdminLink* link, QWidget* parent)
    : CDialog(IDD, parent), m_usedKinds(usedKinds), m_link(link) {
    (void)kTemplate;
}

void CDlgRule::DoDataExchange(CDataExchange& dx) {
    DDX_Text(dx, IDC_VALUE, m_strValue);
    DDX_Text(dx, IDC_DESCRIPTION, m_strDescription);
    // Must come before either branch: an unbound combo reports no selection and ignores SetCurSel.
    ConsolePanel::DDX_Control(dx, IDC_TYPE, m_typeList);
    if (dx.Saving()) {
        m_nTypeIndex = m_typeList.GetCurSel();
        m_strType = m_nTypeIndex == CB_ERR ? std::wstring() : m_typeList.GetLBText(m_nTypeIndex);
        return;
    }
    // The index is only a fallback, since a text match below replaces it. An empty m_strType is a
    // prefix of every item and so selects the first one.
    m_typeList.SetCurSel(m_nTypeIndex);
    // The first item from the top that begins with the text, ignoring case.
    QString prefix = QString::fromStdWString(m_strType);
    for (int i = 0; i < m_typeList.GetCount(); ++i)
        if (QString::fromStdWString(m_typeList.GetLBText(i)).startsWith(prefix, Qt::CaseInsensitive)) {
            m_typeList.SetCurSel(i);
            break;
        }
}

// Extension and Mask always take positions 0 and 1, so every position from 2 on is a numeric kind
// whichever kinds are left out. With the size taken, position 2 is a recipient limit.
// OnBnClickedOk relies on this order.
void CDlgRule::FillTypeList() {
    m_typeTexts.clear();
    m_typeTexts.push_back(DlgText(L"ComboExtension"));
    m_typeTexts.push_back(DlgText(L"ComboMask"));
    if (!m_usedKinds.size)
        m_typeTexts.push_back(DlgText(L"ComboSize"));
    if (!m_usedKinds.recipWithAttach)
        m_typeTexts.push_back(DlgText(L"ComboRecipWithAttach"));
    if (!m_usedKinds.recipWithoutAttach)
        m_typeTexts.push_back(DlgText(L"ComboRecipWithoutAttach"));
    m_bTypesFilled = true;
}

// Changes just the member. The list follows at the next UpdateData(false), so a call before the
// dialog opens takes effect during initialization.
void CDlgRule::SetRuleType(int type) {
    for (const KindText& kind : kKinds)
        if (kind.type == type)
            m_strType = DlgText(kind.key);
}

// Compares with the current UI texts, so m_strType must hold a complete kind text; a prefix that
// was enough to select an item gives -1.
int CDlgRule::GetRuleType() const {
    for (const KindText& kind : kKinds)
        if (m_strType == DlgText(kind.key))
            return kind.type;
    return -1;
}

bool CDlgRule::OnInitDialog() {
    CIniText& ini = CIniText::Instance();
    ini.SetSection(L"Dialog_DlgRule");
    setWindowTitle(QString::fromStdWString(ini.GetText(L"Title")));
    SetDlgItemText(IDC_CAPTION_TYPE, ini.GetText(L"CaptionType"));
    SetDlgItemText(IDC_CAPTION_VALUE, ini.GetText(L"CaptionValue"));
    SetDlgItemText(IDC_CAPTION_DESCRIPTION, ini.GetText(L"CaptionDescription"));
    SetDlgItemText(IDC_OK, ini.GetText(L"ButtonOk"));
    SetDlgItemText(IDC_CANCEL, ini.GetText(L"ButtonCancel"));
    // Skipped when the caller has already filled the texts, for example to read GetTypeTexts
    // before opening.
    if (!m_bTypesFilled)
        FillTypeList();
    // Binds the combo ahead of the full exchange, because ResetContent and AddString do nothing on
    // an unbound one.
    ConsolePanel::CDataExchange bind(*this, false);
    ConsolePanel::DDX_Control(bind, IDC_TYPE, m_typeList);
    m_typeList.ResetContent();
    for (const std::wstring& text : m_typeTexts)
        m_typeList.AddString(text);
    if (!m_connected) {
        m_connected = true;
        OnChanged(IDC_TYPE, [this] { OnCbnSelchangeType(); });
        OnClicked(IDC_OK, [this] { OnBnClickedOk(); });
        OnClicked(IDC_CANCEL, [this] { OnCancel(); });
    }
    // Comes after the list is filled, or there would be no item to match m_strType against.
    UpdateData(false);
    return true;
}

void CDlgRule::OnCbnSelchangeType() {
    UpdateData(true);
    if (m_strType == DlgText(L"ComboRecipWithAttach") || m_strType == DlgText(L"ComboRecipWithoutAttach")) {
        std::wstring version;
        CComBSTR answer;
        // No link, a failed call or no answer leaves the version empty, and the chosen kind is
        // then accepted.
        if (m_link && SUCCEEDED(m_link->GetExchangeVersion(&answer)) && answer)
            version.assign(answer, answer.Length());
        if (version == L"E2000") {
            MessageBox(this, DlgText(L"NotSupportE2000"), DlgText(L"Kyrix"), MB_OK);
            m_typeList.SetCurSel(
                m_typeList.FindStringExact(-1, m_typeTexts.empty() ? L"" : m_typeTexts.front()));
            m_nTypeIndex = 2;
            // The text decides the outcome: the UpdateData(false) below applies the index first
            // and then moves to the item that begins with m_strType, here the extension kind.
            SetRuleType(2);
        }
    }
    UpdateData(false);
}

void CDlgRule::OnBnClickedOk() {
    UpdateData(true);
    // Positions 0 and 1 hold texts and are not checked.
    if (m_nTypeIndex >= 2 && m_nTypeIndex <= 4) {
        for (size_t i = 0; i < m_strValue.size(); ++i) {
            // Signs, blanks and decimal points are refused too. For "12a4" the loop stops at index
            // 2 and selects just the "a", so typing replaces it.
            if (m_strValue[i] >= L'0' && m_strValue[i] <= L'9')
                continue;
            auto* edit = Item<QLineEdit>(IDC_VALUE);
            edit->setFocus();
            edit->setSelection(static_cast<int>(i), 1);
            MessageBox(this, DlgText(L"NotANum"), DlgText(L"Kyrix"), MB_OK);
            return;
        }
    }
    OnOK();
}
