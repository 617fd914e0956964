/*
 * Feeds a seven-column table view through callbacks instead of storing rows: the inner model keeps
 * only the row count, the captions and a set of functions, and asks those functions for a text or
 * check mark whenever the view paints. A click on a check mark travels the other way, through
 * setData to the setChecked callback. Columns come from InitColumns, row numbers from
 * SetItemCount. SetRows swaps the callbacks but leaves the count alone, so new data of another
 * length also needs SetItemCount.
 */
#include "exchange/ConsolePanel/QuarantineListCtrl.h"

#include "exchange/ConsolePanel/IniText.h"

#include <QHeaderView>

namespace ConsoleControl {

class CQuarantineListCtrl::Model : public QAbstractTableModel {
public:
    // A valid parent gets no rows, as Qt expects of a flat table.
    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : count; }
    int columnCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : static_cast<int>(captions.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid())
            return {};
        if (role == Qt::DisplayRole && rows.text)
            return QString::fromStdWString(rows.text(index.row(), index.column()));
        if (role == Qt::CheckStateRole && index.column() == 0 && rows.checked)
            return rows.checked(index.row()) ? Qt::Checked : Qt::Unchecked;
        return {};
    }
    bool setData(const QModelIndex& index, const QVariant& value, int role) override {
        if (role != Qt::CheckStateRole || index.column() != 0 || !rows.setChecked)
            return false;
        // Only Qt::Checked counts as a set mark; a partial state is passed on as false.
        rows.setChecked(index.row(), value.toInt() == Qt::Checked);
        emit dataChanged(index, index);
        return true;
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        Qt::ItemFlags f = QAbstractTableModel::flags(index);
        return index.column() == 0 ? f | Qt::ItemIsUserCheckable : f;
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
            section < static_cast<int>(captions.size()))
            return captions[static_cast<size_t>(section)];
        return {};
    }
    // The count may change only between the begin and end calls, because the view drops its cached
    // indexes and selection there.
    void Reset(int newCount) {
        beginResetModel();
        count = newCount;
        endResetModel();
    }
    void SetCaptions(const QStringList& newCaptions) {
        beginResetModel();
        captions = newCaptions;
        endResetModel();
    }

    Rows rows;
    int count = 0;
    QStringList captions;
};

CQuarantineListCtrl::CQuarantineListCtrl(QWidget* parent) : QTableView(parent), m_model(new Model) {
    m_model->setParent(this);
    setModel(m_model);
    verticalHeader()->hide();
}

void CQuarantineListCtrl::SetRows(Rows rows) {
    m_model->rows = std::move(rows);
    RedrawItems();
}

void CQuarantineListCtrl::InitColumns() {
    struct Column {
        const wchar_t* key;
        int width;
    };
    const Column columns[] = {{L"ListCaptionCheck", 25},    {L"ListCaptionDate", 150},
                              {L"ListCaptionVirus", 200},   {L"ListCaptionSender", 200},
                              {L"ListCaptionSubject", 100}, {L"ListCaptionRecipients", 200},
                              {L"ListCaptionFilename", 100}};
    QStringList captions;
    for (const Column& c : columns)
        captions << QString::fromStdWString(CIniText::Instance().GetText(c.key));
    m_model->SetCaptions(captions);
    // Without this the style's minimum section width could widen the 25 pixel check column.
    horizontalHeader()->setMinimumSectionSize(1);
    for (int i = 0; i < 7; ++i)
        horizontalHeader()->resizeSection(i, columns[i].width);
    // A repeated call renews captions and widths but keeps the one header box.
    if (!m_headerCheck) {
        m_headerCheck = new CCheckButton(horizontalHeader());
        // QRect takes both corners as inside, so the box is 15 wide and 13 high.
        m_headerCheck->setGeometry(QRect(QPoint(6, 2), QPoint(20, 14)));
        m_headerCheck->setFont(horizontalHeader()->font());
        m_headerCheck->setEnabled(false);
        m_headerCheck->show();
    }
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setShowGrid(true);
    m_headerCheck->SetCheck(0);
}

void CQuarantineListCtrl::SetItemCount(int count) {
    // The count changes before the box is cleared, so code that reacts to the box sees the new
    // number of rows.
    m_model->Reset(count);
    if (m_headerCheck) {
        m_headerCheck->SetCheck(0);
        m_headerCheck->setEnabled(true);
    }
}

int CQuarantineListCtrl::GetItemCount() const {
    return m_model->count;
}

void CQuarantineListCtrl::RedrawItems() {
    // An empty list has no last row to name, so nothing is emitted; column 6 is the last of the
    // seven.
    if (m_model->count)
        emit m_model->dataChanged(m_model->index(0, 0), m_model->index(m_model->count - 1, 6));
}

} // namespace ConsoleControl
