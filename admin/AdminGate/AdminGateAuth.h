// Who may administer this server. The transport admits only callers whose name and
// password it checked; on top of that every procedure but the connection test needs
// an administrator: root, or a member of the group named by the setting
// AdminGate\RPC\AdministratorsGroup of the application root (default "root").
// A refusal is logged with the caller's name and ends the call with access denied.
#pragma once

#include "platform/rpc/Rpc.h"

#include <string>

// Checks the caller of the current call and remembers it for the call's thread;
// raises ERROR_ACCESS_DENIED as the call's fault when the caller is no administrator.
void AdminGateAuthorize(handle_t binding);

// The caller remembered for this thread's call ("" outside an RPC call).
std::wstring AdminGateCurrentCaller();

// True when the account (uid, name) is root or belongs to the group.
bool AdminGateIsAdministrator(uint32_t uid, const std::wstring& name, const std::wstring& group);
