/*
 * Converts between safe arrays of name and value pairs and the standard maps used inside a
 * component, and splits delimited text. Reading tries ReadWellFormed first, which looks at the
 * elements in place, and falls back to copying them one by one for any other shape. Writing builds
 * each pair with PutPair, and a virus list nests a whole property array as the value of its pair.
 * Failures inside a conversion travel as HRXEx; SafeArray2Map logs them before passing them on.
 * Arrays handed in stay the caller's, while built arrays belong to the CVariantArray passed as
 * out.
 */
#include "Common/Helpers/ServiceUtils.h"

#include "Common/CFileLogger.h"
#include "Common/HRX.h"

#include <utility>
#include <vector>

namespace {

[[noreturn]] void Throw(HRESULT hr) {
    throw HRXEx(hr);
}

// The level is checked first so that no message is built when logging is off. The code is passed
// as a signed int: DISP_E_TYPEMISMATCH (0x80020005) goes in as -2147352571.
void LogError(const char* file, int line, const char* where, HRESULT hr) {
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    if (logger.IsEnabled(3))
        logger.Write(file, line, MakeLogMessage() << "Error in " << where << ": " << int(hr), nullptr);
}

// Element count of the first dimension; 0 for a null array.
LONG CountOf(SAFEARRAY* array) {
    if (!array)
        return 0;
    LONG lower = 0, upper = -1;
    if (FAILED(SafeArrayGetLBound(array, 1, &lower)) || FAILED(SafeArrayGetUBound(array, 1, &upper)))
        return 0;
    // Widened to 64 bits because extreme bounds would overflow a LONG. Bounds 0 and 2 give 3; an
    // empty array has bounds 0 and -1 and gives 0.
    int64_t count = int64_t(upper) - lower + 1;
    return count > 0 && count <= 0x7FFFFFFF ? LONG(count) : 0;
}

// A VARIANT that shows a caller's array without owning it; never cleared.
VARIANT Borrow(SAFEARRAY* array) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = array;
    return v;
}

// A VARIANT owner for one element read out of an array.
struct Element : CComVariant {
    bool Read(const VARIANT& holder, LONG index) { return CVariantArray::GetElement(holder, index, this); }
};

// The caller must have checked for VT_BSTR, since bstrVal shares its storage with the other value
// types. Taking the length from the BSTR keeps embedded zeros, and a null BSTR reads as an empty
// name.
std::wstring NameOf(const VARIANT& v) {
    return v.bstrVal ? std::wstring(v.bstrVal, SysStringLen(v.bstrVal)) : L"";
}

CComVariant CopyOf(const VARIANT& value) {
    CComVariant copy;
    HRESULT hr = VariantCopy(&copy, &value);
    if (FAILED(hr))
        Throw(hr);
    return copy;
}

// Stores [name, value] as a two-element VT_VARIANT array at index of out.
void PutPair(CVariantArray& out, LONG index, const std::wstring& name, const VARIANT& value) {
    // The pair has the layout the readers expect: lower bound 0, name at 0, value at 1.
    CVariantArray pair;
    pair.CreateArray(VT_VARIANT, 2, 0);
    CComVariant key(name);
    if (key.vt != VT_BSTR)
        Throw(E_OUTOFMEMORY);
    if (!pair.PutElement(0, key) || !pair.PutElement(1, value) || !out.PutElement(index, pair))
        Throw(E_OUTOFMEMORY);
}

} // namespace

namespace ServiceUtils {

namespace {

// The element of a VT_VARIANT vector that starts at 0, in place; null for any other
// array or index.
const VARIANT* ElementInPlace(SAFEARRAY* array, LONG index) {
    // The element type must be checked before the cast to VARIANT. Only the upper end of index is
    // tested, so callers pass 0 or more. The returned pointer refers into the array and is valid
    // only while the array lives.
    VARTYPE type = VT_EMPTY;
    LONG lower = 0, upper = -1;
    if (!array || SafeArrayGetDim(array) != 1 || FAILED(SafeArrayGetVartype(array, &type)) ||
        type != VT_VARIANT || FAILED(SafeArrayGetLBound(array, 1, &lower)) || lower != 0 ||
        FAILED(SafeArrayGetUBound(array, 1, &upper)) || index > upper)
        return nullptr;
    void* element = nullptr;
    return SUCCEEDED(SafeArrayPtrOfIndex(array, &index, &element)) ? static_cast<const VARIANT*>(element)
                                                                   : nullptr;
}

// Reads a well-formed property array (pairs of a text and a value in VT_VARIANT
// vectors that start at 0) without copying its pairs; false, with the map as it was,
// for any other shape, which the element-by-element road then reads or refuses.
bool ReadWellFormed(const VARIANT& variant, LONG count, PropertyMap& map) {
    // Pairs are collected here first and reach the map only once all have been read. A false
    // return at any pair therefore leaves nothing behind for the fallback to meet again.
    std::vector<std::pair<std::wstring, CComVariant>> pairs;
    pairs.reserve(size_t(count));
    for (LONG i = 0; i < count; ++i) {
        const VARIANT* pair = ElementInPlace(variant.parray, i);
        if (!pair || pair->vt != (VT_ARRAY | VT_VARIANT))
            return false;
        const VARIANT* name = ElementInPlace(pair->parray, 0);
        const VARIANT* value = ElementInPlace(pair->parray, 1);
        if (!name || name->vt != VT_BSTR || !value)
            return false;
        CComVariant copy;
        if (FAILED(VariantCopy(&copy, value)))
            return false;
        pairs.emplace_back(NameOf(*name), std::move(copy));
    }
    // emplace keeps the first of two equal names: pairs (a, 1) and (a, 2) leave a = 1, and a name
    // already in the map keeps its old value.
    for (auto& [name, value] : pairs)
        map.emplace(std::move(name), std::move(value));
    return true;
}

} // namespace

void SafeArray2Map(const VARIANT& variant, PropertyMap& map) {
    try {
        if (variant.vt != (VT_ARRAY | VT_VARIANT))
            Throw(DISP_E_TYPEMISMATCH);
        LONG count = CountOf(variant.parray);
        // A count of 0, which a null array also gives, succeeds here without adding anything.
        if (ReadWellFormed(variant, count, map))
            return;
        // This road adds each pair as soon as it is read, so a bad third pair throws with the
        // first two already in the map.
        for (LONG i = 0; i < count; ++i) {
            Element pair, name, value;
            pair.Read(variant, i);
            if (pair.vt != (VT_ARRAY | VT_VARIANT))
                Throw(DISP_E_TYPEMISMATCH);
            name.Read(pair, 0);
            if (name.vt != VT_BSTR)
                Throw(DISP_E_TYPEMISMATCH);
            value.Read(pair, 1);
            map.emplace(NameOf(name), std::move(value));
        }
    } catch (const HRXEx& error) {
        // Only HRXEx is logged; other exceptions, such as a failed allocation in the map, pass
        // through unlogged.
        LogError(__FILE__, __LINE__, "ServiceUtils::SafeArray2Map", error.GetHr());
        throw;
    }
}

void SafeArrayPtr2Map(SAFEARRAY* array, PropertyMap& map) {
    if (!array) {
        map.clear();
        return;
    }
    SafeArray2Map(Borrow(array), map);
}

SAFEARRAY* Map2SafeArray(const PropertyMap& map, CVariantArray& out) {
    if (!out.CreateArray(VT_VARIANT, ULONG(map.size()), 0))
        return nullptr;
    LONG index = 0;
    for (const auto& [name, value] : map)
        PutPair(out, index++, name, value);
    return out.GetArray();
}

void SafeArray2MultiMap(SAFEARRAY* array, VirusMap& map) {
    VARIANT holder = Borrow(array);
    LONG count = CountOf(array);
    for (LONG i = 0; i < count; ++i) {
        Element entry, key, props;
        entry.Read(holder, i);
        key.Read(entry, 0);
        props.Read(entry, 1);
        // Each entry's properties go into a map of their own, so a failing entry adds nothing,
        // though the entries before it stay. A key of the wrong type throws without being logged
        // here, unlike a bad property array.
        PropertyMap values;
        SafeArray2Map(props, values);
        if (key.vt != VT_BSTR)
            Throw(DISP_E_TYPEMISMATCH);
        map.emplace(NameOf(key), std::move(values));
    }
}

SAFEARRAY* MultiMap2SafeArray(const VirusMap& map, CVariantArray& out) {
    if (!out.CreateArray(VT_VARIANT, ULONG(map.size()), 0))
        return nullptr;
    LONG index = 0;
    for (const auto& [key, values] : map) {
        CVariantArray inner;
        // An object without properties still needs a readable (empty) property array:
        // VT_EMPTY here would make the whole list fail to convert back.
        if (!Map2SafeArray(values, inner)) {
            // A vector of length 0 has bounds 0 and -1, so CountOf gives 0 and SafeArray2Map
            // accepts it as an object without properties.
            SAFEARRAY* none = SafeArrayCreateVector(VT_VARIANT, 0, 0);
            if (!none)
                Throw(E_OUTOFMEMORY);
            // Setting type and pointer together hands the vector to inner, which is why it is not
            // destroyed separately.
            inner.vt = VT_ARRAY | VT_VARIANT;
            inner.parray = none;
        }
        PutPair(out, index++, key, inner);
    }
    return out.GetArray();
}

} // namespace ServiceUtils

void ExtractMapField(const VirusMap& map, VariantMultiMap& out, const std::wstring& name) {
    out.clear();
    // Entries with equal keys are visited in their order in map and each is added after its equals
    // in out, so that order survives.
    for (const auto& [key, values] : map) {
        auto found = values.find(name);
        if (found != values.end())
            out.emplace(key, CopyOf(found->second));
    }
}

namespace {

// With delimiters ";," the text "a;;b," gives "a" and "b": the second ";" is hit at pos itself,
// and after the last "," pos equals the size, so neither adds a piece. With no delimiters the
// whole text is one piece.
template <class Add> void Split(const std::wstring& text, const std::wstring& delimiters, Add add) {
    size_t pos = 0;
    while (true) {
        size_t hit = text.find_first_of(delimiters, pos);
        if (hit == std::wstring::npos) {
            if (pos < text.size())
                add(text.substr(pos));
            return;
        }
        if (hit > pos)
            add(text.substr(pos, hit - pos));
        pos = hit + 1;
    }
}

} // namespace

// The output is emptied before the text is read, so neither text nor delimiters may be an element
// of out.
void SplitString(const std::wstring& text, const std::wstring& delimiters, std::vector<std::wstring>& out) {
    out.clear();
    Split(text, delimiters, [&](std::wstring piece) { out.push_back(std::move(piece)); });
}

// Here too the set is emptied first, so the inputs must not refer to its elements.
void SplitStringToSet(const std::wstring& text, const std::wstring& delimiters, std::set<std::wstring>& out) {
    out.clear();
    Split(text, delimiters, [&](std::wstring piece) { out.insert(std::move(piece)); });
}
