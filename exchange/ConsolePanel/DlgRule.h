// CDlgRule (template 230): the modal editor of one filter rule of the attachment-
// filtering page: its kind, its value and its description. Extension and Mask are
// always offered; Size and the two recipient limits only while the page holds no live
// rule of that kind. A recipient limit is refused on a server that reports "E2000";
// the value of a numeric kind must be decimal digits (an empty value passes).
// Texts come from section "Dialog_DlgRule".
#pragma once

#include "exchange/ConsolePanel/DialogTemplate.h"
#include "exchange/ConsolePanel/ExchComboBox.h"

#include <string>
#include <vector>

struct IKRXExchAdminLink;

// Which of the kinds that a page may hold once are taken.
struct UsedRuleKinds {
    bool size = false;
    bool recipWithAttach = false;
    bool recipWithoutAttach = false;
};

class CDlgRule : public ConsolePanel::CDialog {
    Q_OBJECT
public:
    enum { IDD = 230 };
    // link answers the version check; null counts as an empty version.
    CDlgRule(UsedRuleKinds usedKinds, IKRXExchAdminLink* link, QWidget* parent = nullptr);

    void DoDataExchange(ConsolePanel::CDataExchange& dx) override;
    void FillTypeList();
    // The kind text of a RuleType code; another code leaves the kind unchanged.
    void SetRuleType(int type);
    // The code of the selected kind text, -1 when it is none of them.
    int GetRuleType() const;
    const std::vector<std::wstring>& GetTypeTexts() const { return m_typeTexts; }

    void OnCbnSelchangeType();
    void OnBnClickedOk();

    int m_nTypeIndex = 0;
    std::wstring m_strType;
    std::wstring m_strValue;
    std::wstring m_strDescription;

protected:
    bool OnInitDialog() override;

private:
    UsedRuleKinds m_usedKinds;
    IKRXExchAdminLink* m_link;
    CComboBox m_typeList;
    std::vector<std::wstring> m_typeTexts;
    bool m_bTypesFilled = false;
    bool m_connected = false;
};
