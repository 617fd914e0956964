/*
 * Turns a caught HRXEx into a message box, and provides the wrappers that catch it. Guarded runs a
 * handler body and passes the error to a reporter; the named reporters differ only in the text
 * section they pass to ShowError, which reads the message and ends in ShowErrorMsg.
 */
#include "exchange/ConsolePanel/ErrorBox.h"

#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/UiServices.h"

#include "Common/Helpers/AlertUtils.h"
#include "platform/automation/OleAuto.h"

#include <QApplication>

#include <cwchar>

std::wstring FormatErrorBoxText(const std::wstring& message, HRESULT hr, const std::wstring& description) {
    wchar_t code[16];
    // The cast gives %X the unsigned value it expects. E_FAIL prints as 80004005, and eight digits
    // fit the buffer with room for the terminator.
    std::swprintf(code, 16, L"%X", static_cast<unsigned>(hr));
    return message + L"\r\n0x" + code + L": " + description;
}

void ShowErrorMsg(const std::wstring& message, const HRXEx& error) {
    std::wstring caption = ReadIniText(L"ShowErrorMsg", L"Title");
    BSTR text = AlertUtils::GetErrorText(error, true);
    // Copied by its stored length before the BSTR is freed; a null text becomes an empty
    // description.
    std::wstring description = text ? std::wstring(text, SysStringLen(text)) : std::wstring();
    SysFreeString(text);
    // The description may carry the NUL that ends a message-table text.
    description.resize(std::wcslen(description.c_str()));
    ConsolePanel::MessageBox(QApplication::activeWindow(),
                             FormatErrorBoxText(message, error.GetHr(), description), caption,
                             MB_ICONERROR | MB_OK);
}

void ShowError(const std::wstring& section, const HRXEx& error) {
    ShowErrorMsg(ReadIniText(section, L"Text"), error);
}

void ShowErrorSetup(const HRXEx& error) {
    ShowError(L"ShowErrorSetup", error);
}
void ShowErrorOnInitDialog(const HRXEx& error) {
    ShowError(L"ShowErrorOnInitDialog", error);
}
void ShowErrorOnSize(const HRXEx& error) {
    ShowError(L"ShowErrorOnSize", error);
}
void ShowErrorOnSave(const HRXEx& error) {
    ShowError(L"ShowErrorOnSave", error);
}
void ShowErrorOnBnClicked(const HRXEx& error) {
    ShowError(L"ShowErrorOnBnClicked", error);
}
void ShowErrorOnKillActive(const HRXEx& error) {
    ShowError(L"ShowErrorOnKillActive", error);
}
void ShowErrorOnNodeSwitched(const HRXEx& error) {
    ShowError(L"ShowErrorOnNodeSwitched", error);
}

namespace ConsolePanel {

// Only HRXEx is caught; any other exception passes through to the caller. Changes the body made
// before the throw remain.
bool Guarded(const std::function<void()>& body, void (*report)(const HRXEx&)) {
    try {
        body();
        return true;
    } catch (const HRXEx& error) {
        report(error);
        return false;
    }
}

// For callers that have the message text at hand instead of a section.
bool Guarded(const std::function<void()>& body, const std::wstring& message) {
    try {
        body();
        return true;
    } catch (const HRXEx& error) {
        ShowErrorMsg(message, error);
        return false;
    }
}

} // namespace ConsolePanel
