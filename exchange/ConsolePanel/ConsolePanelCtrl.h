// CConsolePanelCtrl: the console control. The console tree places one in the result
// pane and calls Setup3 whenever a node's view is shown (with the node's kind and data)
// or hidden (kind 24, no connection). The control shows, below its banner, one property
// sheet per node kind, built on first use (CreateSheet) and kept for the control's life;
// nodes of one kind share one sheet, whose active page reloads on every show.
//
// Setup3, in order: refresh the server link; hide every sheet; ask the sheet of the
// kind shown last whether to save (the hide call of a selection change comes first, so
// the question still writes to the node that is left); remember the kind; show the
// kind's sheet, building it when new. An HRXEx on the way shows the "ShowErrorSetup"
// box; what was done before it stays done. The result is always 0.
//
// The server link and the last kind shown belong to this control, so two views of one
// console process each keep their own server and profile.
#pragma once

#include "exchange/ConsolePanel/BitmapMMC.h"
#include "exchange/ConsolePanel/NodeKind.h"
#include "exchange/ConsolePanel/ServerLinkImpl.h"

#include <QWidget>

#include <vector>

class CPSheetMain;

class CConsolePanelCtrl : public QWidget {
    Q_OBJECT
public:
    explicit CConsolePanelCtrl(QWidget* parent = nullptr);
    ~CConsolePanelCtrl() override;

    // p: the node kind (0-23) or 24; null texts count as empty; the node stays the tree's.
    ULONG Setup3(ULONG p, IUnknown* pConnection, const wchar_t* bstrHostName, const wchar_t* bstrProfileName,
                 const wchar_t* bstrGroupName, IUnknown* pConsole, INodeIntf* lNode);
    void AboutBox();

    // Builds the sheet of a node kind with its pages; the caller owns it. Kinds above
    // 23 get an empty caption and no page.
    static CPSheetMain* CreateSheet(CConsolePanelCtrl* parent, ULONG kind);

    CServerLinkImpl& ServerLink() { return m_link; }
    const std::vector<CPSheetMain*>& Sheets() const { return m_sheets; }
    CPSheetMain* FindSheet(ULONG kind) const;
    // The visible sheet, or null.
    CPSheetMain* CurrentSheet() const;
    ULONG LastNodeKind() const { return m_lastNodeKind; }
    int BannerHeight() const { return m_bannerHeight; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void OnSize();

private:
    CBitmapMMC m_banner;
    int m_bannerHeight = 0;
    std::vector<CPSheetMain*> m_sheets;
    CServerLinkImpl m_link;
    ULONG m_lastNodeKind = 0;
};
