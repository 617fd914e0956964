// The modal parts of the console control go through services that a host or a test
// replaces: message boxes, file dialogs and modal dialogs. The defaults show Qt's own
// boxes and dialogs; a headless test installs doubles that record what was asked and
// answer from a script, so nothing ever waits for a person.
#pragma once

#include "exchange/ConsoleApi/IConsole2.h"

#include <string>
#include <vector>

class QDialog;
class QWidget;

namespace ConsolePanel {

class IMessageBoxService {
public:
    virtual ~IMessageBoxService() = default;
    // style: MB_OK / MB_OKCANCEL / MB_YESNO with one MB_ICON* flag; returns IDOK, IDCANCEL,
    // IDYES or IDNO.
    virtual int Show(QWidget* owner, const std::wstring& text, const std::wstring& caption,
                     unsigned style) = 0;
};

struct FileDialogRequest {
    bool save = false;
    bool multiSelect = false;
    bool overwritePrompt = false;
    // MFC form: "description|pattern|description|pattern||".
    std::wstring filter;
    // Appended (with a dot) to a typed name without an extension.
    std::wstring defaultExtension;
    // A folder is picked instead of a file (with the dialog's own new-folder button).
    bool folder = false;
    std::wstring title;
};

class IFileDialogService {
public:
    virtual ~IFileDialogService() = default;
    // The chosen paths, in order; false when the user cancelled.
    virtual bool Run(QWidget* owner, const FileDialogRequest& request, std::vector<std::wstring>& paths) = 0;
};

class IModalRunner {
public:
    virtual ~IModalRunner() = default;
    // Runs the dialog modally; IDOK or IDCANCEL.
    virtual int RunModal(QDialog& dialog) = 0;
};

// The services in use; a null argument puts the Qt default back.
void SetMessageBoxService(IMessageBoxService* service);
void SetFileDialogService(IFileDialogService* service);
void SetModalRunner(IModalRunner* runner);

int MessageBox(QWidget* owner, const std::wstring& text, const std::wstring& caption, unsigned style);
bool RunFileDialog(QWidget* owner, const FileDialogRequest& request, std::vector<std::wstring>& paths);
int RunModal(QDialog& dialog);

// An MFC filter string as Qt's name filters: "Rule files|*.rul|All files|*.*||" gives
// "Rule files (*.rul);;All files (*.*)".
std::wstring QtNameFilter(const std::wstring& filter);

// The caption of a box to which a caller gives none.
inline constexpr const wchar_t* kApplicationName = L"ConsolePanel";

} // namespace ConsolePanel
