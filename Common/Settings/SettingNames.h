// The shared vocabulary of settings: registry roots, setting names (paths relative to
// a profile key, the last part is the value name), value words and the other fixed
// texts that several modules exchange. Every module with settings access compiles
// this header in, so the texts are the same everywhere. Read through the settings
// cache, names match only in the letter case written here.
#pragma once

namespace SettingNames {

// Registry roots and keys (below HKEY_LOCAL_MACHINE).
inline constexpr const wchar_t* SuiteRoot = L"SOFTWARE\\Norvane\\Strata Suite";
// Lies beside the suite root, not below it, so a path built on one root does not reach values of
// the other.
inline constexpr const wchar_t* AppRoot = L"SOFTWARE\\Norvane\\Kyrix for Exchange";
// Repeats the text of SuiteRoot in full, as does AsyncKey, because pointer constants cannot be
// joined at compile time. A change of the root has to be made in all three.
inline constexpr const wchar_t* LoggingKey = L"SOFTWARE\\Norvane\\Strata Suite\\Logging";
inline constexpr const wchar_t* AsyncKey = L"SOFTWARE\\Norvane\\Strata Suite\\Async";
// A single word, not a path like the keys above. The dollar signs belong to the text and count in
// a comparison.
inline constexpr const wchar_t* RawRegKey = L"$RawRegKey$";
inline constexpr const wchar_t* DefaultProfile = L"Default";
// Like DefaultProfile this is one path part without a backslash, so the code that joins the parts
// has to supply the separators.
inline constexpr const wchar_t* Profiles = L"Profiles";

// Switches under Settings and other single values.
inline constexpr const wchar_t* SettingsSkipAll = L"Settings\\SkipAll";
inline constexpr const wchar_t* SettingsHMMode = L"Settings\\HMMode";
// A different value from AntiDistribution\Enabled further down. The two have separate constants
// and changing one leaves the other as it is.
inline constexpr const wchar_t* SettingsEnableAntiDistrib = L"Settings\\EnableAntiDistrib";
// Not the same setting as FilteringEnabled: this is the value EnableFiltering in the key Settings,
// the other the value Enabled in the key Filtering.
inline constexpr const wchar_t* SettingsEnableFiltering = L"Settings\\EnableFiltering";
inline constexpr const wchar_t* SettingsADAccessibility = L"Settings\\ADAccessibility";
inline constexpr const wchar_t* SettingsVersionControl = L"Settings\\VersionControl";
inline constexpr const wchar_t* SettingsUIDB = L"Settings\\UIDB";
// The spelling is the stored value name. Writing it differently here would miss values that are
// already in the registry.
inline constexpr const wchar_t* SettingsUseMultiplyProfiles = L"Settings\\UseMultiplyProfiles";
inline constexpr const wchar_t* SettingsProxyMode = L"Settings\\ProxyMode";
inline constexpr const wchar_t* SettingsUpdateProxy = L"Settings\\UpdateProxy";
inline constexpr const wchar_t* SettingsProxyUser = L"Settings\\ProxyUser";
inline constexpr const wchar_t* SettingsProxyPassword = L"Settings\\ProxyPassword";
inline constexpr const wchar_t* SettingsWebAccessUrl = L"Settings\\WebAccessUrl";
inline constexpr const wchar_t* MaintainersCallPeriod = L"Maintainers\\CallPeriod";
// Only the last backslash separates key and value: here the key is AdminGate\RPC and the value
// DisableSecurity.
inline constexpr const wchar_t* AdminGateRPCDisableSecurity = L"AdminGate\\RPC\\DisableSecurity";
inline constexpr const wchar_t* VSAPIVendor = L"VSAPI\\Vendor";
inline constexpr const wchar_t* VSAPIVersion = L"VSAPI\\Version";
// Read directly from the suite root's Settings key by the profile refresh thread.
inline constexpr const wchar_t* SettingsKey = L"Settings";
// Has no key part because the key named by SettingsKey is opened first. With a Settings prefix the
// lookup would end up in Settings\Settings.
inline constexpr const wchar_t* WaitBeforeResolveAllProfiles = L"WaitBeforeResolveAllProfiles";
inline constexpr const wchar_t* PauseBetweenResolvingTwoProfiles = L"PauseBetweenResolvingTwoProfiles";

// Component table and start-up.
inline constexpr const wchar_t* Components = L"Components";
// The last part equals the constant Components, but this one names a value in the key Startup;
// neither can stand in for the other.
inline constexpr const wchar_t* StartupComponents = L"Startup\\Components";
inline constexpr const wchar_t* Singleton = L"Singleton";
// Inside this namespace the constant hides the COM type CLSID. Where both are visible through a
// using directive, the unqualified name is ambiguous, so keep the SettingNames prefix in such
// code.
inline constexpr const wchar_t* CLSID = L"CLSID";
inline constexpr const wchar_t* ServerType = L"ServerType";
inline constexpr const wchar_t* DumpInstallToLog = L"DumpInstallToLog";
// A complete file path, not the name of a setting. It contains blanks, so it needs quotes when it
// is put on a command line.
inline constexpr const wchar_t* DefaultInstallLogFile = L"C:\\Kyrix Strata Suite.LOG";

// Logging.
inline constexpr const wchar_t* DebugLogsPath = L"DebugLogsPath";
inline constexpr const wchar_t* DumpAsyncToLog = L"DumpAsyncToLog";
inline constexpr const wchar_t* QueueMaxSize = L"QueueMaxSize";
// Only a file name. Unless a folder is put in front of it, opening it uses the current directory
// of the process.
inline constexpr const wchar_t* AsyncDispatcherControllerLog = L"AsyncDispatcherController.log";

// Profiles and groups.
inline constexpr const wchar_t* Groups = L"Groups";
inline constexpr const wchar_t* Priority = L"Priority";
inline constexpr const wchar_t* Type = L"Type";
inline constexpr const wchar_t* Filter = L"Filter";
inline constexpr const wchar_t* List = L"List";
inline constexpr const wchar_t* ObjectGUID = L"ObjectGUID";
inline constexpr const wchar_t* Profile = L"Profile";
// StoreEnabled and ReportEnabled have the same text. What tells the values apart is the key they
// are read from, not the name.
inline constexpr const wchar_t* Enabled = L"Enabled";
// Same text as Filter above, so a string that matches one constant also matches the other; just
// the constant's name shows which use is meant.
inline constexpr const wchar_t* GroupTypeFilter = L"Filter";
// Starts with the text of GroupTypeFilter, so types must be compared as whole strings: a prefix
// test for Filter would accept FilterList too. The same holds for the two security types below.
inline constexpr const wchar_t* GroupTypeFilterList = L"FilterList";
// The text writes out what the constant shortens. Search for ActiveDirectorySecurity, not
// ADSecurity, when looking for it in stored settings.
inline constexpr const wchar_t* GroupTypeADSecurity = L"ActiveDirectorySecurity";
inline constexpr const wchar_t* GroupTypeADSecurityList = L"ActiveDirectorySecurityList";
// Unlike the other names of this group it has a key part: the value Name in the key Locale.
inline constexpr const wchar_t* LocaleName = L"Locale\\Name";

// Virus scanning.
inline constexpr const wchar_t* ScannerFlags = L"Scanner\\Flags";
inline constexpr const wchar_t* ScannerMaxArchSize = L"Scanner\\MaxArchSize";
inline constexpr const wchar_t* ScannerMaxCompressionRatio = L"Scanner\\MaxCompressionRatio";
inline constexpr const wchar_t* ScannerMaxSizeToExtract = L"Scanner\\MaxSizeToExtract";
inline constexpr const wchar_t* ScannerRatioCheckThreshold = L"Scanner\\RatioCheckThreshold";
inline constexpr const wchar_t* ScannerMaxArchLevel = L"Scanner\\MaxArchLevel";
// Mills is part of the stored name and has to stay as it is, like Pswrd in the next one.
inline constexpr const wchar_t* ScannerMaxTimeMills = L"Scanner\\MaxTimeMills";
inline constexpr const wchar_t* ScannerTreatPswrdArchivesAsBad = L"Scanner\\TreatPswrdArchivesAsBad";
// From here to ScannerActionsSuspicious the values lie one key deeper, in Scanner\Actions, with
// one value for each kind of finding. The flags and limits above are values of Scanner itself.
inline constexpr const wchar_t* ScannerActionsFile = L"Scanner\\Actions\\File";
inline constexpr const wchar_t* ScannerActionsAdware = L"Scanner\\Actions\\Adware";
inline constexpr const wchar_t* ScannerActionsRiskware = L"Scanner\\Actions\\Riskware";
inline constexpr const wchar_t* ScannerActionsJoke = L"Scanner\\Actions\\Joke";
inline constexpr const wchar_t* ScannerActionsDialer = L"Scanner\\Actions\\Dialer";
inline constexpr const wchar_t* ScannerActionsHacktool = L"Scanner\\Actions\\Hacktool";
inline constexpr const wchar_t* ScannerActionsSuspicious = L"Scanner\\Actions\\Suspicious";

// Registration actions and their words.
inline constexpr const wchar_t* RegistratorUncurableAction = L"Registrator\\UncurableAction";
// Separate from ScannerActionsSuspicious: this is a value of the key Registrator, that one a value
// of Scanner\Actions.
inline constexpr const wchar_t* RegistratorSuspiciousAction = L"Registrator\\SuspiciousAction";
inline constexpr const wchar_t* RegistratorBadObjectAction = L"Registrator\\BadObjectAction";
// From here to ActionNone the texts are what a setting contains, not what it is called. Renaming
// one would leave stored settings with a word that no longer matches.
inline constexpr const wchar_t* ActionReplaceAndQuarantine = L"ReplaceAndQuarantine";
inline constexpr const wchar_t* ActionReplaceAndDelete = L"ReplaceAndDelete";
// Also the ending of ReplaceAndDelete. Compare the whole word, since a search for Delete inside
// the text would find both actions.
inline constexpr const wchar_t* ActionDelete = L"Delete";
inline constexpr const wchar_t* ActionBlock = L"Block";
// A word of its own: a missing or empty setting does not compare equal to it.
inline constexpr const wchar_t* ActionNone = L"None";

// Infected and filtered content.
inline constexpr const wchar_t* InfectedFileRemovedFileSuffix = L"InfectedFile\\RemovedFileSuffix";
inline constexpr const wchar_t* InfectedFileAttachText = L"InfectedFile\\AttachText";
inline constexpr const wchar_t* InfectedFileBadObjectText = L"InfectedFile\\BadObjectText";
// InfectionName and InfectionType carry no InfectedFile prefix, so they do not name values of that
// key, unlike the texts above.
inline constexpr const wchar_t* InfectionName = L"InfectionName";
inline constexpr const wchar_t* InfectionType = L"InfectionType";
inline constexpr const wchar_t* FilteringEnabled = L"Filtering\\Enabled";
inline constexpr const wchar_t* FilteringNewContent = L"Filtering\\NewContent";
inline constexpr const wchar_t* FilteringFileNameSuffix = L"Filtering\\FileNameSuffix";
inline constexpr const wchar_t* FilteringRules = L"Filtering\\Rules";
// The names from here to RuleFileSizeMax have no key part and must be joined to the key of the
// rule being read. The text Type is also that of the constant Type for groups.
inline constexpr const wchar_t* RuleType = L"Type";
inline constexpr const wchar_t* RuleDescription = L"Description";
inline constexpr const wchar_t* RuleFileExt = L"FileExt";
inline constexpr const wchar_t* RuleFileNamePattern = L"FileNamePattern";
inline constexpr const wchar_t* RuleFileSizeMax = L"FileSizeMax";

// Mass mailing.
inline constexpr const wchar_t* AntiDistributionEnabled = L"AntiDistribution\\Enabled";
inline constexpr const wchar_t* AntiDistributionMaxRecipWithAttach = L"AntiDistribution\\MaxRecipWithAttach";
// Forms a pair with the limit above, and the two descriptions below are paired in the same way.
// Code that picks the limit for mail without attachments should pick the matching description.
inline constexpr const wchar_t* AntiDistributionMaxRecipWithoutAttach =
    L"AntiDistribution\\MaxRecipWithoutAttach";
// The MAPI and SMTP actions are two values, so a change to one does not affect the other.
inline constexpr const wchar_t* AntiDistributionMAPIAction = L"AntiDistribution\\MAPIAction";
inline constexpr const wchar_t* AntiDistributionSMTPAction = L"AntiDistribution\\SMTPAction";
inline constexpr const wchar_t* AntiDistributionDescription = L"AntiDistribution\\Description";
inline constexpr const wchar_t* AntiDistributionDescriptionWithoutAttach =
    L"AntiDistribution\\DescriptionWithoutAttach";

// Spam.
inline constexpr const wchar_t* SpamEnabled = L"Spam\\Enabled";
inline constexpr const wchar_t* SpamFlags = L"Spam\\Flags";
inline constexpr const wchar_t* SpamSubjectSuffix = L"Spam\\SubjectSuffix";
inline constexpr const wchar_t* SpamWriteHeader = L"Spam\\WriteHeader";
inline constexpr const wchar_t* SpamRedirectionAddress = L"Spam\\RedirectionAddress";
inline constexpr const wchar_t* SpamMaxTimeZone = L"Spam\\MaxTimeZone";
inline constexpr const wchar_t* SpamMinTimeZone = L"Spam\\MinTimeZone";
inline constexpr const wchar_t* SpamScoreTimeZone = L"Spam\\ScoreTimeZone";
inline constexpr const wchar_t* SpamCategories = L"Spam\\Categories";
// CategoryScoreMin, CategoryScoreMax and CategoryAction are bare value names; without the key of a
// category in front they do not say which one is meant.
inline constexpr const wchar_t* CategoryScoreMin = L"ScoreMin";
inline constexpr const wchar_t* CategoryScoreMax = L"ScoreMax";
inline constexpr const wchar_t* CategoryAction = L"Action";
// This name and the next have no Spam prefix although they stand in this group. Adding one would
// point the lookup at a different key.
inline constexpr const wchar_t* GlobalBWLFile = L"GlobalBWLFile";
inline constexpr const wchar_t* GlobalBWLEnabled = L"GlobalBWLEnabled";

// Disclaimer.
inline constexpr const wchar_t* DisclaimerEnabled = L"Disclaimer\\Enabled";
// Text and HTML are separate values of the key Disclaimer; setting one does not fill the other.
inline constexpr const wchar_t* DisclaimerText = L"Disclaimer\\Text";
inline constexpr const wchar_t* DisclaimerHTML = L"Disclaimer\\HTML";

// Quarantine.
inline constexpr const wchar_t* QuarantineType = L"Quarantine\\Type";
inline constexpr const wchar_t* QuarantineDiskPath = L"Quarantine\\Disk\\Path";
// The key part shared by the names below, which repeat it in full. Renaming it here alone would
// leave them pointing to the old key.
inline constexpr const wchar_t* EDBQuarantine = L"EDBQuarantine";
inline constexpr const wchar_t* EDBQuarantineServer = L"EDBQuarantine\\Server";
inline constexpr const wchar_t* EDBQuarantineMaxAge = L"EDBQuarantine\\MaxAge";
inline constexpr const wchar_t* EDBQuarantineClearNowAge = L"EDBQuarantine\\ClearNowAge";
// The names of this and the next two values begin alike, so a match has to cover the full name and
// not just its beginning.
inline constexpr const wchar_t* EDBQuarantineMailbox = L"EDBQuarantine\\Mailbox";
inline constexpr const wchar_t* EDBQuarantineMailboxName = L"EDBQuarantine\\MailboxName";
inline constexpr const wchar_t* EDBQuarantineMailboxKyrix = L"EDBQuarantine\\MailboxKyrix";
inline constexpr const wchar_t* EDBQuarantineFolder = L"EDBQuarantine\\Folder";
inline constexpr const wchar_t* EDBQuarantineSubject = L"EDBQuarantine\\Subject";
inline constexpr const wchar_t* EDBQuarantineSubjQMDelivery = L"EDBQuarantine\\SubjQMDelivery";
// Written with a small b, while the notification senders below use MailBox. The registry ignores
// the difference, but a lookup through the settings cache does not.
inline constexpr const wchar_t* Mailbox = L"Mailbox";

// Statistics.
inline constexpr const wchar_t* ScannedObjects = L"ScannedObjects";
inline constexpr const wchar_t* ClearObjects = L"ClearObjects";
inline constexpr const wchar_t* InfectedObjects = L"InfectedObjects";
// Plural, as a counter name. The notification kind KindSuspiciousObject is singular, and
// BadObjects and KindBadObject differ in the same way, so counter and kind texts cannot be
// swapped.
inline constexpr const wchar_t* SuspiciousObjects = L"SuspiciousObjects";
inline constexpr const wchar_t* CuredObjects = L"CuredObjects";
inline constexpr const wchar_t* FilteredObjects = L"FilteredObjects";
inline constexpr const wchar_t* SpamMessages = L"SpamMessages";
inline constexpr const wchar_t* BlockedDistributions = L"BlockedDistributions";
inline constexpr const wchar_t* QuarantinedObjects = L"QuarantinedObjects";
inline constexpr const wchar_t* DeletedObjects = L"DeletedObjects";
inline constexpr const wchar_t* BlockedObjects = L"BlockedObjects";
inline constexpr const wchar_t* PassedObjects = L"PassedObjects";
inline constexpr const wchar_t* BadObjects = L"BadObjects";
// The one name in this group with a key part: the value IncidentsMaxAge in the key Statistics.
inline constexpr const wchar_t* StatisticsIncidentsMaxAge = L"Statistics\\IncidentsMaxAge";

// Notifications: the key of the senders' component ids, values, kinds and targets.
inline constexpr const wchar_t* Notificators = L"Notificators";
inline constexpr const wchar_t* NotificationSubject = L"Subject";
inline constexpr const wchar_t* NotificationBody = L"Body";
inline constexpr const wchar_t* NotificationRecipients = L"Recipients";
inline constexpr const wchar_t* NotificationEventID = L"EventID";
inline constexpr const wchar_t* KindCured = L"Cured";
inline constexpr const wchar_t* KindInfected = L"Infected";
// The same text is the key part of the spam settings, such as Spam\Enabled. Here it is a complete
// word for a kind of notification.
inline constexpr const wchar_t* KindSpam = L"Spam";
inline constexpr const wchar_t* KindFiltered = L"Filtered";
inline constexpr const wchar_t* KindSuspiciousDistribution = L"SuspiciousDistribution";
inline constexpr const wchar_t* KindSuspiciousObject = L"SuspiciousObject";
inline constexpr const wchar_t* KindBadObject = L"BadObject";
inline constexpr const wchar_t* TargetAdmin = L"Admin";
inline constexpr const wchar_t* TargetSender = L"Sender";
inline constexpr const wchar_t* TargetReceiver = L"Receiver";

// Notification senders.
inline constexpr const wchar_t* MAPICLSID = L"NotificationProtocol\\MAPI\\CLSID";
inline constexpr const wchar_t* MAPIMailBox = L"NotificationProtocol\\MAPI\\MailBox";
inline constexpr const wchar_t* MAPIPassword = L"NotificationProtocol\\MAPI\\Password";
inline constexpr const wchar_t* MAPIServer = L"NotificationProtocol\\MAPI\\Server";
inline constexpr const wchar_t* SMTPCLSID = L"NotificationProtocol\\SMTP\\CLSID";
inline constexpr const wchar_t* SMTPMailBox = L"NotificationProtocol\\SMTP\\MailBox";
inline constexpr const wchar_t* SMTPPassword = L"NotificationProtocol\\SMTP\\Password";
inline constexpr const wchar_t* SMTPServer = L"NotificationProtocol\\SMTP\\Server";
// Port exists just for SMTP in this list. The MAPI and HTTP names have no counterpart, so code
// that handles the three protocols alike must treat it separately.
inline constexpr const wchar_t* SMTPPort = L"NotificationProtocol\\SMTP\\Port";
inline constexpr const wchar_t* HTTPCLSID = L"NotificationProtocol\\HTTP\\CLSID";
inline constexpr const wchar_t* HTTPMailBox = L"NotificationProtocol\\HTTP\\MailBox";
inline constexpr const wchar_t* HTTPPassword = L"NotificationProtocol\\HTTP\\Password";
// HTTP has a Url where MAPI and SMTP have a Server, so the name cannot be formed by exchanging the
// protocol part.
inline constexpr const wchar_t* HTTPUrl = L"NotificationProtocol\\HTTP\\Url";
inline constexpr const wchar_t* HTTPExchangeVersion = L"NotificationProtocol\\HTTP\\ExchangeVersion";
// Test sits at the same level as MAPI, SMTP and HTTP. Code that lists the subkeys of
// NotificationProtocol must not take it for a protocol.
inline constexpr const wchar_t* TestTo = L"NotificationProtocol\\Test\\To";
inline constexpr const wchar_t* TestSubject = L"NotificationProtocol\\Test\\Subject";
inline constexpr const wchar_t* TestMessage = L"NotificationProtocol\\Test\\Message";
inline constexpr const wchar_t* TestAttach = L"NotificationProtocol\\Test\\Attach";

// Service account (the password is a protected text).
inline constexpr const wchar_t* ServiceAccountUser = L"ServiceAccount\\User";
inline constexpr const wchar_t* ServiceAccountPassword = L"ServiceAccount\\Password";

// Store scanning switches.
inline constexpr const wchar_t* StoreEnabled = L"Enabled";
inline constexpr const wchar_t* BackgroundScanning = L"BackgroundScanning";
inline constexpr const wchar_t* ProactiveScanning = L"ProactiveScanning";
inline constexpr const wchar_t* ReloadNow = L"ReloadNow";
// VirusScan is joined to the name without a backslash: it is the beginning of the value name, not
// a key. The three names from here match the bare Enabled, BackgroundScanning and
// ProactiveScanning above; ReloadNow has no such form.
inline constexpr const wchar_t* VirusScanEnabled = L"VirusScanEnabled";
inline constexpr const wchar_t* VirusScanBackgroundScanning = L"VirusScanBackgroundScanning";
inline constexpr const wchar_t* VirusScanProactiveScanning = L"VirusScanProactiveScanning";

// Reports.
inline constexpr const wchar_t* ReportsListDistCulumns = L"Reports\\ListDistCulumns";
inline constexpr const wchar_t* ReportHeader = L"Header";
// ReportBody and ReportRecipients have the same texts as NotificationBody and
// NotificationRecipients, so the key decides whether a report or a notification is read.
inline constexpr const wchar_t* ReportBody = L"Body";
inline constexpr const wchar_t* ReportRecipients = L"Recipients";
inline constexpr const wchar_t* ReportLastDays = L"LastDays";
inline constexpr const wchar_t* ReportSchedule = L"Schedule";
inline constexpr const wchar_t* ReportEnabled = L"Enabled";
inline constexpr const wchar_t* ReportTaskName = L"TaskName";
inline constexpr const wchar_t* ReportTriggers = L"Triggers";
inline constexpr const wchar_t* ReportXMLPath = L"XMLPath";

// Localized text keys (ILocalizeSupport::GetString).
inline constexpr const wchar_t* LocEventCured = L"Event_Cured";
// These keys are resolved by the localization interface and not in the registry; their parts are
// joined with underscores instead of backslashes.
inline constexpr const wchar_t* LocEventInfected = L"Event_Infected";
inline constexpr const wchar_t* LocAttachReplacement = L"Attach_Replacement";
// Built from a kind, a target and a part: Cured, Admin and Subject give
// Notification_Cured_Admin_Subject. The text is written out, so changing KindCured, TargetAdmin or
// NotificationSubject does not change it.
inline constexpr const wchar_t* LocNotificationCuredAdminSubject = L"Notification_Cured_Admin_Subject";
inline constexpr const wchar_t* LocNotificationCuredAdminBody = L"Notification_Cured_Admin_Body";
inline constexpr const wchar_t* LocNotificationInfectedAdminSubject = L"Notification_Infected_Admin_Subject";
inline constexpr const wchar_t* LocNotificationInfectedAdminBody = L"Notification_Infected_Admin_Body";

// Product information labels.
inline constexpr const wchar_t* LabelVersion = L"Version";
inline constexpr const wchar_t* LabelSubVersion = L"SubVersion";
inline constexpr const wchar_t* LabelBuild = L"Build";
inline constexpr const wchar_t* LabelScanClient = L"ScanClient";
inline constexpr const wchar_t* LabelScanEngine = L"ScanEngine";
inline constexpr const wchar_t* LabelUpdater = L"Updater";
inline constexpr const wchar_t* LabelSpamSift = L"SpamSift";
// The blanks and the small second word belong to this label and the two below. A reader that looks
// for VirusRecords would not find the entry.
inline constexpr const wchar_t* LabelVirusRecords = L"Virus records";
inline constexpr const wchar_t* LabelBasesUpdated = L"Bases updated";
inline constexpr const wchar_t* LabelBasesInfo = L"Bases info";

// Protected texts. The access code is what callers pass as the confirmation
// argument; it only guards against misuse: the protection itself rests on the
// machine key of the data protection layer. The entropy text (with its NUL) and the
// description text are bound into every blob.
inline constexpr const wchar_t* ProtectedAccessCode = L"{6F1D8C42-3B7A-4E59-A0C6-9D2E71B4F385}";
// Data protected with one entropy text can be unprotected only with the same one, so changing a
// single character makes texts that are already stored unreadable. Sizes are in bytes: 38
// characters and the NUL make 39 * 2 = 78.
inline constexpr const wchar_t* ProtectedEntropy = L"{B4E27A90-51C3-4D8F-9A6E-0C3F82D1E7A4}";
// A change reaches only texts protected afterwards; blobs that are already stored keep the
// description they were made with.
inline constexpr const wchar_t* ProtectedDescription = L"Kyrix Strata Suite protected settings texts";

} // namespace SettingNames
