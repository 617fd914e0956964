/*
 * Draws and measures push buttons through the Qt style of the widget a theme was opened for.
 * OpenThemeData allocates a record holding just that widget's pointer, the drawing and measuring
 * calls read it, and CloseThemeData frees it. The widget must therefore live as long as the theme
 * is in use.
 */
#include "exchange/ConsolePanel/ThemeLibrary.h"

#include "exchange/ConsolePanel/SystemColors.h"

#include <QApplication>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QWidget>

#include <cwchar>

struct ThemeData {
    QWidget* window;
};

CThemeLibrary& CThemeLibrary::Instance() {
    static CThemeLibrary instance;
    return instance;
}

BOOL CThemeLibrary::IsAppThemed() const {
    return m_loaded && QApplication::style() ? TRUE : FALSE;
}

BOOL CThemeLibrary::IsThemeActive() const {
    return IsAppThemed();
}

HTHEME CThemeLibrary::OpenThemeData(QWidget* window, const wchar_t* classList) const {
    if (!m_loaded || !window || !classList || std::wcscmp(classList, L"BUTTON") != 0)
        return nullptr;
    // The caller owns this record and gives it back through CloseThemeData; the widget itself is
    // not owned.
    return new ThemeData{window};
}

HRESULT CThemeLibrary::CloseThemeData(HTHEME theme) const {
    if (!m_loaded)
        return E_FAIL;
    delete theme;
    return S_OK;
}

HRESULT CThemeLibrary::DrawThemeParentBackground(QWidget* window, QPainter& painter,
                                                 const QRect& rect) const {
    if (!m_loaded || !window)
        return E_FAIL;
    QWidget* parent = window->parentWidget();
    painter.fillRect(rect,
                     parent ? parent->palette().color(parent->backgroundRole()) : SystemColor(COLOR_WINDOW));
    return S_OK;
}

HRESULT CThemeLibrary::DrawThemeBackground(HTHEME theme, QPainter& painter, int part, int state,
                                           const QRect& rect, const QRect* clip) const {
    if (!m_loaded || !theme || part != BP_PUSHBUTTON)
        return E_FAIL;
    QStyleOptionButton option;
    option.initFrom(theme->window);
    option.rect = rect;
    // initFrom copies the widget's live state, so these flags are cleared first and the state
    // argument alone decides them. PBS_HOT then gives enabled, raised and mouse-over; PBS_DISABLED
    // gives raised only.
    option.state &=
        ~(QStyle::State_Enabled | QStyle::State_Sunken | QStyle::State_MouseOver | QStyle::State_Raised);
    if (state != PBS_DISABLED)
        option.state |= QStyle::State_Enabled;
    option.state |= state == PBS_PRESSED ? QStyle::State_Sunken : QStyle::State_Raised;
    if (state == PBS_HOT)
        option.state |= QStyle::State_MouseOver;
    if (state == PBS_DEFAULTED)
        option.features |= QStyleOptionButton::DefaultButton;
    // The clip is set between save and restore, so the caller's painter comes back with its own
    // clip.
    painter.save();
    if (clip)
        painter.setClipRect(*clip);
    theme->window->style()->drawControl(QStyle::CE_PushButtonBevel, &option, &painter, theme->window);
    painter.restore();
    return S_OK;
}

HRESULT CThemeLibrary::GetThemeBackgroundContentRect(HTHEME theme, int part, int, const QRect& bounds,
                                                     QRect* content) const {
    // On failure *content is left untouched, so callers must test the result before they use the
    // rectangle.
    if (!m_loaded || !theme || part != BP_PUSHBUTTON || !content)
        return E_FAIL;
    QStyleOptionButton option;
    option.initFrom(theme->window);
    option.rect = bounds;
    *content = theme->window->style()->subElementRect(QStyle::SE_PushButtonContents, &option, theme->window);
    return S_OK;
}

QColor CThemeLibrary::GetThemeSysColor(HTHEME theme, int) const {
    if (!m_loaded || !theme)
        return QColor(255, 255, 255);
    return theme->window->palette().color(QPalette::Button);
}
