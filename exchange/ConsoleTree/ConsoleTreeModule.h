// The tree's module state: the path of the UI text file (ConsolePanel.ini beside the
// module, fixed when the console starts), the text reader and the error boxes, and the
// program's user interface that every node reaches through it.
//
// What a caller may rely on:
// - ReadIniText never fails: a missing file, section or key reads ".ini file ERROR";
//   a text is cut to the buffer size less one.
// - ShowErrorMsg shows "<message>\r\n0x<HRESULT>: <description>" under the title of
//   ("ShowErrorMsg", "Title") with the error icon; ShowError takes the message from key
//   "Text" of a section. Nothing is logged: the tree writes no log.
// - ServerCall runs a call that can wait on the server off the user-interface thread
//   (IConsoleUi::RunBlocking) and returns its result.
#pragma once

#include "Common/HRX.h"
#include "exchange/ConsoleTree/ConsoleHost.h"

#include <functional>
#include <string>

namespace ConsoleTree {

// The UI text file and the help folder; the console program sets them at start
// (tests point them elsewhere).
void SetModuleFolder(const std::wstring& folder);
const std::wstring& ModuleFolder();
const std::wstring& UiTextFilePath();

// The program's user interface; must be set, on the user-interface thread, before the
// first node is made.
void SetConsoleUi(IConsoleUi* ui);
IConsoleUi& Ui();
bool OnUiThread();

HRESULT ServerCall(const std::function<HRESULT()>& call);

inline constexpr const wchar_t* kIniError = L".ini file ERROR";
// The application root: the product's settings key on every server.
inline constexpr const wchar_t* kAppRoot = L"SOFTWARE\\Norvane\\Kyrix for Exchange";

std::wstring ReadIniText(const wchar_t* section, const wchar_t* key, DWORD size = 999);
void ShowErrorMsg(const std::wstring& message, const HRXEx& error);
void ShowError(const wchar_t* section, const HRXEx& error);

} // namespace ConsoleTree

using ConsoleTree::kAppRoot;
