/*
 * Prints the product information of the server as formatted text in a read-only edit that allows
 * selecting and copying. FillProductInfo rebuilds the whole text at the dialog's start and at each
 * node switch: it fetches a map of names and values, works out the column for the values and
 * appends titles and lines at the end of the document. That column, m_valueColumn, must be set
 * before the first AddInfoLine, which builds its tab stops from it. The context menu and OnCommand
 * share IsCommandEnabled and the two edit commands.
 */
#include "exchange/ConsolePanel/PP_Version.h"

#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/ServerLinkImpl.h"
#include "exchange/ConsolePanel/SettingValues.h"

#include "Common/HRX.h"
#include "Common/Helpers/ServiceUtils.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QTextBlock>
#include <QMenu>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

using namespace ConsolePanel;

namespace {

enum : int { IDC_TEXT = 248 };

const bool kTemplate = RegisterDialogTemplate({
    CPP_Version::IDD,
    460,
    330,
    L"Version",
    {
        {IDC_TEXT, ControlKind::Icon, 0, 0, 460, 330},
    },
});

// 265 and 165 twips.
constexpr double kTitlePoints = 13.25;
constexpr double kTextPoints = 8.25;

const wchar_t* const kModules[] = {
    L"FooterSink", L"GatewaySink", L"StoreScan",    L"AdminLink",  L"ConsolePanel", L"DirectoryLink",
    L"ConfMirror", L"SharedTypes", L"ScanBridge",   L"ConfPorter", L"SysDiary",     L"AttachRules",
    L"StoreAlert", L"ConfStore",   L"RelayAlert",   L"StatsStore", L"AdminGate",    L"Keeper",
    L"MailHost",   L"CrashSnap",   L"JournalUnpack"};

// The names whose values stand in the common column; FillProductInfo takes the widest of them. A
// name added to kModules belongs here too, or a wider one could run past the column. "Bases info"
// is absent because its value starts on a line of its own.
const wchar_t* const kAllNames[] = {
    L"Build",      L"OS",          L"ScanClient",    L"ScanEngine",    L"Updater",      L"SpamSift",
    L"FooterSink", L"GatewaySink", L"StoreScan",     L"AdminLink",     L"ConsolePanel", L"DirectoryLink",
    L"ConfMirror", L"SharedTypes", L"ScanBridge",    L"ConfPorter",    L"SysDiary",     L"AttachRules",
    L"StoreAlert", L"ConfStore",   L"RelayAlert",    L"StatsStore",    L"AdminGate",    L"Keeper",
    L"MailHost",   L"CrashSnap",   L"JournalUnpack", L"Virus records", L"Bases updated"};

} // namespace

// Short names get more tabs: "OS" gets four, "ScanClient" three and "DirectoryLink", with 13
// characters, two. The named exceptions shift this: "Updater" stays at three, "ConsolePanel" gets
// four and "Virus records" three. "Bases info" ends in a line break after its tabs. An empty name
// gives an empty separator, which makes AddInfoLine("", "") a blank line.
std::wstring VersionSeparator(const std::wstring& name) {
    if (name.empty())
        return std::wstring();
    std::wstring separator = L":\t\t";
    if (name.size() < 13)
        separator += L"\t";
    if (name.size() < 8 && name != L"Updater")
        separator += L"\t";
    if (name == L"ConsolePanel" || name == L"Virus records" || name == L"Bases updated")
        separator += L"\t";
    if (name == L"Bases info")
        separator += L"\n";
    return separator;
}

CPP_Version::CPP_Version() : CPPageMMC(IDD) {
    (void)kTemplate;
    AddStretchingControl(IDC_TEXT);
}

bool CPP_Version::OnInitDialog() {
    CPPageMMC::OnInitDialog();
    CIniText& ini = CIniText::Instance();
    ini.SetSection(L"PP_Version");
    m_copy = ini.GetText(L"Copy");
    m_selectAll = ini.GetText(L"SelectAll");
    m_edit = new QTextEdit(GetDlgItem(IDC_TEXT));
    m_edit->setReadOnly(true);
    m_edit->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_edit->setLineWrapMode(QTextEdit::NoWrap);
    // Half an inch, the rich edit's default tab stops, which line up the values.
    m_edit->setTabStopDistance(48);
    m_edit->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_edit, &QTextEdit::customContextMenuRequested, this,
            [this](const QPoint& at) { ShowContextMenu(m_edit->mapToGlobal(at)); });
    auto* layout = new QVBoxLayout(GetDlgItem(IDC_TEXT));
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_edit);
    FillProductInfo();
    return true;
}

void CPP_Version::OnNodeSwitched() {
    FillProductInfo();
    CPPageMMC::OnNodeSwitched();
}

void CPP_Version::FillProductInfo() {
    if (!m_edit)
        return;
    m_edit->clear();
    m_edit->moveCursor(QTextCursor::End);
    PropertyMap info;
    SAFEARRAY* array = nullptr;
    IKRXExchAdminLink* link = ServerLink().GetClient();
    // When the call or the conversion fails, the map is empty and the page still lists the names,
    // with empty values. The array is destroyed below in either case.
    if (link && SUCCEEDED(link->GetProductInfo(&array)) && array) {
        try {
            ServiceUtils::SafeArrayPtr2Map(array, info);
        } catch (const HRXEx&) {
            info.clear();
        }
    }
    if (array)
        SafeArrayDestroy(array);
    auto value = [&info](const wchar_t* name) {
        auto found = info.find(name);
        return found == info.end() ? std::wstring() : AsText(found->second);
    };
    auto line = [&](const wchar_t* name) { AddInfoLine(name, value(name)); };
    // Every value starts at one column, right of the widest name.
    QFont bold = m_edit->document()->defaultFont();
    // The same size and weight in which AddInfoLine prints the names, so that the measured widths
    // fit.
    bold.setPointSizeF(kTextPoints);
    bold.setWeight(QFont::Bold);
    QFontMetricsF metrics(bold);
    m_valueColumn = 0;
    for (const wchar_t* name : kAllNames)
        m_valueColumn =
            std::max(m_valueColumn, metrics.horizontalAdvance(QString::fromWCharArray(name) + ":"));
    // Rounds up to a multiple of 8 and leaves at least 16 after the widest name: a width of 100
    // gives ceil(12.5 + 2) * 8 = 120, and 104 gives 120 as well.
    m_valueColumn = std::ceil(m_valueColumn / 8 + 2) * 8;
    CIniText& ini = CIniText::Instance();
    ini.SetSection(L"PP_Version");
    AddSectionTitle(ini.GetText(L"ProductInformation"));
    line(L"Build");
    line(L"OS");
    AddInfoLine(L"", L"");
    AddSectionTitle(ini.GetText(L"ProgramModules"));
    for (const wchar_t* name : {L"ScanClient", L"ScanEngine", L"Updater", L"SpamSift"})
        line(name);
    AddInfoLine(L"", L"");
    for (const wchar_t* name : kModules)
        line(name);
    AddInfoLine(L"", L"");
    AddSectionTitle(ini.GetText(L"VirusDefinitions"));
    line(L"Virus records");
    line(L"Bases updated");
    AddInfoLine(L"", L"");
    line(L"Bases info");
    // Brings the view back to the top of the text.
    m_edit->moveCursor(QTextCursor::Start);
}

void CPP_Version::AddSectionTitle(const std::wstring& title) {
    QTextCursor cursor(m_edit->document());
    cursor.movePosition(QTextCursor::End);
    QTextCharFormat format;
    format.setFontWeight(QFont::Bold);
    format.setFontPointSize(kTitlePoints);
    // The line break that ended the previous line opened this paragraph with that line's format;
    // the reset drops its tab stops.
    cursor.setBlockFormat(QTextBlockFormat());
    cursor.insertText(QString::fromStdWString(title + L"\n"), format);
}

void CPP_Version::AddInfoLine(const std::wstring& name, const std::wstring& value) {
    QTextCursor cursor(m_edit->document());
    cursor.movePosition(QTextCursor::End);
    QTextCharFormat bold;
    bold.setFontWeight(QFont::Bold);
    bold.setFontPointSize(kTextPoints);
    QTextCharFormat regular;
    regular.setFontWeight(QFont::Normal);
    regular.setFontPointSize(kTextPoints);
    // The tabs stay in the text (a copy keeps them); the line's tab stops put the last
    // one at the value column whatever the width of the name before them.
    QTextBlockFormat block;
    std::wstring separator = VersionSeparator(name);
    size_t tabs = std::count(separator.begin(), separator.end(), L'\t');
    if (tabs && m_valueColumn > 0) {
        // With four tabs and the column at 160 the stops are 159.25, 159.5, 159.75 and 160. A name
        // that ends before the first stop thus uses up its tabs one by one, and the last lands on
        // 160.
        QList<QTextOption::Tab> stops;
        // The first tabs end just before the column, each a hair after the one before.
        for (size_t i = 1; i < tabs; ++i)
            stops << QTextOption::Tab(m_valueColumn - qreal(tabs - i) / 4, QTextOption::LeftTab);
        stops << QTextOption::Tab(m_valueColumn, QTextOption::LeftTab);
        block.setTabPositions(stops);
    }
    cursor.setBlockFormat(block);
    cursor.insertText(QString::fromStdWString(name), bold);
    cursor.insertText(QString::fromStdWString(separator + value + L"\n"), regular);
}

bool CPP_Version::IsCommandEnabled(int command) const {
    if (!m_edit)
        return false;
    QTextCursor cursor = m_edit->textCursor();
    if (command == ID_EDIT_COPY)
        return cursor.hasSelection();
    if (command == ID_EDIT_SELECT_ALL) {
        // characterCount includes the final paragraph separator, so an empty document has length 0
        // and nothing to select. The command is also off when the selection already runs from 0 to
        // the end.
        int length = m_edit->document()->characterCount() - 1;
        return length > 0 && !(cursor.selectionStart() == 0 && cursor.selectionEnd() >= length);
    }
    return false;
}

void CPP_Version::OnCommand(int command) {
    if (!m_edit)
        return;
    if (command == ID_EDIT_COPY)
        m_edit->copy();
    else if (command == ID_EDIT_SELECT_ALL)
        m_edit->selectAll();
}

void CPP_Version::ShowContextMenu(const QPoint& at) {
    QMenu menu(this);
    QAction* copy = menu.addAction(QString::fromStdWString(m_copy));
    menu.addSeparator();
    QAction* all = menu.addAction(QString::fromStdWString(m_selectAll));
    copy->setEnabled(IsCommandEnabled(ID_EDIT_COPY));
    all->setEnabled(IsCommandEnabled(ID_EDIT_SELECT_ALL));
    // exec waits for the choice and returns null when the menu is dismissed, which matches neither
    // action.
    QAction* chosen = menu.exec(at);
    if (chosen == copy)
        OnCommand(ID_EDIT_COPY);
    else if (chosen == all)
        OnCommand(ID_EDIT_SELECT_ALL);
}
