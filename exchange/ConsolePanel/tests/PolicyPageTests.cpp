// The profile's policy pages in the console control against the fake server: what each
// page loads, what Save writes back, the refusals that depend on the mail server's
// version, and that a failed load never lets stale values reach the server.
#include "exchange/ConsolePanel/ConsolePanelCtrl.h"
#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/PP_Scanning.h"
#include "exchange/ConsolePanel/PSheetMMC.h"
#include "exchange/ConsolePanel/tests/FakeAdminLink.h"
#include "exchange/ConsolePanel/tests/ScriptedUi.h"

#include "platform/base/Text.h"
#include "testsupport/QtTestMain.h"
#include "testsupport/TestMachine.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <memory>

namespace {

const std::wstring kRoot = L"SOFTWARE\\Norvane\\Kyrix for Exchange";

QString Q(const std::wstring& text) {
    return QString::fromStdWString(text);
}

std::wstring Key(const std::wstring& profile, const std::wstring& sub) {
    return kRoot + L"\\Profiles\\" + profile + L"\\" + sub;
}

std::wstring Text(const wchar_t* section, const wchar_t* key) {
    CIniText::Instance().SetSection(section);
    return CIniText::Instance().GetText(key);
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
    void Show(ULONG kind, const wchar_t* profile = L"Default") {
        control->Setup3(kind, static_cast<IKRXExchAdminLink*>(server), L"mail1", profile, L"", &console,
                        &node);
    }
    void Switch(ULONG kind, const wchar_t* profile) {
        control->Setup3(NodeKind::None, nullptr, L"", L"", L"", &console, &node);
        Show(kind, profile);
    }
    template <class Page> Page* ActivePage() const {
        CPSheetMain* sheet = control->CurrentSheet();
        return sheet ? dynamic_cast<Page*>(sheet->GetActivePage()) : nullptr;
    }

    ScriptedMessageBoxes boxes;
    ScriptedModals modals;
    RecordingConsole console;
    RecordingNode node;
    FakeAdminLink* server;
    std::unique_ptr<CConsolePanelCtrl> control;
};

void Choose(QComboBox* combo, const std::wstring& text) {
    int index = combo->findText(Q(text));
    QVERIFY2(index >= 0, qPrintable(Q(text)));
    combo->setCurrentIndex(index);
    emit combo->activated(index);
}

} // namespace

class ScanningTests : public QObject {
    Q_OBJECT

    static CPP_Scanning* Page(Console& c) { return c.ActivePage<CPP_Scanning>(); }
    static QCheckBox* Box(CPP_Scanning* p, int id) { return p->Item<QCheckBox>(id); }
    static QComboBox* Uncurable(CPP_Scanning* p) { return p->Item<QComboBox>(382); }
    static QComboBox* Suspicious(CPP_Scanning* p) { return p->Item<QComboBox>(379); }
    static QLineEdit* Timeout(CPP_Scanning* p) { return p->Item<QLineEdit>(248); }
    static QPushButton* Save(CPP_Scanning* p) { return p->Item<QPushButton>(2053); }
    static std::wstring Scanner() { return Key(L"Default", L"Scanner"); }
    static std::wstring Actions() { return Key(L"Default", L"Scanner\\Actions"); }
    static std::wstring Registrator() { return Key(L"Default", L"Registrator"); }

private slots:
    // Each stored value as the page shows it and as an untouched Save writes it back.
    void loadAndSaveBack_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("stored");
        QTest::addColumn<int>("box");
        QTest::addColumn<bool>("ticked");
        QTest::addColumn<int>("written");
        QTest::newRow("joke 1") << "Scanner\\Actions"
                                << "Joke" << 1 << 240 << true << 1;
        QTest::newRow("joke 8") << "Scanner\\Actions"
                                << "Joke" << 8 << 240 << false << 8;
        QTest::newRow("joke 0") << "Scanner\\Actions"
                                << "Joke" << 0 << 240 << false << 8;
        QTest::newRow("joke 2") << "Scanner\\Actions"
                                << "Joke" << 2 << 240 << false << 8;
        QTest::newRow("riskware 1") << "Scanner\\Actions"
                                    << "Riskware" << 1 << 378 << true << 1;
        QTest::newRow("suspicious 5") << "Scanner\\Actions"
                                      << "Suspicious" << 5 << 0 << false << 8;
        QTest::newRow("suspicious 1") << "Scanner\\Actions"
                                      << "Suspicious" << 1 << 0 << false << 1;
        QTest::newRow("password archives 2") << "Scanner"
                                             << "TreatPswrdArchivesAsBad" << 2 << 1015 << false << 0;
        QTest::newRow("password archives 1") << "Scanner"
                                             << "TreatPswrdArchivesAsBad" << 1 << 1015 << true << 1;
        QTest::newRow("heuristics bit") << "Scanner"
                                        << "Flags" << 0x11 << 377 << true << 0x11;
        QTest::newRow("archives bit") << "Scanner"
                                      << "Flags" << 0x22 << 236 << true << 0x22;
        QTest::newRow("time-out negative") << "Scanner"
                                           << "MaxTimeMills" << -5 << 0 << false << -5;
        QTest::newRow("suspicious none") << "Registrator"
                                         << "SuspiciousAction" << 4 << 0 << false << 4;
        // The incurable combo offers no None: no selection, and the stored value stays.
        QTest::newRow("uncurable none kept") << "Registrator"
                                             << "UncurableAction" << 4 << 0 << false << 4;
    }
    void loadAndSaveBack() {
        QFETCH(QString, key);
        QFETCH(QString, name);
        QFETCH(int, stored);
        QFETCH(int, box);
        QFETCH(bool, ticked);
        QFETCH(int, written);
        Console c;
        c.server->SetExchangeVersion(L"E2003");
        std::wstring path = Key(L"Night", key.toStdWString());
        c.server->SetDword(path, name.toStdWString(), static_cast<DWORD>(stored));
        c.Show(NodeKind::Scanning, L"Night");
        CPP_Scanning* page = Page(c);
        QVERIFY(page);
        if (box)
            QCOMPARE(Box(page, box)->isChecked(), ticked);
        if (name == "MaxTimeMills")
            QCOMPARE(Timeout(page)->text(), QString::number(stored));
        if (name == "UncurableAction")
            QCOMPARE(Uncurable(page)->currentIndex(), -1);
        QVERIFY(!Save(page)->isEnabled());
        page->OnBnClickedSave();
        QCOMPARE(c.boxes.Shown().size(), size_t(0));
        QCOMPARE(static_cast<int>(c.server->GetDword(path, name.toStdWString())), written);
    }

    void saveWritesEveryValueOnceInOneCall() {
        Console c;
        c.server->SetExchangeVersion(L"E2003");
        c.server->SetDword(Actions(), L"Adware", 8);
        c.Show(NodeKind::Scanning);
        CPP_Scanning* page = Page(c);
        Box(page, 239)->click();
        QVERIFY(Save(page)->isEnabled());
        page->Item<QLineEdit>(244)->setText("removed");
        Choose(Suspicious(page), Text(L"PP_Scanning", L"Delete"));
        c.server->ClearCalls();
        QTest::mouseClick(Save(page), Qt::LeftButton);
        QCOMPARE(c.server->CallsOf(L"SetSettings").size(), size_t(1));
        QCOMPARE(c.server->CallsOf(L"GetSettings").size(), size_t(1));
        QVERIFY(c.server->CallsOf(L"GetSettings")[0].ends_with(L" Scanner\\Flags"));
        QCOMPARE(c.server->GetDword(Actions(), L"Adware"), DWORD(1));
        QCOMPARE(Q(c.server->GetText(Key(L"Default", L"InfectedFile"), L"RemovedFileSuffix")),
                 QString("removed"));
        QCOMPARE(c.server->GetDword(Registrator(), L"SuspiciousAction"), DWORD(2));
        QVERIFY(!Save(page)->isEnabled());
    }

    // Another console changed other bits of the flags meanwhile: only the page's two
    // bits change.
    void saveKeepsOtherFlagBits() {
        Console c;
        c.server->SetDword(Scanner(), L"Flags", 0x13);
        c.Show(NodeKind::Scanning);
        CPP_Scanning* page = Page(c);
        QVERIFY(Box(page, 377)->isChecked());
        Box(page, 377)->click();
        c.server->SetDword(Scanner(), L"Flags", 0x33);
        page->OnBnClickedSave();
        QCOMPARE(c.server->GetDword(Scanner(), L"Flags"), DWORD(0x32));
    }

    void timeOutEdit() {
        Console c;
        c.server->SetDword(Scanner(), L"MaxTimeMills", 3000);
        c.Show(NodeKind::Scanning);
        CPP_Scanning* page = Page(c);
        Timeout(page)->selectAll();
        QTest::keyClick(Timeout(page), Qt::Key_Backspace);
        QCOMPARE(Timeout(page)->text(), QString("0"));
        QVERIFY(Save(page)->isEnabled());
        // A number beyond 32 bits is refused and nothing is written.
        Timeout(page)->setText("99999999999");
        c.server->ClearCalls();
        page->OnBnClickedSave();
        QCOMPARE(c.boxes.Shown().size(), size_t(1));
        QCOMPARE(Q(c.boxes.Shown()[0].text), Q(Text(L"PP_Scanning", L"IncorrectTimeOut")));
        QVERIFY(c.server->CallsOf(L"SetSettings").empty());
        QVERIFY(Save(page)->isEnabled());
        QCOMPARE(c.server->GetDword(Scanner(), L"MaxTimeMills"), DWORD(3000));
    }

    void actionRefusedByVersion_data() {
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("combo");
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        QTest::newRow("E2000 delete suspicious") << "E2000" << 379 << "Delete"
                                                 << "NotSupportE2000"
                                                 << "Block";
        QTest::newRow("E2000 delete incurable") << "E2000" << 382 << "Delete"
                                                << "NotSupportE2000"
                                                << "Block";
        QTest::newRow("E2007 block suspicious") << "E2007" << 379 << "Block"
                                                << "NotSupportE2007"
                                                << "Delete";
        QTest::newRow("E2010 block incurable") << "E2010" << 382 << "Block"
                                               << "NotSupportE2010"
                                               << "Delete";
        QTest::newRow("E2003 delete") << "E2003" << 379 << "Delete"
                                      << ""
                                      << "Delete";
        QTest::newRow("E2003 block") << "E2003" << 382 << "Block"
                                     << ""
                                     << "Block";
        QTest::newRow("e2010 lower case") << "e2010" << 382 << "Block"
                                          << ""
                                          << "Block";
        QTest::newRow("E2000 block") << "E2000" << 382 << "Block"
                                     << ""
                                     << "Block";
        QTest::newRow("empty version") << "" << 379 << "Delete"
                                       << ""
                                       << "Delete";
    }
    void actionRefusedByVersion() {
        QFETCH(QString, version);
        QFETCH(int, combo);
        QFETCH(QString, chosen);
        QFETCH(QString, message);
        QFETCH(QString, shown);
        Console c;
        c.server->SetExchangeVersion(version.toStdWString());
        c.Show(NodeKind::Scanning);
        CPP_Scanning* page = Page(c);
        QCOMPARE(c.boxes.Shown().size(), size_t(0));
        Choose(page->Item<QComboBox>(combo), Text(L"PP_Scanning", chosen.toStdWString().c_str()));
        if (message.isEmpty()) {
            QCOMPARE(c.boxes.Shown().size(), size_t(0));
        } else {
            QCOMPARE(c.boxes.Shown().size(), size_t(1));
            QCOMPARE(Q(c.boxes.Shown()[0].text), Q(Text(L"PP_Scanning", message.toStdWString().c_str())));
            QCOMPARE(Q(c.boxes.Shown()[0].caption), Q(Text(L"PP_Scanning", L"Kyrix")));
        }
        QCOMPARE(page->Item<QComboBox>(combo)->currentText(),
                 Q(Text(L"PP_Scanning", shown.toStdWString().c_str())));
    }

    // A loaded action the server cannot carry out is corrected on opening; the stored
    // value stays until Save.
    void loadedActionCorrectedOnOpening() {
        Console c;
        c.server->SetExchangeVersion(L"E2000");
        c.server->SetDword(Registrator(), L"UncurableAction", 2);
        c.Show(NodeKind::Scanning);
        CPP_Scanning* page = Page(c);
        QCOMPARE(c.boxes.Shown().size(), size_t(1));
        QCOMPARE(Uncurable(page)->currentText(), Q(Text(L"PP_Scanning", L"Block")));
        QVERIFY(Save(page)->isEnabled());
        QCOMPARE(c.server->GetDword(Registrator(), L"UncurableAction"), DWORD(2));
        page->OnBnClickedSave();
        QCOMPARE(c.server->GetDword(Registrator(), L"UncurableAction"), DWORD(3));
    }

    void actionTextsAndValues() {
        for (int value = 0; value <= 4; ++value)
            QCOMPARE(ActionTextToValue(ActionValueToText(value)), value);
        QCOMPARE(Q(ActionValueToText(5)), QString());
        QCOMPARE(Q(ActionValueToText(-1)), QString());
        QCOMPARE(ActionTextToValue(L"no such action"), 0);
    }

    // A profile whose read fails shows nothing of the profile before it, and nothing
    // can be saved into it.
    void failedLoadKeepsStaleValuesFromTheServer() {
        Console c;
        c.server->SetDword(Key(L"Day", L"Scanner\\Actions"), L"Joke", 1);
        c.server->SetText(Key(L"Day", L"InfectedFile"), L"AttachText", L"day text");
        c.Show(NodeKind::Scanning, L"Day");
        CPP_Scanning* page = Page(c);
        QVERIFY(Box(page, 240)->isChecked());
        c.server->FailMethod(L"GetSettings", E_ACCESSDENIED);
        c.Switch(NodeKind::Scanning, L"Night");
        QVERIFY(!c.boxes.Shown().empty());
        QVERIFY(c.boxes.Shown().back().text.find(L"0x80070005") != std::wstring::npos);
        QVERIFY(!Box(page, 240)->isChecked());
        QCOMPARE(page->Item<QPlainTextEdit>(245)->toPlainText(), QString());
        Box(page, 239)->click();
        QVERIFY(!Save(page)->isEnabled());
        c.server->ClearFailures();
        c.Switch(NodeKind::Scanning, L"Day");
        QVERIFY(c.server->CallsOf(L"SetSettings").empty());
        QVERIFY(!c.server->HasValue(Key(L"Night", L"InfectedFile"), L"AttachText"));
    }

    void saveFailureKeepsThePageChanged() {
        Console c;
        c.Show(NodeKind::Scanning);
        CPP_Scanning* page = Page(c);
        Box(page, 239)->click();
        c.server->FailMethod(L"SetSettings", E_ACCESSDENIED);
        page->OnBnClickedSave();
        QCOMPARE(c.boxes.Shown().size(), size_t(1));
        QVERIFY(Save(page)->isEnabled());
    }
};

STRATA_QTEST(ScanningTests)

#include "PolicyPageTests.moc"
