// What the session objects need of the profiles.
#pragma once

#include "platform/mapi/MAPIX.h"

#include <string>

namespace platform::mapi {

bool ThreadInitialized();
// The mailbox and server address that a profile's message service is configured for.
bool ProfileTarget(const std::string& profile, std::string& server, std::string& mailbox);
// A name or password argument: wide with MAPI_UNICODE in flags, else 8-bit.
bool TextArgument(LPTSTR text, ULONG flags, std::string& out);

} // namespace platform::mapi
