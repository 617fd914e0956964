/*
 * Lists quarantined items and lets the user scan, delete, extract or purge them and set two ages.
 * FillData empties the store, reads the ages and has LoadQuarantine fetch a first batch on the
 * page's thread; StartLoader then fetches further batches on a worker. Scan and Delete use the
 * same m_thread, so one job runs at a time. Workers talk to the page through queued calls, and
 * OnBatch and OnWorkerDone drop those of an older generation. CQuarantineStore is touched by the
 * page's thread alone: m_items holds the items, m_view the indexes of those shown.
 */
#include "exchange/ConsolePanel/PP_Quarantine.h"

#include "exchange/ConsolePanel/ErrorBox.h"
#include "exchange/ConsolePanel/FilterCompare.h"
#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/QuarantineListCtrl.h"
#include "exchange/ConsolePanel/ServerLinkImpl.h"
#include "exchange/ConsolePanel/SettingValues.h"
#include "exchange/ConsolePanel/Splitters.h"
#include "exchange/ConsolePanel/SystemColors.h"
#include "exchange/ConsolePanel/UiServices.h"

#include "Common/Helpers/ServiceUtils.h"
#include "platform/base/Text.h"
#include "platform/com/Com.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QMainWindow>
#include <QProgressBar>
#include <QStatusBar>
#include <QUuid>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cwchar>
#include <limits>
#include <set>

using namespace ConsolePanel;
using ConsoleControl::FilterCondition;

namespace {

enum : int {
    IDC_LIST_FRAME = 1139,
    IDC_LIST = 229,
    IDC_REFRESH = 1001,
    IDC_SCAN = 388,
    IDC_DELETE = 226,
    IDC_EXTRACT = 385,
    IDC_RETENTION = 359,
    IDC_MANUAL_BEGIN = 1006,
    IDC_CLEAR_NOW_AGE = 253,
    IDC_MANUAL_END = 1008,
    IDC_CLEAR_NOW = 230,
    IDC_AUTO_BEGIN = 1007,
    IDC_MAX_AGE = 248,
    IDC_AUTO_END = 1009,
    IDC_LINE = 219,
    IDC_SCROLLBAR = 1098,
};

// Both values are stored under the product root, not under a profile key: FillData reads them
// there and OnSave writes them back.
constexpr const wchar_t* kMaxAgeName = L"EDBQuarantine\\MaxAge";
constexpr const wchar_t* kClearNowName = L"EDBQuarantine\\ClearNowAge";

const bool kTemplate = RegisterDialogTemplate({
    CPP_Quarantine::IDD,
    460,
    330,
    L"Quarantine",
    {
        CDataListPage::FilterBarRows()[0],
        CDataListPage::FilterBarRows()[1],
        CDataListPage::FilterBarRows()[2],
        {IDC_RETENTION, ControlKind::GroupBox, 6, 48, 438, 44},
        {IDC_MANUAL_BEGIN, ControlKind::Label, 14, 60, 110, 10},
        {IDC_CLEAR_NOW_AGE, ControlKind::Edit, 126, 58, 36, 13, kNumber},
        {IDC_MANUAL_END, ControlKind::Label, 166, 60, 80, 10},
        {IDC_CLEAR_NOW, ControlKind::PushButton, 390, 58, 50, 14},
        {IDC_AUTO_BEGIN, ControlKind::Label, 14, 76, 110, 10},
        {IDC_MAX_AGE, ControlKind::Edit, 126, 74, 36, 13, kNumber},
        {IDC_AUTO_END, ControlKind::Label, 166, 76, 80, 10},
        {IDC_LIST_FRAME, ControlKind::GroupBox, 6, 96, 438, 150},
        {IDC_LIST, ControlKind::Icon, 12, 104, 426, 136, kHidden},
        {CDataListPage::IDC_LOADING, ControlKind::Label, 12, 252, 80, 10},
        {CDataListPage::IDC_LOADED, ControlKind::Label, 94, 252, 60, 10},
        {IDC_REFRESH, ControlKind::PushButton, 198, 250, 50, 14},
        {IDC_SCAN, ControlKind::PushButton, 254, 250, 50, 14},
        {IDC_DELETE, ControlKind::PushButton, 310, 250, 50, 14},
        {IDC_EXTRACT, ControlKind::PushButton, 366, 250, 74, 14},
        {IDC_LINE, ControlKind::SplitterLine, 6, 270, 438, 2},
        {kSaveButtonId, ControlKind::PushButton, 394, 278, 50, 14},
        {IDC_SCROLLBAR, ControlKind::VScrollBar, 450, 0, 10, 326, kHidden},
    },
});

const int kMovedByFilter[] = {IDC_RETENTION,     IDC_LIST_FRAME,   IDC_LIST,       CDataListPage::IDC_APPLY,
                              IDC_REFRESH,       IDC_MANUAL_BEGIN, IDC_EXTRACT,    IDC_DELETE,
                              IDC_SCAN,          kSaveButtonId,    IDC_MANUAL_END, IDC_AUTO_BEGIN,
                              IDC_CLEAR_NOW_AGE, IDC_MAX_AGE,      IDC_AUTO_END,   IDC_CLEAR_NOW,
                              IDC_LINE};

// A property array (name, VARIANT) pairs in their order; none when it is not one.
std::vector<std::pair<std::wstring, CComVariant>> Pairs(const VARIANT& holder) {
    // Stays empty for a missing array or one whose bounds cannot be read. The outer array may
    // start at any lower bound; the entries are read at 0 and 1, and an entry lacking either is
    // skipped.
    std::vector<std::pair<std::wstring, CComVariant>> out;
    SAFEARRAY* array = CVariantArray::GetArray(holder);
    LONG lower = 0;
    ULONG count = 0;
    if (!array || !CVariantArray::VectorBounds(array, &lower, &count))
        return out;
    for (ULONG i = 0; i < count; ++i) {
        CComVariant entry, name, value;
        if (!CVariantArray::GetElement(holder, LONG(lower + i), &entry))
            continue;
        if (!CVariantArray::GetElement(entry, 0, &name) || !CVariantArray::GetElement(entry, 1, &value))
            continue;
        out.emplace_back(AsText(name), value);
    }
    return out;
}

// Returns the first match, or null. The pointer leads into the caller's vector and is valid as
// long as that vector is unchanged.
const CComVariant* Find(const std::vector<std::pair<std::wstring, CComVariant>>& pairs, const wchar_t* name) {
    for (const auto& [key, value] : pairs)
        if (key == name)
            return &value;
    return nullptr;
}

// An age of the spin's range, 0 to 10000 days: a negative one would purge up to a
// date to come, every item included.
int ParseAge(const std::wstring& text, bool& ok) {
    // wcstoll reports overflow through errno and does not reset it on success, so an old value
    // would refuse a good number.
    errno = 0;
    wchar_t* end = nullptr;
    long long value = text.empty() ? 0 : std::wcstoll(text.c_str(), &end, 10);
    // The whole text must be a number: "30" gives 30, "30d" stops before its end and is refused,
    // as are "10001" and an empty text. The flag is needed because 0 is itself a valid age.
    ok = !text.empty() && !errno && end && !*end && value >= 0 && value <= 10000;
    return ok ? int(value) : 0;
}

} // namespace

// Returns a reference, so a column outside the range gets a static empty string that outlives the
// call.
const std::wstring& QuarantineItem::GetColumnText(int column) const {
    static const std::wstring empty;
    return column >= 0 && column < int(text.size()) ? text[size_t(column)] : empty;
}

// Unpacks three nested levels of pairs: item id to description, section name to section, value
// name to value. A missing section or value leaves its column empty and the item is still listed.
std::vector<QuarantineItem> ParseQuarantineItems(SAFEARRAY* items) {
    std::vector<QuarantineItem> out;
    if (!items)
        return out;
    // A plain VARIANT borrows the caller's array. A CComVariant would destroy the array on
    // leaving, although the caller still owns it.
    VARIANT holder;
    VariantInit(&holder);
    holder.vt = VT_ARRAY | VT_VARIANT;
    holder.parray = items;
    for (auto& [id, description] : Pairs(holder)) {
        QuarantineItem item;
        item.itemId = id;
        auto sections = Pairs(description);
        auto value = [&sections](const wchar_t* section, const wchar_t* name) {
            const CComVariant* found = Find(sections, section);
            if (!found)
                return std::wstring();
            // Held in a local because v points into it until AsText has made its text.
            auto values = Pairs(*found);
            const CComVariant* v = Find(values, name);
            return v ? AsText(*v) : std::wstring();
        };
        std::wstring date = value(L"DateTime", L"DateTime");
        // The date is kept twice: as a number for sorting and as formatted text for display and
        // filtering.
        item.seconds = DateNumberSeconds(date);
        item.text[0] = date.empty() ? date : FormatDateValue(date);
        // The set drops repeated names and orders the rest: B, A, B is shown as "A, B".
        std::set<std::wstring> viruses;
        if (const CComVariant* section = Find(sections, L"Viruses"))
            for (const auto& [name, virus] : Pairs(*section))
                viruses.insert(AsText(virus));
        for (const std::wstring& virus : viruses)
            item.text[1] += (item.text[1].empty() ? L"" : L", ") + virus;
        item.text[2] = value(L"Macroses", L"MessageSender");
        item.text[3] = value(L"Macroses", L"MessageSubject");
        item.text[4] = value(L"Macroses", L"MessageRecipients");
        item.text[5] = value(L"MsgProps", L"PR_ATTACH_FILENAME");
        out.push_back(std::move(item));
    }
    return out;
}

// Builds the name under which OnExtract saves an item: "my file.doc" becomes
// "my_file.doc-from_Kyrix_Quarantine-" and the guid. Slashes and backslashes become underscores,
// so the name stays a single path component. With the suffix at the end, the file no longer
// carries its original extension.
std::wstring QuarantineFileName(const std::wstring& fileName, const std::wstring& guid) {
    std::wstring name = fileName;
    for (wchar_t& c : name)
        if (c == L' ' || c == L'"' || c == L'/' || c == L'\\' || c == L':' || c < 0x20 || c == 0x7f)
            c = L'_';
    return name + L"-from_Kyrix_Quarantine-" + guid;
}

void CQuarantineStore::Clear() {
    m_items.clear();
    m_view.clear();
}

// Adds to the items but not to the view: new rows show up after ShowAll or ApplyFilter, which is
// why the loading code calls Refilter next.
void CQuarantineStore::Append(std::vector<QuarantineItem> items) {
    for (QuarantineItem& item : items)
        m_items.push_back(std::move(item));
}

// Translates a shown row to its item, or null when the row is outside the view or the view is out
// of date. The pointer does not survive Append, Sort or Clear.
QuarantineItem* CQuarantineStore::Visible(size_t row) {
    return row < m_view.size() && m_view[row] < m_items.size() ? &m_items[m_view[row]] : nullptr;
}

const QuarantineItem* CQuarantineStore::Visible(size_t row) const {
    return row < m_view.size() && m_view[row] < m_items.size() ? &m_items[m_view[row]] : nullptr;
}

// Marks the items hidden by the filter as well; CollectChecked leaves those out again.
void CQuarantineStore::SetAllChecked(bool checked) {
    for (QuarantineItem& item : m_items)
        item.checked = checked;
}

// Walks the view, not the items, so a checked item that the filter hides is not scanned, deleted
// or extracted. The ids and names are copied, which lets a worker use them without touching the
// store.
std::vector<std::pair<std::wstring, std::wstring>> CQuarantineStore::CollectChecked() const {
    std::vector<std::pair<std::wstring, std::wstring>> out;
    for (size_t row = 0; row < m_view.size(); ++row)
        if (const QuarantineItem* item = Visible(row); item && item->checked)
            out.emplace_back(item->itemId, item->fileName());
    return out;
}

void CQuarantineStore::ShowAll() {
    m_view.resize(m_items.size());
    for (size_t i = 0; i < m_items.size(); ++i)
        m_view[i] = i;
}

void CQuarantineStore::ApplyFilter(const std::vector<FilterCondition>& conditions,
                                   const std::function<void()>& onBadDate) {
    // Starts from all items, so new conditions are not applied on top of the previous result.
    ShowAll();
    m_view = FilterRows(
        std::move(m_view), conditions, 0,
        [this](size_t row, int column) -> const std::wstring& { return m_items[row].GetColumnText(column); },
        onBadDate);
}

// Header item 0 is the check box column and leaves the order alone; 1 is the date, and 2 to 6 map
// to text[1] to text[5]. The sort is stable, so equal items keep the order of the previous sort.
void CQuarantineStore::Sort(int headerItem, bool direction) {
    if (headerItem == 1) {
        auto key = [](const QuarantineItem& item) {
            // NaN compares false with everything and would break the ordering std::stable_sort
            // needs. As minus infinity, undated items come last with the newest first, and first
            // the other way round.
            return std::isnan(item.seconds) ? -std::numeric_limits<double>::infinity() : item.seconds;
        };
        std::stable_sort(m_items.begin(), m_items.end(),
                         [&](const QuarantineItem& a, const QuarantineItem& b) {
                             return direction ? key(a) > key(b) : key(a) < key(b);
                         });
    } else if (headerItem >= 2 && headerItem <= 6) {
        size_t column = size_t(headerItem - 1);
        std::stable_sort(
            m_items.begin(), m_items.end(), [&](const QuarantineItem& a, const QuarantineItem& b) {
                return direction ? a.text[column] < b.text[column] : a.text[column] > b.text[column];
            });
    }
    // The view holds positions in m_items, which the sort has just changed. It is reset to all
    // rows, so a caller with an active filter has to apply it again.
    ShowAll();
}

// A function-local static: the chosen column and direction are shared by all objects of this page
// and last until the program ends.
CPP_Quarantine::SortState& CPP_Quarantine::Sorting() {
    static SortState state;
    return state;
}

CPP_Quarantine::CPP_Quarantine()
    : CDataListPage(IDD, {std::begin(kMovedByFilter), std::end(kMovedByFilter)}) {
    (void)kTemplate;
    UseScrolling({IDC_SCROLLBAR, ScrollMath::Layout::A, m_contentHeight, {}, IDC_REFRESH});
    for (int id : std::initializer_list<int>{IDC_REFRESH, IDC_DELETE, IDC_EXTRACT, kSaveButtonId, IDC_APPLY,
                                             IDC_CLEAR_NOW, IDC_SCAN})
        AddMovingControl(id);
    // The real list is not registered here; it follows IDC_LIST through SyncListGeometry.
    for (int id :
         std::initializer_list<int>{IDC_LIST, IDC_LIST_FRAME, IDC_FILTER_FRAME, IDC_RETENTION, IDC_LINE})
        AddStretchingControl(id);
}

// A running worker holds a bare pointer to this page, so it has to end before the members go.
CPP_Quarantine::~CPP_Quarantine() {
    StopWorker();
}

void CPP_Quarantine::DoDataExchange(CDataExchange& dx) {
    DDX_Check(dx, IDC_FILTER, m_filterOn);
    DDX_Text(dx, IDC_MAX_AGE, m_maxAge.Value());
    DDX_Text(dx, IDC_CLEAR_NOW_AGE, m_clearNowAge.Value());
}

bool CPP_Quarantine::OnInitDialog() {
    CPPageMMC::OnInitDialog();
    Guarded(
        [this] {
            const std::pair<int, const wchar_t*> captions[] = {{IDC_REFRESH, L"ButtonRefresh"},
                                                               {IDC_DELETE, L"ButtonClear"},
                                                               {IDC_EXTRACT, L"ButtonEvoke"},
                                                               {kSaveButtonId, L"ButtonSave"},
                                                               {IDC_SCAN, L"ButtonScan"},
                                                               {IDC_MANUAL_BEGIN, L"TextClearManualBegin"},
                                                               {IDC_MANUAL_END, L"TextClearManualEnd"},
                                                               {IDC_AUTO_BEGIN, L"TextClearAutoBegin"},
                                                               {IDC_AUTO_END, L"TextClearAutoEnd"},
                                                               {IDC_CLEAR_NOW, L"ButtonClear"},
                                                               {IDC_RETENTION, L"GroupClearning"}};
            for (const auto& [id, key] : captions)
                SetDlgItemText(id, Text(key));
            UpdateData(false);
            Item<CSplitterLine>(IDC_LINE)->SetColor(RGB(64, 133, 8));

            // A direct child of the page, so its header box reaches the page; it takes
            // the place and the anchoring of its template item.
            m_list = new ConsoleControl::CQuarantineListCtrl(this);
            CIniText::Instance().SetSection(L"PP_Quarantine");
            m_list->InitColumns();
            // The list draws from these callbacks and holds no rows itself. Its column 0 is the
            // check box, so column 1 reads text[0]; a row no longer in the view reads as blank and
            // unchecked.
            m_list->SetRows({[this](int row, int column) {
                                 const QuarantineItem* item = m_store.Visible(size_t(row));
                                 return item && column > 0 ? item->GetColumnText(column - 1) : std::wstring();
                             },
                             [this](int row) {
                                 const QuarantineItem* item = m_store.Visible(size_t(row));
                                 return item && item->checked;
                             },
                             [this](int row, bool checked) {
                                 if (QuarantineItem* item = m_store.Visible(size_t(row)))
                                     item->checked = checked;
                                 UpdateActionButtons();
                             }});
            connect(m_list->horizontalHeader(), &QHeaderView::sectionClicked, this,
                    [this](int item) { OnHeaderItemClick(item); });
            SyncListGeometry();
            m_list->show();

            // Filter columns count from 0 without the check box column, the same numbering
            // GetColumnText takes in ApplyFilter. Their order must match text[0] to text[5].
            ConsoleControl::FilterColumns columns;
            for (const wchar_t* key :
                 {L"ListCaptionDate", L"ListCaptionVirus", L"ListCaptionSender", L"ListCaptionSubject",
                  L"ListCaptionRecipients", L"ListCaptionFilename"})
                columns.captions.push_back(Text(key));
            columns.dateColumn = 0;
            SetUpFilterAndProgress(columns);

            QFont bold = GetDlgItem(IDC_FILTER_FRAME)->font();
            bold.setWeight(QFont::Bold);
            GetDlgItem(IDC_RETENTION)->setFont(bold);
            for (int id : {IDC_MAX_AGE, IDC_CLEAR_NOW_AGE, IDC_RETENTION, IDC_MANUAL_BEGIN, IDC_MANUAL_END,
                           IDC_AUTO_BEGIN, IDC_AUTO_END})
                UseWindowColors(id);

            OnClicked(IDC_REFRESH, [this] { OnRefresh(); });
            OnClicked(IDC_SCAN, [this] { OnScan(); });
            OnClicked(IDC_DELETE, [this] { OnDelete(); });
            OnClicked(IDC_EXTRACT, [this] { OnExtract(); });
            OnClicked(IDC_CLEAR_NOW, [this] { OnClearNow(); });
            OnClicked(kSaveButtonId, [this] { OnSave(); });
            OnChanged(IDC_MAX_AGE, [this] { OnInputChanged(); });
            OnChanged(IDC_CLEAR_NOW_AGE, [this] { OnInputChanged(); });

            // Comes last because filling already needs the list, the filter bar and the buttons in
            // place.
            FillData();
            OnInputChanged();
        },
        ShowErrorOnInitDialog);
    return true;
}

// Tested because OnSize may call this before OnInitDialog has made the list.
void CPP_Quarantine::SyncListGeometry() {
    if (m_list)
        m_list->setGeometry(GetDlgItem(IDC_LIST)->geometry());
}

void CPP_Quarantine::OnSize(int cx, int cy) {
    // The base class goes first: it places the template items, whose new rectangle is copied
    // afterwards.
    CPPageMMC::OnSize(cx, cy);
    SyncListGeometry();
}

void CPP_Quarantine::RegisterArgs() {
    m_args.clear();
    m_args.push_back(&m_maxAge);
    m_args.push_back(&m_clearNowAge);
}

void CPP_Quarantine::OnNodeSwitched() {
    Guarded([this] { OnRefresh(); }, ShowErrorOnBnClicked);
}

void CPP_Quarantine::SaveFromKillFocus() {
    OnSave();
}

void CPP_Quarantine::KillFocusNode() {
    StopWorker();
    CPPageMMC::KillFocusNode();
}

// Joins the worker, then delivers the calls it had queued for the page. Such a call may be the end
// of an action, whose reload can start a new loader, so the two steps repeat until no thread is
// left, for at most 8 rounds.
void CPP_Quarantine::WaitForWorker() {
    for (int round = 0; round < 8; ++round) {
        if (m_thread.joinable())
            m_thread.join();
        QCoreApplication::sendPostedEvents(this);
        if (!m_thread.joinable())
            break;
    }
}

void CPP_Quarantine::OnRefresh() {
    AskWorkerToStop();
    FillData();
}

void CPP_Quarantine::ResetRows() {
    // The control counts rows in an int, so a larger count is cut to INT_MAX.
    if (m_list)
        m_list->SetItemCount(int(std::min<size_t>(m_store.VisibleCount(), INT_MAX)));
    UpdateActionButtons();
}

void CPP_Quarantine::SetAllChecked(int checkState) {
    m_store.SetAllChecked(checkState == 1);
    if (m_list)
        m_list->RedrawItems();
    UpdateActionButtons();
}

// The three actions need at least one item both checked and shown, and no running worker.
void CPP_Quarantine::UpdateActionButtons() {
    bool any = !m_store.CollectChecked().empty() && !Busy();
    for (int id : {IDC_DELETE, IDC_EXTRACT, IDC_SCAN})
        EnableDlgItem(id, any);
}

// The old worker is stopped before the store is cleared, so that its batches do not land among the
// new items.
void CPP_Quarantine::FillData() {
    StopWorker();
    m_store.Clear();
    ResetRows();
    // Enabled before the load, so that Refresh is there to try again if the load fails.
    EnableDlgItem(IDC_REFRESH, true);
    EnableDlgItem(IDC_FILTER, true);
    try {
        PropertyMap ages =
            ReadSettings(Client(), ServerLink().GetProductRoot(), {kMaxAgeName, kClearNowName});
        m_maxAge = AsInt(ages[kMaxAgeName]);
        m_clearNowAge = AsInt(ages[kClearNowName]);
        UpdateData(false);
        LoadQuarantine();
    } catch (const HRXEx& error) {
        ShowErrorMsg(L"Unable to load quarantine", error);
    }
    // Runs after a failed load too: the current values become the unchanged state, so an error
    // does not leave the page with something to save.
    RegisterArgs();
    checkarg::CommitAll(m_args);
}

// Fetches the first batch directly, so rows appear at once, and leaves the rest to the loader
// unless next is -1, the server's sign that nothing follows. Errors are reported here and do not
// reach FillData.
void CPP_Quarantine::LoadQuarantine() {
    try {
        IKRXExchAdminLinkStatistics* statistics = ServerLink().GetStatistics();
        if (!statistics)
            throw HRXEx(E_POINTER);
        SafeArrayHolder items;
        LONG next = 0;
        HRXEx hr = statistics->GetItems(CComBSTR(ServerLink().GetProfileKey().c_str()), 0, kFirstBatch,
                                        &items.p, &next);
        m_store.Append(ParseQuarantineItems(items.p));
        SetLoadedCount(m_store.Size());
        Refilter();
        if (next != -1)
            StartLoader();
    } catch (const HRXEx&) {
        MessageBox(this, L"Error in LoadQuarantine", L"ERROR", MB_OK);
    }
}

// A COM pointer of one apartment must not be used directly in another, so it travels in a stream
// that the worker unpacks and releases. The starters call this first: if it throws, no worker
// exists and the page is not marked busy.
IStream* CPP_Quarantine::MarshalStatistics() {
    IKRXExchAdminLinkStatistics* statistics = ServerLink().GetStatistics();
    if (!statistics)
        throw HRXEx(E_POINTER);
    IStream* stream = nullptr;
    HRXEx hr = CoMarshalInterThreadInterfaceInStream(IID_IKRXExchAdminLinkStatistics, statistics, &stream);
    return stream;
}

void CPP_Quarantine::BeginBusy() {
    ShowProgress(true);
    for (int id : {IDC_DELETE, IDC_REFRESH, IDC_SCAN, IDC_EXTRACT})
        EnableDlgItem(id, false);
    DisableApply();
}

// When the worker is being stopped, rows and Refresh are left to whoever stops it. The progress
// display and the Apply button are restored in both cases.
void CPP_Quarantine::EndBusy() {
    if (!WorkerStopping()) {
        ResetRows();
        EnableDlgItem(IDC_REFRESH, true);
    }
    ShowProgress(false);
    RestoreApply();
}

void CPP_Quarantine::StartLoader() {
    IStream* stream = MarshalStatistics();
    std::shared_ptr<WorkerState> shared = NewWorker();
    const unsigned generation = Generation();
    const std::wstring key = ServerLink().GetProfileKey();
    // The items already stored give the offset to go on from: with 20 stored, the loader asks from
    // 20.
    const LONG start = LONG(m_store.Size());
    ShowLoading(true);
    BeginBusy();
    // The page joins its worker before it goes, so the worker may post to it.
    CPP_Quarantine* page = this;
    m_thread = std::thread([page, shared, stream, generation, key, start] {
        // The new thread needs COM before it can unpack the stream; the matching CoUninitialize
        // comes after the interface is released.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        IKRXExchAdminLinkStatistics* statistics = nullptr;
        HRESULT failure = CoGetInterfaceAndReleaseStream(stream, IID_IKRXExchAdminLinkStatistics,
                                                         reinterpret_cast<void**>(&statistics));
        if (SUCCEEDED(failure)) {
            LONG next = start;
            CComBSTR profile(key.c_str());
            while (next != -1) {
                SafeArrayHolder items;
                failure = statistics->GetItems(profile, next, kLoaderBatch, &items.p, &next);
                if (FAILED(failure) || shared->stop || next == -1)
                    break;
                // The shared pointer keeps the batch alive until the page's thread takes the
                // queued call, by which time this loop may have moved on.
                auto batch = std::make_shared<std::vector<QuarantineItem>>(ParseQuarantineItems(items.p));
                QMetaObject::invokeMethod(
                    page, [page, generation, batch] { page->OnBatch(generation, batch); },
                    Qt::QueuedConnection);
            }
            statistics->Release();
        }
        // Posted even when the interface could not be unpacked, because OnWorkerDone is what joins
        // the thread and ends the busy state.
        QMetaObject::invokeMethod(
            page,
            [page, generation, failure] {
                page->OnWorkerDone(generation, false, failure, L"Unable to load quarantine");
            },
            Qt::QueuedConnection);
        CoUninitialize();
    });
}

void CPP_Quarantine::OnBatch(unsigned generation, std::shared_ptr<std::vector<QuarantineItem>> batch) {
    // A queued call can arrive after a refresh has begun; its rows belong to the old list and are
    // dropped.
    if (!IsCurrent(generation) || WorkerStopping())
        return;
    m_store.Append(std::move(*batch));
    SetLoadedCount(m_store.Size());
    Refilter();
}

void CPP_Quarantine::OnWorkerDone(unsigned generation, bool reload, HRESULT failure,
                                  const std::wstring& message) {
    if (!IsCurrent(generation))
        return;
    // The worker posts this call as almost its last act, so the join is short. It must precede
    // OnRefresh below, since assigning a new thread to a joinable std::thread terminates the
    // program.
    if (m_thread.joinable())
        m_thread.join();
    EndBusy();
    ShowLoading(false);
    update();
    if (FAILED(failure)) {
        try {
            // Building an HRXEx from a failed code throws, which turns the worker's plain HRESULT
            // into the exception ShowErrorMsg takes. After a failure the list is not reloaded.
            HRXEx hr = failure;
        } catch (const HRXEx& error) {
            ShowErrorMsg(message, error);
        }
        return;
    }
    if (reload && !WorkerStopping())
        OnRefresh();
}

void CPP_Quarantine::WarnNothingChecked(const wchar_t* chooseKey) {
    MessageBox(this, Text(L"NoFileSelected") + L"\r\n" + Text(chooseKey), Text(L"Kyrix"),
               MB_OK | MB_ICONWARNING);
}

void CPP_Quarantine::OnScan() {
    auto items = m_store.CollectChecked();
    if (items.empty())
        return WarnNothingChecked(L"ChooseItemsToScaning");
    // Catches failures to start the job; errors of the job itself arrive later through
    // OnWorkerDone.
    try {
        StartAction(Action::Scan, std::move(items));
    } catch (const HRXEx&) {
        MessageBox(this, L"Unable to scaning items", L"ERROR", MB_OK);
    }
}

void CPP_Quarantine::OnDelete() {
    auto items = m_store.CollectChecked();
    if (items.empty())
        return WarnNothingChecked(L"ChooseItemsToDelete");
    try {
        StartAction(Action::Delete, std::move(items));
    } catch (const HRXEx&) {
        MessageBox(this, L"Unable to delete items", L"ERROR", MB_OK);
    }
}

void CPP_Quarantine::StartAction(Action action, std::vector<std::pair<std::wstring, std::wstring>> items) {
    // While another worker holds m_thread, the request is dropped without a message.
    if (m_thread.joinable())
        return;
    IStream* stream = MarshalStatistics();
    std::shared_ptr<WorkerState> shared = NewWorker();
    const unsigned generation = Generation();
    const std::wstring key = ServerLink().GetProductRoot();
    BeginBusy();
    CPP_Quarantine* page = this;
    m_thread = std::thread([page, shared, stream, generation, key, action, items = std::move(items)] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        IKRXExchAdminLinkStatistics* statistics = nullptr;
        HRESULT failure = CoGetInterfaceAndReleaseStream(stream, IID_IKRXExchAdminLinkStatistics,
                                                         reinterpret_cast<void**>(&statistics));
        if (SUCCEEDED(failure)) {
            CComBSTR root(key.c_str());
            // Sends the ids in batches: with a batch of 100, 250 items would go as 100, 100 and
            // 50. The stop flag is read between batches, so batches already sent stay done.
            for (size_t first = 0; first < items.size() && !shared->stop; first += kActionBatch) {
                size_t count = std::min<size_t>(kActionBatch, items.size() - first);
                SAFEARRAY* ids = SafeArrayCreateVector(VT_BSTR, 0, ULONG(count));
                for (LONG i = 0; i < LONG(count); ++i) {
                    BSTR id = SysAllocString(items[first + size_t(i)].first.c_str());
                    // Stores a copy of the string, so the original is freed right after.
                    SafeArrayPutElement(ids, &i, id);
                    SysFreeString(id);
                }
                // Kept as a plain HRESULT: an exception leaving the thread function would end the
                // program. The array is destroyed before the result is tested, so a failure does
                // not leak it.
                failure = action == Action::Scan ? statistics->ScaningItems(root, ids)
                                                 : statistics->DeleteItems(root, ids);
                SafeArrayDestroy(ids);
                if (FAILED(failure))
                    break;
            }
            statistics->Release();
        }
        const wchar_t* message =
            action == Action::Scan ? L"Unable to scaning items" : L"Unable to delete items";
        QMetaObject::invokeMethod(
            page,
            [page, generation, failure, message] { page->OnWorkerDone(generation, true, failure, message); },
            Qt::QueuedConnection);
        CoUninitialize();
    });
}

void CPP_Quarantine::OnExtract() {
    auto items = m_store.CollectChecked();
    if (items.empty())
        return WarnNothingChecked(L"ChooseItemsToSave");
    FileDialogRequest request;
    request.folder = true;
    request.title = L"Select directory to extract:";
    std::vector<std::wstring> paths;
    if (!RunFileDialog(this, request, paths) || paths.empty())
        return;
    // Names the file being written and is empty between files. On an error the handler thus
    // removes the unfinished file and keeps those already completed.
    QString target;
    try {
        QString folder = QString::fromStdWString(paths.front());
        if (folder.isEmpty() || !QDir().mkpath(folder))
            throw HRXEx(E_INVALIDARG);
        if (!folder.endsWith('/'))
            folder += '/';
        CComBSTR root(ServerLink().GetProductRoot().c_str());
        IKRXExchAdminLinkStatistics* statistics = ServerLink().GetStatistics();
        if (!statistics)
            throw HRXEx(E_POINTER);
        for (const auto& [id, fileName] : items) {
            // A new guid for each item keeps two items with the same file name from overwriting
            // each other.
            std::wstring guid = QUuid::createUuid().toString(QUuid::WithBraces).toUpper().toStdWString();
            target = folder + QString::fromStdWString(QuarantineFileName(fileName, guid));
            QFile file(target);
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
                throw HRXEx(E_ACCESSDENIED);
            CComBSTR body;
            HRXEx hr = statistics->GetItem(root, CComBSTR(id.c_str()), &body.m_str);
            const char* bytes = reinterpret_cast<const char*>(static_cast<BSTR>(body));
            // The BSTR carries raw bytes, so its byte length is used; the content may hold zeros
            // or have an odd length. A null body gives an empty file.
            qint64 length = body ? qint64(SysStringByteLen(body)) : 0;
            if (length && file.write(bytes, length) != length)
                throw HRXEx(E_FAIL);
            // Writes are buffered, so an error such as a full disk may first show when flushing.
            if (!file.flush())
                throw HRXEx(E_FAIL);
            target.clear();
        }
    } catch (const HRXEx&) {
        if (!target.isEmpty())
            QFile::remove(target);
        MessageBox(this, Text(L"UnableInvoke"), Text(L"Kyrix"), MB_OK);
        OnRefresh();
    }
}

void CPP_Quarantine::OnClearNow() {
    try {
        bool ok = false;
        // Reads the field as it stands on screen, so an age not yet saved is the one used.
        int age = ParseAge(GetDlgItemText(IDC_CLEAR_NOW_AGE), ok);
        if (!ok) {
            try {
                // Throws to get an exception object, which is given a readable text and passed on
                // to the outer handler. Nothing has been stopped or purged at this point.
                HRXEx hr = E_INVALIDARG;
            } catch (HRXEx& error) {
                error.SetText(L"Correct MaxAge field");
                throw;
            }
        }
        // Ends a running worker, so that it is not fetching or changing items during the purge.
        StopWorker();
        IKRXExchAdminLinkStatistics* statistics = ServerLink().GetStatistics();
        if (!statistics)
            throw HRXEx(E_POINTER);
        HRXEx hr = statistics->Purge(CComBSTR(ServerLink().GetProductRoot().c_str()), age);
        OnRefresh();
    } catch (const HRXEx& error) {
        ShowErrorMsg(L"Unable to clear quarantine", error);
    }
}

void CPP_Quarantine::OnSave() {
    // Input that cannot be taken over from the fields ends the save with nothing written.
    if (!UpdateData(true))
        return;
    Guarded(
        [this] {
            PropertyMap values;
            values[kMaxAgeName] = CComVariant(static_cast<LONG>(m_maxAge.Value()));
            values[kClearNowName] = CComVariant(static_cast<LONG>(m_clearNowAge.Value()));
            WriteSettings(Client(), ServerLink().GetProductRoot(), values);
            // Follows the write, so after a failure the fields still count as changed and can be
            // saved again.
            checkarg::CommitAll(m_args);
            OnInputChanged();
        },
        ShowErrorOnSave);
}

void CPP_Quarantine::OnHeaderItemClick(int item) {
    if (item == 0)
        return;
    SortState& sort = Sorting();
    // A second click on a column turns the order round. A new column starts with true, which means
    // newest first for dates and ascending for texts.
    if (item == sort.column)
        sort.direction = !sort.direction;
    else {
        sort.column = item;
        sort.direction = true;
    }
    m_store.Sort(sort.column, sort.direction);
    // The filter runs again over the new order; check marks stay with their items.
    if (FilterActive()) {
        // The callback just sets a flag, so the user gets one message however often a bad date is
        // met.
        bool bad = false;
        m_store.ApplyFilter(Conditions(), [&bad] { bad = true; });
        if (bad)
            TellBadDate();
    }
    // Redrawing is enough: sorting changes the order of the rows, and the same filter yields the
    // same number of them.
    if (m_list)
        m_list->RedrawItems();
}
