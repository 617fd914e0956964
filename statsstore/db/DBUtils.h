// Column values: the database holds every value as UTF-8 text, and the statement
// builder works with one VARIANT per column of a declared VARTYPE. These two
// conversions pass a value through its declared type, so an integer goes in as its
// digits and comes back as VT_I4, and a VT_R8 / VT_DATE number is written with "."
// (LCID 1033) whatever the user's settings. Failures of a type change are thrown as
// HRXEx with its HRESULT (DISP_E_TYPEMISMATCH, DISP_E_OVERFLOW).
#pragma once

#include "statsstore/db/DBConnection.h"

#include "platform/automation/OleAuto.h"

#include <string>

namespace DBUtils {

// False (and no text) for VT_EMPTY; true with the UTF-8 text otherwise.
bool VariantToText(VARIANT value, VARTYPE type, std::string& text);
// A null text gives VT_EMPTY whatever the type.
void TextToVariant(const char* text, VARTYPE type, VARIANT* result);

} // namespace DBUtils
