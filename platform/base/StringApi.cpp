/*
 * Implements wide-string calls with Windows semantics on top of the C library and iconv. Both code
 * page converters build their whole result in a local string, with UTF-8 as the pivot for iconv
 * pages, and only then answer a size query, report a short buffer or copy. Upper- and
 * lower-casing, and through it the case-insensitive compares, go through one case locale that is
 * created on first use and shared from then on. The number formatters share one digit routine.
 * Only the two converters report failures through SetLastError.
 */
#include "platform/base/StringApi.h"

#include "platform/base/LastError.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <iconv.h>
#include <locale.h>
#include <string>

namespace {

// The static initializer runs the lambda once, on the first call, even when several threads arrive
// together. The handle is kept for the life of the process, so callers must not free it.
locale_t CaseLocale() {
    // The C.UTF-8 locale carries the full simple case maps; the process locale may not.
    static locale_t locale = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        // Where C.UTF-8 cannot be created, the plain C locale still gives the case functions a
        // handle to work with instead of a null one.
        return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    }();
    return locale;
}

bool IsUtf8Page(UINT codePage) {
    return codePage == CP_ACP || codePage == CP_THREAD_ACP || codePage == CP_UTF8;
}

// iconv name of a single-byte code page, empty when unknown.
std::string IconvName(UINT codePage) {
    switch (codePage) {
    case 20866:
        return "KOI8-R";
    case 21866:
        return "KOI8-U";
    case 28591:
        return "ISO-8859-1";
    case 28595:
        return "ISO-8859-5";
    case 20127:
        return "ASCII";
    default:
        // Page 1251 becomes "CP1251". A number that iconv does not know still yields a name here;
        // iconv_open then rejects it and the converters report ERROR_INVALID_PARAMETER.
        return "CP" + std::to_string(codePage);
    }
}

// One character through iconv; false when the target page lacks it.
bool ConvertOne(iconv_t cd, const char* in, size_t inLength, std::string* out) {
    char buffer[16];
    char* inPtr = const_cast<char*>(in);
    char* outPtr = buffer;
    size_t outLeft = sizeof(buffer);
    // Any result other than -1 counts as success. On failure nothing has been appended yet, so the
    // caller can add its substitute without removing partial output.
    if (iconv(cd, &inPtr, &inLength, &outPtr, &outLeft) == static_cast<size_t>(-1))
        return false;
    out->append(buffer, sizeof(buffer) - outLeft);
    return true;
}

// Compares at most count characters and returns exactly -1, 0 or 1; a null string counts as empty.
// Lower-casing decides the order: "a_" against "aB" compares '_' (95) with 'b' (98) and gives -1,
// while upper-casing would compare it with 'B' (66) and give 1.
int CompareFolded(const wchar_t* a, const wchar_t* b, size_t count) {
    if (!a)
        a = L"";
    if (!b)
        b = L"";
    for (size_t i = 0; i < count; ++i) {
        wchar_t ca = platform::ToLowerChar(a[i]), cb = platform::ToLowerChar(b[i]);
        if (ca != cb)
            return ca < cb ? -1 : 1;
        // Both characters are equal here, so a zero means both strings ended. This stop is what
        // lets callers pass SIZE_MAX as the count.
        if (ca == 0)
            return 0;
    }
    return 0;
}

// Null also falls in this range, so CharUpperW and CharLowerW treat it as character 0 and never
// dereference it.
bool IsCharPointer(const void* p) {
    return reinterpret_cast<uintptr_t>(p) < 0x10000;
}

// Collects digits from the lowest up, then writes them out in reverse: 26 in radix 16 yields 'a',
// then '1', and ends as "1a". The caller's buffer must hold the sign, the digits and the
// terminator, since no size is passed. A radix outside 2 to 36 gives an empty string.
wchar_t* FormatUnsigned(unsigned long long value, bool negative, wchar_t* buffer, int radix) {
    if (!buffer)
        return buffer;
    if (radix < 2 || radix > 36) {
        buffer[0] = 0;
        return buffer;
    }
    // The longest case is a 64-bit value in radix 2, which needs 64 digits.
    wchar_t digits[72];
    int n = 0;
    // The body runs before the test so that zero still produces one digit, "0".
    do {
        unsigned d = static_cast<unsigned>(value % static_cast<unsigned>(radix));
        digits[n++] = static_cast<wchar_t>(d < 10 ? L'0' + d : L'a' + d - 10);
        value /= static_cast<unsigned>(radix);
    } while (value);
    int pos = 0;
    if (negative)
        buffer[pos++] = L'-';
    while (n)
        buffer[pos++] = digits[--n];
    buffer[pos] = 0;
    return buffer;
}

} // namespace

namespace platform {
// One character maps to exactly one character, so the callers can convert text in place without
// its length changing.
wchar_t ToUpperChar(wchar_t c) {
    return static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), CaseLocale()));
}
wchar_t ToLowerChar(wchar_t c) {
    return static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), CaseLocale()));
}
} // namespace platform

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wide, int cchWide, LPSTR multiByte,
                        int cbMultiByte, LPCCH defaultChar, LPBOOL usedDefaultChar) {
    if (!wide || cchWide == 0 || cbMultiByte < 0 || (cbMultiByte > 0 && !multiByte) ||
        (multiByte && static_cast<const void*>(multiByte) == static_cast<const void*>(wide))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // With -1 the terminator is converted and counted too; with an explicit length the output gets
    // no terminator unless the input range contains one.
    size_t length = cchWide < 0 ? std::wcslen(wide) + 1 : static_cast<size_t>(cchWide);
    std::string out;
    if (usedDefaultChar)
        *usedDefaultChar = FALSE;
    if (IsUtf8Page(codePage)) {
        if (defaultChar || usedDefaultChar) {
            // Windows refuses a default character for UTF-8.
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        if (flags & WC_ERR_INVALID_CHARS) {
            for (size_t i = 0; i < length; ++i) {
                // The unsigned cast turns a negative wchar_t into a value above 0x10FFFF, so the
                // same test rejects it. Surrogates are refused even in pairs, because each wide
                // character is taken as a full code point.
                auto c = static_cast<uint32_t>(wide[i]);
                if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
                    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                    return 0;
                }
            }
        }
        out = platform::ToUtf8(std::wstring_view(wide, length));
    } else {
        iconv_t cd = iconv_open(IconvName(codePage).c_str(), "UTF-8");
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        // Only the first byte of defaultChar is used.
        const char fallback = defaultChar ? *defaultChar : '?';
        for (size_t i = 0; i < length; ++i) {
            std::string utf8 = platform::ToUtf8(std::wstring_view(wide + i, 1));
            if (!ConvertOne(cd, utf8.data(), utf8.size(), &out)) {
                // A call with null buffers returns the descriptor to its initial state, so a
                // failed character cannot affect the next one.
                iconv(cd, nullptr, nullptr, nullptr, nullptr);
                out.push_back(fallback);
                if (usedDefaultChar)
                    *usedDefaultChar = TRUE;
            }
        }
        iconv_close(cd);
    }
    if (cbMultiByte == 0)
        return static_cast<int>(out.size());
    // The size is checked before any copying, so a short buffer is left untouched.
    if (out.size() > static_cast<size_t>(cbMultiByte)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(multiByte, out.data(), out.size());
    return static_cast<int>(out.size());
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH multiByte, int cbMultiByte, LPWSTR wide,
                        int cchWide) {
    if (!multiByte || cbMultiByte == 0 || cchWide < 0 || (cchWide > 0 && !wide)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t length = cbMultiByte < 0 ? std::strlen(multiByte) + 1 : static_cast<size_t>(cbMultiByte);
    std::wstring out;
    if (IsUtf8Page(codePage)) {
        out = platform::FromUtf8(std::string_view(multiByte, length));
        // U+FFFD in the result may come from bad bytes or be real input, so the text is encoded
        // again and compared. The bytes EF BF BD come back unchanged and pass; a replaced bad byte
        // comes back different and fails.
        if ((flags & MB_ERR_INVALID_CHARS) && out.find(L'\xFFFD') != std::wstring::npos &&
            platform::ToUtf8(out) != std::string(multiByte, length)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
    } else {
        iconv_t cd = iconv_open("UTF-8", IconvName(codePage).c_str());
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        std::string utf8;
        for (size_t i = 0; i < length; ++i) {
            // Feeding one byte at a time relies on the page being single-byte, where every byte is
            // a whole character.
            if (!ConvertOne(cd, multiByte + i, 1, &utf8)) {
                iconv(cd, nullptr, nullptr, nullptr, nullptr);
                if (flags & MB_ERR_INVALID_CHARS) {
                    iconv_close(cd);
                    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                    return 0;
                }
                // These bytes are U+FFFD in UTF-8, so without MB_ERR_INVALID_CHARS an unmapped
                // byte becomes a replacement character and conversion goes on.
                utf8 += "\xEF\xBF\xBD";
            }
        }
        iconv_close(cd);
        out = platform::FromUtf8(utf8);
    }
    if (cchWide == 0)
        return static_cast<int>(out.size());
    if (out.size() > static_cast<size_t>(cchWide)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::wmemcpy(wide, out.data(), out.size());
    return static_cast<int>(out.size());
}

int lstrlenW(LPCWSTR text) {
    return text ? static_cast<int>(std::wcslen(text)) : 0;
}

LPWSTR lstrcpyW(LPWSTR target, LPCWSTR source) {
    if (!target || !source)
        return nullptr;
    return std::wcscpy(target, source);
}

LPWSTR lstrcpynW(LPWSTR target, LPCWSTR source, int length) {
    // A zero length returns target without writing, as there is no room even for the terminator; a
    // negative length or a null pointer otherwise gives nullptr.
    if (!target || !source || length <= 0)
        return length == 0 ? target : nullptr;
    int i = 0;
    for (; i < length - 1 && source[i]; ++i)
        target[i] = source[i];
    target[i] = 0;
    return target;
}

LPWSTR lstrcatW(LPWSTR target, LPCWSTR source) {
    if (!target || !source)
        return nullptr;
    return std::wcscat(target, source);
}

int lstrcmpW(LPCWSTR first, LPCWSTR second) {
    int r = std::wcscmp(first ? first : L"", second ? second : L"");
    // wcscmp promises only the sign of its result, so it is reduced to -1, 0 or 1.
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int lstrcmpiW(LPCWSTR first, LPCWSTR second) {
    return CompareFolded(first, second, SIZE_MAX);
}
int StrCmpIW(LPCWSTR first, LPCWSTR second) {
    return CompareFolded(first, second, SIZE_MAX);
}
int StrCmpNIW(LPCWSTR first, LPCWSTR second, int count) {
    // A negative count must stop here, because the cast to size_t would turn it into a huge limit.
    return count <= 0 ? 0 : CompareFolded(first, second, static_cast<size_t>(count));
}
int _wcsicmp(const wchar_t* first, const wchar_t* second) {
    return CompareFolded(first, second, SIZE_MAX);
}
int _wcsnicmp(const wchar_t* first, const wchar_t* second, size_t count) {
    return CompareFolded(first, second, count);
}

LPWSTR CharUpperW(LPWSTR textOrChar) {
    if (IsCharPointer(textOrChar))
        return reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(
            platform::ToUpperChar(static_cast<wchar_t>(reinterpret_cast<uintptr_t>(textOrChar)))));
    for (wchar_t* p = textOrChar; *p; ++p)
        *p = platform::ToUpperChar(*p);
    return textOrChar;
}

LPWSTR CharLowerW(LPWSTR textOrChar) {
    if (IsCharPointer(textOrChar))
        return reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(
            platform::ToLowerChar(static_cast<wchar_t>(reinterpret_cast<uintptr_t>(textOrChar)))));
    for (wchar_t* p = textOrChar; *p; ++p)
        *p = platform::ToLowerChar(*p);
    return textOrChar;
}

// Converts exactly length characters and does not stop at a terminator, so text must really hold
// that many.
DWORD CharUpperBuffW(LPWSTR text, DWORD length) {
    if (!text)
        return 0;
    for (DWORD i = 0; i < length; ++i)
        text[i] = platform::ToUpperChar(text[i]);
    return length;
}

DWORD CharLowerBuffW(LPWSTR text, DWORD length) {
    if (!text)
        return 0;
    for (DWORD i = 0; i < length; ++i)
        text[i] = platform::ToLowerChar(text[i]);
    return length;
}

int _wtoi(const wchar_t* text) {
    // _wtol has already clamped the value to 32 bits, so the cast loses nothing.
    return static_cast<int>(_wtol(text));
}

long _wtol(const wchar_t* text) {
    if (!text)
        return 0;
    // Windows clamps to the 32-bit range of long there.
    long long v = std::wcstoll(text, nullptr, 10);
    // "3000000000" becomes 2147483647. Parsing as long long leaves room to see the excess before
    // narrowing.
    if (v > 2147483647LL)
        v = 2147483647LL;
    if (v < -2147483648LL)
        v = -2147483648LL;
    return static_cast<long>(v);
}

// Only radix 10 shows a minus sign; other radixes print the 32-bit pattern, so -1 in radix 16
// gives "ffffffff". Widening before negating lets the smallest int, -2147483648, yield 2147483648
// without overflow.
wchar_t* _itow(int value, wchar_t* buffer, int radix) {
    if (radix == 10 && value < 0)
        return FormatUnsigned(0ULL - static_cast<unsigned long long>(static_cast<long long>(value)), true,
                              buffer, radix);
    return FormatUnsigned(static_cast<unsigned int>(value), false, buffer, radix);
}

wchar_t* _ultow(unsigned long value, wchar_t* buffer, int radix) {
    return FormatUnsigned(static_cast<unsigned long long>(value), false, buffer, radix);
}
