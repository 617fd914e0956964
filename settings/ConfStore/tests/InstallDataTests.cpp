// The installation data holds every setting that some module reads without a default
// of its own, where that module reads it.
#include "Common/Settings/SettingNames.h"
#include "platform/registry/Registry.h"
#include "testsupport/InstallMachine.h"

#include <gtest/gtest.h>

namespace {

// Tells whether a value is present below HKEY_LOCAL_MACHINE, whatever its type or content. A
// setting name may carry subkeys, which are moved to the key first: with key K,
// Settings\ComponentsWaitTimeout is looked up as the value ComponentsWaitTimeout in K\Settings. A
// key that can't be opened and a missing value both give false.
bool ValueExists(const std::wstring& key, const std::wstring& setting) {
    std::wstring path = key, name = setting;
    // The split is at the last backslash because a name can hold several, as the
    // Components\{...}\IID rows do. Registry value names may themselves contain backslashes, so a
    // split at the first one would silently ask for a different value.
    size_t slash = setting.rfind(L'\\');
    if (slash != std::wstring::npos) {
        path += L"\\" + setting.substr(0, slash);
        name = setting.substr(slash + 1);
    }
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return false;
    DWORD size = 0;
    // With no data buffer the call reports only the size, so it succeeds for a value of any type
    // and length, an empty one included.
    LONG rc = RegQueryValueExW(k, name.c_str(), nullptr, nullptr, nullptr, &size);
    RegCloseKey(k);
    return rc == ERROR_SUCCESS;
}

// Checks presence only, not type or content. A setting that a module starts to read without a
// default needs a row here, under the key it is read from.
TEST(InstallData, HoldsEverySettingReadWithoutADefault) {
    std::string out;
    // Stops the test on failure, since without the installed data every row below would fail as
    // well and hide the cause, which is in the output.
    ASSERT_TRUE(testsupport::InstallMachine(&out)) << out;
    using namespace SettingNames;
    const std::wstring app = AppRoot, suite = SuiteRoot;
    // ValueExists opens its path as it stands and knows nothing of profile keys, so the default
    // profile is spelled out as a registry path.
    const std::wstring profile = app + L"\\Profiles\\Default";
    struct Case {
        std::wstring key;
        const wchar_t* name;
    };
    // Some names stand below more than one key: LocaleName and EDBQuarantineMaxAge below the
    // profile and the application root, SettingsHMMode below the application and suite roots. Each
    // needs its own row, as a value below one key says nothing about a read from another.
    const Case cases[] = {
        // Read with a profile key.
        {profile, Priority},
        {profile, ScannerFlags},
        {profile, ScannerMaxArchSize},
        {profile, ScannerMaxCompressionRatio},
        {profile, ScannerMaxSizeToExtract},
        {profile, ScannerRatioCheckThreshold},
        {profile, ScannerMaxArchLevel},
        {profile, ScannerMaxTimeMills},
        {profile, ScannerTreatPswrdArchivesAsBad},
        {profile, ScannerActionsFile},
        {profile, ScannerActionsAdware},
        {profile, ScannerActionsRiskware},
        {profile, ScannerActionsJoke},
        {profile, ScannerActionsDialer},
        {profile, ScannerActionsHacktool},
        {profile, ScannerActionsSuspicious},
        {profile, RegistratorUncurableAction},
        {profile, RegistratorSuspiciousAction},
        {profile, RegistratorBadObjectAction},
        {profile, InfectedFileRemovedFileSuffix},
        {profile, InfectedFileAttachText},
        {profile, InfectedFileBadObjectText},
        {profile, FilteringEnabled},
        {profile, FilteringNewContent},
        {profile, FilteringFileNameSuffix},
        {profile, AntiDistributionEnabled},
        {profile, AntiDistributionMaxRecipWithAttach},
        {profile, AntiDistributionMaxRecipWithoutAttach},
        {profile, AntiDistributionMAPIAction},
        {profile, AntiDistributionSMTPAction},
        {profile, AntiDistributionDescription},
        {profile, AntiDistributionDescriptionWithoutAttach},
        {profile, SpamEnabled},
        {profile, SpamFlags},
        {profile, SpamSubjectSuffix},
        {profile, SpamWriteHeader},
        {profile, SpamRedirectionAddress},
        {profile, SpamMaxTimeZone},
        {profile, SpamMinTimeZone},
        {profile, SpamScoreTimeZone},
        {profile, DisclaimerEnabled},
        {profile, DisclaimerText},
        {profile, DisclaimerHTML},
        {profile, QuarantineType},
        {profile, QuarantineDiskPath},
        {profile, EDBQuarantineServer},
        {profile, EDBQuarantineMaxAge},
        {profile, EDBQuarantineClearNowAge},
        {profile, EDBQuarantineMailbox},
        {profile, EDBQuarantineMailboxName},
        {profile, EDBQuarantineMailboxKyrix},
        {profile, EDBQuarantineFolder},
        {profile, EDBQuarantineSubject},
        {profile, EDBQuarantineSubjQMDelivery},
        {profile, LocaleName},
        // Read with the application root as the profile key.
        {app, L"InstallPath"},
        {app, L"Version"},
        {app, L"SubVersion"},
        {app, L"Build"},
        {app, SettingsSkipAll},
        {app, SettingsHMMode},
        {app, SettingsEnableAntiDistrib},
        {app, SettingsEnableFiltering},
        {app, SettingsADAccessibility},
        {app, SettingsVersionControl},
        {app, SettingsUIDB},
        {app, SettingsUseMultiplyProfiles},
        {app, SettingsProxyMode},
        {app, SettingsUpdateProxy},
        {app, SettingsProxyUser},
        {app, SettingsWebAccessUrl},
        {app, AdminGateRPCDisableSecurity},
        {app, VSAPIVendor},
        {app, VSAPIVersion},
        {app, LocaleName},
        {app, StatisticsIncidentsMaxAge},
        {app, EDBQuarantineMaxAge},
        {app, ServiceAccountUser},
        {app + L"\\Profiles", GlobalBWLEnabled},
        {app + L"\\Profiles", GlobalBWLFile},
        {app + L"\\DefaultGroup", Type},
        {app + L"\\DefaultGroup", Profile},
        {app + L"\\DefaultGroup", List},
        // Read with the suite root (the empty profile key) or directly from it.
        {suite, L"InstallPath"},
        {suite, MaintainersCallPeriod},
        {suite, L"Settings\\WaitBeforeResolveAllProfiles"},
        {suite, L"Settings\\PauseBetweenResolvingTwoProfiles"},
        {suite, SettingsHMMode},
        {suite, L"Settings\\ComponentsWaitTimeout"},
        {suite, L"Components\\{7E6B2FF8-E0E5-497c-88B2-85EABE54DC91}\\IID"},
        {suite, L"Components\\{7E6B2FF8-E0E5-497c-88B2-85EABE54DC91}\\Singleton"},
        {suite, L"Components\\{7E6B2FF8-E0E5-497c-88B2-85EABE54DC91}\\CLSID"},
        {suite, MAPIMailBox},
        {suite, MAPIServer},
        {suite, SMTPMailBox},
        {suite, SMTPServer},
        {suite, SMTPPort},
        {suite, TestTo},
        {suite, TestSubject},
        {suite, TestMessage},
        {suite, ReportsListDistCulumns},
    };
    // An expectation rather than an assertion, so one run reports all missing settings. The key is
    // narrowed character by character for the message, which suits plain ASCII paths.
    for (const Case& c : cases)
        EXPECT_TRUE(ValueExists(c.key, c.name))
            << c.name << " below " << std::string(c.key.begin(), c.key.end());
    HKEY k = nullptr;
    // These two are checked as keys, with no value named, so ValueExists does not fit. Each
    // literal starts with a backslash because it is appended straight to the suite root.
    for (const wchar_t* key : {L"\\Startup\\Components", L"\\Notificators"}) {
        EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, (suite + key).c_str(), 0, KEY_READ, &k))
            << key;
        RegCloseKey(k);
    }
    // Installing again changes nothing and succeeds.
    ASSERT_TRUE(testsupport::InstallMachine(&out)) << out;
}

} // namespace
