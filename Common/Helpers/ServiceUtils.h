// Shared service helpers.
//
// Property arrays: message data crosses COM interfaces as safe arrays of
// [name, value] pairs (the MessageProperties layout: one dimension, lower bound 0,
// each element a VT_ARRAY|VT_VARIANT holding two VARIANTs, a VT_BSTR name and any
// value), and virus lists as the same layout whose values are themselves
// MessageProperties arrays. Inside a component they are handled as:
//   - PropertyMap: name -> VARIANT, ordered by plain code-unit comparison (names are
//     case-sensitive); an insert never replaces an existing name;
//   - VirusMap: object name -> PropertyMap, equal keys kept in insertion order.
// The conversions throw HRXEx; malformed arrays fail with DISP_E_TYPEMISMATCH.
//
// List splitting: SplitString and SplitStringToSet cut a text at any of a set of
// delimiter characters, drop empty pieces and trim nothing.
#pragma once

#include "Common/Helpers/CVariantArray.h"
#include "Common/Helpers/ComponentLookup.h"

#include "platform/automation/AtlTypes.h"
#include "platform/automation/OleAuto.h"

#include <map>
#include <set>
#include <string>
#include <vector>

typedef std::map<std::wstring, CComVariant> PropertyMap;
typedef std::multimap<std::wstring, PropertyMap> VirusMap;
// Object name -> one property's value, as ExtractMapField fills it.
typedef std::multimap<std::wstring, CComVariant> VariantMultiMap;

namespace ServiceUtils {

// ---- Property arrays -------------------------------------------------------

// Adds the pairs of a MessageProperties array held in variant (exactly
// VT_ARRAY|VT_VARIANT) to map; the map is not emptied first, and pairs added before a
// failure stay. Logs "Error in ServiceUtils::SafeArray2Map: <hr>" at level 3 on failure.
void SafeArray2Map(const VARIANT& variant, PropertyMap& map);
// As SafeArray2Map over a bare array, which is never copied or destroyed here; a null
// array empties the map.
void SafeArrayPtr2Map(SAFEARRAY* array, PropertyMap& map);
// Fills out with the MessageProperties array of map (in map order) and returns it;
// out owns it. An empty map leaves out VT_EMPTY and returns null.
SAFEARRAY* Map2SafeArray(const PropertyMap& map, CVariantArray& out);
// Adds the entries of a virus-list array (may be null) to map, keeping equal keys.
void SafeArray2MultiMap(SAFEARRAY* array, VirusMap& map);
// Fills out with the virus-list array of map and returns it; out owns it.
SAFEARRAY* MultiMap2SafeArray(const VirusMap& map, CVariantArray& out);

} // namespace ServiceUtils

// Empties out, then adds (key, copy of the value of property name) for every entry of
// map that holds the property, in map order.
void ExtractMapField(const VirusMap& map, VariantMultiMap& out, const std::wstring& name);

// ---- List splitting ----------------------------------------------------------

// The non-empty pieces of text between any of the delimiter characters, in order.
void SplitString(const std::wstring& text, const std::wstring& delimiters, std::vector<std::wstring>& out);
// The distinct non-empty pieces, sorted.
void SplitStringToSet(const std::wstring& text, const std::wstring& delimiters, std::set<std::wstring>& out);
