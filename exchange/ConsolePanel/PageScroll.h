// Page scrolling. A page whose content can be taller than the result pane scrolls its
// whole content with a vertical scroll bar of its own (a dialog item of its template),
// not with the window's. The bar is a child of the page: it moves with the content and
// is put back in place after every scroll.
//
//   layout A: x = cx - 15, y = 50, 15 wide, cy - 50 high
//   layout B: x = cx - 20, y = 10, 15 wide, cy - 30 high
//
// On a resize to height cy, a page at least as high as its content H shows it from the
// top without a bar; a lower one gets the range H - cy and keeps its relative position
// (position x new range / old range). Line steps are 4 pixels, page steps 16, a wheel
// notch (120) 12 pixels. A page stops handling resizes while one of its guard controls
// lies scrolled above the pane.
//
// ScrollMath holds the arithmetic; CPageScroll applies it to a page.
#pragma once

#include <QRect>

#include <vector>

class CPPageMMC;

namespace ScrollMath {

enum class Layout { A, B };
enum ScrollCode {
    SB_LINEUP = 0,
    SB_LINEDOWN = 1,
    SB_PAGEUP = 2,
    SB_PAGEDOWN = 3,
    SB_THUMBPOSITION = 4,
    SB_THUMBTRACK = 5,
    SB_TOP = 6,
    SB_BOTTOM = 7,
    SB_ENDSCROLL = 8
};

QRect BarRect(Layout layout, int cx, int cy);

struct ResizeResult {
    int range;
    // The position after the resize and how far the content scrolls to get there.
    int position;
    int scrollBy;
    bool showBar;
};
ResizeResult Resize(int contentHeight, int cy, int range, int position);
// The scroll actually done for a wanted delta, kept within 0..range.
int Clamp(int position, int range, int delta);
int StepDelta(int code, int thumbPosition, int position);
// Toward zero: -120 (a notch toward the user) scrolls 12 pixels down.
inline int WheelDelta(int delta) {
    return delta / -10;
}

} // namespace ScrollMath

struct ScrollParams {
    int scrollBarId;
    ScrollMath::Layout layout;
    int contentHeight;
    std::vector<int> guards;
    // Takes the focus when the page background is clicked; 0 for none.
    int focusId;
};

class CPageScroll {
public:
    CPageScroll(CPPageMMC& page, ScrollParams params);

    // Connects the page's bar; called once the page's controls exist.
    void Attach();
    void OnSize(int cx, int cy);
    void OnVScroll(int code, int thumbPosition);
    void OnMouseWheel(int delta);
    void OnLButtonDown();
    void ScrollBy(int delta);

    int& Position() { return m_position; }
    int Range() const { return m_range; }
    void SetContentHeight(int height) { m_params.contentHeight = height; }
    const ScrollParams& Params() const { return m_params; }

private:
    CPPageMMC& m_page;
    ScrollParams m_params;
    int m_position = 0;
    int m_range = 0;
};
