// A new file written whole before anybody can see it.
#pragma once

#include "platform/base/WinTypes.h"

#include <cstddef>
#include <string_view>

namespace platform {

// What CreateFileW (CREATE_NEW, GENERIC_WRITE), WriteFile of every byte and CloseHandle
// do together, except that nobody can open the file before it holds all of its bytes:
// they go into a file without a name in the path's folder, which gets its name last.
// A failure leaves no file; so does a crash (a file without a name goes with its last
// descriptor, or when the file system is next mounted). The new file is its owner's
// only (0600), as with CreateFileW.
//
// The nameless files are made ahead of need, a few at a time for the folder last
// written to, by a thread of the process that sleeps while enough are there, so that
// the call does not wait for the file system to allocate one. They have no name, so
// nobody listing the folder ever sees them.
//
// Where the file system has no nameless files, the file is created under its name and
// then written (and removed when a write fails).
//
// FALSE with the last error: ERROR_FILE_EXISTS (the name is taken, the file there is
// untouched), ERROR_PATH_NOT_FOUND (no such folder), or the error of the failing step.
BOOL WriteNewFile(std::wstring_view path, const void* bytes, size_t count);

} // namespace platform
