/*
 * Issues and checks short stamps saying that a message was already scanned for viruses or checked
 * for spam. A stamp is a keyed digest over the kind, the local year and day, the engine's version
 * text and the message hash, so a change in one of these makes an old stamp fail. Checking means
 * computing today's stamp again and comparing. The key and the keyed digest context are made on
 * first use, each under its own lock, and then kept for the life of the process.
 */
#include "mailhost/scan/ScanUtils.h"

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/HRX.h"

#include "platform/automation/AtlTypes.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/base/Time.h"
#include "platform/crypt/Crypt.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ScanUtils {

namespace {

// The kind texts only keep the two kinds apart; the secret is the installation key.
const wchar_t kVirusStampText[] = L"Strata virus scan stamp";
const wchar_t kSpamStampText[] = L"Strata spam check stamp";
const size_t kKeySize = 32;

bool ReadKey(const std::string& path, std::vector<unsigned char>& key) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    key.assign(kKeySize, 0);
    size_t got = 0;
    // A read may return fewer bytes than asked for or be interrupted, so it goes on until 32 have
    // arrived. A shorter file gives false, and key then holds nothing usable.
    while (got < kKeySize) {
        ssize_t n = ::read(fd, key.data() + got, kKeySize - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += size_t(n);
    }
    ::close(fd);
    return got == kKeySize;
}

// The installation's key: 32 random bytes made on first use. Servers that must
// accept each other's stamps share this file. It is written under a temporary name
// and linked into place, so a reader never sees half a key.
std::vector<unsigned char> InstallationKey() {
    static std::mutex lock;
    static std::vector<unsigned char> cached;
    std::lock_guard<std::mutex> guard(lock);
    if (!cached.empty())
        return cached;
    std::string path = detail::StampKeyPath();
    std::vector<unsigned char> key;
    if (!ReadKey(path, key)) {
        platform::EnsureMachineFolder("keys");
        ::chmod(platform::MachinePath("keys").c_str(), 0700);
        std::vector<unsigned char> fresh(kKeySize);
        if (RAND_bytes(fresh.data(), int(kKeySize)) != 1)
            throw HRXEx(E_FAIL);
        // The process id keeps two processes from writing the same temporary file; threads of one
        // process are kept apart by the lock.
        std::string temp = path + "." + std::to_string(::getpid()) + ".tmp";
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            throw HRXEx(E_ACCESSDENIED);
        bool written = ::write(fd, fresh.data(), kKeySize) == ssize_t(kKeySize);
        ::close(fd);
        if (written)
            (void)::link(temp.c_str(), path.c_str()); // loses to a key another process made first
        ::unlink(temp.c_str());
        // The key is read back from the file rather than taken from fresh: if another process
        // linked its key first, both must use that one. A failed write also ends here, and since
        // nothing is cached the next call tries again.
        if (!ReadKey(path, key))
            throw HRXEx(E_ACCESSDENIED);
    }
    cached = key;
    return cached;
}

// The keyed digest with the key already taken in: looking the algorithms up and
// hashing the key again for every stamp cost more than the stamp's own text.
struct KeyedMac {
    EVP_MAC* mac = nullptr;
    // Serves only as a source for EVP_MAC_CTX_dup. Feeding text into it directly would alter the
    // stamps that follow.
    EVP_MAC_CTX* keyed = nullptr;
};

const KeyedMac& InstallationMac() {
    static std::mutex lock;
    static KeyedMac kept;
    std::lock_guard<std::mutex> guard(lock);
    // Once keyed is set, kept no longer changes, so callers may use the returned reference without
    // the lock.
    if (kept.keyed)
        return kept;
    std::vector<unsigned char> key = InstallationKey();
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    // ctx is null when the fetch or the allocation failed, and both free functions accept null.
    // kept is filled only after success, so a failure is not remembered.
    if (!ctx || EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) {
        EVP_MAC_CTX_free(ctx);
        EVP_MAC_free(mac);
        throw HRXEx(E_FAIL);
    }
    kept.mac = mac;
    kept.keyed = ctx;
    return kept;
}

// Counts from 0: 1 January gives 0, and 1 March 2024 gives 59 + 1 + 1 - 1 = 60, against 59 in
// 2023. A month outside 1 to 12 is treated as January to keep the table index in range.
int DayOfYear(const SYSTEMTIME& t) {
    static const int before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    int month = t.wMonth >= 1 && t.wMonth <= 12 ? t.wMonth : 1;
    bool leap = (t.wYear % 4 == 0 && t.wYear % 100 != 0) || t.wYear % 400 == 0;
    return before[month - 1] + (leap && month > 2 ? 1 : 0) + t.wDay - 1;
}

// The two version texts of the engine; throws when the engine proxy cannot answer.
std::wstring VersionText(detail::StampKind kind, const ScanComponents& components) {
    if (!components.engine)
        throw HRXEx(E_POINTER);
    CComBSTR av, as;
    HRXEx hr = components.engine->GetVersionString(&av, &as);
    (void)hr;
    const CComBSTR& chosen = kind == detail::StampKind::Virus ? av : as;
    return chosen.m_str ? std::wstring(chosen.m_str, SysStringLen(chosen.m_str)) : std::wstring();
}

// known lets a caller that handles several stamps ask the engine once: an empty optional is filled
// here, and a filled one is used without an engine call. A null pointer means asking every time.
// Share one only among stamps of the same kind, as the two kinds use different version texts.
std::wstring CurrentStamp(detail::StampKind kind, const wchar_t* messageHash,
                          const ScanComponents& components, std::optional<std::wstring>* known) {
    std::wstring version = known && *known ? **known : VersionText(kind, components);
    if (known)
        *known = version;
    SYSTEMTIME now{};
    GetLocalTime(&now);
    return detail::StampOf(detail::StampText(kind, now, version.c_str(), messageHash));
}

BSTR ToBstr(const std::wstring& text) {
    BSTR out = SysAllocStringLen(text.data(), UINT(text.size()));
    if (!out)
        throw HRXEx(E_OUTOFMEMORY);
    return out;
}

} // namespace

namespace detail {

std::string StampKeyPath() {
    return platform::MachinePath("keys/scanstamp.key");
}

// Creation and checking both depend on this exact wording, so changing a character invalidates the
// stamps already stored. A null version or hash leaves its place empty.
std::wstring StampText(StampKind kind, const SYSTEMTIME& localTime, const wchar_t* version,
                       const wchar_t* messageHash) {
    std::wstring text = kind == StampKind::Virus ? kVirusStampText : kSpamStampText;
    text += L"; Year: " + std::to_wstring(localTime.wYear);
    text += L"; Day: " + std::to_wstring(DayOfYear(localTime));
    text += L"; Version: ";
    if (version)
        text += version;
    text += L"; MessageHash: ";
    if (messageHash)
        text += messageHash;
    return text;
}

std::wstring StampOf(const std::wstring& text) {
    // A fixed byte order keeps the digest independent of the platform's wchar_t width.
    std::string bytes = platform::ToUtf16LE(text);
    unsigned char digest[EVP_MAX_MD_SIZE];
    size_t size = 0;
    // Each stamp works on its own copy, so threads can compute stamps at the same time.
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(InstallationMac().keyed);
    bool ok = ctx &&
              EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1 &&
              EVP_MAC_final(ctx, digest, &size, sizeof digest) == 1;
    EVP_MAC_CTX_free(ctx);
    if (!ok || size < 16)
        throw HRXEx(E_FAIL);
    // Sixteen bytes keep the 24-character form that agents store.
    std::string encoded = platform::Base64Encode(digest, 16);
    return std::wstring(encoded.begin(), encoded.end());
}

// Differences are gathered over the full length, so the time taken does not show where the first
// mismatch lies. Only unequal lengths end early.
bool EqualConstantTime(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size())
        return false;
    unsigned diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= unsigned(a[i]) ^ unsigned(b[i]);
    return diff == 0;
}

} // namespace detail

// The caller owns the returned BSTR and frees it with SysFreeString.
BSTR CreateVirusStamp(const wchar_t* messageHash, const ScanComponents& components,
                      std::optional<std::wstring>* version) {
    CFunctionTracer tracer("ScanUtils::CreateVirusStamp", __FILE__, __LINE__, kLogFile);
    return ToBstr(CurrentStamp(detail::StampKind::Virus, messageHash, components, version));
}

BSTR CreateSpamStamp(const wchar_t* messageHash, const ScanComponents& components,
                     std::optional<std::wstring>* version) {
    CFunctionTracer tracer("ScanUtils::CreateSpamStamp", __FILE__, __LINE__, kLogFile);
    return ToBstr(CurrentStamp(detail::StampKind::Spam, messageHash, components, version));
}

// True only for a stamp made on the same local day, with the same key, engine version text and
// message hash. A null stamp is refused before the engine is asked.
bool IsVirusStampValid(const wchar_t* messageHash, const wchar_t* stamp, const ScanComponents& components,
                       std::optional<std::wstring>* version) {
    CFunctionTracer tracer("ScanUtils::IsVirusStampValid", __FILE__, __LINE__, kLogFile);
    if (!stamp)
        return false;
    return detail::EqualConstantTime(CurrentStamp(detail::StampKind::Virus, messageHash, components, version),
                                     stamp);
}

bool IsSpamStampValid(const wchar_t* messageHash, const wchar_t* stamp, const ScanComponents& components,
                      std::optional<std::wstring>* version) {
    CFunctionTracer tracer("ScanUtils::IsSpamStampValid", __FILE__, __LINE__, kLogFile);
    if (!stamp)
        return false;
    return detail::EqualConstantTime(CurrentStamp(detail::StampKind::Spam, messageHash, components, version),
                                     stamp);
}

} // namespace ScanUtils
