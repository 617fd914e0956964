// Owners for automation values: CComBSTR owns one BSTR, CComVariant one VARIANT.
//
// Both copy deeply (a BSTR keeps its exact byte length) and free on destruction.
// Failures to allocate leave the owner empty (CComBSTR) or VT_ERROR holding the
// HRESULT (CComVariant), as their Windows namesakes do; nothing here throws.
#pragma once

#include "platform/automation/OAIdl.h"
#include "platform/automation/OleAuto.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

// Holds at most one BSTR, with null as the empty state. Copies go through Copy, which duplicates
// the bytes, while a move takes the pointer and leaves the source null, so two owners do not end
// up freeing the same block.
class CComBSTR {
public:
    BSTR m_str = nullptr;

    CComBSTR() = default;
    CComBSTR(const OLECHAR* text) : m_str(SysAllocString(text)) {}
    CComBSTR(int length, const OLECHAR* text) : m_str(SysAllocStringLen(text, UINT(length))) {}
    // The view need not end in a NUL: its size gives the length, and SysAllocStringLen adds the
    // terminator.
    CComBSTR(std::wstring_view text) : m_str(SysAllocStringLen(text.data(), UINT(text.size()))) {}
    CComBSTR(const CComBSTR& other) : m_str(other.Copy()) {}
    CComBSTR(CComBSTR&& other) noexcept : m_str(std::exchange(other.m_str, nullptr)) {}
    ~CComBSTR() { SysFreeString(m_str); }

    CComBSTR& operator=(const CComBSTR& other) {
        if (this != std::addressof(other)) {
            // If this allocation fails, the old text is still dropped and the owner ends up null.
            BSTR copy = other.Copy();
            SysFreeString(m_str);
            m_str = copy;
        }
        return *this;
    }
    CComBSTR& operator=(CComBSTR&& other) noexcept {
        if (this != std::addressof(other)) {
            SysFreeString(m_str);
            m_str = std::exchange(other.m_str, nullptr);
        }
        return *this;
    }
    CComBSTR& operator=(const OLECHAR* text) {
        // text may point into the string held here, so it is copied before the old block is freed.
        BSTR copy = SysAllocString(text);
        SysFreeString(m_str);
        m_str = copy;
        return *this;
    }

    operator BSTR() const { return m_str; }
    // Gives the address of the pointer, for use as an out-parameter. Nothing is freed first, so
    // the owner must be empty beforehand, or the BSTR written over is lost. This also replaces the
    // built-in address operator, which is why the assignments compare with std::addressof.
    BSTR* operator&() { return &m_str; }
    bool operator!() const { return m_str == nullptr; }

    unsigned int Length() const { return SysStringLen(m_str); }
    unsigned int ByteLength() const { return SysStringByteLen(m_str); }
    // A new BSTR with the same bytes; null stays null.
    BSTR Copy() const {
        return m_str ? SysAllocStringByteLen(reinterpret_cast<LPCSTR>(m_str), ByteLength()) : nullptr;
    }
    HRESULT CopyTo(BSTR* out) const {
        if (!out)
            return E_POINTER;
        *out = Copy();
        // A null copy is a failure only if there was a string to copy.
        return (*out || !m_str) ? S_OK : E_OUTOFMEMORY;
    }
    // Takes ownership of s and frees the old string. Attaching the pointer already held does
    // nothing; without that test the string would be freed and then kept.
    void Attach(BSTR s) {
        if (s != m_str) {
            SysFreeString(m_str);
            m_str = s;
        }
    }
    // The caller becomes the owner and has to free the result with SysFreeString.
    BSTR Detach() { return std::exchange(m_str, nullptr); }
    void Empty() {
        SysFreeString(m_str);
        m_str = nullptr;
    }
    // Builds the joined text in a buffer of its own, so text may point into this string, and keeps
    // the old BSTR when the new one cannot be allocated. length counts characters: "ab" plus the
    // first 2 of "cde" gives "abcd".
    HRESULT Append(const OLECHAR* text, int length) {
        std::wstring joined(m_str ? m_str : L"", Length());
        joined.append(text, size_t(length));
        BSTR next = SysAllocStringLen(joined.data(), UINT(joined.size()));
        if (!next)
            return E_OUTOFMEMORY;
        SysFreeString(m_str);
        m_str = next;
        return S_OK;
    }
    HRESULT Append(const OLECHAR* text) { return text ? Append(text, int(std::wcslen(text))) : S_OK; }
    HRESULT Append(const CComBSTR& other) { return Append(other.m_str, int(other.Length())); }
    CComBSTR& operator+=(const OLECHAR* text) {
        Append(text);
        return *this;
    }
    // With flags of 0 the comparison respects case, and a null string equals an empty one.
    bool operator==(const CComBSTR& other) const { return VarBstrCmp(m_str, other.m_str, 0, 0) == VARCMP_EQ; }
    bool operator!=(const CComBSTR& other) const { return !(*this == other); }
    bool operator<(const CComBSTR& other) const { return VarBstrCmp(m_str, other.m_str, 0, 0) == VARCMP_LT; }
    // The text as a wide string (empty for null).
    std::wstring ToWString() const { return m_str ? std::wstring(m_str, Length()) : std::wstring(); }
};

// Adds ownership to a plain VARIANT without adding fields, so a pointer to it serves where a
// VARIANT* is wanted. The destructor frees according to vt, so vt and the value have to agree
// whenever the object may be cleared.
class CComVariant : public VARIANT {
public:
    CComVariant() { VariantInit(this); }
    CComVariant(const VARIANT& other) {
        VariantInit(this);
        Assign(other);
    }
    CComVariant(const CComVariant& other) : CComVariant(static_cast<const VARIANT&>(other)) {}
    CComVariant(CComVariant&& other) noexcept {
        *static_cast<VARIANT*>(this) = other;
        // The value now belongs to this object; setting the source to VT_EMPTY keeps its
        // destructor from freeing it a second time.
        VariantInit(&other);
    }
    CComVariant(const OLECHAR* text) {
        VariantInit(this);
        vt = VT_BSTR;
        bstrVal = SysAllocString(text);
        // Null text is no error and stays a VT_BSTR holding null.
        CheckAlloc(text != nullptr && bstrVal == nullptr);
    }
    CComVariant(std::wstring_view text) {
        VariantInit(this);
        vt = VT_BSTR;
        bstrVal = SysAllocStringLen(text.data(), UINT(text.size()));
        CheckAlloc(bstrVal == nullptr);
    }
    CComVariant(const CComBSTR& text) {
        VariantInit(this);
        vt = VT_BSTR;
        bstrVal = text.Copy();
        CheckAlloc(text.m_str && !bstrVal);
    }
    CComVariant(bool value) {
        VariantInit(this);
        vt = VT_BOOL;
        boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    }
    // VT_I4 unless VT_INT or VT_ERROR is asked for.
    CComVariant(LONG value, VARTYPE type = VT_I4) {
        VariantInit(this);
        vt = (type == VT_ERROR || type == VT_INT) ? type : VARTYPE(VT_I4);
        lVal = value;
    }
    CComVariant(ULONG value) {
        VariantInit(this);
        vt = VT_UI4;
        ulVal = value;
    }
    CComVariant(BYTE value) {
        VariantInit(this);
        vt = VT_UI1;
        bVal = value;
    }
    CComVariant(SHORT value) {
        VariantInit(this);
        vt = VT_I2;
        iVal = value;
    }
    CComVariant(LONGLONG value) {
        VariantInit(this);
        vt = VT_I8;
        llVal = value;
    }
    CComVariant(double value, VARTYPE type = VT_R8) {
        VariantInit(this);
        vt = type == VT_DATE ? VT_DATE : VT_R8;
        dblVal = value;
    }
    CComVariant(float value) {
        VariantInit(this);
        vt = VT_R4;
        fltVal = value;
    }
    CComVariant(IUnknown* unk) {
        VariantInit(this);
        vt = VT_UNKNOWN;
        punkVal = unk;
        // The variant needs a reference of its own, because VariantClear releases one.
        if (unk)
            unk->AddRef();
    }
    CComVariant(IDispatch* disp) {
        VariantInit(this);
        vt = VT_DISPATCH;
        pdispVal = disp;
        if (disp)
            disp->AddRef();
    }
    // Copies the array deeply.
    CComVariant(const SAFEARRAY* array) {
        VariantInit(this);
        VARTYPE elem = VT_EMPTY;
        SAFEARRAY* copy = nullptr;
        // A null array fails here with E_INVALIDARG, which the variant then holds as VT_ERROR. The
        // casts are needed because both functions take a non-const pointer; copying also raises
        // the source's lock count and lowers it again.
        HRESULT hr = SafeArrayGetVartype(const_cast<SAFEARRAY*>(array), &elem);
        if (SUCCEEDED(hr))
            hr = SafeArrayCopy(const_cast<SAFEARRAY*>(array), &copy);
        if (FAILED(hr)) {
            vt = VT_ERROR;
            scode = hr;
            return;
        }
        vt = VT_ARRAY | elem;
        parray = copy;
    }
    ~CComVariant() { VariantClear(this); }

    CComVariant& operator=(const CComVariant& other) {
        if (this != &other)
            Assign(other);
        return *this;
    }
    CComVariant& operator=(const VARIANT& other) {
        Assign(other);
        return *this;
    }
    CComVariant& operator=(CComVariant&& other) noexcept {
        if (this != &other) {
            VariantClear(this);
            *static_cast<VARIANT*>(this) = other;
            VariantInit(&other);
        }
        return *this;
    }

    HRESULT Clear() { return VariantClear(this); }
    HRESULT Copy(const VARIANT* src) { return VariantCopy(this, src); }
    HRESULT CopyTo(VARIANT* dest) const { return VariantCopy(dest, this); }
    // Without src the value is converted in place. The result is finished before the old value is
    // cleared, so a failed conversion leaves this variant as it was.
    HRESULT ChangeType(VARTYPE type, const VARIANT* src = nullptr) {
        return VariantChangeType(this, src ? src : this, 0, type);
    }
    // Takes over src (which is left VT_EMPTY) without copying.
    HRESULT Attach(VARIANT* src) {
        if (!src)
            return E_INVALIDARG;
        // If the old value cannot be cleared, for example because its array is locked, src keeps
        // its value.
        HRESULT hr = VariantClear(this);
        if (FAILED(hr))
            return hr;
        *static_cast<VARIANT*>(this) = *src;
        VariantInit(src);
        return S_OK;
    }
    // Hands the value over to dest (cleared first) and leaves this VT_EMPTY.
    HRESULT Detach(VARIANT* dest) {
        if (!dest)
            return E_POINTER;
        // dest must be an initialised VARIANT, since clearing it reads its vt.
        HRESULT hr = VariantClear(dest);
        if (FAILED(hr))
            return hr;
        *dest = *this;
        VariantInit(this);
        return S_OK;
    }

private:
    void Assign(const VARIANT& other) {
        HRESULT hr = VariantCopy(this, &other);
        if (FAILED(hr)) {
            // The old value is cleared before vt is overwritten, as otherwise the string or
            // reference it owned would be lost.
            VariantClear(this);
            vt = VT_ERROR;
            scode = hr;
        }
    }
    // For use right after a string allocation: the failed pointer is null, so changing the type
    // loses nothing.
    void CheckAlloc(bool failed) {
        if (failed) {
            vt = VT_ERROR;
            scode = E_OUTOFMEMORY;
        }
    }
};
