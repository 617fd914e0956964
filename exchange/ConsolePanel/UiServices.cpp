/*
 * Routes message boxes, file dialogs and modal dialogs through three replaceable service pointers,
 * which start at Qt-based defaults defined here. The free functions forward to whichever service
 * is installed, and the setters swap it. The default services translate Win32-style flags and
 * MFC-style filters into Qt's terms and Qt's results back.
 */
#include "exchange/ConsolePanel/UiServices.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QStringList>

namespace ConsolePanel {
namespace {

class QtMessageBox : public IMessageBoxService {
public:
    int Show(QWidget* owner, const std::wstring& text, const std::wstring& caption, unsigned style) override {
        // Without an owner the box attaches to the active window, so it still opens modal to what
        // the user sees.
        QMessageBox box(owner ? owner : QApplication::activeWindow());
        box.setText(QString::fromStdWString(text));
        box.setWindowTitle(QString::fromStdWString(caption.empty() ? kApplicationName : caption));
        switch (style & MB_ICONMASK) {
        case MB_ICONERROR:
            box.setIcon(QMessageBox::Critical);
            break;
        case MB_ICONQUESTION:
            box.setIcon(QMessageBox::Question);
            break;
        case MB_ICONWARNING:
            box.setIcon(QMessageBox::Warning);
            break;
        case MB_ICONINFORMATION:
            box.setIcon(QMessageBox::Information);
            break;
        default:
            break;
        }
        switch (style & MB_TYPEMASK) {
        case MB_YESNO:
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            break;
        case MB_OKCANCEL:
            box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
            break;
        default:
            box.setStandardButtons(QMessageBox::Ok);
            break;
        }
        switch (box.exec()) {
        case QMessageBox::Yes:
            return IDYES;
        case QMessageBox::No:
            return IDNO;
        case QMessageBox::Cancel:
            return IDCANCEL;
        default:
            // Ok and unexpected results end here. A yes/no box then answers IDNO, so nothing but
            // the Yes button counts as consent; the other kinds answer IDOK.
            return (style & MB_TYPEMASK) == MB_YESNO ? IDNO : IDOK;
        }
    }
};

QString QtFilter(const std::wstring& filter) {
    QStringList parts = QString::fromStdWString(filter).split('|');
    QStringList out;
    // Walks description and pattern in pairs, so a trailing description without a pattern is
    // dropped. "A|*.a;*.b||" splits into "A", "*.a;*.b", "" and "": the first pair gives "A (*.a
    // *.b)" and the empty description at index 2 ends the loop.
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].isEmpty())
            break;
        QString patterns = parts[i + 1];
        patterns.replace(';', ' ');
        out << parts[i] + " (" + patterns + ")";
    }
    return out.join(";;");
}

class QtFileDialog : public IFileDialogService {
public:
    bool Run(QWidget* owner, const FileDialogRequest& request, std::vector<std::wstring>& paths) override {
        QFileDialog dialog(owner);
        if (request.folder) {
            dialog.setWindowTitle(QString::fromStdWString(request.title));
            dialog.setFileMode(QFileDialog::Directory);
            dialog.setOption(QFileDialog::ShowDirsOnly);
            if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
                return false;
            // The caller's vector is replaced only after acceptance; a cancelled dialog leaves it
            // as it was.
            paths = {dialog.selectedFiles().front().toStdWString()};
            return true;
        }
        dialog.setNameFilter(QtFilter(request.filter));
        dialog.setAcceptMode(request.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
        // Saving needs AnyFile because the target may not exist yet; opening insists on existing
        // files.
        dialog.setFileMode(
            request.save ? QFileDialog::AnyFile
                         : (request.multiSelect ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile));
        dialog.setDefaultSuffix(QString::fromStdWString(request.defaultExtension));
        if (!request.overwritePrompt)
            dialog.setOption(QFileDialog::DontConfirmOverwrite);
        if (dialog.exec() != QDialog::Accepted)
            return false;
        paths.clear();
        for (const QString& file : dialog.selectedFiles())
            paths.push_back(file.toStdWString());
        return !paths.empty();
    }
};

class QtModalRunner : public IModalRunner {
public:
    int RunModal(QDialog& dialog) override { return dialog.exec() == QDialog::Accepted ? IDOK : IDCANCEL; }
};

QtMessageBox g_qtMessageBox;
QtFileDialog g_qtFileDialog;
QtModalRunner g_qtModalRunner;
// These pointers are never null, since the setters turn null into the default, so the forwarding
// functions call through them unchecked. An installed service is not owned and must outlive its
// use.
IMessageBoxService* g_messageBox = &g_qtMessageBox;
IFileDialogService* g_fileDialog = &g_qtFileDialog;
IModalRunner* g_modalRunner = &g_qtModalRunner;

} // namespace

std::wstring QtNameFilter(const std::wstring& filter) {
    return QtFilter(filter).toStdWString();
}

void SetMessageBoxService(IMessageBoxService* service) {
    g_messageBox = service ? service : &g_qtMessageBox;
}

void SetFileDialogService(IFileDialogService* service) {
    g_fileDialog = service ? service : &g_qtFileDialog;
}

void SetModalRunner(IModalRunner* runner) {
    g_modalRunner = runner ? runner : &g_qtModalRunner;
}

int MessageBox(QWidget* owner, const std::wstring& text, const std::wstring& caption, unsigned style) {
    return g_messageBox->Show(owner, text, caption, style);
}

bool RunFileDialog(QWidget* owner, const FileDialogRequest& request, std::vector<std::wstring>& paths) {
    return g_fileDialog->Run(owner, request, paths);
}

int RunModal(QDialog& dialog) {
    return g_modalRunner->RunModal(dialog);
}

} // namespace ConsolePanel
