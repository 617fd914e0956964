/*
 * Condition rows are built, stacked and read back as column, comparison and value. Create must run
 * first: it stores the owner and the columns on which building a row depends. From then on the
 * user's clicks drive the work: a signal finds its row's current index, changes the rows or their
 * visible value controls, and enables the owner's Apply button. Captions come from the shared text
 * section, so it is selected again before they are read. GetCondition works from the controls'
 * present state, and nothing is cached.
 */
#include "exchange/ConsolePanel/FindFilterWnd.h"

#include "exchange/ConsolePanel/ImageButtons.h"
#include "exchange/ConsolePanel/IniText.h"

#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QStyle>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimeEdit>

namespace ConsoleControl {

// A row owns its controls although they are also Qt children of the bar. Deleting a child takes it
// off its parent, so the rows must go before the QWidget base does, or the controls would be
// deleted twice.
struct CFindFilterWnd::Row {
    int top = 0;
    QLabel* label = nullptr;
    QComboBox* column = nullptr;
    QComboBox* comparison = nullptr;
    QDateEdit* date = nullptr;
    QTimeEdit* time = nullptr;
    QPlainTextEdit* value = nullptr;
    CImageButtonWithStyle* minus = nullptr;
    CImageButtonWithStyle* plus = nullptr;

    std::vector<QWidget*> Controls() const {
        std::vector<QWidget*> all{label, column, comparison, date, time, value, plus};
        if (minus)
            all.push_back(minus);
        return all;
    }
    ~Row() {
        for (QWidget* control : Controls())
            delete control;
    }
};

namespace {

QString Text(const wchar_t* key) {
    return QString::fromStdWString(CIniText::Instance().GetText(key));
}

// The edit's first line as it shows it: a text that wraps ends at the wrap.
QString FirstLine(const QPlainTextEdit& edit) {
    // Before the block is laid out it has no lines, and the whole first paragraph is taken. Text
    // after a line break is left out either way.
    QTextBlock block = edit.document()->firstBlock();
    QTextLayout* layout = block.layout();
    if (layout && layout->lineCount() > 0)
        return block.text().left(layout->lineAt(0).textLength());
    return block.text();
}

// The right and bottom edges lie just outside: Edges(88, 0, 180, 20) is 92 wide and 20 high.
QRect Edges(int left, int top, int right, int bottom) {
    return QRect(left, top, right - left, bottom - top);
}

} // namespace

// Defined here, like the destructor, because unique_ptr<Row> needs the complete Row, which the
// header only declares.
CFindFilterWnd::CFindFilterWnd() = default;

CFindFilterWnd::~CFindFilterWnd() {
    m_rows.clear();
}

// An owner that is not an IFilterOwner, or a null one, fails the cast and leaves the section as it
// was.
void CFindFilterWnd::SelectSection() {
    if (auto* owner = dynamic_cast<IFilterOwner*>(m_owner))
        CIniText::Instance().SetSection(owner->FilterSection());
}

void CFindFilterWnd::RedrawOwner() {
    if (m_owner)
        m_owner->update();
}

void CFindFilterWnd::EnableApply() {
    if (!m_owner)
        return;
    // The owner's Apply button is its dialog item 1037.
    if (auto* apply = m_owner->findChild<QWidget*>("dlg1037"))
        apply->setEnabled(true);
}

void CFindFilterWnd::Create(QWidget* frame, const FilterColumns& columns) {
    m_owner = frame->parentWidget();
    m_columns = columns;
    // setParent hides the widget, which is why Create ends with show.
    setParent(frame);
    setGeometry(Edges(0, 20, 550, 50));
    auto row = std::make_unique<Row>();
    CreateRowControls(*row, 0, true);
    m_rows.push_back(std::move(row));
    show();
}

void CFindFilterWnd::CreateRowControls(Row& row, int top, bool first) {
    SelectSection();
    row.top = top;
    QFont font = m_owner ? m_owner->font() : this->font();
    row.label = new QLabel(Text(L"TextFilter"), this);
    row.label->setObjectName("dlg2051");
    row.label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    row.label->setGeometry(Edges(10, top, 85, top + 20));
    row.label->setFont(font);
    row.column = new QComboBox(this);
    for (const std::wstring& caption : m_columns.captions)
        row.column->addItem(QString::fromStdWString(caption));
    row.column->setCurrentIndex(m_columns.dateColumn);
    row.column->setGeometry(Edges(88, top, 180, top + 20));
    row.column->setFont(font);
    row.comparison = new QComboBox(this);
    row.comparison->setGeometry(Edges(183, top, 250, top + 20));
    row.comparison->setFont(font);
    row.date = new QDateEdit(QDate::currentDate(), this);
    row.date->setDisplayFormat("M/d/yyyy");
    row.date->setGeometry(Edges(253, top, 350, top + 21));
    row.time = new QTimeEdit(QTime::currentTime(), this);
    row.time->setDisplayFormat("h:mm:ss AP");
    row.time->setGeometry(Edges(353, top, 450, top + 21));
    row.value = new QPlainTextEdit(this);
    row.value->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    row.value->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    row.value->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    row.value->setGeometry(Edges(253, top, 450, top + 21));
    row.value->setFont(font);
    // Needs the date, time and value controls to exist, as it hides all three and then shows those
    // that fit the column.
    FillComparisons(row);
    row.plus = new CImageButtonWithStyle(this);
    // This text is seen when the button falls back to plain drawing: SetIcon keeps the icon in a
    // member of its own, which QPushButton does not paint.
    row.plus->setText("+");
    row.plus->SetIcon(QIcon(":/ConsolePanel/plus.png"));
    row.plus->setGeometry(Edges(459, top, 480, top + 20));
    if (!first) {
        row.minus = new CImageButtonWithStyle(this);
        row.minus->setText("-");
        row.minus->SetIcon(QIcon(":/ConsolePanel/minus.png"));
        row.minus->setGeometry(Edges(486, top, 507, top + 20));
    }
    // FillComparisons has shown the value controls of the row's column.
    for (QWidget* control : {static_cast<QWidget*>(row.label), static_cast<QWidget*>(row.column),
                             static_cast<QWidget*>(row.comparison), static_cast<QWidget*>(row.plus),
                             static_cast<QWidget*>(row.minus)})
        if (control)
            control->show();
    // The handlers hold the row's address and not its index, since indexes shift as rows come and
    // go. The address stays good while m_rows grows, because the Row itself sits on the heap
    // behind a unique_ptr.
    Row* self = &row;
    connect(row.plus, &QPushButton::clicked, this, [this, self] {
        AddRow(IndexOf(self));
        EnableApply();
    });
    if (row.minus)
        connect(row.minus, &QPushButton::clicked, this, [this, self] {
            RemoveRow(IndexOf(self));
            EnableApply();
        });
    // activated reports the user's choice only, so setting an index in code does not run these
    // handlers.
    connect(row.column, qOverload<int>(&QComboBox::activated), this, [this, self] {
        FillComparisons(*self);
        EnableApply();
    });
    connect(row.comparison, qOverload<int>(&QComboBox::activated), this, [this, self] {
        ShowValueControls(*self);
        EnableApply();
    });
    // Connected after the controls have their starting values, so that building a row does not by
    // itself enable Apply.
    connect(row.value, &QPlainTextEdit::textChanged, this, [this] { EnableApply(); });
    connect(row.date, &QDateEdit::dateChanged, this, [this] { EnableApply(); });
    connect(row.time, &QTimeEdit::timeChanged, this, [this] { EnableApply(); });
}

int CFindFilterWnd::IndexOf(const Row* row) const {
    for (size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].get() == row)
            return static_cast<int>(i);
    // AddRow and RemoveRow both ignore -1.
    return -1;
}

// Positions in this list matter, as GetCondition returns them raw. On the date column 0 to 2
// compare dates and 3 is the mask, while on another column the mask is 0, so a reader of a
// condition needs its column too.
void CFindFilterWnd::FillComparisons(Row& row) {
    SelectSection();
    const QSignalBlocker block(row.comparison);
    row.comparison->clear();
    row.date->hide();
    row.time->hide();
    row.value->hide();
    if (row.column->currentIndex() == m_columns.dateColumn) {
        row.comparison->addItems({Text(L"Equal"), Text(L"Smaller"), Text(L"Bigger")});
        row.date->show();
        row.time->show();
    } else {
        row.value->show();
    }
    row.comparison->addItem(Text(L"Mask"));
    row.comparison->setCurrentIndex(0);
    RedrawOwner();
}

// Follows a new comparison without calling FillComparisons, which would set the user's choice back
// to entry 0.
void CFindFilterWnd::ShowValueControls(Row& row) {
    row.date->hide();
    row.time->hide();
    row.value->hide();
    if (row.column->currentIndex() != m_columns.dateColumn || row.comparison->currentIndex() == 3) {
        row.value->show();
    } else {
        row.date->show();
        row.time->show();
    }
    RedrawOwner();
}

// The stored top has to move with the controls, because AddRow places a new row by it.
void CFindFilterWnd::MoveRow(Row& row, int dy) {
    row.top += dy;
    for (QWidget* control : row.Controls())
        control->move(control->x(), control->y() + dy);
}

void CFindFilterWnd::AddRow(int after) {
    if (after < 0)
        return;
    // The rows below make room first. With tops 0, 25 and 50, AddRow(0) moves the last two to 50
    // and 75 and puts the new row at 25.
    for (size_t i = static_cast<size_t>(after) + 1; i < m_rows.size(); ++i)
        MoveRow(*m_rows[i], 25);
    auto row = std::make_unique<Row>();
    CreateRowControls(*row, m_rows[static_cast<size_t>(after)]->top + 25, false);
    // Inserting right after the clicked row keeps m_rows in screen order, on which the shifting
    // loops rely.
    m_rows.insert(m_rows.begin() + after + 1, std::move(row));
    setGeometry(0, 20, width(), height() + 35);
    if (auto* owner = dynamic_cast<IFilterOwner*>(m_owner))
        owner->OnFilterResized(+25);
    RedrawOwner();
}

void CFindFilterWnd::RemoveRow(int index) {
    // Index 0 is refused as well, so the first row stays and there is still a condition to read.
    if (index <= 0 || index >= GetConditionCount())
        return;
    for (size_t i = static_cast<size_t>(index) + 1; i < m_rows.size(); ++i)
        MoveRow(*m_rows[i], -25);
    // The row's own button is being clicked: its controls go once the click is over.
    std::unique_ptr<Row> gone = std::move(m_rows[static_cast<size_t>(index)]);
    m_rows.erase(m_rows.begin() + index);
    for (QWidget* control : gone->Controls()) {
        control->hide();
        control->deleteLater();
    }
    // With its pointers cleared, ~Row deletes nothing when gone leaves scope. Otherwise the
    // clicked button would be destroyed inside its own signal.
    gone->label = nullptr;
    gone->column = gone->comparison = nullptr;
    gone->date = nullptr;
    gone->time = nullptr;
    gone->value = nullptr;
    gone->plus = gone->minus = nullptr;
    setGeometry(0, 20, width(), std::max(0, height() - 35));
    if (auto* owner = dynamic_cast<IFilterOwner*>(m_owner))
        owner->OnFilterResized(-25);
    RedrawOwner();
}

int CFindFilterWnd::EnableControls(bool enable) {
    // Hidden controls are switched too, so a later change between date and text brings out
    // controls in the same state.
    for (const auto& row : m_rows)
        for (QWidget* control : row->Controls())
            control->setEnabled(enable);
    return 0;
}

// An index outside the rows gives the default condition: column 0, comparison 0 and an empty
// value.
FilterCondition CFindFilterWnd::GetCondition(int index) const {
    FilterCondition condition;
    if (index < 0 || index >= GetConditionCount())
        return condition;
    const Row& row = *m_rows[static_cast<size_t>(index)];
    condition.column = row.column->currentIndex();
    condition.comparison = row.comparison->currentIndex();
    bool dateCondition =
        condition.column == m_columns.dateColumn && condition.comparison >= 0 && condition.comparison <= 2;
    // The mask on the date column takes this path too, as its pattern is typed into the value
    // edit.
    if (!dateCondition) {
        condition.value = FirstLine(*row.value).toStdWString();
        return condition;
    }
    std::wstring text;
    if (row.date->date().isValid())
        text = QLocale::c().toString(row.date->date(), "M/d/yyyy").toStdWString();
    // An invalid date or time leaves its half empty, but the space between them stays.
    text += L" ";
    if (row.time->time().isValid())
        text += QLocale::c().toString(row.time->time(), "h:mm:ss AP").toStdWString();
    condition.value = text;
    return condition;
}

// This accessor and those below use at(), so a bad row, a negative one included, throws
// std::out_of_range.
QComboBox* CFindFilterWnd::ColumnCombo(int row) const {
    return m_rows.at(static_cast<size_t>(row))->column;
}
QComboBox* CFindFilterWnd::ComparisonCombo(int row) const {
    return m_rows.at(static_cast<size_t>(row))->comparison;
}
QWidget* CFindFilterWnd::PlusButton(int row) const {
    return m_rows.at(static_cast<size_t>(row))->plus;
}
// Null for row 0, which is built without a minus button.
QWidget* CFindFilterWnd::MinusButton(int row) const {
    return m_rows.at(static_cast<size_t>(row))->minus;
}
QWidget* CFindFilterWnd::ValueEdit(int row) const {
    return m_rows.at(static_cast<size_t>(row))->value;
}
QWidget* CFindFilterWnd::DatePicker(int row) const {
    return m_rows.at(static_cast<size_t>(row))->date;
}
int CFindFilterWnd::RowTop(int row) const {
    return m_rows.at(static_cast<size_t>(row))->top;
}

} // namespace ConsoleControl
