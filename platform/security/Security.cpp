// SIDs, access lists, descriptors and the account names behind them.
#include "platform/security/Security.h"

#include "platform/base/LastError.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <map>
#include <mutex>
#include <pwd.h>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <wctype.h>

namespace {

// Models Windows SIDs, ACLs and security descriptors as raw byte layouts and ties them to the
// POSIX users and groups of this machine. A uid becomes a machine SID whose last number (the RID)
// is the uid itself, and a gid becomes one whose RID is this base plus the gid, so gid 100 gives
// 0x40000064; uid 0 maps to the SYSTEM SID instead. Name and SID lookups try the fixed table of
// well-known accounts first, then the passwd and group databases. UidAllowedBy joins the halves:
// it gathers the SIDs that stand for a uid and walks a descriptor's DACL with them.
constexpr DWORD kGroupRidBase = 0x40000000u;

std::wstring Upper(std::wstring s) {
    for (auto& c : s)
        c = (wchar_t)towupper(c);
    return s;
}
// Folds both sides to upper case, so account, domain and host names compare without regard to
// case.
bool IEquals(const std::wstring& a, const std::wstring& b) {
    return Upper(a) == Upper(b);
}

SID* AsSid(PSID p) {
    return static_cast<SID*>(p);
}

// A SID as a byte string, for comparisons and copies.
std::string SidBytes(PSID sid) {
    // GetLengthSid gives 0 for an invalid SID, which would make this an empty string, so callers
    // validate the SID first.
    return std::string((const char*)sid, GetLengthSid(sid));
}

// Builds the binary layout by hand: revision, sub-authority count, six authority bytes with the
// high byte first, then four bytes for each sub-authority. One sub-authority gives 12 bytes and
// five give 28. Only the last authority byte is filled, so the authority must fit in one byte.
std::string MakeSid(BYTE authority, std::initializer_list<DWORD> subs) {
    std::string out(8 + 4 * subs.size(), '\0');
    out[0] = SID_REVISION;
    out[1] = (char)subs.size();
    out[7] = (char)authority;
    size_t i = 8;
    for (DWORD s : subs) {
        std::memcpy(&out[i], &s, 4);
        i += 4;
    }
    return out;
}

// The three numbers that make this machine's account SIDs unique; made once per root.
const std::vector<DWORD>& MachineParts() {
    // The cache is keyed by the machine root. When the root changes, the numbers are read again
    // from the new folder, and SIDs built earlier no longer match this machine.
    static std::mutex lock;
    static std::string root;
    static std::vector<DWORD> parts;
    std::lock_guard<std::mutex> guard(lock);
    if (!parts.empty() && root == platform::MachineRoot())
        return parts;
    root = platform::MachineRoot();
    parts.clear();
    std::string folder = platform::EnsureMachineFolder("security");
    std::string path = folder + "/machine-sid";
    // The first pass normally finds the file. If it doesn't, it creates one, and the second pass
    // reads back whatever is on disk, so a process that lost the race takes the winner's numbers
    // rather than its own.
    for (int attempt = 0; attempt < 2 && parts.empty(); ++attempt) {
        std::ifstream in(path);
        DWORD a, b, c;
        if (in >> a >> b >> c) {
            parts = {a, b, c};
            break;
        }
        std::random_device rd;
        // Writing to a name that carries the process id and linking it into place afterwards means
        // other processes never read a half-written file under the final name.
        std::string temp = path + ".new." + std::to_string(getpid());
        {
            std::ofstream out(temp);
            // Setting one bit in the first number keeps it from being zero.
            out << (rd() | 0x10000000u) << ' ' << rd() << ' ' << rd() << '\n';
        }
        // link() refuses to replace, so the first process to write wins.
        if (link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST)
            rename(temp.c_str(), path.c_str());
        // After a link the temporary name is a spare and goes away; after a rename it is already
        // gone and this does nothing.
        unlink(temp.c_str());
    }
    // If neither pass could read three numbers, fixed ones are used, so the result is never empty
    // and callers may index p[0] to p[2].
    if (parts.empty())
        parts = {0x10000000u, 0, 0};
    return parts;
}

// Gives S-1-5-21-a-b-c-rid, with the machine's three numbers in the middle. FindAccountBySid
// recognises exactly this five-part shape, so the two must change together.
std::string MachineSid(DWORD rid) {
    const auto& p = MachineParts();
    return MakeSid(5, {SECURITY_NT_NON_UNIQUE, p[0], p[1], p[2], rid});
}

const std::string& SystemSid() {
    static const std::string s = MakeSid(5, {SECURITY_LOCAL_SYSTEM_RID});
    return s;
}
const std::string& LocalServiceSid() {
    static const std::string s = MakeSid(5, {SECURITY_LOCAL_SERVICE_RID});
    return s;
}
const std::string& NetworkServiceSid() {
    static const std::string s = MakeSid(5, {SECURITY_NETWORK_SERVICE_RID});
    return s;
}
const std::string& AdminsSid() {
    static const std::string s = MakeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
    return s;
}
const std::string& EveryoneSid() {
    static const std::string s = MakeSid(1, {SECURITY_WORLD_RID});
    return s;
}

// Machine settings of the accounts model, security/accounts.conf.
std::map<std::string, std::string> AccountSettings() {
    // The file is read again on every call, so edits take effect without a restart. A missing file
    // gives an empty map.
    std::map<std::string, std::string> out;
    std::ifstream in(platform::MachinePath("security/accounts.conf"));
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        // Blank lines, lines starting with '#' and lines without '=' are skipped.
        if (line.empty() || line[0] == '#' || eq == std::string::npos)
            continue;
        // The split is at the first '=', so a value may itself contain one. Only the end of the
        // value is trimmed: spaces around '=' would become part of the key or the value, and
        // "LocalService =x" would not be found as "LocalService". A repeated key keeps its last
        // value.
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\r'))
            value.pop_back();
        out[key] = value;
    }
    return out;
}

// getpwnam_r returns 0 with a null result when the name doesn't exist, so both must be checked. An
// entry too large for the buffer also counts as not found. The outputs are written only on
// success.
bool UidOfUser(const std::string& name, uid_t* uid, gid_t* gid = nullptr) {
    struct passwd pw, *res = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || !res)
        return false;
    *uid = pw.pw_uid;
    if (gid)
        *gid = pw.pw_gid;
    return true;
}
bool NameOfUid(uid_t uid, std::string* name) {
    struct passwd pw, *res = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || !res)
        return false;
    *name = pw.pw_name;
    return true;
}
// Works like UidOfUser, with a larger buffer because a group entry also carries its member list.
bool GidOfGroup(const std::string& name, gid_t* gid) {
    struct group gr, *res = nullptr;
    std::vector<char> buf(65536);
    if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &res) != 0 || !res)
        return false;
    *gid = gr.gr_gid;
    return true;
}
bool NameOfGid(gid_t gid, std::string* name) {
    struct group gr, *res = nullptr;
    std::vector<char> buf(65536);
    if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &res) != 0 || !res)
        return false;
    *name = gr.gr_name;
    return true;
}

// A non-empty setting under the key decides on its own: if that name doesn't resolve, the built-in
// default user is not tried. The default applies only when the setting is absent or empty.
uid_t ServiceAccountUid(const char* key) {
    auto settings = AccountSettings();
    uid_t uid = 0;
    auto it = settings.find(key);
    if (it != settings.end() && !it->second.empty()) {
        if (UidOfUser(it->second, &uid))
            return uid;
        return 0;
    }
    if (UidOfUser("strata", &uid))
        return uid;
    return 0;
}

// Returns the primary group together with the supplementary ones. A uid without a passwd entry
// gives an empty list, because getgrouplist works from a name.
std::vector<gid_t> GroupsOfUid(uid_t uid) {
    std::vector<gid_t> out;
    std::string name;
    gid_t primary = 0;
    if (!NameOfUid(uid, &name))
        return out;
    uid_t ignored;
    UidOfUser(name, &ignored, &primary);
    int count = 64;
    std::vector<gid_t> groups(count);
    // A negative result means 64 slots were too few; count then holds the number needed, so the
    // second call runs with a vector of that size.
    if (getgrouplist(name.c_str(), primary, groups.data(), &count) < 0) {
        groups.resize(count);
        getgrouplist(name.c_str(), primary, groups.data(), &count);
    }
    // On success count is the number of groups actually written, and this drops the unused slots,
    // which would otherwise read as gid 0.
    groups.resize(count);
    return groups;
}

// The result of a lookup in either direction. The sid field holds the binary form, not the
// "S-1-..." text, so it can be compared with SidBytes or passed on as a PSID.
struct Account {
    std::string sid;
    std::wstring name;
    std::wstring domain;
    SID_NAME_USE use;
};

// Decides whether a domain prefix means this machine: nothing, ".", "localhost", the short
// computer name or the full host name, whatever the case.
bool LocalDomain(const std::wstring& domain) {
    if (domain.empty() || domain == L"." || IEquals(domain, L"localhost"))
        return true;
    if (IEquals(domain, platform::security::ComputerName()))
        return true;
    char host[256] = {0};
    // The buffer starts zeroed and its last byte is never offered, so the name stays terminated
    // even if it is cut off.
    gethostname(host, sizeof host - 1);
    return IEquals(domain, platform::FromUtf8(host));
}

// One fixed account. Aliases are accepted when looking up a name but never reported, so
// "LocalSystem" comes back as "SYSTEM".
struct WellKnown {
    const wchar_t* domain;
    const wchar_t* name;
    const std::string& (*sid)();
    SID_NAME_USE use;
    std::vector<const wchar_t*> aliases;
};
const std::vector<WellKnown>& WellKnownAccounts() {
    static const std::vector<WellKnown> table = {
        {L"NT AUTHORITY", L"SYSTEM", SystemSid, SidTypeWellKnownGroup, {L"LocalSystem"}},
        {L"NT AUTHORITY", L"LOCAL SERVICE", LocalServiceSid, SidTypeWellKnownGroup, {L"LocalService"}},
        {L"NT AUTHORITY", L"NETWORK SERVICE", NetworkServiceSid, SidTypeWellKnownGroup, {L"NetworkService"}},
        {L"BUILTIN", L"Administrators", AdminsSid, SidTypeAlias, {}},
        {L"", L"Everyone", EveryoneSid, SidTypeWellKnownGroup, {}},
    };
    return table;
}

// Accepts "name", "DOMAIN\name" and "name@domain". The order is well-known accounts, then local
// users, then local groups, so a name that is both a user and a group resolves to the user.
bool FindAccountByName(const std::wstring& fullName, Account* out) {
    std::wstring domain, user = fullName;
    bool hasDomain = false;
    auto bs = fullName.find(L'\\');
    auto at = fullName.rfind(L'@');
    // The backslash form wins if both separators occur, so "A\b@c" is user "b@c" in domain "A".
    // Otherwise the last '@' splits, so a user name may contain one.
    if (bs != std::wstring::npos) {
        domain = fullName.substr(0, bs);
        user = fullName.substr(bs + 1);
        hasDomain = true;
    } else if (at != std::wstring::npos) {
        user = fullName.substr(0, at);
        domain = fullName.substr(at + 1);
        hasDomain = true;
        if (domain.empty())
            return false;
    }
    if (user.empty())
        return false;
    for (const auto& wk : WellKnownAccounts()) {
        bool nameMatch = IEquals(user, wk.name);
        for (auto* alias : wk.aliases)
            nameMatch = nameMatch || IEquals(user, alias);
        if (!nameMatch)
            continue;
        // A well-known name with another domain is not that account: ".\Administrators" doesn't
        // match BUILTIN and goes on to the local users and groups. Without a domain the name alone
        // is enough.
        if (hasDomain && !IEquals(domain, wk.domain))
            continue;
        *out = {wk.sid(), wk.name, wk.domain, wk.use};
        return true;
    }
    if (hasDomain && !LocalDomain(domain))
        return false;
    std::string u8 = platform::ToUtf8(user);
    uid_t uid;
    gid_t gid;
    if (UidOfUser(u8, &uid)) {
        *out = {uid == 0 ? SystemSid() : MachineSid((DWORD)uid), user, platform::security::ComputerName(),
                SidTypeUser};
        // Root is reported as NT AUTHORITY\SYSTEM instead of by its Unix name, which matches what
        // FindAccountBySid returns for the same SID.
        if (uid == 0)
            *out = {SystemSid(), L"SYSTEM", L"NT AUTHORITY", SidTypeWellKnownGroup};
        return true;
    }
    if (GidOfGroup(u8, &gid)) {
        *out = {MachineSid(kGroupRidBase + (DWORD)gid), user, platform::security::ComputerName(),
                SidTypeGroup};
        return true;
    }
    return false;
}

// Reverses FindAccountByName. The SID must already be valid, since its bytes and sub-authorities
// are read without a check here.
bool FindAccountBySid(PSID sid, Account* out) {
    std::string bytes = SidBytes(sid);
    for (const auto& wk : WellKnownAccounts()) {
        if (bytes == wk.sid()) {
            *out = {bytes, wk.name, wk.domain, wk.use};
            return true;
        }
    }
    SID* s = AsSid(sid);
    const auto& p = MachineParts();
    if (s->SubAuthorityCount == 5 && s->IdentifierAuthority.Value[5] == 5 &&
        s->SubAuthority[0] == SECURITY_NT_NON_UNIQUE && s->SubAuthority[1] == p[0] &&
        s->SubAuthority[2] == p[1] && s->SubAuthority[3] == p[2]) {
        DWORD rid = s->SubAuthority[4];
        std::string name;
        // RIDs from the base upward are groups and lower ones are users: 0x40000064 looks up gid
        // 100, while 1000 looks up uid 1000. An id without a database entry is reported as not
        // found.
        if (rid >= kGroupRidBase) {
            if (!NameOfGid((gid_t)(rid - kGroupRidBase), &name))
                return false;
            *out = {bytes, platform::FromUtf8(name), platform::security::ComputerName(), SidTypeGroup};
        } else {
            if (!NameOfUid((uid_t)rid, &name))
                return false;
            *out = {bytes, platform::FromUtf8(name), platform::security::ComputerName(), SidTypeUser};
        }
        return true;
    }
    return false;
}

// Only the local machine can be asked, which callers express with a null or empty system name.
// Naming a system fails, even if it is this one.
bool LocalSystemName(LPCWSTR systemName) {
    return !systemName || !*systemName;
}

// Holds the effective uid as it was when the token was opened; later changes of the process's uid
// don't show in it.
struct TokenObject : platform::HandleObject {
    uid_t uid;
};

} // namespace

// SIDs.

DWORD GetSidLengthRequired(UCHAR count) {
    // The fixed part is 8 bytes (revision, count and authority), followed by 4 for each
    // sub-authority, so a count of 5 gives 28.
    return 8 + 4u * count;
}

// Writes into memory the caller owns, which must hold at least GetSidLengthRequired(count) bytes.
// The sub-authorities start at zero and are filled in later through GetSidSubAuthority.
BOOL InitializeSid(PSID sid, PSID_IDENTIFIER_AUTHORITY authority, BYTE count) {
    if (!sid || !authority || count > SID_MAX_SUB_AUTHORITIES)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    SID* s = AsSid(sid);
    s->Revision = SID_REVISION;
    s->SubAuthorityCount = count;
    s->IdentifierAuthority = *authority;
    std::memset(s->SubAuthority, 0, 4u * count);
    return TRUE;
}

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD a0, DWORD a1, DWORD a2,
                              DWORD a3, DWORD a4, DWORD a5, DWORD a6, DWORD a7, PSID* sid) {
    // The limit is 8 rather than SID_MAX_SUB_AUTHORITIES because only eight values can be passed.
    // Those beyond count are ignored.
    if (!sid || !authority || count == 0 || count > 8)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    PSID p = std::calloc(1, GetSidLengthRequired(count));
    if (!p)
        return platform::FailWith(ERROR_NOT_ENOUGH_MEMORY);
    InitializeSid(p, authority, count);
    DWORD subs[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
    std::memcpy(AsSid(p)->SubAuthority, subs, 4u * count);
    *sid = p;
    return TRUE;
}

// Releases a SID from AllocateAndInitializeSid, which uses calloc. The null result lets callers
// clear their pointer in the same statement.
PVOID FreeSid(PSID sid) {
    std::free(sid);
    return nullptr;
}

// Returns a pointer into the SID itself, so writing through it changes the SID. Neither the SID
// nor the index is checked; the caller must keep the index below the sub-authority count.
PDWORD GetSidSubAuthority(PSID sid, DWORD index) {
    return &AsSid(sid)->SubAuthority[index];
}
UCHAR* GetSidSubAuthorityCount(PSID sid) {
    return &AsSid(sid)->SubAuthorityCount;
}

// Looks only at the revision and the count. It can't tell whether the memory behind the pointer is
// long enough for that count.
BOOL IsValidSid(PSID sid) {
    if (!sid)
        return FALSE;
    SID* s = AsSid(sid);
    return s->Revision == SID_REVISION && s->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}

DWORD GetLengthSid(PSID sid) {
    return IsValidSid(sid) ? GetSidLengthRequired(AsSid(sid)->SubAuthorityCount) : 0;
}

BOOL CopySid(DWORD length, PSID destination, PSID source) {
    if (!IsValidSid(source))
        return platform::FailWith(ERROR_INVALID_SID);
    DWORD need = GetLengthSid(source);
    if (length < need)
        return platform::FailWith(ERROR_INSUFFICIENT_BUFFER);
    // memmove lets source and destination overlap.
    std::memmove(destination, source, need);
    return TRUE;
}

BOOL EqualSid(PSID a, PSID b) {
    if (!IsValidSid(a) || !IsValidSid(b)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    // Clearing the last error lets a caller tell the two FALSE results apart: ERROR_SUCCESS means
    // the SIDs differ, ERROR_INVALID_SID means they couldn't be compared.
    SetLastError(ERROR_SUCCESS);
    return SidBytes(a) == SidBytes(b);
}

BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text) {
    if (!text)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    if (!IsValidSid(sid))
        return platform::FailWith(ERROR_INVALID_SID);
    SID* s = AsSid(sid);
    // The authority is stored high byte first, so shifting in one byte at a time rebuilds the
    // number: 0,0,0,0,0,5 becomes 5.
    uint64_t authority = 0;
    for (int i = 0; i < 6; ++i)
        authority = (authority << 8) | s->IdentifierAuthority.Value[i];
    std::wstring out = L"S-" + std::to_wstring(s->Revision) + L"-";
    // An authority of 32 bits or less is printed in decimal, a larger one as "0x" and twelve hex
    // digits. Those 14 characters are also the longest piece ConvertStringSidToSidW accepts.
    if (authority >= (1ull << 32)) {
        wchar_t buf[20];
        swprintf(buf, 20, L"0x%012llX", (unsigned long long)authority);
        out += buf;
    } else {
        out += std::to_wstring(authority);
    }
    for (int i = 0; i < s->SubAuthorityCount; ++i)
        out += L"-" + std::to_wstring(s->SubAuthority[i]);
    // The text is allocated with malloc and belongs to the caller, who releases it with free as
    // StringSidForUid does.
    auto* mem = static_cast<LPWSTR>(std::malloc((out.size() + 1) * sizeof(WCHAR)));
    if (!mem)
        return platform::FailWith(ERROR_NOT_ENOUGH_MEMORY);
    std::wmemcpy(mem, out.c_str(), out.size() + 1);
    *text = mem;
    return TRUE;
}

// Takes a two-letter abbreviation, matched with case, or the "S-1-..." form. "S-1-5-18" splits
// into 1, 5 and 18 and gives 12 bytes: revision 1, count 1, authority 5, sub-authority 18. The
// result comes from malloc and is the caller's to free.
BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid) {
    if (!text || !sid)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    std::wstring t = text;
    std::string bytes;
    static const std::map<std::wstring, const std::string& (*)()> abbreviations = {{L"SY", SystemSid},
                                                                                   {L"LS", LocalServiceSid},
                                                                                   {L"NS", NetworkServiceSid},
                                                                                   {L"BA", AdminsSid},
                                                                                   {L"WD", EveryoneSid}};
    auto ab = abbreviations.find(t);
    if (ab != abbreviations.end()) {
        bytes = ab->second();
    } else {
        if (t.size() < 4 || (t[0] != L'S' && t[0] != L's') || t[1] != L'-')
            return platform::FailWith(ERROR_INVALID_SID);
        std::vector<uint64_t> parts;
        size_t pos = 2;
        // The comparison includes the end of the text so that a trailing dash yields an empty
        // piece and is rejected: in "S-1-5-" the position reaches 6, which equals the length.
        while (pos <= t.size()) {
            size_t end = t.find(L'-', pos);
            if (end == std::wstring::npos)
                end = t.size();
            std::wstring piece = t.substr(pos, end - pos);
            // Fourteen characters hold "0x" with twelve hex digits or a 14-digit decimal, so a
            // piece can't overflow the 64-bit conversion below.
            if (piece.empty() || piece.size() > 14)
                return platform::FailWith(ERROR_INVALID_SID);
            wchar_t* stop = nullptr;
            int base =
                piece.size() > 2 && piece[0] == L'0' && (piece[1] == L'x' || piece[1] == L'X') ? 16 : 10;
            // wcstoull would accept a leading sign or blanks, so decimal pieces must consist of
            // digits before it is called.
            if (base == 10 && !std::all_of(piece.begin(), piece.end(), iswdigit))
                return platform::FailWith(ERROR_INVALID_SID);
            uint64_t v = std::wcstoull(piece.c_str(), &stop, base);
            if (*stop)
                return platform::FailWith(ERROR_INVALID_SID);
            parts.push_back(v);
            pos = end + 1;
        }
        // revision, authority, then 1..15 sub-authorities of 32 bits
        if (parts.size() < 3 || parts.size() > 17 || parts[0] != SID_REVISION || parts[1] >= (1ull << 48))
            return platform::FailWith(ERROR_INVALID_SID);
        // Two of the parts are the revision and the authority; the rest are sub-authorities, which
        // sets both the size and the count byte.
        bytes.assign(8 + 4 * (parts.size() - 2), '\0');
        bytes[0] = SID_REVISION;
        bytes[1] = (char)(parts.size() - 2);
        for (int i = 0; i < 6; ++i)
            bytes[2 + i] = (char)((parts[1] >> (8 * (5 - i))) & 0xff);
        for (size_t i = 2; i < parts.size(); ++i) {
            if (parts[i] > 0xffffffffull)
                return platform::FailWith(ERROR_INVALID_SID);
            DWORD v = (DWORD)parts[i];
            std::memcpy(&bytes[8 + 4 * (i - 2)], &v, 4);
        }
    }
    PSID mem = std::malloc(bytes.size());
    if (!mem)
        return platform::FailWith(ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(mem, bytes.data(), bytes.size());
    *sid = mem;
    return TRUE;
}

// Account names.

static BOOL FillNameAndDomain(const Account& acc, LPWSTR name, LPDWORD nameSize, LPWSTR domain,
                              LPDWORD domainSize, PSID sid, LPDWORD sidSize, PSID_NAME_USE use) {
    // Serves both lookup directions. A null nameSize or sidSize means the caller doesn't want that
    // part, so it needs no space and is not written.
    DWORD needName = nameSize ? (DWORD)acc.name.size() + 1 : 0;
    DWORD needDomain = (DWORD)acc.domain.size() + 1;
    DWORD needSid = sidSize ? (DWORD)acc.sid.size() : 0;
    // All buffers are checked before one is filled, so a short buffer leaves the others untouched
    // while every size wanted is reported. This supports the usual pattern of a first call with no
    // buffers and a second with the right ones.
    bool small = (nameSize && (*nameSize < needName || !name)) || (sidSize && (*sidSize < needSid || !sid)) ||
                 !domainSize || *domainSize < needDomain || !domain;
    if (small) {
        if (nameSize)
            *nameSize = needName;
        if (sidSize)
            *sidSize = needSid;
        if (domainSize)
            *domainSize = needDomain;
        return platform::FailWith(ERROR_INSUFFICIENT_BUFFER);
    }
    // The length reported differs by outcome: on failure it includes the terminator, on success it
    // doesn't. For the domain "BUILTIN" a short buffer reports 8 and a successful call reports 7.
    if (nameSize) {
        std::wmemcpy(name, acc.name.c_str(), needName);
        *nameSize = needName - 1;
    }
    if (sidSize) {
        std::memcpy(sid, acc.sid.data(), needSid);
        *sidSize = needSid;
    }
    std::wmemcpy(domain, acc.domain.c_str(), needDomain);
    *domainSize = needDomain - 1;
    if (use)
        *use = acc.use;
    return TRUE;
}

BOOL LookupAccountNameW(LPCWSTR systemName, LPCWSTR accountName, PSID sid, LPDWORD sidSize,
                        LPWSTR referencedDomainName, LPDWORD domainSize, PSID_NAME_USE use) {
    if (!sidSize || !domainSize)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    if (!LocalSystemName(systemName))
        return platform::FailWith(ERROR_NONE_MAPPED);
    Account acc;
    if (!accountName || !FindAccountByName(accountName, &acc))
        return platform::FailWith(ERROR_NONE_MAPPED);
    return FillNameAndDomain(acc, nullptr, nullptr, referencedDomainName, domainSize, sid, sidSize, use);
}

BOOL LookupAccountSidW(LPCWSTR systemName, PSID sid, LPWSTR name, LPDWORD nameSize,
                       LPWSTR referencedDomainName, LPDWORD domainSize, PSID_NAME_USE use) {
    if (!nameSize || !domainSize)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    if (!IsValidSid(sid))
        return platform::FailWith(ERROR_INVALID_SID);
    if (!LocalSystemName(systemName))
        return platform::FailWith(ERROR_NONE_MAPPED);
    Account acc;
    if (!FindAccountBySid(sid, &acc))
        return platform::FailWith(ERROR_NONE_MAPPED);
    return FillNameAndDomain(acc, name, nameSize, referencedDomainName, domainSize, nullptr, nullptr, use);
}

// Access lists.

namespace {
// Makes sure AclSize covers at least the header before the entries are walked.
bool AclFits(PACL acl) {
    return acl && acl->AclSize >= sizeof(ACL);
}

// Byte offset of the first free byte after the entries; false when an entry is broken.
bool AclUsed(PACL acl, DWORD* used) {
    DWORD off = sizeof(ACL);
    auto* base = reinterpret_cast<BYTE*>(acl);
    for (WORD i = 0; i < acl->AceCount; ++i) {
        if (off + sizeof(ACE_HEADER) > acl->AclSize)
            return false;
        auto* h = reinterpret_cast<ACE_HEADER*>(base + off);
        // An entry smaller than its own header is refused, which also stops a size of zero from
        // leaving the walk in place. The entry must end within AclSize as well.
        if (h->AceSize < sizeof(ACE_HEADER) || off + h->AceSize > acl->AclSize)
            return false;
        off += h->AceSize;
    }
    *used = off;
    return true;
}
} // namespace

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision) {
    // 0xFFFC is the largest multiple of four that the 16-bit AclSize can hold.
    if (!acl || length < sizeof(ACL) || length > 0xFFFC)
        return platform::FailWith(ERROR_INSUFFICIENT_BUFFER);
    if (revision != ACL_REVISION && revision != ACL_REVISION_DS)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    acl->AclRevision = (BYTE)revision;
    acl->Sbz1 = 0;
    // The size is rounded down to a multiple of four, so a 30-byte buffer becomes a 28-byte list.
    acl->AclSize = (WORD)(length & ~3u);
    acl->AceCount = 0;
    acl->Sbz2 = 0;
    return TRUE;
}

BOOL IsValidAcl(PACL acl) {
    DWORD used;
    return AclFits(acl) && (acl->AclRevision == ACL_REVISION || acl->AclRevision == ACL_REVISION_DS) &&
           AclUsed(acl, &used);
}

BOOL GetAclInformation(PACL acl, LPVOID information, DWORD length, ACL_INFORMATION_CLASS informationClass) {
    if (!IsValidAcl(acl) || !information)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    if (informationClass == AclSizeInformation) {
        if (length < sizeof(ACL_SIZE_INFORMATION))
            return platform::FailWith(ERROR_INSUFFICIENT_BUFFER);
        DWORD used;
        // The result can be ignored because IsValidAcl has already made the same walk
        // successfully, so used is set.
        AclUsed(acl, &used);
        auto* info = static_cast<ACL_SIZE_INFORMATION*>(information);
        info->AceCount = acl->AceCount;
        info->AclBytesInUse = used;
        info->AclBytesFree = acl->AclSize - used;
        return TRUE;
    }
    if (informationClass == AclRevisionInformation) {
        if (length < sizeof(ACL_REVISION_INFORMATION))
            return platform::FailWith(ERROR_INSUFFICIENT_BUFFER);
        static_cast<ACL_REVISION_INFORMATION*>(information)->AclRevision = acl->AclRevision;
        return TRUE;
    }
    return platform::FailWith(ERROR_INVALID_PARAMETER);
}

BOOL GetAce(PACL acl, DWORD index, LPVOID* ace) {
    if (!IsValidAcl(acl) || !ace || index >= acl->AceCount)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    // The walk needs no bounds checks, since IsValidAcl has confirmed that every entry lies within
    // the list. The pointer handed out is into the list itself and stops being reliable once
    // AddAce or DeleteAce shifts the entries.
    DWORD off = sizeof(ACL);
    auto* base = reinterpret_cast<BYTE*>(acl);
    for (DWORD i = 0; i < index; ++i)
        off += reinterpret_cast<ACE_HEADER*>(base + off)->AceSize;
    *ace = base + off;
    return TRUE;
}

BOOL AddAce(PACL acl, DWORD revision, DWORD startingIndex, LPVOID aceList, DWORD aceListLength) {
    if (!IsValidAcl(acl) || !aceList)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    (void)revision;
    // Count and check the entries of the list.
    WORD count = 0;
    // The whole input is checked before the list is touched, so a broken entry leaves the ACL
    // unchanged. The entry sizes must add up exactly to aceListLength.
    for (DWORD off = 0; off < aceListLength; ++count) {
        if (off + sizeof(ACE_HEADER) > aceListLength)
            return platform::FailWith(ERROR_INVALID_PARAMETER);
        auto* h = reinterpret_cast<ACE_HEADER*>(static_cast<BYTE*>(aceList) + off);
        if (h->AceSize < sizeof(ACE_HEADER) || off + h->AceSize > aceListLength)
            return platform::FailWith(ERROR_INVALID_PARAMETER);
        off += h->AceSize;
    }
    DWORD used;
    AclUsed(acl, &used);
    if (used + aceListLength > acl->AclSize)
        return platform::FailWith(ERROR_INSUFFICIENT_BUFFER);
    auto* base = reinterpret_cast<BYTE*>(acl);
    // An index at or beyond the entry count, such as MAXDWORD, appends at the end of the used
    // bytes.
    DWORD at = used;
    if (startingIndex < acl->AceCount) {
        LPVOID p;
        GetAce(acl, startingIndex, &p);
        at = (DWORD)(static_cast<BYTE*>(p) - base);
    }
    // Opens a gap by shifting the later entries. With 28 bytes used and a 20-byte entry inserted
    // at index 0, at is 8 and bytes 8 to 27 move to 28. An append moves nothing.
    std::memmove(base + at + aceListLength, base + at, used - at);
    std::memcpy(base + at, aceList, aceListLength);
    acl->AceCount = (WORD)(acl->AceCount + count);
    return TRUE;
}

BOOL DeleteAce(PACL acl, DWORD index) {
    LPVOID p;
    if (!GetAce(acl, index, &p))
        return FALSE;
    DWORD used;
    AclUsed(acl, &used);
    auto* base = reinterpret_cast<BYTE*>(acl);
    DWORD at = (DWORD)(static_cast<BYTE*>(p) - base);
    DWORD size = static_cast<ACE_HEADER*>(p)->AceSize;
    // Closes the gap, then clears what was the tail. With two 20-byte entries, 48 bytes are used;
    // deleting the first moves 20 bytes down to offset 8 and zeroes bytes 28 to 47.
    std::memmove(base + at, base + at + size, used - at - size);
    std::memset(base + used - size, 0, size);
    acl->AceCount--;
    return TRUE;
}

// Builds one entry in a temporary buffer and appends it. Entries therefore keep the order of the
// calls, and UidAllowedBy stops at the first one that applies, so a denial must be added before
// the allowance it should override.
static BOOL AddSimpleAce(PACL acl, BYTE type, DWORD flags, DWORD mask, PSID sid) {
    if (!IsValidSid(sid))
        return platform::FailWith(ERROR_INVALID_SID);
    if (!IsValidAcl(acl))
        return platform::FailWith(ERROR_INVALID_ACL);
    DWORD sidLen = GetLengthSid(sid);
    // The SID starts 8 bytes in, after the 4-byte header and the 4-byte mask. For the 12-byte
    // SYSTEM SID the entry is 20 bytes long.
    DWORD size = 8 + sidLen;
    std::vector<BYTE> ace(size);
    auto* h = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace.data());
    h->Header.AceType = type;
    h->Header.AceFlags = (BYTE)flags;
    h->Header.AceSize = (WORD)size;
    h->Mask = mask;
    std::memcpy(ace.data() + 8, sid, sidLen);
    DWORD used;
    AclUsed(acl, &used);
    // AddAce checks the space too, but reports ERROR_INSUFFICIENT_BUFFER; testing here gives
    // callers ERROR_ALLOTTED_SPACE_EXCEEDED instead.
    if (used + size > acl->AclSize)
        return platform::FailWith(ERROR_ALLOTTED_SPACE_EXCEEDED);
    return AddAce(acl, acl->AclRevision, MAXDWORD, ace.data(), size);
}

BOOL AddAccessAllowedAce(PACL acl, DWORD revision, DWORD mask, PSID sid) {
    (void)revision;
    return AddSimpleAce(acl, ACCESS_ALLOWED_ACE_TYPE, 0, mask, sid);
}
BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD flags, DWORD mask, PSID sid) {
    (void)revision;
    return AddSimpleAce(acl, ACCESS_ALLOWED_ACE_TYPE, flags, mask, sid);
}
BOOL AddAccessDeniedAce(PACL acl, DWORD revision, DWORD mask, PSID sid) {
    (void)revision;
    return AddSimpleAce(acl, ACCESS_DENIED_ACE_TYPE, 0, mask, sid);
}

// Security descriptors.

namespace {
SECURITY_DESCRIPTOR* Abs(PSECURITY_DESCRIPTOR sd) {
    return static_cast<SECURITY_DESCRIPTOR*>(sd);
}
// Both forms keep the control word in the same place, so it can be read through the absolute type
// before the form is known.
bool IsRelative(PSECURITY_DESCRIPTOR sd) {
    return (Abs(sd)->Control & SE_SELF_RELATIVE) != 0;
}

// Resolves one part of either form; null when absent.
BYTE* Part(PSECURITY_DESCRIPTOR sd, int which) {
    // Which is 0 for owner, 1 for group, 2 for SACL and 3 for DACL. In the relative form an offset
    // of zero means the part is absent; otherwise it counts from the start of the descriptor. The
    // present bits are not consulted here, so callers test them.
    if (IsRelative(sd)) {
        auto* r = static_cast<SECURITY_DESCRIPTOR_RELATIVE*>(sd);
        DWORD off = which == 0 ? r->Owner : which == 1 ? r->Group : which == 2 ? r->Sacl : r->Dacl;
        return off ? static_cast<BYTE*>(sd) + off : nullptr;
    }
    auto* a = Abs(sd);
    void* p = which == 0 ? a->Owner : which == 1 ? a->Group : which == 2 ? (void*)a->Sacl : (void*)a->Dacl;
    return static_cast<BYTE*>(p);
}
} // namespace

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision) {
    if (!sd)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    if (revision != SECURITY_DESCRIPTOR_REVISION)
        return platform::FailWith(ERROR_UNKNOWN_REVISION);
    // Zeroing leaves an absolute descriptor with no owner, no group and no lists. UidAllowedBy
    // admits any uid to it until a DACL is set.
    std::memset(sd, 0, sizeof(SECURITY_DESCRIPTOR));
    Abs(sd)->Revision = SECURITY_DESCRIPTOR_REVISION;
    return TRUE;
}

BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR sd) {
    if (!sd || Abs(sd)->Revision != SECURITY_DESCRIPTOR_REVISION)
        return platform::FailWith(ERROR_INVALID_SECURITY_DESCR);
    if (BYTE* o = Part(sd, 0); o && !IsValidSid(o))
        return platform::FailWith(ERROR_INVALID_SECURITY_DESCR);
    if (BYTE* g = Part(sd, 1); g && !IsValidSid(g))
        return platform::FailWith(ERROR_INVALID_SECURITY_DESCR);
    // The DACL pointer counts only while its present bit is set. A null DACL with the bit set is
    // valid.
    if ((Abs(sd)->Control & SE_DACL_PRESENT)) {
        if (BYTE* d = Part(sd, 3); d && !IsValidAcl(reinterpret_cast<PACL>(d)))
            return platform::FailWith(ERROR_INVALID_SECURITY_DESCR);
    }
    return TRUE;
}

BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR sd, PSECURITY_DESCRIPTOR_CONTROL control,
                                  LPDWORD revision) {
    if (!sd || !control || !revision)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    *control = Abs(sd)->Control;
    *revision = Abs(sd)->Revision;
    return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL dacl, BOOL defaulted) {
    if (!sd)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    // Setters work only on the absolute form, which holds pointers; the relative form holds
    // offsets into its own block.
    if (IsRelative(sd))
        return platform::FailWith(ERROR_INVALID_SECURITY_DESCR);
    auto* a = Abs(sd);
    // Both bits are cleared first so that nothing remains from an earlier call. The list is stored
    // by pointer, not copied, so it must outlive the descriptor.
    a->Control &= ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED);
    a->Dacl = present ? dacl : nullptr;
    if (present)
        a->Control |= SE_DACL_PRESENT;
    if (present && defaulted)
        a->Control |= SE_DACL_DEFAULTED;
    return TRUE;
}

// A present DACL may still come back as a null pointer, so callers must look at both results. An
// absent one also gives null.
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, LPBOOL present, PACL* dacl, LPBOOL defaulted) {
    if (!sd || !present || !dacl || !defaulted)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    *present = (Abs(sd)->Control & SE_DACL_PRESENT) ? TRUE : FALSE;
    *dacl = *present ? reinterpret_cast<PACL>(Part(sd, 3)) : nullptr;
    *defaulted = (Abs(sd)->Control & SE_DACL_DEFAULTED) ? TRUE : FALSE;
    return TRUE;
}

BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID owner, BOOL defaulted) {
    if (!sd || IsRelative(sd))
        return platform::FailWith(ERROR_INVALID_SECURITY_DESCR);
    Abs(sd)->Owner = owner;
    // The old defaulted bit is cleared before the new one is put in; the other control bits are
    // kept.
    Abs(sd)->Control = (Abs(sd)->Control & ~SE_OWNER_DEFAULTED) | (defaulted ? SE_OWNER_DEFAULTED : 0);
    return TRUE;
}
BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID* owner, LPBOOL defaulted) {
    if (!sd || !owner || !defaulted)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    *owner = Part(sd, 0);
    *defaulted = (Abs(sd)->Control & SE_OWNER_DEFAULTED) ? TRUE : FALSE;
    return TRUE;
}
BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID group, BOOL defaulted) {
    if (!sd || IsRelative(sd))
        return platform::FailWith(ERROR_INVALID_SECURITY_DESCR);
    Abs(sd)->Group = group;
    Abs(sd)->Control = (Abs(sd)->Control & ~SE_GROUP_DEFAULTED) | (defaulted ? SE_GROUP_DEFAULTED : 0);
    return TRUE;
}
BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID* group, LPBOOL defaulted) {
    if (!sd || !group || !defaulted)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    *group = Part(sd, 1);
    *defaulted = (Abs(sd)->Control & SE_GROUP_DEFAULTED) ? TRUE : FALSE;
    return TRUE;
}

// For a relative descriptor this is the length it occupies; for an absolute one it is the length
// MakeSelfRelativeSD will need. An absolute descriptor with a 12-byte owner and a 28-byte DACL
// gives 20 + 12 + 28 = 60.
DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR sd) {
    if (!sd)
        return 0;
    DWORD len = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
    if (IsRelative(sd)) {
        // The end of the furthest part.
        for (int w = 0; w < 4; ++w) {
            BYTE* p = Part(sd, w);
            if (!p)
                continue;
            DWORD off = (DWORD)(p - static_cast<BYTE*>(sd));
            DWORD size = w < 2 ? GetLengthSid(p) : reinterpret_cast<PACL>(p)->AclSize;
            // Parts may lie in any order, so the furthest end counts, not the sum.
            len = std::max(len, off + size);
        }
        return len;
    }
    if (BYTE* o = Part(sd, 0))
        len += GetLengthSid(o);
    if (BYTE* g = Part(sd, 1))
        len += GetLengthSid(g);
    if (BYTE* s = Part(sd, 2); s && (Abs(sd)->Control & SE_SACL_PRESENT))
        len += reinterpret_cast<PACL>(s)->AclSize;
    if (BYTE* d = Part(sd, 3); d && (Abs(sd)->Control & SE_DACL_PRESENT))
        len += reinterpret_cast<PACL>(d)->AclSize;
    return len;
}

BOOL MakeSelfRelativeSD(PSECURITY_DESCRIPTOR absolute, PSECURITY_DESCRIPTOR relative, LPDWORD length) {
    if (!absolute || !length)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    if (IsRelative(absolute) || !IsValidSecurityDescriptor(absolute))
        return platform::FailWith(ERROR_INVALID_SECURITY_DESCR);
    // The conditions for copying a part below must stay the same as those used to count it in
    // GetSecurityDescriptorLength, or the copies would run past the end of out.
    DWORD need = GetSecurityDescriptorLength(absolute);
    if (!relative || *length < need) {
        *length = need;
        return platform::FailWith(ERROR_INSUFFICIENT_BUFFER);
    }
    auto* a = Abs(absolute);
    // The result is assembled in a separate buffer, and the caller's memory is written only once
    // it is complete.
    std::vector<BYTE> out(need, 0);
    auto* r = reinterpret_cast<SECURITY_DESCRIPTOR_RELATIVE*>(out.data());
    r->Revision = a->Revision;
    r->Control = a->Control | SE_SELF_RELATIVE;
    // Each part goes at the running offset, which is recorded in the header. With a 28-byte DACL
    // and a 12-byte owner, the DACL lands at 20, the owner at 48, and the offset ends at 60, equal
    // to need. Lists are copied at their full AclSize, free bytes included.
    DWORD off = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
    // Windows puts the lists first, then owner, then group.
    if (a->Sacl && (a->Control & SE_SACL_PRESENT)) {
        r->Sacl = off;
        std::memcpy(out.data() + off, a->Sacl, a->Sacl->AclSize);
        off += a->Sacl->AclSize;
    }
    if (a->Dacl && (a->Control & SE_DACL_PRESENT)) {
        r->Dacl = off;
        std::memcpy(out.data() + off, a->Dacl, a->Dacl->AclSize);
        off += a->Dacl->AclSize;
    }
    if (a->Owner) {
        r->Owner = off;
        std::memcpy(out.data() + off, a->Owner, GetLengthSid(a->Owner));
        off += GetLengthSid(a->Owner);
    }
    if (a->Group) {
        r->Group = off;
        std::memcpy(out.data() + off, a->Group, GetLengthSid(a->Group));
        off += GetLengthSid(a->Group);
    }
    std::memcpy(relative, out.data(), need);
    *length = need;
    return TRUE;
}

// Tokens.

BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
    (void)access;
    if (!token)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    // Only the current process's pseudo handle is accepted; any other handle is refused.
    if (process != platform::kCurrentProcessPseudoHandle)
        return platform::FailWith(ERROR_ACCESS_DENIED);
    auto object = std::make_shared<TokenObject>();
    object->uid = geteuid();
    *token = platform::InsertHandle(object);
    return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass, LPVOID information,
                         DWORD length, LPDWORD returnLength) {
    auto object = platform::ReferenceHandleAs<TokenObject>(token);
    if (!object)
        return platform::FailWith(ERROR_INVALID_HANDLE);
    if (informationClass != TokenUser || !returnLength)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    PSID sid = nullptr;
    // Going through the text form yields a SID allocated with malloc, so each path below must free
    // it.
    ConvertStringSidToSidW(platform::security::StringSidForUid(object->uid).c_str(), &sid);
    DWORD sidLen = GetLengthSid(sid);
    DWORD need = (DWORD)sizeof(TOKEN_USER) + sidLen;
    *returnLength = need;
    // The needed length has already been stored, so a first call without a buffer learns the size.
    if (!information || length < need) {
        std::free(sid);
        return platform::FailWith(ERROR_INSUFFICIENT_BUFFER);
    }
    auto* tu = static_cast<TOKEN_USER*>(information);
    // The SID is placed right behind the structure in the caller's buffer, and User.Sid points
    // there. A copy of the buffer made elsewhere would still point into the original.
    BYTE* sidAt = static_cast<BYTE*>(information) + sizeof(TOKEN_USER);
    std::memcpy(sidAt, sid, sidLen);
    tu->User.Sid = sidAt;
    tu->User.Attributes = 0;
    std::free(sid);
    return TRUE;
}

// The accounts model.

namespace platform::security {

// Takes the host name up to the first dot, cuts it to 15 bytes and puts it in upper case, so
// "alpha.lan" gives "ALPHA". LocalDomain and the lookups use the same result, so a domain they
// report is accepted back as local.
std::wstring ComputerName() {
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    std::string h = host;
    if (auto dot = h.find('.'); dot != std::string::npos)
        h.resize(dot);
    if (h.size() > 15)
        h.resize(15);
    if (h.empty())
        h = "LOCALHOST";
    return Upper(FromUtf8(h));
}

// The three service identities have no uid inside their SIDs, so they are mapped first; other SIDs
// must name an existing local user. Groups are refused.
bool UidForSid(PSID sid, uid_t* uid) {
    if (!IsValidSid(sid) || !uid)
        return false;
    std::string bytes = SidBytes(sid);
    if (bytes == SystemSid())
        return *uid = 0, true;
    if (bytes == LocalServiceSid())
        return *uid = ServiceAccountUid("LocalService"), true;
    if (bytes == NetworkServiceSid())
        return *uid = ServiceAccountUid("NetworkService"), true;
    Account acc;
    // SidTypeUser is set by FindAccountBySid only for machine SIDs, which have five
    // sub-authorities, so index 4 exists and holds the uid.
    if (!FindAccountBySid(sid, &acc) || acc.use != SidTypeUser)
        return false;
    *uid = (uid_t)AsSid(sid)->SubAuthority[4];
    return true;
}

// Gives "S-1-5-18" for uid 0 and the machine SID ending in the uid for others. No passwd entry is
// needed. A failed conversion gives an empty string.
std::wstring StringSidForUid(uid_t uid) {
    std::string bytes = uid == 0 ? SystemSid() : MachineSid((DWORD)uid);
    LPWSTR text = nullptr;
    ConvertSidToStringSidW((PSID)bytes.data(), &text);
    std::wstring out = text ? text : L"";
    std::free(text);
    return out;
}

bool UidForAccountName(const std::wstring& account, uid_t* uid) {
    // An empty account name means LocalSystem, hence uid 0.
    if (account.empty() || IEquals(account, L"LocalSystem") || IEquals(account, L".\\LocalSystem")) {
        *uid = 0;
        return true;
    }
    std::wstring name = account;
    // Removing ".\" lets well-known names match, because FindAccountByName would otherwise compare
    // "." with their own domain and pass over them. A bare ".\" is left alone and fails there for
    // want of a user name.
    if (name.size() > 2 && name[0] == L'.' && name[1] == L'\\')
        name = name.substr(2);
    Account acc;
    if (!FindAccountByName(name, &acc))
        return false;
    // The service identities are typed as well-known groups, so they are let through by SID;
    // Administrators, Everyone and ordinary groups are turned down because they don't stand for a
    // single uid.
    if (acc.use != SidTypeUser && acc.sid != SystemSid() && acc.sid != LocalServiceSid() &&
        acc.sid != NetworkServiceSid())
        return false;
    return UidForSid((PSID)acc.sid.data(), uid);
}

// A null or invalid descriptor refuses the uid, a missing or null DACL admits it, and a DACL with
// no matching entry, such as an empty one, refuses it.
bool UidAllowedBy(PSECURITY_DESCRIPTOR sd, uid_t uid) {
    if (!sd || !IsValidSecurityDescriptor(sd))
        return false;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    if (!present || !dacl)
        return true;
    // The SIDs that name this uid.
    std::vector<std::string> mine = {EveryoneSid(), uid == 0 ? SystemSid() : MachineSid((DWORD)uid)};
    if (uid == 0)
        mine.push_back(AdminsSid());
    if (ServiceAccountUid("LocalService") == uid)
        mine.push_back(LocalServiceSid());
    if (ServiceAccountUid("NetworkService") == uid)
        mine.push_back(NetworkServiceSid());
    std::vector<gid_t> groups = GroupsOfUid(uid);
    auto settings = AccountSettings();
    gid_t adminGid;
    auto admins = settings.find("Administrators");
    // The Administrators setting names a Unix group whose members also count as
    // BUILTIN\Administrators. Without the setting, or if the group doesn't exist, only uid 0 holds
    // that SID.
    bool adminGroup = admins != settings.end() && GidOfGroup(admins->second, &adminGid);
    for (gid_t g : groups) {
        mine.push_back(MachineSid(kGroupRidBase + (DWORD)g));
        if (adminGroup && g == adminGid && uid != 0)
            mine.push_back(AdminsSid());
    }
    // The first matching entry decides. For uid 1000 in gid 100, a denial of RID 0x40000064
    // followed by an allowance for Everyone gives false; the reverse order gives true. The mask's
    // bits are not compared with a requested right, only tested for being non-zero.
    for (WORD i = 0; i < dacl->AceCount; ++i) {
        LPVOID p;
        if (!GetAce(dacl, i, &p))
            return false;
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(p);
        // Inherit-only entries are meant for child objects and don't apply to this one.
        if (ace->Header.AceFlags & INHERIT_ONLY_ACE)
            continue;
        // Allow and deny entries share one layout, which is what makes the cast above usable for
        // both; other types are passed over.
        if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE && ace->Header.AceType != ACCESS_DENIED_ACE_TYPE)
            continue;
        PSID sid = &ace->SidStart;
        // The order matters: the entry must have room for the header, the mask and the fixed 8
        // bytes of a SID before IsValidSid reads them, and only then can the SID's full length be
        // compared with the entry's size.
        if (ace->Header.AceSize < 8 + 8 || !IsValidSid(sid) || 8 + GetLengthSid(sid) > ace->Header.AceSize)
            continue;
        std::string bytes = SidBytes(sid);
        if (std::find(mine.begin(), mine.end(), bytes) == mine.end() || ace->Mask == 0)
            continue;
        return ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE;
    }
    return false;
}

} // namespace platform::security
