// CPP_NotificationProtocol: the alert sender of the server (first page of the Settings
// node). It chooses the notifier (MAPI, SMTP or web service) by the class ids the
// installation stores under NotificationProtocol\<sender>\CLSID, edits the senders'
// settings under the product-line root, and sends a test message through the sender
// chosen on screen. The three passwords are never handed out by the server: each field
// starts empty, marked "unchanged" when a password is set, and only a typed password
// is written. Texts come from section "PP_NotificationProtocol".
//
// A load that fails shows its error and leaves the page empty with no tracked inputs.
#pragma once

#include "exchange/ConsolePanel/ExchComboBox.h"
#include "exchange/ConsolePanel/PPageMMC.h"

#include <array>

class CSplitterLine;

class CPP_NotificationProtocol : public CPPageMMC {
    Q_OBJECT
public:
    enum { IDD = 242 };
    enum Protocol { MAPI = 0, SMTP = 1, HTTP = 2 };
    CPP_NotificationProtocol();

    void DoDataExchange(ConsolePanel::CDataExchange& dx) override;
    void OnNodeSwitched() override;
    void SaveFromKillFocus() override;
    void RegisterArgs() override;

    void FillData();
    int GetProtocolIndex(const std::wstring& clsid) const;
    const std::wstring& GetProtocolCLSID(int index) const;
    void OnBnClickedSave();
    void OnBnClickedSendTestMessage();
    void OnBnClickedBrowseAttachment();

protected:
    bool OnInitDialog() override;

private:
    void Load();
    int SelectedRadio() const;
    void SelectRadio(int index);

    CSplitterLine* m_line = nullptr;
    std::array<std::wstring, 3> m_clsids;
    checkarg::Argument<int> m_protocol;
    // In the order of the text table of the page's source.
    std::array<checkarg::Argument<CString>, 14> m_texts;
    checkarg::Argument<ExchComboBoxT<CComboBox>> m_version;
};
