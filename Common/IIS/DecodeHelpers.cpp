/*
 * Turns raw header bytes into wide text. DecodeString unfolds the value, then repeats DecodeStep
 * until no encoded word can be decoded, passing afterWord so that blanks between neighbouring
 * words vanish. Each step lets FindWord cut out a candidate, DecodeWord undo its encoding and
 * convert it to UTF-8, and AppendText widen the bytes, then erases what it consumed from the front
 * of strEncoded. Failure travels as an empty optional, which makes the step search further on and
 * leave the malformed word as plain text.
 */
#include "Common/IIS/DecodeHelpers.h"

#include "Common/IIS/IISLog.h"

#include "platform/base/Text.h"

#include <cerrno>
#include <iconv.h>
#include <optional>

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}
bool IsWhite(char c) {
    return IsBlank(c) || c == '\r' || c == '\n';
}

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Collects six bits per character in acc and emits a byte once eight are waiting; bits counts
// those not yet emitted. For "w6k=" the values 48 and 58 give 0xC3 with four bits left, then 36
// gives 0xA9. Old bits shifted out of the top of acc are already emitted, so long input does no
// harm.
std::optional<std::string> DecodeB(const std::string& text) {
    std::string out;
    unsigned bits = 0, acc = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] != '='; ++i) {
        int v = Base64Value(text[i]);
        if (v < 0)
            return std::nullopt;
        acc = (acc << 6) | unsigned(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(char((acc >> bits) & 0xFF));
        }
    }
    // Only padding may follow, and a single leftover sextet is no whole byte.
    for (; i < text.size(); ++i)
        if (text[i] != '=')
            return std::nullopt;
    if (bits >= 6)
        return std::nullopt;
    return out;
}

std::optional<std::string> DecodeQ(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '_') {
            out.push_back(' ');
        } else if (c == '=') {
            // Both hex digits must lie inside the text, so an "=" among the last two characters
            // makes the whole word malformed.
            if (i + 2 >= text.size())
                return std::nullopt;
            int hi = platform::HexDigitValue(static_cast<unsigned char>(text[i + 1])),
                lo = platform::HexDigitValue(static_cast<unsigned char>(text[i + 2]));
            if (hi < 0 || lo < 0)
                return std::nullopt;
            out.push_back(char(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The bytes in the charset as UTF-8, or nothing when iconv does not know the charset
// or the bytes do not convert.
std::optional<std::string> ToUtf8(const std::string& charset, const std::string& bytes) {
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == iconv_t(-1))
        return std::nullopt;
    // Four output bytes per input byte is a first guess; the E2BIG branch doubles the buffer when
    // it falls short.
    std::string out(bytes.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(bytes.data());
    size_t inLeft = bytes.size();
    char* to = &out[0];
    size_t outLeft = out.size();
    bool ok = true;
    while (inLeft > 0) {
        if (iconv(cd, &in, &inLeft, &to, &outLeft) == size_t(-1)) {
            if (errno == E2BIG) {
                // Resizing may move the storage, so the write pointer is rebuilt from its offset.
                // iconv has already advanced the input pointer, so the next round resumes where it
                // stopped.
                size_t used = size_t(to - out.data());
                out.resize(out.size() * 2);
                to = &out[used];
                outLeft = out.size() - used;
                continue;
            }
            ok = false;
            break;
        }
    }
    // A call without input flushes what a stateful charset may still hold back.
    if (ok)
        iconv(cd, nullptr, nullptr, &to, &outLeft);
    iconv_close(cd);
    if (!ok)
        return std::nullopt;
    out.resize(size_t(to - out.data()));
    return out;
}

void AppendText(std::wstring& result, const std::string& bytes) {
    for (wchar_t c : platform::FromUtf8(bytes))
        if (c != L'\0')
            result.push_back(c);
}

struct Word {
    size_t begin, end; // of the whole "=?...?=" in the text
    std::string charset, encoding, text;
};

// The next well-formed encoded word from pos: "=?" charset "?" encoding "?" text "?="
// with no white space or "?" inside its parts.
std::optional<Word> FindWord(const std::string& s, size_t pos) {
    // A missing delimiter ends the whole search, because a later start would need its delimiters
    // even further right.
    for (size_t w = s.find("=?", pos); w != std::string::npos; w = s.find("=?", w + 1)) {
        size_t q1 = s.find('?', w + 2);
        if (q1 == std::string::npos)
            return std::nullopt;
        size_t q2 = s.find('?', q1 + 1);
        if (q2 == std::string::npos)
            return std::nullopt;
        // Starting after q2 keeps the "?" that opens the text from pairing with a Q text's leading
        // "=", as in "?Q?=C3". An empty text is still found.
        size_t close = s.find("?=", q2 + 1);
        if (close == std::string::npos)
            return std::nullopt;
        Word word{w, close + 2, s.substr(w + 2, q1 - w - 2), s.substr(q1 + 1, q2 - q1 - 1),
                  s.substr(q2 + 1, close - q2 - 1)};
        // Only the length of the encoding is checked here; DecodeWord refuses letters other than B
        // and Q.
        bool clean = !word.charset.empty() && word.encoding.size() == 1;
        for (const std::string* part : {&word.charset, &word.text})
            for (char c : *part)
                if (IsWhite(c))
                    clean = false;
        if (clean)
            return word;
    }
    return std::nullopt;
}

// The decoded text of a word, or nothing when it is malformed.
std::optional<std::string> DecodeWord(const Word& word) {
    // "utf-8*en" becomes "utf-8"; without a "*" find gives npos and the whole name is kept.
    std::string charset = word.charset.substr(0, word.charset.find('*'));
    std::optional<std::string> bytes;
    if (word.encoding == "B" || word.encoding == "b")
        bytes = DecodeB(word.text);
    else if (word.encoding == "Q" || word.encoding == "q")
        bytes = DecodeQ(word.text);
    if (!bytes || charset.empty())
        return std::nullopt;
    return ToUtf8(charset, *bytes);
}

bool AllWhite(const std::string& s) {
    for (char c : s)
        if (!IsWhite(c))
            return false;
    return true;
}

} // namespace

bool DecodeStep(std::string& strEncoded, std::wstring& wstrResult, bool afterWord) {
    CFunctionTracer tracer("DecodeStep", __FILE__, __LINE__);
    // A malformed word is plain text: the search goes on after it.
    size_t from = 0;
    for (;;) {
        std::optional<Word> word = FindWord(strEncoded, from);
        if (!word)
            return false;
        IIS_LOG(3, "CodePage: " << word->charset);
        std::optional<std::string> decoded = DecodeWord(*word);
        if (!decoded) {
            // Only the opening "=?" is skipped, so a valid word that begins inside the malformed
            // one is still found. That malformed text now stands between the words, so blanks
            // after it must be kept.
            from = word->begin + 2;
            afterWord = false;
            continue;
        }
        std::string before = strEncoded.substr(0, word->begin);
        if (!(afterWord && from == 0 && AllWhite(before)))
            AppendText(wstrResult, before);
        AppendText(wstrResult, *decoded);
        // Erasing comes after the copies are taken, since begin and end index the string as it was
        // before.
        strEncoded.erase(0, word->end);
        IIS_LOG(3, "DecodeStep result: strEncoded = " << strEncoded << "; wstrResult = " << wstrResult);
        return true;
    }
}

namespace decoder {

void DecodeString(std::string& strEncoded, std::wstring& wstrResult) {
    CFunctionTracer tracer("decoder::DecodeString", __FILE__, __LINE__);
    if (strEncoded.size() < 3) {
        IIS_LOG(3, "Decode is not require.");
        return;
    }
    // Unfold, then drop the separator after the colon.
    std::string value;
    value.reserve(strEncoded.size());
    for (size_t i = 0; i < strEncoded.size(); ++i) {
        char c = strEncoded[i];
        // Only the line break goes; the blank after it stays, so "Hello\r\n world" becomes "Hello
        // world". A break at the very end is removed too, and one followed by other text is kept.
        if (c == '\r' && i + 1 < strEncoded.size() && strEncoded[i + 1] == '\n' &&
            (i + 2 == strEncoded.size() || IsBlank(strEncoded[i + 2]))) {
            ++i;
            continue;
        }
        if (c == '\n' && (i + 1 == strEncoded.size() || IsBlank(strEncoded[i + 1])))
            continue;
        value.push_back(c);
    }
    size_t start = value.find_first_not_of(" \t");
    // This return comes before wstrResult is cleared, which is how a value of blanks keeps the
    // caller's text.
    if (start == std::string::npos) {
        IIS_LOG(3, "Decode is not require.");
        strEncoded.clear();
        return;
    }
    strEncoded = value.substr(start);
    if (!FindWord(strEncoded, 0)) {
        IIS_LOG(3, "Decode is not require.");
        wstrResult.clear();
        AppendText(wstrResult, strEncoded);
        IIS_LOG(3, "Decode result: " << strEncoded);
        strEncoded.clear();
        return;
    }
    IIS_LOG(3, "Decode...");
    wstrResult.clear();
    bool afterWord = false;
    while (DecodeStep(strEncoded, wstrResult, afterWord))
        afterWord = true;
    IIS_LOG(3, "Decode complete");
    // What remains holds no decodable word, so it is appended as plain text, malformed words
    // included.
    AppendText(wstrResult, strEncoded);
    strEncoded.clear();
    IIS_LOG(3, "Decode result: " << wstrResult);
}

} // namespace decoder
