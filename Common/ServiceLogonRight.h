// CServiceLogonRight: grants an account the right to log on as a service, for one
// installation. Every step goes to the installation log under the column
// "ServiceLogonRight"; the result only shows there.
#pragma once

#include "platform/security/Security.h"

#include <string>

class CServiceLogonRight {
public:
    CServiceLogonRight() = default;
    ~CServiceLogonRight();
    CServiceLogonRight(const CServiceLogonRight&) = delete;
    CServiceLogonRight& operator=(const CServiceLogonRight&) = delete;

    bool Grant(const std::wstring& accountName);
    NTSTATUS OpenPolicy(ACCESS_MASK access);
    BOOL GetAccountSid(const std::wstring& accountName);
    NTSTATUS SetPrivilegeOnAccount(const std::wstring& right);
    static void InitLsaString(PLSA_UNICODE_STRING out, LPCWSTR text);

private:
    LSA_HANDLE m_policy = nullptr;
    PSID m_sid = nullptr;
};
