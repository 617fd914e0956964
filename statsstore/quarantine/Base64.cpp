#include "statsstore/quarantine/Base64.h"

namespace QuarantineBase64 {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kGroupsPerLine = 19;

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
    std::string out;
    size_t groups = (size + 2) / 3;
    out.reserve(groups * 4 + groups / kGroupsPerLine * 2);
    size_t groupsOnLine = 0;
    for (size_t i = 0; i < size; i += 3) {
        unsigned value = unsigned(bytes[i]) << 16;
        size_t left = size - i;
        if (left > 1)
            value |= unsigned(bytes[i + 1]) << 8;
        if (left > 2)
            value |= bytes[i + 2];
        out += kAlphabet[(value >> 18) & 63];
        out += kAlphabet[(value >> 12) & 63];
        out += left > 1 ? kAlphabet[(value >> 6) & 63] : '=';
        out += left > 2 ? kAlphabet[value & 63] : '=';
        if (++groupsOnLine == kGroupsPerLine && left >= 3) {
            out += "\r\n";
            groupsOnLine = 0;
        }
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
        out += char((value >> 4) & 0xFF);
    } else if (digits == 3) {
        out += char((value >> 10) & 0xFF);
        out += char((value >> 2) & 0xFF);
    }
    return out;
}

} // namespace QuarantineBase64
