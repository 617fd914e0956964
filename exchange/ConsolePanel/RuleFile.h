// The rule file (.rul): the XML archive layout that earlier consoles wrote and read,
// produced and parsed by code of our own so that the bytes match on every platform.
#pragma once

#include "exchange/ConsolePanel/FilterRule.h"

#include <string>
#include <vector>

namespace RuleFile {

// The whole file as it goes to disk: UTF-8 without a mark, CR LF, tab indentation.
std::string Format(const std::vector<Rule>& rules);

// Reads a file of that layout. Whitespace between elements and LF or CR LF line ends
// are free, the outermost sequence element may have any name; anything else that
// differs (declaration, document type, signature, a version above 9, an inner element
// name, a number, a DTD of its own, more than kMaxFileSize bytes) makes it corrupt:
// false, and rules is left as it was.
bool Parse(const std::string& bytes, std::vector<Rule>& rules);

inline constexpr size_t kMaxFileSize = 4u << 20;

// Writes under a temporary name beside the target and renames, so a failed export
// leaves no half-written file. False with a description of the failure.
bool Write(const std::string& path, const std::vector<Rule>& rules, std::string* error);
// False when the file cannot be read or is corrupt (see Parse).
bool Read(const std::string& path, std::vector<Rule>& rules);

} // namespace RuleFile
