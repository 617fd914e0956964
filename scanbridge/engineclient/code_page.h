// Code-page conversions of the engine client: a narrow string to a new wide one and
// back, each with its terminator, into a new block from the C heap (free). An empty
// input, or one the conversion refuses, gives an empty string; null comes out only
// when the input is null or the block cannot be allocated.
#pragma once

#include "platform/base/WinTypes.h"

namespace kyrix {

void to_wide(UINT code_page, wchar_t** out, const char* s);
void to_narrow(UINT code_page, char** out, const wchar_t* w);

} // namespace kyrix
