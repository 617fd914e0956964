/*
 * Scrolls a page by moving its child widgets, with the arithmetic kept apart in ScrollMath. Bar
 * actions, the wheel and resizing each come down to a pixel delta that ScrollBy clamps and
 * applies. m_position is how far the content is shifted up and m_range the furthest it may go.
 */
#include "exchange/ConsolePanel/PageScroll.h"

#include "exchange/ConsolePanel/ErrorBox.h"
#include "exchange/ConsolePanel/PPageMMC.h"

#include <QAbstractSlider>
#include <QScrollBar>
#include <QSignalBlocker>

namespace ScrollMath {

// For cx 400 and cy 300, layout A gives x 385, y 50, height 250, touching the right and bottom
// edges. Otherwise it is x 380, y 10, height 270, leaving 5 pixels at the right and 20 below.
QRect BarRect(Layout layout, int cx, int cy) {
    if (layout == Layout::A)
        return QRect(cx - 15, 50, 15, cy - 50);
    return QRect(cx - 20, 10, 15, cy - 30);
}

// Keeps the relative position when the height changes. With content 1000, cy 600, old range 500
// and position 250, the new range is 400, the position 250 * 400 / 500 = 200 and the move -50.
// Content that fits goes back to the top.
ResizeResult Resize(int contentHeight, int cy, int range, int position) {
    if (cy >= contentHeight)
        return {0, 0, -position, false};
    int newRange = contentHeight - cy;
    if (range > 0 && range < contentHeight && position > 0 && position < contentHeight) {
        int newPosition = position * newRange / range;
        return {newRange, newPosition, newPosition - position, true};
    }
    return {newRange, 0, 0, true};
}

// Shortens a move so that it ends within 0 to range: at position 90 of 100, a step of 16 becomes
// 10.
int Clamp(int position, int range, int delta) {
    if (delta > 0 && position + delta > range)
        return range - position;
    if (delta < 0 && position + delta < 0)
        return -position;
    return delta;
}

int StepDelta(int code, int thumbPosition, int position) {
    switch (code) {
    case SB_LINEUP:
        return -4;
    case SB_LINEDOWN:
        return 4;
    case SB_PAGEUP:
        return -16;
    case SB_PAGEDOWN:
        return 16;
    case SB_THUMBTRACK:
        return thumbPosition - position;
    default:
        return 0;
    }
}

} // namespace ScrollMath

CPageScroll::CPageScroll(CPPageMMC& page, ScrollParams params) : m_page(page), m_params(std::move(params)) {}

void CPageScroll::Attach() {
    auto* bar = m_page.Item<QScrollBar>(m_params.scrollBarId);
    if (!bar)
        return;
    // The same steps as in StepDelta, so the thumb and the content move equally far.
    bar->setSingleStep(4);
    bar->setPageStep(16);
    bar->setFocusPolicy(Qt::NoFocus);
    QObject::connect(bar, &QAbstractSlider::actionTriggered, &m_page, [this, bar](int action) {
        switch (action) {
        case QAbstractSlider::SliderSingleStepSub:
            OnVScroll(ScrollMath::SB_LINEUP, 0);
            break;
        case QAbstractSlider::SliderSingleStepAdd:
            OnVScroll(ScrollMath::SB_LINEDOWN, 0);
            break;
        case QAbstractSlider::SliderPageStepSub:
            OnVScroll(ScrollMath::SB_PAGEUP, 0);
            break;
        case QAbstractSlider::SliderPageStepAdd:
            OnVScroll(ScrollMath::SB_PAGEDOWN, 0);
            break;
        case QAbstractSlider::SliderMove:
            OnVScroll(ScrollMath::SB_THUMBTRACK, bar->sliderPosition());
            break;
        default:
            OnVScroll(ScrollMath::SB_ENDSCROLL, 0);
            break;
        }
    });
}

void CPageScroll::OnSize(int cx, int cy) {
    bool initialized = m_page.IsInitialized();
    if (initialized)
        m_page.UpdateData(true);
    auto* bar = m_page.Item<QScrollBar>(m_params.scrollBarId);
    if (!bar)
        return;
    bar->setGeometry(ScrollMath::BarRect(m_params.layout, cx, cy));
    for (int id : m_params.guards)
        if (QWidget* guard = m_page.GetDlgItem(id); guard && guard->geometry().top() < 0)
            return;
    bar->show();
    ScrollMath::ResizeResult r = ScrollMath::Resize(m_params.contentHeight, cy, m_range, m_position);
    if (!r.showBar) {
        ScrollBy(r.scrollBy);
        m_range = 0;
        const QSignalBlocker block(bar);
        bar->setRange(0, 0);
        bar->hide();
        return;
    }
    // Set before ScrollBy, which clamps against it: going from range 400 to 500 at position 380
    // needs a move of 95, which the old range would cut to 20.
    m_range = r.range;
    {
        const QSignalBlocker block(bar);
        bar->setRange(0, m_range);
    }
    if (r.scrollBy)
        ScrollBy(r.scrollBy);
    else
        m_position = r.position;
    if (initialized)
        m_page.UpdateData(false);
}

// ScrollBy ends by writing the members back to the controls, so typed text has to be read first or
// it would be lost.
void CPageScroll::OnVScroll(int code, int thumbPosition) {
    if (m_page.IsInitialized())
        m_page.UpdateData(true);
    ScrollBy(ScrollMath::StepDelta(code, thumbPosition, m_position));
}

void CPageScroll::OnMouseWheel(int delta) {
    if (m_page.IsInitialized())
        m_page.UpdateData(true);
    ScrollBy(ScrollMath::WheelDelta(delta));
}

void CPageScroll::OnLButtonDown() {
    ConsolePanel::Guarded(
        [this] {
            if (QWidget* focus = m_page.GetDlgItem(m_params.focusId))
                focus->setFocus(Qt::MouseFocusReason);
        },
        ShowErrorOnBnClicked);
}

void CPageScroll::ScrollBy(int delta) {
    int d = ScrollMath::Clamp(m_position, m_range, delta);
    if (d) {
        // QWidget::scroll moves the bar along with the other children, so it is moved back by d to
        // stay in place.
        m_page.scroll(0, -d);
        m_position += d;
        if (auto* bar = m_page.Item<QScrollBar>(m_params.scrollBarId))
            bar->move(bar->x(), bar->y() + d);
    }
    // Runs even when nothing moved, so that the thumb returns to the clamped position.
    if (m_page.IsInitialized())
        m_page.UpdateData(false);
}
