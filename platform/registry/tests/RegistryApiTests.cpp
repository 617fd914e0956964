// The Reg* functions: size protocol, order, names, exact bytes, delete and access rules.
#include "platform/registry/Registry.h"

#include "platform/base/Text.h"
#include "platform/registry/RegistryStore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A fresh key under HKLM\SOFTWARE for each test, removed at the end.
class RegistryApi : public ::testing::Test {
protected:
    // Opens the key if it already exists, so leftovers of a run that was cut short would still be
    // in it. If this assertion fails, the test body is skipped but TearDown still runs.
    void SetUp() override {
        ASSERT_EQ(ERROR_SUCCESS,
                  RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\RegTest", 0, nullptr,
                                  REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key_, nullptr));
    }
    // Removes the whole tree, so tests may leave subkeys and values under key_. Anything made
    // outside it, such as under HKEY_CLASSES_ROOT, the test has to delete itself.
    void TearDown() override {
        RegCloseKey(key_);
        SHDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\RegTest");
    }
    // The size includes the terminator, so "abc" is passed as 4 characters. A null name sets the
    // default value. A failed assertion here only leaves this helper; the calling test goes on.
    void SetSz(HKEY k, const wchar_t* name, const std::wstring& text) {
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, name, 0, REG_SZ, (const BYTE*)text.c_str(),
                                                DWORD((text.size() + 1) * sizeof(WCHAR))));
    }
    // Reads straight from the store, past the conversion to wchar_t that the Reg* functions do, so
    // a test sees the bytes as kept. The path needs the full root name, and both arguments are
    // UTF-8.
    std::string StoredBytes(const std::string& keyPath, const std::string& name) {
        platform::registry::Value v;
        EXPECT_EQ(ERROR_SUCCESS, platform::registry::Store::Process().GetValue(keyPath, name, &v));
        return v.data;
    }
    // Collects the names in the order the API returns them, until it reports that there are no
    // more.
    std::vector<std::wstring> SubKeys(HKEY k) {
        std::vector<std::wstring> out;
        for (DWORD i = 0;; ++i) {
            WCHAR name[256];
            // In and out: the buffer size with room for the terminator going in, the name's length
            // without it coming out. It therefore has to be set again for each index.
            DWORD cch = 256;
            LSTATUS rc = RegEnumKeyExW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
            if (rc == ERROR_NO_MORE_ITEMS)
                break;
            EXPECT_EQ(ERROR_SUCCESS, rc);
            EXPECT_EQ(wcslen(name), cch);
            out.push_back(name);
        }
        return out;
    }
    HKEY key_ = nullptr;
};

// Sizes are counted in the caller's wchar_t, not in the UTF-16 bytes of the store.
TEST_F(RegistryApi, QuerySizeProtocol) {
    SetSz(key_, L"Text", L"abc");
    DWORD type = 0, cb = 0;
    // NULL data gives the size, counting the terminator the caller passed.
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key_, L"Text", nullptr, &type, nullptr, &cb));
    EXPECT_EQ(REG_SZ, type);
    EXPECT_EQ(4 * sizeof(WCHAR), cb);
    // Too small: ERROR_MORE_DATA with the needed size.
    WCHAR small[2];
    // Room for two characters where four are needed. The call fails but still replaces this with
    // the full size, the same one the query without a buffer gave.
    DWORD cbSmall = sizeof small;
    EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExW(key_, L"Text", nullptr, &type, (LPBYTE)small, &cbSmall));
    EXPECT_EQ(cb, cbSmall);
    WCHAR buf[16] = {};
    DWORD cbBuf = sizeof buf;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key_, L"Text", nullptr, &type, (LPBYTE)buf, &cbBuf));
    EXPECT_EQ(cb, cbBuf);
    EXPECT_STREQ(L"abc", buf);
    // Missing value, and data without a size.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(key_, L"Missing", nullptr, &type, nullptr, &cb));
    // Without a size the function cannot know how much room the buffer has, so it refuses even
    // though the value exists.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegQueryValueExW(key_, L"Text", nullptr, &type, (LPBYTE)buf, nullptr));
}

TEST_F(RegistryApi, StringsAreStoredAsUtf16LeBytes) {
    struct Case {
        DWORD type;
        std::wstring text; // as passed, terminators included
        std::string stored;
    };
    // The explicit lengths keep the zeros inside the text, which a plain literal would cut off. In
    // the last row one wchar_t outside the 16-bit range becomes the surrogate pair D83D DE00, so 2
    // characters are stored as 6 bytes and must come back as 2.
    const Case cases[] = {
        {REG_SZ, std::wstring(L"ab\0", 3), std::string("a\0b\0\0\0", 6)},
        {REG_SZ, L"ab", std::string("a\0b\0", 4)}, // no terminator passed, none stored
        {REG_EXPAND_SZ, std::wstring(L"%TEMP%\0", 7), std::string("%\0T\0E\0M\0P\0%\0\0\0", 14)},
        {REG_MULTI_SZ, std::wstring(L"a\0b\0\0", 5), std::string("a\0\0\0b\0\0\0\0\0", 10)},
        {REG_SZ, std::wstring(L"\x00e9\x20ac\0", 3), std::string("\xe9\x00\xac\x20\0\0", 6)},
        {REG_SZ, std::wstring(L"\U0001F600\0", 2), std::string("\x3d\xd8\x00\xde\0\0", 6)},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(i);
        // Each row gets its own value, v0, v1 and so on. The increment comes after the trace
        // above, so the number in a failure message matches the name.
        std::wstring name = L"v" + std::to_wstring(i++);
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key_, name.c_str(), 0, c.type, (const BYTE*)c.text.data(),
                                                DWORD(c.text.size() * sizeof(WCHAR))));
        EXPECT_EQ(c.stored, StoredBytes("HKEY_LOCAL_MACHINE\\SOFTWARE\\RegTest", platform::ToUtf8(name)));
        // Read back as the wchar_t text the caller passed.
        std::vector<WCHAR> buf(64);
        DWORD cb = DWORD(buf.size() * sizeof(WCHAR)), type = 0;
        ASSERT_EQ(ERROR_SUCCESS,
                  RegQueryValueExW(key_, name.c_str(), nullptr, &type, (LPBYTE)buf.data(), &cb));
        EXPECT_EQ(c.type, type);
        // The text is built from the returned size and not up to the first zero, so a terminator
        // added to or lost from the second row would show.
        EXPECT_EQ(c.text, std::wstring(buf.data(), cb / sizeof(WCHAR)));
    }
}

// These types are not converted as text: the bytes, their number and the type must come back as
// they went in, even where the size does not fit the type.
TEST_F(RegistryApi, BinaryTypesKeepExactBytes) {
    struct Case {
        DWORD type;
        std::string bytes;
    };
    // The empty REG_BINARY row shows that a value of zero bytes exists and can be read with
    // success, which is different from a missing value.
    const Case cases[] = {
        {REG_DWORD, std::string("\x0a\0\0\0", 4)},
        {REG_DWORD, std::string("\x01\x02", 2)},             // other sizes are storable
        {REG_DWORD, std::string("\x01\x02\x03\x04\x05", 5)}, // and come back unchanged
        {REG_DWORD_BIG_ENDIAN, std::string("\0\0\0\x0a", 4)},
        {REG_QWORD, std::string("\x01\0\0\0\0\0\0\x80", 8)},
        {REG_BINARY, std::string("\0\xff\0", 3)},
        {REG_BINARY, std::string()},
        {REG_NONE, std::string("\x7f", 1)},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(i);
        std::wstring name = L"b" + std::to_wstring(i++);
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key_, name.c_str(), 0, c.type, (const BYTE*)c.bytes.data(),
                                                (DWORD)c.bytes.size()));
        BYTE buf[16];
        DWORD cb = sizeof buf, type = 0;
        ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key_, name.c_str(), nullptr, &type, buf, &cb));
        EXPECT_EQ(c.type, type);
        // The length comes from cb, since the data may contain zeros or be empty.
        EXPECT_EQ(c.bytes, std::string((const char*)buf, cb));
    }
}

TEST_F(RegistryApi, OddStoredStringSizeIsNotHidden) {
    // Three bytes of UTF-16 data (written raw, as an import can) read as two characters.
    ASSERT_EQ(
        ERROR_SUCCESS, platform::registry::Store::Process().Write([](platform::registry::Transaction& t) {
            // 61 00 62 is one whole UTF-16 unit and half of another. The size is rounded up to two
            // characters, so the stray byte still counts and is not dropped.
            return t.SetValue("HKEY_LOCAL_MACHINE\\SOFTWARE\\RegTest", "Odd", REG_SZ, std::string("a\0b", 3));
        }));
    DWORD cb = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key_, L"Odd", nullptr, nullptr, nullptr, &cb));
    EXPECT_EQ(2 * sizeof(WCHAR), cb);
}

TEST_F(RegistryApi, NamesAreCaseInsensitiveAndCasePreserving) {
    SetSz(key_, L"MixedCase", L"1");
    // Only the data changes. Index 0 below must give the first spelling with the new data, and
    // index 1 must already be past the end.
    SetSz(key_, L"MIXEDCASE", L"2"); // same value: keeps its stored name
    WCHAR name[64];
    DWORD cch = 64;
    WCHAR data[8];
    DWORD cb = sizeof data;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumValueW(key_, 0, name, &cch, nullptr, nullptr, (LPBYTE)data, &cb));
    EXPECT_STREQ(L"MixedCase", name);
    EXPECT_STREQ(L"2", data);
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumValueW(key_, 1, name, &cch, nullptr, nullptr, nullptr, nullptr));

    HKEY sub = nullptr;
    // Creates both levels in one call. The open below spells the path in other cases, with Ü and Ï
    // among the letters, so the comparison has to fold more than ASCII.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyW(key_, L"Sub\\Ünïcode", &sub));
    RegCloseKey(sub);
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"software\\regtest\\SUB\\ÜNÏCODE", 0, KEY_READ, &sub));
    RegCloseKey(sub);
    HKEY subKey;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(key_, L"sub", 0, KEY_READ, &subKey));
    // The name comes back as it was created, whatever case was used to open it.
    EXPECT_EQ(std::vector<std::wstring>{L"Ünïcode"}, SubKeys(subKey));
    RegCloseKey(subKey);
}

TEST_F(RegistryApi, EnumerationOrder) {
    // Subkeys by upper-cased name, values in creation order.
    for (const wchar_t* n : {L"beta", L"Alpha", L"_under", L"GAMMA", L"alpha2", L"Zulu", L"a"}) {
        HKEY k;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyW(key_, n, &k));
        RegCloseKey(k);
    }
    // The underscore is 5F, after Z (5A) but before a (61). Comparing in upper case puts _under
    // last; comparing in lower case would put it first.
    EXPECT_EQ((std::vector<std::wstring>{L"a", L"Alpha", L"alpha2", L"beta", L"GAMMA", L"Zulu", L"_under"}),
              SubKeys(key_));
    for (const wchar_t* n : {L"z", L"B", L"a", L"C"})
        SetSz(key_, n, L"x");
    // Matches the stored B, so the list below keeps B in second place and gains no fifth entry.
    SetSz(key_, L"b", L"again"); // overwrite keeps the place
    std::vector<std::wstring> values;
    for (DWORD i = 0;; ++i) {
        WCHAR name[32];
        DWORD cch = 32;
        // Any error ends the loop, not just the end of the list; an early one would show as a list
        // that is too short.
        if (RegEnumValueW(key_, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        values.push_back(name);
    }
    EXPECT_EQ((std::vector<std::wstring>{L"z", L"B", L"a", L"C"}), values);
}

TEST_F(RegistryApi, EnumerationBufferRules) {
    HKEY k;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyW(key_, L"LongName", &k));
    RegCloseKey(k);
    SetSz(key_, L"Value", L"data");
    WCHAR name[8];
    DWORD cch = 8; // "LongName" needs 9 with the terminator
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyExW(key_, 0, name, &cch, nullptr, nullptr, nullptr, nullptr));
    // RegEnumKeyW takes the size by value. There is only one subkey, so index 1 is past the end
    // whatever the buffer holds.
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyW(key_, 1, name, 8));
    cch = 5; // "Value" needs 6
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueW(key_, 0, name, &cch, nullptr, nullptr, nullptr, nullptr));
    // Set again because the calls use it for output too. From here on the name fits, so the next
    // failure can only come from the data buffer.
    cch = 8;
    WCHAR data[2];
    DWORD cb = sizeof data;
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueW(key_, 0, name, &cch, nullptr, nullptr, (LPBYTE)data, &cb));
    // "data" and its terminator make 5 characters, while the buffer holds 2.
    EXPECT_EQ(5 * sizeof(WCHAR), cb);
    cch = 8;
    cb = 0;
    // A null data pointer asks for the size only, so a cb of 0 is no error here.
    EXPECT_EQ(ERROR_SUCCESS, RegEnumValueW(key_, 0, name, &cch, nullptr, nullptr, nullptr, &cb));
    // The two fives count differently: the name's length leaves out the terminator of "Value",
    // while the data size includes the one of "data".
    EXPECT_EQ(5u, cch);
    EXPECT_EQ(5 * sizeof(WCHAR), cb);
}

TEST_F(RegistryApi, CreateDispositionAndIntermediateKeys) {
    HKEY k;
    DWORD disp = 0;
    // The missing parents A and A\B are created on the way; the open of A\B further down relies on
    // that.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(key_, L"A\\B\\C", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ,
                                             nullptr, &k, &disp));
    EXPECT_EQ((DWORD)REG_CREATED_NEW_KEY, disp);
    RegCloseKey(k);
    // The same path in lower case must find the existing key, and the call still succeeds: only
    // the disposition tells the two cases apart.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(key_, L"a\\b\\c", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ,
                                             nullptr, &k, &disp));
    EXPECT_EQ((DWORD)REG_OPENED_EXISTING_KEY, disp);
    RegCloseKey(k);
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(key_, L"A\\B", 0, KEY_READ, &k));
    RegCloseKey(k);
    // Opening does not create what is missing, unlike the create calls above.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(key_, L"A\\X", 0, KEY_READ, &k));
    // HKCR is HKLM\SOFTWARE\Classes.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyW(HKEY_CLASSES_ROOT, L"RegTest.Class", &k));
    RegCloseKey(k);
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\RegTest.Class", 0, KEY_READ, &k));
    RegCloseKey(k);
    // This key lies outside the fixture's key, so TearDown would not remove it.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyW(HKEY_CLASSES_ROOT, L"RegTest.Class"));
}

TEST_F(RegistryApi, DeleteRules) {
    HKEY k;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyW(key_, L"P\\Q\\R", &k));
    SetSz(k, L"v", L"x");
    RegCloseKey(k);
    // A key with subkeys cannot be deleted by RegDeleteKeyW.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(key_, L"P"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyW(key_, L"Nope"));
    // The tree has to go from the bottom up: R, then Q, then P. R still holds a value, so only
    // subkeys stop a deletion, not values.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyExW(key_, L"P\\Q\\R", KEY_WOW64_64KEY, 0));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyW(key_, L"p\\q"));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyW(key_, L"P"));
    // Trees.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyW(key_, L"T\\U\\V", &k));
    RegCloseKey(k);
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyW(key_, L"T2", &k)); // a sibling sharing the prefix survives
    RegCloseKey(k);
    EXPECT_EQ(ERROR_SUCCESS, SHDeleteKeyW(key_, L"T"));
    // T2 begins with the same letter as the deleted T but is not below it. A deletion that
    // compared paths without the separator would take it too.
    EXPECT_EQ((std::vector<std::wstring>{L"T2"}), SubKeys(key_));
    SetSz(key_, L"own", L"x");
    // At this point key_ holds the subkey T2 and the value own, so both kinds of content have to
    // go. The queries below still work through key_ because the key itself stays.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeW(key_, nullptr)); // empties, keeps the key
    EXPECT_TRUE(SubKeys(key_).empty());
    // Starts at a wrong number, so the check for 0 fails if the call does not fill it in.
    DWORD values = 9;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              &values, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(0u, values);
    // Values.
    SetSz(key_, L"gone", L"x");
    // Deletes by a name in another case; the second call shows that the value is really gone.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueW(key_, L"GONE"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueW(key_, L"gone"));
    // Hives stay.
    EXPECT_NE(ERROR_SUCCESS, SHDeleteKeyW(HKEY_LOCAL_MACHINE, nullptr));
}

TEST_F(RegistryApi, ReadOnlyHandleRefusesWrites) {
    struct Case {
        REGSAM access;
        LSTATUS set, create;
    };
    // Values and subkeys need different rights: KEY_SET_VALUE alone allows the first two calls
    // below but not the creation. KEY_WRITE contains both rights.
    const Case cases[] = {
        {KEY_READ, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {KEY_QUERY_VALUE | KEY_WOW64_64KEY, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {KEY_READ | KEY_SET_VALUE, ERROR_SUCCESS, ERROR_ACCESS_DENIED},
        {KEY_READ | KEY_WRITE, ERROR_SUCCESS, ERROR_SUCCESS},
        {KEY_ALL_ACCESS, ERROR_SUCCESS, ERROR_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.access);
        HKEY k;
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\RegTest", 0, c.access, &k));
        DWORD v = 1;
        EXPECT_EQ(c.set, RegSetValueExW(k, L"v", 0, REG_DWORD, (const BYTE*)&v, 4));
        // Setting and deleting need the same right, hence one expected result for both. Where
        // writing is allowed, the set above has just made the value; where it is not, the answer
        // must be access denied, not that the value is missing.
        EXPECT_EQ(c.set, RegDeleteValueW(k, L"v"));
        HKEY sub = nullptr;
        EXPECT_EQ(c.create, RegCreateKeyExW(k, L"NewSub", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr));
        // Stays null when the creation was refused. Otherwise the new key is removed again, so the
        // next row also starts without it.
        if (sub) {
            RegCloseKey(sub);
            RegDeleteKeyW(k, L"NewSub");
        }
        RegCloseKey(k);
    }
    // A write-only handle cannot read.
    HKEY k;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\RegTest", 0, KEY_SET_VALUE, &k));
    DWORD cb = 0;
    // The value does not exist by now, since every row that could write it also deleted it. The
    // error must still be access denied, so the right is checked before the name is looked up.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegQueryValueExW(k, L"v", nullptr, nullptr, nullptr, &cb));
    RegCloseKey(k);
}

TEST_F(RegistryApi, HandleOfDeletedKey) {
    HKEY k;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyW(key_, L"Doomed", &k));
    // Deletes the key while k is still open on it. The handle stays valid as a handle, and the
    // calls through it report the deleted key.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(key_, L"Doomed"));
    DWORD v = 1, cb = 4;
    EXPECT_EQ(ERROR_KEY_DELETED, RegSetValueExW(k, L"v", 0, REG_DWORD, (const BYTE*)&v, 4));
    EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueExW(k, L"v", nullptr, nullptr, (LPBYTE)&v, &cb));
    WCHAR name[8];
    EXPECT_EQ(ERROR_KEY_DELETED, RegEnumKeyW(k, 0, name, 8));
    HKEY sub;
    EXPECT_EQ(ERROR_KEY_DELETED, RegCreateKeyW(k, L"x", &sub));
    // The same path created again: the handle reaches the new key.
    HKEY again;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyW(key_, L"Doomed", &again));
    // Written through the old handle and read through the new one, so the handle follows the path
    // and not the one key it was opened on.
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(k, L"v", 0, REG_DWORD, (const BYTE*)&v, 4));
    cb = 4;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(again, L"v", nullptr, nullptr, (LPBYTE)&v, &cb));
    RegCloseKey(again);
    RegCloseKey(k);
    // The first close ended the handle, so a second one finds nothing to close.
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(k));
}

TEST_F(RegistryApi, DefaultValueAndQueryInfo) {
    // A null name here and the empty name in the query below mean the same default value.
    SetSz(key_, nullptr, L"default");
    SetSz(key_, L"LongerValueName", L"0123456789");
    HKEY k;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyW(key_, L"SubKeyName", &k));
    RegCloseKey(k);
    WCHAR buf[16];
    DWORD cb = sizeof buf;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key_, L"", nullptr, nullptr, (LPBYTE)buf, &cb));
    EXPECT_STREQ(L"default", buf);
    DWORD subKeys, maxSub, values, maxName, maxData;
    FILETIME ft{};
    ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, &subKeys, &maxSub, nullptr,
                                              &values, &maxName, &maxData, nullptr, &ft));
    EXPECT_EQ(1u, subKeys);
    // Name lengths leave out the terminator: SubKeyName is 10 and LongerValueName 15. The largest
    // data size includes it: ten digits and the terminator make 11 characters.
    EXPECT_EQ(10u, maxSub);
    // The default value is counted like the named one.
    EXPECT_EQ(2u, values);
    EXPECT_EQ(15u, maxName);
    EXPECT_EQ(11 * sizeof(WCHAR), maxData);
    // A FILETIME counts 100-nanosecond steps from 1601, so the high half is not zero for a
    // present-day time.
    EXPECT_NE(0u, ft.dwHighDateTime);
}

TEST_F(RegistryApi, GetValueTypeRestrictionAndTerminator) {
    // Stored without a terminator on purpose. RegGetValueW must add one to what it returns, so the
    // size below is 3 characters although 2 were stored.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key_, L"s", 0, REG_SZ, (const BYTE*)L"ab", 2 * sizeof(WCHAR)));
    DWORD d = 7;
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key_, L"d", 0, REG_DWORD, (const BYTE*)&d, 4));
    WCHAR buf[8];
    DWORD cb = sizeof buf, type = 0;
    ASSERT_EQ(ERROR_SUCCESS,
              RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\RegTest", L"s", RRF_RT_REG_SZ, &type, buf, &cb));
    EXPECT_EQ(3 * sizeof(WCHAR), cb);
    EXPECT_STREQ(L"ab", buf);
    DWORD out = 0;
    cb = sizeof out;
    // A null subkey reads from the given key itself. The type fits the flag, so the number comes
    // back.
    EXPECT_EQ(ERROR_SUCCESS, RegGetValueW(key_, nullptr, L"d", RRF_RT_DWORD, nullptr, &out, &cb));
    EXPECT_EQ(7u, out);
    cb = sizeof buf;
    // The value exists and the buffer is large enough; only its type is outside what the flag
    // allows.
    EXPECT_EQ(ERROR_UNSUPPORTED_TYPE, RegGetValueW(key_, nullptr, L"d", RRF_RT_REG_SZ, nullptr, buf, &cb));
}

// A thread that used a handle before must not keep using it once it is closed, on
// that thread or another.
TEST_F(RegistryApi, AClosedHandleIsInvalidOnEveryThreadThatUsedIt) {
    DWORD v = 7, cb = sizeof v;
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key_, L"v", 0, REG_DWORD, (const BYTE*)&v, sizeof v));
    // Both rounds run the same checks on this thread; only the thread that closes the handle
    // differs.
    for (bool closedElsewhere : {false, true}) {
        SCOPED_TRACE(closedElsewhere ? "closed on another thread" : "closed on this thread");
        HKEY k;
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\RegTest", 0, KEY_READ, &k));
        cb = sizeof v;
        // Uses the handle for a read and then, below, for an open before it is closed, so whatever
        // this thread may keep about it is in place when the close comes.
        ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(k, L"v", nullptr, nullptr, (LPBYTE)&v, &cb));
        HKEY sub;
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(k, nullptr, 0, KEY_READ, &sub));
        RegCloseKey(sub);
        if (closedElsewhere)
            std::thread([k] { RegCloseKey(k); }).join();
        else
            ASSERT_EQ(ERROR_SUCCESS, RegCloseKey(k));
        cb = sizeof v;
        // A read by handle, a read through RegGetValueW and an open are each checked, since the
        // handle has to be refused on all of these paths.
        EXPECT_EQ(ERROR_INVALID_HANDLE, RegQueryValueExW(k, L"v", nullptr, nullptr, (LPBYTE)&v, &cb));
        cb = sizeof v;
        EXPECT_EQ(ERROR_INVALID_HANDLE, RegGetValueW(k, nullptr, L"v", RRF_RT_ANY, nullptr, &v, &cb));
        EXPECT_EQ(ERROR_INVALID_HANDLE, RegOpenKeyExW(k, nullptr, 0, KEY_READ, &sub));
    }
}

TEST_F(RegistryApi, InvalidHandlesAndArguments) {
    HKEY k;
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegOpenKeyExW((HKEY)(ULONG_PTR)0x12345, L"x", 0, KEY_READ, &k));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, nullptr));
    // Null data together with a size of 4 is refused. The error differs from that of a missing
    // output pointer above.
    EXPECT_EQ(ERROR_NOACCESS, RegSetValueExW(key_, L"v", 0, REG_BINARY, nullptr, 4));
    // The last argument asks for a notification without waiting, which needs an event to signal;
    // here there is none.
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              RegNotifyChangeKeyValue(key_, FALSE, REG_NOTIFY_CHANGE_NAME, nullptr, TRUE));
    // A filter of 0 names no kind of change to wait for.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegNotifyChangeKeyValue(key_, FALSE, 0, (HANDLE)1, TRUE));
    // A null machine name means the local registry, while any other computer's name, as below, is
    // reported as not found on the network.
    EXPECT_EQ(ERROR_SUCCESS, RegConnectRegistryW(nullptr, HKEY_LOCAL_MACHINE, &k));
    EXPECT_EQ(ERROR_BAD_NETPATH, RegConnectRegistryW(L"\\\\elsewhere", HKEY_LOCAL_MACHINE, &k));
}

} // namespace
