// CPP_StatSt: the statistics tab of the statistics node: twelve of the server's counters
// (GetStat on the product root), each a row of a label and a bold value at a fixed
// place; Refresh reads them again, Clear sets them to zero on the server (ClearStat on
// the profile key) and shows zeros. A row whose counter the server does not send stays
// empty; the row's two windows are made once and only their texts change afterwards.
#pragma once

#include "exchange/ConsolePanel/PPageMMC.h"

#include <array>
#include <string>

class QLabel;

class CPP_StatSt : public CPPageMMC {
    Q_OBJECT
public:
    enum { IDD = 204 };
    static constexpr int kRows = 12;
    static const std::array<const wchar_t*, kRows>& Counters();

    CPP_StatSt();

    void OnNodeSwitched() override {}
    void SaveFromKillFocus() override {}
    void RegisterArgs() override {}
    void KillFocusNode() override {}

    void FillStat();
    void OnRefresh();
    void OnClearStat();

    // Row i's windows, null until the row got a text.
    QLabel* Label(int row) const { return m_labels[size_t(row)]; }
    QLabel* Value(int row) const { return m_values[size_t(row)]; }

protected:
    bool OnInitDialog() override;

private:
    QLabel* RowLabel(int row);
    QLabel* RowValue(int row);

    std::array<QLabel*, kRows> m_labels{};
    std::array<QLabel*, kRows> m_values{};
};
