// Reading the .strata_rsrc section of an ELF file (internal to the resources facility).
#pragma once

#include "platform/base/WinTypes.h"

#include <string>
#include <utility>
#include <vector>

namespace platform::resources {

using Records = std::vector<std::pair<std::string, std::string>>;

// The records of the file's resource section. False with a Win32 code when the file
// cannot be read (ERROR_FILE_NOT_FOUND, ...), is no ELF file (ERROR_BAD_FORMAT) or has
// no valid section (ERROR_RESOURCE_TYPE_NOT_FOUND / ERROR_RESOURCE_DATA_NOT_FOUND).
bool ReadRecords(const std::string& path, Records* records, DWORD* error);

// Records from the bytes of a section (magic, length, key/value pairs); false when the
// bytes are not a well-formed blob.
bool ParseBlob(const std::string& bytes, Records* records);

} // namespace platform::resources
