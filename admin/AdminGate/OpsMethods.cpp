// The administration operations beyond settings, as members of the administration
// object. The work is in AdminOps; here each member decides how a failure leaves it.
#include "admin/AdminGate/AdminGateAuth.h"
#include "admin/AdminGate/AdminGateImpl.h"
#include "admin/AdminGate/ops/OpsCore.h"

namespace {

// Logged only: the caller sees success.
template <class F> void Logged(const char* where, F&& work) {
    // An HRXEx ends here. When work throws E_ACCESSDENIED, that code is written under the name in
    // where, the member returns normally, and a caller further out has nothing left to turn into
    // an error. Use this only where a false success is acceptable to the console.
    try {
        work();
    } catch (const HRXEx& error) {
        AdminOps::LogError(where, error.GetHr());
    }
}

// Logged, then handed on to the caller.
template <class F> void LoggedAndThrown(const char* where, F&& work) {
    try {
        work();
    } catch (const HRXEx& error) {
        AdminOps::LogError(where, error.GetHr());
        // The bare throw passes on the same exception object, so the HRESULT that was logged is
        // also the one the caller receives.
        throw;
    }
}

} // namespace

// The one member here that adds something of its own about the client: the identity of the current
// caller goes along with the credentials. It is read at the moment of the call, so this must run
// while that call is still being served.
void CAdminGateImpl::CheckLoginParameters(BSTR user, BSTR password, LONG* isValid) {
    AdminOps::CheckLoginParameters(user, password, isValid, AdminGateCurrentCaller());
}

// ---- Statistics, incidents and quarantine
void CAdminGateImpl::GetStat(BSTR profile, SAFEARRAY** result) {
    // A plain forward like this has no handler, so an HRXEx from AdminOps leaves the member
    // unchanged. Members that behave otherwise use Logged, LoggedAndThrown or a try block of their
    // own.
    AdminOps::GetStat(profile, result);
}
void CAdminGateImpl::GetItems(BSTR profile, LONG position, LONG fetch, SAFEARRAY** result,
                              LONG* newPosition) {
    AdminOps::GetItems(profile, position, fetch, result, newPosition);
}
void CAdminGateImpl::DeleteItems(BSTR profile, SAFEARRAY* ids) {
    AdminOps::DeleteItems(profile, ids);
}
void CAdminGateImpl::ScaningItems(BSTR profile, SAFEARRAY* ids) {
    AdminOps::ScaningItems(profile, ids);
}
void CAdminGateImpl::GetItem(BSTR profile, BSTR id, BSTR* result) {
    AdminOps::GetItem(profile, id, result);
}
void CAdminGateImpl::GetItem2(BSTR profile, BSTR id, SAFEARRAY** result) {
    AdminOps::GetItem2(profile, id, result);
}
void CAdminGateImpl::Purge(BSTR profile, LONG maxAge) {
    AdminOps::Purge(profile, maxAge);
}
void CAdminGateImpl::GetIncidents(LONG position, LONG fetch, SAFEARRAY* mask, SAFEARRAY** result,
                                  LONG* newPosition) {
    AdminOps::GetIncidents(position, fetch, mask, result, newPosition);
}
// The reference avoids a shallow copy of the VARIANT, whose content stays owned by the caller.
void CAdminGateImpl::ClearIncidents(const VARIANT& time, LONG priority) {
    AdminOps::ClearIncidents(time, priority);
}
void CAdminGateImpl::ClearStat(BSTR profile) {
    AdminOps::ClearStat(profile);
}

// ---- Profiles, groups and rules
void CAdminGateImpl::GetProfilesList(BSTR root, SAFEARRAY** result) {
    AdminOps::GetProfilesList(root, result);
}
void CAdminGateImpl::GetGroupsList(BSTR root, SAFEARRAY** result) {
    AdminOps::GetGroupsList(root, result);
}
void CAdminGateImpl::CreateNewProfile(BSTR name) {
    AdminOps::CreateNewProfile(name);
}
void CAdminGateImpl::RenameProfile(BSTR oldName, BSTR newName) {
    AdminOps::RenameProfile(oldName, newName);
}
void CAdminGateImpl::DeleteProfile(BSTR name) {
    AdminOps::DeleteProfile(name);
}
void CAdminGateImpl::CreateNewGroup(BSTR name) {
    AdminOps::CreateNewGroup(name);
}
void CAdminGateImpl::RenameGroup(BSTR oldName, BSTR newName) {
    AdminOps::RenameGroup(oldName, newName);
}
void CAdminGateImpl::DeleteGroup(BSTR name) {
    // The second argument is fixed here, so a COM client can't choose it. Other callers of
    // AdminOps::DeleteGroup may pass their own.
    AdminOps::DeleteGroup(name, true);
}
void CAdminGateImpl::GetRulesList(BSTR source, SAFEARRAY** result) {
    AdminOps::GetRulesList(source, result);
}
void CAdminGateImpl::GetRule(BSTR source, SAFEARRAY** result) {
    AdminOps::GetRule(source, result);
}
void CAdminGateImpl::DeleteRule(BSTR source) {
    AdminOps::DeleteRule(source);
}

// ---- Report tasks
void CAdminGateImpl::GetReportsList(BSTR root, SAFEARRAY** result) {
    AdminOps::GetReportsList(root, result);
}
void CAdminGateImpl::SetReport(SAFEARRAY* structure) {
    // Unlike Logged, this handler writes no log entry either, so a failed step shows up only in
    // the stored report itself.
    try {
        AdminOps::SetReport(structure);
    } catch (const HRXEx&) {
        // the console is told nothing; steps already done stay done
    }
}
void CAdminGateImpl::GetReportTriggers(BSTR name, SAFEARRAY** structs, SAFEARRAY** strings) {
    // Both arrays are collected in locals and handed over together after the call has succeeded.
    // The caller therefore gets both or neither, never the structures without their strings.
    SAFEARRAY* triggers = nullptr;
    SAFEARRAY* texts = nullptr;
    try {
        AdminOps::GetReportTriggers(name, &triggers, &texts);
    } catch (const HRXEx&) {
        return; // null arrays
    }
    *structs = triggers;
    *strings = texts;
}
// The three task members let a failure through, unlike SetReport and GetReportTriggers, so the
// console can tell a failed query or switch from a successful one.
void CAdminGateImpl::GetTaskEnabled(BSTR name, LONG* enabled) {
    AdminOps::GetTaskEnabled(name, enabled);
}
void CAdminGateImpl::SetTaskEnabled(BSTR name, LONG enabled) {
    AdminOps::SetTaskEnabled(name, enabled);
}
void CAdminGateImpl::ForceTaskExecution(BSTR name) {
    AdminOps::ForceTaskExecution(name);
}

// ---- Configuration transfer, product information and notifiers
void CAdminGateImpl::SaveConfig(BSTR* config, BSTR appPath) {
    // Capturing by reference works because Logged runs the lambda before this member returns. A
    // path refused with E_ACCESSDENIED also ends in the log, so the caller has to look at config
    // itself to know whether anything was exported.
    Logged("CAdminGateImpl::SaveConfig", [&] { AdminOps::SaveConfig(config, appPath); });
}
void CAdminGateImpl::LoadConfig(BSTR config, BSTR appPath) {
    // If the import throws, the cache reload that follows it in AdminOps::LoadConfig is skipped,
    // and the caller still sees success.
    Logged("CAdminGateImpl::LoadConfig", [&] { AdminOps::LoadConfig(config, appPath); });
}
void CAdminGateImpl::AppendGroupsInfo(BSTR appPath, BSTR* buffer) {
    // Not wrapped, unlike the two members above: a failure while the group lists are being added
    // reaches the caller.
    AdminOps::AppendGroupsInfo(appPath, buffer);
}
void CAdminGateImpl::EraseGroupsInfo(BSTR* buffer) {
    AdminOps::EraseGroupsInfo(buffer);
}
void CAdminGateImpl::GetProductInfo(SAFEARRAY** result) {
    AdminOps::GetProductInfo(result);
}
void CAdminGateImpl::GetSelectedNotificator(BSTR* clsid) {
    LoggedAndThrown("CAdminGateImpl::GetSelectedNotificator",
                    [&] { AdminOps::GetSelectedNotificator(clsid); });
}
void CAdminGateImpl::SetSelectedNotificator(BSTR clsid) {
    // A class id that is not accepted comes back to the console as E_INVALIDARG and is logged as
    // well.
    LoggedAndThrown("CAdminGateImpl::SetSelectedNotificator",
                    [&] { AdminOps::SetSelectedNotificator(clsid); });
}
void CAdminGateImpl::SendTestMessage(BSTR clsid, SAFEARRAY* parameters, SAFEARRAY* attachments) {
    LoggedAndThrown("CAdminGateImpl::SendTestMessage",
                    [&] { AdminOps::SendTestMessage(clsid, parameters, attachments); });
}
void CAdminGateImpl::SendSimpleAttachMessage(BSTR to, BSTR subject, BSTR body, BSTR filePath) {
    // The caller can't tell a sent mail from a refused one. A file outside the reports folder, for
    // example, raises E_ACCESSDENIED, which goes no further than the log.
    Logged("CAdminGateImpl::SendSimpleAttachMessage",
           [&] { AdminOps::SendSimpleAttachMessage(to, subject, body, filePath); });
}

// ---- Directory and accounts
void CAdminGateImpl::SimpleResolveObject(BSTR keyValue, BSTR requiredAttr, BSTR* result) {
    AdminOps::SimpleResolveObject(keyValue, requiredAttr, result);
}
void CAdminGateImpl::GetObjectGUID(BSTR keyValue, BSTR* result) {
    AdminOps::GetObjectGUID(keyValue, result);
}
void CAdminGateImpl::GetAttrByGUID(BSTR guid, BSTR attrName, VARIANT* result) {
    AdminOps::GetAttrByGUID(guid, attrName, result);
}
void CAdminGateImpl::GetADGroupList(BSTR* result) {
    AdminOps::GetADGroupList(result);
}
void CAdminGateImpl::GetADGCServerName(BSTR* result) {
    AdminOps::GetADGCServerName(result);
}
void CAdminGateImpl::GetExchStoresList(BSTR key, SAFEARRAY** stores, SAFEARRAY** fullNames) {
    AdminOps::GetExchStoresList(key, stores, fullNames);
}
void CAdminGateImpl::GetServerName(BSTR* name) {
    AdminOps::GetServerName(name);
}
void CAdminGateImpl::GetExchangeVersion(BSTR* version) {
    AdminOps::GetExchangeVersion(version);
}
// The credentials go on as the caller's own BSTRs; this member neither copies nor logs them.
void CAdminGateImpl::CheckAccountExistence(BSTR user, BSTR password, LONG* result) {
    AdminOps::CheckAccountExistence(user, password, result);
}
