// CDlgPickGroups: picks directory groups for a group's member list. The directory is
// asked through the administration server: Search lists the server's directory groups
// whose names hold the typed text (any letter case), and names typed one per line are
// checked there too (a directory group's objectCategory holds "CN=Group", or is "Group"
// in a directory that keeps the category's short name). OK takes the
// selected rows in list order, then the typed names in their order, each once; a typed
// name that is no directory group is named in a box and the dialog stays open.
#pragma once

#include "exchange/ConsolePanel/DialogTemplate.h"

#include <string>
#include <vector>

struct IKRXExchAdminLink;

class CDlgPickGroups : public ConsolePanel::CDialog {
    Q_OBJECT
public:
    enum { IDD = 243 };
    CDlgPickGroups(IKRXExchAdminLink& link, QWidget* parent = nullptr);

    void OnSearch();
    // The names chosen, after IDOK.
    const std::vector<std::wstring>& Picked() const { return m_picked; }

protected:
    bool OnInitDialog() override;
    void OnOK() override;

private:
    IKRXExchAdminLink& m_link;
    std::vector<std::wstring> m_picked;
};

// True when the directory names a group by this name; a failed question is no group.
bool IsDirectoryGroup(IKRXExchAdminLink& link, const std::wstring& name);
