// The administration operations beyond settings: statistics and quarantine, profiles,
// groups and rules, configuration transfer, product information and notifiers,
// directory and account questions, and the service-account login check.
//
// Each function does the work of the CAdminGateImpl method of the same name and
// reports a failure by throwing HRXEx; the method decides how the failure reaches the
// caller (fault, log line or silence). Components are fetched through
// ServiceUtils::GetInterface for each call and released before returning.
#pragma once

#include "Common/HRX.h"
#include "platform/automation/OleAuto.h"

#include <filesystem>
#include <string>
#include <vector>

namespace AdminOps {

// A name from the network for a log line: control characters as \xNN, so it can
// neither end the line nor write one of its own.
std::wstring EscapedName(const std::wstring& name);

// ---- Statistics, incidents and quarantine (IStatsStore) ------------------------
void GetStat(BSTR profile, SAFEARRAY** result);
void ClearStat(BSTR profile);
void GetItems(BSTR profile, LONG currentPos, LONG fetch, SAFEARRAY** result, LONG* newPos);
void DeleteItems(BSTR profile, SAFEARRAY* ids);
void ScaningItems(BSTR profile, SAFEARRAY* ids);
void GetItem(BSTR profile, BSTR id, BSTR* result);
void GetItem2(BSTR profile, BSTR id, SAFEARRAY** result);
void Purge(BSTR profile, LONG maxAge);
void GetIncidents(LONG currentPos, LONG fetch, SAFEARRAY* mask, SAFEARRAY** result, LONG* newPos);
void ClearIncidents(const VARIANT& time, LONG priority);

// ---- Profiles, groups and rules -------------------------------------------------
// The subkey names of key + "\" + word in enumeration order; null when none.
SAFEARRAY* GetSubkeyList(const std::wstring& key, const std::wstring& word);
// As GetSubkeyList for a key of the product roots; other keys fail with E_ACCESSDENIED.
SAFEARRAY* ProductSubkeyList(BSTR key, const wchar_t* word);
void GetProfilesList(BSTR root, SAFEARRAY** result);
void GetGroupsList(BSTR root, SAFEARRAY** result);
void GetRulesList(BSTR source, SAFEARRAY** result);
void GetRule(BSTR source, SAFEARRAY** result);
void DeleteRule(BSTR source);
void CreateNewProfile(BSTR name);
void RenameProfile(BSTR oldName, BSTR newName);
void DeleteProfile(BSTR name);
void CreateNewGroup(BSTR name);
void RenameGroup(BSTR oldName, BSTR newName);
// deleteListFile is off inside RenameGroup, so the renamed group keeps its list file.
void DeleteGroup(BSTR name, bool deleteListFile = true);
void ReplaceGroupsProfile(const std::wstring& oldName, const std::wstring& newName);
void RenumberProfilePriorities();
void SetProfilePriority(const std::wstring& name, ULONG priority);
void UpdateUseMultiplyProfiles();

// ---- Report tasks ----------------------------------------------------------------
void GetReportsList(BSTR root, SAFEARRAY** result);
void SetReport(SAFEARRAY* structure);
void GetReportTriggers(BSTR name, SAFEARRAY** structs, SAFEARRAY** strings);
void GetTaskEnabled(BSTR name, LONG* enabled);
void SetTaskEnabled(BSTR name, LONG enabled);
void ForceTaskExecution(BSTR name);

// ---- Configuration transfer, product information and notifiers ------------------
void SaveConfig(BSTR* config, BSTR appPath);
void LoadConfig(BSTR config, BSTR appPath);
void AppendGroupsInfo(BSTR appPath, BSTR* buffer);
void EraseGroupsInfo(BSTR* buffer);
void GetProductInfo(SAFEARRAY** result);
void GetSelectedNotificator(BSTR* clsid);
void SetSelectedNotificator(BSTR clsid);
void SendTestMessage(BSTR clsid, SAFEARRAY* parameters, SAFEARRAY* attachments);
void SendSimpleAttachMessage(BSTR to, BSTR subject, BSTR body, BSTR filePath);

// ---- Directory and accounts -----------------------------------------------------
void SimpleResolveObject(BSTR keyValue, BSTR requiredAttr, BSTR* result);
void GetObjectGUID(BSTR keyValue, BSTR* result);
void GetAttrByGUID(BSTR guid, BSTR attrName, VARIANT* result);
void GetADGroupList(BSTR* result);
void GetADGCServerName(BSTR* result);
void GetExchStoresList(BSTR key, SAFEARRAY** stores, SAFEARRAY** fullNames);
void GetServerName(BSTR* name);
void GetExchangeVersion(BSTR* version);
// "E2000", "E2003", "E2007" or "E2010" for the mail-server flags; null for none known.
const wchar_t* ExchangeVersionTag(int flags);
void CheckAccountExistence(BSTR user, BSTR password, LONG* result);

// ---- Login check ----------------------------------------------------------------
// A run of wrong logins locks out the caller that made it (the console's account).
void CheckLoginParameters(BSTR user, BSTR password, LONG* isValid,
                          const std::wstring& caller = std::wstring());

// ---- Helpers shared by the operation files --------------------------------------
// A one-dimensional SAFEARRAY(BSTR) with lower bound 0; null for an empty list.
SAFEARRAY* StringsToSafeArray(const std::vector<std::wstring>& strings);
// Writes "Error in <where>: <hr>" at level 3.
void LogError(const char* where, HRESULT hr);
// A profile or group name that can only address its own key: not empty, no "\" or
// "/", no control characters, not "." or "..". Others fail with E_INVALIDARG.
void CheckKeyName(const std::wstring& name);
// A name given to a new or renamed profile or group: no character that the console
// refuses either (and no '$' in a profile's).
void CheckNewName(const std::wstring& name, bool profile);
// The Files folder of the installation (InstallPath of the application root), resolved;
// empty when InstallPath is missing.
std::filesystem::path FilesFolder();
// True when file (resolved) lies below folder; never for an empty folder.
bool IsInsideFolder(const std::filesystem::path& folder, const std::filesystem::path& file);
// True when the key path lies in the suite root or the application root.
bool IsInsideProductRoots(const std::wstring& key);

} // namespace AdminOps
