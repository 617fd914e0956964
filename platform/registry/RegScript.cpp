/*
 * Converts registry script text to store changes and store contents back to script text.
 * ParseRegScript turns the bytes into a list of keys and values without touching the store;
 * ApplyRegScript replays such a list inside one Write call, so syntax errors come to light before
 * any change. ExportRegScript goes the other way, walking a key and its subkeys through ExportKey.
 * Names and script text are handled as UTF-8, while string values are stored as UTF-16LE with a
 * terminator; SzBytes builds that form for the parser and lets the export check that a value
 * survives the trip.
 */
#include "platform/registry/RegScript.h"

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryStore.h"

#include <cstdio>

namespace platform::registry {
namespace {

const char kHeader[] = "Windows Registry Editor Version 5.00";

// The CR is stripped at the end because the parser splits on LF alone, so CR LF files work too.
// The result is a view into the caller's text.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The callers allow at most 8 digits, so the 64-bit sum cannot overflow. On failure the output is
// left unset.
bool ParseHexNumber(std::string_view s, int maxDigits, uint64_t* out) {
    if (s.empty() || (int)s.size() > maxDigits)
        return false;
    uint64_t v = 0;
    for (char c : s) {
        int d = HexDigit(c);
        if (d < 0)
            return false;
        v = v * 16 + (uint64_t)d;
    }
    *out = v;
    return true;
}

// An empty list is valid and gives a value of no bytes.
bool ParseHexBytes(std::string_view s, std::string* out) {
    out->clear();
    s = Trim(s);
    if (s.empty())
        return true;
    size_t i = 0;
    // The test includes i == size so that an empty item after a last comma is still visited and
    // rejected: "01," fails, "01,02" gives two bytes.
    while (i <= s.size()) {
        size_t j = s.find(',', i);
        if (j == std::string_view::npos)
            j = s.size();
        uint64_t b;
        if (!ParseHexNumber(Trim(s.substr(i, j - i)), 2, &b))
            return false;
        out->push_back((char)b);
        i = j + 1;
    }
    return true;
}

// Reads "..." starting at s[0] == '"', for a value name: stops at the first unescaped
// quote. Returns the index after the closing quote, or npos.
size_t ParseQuotedName(std::string_view s, std::string* out) {
    out->clear();
    for (size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        // A backslash escapes just another backslash or a quote; before anything else it is an
        // ordinary character and is kept.
        if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
            out->push_back(s[++i]);
        } else if (c == '"') {
            return i + 1;
        } else {
            out->push_back(c);
        }
    }
    return std::string_view::npos;
}

// The text of a string value: everything between its first and its last quote.
std::string Unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Uses the same two escapes as ParseQuotedName, but an unescaped quote inside the text is
        // kept rather than ending it.
        if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"'))
            ++i;
        out.push_back(s[i]);
    }
    return out;
}

std::string Escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '"')
            out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// "A" becomes 41 00 00 00, and an empty string becomes the two terminator bytes.
std::string SzBytes(const std::string& utf8) {
    return ToUtf16LE(FromUtf8(utf8)) + std::string(2, '\0');
}

// The text a REG_SZ value can be written as, when its bytes are exactly that text
// and its terminator.
bool AsText(const std::string& data, std::string* text) {
    // Anything shorter than a terminator, of odd length or without two zero bytes at the end
    // cannot be written in quotes.
    if (data.size() < 2 || data.size() % 2 || data[data.size() - 1] || data[data.size() - 2])
        return false;
    std::wstring w = FromUtf16LE(std::string_view(data).substr(0, data.size() - 2));
    // A NUL would hide the text behind it and a line break would split the quoted line, so such
    // values go out as hex instead.
    for (wchar_t c : w)
        if (c == 0 || c == L'\r' || c == L'\n')
            return false;
    *text = ToUtf8(w);
    // Converting back must give the same bytes; if the trip through UTF-8 changes something, the
    // hex form keeps the data exact.
    return SzBytes(*text) == data;
}

void AppendHex(std::string* out, std::string prefix, const std::string& data) {
    std::string line = std::move(prefix);
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < data.size(); ++i) {
        unsigned char b = (unsigned char)data[i];
        line.push_back(digits[b >> 4]);
        line.push_back(digits[b & 15]);
        if (i + 1 < data.size()) {
            line.push_back(',');
            // Breaks after a comma, which the parser needs when it joins the pieces. A
            // continuation line starts with 2 spaces and grows by 3 characters a byte, so it
            // passes 76 at 25 bytes and ends at 78 characters with its backslash.
            if (line.size() > 76) {
                *out += line + "\\\n";
                line = "  ";
            }
        }
    }
    *out += line + "\n";
}

// display is the path written between the brackets and path the one used in the store; both grow
// by the same subkey name. Text is appended as the walk goes, so after an error out holds a
// partial export.
DWORD ExportKey(Store& store, const std::string& display, const std::string& path, std::string* out) {
    std::vector<Value> values;
    if (DWORD rc = store.ListValues(path, &values))
        return rc;
    // A line break in the path would split the bracket line, so the export fails rather than write
    // a script that reads back differently.
    for (char c : display)
        if (c == '\n' || c == '\r')
            return ERROR_INVALID_DATA;
    *out += "[" + display + "]\n";
    for (auto& v : values) {
        // The value with the empty name is written as @, without quotes.
        std::string name = v.name.empty() ? std::string("@") : "\"" + Escape(v.name) + "\"";
        std::string text;
        if (v.type == REG_SZ && AsText(v.data, &text)) {
            *out += name + "=\"" + Escape(text) + "\"\n";
        } else if (v.type == REG_DWORD && v.data.size() == 4) {
            // The bytes are stored lowest first: 78 56 34 12 is written as dword:12345678. The top
            // byte is made unsigned before the shift so that it cannot run into a sign bit.
            uint32_t d = (uint8_t)v.data[0] | (uint8_t)v.data[1] << 8 | (uint8_t)v.data[2] << 16 |
                         (uint32_t)(uint8_t)v.data[3] << 24;
            char buf[32];
            std::snprintf(buf, sizeof buf, "dword:%08x", d);
            *out += name + "=" + buf + "\n";
        } else if (v.type == REG_BINARY) {
            AppendHex(out, name + "=hex:", v.data);
        } else {
            // Takes every other type, and also REG_SZ data that AsText refuses and REG_DWORD data
            // that is not 4 bytes long. The type is written in hex, so REG_EXPAND_SZ becomes
            // hex(2).
            char buf[32];
            std::snprintf(buf, sizeof buf, "=hex(%x):", v.type);
            AppendHex(out, name + buf, v.data);
        }
    }
    *out += "\n";
    std::vector<std::string> subKeys;
    if (DWORD rc = store.ListSubKeys(path, &subKeys))
        return rc;
    // Subkeys follow their parent's values, so a parent's bracket line comes before those of its
    // children.
    for (auto& s : subKeys)
        if (DWORD rc = ExportKey(store, display + "\\" + s, path + "\\" + s, out))
            return rc;
    return ERROR_SUCCESS;
}

} // namespace

// On failure keys is empty and errorLine counts from 1; on success errorLine and error are not
// written.
bool ParseRegScript(std::string_view bytes, std::vector<ScriptKey>* keys, int* errorLine,
                    std::string* error) {
    keys->clear();
    std::string text;
    if (bytes.size() >= 2 && (unsigned char)bytes[0] == 0xFF && (unsigned char)bytes[1] == 0xFE) {
        // Both encodings end up as UTF-8 in text, so the code below handles a single form.
        text = ToUtf8(FromUtf16LE(bytes.substr(2)));
    } else {
        if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF")
            bytes.remove_prefix(3);
        text.assign(bytes);
    }
    std::vector<std::string_view> lines;
    for (size_t i = 0; i <= text.size();) {
        size_t j = text.find('\n', i);
        if (j == std::string::npos)
            j = text.size();
        // The lines are views into text, which must stay unchanged until parsing is done.
        lines.push_back(std::string_view(text).substr(i, j - i));
        i = j + 1;
    }
    auto fail = [&](size_t line, const std::string& message) {
        *errorLine = (int)line + 1;
        *error = message;
        keys->clear();
        return false;
    };
    bool header = false;
    for (size_t n = 0; n < lines.size(); ++n) {
        std::string_view line = Trim(lines[n]);
        if (line.empty() || line[0] == ';')
            continue;
        if (!header) {
            // Blank lines and ";" comments may come first, but the first other line has to be the
            // header.
            if (line != kHeader)
                return fail(n, std::string("the file does not start with \"") + kHeader + "\"");
            header = true;
            continue;
        }
        if (line[0] == '[') {
            if (line.back() != ']')
                return fail(n, "a key line must end with ']'");
            std::string_view inner = line.substr(1, line.size() - 2);
            ScriptKey key;
            key.line = (int)n + 1;
            if (!inner.empty() && inner[0] == '-') {
                key.remove = true;
                inner.remove_prefix(1);
            }
            size_t slash = inner.find('\\');
            // Without a backslash slash is npos, so the whole of inner is taken as the root key
            // and the rest of the path is empty.
            std::string hive = HivePath(inner.substr(0, slash));
            if (hive.empty())
                return fail(n, "unknown root key \"" + std::string(inner.substr(0, slash)) + "\"");
            key.path = JoinPath(hive, slash == std::string_view::npos ? std::string_view()
                                                                      : inner.substr(slash + 1));
            keys->push_back(std::move(key));
            continue;
        }
        ScriptValue value;
        size_t pos;
        if (line[0] == '@') {
            pos = 1;
        } else if (line[0] == '"') {
            pos = ParseQuotedName(line, &value.name);
            if (pos == std::string_view::npos)
                return fail(n, "the value name has no closing quote");
        } else {
            return fail(n, "expected a [key], a \"name\"=value or @=value line");
        }
        std::string_view rest = Trim(line.substr(pos));
        if (rest.empty() || rest[0] != '=')
            return fail(n, "expected '=' after the value name");
        rest = Trim(rest.substr(1));
        // The next check and the push at the end of the loop both use keys->back(), which needs a
        // key to exist.
        if (keys->empty())
            return fail(n, "a value before the first [key]");
        if (keys->back().remove)
            return fail(n, "a value under a key being deleted");
        // A hex list may move n onto later lines, so its errors are reported at the line where the
        // value began.
        size_t first = n;
        // Just the bare dash deletes; a dash in quotes is ordinary text.
        if (rest == "-") {
            value.remove = true;
        } else if (!rest.empty() && rest[0] == '"') {
            // The size test rejects a lone quote, which would otherwise count as both the opening
            // and the closing one.
            if (rest.size() < 2 || rest.back() != '"')
                return fail(n, "the string value has no closing quote");
            value.type = REG_SZ;
            value.data = SzBytes(Unescape(rest.substr(1, rest.size() - 2)));
        } else if (rest.substr(0, 6) == "dword:") {
            uint64_t d;
            if (!ParseHexNumber(rest.substr(6), 8, &d))
                return fail(n, "dword: needs 1 to 8 hex digits");
            value.type = REG_DWORD;
            // Stores the lowest byte first, the reverse of the export: dword:1 becomes 01 00 00
            // 00.
            for (int i = 0; i < 4; ++i)
                value.data.push_back((char)((d >> (8 * i)) & 0xff));
        } else if (rest.substr(0, 3) == "hex") {
            std::string_view spec = rest.substr(3);
            // Plain hex: means binary; a type in parentheses replaces it, so hex(2): gives type 2.
            value.type = REG_BINARY;
            if (!spec.empty() && spec[0] == '(') {
                size_t close = spec.find(')');
                uint64_t t;
                if (close == std::string_view::npos || !ParseHexNumber(spec.substr(1, close - 1), 8, &t))
                    return fail(n, "hex(type) needs a hex type number");
                value.type = (DWORD)t;
                spec = spec.substr(close + 1);
            }
            if (spec.empty() || spec[0] != ':')
                return fail(n, "expected ':' after hex");
            std::string list(spec.substr(1));
            // Continuation lines.
            while (!Trim(list).empty() && Trim(list).back() == '\\') {
                std::string_view t = Trim(list);
                list.assign(t.substr(0, t.size() - 1));
                // Advancing n here consumes the continuation line, so the outer loop does not try
                // to read it as a value of its own.
                if (++n >= lines.size())
                    return fail(first, "the hex list continues past the end of the file");
                list += std::string(Trim(lines[n]));
            }
            if (!ParseHexBytes(list, &value.data))
                return fail(first, "bad hex byte list");
        } else {
            return fail(n, "unknown value data (expected \"text\", dword:, hex: or -)");
        }
        keys->back().values.push_back(std::move(value));
    }
    if (!header)
        return fail(0, std::string("the file does not start with \"") + kHeader + "\"");
    return true;
}

// Keys are applied in script order, so a script can delete a tree and then create the same key
// afresh. The first error that is not tolerated ends the work and is handed back to Write.
DWORD ApplyRegScript(const std::vector<ScriptKey>& keys) {
    return Store::Process().Write([&](Transaction& txn) -> DWORD {
        for (auto& key : keys) {
            if (key.remove) {
                DWORD rc = txn.DeleteTree(key.path, false);
                // A key that is already gone counts as deleted.
                if (rc && rc != ERROR_FILE_NOT_FOUND)
                    return rc;
                continue;
            }
            // Runs even for a key without values, so a bare bracket line is enough to create one.
            if (DWORD rc = txn.CreateKey(key.path, nullptr))
                return rc;
            for (auto& v : key.values) {
                DWORD rc = v.remove ? txn.DeleteValue(key.path, v.name)
                                    : txn.SetValue(key.path, v.name, v.type, v.data);
                // Not found is accepted for a deletion alone; from SetValue it is still an error.
                if (rc && !(v.remove && rc == ERROR_FILE_NOT_FOUND))
                    return rc;
            }
        }
        return ERROR_SUCCESS;
    });
}

DWORD ExportRegScript(const std::string& displayPath, const std::string& storePath, std::string* text) {
    Store& store = Store::Process();
    std::string stored;
    if (DWORD rc = store.StoredPath(storePath, &stored))
        return rc;
    std::string out = std::string(kHeader) + "\n\n";
    // The text is built in a local string and handed over at the end, so the caller's string is
    // unchanged when the export fails partway.
    if (DWORD rc = ExportKey(store, displayPath, storePath, &out))
        return rc;
    *text = std::move(out);
    return ERROR_SUCCESS;
}

} // namespace platform::registry
