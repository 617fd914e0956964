/*
 * Exercises the reading, parsing and writing of the logging and compressor registry values, the
 * conversion between multi-strings and VARIANT arrays, the creation of folder trees, and the
 * watcher behind CLoggingParameters. The settings tests put values in the registry through the
 * logtest helpers and then build a LogSettings, so a value has to be set before the object that
 * should report it. The live tests also change values after Start and poll until the change shows,
 * because the watcher reacts in its own time. Tests share fixed key paths, so the one for the
 * defaults holds only when no value of another test is left.
 */
#include "Common/CLoggingParameters.h"
#include "Common/HRX.h"
#include "Common/LogSettings.h"
#include "Common/tests/LogTestSupport.h"

#include "platform/automation/OleAuto.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace std::string_literals;
using logtest::DeleteValue;
using logtest::SetDword;
using logtest::SetString;

namespace {

TEST(LogsFolder, FirstChoiceIsDebugLogsPathWithASeparator) {
    SetString(kLoggingKeyPath, L"DebugLogsPath", L"D:\\Logs");
    // InstallPath is set as well, so the result shows that DebugLogsPath wins over it.
    SetString(kSuiteKeyPath, L"InstallPath", L"C:\\Suite");
    EXPECT_EQ(LogSettings::ReadLogsFolder(), L"D:\\Logs\\");
    // The added separator follows the style of the path: a backslash after D:\Logs, a slash after
    // /var/log/strata.
    SetString(kLoggingKeyPath, L"DebugLogsPath", L"/var/log/strata");
    EXPECT_EQ(LogSettings::ReadLogsFolder(), L"/var/log/strata/");
}

TEST(LogsFolder, ThenTheInstallationThenTheTemporaryFolder) {
    SetString(kSuiteKeyPath, L"InstallPath", L"C:\\Suite");
    EXPECT_EQ(LogSettings::ReadLogsFolder(), L"C:\\Suite\\Logs\\");
    // A path that already ends in a separator gets no second one before Logs.
    SetString(kSuiteKeyPath, L"InstallPath", L"/opt/suite/");
    EXPECT_EQ(LogSettings::ReadLogsFolder(), L"/opt/suite/Logs/");
    // With neither value set, the folder depends on the machine, so only its ending is checked
    // from here on.
    DeleteValue(kSuiteKeyPath, L"InstallPath");
    std::wstring folder = LogSettings::ReadLogsFolder();
    // "Logs" and a separator are five characters. A shorter text would make size() - 5 wrap around
    // and substr throw, so the test stops here first.
    ASSERT_GE(folder.size(), 5u);
    EXPECT_EQ(folder.substr(folder.size() - 5, 4), L"Logs");
    EXPECT_TRUE(EndsWithPathSeparator(folder));
    EXPECT_NE(folder, L"Logs\\");
}

TEST(LogSettingsValues, DefaultsWhenNothingIsSet) {
    LogSettings settings;
    EXPECT_FALSE(settings.LogByServer());
    EXPECT_EQ(settings.LogEnlargeDelta(), 0u);
    EXPECT_EQ(settings.ThreadPoolSize(), 5u);
    EXPECT_EQ(settings.RequestPoolSize(), 5u);
    EXPECT_EQ(settings.MaxBufferSize(), 0u);
    EXPECT_EQ(settings.LoggingMode(), 0u);
    EXPECT_EQ(settings.TimeBetweenLoopsTry(), 1000u);
    EXPECT_EQ(settings.TimeBetweenTry(), 1000u);
    EXPECT_EQ(settings.TryMaxCount(), 256u);
    EXPECT_EQ(settings.CullTime(), 16u);
    EXPECT_EQ(settings.TimeForLogShutDown(), 0u);
    EXPECT_EQ(settings.PackInterval(), 1u);
    EXPECT_EQ(settings.CheckInterval(), 60000u);
    EXPECT_EQ(settings.CheckOldArcsInterval(), 600000u);
    EXPECT_EQ(settings.LastPackTime(), 0.0);
    // VT_EMPTY is how a missing list is told from a stored one, which comes back as an array.
    EXPECT_EQ(settings.PackPath().vt, VT_EMPTY);
    // This flag is off in a new object until SetInLogServer turns it on.
    EXPECT_FALSE(settings.InLogServer());
    settings.SetInLogServer();
    EXPECT_TRUE(settings.InLogServer());
}

TEST(LogSettingsValues, AreReadFromBothKeys) {
    SetDword(kLoggingKeyPath, L"ThreadPoolSize", 9);
    SetDword(kLoggingKeyPath, L"CullTime", 20);
    SetDword(kLoggingKeyPath, L"TryMaxCount", 3);
    // MaxLogSize and CheckInterval belong to the compressor key, the others to the logging key.
    // CheckInterval is 5 here, so falling back to the default of 60000 would show.
    SetDword(kCompressorKeyPath, L"MaxLogSize", 12345);
    SetDword(kCompressorKeyPath, L"CheckInterval", 5);
    SetString(kLoggingKeyPath, L"LoggingMode", L"async");
    LogSettings settings;
    EXPECT_EQ(settings.ThreadPoolSize(), 9u);
    EXPECT_EQ(settings.CullTime(), 20u);
    EXPECT_EQ(settings.TryMaxCount(), 3u);
    EXPECT_EQ(settings.MaxLogSize(), 12345u);
    EXPECT_EQ(settings.CheckInterval(), 5u);
    EXPECT_EQ(settings.LoggingMode(), 1u);
}

TEST(LogByServer, IsOnForAnyDwordAndOffForOtherTypes) {
    // The type of the value decides, not its number: even a DWORD of 0 switches the setting on.
    SetDword(kLoggingKeyPath, L"LogByServer", 0);
    EXPECT_TRUE(LogSettings().LogByServer());
    // The string replaces the DWORD under the same name, so "1" switches it off. Each check builds
    // a new LogSettings to see the current value.
    SetString(kLoggingKeyPath, L"LogByServer", L"1");
    EXPECT_FALSE(LogSettings().LogByServer());
    DeleteValue(kLoggingKeyPath, L"LogByServer");
    EXPECT_FALSE(LogSettings().LogByServer());
}

TEST(LogSettingsRules, GrowthStepLoggingModeAndLastPackTime) {
    // A delta of 0 means no growth step. Any other is raised to at least 1048576 and rounded down
    // to a multiple of the granularity: 3000000 holds 45 whole blocks of 65536, which gives
    // 2949120, and 732 blocks of 4096, which gives 2998272.
    struct Step {
        DWORD delta, granularity;
        ULONGLONG step;
    } steps[] = {{0, 65536, 0},
                 {1, 65536, 1048576},
                 {4096, 65536, 1048576},
                 {1048576, 65536, 1048576},
                 {3000000, 65536, 2949120},
                 {3000000, 4096, 2998272}};
    for (const Step& s : steps)
        EXPECT_EQ(LogSettings::GrowthStep(s.delta, s.granularity), s.step) << s.delta;

    // Case is ignored, and unknown or empty text falls back to 0, the same as "Sync".
    struct Mode {
        const wchar_t* text;
        DWORD mode;
    } modes[] = {{L"Sync", 0}, {L"SYNC", 0}, {L"async", 1}, {L"Async", 1}, {L"fast", 0}, {L"", 0}};
    for (const Mode& m : modes)
        EXPECT_EQ(LogSettings::ParseLoggingMode(m.text), m.mode) << m.text;

    // The whole text has to be a number, so a trailing letter or a leading blank fails and gives
    // 0. Empty text also gives 0 but counts as valid, which only the flag can tell apart.
    struct Pack {
        const wchar_t* text;
        double value;
        bool ok;
    } packs[] = {{L"", 0, true},     {L"41234.5", 41234.5, true}, {L"-2", -2, true},
                 {L"abc", 0, false}, {L"12x", 0, false},          {L" 1", 0, false}};
    for (const Pack& p : packs) {
        // Starting from false shows that the function itself sets the flag for valid text.
        bool ok = false;
        EXPECT_EQ(LogSettings::ParseLastPackTime(p.text, &ok), p.value) << p.text;
        EXPECT_EQ(ok, p.ok) << p.text;
    }
}

TEST(LastPackTime, ThatIsNotANumberReadsAsZeroAndIsKeptForTheLog) {
    SetString(kCompressorKeyPath, L"LastPackTime", L"yesterday");
    LogSettings settings;
    EXPECT_EQ(settings.LastPackTime(), 0.0);
    EXPECT_EQ(settings.BadLastPackTime(), L"yesterday");
    // A valid number leaves BadLastPackTime empty. 45000.25 has an exact binary form, so comparing
    // for equality is sound.
    SetString(kCompressorKeyPath, L"LastPackTime", L"45000.25");
    LogSettings good;
    EXPECT_EQ(good.LastPackTime(), 45000.25);
    EXPECT_TRUE(good.BadLastPackTime().empty());
}

TEST(CompressorWriters, StoreWhatTheSettingsReadBack) {
    SetDword(kCompressorKeyPath, L"MaxLogSize", 0); // the key exists, as the installation makes it
    LogSettings writer;
    writer.WriteLastPackTime(L"123.5");
    // The list holds "a" and "bb", each ended by a NUL, and one more NUL closes it.
    writer.WritePackPath(L"a\0bb\0\0");
    // A null pointer throws and stores nothing: below, PackArcPath is still empty and LastPackTime
    // still 123.5.
    EXPECT_THROW(writer.WritePackArcPath(nullptr), HRXEx);
    EXPECT_THROW(writer.WriteLastPackTime(nullptr), HRXEx);

    // A second object has to get the values from the registry, not from anything the writer holds.
    LogSettings reader;
    EXPECT_EQ(reader.LastPackTime(), 123.5);
    // The s suffix keeps the inner NULs in the expected text; a plain literal would end at the
    // first one.
    EXPECT_EQ(SafeArrayToMultiString(&reader.PackPath()), L"a\0bb\0\0"s);
    EXPECT_EQ(reader.PackPath().vt, VT_ARRAY | VT_BSTR);
    EXPECT_EQ(reader.PackArcPath().vt, VT_EMPTY);
}

TEST(MultiStrings, ConvertBothWays) {
    // An array of "a", an integer and "b" gives a, NUL, b, NUL, NUL.
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 3);
    VARIANT element;
    LONG index = 0;
    element.vt = VT_BSTR;
    element.bstrVal = SysAllocString(L"a");
    SafeArrayPutElement(array, &index, &element);
    // SafeArrayPutElement stores its own copy of the string, so the local one has to be freed
    // here.
    VariantClear(&element);
    index = 1;
    element.vt = VT_I4;
    element.lVal = 7;
    SafeArrayPutElement(array, &index, &element);
    index = 2;
    element.vt = VT_BSTR;
    element.bstrVal = SysAllocString(L"b");
    SafeArrayPutElement(array, &index, &element);
    VariantClear(&element);
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_ARRAY | VT_VARIANT;
    // The VARIANT now owns the array, and its VariantClear frees it.
    value.parray = array;
    EXPECT_EQ(SafeArrayToMultiString(&value), L"a\0b\0\0"s);
    VariantClear(&value);

    VARIANT strings;
    VariantInit(&strings);
    MultiStringToSafeArray(L"one\0two\0three\0\0"s, &strings);
    ASSERT_EQ(strings.vt, VT_ARRAY | VT_BSTR);
    // Both bounds start at -1, which neither check accepts, so a call that fails to set them is
    // noticed.
    LONG lower = -1, upper = -1;
    SafeArrayGetLBound(strings.parray, 1, &lower);
    SafeArrayGetUBound(strings.parray, 1, &upper);
    EXPECT_EQ(lower, 0);
    EXPECT_EQ(upper, 2);
    EXPECT_EQ(SafeArrayToMultiString(&strings), L"one\0two\0three\0\0"s);

    // By reference too.
    VARIANT reference;
    VariantInit(&reference);
    reference.vt = VT_ARRAY | VT_BSTR | VT_BYREF;
    // This only points at the array that strings owns. Clearing strings frees it, so that has to
    // come after the last use of reference.
    reference.pparray = &strings.parray;
    EXPECT_EQ(SafeArrayToMultiString(&reference), L"one\0two\0three\0\0"s);
    VariantClear(&strings);

    VARIANT untouched;
    VariantInit(&untouched);
    untouched.vt = VT_I4;
    untouched.lVal = 3;
    // An empty list leaves the target as it was, here still the integer.
    MultiStringToSafeArray(L"", &untouched);
    EXPECT_EQ(untouched.vt, VT_I4);
    // A value that is not an array converts to a lone NUL, the closing mark of an empty list.
    EXPECT_EQ(SafeArrayToMultiString(&untouched), L"\0"s);
}

TEST(CreateDirectoryTree, CreatesEveryMissingParent) {
    std::string base = platform::MachineRoot() + "/tree";
    CreateDirectoryTree(logtest::W(base + "/A/B/C/"));
    EXPECT_TRUE(std::filesystem::is_directory(base + "/A/B/C"));
    CreateDirectoryTree(logtest::W(base + "/A/B/C")); // existing folders are no error
    // Doubled separators count as one.
    CreateDirectoryTree(logtest::W(base + "//A//D"));
    EXPECT_TRUE(std::filesystem::is_directory(base + "/A/D"));
}

class LiveParameters : public ::testing::Test {
protected:
    std::string folder = logtest::MakeFolder("live");
};

TEST_F(LiveParameters, FirstReadSetsLevelAndPathAndChangesFollow) {
    SetDword(kLoggingKeyPath, L"DumpToLog", 1);
    // The trailing '/' is cut off here, so the path check below shows that it is added again.
    SetString(kLoggingKeyPath, L"DebugLogsPath", logtest::W(folder.substr(0, folder.size() - 1)));
    CLoggingParameters parameters;
    EXPECT_EQ(parameters.GetLevel(), 0);
    // The first read is done when Start returns, so the checks after it need no waiting.
    parameters.Start();
    EXPECT_EQ(parameters.GetLevel(), 1);
    EXPECT_EQ(parameters.GetLogsPath(), logtest::W(folder));
    EXPECT_TRUE(parameters.IsWatching());

    SetDword(kLoggingKeyPath, L"DumpToLog", 3);
    EXPECT_TRUE(logtest::WaitUntil([&] { return parameters.GetLevel() == 3; }));
    // An empty path is still a value: it is taken over without a separator, and the watcher goes
    // on.
    SetString(kLoggingKeyPath, L"DebugLogsPath", L"");
    EXPECT_TRUE(logtest::WaitUntil([&] { return parameters.GetLogsPath().empty(); }));
    EXPECT_TRUE(parameters.IsWatching());
}

TEST_F(LiveParameters, RemovingAValueEndsTheWatcherAndKeepsTheLastLevel) {
    SetDword(kLoggingKeyPath, L"DumpToLog", 2);
    SetString(kLoggingKeyPath, L"DebugLogsPath", logtest::W(folder));
    CLoggingParameters parameters;
    parameters.Start();
    ASSERT_TRUE(parameters.IsWatching());
    // Unlike an empty value, a missing one ends the watcher.
    DeleteValue(kLoggingKeyPath, L"DumpToLog");
    EXPECT_TRUE(logtest::WaitUntil([&] { return !parameters.IsWatching(); }));
    EXPECT_EQ(parameters.GetLevel(), 2);
    SetDword(kLoggingKeyPath, L"DumpToLog", 3);
    parameters.Start(); // a watcher that ended after its first read is not started again
    EXPECT_FALSE(parameters.IsWatching());
    EXPECT_EQ(parameters.GetLevel(), 2);
}

TEST_F(LiveParameters, AFailedFirstReadIsTriedAgainByTheNextStart) {
    SetString(kLoggingKeyPath, L"DebugLogsPath", logtest::W(folder));
    CLoggingParameters parameters;
    parameters.Start(); // no DumpToLog
    EXPECT_FALSE(parameters.IsWatching());
    EXPECT_EQ(parameters.GetLevel(), 0);
    SetDword(kLoggingKeyPath, L"DumpToLog", 2);
    // This replaces the DWORD just written, so the type alone makes the read fail.
    SetString(kLoggingKeyPath, L"DumpToLog", L"2"); // a level of another type does not count
    parameters.Start();
    EXPECT_FALSE(parameters.IsWatching());
    SetDword(kLoggingKeyPath, L"DumpToLog", 2);
    parameters.Start();
    EXPECT_TRUE(parameters.IsWatching());
    EXPECT_EQ(parameters.GetLevel(), 2);
}

// The level takes effect by itself, but watching needs both values to be present.
TEST_F(LiveParameters, DumpToLogWithoutDebugLogsPathSetsTheLevelButDoesNotWatch) {
    SetDword(kLoggingKeyPath, L"DumpToLog", 3);
    CLoggingParameters parameters;
    parameters.Start();
    EXPECT_EQ(parameters.GetLevel(), 3);
    EXPECT_TRUE(parameters.GetLogsPath().empty());
    EXPECT_FALSE(parameters.IsWatching());
}

} // namespace
