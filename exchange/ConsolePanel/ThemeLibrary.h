// CThemeLibrary: the console's access to the visual style, with the fixed results of a
// system without one. Here the visual style is the application's Qt style drawing
// push buttons; SetLoaded(false) stands for a system without the visual-styles
// library, on which every operation gives its fallback (0 / a null theme, E_FAIL, white
// for a system colour) and buttons draw themselves the plain way.
#pragma once

#include "platform/base/WinError.h"
#include "platform/base/WinTypes.h"

#include <QColor>
#include <QRect>

class QPainter;
class QWidget;

typedef struct ThemeData* HTHEME;

enum { BP_PUSHBUTTON = 1 };
enum { PBS_NORMAL = 1, PBS_HOT = 2, PBS_PRESSED = 3, PBS_DISABLED = 4, PBS_DEFAULTED = 5 };

class CThemeLibrary {
public:
    static CThemeLibrary& Instance();

    void SetLoaded(bool loaded) { m_loaded = loaded; }
    bool IsLoaded() const { return m_loaded; }

    BOOL IsAppThemed() const;
    BOOL IsThemeActive() const;
    // Only the class "BUTTON" has a theme.
    HTHEME OpenThemeData(QWidget* window, const wchar_t* classList) const;
    HRESULT CloseThemeData(HTHEME theme) const;
    HRESULT DrawThemeParentBackground(QWidget* window, QPainter& painter, const QRect& rect) const;
    HRESULT DrawThemeBackground(HTHEME theme, QPainter& painter, int part, int state, const QRect& rect,
                                const QRect* clip) const;
    HRESULT GetThemeBackgroundContentRect(HTHEME theme, int part, int state, const QRect& bounds,
                                          QRect* content) const;
    QColor GetThemeSysColor(HTHEME theme, int colorId) const;

private:
    bool m_loaded = true;
};
