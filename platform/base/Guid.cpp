/*
 * Converts GUIDs between their binary form and braced text, and generates random ones. Every text
 * entry point rests on one of two routines: ParseGuid reads the fixed 38-character layout by
 * position, and GuidToString prints it. The COM-style functions around them add argument checks,
 * their own error codes and buffer handling.
 */
#include "platform/base/Guid.h"

#include "platform/base/Text.h"
#include "platform/base/WinError.h"

#include <cstdio>
#include <cwchar>
#include <random>
#include <sys/random.h>

namespace platform {
namespace {

// Reads `digits` hex digits at text[pos]; false when any is not a hex digit.
bool ReadHex(const wchar_t* text, size_t pos, int digits, uint64_t* out) {
    uint64_t value = 0;
    for (int i = 0; i < digits; ++i) {
        int v = HexDigitValue(text[pos + i]);
        if (v < 0)
            return false;
        // Each digit shifts the earlier ones up by four bits: "1F" gives 1, then 0x1F.
        value = (value << 4) | static_cast<uint64_t>(v);
    }
    *out = value;
    return true;
}

} // namespace

bool ParseGuid(const wchar_t* text, GUID* guid) {
    // The length is tested before the fixed positions are read, so a short string is never indexed
    // past its end, and the ReadHex calls below need no bounds of their own.
    if (!text || std::wcslen(text) != 38 || text[0] != L'{' || text[37] != L'}' || text[9] != L'-' ||
        text[14] != L'-' || text[19] != L'-' || text[24] != L'-')
        return false;
    // Parsed into a local, so bad text leaves the caller's GUID untouched.
    GUID g{};
    uint64_t v = 0;
    if (!ReadHex(text, 1, 8, &v))
        return false;
    g.Data1 = static_cast<uint32_t>(v);
    if (!ReadHex(text, 10, 4, &v))
        return false;
    g.Data2 = static_cast<uint16_t>(v);
    if (!ReadHex(text, 15, 4, &v))
        return false;
    g.Data3 = static_cast<uint16_t>(v);
    // Each entry is the first digit of one byte; the step from 22 to 25 jumps the dash at 24.
    static const size_t kBytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!ReadHex(text, kBytePos[i], 2, &v))
            return false;
        g.Data4[i] = static_cast<uint8_t>(v);
    }
    *guid = g;
    return true;
}

std::wstring GuidToString(REFGUID g) {
    // The 38 characters and the terminator need 39.
    wchar_t buffer[40];
    std::swprintf(buffer, 40, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return buffer;
}

} // namespace platform

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
    if (!clsid)
        return E_INVALIDARG;
    if (!text) {
        *clsid = GUID_NULL;
        return S_OK;
    }
    return platform::ParseGuid(text, clsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT IIDFromString(LPCOLESTR text, LPIID iid) {
    if (!iid)
        return E_INVALIDARG;
    if (!text) {
        *iid = GUID_NULL;
        return S_OK;
    }
    return platform::ParseGuid(text, iid) ? S_OK : E_INVALIDARG;
}

int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int cchMax) {
    if (!buffer || cchMax < 39)
        return 0;
    std::wstring text = platform::GuidToString(guid);
    std::wmemcpy(buffer, text.c_str(), 39);
    return 39;
}

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) {
    if (!text)
        return E_INVALIDARG;
    auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
    if (!out) {
        *text = nullptr;
        return E_OUTOFMEMORY;
    }
    StringFromGUID2(clsid, out, 39);
    *text = out;
    return S_OK;
}

HRESULT StringFromIID(REFIID iid, LPOLESTR* text) {
    return StringFromCLSID(iid, text);
}

HRESULT CoCreateGuid(GUID* guid) {
    if (!guid)
        return E_INVALIDARG;
    uint8_t bytes[16];
    size_t got = 0;
    while (got < sizeof(bytes)) {
        ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
        if (n <= 0) {
            // The kernel pool is always there on supported systems; fall back rather than fail.
            std::random_device device;
            // Refills all 16 bytes, including those getrandom already delivered.
            for (auto& b : bytes)
                b = static_cast<uint8_t>(device());
            break;
        }
        // getrandom may return fewer bytes than asked, so the next call continues behind them.
        got += static_cast<size_t>(n);
    }
    std::memcpy(guid, bytes, sizeof(GUID));
    // The top four bits carry the version: 0xABCD becomes 0x4BCD.
    guid->Data3 = static_cast<uint16_t>((guid->Data3 & 0x0FFF) | 0x4000);
    // The top two bits become binary 10, the standard variant: 0xFF becomes 0xBF.
    guid->Data4[0] = static_cast<uint8_t>((guid->Data4[0] & 0x3F) | 0x80);
    return S_OK;
}
