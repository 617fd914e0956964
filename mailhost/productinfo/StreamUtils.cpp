/*
 * Reads the low half of a COM stream's size and appends a VARIANT's text to a wide string,
 * releasing temporary COM memory on the way.
 */
#include "mailhost/productinfo/StreamUtils.h"

#include "Common/HRX.h"

#include "platform/base/Memory.h"

#include <cwchar>

ULONG GetStreamSize(IStream* stream) {
    HRXEx hr;
    if (!stream)
        hr = E_POINTER;
    STATSTG stat{};
    hr = stream->Stat(&stat, STATFLAG_DEFAULT);
    // STATFLAG_DEFAULT makes Stat allocate the stream's name, which the caller must free.
    CoTaskMemFree(stat.pwcsName);
    return static_cast<ULONG>(stat.cbSize.QuadPart & 0xFFFFFFFFu);
}

std::wstring& AppendVariantToString(std::wstring& text, const VARIANT* value) {
    VARIANT copy;
    VariantInit(&copy);
    try {
        if (value && SUCCEEDED(VariantChangeType(&copy, value, VARIANT_ALPHABOOL, VT_BSTR)) &&
            copy.vt == VT_BSTR && copy.bstrVal)
            text.append(copy.bstrVal, std::wcslen(copy.bstrVal));
    } catch (...) {
        VariantClear(&copy);
        throw;
    }
    VariantClear(&copy);
    return text;
}
