// The log file name of the module that holds this code: its file name with the
// extension "log". An executable's whole base name is the stem ("MailHost" gives
// "MailHost.log"); a shared module loses its last extension ("ConfStore.so" gives
// "ConfStore.log"). Throws HRXEx when the module's file name cannot be read.
#pragma once

#include <string>

std::wstring GetDefaultLogFileName();

// The rule applied to a module path (cut at the last '/' or '\').
std::wstring LogFileNameForModulePath(const std::wstring& path, bool isExecutable);
