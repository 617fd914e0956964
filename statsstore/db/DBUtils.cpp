/*
 * Converts one column value between a VARIANT and UTF-8 text, passing through the declared type in
 * both directions. Real types use a fixed locale both ways, so what one function writes the other
 * can read.
 */
#include "statsstore/db/DBUtils.h"

#include "platform/base/Text.h"

namespace DBUtils {

namespace {

constexpr LCID kEnglishUS = 1033;

bool IsReal(VARTYPE type) {
    return type == VT_R8 || type == VT_DATE;
}

// Clears the copy whichever way the conversion leaves.
struct VariantCopyHolder {
    VARIANT v;
    explicit VariantCopyHolder(const VARIANT& source) {
        // VariantCopy clears its target first, so the target must already be a valid empty
        // VARIANT.
        VariantInit(&v);
        HRXEx hr;
        hr = VariantCopy(&v, &source);
    }
    ~VariantCopyHolder() { VariantClear(&v); }
};

} // namespace

bool VariantToText(VARIANT value, VARTYPE type, std::string& text) {
    text.clear();
    // The argument is the caller's bits, not an owned copy: work on a copy of our own.
    VariantCopyHolder copy(value);
    VARIANT& v = copy.v;
    if (v.vt == VT_EMPTY)
        return false;
    HRXEx hr;
    // Normalises the value before it becomes text: the string "007" in a VT_I4 column is written
    // as "7".
    if (v.vt != type)
        hr = VariantChangeType(&v, &v, 0, type);
    if (IsReal(type))
        hr = VariantChangeTypeEx(&v, &v, kEnglishUS, VARIANT_NOUSEROVERRIDE, VT_BSTR);
    else if (type != VT_BSTR)
        hr = VariantChangeType(&v, &v, 0, VT_BSTR);
    // Taking the length from the BSTR keeps embedded null characters.
    text = platform::ToUtf8(std::wstring_view(v.bstrVal ? v.bstrVal : L"", SysStringLen(v.bstrVal)));
    return true;
}

void TextToVariant(const char* text, VARTYPE type, VARIANT* result) {
    VariantClear(result);
    if (!text)
        return;
    std::wstring wide = platform::FromUtf8(text);
    BSTR bstr = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    if (!bstr)
        throw HRXEx(E_OUTOFMEMORY);
    // The result owns the string before the conversion runs, so a failed change does not leak it.
    result->vt = VT_BSTR;
    result->bstrVal = bstr;
    HRXEx hr;
    if (IsReal(type))
        hr = VariantChangeTypeEx(result, result, kEnglishUS, VARIANT_NOUSEROVERRIDE, type);
    else if (type != VT_BSTR)
        hr = VariantChangeType(result, result, 0, type);
}

} // namespace DBUtils
