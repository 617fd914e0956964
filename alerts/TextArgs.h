// The texts the notifiers take from their callers: a BSTR (null reads as empty) and
// the attachment list as a SAFEARRAY.
#pragma once

#include "Common/HRX.h"
#include "platform/automation/AtlTypes.h"
#include "platform/automation/OleAuto.h"

#include <string>
#include <vector>

namespace alerts {

inline std::wstring Text(BSTR text) {
    return text ? std::wstring(text, SysStringLen(text)) : std::wstring();
}

} // namespace alerts

// The texts of a SAFEARRAY of BSTR (or of VARIANTs holding BSTRs) in index order; a
// null array gives an empty list. Throws HRXEx.
inline void SafeArrayToStringVector(SAFEARRAY* array, std::vector<std::wstring>& out) {
    out.clear();
    if (!array)
        return;
    HRXEx hr;
    VARTYPE type = VT_EMPTY;
    hr = SafeArrayGetVartype(array, &type);
    if (type != VT_BSTR && type != VT_VARIANT)
        throw HRXEx(DISP_E_TYPEMISMATCH);
    LONG low = 0, high = -1;
    hr = SafeArrayGetLBound(array, 1, &low);
    hr = SafeArrayGetUBound(array, 1, &high);
    for (LONG i = low; i <= high; ++i) {
        if (type == VT_BSTR) {
            CComBSTR element;
            hr = SafeArrayGetElement(array, &i, &element.m_str);
            out.push_back(alerts::Text(element.m_str));
        } else {
            CComVariant element;
            hr = SafeArrayGetElement(array, &i, &element);
            if (element.vt != VT_BSTR)
                throw HRXEx(DISP_E_TYPEMISMATCH);
            out.push_back(alerts::Text(element.bstrVal));
        }
    }
}
