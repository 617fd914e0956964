// Base64 in the form the quarantine body files have always had: the standard
// alphabet, "=" padding, CR LF after every full 76-character line (none after a
// last partial line). Decoding skips every character outside the alphabet, so
// line breaks, padding and stray bytes do not matter.
#pragma once

#include <cstddef>
#include <string>

namespace QuarantineBase64 {

std::string Encode(const void* data, size_t size);
std::string Decode(const char* text, size_t size);
inline std::string Decode(const std::string& text) {
    return Decode(text.data(), text.size());
}

} // namespace QuarantineBase64
