/*
 * Creates, reads and writes safe arrays held in a VARIANT, treating directly held and by-reference
 * arrays alike by resolving both to one SAFEARRAY pointer first. An array held by reference is
 * owned by a separate member, because clearing a VT_BYREF value does not free what it points at.
 * Reads hand the caller an independent copy of the element, and writes leave the passed value with
 * its owner.
 */
#include "Common/Helpers/CVariantArray.h"

#include "Common/HRX.h"

#include <cstdint>

CVariantArray::~CVariantArray() {
    // The value is cleared first, while the member its pparray may point at is still intact.
    Clear();
    DropByRef();
}

void CVariantArray::DropByRef() {
    if (m_byRefArray) {
        SafeArrayDestroy(m_byRefArray);
        m_byRefArray = nullptr;
    }
}

SAFEARRAY* CVariantArray::GetArray(const VARIANT& holder) {
    if (!(holder.vt & VT_ARRAY))
        return nullptr;
    if (holder.vt & VT_BYREF)
        return holder.pparray ? *holder.pparray : nullptr;
    return holder.parray;
}

SAFEARRAY* CVariantArray::GetArray() const {
    return GetArray(*this);
}

bool CVariantArray::VectorBounds(SAFEARRAY* array, LONG* lower, ULONG* count) {
    if (!array || SafeArrayGetDim(array) != 1 || FAILED(SafeArrayGetLBound(array, 1, lower)))
        return false;
    *count = array->rgsabound[0].cElements;
    // Computed in 64 bits because the sum can pass the LONG range: lower 2147483647 with 2
    // elements gives 2147483648, which is refused.
    int64_t last = int64_t(*lower) + int64_t(*count) - 1;
    return last >= INT32_MIN && last <= INT32_MAX;
}

bool CVariantArray::CreateArray(VARTYPE vt, ULONG count, LONG lowerBound, bool byRef) {
    if (count == 0) {
        Clear();
        DropByRef();
        return false;
    }
    // Made before the old value is cleared, so a failed allocation leaves the object as it was.
    SAFEARRAY* array = SafeArrayCreateVector(vt, lowerBound, count);
    if (!array)
        throw HRXEx(E_OUTOFMEMORY);
    HRESULT hr = Clear();
    if (FAILED(hr)) {
        SafeArrayDestroy(array);
        throw HRXEx(hr);
    }
    DropByRef();
    if (byRef) {
        m_byRefArray = array;
        this->vt = VT_BYREF | VT_ARRAY | vt;
        // The value now points into this object, so it is valid only while the object lives and
        // stays at its address.
        pparray = &m_byRefArray;
    } else {
        this->vt = VT_ARRAY | vt;
        parray = array;
    }
    return true;
}

bool CVariantArray::GetElement(const VARIANT& holder, LONG index, VARIANT* out) {
    VariantClear(out);
    SAFEARRAY* array = GetArray(holder);
    if (!(holder.vt & VT_ARRAY))
        return SUCCEEDED(VariantCopy(out, &holder));
    VARTYPE type;
    if (!array || SafeArrayGetDim(array) != 1 || FAILED(SafeArrayGetVartype(array, &type)))
        return false;
    // The element is read into a buffer of its size; anything larger is no element
    // type handled here.
    VARIANT buffer;
    VariantInit(&buffer);
    if (SafeArrayGetElemsize(array) > sizeof buffer)
        return false;
    switch (type) {
    case VT_I4:
    case VT_R8:
    case VT_DATE:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_BOOL:
    case VT_UNKNOWN:
    case VT_UI1:
    case VT_VARIANT:
        break;
    default:
        return false;
    }
    // A VARIANT element fills the whole buffer; other types are written at the start of its value
    // union, and vt is set afterwards.
    void* target = type == VT_VARIANT ? static_cast<void*>(&buffer) : static_cast<void*>(&buffer.llVal);
    if (FAILED(SafeArrayGetElement(array, &index, target)))
        return false;
    if (type == VT_VARIANT) {
        // The buffer holds a fresh copy of the element: hand it over as it is.
        *out = buffer;
    } else {
        // The buffer's string or interface reference passes to out, so the buffer must not be
        // cleared here.
        buffer.vt = type;
        *out = buffer;
    }
    return true;
}

bool CVariantArray::GetElement(LONG index, VARIANT* out) const {
    return GetElement(*this, index, out);
}

bool CVariantArray::PutElement(LONG index, const VARIANT& value) {
    SAFEARRAY* array = GetArray();
    // Also reached when vt says array but the pointer is null; index is ignored and the whole
    // value is replaced.
    if (!array) {
        HRESULT hr = VariantCopy(this, &value);
        if (FAILED(hr))
            throw HRXEx(hr);
        return true;
    }
    VARTYPE type;
    if (SafeArrayGetDim(array) != 1 || FAILED(SafeArrayGetVartype(array, &type)))
        return false;
    // SafeArrayPutElement takes strings and interfaces as the pointer itself, and other types as
    // the address of the data. value.vt is not compared with the element type, so the caller must
    // pass a matching value.
    void* source;
    switch (type) {
    case VT_VARIANT:
        source = const_cast<VARIANT*>(&value);
        break;
    case VT_BSTR:
        source = value.bstrVal;
        break;
    case VT_DISPATCH:
    case VT_UNKNOWN:
        source = value.punkVal;
        break;
    default:
        source = const_cast<LONGLONG*>(&value.llVal);
        break;
    }
    return SUCCEEDED(SafeArrayPutElement(array, &index, source));
}
