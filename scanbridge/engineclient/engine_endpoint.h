// Who may answer for the engine on this machine. A local endpoint (a Unix socket in
// the machine's RPC folder) must be owned by the engine's account before the client
// sends anything to it; the runtime then checks the peer of the connection as well.
//
// The engine's account is the account of the engine service ("kvengine") in the
// service database (empty or LocalSystem: root). Without a service entry, root and the
// client's own account are accepted, as the runtime accepts them.
#pragma once

#include "platform/rpc/Rpc.h"

#include <string>
#include <sys/types.h>

namespace kyrix {

// The socket file behind a local endpoint ("ncalrpc" or "ncacn_np"), or "" for others.
std::string engine_endpoint_path(const char* protseq, const char* endpoint);
// 0 when the endpoint does not exist yet (the call will find nobody listening) or is
// a socket owned by an allowed account; ERROR_ACCESS_DENIED otherwise.
RPC_STATUS check_engine_endpoint(const char* protseq, const char* endpoint);
// The accounts the client accepts as the engine's.
bool engine_account_allowed(uid_t uid);

} // namespace kyrix
