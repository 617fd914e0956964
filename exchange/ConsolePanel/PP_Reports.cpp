/*
 * Edits the mail reports of a server: a checkable list with one row per report, and below it the
 * fields of the current row. Load reads names, texts and schedules over the admin link into
 * m_reports, whose index equals the row number in the list. Edits go from the fields through
 * OnFieldChange into the report's current values and its cells, and are compared with the saved
 * ones. OnSave and OnForce write reports back through SaveReport. m_filling is set while code
 * changes the list itself, so that the list's signal handlers do not take this for user input.
 */
#include "exchange/ConsolePanel/PP_Reports.h"

#include "exchange/ConsolePanel/ErrorBox.h"
#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/ReportSchedule.h"
#include "exchange/ConsolePanel/ServerLinkImpl.h"
#include "exchange/ConsolePanel/SettingValues.h"
#include "exchange/ConsolePanel/Splitters.h"
#include "exchange/ConsolePanel/SystemColors.h"
#include "exchange/ConsolePanel/UiServices.h"

#include "Common/Helpers/ServiceUtils.h"
#include "Common/Settings/SettingNames.h"

#include <QGroupBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTreeWidget>

using namespace ConsolePanel;

namespace {

enum : int {
    IDC_CAPTION_LIST = 1077,
    IDC_LIST = 1003,
    IDC_FORCE = 305,
    IDC_SCHEDULE = 1079,
    IDC_CAPTION_PROPERTIES = 1089,
    IDC_GROUP_MAIL = 1084,
    IDC_HEADER_LABEL = 1086,
    IDC_HEADER = 249,
    IDC_BODY_LABEL = 1087,
    IDC_BODY = 253,
    IDC_RECIPIENTS_LABEL = 1088,
    IDC_RECIPIENTS = 1085,
    IDC_DAYS_LABEL = 1082,
    IDC_DAYS = 248,
    IDC_DAYS_UNIT = 1083,
    IDC_LINE = 1078,
    IDC_SCROLLBAR = 1094,
};

// The spelling is part of the stored setting's name. Loading and saving both use this constant;
// another spelling would lose the widths already stored.
constexpr const wchar_t* kWidthsName = L"Reports\\ListDistCulumns";

// The registration runs as a side effect of initialising this constant. An entry holds id, kind,
// x, y, width and height: the list starts at 6 and is 438 wide, so it ends at 444, short of the
// scroll bar at 450.
const bool kTemplate = RegisterDialogTemplate({
    CPP_Reports::IDD,
    460,
    314,
    L"Reports",
    {
        {IDC_CAPTION_LIST, ControlKind::SplitterText, 6, 4, 438, 10},
        {IDC_LIST, ControlKind::ListView, 6, 16, 438, 92},
        {IDC_FORCE, ControlKind::PushButton, 334, 112, 50, 14},
        {IDC_SCHEDULE, ControlKind::PushButton, 390, 112, 50, 14},
        {IDC_CAPTION_PROPERTIES, ControlKind::SplitterText, 6, 132, 438, 10},
        {IDC_GROUP_MAIL, ControlKind::GroupBox, 6, 144, 438, 140},
        {IDC_HEADER_LABEL, ControlKind::Label, 14, 158, 62, 10},
        {IDC_HEADER, ControlKind::Edit, 80, 156, 356, 13},
        {IDC_BODY_LABEL, ControlKind::Label, 14, 174, 62, 10},
        {IDC_BODY, ControlKind::MultiLineEdit, 80, 172, 356, 62},
        {IDC_RECIPIENTS_LABEL, ControlKind::Label, 14, 242, 62, 10},
        {IDC_RECIPIENTS, ControlKind::Edit, 80, 240, 356, 13},
        {IDC_DAYS_LABEL, ControlKind::Label, 14, 262, 62, 10},
        {IDC_DAYS, ControlKind::Edit, 80, 260, 30, 13, kNumber},
        {IDC_DAYS_UNIT, ControlKind::Label, 114, 262, 40, 10},
        {IDC_LINE, ControlKind::SplitterLine, 6, 290, 438, 2},
        {kSaveButtonId, ControlKind::PushButton, 394, 296, 50, 14},
        {IDC_SCROLLBAR, ControlKind::VScrollBar, 450, 0, 10, 310},
    },
});

// The order fixes the column numbers. FillData and OnFieldChange write cells by number (1 header,
// 2 recipients, 3 days, 4 schedule), so a reordering here must be repeated there.
const wchar_t* const kColumnKeys[CPP_Reports::kColumns] = {
    L"ColumnReport", L"ColumnHeader", L"ColumnRecipients", L"ColumnLastDays", L"ColumnSchedule"};

std::wstring Text(const wchar_t* key) {
    return ReadIniText(L"PP_Reports", key);
}

// Builds the path of one value of a report: report "Daily" and leaf "Header" give
// Reports\Daily\Header.
std::wstring SettingName(const std::wstring& report, const wchar_t* leaf) {
    return L"Reports\\" + report + L"\\" + leaf;
}

std::wstring Suite() {
    return SettingNames::SuiteRoot;
}

QString Q(const std::wstring& text) {
    return QString::fromStdWString(text);
}

// Copies the names out of the safe array the link returns. No array, or unreadable bounds, gives
// an empty list.
std::vector<std::wstring> ReportNames(IKRXExchAdminLink& link) {
    ConsolePanel::SafeArrayHolder names;
    HRXEx hr = link.GetReportsList(CComBSTR(Suite().c_str()), &names.p);
    std::vector<std::wstring> out;
    // These bounds describe an empty range. The upper bound of a safe array is inclusive, hence
    // the <= in the loop below.
    LONG lower = 0, upper = -1;
    if (!names.p || FAILED(SafeArrayGetLBound(names.p, 1, &lower)) ||
        FAILED(SafeArrayGetUBound(names.p, 1, &upper)))
        return out;
    for (LONG i = lower; i <= upper; ++i) {
        // SafeArrayGetElement hands out a copy of the string that the caller owns, so it is freed
        // in each round. SysFreeString accepts null, which covers a failed read; a null element
        // adds no name.
        BSTR name = nullptr;
        if (SUCCEEDED(SafeArrayGetElement(names.p, &i, &name)) && name)
            out.emplace_back(name, SysStringLen(name));
        SysFreeString(name);
    }
    return out;
}

} // namespace

// Triggers are not compared themselves: a changed schedule shows through its text. The report name
// is left out too, as it identifies the report and is not edited here.
bool CPP_Reports::TrackedReport::IsUnchanged() const {
    return current.header == saved.header && current.body == saved.body &&
           current.recipients == saved.recipients && current.lastDays == saved.lastDays &&
           current.scheduleText == saved.scheduleText && current.enabled == saved.enabled;
}

// Reads widths that are each closed by a semicolon. "120;80;" sets columns 0 and 1 and leaves the
// others as they were; text after the last semicolon is ignored, and so are fields beyond
// kColumns.
void CPP_Reports::ParseColumnWidths(const std::wstring& text, int (&widths)[kColumns]) {
    std::wstring collected;
    int column = 0;
    for (wchar_t c : text) {
        if (column >= kColumns)
            break;
        if (c != L';') {
            collected += c;
            continue;
        }
        // An empty field, or one that starts with a non-digit, gives 0; "12x4" gives 12.
        int value = 0;
        for (wchar_t d : collected) {
            // The limit is tested before the next digit is added, so a value can reach 1000009 at
            // most and the int cannot overflow on a long run of digits.
            if (d < L'0' || d > L'9' || value > 100000)
                break;
            value = value * 10 + (d - L'0');
        }
        widths[column++] = value;
        collected.clear();
    }
}

CPP_Reports::CPP_Reports() : CPPageMMC(IDD) {
    (void)kTemplate;
    UseScrolling({IDC_SCROLLBAR,
                  ScrollMath::Layout::A,
                  kContentHeight,
                  {kSaveButtonId, IDC_FORCE, IDC_SCHEDULE},
                  IDC_HEADER_LABEL});
    // The casts give the braced list a single element type, which the range loop needs to deduce
    // it.
    for (int id : {kSaveButtonId, int(IDC_SCHEDULE), int(IDC_FORCE)})
        AddMovingControl(id);
    for (int id : {IDC_LIST, IDC_CAPTION_LIST, IDC_LINE, IDC_CAPTION_PROPERTIES, IDC_HEADER, IDC_BODY,
                   IDC_RECIPIENTS, IDC_GROUP_MAIL})
        AddStretchingControl(id);
}

QTreeWidget* CPP_Reports::List() const {
    return Item<QTreeWidget>(IDC_LIST);
}

// Ties the four edit fields to their members. UpdateData(true) brings the typed text into the
// members, UpdateData(false) puts the members into the fields; the methods below rely on this
// before they read or after they set a member.
void CPP_Reports::DoDataExchange(CDataExchange& dx) {
    CPPageMMC::DoDataExchange(dx);
    DDX_Text(dx, IDC_HEADER, m_header);
    DDX_Text(dx, IDC_BODY, m_body);
    DDX_Text(dx, IDC_RECIPIENTS, m_recipients);
    DDX_Text(dx, IDC_DAYS, m_lastDays);
}

bool CPP_Reports::OnInitDialog() {
    CPPageMMC::OnInitDialog();
    // An error in the setup goes to ShowErrorOnInitDialog, and the dialog still counts as
    // initialised because true is returned either way.
    Guarded(
        [this] {
            Item<CSplitterLine>(IDC_LINE)->SetColor(RGB(64, 133, 8));
            for (auto [id, key] : {std::pair{int(IDC_CAPTION_LIST), L"CaptionReportsList"},
                                   std::pair{int(IDC_CAPTION_PROPERTIES), L"CaptionProperties"}}) {
                Item<CSplitterText>(id)->SetText(Text(key));
                Item<CSplitterText>(id)->SetColor(RGB(121, 188, 21));
            }
            const std::pair<int, const wchar_t*> captions[] = {{IDC_GROUP_MAIL, L"GroupMail"},
                                                               {IDC_SCHEDULE, L"ButtonSchedule"},
                                                               {IDC_FORCE, L"ButtonForce"},
                                                               {kSaveButtonId, L"ButtonSave"},
                                                               {IDC_DAYS_LABEL, L"CaptionNotOlder"},
                                                               {IDC_DAYS_UNIT, L"CaptionDays"},
                                                               {IDC_HEADER_LABEL, L"CaptionHeader"},
                                                               {IDC_BODY_LABEL, L"CaptionBody"},
                                                               {IDC_RECIPIENTS_LABEL, L"CaptionRecipients"}};
            for (const auto& [id, key] : captions)
                SetDlgItemText(id, Text(key));
            for (int id : {IDC_HEADER, IDC_BODY, IDC_LIST, IDC_DAYS_LABEL, IDC_DAYS_UNIT, IDC_GROUP_MAIL,
                           IDC_HEADER_LABEL, IDC_BODY_LABEL, IDC_RECIPIENTS_LABEL})
                UseWindowColors(id);

            QTreeWidget* list = List();
            QStringList headers;
            for (const wchar_t* key : kColumnKeys)
                headers << Q(Text(key));
            list->setHeaderLabels(headers);
            list->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
            list->setSelectionMode(QAbstractItemView::SingleSelection);
            list->setSelectionBehavior(QAbstractItemView::SelectRows);
            list->setAllColumnsShowFocus(true);
            try {
                LoadColumnWidths();
            } catch (const HRXEx&) {
                // Unreadable widths leave every column at 50 pixels.
            }
            // The sections exist only once the header labels are set, so the widths are applied
            // after them.
            for (int c = 0; c < kColumns; ++c)
                list->header()->resizeSection(c, m_widths[c]);
            // While m_filling is set the fields are left alone, but the row buttons are still
            // refreshed, since the selection may have changed.
            connect(list, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
                if (!m_filling && item)
                    OnCurrentRowChanged(List()->indexOfTopLevelItem(item));
                UpdateRowButtons();
            });
            // Column 0 carries the check box; text changes in the other columns are already
            // covered by the code that makes them.
            connect(list, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
                if (m_filling || column != 0)
                    return;
                int row = List()->indexOfTopLevelItem(item);
                // Ticking the box of another row makes that row current first, so the fields and
                // m_currentRow follow the report whose state was changed.
                if (row != m_currentRow)
                    List()->setCurrentItem(item);
                if (m_loaded) {
                    ReadCheckStates();
                    OnInputChanged();
                }
                UpdateRowButtons();
            });

            QFont bold = GetDlgItem(IDC_GROUP_MAIL)->font();
            bold.setWeight(QFont::Bold);
            GetDlgItem(IDC_GROUP_MAIL)->setFont(bold);

            for (int id : {IDC_HEADER, IDC_BODY, IDC_RECIPIENTS, IDC_DAYS})
                OnChanged(id, [this, id] { OnFieldChange(id); });
            OnClicked(kSaveButtonId, [this] { OnSave(); });
            OnClicked(IDC_FORCE, [this] { OnForce(); });
            OnClicked(IDC_SCHEDULE, [this] { OnSchedule(); });

            // Load comes after the columns and handlers are in place. It has already put row 0
            // into the fields, so the selection that follows is made under m_filling.
            Load();
            if (QTreeWidgetItem* first = list->topLevelItem(0)) {
                m_filling = true;
                list->setCurrentItem(first);
                m_filling = false;
            }
            UpdateRowButtons();
            OnInputChanged();
        },
        ShowErrorOnInitDialog);
    return true;
}

// m_args holds plain pointers into objects that m_reports owns. It must be rebuilt whenever
// m_reports is refilled.
void CPP_Reports::RegisterArgs() {
    m_args.clear();
    for (auto& report : m_reports)
        m_args.push_back(report.get());
}

// Rebuilds the page from the server and selects the first row again, as at the start. Edits held
// in m_reports that were not written by then are dropped.
void CPP_Reports::OnNodeSwitched() {
    Load();
    if (QTreeWidgetItem* first = List()->topLevelItem(0)) {
        m_filling = true;
        List()->setCurrentItem(first);
        m_filling = false;
    }
    UpdateRowButtons();
    OnInputChanged();
}

// The boxes are read into the reports before the base class handles the leaving of the node, so
// that it works with the current enabled states.
void CPP_Reports::KillFocusNode() {
    ReadCheckStates();
    CPPageMMC::KillFocusNode();
}

void CPP_Reports::Load() {
    // Keeps the itemChanged handler from reading check states into m_reports while the list and
    // the reports are being replaced.
    m_loaded = false;
    m_currentRow = 0;
    // The pointers go before the objects they point to; clearing m_reports first would leave
    // m_args dangling.
    m_args.clear();
    m_reports.clear();
    FillData();
    RegisterArgs();
    // Takes the values just read as the saved state, so a fresh page starts without changes.
    checkarg::CommitAll(m_args);
    // ShowRow ignores a row that does not exist, so an empty list needs its own branch to wipe the
    // fields of the former report.
    if (!m_reports.empty())
        ShowRow(0);
    else {
        m_header.clear();
        m_body.clear();
        m_recipients.clear();
        m_lastDays.clear();
        UpdateData(false);
    }
    m_loaded = true;
}

// The replacement text is for the cell alone. scheduleText itself stays empty, which is how
// FillData recognises a report without a schedule.
std::wstring CPP_Reports::CellSchedule(const ReportSettings& report) const {
    return report.scheduleText.empty() ? Text(L"NotScheduled") : report.scheduleText;
}

// Reads the reports one by one and adds a row and a TrackedReport for each. Both are added after
// that report's server reads, so an HRXEx from a read leaves rows and m_reports equally long.
void CPP_Reports::FillData() {
    QTreeWidget* list = List();
    m_filling = true;
    list->clear();
    try {
        IKRXExchAdminLink& link = Client();
        for (const std::wstring& name : ReportNames(link)) {
            // The order matters: the values are picked below by index, names[0] for the header up
            // to names[3] for the days.
            const wchar_t* leaves[] = {L"Header", L"Body", L"Recipients", L"LastDays"};
            std::vector<std::wstring> names;
            for (const wchar_t* leaf : leaves)
                names.push_back(SettingName(name, leaf));
            PropertyMap values = ReadSettings(link, Suite(), names);
            auto report = std::make_unique<TrackedReport>();
            ReportSettings& r = report->current;
            r.reportName = name;
            r.header = AsText(values[names[0]]);
            r.body = AsText(values[names[1]]);
            r.recipients = AsText(values[names[2]]);
            r.lastDays = AsText(values[names[3]]);
            ReadReportTriggers(link, name, r.scheduleText, r.triggers);
            // The task is asked for its state only when there is a schedule; otherwise enabled
            // keeps its initial value.
            if (!r.scheduleText.empty())
                r.enabled = IsTaskEnabled(name);

            auto* row = new QTreeWidgetItem;
            row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
            // Column 0 shows a text looked up by the report's name, not the name itself. Code that
            // needs the name must take it from m_reports.
            row->setText(0, Q(ReadIniText(L"PP_Reports", name)));
            row->setText(1, Q(r.header));
            row->setText(2, Q(r.recipients));
            row->setText(3, Q(r.lastDays));
            row->setText(4, Q(CellSchedule(r)));
            row->setCheckState(0, r.enabled ? Qt::Checked : Qt::Unchecked);
            list->addTopLevelItem(row);
            m_reports.push_back(std::move(report));
        }
    } catch (const HRXEx& error) {
        // The reports read so far stay listed; the box says the list is not complete.
        ShowErrorMsg(L"Fill Data error", error);
    }
    m_filling = false;
}

// The result starts at 0, so a task counts as enabled only if the call stores a nonzero value.
bool CPP_Reports::IsTaskEnabled(const std::wstring& name) {
    LONG enabled = 0;
    HRXEx hr = Client().GetTaskEnabled(CComBSTR(name.c_str()), &enabled);
    return enabled != 0;
}

// Fills the fields from the report's current values, which include edits not yet saved. It does
// not touch m_currentRow; OnCurrentRowChanged sets that first.
void CPP_Reports::ShowRow(int row) {
    if (row < 0 || size_t(row) >= m_reports.size())
        return;
    const ReportSettings& r = m_reports[size_t(row)]->current;
    m_header = r.header;
    m_body = r.body;
    m_recipients = r.recipients;
    m_lastDays = r.lastDays;
    UpdateData(false);
}

// A row that is already current is skipped, so its fields are not rewritten. An item that is not
// in the list has index -1 and is skipped as well.
void CPP_Reports::OnCurrentRowChanged(int row) {
    if (row < 0 || size_t(row) >= m_reports.size() || row == m_currentRow)
        return;
    m_currentRow = row;
    ShowRow(row);
}

// Reads the fields and copies just the edited one into the current report, so typing takes effect
// in memory at once and survives a change of row. The body has no column, so that case updates no
// cell.
void CPP_Reports::OnFieldChange(int id) {
    if (m_currentRow < 0 || size_t(m_currentRow) >= m_reports.size())
        return;
    UpdateData(true);
    ReportSettings& r = m_reports[size_t(m_currentRow)]->current;
    QTreeWidgetItem* item = List()->topLevelItem(m_currentRow);
    m_filling = true;
    switch (id) {
    case IDC_HEADER:
        r.header = m_header;
        item->setText(1, Q(r.header));
        break;
    case IDC_RECIPIENTS:
        r.recipients = m_recipients;
        item->setText(2, Q(r.recipients));
        break;
    case IDC_DAYS:
        r.lastDays = m_lastDays;
        item->setText(3, Q(r.lastDays));
        break;
    case IDC_BODY:
        r.body = m_body;
        break;
    default:
        break;
    }
    m_filling = false;
    OnInputChanged();
}

// Sets the box without running the itemChanged handler. The former m_filling is put back instead
// of false, so a call from within a filling step does not end that step early.
void CPP_Reports::SetRowChecked(int row, bool checked) {
    if (QTreeWidgetItem* item = List()->topLevelItem(row)) {
        bool filling = m_filling;
        m_filling = true;
        item->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
        m_filling = filling;
    }
}

// A missing row counts as unchecked, a partly checked one as checked.
bool CPP_Reports::IsRowChecked(int row) const {
    QTreeWidgetItem* item = List()->topLevelItem(row);
    return item && item->checkState(0) != Qt::Unchecked;
}

void CPP_Reports::ReadCheckStates() {
    // Counts down with an unsigned index: the test comes before the decrement, so row 0 is still
    // handled and an empty list runs no round.
    for (size_t row = m_reports.size(); row-- > 0;)
        m_reports[row]->current.enabled = IsRowChecked(int(row));
}

// Both buttons act on one report, so they need a current item that is also selected; a current
// item alone is not enough.
void CPP_Reports::UpdateRowButtons() {
    QTreeWidget* list = List();
    bool selected = list && list->currentItem() && !list->selectedItems().isEmpty();
    EnableDlgItem(IDC_FORCE, selected);
    EnableDlgItem(IDC_SCHEDULE, selected);
}

// Sends name, enabled state and triggers as one structure, then writes the four texts as settings.
void CPP_Reports::SaveReport(TrackedReport& report) {
    IKRXExchAdminLink& link = Client();
    const ReportSettings& r = report.current;
    CComVariant structure;
    BuildReportStructure(r.reportName, r.enabled, r.triggers, &structure);
    // The array still belongs to the variant, which frees it when the method ends; the call merely
    // borrows it.
    HRXEx hr = link.SetReport(structure.parray);
    PropertyMap values;
    values[SettingName(r.reportName, L"Header")] = CComVariant(r.header.c_str());
    values[SettingName(r.reportName, L"Body")] = CComVariant(r.body.c_str());
    values[SettingName(r.reportName, L"Recipients")] = CComVariant(r.recipients.c_str());
    values[SettingName(r.reportName, L"LastDays")] = CComVariant(r.lastDays.c_str());
    WriteSettings(link, Suite(), values);
    // Comes last, so an exception from the writes above leaves the report marked as changed and a
    // later save can repeat it.
    report.Commit();
}

// Saves the reports in row order. An HRXEx ends the loop: reports before the failing one are
// already written and committed, the later ones and the column widths are not.
void CPP_Reports::OnSave() {
    try {
        bool skipped = false;
        for (size_t i = 0; i < m_reports.size(); ++i) {
            ReportSettings& r = m_reports[i]->current;
            r.enabled = IsRowChecked(int(i));
            // Empty days become 1 in the report, its cell and, for the current row, the edit
            // field. This happens before the recipients test, so a report skipped there shows the
            // 1 too.
            if (r.lastDays.empty()) {
                r.lastDays = L"1";
                m_filling = true;
                List()->topLevelItem(int(i))->setText(3, "1");
                m_filling = false;
                if (int(i) == m_currentRow)
                    ShowRow(m_currentRow);
            }
            // An enabled report needs someone to send to. It is left out and stays uncommitted
            // while the others are saved; a disabled one may be saved without recipients.
            if (r.enabled && r.recipients.empty()) {
                skipped = true;
                continue;
            }
            SaveReport(*m_reports[i]);
        }
        // One message after the loop, however many reports were left out.
        if (skipped)
            MessageBox(this, ReadIniText(L"MessageBoxReports", L"InputRecipientsWhenCheck"),
                       ReadIniText(L"MessageBoxReports", L"MesErrorCaption"), MB_OK);
        SaveColumnWidths();
    } catch (const HRXEx& error) {
        ShowErrorOnSave(error);
    }
    OnInputChanged();
}

// Saves the current report and then asks the server to run its task at once. Without recipients it
// only shows a message and neither saves nor runs.
void CPP_Reports::OnForce() {
    if (m_currentRow < 0 || size_t(m_currentRow) >= m_reports.size())
        return;
    UpdateData(true);
    if (m_recipients.empty()) {
        MessageBox(this, ReadIniText(L"MessageBoxReports", L"InputRecipients"),
                   ReadIniText(L"MessageBoxReports", L"MesErrorCaption"), MB_OK);
    } else {
        TrackedReport& report = *m_reports[size_t(m_currentRow)];
        report.current.enabled = IsRowChecked(m_currentRow);
        // The default goes into the member and the report alike: the member feeds the cell and the
        // field at the end, the report is what SaveReport writes.
        if (m_lastDays.empty()) {
            m_lastDays = L"1";
            report.current.lastDays = L"1";
        }
        try {
            // The save precedes the run so that the task is started after the shown values were
            // written; if saving throws, no run is requested.
            SaveReport(report);
            HRXEx hr = Client().ForceTaskExecution(CComBSTR(report.current.reportName.c_str()));
        } catch (const HRXEx& error) {
            ShowErrorOnBnClicked(error);
        }
    }
    m_filling = true;
    if (QTreeWidgetItem* item = List()->topLevelItem(m_currentRow))
        item->setText(3, Q(m_lastDays));
    m_filling = false;
    UpdateData(false);
}

void CPP_Reports::OnSchedule() {
    if (m_currentRow < 0 || size_t(m_currentRow) >= m_reports.size())
        return;
    TrackedReport& report = *m_reports[size_t(m_currentRow)];
    try {
        // The dialog works on a copy, so an exception from it leaves the report's triggers and
        // schedule text as they were.
        std::vector<TASK_TRIGGER> triggers = report.current.triggers;
        std::vector<std::wstring> texts;
        EditSchedule(this, Q(ReadIniText(L"PP_Reports", report.current.reportName)).toStdWString(), triggers,
                     texts);
        report.current.triggers = triggers;
        std::wstring joined;
        JoinTriggerTexts(texts, joined);
        // This text is what makes the report count as changed, and what the schedule cell shows;
        // if it is empty, the cell reads as not scheduled.
        report.current.scheduleText = joined;
        m_filling = true;
        List()->topLevelItem(m_currentRow)->setText(4, Q(CellSchedule(report.current)));
        m_filling = false;
        OnInputChanged();
    } catch (const HRXEx&) {
        MessageBox(this, L"Schedule error", L"", MB_OK);
    } catch (...) {
        MessageBox(this, L"Unknown error", L"", MB_OK);
    }
}

void CPP_Reports::LoadColumnWidths() {
    PropertyMap values = ReadSettings(Client(), Suite(), {kWidthsName});
    ParseColumnWidths(AsText(values[kWidthsName]), m_widths);
}

// Takes the widths from the header as the user left them, not from m_widths. The semicolon after
// the last number is needed, because ParseColumnWidths stores a number only when it meets one.
void CPP_Reports::SaveColumnWidths() {
    std::wstring text;
    for (int c = 0; c < kColumns; ++c)
        text += std::to_wstring(List()->header()->sectionSize(c)) + L";";
    PropertyMap values;
    values[kWidthsName] = CComVariant(text.c_str());
    WriteSettings(Client(), Suite(), values);
}
