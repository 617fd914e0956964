// The transport sinks of the mail server, raised on the message the way the SMTP
// transport raises them: the anti-spam sink's inbound-command and submission events,
// then the disclaimer sink's outbound-command event, each switched by its setting and
// each loaded by its class id. Their outcome (content, recipients, status, SMTP reply)
// becomes the decision.
#pragma once

#include "exchange/milter/MessagePipeline.h"

namespace milter {

// False when the sinks could not run (the reason in *why).
bool RunSinks(const MilterMessage& message, const MilterSettings& settings, Decision& decision,
              std::string* why);

} // namespace milter
