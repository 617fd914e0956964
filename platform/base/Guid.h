// GUID text forms and generation.
//
// The registry form is braced, 38 characters: "{00000000-0000-0000-0000-000000000000}".
// Parsing accepts hex digits of either case; formatting writes upper case.
// Provides: CLSIDFromString, IIDFromString, StringFromGUID2, StringFromCLSID,
// StringFromIID, CoCreateGuid. Differences from Windows: CLSIDFromString takes no
// ProgIDs (every caller here passes braced text).
#pragma once

#include "platform/base/Memory.h"
#include "platform/base/WinTypes.h"

#include <string>

// Braced text to GUID; a null text gives GUID_NULL. Bad text gives CO_E_CLASSSTRING.
HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
// As CLSIDFromString; bad text gives E_INVALIDARG.
HRESULT IIDFromString(LPCOLESTR text, LPIID iid);
// Writes the braced upper-case form; returns the characters written including the
// terminator (39), or 0 when the buffer holds fewer than 39.
int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int cchMax);
// The braced form in a CoTaskMemAlloc'd string that the caller frees with CoTaskMemFree.
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);
HRESULT StringFromIID(REFIID iid, LPOLESTR* text);
// A random (version 4) GUID.
HRESULT CoCreateGuid(GUID* guid);

namespace platform {
// The braced upper-case form as a string.
std::wstring GuidToString(REFGUID guid);
// Parses the braced form (braces required); false on anything else.
bool ParseGuid(const wchar_t* text, GUID* guid);
} // namespace platform
