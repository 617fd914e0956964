// ConsoleControl::CFindFilterWnd: the filter bar above the item lists of the incidents
// and quarantine pages. It shows condition rows, each a column, a comparison and a
// value; it filters nothing itself: the page reads the conditions when its Apply button
// (dialog item 1037) is pressed and keeps the items that meet all of them (the
// comparisons of FilterCompare.h).
//
// A row: the label "TextFilter", the column list (starting on the date column), the
// comparison list ("Equal", "Smaller", "Bigger", "Mask" on the date column, only "Mask"
// on the others), a date and a time picker or a value edit, a plus button and, except
// on the first row, a minus button; rows lie 25 pixels apart. Plus inserts a row below
// its own, minus removes its row; the page is told +25 or -25 and its Apply button is
// enabled after every change.
//
// The owner page gives the bar its texts' section and takes the resize notices; a page
// of another kind leaves them out. Date conditions read "M/D/YYYY h:mm:ss AM", the form
// CompareDateValues reads back, whatever the process's C locale.
#pragma once

#include <QWidget>

#include <memory>
#include <string>
#include <vector>

class CImageButtonWithStyle;
class QComboBox;
class QDateEdit;
class QLabel;
class QPlainTextEdit;
class QTimeEdit;

namespace ConsoleControl {

struct FilterColumns {
    std::vector<std::wstring> captions;
    int dateColumn = 0;
};

struct FilterCondition {
    int column = 0;
    int comparison = 0;
    std::wstring value;
};

// What the bar asks of the page that owns it.
class IFilterOwner {
public:
    virtual ~IFilterOwner() = default;
    // "PP_Quarantine" or "PP_Incidents".
    virtual std::wstring FilterSection() const = 0;
    virtual void OnFilterResized(int delta) = 0;
};

class CFindFilterWnd : public QWidget {
    Q_OBJECT
public:
    CFindFilterWnd();
    ~CFindFilterWnd() override;

    // A visible child of the frame at (0, 20)-(550, 50); the owner is the frame's parent.
    void Create(QWidget* frame, const FilterColumns& columns);
    int EnableControls(bool enable);
    int GetConditionCount() const { return static_cast<int>(m_rows.size()); }
    FilterCondition GetCondition(int index) const;

    // Row i's controls, for the owner's tests and layout.
    QComboBox* ColumnCombo(int row) const;
    QComboBox* ComparisonCombo(int row) const;
    QWidget* PlusButton(int row) const;
    QWidget* MinusButton(int row) const;
    QWidget* ValueEdit(int row) const;
    QWidget* DatePicker(int row) const;
    int RowTop(int row) const;

private:
    struct Row;
    void CreateRowControls(Row& row, int top, bool first);
    void FillComparisons(Row& row);
    void ShowValueControls(Row& row);
    void AddRow(int after);
    void RemoveRow(int index);
    void MoveRow(Row& row, int dy);
    void EnableApply();
    void SelectSection();
    void RedrawOwner();
    int IndexOf(const Row* row) const;

    QWidget* m_owner = nullptr;
    FilterColumns m_columns;
    std::vector<std::unique_ptr<Row>> m_rows;
};

} // namespace ConsoleControl
