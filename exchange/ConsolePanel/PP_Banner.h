// CPP_Banner: the overview page of a node that only groups others (server, profile,
// notifications, mail). Up to seven rows, each an icon and a bold underlined caption;
// clicking a caption selects the child node of the row's kind in the tree. Hovering a
// caption shows the hand cursor and the caption coloured, without underline. The rows
// are centred in the page, or start at the top with the page's own scroll bar when the
// pane is too low. The page reads and writes no settings.
#pragma once

#include "exchange/ConsolePanel/PPageMMC.h"

#include <QFont>

#include <algorithm>

#include <array>

class QLabel;

class CPP_Banner : public CPPageMMC {
    Q_OBJECT
public:
    enum { IDD = 232 };
    static constexpr int kRows = 7;
    static constexpr int kRowHeight = 50;

    explicit CPP_Banner(const std::array<std::wstring, kRows>& headers);

    void SetLinkTexts(const std::array<std::wstring, kRows>& texts);
    void SetLinkImages(const std::array<int, kRows>& images);
    void SetLinkNodes(const std::array<int, kRows>& kinds);
    void SetLinkCount(int count) { m_count = std::max(0, std::min(count, kRows)); }

    void DoDataExchange(ConsolePanel::CDataExchange& dx) override;
    void OnNodeSwitched() override {}
    void SaveFromKillFocus() override {}
    void RegisterArgs() override {}

    // The row's link: selects the child node of the row's kind.
    void OnLink(int row);
    int HoveredRow() const { return m_hovered; }
    QLabel* Caption(int row) const;
    QLabel* Icon(int row) const;

protected:
    bool OnInitDialog() override;
    void OnSize(int cx, int cy) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct LinkRow {
        std::wstring text;
        int kind = 0;
        int icon = 0;
        bool shown = false;
    };
    void ShowRows();
    void SetHovered(int row);

    std::array<std::wstring, kRows> m_headers;
    std::array<LinkRow, kRows> m_rows;
    int m_count = 0;
    int m_hovered = -1;
    QFont m_linkFont;
    QFont m_hoverFont;
};
