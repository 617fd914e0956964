// What the mail filter does with one whole message, once Postfix has handed it over:
// the virus scan through the main service's stream scanner, then the transport sinks,
// each switched by its setting, and the decision that goes back to Postfix.
//
// What a caller may rely on:
// - Accept carries the final message and recipient list; the caller turns their
//   difference from what Postfix sent into edits. Every other action carries the
//   SMTP reply (code, enhanced code, text) to give the client.
// - A message that could not be checked (the main service or the engine is down, no
//   verdict in time, a step failed) is never accepted unless acceptOnFailure allows
//   it; otherwise it is answered 451 and the client sends it again. Such a pass is
//   logged.
// - A virus verdict that blocks the message is answered 550; one that deletes it
//   discards it; infected attachments the scan replaced are replaced in the message.
// - The sinks' refusal keeps their reply text: 5xx rejects, 421 (or a dropped
//   session) answers and ends the session, a message status of retry defers (451), one
//   of abort discards; their changes of content and recipients are the message's.
// - The connection to the stream scanner is shared by all messages and made again
//   when the main service went away.
#pragma once

#include "exchange/milter/MilterMessage.h"
#include "exchange/milter/MilterSettings.h"

#include <string>
#include <vector>

namespace milter {

struct Decision {
    enum class Action { Accept, Reject, TempFail, Discard, Drop };
    Action action = Action::Accept;
    std::string code, xcode, text;
    std::string raw;
    std::vector<std::string> recipients;
    bool unchecked = false; // accepted without the check its settings asked for
};

const char* ActionName(Decision::Action action);

Decision RunPipeline(const MilterMessage& message, const MilterSettings& settings);

// Drops the shared connection to the stream scanner (at the end of the process).
void ReleaseScanner();

} // namespace milter
