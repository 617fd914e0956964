// Windows-style logon checks and thread impersonation over PAM.
//
// An account is written as name, "@" and domain. The logon asks the PAM service of
// the machine (default "strata") about the name and the password; the domain names
// where the account lives and is not part of a local account's name. Results are
// Windows error codes: 0 for success, 1326 (ERROR_LOGON_FAILURE) for a wrong name or
// password and for an account text that does not split into name and domain, and
// the account-state codes for an expired, restricted or must-change account.
//
// CImpersonation makes the calling thread act for an account written name@domain
// whose logon succeeds, until the object is destroyed; it must be destroyed on the
// thread that built it. The thread then carries the account as the identity that
// outside systems ask for (platform/security ThreadAccount.h), and, when the account
// is a local user and the process may change identities, also uses its file-system
// user and group. Any other account text, or a failed logon, changes nothing and
// gives "not impersonating"; LogonError tells a failed logon (its Windows code)
// from an account text that was not tried (0).
#pragma once

#include "platform/base/WinTypes.h"

#include <string>

// The PAM service (and folder of its configuration file; empty for the system's)
// that checks the logons of this process.
void SetLogonPamService(const std::string& service, const std::string& configFolder = std::string());

bool CheckAccountLogon(const std::wstring& name, const std::wstring& password, const std::wstring& domain,
                       DWORD* error = nullptr);
bool CheckUpnLogon(const std::wstring& account, const std::wstring& password, DWORD* error);

class CImpersonation {
public:
    CImpersonation(const std::wstring& account, const std::wstring& password, bool* succeeded);
    ~CImpersonation();
    CImpersonation(const CImpersonation&) = delete;
    CImpersonation& operator=(const CImpersonation&) = delete;

    bool IsImpersonating() const { return m_impersonating; }
    DWORD LogonError() const { return m_logonError; }

private:
    bool m_impersonating = false;
    DWORD m_logonError = 0;
    std::wstring m_savedAccount;
    long m_savedUid = -1;
    long m_savedGid = -1;
};
