// CLBSpinButtonCtrl: the scroll arrows of the console's tab row, painted flat: two
// arrow buttons, the one that cannot go further greyed, the one being clicked pressed.
//
// SpinState is its state machine, kept apart so it can be checked without a window:
//   Init      from the up-down's style and range: a wrapping up-down keeps the plain
//             look; a range given upside down is swapped (and remembered, which swaps
//             the greyed arrow); a position outside the range becomes the lower end;
//             "end reached" is 2 at the lower end, else 1 at the upper end, else 0.
//   DeltaPos  a new position (position + delta, clamped to the range): refused (1) when
//             it does not change the position, else taken (0); a real step (delta != 0)
//             shows the arrow pressed unless it reached an end; "end reached" becomes 0
//             inside the range, 1 at the upper end (3 when the range is one position),
//             2 at the lower end.
#pragma once

#include <QWidget>

#include <functional>

class SpinState {
public:
    void Init(bool wrap, bool horizontal, int lower, int upper, int position);
    int DeltaPos(int position, int delta);
    // The greyed arrow: -1 none, 0 the first (left or up), 1 the second.
    int DisabledArrow() const;

    bool customDraw = true;
    bool reversed = true;
    bool pressedPending = false;
    bool vertical = true;
    int position = 0;
    int lower = 0;
    int upper = 0;
    int endReached = 0;
};

class CLBSpinButtonCtrl : public QWidget {
    Q_OBJECT
public:
    explicit CLBSpinButtonCtrl(QWidget* parent = nullptr);

    SpinState& State() { return m_state; }
    // The owner's step handlers for the two arrows.
    void OnArrow(std::function<void(int arrow)> handler) { m_onArrow = std::move(handler); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QRect ArrowRect(int arrow) const;

    SpinState m_state;
    int m_pressed = -1;
    std::function<void(int)> m_onArrow;
};
