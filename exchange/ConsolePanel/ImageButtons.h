// Two button classes of the console.
//
// CImageButtonWithStyle: a push button that shows only an icon or a bitmap (style
// BS_ICON or BS_BITMAP), drawn with the visual style when one is active: the themed
// push-button background in its state (disabled, pressed, hot, default, normal), the
// image placed in the content rectangle (left when wider than it or with BS_LEFT, at
// the right with BS_RIGHT, else centred; its height cut to the content, then top,
// bottom or centred alike), greyed when the button is disabled, and the focus
// rectangle. Without a visual style it draws as a plain button.
//
// ConsoleControl::CCheckButton: the check box in the header of the quarantine list.
// Every change of its state, the user's click as much as the list's own unchecking,
// first tells the page three windows up (button, header, list, page), which checks or
// clears all items, and only then shows the new state.
#pragma once

#include <QCheckBox>
#include <QIcon>
#include <QPixmap>
#include <QPushButton>

enum ButtonStyle : unsigned {
    BS_LEFT = 0x100,
    BS_RIGHT = 0x200,
    BS_TOP = 0x400,
    BS_BOTTOM = 0x800,
    BS_ICON = 0x40,
    BS_BITMAP = 0x80,
};

namespace ButtonDrawing {

int PushButtonState(bool disabled, bool pressed, bool hot, bool defaulted);
// Where the image goes: its position, with its full size.
QRect ImagePlacement(QRect content, QSize image, unsigned style);

} // namespace ButtonDrawing

class CImageButtonWithStyle : public QPushButton {
    Q_OBJECT
public:
    explicit CImageButtonWithStyle(QWidget* parent = nullptr) : QPushButton(parent) {}
    void SetButtonStyle(unsigned style) { m_style = style; }
    unsigned GetButtonStyle() const { return m_style; }
    // BM_SETIMAGE with IMAGE_ICON or IMAGE_BITMAP.
    void SetIcon(const QIcon& icon) { m_icon = icon; }
    void SetBitmap(const QPixmap& bitmap) { m_bitmap = bitmap; }
    // True while the last paint was the themed one.
    bool DrewThemed() const { return m_drewThemed; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    unsigned m_style = BS_ICON;
    QIcon m_icon;
    QPixmap m_bitmap;
    bool m_drewThemed = false;
};

namespace ConsoleControl {

// The page that owns a quarantine list: checks or clears all its items.
class ICheckAllOwner {
public:
    virtual ~ICheckAllOwner() = default;
    virtual void SetAllChecked(int checkState) = 0;
};

class CCheckButton : public QCheckBox {
    Q_OBJECT
public:
    explicit CCheckButton(QWidget* parent = nullptr) : QCheckBox(parent) {}
    // BM_SETCHECK: BST_UNCHECKED (0) or BST_CHECKED (1).
    void SetCheck(int state);

protected:
    void nextCheckState() override;

private:
    void TellOwner(int state);
};

} // namespace ConsoleControl
