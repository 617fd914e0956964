/*
 * Converts strings between a code page and wide characters, sizing each block from the input
 * length instead of asking the conversion first.
 */
#include "scanbridge/engineclient/code_page.h"

#include "platform/base/StringApi.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace kyrix {

void to_wide(UINT code_page, wchar_t** out, const char* s) {
    if (!out)
        return;
    *out = nullptr;
    if (!s)
        return;
    size_t length = std::strlen(s);
    // Three characters get 2 * (3 + 2) = 10 elements; an empty string gets one, for the
    // terminator.
    size_t capacity = length ? 2 * (length + 2) : 1;
    auto* w = static_cast<wchar_t*>(std::malloc(capacity * sizeof(wchar_t)));
    if (!w)
        return;
    w[0] = 0;
    // Length -1 makes the conversion include the terminator. After a refusal the first element is
    // zeroed again, in case output was already written.
    if (length && MultiByteToWideChar(code_page, 0, s, -1, w, int(capacity)) == 0)
        w[0] = 0;
    *out = w;
}

void to_narrow(UINT code_page, char** out, const wchar_t* w) {
    if (!out)
        return;
    *out = nullptr;
    if (!w)
        return;
    size_t length = std::wcslen(w);
    // Three wide characters get 6 * (3 + 2) = 30 bytes, as one may need several bytes.
    size_t capacity = length ? 6 * (length + 2) : 1;
    auto* s = static_cast<char*>(std::malloc(capacity));
    if (!s)
        return;
    s[0] = 0;
    if (length && WideCharToMultiByte(code_page, 0, w, -1, s, int(capacity), nullptr, nullptr) == 0)
        s[0] = 0;
    *out = s;
}

} // namespace kyrix
