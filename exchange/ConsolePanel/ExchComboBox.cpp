/*
 * Wraps a Qt combo box in MFC-style list calls and tracks whether its selection differs from the
 * last committed one. Calls on an unbound handle are harmless and report an empty list or CB_ERR,
 * so DDX_Control has to bind it before changes take effect. Changes made through the handle block
 * the box's signals, so they do not look like a choice by the user.
 */
#include "exchange/ConsolePanel/ExchComboBox.h"

#include "Common/HRX.h"

#include <QComboBox>
#include <QSignalBlocker>

int CComboBox::GetCount() const {
    return m_box ? m_box->count() : 0;
}

int CComboBox::GetCurSel() const {
    return m_box ? m_box->currentIndex() : CB_ERR;
}

int CComboBox::SetCurSel(int index) {
    if (!m_box)
        return CB_ERR;
    const QSignalBlocker block(m_box);
    // An index out of range clears the selection.
    m_box->setCurrentIndex(index >= 0 && index < m_box->count() ? index : -1);
    return index >= 0 && index < m_box->count() ? index : CB_ERR;
}

std::wstring CComboBox::GetLBText(int index) const {
    return m_box && index >= 0 && index < m_box->count() ? m_box->itemText(index).toStdWString()
                                                         : std::wstring();
}

int CComboBox::AddString(const std::wstring& text) {
    if (!m_box)
        return CB_ERR;
    const QSignalBlocker block(m_box);
    QString item = QString::fromStdWString(text);
    int at = m_box->count();
    if (m_box->property("sorted").toBool()) {
        at = 0;
        while (at < m_box->count() &&
               QString::localeAwareCompare(m_box->itemText(at).toCaseFolded(), item.toCaseFolded()) <= 0)
            ++at;
    }
    // Remembered because Qt selects the first item inserted into an empty box. If item 1 is
    // selected and the new one goes in at 0, the selection moves to 2.
    int selected = m_box->currentIndex();
    m_box->insertItem(at, item);
    // An insertion never makes a selection of its own.
    m_box->setCurrentIndex(selected < 0 ? -1 : (selected >= at ? selected + 1 : selected));
    return at;
}

void CComboBox::ResetContent() {
    if (!m_box)
        return;
    const QSignalBlocker block(m_box);
    m_box->clear();
}

int CComboBox::FindStringExact(int start, const std::wstring& text) const {
    int count = GetCount();
    QString wanted = QString::fromStdWString(text);
    auto matches = [&](int i) { return m_box->itemText(i).compare(wanted, Qt::CaseInsensitive) == 0; };
    // With four items and start 1 the order is 2, 3, 0, 1, so the start item is tried last. A
    // start of -1 begins at 0.
    int first = start < 0 || start >= count ? 0 : start + 1;
    for (int i = first; i < count; ++i)
        if (matches(i))
            return i;
    for (int i = 0; i < first && i < count; ++i)
        if (matches(i))
            return i;
    return CB_ERR;
}

void ConsolePanel::DDX_Control(CDataExchange& dx, int id, CComboBox& combo) {
    // Binds once; later exchanges keep the same box.
    if (!combo.GetSafeHwnd())
        combo.Attach(dx.Dialog().Item<QComboBox>(id));
}

namespace checkarg {

std::wstring Argument<ExchComboBoxT<CComboBox>>::SavedText() const {
    return m_saved >= 0 && m_saved < static_cast<int>(m_recorded.size())
               ? m_recorded[static_cast<size_t>(m_saved)]
               : std::wstring();
}

bool Argument<ExchComboBoxT<CComboBox>>::IsUnchanged() const {
    // No selection and nothing committed both read as empty text, so they count as unchanged.
    return SavedText() == m_combo.GetSelectedText();
}

void Argument<ExchComboBoxT<CComboBox>>::Commit() {
    m_recorded.clear();
    // Stored from last to first, so m_saved is a position in this record and not a combo index.
    // With A, B, C and A selected, the record is C, B, A and m_saved is 2.
    for (int i = m_combo.GetCount() - 1; i >= 0; --i)
        m_recorded.push_back(m_combo.GetLBText(i));
    if (m_combo.GetCurSel() == CB_ERR) {
        m_saved = -1;
        return;
    }
    std::wstring selected = m_combo.GetSelectedText();
    for (size_t i = 0; i < m_recorded.size(); ++i)
        if (m_recorded[i] == selected) {
            m_saved = static_cast<int>(i);
            return;
        }
    throw HRXEx(E_FAIL);
}

} // namespace checkarg
