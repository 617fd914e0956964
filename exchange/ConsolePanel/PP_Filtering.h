// CPP_Filtering: the attachment-filtering page of a profile (node kind Filtering). One
// rule list shows two policies the mail path applies together:
//   - file rules (name mask, extension, size limit), one registry key each under the
//     profile's Filtering\Rules, read with GetRulesList and deleted with DeleteRule;
//   - the two recipient limits of the mass-mailing check, plain profile settings under
//     AntiDistribution\.
// Beside them Filtering\NewContent and Filtering\FileNameSuffix, and one check box that
// turns on each policy with a live rule. Rules are added and edited with CDlgRule;
// deletions are kept in the working list, hidden, until Save. The list can be exported
// to a rule file and replaced by one (the import saves at once).
//
// The working list keeps the live records first, in the rows' order, then the records
// marked for deletion; row i is record i.
//
// A load that fails in any of its reads leaves the page empty and unusable (no Save,
// no import) until a load succeeds, so a partly read profile is never written back.
#pragma once

#include "exchange/ConsolePanel/DlgRule.h"
#include "exchange/ConsolePanel/FilterRule.h"
#include "exchange/ConsolePanel/PPageMMC.h"

#include <string>
#include <vector>

class CSplitterLine;
class CSplitterText;
class QTreeWidget;

class CPP_Filtering : public CPPageMMC {
    Q_OBJECT
public:
    enum { IDD = 2001 };
    CPP_Filtering();

    void DoDataExchange(ConsolePanel::CDataExchange& dx) override;
    void OnNodeSwitched() override;
    void SaveFromKillFocus() override;
    void RegisterArgs() override;

    void FillData();
    void FillRulesList();
    // The record that Add (index -1), Edit (index of the edited row) and Import fill.
    Rule& PlaceRule(int type, int index);
    UsedRuleKinds GetUsedRuleKinds() const;
    bool HasNoLiveRules() const;
    bool HasLiveFileRules() const;
    bool HasLiveRecipientRules() const;
    void UpdateRuleButtons();
    void UpdateExportButton();
    void EnableControls();

    void OnBnClickedAddRule();
    void OnBnClickedEditRule();
    void OnBnClickedDeleteRule();
    void OnBnClickedEnable();
    void OnBnClickedSave();
    void OnBnClickedImport();
    void OnBnClickedExport();

    const std::vector<Rule>& GetRules() const { return m_rules; }
    // A braced upper-case GUID.
    static std::wstring NewRuleId();

protected:
    bool OnInitDialog() override;

private:
    // The load of OnInitDialog and of a node switch; false when a read failed.
    bool Load();
    void LoadRules();
    void LoadAntiDistribution();
    void OnBnClickedMacro();
    void FlipChangeMarker();
    // Runs the editor; false on Cancel.
    bool RunEditor(CDlgRule& editor);
    // Fills a placed record from the editor's texts; false when a recipient limit is
    // not above 0 (the box has been shown).
    bool CheckRecipientValue(int type, const std::wstring& value);
    std::wstring FilteringPath() const;
    std::wstring RuleKey(const Rule& rule) const;
    int SelectedRow() const;

    CSplitterLine* m_line1 = nullptr;
    CSplitterText* m_rulesHeading = nullptr;
    CSplitterLine* m_line2 = nullptr;
    QTreeWidget* m_list = nullptr;
    checkarg::Argument<CString> m_suffix;
    checkarg::Argument<CString> m_newContent;
    checkarg::Argument<int> m_enabled;
    checkarg::Argument<CString> m_description;
    checkarg::Argument<CString> m_descriptionWithoutAttach;
    checkarg::Argument<int> m_maxRecipWithAttach;
    checkarg::Argument<int> m_maxRecipWithoutAttach;
    checkarg::Argument<int> m_mapiAction;
    checkarg::Argument<int> m_smtpAction;
    checkarg::Argument<int> m_rulesChanged;
    std::vector<Rule> m_rules;
    std::wstring m_fileFilter;
    bool m_loaded = false;
};
