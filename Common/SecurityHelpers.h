// SID, ACL and security-descriptor helpers of the service library.
//
// What they hand out is allocated with malloc/realloc and freed by the caller with
// free. Results are Win32 codes (0 = success), except BuildSelfRelativeSD's HRESULT.
// No helper leaves a half-built ACL or SID in the caller's pointer.
#pragma once

#include "platform/base/WinTypes.h"
#include "platform/security/Security.h"

DWORD GetSidForAccount(LPCWSTR accountName, PSID* sid);
DWORD AddAccessAllowedAceForAccount(PACL* acl, DWORD accessMask, LPCWSTR accountName);
DWORD CopyAclEntries(PACL source, PACL target);
HRESULT BuildSelfRelativeSD(PACL acl, PSECURITY_DESCRIPTOR* sd, DWORD* size);
