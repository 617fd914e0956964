/*
 * Turns trigger records into display text and into the flat list of numbers they travel as, and
 * back. TriggerToValues and TriggerFromValues are mirror images and must keep the same order.
 * TriggerText picks a phrase by trigger type, lets the list helpers spell out the bit masks, and
 * then appends repetition, delay and dates. The meaning of the Type words depends on TriggerType,
 * so the type is examined before they are read for text.
 */
#include "platform/tasks/Triggers.h"

#include <cwchar>

namespace platform::tasks {
namespace {

// The position in each table is the bit number in the mask, so the order must not change.
const wchar_t* const kDays[] = {L"Sunday",   L"Monday", L"Tuesday", L"Wednesday",
                                L"Thursday", L"Friday", L"Saturday"};
const wchar_t* const kMonths[] = {L"January",   L"February", L"March",    L"April",
                                  L"May",       L"June",     L"July",     L"August",
                                  L"September", L"October",  L"November", L"December"};
const wchar_t* const kWeeks[] = {L"first", L"second", L"third", L"fourth", L"last"};

std::wstring DayList(WORD days) {
    std::wstring out;
    // Bit 0 is Sunday: 0x22 has bits 1 and 5 set and gives "Monday, Friday".
    for (int i = 0; i < 7; ++i)
        if (days & (1 << i))
            out += (out.empty() ? L"" : L", ") + std::wstring(kDays[i]);
    return out.empty() ? L"no day" : out;
}

std::wstring MonthList(WORD months) {
    // Only the low 12 bits are months, so higher bits do not prevent "every month".
    if ((months & 0xFFF) == 0xFFF)
        return L"every month";
    std::wstring out;
    for (int i = 0; i < 12; ++i)
        if (months & (1 << i))
            out += (out.empty() ? L"" : L", ") + std::wstring(kMonths[i]);
    return out.empty() ? L"no month" : out;
}

// Days 1..31 of the month are bits 0..30; bit 31 is the last day.
std::wstring DateList(DWORD days) {
    std::wstring out;
    for (int i = 0; i < 31; ++i)
        if (days & (DWORD(1) << i))
            out += (out.empty() ? L"" : L", ") + std::to_wstring(i + 1);
    // The loop stops at bit 30, day 31. For example, 0xC0010001 gives "1, 17, 31, last".
    if (days & 0x80000000u)
        out += (out.empty() ? L"" : L", ") + std::wstring(L"last");
    return out.empty() ? L"no day" : out;
}

std::wstring Date(WORD year, WORD month, WORD day) {
    // Three 16-bit numbers need at most 17 characters, so the buffer suffices. The date is not
    // checked: zeros print as 0000-00-00.
    wchar_t text[32];
    swprintf(text, 32, L"%04u-%02u-%02u", unsigned(year), unsigned(month), unsigned(day));
    return text;
}

} // namespace

TriggerValues TriggerToValues(const TASK_TRIGGER& t) {
    // The initializer order is the travelling order, with union words as 1, 2, 0. The size and
    // reserved words are left out because the reader sets them itself.
    return {LONG(t.MinutesDuration),
            LONG(t.MinutesInterval),
            LONG(t.rgFlags),
            LONG(t.TriggerType),
            t.Type[1],
            t.Type[2],
            t.Type[0],
            t.wBeginDay,
            t.wBeginMonth,
            t.wBeginYear,
            t.wEndDay,
            t.wEndMonth,
            t.wEndYear,
            t.wRandomMinutesInterval,
            t.wStartHour,
            t.wStartMinute};
}

TASK_TRIGGER TriggerFromValues(const std::vector<LONG>& n) {
    auto at = [&](size_t i) { return i < n.size() ? n[i] : 0; };
    // Goes through DWORD so that a negative number has defined low bits: -1 gives 0xFFFF, and
    // 0x10007 gives 7.
    auto word = [&](size_t i) { return WORD(DWORD(at(i)) & 0xFFFF); };
    TASK_TRIGGER t{};
    t.cbTriggerSize = sizeof(TASK_TRIGGER);
    t.MinutesDuration = DWORD(at(0));
    t.MinutesInterval = DWORD(at(1));
    t.rgFlags = DWORD(at(2));
    t.TriggerType = DWORD(at(3));
    t.Type[1] = word(4);
    t.Type[2] = word(5);
    t.Type[0] = word(6);
    t.wBeginDay = word(7);
    t.wBeginMonth = word(8);
    t.wBeginYear = word(9);
    t.wEndDay = word(10);
    t.wEndMonth = word(11);
    t.wEndYear = word(12);
    t.wRandomMinutesInterval = word(13);
    t.wStartHour = word(14);
    t.wStartMinute = word(15);
    return t;
}

std::wstring TriggerText(const TASK_TRIGGER& t) {
    // Event triggers return here, so their text carries no time, dates or disabled mark.
    switch (t.TriggerType) {
    case TASK_EVENT_TRIGGER_ON_IDLE:
        return L"When idle";
    case TASK_EVENT_TRIGGER_AT_SYSTEMSTART:
        return L"At system startup";
    case TASK_EVENT_TRIGGER_AT_LOGON:
        return L"At logon";
    default:
        break;
    }
    wchar_t at[32];
    swprintf(at, 32, L"at %02u:%02u", unsigned(t.wStartHour), unsigned(t.wStartMinute));
    std::wstring text = at;
    switch (t.TriggerType) {
    case TASK_TIME_TRIGGER_ONCE:
        text += L" once";
        break;
    case TASK_TIME_TRIGGER_DAILY:
        text += L" every " + std::to_wstring(t.Type[0]) + L" day(s)";
        break;
    case TASK_TIME_TRIGGER_WEEKLY:
        text += L" every " + std::to_wstring(t.Type[0]) + L" week(s) on " + DayList(t.Type[1]);
        break;
    case TASK_TIME_TRIGGER_MONTHLYDATE:
        // Joins the two halves of the day mask: words 0x0001 and 0xC001 make 0xC0010001. The cast
        // before the shift keeps it unsigned.
        text += L" on day " + DateList(DWORD(t.Type[0]) | (DWORD(t.Type[1]) << 16)) + L" of " +
                MonthList(t.Type[2]);
        break;
    case TASK_TIME_TRIGGER_MONTHLYDOW:
        // Weeks count from 1, so 5 picks "last"; the range check guards the table against 0 and
        // values above 5.
        text += L" on the " +
                std::wstring(t.Type[0] >= 1 && t.Type[0] <= 5 ? kWeeks[t.Type[0] - 1] : L"unknown") + L" " +
                DayList(t.Type[1]) + L" of " + MonthList(t.Type[2]);
        break;
    default:
        // Drops the time already written, so a type such as 9 reads just "unknown".
        return L"unknown";
    }
    // The duration appears only together with an interval; on its own it is not shown.
    if (t.MinutesInterval)
        text += L", every " + std::to_wstring(t.MinutesInterval) + L" minute(s) for " +
                std::to_wstring(t.MinutesDuration) + L" minute(s)";
    if (t.wRandomMinutesInterval)
        text += L", delayed up to " + std::to_wstring(t.wRandomMinutesInterval) + L" minute(s)";
    text += L", starting " + Date(t.wBeginYear, t.wBeginMonth, t.wBeginDay);
    // The end fields may hold numbers without this flag; they are then ignored.
    if (t.rgFlags & TASK_TRIGGER_FLAG_HAS_END_DATE)
        text += L", ending " + Date(t.wEndYear, t.wEndMonth, t.wEndDay);
    if (t.rgFlags & TASK_TRIGGER_FLAG_DISABLED)
        text += L" (disabled)";
    return text;
}

} // namespace platform::tasks
