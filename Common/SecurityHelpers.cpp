// SID, ACL and security-descriptor helpers (see the header).
#include "Common/SecurityHelpers.h"

#include "Common/ScopeGuard.h"
#include "platform/base/LastError.h"
#include "platform/base/WinError.h"
#include "platform/kernel/Thread.h"

#include <cstdlib>
#include <cstring>

// Turns account names into SIDs, extends access lists and packs a list into one contiguous
// security descriptor. AddAccessAllowedAceForAccount resolves the name with GetSidForAccount,
// copies the old entries into a larger list with CopyAclEntries and swaps the lists at the end. A
// finished list can then go to BuildSelfRelativeSD, which adds the process user as owner and
// group. No state is kept between calls.
DWORD GetSidForAccount(LPCWSTR accountName, PSID* sid) {
    WCHAR domain[255];
    std::memset(domain, 0, sizeof domain);
    DWORD sidSize = 0, domainSize = 255;
    SID_NAME_USE use;
    // With a size of 0 nothing can be written to *sid; this call is expected to fail and report
    // the needed size in sidSize.
    if (LookupAccountNameW(nullptr, accountName, *sid, &sidSize, domain, &domainSize, &use))
        return 0;
    DWORD error = GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER)
        return error;
    PSID buffer = std::malloc(sidSize);
    if (!buffer)
        return ERROR_OUTOFMEMORY;
    // The first call may have changed the count, so it is set back to the real size of domain.
    domainSize = 255;
    if (!LookupAccountNameW(nullptr, accountName, buffer, &sidSize, domain, &domainSize, &use)) {
        // Read before free, which may overwrite the thread's last error.
        error = GetLastError();
        std::free(buffer);
        return error;
    }
    *sid = buffer;
    return 0;
}

// The target must be initialized and have room. Entries copied before a failure stay in it, so the
// caller has to discard the list.
DWORD CopyAclEntries(PACL source, PACL target) {
    ACL_SIZE_INFORMATION info{};
    if (!GetAclInformation(source, &info, sizeof info, AclSizeInformation))
        return GetLastError();
    for (DWORD i = 0; i < info.AceCount; ++i) {
        LPVOID ace = nullptr;
        if (!GetAce(source, i, &ace))
            return GetLastError();
        // MAXDWORD appends, which keeps the entries in their source order.
        if (!AddAce(target, ACL_REVISION, MAXDWORD, ace, static_cast<ACE_HEADER*>(ace)->AceSize))
            return GetLastError();
    }
    return 0;
}

// *acl must be a valid list from malloc, because success frees it. Other copies of the old pointer
// are then dangling.
DWORD AddAccessAllowedAceForAccount(PACL* acl, DWORD accessMask, LPCWSTR accountName) {
    if (!acl)
        return ERROR_INVALID_ADDRESS;
    PSID sid = nullptr;
    DWORD error = GetSidForAccount(accountName, &sid);
    // Set before the error check; after a failed lookup sid is null, which free accepts.
    auto freeSid = stdex::make_guard([sid]() { std::free(sid); });
    if (error)
        return error;
    ACL_SIZE_INFORMATION info{};
    if (!GetAclInformation(*acl, &info, sizeof info, AclSizeInformation))
        return GetLastError();
    // AclBytesInUse already counts the list header. An empty list (8) and a 28-byte SID give 8 +
    // 28 + 16 = 52; the new entry takes 8 + 28, so 44 are used.
    DWORD size = info.AclBytesInUse + GetLengthSid(sid) + 16;
    PACL added = static_cast<PACL>(std::malloc(size));
    if (!added)
        return ERROR_OUTOFMEMORY;
    // The new list is freed on every failure, so nothing leaks and the caller keeps
    // the old one.
    if (!InitializeAcl(added, size, ACL_REVISION)) {
        error = GetLastError();
        std::free(added);
        return error;
    }
    if ((error = CopyAclEntries(*acl, added)) != 0) {
        std::free(added);
        return error;
    }
    if (!AddAccessAllowedAce(added, ACL_REVISION, accessMask, sid)) {
        error = GetLastError();
        std::free(added);
        return error;
    }
    std::free(*acl);
    *acl = added;
    return 0;
}

// *sd must be null or a malloc block, since it is resized with realloc.
HRESULT BuildSelfRelativeSD(PACL acl, PSECURITY_DESCRIPTOR* sd, DWORD* size) {
    // A null list is refused because a descriptor with a present but null DACL grants everyone
    // full access.
    if (!acl || !sd)
        return E_INVALIDARG;
    SECURITY_DESCRIPTOR absolute;
    if (!InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION))
        return HRESULT_FROM_WIN32(GetLastError());
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return HRESULT_FROM_WIN32(GetLastError());
    auto closeToken = stdex::make_guard([token]() { CloseHandle(token); });
    // A user SID has at most 68 bytes, so it fits here together with the TOKEN_USER structure in
    // front of it.
    BYTE buffer[256];
    DWORD returned = 0;
    if (!GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &returned))
        return HRESULT_FROM_WIN32(GetLastError());
    PSID user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
    DWORD sidLength = GetLengthSid(user);
    PSID owner = std::malloc(sidLength);
    PSID group = std::malloc(sidLength);
    // Placed before the null check so that one block is freed when the other allocation failed.
    auto freeSids = stdex::make_guard([owner, group]() {
        std::free(owner);
        std::free(group);
    });
    if (!owner || !group)
        return E_OUTOFMEMORY;
    if (!CopySid(sidLength, owner, user) || !CopySid(sidLength, group, user))
        return HRESULT_FROM_WIN32(GetLastError());
    // The absolute descriptor stores only pointers, so owner, group and acl must live until it is
    // packed below.
    if (!SetSecurityDescriptorGroup(&absolute, group, FALSE) ||
        !SetSecurityDescriptorOwner(&absolute, owner, FALSE) ||
        !SetSecurityDescriptorDacl(&absolute, TRUE, acl, FALSE))
        return HRESULT_FROM_WIN32(GetLastError());
    DWORD needed = 0;
    if (!MakeSelfRelativeSD(&absolute, nullptr, &needed) && GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return HRESULT_FROM_WIN32(GetLastError());
    // Going through grown keeps the caller's block reachable when realloc fails.
    PSECURITY_DESCRIPTOR grown = std::realloc(*sd, needed);
    if (!grown)
        return E_OUTOFMEMORY;
    *sd = grown;
    if (!MakeSelfRelativeSD(&absolute, *sd, &needed))
        return HRESULT_FROM_WIN32(GetLastError());
    if (size)
        *size = needed;
    return S_OK;
}
