// The stand-in scanning engine's RPC service: EngineBaseRpc 1.8, EngineScanRpc 1.0 and
// EngineSpamRpc 1.2 at "Kyrix" (ncalrpc), "\pipe\Kyrix" (ncacn_np) and, when the
// TcpEnabled setting is 1, TCP on 127.0.0.1 (TcpPort, default 31197). Local callers
// are served only when their account is in the access list (EngineSettings.h); over
// TCP the runtime admits only callers whose name and password it checked, and the
// access list applies to them as well.
#pragma once

#include <string>

namespace kvengine {

// Loads the bases and starts listening; returns 0 or an RPC status, with a reason.
long StartEngine(std::string* error);
// Stops listening and waits for the calls in progress.
void StopEngine();

} // namespace kvengine
