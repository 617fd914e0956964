/*
 * Builds a page of up to seven links and turns a click on one into a selection of a child node in
 * the console tree. The SetLink functions fill m_rows and the count without touching any control,
 * so they have to run before OnInitDialog, which styles the captions, shows the rows and places
 * them. ShowRows decides what is visible and how high the content is, while OnSize does the
 * positioning on each resize. Mouse events on the captions arrive through eventFilter, which
 * drives SetHovered and OnLink.
 */
#include "exchange/ConsolePanel/PP_Banner.h"

#include "exchange/ConsolePanel/ErrorBox.h"
#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/ServerLinkImpl.h"
#include "exchange/ConsolePanel/Splitters.h"
#include "exchange/ConsolePanel/SystemColors.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QStyle>

using namespace ConsolePanel;

namespace {

// These four tables are parallel: index r in each belongs to row r, as it does in m_rows. The ids
// are not evenly spaced, so they have to be looked up, not computed.
constexpr int kIconIds[CPP_Banner::kRows] = {1054, 1055, 1058, 1061, 1064, 1067, 1070};
constexpr int kLabelIds[CPP_Banner::kRows] = {1051, 1057, 1060, 1063, 1066, 1069, 1071};
constexpr int kButtonIds[CPP_Banner::kRows] = {305, 306, 307, 308, 309, 310, 311};
constexpr int kHeaderIds[CPP_Banner::kRows] = {1050, 1056, 1059, 1062, 1065, 1068, 1072};
enum : int { IDC_LINE = 1053, IDC_SCROLLBAR = 1093 };

// Rows are 30 template units apart: row 6 has y 200, with its icon and button at 208. Everything
// but the scroll bar starts hidden, and ShowRows later reveals icons and captions. The positions
// of those two are replaced in OnSize.
std::vector<ControlTemplate> Controls() {
    std::vector<ControlTemplate> controls;
    for (int r = 0; r < CPP_Banner::kRows; ++r) {
        int y = 20 + 30 * r;
        controls.push_back({kHeaderIds[r], ControlKind::SplitterText, 6, y, 300, 8, kHidden});
        controls.push_back({kIconIds[r], ControlKind::Icon, 20, y + 8, 20, 20, kHidden});
        controls.push_back({kLabelIds[r], ControlKind::Label, 50, y + 10, 100, 10, kHidden});
        controls.push_back({kButtonIds[r], ControlKind::PushButton, 320, y + 8, 50, 14, kHidden});
    }
    controls.push_back({IDC_LINE, ControlKind::SplitterLine, 0, 240, 370, 2, kHidden});
    controls.push_back({IDC_SCROLLBAR, ControlKind::VScrollBar, 372, 10, 10, 230});
    return controls;
}

const bool kTemplate = RegisterDialogTemplate({CPP_Banner::IDD, 382, 250, L"Overview", Controls()});

// Stand-ins for the icon resources of the rows, by resource id.
QStyle::StandardPixmap Picture(int icon) {
    switch (icon) {
    case 255: // profiles
    case 247: // notifications
        return QStyle::SP_FileDialogListView;
    case 254: // groups
        return QStyle::SP_DirIcon;
    case 256: // quarantine
        return QStyle::SP_DriveHDIcon;
    case 253: // statistics
    case 249: // disclaimers
        return QStyle::SP_FileDialogDetailedView;
    case 272: // reports
        return QStyle::SP_FileIcon;
    case 252: // settings
        return QStyle::SP_ComputerIcon;
    case 280: // version
        return QStyle::SP_MessageBoxInformation;
    case 248: // scanning
        return QStyle::SP_BrowserReload;
    case 251: // spam
    case 259:
        return QStyle::SP_TrashIcon;
    case 250: // filtering
    case 257:
        return QStyle::SP_FileDialogContentsView;
    case 265: // mail
    case 261:
        return QStyle::SP_DialogApplyButton;
    case 264: // event log
        return QStyle::SP_FileDialogInfoView;
    case 258:
        return QStyle::SP_MessageBoxCritical;
    case 260:
        return QStyle::SP_MessageBoxQuestion;
    case 262:
        return QStyle::SP_MessageBoxWarning;
    }
    // Also reached for icon 0, the value of a row that was never given an image.
    return QStyle::SP_ArrowRight;
}

const QColor kHoverColor(121, 188, 21);

} // namespace

CPP_Banner::CPP_Banner(const std::array<std::wstring, kRows>& headers) : CPPageMMC(IDD), m_headers(headers) {
    (void)kTemplate;
    // The content height follows in ShowRows, once the number of rows is known.
    UseScrolling({IDC_SCROLLBAR, ScrollMath::Layout::B, 0, {}, kIconIds[0]});
    for (int id : kHeaderIds)
        AddStretchingControl(id);
    AddStretchingControl(IDC_LINE);
    for (int id : kButtonIds)
        AddMovingControl(id);
    AddMovingControl(IDC_SCROLLBAR);
}

// An empty text hides its row but leaves the earlier text stored, so visibility must be read from
// shown and not from text.
void CPP_Banner::SetLinkTexts(const std::array<std::wstring, kRows>& texts) {
    for (int r = 0; r < kRows; ++r) {
        m_rows[r].shown = false;
        if (!texts[r].empty()) {
            m_rows[r].text = texts[r];
            m_rows[r].shown = true;
        }
    }
}

// Zero means "keep the present icon" here, whereas SetLinkNodes copies zeros too, because 0 is a
// valid node kind.
void CPP_Banner::SetLinkImages(const std::array<int, kRows>& images) {
    for (int r = 0; r < kRows; ++r)
        if (images[r])
            m_rows[r].icon = images[r];
}

void CPP_Banner::SetLinkNodes(const std::array<int, kRows>& kinds) {
    for (int r = 0; r < kRows; ++r)
        m_rows[r].kind = kinds[r];
}

// Returns null for a row out of range; callers also have to expect null when the control does not
// exist.
QLabel* CPP_Banner::Caption(int row) const {
    return row >= 0 && row < kRows ? Item<QLabel>(kLabelIds[row]) : nullptr;
}

QLabel* CPP_Banner::Icon(int row) const {
    return row >= 0 && row < kRows ? Item<QLabel>(kIconIds[row]) : nullptr;
}

void CPP_Banner::DoDataExchange(CDataExchange& dx) {
    CPPageMMC::DoDataExchange(dx);
    // CIniText is one shared instance, so the section is chosen again before each group of
    // lookups.
    CIniText::Instance().SetSection(L"PP_Banner");
    std::wstring go = CIniText::Instance().GetText(L"Go");
    for (int id : kButtonIds)
        SetDlgItemText(id, go);
}

bool CPP_Banner::OnInitDialog() {
    CPPageMMC::OnInitDialog();
    for (int r = 0; r < kRows; ++r) {
        if (auto* header = Item<CSplitterText>(kHeaderIds[r])) {
            header->SetColor(RGB(121, 188, 21));
            header->SetText(m_headers[r]);
        }
    }
    if (auto* line = Item<CSplitterLine>(IDC_LINE))
        line->SetColor(RGB(64, 133, 8));
    m_linkFont = font();
    m_linkFont.setPixelSize(15);
    m_linkFont.setBold(true);
    // Copied before the underline is switched on: the hover font is the link font without it. Size
    // and weight stay equal, so hovering does not change the space a caption needs.
    m_hoverFont = m_linkFont;
    m_linkFont.setUnderline(true);
    for (int r = 0; r < kRows; ++r) {
        QLabel* label = Caption(r);
        if (!label)
            continue;
        label->setFont(m_linkFont);
        label->setCursor(Qt::PointingHandCursor);
        label->installEventFilter(this);
        if (!m_rows[r].text.empty()) {
            // Widens the caption to the larger of an estimate and the measured text. Twelve
            // characters give 9 * 12 + 5 = 113 pixels, unless the font measures wider than 108.
            // OnSize only moves captions, so this size stays.
            QRect g = label->geometry();
            int chars = static_cast<int>(m_rows[r].text.size());
            label->setGeometry(
                g.left(), g.top(),
                std::max(9 * chars + 5,
                         QFontMetrics(m_linkFont).horizontalAdvance(QString::fromStdWString(m_rows[r].text)) +
                             5),
                std::max(g.height(), QFontMetrics(m_linkFont).height() + 2));
        }
        OnClicked(kButtonIds[r], [this, r] { OnLink(r); });
    }
    // With no row hovered, this gives every caption its normal font and colour.
    SetHovered(-1);
    // The scroll height has to be set before OnSize reads the scroll position to place the rows.
    ShowRows();
    OnSize(width(), height());
    return true;
}

void CPP_Banner::ShowRows() {
    int iconSize = 32;
    for (int r = 0; r < kRows; ++r) {
        bool show = r < m_count && m_rows[r].shown;
        if (QLabel* icon = Icon(r)) {
            icon->setVisible(show);
            if (show) {
                icon->setFixedSize(iconSize, iconSize);
                // The low 16 bits of the icon value select the picture.
                icon->setPixmap(QApplication::style()
                                    ->standardIcon(Picture(m_rows[r].icon & 0xFFFF))
                                    .pixmap(iconSize, iconSize));
            }
        }
        if (QLabel* label = Caption(r)) {
            label->setVisible(show);
            if (show)
                label->setText(QString::fromStdWString(m_rows[r].text));
        }
    }
    // Counts the unbroken run of shown rows from row 0. With rows 0, 1 and 3 shown the result is 2
    // and the content height 100, so callers should fill rows without gaps; OnSize centres by
    // m_count instead.
    int leading = 0;
    while (leading < m_count && m_rows[leading].shown)
        ++leading;
    if (Scroll())
        Scroll()->SetContentHeight(kRowHeight * leading);
    if (QWidget* line = GetDlgItem(IDC_LINE))
        line->setGeometry(0, kRowHeight * leading, std::max(0, width() - 30), 3);
}

// Centres the block of m_count rows, but keeps the first caption at least 20 pixels from the top
// before scrolling. Four rows in a page 500 high have their centre at 250 and start at 150; in a
// page 200 high the centre is held at 120 and they start at 20.
void CPP_Banner::OnSize(int cx, int cy) {
    if (IsInitialized()) {
        int n = m_count;
        int centreX = cx / 2;
        int top = n * kRowHeight / 2 + 20;
        int centreY = std::max(cy / 2, top);
        // Rows scrolled up keep their place; the scroll moved them with the content.
        int scrolled = Scroll() ? Scroll()->Position() : 0;
        for (int r = 0; r < kRows; ++r) {
            QLabel* label = Caption(r);
            QLabel* icon = Icon(r);
            if (!label || !icon)
                continue;
            int y = centreY - n * kRowHeight / 2 + kRowHeight * r - scrolled;
            label->move(centreX - 40, y);
            // The icon is 32 pixels high and sits 8 above the caption's top, so that the two look
            // level.
            icon->move(centreX - 90, y - 8);
        }
    }
    CPPageMMC::OnSize(cx, cy);
}

bool CPP_Banner::eventFilter(QObject* watched, QEvent* event) {
    for (int r = 0; r < kRows; ++r) {
        if (watched != Caption(r))
            continue;
        switch (event->type()) {
        case QEvent::Enter:
            SetHovered(r);
            break;
        case QEvent::Leave:
            // Clears the hover only if it still belongs to this row, so a late Leave cannot undo
            // the Enter of another caption.
            if (m_hovered == r)
                SetHovered(-1);
            break;
        // Any mouse button follows the link. The press is consumed, so the label does not handle
        // it as well.
        case QEvent::MouseButtonPress:
            OnLink(r);
            if (QWidget* focus = GetDlgItem(kIconIds[0]))
                focus->setFocus();
            return true;
        default:
            break;
        }
    }
    return CPPageMMC::eventFilter(watched, event);
}

// Goes through all rows instead of just the old and new one, which guarantees that no second
// caption stays highlighted.
void CPP_Banner::SetHovered(int row) {
    m_hovered = row;
    for (int r = 0; r < kRows; ++r) {
        QLabel* label = Caption(r);
        if (!label)
            continue;
        label->setFont(r == row ? m_hoverFont : m_linkFont);
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, r == row ? kHoverColor : SystemColor(COLOR_WINDOWTEXT));
        label->setPalette(palette);
    }
}

// Reached from the captions and from the row buttons. A row out of range or a missing node makes
// it do nothing. A row whose kind was not set selects kind 0, which is NodeKind::Exchange.
void CPP_Banner::OnLink(int row) {
    if (row < 0 || row >= kRows)
        return;
    INodeIntf* node = ServerLink().GetNode();
    if (node)
        node->SelectChildNode(ServerLink().GetConsole(), static_cast<unsigned>(m_rows[row].kind));
}
