/*
 * A two-arrow spin control whose range logic lives in SpinState, apart from the widget. Init sets
 * the range, DeltaPos moves within it and records which end was reached, and DisabledArrow turns
 * that into the arrow to grey. The widget only reports a press through m_onArrow; it does not move
 * the position itself. Painting reads the state afresh each time, with arrow 0 at the top or left
 * and arrow 1 at the bottom or right.
 */
#include "exchange/ConsolePanel/LBSpinButtonCtrl.h"

#include "exchange/ConsolePanel/SystemColors.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <utility>

void SpinState::Init(bool wrap, bool horizontal, int lowerEnd, int upperEnd, int current) {
    // With wrap there is no end to grey: the range is not stored, and DeltaPos then returns 0
    // without touching the state.
    if (wrap) {
        customDraw = false;
        return;
    }
    if (horizontal)
        vertical = false;
    lower = lowerEnd;
    upper = upperEnd;
    if (lower < upper)
        reversed = false;
    else
        std::swap(lower, upper);
    // A start outside the range falls to the lower end, even from above. Ends 100 and 0 with
    // current 150 give lower 0, upper 100, position 0 and endReached 2.
    position = current < lower || current > upper ? lower : current;
    endReached = position == lower ? 2 : position == upper ? 1 : 0;
}

int SpinState::DeltaPos(int newPosition, int delta) {
    if (!customDraw)
        return 0;
    int next = newPosition + delta;
    if (next > upper)
        next = upper;
    if (next < lower)
        next = lower;
    // Returning 1 means that nothing moved, 0 that the step was taken. With range 0 to 10 and
    // position 9, DeltaPos(9, 5) stops at 10 and returns 0; DeltaPos(10, 1) then returns 1.
    if (next == position)
        return 1;
    if (delta != 0)
        pressedPending = true;
    if (next > lower && next < upper) {
        endReached = 0;
    } else {
        endReached = next == upper ? (lower == upper ? 3 : 1) : 2;
        // Reaching an end drops the pressed look, as the arrow is about to be greyed.
        pressedPending = false;
    }
    position = next;
    return 0;
}

int SpinState::DisabledArrow() const {
    int arrow = -1;
    if (endReached == 1)
        arrow = vertical ? 0 : 1;
    else if (endReached == 2)
        arrow = vertical ? 1 : 0;
    // In a reversed range the arrows trade places: a vertical control at its upper end greys arrow
    // 1 instead of 0.
    if (arrow >= 0 && reversed)
        arrow = 1 - arrow;
    return arrow;
}

CLBSpinButtonCtrl::CLBSpinButtonCtrl(QWidget* parent) : QWidget(parent) {}

QRect CLBSpinButtonCtrl::ArrowRect(int arrow) const {
    if (m_state.vertical) {
        // An odd size leaves a middle line in neither half: height 17 gives rows 0 to 7 and 9 to
        // 16. A press on that line counts as arrow 1.
        int half = height() / 2;
        return arrow == 0 ? QRect(0, 0, width(), half) : QRect(0, height() - half, width(), half);
    }
    int half = width() / 2;
    return arrow == 0 ? QRect(0, 0, half, height()) : QRect(width() - half, 0, half, height());
}

void CLBSpinButtonCtrl::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), SystemColor(COLOR_BTNFACE));
    int disabled = m_state.DisabledArrow();
    for (int arrow = 0; arrow < 2; ++arrow) {
        QRect r = ArrowRect(arrow);
        bool pressed = arrow == m_pressed && m_state.pressedPending;
        painter.setPen(pressed ? SystemColor(COLOR_BTNSHADOW) : SystemColor(COLOR_3DLIGHT));
        // One pixel less each way, because drawRect's outline reaches one pixel past the given
        // size.
        painter.drawRect(r.adjusted(0, 0, -1, -1));
        QPointF c = QRectF(r).center() + (pressed ? QPointF(1, 1) : QPointF(0, 0));
        qreal s = qMin(r.width(), r.height()) / 4.0;
        QPainterPath glyph;
        if (m_state.vertical) {
            // dir points the tip: -1 is up, 1 is down. In a 16x10 half s is 2.5, so the triangle
            // is 5 wide and 2.5 high.
            qreal dir = arrow == 0 ? -1 : 1;
            glyph.moveTo(c.x() - s, c.y() - dir * s / 2);
            glyph.lineTo(c.x() + s, c.y() - dir * s / 2);
            glyph.lineTo(c.x(), c.y() + dir * s / 2);
        } else {
            qreal dir = arrow == 0 ? -1 : 1;
            glyph.moveTo(c.x() - dir * s / 2, c.y() - s);
            glyph.lineTo(c.x() - dir * s / 2, c.y() + s);
            glyph.lineTo(c.x() + dir * s / 2, c.y());
        }
        glyph.closeSubpath();
        if (arrow == disabled) {
            // Greyed: the glyph in the shadow colour over a highlight copy one pixel down-right.
            painter.fillPath(glyph.translated(1, 1), SystemColor(COLOR_BTNHIGHLIGHT));
            painter.fillPath(glyph, SystemColor(COLOR_BTNSHADOW));
        } else {
            painter.fillPath(glyph, SystemColor(COLOR_WINDOWTEXT));
        }
    }
}

void CLBSpinButtonCtrl::mousePressEvent(QMouseEvent* event) {
    m_pressed = ArrowRect(0).contains(event->position().toPoint()) ? 0 : 1;
    // m_pressed is set before the call, and the repaint comes after it, so a step taken by the
    // handler is already shown.
    if (m_onArrow)
        m_onArrow(m_pressed);
    update();
}

void CLBSpinButtonCtrl::mouseReleaseEvent(QMouseEvent*) {
    m_pressed = -1;
    m_state.pressedPending = false;
    update();
}
