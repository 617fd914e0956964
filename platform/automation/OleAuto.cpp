/*
 * Implements the automation value types on the C heap: length-prefixed strings, tagged variants
 * and multi-dimensional safe arrays. They depend on one another, since clearing or copying a
 * variant may walk an array whose elements are strings or variants. A conversion copies the source
 * with its reference removed, goes through a common number or text form to the target type, and
 * moves the result into the destination last, so a failed conversion leaves the destination alone.
 * Strings and array descriptors have a hidden prefix before the pointer callers see, so blocks
 * made here must be freed here.
 */
#include "platform/automation/OleAuto.h"

#include "platform/automation/OAIdl.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <limits>
#include <locale.h>
#include <string>
#include <type_traits>

namespace {
// Gives the helpers below access to the size table at the end of the file; 0 means the type is not
// a scalar.
size_t ScalarSize(VARTYPE t) {
    return platform::VariantScalarSize(t);
}

// ---------------------------------------------------------------------------
// BSTR block: [UINT byte length][bytes][zero padding to a whole wchar_t][L'\0']

constexpr UINT kMaxBstrBytes = 0x7FFFFFF0u;

// The length kept is the exact byte count, which need not be a whole number of characters. With a
// 4-byte OLECHAR, 5 bytes take 2 units plus a terminator, so 4 + 3 * 4 = 16 bytes are allocated
// and the prefix says 5. calloc supplies the padding and the terminator, and null data gives a
// zero-filled string.
BSTR AllocBstrBytes(const void* data, UINT bytes) {
    if (bytes > kMaxBstrBytes)
        return nullptr;
    size_t units = (bytes + sizeof(OLECHAR) - 1) / sizeof(OLECHAR);
    size_t total = sizeof(UINT) + (units + 1) * sizeof(OLECHAR);
    auto* block = static_cast<BYTE*>(std::calloc(1, total));
    if (!block)
        return nullptr;
    std::memcpy(block, &bytes, sizeof(UINT));
    if (data && bytes)
        std::memcpy(block + sizeof(UINT), data, bytes);
    return reinterpret_cast<BSTR>(block + sizeof(UINT));
}

// Reads the prefix in front of the text, so b must be a real BSTR and not an ordinary wide string
// pointer.
UINT BstrBytes(BSTR b) {
    if (!b)
        return 0;
    UINT bytes;
    std::memcpy(&bytes, reinterpret_cast<BYTE*>(b) - sizeof(UINT), sizeof(UINT));
    return bytes;
}

// A null result has two meanings, which hr tells apart: S_OK for a null source, E_OUTOFMEMORY for
// a failed copy.
BSTR CopyBstr(BSTR b, HRESULT* hr) {
    *hr = S_OK;
    if (!b)
        return nullptr;
    BSTR copy = AllocBstrBytes(b, BstrBytes(b));
    if (!copy)
        *hr = E_OUTOFMEMORY;
    return copy;
}

// ---------------------------------------------------------------------------
// VARTYPE rules

bool IsScalarType(VARTYPE t) {
    // Keep this list in step with VariantScalarSize: ElementSize and VariantCopyInd take the size
    // from there once a type has passed as a scalar.
    switch (t) {
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_I8:
    case VT_UI8:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BOOL:
    case VT_ERROR:
        return true;
    default:
        return false;
    }
}

// Element size of a safe array of this type; 0 when the type is refused.
ULONG ElementSize(VARTYPE t) {
    if (IsScalarType(t))
        return static_cast<ULONG>(ScalarSize(t));
    switch (t) {
    case VT_BSTR:
        return sizeof(BSTR);
    case VT_UNKNOWN:
    case VT_DISPATCH:
        return sizeof(IUnknown*);
    case VT_VARIANT:
        return sizeof(VARIANT);
    default:
        return 0;
    }
}

// These flags tell ClearElements and CopyElement how to free and duplicate an element; 0 means
// plain bytes.
USHORT FeaturesOf(VARTYPE t) {
    switch (t) {
    case VT_BSTR:
        return FADF_BSTR;
    case VT_UNKNOWN:
        return FADF_UNKNOWN;
    case VT_DISPATCH:
        return FADF_DISPATCH | FADF_HAVEIID;
    case VT_VARIANT:
        return FADF_VARIANT;
    default:
        return 0;
    }
}

// A VARIANT's type is one base type, optionally with VT_ARRAY or VT_BYREF (or both).
bool IsValidVariantType(VARTYPE vt) {
    if (vt & (VT_VECTOR | VT_RESERVED))
        return false;
    VARTYPE base = vt & VT_TYPEMASK;
    bool array = vt & VT_ARRAY, byref = vt & VT_BYREF;
    // These two have no value that could be referenced or stored in an array.
    if (base == VT_EMPTY || base == VT_NULL)
        return !array && !byref;
    // A variant cannot hold another one directly, only through a reference or an array.
    if (base == VT_VARIANT)
        return array || byref;
    if (array)
        return ElementSize(base) != 0;
    return IsScalarType(base) || base == VT_BSTR || base == VT_UNKNOWN || base == VT_DISPATCH;
}

// ---------------------------------------------------------------------------
// SAFEARRAY descriptor: 16 hidden bytes precede it; the VARTYPE sits in the last
// four of them, where FADF_HAVEVARTYPE says to look.

constexpr size_t kHiddenPrefix = 16;

// SAFEARRAY already contains one bound, so 3 dimensions add 2 more. cDims must be at least 1, or
// the subtraction wraps.
size_t DescriptorSize(UINT cDims) {
    return sizeof(SAFEARRAY) + (cDims - 1) * sizeof(SAFEARRAYBOUND);
}

// Writes in front of psa, so the descriptor must have been allocated with its prefix, as
// SafeArrayAllocDescriptor does.
void SetHiddenVartype(SAFEARRAY* psa, VARTYPE vt) {
    DWORD v = vt;
    std::memcpy(reinterpret_cast<BYTE*>(psa) - sizeof(DWORD), &v, sizeof(DWORD));
}

VARTYPE HiddenVartype(SAFEARRAY* psa) {
    DWORD v;
    std::memcpy(&v, reinterpret_cast<BYTE*>(psa) - sizeof(DWORD), sizeof(DWORD));
    return static_cast<VARTYPE>(v);
}

// Static, automatic and embedded arrays live in memory their maker frees.
bool OwnsMemory(SAFEARRAY* psa) {
    return !(psa->fFeatures & (FADF_STATIC | FADF_AUTO | FADF_EMBEDDED));
}

// Total number of elements, or false on overflow.
bool ElementCount(const SAFEARRAY* psa, size_t* count) {
    size_t n = 1;
    for (USHORT i = 0; i < psa->cDims; ++i) {
        size_t c = psa->rgsabound[i].cElements;
        // Tests for overflow before multiplying. An empty dimension makes the total 0 and must
        // stay out of the division.
        if (c != 0 && n > std::numeric_limits<size_t>::max() / c)
            return false;
        n *= c;
    }
    *count = n;
    return true;
}

bool DataBytes(const SAFEARRAY* psa, size_t* bytes) {
    size_t n;
    if (!ElementCount(psa, &n))
        return false;
    if (psa->cbElements && n > std::numeric_limits<size_t>::max() / psa->cbElements)
        return false;
    *bytes = n * psa->cbElements;
    // Sizes above 2^40 bytes (1 TiB) are refused even where the product fits in size_t.
    return *bytes <= (size_t(1) << 40);
}

void LockArray(SAFEARRAY* psa) {
    __atomic_add_fetch(&psa->cLocks, 1, __ATOMIC_ACQ_REL);
}
// A bare decrement, meant to follow a LockArray in the same function. SafeArrayUnlock is the form
// that guards against going below zero.
void UnlockArray(SAFEARRAY* psa) {
    __atomic_sub_fetch(&psa->cLocks, 1, __ATOMIC_ACQ_REL);
}
ULONG LocksOf(SAFEARRAY* psa) {
    return __atomic_load_n(&psa->cLocks, __ATOMIC_ACQUIRE);
}

// The first index (rgIndices[0]) varies fastest; it is bounded by the last entry of
// rgsabound, which holds the dimensions in reverse.
HRESULT ElementPointer(SAFEARRAY* psa, const LONG* rgIndices, void** out) {
    if (!psa || !rgIndices)
        return E_INVALIDARG;
    // stride is the number of elements covered by one step in the current dimension. For a first
    // dimension of 2 and a second of 3, both starting at 0, indices {1, 2} give 1 * 1 + 2 * 2 = 5,
    // the last of 6 elements.
    size_t offset = 0, stride = 1;
    for (USHORT d = 0; d < psa->cDims; ++d) {
        const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - 1 - d];
        // Done in 64 bits, because a large index minus a negative lower bound may not fit in a
        // LONG.
        int64_t idx = int64_t(rgIndices[d]) - b.lLbound;
        if (idx < 0 || idx >= int64_t(b.cElements))
            return DISP_E_BADINDEX;
        offset += size_t(idx) * stride;
        stride *= b.cElements;
    }
    if (!psa->pvData)
        return E_UNEXPECTED;
    *out = static_cast<BYTE*>(psa->pvData) + offset * psa->cbElements;
    return S_OK;
}

// Frees what the elements own, then zeroes them. Zero bytes mean a null BSTR, a null interface
// pointer or a VT_EMPTY variant, so the slots can be filled or cleared again afterwards.
void ClearElements(SAFEARRAY* psa, size_t first, size_t count) {
    if (!psa->pvData)
        return;
    BYTE* p = static_cast<BYTE*>(psa->pvData) + first * psa->cbElements;
    for (size_t i = 0; i < count; ++i, p += psa->cbElements) {
        if (psa->fFeatures & FADF_BSTR) {
            BSTR b;
            std::memcpy(&b, p, sizeof b);
            SysFreeString(b);
        } else if (psa->fFeatures & FADF_VARIANT) {
            VariantClear(reinterpret_cast<VARIANT*>(p));
        } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
            IUnknown* u;
            std::memcpy(&u, p, sizeof u);
            if (u)
                u->Release();
        }
    }
    std::memset(static_cast<BYTE*>(psa->pvData) + first * psa->cbElements, 0, count * psa->cbElements);
}

// Copies one element from src to dst (both element slots of arrays with the same
// features); dst holds nothing that needs freeing.
HRESULT CopyElement(USHORT features, ULONG cb, const BYTE* src, BYTE* dst) {
    if (features & FADF_BSTR) {
        BSTR b;
        std::memcpy(&b, src, sizeof b);
        HRESULT hr;
        BSTR c = CopyBstr(b, &hr);
        // Stored on failure too: the copy is null then, and the slot can still be cleared.
        std::memcpy(dst, &c, sizeof c);
        return hr;
    }
    if (features & FADF_VARIANT) {
        auto* d = reinterpret_cast<VARIANT*>(dst);
        // VariantCopy clears its destination, so the raw slot has to hold VT_EMPTY first.
        VariantInit(d);
        return VariantCopy(d, reinterpret_cast<const VARIANT*>(src));
    }
    if (features & (FADF_UNKNOWN | FADF_DISPATCH)) {
        IUnknown* u;
        std::memcpy(&u, src, sizeof u);
        if (u)
            u->AddRef();
        std::memcpy(dst, &u, sizeof u);
        return S_OK;
    }
    std::memcpy(dst, src, cb);
    return S_OK;
}

// ---------------------------------------------------------------------------
// Numbers

struct Number {
    // kind says which of the three fields below holds the value. Integers are kept apart from
    // reals because a double cannot represent every integer above 2^53.
    enum Kind { Signed, Unsigned, Real } kind = Signed;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
};

Number FromSigned(int64_t v) {
    Number n;
    n.kind = Number::Signed;
    n.i = v;
    return n;
}
Number FromUnsigned(uint64_t v) {
    Number n;
    n.kind = Number::Unsigned;
    n.u = v;
    return n;
}
Number FromReal(double v) {
    Number n;
    n.kind = Number::Real;
    n.d = v;
    return n;
}

double AsReal(const Number& n) {
    switch (n.kind) {
    case Number::Signed:
        return double(n.i);
    case Number::Unsigned:
        return double(n.u);
    default:
        return n.d;
    }
}

// Converts to an integer in [lo, hi]; reals round half to even, as Windows does.
HRESULT ToInteger(const Number& n, int64_t lo, uint64_t hi, int64_t* sv, uint64_t* uv, bool* negative) {
    *negative = false;
    switch (n.kind) {
    case Number::Signed:
        // The cast is made for n.i >= 0 alone; a negative number would turn into a huge unsigned
        // one and fail against hi.
        if (n.i < lo || (n.i >= 0 && uint64_t(n.i) > hi))
            return DISP_E_OVERFLOW;
        *negative = n.i < 0;
        *sv = n.i;
        *uv = uint64_t(n.i);
        return S_OK;
    case Number::Unsigned:
        if (n.u > hi)
            return DISP_E_OVERFLOW;
        *sv = int64_t(n.u);
        *uv = n.u;
        return S_OK;
    default: {
        if (std::isnan(n.d))
            return DISP_E_OVERFLOW;
        // In the default rounding mode a tie goes to the even neighbour: 2.5 gives 2 and 3.5 gives
        // 4.
        double r = std::nearbyint(n.d);
        // The range is tested before the casts below, since converting a double that does not fit
        // the integer type is undefined.
        if (r < double(lo) || r >= 18446744073709551616.0 || (r >= 0 && r > double(hi)))
            return DISP_E_OVERFLOW;
        if (r < 0) {
            if (r < -9223372036854775808.0)
                return DISP_E_OVERFLOW;
            *negative = true;
            *sv = int64_t(r);
            *uv = uint64_t(*sv);
        } else {
            *uv = uint64_t(r);
            // double(hi) may be rounded up. For a VT_I8 target hi is 2^63 - 1 but double(hi) is
            // 2^63, so a value of exactly 2^63 passes the test above and is caught here.
            if (*uv > hi)
                return DISP_E_OVERFLOW;
            *sv = int64_t(*uv);
        }
        return S_OK;
    }
    }
}

// Reads decimal text: optional blanks, sign, digits, fraction, exponent, blanks.
// Pure integers stay exact. The text ends at its first NUL, as OLECHAR* input does.
HRESULT ParseNumber(const std::wstring& text, Number* out) {
    size_t p = 0, n = text.size();
    auto blank = [](wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; };
    while (p < n && blank(text[p]))
        ++p;
    while (n > p && blank(text[n - 1]))
        --n;
    if (p == n)
        return DISP_E_TYPEMISMATCH;
    std::string ascii;
    bool negative = false;
    if (text[p] == L'+' || text[p] == L'-') {
        negative = text[p] == L'-';
        ++p;
    }
    size_t intDigits = 0, fracDigits = 0;
    bool fraction = false, exponent = false;
    std::string digits;
    for (; p < n && text[p] >= L'0' && text[p] <= L'9'; ++p, ++intDigits)
        digits.push_back(char(text[p]));
    std::string rest;
    if (p < n && text[p] == L'.') {
        fraction = true;
        rest.push_back('.');
        for (++p; p < n && text[p] >= L'0' && text[p] <= L'9'; ++p, ++fracDigits)
            rest.push_back(char(text[p]));
    }
    // One digit on either side of the point is enough: "5." and ".5" pass, while "." or a lone
    // sign is refused.
    if (intDigits + fracDigits == 0)
        return DISP_E_TYPEMISMATCH;
    if (p < n && (text[p] == L'e' || text[p] == L'E')) {
        exponent = true;
        rest.push_back('e');
        ++p;
        if (p < n && (text[p] == L'+' || text[p] == L'-'))
            rest.push_back(char(text[p++]));
        size_t expDigits = 0;
        for (; p < n && text[p] >= L'0' && text[p] <= L'9'; ++p, ++expDigits)
            rest.push_back(char(text[p]));
        if (!expDigits)
            return DISP_E_TYPEMISMATCH;
    }
    if (p != n)
        return DISP_E_TYPEMISMATCH;
    // Nineteen digits cannot overflow, as 9999999999999999999 is below 2^64. Longer integers go
    // through strtod and may lose precision.
    if (!fraction && !exponent && intDigits <= 19) {
        uint64_t v = std::strtoull(digits.c_str(), nullptr, 10);
        if (!negative) {
            *out = FromUnsigned(v);
            return S_OK;
        }
        // Negative integers stay exact down to -2^63. That value is written as the minimum because
        // 2^63 does not fit in an int64_t to be negated; larger magnitudes fall through to strtod.
        if (v <= uint64_t(1) << 63) {
            *out = FromSigned(v == uint64_t(1) << 63 ? std::numeric_limits<int64_t>::min() : -int64_t(v));
            return S_OK;
        }
    }
    // Rebuilds the number in a plain form for strtod: "-.5e1" becomes "-0.5e1", which gives -5.
    std::string all = (negative ? "-" : "") + (digits.empty() ? std::string("0") : digits) + rest;
    // strtod follows the C locale, which this library never changes: "." stays the point.
    double d = std::strtod(all.c_str(), nullptr);
    if (std::isinf(d))
        return DISP_E_OVERFLOW;
    *out = FromReal(d);
    return S_OK;
}

std::wstring Widen(const char* s) {
    std::wstring w;
    for (; *s; ++s)
        w.push_back(wchar_t(static_cast<unsigned char>(*s)));
    return w;
}

// precision counts significant digits. %G drops trailing zeros and changes to an exponent for very
// large or small values: with 15 digits, 0.1 gives "0.1" and 1e20 gives "1E+20".
std::wstring RealText(double d, int precision) {
    if (std::isnan(d))
        return L"-1.#IND";
    if (std::isinf(d))
        return d < 0 ? L"-1.#INF" : L"1.#INF";
    // Also catches negative zero, which would print as "-0".
    if (d == 0)
        return L"0";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*G", precision, d);
    return Widen(buf);
}

std::wstring CurrencyText(int64_t v) {
    bool negative = v < 0;
    // Subtracting as unsigned also works for the lowest int64_t, whose magnitude does not fit in
    // an int64_t.
    uint64_t mag = negative ? uint64_t(0) - uint64_t(v) : uint64_t(v);
    std::wstring text = std::to_wstring(mag / 10000);
    unsigned frac = unsigned(mag % 10000);
    if (frac) {
        wchar_t buf[8];
        // The fraction needs its leading zeros: 10050 splits into 1 and 50, giving ".0050",
        // trimmed to "1.005". frac is not 0 here, so the trimming stops before it reaches the
        // point.
        std::swprintf(buf, 8, L".%04u", frac);
        std::wstring f = buf;
        while (f.back() == L'0')
            f.pop_back();
        text += f;
    }
    return negative ? L"-" + text : text;
}

// ---------------------------------------------------------------------------
// Dates: OLE day 0 is 30 December 1899; for negative dates the fraction is still
// the time of day, counted forwards from midnight of the day named by the integer part.

constexpr double kMinDate = -657434.0; // 1 January 100
constexpr double kMaxDate = 2958466.0; // 1 January 10000 (exclusive)

// Days from 1970-01-01 in the Gregorian calendar. Years are taken to start in March, which puts
// the leap day last, and are grouped in eras of 400 years or 146097 days. For 1899-12-30 the era
// is 4, the year in it 299 and the day of the year 304, so the result is 4 * 146097 + 109511 -
// 719468 = -25569.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = unsigned(y - era * 400);
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

// The inverse of DaysFromCivil. mp counts months from March, so 10 and 11 are January and February
// and belong to the next calendar year. For -25569 it finds era 4, year 299, day 304 and mp 9,
// which is 30 December 1899.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    z += 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = unsigned(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = int64_t(yoe) + era * 400 + (*m <= 2);
}

constexpr int64_t kOleEpochUnixDays = -25569; // 1899-12-30 relative to 1970-01-01

bool DaysInMonthValid(int64_t y, unsigned m, unsigned d) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1)
        return false;
    // Century years are leap years only when divisible by 400, so 29 February is valid in 2000 but
    // not in 1900.
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= days[m - 1] + (m == 2 && leap);
}

bool MakeDate(int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, DATE* out) {
    if (y < 100 || y > 9999 || !DaysInMonthValid(y, mo, d) || h > 23 || mi > 59 || s > 59)
        return false;
    double day = double(DaysFromCivil(y, mo, d) - kOleEpochUnixDays);
    // Before day zero the time is subtracted, because the fraction counts forwards whatever the
    // sign: 06:00 on 29 December 1899 is day -1 with 0.25, stored as -1.25.
    double frac = (h * 3600.0 + mi * 60.0 + s) / 86400.0;
    *out = day < 0 ? day - frac : day + frac;
    return true;
}

struct DateParts {
    int64_t year;
    unsigned month, day, hour, minute, second, dayOfWeek;
};

bool SplitDate(DATE date, DateParts* p) {
    // The lower limit is one less than kMinDate because a negative date carries its time below the
    // day number: -657434.75 is still 1 January 100, at 18:00.
    if (std::isnan(date) || date <= kMinDate - 1 || date >= kMaxDate)
        return false;
    double whole = std::trunc(date);
    double frac = std::fabs(date - whole);
    int64_t secs = int64_t(std::llround(frac * 86400.0));
    int64_t days = int64_t(whole);
    // Rounding to whole seconds may reach the next midnight. 1.999999 has about 86399.9 seconds,
    // which round to 86400 and become 00:00:00 of day 2.
    if (secs >= 86400) {
        secs -= 86400;
        days += 1;
    }
    int64_t unixDays = days + kOleEpochUnixDays;
    CivilFromDays(unixDays, &p->year, &p->month, &p->day);
    p->hour = unsigned(secs / 3600);
    p->minute = unsigned(secs / 60 % 60);
    p->second = unsigned(secs % 60);
    // Counts from Sunday as 0. The 7 is added because the remainder is negative for days before
    // 1970.
    p->dayOfWeek = unsigned(((unixDays % 7) + 7 + 4) % 7); // 1970-01-01 was a Thursday
    return true;
}

bool DateText(DATE date, std::wstring* out) {
    DateParts p;
    if (!SplitDate(date, &p))
        return false;
    wchar_t buf[64];
    // Day zero stands for a time without a date, so 0.25 gives "6:00:00 AM" while 2.25 gives
    // "1/1/1900 6:00:00 AM".
    bool hasTime = p.hour || p.minute || p.second;
    bool hasDate = !(p.year == 1899 && p.month == 12 && p.day == 30);
    std::wstring text;
    if (hasDate) {
        std::swprintf(buf, 64, L"%u/%u/%lld", p.month, p.day, static_cast<long long>(p.year));
        text = buf;
    }
    // Day zero at midnight still shows its time, as "12:00:00 AM".
    if (hasTime || !hasDate) {
        unsigned h12 = p.hour % 12 == 0 ? 12 : p.hour % 12;
        std::swprintf(buf, 64, L"%u:%02u:%02u %ls", h12, p.minute, p.second, p.hour < 12 ? L"AM" : L"PM");
        if (!text.empty())
            text += L" ";
        text += buf;
    }
    *out = text;
    return true;
}

// Reads "M/D/YYYY[ time]", "YYYY-MM-DD[ or T time]" or a time alone, where time is
// "h:mm[:ss][ AM|PM]".
bool ParseDate(const std::wstring& in, DATE* out) {
    std::wstring s = in;
    size_t nul = s.find(L'\0');
    if (nul != std::wstring::npos)
        s.resize(nul);
    size_t p = 0;
    auto skip = [&] {
        while (p < s.size() && (s[p] == L' ' || s[p] == L'\t'))
            ++p;
    };
    // Reads up to maxDigits digits and leaves p behind them; the result is false when there was
    // none. The limit also keeps r from overflowing, and a digit too many is met by the next test
    // as an unexpected character.
    auto number = [&](unsigned maxDigits, int64_t* v) {
        size_t start = p;
        int64_t r = 0;
        while (p < s.size() && s[p] >= L'0' && s[p] <= L'9' && p - start < maxDigits)
            r = r * 10 + (s[p++] - L'0');
        *v = r;
        return p > start;
    };
    auto parseTime = [&](unsigned* h, unsigned* mi, unsigned* sec) {
        int64_t a, b, c = 0;
        if (!number(2, &a) || p >= s.size() || s[p] != L':')
            return false;
        ++p;
        if (!number(2, &b))
            return false;
        if (p < s.size() && s[p] == L':') {
            ++p;
            if (!number(2, &c))
                return false;
        }
        skip();
        // Text other than AM or PM leaves p in front of it, so the length check at the end refuses
        // the input.
        std::wstring rest = s.substr(p);
        for (auto& ch : rest)
            ch = wchar_t(std::towupper(ch));
        if (rest == L"AM" || rest == L"PM") {
            if (a < 1 || a > 12)
                return false;
            // The remainder maps hour 12 to 0 before the afternoon offset: 12 AM gives 0, 12 PM
            // gives 12 and 1 PM gives 13.
            a = a % 12 + (rest == L"PM" ? 12 : 0);
            p = s.size();
        }
        *h = unsigned(a);
        *mi = unsigned(b);
        *sec = unsigned(c);
        return true;
    };
    skip();
    size_t start = p;
    int64_t a, b, c;
    unsigned h = 0, mi = 0, sec = 0;
    // A time alone keeps this default date, which is day zero, so "6:00" becomes 0.25.
    int64_t y = 1899;
    unsigned mo = 12, d = 30;
    // Digits followed by a separator begin a date. "6:30" fails this test after its 6 has been
    // read, so the other branch goes back to start and reads it as a time.
    if (number(4, &a) && p < s.size() && (s[p] == L'/' || s[p] == L'-')) {
        wchar_t sep = s[p++];
        if (!number(4, &b) || p >= s.size() || s[p] != sep)
            return false;
        ++p;
        size_t yStart = p;
        if (!number(4, &c))
            return false;
        if (sep == L'/') {
            mo = unsigned(a);
            d = unsigned(b);
            y = c;
            // A year of one or two digits gets its century here: 29 means 2029 and 30 means 1930.
            if (p - yStart <= 2)
                y += y < 30 ? 2000 : 1900;
        } else {
            y = a;
            mo = unsigned(b);
            d = unsigned(c);
        }
        if (p < s.size() && (s[p] == L'T' || s[p] == L' ')) {
            ++p;
            skip();
            if (p < s.size() && !parseTime(&h, &mi, &sec))
                return false;
        }
    } else {
        p = start;
        if (!parseTime(&h, &mi, &sec))
            return false;
    }
    skip();
    if (p != s.size())
        return false;
    // The parser checks the shape and leaves the ranges to MakeDate, which refuses "2/30/2024" or
    // an hour of 25.
    return MakeDate(y, mo, d, h, mi, sec, out);
}

// ---------------------------------------------------------------------------
// Case folding for comparisons, independent of the process locale.

wint_t UpperChar(wchar_t c) {
    // Created on first use and kept for the life of the process. Should that fail, characters
    // outside ASCII are folded by towupper, which follows the process locale.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (c < 0x80)
        return (c >= L'a' && c <= L'z') ? c - 32 : c;
    return loc ? towupper_l(wint_t(c), loc) : std::towupper(wint_t(c));
}

// Position of a character in UTF-16 code-unit order: characters beyond the BMP are
// written with surrogates, which sort below U+E000..U+FFFF.
uint32_t Utf16OrderKey(wchar_t c) {
    uint32_t v = uint32_t(c);
    // The offset lifts these above the last code point, U+10FFFF: U+FFFD gets the key 0x20FFFD and
    // sorts after U+1F600.
    if (v >= 0xE000 && v <= 0xFFFF)
        return v + 0x200000;
    return v;
}

std::wstring BstrText(BSTR b) {
    return b ? std::wstring(b, SysStringLen(b)) : std::wstring();
}

// CHAR is VT_I1 whatever the signedness of char.
template <class T> constexpr bool kSignedMember = std::is_same_v<T, CHAR> || std::is_signed_v<T>;

// Calls f with the integer member of v that vt names; false when vt is no integer type.
template <class V, class F> bool WithIntegerMember(V& v, VARTYPE vt, F&& f) {
    // V may be const or not, so one switch serves both for reading a source and for writing a
    // target. f has to accept the type of each member. VT_BOOL and VT_ERROR are left out, so
    // callers treat them separately.
    switch (vt) {
    case VT_I1:
        f(v.cVal);
        return true;
    case VT_UI1:
        f(v.bVal);
        return true;
    case VT_I2:
        f(v.iVal);
        return true;
    case VT_UI2:
        f(v.uiVal);
        return true;
    case VT_I4:
        f(v.lVal);
        return true;
    case VT_INT:
        f(v.intVal);
        return true;
    case VT_UI4:
        f(v.ulVal);
        return true;
    case VT_UINT:
        f(v.uintVal);
        return true;
    case VT_I8:
        f(v.llVal);
        return true;
    case VT_UI8:
        f(v.ullVal);
        return true;
    default:
        return false;
    }
}

// Source value (already dereferenced) as a number.
HRESULT NumberOf(const VARIANT& v, Number* n) {
    if (WithIntegerMember(v, v.vt, [&](auto x) {
            if constexpr (kSignedMember<decltype(x)>)
                *n = FromSigned(x);
            else
                *n = FromUnsigned(x);
        }))
        return S_OK;
    switch (v.vt) {
    case VT_EMPTY:
        *n = FromSigned(0);
        return S_OK;
    case VT_R4:
        *n = FromReal(v.fltVal);
        return S_OK;
    case VT_R8:
        *n = FromReal(v.dblVal);
        return S_OK;
    case VT_DATE:
        *n = FromReal(v.date);
        return S_OK;
    case VT_CY:
        *n = FromReal(double(v.cyVal.int64) / 10000.0);
        return S_OK;
    // True counts as -1 in numeric targets.
    case VT_BOOL:
        *n = FromSigned(v.boolVal ? -1 : 0);
        return S_OK;
    case VT_BSTR:
        // Passing c_str ends the text at its first NUL, even when the BSTR goes on after it.
        return ParseNumber(BstrText(v.bstrVal).c_str(), n);
    default:
        return DISP_E_TYPEMISMATCH;
    }
}

// Source value (already dereferenced) as text.
HRESULT TextOf(const VARIANT& v, USHORT flags, std::wstring* text) {
    if (WithIntegerMember(v, v.vt, [&](auto x) {
            if constexpr (kSignedMember<decltype(x)>)
                *text = std::to_wstring(int64_t(x));
            else
                *text = std::to_wstring(uint64_t(x));
        }))
        return S_OK;
    switch (v.vt) {
    case VT_EMPTY:
        text->clear();
        return S_OK;
    // A float holds about 7 significant digits and a double about 15; asking for more would show
    // 0.1f as 0.100000001.
    case VT_R4:
        *text = RealText(v.fltVal, 7);
        return S_OK;
    case VT_R8:
        *text = RealText(v.dblVal, 15);
        return S_OK;
    case VT_CY:
        *text = CurrencyText(v.cyVal.int64);
        return S_OK;
    case VT_BOOL:
        if (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL))
            *text = v.boolVal ? L"True" : L"False";
        else
            *text = v.boolVal ? L"-1" : L"0";
        return S_OK;
    case VT_DATE:
        return DateText(v.date, text) ? S_OK : DISP_E_OVERFLOW;
    // Text sources do not arrive here, because VariantChangeTypeEx hands over a value that already
    // has the target type.
    default:
        return DISP_E_TYPEMISMATCH;
    }
}

HRESULT ToText(const VARIANT& v, USHORT flags, BSTR* out) {
    std::wstring text;
    HRESULT hr = TextOf(v, flags, &text);
    if (FAILED(hr))
        return hr;
    *out = SysAllocStringLen(text.data(), UINT(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT ToBool(const VARIANT& v, VARIANT_BOOL* out) {
    // Text is tried as a word first, ignoring case and outer blanks, and then as a number: " true
    // " gives VARIANT_TRUE, "0" gives VARIANT_FALSE, and "yes" fails with DISP_E_TYPEMISMATCH.
    if (v.vt == VT_BSTR) {
        std::wstring t = BstrText(v.bstrVal);
        size_t nul = t.find(L'\0');
        if (nul != std::wstring::npos)
            t.resize(nul);
        size_t a = t.find_first_not_of(L" \t"), b = t.find_last_not_of(L" \t");
        std::wstring word = a == std::wstring::npos ? std::wstring() : t.substr(a, b - a + 1);
        for (auto& c : word)
            c = wchar_t(UpperChar(c));
        if (word == L"TRUE" || word == L"#TRUE#") {
            *out = VARIANT_TRUE;
            return S_OK;
        }
        if (word == L"FALSE" || word == L"#FALSE#") {
            *out = VARIANT_FALSE;
            return S_OK;
        }
    }
    Number n;
    HRESULT hr = NumberOf(v, &n);
    if (FAILED(hr))
        return hr;
    bool set = n.kind == Number::Signed ? n.i != 0 : n.kind == Number::Unsigned ? n.u != 0 : n.d != 0;
    *out = set ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

// Converts a dereferenced, valid value to the scalar or text type vt.
HRESULT Convert(const VARIANT& src, USHORT flags, VARTYPE vt, VARIANT* out) {
    // vt is set after a value has been stored, so on failure out is still VT_EMPTY and the caller
    // can clear it.
    VariantInit(out);
    if (src.vt == VT_NULL)
        return vt == VT_NULL ? S_OK : DISP_E_TYPEMISMATCH;
    if (src.vt & VT_ARRAY)
        return DISP_E_TYPEMISMATCH;
    if (src.vt == VT_UNKNOWN || src.vt == VT_DISPATCH) {
        if (vt != VT_UNKNOWN && vt != VT_DISPATCH)
            return DISP_E_TYPEMISMATCH;
        IUnknown* u = src.punkVal;
        if (!u)
            return DISP_E_TYPEMISMATCH;
        void* p = nullptr;
        // A successful call adds a reference, which out takes over. An object without the wanted
        // interface is reported as a type mismatch.
        HRESULT hr = u->QueryInterface(vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch, &p);
        if (FAILED(hr))
            return hr == E_NOINTERFACE ? DISP_E_TYPEMISMATCH : hr;
        out->vt = vt;
        out->punkVal = static_cast<IUnknown*>(p);
        return S_OK;
    }
    if (src.vt == VT_ERROR)
        return DISP_E_TYPEMISMATCH;
    HRESULT hr;
    switch (vt) {
    case VT_NULL:
        return DISP_E_TYPEMISMATCH;
    case VT_BSTR:
        hr = ToText(src, flags, &out->bstrVal);
        if (SUCCEEDED(hr))
            out->vt = VT_BSTR;
        return hr;
    case VT_BOOL:
        hr = ToBool(src, &out->boolVal);
        if (SUCCEEDED(hr))
            out->vt = VT_BOOL;
        return hr;
    case VT_DATE:
        if (src.vt == VT_BSTR) {
            if (!ParseDate(BstrText(src.bstrVal), &out->date))
                return DISP_E_TYPEMISMATCH;
            out->vt = VT_DATE;
            return S_OK;
        }
        // Other sources are read as a day number, so the integer 2 becomes 1 January 1900.
        [[fallthrough]];
    case VT_R4:
    case VT_R8:
    case VT_CY: {
        Number n;
        hr = NumberOf(src, &n);
        if (FAILED(hr))
            return hr;
        double d = AsReal(n);
        if (vt == VT_R4) {
            // Infinity and NaN pass through as floats; a finite value beyond the range of float is
            // an overflow.
            if (std::isfinite(d) && std::fabs(d) > double(std::numeric_limits<float>::max()))
                return DISP_E_OVERFLOW;
            out->fltVal = float(d);
        } else if (vt == VT_R8) {
            out->dblVal = d;
        } else if (vt == VT_DATE) {
            // Written as a negated range so that NaN, which fails both comparisons, is refused
            // too.
            if (!(d > kMinDate - 1 && d < kMaxDate))
                return DISP_E_OVERFLOW;
            out->date = d;
        } else {
            // Currency is stored as a count of ten-thousandths: 1.23456 scales to 12345.6 and is
            // rounded to 12346, or 1.2346.
            double scaled = std::nearbyint(d * 10000.0);
            if (!(scaled >= -9223372036854775808.0 && scaled < 9223372036854775808.0))
                return DISP_E_OVERFLOW;
            out->cyVal.int64 = n.kind == Number::Real ? int64_t(scaled) : int64_t(scaled);
        }
        out->vt = vt;
        return S_OK;
    }
    default:
        break;
    }
    // The range of the target member; its value comes from the signed or the unsigned
    // reading, whichever the member is.
    int64_t lo = 0;
    uint64_t hi = 0;
    // This pass looks at the type of the member and not its value: VT_UI1 gives 0 to 255. CHAR is
    // measured as int8_t because plain char may be unsigned. A target without an integer member,
    // such as VT_ERROR, ends in DISP_E_BADVARTYPE.
    if (!WithIntegerMember(*out, vt, [&](auto& member) {
            using T = std::remove_reference_t<decltype(member)>;
            using Limits = std::numeric_limits<std::conditional_t<std::is_same_v<T, CHAR>, int8_t, T>>;
            lo = int64_t(Limits::min());
            hi = uint64_t(Limits::max());
        }))
        return DISP_E_BADVARTYPE;
    Number n;
    hr = NumberOf(src, &n);
    if (FAILED(hr))
        return hr;
    int64_t sv;
    uint64_t uv;
    bool negative;
    hr = ToInteger(n, lo, hi, &sv, &uv, &negative);
    if (FAILED(hr))
        return hr;
    // The second pass stores the value. ToInteger has already checked the range, so the narrowing
    // cast does not change it.
    WithIntegerMember(*out, vt, [&](auto& member) {
        using T = std::remove_reference_t<decltype(member)>;
        member = kSignedMember<T> ? T(sv) : T(uv);
    });
    out->vt = vt;
    return S_OK;
}

// Clears *dest and moves *value into it; when dest cannot be cleared, value is
// cleared instead, so that nothing leaks either way.
HRESULT MoveIntoCleared(VARIANT* dest, VARIANT* value) {
    HRESULT hr = VariantClear(dest);
    if (FAILED(hr)) {
        VariantClear(value);
        return hr;
    }
    *dest = *value;
    return S_OK;
}

} // namespace

// ===========================================================================
// BSTR

BSTR SysAllocString(const OLECHAR* psz) {
    if (!psz)
        return nullptr;
    size_t len = std::wcslen(psz);
    // Checked as a character count, before the size in bytes is narrowed to UINT.
    if (len > kMaxBstrBytes / sizeof(OLECHAR))
        return nullptr;
    return AllocBstrBytes(psz, UINT(len * sizeof(OLECHAR)));
}

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
    if (ui > kMaxBstrBytes / sizeof(OLECHAR))
        return nullptr;
    return AllocBstrBytes(strIn, UINT(ui * sizeof(OLECHAR)));
}

BSTR SysAllocStringByteLen(LPCSTR psz, UINT len) {
    return AllocBstrBytes(psz, len);
}

INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
    if (!pbstr)
        return FALSE;
    // A null psz counts as length 0, so *pbstr becomes an empty string and not null.
    size_t len = psz ? std::wcslen(psz) : 0;
    if (len > kMaxBstrBytes / sizeof(OLECHAR))
        return FALSE;
    return SysReAllocStringLen(pbstr, psz, UINT(len));
}

INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
    if (!pbstr)
        return FALSE;
    // psz may point into the old string, so copy before freeing.
    BSTR fresh = SysAllocStringLen(psz, len);
    // On failure the old string stays in *pbstr, still owned by the caller.
    if (!fresh)
        return FALSE;
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

void SysFreeString(BSTR bstrString) {
    if (bstrString)
        std::free(reinterpret_cast<BYTE*>(bstrString) - sizeof(UINT));
}

UINT SysStringLen(BSTR pbstr) {
    return BstrBytes(pbstr) / sizeof(OLECHAR);
}

UINT SysStringByteLen(BSTR bstr) {
    return BstrBytes(bstr);
}

// ===========================================================================
// VARIANT

void VariantInit(VARIANTARG* pvarg) {
    if (pvarg)
        std::memset(pvarg, 0, sizeof *pvarg);
}

HRESULT VariantClear(VARIANTARG* pvarg) {
    if (!pvarg)
        return E_INVALIDARG;
    // The type decides what gets freed, so a VARIANT must be initialised before it comes here. One
    // with an invalid type is left untouched.
    if (!IsValidVariantType(pvarg->vt))
        return DISP_E_BADVARTYPE;
    // With VT_BYREF the variant points at a value owned elsewhere, so nothing is freed.
    if (!(pvarg->vt & VT_BYREF)) {
        if (pvarg->vt & VT_ARRAY) {
            HRESULT hr = SafeArrayDestroy(pvarg->parray);
            // A locked array cannot be destroyed; the variant keeps it and can be cleared later.
            if (FAILED(hr))
                return hr;
        } else if (pvarg->vt == VT_BSTR) {
            SysFreeString(pvarg->bstrVal);
        } else if (pvarg->vt == VT_UNKNOWN || pvarg->vt == VT_DISPATCH) {
            if (pvarg->punkVal)
                pvarg->punkVal->Release();
        }
    }
    std::memset(pvarg, 0, sizeof *pvarg);
    return S_OK;
}

HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
    if (!pvargDest || !pvargSrc)
        return E_INVALIDARG;
    if (pvargDest == pvargSrc)
        return S_OK;
    if (!IsValidVariantType(pvargSrc->vt))
        return DISP_E_BADVARTYPE;
    // Build the copy first: the source may live inside the destination.
    VARIANT copy = *pvargSrc;
    HRESULT hr = S_OK;
    // A VT_BYREF source is copied as a pointer, so both variants then refer to the same value.
    if (!(copy.vt & VT_BYREF)) {
        if (copy.vt & VT_ARRAY) {
            copy.parray = nullptr;
            hr = SafeArrayCopy(pvargSrc->parray, &copy.parray);
        } else if (copy.vt == VT_BSTR) {
            copy.bstrVal = CopyBstr(pvargSrc->bstrVal, &hr);
        } else if ((copy.vt == VT_UNKNOWN || copy.vt == VT_DISPATCH) && copy.punkVal) {
            copy.punkVal->AddRef();
        }
    }
    if (FAILED(hr))
        return hr;
    // Clearing the destination may free the source, for example when the source is an element of
    // the destination's array. By now the copy no longer depends on it.
    return MoveIntoCleared(pvargDest, &copy);
}

HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc) {
    if (!pvarDest || !pvargSrc)
        return E_INVALIDARG;
    if (!(pvargSrc->vt & VT_BYREF))
        return VariantCopy(pvarDest, pvargSrc);
    if (!IsValidVariantType(pvargSrc->vt))
        return DISP_E_BADVARTYPE;
    if (!pvargSrc->byref)
        return E_INVALIDARG;
    VARTYPE base = pvargSrc->vt & ~VT_BYREF;
    VARIANT value;
    VariantInit(&value);
    HRESULT hr = S_OK;
    if (base == VT_VARIANT) {
        const VARIANT* inner = pvargSrc->pvarVal;
        // One level of reference is followed. A referenced variant that is itself a reference is
        // refused.
        if (inner->vt & VT_BYREF)
            return E_INVALIDARG;
        hr = VariantCopy(&value, inner);
    } else if (base & VT_ARRAY) {
        value.vt = base;
        hr = SafeArrayCopy(*pvargSrc->pparray, &value.parray);
    } else if (base == VT_BSTR) {
        value.vt = VT_BSTR;
        value.bstrVal = CopyBstr(*pvargSrc->pbstrVal, &hr);
    } else if (base == VT_UNKNOWN || base == VT_DISPATCH) {
        value.vt = base;
        value.punkVal = *pvargSrc->ppunkVal;
        if (value.punkVal)
            value.punkVal->AddRef();
    } else {
        value.vt = base;
        // The scalar members of the union share one address, so copying as many bytes as the type
        // has fills the right member, such as 2 for VT_BOOL.
        std::memcpy(&value.llVal, pvargSrc->byref, ScalarSize(base));
    }
    if (FAILED(hr)) {
        VariantClear(&value);
        return hr;
    }
    // value owns its data here, so the destination may be the source itself or the variant it
    // refers to.
    return MoveIntoCleared(pvarDest, &value);
}

HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID, USHORT wFlags,
                            VARTYPE vt) {
    if (!pvargDest || !pvarSrc)
        return E_INVALIDARG;
    if (!IsValidVariantType(pvarSrc->vt))
        return DISP_E_BADVARTYPE;
    if (vt != VT_EMPTY && vt != VT_NULL && (vt & VT_BYREF || !IsValidVariantType(vt)))
        return DISP_E_BADVARTYPE;
    VARIANT value;
    VariantInit(&value);
    // Converting from a dereferenced deep copy lets pvargDest and pvarSrc be the same variant.
    HRESULT hr = VariantCopyInd(&value, pvarSrc);
    if (FAILED(hr))
        return hr;
    VARIANT result;
    VariantInit(&result);
    if (value.vt == vt) {
        result = value;
        // result has taken over the contents, so value must be emptied before the VariantClear
        // below, or they would be freed twice.
        VariantInit(&value);
    } else if (vt == VT_EMPTY) {
        // result is already VT_EMPTY, so converting to that type succeeds for a source of whatever
        // type.
        VariantClear(&value);
    } else if (vt & VT_ARRAY) {
        // An array matches no other type, not even an array with different elements.
        hr = DISP_E_TYPEMISMATCH;
    } else {
        hr = Convert(value, wFlags, vt, &result);
    }
    VariantClear(&value);
    if (FAILED(hr)) {
        VariantClear(&result);
        return hr;
    }
    return MoveIntoCleared(pvargDest, &result);
}

HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt) {
    return VariantChangeTypeEx(pvargDest, pvarSrc, LOCALE_USER_DEFAULT, wFlags, vt);
}

// ===========================================================================
// BSTR comparison, concatenation, dates

HRESULT VarBstrCmp(BSTR bstrLeft, BSTR bstrRight, LCID, ULONG dwFlags) {
    // Orders by character code up to the shorter length and then by length, so "Z" comes before
    // "a", "ab" before "abc", and null equals an empty string. The locale argument is not used.
    UINT ln = SysStringLen(bstrLeft), rn = SysStringLen(bstrRight);
    UINT n = ln < rn ? ln : rn;
    bool fold = dwFlags & NORM_IGNORECASE;
    for (UINT i = 0; i < n; ++i) {
        wchar_t a = bstrLeft[i], b = bstrRight[i];
        if (fold) {
            a = wchar_t(UpperChar(a));
            b = wchar_t(UpperChar(b));
        }
        uint32_t ka = Utf16OrderKey(a), kb = Utf16OrderKey(b);
        if (ka != kb)
            return ka < kb ? VARCMP_LT : VARCMP_GT;
    }
    if (ln != rn)
        return ln < rn ? VARCMP_LT : VARCMP_GT;
    // Same units: byte containers may still differ in a trailing odd part.
    UINT lb = SysStringByteLen(bstrLeft), rb = SysStringByteLen(bstrRight);
    if (lb != rb) {
        // The bytes after the last whole character that both strings have. With a 4-byte OLECHAR,
        // lengths of 5 and 6 share one character, so tail is 1; if that byte matches too, the
        // shorter string sorts first.
        UINT tail = (lb < rb ? lb : rb) - n * sizeof(OLECHAR);
        int c = tail ? std::memcmp(reinterpret_cast<BYTE*>(bstrLeft + n),
                                   reinterpret_cast<BYTE*>(bstrRight + n), tail)
                     : 0;
        if (c)
            return c < 0 ? VARCMP_LT : VARCMP_GT;
        return lb < rb ? VARCMP_LT : VARCMP_GT;
    }
    return VARCMP_EQ;
}

HRESULT VarBstrCat(BSTR bstrLeft, BSTR bstrRight, LPBSTR pbstrResult) {
    if (!pbstrResult)
        return E_INVALIDARG;
    *pbstrResult = nullptr;
    // Works in bytes, so no padding goes between the two: 3 bytes and 4 bytes join to 7.
    UINT lb = SysStringByteLen(bstrLeft), rb = SysStringByteLen(bstrRight);
    if (lb > kMaxBstrBytes - rb)
        return E_OUTOFMEMORY;
    BSTR r = SysAllocStringByteLen(nullptr, lb + rb);
    if (!r)
        return E_OUTOFMEMORY;
    if (lb)
        std::memcpy(r, bstrLeft, lb);
    if (rb)
        std::memcpy(reinterpret_cast<BYTE*>(r) + lb, bstrRight, rb);
    *pbstrResult = r;
    return S_OK;
}

HRESULT VarDateFromStr(const OLECHAR* strIn, LCID, ULONG, DATE* pdateOut) {
    if (!strIn || !pdateOut)
        return E_INVALIDARG;
    return ParseDate(strIn, pdateOut) ? S_OK : DISP_E_TYPEMISMATCH;
}

HRESULT VarBstrFromDate(DATE dateIn, LCID, ULONG, BSTR* pbstrOut) {
    if (!pbstrOut)
        return E_INVALIDARG;
    std::wstring text;
    if (!DateText(dateIn, &text))
        return DISP_E_OVERFLOW;
    *pbstrOut = SysAllocStringLen(text.data(), UINT(text.size()));
    return *pbstrOut ? S_OK : E_OUTOFMEMORY;
}

// ===========================================================================
// SAFEARRAY

HRESULT SafeArrayAllocDescriptor(UINT cDims, SAFEARRAY** ppsaOut) {
    if (!ppsaOut)
        return E_INVALIDARG;
    *ppsaOut = nullptr;
    // DescriptorSize needs at least one dimension, and cDims is stored in 16 bits.
    if (cDims == 0 || cDims > 0xFFFF)
        return E_INVALIDARG;
    auto* block = static_cast<BYTE*>(std::calloc(1, kHiddenPrefix + DescriptorSize(cDims)));
    if (!block)
        return E_OUTOFMEMORY;
    auto* psa = reinterpret_cast<SAFEARRAY*>(block + kHiddenPrefix);
    psa->cDims = USHORT(cDims);
    *ppsaOut = psa;
    return S_OK;
}

HRESULT SafeArrayAllocDescriptorEx(VARTYPE vt, UINT cDims, SAFEARRAY** ppsaOut) {
    ULONG size = ElementSize(vt);
    if (!size)
        return E_INVALIDARG;
    HRESULT hr = SafeArrayAllocDescriptor(cDims, ppsaOut);
    if (FAILED(hr))
        return hr;
    (*ppsaOut)->cbElements = size;
    (*ppsaOut)->fFeatures = FeaturesOf(vt) | FADF_HAVEVARTYPE;
    // Goes with FADF_HAVEVARTYPE, which tells SafeArrayGetVartype that the prefix has been filled
    // in.
    SetHiddenVartype(*ppsaOut, vt);
    return S_OK;
}

HRESULT SafeArrayAllocData(SAFEARRAY* psa) {
    if (!psa)
        return E_INVALIDARG;
    size_t bytes;
    if (!DataBytes(psa, &bytes))
        return E_OUTOFMEMORY;
    // An empty array still gets one byte, because calloc may return null for a size of 0 and that
    // would look like a failure. The zeroed block starts the elements as null strings, null
    // pointers or VT_EMPTY.
    void* data = std::calloc(1, bytes ? bytes : 1);
    if (!data)
        return E_OUTOFMEMORY;
    psa->pvData = data;
    return S_OK;
}

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
    if (!rgsabound)
        return nullptr;
    SAFEARRAY* psa;
    if (FAILED(SafeArrayAllocDescriptorEx(vt, cDims, &psa)))
        return nullptr;
    // Callers give the first dimension first and the descriptor stores it last: bounds of 2 and 3
    // elements become rgsabound {3, 2}.
    for (UINT i = 0; i < cDims; ++i)
        psa->rgsabound[cDims - 1 - i] = rgsabound[i];
    if (FAILED(SafeArrayAllocData(psa))) {
        SafeArrayDestroyDescriptor(psa);
        return nullptr;
    }
    return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
    SAFEARRAYBOUND bound = {cElements, lLbound};
    return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroyDescriptor(SAFEARRAY* psa) {
    if (!psa)
        return S_OK;
    if (LocksOf(psa))
        return DISP_E_ARRAYISLOCKED;
    if (OwnsMemory(psa))
        std::free(reinterpret_cast<BYTE*>(psa) - kHiddenPrefix);
    return S_OK;
}

HRESULT SafeArrayDestroyData(SAFEARRAY* psa) {
    if (!psa)
        return S_OK;
    if (LocksOf(psa))
        return DISP_E_ARRAYISLOCKED;
    size_t n;
    if (ElementCount(psa, &n))
        ClearElements(psa, 0, n);
    // The elements were cleared above in either case; the block of a static, automatic or embedded
    // array is left to its maker.
    if (OwnsMemory(psa)) {
        std::free(psa->pvData);
        psa->pvData = nullptr;
    }
    return S_OK;
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
    if (!psa)
        return S_OK;
    if (LocksOf(psa))
        return DISP_E_ARRAYISLOCKED;
    HRESULT hr = SafeArrayDestroyData(psa);
    if (FAILED(hr))
        return hr;
    // The descriptor goes last, because freeing the data needs its pointer, bounds and flags.
    return SafeArrayDestroyDescriptor(psa);
}

HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* psaboundNew) {
    if (!psa || !psaboundNew)
        return E_INVALIDARG;
    if (LocksOf(psa) || (psa->fFeatures & FADF_FIXEDSIZE))
        return DISP_E_ARRAYISLOCKED;
    size_t oldCount;
    if (!ElementCount(psa, &oldCount))
        return E_UNEXPECTED;
    // Entry 0 is the last dimension, which varies slowest, so changing it adds or drops elements
    // at the end and the others keep their offsets. Going from 2 by 3 to 2 by 2 clears elements 4
    // and 5 and leaves 0 to 3 in place.
    SAFEARRAYBOUND saved = psa->rgsabound[0];
    psa->rgsabound[0] = *psaboundNew;
    size_t newCount, newBytes;
    if (!ElementCount(psa, &newCount) || !DataBytes(psa, &newBytes)) {
        psa->rgsabound[0] = saved;
        return E_OUTOFMEMORY;
    }
    if (newCount < oldCount) {
        psa->rgsabound[0] = saved;
        ClearElements(psa, newCount, oldCount - newCount);
        psa->rgsabound[0] = *psaboundNew;
    }
    // A size of 0 is raised to 1, since realloc with 0 may free the block and return null.
    void* data = std::realloc(psa->pvData, newBytes ? newBytes : 1);
    if (!data) {
        psa->rgsabound[0] = saved;
        return E_OUTOFMEMORY;
    }
    // realloc does not zero the part it adds, and the new elements must read as null or VT_EMPTY
    // before they are cleared or replaced.
    if (newCount > oldCount)
        std::memset(static_cast<BYTE*>(data) + oldCount * psa->cbElements, 0,
                    (newCount - oldCount) * psa->cbElements);
    psa->pvData = data;
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) {
    return psa ? psa->cDims : 0;
}

UINT SafeArrayGetElemsize(SAFEARRAY* psa) {
    return psa ? psa->cbElements : 0;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
    if (!psa || !plLbound)
        return E_INVALIDARG;
    // Dimensions are numbered from 1, and dimension 1 is the last entry of rgsabound.
    if (nDim < 1 || nDim > psa->cDims)
        return DISP_E_BADINDEX;
    *plLbound = psa->rgsabound[psa->cDims - nDim].lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
    if (!psa || !plUbound)
        return E_INVALIDARG;
    if (nDim < 1 || nDim > psa->cDims)
        return DISP_E_BADINDEX;
    // The upper bound is inclusive, so an empty dimension that starts at 0 reports -1.
    const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - nDim];
    *plUbound = LONG(int64_t(b.lLbound) + int64_t(b.cElements) - 1);
    return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
    if (!psa || !pvt)
        return E_INVALIDARG;
    // The prefix counts only when the flag says it was filled in. Otherwise the feature flags can
    // still name strings, interfaces and variants, but plain elements have no known type.
    if (psa->fFeatures & FADF_HAVEVARTYPE)
        *pvt = HiddenVartype(psa);
    else if (psa->fFeatures & FADF_BSTR)
        *pvt = VT_BSTR;
    else if (psa->fFeatures & FADF_UNKNOWN)
        *pvt = VT_UNKNOWN;
    else if (psa->fFeatures & FADF_DISPATCH)
        *pvt = VT_DISPATCH;
    else if (psa->fFeatures & FADF_VARIANT)
        *pvt = VT_VARIANT;
    else
        return E_INVALIDARG;
    return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
    if (!psa)
        return E_INVALIDARG;
    LockArray(psa);
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
    if (!psa)
        return E_INVALIDARG;
    // The count drops through compare-and-exchange, so it cannot pass below zero when several
    // threads unlock at once. A failed exchange reloads cur and tries again; unlocking an array
    // that is not locked gives E_UNEXPECTED.
    ULONG cur = LocksOf(psa);
    while (cur) {
        if (__atomic_compare_exchange_n(&psa->cLocks, &cur, cur - 1, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            return S_OK;
    }
    return E_UNEXPECTED;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
    if (!psa || !ppvData)
        return E_INVALIDARG;
    // The lock stays on until the caller makes the matching SafeArrayUnaccessData call. Until then
    // SafeArrayRedim and SafeArrayDestroy refuse the array, which keeps the pointer valid.
    LockArray(psa);
    *ppvData = psa->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) {
    return SafeArrayUnlock(psa);
}

HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData) {
    if (!ppvData)
        return E_INVALIDARG;
    return ElementPointer(psa, rgIndices, ppvData);
}

HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (!psa || !rgIndices)
        return E_INVALIDARG;
    void* slot;
    HRESULT hr = ElementPointer(psa, rgIndices, &slot);
    if (FAILED(hr))
        return hr;
    // While locked, the array cannot be resized or destroyed by code that runs when the old
    // element is released.
    LockArray(psa);
    auto* dst = static_cast<BYTE*>(slot);
    if (psa->fFeatures & FADF_BSTR) {
        // For strings and interfaces pv is the pointer itself; for variants and plain types it is
        // the address of the value. The copy is made before the old string is freed, so a failure
        // leaves the element unchanged.
        BSTR copy = CopyBstr(static_cast<BSTR>(pv), &hr);
        if (SUCCEEDED(hr)) {
            BSTR old;
            std::memcpy(&old, dst, sizeof old);
            SysFreeString(old);
            std::memcpy(dst, &copy, sizeof copy);
        }
    } else if (psa->fFeatures & FADF_VARIANT) {
        hr = pv ? VariantCopy(reinterpret_cast<VARIANT*>(dst), static_cast<VARIANT*>(pv)) : E_INVALIDARG;
    } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
        auto* unk = static_cast<IUnknown*>(pv);
        // Taken before the old reference is released, so storing the same object again does not
        // destroy it.
        if (unk)
            unk->AddRef();
        IUnknown* old;
        std::memcpy(&old, dst, sizeof old);
        std::memcpy(dst, &unk, sizeof unk);
        if (old)
            old->Release();
    } else if (!pv) {
        hr = E_INVALIDARG;
    } else {
        // pv may point into the same array, where memcpy would not allow overlap.
        std::memmove(dst, pv, psa->cbElements);
    }
    UnlockArray(psa);
    return hr;
}

HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (!psa || !rgIndices || !pv)
        return E_INVALIDARG;
    void* slot;
    HRESULT hr = ElementPointer(psa, rgIndices, &slot);
    if (FAILED(hr))
        return hr;
    LockArray(psa);
    // pv is treated as raw storage of cbElements bytes. What it held before is not freed, and the
    // caller then owns the copy.
    hr = CopyElement(psa->fFeatures, psa->cbElements, static_cast<BYTE*>(slot), static_cast<BYTE*>(pv));
    UnlockArray(psa);
    return hr;
}

HRESULT SafeArrayCopyData(SAFEARRAY* psaSource, SAFEARRAY* psaTarget) {
    if (!psaSource || !psaTarget || psaSource == psaTarget)
        return E_INVALIDARG;
    // Elements are copied slot by slot, so both arrays need the same shape, element size and rules
    // for ownership. Lower bounds may differ.
    if (psaSource->cDims != psaTarget->cDims || psaSource->cbElements != psaTarget->cbElements ||
        (psaSource->fFeatures & (FADF_BSTR | FADF_VARIANT | FADF_UNKNOWN | FADF_DISPATCH)) !=
            (psaTarget->fFeatures & (FADF_BSTR | FADF_VARIANT | FADF_UNKNOWN | FADF_DISPATCH)))
        return E_INVALIDARG;
    for (USHORT i = 0; i < psaSource->cDims; ++i)
        if (psaSource->rgsabound[i].cElements != psaTarget->rgsabound[i].cElements)
            return E_INVALIDARG;
    size_t n;
    if (!ElementCount(psaSource, &n))
        return E_UNEXPECTED;
    if (n && (!psaSource->pvData || !psaTarget->pvData))
        return E_INVALIDARG;
    // CopyElement overwrites slots without freeing them, so the old elements are freed first. The
    // zeros left behind also let a copy that stops halfway be cleared below.
    ClearElements(psaTarget, 0, n);
    LockArray(psaSource);
    HRESULT hr = S_OK;
    for (size_t i = 0; i < n && SUCCEEDED(hr); ++i) {
        size_t off = i * psaSource->cbElements;
        hr = CopyElement(psaSource->fFeatures, psaSource->cbElements,
                         static_cast<BYTE*>(psaSource->pvData) + off,
                         static_cast<BYTE*>(psaTarget->pvData) + off);
    }
    UnlockArray(psaSource);
    if (FAILED(hr))
        ClearElements(psaTarget, 0, n);
    return hr;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
    if (!ppsaOut)
        return E_INVALIDARG;
    *ppsaOut = nullptr;
    // Null copies to null with S_OK, which lets VariantCopy accept an array variant that holds no
    // array.
    if (!psa)
        return S_OK;
    if (psa->fFeatures & FADF_RECORD)
        return E_INVALIDARG;
    SAFEARRAY* copy;
    HRESULT hr = SafeArrayAllocDescriptor(psa->cDims, &copy);
    if (FAILED(hr))
        return hr;
    // The copy lives on the heap and is owned here, so the flags that say its memory is someone
    // else's, or its size is fixed, must not carry over.
    copy->fFeatures = psa->fFeatures & ~(FADF_STATIC | FADF_AUTO | FADF_EMBEDDED | FADF_FIXEDSIZE);
    copy->cbElements = psa->cbElements;
    std::memcpy(copy->rgsabound, psa->rgsabound, psa->cDims * sizeof(SAFEARRAYBOUND));
    if (psa->fFeatures & FADF_HAVEVARTYPE)
        SetHiddenVartype(copy, HiddenVartype(psa));
    hr = SafeArrayAllocData(copy);
    if (SUCCEEDED(hr)) {
        size_t n = 0;
        ElementCount(psa, &n);
        if (n && !psa->pvData)
            hr = E_INVALIDARG;
        else if (n)
            hr = SafeArrayCopyData(psa, copy);
    }
    if (FAILED(hr)) {
        // The data may not have been allocated yet; clearing and freeing both accept a null
        // pvData.
        SafeArrayDestroy(copy);
        return hr;
    }
    *ppsaOut = copy;
    return S_OK;
}

// Sizes in bytes as stored in a VARIANT, where VT_BOOL takes 2. A result of 0 means the type is no
// scalar, as with VT_BSTR, whose value is an owned pointer that must not be copied as plain bytes.
size_t platform::VariantScalarSize(VARTYPE t) {
    switch (t) {
    case VT_I1:
    case VT_UI1:
        return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
        return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
        return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
        return 8;
    default:
        return 0;
    }
}
