/*
 * Runs the property page that shows and edits one group named by the server link. Loading reads
 * the group's settings, fills the two combos and turns the stored list file into readable lines.
 * Saving goes the other way: the text is cleaned, split and turned back into file bytes, and only
 * then is the group renamed or created and its settings written. m_storedType and m_unresolved
 * carry from a load to the next Save what the controls alone cannot express. m_defaultText must be
 * set before the first load, because loading and saving both translate between it and the stored
 * word "Default".
 */
#include "exchange/ConsolePanel/PP_Group.h"

#include "exchange/ConsolePanel/DlgPickGroups.h"
#include "exchange/ConsolePanel/ErrorBox.h"
#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/PP_Groups.h"
#include "exchange/ConsolePanel/ServerLinkImpl.h"
#include "exchange/ConsolePanel/SettingValues.h"
#include "exchange/ConsolePanel/Splitters.h"
#include "exchange/ConsolePanel/SystemColors.h"
#include "exchange/ConsolePanel/UiServices.h"

#include "platform/base/Guid.h"
#include "platform/base/Text.h"

#include <algorithm>
#include <cwctype>

using namespace ConsolePanel;

namespace {

enum : int {
    IDC_CAPTION_NAME = 227,
    IDC_NAME = 221,
    IDC_CAPTION_TYPE = 228,
    IDC_TYPE = 222,
    IDC_SELECT = 224,
    IDC_CAPTION_MEMBERS = 293,
    IDC_MEMBERS = 223,
    IDC_CAPTION_PROFILE = 294,
    IDC_PROFILE = 225,
    IDC_LINE = 219,
    IDC_DELETE = 226,
    IDC_SCROLLBAR = 1105,
};

// These numbers are what the Type setting stores, and they must agree with the table behind
// GroupTypeText and GroupTypeFromText. The combo offers no other types; a stored type outside
// these two is carried through by SelectedType.
constexpr unsigned kFilterList = 2;
constexpr unsigned kDirectoryGroupList = 4;

// Initializing this constant registers the layout under the same IDD that the constructor hands to
// CPPageMMC. Both drop-down lists are sorted, so an item's position does not follow the order of
// adding; the code selects and reads items by their text instead.
const bool kTemplate = RegisterDialogTemplate({
    CPP_Group::IDD,
    382,
    200,
    L"Group",
    {
        {IDC_CAPTION_NAME, ControlKind::Label, 8, 32, 70, 10},
        {IDC_NAME, ControlKind::Edit, 80, 30, 200, 13},
        {IDC_CAPTION_TYPE, ControlKind::Label, 8, 50, 70, 10},
        {IDC_TYPE, ControlKind::DropDownList, 80, 48, 140, 12, kSorted},
        {IDC_SELECT, ControlKind::PushButton, 226, 47, 54, 14},
        {IDC_CAPTION_MEMBERS, ControlKind::Label, 8, 68, 70, 10},
        {IDC_MEMBERS, ControlKind::MultiLineEdit, 80, 66, 285, 80},
        {IDC_CAPTION_PROFILE, ControlKind::Label, 8, 154, 70, 10},
        {IDC_PROFILE, ControlKind::DropDownList, 80, 152, 140, 12, kSorted},
        {IDC_LINE, ControlKind::SplitterLine, 6, 172, 360, 2},
        {IDC_DELETE, ControlKind::PushButton, 260, 178, 50, 14, kHidden},
        {kSaveButtonId, ControlKind::DefPushButton, 316, 178, 50, 14},
        {IDC_SCROLLBAR, ControlKind::VScrollBar, 372, 30, 10, 150},
    },
});

// Splits at CR LF pairs only. An empty text yields one empty line, and a trailing CR LF yields an
// empty last line, so both callers normalize the text first and return early when nothing is left.
std::vector<std::wstring> Lines(const std::wstring& text) {
    std::vector<std::wstring> lines;
    size_t at = 0;
    for (;;) {
        size_t end = text.find(L"\r\n", at);
        lines.push_back(text.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at));
        if (end == std::wstring::npos)
            return lines;
        at = end + 2;
    }
}

// Gives each written list file a new name. The braced GUID text has 38 characters plus the
// terminator, so the buffer of 40 holds it.
std::wstring NewFileName() {
    GUID guid{};
    CoCreateGuid(&guid);
    wchar_t text[40] = {};
    StringFromGUID2(guid, text, 40);
    return text;
}

// Only the space counts as blank; a tab stays part of an entry.
bool IsBlank(wchar_t c) {
    return c == L' ';
}

} // namespace

// Trims the whole text, then drops runs of spaces that touch a line break, then collapses the
// empty lines this leaves. For example "a \r\n  \r\n b" first becomes "a\r\n\r\nb" and then
// "a\r\nb". Spaces inside an entry are kept as typed, so "a  b" does not change.
std::wstring NormalizeMemberText(const std::wstring& input) {
    std::wstring text = input;
    size_t first = 0;
    while (first < text.size() && IsBlank(text[first]))
        ++first;
    text.erase(0, first);
    while (!text.empty() && IsBlank(text.back()))
        text.pop_back();
    std::wstring out;
    for (size_t i = 0; i < text.size();) {
        if (!IsBlank(text[i])) {
            out += text[i++];
            continue;
        }
        size_t end = i;
        while (end < text.size() && IsBlank(text[end]))
            ++end;
        // The neighbours are taken from text, not from out, so a run is judged by what really
        // stood beside it even if earlier runs were dropped.
        wchar_t c = i > 0 ? text[i - 1] : 0, d = end < text.size() ? text[end] : 0;
        bool cBreak = c == L'\r' || c == L'\n', dBreak = d == L'\r' || d == L'\n';
        // The three cases are spaces at the end of a line, spaces at the start of a line, and a
        // line of nothing but spaces. Any other run is copied whole.
        bool removed = (!cBreak && d == L'\r') || (c == L'\n' && !dBreak) || (c == L'\n' && d == L'\r');
        if (!removed)
            out.append(text, i, end - i);
        i = end;
    }
    text = out;
    // The search resumes at the same position after an erase, so three or more breaks in a row
    // also shrink to one.
    for (size_t hit = text.find(L"\r\n\r\n"); hit != std::wstring::npos; hit = text.find(L"\r\n\r\n", hit))
        text.erase(hit, 2);
    // After the collapse at most one break can remain at either end, so a single cut on each side
    // is enough. A text that is just one CR LF becomes empty here, and the size test below then
    // skips it.
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, L"\r\n") == 0)
        text.erase(text.size() - 2);
    if (text.size() >= 2 && text.compare(0, 2, L"\r\n") == 0)
        text.erase(0, 2);
    return text;
}

// An empty text gives true, while a text made up only of spaces, CR and LF gives false.
bool CPP_Group::HasMemberText(const std::wstring& text) {
    return text.empty() || text.find_first_not_of(L" \r\n") != std::wstring::npos;
}

// The set sorts the entries and merges exact duplicates: "b\r\na\r\nb" becomes {a, b}. The
// comparison is case-sensitive, so "A" and "a" stay two entries.
std::set<std::wstring> CPP_Group::ParseMemberText(const std::wstring& text) {
    std::set<std::wstring> entries;
    std::wstring normalized = NormalizeMemberText(text);
    if (normalized.empty())
        return entries;
    for (const std::wstring& line : Lines(normalized))
        entries.insert(line);
    return entries;
}

// Save and Delete keep their size and move with the page, while the member box and the line
// stretch with it.
CPP_Group::CPP_Group() : CPPageMMC(IDD) {
    (void)kTemplate;
    UseScrolling({IDC_SCROLLBAR, ScrollMath::Layout::A, 320, {}, IDC_CAPTION_NAME});
    AddMovingControl(IDC_DELETE);
    AddMovingControl(kSaveButtonId);
    AddStretchingControl(IDC_MEMBERS);
    AddStretchingControl(IDC_LINE);
}

void CPP_Group::DoDataExchange(CDataExchange& dx) {
    CPPageMMC::DoDataExchange(dx);
    DDX_Control(dx, IDC_TYPE, m_type.Combo());
    DDX_Control(dx, IDC_PROFILE, m_profile.Combo());
    DDX_Text(dx, IDC_NAME, m_name.Value());
    DDX_Text(dx, IDC_MEMBERS, m_members.Value());
    DDX_Control(dx, IDC_LINE, m_line);
}

// FillData calls this on every load, so the list is cleared first; otherwise the same four
// pointers would pile up. They point at members of this page, which keeps ownership.
void CPP_Group::RegisterArgs() {
    m_args.clear();
    m_args.push_back(&m_type);
    m_args.push_back(&m_profile);
    m_args.push_back(&m_name);
    m_args.push_back(&m_members);
}

bool CPP_Group::OnInitDialog() {
    Guarded(
        [this] {
            CPPageMMC::OnInitDialog();
            CIniText& ini = CIniText::Instance();
            ini.SetSection(L"PP_Profiles");
            // Read before Load, because LoadProfiles and SelectProfile put this text in place of
            // the stored name "Default".
            m_defaultText = ini.GetText(L"DefaultProfile");
            ini.SetSection(L"PP_Group");
            SetDlgItemText(IDC_CAPTION_NAME, ini.GetText(L"CaptionGroup"));
            SetDlgItemText(IDC_CAPTION_TYPE, ini.GetText(L"CaptionType"));
            SetDlgItemText(IDC_CAPTION_MEMBERS, ini.GetText(L"CaptionParameters"));
            SetDlgItemText(IDC_CAPTION_PROFILE, ini.GetText(L"CaptionProfile"));
            SetDlgItemText(IDC_SELECT, ini.GetText(L"ButtonSelect"));
            SetDlgItemText(IDC_DELETE, ini.GetText(L"ButtonDelete"));
            SetDlgItemText(kSaveButtonId, ini.GetText(L"ButtonSave"));
            UpdateData(false);
            // m_line is null until DoDataExchange binds it, so the colour can be set only after an
            // UpdateData.
            m_line->SetColor(RGB(64, 133, 8));
            for (int id : {IDC_CAPTION_NAME, IDC_CAPTION_TYPE, IDC_CAPTION_MEMBERS, IDC_CAPTION_PROFILE,
                           IDC_NAME, IDC_MEMBERS})
                UseWindowColors(id);
            OnClicked(kSaveButtonId, [this] { OnBnClickedSave(); });
            OnClicked(IDC_SELECT, [this] { OnBnClickedSelect(); });
            OnChanged(IDC_TYPE, [this] { OnTypeChanged(); });
            OnChanged(IDC_NAME, [this] { OnInputChanged(); });
            OnChanged(IDC_MEMBERS, [this] { OnInputChanged(); });
            OnChanged(IDC_PROFILE, [this] { OnInputChanged(); });
            Load();
        },
        ShowErrorOnInitDialog);
    return true;
}

void CPP_Group::OnNodeSwitched() {
    Guarded([this] { Load(); }, ShowErrorOnNodeSwitched);
}

// Used for the first display and for each node switch. The empty state also clears m_unresolved,
// so GUIDs of the group shown before cannot be taken for entries of the next one. The button and
// input state are refreshed last, when the combo has its final selection.
void CPP_Group::Load() {
    LoadOrEmpty([this] { FillData(); },
                [this] {
                    m_name = CString();
                    m_members = CString();
                    m_type.Combo().SetCurSel(CB_ERR);
                    m_profile.Combo().SetCurSel(CB_ERR);
                    m_unresolved.clear();
                },
                nullptr, [](const HRXEx& error) { ShowErrorMsg(L"Crash FillData", error); });
    UpdateSelectButton();
    OnInputChanged();
}

// The order matters: the profile names must be known before the combo is filled, and the combos
// must be filled before anything is selected in them. The member list needs the stored type to
// tell patterns from GUIDs. UpdateData then moves name and members into the controls, and the
// arguments are committed after that.
void CPP_Group::FillData() {
    IKRXExchAdminLink& link = Client();
    const std::wstring group = ServerLink().GetGroupName();
    const std::wstring typeName = GroupSettingName(group, L"Type"),
                       profileName = GroupSettingName(group, L"Profile"),
                       listName = GroupSettingName(group, L"List");
    PropertyMap map = ReadSettings(link, kProductRoot, {typeName, profileName, listName});
    LoadProfiles();
    FillCombos();
    m_name = group;
    SelectProfile(AsText(map[profileName]));
    m_storedType = static_cast<unsigned>(AsInt(map[typeName]));
    m_type.Combo().SelectExact(GroupTypeText(m_storedType));
    m_members = CString();
    m_unresolved.clear();
    std::wstring list = AsText(map[listName]);
    if (!list.empty())
        LoadMemberList(list, m_storedType);
    UpdateData(false);
    RegisterArgs();
    checkarg::CommitAll(m_args);
}

// Holds names as displayed, not as stored: "Default" is replaced by m_defaultText. Saving reverses
// this.
void CPP_Group::LoadProfiles() {
    m_profiles.clear();
    for (const std::wstring& name : ProfileNames(Client()))
        m_profiles.insert(name == L"Default" ? m_defaultText : name);
}

void CPP_Group::FillCombos() {
    m_type.ClearRecorded();
    m_type.Combo().ResetContent();
    m_type.Combo().AddString(GroupTypeText(kFilterList));
    // The directory group type is offered only when the directory is reachable. A group already
    // stored with that type still keeps it on Save, through SelectedType.
    if (IsDirectoryAccessible())
        m_type.Combo().AddString(GroupTypeText(kDirectoryGroupList));
    m_profile.ClearRecorded();
    m_profile.Combo().ResetContent();
    for (const std::wstring& name : m_profiles)
        m_profile.Combo().AddString(name);
}

// A stored profile that is not among the displayed names falls back to the default text. That
// covers the stored word "Default" as well as a profile that no longer exists; the next Save then
// writes "Default" for either.
void CPP_Group::SelectProfile(const std::wstring& profile) {
    m_profile.Combo().SelectExact(m_profiles.count(profile) ? profile : m_defaultText);
}

// This flag is read under kProductLineRoot, unlike the group's own settings, which are under
// kProductRoot. Only the value 1 counts as reachable.
bool CPP_Group::IsDirectoryAccessible() {
    const std::wstring name = L"Settings\\ADAccessibility";
    PropertyMap map = ReadSettings(Client(), kProductLineRoot, {name});
    return AsInt(map[name]) == 1;
}

// Asks the server for the names at each call, so groups added since the page was loaded are seen
// too.
bool CPP_Group::GroupNameExists(const std::wstring& name) {
    std::vector<std::wstring> names = GroupNames(Client());
    return std::any_of(names.begin(), names.end(), [&](const std::wstring& n) { return SameName(n, name); });
}

// Turns the list file into the member text. A filter list is shown line by line as stored; for any
// other type each line is taken as a GUID and looked up in the directory. An unreadable file is
// reported and leaves the member text empty, as FillData set it.
void CPP_Group::LoadMemberList(const std::wstring& list, unsigned type) {
    IKRXExchAdminLink& link = Client();
    CComBSTR content;
    HRESULT hr = link.GetFileAsSetting(CComBSTR(list.c_str()), &content.m_str);
    if (FAILED(hr)) {
        try {
            HRXEx check;
            // Assigning a failed HRESULT to an HRXEx throws, and this block uses that to get an
            // error object for the message. The same effect stops the Save code at a failed server
            // call.
            check = hr;
        } catch (const HRXEx& error) {
            ShowErrorMsg(L"Error Load Groups", error);
        }
        return;
    }
    // The BSTR carries raw file bytes, so its length is taken in bytes rather than characters.
    std::string bytes = content.m_str ? std::string(reinterpret_cast<const char*>(content.m_str),
                                                    SysStringByteLen(content.m_str))
                                      : std::string();
    std::wstring text = platform::FromUtf16LE(bytes);
    // Cuts at the first NUL; without one, find returns npos and the whole text is kept. The byte
    // order mark goes next, before the split, or it would stick to the first entry and spoil its
    // lookup.
    text = text.substr(0, text.find(L'\0'));
    if (!text.empty() && text.front() == 0xFEFF)
        text.erase(0, 1);
    text = NormalizeMemberText(text);
    if (text.empty())
        return;
    std::wstring members;
    for (const std::wstring& line : Lines(text)) {
        if (type == kFilterList) {
            members += line + L"\r\n";
            continue;
        }
        CComVariant name;
        HRESULT found = link.GetAttrByGUID(CComBSTR(line.c_str()), CComBSTR(L"name"), &name);
        std::wstring shown = SUCCEEDED(found) ? AsText(name) : std::wstring();
        if (shown.empty()) {
            // Kept as its GUID text, so that a Save writes it back as it was.
            m_unresolved.insert(line);
            shown = line;
        }
        members += shown + L"\r\n";
    }
    m_members = members;
    if (!m_unresolved.empty()) {
        CIniText& ini = CIniText::Instance();
        ini.SetSection(L"PP_Group");
        std::wstring text = ini.GetText(L"UnresolvedMembers");
        for (const std::wstring& guid : m_unresolved)
            text += L"\r\n" + guid;
        // The message text comes from PP_Group but the title from PP_Groups, and the section of
        // the shared CIniText stays set until changed, so it is switched between the two reads.
        ini.SetSection(L"PP_Groups");
        ConsolePanel::MessageBox(this, text, ini.GetText(L"Kyrix"), MB_OK | MB_ICONWARNING);
    }
}

// Builds the file content: byte order mark, then each entry with CR LF, in the order of the set. A
// filter list holding just "a" gives four characters, hence 8 bytes. Filter entries and unresolved
// GUIDs are written as they are; other names are exchanged for their GUID.
std::string CPP_Group::MemberListBytes(const std::set<std::wstring>& entries, unsigned type) {
    std::wstring content(1, wchar_t(0xFEFF));
    for (const std::wstring& entry : entries) {
        if (type == kFilterList || m_unresolved.count(entry)) {
            content += entry + L"\r\n";
            continue;
        }
        CComBSTR guid;
        HRXEx hr;
        hr = Client().GetObjectGUID(CComBSTR(entry.c_str()), &guid.m_str);
        // A call that succeeds but returns no GUID is treated as a failure too, so no blank line
        // gets into the file.
        if (!guid.m_str || !guid.Length())
            throw HRXEx(E_FAIL);
        content += std::wstring(guid.m_str, guid.Length()) + L"\r\n";
    }
    return platform::ToUtf16LE(content);
}

// A stored type 1, for instance, has no item in the combo; with no text shown, Save writes 1 again
// rather than 0.
unsigned CPP_Group::SelectedType() {
    std::wstring text = m_type.GetValue();
    return text.empty() ? m_storedType : GroupTypeFromText(text);
}

void CPP_Group::UpdateSelectButton() {
    EnableDlgItem(IDC_SELECT, m_type.GetValue() == GroupTypeText(kDirectoryGroupList));
}

void CPP_Group::OnTypeChanged() {
    UpdateSelectButton();
    OnInputChanged();
}

// A failure or refusal before the rename or create leaves the server unchanged. From there on the
// new name is used, because the setting names contain it: for "Sales" the list is stored as
// "Groups\Sales\List".
void CPP_Group::OnBnClickedSave() {
    Guarded(
        [this] {
            IKRXExchAdminLink& link = Client();
            CServerLinkImpl& server = ServerLink();
            const std::wstring old = server.GetGroupName();
            UpdateData(true);
            std::wstring name = TrimmedName(m_name.Value());
            // The trimmed name goes back into both the argument and the edit box, so the page
            // shows exactly what will be saved.
            m_name = name;
            SetDlgItemText(IDC_NAME, name);
            CIniText& ini = CIniText::Instance();
            if (name.empty() || HasBadGroupNameSymbol(name)) {
                ini.SetSection(L"PP_Groups");
                ConsolePanel::MessageBox(this, ini.GetText(L"BadNameSymbols"), ini.GetText(L"Kyrix"), MB_OK);
                return;
            }
            // An empty old name means that the group does not exist yet, which leads to create
            // instead of rename.
            bool renamed = !old.empty() && name != old;
            if (renamed && GroupNameExists(name)) {
                ini.SetSection(L"Dialog_Rename");
                ConsolePanel::MessageBox(this, ini.GetText(L"MesErrorMatchGroup"), ini.GetText(L"Kyrix"),
                                         MB_OK);
                m_name = old;
                SetDlgItemText(IDC_NAME, old);
                OnInputChanged();
                return;
            }
            if (old.empty() && GroupNameExists(name)) {
                if (IConsole2* console = server.GetConsole()) {
                    int result = 0;
                    console->MessageBox(ReadIniText(L"MessageBoxReports", L"GroupExistsText").c_str(),
                                        ReadIniText(L"MessageBoxReports", L"GroupExistsTitle").c_str(),
                                        MB_OK | MB_ICONEXCLAMATION, &result);
                }
                return;
            }
            const unsigned type = SelectedType();
            // The list file is made before the group changes at all: a member the
            // directory refuses stops the Save with nothing written.
            bool writeList = false;
            std::string bytes;
            if (HasMemberText(m_members.Value())) {
                std::set<std::wstring> entries = ParseMemberText(m_members.Value());
                if (!entries.empty()) {
                    if (type == kDirectoryGroupList)
                        for (const std::wstring& entry : entries)
                            if (!m_unresolved.count(entry) && !IsDirectoryGroup(link, entry)) {
                                ConsolePanel::MessageBox(this, L"ERROR PARAMETRS!!!", std::wstring(), MB_OK);
                                return;
                            }
                    bytes = MemberListBytes(entries, type);
                    writeList = true;
                }
            }
            HRXEx hr;
            if (renamed || old.empty()) {
                if (renamed)
                    hr = link.RenameGroup(CComBSTR(old.c_str()), CComBSTR(name.c_str()));
                else
                    hr = link.CreateNewGroup(CComBSTR(name.c_str()));
                // Set right after the server accepted the name. If a later write fails, the next
                // Save finds the old and new names equal and does not rename or create again.
                server.SetGroupName(name);
                if (INodeIntf* node = server.GetNode())
                    node->SetNodeName(server.GetConsole(), name);
            }
            if (writeList) {
                CComBSTR content;
                // Allocated by byte count because the content is binary and contains zero bytes.
                // Attach takes ownership, so the string is freed with content.
                content.Attach(SysAllocStringByteLen(bytes.data(), static_cast<UINT>(bytes.size())));
                hr = link.SetFileAsSetting(CComBSTR(kProductRoot),
                                           CComBSTR(GroupSettingName(name, L"List").c_str()),
                                           CComBSTR(NewFileName().c_str()), content);
            }
            PropertyMap values;
            CComVariant typeValue(static_cast<ULONG>(type));
            typeValue.vt = VT_UI4;
            values[GroupSettingName(name, L"Type")] = typeValue;
            std::wstring profile = m_profile.GetValue();
            values[GroupSettingName(name, L"Profile")] =
                CComVariant(profile == m_defaultText ? L"Default" : profile.c_str());
            WriteSettings(link, kProductRoot, values);
            // Kept in step with the server, so that a later Save without a combo text falls back
            // to the type just written.
            m_storedType = type;
            checkarg::CommitAll(m_args);
            OnInputChanged();
        },
        ShowErrorOnSave);
}

void CPP_Group::OnBnClickedSelect() {
    Guarded(
        [this] {
            CDlgPickGroups picker(Client(), this);
            if (picker.DoModal() == IDOK && !picker.Picked().empty())
                AddPickedGroups(picker.Picked());
        },
        ShowErrorOnBnClicked);
}

// The controls are read first, or edits not yet saved would be overwritten by the
// UpdateData(false) below. Loaded text ends in CR LF, so "A\r\n" plus B gives an empty line
// between them, which normalizing removes on Save. Picking a group already listed is harmless, as
// the set merges it.
void CPP_Group::AddPickedGroups(const std::vector<std::wstring>& names) {
    UpdateData(true);
    std::wstring text = m_members.Value();
    if (!text.empty())
        text += L"\r\n";
    for (size_t i = 0; i < names.size(); ++i)
        text += (i ? L"\r\n" : L"") + names[i];
    m_members = text;
    UpdateData(false);
    OnInputChanged();
}

// Runs the same path as the Save button, with its checks and messages.
void CPP_Group::SaveFromKillFocus() {
    Guarded([this] { OnBnClickedSave(); }, std::wstring(L"Error SaveFromKillFocus"));
}

void CPP_Group::KillFocusNode() {
    Guarded([this] { CPPageMMC::KillFocusNode(); }, std::wstring(L"Error KillFocusNode"));
}
