// The system colours the console's drawing names, with the values of the classic
// Windows scheme, so that pages and screenshots look the same on every desktop.
#pragma once

#include <QColor>

enum SystemColorIndex {
    COLOR_WINDOW = 5,
    COLOR_WINDOWTEXT = 8,
    COLOR_BTNFACE = 15,
    COLOR_BTNSHADOW = 16,
    COLOR_BTNHIGHLIGHT = 20,
    COLOR_3DDKSHADOW = 21,
    COLOR_3DLIGHT = 22,
};

inline QColor SystemColor(SystemColorIndex index) {
    switch (index) {
    case COLOR_WINDOW:
        return QColor(255, 255, 255);
    case COLOR_WINDOWTEXT:
        return QColor(0, 0, 0);
    case COLOR_BTNFACE:
        return QColor(240, 240, 240);
    case COLOR_BTNSHADOW:
        return QColor(160, 160, 160);
    case COLOR_BTNHIGHLIGHT:
        return QColor(255, 255, 255);
    case COLOR_3DDKSHADOW:
        return QColor(105, 105, 105);
    case COLOR_3DLIGHT:
        return QColor(227, 227, 227);
    }
    return QColor(0, 0, 0);
}

// RGB(r, g, b) as the pages write their fixed colours.
inline QColor RGB(int r, int g, int b) {
    return QColor(r, g, b);
}
