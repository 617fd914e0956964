// The transport sinks of the mail server, raised on the message the way the SMTP
// transport raises them: the anti-spam sink's inbound-command and submission events,
// then the disclaimer sink's outbound-command event, each switched by its setting and
// each loaded by its class id. Their outcome (content, recipients, status, SMTP reply)
// becomes the decision.
#pragma once

#include "exchange/milter/MessagePipeline.h"

#include "standins/smtptransport/TransportHost.h"

#include "standins/smtptransport/TransportHost.h"

namespace milter {

// False when the sinks could not run (the reason in *why).
bool RunSinks(const MilterMessage& message, const MilterSettings& settings, Decision& decision,
              std::string* why);

// The transport host's outcome as the decision: delivered with the committed content
// (and the new recipients when a sink wrote the list), discarded on abort, a refusal
// by its reply code (5xx reject even when the session was to end; 421 or a dropped
// session: 421 and a closed session; any other 4xx: tempfail); false, with the reason,
// when a sink asked for the message again later.
bool ApplyOutcome(const smtptransport::Outcome& outcome, Decision& decision, std::string* why);

} // namespace milter
