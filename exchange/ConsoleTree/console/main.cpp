// kyrix-console: the administration console. It asks for the logon, then shows the
// tree of the administered servers with the console control beside it.
//
//   kyrix-console [--screenshot FILE [--select PATH] [--size WxH]]
//
// --screenshot opens the window without the logon dialog (the administration client
// then uses its credentials file, as tools do), expands and selects the node named by
// PATH (display texts separated by "/", from below the root), writes the window as a
// PNG file and ends.
#include "exchange/ConsoleTree/ConsoleTreeModule.h"
#include "exchange/ConsoleTree/console/ConsoleWindow.h"
#include "platform/com/Com.h"

#include <QApplication>
#include <QPixmap>
#include <QStringList>
#include <QTreeWidget>

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

std::wstring LoginName() {
    if (const passwd* pw = ::getpwuid(::geteuid()))
        return QString::fromLocal8Bit(pw->pw_name).toStdWString();
    return std::wstring();
}

// Expands and selects the items named by the path, one level at a time.
bool SelectPath(CConsoleWindow& window, const QString& path) {
    HSCOPEITEM item = window.RootItem();
    for (const QString& part : path.split('/', Qt::SkipEmptyParts)) {
        window.Expand(item);
        QTreeWidgetItem* parent = window.ItemWidget(item);
        HSCOPEITEM next = 0;
        for (int i = 0; parent && i < parent->childCount(); ++i)
            if (parent->child(i)->text(0) == part)
                next = window.ItemId(parent->child(i));
        if (!next)
            return false;
        item = next;
    }
    window.SelectScopeItem(item);
    window.Expand(item);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("kyrix-console");
    QStringList args = QApplication::arguments();
    QString screenshot, select, size = "1100x700";
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--screenshot" && i + 1 < args.size())
            screenshot = args[++i];
        else if (args[i] == "--select" && i + 1 < args.size())
            select = args[++i];
        else if (args[i] == "--size" && i + 1 < args.size())
            size = args[++i];
        else {
            std::fprintf(stderr, "usage: kyrix-console [--screenshot FILE [--select PATH] [--size WxH]]\n");
            return 2;
        }
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CQtConsoleUi ui;
    ConsoleTree::SetConsoleUi(&ui);
    if (screenshot.isEmpty() && !RunLogon(LoginName())) {
        CoUninitialize();
        return 1;
    }
    int rc = 0;
    {
        CConsoleWindow window(&ui);
        QStringList wh = size.split('x');
        window.resize(wh.value(0).toInt() > 0 ? wh.value(0).toInt() : 1100,
                      wh.value(1).toInt() > 0 ? wh.value(1).toInt() : 700);
        window.show();
        window.Start();
        if (!screenshot.isEmpty()) {
            if (!select.isEmpty() && !SelectPath(window, select))
                std::fprintf(stderr, "kyrix-console: no node %s\n", select.toLocal8Bit().constData());
            for (int i = 0; i < 5; ++i)
                QApplication::processEvents();
            rc = window.grab().save(screenshot, "PNG") ? 0 : 1;
        } else {
            rc = app.exec();
        }
        window.Stop();
    }
    CoUninitialize();
    return rc;
}
