// Accounts, SIDs, access lists and security descriptors, the process token, and a
// local security authority that records account rights.
//
// Accounts model (what a caller may rely on):
// - Well-known accounts: "NT AUTHORITY\SYSTEM" S-1-5-18 is root; "NT AUTHORITY\LOCAL
//   SERVICE" S-1-5-19 and "NT AUTHORITY\NETWORK SERVICE" S-1-5-20 are the Linux
//   accounts named by the machine setting file security/accounts.conf
//   ("LocalService=<user>", "NetworkService=<user>"); without a setting each is the
//   user "strata" when that user exists, else root. "BUILTIN\Administrators"
//   S-1-5-32-544 holds root and the members of the Linux group named by
//   "Administrators=<group>" in the same file (default: none besides root).
//   "Everyone" S-1-1-0 holds every uid.
// - Linux users are S-1-5-21-<a>-<b>-<c>-<uid>, groups S-1-5-21-<a>-<b>-<c>-<2^30+gid>,
//   where a, b, c are the machine's identity, made once per machine root
//   (security/machine-sid). Their domain is the computer name (the host name cut at
//   its first dot, upper-cased, at most 15 characters).
// - Names: "user", "DOMAIN\user", "user@DOMAIN"; the domain of a Linux account must be
//   the computer name, the full host name, "." or "localhost" (any letter case);
//   other domains map nothing (ERROR_NONE_MAPPED).
// - Binary layouts are those of Windows: SID, ACL, ACE, and the self-relative
//   SECURITY_DESCRIPTOR (offsets), so descriptors can be stored and read back as
//   REG_BINARY data. Absolute descriptors hold pointers and exist in memory only.
// - The LSA stand-in keeps account rights in security/rights under the machine root
//   (one "SID right" line each, changed under a file lock); the rights have no effect
//   on Linux besides being recorded.
// - platform::security::UidAllowedBy(sd, uid) is the access check other facilities
//   use: true when the DACL grants some access to a SID that names the uid (user SID,
//   a group SID of one of its groups, a well-known account mapped to it, Everyone,
//   Administrators for root). A null DACL allows everyone; an empty one nobody.
//   Deny entries are honoured in order, as Windows evaluates them.
#pragma once

#include "platform/base/Handle.h"
#include "platform/base/WinError.h"
#include "platform/base/WinTypes.h"

#include <string>
#include <sys/types.h>

#ifndef ERROR_UNKNOWN_REVISION
#define ERROR_UNKNOWN_REVISION 1305L
#endif
#ifndef ERROR_ALLOTTED_SPACE_EXCEEDED
#define ERROR_ALLOTTED_SPACE_EXCEEDED 1344L
#endif

typedef PVOID PSID;
typedef LONG NTSTATUS;

struct SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
};
typedef SID_IDENTIFIER_AUTHORITY* PSID_IDENTIFIER_AUTHORITY;

#define SID_REVISION 1
#define SID_MAX_SUB_AUTHORITIES 15
#define SECURITY_MAX_SID_SIZE 68
#define SECURITY_NULL_SID_AUTHORITY                                                                          \
    {                                                                                                        \
        { 0, 0, 0, 0, 0, 0 }                                                                                 \
    }
#define SECURITY_WORLD_SID_AUTHORITY                                                                         \
    {                                                                                                        \
        { 0, 0, 0, 0, 0, 1 }                                                                                 \
    }
#define SECURITY_NT_AUTHORITY                                                                                \
    {                                                                                                        \
        { 0, 0, 0, 0, 0, 5 }                                                                                 \
    }
#define SECURITY_WORLD_RID 0
#define SECURITY_LOCAL_SYSTEM_RID 18
#define SECURITY_LOCAL_SERVICE_RID 19
#define SECURITY_NETWORK_SERVICE_RID 20
#define SECURITY_BUILTIN_DOMAIN_RID 32
#define SECURITY_NT_NON_UNIQUE 21
#define DOMAIN_ALIAS_RID_ADMINS 544
#define DOMAIN_ALIAS_RID_USERS 545

struct SID {
    BYTE Revision;
    BYTE SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    DWORD SubAuthority[1];
};

enum SID_NAME_USE {
    SidTypeUser = 1,
    SidTypeGroup,
    SidTypeDomain,
    SidTypeAlias,
    SidTypeWellKnownGroup,
    SidTypeDeletedAccount,
    SidTypeInvalid,
    SidTypeUnknown,
    SidTypeComputer,
    SidTypeLabel
};
typedef SID_NAME_USE* PSID_NAME_USE;

struct SID_AND_ATTRIBUTES {
    PSID Sid;
    DWORD Attributes;
};

// Access lists.
#define ACL_REVISION 2
#define ACL_REVISION_DS 4
#define ACCESS_ALLOWED_ACE_TYPE 0x0
#define ACCESS_DENIED_ACE_TYPE 0x1
#define OBJECT_INHERIT_ACE 0x1
#define CONTAINER_INHERIT_ACE 0x2
#define NO_PROPAGATE_INHERIT_ACE 0x4
#define INHERIT_ONLY_ACE 0x8
#define INHERITED_ACE 0x10
#define MAXDWORD 0xffffffffu

struct ACL {
    BYTE AclRevision;
    BYTE Sbz1;
    WORD AclSize;
    WORD AceCount;
    WORD Sbz2;
};
typedef ACL* PACL;

struct ACE_HEADER {
    BYTE AceType;
    BYTE AceFlags;
    WORD AceSize;
};
typedef ACE_HEADER* PACE_HEADER;

struct ACCESS_ALLOWED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD SidStart;
};
typedef ACCESS_ALLOWED_ACE* PACCESS_ALLOWED_ACE;
typedef ACCESS_ALLOWED_ACE ACCESS_DENIED_ACE;

enum ACL_INFORMATION_CLASS { AclRevisionInformation = 1, AclSizeInformation };
struct ACL_REVISION_INFORMATION {
    DWORD AclRevision;
};
struct ACL_SIZE_INFORMATION {
    DWORD AceCount;
    DWORD AclBytesInUse;
    DWORD AclBytesFree;
};

// Security descriptors.
#define SECURITY_DESCRIPTOR_REVISION 1
#define SECURITY_DESCRIPTOR_MIN_LENGTH 40
#define SE_OWNER_DEFAULTED 0x0001
#define SE_GROUP_DEFAULTED 0x0002
#define SE_DACL_PRESENT 0x0004
#define SE_DACL_DEFAULTED 0x0008
#define SE_SACL_PRESENT 0x0010
#define SE_SACL_DEFAULTED 0x0020
#define SE_SELF_RELATIVE 0x8000
typedef WORD SECURITY_DESCRIPTOR_CONTROL;
typedef SECURITY_DESCRIPTOR_CONTROL* PSECURITY_DESCRIPTOR_CONTROL;
typedef PVOID PSECURITY_DESCRIPTOR;

struct SECURITY_DESCRIPTOR {
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    PSID Owner;
    PSID Group;
    PACL Sacl;
    PACL Dacl;
};
struct SECURITY_DESCRIPTOR_RELATIVE {
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    DWORD Owner;
    DWORD Group;
    DWORD Sacl;
    DWORD Dacl;
};

// Tokens.
#define TOKEN_ASSIGN_PRIMARY 0x0001
#define TOKEN_DUPLICATE 0x0002
#define TOKEN_IMPERSONATE 0x0004
#define TOKEN_QUERY 0x0008
#define TOKEN_ADJUST_PRIVILEGES 0x0020
#define TOKEN_ALL_ACCESS 0x000F01FF
enum TOKEN_INFORMATION_CLASS { TokenUser = 1, TokenGroups, TokenPrivileges, TokenOwner, TokenPrimaryGroup };
struct TOKEN_USER {
    SID_AND_ATTRIBUTES User;
};
typedef TOKEN_USER* PTOKEN_USER;

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD a0, DWORD a1, DWORD a2,
                              DWORD a3, DWORD a4, DWORD a5, DWORD a6, DWORD a7, PSID* sid);
PVOID FreeSid(PSID sid);
BOOL InitializeSid(PSID sid, PSID_IDENTIFIER_AUTHORITY authority, BYTE count);
DWORD GetSidLengthRequired(UCHAR count);
PDWORD GetSidSubAuthority(PSID sid, DWORD index);
UCHAR* GetSidSubAuthorityCount(PSID sid);
BOOL IsValidSid(PSID sid);
DWORD GetLengthSid(PSID sid);
BOOL CopySid(DWORD length, PSID destination, PSID source);
BOOL EqualSid(PSID a, PSID b);
// The text form "S-1-5-..."; the result is freed with LocalFree.
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text);
// The SID is freed with LocalFree. Accepts the decimal forms and the abbreviations
// "SY" (SYSTEM), "LS", "NS", "BA" (Administrators) and "WD" (Everyone).
BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid);

// systemName must be null or empty (the local computer). Sizes follow the Windows
// protocol: too small a buffer fails with ERROR_INSUFFICIENT_BUFFER and both sizes
// receive what is needed (the domain's size with its terminator); on success the
// character counts receive the lengths without terminator.
BOOL LookupAccountNameW(LPCWSTR systemName, LPCWSTR accountName, PSID sid, LPDWORD sidSize,
                        LPWSTR referencedDomainName, LPDWORD domainSize, PSID_NAME_USE use);
BOOL LookupAccountSidW(LPCWSTR systemName, PSID sid, LPWSTR name, LPDWORD nameSize,
                       LPWSTR referencedDomainName, LPDWORD domainSize, PSID_NAME_USE use);

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision);
BOOL IsValidAcl(PACL acl);
BOOL GetAclInformation(PACL acl, LPVOID information, DWORD length, ACL_INFORMATION_CLASS informationClass);
BOOL GetAce(PACL acl, DWORD index, LPVOID* ace);
// index MAXDWORD appends; the entries of the list are copied as they are.
BOOL AddAce(PACL acl, DWORD revision, DWORD startingIndex, LPVOID aceList, DWORD aceListLength);
BOOL DeleteAce(PACL acl, DWORD index);
BOOL AddAccessAllowedAce(PACL acl, DWORD revision, DWORD mask, PSID sid);
BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD flags, DWORD mask, PSID sid);
BOOL AddAccessDeniedAce(PACL acl, DWORD revision, DWORD mask, PSID sid);

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision);
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR sd);
DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR sd);
BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR sd, PSECURITY_DESCRIPTOR_CONTROL control,
                                  LPDWORD revision);
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL dacl, BOOL defaulted);
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, LPBOOL present, PACL* dacl, LPBOOL defaulted);
BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID owner, BOOL defaulted);
BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID* owner, LPBOOL defaulted);
BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID group, BOOL defaulted);
BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID* group, LPBOOL defaulted);
// Absolute in, self-relative out; too small a buffer fails with
// ERROR_INSUFFICIENT_BUFFER and *length receives the size needed.
BOOL MakeSelfRelativeSD(PSECURITY_DESCRIPTOR absolute, PSECURITY_DESCRIPTOR relative, LPDWORD length);

// The token of the current process only (other processes: ERROR_ACCESS_DENIED).
BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token);
// TokenUser: the user SID of the process's effective uid.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass, LPVOID information,
                         DWORD length, LPDWORD returnLength);

// The local security authority.
typedef PVOID LSA_HANDLE;
typedef LSA_HANDLE* PLSA_HANDLE;
struct LSA_UNICODE_STRING {
    USHORT Length;        // bytes, without terminator (sizeof(WCHAR) per character)
    USHORT MaximumLength; // bytes
    PWSTR Buffer;
};
typedef LSA_UNICODE_STRING* PLSA_UNICODE_STRING;
struct LSA_OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PLSA_UNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
typedef LSA_OBJECT_ATTRIBUTES* PLSA_OBJECT_ATTRIBUTES;

#define POLICY_VIEW_LOCAL_INFORMATION 0x00000001L
#define POLICY_CREATE_ACCOUNT 0x00000010L
#define POLICY_LOOKUP_NAMES 0x00000800L
#define POLICY_ALL_ACCESS 0x000F0FFFL

#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017L)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022L)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034L)
#define STATUS_NO_SUCH_PRIVILEGE ((NTSTATUS)0xC0000060L)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009AL)
#define STATUS_INTERNAL_ERROR ((NTSTATUS)0xC00000E5L)
#define SE_SERVICE_LOGON_NAME L"SeServiceLogonRight"

NTSTATUS LsaOpenPolicy(PLSA_UNICODE_STRING systemName, PLSA_OBJECT_ATTRIBUTES attributes, ACCESS_MASK access,
                       PLSA_HANDLE policy);
// Rights are names "Se...Right" or "Se...Privilege"; others: STATUS_NO_SUCH_PRIVILEGE.
NTSTATUS LsaAddAccountRights(LSA_HANDLE policy, PSID account, PLSA_UNICODE_STRING rights, ULONG count);
// An account without rights: STATUS_OBJECT_NAME_NOT_FOUND. The list is one block
// freed with LsaFreeMemory.
NTSTATUS LsaEnumerateAccountRights(LSA_HANDLE policy, PSID account, PLSA_UNICODE_STRING* rights,
                                   PULONG count);
NTSTATUS LsaRemoveAccountRights(LSA_HANDLE policy, PSID account, BOOLEAN allRights,
                                PLSA_UNICODE_STRING rights, ULONG count);
NTSTATUS LsaFreeMemory(PVOID buffer);
NTSTATUS LsaClose(LSA_HANDLE policy);
ULONG LsaNtStatusToWinError(NTSTATUS status);

namespace platform::security {

// The uid of a Linux account a SID names; false for groups and unknown SIDs.
bool UidForSid(PSID sid, uid_t* uid);
// The SID of a uid as a string ("S-1-5-18" for root).
std::wstring StringSidForUid(uid_t uid);
// The Linux user that a service account name runs as: empty or "LocalSystem" is
// root; well-known names map as described above; "user", "DOMAIN\user" and
// "user@DOMAIN" name a Linux user. False when the name maps no Linux user.
bool UidForAccountName(const std::wstring& account, uid_t* uid);
// The computer name used as the domain of Linux accounts.
std::wstring ComputerName();
// The access check: see the header comment. A descriptor that is not valid allows nobody.
bool UidAllowedBy(PSECURITY_DESCRIPTOR sd, uid_t uid);

} // namespace platform::security
