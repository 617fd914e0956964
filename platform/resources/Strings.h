// String tables of programs and modules (the STRINGS file of strata_resources).
//
// LoadStringW(module, id, buffer, size) copies at most size-1 characters and a
// terminator and returns the characters copied; size 0 stores a read-only pointer to
// the string in *(LPCWSTR*)buffer and returns its length. A missing id gives 0. A NULL
// module is the main program.
#pragma once

#include "platform/base/WinTypes.h"

int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax);
