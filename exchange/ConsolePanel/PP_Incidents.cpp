/*
 * Fills a Qt table with the incident rows a server returns and keeps it usable while later rows
 * are still on their way. FillData reads the first rows on the user-interface thread, and
 * StartLoader hands the rest to a worker whose parsed batches come back as queued calls to OnBatch
 * and OnLoaderDone, so m_list and the widgets are touched on one thread. CIncidentList keeps the
 * records apart from the indices of the rows shown, and Model reads cells through it. Once the
 * records change, the indices must be rebuilt and the model told its new row count, hence the
 * calls to Refilter and ResetRows.
 */
#include "exchange/ConsolePanel/PP_Incidents.h"

#include "exchange/ConsolePanel/ErrorBox.h"
#include "exchange/ConsolePanel/FilterCompare.h"
#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/ServerLinkImpl.h"
#include "exchange/ConsolePanel/SettingValues.h"
#include "exchange/ConsolePanel/Splitters.h"
#include "exchange/ConsolePanel/SystemColors.h"
#include "exchange/ConsolePanel/UiServices.h"

#include "Common/Helpers/ServiceUtils.h"
#include "platform/base/Text.h"
#include "platform/com/Com.h"

#include <QAbstractTableModel>
#include <QCoreApplication>
#include <QDateTimeEdit>
#include <QFile>
#include <QGroupBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

using namespace ConsolePanel;
using ConsoleControl::FilterCondition;

namespace {

// These numbers tie the template rows below to the captions, layout lists and click handlers of
// the page. The ids of the filter bar and of the loading labels are taken from CDataListPage
// instead.
enum : int {
    IDC_LIST_FRAME = 1140,
    IDC_LIST = 1003,
    IDC_REFRESH = 1065,
    IDC_EXPORT = 1090,
    IDC_LINE_LIST = 1058,
    IDC_CLEAN_FRAME = 1061,
    IDC_DATE_LABEL = 1060,
    IDC_DATE = 1070,
    IDC_CLEAN = 305,
    IDC_AGE_LABEL = 1063,
    IDC_AGE = 249,
    IDC_DAYS = 1067,
    IDC_DAYS_DATE = 1068,
    IDC_LINE_SAVE = 1064,
    IDC_SCROLLBAR = 1103,
};

constexpr const wchar_t* kMaxAgeName = L"Statistics\\IncidentsMaxAge";

// The template is registered as a side effect of initialising this constant at program start. The
// rows of kind Icon are placeholders: OnInitDialog lays the table view into IDC_LIST and the date
// edit into IDC_DATE, so the two widgets get their place and size from here.
const bool kTemplate = RegisterDialogTemplate({
    CPP_Incidents::IDD,
    460,
    330,
    L"Incidents",
    {
        CDataListPage::FilterBarRows()[0],
        CDataListPage::FilterBarRows()[1],
        CDataListPage::FilterBarRows()[2],
        {IDC_LIST_FRAME, ControlKind::GroupBox, 6, 48, 438, 166},
        {IDC_LIST, ControlKind::Icon, 12, 58, 426, 150},
        {CDataListPage::IDC_LOADING, ControlKind::Label, 12, 220, 80, 10},
        {CDataListPage::IDC_LOADED, ControlKind::Label, 94, 220, 60, 10},
        {IDC_REFRESH, ControlKind::PushButton, 334, 218, 50, 14},
        {IDC_EXPORT, ControlKind::PushButton, 390, 218, 50, 14},
        {IDC_LINE_LIST, ControlKind::SplitterLine, 6, 236, 438, 2},
        {IDC_CLEAN_FRAME, ControlKind::GroupBox, 6, 242, 438, 48},
        {IDC_DATE_LABEL, ControlKind::Label, 14, 256, 120, 10},
        {IDC_DATE, ControlKind::Icon, 140, 254, 90, 13},
        {IDC_DAYS_DATE, ControlKind::Label, 236, 256, 30, 10, kHidden},
        {IDC_CLEAN, ControlKind::PushButton, 390, 254, 50, 14},
        {IDC_AGE_LABEL, ControlKind::Label, 14, 274, 120, 10},
        {IDC_AGE, ControlKind::Edit, 140, 272, 40, 13, kNumber},
        {IDC_DAYS, ControlKind::Label, 186, 274, 30, 10},
        {IDC_LINE_SAVE, ControlKind::SplitterLine, 6, 296, 438, 2},
        {kSaveButtonId, ControlKind::PushButton, 394, 304, 50, 14},
        {IDC_SCROLLBAR, ControlKind::VScrollBar, 450, 0, 10, 326},
    },
});

// Captions and widths are indexed by column and so follow the order in which ParseIncidentRows
// stores the fields. Index 4 has to stay the date, because kDateColumn selects it for sorting and
// filtering.
const wchar_t* const kColumnKeys[CIncidentList::kColumns] = {
    L"ListCaptionSender",   L"ListCaptionRecipients", L"ListCaptionSubject",  L"ListCaptionState",
    L"ListCaptionDateTime", L"ListCaptionFileName",   L"ListCaptionVirusName"};
const int kColumnWidths[CIncidentList::kColumns] = {200, 200, 200, 200, 100, 200, 100};

// Items below the filter frame, which move when the bar grows or shrinks.
const int kMovedByFilter[] = {CDataListPage::IDC_APPLY,
                              IDC_LIST_FRAME,
                              IDC_LIST,
                              IDC_LINE_LIST,
                              IDC_CLEAN_FRAME,
                              IDC_DATE_LABEL,
                              IDC_DATE,
                              IDC_DAYS_DATE,
                              IDC_DAYS,
                              IDC_CLEAN,
                              IDC_AGE_LABEL,
                              IDC_AGE,
                              IDC_LINE_SAVE,
                              IDC_REFRESH,
                              kSaveButtonId,
                              IDC_EXPORT};

// The elements of a one-dimensional VARIANT array in place, or none. The array is
// read while it lives; the rows of a batch are many, so nothing is copied.
struct Elements {
    // Leaves count at 0 when the array is null, holds something other than VARIANTs or cannot be
    // accessed, so callers need no check of their own: a loop over the elements then runs zero
    // times.
    explicit Elements(SAFEARRAY* array) {
        LONG low = 0, high = -1;
        VARTYPE type = VT_EMPTY;
        if (!array || FAILED(SafeArrayGetLBound(array, 1, &low)) ||
            FAILED(SafeArrayGetUBound(array, 1, &high)) || FAILED(SafeArrayGetVartype(array, &type)) ||
            type != VT_VARIANT || FAILED(SafeArrayAccessData(array, reinterpret_cast<void**>(&data))))
            return;
        // Both bounds are inclusive: 0 to 6 gives 7 elements, and an empty array with bounds 0 to
        // -1 gives 0.
        count = size_t(high - low + 1);
        // The lock is given back at once while the pointer is kept, so the array must not be
        // destroyed or resized as long as this object is in use.
        SafeArrayUnaccessData(array);
    }
    VARIANT* begin() const { return data; }
    VARIANT* end() const { return data + count; }
    size_t size() const { return count; }
    VARIANT& operator[](size_t i) const { return data[i]; }

    VARIANT* data = nullptr;
    size_t count = 0;
};

std::wstring CellText(const VARIANT& value) {
    // The length comes from the BSTR's own prefix and not from a terminating null, so text with
    // embedded nulls is kept whole. A null BSTR counts as an empty string.
    if (value.vt == VT_BSTR)
        return value.bstrVal ? std::wstring(value.bstrVal, SysStringLen(value.bstrVal)) : std::wstring();
    return AsText(CComVariant(value));
}

// Finds the array in a VARIANT whether it is held directly or by reference, without copying it or
// taking ownership. The result is null for a value that is no array, which Elements treats as
// empty.
SAFEARRAY* AsArray(const VARIANT* value) {
    if (!value || !(value->vt & VT_ARRAY))
        return nullptr;
    return (value->vt & VT_BYREF) ? (value->pparray ? *value->pparray : nullptr) : value->parray;
}

} // namespace

// Unpacks three levels of arrays: the rows, the fields of a row and the pair of a field. Even a
// row that cannot be unpacked yields a record, with empty texts. That keeps the record count equal
// to the number of rows received, which StartLoader relies on for its start position.
std::vector<IncidentRecord> ParseIncidentRows(SAFEARRAY* rows) {
    std::vector<IncidentRecord> records;
    Elements all(rows);
    records.reserve(all.size());
    for (VARIANT& row : all) {
        IncidentRecord record;
        Elements fields(AsArray(&row));
        // Fields are matched by position; the name in pair[0] is not looked at. Fields past the
        // seventh are ignored, and missing ones or ones with too short a pair leave their text
        // empty without shifting the others.
        for (size_t i = 0; i < fields.size() && i < record.text.size(); ++i) {
            Elements pair(AsArray(&fields[i]));
            if (pair.size() < 2)
                continue;
            record.text[i] = CellText(pair[1]);
        }
        // The sort key has to be taken first, because the next line replaces the server's number
        // in the same cell with its display form.
        record.seconds = DateNumberSeconds(record.text[CIncidentList::kDateColumn]);
        record.text[CIncidentList::kDateColumn] = FormatDateValue(record.text[CIncidentList::kDateColumn]);
        records.push_back(std::move(record));
    }
    return records;
}

void CIncidentList::Clear() {
    m_records.clear();
    m_visible.clear();
}

// Moves the records in but leaves m_visible alone, so the new rows are not shown yet. The page
// calls Refilter after each Append for that reason.
void CIncidentList::Append(std::vector<IncidentRecord> records) {
    m_records.reserve(m_records.size() + records.size());
    for (IncidentRecord& record : records)
        m_records.push_back(std::move(record));
}

// Maps a position on screen to its record, or to null when either index is out of range. The
// pointer holds only until the records are next appended to, sorted or cleared.
const IncidentRecord* CIncidentList::VisibleRecord(size_t row) const {
    if (row >= m_visible.size() || m_visible[row] >= m_records.size())
        return nullptr;
    return &m_records[m_visible[row]];
}

const std::wstring& CIncidentList::CellText(size_t row, int column) const {
    // The function returns a reference, so the answer for a cell outside the list must be a string
    // that outlives the call.
    static const std::wstring empty;
    const IncidentRecord* record = VisibleRecord(row);
    if (!record || column < 0 || column >= kColumns)
        return empty;
    return record->text[column];
}

void CIncidentList::ShowAll() {
    m_visible.resize(m_records.size());
    for (size_t i = 0; i < m_records.size(); ++i)
        m_visible[i] = i;
}

// Starts again from all records and not from the rows now shown, so a loosened condition brings
// rows back. The index list is moved into FilterRows and replaced by what it returns.
void CIncidentList::ApplyFilter(const std::vector<FilterCondition>& conditions,
                                const std::function<void()>& onBadDate) {
    ShowAll();
    m_visible = FilterRows(
        std::move(m_visible), conditions, kDateColumn,
        [this](size_t row, int column) -> const std::wstring& {
            // The row here is an index into m_records, not a position on screen. The column is
            // clamped to the array: -1 reads column 0 and 9 reads column 6.
            return m_records[row].text[size_t(std::clamp(column, 0, kColumns - 1))];
        },
        onBadDate);
}

// Reorders the records themselves; a column out of range changes nothing. Descending order swaps
// the comparison instead of reversing the result, so equal rows keep their earlier order both
// ways: sorting by sender and then by state leaves the senders ordered within each state.
void CIncidentList::Sort(int column, bool greatestFirst) {
    if (column < 0 || column >= kColumns)
        return;
    if (column == kDateColumn) {
        // Unreadable dates compare equal to each other and before every date, so the
        // order stays a strict one.
        auto key = [](const IncidentRecord& r) {
            // A NaN compares false both ways with every date, which would break the ordering
            // stable_sort requires. As minus infinity, such rows come last when the newest are
            // first, and first in the opposite order.
            return std::isnan(r.seconds) ? -std::numeric_limits<double>::infinity() : r.seconds;
        };
        std::stable_sort(m_records.begin(), m_records.end(),
                         [&](const IncidentRecord& a, const IncidentRecord& b) {
                             return greatestFirst ? key(a) > key(b) : key(a) < key(b);
                         });
    } else {
        std::stable_sort(
            m_records.begin(), m_records.end(), [&](const IncidentRecord& a, const IncidentRecord& b) {
                return greatestFirst ? a.text[column] > b.text[column] : a.text[column] < b.text[column];
            });
    }
    // The old indices now point at other records, so the filtered selection is given up here. The
    // caller has to filter again, as OnColumnClick does.
    ShowAll();
}

// The virtual list: rows are asked for only while they are on screen.
class CPP_Incidents::Model : public QAbstractTableModel {
public:
    Model(const CIncidentList& list, QObject* parent) : QAbstractTableModel(parent), m_list(list) {}
    // Returns the count last given to SetRowCount, not the current size of the list, so the view
    // learns of new rows only through a reset. A valid parent has no rows because a table has no
    // child levels.
    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : m_rows; }
    int columnCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : CIncidentList::kColumns;
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (role != Qt::DisplayRole || !index.isValid())
            return QVariant();
        return QString::fromStdWString(m_list.CellText(size_t(index.row()), index.column()));
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
            section >= CIncidentList::kColumns)
            return QVariant();
        return m_captions[section];
    }
    void SetCaptions(const QStringList& captions) { m_captions = captions; }
    const QStringList& Captions() const { return m_captions; }
    // The count may change only between the two reset calls. They make the view drop what it holds
    // about the old rows, so it does not go on using indices that are gone.
    void SetRowCount(int rows) {
        beginResetModel();
        m_rows = rows;
        endResetModel();
    }

private:
    const CIncidentList& m_list;
    QStringList m_captions;
    int m_rows = 0;
};

// One state serves the whole process, so a page opened later goes on from the column last clicked
// on another one.
CPP_Incidents::SortState& CPP_Incidents::Sorting() {
    static SortState state;
    return state;
}

CPP_Incidents::CPP_Incidents() : CDataListPage(IDD, {std::begin(kMovedByFilter), std::end(kMovedByFilter)}) {
    (void)kTemplate;
    UseScrolling({IDC_SCROLLBAR, ScrollMath::Layout::A, m_contentHeight, {}, IDC_DATE_LABEL});
    for (int id : std::initializer_list<int>{IDC_CLEAN, IDC_REFRESH, kSaveButtonId, IDC_APPLY, IDC_EXPORT})
        AddMovingControl(id);
    for (int id : std::initializer_list<int>{IDC_LIST_FRAME, IDC_LIST, IDC_CLEAN_FRAME, IDC_LINE_LIST,
                                             IDC_LINE_SAVE, IDC_FILTER_FRAME})
        AddStretchingControl(id);
}

CPP_Incidents::~CPP_Incidents() {
    // The loader posts to this object, so it is ended while the page's members still exist.
    // Destroying a std::thread that is still joinable would also end the program.
    StopWorker();
}

// Serves both directions: UpdateData(true) reads the controls into the members, UpdateData(false)
// writes the members to the controls.
void CPP_Incidents::DoDataExchange(CDataExchange& dx) {
    DDX_Check(dx, IDC_FILTER, m_filterOn);
    DDX_Text(dx, IDC_AGE, m_maxAge.Value());
}

// FillData comes near the end because it resets the model, shows progress and writes into controls
// that the steps before it create or set up.
bool CPP_Incidents::OnInitDialog() {
    CPPageMMC::OnInitDialog();
    Guarded(
        [this] {
            const std::pair<int, const wchar_t*> captions[] = {
                {IDC_REFRESH, L"ButtonRefresh"},    {IDC_EXPORT, L"ButtonExport"},
                {IDC_CLEAN_FRAME, L"CaptionClean"}, {IDC_DATE_LABEL, L"CaptionDateManual"},
                {IDC_CLEAN, L"ButtonClear"},        {IDC_AGE_LABEL, L"CaptionDateAuto"},
                {IDC_DAYS, L"CaptionDays"},         {IDC_DAYS_DATE, L"CaptionDays"},
                {kSaveButtonId, L"ButtonSave"}};
            for (const auto& [id, key] : captions)
                SetDlgItemText(id, Text(key));
            Item<CSplitterLine>(IDC_LINE_LIST)->SetColor(RGB(121, 188, 21));
            Item<CSplitterLine>(IDC_LINE_SAVE)->SetColor(RGB(64, 133, 8));
            m_exportFilter = Text(L"FileExtensions");

            m_view = new QTableView(GetDlgItem(IDC_LIST));
            auto* listLayout = new QVBoxLayout(GetDlgItem(IDC_LIST));
            listLayout->setContentsMargins(0, 0, 0, 0);
            listLayout->addWidget(m_view);
            // The view is the model's parent and deletes it. The model holds only a reference to
            // m_list and copies no cells.
            m_model = new Model(m_list, m_view);
            QStringList columnCaptions;
            for (const wchar_t* key : kColumnKeys)
                columnCaptions << QString::fromStdWString(Text(key));
            m_model->SetCaptions(columnCaptions);
            m_view->setModel(m_model);
            m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
            m_view->setShowGrid(true);
            m_view->setWordWrap(false);
            m_view->verticalHeader()->hide();
            m_view->verticalHeader()->setDefaultSectionSize(18);
            m_view->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
            m_view->horizontalHeader()->setSectionsClickable(true);
            for (int c = 0; c < CIncidentList::kColumns; ++c)
                m_view->setColumnWidth(c, kColumnWidths[c]);
            connect(m_view->horizontalHeader(), &QHeaderView::sectionClicked, this,
                    [this](int column) { OnColumnClick(column); });

            m_cleanDate = new QDateTimeEdit(QDateTime::currentDateTime(), GetDlgItem(IDC_DATE));
            m_cleanDate->setDisplayFormat("M/d/yyyy");
            m_cleanDate->setCalendarPopup(true);
            m_cleanDate->setAlignment(Qt::AlignRight);
            auto* dateLayout = new QVBoxLayout(GetDlgItem(IDC_DATE));
            dateLayout->setContentsMargins(0, 0, 0, 0);
            dateLayout->addWidget(m_cleanDate);

            // Runs before the change handler of IDC_AGE is connected, so this first write does not
            // reach OnInputChanged.
            UpdateData(false);

            ConsoleControl::FilterColumns columns;
            for (const QString& caption : columnCaptions)
                columns.captions.push_back(caption.toStdWString());
            columns.dateColumn = CIncidentList::kDateColumn;
            SetUpFilterAndProgress(columns);

            QFont bold = GetDlgItem(IDC_FILTER_FRAME)->font();
            bold.setWeight(QFont::Bold);
            GetDlgItem(IDC_CLEAN_FRAME)->setFont(bold);
            for (int id : {IDC_DATE_LABEL, IDC_CLEAN_FRAME, IDC_AGE_LABEL, IDC_DAYS, IDC_DAYS_DATE})
                UseWindowColors(id);

            OnClicked(IDC_REFRESH, [this] { OnRefresh(); });
            OnClicked(kSaveButtonId, [this] { OnSave(); });
            OnClicked(IDC_CLEAN, [this] { OnClean(); });
            OnClicked(IDC_EXPORT, [this] { OnExport(); });
            OnChanged(IDC_AGE, [this] { OnInputChanged(); });

            FillData();
            OnInputChanged();
        },
        ShowErrorOnInitDialog);
    return true;
}

// The list is cleared first because FillData calls this on every load and would otherwise enter
// m_maxAge once more each time.
void CPP_Incidents::RegisterArgs() {
    m_args.clear();
    m_args.push_back(&m_maxAge);
}

void CPP_Incidents::OnNodeSwitched() {
    OnRefresh();
}

// Only asks the loader to stop and does not wait for it, so the save can start at once.
// KillFocusNode later stops it for good.
void CPP_Incidents::SaveFromKillFocus() {
    AskWorkerToStop();
    OnSave();
}

void CPP_Incidents::KillFocusNode() {
    StopWorker();
    CPPageMMC::KillFocusNode();
}

// Must run on the user-interface thread. The loader's results are queued calls to this page, so
// after the join they are delivered here by hand; otherwise they would wait for the event loop.
void CPP_Incidents::WaitForLoader() {
    if (m_thread.joinable())
        m_thread.join();
    QCoreApplication::sendPostedEvents(this);
}

void CPP_Incidents::OnRefresh() {
    AskWorkerToStop();
    FillData();
}

// Can be called before OnInitDialog has made the model, hence the check. The count is cut to
// INT_MAX because Qt numbers rows with int.
void CPP_Incidents::ResetRows() {
    if (m_model)
        m_model->SetRowCount(int(std::min<size_t>(m_list.VisibleCount(), INT_MAX)));
}

// Loads everything afresh. The earlier loader has to be finished first, because StartLoader
// assigns to m_thread, and assigning to a std::thread that is still joinable ends the program.
void CPP_Incidents::FillData() {
    StopWorker();
    m_list.Clear();
    ResetRows();
    EnableDlgItem(IDC_FILTER, true);
    try {
        IKRXExchAdminLink& link = Client();
        LONG position = 0;
        SafeArrayHolder rows;
        HRXEx hr = link.GetIncidents(0, kFirstBatch, nullptr, &rows.p, &position);
        std::vector<IncidentRecord> first = ParseIncidentRows(rows.p);
        m_list.Append(std::move(first));
        SetLoadedCount(m_list.RecordCount());
        Refilter();
        // The loader is started before the setting is read, so the remaining rows are already
        // being fetched meanwhile. If reading the setting throws, the message appears but the
        // loader keeps running.
        StartLoader(link);

        PropertyMap settings = ReadSettings(link, ServerLink().GetProductRoot(), {kMaxAgeName});
        m_maxAge = AsInt(settings[kMaxAgeName]);
        RegisterArgs();
        checkarg::CommitAll(m_args);
        UpdateData(false);
    } catch (const HRXEx&) {
        MessageBox(this, L"Error Filling data", L"", MB_OK);
    }
}

// The interface pointer belongs to the COM apartment of the calling thread. It is marshalled into
// a stream here, and the loader takes its own pointer out of that stream.
void CPP_Incidents::StartLoader(IKRXExchAdminLink& link) {
    IStream* stream = nullptr;
    HRXEx hr = CoMarshalInterThreadInterfaceInStream(IID_IKRXExchAdminLink, &link, &stream);
    std::shared_ptr<WorkerState> shared = NewWorker();
    unsigned generation = Generation();
    // The loader goes on after the rows already in the list. After a full first batch it starts at
    // 100; with a table of 40 rows it starts at 40, and if its first call leaves the position at
    // 40 it ends at once.
    LONG start = LONG(m_list.RecordCount());

    ShowLoading(true);
    EnableDlgItem(IDC_REFRESH, false);
    EnableDlgItem(IDC_EXPORT, false);
    DisableApply();
    ShowProgress(true);

    // The page joins the loader before it goes, so the loader may post to it.
    CPP_Incidents* page = this;
    m_thread = std::thread([page, shared, stream, generation, start] {
        // COM is initialised per thread, so the loader does it for itself. Its interface pointer
        // is released before CoUninitialize closes the apartment again.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        IKRXExchAdminLink* link = nullptr;
        bool ended = false;
        // This call releases the stream even when it fails. On failure the loop is skipped, but
        // OnLoaderDone is still posted.
        if (SUCCEEDED(CoGetInterfaceAndReleaseStream(stream, IID_IKRXExchAdminLink,
                                                     reinterpret_cast<void**>(&link)))) {
            LONG position = start;
            for (;;) {
                LONG before = position;
                SafeArrayHolder rows;
                HRESULT hr = link->GetIncidents(position, kLoaderBatch, nullptr, &rows.p, &position);
                if (FAILED(hr))
                    break;
                // The flag is looked at after a call has returned, so a stop waits for the batch
                // being fetched, whose rows are then dropped.
                if (shared->stop) {
                    ended = true;
                    break;
                }
                // Only an unchanged position marks the end. A batch shorter than asked for does
                // not, so one more call follows the last rows.
                if (position == before)
                    break;
                // Parsing happens here, off the user-interface thread. The shared pointer lets the
                // queued call be copied without copying the rows.
                auto batch = std::make_shared<std::vector<IncidentRecord>>(ParseIncidentRows(rows.p));
                QMetaObject::invokeMethod(
                    page, [page, generation, batch] { page->OnBatch(generation, batch); },
                    Qt::QueuedConnection);
            }
            link->Release();
        }
        // A loader that saw the stop flag stays silent. After the last row or a failed call the
        // end is reported, so that the page's buttons come back.
        if (!ended)
            QMetaObject::invokeMethod(
                page, [page, generation] { page->OnLoaderDone(generation); }, Qt::QueuedConnection);
        CoUninitialize();
    });
}

// The generation tells a batch of an earlier load, and the stop flag tells one of this load that
// was still queued when the stop was asked for. Both are dropped.
void CPP_Incidents::OnBatch(unsigned generation, std::shared_ptr<std::vector<IncidentRecord>> batch) {
    if (!IsCurrent(generation) || WorkerStopping())
        return;
    m_list.Append(std::move(*batch));
    SetLoadedCount(m_list.RecordCount());
    Refilter();
}

// Undoes what StartLoader disabled and showed. The end of an older loader must not enable the
// buttons while a newer one is running, hence the check.
void CPP_Incidents::OnLoaderDone(unsigned generation) {
    if (!IsCurrent(generation))
        return;
    EnableDlgItem(IDC_REFRESH, true);
    EnableDlgItem(IDC_EXPORT, true);
    RestoreApply();
    ShowLoading(false);
    ShowProgress(false);
    update();
    emit LoaderEnded();
}

// Nothing is written when UpdateData reports that the input could not be taken over. The value is
// committed only after the write, so a write that throws leaves it uncommitted.
void CPP_Incidents::OnSave() {
    if (!UpdateData(true))
        return;
    try {
        PropertyMap values;
        values[kMaxAgeName] = CComVariant(static_cast<LONG>(m_maxAge.Value()));
        WriteSettings(Client(), ServerLink().GetProductRoot(), values);
        checkarg::CommitAll(m_args);
        OnInputChanged();
    } catch (const HRXEx&) {
        MessageBox(this, L"Error saving data", L"", MB_OK);
    }
}

void CPP_Incidents::OnClean() {
    UpdateData(true);
    try {
        // The automation date of the picked local date and time.
        QDateTime picked = m_cleanDate->dateTime();
        QDateTime epoch(QDate(1899, 12, 30), QTime(0, 0));
        // An automation date counts days from 30 December 1899, with the time as a fraction of a
        // day: 1 January 1900 at 18:00 gives 2 + 64800000 / 86400000 = 2.75. The edit displays
        // only the day, but its time of day goes into the limit too.
        double days = double(epoch.daysTo(QDateTime(picked.date(), QTime(0, 0)))) +
                      picked.time().msecsSinceStartOfDay() / 86400000.0;
        CComVariant when(days);
        when.vt = VT_R8;
        when.dblVal = days;
        HRXEx hr = Client().ClearIncidents(when, 0);
        // The deletion happened on the server, so the list is fetched again and not trimmed
        // locally.
        OnRefresh();
    } catch (const HRXEx&) {
        MessageBox(this, L"Error while clearing", L"ERROR", MB_OK);
    }
}

// The first click on any column sorts greatest first: column 0 by flipping the initial state, the
// others through the else branch. Each further click on the same column reverses the order.
void CPP_Incidents::OnColumnClick(int column) {
    SortState& sort = Sorting();
    if (column == sort.column)
        sort.greatestFirst = !sort.greatestFirst;
    else {
        sort.column = column;
        sort.greatestFirst = true;
    }
    m_list.Sort(sort.column, sort.greatestFirst);
    Refilter();
}

// Writes the rows as they are shown, so the filter and the sort order apply to the file as well.
void CPP_Incidents::OnExport() {
    FileDialogRequest request;
    request.save = true;
    request.overwritePrompt = true;
    request.filter = m_exportFilter;
    request.defaultExtension = L"txt";
    std::vector<std::wstring> paths;
    if (!RunFileDialog(this, request, paths) || paths.empty())
        return;
    QFile file(QString::fromStdWString(paths.front()));
    // The file is opened without text translation, so the line ends reach it exactly as built
    // below.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        MessageBox(this, Text(L"ExportFailed") + L"\r\n" + paths.front(), Text(L"Kyrix"),
                   MB_OK | MB_ICONERROR);
        return;
    }
    std::string out;
    // A tab follows each cell, the last one included, so a line of seven columns has a tab right
    // before its line end.
    auto line = [&out](const std::function<std::wstring(int)>& cell) {
        std::wstring text;
        for (int c = 0; c < CIncidentList::kColumns; ++c)
            text += cell(c) + L"\t";
        text += L"\r\n";
        out += platform::ToUtf8(text);
    };
    line([this](int c) { return m_model->Captions()[c].toStdWString(); });
    for (size_t row = 0; row < m_list.VisibleCount(); ++row)
        line([this, row](int c) { return m_list.CellText(row, c); });
    // QFile buffers what it is given, so a full disk may show up only at the flush, which
    // therefore counts as part of the write.
    if (file.write(out.data(), qint64(out.size())) != qint64(out.size()) || !file.flush())
        MessageBox(this, Text(L"ExportFailed") + L"\r\n" + paths.front(), Text(L"Kyrix"),
                   MB_OK | MB_ICONERROR);
}
