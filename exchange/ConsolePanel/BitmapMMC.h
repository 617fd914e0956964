// Drawing helpers: a banner picture drawn against one edge of a rectangle with its
// inner edge column repeated over the rest, and vertical two-colour gradients (the
// bodies of the sheet's tabs).
#pragma once

#include <QColor>
#include <QPixmap>
#include <QRect>

class QPainter;
class QWidget;

// A vertical gradient from top (first row) to bottom (last row) over the rectangle.
void FillGradientRect(QPainter& painter, QRect rect, QColor top, QColor bottom);

class CBitmapMMC {
public:
    CBitmapMMC() = default;
    explicit CBitmapMMC(const QPixmap& pixmap) : m_pixmap(pixmap) {}
    bool Load(const QString& resource) { return m_pixmap.load(resource); }

    const QPixmap& Pixmap() const { return m_pixmap; }
    int Height() const { return m_pixmap.height(); }

    // alignment 0: the picture at the left, its last column repeated up to the right
    // edge; 1: at the right, its first column repeated from the left edge. The height is
    // cut to the rectangle's.
    void DrawAligned(QPainter& painter, int alignment, QRect rect) const;
    void DrawAlignedInClient(QPainter& painter, const QWidget& window, int alignment) const;
    void CreateGradient(QSize size, QColor top, QColor bottom);

private:
    QPixmap m_pixmap;
};
