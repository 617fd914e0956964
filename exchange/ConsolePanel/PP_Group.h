// CPP_Group: one group of a server (node kind Group): its name, its type (an address
// list, or a directory group list when the server's directory is reachable), its
// members one per line, and the profile its addresses get.
//
// The members live in the group's list file on the server (UTF-16LE, U+FEFF first, one
// entry and CR LF each, the entries sorted and each once): an address pattern as
// typed, a directory group as its GUID text, shown again by the directory's name. A
// GUID the directory no longer resolves stays in the text as it is, is told once, and
// is written back unchanged, so no Save ever drops a member that could not be shown.
//
// Save checks everything before it changes anything: the name (no \ / : * ? " < > |,
// not empty, no other group's), the directory groups, then renames or creates the group
// (server, server link, tree), writes the list file and then Type and Profile.
#pragma once

#include "exchange/ConsolePanel/ExchComboBox.h"
#include "exchange/ConsolePanel/PPageMMC.h"

#include <set>
#include <string>
#include <vector>

class CSplitterLine;

// Blanks at the ends of the text and of its lines, and empty lines, removed.
std::wstring NormalizeMemberText(const std::wstring& text);

class CPP_Group : public CPPageMMC {
    Q_OBJECT
public:
    enum { IDD = 208 };
    CPP_Group();

    void DoDataExchange(ConsolePanel::CDataExchange& dx) override;
    void OnNodeSwitched() override;
    void SaveFromKillFocus() override;
    void KillFocusNode() override;
    void RegisterArgs() override;

    void FillData();
    void OnBnClickedSave();
    void OnBnClickedSelect();
    void OnTypeChanged();
    // Appends the names, one per line, to the member text.
    void AddPickedGroups(const std::vector<std::wstring>& names);

    static bool HasMemberText(const std::wstring& text);
    static std::set<std::wstring> ParseMemberText(const std::wstring& text);

protected:
    bool OnInitDialog() override;

private:
    void Load();
    void LoadProfiles();
    void FillCombos();
    void SelectProfile(const std::wstring& profile);
    bool IsDirectoryAccessible();
    bool GroupNameExists(const std::wstring& name);
    void LoadMemberList(const std::wstring& list, unsigned type);
    // The list file's bytes for the entries; throws when a directory group has no GUID.
    std::string MemberListBytes(const std::set<std::wstring>& entries, unsigned type);
    void UpdateSelectButton();
    // The type shown, or the stored one when the combo offers none.
    unsigned SelectedType();

    checkarg::Argument<ExchComboBoxT<CComboBox>> m_type;
    checkarg::Argument<ExchComboBoxT<CComboBox>> m_profile;
    checkarg::Argument<CString> m_name;
    checkarg::Argument<CString> m_members;
    CSplitterLine* m_line = nullptr;
    std::wstring m_defaultText;
    std::set<std::wstring> m_profiles;
    unsigned m_storedType = 0;
    // GUID texts of the list file that the directory could not name.
    std::set<std::wstring> m_unresolved;
};
