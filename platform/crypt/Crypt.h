// Data protection and small digests.
//
// CryptProtectData/CryptUnprotectData keep secrets bound to this machine: the blob is
// AES-256-GCM under a key derived from the machine key file
// (<machine root>/keys/machine.key, 32 random bytes, created on first use with mode
// 0600 in a 0700 folder, so only its owner - root or the service account - reads it)
// mixed with a random salt per blob and the caller's optional entropy. The
// description travels in the blob in clear, authenticated with the ciphertext, so
// it is returned on decryption and cannot be changed without the call failing.
//
// What a caller may rely on:
// - A blob decrypts only with the same machine key and the same entropy bytes; any
//   other blob (another machine, other entropy, a changed or cut byte) fails with
//   FALSE and last error ERROR_INVALID_DATA (HRESULT 0x8007000D).
// - Without CRYPTPROTECT_LOCAL_MACHINE the blob is bound to the Linux user (uid)
//   as well, in place of the Windows user's key.
// - Outputs (the data and the description) are LocalAlloc blocks the caller frees
//   with LocalFree. The description output is a NUL-terminated wide text.
// - Prompt structures and the reserved argument are ignored; CRYPTPROTECT_UI_FORBIDDEN
//   and CRYPTPROTECT_AUDIT are accepted and change nothing.
// - The blob format is our own; Windows blobs are not read.
#pragma once

#include "platform/base/WinTypes.h"

#include <string>
#include <vector>

typedef struct _CRYPTOAPI_BLOB {
    DWORD cbData;
    BYTE* pbData;
} DATA_BLOB, *PDATA_BLOB, CRYPT_INTEGER_BLOB;

#define CRYPTPROTECT_UI_FORBIDDEN 0x1
#define CRYPTPROTECT_LOCAL_MACHINE 0x4
#define CRYPTPROTECT_AUDIT 0x10

BOOL CryptProtectData(DATA_BLOB* dataIn, LPCWSTR description, DATA_BLOB* optionalEntropy, PVOID reserved,
                      PVOID promptStruct, DWORD flags, DATA_BLOB* dataOut);
BOOL CryptUnprotectData(DATA_BLOB* dataIn, LPWSTR* description, DATA_BLOB* optionalEntropy, PVOID reserved,
                        PVOID promptStruct, DWORD flags, DATA_BLOB* dataOut);

namespace platform {

// The 16-byte MD5 digest (RFC 1321) of the bytes.
std::vector<BYTE> Md5(const void* data, size_t size);
// Base64 (RFC 4648) with padding and without line breaks.
std::string Base64Encode(const void* data, size_t size);
// Decodes Base64 with padding; whitespace is skipped. False on any other character
// or a bad length.
bool Base64Decode(const std::string& text, std::vector<BYTE>* bytes);
// HMAC-SHA256 of data under a key drawn from the machine key for one purpose: a seal
// that only processes able to read the machine key can make or check. False when the
// machine key cannot be read or made.
bool MachineSeal(const std::string& purpose, const void* data, size_t size, std::vector<BYTE>* seal);

} // namespace platform
