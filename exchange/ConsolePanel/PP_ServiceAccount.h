// CPP_ServiceAccount: the server's service account (a page of the Settings node). It
// edits, under the product-line root,
//   ServiceAccount\User      text "account@domain", GetSettings / SetSettings
//   ServiceAccount\Password  protected, SetProtectedSettings only
// The server never hands a stored password out: a set one comes back as an empty text,
// so the field starts empty and marked "unchanged", and a password is written only when
// one was typed. Nothing is stored before the server's account check accepts the pair
// (result 0); a refusal shows "BadPasswordOrName" and keeps Save on.
//
// A load that fails shows its error and leaves the page empty with no tracked inputs.
#pragma once

#include "exchange/ConsolePanel/PPageMMC.h"

class CSplitterLine;

class CPP_ServiceAccount : public CPPageMMC {
    Q_OBJECT
public:
    enum { IDD = 389 };
    CPP_ServiceAccount();

    void DoDataExchange(ConsolePanel::CDataExchange& dx) override;
    void OnNodeSwitched() override;
    void SaveFromKillFocus() override;
    void RegisterArgs() override;

    void FillData();
    void OnSave();

protected:
    bool OnInitDialog() override;

private:
    void Load();

    checkarg::Argument<CString> m_user;
    checkarg::Argument<CString> m_password;
    CSplitterLine* m_line = nullptr;
};
