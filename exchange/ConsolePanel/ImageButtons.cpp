/*
 * Image buttons are painted by hand when a visual style is active, and check changes are passed up
 * to the page. paintEvent gets the background and the content rectangle from the theme, then
 * ImagePlacement finds the image's corner; without a usable theme QPushButton paints instead. The
 * check box stores no link to its page but walks up its parents at each change, so it depends on
 * its depth in the window tree.
 */
#include "exchange/ConsolePanel/ImageButtons.h"

#include "exchange/ConsolePanel/ThemeLibrary.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>

namespace ButtonDrawing {

// The order sets the priority: a disabled button under the mouse is still disabled, and a pressed
// one is not shown as hot.
int PushButtonState(bool disabled, bool pressed, bool hot, bool defaulted) {
    if (disabled)
        return PBS_DISABLED;
    if (pressed)
        return PBS_PRESSED;
    if (hot)
        return PBS_HOT;
    if (defaulted)
        return PBS_DEFAULTED;
    return PBS_NORMAL;
}

QRect ImagePlacement(QRect content, QSize image, unsigned style) {
    int x;
    if (image.width() > content.width() || (style & BS_LEFT))
        x = content.left();
    else if (style & BS_RIGHT)
        x = content.left() + content.width() - image.width();
    else
        x = content.left() + (content.width() - image.width()) / 2;
    // Only the position uses the cut height. A 16x16 image in a 21x20 content rectangle at (0, 0)
    // lands at (2, 2).
    int height = std::min(image.height(), content.height());
    int y;
    if (style & BS_TOP)
        y = content.top();
    else if (style & BS_BOTTOM)
        y = content.top() + content.height() - height;
    else
        y = content.top() + (content.height() - height) / 2;
    return QRect(QPoint(x, y), image);
}

} // namespace ButtonDrawing

void CImageButtonWithStyle::paintEvent(QPaintEvent* event) {
    CThemeLibrary& themes = CThemeLibrary::Instance();
    m_drewThemed = false;
    if (!(m_style & (BS_ICON | BS_BITMAP)) || !themes.IsAppThemed() || !themes.IsThemeActive()) {
        QPushButton::paintEvent(event);
        return;
    }
    HTHEME theme = themes.OpenThemeData(this, L"BUTTON");
    if (!theme) {
        QPushButton::paintEvent(event);
        return;
    }
    // Opened after the fallbacks, since QPushButton::paintEvent uses a painter of its own on this
    // widget.
    QPainter painter(this);
    themes.DrawThemeParentBackground(this, painter, rect());
    int state = ButtonDrawing::PushButtonState(!isEnabled(), isDown(), underMouse(), isDefault());
    themes.DrawThemeBackground(theme, painter, BP_PUSHBUTTON, state, rect(), nullptr);
    QRect content = rect();
    themes.GetThemeBackgroundContentRect(theme, BP_PUSHBUTTON, state, rect(), &content);
    themes.CloseThemeData(theme);
    m_drewThemed = true;
    QPixmap image;
    if (m_style & BS_BITMAP)
        image = m_bitmap;
    else if (!m_icon.isNull())
        image =
            m_icon.pixmap(m_icon.availableSizes().isEmpty() ? QSize(16, 16) : m_icon.availableSizes().front(),
                          isEnabled() ? QIcon::Normal : QIcon::Disabled);
    if (!image.isNull()) {
        // An icon was already greyed by its mode above; a plain bitmap has no modes and goes
        // through QIcon for it.
        if (!isEnabled() && (m_style & BS_BITMAP))
            image = QIcon(image).pixmap(image.size(), QIcon::Disabled);
        painter.drawPixmap(ButtonDrawing::ImagePlacement(content, image.size(), m_style).topLeft(), image);
    }
    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = content;
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
    }
}

namespace ConsoleControl {

void CCheckButton::TellOwner(int state) {
    QWidget* owner = this;
    for (int level = 0; level < 3 && owner; ++level)
        owner = owner->parentWidget();
    if (auto* page = dynamic_cast<ICheckAllOwner*>(owner))
        page->SetAllChecked(state);
}

void CCheckButton::SetCheck(int state) {
    // setChecked does not run nextCheckState, so the page is told once. SetAllChecked must not
    // call SetCheck, which would lead straight back here.
    TellOwner(state);
    setChecked(state == 1);
}

void CCheckButton::nextCheckState() {
    // isChecked still holds the old state here, so the page is given the opposite.
    TellOwner(isChecked() ? 0 : 1);
    QCheckBox::nextCheckState();
}

} // namespace ConsoleControl
