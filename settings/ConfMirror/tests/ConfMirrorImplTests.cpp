/*
 * Checks the mirror against registry keys written by each test. Most tests use the Mirror fixture:
 * they write values, call Start and then compare lookups with what was written. Effects that pass
 * through the watcher thread are polled with Eventually, because they arrive at some later moment;
 * results of Start and ReloadCacheMap are checked at once. Two tests outside the fixture cover a
 * mirror without keys and the log lines.
 */
#include "settings/ConfMirror/ConfMirrorImpl.h"

#include "Common/Settings/SettingNames.h"
#include "Common/Settings/SettingsLog.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/registry/Registry.h"
#include "testsupport/TestMachine.h"
#include "testsupport/RegistryValues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

const std::wstring kApp = SettingNames::AppRoot;
const std::wstring kSuite = SettingNames::SuiteRoot;

using testsupport::SetNumber;
using testsupport::SetRaw;
using testsupport::SetText;

using testsupport::Eventually;

class Mirror : public ::testing::Test {
protected:
    // Both roots must exist before Start, since SetBaseKey leaves out a key it cannot open.
    void SetUp() override {
        SetNumber(kSuite + L"\\Settings", L"Base", 1);
        SetNumber(kApp + L"\\Profiles\\Default\\Spam", L"Enabled", 1);
    }
    // Kept apart from SetUp so that a test can write its values first and have them in the very
    // first map.
    void Start() {
        ASSERT_EQ(S_OK, mirror.SetBaseKey({kSuite, kApp}));
        ASSERT_EQ(S_OK, mirror.Start());
    }
    HRESULT Get(const std::wstring& path, CComVariant* v) { return mirror.GetValue(path, v); }
    bool Has(const std::wstring& path) {
        CComVariant v;
        return mirror.GetValue(path, &v) == S_OK;
    }
    LONG Number(const std::wstring& path) {
        CComVariant v;
        // The odd number stands for a miss or a value that is no number; no test writes it.
        return mirror.GetValue(path, &v) == S_OK && v.vt == VT_I4 ? v.lVal : -12345;
    }
    // Declared before the mirror and so destroyed after it: the watcher has stopped by the time
    // the machine goes away.
    testsupport::TestMachine machine;
    CConfMirrorImpl mirror;
};

// Copies an array of [name, value] pairs into a vector, so the caller may destroy the array
// afterwards. With hi at -1, bounds that cannot be read give an empty result.
std::vector<std::pair<std::wstring, CComVariant>> Pairs(SAFEARRAY* list) {
    std::vector<std::pair<std::wstring, CComVariant>> out;
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(list, 1, &lo);
    SafeArrayGetUBound(list, 1, &hi);
    for (LONG i = lo; i <= hi; ++i) {
        CComVariant element;
        SafeArrayGetElement(list, &i, &element);
        CComVariant name, value;
        LONG k = 0;
        SafeArrayGetElement(element.parray, &k, &name);
        k = 1;
        SafeArrayGetElement(element.parray, &k, &value);
        out.emplace_back(std::wstring(name.bstrVal, SysStringLen(name.bstrVal)), value);
    }
    return out;
}

TEST_F(Mirror, MirrorsValuesByTheTypeTable) {
    const std::wstring key = kApp + L"\\Profiles\\Default\\Types";
    SetText(key, L"Text", L"abc");
    BYTE bytes[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Seven of the nine bytes, an odd length that a count in characters could not express.
    SetRaw(key, L"Blob", REG_BINARY, bytes, 7);
    SetRaw(key, L"Wide", REG_DWORD, bytes, 8);
    SetRaw(key, L"Quad", REG_QWORD, bytes, 8);
    // The empty name makes this the key's default value.
    SetRaw(key, L"", REG_SZ, L"x", sizeof(WCHAR));
    SetNumber(key, L"Number", 42);
    Start();
    CComVariant v;
    ASSERT_EQ(S_OK, Get(key + L"\\Text", &v));
    ASSERT_EQ(VT_BSTR, v.vt);
    // Four characters for "abc": the stored terminator counts.
    EXPECT_EQ(std::wstring(L"abc\0", 4), std::wstring(v.bstrVal, SysStringLen(v.bstrVal)));
    v.Clear();
    ASSERT_EQ(S_OK, Get(key + L"\\Blob", &v));
    ASSERT_EQ(VT_BSTR, v.vt);
    EXPECT_EQ(7u, SysStringByteLen(v.bstrVal));
    EXPECT_EQ(0, memcmp(bytes, v.bstrVal, 7));
    for (const wchar_t* unusable : {L"Wide", L"Quad"}) {
        // The variant is cleared first, so VT_EMPTY below cannot be left over from an earlier
        // lookup.
        v.Clear();
        EXPECT_EQ(S_OK, Get(key + L"\\" + unusable, &v)) << unusable;
        EXPECT_EQ(VT_EMPTY, v.vt) << unusable;
    }
    EXPECT_EQ(42, Number(key + L"\\Number"));
    EXPECT_FALSE(Has(key + L"\\")) << "the default value is not mirrored";
}

TEST_F(Mirror, ValuesAndNamesOfAnySizeAreMirrored) {
    const std::wstring key = kApp + L"\\Profiles\\Default\\Big";
    // Small values are written around the huge one, to show that growing the buffer neither skips
    // nor ends the enumeration.
    SetNumber(key, L"Before", 1);
    SetText(key, L"Huge", std::wstring(100000, L'h'), false);
    SetNumber(key, L"After", 2);
    const std::wstring longName(3000, L'n');
    SetNumber(key, longName, 3);
    SetNumber(key + L"\\" + std::wstring(1500, L'k'), L"Deep", 4);
    Start();
    CComVariant v;
    ASSERT_EQ(S_OK, Get(key + L"\\Huge", &v));
    EXPECT_EQ(100000u, SysStringLen(v.bstrVal));
    EXPECT_EQ(1, Number(key + L"\\Before"));
    EXPECT_EQ(2, Number(key + L"\\After"));
    EXPECT_EQ(3, Number(key + L"\\" + longName));
    EXPECT_EQ(4, Number(key + L"\\" + std::wstring(1500, L'k') + L"\\Deep"));
}

TEST_F(Mirror, LookupsAreExactButForOneTrailingBackslash) {
    Start();
    const std::wstring path = kApp + L"\\Profiles\\Default\\Spam\\Enabled";
    EXPECT_EQ(1, Number(path));
    // One trailing backslash is dropped before the search, so this finds the same entry.
    EXPECT_EQ(1, Number(path + L"\\"));
    CComVariant v;
    // Of two backslashes one remains, and no entry has that path.
    EXPECT_EQ(E_INVALIDARG, Get(path + L"\\\\", &v));
    // Only the case of "profiles" differs, which is enough for a miss.
    EXPECT_EQ(E_INVALIDARG, Get(kApp + L"\\profiles\\Default\\Spam\\Enabled", &v));
    EXPECT_EQ(E_INVALIDARG, Get(L"", &v));
    EXPECT_EQ(E_INVALIDARG, Get(kApp + L"\\Profiles\\Default\\Spam", &v)) << "keys are no entries";
}

TEST_F(Mirror, EnumValuesAndLoadSettingsTakeOneLevel) {
    const std::wstring list = kApp + L"\\Profiles";
    SetNumber(list + L"\\Default", L"Priority", 0);
    // Shares the beginning of its name with "Default" and must not show up among that key's
    // values.
    SetNumber(list + L"\\Default2", L"Priority", 2);
    SetNumber(list + L"\\Default\\Rules\\A", L"Type", 1);
    // A space sorts before a backslash, so the paths below "A B" come before those below "A",
    // although the name "A" is the smaller one. LoadSettings must return the order of the names.
    SetNumber(list + L"\\Default\\Rules\\A B", L"Type", 2);
    SetText(list + L"\\Default\\Rules\\A B", L"Description", L"d", false);
    SetNumber(list + L"\\Default\\Rules\\A\\Deeper", L"Type", 3);
    // Values around subtrees, with names next to a subkey's in the order of paths.
    const std::wstring mixed = list + L"\\Mixed";
    SetNumber(mixed, L"Alpha", 1);
    // ']' is the character right after the backslash, so this value is the first entry behind the
    // subtree "M\" and would be lost if the jump went one too far.
    SetNumber(mixed, L"M]", 2);
    SetNumber(mixed, L"MZ", 3);
    SetNumber(mixed, L"Zed", 4);
    // "Alpha" is a value and a subkey at once; the value is listed and the subtree skipped.
    SetNumber(mixed + L"\\Alpha\\Deep", L"Inner", 5);
    SetNumber(mixed + L"\\M", L"Inner", 6);
    SetNumber(mixed + L"\\M\\X\\Y", L"Inner", 7);
    Start();
    SAFEARRAY* values = nullptr;
    ASSERT_EQ(S_OK, mirror.EnumValues(list + L"\\Default\\", &values));
    auto pairs = Pairs(values);
    SafeArrayDestroy(values);
    ASSERT_EQ(1u, pairs.size()) << "Default2 is a sibling, not a child";
    EXPECT_EQ(L"Priority", pairs[0].first);

    values = nullptr;
    ASSERT_EQ(S_OK, mirror.EnumValues(mixed, &values));
    pairs = Pairs(values);
    SafeArrayDestroy(values);
    std::vector<std::pair<std::wstring, LONG>> seen;
    for (const auto& [name, value] : pairs)
        seen.emplace_back(name, value.lVal);
    // In the order of the paths: "MZ" < "M\..." < "M]".
    EXPECT_EQ(seen, (std::vector<std::pair<std::wstring, LONG>>{
                        {L"Alpha", 1}, {L"MZ", 3}, {L"M]", 2}, {L"Zed", 4}}));

    values = nullptr;
    // "Rules" has subkeys but no values of its own, which counts as not found, and the output
    // pointer keeps its null.
    EXPECT_EQ(E_INVALIDARG, mirror.EnumValues(list + L"\\Default\\Rules", &values));
    EXPECT_EQ(nullptr, values);
    ASSERT_EQ(S_OK, mirror.LoadSettings(list + L"\\Default\\Rules", &values));
    auto subkeys = Pairs(values);
    SafeArrayDestroy(values);
    ASSERT_EQ(2u, subkeys.size());
    EXPECT_EQ(L"A", subkeys[0].first);
    EXPECT_EQ(L"A B", subkeys[1].first);
    ASSERT_EQ(VT_ARRAY | VT_VARIANT, subkeys[1].second.vt);
    auto inner = Pairs(subkeys[1].second.parray);
    ASSERT_EQ(2u, inner.size());
    EXPECT_EQ(L"Description", inner[0].first);
    EXPECT_EQ(L"Type", inner[1].first);
    EXPECT_EQ(2, inner[1].second.lVal);
    auto innerA = Pairs(subkeys[0].second.parray);
    // "A\Deeper\Type" exists as well, yet just "A\Type" is returned.
    ASSERT_EQ(1u, innerA.size()) << "values deeper than one level are not collected";

    EXPECT_EQ(E_INVALIDARG, mirror.LoadSettings(list + L"\\Nothing", &values));
    EXPECT_EQ(E_POINTER, mirror.LoadSettings(list, nullptr));
    EXPECT_EQ(E_POINTER, mirror.EnumValues(list, nullptr));
}

TEST_F(Mirror, ChangesOfAnyWriterReachTheMirror) {
    Start();
    const std::wstring key = kApp + L"\\Profiles\\Default\\Watch";
    // The key itself is new, so this change lies several levels below the watched root.
    SetNumber(key, L"Created", 5);
    EXPECT_TRUE(Eventually([&] { return Number(key + L"\\Created") == 5; }));
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS, &k));
    // A rebuild starts from an empty map, so a deleted value disappears instead of lingering.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueW(k, L"Created"));
    RegCloseKey(k);
    EXPECT_TRUE(Eventually([&] { return !Has(key + L"\\Created"); }));

    // Another process: the reg tool.
    std::string command = testsupport::BinPath("reg") + " add \"HKLM\\" + platform::ToUtf8(kSuite) +
                          "\\Settings\" /v ByTool /t REG_DWORD /d 77 /f";
    std::string out;
    ASSERT_EQ(0, testsupport::RunCommand(command, &out)) << out;
    EXPECT_TRUE(Eventually([&] { return Number(kSuite + L"\\Settings\\ByTool") == 77; }));

    // A burst of changes: the last one is always seen.
    for (DWORD i = 0; i < 50; ++i)
        SetNumber(key, L"Burst", i);
    // Several writes may fall into one reload, so the numbers in between are not checked. The last
    // must arrive, because the watcher arms the key before it reads.
    EXPECT_TRUE(Eventually([&] { return Number(key + L"\\Burst") == 49; }));
}

TEST_F(Mirror, ARootDeletedAndCreatedAgainIsStillWatched) {
    Start();
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeW(HKEY_LOCAL_MACHINE, kApp.c_str()));
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kApp.c_str());
    // Waits until the mirror has noticed the loss, so that the next write meets a watcher without
    // an open root.
    EXPECT_TRUE(Eventually([&] { return !Has(kApp + L"\\Profiles\\Default\\Spam\\Enabled"); }));
    SetNumber(kApp + L"\\Profiles\\Default\\Spam", L"Enabled", 3);
    EXPECT_TRUE(Eventually([&] { return Number(kApp + L"\\Profiles\\Default\\Spam\\Enabled") == 3; }));
    // The value 3 could have come from the reload that follows reopening. A second write shows
    // that the new key is armed too.
    SetNumber(kApp + L"\\Profiles\\Default\\Spam", L"Enabled", 4);
    EXPECT_TRUE(Eventually([&] { return Number(kApp + L"\\Profiles\\Default\\Spam\\Enabled") == 4; }));
}

TEST_F(Mirror, ReloadCacheMapIsSynchronousAndRequestReloadIsNot) {
    Start();
    SetNumber(kSuite + L"\\Settings", L"Base", 2);
    mirror.ReloadCacheMap();
    // No waiting here: the swap is done when ReloadCacheMap returns, whatever the watcher is
    // doing.
    EXPECT_EQ(2, Number(kSuite + L"\\Settings\\Base"));
    mirror.RequestReload();
    EXPECT_TRUE(Eventually([&] { return Number(kSuite + L"\\Settings\\Base") == 2; }));
}

// Lookups do not wait for each other, but each one still sees a whole map: while
// rebuilds swap maps in, every thread keeps finding the text and the number, each
// with a value that was written.
TEST_F(Mirror, LookupsOfManyThreadsDuringRebuildsSeeWholeValues) {
    const std::wstring key = kApp + L"\\Profiles\\Default\\Race";
    SetText(key, L"Text", L"value 0 of a text long enough to live outside the string");
    SetNumber(key, L"Number", 0);
    Start();
    std::atomic<bool> stop{false};
    std::atomic<int> misses{0}, wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!stop) {
                CComVariant text, number;
                // Two separate lookups, which may be answered from different maps. Text and number
                // are therefore checked each for itself and not against each other.
                if (Get(key + L"\\Text", &text) != S_OK || Get(key + L"\\Number", &number) != S_OK ||
                    text.vt != VT_BSTR || number.vt != VT_I4) {
                    ++misses;
                    continue;
                }
                std::wstring seen(text.bstrVal, SysStringLen(text.bstrVal));
                // Numbers 0 to 20 are the ones written, 0 before Start and the rest by the loop
                // below.
                if (seen.rfind(L"value ", 0) != 0 || number.lVal < 0 || number.lVal > 20)
                    ++wrong;
            }
        });
    for (DWORD i = 1; i <= 20; ++i) {
        SetText(key, L"Text",
                L"value " + std::to_wstring(i) + L" of a text long enough to live outside the string");
        SetNumber(key, L"Number", i);
        // Adds rebuilds on this thread to those the watcher starts for the same writes, so both
        // compete for the rebuild lock while the readers run.
        mirror.ReloadCacheMap();
    }
    // The readers loop until they see this, so it has to come before the joins.
    stop = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(0, misses.load());
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(20, Number(key + L"\\Number"));
}

TEST_F(Mirror, BaseKeysThatCannotBeWatchedAreSkipped) {
    // One more than the 62 allowed; the call is refused before a key is opened, so the next
    // SetBaseKey starts from an empty list.
    std::vector<std::wstring> tooMany(63, kApp);
    EXPECT_EQ(E_INVALIDARG, mirror.SetBaseKey(tooMany));
    ASSERT_EQ(S_OK, mirror.SetBaseKey({L"SOFTWARE\\Missing\\Root", kApp}));
    ASSERT_EQ(S_OK, mirror.Start());
    EXPECT_EQ(1, Number(kApp + L"\\Profiles\\Default\\Spam\\Enabled"));
    // The value exists in the registry, but its root was not among the given keys.
    EXPECT_FALSE(Has(kSuite + L"\\Settings\\Base"));
}

TEST(MirrorWithoutKeys, EveryLookupMissesAndReloadsChangeNothing) {
    CConfMirrorImpl mirror;
    ASSERT_EQ(S_OK, mirror.SetBaseKey({}));
    // Without keys no watcher is launched, so the reload request below wakes nobody and Stop has
    // nothing to wait for.
    ASSERT_EQ(S_OK, mirror.Start());
    mirror.ReloadCacheMap();
    mirror.RequestReload();
    CComVariant v;
    EXPECT_EQ(E_INVALIDARG, mirror.GetValue(kApp + L"\\X", &v));
    EXPECT_EQ(0u, mirror.Size());
    EXPECT_EQ(S_OK, mirror.Stop());
}

} // namespace

namespace {

TEST(MirrorLog, MissesAndUnusableValuesAreLoggedInTheirForm) {
    testsupport::TestMachine machine;
    std::vector<std::wstring> lines;
    settings_log::SetSink([&](int level, const std::wstring& text) {
        // Leaves out the trace lines for entering and leaving a function, so just the messages
        // remain.
        if (level == 3 && text.rfind(L"Entering ", 0) != 0 && text.rfind(L"Exiting ", 0) != 0)
            lines.push_back(text);
    });
    BYTE eight[8] = {};
    SetRaw(kApp + L"\\Odd", L"Wide", REG_DWORD, eight, 8);
    SetRaw(kApp + L"\\Odd", L"Quad", REG_QWORD, eight, 8);
    {
        // The inner block destroys the mirror, and with it the watcher, before the sink is removed
        // and the lines are read.
        CConfMirrorImpl mirror;
        ASSERT_EQ(S_OK, mirror.SetBaseKey({kApp, L"SOFTWARE\\Absent"}));
        ASSERT_EQ(S_OK, mirror.Start());
        CComVariant v;
        // The message shows the path as the caller gave it, with the trailing backslash the search
        // itself drops.
        mirror.GetValue(kApp + L"\\Nope\\", &v);
        SAFEARRAY* list = nullptr;
        mirror.EnumValues(kApp + L"\\Nope", &list);
        mirror.LoadSettings(kApp + L"\\Nope", &list);
    }
    settings_log::SetSink(nullptr);
    const std::wstring expected[] = {
        L"Base key SOFTWARE\\Absent cannot be added to watching. Error code: -2147024894",
        L"Invalid size value!",
        L"Non supported type value!",
        L"m_mapCache[" + kApp + L"\\Nope\\] = IS NOT FOUND!!!",
        L"Enum values for key: " + kApp + L"\\Nope IS FAIL!!!",
        L"Load settings for key: " + kApp + L"\\Nope IS FAIL!!!",
    };
    // Each expected line has to occur somewhere; order, repeats and further lines do not matter,
    // as a reload may log the same value again.
    for (const std::wstring& line : expected)
        EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), line)) << platform::ToUtf8(line);
}

} // namespace
