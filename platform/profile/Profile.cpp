/*
 * Each lookup reads the whole INI file, decodes it to wide text, parses it into sections and
 * entries, and copies the answer into the caller's buffer. LoadText picks the decoder from the
 * leading bytes, Parse sees decoded text alone, and CopyOut and CopyList do the cutting to size.
 * No parsed data outlives a call; what stays behind is the last error, which
 * GetPrivateProfileStringW sets on every path. GetPrivateProfileIntW is a string lookup followed
 * by digit parsing.
 */
#include "platform/profile/Profile.h"

#include "platform/base/LastError.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"

#include <cwctype>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Entry {
    std::wstring key;
    std::wstring value;
};

// Sections and entries stay in file order with duplicates kept, so a search that stops at the
// first match finds the earliest one.
struct Section {
    std::wstring name;
    std::vector<Entry> entries;
};

bool IsBlank(wchar_t c) {
    return c == L' ' || c == L'\t';
}

std::wstring Trim(const std::wstring& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b]))
        ++b;
    while (e > b && IsBlank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

// Folds one character at a time with towupper, so names of different length cannot match.
bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towupper(a[i]) != std::towupper(b[i]))
            return false;
    return true;
}

// Decodes UTF-8 leniently: every byte that does not start a well-formed sequence
// becomes U+FFFD, so a damaged file still parses.
std::wstring DecodeUtf8(const std::string& bytes) {
    std::wstring out;
    size_t i = 0, n = bytes.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        // The top bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes. A stray
        // continuation byte matches no pattern and gives 0.
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // The length check also keeps bytes[i + k] below inside the data when a sequence is cut
        // off at the end.
        if (len == 0 || i + len > n) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        bool ok = true;
        for (int k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(bytes[i + k]);
            if ((cc & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Advances by one byte, not by len, so that a good character after a bad lead byte
        // survives: C3 28 becomes U+FFFD and then "(".
        if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += len;
    }
    return out;
}

// Fails when the file cannot be opened; an empty file succeeds with empty text.
bool LoadText(LPCWSTR fileName, std::wstring* text) {
    std::ifstream in(platform::ToUtf8(fileName), std::ios::binary);
    if (!in)
        return false;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        // A mark left in place would become the first character of the first line and hide a "["
        // there.
        bytes.erase(0, 2);
        if (bytes.size() % 2)
            bytes.pop_back();
        *text = platform::FromUtf16LE(bytes);
    } else {
        if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
            bytes.erase(0, 3);
        *text = DecodeUtf8(bytes);
    }
    return true;
}

std::vector<Section> Parse(const std::wstring& text) {
    std::vector<Section> sections;
    size_t pos = 0;
    // The test includes pos == size, which yields an empty last line that is skipped; pos then
    // passes the size and the loop ends.
    while (pos <= text.size()) {
        size_t end = text.find_first_of(L"\r\n", pos);
        if (end == std::wstring::npos)
            end = text.size();
        std::wstring line = Trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (end < text.size() && text[end] == L'\r' && pos < text.size() && text[pos] == L'\n')
            ++pos;
        if (line.empty())
            continue;
        if (line[0] == L'[') {
            size_t close = line.find(L']');
            Section s;
            // Without a "]" the name runs to the end of the line, so "[s" opens section "s". Text
            // after the "]" is ignored.
            s.name = Trim(line.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1));
            sections.push_back(std::move(s));
            continue;
        }
        size_t eq = line.find(L'=');
        // An entry ahead of the first section has no owner, and sections.back() below needs at
        // least one section.
        if (sections.empty() || eq == std::wstring::npos)
            continue;
        Entry e;
        e.key = Trim(line.substr(0, eq));
        e.value = Trim(line.substr(eq + 1));
        // Quotes go after trimming, so spaces inside them survive. The size test stops a lone
        // quote from matching itself as both ends.
        if (e.value.size() >= 2 && (e.value[0] == L'"' || e.value[0] == L'\'') &&
            e.value.back() == e.value[0])
            e.value = e.value.substr(1, e.value.size() - 2);
        sections.back().entries.push_back(std::move(e));
    }
    return sections;
}

// A null buffer or zero size writes nothing; the test must come first because size - 1 would wrap
// around. With size 6, "abcdef" is cut to "abcde" and 5 is returned.
DWORD CopyOut(const std::wstring& value, LPWSTR out, DWORD size) {
    if (!out || size == 0)
        return 0;
    size_t n = value.size() < size - 1 ? value.size() : size - 1;
    value.copy(out, n);
    out[n] = 0;
    return static_cast<DWORD>(n);
}

// A list of NUL-terminated names with a final NUL, cut to size - 2 characters.
DWORD CopyList(const std::vector<std::wstring>& names, LPWSTR out, DWORD size) {
    if (!out || size == 0)
        return 0;
    // One character has room for the NUL alone, and size - 2 below would wrap around.
    if (size == 1) {
        out[0] = 0;
        return 0;
    }
    std::wstring all;
    for (const auto& n : names) {
        all += n;
        all.push_back(0);
    }
    // The names x and y take 4 characters with their NULs. With size 4 the limit is 2, so "x" and
    // its NUL are kept, two more NULs follow and 2 is returned.
    if (all.size() > size - 2) {
        all.resize(size - 2);
        all.copy(out, all.size());
        out[size - 2] = 0;
        out[size - 1] = 0;
        return size - 2;
    }
    all.copy(out, all.size());
    out[all.size()] = 0;
    return static_cast<DWORD>(all.size());
}

DWORD Missing(LPCWSTR defaultValue, LPWSTR out, DWORD size) {
    std::wstring def = defaultValue ? defaultValue : L"";
    while (!def.empty() && def.back() == L' ')
        def.pop_back();
    DWORD n = CopyOut(def, out, size);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return n;
}

} // namespace

DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR returned,
                               DWORD size, LPCWSTR fileName) {
    std::wstring text;
    if (!fileName || !LoadText(fileName, &text)) {
        // A listing has no use for the default, so it answers with an empty list instead.
        if (!section || !key) {
            CopyList({}, returned, size);
            SetLastError(ERROR_FILE_NOT_FOUND);
            return 0;
        }
        return Missing(defaultValue, returned, size);
    }
    std::vector<Section> sections = Parse(text);
    if (!section) {
        std::vector<std::wstring> names;
        for (const auto& s : sections)
            names.push_back(s.name);
        SetLastError(0);
        return CopyList(names, returned, size);
    }
    for (const auto& s : sections) {
        if (!EqualNoCase(s.name, section))
            continue;
        if (!key) {
            std::vector<std::wstring> names;
            for (const auto& e : s.entries)
                names.push_back(e.key);
            SetLastError(0);
            return CopyList(names, returned, size);
        }
        for (const auto& e : s.entries) {
            if (EqualNoCase(e.key, key)) {
                SetLastError(0);
                return CopyOut(e.value, returned, size);
            }
        }
        // A later section of the same name is not searched, even when the key is missing from this
        // one.
        break;
    }
    if (!key) {
        CopyList({}, returned, size);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    return Missing(defaultValue, returned, size);
}

UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT defaultValue, LPCWSTR fileName) {
    wchar_t buffer[64];
    if (!section || !key)
        return static_cast<UINT>(defaultValue);
    // With a null default a missing key yields no characters, just like an empty value, so both
    // lead to defaultValue.
    DWORD n = GetPrivateProfileStringW(section, key, nullptr, buffer, 64, fileName);
    if (n == 0)
        return static_cast<UINT>(defaultValue);
    std::wstring v(buffer, n);
    size_t i = 0;
    bool negative = false;
    if (i < v.size() && (v[i] == L'-' || v[i] == L'+'))
        negative = v[i++] == L'-';
    // A key whose value does not begin with a number gives 0, not the default.
    if (i >= v.size() || !std::iswdigit(v[i]))
        return 0;
    long long value = 0;
    // The bound is tested before each step, so value stays far below the long long limit however
    // many digits follow. The cast then keeps the low 32 bits: -7 becomes 4294967289.
    while (i < v.size() && std::iswdigit(v[i]) && value < 0x100000000LL)
        value = value * 10 + (v[i++] - L'0');
    return static_cast<UINT>(negative ? -value : value);
}
