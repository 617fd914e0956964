// The tracked drop-down list of the pages.
//
// CComboBox is a handle on a page's combo box control (bound by DDX_Control), with the
// list operations the pages use: a sorted list (template style kSorted) inserts each
// new item in case-insensitive text order; FindStringExact looks for a whole text,
// ignoring case, from the item after the start index to the end and then from the
// first item; -1 means no item and no selection.
//
// ExchComboBoxT<CComboBox> adds GetSelectedText and SelectExact (no match clears the
// selection). Its tracked input, checkarg::Argument<ExchComboBoxT<CComboBox>>, records
// the item texts at every Commit and which one was selected, and is unchanged while the
// selected text equals the committed one exactly. Commit of a selection that is not an
// item fails with E_FAIL (an HRXEx); a list without a selection commits as "nothing
// selected", which stays unchanged until an item is chosen.
#pragma once

#include "exchange/ConsolePanel/CheckArg.h"
#include "exchange/ConsolePanel/DialogTemplate.h"

#include <string>
#include <vector>

class QComboBox;

inline constexpr int CB_ERR = -1;

class CComboBox {
public:
    CComboBox() = default;
    void Attach(QComboBox* box) { m_box = box; }
    QComboBox* GetSafeHwnd() const { return m_box; }

    int GetCount() const;
    int GetCurSel() const;
    int SetCurSel(int index);
    std::wstring GetLBText(int index) const;
    int AddString(const std::wstring& text);
    void ResetContent();
    int FindStringExact(int start, const std::wstring& text) const;

private:
    QComboBox* m_box = nullptr;
};

template <class Base> class ExchComboBoxT : public Base {
public:
    std::wstring GetSelectedText() const {
        int selected = this->GetCurSel();
        return selected == CB_ERR ? std::wstring() : this->GetLBText(selected);
    }
    void SelectExact(const std::wstring& text) { this->SetCurSel(this->FindStringExact(0, text)); }
};

namespace ConsolePanel {
void DDX_Control(CDataExchange& dx, int id, CComboBox& combo);
} // namespace ConsolePanel

namespace checkarg {

template <> class Argument<ExchComboBoxT<CComboBox>> : public CheckArg {
public:
    ExchComboBoxT<CComboBox>& Combo() { return m_combo; }
    std::wstring GetValue() const { return m_combo.GetSelectedText(); }
    bool IsUnchanged() const override;
    void Commit() override;
    // A page that refills the list forgets the recorded texts first.
    void ClearRecorded() {
        m_recorded.clear();
        m_saved = -1;
    }
    std::wstring SavedText() const;

private:
    ExchComboBoxT<CComboBox> m_combo;
    std::vector<std::wstring> m_recorded; // last item first
    int m_saved = -1;
};

} // namespace checkarg
