// Trigger records as the scheduler, the administration server and the console share
// them: the display text of one trigger (one formatter, so that the texts a server
// sends and the texts the console's schedule editor shows agree) and the 16 numbers a
// trigger travels as.
//
// The 16 numbers, in order: MinutesDuration, MinutesInterval, rgFlags, TriggerType,
// union word 1 (days of the week / high word of the days of the month), union word 2
// (months), union word 0 (day or week interval, week of the month / low word of the
// days of the month), begin day, month, year, end day, month, year, random delay,
// start hour, start minute. A record read back from them is 48 bytes long with both
// reserved words 0; word fields take the low 16 bits of their number.
#pragma once

#include "platform/tasks/Tasks.h"

#include <array>
#include <string>
#include <vector>

#define TASK_TRIGGER_FLAG_HAS_END_DATE 0x1
#define TASK_TRIGGER_FLAG_KILL_AT_DURATION_END 0x2
#define TASK_TRIGGER_FLAG_DISABLED 0x4

namespace platform::tasks {

inline constexpr size_t kTriggerValueCount = 16;
typedef std::array<LONG, kTriggerValueCount> TriggerValues;

TriggerValues TriggerToValues(const TASK_TRIGGER& trigger);
// Missing numbers (a shorter list) read as 0.
TASK_TRIGGER TriggerFromValues(const std::vector<LONG>& values);

// An English text such as "at 07:05 every 1 week(s) on Monday, Friday, starting
// 2026-12-21".
std::wstring TriggerText(const TASK_TRIGGER& trigger);

} // namespace platform::tasks
