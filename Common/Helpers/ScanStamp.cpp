/*
 * Writes and checks a header field that ties a scanner version to a message's content. Both
 * directions share one path: Fields splits the header and finds the body, ContentDigest hashes the
 * body with the fields that say how to read it, and Seal binds version and digest to this machine.
 * Stamped puts the result in a new field, while Verify recomputes it and compares. Stamp fields
 * never enter the digest, so adding or removing them leaves a seal valid. Any change to what is
 * hashed or sealed makes the stamps already on messages fail.
 */
#include "Common/Helpers/ScanStamp.h"

#include "platform/crypt/Crypt.h"
#include "platform/registry/Registry.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstring>
#include <strings.h>
#include <vector>

namespace scanstamp {

const char kHeaderName[] = "X-Kyrix-VirusScanned";

namespace {

const char kPurpose[] = "virus-scan-stamp";
const wchar_t kVsapiKey[] = L"SOFTWARE\\Norvane\\Kyrix for Exchange\\VSAPI";

struct Field {
    std::string name, value;   // value unfolded, without its line ends
    // Fields follow one another without gaps, each beginning where the previous one ended; Stamped
    // relies on this when it copies byte ranges.
    size_t begin = 0, end = 0; // the field's bytes in the message, line ends included
};

// The header fields and where the body starts (after the empty line; the message's
// end when there is none).
std::vector<Field> Fields(const std::string& m, size_t* bodyStart) {
    std::vector<Field> fields;
    size_t at = 0;
    while (at < m.size()) {
        size_t eol = m.find('\n', at);
        size_t next = eol == std::string::npos ? m.size() : eol + 1;
        std::string line = m.substr(at, next - at);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        if (line.empty()) {
            *bodyStart = next;
            return fields;
        }
        // A folded line extends both the value and the byte range of the field above, so Stamped
        // removes a folded stamp whole. As the very first line it has nothing to extend and
        // becomes a field itself.
        if ((line[0] == ' ' || line[0] == '\t') && !fields.empty()) {
            fields.back().value += " " + line;
            fields.back().end = next;
        } else {
            Field f;
            // A line without a colon becomes a field with the whole line as its name and an empty
            // value, so Stamped still copies it.
            size_t colon = line.find(':');
            f.name = line.substr(0, colon);
            f.value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
            f.begin = at;
            f.end = next;
            fields.push_back(std::move(f));
        }
        at = next;
    }
    *bodyStart = m.size();
    return fields;
}

// Ignores case and blanks before the colon, so "content-type : x" counts as Content-Type.
bool Named(const Field& f, const char* name) {
    std::string n = f.name;
    while (!n.empty() && (n.back() == ' ' || n.back() == '\t'))
        n.pop_back();
    return strcasecmp(n.c_str(), name) == 0;
}

// Makes refolded values equal: " text/plain;\r\n\tcharset=x " gives "text/plain; charset=x".
std::string Collapsed(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!out.empty() && out.back() != ' ')
                out += ' ';
        } else {
            out += c;
        }
    }
    if (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// SHA-256 of what decides how the message scans, with CR dropped everywhere and the
// trailing line ends of the body left out.
bool ContentDigest(const std::string& m, const std::vector<Field>& fields, size_t bodyStart,
                   unsigned char digest[32]) {
    // Matching fields enter in message order, repeats included, so a second Content-Type changes
    // the digest. The name's case in the message does not matter, but the value's does.
    std::string head;
    for (const Field& f : fields)
        for (const char* name : {"Content-Type", "Content-Transfer-Encoding", "MIME-Version"})
            if (Named(f, name)) {
                std::string lower = name;
                for (char& c : lower)
                    c = char(std::tolower(static_cast<unsigned char>(c)));
                head += lower + ":" + Collapsed(f.value) + "\n";
            }
    size_t bodyEnd = m.size();
    while (bodyEnd > bodyStart && (m[bodyEnd - 1] == '\n' || m[bodyEnd - 1] == '\r'))
        --bodyEnd;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, head.data(), head.size()) == 1 && EVP_DigestUpdate(ctx, "\n", 1) == 1;
    // Hashes the runs between CRs: "a\r\nb" goes in as "a" and then "\nb". Without a further CR,
    // stop is bodyEnd and the loop ends.
    for (size_t at = bodyStart; ok && at < bodyEnd;) {
        const void* cr = std::memchr(m.data() + at, '\r', bodyEnd - at);
        size_t stop = cr ? size_t(static_cast<const char*>(cr) - m.data()) : bodyEnd;
        ok = EVP_DigestUpdate(ctx, m.data() + at, stop - at) == 1;
        at = stop + 1;
    }
    unsigned int len = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &len) == 1 && len == 32;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// For version 7 the input is "v=7\n" and then the 32 raw digest bytes, appended by length because
// they may contain zeros.
bool Seal(uint32_t version, const unsigned char digest[32], std::vector<BYTE>* seal) {
    std::string input = "v=" + std::to_string(version) + "\n";
    input.append(reinterpret_cast<const char*>(digest), 32);
    return platform::MachineSeal(kPurpose, input.data(), input.size(), seal);
}

} // namespace

uint32_t CurrentVersion() {
    HKEY key = nullptr;
    DWORD version = 0;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kVsapiKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        DWORD type = 0, size = sizeof version;
        // A short value of another type can already have filled version when its type is checked,
        // hence the reset to 0.
        if (RegQueryValueExW(key, L"Version", nullptr, &type, reinterpret_cast<BYTE*>(&version), &size) !=
                ERROR_SUCCESS ||
            type != REG_DWORD)
            version = 0;
        RegCloseKey(key);
    }
    return version;
}

// The output string is assigned only at the very end, so a false return leaves it as it was.
bool Stamped(const std::string& message, uint32_t version, std::string* stamped) {
    size_t bodyStart = 0;
    std::vector<Field> fields = Fields(message, &bodyStart);
    unsigned char digest[32];
    std::vector<BYTE> seal;
    if (!ContentDigest(message, fields, bodyStart, digest) || !Seal(version, digest, &seal))
        return false;
    size_t firstEol = message.find('\n');
    const char* eol =
        firstEol != std::string::npos && firstEol > 0 && message[firstEol - 1] == '\r' ? "\r\n" : "\n";
    std::string out;
    out.reserve(message.size() + 80);
    size_t headEnd = fields.empty() ? 0 : fields.back().end;
    size_t at = 0;
    for (const Field& f : fields) {
        if (!Named(f, kHeaderName))
            out.append(message, at, f.end - at);
        at = f.end;
    }
    // A last header line without its line end gets one before the new field.
    if (!out.empty() && out.back() != '\n')
        out += eol;
    out += std::string(kHeaderName) + ": " + std::to_string(version) + "; " +
           platform::Base64Encode(seal.data(), seal.size()) + eol;
    // headEnd reaches the message's end only when no empty line was found: "Subject: x" becomes
    // that line, the stamp line and an empty line. Otherwise everything from headEnd on, the empty
    // line included, is copied unchanged.
    if (bodyStart == message.size() && headEnd == message.size())
        out += eol; // the empty line the message lacked
    else
        out.append(message, headEnd, std::string::npos);
    *stamped = std::move(out);
    return true;
}

bool Verify(const std::string& message, uint32_t version) {
    size_t bodyStart = 0;
    std::vector<Field> fields = Fields(message, &bodyStart);
    unsigned char digest[32];
    bool digested = false;
    std::vector<BYTE> expected;
    // A stamp that is malformed, of another version or sealed over other content is skipped, so it
    // cannot hide a valid one further down.
    for (const Field& f : fields) {
        if (!Named(f, kHeaderName))
            continue;
        std::string value = Collapsed(f.value);
        size_t semicolon = value.find(';');
        if (semicolon == std::string::npos || value.substr(0, semicolon) != std::to_string(version))
            continue;
        std::vector<BYTE> given;
        if (!platform::Base64Decode(Collapsed(value.substr(semicolon + 1)), &given) || given.size() != 32)
            continue;
        // The expected seal is the same for every stamp field, so it is computed once, and only
        // when a field is well-formed enough to need it.
        if (!digested) {
            if (!ContentDigest(message, fields, bodyStart, digest) || !Seal(version, digest, &expected))
                return false;
            digested = true;
        }
        if (CRYPTO_memcmp(given.data(), expected.data(), 32) == 0)
            return true;
    }
    return false;
}

} // namespace scanstamp
