// The fixed English word of a single spam action ("Subject", "Junk", "None",
// "Reject", "Delete", "Redirect"); any other value, 0 and combinations included,
// gives the empty text.
#pragma once

#include "platform/base/WinTypes.h"

#include <string>

std::wstring SpamActionText(LONG value);
