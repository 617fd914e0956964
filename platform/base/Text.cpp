/*
 * Converts wide strings, held as one code point per element, to and from UTF-8 and UTF-16LE bytes.
 * The public functions share no state: each walks its input once from left to right and returns a
 * new string. None of them reports failure; the UTF-8 pair and the UTF-16LE decoder write U+FFFD
 * where the input is malformed, so a round trip does not restore such input.
 */
#include "platform/base/Text.h"

namespace platform {
namespace {

void AppendUtf8(std::string& out, uint32_t cp) {
    // Surrogates and values above 0x10FFFF have no UTF-8 form, so they are replaced before the
    // length is chosen; U+FFFD then takes the three-byte branch.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = 0xFFFD;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // U+20AC gives E2 82 AC: the top four bits are 2, the middle six are 2 and the low six are
        // 0x2C.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

} // namespace

std::string ToUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0, n = text.size();
    while (i < n) {
        // Mail text is mostly ASCII: copy a run at once instead of a push per character.
        size_t run = i;
        // The unsigned cast keeps a negative wchar_t out of the ASCII run, where wchar_t is
        // signed.
        while (run < n && static_cast<uint32_t>(text[run]) < 0x80)
            ++run;
        if (run > i) {
            size_t at = out.size();
            out.resize(at + (run - i));
            char* p = out.data() + at;
            for (size_t k = i; k < run; ++k)
                *p++ = static_cast<char>(text[k]);
            i = run;
            continue;
        }
        AppendUtf8(out, static_cast<uint32_t>(text[i++]));
    }
    return out;
}

std::wstring FromUtf8(std::string_view bytes) {
    // Every byte yields at most one character, so the text is written in place.
    std::wstring out(bytes.size(), L'\0');
    wchar_t* o = out.data();
    size_t i = 0, n = bytes.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            *o++ = static_cast<wchar_t>(c);
            ++i;
            continue;
        }
        uint32_t cp;
        size_t len;
        if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
        } else {
            *o++ = L'\xFFFD';
            ++i;
            continue;
        }
        // A sequence cut short by the end of the input yields one U+FFFD for the whole remaining
        // tail.
        if (i + len > n) {
            *o++ = L'\xFFFD';
            break;
        }
        bool ok = true;
        for (size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(bytes[i + k]);
            if ((cc & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Indexed by sequence length: the smallest code point that needs that many bytes. It
        // rejects overlong forms, such as C0 80, which decodes to 0 and is below 0x80.
        static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (!ok || cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            *o++ = L'\xFFFD';
            // A complete but forbidden sequence is skipped whole. A broken one advances a single
            // byte, so the bytes after it are decoded afresh: E2 41 42 becomes U+FFFD, A, B.
            i += ok ? len : 1;
            continue;
        }
        *o++ = static_cast<wchar_t>(cp);
        i += len;
    }
    out.resize(static_cast<size_t>(o - out.data()));
    return out;
}

std::string ToUtf16LE(std::wstring_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    auto unit = [&out](uint32_t u) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>((u >> 8) & 0xFF));
    };
    for (wchar_t wc : text) {
        uint32_t cp = static_cast<uint32_t>(wc);
        if (cp > 0x10FFFF)
            cp = 0xFFFD;
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, whose upper ten bits are 0x3D and lower ten 0x200, so the
            // units are D83D and DE00.
            cp -= 0x10000;
            unit(0xD800 | (cp >> 10));
            unit(0xDC00 | (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

std::wstring FromUtf16LE(std::string_view bytes) {
    std::wstring out;
    out.reserve(bytes.size() / 2);
    size_t n = bytes.size() / 2;
    auto at = [&bytes](size_t i) {
        // Going through unsigned char stops a byte of 0x80 or more from being sign-extended into
        // the high bits.
        return static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i])) |
               (static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8);
    };
    for (size_t i = 0; i < n; ++i) {
        uint32_t u = at(i);
        // The second unit is consumed only if it completes a pair. D83D followed by 0041 therefore
        // gives U+FFFD and then A.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
            uint32_t v = at(i + 1);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00)));
                ++i;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF)
            u = 0xFFFD;
        out.push_back(static_cast<wchar_t>(u));
    }
    return out;
}

} // namespace platform
