// The comparisons behind the filter bar of the incidents and quarantine pages, and the
// text those pages show in their date column.
//
//   MatchMask          whole-text wildcard match: '*' any run (also none), '?' one
//                      character; only the ASCII letters a-z are folded to upper case,
//                      every other character compares exactly.
//   CompareDateValues  both texts read as dates: 0 the same instant, 1 the first is
//                      earlier, 2 later, -1 when either does not read as a date.
//   FormatDateValue    a stored date number (days since 30 December 1899 with a
//                      fraction) as the date text of the platform's form, e.g. 39448.5
//                      gives "1/1/2008 12:00:00 PM"; a text that does not convert is
//                      given back as far as it converted.
// Numbers and dates use the platform's fixed forms (a "." decimal point, month/day/year),
// never the process's C locale, so formatting is the same on every thread.
#pragma once

#include <string>

bool MatchMask(const std::wstring& mask, const std::wstring& text);
int CompareDateValues(const std::wstring& first, const std::wstring& second);
std::wstring FormatDateValue(const std::wstring& dateNumber);
