// Who may administer this server. The transport admits only callers whose name and
// password it checked; on top of that every procedure but the connection test needs
// an administrator: a member of the group named by the setting
// AdminGate\RPC\AdministratorsGroup of the application root (default "root"). Root is
// one only as such a member, unless AdminGate\RPC\RootIsAdministrator is non-zero;
// when root is no administrator it cannot log on over the network at all.
// A refusal is logged with the caller's name and ends the call with access denied.
#pragma once

#include "platform/rpc/Rpc.h"

#include <string>

// Checks the caller of the current call and remembers it for the call's thread;
// raises ERROR_ACCESS_DENIED as the call's fault when the caller is no administrator.
void AdminGateAuthorize(handle_t binding);

// The interface's security callback: runs before a call's arguments are read in or
// decoded, and refuses every procedure but the connection test to non-administrators.
RPC_STATUS AdminGateSecurityCallback(RPC_IF_HANDLE ifSpec, void* binding);

// The caller remembered for this thread's call ("" outside an RPC call).
std::wstring AdminGateCurrentCaller();
// The caller's connection (its binding's association; 0 outside an RPC call).
uint32_t AdminGateCurrentConnection();

// True when the account (uid, name) belongs to the group (or is root and root is
// declared an administrator).
bool AdminGateIsAdministrator(uint32_t uid, const std::wstring& name, const std::wstring& group,
                              bool rootIsAdministrator = false);

// The transport's limits from AdminGate\RPC of the application key: MaxConnections,
// MaxConnectionsPerPeer, LogonTimeout (ms), LogonDelay (ms) and whether root may log on.
platform::rpc::ServerLimits AdminGateServerLimits(const std::wstring& appKey);
// AdminGate\RPC\MaxRequestSize (bytes; default 64 MiB).
unsigned AdminGateMaxRequestSize(const std::wstring& appKey);
// Logs the transport's logon refusals (and, at level 2, its logons).
void AdminGateAuditLogon(const platform::rpc::LogonEvent& event);

// A name as it may go into a log line: control characters and backslashes escaped.
std::wstring AdminGateEscapeName(const std::wstring& name);
