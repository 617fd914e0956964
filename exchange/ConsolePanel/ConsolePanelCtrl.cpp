/*
 * Shows one property sheet per node kind under a banner, creating each sheet on first use and
 * keeping it hidden for later visits. Setup3 drives this: it stores the connection and names in
 * the shared link, hides all sheets, notifies the one being left, then shows or builds the one for
 * the new kind. Every sheet points at the same link, so the link has to be filled before a sheet
 * is activated and must outlive them all.
 */
#include "exchange/ConsolePanel/ConsolePanelCtrl.h"

#include "exchange/ConsolePanel/ErrorBox.h"
#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/PSheetMMC.h"
#include "exchange/ConsolePanel/UiServices.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace {

void InitApplicationOnce() {
    static bool done = false;
    if (done)
        return;
    // Set before the call, so a nested construction or a failed start does not run the
    // initialisation again.
    done = true;
    CConsolePanelApp::InitInstance();
}

std::wstring Text(const wchar_t* text) {
    return text ? std::wstring(text) : std::wstring();
}

} // namespace

CConsolePanelCtrl::CConsolePanelCtrl(QWidget* parent) : QWidget(parent) {
    InitApplicationOnce();
    m_banner.Load(":/ConsolePanel/banner.png");
    m_bannerHeight = m_banner.Height();
    setAutoFillBackground(false);
}

CConsolePanelCtrl::~CConsolePanelCtrl() {
    // Sheets go first because they hold a pointer to m_link; QWidget's own child cleanup would run
    // only after the members are gone.
    for (CPSheetMain* sheet : m_sheets)
        delete sheet;
    m_sheets.clear();
    m_link.ReleaseInterfaces();
}

CPSheetMain* CConsolePanelCtrl::FindSheet(ULONG kind) const {
    for (CPSheetMain* sheet : m_sheets)
        if (sheet->GetNodeKind() == kind)
            return sheet;
    return nullptr;
}

CPSheetMain* CConsolePanelCtrl::CurrentSheet() const {
    // isHidden() reflects the sheet's own state, so a sheet still counts as current while the
    // control itself is not on screen.
    for (CPSheetMain* sheet : m_sheets)
        if (!sheet->isHidden())
            return sheet;
    return nullptr;
}

ULONG CConsolePanelCtrl::Setup3(ULONG p, IUnknown* pConnection, const wchar_t* bstrHostName,
                                const wchar_t* bstrProfileName, const wchar_t* bstrGroupName,
                                IUnknown* pConsole, INodeIntf* lNode) {
    std::wstring host = Text(bstrHostName), profile = Text(bstrProfileName), group = Text(bstrGroupName);
    ConsolePanel::Guarded(
        [&] {
            m_link.Setup(pConnection, host, profile, group, pConsole, lNode);
            for (CPSheetMain* sheet : m_sheets)
                sheet->hide();
            // The link already describes the new node here. Selecting another node of the same
            // kind also passes through this, then shows the same sheet again.
            if (m_lastNodeKind != NodeKind::Exchange && m_lastNodeKind != NodeKind::None)
                if (CPSheetMain* left = FindSheet(m_lastNodeKind))
                    left->KillFocusNode();
            m_lastNodeKind = p;
            if (p == NodeKind::None)
                return;
            if (CPSheetMain* sheet = FindSheet(p)) {
                sheet->show();
                sheet->OnNodeSwitched();
                return;
            }
            // The sheet joins the list before OnSize, which sizes listed sheets only, and gets its
            // link before its window is created. If creation throws, the sheet stays listed and
            // the next visit takes the reuse branch above.
            CPSheetMain* sheet = CreateSheet(this, p);
            sheet->SetNodeKind(p);
            m_sheets.push_back(sheet);
            sheet->SetServerLink(&m_link);
            sheet->move(0, m_bannerHeight);
            sheet->show();
            OnSize();
            sheet->CreateWindowOnce();
        },
        ShowErrorSetup);
    // Returned after a handled failure too, so the caller cannot tell the two apart.
    return 0;
}

void CConsolePanelCtrl::AboutBox() {
    QDialog about(this);
    CIniText& text = CIniText::Instance();
    text.SetSection(L"AboutBox");
    about.setWindowTitle(QString::fromStdWString(text.GetText(L"Caption")));
    auto* layout = new QVBoxLayout(&about);
    layout->addWidget(new QLabel(QString::fromStdWString(text.GetText(L"NameAndVersion")), &about));
    layout->addWidget(new QLabel(QString::fromStdWString(text.GetText(L"Text")), &about));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &about);
    connect(buttons, &QDialogButtonBox::accepted, &about, &QDialog::accept);
    layout->addWidget(buttons);
    ConsolePanel::RunModal(about);
}

void CConsolePanelCtrl::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    m_banner.DrawAlignedInClient(painter, *this, 1);
}

void CConsolePanelCtrl::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    OnSize();
}

// QRect::bottom() is the last row, hence the + 1: a control 600 high with a banner of 60 leaves
// 540. A control shorter than the banner gives height 0, not a negative one.
void CConsolePanelCtrl::OnSize() {
    QRect client = rect();
    for (CPSheetMain* sheet : m_sheets)
        sheet->setGeometry(client.left(), m_bannerHeight, client.width(),
                           std::max(0, client.bottom() + 1 - m_bannerHeight));
}
