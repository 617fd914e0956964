// Error boxes. Every handler of the console control runs its body inside a catch of
// HRXEx and shows what it caught here, then returns normally; nothing is rolled back.
// A box reads
//     <message>\r\n0x<HRESULT, upper-case hex, no leading zeros>: <description>
// captioned with ShowErrorMsg/Title of the UI text file, with the error icon and OK.
// The description is the error object's (cut at its first '*'), else the error's own
// text, else the message-table text of the HRESULT; it may be empty.
#pragma once

#include "Common/HRX.h"

#include <functional>
#include <string>

std::wstring FormatErrorBoxText(const std::wstring& message, HRESULT hr, const std::wstring& description);

void ShowErrorMsg(const std::wstring& message, const HRXEx& error);
// The box whose message is the key "Text" of the section.
void ShowError(const std::wstring& section, const HRXEx& error);

void ShowErrorSetup(const HRXEx& error);
void ShowErrorOnInitDialog(const HRXEx& error);
void ShowErrorOnSize(const HRXEx& error);
void ShowErrorOnSave(const HRXEx& error);
void ShowErrorOnBnClicked(const HRXEx& error);
void ShowErrorOnKillActive(const HRXEx& error);
void ShowErrorOnNodeSwitched(const HRXEx& error);

namespace ConsolePanel {

// Runs body; an HRXEx it throws goes to report. True when the body ran through.
bool Guarded(const std::function<void()>& body, void (*report)(const HRXEx&));
bool Guarded(const std::function<void()>& body, const std::wstring& message);

} // namespace ConsolePanel
