// The engine's 32-bit result word of an object or a scan, and its texts: the readable
// result text of a scan (result_flags_text) and the list of flag names for diagnostics
// (result_flags_names). -2: no loaded engines; -1: fatal engine error; anything else is
// read bit by bit (kind of infection in the low three bits).
#pragma once

#include "platform/base/WinTypes.h"

#include <cstddef>
#include <cstdint>

namespace kyrix {

enum : uint32_t {
    KNOWN_VIRUS = 0x1,
    VIRUS_MODIFICATION = 0x2,
    UNKNOWN_VIRUS = 0x4,
    SR_FILE_IS_CURED = 0x8,
    SR_CAN_NOT_BE_CURED = 0x10,
    SR_FILE_READ_ERR = 0x20,
    SR_FILE_WRITE_ERR = 0x40,
    SR_FILE_PACKED_ERR = 0x80,
    SR_FILE_PASSWORD = 0x100,
    SR_FILE_DELETED = 0x200,
    SR_FILE_QUARANTINED = 0x400,
    SR_FILE_IGNORED = 0x800,
    SR_FILE_IS_ARCHIVE = 0x1000,
    SR_FILE_CRC_ERROR = 0x2000,
    SR_HEADER_CRC_ERROR = 0x4000,
    SR_FILE_QUARANTINE_ERR = 0x8000,
    SR_ARC_NO_MEMORY = 0x10000,
    SR_ARC_INCOMPLETE = 0x20000,
    SR_ARC_PACKED_ERR = 0x40000,
    SR_FILE_IS_MAIL = 0x80000,
    SR_FILE_IS_CONTAINER = 0x100000,
    SR_FILE_DELETE_ERR = 0x200000,
    SR_FILE_CURE_ERR = 0x400000,
    SR_FILE_IS_DIRECTORY = 0x800000,
    SR_FILE_LOCKED = 0x1000000,
    SR_ARCHIVE_OBJ_RESTRICTION = 0x2000000,
    SR_ARCHIVE_TOO_LONG = 0x4000000,
    SR_IN_PROGRESS = 0x8000000,
    SR_NOT_READY = 0x10000000,
    SR_ARCHIVE_TOO_DEEP = 0x20000000,
    SR_TIMED_OUT = 0x40000000,
    SR_ENGINE_CRASHED = 0x80000000
};

// The longest text result_flags_text writes is 301 characters.
constexpr size_t kResultTextCapacity = 302;

void result_flags_text(wchar_t* text, int32_t flags, bool full);
void result_flags_text_narrow(char* text, int32_t flags, bool full);
void result_flags_names(char* buffer, size_t size, int32_t flags);
void result_flags_names_wide(wchar_t* buffer, size_t size, int32_t flags);

// Cured, deleted, quarantined or ignored.
bool result_was_handled(int32_t flags);
// Texts of the engine's infection types, for log lines.
const wchar_t* infection_type_text(uint32_t type);

} // namespace kyrix
