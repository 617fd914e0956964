/*
 * Checks the conversions between COM safe arrays and maps, both for name and value pairs and for
 * objects that each carry a nested property array, and also the array wrapper and the string
 * splitting. The usual path is to build an array with the raw API, decode it to a map, encode it
 * again and compare the two deeply. A VARIANT returned by a builder belongs to the caller, who
 * attaches it to a CComVariant, hands it to an outer array or clears it by hand. Decoding errors
 * arrive as HRXEx exceptions, which a helper turns into result codes.
 */
#include "Common/Helpers/ServiceUtils.h"

#include "Common/HRX.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Arrays built with the raw API, so the conversions are checked against the layout
// and not against themselves.

VARIANT Bstr(const std::wstring& s) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    // The length is passed explicitly, so embedded zeros survive, and an empty string gives an
    // allocated empty BSTR rather than null.
    v.bstrVal = SysAllocStringLen(s.data(), UINT(s.size()));
    return v;
}

VARIANT ByteBstr(const std::string& bytes) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    // The length counts bytes and nothing is converted: 3 bytes give a byte length of 3 but a
    // character length of 1.
    v.bstrVal = SysAllocStringByteLen(bytes.data(), UINT(bytes.size()));
    return v;
}

VARIANT Long(LONG n) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = n;
    return v;
}

VARIANT ULong(ULONG n) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UI4;
    v.ulVal = n;
    return v;
}

// A VT_ARRAY|VT_VARIANT holding the given values (taken over), lower bound lb.
VARIANT Array(std::vector<VARIANT> items, LONG lb = 0) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = SafeArrayCreateVector(VT_VARIANT, lb, ULONG(items.size()));
    for (size_t i = 0; i < items.size(); ++i) {
        // Indexes count from the lower bound: two items with a bound of 1 go to 1 and 2.
        LONG idx = lb + LONG(i);
        // The array stores its own deep copy, so the item has to be cleared afterwards or it would
        // leak.
        EXPECT_EQ(SafeArrayPutElement(v.parray, &idx, &items[i]), S_OK);
        VariantClear(&items[i]);
    }
    return v;
}

VARIANT Pair(const std::wstring& name, VARIANT value) {
    // The value is copied bit by bit into the list and cleared by Array, so the caller must not
    // clear it as well.
    return Array({Bstr(name), value});
}

VARIANT Bytes(const std::string& bytes) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = SafeArrayCreateVector(VT_UI1, 0, ULONG(bytes.size()));
    void* data;
    // This locks the array while its data is written directly. The matching unaccess call is
    // needed, as a locked array cannot be destroyed.
    SafeArrayAccessData(v.parray, &data);
    std::memcpy(data, bytes.data(), bytes.size());
    SafeArrayUnaccessData(v.parray);
    return v;
}

// Deep equality: types, values, exact BSTR bytes, array bounds and elements.
bool Same(const VARIANT& a, const VARIANT& b);

// Works together with Same: each VARIANT element goes back to it, which may come here again for a
// nested array. Two null arrays are equal, and equal items at different lower bounds are not.
bool SameArray(SAFEARRAY* a, SAFEARRAY* b) {
    if (!a || !b)
        return a == b;
    VARTYPE ta, tb;
    LONG la, lb, ua, ub;
    if (FAILED(SafeArrayGetVartype(a, &ta)) || FAILED(SafeArrayGetVartype(b, &tb)) || ta != tb)
        return false;
    SafeArrayGetLBound(a, 1, &la);
    SafeArrayGetLBound(b, 1, &lb);
    SafeArrayGetUBound(a, 1, &ua);
    SafeArrayGetUBound(b, 1, &ub);
    if (la != lb || ua != ub || SafeArrayGetDim(a) != 1 || SafeArrayGetDim(b) != 1)
        return false;
    // The upper bound is inclusive. An empty array has an upper bound one below its lower bound,
    // so the loop does not run and two empty arrays are equal.
    for (LONG i = la; i <= ua; ++i) {
        if (ta == VT_VARIANT) {
            VARIANT x, y;
            // This yields copies, which are cleared before the early return below so that a
            // mismatch leaks nothing.
            SafeArrayGetElement(a, &i, &x);
            SafeArrayGetElement(b, &i, &y);
            bool same = Same(x, y);
            VariantClear(&x);
            VariantClear(&y);
            if (!same)
                return false;
        } else {
            void *pa, *pb;
            // Points into the array's own data; nothing is copied.
            SafeArrayPtrOfIndex(a, &i, &pa);
            SafeArrayPtrOfIndex(b, &i, &pb);
            if (ta == VT_BSTR) {
                VARIANT x, y;
                VariantInit(&x);
                VariantInit(&y);
                x.vt = y.vt = VT_BSTR;
                // The strings are borrowed from the arrays, so these two VARIANTs must not be
                // cleared.
                x.bstrVal = *static_cast<BSTR*>(pa);
                y.bstrVal = *static_cast<BSTR*>(pb);
                if (!Same(x, y))
                    return false;
            } else if (std::memcmp(pa, pb, SafeArrayGetElemsize(a)) != 0) {
                return false;
            }
        }
    }
    return true;
}

bool Same(const VARIANT& a, const VARIANT& b) {
    if (a.vt != b.vt)
        return false;
    // The types are known to be equal here, so looking at one side's flag is enough.
    if (a.vt & VT_ARRAY)
        return SameArray(a.parray, b.parray);
    switch (a.vt) {
    case VT_EMPTY:
        return true;
    case VT_BSTR:
        // Byte lengths are compared, not character lengths, so a trailing odd byte counts. A null
        // BSTR has length 0 and equals an empty one.
        return SysStringByteLen(a.bstrVal) == SysStringByteLen(b.bstrVal) &&
               std::memcmp(a.bstrVal ? a.bstrVal : L"", b.bstrVal ? b.bstrVal : L"",
                           SysStringByteLen(a.bstrVal)) == 0;
    case VT_I4:
        return a.lVal == b.lVal;
    case VT_UI4:
        return a.ulVal == b.ulVal;
    default:
        // Other types are compared by the whole eight bytes of the union, so a narrower type needs
        // its own case to be compared by value alone.
        return std::memcmp(&a.llVal, &b.llVal, 8) == 0;
    }
}

// Gives S_OK when nothing is thrown. Exceptions of other types pass through and fail the test.
HRESULT HrOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const HRXEx& e) {
        return e.GetHr();
    }
    return S_OK;
}

// Goes by the stored length, not the terminator, and takes null as empty. The type is not checked,
// so the caller must know that the value is a BSTR.
std::wstring Text(const VARIANT& v) {
    return v.bstrVal ? std::wstring(v.bstrVal, SysStringLen(v.bstrVal)) : L"";
}

// ---------------------------------------------------------------------------
// MessageProperties <-> PropertyMap

TEST(PropertyArrays, MessagePropertiesRoundTripExactly) {
    // Names in code-unit order, so the map's order is the array's order.
    CComVariant original;
    // Each value guards one property of the decoding: 4000000000 does not fit a signed LONG, so a
    // change from VT_UI4 to VT_I4 would show, and the nested pairs must stay an array inside the
    // map.
    VARIANT built = Array({
        Pair(L"Attachment", ByteBstr(std::string("\x01\0\x02", 3))), // odd byte length, embedded zero
        Pair(L"Body", Bytes(std::string("\0\xff\x10", 3))),
        Pair(L"Nested", Array({Pair(L"Inner", Bstr(L"deep")), Pair(L"Count", Long(3))})),
        Pair(L"PR_CONTENT_LENGTH", ULong(4000000000u)), Pair(L"PR_SUBJECT", Bstr(L"Hello")),
        Pair(L"SpamAction", Long(-8)), Pair(L"lower", Bstr(L"")), // sorts after every upper-case name
    });
    // Attach takes over the contents and leaves the source empty, so it is not cleared separately.
    original.Attach(&built);

    PropertyMap map;
    ServiceUtils::SafeArray2Map(original, map);
    ASSERT_EQ(map.size(), 7u);
    EXPECT_EQ(SysStringByteLen(map[L"Attachment"].bstrVal), 3u);
    EXPECT_EQ(map[L"PR_CONTENT_LENGTH"].vt, VT_UI4);

    CVariantArray back;
    SAFEARRAY* array = ServiceUtils::Map2SafeArray(map, back);
    ASSERT_NE(array, nullptr);
    // The returned pointer is the array held by the output object, not a second one, so it must
    // not be destroyed on its own.
    EXPECT_EQ(array, back.parray);
    EXPECT_EQ(back.vt, VT_ARRAY | VT_VARIANT);
    EXPECT_TRUE(Same(original, back));
}

TEST(PropertyArrays, TheMapOwnsItsValuesOnceTheArrayIsGone) {
    CComVariant original;
    VARIANT built =
        Array({Pair(L"Nested", Array({Pair(L"Inner", Bstr(L"deep"))})), Pair(L"PR_SUBJECT", Bstr(L"Hello"))});
    original.Attach(&built);
    PropertyMap map;
    ServiceUtils::SafeArray2Map(original, map);
    // Frees the source array with all its nested values. A map that merely pointed into it would
    // read freed memory below.
    original.Clear();
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(std::wstring(map[L"PR_SUBJECT"].bstrVal), L"Hello");
    PropertyMap inner;
    // Decoding goes one level deep: a nested property array stays a VARIANT until it is decoded by
    // a call of its own.
    ServiceUtils::SafeArray2Map(map[L"Nested"], inner);
    EXPECT_EQ(std::wstring(inner[L"Inner"].bstrVal), L"deep");
}

TEST(PropertyArrays, FirstValueOfANameWins) {
    CComVariant in;
    VARIANT built =
        Array({Pair(L"A", Long(1)), Pair(L"B", Long(2)), Pair(L"A", Long(3)), Pair(L"a", Long(4))});
    in.Attach(&built);
    PropertyMap map;
    map.emplace(L"B", CComVariant(LONG(20))); // already there before the call
    ServiceUtils::SafeArray2Map(in, map);
    // Six names go in and three stay: A keeps 1 instead of 3, B keeps the 20 from before the call
    // instead of 2, and the lower-case a is a name of its own.
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map[L"A"].lVal, 1);
    EXPECT_EQ(map[L"B"].lVal, 20);
    EXPECT_EQ(map[L"a"].lVal, 4); // names are case-sensitive
}

struct MalformedCase {
    const char* name;
    // A function and not a value, so that each array is built only when its case runs and has one
    // clear owner.
    std::function<VARIANT()> make;
    // The pairs decoded before the bad element, which stay in the map after the exception.
    size_t pairsKept;
};

// Decoding stops at the first bad element. In the first case Good is stored, the numeric name
// throws and Late is never reached, so one pair is kept.
TEST(PropertyArrays, MalformedArraysAreTypeMismatch) {
    const MalformedCase cases[] = {
        {"name is a number",
         [] {
             return Array({Pair(L"Good", Long(1)), Array({Long(5), Long(6)}), Pair(L"Late", Long(2))});
         },
         1},
        {"element is no array",
         [] {
             return Array({Pair(L"Good", Long(1)), Bstr(L"flat")});
         },
         1},
        {"element is a text array",
         [] {
             VARIANT v;
             VariantInit(&v);
             v.vt = VT_ARRAY | VT_VARIANT;
             v.parray = SafeArrayCreateVector(VT_VARIANT, 0, 1);
             VARIANT texts;
             VariantInit(&texts);
             texts.vt = VT_ARRAY | VT_BSTR;
             texts.parray = SafeArrayCreateVector(VT_BSTR, 0, 2);
             LONG i = 0;
             // The outer array takes a deep copy, so the inner one is cleared right after.
             SafeArrayPutElement(v.parray, &i, &texts);
             VariantClear(&texts);
             return v;
         },
         0},
        {"pair starts at 1",
         [] {
             // The contents form a proper pair, but at indexes 1 and 2. Pairs have to start at 0.
             return Array({Array({Bstr(L"N"), Long(1)}, 1)});
         },
         0},
        {"outer array starts at 1", [] { return Array({Pair(L"N", Long(1))}, 1); }, 0},
        {"outer is a text array",
         [] {
             VARIANT v;
             VariantInit(&v);
             v.vt = VT_ARRAY | VT_BSTR;
             v.parray = SafeArrayCreateVector(VT_BSTR, 0, 1);
             return v;
         },
         0},
        {"empty variant",
         [] {
             VARIANT v;
             VariantInit(&v);
             return v;
         },
         0},
        {"text variant", [] { return Bstr(L"x"); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CComVariant in;
        VARIANT built = c.make();
        in.Attach(&built);
        PropertyMap map;
        EXPECT_EQ(HrOf([&] { ServiceUtils::SafeArray2Map(in, map); }), DISP_E_TYPEMISMATCH);
        EXPECT_EQ(map.size(), c.pairsKept);
        // The first entry may be looked at only when there is one.
        if (c.pairsKept) {
            EXPECT_EQ(map.begin()->first, L"Good");
        }
    }
}

TEST(PropertyArrays, PairWithoutValueGivesEmptyValue) {
    CComVariant in;
    VARIANT built = Array({Array({Bstr(L"OnlyName")})});
    in.Attach(&built);
    PropertyMap map;
    ServiceUtils::SafeArray2Map(in, map);
    // Presence is checked first because the index operator would itself create a missing name with
    // an empty value, and the next check would pass for the wrong reason.
    ASSERT_EQ(map.count(L"OnlyName"), 1u);
    EXPECT_EQ(map[L"OnlyName"].vt, VT_EMPTY);
}

TEST(PropertyArrays, EmptyMapGivesNullArray) {
    PropertyMap map;
    CVariantArray out;
    out.PutElement(0, CComVariant(LONG(1))); // something to clear
    // An empty map counts as having no array at all: the result is null and the earlier content of
    // the output is cleared.
    EXPECT_EQ(ServiceUtils::Map2SafeArray(map, out), nullptr);
    EXPECT_EQ(out.vt, VT_EMPTY);
    // And an empty or null array gives no pairs.
    CComVariant empty;
    VARIANT built = Array({});
    empty.Attach(&built);
    ServiceUtils::SafeArray2Map(empty, map);
    EXPECT_TRUE(map.empty());
    CComVariant nullArray;
    // The type says array but there is no array behind it. This decodes to no pairs, whereas a
    // VARIANT of type VT_EMPTY is a type mismatch.
    nullArray.vt = VT_ARRAY | VT_VARIANT;
    ServiceUtils::SafeArray2Map(nullArray, map);
    EXPECT_TRUE(map.empty());
}

TEST(PropertyArrays, BareArrayIsBorrowedAndNullEmptiesTheMap) {
    VARIANT built = Array({Pair(L"K", Bstr(L"v"))});
    PropertyMap map;
    map.emplace(L"Old", CComVariant(LONG(1)));
    ServiceUtils::SafeArrayPtr2Map(built.parray, map);
    // The new pair joins the one already there; the decoder does not clear the map first.
    EXPECT_EQ(map.size(), 2u);
    // The caller's array is still whole (ASan reports a double free otherwise).
    LONG ub = -1;
    // A valid bound, 0 for one element, shows that the array was not destroyed by the call.
    EXPECT_EQ(SafeArrayGetUBound(built.parray, 1, &ub), S_OK);
    EXPECT_EQ(ub, 0);
    VARIANT bad = Array({Long(1)});
    EXPECT_EQ(HrOf([&] { ServiceUtils::SafeArrayPtr2Map(bad.parray, map); }), DISP_E_TYPEMISMATCH);
    // The array stays with the caller when decoding throws, too.
    EXPECT_EQ(SafeArrayGetUBound(bad.parray, 1, &ub), S_OK);
    // A null pointer clears the map here, unlike in the virus list decoder, where null leaves the
    // entries alone.
    ServiceUtils::SafeArrayPtr2Map(nullptr, map);
    EXPECT_TRUE(map.empty());
    // These two were never attached to an owner, so they are cleared by hand.
    VariantClear(&built);
    VariantClear(&bad);
}

// ---------------------------------------------------------------------------
// Virus lists <-> VirusMap

VARIANT VirusEntry(const std::wstring& object, const std::wstring& infection) {
    // One entry is a pair of the object's name and a property array, here with a single property.
    return Array({Bstr(object), Array({Pair(L"InfectionName", Bstr(infection))})});
}

TEST(VirusLists, EqualKeysSurviveInOrder) {
    VARIANT built =
        Array({VirusEntry(L"a.exe", L"EICAR"), VirusEntry(L"a.exe", L"Other"), VirusEntry(L"b.com", L"X")});
    VirusMap map;
    ServiceUtils::SafeArray2MultiMap(built.parray, map);
    ASSERT_EQ(map.size(), 3u);
    auto range = map.equal_range(L"a.exe");
    ASSERT_EQ(std::distance(range.first, range.second), 2);
    EXPECT_EQ(Text(range.first->second.at(L"InfectionName")), L"EICAR");
    // A multimap keeps equal keys in the order they were inserted, so the second finding for the
    // same object comes second.
    EXPECT_EQ(Text(std::next(range.first)->second.at(L"InfectionName")), L"Other");

    CVariantArray back;
    ASSERT_NE(ServiceUtils::MultiMap2SafeArray(map, back), nullptr);
    // The input is already sorted by key, so the order of the map is the order of the array and an
    // exact comparison is fair.
    EXPECT_TRUE(Same(built, back));

    VariantMultiMap names;
    // Put there to show that the target is emptied before the fields are gathered.
    names.emplace(L"stale", CComVariant(LONG(0)));
    map.emplace(L"c.doc", PropertyMap{{L"Other", CComVariant(LONG(1))}}); // no InfectionName: skipped
    ExtractMapField(map, names, L"InfectionName");
    // Four entries, one without the field, give three names; a surviving stale one would make it
    // four.
    ASSERT_EQ(names.size(), 3u);
    std::vector<std::wstring> seen;
    for (auto& [key, value] : names)
        seen.push_back(key + L"=" + Text(value));
    EXPECT_EQ(seen, (std::vector<std::wstring>{L"a.exe=EICAR", L"a.exe=Other", L"b.com=X"}));
    VariantClear(&built);
}

TEST(VirusLists, MalformedEntriesAreTypeMismatch) {
    const MalformedCase cases[] = {
        {"key is a number",
         [] {
             return Array({Array({Long(1), Array({Pair(L"P", Long(1))})})});
         },
         0},
        {"value is no property array",
         [] {
             return Array({VirusEntry(L"ok", L"V"), Array({Bstr(L"obj"), Long(2)})});
         },
         1},
        {"entry is no pair", [] { return Array({Array({Bstr(L"alone")})}); }, 0},
        {"entry is flat text", [] { return Array({Bstr(L"flat")}); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VARIANT built = c.make();
        VirusMap map;
        EXPECT_EQ(HrOf([&] { ServiceUtils::SafeArray2MultiMap(built.parray, map); }), DISP_E_TYPEMISMATCH);
        EXPECT_EQ(map.size(), c.pairsKept);
        VariantClear(&built);
    }
}

TEST(VirusLists, ObjectWithoutPropertiesConvertsBack) {
    VirusMap map;
    // An empty property map on its own encodes to a null array, so this checks that the decoder
    // accepts what the encoder puts in the value's place.
    map.emplace(L"bare.exe", PropertyMap{});
    map.emplace(L"named.exe", PropertyMap{{L"InfectionName", CComVariant(L"V")}});
    CVariantArray out;
    SAFEARRAY* array = ServiceUtils::MultiMap2SafeArray(map, out);
    ASSERT_NE(array, nullptr);
    VirusMap back;
    ServiceUtils::SafeArray2MultiMap(array, back);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_TRUE(back.find(L"bare.exe")->second.empty());
    EXPECT_EQ(back.find(L"named.exe")->second.size(), 1u);
}

TEST(VirusLists, NullArrayAddsNothing) {
    VirusMap map;
    // An entry from before the call, which a null array must leave in place.
    map.emplace(L"kept", PropertyMap{});
    ServiceUtils::SafeArray2MultiMap(nullptr, map);
    EXPECT_EQ(map.size(), 1u);
    CVariantArray out;
    EXPECT_EQ(ServiceUtils::MultiMap2SafeArray(VirusMap{}, out), nullptr);
}

// ---------------------------------------------------------------------------
// CVariantArray

TEST(VariantArray, CreateGetPut) {
    CVariantArray a;
    // An array of zero elements is refused and the object stays empty.
    EXPECT_FALSE(a.CreateArray(VT_I4, 0, 0));
    EXPECT_EQ(a.vt, VT_EMPTY);
    EXPECT_EQ(a.GetArray(), nullptr);

    ASSERT_TRUE(a.CreateArray(VT_I4, 3, 0));
    // Three elements from lower bound 0 end at index 2, so index 3 is turned down.
    EXPECT_TRUE(a.PutElement(2, CComVariant(LONG(42))));
    EXPECT_FALSE(a.PutElement(3, CComVariant(LONG(1))));
    CComVariant out(L"stale");
    EXPECT_TRUE(a.GetElement(2, &out));
    EXPECT_EQ(out.vt, VT_I4);
    EXPECT_EQ(out.lVal, 42);
    EXPECT_FALSE(a.GetElement(3, &out));
    // A failed read clears the output, so the 42 of the earlier read cannot be taken for its
    // result.
    EXPECT_EQ(out.vt, VT_EMPTY);

    // Creating again replaces the array already held. The last argument asks for the by-reference
    // form, which the getters and setters must follow to reach the array.
    ASSERT_TRUE(a.CreateArray(VT_BSTR, 1, 0, true));
    EXPECT_EQ(a.vt, VT_BYREF | VT_ARRAY | VT_BSTR);
    ASSERT_NE(a.GetArray(), nullptr);
    EXPECT_TRUE(a.PutElement(0, CComVariant(L"by ref")));
    EXPECT_TRUE(a.GetElement(0, &out));
    EXPECT_EQ(Text(out), L"by ref");

    // Element types outside the handled list read as nothing.
    ASSERT_TRUE(a.CreateArray(VT_I2, 1, 0));
    EXPECT_FALSE(a.GetElement(0, &out));
    EXPECT_EQ(out.vt, VT_EMPTY);
}

TEST(VariantArray, NonArrayValueReadsAsItself) {
    CVariantArray a;
    // Without an array the object acts as a single value and the index is ignored: what is stored
    // at 7 is read back at 5.
    EXPECT_TRUE(a.PutElement(7, CComVariant(L"plain")));
    EXPECT_EQ(a.vt, VT_BSTR);
    CComVariant out;
    EXPECT_TRUE(a.GetElement(5, &out));
    EXPECT_EQ(Text(out), L"plain");
}

TEST(VariantArray, ArraysOfMoreDimensionsOrExtremeBoundsAreRefused) {
    // Two dimensions: one LONG cannot index them, so nothing is read or stored (an
    // index array of one element would be read beyond its end).
    SAFEARRAYBOUND two[2] = {{2, 0}, {2, 0}};
    CComVariant square;
    square.vt = VT_ARRAY | VT_VARIANT;
    square.parray = SafeArrayCreate(VT_VARIANT, 2, two);
    ASSERT_NE(square.parray, nullptr);
    CComVariant out;
    EXPECT_FALSE(CVariantArray::GetElement(square, 0, &out));
    PropertyMap map;
    // The map decoder refuses the square as a type mismatch, although its element type is the
    // expected one.
    EXPECT_EQ(HrOf([&] { ServiceUtils::SafeArray2Map(square, map); }), DISP_E_TYPEMISMATCH);
    EXPECT_TRUE(map.empty());

    struct Case {
        const char* name;
        USHORT dims;
        // The element count comes first, then the lower bound. The last index is bound + count -
        // 1: 0x7FFFFFFE with 2 elements ends at 0x7FFFFFFF and fits, while 0x7FFFFFFF with 2 would
        // go past a LONG. Zero elements at the lowest bound would end below it.
        SAFEARRAYBOUND bound;
        bool accepted;
        ULONG count;
    } cases[] = {
        {"plain", 1, {3, 0}, true, 3},
        {"two dimensions", 2, {2, 0}, false, 0},
        {"last index is the largest LONG", 1, {2, 0x7FFFFFFE}, true, 2},
        {"last index beyond a LONG", 1, {2, 0x7FFFFFFF}, false, 0},
        {"empty at the lowest bound", 1, {0, LONG(0x80000000)}, false, 0},
        {"one at the lowest bound", 1, {1, LONG(0x80000000)}, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both dimensions get the same bound; the second is used only when the case asks for two.
        SAFEARRAYBOUND bounds[2] = {c.bound, c.bound};
        SAFEARRAY* a = SafeArrayCreate(VT_I4, c.dims, bounds);
        ASSERT_NE(a, nullptr);
        LONG lower = 0;
        ULONG count = 0;
        EXPECT_EQ(CVariantArray::VectorBounds(a, &lower, &count), c.accepted);
        if (c.accepted) {
            // The outputs are compared only on success; a refusal promises nothing about them.
            EXPECT_EQ(lower, c.bound.lLbound);
            EXPECT_EQ(count, c.count);
        }
        SafeArrayDestroy(a);
    }
    LONG lower = 0;
    ULONG count = 0;
    EXPECT_FALSE(CVariantArray::VectorBounds(nullptr, &lower, &count));
}

// ---------------------------------------------------------------------------
// Splitting

TEST(Splitting, PiecesAreNonEmptyAndUntrimmed) {
    struct Case {
        // Each character of the delimiters separates on its own: "b,a;b" with ";," gives b, a, b.
        std::wstring text, delimiters;
        std::vector<std::wstring> pieces;
        // The same pieces, sorted and without repeats: b, a, b becomes a, b. Upper and lower case
        // stay apart.
        std::set<std::wstring> set;
    } cases[] = {
        {L";a;;b; c ;", L";", {L"a", L"b", L" c "}, {L" c ", L"a", L"b"}},
        {L"", L";", {}, {}},
        {L"whole", L";", {L"whole"}, {L"whole"}},
        {L"b,a;b", L";,", {L"b", L"a", L"b"}, {L"a", L"b"}},
        {L"domain/user", L"/", {L"domain", L"user"}, {L"domain", L"user"}},
        {L";;;", L";", {}, {}},
        {L"B;a;A", L";", {L"B", L"a", L"A"}, {L"A", L"B", L"a"}},
    };
    for (const auto& c : cases) {
        // Narrowed character by character just for the failure message, which works because the
        // texts are plain ASCII.
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        // Old content that both functions must drop before they add anything.
        std::vector<std::wstring> pieces{L"stale"};
        SplitString(c.text, c.delimiters, pieces);
        EXPECT_EQ(pieces, c.pieces);
        std::set<std::wstring> set{L"stale"};
        SplitStringToSet(c.text, c.delimiters, set);
        EXPECT_EQ(set, c.set);
    }
}

} // namespace
