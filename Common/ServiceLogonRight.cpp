// Granting the service logon right (see the header).
#include "Common/ServiceLogonRight.h"

#include "Common/CServiceRegisterLogger.h"
#include "Common/Singleton.h"
#include "platform/base/LastError.h"
#include "platform/base/WinError.h"

#include <cstdlib>
#include <cwchar>

namespace {
// Gives an account the service logon right in the local security policy and reads the account's
// rights back as a check. Grant runs the steps in a fixed order: open the policy, look up the SID,
// add the right, enumerate. The steps share the policy handle and the SID as members, so
// SetPrivilegeOnAccount needs OpenPolicy and GetAccountSid to have succeeded first. The destructor
// releases both.
CServiceRegisterLogger& Log() {
    return stdex::singleton<CServiceRegisterLogger>::Instance();
}
} // namespace

CServiceLogonRight::~CServiceLogonRight() {
    std::free(m_sid);
    if (m_policy)
        LsaClose(m_policy);
}

// The result borrows text, which must outlive it. Lengths are bytes in a USHORT, so the text may
// have at most 32766 characters.
void CServiceLogonRight::InitLsaString(PLSA_UNICODE_STRING out, LPCWSTR text) {
    if (!text) {
        out->Buffer = nullptr;
        out->Length = out->MaximumLength = 0;
        return;
    }
    out->Buffer = const_cast<PWSTR>(text);
    // Length leaves out the terminating NUL and MaximumLength includes it: the 19 characters of
    // SeServiceLogonRight give 38 and 40.
    out->Length = (USHORT)(wcslen(text) * sizeof(WCHAR));
    out->MaximumLength = (USHORT)(out->Length + sizeof(WCHAR));
}

NTSTATUS CServiceLogonRight::OpenPolicy(ACCESS_MASK access) {
    LSA_OBJECT_ATTRIBUTES attributes{};
    // The null system name selects the local machine.
    return LsaOpenPolicy(nullptr, &attributes, access, &m_policy);
}

// Go by the return value, not by m_sid: after FALSE it may hold a buffer that was not filled.
BOOL CServiceLogonRight::GetAccountSid(const std::wstring& accountName) {
    std::free(m_sid);
    m_sid = nullptr;
    Log().Write(L"GetAccountSid");
    DWORD sidSize = 0, domainSize = 0;
    LPWSTR domain = nullptr;
    SID_NAME_USE use;
    BOOL result = FALSE;
    // The first round passes null buffers and sizes of 0 and gets the needed sizes back; the next
    // one fills buffers of those sizes.
    for (;;) {
        if (LookupAccountNameW(nullptr, accountName.c_str(), m_sid, &sidSize, domain, &domainSize, &use)) {
            result = TRUE;
            break;
        }
        DWORD error = GetLastError();
        if (error != ERROR_INSUFFICIENT_BUFFER) {
            Log().WriteHResult(L"GetAccountSid LookupAccountName", (HRESULT)error);
            break;
        }
        Log().Write(L"GetAccountSid LookupAccountName,INSUF_BUF");
        std::free(m_sid);
        std::free(domain);
        m_sid = sidSize ? std::malloc(sidSize) : nullptr;
        domain = domainSize ? static_cast<LPWSTR>(std::malloc(domainSize * sizeof(WCHAR))) : nullptr;
        // Leaves with result still FALSE; a size of 0 with a null buffer does not count as a
        // failure.
        if ((sidSize && !m_sid) || (domainSize && !domain))
            break;
    }
    std::free(domain);
    Log().Write(std::wstring(L"GetAccountSid LookupAccountName, return value:") + (result ? L"1" : L"0"));
    return result;
}

NTSTATUS CServiceLogonRight::SetPrivilegeOnAccount(const std::wstring& right) {
    LSA_UNICODE_STRING text;
    InitLsaString(&text, right.c_str());
    return LsaAddAccountRights(m_policy, m_sid, &text, 1);
}

bool CServiceLogonRight::Grant(const std::wstring& accountName) {
    bool result = true;
    Log().SetSourceFile(L"ServiceLogonRight");
    // Adding rights creates the policy's account object if there is none yet, which needs
    // POLICY_CREATE_ACCOUNT.
    NTSTATUS status = OpenPolicy(POLICY_CREATE_ACCOUNT | POLICY_LOOKUP_NAMES);
    if (status != STATUS_SUCCESS) {
        Log().WriteHResult(L"Grant OpenPolicy", (HRESULT)LsaNtStatusToWinError(status));
        return false;
    }
    if (!GetAccountSid(accountName)) {
        Log().Write(L"Grant GetAccountSid: 0");
        return false;
    }
    status = SetPrivilegeOnAccount(SE_SERVICE_LOGON_NAME);
    if (status != STATUS_SUCCESS) {
        Log().WriteHResult(L"Grant SetPrivilegeOnAccount", (HRESULT)LsaNtStatusToWinError(status));
        return false;
    }
    PLSA_UNICODE_STRING rights = nullptr;
    ULONG count = 0;
    // The check passes with at least one right of any name. If it fails, the right added above is
    // not taken back.
    status = LsaEnumerateAccountRights(m_policy, m_sid, &rights, &count);
    if (status != STATUS_SUCCESS) {
        Log().Write(L"Grant EnumerateAccoutRights, !STATUS_SUCCESS");
        result = false;
        // Leads into the next block as well, so a failed enumeration writes both log lines.
        count = 0;
    }
    if (count == 0) {
        Log().Write(L"Grant EnumerateAccoutRights priv: 0");
        result = false;
    }
    // The array belongs to the LSA and must go back through LsaFreeMemory, not free.
    if (status == STATUS_SUCCESS)
        LsaFreeMemory(rights);
    return result;
}
