// The console control of the page tests: a control 900 x 700 showing the sheets of a
// fake server "mail1" (loaded with the installation's registry data), a recording node
// and console, and the modal services answered by the test.
#pragma once

#include "exchange/ConsolePanel/ConsolePanelCtrl.h"
#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/PSheetMMC.h"
#include "exchange/ConsolePanel/tests/FakeAdminLink.h"
#include "exchange/ConsolePanel/tests/ScriptedUi.h"

#include "platform/base/Text.h"
#include "testsupport/TestMachine.h"

#include <QComboBox>
#include <QLineEdit>
#include <QString>
#include <QTest>

#include <memory>
#include <string>

namespace paneltest {

inline const std::wstring kRoot = L"SOFTWARE\\Norvane\\Kyrix for Exchange";
inline const std::wstring kSuite = L"SOFTWARE\\Norvane\\Strata Suite";

inline QString Q(const std::wstring& text) {
    return QString::fromStdWString(text);
}

// A text of the UI text file.
inline std::wstring Text(const wchar_t* section, const wchar_t* key) {
    CIniText::Instance().SetSection(section);
    return CIniText::Instance().GetText(key);
}

// What the user's hand does: text typed into a one-line edit, an item chosen in a list.
inline void Type(QLineEdit* edit, const QString& text) {
    edit->setText(text);
    emit edit->textEdited(text);
}
inline void Choose(QComboBox* combo, const std::wstring& text) {
    int index = combo->findText(Q(text));
    QVERIFY2(index >= 0, qPrintable(Q(text)));
    combo->setCurrentIndex(index);
    emit combo->activated(index);
}

struct Console {
    Console() : server(FakeAdminLink::Create()) {
        SetModuleFile(platform::FromUtf8(testsupport::BinPath("ConsolePanel.so")));
        server->LoadInstallationData(testsupport::SourceDir());
        control = std::make_unique<CConsolePanelCtrl>();
        control->resize(900, 700);
        control->show();
    }
    ~Console() {
        control.reset();
        server->Release();
    }
    void Show(ULONG kind, const wchar_t* profile = L"Default", int tab = 0, const wchar_t* group = L"") {
        control->Setup3(kind, static_cast<IKRXExchAdminLink*>(server), L"mail1", profile, group, &console,
                        &node);
        if (tab)
            control->CurrentSheet()->SetActivePage(tab);
    }
    // Another node first, then this one: the sheet reloads as on a node switch.
    void Switch(ULONG kind, const wchar_t* profile, int tab = 0, const wchar_t* group = L"") {
        control->Setup3(NodeKind::None, nullptr, L"", L"", L"", &console, &node);
        Show(kind, profile, tab, group);
    }
    template <class Page> Page* ActivePage() const {
        CPSheetMain* sheet = control->CurrentSheet();
        return sheet ? dynamic_cast<Page*>(sheet->GetActivePage()) : nullptr;
    }

    ScriptedMessageBoxes boxes;
    ScriptedModals modals;
    ScriptedFileDialogs files;
    RecordingConsole console;
    RecordingNode node;
    FakeAdminLink* server;
    std::unique_ptr<CConsolePanelCtrl> control;
};

} // namespace paneltest
