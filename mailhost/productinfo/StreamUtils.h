// Two helpers of the virus-scan worker: the size of an attachment stream and the
// text of a property value appended to a wide string.
#pragma once

#include "platform/automation/ObjIdl.h"
#include "platform/automation/OleAuto.h"

#include <string>

// The low 32 bits of the stream's size; a failing Stat is thrown as HRXEx.
ULONG GetStreamSize(IStream* stream);
// Appends the value as text (booleans as True/False) up to its first zero
// character; a value that does not convert appends nothing.
std::wstring& AppendVariantToString(std::wstring& text, const VARIANT* value);
