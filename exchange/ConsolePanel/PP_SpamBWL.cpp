/*
 * Keeps two list widgets and a switch in step with a registry value and a text file on the server.
 * FillData reads both and passes the file's text through BWLText::Lines and ReadLines to AddEntry,
 * which fills the widgets; GetLists and BWLText::Format turn the widgets back into text for Save
 * and Export. Import decodes a local file, merges it through the same ReadLines and then saves.
 * m_loaded tells that the settings were read, m_listRead that the list may be written, and the
 * buttons, Import and Save depend on them. Edits raise m_changes, whose committed value marks the
 * saved state.
 */
#include "exchange/ConsolePanel/PP_SpamBWL.h"

#include "exchange/ConsolePanel/ErrorBox.h"
#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/ServerLinkImpl.h"
#include "exchange/ConsolePanel/SettingValues.h"
#include "exchange/ConsolePanel/Splitters.h"
#include "exchange/ConsolePanel/SystemColors.h"
#include "exchange/ConsolePanel/UiServices.h"

#include "platform/base/Text.h"

#include <QHeaderView>
#include <QTreeWidget>

#include <cwctype>
#include <fstream>
#include <sstream>

using namespace ConsolePanel;

namespace {

enum : int {
    IDC_ENABLE = 1015,
    IDC_LABEL = 1134,
    IDC_ADDRESS = 248,
    IDC_ADD_WHITE = 305,
    IDC_ADD_BLACK = 1090,
    IDC_WHITE = 1003,
    IDC_BLACK = 1130,
    IDC_LINE = 219,
    IDC_REM_WHITE = 1131,
    IDC_REM_BLACK = 1132,
    IDC_IMPORT = 1137,
    IDC_EXPORT = 1136,
};

// Reads pass this key together with bare value names. The write in OnBnClickedSave passes the root
// $RawRegKey$ and uses kEnabledPath as the name, so both spellings have to lead to the same
// GlobalBWLEnabled value.
constexpr const wchar_t* kRawKey = L"SOFTWARE\\Norvane\\Kyrix for Exchange\\Profiles$RawRegKey$";
constexpr const wchar_t* kEnabledPath = L"SOFTWARE\\Norvane\\Kyrix for Exchange\\Profiles\\GlobalBWLEnabled";

const bool kTemplate = ConsolePanel::RegisterDialogTemplate({
    CPP_SpamBWL::IDD,
    524,
    324,
    L"SpamBWL",
    {
        {IDC_ENABLE, ControlKind::AutoCheckBox, 7, 7, 41, 10},
        {IDC_LABEL, ControlKind::Label, 7, 24, 20, 8, kVisible, L"E-Mail"},
        {IDC_ADDRESS, ControlKind::Edit, 33, 20, 242, 14},
        {IDC_ADD_WHITE, ControlKind::PushButton, 7, 50, 123, 14},
        {IDC_ADD_BLACK, ControlKind::PushButton, 136, 50, 142, 14},
        {IDC_WHITE, ControlKind::ListView, 7, 67, 123, 50},
        {IDC_BLACK, ControlKind::ListView, 137, 67, 141, 50},
        {IDC_LINE, ControlKind::SplitterLine, 7, 127, 405, 2},
        {IDC_REM_WHITE, ControlKind::PushButton, 7, 141, 123, 14},
        {IDC_REM_BLACK, ControlKind::PushButton, 139, 140, 142, 14},
        {IDC_IMPORT, ControlKind::PushButton, 124, 164, 50, 14},
        {IDC_EXPORT, ControlKind::PushButton, 177, 164, 50, 14},
        {kSaveButtonId, ControlKind::PushButton, 231, 164, 50, 14},
    },
});

std::wstring Key(const std::wstring& text) {
    std::wstring key = text;
    for (wchar_t& c : key)
        c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    return key;
}

// A missing file or folder means that there is no list yet, which FillData accepts as an empty
// one; another failure keeps the file from being written.
bool NotFound(HRESULT hr) {
    return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
}

std::wstring BwlText(const wchar_t* key) {
    return ReadIniText(L"PP_SpamBWL", key);
}

} // namespace

namespace BWLText {

std::wstring Format(const Lists& lists) {
    std::wstring text;
    for (const std::wstring& entry : lists.white)
        text += L"+" + entry + L"\r\n";
    for (const std::wstring& entry : lists.black)
        text += L"-" + entry + L"\r\n";
    return text;
}

// Steps over line ends one character at a time and drops empty pieces. In "+a\r\n-b" the first end
// is 2, giving "+a"; the search from 3 ends at 3 and adds nothing; the search from 4 takes the
// rest, "-b". No returned line is empty, which ReadLines relies on when it looks at line[0].
std::vector<std::wstring> Lines(const std::wstring& text) {
    std::vector<std::wstring> lines;
    size_t at = !text.empty() && text[0] == 0xFEFF ? 1 : 0;
    while (at < text.size()) {
        size_t end = text.find_first_of(L"\r\n", at);
        if (end == std::wstring::npos)
            end = text.size();
        if (end > at)
            lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

namespace {

// Without the mark, more than half of the units must have a zero high byte and fewer than a tenth
// a zero low byte. "+a" is 2B 00 61 00: two units, zeroHigh 2 and zeroLow 0, so 4 > 2 and 0 < 2
// hold.
bool LooksUtf16(const std::string& bytes) {
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE)
        return true;
    if (bytes.size() < 2 || bytes.size() % 2)
        return false;
    // Latin text in UTF-16LE: most high bytes are zero, low bytes are not.
    size_t zeroHigh = 0, zeroLow = 0;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        zeroLow += bytes[i] == 0;
        zeroHigh += bytes[i + 1] == 0;
    }
    size_t units = bytes.size() / 2;
    return zeroHigh * 2 > units && zeroLow * 10 < units;
}

bool ValidUtf8(const std::string& bytes) {
    for (size_t i = 0; i < bytes.size();) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        // The number of continuation bytes that the lead byte announces, or -1 for a byte that
        // cannot lead. C3 A9 announces one and passes; a lone E9 announces two, and 0 + 2 >= 1
        // ends the check with false.
        int more = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
        if (more < 0 || i + static_cast<size_t>(more) >= bytes.size() + (more == 0 ? 1 : 0))
            return false;
        for (int k = 1; k <= more; ++k)
            if ((static_cast<unsigned char>(bytes[i + static_cast<size_t>(k)]) & 0xC0) != 0x80)
                return false;
        i += static_cast<size_t>(more) + 1;
    }
    return true;
}

std::wstring FromWindows1252(const std::string& bytes) {
    static const char16_t k80[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                     0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                     0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                     0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
    std::wstring text;
    for (char b : bytes) {
        // Where char is signed, a byte such as 0xE9 would be negative without this cast. Bytes
        // 0x80 to 0x9F index the table by c - 0x80; the others equal their code point.
        unsigned char c = static_cast<unsigned char>(b);
        text += static_cast<wchar_t>(c >= 0x80 && c < 0xA0 ? k80[c - 0x80] : c);
    }
    return text;
}

} // namespace

// The order of the tests matters. UTF-16 comes first, because the cut at the first zero byte would
// leave just "+" of a UTF-16 "+a". UTF-8 comes before Windows-1252, which takes any byte here and
// so can only be the last resort.
std::wstring Decode(const std::string& bytes) {
    if (LooksUtf16(bytes))
        return platform::FromUtf16LE(bytes);
    // ANSI text ends at its first zero byte.
    std::string ansi = bytes.substr(0, bytes.find('\0'));
    return ValidUtf8(ansi) ? platform::FromUtf8(ansi) : FromWindows1252(ansi);
}

} // namespace BWLText

CPP_SpamBWL::CPP_SpamBWL() : CPPageMMC(IDD) {
    (void)kTemplate;
}

void CPP_SpamBWL::DoDataExchange(CDataExchange& dx) {
    DDX_Control(dx, IDC_WHITE, m_white);
    DDX_Control(dx, IDC_BLACK, m_black);
    DDX_Text(dx, IDC_ADDRESS, m_address);
    DDX_Check(dx, IDC_ENABLE, m_enabled.Value());
    DDX_Control(dx, IDC_LINE, m_line);
}

bool CPP_SpamBWL::OnInitDialog() {
    CPPageMMC::OnInitDialog();
    Guarded(
        [this] {
            CIniText& ini = CIniText::Instance();
            ini.SetSection(L"PP_SpamBWL");
            UpdateData(false);
            const std::pair<int, const wchar_t*> captions[] = {
                {IDC_ENABLE, L"CheckEnable"},           {IDC_ADD_WHITE, L"ButtonAddToWhite"},
                {IDC_ADD_BLACK, L"ButtonAddToBlack"},   {IDC_REM_WHITE, L"ButtonRemFromWhite"},
                {IDC_REM_BLACK, L"ButtonRemFromBlack"}, {IDC_IMPORT, L"ButtonImport"},
                {IDC_EXPORT, L"ButtonExport"},          {kSaveButtonId, L"ButtonSave"}};
            for (const auto& [id, key] : captions)
                SetDlgItemText(id, ini.GetText(key));
            m_fileFilter = ini.GetText(L"FileExtensions");
            for (QTreeWidget* list : {m_white, m_black}) {
                list->setHeaderLabels({"e-mail"});
                list->setColumnWidth(0, 359);
                list->setSelectionMode(QAbstractItemView::ExtendedSelection);
            }
            for (int id : {IDC_ADD_WHITE, IDC_ADD_BLACK, IDC_REM_WHITE, IDC_REM_BLACK})
                EnableDlgItem(id, false);
            m_line->SetColor(RGB(64, 133, 8));
            for (int id :
                 {IDC_ADDRESS, IDC_ADD_WHITE, IDC_WHITE, IDC_ENABLE, IDC_ADD_BLACK, IDC_BLACK, IDC_LABEL})
                UseWindowColors(id);
            OnClicked(IDC_ADD_WHITE, [this] { OnAdd(m_white); });
            OnClicked(IDC_ADD_BLACK, [this] { OnAdd(m_black); });
            OnClicked(IDC_REM_WHITE, [this] { OnRemove(m_white); });
            OnClicked(IDC_REM_BLACK, [this] { OnRemove(m_black); });
            OnClicked(IDC_ENABLE, [this] { OnBnClickedEnable(); });
            OnClicked(kSaveButtonId, [this] { OnBnClickedSave(); });
            OnClicked(IDC_IMPORT, [this] { OnBnClickedImport(); });
            OnClicked(IDC_EXPORT, [this] { OnBnClickedExport(); });
            OnChanged(IDC_ADDRESS, [this] { UpdateButtons(); });
            OnChanged(IDC_WHITE, [this] { UpdateButtons(); });
            OnChanged(IDC_BLACK, [this] { UpdateButtons(); });
            // From here on LayoutControls works; a resize that arrives earlier moves nothing. The
            // flag is set before FillData, which ends in a layout.
            m_layout = true;
            FillData();
            OnInputChanged();
        },
        ShowErrorOnInitDialog);
    return true;
}

void CPP_SpamBWL::FillData() {
    m_white->clear();
    m_black->clear();
    m_keys.clear();
    // Both flags fall before the first call to the server, so a failed read of the settings leaves
    // Save and Import without effect.
    m_loaded = false;
    m_listRead = false;
    try {
        IKRXExchAdminLink& link = Client();
        PropertyMap map = ReadSettings(link, kRawKey, {L"GlobalBWLEnabled", L"GlobalBWLFile"});
        std::wstring path = AsText(map[L"GlobalBWLFile"]);
        m_enabled = AsInt(map[L"GlobalBWLEnabled"]) ? 1 : 0;
        // With no file named, the list counts as read and empty and can be edited; Save then finds
        // no path and leaves the file part out.
        m_listRead = true;
        if (!path.empty()) {
            CComBSTR text;
            HRESULT hr = link.GetFileAsSetting(CComBSTR(path.c_str()), &text);
            if (SUCCEEDED(hr)) {
                ReadLines(text ? std::wstring(text, text.Length()) : std::wstring());
            } else if (!NotFound(hr)) {
                // Not read: a Save must not replace the server's lists with these empty ones.
                m_listRead = false;
                // The assignment throws for the failure code, which yields the HRXEx that the
                // message needs. Catching it here keeps the load going, so the switch can still be
                // changed and saved.
                try {
                    HRXEx check;
                    check = hr;
                } catch (const HRXEx& error) {
                    ShowErrorMsg(BwlText(L"ListNotRead"), error);
                }
            }
        }
        // The order counts: UpdateData(false) must show the loaded switch before EnableInputs
        // reads the controls back, and EnableInputs needs m_loaded already set.
        m_loaded = true;
        UpdateData(false);
        EnableInputs();
        RegisterArgs();
        // ReadLines raised m_changes for each entry it added; committing after that makes the
        // loaded state the unchanged one.
        checkarg::CommitAll(m_args);
    } catch (const HRXEx& error) {
        m_enabled = 0;
        UpdateData(false);
        EnableInputs();
        DropTrackedInputs();
        ShowErrorMsg(L"Crash FillData", error);
    }
    LayoutControls(width());
    UpdateButtons();
}

// Adds to what the lists hold: FillData empties them first, Import does not. The first occurrence
// of an address wins, so an imported "+a" changes nothing while "a" is on the black list. Lines
// without a marker are skipped.
void CPP_SpamBWL::ReadLines(const std::wstring& text) {
    for (const std::wstring& line : BWLText::Lines(text)) {
        if (line[0] == L'+')
            AddEntry(m_white, line.substr(1));
        else if (line[0] == L'-')
            AddEntry(m_black, line.substr(1));
    }
}

bool CPP_SpamBWL::AddEntry(QTreeWidget* list, const std::wstring& text) {
    if (!m_keys.insert(Key(text)).second)
        return false;
    list->addTopLevelItem(new QTreeWidgetItem({QString::fromStdWString(text)}));
    // The counter goes up for removals as well, so adding an entry and removing it again leaves it
    // two higher and still counts as a change.
    m_changes = m_changes.Value() + 1;
    return true;
}

void CPP_SpamBWL::RemoveSelected(QTreeWidget* list) {
    std::vector<int> rows;
    for (QTreeWidgetItem* item : list->selectedItems()) {
        m_keys.erase(Key(item->text(0).toStdWString()));
        rows.push_back(list->indexOfTopLevelItem(item));
    }
    // Rows are taken from the bottom up, so that a removal does not shift the indexes still to
    // come: of rows 1 and 4, row 4 goes first. takeTopLevelItem hands the item over to the caller,
    // hence the delete.
    std::sort(rows.begin(), rows.end());
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        delete list->takeTopLevelItem(*it);
    m_changes = m_changes.Value() + 1;
}

BWLText::Lists CPP_SpamBWL::GetLists() const {
    BWLText::Lists lists;
    for (int i = 0; i < m_white->topLevelItemCount(); ++i)
        lists.white.push_back(m_white->topLevelItem(i)->text(0).toStdWString());
    for (int i = 0; i < m_black->topLevelItemCount(); ++i)
        lists.black.push_back(m_black->topLevelItem(i)->text(0).toStdWString());
    return lists;
}

void CPP_SpamBWL::OnAdd(QTreeWidget* list) {
    UpdateData(true);
    if (!m_address.empty())
        AddEntry(list, m_address);
    // The edit is cleared also when the address was a duplicate. The empty text has to reach the
    // control before UpdateButtons, whose UpdateData(true) would otherwise bring the old address
    // back.
    m_address.clear();
    UpdateData(false);
    LayoutControls(width());
    OnInputChanged();
    UpdateButtons();
}

void CPP_SpamBWL::OnRemove(QTreeWidget* list) {
    RemoveSelected(list);
    LayoutControls(width());
    OnInputChanged();
    UpdateButtons();
}

void CPP_SpamBWL::UpdateButtons() {
    UpdateData(true);
    bool on = m_enabled.Value() && m_loaded && m_listRead;
    EnableDlgItem(IDC_ADD_WHITE, on && !m_address.empty());
    EnableDlgItem(IDC_ADD_BLACK, on && !m_address.empty());
    EnableDlgItem(IDC_REM_WHITE, on && !m_white->selectedItems().isEmpty());
    EnableDlgItem(IDC_REM_BLACK, on && !m_black->selectedItems().isEmpty());
    // Export depends on the rows alone and works with the switch off. Import ends in a Save, so it
    // needs a list that may be written, but not the switch.
    EnableDlgItem(IDC_EXPORT, m_white->topLevelItemCount() + m_black->topLevelItemCount() > 0);
    EnableDlgItem(IDC_IMPORT, m_loaded && m_listRead);
}

void CPP_SpamBWL::EnableInputs() {
    UpdateData(true);
    bool on = m_enabled.Value() && m_loaded && m_listRead;
    for (int id : {IDC_WHITE, IDC_BLACK, IDC_ADDRESS})
        EnableDlgItem(id, on);
    UpdateButtons();
}

void CPP_SpamBWL::OnBnClickedEnable() {
    EnableInputs();
    OnInputChanged();
}

void CPP_SpamBWL::RegisterArgs() {
    m_args.clear();
    m_args.push_back(&m_enabled);
    m_args.push_back(&m_changes);
}

void CPP_SpamBWL::OnNodeSwitched() {
    Guarded(
        [this] {
            FillData();
            CPPageMMC::OnNodeSwitched();
        },
        ShowErrorOnNodeSwitched);
}

void CPP_SpamBWL::SaveFromKillFocus() {
    OnBnClickedSave();
}

void CPP_SpamBWL::KillFocusNode() {
    m_keys.clear();
    CPPageMMC::KillFocusNode();
}

void CPP_SpamBWL::OnBnClickedSave() {
    if (!m_loaded)
        return;
    Guarded(
        [this] {
            UpdateData(true);
            IKRXExchAdminLink& link = Client();
            std::wstring text = BWLText::Format(GetLists());
            std::wstring path = AsText(ReadSettings(link, kRawKey, {L"GlobalBWLFile"})[L"GlobalBWLFile"]);
            bool listStored = false;
            if (!path.empty() && m_listRead) {
                HRXEx hr;
                // Assigning a failure code throws, so listStored is set only after a successful
                // write; a failed one also leaves the switch unwritten and both arguments
                // uncommitted.
                hr = link.WriteFileContents(CComBSTR(path.c_str()),
                                            CComBSTR(static_cast<int>(text.size()), text.data()));
                listStored = true;
            }
            PropertyMap map;
            map[kEnabledPath] = CComVariant(static_cast<LONG>(m_enabled.Value() ? 1 : 0));
            WriteSettings(link, L"$RawRegKey$", map);
            m_enabled.Commit();
            if (listStored) {
                m_changes.Commit();
            } else if (!m_changes.IsUnchanged()) {
                // The lists stay unsaved, and the user is told why.
                MessageBox(this, BwlText(path.empty() ? L"NoListFile" : L"ListNotRead"), BwlText(L"Kyrix"),
                           MB_OK | MB_ICONWARNING);
            }
            OnInputChanged();
        },
        ShowErrorOnSave);
}

void CPP_SpamBWL::OnBnClickedImport() {
    FileDialogRequest request;
    request.overwritePrompt = true;
    request.filter = m_fileFilter;
    request.defaultExtension = L"lst";
    std::vector<std::wstring> paths;
    if (!RunFileDialog(nullptr, request, paths) || paths.empty() || paths.front().empty() || !m_loaded ||
        !m_listRead)
        return;
    std::ifstream in(platform::ToUtf8(paths.front()), std::ios::binary);
    std::string bytes;
    if (in) {
        in.seekg(0, std::ios::end);
        std::streamoff size = in.tellg();
        // The size is checked before the buffer grows: 4194304 bytes (4u << 20) are still read,
        // one more sets failbit and ends in the same message as a file that cannot be opened. A
        // short read sets failbit too.
        if (size >= 0 && static_cast<size_t>(size) <= BWLText::kMaxFileSize) {
            in.seekg(0);
            bytes.resize(static_cast<size_t>(size));
            in.read(bytes.data(), size);
        } else {
            in.setstate(std::ios::failbit);
        }
    }
    if (!in) {
        MessageBox(this, BwlText(L"ImportFailed"), BwlText(L"Kyrix"), MB_OK | MB_ICONERROR);
        return;
    }
    ReadLines(BWLText::Decode(bytes));
    UpdateData(false);
    EnableInputs();
    LayoutControls(width());
    OnInputChanged();
    // The merged lists count as saved only once the Save below has written them.
    OnBnClickedSave();
}

void CPP_SpamBWL::OnBnClickedExport() {
    UpdateData(true);
    FileDialogRequest request;
    request.save = true;
    request.overwritePrompt = true;
    request.filter = m_fileFilter;
    request.defaultExtension = L"lst";
    std::vector<std::wstring> paths;
    if (!RunFileDialog(nullptr, request, paths) || paths.empty() || paths.front().empty())
        return;
    std::string bytes = platform::ToUtf16LE(BWLText::Format(GetLists()));
    std::ofstream out(platform::ToUtf8(paths.front()), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Buffered bytes may fail to reach the disk as late as the close, so the stream is tested
    // after it.
    out.close();
    if (!out)
        MessageBox(this, BwlText(L"ExportFailed"), BwlText(L"Kyrix"), MB_OK | MB_ICONERROR);
}

void CPP_SpamBWL::OnSize(int cx, int cy) {
    CPPageMMC::OnSize(cx, cy);
    LayoutControls(cx);
}

void CPP_SpamBWL::LayoutControls(int w) {
    if (!m_layout || !m_white)
        return;
    auto rows = [](QTreeWidget* list) {
        int row = list->topLevelItemCount() ? list->sizeHintForRow(0) : list->fontMetrics().height() + 4;
        // A few empty rows, so that an empty list still looks like a list.
        return list->header()->height() + row * std::max(list->topLevelItemCount(), 5);
    };
    // h is the height of the taller list plus 45, and both lists get h - 45. The rows below hang
    // on h and the last ends at h + 184, hence the 200 kept free: on a page 300 high, long lists
    // get h = 100 and a height of 55.
    int h = std::max(rows(m_white), rows(m_black)) + 45;
    if (height() < h + 200)
        h = height() - 200;
    // With w = 700, f is 300: the left column spans 9 to 309 and the right one 329 to 629, where
    // the address edit, the line and the Save button end too.
    int f = (w - 100) / 2;
    struct Place {
        int id, x, y, cx, cy;
    };
    const Place places[] = {
        {IDC_ENABLE, 9, 45, w - 80, 24},           {IDC_LABEL, 9, 89, 40, 24},
        {IDC_ADDRESS, 49, 85, w - 120, 24},        {IDC_ADD_WHITE, 9, 115, f, 24},
        {IDC_ADD_BLACK, f + 29, 115, f, 24},       {IDC_WHITE, 9, 146, f, h - 45},
        {IDC_BLACK, f + 29, 146, f, h - 45},       {IDC_REM_WHITE, 9, h + 110, f, 24},
        {IDC_REM_BLACK, f + 29, h + 110, f, 24},   {IDC_LINE, 9, h + 150, w - 80, 3},
        {IDC_IMPORT, w - 301, h + 160, 70, 24},    {IDC_EXPORT, w - 221, h + 160, 70, 24},
        {kSaveButtonId, w - 141, h + 160, 70, 24},
    };
    for (const Place& p : places)
        if (QWidget* control = GetDlgItem(p.id))
            control->setGeometry(p.x, p.y, std::max(p.cx, 0), std::max(p.cy, 0));
    m_white->setColumnWidth(0, std::max(f - 4, 0));
    m_black->setColumnWidth(0, std::max(f - 4, 0));
}
