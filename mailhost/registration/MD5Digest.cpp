/*
 * Checks the pointers, lets the platform library hash into a temporary vector and copies the
 * result out only when it is exactly 16 bytes, so digest stays untouched on failure.
 */
#include "mailhost/registration/MD5Digest.h"

#include "platform/base/WinError.h"
#include "platform/crypt/Crypt.h"

#include <cstring>

namespace {
// Gives the hash a non-null address when the count is zero.
const BYTE kEmpty = 0;
}

HRESULT MD5Digest(const BYTE* data, const ULONG* length, BYTE* digest) {
    if (!digest || !length)
        return E_INVALIDARG;
    ULONG count = *length;
    if (count != 0 && !data)
        return E_INVALIDARG;
    try {
        std::vector<BYTE> result =
            platform::Md5(count ? static_cast<const void*>(data) : static_cast<const void*>(&kEmpty), count);
        if (result.size() != 16)
            return E_FAIL;
        std::memcpy(digest, result.data(), 16);
        // The digest of secret input is not left behind in freed memory.
        std::memset(result.data(), 0, result.size());
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}
