/*
 * Paints both separators; the caption's painting and LineStart measure with the same BoldFont, so
 * the line starts clear of the letters.
 */
#include "exchange/ConsolePanel/Splitters.h"

#include "exchange/ConsolePanel/SystemColors.h"

#include <QFontMetrics>
#include <QPainter>

void CSplitterLine::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), m_color);
}

QFont CSplitterText::BoldFont() const {
    // The parent's font is the base, so a caption follows its dialog; without a parent the
    // widget's own serves.
    QFont font = parentWidget() ? parentWidget()->font() : this->font();
    font.setWeight(QFont::Bold);
    return font;
}

QPoint CSplitterText::LineStart() const {
    QFontMetrics metrics(BoldFont());
    QString text = QString::fromStdWString(m_text);
    // A text 40 pixels wide and 15 high gives (43, 7), the height being halved in integers.
    return QPoint(metrics.horizontalAdvance(text) + 3, metrics.height() / 2);
}

void CSplitterText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(BoldFont());
    QFontMetrics metrics(painter.font());
    QString text = QString::fromStdWString(m_text);
    QRect textRect(0, 0, metrics.horizontalAdvance(text), metrics.height());
    painter.fillRect(textRect, SystemColor(COLOR_WINDOW));
    painter.setPen(SystemColor(COLOR_WINDOWTEXT));
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignTop, text);
    QPoint start = LineStart();
    painter.setPen(QPen(m_color, 2));
    painter.drawLine(start, QPoint(width(), start.y()));
}
