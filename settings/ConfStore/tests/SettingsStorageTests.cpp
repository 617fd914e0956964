/*
 * Checks how the settings storage turns a profile key and a setting name into a registry key and
 * value, and how it reads, writes and deletes there. The path builders are tested on strings
 * alone. The other tests plant values with the test support setters, call the storage, and look at
 * the outcome through its own reads or through KeyExists and ReadRaw, which bypass it. Failures
 * are compared as exact codes: 0x80070002 for something not found, 0x8007065E for an unsupported
 * type and E_ACCESSDENIED for a path outside the settings roots. The last test collects the log
 * lines that the storage writes.
 */
#include "settings/ConfStore/SettingsStorageImpl.h"

#include "Common/Settings/SettingNames.h"
#include "Common/Settings/SettingsLog.h"
#include "platform/automation/AtlTypes.h"
#include "platform/base/WinError.h"
#include "platform/registry/Registry.h"
#include "testsupport/RegistryValues.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

const std::wstring kApp = SettingNames::AppRoot;
const std::wstring kSuite = SettingNames::SuiteRoot;

using testsupport::SetNumber;
using testsupport::SetRaw;
using testsupport::SetText;

// An empty key counts as existing. The write tests rely on this to tell a refused write that made
// no key from one that left an empty key behind.
bool KeyExists(const std::wstring& key) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return false;
    RegCloseKey(k);
    return true;
}

// Gives the stored type and bytes without the storage's conversions, so a test can see details
// such as a missing terminator. False means that the key or the value could not be read; the
// outputs are then of no use.
bool ReadRaw(const std::wstring& key, const std::wstring& name, DWORD* type, std::vector<BYTE>* data) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return false;
    DWORD size = 0;
    // The first query has no buffer and yields the length in bytes, not characters; the vector is
    // sized from it before the second query fills it.
    LONG rc = RegQueryValueExW(k, name.c_str(), nullptr, type, nullptr, &size);
    data->resize(size);
    if (rc == ERROR_SUCCESS)
        rc = RegQueryValueExW(k, name.c_str(), nullptr, type, data->data(), &size);
    RegCloseKey(k);
    return rc == ERROR_SUCCESS;
}

// An empty key stands for the suite root, and the text after the last dollar sign names a profile
// below Profiles, so app$A$B gives app$A\Profiles\B\. The default flag swaps that name for Default
// and has no effect on a key without a dollar sign. Each path ends in exactly one backslash.
TEST(CSettingsStorageImpl, BuildsProfilePathsByTheProfileKeyRules) {
    struct Case {
        std::wstring key;
        bool useDefault;
        std::wstring path;
    };
    const Case cases[] = {
        {L"", false, kSuite + L"\\"},
        {L"", true, kSuite + L"\\"},
        {kApp, false, kApp + L"\\"},
        {kApp, true, kApp + L"\\"},
        {kApp + L"\\", false, kApp + L"\\"},
        {kApp + L"$Sales", false, kApp + L"\\Profiles\\Sales\\"},
        {kApp + L"$Sales", true, kApp + L"\\Profiles\\Default\\"},
        {kApp + L"$", false, kApp + L"\\Profiles\\"},
        {kApp + L"$A$B", false, kApp + L"$A\\Profiles\\B\\"},
        {L"Any\\Key$P", false, L"Any\\Key\\Profiles\\P\\"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.path, CSettingsStorageImpl::BuildProfilePath(c.key, c.useDefault)) << c.key;
        // BuildSettingPath takes no default flag, so it is compared only in the rows that don't
        // ask for the default profile.
        if (!c.useDefault) {
            EXPECT_EQ(c.path + L"Scanner\\Flags",
                      CSettingsStorageImpl::BuildSettingPath(c.key, L"Scanner\\Flags"))
                << c.key;
        }
    }
}

TEST(CSettingsStorageImpl, SplitsSettingNamesAtTheLastBackslash) {
    struct Case {
        std::wstring profilePath, setting, key, value;
    };
    const Case cases[] = {
        {L"P\\", L"Flags", L"P\\", L"Flags"},
        {L"P\\", L"Scanner\\Flags", L"P\\Scanner\\", L"Flags"},
        {L"P\\", L"Scanner\\Actions\\Adware", L"P\\Scanner\\Actions\\", L"Adware"},
        {L"P", L"Scanner\\Flags", L"P\\Scanner\\", L"Flags"},
        {L"", L"SOFTWARE\\X\\Y\\Z", L"SOFTWARE\\X\\Y\\", L"Z"},
        {L"P", L"\\Scanner\\Flags", L"P\\Scanner\\", L"Flags"},
    };
    for (const Case& c : cases) {
        std::wstring key, value;
        CSettingsStorageImpl::SplitSettingName(c.profilePath, c.setting, &key, &value);
        EXPECT_EQ(c.key, key) << c.setting;
        EXPECT_EQ(c.value, value) << c.setting;
    }
    EXPECT_EQ(kApp + L"\\Profiles\\Sales\\Spam\\Categories",
              CSettingsStorageImpl::BuildSettingPath(kApp + L"$Sales", L"Spam\\Categories"));
}

// Texts come back as VT_BSTR and four-byte numbers as VT_I4. The other registry types are refused,
// and a REG_DWORD of the wrong length has an error of its own, E_UNEXPECTED.
TEST(CSettingsStorageImpl, ReadsValuesByTheTypeTable) {
    const std::wstring key = kApp + L"\\Profiles\\Default\\Types";
    SetText(key, L"Text", L"abc", false);
    SetText(key, L"TextNul", L"abc");
    SetNumber(key, L"Number", 0xFFFFFFFEu);
    // The same bytes serve three rows: as a REG_DWORD that is too long, as a REG_QWORD and, cut to
    // three bytes, as REG_BINARY.
    BYTE eight[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    SetRaw(key, L"Wide", REG_DWORD, eight, 8);
    SetRaw(key, L"Quad", REG_QWORD, eight, 8);
    SetRaw(key, L"Multi", REG_MULTI_SZ, L"a\0\0", 3 * sizeof(WCHAR));
    SetRaw(key, L"Blob", REG_BINARY, eight, 3);
    struct Case {
        const wchar_t* name;
        HRESULT hr;
        VARTYPE vt;
    };
    const Case cases[] = {
        {L"Text", S_OK, VT_BSTR},
        {L"TextNul", S_OK, VT_BSTR},
        {L"Number", S_OK, VT_I4},
        {L"Wide", E_UNEXPECTED, VT_EMPTY},
        {L"Quad", HRESULT(0x8007065E), VT_EMPTY},
        {L"Multi", HRESULT(0x8007065E), VT_EMPTY},
        {L"Blob", HRESULT(0x8007065E), VT_EMPTY},
        {L"Missing", HRESULT(0x80070002), VT_EMPTY},
    };
    CSettingsStorageImpl storage;
    for (const Case& c : cases) {
        // A new variant for each row, so that VT_EMPTY after a failure can't be mistaken for a
        // leftover of the row before.
        CComVariant v;
        EXPECT_EQ(c.hr,
                  storage.GetSetting(kApp + L"\\Profiles\\Default\\", std::wstring(L"Types\\") + c.name, &v))
            << c.name;
        EXPECT_EQ(c.vt, v.vt) << c.name;
    }
    CComVariant v;
    ASSERT_EQ(S_OK, storage.GetSetting(kApp + L"\\Profiles\\Default\\", L"Types\\TextNul", &v));
    // A stored terminator stays part of the text, giving length 4 for abc. The length must come
    // from SysStringLen; a plain conversion would stop at the null and hide it.
    EXPECT_EQ(std::wstring(L"abc\0", 4), std::wstring(v.bstrVal, SysStringLen(v.bstrVal)));
    v.Clear();
    ASSERT_EQ(S_OK, storage.GetSetting(kApp + L"\\Profiles\\Default\\", L"Types\\Number", &v));
    // The 32 bits are kept and read as signed, so the stored 0xFFFFFFFE comes back as -2.
    EXPECT_EQ(-2, v.lVal);
    v.Clear();
    // A missing key gives the same code as a missing value, so callers can't tell the two apart.
    EXPECT_EQ(HRESULT(0x80070002), storage.GetSetting(kApp + L"\\NoSuchKey\\", L"X", &v));
}

TEST(CSettingsStorageImpl, WritesTextsAndNumbersAndRefusesOtherTypes) {
    CSettingsStorageImpl storage;
    // One place written two ways: SetProfileSetting takes the profile key with the dollar sign,
    // while ReadRaw and GetSetting take the registry path.
    const std::wstring profile = kApp + L"$Writer";
    const std::wstring key = kApp + L"\\Profiles\\Writer\\W";
    ASSERT_EQ(S_OK, storage.SetProfileSetting(profile, L"W\\Text", CComVariant(L"hello")));
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_TRUE(ReadRaw(key, L"Text", &type, &data));
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
    EXPECT_EQ(5 * sizeof(WCHAR), data.size()) << "written without a terminator";
    CComVariant back;
    ASSERT_EQ(S_OK, storage.GetSetting(kApp + L"\\Profiles\\Writer\\", L"W\\Text", &back));
    EXPECT_EQ(std::wstring(L"hello"), std::wstring(back.bstrVal, SysStringLen(back.bstrVal)));

    CComVariant unsignedValue;
    unsignedValue.vt = VT_UI4;
    unsignedValue.ulVal = 7;
    ASSERT_EQ(S_OK, storage.SetProfileSetting(profile, L"W\\Unsigned", unsignedValue));
    back.Clear();
    ASSERT_EQ(S_OK, storage.GetSetting(kApp + L"\\Profiles\\Writer\\", L"W\\Unsigned", &back));
    // The registry number has no sign of its own, so a value written as VT_UI4 is read back as
    // VT_I4.
    EXPECT_EQ(VT_I4, back.vt);
    EXPECT_EQ(7, back.lVal);

    // The type alone decides the refusal, so no value is filled in. VT_BOOL is refused too,
    // although it would fit into a number.
    for (VARTYPE vt : {VARTYPE(VT_R8), VARTYPE(VT_BOOL), VARTYPE(VT_EMPTY)}) {
        CComVariant other;
        other.vt = vt;
        EXPECT_EQ(HRESULT(0x8007065E), storage.SetProfileSetting(profile, L"Fresh\\Value", other)) << vt;
        EXPECT_FALSE(ReadRaw(kApp + L"\\Profiles\\Writer\\Fresh", L"Value", &type, &data));
    }
    // The key is created before the value is converted, so it is left behind empty.
    EXPECT_TRUE(KeyExists(kApp + L"\\Profiles\\Writer\\Fresh"));
}

// The named profile is asked first and the default profile only if the value is missing there.
// Enabled is 0 in Sales and 1 in Default and reads as 0, so a stored zero counts as a value; Flags
// exists only in Default and reads as 9.
TEST(CSettingsStorageImpl, ProfileReadsFallBackToTheDefaultProfile) {
    CSettingsStorageImpl storage;
    SetNumber(kApp + L"\\Profiles\\Default\\Spam", L"Enabled", 1);
    SetNumber(kApp + L"\\Profiles\\Sales\\Spam", L"Enabled", 0);
    SetNumber(kApp + L"\\Profiles\\Default\\Spam", L"Flags", 9);
    CComVariant v;
    ASSERT_EQ(S_OK, storage.GetProfileSetting(kApp + L"$Sales", L"Spam\\Enabled", &v));
    EXPECT_EQ(0, v.lVal);
    ASSERT_EQ(S_OK, storage.GetProfileSetting(kApp + L"$Sales", L"Spam\\Flags", &v));
    EXPECT_EQ(9, v.lVal);
    EXPECT_EQ(HRESULT(0x80070002), storage.GetProfileSetting(kApp + L"$Sales", L"Spam\\Nowhere", &v));
    SetText(kSuite + L"\\Components\\{CID}", L"CLSID", L"{X}", false);
    ASSERT_EQ(S_OK, storage.GetProfileSetting(L"", L"Components\\{CID}\\CLSID", &v));
    EXPECT_EQ(std::wstring(L"{X}"), std::wstring(v.bstrVal));
}

// The $RawRegKey$ profile key, in either case, makes the setting name a whole path below
// HKEY_LOCAL_MACHINE. Roots are compared without regard to case and must end at a backslash: a
// sibling key whose name merely begins like a root is refused.
TEST(CSettingsStorageImpl, WritesStayInsideTheSettingsRoots) {
    CSettingsStorageImpl storage;
    struct Case {
        std::wstring profileKey, setting, key;
        HRESULT hr;
    };
    const Case cases[] = {
        {L"$RawRegKey$", kApp + L"\\Profiles\\GlobalBWLEnabled", kApp + L"\\Profiles", S_OK},
        {L"$rawregkey$", kSuite + L"\\Raw\\Z", kSuite + L"\\Raw", S_OK},
        {L"$RawRegKey$", L"SOFTWARE\\X\\Y\\Z", L"SOFTWARE\\X\\Y", E_ACCESSDENIED},
        {L"$RawRegKey$", L"SOFTWARE\\Norvane\\Strata SuiteEvil\\Z", L"SOFTWARE\\Norvane\\Strata SuiteEvil",
         E_ACCESSDENIED},
        {L"$RawRegKey$", L"Z", L"", E_ACCESSDENIED},
        {L"SYSTEM\\CurrentControlSet", L"Services\\Start", L"SYSTEM\\CurrentControlSet\\Services",
         E_ACCESSDENIED},
        {L"SOFTWARE\\Other$P", L"A\\B", L"SOFTWARE\\Other\\Profiles\\P\\A", E_ACCESSDENIED},
        {L"software\\norvane\\kyrix for exchange", L"Lower\\V", kApp + L"\\Lower", S_OK},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.hr, storage.SetProfileSetting(c.profileKey, c.setting, CComVariant(L"v")))
            << c.profileKey << " " << c.setting;
        if (!c.key.empty()) {
            // Works both ways: a refused write must leave no key. A write creates its key before
            // it converts the value, so the access check has to come before both.
            EXPECT_EQ(c.hr == S_OK, KeyExists(c.key)) << c.key;
        }
    }
}

// S_OK does not prove that anything was deleted, since a missing key gives it too. Only a path
// outside the settings roots is an error, and the empty path, which names no key below a root,
// counts as one.
TEST(CSettingsStorageImpl, DeletesSubtreesAndNeverFailsOnRegistryErrors) {
    CSettingsStorageImpl storage;
    SetNumber(kApp + L"\\Groups\\G1\\Deep\\Deeper", L"A", 1);
    SetNumber(kApp + L"\\Groups\\G1\\Deep", L"B", 1);
    SetNumber(kApp + L"\\Groups\\G1\\Other", L"C", 1);
    SetNumber(kApp + L"\\Groups\\G2", L"D", 1);
    EXPECT_EQ(S_OK, storage.DeleteSettings(kApp + L"\\Groups\\G1"));
    EXPECT_FALSE(KeyExists(kApp + L"\\Groups\\G1"));
    EXPECT_TRUE(KeyExists(kApp + L"\\Groups\\G2"));
    EXPECT_EQ(S_OK, storage.DeleteSettings(kApp + L"\\Groups\\Missing"));
    SetNumber(L"SOFTWARE\\Elsewhere", L"E", 1);
    EXPECT_EQ(E_ACCESSDENIED, storage.DeleteSettings(L"SOFTWARE\\Elsewhere"));
    EXPECT_EQ(E_ACCESSDENIED, storage.DeleteSettings(L""));
    EXPECT_TRUE(KeyExists(L"SOFTWARE\\Elsewhere"));
}

} // namespace

namespace {

// Collects the log lines of a test with their levels, leaving out the Entering and Exiting traces
// so that a test can count the messages that matter.
class StorageLog : public ::testing::Test {
protected:
    void SetUp() override {
        settings_log::SetSink([this](int level, const std::wstring& text) {
            // Searching backwards from position 0 can match only at the start, so a message that
            // has these words further on is kept.
            if (text.rfind(L"Entering ", 0) != 0 && text.rfind(L"Exiting ", 0) != 0)
                lines.emplace_back(level, text);
        });
    }
    // The sink holds a pointer to this fixture, so it must be gone before the fixture is; a later
    // log line would otherwise be added to a destroyed vector.
    void TearDown() override { settings_log::SetSink(nullptr); }
    std::vector<std::pair<int, std::wstring>> lines;
};

TEST_F(StorageLog, FallBacksAndFailedDeletesAreLoggedInTheirForm) {
    CSettingsStorageImpl storage;
    SetNumber(kApp + L"\\Profiles\\Default\\L", L"V", 1);
    CComVariant v;
    ASSERT_EQ(S_OK, storage.GetProfileSetting(kApp + L"$Sales", L"L\\V", &v));
    ASSERT_EQ(S_OK, storage.DeleteSettings(kApp + L"\\Nothing\\Here"));
    EXPECT_EQ(E_ACCESSDENIED, storage.DeleteSettings(L"SYSTEM\\Setup"));
    // Each of the three calls above logs one line, in call order. This must be an assertion, as
    // the lines are indexed below.
    ASSERT_EQ(3u, lines.size());
    // The number is 0x80070002 printed as a signed decimal, and the line names the profile key as
    // the caller gave it, not the registry path.
    EXPECT_EQ(std::make_pair(3, L"Error: -2147024894 Using default " + kApp + L"$Sales"), lines[0]);
    // The delete itself returned S_OK, so this line is the only sign that the key was missing.
    EXPECT_EQ(std::make_pair(3, std::wstring(L"Error in CSettingsStorageImpl::DeleteSettings: -2147024894")),
              lines[1]);
    // Only the level is fixed for the refused delete; its wording is left open.
    EXPECT_EQ(3, lines[2].first);
}

} // namespace
