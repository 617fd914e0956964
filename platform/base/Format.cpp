/*
 * Expands printf-style format strings into std::string or std::wstring through one template, Run,
 * shared by the narrow and wide entry points. Run walks the format once, gathers each conversion's
 * flags, width, precision and length into a Spec, pulls the matching argument, and passes both to
 * an integer, float or text helper that appends to the output. Sizes and text rules follow the
 * Windows convention: l means 32 bits, and plain s takes the format's own character width.
 * Arguments are consumed strictly in format order, so each branch must read exactly the type the
 * caller passed.
 */
#include "platform/base/Format.h"

#include "platform/base/Text.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

// Names how large an argument to fetch, not how to print it. Long32 reads an int just as Default
// does, and Pointer, set by I, z, t and j, reads 64 bits. LongDouble matters only to floating
// conversions.
enum class Length { Default, Char, Short, Long32, Long64, Pointer, LongDouble };

// One parsed conversion. A negative precision means none was given, which differs from an explicit
// 0: integer zero prints as "0" in the first case and as nothing in the second.
struct Spec {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    int width = 0;
    int precision = -1;
    Length length = Length::Default;
};

template <class C> size_t Len(const C* s) {
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

// Turns n bytes of narrow text into the output type: unchanged for char, decoded from UTF-8 for
// wchar_t. The result can therefore have a different length from n.
template <class C> std::basic_string<C> Widen(const char* s, size_t n);
template <> std::basic_string<char> Widen<char>(const char* s, size_t n) {
    return std::string(s, n);
}
template <> std::basic_string<wchar_t> Widen<wchar_t>(const char* s, size_t n) {
    return platform::FromUtf8(std::string_view(s, n));
}
// The reverse of Widen for wide input: encoded as UTF-8 for char output, copied for wchar_t. One
// wide character may become several bytes.
template <class C> std::basic_string<C> FromWide(const wchar_t* s, size_t n);
template <> std::basic_string<char> FromWide<char>(const wchar_t* s, size_t n) {
    return platform::ToUtf8(std::wstring_view(s, n));
}
template <> std::basic_string<wchar_t> FromWide<wchar_t>(const wchar_t* s, size_t n) {
    return std::wstring(s, n);
}

// Width is a minimum, so longer text is never cut here. It counts output units, which for narrow
// output are UTF-8 bytes rather than visible characters. Filling is always with spaces; zero
// filling has to happen before this call.
template <class C> void Pad(std::basic_string<C>& out, const std::basic_string<C>& body, const Spec& spec) {
    size_t width = spec.width > 0 ? static_cast<size_t>(spec.width) : 0;
    if (body.size() >= width) {
        out += body;
    } else if (spec.left) {
        out += body;
        out.append(width - body.size(), C(' '));
    } else {
        out.append(width - body.size(), C(' '));
        out += body;
    }
}

// Builds the digits from an unsigned magnitude, then applies precision, prefix, zero fill and
// width in that order. For example, 255 with "%#06x" gives "ff", prefix "0x", two fill zeros
// because 4 of 6 places are taken, and so "0x00ff".
template <class C>
void FormatInteger(std::basic_string<C>& out, unsigned long long magnitude, bool negative, C conv,
                   const Spec& spec, bool isSigned) {
    int base = 10;
    const char* digits = "0123456789abcdef";
    if (conv == C('o'))
        base = 8;
    else if (conv == C('x'))
        base = 16;
    else if (conv == C('X') || conv == C('p')) {
        base = 16;
        digits = "0123456789ABCDEF";
    }
    std::basic_string<C> number;
    while (magnitude) {
        number.insert(number.begin(), C(digits[magnitude % static_cast<unsigned>(base)]));
        magnitude /= static_cast<unsigned>(base);
    }
    // Zero produces no digits in the loop, and this must be noted before precision adds any,
    // because zero gets no 0x prefix.
    bool zeroValue = number.empty();
    // The default precision of 1 is what makes a plain zero print as "0".
    int precision = spec.precision < 0 ? 1 : spec.precision;
    if (number.size() < static_cast<size_t>(precision))
        number.insert(number.begin(), static_cast<size_t>(precision) - number.size(), C('0'));
    std::basic_string<C> prefix;
    if (isSigned) {
        if (negative)
            prefix = std::basic_string<C>(1, C('-'));
        else if (spec.plus)
            prefix = std::basic_string<C>(1, C('+'));
        else if (spec.space)
            prefix = std::basic_string<C>(1, C(' '));
    }
    if (spec.alt && !zeroValue) {
        if (base == 16 && conv != C('p')) {
            prefix += C('0');
            // Appending the conversion letter itself keeps the case matched: 0x with x, 0X with X.
            prefix += conv;
        } else if (base == 8 && (number.empty() || number[0] != C('0'))) {
            number.insert(number.begin(), C('0'));
        }
    }
    // Covers "%#.0o" with zero, where precision left no digits but the alternate octal form still
    // prints one "0".
    if (spec.alt && base == 8 && number.empty())
        number = std::basic_string<C>(1, C('0'));
    // Left alignment or an explicit precision cancels the zero flag. The zeros go into number, not
    // in front of prefix, so -5 with "%05d" becomes "-0005".
    if (spec.zero && !spec.left && spec.precision < 0 && spec.width > 0) {
        size_t total = prefix.size() + number.size();
        if (total < static_cast<size_t>(spec.width))
            number.insert(number.begin(), static_cast<size_t>(spec.width) - total, C('0'));
    }
    Pad(out, prefix + number, spec);
}

// Rebuilds a narrow format and leaves the conversion to snprintf, which also handles width and
// flags, so Pad is not used. The L is always added because value is a long double whatever the
// caller passed: "%-8.2f" becomes "%-8.2Lf".
template <class C> void FormatFloat(std::basic_string<C>& out, long double value, C conv, const Spec& spec) {
    std::string f = "%";
    if (spec.left)
        f += '-';
    if (spec.plus)
        f += '+';
    if (spec.space)
        f += ' ';
    if (spec.alt)
        f += '#';
    if (spec.zero)
        f += '0';
    if (spec.width > 0)
        f += std::to_string(spec.width);
    if (spec.precision >= 0)
        f += "." + std::to_string(spec.precision);
    f += 'L';
    f += static_cast<char>(conv);
    char buffer[512];
    int n = std::snprintf(buffer, sizeof(buffer), f.c_str(), value);
    if (n < 0)
        return;
    // snprintf returns the full length needed even when it truncates, so a result that does not
    // fit is printed again into a string of exactly that size plus the terminator.
    if (static_cast<size_t>(n) < sizeof(buffer)) {
        out += Widen<C>(buffer, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), f.c_str(), value);
    out += Widen<C>(big.data(), static_cast<size_t>(n));
}

// Precision is a maximum here, counted in output units. It also applies to single characters, so
// "%.0c" prints only its padding.
template <class C> void FormatText(std::basic_string<C>& out, std::basic_string<C> text, const Spec& spec) {
    if (spec.precision >= 0 && text.size() > static_cast<size_t>(spec.precision))
        text.resize(static_cast<size_t>(spec.precision));
    Pad(out, text, spec);
}

// Takes a pointer to the va_list so that each va_arg advances the caller's own list. A null format
// gives an empty string.
template <class C> std::basic_string<C> Run(const C* format, va_list* ap) {
    std::basic_string<C> out;
    if (!format)
        return out;
    const bool wideFormat = sizeof(C) == sizeof(wchar_t);
    for (const C* p = format; *p;) {
        if (*p != C('%')) {
            out += *p++;
            continue;
        }
        // Remembers where the conversion began, so that an incomplete or unknown one can be copied
        // out as written.
        const C* start = p++;
        if (*p == C('%')) {
            out += C('%');
            ++p;
            continue;
        }
        Spec spec;
        // Flags may come in any order and repeat. A leading 0 is taken here and never reaches the
        // width: "%08d" gives the zero flag and width 8.
        for (;; ++p) {
            if (*p == C('-'))
                spec.left = true;
            else if (*p == C('+'))
                spec.plus = true;
            else if (*p == C(' '))
                spec.space = true;
            else if (*p == C('#'))
                spec.alt = true;
            else if (*p == C('0'))
                spec.zero = true;
            else
                break;
        }
        if (*p == C('*')) {
            spec.width = va_arg(*ap, int);
            // A negative width argument means left alignment with the absolute value, so -6 acts
            // like "%-6".
            if (spec.width < 0) {
                spec.left = true;
                spec.width = -spec.width;
            }
            ++p;
        } else {
            while (*p >= C('0') && *p <= C('9'))
                spec.width = spec.width * 10 + (*p++ - C('0'));
        }
        if (*p == C('.')) {
            ++p;
            spec.precision = 0;
            if (*p == C('*')) {
                // A negative value needs no handling, since every user of precision treats it as
                // not given.
                spec.precision = va_arg(*ap, int);
                ++p;
            } else {
                while (*p >= C('0') && *p <= C('9'))
                    spec.precision = spec.precision * 10 + (*p++ - C('0'));
            }
        }
        // Explicit text width: 0 none, 1 narrow, 2 wide.
        int textWidth = 0;
        // Longer modifiers are tested before their own prefixes: hh before h, ll before l, I64 and
        // I32 before I. Otherwise the rest would be taken for the conversion letter. The tests
        // stop at the first mismatch, so they do not read past the terminator.
        if (p[0] == C('h') && p[1] == C('h')) {
            spec.length = Length::Char;
            p += 2;
        } else if (p[0] == C('h')) {
            spec.length = Length::Short;
            textWidth = 1;
            ++p;
        } else if (p[0] == C('l') && p[1] == C('l')) {
            spec.length = Length::Long64;
            p += 2;
        } else if (p[0] == C('l') || p[0] == C('w')) {
            spec.length = Length::Long32;
            textWidth = 2;
            ++p;
        } else if (p[0] == C('I') && p[1] == C('6') && p[2] == C('4')) {
            spec.length = Length::Long64;
            p += 3;
        } else if (p[0] == C('I') && p[1] == C('3') && p[2] == C('2')) {
            spec.length = Length::Long32;
            p += 3;
        } else if (p[0] == C('I') || p[0] == C('z') || p[0] == C('t') || p[0] == C('j')) {
            spec.length = Length::Pointer;
            ++p;
        } else if (p[0] == C('L')) {
            spec.length = Length::LongDouble;
            ++p;
        }
        C conv = *p;
        if (!conv) {
            out.append(start, p);
            break;
        }
        ++p;
        switch (conv) {
        case C('d'):
        case C('i'): {
            long long v;
            switch (spec.length) {
            case Length::Char:
                // Variadic calls promote char and short to int, so an int is fetched and then
                // narrowed: 257 with "%hhd" prints 1.
                v = static_cast<signed char>(va_arg(*ap, int));
                break;
            case Length::Short:
                v = static_cast<short>(va_arg(*ap, int));
                break;
            case Length::Long64:
            case Length::Pointer:
                v = va_arg(*ap, long long);
                break;
            default:
                v = va_arg(*ap, int);
                break;
            }
            // Negating in unsigned arithmetic keeps the smallest long long valid, as its magnitude
            // does not fit in the signed type.
            unsigned long long m =
                v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
            FormatInteger(out, m, v < 0, conv, spec, true);
            break;
        }
        case C('u'):
        case C('o'):
        case C('x'):
        case C('X'): {
            unsigned long long v;
            switch (spec.length) {
            case Length::Char:
                v = static_cast<unsigned char>(va_arg(*ap, unsigned));
                break;
            case Length::Short:
                v = static_cast<unsigned short>(va_arg(*ap, unsigned));
                break;
            case Length::Long64:
            case Length::Pointer:
                v = va_arg(*ap, unsigned long long);
                break;
            default:
                v = va_arg(*ap, unsigned);
                break;
            }
            FormatInteger(out, v, false, conv, spec, false);
            break;
        }
        case C('p'): {
            auto v = reinterpret_cast<uintptr_t>(va_arg(*ap, void*));
            Spec pointerSpec = spec;
            // Prints every digit of the address in upper case without a prefix: 16 digits with
            // 8-byte pointers, so null is all zeros. Setting a precision also disables the zero
            // flag.
            pointerSpec.precision = static_cast<int>(2 * sizeof(void*));
            pointerSpec.alt = false;
            FormatInteger(out, v, false, conv, pointerSpec, false);
            break;
        }
        case C('c'):
        case C('C'): {
            // With no explicit h, l or w, lowercase c follows the format's width and uppercase C
            // means the opposite one. In a wide format c is wide and C narrow; in a narrow format
            // it is the reverse.
            bool wide = textWidth == 2 || (textWidth == 0 && ((conv == C('c')) == wideFormat));
            if (wide) {
                wchar_t c = static_cast<wchar_t>(va_arg(*ap, int));
                FormatText(out, FromWide<C>(&c, 1), spec);
            } else {
                char c = static_cast<char>(va_arg(*ap, int));
                FormatText(out, Widen<C>(&c, 1), spec);
            }
            break;
        }
        case C('s'):
        case C('S'): {
            // Same rule as for characters: s matches the format's width, S is the opposite, and h,
            // l or w override both.
            bool wide = textWidth == 2 || (textWidth == 0 && ((conv == C('s')) == wideFormat));
            if (wide) {
                const wchar_t* s = va_arg(*ap, const wchar_t*);
                if (!s)
                    s = L"(null)";
                // The full length is measured before precision is applied, so the string must be
                // terminated even when a precision is given.
                size_t n = Len(s);
                // Cuts in source units before conversion, so text beyond the limit is not
                // converted. FormatText then applies the same limit to the converted units.
                if (spec.precision >= 0 && n > static_cast<size_t>(spec.precision))
                    n = static_cast<size_t>(spec.precision);
                FormatText(out, FromWide<C>(s, n), spec);
            } else {
                const char* s = va_arg(*ap, const char*);
                if (!s)
                    s = "(null)";
                size_t n = std::strlen(s);
                if (spec.precision >= 0 && n > static_cast<size_t>(spec.precision))
                    n = static_cast<size_t>(spec.precision);
                FormatText(out, Widen<C>(s, n), spec);
            }
            break;
        }
        case C('e'):
        case C('E'):
        case C('f'):
        case C('F'):
        case C('g'):
        case C('G'):
        case C('a'):
        case C('A'): {
            long double v =
                spec.length == Length::LongDouble ? va_arg(*ap, long double) : va_arg(*ap, double);
            FormatFloat(out, v, conv, spec);
            break;
        }
        // Prints and stores nothing, but still consumes the pointer so that later conversions read
        // their own arguments.
        case C('n'):
            (void)va_arg(*ap, void*);
            break;
        default:
            // Unknown conversions appear unchanged in the output and fetch no value, apart from
            // any taken by a * width or precision.
            out.append(start, p);
            break;
        }
    }
    return out;
}

} // namespace

namespace platform {

std::wstring VFormatW(const wchar_t* format, va_list args) {
    va_list ap;
    // The copy leaves the caller's list where it was. It also gives a true va_list to point at:
    // where that type is an array, the parameter has decayed to a pointer and its address would
    // have the wrong type.
    va_copy(ap, args);
    std::wstring out = Run<wchar_t>(format, &ap);
    va_end(ap);
    return out;
}

std::wstring FormatW(const wchar_t* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::wstring out = Run<wchar_t>(format, &ap);
    va_end(ap);
    return out;
}

std::string VFormatA(const char* format, va_list args) {
    va_list ap;
    va_copy(ap, args);
    std::string out = Run<char>(format, &ap);
    va_end(ap);
    return out;
}

std::string FormatA(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string out = Run<char>(format, &ap);
    va_end(ap);
    return out;
}

} // namespace platform

// Writes at most 1023 characters plus the terminator, so the buffer needs room for up to 1024
// wchar_t. The return value excludes the terminator, and a null buffer returns 0 with nothing
// formatted.
int wvsprintfW(LPWSTR buffer, LPCWSTR format, va_list args) {
    if (!buffer)
        return 0;
    std::wstring text = platform::VFormatW(format, args);
    if (text.size() > 1023)
        text.resize(1023);
    // The extra unit copies the terminator that c_str guarantees, including after the resize.
    std::wmemcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
}

int wsprintfW(LPWSTR buffer, LPCWSTR format, ...) {
    va_list ap;
    va_start(ap, format);
    // The callee works on its own copy of the list, so ap still belongs to this function and must
    // be ended here.
    int n = wvsprintfW(buffer, format, ap);
    va_end(ap);
    return n;
}
