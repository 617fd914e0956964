// SIDs, names, access lists, descriptors, the token and the rights store.
#include "platform/security/Security.h"

#include "platform/base/LastError.h"
#include "platform/base/Machine.h"
#include "testsupport/TestMachine.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

namespace {

// Owns one converted SID and releases it with free, which does nothing if a failed conversion left
// the pointer null. Fill each object once and never copy it: a second fill would leak the first
// block, and a copy would free the same block twice.
struct SidPtr {
    PSID p = nullptr;
    ~SidPtr() { std::free(p); }
};

// Failure yields "<fail>", which can equal no SID text, so a bad conversion shows up as a mismatch
// in the caller's comparison.
std::wstring ToText(PSID sid) {
    LPWSTR t = nullptr;
    if (!ConvertSidToStringSidW(sid, &t))
        return L"<fail>";
    std::wstring out = t;
    std::free(t);
    return out;
}

// Looks a name up with the two-call protocol; returns the SID text and the domain.
bool Lookup(const std::wstring& name, std::wstring* sidText, std::wstring* domain, SID_NAME_USE* use) {
    // With zero sizes and null buffers the first call can only report the sizes needed, so success
    // here counts as a failure of the protocol.
    DWORD sidSize = 0, domainSize = 0;
    if (LookupAccountNameW(nullptr, name.c_str(), nullptr, &sidSize, nullptr, &domainSize, use))
        return false;
    // A name that maps to nothing ends here with another error, before the sizes are used for
    // allocation.
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return false;
    // The SID size is in bytes, while the domain size below is in characters and includes the
    // terminator.
    std::vector<BYTE> sid(sidSize);
    std::vector<WCHAR> dom(domainSize);
    if (!LookupAccountNameW(nullptr, name.c_str(), sid.data(), &sidSize, dom.data(), &domainSize, use))
        return false;
    // The second call replaces the capacity with the length without terminator: for "BUILTIN" the
    // size goes from 8 to 7, and for the empty domain of Everyone from 1 to 0.
    EXPECT_EQ(domainSize, wcslen(dom.data()));
    *sidText = ToText(sid.data());
    *domain = dom.data();
    return true;
}

TEST(SidText, RoundTripsAndRejectsMalformed) {
    // The rejected rows each break one rule: no sub-authority, a revision other than 1, a
    // sub-authority that is not a number, an empty field between hyphens, a wrong prefix, or no
    // text. 4294967296 is 2^32, one more than a DWORD sub-authority can hold.
    struct Case {
        const wchar_t* text;
        bool ok;
        const wchar_t* back;
    } cases[] = {
        {L"S-1-5-18", true, L"S-1-5-18"},
        {L"S-1-5-32-544", true, L"S-1-5-32-544"},
        {L"S-1-5-21-1-2-3-1000", true, L"S-1-5-21-1-2-3-1000"},
        {L"S-1-1-0", true, L"S-1-1-0"},
        {L"SY", true, L"S-1-5-18"},
        {L"BA", true, L"S-1-5-32-544"},
        {L"S-1-5", false, nullptr},
        {L"S-2-5-18", false, nullptr},
        {L"S-1-5-x", false, nullptr},
        {L"S-1-5--18", false, nullptr},
        {L"S-1-5-4294967296", false, nullptr},
        {L"X-1-5-18", false, nullptr},
        {L"", false, nullptr},
    };
    for (const auto& c : cases) {
        SidPtr sid;
        BOOL ok = ConvertStringSidToSidW(c.text, &sid.p);
        // This must be an ASSERT: rows that should fail have a null "back", which the comparison
        // below would otherwise read if the conversion wrongly succeeded.
        ASSERT_EQ(ok != FALSE, c.ok) << c.text;
        if (ok) {
            EXPECT_TRUE(IsValidSid(sid.p));
            EXPECT_EQ(ToText(sid.p), c.back);
        } else {
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_SID) << c.text;
        }
    }
}

TEST(SidBasics, AllocateCopyCompare) {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    // The count of 2 makes only the first two of the eight values part of the SID; the zeros after
    // them are fillers.
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0,
                                         0, 0, 0, 0, &admins));
    // Revision, count and authority take 1 + 1 + 6 = 8 bytes, and two sub-authorities of 4 bytes
    // bring the total to 16.
    EXPECT_EQ(GetLengthSid(admins), 16u);
    // Windows layout: revision, count, 6-byte big-endian authority, little-endian RIDs.
    const BYTE expected[16] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
    // The last four bytes are 544, which is 0x220, stored low byte first as 0x20, 2, 0, 0.
    EXPECT_EQ(std::memcmp(admins, expected, 16), 0);
    BYTE copy[16];
    // 15 is one byte short of the SID's length, the closest size that has to be refused.
    EXPECT_FALSE(CopySid(15, copy, admins));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    ASSERT_TRUE(CopySid(16, copy, admins));
    // The two SIDs sit at different addresses, so equality has to come from their contents.
    EXPECT_TRUE(EqualSid(copy, admins));
    SidPtr system;
    ConvertStringSidToSidW(L"S-1-5-18", &system.p);
    EXPECT_FALSE(EqualSid(system.p, admins));
    // A SID from AllocateAndInitializeSid is released with FreeSid, so it is not put in a SidPtr.
    FreeSid(admins);
}

// Covers names with and without a domain, in other letter case and without the inner space. The
// Linux user root has to come back as SYSTEM under NT AUTHORITY, not as a machine SID ending in 0.
TEST(AccountNames, WellKnownAndLinuxAccounts) {
    struct Case {
        const wchar_t* name;
        const wchar_t* sid; // null: a machine SID ending in the uid of root's neighbour
        const wchar_t* domain;
        SID_NAME_USE use;
    } cases[] = {
        {L"NT AUTHORITY\\SYSTEM", L"S-1-5-18", L"NT AUTHORITY", SidTypeWellKnownGroup},
        {L"SYSTEM", L"S-1-5-18", L"NT AUTHORITY", SidTypeWellKnownGroup},
        {L"nt authority\\network service", L"S-1-5-20", L"NT AUTHORITY", SidTypeWellKnownGroup},
        {L"NT AUTHORITY\\LocalService", L"S-1-5-19", L"NT AUTHORITY", SidTypeWellKnownGroup},
        {L"BUILTIN\\Administrators", L"S-1-5-32-544", L"BUILTIN", SidTypeAlias},
        {L"Everyone", L"S-1-1-0", L"", SidTypeWellKnownGroup},
        {L"root", L"S-1-5-18", L"NT AUTHORITY", SidTypeWellKnownGroup},
    };
    for (const auto& c : cases) {
        std::wstring sid, domain;
        SID_NAME_USE use{};
        ASSERT_TRUE(Lookup(c.name, &sid, &domain, &use)) << c.name;
        EXPECT_EQ(sid, c.sid) << c.name;
        EXPECT_EQ(domain, c.domain) << c.name;
        EXPECT_EQ(use, c.use) << c.name;
    }
}

TEST(AccountNames, UserFormsAgreeAndForeignDomainsFail) {
    // "nobody" exists on every Debian system.
    std::wstring machine = platform::security::ComputerName();
    std::wstring sid1, sid2, sid3, sid4, dom;
    SID_NAME_USE use{};
    ASSERT_TRUE(Lookup(L"nobody", &sid1, &dom, &use));
    EXPECT_EQ(use, SidTypeUser);
    EXPECT_EQ(dom, machine);
    ASSERT_TRUE(Lookup(machine + L"\\nobody", &sid2, &dom, &use));
    ASSERT_TRUE(Lookup(L"nobody@" + machine, &sid3, &dom, &use));
    ASSERT_TRUE(Lookup(L".\\nobody", &sid4, &dom, &use));
    EXPECT_EQ(sid1, sid2);
    EXPECT_EQ(sid1, sid3);
    EXPECT_EQ(sid1, sid4);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the machine's own three numbers vary and are not checked.
    EXPECT_EQ(sid1.rfind(L"S-1-5-21-", 0), 0u);
    // The last sub-authority is the uid itself, and 65534 is the uid of nobody on Debian.
    EXPECT_EQ(sid1.substr(sid1.rfind(L'-') + 1), L"65534");

    // "nobody@" has to fail although "nobody" alone maps, so an empty domain after the sign does
    // not count as the local one.
    for (const wchar_t* bad :
         {L"nobody@OTHERDOMAIN", L"OTHER\\nobody", L"no-such-user-xyz", L"", L"@", L"nobody@"}) {
        DWORD sidSize = 0, domainSize = 0;
        SID_NAME_USE u;
        // The name must be refused before sizes are looked at: a name that maps would fail here
        // too, but with ERROR_INSUFFICIENT_BUFFER.
        EXPECT_FALSE(LookupAccountNameW(nullptr, bad, nullptr, &sidSize, nullptr, &domainSize, &u)) << bad;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NONE_MAPPED) << bad;
    }
}

TEST(AccountNames, SidToNameRoundTrip) {
    for (const wchar_t* text : {L"S-1-5-18", L"S-1-5-20", L"S-1-5-32-544"}) {
        SidPtr sid;
        ASSERT_TRUE(ConvertStringSidToSidW(text, &sid.p));
        DWORD nameSize = 0, domainSize = 0;
        SID_NAME_USE use;
        EXPECT_FALSE(LookupAccountSidW(nullptr, sid.p, nullptr, &nameSize, nullptr, &domainSize, &use));
        ASSERT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        std::vector<WCHAR> name(nameSize), domain(domainSize);
        ASSERT_TRUE(
            LookupAccountSidW(nullptr, sid.p, name.data(), &nameSize, domain.data(), &domainSize, &use));
        // The joined name goes back through the name lookup, so both directions must agree.
        // Everyone is not in the list because its domain is empty and the result would start with
        // a backslash.
        std::wstring full = std::wstring(domain.data()) + L"\\" + name.data();
        std::wstring back, dom;
        ASSERT_TRUE(Lookup(full, &back, &dom, &use));
        EXPECT_EQ(back, text);
    }
    std::wstring nobody, dom;
    SID_NAME_USE use;
    ASSERT_TRUE(Lookup(L"nobody", &nobody, &dom, &use));
    SidPtr sid;
    ConvertStringSidToSidW(nobody.c_str(), &sid.p);
    WCHAR name[64], domain[64];
    DWORD n = 64, d = 64;
    ASSERT_TRUE(LookupAccountSidW(nullptr, sid.p, name, &n, domain, &d, &use));
    EXPECT_STREQ(name, L"nobody");
    // The numbers 9-9-9 are not this machine's identity, so the SID must stay unmapped even if a
    // local user has uid 1000.
    SidPtr unknown;
    ConvertStringSidToSidW(L"S-1-5-21-9-9-9-1000", &unknown.p);
    // The successful call above left lengths here, 6 for "nobody", so both must be set back to the
    // array capacity before they are passed again.
    n = d = 64;
    EXPECT_FALSE(LookupAccountSidW(nullptr, unknown.p, name, &n, domain, &d, &use));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NONE_MAPPED);
}

TEST(AccountNames, ServiceAccountsFollowTheMachineSetting) {
    // Starts at a value other than 0, so that the first check proves the call stored root's uid.
    uid_t uid = 1;
    EXPECT_TRUE(platform::security::UidForAccountName(L"", &uid));
    EXPECT_EQ(uid, 0u);
    EXPECT_TRUE(platform::security::UidForAccountName(L"LocalSystem", &uid));
    EXPECT_EQ(uid, 0u);
    {
        // The inner scope closes the stream, which writes the setting to disk before the next
        // lookup reads it.
        std::ofstream conf(platform::EnsureMachineFolder("security") + "/accounts.conf");
        conf << "NetworkService=nobody\n";
    }
    EXPECT_TRUE(platform::security::UidForAccountName(L"NT AUTHORITY\\NetworkService", &uid));
    EXPECT_EQ(uid, 65534u);
    EXPECT_TRUE(platform::security::UidForAccountName(L"nobody@" + platform::security::ComputerName(), &uid));
    EXPECT_EQ(uid, 65534u);
    // Administrators names a group of accounts and not one user, so no service can run as it.
    EXPECT_FALSE(platform::security::UidForAccountName(L"BUILTIN\\Administrators", &uid));
    EXPECT_FALSE(platform::security::UidForAccountName(L"ghost-user@x", &uid));
}

// ACLs and descriptors.

class AclTest : public ::testing::Test {
protected:
    void SetUp() override {
        ConvertStringSidToSidW(L"S-1-5-18", &system.p);
        ConvertStringSidToSidW(L"S-1-5-20", &network.p);
        ConvertStringSidToSidW(L"S-1-1-0", &everyone.p);
    }
    // Each test gets a fresh fixture, which frees these after the test body ends. Absolute
    // descriptors and the case table hold bare pointers to them, so they must not be released
    // earlier.
    SidPtr system, network, everyone;
};

TEST_F(AclTest, EntriesAppendInOrderAndSizesAreExact) {
    // A BYTE array has no alignment of its own, yet it is accessed as an ACL with WORD fields and
    // entries with DWORD masks.
    alignas(4) BYTE buffer[256];
    PACL acl = reinterpret_cast<PACL>(buffer);
    ASSERT_TRUE(InitializeAcl(acl, sizeof buffer, ACL_REVISION));
    ACL_SIZE_INFORMATION info{};
    ASSERT_TRUE(GetAclInformation(acl, &info, sizeof info, AclSizeInformation));
    // An empty list still uses its 8-byte header.
    EXPECT_EQ(info.AclBytesInUse, 8u);
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, 1, system.p));
    ASSERT_TRUE(AddAccessAllowedAceEx(acl, ACL_REVISION, CONTAINER_INHERIT_ACE, 3, network.p));
    ASSERT_TRUE(GetAclInformation(acl, &info, sizeof info, AclSizeInformation));
    EXPECT_EQ(info.AceCount, 2u);
    // Each entry takes 4 bytes of header, 4 of mask and a 12-byte SID with one sub-authority, 20
    // in all, so two entries and the list header make 48.
    EXPECT_EQ(info.AclBytesInUse, 8u + (8 + 12) * 2);
    LPVOID ace;
    ASSERT_TRUE(GetAce(acl, 1, &ace));
    auto* second = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(second->Mask, 3u);
    EXPECT_EQ(second->Header.AceFlags, CONTAINER_INHERIT_ACE);
    EXPECT_EQ(second->Header.AceSize, 20);
    // SidStart is the first DWORD of the SID stored inside the entry, so its address serves as a
    // PSID.
    EXPECT_TRUE(EqualSid(&second->SidStart, network.p));
    // Indexes start at 0, so with two entries 2 is the first one out of range.
    EXPECT_FALSE(GetAce(acl, 2, &ace));

    // No room: the list is unchanged.
    alignas(4) BYTE small[24];
    // Of the 24 bytes the header takes 8, leaving 16 for an entry that needs 20.
    PACL tiny = reinterpret_cast<PACL>(small);
    ASSERT_TRUE(InitializeAcl(tiny, sizeof small, ACL_REVISION));
    EXPECT_FALSE(AddAccessAllowedAce(tiny, ACL_REVISION, 1, system.p));
    EXPECT_EQ(tiny->AceCount, 0);
}

TEST_F(AclTest, SelfRelativeLayoutAndAccessCheck) {
    alignas(4) BYTE aclBuf[128];
    PACL acl = reinterpret_cast<PACL>(aclBuf);
    InitializeAcl(acl, sizeof aclBuf, ACL_REVISION);
    AddAccessAllowedAce(acl, ACL_REVISION, 1, system.p);
    SECURITY_DESCRIPTOR abs;
    ASSERT_TRUE(InitializeSecurityDescriptor(&abs, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorOwner(&abs, system.p, FALSE));
    ASSERT_TRUE(SetSecurityDescriptorGroup(&abs, system.p, FALSE));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&abs, TRUE, acl, FALSE));
    DWORD size = 0;
    // A null target with size 0 asks only for the size needed.
    EXPECT_FALSE(MakeSelfRelativeSD(&abs, nullptr, &size));
    ASSERT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    // The ACL counts with the full 128 bytes given to InitializeAcl, not the 28 in use. With the
    // 20-byte header and two 12-byte SIDs that makes 172; owner and group are stored separately
    // although both are SYSTEM.
    EXPECT_EQ(size, 20u + 128 + 12 + 12);
    std::vector<BYTE> rel(size);
    ASSERT_TRUE(MakeSelfRelativeSD(&abs, rel.data(), &size));
    ASSERT_TRUE(IsValidSecurityDescriptor(rel.data()));
    // Header: revision 1, control with DACL present and self-relative, then offsets.
    EXPECT_EQ(rel[0], 1);
    // The fields are copied out of the byte vector, which avoids reading it through pointers of
    // another type.
    WORD control;
    std::memcpy(&control, &rel[2], 2);
    EXPECT_EQ(control, SE_DACL_PRESENT | SE_SELF_RELATIVE);
    DWORD owner, group, sacl, dacl;
    std::memcpy(&owner, &rel[4], 4);
    std::memcpy(&group, &rel[8], 4);
    std::memcpy(&sacl, &rel[12], 4);
    std::memcpy(&dacl, &rel[16], 4);
    // The DACL follows the 20-byte header directly, the owner comes after its 128 bytes at 148,
    // and the group 12 bytes later at 160. Offset 0 means the part is absent, as for the SACL.
    EXPECT_EQ(dacl, 20u);
    EXPECT_EQ(sacl, 0u);
    EXPECT_EQ(owner, 148u);
    EXPECT_EQ(group, 160u);
    BOOL present, defaulted;
    PACL readBack;
    ASSERT_TRUE(GetSecurityDescriptorDacl(rel.data(), &present, &readBack, &defaulted));
    EXPECT_TRUE(present);
    EXPECT_EQ(readBack->AceCount, 1);
    EXPECT_EQ(GetSecurityDescriptorLength(rel.data()), size);

    EXPECT_TRUE(platform::security::UidAllowedBy(rel.data(), 0));
    // No entry names this uid, and a DACL without a match grants nothing.
    EXPECT_FALSE(platform::security::UidAllowedBy(rel.data(), 65534));
}

TEST_F(AclTest, AccessCheckCases) {
    struct Case {
        const char* what;
        bool nullDacl;
        // The order of the pairs is the order of the entries in the list; the SIDs belong to the
        // fixture.
        std::vector<std::pair<bool, PSID>> entries; // allow?, sid
        uid_t uid;
        bool allowed;
    };
    // Uid 0 matches both SYSTEM and Everyone, so the two mixed rows differ only in which entry
    // comes first, and that one decides. The last row needs a machine root where accounts.conf
    // does not map NetworkService to nobody, as the service account test above does.
    std::vector<Case> cases = {
        {"null DACL allows all", true, {}, 65534, true},
        {"empty DACL allows none", false, {}, 0, false},
        {"Everyone", false, {{true, everyone.p}}, 65534, true},
        {"deny first wins", false, {{false, everyone.p}, {true, system.p}}, 0, false},
        {"allow first wins", false, {{true, system.p}, {false, everyone.p}}, 0, true},
        {"other account", false, {{true, network.p}}, 65534, false},
    };
    for (const auto& c : cases) {
        alignas(4) BYTE aclBuf[256];
        PACL acl = reinterpret_cast<PACL>(aclBuf);
        InitializeAcl(acl, sizeof aclBuf, ACL_REVISION);
        // Allow and deny entries use the same mask, so only their type, SID and order can change
        // the outcome.
        for (const auto& [allow, sid] : c.entries)
            allow ? AddAccessAllowedAce(acl, ACL_REVISION, 1, sid)
                  : AddAccessDeniedAce(acl, ACL_REVISION, 1, sid);
        SECURITY_DESCRIPTOR sd;
        InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
        // The DACL is marked present in every row, so a null pointer and an empty list are told
        // apart by the pointer alone. The descriptor keeps the address of aclBuf, which lives as
        // long as it does within one round.
        SetSecurityDescriptorDacl(&sd, TRUE, c.nullDacl ? nullptr : acl, FALSE);
        EXPECT_EQ(platform::security::UidAllowedBy(&sd, c.uid), c.allowed) << c.what;
    }
}

TEST(Token, UserIsTheEffectiveUid) {
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(platform::kCurrentProcessPseudoHandle, TOKEN_QUERY, &token));
    DWORD need = 0;
    EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &need));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    // The largest SID is 68 bytes and TOKEN_USER is 16 on a 64-bit system, so 256 leaves ample
    // room for both.
    BYTE buf[256];
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, buf, sizeof buf, &need));
    auto* user = reinterpret_cast<TOKEN_USER*>(buf);
    // Compares with the effective uid, since the real uid can differ in a process that changed its
    // identity.
    EXPECT_EQ(ToText(user->User.Sid), platform::security::StringSidForUid(geteuid()));
    CloseHandle(token);
}

TEST(Lsa, RightsAreRecordedPerAccount) {
    LSA_OBJECT_ATTRIBUTES attrs{};
    LSA_HANDLE policy = nullptr;
    ASSERT_EQ(LsaOpenPolicy(nullptr, &attrs, POLICY_CREATE_ACCOUNT | POLICY_LOOKUP_NAMES, &policy),
              STATUS_SUCCESS);
    SidPtr sid;
    ConvertStringSidToSidW(L"S-1-5-20", &sid.p);
    PLSA_UNICODE_STRING rights = nullptr;
    // Starts at 9 so that the check for 0 proves the failing call clears the count.
    ULONG count = 9;
    // Rights are kept in a file under the machine root, so this needs a root where S-1-5-20 has
    // none recorded yet.
    EXPECT_EQ(LsaEnumerateAccountRights(policy, sid.p, &rights, &count), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(LsaNtStatusToWinError(STATUS_OBJECT_NAME_NOT_FOUND), (ULONG)ERROR_FILE_NOT_FOUND);

    // A writable array, because the string structure takes a pointer to non-const characters.
    WCHAR name[] = L"SeServiceLogonRight";
    // Both lengths are in bytes: the name has 19 characters, so with the 4-byte wchar_t of Linux
    // they are 76 without and 80 with the terminator.
    LSA_UNICODE_STRING right{(USHORT)(wcslen(name) * sizeof(WCHAR)),
                             (USHORT)((wcslen(name) + 1) * sizeof(WCHAR)), name};
    // Adding twice keeps one entry.
    ASSERT_EQ(LsaAddAccountRights(policy, sid.p, &right, 1), STATUS_SUCCESS);
    ASSERT_EQ(LsaAddAccountRights(policy, sid.p, &right, 1), STATUS_SUCCESS);
    ASSERT_EQ(LsaEnumerateAccountRights(policy, sid.p, &rights, &count), STATUS_SUCCESS);
    ASSERT_EQ(count, 1u);
    // The text is built from Length, divided back into characters, and so does not rely on a
    // terminator in the returned buffer.
    EXPECT_EQ(std::wstring(rights[0].Buffer, rights[0].Length / sizeof(WCHAR)), L"SeServiceLogonRight");
    LsaFreeMemory(rights);

    WCHAR bogus[] = L"NotARight";
    // Only the name is meant to be at fault: MaximumLength is 0, and the call still has to answer
    // with the status for an unknown right.
    LSA_UNICODE_STRING bad{(USHORT)(wcslen(bogus) * sizeof(WCHAR)), 0, bogus};
    EXPECT_EQ(LsaAddAccountRights(policy, sid.p, &bad, 1), STATUS_NO_SUCH_PRIVILEGE);
    EXPECT_EQ(LsaNtStatusToWinError(STATUS_NO_SUCH_PRIVILEGE), (ULONG)ERROR_NO_SUCH_PRIVILEGE);

    // FALSE removes just the listed right. It was the only one, so the account must afterwards
    // look the same as one that never had any.
    ASSERT_EQ(LsaRemoveAccountRights(policy, sid.p, FALSE, &right, 1), STATUS_SUCCESS);
    EXPECT_EQ(LsaEnumerateAccountRights(policy, sid.p, &rights, &count), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(LsaClose(policy), STATUS_SUCCESS);
    EXPECT_EQ(LsaClose(nullptr), STATUS_INVALID_HANDLE);
}

} // namespace
