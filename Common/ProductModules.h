// ProductModules: the shipped files of the suite, by module name (the file name
// without its extension), for the product information's component versions.
//
// Lookup is by plain ordinal comparison (case-sensitive); a name without a row
// gives no result. Built before main code runs, never changed.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace ProductModules {

// The whole table, in key order.
const std::map<std::wstring, std::wstring>& Table();
// The file name for a module name, or nothing.
std::optional<std::wstring> FileNameOf(const std::wstring& moduleName);

} // namespace ProductModules
