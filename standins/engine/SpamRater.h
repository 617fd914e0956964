// The stand-in engine's anti-spam part: a message is rated against the rule file
// spam-rules.txt of the signature folder and the black and white list the caller sends.
//
// Rules: "threshold N" (default 50) and "score N PATTERN" lines; a pattern is matched
// case-insensitively anywhere in the message and adds N once. The GTUBE test string
// rates 1000. List lines: "+ADDRESS" white, "-ADDRESS" black; ADDRESS may be
// "*@domain". The sender is the address of the From header. White senders are not
// spam whatever the text says; black senders are spam. The three time-zone values
// the proxy sends are accepted and not used.
#pragma once

#include <string>

namespace kvengine {

struct SpamVerdict {
    long verdict = 0; // 1: spam
    long score = 0;
    std::string reason;
};

SpamVerdict RateMessage(const std::string& folder, const std::string& message, const std::string& list);
// The anti-spam engine's version text, answered to the version query.
const char* SpamEngineVersion();

} // namespace kvengine
