// The local security authority stand-in: account rights recorded in
// security/rights of the machine root, one "S-1-5-... RightName" line each.
#include "platform/security/Security.h"

#include "platform/base/LastError.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"

#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

struct PolicyObject {
    uint32_t magic = 0x4c534150; // "LSAP"
    ACCESS_MASK access = 0;
};

// Turns a handle into its object, or null when the handle is null or the magic differs. Functions
// that take a policy handle call this first.
PolicyObject* Policy(LSA_HANDLE h) {
    auto* p = static_cast<PolicyObject*>(h);
    return p && p->magic == 0x4c534150 ? p : nullptr;
}

std::wstring SidText(PSID sid) {
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        return L"";
    std::wstring out = text;
    std::free(text);
    return out;
}

// Length counts bytes, not characters, and the text need not be terminated, so the size is passed
// explicitly.
std::wstring FromLsa(const LSA_UNICODE_STRING& s) {
    if (!s.Buffer)
        return L"";
    return std::wstring(s.Buffer, s.Length / sizeof(WCHAR));
}

// Accepts "Se", at least one letter, then "Right" or "Privilege", case-sensitively: "SeRight"
// fails and "SeDebugPrivilege" passes. Allowing only letters also keeps out whitespace, which
// separates fields in the rights file.
bool ValidRightName(const std::wstring& r) {
    auto ends = [&](const std::wstring& tail) {
        return r.size() > tail.size() + 2 && r.compare(r.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (r.size() < 4 || r.compare(0, 2, L"Se") != 0 || !(ends(L"Right") || ends(L"Privilege")))
        return false;
    for (wchar_t c : r)
        if (!((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z')))
            return false;
    return true;
}

// The rights file, read and rewritten under an exclusive lock.
class RightsFile {
public:
    // The lock is taken here and held for the object's lifetime, so a Read followed by a Write on
    // one object forms a single update. Callers must check ok() before either.
    RightsFile() {
        path_ = platform::EnsureMachineFolder("security") + "/rights";
        fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0)
            flock(fd_, LOCK_EX);
    }
    // Closing the descriptor also drops the lock.
    ~RightsFile() {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Splits on any whitespace and takes words in pairs, so a last SID without a right is ignored.
    // The set removes duplicates and keeps the rows sorted.
    std::set<std::pair<std::wstring, std::wstring>> Read() {
        std::set<std::pair<std::wstring, std::wstring>> out;
        std::string data;
        char buf[4096];
        lseek(fd_, 0, SEEK_SET);
        for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;)
            data.append(buf, (size_t)n);
        std::istringstream in(data);
        std::string sid, right;
        while (in >> sid >> right)
            out.insert({platform::FromUtf8(sid), platform::FromUtf8(right)});
        return out;
    }
    bool Write(const std::set<std::pair<std::wstring, std::wstring>>& rows) {
        std::string data;
        for (const auto& [sid, right] : rows)
            data += platform::ToUtf8(sid) + " " + platform::ToUtf8(right) + "\n";
        if (ftruncate(fd_, 0) != 0)
            return false;
        // Read leaves the offset at the old end, and truncating does not move it; without the
        // rewind the new data would follow a gap of zero bytes.
        lseek(fd_, 0, SEEK_SET);
        return write(fd_, data.data(), data.size()) == (ssize_t)data.size();
    }

private:
    std::string path_;
    int fd_ = -1;
};

} // namespace

NTSTATUS LsaOpenPolicy(PLSA_UNICODE_STRING systemName, PLSA_OBJECT_ATTRIBUTES attributes, ACCESS_MASK access,
                       PLSA_HANDLE policy) {
    (void)attributes;
    if (!policy)
        return STATUS_INVALID_PARAMETER;
    // Only the local machine is served, so a non-empty system name is refused.
    if (systemName && systemName->Length)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // Changing rights needs write access to the machine's rights file, as on Windows
    // it needs an administrator.
    if (access & POLICY_CREATE_ACCOUNT) {
        // Opened just to test access, creating the file if needed; the lock is released at the end
        // of this block.
        RightsFile file;
        if (!file.ok())
            return STATUS_ACCESS_DENIED;
    }
    auto* p = new PolicyObject;
    p->access = access;
    *policy = p;
    return STATUS_SUCCESS;
}

NTSTATUS LsaAddAccountRights(LSA_HANDLE policy, PSID account, PLSA_UNICODE_STRING rights, ULONG count) {
    if (!Policy(policy))
        return STATUS_INVALID_HANDLE;
    if (!IsValidSid(account) || (!rights && count))
        return STATUS_INVALID_PARAMETER;
    std::wstring sid = SidText(account);
    // Checks every name before touching the file, so one bad name means that none of the rights
    // are added.
    for (ULONG i = 0; i < count; ++i)
        if (!ValidRightName(FromLsa(rights[i])))
            return STATUS_NO_SUCH_PRIVILEGE;
    RightsFile file;
    if (!file.ok())
        return STATUS_ACCESS_DENIED;
    auto rows = file.Read();
    // A right the account already holds is inserted without effect and still counts as success.
    for (ULONG i = 0; i < count; ++i)
        rows.insert({sid, FromLsa(rights[i])});
    return file.Write(rows) ? STATUS_SUCCESS : STATUS_INTERNAL_ERROR;
}

NTSTATUS LsaEnumerateAccountRights(LSA_HANDLE policy, PSID account, PLSA_UNICODE_STRING* rights,
                                   PULONG count) {
    if (!Policy(policy))
        return STATUS_INVALID_HANDLE;
    if (!IsValidSid(account) || !rights || !count)
        return STATUS_INVALID_PARAMETER;
    *rights = nullptr;
    *count = 0;
    std::wstring sid = SidText(account);
    RightsFile file;
    if (!file.ok())
        return STATUS_ACCESS_DENIED;
    std::vector<std::wstring> mine;
    for (const auto& [s, r] : file.Read())
        if (s == sid)
            mine.push_back(r);
    // An account without rights is reported as not found, not as an empty list; the outputs stay
    // null and 0.
    if (mine.empty())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // One block: the array, then the texts with their terminators.
    size_t bytes = mine.size() * sizeof(LSA_UNICODE_STRING);
    for (const auto& r : mine)
        bytes += (r.size() + 1) * sizeof(WCHAR);
    // A single allocation lets the caller release the array and all its texts with one
    // LsaFreeMemory call.
    auto* block = static_cast<BYTE*>(std::calloc(1, bytes));
    if (!block)
        return STATUS_NO_MEMORY;
    auto* array = reinterpret_cast<LSA_UNICODE_STRING*>(block);
    auto* text = reinterpret_cast<WCHAR*>(block + mine.size() * sizeof(LSA_UNICODE_STRING));
    for (size_t i = 0; i < mine.size(); ++i) {
        std::wmemcpy(text, mine[i].c_str(), mine[i].size() + 1);
        array[i].Buffer = text;
        // Length leaves out the terminator and MaximumLength includes it: with a 4-byte WCHAR,
        // "SeDebugPrivilege" gives 64 and 68.
        array[i].Length = (USHORT)(mine[i].size() * sizeof(WCHAR));
        array[i].MaximumLength = (USHORT)(array[i].Length + sizeof(WCHAR));
        text += mine[i].size() + 1;
    }
    *rights = array;
    *count = (ULONG)mine.size();
    return STATUS_SUCCESS;
}

// With allRights set, the list is not consulted. Naming a right the account does not hold is no
// error; the rows are written back unchanged.
NTSTATUS LsaRemoveAccountRights(LSA_HANDLE policy, PSID account, BOOLEAN allRights,
                                PLSA_UNICODE_STRING rights, ULONG count) {
    if (!Policy(policy))
        return STATUS_INVALID_HANDLE;
    if (!IsValidSid(account) || (!allRights && !rights && count))
        return STATUS_INVALID_PARAMETER;
    std::wstring sid = SidText(account);
    RightsFile file;
    if (!file.ok())
        return STATUS_ACCESS_DENIED;
    auto rows = file.Read();
    for (auto it = rows.begin(); it != rows.end();) {
        bool drop = it->first == sid && allRights;
        for (ULONG i = 0; !drop && i < count && it->first == sid; ++i)
            drop = it->second == FromLsa(rights[i]);
        // Erasing invalidates the iterator, so the loop continues from the one erase returns.
        it = drop ? rows.erase(it) : std::next(it);
    }
    return file.Write(rows) ? STATUS_SUCCESS : STATUS_INTERNAL_ERROR;
}

NTSTATUS LsaFreeMemory(PVOID buffer) {
    std::free(buffer);
    return STATUS_SUCCESS;
}

NTSTATUS LsaClose(LSA_HANDLE policy) {
    auto* p = Policy(policy);
    if (!p)
        return STATUS_INVALID_HANDLE;
    p->magic = 0;
    delete p;
    return STATUS_SUCCESS;
}

ULONG LsaNtStatusToWinError(NTSTATUS status) {
    // Error statuses have the top bit set and are negative as signed numbers; the cast lets them
    // match the unsigned labels.
    switch ((uint32_t)status) {
    case 0x00000000u:
        return ERROR_SUCCESS;
    case 0xC0000008u:
        return ERROR_INVALID_HANDLE;
    case 0xC000000Du:
        return ERROR_INVALID_PARAMETER;
    case 0xC0000017u:
        return ERROR_NOT_ENOUGH_MEMORY;
    case 0xC0000022u:
        return ERROR_ACCESS_DENIED;
    case 0xC0000034u:
        return ERROR_FILE_NOT_FOUND;
    case 0xC0000060u:
        return ERROR_NO_SUCH_PRIVILEGE;
    case 0xC000009Au:
        return 1450; // ERROR_NO_SYSTEM_RESOURCES
    case 0xC00000E5u:
        return 1359; // ERROR_INTERNAL_ERROR
    default:
        return 317; // ERROR_MR_MID_NOT_FOUND, as Windows answers an unknown status
    }
}
