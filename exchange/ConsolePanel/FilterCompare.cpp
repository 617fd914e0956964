/*
 * These functions keep no state between calls. Wildcards are matched by a hand-written scan, while
 * dates are read and written by the automation variant conversions, which therefore decide what
 * counts as a date. A failed conversion shows in the return value.
 */
#include "exchange/ConsolePanel/FilterCompare.h"

#include "platform/automation/AtlTypes.h"
#include "platform/automation/OleAuto.h"

namespace {

wchar_t UpperAscii(wchar_t c) {
    return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

// The platform's decimal separator for number texts.
constexpr wchar_t kDecimalSeparator = L'.';

std::wstring TextOf(const VARIANT& value) {
    return value.vt == VT_BSTR && value.bstrVal ? std::wstring(value.bstrVal, SysStringLen(value.bstrVal))
                                                : std::wstring();
}

} // namespace

bool MatchMask(const std::wstring& maskText, const std::wstring& textText) {
    std::wstring mask, text;
    for (wchar_t c : maskText)
        mask += UpperAscii(c);
    for (wchar_t c : textText)
        text += UpperAscii(c);
    size_t m = 0, t = 0;
    while (t < text.size() && m < mask.size() && mask[m] != L'*') {
        if (mask[m] != text[t] && mask[m] != L'?')
            return false;
        ++m;
        ++t;
    }
    // markMask is the mask position just after the last '*', markText the next text position to
    // retry from. One pair is enough, since an earlier '*' can keep its shortest match. "*AB" on
    // "AAB": the first A matches, B fails on the second A, so the scan goes back to mask 1 and
    // text 1, where AB fits.
    size_t markMask = 0, markText = 0;
    bool marked = false;
    while (t < text.size()) {
        if (m < mask.size() && mask[m] == L'*') {
            if (++m == mask.size())
                return true;
            markMask = m;
            markText = t + 1;
            marked = true;
        } else if (m < mask.size() && (mask[m] == text[t] || mask[m] == L'?')) {
            ++m;
            ++t;
        } else {
            if (!marked)
                return false;
            m = markMask;
            t = markText++;
        }
    }
    while (m < mask.size() && mask[m] == L'*')
        ++m;
    return m == mask.size();
}

int CompareDateValues(const std::wstring& first, const std::wstring& second) {
    CComVariant a(first.c_str()), b(second.c_str());
    if (FAILED(a.ChangeType(VT_DATE)) || FAILED(b.ChangeType(VT_DATE)) || a.vt != VT_DATE || b.vt != VT_DATE)
        return -1;
    if (a.date < b.date)
        return 1;
    if (a.date > b.date)
        return 2;
    return 0;
}

std::wstring FormatDateValue(const std::wstring& dateNumber) {
    std::wstring rebuilt;
    bool separated = false;
    for (wchar_t c : dateNumber) {
        // Digits stay, the first other character becomes the decimal point and later ones are
        // dropped: "39448,5" turns into "39448.5".
        if (c >= L'0' && c <= L'9')
            rebuilt += c;
        else if (!separated) {
            rebuilt += kDecimalSeparator;
            separated = true;
        }
    }
    CComVariant value(rebuilt.c_str());
    // The text becomes a number first, because a date variant is a count of days held as a double.
    // A failing stage leaves value as the last good one.
    for (VARTYPE stage : {VARTYPE(VT_R8), VARTYPE(VT_DATE), VARTYPE(VT_BSTR)}) {
        CComVariant next;
        if (FAILED(VariantChangeType(&next, &value, 0, stage)))
            break;
        value = next;
    }
    if (value.vt != VT_BSTR) {
        CComVariant text;
        VariantChangeType(&text, &value, 0, VT_BSTR);
        return TextOf(text);
    }
    return TextOf(value);
}
