/*
 * Pairs up percent signs in one pass, copying the text between pairs and replacing each pair by
 * its macro.
 */
#include "mailhost/registration/NotificationsBuilder.h"

void CNotificationsBuilderImpl::ExpandMacroses(const std::wstring& text, const MacrosMap& macros,
                                               std::wstring& output) {
    // Built left to right into a new text, which keeps the cost linear in the output.
    std::wstring result;
    result.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t open = text.find(L'%', pos);
        if (open == std::wstring::npos)
            break;
        size_t close = text.find(L'%', open + 1);
        if (close == std::wstring::npos)
            break;
        result.append(text, pos, open - pos);
        // With State set to "ok", "a%State%b" has its signs at 1 and 7 and becomes "aokb".
        auto it = macros.find(text.substr(open + 1, close - open - 1));
        if (it != macros.end())
            result += it->second;
        pos = close + 1;
    }
    result.append(text, pos, std::wstring::npos);
    // Swapping last lets output be the same string as text.
    output.swap(result);
}
