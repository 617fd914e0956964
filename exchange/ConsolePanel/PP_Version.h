// CPP_Version: the page of the product-version node. It shows the server's product
// information (GetProductInfo) as read-only formatted text: section titles in large
// bold, each item's name in bold followed by tabs and its value. A failed call shows
// every name with an empty value and no box. The context menu copies the selection or
// selects all.
#pragma once

#include "exchange/ConsolePanel/PPageMMC.h"

#include <string>

class QPoint;
class QTextEdit;

// What follows an item's name: ":" and the tabs that line the values up; the value of
// "Bases info" starts on the next line. An empty name has none. On screen the last tab
// of a line ends at one column for every name, however wide the font draws it.
std::wstring VersionSeparator(const std::wstring& name);

class CPP_Version : public CPPageMMC {
    Q_OBJECT
public:
    enum { IDD = 103 };
    enum { ID_EDIT_COPY = 769, ID_EDIT_SELECT_ALL = 29696 };
    CPP_Version();

    void OnNodeSwitched() override;
    void SaveFromKillFocus() override {}
    void RegisterArgs() override {}

    void FillProductInfo();
    void AddSectionTitle(const std::wstring& title);
    void AddInfoLine(const std::wstring& name, const std::wstring& value);
    // The menu's commands and whether each is offered now.
    bool IsCommandEnabled(int command) const;
    void OnCommand(int command);
    QTextEdit* Edit() const { return m_edit; }

protected:
    bool OnInitDialog() override;

private:
    void ShowContextMenu(const QPoint& at);

    QTextEdit* m_edit = nullptr;
    // Where the values start, in pixels from the left.
    qreal m_valueColumn = 0;
    std::wstring m_copy;
    std::wstring m_selectAll;
};
