/*
 * Converts task triggers to and from the COM arrays used on the administration link, and lets the
 * user edit them in a dialog. The array functions come in pairs, one trigger or a list of them,
 * and ReadReportTriggers uses the reading half on what the server returns. The editor keeps its
 * own vector of triggers; m_current names the one on display, or -1 for none. ShowCurrent moves
 * that trigger into the controls and ReadCurrent moves the controls back after each edit, so there
 * is no separate save step. m_showing is set while code fills the controls or the list, which
 * keeps their change signals from being taken for user edits.
 */
#include "exchange/ConsolePanel/ReportSchedule.h"

#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/SettingValues.h"
#include "exchange/ConsolePanel/UiServices.h"

#include "Common/HRX.h"
#include "Common/Helpers/CVariantArray.h"
#include "admin/AdminLink/AdminLink.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTimeEdit>
#include <QVBoxLayout>

namespace {

using platform::tasks::TriggerText;

std::wstring Text(const wchar_t* key) {
    return ReadIniText(L"ScheduleEditor", key);
}

QString QText(const wchar_t* key) {
    return QString::fromStdWString(Text(key));
}

// A value that cannot be converted to a 32-bit integer counts as 0, so one bad element does not
// stop the reading of a trigger.
LONG NumberOf(const VARIANT& value) {
    CComVariant number;
    if (FAILED(VariantChangeType(&number, &value, 0, VT_I4)))
        return 0;
    return number.lVal;
}

// The position in this table is the index in the type box, so kTypeKeys must keep the same order
// and length.
const TASK_TRIGGER_TYPE kTypes[] = {TASK_TIME_TRIGGER_ONCE,
                                    TASK_TIME_TRIGGER_DAILY,
                                    TASK_TIME_TRIGGER_WEEKLY,
                                    TASK_TIME_TRIGGER_MONTHLYDATE,
                                    TASK_TIME_TRIGGER_MONTHLYDOW,
                                    TASK_EVENT_TRIGGER_ON_IDLE,
                                    TASK_EVENT_TRIGGER_AT_SYSTEMSTART,
                                    TASK_EVENT_TRIGGER_AT_LOGON};
const wchar_t* const kTypeKeys[] = {L"TypeOnce",       L"TypeDaily", L"TypeWeekly",      L"TypeMonthlyDate",
                                    L"TypeMonthlyDay", L"TypeIdle",  L"TypeSystemStart", L"TypeLogon"};
// The order is that of the weekday bits: Sunday is bit 0 and Saturday bit 6.
const wchar_t* const kDayKeys[] = {L"Sunday",   L"Monday", L"Tuesday", L"Wednesday",
                                   L"Thursday", L"Friday", L"Saturday"};
// The position plus 1 is the week number stored in the trigger, so the last entry stands for 5.
const wchar_t* const kWeekKeys[] = {L"WeekFirst", L"WeekSecond", L"WeekThird", L"WeekFourth", L"WeekLast"};

} // namespace

// The out value must be initialised, since it is cleared first; it stays empty if the array cannot
// be created. On success it owns the new array and the caller clears it.
void TaskTriggerToSafeArray(const TASK_TRIGGER& trigger, VARIANT* out) {
    VariantClear(out);
    platform::tasks::TriggerValues values = platform::tasks::TriggerToValues(trigger);
    SAFEARRAY* array = SafeArrayCreateVector(VT_I4, 0, ULONG(values.size()));
    if (!array)
        throw HRXEx(E_OUTOFMEMORY);
    for (LONG i = 0; i < LONG(values.size()); ++i)
        SafeArrayPutElement(array, &i, &values[size_t(i)]);
    out->vt = VT_ARRAY | VT_I4;
    out->parray = array;
}

void TaskTriggersToSafeArray(const std::vector<TASK_TRIGGER>& triggers, VARIANT* out) {
    VariantClear(out);
    if (triggers.empty())
        return;
    SAFEARRAY* list = SafeArrayCreateVector(VT_VARIANT, 0, ULONG(triggers.size()));
    if (!list)
        throw HRXEx(E_OUTOFMEMORY);
    for (LONG i = 0; i < LONG(triggers.size()); ++i) {
        CComVariant one;
        TaskTriggerToSafeArray(triggers[size_t(i)], &one);
        // Putting a variant into the array stores a copy, so the local one can free its own inner
        // array at the end of each round.
        SafeArrayPutElement(list, &i, &one);
    }
    out->vt = VT_ARRAY | VT_VARIANT;
    out->parray = list;
}

// Reads the numbers by position: an element that fails to convert or has an unsupported type still
// adds a 0, so the later values keep their places. Elements past kTriggerValueCount are ignored. A
// value without an array passes an empty list to TriggerFromValues, so the target is overwritten
// in that case too.
void SafeArrayToTaskTrigger(const VARIANT& values, TASK_TRIGGER* trigger) {
    std::vector<LONG> numbers;
    SAFEARRAY* array = CVariantArray::GetArray(values);
    LONG lower = 0;
    ULONG count = 0;
    if (array && CVariantArray::VectorBounds(array, &lower, &count)) {
        VARTYPE type = VT_EMPTY;
        SafeArrayGetVartype(array, &type);
        for (ULONG k = 0; k < count && k < platform::tasks::kTriggerValueCount; ++k) {
            // The array need not start at 0: with a lower bound of 1, k = 0 reads index 1. The sum
            // is formed in 64 bits because a lower bound plus an unsigned count may not fit in 32.
            LONG i = LONG(int64_t(lower) + k);
            LONG number = 0;
            if (type == VT_VARIANT) {
                CComVariant element;
                if (SUCCEEDED(SafeArrayGetElement(array, &i, &element)))
                    number = NumberOf(element);
            } else if (type == VT_I4 || type == VT_UI4 || type == VT_INT || type == VT_UINT) {
                SafeArrayGetElement(array, &i, &number);
            }
            numbers.push_back(number);
        }
    }
    *trigger = platform::tasks::TriggerFromValues(numbers);
}

void SafeArrayToTaskTriggers(const VARIANT& list, std::vector<TASK_TRIGGER>& triggers) {
    SAFEARRAY* array = CVariantArray::GetArray(list);
    LONG lower = 0;
    ULONG count = 0;
    if (!array || !CVariantArray::VectorBounds(array, &lower, &count))
        return;
    // Existing entries of the vector stay. An element that cannot be fetched is skipped, while one
    // that is fetched but holds no array still adds a trigger, built from no values.
    for (ULONG k = 0; k < count; ++k) {
        LONG i = LONG(int64_t(lower) + k);
        CComVariant element;
        if (FAILED(SafeArrayGetElement(array, &i, &element)))
            continue;
        TASK_TRIGGER trigger{};
        SafeArrayToTaskTrigger(element, &trigger);
        triggers.push_back(trigger);
    }
}

void SafeArrayToTexts(const VARIANT& list, std::vector<std::wstring>& texts) {
    SAFEARRAY* array = CVariantArray::GetArray(list);
    LONG lower = 0;
    ULONG count = 0;
    if (!array || !CVariantArray::VectorBounds(array, &lower, &count))
        return;
    VARTYPE type = VT_EMPTY;
    // SafeArrayGetElement writes whatever the array holds into the pointer below, so the element
    // type must be BSTR before the loop starts.
    if (FAILED(SafeArrayGetVartype(array, &type)) || type != VT_BSTR)
        return;
    for (ULONG k = 0; k < count; ++k) {
        LONG i = LONG(int64_t(lower) + k);
        BSTR text = nullptr;
        if (FAILED(SafeArrayGetElement(array, &i, &text)))
            continue;
        // The explicit length keeps embedded null characters. A null BSTR is a valid empty string
        // and adds an empty text, so the texts keep their order.
        texts.push_back(text ? std::wstring(text, SysStringLen(text)) : std::wstring());
        // SafeArrayGetElement hands out a copy of the string, which the caller has to free.
        SysFreeString(text);
    }
}

void BuildReportStructure(const std::wstring& name, bool enabled, const std::vector<TASK_TRIGGER>& triggers,
                          VARIANT* out) {
    VariantClear(out);
    // The length itself tells whether a schedule is present: two elements without triggers, three
    // with them. An empty third element is not written.
    SAFEARRAY* structure = SafeArrayCreateVector(VT_VARIANT, 0, triggers.empty() ? 2 : 3);
    if (!structure)
        throw HRXEx(E_OUTOFMEMORY);
    CComVariant element(name.c_str());
    LONG i = 0;
    SafeArrayPutElement(structure, &i, &element);
    element = CComVariant(LONG(enabled ? 1 : 0));
    // The flag travels as a VT_I4 of 1 or 0, not as a VARIANT_BOOL, where true would be -1.
    element.vt = VT_I4;
    i = 1;
    SafeArrayPutElement(structure, &i, &element);
    if (!triggers.empty()) {
        CComVariant list;
        TaskTriggersToSafeArray(triggers, &list);
        i = 2;
        SafeArrayPutElement(structure, &i, &list);
    }
    out->vt = VT_ARRAY | VT_VARIANT;
    out->parray = structure;
}

// The separator depends only on the position within this list. An empty text still gets one, and
// nothing is put between the new texts and what the string already held.
void JoinTriggerTexts(const std::vector<std::wstring>& texts, std::wstring& text) {
    for (size_t i = 0; i < texts.size(); ++i)
        text += (i ? L"; " : L"") + texts[i];
}

void ReadReportTriggers(IKRXExchAdminLink& link, const std::wstring& name, std::wstring& scheduleText,
                        std::vector<TASK_TRIGGER>& triggers) {
    ConsolePanel::SafeArrayHolder structs, strings;
    HRXEx hr = link.GetReportTriggers(CComBSTR(name.c_str()), &structs.p, &strings.p);
    // This plain VARIANT only lends the arrays to the readers. It must not be cleared, because the
    // arrays still belong to structs and strings.
    VARIANT holder;
    VariantInit(&holder);
    std::vector<std::wstring> texts;
    if (strings.p) {
        holder.vt = VT_ARRAY | VT_BSTR;
        holder.parray = strings.p;
        SafeArrayToTexts(holder, texts);
    }
    if (structs.p) {
        holder.vt = VT_ARRAY | VT_VARIANT;
        holder.parray = structs.p;
        SafeArrayToTaskTriggers(holder, triggers);
    }
    JoinTriggerTexts(texts, scheduleText);
}

// Each day sets the bit one below its number, so "1, 15, last" gives 0x1 | 0x4000 | 0x80000000 =
// 0x80004001. Blank parts are skipped and repeated days change nothing, so an empty text succeeds
// with 0. On failure the result may hold the days read before the bad word; callers should use it
// only when the function returns true.
bool CScheduleEditor::ParseDaysOfMonth(const QString& text, DWORD& days) {
    days = 0;
    for (const QString& part : text.split(',', Qt::SkipEmptyParts)) {
        QString word = part.trimmed();
        if (word.isEmpty())
            continue;
        if (word.compare("last", Qt::CaseInsensitive) == 0) {
            days |= 0x80000000u;
            continue;
        }
        bool ok = false;
        int day = word.toInt(&ok);
        if (!ok || day < 1 || day > 31)
            return false;
        days |= DWORD(1) << (day - 1);
    }
    return true;
}

// Builds the controls first, connects them next and fills them last. Each row of the grid that
// depends on the trigger type is also put in a vector with its label, so UpdateVisibility can show
// or hide the two together.
CScheduleEditor::CScheduleEditor(const std::wstring& caption, const std::vector<TASK_TRIGGER>& triggers,
                                 QWidget* parent)
    : QDialog(parent), m_triggers(triggers) {
    setWindowTitle(QString::fromStdWString(caption));
    auto* layout = new QVBoxLayout(this);

    auto* top = new QHBoxLayout;
    m_list = new QListWidget(this);
    m_list->setMinimumWidth(420);
    m_list->setFixedHeight(80);
    top->addWidget(m_list, 1);
    auto* buttons = new QVBoxLayout;
    auto* add = new QPushButton(QText(L"ButtonNew"), this);
    m_delete = new QPushButton(QText(L"ButtonDelete"), this);
    buttons->addWidget(add);
    buttons->addWidget(m_delete);
    buttons->addStretch();
    top->addLayout(buttons);
    layout->addLayout(top);

    auto* frame = new QGroupBox(QText(L"GroupTrigger"), this);
    auto* grid = new QGridLayout(frame);
    int row = 0;
    auto label = [&](const wchar_t* key) { return new QLabel(QText(key), frame); };

    m_type = new QComboBox(frame);
    for (const wchar_t* key : kTypeKeys)
        m_type->addItem(QText(key));
    grid->addWidget(label(L"CaptionType"), row, 0);
    grid->addWidget(m_type, row++, 1, 1, 3);

    m_start = new QTimeEdit(frame);
    m_start->setDisplayFormat("HH:mm");
    QLabel* startLabel = label(L"CaptionStartTime");
    grid->addWidget(startLabel, row, 0);
    grid->addWidget(m_start, row++, 1);

    m_begin = new QDateEdit(frame);
    m_begin->setDisplayFormat("yyyy-MM-dd");
    m_begin->setCalendarPopup(true);
    m_hasEnd = new QCheckBox(QText(L"CaptionEndDate"), frame);
    m_end = new QDateEdit(frame);
    m_end->setDisplayFormat("yyyy-MM-dd");
    m_end->setCalendarPopup(true);
    QLabel* beginLabel = label(L"CaptionStartDate");
    grid->addWidget(beginLabel, row, 0);
    grid->addWidget(m_begin, row, 1);
    grid->addWidget(m_hasEnd, row, 2);
    grid->addWidget(m_end, row++, 3);
    m_timeRows = {startLabel, m_start, beginLabel, m_begin, m_hasEnd, m_end};

    m_interval = new QSpinBox(frame);
    m_interval->setRange(1, 999);
    QLabel* intervalLabel = label(L"CaptionEvery");
    grid->addWidget(intervalLabel, row, 0);
    grid->addWidget(m_interval, row++, 1);
    m_intervalRow = {intervalLabel, m_interval};

    m_week = new QComboBox(frame);
    for (const wchar_t* key : kWeekKeys)
        m_week->addItem(QText(key));
    QLabel* weekLabel = label(L"CaptionWeek");
    grid->addWidget(weekLabel, row, 0);
    grid->addWidget(m_week, row++, 1);
    m_weekRow = {weekLabel, m_week};

    auto* dayBox = new QWidget(frame);
    auto* dayLayout = new QHBoxLayout(dayBox);
    dayLayout->setContentsMargins(0, 0, 0, 0);
    // The box index is the weekday bit number that ShowCurrent and ReadCurrent shift by.
    for (int d = 0; d < 7; ++d) {
        m_days[d] = new QCheckBox(QText(kDayKeys[d]), dayBox);
        dayLayout->addWidget(m_days[d]);
    }
    QLabel* daysLabel = label(L"CaptionDays");
    grid->addWidget(daysLabel, row, 0);
    grid->addWidget(dayBox, row++, 1, 1, 3);
    m_daysRow = {daysLabel, dayBox};

    m_dates = new QLineEdit(frame);
    QLabel* datesLabel = label(L"CaptionDaysOfMonth");
    grid->addWidget(datesLabel, row, 0);
    grid->addWidget(m_dates, row++, 1, 1, 3);
    m_datesRow = {datesLabel, m_dates};

    auto* monthBox = new QWidget(frame);
    auto* monthLayout = new QGridLayout(monthBox);
    monthLayout->setContentsMargins(0, 0, 0, 0);
    for (int m = 0; m < 12; ++m) {
        // The C locale gives English month names whatever the user's locale is. The boxes stand in
        // two rows of six: m = 7 goes to row 1, column 1.
        m_months[m] = new QCheckBox(QLocale::c().monthName(m + 1, QLocale::ShortFormat), monthBox);
        monthLayout->addWidget(m_months[m], m / 6, m % 6);
    }
    QLabel* monthsLabel = label(L"CaptionMonths");
    grid->addWidget(monthsLabel, row, 0);
    grid->addWidget(monthBox, row++, 1, 1, 3);
    m_monthsRow = {monthsLabel, monthBox};

    m_repeat = new QCheckBox(QText(L"CaptionRepeat"), frame);
    m_every = new QSpinBox(frame);
    m_every->setRange(1, 59999);
    m_for = new QSpinBox(frame);
    m_for->setRange(1, 599999);
    grid->addWidget(m_repeat, row, 0);
    grid->addWidget(m_every, row, 1);
    grid->addWidget(label(L"CaptionRepeatFor"), row, 2);
    grid->addWidget(m_for, row++, 3);

    m_random = new QSpinBox(frame);
    // The upper limit is the largest value that fits the trigger's WORD field.
    m_random->setRange(0, 0xFFFF);
    grid->addWidget(label(L"CaptionRandomDelay"), row, 0);
    grid->addWidget(m_random, row++, 1);
    m_disabled = new QCheckBox(QText(L"CaptionDisabled"), frame);
    grid->addWidget(m_disabled, row++, 0, 1, 4);
    layout->addWidget(frame);

    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_ok = box->button(QDialogButtonBox::Ok);
    layout->addWidget(box);

    connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(add, &QPushButton::clicked, this, [this] { OnNew(); });
    connect(m_delete, &QPushButton::clicked, this, [this] { OnDelete(); });
    connect(m_list, &QListWidget::currentRowChanged, this, [this](int index) {
        // Clearing and refilling the list also moves the current row; without the test those moves
        // would select another trigger in the middle of an update.
        if (!m_showing)
            Select(index);
    });
    auto changed = [this] { ReadCurrent(); };
    // The visible rows are set here as well because ReadCurrent returns at once while ShowCurrent
    // is filling the controls.
    connect(m_type, &QComboBox::currentIndexChanged, this, [this] {
        ReadCurrent();
        UpdateVisibility();
    });
    for (QDateEdit* date : {m_begin, m_end})
        connect(date, &QDateEdit::dateChanged, this, changed);
    connect(m_start, &QTimeEdit::timeChanged, this, changed);
    for (QSpinBox* spin : {m_interval, m_every, m_for, m_random})
        connect(spin, &QSpinBox::valueChanged, this, changed);
    connect(m_week, &QComboBox::currentIndexChanged, this, changed);
    connect(m_dates, &QLineEdit::textChanged, this, changed);
    std::vector<QCheckBox*> boxes{m_hasEnd, m_repeat, m_disabled};
    boxes.insert(boxes.end(), std::begin(m_days), std::end(m_days));
    boxes.insert(boxes.end(), std::begin(m_months), std::end(m_months));
    for (QCheckBox* check : boxes)
        connect(check, &QCheckBox::toggled, this, changed);

    // The list must have its rows before Select, which marks one of them as current. With no
    // triggers, Select(-1) leaves the trigger group and the delete button disabled.
    RefreshTexts();
    Select(m_triggers.empty() ? -1 : 0);
}

void CScheduleEditor::Select(int index) {
    // An index outside the vector becomes -1, so the other methods need only test for a negative
    // value.
    m_current = index >= 0 && index < int(m_triggers.size()) ? index : -1;
    ShowCurrent();
}

void CScheduleEditor::OnNew() {
    QDateTime now = QDateTime::currentDateTime();
    TASK_TRIGGER t{};
    // The rest of the structure is zero, so the new trigger has no end date, no repetition and no
    // flags. Type[0] = 1 makes the daily interval one day.
    t.cbTriggerSize = sizeof t;
    t.TriggerType = TASK_TIME_TRIGGER_DAILY;
    t.Type[0] = 1;
    t.wBeginYear = WORD(now.date().year());
    t.wBeginMonth = WORD(now.date().month());
    t.wBeginDay = WORD(now.date().day());
    t.wStartHour = WORD(now.time().hour());
    t.wStartMinute = WORD(now.time().minute());
    m_triggers.push_back(t);
    // Rebuilding the list loses no edits, because ReadCurrent has already written them to the
    // vector.
    RefreshTexts();
    Select(int(m_triggers.size()) - 1);
}

void CScheduleEditor::OnDelete() {
    if (m_current < 0)
        return;
    m_triggers.erase(m_triggers.begin() + m_current);
    // The following trigger takes over the deleted one's index; after deleting the last one the
    // selection moves up. With three triggers, deleting index 2 gives min(2, 1) = 1, and deleting
    // the only trigger gives -1.
    int next = std::min(m_current, int(m_triggers.size()) - 1);
    RefreshTexts();
    Select(next);
}

void CScheduleEditor::RefreshTexts() {
    m_showing = true;
    int keep = m_current;
    m_list->clear();
    for (const TASK_TRIGGER& t : m_triggers)
        m_list->addItem(QString::fromStdWString(TriggerText(t)));
    // After a deletion the kept index can lie past the end of the list; then no row is chosen here
    // and the caller selects one.
    if (keep >= 0 && keep < m_list->count())
        m_list->setCurrentRow(keep);
    m_showing = false;
}

// Each setter below can fire a change signal. m_showing must stay set until the last one, or
// ReadCurrent would copy half-filled controls over the trigger being shown.
void CScheduleEditor::ShowCurrent() {
    m_showing = true;
    bool any = m_current >= 0;
    m_delete->setEnabled(any);
    for (QWidget* w : findChildren<QGroupBox*>())
        w->setEnabled(any);
    if (any) {
        m_list->setCurrentRow(m_current);
        const TASK_TRIGGER& t = m_triggers[size_t(m_current)];
        // A trigger type not found in the table is shown as the first entry.
        int typeIndex = 0;
        for (int i = 0; i < int(std::size(kTypes)); ++i)
            if (DWORD(kTypes[i]) == t.TriggerType)
                typeIndex = i;
        m_type->setCurrentIndex(typeIndex);
        // The remainders keep the time valid for QTime: an hour of 24 shows as 0.
        m_start->setTime(QTime(t.wStartHour % 24, t.wStartMinute % 60));
        QDate begin(t.wBeginYear, t.wBeginMonth, t.wBeginDay);
        m_begin->setDate(begin.isValid() ? begin : QDate::currentDate());
        QDate end(t.wEndYear, t.wEndMonth, t.wEndDay);
        // A trigger without an end date holds zeros, which make no valid date; the box then starts
        // from the begin date.
        m_end->setDate(end.isValid() ? end : m_begin->date());
        m_hasEnd->setChecked(t.rgFlags & TASK_TRIGGER_FLAG_HAS_END_DATE);
        m_disabled->setChecked(t.rgFlags & TASK_TRIGGER_FLAG_DISABLED);
        bool monthlyDow = t.TriggerType == TASK_TIME_TRIGGER_MONTHLYDOW;
        m_interval->setValue(std::max<int>(1, t.Type[0]));
        // Only the monthly weekday form keeps a week number in Type[0]. It runs from 1 to 5, so
        // week 5 becomes index 4, the last entry.
        m_week->setCurrentIndex(monthlyDow ? std::clamp<int>(t.Type[0], 1, 5) - 1 : 0);
        // For monthly dates Type[1] holds the upper half of the day-of-month bits, so it must not
        // be read as weekdays.
        WORD dayBits = t.TriggerType == TASK_TIME_TRIGGER_MONTHLYDATE ? 0 : t.Type[1];
        for (int d = 0; d < 7; ++d)
            m_days[d]->setChecked(dayBits & (1 << d));
        for (int m = 0; m < 12; ++m)
            m_months[m]->setChecked(t.Type[2] & (1 << m));
        QStringList dates;
        if (t.TriggerType == TASK_TIME_TRIGGER_MONTHLYDATE) {
            // The two words form one set of 32 bits, low word first. Days 1, 15 and 20 are 0x4001
            // in Type[0] and 0x0008 in Type[1], together 0x00084001.
            DWORD days = DWORD(t.Type[0]) | (DWORD(t.Type[1]) << 16);
            for (int d = 0; d < 31; ++d)
                if (days & (DWORD(1) << d))
                    dates << QString::number(d + 1);
            // Bit 31 means the last day of the month, not a day number, so the loop above stops at
            // day 31 in bit 30.
            if (days & 0x80000000u)
                dates << "last";
        }
        m_dates->setText(dates.join(", "));
        m_repeat->setChecked(t.MinutesInterval != 0);
        // The limit is applied while the value is still unsigned; a very large DWORD cast to int
        // first could turn negative and show as 1.
        m_every->setValue(std::max<int>(1, int(std::min<DWORD>(t.MinutesInterval, 59999))));
        m_for->setValue(std::max<int>(1, int(std::min<DWORD>(t.MinutesDuration, 599999))));
        m_random->setValue(t.wRandomMinutesInterval);
    }
    UpdateVisibility();
    m_showing = false;
}

// Works from the controls, not from the trigger, so it also fits when nothing is selected. The
// clamp turns a type box without a current entry (-1) into index 0.
void CScheduleEditor::UpdateVisibility() {
    DWORD type = kTypes[std::clamp(m_type->currentIndex(), 0, int(std::size(kTypes)) - 1)];
    // Relies on the numeric order of the trigger types: the five calendar types come before idle,
    // system start and logon, which have no start time or dates to show.
    bool timed = type <= TASK_TIME_TRIGGER_MONTHLYDOW;
    for (QWidget* w : m_timeRows)
        w->setVisible(timed);
    for (QWidget* w : m_intervalRow)
        w->setVisible(type == TASK_TIME_TRIGGER_DAILY || type == TASK_TIME_TRIGGER_WEEKLY);
    for (QWidget* w : m_daysRow)
        w->setVisible(type == TASK_TIME_TRIGGER_WEEKLY || type == TASK_TIME_TRIGGER_MONTHLYDOW);
    for (QWidget* w : m_weekRow)
        w->setVisible(type == TASK_TIME_TRIGGER_MONTHLYDOW);
    for (QWidget* w : m_datesRow)
        w->setVisible(type == TASK_TIME_TRIGGER_MONTHLYDATE);
    for (QWidget* w : m_monthsRow)
        w->setVisible(type == TASK_TIME_TRIGGER_MONTHLYDATE || type == TASK_TIME_TRIGGER_MONTHLYDOW);
    m_every->setEnabled(m_repeat->isChecked());
    m_for->setEnabled(m_repeat->isChecked());
    m_end->setEnabled(m_hasEnd->isChecked());
}

// Runs on every change of a control and rewrites the selected trigger from all of them, not just
// from the one that changed.
void CScheduleEditor::ReadCurrent() {
    if (m_showing || m_current < 0)
        return;
    TASK_TRIGGER& t = m_triggers[size_t(m_current)];
    t.cbTriggerSize = sizeof t;
    t.TriggerType = kTypes[std::clamp(m_type->currentIndex(), 0, int(std::size(kTypes)) - 1)];
    t.wStartHour = WORD(m_start->time().hour());
    t.wStartMinute = WORD(m_start->time().minute());
    QDate begin = m_begin->date(), end = m_end->date();
    t.wBeginYear = WORD(begin.year());
    t.wBeginMonth = WORD(begin.month());
    t.wBeginDay = WORD(begin.day());
    // Only the two flags that have a check box are cleared and set anew; other flags the trigger
    // came with are kept.
    DWORD flags = t.rgFlags & ~DWORD(TASK_TRIGGER_FLAG_HAS_END_DATE | TASK_TRIGGER_FLAG_DISABLED);
    if (m_hasEnd->isChecked()) {
        flags |= TASK_TRIGGER_FLAG_HAS_END_DATE;
        t.wEndYear = WORD(end.year());
        t.wEndMonth = WORD(end.month());
        t.wEndDay = WORD(end.day());
    } else {
        t.wEndYear = t.wEndMonth = t.wEndDay = 0;
    }
    if (m_disabled->isChecked())
        flags |= TASK_TRIGGER_FLAG_DISABLED;
    t.rgFlags = flags;
    WORD days = 0, months = 0;
    for (int d = 0; d < 7; ++d)
        if (m_days[d]->isChecked())
            days |= WORD(1 << d);
    for (int m = 0; m < 12; ++m)
        if (m_months[m]->isChecked())
            months |= WORD(1 << m);
    t.Type[0] = t.Type[1] = t.Type[2] = 0;
    // The meaning of the three words depends on the type. Types without a case here, such as once
    // or logon, leave them at 0.
    switch (t.TriggerType) {
    case TASK_TIME_TRIGGER_DAILY:
        t.Type[0] = WORD(m_interval->value());
        break;
    case TASK_TIME_TRIGGER_WEEKLY:
        t.Type[0] = WORD(m_interval->value());
        t.Type[1] = days;
        break;
    case TASK_TIME_TRIGGER_MONTHLYDATE: {
        DWORD dates = 0;
        // A text that does not read keeps the days the trigger had until it does.
        if (!ParseDaysOfMonth(m_dates->text(), dates))
            return;
        // Splits the day bits as ShowCurrent joins them: day 20 is bit 19, which becomes bit 3 of
        // the upper word.
        t.Type[0] = WORD(dates & 0xFFFF);
        t.Type[1] = WORD(dates >> 16);
        t.Type[2] = months;
        break;
    }
    case TASK_TIME_TRIGGER_MONTHLYDOW:
        // The box counts from 0 and the trigger from 1, so the first week is stored as 1.
        t.Type[0] = WORD(m_week->currentIndex() + 1);
        t.Type[1] = days;
        t.Type[2] = months;
        break;
    default:
        break;
    }
    if (m_repeat->isChecked()) {
        t.MinutesInterval = DWORD(m_every->value());
        // The duration is never stored shorter than the interval: every 60 for 30 minutes is
        // stored as 60 for 60, while the box goes on showing 30.
        t.MinutesDuration = DWORD(std::max(m_for->value(), m_every->value()));
    } else {
        t.MinutesInterval = t.MinutesDuration = 0;
    }
    t.wRandomMinutesInterval = WORD(m_random->value());
    // Changing the text in place keeps the current row, whereas a rebuild of the list on each
    // keystroke would clear and restore it.
    if (QListWidgetItem* item = m_list->item(m_current))
        item->setText(QString::fromStdWString(TriggerText(t)));
    // The end date and repeat boxes are enabled by check marks that may just have changed.
    UpdateVisibility();
}

bool EditSchedule(QWidget* owner, const std::wstring& caption, std::vector<TASK_TRIGGER>& triggers,
                  std::vector<std::wstring>& texts) {
    // The editor copies the triggers, so the caller's list is replaced only after OK. The texts
    // are rebuilt in both cases, one per trigger and in the same order.
    CScheduleEditor editor(caption, triggers, owner);
    bool accepted = ConsolePanel::RunModal(editor) == IDOK;
    if (accepted)
        triggers = editor.Triggers();
    texts.clear();
    for (const TASK_TRIGGER& t : triggers)
        texts.push_back(TriggerText(t));
    return accepted;
}
