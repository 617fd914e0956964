// Placeholders for the operations that live in the Ops*.cpp files: weak, so the
// real definition wins whenever its file is part of the module.
#include "admin/AdminGate/AdminGateImpl.h"

// Supplies fallback bodies for operations of CAdminGateImpl so that the module links before each
// one has its own implementation. A call that reaches a fallback throws E_NOTIMPL without touching
// its arguments, and the manager routine or COM face reports that like a failure of a real
// operation. Members without a fallback here, such as SetSettings or CopyRegKey, need an ordinary
// definition elsewhere or the link fails. An implementation replaces its fallback at link time
// with no edit here, but should be linked as an object file: a linker does not normally pull a
// static library member merely to replace a weak definition.
__attribute__((weak)) void CAdminGateImpl::CheckLoginParameters(BSTR, BSTR, LONG*) {
    // Over RPC the client sees just the low word: E_NOTIMPL is 0x80004001, so the fault code is
    // 0x4001, that is 16385.
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::SimpleResolveObject(BSTR, BSTR, BSTR*) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::GetObjectGUID(BSTR, BSTR*) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::GetStat(BSTR, SAFEARRAY**) {
    throw HRXEx(E_NOTIMPL);
}

// Neither the array nor the new position is written, so a client that fetches page by page must
// stop on the failure instead of continuing from plNewPos.
__attribute__((weak)) void CAdminGateImpl::GetItems(BSTR, LONG, LONG, SAFEARRAY**, LONG*) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::DeleteItems(BSTR, SAFEARRAY*) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::ScaningItems(BSTR, SAFEARRAY*) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::GetItem(BSTR, BSTR, BSTR*) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::GetItem2(BSTR, BSTR, SAFEARRAY**) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::Purge(BSTR, LONG) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::GetProfilesList(BSTR, SAFEARRAY**) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::GetReportsList(BSTR, SAFEARRAY**) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::GetGroupsList(BSTR, SAFEARRAY**) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::GetExchangeVersion(BSTR*) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::GetIncidents(LONG, LONG, SAFEARRAY*, SAFEARRAY**, LONG*) {
    throw HRXEx(E_NOTIMPL);
}

// The VARIANT is taken by const reference to match the class declaration, although the RPC routine
// receives it by value.
__attribute__((weak)) void CAdminGateImpl::ClearIncidents(const VARIANT&, LONG) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::ClearStat(BSTR) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::GetAttrByGUID(BSTR, BSTR, VARIANT*) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::GetADGroupList(BSTR*) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::CreateNewProfile(BSTR) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::RenameProfile(BSTR, BSTR) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::DeleteProfile(BSTR) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::CreateNewGroup(BSTR) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::RenameGroup(BSTR, BSTR) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::DeleteGroup(BSTR) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::GetRulesList(BSTR, SAFEARRAY**) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::GetRule(BSTR, SAFEARRAY**) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::DeleteRule(BSTR) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::SetReport(SAFEARRAY*) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::GetReportTriggers(BSTR, SAFEARRAY**, SAFEARRAY**) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::GetTaskEnabled(BSTR, LONG*) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::SetTaskEnabled(BSTR, LONG) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::ForceTaskExecution(BSTR) {
    throw HRXEx(E_NOTIMPL);
}

// The output pointer comes first and the path second; AppendGroupsInfo has them the other way
// round.
__attribute__((weak)) void CAdminGateImpl::SaveConfig(BSTR*, BSTR) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::LoadConfig(BSTR, BSTR) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::AppendGroupsInfo(BSTR, BSTR*) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::EraseGroupsInfo(BSTR*) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::GetProductInfo(SAFEARRAY**) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::GetADGCServerName(BSTR*) {
    throw HRXEx(E_NOTIMPL);
}

// The result stays unset, so the exception must not be read as an answer about the account.
__attribute__((weak)) void CAdminGateImpl::CheckAccountExistence(BSTR, BSTR, LONG*) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::SendSimpleAttachMessage(BSTR, BSTR, BSTR, BSTR) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::GetServerName(BSTR*) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::GetExchStoresList(BSTR, SAFEARRAY**, SAFEARRAY**) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::GetSelectedNotificator(BSTR*) {
    throw HRXEx(E_NOTIMPL);
}

__attribute__((weak)) void CAdminGateImpl::SetSelectedNotificator(BSTR) {
    throw HRXEx(E_NOTIMPL);
}

// Both arrays are inputs and remain the caller's; nothing is released here.
__attribute__((weak)) void CAdminGateImpl::SendTestMessage(BSTR, SAFEARRAY*, SAFEARRAY*) {
    throw HRXEx(E_NOTIMPL);
}
