// CVariantArray: a VARIANT owner that may hold a one-dimensional safe array, the
// building block of property arrays.
//
// Elements are read and written by index exactly as given (no lower-bound
// adjustment), so arrays that these functions read must start at 0: an array whose
// lower bound is 1 fails at index 0. A held value that is not an array reads, at any
// index, as a copy of itself; an array of more than one dimension reads and stores
// nothing.
#pragma once

#include "platform/automation/AtlTypes.h"
#include "platform/automation/OleAuto.h"

class CVariantArray : public CComVariant {
public:
    CVariantArray() = default;
    CVariantArray(const CVariantArray&) = delete;
    CVariantArray& operator=(const CVariantArray&) = delete;
    ~CVariantArray();

    // The held array (through VT_BYREF too), or null when the value is no array.
    SAFEARRAY* GetArray() const;
    static SAFEARRAY* GetArray(const VARIANT& holder);

    // The lower bound and element count of a one-dimensional array; false for a null
    // array, another number of dimensions (a single LONG index cannot address them),
    // or bounds whose indexes do not all fit a LONG. Arrays from outside are checked
    // with it before they are indexed.
    static bool VectorBounds(SAFEARRAY* array, LONG* lower, ULONG* count);

    // Replaces the value with a new array of count elements of type vt starting at
    // lowerBound, held as VT_ARRAY|vt (VT_BYREF|VT_ARRAY|vt when byRef). A count of 0
    // only clears the value and reports false. Throws HRXEx when the array cannot be made.
    bool CreateArray(VARTYPE vt, ULONG count, LONG lowerBound = 0, bool byRef = false);

    // Clears out, then reads the element at index into it (VT_I4, VT_R8, VT_DATE,
    // VT_BSTR, VT_DISPATCH, VT_BOOL, VT_UNKNOWN, VT_UI1 and VT_VARIANT arrays); other
    // element types and failed reads report false and leave out empty.
    bool GetElement(LONG index, VARIANT* out) const;
    static bool GetElement(const VARIANT& holder, LONG index, VARIANT* out);

    // Stores value at index (a VT_VARIANT array stores the VARIANT itself; other arrays
    // the value part); reports whether the store succeeded. When no array is held the
    // value becomes a copy of value (a failing copy throws HRXEx).
    bool PutElement(LONG index, const VARIANT& value);

private:
    void DropByRef();

    SAFEARRAY* m_byRefArray = nullptr; // the array a VT_BYREF value points at
};
