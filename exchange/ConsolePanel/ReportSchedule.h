// A report's schedule: the triggers of its task on the server, as the administration
// server carries them (one array of 16 VT_I4 per trigger, see platform/tasks/Triggers.h),
// the structure SetReport takes ([name, enabled, trigger list only when there are
// triggers]), and the schedule editor.
//
// The editor works on a copy of the report's triggers: OK hands the edited list back,
// Cancel the list as it was; either way the texts are formatted anew by the same
// formatter the server's scheduler uses, so the page shows what the server will show.
#pragma once

#include "platform/tasks/Triggers.h"

#include "platform/automation/AtlTypes.h"

#include <QDialog>

#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTimeEdit;
struct IKRXExchAdminLink;

void TaskTriggerToSafeArray(const TASK_TRIGGER& trigger, VARIANT* out);
// Leaves out empty for no triggers.
void TaskTriggersToSafeArray(const std::vector<TASK_TRIGGER>& triggers, VARIANT* out);
void SafeArrayToTaskTrigger(const VARIANT& values, TASK_TRIGGER* trigger);
// Appends one trigger per element; nothing when the value holds no array.
void SafeArrayToTaskTriggers(const VARIANT& list, std::vector<TASK_TRIGGER>& triggers);
void SafeArrayToTexts(const VARIANT& list, std::vector<std::wstring>& texts);
void BuildReportStructure(const std::wstring& name, bool enabled, const std::vector<TASK_TRIGGER>& triggers,
                          VARIANT* out);
// "a; b; c"; nothing appended for no texts.
void JoinTriggerTexts(const std::vector<std::wstring>& texts, std::wstring& text);

// The triggers of a report's task and their joined texts, appended; throws HRXEx.
void ReadReportTriggers(IKRXExchAdminLink& link, const std::wstring& name, std::wstring& scheduleText,
                        std::vector<TASK_TRIGGER>& triggers);

class CScheduleEditor : public QDialog {
    Q_OBJECT
public:
    CScheduleEditor(const std::wstring& caption, const std::vector<TASK_TRIGGER>& triggers,
                    QWidget* parent = nullptr);

    const std::vector<TASK_TRIGGER>& Triggers() const { return m_triggers; }
    int CurrentIndex() const { return m_current; }
    void Select(int index);
    // A new daily trigger at the current time, starting today; selected.
    void OnNew();
    void OnDelete();

    QListWidget* List() const { return m_list; }
    QComboBox* TypeBox() const { return m_type; }
    QDateEdit* BeginDate() const { return m_begin; }
    QTimeEdit* StartTime() const { return m_start; }
    QCheckBox* HasEnd() const { return m_hasEnd; }
    QDateEdit* EndDate() const { return m_end; }
    QSpinBox* Interval() const { return m_interval; }
    QCheckBox* Day(int day) const { return m_days[day]; }
    QCheckBox* Month(int month) const { return m_months[month]; }
    QLineEdit* DaysOfMonth() const { return m_dates; }
    QComboBox* WhichWeek() const { return m_week; }
    QCheckBox* Repeat() const { return m_repeat; }
    QSpinBox* RepeatEvery() const { return m_every; }
    QSpinBox* RepeatFor() const { return m_for; }
    QSpinBox* RandomDelay() const { return m_random; }
    QCheckBox* Disabled() const { return m_disabled; }
    QPushButton* OkButton() const { return m_ok; }

    // "1, 15, last" as day bits (bit 31 the last day); false for any other text.
    static bool ParseDaysOfMonth(const QString& text, DWORD& days);

private:
    void ShowCurrent();
    void ReadCurrent();
    void UpdateVisibility();
    void RefreshTexts();

    std::vector<TASK_TRIGGER> m_triggers;
    int m_current = -1;
    bool m_showing = false;
    QListWidget* m_list = nullptr;
    QPushButton* m_delete = nullptr;
    QComboBox* m_type = nullptr;
    QDateEdit* m_begin = nullptr;
    QTimeEdit* m_start = nullptr;
    QCheckBox* m_hasEnd = nullptr;
    QDateEdit* m_end = nullptr;
    QSpinBox* m_interval = nullptr;
    QCheckBox* m_days[7] = {};
    QCheckBox* m_months[12] = {};
    QLineEdit* m_dates = nullptr;
    QComboBox* m_week = nullptr;
    QCheckBox* m_repeat = nullptr;
    QSpinBox* m_every = nullptr;
    QSpinBox* m_for = nullptr;
    QSpinBox* m_random = nullptr;
    QCheckBox* m_disabled = nullptr;
    QPushButton* m_ok = nullptr;
    std::vector<QWidget*> m_intervalRow, m_daysRow, m_monthsRow, m_datesRow, m_weekRow, m_timeRows;
};

// Runs the editor over the triggers (OK replaces them) and gives the texts of the
// triggers it leaves; false when it was cancelled.
bool EditSchedule(QWidget* owner, const std::wstring& caption, std::vector<TASK_TRIGGER>& triggers,
                  std::vector<std::wstring>& texts);
