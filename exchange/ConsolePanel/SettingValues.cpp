/*
 * Moves settings and name lists between the admin link and plain C++ types. Reads pack the wanted
 * names into an array, call the link and unpack the answer into a map, whose values AsInt and
 * AsText then convert. Every link call assigns its result to an HRXEx, which throws on failure, so
 * code after the call sees successful answers only.
 */
#include "exchange/ConsolePanel/SettingValues.h"

#include "exchange/ConsolePanel/ServerLinkImpl.h"

#include "Common/HRX.h"

#include <algorithm>
#include <cwctype>

#include <string.h>

namespace ConsolePanel {

namespace {

// The method pointer is the one difference between plain and protected reads, so both share the
// packing and the clean-up.
PropertyMap Read(HRESULT (IKRXExchAdminLink::*method)(BSTR, SAFEARRAY*, SAFEARRAY**), IKRXExchAdminLink& link,
                 const std::wstring& key, const std::vector<std::wstring>& names) {
    CVariantArray request;
    request.CreateArray(VT_BSTR, static_cast<ULONG>(names.size()), 0);
    for (size_t i = 0; i < names.size(); ++i)
        request.PutElement(static_cast<LONG>(i), CComVariant(names[i].c_str()));
    SAFEARRAY* values = nullptr;
    HRXEx hr;
    hr = (link.*method)(CComBSTR(key.c_str()), request.GetArray(), &values);
    // Takes over the returned array, so it is freed on every way out, also when the conversion to
    // a map throws.
    CVariantArray answer;
    answer.vt = VT_ARRAY | VT_VARIANT;
    answer.parray = values;
    PropertyMap map;
    ServiceUtils::SafeArrayPtr2Map(values, map);
    return map;
}

} // namespace

PropertyMap ReadSettings(IKRXExchAdminLink& link, const std::wstring& key,
                         const std::vector<std::wstring>& names) {
    return Read(&IKRXExchAdminLink::GetSettings, link, key, names);
}

PropertyMap ReadProtectedSettings(IKRXExchAdminLink& link, const std::wstring& key,
                                  const std::vector<std::wstring>& names) {
    return Read(&IKRXExchAdminLink::GetProtectedSettings, link, key, names);
}

void WipeSecret(BSTR secret) {
    // explicit_bzero is not optimised away as a plain memset before a free may be. The byte length
    // comes from the BSTR's own prefix, so characters behind an embedded NUL are wiped too.
    if (secret)
        explicit_bzero(secret, SysStringByteLen(secret));
}

void WriteSettings(IKRXExchAdminLink& link, const std::wstring& key, const PropertyMap& values) {
    CVariantArray pairs;
    SAFEARRAY* array = ServiceUtils::Map2SafeArray(values, pairs);
    HRXEx hr;
    hr = link.SetSettings(CComBSTR(key.c_str()), array);
}

std::vector<std::wstring> TakeNames(SAFEARRAY* names) {
    CVariantArray owner;
    owner.vt = VT_ARRAY | VT_BSTR;
    owner.parray = names;
    std::vector<std::wstring> out;
    LONG lower = 0;
    ULONG count = 0;
    if (names && CVariantArray::VectorBounds(names, &lower, &count))
        for (ULONG k = 0; k < count; ++k) {
            // The array need not start at 0: with a lower bound of 1 and three names, k runs 0 to
            // 2 and i runs 1 to 3.
            LONG i = lower + static_cast<LONG>(k);
            BSTR name = nullptr;
            // SafeArrayGetElement hands out a copy of the string, which is why it is freed below.
            // An element that cannot be read is skipped; a null one becomes an empty name.
            if (SUCCEEDED(SafeArrayGetElement(names, &i, &name))) {
                out.push_back(name ? std::wstring(name, SysStringLen(name)) : std::wstring());
                SysFreeString(name);
            }
        }
    return out;
}

std::vector<std::wstring> ProfileNames(IKRXExchAdminLink& link) {
    SAFEARRAY* names = nullptr;
    HRXEx hr;
    hr = link.GetProfilesList(CComBSTR(kProductRoot), &names);
    return TakeNames(names);
}

std::vector<std::wstring> GroupNames(IKRXExchAdminLink& link) {
    SAFEARRAY* names = nullptr;
    HRXEx hr;
    hr = link.GetGroupsList(CComBSTR(kProductRoot), &names);
    return TakeNames(names);
}

std::wstring TrimmedName(const std::wstring& text) {
    size_t first = text.find_first_not_of(L" \t\r\n");
    if (first == std::wstring::npos)
        return std::wstring();
    // For two blanks, "Sales" and a tab, first is 2 and the last kept position is 6, so 6 - 2 + 1
    // = 5 characters remain.
    return text.substr(first, text.find_last_not_of(L" \t\r\n") - first + 1);
}

bool SameName(const std::wstring& a, const std::wstring& b) {
    // The sizes are compared first because std::equal gets no end for b. Blanks are not trimmed
    // here; pass both names through TrimmedName where they should not count.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return std::towupper(x) == std::towupper(y);
           });
}

int AsInt(const CComVariant& value) {
    if (value.vt == VT_EMPTY)
        return 0;
    CComVariant number;
    if (FAILED(VariantChangeType(&number, &value, 0, VT_I4)) || number.vt != VT_I4) {
        // A stored DWORD above the signed range keeps its bits.
        if (SUCCEEDED(VariantChangeType(&number, &value, 0, VT_UI4)) && number.vt == VT_UI4)
            return static_cast<int>(number.ulVal);
        return 0;
    }
    return number.lVal;
}

std::wstring AsText(const CComVariant& value) {
    CComVariant text;
    // Numbers are converted to their text form as well; what cannot be converted reads as empty.
    if (value.vt == VT_EMPTY || FAILED(VariantChangeType(&text, &value, 0, VT_BSTR)) || text.vt != VT_BSTR ||
        !text.bstrVal)
        return std::wstring();
    // A registry text read with its terminating NUL counted ends there.
    std::wstring result(text.bstrVal, SysStringLen(text.bstrVal));
    size_t end = result.find(L'\0');
    if (end != std::wstring::npos)
        result.resize(end);
    return result;
}

} // namespace ConsolePanel
