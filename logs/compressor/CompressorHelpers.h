// The log compressor's settings beyond LogSettings: the deferred file list (three
// parallel lists: moved file paths, archive paths, entry names), the next pack time,
// the folders it derives from the registry and the date stamps that name archive
// folders, archives and the cut-off of pruning by age.
//
// The lists and the pack time are read from LogSettings once per process and then
// kept here; every change is stored here and written through to the registry (the
// writes go only to an existing Logging\Compressor key). Callers hold the
// compressor's object lock, so the lists never change under two threads at once.
#pragma once

#include "platform/automation/OleAuto.h"
#include "platform/base/WinTypes.h"

#include <string>
#include <vector>

namespace helpers {

// Copies the three lists (PackPath, PackArcPath, PackOrigPath) into the variants;
// a list of another type than empty or strings logs "Wrong attribute type" and
// throws HRXEx(E_INVALIDARG).
void GetDeffered(VARIANT* paths, VARIANT* archives, VARIANT* names);
// Replaces the three lists and writes each to its registry value.
void ApplyDeffered(const VARIANT* paths, const VARIANT* archives, const VARIANT* names);

// The PackPath list as LogSettings holds it (for the type check at start).
VARTYPE PackPathType();

// The elements of a list: none when empty, one for a single string, else the array.
std::vector<std::wstring> ListStrings(const VARIANT* list);
// A VT_ARRAY | VT_BSTR list (lower bound 0) of the strings; empty VARIANT for none.
void MakeList(const std::vector<std::wstring>& strings, VARIANT* list);

double GetLastPackTime();
// Stores the next pack time and writes it as decimal text.
void SetLastPackTime(double date);

std::wstring ReadRegString(const wchar_t* keyPath, const wchar_t* valueName);
std::wstring AddTrailingBackslash(const std::wstring& path);
std::wstring GetInstallFolder();
std::wstring GetDefaultLogsFolder();
std::wstring GetLogsFolder();
std::wstring GetArcsFolder();
bool MakeFolders(const std::wstring& path);

std::wstring GetDateStamp();
std::wstring GetDateTimeStamp();
std::wstring FormatDateStamp(double date);
std::wstring FormatPackTime(double date);
double GetNowAsDate();

// Forgets the lists and pack time kept in this process (tests start afresh).
void ResetState();

} // namespace helpers
