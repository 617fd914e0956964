// ConsoleControl::CQuarantineListCtrl: the item list of the quarantine page, a report
// list whose rows the page supplies (texts and check marks, by row and column), with
// seven columns and a check box in the header of the first one that checks or clears
// every item through the page (see CCheckButton). SetItemCount sets the number of rows,
// unchecks the header box (which clears all items) and enables it.
#pragma once

#include "exchange/ConsolePanel/ImageButtons.h"

#include <QAbstractTableModel>
#include <QTableView>

#include <functional>
#include <string>
#include <vector>

namespace ConsoleControl {

class CQuarantineListCtrl : public QTableView {
    Q_OBJECT
public:
    // The page's rows: the text of a cell, and the check mark of a row.
    struct Rows {
        std::function<std::wstring(int row, int column)> text;
        std::function<bool(int row)> checked;
        std::function<void(int row, bool checked)> setChecked;
    };

    explicit CQuarantineListCtrl(QWidget* parent = nullptr);
    void SetRows(Rows rows);
    // Captions from the current section of the UI-text object.
    void InitColumns();
    void SetItemCount(int count);
    int GetItemCount() const;
    CCheckButton* HeaderCheck() const { return m_headerCheck; }
    // After the page changed check marks itself.
    void RedrawItems();

private:
    class Model;
    Model* m_model;
    CCheckButton* m_headerCheck = nullptr;
};

} // namespace ConsoleControl
