/*
 * Draws the stored picture at its own size and fills the remaining width column by column, so the
 * picture is never scaled. A gradient either goes straight to the caller's painter or replaces the
 * stored picture.
 */
#include "exchange/ConsolePanel/BitmapMMC.h"

#include <QLinearGradient>
#include <QPainter>
#include <QWidget>

#include <algorithm>

void FillGradientRect(QPainter& painter, QRect rect, QColor top, QColor bottom) {
    QLinearGradient gradient(rect.topLeft(), rect.bottomLeft());
    gradient.setColorAt(0, top);
    gradient.setColorAt(1, bottom);
    painter.fillRect(rect, gradient);
}

void CBitmapMMC::DrawAligned(QPainter& painter, int alignment, QRect rect) const {
    int w = m_pixmap.width();
    int h = std::min(m_pixmap.height(), rect.height());
    if (w <= 0 || h <= 0)
        return;
    // One past the last column, whereas QRect::right() would give one less.
    int right = rect.left() + rect.width();
    if (alignment == 0) {
        painter.drawPixmap(0, rect.top(), m_pixmap, 0, 0, w, h);
        for (int x = w; x < right; ++x)
            painter.drawPixmap(x, rect.top(), m_pixmap, w - 1, 0, 1, h);
    } else {
        painter.drawPixmap(right - w, rect.top(), m_pixmap, 0, 0, w, h);
        // With left 0, width 500 and a picture 300 wide, the picture starts at 200 and column 0
        // fills 0 to 199.
        for (int x = rect.left(); x < right - w; ++x)
            painter.drawPixmap(x, rect.top(), m_pixmap, 0, 0, 1, h);
    }
}

void CBitmapMMC::DrawAlignedInClient(QPainter& painter, const QWidget& window, int alignment) const {
    DrawAligned(painter, alignment, window.rect());
}

void CBitmapMMC::CreateGradient(QSize size, QColor top, QColor bottom) {
    QPixmap pixmap(size);
    QPainter painter(&pixmap);
    FillGradientRect(painter, QRect(QPoint(0, 0), size), top, bottom);
    // Painting must end before the pixmap is shared with the member.
    painter.end();
    m_pixmap = pixmap;
}
