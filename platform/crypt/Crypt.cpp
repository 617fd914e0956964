/*
 * Encrypts and seals bytes under keys that all derive from one 32-byte machine key file.
 * CryptProtectData and CryptUnprotectData get a key per blob from BlobKey, while MachineSeal
 * derives one per purpose; both start at MachineKey, which creates the file when it cannot be
 * read. The blob carries all that decryption needs except the machine key, the uid and the
 * entropy. Derived keys are wiped after use, and results reach the caller's outputs only once
 * every step has succeeded. The digest and Base64 helpers use no key.
 */
#include "platform/crypt/Crypt.h"

#include "platform/base/LastError.h"
#include "platform/base/Machine.h"
#include "platform/base/Memory.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Blob layout: magic, version, scope, two zero bytes, salt, nonce, description byte
// count (little endian), description (UTF-16LE), ciphertext, tag.
const BYTE kMagic[4] = {'S', 'D', 'P', 'B'};
const BYTE kVersion = 1;
// The scope is stored in the blob and also mixed into its key. Decryption takes it from the blob
// and ignores the flags argument.
const BYTE kScopeMachine = 1;
const BYTE kScopeUser = 2;
// Serves as the size of the machine key, of the AES-256 key and of an HMAC-SHA256 result, so one
// derivation fills a cipher key exactly.
const size_t kKeySize = 32;
const size_t kSaltSize = 16;
const size_t kNonceSize = 12;
const size_t kTagSize = 16;
// 40 bytes: version at 4, scope at 5, salt at 8, nonce at 24, description size at 36. The
// description starts at 40, and the smallest valid blob is 40 + 16 = 56 bytes.
const size_t kHeaderSize = 4 + 1 + 1 + 2 + kSaltSize + kNonceSize + 4;

// read may deliver less than asked or be interrupted by a signal, so it is repeated until size
// bytes are in. An early end of file counts as failure, so a key file that is too short is
// refused.
bool ReadAll(int fd, BYTE* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, out + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ReadKeyFile(const std::string& path, BYTE* key) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ReadAll(fd, key, kKeySize);
    close(fd);
    return ok;
}

// The machine key, created on first use. Several processes may race to create it:
// each writes a private temporary file and links it into place, so exactly one key
// wins and every process reads that one.
bool MachineKey(BYTE* key) {
    std::string folder = platform::MachinePath("keys");
    // The result is ignored because the folder usually exists already; any other failure shows
    // when the temporary file is opened.
    mkdir(folder.c_str(), 0700);
    std::string path = folder + "/machine.key";
    if (ReadKeyFile(path, key))
        return true;
    BYTE fresh[kKeySize];
    if (RAND_bytes(fresh, sizeof(fresh)) != 1)
        return false;
    std::string temp = path + ".tmp." + std::to_string(getpid());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // fsync comes before the link, so that the final name does not appear for a key whose bytes
    // could still be lost in a crash.
    bool written = write(fd, fresh, sizeof(fresh)) == static_cast<ssize_t>(sizeof(fresh)) && fsync(fd) == 0;
    close(fd);
    // link fails if the name already exists, where rename would replace the winner's key and make
    // blobs already protected with it unreadable. Losing the race is normal, so the result is
    // ignored.
    if (written)
        (void)link(temp.c_str(), path.c_str());
    unlink(temp.c_str());
    // Reads the file back instead of returning fresh, since the key in place may be another
    // process's.
    return ReadKeyFile(path, key);
}

// Key of one blob: HMAC-SHA256 of the machine key over the salt, the scope, the uid
// for user scope and the entropy.
bool BlobKey(const BYTE* salt, BYTE scope, const DATA_BLOB* entropy, BYTE* out) {
    BYTE machine[kKeySize];
    if (!MachineKey(machine))
        return false;
    // The fixed-size parts come first and the entropy, whose length varies, comes last, so
    // different inputs cannot run together into the same bytes. Before the entropy stand 17 bytes
    // in machine scope and 21 in user scope.
    std::string input(reinterpret_cast<const char*>(salt), kSaltSize);
    input.push_back(static_cast<char>(scope));
    if (scope == kScopeUser) {
        uint32_t uid = static_cast<uint32_t>(getuid());
        input.append(reinterpret_cast<const char*>(&uid), sizeof(uid));
    }
    // Null and empty entropy give the same key.
    if (entropy && entropy->cbData && entropy->pbData)
        input.append(reinterpret_cast<const char*>(entropy->pbData), entropy->cbData);
    unsigned int len = 0;
    BYTE* r = HMAC(EVP_sha256(), machine, sizeof(machine), reinterpret_cast<const BYTE*>(input.data()),
                   input.size(), out, &len);
    OPENSSL_cleanse(machine, sizeof(machine));
    return r != nullptr && len == kKeySize;
}

// Byte order is fixed whatever the host uses: 300 is stored as 2C 01 00 00.
void PutU32(BYTE* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<BYTE>(v >> (8 * i));
}
uint32_t GetU32(const BYTE* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Frees the cipher context on every return path. ctx is null if allocation failed, so callers test
// it before use.
struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

} // namespace

BOOL CryptProtectData(DATA_BLOB* dataIn, LPCWSTR description, DATA_BLOB* optionalEntropy, PVOID, PVOID,
                      DWORD flags, DATA_BLOB* dataOut) {
    if (!dataIn || !dataOut || (dataIn->cbData && !dataIn->pbData))
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    std::string desc = platform::ToUtf16LE(description ? std::wstring(description) : std::wstring());
    BYTE scope = (flags & CRYPTPROTECT_LOCAL_MACHINE) ? kScopeMachine : kScopeUser;
    // A 2-byte description and 8 data bytes give 40 + 2 + 8 + 16 = 66.
    size_t total = kHeaderSize + desc.size() + dataIn->cbData + kTagSize;
    if (total > 0xFFFFFFFFu)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    // Zero-filled, which is what sets the two reserved bytes at offset 6.
    std::vector<BYTE> blob(total);
    BYTE* p = blob.data();
    memcpy(p, kMagic, 4);
    p[4] = kVersion;
    p[5] = scope;
    BYTE* salt = p + 8;
    BYTE* nonce = salt + kSaltSize;
    // The salt must be drawn before BlobKey runs, as the key depends on it.
    if (RAND_bytes(salt, kSaltSize) != 1 || RAND_bytes(nonce, kNonceSize) != 1)
        return platform::FailWith(ERROR_INVALID_DATA);
    PutU32(nonce + kNonceSize, static_cast<uint32_t>(desc.size()));
    memcpy(p + kHeaderSize, desc.data(), desc.size());
    BYTE key[kKeySize];
    if (!BlobKey(salt, scope, optionalEntropy, key))
        return platform::FailWith(ERROR_ACCESS_DENIED);
    CipherContext c;
    int len = 0;
    // Everything ahead of the ciphertext is authenticated but not encrypted, so the header and
    // description must be complete before the first update call. That call passes a null output to
    // mark its input as such data.
    size_t aadSize = kHeaderSize + desc.size();
    BYTE* cipherOut = p + aadSize;
    bool ok = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
              EVP_EncryptUpdate(c.ctx, nullptr, &len, p, static_cast<int>(aadSize)) == 1;
    // Empty data skips this step; the tag then covers the header and description alone.
    if (ok && dataIn->cbData)
        ok = EVP_EncryptUpdate(c.ctx, cipherOut, &len, dataIn->pbData, static_cast<int>(dataIn->cbData)) == 1;
    // The tag exists only after the final call. GCM keeps the length of its input, so the tag goes
    // right behind cbData bytes of ciphertext.
    ok = ok && EVP_EncryptFinal_ex(c.ctx, cipherOut + dataIn->cbData, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, cipherOut + dataIn->cbData) == 1;
    OPENSSL_cleanse(key, sizeof(key));
    if (!ok)
        return platform::FailWith(ERROR_INVALID_DATA);
    BYTE* out = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, blob.size()));
    if (!out)
        return platform::FailWith(ERROR_NOT_ENOUGH_MEMORY);
    memcpy(out, blob.data(), blob.size());
    dataOut->cbData = static_cast<DWORD>(blob.size());
    dataOut->pbData = out;
    return TRUE;
}

BOOL CryptUnprotectData(DATA_BLOB* dataIn, LPWSTR* description, DATA_BLOB* optionalEntropy, PVOID, PVOID,
                        DWORD, DATA_BLOB* dataOut) {
    if (!dataIn || !dataOut || (dataIn->cbData && !dataIn->pbData))
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    const BYTE* p = dataIn->pbData;
    size_t size = dataIn->cbData;
    // The size test comes first, so the header bytes are read only when they are present. An empty
    // blob with a null pointer stops here too.
    if (size < kHeaderSize + kTagSize || memcmp(p, kMagic, 4) != 0 || p[4] != kVersion ||
        (p[5] != kScopeMachine && p[5] != kScopeUser))
        return platform::FailWith(ERROR_INVALID_DATA);
    const BYTE* salt = p + 8;
    const BYTE* nonce = salt + kSaltSize;
    size_t descSize = GetU32(nonce + kNonceSize);
    // The description size is not authenticated yet, so it is bounded before use. The subtraction
    // cannot wrap because size is at least 56 here. An odd size cannot be UTF-16.
    if (descSize % 2 != 0 || descSize > size - kHeaderSize - kTagSize)
        return platform::FailWith(ERROR_INVALID_DATA);
    size_t aadSize = kHeaderSize + descSize;
    size_t cipherSize = size - aadSize - kTagSize;
    BYTE key[kKeySize];
    // A user-scope blob opened under another uid does not fail here: it gets a different key and
    // fails the tag check below.
    if (!BlobKey(salt, p[5], optionalEntropy, key))
        return platform::FailWith(ERROR_ACCESS_DENIED);
    // The extra byte gives the buffer a real address even when the plain text is empty.
    std::vector<BYTE> plain(cipherSize + 1);
    std::vector<BYTE> tag(p + aadSize + cipherSize, p + size);
    CipherContext c;
    int len = 0;
    bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
              EVP_DecryptUpdate(c.ctx, nullptr, &len, p, static_cast<int>(aadSize)) == 1;
    if (ok && cipherSize)
        ok = EVP_DecryptUpdate(c.ctx, plain.data(), &len, p + aadSize, static_cast<int>(cipherSize)) == 1;
    // The tag must be set before the final call, which compares it. Until that succeeds the bytes
    // in plain are unverified and must not be handed out.
    ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
         EVP_DecryptFinal_ex(c.ctx, plain.data() + cipherSize, &len) == 1;
    OPENSSL_cleanse(key, sizeof(key));
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return platform::FailWith(ERROR_INVALID_DATA);
    }
    LPWSTR descOut = nullptr;
    if (description) {
        std::wstring text =
            platform::FromUtf16LE(std::string(reinterpret_cast<const char*>(p + kHeaderSize), descSize));
        descOut = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (text.size() + 1) * sizeof(WCHAR)));
        if (!descOut)
            return platform::FailWith(ERROR_NOT_ENOUGH_MEMORY);
        wmemcpy(descOut, text.c_str(), text.size() + 1);
    }
    // At least one byte is allocated, so the caller gets a block to free even for empty data.
    BYTE* out = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, cipherSize ? cipherSize : 1));
    if (!out) {
        LocalFree(descOut);
        return platform::FailWith(ERROR_NOT_ENOUGH_MEMORY);
    }
    memcpy(out, plain.data(), cipherSize);
    OPENSSL_cleanse(plain.data(), plain.size());
    dataOut->cbData = static_cast<DWORD>(cipherSize);
    dataOut->pbData = out;
    if (description)
        *description = descOut;
    return TRUE;
}

namespace platform {

std::vector<BYTE> Md5(const void* data, size_t size) {
    std::vector<BYTE> digest(16);
    unsigned int len = 0;
    EVP_Digest(data, size, digest.data(), &len, EVP_md5(), nullptr);
    return digest;
}

std::string Base64Encode(const void* data, size_t size) {
    // Four characters for every started group of three bytes, plus the NUL that EVP_EncodeBlock
    // writes: 4 bytes need 8 + 1. The resize below drops the NUL.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            static_cast<const unsigned char*>(data), static_cast<int>(size));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

bool Base64Decode(const std::string& text, std::vector<BYTE>* bytes) {
    std::string clean;
    for (char ch : text)
        if (ch != ' ' && ch != '\r' && ch != '\n' && ch != '\t')
            clean.push_back(ch);
    // Checked after whitespace is removed, so line breaks do not count towards the length.
    if (clean.size() % 4 != 0)
        return false;
    for (char ch : clean)
        if (!isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '/' && ch != '=')
            return false;
    std::vector<BYTE> out(clean.size() / 4 * 3 + 1);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                            static_cast<int>(clean.size()));
    if (n < 0)
        return false;
    // EVP_DecodeBlock counts padding as decoded zero bytes: "Zg==" reports 3, and taking off 2
    // leaves the one real byte.
    size_t pad = 0;
    if (!clean.empty() && clean.back() == '=')
        pad = (clean.size() >= 2 && clean[clean.size() - 2] == '=') ? 2 : 1;
    out.resize(static_cast<size_t>(n) - pad);
    *bytes = std::move(out);
    return true;
}

bool MachineSeal(const std::string& purpose, const void* data, size_t size, std::vector<BYTE>* seal) {
    BYTE machine[kKeySize], key[kKeySize];
    if (!MachineKey(machine))
        return false;
    // The purpose selects a key of its own, so a seal made for "stamp" does not match one made for
    // "other" over the same data.
    const std::string label = "seal:" + purpose;
    unsigned int len = 0;
    bool ok = HMAC(EVP_sha256(), machine, sizeof(machine), reinterpret_cast<const BYTE*>(label.data()),
                   label.size(), key, &len) != nullptr &&
              len == kKeySize;
    OPENSSL_cleanse(machine, sizeof(machine));
    std::vector<BYTE> out(kKeySize);
    ok = ok &&
         HMAC(EVP_sha256(), key, sizeof(key), static_cast<const BYTE*>(data), size, out.data(), &len) !=
             nullptr &&
         len == kKeySize;
    OPENSSL_cleanse(key, sizeof(key));
    // On failure the caller's seal is left as it was.
    if (ok)
        *seal = std::move(out);
    return ok;
}

} // namespace platform
