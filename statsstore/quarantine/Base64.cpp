/*
 * Turns raw bytes into Base64 text and back. Encode computes the exact output length first, then
 * fills the string through a moving pointer: whole lines, the whole groups after them, and one
 * padded group for one or two leftover bytes. Whole groups go through a pair table built at
 * compile time, while Decode works digit by digit and gives out three bytes for every four digits.
 * Neither direction keeps state between calls.
 */
#include "statsstore/quarantine/Base64.h"

#include <cstring>

namespace QuarantineBase64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// 19 groups of 4 digits make the 76 characters of a line and stand for 57 input bytes.
constexpr size_t kGroupsPerLine = 19;

// The two digits of every 12 bits, so that a group takes two lookups.
struct DigitPairs {
    char text[4096][2];
    constexpr DigitPairs() : text() {
        for (int i = 0; i < 4096; ++i) {
            text[i][0] = kAlphabet[i >> 6];
            text[i][1] = kAlphabet[i & 63];
        }
    }
};
constexpr DigitPairs kPairs;

// Three bytes as four digits.
char* Group(char* at, const unsigned char* bytes) {
    // The bytes 4D 61 6E give 0x4D616E: the upper 12 bits, 1238, are the digits 19 and 22 ("TW"),
    // the lower 12, 366, are 5 and 46 ("Fu").
    unsigned value = unsigned(bytes[0]) << 16 | unsigned(bytes[1]) << 8 | bytes[2];
    std::memcpy(at, kPairs.text[value >> 12], 2);
    std::memcpy(at + 2, kPairs.text[value & 4095], 2);
    return at + 4;
}

int DigitOf(unsigned char c) {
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

} // namespace

std::string Encode(const void* data, size_t size) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    // 58 bytes give 19 whole groups and one line, so the text takes (19 + 1) * 4 + 2 = 82
    // characters.
    size_t full = size / 3, lines = full / kGroupsPerLine;
    // A line ends after every 19th group that is a whole one.
    std::string out((full + (size % 3 ? 1 : 0)) * 4 + lines * 2, '\0');
    char* at = out.data();
    for (size_t line = 0; line < lines; ++line) {
        for (size_t group = 0; group < kGroupsPerLine; ++group, bytes += 3)
            at = Group(at, bytes);
        at[0] = '\r';
        at[1] = '\n';
        at += 2;
    }
    for (size_t group = lines * kGroupsPerLine; group < full; ++group, bytes += 3)
        at = Group(at, bytes);
    if (size_t left = size % 3) {
        // The bits that have no byte stay zero: a lone 4D becomes "TQ==".
        unsigned value = unsigned(bytes[0]) << 16 | (left > 1 ? unsigned(bytes[1]) << 8 : 0u);
        at[0] = kAlphabet[(value >> 18) & 63];
        at[1] = kAlphabet[(value >> 12) & 63];
        at[2] = left > 1 ? kAlphabet[(value >> 6) & 63] : '=';
        at[3] = '=';
    }
    return out;
}

std::string Decode(const char* text, size_t size) {
    std::string out;
    out.reserve(size / 4 * 3);
    unsigned value = 0;
    int digits = 0;
    for (size_t i = 0; i < size; ++i) {
        int digit = DigitOf(static_cast<unsigned char>(text[i]));
        if (digit < 0)
            continue;
        value = (value << 6) | unsigned(digit);
        if (++digits == 4) {
            out += char((value >> 16) & 0xFF);
            out += char((value >> 8) & 0xFF);
            out += char(value & 0xFF);
            value = 0;
            digits = 0;
        }
    }
    // A padded last group leaves two or three digits: one or two more bytes.
    if (digits == 2) {
        // "TQ" has collected 19 * 64 + 16 = 1232, and dropping the 4 filler bits gives 77, which
        // is 4D again. A single leftover digit holds too few bits for a byte and is dropped.
        out += char((value >> 4) & 0xFF);
    } else if (digits == 3) {
        out += char((value >> 10) & 0xFF);
        out += char((value >> 2) & 0xFF);
    }
    return out;
}

} // namespace QuarantineBase64
