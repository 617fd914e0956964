// MD5 digest (RFC 1321) of a byte buffer for the scan pipeline's stamps.
#pragma once

#include "platform/base/WinTypes.h"

// Writes the 16-byte digest of *length bytes at data. E_INVALIDARG for a null digest
// or length pointer (nothing read), E_INVALIDARG for a null data pointer with a
// non-zero count, E_FAIL when the computation raises. The count is not changed.
HRESULT MD5Digest(const BYTE* data, const ULONG* length, BYTE* digest);
