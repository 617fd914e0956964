// CPP_Groups: the group list of a server (node kind Groups): each group with its type
// and profile (the Default text for "Default" or a profile the server no longer has).
// Add, Remove and Rename act at once on the server and, once it agreed, on the tree.
//
// The group types and the setting names of a group are shared with the group page:
// a group's values are read on the product root, named "Groups\<group>\<value>".
#pragma once

#include "exchange/ConsolePanel/PPageMMC.h"

#include <set>
#include <string>

class QTreeWidget;

// The UI text (section "PP_Group") of a group type; empty for an unknown type.
std::wstring GroupTypeText(unsigned type);
// The first type whose text equals the text exactly; 0 for none.
unsigned GroupTypeFromText(const std::wstring& text);
std::wstring GroupSettingName(const std::wstring& group, const std::wstring& value);
// True when the name holds one of \ / : * ? " < > |, which no group name may.
bool HasBadGroupNameSymbol(const std::wstring& name);

class CPP_Groups : public CPPageMMC {
    Q_OBJECT
public:
    enum { IDD = 106 };
    CPP_Groups();

    void OnNodeSwitched() override;
    void SaveFromKillFocus() override {}
    void RegisterArgs() override {}
    void KillFocusNode() override {}

    void FillList();
    void LoadProfileNames();
    void UpdateEditButtons();
    void OnAddNew();
    void OnRemove();
    void OnRename();

protected:
    bool OnInitDialog() override;

private:
    QTreeWidget* List() const;

    std::wstring m_defaultText;
    std::set<std::wstring> m_profiles;
};
