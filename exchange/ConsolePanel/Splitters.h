// Separators the pages place on their dialogs.
//   CSplitterLine  a bar of one colour (outline and fill alike) over the whole control.
//   CSplitterText  a group caption: the text in bold at (0, 0) in the window-text colour
//                  on the window colour, then a 2-pixel line of one colour from 3 pixels
//                  after the text to the right edge, at half the text's height.
// SetColor and SetText store only; the pages set them before the first paint.
#pragma once

#include <QColor>
#include <QWidget>

#include <string>

class CSplitterLine : public QWidget {
    Q_OBJECT
public:
    explicit CSplitterLine(QWidget* parent = nullptr) : QWidget(parent) {}
    void SetColor(QColor color) { m_color = color; }
    QColor GetColor() const { return m_color; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor m_color;
};

class CSplitterText : public QWidget {
    Q_OBJECT
public:
    explicit CSplitterText(QWidget* parent = nullptr) : QWidget(parent) {}
    void SetText(const std::wstring& text) { m_text = text; }
    const std::wstring& GetText() const { return m_text; }
    void SetColor(QColor color) { m_color = color; }
    QColor GetColor() const { return m_color; }
    // Where the line runs: from x, at y, to the right edge.
    QPoint LineStart() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QFont BoldFont() const;

    std::wstring m_text;
    QColor m_color;
};
