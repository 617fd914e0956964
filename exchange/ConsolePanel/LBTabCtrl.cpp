/*
 * Paints a tab row with custom shapes over QTabBar's own layout and swaps its scroll buttons for
 * flat arrows. Layout and resize events both end in PlaceArrows, which shows the arrows and
 * restarts their state when the tabs overflow; clicks and page changes then move that state along.
 * Painting takes each tab's rectangle from ItemRect, passes it through the TabGeometry functions
 * and hands the result to DrawTabShape and DrawItem. ItemRect is shifted from tabRect by 2 pixels
 * each way, so code that mixes the two must convert.
 */
#include "exchange/ConsolePanel/LBTabCtrl.h"

#include "exchange/ConsolePanel/BitmapMMC.h"
#include "exchange/ConsolePanel/LBSpinButtonCtrl.h"
#include "exchange/ConsolePanel/SystemColors.h"

#include <QPaintEvent>
#include <QPainter>
#include <QToolButton>

namespace TabGeometry {

QRect SelectedItemRect(QRect item, bool firstVisible, bool tabOnTheRight) {
    QRect r = item;
    if (!firstVisible)
        r.setLeft(r.left() - 3);
    if (tabOnTheRight)
        r.setRight(r.right() + 3);
    r.setTop(r.top() - 2);
    return r;
}

QRect NormalItemRect(QRect item) {
    return item.adjusted(1, 0, -1, 0);
}

// For an unselected item at (10, 2), 80 wide and 20 high, NormalItemRect gives x 11 and width 78,
// and the body becomes (15, 6), 70 by 28. Selected between two neighbours, the item grows to (7,
// 0), 86 by 22, and its body is (13, 6), 74 by 30.
QRect BodyRect(QRect rect, bool selected) {
    QRect r = rect.adjusted(4, 4, -4, 12);
    if (selected)
        r = r.adjusted(2, 2, -2, 2);
    return r;
}

QPoint TextOrigin(QRect rect, bool selected) {
    return QPoint(rect.left() + 1, rect.top() + 5 + (selected ? 2 : 0));
}

} // namespace TabGeometry

namespace {

// The tabs' bodies reach 14 pixels below their item rectangles.
constexpr int kBodyOverhang = 16;

QFont BoldFont(const QFont& base) {
    QFont font = base;
    font.setWeight(QFont::Bold);
    return font;
}

} // namespace

CLBTabCtrl::CLBTabCtrl(QWidget* parent)
    : QTabBar(parent), m_selectedTop(RGB(220, 220, 220)), m_selectedBottom(SystemColor(COLOR_WINDOW)),
      m_normalTop(RGB(110, 171, 18)), m_normalBottom(RGB(82, 135, 15)) {
    // Set on the widget as well as in DrawItem, so that QTabBar measures the tabs with the same
    // bold weight they are painted in.
    setFont(BoldFont(font()));
    setDrawBase(false);
    setExpanding(false);
    m_arrows = new CLBSpinButtonCtrl(this);
    m_arrows->hide();
    // The arrows step the tab row through its own (hidden) scroll buttons.
    m_arrows->OnArrow([this](int arrow) {
        // QTabBar's scroll buttons are direct QToolButton children. Being hidden does not stop
        // click() from working, but a disabled button ignores it, so the row does not scroll past
        // its ends.
        QList<QToolButton*> buttons = findChildren<QToolButton*>(QString(), Qt::FindDirectChildrenOnly);
        if (buttons.size() >= 2)
            buttons[arrow == 0 ? 0 : 1]->click();
        int first = GetFirstVisibleItem();
        m_arrows->State().DeltaPos(first, arrow == 0 ? -1 : 1);
        m_arrows->update();
    });
    // Selecting a tab can scroll the row, which changes the first visible tab.
    connect(this, &QTabBar::currentChanged, this, [this] { UpdateArrows(); });
}

// Scrolling moves both rectangles equally, so the result does not depend on the scroll position.
// Tabs spanning 296 pixels need a row of at least 300.
bool CLBTabCtrl::TabsFit() const {
    return count() == 0 || tabRect(count() - 1).right() - tabRect(0).left() + 1 + 4 <= width();
}

void CLBTabCtrl::tabLayoutChange() {
    QTabBar::tabLayoutChange();
    PlaceArrows();
}

void CLBTabCtrl::resizeEvent(QResizeEvent* event) {
    QTabBar::resizeEvent(event);
    PlaceArrows();
}

void CLBTabCtrl::PlaceArrows() {
    // The row lays itself out while it is being built, before the arrows exist.
    if (!m_arrows)
        return;
    // QTabBar can show its buttons again in its own layout, so they are hidden here after each
    // base call.
    for (QToolButton* button : findChildren<QToolButton*>(QString(), Qt::FindDirectChildrenOnly))
        button->setVisible(false);
    if (TabsFit() || count() == 0) {
        m_arrows->hide();
        return;
    }
    // The arrows end flush with the row's right edge: for a row 300 wide and h 24 they start at x
    // 258 and are 42 wide, 20 high.
    int h = tabRect(0).height();
    // Where the row's own arrows were, a little smaller, 3 pixels right and 5 down.
    m_arrows->setGeometry(width() - 2 * h + 3 + 3, 2 + 5, 2 * h - 6, h - 4);
    m_arrows->show();
    m_arrows->raise();
    m_arrows->State().Init(false, true, 0, count() - 1, GetFirstVisibleItem());
    m_arrows->update();
}

void CLBTabCtrl::UpdateArrows() {
    if (!m_arrows || m_arrows->isHidden())
        return;
    // A delta of 0 reports where the row stands now without showing an arrow as pressed.
    m_arrows->State().DeltaPos(GetFirstVisibleItem(), 0);
    m_arrows->update();
}

QSize CLBTabCtrl::sizeHint() const {
    QSize size = QTabBar::sizeHint();
    if (count() == 0)
        size.setHeight(fontMetrics().height() + 8);
    // A selected body ends 14 pixels below its item, and the item lies 2 below tabRect, which
    // together make the 16 reserved here.
    return QSize(size.width(), size.height() + kBodyOverhang);
}

QSize CLBTabCtrl::minimumSizeHint() const {
    QSize size = QTabBar::minimumSizeHint();
    return QSize(size.width(), sizeHint().height());
}

QRect CLBTabCtrl::ItemRect(int index) const {
    return tabRect(index).translated(2, 2);
}

// Tabs share one bottom edge, so after the first match no later tab passes the strict bottom test.
// Five tabs 80 wide scrolled by 100 have lefts -98, -18, 62, 142 and 222, which picks index 2.
// Unscrolled, the margin in ItemRect puts tab 0 at 2, so it passes the test for left > 0.
int CLBTabCtrl::GetFirstVisibleItem() const {
    int pick = -1, bestLeft = 100000, bestBottom = 0;
    for (int i = 0; i + 1 < count(); ++i) {
        QRect r = ItemRect(i);
        if (r.left() > 0 && r.left() <= bestLeft && r.bottom() + 1 > bestBottom) {
            pick = i;
            bestLeft = r.left();
            bestBottom = r.bottom() + 1;
        }
    }
    return pick < 0 ? 0 : pick;
}

void CLBTabCtrl::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.fillRect(event->rect(), SystemColor(COLOR_WINDOW));
    int tabHeight = count() ? ItemRect(0).height() : sizeHint().height() - kBodyOverhang;
    QRect band(0, 0, width(), TabGeometry::BandHeight(tabHeight));
    painter.fillRect(band, Qt::black);

    QFont caption = font();
    caption.setPointSize(11);
    caption.setWeight(QFont::Bold);
    painter.setFont(caption);
    painter.setPen(Qt::white);
    painter.drawText(band, Qt::AlignRight | Qt::AlignTop, QString::fromStdWString(m_caption + L"  "));

    if (count() <= 1)
        return;
    int current = currentIndex();
    for (int i = 0; i < count(); ++i) {
        if (i == current)
            continue;
        QRect r = ItemRect(i);
        if (!r.intersects(event->rect()))
            continue;
        r = TabGeometry::NormalItemRect(r);
        DrawTabShape(painter, r, false);
        DrawItem(painter, i, r, false);
    }
    // The current tab comes last because its widened rectangle overlaps its neighbours.
    if (current < 0)
        return;
    QRect item = ItemRect(current);
    // The probe lies just past the tab's right edge, inside a following tab if there is one. tabAt
    // expects tabRect coordinates, hence the 2 pixels taken off again.
    QPoint probe(item.right() + 1 + 5, item.bottom() + 1 - 4);
    QRect selected = TabGeometry::SelectedItemRect(item, current == GetFirstVisibleItem(),
                                                   tabAt(probe - QPoint(2, 2)) >= 0);
    // A tab cut off at the left is not drawn. The unscrolled first tab passes because
    // SelectedItemRect leaves its left at 2; widened, it would be at -1.
    if (selected.intersects(event->rect()) && selected.left() > 0) {
        DrawTabShape(painter, selected, true);
        DrawItem(painter, current, selected, true);
    }
}

void CLBTabCtrl::DrawTabShape(QPainter& painter, QRect rect, bool selected) {
    QRect body = TabGeometry::BodyRect(rect, selected);
    if (body.height() <= 0 || body.width() <= 0)
        return;
    QColor top = selected ? m_selectedTop : m_normalTop;
    QColor bottom = selected ? m_selectedBottom : m_normalBottom;
    CBitmapMMC gradient;
    // A strip 20 pixels wide is enough, since a pixmap brush repeats across the body.
    gradient.CreateGradient(QSize(20, body.height()), top, bottom);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setBrush(QBrush(gradient.Pixmap()));
    painter.setPen(QPen(SystemColor(COLOR_WINDOW), 1));
    painter.drawRoundedRect(body, 5, 5);
    painter.restore();
}

void CLBTabCtrl::DrawItem(QPainter& painter, int index, QRect rect, bool selected) {
    QPoint origin = TabGeometry::TextOrigin(rect, selected);
    QRect textRect(origin, QSize(rect.width(), rect.height()));
    painter.save();
    // The painter still carries the 11-point caption font from paintEvent, so the row's own font
    // has to be put back.
    painter.setFont(BoldFont(font()));
    // The text colours are borrowed from the opposite state's gradient, so changing m_normalTop
    // also recolours the selected tab's text.
    painter.setPen(selected ? m_normalTop : m_selectedBottom);
    painter.drawText(textRect, Qt::AlignHCenter | Qt::AlignTop, tabText(index));
    painter.restore();
}
