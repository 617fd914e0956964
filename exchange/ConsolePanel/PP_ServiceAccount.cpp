/*
 * Shows one account name and whether a password is stored, and writes both back once the server
 * has checked the pair. Values travel through m_user and m_password: UpdateData(false) puts them
 * into the two fields and UpdateData(true) takes them out again. A successful load or save ends
 * with CommitAll followed by OnInputChanged, so later edits are judged against what the server
 * holds. The first display and a node switch share Load, and the button and SaveFromKillFocus
 * share OnSave.
 */
#include "exchange/ConsolePanel/PP_ServiceAccount.h"

#include "exchange/ConsolePanel/ErrorBox.h"
#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/ServerLinkImpl.h"
#include "exchange/ConsolePanel/SettingValues.h"
#include "exchange/ConsolePanel/Splitters.h"
#include "exchange/ConsolePanel/SystemColors.h"
#include "exchange/ConsolePanel/UiServices.h"

#include "Common/Helpers/ServiceUtils.h"

#include <QLineEdit>

#include <string.h>

using namespace ConsolePanel;

namespace {

enum : int {
    IDC_CAPTION_USER = 1146,
    IDC_EDIT_USER = 1147,
    IDC_CAPTION_PASSWORD = 1148,
    IDC_EDIT_PASSWORD = 1149,
    IDC_LINE = 219,
    IDC_SCROLLBAR = 2056,
};

constexpr const wchar_t* kUser = L"ServiceAccount\\User";
constexpr const wchar_t* kPasswordName = L"ServiceAccount\\Password";

// The initializer runs the registration during static initialization, before a page is built with
// the same IDD. The constructor mentions kTemplate only so that the constant counts as used.
const bool kTemplate = RegisterDialogTemplate({
    CPP_ServiceAccount::IDD,
    382,
    200,
    L"Service account",
    {
        {IDC_CAPTION_USER, ControlKind::Label, 8, 32, 100, 10},
        {IDC_EDIT_USER, ControlKind::Edit, 110, 30, 200, 13},
        {IDC_CAPTION_PASSWORD, ControlKind::Label, 8, 52, 100, 10},
        {IDC_EDIT_PASSWORD, ControlKind::Edit, 110, 50, 200, 13, kPassword},
        {IDC_LINE, ControlKind::SplitterLine, 6, 74, 360, 2},
        {kSaveButtonId, ControlKind::DefPushButton, 316, 80, 50, 14},
        {IDC_SCROLLBAR, ControlKind::VScrollBar, 372, 30, 10, 150},
    },
});

} // namespace

CPP_ServiceAccount::CPP_ServiceAccount() : CPPageMMC(IDD) {
    (void)kTemplate;
    UseScrolling({IDC_SCROLLBAR, ScrollMath::Layout::A, 300, {kSaveButtonId}, kSaveButtonId});
    AddMovingControl(kSaveButtonId);
    AddStretchingControl(IDC_LINE);
}

void CPP_ServiceAccount::DoDataExchange(CDataExchange& dx) {
    CPPageMMC::DoDataExchange(dx);
    DDX_Text(dx, IDC_EDIT_USER, m_user.Value());
    DDX_Text(dx, IDC_EDIT_PASSWORD, m_password.Value());
    DDX_Control(dx, IDC_LINE, m_line);
}

bool CPP_ServiceAccount::OnInitDialog() {
    Guarded(
        [this] {
            CPPageMMC::OnInitDialog();
            CIniText& ini = CIniText::Instance();
            ini.SetSection(L"PP_ServiceAccount");
            SetDlgItemText(IDC_CAPTION_USER, ini.GetText(L"CaptionUser"));
            SetDlgItemText(IDC_CAPTION_PASSWORD, ini.GetText(L"CaptionPassword"));
            SetDlgItemText(kSaveButtonId, ini.GetText(L"ButtonSave"));
            // m_line starts as null and is filled by DDX_Control during an exchange, so this call
            // has to come before SetColor.
            UpdateData(false);
            m_line->SetColor(RGB(64, 133, 8));
            for (int id : {IDC_CAPTION_USER, IDC_EDIT_USER, IDC_CAPTION_PASSWORD, IDC_EDIT_PASSWORD})
                UseWindowColors(id);
            OnClicked(kSaveButtonId, [this] { OnSave(); });
            OnChanged(IDC_EDIT_USER, [this] { OnInputChanged(); });
            OnChanged(IDC_EDIT_PASSWORD, [this] { OnInputChanged(); });
            Load();
            // FillData ends with the same call, but a failed load does not get that far, so the
            // state is brought up to date here for both outcomes.
            OnInputChanged();
        },
        ShowErrorOnSave);
    return true;
}

void CPP_ServiceAccount::Load() {
    LoadOrEmpty([this] { FillData(); },
                [this] {
                    m_user = CString();
                    m_password = CString();
                },
                [this] {
                    // The hint text lives in the widget and not in a member, so emptying
                    // m_password does not remove it; without this step a failed load could still
                    // show the hint of the previous one.
                    if (auto* edit = Item<QLineEdit>(IDC_EDIT_PASSWORD))
                        edit->setPlaceholderText(QString());
                },
                ShowErrorOnNodeSwitched);
}

void CPP_ServiceAccount::FillData() {
    IKRXExchAdminLink& link = Client();
    const std::wstring root = kProductLineRoot;
    // Both reads come before the first change to a member, so an exception from either one leaves
    // no half-filled pair behind.
    PropertyMap user = ReadSettings(link, root, {kUser});
    PropertyMap password = ReadProtectedSettings(link, root, {kPasswordName});
    m_user = AsText(user[kUser]);
    // Whatever came back is not shown: only a password typed here is ever written.
    bool passwordSet = password.find(kPasswordName) != password.end();
    m_password = CString();
    UpdateData(false);
    // The hint depends on whether the name came back at all, not on its text: a stored password
    // arrives as an empty text and still gives the hint, while a missing entry gives none.
    if (auto* edit = Item<QLineEdit>(IDC_EDIT_PASSWORD)) {
        CIniText::Instance().SetSection(L"PP_ServiceAccount");
        edit->setPlaceholderText(
            passwordSet ? QString::fromStdWString(CIniText::Instance().GetText(L"PasswordUnchanged"))
                        : QString());
    }
    // The order matters: the fields are filled first, then the inputs are listed, then their
    // values are committed. Committing earlier would make the freshly loaded values look like
    // edits.
    RegisterArgs();
    checkarg::CommitAll(m_args);
    OnInputChanged();
}

void CPP_ServiceAccount::RegisterArgs() {
    // Runs on each load, so the list is cleared first; otherwise a node switch would add the same
    // two pointers again.
    m_args.clear();
    m_args.push_back(&m_user);
    m_args.push_back(&m_password);
}

void CPP_ServiceAccount::OnSave() {
    Guarded(
        [this] {
            UpdateData(true);
            IKRXExchAdminLink& link = Client();
            const std::wstring root = kProductLineRoot;
            CComBSTR user(m_user.Value().c_str());
            CComBSTR password(m_password.Value().c_str());
            // Starts as a refusal, so a call that succeeds without setting the result does not let
            // the pair through.
            ULONG result = 1;
            HRESULT checked = link.CheckAccountExistence(user, password, &result);
            // The code is kept in a variable instead of being thrown at once, because the password
            // copy has to be wiped before the exception leaves. The refusal and the accepted case
            // below wipe it too; a new exit added here needs the same.
            if (FAILED(checked)) {
                WipeSecret(password.m_str);
                throw HRXEx(checked);
            }
            if (result != 0) {
                WipeSecret(password.m_str);
                CIniText& ini = CIniText::Instance();
                ini.SetSection(L"PP_ServiceAccount");
                ConsolePanel::MessageBox(this, ini.GetText(L"BadPasswordOrName"), ini.GetText(L"Kyrix"),
                                         MB_OK);
                return;
            }
            WipeSecret(password.m_str);
            {
                PropertyMap map;
                map[kUser] = CComVariant(m_user.Value().c_str());
                CVariantArray pairs;
                HRXEx hr;
                hr = link.SetSettings(CComBSTR(root.c_str()), ServiceUtils::Map2SafeArray(map, pairs));
            }
            // An empty field means that nothing was typed, so the stored password is left alone
            // and only the user name is written.
            if (!m_password.Value().empty()) {
                PropertyMap map;
                map[kPasswordName] = CComVariant(m_password.Value().c_str());
                CVariantArray pairs;
                SAFEARRAY* array = ServiceUtils::Map2SafeArray(map, pairs);
                HRESULT written = link.SetProtectedSettings(CComBSTR(root.c_str()), array);
                // The map holds its own copy of the password. It is wiped after the call has used
                // it and before the result is tested, so a failed write clears it as well.
                WipeSecret(map[kPasswordName].bstrVal);
                if (FAILED(written))
                    throw HRXEx(written);
            }
            // A failed password write throws past this line, so the inputs still count as changed
            // and the save can be repeated.
            checkarg::CommitAll(m_args);
            OnInputChanged();
        },
        ShowErrorOnSave);
}

// Text typed but not saved is replaced by the stored values, and the password field becomes empty
// again.
void CPP_ServiceAccount::OnNodeSwitched() {
    Guarded([this] { Load(); }, ShowErrorOnNodeSwitched);
}

void CPP_ServiceAccount::SaveFromKillFocus() {
    OnSave();
}
