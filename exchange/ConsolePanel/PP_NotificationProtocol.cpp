/*
 * Edits which of three protocols a server sends its notifications with, along with their account
 * settings, and sends a test message over the one picked. The tables at the top drive the page:
 * loading, showing, saving and tracking loop over them, so their order is shared with m_texts and
 * m_clsids. FillData reads the server's values into the members, and UpdateData(false) carries
 * them to the controls; saving runs the other way and begins with UpdateData(true). The class ids
 * that FillData keeps link a radio index to a sender on the server, so saving and testing depend
 * on an earlier load.
 */
#include "exchange/ConsolePanel/PP_NotificationProtocol.h"

#include "exchange/ConsolePanel/ErrorBox.h"
#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/ServerLinkImpl.h"
#include "exchange/ConsolePanel/SettingValues.h"
#include "exchange/ConsolePanel/Splitters.h"
#include "exchange/ConsolePanel/SystemColors.h"
#include "exchange/ConsolePanel/UiServices.h"

#include "Common/Helpers/ServiceUtils.h"
#include "platform/base/Text.h"

#include <QGroupBox>
#include <QLineEdit>
#include <QRadioButton>

#include <fstream>
#include <iterator>
#include <set>

#include <string.h>

using namespace ConsolePanel;

namespace {

enum : int {
    IDC_GROUP_PROTOCOL = 1107,
    IDC_GROUP_MAPI = 1115,
    IDC_GROUP_SMTP = 1117,
    IDC_GROUP_HTTP = 1125,
    IDC_GROUP_TEST = 1131,
    IDC_RADIO_MAPI = 1141,
    IDC_RADIO_SMTP = 1142,
    IDC_RADIO_HTTP = 1143,
    IDC_COMBO_VERSION = 1145,
    IDC_LABEL_VERSION = 1138,
    IDC_LINE = 219,
    IDC_SCROLLBAR = 1110,
    IDC_SEND_TEST = 2054,
    IDC_BROWSE = 2055,
};

// The position in both arrays is the protocol index: the radio at i belongs to the class id at i,
// which FillData stores in m_clsids[i]. The two must be reordered together.
const int kRadios[3] = {IDC_RADIO_MAPI, IDC_RADIO_SMTP, IDC_RADIO_HTTP};
const wchar_t* const kClsidNames[3] = {L"NotificationProtocol\\MAPI\\CLSID",
                                       L"NotificationProtocol\\SMTP\\CLSID",
                                       L"NotificationProtocol\\HTTP\\CLSID"};
constexpr const wchar_t* kVersion = L"NotificationProtocol\\HTTP\\ExchangeVersion";

struct TextInput {
    const wchar_t* name;
    int edit;
    // A secret is read and written through the protected settings calls and not with the other
    // values, and the text that comes back for it is never put into the edit.
    bool secret;
};
// The tracked texts: the page's m_texts in this order.
const TextInput kTexts[14] = {
    {L"NotificationProtocol\\MAPI\\MailBox", 253, false},
    {L"NotificationProtocol\\MAPI\\Password", 1116, true},
    {L"NotificationProtocol\\MAPI\\Server", 254, false},
    {L"NotificationProtocol\\SMTP\\MailBox", 255, false},
    {L"NotificationProtocol\\SMTP\\Password", 1123, true},
    {L"NotificationProtocol\\SMTP\\Server", 256, false},
    {L"NotificationProtocol\\SMTP\\Port", 259, false},
    {L"NotificationProtocol\\HTTP\\MailBox", 257, false},
    {L"NotificationProtocol\\HTTP\\Password", 1128, true},
    {L"NotificationProtocol\\HTTP\\Url", 258, false},
    {L"NotificationProtocol\\Test\\To", 260, false},
    {L"NotificationProtocol\\Test\\Subject", 1134, false},
    {L"NotificationProtocol\\Test\\Message", 261, false},
    {L"NotificationProtocol\\Test\\Attach", 1137, false},
};
// Positions of the test fields in kTexts. The rows before 10 are protocol settings, and
// RegisterArgs splits the list at that point, so a row inserted above the test rows has to shift
// all four numbers.
enum { kTestTo = 10, kTestSubject = 11, kTestMessage = 12, kTestAttach = 13 };

struct Caption {
    int id;
    const wchar_t* key;
};
// Labels with the same wording share a key, as 1118, 1121 and 1126 do with CaptionMailBox. The ids
// listed here also get the window colours in OnInitDialog.
const Caption kCaptions[] = {
    {IDC_GROUP_PROTOCOL, L"GroupCurrentProtocol"},
    {IDC_GROUP_MAPI, L"GroupMAPISettings"},
    {IDC_GROUP_SMTP, L"GroupSMTPSettings"},
    {IDC_GROUP_HTTP, L"GroupHTTPSettings"},
    {IDC_GROUP_TEST, L"GroupTest"},
    {IDC_RADIO_MAPI, L"RadioMAPI"},
    {IDC_RADIO_SMTP, L"RadioSMTP"},
    {IDC_RADIO_HTTP, L"RadioHTTP"},
    {1118, L"CaptionMailBox"},
    {1119, L"CaptionPassword"},
    {1120, L"CaptionServer"},
    {1121, L"CaptionMailBox"},
    {1122, L"CaptionPassword"},
    {1124, L"CaptionServer"},
    {1130, L"CaptionPort"},
    {1126, L"CaptionMailBox"},
    {1127, L"CaptionPassword"},
    {1129, L"CaptionServiceUrl"},
    {IDC_LABEL_VERSION, L"CaptionVersion"},
    {1132, L"CaptionTo"},
    {1133, L"CaptionSubject"},
    {1135, L"CaptionMessage"},
    {1136, L"CaptionAttach"},
    {IDC_SEND_TEST, L"ButtonSendTestMessage"},
    {kSaveButtonId, L"ButtonSave"},
};

// Registered at program start, when this constant is initialised. The edit ids must agree with
// those in kTexts, and the three edits marked secret there carry kPassword here.
const bool kTemplate = RegisterDialogTemplate({
    CPP_NotificationProtocol::IDD,
    442,
    366,
    L"Dialog",
    {
        {IDC_GROUP_PROTOCOL, ControlKind::GroupBox, 11, 21, 50, 307},
        {kSaveButtonId, ControlKind::DefPushButton, 378, 345, 50, 14},
        {IDC_LINE, ControlKind::SplitterLine, 6, 334, 421, 2},
        {IDC_SCROLLBAR, ControlKind::VScrollBar, 432, 23, 10, 257},
        {IDC_GROUP_MAPI, ControlKind::GroupBox, 66, 21, 189, 89},
        {1118, ControlKind::Label, 76, 39, 49, 8},
        {253, ControlKind::Edit, 130, 39, 118, 14},
        {1119, ControlKind::Label, 76, 61, 49, 8},
        {1116, ControlKind::Edit, 130, 61, 118, 14, kPassword},
        {IDC_RADIO_MAPI, ControlKind::AutoRadioButton, 17, 60, 40, 10},
        {IDC_RADIO_SMTP, ControlKind::AutoRadioButton, 17, 164, 40, 10},
        {IDC_RADIO_HTTP, ControlKind::AutoRadioButton, 17, 264, 40, 10},
        {1120, ControlKind::Label, 76, 85, 49, 8},
        {254, ControlKind::Edit, 130, 85, 117, 14},
        {IDC_GROUP_SMTP, ControlKind::GroupBox, 66, 112, 190, 110},
        {1121, ControlKind::Label, 76, 130, 49, 8},
        {255, ControlKind::Edit, 130, 130, 117, 14},
        {1122, ControlKind::Label, 76, 151, 49, 8},
        {1123, ControlKind::Edit, 130, 151, 117, 14, kPassword},
        {1124, ControlKind::Label, 76, 176, 49, 8},
        {256, ControlKind::Edit, 130, 176, 117, 14},
        {IDC_GROUP_HTTP, ControlKind::GroupBox, 66, 224, 190, 104},
        {1126, ControlKind::Label, 76, 242, 49, 8},
        {257, ControlKind::Edit, 130, 242, 116, 14},
        {1127, ControlKind::Label, 76, 264, 49, 8},
        {1128, ControlKind::Edit, 130, 264, 115, 14, kPassword},
        {1129, ControlKind::Label, 76, 288, 49, 8},
        {258, ControlKind::Edit, 130, 288, 115, 14},
        {1130, ControlKind::Label, 76, 200, 49, 8},
        {259, ControlKind::Edit, 130, 200, 117, 14},
        {IDC_GROUP_TEST, ControlKind::GroupBox, 262, 21, 165, 307},
        {1132, ControlKind::Label, 269, 54, 49, 8},
        {260, ControlKind::Edit, 323, 54, 95, 14},
        {1133, ControlKind::Label, 269, 77, 49, 8},
        {1134, ControlKind::Edit, 323, 78, 96, 14},
        {1135, ControlKind::Label, 269, 101, 49, 8},
        {261, ControlKind::MultiLineEdit, 323, 101, 96, 116},
        {1136, ControlKind::Label, 269, 225, 49, 8},
        {1137, ControlKind::Edit, 323, 226, 68, 14},
        {IDC_SEND_TEST, ControlKind::PushButton, 340, 304, 79, 14},
        {IDC_BROWSE, ControlKind::PushButton, 395, 225, 24, 14, kVisible, L"..."},
        {IDC_LABEL_VERSION, ControlKind::Label, 76, 308, 49, 8},
        {IDC_COMBO_VERSION, ControlKind::DropDownList, 130, 308, 115, 12},
    },
});

// The file's bytes; false when it cannot be read.
bool ReadFileBytes(const std::wstring& name, std::string& bytes) {
    // Opened in binary mode because attachments are sent byte for byte, without any change to line
    // ends.
    std::ifstream in(platform::ToUtf8(name), std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Reaching the end of the file is the normal outcome, so only bad() counts as a failure. An
    // empty file succeeds with no bytes.
    return !in.bad();
}

} // namespace

CPP_NotificationProtocol::CPP_NotificationProtocol() : CPPageMMC(IDD) {
    (void)kTemplate;
    UseScrolling({IDC_SCROLLBAR, ScrollMath::Layout::A, 630, {kSaveButtonId}, kSaveButtonId});
    for (int id : {kSaveButtonId, int(IDC_SEND_TEST), int(IDC_BROWSE)})
        AddMovingControl(id);
    // The test group, its four edits and the line take part in stretching; the three protocol
    // groups on the left do not.
    for (int id : {int(IDC_GROUP_TEST), 260, 1134, 261, 1137, int(IDC_LINE)})
        AddStretchingControl(id);
}

void CPP_NotificationProtocol::DoDataExchange(CDataExchange& dx) {
    CPPageMMC::DoDataExchange(dx);
    DDX_Control(dx, IDC_LINE, m_line);
    for (size_t i = 0; i < m_texts.size(); ++i)
        DDX_Text(dx, kTexts[i].edit, m_texts[i].Value());
    DDX_Control(dx, IDC_COMBO_VERSION, m_version.Combo());
    // The radios have no exchange call of their own, so their state is converted to and from an
    // index by hand, in the direction the exchange runs.
    if (dx.Saving())
        m_protocol = SelectedRadio();
    else
        SelectRadio(m_protocol.Value());
}

// Returns 3, one past the last protocol, when no radio is checked. GetProtocolCLSID turns that
// value into the class id of MAPI.
int CPP_NotificationProtocol::SelectedRadio() const {
    for (int i = 0; i < 3; ++i)
        if (auto* radio = Item<QRadioButton>(kRadios[i]); radio && radio->isChecked())
            return i;
    return 3;
}

void CPP_NotificationProtocol::SelectRadio(int index) {
    for (int i = 0; i < 3; ++i)
        if (auto* radio = Item<QRadioButton>(kRadios[i]))
            radio->setChecked(i == index);
}

bool CPP_NotificationProtocol::OnInitDialog() {
    Guarded(
        [this] {
            CPPageMMC::OnInitDialog();
            CIniText& ini = CIniText::Instance();
            ini.SetSection(L"PP_NotificationProtocol");
            for (const Caption& caption : kCaptions)
                SetDlgItemText(caption.id, ini.GetText(caption.key));
            // DoDataExchange binds m_line and the version combo to their controls, so this call
            // must come before the colour is set and the entries are added.
            UpdateData(false);
            m_line->SetColor(RGB(64, 133, 8));
            // The position of an entry is the value stored on the server, so the order of these
            // two calls matters. Both must be in place before Load, because FillData rejects a
            // version that is not below the number of entries.
            m_version.Combo().AddString(ini.GetText(L"ExchangeVersion2007"));
            m_version.Combo().AddString(ini.GetText(L"ExchangeVersion2010"));
            for (int id :
                 {IDC_GROUP_PROTOCOL, IDC_GROUP_MAPI, IDC_GROUP_SMTP, IDC_GROUP_HTTP, IDC_GROUP_TEST})
                if (auto* box = Item<QGroupBox>(id)) {
                    QFont bold = box->font();
                    bold.setBold(true);
                    box->setFont(bold);
                    // The controls inside keep the page's font.
                    for (QWidget* child : box->findChildren<QWidget*>())
                        child->setFont(font());
                }
            for (const Caption& caption : kCaptions)
                UseWindowColors(caption.id);
            for (const TextInput& input : kTexts) {
                UseWindowColors(input.edit);
                OnChanged(input.edit, [this] { OnInputChanged(); });
            }
            for (int radio : kRadios)
                OnClicked(radio, [this] { OnInputChanged(); });
            OnChanged(IDC_COMBO_VERSION, [this] { OnInputChanged(); });
            OnClicked(kSaveButtonId, [this] { OnBnClickedSave(); });
            OnClicked(IDC_SEND_TEST, [this] { OnBnClickedSendTestMessage(); });
            OnClicked(IDC_BROWSE, [this] { OnBnClickedBrowseAttachment(); });
            Load();
            OnInputChanged();
        },
        ShowErrorOnSave);
    return true;
}

// Wraps FillData so that a failed read leaves an empty page and not the values of an earlier load,
// which could be taken for those of the server.
void CPP_NotificationProtocol::Load() {
    try {
        FillData();
    } catch (const HRXEx& error) {
        for (auto& text : m_texts)
            text = CString();
        m_protocol = 3;
        m_version.Combo().SetCurSel(CB_ERR);
        UpdateData(false);
        // The placeholder is the sign for a stored password, so it has to go as well when nothing
        // could be read.
        for (const TextInput& input : kTexts)
            if (auto* edit = Item<QLineEdit>(input.edit); edit && input.secret)
                edit->setPlaceholderText(QString());
        DropTrackedInputs();
        ShowErrorOnNodeSwitched(error);
    }
}

// Collects the names from the tables first, so that the plain values and the passwords are fetched
// with one call each.
void CPP_NotificationProtocol::FillData() {
    std::vector<std::wstring> names;
    for (const TextInput& input : kTexts)
        if (!input.secret)
            names.push_back(input.name);
    names.push_back(kVersion);
    for (const wchar_t* clsid : kClsidNames)
        names.push_back(clsid);
    std::vector<std::wstring> secretNames;
    for (const TextInput& input : kTexts)
        if (input.secret)
            secretNames.push_back(input.name);

    IKRXExchAdminLink& link = Client();
    PropertyMap map = ReadSettings(link, kProductLineRoot, names);
    PropertyMap secrets = ReadProtectedSettings(link, kProductLineRoot, secretNames);
    HRXEx hr;
    CComBSTR selected;
    hr = link.GetSelectedNotificator(&selected.m_str);

    // The class ids must be stored before GetProtocolIndex is called further down, since it
    // compares the selected one with them.
    for (int i = 0; i < 3; ++i)
        m_clsids[i] = AsText(map[kClsidNames[i]]);
    CIniText::Instance().SetSection(L"PP_NotificationProtocol");
    for (size_t i = 0; i < m_texts.size(); ++i) {
        if (!kTexts[i].secret) {
            m_texts[i] = AsText(map[kTexts[i].name]);
            continue;
        }
        // Whatever came back is not shown: only a password typed here is ever written.
        m_texts[i] = CString();
        // Only the presence of the name among the protected settings is used. If it is there, the
        // empty edit shows the hint that the password is unchanged.
        if (auto* edit = Item<QLineEdit>(kTexts[i].edit))
            edit->setPlaceholderText(
                secrets.count(kTexts[i].name)
                    ? QString::fromStdWString(ReadIniText(L"PP_ServiceAccount", L"PasswordUnchanged"))
                    : QString());
    }
    CComVariant version = map[kVersion];
    CComVariant number;
    int index = CB_ERR;
    // Accepts whatever converts to an integer and names an entry of the combo. With two entries, a
    // stored text "1" selects the second one, while 5, -1 or a missing value selects nothing.
    if (version.vt != VT_EMPTY && SUCCEEDED(VariantChangeType(&number, &version, 0, VT_I4)) &&
        number.lVal >= 0 && number.lVal < m_version.Combo().GetCount())
        index = number.lVal;
    m_version.Combo().SetCurSel(index);
    m_protocol =
        GetProtocolIndex(selected.m_str ? std::wstring(selected.m_str, selected.Length()) : std::wstring());
    UpdateData(false);
    RegisterArgs();
    checkarg::CommitAll(m_args);
    OnInputChanged();
}

// Compares exactly and in a fixed order, so if two protocols had the same class id the earlier one
// would win. An id that matches none of the three is shown as MAPI.
int CPP_NotificationProtocol::GetProtocolIndex(const std::wstring& clsid) const {
    // A sender without a class id (the web-service one is not installed) is never the
    // one in use.
    if (clsid.empty())
        return MAPI;
    if (clsid == m_clsids[MAPI])
        return MAPI;
    if (clsid == m_clsids[SMTP])
        return SMTP;
    if (clsid == m_clsids[HTTP])
        return HTTP;
    return MAPI;
}

// Any index other than SMTP or HTTP, including the 3 for no selection, gives the class id of MAPI.
// This mirrors the fallback in GetProtocolIndex.
const std::wstring& CPP_NotificationProtocol::GetProtocolCLSID(int index) const {
    if (index == SMTP)
        return m_clsids[SMTP];
    if (index == HTTP)
        return m_clsids[HTTP];
    return m_clsids[MAPI];
}

// Enters the protocol, the ten protocol texts, the version and then the test fields. The list is
// cleared first because FillData calls this on each load, and the inputs would otherwise be
// entered again.
void CPP_NotificationProtocol::RegisterArgs() {
    m_args.clear();
    m_args.push_back(&m_protocol);
    for (size_t i = 0; i < kTestTo; ++i)
        m_args.push_back(&m_texts[i]);
    m_args.push_back(&m_version);
    for (size_t i = kTestTo; i < m_texts.size(); ++i)
        m_args.push_back(&m_texts[i]);
}

// Writes in three steps: plain settings, typed passwords, then the selected sender. The selection
// comes last, so a failed password write throws before the server is switched to another protocol.
void CPP_NotificationProtocol::OnBnClickedSave() {
    Guarded(
        [this] {
            UpdateData(true);
            PropertyMap settings;
            PropertyMap secrets;
            for (size_t i = 0; i < m_texts.size(); ++i) {
                // An empty password edit means that nothing was typed, as FillData never fills it.
                // It is left out of the write, and the password on the server stays as it is.
                if (!kTexts[i].secret)
                    settings[kTexts[i].name] = CComVariant(m_texts[i].Value().c_str());
                else if (!m_texts[i].Value().empty())
                    secrets[kTexts[i].name] = CComVariant(m_texts[i].Value().c_str());
            }
            // Without a selection this stores -1, which FillData turns back into an empty
            // selection on the next load.
            settings[kVersion] = CComVariant(static_cast<LONG>(m_version.Combo().GetCurSel()));
            IKRXExchAdminLink& link = Client();
            CComBSTR root(kProductLineRoot);
            HRXEx hr;
            {
                CVariantArray pairs;
                hr = link.SetSettings(root, ServiceUtils::Map2SafeArray(settings, pairs));
            }
            if (!secrets.empty()) {
                CVariantArray pairs;
                SAFEARRAY* array = ServiceUtils::Map2SafeArray(secrets, pairs);
                // The result is kept as a plain HRESULT and thrown only after the loop, so the
                // password copies in the map are wiped after a failed write too.
                HRESULT written = link.SetProtectedSettings(root, array);
                for (auto& [name, value] : secrets)
                    if (value.vt == VT_BSTR)
                        WipeSecret(value.bstrVal);
                if (FAILED(written))
                    throw HRXEx(written);
            }
            hr = link.SetSelectedNotificator(CComBSTR(GetProtocolCLSID(m_protocol.Value()).c_str()));
            // Reached only when no step before it has thrown, so a failed save leaves the inputs
            // uncommitted.
            checkarg::CommitAll(m_args);
            OnInputChanged();
        },
        ShowErrorOnSave);
}

// Sends the class id of the radio now checked, the three test texts and the attachments. The
// mailbox, server and password edits are not passed along, so changes to them have to be saved
// before a test can make use of them.
void CPP_NotificationProtocol::OnBnClickedSendTestMessage() {
    Guarded(
        [this] {
            UpdateData(true);
            PropertyMap parameters;
            for (int i : {int(kTestTo), int(kTestSubject), int(kTestMessage)})
                parameters[kTexts[i].name] = CComVariant(m_texts[i].Value().c_str());
            // Going through a set means that a path listed twice is attached once.
            std::set<std::wstring> files;
            SplitStringToSet(m_texts[kTestAttach].Value(), L";", files);
            PropertyMap attachments;
            for (const std::wstring& file : files) {
                std::string bytes;
                // A file that cannot be read is left out, and the message is sent with the
                // remaining ones.
                if (!ReadFileBytes(file, bytes))
                    continue;
                CComVariant content;
                content.vt = VT_BSTR;
                // The BSTR serves as a byte container: its length is set in bytes, and the content
                // is not converted to wide characters. A file of 5 bytes gives a byte length of 5,
                // although SysStringLen would report 2, so the receiver has to ask for the byte
                // length.
                content.bstrVal = SysAllocStringByteLen(bytes.data(), static_cast<UINT>(bytes.size()));
                attachments[file] = content;
            }
            CVariantArray parameterPairs;
            CVariantArray attachmentPairs;
            SAFEARRAY* parameterArray = ServiceUtils::Map2SafeArray(parameters, parameterPairs);
            SAFEARRAY* attachmentArray = ServiceUtils::Map2SafeArray(attachments, attachmentPairs);
            HRXEx hr;
            hr = Client().SendTestMessage(CComBSTR(GetProtocolCLSID(SelectedRadio()).c_str()), parameterArray,
                                          attachmentArray);
        },
        ShowErrorOnBnClicked);
}

// Adds the picked files to those already listed. A cancelled dialog returns before anything on the
// page is touched.
void CPP_NotificationProtocol::OnBnClickedBrowseAttachment() {
    Guarded(
        [this] {
            FileDialogRequest request;
            request.multiSelect = true;
            request.overwritePrompt = true;
            std::vector<std::wstring> paths;
            if (!RunFileDialog(this, request, paths))
                return;
            // Takes in what has been typed in all fields first, because UpdateData(false) below
            // writes every member back and would otherwise overwrite unsaved input.
            UpdateData(true);
            std::wstring& text = m_texts[kTestAttach].Value();
            // Uses the separator that the test message splits on, and puts none before the first
            // path: "a.txt" with b.txt and c.txt picked becomes "a.txt;b.txt;c.txt".
            for (const std::wstring& path : paths)
                text += (text.empty() ? L"" : L";") + path;
            UpdateData(false);
            OnInputChanged();
        },
        ShowErrorOnBnClicked);
}

void CPP_NotificationProtocol::OnNodeSwitched() {
    Guarded([this] { Load(); }, ShowErrorOnNodeSwitched);
}

// Takes the same path as the Save button, so untouched password edits are left out of this write
// as well.
void CPP_NotificationProtocol::SaveFromKillFocus() {
    OnBnClickedSave();
}
