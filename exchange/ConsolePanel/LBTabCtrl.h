// CLBTabCtrl: the tab row of the console's sheets, painted in the console's own style:
// a black band across the top, as high as a tab plus 4 pixels, with the sheet's caption
// right-aligned in 11-point bold white; the other pages' tabs as green rounded shapes
// hanging from the band with bold text in the window colour; the current page's tab in
// front, light grey fading to the window colour, with bold green text. A sheet with one
// page shows the band only.
//
// The geometry of a tab's body and text is pure arithmetic (TabGeometry), so it can be
// checked without a window.
#pragma once

#include <QColor>
#include <QRect>
#include <QTabBar>

#include <string>

namespace TabGeometry {

// The selected tab's rectangle: 3 pixels wider on the left unless it is the first
// visible tab, 3 wider on the right when another tab follows, 2 pixels taller upward.
QRect SelectedItemRect(QRect item, bool firstVisible, bool tabOnTheRight);
// Non-selected tabs are first narrowed by one pixel on each side.
QRect NormalItemRect(QRect item);
// The body: 4 pixels in from each side, from 4 below the top to 12 below the bottom;
// a selected body 2 pixels lower and 2 more pixels in from each side.
QRect BodyRect(QRect rect, bool selected);
// Where the text starts: 1 pixel right and 5 down, a selected text 2 lower.
QPoint TextOrigin(QRect rect, bool selected);
// The band's height for tabs of that height.
inline int BandHeight(int tabHeight) {
    return tabHeight + 4;
}

} // namespace TabGeometry

class CLBSpinButtonCtrl;

class CLBTabCtrl : public QTabBar {
    Q_OBJECT
public:
    explicit CLBTabCtrl(QWidget* parent = nullptr);

    void SetCaption(const std::wstring& caption) { m_caption = caption; }
    const std::wstring& GetCaption() const { return m_caption; }
    // The lowest-index tab that starts right of x = 0 (the last tab never counts); 0 when none.
    int GetFirstVisibleItem() const;

    QColor SelectedTopColor() const { return m_selectedTop; }
    QColor SelectedBottomColor() const { return m_selectedBottom; }
    QColor NormalTopColor() const { return m_normalTop; }
    QColor NormalBottomColor() const { return m_normalBottom; }

    // A tab's item rectangle: the tab row keeps a margin of 2 pixels at its left and top.
    QRect ItemRect(int index) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // The flat scroll arrows that stand in for the tab row's own while the tabs do not fit.
    CLBSpinButtonCtrl* GetArrows() const { return m_arrows; }
    bool TabsFit() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void tabLayoutChange() override;
    void resizeEvent(QResizeEvent* event) override;
    virtual void DrawTabShape(QPainter& painter, QRect rect, bool selected);
    virtual void DrawItem(QPainter& painter, int index, QRect rect, bool selected);

private:
    QColor m_selectedTop;
    QColor m_selectedBottom;
    QColor m_normalTop;
    QColor m_normalBottom;
    std::wstring m_caption;
    CLBSpinButtonCtrl* m_arrows = nullptr;

    void PlaceArrows();
    void UpdateArrows();
};
